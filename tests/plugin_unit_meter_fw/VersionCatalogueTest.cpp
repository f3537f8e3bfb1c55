// The version catalogue of the plug-in bundle as the unit reads it, and the
// unit's check of its reported versions against it.

#include <atomic>
#include <fstream>
#include <thread>

#include "../support/CommandPackets.h"
#include "UnitFixture.h"
#include "ZelnarModuleCatalogueKeys.h"

using namespace unittest;

namespace {

// The tests put a catalogue, or none, into a bundle, build a unit over it, and compare what the
// unit looks up there with the versions that reached it as report packets. A bundle made with
// false starts without a catalogue, so a test can write its own or go without. Reports add up on a
// unit: what one step sends still holds in the next, which makes the order of the steps matter.
// The last test runs the reporting and the reading side on two threads at once.
const UnitRoleDescription kPlaceholderRole{1, 1, 1, 0, 1};

// Expected versions go through PackVersionInfo, so that a whole version compares as one number and
// no byte layout is written out here.
UInt32 Packed(UInt8 major, UInt8 minor, UInt8 build) { return PackVersionInfo(_ZelnarVersionInfo{major, minor, build}); }

// A report of the unit, as the decoder receives it.
void Report(Kesto2TAudioDevice& unit, _MarivaneIO2DeviceProperty property, UInt8 index,
            std::initializer_list<UInt8> data) {
  // The packet is a local, so the unit has to be done with it when packetFromHardwareArrived
  // returns.
  const _Quorinth2DriverCommandPacket packet = packets::Report(property, index, 0, data, 2);
  unit.packetFromHardwareArrived(&packet);
}

// A placeholder unit with modules in both slots over a bundle that ships
// the catalogue.
struct CatalogueRig {
  // Members are built in this order and destroyed in reverse: the bundle and the delegate exist
  // before the unit and outlive it.
  ShippedBundle bundle;
  NullDelegate delegate;
  Kesto2TAudioDevice unit{&delegate, kPlaceholderRole, Kesto2TAudioDevice::moduleTypeName(1),
                          Kesto2TAudioDevice::moduleTypeName(2)};
};

// Reports the versions the shipped catalogue names.
void ReportShippedVersions(Kesto2TAudioDevice& unit) {
  using P = _MarivaneIO2DeviceProperty;
  // Indexes 1 to 3 are the main parts, numbered as in _versionMainInUpdatePlistFile.
  Report(unit, P::VersionInfo, 1, {2, 1, 5});
  Report(unit, P::VersionInfo, 2, {3, 2, 0});
  Report(unit, P::VersionInfo, 3, {1, 4, 0});
  // Index 7 belongs to the module in slot 0 and index 9 to the one in slot 1. Both carry the same
  // bytes because the rig's module types, 1 and 2, share one catalogue entry.
  Report(unit, P::VersionInfo, 7, {1, 0x12, 0});
  Report(unit, P::VersionInfo, 9, {1, 0x12, 0});
}

TEST(VersionCatalogue, TheShippedCatalogueNamesEveryPartAndModuleFamiliesShareEntries) {
  CatalogueRig rig;
  ASSERT_TRUE(rig.bundle.valid());
  ShippedBundle& bundle = rig.bundle;
  Kesto2TAudioDevice& unit = rig.unit;
  bool found = false;
  // The lookups need no report: they read the catalogue alone.
  EXPECT_EQ(unit._versionMainInUpdatePlistFile(1, &found), Packed(2, 1, 5));
  EXPECT_TRUE(found);
  EXPECT_EQ(unit._versionMainInUpdatePlistFile(2, &found), Packed(3, 2, 0));
  EXPECT_EQ(unit._versionMainInUpdatePlistFile(3, &found), Packed(1, 4, 0));
  // Index 4 is a part of the option card, so the main lookup does not know it. The value 0 alone
  // would not say so, as an unreadable version is 0 too; the found flag tells the two apart.
  EXPECT_EQ(unit._versionMainInUpdatePlistFile(4, &found), 0u);
  EXPECT_FALSE(found);
  EXPECT_EQ(unit._versionOptionInUpdatePlistFile(5, &found), Packed(1, 0, 0));
  EXPECT_TRUE(found);
  // Of the types 1 to 11 only type 5 has no entry.
  for (UInt32 type = 1; type <= 11; ++type) {
    const UInt32 version = unit._versionIOModuleInUpdatePlistFile(&found, type);
    EXPECT_EQ(found, type != 5) << "module type " << type;
    if (found) {
      // Every module's image is shipped beside the catalogue.
      EXPECT_TRUE(std::ifstream(bundle.resources() / (std::string(ZelnarModuleCatalogueKey(type)) + "_FPGA.bin")))
          << "module type " << type;
    }
    if (type == 2) {
      // The found pointer may be null when only the version is wanted.
      EXPECT_EQ(version, unit._versionIOModuleInUpdatePlistFile(nullptr, 1));
    }
    if (type == 10) {
      EXPECT_EQ(version, unit._versionIOModuleInUpdatePlistFile(nullptr, 9));
    }
  }
  // Type 0, an empty slot, has no entry either.
  unit._versionIOModuleInUpdatePlistFile(&found, 0);
  EXPECT_FALSE(found);

  // With nothing reported yet the unit does not match; the same question after the reports shows
  // that they alone make the difference.
  EXPECT_FALSE(unit.firmwareMatchesInstalledSoftware());
  ReportShippedVersions(unit);
  EXPECT_TRUE(unit.firmwareMatchesInstalledSoftware());

  // A module whose second version byte differs from the catalogue's build.
  Report(unit, _MarivaneIO2DeviceProperty::VersionInfo, 9, {1, 0x11, 0});
  // Slots count from 0, so the report on index 9 spoils slot 1 only: 0x11 stands against the
  // catalogue's 0x12. One mismatching slot is enough to fail the whole unit.
  EXPECT_TRUE(unit.doesIOModuleMatchExpectedVersion(0));
  EXPECT_FALSE(unit.doesIOModuleMatchExpectedVersion(1));
  EXPECT_FALSE(unit.firmwareMatchesInstalledSoftware());

  // An option card of type 1 must carry the catalogue's versions.
  ReportShippedVersions(unit);
  // The card is announced before its versions are, so it mismatches until indexes 4 and 5 have
  // been reported.
  Report(unit, _MarivaneIO2DeviceProperty::OptionCardType, 0, {1});
  EXPECT_FALSE(unit.doesOptionCardMatchExpectedVersion());
  Report(unit, _MarivaneIO2DeviceProperty::VersionInfo, 4, {1, 0, 0});
  Report(unit, _MarivaneIO2DeviceProperty::VersionInfo, 5, {1, 0, 0});
  EXPECT_TRUE(unit.doesOptionCardMatchExpectedVersion());
  EXPECT_TRUE(unit.firmwareMatchesInstalledSoftware());

  // The catalogue names the versions of card type 1 only: a card of
  // another type is never held against them.
  Report(unit, _MarivaneIO2DeviceProperty::OptionCardType, 0, {2});
  Report(unit, _MarivaneIO2DeviceProperty::VersionInfo, 4, {7, 7, 7});
  EXPECT_TRUE(unit.doesOptionCardMatchExpectedVersion());
  EXPECT_TRUE(unit.firmwareMatchesInstalledSoftware());
  // The 7.7.7 reported for the other card is still stored; back on type 1 it is compared again and
  // fails. The report after this restores the match that the version information below must show.
  Report(unit, _MarivaneIO2DeviceProperty::OptionCardType, 0, {1});
  EXPECT_FALSE(unit.doesOptionCardMatchExpectedVersion());
  Report(unit, _MarivaneIO2DeviceProperty::VersionInfo, 4, {1, 0, 0});

  // The version information names the match.
  CFDataRef data = unit.copyVersionInfoData();
  ASSERT_NE(data, nullptr);
  CFPropertyListRef plist = CFPropertyListCreateWithData(kCFAllocatorDefault, data, 0, nullptr, nullptr);
  // The property list is a separate object, so the data can go as soon as it is parsed.
  CFRelease(data);
  ASSERT_NE(plist, nullptr);
  // The casts below are unchecked, so the type of the outermost object is tested first.
  ASSERT_EQ(CFGetTypeID(plist), CFArrayGetTypeID());
  // Values taken out of the containers are borrowed: they are valid until the property list is
  // released at the end and are not released themselves.
  auto top = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(plist), 0));
  EXPECT_EQ(cf::ToStdString(static_cast<CFStringRef>(CFDictionaryGetValue(top, CFSTR("name")))),
            "Marivane I/O Mk II Thunderbolt");
  auto children = static_cast<CFArrayRef>(CFDictionaryGetValue(top, CFSTR("Children")));
  ASSERT_EQ(CFArrayGetCount(children), 4);
  auto firmware = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(children, 3));
  // Starting at -1 keeps a failed number conversion from passing as a match or a mismatch.
  SInt32 match = -1;
  CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(firmware, CFSTR("firmwareMatchesInstalledSoftwareKesto2T"))),
                   kCFNumberSInt32Type, &match);
  EXPECT_EQ(match, 1);
  auto driver = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(children, 0));
  auto driverInfo = static_cast<CFDictionaryRef>(CFDictionaryGetValue(driver, CFSTR("info")));
  EXPECT_EQ(cf::ToStdString(static_cast<CFStringRef>(CFDictionaryGetValue(driverInfo, CFSTR("version")))), "0.0.0")
      << "a unit without an audio system";
  auto plugIn = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(children, 1));
  auto plugInInfo = static_cast<CFDictionaryRef>(CFDictionaryGetValue(plugIn, CFSTR("info")));
  EXPECT_EQ(cf::ToStdString(static_cast<CFStringRef>(CFDictionaryGetValue(plugInInfo, CFSTR("version")))), "0.10.61");
  CFRelease(plist);
}

// Each field is read as hexadecimal text of at most one byte: "1A" gives 0x1A, "+2" gives 2 and
// "ff" gives 0xFF. A missing build, a major given as an integer, or "100", which is 0x100 and too
// big for a byte, makes the whole version 0, not just that field.
TEST(VersionCatalogue, VersionFieldsThatAreMissingOrNotTextReadAsZero) {
  const struct {
    const char* version;  // the inner XML of the "version" dictionary
    UInt32 expected;
  } kCases[] = {
      {"<key>major</key><string>1A</string><key>minor</key><string>+2</string><key>build</key><string>ff</string>",
       Packed(0x1A, 2, 0xFF)},
      {"<key>major</key><string>1</string><key>minor</key><string>2</string>", 0},
      {"<key>major</key><integer>1</integer><key>minor</key><string>2</string><key>build</key><string>3</string>", 0},
      {"<key>major</key><string>100</string><key>minor</key><string>2</string><key>build</key><string>3</string>", 0},
  };
  for (const auto& c : kCases) {
    ShippedBundle bundle(false);
    ASSERT_TRUE(bundle.valid());
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // unit reads it.
    std::ofstream(bundle.resources() / kZelnarCatalogueFileName)
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>Main</key><dict>"
           "<key>PSoC</key><dict><key>version</key><dict>"
        << c.version << "</dict></dict></dict></dict></plist>";
    NullDelegate delegate;
    Kesto2TAudioDevice unit(&delegate, kPlaceholderRole, nullptr, nullptr);
    bool found = false;
    EXPECT_EQ(unit._versionMainInUpdatePlistFile(1, &found), c.expected) << c.version;
    // The entry counts as found even where its version reads as 0.
    EXPECT_TRUE(found);
  }
}

TEST(VersionCatalogue, WithoutACatalogueOnlyTheMainPartsMismatch) {
  ShippedBundle bundle(false);
  ASSERT_TRUE(bundle.valid());
  NullDelegate delegate;
  Kesto2TAudioDevice unit(&delegate, kPlaceholderRole, Kesto2TAudioDevice::moduleTypeName(5),
                          Kesto2TAudioDevice::moduleTypeName(0));
  EXPECT_EQ(unit._dictFromUpdatePlistFile(), nullptr);
  // Starting from true proves that the lookup clears the flag.
  bool found = true;
  EXPECT_EQ(unit._versionMainInUpdatePlistFile(1, &found), 0u);
  EXPECT_FALSE(found);
  // The card has reported no versions. Under the shipped catalogue that is a mismatch; with
  // nothing to compare against, it passes.
  Report(unit, _MarivaneIO2DeviceProperty::OptionCardType, 0, {1});
  EXPECT_TRUE(unit.doesOptionCardMatchExpectedVersion());
  EXPECT_TRUE(unit.doesIOModuleMatchExpectedVersion(0)) << "module type 5";
  EXPECT_TRUE(unit.doesIOModuleMatchExpectedVersion(1)) << "an empty slot";
  EXPECT_FALSE(unit.firmwareMatchesInstalledSoftware());

  // A catalogue that does not parse reads as none.
  std::ofstream(bundle.resources() / kZelnarCatalogueFileName) << "<plist><dict><key>Main";
  EXPECT_EQ(unit._dictFromUpdatePlistFile(), nullptr);
}

// The unit's reports arrive on its run-loop thread while the server's
// threads read the versions: every answer holds one whole report.
TEST(VersionCatalogue, ReportsArrivingWhileTheVersionsAreReadGiveWholeAnswers) {
  CatalogueRig rig;
  ASSERT_TRUE(rig.bundle.valid());
  Kesto2TAudioDevice& unit = rig.unit;
  std::atomic<bool> done{false};
  std::thread reports([&] {
    for (UInt8 n = 1; n <= 200; ++n) {
      // Rounds alternate between bytes of 0x11 and 0x22, so an answer put together from two
      // reports would show both values.
      const UInt8 v = static_cast<UInt8>(n % 2 == 0 ? 0x22 : 0x11);
      Report(unit, _MarivaneIO2DeviceProperty::VersionInfo, 1, {v, v, v});
      Report(unit, _MarivaneIO2DeviceProperty::VersionInfo, 7, {v, v, 0});
      Report(unit, _MarivaneIO2DeviceProperty::UID, 3, {v, v, v, v, v, v, v, v});
      Report(unit, _MarivaneIO2DeviceProperty::OptionCardType, 0, {static_cast<UInt8>(n % 2)});
    }
    done = true;
  });
  while (!done) {
    const _ZelnarVersionInfo psoc = unit.versionInfo(1);
    // Equal bytes mean one whole report, whichever round it came from.
    ASSERT_TRUE(psoc.major == psoc.minor && psoc.minor == psoc.build) << int(psoc.major) << "." << int(psoc.minor);
    const UInt64 uid = unit.reportedUID(3);
    // Zero is the answer until the first UID report has arrived.
    ASSERT_TRUE(uid == 0 || uid == 0x1111111111111111ull || uid == 0x2222222222222222ull) << std::hex << uid;
    // Either result is right while the versions change; the call is here to read them alongside
    // the reports.
    unit.firmwareMatchesInstalledSoftware();
    CFDictionaryRef info = unit.unitSpecificVersionInfo();
    ASSERT_NE(info, nullptr);
    CFRelease(info);
  }
  // The thread uses the unit by reference and must end before the rig does.
  reports.join();
}

}  // namespace
