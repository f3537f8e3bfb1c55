#pragma once
// Timers, run loops and dates on the process clock. An NSTimer is a
// run-loop timer of the main run loop (or the loop it is added to); it
// fires when the process clock reaches its fire date, so on the manual
// clock of the tests only when the clock is advanced. A scheduled timer
// keeps itself (and a target it calls) alive until it is invalidated; a
// one-shot timer invalidates itself after firing.

#include <functional>
#include <memory>
#include <string>

#include "dispatch/RunLoop.h"
#include "ui/NSObject.h"

using NSRunLoopMode = std::string;
extern const NSRunLoopMode NSDefaultRunLoopMode;
extern const NSRunLoopMode NSRunLoopCommonModes;
extern const NSRunLoopMode NSModalPanelRunLoopMode;
extern const NSRunLoopMode NSEventTrackingRunLoopMode;

// A point in time: seconds since 1970 on the process clock.
class NSDate {
 public:
  NSDate() : seconds_(now()) {}
  static NSDate date() { return NSDate(); }
  static NSDate dateWithTimeIntervalSinceNow(NSTimeInterval s) { return NSDate(now() + s, 0); }
  static NSDate dateWithTimeIntervalSince1970(NSTimeInterval s) { return NSDate(s, 0); }
  static NSDate distantFuture() { return NSDate(6.3e10, 0); }
  static NSDate distantPast() { return NSDate(-6.3e10, 0); }
  NSTimeInterval timeIntervalSince1970() const { return seconds_; }
  NSTimeInterval timeIntervalSinceReferenceDate() const { return seconds_ - 978307200.0; }
  NSTimeInterval timeIntervalSinceNow() const { return seconds_ - now(); }
  NSTimeInterval timeIntervalSinceDate(const NSDate& other) const { return seconds_ - other.seconds_; }
  NSDate dateByAddingTimeInterval(NSTimeInterval s) const { return NSDate(seconds_ + s, 0); }
  friend bool operator==(const NSDate& a, const NSDate& b) { return a.seconds_ == b.seconds_; }
  friend bool operator<(const NSDate& a, const NSDate& b) { return a.seconds_ < b.seconds_; }

 private:
  NSDate(double s, int) : seconds_(s) {}
  static double now();
  double seconds_;
};

class NSTimer : public NSObject {
 public:
  using Block = std::function<void(NSTimer*)>;

  // Made and added to the current (main) run loop in the default mode.
  static std::shared_ptr<NSTimer> scheduledTimerWithTimeInterval(NSTimeInterval interval, bool repeats, Block block);
  // Target/selector form: performs `selector` on the target with the timer
  // as sender; the target is retained while the timer is valid.
  static std::shared_ptr<NSTimer> scheduledTimerWithTimeInterval(NSTimeInterval interval, NSObject* target,
                                                                 const SEL& selector,
                                                                 std::shared_ptr<NSObject> userInfo, bool repeats);
  // Made but not scheduled: add it with NSRunLoop::addTimer.
  static std::shared_ptr<NSTimer> timerWithTimeInterval(NSTimeInterval interval, bool repeats, Block block);
  static std::shared_ptr<NSTimer> timerWithTimeInterval(NSTimeInterval interval, NSObject* target,
                                                        const SEL& selector, std::shared_ptr<NSObject> userInfo,
                                                        bool repeats);

  NSTimer(NSTimeInterval interval, bool repeats, Block block);
  ~NSTimer() override;

  void fire();
  void invalidate();
  bool isValid() const { return valid_; }
  NSTimeInterval timeInterval() const { return repeats_ ? interval_ : 0; }
  NSDate fireDate() const;
  void setFireDate(const NSDate& date);
  NSTimeInterval tolerance() const { return tolerance_; }
  void setTolerance(NSTimeInterval t) { tolerance_ = t; }
  const std::shared_ptr<NSObject>& userInfo() const { return userInfo_; }

  // The layer's side.
  void scheduleIn(CFRunLoopRef loop);
  CFRunLoopTimerRef cfTimer() const { return timer_; }

 private:
  NSTimeInterval interval_;
  bool repeats_;
  Block block_;
  bool valid_ = true;
  NSTimeInterval tolerance_ = 0;
  std::shared_ptr<NSObject> userInfo_;
  std::shared_ptr<NSObject> target_;
  CFRunLoopTimerRef timer_ = nullptr;
  std::shared_ptr<NSTimer> selfWhileScheduled_;
};

class NSRunLoop {
 public:
  static NSRunLoop* mainRunLoop();
  // The main run loop on the main thread.
  static NSRunLoop* currentRunLoop();
  void addTimer(const std::shared_ptr<NSTimer>& timer, const NSRunLoopMode& mode);
  CFRunLoopRef getCFRunLoop() const { return loop_; }
  // Handles what is due on the run loop (and Qt's events) until the date.
  void runUntilDate(const NSDate& date);

 private:
  explicit NSRunLoop(CFRunLoopRef loop) : loop_(loop) {}
  CFRunLoopRef loop_;
};
