#pragma once
// Hands the processing-info lists, prepared on the audio system's threads,
// to the real-time IO thread.
//
// Each direction has one pending slot: an atomic pointer to a record that
// holds a list together with its entry count. The preparation side
// exchanges a new record into the slot; the IO thread takes the slot's
// record by exchanging null into it at the start of a cycle. Either side
// therefore sees a list only with its own count, and a record leaves the
// IO thread's reach in one atomic step:
// - a pending record that the preparation side exchanges out was never
//   taken by the IO thread (it can no longer take it);
// - the IO thread's previous current record is retired by the IO thread
//   itself onto a lock-free list, after it has switched to the new one.
// Both kinds are freed on the manager's serial queue, never on the IO
// thread, which neither frees, allocates nor locks.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "dispatch/dispatch.h"
#include "hal/AudioHardwareBase.h"

// One contiguous block of channels of one unit. The routing manager builds
// the three channel values in channels; the audio system turns them into
// bytes and fills in the ring before handing the list on.
struct AudioStreamProcessingInfo {
  UInt32 mAudioObjectID = 0;             // the unit
  UInt32 mSourceChannelOffset = 0;       // input: in the unit's ring frame; output: in the host frame
  UInt32 mDestinationChannelOffset = 0;  // input: in the host frame; output: in the unit's ring frame
  UInt32 mNumberChannels = 0;
  UInt32 mBytesPerUnitFrame = 0;
  void* mRingBuffer = nullptr;
  bool mFlag = false;

  bool operator==(const AudioStreamProcessingInfo& o) const {
    return mAudioObjectID == o.mAudioObjectID && mSourceChannelOffset == o.mSourceChannelOffset &&
           mDestinationChannelOffset == o.mDestinationChannelOffset && mNumberChannels == o.mNumberChannels &&
           mBytesPerUnitFrame == o.mBytesPerUnitFrame && mRingBuffer == o.mRingBuffer && mFlag == o.mFlag;
  }
};

class ZelnarAudioProcessingInfoManager {
 public:
  // The argument is kept and not used.
  explicit ZelnarAudioProcessingInfoManager(UInt32 unused = 0);
  // Frees every list; IO must have stopped.
  ~ZelnarAudioProcessingInfoManager();
  ZelnarAudioProcessingInfoManager(const ZelnarAudioProcessingInfoManager&) = delete;
  ZelnarAudioProcessingInfoManager& operator=(const ZelnarAudioProcessingInfoManager&) = delete;

  // Preparation side (any thread but the IO thread). An empty list changes
  // nothing. A pending list the IO thread has not taken yet is replaced and
  // freed on the manager's queue.
  void updateAudioProcessingInfoList(bool input, const std::vector<AudioStreamProcessingInfo>& entries);

  // IO thread: takes a pending list when there is one (retiring the list it
  // replaces) and answers the current list and its count (null and 0 when
  // there is none). Never blocks, allocates or frees.
  UInt32 getCurrentAudioProcessingInfo(bool input, const AudioStreamProcessingInfo** outList, UInt32* outCount);

  void setAudioIsStreaming(bool streaming) { streaming_.store(streaming, std::memory_order_release); }
  bool isAudioStreaming() const { return streaming_.load(std::memory_order_acquire); }
  // The IO cycle's last zero time stamp (sample time, host time).
  void updateTimeStamp(const UInt64* record);
  void getLastTimeStamp(UInt64* outSampleTime, UInt64* outHostTime) const;

  // The serial queue on which replaced lists are freed.
  dispatch_queue_t queue() const { return queue_; }
  // Lists allocated and not yet freed, in this process (for tests).
  static long liveListCount();

 private:
  struct Record {
    std::unique_ptr<AudioStreamProcessingInfo[]> list;
    UInt32 count = 0;
    Record* nextRetired = nullptr;
    Record();
    ~Record();
  };
  struct Direction {
    std::atomic<Record*> pending{nullptr};  // written by both sides, by exchange only
    Record* current = nullptr;              // the IO thread's
    std::atomic<Record*> retired{nullptr};  // pushed by the IO thread, drained by the preparation side
  };

  Direction& direction(bool input) { return input ? input_ : output_; }
  void freeLater(Record* record);
  void drainRetired(Direction& d);

  UInt32 unused_;
  Direction input_;
  Direction output_;
  std::atomic<bool> streaming_{false};
  std::atomic<UInt64> lastSampleTime_{0};
  std::atomic<UInt64> lastHostTime_{0};
  dispatch_queue_t queue_ = nullptr;
  std::mutex mutex_;  // serialises the preparation side
};
