// The update engine on a simulated option card in USB mode, in process, with
// the updater's shipped bundle: the unit's parts in a first phase, the
// card's in a second, a power cycle after each; the card's microcontroller
// through its HID bootloader. The main loop runs on a thread of its own, on
// the manual clock.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <tuple>

#include "../support/ClockWorker.h"
#include "../support/HIDTestBus.h"
#include "../support/ManualClockMainLoop.h"
#include "EngineFixtures.h"
#include "HDUpdateDevicesManager.h"
#include "ZelnarSharedConstants.h"
#include "dispatch/dispatch.h"
#include "simulator/FirmwareImage.h"
#include "simulator/SimulatedOptionCard.h"

namespace {

using namespace enginetest;
constexpr std::uint64_t kMs = 1'000'000ull;
constexpr std::uint64_t kSec = 1000 * kMs;

// Bound at namespace scope, so Bus() is called during static initialisation, ahead of the test
// bodies.
const auto& kBus = hidtest::Bus();

// Registered before the tests run, so GoogleTest sets the main loop up ahead of the first test.
// GoogleTest owns the object; it must not be deleted here.
const auto* const kMainLoop = ::testing::AddGlobalTestEnvironment(new mainloop::ManualClockMainLoop);

std::array<std::uint8_t, 3> A(V v) { return {v.major, v.minor, v.build}; }

TEST(UpdateEngineUSB, UnitAndCardReachTheCatalogueInTwoPhases) {
  SetUpdateSwitchesForTesting(false, false);
  std::shared_ptr<HDUpdateDevicesManager> manager;
  // The main queue is served by another thread, so dispatch_sync blocks until the manager exists.
  // Called from the main loop's own thread, it would deadlock.
  dispatch_sync(dispatch_get_main_queue(), [&] { manager = HDUpdateDevicesManager::create(); });

  sim::OptionCardConfig config;
  std::string error;
  ASSERT_TRUE(sim::ParseOptionCardConfig(
      "location=0x14700000,mode=usb,v1=2.1.4,v2=3.1.0,v3=1.3.0,slot1=1,v7=0.0.0,v4=0.9.0,v5=0.9.0", &config, &error))
      << error;
  sim::SimulatedOptionCard card(config);
  card.plug();
  dispatch::WaitUntilQuiet();
  // The manual clock stands still by itself: anything timed after the plug happens only through
  // this advance, so it comes before the device list is read.
  dispatch::AdvanceClock(20 * kMs, 10 * kMs);
  ASSERT_EQ(manager->hdDevices().size(), 1u);
  std::shared_ptr<HDUpdateDevice> device = manager->hdDevices()[0];

  const auto bundle = OpenBundle(MARIVANE_UPDATER_BUNDLE);
  ASSERT_TRUE(bundle);
  auto engine = MarivaneIO2FirmwareUpdateController::create(bundle.get());
  auto delegate = std::make_shared<RecordingDelegate>();
  engine->setAppDelegate(delegate);

  // The power cycle: the card restarts itself, then the user switches the
  // unit off and on; the step ends once the card is back in USB mode.
  std::vector<int> phasesAtPowerCycle;
  // A failed ASSERT here leaves only the lambda, not the test: the power cycle is then skipped and
  // the main loop below runs on. The captures are references, so these locals must outlive the
  // update.
  delegate->onAction = [&](requiredUserAction action) {
    ASSERT_EQ(action, requiredUserAction::powerCycleUnit);
    phasesAtPowerCycle.push_back(engine->updatePhaseCount());
    EXPECT_TRUE(device->automaticPowerDownIfCapable());
    card.unplug();
    dispatch::SleepFor(500 * kMs);
    card.plug();
    // At most 2400 waits of 250 ms, 600 s in all, so a card that doesn't come back ends the loop
    // instead of hanging it.
    for (int waited = 0; !device->usbDevice() && waited < 600 * 4; ++waited) dispatch::SleepFor(250 * kMs);
  };

  // The wizard reads the versions before it sets the device.
  clockworker::RunOnClock(
      [&] {
        device->updateHardwareVersionsAndTypes();
        return true;
      },
      100 * kMs, 10 * kMs, 3'600'000 * kMs);
  engine->setDevice(device);
  // With nothing to update, the checks below would prove nothing.
  ASSERT_FALSE(engine->isUpToDate());

  dispatch_sync(dispatch_get_main_queue(), [&] { engine->startFirmwareUpdate(); });
  // The second look at ends, after the queues went quiet, avoids moving the clock once the update
  // is over. The 7200 s budget bounds an update that never ends.
  for (std::uint64_t added = 0; delegate->ends == 0 && added < 7200 * kSec; added += kSec) {
    dispatch::WaitUntilQuiet();
    if (delegate->ends != 0) break;
    dispatch::AdvanceClock(kSec, 100 * kMs);
  }
  // Lets work still queued finish, so that a second end notice would show up in the count.
  dispatch::WaitUntilQuiet();

  EXPECT_EQ(delegate->ends, 1);
  EXPECT_EQ(engine->lastOutcome(), UpdateOutcome::upToDate);
  EXPECT_EQ(engine->updatePhaseCount(), 2);
  EXPECT_EQ(phasesAtPowerCycle, (std::vector<int>{1, 2}));
  // Only the card's two parts are listed, FPGA first, although the loop below finds the unit's own
  // parts at their catalogue versions too.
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

  // The engine goes before the manager, and the manager on the queue it was created on. The last
  // advance lets delayed work come due while the card and the delegate still exist.
  engine.reset();
  dispatch_sync(dispatch_get_main_queue(), [&] { manager.reset(); });
  dispatch::AdvanceClock(4000 * kMs, 50 * kMs);
}

}  // namespace

namespace {

// A file that can't be opened gives an empty vector, not an error, so callers must check for that.
std::vector<std::uint8_t> FileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The version a microcontroller image's "MVVR" row carries.
std::optional<V> RowImageVersion(const std::vector<std::uint8_t>& bytes) {
  std::istringstream text(std::string(bytes.begin(), bytes.end()));
  std::string line;
  while (std::getline(text, line)) {
    // Data digits begin at 11, after the colon and ten header characters; 14 more digits hold the
    // seven bytes needed, four of tag and three of version.
    if (line.size() < 11 + 14 || line[0] != ':') continue;
    std::vector<std::uint8_t> data;
    // The bound takes whole pairs only, so a trailing carriage return is left out. A pair that
    // isn't hexadecimal makes stoi throw.
    for (std::size_t i = 11; i + 1 < line.size(); i += 2) data.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
    // For example, data starting 4D 56 56 52 02 01 05 is the tag followed by version 2.1.5.
    if (data.size() >= 7 && std::memcmp(data.data(), "MVVR", 4) == 0) return V{data[4], data[5], data[6]};
  }
  return std::nullopt;
}

TEST(ShippedCatalogue, TheUpdaterShipsThePlugInsFileAndEveryImageReportsItsEntrysVersion) {
  const std::string updater = std::string(MARIVANE_UPDATER_BUNDLE) + "/Contents/Resources/";
  const std::string plugIn = std::string(PLUGIN_RESOURCES_DIR) + "/";
  const auto catalogue = FileBytes(updater + "Kesto2TUpdateVersionInfo.plist");
  // Without this, two missing files would compare equal below.
  ASSERT_FALSE(catalogue.empty());
  EXPECT_EQ(catalogue, FileBytes(plugIn + "Kesto2TUpdateVersionInfo.plist"));

  const auto bundle = OpenBundle(MARIVANE_UPDATER_BUNDLE);
  ASSERT_TRUE(bundle);
  // A Get function: the string belongs to the bundle and must not be released here.
  CFStringRef id = static_cast<CFStringRef>(CFBundleGetValueForInfoDictionaryKey(bundle.get(), kCFBundleIdentifierKey));
  ASSERT_NE(id, nullptr);
  char text[128] = {};
  CFStringGetCString(id, text, sizeof text, kCFStringEncodingUTF8);
  EXPECT_STREQ(text, kZelnarFirmwareUpdaterBundleID);
  auto engine = MarivaneIO2FirmwareUpdateController::create(bundle.get());

  auto dev = std::make_shared<FakeDevice>();
  engine->setDevice(dev);
  int checked = 0;
  for (int module = 1; module <= 11; ++module) {
    // The engine keeps this same fake throughout; each pass rewrites its versions in place, and
    // clearing drops the previous module's.
    dev->vers().clear();
    dev->vers()[I::PrimaryModuleType] = V{0, 0, static_cast<std::uint8_t>(module)};
    dev->vers()[I::OptionCardType] = V{0, 0, 1};
    for (auto [type, sub] : {std::pair{T::Main, S::PSoC}, {T::Main, S::FPGA}, {T::Main, S::Resource},
                             {T::Option, S::PSoC}, {T::Option, S::FPGA}, {T::Primary, S::FPGA}}) {
      const auto version = engine->versionInFile(type, sub);
      const auto name = engine->updateFileName(type, sub);
      // Skipped before the file checks, and not counted in checked.
      if (type == T::Primary && module == 5) {
        EXPECT_FALSE(version) << "the preamplifier module has no image";
        continue;
      }
      SCOPED_TRACE(name.value_or("no file name"));
      ASSERT_TRUE(version && name);
      const auto path = engine->resourcePath(*name);
      ASSERT_TRUE(path);
      const auto bytes = FileBytes(*path);
      std::optional<V> reported;
      // Microcontroller images are text rows, the others go through the simulator's own image
      // check. If either finds no version, reported stays empty and the assertion below fails.
      if (sub == S::PSoC) {
        reported = RowImageVersion(bytes);
      } else if (auto info = sim::CheckFirmwareImage(bytes)) {
        reported = V{info->major, info->minor, info->build};
      }
      ASSERT_TRUE(reported);
      EXPECT_TRUE(*reported == *version);
      ++checked;
    }
  }
  // Five unit and card images for each of 11 modules, plus the primary module's for all but module
  // 5: 55 + 10 = 65.
  EXPECT_EQ(checked, 11 * 5 + 10);
}

}  // namespace
