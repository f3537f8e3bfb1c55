// The unit's monitor outputs, the host's volume keys and the main output
// mode with its speaker sets and routed main block.

#include <gtest/gtest.h>

#include "UnitSettingsFixture.h"

using namespace unitsettings;

namespace {

// Each test changes a setting and then looks at up to four traces of it: the stored value, the
// packets sent to the unit, the notices given to the delegate and the dirty marks. The context
// passed along decides which of them appear; a change from Ctx::Hardware, for one, is not sent
// back to the unit. The rig's reset empties the recorded packets, notices, routes and marks but
// leaves the unit's settings, so it stands between the preparation and the step whose traces are
// counted.
constexpr UInt32 kMain = Kesto2TAudioDevice::kMonitorMain;
constexpr UInt32 kPhones = Kesto2TAudioDevice::kMonitorHeadphone;

TEST(MonitorOutputs, StartWithTheUnitsDefaults) {
  UnitRig rig;
  auto& u = rig.unit();
  // Attenuation is a positive count of decibels: 20 here is -20 dB to the host.
  EXPECT_EQ(u.getOutputAttenuation(kMain), 20u);
  EXPECT_EQ(u.getOutputAttenuation(kPhones), 40u);
  EXPECT_TRUE(u.getOutputMute(kMain));
  EXPECT_TRUE(u.getOutputMute(kPhones));
  EXPECT_EQ(u.getMainOutMode(), 1u);
  EXPECT_EQ(u.getKeyboardVolumeOutput(), kMain);
  // The speaker set is a mask, so 1 is the first set alone.
  EXPECT_EQ(u.getActiveSpeakerSet(), 1u);
}

// The mute state is derived: an output is muted when its mute is on or its attenuation is 64, the
// highest value accepted. Going from 64 to 63 with the mute off therefore changes two things,
// level and mute state, and both are told.
TEST(MonitorOutputs, FullAttenuationCountsAsMutedAndLeavingItTellsTheMuteState) {
  UnitRig rig;
  ASSERT_TRUE(rig.opened());
  auto& u = rig.unit();
  ASSERT_TRUE(u._setOutputMute(kMain, false, 0, Ctx::AppSet));
  ASSERT_TRUE(u._setOutputAttenuation(kMain, 64, 0, Ctx::AppSet));
  bool muted = false;
  ASSERT_TRUE(u._getOutputMuteState(kMain, &muted));
  EXPECT_TRUE(muted) << "attenuation 64 with the mute off";
  UInt32 hostMute = 0;
  // The host's mute answers for the output that the volume keys drive, which is main by default,
  // and gives the derived state rather than the stored mute.
  EXPECT_EQ(u.getCoreAudioMute(&hostMute), 0);
  EXPECT_EQ(hostMute, 1u);

  rig.reset();
  ASSERT_TRUE(u._setOutputAttenuation(kMain, 63, 0, Ctx::AppSet));
  ASSERT_TRUE(u._getOutputMuteState(kMain, &muted));
  EXPECT_FALSE(muted);
  // A change of main is told twice, on element 1 and on element 1 with bit 22 set; each form is
  // counted on its own.
  EXPECT_EQ(rig.delegate.count("AEm1", kGlob, 1), 1u);
  EXPECT_EQ(rig.delegate.count("AEm1", kGlob, 1 | kBit22), 1u);
  EXPECT_EQ(rig.delegate.count("AEl3", kGlob, 1), 1u);
  EXPECT_EQ(rig.delegate.count("AEl3", kGlob, 1 | kBit22), 1u);
  const auto sent = rig.sent(Prop::OutputAttenuation);
  ASSERT_EQ(sent.size(), 1u);
  // The packet's first index names the output and its first data byte is the attenuation.
  EXPECT_EQ(sent[0].index1(), kMain);
  EXPECT_EQ(sent[0].data()[0], 63);

  // With the mute on, the attenuation does not change the mute state.
  ASSERT_TRUE(u._setOutputMute(kPhones, true, 0, Ctx::AppSet));
  rig.reset();
  ASSERT_TRUE(u._setOutputAttenuation(kPhones, 64, 0, Ctx::AppSet));
  // The headphone was muted before and still is at 64, so only its level is told.
  EXPECT_EQ(rig.delegate.count("AEm1"), 0u);
  EXPECT_EQ(rig.delegate.count("AEl3", kGlob, 2), 1u) << "the headphone is element 2";
}

TEST(MonitorOutputs, RefusedValuesLeaveTheValueAndTheUnitAlone) {
  UnitRig rig;
  auto& u = rig.unit();
  // 65 is one past the highest attenuation; the other calls name outputs that do not exist.
  EXPECT_FALSE(u._setOutputAttenuation(kMain, 65, 0, Ctx::AppSet));
  EXPECT_FALSE(u._setOutputAttenuation(2, 10, 0, Ctx::AppSet));
  EXPECT_FALSE(u._setOutputMute(2, true, 0, Ctx::AppSet));
  EXPECT_FALSE(u._setOutputDim(7, true, 0, Ctx::AppSet));
  EXPECT_FALSE(u._setOutputSumToMono(2, true, 0, Ctx::AppSet));
  EXPECT_EQ(u.getOutputAttenuation(kMain), 20u);
  EXPECT_EQ(rig.sentCount(), 0u);
  // A refused value must not mark the settings as changed.
  EXPECT_EQ(rig.unit().dirtyMarks, 0);
  // An attenuation out of range from the unit is not taken either.
  auto packet = Packet(Prop::OutputAttenuation, kMain, 0, {90});
  // The packet entry returns nothing, so the stored value has to show that 90 was dropped.
  u.packetFromHardwareArrived(&packet);
  EXPECT_EQ(u.getOutputAttenuation(kMain), 20u);
}

TEST(MonitorOutputs, TheMainLevelIsRefusedInLineModeButTheUnitsReportIsKept) {
  UnitRig rig;
  auto& u = rig.unit();
  // Mode 0 is the line mode of the test's name.
  ASSERT_TRUE(u._setMainOutputMode(0, Ctx::AppSet));
  rig.reset();
  EXPECT_FALSE(u._setOutputAttenuation(kMain, 30, 0, Ctx::AppSet));
  EXPECT_EQ(u.getOutputAttenuation(kMain), 20u);
  EXPECT_EQ(rig.sentCount(), 0u);
  EXPECT_EQ(rig.delegate.count("AEl3"), 0u);
  Float32 dB = 0;
  // This error is not the one given for a volume-key output without a level, which is
  // kAudioHardwareUnsupportedOperationError.
  EXPECT_EQ(u.getCoreAudioVolumeDecibel(&dB), kAudioHardwareUnspecifiedError);

  // False does not mean that nothing was stored: the unit's own report returns false as well, yet
  // 30 replaces 20.
  EXPECT_FALSE(u._setOutputAttenuation(kMain, 30, 0, Ctx::Hardware));
  EXPECT_EQ(u.getOutputAttenuation(kMain), 30u) << "stored silently";
  EXPECT_EQ(rig.delegate.count("AEl3"), 0u);
  EXPECT_EQ(rig.sentCount(), 0u);
  // The headphone keeps its level in every mode.
  EXPECT_TRUE(u._setOutputAttenuation(kPhones, 30, 0, Ctx::AppSet));
}

TEST(MonitorOutputs, AMuteIsSentEvenWhenItIsAlreadySet) {
  UnitRig rig;
  auto& u = rig.unit();
  // Main starts muted, so this call changes nothing and is still sent.
  ASSERT_TRUE(u._setOutputMute(kMain, true, 0, Ctx::AppSet));
  ASSERT_EQ(rig.sent(Prop::OutputMute).size(), 1u);
  EXPECT_EQ(rig.unit().dirtyMarks, 0) << "nothing changed";
  ASSERT_TRUE(u._setOutputMute(kMain, true, 0, Ctx::Hardware));
  EXPECT_EQ(rig.sent(Prop::OutputMute).size(), 1u) << "never back to the unit";
  // Both calls told the mute, although neither changed it.
  EXPECT_EQ(rig.delegate.count("AEm1", kGlob, 1), 2u);
}

TEST(MonitorOutputs, TheVolumeKeysDriveTheChosenOutput) {
  UnitRig rig;
  auto& u = rig.unit();
  // 30.7 becomes 30 where rounding would give 31.
  EXPECT_EQ(u.setCoreAudioVolumeDecibel(-30.7f), 0);
  EXPECT_EQ(u.getOutputAttenuation(kMain), 30u) << "truncated toward zero";
  Float32 dB = 0;
  EXPECT_EQ(u.getCoreAudioVolumeDecibel(&dB), 0);
  EXPECT_FLOAT_EQ(dB, -30.0f);
  // Levels above 0 dB and those needing more than 64 of attenuation are refused, here 3 and -80,
  // and the 30 set before stays.
  EXPECT_EQ(u.setCoreAudioVolumeDecibel(3.0f), kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(u.setCoreAudioVolumeDecibel(-80.0f), kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(u.getOutputAttenuation(kMain), 30u);

  ASSERT_TRUE(u._setKeyboardVolumeControl(kPhones, Ctx::AppSet));
  ASSERT_EQ(rig.sent(Prop::KeyboardVolumeControl).size(), 1u);
  EXPECT_EQ(rig.delegate.count("AEmo", kGlob, 0), 1u);
  // The unmute reaches the headphone alone, since the keys were moved to it; main keeps the mute
  // it started with.
  EXPECT_EQ(u.setCoreAudioMute(0), 0);
  EXPECT_FALSE(u.getOutputMute(kPhones));
  EXPECT_TRUE(u.getOutputMute(kMain));
  EXPECT_EQ(u.setCoreAudioVolumeDecibel(-12.0f), 0);
  EXPECT_EQ(u.getOutputAttenuation(kPhones), 12u);
}

TEST(MonitorOutputs, TalkbackDimsTheMainOutputWithoutChangingItsDimSetting) {
  UnitRig rig;
  auto& u = rig.unit();
  u.dimForTalkback(true);
  EXPECT_TRUE(u.isDimmedForTalkback());
  // The unit is told to dim while the stored setting stays off, so the end of talkback can return
  // to what the user chose.
  EXPECT_FALSE(u.getOutputDim(kMain));
  auto sent = rig.sent(Prop::OutputDim);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data()[0], 1);
  u.dimForTalkback(false);
  sent = rig.sent(Prop::OutputDim);
  // The record was not reset, so it now holds both packets: the dim first, then its release.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].data()[0], 0);

  // With the dim set by the user, talkback neither dims nor undims.
  ASSERT_TRUE(u._setOutputDim(kMain, true, 0, Ctx::AppSet));
  rig.reset();
  u.dimForTalkback(true);
  u.dimForTalkback(false);
  EXPECT_EQ(rig.sent(Prop::OutputDim).size(), 0u);
  EXPECT_TRUE(u.getOutputDim(kMain));
}

// --- Main output mode --------------------------------------------------------

bool RoutedFromPlayback(const std::vector<Route>& routes, UInt32 destinationChannel, UInt64 playbackChannel,
                        AudioObjectID system) {
  // All three fields must agree in one route. The source object sets playback of the audio system
  // apart from sources on the unit, and routes to other outputs are ignored.
  for (const auto& r : routes)
    if (r.destinationChannel == destinationChannel && r.sourceObject == system && r.sourceChannel == playbackChannel)
      return true;
  return false;
}

// Two or all three speaker sets play together: the unit is sent the mask.
TEST(MainOutputMode, SpeakerSetsCombineAsAMask) {
  UnitRig rig;
  ASSERT_TRUE(rig.opened());
  auto& u = rig.unit();
  ASSERT_TRUE(u._setMainOutputMode(3, Ctx::AppSet));
  // The sets have the bits 1, 2 and 4: 6 is the second and third set, 5 the first and third, 7 all
  // three and 3 the first two.
  for (UInt32 mask : {6u, 5u, 7u, 3u}) {
    rig.reset();
    ASSERT_TRUE(u._setActiveSpeakerSet(mask, 0, Ctx::AppSet)) << mask;
    EXPECT_EQ(u.getActiveSpeakerSet(), mask);
    const auto sent = rig.sent(Prop::ActiveSpeakerSet);
    ASSERT_EQ(sent.size(), 1u) << mask;
    EXPECT_EQ(sent[0].data()[0], mask);
    EXPECT_EQ(rig.delegate.count("AEDs", kGlob, 3), 1u) << mask;
  }
  // From the unit's front panel: taken, not sent back.
  rig.reset();
  ASSERT_TRUE(u._setActiveSpeakerSet(5, 0, Ctx::Hardware));
  EXPECT_EQ(u.getActiveSpeakerSet(), 5u);
  EXPECT_TRUE(rig.sent(Prop::ActiveSpeakerSet).empty());
}

TEST(MainOutputMode, ThreeSpeakerSetsRouteThreePairsToTheMainSourceAndSelectTheFirstSet) {
  UnitRig rig;
  ASSERT_TRUE(rig.opened());
  auto& u = rig.unit();
  // Starting from the second set makes the return to the first one visible.
  ASSERT_TRUE(u._setActiveSpeakerSet(2, 0, Ctx::AppSet));
  rig.reset();

  ASSERT_TRUE(u._setMainOutputMode(3, Ctx::AppSet));
  EXPECT_EQ(u.getMainOutMode(), 3u);
  const auto mode = rig.sent(Prop::MainOutMode);
  ASSERT_EQ(mode.size(), 1u);
  EXPECT_EQ(mode[0].data()[0], 3);
  // Entering the mode sends a speaker set of its own accord, and it is the first one.
  const auto set = rig.sent(Prop::ActiveSpeakerSet);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].data()[0], 1);
  EXPECT_EQ(u.getActiveSpeakerSet(), 1u);

  // Outputs 1-2, 3-4 and 5-6 all play the main source, playback 1-2.
  const AudioObjectID system = rig.system()->getAudioObjectID();
  for (UInt32 pair = 0; pair < 3; ++pair) {
    EXPECT_EQ(u.getOutputSourceID(pair), 0u) << pair;
    // Pairs 0, 1 and 2 begin at outputs 1, 3 and 5, and all take playback channel 1.
    EXPECT_TRUE(RoutedFromPlayback(u.routes, 2 * pair + 1, 1, system)) << pair;
  }
  EXPECT_EQ(u.getOutputSourceID(3), 3u) << "the fourth pair keeps its source";
  EXPECT_EQ(u.getMainSource(), 0u);
  EXPECT_EQ(u.getAlternateMainSource(), 1u);
  EXPECT_EQ(rig.delegate.count("AEog", kGlob, 1), 1u);
  EXPECT_EQ(rig.delegate.count("AEDs", kGlob, 3), 2u) << "speaker set and mode";
  // Routing destinations number the hardware pairs from 16, so 18 is the third pair, the last one
  // this mode routes.
  EXPECT_GE(rig.delegate.count("AErO", kOut, 18), 1u);
  EXPECT_EQ(rig.unit().dirtyMarks > 0, true);
}

TEST(MainOutputMode, AMultichannelModeRoutesItsWholeBlockToPlaybackPairs) {
  UnitRig rig;
  auto& u = rig.unit();
  ASSERT_TRUE(u._setMainOutputMode(5, Ctx::AppSet));  // 7.1: eight channels
  const AudioObjectID system = rig.system()->getAudioObjectID();
  for (UInt32 pair = 0; pair < 4; ++pair) {
    EXPECT_EQ(u.getOutputSourceID(pair), pair);
    // Unlike speaker sets, each pair gets its own source: pair 3, outputs 7-8, plays playback 7-8.
    EXPECT_TRUE(RoutedFromPlayback(u.routes, 2 * pair + 1, 2 * pair + 1, system)) << pair;
  }
  EXPECT_EQ(rig.delegate.count("AEDs", kGlob, 7), 2u) << "alternate source cleared, multichannel entered";
}

TEST(MainOutputMode, TheUnitsOwnChangeIsNotSentBackAndLetsTheSystemReroute) {
  UnitRig rig;
  auto& u = rig.unit();
  auto packet = Packet(Prop::MainOutMode, 0, 0, {2});
  u.packetFromHardwareArrived(&packet);
  EXPECT_EQ(u.getMainOutMode(), 2u);
  EXPECT_EQ(rig.sent(Prop::MainOutMode).size(), 0u);
  EXPECT_EQ(rig.sent(Prop::ActiveSpeakerSet).size(), 0u);
  // The unit leaves the routing to the delegate, which is asked once.
  EXPECT_EQ(rig.delegate.speakerModeRoutings, 1);
  EXPECT_EQ(rig.unit().dirtyMarks > 0, true);

  // A recall sends the mode but routes nothing; the same mode does nothing.
  rig.reset();
  ASSERT_TRUE(u._setMainOutputMode(4, Ctx::NonVolatileRecall));
  EXPECT_EQ(rig.sent(Prop::MainOutMode).size(), 1u);
  EXPECT_TRUE(u.routes.empty());
  EXPECT_EQ(rig.unit().dirtyMarks, 0);
  rig.reset();
  // Setting the current mode again succeeds without a packet or a notice, unlike a mute.
  ASSERT_TRUE(u._setMainOutputMode(4, Ctx::SnapshotFileRecall));
  EXPECT_EQ(rig.sentCount(), 0u);
  EXPECT_TRUE(rig.delegate.notices.empty());
  // A configuration change always runs.
  ASSERT_TRUE(u._setMainOutputMode(4, Ctx::ConfigurationChange));
  // The mode is still 4, so this context passes over the check for an unchanged mode.
  EXPECT_EQ(rig.sent(Prop::MainOutMode).size(), 1u);
}

}  // namespace

// The volume-key output, the speaker-set mask and the main output mode are
// taken as given and sent as their low byte: a volume-key output other than
// the two monitor outputs leaves the volume keys unanswered, and a mode the
// unit does not know reads as 8.
TEST(MonitorOutputs, ValuesOutsideTheNamedOnesAreKeptAndSent) {
  UnitRig rig;
  ASSERT_TRUE(rig.opened());
  auto& u = rig.unit();
  // Output 2 is refused when its level or mute is set, but is accepted as the choice of the volume
  // keys.
  EXPECT_TRUE(u._setKeyboardVolumeControl(2, Ctx::AppSet));
  EXPECT_EQ(u.getKeyboardVolumeOutput(), 2u);
  Float32 dB = 0;
  EXPECT_EQ(u.getCoreAudioVolumeDecibel(&dB), kAudioHardwareUnsupportedOperationError);
  EXPECT_TRUE(u._setActiveSpeakerSet(0, 0, Ctx::AppSet));
  EXPECT_EQ(u.getActiveSpeakerSet(), 0u);
  EXPECT_TRUE(u._setMainOutputMode(9, Ctx::AppSet));
  EXPECT_EQ(u.getMainOutMode(), 8u);
  const struct {
    Prop property;
    UInt8 value;
  } kSent[] = {{Prop::KeyboardVolumeControl, 2}, {Prop::ActiveSpeakerSet, 0}, {Prop::MainOutMode, 9}};
  // The last row expects 9, the value given, although the unit reads back 8. The single
  // speaker-set packet with 0 also shows that this mode, unlike mode 3, sends no set of its own.
  for (const auto& c : kSent) {
    const auto sent = rig.sent(c.property);
    ASSERT_EQ(sent.size(), 1u) << static_cast<int>(c.property);
    EXPECT_EQ(sent[0].data()[0], c.value) << static_cast<int>(c.property);
  }
}
