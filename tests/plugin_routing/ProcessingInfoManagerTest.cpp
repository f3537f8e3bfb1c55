#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ZelnarAudioProcessingInfoManager.h"
#include "dispatch/Clock.h"
#include "dispatch/dispatch.h"

namespace {

std::vector<AudioStreamProcessingInfo> ListOf(UInt32 blocks, UInt32 tag) {
  std::vector<AudioStreamProcessingInfo> list(blocks);
  for (UInt32 i = 0; i < blocks; ++i) {
    list[i].mAudioObjectID = tag;
    list[i].mSourceChannelOffset = i;
    list[i].mNumberChannels = blocks;  // every entry carries its list's count
  }
  return list;
}

TEST(ProcessingInfoManagerTest, TheIOThreadSeesNoListUntilOneIsGiven) {
  ZelnarAudioProcessingInfoManager manager(2);
  const AudioStreamProcessingInfo* list = reinterpret_cast<const AudioStreamProcessingInfo*>(1);
  UInt32 count = 7;
  EXPECT_EQ(manager.getCurrentAudioProcessingInfo(true, &list, &count), 0u);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 0u);
  // An empty list changes nothing.
  manager.updateAudioProcessingInfoList(true, ListOf(3, 1));
  manager.updateAudioProcessingInfoList(true, {});
  EXPECT_EQ(manager.getCurrentAudioProcessingInfo(true, &list, &count), 3u);
  EXPECT_EQ(list[0].mAudioObjectID, 1u);
  manager.updateAudioProcessingInfoList(true, {});
  EXPECT_EQ(manager.getCurrentAudioProcessingInfo(true, &list, &count), 3u);
  // The directions are apart.
  EXPECT_EQ(manager.getCurrentAudioProcessingInfo(false, &list, &count), 0u);
}

TEST(ProcessingInfoManagerTest, ASecondUpdateBeforeTheIOThreadTakesTheFirstReplacesIt) {
  dispatch::UseManualClock();
  const long before = ZelnarAudioProcessingInfoManager::liveListCount();
  {
    ZelnarAudioProcessingInfoManager manager(2);
    manager.setAudioIsStreaming(true);
    dispatch_suspend(manager.queue());
    manager.updateAudioProcessingInfoList(false, ListOf(2, 1));
    manager.updateAudioProcessingInfoList(false, ListOf(5, 2));
    // The first list waits on the manager's queue to be freed.
    EXPECT_EQ(ZelnarAudioProcessingInfoManager::liveListCount() - before, 2);
    dispatch_resume(manager.queue());
    ASSERT_TRUE(dispatch::WaitUntilQuiet());
    EXPECT_EQ(ZelnarAudioProcessingInfoManager::liveListCount() - before, 1);

    const AudioStreamProcessingInfo* list = nullptr;
    UInt32 count = 0;
    EXPECT_EQ(manager.getCurrentAudioProcessingInfo(false, &list, &count), 5u);
    EXPECT_EQ(list[4].mAudioObjectID, 2u);

    // A list the IO thread has taken is retired by it and freed on the
    // queue when the next list is prepared, never while it is current.
    manager.updateAudioProcessingInfoList(false, ListOf(3, 3));
    EXPECT_EQ(manager.getCurrentAudioProcessingInfo(false, &list, &count), 3u);
    EXPECT_EQ(ZelnarAudioProcessingInfoManager::liveListCount() - before, 2);
    manager.updateAudioProcessingInfoList(false, ListOf(4, 4));
    ASSERT_TRUE(dispatch::WaitUntilQuiet());
    EXPECT_EQ(ZelnarAudioProcessingInfoManager::liveListCount() - before, 2);  // current + pending
    EXPECT_EQ(list[2].mAudioObjectID, 3u);  // still readable: it is still current
  }
  ASSERT_TRUE(dispatch::WaitUntilQuiet());
  EXPECT_EQ(ZelnarAudioProcessingInfoManager::liveListCount(), before);
}

// The IO thread reads every list whole, with its own count, while updates
// race with it; nothing it may still use is freed (the address sanitizer
// build sees a use after free otherwise).
TEST(ProcessingInfoManagerTest, TheIOThreadAlwaysSeesAWholeListWithItsCount) {
  ZelnarAudioProcessingInfoManager manager(2);
  manager.setAudioIsStreaming(true);
  std::atomic<bool> stop{false};
  std::atomic<long> mismatches{0}, cycles{0};
  std::thread io([&] {
    while (!stop.load()) {
      const AudioStreamProcessingInfo* list = nullptr;
      UInt32 count = 0;
      manager.getCurrentAudioProcessingInfo(true, &list, &count);
      for (UInt32 i = 0; i < count; ++i)
        if (list[i].mNumberChannels != count || list[i].mSourceChannelOffset != i) ++mismatches;
      ++cycles;
    }
  });
  for (UInt32 n = 0; n < 3000; ++n) manager.updateAudioProcessingInfoList(true, ListOf(1 + n % 17, n));
  while (cycles.load() < 1000) std::this_thread::yield();
  stop = true;
  io.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
