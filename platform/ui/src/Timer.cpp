// Timers, run loops and dates on the process clock.
#include <QCoreApplication>

#include "QtBridge.h"
#include "cf/CoreFoundation.h"
#include "dispatch/Clock.h"

// These names are accepted by addTimer but make no difference there: scheduleIn adds the timer to
// the common modes whichever one is passed.
const NSRunLoopMode NSDefaultRunLoopMode = "kCFRunLoopDefaultMode";
const NSRunLoopMode NSRunLoopCommonModes = "kCFRunLoopCommonModes";
const NSRunLoopMode NSModalPanelRunLoopMode = "NSModalPanelRunLoopMode";
const NSRunLoopMode NSEventTrackingRunLoopMode = "NSEventTrackingRunLoopMode";

double NSDate::now() { return dispatch::WallTimeSeconds(); }

std::shared_ptr<NSTimer> NSTimer::timerWithTimeInterval(NSTimeInterval interval, bool repeats, Block block) {
  return std::make_shared<NSTimer>(interval, repeats, std::move(block));
}

std::shared_ptr<NSTimer> NSTimer::timerWithTimeInterval(NSTimeInterval interval, NSObject* target,
                                                        const SEL& selector, std::shared_ptr<NSObject> userInfo,
                                                        bool repeats) {
  // The target is kept while the timer is valid; a target still under
  // construction (no owner yet) is reached through a weak reference.
  auto strong = retainObject(target);
  ws::WeakRef<NSObject> weak(target);
  auto timer = std::make_shared<NSTimer>(interval, repeats, [weak, selector](NSTimer* t) {
    if (NSObject* o = weak.get()) o->performSelector(selector, t);
  });
  timer->target_ = strong;
  timer->userInfo_ = std::move(userInfo);
  return timer;
}

std::shared_ptr<NSTimer> NSTimer::scheduledTimerWithTimeInterval(NSTimeInterval interval, bool repeats, Block block) {
  auto timer = timerWithTimeInterval(interval, repeats, std::move(block));
  NSRunLoop::currentRunLoop()->addTimer(timer, NSDefaultRunLoopMode);
  return timer;
}

std::shared_ptr<NSTimer> NSTimer::scheduledTimerWithTimeInterval(NSTimeInterval interval, NSObject* target,
                                                                 const SEL& selector,
                                                                 std::shared_ptr<NSObject> userInfo, bool repeats) {
  // The timer has to be complete, with target and user info, before it is added to the loop.
  auto timer = timerWithTimeInterval(interval, target, selector, std::move(userInfo), repeats);
  NSRunLoop::currentRunLoop()->addTimer(timer, NSDefaultRunLoopMode);
  return timer;
}

NSTimer::NSTimer(NSTimeInterval interval, bool repeats, Block block)
    : interval_(interval > 0.0001 ? interval : 0.0001), repeats_(repeats), block_(std::move(block)) {}

NSTimer::~NSTimer() {
  // Invalidating before the release matters, since the run loop may hold its own reference to the
  // CF timer.
  if (timer_) {
    CFRunLoopTimerInvalidate(timer_);
    CFRelease(timer_);
  }
}

void NSTimer::scheduleIn(CFRunLoopRef loop) {
  // A timer is scheduled once in its life: a second call, or a call after invalidate(), changes
  // nothing.
  if (!valid_ || timer_) return;
  ws::WeakRef<NSTimer> weak(this);
  // The first firing is one interval from now. An interval of 0 makes the CF timer fire once. The
  // handler holds the timer weakly; its lifetime is managed by selfWhileScheduled_ alone.
  timer_ = CFRunLoopTimerCreateWithHandler(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + interval_,
                                           repeats_ ? interval_ : 0, 0, 0, [weak](CFRunLoopTimerRef) {
                                             if (NSTimer* t = weak.get()) t->fire();
                                           });
  // A scheduled timer lives until it is invalidated.
  selfWhileScheduled_ = retainObject(this);
  CFRunLoopAddTimer(loop, timer_, kCFRunLoopCommonModes);
}

void NSTimer::fire() {
  if (!valid_) return;
  // The block may invalidate the timer, which drops its reference to itself, so it is held until
  // this method is done.
  auto keep = retainObject(this);
  if (block_) {
    // A copy is run because invalidate() clears block_, and a block that stops its own timer would
    // otherwise be destroyed while running.
    Block block = block_;
    block(this);
  }
  if (!repeats_) invalidate();
}

void NSTimer::invalidate() {
  if (!valid_) return;
  // Cleared first, so that a nested call made while the members below are released returns at
  // once.
  valid_ = false;
  if (timer_) CFRunLoopTimerInvalidate(timer_);
  block_ = nullptr;
  target_.reset();
  userInfo_.reset();
  auto last = std::move(selfWhileScheduled_);  // may release this timer on return
}

NSDate NSTimer::fireDate() const {
  if (!timer_) return NSDate::distantFuture();
  // CF counts seconds from 2001 and this NSDate constructor from 1970, so the difference is added.
  // A timer not yet scheduled reports the distant future.
  return NSDate::dateWithTimeIntervalSince1970(CFRunLoopTimerGetNextFireDate(timer_) + kCFAbsoluteTimeIntervalSince1970);
}

void NSTimer::setFireDate(const NSDate& date) {
  if (timer_) CFRunLoopTimerSetNextFireDate(timer_, date.timeIntervalSinceReferenceDate());
}

NSRunLoop* NSRunLoop::mainRunLoop() {
  static NSRunLoop loop(CFRunLoopGetMain());
  return &loop;
}

// Whatever the calling thread, this is the main loop, so scheduled timers fire there.
NSRunLoop* NSRunLoop::currentRunLoop() { return mainRunLoop(); }

void NSRunLoop::addTimer(const std::shared_ptr<NSTimer>& timer, const NSRunLoopMode&) {
  if (timer) timer->scheduleIn(loop_);
}

void NSRunLoop::runUntilDate(const NSDate& date) {
  ws::EnsureQtApplication();
  // The body runs at least once, even for a date already past. Under a manual clock it runs
  // exactly once, because waiting would not bring the date any nearer.
  do {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    dispatch::RunMainLoopOnce();
    ws::RunLayoutPass();
  } while (date.timeIntervalSinceNow() > 0 && !dispatch::IsManualClock());
}
