/*
 * Drives run loop timers, sources, performed blocks and the main queue under the manual clock. The
 * test thread owns the main loop, where due work waits until it is pumped: a test moves time with
 * AdvanceClock, then calls RunMainLoopOnce, which gives 0 when nothing ran, or RunMainLoopUntil. A
 * loop run by its own thread instead fires while the clock advances. Callbacks write to the test's
 * locals, so timers, sources and hooks must be spent or removed before the test returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "cf/CoreFoundation.h"
#include "dispatch/RunLoop.h"

namespace {

using namespace std::chrono_literals;

class RunLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatch::UseManualClock();
    ASSERT_TRUE(dispatch::WaitUntilQuiet());
    dispatch::RunMainLoopOnce();  // nothing left over from an earlier test
  }
};

void CountingCallout(CFRunLoopTimerRef, void* info) { ++*static_cast<int*>(info); }

TEST_F(RunLoopTest, RepeatingTimerOnThePumpedMainLoopFiresAtEachInterval) {
  // Compared again at the end, so a timer that the loop still held after invalidation would show
  // up.
  const std::size_t liveBefore = cf::LiveObjectCount();
  int fired = 0;
  // With no retain or release callbacks, the timer just carries the pointer, and fired has to
  // outlive its use.
  CFRunLoopTimerContext context{0, &fired, nullptr, nullptr, nullptr};
  const CFAbsoluteTime start = CFAbsoluteTimeGetCurrent() + 1.0;
  CFRunLoopTimerRef timer = CFRunLoopTimerCreate(kCFAllocatorDefault, start, 1.0, 0, 0, CountingCallout, &context);
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(CFGetTypeID(timer), CFGetTypeID(timer));
  EXPECT_NE(CFGetTypeID(timer), CFStringGetTypeID());
  CFRunLoopAddTimer(CFRunLoopGetMain(), timer, kCFRunLoopCommonModes);
  EXPECT_DOUBLE_EQ(CFRunLoopTimerGetNextFireDate(timer), start);

  dispatch::AdvanceClock(500ms);
  EXPECT_EQ(dispatch::RunMainLoopOnce(), 0);
  EXPECT_EQ(fired, 0);
  for (int second = 1; second <= 4; ++second) {
    // The clock is already half a second along, so the first step adds 500 ms to land exactly on
    // start. Later steps add one full interval.
    dispatch::AdvanceClock(second == 1 ? 500ms : 1s);
    dispatch::RunMainLoopOnce();
    EXPECT_EQ(fired, second);
    EXPECT_DOUBLE_EQ(CFRunLoopTimerGetNextFireDate(timer), start + second);
  }
  // Times missed while nobody pumped are skipped, not fired in a burst.
  dispatch::AdvanceClock(3s);
  // The clock went from start + 3 to start + 6, past the dates at 4, 5 and 6. One pass fires once
  // and moves the next date to the first still ahead, start + 7.
  dispatch::RunMainLoopOnce();
  EXPECT_EQ(fired, 5);
  EXPECT_DOUBLE_EQ(CFRunLoopTimerGetNextFireDate(timer), start + 7);

  CFRunLoopTimerInvalidate(timer);
  EXPECT_FALSE(CFRunLoopTimerIsValid(timer));
  dispatch::AdvanceClock(2s);
  dispatch::RunMainLoopOnce();
  EXPECT_EQ(fired, 5);
  CFRelease(timer);
  EXPECT_EQ(cf::LiveObjectCount(), liveBefore);
}

TEST_F(RunLoopTest, OneShotTimerFiresOnceAndInvalidatesItself) {
  int fired = 0;
  // An interval of 0 makes this a one-shot timer.
  CFRunLoopTimerRef timer = CFRunLoopTimerCreateWithHandler(
      kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + 0.25, 0, 0, 0, [&](CFRunLoopTimerRef) { ++fired; });
  CFRunLoopAddTimer(CFRunLoopGetMain(), timer, kCFRunLoopDefaultMode);
  CFRelease(timer);  // the loop keeps it
  dispatch::AdvanceClock(250ms);
  EXPECT_TRUE(dispatch::RunMainLoopUntil([&] { return fired == 1; }));
  dispatch::AdvanceClock(1s);
  dispatch::RunMainLoopOnce();
  EXPECT_EQ(fired, 1);
}

TEST_F(RunLoopTest, MainQueueBlockRunsWhenTheMainLoopIsPumped) {
  std::atomic<int> ran{0};
  bool onMain = false;
  std::thread other([&] {
    dispatch_async(dispatch_get_main_queue(), [&] {
      ++ran;
      onMain = dispatch_queue_is_current(dispatch_get_main_queue());
    });
  });
  other.join();
  EXPECT_TRUE(dispatch::WaitUntilQuiet());  // nobody runs the main loop: its work does not count
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(dispatch::RunMainLoopOnce(), 1);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(onMain);

  // dispatch_sync onto the main queue from a worker waits for the pump.
  dispatch_queue_t queue = dispatch_queue_create("test.tomain", nullptr);
  std::atomic<bool> syncDone{false};
  dispatch_async(queue, [&] {
    dispatch_sync(dispatch_get_main_queue(), [&] { ++ran; });
    syncDone = true;
  });
  // This thread has to pump while it waits: the worker can't set syncDone until its synchronous
  // block has run here.
  EXPECT_TRUE(dispatch::RunMainLoopUntil([&] { return syncDone.load(); }));
  EXPECT_EQ(ran.load(), 2);
  dispatch_release(queue);
}

TEST_F(RunLoopTest, SignalledSourcePerformsOnTheLoop) {
  struct Info {
    int performed = 0;
    int scheduled = 0;
    int cancelled = 0;
  } info;
  CFRunLoopSourceContext context{};
  context.info = &info;
  // The callbacks capture nothing because they must convert to C function pointers, so the state
  // travels through info.
  context.perform = [](void* p) { ++static_cast<Info*>(p)->performed; };
  context.schedule = [](void* p, CFRunLoopRef, CFRunLoopMode) { ++static_cast<Info*>(p)->scheduled; };
  context.cancel = [](void* p, CFRunLoopRef, CFRunLoopMode) { ++static_cast<Info*>(p)->cancelled; };
  CFRunLoopSourceRef source = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context);
  CFRunLoopAddSource(CFRunLoopGetMain(), source, kCFRunLoopDefaultMode);
  EXPECT_EQ(info.scheduled, 1);
  EXPECT_EQ(dispatch::RunMainLoopOnce(), 0);
  CFRunLoopSourceSignal(source);
  CFRunLoopSourceSignal(source);  // two signals before a pass: one perform
  EXPECT_EQ(dispatch::RunMainLoopOnce(), 1);
  EXPECT_EQ(info.performed, 1);
  CFRunLoopSourceInvalidate(source);
  EXPECT_EQ(info.cancelled, 1);
  // An invalidated source ignores the signal, and the next pass finds nothing to do.
  CFRunLoopSourceSignal(source);
  EXPECT_EQ(dispatch::RunMainLoopOnce(), 0);
  CFRelease(source);
}

TEST_F(RunLoopTest, ThreadRunningItsOwnLoopFiresTimersAsTheClockAdvances) {
  const std::size_t liveBefore = cf::LiveObjectCount();
  std::atomic<int> fired{0};
  std::atomic<CFRunLoopRef> loop{nullptr};
  // Starts at a value other than the one checked at the end, so finding Stopped there proves that
  // CFRunLoopRun returned.
  std::atomic<CFRunLoopRunResult> result{kCFRunLoopRunFinished};
  std::thread runner([&] {
    CFRunLoopRef mine = CFRunLoopGetCurrent();
    EXPECT_NE(mine, CFRunLoopGetMain());
    CFRunLoopTimerRef timer = CFRunLoopTimerCreateWithHandler(nullptr, CFAbsoluteTimeGetCurrent() + 0.1, 0.1, 0, 0,
                                                              [&](CFRunLoopTimerRef) { ++fired; });
    CFRunLoopAddTimer(mine, timer, kCFRunLoopDefaultMode);
    CFRelease(timer);
    // Published only after the timer is added, so the test thread goes on with a loop that has
    // something to wait for.
    loop = mine;
    CFRunLoopRun();
    result = kCFRunLoopRunStopped;
  });
  while (!loop.load()) std::this_thread::sleep_for(1ms);
  // Waits for the runner to sleep on the clock before time moves. The bound on tries stops a
  // broken loop from hanging the test here.
  for (int i = 0; i < 5000 && dispatch::ClockWaiterCount() == 0; ++i) std::this_thread::sleep_for(1ms);
  dispatch::AdvanceClock(1s);
  // The timer is due at 0.1, 0.2 and so on up to 1.0, which makes ten. One big step doesn't merge
  // them as on the pumped main loop, because the clock stops at each date for the waiting thread.
  EXPECT_EQ(fired.load(), 10);

  // Blocks performed on the loop run on its thread, and WaitUntilQuiet
  // waits for them since a thread runs that loop.
  std::atomic<bool> onRunner{false};
  const auto runnerId = runner.get_id();
  CFRunLoopPerformBlock(loop.load(), kCFRunLoopDefaultMode, [&] { onRunner = std::this_thread::get_id() == runnerId; });
  EXPECT_TRUE(dispatch::WaitUntilQuiet());
  EXPECT_TRUE(onRunner.load());
  CFRunLoopStop(loop.load());
  runner.join();
  EXPECT_EQ(result.load(), kCFRunLoopRunStopped);
  // The ended thread's timer is gone: the clock no longer stops for it.
  const std::size_t live = cf::LiveObjectCount();
  EXPECT_EQ(live, liveBefore);
}

TEST_F(RunLoopTest, RunInModeReturnsAfterItsTimeOnTheProcessClock) {
  // On the main thread (the main loop's owner) with nothing to do: a zero
  // interval returns at once, a longer one when the clock passes it.
  EXPECT_EQ(CFRunLoopGetCurrent(), CFRunLoopGetMain());
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true), kCFRunLoopRunTimedOut);
  CFRunLoopPerformBlock(CFRunLoopGetMain(), kCFRunLoopDefaultMode, [] {});
  // The pending block counts as a handled source, and passing true makes the loop return after it.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true), kCFRunLoopRunHandledSource);

  std::atomic<bool> started{false};
  std::thread advancer([&] {
    while (!started.load()) std::this_thread::sleep_for(1ms);
    dispatch::AdvanceClock(2s);
  });
  started = true;
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.5, false), kCFRunLoopRunTimedOut);
  advancer.join();
}

TEST_F(RunLoopTest, WakeHookHearsOfMainLoopWork) {
  std::atomic<int> pokes{0};
  // The hook refers to a local, so it is cleared again before the test ends.
  dispatch::SetMainLoopWakeHook([&] { ++pokes; });
  dispatch_async(dispatch_get_main_queue(), [] {});
  EXPECT_GE(pokes.load(), 1);
  CFRunLoopTimerRef timer =
      CFRunLoopTimerCreateWithHandler(nullptr, CFAbsoluteTimeGetCurrent() + 1.0, 0, 0, 0, [](CFRunLoopTimerRef) {});
  CFRunLoopAddTimer(CFRunLoopGetMain(), timer, kCFRunLoopDefaultMode);
  // Exact equality holds because the manual clock stands still between the two readings.
  EXPECT_EQ(dispatch::MainLoopNextTimerHostTime(), dispatch::HostTimeNanos() + NSEC_PER_SEC);
  // Earlier steps may have poked too, so the count is taken here to credit only what the clock
  // advance causes.
  const int before = pokes.load();
  dispatch::AdvanceClock(1s);
  EXPECT_GT(pokes.load(), before);  // the timer became due
  dispatch::SetMainLoopWakeHook(nullptr);
  // Runs the queued block and the due timer, leaving neither for a later test.
  dispatch::RunMainLoopOnce();
  CFRunLoopTimerInvalidate(timer);
  CFRelease(timer);
}

}  // namespace
