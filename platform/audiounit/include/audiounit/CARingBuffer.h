#pragma once
// A ring of audio frames addressed by 64-bit sample time, with one writer
// (Store) and one reader (Fetch) on different threads and no lock.
//
// - Store refuses a slice longer than the capacity (kCARingBufferError_TooMuch)
//   and otherwise keeps the newest frames up to the capacity. A slice that
//   starts before the end of what is held starts the ring afresh; a slice
//   that starts after it leaves silence in the gap.
// - Fetch delivers zeros for every requested frame outside the stored range
//   and succeeds; it fails (kCARingBufferError_CPUOverload) only when it
//   cannot get a consistent view of the range while Store updates it.
// - GetTimeBounds answers the stored range [start, end).
//
// Buffer lists carry one buffer per channel (non-interleaved), each
// bytesPerFrame bytes a frame. Fetch and Store never touch more than a
// buffer's mDataByteSize; buffers beyond the channel count are left alone.

#include <atomic>
#include <cstdint>
#include <vector>

#include "hal/AudioHardwareBase.h"

using CARingBufferError = SInt32;
inline constexpr CARingBufferError kCARingBufferError_OK = 0;
inline constexpr CARingBufferError kCARingBufferError_TooMuch = 3;
inline constexpr CARingBufferError kCARingBufferError_CPUOverload = 4;

class CARingBuffer {
 public:
  using SampleTime = SInt64;

  CARingBuffer() = default;
  ~CARingBuffer() = default;
  CARingBuffer(const CARingBuffer&) = delete;
  CARingBuffer& operator=(const CARingBuffer&) = delete;

  // Sizes the ring (capacity rounded up to a power of two) and empties it.
  // Not while a Store or Fetch runs.
  void Allocate(int nChannels, UInt32 bytesPerFrame, UInt32 capacityFrames);
  void Deallocate();

  CARingBufferError Store(const AudioBufferList* abl, UInt32 nFrames, SampleTime frameNumber);
  CARingBufferError Fetch(AudioBufferList* abl, UInt32 nFrames, SampleTime frameNumber);
  CARingBufferError GetTimeBounds(SampleTime& startTime, SampleTime& endTime);

  UInt32 CapacityFrames() const { return capacityFrames_; }

 private:
  struct TimeBounds {
    std::atomic<SampleTime> start{0};
    std::atomic<SampleTime> end{0};
    std::atomic<UInt32> counter{0};
  };
  static constexpr UInt32 kBoundsQueueSize = 32;

  void setTimeBounds(SampleTime start, SampleTime end);
  std::size_t offsetOf(SampleTime frame) const {
    return static_cast<std::size_t>(static_cast<UInt64>(frame) & capacityMask_) * bytesPerFrame_;
  }
  // Copies between the ring and a buffer list, wrapping; byte offsets into
  // the list's buffers.
  void storeRange(const AudioBufferList* abl, std::size_t srcOffset, SampleTime start, SampleTime end);
  void fetchRange(AudioBufferList* abl, std::size_t dstOffset, SampleTime start, SampleTime end);
  void zeroRange(SampleTime start, SampleTime end);

  std::vector<unsigned char> data_;  // channel after channel
  int channels_ = 0;
  UInt32 bytesPerFrame_ = 0;
  UInt32 capacityFrames_ = 0;
  UInt64 capacityMask_ = 0;
  std::size_t bytesPerChannel_ = 0;
  TimeBounds bounds_[kBoundsQueueSize];
  std::atomic<UInt32> boundsIndex_{0};
};
