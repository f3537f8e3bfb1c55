// Timers on the process clock.
#include <thread>

#include "ViewFixtures.h"
#include "dispatch/RunLoop.h"

using namespace ws::test;

// The two steps add up to the interval: 0.99 leaves the timer pending and the further 0.01 lands
// exactly on its fire date, which already counts as due.
TEST(Timers, AOneSecondTimerFiresAtOneSecondNotBefore) {
  int fired = 0;
  auto timer = NSTimer::scheduledTimerWithTimeInterval(1.0, false, [&](NSTimer*) { ++fired; });
  Advance(0.99);
  EXPECT_EQ(fired, 0);
  Advance(0.01);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(timer->isValid());  // a one-shot timer ends itself
  Advance(2);
  EXPECT_EQ(fired, 1);
}

TEST(Timers, RepeatingTimersFireEveryPeriodUntilInvalidated) {
  int fired = 0;
  std::weak_ptr<NSTimer> weak;
  {
    // The test's one strong reference ends with this block, so a timer still alive after it is
    // held by something else.
    auto timer = NSTimer::scheduledTimerWithTimeInterval(0.05, true, [&](NSTimer*) { ++fired; });
    weak = timer;
  }
  ASSERT_FALSE(weak.expired());  // scheduled timers keep themselves
  // One Advance covers 1.0 / 0.05 = 20 periods, and the count expects a call for each of them, not
  // one for the whole jump.
  Advance(1.0);
  EXPECT_EQ(fired, 20);
  // The shared_ptr from lock() dies at the end of this statement, so the expiry check below sees
  // whether anyone else still owns the timer.
  weak.lock()->invalidate();
  EXPECT_TRUE(weak.expired());
  Advance(1.0);
  EXPECT_EQ(fired, 20);
}

class TimerTarget : public NSObject {
 public:
  int ticks = 0;
  NSObject* sender = nullptr;
  TimerTarget() {
    registerAction("tick:", [this](NSObject* s) {
      ++ticks;
      sender = s;
    });
  }
};

TEST(Timers, TargetSelectorTimersKeepTheirTargetUntilTheyFire) {
  std::weak_ptr<TimerTarget> weakTarget;
  std::shared_ptr<NSTimer> timer;
  {
    auto target = std::make_shared<TimerTarget>();
    weakTarget = target;
    // The target goes in as a raw pointer, so it outlives the block only if the timer takes a
    // share in it.
    timer = NSTimer::scheduledTimerWithTimeInterval(1.1, target.get(), "tick:", nullptr, false);
  }
  ASSERT_FALSE(weakTarget.expired());
  EXPECT_NEAR(timer->fireDate().timeIntervalSinceNow(), 1.1, 1e-6);
  Advance(1.1);
  EXPECT_TRUE(weakTarget.expired());  // released once the one-shot timer fired

  auto kept = std::make_shared<TimerTarget>();
  auto repeating = NSTimer::scheduledTimerWithTimeInterval(0.5, kept.get(), "tick:", nullptr, true);
  Advance(1.0);
  EXPECT_EQ(kept->ticks, 2);
  EXPECT_EQ(kept->sender, repeating.get());
  // Ends the repeating timer here, as its action would otherwise go on running whenever a later
  // test advances the clock.
  repeating->invalidate();
}

TEST(Timers, DatesAreOnTheProcessClock) {
  NSDate before;
  Advance(2.5);
  EXPECT_NEAR(NSDate().timeIntervalSinceDate(before), 2.5, 1e-6);
  EXPECT_NEAR(before.timeIntervalSinceNow(), -2.5, 1e-6);
}

TEST(EventLoop, RunDrivesTheMainLoopUntilStopped) {
  // A main-queue block and a main-loop timer run inside Qt's event loop; the
  // timer fires when another thread moves the manual clock on.
  std::vector<std::string> log;
  dispatch_async(dispatch_get_main_queue(), [&] { log.push_back("block"); });
  auto timer = NSTimer::scheduledTimerWithTimeInterval(1.0, false, [&](NSTimer*) {
    log.push_back("timer");
    NSApp->stop();
  });
  // The clock may move before or after run() is entered; the expected log is the same either way,
  // with the queued block first.
  std::thread mover([] { dispatch::AdvanceClock(std::chrono::seconds(1)); });
  NSApp->run();
  // Joined before the thread object goes out of scope, because destroying a joinable std::thread
  // terminates the program.
  mover.join();
  EXPECT_EQ(log, (std::vector<std::string>{"block", "timer"}));
  EXPECT_FALSE(NSApp->isRunning());
}
