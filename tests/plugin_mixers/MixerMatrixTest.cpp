// The unit's hardware mixers against a simulated unit: defaults, what each
// setter sends and stores, stereo pairs, unit-wide solo, the send and dirty
// rules over the change contexts, the unit's own mixer packets and the
// mixer custom properties.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "../support/ChangeRules.h"
#include "MixerFixture.h"
#include "dispatch/RunLoop.h"

using namespace mixertest;

namespace {

// Checks the mixer matrix from both sides: calls go in through its setters, its custom properties
// or packets from the unit, and the outcome is read from its getters, the packets the simulated
// unit received, the notices the delegate recorded and the unit's count of dirty marks. The
// fixture builds the link, delegate and unit as members and the matrix on top of them in SetUp.
// Tests call reset() after preparing a state, so that the counts they check come from the step
// under test. The thread tests at the end build their own objects, because they need a special
// delegate or no link at all.
class Mixers : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(link.opened());
    // Five mixers with 8 analog inputs, 8 digital inputs and 8 software returns, which makes 24
    // channels per mixer. The two master levels come after those as channels 24 and 25.
    matrix = std::make_unique<Kesto2TMixerMatrix>(5, kAnalog, kOther, 8, &unit);
    // Lets the unit route mixer packets here when they arrive over the link. Tests that hand a
    // packet straight to the matrix do not use this path.
    unit.mixers = matrix.get();
    link.clear();
  }
  // The matrix is destroyed before the unit, so the unit's plain pointer is cleared while both
  // still exist.
  void TearDown() override { unit.mixers = nullptr; }

  // Forget what was sent, noticed and marked so far.
  void reset() {
    // Clears the three records together; the values held by the mixers stay as they are.
    link.clear();
    delegate.notices.clear();
    unit.dirtyMarks = 0;
  }

  // Takes over the caller's reference to the envelope and releases it after the call, so a test
  // can pass a freshly made one inline. The selector is five chars long for its four letters and
  // the closing zero.
  OSStatus set(const char (&selector)[5], UInt32 element, CFPropertyListRef envelope) {
    const AudioObjectPropertyAddress address{FourCC(selector), kAudioObjectPropertyScopeGlobal, element};
    // The property's data is the reference itself, hence a size of 8, one pointer, and the address
    // of the variable that holds it.
    const OSStatus status = matrix->_customPropertySetPropertyData(kUnitID, 0, &address, 0, nullptr, 8, &envelope);
    if (envelope != nullptr) CFRelease(envelope);
    return status;
  }
  // Reads a property; *out is the envelope (released by the caller).
  OSStatus get(const char (&selector)[5], UInt32 element, CFPropertyListRef* out,
               CFPropertyListRef qualifier = nullptr) {
    const AudioObjectPropertyAddress address{FourCC(selector), kAudioObjectPropertyScopeGlobal, element};
    // A start value that no answer here has, so lastSize shows whether the call wrote a size of
    // its own.
    UInt32 size = 99;
    *out = nullptr;
    // Without a qualifier both its size and its pointer are empty; with one, the 8 bytes are again
    // a reference and not the number or text inside it.
    const OSStatus status = matrix->_customPropertyGetPropertyData(
        kUnitID, 0, &address, qualifier != nullptr ? 8 : 0, qualifier != nullptr ? &qualifier : nullptr, 8, &size, out);
    lastSize = size;
    return status;
  }
  UInt32 getU32(const char (&selector)[5], UInt32 element) {
    CFPropertyListRef envelope = nullptr;
    EXPECT_EQ(get(selector, element, &envelope), 0) << selector << " " << std::hex << element;
    // If no envelope comes back, the odd start value is returned and the caller's comparison fails
    // too, since EXPECT does not stop the function.
    UInt32 value = 0xDEAD, length = 0;
    if (envelope != nullptr) {
      EXPECT_TRUE(readDataFromCFPropertyList(&envelope, &value, 4, &length));
      CFRelease(envelope);
    }
    return value;
  }
  Float64 getF64(const char (&selector)[5], UInt32 element) {
    CFPropertyListRef envelope = nullptr;
    EXPECT_EQ(get(selector, element, &envelope), 0) << selector << " " << std::hex << element;
    // NaN compares unequal to everything, itself included, so a read that brought no value cannot
    // pass an equality check in the caller.
    Float64 value = std::nan("");
    UInt32 length = 0;
    if (envelope != nullptr) {
      EXPECT_TRUE(readDataFromCFPropertyList(&envelope, &value, 8, &length));
      CFRelease(envelope);
    }
    return value;
  }
  std::string getString(const char (&selector)[5], UInt32 element, CFPropertyListRef qualifier = nullptr) {
    CFPropertyListRef envelope = nullptr;
    EXPECT_EQ(get(selector, element, &envelope, qualifier), 0) << selector;
    CFStringRef string = nullptr;
    if (envelope != nullptr) {
      readStringFromCFPropertyList(&envelope, &string);
      CFRelease(envelope);
    }
    // The text is copied out before the string's reference is given up, so the result does not
    // depend on it.
    std::string text = Text(string);
    if (string != nullptr) CFRelease(string);
    return text;
  }

  // The order of these members counts. The unit takes the delegate and the link's command set when
  // it is constructed, so both have to come first, and since members are destroyed in reverse, the
  // matrix goes before the unit it points to.
  SimulatedLink link;
  RecordingDelegate delegate;
  TestUnit unit{&delegate, link.command()};
  std::unique_ptr<Kesto2TMixerMatrix> matrix;
  UInt32 lastSize = 0;
};

TEST_F(Mixers, StartWithTheUnitsDefaults) {
  EXPECT_EQ(matrix->channelCount(), kChannels);
  for (UInt32 m = 0; m < 5; ++m) {
    SCOPED_TRACE(testing::Message() << "mixer " << m);
    for (UInt32 c = 0; c < kChannels; ++c) {
      // Channels 0-7 are analog, 8-15 digital and 16-23 returns. Digital inputs and returns start
      // as linked pairs, analog inputs as single channels.
      const bool analog = c < kAnalog, digital = c >= kAnalog && c < kInputs, ret = c >= kInputs;
      // Besides the analog inputs only the first return pair, channels 16 and 17, starts visible;
      // the digital inputs are hidden.
      EXPECT_EQ(matrix->getVisible(m, c), analog || (ret && c - kInputs < 2)) << "channel " << c;
      EXPECT_EQ(matrix->getStereo(m, c), digital || ret) << "channel " << c;
      // Mixer 4 differs from the others: its returns start at the bottom of the scale, and it is
      // the one that starts post-fader.
      const Float64 level = (m == 4 && ret) ? -60.0 : 0.0;
      EXPECT_EQ(matrix->getLevel(m, c), level) << "channel " << c;
      EXPECT_EQ(matrix->getPan(m, c), 0.0);
      EXPECT_FALSE(matrix->getMute(m, c));
    }
    EXPECT_EQ(matrix->getPreFader(m), m != 4) << "the effects send is post-fader";
    EXPECT_EQ(matrix->getSoftwareReturnID(m), m + 1);
    // An element with nothing but the mixer in its high half addresses the mixer as a whole.
    EXPECT_EQ(getU32("AEsR", m << 16), m + 1);
  }
  EXPECT_EQ(getU32("AEMI", 0), 1u);
  EXPECT_TRUE(matrix->playbackIsStereo(0));
  EXPECT_EQ(link.sentCount(), 0u) << "construction sends nothing";
}

TEST_F(Mixers, FaderLevelsAreHeldAndSentInTheHardwaresSteps) {
  // The unit holds 0.1 dB steps within -60 .. +6: a level is held as the
  // unit will report it back.
  struct Row {
    Float64 dB;
    UInt16 sent;
    Float64 held;
  } const rows[] = {{-70.0, 0, -60.0},    {-60.0, 0, -60.0},     {10.0, 660, 6.0},
                    {6.0, 660, 6.0},      {0.0, 600, 0.0},       {-12.34, 477, -12.3},
                    {-12.35, 476, -12.4}, {0.05, 601, 0.1},      {-7.0914, 529, -7.1},
                    {5.98, 660, 6.0},     {1.005, 610, 1.0},     {-std::numeric_limits<Float64>::infinity(), 0, -60.0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.dB << " dB");
    // Moves the level elsewhere first, so each row is a real change and its notice is due. A row
    // that held -20 itself would start from -30.
    ASSERT_TRUE(matrix->_setMixerChannelFaderLevel(1, 0, Ctx::AppSet, row.held == -20.0 ? -30.0 : -20.0));
    reset();
    ASSERT_TRUE(matrix->_setMixerChannelFaderLevel(1, 0, Ctx::AppSet, row.dB));
    EXPECT_EQ(matrix->getLevel(1, 0), row.held);
    EXPECT_EQ(getF64("AEMl", Element(1, 0)), row.held);
    const auto sent = link.sent(Prop::MixerChannelFaderLevel);
    ASSERT_EQ(sent.size(), 1u);
    // Index 1 is the channel and index 2 the mixer, the reverse of the setter's argument order.
    EXPECT_EQ(sent[0].index1(), 0);
    EXPECT_EQ(sent[0].index2(), 1);
    // Two bytes, high one first: 477 is 0x01DD and goes out as 01 DD.
    EXPECT_EQ(sent[0].data(), (std::vector<std::uint8_t>{UInt8(row.sent >> 8), UInt8(row.sent & 0xFF)}));
    EXPECT_TRUE(delegate.has("AEMl", Element(1, 0)));
    // The same level reported back by the unit changes nothing.
    reset();
    // Feeds the sent bytes back as if the unit had reported them. Decoding must give exactly the
    // number already held; a level kept as -12.34 would count as changed to -12.3 and mark the
    // snapshot dirty.
    const auto report = packets::Report(Prop::MixerChannelFaderLevel, 0, 1, sent[0].data());
    EXPECT_TRUE(matrix->packetFromHardwareArrived(&report));
    EXPECT_EQ(matrix->getLevel(1, 0), row.held);
    EXPECT_EQ(unit.dirtyMarks, 0) << "the report changed the level";
  }

  // The two master levels follow the channels: hardware channels 40 and 41.
  reset();
  // Channel kChannels + 1 is 25, the second master, which has number 41 on the unit. Its element
  // is 0x22002: mixer 2, the master flag 0x2000 and index 1 counted from one.
  ASSERT_TRUE(matrix->_setMixerChannelFaderLevel(2, kChannels + 1, Ctx::AppSet, -6.0));
  const auto sent = link.sent(Prop::MixerChannelFaderLevel);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].index1(), 41);
  EXPECT_EQ(sent[0].index2(), 2);
  EXPECT_EQ(matrix->getLevel(2, kChannels + 1), -6.0);
  EXPECT_EQ(getF64("AEMl", MasterElement(2, 1)), -6.0);
  EXPECT_TRUE(delegate.has("AEMl", MasterElement(2, 1)));

  // A level that is no number, a channel past the masters and a mixer past
  // the fifth are refused and change nothing.
  reset();
  EXPECT_FALSE(matrix->_setMixerChannelFaderLevel(1, 0, Ctx::AppSet, std::nan("")));
  EXPECT_FALSE(matrix->_setMixerChannelFaderLevel(1, kChannels + 2, Ctx::AppSet, 1.0));
  EXPECT_FALSE(matrix->_setMixerChannelFaderLevel(5, 0, Ctx::AppSet, 1.0));
  // Channel 0 of mixer 1 still has what the last row of the table left there, -60.
  EXPECT_EQ(matrix->getLevel(1, 0), rows[std::size(rows) - 1].held);
  EXPECT_EQ(link.sentCount(), 0u);
  EXPECT_TRUE(delegate.notices.empty());
  EXPECT_EQ(unit.dirtyMarks, 0);
}

TEST_F(Mixers, AStereoChannelIsSentAsItsPairsEvenChannelAndActsOnBoth) {
  ASSERT_TRUE(matrix->_setMixerChannelIsStereo(2, true, Ctx::AppSet, true));
  reset();
  // Set through the odd channel on purpose: the packet must name channel 2, while both channels
  // hold the level and both get a notice.
  ASSERT_TRUE(matrix->_setMixerChannelFaderLevel(0, 3, Ctx::AppSet, -12.0));
  auto sent = link.sent(Prop::MixerChannelFaderLevel);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].index1(), 2);
  EXPECT_EQ(matrix->getLevel(0, 2), -12.0);
  EXPECT_EQ(matrix->getLevel(0, 3), -12.0);
  EXPECT_TRUE(delegate.has("AEMl", Element(0, 2)));
  EXPECT_TRUE(delegate.has("AEMl", Element(0, 3)));

  // Software returns are linked from the start: return 4 (channel 19) goes
  // as hardware channel 34, its pair's even return.
  reset();
  // Returns start at 32 on the unit, so channel 19 would be 32 + 3 = 35, and its pair's even
  // channel is 34.
  ASSERT_TRUE(matrix->_setMixerChannelPan(3, kInputs + 3, Ctx::AppSet, -20.5));
  sent = link.sent(Prop::MixerChannelPan);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].index1(), 34);
  EXPECT_EQ(sent[0].index2(), 3);
  EXPECT_EQ(sent[0].data(), std::vector<std::uint8_t>{43});  // 64 - 20.5, truncated
  // The byte 43 stands for 43 - 64 = -21, so the mixers keep -21 and not the -20.5 that was asked
  // for. Otherwise the unit's own report would look like a change.
  EXPECT_EQ(matrix->getPan(3, kInputs + 2), -21.0) << "held as the unit holds it";
  EXPECT_EQ(matrix->getPan(3, kInputs + 3), -21.0);
  // Return 2 is the odd half of the first return pair, so this goes out as 32 and the even half
  // reads muted as well.
  ASSERT_TRUE(matrix->_setMixerChannelMute(3, kInputs + 1, true, Ctx::AppSet));
  sent = link.sent(Prop::MixerChannelMute);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].index1(), 32);
  EXPECT_TRUE(matrix->getMute(3, kInputs));

  // An unlinked channel goes as itself.
  reset();
  ASSERT_TRUE(matrix->_setMixerChannelMute(0, 5, true, Ctx::AppSet));
  sent = link.sent(Prop::MixerChannelMute);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].index1(), 5);
  // Channels 4 and 5 would form a pair, but they are not linked, so the neighbour stays unmuted.
  EXPECT_FALSE(matrix->getMute(0, 4));
}

TEST_F(Mixers, LinkingAPairCentresItAndCopiesLevelAndMuteInEveryMixer) {
  // Gives the two channels different values in each mixer, with the mute on in mixers 1 and 3, so
  // it can be seen that the even channel's level and mute win and that mixers are not mixed up.
  for (UInt32 m = 0; m < 5; ++m) {
    matrix->_setMixerChannelFaderLevel(m, 4, Ctx::AppSet, -3.0 - m);
    matrix->_setMixerChannelFaderLevel(m, 5, Ctx::AppSet, -40.0);
    matrix->_setMixerChannelPan(m, 4, Ctx::AppSet, -30.0);
    matrix->_setMixerChannelPan(m, 5, Ctx::AppSet, 50.0);
    matrix->_setMixerChannelMute(m, 4, m % 2 == 1, Ctx::AppSet);
  }
  matrix->_setMixerChannelSolo(0, 4, true, Ctx::AppSet);
  reset();

  // Addressed through mixer 0 and the even channel only, yet the link must appear in all five
  // mixers.
  EXPECT_EQ(set("AEMc", Element(0, 4), U32Envelope(1)), 0);
  const auto sent = link.sent(Prop::MixerInputIsStereo);
  ASSERT_EQ(sent.size(), 5u) << "one link packet per mixer";
  for (UInt32 m = 0; m < 5; ++m) {
    SCOPED_TRACE(testing::Message() << "mixer " << m);
    EXPECT_EQ(sent[m].index1(), 4);
    EXPECT_EQ(sent[m].index2(), m);
    EXPECT_EQ(sent[m].data(), std::vector<std::uint8_t>{1});
    EXPECT_TRUE(matrix->getStereo(m, 4));
    EXPECT_TRUE(matrix->getStereo(m, 5));
    EXPECT_EQ(matrix->getPan(m, 4), 0.0);
    EXPECT_EQ(matrix->getPan(m, 5), 0.0);
    // The odd channel had -40 and now takes the even one's level, from -3 in mixer 0 down to -7 in
    // mixer 4.
    EXPECT_EQ(matrix->getLevel(m, 5), -3.0 - m);
    EXPECT_EQ(matrix->getMute(m, 5), m % 2 == 1);
    EXPECT_TRUE(delegate.has("AEMp", Element(m, 4)));
    EXPECT_TRUE(delegate.has("AEMl", Element(m, 5)));
    EXPECT_TRUE(delegate.has("AEMc", Element(m, 5)));
  }
  EXPECT_TRUE(matrix->getSolo(5)) << "the unit-wide solo goes with the pair";
  // One request is one mark, however many values the link changed.
  EXPECT_EQ(unit.dirtyMarks, 1);
  // The unit is given what the pair holds, on its even channel, in every
  // mixer: else it would go on playing the pans it had and report them as
  // the pair's at the next start.
  for (const Prop property : {Prop::MixerChannelPan, Prop::MixerChannelFaderLevel, Prop::MixerChannelMute}) {
    const auto values = link.sent(property);
    ASSERT_EQ(values.size(), 5u) << "one packet per mixer";
    for (UInt32 m = 0; m < 5; ++m) {
      EXPECT_EQ(values[m].index1(), 4);
      EXPECT_EQ(values[m].index2(), m);
    }
    // Pan travels offset by 64, so the centre is the byte 64 and not 0.
    if (property == Prop::MixerChannelPan) EXPECT_EQ(values[0].data(), std::vector<std::uint8_t>{64}) << "centred";
  }
  // Solo is kept once for the unit, not per mixer, so a single packet carries it where the other
  // values take five.
  ASSERT_EQ(link.sent(Prop::MixerChannelSolo).size(), 1u) << "solo, unit-wide, once";
  EXPECT_EQ(link.sent(Prop::MixerChannelSolo)[0].data(), std::vector<std::uint8_t>{1});

  // A link reported by the unit (on the pair's even channel) links the
  // whole pair in every mixer, and the odd channel takes the even one's
  // values, which the unit holds for the pair; nothing is sent back. An
  // unlink reported so unlinks the whole pair.
  _Quorinth2DriverCommandPacket packet{};
  // Index 2 stays 0, so the report names mixer 0 alone; the loop below checks that the link still
  // reaches the other mixers.
  packet.deviceProperty = static_cast<UInt8>(Prop::MixerInputIsStereo);
  packet.index1 = 6;
  packet.dataLength = 1;
  packet.data[0] = 1;
  // Makes the halves differ before the link: channel 7 gets a pan of its own in mixer 0 and
  // channel 6 a level in mixer 2. Only then does copying from even to odd leave a trace.
  matrix->_setMixerChannelPan(0, 7, Ctx::AppSet, 12.0);
  matrix->_setMixerChannelFaderLevel(2, 6, Ctx::AppSet, -9.0);
  reset();
  EXPECT_TRUE(matrix->packetFromHardwareArrived(&packet));
  for (UInt32 m = 0; m < 5; ++m) {
    EXPECT_TRUE(matrix->getStereo(m, 6)) << "mixer " << m;
    EXPECT_TRUE(matrix->getStereo(m, 7)) << "mixer " << m;
    EXPECT_TRUE(delegate.has("AEMc", Element(m, 7))) << "mixer " << m;
  }
  EXPECT_EQ(matrix->getPan(0, 7), 0.0);
  EXPECT_EQ(matrix->getPan(0, 6), 0.0);
  EXPECT_EQ(matrix->getLevel(2, 7), -9.0);
  EXPECT_TRUE(delegate.has("AEMp", Element(0, 7)));
  EXPECT_TRUE(delegate.has("AEMl", Element(2, 7)));
  // Answering a report with packets would send the unit's own values back to it, so the count has
  // to stay at zero.
  EXPECT_EQ(link.sentCount(), 0u);
  packet.data[0] = 0;
  EXPECT_TRUE(matrix->packetFromHardwareArrived(&packet));
  for (UInt32 m = 0; m < 5; ++m) {
    EXPECT_FALSE(matrix->getStereo(m, 6)) << "mixer " << m;
    EXPECT_FALSE(matrix->getStereo(m, 7)) << "mixer " << m;
  }
}

TEST_F(Mixers, SoloIsUnitWideAndReachedOnlyThroughMixerZero) {
  // Solo through another mixer returns status 0, as a set that worked would, but stores, sends,
  // tells and marks nothing.
  EXPECT_EQ(set("AEMs", Element(2, 3), U32Envelope(1)), 0);
  EXPECT_FALSE(matrix->getSolo(3));
  EXPECT_EQ(link.sentCount(), 0u);
  EXPECT_TRUE(delegate.notices.empty());
  EXPECT_EQ(unit.dirtyMarks, 0);
  EXPECT_EQ(set("AEs4", Element(2, 3), U32Envelope(1)), 0);
  EXPECT_FALSE(matrix->getSoloSafe(3));

  EXPECT_EQ(set("AEMs", Element(0, 3), U32Envelope(1)), 0);
  EXPECT_TRUE(matrix->getSolo(3));
  EXPECT_EQ(getU32("AEMs", Element(0, 3)), 1u);
  auto sent = link.sent(Prop::MixerChannelSolo);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].index1(), 3);
  EXPECT_EQ(sent[0].index2(), 0);
  EXPECT_TRUE(delegate.has("AEMs", Element(0, 3)));

  EXPECT_EQ(set("AEs4", Element(0, 3), U32Envelope(1)), 0);
  sent = link.sent(Prop::MixerInputIsSoloSafe);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].index1(), 3);
  EXPECT_EQ(getU32("AEs4", Element(0, 3)), 1u);

  // A solo read without a channel in the element answers channel 0's flag.
  EXPECT_EQ(getU32("AEMs", 0), 0u);
  EXPECT_EQ(set("AEMs", Element(0, 0), U32Envelope(1)), 0);
  EXPECT_EQ(getU32("AEMs", 0), 1u);

  // A solo the unit reports for any mixer index lands on the unit-wide solo.
  _Quorinth2DriverCommandPacket packet{};
  packet.deviceProperty = static_cast<UInt8>(Prop::MixerChannelSolo);
  packet.index1 = 6;
  // Names mixer 3 on purpose. The same index in a set from the host would be ignored, but in a
  // report from the unit it is not held against the solo.
  packet.index2 = 3;
  packet.dataLength = 1;
  packet.data[0] = 1;
  matrix->packetFromHardwareArrived(&packet);
  EXPECT_TRUE(matrix->getSolo(6));
}

TEST_F(Mixers, HidingAChannelClearsItsSoloAndSoloSafe) {
  matrix->_setMixerChannelSolo(0, 1, true, Ctx::AppSet);
  matrix->_setMixerChannelSoloSafe(0, 1, true, Ctx::AppSet);
  // A second soloed channel as a control, to show that hiding channel 1 does not wipe the solos of
  // the whole unit.
  matrix->_setMixerChannelSolo(0, 2, true, Ctx::AppSet);
  reset();

  // Channel 1 is an unlinked analog input, so this hides one channel, in every mixer at once.
  ASSERT_TRUE(matrix->_setMixerChannelIsVisible(1, false, Ctx::AppSet));
  EXPECT_FALSE(matrix->getSolo(1));
  EXPECT_FALSE(matrix->getSoloSafe(1));
  EXPECT_TRUE(matrix->getSolo(2)) << "other channels keep theirs";
  // The clearing is told to the host on mixer 0's elements, where solo and solo-safe live, while
  // the visibility notice goes out for each mixer.
  EXPECT_TRUE(delegate.has("AEMs", Element(0, 1)));
  EXPECT_TRUE(delegate.has("AEs4", Element(0, 1)));
  const auto sent = link.sent(Prop::MixerInputIsVisible);
  ASSERT_EQ(sent.size(), 5u) << "visibility goes to every mixer";
  for (UInt32 m = 0; m < 5; ++m) {
    EXPECT_EQ(sent[m].index2(), m);
    EXPECT_FALSE(matrix->getVisible(m, 1));
    EXPECT_TRUE(delegate.has("AEMv", Element(m, 1)));
  }

  // A linked pair shows and hides together.
  ASSERT_TRUE(matrix->_setMixerChannelIsVisible(9, true, Ctx::AppSet));
  for (UInt32 m = 0; m < 5; ++m) EXPECT_TRUE(matrix->getVisible(m, 8)) << "mixer " << m;
}

// One table of the send and dirty rules over the change contexts, applied
// to every setter: each row gives whether a changed or an unchanged value
// is sent and whether it marks the snapshot dirty.
TEST_F(Mixers, EverySetterFollowsTheSendAndDirtyRules) {
  // Describes one setter so that the loop below can treat them alike. With changed false, call()
  // sets the default a new matrix already has; with true, it sets something else. holds() then
  // checks that very value.
  struct Setter {
    const char* name;
    Prop property;   // what it sends (None: labels, which have no packet)
    size_t packets;  // per send
    // The context is passed in from the rule table, which lets each setter run in each of them.
    std::function<bool(Kesto2TMixerMatrix&, Ctx, bool changed)> call;
    std::function<bool(Kesto2TMixerMatrix&, bool changed)> holds;
    // Packets of other properties that go with it, by the value set: a pair
    // linked is given its values (level, pan, mute and visibility in every
    // mixer, solo and solo-safe in mixer 0), an unlinked one each channel's.
    std::function<size_t(bool changed)> alongside = [](bool) { return size_t{0}; };
  };
  CFStringRef kick = CFSTR("Kick");
  // Visibility and pre-fader start on, so their changed value is off, hence the !ch. For stereo
  // the extra packets are four values in five mixers plus two in mixer 0, 5 x 4 + 2 = 22 for a
  // linked pair, and 44 for an unlinked one, whose two channels are sent separately.
  const Setter setters[] = {
      {"fader", Prop::MixerChannelFaderLevel, 1,
       [](Kesto2TMixerMatrix& x, Ctx c, bool ch) { return x._setMixerChannelFaderLevel(1, 0, c, ch ? -10.0 : 0.0); },
       [](Kesto2TMixerMatrix& x, bool ch) { return x.getLevel(1, 0) == (ch ? -10.0 : 0.0); }},
      {"master level", Prop::MixerChannelFaderLevel, 1,
       [](Kesto2TMixerMatrix& x, Ctx c, bool ch) {
         return x._setMixerChannelFaderLevel(3, kChannels, c, ch ? 4.0 : 0.0);
       },
       [](Kesto2TMixerMatrix& x, bool ch) { return x.getLevel(3, kChannels) == (ch ? 4.0 : 0.0); }},
      {"pan", Prop::MixerChannelPan, 1,
       [](Kesto2TMixerMatrix& x, Ctx c, bool ch) { return x._setMixerChannelPan(2, 0, c, ch ? 10.0 : 0.0); },
       [](Kesto2TMixerMatrix& x, bool ch) { return x.getPan(2, 0) == (ch ? 10.0 : 0.0); }},
      {"mute", Prop::MixerChannelMute, 1,
       [](Kesto2TMixerMatrix& x, Ctx c, bool ch) { return x._setMixerChannelMute(0, 0, ch, c); },
       [](Kesto2TMixerMatrix& x, bool ch) { return x.getMute(0, 0) == ch; }},
      {"master mute", Prop::MixerChannelMute, 1,
       [](Kesto2TMixerMatrix& x, Ctx c, bool ch) { return x._setMixerMasterMute(4, ch, c); },
       [](Kesto2TMixerMatrix& x, bool ch) { return x.getMasterMute(4) == ch; }},
      {"solo", Prop::MixerChannelSolo, 1,
       [](Kesto2TMixerMatrix& x, Ctx c, bool ch) { return x._setMixerChannelSolo(0, 0, ch, c); },
       [](Kesto2TMixerMatrix& x, bool ch) { return x.getSolo(0) == ch; }},
      {"solo-safe", Prop::MixerInputIsSoloSafe, 1,
       [](Kesto2TMixerMatrix& x, Ctx c, bool ch) { return x._setMixerChannelSoloSafe(0, 0, ch, c); },
       [](Kesto2TMixerMatrix& x, bool ch) { return x.getSoloSafe(0) == ch; }},
      {"visible", Prop::MixerInputIsVisible, 5,
       [](Kesto2TMixerMatrix& x, Ctx c, bool ch) { return x._setMixerChannelIsVisible(0, !ch, c); },
       [](Kesto2TMixerMatrix& x, bool ch) { return x.getVisible(4, 0) == !ch; }},
      {"stereo", Prop::MixerInputIsStereo, 5,
       [](Kesto2TMixerMatrix& x, Ctx c, bool ch) { return x._setMixerChannelIsStereo(0, ch, c, false); },
       [](Kesto2TMixerMatrix& x, bool ch) { return x.getStereo(4, 0) == ch; },
       [](bool ch) { return size_t{5 * 4 + 2} * (ch ? 1 : 2); }},
      {"pre-fader", Prop::MixerInputIsPreFader, 1,
       [](Kesto2TMixerMatrix& x, Ctx c, bool ch) { return x._setMixerIsPreFader(0, !ch, c); },
       [](Kesto2TMixerMatrix& x, bool ch) { return x.getPreFader(0) == !ch; }},
      {"label", Prop::None, 0,
       [kick](Kesto2TMixerMatrix& x, Ctx c, bool ch) { return x._setMixerChannelLabel(0, ch ? kick : CFSTR(""), c); },
       [](Kesto2TMixerMatrix& x, bool ch) {
         // The label comes back as a reference of the caller's own, so it is released after the
         // comparison.
         CFStringRef label = x.copyLabel(0);
         const bool ok = Text(label) == (ch ? "Kick" : "");
         CFRelease(label);
         return ok;
       }},
  };
  for (const Setter& setter : setters) {
    for (const changerules::Row& row : changerules::kRows) {
      SCOPED_TRACE(testing::Message() << setter.name << " in " << NameForChangeContext(row.context)
                                      << (row.changed ? ", changed" : ", unchanged"));
      // A new matrix for each row, since "unchanged" means equal to the defaults, and a value left
      // by the row before would break that.
      matrix = std::make_unique<Kesto2TMixerMatrix>(5, kAnalog, kOther, 8, &unit);
      reset();
      ASSERT_TRUE(setter.call(*matrix, row.context, row.changed));
      EXPECT_TRUE(setter.holds(*matrix, row.changed));
      // Counts everything the unit received, so a packet of an unexpected property fails the row
      // too, not only a missing one.
      EXPECT_EQ(link.sentCount(), row.sends ? setter.packets + setter.alongside(row.changed) : 0u);
      if (setter.packets > 0 && row.sends) {
        EXPECT_EQ(link.sent(setter.property).size(), setter.packets);
      }
      // One mark at most, even for the setters that act on five mixers.
      EXPECT_EQ(unit.dirtyMarks, row.dirties ? 1 : 0);
      // Notices are checked only for changed values; for an unchanged one the table makes no
      // demand.
      if (row.changed) {
        EXPECT_FALSE(delegate.notices.empty()) << "a change is told to the host";
      }
    }
  }
}

TEST_F(Mixers, TheUnitsMixerPacketsApplyWithoutBeingSentBack) {
  // Builds the packet the unit would send, with the indexes in the unit's order: channel first,
  // then mixer.
  auto packet = [](Prop property, UInt8 index1, UInt8 index2, const std::vector<UInt8>& data) {
    return packets::Report(property, index1, index2, data);
  };
  // The data is worked out by the unit's scales. Fader bytes 01 F4 are 500, and 500 / 10 - 60 is
  // -10 dB; 03 00 is 768, past the top of 660, and lands on +6; 02 26 is 550, or -5 dB. Pan byte
  // 74 is 74 - 64 = +10.
  struct Row {
    const char* what;
    _Quorinth2DriverCommandPacket packet;
    std::function<bool(Kesto2TMixerMatrix&)> holds;
  } const rows[] = {
      {"fader 500 is -10 dB", packet(Prop::MixerChannelFaderLevel, 3, 2, {0x01, 0xF4}),
       [](Kesto2TMixerMatrix& x) { return x.getLevel(2, 3) == -10.0; }},
      {"fader above the scale is +6 dB", packet(Prop::MixerChannelFaderLevel, 3, 1, {0x03, 0x00}),
       [](Kesto2TMixerMatrix& x) { return x.getLevel(1, 3) == 6.0; }},
      {"master level 2 of mixer 3", packet(Prop::MixerChannelFaderLevel, 41, 3, {0x02, 0x26}),
       [](Kesto2TMixerMatrix& x) { return x.getLevel(3, kChannels + 1) == -5.0; }},
      {"pan byte 74 is +10", packet(Prop::MixerChannelPan, 0, 1, {74}),
       [](Kesto2TMixerMatrix& x) { return x.getPan(1, 0) == 10.0; }},
      {"returns 1-2 muted (hardware 32, the linked pair's even channel)", packet(Prop::MixerChannelMute, 32, 4, {1}),
       [](Kesto2TMixerMatrix& x) { return x.getMute(4, kInputs + 1) && x.getMute(4, kInputs); }},
      // The unit holds a linked pair's values on its even channel: what it
      // reports of the odd one is that channel's own, older value.
      {"return 2 alone muted (hardware 33)", packet(Prop::MixerChannelMute, 33, 4, {1}),
       [](Kesto2TMixerMatrix& x) { return x.getMute(4, kInputs + 1) && !x.getMute(4, kInputs); }},
      {"hardware 40 is the master mute", packet(Prop::MixerChannelMute, 40, 2, {1}),
       [](Kesto2TMixerMatrix& x) { return x.getMasterMute(2) && !x.getMasterMute(0); }},
      {"solo-safe", packet(Prop::MixerInputIsSoloSafe, 7, 0, {1}),
       [](Kesto2TMixerMatrix& x) { return x.getSoloSafe(7); }},
      {"visible in every mixer", packet(Prop::MixerInputIsVisible, 10, 0, {1}),
       [](Kesto2TMixerMatrix& x) { return x.getVisible(0, 10) && x.getVisible(4, 11); }},
      {"pre-fader names its mixer in index 1", packet(Prop::MixerInputIsPreFader, 3, 0, {0}),
       [](Kesto2TMixerMatrix& x) { return !x.getPreFader(3) && x.getPreFader(0); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row starts from the defaults, so its packet is a change and the single dirty mark can
    // be expected.
    matrix = std::make_unique<Kesto2TMixerMatrix>(5, kAnalog, kOther, 8, &unit);
    reset();
    EXPECT_TRUE(matrix->packetFromHardwareArrived(&row.packet));
    EXPECT_TRUE(row.holds(*matrix));
    // Applying a report marks and notifies like a change by the host does, but must not send, or
    // the unit would get its own value back.
    EXPECT_EQ(link.sentCount(), 0u) << "nothing goes back to the unit";
    EXPECT_EQ(unit.dirtyMarks, 1);
    EXPECT_FALSE(delegate.notices.empty());
  }

  // Packets that name nothing, or carry what the mixers cannot hold, change
  // nothing.
  matrix = std::make_unique<Kesto2TMixerMatrix>(5, kAnalog, kOther, 8, &unit);
  reset();
  const _Quorinth2DriverCommandPacket ignored[] = {
      packet(Prop::MixerChannelMute, 20, 0, {1}),          // between the inputs and the returns
      packet(Prop::MixerChannelPan, 0, 0, {200}),          // pan +136
      packet(Prop::MixerChannelFaderLevel, 0, 0, {0x01}),  // one byte of two
      packet(Prop::MixerChannelMute, 0, 0, {}),            // no data
      packet(Prop::MixerChannelMute, 0, 9, {1}),           // mixer 9
      packet(Prop::OutputMute, 0, 0, {1}),                 // not a mixer property
  };
  // True comes back for ignored packets and for null as well, so the return value says nothing
  // about whether something was applied. The getters, notices and marks below show that.
  for (const auto& p : ignored) EXPECT_TRUE(matrix->packetFromHardwareArrived(&p));
  EXPECT_TRUE(matrix->packetFromHardwareArrived(nullptr));
  EXPECT_EQ(matrix->getPan(0, 0), 0.0);
  EXPECT_EQ(matrix->getLevel(0, 0), 0.0);
  EXPECT_FALSE(matrix->getMute(0, 0));
  EXPECT_TRUE(delegate.notices.empty());
  EXPECT_EQ(unit.dirtyMarks, 0);
}

TEST_F(Mixers, AFrontPanelMoveReachesTheMixersOnTheMainLoop) {
  // Makes the unit the receiver of the link, so this packet takes the full way: simulated unit,
  // command set, main loop, the unit's packetFromHardwareArrived and from there to the mixers.
  ASSERT_TRUE(link.command()->registerNotification(&unit));
  reset();
  link.unit().sendFrontPanelChange(static_cast<std::uint8_t>(Prop::MixerChannelFaderLevel), 5, 1, {0x01, 0x90});
  // The level starts at 0, so any other value means the packet was applied. Its bytes 01 90 are
  // 400, and 400 / 10 - 60 gives -20 dB.
  ASSERT_TRUE(dispatch::RunMainLoopUntil([&] { return matrix->getLevel(1, 5) != 0.0; }));
  EXPECT_EQ(matrix->getLevel(1, 5), -20.0);
  EXPECT_TRUE(delegate.has("AEMl", Element(1, 5)));
  EXPECT_EQ(link.sentCount(), 0u);
  EXPECT_EQ(unit.dirtyMarks, 1);
}

TEST_F(Mixers, CustomPropertiesAnswerTheirValuesAndStatuses) {
  CFPropertyListRef envelope = nullptr;
  // The two refusals differ in what is wrong: unsupported when the element does not have the
  // property, illegal when the value, its size or a needed qualifier is not acceptable.
  const OSStatus unop = kAudioHardwareUnsupportedOperationError;
  const OSStatus nope = kAudioHardwareIllegalOperationError;

  // Range, return names, selection.
  ASSERT_EQ(get("AEMR", 0, &envelope), 0);
  // The range comes as two numbers in one envelope, lowest first, which makes the 16 bytes checked
  // below.
  Float64 range[2] = {};
  UInt32 length = 0;
  ASSERT_TRUE(readDataFromCFPropertyList(&envelope, range, sizeof range, &length));
  CFRelease(envelope);
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(range[0], -60.0);
  EXPECT_EQ(range[1], 6.0);
  CFPropertyListRef qualifier = U32Envelope(3);
  // Return ids stand for output pairs: id n is outputs 2n - 1 and 2n, so 3 reads as 5-6, and 0
  // means no return.
  EXPECT_EQ(getString("AEsT", 0, qualifier), "Out 5-6");
  CFRelease(qualifier);
  qualifier = U32Envelope(0);
  EXPECT_EQ(getString("AEsT", 0, qualifier), "None");
  CFRelease(qualifier);
  qualifier = StringEnvelope("three");
  // A qualifier of the wrong kind still gives status 0, but with a null envelope and size 0, so a
  // caller has to look at the envelope as well as the status.
  EXPECT_EQ(get("AEsT", 0, &envelope, qualifier), 0) << "an unreadable qualifier answers nothing";
  EXPECT_EQ(envelope, nullptr);
  EXPECT_EQ(lastSize, 0u);
  CFRelease(qualifier);
  EXPECT_EQ(get("AEsT", 0, &envelope), nope) << "a missing qualifier";

  EXPECT_EQ(set("AEMI", 0, U32Envelope(4)), 0);
  EXPECT_EQ(getU32("AEMI", 0), 4u);
  // Status 0 again, though nothing is selected, because this element names a mixer and a channel.
  EXPECT_EQ(set("AEMI", Element(1, 0), U32Envelope(9)), 0);
  EXPECT_EQ(getU32("AEMI", 0), 4u) << "only the plain element selects";

  // Sets that address several channels at once.
  EXPECT_EQ(set("AEMm", 2u << 16, U32Envelope(1)), 0);
  for (UInt32 c = 0; c < kChannels; ++c) EXPECT_TRUE(matrix->getMute(2, c)) << c;
  EXPECT_FALSE(matrix->getMute(1, 0));
  // The level in the same form reaches channels 0 and 1 only, and channel 2 keeps its 0. The two
  // selectors read a missing channel differently, so code for one does not fit the other.
  EXPECT_EQ(set("AEMl", 1u << 16, F64Envelope(-9.0)), 0);
  EXPECT_EQ(matrix->getLevel(1, 0), -9.0);
  EXPECT_EQ(matrix->getLevel(1, 1), -9.0);
  EXPECT_EQ(matrix->getLevel(1, 2), 0.0);
  EXPECT_EQ(set("AEMl", MasterElement(1, 1), F64Envelope(-2.0)), 0);
  EXPECT_EQ(matrix->getLevel(1, kChannels + 1), -2.0);
  EXPECT_EQ(getF64("AEMl", MasterElement(1, 1)), -2.0);
  EXPECT_EQ(set("AEMm", MasterElement(3, 0), U32Envelope(1)), 0);
  EXPECT_TRUE(matrix->getMasterMute(3));
  EXPECT_EQ(getU32("AEMm", MasterElement(3, 0)), 1u);
  EXPECT_EQ(set("AEMf", 0, U32Envelope(0)), 0);
  EXPECT_EQ(getU32("AEMf", 0), 0u);
  // Channel 12 is the even half of a linked digital pair. Setting it in mixer 0 is read back as
  // channel 13 in mixer 4, which covers both the pair and the spread over the mixers.
  EXPECT_EQ(set("AEMv", Element(0, 12), U32Envelope(1)), 0);
  EXPECT_EQ(getU32("AEMv", Element(4, 13)), 1u) << "the digital pair shows in every mixer";

  // Labels: unit-wide, any text.
  EXPECT_EQ(set("AEML", Element(3, 2), StringEnvelope("Kick \xC3\xA9\xE2\x82\xAC")), 0);
  EXPECT_EQ(getString("AEML", Element(0, 2)), "Kick \xC3\xA9\xE2\x82\xAC");
  EXPECT_TRUE(delegate.has("AEML", Element(0, 2)));
  EXPECT_GT(unit.dirtyMarks, 0);

  // Refusals: nothing is stored, sent or told.
  reset();
  // Each entry owns an envelope, which the loop releases after use. A null value stands for the
  // two-byte envelope, which the loop builds itself.
  struct Refusal {
    const char* what;
    const char* selector;
    UInt32 element;
    CFPropertyListRef value;
    OSStatus status;
  } const refusals[] = {
      {"pan beyond +64", "AEMp", Element(0, 0), F64Envelope(100.0), nope},
      {"pan that is no number", "AEMp", Element(0, 0), F64Envelope(std::nan("")), nope},
      {"level that is no number", "AEMl", Element(0, 0), F64Envelope(std::nan("")), nope},
      {"pan of a master", "AEMp", MasterElement(0, 0), F64Envelope(1.0), unop},
      {"pan of a return descriptor", "AEMp", 0x1001, F64Envelope(1.0), unop},
      {"level of master 3", "AEMl", MasterElement(0, 2), F64Envelope(1.0), unop},
      {"level of a channel past the returns", "AEMl", Element(0, kChannels), F64Envelope(1.0), unop},
      {"mixer 5", "AEMm", Element(5, 0), U32Envelope(1), unop},
      {"solo of a master", "AEMs", MasterElement(0, 0), U32Envelope(1), unop},
      {"solo-safe of a return descriptor", "AEs4", 0x1001, U32Envelope(1), unop},
      {"stereo of a master", "AEMc", MasterElement(0, 0), U32Envelope(1), unop},
      {"label without a channel", "AEML", 0, StringEnvelope("x"), unop},
      {"label of a master", "AEML", MasterElement(0, 0), StringEnvelope("x"), unop},
      {"label that is no string", "AEML", Element(0, 1), U32Envelope(1), kAudioHardwareBadObjectError},
      {"label the settings file cannot hold", "AEML", Element(0, 1), StringEnvelope("Kick\x02"), nope},
      {"a two-byte mute", "AEMm", Element(0, 0), nullptr, nope},
      {"a four-byte level", "AEMl", Element(0, 0), U32Envelope(1), nope},
  };
  for (const Refusal& r : refusals) {
    CFPropertyListRef value = r.value;
    if (value == nullptr) {
      // A mute is read as four bytes, so an envelope holding two must be refused and not be padded
      // out to a number.
      const UInt16 two = 1;
      writeDataToCFPropertyList(&value, &two, 2);
    }
    const AudioObjectPropertyAddress address{Code(r.selector), kAudioObjectPropertyScopeGlobal, r.element};
    // Calls the matrix directly and not through set(), because the selector is a plain pointer
    // here and the value needs r.what beside it when a check fails.
    EXPECT_EQ(matrix->_customPropertySetPropertyData(kUnitID, 0, &address, 0, nullptr, 8, &value), r.status) << r.what;
    CFRelease(value);
  }
  // The refused pan and level sets were aimed at channel 0 of mixer 0, so its values must still be
  // the defaults.
  EXPECT_EQ(matrix->getPan(0, 0), 0.0);
  EXPECT_EQ(matrix->getLevel(0, 0), 0.0);
  EXPECT_EQ(link.sentCount(), 0u);
  EXPECT_TRUE(delegate.notices.empty());
  EXPECT_EQ(unit.dirtyMarks, 0);

  // A wrong data size, and selectors the mixers do not have.
  CFPropertyListRef value = U32Envelope(1);
  const AudioObjectPropertyAddress mute{FourCC("AEMm"), kAudioObjectPropertyScopeGlobal, Element(0, 0)};
  // The envelope itself is fine in this call; only the size, 4 where a reference takes 8, makes it
  // fail. The next one has the right size and no data.
  EXPECT_EQ(matrix->_customPropertySetPropertyData(kUnitID, 0, &mute, 0, nullptr, 4, &value), nope);
  EXPECT_EQ(matrix->_customPropertySetPropertyData(kUnitID, 0, &mute, 0, nullptr, 8, nullptr), nope);
  const AudioObjectPropertyAddress other{FourCC("AEzz"), kAudioObjectPropertyScopeGlobal, 0};
  // Setting a selector that is not known reports 0, while getting it is an error, so the status of
  // a set does not tell whether the selector exists.
  EXPECT_EQ(matrix->_customPropertySetPropertyData(kUnitID, 0, &other, 0, nullptr, 8, &value), 0);
  CFRelease(value);
  EXPECT_EQ(get("AEzz", 0, &envelope), kAudioHardwareUnknownPropertyError);

  // Gets that name no channel, a master where none is, or a mixer past the
  // fifth.
  struct BadGet {
    const char* selector;
    UInt32 element;
  } const badGets[] = {{"AEML", 0},
                       {"AEML", 0x1001},
                       {"AEML", Element(5, 0)},
                       {"AEMl", 0},
                       {"AEMl", 0x2003},
                       {"AEMl", 0x1003},
                       {"AEMp", 0x2001},
                       {"AEMp", 0},
                       {"AEMm", 0},
                       {"AEMm", Element(7, 0)},
                       {"AEMs", 0x2001},
                       {"AEs4", 0x1001},
                       {"AEMv", 0x2001},
                       {"AEMc", 0},
                       {"AEMf", 5u << 16},
                       {"AEsR", 6u << 16}};
  for (const BadGet& g : badGets) {
    const AudioObjectPropertyAddress address{Code(g.selector), kAudioObjectPropertyScopeGlobal, g.element};
    UInt32 size = 0;
    // Nulled before each call, so the check after it shows that a refused get leaves no reference
    // to release.
    envelope = nullptr;
    EXPECT_EQ(matrix->_customPropertyGetPropertyData(kUnitID, 0, &address, 0, nullptr, 8, &size, &envelope), unop)
        << g.selector << " element " << std::hex << g.element;
    EXPECT_EQ(envelope, nullptr);
  }
}

}  // namespace

namespace {

// A delegate that, for every notice, has another thread read the mixers
// and waits for it: it would hang if the mixers told the host with their
// lock held.
class ReadingDelegate : public RecordingDelegate {
 public:
  // Stays null until the matrix exists; notices that come before then are recorded but start no
  // thread.
  Kesto2TMixerMatrix* matrix = nullptr;
  int reads = 0;
  void NotifyPropertyChanges(AudioObjectID id, const AudioObjectPropertyAddress* a, UInt32 n) override {
    RecordingDelegate::NotifyPropertyChanges(id, a, n);
    if (matrix == nullptr) return;
    // The read has to come from a second thread: on the notifying thread a recursive lock would
    // let it through and hide the mistake. Joining inside the notice keeps the caller waiting, so
    // a lock held at that point would stop both.
    std::thread reader([this] { matrix->getLevel(0, 0); });
    reader.join();
    ++reads;
  }
};

TEST(MixerThreads, TheHostIsToldWithoutTheMixersLockHeld) {
  SimulatedLink link;
  ASSERT_TRUE(link.opened());
  ReadingDelegate delegate;
  TestUnit unit(&delegate, link.command());
  Kesto2TMixerMatrix matrix(5, kAnalog, kOther, 8, &unit);
  // Set after construction, as the delegate is handed to the unit before there is a matrix.
  delegate.matrix = &matrix;
  ASSERT_TRUE(matrix._setMixerChannelIsStereo(4, true, Ctx::AppSet, true));
  ASSERT_TRUE(matrix._setMixerChannelFaderLevel(0, 0, Ctx::AppSet, -3.0));
  // Two sets give two calls. Linking a pair changes elements in every mixer, yet it tells the host
  // in one call, and a loop calling once per element would raise this count.
  EXPECT_EQ(delegate.reads, 2);
}

TEST(MixerThreads, LabelsReadWhileTheUnitResetsThemStayWhole) {
  RecordingDelegate delegate;
  // No command set here: the test is about labels, which have no packet, so the unit needs no
  // link.
  TestUnit unit(&delegate, nullptr);
  Kesto2TMixerMatrix matrix(5, kAnalog, kOther, 8, &unit);
  CFStringRef label = CFStringCreateWithCString(nullptr, "Overheads left", kCFStringEncodingUTF8);
  std::atomic<bool> stop{false};
  // Doubles as the start signal: the writer waits until the first read has been counted.
  std::atomic<int> reads{0};
  std::thread writer([&] {
    // The reader is reading before the writes begin (a loaded machine may
    // start either thread late), so the two overlap.
    while (reads.load() == 0) std::this_thread::yield();
    // Each round sets the label and resets it to empty, so the reader keeps meeting both states
    // and the moment between them.
    for (int i = 0; i < 2000; ++i) {
      matrix._setMixerChannelLabel(3, label, Ctx::AppSet);
      matrix.setDefaultInputLabels(Ctx::Hardware);
    }
    stop = true;
  });
  // The main thread is the reader and goes on until the writer has finished its 2000 rounds.
  while (!stop) {
    CFPropertyListRef envelope = nullptr;
    UInt32 size = 0;
    const AudioObjectPropertyAddress address{FourCC("AEML"), kAudioObjectPropertyScopeGlobal, Element(0, 3)};
    // The read hands over an envelope that is ours to release; it must stay readable even when the
    // label is replaced right after the call.
    ASSERT_EQ(matrix._customPropertyGetPropertyData(kUnitID, 0, &address, 0, nullptr, 8, &size, &envelope), 0);
    CFStringRef read = nullptr;
    readStringFromCFPropertyList(&envelope, &read);
    const std::string text = Text(read);
    // Either state is right, depending on who came first. Another text would mean that the read
    // saw a label halfway through being replaced.
    EXPECT_TRUE(text.empty() || text == "Overheads left") << text;
    if (read != nullptr) CFRelease(read);
    CFRelease(envelope);
    ++reads;
  }
  // The writer uses the label and the matrix, so it has to end before the label is released and
  // the matrix goes out of scope.
  writer.join();
  CFRelease(label);
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
