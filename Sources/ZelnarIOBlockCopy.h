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
// locks or fails. A caller that keeps a `CyclePlan` per direction gets the
// wide form below, which copies 32 bytes at a time whatever the blocks'
// lengths.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ZelnarAudioProcessingInfoManager.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ZELNAR_IO_WIDE_COPY 1
#else
#define ZELNAR_IO_WIDE_COPY 0
#endif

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


// ---------------------------------------------------------------------------
// The wide form, for a list that stays the same from cycle to cycle.
//
// A `CyclePlan` kept by the caller between cycles holds what the list
// means for one frame: for every destination channel, the channel it is
// copied from (the last entry that writes it wins, as in the plain form).
// Each destination row is then cut into 32-byte chunks of eight channels,
// each filled from at most two 32-byte windows of a source row by one load
// and one lane shuffle per window and written with one store; so a
// stereo pair routed on its own costs a quarter of a chunk, like the bytes
// of any block. Chunks copied as they stand that follow on in both rows
// are one block. What does not fit a chunk (a chunk not wholly written, or
// whose channels come from more than two windows) is copied in runs of
// channels as above. The plan is rebuilt when the list, or the host's
// frame size, differs from the one it was made for; a list it cannot take
// (offsets or lengths that are not whole channels, blocks beyond a row,
// too many rings or channels) or a processor without 256-bit lane
// shuffles runs the step form above, with the same result.
//
// On a processor with 512-bit lane shuffles, two shuffled chunks side by
// side whose windows lie within 64 bytes of one source row (stereo pairs
// routed on their own, in any order) are one 64-byte load, one shuffle and
// one 64-byte store: a column walk costs its memory operations, and this
// halves them.

inline constexpr UInt32 kWideKeyEntries = 512;  // longest list a plan takes
inline constexpr UInt32 kWideBases = 9;         // the host's buffer and up to eight rings
inline constexpr UInt32 kWideChannels = 2048;   // destination channels over all destination rows
inline constexpr UInt32 kWideOps = 512;
// The plan has few steps, each as wide as a chunk or more: taller tiles
// spend less on walking it and still stay in the first-level cache.
inline constexpr UInt32 kWideTileFrames = 32;

struct CyclePlanOp {
  enum Kind : unsigned char { kRun, kChunk, kOneWindow, kTwoWindows, kPairOneWindow };
  // Lane shuffles: the window's channel for each lane. kPairOneWindow's
  // sixteen lanes are laneA then laneB, read as one.
  alignas(64) std::int32_t laneA[8];
  std::int32_t laneB[8];
  std::int32_t fromB[8];  // -1: the lane comes from the second window
  unsigned char kind, destination, sourceA, sourceB;
  UInt32 destinationOffset, offsetA, offsetB, bytes;  // bytes: a run's length
};

static_assert(offsetof(CyclePlanOp, laneB) == offsetof(CyclePlanOp, laneA) + 32, "laneB follows laneA");

struct CyclePlan {
  struct Key {
    void* ring;
    UInt32 source, destination, bytes, unitStride;
  };
  // What the plan was made for.
  bool made = false;
  bool recording = false;
  std::size_t hostStride = 0;
  UInt32 keyCount = 0;
  Key key[kWideKeyEntries];
  // Whether plans may use 512-bit shuffles where the processor has them;
  // a caller's setting, kept when the plan is remade.
  bool allowWide512 = true;
  // The plan: base 0 is the host's buffer, the others rings; `usable`
  // false sends the cycle to the step form.
  bool usable = false;
  UInt32 baseCount = 0;
  unsigned char* ring[kWideBases];
  std::size_t stride[kWideBases];
  UInt32 opCount = 0;
  CyclePlanOp op[kWideOps];
};

inline bool WideCopySupported() {
#if ZELNAR_IO_WIDE_COPY
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return supported;
#else
  return false;
#endif
}

inline bool Wide512CopySupported() {
#if ZELNAR_IO_WIDE_COPY
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("avx512f") != 0;
  }();
  return supported;
#else
  return false;
#endif
}

// Whether `plan` was made for this list and host frame size.
inline bool CyclePlanFits(const CyclePlan& plan, const AudioStreamProcessingInfo* list, UInt32 count,
                          bool recording, std::size_t hostStride) {
  if (!plan.made || plan.recording != recording || plan.hostStride != hostStride || plan.keyCount != count)
    return false;
  for (UInt32 e = 0; e < count; ++e) {
    const CyclePlan::Key& k = plan.key[e];
    const AudioStreamProcessingInfo& entry = list[e];
    if (k.ring != entry.mRingBuffer || k.source != entry.mSourceChannelOffset ||
        k.destination != entry.mDestinationChannelOffset || k.bytes != entry.mNumberChannels ||
        k.unitStride != entry.mBytesPerUnitFrame)
      return false;
  }
  return true;
}

// Fills in the plan's ops from the destination channels' sources; false
// when they do not fit.
struct CyclePlanSource {
  unsigned char base;  // 0xff: the channel is not written
  UInt32 offset;       // bytes into the source row
};

inline bool CyclePlanCutRow(CyclePlan& plan, unsigned char destination, const CyclePlanSource* sources,
                            UInt32 channels) {
  UInt32 c = 0;
  while (c < channels) {
    if (sources[c].base == 0xff) {
      ++c;
      continue;
    }
    if (plan.opCount == kWideOps) return false;
    CyclePlanOp& op = plan.op[plan.opCount];
    // A chunk: eight written channels from at most two windows.
    bool chunk = c + 8 <= channels;
    for (UInt32 lane = 0; chunk && lane < 8; ++lane) chunk = sources[c + lane].base != 0xff;
    unsigned window[8] = {0, 0, 0, 0, 0, 0, 0, 0};  // 1 the first window, 2 the second
    unsigned char base[2] = {0, 0};
    UInt32 start[2] = {0, 0};
    unsigned windows = 0;
    if (chunk) {
      // The lanes a window of `b`'s row from `from` (moved back inside
      // the row) holds, among `lanes`; `from` is set to where it starts.
      auto cover = [&](unsigned char b, UInt32& from, unsigned lanes) -> unsigned {
        const std::size_t row = plan.stride[b];
        if (row < 32) return 0;
        if (from + 32 > row) from = static_cast<UInt32>(row - 32);
        unsigned held = 0;
        for (UInt32 l = 0; l < 8; ++l) {
          const CyclePlanSource& s = sources[c + l];
          if ((lanes >> l & 1u) && s.base == b && s.offset >= from && s.offset + 4 <= from + 32) held |= 1u << l;
        }
        return held;
      };
      // The windows that may hold a lane start at one of the lanes'
      // sources not more than seven channels below it; try each for the
      // first lane, and the rest in a second window.
      auto startsFor = [&](UInt32 lane, unsigned lanes, UInt32* starts) {
        UInt32 n = 0;
        const CyclePlanSource& first = sources[c + lane];
        for (UInt32 l = 0; l < 8; ++l) {
          const CyclePlanSource& s = sources[c + l];
          if ((lanes >> l & 1u) && s.base == first.base && s.offset <= first.offset && s.offset + 28 >= first.offset)
            starts[n++] = s.offset;
        }
        return n;
      };
      constexpr unsigned kAll = 0xffu;
      bool found = false;
      UInt32 firstStarts[8];
      const UInt32 firstCount = startsFor(0, kAll, firstStarts);
      for (UInt32 i = 0; i < firstCount && !found; ++i) {
        UInt32 from = firstStarts[i];
        const unsigned held = cover(sources[c].base, from, kAll);
        if (held == kAll) {
          found = true, windows = 1, base[0] = sources[c].base, start[0] = from;
          for (unsigned& w : window) w = 1;
        }
      }
      for (UInt32 i = 0; i < firstCount && !found; ++i) {
        UInt32 from = firstStarts[i];
        const unsigned held = cover(sources[c].base, from, kAll);
        if (held == 0) continue;
        const unsigned rest = kAll & ~held;
        UInt32 next = 0;
        while (!(rest >> next & 1u)) ++next;
        UInt32 secondStarts[8];
        const UInt32 secondCount = startsFor(next, rest, secondStarts);
        for (UInt32 j = 0; j < secondCount && !found; ++j) {
          UInt32 second = secondStarts[j];
          if (cover(sources[c + next].base, second, rest) != rest) continue;
          found = true, windows = 2;
          base[0] = sources[c].base, start[0] = from;
          base[1] = sources[c + next].base, start[1] = second;
          for (UInt32 l = 0; l < 8; ++l) window[l] = (held >> l & 1u) ? 1 : 2;
        }
      }
      chunk = found;
    }
    if (chunk) {
      bool identity = windows == 1;
      for (UInt32 lane = 0; lane < 8; ++lane) {
        const CyclePlanSource& s = sources[c + lane];
        const bool second = window[lane] == 2;
        const auto index = static_cast<std::int32_t>((s.offset - start[second ? 1 : 0]) / 4);
        op.laneA[lane] = second ? 0 : index;
        op.laneB[lane] = second ? index : 0;
        op.fromB[lane] = second ? -1 : 0;
        identity = identity && index == static_cast<std::int32_t>(lane);
      }
      if (identity && plan.opCount > 0) {
        // A chunk that goes on where the last one ended, in the same
        // rows, joins it: one block of whole chunks.
        CyclePlanOp& last = plan.op[plan.opCount - 1];
        if (last.kind == CyclePlanOp::kChunk && last.destination == destination &&
            last.destinationOffset + last.bytes == 4 * c && last.sourceA == base[0] &&
            last.offsetA + last.bytes == start[0]) {
          last.bytes += 32;
          c += 8;
          continue;
        }
      }
      op.kind = identity ? CyclePlanOp::kChunk : windows == 1 ? CyclePlanOp::kOneWindow : CyclePlanOp::kTwoWindows;
      op.destination = destination;
      op.destinationOffset = 4 * c;
      op.sourceA = base[0];
      op.offsetA = start[0];
      op.sourceB = base[windows == 2 ? 1 : 0];
      op.offsetB = start[windows == 2 ? 1 : 0];
      op.bytes = 32;
      ++plan.opCount;
      c += 8;
      continue;
    }
    // A run: channels written from one row, one after the other.
    UInt32 n = 1;
    while (c + n < channels && sources[c + n].base == sources[c].base &&
           sources[c + n].offset == sources[c].offset + 4 * n)
      ++n;
    op.kind = CyclePlanOp::kRun;
    op.destination = destination;
    op.destinationOffset = 4 * c;
    op.sourceA = op.sourceB = sources[c].base;
    op.offsetA = op.offsetB = sources[c].offset;
    op.bytes = 4 * n;
    ++plan.opCount;
    c += n;
  }
  return true;
}

// Two chunks side by side, each from one 32-byte window of the same source
// row (shuffled or as they stand), whose windows lie within 64 bytes of
// it: `first` becomes one 64-byte shuffle of both; false when they do not
// fit.
inline bool CyclePlanJoinPair(const CyclePlan& plan, CyclePlanOp& first, const CyclePlanOp& second) {
  auto singleWindow = [](const CyclePlanOp& op) {
    return op.kind == CyclePlanOp::kOneWindow || (op.kind == CyclePlanOp::kChunk && op.bytes == 32);
  };
  if (!singleWindow(first) || !singleWindow(second) || first.destination != second.destination ||
      first.sourceA != second.sourceA || second.destinationOffset != first.destinationOffset + 32)
    return false;
  const std::size_t row = plan.stride[first.sourceA];
  UInt32 from = first.offsetA < second.offsetA ? first.offsetA : second.offsetA;
  const UInt32 end = (first.offsetA > second.offsetA ? first.offsetA : second.offsetA) + 32;
  if (row < 64 || end - from > 64) return false;
  if (from + 64 > row) from = static_cast<UInt32>(row - 64);
  std::int32_t lanes[16];
  for (UInt32 lane = 0; lane < 8; ++lane) {
    const auto lift = [&](const CyclePlanOp& op) {
      const std::int32_t inWindow = op.kind == CyclePlanOp::kChunk ? static_cast<std::int32_t>(lane) : op.laneA[lane];
      return inWindow + static_cast<std::int32_t>((op.offsetA - from) / 4);
    };
    lanes[lane] = lift(first);
    lanes[8 + lane] = lift(second);
  }
  for (UInt32 lane = 0; lane < 8; ++lane) {
    first.laneA[lane] = lanes[lane];
    first.laneB[lane] = lanes[8 + lane];
    first.fromB[lane] = 0;
  }
  first.kind = CyclePlanOp::kPairOneWindow;
  first.offsetA = first.offsetB = from;
  first.bytes = 64;
  return true;
}

inline void MakeCyclePlan(CyclePlan& plan, const AudioStreamProcessingInfo* list, UInt32 count, bool recording,
                          std::size_t hostStride) {
  plan.made = false;
  plan.usable = false;
  plan.recording = recording;
  plan.hostStride = hostStride;
  plan.keyCount = count;
  plan.baseCount = 1;
  plan.opCount = 0;
  plan.ring[0] = nullptr;
  plan.stride[0] = hostStride;
  if (count > kWideKeyEntries) {
    plan.keyCount = 0;  // never fits: the step form every cycle
    plan.made = true;
    return;
  }
  for (UInt32 e = 0; e < count; ++e)
    plan.key[e] = {list[e].mRingBuffer, list[e].mSourceChannelOffset, list[e].mDestinationChannelOffset,
                   list[e].mNumberChannels, list[e].mBytesPerUnitFrame};
  plan.made = true;
  if (!WideCopySupported() || hostStride % 4 != 0 || hostStride / 4 > kWideChannels) return;

  // The rings, as bases 1 on.
  unsigned char baseOf[kWideKeyEntries];
  for (UInt32 e = 0; e < count; ++e) {
    const AudioStreamProcessingInfo& entry = list[e];
    baseOf[e] = 0xff;
    if (!entry.mRingBuffer || entry.mNumberChannels == 0) continue;
    auto* ring = static_cast<unsigned char*>(entry.mRingBuffer);
    UInt32 b = 1;
    while (b < plan.baseCount && plan.ring[b] != ring) ++b;
    if (b == plan.baseCount) {
      if (b == kWideBases) return;
      plan.ring[b] = ring;
      plan.stride[b] = entry.mBytesPerUnitFrame;
      ++plan.baseCount;
    } else if (plan.stride[b] != entry.mBytesPerUnitFrame) {
      return;
    }
    if (entry.mBytesPerUnitFrame % 4 != 0 || entry.mSourceChannelOffset % 4 != 0 ||
        entry.mDestinationChannelOffset % 4 != 0 || entry.mNumberChannels % 4 != 0)
      return;
    const std::size_t ringRow = entry.mBytesPerUnitFrame;
    const std::size_t sourceRow = recording ? ringRow : hostStride;
    const std::size_t destinationRow = recording ? hostStride : ringRow;
    if (std::size_t{entry.mSourceChannelOffset} + entry.mNumberChannels > sourceRow ||
        std::size_t{entry.mDestinationChannelOffset} + entry.mNumberChannels > destinationRow)
      return;
    baseOf[e] = static_cast<unsigned char>(b);
  }

  // Each destination row's channels and where they come from.
  CyclePlanSource sources[kWideChannels];
  auto cut = [&](unsigned char destination) {
    const UInt32 channels = static_cast<UInt32>(plan.stride[destination] / 4);
    if (channels > kWideChannels) return false;
    for (UInt32 k = 0; k < channels; ++k) sources[k] = {0xff, 0};
    for (UInt32 e = 0; e < count; ++e) {
      if (baseOf[e] == 0xff) continue;
      const AudioStreamProcessingInfo& entry = list[e];
      if (!recording && baseOf[e] != destination) continue;
      const unsigned char from = recording ? baseOf[e] : 0;
      for (UInt32 k = 0; k < entry.mNumberChannels / 4; ++k)
        sources[entry.mDestinationChannelOffset / 4 + k] = {from, entry.mSourceChannelOffset + 4 * k};
    }
    return CyclePlanCutRow(plan, destination, sources, channels);
  };
  if (recording) {
    if (!cut(0)) return;
  } else {
    for (UInt32 b = 1; b < plan.baseCount; ++b)
      if (!cut(static_cast<unsigned char>(b))) return;
  }
  if (plan.allowWide512 && Wide512CopySupported()) {
    UInt32 kept = 0;
    for (UInt32 o = 0; o < plan.opCount; ++o) {
      CyclePlanOp op = plan.op[o];
      if (o + 1 < plan.opCount && CyclePlanJoinPair(plan, op, plan.op[o + 1])) ++o;
      plan.op[kept++] = op;
    }
    plan.opCount = kept;
  }
  plan.usable = true;
}

#if ZELNAR_IO_WIDE_COPY
// Rows of whole 32-byte chunks: N of them, or `chunks` when N is 0.
template <UInt32 N>
__attribute__((target("avx2"))) inline void CopyChunks(unsigned char* __restrict dst, std::size_t dstStride,
                                                        const unsigned char* __restrict src, std::size_t srcStride,
                                                        UInt32 chunks, UInt32 rows) {
  const UInt32 n = N != 0 ? N : chunks;
#pragma GCC unroll 4
  for (UInt32 i = 0; i < rows; ++i) {
#pragma GCC unroll 4
    for (UInt32 k = 0; k < n; ++k)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32 * k),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32 * k)));
    dst += dstStride;
    src += srcStride;
  }
}

// Rows of 64-byte chunks, each from one 64-byte window by one 512-bit
// lane shuffle.
__attribute__((target("avx2,avx512f"))) __attribute__((noinline)) inline void CopyPairsOneWindow(
    unsigned char* __restrict dst, std::size_t dstStride, const unsigned char* __restrict src, std::size_t srcStride,
    const std::int32_t* lanes, UInt32 rows) {
  const __m512i lane = _mm512_load_si512(lanes);
#pragma GCC unroll 8
  for (UInt32 i = 0; i < rows; ++i) {
    _mm512_storeu_si512(dst, _mm512_maskz_permutexvar_epi32(0xffff, lane, _mm512_loadu_si512(src)));
    dst += dstStride;
    src += srcStride;
  }
}

// One run of the plan without wrap, `frames` frames from ring frame
// `ringFrame` and host frame `hostFrame`, in tiles as the step form.
__attribute__((target("avx2"))) inline void CopyPlanRun(const CyclePlan& plan, std::size_t ringFrame,
                                                         std::size_t hostFrame, UInt32 frames, unsigned char* host) {
  unsigned char* row[kWideBases];
  row[0] = host + plan.stride[0] * hostFrame;
  for (UInt32 b = 1; b < plan.baseCount; ++b) row[b] = plan.ring[b] + plan.stride[b] * ringFrame;
  for (UInt32 f0 = 0; f0 < frames; f0 += kWideTileFrames) {
    const UInt32 rows = frames - f0 < kWideTileFrames ? frames - f0 : kWideTileFrames;
    for (UInt32 o = 0; o < plan.opCount; ++o) {
      const CyclePlanOp& op = plan.op[o];
      const std::size_t dstStride = plan.stride[op.destination];
      const std::size_t strideA = plan.stride[op.sourceA];
      unsigned char* dst = row[op.destination] + dstStride * f0 + op.destinationOffset;
      const unsigned char* a = row[op.sourceA] + strideA * f0 + op.offsetA;
      switch (op.kind) {
        case CyclePlanOp::kRun:
          CopyRows(dst, dstStride, a, strideA, op.bytes, rows);
          break;
        case CyclePlanOp::kChunk:
          switch (op.bytes) {
            case 32: CopyChunks<1>(dst, dstStride, a, strideA, 0, rows); break;
            case 64: CopyChunks<2>(dst, dstStride, a, strideA, 0, rows); break;
            case 96: CopyChunks<3>(dst, dstStride, a, strideA, 0, rows); break;
            case 128: CopyChunks<4>(dst, dstStride, a, strideA, 0, rows); break;
            default: CopyChunks<0>(dst, dstStride, a, strideA, op.bytes / 32, rows); break;
          }
          break;
        case CyclePlanOp::kOneWindow: {
          const __m256i laneA = _mm256_load_si256(reinterpret_cast<const __m256i*>(op.laneA));
#pragma GCC unroll 8
          for (UInt32 i = 0; i < rows; ++i) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_permutevar8x32_epi32(x, laneA));
            dst += dstStride;
            a += strideA;
          }
          break;
        }
        case CyclePlanOp::kPairOneWindow:
          CopyPairsOneWindow(dst, dstStride, a, strideA, op.laneA, rows);
          break;
        case CyclePlanOp::kTwoWindows: {
          const __m256i laneA = _mm256_load_si256(reinterpret_cast<const __m256i*>(op.laneA));
          const __m256i laneB = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(op.laneB));
          const __m256i fromB = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(op.fromB));
          const std::size_t strideB = plan.stride[op.sourceB];
          const unsigned char* b = row[op.sourceB] + strideB * f0 + op.offsetB;
#pragma GCC unroll 4
          for (UInt32 i = 0; i < rows; ++i) {
            const __m256i x = _mm256_permutevar8x32_epi32(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)), laneA);
            const __m256i y = _mm256_permutevar8x32_epi32(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)), laneB);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_blendv_epi8(x, y, fromB));
            dst += dstStride;
            a += strideA;
            b += strideB;
          }
          break;
        }
      }
    }
  }
}
#endif

// A whole cycle as CopyCycle above, through `plan`, which the caller keeps
// for the next cycle (one per direction, used by one thread at a time).
inline void CopyCycle(const AudioStreamProcessingInfo* list, UInt32 count, bool recording, UInt64 sampleTime,
                      UInt32 frames, UInt32 ringSize, void* host, std::size_t hostStride, CyclePlan& plan) {
  if (!list || count == 0 || ringSize == 0 || !host) return;
  if (!CyclePlanFits(plan, list, count, recording, hostStride)) MakeCyclePlan(plan, list, count, recording, hostStride);
#if ZELNAR_IO_WIDE_COPY
  if (plan.usable) {
    std::size_t position = static_cast<std::size_t>(sampleTime % ringSize);
    std::size_t done = 0;
    while (done < frames) {
      const std::size_t run = frames - done < ringSize - position ? frames - done : ringSize - position;
      CopyPlanRun(plan, position, done, static_cast<UInt32>(run), static_cast<unsigned char*>(host));
      done += run;
      position = 0;
    }
    return;
  }
#endif
  CopyCycle(list, count, recording, sampleTime, frames, ringSize, host, hostStride);
}

}  // namespace zelnar_io
