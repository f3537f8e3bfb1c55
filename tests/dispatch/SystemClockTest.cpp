// The system clock, with short real waits.
#include <gtest/gtest.h>

#include <atomic>

#include "dispatch/Locks.h"
#include "dispatch/RunLoop.h"
#include "dispatch/dispatch.h"

namespace {

// Checks on real time that the host clock, a delayed block, a repeating timer source and a run
// loop timer all work, with one semaphore passing from the queue's blocks to the waiting test
// thread.
TEST(SystemClockTest, TimeMovesAndTimedWorkRunsOnRealTime) {
  ASSERT_FALSE(dispatch::IsManualClock());
  const std::uint64_t t0 = dispatch::HostTimeNanos();
  dispatch::SleepFor(2 * NSEC_PER_MSEC);
  // Only a lower bound is checked, because a real sleep may overrun.
  EXPECT_GE(dispatch::HostTimeNanos() - t0, 2 * NSEC_PER_MSEC);
  EXPECT_GT(CFAbsoluteTimeGetCurrent(), 7e8);  // after 2023

  dispatch_queue_t queue = dispatch_queue_create("test.system", nullptr);
  dispatch_semaphore_t done = dispatch_semaphore_create(0);
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 3 * NSEC_PER_MSEC), queue, [&] { dispatch_semaphore_signal(done); });
  EXPECT_EQ(dispatch_semaphore_wait(done, dispatch_time(DISPATCH_TIME_NOW, 5 * NSEC_PER_SEC)), 0);
  // The wait above used up the single signal, so the count is 0 again and this wait must time out,
  // giving nonzero.
  EXPECT_NE(dispatch_semaphore_wait(done, dispatch_time(DISPATCH_TIME_NOW, NSEC_PER_MSEC)), 0);

  std::atomic<int> ticks{0};
  dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
  dispatch_source_set_timer(timer, DISPATCH_TIME_NOW, NSEC_PER_MSEC, 0);
  dispatch_source_set_event_handler(timer, [&] {
    // Equality holds once, at the third tick, so later ticks add no further signals.
    if (++ticks == 3) dispatch_semaphore_signal(done);
  });
  dispatch_resume(timer);
  EXPECT_EQ(dispatch_semaphore_wait(done, dispatch_time(DISPATCH_TIME_NOW, 5 * NSEC_PER_SEC)), 0);
  dispatch_source_cancel(timer);
  dispatch_release(timer);

  int fired = 0;
  // An interval of 0 makes the timer fire once, about 2 ms from now.
  CFRunLoopTimerRef loopTimer = CFRunLoopTimerCreateWithHandler(nullptr, CFAbsoluteTimeGetCurrent() + 0.002, 0, 0, 0,
                                                                [&](CFRunLoopTimerRef) {
                                                                  ++fired;
                                                                  // Stopping the loop here makes the run below return
                                                                  // as stopped, well before its 5 second limit.
                                                                  CFRunLoopStop(CFRunLoopGetCurrent());
                                                                });
  CFRunLoopAddTimer(CFRunLoopGetCurrent(), loopTimer, kCFRunLoopDefaultMode);
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 5.0, false), kCFRunLoopRunStopped);
  EXPECT_EQ(fired, 1);
  CFRelease(loopTimer);

  // The blocks use locals of this test by reference, so none may still run when it returns.
  EXPECT_TRUE(dispatch::WaitUntilQuiet());
  dispatch_release(done);
  dispatch_release(queue);
}

}  // namespace
