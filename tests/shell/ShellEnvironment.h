#pragma once
// The control application in the test process: the plug-in bundle in the
// in-process audio server on the manual clock, the application delegate
// started once for the whole program (as in a real process), simulated
// units plugged in and out by the tests, private XDG directories, and the
// window system offscreen (ui/Testing.h).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../support/InProcessServer.h"
#include "../support/SettleWithClock.h"
#include "../support/ProcessDirectory.h"
#include "AppDelegate.h"
#include "AppGlobals.h"
#include "AudioDevice.h"
#include "ViewController.h"
#include "dispatch/Clock.h"
#include "hal/AudioServer.h"
#include "simulator/SimulatedUnit.h"
#include "ui/Testing.h"

namespace shelltest {

constexpr std::uint64_t kMs = 1'000'000ull;

using mainqueue::SettleUntil;

// Moves the manual clock on by ms (see SettleUntil).
inline void Settle(std::uint64_t ms) {
  SettleUntil([] { return false; }, ms);
}

class App : public ::testing::Environment {
 public:
  void SetUp() override {
    root = testsupport::FreshProcessDirectory("shell-tests");
    std::filesystem::create_directories(root / "config");
    std::filesystem::create_directories(root / "data");
    std::filesystem::create_directories(root / "state");
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("MARIVANE_STATE_DIR", (root / "state").c_str(), 1);
    ws::test::UseMainBundleUnlessSet(MARIVANE_TEST_MAIN_BUNDLE);
    ws::test::SetUpHeadless();
    const plugin_server::InProcessServer started =
        plugin_server::StartInProcessServer((root / "state").string(), ZELNAR_PLUGIN_BUNDLE_DIR);
    server = started.server;
    transport = started.transport;
    ASSERT_TRUE(started.loaded);
    delegate = std::make_shared<AppDelegate>();
    delegate->applicationDidFinishLaunching();
    Settle(100);
  }
  void TearDown() override {
    units.clear();
    Settle(500);
    // The application's objects go while the window system is still there.
    viewController.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  std::filesystem::path root;
  std::shared_ptr<hal::AudioServer> server;
  std::shared_ptr<hal::InProcessTransport> transport;
  std::vector<std::unique_ptr<sim::SimulatedUnit>> units;
};

inline App* const kApp = static_cast<App*>(::testing::AddGlobalTestEnvironment(new App));

// A unit description as the audio server's --unit takes it; position on
// the chain i (unit A 0, unit B 1).
inline sim::UnitConfig UnitConfig(const std::string& description, int i) {
  sim::UnitConfig config;
  config.unitUID += static_cast<std::uint64_t>(i);
  config.chainPosition = i;
  std::string error;
  EXPECT_TRUE(sim::ParseUnitConfig(description, &config, &error)) << error;
  return config;
}

// Plugs units in, one after the other in chain order, and waits until the
// application shows them all. Each unit comes once the ones before it show,
// or after 10 s: a plug-in that remembers a system of several units waits
// for all of them before it shows any.
inline bool PlugUnits(const std::vector<std::string>& descriptions) {
  const std::uint64_t t0 = dispatch::HostTimeNanos();
  bool shown = false;
  for (std::size_t i = 0; i < descriptions.size(); ++i) {
    kApp->units.push_back(std::make_unique<sim::SimulatedUnit>(UnitConfig(descriptions[i], static_cast<int>(i))));
    kApp->units.back()->plug();
    const bool last = i + 1 == descriptions.size();
    shown = SettleUntil([&] { return audioDevices.size() == i + 1 && viewController->noHardwareView->isHidden(); },
                        last ? 60000 : 10000);
  }
  std::fprintf(stderr, "plugged after %.2f s\n", static_cast<double>(dispatch::HostTimeNanos() - t0) / 1e9);
  return shown;
}

// Pulls every unit out and waits for the no-device view.
inline bool UnplugAll() {
  for (auto& unit : kApp->units)
    if (unit->isPlugged()) unit->unplug();
  const bool back = SettleUntil([] { return audioDevices.empty() && !viewController->noHardwareView->isHidden(); });
  kApp->units.clear();
  Settle(1000);
  return back;
}

// Every test starts and ends without units.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(viewController);
    ASSERT_TRUE(audioDevices.empty());
    ViewController& c = *viewController;
    c.primaryWindow->setFrame(NSRect(100, 100, 1200, 595));
    ws::test::Drain();
  }
  void TearDown() override {
    if (!kApp->units.empty()) {
      EXPECT_TRUE(UnplugAll());
    }
    viewController->displaySystemSidebarView(true);
    viewController->displayDeviceSettingsView(true);
    viewController->primarySelectMixerView();
    viewController->cV()->channelSidebar->setHidden(false);
  }
  ViewController& vc() { return *viewController; }
  MainWindowContentView& content() { return *viewController->cV(); }
};

}  // namespace shelltest
