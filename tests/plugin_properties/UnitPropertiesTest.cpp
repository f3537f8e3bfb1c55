// The unit's custom properties, reached through the system device with the
// unit's object ID in the element's top byte.

#include "PropertiesRig.h"

using namespace proptest;

namespace {

constexpr UInt32 kUnitA = 0x01000000;

AudioObjectPropertyAddress UnitAddr(const char (&selector)[5], UInt32 element, AudioObjectPropertyScope scope = kGlobal,
                                    UInt32 unit = kUnitA) {
  return {FourCC(selector), scope, unit | element};
}

}  // namespace

TEST(UnitCustomProperties, MonitorOutputsFollowTheMainOutputMode) {
  Rig rig;
  TestUnit* unit = rig.addUnit(1, 1);
  Quorinth2AudioSystem* s = rig.system;

  unit->setMainOutMode(0, _eChangeContext::AppSet);  // "Line"
  UInt32 size = 0xDEAD;
  EXPECT_EQ(GetStatus(s, UnitAddr("AEm1", 1), nullptr, &size), kAudioHardwareIllegalOperationError);
  EXPECT_NE(size, 8u);
  ASSERT_TRUE(unit->_setOutputMute(Kesto2TAudioDevice::kMonitorHeadphone, false, 0, _eChangeContext::AppSet));
  EXPECT_EQ(GetU32(s, UnitAddr("AEm1", 2)), 0u);
  EXPECT_EQ(GetStatus(s, UnitAddr("AEm1", 3)), kAudioHardwareUnsupportedOperationError);

  // Attenuated all the way: muted, whatever the mute flag says.
  unit->setMainOutMode(1, _eChangeContext::AppSet);
  ASSERT_TRUE(unit->_setOutputMute(Kesto2TAudioDevice::kMonitorMain, false, 0, _eChangeContext::AppSet));
  ASSERT_TRUE(unit->_setOutputAttenuation(Kesto2TAudioDevice::kMonitorMain, 64, 0, _eChangeContext::AppSet));
  EXPECT_EQ(GetU32(s, UnitAddr("AEm1", 1)), 1u);
  ASSERT_TRUE(unit->_setOutputAttenuation(Kesto2TAudioDevice::kMonitorMain, 10, 0, _eChangeContext::AppSet));
  EXPECT_EQ(GetU32(s, UnitAddr("AEm1", 1)), 0u);
  // Bit 22 of the element is ignored.
  EXPECT_EQ(GetU32(s, UnitAddr("AEl3", 1 | (1u << 22))), 10u);

  // A write through the system reaches the unit and its hardware.
  rig.simulated(0).clearRecords();
  ASSERT_EQ(SetCustom(s, UnitAddr("AEl3", 2), U32Envelope(30)), 0);
  EXPECT_EQ(unit->getOutputAttenuation(Kesto2TAudioDevice::kMonitorHeadphone), 30u);
  EXPECT_EQ(rig.sent(0, Prop::OutputAttenuation).size(), 1u);
}

TEST(UnitCustomProperties, SecondSlotSPDIFNeedsAUsableModule) {
  Rig rig;
  rig.addUnit(1, 5);
  Quorinth2AudioSystem* s = rig.system;
  EXPECT_EQ(GetStatus(s, UnitAddr("AEsH", 0)), kAudioHardwareBadObjectError);
  EXPECT_EQ(SetCustom(s, UnitAddr("AEsG", 0), U32Envelope(1)), kAudioHardwareBadObjectError);
  // Slot 0 holds an AES module: nine replace IDs.
  EXPECT_EQ(GetU32s(s, UnitAddr("AEs1", 0)).size(), 9u);

  // Replace ID 1 is choice 8: the first pair of slot 0's inputs reads as
  // the coaxial input.
  ASSERT_EQ(SetCustom(s, UnitAddr("AEs0", 0), U32Envelope(1)), 0);
  EXPECT_EQ(GetU32(s, UnitAddr("AEs0", 0)), 1u);
  EXPECT_EQ(GetText(s, UnitAddr("APen", 1, kIn)), "SPDIF Cx 1");
  EXPECT_EQ(GetText(s, UnitAddr("APen", 2, kIn)), "SPDIF Cx 2");
}

TEST(UnitCustomProperties, NothingWrittenAnswersSetTheSizeToZero) {
  Rig rig;
  rig.addUnit(1, 1);
  Quorinth2AudioSystem* s = rig.system;
  UInt32 size = 0xDEAD;
  EXPECT_EQ(GetStatus(s, UnitAddr("AEt1", 7), nullptr, &size), 0);
  EXPECT_EQ(size, 0u);

  // Output source names: kinds 3 and 5 and up name nothing.
  for (UInt32 source : {0x30000000u, 0x50000000u, 0xF0000001u}) {
    size = 0xDEAD;
    EXPECT_EQ(GetStatus(s, UnitAddr("AERN", 1), U32Envelope(source), &size), 0) << std::hex << source;
    EXPECT_EQ(size, 0u) << std::hex << source;
  }
  EXPECT_EQ(GetText(s, UnitAddr("AERN", 1), U32Envelope(0x10000004)), "Mixers_FX Send");
  EXPECT_EQ(GetText(s, UnitAddr("AERN", 3), U32Envelope(0x40000000)), "Follow Main_Follow Main");
  // A qualifier of another size.
  const UInt16 shortSource = 1;
  EXPECT_EQ(GetStatus(s, UnitAddr("AERN", 1), BytesEnvelope(&shortSource, 2)), kAudioHardwareBadPropertySizeError);
  // An unreadable functional-test qualifier: success without a value.
  size = 0xDEAD;
  EXPECT_EQ(GetStatus(s, UnitAddr("AEFT", 1), BytesEnvelope(&shortSource, 2), &size), 0);
  EXPECT_EQ(size, 0u);
}

TEST(UnitCustomProperties, ChannelPropertiesGoToTheChannels) {
  Rig rig;
  TestUnit* unit = rig.addUnit(1, 1);
  Quorinth2AudioSystem* s = rig.system;
  const UInt32 outputs = static_cast<UInt32>(unit->outputChannels().size());

  // The output list and the two headphone names beyond it.
  EXPECT_EQ(GetText(s, UnitAddr("APen", outputs + 1, kOut)), "HP L");
  EXPECT_EQ(GetText(s, UnitAddr("APen", outputs + 2, kOut)), "HP R");
  EXPECT_EQ(GetStatus(s, UnitAddr("APen", outputs + 3, kOut)), kAudioHardwareUnknownPropertyError);
  const AudioObjectPropertyAddress beyond{FourCC("AEtr"), kOut, outputs + 1};
  EXPECT_FALSE(unit->_customPropertyHasProperty(unit->getAudioObjectID(), 0, &beyond));
  EXPECT_EQ(GetStatus(s, UnitAddr("AErl", 0, kIn)), kAudioHardwareUnknownPropertyError);

  // Monitor output mode names and the unit's name.
  EXPECT_EQ(GetText(s, UnitAddr("AEoj", 0), U32Envelope(4)), "5.1 (Out 1-6)");
  EXPECT_EQ(GetStatus(s, UnitAddr("AEoj", 0), U32Envelope(8)), kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(GetText(s, UnitAddr("AEon", 0), U32Envelope(0)), "Headphone");
  EXPECT_EQ(GetStatus(s, UnitAddr("AEon", 0), U32Envelope(2)), kAudioHardwareUnsupportedOperationError);
  // A name asked for without a readable qualifier is a bad request, not an
  // unknown mode or output.
  EXPECT_EQ(GetStatus(s, UnitAddr("AEoj", 0)), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(GetStatus(s, UnitAddr("AEon", 0)), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(GetText(s, UnitAddr("AEpx", 0)), "A");
}

TEST(UnitCustomProperties, AUnitIndexThatNamesNoUnitAnswersNothing) {
  Rig rig;
  rig.addUnit(1, 1);
  Quorinth2AudioSystem* s = rig.system;
  UInt32 size = 0xDEAD;
  EXPECT_EQ(GetStatus(s, UnitAddr("AEl3", 2, kGlobal, 0x05000000), nullptr, &size), 0);
  EXPECT_EQ(size, 0u);
  // A set is refused: nothing took it.
  EXPECT_EQ(SetCustom(s, UnitAddr("AEl3", 2, kGlobal, 0x05000000), U32Envelope(3)), kAudioHardwareBadObjectError);
}

TEST(UnitCustomProperties, DebugInformationReportsFlagsAndTheRegistersLastRead) {
  Rig rig;
  rig.addUnit(1, 1);
  Quorinth2AudioSystem* s = rig.system;

  auto readDebug = [&]() -> cf::CFPtr<CFDictionaryRef> {
    CFPropertyListRef envelope = nullptr;
    EXPECT_EQ(GetCustom(s, UnitAddr("ADbg", 0), &envelope), 0);
    std::vector<UInt8> bytes(4096);
    UInt32 length = 0;
    if (envelope != nullptr) {
      readDataFromCFPropertyList(&envelope, bytes.data(), static_cast<UInt32>(bytes.size()), &length);
      CFRelease(envelope);
    }
    cf::CFPtr<CFDataRef> data(CFDataCreate(nullptr, bytes.data(), length));
    auto plist = static_cast<CFDictionaryRef>(CFPropertyListCreateWithData(nullptr, data.get(), 0, nullptr, nullptr));
    return cf::CFPtr<CFDictionaryRef>(plist);
  };

  // Before any write the registers read as zero.
  cf::CFPtr<CFDictionaryRef> before = readDebug();
  ASSERT_TRUE(before);
  ASSERT_EQ(CFGetTypeID(before.get()), CFDictionaryGetTypeID());
  for (const char* key : {"A2H Overflow", "H2A Underflow", "Multi Unit Sync Complete", "IO Running"}) {
    cf::CFPtr<CFStringRef> k(cf::CreateString(key));
    auto flag = static_cast<CFBooleanRef>(CFDictionaryGetValue(before.get(), k.get()));
    ASSERT_NE(flag, nullptr) << key;
    EXPECT_EQ(CFGetTypeID(flag), CFBooleanGetTypeID()) << key;
  }
  auto registers = static_cast<CFArrayRef>(CFDictionaryGetValue(before.get(), CFSTR("Registers")));
  ASSERT_NE(registers, nullptr);
  ASSERT_EQ(CFArrayGetCount(registers), 33);
  SInt64 ring = -1;
  CFNumberGetValue(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(registers, 1)), kCFNumberSInt64Type, &ring);
  EXPECT_EQ(ring, 0);

  // A write reads the unit's registers; the next read reports them.
  ASSERT_EQ(SetCustom(s, UnitAddr("ADbg", 0), U32Envelope(1)), 0);
  cf::CFPtr<CFDictionaryRef> after = readDebug();
  ASSERT_TRUE(after);
  registers = static_cast<CFArrayRef>(CFDictionaryGetValue(after.get(), CFSTR("Registers")));
  ASSERT_NE(registers, nullptr);
  ASSERT_EQ(CFArrayGetCount(registers), 33);
  CFNumberGetValue(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(registers, 1)), kCFNumberSInt64Type, &ring);
  EXPECT_EQ(ring, 8192);  // the simulated unit's ring size
}

TEST(UnitCustomProperties, RoutedNamesAndTheUnitsLatencyShare) {
  Rig rig;
  TestUnit* unit = rig.addUnit(1, 1);
  auto name = [](CFStringRef text) {
    std::string result = Text(text);
    if (text != nullptr) CFRelease(text);
    return result;
  };
  const UInt32 inputs = static_cast<UInt32>(unit->inputChannels().size());
  EXPECT_EQ(name(unit->createChannelName(true, 0)), "Analog 1");
  EXPECT_EQ(name(unit->createChannelName(true, inputs)), "Mix 1 L");
  EXPECT_EQ(name(unit->createChannelName(true, inputs + 3)), "FX Send R");
  EXPECT_EQ(name(unit->createChannelName(true, inputs + 4)), "N/A");
  EXPECT_EQ(name(unit->createChannelName(false, 0)), "Playback 1");
  EXPECT_EQ(name(unit->createStereoPlaybackStringForChannel(3)), "Playback 3-4");

  // With no converter delays reported: the fixed shares by rate.
  const struct {
    bool input;
    double rate;
    UInt32 offset;
  } kCases[] = {{false, 48000, 2}, {true, 44100, 3}, {true, 96000, 4}, {true, 176400, 6}, {true, 192000, 6}};
  for (const auto& c : kCases)
    EXPECT_EQ(unit->_getUnitSpecificLatencyOffset(c.input, c.rate), c.offset) << c.input << " " << c.rate;
}

TEST(UnitCustomProperties, RegistrationRecordsOfTheUnitAndItsModules) {
  Rig rig;
  TestUnit* unit = rig.addUnit(1, 5);
  Quorinth2AudioSystem* s = rig.system;
  // Only visible units are registered.
  ASSERT_TRUE(unit->setHidden(false));
  CFPropertyListRef envelope = nullptr;
  ASSERT_EQ(GetCustom(s, Addr("AEtw"), &envelope), 0);
  std::vector<UInt8> bytes(8192);
  UInt32 length = 0;
  ASSERT_TRUE(readDataFromCFPropertyList(&envelope, bytes.data(), static_cast<UInt32>(bytes.size()), &length));
  CFRelease(envelope);
  cf::CFPtr<CFDataRef> data(CFDataCreate(nullptr, bytes.data(), length));
  cf::CFPtr<CFArrayRef> records(
      static_cast<CFArrayRef>(CFPropertyListCreateWithData(nullptr, data.get(), 0, nullptr, nullptr)));
  ASSERT_TRUE(records);
  ASSERT_EQ(CFGetTypeID(records.get()), CFArrayGetTypeID());
  // The unit, then its two modules.
  ASSERT_EQ(CFArrayGetCount(records.get()), 3);
  const char* const kNames[] = {"Kesto2T", "Analog8AES8", "MicPre8"};
  for (CFIndex i = 0; i < 3; ++i) {
    auto record = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(records.get(), i));
    EXPECT_EQ(Text(static_cast<CFStringRef>(CFDictionaryGetValue(record, CFSTR("PRODUCT_NAME")))), kNames[i]);
    const std::string id = Text(static_cast<CFStringRef>(CFDictionaryGetValue(record, CFSTR("PRODUCT_ID"))));
    EXPECT_EQ(id.size(), 18u) << id;
    EXPECT_EQ(id.rfind("0x", 0), 0u) << id;
    EXPECT_NE(CFDictionaryGetValue(record, CFSTR("PRODUCT_DESC")), nullptr);
  }
}

// A label holding a character the settings file cannot carry would make
// every later save of the settings fail: it is refused and the label kept.
TEST(UnitCustomProperties, LabelsTheSettingsCannotHoldAreRefused) {
  Rig rig;
  TestUnit* unit = rig.addUnit(1, 1);
  Quorinth2AudioSystem* s = rig.system;
  const UInt32 inputs = static_cast<UInt32>(unit->inputChannels().size());
  const struct {
    const char* what;
    AudioObjectPropertyAddress address;
    int qualifier;  // the ID a read names, or -1
  } cases[] = {
      {"input channel label", UnitAddr("APen", 3, kIn), -1},
      {"playback label", UnitAddr("APen", inputs + 1, kIn), -1},
      {"insert label", UnitAddr("AEiv", 1), 1},
  };
  // Over-long: one unit more than a label may have, in UTF-16 units (a
  // character outside the basic plane counts two).
  const std::string tooLong(1025, 'k');
  std::string tooLongWide;
  for (int i = 0; i < 513; ++i) tooLongWide += "\xF0\x9F\x8E\xB8";  // a guitar, two units
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(SetCustom(s, c.address, StringEnvelope("Kick")), 0);
    for (const std::string& bad : {std::string("Ki\x02" "ck"), std::string("\x01"), std::string("Tab\tand\x1b"),
                                   tooLong, tooLongWide}) {
      EXPECT_EQ(SetCustom(s, c.address, StringEnvelope(bad.c_str())), kAudioHardwareIllegalOperationError)
          << bad.size() << " bytes";
    }
    EXPECT_EQ(GetText(s, c.address, c.qualifier < 0 ? nullptr : U32Envelope(UInt32(c.qualifier))), "Kick");
  }
  // The longest label is taken whole.
  const std::string longest(1024, 'k');
  EXPECT_EQ(SetCustom(s, UnitAddr("APen", 3, kIn), StringEnvelope(longest.c_str())), 0);
  EXPECT_EQ(GetText(s, UnitAddr("APen", 3, kIn)), longest);
  // Tab, line feed and carriage return are fine.
  EXPECT_EQ(SetCustom(s, UnitAddr("APen", 3, kIn), StringEnvelope("Kick\tIn")), 0);
  EXPECT_EQ(GetText(s, UnitAddr("APen", 3, kIn)), "Kick\tIn");
}

// An input's name write is answered by the channel, and the name and the
// source names are told afresh after it, whatever the channel answered.
TEST(UnitCustomProperties, AnInputNameWriteIsFollowedByTheNameNotices) {
  Rig rig;
  rig.addUnit(1, 1);
  Quorinth2AudioSystem* s = rig.system;
  auto nameNotices = [&] {
    size_t n = 0;
    for (const Notice& x : rig.owner.notices) n += x.address.mSelector == FourCC("APen") ? 1 : 0;
    return n;
  };
  auto sourceNameNotices = [&] {
    size_t n = 0;
    for (const Notice& x : rig.owner.notices) n += x.address.mSelector == FourCC("AERN") ? 1 : 0;
    return n;
  };
  EXPECT_EQ(SetCustom(s, UnitAddr("APen", 3, kIn), StringEnvelope("Kick")), 0);
  EXPECT_GT(nameNotices(), 0u);
  EXPECT_GT(sourceNameNotices(), 0u);
  rig.owner.clear();
  // No envelope at all: the channel refuses it, the notices still go.
  EXPECT_EQ(SetCustom(s, UnitAddr("APen", 3, kIn), nullptr), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(GetText(s, UnitAddr("APen", 3, kIn)), "Kick");
  EXPECT_GT(nameNotices(), 0u);
  EXPECT_GT(sourceNameNotices(), 0u);
}

// A name is given on the input scope only: a write on another scope that
// no channel takes is refused and renames neither an input nor a playback
// channel.
TEST(UnitCustomProperties, NamesAreWrittenOnTheInputScopeOnly) {
  Rig rig;
  TestUnit* unit = rig.addUnit(1, 1);
  Quorinth2AudioSystem* s = rig.system;
  const UInt32 inputs = static_cast<UInt32>(unit->inputChannels().size());
  const UInt32 outputs = static_cast<UInt32>(unit->outputChannels().size());
  const std::string input3 = GetText(s, UnitAddr("APen", 3, kIn));
  const std::string playback1 = GetText(s, UnitAddr("APen", inputs + 1, kIn));
  ASSERT_EQ(playback1, "Playback 1");
  rig.owner.clear();

  const AudioObjectPropertyAddress refused[] = {UnitAddr("APen", 3, kGlobal), UnitAddr("APen", outputs + 1, kOut),
                                                UnitAddr("APen", outputs + 2, kOut)};
  for (const auto& a : refused) {
    SCOPED_TRACE(testing::Message() << "scope " << std::hex << a.mScope << " element " << (a.mElement & 0xFFFF));
    EXPECT_EQ(SetCustom(s, a, StringEnvelope("Renamed")), kAudioHardwareUnsupportedOperationError);
    EXPECT_EQ(GetText(s, UnitAddr("APen", 3, kIn)), input3);
    EXPECT_EQ(GetText(s, UnitAddr("APen", inputs + 1, kIn)), playback1);
    EXPECT_EQ(GetText(s, UnitAddr("APen", inputs + 2, kIn)), "Playback 2");
  }
  size_t nameNotices = 0;
  for (const Notice& n : rig.owner.notices) nameNotices += n.address.mSelector == FourCC("APen") ? 1 : 0;
  EXPECT_EQ(nameNotices, 0u);
}

// The stereo name of a playback pair joins the trailing numbers of its two
// labels: a trailing word that begins with a digit is the number, whole.
TEST(UnitCustomProperties, StereoPlaybackNamesJoinTheTrailingNumbers) {
  Rig rig;
  TestUnit* unit = rig.addUnit(1, 1);
  const struct {
    const char* left;
    const char* right;
    const char* stereo;
  } kCases[] = {{"Out 3a", "Out 3b", "Out 3a-3b"},
                {"Bus 10L", "Bus 10R", "Bus 10L-10R"},
                {"Synth 1", "Synth 2", "Synth 1-2"},
                {"Vox L", "Vox R", "Vox L-R"},
                {"Kick", "Kick", "Kick"}};
  for (const auto& c : kCases) {
    cf::CFPtr<CFStringRef> left(cf::CreateString(c.left));
    cf::CFPtr<CFStringRef> right(cf::CreateString(c.right));
    ASSERT_TRUE(rig.system->setCustomPlaybackLabel(5, left.get(), _eChangeContext::AppSet));
    ASSERT_TRUE(rig.system->setCustomPlaybackLabel(6, right.get(), _eChangeContext::AppSet));
    CFStringRef stereo = unit->createStereoPlaybackStringForChannel(5);
    EXPECT_EQ(Text(stereo), c.stereo) << c.left << " + " << c.right;
    if (stereo != nullptr) CFRelease(stereo);
  }
}

// A unit that is not the master offers "Line" alone, whatever its outputs;
// the source names are asked for on the destinations the source lists are.
TEST(UnitCustomProperties, OutputModeIDsAndSourceNameDestinations) {
  {
    Rig rig;
    TestUnit* unit = rig.addUnit(3, 0);  // no analog output
    EXPECT_TRUE(GetU32s(rig.system, UnitAddr("AEoh", 1)).empty());
    UnitRoleDescription role = unit->getRole();
    role.master = 0;
    unit->reconfigureRole(&role);
    EXPECT_EQ(GetU32s(rig.system, UnitAddr("AEoh", 1)), std::vector<UInt32>{0});
  }
  Rig rig;
  TestUnit* master = rig.addUnit(1, 1);
  Quorinth2AudioSystem* s = rig.system;
  EXPECT_EQ(GetU32s(s, UnitAddr("AEoh", 1)).size(), 8u);  // 16 analog outputs

  const UInt32 pairs = master->outputPairCount();
  for (UInt32 e : {0u, 2u, 4u, 6u, 15u, 16u + pairs})
    EXPECT_EQ(GetStatus(s, UnitAddr("AERN", e), U32Envelope(0x10000000)), kAudioHardwareUnsupportedOperationError)
        << "destination " << e;
  for (UInt32 e : {1u, 3u, 5u})
    EXPECT_EQ(GetText(s, UnitAddr("AERN", e), U32Envelope(0x10000000)), "Mixers_Mixer 1") << "destination " << e;
}

// A playback label is read on the name element after the inputs; its change
// is told on that same element.
TEST(UnitCustomProperties, APlaybackLabelIsToldOnTheElementItIsReadOn) {
  Rig rig;
  TestUnit* unit = rig.addUnit(1, 1);
  Quorinth2AudioSystem* s = rig.system;
  const UInt32 inputs = static_cast<UInt32>(unit->inputChannels().size());
  rig.owner.clear();
  ASSERT_EQ(SetCustom(s, UnitAddr("APen", inputs + 3, kIn), StringEnvelope("Click")), 0);
  EXPECT_EQ(GetText(s, UnitAddr("APen", inputs + 3, kIn)), "Click");
  EXPECT_GE(rig.owner.count(kSystemID, "APen", kUnitA | (inputs + 3)), 1u);
  EXPECT_EQ(rig.owner.count(kSystemID, "APen", kUnitA | (inputs + 4 + 3)), 0u);
}
