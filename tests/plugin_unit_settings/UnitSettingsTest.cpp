// The unit's S/PDIF and optical options, insert labels, clock source and
// lock, meter holds and gain; its mixers and the hand-on of the unit's
// channel and mixer packets.

#include <gtest/gtest.h>

#include "UnitSettingsFixture.h"
#include "dispatch/RunLoop.h"

using namespace unitsettings;

namespace {

// The sent packets add up over the whole test, because just the delegate is cleared midway; the
// later counts include the earlier writes.
TEST(SPDIFAndOptical, ReplaceChoice19OnACompactModuleBecomesNone) {
  UnitRig rig(7, 0);
  auto& u = rig.unit();
  ASSERT_TRUE(u._setSPDIFReplaces(0, 19, Ctx::AppSet));
  EXPECT_EQ(u.getSPDIFReplaces(0), 0u);
  const auto sent = rig.sent(Prop::SPDIFReplaces);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].index1(), 0);
  // The replacement happens before sending, so the unit is told 0 as well and agrees with the
  // value kept here.
  EXPECT_EQ(sent[0].data()[0], 0);

  ASSERT_TRUE(u._setSPDIFReplaces(0, 9, Ctx::AppSet));
  EXPECT_EQ(u.getSPDIFReplaces(0), 9u);
  EXPECT_EQ(rig.delegate.count("AEs0"), 0u) << "an application's own write is not echoed";
  // Earlier notices are dropped so that the renames counted below come from the change from 9 to
  // 10 alone.
  rig.delegate.clear();
  ASSERT_TRUE(u._setSPDIFReplaces(0, 10, Ctx::Hardware));
  EXPECT_EQ(rig.delegate.count("AEs0", kGlob, 0), 1u);
  // The inputs of the old pair (choice 9: module channels 2-3) and of the
  // new one (choice 10: channels 4-5) are renamed.
  size_t renamed = 0;
  for (const Kesto2DeviceChannel* c : u.inputChannels()) {
    // The name notice carries a 1-based element while deviceChannelIndex counts from 0, hence the
    // + 1.
    const bool named = rig.delegate.count("APen", kIn, static_cast<UInt32>(c->deviceChannelIndex() + 1)) > 0;
    // One range covers both pairs because choices 9 and 10 are neighbours: 2-3 and 4-5 join to
    // 2-5. Choices further apart would need two ranges.
    const bool expected = c->moduleSlot() == 0 && c->moduleChannel() >= 2 && c->moduleChannel() <= 5;
    EXPECT_EQ(named, expected) << c->deviceChannelIndex();
    renamed += named;
  }
  // The total guards the loop, which would also pass if no channel fell into the expected range
  // and none was renamed.
  EXPECT_EQ(renamed, 4u);
  // The two packets are the writes of 19 (sent as 0) and 9; the change to 10 came in context
  // Hardware and adds none.
  EXPECT_EQ(rig.sent(Prop::SPDIFReplaces).size(), 2u) << "the unit's report is not sent back";
  // The first argument is an index of 0 or 1, so 2 is refused by both setters. The count of one
  // SPDIFMirrors packet below also shows that the refused call sent nothing.
  EXPECT_FALSE(u._setSPDIFReplaces(2, 8, Ctx::AppSet));
  EXPECT_FALSE(u._setSPDIFMirrors(2, 8, Ctx::AppSet));
  ASSERT_TRUE(u._setSPDIFMirrors(1, 9, Ctx::NonVolatileRecall));
  EXPECT_EQ(rig.sent(Prop::SPDIFMirrors).size(), 1u);
  EXPECT_EQ(rig.delegate.count("AEsJ", kGlob, 0), 1u);
}

// The refused write comes first and nothing is reset after it, so the exact counts that follow
// also show that it left no packet, notice or dirty mark behind.
TEST(SPDIFAndOptical, TheOpticalFormatReachesTheChannelsAndTheClockSources) {
  UnitRig rig(1, 2);
  auto& u = rig.unit();
  EXPECT_FALSE(u._setOpticalFormat(0, 1, 0, Ctx::AppSet)) << "slot 0 holds no optical port";
  EXPECT_EQ(rig.sentCount(), 0u);

  ASSERT_TRUE(u._setOpticalFormat(1, 1, 0, Ctx::AppSet));
  const auto sent = rig.sent(Prop::OpticalPortFormat);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].index1(), 1);
  EXPECT_EQ(sent[0].data()[0], 1);
  EXPECT_EQ(u.getOpticalFormat(1), 1u);
  int opticalInputs = 0;
  for (Kesto2DeviceChannel* c : u.inputChannels()) {
    if (c->deviceChannelType() != kChannelTypeOptical) continue;
    ++opticalInputs;
    // The type check above makes this downcast valid; other inputs are skipped before it.
    EXPECT_EQ(static_cast<Kesto2DeviceDigitalInputChannel*>(c)->getOpticalFormat(), 1u);
  }
  // Without this count the loop would pass on a unit that had no optical inputs at all.
  EXPECT_EQ(opticalInputs, 8);
  EXPECT_EQ(rig.delegate.count("AEof"), 1u);
  ASSERT_EQ(rig.delegate.controlNotices.size(), 2u);
  EXPECT_EQ(rig.delegate.controlNotices[0].second, FourCC("scai"));
  // The clock list now names the optical port by its S/PDIF format.
  UInt32 count = 0;
  ASSERT_EQ(u.getNumberOfClockSources(&count), 0);
  EXPECT_EQ(rig.unit().dirtyMarks, 1);

  // A format the channels do not name is kept and sent all the same.
  ASSERT_TRUE(u._setOpticalFormat(1, 3, 0, Ctx::AppSet));
  EXPECT_EQ(u.getOpticalFormat(1), 3u);
  // Two packets in total: the one for format 1 and the one for format 3.
  EXPECT_EQ(rig.sent(Prop::OpticalPortFormat).size(), 2u);
  for (Kesto2DeviceChannel* c : u.inputChannels()) {
    if (c->deviceChannelType() == kChannelTypeOptical) {
      EXPECT_EQ(static_cast<Kesto2DeviceDigitalInputChannel*>(c)->getOpticalFormat(), 3u);
    }
  }
}

// The payload holds at most 23 bytes of UTF-8 text and a closing zero, 24 bytes together. The cut
// falls between whole characters: 21 letters and a four-byte character make 25 bytes, so the
// character is dropped and 21 bytes remain rather than 23 with a broken tail.
TEST(InsertLabels, TheLabelIsSentTrimmedAndCutBetweenCharacters) {
  UnitRig rig;
  auto& u = rig.unit();
  struct Case {
    const char* label;
    const char* sent;
  } cases[] = {
      {"Compressor", "Compressor"},
      {"  Tape Echo \t", "Tape Echo"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ1234", "ABCDEFGHIJKLMNOPQRSTUVW"},
      // Twelve two-byte characters do not fit into 23 bytes: eleven do.
      {"éééééééééééé", "ééééééééééé"},
      // A four-byte character that would straddle byte 23 is left out.
      {"ABCDEFGHIJKLMNOPQRSTU🎛", "ABCDEFGHIJKLMNOPQRSTU"},
  };
  for (const auto& c : cases) {
    rig.reset();
    CFStringRef label = Str(c.label);
    ASSERT_EQ(u._setInsertLabel(label, 2, Ctx::AppSet), 0);
    const auto sent = rig.sent(Prop::InsertLabel);
    ASSERT_EQ(sent.size(), 1u) << c.label;
    EXPECT_EQ(sent[0].index1(), 1) << "insert 2 goes as index 1";
    const auto data = sent[0].data();
    // The text is read up to its zero byte below, so the payload has to be long enough to hold the
    // longest label with its terminator.
    ASSERT_GE(data.size(), 24u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.data())), c.sent) << c.label;
    // Trimming and cutting affect just the packet. The unit still returns the spaces and tab of
    // the second case and the full 30 characters of the third.
    EXPECT_EQ(Text(u.getInsertLabel(2)), c.label) << "the label itself is kept whole";
    CFRelease(label);
  }
  // The same text is sent again but is no change.
  rig.reset();
  // This text must equal the last row of the table, since that is the label insert 2 still holds.
  // A row added at the end has to be repeated here and in the createInsertLabel check below.
  CFStringRef same = Str("ABCDEFGHIJKLMNOPQRSTU🎛");
  ASSERT_EQ(u._setInsertLabel(same, 2, Ctx::AppSet), 0);
  EXPECT_EQ(rig.sent(Prop::InsertLabel).size(), 1u);
  EXPECT_EQ(rig.unit().dirtyMarks, 0);
  // The notice goes out even though the text is unchanged, and its element is the 0-based index:
  // insert 2 is element 1.
  EXPECT_EQ(rig.delegate.count("AEiv", kIn, 1), 1u);
  // Inserts are numbered from 1 in this call, so 0 is as invalid as 9. The packet count after both
  // calls stays at 1.
  EXPECT_EQ(u._setInsertLabel(same, 9, Ctx::AppSet), kAudioHardwareUnspecifiedError);
  EXPECT_EQ(u._setInsertLabel(same, 0, Ctx::AppSet), kAudioHardwareUnspecifiedError);
  EXPECT_EQ(rig.sent(Prop::InsertLabel).size(), 1u);
  CFRelease(same);

  // createInsertLabel counts from 0, unlike _setInsertLabel: index 1 gives the label of insert 2.
  // Index 4 was never labelled and gets a default name with the 1-based number 5. The caller
  // releases both strings.
  CFStringRef named = u.createInsertLabel(1);
  EXPECT_EQ(Text(named), "ABCDEFGHIJKLMNOPQRSTU🎛");
  CFRelease(named);
  CFStringRef unnamed = u.createInsertLabel(4);
  EXPECT_EQ(Text(unnamed), "Insert 5");
  CFRelease(unnamed);
}

// The packet's index 3 is insert 4. The text ends at the zero byte, so the two bytes after it must
// not show up in the label. The change still marks the snapshot dirty, as front panel changes do.
TEST(InsertLabels, AReportedLabelIsTakenWithoutSendingItBack) {
  UnitRig rig;
  auto& u = rig.unit();
  auto packet = Packet(Prop::InsertLabel, 3, 0, {'G', 'a', 't', 'e', 0, 'x', 'x'});
  u.packetFromHardwareArrived(&packet);
  EXPECT_EQ(Text(u.getInsertLabel(4)), "Gate");
  EXPECT_EQ(rig.sentCount(), 0u);
  EXPECT_EQ(rig.unit().dirtyMarks, 1);
}

TEST(Clock, TheClockSourceIsSentAndToldAsTheClockSourceProperty) {
  UnitRig rig;
  auto& u = rig.unit();
  UInt32 count = 0;
  ASSERT_EQ(u.getNumberOfClockSources(&count), 0);
  // Source IDs are positions from 0 to count - 1, so ID 1 needs at least two sources, and count
  // itself is the first ID refused further down.
  ASSERT_GT(count, 1u);
  ASSERT_EQ(u.setClockSourceID(1, Ctx::AppSet), 0);
  UInt32 id = 99;
  ASSERT_EQ(u.getCurrentClockSourceID(&id), 0);
  EXPECT_EQ(id, 1u);
  const auto sent = rig.sent(Prop::ClockSource);
  ASSERT_EQ(sent.size(), 1u);
  // The packet does not carry the ID. It carries the kind and port of the list entry with that ID,
  // so both bytes are compared with the entry.
  const auto source = u.clockSources().clockSourceForID(1);
  EXPECT_EQ(sent[0].data()[0], source.kind);
  EXPECT_EQ(sent[0].data()[1], source.port);
  EXPECT_EQ(rig.delegate.count("csrc", kGlob, 0), 1u);
  // The same letters in another order form a different selector, which must not be announced in
  // place of the clock source property.
  EXPECT_EQ(rig.delegate.count("crsc"), 0u);
  ASSERT_EQ(rig.delegate.systemNotices.size(), 1u);
  EXPECT_EQ(rig.delegate.systemNotices[0].mSelector, FourCC("AEs3"));

  rig.reset();
  EXPECT_EQ(u.setClockSourceID(count, Ctx::AppSet), kAudioHardwareBadObjectError);
  EXPECT_EQ(u.getClockSourceNameForID(0, nullptr), kAudioHardwareBadObjectError);
  // The unit reports a source its list does not offer: the manager takes
  // it (its list position stays where it was) and the host hears of it;
  // nothing goes back to the unit.
  auto packet = Packet(Prop::ClockSource, 0, 0, {3, 9});
  u.packetFromHardwareArrived(&packet);
  ASSERT_EQ(u.getCurrentClockSourceID(&id), 0);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(rig.sentCount(), 0u);
  EXPECT_EQ(rig.delegate.count("csrc", kGlob, 0), 1u);
  ASSERT_EQ(rig.delegate.systemNotices.size(), 1u);
  EXPECT_EQ(rig.delegate.systemNotices[0].mSelector, FourCC("AEs3"));
  EXPECT_EQ(rig.unit().dirtyMarks, 1);
  // A kind beyond the option card is reported like any source the list
  // does not offer.
  rig.reset();
  packet = Packet(Prop::ClockSource, 0, 0, {5, 0});
  u.packetFromHardwareArrived(&packet);
  EXPECT_EQ(rig.delegate.count("csrc", kGlob, 0), 1u);
  EXPECT_EQ(rig.delegate.systemNotices.size(), 1u);
  EXPECT_EQ(rig.sentCount(), 0u);
  ASSERT_EQ(u.getCurrentClockSourceID(&id), 0);
  EXPECT_EQ(id, 1u);
}

// The gate is tested with the internal clock first and an external source second, because the
// former waits for a countdown and the latter for a lock report.
TEST(Clock, MetersWaitForTheInternalClockToSettleAndForAnExternalLock) {
  UnitRig rig;
  auto& u = rig.unit();
  u.resetClockSettleCountdown();
  // Each call to gateMetering uses up one step of the countdown, so exactly kClockSettleCount
  // calls answer false and the next one answers true. An extra call here would shift the result.
  for (int i = 0; i < Kesto2TAudioDevice::kClockSettleCount; ++i) EXPECT_FALSE(u.gateMetering()) << i;
  EXPECT_TRUE(u.gateMetering());

  ASSERT_EQ(u.setClockSourceID(1, Ctx::AppSet), 0);
  // Choosing the source sends a system notice of its own; it is cleared so that the one counted
  // below belongs to the lost lock.
  rig.reset();
  auto unlocked = Packet(Prop::ExternalClockLock, 0, 0, {0});
  u.packetFromHardwareArrived(&unlocked);
  EXPECT_FALSE(u.clockIsLocked());
  EXPECT_FALSE(u.gateMetering());
  ASSERT_EQ(rig.delegate.systemNotices.size(), 1u);
  EXPECT_EQ(rig.delegate.systemNotices[0].mSelector, FourCC("AEs3"));
  u.packetFromHardwareArrived(&unlocked);
  EXPECT_EQ(rig.delegate.systemNotices.size(), 1u) << "no change, no notice";
  // The last lock report still said unlocked, so this shows that the answer depends on the chosen
  // source and not on that report alone.
  ASSERT_EQ(u.setClockSourceID(0, Ctx::AppSet), 0);
  EXPECT_TRUE(u.clockIsLocked()) << "the internal clock is always locked";
}

TEST(MeterHolds, ARecallAtStartUpIsNotSentButASnapshotIs) {
  // {context, sent, dirty} for a changed peak or over hold.
  struct Row {
    Ctx context;
    bool sent;
    bool dirty;
  } rows[] = {
      {Ctx::AppSet, true, true},           {Ctx::Hardware, false, true},
      {Ctx::NonVolatileRecall, false, false}, {Ctx::SystemWake, false, false},
      {Ctx::SnapshotFileRecall, true, false}, {Ctx::ConfigurationChange, false, false},
  };
  UnitRig rig;
  auto& u = rig.unit();
  // The mode switches between 2 and 3 after each row, so every row is a real change for both holds
  // whatever context came before.
  UInt32 mode = 2;
  for (const auto& row : rows) {
    rig.reset();
    ASSERT_TRUE(u._setMeterPeakHold(mode, row.context));
    ASSERT_TRUE(u._setMeterOverHold(mode, row.context));
    EXPECT_EQ(u.getMeterPeakHold(), mode);
    EXPECT_EQ(u.getMeterOverHold(), mode);
    EXPECT_EQ(rig.sent(Prop::MeterPeakHold).size(), row.sent ? 1u : 0u) << NameForChangeContext(row.context);
    EXPECT_EQ(rig.sent(Prop::MeterOverHold).size(), row.sent ? 1u : 0u) << NameForChangeContext(row.context);
    // Two marks are one for the peak hold and one for the over hold, each set once in the row.
    EXPECT_EQ(rig.unit().dirtyMarks, row.dirty ? 2 : 0) << NameForChangeContext(row.context);
    // The host is told of the change in every context, including those in which nothing is sent or
    // marked.
    EXPECT_EQ(rig.delegate.count("AEs6", kGlob, 0), 1u);
    EXPECT_EQ(rig.delegate.count("AEs5", kGlob, 0), 1u);
    mode = mode == 2 ? 3 : 2;
  }
  // The unit's report goes through its decoder in context Hardware.
  rig.reset();
  // Mode 4 is outside the 2 and 3 used by the rows, so reading it back proves that the report was
  // decoded.
  auto packet = Packet(Prop::MeterPeakHold, 0, 0, {4});
  u.packetFromHardwareArrived(&packet);
  EXPECT_EQ(u.getMeterPeakHold(), 4u);
  EXPECT_EQ(rig.sentCount(), 0u);
  // An application's mode for this unit alone is sent.
  ASSERT_TRUE(u.setMeterOverHold(5, 0, false));
  EXPECT_EQ(rig.sent(Prop::MeterOverHold).size(), 1u);
}

// Both gain setters answer with an error before anything reaches the unit, so the caller learns of
// the refusal and the packet count stays at zero.
TEST(Gain, AGainForAnInputWithoutAPreamplifierIsRefused) {
  UnitRig rig(1, 2);
  EXPECT_EQ(rig.unit().setMicGainForInput(0, 20, kGainChangeFromSoftware), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(rig.unit().setInstrumentGainForInput(0, 20, kGainChangeFromSoftware), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(rig.sentCount(), 0u);
}

TEST(Gain, TheUnitsGainReportReachesThePreamplifier) {
  UnitRig rig(1, 5);
  auto& u = rig.unit();
  auto* analog = dynamic_cast<Kesto2DeviceAnalogInputChannel*>(u.inputChannels()[0]);
  ASSERT_NE(analog, nullptr);
  ASSERT_NE(analog->micPreChannel(), nullptr);
  // The input is switched to microphone by a report first and checked, so that the gain report
  // that follows meets a microphone input.
  auto type = Packet(Prop::AnalogInputType, 0, 0, {3});
  u.packetFromHardwareArrived(&type);
  ASSERT_EQ(analog->getAnalogInputType(), kAnalogIOTypeMic);
  auto gain = Packet(Prop::MicInputGain, 0, 0, {30});
  u.packetFromHardwareArrived(&gain);
  EXPECT_EQ(analog->micPreChannel()->getMicGain(), 30);
  EXPECT_EQ(rig.sentCount(), 0u);
}

// --- Mixers and the hand-on of packets ----------------------------------------

TEST(UnitMixers, TheBuiltUnitHasFiveMixersOverItsInputs) {
  UnitRig rig(1, 2);
  auto& u = rig.unit();
  ASSERT_NE(u.mixers(), nullptr);
  EXPECT_EQ(u.mixers()->mixerCount(), 5u);
  EXPECT_EQ(u.mixers()->inputCount(), 32u);
  EXPECT_EQ(u.mixers()->softwareReturnCount(), 8u);
  // The digital inputs start hidden, the analog ones visible.
  EXPECT_TRUE(u.mixers()->getVisible(0, 0));
  // Inputs count from 0, so 31 is the last of the 32.
  EXPECT_FALSE(u.mixers()->getVisible(0, 31));
  // The five mixers have indices 0 to 4; an index past them answers 0 instead of failing.
  EXPECT_EQ(u.getSoftwareReturnIDForMixer(5), 0u);
}

// The placeholder is built from module names without a service, and constructConfiguration is not
// called here, so the mixers must already exist when the constructor returns.
TEST(UnitMixers, APlaceholderHasItsMixers) {
  RecordingDelegate delegate;
  Kesto2TAudioDevice placeholder(&delegate, UnitRoleDescription{0, 1, 0, 0, 1}, CFSTR("Analog8AES8"),
                                 CFSTR("MicPre8"));
  ASSERT_NE(placeholder.mixers(), nullptr);
  EXPECT_EQ(placeholder.mixers()->inputCount(), 16u);
}

TEST(UnitMixers, TheUnitHandsMixerAndChannelPacketsToTheirOwners) {
  UnitRig rig(1, 2);
  auto& u = rig.unit();
  // The packet's first index is the channel and its second the mixer, while the getters take the
  // mixer first: indices 3, 1 are read back as getMute(1, 3).
  auto mute = Packet(Prop::MixerChannelMute, 3, 1, {1});
  EXPECT_EQ(u.packetFromHardwareArrived(&mute), 1);
  EXPECT_TRUE(u.mixers()->getMute(1, 3));
  // Index 40 is the first one past the 32 inputs and 8 software returns of this unit (32 + 8 =
  // 40), and it addresses the master of mixer 2.
  auto master = Packet(Prop::MixerChannelMute, 40, 2, {1});
  EXPECT_EQ(u.packetFromHardwareArrived(&master), 1);
  EXPECT_TRUE(u.mixers()->getMasterMute(2));

  auto* analog = dynamic_cast<Kesto2DeviceAnalogInputChannel*>(u.inputChannels()[1]);
  ASSERT_NE(analog, nullptr);
  auto type = Packet(Prop::AnalogInputType, 1, 0, {2});
  u.packetFromHardwareArrived(&type);
  EXPECT_EQ(analog->getAnalogInputType(), kAnalogIOTypeMinus10dBV);
  // A channel index beyond the inputs reaches no channel.
  auto beyond = Packet(Prop::AnalogInputType, 200, 0, {2});
  // The answer is 0 when no owner took the packet, against 1 for the mixer packets above.
  EXPECT_EQ(u.packetFromHardwareArrived(&beyond), 0);
  EXPECT_EQ(rig.sentCount(), 0u) << "nothing goes back to the unit";
  EXPECT_GT(rig.unit().dirtyMarks, 0);
}

}  // namespace

namespace {

// An external source is chosen first, because the internal clock counts as locked whatever the
// rate does and the lost lock would not show.
TEST(Clock, ANewRateRestartsTheSettlingAndUnlocksASlave) {
  UnitRig rig(7, 0, kNotMaster);
  auto& u = rig.unit();
  ASSERT_EQ(u.setClockSourceID(1, Ctx::AppSet), 0);
  rig.reset();
  ASSERT_TRUE(u.setSampleRate(kSampleRate96000, false));
  EXPECT_FALSE(u.isExternalClockLocked()) << "a slave waits for the lock at the new rate";
  EXPECT_FALSE(u.clockIsLocked());
  ASSERT_EQ(rig.sent(Prop::SampleRate).size(), 1u);
  ASSERT_EQ(rig.delegate.controlNotices.size(), 1u);
  EXPECT_EQ(rig.delegate.controlNotices[0].second, FourCC("scin"));
  EXPECT_EQ(rig.delegate.count("AERN", kOut, 16), 1u) << "optical source names follow the rate";
  // The clock control hears of the rate before the channels take it (the
  // optical channels of this module rename themselves then).
  ASSERT_GT(rig.delegate.count("APen"), 0u);
  // The recorder stores how many unit notices had arrived at the moment of each control notice, so
  // 0 means that the clock control was told before any channel.
  EXPECT_EQ(rig.delegate.unitNoticesBeforeControl[0], 0u);

  // The answer is whether the rate reached the unit: a unit whose link is
  // closed keeps the new rate but answers false.
  u.command().closeConnection();
  EXPECT_FALSE(u.setSampleRate(kSampleRate48000, false));
  EXPECT_EQ(u.getSampleRate(), static_cast<UInt32>(kSampleRate48000));
}

}  // namespace

namespace {

TEST(FrontPanel, TheUnitsOwnChangesArriveThroughTheDriverAndAreNotSentBack) {
  UnitRig rig(1, 2);
  auto& u = rig.unit();
  // The unit registers itself as the receiver, so the changes take the route through the driver
  // instead of a direct call to packetFromHardwareArrived.
  ASSERT_TRUE(u.command().registerNotification(&u));
  rig.simulated().sendFrontPanelChange(static_cast<std::uint8_t>(Prop::OutputAttenuation),
                                       Kesto2TAudioDevice::kMonitorHeadphone, 0, {33});
  // The level is two bytes, high byte first: 0x01 0x90 is 256 + 144 = 400. Index 4 is the channel
  // and 1 the mixer, read back as getLevel(1, 4).
  rig.simulated().sendFrontPanelChange(static_cast<std::uint8_t>(Prop::MixerChannelFaderLevel), 4, 1,
                                       {0x01, 0x90});  // 400: -20 dB
  rig.simulated().sendFrontPanelChange(static_cast<std::uint8_t>(Prop::SPDIFReplaces), 1, 0, {16});
  // The changes arrive on the main run loop. The wait is for the last one sent, and the two before
  // it are then expected to have been handled as well.
  ASSERT_TRUE(dispatch::RunMainLoopUntil([&] { return u.getSPDIFReplaces(1) == 16; }));
  EXPECT_EQ(u.getOutputAttenuation(Kesto2TAudioDevice::kMonitorHeadphone), 33u);
  EXPECT_DOUBLE_EQ(u.mixers()->getLevel(1, 4), -20.0);
  EXPECT_EQ(rig.delegate.count("AEsG", kGlob, 0), 1u);
  EXPECT_EQ(rig.sentCount(), 0u);
  // The unit is taken off as receiver before the rig goes out of scope and destroys it.
  u.command().unregisterNotification();
}

}  // namespace
