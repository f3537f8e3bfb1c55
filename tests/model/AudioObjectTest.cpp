/*
 * These tests check how AudioObject and related classes turn typed reads and writes into requests
 * to an audio server, played here by a fake. A test seeds the fake with properties, builds an
 * object, calls it, and then inspects the returned value or the writes the fake recorded. Most
 * cases turn on the custom selector list kept under 'cust': values of listed selectors travel
 * inside an envelope, other values as raw bytes. An object reads that list once, so a test must
 * register its custom selectors before the object's first access. The last test needs no server
 * and covers plain value types.
 */
#include "AudioChannel.h"
#include "AudioDevice.h"
#include "AudioHALObjects.h"
#include "AudioObject.h"
#include "ModelTestSupport.h"

namespace {

// A selector counts as custom only when a test lists it for the device. Where the list is empty,
// this one is handled as standard too.
constexpr UInt32 kCustomSel = FourCC("AEab");
constexpr UInt32 kStandardSel = FourCC("tran");

class AudioObjectTest : public ModelTest {
 protected:
  // Each call builds a new object that has not yet loaded its custom list, so a test can still
  // change the list after this call and before the first property access.
  std::shared_ptr<AudioObject> object() { return std::make_shared<AudioObject>(kDevice); }
};

TEST_F(AudioObjectTest, CustomListIsReadOnceOnFirstUseWhateverItsOutcome) {
  for (bool listAvailable : {true, false}) {
    SCOPED_TRACE(listAvailable);
    // A new fake for each round starts its read counter at zero, which the check right after
    // construction depends on.
    server = FakeAudioServer::Install();
    if (listAvailable) server->setCustomSelectors(kDevice, {kCustomSel});
    server->setRaw<UInt32>(kDevice, kCustomSel, 0);
    auto obj = object();
    EXPECT_EQ(server->reads(FourCC("cust")), 0) << "construction asks the server nothing";
    obj->setValue<UInt32>(1, kCustomSel);
    // The number of requests one load takes is left open, so the count is captured here and the
    // test only demands that later calls add nothing to it.
    int afterFirst = server->reads(FourCC("cust"));
    EXPECT_GE(afterFirst, 1);
    obj->setValue<UInt32>(2, kCustomSel);
    obj->getValue<UInt32>(kCustomSel);
    // A standard selector has to be checked against the list as well, yet it causes no new read.
    // This also holds in the second round, where the load found no list: the failure is remembered
    // and not retried.
    obj->getString(kStandardSel);
    EXPECT_EQ(server->reads(FourCC("cust")), afterFirst);
    EXPECT_EQ(obj->customPropertiesList().has_value(), listAvailable);
  }
}

TEST_F(AudioObjectTest, EightByteCustomListMakesEverySelectorStandard) {
  // These eight bytes yield a list that is present but empty, which is different from having no
  // list. kCustomSel is therefore not on it, and the write below goes out raw.
  server->setBytes(kDevice, FourCC("cust"), std::vector<UInt8>(8, 0xAB));
  server->setRaw<UInt32>(kDevice, kCustomSel, 0);
  auto obj = object();
  ASSERT_TRUE(obj->customPropertiesList().has_value());
  EXPECT_TRUE(obj->customPropertiesList()->empty());
  EXPECT_EQ(obj->setValue<UInt32>(7, kCustomSel), 0);
  auto writes = server->writesOf(kCustomSel);
  ASSERT_EQ(writes.size(), 1u);
  // Four bytes is the UInt32 itself; a value in an envelope would show a data size of 8.
  EXPECT_EQ(writes[0].dataSize, 4u);
  EXPECT_EQ(FromBytes<UInt32>(writes[0].bytes), 7u);
}

TEST_F(AudioObjectTest, CustomValueTravelsInEnvelopeStandardValueRaw) {
  server->setCustomSelectors(kDevice, {kCustomSel});
  server->setCustomValue<UInt32>(kDevice, kCustomSel, 0);
  server->setRaw<UInt32>(kDevice, kStandardSel, 0);
  auto obj = object();

  ASSERT_EQ(obj->setValue<UInt32>(0x01020304, kCustomSel), 0);
  auto custom = server->writesOf(kCustomSel);
  ASSERT_EQ(custom.size(), 1u);
  // The 8 is the size of the reference to the envelope object, not of the value. The four value
  // bytes are found inside the envelope.
  EXPECT_EQ(custom[0].dataSize, 8u);
  auto bytes = EnvelopeBytes(custom[0].cf.get());
  ASSERT_EQ(bytes.size(), 4u);
  EXPECT_EQ(FromBytes<UInt32>(bytes), 0x01020304u);

  ASSERT_EQ(obj->setValue<UInt32>(9, kStandardSel), 0);
  auto standard = server->writesOf(kStandardSel);
  ASSERT_EQ(standard.size(), 1u);
  EXPECT_EQ(standard[0].dataSize, 4u);
  EXPECT_EQ(FromBytes<UInt32>(standard[0].bytes), 9u);

  // Float64 and ranges keep their own in-memory size inside the envelope.
  server->setCustomSelectors(kDevice + 1, {kCustomSel});
  server->setCustomValue<Float64>(kDevice + 1, kCustomSel, 0.0);
  // The custom list is kept per object, so the neighbouring device needs its own list and its own
  // AudioObject.
  auto other = std::make_shared<AudioObject>(kDevice + 1);
  ASSERT_EQ(other->setValue<Float64>(2.5, kCustomSel), 0);
  // writesOf filters by selector alone, so the earlier UInt32 write is in the list too and back()
  // picks the Float64 one. Its payload is 8 bytes because a Float64 is 8 bytes, not because of the
  // reference size.
  EXPECT_EQ(EnvelopeBytes(server->writesOf(kCustomSel).back().cf.get()).size(), 8u);
}

TEST_F(AudioObjectTest, CustomReadNeedsEnvelopeOfExactlyTheValueSize) {
  server->setCustomSelectors(kDevice, {kCustomSel, FourCC("AEac")});
  server->setCustomValue<UInt64>(kDevice, kCustomSel, 5);
  server->setCustomValue<UInt32>(kDevice, FourCC("AEac"), 5);
  auto obj = object();
  // The envelope holds 8 bytes and a UInt32 takes 4. The read gives no value instead of cutting
  // the data down, even though the number 5 would fit.
  EXPECT_FALSE(obj->getValue<UInt32>(kCustomSel).has_value());
  EXPECT_EQ(obj->getValue<UInt32>(FourCC("AEac")), 5u);
  // An envelope that holds no data, or a reply that is no envelope at all.
  server->setCustomString(kDevice, kCustomSel, "text");
  EXPECT_FALSE(obj->getValue<UInt32>(kCustomSel).has_value());
  server->setString(kDevice, kCustomSel, "plain");
  EXPECT_FALSE(obj->getValue<UInt32>(kCustomSel).has_value());
}

TEST_F(AudioObjectTest, WritesAskSettableFirst) {
  server->setRaw<UInt32>(kDevice, kStandardSel, 0);
  auto obj = object();
  // A property that is not settable is refused with the illegal operation status, and no write
  // reaches the server.
  server->property(kDevice, kStandardSel).settable = false;
  EXPECT_EQ(obj->setValue<UInt32>(1, kStandardSel), kAudioHardwareIllegalOperationError);
  server->property(kDevice, kStandardSel).settable = true;
  // Here the settable question itself fails, and its status is passed on unchanged. The empty
  // write list below covers both this case and the one before.
  server->property(kDevice, kStandardSel).settableStatus = kAudioHardwareBadObjectError;
  EXPECT_EQ(obj->setValue<UInt32>(1, kStandardSel), kAudioHardwareBadObjectError);
  EXPECT_TRUE(server->writesOf(kStandardSel).empty());
  // With the question answered well, the write is sent, and now the server's own refusal becomes
  // the result.
  server->property(kDevice, kStandardSel).settableStatus = 0;
  server->property(kDevice, kStandardSel).refuseWrite = kAudioHardwareUnspecifiedError;
  EXPECT_EQ(obj->setValue<UInt32>(1, kStandardSel), kAudioHardwareUnspecifiedError);
}

TEST_F(AudioObjectTest, DictionaryAlwaysTravelsAsXmlInEnvelope) {
  const UInt32 sel = FourCC("AESs");
  server->setEnvelope(kDevice, sel, CFSTR("placeholder"));  // not in any custom list
  auto obj = object();
  cf::CFPtr<CFMutableDictionaryRef> dict(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(dict.get(), CFSTR("key"), CFSTR("value"));
  // Unlike a UInt32, a dictionary goes into an envelope even if its selector is not on the custom
  // list, so no list is registered in this test.
  ASSERT_EQ(obj->setDictionary(dict.get(), sel), 0);
  auto writes = server->writesOf(sel);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].dataSize, 8u);
  auto xml = EnvelopeBytes(writes[0].cf.get());
  std::string text(xml.begin(), xml.end());
  // Only fragments of the text are looked for, so the exact layout of the XML stays free.
  EXPECT_NE(text.find("<plist"), std::string::npos);
  EXPECT_NE(text.find("value"), std::string::npos);
  EXPECT_EQ(writes[0].qualifierSize, 0u);

  // The qualifier forms hand their qualifier over unchanged.
  const UInt32 qualifier = 7;
  ASSERT_EQ(obj->setDictionary(dict.get(), sel, sizeof qualifier, &qualifier, std::nullopt, std::nullopt), 0);
  const void* items[] = {dict.get()};
  cf::CFPtr<CFArrayRef> array(CFArrayCreate(nullptr, items, 1, &kCFTypeArrayCallBacks));
  ASSERT_EQ(obj->setNSArray(array.get(), sel, sizeof qualifier, &qualifier, std::nullopt, std::nullopt), 0);
  writes = server->writesOf(sel);
  ASSERT_EQ(writes.size(), 3u);
  // Index 0 is the plain write from above; 1 is the dictionary and 2 the array, both sent with the
  // 4-byte qualifier.
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(writes[i].qualifierSize, sizeof qualifier);
    EXPECT_EQ(writes[i].dataSize, 8u);
    EXPECT_FALSE(EnvelopeBytes(writes[i].cf.get()).empty());
  }
}

TEST_F(AudioObjectTest, CustomDictionaryReadParsesEnvelopeData) {
  const UInt32 sel = FourCC("AESs");
  server->setCustomSelectors(kDevice, {sel});
  cf::CFPtr<CFMutableDictionaryRef> dict(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(dict.get(), CFSTR("a"), CFSTR("b"));
  cf::CFPtr<CFDataRef> xml(CFPropertyListCreateData(nullptr, dict.get(), kCFPropertyListXMLFormat_v1_0, 0, nullptr));
  server->setEnvelope(kDevice, sel, xml.get());
  auto obj = object();
  auto read = obj->getDictionary(sel);
  EXPECT_EQ(read.result, 0);
  ASSERT_TRUE(read.value.has_value());
  // The parsed dictionary is a new object, so it is compared by content and not by pointer.
  EXPECT_TRUE(CFEqual(read.value->get(), dict.get()));
  // An array asked for where a dictionary lies, and data that is no
  // property list: status 0 and no value.
  EXPECT_EQ(obj->getNSArray(sel).result, 0);
  EXPECT_FALSE(obj->getNSArray(sel).value.has_value());
  const UInt8 junk[] = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'l', 'i', 's', 't'};
  cf::CFPtr<CFDataRef> bad(CFDataCreate(nullptr, junk, sizeof junk));
  server->setEnvelope(kDevice, sel, bad.get());
  read = obj->getDictionary(sel);
  EXPECT_EQ(read.result, 0);
  EXPECT_FALSE(read.value.has_value());
  // Only a failing server read changes the status. Callers must therefore test the value as well
  // as the result, since unusable data also comes back with status 0.
  server->property(kDevice, sel).failRead = kAudioHardwareBadObjectError;
  EXPECT_EQ(obj->getDictionary(sel).result, kAudioHardwareBadObjectError);
}

TEST_F(AudioObjectTest, ArraysStandardAndCustom) {
  std::vector<AudioValueRange> ranges{{44100, 44100}, {48000, 96000}};
  const UInt8* p = reinterpret_cast<const UInt8*>(ranges.data());
  // Each range is two Float64 fields, 16 bytes, so two ranges fill the 32 bytes and the read must
  // return 32 / 16 = 2 elements.
  server->setBytes(kDevice, FourCC("nsr#"), std::vector<UInt8>(p, p + 32));
  server->setCustomSelectors(kDevice, {FourCC("APOw")});
  server->setCustomArray(kDevice, FourCC("APOw"), {0x01000001, 0x02000001});
  auto obj = object();

  auto standard = obj->getArray<AudioValueRange>(FourCC("nsr#"));
  ASSERT_EQ(standard.result, 0);
  ASSERT_EQ(standard.newArray->size(), 2u);
  EXPECT_EQ((*standard.newArray)[1].mMaximum, 96000);

  auto custom = obj->getArray<UInt32>(FourCC("APOw"));
  ASSERT_EQ(custom.result, 0);
  EXPECT_EQ(*custom.newArray, (std::vector<UInt32>{0x01000001, 0x02000001}));

  // A failing custom read answers 'who?', whatever the server said.
  server->property(kDevice, FourCC("APOw")).failRead = kAudioHardwareBadObjectError;
  auto failed = obj->getArray<UInt32>(FourCC("APOw"));
  EXPECT_EQ(failed.result, kAudioHardwareUnknownPropertyError);
  EXPECT_FALSE(failed.newArray.has_value());
  // For a standard array, a failed size query ends the read and keeps the server's status, in
  // contrast to the custom read above.
  server->property(kDevice, FourCC("nsr#")).failSize = kAudioHardwareBadObjectError;
  EXPECT_EQ(obj->getArray<AudioValueRange>(FourCC("nsr#")).result, kAudioHardwareBadObjectError);
}

TEST_F(AudioObjectTest, StandardArrayTooShortForOneElementIsAnEmptyList) {
  // An empty clock-source list, and 4 bytes where each element takes 16.
  server->setBytes(kDevice, FourCC("csc#"), {});
  server->setBytes(kDevice, FourCC("nsr#"), std::vector<UInt8>(4, 0));
  auto obj = object();
  for (UInt32 sel : {FourCC("csc#"), FourCC("nsr#")}) {
    SCOPED_TRACE(FourCCString(sel));
    auto read = obj->getArray<AudioValueRange>(sel);
    EXPECT_EQ(read.result, 0);
    // Status 0 with a present but empty list sets this apart from a failed read, which leaves
    // newArray unset.
    ASSERT_TRUE(read.newArray.has_value());
    EXPECT_TRUE(read.newArray->empty());
  }
}

TEST_F(AudioObjectTest, NameForIDTravelsAsEnvelopeQualifierOrTranslation) {
  // 'AERN' is on the list and 'lcsn' is not, and this decides the route: the first sends the ID in
  // an envelope as qualifier, the second asks for a translation.
  server->setCustomSelectors(kDevice, {FourCC("AERN")});
  server->setNames(kDevice, FourCC("AERN"), {{7, "Mixers_FX Send"}});
  server->setNames(kDevice, FourCC("lcsn"), {{3, "Internal"}});
  auto obj = object();
  // A 4-byte qualifier that must not reach the server; the 8 bytes seen there are the reference to
  // the envelope holding ID 7.
  UInt32 ignored = 99;
  EXPECT_EQ(obj->getStringForID(FourCC("AERN"), 7, sizeof ignored, &ignored), "Mixers_FX Send");
  EXPECT_EQ(server->lastQualifierSize, 8u) << "the caller's qualifier is replaced by the ID's envelope";
  EXPECT_FALSE(obj->getStringForID(FourCC("AERN"), 8).has_value());
  EXPECT_EQ(obj->getStringForID(FourCC("lcsn"), 3), "Internal");
  EXPECT_FALSE(obj->getStringForID(FourCC("lcsn"), 4).has_value());
}

TEST_F(AudioObjectTest, StringsStandardAndCustom) {
  server->setCustomSelectors(kDevice, {FourCC("AUna")});
  server->setString(kDevice, FourCC("lnam"), "System");
  server->setCustomString(kDevice, FourCC("AUna"), "Unit A");
  auto obj = object();
  EXPECT_EQ(obj->getString(FourCC("lnam")).value, "System");
  EXPECT_EQ(obj->getString(FourCC("AUna")).value, "Unit A");
  // Nothing was set up under this selector, so the status is the unknown property error and the
  // value stays unset.
  auto missing = obj->getString(FourCC("zzzz"));
  EXPECT_EQ(missing.result, kAudioHardwareUnknownPropertyError);
  EXPECT_FALSE(missing.value.has_value());

  ASSERT_EQ(obj->setString("Unit B", FourCC("AUna"), 0, nullptr, std::nullopt, std::nullopt), 0);
  auto w = server->writesOf(FourCC("AUna")).back();
  ASSERT_EQ(w.dataSize, 8u);
  // The type ID asks for a CFString in the envelope: text is wrapped as a string object, not as
  // data bytes like numbers and property lists.
  auto text = ModelEnvelope::EnvelopeValue(w.cf.get(), CFStringGetTypeID());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(cf::ToStdString(static_cast<CFStringRef>(text)), "Unit B");
}

TEST_F(AudioObjectTest, ReadsReleaseWhatTheServerHandsBack) {
  server->setCustomSelectors(kDevice, {FourCC("AUna"), FourCC("AEac"), FourCC("APOw"), FourCC("AERN"),
                                       FourCC("AESs")});
  server->setCustomString(kDevice, FourCC("AUna"), "Unit A");
  server->setCustomValue<UInt32>(kDevice, FourCC("AEac"), 1);
  server->setCustomArray(kDevice, FourCC("APOw"), {1, 2});
  server->setNames(kDevice, FourCC("AERN"), {{7, "Seven"}});
  server->setNames(kDevice, FourCC("lcsn"), {{3, "Internal"}});
  server->setString(kDevice, FourCC("lnam"), "System");
  cf::CFPtr<CFMutableDictionaryRef> dict(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  cf::CFPtr<CFDataRef> xml(CFPropertyListCreateData(nullptr, dict.get(), kCFPropertyListXMLFormat_v1_0, 0, nullptr));
  server->setEnvelope(kDevice, FourCC("AESs"), xml.get());
  auto obj = object();
  // Loads the custom list before counting, so that anything the object keeps from it is not taken
  // for a leak.
  obj->customPropertiesList();
  const auto before = cf::LiveObjectCount();
  // Every kind of read runs three times, so a reference left behind by any one of them makes the
  // final count higher than the first.
  for (int i = 0; i < 3; ++i) {
    obj->getString(FourCC("AUna"));
    obj->getString(FourCC("lnam"));
    obj->getValue<UInt32>(FourCC("AEac"));
    obj->getArray<UInt32>(FourCC("APOw"));
    obj->getStringForID(FourCC("AERN"), 7);
    obj->getStringForID(FourCC("lcsn"), 3);
    obj->getDictionary(FourCC("AESs"));
    // The stored data is a dictionary, so this read ends without a value. The mismatch path has to
    // release the reply and the parsed object too.
    obj->getNSArray(FourCC("AESs"));
  }
  EXPECT_EQ(cf::LiveObjectCount(), before);
}

TEST_F(AudioObjectTest, CreateAudioObjectByClass) {
  struct Case {
    UInt32 classID;
    const char* expected;
  };
  const Case cases[] = {{FourCC("adev"), "device"}, {FourCC("aagg"), "device"}, {FourCC("aplg"), "plugin"},
                        {FourCC("astr"), "stream"}, {FourCC("asys"), "system"}, {FourCC("abcd"), "plain"}};
  // The six cases take the IDs 0x20 to 0x25, one each, so 0x99 at the end has no class set and
  // must give a null pointer.
  AudioObjectID id = 0x20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    server->setClass(id, c.classID);
    auto obj = AudioObject::CreateAudioObject(id);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->audioObjectID(), id);
    // The factory returns a base pointer, so the casts reveal which subclass was built. A class ID
    // with no match, such as 'abcd', must still give a usable plain AudioObject.
    std::string kind = std::dynamic_pointer_cast<AudioDevice>(obj)         ? "device"
                       : std::dynamic_pointer_cast<AudioHALPlugIn>(obj)    ? "plugin"
                       : std::dynamic_pointer_cast<AudioStream>(obj)       ? "stream"
                       : std::dynamic_pointer_cast<AudioSystemObject>(obj) ? "system"
                                                                           : "plain";
    EXPECT_EQ(kind, c.expected);
    ++id;
  }
  EXPECT_EQ(AudioObject::CreateAudioObject(0x99), nullptr);
}

TEST_F(AudioObjectTest, UnitAndChannelAddressing) {
  auto device = AudioDevice::create(kDevice);
  auto unit = AudioSubDevice::create(0x02000005, device, 1);
  EXPECT_EQ(unit->audioObjectID(), kDevice);
  // The unit puts its own top byte over the one passed in and keeps the lower 24 bits: 0xAB000003
  // becomes 0x02000003. The 5 in the unit's own ID plays no part, and a missing scope becomes the
  // global one.
  auto a = unit->audioObjectPropertyAddress(FourCC("AEab"), std::nullopt, 0xAB000003);
  EXPECT_EQ(a.mScope, kGlob);
  EXPECT_EQ(a.mElement, 0x02000003u);

  auto input = std::make_shared<AudioInputChannel>(unit, 4);
  auto output = std::make_shared<AudioOutputChannel>(unit, 4);
  EXPECT_EQ(input->audioObjectID(), kDevice);
  // With no element given, a channel uses its own number, and the unit adds its byte: 4 becomes
  // 0x02000004. The scope comes from the channel's direction.
  auto in = input->audioObjectPropertyAddress(FourCC("AEab"));
  EXPECT_EQ(in.mScope, kInpt);
  EXPECT_EQ(in.mElement, 0x02000004u);
  EXPECT_EQ(output->audioObjectPropertyAddress(FourCC("AEab")).mScope, kOutp);
  // Mixer bits pass through below the unit byte.
  EXPECT_EQ(input->audioObjectPropertyAddress(FourCC("AEMl"), std::nullopt, 0x00030004).mElement, 0x02030004u);

  // This drops the last strong reference to the device, as the unit does not keep it alive. Code
  // that holds a unit must expect the ID to turn 0.
  device.reset();
  EXPECT_EQ(unit->audioObjectID(), 0u) << "a unit without its device addresses nothing";
}

TEST(ModelTypesTest, RawValuesAndEquality) {
  // Not every number in the range is a module type: 11 is rejected, while 15 and 255 are accepted.
  EXPECT_FALSE(IOModuleTypeFromRaw(11).has_value());
  EXPECT_EQ(IOModuleTypeFromRaw(15), IOModuleType::IOModuleType_TestJig);
  EXPECT_EQ(IOModuleTypeFromRaw(255), IOModuleType::IOModuleType_Unknown);
  EXPECT_FALSE(SpeakerSetFromRaw(0).has_value());
  EXPECT_FALSE(SpeakerSetFromRaw(8).has_value());
  EXPECT_EQ(RawValue(SpeakerSet::mainAlt2), 5u);
  // The hash value is not the raw value: mainAlt2 has raw value 5 but hash value 4, so one cannot
  // stand in for the other.
  EXPECT_EQ(HashValue(SpeakerSet::mainAlt2), 4u);

  AudioStreamBasicDescription a{};
  a.mFormatID = kAudioFormatLinearPCM;
  a.mSampleRate = 44100;
  AudioStreamBasicDescription b = a;
  b.mSampleRate = 48000;
  // Two stream descriptions that differ only in sample rate count as equal, while a different
  // mReserved makes them unequal. Code that cares about the rate must compare it separately.
  EXPECT_TRUE(IsEqual(a, b));
  b.mReserved = 1;
  EXPECT_FALSE(IsEqual(a, b));
  EXPECT_TRUE(IsEqual(AudioValueRange{0, 1}, AudioValueRange{0, 1}));
  EXPECT_FALSE(IsEqual(AudioValueRange{0, 1}, AudioValueRange{0, 2}));
}

}  // namespace
