// The menu bar's actions: windows, preferences, pages, key equivalents and
// the outside actions (support page, firmware updater).
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "CommandsFixture.h"
#include "MonitorControl.h"
#include "ZelnarSharedConstants.h"

namespace commandstest {
namespace {

// Checks each menu command from several sides: the window or page it changes, the tick on its
// item, the state of the matching button and the value the device ends up holding. Choose and
// ChoosePreference pick an item by its title and drain the main loop before they return, so most
// results can be read straight away; mute and focus changes made through the device are followed
// by Settle. ListenTo counts clicks on a button, to show that a menu command updates the button
// without a click being reported. OutsidePrograms replaces PATH, so the programs a command can
// find are chosen by the test.
const std::string kMenuCommandsUnit = "slot1=1,slot2=5";

class RecordingListener : public NSObject, public CustomButtonListener {
 public:
  void buttonClicked(CustomButton*) override { ++clicks; }
  int clicks = 0;
};

// Listens to a button for the life of the object.
struct ListenTo {
  // The button's list receives a raw pointer, while the listener member keeps the object alive.
  // That member's initializer runs before this body, so the listener already exists when it is
  // registered.
  ListenTo(CustomButton* b) : button(b) { button->listeners.emplace_back(listener.get()); }
  ~ListenTo() {
    auto& l = button->listeners;
    // Removes this object's listener together with entries that have become null; other listeners
    // stay registered.
    l.erase(std::remove_if(l.begin(), l.end(), [&](const auto& w) { return !w || w.get() == listener.get(); }),
            l.end());
  }
  // Not owned: the button must outlive this object, because the destructor still edits its
  // listener list.
  CustomButton* button;
  std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
};

using MenuCommandsTest = CommandsTest;

// No unit is plugged in, so commands that need a device must leave windows, ticks and settings as
// they were.
TEST_F(MenuCommandsTest, WithoutADeviceOnlyAboutAndPrimaryAct) {
  ViewController& c = vc();
  Choose("Window", "Essentials");
  EXPECT_FALSE(c.essentialsWindow->isVisible());
  EXPECT_FALSE(IsOn("Window", "Essentials"));
  for (const char* item : {"Hover Help", "Remote"}) {
    Choose("Window", item);
    EXPECT_FALSE(IsOn("Window", item)) << item;
  }
  EXPECT_FALSE(c.hoverHelpWindow->isVisible());
  EXPECT_FALSE(c.remoteWindow->isVisible());
  ChoosePreference("Keep Essentials Window On Top");
  EXPECT_EQ(PreferenceItem("Keep Essentials Window On Top")->state(), NSControlStateValueOff);
  EXPECT_EQ(c.essentialsWindow->level(), 0);
  ChoosePreference("Auto Launch");
  EXPECT_EQ(PreferenceItem("Auto Launch")->state(), NSControlStateValueOff);
  // RecordingTransport notes a write before it decides whether to refuse it, so an empty list
  // means that no write was even attempted since SetUp cleared the list.
  EXPECT_TRUE(Transport().writes(kAutoLaunch).empty());

  // About: once opens and ticks, twice closes and unticks.
  Choose("Marivane Control", "About Marivane Control");
  EXPECT_TRUE(c.aboutWindow->isVisible());
  EXPECT_TRUE(IsOn("Marivane Control", "About Marivane Control"));
  Choose("Marivane Control", "About Marivane Control");
  EXPECT_FALSE(c.aboutWindow->isVisible());
  EXPECT_FALSE(IsOn("Marivane Control", "About Marivane Control"));

  // Primary shows the main window again.
  c.primaryWindow->close();
  // The window was closed directly and not through Choose, so the main loop has to be turned here
  // before the tick is read.
  ws::test::Drain();
  EXPECT_FALSE(IsOn("Window", "Primary"));
  Choose("Window", "Primary");
  EXPECT_TRUE(c.primaryWindow->isVisible());
  EXPECT_TRUE(IsOn("Window", "Primary"));
}

TEST_F(MenuCommandsTest, KeepEssentialsOnTopFloatsTheWindowAndBackWithoutHidingIt) {
  ASSERT_TRUE(shelltest::PlugUnits({kMenuCommandsUnit}));
  ViewController& c = vc();
  ListenTo essentials(c.essentialsButton.get());
  ASSERT_EQ(PreferenceItem("Keep Essentials Window On Top")->state(), NSControlStateValueOff);

  ChoosePreference("Keep Essentials Window On Top");
  EXPECT_TRUE(c.essentialsWindow->isVisible());
  EXPECT_EQ(NSApp->keyWindow(), c.essentialsWindow.get());
  EXPECT_EQ(c.essentialsWindow->level(), 4);
  EXPECT_EQ(PreferenceItem("Keep Essentials Window On Top")->state(), NSControlStateValueOn);
  EXPECT_TRUE(IsOn("Window", "Essentials"));
  EXPECT_TRUE(c.essentialsButton->toggleState);
  // The button is on, yet its listener heard nothing: the menu path sets the state without
  // reporting a click.
  EXPECT_EQ(essentials.listener->clicks, 0);

  ChoosePreference("Keep Essentials Window On Top");
  EXPECT_EQ(c.essentialsWindow->level(), 0);
  EXPECT_EQ(PreferenceItem("Keep Essentials Window On Top")->state(), NSControlStateValueOff);
  EXPECT_TRUE(c.essentialsWindow->isVisible());

  // Window > Essentials on an open window keeps it open and in front.
  c.primaryWindow->makeKeyAndOrderFront(nullptr);
  Choose("Window", "Essentials");
  EXPECT_TRUE(c.essentialsWindow->isVisible());
  EXPECT_EQ(NSApp->keyWindow(), c.essentialsWindow.get());
  EXPECT_TRUE(IsOn("Window", "Essentials"));
  EXPECT_EQ(essentials.listener->clicks, 0);
  // Closes the window before TearDown takes it off the top with setEssentialsOnTop(false).
  c.displayEssentialsWindow(false);
}

TEST_F(MenuCommandsTest, AutoLaunchShowsWhatTheDeviceHolds) {
  ASSERT_TRUE(shelltest::PlugUnits({kMenuCommandsUnit}));
  auto autoLaunch = First()->autoLaunch();
  ASSERT_TRUE(autoLaunch);
  ASSERT_EQ(PreferenceItem("Auto Launch")->state(), NSControlStateValueOff);

  ChoosePreference("Auto Launch");
  // Asks the plug-in itself, so a value that had changed in the wrapper's cache alone would not
  // pass.
  EXPECT_EQ(ReadFromServer(*autoLaunch), 1u);
  EXPECT_EQ(PreferenceItem("Auto Launch")->state(), NSControlStateValueOn);
  ChoosePreference("Auto Launch");
  EXPECT_EQ(ReadFromServer(*autoLaunch), 0u);
  EXPECT_EQ(PreferenceItem("Auto Launch")->state(), NSControlStateValueOff);

  // A refused write leaves the item as the device has it.
  Transport().refuseWrites(kAutoLaunch, true);
  // Drops the writes of the two choices above, so that the list checked next holds just the
  // refused one.
  Transport().clearWrites();
  ChoosePreference("Auto Launch");
  // The device holds 0, so the command tries to write 1. The attempt is recorded although the
  // transport returns an error and never passes it on.
  EXPECT_EQ(Transport().writes(kAutoLaunch), std::vector<UInt32>{1});
  EXPECT_EQ(ReadFromServer(*autoLaunch), 0u);
  // The cached value must agree with the device too, since a cache left at 1 would show a setting
  // the device never took.
  EXPECT_EQ(autoLaunch->value(), 0u);
  EXPECT_EQ(PreferenceItem("Auto Launch")->state(), NSControlStateValueOff);
}

TEST_F(MenuCommandsTest, PagesSidebarsAndKeyEquivalents) {
  ASSERT_TRUE(shelltest::PlugUnits({kMenuCommandsUnit}));
  ViewController& c = vc();
  ListenTo mixer(c.mixerViewButton.get());
  ListenTo io(c.ioViewButton.get());
  ListenTo system(c.systemSidebarButton.get());
  // Starts unmuted, so that a Ctrl+M wrongly taken as mute all would show up in the mute check
  // below.
  First()->mainOut()->setMute(false);
  shelltest::Settle(100);

  Choose("View", "Mixer View");
  EXPECT_TRUE(IsOn("View", "Mixer View"));
  EXPECT_FALSE(IsOn("View", "I/O View"));
  EXPECT_TRUE(c.primaryIsShowingMixer());
  Choose("View", "I/O View");
  EXPECT_FALSE(IsOn("View", "Mixer View"));
  EXPECT_TRUE(IsOn("View", "I/O View"));
  EXPECT_FALSE(c.cV()->ioView->isHidden());
  EXPECT_TRUE(c.cV()->mixerView->isHidden());
  EXPECT_TRUE(c.ioViewButton->toggleState);
  EXPECT_FALSE(c.mixerViewButton->toggleState);

  // Ctrl+M is the mixer page's key equivalent, not mute all.
  ws::test::KeyDown(kVK_ANSI_M, "m", NSEventModifierFlagCommand);
  ws::test::Drain();
  EXPECT_TRUE(c.primaryIsShowingMixer());
  EXPECT_TRUE(c.mixerViewButton->toggleState);
  EXPECT_FALSE(c.ioViewButton->toggleState);
  EXPECT_FALSE(*First()->mainOut()->mute());
  // Counts cannot be negative, so a sum of 0 proves that neither button reported a click.
  EXPECT_EQ(mixer.listener->clicks + io.listener->clicks, 0);

  // System Settings flips the sidebar, its item and its button.
  Choose("View", "System Settings");
  EXPECT_TRUE(c.cV()->systemSidebar->isHidden());
  EXPECT_FALSE(IsOn("View", "System Settings"));
  EXPECT_FALSE(c.systemSidebarButton->toggleState);
  ws::test::KeyDown(kVK_ANSI_F, "f", NSEventModifierFlagCommand);
  ws::test::Drain();
  EXPECT_FALSE(c.cV()->systemSidebar->isHidden());
  EXPECT_TRUE(IsOn("View", "System Settings"));
  EXPECT_EQ(system.listener->clicks, 0);

  // Ctrl+1 shows Essentials and leaves the focus; a plain 1 moves it.
  const auto ring = First()->focusChannels();
  // Puts the focus on the last entry of the ring, because a plain 1 stands for index 0. With six
  // entries the focus starts at 5, so a move to the first one cannot be mistaken for no change.
  First()->setControlFocus(static_cast<std::int64_t>(ring.size()) - 1, 0);
  shelltest::Settle(100);
  const auto focus = First()->controlFocus();
  ASSERT_EQ(focus, static_cast<std::int64_t>(ring.size()) - 1);
  ws::test::KeyDown(kVK_ANSI_1, "1", NSEventModifierFlagCommand);
  ws::test::Drain();
  EXPECT_TRUE(c.essentialsWindow->isVisible());
  EXPECT_EQ(First()->controlFocus(), focus);
  ws::test::KeyDown(kVK_ANSI_1, "1");
  ws::test::KeyUp(kVK_ANSI_1, "1");
  shelltest::Settle(100);
  EXPECT_NE(First()->controlFocus(), focus);
  c.displayEssentialsWindow(false);

  // "Preferences..." has a submenu and no action: its "," does nothing.
  const int beeps = ws::test::Beeps();
  ws::test::KeyDown(kVK_ANSI_Comma, ",", NSEventModifierFlagCommand);
  ws::test::Drain();
  EXPECT_EQ(PreferenceItem("Auto Launch")->state(), NSControlStateValueOff);
  EXPECT_TRUE(Transport().writes(kAutoLaunch).empty());
  (void)beeps;
}

// Two items carry the same key, and the press must reach just one of them: the window is hidden
// and no support page is launched.
TEST_F(MenuCommandsTest, CtrlHOnlyHidesThoughTheSupportItemSharesTheKey) {
  EXPECT_EQ(FindMenuItem("Help", "Marivane Support Online")->keyEquivalent(), "h");
  ws::test::RecordLaunches(true);
  ws::test::ClearRecordedLaunches();
  ws::test::KeyDown(kVK_ANSI_H, "h", NSEventModifierFlagCommand);
  ws::test::Drain();
  EXPECT_TRUE(vc().primaryWindow->isMiniaturized());
  EXPECT_TRUE(ws::test::RecordedLaunches().empty());
  Choose("Marivane Control", "Show All");
  EXPECT_FALSE(vc().primaryWindow->isMiniaturized());
  ws::test::RecordLaunches(false);
}

// A directory on PATH with stand-ins for the updater and the opener.
class OutsidePrograms {
 public:
  // Reads PATH before onlyThese can replace it, so the destructor can put it back. An unset PATH
  // is kept as an empty string, since std::string cannot be built from null.
  OutsidePrograms() : dir_(kApp->root / "bin"), path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    std::filesystem::create_directories(dir_);
  }
  ~OutsidePrograms() { setenv("PATH", path_.c_str(), 1); }
  void add(const std::string& name) {
    const auto file = dir_ / name;
    // The stream is a temporary that closes at the end of this statement, so the script is fully
    // written before it is made executable.
    std::ofstream(file) << "#!/bin/sh\nexit 0\n";
    ::chmod(file.c_str(), 0755);
  }
  // Replaces PATH instead of adding to it, so an opener or updater installed on the machine cannot
  // be found and change the result.
  void onlyThese() { setenv("PATH", dir_.c_str(), 1); }
  std::filesystem::path dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(MenuCommandsTest, SupportPageAndFirmwareUpdaterGoThroughTheWorkspace) {
  OutsidePrograms programs;
  // PATH is narrowed while the directory still lacks both programs. They are added later without
  // touching PATH again, so the second choice of the updater shows that the lookup happens anew
  // each time.
  programs.onlyThese();
  ws::test::RecordLaunches(true);
  ws::test::ClearRecordedLaunches();

  // No updater installed: nothing is started, nothing else happens.
  Choose("Help", "Firmware Updater");
  EXPECT_TRUE(ws::test::RecordedLaunches().empty());
  EXPECT_TRUE(vc().primaryWindow->isVisible());

  programs.add("marivane-firmware-updater");
  programs.add("xdg-open");
  Choose("Help", "Firmware Updater");
  Choose("Help", "Marivane Support Online");
  // Order counts in this comparison: the updater comes first and without arguments, then the
  // opener with the support address as its single argument.
  const std::vector<ws::test::RecordedLaunch> expected = {
      {(programs.dir() / "marivane-firmware-updater").string(), {}},
      {(programs.dir() / "xdg-open").string(), {kMarivaneSupportURL}},
  };
  EXPECT_EQ(ws::test::RecordedLaunches(), expected);
  ws::test::RecordLaunches(false);
}

}  // namespace
}  // namespace commandstest
