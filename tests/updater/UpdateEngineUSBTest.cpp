// The update engine on a simulated option card in USB mode, in process, with
// the updater's shipped bundle: the unit's parts in a first phase, the
// card's in a second, a power cycle after each; the card's microcontroller
// through its HID bootloader. The main loop runs on a thread of its own, on
// the manual clock.

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <tuple>

#include "../support/HIDTestBus.h"
#include "../support/MainLoopStart.h"
#include "EngineFixtures.h"
#include "HDUpdateDevicesManager.h"
#include "dispatch/dispatch.h"
#include "simulator/SimulatedOptionCard.h"

namespace {

using namespace enginetest;
constexpr std::uint64_t kMs = 1'000'000ull;
constexpr std::uint64_t kSec = 1000 * kMs;

const auto& kBus = hidtest::Bus();

class MainLoop : public ::testing::Environment {
 public:
  void SetUp() override {
    dispatch::UseManualClock();
    thread_ = mainloop::Start();
  }
  void TearDown() override {
    CFRunLoopStop(CFRunLoopGetMain());
    thread_.join();
  }

 private:
  std::thread thread_;
};
const auto* const kMainLoop = ::testing::AddGlobalTestEnvironment(new MainLoop);

std::array<std::uint8_t, 3> A(V v) { return {v.major, v.minor, v.build}; }

TEST(UpdateEngineUSB, UnitAndCardReachTheCatalogueInTwoPhases) {
  SetUpdateSwitchesForTesting(false, false);
  std::shared_ptr<HDUpdateDevicesManager> manager;
  dispatch_sync(dispatch_get_main_queue(), [&] { manager = HDUpdateDevicesManager::create(); });

  sim::OptionCardConfig config;
  std::string error;
  ASSERT_TRUE(sim::ParseOptionCardConfig(
      "location=0x14700000,mode=usb,v1=2.1.4,v2=3.1.0,v3=1.3.0,slot1=1,v7=0.0.0,v4=0.9.0,v5=0.9.0", &config, &error))
      << error;
  sim::SimulatedOptionCard card(config);
  card.plug();
  dispatch::WaitUntilQuiet();
  dispatch::AdvanceClock(20 * kMs, 10 * kMs);
  ASSERT_EQ(manager->hdDevices().size(), 1u);
  std::shared_ptr<HDUpdateDevice> device = manager->hdDevices()[0];

  CFURLRef url = CFURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const UInt8*>(MARIVANE_UPDATER_BUNDLE), static_cast<CFIndex>(std::strlen(MARIVANE_UPDATER_BUNDLE)), true);
  CFBundleRef bundle = CFBundleCreate(nullptr, url);
  CFRelease(url);
  ASSERT_NE(bundle, nullptr);
  auto engine = MarivaneIO2FirmwareUpdateController::create(bundle);
  CFRelease(bundle);
  auto delegate = std::make_shared<RecordingDelegate>();
  engine->setAppDelegate(delegate);

  // The power cycle: the card restarts itself, then the user switches the
  // unit off and on; the step ends once the card is back in USB mode.
  std::vector<int> phasesAtPowerCycle;
  delegate->onAction = [&](requiredUserAction action) {
    ASSERT_EQ(action, requiredUserAction::powerCycleUnit);
    phasesAtPowerCycle.push_back(engine->updatePhaseCount());
    EXPECT_TRUE(device->automaticPowerDownIfCapable());
    card.unplug();
    dispatch::SleepFor(500 * kMs);
    card.plug();
    for (int waited = 0; !device->usbDevice() && waited < 600 * 4; ++waited) dispatch::SleepFor(250 * kMs);
  };

  // The wizard reads the versions before it sets the device.
  std::atomic<bool> read{false};
  std::thread reader([&] {
    device->updateHardwareVersionsAndTypes();
    read = true;
  });
  while (!read) {
    dispatch::AdvanceClock(100 * kMs, 10 * kMs);
  }
  reader.join();
  engine->setDevice(device);
  ASSERT_FALSE(engine->isUpToDate());

  dispatch_sync(dispatch_get_main_queue(), [&] { engine->startFirmwareUpdate(); });
  for (std::uint64_t added = 0; delegate->ends == 0 && added < 7200 * kSec; added += kSec) {
    dispatch::WaitUntilQuiet();
    if (delegate->ends != 0) break;
    dispatch::AdvanceClock(kSec, 100 * kMs);
  }
  dispatch::WaitUntilQuiet();

  EXPECT_EQ(delegate->ends, 1);
  EXPECT_EQ(engine->lastOutcome(), UpdateOutcome::upToDate);
  EXPECT_EQ(engine->updatePhaseCount(), 2);
  EXPECT_EQ(phasesAtPowerCycle, (std::vector<int>{1, 2}));
  EXPECT_EQ(engine->versionsUpdated(), (std::vector<FirmwarePart>{{T::Option, S::FPGA}, {T::Option, S::PSoC}}));
  for (auto [index, type, sub] : {std::tuple{1, T::Main, S::PSoC},
                                  {2, T::Main, S::Resource},
                                  {3, T::Main, S::FPGA},
                                  {4, T::Option, S::PSoC},
                                  {5, T::Option, S::FPGA},
                                  {7, T::Primary, S::FPGA}}) {
    SCOPED_TRACE(index);
    const auto expected = engine->versionInFile(type, sub);
    ASSERT_TRUE(expected);
    EXPECT_EQ(card.version(index), A(*expected));
  }
  EXPECT_GT(card.modeChanges(), 0) << "the card's microcontroller went through its bootloader";
  EXPECT_FALSE(card.inHIDMode());

  engine.reset();
  dispatch_sync(dispatch_get_main_queue(), [&] { manager.reset(); });
  dispatch::AdvanceClock(4000 * kMs, 50 * kMs);
}

}  // namespace
