/*
 * Tests the wrappers that cache one scalar property of an audio object, using the scripted server
 * in place of hardware. A test scripts a value, creates a wrapper on the shared owner, and then
 * either writes through the wrapper or changes the script and sends a notice. Scripting alone does
 * not reach an existing wrapper; the notice followed by a pump makes it read again. Results are
 * checked on both sides: the wrapper's cached value and closure count, and the writes the server
 * recorded. Custom selectors travel in envelopes and standard ones as raw bytes, and the two
 * differ in when closures run.
 */
#include "AudioHALObjects.h"
#include "CoreAudioValueProperty.h"
#include "ModelTestSupport.h"

namespace {

constexpr UInt32 kScalarWrappersCustomSel = FourCC("AEac");
constexpr UInt32 kScalarWrappersStandardSel = FourCC("tran");

class ScalarWrappersTest : public ModelTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because it installs the server that the next line scripts.
    ModelTest::SetUp();
    server->setCustomSelectors(kDevice, {kScalarWrappersCustomSel, FourCC("AEpc")});
    owner = std::make_shared<AudioObject>(kDevice);
  }
  // Reports a change at global scope and element 0, then pumps so that the wrapper's handling is
  // finished before the caller checks anything.
  void notice(UInt32 sel) {
    server->notify(kDevice, sel);
    PumpMainLoop();
  }
  std::shared_ptr<AudioObject> owner;
};

TEST_F(ScalarWrappersTest, WritesGoThroughOnlyWhenDifferentAndRunNoClosure) {
  // Both storage forms must obey the same write rules, so the body runs once with an envelope and
  // once with raw bytes.
  for (UInt32 sel : {kScalarWrappersCustomSel, kScalarWrappersStandardSel}) {
    SCOPED_TRACE(FourCCString(sel));
    if (sel == kScalarWrappersCustomSel)
      server->setCustomValue<UInt32>(kDevice, sel, 3);
    else
      server->setRaw<UInt32>(kDevice, sel, 3);
    auto wrapper = CoreAudioValueProperty<UInt32>::create(owner, sel);
    int calls = 0;
    wrapper->addChangeNotificationForName("default", [&] { ++calls; });
    ASSERT_EQ(wrapper->value(), 3u);
    server->clearCounts();

    wrapper->setValue(3u);
    EXPECT_TRUE(server->writesOf(sel).empty()) << "the cached value is not sent again";
    wrapper->setValue(std::nullopt);
    EXPECT_EQ(wrapper->value(), 3u);
    // 4 differs from the cached 3, so exactly one write is sent and the cache moves to 4 without
    // waiting for a notice.
    wrapper->setValue(4u);
    EXPECT_EQ(server->writesOf(sel).size(), 1u);
    EXPECT_EQ(wrapper->value(), 4u);
    EXPECT_EQ(calls, 0) << "a successful write waits for the server's notice";

    // With the write refused, the cache must stay at the last accepted value, 4, and not show the
    // 5 that the server turned down.
    server->property(kDevice, sel).refuseWrite = kAudioHardwareIllegalOperationError;
    wrapper->setValue(5u);
    EXPECT_EQ(wrapper->value(), 4u);
    EXPECT_EQ(calls, 0);
    server->property(kDevice, sel).refuseWrite = 0;
  }
}

TEST_F(ScalarWrappersTest, NoticesRunClosuresAlwaysForCustomAndOnChangeForStandard) {
  server->setCustomValue<UInt32>(kDevice, kScalarWrappersCustomSel, 1);
  server->setRaw<UInt32>(kDevice, kScalarWrappersStandardSel, 1);
  auto custom = CoreAudioValueProperty<UInt32>::create(owner, kScalarWrappersCustomSel);
  auto standard = CoreAudioValueProperty<UInt32>::create(owner, kScalarWrappersStandardSel);
  int customCalls = 0;
  int standardCalls = 0;
  custom->addChangeNotificationForName("default", [&] { ++customCalls; });
  standard->addChangeNotificationForName("default", [&] { ++standardCalls; });

  // The stored value is still 1 for both. The custom wrapper runs its closures on the notice
  // alone, while the standard one compares first and stays silent.
  notice(kScalarWrappersCustomSel);
  notice(kScalarWrappersStandardSel);
  EXPECT_EQ(customCalls, 1) << "unchanged custom value still announced";
  EXPECT_EQ(standardCalls, 0);

  server->setCustomValue<UInt32>(kDevice, kScalarWrappersCustomSel, 2);
  server->setRaw<UInt32>(kDevice, kScalarWrappersStandardSel, 2);
  notice(kScalarWrappersCustomSel);
  notice(kScalarWrappersStandardSel);
  EXPECT_EQ(custom->value(), 2u);
  EXPECT_EQ(standard->value(), 2u);
  EXPECT_EQ(customCalls, 2);
  EXPECT_EQ(standardCalls, 1);

  // A failed custom read empties the cache and is announced.
  server->property(kDevice, kScalarWrappersCustomSel).failRead = kAudioHardwareBadObjectError;
  notice(kScalarWrappersCustomSel);
  EXPECT_FALSE(custom->value().has_value());
  EXPECT_EQ(customCalls, 3);
}

TEST_F(ScalarWrappersTest, StandardPropertyOfAnotherSizeKeepsNoValue) {
  server->setRaw<UInt32>(kDevice, kScalarWrappersStandardSel, 1);
  // The server holds four bytes and a Float64 needs eight; the wrapper stays empty instead of
  // filling part of the value.
  auto wrapper = CoreAudioValueProperty<Float64>::create(owner, kScalarWrappersStandardSel);
  EXPECT_FALSE(wrapper->value().has_value());
}

TEST_F(ScalarWrappersTest, NoticeThatStopsEarlyLeavesNoMarkBehind) {
  server->setRaw<UInt32>(kDevice, kScalarWrappersStandardSel, 1);
  auto wrapper = CoreAudioValueProperty<UInt32>::create(owner, kScalarWrappersStandardSel);
  // The size query fails while a notice is handled: the update stops early.
  server->property(kDevice, kScalarWrappersStandardSel).failSize = kAudioHardwareBadObjectError;
  notice(kScalarWrappersStandardSel);
  server->property(kDevice, kScalarWrappersStandardSel).failSize = 0;
  server->clearCounts();
  // The failed notice must not leave the wrapper acting as if it were still handling one, since
  // that would swallow this write. 7 also differs from the earlier 1, so the equality check cannot
  // hide it.
  wrapper->setValue(7u);
  ASSERT_EQ(server->writesOf(kScalarWrappersStandardSel).size(), 1u) << "the user's write reaches the server";
  EXPECT_EQ(FromBytes<UInt32>(server->bytesOf(kDevice, kScalarWrappersStandardSel)), 7u);
}

TEST_F(ScalarWrappersTest, BoolOverTwoReadsTrueAndWritesOne) {
  server->setRaw<UInt32>(kDevice, kScalarWrappersStandardSel, 2);
  auto flag = CoreAudioBoolProperty::create(owner, kScalarWrappersStandardSel);
  EXPECT_EQ(flag->value(), true);
  // The flag already reads true, yet a write goes out: the comparison is on the stored number, and
  // 2 is not the 1 that true stands for.
  flag->setValue(true);
  auto writes = server->writesOf(kScalarWrappersStandardSel);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(FromBytes<UInt32>(writes[0].bytes), 1u);
  flag->setValue(false);
  EXPECT_EQ(FromBytes<UInt32>(server->writesOf(kScalarWrappersStandardSel).back().bytes), 0u);
  EXPECT_EQ(flag->value(), false);
  flag->setValue(std::nullopt);
  EXPECT_EQ(flag->value(), false) << "an absent value writes nothing outside a notice";
}

TEST_F(ScalarWrappersTest, BoolClosuresAreThoseOfItsInnerWrapper) {
  server->setCustomValue<UInt32>(kDevice, FourCC("AEpc"), 0);
  auto clear = CoreAudioPeakClearProperty::create(owner, FourCC("AEpc"));
  int calls = 0;
  // The closure is added on the outer boolean wrapper but has to fire when the integer beneath it
  // goes from 0 to 1.
  clear->addChangeNotificationForName("default", [&] { ++calls; });
  server->setCustomValue<UInt32>(kDevice, FourCC("AEpc"), 1);
  notice(FourCC("AEpc"));
  EXPECT_EQ(clear->value(), true);
  EXPECT_EQ(calls, 1);
  // Writing the cached value again sends nothing: users write its negation.
  server->clearCounts();
  clear->setValue(true);
  EXPECT_TRUE(server->writesOf(FourCC("AEpc")).empty());
  clear->setValue(false);
  EXPECT_EQ(server->writesOf(FourCC("AEpc")).size(), 1u);
}

TEST_F(ScalarWrappersTest, SystemAndStreamMembersAreMadeOnce) {
  server->setRaw<UInt32>(1, FourCC("dOut"), 0x10);
  server->setRaw<UInt32>(0x30, FourCC("sdir"), 1);
  auto system = std::make_shared<AudioSystemObject>(1);
  auto first = system->defaultOutputDeviceID();
  // Repeated calls must hand back the same wrapper, so closures added through one call belong to
  // the object other callers get.
  EXPECT_EQ(first, system->defaultOutputDeviceID());
  EXPECT_EQ(first->value(), 0x10u);
  auto stream = std::make_shared<AudioStream>(0x30);
  EXPECT_EQ(stream->direction()->value(), 1u);
}

}  // namespace
