// The updater application in process against the real parts: the built
// plug-in in the in-process audio server with a simulated unit, the
// simulated option card on a private device bus, the driver's bundle as
// the simulator installs it, and the shipped catalogue; the window system
// headless on the manual clock, the main queue run by the test.

#include "simulator/SimulatedOptionCard.h"
#include "simulator/SimulatedUnit.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/HIDTestBus.h"
#include "../support/InProcessServer.h"
#include "../support/SettleWithClock.h"
#include "../support/ProcessDirectory.h"
#include "EngineFixtures.h"
#include "FirmwareUpdaterAppDelegate.h"
#include "TestPort.h"
#include "MarivaneIOZeVAThunderboltAudioSubDevice.h"
#include "ZelnarSharedConstants.h"
#include "dispatch/Clock.h"
#include "ui/Testing.h"

namespace {

using namespace fwupdater;
using VT = updaterViewType;
namespace fs = std::filesystem;
using mainqueue::SettleUntil;

// This initialiser at namespace scope has the bus set up as the program starts, ahead of the
// fixture that plugs simulated cards into it.
const auto& kBus = hidtest::Bus();

// Moves the clock on by ms while the main queue runs.
void Settle(std::uint64_t ms) {
  // The condition never holds, so the wait uses up the whole of ms.
  SettleUntil([] { return false; }, ms);
}

// SetUp builds the chain from the bottom up: directories, headless window system, audio server,
// bundle, delegate, window. The tests then call Start, plug simulated devices and press buttons.
// TearDown takes the chain apart from the top down, so that nothing is dropped while something
// above it may still call it.
class UpdaterAppOnThePlugIn : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testsupport::FreshProcessDirectory("updater-plugin");
    fs::create_directories(root_ / "state");
    fs::create_directories(root_ / "extensions");
    ::setenv("MARIVANE_STATE_DIR", (root_ / "state").c_str(), 1);
    ws::test::SetUpHeadless();
    // Started after MARIVANE_STATE_DIR is set, so code that reads the variable while the plug-in
    // loads finds this run's directory.
    const plugin_server::InProcessServer started =
        plugin_server::StartInProcessServer((root_ / "state").string(), ZELNAR_PLUGIN_BUNDLE_DIR);
    server_ = started.server;
    transport_ = started.transport;
    // A failed assertion here skips the test body, but gtest still calls TearDown; that is why
    // TearDown checks app, window_ and NSApp before it uses them.
    ASSERT_TRUE(started.loaded);

    bundle_ = enginetest::OpenBundle(MARIVANE_UPDATER_BUNDLE);
    ASSERT_TRUE(bundle_);
    app = std::make_shared<AppDelegate>();
    app->services().engine = MarivaneIO2FirmwareUpdateController::create(bundle_.get());
    app->services().keepAwake = nullptr;
    // Reports success without touching the machine the test runs on.
    app->services().restart = [] { return true; };
    // The empty command leaves the driver check to the bundle found in the extensions directory,
    // which PlugUnit and the driver test fill.
    app->services().driver = {{}, (root_ / "extensions").string()};
    window_ = MakeUpdaterWindow(app);
    window_->makeKeyAndOrderFront(nullptr);
  }
  void TearDown() override {
    // Scans stop first, then the simulated devices go. The four seconds of clock afterwards let
    // their removal reach the application while the delegate, transport and server still exist.
    if (app) app->abortScanningForUnit();
    units_.clear();
    cards_.clear();
    Settle(4000);
    if (window_) window_->orderOut(nullptr);
    if (NSApp) NSApp->setDelegate(nullptr);
    app.reset();
    // The client side must let go of the transport before the transport and the server behind it
    // are dropped.
    hal::SetClientTransport(nullptr);
    transport_.reset();
    server_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void Start() {
    app->applicationDidFinishLaunching();
    Settle(100);
  }
  void Press(const std::string& title) {
    NSButton* button = FindVisibleButton(app->currentViewController->view(), title);
    ASSERT_NE(button, nullptr) << title;
    button->performClick(nullptr);
    // Drain runs what the click queued without moving the clock, so the time-outs in the tests
    // count from the press.
    ws::test::Drain();
  }
  // Plugs a unit in and waits until the plug-in lists it.
  bool PlugUnit(const std::string& description) {
    sim::UnitConfig config;
    std::string error;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot stand in a
    // function that returns bool.
    EXPECT_TRUE(sim::ParseUnitConfig(description, &config, &error)) << error;
    sim::InstallDriverBundle(config.driverVersion, (root_ / "extensions").string());
    units_.push_back(std::make_unique<sim::SimulatedUnit>(config));
    units_.back()->plug();
    // The manager pointer is empty until Start has run, hence the check before devices(). The
    // count must be exactly one: with a second unit plugged in this would wait for the whole limit
    // and return false.
    return SettleUntil([&] { return app->coreAudioDevicesManager && app->coreAudioDevicesManager->devices().size() == 1; },
                       60000);
  }
  // The system device's pop-up flag as a client reads it.
  std::optional<UInt32> PopUpFlag() {
    AudioObjectPropertyAddress devices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    AudioObjectID system = 0;
    // The buffer has room for one object id, so a single device is read and taken for the system
    // device. If the list is empty, system stays 0.
    UInt32 size = sizeof system;
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &devices, 0, nullptr, &size, &system) != 0) return {};
    const AudioObjectPropertyAddress popup{kZelnarCustomProperty_PopupEnabled, kAudioObjectPropertyScopeGlobal, 0};
    CFTypeRef envelope = nullptr;
    size = sizeof envelope;
    if (AudioObjectGetPropertyData(system, &popup, 0, nullptr, &size, &envelope) != 0 || !envelope) return {};
    // The caller owns the object that the property call hands back; taking it over here releases
    // it on each of the returns below.
    cf::CFPtr<CFTypeRef> owned(envelope);
    if (CFGetTypeID(envelope) != CFDictionaryGetTypeID()) return {};
    auto data = static_cast<CFDataRef>(CFDictionaryGetValue(static_cast<CFDictionaryRef>(envelope), CFSTR("PropertyData")));
    // The length must be exactly that of a UInt32, since the copy below reads four bytes whatever
    // the data holds.
    if (!data || CFDataGetLength(data) != 4) return {};
    UInt32 value = 0;
    std::memcpy(&value, CFDataGetBytePtr(data), 4);
    return value;
  }
  std::string MainBoxText(VersionKind kind) {
    auto page = app->mainUpdateViewController();
    auto* box = page->versionsViewControllers[kind][VersionTypes::Main].get();
    return box->topVersionText->stringValue() + "/" + box->midVersionText->stringValue();
  }

  // TearDown resets app by hand: members are destroyed in reverse order, so bundle_ and window_
  // would otherwise go before it.
  std::shared_ptr<AppDelegate> app;
  fs::path root_;
  std::shared_ptr<hal::AudioServer> server_;
  std::shared_ptr<hal::InProcessTransport> transport_;
  cf::CFPtr<CFBundleRef> bundle_;
  std::shared_ptr<NSWindow> window_;
  std::vector<std::unique_ptr<sim::SimulatedUnit>> units_;
  std::vector<std::unique_ptr<sim::SimulatedOptionCard>> cards_;
};

TEST_F(UpdaterAppOnThePlugIn, TheWizardScansThroughThePlugInAndFindsThePluggedUnit) {
  Start();
  EXPECT_EQ(app->currentViewType, VT::askToConnectThunderboltViewType);
  EXPECT_EQ(app->previousViewType, VT::askToConnectThunderboltViewType);
  EXPECT_TRUE(app->coreAudioDevicesManager);
  EXPECT_TRUE(app->hdDevicesManager);

  // No unit: the scan gives up after 5.5 s of clock, not before.
  Press("OK");
  EXPECT_EQ(app->currentViewType, VT::scanningForUnitsViewType);
  Settle(5400);
  EXPECT_EQ(app->currentViewType, VT::scanningForUnitsViewType);
  Settle(100);
  EXPECT_EQ(app->currentViewType, VT::askToConnectThunderboltViewType);

  // Back while scanning: the previous page, and the stopped scan posts
  // nothing once the unit comes.
  Press("OK");
  Press("Back");
  // Back shows the previous page only after a pause of 250 ms of clock.
  Settle(250);
  EXPECT_EQ(app->currentViewType, VT::askToConnectThunderboltViewType);
  ASSERT_TRUE(PlugUnit("psoc=2.1.4,resource=3.1.0,fpga=1.3.0,slot1=1,slot2=3"));
  // Longer than the 5.5 s of a scan, so one that had survived Back would have found the unit by
  // now.
  Settle(6000);
  EXPECT_EQ(app->currentViewType, VT::askToConnectThunderboltViewType);
  EXPECT_EQ(app->runningScans(), 0);

  // OK: the unit is found and its versions stand beside the catalogue's.
  Press("OK");
  ASSERT_TRUE(SettleUntil([&] { return app->currentViewType == VT::mainUpdaterViewType; }, 2000));
  EXPECT_EQ(app->previousViewType, VT::scanningForUnitsViewType);
  EXPECT_EQ(MainBoxText(VersionKind::inHardware), "2.1.4.1/3");
  EXPECT_EQ(MainBoxText(VersionKind::inFiles).find("TBD"), std::string::npos);
  EXPECT_FALSE(app->mainUpdateViewController()->updateButton->isHidden());

  // Back on the connect page turns the unit's pop-up off; quitting turns it
  // on again.
  app->goToView(VT::askToConnectThunderboltViewType);
  Press("Back");
  // An empty optional equals neither 0 nor 1, so a failed read keeps the wait going; 99 in the
  // message marks a flag that could not be read.
  ASSERT_TRUE(SettleUntil([&] { return PopUpFlag() == 0u; }, 2000)) << PopUpFlag().value_or(99);
  EXPECT_EQ(app->applicationShouldTerminate(NSApp), NSTerminateNow);
  EXPECT_TRUE(SettleUntil([&] { return PopUpFlag() == 1u; }, 2000));
}

TEST_F(UpdaterAppOnThePlugIn, AnOptionCardInUSBModeKeepsTheConnectPageAndChoosesTheCardConfiguration) {
  Start();
  sim::OptionCardConfig config;
  std::string error;
  ASSERT_TRUE(sim::ParseOptionCardConfig("location=0x14400000,mode=usb,slot1=3", &config, &error)) << error;
  cards_.push_back(std::make_unique<sim::SimulatedOptionCard>(config));
  cards_.back()->plug();
  ASSERT_TRUE(SettleUntil([&] { return app->hdDevicesManager->devices().size() == 1; }, 5000));
  Press("OK");
  EXPECT_EQ(app->currentViewType, VT::askToConnectThunderboltViewType);
  EXPECT_EQ(app->runningScans(), 0) << "no scan";
  EXPECT_EQ(app->initialOptionSelectViewController()->optionsMatrix->selectedRow(), 2);
}

TEST_F(UpdaterAppOnThePlugIn, TheThunderboltOnlyChoiceChecksTheSimulatorsDriverBundle) {
  Start();
  // The first two numbers decide and the third does not: 0.7.0 and 0.7.2 pass, while 0.8.0 fails
  // on the second number and 1.7.0 on the first.
  struct Case {
    sim::Version driver;
    VT expected;
  } cases[] = {{{0, 7, 0}, VT::askToConnectThunderboltViewType},
               {{0, 7, 2}, VT::askToConnectThunderboltViewType},
               {{0, 8, 0}, VT::badTBTDriverInstalledViewType},
               {{1, 7, 0}, VT::badTBTDriverInstalledViewType}};
  for (const auto& c : cases) {
    ASSERT_TRUE(sim::InstallDriverBundle(c.driver, (root_ / "extensions").string()));
    auto page = app->initialOptionSelectViewController();
    // The page is put in place by hand, without the wizard's navigation, so both the controller
    // that Press searches and the window's content have to be set.
    app->currentViewController = page;
    window_->setContentView(page->viewShared());
    page->optionsMatrix->selectCellAtRow(0, 0);
    ASSERT_EQ(page->optionsMatrix->selectedCell()->title(), kOptionThunderboltOnly);
    Press("OK");
    EXPECT_EQ(app->currentViewType, c.expected) << int(c.driver.major) << "." << int(c.driver.minor);
  }
  // Without the bundle: not installed.
  fs::remove_all(root_ / "extensions" / sim::kDriverBundleName);
  // Row 0, chosen in the loop, is still selected, so OK runs the Thunderbolt check again, now
  // without a bundle to find.
  auto page = app->initialOptionSelectViewController();
  app->currentViewController = page;
  window_->setContentView(page->viewShared());
  Press("OK");
  EXPECT_EQ(app->currentViewType, VT::noTBTDriverInstalledViewType);
}

}  // namespace
