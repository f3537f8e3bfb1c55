// The firmware updater application in process, headless, on the manual
// clock: the wizard's navigation, the scans and their time-outs, the driver
// checks, the main page's boxes and force menu, the version display, two
// units, user actions, the update run's keep-awake and quit refusal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <QThread>

#include "../support/BoundedWaits.h"
#include "../support/PrivateSystemBus.h"
#include "FirmwareUpdaterAppDelegate.h"
#include "TestPort.h"
#include "UpdaterAppFakes.h"
#include "dispatch/Clock.h"
#include "ui/NSTask.h"
#include "ui/Testing.h"
#include "../support/ProcessDirectory.h"

namespace {

using namespace fwupdater;
using apptest::FakeManager;
using apptest::FakeUnit;
using apptest::I;
using apptest::UnitWith;
using apptest::V;
using VT = updaterViewType;
namespace fs = std::filesystem;

// Counts the keep-awake locks taken and tells whether one is still held.
class FakeKeepAwake : public KeepAwake {
 public:
  // The caller gets the one owning pointer while held keeps a weak one. holding() therefore turns
  // false at the moment the application drops its token, with no release call to record.
  std::shared_ptr<void> begin(const std::string& reason) override {
    ++begun;
    lastReason = reason;
    auto token = std::make_shared<int>(1);
    held = token;
    return token;
  }
  bool holding() const { return !held.expired(); }
  int begun = 0;
  std::string lastReason;
  std::weak_ptr<void> held;
};

// Work on the pool may post to the main queue, and what runs there may start work on the pool
// again. Three rounds follow such a chain back and forth; a single round could return with a
// posted page change still waiting. The clock is not moved.
void Settle() {
  for (int i = 0; i < 3; ++i) {
    dispatch::WaitUntilQuiet();
    ws::test::Drain();
  }
}

// Moves the clock in steps, running the main queue after each (the test
// pumps the main loop itself: what the scans post runs between steps).
void Step(double seconds, double step = 0.1) {
  // The tolerance absorbs rounding: ten additions of 0.1 give slightly less than 1.0, and without
  // it Step(1) would run an eleventh, tiny step. The last step is cut to what is left, so
  // Step(0.25) moves 0.1, 0.1 and 0.05.
  for (double done = 0; done + 1e-9 < seconds; done += step) {
    ws::test::Advance(std::min(step, seconds - done));
    Settle();
  }
}

// The delegate runs here with its outer services replaced: device managers, keep-awake lock,
// restart and extensions directory. A test changes the lists in units and cards, moves the clock,
// and reads the page the delegate has come to. Both lists start empty, and SetUp does not launch
// the application, so tests call Start or go to a page themselves.
class UpdaterAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws::test::SetUpHeadless();
    // mkdtemp writes the name it chose into the pattern, so the string must be a modifiable one
    // that belongs to this function.
    std::string pattern = testsupport::TemporaryPattern("updater-app-XXXXXX");
    scratch_ = ::mkdtemp(pattern.data());
    // The catalogue is written before the engine is created on the bundle, so the engine finds it
    // there from its first read.
    bundle_.catalogue(enginetest::CatalogueSpec().text());
    app = std::make_shared<AppDelegate>();
    // Both factories hand out the fixture's own fakes. A list set after the managers were made is
    // therefore seen at the next poll, and the counters show how often the application asked for a
    // manager.
    app->services().makeCoreAudioManager = [this] {
      ++coreAudioMade;
      return units;
    };
    app->services().makeHDManager = [this] {
      ++hdMade;
      return cards;
    };
    app->services().engine = MarivaneIO2FirmwareUpdateController::create(bundle_.bundle());
    app->services().keepAwake = keepAwake;
    // restartWorks is read when the restart is asked for, so a test can still change it after
    // SetUp.
    app->services().restart = [this] {
      ++restarts;
      return restartWorks;
    };
    app->services().driver.extensionsDirectory = scratch_;
    window = MakeUpdaterWindow(app);
    window->makeKeyAndOrderFront(nullptr);
  }
  void TearDown() override {
    // Scans are stopped and their queued work is run while the window and the delegate are still
    // in place; after that the window goes and NSApp loses its delegate.
    app->abortScanningForUnit();
    Settle();
    window->orderOut(nullptr);
    NSApp->setDelegate(nullptr);
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }

  void Start() {
    app->applicationDidFinishLaunching();
    Settle();
  }
  // Presses the button of the current page titled so.
  void Press(const std::string& title) {
    NSButton* button = FindVisibleButton(app->currentViewController->view(), title);
    // This assertion leaves Press alone, not the test that called it. The test goes on after a
    // missing button and usually fails again on the page type.
    ASSERT_NE(button, nullptr) << title;
    button->performClick(nullptr);
    Settle();
  }
  // Without a version the bundle is still written, only lacking the version key. That is a
  // different case from no bundle at all, and the driver check answers it with another page.
  void WriteDriver(const std::optional<std::string>& version) {
    fs::create_directories(scratch_ + "/ZelnarMarivaneIO2T.kext/Contents");
    std::string body = version ? "<key>CFBundleShortVersionString</key><string>" + *version + "</string>" : "";
    // The stream is a temporary, closed at the end of the statement, so the whole file is on disk
    // before the driver check reads it.
    std::ofstream(scratch_ + "/ZelnarMarivaneIO2T.kext/Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.zelnar.driver.MarivaneIO2T.kext</string>"
        << body << "</dict></plist>";
  }
  void ChooseOption(const std::string& title) {
    // The page is shown directly instead of through goToView, so currentViewType keeps its former
    // value until OK moves on. A title that matches no row leaves the selection as it was.
    auto page = app->initialOptionSelectViewController();
    app->currentViewController = page;
    window->setContentView(page->viewShared());
    NSMatrix* matrix = page->optionsMatrix.get();
    for (NSInteger row = 0; row < matrix->numberOfRows(); ++row)
      if (matrix->cellAtRow(row, 0)->title() == title) matrix->cellAtRow(row, 0)->performClick(nullptr);
    Press("OK");
  }
  std::shared_ptr<MainUpdaterViewController> Main() { return app->mainUpdateViewController(); }
  // The pointer is borrowed: the page owns its boxes, so it must not be kept beyond the page.
  VersionsViewController* Box(VersionKind kind, VersionTypes type) {
    return Main()->versionsViewControllers[kind][type].get();
  }
  // Shows the main page for one unit.
  void ShowMain(const std::shared_ptr<FakeUnit>& unit) {
    // The unit is listed before the scan starts, so the scan finds it without the clock being
    // moved. Callers should check nothing before this returns, since the assertion at its end does
    // not stop the test.
    units->set({unit});
    Start();
    Press("OK");
    ASSERT_EQ(app->currentViewType, VT::mainUpdaterViewType);
  }

  std::string scratch_;
  // Declared ahead of app, so the bundle is still there when app is destroyed. The fakes below
  // have initialisers of their own because SetUp hands them to the delegate straight away.
  enginetest::FixtureBundle bundle_;
  std::shared_ptr<FakeManager> units = std::make_shared<FakeManager>();
  std::shared_ptr<FakeManager> cards = std::make_shared<FakeManager>();
  std::shared_ptr<FakeKeepAwake> keepAwake = std::make_shared<FakeKeepAwake>();
  std::shared_ptr<AppDelegate> app;
  std::shared_ptr<NSWindow> window;
  int coreAudioMade = 0, hdMade = 0, restarts = 0;
  bool restartWorks = true;
};

TEST_F(UpdaterAppTest, StartsOnTheConnectPageAndFindsOneUnit) {
  Start();
  EXPECT_EQ(app->currentViewType, VT::askToConnectThunderboltViewType);
  EXPECT_EQ(app->previousViewType, VT::askToConnectThunderboltViewType);
  EXPECT_EQ(coreAudioMade, 1);
  EXPECT_EQ(hdMade, 1);
  EXPECT_EQ(window->contentView(), app->connectThunderboltViewController()->view());
  EXPECT_EQ(window->title(), "Marivane IO ZeVA Firmware Updater");
  EXPECT_EQ(window->contentView()->frame().size, NSSize(900, 480));

  // The list is filled after the launch on purpose: the manager made at the start is kept, and the
  // scan asks it for its devices afresh.
  units->set({UnitWith(V{2, 1, 4}, V{3, 1, 0}, V{1, 3, 0})});
  Press("OK");
  EXPECT_EQ(app->currentViewType, VT::mainUpdaterViewType);
  // Press has already run the scan to its end, so the previous page is the trace that shows the
  // wizard went through the scanning page.
  EXPECT_EQ(app->previousViewType, VT::scanningForUnitsViewType);
  EXPECT_EQ(coreAudioMade, 1) << "the managers are made once";
}

TEST_F(UpdaterAppTest, AScanWithoutAUnitGivesUpAfterFiveAndAHalfSeconds) {
  Start();
  Press("OK");
  EXPECT_EQ(app->currentViewType, VT::scanningForUnitsViewType);
  EXPECT_TRUE(app->scanningForUnitViewController()->progress->isAnimating());
  // 5.4 s and then 0.1 s bracket the limit of 5.5 s: the scan must still run just before it and be
  // over on reaching it.
  ws::test::Advance(5.4);
  Settle();
  EXPECT_EQ(app->currentViewType, VT::scanningForUnitsViewType);
  ws::test::Advance(0.1);
  Settle();
  EXPECT_EQ(app->currentViewType, VT::askToConnectThunderboltViewType);
  // Leaving the page must also stop its indicator, or it would go on animating out of sight.
  EXPECT_FALSE(app->scanningForUnitViewController()->progress->isAnimating());
}

TEST_F(UpdaterAppTest, BackWhileScanningStopsTheScanAndShowsThePreviousPageAfterAPause) {
  Start();
  Press("OK");
  Press("Back");
  // The scan stops at once; the previous page comes a quarter of a second
  // later, and the wizard's buttons take no step before it.
  EXPECT_EQ(app->runningScans(), 0);
  EXPECT_EQ(app->currentViewType, VT::scanningForUnitsViewType);
  // With a unit in the list, a scan wrongly started by OK during the pause would find it at once
  // and show the main page, so the checks below would notice it.
  units->set({UnitWith(V{2, 1, 4}, V{3, 1, 0}, V{1, 3, 0})});
  Press("OK");
  Press("Back");
  // 0.24 s and then 0.01 s bracket the pause of 0.25 s. The second Back must not lengthen it.
  ws::test::Advance(0.24);
  Settle();
  EXPECT_EQ(app->currentViewType, VT::scanningForUnitsViewType);
  EXPECT_EQ(app->runningScans(), 0) << "OK during the pause scans nothing";
  ws::test::Advance(0.01);
  Settle();
  EXPECT_EQ(app->currentViewType, VT::askToConnectThunderboltViewType);
  EXPECT_FALSE(app->abortPauseRunning());
  // The stopped scan posts nothing later, even once a unit comes.
  units->set({UnitWith(V{2, 1, 4}, V{3, 1, 0}, V{1, 3, 0})});
  // Twenty seconds exceed both scan limits that these tests know, 5.5 s and 16.5 s.
  ws::test::Advance(20);
  Settle();
  EXPECT_EQ(app->currentViewType, VT::askToConnectThunderboltViewType);
}

TEST_F(UpdaterAppTest, TheConnectPageTurnsTheUnitsPopUpOffAndQuittingTurnsItOn) {
  auto unit = UnitWith(V{2, 1, 4}, V{3, 1, 0}, V{1, 3, 0});
  ShowMain(unit);
  app->goToView(VT::askToConnectThunderboltViewType);
  Settle();
  Press("Back");
  // ASSERT rather than EXPECT, since back() on an empty vector in the next line would be
  // undefined.
  ASSERT_GE(unit->popupRequests().size(), 1u);
  EXPECT_FALSE(unit->popupRequests().back());
  EXPECT_EQ(app->applicationShouldTerminate(NSApp), NSTerminateNow);
  // The last request is what counts: it decides the state in which the unit is left after the
  // application has gone.
  EXPECT_TRUE(unit->popupRequests().back());
}

TEST_F(UpdaterAppTest, PagesWhoseOKAndBackLeadToTheConnectPage) {
  Start();
  for (VT page : {VT::noTBTDriverInstalledViewType, VT::badTBTDriverInstalledViewType, VT::askToPowerUpViewType,
                  VT::askToReconnectThunderboltViewType}) {
    for (const char* button : {"OK", "Back"}) {
      // The page is entered anew for each button, because the press before it has already led away
      // to the connect page.
      app->goToView(page);
      Settle();
      Press(button);
      EXPECT_EQ(app->currentViewType, VT::askToConnectThunderboltViewType) << updaterViewTypeName(page) << button;
    }
  }
  // The one page of this group whose OK does not lead to the connect page: after unplugging, the
  // user is asked to plug in again.
  app->goToView(VT::askToDisconnectThunderboltViewType);
  Press("OK");
  EXPECT_EQ(app->currentViewType, VT::askToReconnectThunderboltViewType);
}

// A stopped scan ends at once, not at its next poll: on a clock that does
// not move, scans started and stopped again and again would each keep a
// thread of the pool waiting. A scan started while one runs runs beside it.
TEST_F(UpdaterAppTest, StoppedScansEndWithoutWaitingForTheirNextPollAndNewOnesRunSideBySide) {
  Start();
  // Five rounds make a leak add up: scans that lingered until their next poll would show in the
  // count below. Step(0.25) lets the pause after Back run out, so the next OK is pressed on the
  // connect page again.
  for (int i = 0; i < 5; ++i) {
    Press("OK");
    ASSERT_EQ(app->currentViewType, VT::scanningForUnitsViewType);
    Press("Back");
    Step(0.25);
  }
  Settle();
  EXPECT_EQ(app->runningScans(), 0);
  Press("OK");
  EXPECT_EQ(app->runningScans(), 1) << "a scan that runs still polls";
  // Scanning again starts a second scan beside the one under way; both
  // end when the unit comes.
  Press("OK");
  ASSERT_EQ(app->currentViewType, VT::scanningForUnitsViewType);
  Settle();
  EXPECT_EQ(app->runningScans(), 2);
  units->set({UnitWith(V{2, 1, 4}, V{3, 1, 0}, V{1, 3, 0})});
  // The scans poll every 100 ms, so 0.2 s gives both of them a poll that sees the new unit.
  ws::test::Advance(0.2);
  Settle();
  EXPECT_EQ(app->currentViewType, VT::mainUpdaterViewType);
  EXPECT_EQ(app->runningScans(), 0);
}

TEST_F(UpdaterAppTest, AnOptionCardStopsTheScanAndChoosesTheCardConfiguration) {
  // The card is any device in the HD manager's list; a bare fake without versions is enough.
  cards->set({std::make_shared<FakeUnit>()});
  Start();
  // Taken after Start so that the reads made while launching do not count. With n reads here, OK
  // may bring the count to n + 1; a scan would add more.
  const int reads = units->reads();
  Press("OK");
  EXPECT_EQ(app->currentViewType, VT::askToConnectThunderboltViewType);
  EXPECT_EQ(app->runningScans(), 0);
  EXPECT_EQ(units->reads(), reads + 1) << "only the connect page's read, no scan";
  // Row 2 is the third row of the option page. It is selected in advance, although the wizard
  // stays on the connect page.
  EXPECT_EQ(app->initialOptionSelectViewController()->optionsMatrix->selectedRow(), 2);
}

TEST_F(UpdaterAppTest, TheOptionPageChecksTheDriverForThunderboltOnly) {
  Start();
  // A command, where there is one, has to succeed first: if it fails or cannot be started, the
  // driver counts as not installed even with a bundle of a good version in place. With success, or
  // with no command, the bundle decides. No bundle means not installed; a bundle with a wrong
  // version or none means a bad driver. "0.70" passes as the 0.7 versions do.
  struct Case {
    std::vector<std::string> command;
    std::optional<std::string> version;
    bool bundle;
    VT expected;
  } cases[] = {
      {{"/bin/false"}, "0.7.2", true, VT::noTBTDriverInstalledViewType},
      {{"/nonexistent/driver-check"}, "0.7.2", true, VT::noTBTDriverInstalledViewType},
      {{"/bin/true"}, "0.7.2", true, VT::askToConnectThunderboltViewType},
      {{"/bin/true"}, "0.70", true, VT::askToConnectThunderboltViewType},
      {{"/bin/true"}, "0.8.0", true, VT::badTBTDriverInstalledViewType},
      {{"/bin/true"}, std::nullopt, true, VT::badTBTDriverInstalledViewType},
      {{}, "0.7.0", true, VT::askToConnectThunderboltViewType},
      {{}, "0.7.0", false, VT::noTBTDriverInstalledViewType},
  };
  for (const auto& c : cases) {
    std::error_code ignored;
    // The bundle of the case before must go first, or a case without one would find the old one.
    fs::remove_all(scratch_ + "/ZelnarMarivaneIO2T.kext", ignored);
    if (c.bundle) WriteDriver(c.version);
    app->services().driver.command = c.command;
    // Starts from a page other than the connect page, so the cases that expect the connect page
    // prove a real move.
    app->goToView(VT::noTBTDriverInstalledViewType);
    ChooseOption(kOptionThunderboltOnly);
    EXPECT_EQ(app->currentViewType, c.expected) << (c.version ? *c.version : "no version");
    // The choice is stored even when the driver check fails, so the flag holds after all the
    // cases.
    EXPECT_TRUE(app->modelConfiguration.hasThunderbolt);
  }
  // The last case left no driver bundle behind. The HD choice still goes on to its connect page,
  // because it does not depend on the Thunderbolt driver.
  ChooseOption(kOptionHDOnly);
  EXPECT_EQ(app->currentViewType, VT::askToConnectHDViewType);
  EXPECT_FALSE(app->modelConfiguration.hasThunderbolt);
  ChooseOption(kOptionThunderboltAndHD);
  EXPECT_TRUE(app->modelConfiguration.hasThunderbolt);
  EXPECT_EQ(app->modelConfiguration.option, MarivaneIOZeVAOptionCardType::ProToolsHD);

  // Another title keeps the configuration; no title does nothing.
  app->modelTypeToUpdate = "Something else";
  // Moves to a page that neither result below can be confused with: a known start leads to the
  // connect page, while a call that does nothing leaves this page standing.
  app->goToView(VT::askToPowerUpViewType);
  app->goToStartViewForMode();
  EXPECT_EQ(app->currentViewType, VT::askToConnectThunderboltViewType);
  EXPECT_EQ(app->modelConfiguration.option, MarivaneIOZeVAOptionCardType::ProToolsHD);
  app->modelTypeToUpdate.reset();
  app->goToView(VT::askToPowerUpViewType);
  app->goToStartViewForMode();
  EXPECT_EQ(app->currentViewType, VT::askToPowerUpViewType);
}

TEST_F(UpdaterAppTest, DriverSettingsComeFromTheInfoDictionaryWithDefaultsForMistypedKeys) {
  // The property list is released when the lambda returns, so the settings checked below must hold
  // their own copies of the strings. A body with broken markup would give a null dictionary and
  // look like the defaults, which is why the good case comes first.
  auto parse = [](const std::string& body) {
    const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" + body +
                             "</dict></plist>";
    cf::CFPtr<CFDataRef> data(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                                           static_cast<CFIndex>(text.size())));
    cf::CFPtr<CFPropertyListRef> plist(CFPropertyListCreateWithData(nullptr, data.get(), 0, nullptr, nullptr));
    return DriverCheckSettingsFromInfo(static_cast<CFDictionaryRef>(plist.get()));
  };
  auto good = parse(
      "<key>MarivaneDriverCheckCommand</key><array><string>/bin/check</string><string>-q</string></array>"
      "<key>MarivaneExtensionsDirectory</key><string>/opt/ext</string>");
  EXPECT_EQ(good.command, (std::vector<std::string>{"/bin/check", "-q"}));
  EXPECT_EQ(good.extensionsDirectory, "/opt/ext");
  auto bad = parse(
      "<key>MarivaneDriverCheckCommand</key><string>/bin/check</string>"
      "<key>MarivaneExtensionsDirectory</key><integer>3</integer>");
  EXPECT_TRUE(bad.command.empty());
  EXPECT_TRUE(bad.extensionsDirectory.empty());
  // One entry that is not a string discards the whole command. Dropping just that entry would run
  // the program with fewer arguments than were written.
  EXPECT_TRUE(parse("<key>MarivaneDriverCheckCommand</key><array><string>a</string><integer>1</integer></array>")
                  .command.empty());
  EXPECT_TRUE(DriverCheckSettingsFromInfo(nullptr).command.empty());
}

TEST_F(UpdaterAppTest, TheMainPagePlacesItsBoxesOnAGridInBothColumns) {
  auto page = Main();
  // The page is not shown in this test, so its view has to be loaded by hand before its boxes
  // exist.
  page->loadViewIfNeeded();
  EXPECT_EQ(page->inUnitBox->contentView()->bounds().size, NSSize(400, 200));
  ASSERT_EQ(page->versionsViewControllers.size(), 2u);
  // The content is 400 by 200 and a box 180 by 80. Two boxes leave 400 - 360 = 40 across and 200 -
  // 160 = 40 upwards, shared among three gaps of 40 / 3. The second column thus starts at 2g + 180
  // and the upper row at 2g + 80; the origin is at the bottom left, so Main stands above Option.
  const double g = 40.0 / 3;
  struct Place {
    VersionTypes type;
    NSPoint origin;
    const char* title;
    const char* top;
  } places[] = {{VersionTypes::Main, NSPoint(g, 2 * g + 80), "Main", "Firmware:"},
                {VersionTypes::Option, NSPoint(g, g), "Option", "Firmware:"},
                {VersionTypes::Primary, NSPoint(2 * g + 180, 2 * g + 80), "Primary IOModule", "Type:"},
                {VersionTypes::Secondary, NSPoint(2 * g + 180, g), "Secondary IOModule", "Type:"}};
  for (VersionKind kind : {VersionKind::inHardware, VersionKind::inFiles}) {
    ASSERT_EQ(page->versionsViewControllers[kind].size(), 4u);
    NSBox* column = kind == VersionKind::inHardware ? page->inUnitBox.get() : page->inFilesBox.get();
    for (const auto& p : places) {
      VersionsViewController* box = Box(kind, p.type);
      EXPECT_NEAR(box->view()->frame().origin.x, p.origin.x, 1e-9);
      EXPECT_NEAR(box->view()->frame().origin.y, p.origin.y, 1e-9);
      EXPECT_EQ(box->view()->frame().size, NSSize(180, 80));
      // Both columns use the same positions, so the parent view is what tells a box of the unit
      // from a box of the files.
      EXPECT_EQ(box->view()->superview(), column->contentView());
      EXPECT_EQ(box->box->title(), p.title);
      EXPECT_EQ(box->topTitle->stringValue(), p.top);
      EXPECT_EQ(box->midTitle->stringValue(), "FPGA:");
      EXPECT_EQ(box->topVersionText->stringValue(), "TBD");
      EXPECT_EQ(box->midVersionText->stringValue(), "TBD");
    }
  }
  EXPECT_NEAR(13.33, g, 0.01);
}

TEST_F(UpdaterAppTest, TheForceMenuShowsOrHidesForceUpdate) {
  auto page = Main();
  page->loadViewIfNeeded();
  NSMenu* menu = page->forceUpdateMenu.get();
  ASSERT_EQ(menu->numberOfItems(), 2);
  EXPECT_EQ(menu->itemAtIndex(0)->tag(), 0);
  EXPECT_EQ(menu->itemAtIndex(0)->state(), NSControlStateValueOn);
  // Chosen through the pop-up rather than by calling the handler, so the link from the menu to the
  // handler is tested too. Item 0 is the plain state and item 1 forces the update.
  page->forceUpdatePopUp->chooseItemAtIndex(1);
  EXPECT_FALSE(page->updateButton->isHidden());
  EXPECT_TRUE(page->updateButton->isEnabled());
  EXPECT_EQ(page->updateButton->title(), "Force Update");
  EXPECT_EQ(menu->itemAtIndex(0)->state(), NSControlStateValueOff);
  EXPECT_EQ(menu->itemAtIndex(1)->state(), NSControlStateValueOn);
  page->forceUpdatePopUp->chooseItemAtIndex(0);
  EXPECT_TRUE(page->updateButton->isHidden());
  EXPECT_EQ(menu->itemAtIndex(0)->state(), NSControlStateValueOn);
  EXPECT_EQ(menu->itemAtIndex(1)->state(), NSControlStateValueOff);
}

TEST_F(UpdaterAppTest, VersionsAreShownAsTheUnitAndCatalogueGiveThem) {
  auto unit = UnitWith(V{1, 2, 3}, V{0, 5, 0}, V{0, 0x16, 0});
  unit->report(I::PrimaryModuleType, V{0, 0, 1});
  // A module's FPGA shows its third number, not its second as the main one does: 18 is 0x12 and
  // reads "12".
  unit->report(I::PrimaryFPGA, V{0, 0, 18});
  ShowMain(unit);
  EXPECT_EQ(Box(VersionKind::inHardware, VersionTypes::Main)->topVersionText->stringValue(), "1.2.3.5");
  EXPECT_EQ(Box(VersionKind::inHardware, VersionTypes::Main)->midVersionText->stringValue(), "16");
  EXPECT_EQ(Box(VersionKind::inFiles, VersionTypes::Main)->topVersionText->stringValue(), "2.1.5.2");
  EXPECT_EQ(Box(VersionKind::inFiles, VersionTypes::Main)->midVersionText->stringValue(), "4");
  auto* primary = Box(VersionKind::inHardware, VersionTypes::Primary);
  EXPECT_EQ(primary->topVersionText->stringValue(), ModuleTitle(MarivaneIO2IOModuleType::IOModule1));
  EXPECT_EQ(primary->midVersionText->stringValue(), "12");
  EXPECT_FALSE(primary->box->isHidden());
  // The empty second slot is hidden in both columns; the option card's
  // boxes are never shown.
  EXPECT_TRUE(Box(VersionKind::inHardware, VersionTypes::Secondary)->box->isHidden());
  // The file column follows the unit: a module the unit does not have is not offered from the
  // catalogue either.
  EXPECT_TRUE(Box(VersionKind::inFiles, VersionTypes::Secondary)->box->isHidden());
  EXPECT_TRUE(Box(VersionKind::inHardware, VersionTypes::Option)->view()->isHidden());
  EXPECT_TRUE(Box(VersionKind::inFiles, VersionTypes::Option)->view()->isHidden());
  // Update needed: Update, Quit and 0.0%.
  EXPECT_FALSE(Main()->updateButton->isHidden());
  EXPECT_EQ(Main()->quitButton->title(), "Quit");
  EXPECT_EQ(Main()->progressLabel->stringValue(), "0.0%");
  EXPECT_TRUE(Main()->noUpdateRequiredLabel->isHidden());
}

TEST_F(UpdaterAppTest, AMissingResourceVersionReadsTBDAndAnOptionCardNamesItsBoxes) {
  auto unit = UnitWith(V{1, 2, 3}, std::nullopt, V{0, 0x10, 0});
  unit->report(I::OptionCardType, V{0, 0, 1});
  unit->report(I::OptionPSoC, V{0, 2, 11});
  ShowMain(unit);
  // The text joins two parts, so without the resource version the whole of it falls back to the
  // placeholder instead of showing the PSoC version alone.
  EXPECT_EQ(Box(VersionKind::inHardware, VersionTypes::Main)->topVersionText->stringValue(), "TBD");
  auto* option = Box(VersionKind::inHardware, VersionTypes::Option);
  EXPECT_EQ(option->box->title(), "Option (Pro Tools HD)");
  EXPECT_EQ(Box(VersionKind::inFiles, VersionTypes::Option)->box->title(), "Option (Pro Tools HD)");
  // Second and third number in hexadecimal: 2 and 11 read "2.B".
  EXPECT_EQ(option->topVersionText->stringValue(), "2.B");
  // The titles and texts are filled in although the box stays hidden.
  EXPECT_TRUE(option->view()->isHidden());
}

TEST_F(UpdaterAppTest, AnUpToDateUnitOffersQuitAndItsRemovalReturnsToTheConnectPage) {
  // These are exactly the catalogue's versions, so no part differs and nothing needs an update.
  auto unit = UnitWith(V{2, 1, 5}, V{3, 2, 0}, V{1, 4, 0});
  ShowMain(unit);
  EXPECT_FALSE(Main()->noUpdateRequiredLabel->isHidden());
  EXPECT_FALSE(Main()->quitButton->isHidden());
  EXPECT_EQ(Main()->quitButton->title(), "Quit");
  EXPECT_TRUE(Main()->progressBar->isHidden());
  EXPECT_TRUE(app->updateCompletedViewActive);
  units->set({});
  // With nothing left to update the page watches for the unit's removal; 0.2 s of clock is enough
  // for it to notice.
  ws::test::Advance(0.2);
  Settle();
  EXPECT_EQ(app->currentViewType, VT::askToConnectThunderboltViewType);
}

// A catalogue that cannot be read at all (missing, not a property list, no
// version of any Main part) is said so on the page, and no update is
// offered, not even a forced one. A catalogue that lacks some Main part's
// version passes that part over.
TEST_F(UpdaterAppTest, AnUnreadableCatalogueIsSaidOnThePageAndOffersNoUpdate) {
  using enginetest::Entry;
  using enginetest::Version;
  // The PSoC is one step behind the catalogue's 2.1.5, so an update is due. When the button is
  // missing in the loop below, the damaged catalogue must be the reason.
  auto unit = UnitWith(V{2, 1, 4}, V{3, 2, 0}, V{1, 4, 0});
  ShowMain(unit);
  ASSERT_FALSE(Main()->updateButton->isHidden()) << "the intact catalogue offers the update";
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">";
  // The cases go from no file, through files that do not parse, to ones that parse but hold no
  // usable version. No value means that the file is removed, while an empty string leaves an empty
  // file.
  const std::pair<const char*, std::optional<std::string>> damaged[] = {
      {"missing", std::nullopt},
      {"empty", ""},
      {"not a property list", "Main PSoC 2.1.5\n"},
      {"cut short", enginetest::CatalogueSpec().text().substr(0, 200)},
      {"an array", head + "<array><string>Main</string></array></plist>"},
      {"no Main", head + "<dict><key>Option</key><dict/></dict></plist>"},
      {"Main without versions",
       head + "<dict><key>Main</key><dict><key>PSoC</key><dict><key>file</key><string>Main_PSoC.cyacd</string>"
              "</dict></dict></dict></plist>"},
      {"unreadable versions",
       head + "<dict><key>Main</key><dict>" + Entry("PSoC", Version("zz", "1", "5"), "Main_PSoC.cyacd") +
           Entry("FPGA", Version("1", "", "0"), "Main_FPGA.bin") + "</dict></dict></plist>"},
  };
  for (const auto& [what, text] : damaged) {
    SCOPED_TRACE(what);
    if (text)
      bundle_.catalogue(*text);
    else
      bundle_.remove("Kesto2TUpdateVersionInfo.plist");
    // Going to the page again makes it read the catalogue anew, even though it is already the
    // current page.
    app->goToView(VT::mainUpdaterViewType);
    Settle();
    ASSERT_EQ(app->currentViewType, VT::mainUpdaterViewType);
    EXPECT_TRUE(Main()->updateButton->isHidden());
    EXPECT_FALSE(Main()->noUpdateRequiredLabel->isHidden());
    EXPECT_EQ(Main()->noUpdateRequiredLabel->stringValue(), kCatalogueUnreadableText);
    EXPECT_TRUE(Main()->progressLabel->isHidden()) << "no \"0.0%\"";
    EXPECT_FALSE(Main()->quitButton->isHidden());
    EXPECT_EQ(Main()->quitButton->title(), "Quit");
    // Not even the force menu brings the button back.
    Main()->forceUpdateSelectionChanged(Main()->forceUpdateMenu->itemAtIndex(1));
    EXPECT_TRUE(Main()->updateButton->isHidden());
    // Puts the menu back to its plain item so that the next case starts from the same state.
    Main()->forceUpdateSelectionChanged(Main()->forceUpdateMenu->itemAtIndex(0));
  }

  // Some Main versions missing: those parts are passed over.
  enginetest::CatalogueSpec spec;
  // The catalogue now names the FPGA alone, at the unit's own 1.4.0. The older PSoC 2.1.4 no
  // longer counts, because there is nothing to compare it with.
  spec.main = Entry("FPGA", Version("1", "4", "0"), "Main_FPGA.bin");
  bundle_.catalogue(spec.text());
  app->goToView(VT::mainUpdaterViewType);
  Settle();
  EXPECT_FALSE(Main()->noUpdateRequiredLabel->isHidden()) << "the one Main part there is current";
  EXPECT_EQ(Main()->noUpdateRequiredLabel->stringValue(), kNoUpdateRequiredText);
  EXPECT_TRUE(Main()->updateButton->isHidden());
  // The other way round: the PSoC alone, 2.1.5 against the unit's 2.1.4, so an update is offered
  // again.
  spec.main = Entry("PSoC", Version("2", "1", "5"), "Main_PSoC.cyacd");
  bundle_.catalogue(spec.text());
  app->goToView(VT::mainUpdaterViewType);
  Settle();
  EXPECT_FALSE(Main()->updateButton->isHidden()) << "the one Main part there differs";
  EXPECT_TRUE(Main()->noUpdateRequiredLabel->isHidden());
}

TEST_F(UpdaterAppTest, UpdateShowsTheBarAndHidesQuitBeforeTheEngineStarts) {
  auto unit = UnitWith(V{2, 1, 4}, V{3, 2, 0}, V{1, 4, 0});
  ShowMain(unit);
  // The unit goes before Update: no update, no keep-awake lock.
  units->set({});
  // The handler is called directly, in the moment before the page has noticed that the unit is
  // gone.
  Main()->updateButtonPressed(Main()->updateButton.get());
  Settle();
  EXPECT_EQ(app->currentViewType, VT::askToConnectThunderboltViewType);
  // The bar, the 0.0% and the hidden Quit button are left from the first step of the handler. They
  // show that the page was changed before the search for the unit failed.
  EXPECT_FALSE(Main()->progressBar->isHidden());
  EXPECT_EQ(Main()->progressLabel->stringValue(), "0.0%");
  EXPECT_TRUE(Main()->quitButton->isHidden());
  EXPECT_EQ(keepAwake->begun, 0);
  EXPECT_FALSE(app->inUpdatePhases);
}

TEST_F(UpdaterAppTest, QuittingIsRefusedWhileAnUpdateRunsAndRestartFollowsIt) {
  auto unit = UnitWith(V{2, 1, 4}, V{3, 2, 0}, V{1, 4, 0});
  ShowMain(unit);
  // The test sets by hand what an update sets at its start, so no firmware is written.
  app->inUpdatePhases = true;
  app->didPerformFirmwareUpdate = true;
  app->permitAppNappOrSleep(false);
  EXPECT_EQ(keepAwake->begun, 1);
  EXPECT_EQ(keepAwake->lastReason, "FirmwareUpdateKesto2");
  EXPECT_EQ(app->applicationShouldTerminate(NSApp), NSTerminateCancel);
  EXPECT_FALSE(app->windowShouldClose(window.get())) << "the window stays, the quit is refused";
  // 42.5 has an exact binary form, so it survives the way from float to double and can be compared
  // without a tolerance.
  app->setUpdatePercentage(42.5f);
  EXPECT_EQ(Main()->progressLabel->stringValue(), "42.5%");
  EXPECT_DOUBLE_EQ(Main()->progressBar->doubleValue(), 42.5);

  // The report changes what the unit will answer; the call after it has the unit read again, so
  // that the end of the update finds the PSoC at the catalogue's 2.1.5.
  unit->report(I::MainPSoC, V{2, 1, 5});
  unit->updateHardwareVersionsAndTypes();
  app->endFirmwareUpdate();
  Settle();
  EXPECT_FALSE(keepAwake->holding());
  // The button offers the restart because an update was performed; an up-to-date unit without one
  // gets Quit.
  EXPECT_EQ(Main()->quitButton->title(), "Restart");
  EXPECT_FALSE(Main()->noUpdateRequiredLabel->isHidden());
  Press("Restart");
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(app->applicationShouldTerminate(NSApp), NSTerminateNow);
  // Quitting after the restart also goes through the delegate's check, which turns the unit's
  // pop-up on again.
  EXPECT_TRUE(unit->popupRequests().back());
}

TEST_F(UpdaterAppTest, ARestartThatCannotBeDoneSaysSoAndTheButtonThenQuits) {
  // Set before the button is pressed; the restart service reads it at that moment.
  restartWorks = false;
  auto unit = UnitWith(V{2, 1, 4}, V{3, 2, 0}, V{1, 4, 0});
  ShowMain(unit);
  app->didPerformFirmwareUpdate = true;
  unit->report(I::MainPSoC, V{2, 1, 5});
  // Without this second read the page would still see 2.1.4 and offer another update instead of
  // the restart.
  unit->updateHardwareVersionsAndTypes();
  app->endFirmwareUpdate();
  Settle();
  ASSERT_EQ(Main()->quitButton->title(), "Restart");
  Press("Restart");
  EXPECT_EQ(restarts, 1);
  EXPECT_FALSE(Main()->noUpdateRequiredLabel->isHidden());
  EXPECT_EQ(Main()->noUpdateRequiredLabel->stringValue(),
            "The computer could not be restarted from here. Restart it yourself to complete the update.");
  EXPECT_EQ(Main()->quitButton->title(), "Quit");
  // The page drawn again keeps saying it.
  app->updateUIForUnitUpdateStatus();
  // Drawing the page again works out its state afresh. The failed restart must outlast that, or
  // the button would turn back to Restart.
  Settle();
  EXPECT_EQ(Main()->noUpdateRequiredLabel->stringValue(),
            "The computer could not be restarted from here. Restart it yourself to complete the update.");
  EXPECT_EQ(Main()->quitButton->title(), "Quit");
  EXPECT_EQ(restarts, 1) << "no second try behind the user's back";
}

// The texts of the labels below `view`, in order.
void CollectTexts(NSView* view, std::vector<std::string>& out) {
  if (!view) return;
  // Only the field's own hidden flag counts, and the children are visited even when the view
  // itself is hidden. A parent comes before its children.
  if (auto* field = dynamic_cast<NSTextField*>(view); field && !field->isHidden()) out.push_back(field->stringValue());
  for (const auto& sub : view->subviews()) CollectTexts(sub.get(), out);
}

TEST_F(UpdaterAppTest, AUnitPulledOutDuringTheUpdateIsToldAtOnceThatTheUpdateStopped) {
  auto unit = UnitWith(V{2, 0, 4}, V{3, 2, 0}, V{1, 4, 0});
  ShowMain(unit);
  // The update as the engine starts it, at 0.0%.
  app->inUpdatePhases = true;
  app->didPerformFirmwareUpdate = true;
  app->updateUIForUnitUpdateStatus();
  app->setUpdatePercentage(0.0f);
  // The watch reports a missing unit just while the engine is marked as working on it; with this
  // flag off, an absence is taken as intended.
  app->services().engine->setWorkingOnTheUnit(true);
  app->startUpdateWatch();
  Step(1);
  ASSERT_EQ(app->currentViewType, VT::mainUpdaterViewType) << "nothing is said while the unit is there";

  // The unit is both offline and off the list, as after pulling the cable. The two are set apart
  // further down, where being listed alone does not end the stop.
  unit->online = false;
  units->set({});
  Step(0.2);
  ASSERT_EQ(app->currentViewType, VT::updateStoppedViewType) << "the page says so within a poll";
  std::vector<std::string> texts;
  CollectTexts(app->currentViewController->view(), texts);
  // Each label ends in a newline here, so the search for the heading with its newline matches the
  // end of a label and not the beginning of a longer sentence.
  const std::string all = [&] {
    std::string joined;
    for (const auto& t : texts) joined += t + "\n";
    return joined;
  }();
  EXPECT_NE(all.find("The update stopped\n"), std::string::npos) << all;
  EXPECT_NE(all.find("Plug the unit's Thunderbolt cable back in"), std::string::npos) << all;
  // The page has no OK button: it goes when the unit comes back, not by a click.
  EXPECT_EQ(FindVisibleButton(app->currentViewController->view(), "OK"), nullptr);

  // Listed again but not yet online (being built): still stopped. Online:
  // the page with the progress again.
  units->set({unit});
  // Several polls pass with the unit listed but offline, so the page must not have changed even
  // for one of them.
  Step(0.5);
  EXPECT_EQ(app->currentViewType, VT::updateStoppedViewType);
  unit->online = true;
  Step(0.2);
  EXPECT_EQ(app->currentViewType, VT::mainUpdaterViewType);
  unit->online = false;
  units->set({});
  Step(0.2);
  ASSERT_EQ(app->currentViewType, VT::updateStoppedViewType);

  // The engine's replug action takes over its pages; the unit away on
  // purpose is not told as a stop.
  app->setReScanCycleInProgress(true);
  app->goToView(VT::askToReconnectThunderboltViewType);
  Settle();
  // Ten polls with the unit gone and the engine still marked as working: the action in progress
  // alone keeps the watch silent.
  Step(1);
  EXPECT_EQ(app->currentViewType, VT::askToReconnectThunderboltViewType);
  // Back, the action done, listed but not answering as online (in its boot
  // loader): not a stop. Online, then pulled again: the stop is told again.
  app->setReScanCycleInProgress(false);
  // The unit is still offline from the last pull. Once the action is done, being listed is enough
  // to count as present; the absence that is told starts when the unit leaves the list again.
  units->set({unit});
  app->goToView(VT::mainUpdaterViewType);
  Settle();
  Step(1);
  EXPECT_EQ(app->currentViewType, VT::mainUpdaterViewType);
  unit->online = true;
  Step(0.2);
  EXPECT_EQ(app->currentViewType, VT::mainUpdaterViewType);
  unit->online = false;
  units->set({});
  Step(0.2);
  EXPECT_EQ(app->currentViewType, VT::updateStoppedViewType);

  // Between phases the unit leaves on purpose (the restart that ends a
  // phase): nothing is said; once a phase works on it again, its absence
  // is told.
  unit->online = true;
  units->set({unit});
  // The stopped page has to give way to the main page first, or the silence checked next would
  // prove nothing.
  Step(0.3);
  ASSERT_EQ(app->currentViewType, VT::mainUpdaterViewType);
  app->services().engine->setWorkingOnTheUnit(false);
  unit->online = false;
  units->set({});
  Step(1);
  EXPECT_EQ(app->currentViewType, VT::mainUpdaterViewType);
  app->services().engine->setWorkingOnTheUnit(true);
  // The unit has been gone all along. Setting the flag again is enough for the next poll to tell
  // the stop; no new removal is needed.
  Step(0.2);
  ASSERT_EQ(app->currentViewType, VT::updateStoppedViewType);

  // The update ends while the unit is away: the page asks for the unit.
  app->endFirmwareUpdate();
  Settle();
  EXPECT_EQ(app->currentViewType, VT::askToConnectThunderboltViewType);

  // The update over: the watch ends with it.
  app->inUpdatePhases = false;
  units->set({unit});
  app->goToView(VT::mainUpdaterViewType);
  Settle();
  units->set({});
  // A watch still running would have shown the stopped page within 0.2 s, as above, so a whole
  // second without it shows that it has ended.
  Step(1);
  EXPECT_EQ(app->currentViewType, VT::mainUpdaterViewType);
}

// The update waits for the unit whose update stopped, by its Device UID:
// another unit connected meanwhile gets the connect page, and neither the
// wait nor a scan the user starts from there lets the update go on with
// it. The unit back (a new object with the same UID): the update goes on
// with it and its progress shows.
TEST_F(UpdaterAppTest, AStoppedUpdateGoesOnOnlyWithTheUnitItStoppedOn) {
  // The versions are the same for all these units, so the UID is the one thing that tells them
  // apart.
  auto unitWithUID = [](const std::string& uid) {
    auto unit = UnitWith(V{2, 0, 4}, V{3, 2, 0}, V{1, 4, 0});
    unit->uid = uid;
    return unit;
  };
  auto x = unitWithUID("MarivaneIO2:300"), y = unitWithUID("MarivaneIO2:301");
  ShowMain(x);
  auto engine = app->services().engine;
  app->inUpdatePhases = true;
  app->didPerformFirmwareUpdate = true;
  app->updateUIForUnitUpdateStatus();
  engine->setWorkingOnTheUnit(true);
  app->startUpdateWatch();
  Step(1);

  x->online = false;
  units->set({});
  Step(0.2);
  ASSERT_EQ(app->currentViewType, VT::updateStoppedViewType);
  // The engine's wait for its unit, on a serial queue as the update queue.
  std::atomic<bool> waited{false};
  UpdateDevicePtr back;
  dispatch_queue_t queue = dispatch_queue_create("updater-test-engine", nullptr);
  // The block writes to locals of this test, so it has to be finished before the test returns; the
  // end of the test sees to that. The delegate is copied into the block, which keeps it alive for
  // as long as the wait runs.
  dispatch_async(queue, [&, app = app] {
    back = app->waitForUnitBack(x);
    // Set after back is stored. As waited is atomic, the test may read back once it has seen true.
    waited = true;
  });

  units->set({y});
  Step(0.5);
  EXPECT_EQ(app->currentViewType, VT::askToConnectThunderboltViewType);
  EXPECT_FALSE(waited) << "the update went on with another unit";
  // OK there finds the other unit and shows it; the update keeps its own.
  Press("OK");
  Step(1);
  EXPECT_EQ(app->currentViewType, VT::mainUpdaterViewType);
  // The page follows the unit that the user's scan found, while the engine stays bound to the one
  // it was updating.
  EXPECT_EQ(engine->device(), x);
  EXPECT_FALSE(waited);

  auto xAgain = unitWithUID("MarivaneIO2:300");
  // The other unit stays in the list, and stands first, so the wait has to choose by UID rather
  // than take the first or the only device.
  units->set({y, xAgain});
  Step(0.5);
  EXPECT_TRUE(waited);
  // Pointers are compared: the wait must return the new object, not x, which stands for the
  // connection that was lost.
  EXPECT_EQ(back, xAgain);
  EXPECT_EQ(app->currentViewType, VT::mainUpdaterViewType);
  // Gone again while the phase works on it: the stop is told again.
  xAgain->online = false;
  units->set({y});
  Step(0.5);
  // The connect page instead of the stopped page, because another unit is still plugged in, as it
  // was the first time.
  EXPECT_EQ(app->currentViewType, VT::askToConnectThunderboltViewType);

  app->endFirmwareUpdate();  // ends a wait still running
  Step(0.5);
  // An empty block on a serial queue runs after everything queued before it, so the wait has let
  // go of the locals once this returns. The step before it moves the clock and the main queue,
  // which nothing does while this call blocks.
  dispatch_sync(queue, [] {});
  dispatch_release(queue);
}

TEST_F(UpdaterAppTest, ModuleBoxesHiddenForAUnitInItsBootLoaderComeBackOnceItAnswers) {
  // Back from its boot loader the unit answers no modules yet.
  auto unit = UnitWith(V{2, 1, 5}, V{3, 2, 0}, V{1, 4, 0});
  // UnitWith reports module type 0.0.0 for both slots, which the page treats as empty, so it hides
  // their boxes in both columns.
  ShowMain(unit);
  for (VersionKind kind : {VersionKind::inHardware, VersionKind::inFiles})
    for (VersionTypes slot : {VersionTypes::Primary, VersionTypes::Secondary})
      EXPECT_TRUE(Box(kind, slot)->box->isHidden());
  unit->report(I::PrimaryModuleType, V{0, 0, 1});
  unit->report(I::PrimaryFPGA, V{0, 0, 5});
  unit->report(I::SecondaryModuleType, V{0, 0, 1});
  unit->report(I::SecondaryFPGA, V{0, 0, 6});
  // The same unit object now answers differently. Showing the page again must undo the hiding, not
  // just fill in texts.
  app->goToView(VT::mainUpdaterViewType);
  Settle();
  for (VersionKind kind : {VersionKind::inHardware, VersionKind::inFiles})
    for (VersionTypes slot : {VersionTypes::Primary, VersionTypes::Secondary})
      EXPECT_FALSE(Box(kind, slot)->box->isHidden()) << "the last page lists the modules again";
  EXPECT_EQ(Box(VersionKind::inHardware, VersionTypes::Primary)->midVersionText->stringValue(), "5");
  EXPECT_EQ(Box(VersionKind::inHardware, VersionTypes::Secondary)->midVersionText->stringValue(), "6");
}

TEST_F(UpdaterAppTest, AKeeperThatCannotLockStillRefusesQuitting) {
  app->services().keepAwake = nullptr;
  app->permitAppNappOrSleep(false);
  // The refusal rests on the update being under way, not on a lock having been obtained.
  EXPECT_EQ(app->applicationShouldTerminate(NSApp), NSTerminateCancel);
  app->permitAppNappOrSleep(true);
  EXPECT_EQ(app->applicationShouldTerminate(NSApp), NSTerminateNow);
}

TEST_F(UpdaterAppTest, TwoUnitsOnlineAskToDisconnectOneAndUnpluggingItMovesOn) {
  auto a = UnitWith(V{2, 1, 4}, V{3, 2, 0}, V{1, 4, 0});
  auto b = UnitWith(V{2, 1, 4}, V{3, 2, 0}, V{1, 4, 0});
  units->set({a, b});
  Start();
  Press("OK");
  // A scan waits for exactly one unit: two keep it going to its time-out.
  ws::test::Advance(5.5);
  Settle();
  EXPECT_EQ(app->currentViewType, VT::askToDisconnect2ndUnitViewType);
  // One unit left is what the page waits for, and 0.2 s covers its next poll.
  units->set({a});
  ws::test::Advance(0.2);
  Settle();
  // Compared with the delegate's own field: the wizard returns to whatever page it had set for a
  // scan that failed.
  EXPECT_EQ(app->currentViewType, app->viewAfterScanFailure);
}

TEST_F(UpdaterAppTest, AnOfflineUnitOfTwoIsForgottenOnConfirmation) {
  // Both orders are tried, so the unit to delete must be found by its offline state and not by its
  // place in the list.
  for (bool firstOffline : {false, true}) {
    auto a = std::make_shared<FakeUnit>();
    auto b = std::make_shared<FakeUnit>();
    (firstOffline ? a : b)->online = false;
    units->set({a, b});
    // The second round starts on the long scan's last page, so the wizard is brought to a known
    // page each time.
    app->goToView(VT::askToConnectThunderboltViewType);
    Settle();
    Press("OK");
    ws::test::Advance(5.5);
    Settle();
    ASSERT_EQ(app->currentViewType, VT::confirmDeleteOfflineUnitViewType);
    Press("OK");
    EXPECT_EQ((firstOffline ? a : b)->deletes.load(), 1);
    EXPECT_EQ((firstOffline ? b : a)->deletes.load(), 0);
    EXPECT_EQ(app->currentViewType, VT::scanningForUnitsLongTimeoutViewType);
    // The long scan, with the forgotten unit gone and the other one
    // switched off meanwhile: 16.5 s.
    units->set({});
    // The long scan lasts 16.5 s, three times the usual 5.5 s; 16.4 s and 0.1 s bracket that
    // limit.
    ws::test::Advance(16.4);
    Settle();
    EXPECT_EQ(app->currentViewType, VT::scanningForUnitsLongTimeoutViewType);
    ws::test::Advance(0.1);
    Settle();
    EXPECT_EQ(app->currentViewType, VT::askToConnectThunderboltViewType);
  }
}

TEST_F(UpdaterAppTest, AnEmptyListWhereTwoWereCountedScansAgain) {
  // The application was not started here, so the manager it would have made has to be set by hand.
  app->deviceManager = units;
  units->set({});
  // The 2 is what a scan had counted, while the list is already empty, as when both units go in
  // between. The end of the scan must not pick a unit from the empty list, but scan again.
  app->endScanningForUnit(2, true);
  EXPECT_EQ(app->runningScans(), 1);
  app->abortScanningForUnit();
}

// The keep-awake lock through the login manager on a private bus. The
// stand-in login manager answers on a thread of its own: the updater's
// request blocks the main thread until the answer comes.
class LoginManagerThread : public QThread {
 public:
  explicit LoginManagerThread(std::string address) : address_(std::move(address)) {}
  // Real time, bounded (20 s, for a loaded machine): until the stand-in is
  // on the bus.
  bool startAndWait() {
    start();
    for (int i = 0; i < 2000 && !ready_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The thread sets ready_ on failure as well, so a bus that refuses the connection ends the
    // wait at once; the empty fake_ then tells the failure from success.
    return ready_ && fake_;
  }
  // To be called after startAndWait returned true and before the thread is told to quit; outside
  // that time the pointer is null.
  privatebus::FakeLogin1& fake() { return *fake_; }

 protected:
  void run() override {
    const QString name = QStringLiteral("updater-fake-login1");
    {
      auto login = QDBusConnection::connectToBus(QString::fromStdString(address_), name);
      auto fake = std::make_unique<privatebus::FakeLogin1>();
      if (login.isConnected() && login.registerService(QStringLiteral("org.freedesktop.login1")) &&
          login.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), fake.get()))
        fake_ = fake.get();
      // Set after fake_, so a caller that sees ready_ also sees the final value of fake_.
      ready_ = true;
      exec();
      login.unregisterObject(QStringLiteral("/org/freedesktop/login1"));
      login.unregisterService(QStringLiteral("org.freedesktop.login1"));
      // Cleared before the end of the block destroys the object. The block also ends the
      // connection object's life before disconnectFromBus closes the connection by its name.
      fake_ = nullptr;
    }
    QDBusConnection::disconnectFromBus(name);
  }

 private:
  std::string address_;
  std::atomic<bool> ready_{false};
  std::atomic<privatebus::FakeLogin1*> fake_{nullptr};
};

class KeepAwakeOnTheBus : public UpdaterAppTest {
 protected:
  static void SetUpTestSuite() {
    // Without the program bus_ stays null, and SetUp then skips every test of the suite instead of
    // failing it.
    if (::system("command -v dbus-daemon >/dev/null 2>&1") != 0) return;
    busDir_ = std::filesystem::temp_directory_path() / ("updater-bus-" + std::to_string(::getpid()));
    bus_ = std::make_unique<privatebus::PrivateSystemBus>(busDir_);
  }
  static void TearDownTestSuite() {
    // The bus goes before its directory, so the daemon is not running in a directory that is being
    // removed.
    bus_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(busDir_, ignored);
  }
  void SetUp() override {
    if (!bus_) GTEST_SKIP() << "no dbus-daemon";
    UpdaterAppTest::SetUp();
    // Replaces the fake lock that the base class has just put in, before any test asks for a lock.
    app->services().keepAwake = MakeLogindKeepAwake();
  }
  void TearDown() override {
    // gtest calls TearDown after a skipped SetUp too, and then there is no delegate to take down.
    if (!app) return;
    UpdaterAppTest::TearDown();
    if (login_) {
      login_->quit();
      login_->wait();
    }
  }
  // Null when the stand-in did not come onto the bus.
  privatebus::FakeLogin1* StartLoginManager() {
    login_ = std::make_unique<LoginManagerThread>(bus_->address());
    return login_->startAndWait() ? &login_->fake() : nullptr;
  }

  static inline std::filesystem::path busDir_;
  static inline std::unique_ptr<privatebus::PrivateSystemBus> bus_;
  std::unique_ptr<LoginManagerThread> login_;
};

TEST_F(KeepAwakeOnTheBus, AnUpdateHoldsOneInhibitorAndRefusesEveryQuitUntilItEnds) {
  privatebus::FakeLogin1* const stand_in = StartLoginManager();
  // ASSERT stops the test here, before the null pointer would be turned into a reference.
  ASSERT_NE(stand_in, nullptr) << "the stand-in login manager is on the bus";
  privatebus::FakeLogin1& login = *stand_in;
  auto unit = UnitWith(V{2, 1, 4}, V{3, 2, 0}, V{1, 4, 0});
  ShowMain(unit);
  // Update with the unit gone: the failure page, no inhibitor.
  units->set({});
  Press("Update");
  EXPECT_EQ(app->currentViewType, VT::askToConnectThunderboltViewType);
  // The unit is looked for before the lock is asked for, so a failed start leaves no request
  // behind.
  EXPECT_TRUE(login.requests().empty());
  EXPECT_FALSE(app->updateActivity);

  // The engine's calls at the start and end of an update.
  units->set({unit});
  app->goToView(VT::mainUpdaterViewType);
  Settle();
  app->inUpdatePhases = true;
  app->didPerformFirmwareUpdate = true;
  app->permitAppNappOrSleep(false);
  ASSERT_EQ(login.requests().size(), 1u);
  // The arguments of logind's Inhibit call in their order: what is held off, who asks, why, and
  // the mode; "block" forbids it outright instead of delaying it.
  EXPECT_EQ(login.requests()[0], (QStringList{"sleep:idle", "marivane-firmware-updater", "FirmwareUpdateKesto2", "block"}));
  EXPECT_FALSE(login.released(0));
  // The close button, terminate and the termination signals' path all ask
  // the delegate, which refuses.
  EXPECT_FALSE(app->windowShouldClose(window.get()));
  // With the delegate refusing, terminate returns and the test process lives on.
  NSApp->terminate(nullptr);
  EXPECT_EQ(app->applicationShouldTerminate(NSApp), NSTerminateCancel);
  app->setUpdatePercentage(42.5f);
  EXPECT_EQ(Main()->progressLabel->stringValue(), "42.5%");
  EXPECT_FALSE(login.released(0));

  unit->report(I::MainPSoC, V{2, 1, 5});
  unit->updateHardwareVersionsAndTypes();
  app->endFirmwareUpdate();
  Settle();
  // The bus library lets go of its own copy of the descriptor on its
  // thread, some time after the reply was read.
  EXPECT_TRUE(boundedwaits::WaitUntil([&] { return login.released(0); }, "the inhibitor is let go once the update ended"));
  // Ending the update must not have asked for a second inhibitor.
  EXPECT_EQ(login.requests().size(), 1u);
  // Counted beforehand, so that the check shows exactly one request made by quitting and not one
  // left over from an earlier page.
  const auto before = unit->popupRequests().size();
  EXPECT_EQ(app->applicationShouldTerminate(NSApp), NSTerminateNow);
  ASSERT_EQ(unit->popupRequests().size(), before + 1);
  EXPECT_TRUE(unit->popupRequests().back()) << "the unit's pop-up is on again";
}

TEST_F(KeepAwakeOnTheBus, ABusWithoutLoginManagerStillRefusesQuittingDuringTheUpdate) {
  app->permitAppNappOrSleep(false);
  // The request failed, yet the activity is recorded. If it were not, the user could quit in the
  // middle of an update on a system without logind.
  EXPECT_TRUE(app->updateActivity);
  EXPECT_EQ(app->applicationShouldTerminate(NSApp), NSTerminateCancel);
  app->permitAppNappOrSleep(true);
  EXPECT_EQ(app->applicationShouldTerminate(NSApp), NSTerminateNow);
}

// Plays the engine's part: performUserAction blocks its queue until the user has done what the
// page asks, while the test drives the clock, the main queue and the unit list from the main
// thread. Begin starts the action, the test changes the list, and End waits for the return.
class UserActions : public UpdaterAppTest {
 protected:
  // Runs the action on a serial queue, as the engine's update queue.
  void Begin(requiredUserAction action) {
    // Cleared before the block is queued; afterwards it could wipe out the mark of an action that
    // had already returned.
    done_ = false;
    if (!queue_) queue_ = dispatch_queue_create("updater-test-engine", nullptr);
    auto app_ = app;
    dispatch_async(queue_, [this, app_, action] {
      app_->performUserAction(action);
      done_ = true;
    });
    Settle();
  }
  // Moves the clock until the action returned (at most a minute).
  void End() {
    // The loop ends as soon as the action has returned. If it does not return within sixty steps
    // of a second, the test's own check of done_ reports it.
    for (int i = 0; i < 60 && !done_; ++i) Step(1);
    Settle();
  }
  void TearDown() override {
    // The block uses this fixture, so it must have returned before the fixture goes. Stopping the
    // scans releases an action that still waits, the clock then lets it finish, and the queue is
    // released only after that.
    app->abortScanningForUnit();
    Step(2);
    End();
    if (queue_) dispatch_release(queue_);
    UpdaterAppTest::TearDown();
  }
  dispatch_queue_t queue_ = nullptr;
  std::atomic<bool> done_{false};
};

TEST_F(UserActions, ReplugShowsDisconnectThenReconnectThenTheMainPage) {
  auto unit = UnitWith(V{2, 1, 4}, V{3, 2, 0}, V{1, 4, 0});
  ShowMain(unit);
  Begin(requiredUserAction::replugThunderbolt);
  EXPECT_EQ(app->currentViewType, VT::askToDisconnectThunderboltViewType);
  units->set({});
  // The action's scans follow the clock; 1.2 s covers a poll that sees the unit gone and the
  // change of page after it.
  Step(1.2);
  Settle();
  EXPECT_EQ(app->currentViewType, VT::askToReconnectThunderboltViewType);
  // The removal is half of the action: the engine must stay blocked until the unit is back.
  EXPECT_FALSE(done_);
  units->set({unit});
  Step(1.2);
  Settle();
  EXPECT_EQ(app->currentViewType, VT::mainUpdaterViewType);
  End();
  EXPECT_TRUE(done_);
}

TEST_F(UserActions, PowerCycleKeepsThePageUntilTheUnitGoes) {
  auto unit = UnitWith(V{2, 1, 4}, V{3, 2, 0}, V{1, 4, 0});
  ShowMain(unit);
  Begin(requiredUserAction::powerCycleUnit);
  // The unit is asked to power down by itself, so there is nothing for the user to do yet and the
  // page stays until the unit has left the list.
  EXPECT_EQ(app->currentViewType, VT::mainUpdaterViewType);
  EXPECT_EQ(unit->powerDowns(), 1);
  units->set({});
  Step(1.2);
  Settle();
  EXPECT_EQ(app->currentViewType, VT::askToPowerUpViewType);
  units->set({unit});
  Step(1.2);
  Settle();
  EXPECT_EQ(app->currentViewType, VT::mainUpdaterViewType);
  End();
  EXPECT_TRUE(done_);
}

TEST_F(UserActions, BackOnTheScanningPageReleasesAWaitingEngine) {
  auto unit = UnitWith(V{2, 1, 4}, V{3, 2, 0}, V{1, 4, 0});
  ShowMain(unit);
  // Two units keep both the removal scan and the unit scan going.
  units->set({unit, UnitWith(V{2, 1, 4}, V{3, 2, 0}, V{1, 4, 0})});
  Begin(requiredUserAction::replugThunderbolt);
  // The action would not show this page here; the test goes to it for its Back button, which stops
  // the scans.
  app->goToView(VT::scanningForUnitsViewType);
  Settle();
  Press("Back");
  // Back has released the removal scan, though no unit was unplugged. With a single unit listed
  // the second step can finish as well.
  units->set({unit});
  // Step two scans for the unit, which is there.
  Step(3);
  EXPECT_TRUE(done_);
}

TEST_F(UserActions, AUnitNeverUnpluggedKeepsTheEngineInTheFirstStep) {
  auto unit = UnitWith(V{2, 1, 4}, V{3, 2, 0}, V{1, 4, 0});
  ShowMain(unit);
  Begin(requiredUserAction::replugThunderbolt);
  // Eleven minutes: well past any limit a scan of the updater has (they
  // count seconds), while every 100 ms poll of the scan still costs a wake
  // on the clock, so a longer span only adds real time.
  Step(11 * 60, 5.0);
  // The removal scan has no time-out of its own: going on to the next step with the cable still in
  // would skip the replug.
  EXPECT_FALSE(done_);
  EXPECT_EQ(app->currentViewType, VT::askToDisconnectThunderboltViewType);
  EXPECT_TRUE(app->reScanCycleInProgress());
  EXPECT_EQ(app->runningScans(), 1) << "the removal scan still runs";
}

// The window system's additions the updater uses.
TEST(UpdaterWindowParts, TasksReportTheirStatusAndProgramsThatCannotStart) {
  // Status 127 is what a shell gives for a command it cannot find; the task reports it for a
  // missing program and for an empty path alike.
  struct Case {
    std::string program;
    std::vector<std::string> args;
    bool starts;
    int status;
  } cases[] = {{"/bin/true", {}, true, 0},
               {"/bin/sh", {"-c", "exit 3"}, true, 3},
               {"/nonexistent/program", {}, false, 127},
               {"", {}, false, 127}};
  for (const auto& c : cases) {
    NSTask task;
    task.setLaunchPath(c.program);
    task.setArguments(c.args);
    EXPECT_EQ(task.launch(), c.starts) << c.program;
    // Called after a failed launch too, where it must return instead of waiting for a process that
    // was not started.
    task.waitUntilExit();
    EXPECT_EQ(task.terminationStatus(), c.status) << c.program;
  }
}

TEST(UpdaterWindowParts, AMatrixSelectsOneCellAtATime) {
  ws::test::SetUpHeadless();
  NSMatrix matrix(NSRect(0, 0, 200, 72), 3, 1, {"a", "b", "c"});
  EXPECT_EQ(matrix.selectedRow(), 0);
  EXPECT_TRUE(matrix.selectCellAtRow(2, 0));
  EXPECT_EQ(matrix.selectedCell()->title(), "c");
  EXPECT_EQ(matrix.cellAtRow(0, 0)->state(), NSControlStateValueOff);
  // Row 3 is one past the last of three rows: the call fails and the earlier selection stays.
  EXPECT_FALSE(matrix.selectCellAtRow(3, 0));
  EXPECT_EQ(matrix.selectedRow(), 2);
  // A click must switch off the cell selected before, just as selectCellAtRow does.
  matrix.cellAtRow(1, 0)->performClick(nullptr);
  EXPECT_EQ(matrix.selectedRow(), 1);
  EXPECT_EQ(matrix.cellAtRow(2, 0)->state(), NSControlStateValueOff);
}

TEST(UpdaterWindowParts, AnIndicatorAnimatesOnTheMainLoopOnlyWhileStarted) {
  ws::test::SetUpHeadless();
  auto bar = std::make_shared<NSProgressIndicator>(NSRect(0, 0, 100, 16));
  bar->setIndeterminate(true);
  bar->stopAnimation();  // harmless before a start
  bar->startAnimation();
  ws::test::Advance(0.5);
  EXPECT_EQ(bar->animationPhase(), 0) << "no window: no timer";
  auto window = ws::test::HostWindow(bar, NSSize(100, 16));
  ws::test::Advance(0.5);
  // The tests compare phases with one another and do not fix a number, so the speed of the
  // animation may change without breaking them.
  const int phase = bar->animationPhase();
  EXPECT_GT(phase, 0);
  bar->removeFromSuperview();
  ws::test::Advance(0.5);
  EXPECT_EQ(bar->animationPhase(), phase) << "taken out of its window it stops";
  // Back in a window it goes on without another startAnimation, so removal pauses the animation
  // and does not cancel it.
  window->contentView()->addSubview(bar);
  ws::test::Advance(0.5);
  EXPECT_GT(bar->animationPhase(), phase);
  const int later = bar->animationPhase();
  bar->stopAnimation();
  ws::test::Advance(0.5);
  // Stopped while still in its window: here the stop itself ends the timer, not the removal.
  EXPECT_EQ(bar->animationPhase(), later);
  window->orderOut(nullptr);
  // A box's frame is larger than its content by border and title. The frame worked out for a
  // content of 400 by 200 must give back exactly that size, on which the main page's grid relies.
  NSBox box(NSBox::frameForContentSize(NSPoint(0, 0), NSSize(400, 200)));
  EXPECT_EQ(box.contentView()->bounds().size, NSSize(400, 200));
}

}  // namespace
