// A linked pair of mixer channels across a stop and a replug: the unit
// holds the pair's values on its even channel and reports, of the odd one,
// what that channel held before the link. After the unit reported
// everything, both channels of a linked pair show, store and snapshot the
// values a client set on the pair; an unlinked pair keeps each channel's own.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ChainOfTwoFixture.h"
#include "../support/Envelopes.h"
#include "Kesto2TAudioDevice.h"
#include "Kesto2TMixerMatrix.h"
#include "MainLoopThread.h"
#include "MarivaneIO2DeviceProperty.h"
#include "ZelnarPropertySelectors.h"

namespace {

using chainoftwo::kMs;

// The one main loop of this test program (also for OfferedValuesTest.cpp).
const auto* const kMainLoop = ::testing::AddGlobalTestEnvironment(new MainLoopThread);

class LinkedPair : public chainoftwo::ChainOfTwo {
 protected:
  LinkedPair() : ChainOfTwo("UNIT-PAIR-A", "UNIT-PAIR-B", 0x6C0) {}

  // The element of mixer 0's channel `channel` (from 0) on the master.
  UInt32 element(UInt32 channel) { return unitAt(0)->getAudioObjectID() | (channel + 1); }
  OSStatus setF64(AudioObjectPropertySelector selector, UInt32 channel, Float64 value) {
    return setEnvelope(selector, element(channel), envelopes::F64Envelope(value));
  }
  // A client's read of a mixer value of the master's channel, or 999.
  Float64 readF64(AudioObjectPropertySelector selector, UInt32 channel) {
    const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, element(channel)};
    CFPropertyListRef envelope = nullptr;
    UInt32 size = 0;
    Float64 value = 999;
    UInt32 length = 0;
    if (system()->getPropertyData(system()->getAudioObjectID(), 0, &address, 0, nullptr, sizeof envelope, &size,
                                  &envelope) == 0 &&
        envelope != nullptr)
      readDataFromCFPropertyList(&envelope, &value, sizeof value, &length);
    if (envelope != nullptr) CFRelease(envelope);
    return value;
  }
  // Mixer 0's value at `channel` in a record's (or a snapshot entry's) mixers.
  static Float64 recorded(CFDictionaryRef record, const char* key, UInt32 channel) {
    auto mixers = record != nullptr ? CFDictionaryGetValue(record, CFSTR("Mixer")) : nullptr;
    if (mixers == nullptr || CFGetTypeID(mixers) != CFArrayGetTypeID() ||
        CFArrayGetCount(static_cast<CFArrayRef>(mixers)) == 0)
      return 999;
    auto first = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(mixers), 0));
    auto values = static_cast<CFArrayRef>(CFDictionaryGetValue(first, cf::CFPtr<CFStringRef>(cf::CreateString(key)).get()));
    Float64 value = 999;
    if (values == nullptr || CFGetTypeID(values) != CFArrayGetTypeID() ||
        CFArrayGetCount(values) <= static_cast<CFIndex>(channel))
      return value;
    CFNumberGetValue(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(values, channel)), kCFNumberFloat64Type, &value);
    return value;
  }
  // The master's entry of the chain's snapshot as a client saves it.
  cf::CFPtr<CFDictionaryRef> snapshotEntry() {
    cf::CFPtr<CFDictionaryRef> snapshot(system()->_createSnapShotDictionary());
    if (!snapshot) return {};
    auto entries = static_cast<CFArrayRef>(CFDictionaryGetValue(snapshot.get(), CFSTR("Devices Persistent Properties")));
    if (entries == nullptr || CFArrayGetCount(entries) == 0) return {};
    return cf::CFPtr<CFDictionaryRef>(static_cast<CFDictionaryRef>(CFRetain(CFArrayGetValueAtIndex(entries, 0))));
  }
  // The SIGTERM of the server and a start over the same file and units.
  void stopAndStart() {
    ASSERT_NO_FATAL_FAILURE(powerOff());
    stopPlugIn();
    ASSERT_NO_FATAL_FAILURE(startChain());
  }
};

struct PairCase {
  const char* name;
  // The even channel of the pair: an analog pair starts unlinked, a
  // digital input pair and the software returns start linked.
  enum class Pair { Analog, Digital, Returns } pair;
  bool linked;  // linked when the client sets its values
  bool replug;  // the master replugged instead of the server's stop
};

class LinkedPairAcross : public LinkedPair, public ::testing::WithParamInterface<PairCase> {};

TEST_P(LinkedPairAcross, BothChannelsKeepWhatAClientSet) {
  const PairCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startChain());
  Kesto2TMixerMatrix* mixers = unitAt(0)->mixers();
  ASSERT_NE(mixers, nullptr);
  const UInt32 analog = 0;
  const UInt32 digital = mixers->inputCount() - 2;
  const UInt32 even = c.pair == PairCase::Pair::Analog ? analog
                      : c.pair == PairCase::Pair::Digital ? digital
                                                          : mixers->inputCount();
  const UInt32 odd = even + 1;
  ASSERT_EQ(mixers->getStereo(0, even), c.pair != PairCase::Pair::Analog) << "the pair's link at the start";

  // Each channel on its own first, so that the unit holds a value of its
  // own for the odd channel; then the pair as the client wants it.
  ASSERT_EQ(setU32(kZelnarCustomProperty_MixerChannelIsStereo, element(even), 0), 0);
  ASSERT_EQ(setF64(kZelnarCustomProperty_MixerChannelLevel, odd, -31), 0);
  ASSERT_EQ(setF64(kZelnarCustomProperty_MixerChannelPan, odd, 40), 0);
  const Float64 level = -2.5, pan = -20;
  if (c.linked) {
    ASSERT_EQ(setU32(kZelnarCustomProperty_MixerChannelIsStereo, element(even), 1), 0);
  }
  ASSERT_EQ(setF64(kZelnarCustomProperty_MixerChannelLevel, even, level), 0);
  ASSERT_EQ(setF64(kZelnarCustomProperty_MixerChannelPan, even, pan), 0);
  const Float64 oddLevel = c.linked ? level : -31, oddPan = c.linked ? pan : 40;
  ASSERT_EQ(readF64(kZelnarCustomProperty_MixerChannelLevel, odd), oddLevel);

  if (c.replug) {
    ASSERT_NO_FATAL_FAILURE(replug(0));
  } else {
    ASSERT_NO_FATAL_FAILURE(stopAndStart());
  }
  run(12000);
  EXPECT_EQ(unitAt(0)->mixers()->getStereo(0, odd), c.linked);
  EXPECT_EQ(readF64(kZelnarCustomProperty_MixerChannelLevel, even), level);
  EXPECT_EQ(readF64(kZelnarCustomProperty_MixerChannelLevel, odd), oddLevel) << "the odd channel's level a client reads";
  EXPECT_EQ(readF64(kZelnarCustomProperty_MixerChannelPan, even), pan);
  EXPECT_EQ(readF64(kZelnarCustomProperty_MixerChannelPan, odd), oddPan) << "the odd channel's pan a client reads";
  const cf::CFPtr<CFDictionaryRef> record = stored(0);
  EXPECT_EQ(recorded(record.get(), "Channel Levels", even), level);
  EXPECT_EQ(recorded(record.get(), "Channel Levels", odd), oddLevel) << "the odd channel's level stored";
  EXPECT_EQ(recorded(record.get(), "Channel Pans", odd), oddPan) << "the odd channel's pan stored";
  const cf::CFPtr<CFDictionaryRef> entry = snapshotEntry();
  EXPECT_EQ(recorded(entry.get(), "Channel Levels", odd), oddLevel) << "the odd channel's level in a snapshot";
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, LinkedPairAcross,
    ::testing::Values(PairCase{"AnalogLinkedAcrossAStop", PairCase::Pair::Analog, true, false},
                      PairCase{"AnalogLinkedAcrossAReplug", PairCase::Pair::Analog, true, true},
                      PairCase{"ReturnsLinkedAcrossAStop", PairCase::Pair::Returns, true, false},
                      PairCase{"AnalogUnlinkedAcrossAStop", PairCase::Pair::Analog, false, false},
                      PairCase{"DigitalUnlinkedAcrossAStop", PairCase::Pair::Digital, false, false},
                      PairCase{"DigitalUnlinkedAcrossAReplug", PairCase::Pair::Digital, false, true}),
    [](const ::testing::TestParamInfo<PairCase>& info) { return std::string(info.param.name); });

// A snapshot recalled that unlinks a pair whose channels it leaves as they
// are: the unit's odd channel, which kept a value of its own while the
// pair was linked, is given the odd channel's value, which a start then
// reads back.
TEST_F(LinkedPair, AnUnlinkRecalledGivesTheOddChannelItsValue) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  ASSERT_EQ(setF64(kZelnarCustomProperty_MixerChannelLevel, 1, -31), 0);
  ASSERT_EQ(setU32(kZelnarCustomProperty_MixerChannelIsStereo, element(0), 1), 0);
  ASSERT_EQ(setF64(kZelnarCustomProperty_MixerChannelLevel, 0, -2.5), 0);
  // The chain's snapshot now, with the pair unlinked in every mixer.
  cf::CFPtr<CFDictionaryRef> saved(system()->_createSnapShotDictionary());
  ASSERT_TRUE(saved);
  cf::CFPtr<CFMutableDictionaryRef> snapshot(static_cast<CFMutableDictionaryRef>(const_cast<void*>(
      CFPropertyListCreateDeepCopy(nullptr, saved.get(), kCFPropertyListMutableContainersAndLeaves))));
  auto entries = static_cast<CFMutableArrayRef>(
      const_cast<void*>(CFDictionaryGetValue(snapshot.get(), CFSTR("Devices Persistent Properties"))));
  auto master = static_cast<CFMutableDictionaryRef>(const_cast<void*>(CFArrayGetValueAtIndex(entries, 0)));
  auto mixers = static_cast<CFArrayRef>(CFDictionaryGetValue(master, CFSTR("Mixer")));
  ASSERT_NE(mixers, nullptr);
  for (CFIndex m = 0; m < CFArrayGetCount(mixers); ++m) {
    auto mixer = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(mixers, m));
    auto links = static_cast<CFMutableArrayRef>(const_cast<void*>(CFDictionaryGetValue(mixer, CFSTR("Stereo Channels"))));
    CFArraySetValueAtIndex(links, 0, kCFBooleanFalse);
    CFArraySetValueAtIndex(links, 1, kCFBooleanFalse);
  }
  ASSERT_EQ(recallSnapshot(snapshot.get()), 0);
  ASSERT_FALSE(unitAt(0)->mixers()->getStereo(0, 0));
  ASSERT_EQ(readF64(kZelnarCustomProperty_MixerChannelLevel, 1), -2.5);
  ASSERT_NO_FATAL_FAILURE(stopAndStart());
  run(12000);
  EXPECT_EQ(readF64(kZelnarCustomProperty_MixerChannelLevel, 0), -2.5);
  EXPECT_EQ(readF64(kZelnarCustomProperty_MixerChannelLevel, 1), -2.5) << "the odd channel's level after a start";
}

// The unit's own link (its front panel) of a pair whose channels differ:
// the pair takes the even channel's values, as the unit plays them.
TEST_F(LinkedPair, ALinkTheUnitReportsGivesThePairItsEvenChannelsValues) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  ASSERT_EQ(setF64(kZelnarCustomProperty_MixerChannelLevel, 2, -7), 0);
  ASSERT_EQ(setF64(kZelnarCustomProperty_MixerChannelLevel, 3, -19), 0);
  ASSERT_EQ(setU32(kZelnarCustomProperty_MixerChannelMute, element(3), 1), 0);
  using Prop = _MarivaneIO2DeviceProperty;
  simulated[0]->sendFrontPanelChange(static_cast<std::uint8_t>(Prop::MixerInputIsStereo), 2, 0, {1});
  run(100);
  EXPECT_TRUE(unitAt(0)->mixers()->getStereo(0, 3));
  EXPECT_EQ(readF64(kZelnarCustomProperty_MixerChannelLevel, 3), -7);
  EXPECT_FALSE(unitAt(0)->mixers()->getMute(0, 3));
}

// A linked pair whose record holds the odd channel's own level (the unit
// reported it after the link, from before it): the master put back shows
// its record until it reports, and the odd channel shows the pair's level.
TEST_F(LinkedPair, ARecordShownUntilTheUnitReportsShowsThePairsLevelOnTheOddChannel) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  ASSERT_EQ(setU32(kZelnarCustomProperty_MixerChannelIsStereo, element(0), 1), 0);
  ASSERT_EQ(setF64(kZelnarCustomProperty_MixerChannelLevel, 0, -2.5), 0);
  using Prop = _MarivaneIO2DeviceProperty;
  // Fader 290: -31 dB on hardware channel 1 of mixer 0.
  simulated[0]->sendFrontPanelChange(static_cast<std::uint8_t>(Prop::MixerChannelFaderLevel), 1, 0, {0x01, 0x22});
  run(6000);
  ASSERT_EQ(recorded(stored(0).get(), "Channel Levels", 1), -31) << "the record holds the odd channel's own level";
  ASSERT_NO_FATAL_FAILURE(pullOut(0));
  ASSERT_NO_FATAL_FAILURE(putBackHoldingItsAnswers(0));
  ASSERT_TRUE(unitAt(0)->mixers()->getStereo(0, 1));
  EXPECT_EQ(readF64(kZelnarCustomProperty_MixerChannelLevel, 0), -2.5);
  EXPECT_EQ(readF64(kZelnarCustomProperty_MixerChannelLevel, 1), -2.5) << "the odd channel while the record is shown";
  simulated[0]->holdGetAll(false);
  run(12000);
  EXPECT_EQ(readF64(kZelnarCustomProperty_MixerChannelLevel, 1), -2.5) << "the odd channel once the unit reported";
}

}  // namespace
