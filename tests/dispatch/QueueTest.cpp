/*
 * Exercises queues, semaphores, groups, once and process exit through the dispatch C API, using
 * real threads under a manual clock. Tests submit blocks that record their effects in locals
 * captured by reference, so those blocks have to finish before the locals go out of scope. The
 * tests get there through dispatch_sync, a group wait or dispatch::WaitUntilQuiet, which gives
 * true once no runnable work is left and false when its limit passes first. The exit test runs its
 * body in a child process, because that body ends in std::exit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "dispatch/dispatch.h"

namespace {

// Each test starts with no work in flight, so blocks from an earlier one can't disturb its counts
// or quiet checks. When the fatal assert in SetUp fails, gtest skips the test body.
class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatch::UseManualClock();
    ASSERT_TRUE(dispatch::WaitUntilQuiet());
  }
};

TEST_F(QueueTest, SerialQueueRunsBlocksInOrderNeverTwoAtOnce) {
  dispatch_queue_t queue = dispatch_queue_create("test.serial", DISPATCH_QUEUE_SERIAL);
  EXPECT_STREQ(dispatch_queue_get_label(queue), "test.serial");
  std::atomic<int> inFlight{0};
  std::atomic<int> overlaps{0};
  std::vector<int> order;
  constexpr int kBlocks = 2000;
  // Several threads submit at once; each thread's blocks must keep their order.
  std::vector<std::thread> submitters;
  std::mutex orderMutex;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < kBlocks / 4; ++i) {
        // The value packs submitter and sequence number: t = 2 and i = 37 give 200037, which the
        // check below splits again with / and %. It is computed at submission, since i has moved
        // on by the time the block runs.
        dispatch_async(queue, [&, value = t * 100000 + i] {
          // On a serial queue the old value is 0. Anything else means another block is between its
          // add and its subtract.
          if (inFlight.fetch_add(1) != 0) overlaps.fetch_add(1);
          EXPECT_TRUE(dispatch_queue_is_current(queue));
          {
            std::lock_guard<std::mutex> lock(orderMutex);
            order.push_back(value);
          }
          // Yielding while still counted as in flight widens the window in which an overlap would
          // show.
          std::this_thread::yield();
          inFlight.fetch_sub(1);
        });
      }
    });
  }
  for (auto& t : submitters) t.join();
  // The empty block queues behind everything submitted, so its return means all 2000 blocks have
  // finished. The joins come first, or a submitter could still be adding.
  dispatch_sync(queue, [] {});
  EXPECT_EQ(overlaps.load(), 0);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kBlocks));
  // Starting at -1 makes 0 the first expected number. Order is checked per submitter only, as the
  // interleaving of the four is up to the scheduler.
  std::vector<int> last(4, -1);
  for (int value : order) {
    const int t = value / 100000;
    const int i = value % 100000;
    EXPECT_EQ(i, last[t] + 1) << "submitter " << t;
    last[t] = i;
  }
  EXPECT_FALSE(dispatch_queue_is_current(queue));
  dispatch_release(queue);
}

TEST_F(QueueTest, DispatchSyncReturnsAfterTheBlockRanOnTheQueue) {
  dispatch_queue_t queue = dispatch_queue_create("test.sync", nullptr);
  std::atomic<bool> slowDone{false};
  // Slow on purpose: a dispatch_sync that skipped the queue would overtake this block and read
  // slowDone as false.
  dispatch_async(queue, [&] {
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    slowDone = true;
  });
  bool ran = false;
  bool sawEarlier = false;
  bool current = false;
  dispatch_sync(queue, [&] {
    ran = true;
    sawEarlier = slowDone.load();
    current = dispatch_queue_is_current(queue);
  });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(sawEarlier);  // FIFO: the earlier block finished first
  EXPECT_TRUE(current);
  dispatch_release(queue);
}

TEST_F(QueueTest, DispatchSyncOntoTheCurrentQueueOrBackToTheCallerRunsInline) {
  dispatch_queue_t a = dispatch_queue_create("test.a", nullptr);
  dispatch_queue_t b = dispatch_queue_create("test.b", nullptr);
  std::vector<std::string> steps;
  dispatch_sync(a, [&] {
    steps.push_back("a");
    // Queueing this block would deadlock, because the outer block occupies the serial queue while
    // it waits.
    dispatch_sync(a, [&] { steps.push_back("a-inline"); });
    dispatch_sync(b, [&] {
      steps.push_back("b");
      EXPECT_TRUE(dispatch_queue_is_current(b));
      EXPECT_TRUE(dispatch_queue_is_current(a));  // a waits for b
      // The same trap one hop further: a is occupied by the block that waits for b, so this has to
      // run in place.
      dispatch_sync(a, [&] { steps.push_back("a-from-b"); });
    });
  });
  EXPECT_EQ(steps, (std::vector<std::string>{"a", "a-inline", "b", "a-from-b"}));
  dispatch_release(a);
  dispatch_release(b);
}

TEST_F(QueueTest, GlobalAndConcurrentQueuesRunBlocksInParallel) {
  dispatch_queue_t concurrent = dispatch_queue_create("test.concurrent", DISPATCH_QUEUE_CONCURRENT);
  dispatch_queue_t global = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
  // Two blocks that each wait for the other can only finish side by side.
  for (dispatch_queue_t queue : {concurrent, global}) {
    // On a serial queue the pair would hang: the first block waits for a signal that only the
    // second one sends, and the second could not start. Both counts begin at 0 so that neither
    // wait passes early.
    dispatch_semaphore_t first = dispatch_semaphore_create(0);
    dispatch_semaphore_t second = dispatch_semaphore_create(0);
    dispatch_group_t group = dispatch_group_create();
    dispatch_group_async(group, queue, [&] {
      dispatch_semaphore_signal(first);
      dispatch_semaphore_wait(second, DISPATCH_TIME_FOREVER);
    });
    dispatch_group_async(group, queue, [&] {
      dispatch_semaphore_wait(first, DISPATCH_TIME_FOREVER);
      dispatch_semaphore_signal(second);
      EXPECT_TRUE(dispatch_queue_is_current(queue));
    });
    EXPECT_EQ(dispatch_group_wait(group, DISPATCH_TIME_FOREVER), 0);
    dispatch_release(group);
    dispatch_release(first);
    dispatch_release(second);
  }
  dispatch_release(concurrent);
}

TEST_F(QueueTest, AReleasedQueueFinishesItsBlocks) {
  std::atomic<int> ran{0};
  dispatch_semaphore_t gate = dispatch_semaphore_create(0);
  dispatch_queue_t queue = dispatch_queue_create("test.released", nullptr);
  // Parks the serial queue, so the ten blocks behind it are still pending when the test drops its
  // reference.
  dispatch_async(queue, [&] { dispatch_semaphore_wait(gate, DISPATCH_TIME_FOREVER); });
  for (int i = 0; i < 10; ++i) dispatch_async(queue, [&] { ++ran; });
  dispatch_release(queue);
  dispatch_semaphore_signal(gate);
  EXPECT_TRUE(dispatch::WaitUntilQuiet());
  EXPECT_EQ(ran.load(), 10);
  dispatch_release(gate);
}

TEST_F(QueueTest, SuspendedQueueHoldsItsBlocksUntilResumed) {
  dispatch_queue_t queue = dispatch_queue_create("test.suspend", nullptr);
  std::atomic<int> ran{0};
  dispatch_suspend(queue);
  dispatch_async(queue, [&] { ++ran; });
  // Blocks held by a suspended queue don't count as outstanding work, so quiet is reached with one
  // still queued.
  EXPECT_TRUE(dispatch::WaitUntilQuiet());
  EXPECT_EQ(ran.load(), 0);
  dispatch_resume(queue);
  EXPECT_TRUE(dispatch::WaitUntilQuiet());
  EXPECT_EQ(ran.load(), 1);
  dispatch_release(queue);
}

TEST_F(QueueTest, OnceRunsItsBlockOnceAcrossThreads) {
  static dispatch_once_t once = 0;
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      dispatch_once(&once, [&] {
        // Keeps the block running long enough for other threads to arrive and have to wait for it.
        for (int k = 0; k < 1000; ++k) std::this_thread::yield();
        ++calls;
      });
      EXPECT_EQ(calls.load(), 1);  // nobody returns before the block ran
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(QueueTest, GroupNotifiesOnceEveryMemberLeft) {
  dispatch_queue_t queue = dispatch_queue_create("test.group", nullptr);
  dispatch_group_t group = dispatch_group_create();
  std::atomic<int> members{0};
  std::atomic<int> seenByNotify{-1};
  // This entry has no block behind it. It keeps the group occupied after the five async members
  // are done, so the test decides when the group empties.
  dispatch_group_enter(group);
  for (int i = 0; i < 5; ++i) dispatch_group_async(group, queue, [&] { ++members; });
  dispatch_group_notify(group, queue, [&] { seenByNotify = members.load(); });
  EXPECT_TRUE(dispatch::WaitUntilQuiet());
  EXPECT_EQ(seenByNotify.load(), -1);  // one member is still inside
  dispatch_group_leave(group);
  EXPECT_TRUE(dispatch::WaitUntilQuiet());
  EXPECT_EQ(seenByNotify.load(), 5);
  dispatch_group_leave(group);  // unbalanced: reported, not fatal
  // The extra leave must not upset the count: a wait with no time to spare still finds the group
  // empty.
  EXPECT_EQ(dispatch_group_wait(group, DISPATCH_TIME_NOW), 0);
  dispatch_release(group);
  dispatch_release(queue);
}

TEST_F(QueueTest, WaitUntilQuietAfterAChainOfBlocks) {
  EXPECT_TRUE(dispatch::WaitUntilQuiet(1000));  // idle process
  dispatch_queue_t a = dispatch_queue_create("test.chain.a", nullptr);
  dispatch_queue_t b = dispatch_queue_create("test.chain.b", nullptr);
  std::atomic<int> hops{0};
  // Each hop submits the next from inside a running block, so work stays in flight until left
  // reaches 0. For example, 200 continues on b, 199 on a and 198 on the global queue.
  std::function<void(int)> hop = [&](int left) {
    ++hops;
    if (left == 0) return;
    dispatch_queue_t next = (left % 3 == 0) ? dispatch_get_global_queue(0, 0) : (left % 2 ? a : b);
    dispatch_async(next, [&hop, left] { hop(left - 1); });
  };
  dispatch_async(a, [&] { hop(200); });
  EXPECT_TRUE(dispatch::WaitUntilQuiet());
  // Counting from 200 down to 0 gives 201 calls. A quiet check that slipped in between two hops
  // would see fewer.
  EXPECT_EQ(hops.load(), 201);
  dispatch_release(a);
  dispatch_release(b);
}

TEST_F(QueueTest, WaitUntilQuietWaitsForARunningBlock) {
  dispatch_queue_t queue = dispatch_queue_create("test.busy", nullptr);
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  dispatch_async(queue, [&] {
    while (!release.load()) std::this_thread::yield();
    finished = true;
  });
  // The block spins until release is set, so this wait has to use up its limit.
  EXPECT_FALSE(dispatch::WaitUntilQuiet(50));
  release = true;
  EXPECT_TRUE(dispatch::WaitUntilQuiet());
  EXPECT_TRUE(finished.load());
  dispatch_release(queue);
}

TEST_F(QueueTest, ThreadWokenThenBlockedOutsideTheLibraryCountsAsQuiet) {
  // A thread woken by a semaphore goes on to wait on a plain condition
  // variable: the kernel shows it sleeping, so quiet does not wait for it.
  dispatch_semaphore_t semaphore = dispatch_semaphore_create(0);
  std::mutex mutex;
  std::condition_variable plain;
  bool done = false;
  std::atomic<bool> passed{false};
  std::thread thread([&] {
    dispatch_semaphore_wait(semaphore, DISPATCH_TIME_FOREVER);
    passed = true;
    std::unique_lock<std::mutex> lock(mutex);
    plain.wait(lock, [&] { return done; });
  });
  // Semaphore signals are counted, so one sent before the thread reaches its wait is not lost.
  while (!passed.load()) {
    dispatch_semaphore_signal(semaphore);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(dispatch::WaitUntilQuiet(2000));
  {
    // Changing done under the mutex keeps the thread from testing it, finding false and then
    // sleeping through the notify.
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  plain.notify_all();
  thread.join();
  dispatch_release(semaphore);
}

// Global state outlives static destruction: a process may end while
// workers sleep, blocks wait in queues and timers are armed.
TEST(QueueExitTest, ProcessExitsCleanlyWhileQueuesAndThreadsAreBusy) {
  // This style runs the test binary afresh for the child, instead of carrying on from a fork of a
  // process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        dispatch::UseManualClock();
        dispatch_queue_t queue = dispatch_queue_create("test.exit", nullptr);
        dispatch_async(queue, [] { dispatch::SleepFor(NSEC_PER_SEC); });
        for (int i = 0; i < 100; ++i) dispatch_async(queue, [] {});
        dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
        dispatch_source_set_timer(timer, DISPATCH_TIME_NOW, NSEC_PER_MSEC, 0);
        dispatch_source_set_event_handler(timer, [] {});
        dispatch_resume(timer);
        dispatch_after(dispatch_time(DISPATCH_TIME_NOW, NSEC_PER_SEC), dispatch_get_main_queue(), [] {});
        std::thread([] {
          dispatch_semaphore_t never = dispatch_semaphore_create(0);
          // Nothing signals this semaphore, so the detached thread can't finish before the process
          // exits.
          dispatch_semaphore_wait(never, DISPATCH_TIME_FOREVER);
        }).detach();
        dispatch::AdvanceClock(100 * NSEC_PER_MSEC);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
