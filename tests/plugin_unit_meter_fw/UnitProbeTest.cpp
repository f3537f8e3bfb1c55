// The probe of a live unit: it reads the microcontroller's bootloader
// status until it answers, within nineteen reads.

#include "UnitFixture.h"

using namespace unittest;

namespace {

TEST(UnitProbe, TheMicrocontrollerMustAnswerWithinNineteenReads) {
  const struct {
    int silentReads;  // reads answered 0 before the status comes
    bool probed;
  } cases[] = {{0, true}, {18, true}, {19, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.silentReads << " silent reads");
    sim::UnitConfig config;
    config.unitUID = 0xD0 + static_cast<std::uint64_t>(c.silentReads);
    config.deviceUID = "PROBE-" + std::to_string(c.silentReads);
    config.bootloaderNotReadyReads = c.silentReads;
    LiveUnit live(config);
    bool normal = false;
    int plugIn = 0;
    EXPECT_EQ(RunOnClock([&] { return live.unit().probe(&normal, &plugIn); }), c.probed);
    EXPECT_EQ(normal, c.probed) << "a unit running its application firmware is in normal mode";
  }
}

}  // namespace
