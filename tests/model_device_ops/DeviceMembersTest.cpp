// The device's meter reset and hold modes, stereo siblings, the snapshot
// check and the pre-fader flags that drive the inputs' soft mutes.

#include "AudioChannel.h"
#include "AudioChannelMeterData.h"
#include "DeviceOpsSupport.h"
#include "ZelnarMixerMuteControl.h"

namespace {

class DeviceMembersTest : public DeviceOpsTest {};

// A meter with a level of 8000 held below a peak of 12000, over lit.
void Drive(AudioChannelMeterData& meter) {
  // Bit 15 of a meter word marks an over and the bits below carry the level. 12000 is less than
  // 0x8000, so the two do not overlap.
  meter.applyMeterWord(0x8000 | 12000);
  dispatch::AdvanceClock(50'000'000);
  meter.applyMeterWord(8000);
  meter.applyMeterWord(8000);
}

// The caller must take the date between driving and clearing the meter, as it is compared for
// being unchanged.
void ExpectCleared(const AudioChannelMeterData& meter, std::int64_t peakDate) {
  EXPECT_EQ(meter.rawPeak(), meter.rawLevel());
  EXPECT_FALSE(meter.over());
  EXPECT_EQ(meter.peakDate(), peakDate) << "the peak date stays";
}

TEST_F(DeviceMembersTest, ClearMetersResetsEveryMeterOfAUnit) {
  server->setCustomValue<UInt32>(kDevice, FourCC("AEs6"), 2);  // infinite holds
  server->setCustomValue<UInt32>(kDevice, FourCC("AEs5"), 2);
  probe(kInpt, 0x01000001, 1);
  probeRun(kOutp, 0x01000001, 0x01000002, 1);
  auto unit = attach(kUnitA);
  const auto& inputs = unit->inputChannels();
  const auto& outputs = unit->outputChannels();
  ASSERT_EQ(inputs.size(), 3u);  // input 1, a pad for output 2, the master

  // Samples from each group that has to be reached: main outputs, headphone output, the last of
  // the five mixers, all three inputs including the pad and the master, and an output.
  std::vector<std::shared_ptr<AudioChannelMeterData>> meters = {
      (*unit->_mainOutMetering)[0],  (*unit->_mainOutMetering)[1], (*unit->_hp1MonitorMetering)[1],
      (*unit->_mixerMetering)[4][1], inputs[0]->_metering,         inputs[1]->_metering,
      inputs[2]->_metering,          outputs[0]->_metering};
  for (auto& meter : meters) Drive(*meter);
  // Without these checks the test could pass on meters that never had a held peak or an over to
  // clear.
  ASSERT_GT(meters[0]->rawPeak(), meters[0]->rawLevel());
  ASSERT_TRUE(meters[0]->over());
  std::vector<std::int64_t> dates;
  for (auto& meter : meters) dates.push_back(meter->peakDate());

  // With infinite holds the passing time does not release a peak, so what ExpectCleared() finds is
  // the work of clearMetersUI().
  dispatch::AdvanceClock(1'000'000'000);
  unit->clearMetersUI();
  for (std::size_t i = 0; i < meters.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectCleared(*meters[i], dates[i]);
    EXPECT_GT(meters[i]->rawLevel(), 0) << "the level itself stays";
  }
}

TEST_F(DeviceMembersTest, ClearMetersOnTheSystemDeviceTouchesOnlyChannels) {
  // Element 1 has no unit byte, so the input belongs to the system device and not to a unit.
  probe(kInpt, 1, 1);
  auto input = device->inputChannels()[0];
  Drive(*input->_metering);
  auto date = input->_metering->peakDate();
  // Clearing has to cope with a meter list that does not exist, as well as with the empty one
  // checked at the end.
  device->_hp1MonitorMetering.reset();
  device->clearMetersUI();
  ExpectCleared(*input->_metering, date);
  EXPECT_TRUE(device->_mainOutMetering->empty());
}

TEST_F(DeviceMembersTest, MetersOutlivingTheirOwnersKnowNoHoldModes) {
  server->setCustomValue<UInt32>(kDevice, FourCC("AEs6"), 0);  // peaks not held
  probe(kInpt, 0x01000001, 1);
  auto unit = attach(kUnitA);
  auto channelMeter = unit->inputChannels()[0]->_metering;
  auto groupMeter = (*unit->_mainOutMetering)[0];
  for (auto& meter : {channelMeter, groupMeter}) {
    meter->applyMeterWord(12000);
    // The drop from 12000 to 100 shows the mode: without a hold the peak falls, with one it stays
    // at 12000.
    meter->applyMeterWord(100);
    EXPECT_LT(meter->rawPeak(), 12000) << "the owner's mode: no hold";
  }

  // A view keeps the meters; the system, its unit and channels go.
  unit.reset();
  // The system's subDevices list holds the unit too, so resetting the unit pointer alone would not
  // release it. After this line just the two meter pointers taken above remain in the test.
  device.reset();
  for (auto& meter : {channelMeter, groupMeter}) {
    meter->applyMeterWord(12000);
    meter->applyMeterWord(100);
    EXPECT_EQ(meter->rawPeak(), 12000) << "no mode known: the peak is held";
    meter->clearMeter();
    // The last word was 100, yet the peak is 0 and not 100: clearMeter() drops the level as well,
    // unlike clearMetersUI(), which leaves the peak at the current level.
    EXPECT_EQ(meter->rawPeak(), 0);
  }
}

TEST_F(DeviceMembersTest, HoldModesOfTheSystem) {
  struct Case {
    std::optional<UInt32> raw;
    std::optional<meterMode> mode;
  };
  // 7 is outside the three modes and still reads as infinite. The last case stores nothing, and
  // the mode then stays unknown instead of taking a default.
  for (const auto& c : {Case{0, meterMode::off}, Case{1, meterMode::twoSeconds}, Case{2, meterMode::infinite},
                        Case{7, meterMode::infinite}, Case{std::nullopt, std::nullopt}}) {
    // 999 is only a label in the failure message for the case without a stored value.
    SCOPED_TRACE(c.raw.value_or(999));
    // Each round starts from a fresh fixture. The last case depends on this, since it must not
    // find the hold values of the round before.
    SetUp();
    if (c.raw) {
      server->setCustomValue<UInt32>(kDevice, FourCC("AEs6"), *c.raw);
      server->setCustomValue<UInt32>(kDevice, FourCC("AEs5"), *c.raw);
    }
    auto unit = attach(kUnitA);
    EXPECT_EQ(device->peakMode(), c.mode);
    EXPECT_EQ(device->overMode(), c.mode);
    EXPECT_EQ(unit->peakMode(), c.mode) << "a unit uses its system's modes";
  }
}

TEST_F(DeviceMembersTest, SiblingChannels) {
  // Analog inputs 1-4, four pads for outputs 1-8, digital inputs 5-9.
  probeRun(kInpt, 0x01000001, 0x01000004, 1);
  probeRun(kInpt, 0x01000005, 0x01000009, 0);
  probeRun(kOutp, 0x01000001, 0x01000008, 1);
  auto unit = attach(kUnitA);
  const auto& inputs = unit->inputChannels();
  const auto& outputs = unit->outputChannels();
  // Four analog inputs, four pads that fill them up to the eight outputs, five digital inputs and
  // the master.
  ASSERT_EQ(inputs.size(), 4u + 4u + 5u + 1u);
  // Pads are skipped so that a lookup by number returns a real input; a number without an input
  // gives nullptr.
  auto input = [&](UInt32 element) -> std::shared_ptr<AudioChannel> {
    for (const auto& i : inputs)
      if (i->element == element && i->hardwareType != HardwareChannelType::isBlank) return i;
    return nullptr;
  };
  // Indexes 0 to 3 are the analog inputs and 4 to 7 the pads, so this is the second pad.
  auto blank = inputs[5];
  ASSERT_EQ(blank->hardwareType, HardwareChannelType::isBlank);

  struct Case {
    const char* what;
    std::shared_ptr<AudioChannel> channel;
    std::shared_ptr<AudioChannel> sibling;
  };
  // An odd number pairs with the even number after it, as 3 with 4 and 7 with 8. Input 9 would
  // need 10, which was not probed, so it has no sibling.
  const Case cases[] = {
      {"input 3", input(3), input(4)},
      {"input 4", input(4), input(3)},
      {"digital input 7 pairs with an input", input(7), input(8)},
      {"output 7", outputs[6], outputs[7]},
      {"output 8", outputs[7], outputs[6]},
      {"a blank is its own", blank, blank},
      {"input 9 without 10", input(9), nullptr},
      {"the master", inputs.back(), nullptr},
      {"no channel", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(unit->siblingChannel(c.channel), c.sibling);
  }
}

TEST_F(DeviceMembersTest, SnapshotCheckAsksThePlugIn) {
  server->setCustomValue<UInt32>(kDevice, FourCC("AESs"), 0, kGlob, 1);  // something readable
  auto unit = attach(kUnitA);
  // The dictionary can be empty because the answers below follow from whether the server takes the
  // write, not from the contents.
  cf::CFPtr<CFDictionaryRef> snapshot(static_cast<CFDictionaryRef>(CFDictionaryCreate(
      nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks)));

  // If the property is not settable the answer is no, and no write is attempted.
  server->property(kDevice, FourCC("AESs"), kGlob, 1).settable = false;
  EXPECT_FALSE(device->snapShotIsCompatible(snapshot.get()));
  EXPECT_TRUE(server->writesOf(FourCC("AESs")).empty());

  server->property(kDevice, FourCC("AESs"), kGlob, 1).settable = true;
  EXPECT_TRUE(unit->snapShotIsCompatible(snapshot.get())) << "a unit asks through its device";
  auto writes = server->writesOf(FourCC("AESs"));
  ASSERT_EQ(writes.size(), 1u);
  // Although the unit was asked, the write goes to element 1 without a unit byte, the same element
  // the system device uses.
  EXPECT_EQ(writes[0].address.mElement, 1u);

  server->property(kDevice, FourCC("AESs"), kGlob, 1).refuseWrite = kAudioHardwareIllegalOperationError;
  EXPECT_FALSE(device->snapShotIsCompatible(snapshot.get())) << "an incompatible snapshot";
  EXPECT_FALSE(device->snapShotIsCompatible(nullptr));
  // A read would be a capture, after which the plug-in counts the units'
  // unsaved changes as saved.
  EXPECT_EQ(server->dataReads(FourCC("AESs")), 0);
}

class PreFaderTest : public DeviceOpsTest {
 protected:
  // Inputs A (1) and B (2) of one unit and the master; B is soloed; no
  // mixer is fed pre-fader.
  void SetUp() override {
    DeviceOpsTest::SetUp();
    for (UInt32 element : {1u, 2u, kMasterElement}) {
      for (UInt32 m = 0; m < 5; ++m) server->setCustomValue<UInt32>(kDevice, FourCC("AEMm"), 0, kGlob, el(element, m));
      server->setCustomValue<UInt32>(kDevice, FourCC("AEMs"), element == 2 ? 1 : 0, kGlob, el(element));
      server->setCustomValue<UInt32>(kDevice, FourCC("AEs4"), 0, kGlob, el(element));
    }
    for (UInt32 m = 0; m < 5; ++m) server->setCustomValue<UInt32>(kDevice, FourCC("AEMf"), 0, kGlob, el(0, m));
    probeRun(kInpt, 0x01000001, 0x01000002, 1);
    unit = attach(kUnitA);
    for (const auto& input : unit->inputChannels()) {
      // Solo and mutes are requested for every input before the states are worked out, since the
      // result for A depends on B being soloed.
      input->solo();
      input->mutes();
    }
    unit->inputChannels()[0]->updateAllMuteStates();
  }
  // Element 0 addresses a mixer of the unit itself rather than a channel: el(0, 3) is 0x01030000,
  // while el(2) is input 2 in mixer 0.
  static UInt32 el(UInt32 element, UInt32 mixer = 0) { return 0x01000000u | (mixer << 16) | element; }
  std::vector<muteState> statesOfA() {
    std::vector<muteState> out;
    // The position in the result is the mixer number. An unknown value is reported as on, which
    // none of the expectations contain, so it cannot pass as off or soft-muted.
    for (const auto& mute : unit->inputChannels()[0]->mutes()) out.push_back(mute->value().value_or(muteState::on));
    return out;
  }
  std::shared_ptr<AudioSubDevice> unit;
};

TEST_F(PreFaderTest, FlagsOfAUnit) {
  const auto& flags = unit->mixerPreFaders();
  ASSERT_EQ(flags.size(), 5u);
  for (UInt32 m = 0; m < 5; ++m) {
    auto address =
        flags[m]->owner()->audioObjectPropertyAddress(flags[m]->selector(), flags[m]->scope(), flags[m]->element());
    EXPECT_EQ(address.mSelector, FourCC("AEMf"));
    EXPECT_EQ(address.mElement, el(0, m));
  }
  EXPECT_EQ(&unit->mixerPreFaders(), &flags) << "made once";
  // The system device made its list before it had units: it stays empty.
  auto lone = AudioDevice::create(kDevice);
  // This first call must come before the unit is added, because it is what fixes the list as
  // empty.
  EXPECT_TRUE(lone->mixerPreFaders().empty());
  lone->subDevices.push_back(AudioSubDevice::create(kUnitA, lone, 0));
  EXPECT_TRUE(lone->mixerPreFaders().empty());
}

TEST_F(PreFaderTest, SettingAFlagReevaluatesTheSoftMutes) {
  using enum muteState;
  // B is soloed and A is not, so A is soft-muted in all five mixers as long as none is fed
  // pre-fader.
  ASSERT_EQ(statesOfA(), (std::vector<muteState>{softMuted, softMuted, softMuted, softMuted, softMuted}));

  // With mixer 2 fed pre-fader, the solo of B no longer silences A there; the other four mixers
  // keep the soft mute.
  unit->mixerPreFaders()[2]->setValue(true);
  ASSERT_EQ(server->writesOf(FourCC("AEMf")).size(), 1u);
  EXPECT_EQ(statesOfA(), (std::vector<muteState>{softMuted, softMuted, off, softMuted, softMuted}));
  EXPECT_TRUE(server->writesOf(FourCC("AEMm")).empty()) << "soft mutes never reach the hardware";

  // Another client sets mixer 3 pre-fader: the flag follows, the mutes wait
  // for the next write of a flag, even one that changes nothing.
  server->setCustomValue<UInt32>(kDevice, FourCC("AEMf"), 1, kGlob, el(0, 3));
  notice(FourCC("AEMf"), kGlob, el(0, 3));
  ASSERT_EQ(unit->mixerPreFaders()[3]->value(), true);
  EXPECT_EQ(statesOfA()[3], softMuted);
  unit->mixerPreFaders()[3]->setValue(true);
  // The one write counted here is still that of mixer 2 from above. Setting the flag nevertheless
  // reevaluates the mutes, which is why mixer 3 turns off next.
  EXPECT_EQ(server->writesOf(FourCC("AEMf")).size(), 1u) << "an equal value is not written";
  EXPECT_EQ(statesOfA(), (std::vector<muteState>{softMuted, softMuted, off, off, softMuted}));

  // Mixer 0 is never fed pre-fader.
  unit->mixerPreFaders()[0]->setValue(true);
  EXPECT_EQ(statesOfA()[0], softMuted);
  // The master is never soft-muted.
  for (const auto& mute : unit->inputChannels().back()->mutes()) EXPECT_EQ(mute->value(), off);
}

}  // namespace
