// Every device-level setting wrapper with its address, the remote-control
// assignments, the computed members and the removal of an offline unit.

#include "DeviceTestSupport.h"
#include "ZelnarSharedConstants.h"

namespace {

// The number of the test unit, placed in the top byte of a property element. A setting that the
// unit keeps for itself at element 2 is therefore expected at 0x02000002.
constexpr UInt32 kSettingsUnitByte = 0x02000000;
// Only the top byte of this id reaches an address. The low 0x22 must not show up there: a unit
// setting at element 0 is expected at 0x02000000, not 0x02000022.
constexpr UInt32 kSettingsUnitB = kSettingsUnitByte | 0x22;

class DeviceSettingsTest : public DeviceModelTest {};

// Each getter is called on a unit, never on the device, so one pass checks both kinds of setting:
// those the unit passes on from its device and those it owns. A wrong owner would send the request
// to the wrong element.
TEST_F(DeviceSettingsTest, EverySettingHasItsSelectorElementAndScope) {
  using Get = std::function<std::shared_ptr<CoreAudioProperty>(AudioDevice&)>;
  struct Row {
    const char* member;
    Get get;
    const char* selector;
    UInt32 element;
    UInt32 scope;
    // This decides two expectations at once: which object owns the wrapper, and whether the unit
    // byte is part of the element.
    bool handedOn;              // a unit answers with its device's wrapper
    // When this is null the row is not checked as a triplet, and the names selector below is not
    // looked at either.
    const char* ids = nullptr;  // triplet partners
    const char* names = nullptr;
  };
  // Some selectors occur in several rows and are told apart by the element alone. AEDs serves
  // elements 3, 6, 9 and 13, and AESs serves 0 and 1. Sharing can differ too: AESs element 0
  // belongs to the device, while element 1 stays with the unit.
  const Row rows[] = {
      {"sampleRate", [](AudioDevice& d) { return d.sampleRate(); }, "nsrt", 0, kGlob, true},
      {"clockSource", [](AudioDevice& d) { return d.clockSource(); }, "csrc", 0, kGlob, true, "csc#", "lcsn"},
      {"masterDevice", [](AudioDevice& d) { return d.masterDevice(); }, "Amdi", 0, kGlob, true, "Amdl", "Amni"},
      {"systemStatusText", [](AudioDevice& d) { return d.systemStatusText(); }, "AEs3", 0, kGlob, true},
      {"peakHoldMode", [](AudioDevice& d) { return d.peakHoldMode(); }, "AEs6", 0, kGlob, true},
      {"overHoldMode", [](AudioDevice& d) { return d.overHoldMode(); }, "AEs5", 0, kGlob, true},
      {"keyboardVolumeControls", [](AudioDevice& d) { return d.keyboardVolumeControls(); }, "AEmo", 0, kGlob, true,
       "AEos", "AEon"},
      {"autoLaunch", [](AudioDevice& d) { return d.autoLaunch(); }, "AEac", 0, kGlob, true},
      {"snapShot", [](AudioDevice& d) { return d.snapShot(); }, "AESs", 0, kGlob, true},
      {"_snapShotCheck", [](AudioDevice& d) { return d._snapShotCheck(); }, "AESs", 1, kGlob, false},
      {"snapShotDirty", [](AudioDevice& d) { return d.snapShotDirty(); }, "AESd", 0, kGlob, true},
      {"versionInfo", [](AudioDevice& d) { return d.versionInfo(); }, "AEt1", 0, kGlob, true},
      {"clearPeakOverMeters", [](AudioDevice& d) { return d.clearPeakOverMeters(); }, "AEpc", 0, kGlob, true},
      {"talkBackOn", [](AudioDevice& d) { return d.talkBackOn(); }, "AEDs", 6, kGlob, true},
      {"talkBackDestination", [](AudioDevice& d) { return d.talkBackDestination(); }, "Atdi", 0, kGlob, true, "Atdl",
       "Atdn"},
      {"talkBackSource", [](AudioDevice& d) { return d.talkBackSource(); }, "Atsi", 0, kGlob, true, "Atsl", "Atsn"},
      {"remoteButtonFunction", [](AudioDevice& d) { return d.remoteButtonFunction(); }, "AEgi", 0, kGlob, true, "AEgl",
       "AEgn"},
      {"_controlFocus", [](AudioDevice& d) { return d._controlFocus(); }, "AEDs", 9, kGlob, true},
      {"remoteReferenceLevel", [](AudioDevice& d) { return d.remoteReferenceLevel(); }, "AEDs", 13, kGlob, true},
      {"spdifReplaceModule1", [](AudioDevice& d) { return d.spdifReplaceModule1(); }, "AEs0", 0, kGlob, false, "AEs1",
       "AEs2"},
      {"spdifReplaceModule2", [](AudioDevice& d) { return d.spdifReplaceModule2(); }, "AEsG", 0, kGlob, false, "AEsH",
       "AEsI"},
      {"spdifMirrorsModule1", [](AudioDevice& d) { return d.spdifMirrorsModule1(); }, "AEs7", 0, kGlob, false, "AEs8",
       "AEs9"},
      {"spdifMirrorsModule2", [](AudioDevice& d) { return d.spdifMirrorsModule2(); }, "AEsJ", 0, kGlob, false, "AEsK",
       "AEsL"},
      {"mainOutMode", [](AudioDevice& d) { return d.mainOutMode(); }, "AEog", 1, kGlob, false, "AEoh", "AEoj"},
      {"auxOutSource", [](AudioDevice& d) { return d.auxOutSource(); }, "AErO", 2, kOutp, false, "AErI", "AERN"},
      {"speakerSet", [](AudioDevice& d) { return d.speakerSet(); }, "AEDs", 3, kGlob, false},
      {"offline", [](AudioDevice& d) { return d.offline(); }, "Afln", 0, kGlob, false},
      {"identify", [](AudioDevice& d) { return d.identify(); }, "AEbb", 0, kGlob, false},
      {"analogToOpticalOut", [](AudioDevice& d) { return d.analogToOpticalOut(); }, "AA2o", 0, kGlob, false},
  };

  // The local pointer has to keep the device alive for the whole loop, because a unit whose device
  // is gone answers null for the settings it passes on.
  auto device = AudioDevice::create(kDevice);
  auto unit = AudioSubDevice::create(kSettingsUnitB, device, 0);
  device->subDevices.push_back(unit);
  for (const auto& row : rows) {
    // A failed ASSERT leaves the test body, so the rows after it are not tried. The trace names
    // the row at which that happened.
    SCOPED_TRACE(row.member);
    auto wrapper = row.get(*unit);
    ASSERT_NE(wrapper, nullptr);
    // This compares pointers, so a second wrapper with equal contents would fail. Callers depend
    // on the identity: a listener added through one call must sit on the object that the next call
    // returns.
    EXPECT_EQ(wrapper, row.get(*unit)) << "made once";
    EXPECT_EQ(wrapper->selector(), Code(row.selector));
    auto owner = wrapper->owner();
    ASSERT_NE(owner, nullptr);
    // The cast gives both arms the base type, so that a device and a unit can be compared with the
    // owner in one expression.
    EXPECT_EQ(owner, row.handedOn ? std::static_pointer_cast<AudioObject>(device) : unit);
    // The owner builds the address from the wrapper's parts. Going through it, instead of reading
    // the wrapper's element directly, puts the step that adds the unit byte under test.
    auto address = owner->audioObjectPropertyAddress(wrapper->selector(), wrapper->scope(), wrapper->element());
    EXPECT_EQ(address.mScope, row.scope);
    // For auxOutSource this is 2 | 0x02000000 = 0x02000002. For talkBackOn, which is the device's,
    // it stays 6.
    EXPECT_EQ(address.mElement, row.element | (row.handedOn ? 0u : kSettingsUnitByte));
    // Even a unit that owns its wrapper talks to the system device; only the element tells the
    // units apart.
    EXPECT_EQ(owner->audioObjectID(), kDevice);
    if (row.ids) {
      // The getters return the base type, so the cast is also the check that this setting really
      // was made as a triplet.
      auto triplet = std::dynamic_pointer_cast<CoreAudioTripletProperty>(wrapper);
      ASSERT_NE(triplet, nullptr);
      EXPECT_EQ(triplet->idsArraySelector(), Code(row.ids));
      EXPECT_EQ(triplet->stringForIDsSelector(), Code(row.names));
    }
  }
}

TEST_F(DeviceSettingsTest, RemoteAssignmentsAreNineWrappersInElementOrder) {
  // The values have to be in place before the wrappers are made, since a wrapper reads when it is
  // created. Each element gets its own value, 10 to 18, so two wrappers in the wrong order would
  // be noticed.
  for (UInt32 e = 0; e < 9; ++e) server->setCustomValue<UInt32>(kDevice, FourCC("AErb"), 10 + e, kGlob, e);
  auto device = AudioDevice::create(kDevice);
  auto list = device->remoteButtonAssignment();
  ASSERT_EQ(list.size(), 9u);
  for (UInt32 e = 0; e < 9; ++e) {
    SCOPED_TRACE(e);
    EXPECT_EQ(list[e]->element(), e);
    EXPECT_EQ(list[e]->value(), 10 + e);
  }
  // The count is taken after the values have been used, so any later increase can only come from
  // asking for the list again.
  int reads = server->dataReads(FourCC("AErb"));
  EXPECT_EQ(device->remoteButtonAssignment(), list);
  EXPECT_EQ(server->dataReads(FourCC("AErb")), reads) << "the list is made once";
}

TEST_F(DeviceSettingsTest, AWrapperReadsThePlugInOnceAtCreation) {
  server->setCustomString(kDevice, FourCC("AEs3"), "Locked");
  auto device = AudioDevice::create(kDevice);
  EXPECT_EQ(device->systemStatusText()->value(), "Locked");
  EXPECT_EQ(device->systemStatusText()->value(), "Locked");
  // One read covers the creation and both value() calls. The second call returns the same wrapper
  // and the value comes from its cache.
  EXPECT_EQ(server->dataReads(FourCC("AEs3")), 1);
}

// Both answers are computed from the device's subDevices list and the unit names, so the test
// changes the list step by step and asks again after each step.
TEST_F(DeviceSettingsTest, UnitCountAndMicrophonePreamplifier) {
  auto device = AudioDevice::create(kDevice);
  EXPECT_FALSE(device->isMultiUnitSystem());
  EXPECT_FALSE(device->micPreInstalled());
  // A unit's name is stored at the element that holds only its unit byte, here 0x01000000 for the
  // unit with id 0x01000021.
  server->setCustomString(kDevice, FourCC("AUna"), "Kesto2T1Analog8AES8", kGlob, 0x01000000);
  server->setCustomString(kDevice, FourCC("AUna"), "Kesto2T1Analog16", kGlob, 0x02000000);
  device->subDevices.push_back(AudioSubDevice::create(0x01000021, device, 0));
  // A single unit does not make a multi-unit system; the answer turns true with the second one.
  EXPECT_FALSE(device->isMultiUnitSystem());
  device->subDevices.push_back(AudioSubDevice::create(0x02000022, device, 1));
  EXPECT_TRUE(device->isMultiUnitSystem());
  EXPECT_FALSE(device->micPreInstalled());

  // Only the second unit ends with the preamplifier module's name.
  auto withMicPre = AudioDevice::create(kDevice);
  // The second system uses unit bytes 3 and 4, so the names scripted for the first two units stay
  // as they are.
  server->setCustomString(kDevice, FourCC("AUna"), "Kesto2T1Analog16", kGlob, 0x03000000);
  server->setCustomString(kDevice, FourCC("AUna"), "Kesto2T1Analog162MicPre8", kGlob, 0x04000000);
  withMicPre->subDevices.push_back(AudioSubDevice::create(0x03000023, withMicPre, 0));
  withMicPre->subDevices.push_back(AudioSubDevice::create(0x04000024, withMicPre, 1));
  EXPECT_TRUE(withMicPre->micPreInstalled());
  // Unit 0 has no preamplifier in its own name. It can only answer true by asking its parent,
  // which looks at all its units.
  EXPECT_TRUE(withMicPre->subDevices[0]->micPreInstalled()) << "a unit answers for its system";
}

TEST_F(DeviceSettingsTest, DeleteOfflineDeviceWritesTheGuardOnlyForAnOfflineUnit) {
  auto device = AudioDevice::create(kDevice);
  // The three units cover the three states of the flag: 0 is online, 1 is offline, and the unit
  // with byte 0x03 gets no value at all, so its flag stays unknown.
  server->setCustomValue<UInt32>(kDevice, FourCC("Afln"), 0, kGlob, 0x01000000);
  server->setCustomValue<UInt32>(kDevice, FourCC("Afln"), 1, kGlob, kSettingsUnitByte);
  auto online = AudioSubDevice::create(0x01000021, device, 0);
  auto offline = AudioSubDevice::create(kSettingsUnitB, device, 1);
  auto unread = AudioSubDevice::create(0x03000023, device, 2);

  online->deleteOfflineDevice();
  unread->deleteOfflineDevice();
  EXPECT_TRUE(server->writesOf(FourCC("Afln")).empty()) << "online or unread: nothing is sent";

  offline->deleteOfflineDevice();
  auto writes = server->writesOf(FourCC("Afln"));
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].objectID, kDevice);
  EXPECT_EQ(writes[0].address.mElement, kSettingsUnitByte) << "the request names the unit";
  // The payload is a reference to a Core Foundation object, which takes 8 bytes on a 64-bit
  // system. The 4-byte number is inside that object, and the next check unpacks it.
  EXPECT_EQ(writes[0].dataSize, 8u);
  EXPECT_EQ(lastWrittenUInt32(FourCC("Afln")), kZelnarUnitRemovalGuardValue);
  // The cached flag now holds the guard value, so repeating the call sends no second request.
  offline->deleteOfflineDevice();
  EXPECT_EQ(server->writesOf(FourCC("Afln")).size(), 1u) << "the guard is cached after the write";

  // A refused write keeps the flag as it was.
  auto refused = AudioSubDevice::create(0x05000025, device, 3);
  // The unit already exists when its flag is scripted, so this case relies on the flag being read
  // later than the unit's creation.
  server->setCustomValue<UInt32>(kDevice, FourCC("Afln"), 1, kGlob, 0x05000000);
  server->property(kDevice, FourCC("Afln"), kGlob, 0x05000000).refuseWrite = kAudioHardwareIllegalOperationError;
  refused->deleteOfflineDevice();
  // The cache may take the new value only after the server has accepted it. If it changed earlier,
  // the unit would no longer count as offline and the removal could not be tried again.
  EXPECT_EQ(refused->offline()->inner()->value(), 1u);
}

}  // namespace
