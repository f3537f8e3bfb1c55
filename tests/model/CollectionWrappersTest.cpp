/*
 * These tests cover the wrappers that present one property of an owning AudioObject as a value:
 * text, dictionary, array and group membership. A test creates a wrapper, then writes through it
 * or changes the fake server and sends a notice, and finally checks the value, the recorded writes
 * and how often the registered closures ran. The wrappers differ in that last point: text and
 * group wrappers run closures, while dictionary and array wrappers take in changes silently.
 */
#include "CoreAudioGroupProperty.h"
#include "CoreAudioStringProperty.h"
#include "AudioChannel.h"
#include "AudioDevice.h"
#include "ModelTestSupport.h"

namespace {

class CollectionWrappersTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    // Set before the owner is first used, because an AudioObject reads this list only once. A test
    // that needs a different list must replace it before it creates a wrapper.
    server->setCustomSelectors(kDevice, {FourCC("AUna"), FourCC("AESs"), FourCC("AEt1"), FourCC("AEgp")});
    owner = std::make_shared<AudioObject>(kDevice);
  }
  // Changing a property on the fake does not by itself tell a wrapper anything; this sends the
  // notice. The main loop is pumped so that the handlers have run by the time it returns. Scope
  // and element must name the address the wrapper listens on.
  void notice(UInt32 sel, UInt32 scope = kGlob, UInt32 element = 0) {
    server->notify(kDevice, sel, scope, element);
    PumpMainLoop();
  }
  static cf::CFPtr<CFDictionaryRef> Dict(const char* key, const char* value) {
    CFMutableDictionaryRef d =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    cf::CFPtr<CFStringRef> k(cf::CreateString(key));
    cf::CFPtr<CFStringRef> v(cf::CreateString(value));
    // The type callbacks make the dictionary retain both strings, so k and v may release theirs on
    // return.
    CFDictionarySetValue(d, k.get(), v.get());
    return cf::CFPtr<CFDictionaryRef>(d);
  }
  // Replaces the stored property list without sending a notice, so that tests can tell a fresh
  // read from a reaction to a notice.
  void setSnapshot(const char* value) {
    auto d = Dict("state", value);
    cf::CFPtr<CFDataRef> xml(CFPropertyListCreateData(nullptr, d.get(), kCFPropertyListXMLFormat_v1_0, 0, nullptr));
    server->setEnvelope(kDevice, FourCC("AESs"), xml.get());
  }
  std::shared_ptr<AudioObject> owner;
};

TEST_F(CollectionWrappersTest, RefusedStringWriteRestoresOldTextAndRunsClosuresOnce) {
  server->setString(kDevice, FourCC("lnam"), "Old");
  auto name = CoreAudioStringProperty::create(owner, FourCC("lnam"));
  int calls = 0;
  name->addChangeNotificationForName("PravenaControl", [&] { ++calls; });
  ASSERT_EQ(name->value(), "Old");

  server->property(kDevice, FourCC("lnam")).refuseWrite = kAudioHardwareIllegalOperationError;
  name->setValue(std::string("New"));
  EXPECT_EQ(name->value(), "Old");
  // No notice has been sent yet, so this single run comes from the refusal and the return to the
  // old text.
  EXPECT_EQ(calls, 1);

  // A write that lands runs nothing until the notice, which on the standard
  // path finds the text it already holds.
  server->property(kDevice, FourCC("lnam")).refuseWrite = 0;
  name->setValue(std::string("New"));
  EXPECT_EQ(name->value(), "New");
  EXPECT_EQ(calls, 1);
  notice(FourCC("lnam"));
  EXPECT_EQ(calls, 1);

  // Setting the cached text sends nothing; setting none clears the cache.
  server->clearCounts();
  name->setValue(std::string("New"));
  name->setValue(std::nullopt);
  EXPECT_TRUE(server->writesOf(FourCC("lnam")).empty());
  EXPECT_FALSE(name->value().has_value());
}

TEST_F(CollectionWrappersTest, CustomTextAnnouncesEveryNotice) {
  server->setCustomString(kDevice, FourCC("AUna"), "Unit A");
  // With the size query failing, the wrapper does not treat this as a text of reference size and
  // takes the path that announces each notice, even if the text is unchanged.
  server->property(kDevice, FourCC("AUna")).failSize = kAudioHardwareUnknownPropertyError;
  auto unitName = CoreAudioStringProperty::create(owner, FourCC("AUna"));
  ASSERT_EQ(unitName->value(), "Unit A");
  int calls = 0;
  unitName->addChangeNotificationForName("default", [&] { ++calls; });
  notice(FourCC("AUna"));
  EXPECT_EQ(calls, 1);
  server->setCustomString(kDevice, FourCC("AUna"), "Unit B");
  // The failure is set again after the new text, so that the second notice takes the same path.
  server->property(kDevice, FourCC("AUna")).failSize = kAudioHardwareUnknownPropertyError;
  notice(FourCC("AUna"));
  EXPECT_EQ(unitName->value(), "Unit B");
  EXPECT_EQ(calls, 3) << "a changed custom text is announced twice";
  server->property(kDevice, FourCC("AUna")).failRead = kAudioHardwareBadObjectError;
  notice(FourCC("AUna"));
  EXPECT_FALSE(unitName->value().has_value());
  // A failed read clears the text without running the closure, so the count stays at 1 + 2 = 3.
  EXPECT_EQ(calls, 3);
}

TEST_F(CollectionWrappersTest, TextSizeIsAskedAtTheOwnersAddressForTheSelector) {
  // A label kept per element: the size question goes to the owner's own
  // address for the selector, the text itself to the wrapper's element.
  const UInt32 sel = FourCC("AEML");
  server->setCustomSelectors(kDevice, {sel});
  // Element 0 can answer the size question and element 5 cannot, so the closure count reveals
  // which one was asked. Had it been element 5, the unchanged text would be announced, as in the
  // test above.
  server->setCustomString(kDevice, sel, "", kGlob, 0);
  server->setCustomString(kDevice, sel, "Vocals", kGlob, 5);
  server->property(kDevice, sel, kGlob, 5).failSize = kAudioHardwareUnknownPropertyError;
  auto label = CoreAudioStringProperty::create(owner, sel, 5);
  ASSERT_EQ(label->value(), "Vocals");
  int calls = 0;
  label->addChangeNotificationForName("default", [&] { ++calls; });
  notice(sel, kGlob, 5);
  EXPECT_EQ(calls, 0) << "read as a text of reference size: an unchanged text is not announced";
  server->setCustomString(kDevice, sel, "Drums", kGlob, 5);
  server->property(kDevice, sel, kGlob, 5).failSize = kAudioHardwareUnknownPropertyError;
  notice(sel, kGlob, 5);
  EXPECT_EQ(label->value(), "Drums");
  // On this path a changed text is announced once, not twice.
  EXPECT_EQ(calls, 1);
}

TEST_F(CollectionWrappersTest, DictionaryReadsTheServerOnEveryRead) {
  setSnapshot("one");
  auto snapshot = CoreAudioDictionaryProperty::create(owner, FourCC("AESs"));
  int calls = 0;
  snapshot->addChangeNotificationForName("default", [&] { ++calls; });
  // Removes the reads made while the wrapper was created, so the 2 below stands for the two
  // value() calls alone.
  server->clearCounts();
  auto first = snapshot->value();
  auto second = snapshot->value();
  EXPECT_EQ(server->dataReads(FourCC("AESs")), 2);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(CFEqual(second->get(), Dict("state", "one").get()));
  setSnapshot("two");
  notice(FourCC("AESs"));
  EXPECT_TRUE(CFEqual(snapshot->value()->get(), Dict("state", "two").get()));
  EXPECT_EQ(calls, 0) << "dictionary wrappers run no closures";
  // An answer whose data is no dictionary does not hand back the last one.
  const UInt8 junk[] = {'n', 'o', ' ', 'p', 'l', 'i', 's', 't'};
  cf::CFPtr<CFDataRef> bad(CFDataCreate(nullptr, junk, sizeof junk));
  server->setEnvelope(kDevice, FourCC("AESs"), bad.get());
  EXPECT_FALSE(snapshot->value().has_value());
  setSnapshot("three");
  // A bad answer does not stick: no notice was sent, yet the next read finds the new dictionary.
  ASSERT_TRUE(snapshot->value().has_value());
  server->property(kDevice, FourCC("AESs")).failRead = kAudioHardwareBadObjectError;
  EXPECT_FALSE(snapshot->value().has_value());
}

TEST_F(CollectionWrappersTest, DictionaryWriteRefusedLeavesNoValue) {
  setSnapshot("one");
  auto check = CoreAudioDictionaryProperty::create(owner, FourCC("AESs"));
  // With this off, value() shows what the write left in the wrapper. Otherwise it would read the
  // server again and hide the difference between an accepted and a refused write.
  check->alwaysUpdateFromHardware = false;
  check->setValue(Dict("state", "candidate"));
  EXPECT_TRUE(check->value().has_value()) << "accepted";
  server->property(kDevice, FourCC("AESs")).settable = false;
  check->setValue(Dict("state", "other"));
  EXPECT_FALSE(check->value().has_value()) << "refused";
}

TEST_F(CollectionWrappersTest, ArraysFollowNoticesSilently) {
  cf::CFPtr<CFMutableArrayRef> info(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  CFArrayAppendValue(info.get(), CFSTR("v1"));
  cf::CFPtr<CFDataRef> xml(CFPropertyListCreateData(nullptr, info.get(), kCFPropertyListXMLFormat_v1_0, 0, nullptr));
  server->setEnvelope(kDevice, FourCC("AEt1"), xml.get());
  std::vector<AudioValueRange> ranges{{44100, 44100}};
  const UInt8* p = reinterpret_cast<const UInt8*>(ranges.data());
  server->setBytes(kDevice, FourCC("nsr#"), std::vector<UInt8>(p, p + 16));

  auto versions = CoreAudioNSArrayProperty::create(owner, FourCC("AEt1"));
  auto rates = CoreAudioValueArrayProperty<AudioValueRange>::create(owner, FourCC("nsr#"));
  int calls = 0;
  versions->addChangeNotificationForName("default", [&] { ++calls; });
  rates->addChangeNotificationForName("default", [&] { ++calls; });
  ASSERT_TRUE(versions->value().has_value());
  EXPECT_EQ(CFArrayGetCount(versions->value()->get()), 1);
  ASSERT_EQ(rates->value()->size(), 1u);

  ranges.push_back({48000, 48000});
  // push_back may move the vector's storage, so the old pointer can dangle and has to be taken
  // again.
  p = reinterpret_cast<const UInt8*>(ranges.data());
  server->setBytes(kDevice, FourCC("nsr#"), std::vector<UInt8>(p, p + 32));
  notice(FourCC("nsr#"));
  EXPECT_EQ(rates->value()->size(), 2u);
  // A failing read after a notice leaves the array wrapper empty; it does not keep the previous
  // array.
  server->property(kDevice, FourCC("AEt1")).failRead = kAudioHardwareBadObjectError;
  notice(FourCC("AEt1"));
  EXPECT_FALSE(versions->value().has_value());
  EXPECT_EQ(calls, 0);
}

TEST_F(CollectionWrappersTest, GroupNumberFollowsTheChannelPair) {
  auto device = AudioDevice::create(kDevice);
  struct Case {
    UInt32 element;
    UInt32 group;
  };
  // Channels pair up as 1-2, 3-4 and so on, which makes the group (element + 1) / 2 in whole
  // numbers: 3 and 4 give 2, 7 gives 4.
  for (const Case& c : {Case{1, 1}, Case{2, 1}, Case{3, 2}, Case{4, 2}, Case{7, 4}}) {
    SCOPED_TRACE(c.element);
    // The value is stored at the input scope and the channel's own element, where the wrapper
    // looks for it. The 0 stands for no group and reads as false.
    server->setCustomValue<UInt32>(kDevice, FourCC("AEgp"), 0, kInpt, c.element);
    auto channel = std::make_shared<AudioInputChannel>(device, c.element);
    auto group = CoreAudioGroupProperty::create(channel, FourCC("AEgp"));
    ASSERT_EQ(group->value(), false);
    server->clearCounts();
    group->setValue(true);
    auto writes = server->writesOf(FourCC("AEgp"));
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].address.mElement, c.element);
    EXPECT_EQ(FromBytes<UInt32>(EnvelopeBytes(writes[0].cf.get())), c.group);
    group->setValue(true);
    EXPECT_EQ(server->writesOf(FourCC("AEgp")).size(), 1u) << "already in its group";
    group->setValue(false);
    EXPECT_EQ(FromBytes<UInt32>(EnvelopeBytes(server->writesOf(FourCC("AEgp")).back().cf.get())), 0u);
  }
}

TEST_F(CollectionWrappersTest, GroupForwardsHardwareChangesAndDoesNothingWithoutAValue) {
  auto device = AudioDevice::create(kDevice);
  auto channel = std::make_shared<AudioInputChannel>(device, 3);
  auto group = CoreAudioGroupProperty::create(channel, FourCC("AEgp"));
  EXPECT_FALSE(group->value().has_value());
  // Without a value read from the server, setting the group is dropped, and no write is sent.
  group->setValue(true);
  EXPECT_TRUE(server->writesOf(FourCC("AEgp")).empty());

  server->setCustomValue<UInt32>(kDevice, FourCC("AEgp"), 5, kInpt, 3);
  int calls = 0;
  group->addChangeNotificationForName("PravenaControl", [&] { ++calls; });
  notice(FourCC("AEgp"), kInpt, 3);
  // Any group other than 0 reads as true, even 5, which is not the group of channel 3.
  EXPECT_EQ(group->value(), true);
  EXPECT_EQ(calls, 1);
  // In another group already: true still writes the channel's own group.
  group->setValue(true);
  EXPECT_EQ(FromBytes<UInt32>(EnvelopeBytes(server->writesOf(FourCC("AEgp")).back().cf.get())), 2u);
}

}  // namespace
