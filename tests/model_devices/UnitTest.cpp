// A unit addresses everything through the system device with its number in
// the element's top byte, and shares the system-wide wrappers of its parent.

#include "DeviceTestSupport.h"

namespace {

// The top byte is the unit number used in addresses. The low bytes differ as well, so an id
// leaking into an element would be visible.
constexpr UInt32 kUnitUnitA = 0x01000021;
constexpr UInt32 kUnitUnitB = 0x02000022;

class UnitTest : public DeviceModelTest {
 protected:
  // The index is the list's size before the unit is added, so the first unit gets 0 and the second
  // gets 1.
  std::shared_ptr<AudioSubDevice> attach(const std::shared_ptr<AudioDevice>& device, UInt32 id) {
    auto unit = AudioSubDevice::create(id, device, static_cast<int>(device->subDevices.size()));
    device->subDevices.push_back(unit);
    unit->initMetering();
    return unit;
  }
};

TEST_F(UnitTest, ChannelAndUnitAddresses) {
  auto device = AudioDevice::create(kDevice);
  auto unit = attach(device, kUnitUnitA);
  auto unitInput3 = AudioInputChannel::create(unit, 3);
  auto deviceInput3 = AudioInputChannel::create(device, 3);
  auto unitOutput3 = AudioOutputChannel::create(unit, 3);

  struct Case {
    const char* what;
    std::shared_ptr<AudioObject> object;
    OptionalUInt32 scope;
    OptionalUInt32 element;
    UInt32 expectedScope;
    UInt32 expectedElement;
  };
  // An absent scope or element falls back to the object's own. The top byte is always the unit's:
  // 0x05000003 loses its 0x05 and becomes 0x01000003, while the bits below pass unchanged, so
  // 0x00040003 becomes 0x01040003.
  const Case cases[] = {
      {"unit input 3", unitInput3, std::nullopt, std::nullopt, kInpt, 0x01000003},
      {"device input 3", deviceInput3, std::nullopt, std::nullopt, kInpt, 3},
      {"unit output 3", unitOutput3, std::nullopt, std::nullopt, kOutp, 0x01000003},
      {"explicit scope kept", unitOutput3, kGlob, std::nullopt, kGlob, 0x01000003},
      {"unit, no element", unit, std::nullopt, std::nullopt, kGlob, 0x01000000},
      {"a caller's top byte is replaced", unit, std::nullopt, 0x05000003, kGlob, 0x01000003},
      {"mixer bits pass below the unit byte", unitInput3, kGlob, 0x00040003, kGlob, 0x01040003},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The selector does not matter here: only the address is built and nothing is sent to the
    // server.
    auto a = c.object->audioObjectPropertyAddress(FourCC("AEab"), c.scope, c.element);
    EXPECT_EQ(a.mScope, c.expectedScope);
    EXPECT_EQ(a.mElement, c.expectedElement);
    EXPECT_EQ(c.object->audioObjectID(), kDevice) << "every call goes to the system device";
  }

  // A wrapper of the unit's input reads that channel of that unit.
  server->setCustomValue<UInt32>(kDevice, FourCC("AEph"), 1, kInpt, 0x01000003);
  EXPECT_EQ(unitInput3->phantomPower()->value(), true);
  // The same channel number on the device is element 3 without a unit byte. Nothing is scripted
  // there, so it must not pick up the unit's value.
  EXPECT_FALSE(deviceInput3->phantomPower()->value().has_value());
  server->clearCounts();
  unitInput3->phantomPower()->setValue(false);
  auto writes = server->writesOf(FourCC("AEph"));
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].objectID, kDevice);
  EXPECT_EQ(writes[0].address.mScope, kInpt);
  EXPECT_EQ(writes[0].address.mElement, 0x01000003u);
}

TEST_F(UnitTest, UnitNameIsItsOwnProperty) {
  server->setCustomString(kDevice, FourCC("AUna"), "Kesto2T1MicPre8", kGlob, 0x02000000);
  server->setString(kDevice, FourCC("lnam"), "Marivane I/O");
  auto device = AudioDevice::create(kDevice);
  auto unit = AudioSubDevice::create(kUnitUnitB, device, 0);
  EXPECT_EQ(unit->name()->value(), "Kesto2T1MicPre8");
  // Both getters return one wrapper, so a listener added through either sees the same changes.
  EXPECT_EQ(unit->name(), unit->_subname());
  EXPECT_EQ(unit->subDeviceIndex(), 0);
  // Only a unit has a position in the list; the system device answers absent and not 0, which
  // would look like the first unit.
  EXPECT_FALSE(device->subDeviceIndex().has_value());
}

TEST_F(UnitTest, SystemWideMembersAreTheParentsWrappers) {
  auto device = AudioDevice::create(kDevice);
  EXPECT_EQ(device->numberOfMixers(), 0) << "no unit yet";
  auto a = attach(device, kUnitUnitA);
  auto b = attach(device, kUnitUnitB);
  EXPECT_EQ(device->numberOfMixers(), 5);
  EXPECT_EQ(a->numberOfMixers(), 5);

  // These checks compare pointers, not values. Equal values in separate wrappers would not be
  // enough, because listeners and cached values belong to the wrapper.
  EXPECT_EQ(a->sampleRate(), b->sampleRate());
  EXPECT_EQ(a->sampleRate(), device->sampleRate());
  EXPECT_EQ(a->talkBackOn(), device->talkBackOn());
  EXPECT_EQ(a->remoteButtonAssignment(), b->remoteButtonAssignment());
  EXPECT_EQ(a->_controlFocus(), device->_controlFocus());
  // Per-unit members are the unit's own.
  EXPECT_NE(a->speakerSet(), b->speakerSet());
  EXPECT_NE(a->mainOutMode(), device->mainOutMode());

  // A closure registered through one unit runs for a change seen by the other.
  server->setRaw<Float64>(kDevice, FourCC("nsrt"), 48000.0);
  int calls = 0;
  // The listener is registered through unit a and the value is later read through unit b. Both
  // work only because each unit returns the parent's wrapper.
  a->talkBackOn()->addChangeNotificationForName("PravenaControl", [&] { ++calls; });
  server->setCustomValue<UInt32>(kDevice, FourCC("AEDs"), 1, kGlob, 6);
  notice(FourCC("AEDs"), kGlob, 6);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(b->talkBackOn()->value(), true);

  EXPECT_TRUE(device->isMultiUnitSystem());
  EXPECT_TRUE(a->isMultiUnitSystem());
}

TEST_F(UnitTest, AUnitWhoseParentIsGoneAnswersAbsentValues) {
  auto device = AudioDevice::create(kDevice);
  auto unit = AudioSubDevice::create(kUnitUnitA, device, 0);
  // This releases the last owning pointer. A unit must not keep its parent alive, or the device
  // would survive here and the checks below would fail.
  device.reset();
  EXPECT_EQ(unit->audioObjectID(), 0u);
  EXPECT_FALSE(unit->isMultiUnitSystem());
  EXPECT_FALSE(unit->micPreInstalled());
  EXPECT_FALSE(unit->controlFocus().has_value());
  // Passed-on settings come back as null pointers, so code that may outlive the device has to test
  // the pointer before using it.
  EXPECT_EQ(unit->sampleRate(), nullptr);
  EXPECT_EQ(unit->peakHoldMode(), nullptr);
  EXPECT_TRUE(unit->remoteButtonAssignment().empty());
  EXPECT_FALSE(unit->peakMode().has_value());
  // A channel of the unit answers without its hold modes.
  auto input = AudioInputChannel::create(unit, 1);
  EXPECT_FALSE(input->peakMode().has_value());
}

TEST_F(UnitTest, ControlFocusIsTheParentsValue) {
  server->setCustomValue<UInt32>(kDevice, FourCC("AEDs"), 0xFFFFFFFFu, kGlob, 9);
  auto device = AudioDevice::create(kDevice);
  auto unit = attach(device, kUnitUnitA);
  // The raw value 0xFFFFFFFF is widened to a signed 64-bit number and stays positive. Code that
  // compares it with -1 would find no match.
  EXPECT_EQ(unit->controlFocus(), 4294967295LL) << "no focus chosen reads as a large number";
  server->setCustomValue<UInt32>(kDevice, FourCC("AEDs"), 4, kGlob, 9);
  notice(FourCC("AEDs"), kGlob, 9);
  EXPECT_EQ(unit->controlFocus(), 4);

  // Nothing is scripted for this object id, so the focus cannot be read. A living device then
  // answers 0, whereas a unit without its parent answers absent.
  auto bare = AudioDevice::create(kDevice + 1);
  EXPECT_EQ(bare->controlFocus(), 0) << "a device reads 0 while the value is unknown";
}

}  // namespace
