// The command set builds every hardware packet byte for byte, refuses what
// is out of range, and never sends a property without a name.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "CommandFixture.h"
#include "FakeDriver.h"
#include "Kesto2TCommand.h"
#include "MarivaneIO2DeviceProperty.h"

using namespace linktest;
using Prop = _MarivaneIO2DeviceProperty;

namespace {

// Every test here starts with an open link and an empty record of calls, so a count of 0 means
// that the tested command sent nothing. If opening fails, the fatal failure inside SetUp keeps the
// test body from running.
class CommandSetTest : public CommandOnFakeUnit {
 protected:
  CommandSetTest() : CommandOnFakeUnit("cs") {}
  void SetUp() override {
    CommandOnFakeUnit::SetUp();
    open();
  }
};

// One setter call and the packet it must produce. The expected length is not listed on its own: it
// is the size of data, so an empty data stands for a packet without data bytes.
struct SetterRow {
  const char* name;
  // Takes the command as an argument, so the table can be built without one and each row is run
  // against the fixture's own.
  std::function<bool(Kesto2TCommand&)> send;
  std::uint8_t type;
  std::uint8_t property;
  std::uint8_t index1;
  std::uint8_t index2;
  std::vector<std::uint8_t> data;
};

// Property numbers are written out as plain numbers, so a changed value in the property
// enumeration fails here instead of passing unnoticed. Two rows may call the same setter when an
// edge is worth its own row, as with routing to output 21.
std::vector<SetterRow> SetterTable() {
  // Static, because the lambdas below have an empty capture list and can name the text only if it
  // has static storage.
  static const char label[] = "Compressor";
  // A label always fills 24 bytes: the 10 characters of the text are followed by 14 zeros.
  std::vector<std::uint8_t> labelBytes(24, 0);
  std::memcpy(labelBytes.data(), label, sizeof label - 1);
  // Arguments and indices often differ in order. The mixer setters take the mixer first, but the
  // packet has the channel in index1 and the mixer in index2. Trims are tenths of a dB as a signed
  // byte: -10.0 gives -100, 0x9C, and 2.46 gives 24.6, rounded to 25. The variable trim counts
  // half dBs, so -4.5 gives -9, 0xF7. The fader's 0x0258 is split into 0x02 and 0x58.
  return {
      {"clearMeters", [](auto& c) { return c.clearMeters(); }, 1, 40, 0, 0, {1}},
      {"setKeyboardVolumeControl", [](auto& c) { return c.setKeyboardVolumeControl(1); }, 1, 32, 0, 0, {1}},
      {"setClockSource", [](auto& c) { return c.setClockSource(3, 0x11); }, 2, 42, 0, 0, {3, 0x11}},
      {"setOutputRouting", [](auto& c) { return c.setOutputRouting(7, 12); }, 1, 21, 12, 0, {7}},
      {"setOutputRouting beyond 20 is still sent", [](auto& c) { return c.setOutputRouting(2, 21); }, 1, 21, 21,
       0, {2}},
      {"setResetRouting", [](auto& c) { return c.setResetRouting(true); }, 1, 44, 0, 0, {1}},
      {"setMaxDelayInSystem", [](auto& c) { return c.setMaxDelayInSystem(true, 3, 0x2A); }, 2, 118, 1, 3, {0x2A}},
      {"setSPDIFReplaces", [](auto& c) { return c.setSPDIFReplaces(1, 2); }, 1, 133, 1, 0, {2}},
      {"setSPDIFMirrors", [](auto& c) { return c.setSPDIFMirrors(0, 1); }, 1, 132, 0, 0, {1}},
      {"setInputDigRefLevel", [](auto& c) { return c.setInputDigRefLevel(4, 2); }, 1, 114, 4, 0, {2}},
      {"setOutputDigRefLevel", [](auto& c) { return c.setOutputDigRefLevel(5, 1); }, 1, 115, 5, 0, {1}},
      {"setAnalogInputType", [](auto& c) { return c.setAnalogInputType(2, 3); }, 1, 1, 2, 0, {3}},
      {"setAnalogOutputType", [](auto& c) { return c.setAnalogOutputType(6, 1); }, 1, 13, 6, 0, {1}},
      {"setSoftLimit", [](auto& c) { return c.setSoftLimit(1, 2); }, 1, 4, 1, 0, {2}},
      {"setPreviousSoftLimit", [](auto& c) { return c.setPreviousSoftLimit(1, 1); }, 1, 142, 1, 0, {1}},
      {"setInsertEnable", [](auto& c) { return c.setInsertEnable(3, true); }, 1, 10, 3, 0, {1}},
      {"setInsert", [](auto& c) { return c.setInsert(3, 5); }, 1, 135, 3, 0, {5}},
      {"setInsertLabel insert 1 goes as index 0", [](auto& c) { return c.setInsertLabel(label, 1); }, 2, 134, 0,
       0, labelBytes},
      {"setInsertLabel insert 8", [](auto& c) { return c.setInsertLabel(label, 8); }, 2, 134, 7, 0, labelBytes},
      {"setInputGroup", [](auto& c) { return c.setInputGroup(0, 2); }, 1, 7, 0, 0, {2}},
      {"setMicGain", [](auto& c) { return c.setMicGain(1, 0x3C); }, 1, 2, 1, 0, {0x3C}},
      {"setInstrumentGain", [](auto& c) { return c.setInstrumentGain(1, 0x20); }, 1, 3, 1, 0, {0x20}},
      {"setPhantomPower", [](auto& c) { return c.setPhantomPower(2, true); }, 1, 5, 2, 0, {1}},
      {"setPhaseInverse", [](auto& c) { return c.setPhaseInverse(2, false); }, 1, 6, 2, 0, {0}},
      {"setHighPassFilter", [](auto& c) { return c.setHighPassFilter(0, true); }, 1, 8, 0, 0, {1}},
      {"setAnalogOutputTrim -10 dB", [](auto& c) { return c.setAnalogOutputTrim(4, 1, -10.0); }, 2, 14, 4, 1,
       {0x9C}},
      {"setAnalogOutputTrim rounds to nearest", [](auto& c) { return c.setAnalogOutputTrim(4, 2, 2.46); }, 2, 14,
       4, 2, {25}},
      {"setAnalogInputTrim", [](auto& c) { return c.setAnalogInputTrim(3, 2, 6.0); }, 2, 112, 3, 2, {60}},
      {"setAnalogInputTrimVariable half-dB steps", [](auto& c) { return c.setAnalogInputTrimVariable(3, -4.5); },
       1, 113, 3, 0, {0xF7}},
      {"setMainOutputMode", [](auto& c) { return c.setMainOutputMode(2); }, 1, 15, 0, 0, {2}},
      {"setActiveSpeakerSet", [](auto& c) { return c.setActiveSpeakerSet(4); }, 1, 16, 0, 0, {4}},
      {"setOutputAttenuation 64 steps", [](auto& c) { return c.setOutputAttenuation(1, 64); }, 1, 17, 1, 0, {64}},
      {"setOutputMute", [](auto& c) { return c.setOutputMute(0, true); }, 1, 18, 0, 0, {1}},
      {"setOutputDim", [](auto& c) { return c.setOutputDim(1, true); }, 1, 19, 1, 0, {1}},
      {"setOutputSumToMono", [](auto& c) { return c.setOutputSumToMono(1, false); }, 1, 20, 1, 0, {0}},
      {"setOpticalPortFormat", [](auto& c) { return c.setOpticalPortFormat(1, 2); }, 1, 26, 1, 0, {2}},
      {"setMixerChannelFaderLevel high byte first",
       [](auto& c) { return c.setMixerChannelFaderLevel(2, 41, 0x0258); }, 2, 50, 41, 2, {0x02, 0x58}},
      {"setMixerChannelPan", [](auto& c) { return c.setMixerChannelPan(4, 39, 0x40); }, 2, 51, 39, 4, {0x40}},
      {"setMixerChannelSolo is not per mixer", [](auto& c) { return c.setMixerChannelSolo(3, 5, true); }, 2, 52,
       5, 0, {1}},
      {"setMixerChannelMute accepts channel 40", [](auto& c) { return c.setMixerChannelMute(1, 40, true); }, 2, 53,
       40, 1, {1}},
      {"setMixerChannelIsVisible", [](auto& c) { return c.setMixerChannelIsVisible(0, 32, true); }, 2, 56, 32, 0,
       {1}},
      {"setMixerChannelIsStereo", [](auto& c) { return c.setMixerChannelIsStereo(1, 2, true); }, 2, 57, 2, 1, {1}},
      {"setMixerChannelSoloSafe", [](auto& c) { return c.setMixerChannelSoloSafe(7, true); }, 2, 58, 7, 0, {1}},
      {"setMixerIsPreFader", [](auto& c) { return c.setMixerIsPreFader(3, true); }, 2, 144, 3, 0, {1}},
      {"setFunctionalTestMode", [](auto& c) { return c.setFunctionalTestMode(2); }, 1, 80, 0, 0, {2}},
      {"setFunctionalTestReadTemperatureSensor",
       [](auto& c) { return c.setFunctionalTestReadTemperatureSensor(3); }, 1, 81, 3, 0, {0}},
      {"restartPSocFirmware", [](auto& c) { return c.restartPSocFirmware(1); }, 1, 99, 0, 0, {1}},
      {"getPersistentProperty", [](auto& c) { return c.getPersistentProperty(Prop::VersionInfo, 5, 0); }, 3, 128,
       5, 0, {}},
      // The fixed senders of the driver link.
      {"setSampleRate", [](auto& c) { return c.setSampleRate(3); }, 1, 41, 0, 0, {3}},
      {"setMeterPeakHold", [](auto& c) { return c.setMeterPeakHold(2); }, 1, 33, 0, 0, {2}},
      {"setMeterOverHold", [](auto& c) { return c.setMeterOverHold(0); }, 1, 34, 0, 0, {0}},
      {"setIdentify", [](auto& c) { return c.setIdentify(true); }, 1, 39, 0, 0, {1}},
      {"setWordClockInputTermination", [](auto& c) { return c.setWordClockInputTermination(false); }, 1, 43, 0, 0,
       {0}},
      {"setMultiUnitSettings sends the role's low byte",
       [](auto& c) { return c.setMultiUnitSettings({true, 0x0102}); }, 2, 102, 0, 0, {1, 0x02}},
  };
}

TEST_F(CommandSetTest, EverySetterBuildsItsPacket) {
  // All rows share one link. takeCalls empties the record, so the count of 1 holds for each row by
  // itself and also shows that a success is not sent twice.
  for (const SetterRow& row : SetterTable()) {
    SCOPED_TRACE(row.name);
    // A setter that refuses ends the whole test, since there would be no packet to look at. The
    // trace above names the row in the failure text.
    ASSERT_TRUE(row.send(*command));
    auto calls = unit->driver->takeCalls();
    ASSERT_EQ(calls.size(), 1u);
    _Quorinth2DriverCommandPacket p = PacketOf(calls[0]);
    EXPECT_EQ(p.leadingWord, 1u);
    EXPECT_EQ(p.messageType, row.type);
    EXPECT_EQ(p.deviceProperty, row.property);
    EXPECT_EQ(p.index1, row.index1);
    EXPECT_EQ(p.index2, row.index2);
    // The length is checked fatally because the next line reads that many bytes from the packet. A
    // length byte can hold up to 255, far more than the data area has.
    ASSERT_EQ(p.dataLength, row.data.size());
    EXPECT_EQ(std::vector<std::uint8_t>(p.data, p.data + p.dataLength), row.data);
  }
}

TEST_F(CommandSetTest, OutOfRangeArgumentsAreRefusedWithoutAPacket) {
  // The limits are not the same for all mixer setters. The highest channel is 41 for the fader, 40
  // for mute and 39 for pan, solo, visible, stereo and solo-safe; the highest mixer is 4. Trims
  // must fit a signed byte after scaling: 12.8 dB gives 128, one above 127, and -64.5 dB in half
  // steps gives -129, one below -128. A NaN has to be stopped before it is converted, as C++
  // defines no integer result for it.
  const std::vector<std::pair<const char*, std::function<bool(Kesto2TCommand&)>>> refused = {
      {"attenuation 65", [](auto& c) { return c.setOutputAttenuation(1, 65); }},
      {"insert label 0", [](auto& c) { return c.setInsertLabel("x", 0); }},
      {"insert label 9", [](auto& c) { return c.setInsertLabel("x", 9); }},
      {"fader channel 42", [](auto& c) { return c.setMixerChannelFaderLevel(0, 42, 1); }},
      {"fader mixer 5", [](auto& c) { return c.setMixerChannelFaderLevel(5, 0, 1); }},
      {"pan channel 40", [](auto& c) { return c.setMixerChannelPan(0, 40, 1); }},
      {"solo channel 40", [](auto& c) { return c.setMixerChannelSolo(0, 40, true); }},
      {"solo mixer 5", [](auto& c) { return c.setMixerChannelSolo(5, 0, true); }},
      {"mute channel 41", [](auto& c) { return c.setMixerChannelMute(0, 41, true); }},
      {"visible channel 40", [](auto& c) { return c.setMixerChannelIsVisible(0, 40, true); }},
      {"stereo channel 40", [](auto& c) { return c.setMixerChannelIsStereo(0, 40, true); }},
      {"solo-safe channel 40", [](auto& c) { return c.setMixerChannelSoloSafe(40, true); }},
      {"pre-fader mixer 5", [](auto& c) { return c.setMixerIsPreFader(5, true); }},
      {"output trim beyond a signed byte", [](auto& c) { return c.setAnalogOutputTrim(0, 0, 12.8); }},
      {"input trim not a number", [](auto& c) { return c.setAnalogInputTrim(0, 0, std::nan("")); }},
      {"variable trim beyond a signed byte", [](auto& c) { return c.setAnalogInputTrimVariable(0, -64.5); }},
      {"get request for an unnamed property",
       [](auto& c) { return c.getPersistentProperty(static_cast<Prop>(9), 0, 0); }},
      {"set of an unnamed property", [](auto& c) { return c._sendCommand(static_cast<Prop>(200), UInt8{1}); }},
  };
  for (const auto& [name, send] : refused) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(send(*command));
    // The record is not emptied between rows, so one packet sent by an earlier row would fail
    // every row after it.
    EXPECT_EQ(unit->driver->callCount(), 0u);
  }
  // The reset-all of the functional test sends nothing and succeeds.
  EXPECT_TRUE(command->setFunctionalTestResetAll());
  EXPECT_EQ(unit->driver->callCount(), 0u);
}

TEST_F(CommandSetTest, GetAllCarriesZerosAfterItsMessageType) {
  ASSERT_TRUE(command->getAllPersistentProperties());
  auto calls = unit->driver->takeCalls();
  ASSERT_EQ(calls.size(), 1u);
  // The request goes out as a whole packet although it carries no data. The 120 bytes are 12 bytes
  // of header, the length byte and 107 bytes of data area. The check is fatal because the lines
  // below index into the block.
  ASSERT_EQ(calls[0].input.size(), 120u);
  EXPECT_EQ(calls[0].input[0], 1);  // leading word 1, little-endian
  EXPECT_EQ(calls[0].input[8], kCommandMessageGetAll);
  // The remaining bytes include the property, the indices and the length, so nothing undefined
  // reaches the driver.
  for (std::size_t i = 9; i < 120; ++i) EXPECT_EQ(calls[0].input[i], 0) << "byte " << i;
}

TEST_F(CommandSetTest, InsertLabelReadsAShortTextOnlyUpToItsEnd) {
  // The label buffer of a short text ends inside the 24 bytes.
  char shortLabel[3] = {'H', 'i', '\0'};
  // Copying a fixed 24 bytes would read 21 bytes past this array, so the setter has to stop at the
  // terminating zero.
  ASSERT_TRUE(command->setInsertLabel(shortLabel, 2));
  _Quorinth2DriverCommandPacket p = PacketOf(unit->driver->takeCalls().at(0));
  // The length tells the size of the label field, not of the text: it stays 24 for two characters.
  EXPECT_EQ(p.dataLength, 24);
  EXPECT_EQ(p.data[0], 'H');
  EXPECT_EQ(p.data[1], 'i');
  for (int i = 2; i < 24; ++i) EXPECT_EQ(p.data[i], 0);
}

TEST_F(CommandSetTest, ADataBlockLongerThanThePacketIsRefused) {
  // 108 is one more than the data area of a packet holds.
  std::vector<UInt8> block(108, 0xAB);
  EXPECT_FALSE(command->_sendCommand(Prop::InsertLabel, 0, static_cast<UInt32>(block.size()), block.data()));
  // The firmware path has the same limit and also refuses instead of cutting the block short.
  EXPECT_FALSE(command->sendFirmwareUpdatePacket(block.data(), 108));
  EXPECT_EQ(unit->driver->callCount(), 0u);
  // 107 bytes are the most that fit, and they are accepted. This comes after the count of 0
  // because it does send a packet.
  EXPECT_TRUE(command->_sendCommand(Prop::InsertLabel, 0, 107, block.data()));
}

TEST_F(CommandSetTest, ADriverRefusalIsReportedAsFalse) {
  // This status answers every call, so the retries cannot end in a success. The setter gives false
  // once they are used up, and the caller does not learn which status it was.
  unit->driver->persistentResult = kIOReturnNotResponding;
  EXPECT_FALSE(command->setPhantomPower(0, true));
}

}  // namespace
