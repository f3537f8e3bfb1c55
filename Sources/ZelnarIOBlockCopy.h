#pragma once
// The IO cycle's copies between the host's interleaved buffer and the
// units' rings, block by block as a processing-info list in bytes says
// (source and destination offsets and block length in bytes, bytes per
// unit ring frame, ring base).
//
// The result is that of the plain form -- for each frame, for each entry,
// one copy of the block -- since every entry writes its own part of each
// frame and later entries still win where two entries overlap. The copies
// run in tiles of frames that stay in the first-level cache, entry by entry
// within a tile, with a fixed-size copy for the common block lengths. The
// wrap at the ring's end splits the cycle into runs; nothing allocates,
// locks or fails.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ZelnarAudioProcessingInfoManager.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zelnar_io {

// Frames per tile: a tile of the host buffer and of the rings together
// stays well inside the first-level cache for 64 host channels.
inline constexpr UInt32 kTileFrames = 32;

template <std::size_t N>
inline void CopyRowsFixed(unsigned char* __restrict dst, std::size_t dstStride, const unsigned char* __restrict src,
                          std::size_t srcStride, UInt32 rows) {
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

// Two 8-byte columns from two places into one 16-byte column: one store
// where two would do.
inline void CopyRowsPaired8(unsigned char* __restrict dst, std::size_t dstStride,
                            const unsigned char* __restrict srcA, const unsigned char* __restrict srcB,
                            std::size_t srcStride, UInt32 rows) {
#if defined(__SSE2__)
  for (UInt32 i = 0; i < rows; ++i) {
    __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(srcA));
    v = _mm_castpd_si128(_mm_loadh_pd(_mm_castsi128_pd(v), reinterpret_cast<const double*>(srcB)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
    dst += dstStride;
    srcA += srcStride;
    srcB += srcStride;
  }
#else
  CopyRowsFixed<8>(dst, dstStride, srcA, srcStride, rows);
  CopyRowsFixed<8>(dst + 8, dstStride, srcB, srcStride, rows);
#endif
}

// One run without wrap: `frames` frames from ring frame `ringFrame` to host
// frame `hostFrame` (recording), or the other way (playback).
inline void CopyRun(const AudioStreamProcessingInfo* list, UInt32 count, bool recording, std::size_t ringFrame,
                    std::size_t hostFrame, UInt32 frames, unsigned char* host, std::size_t hostStride) {
  for (UInt32 f0 = 0; f0 < frames; f0 += kTileFrames) {
    const UInt32 rows = frames - f0 < kTileFrames ? frames - f0 : kTileFrames;
    for (UInt32 e = 0; e < count; ++e) {
      const AudioStreamProcessingInfo& entry = list[e];
      if (!entry.mRingBuffer || entry.mNumberChannels == 0) continue;
      auto* ring = static_cast<unsigned char*>(entry.mRingBuffer);
      const std::size_t unitStride = entry.mBytesPerUnitFrame;
      unsigned char* hostRow = host + hostStride * (hostFrame + f0);
      unsigned char* ringRow = ring + unitStride * (ringFrame + f0);
      // Two 8-byte blocks of the same ring whose destinations meet: one
      // 16-byte column (they cannot overlap each other, and no entry lies
      // between them, so the order of writes is kept).
      if (entry.mNumberChannels == 8 && e + 1 < count) {
        const AudioStreamProcessingInfo& next = list[e + 1];
        if (next.mNumberChannels == 8 && next.mRingBuffer == entry.mRingBuffer &&
            next.mBytesPerUnitFrame == entry.mBytesPerUnitFrame &&
            next.mDestinationChannelOffset == entry.mDestinationChannelOffset + 8) {
          if (recording) {
            CopyRowsPaired8(hostRow + entry.mDestinationChannelOffset, hostStride,
                            ringRow + entry.mSourceChannelOffset, ringRow + next.mSourceChannelOffset, unitStride,
                            rows);
          } else {
            CopyRowsPaired8(ringRow + entry.mDestinationChannelOffset, unitStride,
                            hostRow + entry.mSourceChannelOffset, hostRow + next.mSourceChannelOffset, hostStride,
                            rows);
          }
          ++e;
          continue;
        }
      }
      if (recording) {
        CopyRows(hostRow + entry.mDestinationChannelOffset, hostStride, ringRow + entry.mSourceChannelOffset,
                 unitStride, entry.mNumberChannels, rows);
      } else {
        CopyRows(ringRow + entry.mDestinationChannelOffset, unitStride, hostRow + entry.mSourceChannelOffset,
                 hostStride, entry.mNumberChannels, rows);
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
  std::size_t position = static_cast<std::size_t>(sampleTime % ringSize);
  std::size_t done = 0;
  while (done < frames) {
    const std::size_t run = frames - done < ringSize - position ? frames - done : ringSize - position;
    CopyRun(list, count, recording, position, done, static_cast<UInt32>(run), static_cast<unsigned char*>(host),
            hostStride);
    done += run;
    position = 0;
  }
}

}  // namespace zelnar_io
