// Unit descriptions of the audio server's command line.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "cf/CoreFoundation.h"

#include "simulator/SimulatedUnit.h"

namespace {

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

  for (const char* bad : {"slot1=12", "slot3=1", "uid=-1", "ring=10", "psoc=1.2", "psoc=1.2.3.4", "power=2", "nokey", "v11=1.2.3", "v=1.2.3",
                          "driver=1.x.3"}) {
    sim::UnitConfig untouched;
    EXPECT_FALSE(sim::ParseUnitConfig(std::string("slot1=3,") + bad, &untouched, &error)) << bad;
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(untouched.moduleTypes[0], 1) << bad;
  }
}

}  // namespace

namespace {

TEST(DriverBundleTest, InstalledBundleCarriesTheDriverVersion) {
  char pattern[] = "/tmp/marivane-ext-XXXXXX";
  std::string dir = mkdtemp(pattern);
  ASSERT_TRUE(sim::InstallDriverBundle({2, 10, 7}, dir));
  std::string path = dir + "/" + sim::kDriverBundleName;
  CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.c_str()),
                                                         static_cast<CFIndex>(path.size()), true);
  CFBundleRef bundle = CFBundleCreate(nullptr, url);
  ASSERT_NE(bundle, nullptr);
  CFTypeRef version = CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("CFBundleShortVersionString"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(cf::ToStdString(static_cast<CFStringRef>(version)), "2.10.7");
  CFRelease(bundle);
  CFRelease(url);
  std::filesystem::remove_all(dir);

  setenv("MARIVANE_EXTENSIONS_DIR", "/somewhere/else", 1);
  EXPECT_EQ(sim::DriverExtensionsDirectory(), "/somewhere/else");
  unsetenv("MARIVANE_EXTENSIONS_DIR");
  EXPECT_FALSE(sim::InstallDriverBundle({1, 0, 0}, ""));
}

}  // namespace
