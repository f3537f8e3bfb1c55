// The ring of audio frames between one writer and one reader.

#include "audiounit/CARingBuffer.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace {

// The reader may copy frames while the writer replaces them (it then drops
// what it copied: see Fetch), so the ring's bytes are read and written as
// relaxed atomic words wherever they line up, never as a data race; plain
// byte copies only where they do not (frames of an odd size).
bool RingWordsLineUp(const void* a, const void* b, std::size_t bytes) {
  // Or-ing both addresses and the size lets one mask test all three: the result is zero only if
  // each is a multiple of the word's alignment. With 4-byte alignment, a size of 6 fails and falls
  // back to the byte copy.
  return ((reinterpret_cast<std::uintptr_t>(a) | reinterpret_cast<std::uintptr_t>(b) | bytes) &
          (alignof(std::uint32_t) - 1)) == 0;
}

void RingCopyWords(void* dst, const void* src, std::size_t bytes) {
  if (!RingWordsLineUp(dst, src, bytes)) {
    std::memcpy(dst, src, bytes);
    return;
  }
  auto* to = static_cast<std::uint32_t*>(dst);
  // The const is cast away only because atomic_ref is made here over a non-const word; the source
  // is just loaded.
  auto* from = static_cast<std::uint32_t*>(const_cast<void*>(src));
  for (std::size_t i = 0; i < bytes / sizeof(std::uint32_t); ++i)
    std::atomic_ref<std::uint32_t>(to[i]).store(std::atomic_ref<std::uint32_t>(from[i]).load(std::memory_order_relaxed),
                                                std::memory_order_relaxed);
}

void RingZeroWords(void* dst, std::size_t bytes) {
  if (!RingWordsLineUp(dst, dst, bytes)) {
    std::memset(dst, 0, bytes);
    return;
  }
  auto* to = static_cast<std::uint32_t*>(dst);
  for (std::size_t i = 0; i < bytes / sizeof(std::uint32_t); ++i)
    std::atomic_ref<std::uint32_t>(to[i]).store(0, std::memory_order_relaxed);
}

}  // namespace

void CARingBuffer::Allocate(int nChannels, UInt32 bytesPerFrame, UInt32 capacityFrames) {
  Deallocate();
  // Rejected sizes leave the ring deallocated, with zero channels: Store then refuses any frames
  // and Fetch delivers silence. The upper limit also keeps the doubling below from overflowing.
  if (nChannels <= 0 || bytesPerFrame == 0 || capacityFrames == 0 || capacityFrames > (1u << 24)) return;
  UInt32 capacity = 1;
  while (capacity < capacityFrames) capacity <<= 1;
  channels_ = nChannels;
  bytesPerFrame_ = bytesPerFrame;
  capacityFrames_ = capacity;
  // A power of two lets offsetOf wrap with a mask instead of a division: a request for 1000 frames
  // gives capacity 1024 and mask 1023. Negative sample times wrap correctly too, as -1 maps to
  // slot 1023.
  capacityMask_ = capacity - 1;
  bytesPerChannel_ = static_cast<std::size_t>(capacity) * bytesPerFrame;
  data_.assign(bytesPerChannel_ * static_cast<std::size_t>(nChannels), 0);
}

void CARingBuffer::Deallocate() {
  data_.clear();
  data_.shrink_to_fit();
  channels_ = 0;
  bytesPerFrame_ = 0;
  capacityFrames_ = 0;
  capacityMask_ = 0;
  bytesPerChannel_ = 0;
  // With every counter and the index at 0, entry 0 already reads as a valid empty range [0, 0), so
  // GetTimeBounds works before the first Store.
  for (auto& b : bounds_) {
    b.start.store(0, std::memory_order_relaxed);
    b.end.store(0, std::memory_order_relaxed);
    b.counter.store(0, std::memory_order_relaxed);
  }
  boundsIndex_.store(0, std::memory_order_release);
}

// Called from the writer's side only, so it can read its own index relaxed. The new range goes
// into the next queue entry, not the current one: index 33 uses entry 1. The index is stored last,
// so a reader is not sent to the entry before it is filled in.
void CARingBuffer::setTimeBounds(SampleTime start, SampleTime end) {
  const UInt32 next = boundsIndex_.load(std::memory_order_relaxed) + 1;
  TimeBounds& b = bounds_[next % kBoundsQueueSize];
  b.start.store(start, std::memory_order_relaxed);
  b.end.store(end, std::memory_order_relaxed);
  b.counter.store(next, std::memory_order_release);
  boundsIndex_.store(next, std::memory_order_release);
}

CARingBufferError CARingBuffer::GetTimeBounds(SampleTime& startTime, SampleTime& endTime) {
  // The writer reuses an entry only after going round the whole queue; an
  // entry whose counter still matches the index was read whole.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // The acquire pairs with the release store in setTimeBounds, making the entry's values visible
    // along with its index.
    const UInt32 index = boundsIndex_.load(std::memory_order_acquire);
    const TimeBounds& b = bounds_[index % kBoundsQueueSize];
    const SampleTime start = b.start.load(std::memory_order_relaxed);
    const SampleTime end = b.end.load(std::memory_order_relaxed);
    if (b.counter.load(std::memory_order_acquire) == index) {
      startTime = start;
      endTime = end;
      return kCARingBufferError_OK;
    }
  }
  // After eight mismatches it gives up rather than spin, and leaves the caller's variables
  // untouched.
  return kCARingBufferError_CPUOverload;
}

// Goes in runs that end at the ring's edge. With 8 frames of 4 bytes, the range 6 to 10 starts at
// offset 24, clears 8 bytes there, then continues with frame 8 at offset 0 for the other 8. The
// ring stores one channel after another, so running past the edge would hit the next channel.
void CARingBuffer::zeroRange(SampleTime start, SampleTime end) {
  while (start < end) {
    const std::size_t offset = offsetOf(start);
    const std::size_t bytes = std::min<std::size_t>(static_cast<std::size_t>(end - start) * bytesPerFrame_,
                                                    bytesPerChannel_ - offset);
    for (int c = 0; c < channels_; ++c) RingZeroWords(data_.data() + c * bytesPerChannel_ + offset, bytes);
    start += static_cast<SampleTime>(bytes / bytesPerFrame_);
  }
}

void CARingBuffer::storeRange(const AudioBufferList* abl, std::size_t srcOffset, SampleTime start, SampleTime end) {
  const UInt32 n = std::min<UInt32>(abl->mNumberBuffers, static_cast<UInt32>(channels_));
  while (start < end) {
    const std::size_t offset = offsetOf(start);
    const std::size_t bytes = std::min<std::size_t>(static_cast<std::size_t>(end - start) * bytesPerFrame_,
                                                    bytesPerChannel_ - offset);
    for (UInt32 c = 0; c < n; ++c) {
      const AudioBuffer& b = abl->mBuffers[c];
      unsigned char* dst = data_.data() + c * bytesPerChannel_ + offset;
      // A null buffer, or one already used up, offers no bytes; the shortfall is written as
      // silence so that old frames do not show through as new ones.
      const std::size_t available = b.mData && b.mDataByteSize > srcOffset ? b.mDataByteSize - srcOffset : 0;
      const std::size_t copy = std::min(bytes, available);
      if (copy) RingCopyWords(dst, static_cast<const unsigned char*>(b.mData) + srcOffset, copy);
      if (copy < bytes) RingZeroWords(dst + copy, bytes - copy);
    }
    // Ring channels with no matching buffer are silenced for the same reason.
    for (UInt32 c = n; c < static_cast<UInt32>(channels_); ++c)
      RingZeroWords(data_.data() + c * bytesPerChannel_ + offset, bytes);
    srcOffset += bytes;
    start += static_cast<SampleTime>(bytes / bytesPerFrame_);
  }
}

void CARingBuffer::fetchRange(AudioBufferList* abl, std::size_t dstOffset, SampleTime start, SampleTime end) {
  const UInt32 n = std::min<UInt32>(abl->mNumberBuffers, static_cast<UInt32>(channels_));
  while (start < end) {
    const std::size_t offset = offsetOf(start);
    const std::size_t bytes = std::min<std::size_t>(static_cast<std::size_t>(end - start) * bytesPerFrame_,
                                                    bytesPerChannel_ - offset);
    for (UInt32 c = 0; c < n; ++c) {
      AudioBuffer& b = abl->mBuffers[c];
      // Copies no more than the caller's buffer can hold, and nothing when it is null.
      const std::size_t room = b.mData && b.mDataByteSize > dstOffset ? b.mDataByteSize - dstOffset : 0;
      const std::size_t copy = std::min(bytes, room);
      if (copy) RingCopyWords(static_cast<unsigned char*>(b.mData) + dstOffset, data_.data() + c * bytesPerChannel_ + offset, copy);
    }
    dstOffset += bytes;
    start += static_cast<SampleTime>(bytes / bytesPerFrame_);
  }
}

CARingBufferError CARingBuffer::Store(const AudioBufferList* abl, UInt32 nFrames, SampleTime startWrite) {
  if (nFrames == 0) return kCARingBufferError_OK;
  // A null list and an unallocated ring share the status for a slice that is too long.
  if (!abl || channels_ == 0 || nFrames > capacityFrames_) return kCARingBufferError_TooMuch;
  const SampleTime endWrite = startWrite + nFrames;
  SampleTime curStart = 0, curEnd = 0;
  if (GetTimeBounds(curStart, curEnd) != kCARingBufferError_OK) return kCARingBufferError_CPUOverload;
  if (startWrite < curEnd || curStart == curEnd) {
    // Empty, or backwards (overlapping what is held): start afresh.
    setTimeBounds(startWrite, startWrite);
    // With the range empty at startWrite, no gap is filled below and the final range begins at
    // this slice.
    curStart = curEnd = startWrite;
  } else if (endWrite - curStart > static_cast<SampleTime>(capacityFrames_)) {
    // The oldest frames go: the reader learns it before they are written over.
    const SampleTime newStart = endWrite - capacityFrames_;
    // If the slice lies so far ahead that nothing held survives, curEnd is below newStart and the
    // range becomes empty at newStart. Otherwise the newer part stays: with capacity 8 and [0, 8)
    // held, storing 4 frames at 10 gives newStart 6 and keeps [6, 8).
    const SampleTime newEnd = std::max(newStart, curEnd);
    setTimeBounds(newStart, newEnd);
    curStart = newStart;
    curEnd = newEnd;
  }
  // In that example frames 8 and 9 become silence before 10 to 14 are stored. The trimming above
  // keeps the gap and the slice within one capacity.
  if (startWrite > curEnd) zeroRange(curEnd, startWrite);
  storeRange(abl, 0, startWrite, endWrite);
  // The end moves forward only after the frames are in place, so the reader is not offered frames
  // still being written.
  setTimeBounds(curStart, endWrite);
  return kCARingBufferError_OK;
}

CARingBufferError CARingBuffer::Fetch(AudioBufferList* abl, UInt32 nFrames, SampleTime startRead) {
  if (nFrames == 0) return kCARingBufferError_OK;
  if (!abl) return kCARingBufferError_TooMuch;
  const SampleTime endRead = startRead + nFrames;
  // Clears a byte span of each buffer in the list, cut to the buffer's own size.
  auto zeroList = [&](std::size_t fromByte, std::size_t toByte) {
    for (UInt32 c = 0; c < abl->mNumberBuffers; ++c) {
      AudioBuffer& b = abl->mBuffers[c];
      if (!b.mData) continue;
      const std::size_t end = std::min<std::size_t>(toByte, b.mDataByteSize);
      if (end > fromByte) std::memset(static_cast<unsigned char*>(b.mData) + fromByte, 0, end - fromByte);
    }
  };
  // An unallocated ring has no frame size, so 4 bytes a frame is assumed for the silence it
  // delivers.
  const std::size_t bpf = bytesPerFrame_ ? bytesPerFrame_ : 4;
  SampleTime start = 0, end = 0;
  if (channels_ == 0 || GetTimeBounds(start, end) != kCARingBufferError_OK) {
    if (channels_ == 0) {
      zeroList(0, nFrames * bpf);
      return kCARingBufferError_OK;
    }
    return kCARingBufferError_CPUOverload;
  }
  // The overlap of the request with the held range. With [6, 14) held and 8 frames of 4 bytes read
  // from 4, from is 6 and to is 12: bytes 0 to 8 are zeroed and the six held frames follow from
  // byte 8.
  const SampleTime from = std::max(startRead, start);
  const SampleTime to = std::min(endRead, end);
  if (from >= to) {
    zeroList(0, nFrames * bpf);
    return kCARingBufferError_OK;
  }
  zeroList(0, static_cast<std::size_t>(from - startRead) * bpf);
  fetchRange(abl, static_cast<std::size_t>(from - startRead) * bpf, from, to);
  zeroList(static_cast<std::size_t>(to - startRead) * bpf, nFrames * bpf);
  // Frames the writer replaced while they were copied are not delivered as
  // if they were the ones asked for.
  SampleTime afterStart = 0, afterEnd = 0;
  if (GetTimeBounds(afterStart, afterEnd) != kCARingBufferError_OK) return kCARingBufferError_CPUOverload;
  // The range is read again after the copy. If its start has moved to 9 in the example, frames 6
  // to 8 may have been overwritten, so bytes 8 to 20 are zeroed; the call still succeeds.
  if (afterStart > from) {
    // Capped at to, so the silence does not reach past the copied frames when the start has moved
    // beyond them.
    const SampleTime lost = std::min(afterStart, to);
    zeroList(static_cast<std::size_t>(from - startRead) * bpf, static_cast<std::size_t>(lost - startRead) * bpf);
  }
  return kCARingBufferError_OK;
}
