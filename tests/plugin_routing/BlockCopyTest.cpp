#include <gtest/gtest.h>

#include <cstring>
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

}  // namespace
