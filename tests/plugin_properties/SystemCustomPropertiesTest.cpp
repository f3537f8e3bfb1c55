// The system device's own custom properties.

#include <cstdlib>
#include <filesystem>

#include "PropertiesRig.h"
#include "ZelnarSharedConstants.h"
#include "../support/ProcessDirectory.h"

using namespace proptest;

namespace {

// The system's own snapshot, out of its envelope (null when it gives none).
CFPropertyListRef OwnSnapshot(Quorinth2AudioSystem* s) {
  CFPropertyListRef envelope = nullptr;
  if (GetCustom(s, Addr("AESs"), &envelope) != 0 || envelope == nullptr) return nullptr;
  CFPropertyListRef own = createDictionaryFromCFPropertyList(&envelope);
  CFRelease(envelope);
  return own;
}

}  // namespace

TEST(SystemCustomProperties, RemoteFunctionNames) {
  Rig rig;
  Quorinth2AudioSystem* s = rig.system;
  EXPECT_EQ(GetU32s(s, Addr("AEgl")).size(), 39u);
  EXPECT_EQ(GetText(s, Addr("AEgn"), U32Envelope(38)), "Select Speaker Set 3");
  EXPECT_EQ(GetText(s, Addr("AEgn"), U32Envelope(0)), "None");
  EXPECT_EQ(GetStatus(s, Addr("AEgn"), U32Envelope(39)), kAudioHardwareUnspecifiedError);
  EXPECT_EQ(GetStatus(s, Addr("AEgn")), kAudioHardwareIllegalOperationError);
}

TEST(SystemCustomProperties, ButtonAssignmentsMarkTheSnapshotOnlyWhenTheyChange) {
  Rig rig;
  Quorinth2AudioSystem* s = rig.system;
  EXPECT_EQ(GetU32(s, Addr("AErb", kGlobal, 0)), 15u);
  EXPECT_EQ(GetStatus(s, Addr("AErb", kGlobal, 9)), kAudioHardwareBadObjectError);
  EXPECT_EQ(SetCustom(s, Addr("AErb", kGlobal, 9), U32Envelope(1)), kAudioHardwareIllegalOperationError);

  // The same function again: told, but the snapshot stays clean.
  ASSERT_EQ(SetCustom(s, Addr("AErb", kGlobal, 0), U32Envelope(15)), 0);
  EXPECT_FALSE(s->isSnapshotDirty());
  EXPECT_EQ(rig.owner.count(kSystemID, "AErb", 0), 1u);
  ASSERT_EQ(SetCustom(s, Addr("AErb", kGlobal, 0), U32Envelope(0)), 0);
  EXPECT_TRUE(s->isSnapshotDirty());
  EXPECT_EQ(GetU32(s, Addr("AErb", kGlobal, 0)), 0u);

  // Reading the snapshot clears the flag.
  CFPropertyListRef snapshot = nullptr;
  ASSERT_EQ(GetCustom(s, Addr("AESs"), &snapshot), 0);
  CFRelease(snapshot);
  EXPECT_FALSE(s->isSnapshotDirty());
}

TEST(SystemCustomProperties, SnapshotCompatibilityTest) {
  Rig rig;
  rig.addUnit(1, 1);
  Quorinth2AudioSystem* s = rig.system;

  CFPropertyListRef own = OwnSnapshot(s);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(SetCustom(s, Addr("AESs", kGlobal, 1), XMLEnvelope(own)), 0);

  // The same entries twice: another unit count.
  auto entries = static_cast<CFArrayRef>(CFDictionaryGetValue(static_cast<CFDictionaryRef>(own),
                                                              CFSTR("Devices Persistent Properties")));
  ASSERT_NE(entries, nullptr);
  CFMutableArrayRef doubled = CFArrayCreateMutableCopy(kCFAllocatorDefault, 0, entries);
  CFArrayAppendValue(doubled, CFArrayGetValueAtIndex(entries, 0));
  CFMutableDictionaryRef other = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                           &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(other, CFSTR("Devices Persistent Properties"), doubled);
  EXPECT_EQ(SetCustom(s, Addr("AESs", kGlobal, 1), XMLEnvelope(other)), kAudioHardwareIllegalOperationError);
  // Data that is no dictionary at all.
  const char junk[] = "not a property list";
  EXPECT_EQ(SetCustom(s, Addr("AESs", kGlobal, 1), BytesEnvelope(junk, sizeof junk)),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(SetCustom(s, Addr("AESs", kGlobal, 1), U32Envelope(1)), kAudioHardwareIllegalOperationError);

  // The test saves nothing, also with the read-back of its write that the
  // audio server makes: unsaved changes stay marked.
  s->setSnapshotDirty(true);
  ASSERT_EQ(SetCustom(s, Addr("AESs", kGlobal, 1), XMLEnvelope(own)), 0);
  CFPropertyListRef readBack = nullptr;
  ASSERT_EQ(GetCustom(s, Addr("AESs", kGlobal, 1), &readBack), 0);
  CFRelease(readBack);
  EXPECT_TRUE(s->isSnapshotDirty());
  CFRelease(doubled);
  CFRelease(other);
  CFRelease(own);
}

// A device at a known position that counts the clients it is asked to serve.
class ClientCountingDevice : public ZelnarAudioDevice {
 public:
  ClientCountingDevice(AudioObjectID id, UInt32 position)
      : ZelnarAudioDevice(nullptr, 0, 0, 0, UnitRoleDescription{0, 0, 0, position, 1}, false) {
    audioObjectID_ = id;
  }
  bool _assignAudioObjectIDList(const std::vector<AudioObjectID>&) override { return true; }
  OSStatus addDeviceClient(const AudioServerPlugInClientInfo*) override {
    ++clientsAdded;
    return 0;
  }
  int clientsAdded = 0;
};

TEST(SystemCustomProperties, OnlyTheControlApplicationGetsMeterQueues) {
  Rig rig;
  TestUnit* unit = rig.addUnit(1, 1);
  Quorinth2AudioSystem* s = rig.system;
  AudioServerPlugInClientInfo other{1, 4321, true, CFSTR("com.example.Recorder")};
  EXPECT_EQ(s->addDeviceClient(&other), 0);
  EXPECT_EQ(unit->clientsAdded, 0);
  CFStringRef control = CFStringCreateWithCString(kCFAllocatorDefault, kZelnarControlAppBundleID,
                                                  kCFStringEncodingUTF8);
  AudioServerPlugInClientInfo app{2, 4322, true, control};
  EXPECT_EQ(s->addDeviceClient(&app), 0);
  EXPECT_EQ(unit->clientsAdded, 1);
  // A unit placed while the control application runs gets its queue too,
  // or its meters would stay silent until the application came again.
  ClientCountingDevice* later = rig.adopt(new ClientCountingDevice(0x02000000, 1));
  EXPECT_EQ(later->clientsAdded, 1);
  EXPECT_EQ(s->removeDeviceClient(&app), 0);
  ClientCountingDevice* afterwards = rig.adopt(new ClientCountingDevice(0x03000000, 2));
  EXPECT_EQ(afterwards->clientsAdded, 0);
  CFRelease(control);
}

TEST(SystemCustomProperties, FlagsAndUnitLists) {
  Rig rig;
  rig.addUnit(1, 1);
  Quorinth2AudioSystem* s = rig.system;
  // A popup write sets the flag and tells the host once per change.
  EXPECT_EQ(GetU32(s, Addr("APG4")), 1u);
  ASSERT_EQ(SetCustom(s, Addr("APG4"), U32Envelope(0)), 0);
  ASSERT_EQ(SetCustom(s, Addr("APG4"), U32Envelope(0)), 0);
  EXPECT_EQ(GetU32(s, Addr("APG4")), 0u);
  EXPECT_EQ(rig.owner.count(kSystemID, "APG4", 0), 1u);

  EXPECT_EQ(GetU32s(s, Addr("Amdl")), std::vector<UInt32>{0});
  EXPECT_EQ(GetStatus(s, Addr("Amni"), U32Envelope(1)), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(GetStatus(s, Addr("AEDs", kGlobal, 5)), kAudioHardwareBadObjectError);
  ASSERT_EQ(SetCustom(s, Addr("AEDs", kGlobal, 13), U32Envelope(14)), 0);
  EXPECT_EQ(GetU32(s, Addr("AEDs", kGlobal, 13)), 14u);
  // Word-clock termination is the first unit's.
  EXPECT_EQ(GetU32(s, Addr("AEDs", kGlobal, 1)), 1u);
  // Version information only on elements 0 and 0x400000.
  UInt32 size = 0xDEAD;
  EXPECT_EQ(GetStatus(s, Addr("AEt1", kGlobal, 3), nullptr, &size), 0);
  EXPECT_EQ(size, 0u);
  CFPropertyListRef envelope = nullptr;
  ASSERT_EQ(GetCustom(s, Addr("AEt1"), &envelope), 0);
  auto info = static_cast<CFArrayRef>(createDictionaryFromCFPropertyList(&envelope));
  CFRelease(envelope);
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(CFGetTypeID(info), CFArrayGetTypeID());
  auto root = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(info, 0));
  EXPECT_EQ(Text(static_cast<CFStringRef>(CFDictionaryGetValue(root, CFSTR("name")))), "Zelnar Thunderbolt");
  auto children = static_cast<CFArrayRef>(CFDictionaryGetValue(root, CFSTR("Children")));
  ASSERT_EQ(CFArrayGetCount(children), 3);
  auto plugIn = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(children, 1));
  auto plugInInfo = static_cast<CFDictionaryRef>(CFDictionaryGetValue(plugIn, CFSTR("info")));
  EXPECT_EQ(Text(static_cast<CFStringRef>(CFDictionaryGetValue(plugInInfo, CFSTR("version")))), "0.10.61");
  CFRelease(info);
}

TEST(SystemCustomProperties, ClockSourcesOfTheMasterOnTheDevice) {
  Rig rig;
  TestUnit* unit = rig.addUnit(1, 2);
  Quorinth2AudioSystem* s = rig.system;
  UInt32 count = 0;
  ASSERT_EQ(unit->getNumberOfClockSources(&count), 0);
  ASSERT_GT(count, 1u);

  std::vector<UInt32> ids(count + 2, 0xDEAD);
  UInt32 size = 0;
  ASSERT_EQ(GetRaw(s, kSystemID, Addr("csc#"), ids.data(), static_cast<UInt32>(ids.size() * 4), &size), 0);
  EXPECT_EQ(size, 4 * count);
  const AudioObjectPropertyAddress list = Addr("csc#");
  EXPECT_EQ(s->getPropertyDataSize(kSystemID, 0, &list, 0, nullptr), 4 * count);

  // Names through a translation record.
  UInt32 id = ids[1];
  CFStringRef name = nullptr;
  AudioValueTranslation translation{&id, sizeof id, &name, sizeof name};
  ASSERT_EQ(GetRaw(s, kSystemID, Addr("lcsn"), &translation, sizeof translation, &size), 0);
  CFStringRef expected = nullptr;
  ASSERT_EQ(unit->getClockSourceNameForID(id, &expected), 0);
  EXPECT_EQ(Text(name), Text(expected));
  CFRelease(name);
  CFRelease(expected);

  // Switching on the device switches the master and tells the host.
  const AudioObjectPropertyAddress current = Addr("csrc");
  ASSERT_EQ(s->setPropertyData(kSystemID, 1234, &current, 0, nullptr, 4, &id), 0);
  UInt32 now = 0xDEAD;
  ASSERT_EQ(unit->getCurrentClockSourceID(&now), 0);
  EXPECT_EQ(now, id);
  EXPECT_EQ(GetU32Raw(s, kSystemID, current), id);
  EXPECT_GE(rig.owner.count(kSystemID, "csrc", 0), 1u);
  // The clock-source control answers the same as its current item.
  EXPECT_EQ(GetU32Raw(s, kSystemID + 3, Addr("scci")), id);
}

// The system's version information and a unit's ('AEt1' at the unit's
// element) both carry the installed driver's version.
TEST(SystemCustomProperties, TheInstalledDriversVersion) {
  Rig rig;
  rig.addUnit(1, 5);
  Quorinth2AudioSystem* s = rig.system;
  std::string pattern = testsupport::TemporaryPattern("marivane-extensions-XXXXXX");
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern;
  ASSERT_EQ(setenv("MARIVANE_EXTENSIONS_DIR", dir.c_str(), 1), 0);

  auto driverVersion = [&](UInt32 element) -> std::string {
    CFPropertyListRef envelope = nullptr;
    EXPECT_EQ(GetCustom(s, Addr("AEt1", kGlobal, element), &envelope), 0);
    auto info = static_cast<CFArrayRef>(createDictionaryFromCFPropertyList(&envelope));
    if (envelope != nullptr) CFRelease(envelope);
    if (info == nullptr) return "<no info>";
    auto root = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(info, 0));
    auto children = static_cast<CFArrayRef>(CFDictionaryGetValue(root, CFSTR("Children")));
    std::string result = "<no driver>";
    for (CFIndex i = 0; children != nullptr && i < CFArrayGetCount(children); ++i) {
      auto child = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(children, i));
      if (Text(static_cast<CFStringRef>(CFDictionaryGetValue(child, CFSTR("name")))) != "Driver") continue;
      auto driverInfo = static_cast<CFDictionaryRef>(CFDictionaryGetValue(child, CFSTR("info")));
      auto version = static_cast<CFStringRef>(CFDictionaryGetValue(driverInfo, CFSTR("version")));
      result = version != nullptr ? Text(version) : "<no version>";
    }
    CFRelease(info);
    return result;
  };

  for (UInt32 element : {0u, 0x01000000u}) {
    SCOPED_TRACE(element == 0 ? "the system" : "the unit");
    std::filesystem::remove_all(dir + "/ZelnarMarivaneIO2T.kext");
    // Nothing installed: no version key.
    EXPECT_EQ(driverVersion(element), "<no version>");
    // A bundle directory without a readable bundle: "Not Installed".
    ASSERT_TRUE(std::filesystem::create_directories(dir + "/ZelnarMarivaneIO2T.kext"));
    EXPECT_EQ(driverVersion(element), "Not Installed");
    // The installed driver's version.
    ASSERT_TRUE(sim::InstallDriverBundle(sim::Version{2, 3, 4}, dir));
    EXPECT_EQ(driverVersion(element), "2.3.4");
  }

  unsetenv("MARIVANE_EXTENSIONS_DIR");
  std::filesystem::remove_all(dir);
}

// Any client can send any selector with eight plain bytes: only the
// registered custom selectors carry an envelope, so the bytes of every
// other selector, on the system device or handed to a unit, are never read
// as one, and nothing changes.
TEST(SystemCustomProperties, EightPlainBytesOfOtherSelectorsAreNeverReadAsAnEnvelope) {
  Rig rig;
  rig.addUnit(1, 5);
  Quorinth2AudioSystem* s = rig.system;
  const UInt64 bytes = 0x0701ffdfffff0102ull;  // points nowhere
  const struct {
    FourCharCode selector;
    UInt32 element;
  } cases[] = {
      {0x62610301, 0},           // no selector of the plug-in
      {0x62610301, 0x01000000},  // the same, handed to the first unit
      {0x62610301, 0x01000003},
      {FourCC("fsiz"), 0},       // a standard selector the device does not set
      {FourCC("fsiz"), 0x01000000},
      {FourCC("AEC2"), 0x01000001},  // custom, but never registered
      {FourCC("AElr"), 0x01000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.selector << " element " << c.element);
    const AudioObjectPropertyAddress a{c.selector, kGlobal, c.element};
    EXPECT_EQ(s->setPropertyData(kSystemID, 1234, &a, 0, nullptr, sizeof bytes, &bytes), 0);
  }
  EXPECT_TRUE(rig.owner.notices.empty()) << "nothing changed";
}

// A snapshot holding text that the settings file cannot carry (sent as a
// binary property list, which can) is refused before anything is recalled.
TEST(SystemCustomProperties, ASnapshotTheSettingsCannotHoldIsRefused) {
  Rig rig;
  rig.addUnit(1, 1);
  Quorinth2AudioSystem* s = rig.system;
  CFPropertyListRef own = OwnSnapshot(s);
  ASSERT_NE(own, nullptr);
  auto binaryEnvelope = [](CFPropertyListRef plist) {
    CFDataRef data = CFPropertyListCreateData(kCFAllocatorDefault, plist, kCFPropertyListBinaryFormat_v1_0, 0, nullptr);
    EXPECT_NE(data, nullptr);
    CFPropertyListRef wrapped = BytesEnvelope(CFDataGetBytePtr(data), static_cast<UInt32>(CFDataGetLength(data)));
    CFRelease(data);
    return wrapped;
  };
  CFMutableDictionaryRef bad = CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, static_cast<CFDictionaryRef>(own));
  CFStringRef text = CFStringCreateWithCString(kCFAllocatorDefault, "Kick\x02", kCFStringEncodingUTF8);
  CFDictionarySetValue(bad, CFSTR("Note"), text);
  CFRelease(text);
  rig.owner.clear();
  EXPECT_EQ(SetCustom(s, Addr("AESs"), binaryEnvelope(bad)), kAudioHardwareIllegalOperationError);
  EXPECT_TRUE(rig.owner.notices.empty()) << "nothing recalled";
  CFRelease(bad);
  CFRelease(own);
}

// A client's meter hold mode is one of off, two seconds and infinite; any
// other value is refused and changes nothing, here or on the unit (which
// would take its low byte as another mode).
TEST(SystemCustomProperties, MeterHoldModesOutsideTheirChoicesAreRefused) {
  Rig rig;
  rig.addUnit(1, 1);
  Quorinth2AudioSystem* s = rig.system;
  const struct {
    const char* name;
    AudioObjectPropertyAddress address;
    Prop property;
  } holds[] = {{"AEs6", Addr("AEs6"), Prop::MeterPeakHold}, {"AEs5", Addr("AEs5"), Prop::MeterOverHold}};
  const struct {
    UInt32 value;
    bool taken;
  } cases[] = {{0, true}, {2, true}, {1, true}, {3, false}, {256, false}, {0xFFFFFFFFu, false}};
  for (const auto& hold : holds) {
    UInt32 mode = GetU32(s, hold.address);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(hold.name) + " " + std::to_string(c.value));
      const std::size_t sentBefore = rig.sent(0, hold.property).size();
      const OSStatus status = SetCustom(s, hold.address, U32Envelope(c.value));
      if (c.taken) {
        EXPECT_EQ(status, 0);
        if (c.value != mode) {
          EXPECT_EQ(rig.sent(0, hold.property).size(), sentBefore + 1);
        }
        mode = c.value;
      } else {
        EXPECT_EQ(status, kAudioHardwareIllegalOperationError);
        EXPECT_EQ(rig.sent(0, hold.property).size(), sentBefore);
      }
      EXPECT_EQ(GetU32(s, hold.address), mode);
    }
  }
}

// Without a unit the peak hold reads as mode 0, while the over hold gives
// no value at all.
TEST(SystemCustomProperties, MeterHoldsWithoutAMaster) {
  Rig rig;
  Quorinth2AudioSystem* s = rig.system;
  EXPECT_EQ(GetU32(s, Addr("AEs6")), 0u);
  OSStatus status = -1;
  EXPECT_TRUE(GetU32s(s, Addr("AEs5"), &status).empty());
  EXPECT_EQ(status, 0);
}

// The talkback destinations are the stereo pairs of software outputs the
// master can play talkback into, named after the pair's routed channels; a
// master choice of 0 is no change and one beyond the units is refused; a
// routing reset needs the input or output scope.
TEST(SystemCustomProperties, TalkbackDestinationsMasterChoiceAndRoutingReset) {
  Rig rig;
  TestUnit* unit = rig.addUnit(1, 1);
  Quorinth2AudioSystem* s = rig.system;
  const UInt32 k = std::min(s->getNumberOfOutputChannels(1), unit->MaximumSoftwareOutputChannelForTalkback());
  const UInt32 pairs = k / 2;
  ASSERT_GT(pairs, 1u);
  const std::vector<UInt32> ids = GetU32s(s, Addr("Atdl"));
  ASSERT_EQ(ids.size(), pairs);
  for (UInt32 i = 0; i < pairs; ++i) EXPECT_EQ(ids[i], i);
  CFStringRef expected = Quorinth2AudioSystem::createStereoPlaybackString(s->_getRoutedChannelName(3, false),
                                                                          s->_getRoutedChannelName(4, false));
  EXPECT_EQ(GetText(s, Addr("Atdn"), U32Envelope(1)), Text(expected));
  CFRelease(expected);
  EXPECT_EQ(GetStatus(s, Addr("Atdn"), U32Envelope(pairs)), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(GetStatus(s, Addr("Atdn")), kAudioHardwareIllegalOperationError);

  EXPECT_EQ(GetU32(s, Addr("Amdi")), 0u);
  EXPECT_EQ(SetCustom(s, Addr("Amdi"), U32Envelope(0)), 0);
  EXPECT_EQ(SetCustom(s, Addr("Amdi"), U32Envelope(1)), kAudioHardwareIllegalOperationError);
  const UInt8 twoBytes[2] = {1, 0};
  EXPECT_EQ(SetCustom(s, Addr("Amdi"), BytesEnvelope(twoBytes, 2)), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(s->units()[0], unit);

  EXPECT_EQ(SetCustom(s, Addr("AEt2", kAudioObjectPropertyScopeOutput), U32Envelope(1)), 0);
  EXPECT_EQ(SetCustom(s, Addr("AEt2", kAudioObjectPropertyScopeInput), U32Envelope(1)), 0);
  EXPECT_EQ(SetCustom(s, Addr("AEt2", kAudioObjectPropertyScopePlayThrough), U32Envelope(1)),
            kAudioHardwareUnsupportedOperationError);
}
