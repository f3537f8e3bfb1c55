#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <random>
#include <vector>

#include "ZelnarIOBlockCopy.h"

namespace {

// The plain form of a cycle's copies: for each frame, for each entry, one
// copy of the block, with the wrap at the ring's end.
void PlainCycle(const std::vector<AudioStreamProcessingInfo>& list, bool recording, UInt64 sampleTime, UInt32 frames,
                UInt32 ringSize, unsigned char* host, std::size_t hostStride) {
  for (UInt32 i = 0; i < frames; ++i) {
    const std::size_t ringFrame = (sampleTime + i) % ringSize;
    for (const auto& e : list) {
      auto* ring = static_cast<unsigned char*>(e.mRingBuffer);
      if (recording)
        std::memcpy(host + hostStride * i + e.mDestinationChannelOffset,
                    ring + e.mBytesPerUnitFrame * ringFrame + e.mSourceChannelOffset, e.mNumberChannels);
      else
        std::memcpy(ring + e.mBytesPerUnitFrame * ringFrame + e.mDestinationChannelOffset,
                    host + hostStride * i + e.mSourceChannelOffset, e.mNumberChannels);
    }
  }
}

struct Rig {
  static constexpr UInt32 kRing = 64;
  static constexpr UInt32 kUnitChannels = 12;
  static constexpr UInt32 kHostChannels = 16;
  std::vector<SInt32> ringA, ringB, host;
  Rig() : ringA(kRing * kUnitChannels), ringB(kRing * kUnitChannels), host(48 * kHostChannels) {
    for (std::size_t i = 0; i < ringA.size(); ++i) ringA[i] = SInt32(i + 1), ringB[i] = -SInt32(i + 1);
    for (std::size_t i = 0; i < host.size(); ++i) host[i] = SInt32(100000 + i);
  }
  AudioStreamProcessingInfo entry(bool a, UInt32 src, UInt32 dst, UInt32 channels) {
    AudioStreamProcessingInfo e;
    e.mRingBuffer = a ? ringA.data() : ringB.data();
    e.mBytesPerUnitFrame = 4 * kUnitChannels;
    e.mSourceChannelOffset = 4 * src;
    e.mDestinationChannelOffset = 4 * dst;
    e.mNumberChannels = 4 * channels;
    return e;
  }
};

TEST(BlockCopyTest, ACycleAcrossTheRingsEndCopiesItsTailThenItsStart) {
  Rig s;
  std::vector<AudioStreamProcessingInfo> list{s.entry(true, 0, 0, 2)};
  zelnar_io::CopyCycle(list.data(), 1, true, 5 * Rig::kRing - 10, 32, Rig::kRing, s.host.data(),
                       4 * Rig::kHostChannels);
  for (UInt32 i = 0; i < 32; ++i) {
    const UInt32 ringFrame = i < 10 ? Rig::kRing - 10 + i : i - 10;
    EXPECT_EQ(s.host[i * Rig::kHostChannels], s.ringA[ringFrame * Rig::kUnitChannels]) << i;
  }
}

// Random lists (stereo pairs, odd blocks, overlapping destinations, two
// rings) give what the plain form gives, in both directions, with and
// without the wrap, with cycles longer than the ring.
TEST(BlockCopyTest, EveryListGivesThePlainResult) {
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    for (bool recording : {true, false}) {
      Rig fast, plain;
      std::vector<AudioStreamProcessingInfo> a, b;
      const int entries = 1 + random() % 12;
      for (int k = 0; k < entries; ++k) {
        const bool ringA = random() % 2;
        const UInt32 channels = 1 + random() % 4;
        const UInt32 unitOffset = random() % (Rig::kUnitChannels - channels + 1);
        const UInt32 hostOffset = random() % (Rig::kHostChannels - channels + 1);
        const UInt32 src = recording ? unitOffset : hostOffset, dst = recording ? hostOffset : unitOffset;
        a.push_back(fast.entry(ringA, src, dst, channels));
        b.push_back(plain.entry(ringA, src, dst, channels));
        if (random() % 3 == 0 && channels == 2) {  // a neighbour whose destination meets this one
          const UInt32 dst2 = dst + 2;
          if (dst2 + 2 <= (recording ? Rig::kHostChannels : Rig::kUnitChannels)) {
            const UInt32 src2 = random() % ((recording ? Rig::kUnitChannels : Rig::kHostChannels) - 1);
            a.push_back(fast.entry(ringA, src2, dst2, 2));
            b.push_back(plain.entry(ringA, src2, dst2, 2));
          }
        }
      }
      const UInt64 sampleTime = random() % 1000;
      const UInt32 frames = 1 + random() % 40;
      zelnar_io::CopyCycle(a.data(), UInt32(a.size()), recording, sampleTime, frames, Rig::kRing, fast.host.data(),
                           4 * Rig::kHostChannels);
      PlainCycle(b, recording, sampleTime, frames, Rig::kRing, reinterpret_cast<unsigned char*>(plain.host.data()),
                 4 * Rig::kHostChannels);
      ASSERT_EQ(fast.host, plain.host) << "round " << round;
      ASSERT_EQ(fast.ringA, plain.ringA) << "round " << round;
      ASSERT_EQ(fast.ringB, plain.ringB) << "round " << round;
    }
  }
  // A cycle longer than the ring goes round it again instead of past its end.
  Rig s;
  std::vector<AudioStreamProcessingInfo> list{s.entry(true, 0, 0, 1)};
  zelnar_io::CopyCycle(list.data(), 1, true, 0, 40, 16, s.host.data(), 4 * Rig::kHostChannels);
  EXPECT_EQ(s.host[20 * Rig::kHostChannels], s.ringA[4 * Rig::kUnitChannels]);
}

// A list longer than one plan (every channel its own entry, some written
// twice so that the later entry has to win) gives the plain result too.
TEST(BlockCopyTest, AListLongerThanOnePlanKeepsItsOrder) {
  for (bool recording : {true, false}) {
    Rig fast, plain;
    std::vector<AudioStreamProcessingInfo> a, b;
    const UInt32 destinations = recording ? Rig::kHostChannels : Rig::kUnitChannels;
    const UInt32 sources = recording ? Rig::kUnitChannels : Rig::kHostChannels;
    for (UInt32 k = 0; k < 3 * zelnar_io::kPlanSteps; ++k) {
      const bool ringA = k % 3 != 0;
      a.push_back(fast.entry(ringA, (k * 7) % sources, k % destinations, 1));
      b.push_back(plain.entry(ringA, (k * 7) % sources, k % destinations, 1));
    }
    zelnar_io::CopyCycle(a.data(), UInt32(a.size()), recording, 50, 30, Rig::kRing, fast.host.data(),
                         4 * Rig::kHostChannels);
    PlainCycle(b, recording, 50, 30, Rig::kRing, reinterpret_cast<unsigned char*>(plain.host.data()),
               4 * Rig::kHostChannels);
    EXPECT_EQ(fast.host, plain.host);
    EXPECT_EQ(fast.ringA, plain.ringA);
    EXPECT_EQ(fast.ringB, plain.ringB);
  }
}

// Two units whose rings are wider than the channels they carry, and a host
// frame of 64 channels: the shape of a real system, small enough to check
// every routing below in both directions.
struct WideRig {
  static constexpr UInt32 kRing = 64;
  static constexpr UInt32 kRingChannels = 40;
  static constexpr UInt32 kHostChannels = 64;
  static constexpr UInt32 kHostFrames = 200;
  std::vector<SInt32> ringA, ringB, host;
  WideRig()
      : ringA(kRing * kRingChannels), ringB(kRing * kRingChannels), host(std::size_t{kHostFrames} * kHostChannels) {
    for (std::size_t i = 0; i < ringA.size(); ++i) ringA[i] = SInt32(i + 1), ringB[i] = -SInt32(i + 1);
    for (std::size_t i = 0; i < host.size(); ++i) host[i] = SInt32(1000000 + i);
  }
  // Offsets and lengths in channels: `ring` on the unit's side, `host` on
  // the host's, whichever way the copy goes.
  AudioStreamProcessingInfo entry(bool recording, bool a, UInt32 ring, UInt32 host, UInt32 channels) {
    AudioStreamProcessingInfo e;
    e.mRingBuffer = a ? ringA.data() : ringB.data();
    e.mBytesPerUnitFrame = 4 * kRingChannels;
    e.mSourceChannelOffset = 4 * (recording ? ring : host);
    e.mDestinationChannelOffset = 4 * (recording ? host : ring);
    e.mNumberChannels = 4 * channels;
    return e;
  }
};

// Builds a routing's list on a rig, for one direction.
using WideRouting = std::function<std::vector<AudioStreamProcessingInfo>(WideRig&, bool recording)>;

std::vector<std::pair<std::string, WideRouting>> WideRoutings() {
  std::vector<std::pair<std::string, WideRouting>> routings;
  // Blocks of sixteen channels, with a gap in the ring between them.
  routings.emplace_back("blocks", [](WideRig& r, bool rec) {
    return std::vector<AudioStreamProcessingInfo>{r.entry(rec, true, 0, 0, 16), r.entry(rec, true, 20, 16, 16),
                                                  r.entry(rec, false, 0, 32, 16), r.entry(rec, false, 20, 48, 16)};
  });
  // Every stereo pair on its own, each unit's pairs in reverse.
  routings.emplace_back("pairs reversed", [](WideRig& r, bool rec) {
    std::vector<AudioStreamProcessingInfo> list;
    for (UInt32 pair = 0; pair < 32; ++pair)
      list.push_back(r.entry(rec, pair < 16, 2 * (15 - pair % 16), 2 * pair, 2));
    return list;
  });
  // Pairs scattered over both units, far apart in the rings.
  routings.emplace_back("pairs scattered", [](WideRig& r, bool rec) {
    std::vector<AudioStreamProcessingInfo> list;
    for (UInt32 pair = 0; pair < 32; ++pair) {
      const UInt32 from = (pair * 7) % 20;
      list.push_back(r.entry(rec, (pair * 5) % 3 != 0, 2 * from, 2 * pair, 2));
    }
    return list;
  });
  // Every channel on its own, left and right swapped.
  routings.emplace_back("left and right swapped", [](WideRig& r, bool rec) {
    std::vector<AudioStreamProcessingInfo> list;
    for (UInt32 c = 0; c < 32; ++c) list.push_back(r.entry(rec, true, c ^ 1u, c, 1));
    return list;
  });
  // A block, then pairs written over part of it: the later entries win.
  routings.emplace_back("later entries win", [](WideRig& r, bool rec) {
    return std::vector<AudioStreamProcessingInfo>{r.entry(rec, true, 0, 8, 24), r.entry(rec, false, 30, 10, 2),
                                                  r.entry(rec, true, 2, 16, 4), r.entry(rec, false, 0, 8, 1),
                                                  r.entry(rec, true, 1, 8, 2)};
  });
  // Runs that start and end inside a chunk, and channels left alone.
  routings.emplace_back("odd runs", [](WideRig& r, bool rec) {
    return std::vector<AudioStreamProcessingInfo>{r.entry(rec, true, 3, 5, 3), r.entry(rec, true, 11, 9, 13),
                                                  r.entry(rec, false, 0, 23, 1), r.entry(rec, false, 7, 30, 7)};
  });
  // Pairs from the last channels of a ring row: a window there must stay
  // inside the row (and inside the ring at its last frame).
  routings.emplace_back("the rows' ends", [](WideRig& r, bool rec) {
    std::vector<AudioStreamProcessingInfo> list;
    for (UInt32 pair = 0; pair < 4; ++pair) {
      list.push_back(r.entry(rec, true, WideRig::kRingChannels - 2 - 2 * pair, 2 * pair, 2));
      list.push_back(r.entry(rec, false, WideRig::kRingChannels - 8 + 2 * pair, 56 + 2 * pair, 2));
    }
    return list;
  });
  // Eight channels as a block, then pairs in reverse beside it, and the
  // same at the rows' ends: chunks as they stand and shuffled ones side by
  // side, whose shared window must be moved back inside the row.
  routings.emplace_back("a block beside pairs reversed", [](WideRig& r, bool rec) {
    std::vector<AudioStreamProcessingInfo> list{r.entry(rec, true, 0, 0, 8)};
    for (UInt32 pair = 0; pair < 4; ++pair) list.push_back(r.entry(rec, true, 8 + 2 * (3 - pair), 8 + 2 * pair, 2));
    for (UInt32 pair = 0; pair < 4; ++pair)
      list.push_back(r.entry(rec, false, WideRig::kRingChannels - 2 - 2 * pair, 16 + 2 * pair, 2));
    list.push_back(r.entry(rec, false, WideRig::kRingChannels - 12, 24, 8));
    return list;
  });
  return routings;
}

bool PlanUses(const zelnar_io::CyclePlan& plan, zelnar_io::CyclePlanOp::Kind kind) {
  for (UInt32 o = 0; o < plan.opCount; ++o)
    if (plan.op[o].kind == kind) return true;
  return false;
}

// One plan kept per direction through every routing and frame count (so it
// is remade at every change of list and reused when the list stays), each
// cycle against the plain form; with 256-bit shuffles only, and with
// 512-bit ones where the processor has them.
TEST(BlockCopyTest, AKeptPlanGivesThePlainResultForEveryRoutingAndCycleLength) {
  for (bool wide512 : {false, true}) {
  SCOPED_TRACE(wide512 ? "512-bit shuffles" : "256-bit shuffles");
  auto plans = std::make_unique<zelnar_io::CyclePlan[]>(2);
  plans[0].allowWide512 = plans[1].allowWide512 = wide512;
  const auto routings = WideRoutings();
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [name, routing] : routings) {
      for (bool recording : {true, false}) {
        zelnar_io::CyclePlan& plan = plans[recording ? 1 : 0];
        WideRig fast, plain;
        const auto a = routing(fast, recording);
        const auto b = routing(plain, recording);
        UInt64 sampleTime = 3;
        for (UInt32 frames : {1u, 5u, 8u, 13u, 64u, 100u, 7u}) {  // 100 goes past the ring's end
          zelnar_io::CopyCycle(a.data(), UInt32(a.size()), recording, sampleTime, frames, WideRig::kRing,
                               fast.host.data(), 4 * WideRig::kHostChannels, plan);
          PlainCycle(b, recording, sampleTime, frames, WideRig::kRing,
                     reinterpret_cast<unsigned char*>(plain.host.data()), 4 * WideRig::kHostChannels);
          ASSERT_EQ(fast.host, plain.host) << name << (recording ? ", recording, " : ", playback, ") << frames;
          ASSERT_EQ(fast.ringA, plain.ringA) << name << (recording ? ", recording, " : ", playback, ") << frames;
          ASSERT_EQ(fast.ringB, plain.ringB) << name << (recording ? ", recording, " : ", playback, ") << frames;
          sampleTime += frames + 29;
        }
        // The wide copy took these lists, so the table checks it rather
        // than the step form.
        if (zelnar_io::WideCopySupported()) {
          EXPECT_TRUE(plan.usable) << name;
        }
        // Pairs side by side are one 512-bit shuffle where allowed.
        if (name == "pairs reversed" || name == "a block beside pairs reversed") {
          EXPECT_EQ(PlanUses(plan, zelnar_io::CyclePlanOp::kPairOneWindow),
                    wide512 && zelnar_io::Wide512CopySupported())
              << name;
        }
      }
    }
  }
  }
}

// Random lists through one kept plan per direction give what the plain
// form gives, as the step form does above.
TEST(BlockCopyTest, AKeptPlanGivesThePlainResultForRandomLists) {
  for (bool wide512 : {false, true}) {
  SCOPED_TRACE(wide512 ? "512-bit shuffles" : "256-bit shuffles");
  auto plans = std::make_unique<zelnar_io::CyclePlan[]>(2);
  plans[0].allowWide512 = plans[1].allowWide512 = wide512;
  std::mt19937 random(11);
  for (int round = 0; round < 300; ++round) {
    for (bool recording : {true, false}) {
      WideRig fast, plain;
      std::vector<AudioStreamProcessingInfo> a, b;
      const int entries = 1 + random() % 40;
      for (int k = 0; k < entries; ++k) {
        const bool ringA = random() % 2;
        const UInt32 channels = 1 + random() % (random() % 4 == 0 ? 24 : 3);
        const UInt32 ring = random() % (WideRig::kRingChannels - channels + 1);
        const UInt32 host = random() % (WideRig::kHostChannels - channels + 1);
        a.push_back(fast.entry(recording, ringA, ring, host, channels));
        b.push_back(plain.entry(recording, ringA, ring, host, channels));
      }
      const UInt64 sampleTime = random() % 1000;
      const UInt32 frames = 1 + random() % 150;
      zelnar_io::CopyCycle(a.data(), UInt32(a.size()), recording, sampleTime, frames, WideRig::kRing,
                           fast.host.data(), 4 * WideRig::kHostChannels, plans[recording ? 1 : 0]);
      PlainCycle(b, recording, sampleTime, frames, WideRig::kRing,
                 reinterpret_cast<unsigned char*>(plain.host.data()), 4 * WideRig::kHostChannels);
      ASSERT_EQ(fast.host, plain.host) << "round " << round;
      ASSERT_EQ(fast.ringA, plain.ringA) << "round " << round;
      ASSERT_EQ(fast.ringB, plain.ringB) << "round " << round;
    }
  }
  }
}

// Lists the wide copy does not take (a block that is not whole channels, a
// block beyond the ring's frame) still give the plain result.
TEST(BlockCopyTest, AKeptPlanFallsBackForListsItCannotTake) {
  auto plan = std::make_unique<zelnar_io::CyclePlan>();
  for (int variant = 0; variant < 2; ++variant) {
    WideRig fast, plain;
    std::vector<AudioStreamProcessingInfo> a{fast.entry(true, true, 0, 0, 8)}, b{plain.entry(true, true, 0, 0, 8)};
    for (auto* list : {&a, &b}) {
      if (variant == 0)
        (*list)[0].mNumberChannels = 6;  // a channel and a half
      else
        (*list)[0].mBytesPerUnitFrame = 16;  // eight channels from a four-channel frame
    }
    zelnar_io::CopyCycle(a.data(), 1, true, 10, 20, WideRig::kRing, fast.host.data(), 4 * WideRig::kHostChannels,
                         *plan);
    PlainCycle(b, true, 10, 20, WideRig::kRing, reinterpret_cast<unsigned char*>(plain.host.data()),
               4 * WideRig::kHostChannels);
    EXPECT_FALSE(plan->usable);
    EXPECT_EQ(fast.host, plain.host) << variant;
  }
}

// A list that differs from the last one in one field (where an entry reads,
// where it writes, its length, its ring; the ring's frame) is a new plan:
// the kept one would copy by the old list.
TEST(BlockCopyTest, AKeptPlanIsRemadeWhenOneFieldOfTheListChanges) {
  using Edit = std::function<void(std::vector<AudioStreamProcessingInfo>&, WideRig&)>;
  const std::vector<std::pair<std::string, Edit>> edits{
      {"source", [](auto& list, WideRig&) { list[3].mSourceChannelOffset += 8; }},
      {"destination", [](auto& list, WideRig&) { list[3].mDestinationChannelOffset += 8; }},
      {"length", [](auto& list, WideRig&) { list[3].mNumberChannels = 4; }},
      {"ring", [](auto& list, WideRig& r) { list[3].mRingBuffer = r.ringB.data(); }},
      // A unit's frame is the same for all its entries.
      {"ring frame", [](auto& list, WideRig&) {
         for (auto& e : list) e.mBytesPerUnitFrame -= 8;
       }},
  };
  for (const auto& [name, edit] : edits) {
    for (bool recording : {true, false}) {
      auto plan = std::make_unique<zelnar_io::CyclePlan>();
      WideRig fast, plain;
      auto pairsReversed = [&](WideRig& r) {
        std::vector<AudioStreamProcessingInfo> list;
        for (UInt32 pair = 0; pair < 8; ++pair) list.push_back(r.entry(recording, true, 2 * (7 - pair), 2 * pair, 2));
        return list;
      };
      auto a = pairsReversed(fast), b = pairsReversed(plain);
      UInt64 sampleTime = 0;
      for (int cycle = 0; cycle < 2; ++cycle) {
        if (cycle == 1) edit(a, fast), edit(b, plain);
        zelnar_io::CopyCycle(a.data(), UInt32(a.size()), recording, sampleTime, 16, WideRig::kRing,
                             fast.host.data(), 4 * WideRig::kHostChannels, *plan);
        PlainCycle(b, recording, sampleTime, 16, WideRig::kRing, reinterpret_cast<unsigned char*>(plain.host.data()),
                   4 * WideRig::kHostChannels);
        sampleTime += 16;
      }
      EXPECT_EQ(fast.host, plain.host) << name;
      EXPECT_EQ(fast.ringA, plain.ringA) << name;
      EXPECT_EQ(fast.ringB, plain.ringB) << name;
    }
  }
}

}  // namespace
