// The coalescing notification queue: merging, ordering, pacing, suspension
// and the synchronous path of the plug-in object.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "FakeHost.h"
#include "ZelnarDispatchQueue.h"
#include "dispatch/Clock.h"

namespace {

// Drives the notification queue against a FakeHost that records each call, on a manual clock, so a
// pause ends only when the test moves the time on. Most tests first deliver a priming notice,
// which leaves the worker in its pause; call 0 is then that notice and the test's own calls start
// at 1. They queue notices, advance the clock and wait for the total number of calls expected. The
// test for the plug-in object goes through the class's static functions instead of a local queue.
constexpr AudioObjectPropertyAddress Addr(const char (&selector)[5], UInt32 element = 0) {
  return AudioObjectPropertyAddress{FourCC(selector), kAudioObjectPropertyScopeGlobal, element};
}

class NotificationQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { dispatch::UseManualClock(); }

  // Delivers one priming notice so that the worker is in its 20 ms pause
  // when the test queues its own notices.
  void primeWorker(ZelnarDispatchQueue& queue) {
    queue.sendNotification(host.host(), 99, Addr("prim"));
    // A failed ASSERT here leaves only this helper, not the test that called it.
    ASSERT_TRUE(host.waitForCalls(1));
    // The host has recorded the call before the worker gets back from it. Waiting for quiet lets
    // the worker reach its pause, so that later notices gather instead of going out one by one.
    ASSERT_TRUE(dispatch::WaitUntilQuiet());
  }

  // A fixture member, so it outlives the queues local to the test bodies. A queue still delivers
  // pending notices while it is destroyed and needs the host for that.
  FakeHost host;
};

TEST_F(NotificationQueueTest, MergesPerObjectInOrderOfFirstNoticeAndDropsTwins) {
  ZelnarDispatchQueue queue("test.notifications");
  primeWorker(queue);

  queue.sendNotification(host.host(), 5, Addr("aaaa"));
  queue.sendNotification(host.host(), 7, Addr("bbbb"));
  queue.sendNotification(host.host(), 5, Addr("cccc"));
  queue.sendNotification(host.host(), 5, Addr("aaaa"));     // twin of a pending notice
  queue.sendNotification(host.host(), 5, Addr("aaaa", 1));  // another element is another notice
  ASSERT_TRUE(dispatch::WaitUntilQuiet());
  EXPECT_EQ(host.count(), 1u) << "nothing is delivered during the pause";

  dispatch::AdvanceClock(ZelnarDispatchQueue::kPauseAfterPassNanos);
  // Three calls in all: the priming one, then one each for objects 5 and 7. Of the five notices
  // queued the twin vanishes, leaving three addresses for 5 and one for 7.
  ASSERT_TRUE(host.waitForCalls(3));
  const auto calls = host.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].objectID, 5u);
  ASSERT_EQ(calls[1].addresses.size(), 3u);
  EXPECT_EQ(calls[1].addresses[0].mSelector, FourCC("aaaa"));
  EXPECT_EQ(calls[1].addresses[1].mSelector, FourCC("cccc"));
  EXPECT_EQ(calls[1].addresses[2].mElement, 1u);
  EXPECT_EQ(calls[2].objectID, 7u);
  ASSERT_EQ(calls[2].addresses.size(), 1u);
  EXPECT_EQ(calls[2].addresses[0].mSelector, FourCC("bbbb"));
}

TEST_F(NotificationQueueTest, PausesTwentyMillisecondsBetweenPasses) {
  ZelnarDispatchQueue queue("test.notifications");
  primeWorker(queue);

  queue.sendNotification(host.host(), 5, Addr("nsrt"));
  // Stops 1 ms short of the pause, at 19 ms. The single millisecond added below completes it.
  dispatch::AdvanceClock(ZelnarDispatchQueue::kPauseAfterPassNanos - 1'000'000, 1'000'000);
  EXPECT_EQ(host.count(), 1u) << "delivered before the pause ended";
  dispatch::AdvanceClock(1'000'000);
  ASSERT_TRUE(host.waitForCalls(2));
  EXPECT_EQ(host.calls()[1].objectID, 5u);
}

TEST_F(NotificationQueueTest, SuspendedNoticesAccumulateAndArriveInOnePassOnResume) {
  ZelnarDispatchQueue queue("test.notifications");
  primeWorker(queue);
  queue.suspendSendingNotifications();
  for (int i = 0; i < 3; ++i) {
    queue.sendNotification(host.host(), 5, Addr("nsrt"));
    queue.sendNotification(host.host(), 6, Addr("hidn"));
  }
  // Five times the pause, so the pause is long over and only the suspension still holds the
  // notices back.
  dispatch::AdvanceClock(100'000'000);
  EXPECT_EQ(host.count(), 1u) << "delivered while suspended";

  queue.resumeSendingNotifications();
  // The clock does not move here: resuming alone wakes the worker. The three rounds have merged
  // into one address per object, so 1 + 2 = 3 calls.
  ASSERT_TRUE(host.waitForCalls(3));
  const auto calls = host.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].objectID, 5u);
  EXPECT_EQ(calls[1].addresses.size(), 1u);
  EXPECT_EQ(calls[2].objectID, 6u);
  EXPECT_EQ(calls[2].addresses.size(), 1u);

  // The pass that follows a suspended wait is not followed by the pause: a
  // notice right after it goes out without the clock moving.
  ASSERT_TRUE(dispatch::WaitUntilQuiet());
  queue.sendNotification(host.host(), 7, Addr("nsrt"));
  ASSERT_TRUE(dispatch::WaitUntilQuiet());
  EXPECT_EQ(host.count(), 4u) << "paused after the pass that ended the suspension";
}

TEST_F(NotificationQueueTest, NoticeWithoutHostIsDroppedInItsPass) {
  ZelnarDispatchQueue queue("test.notifications");
  primeWorker(queue);
  queue.sendNotification(nullptr, 6, Addr("nsrt"));
  queue.sendNotification(host.host(), 7, Addr("nsrt"));
  dispatch::AdvanceClock(ZelnarDispatchQueue::kPauseAfterPassNanos);
  ASSERT_TRUE(host.waitForCalls(2));
  // Gives a notice that had been kept for a later pass three more pauses to appear. The count
  // staying at 2 shows it was dropped.
  dispatch::AdvanceClock(ZelnarDispatchQueue::kPauseAfterPassNanos * 3);
  const auto calls = host.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].objectID, 7u);
}

TEST_F(NotificationQueueTest, PlugInObjectNoticesGoOutAtOnceOnTheCallersThread) {
  // Object 1 overtakes what is queued for other objects, even while
  // delivery is suspended.
  ZelnarDispatchQueue::SuspendSendingNotifications();
  const AudioObjectPropertyAddress queued = Addr("nsrt");
  ZelnarDispatchQueue::SendNotifications(host.host(), 5, &queued, 1);
  const AudioObjectPropertyAddress both[2] = {Addr("ownd"), Addr("dev#")};
  ZelnarDispatchQueue::SendNotifications(host.host(), kAudioObjectPlugInObject, both, 2);
  // Read without any wait, because the call has reached the host by the time SendNotifications
  // returns. The notice for object 5 is still held, so this is call 0.
  ASSERT_EQ(host.count(), 1u);
  const auto first = host.calls()[0];
  EXPECT_EQ(first.objectID, kAudioObjectPlugInObject);
  EXPECT_EQ(first.addresses.size(), 2u);
  EXPECT_EQ(first.thread, std::this_thread::get_id());

  ZelnarDispatchQueue::ResumeSendingNotifications();
  ASSERT_TRUE(host.waitForCalls(2));
  EXPECT_EQ(host.calls()[1].objectID, 5u);
  dispatch::AdvanceClock(ZelnarDispatchQueue::kPauseAfterPassNanos);
}

TEST_F(NotificationQueueTest, ProducersWaitForARunningDelivery) {
  // The host is called with the queue's mutex held: a producer that
  // arrives during the call returns only after the host has returned.
  ZelnarDispatchQueue queue("test.notifications");
  std::atomic<bool> inHost{false};
  std::atomic<bool> releaseHost{false};
  std::atomic<bool> producerDone{false};
  // FakeHost runs this before it takes its own mutex and before it records the call, so blocking
  // here holds up the queue but not the host's counters. Other objects pass straight through.
  host.onCall = [&](const RecordedCall& call) {
    if (call.objectID != 5) return;
    inHost = true;
    while (!releaseHost) std::this_thread::yield();
  };
  queue.sendNotification(host.host(), 5, Addr("nsrt"));
  while (!inHost) std::this_thread::yield();
  std::thread producer([&] {
    queue.sendNotification(host.host(), 8, Addr("nsrt"));
    producerDone = true;
  });
  // The loop is bounded because the flag is expected to stay false. The yields give a producer
  // that does not wait the chance to finish and be noticed.
  for (int i = 0; i < 1000 && !producerDone; ++i) std::this_thread::yield();
  EXPECT_FALSE(producerDone) << "the producer did not wait for the delivery";
  // Must come before the join. The producer waits for the delivery and the delivery waits for this
  // flag, so joining first would never end.
  releaseHost = true;
  producer.join();
  EXPECT_TRUE(producerDone);
  // onCall is read without a lock, so it is cleared before the clock moves and the worker delivers
  // the notice for object 8.
  host.onCall = nullptr;
  dispatch::AdvanceClock(ZelnarDispatchQueue::kPauseAfterPassNanos);
  ASSERT_TRUE(host.waitForCalls(2));
  EXPECT_EQ(host.calls()[1].objectID, 8u);
}

TEST_F(NotificationQueueTest, StoppingDeliversWhatIsPendingEvenWhileSuspended) {
  {
    // The queue is destroyed at the end of this block, and its destructor returns only after the
    // delivery. The count can therefore be read below without waiting or moving the clock.
    ZelnarDispatchQueue queue("test.notifications");
    queue.suspendSendingNotifications();
    queue.sendNotification(host.host(), 5, Addr("nsrt"));
  }
  ASSERT_EQ(host.count(), 1u);
  EXPECT_EQ(host.calls()[0].objectID, 5u);
}

}  // namespace
