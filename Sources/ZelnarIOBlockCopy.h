#pragma once
// The IO cycle's copies between the host's interleaved buffer and the
// units' rings, block by block as a processing-info list in bytes says
// (source and destination offsets and block length in bytes, bytes per
// unit ring frame, ring base).
//
// The result is that of the plain form -- for each frame, for each entry,
// one copy of the block -- since every entry writes its own part of each
// frame and later entries still win where two entries overlap. The list is
// first turned into a small plan on the stack (two 8-byte blocks of one
// ring whose destinations meet become one step); the plan then runs in
// tiles of a few frames that stay in the first-level cache, step by step
// within a tile, with a fixed-size copy for the common block lengths. The
// wrap at the ring's end splits the cycle into runs; nothing allocates,
// locks or fails.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ZelnarAudioProcessingInfoManager.h"

namespace zelnar_io {

// Frames per tile: small tiles keep every row of a tile in the first-level
// cache while the steps walk down their columns.
inline constexpr UInt32 kTileFrames = 8;

// Steps in one plan; a longer list runs as several plans one after the
// other, which keeps the order of its entries.
inline constexpr UInt32 kPlanSteps = 128;

// The row loops are unrolled by a tile's height: a tile's rows then cost
// their loads and stores and hardly anything else.
template <std::size_t N>
inline void CopyRowsFixed(unsigned char* __restrict dst, std::size_t dstStride, const unsigned char* __restrict src,
                          std::size_t srcStride, UInt32 rows) {
#pragma GCC unroll 8
  for (UInt32 i = 0; i < rows; ++i) {
    std::memcpy(dst, src, N);
    dst += dstStride;
    src += srcStride;
  }
}

inline void CopyRows(unsigned char* __restrict dst, std::size_t dstStride, const unsigned char* __restrict src,
                     std::size_t srcStride, std::size_t bytes, UInt32 rows) {
  switch (bytes) {
    case 4: return CopyRowsFixed<4>(dst, dstStride, src, srcStride, rows);
    case 8: return CopyRowsFixed<8>(dst, dstStride, src, srcStride, rows);
    case 12: return CopyRowsFixed<12>(dst, dstStride, src, srcStride, rows);
    case 16: return CopyRowsFixed<16>(dst, dstStride, src, srcStride, rows);
    case 24: return CopyRowsFixed<24>(dst, dstStride, src, srcStride, rows);
    case 32: return CopyRowsFixed<32>(dst, dstStride, src, srcStride, rows);
    case 48: return CopyRowsFixed<48>(dst, dstStride, src, srcStride, rows);
    case 64: return CopyRowsFixed<64>(dst, dstStride, src, srcStride, rows);
    case 80: return CopyRowsFixed<80>(dst, dstStride, src, srcStride, rows);
    case 96: return CopyRowsFixed<96>(dst, dstStride, src, srcStride, rows);
    case 128: return CopyRowsFixed<128>(dst, dstStride, src, srcStride, rows);
    default:
      for (UInt32 i = 0; i < rows; ++i) {
        std::memcpy(dst, src, bytes);
        dst += dstStride;
        src += srcStride;
      }
  }
}

// Two 8-byte columns from two places of one row into one 16-byte column:
// one walk down the rows where two would do. The second source is reached
// from the first by a fixed distance, so each row costs two loads, two
// stores and two pointer steps.
inline void CopyRowsPaired8(unsigned char* __restrict dst, std::size_t dstStride, const unsigned char* __restrict srcA,
                            const unsigned char* __restrict srcB, std::size_t srcStride, UInt32 rows) {
  const std::ptrdiff_t distance = srcB - srcA;
#pragma GCC unroll 8
  for (UInt32 i = 0; i < rows; ++i) {
    std::uint64_t first, second;
    std::memcpy(&first, srcA, 8);
    std::memcpy(&second, srcA + distance, 8);
    std::memcpy(dst, &first, 8);
    std::memcpy(dst + 8, &second, 8);
    dst += dstStride;
    srcA += srcStride;
  }
}

// One step of a plan: a block, or (bytes 0) two 8-byte blocks of the same
// ring whose destinations meet.
struct CopyStep {
  unsigned char* ring;
  std::size_t unitStride;
  UInt32 destination, source, secondSource, bytes;
};

// Turns entries from `first` on into at most kPlanSteps steps; answers the
// step count and sets `next` to the first entry left over.
inline UInt32 MakePlan(const AudioStreamProcessingInfo* list, UInt32 count, UInt32 first, CopyStep* steps,
                       UInt32& next) {
  UInt32 n = 0;
  UInt32 e = first;
  for (; e < count && n < kPlanSteps; ++e) {
    const AudioStreamProcessingInfo& entry = list[e];
    if (!entry.mRingBuffer || entry.mNumberChannels == 0) continue;
    CopyStep& step = steps[n++];
    step.ring = static_cast<unsigned char*>(entry.mRingBuffer);
    step.unitStride = entry.mBytesPerUnitFrame;
    step.destination = entry.mDestinationChannelOffset;
    step.source = entry.mSourceChannelOffset;
    step.secondSource = 0;
    step.bytes = entry.mNumberChannels;
    // The two blocks cannot overlap each other and no entry lies between
    // them, so the order of writes is kept.
    if (entry.mNumberChannels == 8 && e + 1 < count) {
      const AudioStreamProcessingInfo& following = list[e + 1];
      if (following.mNumberChannels == 8 && following.mRingBuffer == entry.mRingBuffer &&
          following.mBytesPerUnitFrame == entry.mBytesPerUnitFrame &&
          following.mDestinationChannelOffset == entry.mDestinationChannelOffset + 8) {
        step.bytes = 0;
        step.secondSource = following.mSourceChannelOffset;
        ++e;
      }
    }
  }
  next = e;
  return n;
}

// One run of a plan without wrap: `frames` frames from ring frame
// `ringFrame` to host frame `hostFrame` (recording), or the other way
// (playback).
template <bool kRecording>
inline void CopyRun(const CopyStep* steps, UInt32 count, std::size_t ringFrame, std::size_t hostFrame,
                    UInt32 frames, unsigned char* host, std::size_t hostStride) {
  for (UInt32 f0 = 0; f0 < frames; f0 += kTileFrames) {
    const UInt32 rows = frames - f0 < kTileFrames ? frames - f0 : kTileFrames;
    unsigned char* hostRow = host + hostStride * (hostFrame + f0);
    for (UInt32 s = 0; s < count; ++s) {
      const CopyStep& step = steps[s];
      unsigned char* ringRow = step.ring + step.unitStride * (ringFrame + f0);
      if constexpr (kRecording) {
        if (step.bytes == 0)
          CopyRowsPaired8(hostRow + step.destination, hostStride, ringRow + step.source,
                          ringRow + step.secondSource, step.unitStride, rows);
        else
          CopyRows(hostRow + step.destination, hostStride, ringRow + step.source, step.unitStride, step.bytes,
                   rows);
      } else {
        if (step.bytes == 0)
          CopyRowsPaired8(ringRow + step.destination, step.unitStride, hostRow + step.source,
                          hostRow + step.secondSource, hostStride, rows);
        else
          CopyRows(ringRow + step.destination, step.unitStride, hostRow + step.source, hostStride, step.bytes,
                   rows);
      }
    }
  }
}

// A whole cycle at `sampleTime`: the ring position is the sample time
// modulo the ring size; at the ring's end the copy goes on at its start.
// A zero ring size copies nothing.
inline void CopyCycle(const AudioStreamProcessingInfo* list, UInt32 count, bool recording, UInt64 sampleTime,
                      UInt32 frames, UInt32 ringSize, void* host, std::size_t hostStride) {
  if (!list || count == 0 || ringSize == 0 || !host) return;
  CopyStep steps[kPlanSteps];
  UInt32 next = 0;
  while (next < count) {
    const UInt32 n = MakePlan(list, count, next, steps, next);
    if (n == 0) break;
    std::size_t position = static_cast<std::size_t>(sampleTime % ringSize);
    std::size_t done = 0;
    while (done < frames) {
      const std::size_t run = frames - done < ringSize - position ? frames - done : ringSize - position;
      auto* hostBytes = static_cast<unsigned char*>(host);
      if (recording)
        CopyRun<true>(steps, n, position, done, static_cast<UInt32>(run), hostBytes, hostStride);
      else
        CopyRun<false>(steps, n, position, done, static_cast<UInt32>(run), hostBytes, hostStride);
      done += run;
      position = 0;
    }
  }
}

}  // namespace zelnar_io
