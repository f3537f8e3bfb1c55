// Unit descriptions of the audio server's command line.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "cf/CoreFoundation.h"

#include "simulator/SimulatedUnit.h"
#include "../support/ProcessDirectory.h"

namespace {

// Parses one description that sets many keys at once, then a list of bad ones. Each key lands in
// its own field, with the named parts sharing the versions array: psoc fills index 1, while v9
// addresses index 9 directly.
TEST(UnitConfigTest, DescriptionsSetTheirKeysAndBadOnesChangeNothing) {
  sim::UnitConfig config;
  std::string error;
  ASSERT_TRUE(sim::ParseUnitConfig(
      "slot1=7,slot2=5,option=1,uid=0x1234,socket=2,chain=1,ring=4096,psoc=1.2.3,driver=3.4.5,bootloader=2,"
      "power=0,loopback=1,state=/tmp/x,v9=4.5.6",
      &config, &error))
      << error;
  EXPECT_EQ(config.moduleTypes[0], 7);
  EXPECT_EQ(config.moduleTypes[1], 5);
  EXPECT_EQ(config.optionCardType, 1);
  // The 0x prefix selects hexadecimal, so the unit ID compares as 0x1234 and not as a decimal
  // number.
  EXPECT_EQ(config.unitUID, 0x1234u);
  EXPECT_EQ(config.socketID, 2);
  EXPECT_EQ(config.chainPosition, 1);
  EXPECT_EQ(config.ringSize, 4096u);
  EXPECT_EQ(config.versions[1].major, 1);
  EXPECT_EQ(config.versions[1].build, 3);
  EXPECT_EQ(config.driverVersion.minor, 4);
  EXPECT_EQ(config.versions[9].minor, 5);
  EXPECT_EQ(config.bootloaderStatus, 2u);
  EXPECT_FALSE(config.powerSwitchOn);
  EXPECT_TRUE(config.loopBack);
  EXPECT_EQ(config.stateDirectory, "/tmp/x");

  // The refused entries cover values out of range, an unknown slot, versions with too few, too
  // many or non-numeric parts, a key without a value, and a version index that is too large or
  // absent.
  for (const char* bad : {"slot1=12", "slot3=1", "uid=-1", "ring=10", "psoc=1.2", "psoc=1.2.3.4", "power=2", "nokey", "v11=1.2.3", "v=1.2.3",
                          "driver=1.x.3", "firmware=new", "firmware="}) {
    sim::UnitConfig untouched;
    // The valid slot1=3 comes before the bad entry on purpose. A parser that stored values as it
    // went would leave 3 behind, whereas the check below expects the default module type 1.
    EXPECT_FALSE(sim::ParseUnitConfig(std::string("slot1=3,") + bad, &untouched, &error)) << bad;
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(untouched.moduleTypes[0], 1) << bad;
  }
}

// A catalogue of the plug-in bundle's form (hexadecimal version texts).
std::string CatalogueText(const std::string& psocMajor) {
  // Builds one part's key with its nested version dictionary. The major is a std::string because
  // the caller varies it for the main PSoC; the other numbers are literals.
  auto entry = [](const char* key, const std::string& major, const char* minor, const char* build) {
    return std::string("<key>") + key + "</key><dict><key>version</key><dict><key>major</key><string>" + major +
           "</string><key>minor</key><string>" + minor + "</string><key>build</key><string>" + build +
           "</string></dict></dict>";
  };
  // The texts are read as hexadecimal, so the AD8 entry 0, 12, 12 must come out as 0.18.18 in
  // decimal. A major such as X2 is no number at all.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>Main</key><dict>" +
         entry("PSoC", psocMajor, "1", "5") + entry("FPGA", "1", "4", "0") + entry("Resource", "3", "2", "0") +
         "</dict><key>Option</key><dict><key>ProToolsHD</key><dict>" + entry("PSoC", "1", "0", "0") +
         entry("FPGA", "1", "0", "0") + "</dict></dict><key>IOModules</key><dict>" + entry("AD8", "0", "12", "12") +
         entry("A16I", "0", "8", "8") + "</dict></dict></plist>";
}

std::string WriteCatalogue(const std::string& dir, const std::string& text) {
  const std::string path = dir + "/catalogue.plist";
  // Mode "w" truncates, so a second call with the same directory replaces the catalogue written
  // before.
  FILE* file = std::fopen(path.c_str(), "w");
  if (!file) return {};
  std::fputs(text.c_str(), file);
  std::fclose(file);
  return path;
}

// A unit runs the catalogue's firmware, except what its description names;
// "firmware=old" makes every other part one step older.
TEST(UnitConfigTest, TheCatalogueGivesTheFirmwareTheDescriptionDoesNotName) {
  // mkdtemp replaces the X's in place, which is why the pattern is a mutable string passed through
  // data().
  std::string pattern = testsupport::TemporaryPattern("marivane-catalogue-XXXXXX");
  const std::string dir = ::mkdtemp(pattern.data());
  sim::FirmwareCatalogue catalogue;
  std::string error;
  ASSERT_TRUE(sim::ReadFirmwareCatalogue(WriteCatalogue(dir, CatalogueText("2")), &catalogue, &error)) << error;
  auto text = [](const sim::Version& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build);
  };
  // One step older lowers the minor, and the build too unless it is 0: 2.1.5 becomes 2.0.4 and
  // 3.2.0 becomes 3.1.0. With a minor of 0 it borrows from the major, so 1.0.0 becomes 0.9.0.
  const struct {
    // The third row names v7=0.0.0 to show that an explicit zero version counts as named and is
    // not filled in from the catalogue.
    const char* description;
    // Firmware indexes 1 main PSoC, 2 resource, 3 FPGA, 4/5 option card,
    // 7 slot 1 module, 9 slot 2 module.
    const char* psoc;
    const char* resource;
    // The last row pins 1.4.0 beside firmware=old, so this part must stay while the others step
    // back.
    const char* fpga;
    // Stays 0.0.0 unless the description fits an option card.
    const char* option;
    // Module types 1 and 2 both take the AD8 entry.
    const char* slot1;
    // Type 3 takes the A16I entry, type 5 has none and gets 1.0.0, and an empty slot (0) stays at
    // 0.0.0.
    const char* slot2;
  } cases[] = {
      {"slot1=1,slot2=5", "2.1.5", "3.2.0", "1.4.0", "0.0.0", "0.18.18", "1.0.0"},
      {"slot1=2,slot2=3,option=1", "2.1.5", "3.2.0", "1.4.0", "1.0.0", "0.18.18", "0.8.8"},
      {"slot1=1,slot2=0,psoc=0.0.1,v7=0.0.0", "0.0.1", "3.2.0", "1.4.0", "0.0.0", "0.0.0", "0.0.0"},
      {"slot1=1,slot2=3,firmware=old", "2.0.4", "3.1.0", "1.3.0", "0.0.0", "0.17.17", "0.7.7"},
      {"slot1=1,slot2=5,option=1,firmware=old,fpga=1.4.0", "2.0.4", "3.1.0", "1.4.0", "0.9.0", "0.17.17", "0.9.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    sim::UnitConfig config;
    ASSERT_TRUE(sim::ParseUnitConfig(c.description, &config, &error)) << error;
    // Must follow the parse, since the description decides which versions the catalogue may fill.
    sim::ApplyFirmwareCatalogue(catalogue, &config);
    EXPECT_EQ(text(config.versions[1]), c.psoc);
    EXPECT_EQ(text(config.versions[2]), c.resource);
    EXPECT_EQ(text(config.versions[3]), c.fpga);
    EXPECT_EQ(text(config.versions[4]), c.option);
    EXPECT_EQ(text(config.versions[7]), c.slot1);
    EXPECT_EQ(text(config.versions[9]), c.slot2);
    EXPECT_EQ(text(config.versions[0]), "0.0.0");  // the hardware revision stays
  }
  // An "old" preamplifier module (no catalogue entry) runs 0.9.0.
  sim::UnitConfig old;
  ASSERT_TRUE(sim::ParseUnitConfig("slot1=5,slot2=5,firmware=old", &old, &error));
  sim::ApplyFirmwareCatalogue(catalogue, &old);
  EXPECT_EQ(text(old.versions[7]), "0.9.0");

  // A missing file, a damaged one and a catalogue without the main parts
  // are refused with a reason.
  for (const std::string& path :
       {dir + "/none.plist", WriteCatalogue(dir, "<plist><dict>"), WriteCatalogue(dir, CatalogueText("X2"))}) {
    sim::FirmwareCatalogue untouched;
    // Cleared so that a reason left by an earlier call cannot satisfy the check below.
    error.clear();
    EXPECT_FALSE(sim::ReadFirmwareCatalogue(path, &untouched, &error)) << path;
    EXPECT_FALSE(error.empty());
  }
  // Only the path is composed here; /p need not exist.
  EXPECT_EQ(sim::FirmwareCataloguePath("/p"), "/p/ZelnarMarivaneIO2T.driver/Contents/Resources/Kesto2TUpdateVersionInfo.plist");
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

TEST(DriverBundleTest, InstalledBundleCarriesTheDriverVersion) {
  std::string pattern = testsupport::TemporaryPattern("marivane-ext-XXXXXX");
  std::string dir = mkdtemp(pattern.data());
  ASSERT_TRUE(sim::InstallDriverBundle({2, 10, 7}, dir));
  std::string path = dir + "/" + sim::kDriverBundleName;
  // The final true marks the path as a directory, as a bundle is one.
  CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.c_str()),
                                                         static_cast<CFIndex>(path.size()), true);
  CFBundleRef bundle = CFBundleCreate(nullptr, url);
  ASSERT_NE(bundle, nullptr);
  // The value is borrowed from the bundle under the Get rule: it is not released here and must be
  // used before the bundle is.
  CFTypeRef version = CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("CFBundleShortVersionString"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(cf::ToStdString(static_cast<CFStringRef>(version)), "2.10.7");
  CFRelease(bundle);
  CFRelease(url);
  std::filesystem::remove_all(dir);

  // The override lasts for the whole process, so it is unset again before later tests can see it.
  setenv("MARIVANE_EXTENSIONS_DIR", "/somewhere/else", 1);
  EXPECT_EQ(sim::DriverExtensionsDirectory(), "/somewhere/else");
  unsetenv("MARIVANE_EXTENSIONS_DIR");
  // An empty directory is refused instead of being taken as a relative location.
  EXPECT_FALSE(sim::InstallDriverBundle({1, 0, 0}, ""));
}

}  // namespace
