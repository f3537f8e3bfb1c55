// Unit descriptions of the audio server's command line.

#include <gtest/gtest.h>

#include "simulator/SimulatedUnit.h"

namespace {

TEST(UnitConfigTest, DescriptionsSetTheirKeysAndBadOnesChangeNothing) {
  sim::UnitConfig config;
  std::string error;
  ASSERT_TRUE(sim::ParseUnitConfig(
      "slot1=7,slot2=5,option=1,uid=0x1234,socket=2,chain=1,ring=4096,psoc=1.2.3,driver=3.4.5,bootloader=2,"
      "power=0,loopback=1,state=/tmp/x",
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
  EXPECT_EQ(config.bootloaderStatus, 2u);
  EXPECT_FALSE(config.powerSwitchOn);
  EXPECT_TRUE(config.loopBack);
  EXPECT_EQ(config.stateDirectory, "/tmp/x");

  for (const char* bad : {"slot1=12", "slot3=1", "uid=-1", "ring=10", "psoc=1.2", "psoc=1.2.3.4", "power=2", "nokey",
                          "driver=1.x.3"}) {
    sim::UnitConfig untouched;
    EXPECT_FALSE(sim::ParseUnitConfig(std::string("slot1=3,") + bad, &untouched, &error)) << bad;
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(untouched.moduleTypes[0], 1) << bad;
  }
}

}  // namespace
