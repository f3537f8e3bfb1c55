// The Thunderbolt unit base: the send and dirty rules over the change
// contexts, sample rate, meter holds, identify and word-clock termination,
// and the routing of property calls to the unit's own object.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../support/ChangeRules.h"
#include "../support/CommandPackets.h"
#include "../support/UnitBaseStandIn.h"
#include "RecordingDelegate.h"
#include "ZelnarTBTAudioDevice.h"

namespace {

// A command set that records the packets instead of calling the driver.
class RecordingCommand : public ZelnarTBTCommand {
 public:
  RecordingCommand() : ZelnarTBTCommand(0) {}
  struct Sent {
    UInt8 type;
    _MarivaneIO2DeviceProperty property;
    UInt8 data0;
  };
  std::vector<Sent> sent;
  bool _sendIOKitCommand(UInt8 messageType, _MarivaneIO2DeviceProperty property, UInt8, UInt8, UInt32 length,
                         const void* data) override {
    // Only the first payload byte is kept. A packet of length 0 is recorded with 0, so data is not
    // read when there is no payload.
    sent.push_back({messageType, property, length > 0 ? static_cast<const UInt8*>(data)[0] : UInt8(0)});
    return true;
  }
};

class TestUnit : public standins::CommandUnit {
 public:
  // The base gets the address of command before that member is constructed, so its constructor may
  // only store the pointer. Calls that could send belong in this body, where command is ready.
  explicit TestUnit(ZelnarPlugInDelegate* delegate) : CommandUnit(delegate, &command) {
    _initializeZelnarTBTAudioDevice();
    initialize({0x01000000}, 4);
  }

  RecordingCommand command;
};

TEST(UnitBase, SendAndDirtyRulesOverTheChangeContexts) {
  // Every context of the shared table, and one the unit does not know.
  std::vector<changerules::Row> rows(std::begin(changerules::kRows), std::end(changerules::kRows));
  rows.push_back({static_cast<_eChangeContext>(9), false, true, false});
  for (const changerules::Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "context " << static_cast<int>(row.context) << " changed " << row.changed);
    EXPECT_EQ(ZelnarTBTAudioDevice::needToSetHardware(row.context, row.changed), row.sends);

    // The same rule as a setter applies it: word-clock termination starts on.
    RecordingDelegate delegate;
    // A new unit for each row starts with no packets and no dirty marks, so the counts below
    // belong to one call.
    TestUnit unit(&delegate);
    // Since termination starts on, passing !row.changed produces the case wanted. A changed row
    // sets false, a real change, and the byte sent is 0; an unchanged row sets true again, and if
    // that is sent the byte is 1. The setter returns true in both cases, sent or not.
    ASSERT_TRUE(unit._setWordClockInputTermination(!row.changed, 0, row.context));
    EXPECT_EQ(unit.getWordClockInputTermination(), !row.changed);
    EXPECT_EQ(unit.command.sent.size(), row.sends ? 1u : 0u);
    if (row.sends) {
      EXPECT_EQ(unit.command.sent[0].property, _MarivaneIO2DeviceProperty::WordClockInputTermination);
      EXPECT_EQ(unit.command.sent[0].data0, row.changed ? 0 : 1);
    }
    EXPECT_EQ(unit.dirtyMarks, row.dirties ? 1 : 0);
  }
}

TEST(UnitBase, SampleRateIsRefusedUnchangedUnlessForced) {
  RecordingDelegate delegate;
  TestUnit unit(&delegate);
  EXPECT_EQ(unit.getSampleRate(), kSampleRateNone);
  EXPECT_TRUE(unit.setSampleRate(kSampleRate48000, false));
  // The rate is already 48000 after the first call, so the same value returns false here; with the
  // force argument true it is accepted again.
  EXPECT_FALSE(unit.setSampleRate(kSampleRate48000, false));
  EXPECT_TRUE(unit.setSampleRate(kSampleRate48000, true));
  EXPECT_EQ(unit.getSampleRate(), kSampleRate48000);
  EXPECT_TRUE(unit.command.sent.empty()) << "the base sends no rate";
}

TEST(UnitBase, MeterHoldsSendAndNotifyOnlyOnChange) {
  RecordingDelegate delegate;
  TestUnit unit(&delegate);
  // A hold of 1 is what the unit starts with, so setting it returns true but neither sends nor
  // notifies. The 3 below is a change and does both.
  EXPECT_TRUE(unit.setMeterPeakHold(1, 0, false));
  EXPECT_TRUE(unit.command.sent.empty());
  EXPECT_TRUE(delegate.notices.empty());

  EXPECT_TRUE(unit.setMeterPeakHold(3, 0, false));
  ASSERT_EQ(unit.command.sent.size(), 1u);
  EXPECT_EQ(unit.command.sent[0].property, _MarivaneIO2DeviceProperty::MeterPeakHold);
  EXPECT_TRUE(delegate.has("AEs6"));

  EXPECT_TRUE(unit.setMeterOverHold(2, 0, true));
  // The peak hold packet is still in the list, so a size of 1 means this call added none. The
  // notice still goes out.
  EXPECT_EQ(unit.command.sent.size(), 1u) << "a change from the hardware is not sent back";
  EXPECT_TRUE(delegate.has("AEs5"));
  EXPECT_EQ(unit.getMeterOverHold(), 2u);
}

TEST(UnitBase, IdentifyPacketNotifiesWithoutSending) {
  RecordingDelegate delegate;
  TestUnit unit(&delegate);
  const _Quorinth2DriverCommandPacket packet = packets::Report(_MarivaneIO2DeviceProperty::Identify, 0, 0, {1});
  EXPECT_EQ(unit.packetFromHardwareArrived(&packet), 0);
  EXPECT_TRUE(unit.getIdentify());
  EXPECT_TRUE(delegate.has("iden"));
  EXPECT_TRUE(delegate.has("AEbb"));
  EXPECT_TRUE(unit.command.sent.empty());

  // The packet already left an "iden" notice, so without clearing, the last check would pass
  // whatever _setIdentify does.
  delegate.notices.clear();
  EXPECT_TRUE(unit._setIdentify(false, 0, false));
  ASSERT_EQ(unit.command.sent.size(), 1u);
  EXPECT_EQ(unit.command.sent[0].property, _MarivaneIO2DeviceProperty::Identify);
  EXPECT_TRUE(delegate.has("iden"));
}

TEST(UnitBase, PropertyCallsServeOnlyTheUnitsOwnObject) {
  RecordingDelegate delegate;
  TestUnit unit(&delegate);
  const AudioObjectPropertyAddress classAddress{kAudioObjectPropertyClass, kAudioObjectPropertyScopeGlobal, 0};
  UInt32 value = 0;
  // Starting at 99 shows that the call on the foreign object really writes 0 to the size.
  UInt32 size = 99;
  EXPECT_EQ(unit.getPropertyData(0x02000000, 0, &classAddress, 0, nullptr, 4, &size, &value), 0);
  EXPECT_EQ(size, 0u) << "a foreign object answers with nothing written";
  EXPECT_EQ(unit.getPropertyDataSize(0x02000000, 0, &classAddress, 0, nullptr), 0u);
  EXPECT_FALSE(unit.hasProperty(0x02000000, 0, &classAddress));

  EXPECT_EQ(unit.getPropertyData(0x01000000, 0, &classAddress, 0, nullptr, 4, &size, &value), 0);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(value, FourCC("APCp"));
  const AudioObjectPropertyAddress custom{FourCC("AEzz"), kAudioObjectPropertyScopeGlobal, 0};
  // An unknown selector on the unit's own object is an error, whereas a foreign object gets status
  // 0 and a size of 0.
  EXPECT_EQ(unit.getPropertyData(0x01000000, 0, &custom, 0, nullptr, 8, &size, &value),
            kAudioHardwareUnknownPropertyError);
}

TEST(UnitBase, IOOperationsAndChainOrderOfEqualSwitches) {
  RecordingDelegate delegate;
  TestUnit unit(&delegate);
  struct {
    UInt32 operation;
    bool willDo;
  } const rows[] = {{FourCC("read"), true}, {FourCC("rite"), true}, {FourCC("mixo"), false}, {FourCC("cycl"), false}};
  for (const auto& row : rows) {
    Boolean willDo = 9, inPlace = 9;
    // The status is 0 even for operations the unit will not do. The answer is in willDo, which
    // starts at 9 so that the false rows pass only if the call writes it.
    EXPECT_EQ(unit.willDoIOOperation(0, row.operation, &willDo, &inPlace), 0);
    EXPECT_EQ(willDo != 0, row.willDo) << FourCCString(row.operation);
    EXPECT_TRUE(inPlace);
  }
  // Comparing a unit with itself makes a tie, which counts as closer to the Mac and not as further
  // from it.
  EXPECT_TRUE(ZelnarTBTAudioDevice::isCloserToMac(&unit, &unit));
  EXPECT_FALSE(unit.isFurtherFromMac(&unit));
}

}  // namespace
