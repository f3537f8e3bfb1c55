// How a unit lays out its meters and how its inputs reach their mixer mute
// and solo controls, through the real device and channel objects.

#include "AudioChannelMeterData.h"
#include "DeviceTestSupport.h"
#include "ZelnarMixerMuteControl.h"
#include "ZelnarMixerSoloControl.h"
#include "ZelnarSharedConstants.h"

namespace {

// The top byte, 0x01, is the one that also leads the element numbers the tests set on the server,
// such as 0x01000002 for input 2. Both have to name the same unit.
constexpr UInt32 kWiringUnitA = 0x01000021;

class WiringTest : public DeviceModelTest {};

TEST_F(WiringTest, UnitMeterLayoutFollowsTheModel) {
  struct Case {
    const char* model;
    // A group the unit lacks is counted as size 0 below, so one number per row covers both a
    // missing group and its expected size.
    std::size_t alt;  // 0: absent
    std::size_t hp2;
  };
  for (const Case& c : {Case{kZelnarModelUID_MarivaneIO2, 0, 0}, Case{kZelnarModelUID_Pravena20, 0, 2},
                        Case{kZelnarModelUID_Pravena30, 2, 2}, Case{"Other", 0, 0}}) {
    SCOPED_TRACE(c.model);
    // Each row gets a new server, and the model string is in place before the device is created,
    // so no row sees the model of the row before.
    server = FakeAudioServer::Install();
    server->setString(kDevice, FourCC("muid"), c.model, kGlob, 0x01000000);
    auto device = AudioDevice::create(kDevice);
    auto unit = AudioSubDevice::create(kWiringUnitA, device, 0);
    unit->initMetering();
    // Asserted rather than expected, because the lines below dereference these groups.
    ASSERT_TRUE(unit->_mainOutMetering && unit->_hp1MonitorMetering && unit->_mixerMetering);
    EXPECT_EQ(unit->_mainOutMetering->size(), 2u);
    EXPECT_EQ(unit->_hp1MonitorMetering->size(), 2u);
    EXPECT_EQ(unit->_altOutMetering ? unit->_altOutMetering->size() : 0u, c.alt);
    EXPECT_EQ(unit->_hp2MonitorMetering ? unit->_hp2MonitorMetering->size() : 0u, c.hp2);
    ASSERT_EQ(unit->_mixerMetering->size(), 5u);
    for (const auto& pair : *unit->_mixerMetering) EXPECT_EQ(pair.size(), 2u);
    EXPECT_NE(unit->meteringControl, nullptr);
    // The system device itself has no meter groups beyond its empty lists.
    EXPECT_TRUE(device->_mainOutMetering->empty());
    EXPECT_FALSE(device->_mixerMetering.has_value());
  }
}

TEST_F(WiringTest, StoppingAUnitDisablesItsPoller) {
  auto device = AudioDevice::create(kDevice);
  auto unit = AudioSubDevice::create(kWiringUnitA, device, 0);
  unit->initMetering();
  unit->meteringControl->setEnabled(true);
  unit->stopMetering();
  EXPECT_FALSE(unit->meteringControl->enabled());
  EXPECT_EQ(unit->_mainOutMetering->size(), 2u) << "the meter data stays";
  // Runs what is still queued on the main loop while the device and the unit are alive.
  PumpMainLoop();
}

TEST_F(WiringTest, ChannelsCarryTheirMeter) {
  // Set on the system device before it is created; the hold mode expected at the end of the test
  // rests on it.
  server->setCustomValue<UInt32>(kDevice, FourCC("AEs6"), 1);
  auto device = AudioDevice::create(kDevice);
  auto unit = AudioSubDevice::create(kWiringUnitA, device, 0);
  Probe(*server, kInpt, 0x01000001, 1);
  Probe(*server, kOutp, 0x01000001, 1);
  const auto& inputs = unit->inputChannels();
  // One probed input plus the master, which comes last.
  ASSERT_EQ(inputs.size(), 2u);
  for (const auto& input : inputs) EXPECT_NE(input->_metering, nullptr);
  auto meters = unit->meteringInputChannels();
  ASSERT_EQ(meters.size(), 2u);
  EXPECT_EQ(meters[1].hardwareType, HardwareChannelType::isMaster);
  // Compares pointers: the unit's meter list and the channel must share one meter object, or
  // levels read into the list would not show on the channel.
  EXPECT_EQ(meters[0].meter, inputs[0]->_metering);
  EXPECT_EQ(unit->meteringOutputChannels().size(), 1u);
  EXPECT_EQ(inputs[0]->peakMode(), meterMode::twoSeconds) << "the system's hold mode, through the unit";
}

TEST_F(WiringTest, InputsHaveAMutePerMixerAndOneSolo) {
  auto device = AudioDevice::create(kDevice);
  auto unit = AudioSubDevice::create(kWiringUnitA, device, 0);
  device->subDevices.push_back(unit);
  Probe(*server, kInpt, 0x01000001, 1);
  Probe(*server, kInpt, 0x01000002, 1);
  for (int m = 0; m < 5; ++m) {
    // The mixer index sits in bits 16 and up. Input 2 on mixer 4 gives 0x01000002 | 0x00040000 =
    // 0x01040002, the address expected further down.
    server->setCustomValue<UInt32>(kDevice, FourCC("AEMm"), 0, kGlob, 0x01000002 | (UInt32(m) << 16));
    // These flags exist once per mixer, not per input, so the low 16 bits stay zero.
    server->setCustomValue<UInt32>(kDevice, FourCC("AEMf"), 0, kGlob, 0x01000000 | (UInt32(m) << 16));
  }
  const auto& inputs = unit->inputChannels();
  // Two probed inputs plus the master.
  ASSERT_EQ(inputs.size(), 3u);
  auto input2 = inputs[1];
  const auto& mutes = input2->mutes();
  ASSERT_EQ(mutes.size(), 5u);
  auto mute4 = std::dynamic_pointer_cast<ZelnarMixerMuteControl>(mutes[4]);
  ASSERT_NE(mute4, nullptr);
  EXPECT_EQ(mute4->mixerIndex(), 4);
  auto flag = mute4->muteFlag();
  // The flag's own element lacks the unit byte; its owner adds it when it builds the full address.
  auto address = flag->owner()->audioObjectPropertyAddress(flag->selector(), flag->scope(), flag->element());
  EXPECT_EQ(address.mElement, 0x01040002u);
  EXPECT_EQ(mute4->value(), muteState::off);
  // Asking twice must give the same object, so the control is made once and then kept.
  EXPECT_EQ(input2->solo(), input2->solo());
  EXPECT_NE(std::dynamic_pointer_cast<ZelnarMixerSoloControl>(input2->solo()), nullptr);
  EXPECT_EQ(unit->mixerPreFaders().size(), 5u);
  // Mixer 3 gives 0x30000, again without the unit byte.
  EXPECT_EQ(unit->mixerPreFaders()[3]->element(), 3u << 16);

  // Re-evaluating the soft mutes builds the mute lists of every input.
  inputs[0]->updateAllMuteStates();
  EXPECT_EQ(inputs[2]->mutes().size(), 5u);
}

}  // namespace
