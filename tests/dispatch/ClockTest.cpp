#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "dispatch/Clock.h"
#include "dispatch/Locks.h"
#include "dispatch/dispatch.h"

#include "../../platform/dispatch/src/Internal.h"

namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kMs = NSEC_PER_MSEC;

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatch::UseManualClock();
    ASSERT_TRUE(dispatch::IsManualClock());
    ASSERT_TRUE(dispatch::WaitUntilQuiet());
  }
  // A std::thread is invisible to the library until it first waits on the
  // clock: wait (real time, bounded) until `count` threads do.
  static void WaitForSleepers(std::size_t count) {
    for (int i = 0; i < 5000 && dispatch::ClockWaiterCount() < count; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GE(dispatch::ClockWaiterCount(), count);
  }
};

TEST_F(ClockTest, ManualClockMovesOnlyWhenAdvanced) {
  const std::uint64_t t0 = dispatch::HostTimeNanos();
  const double wall0 = dispatch::WallTimeSeconds();
  const CFAbsoluteTime abs0 = CFAbsoluteTimeGetCurrent();
  EXPECT_EQ(dispatch::HostTimeNanos(), t0);
  EXPECT_EQ(mach_absolute_time(), t0);
  mach_timebase_info_data_t info{};
  EXPECT_EQ(mach_timebase_info(&info), 0);
  EXPECT_EQ(info.numer, 1u);
  EXPECT_EQ(info.denom, 1u);
  EXPECT_EQ(dispatch::AdvanceClock(1500ms), t0 + 1500 * kMs);
  EXPECT_EQ(dispatch::HostTimeNanos(), t0 + 1500 * kMs);
  EXPECT_NEAR(dispatch::WallTimeSeconds() - wall0, 1.5, 1e-6);
  EXPECT_NEAR(CFAbsoluteTimeGetCurrent() - abs0, 1.5, 1e-6);
  EXPECT_EQ(dispatch_time(DISPATCH_TIME_NOW, 250 * kMs), t0 + 1750 * kMs);
  EXPECT_EQ(dispatch_time(DISPATCH_TIME_FOREVER, 1), DISPATCH_TIME_FOREVER);
}

TEST_F(ClockTest, AfterFiresOnlyOnceTheClockPassesItsTime) {
  dispatch_queue_t queue = dispatch_queue_create("test.after", nullptr);
  std::atomic<int> fired{0};
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 2 * NSEC_PER_SEC), queue, [&] { ++fired; });
  dispatch::AdvanceClock(1900ms);
  EXPECT_EQ(fired.load(), 0);
  dispatch::AdvanceClock(100ms);
  EXPECT_EQ(fired.load(), 1);
  dispatch::AdvanceClock(5s);
  EXPECT_EQ(fired.load(), 1);
  // A time already passed runs at once.
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, -5), queue, [&] { ++fired; });
  EXPECT_TRUE(dispatch::WaitUntilQuiet());
  EXPECT_EQ(fired.load(), 2);
  dispatch_release(queue);
}

TEST_F(ClockTest, SleepingThreadWakesOnlyWhenTheClockIsAdvanced) {
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    dispatch::SleepFor(1s);
    woke = true;
  });
  WaitForSleepers(1);
  EXPECT_TRUE(dispatch::WaitUntilQuiet());
  std::this_thread::sleep_for(20ms);  // real time passing changes nothing
  EXPECT_FALSE(woke.load());
  dispatch::AdvanceClock(999ms);
  EXPECT_FALSE(woke.load());
  dispatch::AdvanceClock(1ms);
  EXPECT_TRUE(woke.load());
  sleeper.join();
}

// A thread whose sleeps move the clock: its sleep returns at once with the
// time moved on, what fell due meanwhile is released, and another thread's
// sleep still waits for the clock.
TEST_F(ClockTest, ASleepThatMovesTheClockReleasesWhatFallsDueOnTheWay) {
  dispatch_queue_t queue = dispatch_queue_create("test.moves", nullptr);
  std::atomic<int> fired{0};
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 300 * NSEC_PER_MSEC), queue, [&] { ++fired; });
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 900 * NSEC_PER_MSEC), queue, [&] { ++fired; });
  std::atomic<bool> woke{false};
  std::thread other([&] {
    dispatch::SleepFor(400ms);
    woke = true;
  });
  WaitForSleepers(1);
  const std::uint64_t t0 = dispatch::HostTimeNanos();
  std::thread mover([&] {
    dispatch::SetSleepsMoveTheClock(true);
    dispatch::SleepFor(500ms);
  });
  mover.join();
  EXPECT_EQ(dispatch::HostTimeNanos(), t0 + 500 * kMs);
  other.join();
  EXPECT_TRUE(woke.load());
  EXPECT_TRUE(dispatch::WaitUntilQuiet());
  EXPECT_EQ(fired.load(), 1) << "the block due at 300 ms ran, the one at 900 ms waits";
  std::thread sleeper([&] { dispatch::SleepFor(100ms); });
  WaitForSleepers(1);
  dispatch::AdvanceClock(100ms);
  sleeper.join();
  // The block due at 900 ms runs while its counter still exists.
  dispatch::AdvanceClock(300ms);
  EXPECT_EQ(fired.load(), 2);
  dispatch_release(queue);
}

// A sleep that moves the clock while another thread advances it: it waits
// for that advance like any sleep, the clock never goes back, and what the
// advance leaves of the sleep it moves on by itself.
TEST_F(ClockTest, ASleepThatMovesTheClockWaitsForAnAdvanceInProgress) {
  struct Case {
    std::uint64_t sleepMs;    // from the moment the advance wakes the mover
    std::uint64_t advanceMs;  // the advance the test thread makes
    std::uint64_t wokeAtMs;   // where the mover's sleep ends
    std::uint64_t endsAtMs;   // where the clock stands once both are done
  } cases[] = {
      {300, 200, 400, 400},  // the advance ends first: the mover moves the rest
      {50, 300, 150, 300},   // the advance passes the sleep's end and wakes it
  };
  for (const auto& c : cases) {
    const std::uint64_t t0 = dispatch::HostTimeNanos();
    std::atomic<std::uint64_t> wokeAt{0};
    std::thread mover([&] {
      dispatch::SetSleepsMoveTheClock(true);
      // A timed wait that is no sleep waits for the clock even here.
      std::mutex m;
      dispatch::ConditionVariable never;
      std::unique_lock<std::mutex> lock(m);
      never.waitFor(lock, 100 * kMs);
      lock.unlock();
      dispatch::SleepFor(c.sleepMs * kMs);
      wokeAt = dispatch::HostTimeNanos();
    });
    WaitForSleepers(1);
    EXPECT_EQ(dispatch::AdvanceClock(c.advanceMs * kMs), t0 + c.advanceMs * kMs) << c.sleepMs;
    mover.join();
    EXPECT_EQ(wokeAt.load(), t0 + c.wokeAtMs * kMs) << c.sleepMs;
    EXPECT_EQ(dispatch::HostTimeNanos(), t0 + c.endsAtMs * kMs) << c.sleepMs;
  }
}

// A sleep that advances the clock goes in AdvanceClock's steps: another
// thread that sleeps 100 ms at a time wakes at each step on the way and is
// done with it before the sleep ends.
TEST_F(ClockTest, ASleepThatAdvancesTheClockStopsAtEveryDeadlineOnTheWay) {
  std::atomic<int> count{0};
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop.load()) {
      dispatch::SleepFor(100ms);
      ++count;
    }
  });
  WaitForSleepers(1);
  const std::uint64_t t0 = dispatch::HostTimeNanos();
  const std::uint64_t advances = dispatch::ClockAdvanceCount();
  std::thread sleeper([&] {
    dispatch::SetSleepsAdvanceTheClock(true);
    dispatch::SleepFor(300ms);
  });
  sleeper.join();
  EXPECT_EQ(dispatch::HostTimeNanos(), t0 + 300 * kMs);
  EXPECT_EQ(count.load(), 3);
  stop = true;
  dispatch::AdvanceClock(100ms);
  worker.join();
  // The sleep was one advance of the clock, however many steps it took,
  // and so is each AdvanceClock.
  EXPECT_EQ(dispatch::ClockAdvanceCount(), advances + 2);
}

// A sleep that advances the clock while holding a lock: a queue's block
// that waits for that lock cannot go on before the sleep ends, so the
// advance counts it as waiting instead of giving up on the process after
// its long bound (reported as "did not settle").
TEST_F(ClockTest, ASleepThatAdvancesTheClockHoldingALockDoesNotWaitForBlocksThatNeedIt) {
  std::mutex held;
  std::atomic<bool> blockStarted{false};
  std::atomic<bool> blockRan{false};
  dispatch_queue_t queue = dispatch_queue_create("clock-test.needs-lock", DISPATCH_QUEUE_SERIAL);
  const std::uint64_t t0 = dispatch::HostTimeNanos();
  testing::internal::CaptureStderr();
  std::thread sleeper([&] {
    dispatch::SetSleepsAdvanceTheClock(true);
    std::lock_guard<std::mutex> lock(held);
    dispatch_async(queue, [&] {
      blockStarted = true;
      std::lock_guard<std::mutex> wait(held);
      blockRan = true;
    });
    for (int i = 0; i < 5000 && !blockStarted; ++i) std::this_thread::sleep_for(1ms);
    dispatch::SleepFor(250ms);
  });
  sleeper.join();
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(blockStarted);
  EXPECT_EQ(dispatch::HostTimeNanos(), t0 + 250 * kMs);
  EXPECT_EQ(errors.find("did not settle"), std::string::npos) << errors;
  EXPECT_TRUE(dispatch::WaitUntilQuiet());
  EXPECT_TRUE(blockRan);
  dispatch_release(queue);
}

// The same lock held by a sleep that moves the clock, while another
// thread's AdvanceClock holds the clock: the sleep waits for that advance,
// so the block that needs its lock cannot go on before the advance passes
// the sleep's end. The advance counts the block as waiting and goes on in
// its steps (a thread sleeping 100 ms at a time still wakes at each one);
// the sleep ends at its deadline inside that one advance, without moving
// the clock itself.
TEST_F(ClockTest, AnAdvanceDoesNotWaitForBlocksThatNeedTheLockOfASleepWaitingForTheClock) {
  for (const bool stepsOfTheAdvance : {true, false}) {
    SCOPED_TRACE(stepsOfTheAdvance ? "sleeps advance the clock" : "sleeps move the clock");
    std::mutex held;
    std::atomic<bool> blockRan{false};
    std::atomic<std::uint64_t> sleepEnded{0};
    std::atomic<int> ticks{0};
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
      while (!stop.load()) {
        dispatch::SleepFor(100ms);
        ++ticks;
      }
    });
    WaitForSleepers(1);
    dispatch_queue_t needsLock = dispatch_queue_create("clock-test.needs-lock", DISPATCH_QUEUE_SERIAL);
    dispatch_queue_t sleeps = dispatch_queue_create("clock-test.sleeps", DISPATCH_QUEUE_SERIAL);
    const std::uint64_t t0 = dispatch::HostTimeNanos();
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 150 * kMs), sleeps, [&] {
      if (stepsOfTheAdvance) {
        dispatch::SetSleepsAdvanceTheClock(true);
      } else {
        dispatch::SetSleepsMoveTheClock(true);
      }
      {
        std::lock_guard<std::mutex> lock(held);
        dispatch_async(needsLock, [&] {
          std::lock_guard<std::mutex> wait(held);
          blockRan = true;
        });
        dispatch::SleepFor(250ms);
        sleepEnded = dispatch::HostTimeNanos();
      }
      dispatch::SetSleepsAdvanceTheClock(false);
      dispatch::SetSleepsMoveTheClock(false);
    });
    const std::uint64_t advances = dispatch::ClockAdvanceCount();
    testing::internal::CaptureStderr();
    EXPECT_EQ(dispatch::AdvanceClock(1s), t0 + 1000 * kMs);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors.find("did not settle"), std::string::npos) << errors;
    EXPECT_EQ(sleepEnded.load(), t0 + 400 * kMs);
    EXPECT_EQ(dispatch::ClockAdvanceCount(), advances + 1);
    EXPECT_EQ(ticks.load(), 10);
    EXPECT_TRUE(dispatch::WaitUntilQuiet());
    EXPECT_TRUE(blockRan);
    stop = true;
    dispatch::AdvanceClock(100ms);
    ticker.join();
    dispatch_release(sleeps);
    dispatch_release(needsLock);
  }
}

TEST_F(ClockTest, SleepLoopCountsExactlyOncePerSecond) {
  std::atomic<int> count{0};
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop.load()) {
      dispatch::SleepFor(1s);
      ++count;
    }
  });
  WaitForSleepers(1);
  dispatch::AdvanceClock(5s, 10ms);
  EXPECT_EQ(count.load(), 5);
  dispatch::AdvanceClock(2500ms, 100ms);
  EXPECT_EQ(count.load(), 7);
  stop = true;
  dispatch::AdvanceClock(1s);
  worker.join();
}

TEST_F(ClockTest, ChainedTimersOfSeveralThreadsSettleEachStep) {
  // A queue polls every 100 ms, another thread pauses 20 ms between
  // batches, a dispatch_after starts at 2 s: all on the same clock.
  dispatch_queue_t poller = dispatch_queue_create("test.poll", nullptr);
  std::atomic<int> polls{0};
  std::atomic<bool> stop{false};
  dispatch_async(poller, [&] {
    while (!stop.load()) {
      dispatch::SleepFor(100ms);
      ++polls;
    }
  });
  std::atomic<int> batches{0};
  std::thread pauser([&] {
    while (!stop.load()) {
      dispatch::SleepFor(20ms);
      ++batches;
    }
  });
  std::atomic<int> started{-1};
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 2 * NSEC_PER_SEC), poller, [&] { started = polls.load(); });
  WaitForSleepers(2);
  dispatch::AdvanceClock(3s);
  EXPECT_EQ(polls.load(), 30);
  EXPECT_EQ(batches.load(), 150);
  EXPECT_EQ(started.load(), -1);  // queued behind the endless poll block: serial
  stop = true;
  dispatch::AdvanceClock(100ms);
  pauser.join();
  EXPECT_TRUE(dispatch::WaitUntilQuiet());
  EXPECT_EQ(started.load(), 31);
  dispatch_release(poller);
}

TEST_F(ClockTest, SemaphoreWaitTimesOutOnTheManualClockAndWakesEarlyOnSignal) {
  dispatch_semaphore_t semaphore = dispatch_semaphore_create(0);
  std::atomic<long> result{-1};
  std::thread waiter([&] { result = dispatch_semaphore_wait(semaphore, dispatch_time(DISPATCH_TIME_NOW, 500 * kMs)); });
  WaitForSleepers(1);
  dispatch::AdvanceClock(499ms);
  EXPECT_EQ(result.load(), -1);
  dispatch::AdvanceClock(1ms);
  waiter.join();
  EXPECT_NE(result.load(), 0);

  result = -1;
  std::thread early([&] { result = dispatch_semaphore_wait(semaphore, dispatch_time(DISPATCH_TIME_NOW, 500 * kMs)); });
  WaitForSleepers(1);
  EXPECT_EQ(dispatch_semaphore_signal(semaphore), 1);  // woke a waiter
  early.join();
  EXPECT_EQ(result.load(), 0);
  // A count taken without waiting.
  dispatch_semaphore_signal(semaphore);
  EXPECT_EQ(dispatch_semaphore_wait(semaphore, DISPATCH_TIME_NOW), 0);
  EXPECT_NE(dispatch_semaphore_wait(semaphore, DISPATCH_TIME_NOW), 0);
  dispatch_release(semaphore);
}

TEST_F(ClockTest, GroupWaitAndConditionVariableTimeOutOnTheManualClock) {
  dispatch_group_t group = dispatch_group_create();
  dispatch_group_enter(group);
  std::atomic<long> groupResult{-1};
  std::thread groupWaiter([&] { groupResult = dispatch_group_wait(group, dispatch_time(DISPATCH_TIME_NOW, NSEC_PER_SEC)); });

  std::mutex mutex;
  dispatch::ConditionVariable cv;
  bool flag = false;
  std::atomic<int> cvResult{-1};
  std::thread cvWaiter([&] {
    std::unique_lock<std::mutex> lock(mutex);
    cvResult = cv.waitFor(lock, 2 * NSEC_PER_SEC) ? 1 : 0;
  });
  WaitForSleepers(2);
  dispatch::AdvanceClock(1s);
  groupWaiter.join();
  EXPECT_NE(groupResult.load(), 0);
  EXPECT_EQ(cvResult.load(), -1);
  dispatch::AdvanceClock(1s);
  cvWaiter.join();
  EXPECT_EQ(cvResult.load(), 0);

  // Signalled before its time: true, and the clock did not move.
  std::thread signalled([&] {
    std::unique_lock<std::mutex> lock(mutex);
    while (!flag) {
      if (!cv.waitFor(lock, 10 * NSEC_PER_SEC)) break;
    }
    cvResult = flag ? 1 : 0;
  });
  WaitForSleepers(1);
  {
    std::lock_guard<std::mutex> lock(mutex);
    flag = true;
  }
  cv.notifyOne();
  signalled.join();
  EXPECT_EQ(cvResult.load(), 1);
  dispatch_group_leave(group);
  dispatch_release(group);
}

TEST_F(ClockTest, TimerSourceRepeatsUntilCancelled) {
  dispatch_queue_t queue = dispatch_queue_create("test.source", nullptr);
  dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
  std::atomic<int> fired{0};
  std::atomic<int> cancelled{0};
  dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, 100 * kMs), 100 * kMs, 0);
  dispatch_source_set_event_handler(timer, [&] { ++fired; });
  dispatch_source_set_cancel_handler(timer, [&] { ++cancelled; });
  dispatch::AdvanceClock(300ms);
  EXPECT_EQ(fired.load(), 0);  // sources start suspended
  dispatch_resume(timer);
  EXPECT_TRUE(dispatch::WaitUntilQuiet());
  EXPECT_EQ(fired.load(), 1);  // its first time passed while suspended
  dispatch::AdvanceClock(350ms);
  EXPECT_EQ(fired.load(), 4);
  dispatch_suspend(timer);
  dispatch::AdvanceClock(1s);
  EXPECT_EQ(fired.load(), 4);
  dispatch_resume(timer);
  dispatch::AdvanceClock(100ms);
  EXPECT_GE(fired.load(), 5);
  const int before = fired.load();
  EXPECT_EQ(dispatch_source_testcancel(timer), 0);
  dispatch_source_cancel(timer);
  EXPECT_NE(dispatch_source_testcancel(timer), 0);
  dispatch::AdvanceClock(1s);
  EXPECT_EQ(fired.load(), before);
  EXPECT_EQ(cancelled.load(), 1);
  dispatch_release(timer);
  dispatch_release(queue);
}

TEST_F(ClockTest, OneShotTimerSourceFiresOnce) {
  dispatch_queue_t queue = dispatch_queue_create("test.oneshot", nullptr);
  dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
  std::atomic<int> fired{0};
  dispatch_source_set_event_handler(timer, [&] { ++fired; });
  dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, NSEC_PER_SEC), DISPATCH_TIME_FOREVER, 0);
  dispatch_resume(timer);
  dispatch::AdvanceClock(999ms);
  EXPECT_EQ(fired.load(), 0);
  dispatch::AdvanceClock(5s);
  EXPECT_EQ(fired.load(), 1);
  // Re-armed with a new time, it fires again.
  dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, NSEC_PER_SEC), DISPATCH_TIME_FOREVER, 0);
  dispatch::AdvanceClock(1s);
  EXPECT_EQ(fired.load(), 2);
  dispatch_source_cancel(timer);
  dispatch_release(timer);
  dispatch_release(queue);
}

TEST_F(ClockTest, QueueBlockSleepingOnTheClockCountsAsQuiet) {
  dispatch_queue_t queue = dispatch_queue_create("test.sleepy", nullptr);
  std::atomic<int> stage{0};
  dispatch_async(queue, [&] {
    stage = 1;
    dispatch::SleepFor(10s);
    stage = 2;
  });
  EXPECT_TRUE(dispatch::WaitUntilQuiet(2000));
  EXPECT_EQ(stage.load(), 1);
  dispatch::AdvanceClock(10s, 1s);
  EXPECT_EQ(stage.load(), 2);
  dispatch_release(queue);
}

}  // namespace

namespace {

// A condition from outside the library holds quiet up while it answers
// false, and no longer once removed.
TEST(QuietCondition, HoldsQuietUpUntilItHoldsOrIsRemoved) {
  std::atomic<bool> owed{true};
  std::atomic<int> asked{0};
  const std::uint64_t id = dispatch::AddQuietCondition([&] {
    ++asked;
    return !owed.load();
  });
  EXPECT_FALSE(dispatch::WaitUntilQuiet(30));
  EXPECT_GT(asked.load(), 0);
  owed = false;
  EXPECT_TRUE(dispatch::WaitUntilQuiet());
  owed = true;
  EXPECT_FALSE(dispatch::WaitUntilQuiet(30));
  dispatch::RemoveQuietCondition(id);
  EXPECT_TRUE(dispatch::WaitUntilQuiet());
  dispatch::RemoveQuietCondition(id);  // a second removal does nothing
}

// A process that does not settle in time says what keeps it busy: a block
// running outside the library's waits names its queue, a block waiting for
// a worker says so; once the block ends the process is quiet again.
TEST_F(ClockTest, NotSettlingSaysWhatIsBusy) {
  std::atomic<bool> release{false};
  std::atomic<bool> running{false};
  dispatch_queue_t queue = dispatch_queue_create("clock-test.spinner", DISPATCH_QUEUE_SERIAL);
  dispatch_async(queue, [&] {
    running = true;
    while (!release) std::this_thread::yield();
  });
  for (int i = 0; i < 5000 && !running; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(running);
  std::string why;
  EXPECT_FALSE(dispatch::detail::WaitUntilQuietOrSayWhy(50, &why));
  EXPECT_NE(why.find("queue \"clock-test.spinner\" runs a block"), std::string::npos) << why;
  release = true;
  EXPECT_TRUE(dispatch::WaitUntilQuiet());
  dispatch_release(queue);
}

}  // namespace
