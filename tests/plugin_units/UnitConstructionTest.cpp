// A unit's module slots and channel objects, its fixed answers, and the
// test override of module types read from the plug-in bundle.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Kesto2TAudioDevice.h"
#include "../support/CommandPackets.h"
#include "../support/ProcessDirectory.h"
#include "RecordingDelegate.h"
#include "ZelnarSharedConstants.h"

namespace {

const UnitRoleDescription kPlaceholderRole{1, 1, 1, 0, 1};

// The constructor takes module types by name, and moduleType() gives the number back. Callers here
// do not release the returned string.
CFStringRef Name(_IOModuleType type) { return Kesto2TAudioDevice::moduleTypeName(type); }

TEST(UnitConstruction, AnalogAESAndMicPreModulesGiveSixteenEntriesWithPreampsUnderInputs0To7) {
  RecordingDelegate delegate;
  Kesto2TAudioDevice unit(&delegate, kPlaceholderRole, Name(1), Name(5));
  EXPECT_EQ(unit.moduleType(0), 1u);
  EXPECT_EQ(unit.moduleType(1), 5u);
  // Type 1 supplies all 16 inputs, eight analog and then eight AES. The preamps of type 5 add no
  // entries of their own; each hangs under the analog input with the same index.
  ASSERT_EQ(unit.inputChannels().size(), 16u);
  ASSERT_EQ(unit.outputChannels().size(), 16u);
  for (size_t i = 0; i < 16; ++i) {
    const Kesto2DeviceChannel* in = unit.inputChannels()[i];
    EXPECT_EQ(in->deviceChannelIndex(), static_cast<int>(i));
    auto* analog = dynamic_cast<const Kesto2DeviceAnalogInputChannel*>(in);
    if (i < 8) {
      ASSERT_NE(analog, nullptr) << "input " << i;
      ASSERT_NE(analog->micPreChannel(), nullptr) << "input " << i;
      EXPECT_EQ(analog->micPreChannel()->moduleChannel(), static_cast<SInt32>(i));
      EXPECT_EQ(analog->micPreChannel()->deviceChannelIndex(), static_cast<int>(i));
      EXPECT_EQ(analog->micPreChannel()->deviceChannelType(), kChannelTypeMicPre);
    } else {
      EXPECT_EQ(analog, nullptr) << "input " << i;
      EXPECT_EQ(in->deviceChannelType(), kChannelTypeAES);
    }
  }
  EXPECT_EQ(unit.numberOfAnalogOnIOModules(true), 8u);
  // These totals are not the sizes of the lists above: with 16 listed inputs the count is 36 for
  // argument 0 and 20 for argument 1.
  EXPECT_EQ(unit.getNumberOfInputChannels(0), 36u);
  EXPECT_EQ(unit.getNumberOfInputChannels(1), 20u);
  EXPECT_EQ(unit.getNumberOfOutputChannels(2), 18u);
  EXPECT_EQ(unit.getNumberOfOutputChannels(3), 0u);
  UInt32 sources = 0;
  unit.getNumberOfClockSources(&sources);
  EXPECT_EQ(sources, 7u) << "internal, word clock, coaxial and four AES pairs";
}

TEST(UnitConstruction, ChannelListsAreOrderedAnalogFirstThenBySlot) {
  RecordingDelegate delegate;
  Kesto2TAudioDevice unit(&delegate, kPlaceholderRole, Name(7), Name(2));
  // Inputs: slot 0 analog 0-1, slot 1 analog 0-7, then slot 0 digital 2-11,
  // slot 1 digital 8-15.
  const auto& in = unit.inputChannels();
  ASSERT_EQ(in.size(), 2u + 8u + 10u + 8u);
  EXPECT_EQ(in[0]->moduleSlot(), 0u);
  EXPECT_EQ(in[2]->moduleSlot(), 1u);
  EXPECT_EQ(in[2]->deviceChannelType(), kChannelTypeAnalog);
  EXPECT_EQ(in[10]->moduleSlot(), 0u);
  // Module channels are numbered across both kinds within a slot. Channels 0-1 of slot 0 are
  // analog, so its first digital channel is 2 although it stands at list index 10.
  EXPECT_EQ(in[10]->moduleChannel(), 2);
  EXPECT_EQ(in[20]->moduleSlot(), 1u);
  // Ten digital inputs of slot 0, list indexes 10 to 19, come before this one. Module channels 2
  // to 9 match by type, which gives 8; channels 10 and 11 are digital too but count only in the
  // next check.
  EXPECT_EQ(unit.numberOfPrecedingChannelsMatchingDirectionAndType(in[20]), 8u) << "AES 2-3 and optical 4-9";
  EXPECT_EQ(unit.numberOfPrecedingDigitalChannelsMatchingDirection(in[20]), 10u);
  EXPECT_EQ(unit.isHPChannel(static_cast<UInt32>(unit.outputChannels().size() / 2)), true);
}

TEST(UnitConstruction, ModelNameStopsAtTheFirstEmptySlotAndConfigurationMatch) {
  RecordingDelegate delegate;
  // Slot 0 is empty and slot 1 is not. The name stops at slot 0, so the module in slot 1 leaves no
  // trace in it.
  Kesto2TAudioDevice unit(&delegate, kPlaceholderRole, Name(0), Name(6));
  CFStringRef model = unit.createModelName();
  EXPECT_EQ(cf::ToStdString(model), "Kesto2T");
  CFRelease(model);
  Kesto2TAudioDevice full(&delegate, kPlaceholderRole, Name(9), Name(4));
  model = full.createModelName();
  EXPECT_EQ(cf::ToStdString(model), "Kesto2T1ZeVAAnalog8AES82Optical16InAnalog16Out");
  CFRelease(model);

  // The stored dictionary carries the slots' configuration: types 9 and 4 match the unit that
  // wrote it, while the unit with 0 and 6 is refused. The caller owns it and releases it.
  CFDictionaryRef stored = full.storeCreate();
  EXPECT_TRUE(full.isConfigurationMatch(stored));
  EXPECT_FALSE(unit.isConfigurationMatch(stored));
  CFRelease(stored);
  EXPECT_FALSE(full.addIOModule(2, 1)) << "there are two slots";
}

// The version list carries each slot's module type as {0, 0, type}: the
// type the slot was given, and nothing once the slot is torn down.
TEST(UnitConstruction, TheVersionTypeEntriesFollowTheSlotsAndAreClearedWithThem) {
  RecordingDelegate delegate;
  Kesto2TAudioDevice unit(&delegate, kPlaceholderRole, Name(9), Name(4));
  auto entry = [&](UInt32 index) {
    const _ZelnarVersionInfo v = unit.versionInfo(index);
    return std::vector<int>{v.major, v.minor, v.build};
  };
  // Entry 11 belongs to slot 0 and entry 12 to slot 1.
  EXPECT_EQ(entry(11), (std::vector<int>{0, 0, 9}));
  EXPECT_EQ(entry(12), (std::vector<int>{0, 0, 4}));
  unit.tearDownIOModule(1);
  // A slot torn down reads as type 255, not as the 0 of an empty slot, yet its version entry goes
  // to 0 and does not show the 255.
  EXPECT_EQ(unit.moduleType(1), 255u);
  EXPECT_EQ(entry(12), (std::vector<int>{0, 0, 0}));
  unit.prepareForDeletingOfflineDevice();
  EXPECT_EQ(entry(11), (std::vector<int>{0, 0, 0}));
}

TEST(UnitConstruction, ClockSourceIDsAreCheckedAgainstTheList) {
  RecordingDelegate delegate;
  Kesto2TAudioDevice unit(&delegate, kPlaceholderRole, Name(1), Name(2));
  // ID 9 is not in this unit's source list, so the call returns an error; ID 3 is in it and
  // becomes the current source.
  EXPECT_EQ(unit.setClockSourceID(9, _eChangeContext::AppSet), kAudioHardwareBadObjectError);
  EXPECT_EQ(unit.setClockSourceID(3, _eChangeContext::AppSet), 0);
  UInt32 current = 0;
  unit.getCurrentClockSourceID(&current);
  EXPECT_EQ(current, 3u);
  CFStringRef name = nullptr;
  unit.getClockSourceNameForID(3, &name);
  EXPECT_EQ(cf::ToStdString(name), "AES 1-2");
  CFRelease(name);
}

// A plug-in bundle found by its identifier stays loaded, and its
// information file read, for the rest of the process: the override is
// tried in a process of its own, so that no later test finds it.
void FakeBoardsInThisProcess() {
  RecordingDelegate delegate;
  Kesto2TAudioDevice unit(&delegate, kPlaceholderRole, Name(0), Name(0));
  // This check has to come before the bundle is created below, since from then on the override is
  // found.
  EXPECT_EQ(unit.getFakedOrRealModuleType(1, 0), 1u) << "no bundle: no override";

  // A plug-in bundle with a one-entry override, wherever it is installed.
  const std::filesystem::path dir = testsupport::FreshProcessDirectory("units-bundle") / "ZelnarMarivaneIO2T.driver";
  std::filesystem::create_directories(dir / "Contents");
  CFMutableDictionaryRef info = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                          &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(info, CFSTR("CFBundleIdentifier"), __CFStringMakeConstantString(kZelnarPlugInBundleID));
  // The position in the array is the slot number. One entry therefore covers slot 0 and leaves
  // slot 1 without an override.
  const void* fakes[] = {Name(5)};
  CFArrayRef array = CFArrayCreate(kCFAllocatorDefault, fakes, 1, &kCFTypeArrayCallBacks);
  CFDictionarySetValue(info, __CFStringMakeConstantString(kZelnarInfoKeyDebugFakeBoards), array);
  // The file must be on disk before CFBundleCreate, as the bundle takes its identifier and the
  // override from it.
  ASSERT_TRUE(cf::WritePropertyListFile((dir / "Contents" / "Info.plist").string(), info));
  CFRelease(array);
  CFRelease(info);
  CFStringRef path = cf::CreateString(dir.string());
  CFURLRef url = CFURLCreateWithFileSystemPath(kCFAllocatorDefault, path, kCFURLPOSIXPathStyle, true);
  CFBundleRef bundle = CFBundleCreate(kCFAllocatorDefault, url);
  ASSERT_NE(bundle, nullptr);

  // The arguments are the reported type and the slot: type 1 in slot 0 is replaced by the 5 of the
  // array.
  EXPECT_EQ(unit.getFakedOrRealModuleType(1, 0), 5u);
  EXPECT_EQ(unit.getFakedOrRealModuleType(2, 1), 2u) << "slot 1 keeps its reported type";

  // A module-type report passes through the override.
  const _Quorinth2DriverCommandPacket packet = packets::Report(_MarivaneIO2DeviceProperty::IOModuleType, 0, 0, {1});
  unit.packetFromHardwareArrived(&packet);
  // The packet reports type 1 for slot 0, but the slot is built with the 5 of the override. The
  // slot still counts as reported.
  EXPECT_EQ(unit.moduleType(0), 5u);
  EXPECT_TRUE(unit.isSlot0Reported());

  CFRelease(bundle);
  CFRelease(url);
  CFRelease(path);
  std::filesystem::remove_all(dir.parent_path());
}

TEST(UnitConstruction, OneEntryFakeBoardsOverrideFakesSlotZeroOnly) {
  // The threadsafe style starts the test program anew for the child instead of only forking, so
  // the child does not inherit a copy of a process with other threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Failed checks inside the child are not seen by the parent, so they are turned into exit code
  // 1. An ASSERT that returns early from the function ends the same way.
  EXPECT_EXIT(
      {
        FakeBoardsInThisProcess();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
