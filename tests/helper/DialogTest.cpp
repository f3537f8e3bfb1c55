// The helper's three dialogs (their windows and views) and the dialog
// manager's chain: firmware, default input and output, master offline and
// the auto launch, on the manual clock with a workspace that launches
// nothing.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "HelperTestSupport.h"
#include "ui/KeyCodes.h"
#include "ui/SingleInstance.h"

using namespace helpertest;

namespace {

using DialogWindows = HelperTest;

// Nothing but start() runs here, so the windows are checked as built, before any report could show
// one. The expectations are split in two: what differs per dialog sits in the table, what they
// share is written out in the loop.
TEST_F(DialogWindows, ThreeHiddenDialogsOfTheSameLayoutWithTheirTitlesAndButtons) {
  start();
  struct Expected {
    std::shared_ptr<DialogWindow> window;
    const char* title;
    const char* yes;
    const char* no;
    // Each view has the checkbox; this says whether it is shown, and the loop compares isHidden()
    // with its negation.
    bool checkbox;
  };
  const Expected expected[] = {
      {controller->defaultIODialogWindow, "Default Input/Ouput Device", "Yes", "No", true},
      {controller->firmwareWindow, "Firmware Mismatch", "Update", "Not now", false},
      {controller->noMasterWindow, "Master Device Not Connected", "Delete", "Ignore", false},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.title);
    const auto& w = *e.window;
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(w.title(), e.title);
    // Compared for equality, so an additional bit, such as one that makes the window resizable,
    // fails as much as a lost one.
    EXPECT_EQ(w.styleMask(), NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskMiniaturizable |
                                 NSWindowStyleMaskFullSizeContentView);
    EXPECT_EQ(w.level(), 2);
    EXPECT_TRUE(w.isMovableByWindowBackground());
    EXPECT_EQ(w.frame().size, NSSize(500, 150));
    const auto& v = *w.dialogView;
    EXPECT_EQ(v.frame(), NSRect(0, 0, 500, 150));
    // The frames fit together in the 500 wide view: Yes spans 330 to 410, No starts at 410 and
    // ends at 490, ten short of the edge. The text starts at 140, clear of the 128 wide icon, and
    // 140 + 360 reaches the right edge. Moving one means checking its neighbours.
    EXPECT_EQ(v.yesButton->frame(), NSRect(330, 13, 80, 32));
    EXPECT_EQ(v.noButton->frame(), NSRect(410, 13, 80, 32));
    EXPECT_EQ(v.textLabel->frame(), NSRect(140, 60, 360, 60));
    EXPECT_EQ(v.doNotShowButton->frame(), NSRect(140, 40, 250, 32));
    EXPECT_EQ(v.iconView->frame(), NSRect(0, 0, 128, 128));
    ASSERT_NE(v.iconView->image(), nullptr);
    EXPECT_EQ(v.yesButton->title(), e.yes);
    EXPECT_EQ(v.noButton->title(), e.no);
    EXPECT_EQ(v.yesButton->keyEquivalent(), "\r");
    EXPECT_EQ(v.doNotShowButton->isHidden(), !e.checkbox);
    EXPECT_EQ(v.doNotShowButton->title(), "Do not show this message again");
    EXPECT_FALSE(v.textLabel->isEditable());
    EXPECT_FALSE(v.textLabel->isSelectable());
    EXPECT_TRUE(v.textLabel->cell()->wraps());
    // The icon lies above the other subviews.
    EXPECT_EQ(v.subviews().back(), v.iconView);
  }
  // This text is in place before the dialog is ever shown. The texts of the other two are checked
  // in the tests that bring them up.
  EXPECT_EQ(controller->noMasterWindow->dialogView->textLabel->stringValue(), DialogManager::kNoMasterText);
  EXPECT_TRUE(launches().empty());
}

TEST_F(DialogWindows, ReturnPressesYesAndAClosedDialogComesBackAsItWas) {
  units();
  defaults(kOtherDevice, kOtherDevice);
  start();
  // The default I/O dialog waits 1.1 seconds, so without this step the window would still be
  // hidden.
  ws::test::Advance(1.1);
  auto w = controller->defaultIODialogWindow;
  ASSERT_TRUE(w->isVisible());
  const std::string message = text(w);
  press(w->dialogView->doNotShowButton);
  EXPECT_EQ(w->dialogView->doNotShowButton->state(), NSControlStateValueOn);

  // The title bar's close button hides it; shown again, nothing changed.
  w->qtCloseRequested();
  EXPECT_FALSE(w->isVisible());
  // Ordering a window to the front does not make it the key window, so the key press further down
  // needs makeKeyWindow() first.
  w->orderFrontRegardless();
  EXPECT_EQ(w->title(), "Default Input/Ouput Device");
  EXPECT_EQ(text(w), message);
  EXPECT_EQ(w->dialogView->doNotShowButton->state(), NSControlStateValueOn);

  // Return is the Yes button: the defaults become the interface.
  w->makeKeyWindow();
  // The carriage return matches the Yes button's key equivalent, which is how the key reaches that
  // button without a click.
  ws::test::KeyDown(kVK_Return, "\r");
  ws::test::Drain();
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(server->writesOf(kDefaultOut).size(), 1u);
  EXPECT_EQ(server->writesOf(kDefaultIn).size(), 1u);
}

using DialogChain = HelperTest;

// What one report leads to, ten seconds on.
TEST_F(DialogChain, EachReportShowsAtMostTheDialogItsStateCallsFor) {
  struct Case {
    const char* name;
    std::function<void()> script;
    std::vector<std::string> shown;
    std::vector<std::string> launched;
  };
  const std::string updater = kZelnarFirmwareUpdaterBundleID, control = kZelnarControlAppBundleID;
  const Case cases[] = {
      {"no unit", [this] { server->setOwnedObjects({}); }, {}, {}},
      {"popups off", [this] {
         // A mismatch, foreign defaults and auto launch are set as well, so this shows that
         // switching popups off stops each of those steps, the launch included.
         popup(0, 0);
         versionInfo(kMismatch);
         defaults(kOtherDevice, kOtherDevice);
         autoLaunch(1);
       }, {}, {}},
      {"mismatch on an online unit", [this] {
         // Several steps have cause to act here. The firmware check comes first, and its dialog
         // keeps the default I/O dialog and the launch from following.
         versionInfo(kMismatch);
         defaults(kOtherDevice, kOtherDevice);
         autoLaunch(1);
       }, {"Firmware Mismatch"}, {}},
      {"mismatch, every unit offline: the chain goes on", [this] {
         // The single unit has the mismatch but is offline, so no firmware dialog comes up and the
         // later steps run through to the launch.
         versionInfo(kMismatch);
         offline(0, 1);
         autoLaunch(1);
       }, {}, {control}},
      {"mismatch, offline not read yet", [this] {
         versionInfo(kMismatch);
         // With the property gone the unit's offline state is unknown, which is not taken for
         // online: the mismatch alone shows no dialog.
         server->remove(kDevice, FourCC("Afln"), kGlob, 0x01000000);
       }, {}, {}},
      {"not the default output", [this] { defaults(kDevice, kOtherDevice); }, {"Default Input/Ouput Device"}, {}},
      {"defaults not read count as the interface", [this] {
         server->remove(1, kDefaultIn);
         server->remove(1, kDefaultOut);
         autoLaunch(1);
       }, {}, {control}},
      {"auto launch 1", [this] { autoLaunch(1); }, {}, {control}},
      {"auto launch 2", [this] { autoLaunch(2); }, {}, {}},
      {"auto launch not read", [this] { server->remove(kDevice, FourCC("AEac")); }, {}, {}},
      {"master offline", [this] {
         // Unit 1 is both offline and the master. The launch would come after the master check, so
         // the open dialog holds it back.
         units(2);
         offline(1, 1);
         master(1);
         autoLaunch(1);
       }, {"Master Device Not Connected"}, {}},
      {"an offline unit that is not the master", [this] {
         // Differs from the case before in the master alone: unit 0 is online, so unit 1 being
         // offline does not matter and the launch goes ahead.
         units(2);
         offline(1, 1);
         master(0);
         autoLaunch(1);
       }, {}, {control}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // googletest has already run SetUp() before the test body and runs TearDown() once more after
    // it, so the fixture must bear both being repeated. The pair in the loop gives each case a
    // fresh server, helper and list of launches.
    SetUp();
    units();
    // Runs after units(), whose starting values it overrides, and before start(), so that the
    // helper's first reading already sees the case's state.
    c.script();
    start();
    // Longer than either wait of the chain, 1.1 seconds before the default I/O dialog and five
    // before the master dialog, so an empty list means that nothing is still to come.
    ws::test::Advance(10);
    EXPECT_EQ(visible(), c.shown);
    EXPECT_EQ(launches(), c.launched);
    TearDown();
  }
}

TEST_F(DialogChain, TheFirmwareDialogOffersTheUpdaterTheUnitNamesAndEndsTheChain) {
  units();
  versionInfo(kMismatch);
  defaults(kOtherDevice, kOtherDevice);
  autoLaunch(1);
  start();
  // No time has passed since start(): unlike the other two dialogs, this one has no delay.
  EXPECT_EQ(visible(), std::vector<std::string>{"Firmware Mismatch"});
  EXPECT_EQ(text(controller->firmwareWindow), DialogManager::kFirmwareText);
  EXPECT_EQ(manager->fwuBundleID, std::optional<std::string>("com.marivane.MarivaneIOZeVAFirmwareUpdater"));
  ws::test::Advance(10);  // no default I/O timer was started
  EXPECT_EQ(visible(), std::vector<std::string>{"Firmware Mismatch"});

  press(controller->firmwareWindow->dialogView->yesButton);
  EXPECT_TRUE(visible().empty());
  EXPECT_EQ(launches(), std::vector<std::string>{kZelnarFirmwareUpdaterBundleID});
  // Auto launch is on, yet the count stays at one: answering the firmware dialog does not resume
  // the chain.
  ws::test::Advance(10);
  EXPECT_EQ(launches().size(), 1u);
}

TEST_F(DialogChain, NotNowOnlyCloses) {
  units();
  versionInfo(kMismatch);
  autoLaunch(1);
  start();
  // Auto launch is on here too, so the empty list of launches below covers both the updater and
  // the control application.
  press(controller->firmwareWindow->dialogView->noButton);
  ws::test::Advance(10);
  EXPECT_TRUE(visible().empty());
  EXPECT_TRUE(launches().empty());
}

TEST_F(DialogChain, WhileTheUpdaterRunsNothingIsShownOrLaunched) {
  // The test takes the updater's single-instance claim itself, which makes the updater look
  // running to the helper. The object has to live until the end of the test, since the claim goes
  // with it.
  ws::SingleInstance updater(kZelnarFirmwareUpdaterBundleID);
  // Primary means that the claim is really held. With another result the checks below would not be
  // about this instance.
  ASSERT_EQ(updater.start({}, nullptr), ws::SingleInstance::Result::Primary);
  units();
  versionInfo(kMismatch);
  defaults(kOtherDevice, kOtherDevice);
  autoLaunch(1);
  start();
  ws::test::Advance(10);
  EXPECT_TRUE(visible().empty());
  EXPECT_TRUE(launches().empty());
}

// Version information of any other shape is passed over: no firmware dialog.
TEST_F(DialogChain, VersionInformationOfAnotherShapeShowsNoFirmwareDialog) {
  // A well-formed updater entry, added to the shapes whose fault lies in the flag, so that the
  // flag alone is the reason for passing them over.
  const std::string child =
      "<key>firmwareUpdaterBundleID</key><string>com.marivane.MarivaneIOZeVAFirmwareUpdater</string>";
  // The shapes go wrong one level at a time, from the outside in: the outer array, its element,
  // the Children value, the child itself, then the flag as 2 or as a string, the updater
  // identifier as a number, and last a child without the flag.
  const std::string shapes[] = {
      "<dict><key>Children</key><array/></dict>",
      "<array><string>unit</string></array>",
      "<array><dict><key>Children</key><string>x</string></dict></array>",
      VersionInfo("<string>child</string>"),
      VersionInfo("<dict><key>firmwareMatchesInstalledSoftwareKesto2T</key><integer>2</integer>" + child + "</dict>"),
      VersionInfo("<dict><key>firmwareMatchesInstalledSoftwareKesto2T</key><string>NO</string>" + child + "</dict>"),
      VersionInfo("<dict><key>firmwareMatchesInstalledSoftwareKesto2T</key><false/>"
                  "<key>firmwareUpdaterBundleID</key><integer>7</integer></dict>"),
      VersionInfo("<dict>" + child + "</dict>"),
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape);
    SetUp();
    units();
    versionInfo(shape);
    start();
    ws::test::Advance(10);
    EXPECT_TRUE(visible().empty());
    // The identifier must stay unset as well, even where the information held a proper one, as
    // with the flag 2.
    EXPECT_FALSE(manager->fwuBundleID);
    TearDown();
  }
}

// The plug-in writes the flag as the number 0 or 1.
TEST_F(DialogChain, AFlagWrittenAsTheNumberZeroIsAMismatch) {
  units();
  // The integer 0 counts as false, while the 2 among the shapes above is no flag at all.
  versionInfo(VersionInfo("<dict><key>firmwareMatchesInstalledSoftwareKesto2T</key><integer>0</integer>"
                          "<key>firmwareUpdaterBundleID</key><string>com.marivane.MarivaneIOZeVAFirmwareUpdater</string>"
                          "</dict>"));
  start();
  EXPECT_EQ(visible(), std::vector<std::string>{"Firmware Mismatch"});
}

// The plug-in announces a unit's offline value also when it stays the same,
// as it shows the system with a unit that came online: the dialog shown
// stays up; a real change of either unit still hides it.
TEST_F(DialogChain, AnOfflineNoticeWithoutAChangeHidesNoDialog) {
  struct Case {
    const char* name;
    std::function<void()> script;
    std::string shown;
    // The offline value unit 1 already has after the script. Announcing this same value again is
    // what makes the notice one without a change.
    UInt32 offlineB;
  };
  const Case cases[] = {
      {"firmware", [this] { versionInfo(kMismatch); }, "Firmware Mismatch", 0},
      {"master offline", [this] {
         offline(1, 1);
         master(1);
       }, "Master Device Not Connected", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    units(2);
    c.script();
    start();
    // Enough for both cases: the firmware dialog is up at once, the master dialog after five
    // seconds.
    ws::test::Advance(5);
    ASSERT_EQ(visible(), std::vector<std::string>{c.shown});
    // Looks right after the notices and again five seconds later, so a dialog that was hidden and
    // then brought back by the chain is noticed too. The second round shows that repeated notices
    // add up to nothing.
    for (int round = 0; round < 2; ++round) {
      goesOffline(0, 0);
      goesOffline(1, c.offlineB);
      EXPECT_EQ(visible(), std::vector<std::string>{c.shown}) << round;
      ws::test::Advance(5);
      EXPECT_EQ(visible(), std::vector<std::string>{c.shown}) << round;
    }
    // Unit 0 goes from 0 to 1, a real change. The check follows without advancing the clock,
    // because the chain may bring a dialog back later.
    goesOffline(0, 1);
    EXPECT_TRUE(visible().empty());
    TearDown();
  }
}

TEST_F(DialogChain, AnUpdaterTheWorkspaceDoesNotKnowLaunchesNothing) {
  units();
  versionInfo(VersionInfo("<dict><key>firmwareMatchesInstalledSoftwareKesto2T</key><false/>"
                          "<key>firmwareUpdaterBundleID</key><string>../../bin/sh -c reboot</string></dict>"));
  start();
  // The identifier is a string, which is all the dialog asks for, so it still appears. It is the
  // launch after the button that finds no such application.
  ASSERT_EQ(visible(), std::vector<std::string>{"Firmware Mismatch"});
  press(controller->firmwareWindow->dialogView->yesButton);
  EXPECT_TRUE(launches().empty());
}

TEST_F(DialogChain, TheDefaultIODialogComesAfterOnePointOneSecondsNamingTheDevice) {
  units();
  // One default pointing elsewhere is enough. The table of reports above has the opposite pair.
  defaults(kOtherDevice, kDevice);
  start();
  // 1.09 seconds is just short of the delay, and the next 0.01 completes the 1.1, which pins the
  // timer from both sides.
  ws::test::Advance(1.09);
  EXPECT_TRUE(visible().empty());
  ws::test::Advance(0.01);
  EXPECT_EQ(visible(), std::vector<std::string>{"Default Input/Ouput Device"});
  EXPECT_EQ(text(controller->defaultIODialogWindow),
            "Would you like to choose Marivane I/O for Mac sound input and output?");
}

TEST_F(DialogChain, ADefaultChosenMeanwhileShowsNothing) {
  units();
  defaults(kOtherDevice, kOtherDevice);
  start();
  // Changes the values on the server while the 1.1 seconds are running; the two notifications then
  // tell the helper. Two seconds later the delay is over and the defaults are the interface, so
  // there is nothing to ask.
  defaults(kDevice, kDevice);
  server->notify(1, kDefaultIn);
  server->notify(1, kDefaultOut);
  ws::test::Advance(2);
  EXPECT_TRUE(visible().empty());
}

TEST_F(DialogChain, YesMakesTheSystemDeviceTheDefaultOutputThenInputAndTheChainGoesOn) {
  units(2);
  defaults(kOtherDevice, kOtherDevice);
  autoLaunch(1);
  start();
  ws::test::Advance(1.1);
  // Leaves only what the button causes to be counted below.
  server->clearCounts();
  press(controller->defaultIODialogWindow->dialogView->yesButton);
  auto writes = server->writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].address.mSelector, kDefaultOut);
  EXPECT_EQ(writes[1].address.mSelector, kDefaultIn);
  for (const auto& w : writes) {
    // Object 1 is the audio system object, which holds the default devices.
    EXPECT_EQ(w.objectID, 1u);
    EXPECT_EQ(FromBytes<UInt32>(w.bytes), kDevice);  // the system device, never a unit
  }
  EXPECT_TRUE(visible().empty());
  // No time was advanced after the press: with no master offline the launch follows directly.
  EXPECT_EQ(launches(), std::vector<std::string>{kZelnarControlAppBundleID});
}

TEST_F(DialogChain, ARefusedDefaultKeepsTheOldValueAndTheChainGoesOn) {
  units();
  defaults(kOtherDevice, kOtherDevice);
  autoLaunch(1);
  // Only the output refuses. The input is written after it, so this also shows that a failed first
  // write does not stop the second.
  server->property(1, kDefaultOut).refuseWrite = kAudioHardwareIllegalOperationError;
  start();
  ws::test::Advance(1.1);
  press(controller->defaultIODialogWindow->dialogView->yesButton);
  auto system = std::dynamic_pointer_cast<AudioSystemObject>(manager->devicesManager->objects().at(1));
  ASSERT_NE(system, nullptr);
  // The helper's own copy must still hold the old device, as the server never took the new one.
  EXPECT_EQ(system->defaultOutputDeviceID()->value(), kOtherDevice);
  EXPECT_EQ(system->defaultInputDeviceID()->value(), kDevice);
  EXPECT_EQ(launches(), std::vector<std::string>{kZelnarControlAppBundleID});
}

TEST_F(DialogChain, NoAndTheTitleBarsClose) {
  // "No": the master check and the auto launch follow.
  units();
  defaults(kOtherDevice, kOtherDevice);
  autoLaunch(1);
  start();
  ws::test::Advance(1.1);
  press(controller->defaultIODialogWindow->dialogView->noButton);
  // Declining leaves the system's output as it was, but the chain goes on as it does after Yes.
  EXPECT_TRUE(server->writesOf(kDefaultOut).empty());
  EXPECT_EQ(launches(), std::vector<std::string>{kZelnarControlAppBundleID});

  // The title bar's close: the chain ends there.
  TearDown();
  SetUp();
  units(2);
  defaults(kOtherDevice, kOtherDevice);
  autoLaunch(1);
  // An offline master and auto launch are both set up, so if closing the window let the chain go
  // on, a dialog or a launch would show it.
  offline(1, 1);
  master(1);
  start();
  ws::test::Advance(1.1);
  controller->defaultIODialogWindow->performClose(nullptr);
  ws::test::Advance(10);
  EXPECT_TRUE(visible().empty());
  EXPECT_TRUE(launches().empty());
}

TEST_F(DialogChain, TheMasterDialogComesFiveSecondsAfterTheAnswerUnlessTheMasterReturns) {
  units(2);
  defaults(kOtherDevice, kOtherDevice);
  offline(1, 1);
  master(1);
  autoLaunch(1);
  start();
  ws::test::Advance(1.1);
  ASSERT_EQ(visible(), std::vector<std::string>{"Default Input/Ouput Device"});
  press(controller->defaultIODialogWindow->dialogView->noButton);
  // The five seconds run from the answer, not from the report: 4.99 shows nothing, 0.01 more
  // brings the dialog.
  ws::test::Advance(4.99);
  EXPECT_TRUE(visible().empty());
  ws::test::Advance(0.01);
  EXPECT_EQ(visible(), std::vector<std::string>{"Master Device Not Connected"});
  // "Ignore": the auto launch.
  press(controller->noMasterWindow->dialogView->noButton);
  EXPECT_EQ(launches(), std::vector<std::string>{kZelnarControlAppBundleID});

  // Offline again, back before five seconds: no dialog; a change of the
  // offline value hides every dialog.
  goesOffline(1, 0);
  goesOffline(1, 1);
  // The master returns after three of the five seconds. The five that follow carry the clock to
  // eight, past the point where the dialog would have come.
  ws::test::Advance(3);
  goesOffline(1, 0);
  ws::test::Advance(5);
  EXPECT_TRUE(visible().empty());

  // "Delete" starts the control application.
  goesOffline(1, 1);
  ws::test::Advance(5);
  ASSERT_EQ(visible(), std::vector<std::string>{"Master Device Not Connected"});
  goesOffline(0, 1);  // any unit's change hides it
  EXPECT_TRUE(visible().empty());
  // The master is still offline, so the change of unit 0 only put the dialog off: the chain
  // started over and shows it after another five seconds.
  ws::test::Advance(5);
  ASSERT_EQ(visible(), std::vector<std::string>{"Master Device Not Connected"});
  press(controller->noMasterWindow->dialogView->yesButton);
  // One launch from the auto launch after Ignore, one from Delete. The comings and goings in
  // between added none.
  EXPECT_EQ(launches(), (std::vector<std::string>{kZelnarControlAppBundleID, kZelnarControlAppBundleID}));
}

TEST_F(DialogChain, TheCheckboxIsKeptInTheHelpersDefaultsAndSilencesTheNextReport) {
  units();
  defaults(kOtherDevice, kOtherDevice);
  start();
  ws::test::Advance(1.1);
  press(controller->defaultIODialogWindow->dialogView->doNotShowButton);
  EXPECT_TRUE(controller->defaultIODialogWindow->isVisible());  // the dialog stays open
  // Writes the defaults out, so that the file can be read back from disk below.
  ASSERT_TRUE(NSUserDefaults::standardUserDefaults()->synchronize());
  const auto path = dir_ / "config/marivane/com.marivane.MarivaneHelper.plist";
  ASSERT_TRUE(std::filesystem::exists(path));
  {
    cf::CFPtr<CFPropertyListRef> stored(cf::CreatePropertyListFromFile(path.string()));
    ASSERT_TRUE(stored);
    cf::CFPtr<CFStringRef> key(cf::CreateString("Default I/O Don't ask again"));
    // Compared by pointer, which works because kCFBooleanTrue is a single shared object. A number
    // 1 or a string in the file would fail here.
    EXPECT_EQ(CFDictionaryGetValue(static_cast<CFDictionaryRef>(stored.get()), key.get()), kCFBooleanTrue);
  }

  // The next report: the checkbox on, no dialog.
  controller->defaultIODialogWindow->close();
  // setState() does not send the button's action, so the stored value stays on. With the box
  // cleared by hand, finding it on at the end proves that it was set again from the defaults.
  controller->defaultIODialogWindow->dialogView->doNotShowButton->setState(NSControlStateValueOff);
  // Stands for a new report about the same units. The defaults are still another device, so the
  // stored choice is what keeps the dialog away.
  manager->devicesAdded({}, manager->deviceList);
  ws::test::Advance(10);
  EXPECT_TRUE(visible().empty());
  EXPECT_EQ(controller->defaultIODialogWindow->dialogView->doNotShowButton->state(), NSControlStateValueOn);
}

TEST_F(DialogChain, ADamagedDefaultsFileOrAValueOfAnotherKindReadsAsAsking) {
  // One file that does not parse and two with a value that is not a boolean. Neither the integer 1
  // nor the string YES counts as a ticked box.
  const std::string files[] = {
      "not a property list",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Default I/O Don't ask again</key>"
      "<integer>1</integer></dict></plist>",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Default I/O Don't ask again</key>"
      "<string>YES</string></dict></plist>",
  };
  for (const auto& content : files) {
    SCOPED_TRACE(content);
    SetUp();
    std::filesystem::create_directories(dir_ / "config/marivane");
    // Written before start(), so the helper finds it on its first reading. The stream is a
    // temporary, closed and flushed at the end of the statement.
    std::ofstream(dir_ / "config/marivane/com.marivane.MarivaneHelper.plist") << content;
    units();
    defaults(kOtherDevice, kOtherDevice);
    start();
    ws::test::Advance(1.1);
    EXPECT_EQ(visible(), std::vector<std::string>{"Default Input/Ouput Device"});
    TearDown();
  }
}

}  // namespace
