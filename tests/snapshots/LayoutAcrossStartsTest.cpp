// What the main window keeps across a quit and the next start, with and
// without units: the frame the user gave it (also where the device views'
// minimum size grows it), and the lit page button once units show.
#include <QWidget>

#include "SnapshotFixture.h"
#include "ui/KeyCodes.h"
#include "ui/SavedFrame.h"

namespace snapshottest {
namespace {

// A window manager's move and resize: the window system's window takes
// the new geometry and the window follows it.
void MoveAndResize(NSWindow* window, const NSRect& frame) {
  QWidget* widget = ws::test::WidgetOf(window);
  ASSERT_TRUE(widget);
  const NSRect before = window->frame();
  QRect geometry = widget->geometry();
  // Screen coordinates grow upwards, the window system's downwards.
  geometry.translate(static_cast<int>(frame.origin.x - before.origin.x),
                     static_cast<int>(before.maxY() - frame.maxY()));
  geometry.setSize(geometry.size() + QSize(static_cast<int>(frame.size.width - before.size.width),
                                           static_cast<int>(frame.size.height - before.size.height)));
  widget->setGeometry(geometry);
  ws::test::Drain();
}

// The frame stored for the main window in the user defaults' window state.
std::optional<NSRect> StoredPrimaryFrame() {
  auto stored = NSUserDefaults::standardUserDefaults()->dictionaryForKey("masterDictionary");
  CFDictionaryRef gui = snapshot::DictionaryForKey(stored.get(), "GUISettingsData");
  const std::string text = StoredString(gui, "primaryFrame");
  const std::optional<ws::SavedFrame> saved = ws::ParseSavedFrame(text);
  if (!saved) return std::nullopt;
  return NSRect(saved->frame.x, saved->frame.y, saved->frame.width, saved->frame.height);
}

class LayoutAcrossStarts : public SnapshotTest {
 protected:
  NSWindow& primary() { return *vc().primaryWindow; }

  // Ctrl+Q: the menu's Quit by its key.
  void quit() {
    vc().primaryWindow->makeKeyAndOrderFront(nullptr);
    ws::test::KeyDown(kVK_ANSI_Q, "q", NSEventModifierFlagCommand);
    Settle(100);
  }
  // What the next start does before any unit is there: a new controller's
  // window (1200 x 595, centred, no size limit), the user defaults read
  // anew from their file, the stored positions recalled.
  void startAgain() {
    ws::test::ResetStandardUserDefaults();
    primary().setMinSize(NSSize(0, 0));
    primary().setFrame(NSRect(0, 0, 1200, 595));
    primary().center();
    vc().recallWindowPositionsFromPersistentStorage();
    ws::test::Drain();
  }
};

TEST_F(LayoutAcrossStarts, AFrameGivenWithoutUnitsComesBackAtTheNextStart) {
  const NSRect given(60, 150, 900, 700);
  for (bool storedBefore : {false, true}) {
    SCOPED_TRACE(storedBefore ? "after a run with units" : "nothing stored before");
    ResetSnapshots();
    if (storedBefore) {
      // A run with units keeps its frame and its page.
      plug();
      MoveAndResize(&primary(), NSRect(120, 90, 1000, 700));
      ws::test::Click(vc().ioViewButton.get());
      quit();
      startAgain();
      EXPECT_EQ(primary().frame(), NSRect(120, 90, 1000, 700));
      ASSERT_TRUE(shelltest::UnplugAll());
    }
    ASSERT_TRUE(audioDevices.empty());
    MoveAndResize(&primary(), given);
    ASSERT_EQ(primary().frame(), given);
    quit();
    startAgain();
    EXPECT_EQ(primary().frame(), given);
    if (storedBefore) {
      // The rest of the stored window state is the one the units left.
      auto stored = NSUserDefaults::standardUserDefaults()->dictionaryForKey("masterDictionary");
      CFDictionaryRef gui = snapshot::DictionaryForKey(stored.get(), "GUISettingsData");
      EXPECT_EQ(StoredBool(gui, "mixerViewActive"), std::optional<bool>(false));
      EXPECT_EQ(StoredBool(gui, "primaryVisible"), std::optional<bool>(true));
    } else {
      EXPECT_FALSE(NSUserDefaults::standardUserDefaults()->objectForKey("masterDictionary"));
    }
    // Units arriving keep it (it is above their minimum size).
    plug();
    EXPECT_EQ(primary().frame(), given);
    EXPECT_EQ(content().ioView->isHidden(), !storedBefore);
    vc().primarySelectMixerView();
    ASSERT_TRUE(shelltest::UnplugAll());
  }
}

TEST_F(LayoutAcrossStarts, TheFrameTheUserGaveOutlivesTheDeviceViewsMinimumSize) {
  // Lower than the device views allow (a unit with the preamplifier
  // needs 642 x 623).
  const NSRect given(60, 150, 900, 500);
  const NSRect grown(60, 27, 900, 623);  // the top edge in place
  MoveAndResize(&primary(), given);
  ASSERT_EQ(primary().frame(), given);
  plug();
  EXPECT_EQ(primary().minSize(), NSSize(642, 623));
  EXPECT_EQ(primary().frame(), grown);
  // The no-device view has room for it again.
  ASSERT_TRUE(shelltest::UnplugAll());
  EXPECT_EQ(primary().frame(), given);

  // Stored as given, also by a quit while the units hold the window grown;
  // a snapshot saved meanwhile holds it too.
  plug();
  EXPECT_EQ(primary().frame(), grown);
  const std::string path = saveAs("My Mix");
  const std::optional<ws::SavedFrame> inFile =
      ws::ParseSavedFrame(StoredString(snapshot::DictionaryForKey(ReadMutable(path).get(), "GUISettingsData"),
                                       "primaryFrame"));
  ASSERT_TRUE(inFile);
  EXPECT_EQ(inFile->frame, (ws::FrameRect{60, 150, 900, 500}));
  quit();
  EXPECT_EQ(StoredPrimaryFrame(), std::optional<NSRect>(given));
  ASSERT_TRUE(shelltest::UnplugAll());
  startAgain();
  EXPECT_EQ(primary().frame(), given);
  ws::test::ScriptModals({ModalAnswer::Button("No")});  // no reload of the snapshot saved
  plug();
  EXPECT_EQ(primary().frame(), grown);

  // Once the user moves or resizes the grown window, that frame is theirs.
  const NSRect moved(80, 40, 900, 640);
  MoveAndResize(&primary(), moved);
  ASSERT_TRUE(shelltest::UnplugAll());
  EXPECT_EQ(primary().frame(), moved);
  quit();
  startAgain();
  EXPECT_EQ(primary().frame(), moved);
}

// The MIX and I/O toolbar buttons: lit (the on colour behind the label)
// for the page on show, dark for the other, and the View menu agreeing.
void ExpectPageLit(bool mixer) {
  ViewController& c = *viewController;
  EXPECT_EQ(c.cV()->ioView->isHidden(), mixer);
  EXPECT_EQ(c.mixerViewButton->toggleState, mixer);
  EXPECT_EQ(c.ioViewButton->toggleState, !mixer);
  const QColor on(123, 123, 137), off(62, 62, 66);
  // The pointer away from the toolbar: neither button shows its hover face.
  ws::test::MouseMoved(c.primaryWindow.get(), NSPoint(5, 5));
  for (CustomImageButton* button : {c.mixerViewButton.get(), c.ioViewButton.get()}) {
    const bool lit = (button == c.mixerViewButton.get()) == mixer;
    const QImage drawn = ws::test::Grab(button);
    EXPECT_EQ(ws::test::PixelAt(drawn, button, NSPoint(3, 15)), lit ? on : off)
        << (button == c.mixerViewButton.get() ? "MIX" : "I/O");
  }
  NSMenuItem* mixerItem = FindMenuItem("View", "Mixer View");
  NSMenuItem* ioItem = FindMenuItem("View", "I/O View");
  ASSERT_TRUE(mixerItem && ioItem);
  EXPECT_EQ(mixerItem->state() == NSControlStateValueOn, mixer);
  EXPECT_EQ(ioItem->state() == NSControlStateValueOn, !mixer);
}

TEST_F(LayoutAcrossStarts, ThePageShownHasItsButtonLitWhenUnitsArrive) {
  std::ofstream(folder + "/bad.kesto", std::ios::binary) << std::string("\x8f\x01garbage\xff\x00kesto", 16);
  struct Case {
    const char* name;
    bool ioPageBefore;  // the I/O page on show when the units left
    bool badFile;       // started with a file that cannot be opened
  };
  const std::vector<Case> cases = {{"first start with a file that is no snapshot", false, true},
                                   {"first start", false, false},
                                   {"a file that is no snapshot, the I/O page on show", true, true},
                                   {"a plain start", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetSnapshots();
    if (c.ioPageBefore) {
      plug();
      ws::test::Click(vc().ioViewButton.get());
      ExpectPageLit(false);
      ASSERT_TRUE(shelltest::UnplugAll());
    }
    // Both dark while no unit is there.
    EXPECT_FALSE(vc().mixerViewButton->toggleState);
    EXPECT_FALSE(vc().ioViewButton->toggleState);
    if (c.badFile) {
      EXPECT_TRUE(delegate->applicationOpenFile(NSApp, folder + "/bad.kesto"));
      ws::test::ScriptModals({ModalAnswer::Button("OK")});
    } else {
      ws::test::ScriptModals({});
    }
    testing::internal::CaptureStderr();
    plug();
    testing::internal::GetCapturedStderr();
    if (c.badFile) {
      ASSERT_EQ(ws::test::ShownModals().size(), 1u);
      EXPECT_EQ(ws::test::ShownModals()[0].message, "The Snapshot \u201c" "bad.kesto" "\u201d could not be opened.");
    }
    // The page stays as it was; its button is lit (the first case also
    // 40 s later).
    ExpectPageLit(!c.ioPageBefore);
    if (&c == &cases.front()) {
      Settle(40000);
      ExpectPageLit(!c.ioPageBefore);
    }
    vc().primarySelectMixerView();
    ASSERT_TRUE(shelltest::UnplugAll());
  }
}

TEST_F(LayoutAcrossStarts, AStartWithAFileThatCannotBeOpenedBringsTheStoredLayoutBack) {
  std::ofstream(folder + "/bad.kesto", std::ios::binary) << std::string("\x8f\x01garbage\xff\x00kesto", 16);
  for (bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "a layout stored" : "first start");
    ResetSnapshots();
    if (stored) {
      // The Essentials window open, the I/O page on show, one mixer view on.
      plug();
      vc().displayEssentialsWindow(true);
      MixerSidebar& mixers = *content().channelSidebar->mixerSidebar;
      ASSERT_EQ(mixers.mixerButtons.size(), 4u);
      for (const auto& button : mixers.mixerButtons) button->toggleState = false;
      ws::test::Click(mixers.mixerButtons[1].get());
      ASSERT_TRUE(mixers.mixerButtons[1]->toggleState);
      ws::test::Click(vc().ioViewButton.get());
      ASSERT_TRUE(shelltest::UnplugAll());
      ASSERT_FALSE(vc().essentialsWindow->isVisible());
    }
    // The windows as a new start has them.
    content().showMixerView();
    for (const auto& button : content().channelSidebar->mixerSidebar->mixerButtons) button->toggleState = true;

    EXPECT_TRUE(delegate->applicationOpenFile(NSApp, folder + "/bad.kesto"));
    ws::test::ScriptModals({ModalAnswer::Button("OK")});
    testing::internal::CaptureStderr();
    plug();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(ws::test::ShownModals().size(), 1u);
    EXPECT_FALSE(snapshotManager->sessionName);
    std::vector<bool> shown;
    for (const auto& button : content().channelSidebar->mixerSidebar->mixerButtons)
      shown.push_back(button->toggleState);
    if (stored) {
      EXPECT_TRUE(vc().essentialsWindow->isVisible());
      ExpectPageLit(false);
      EXPECT_EQ(shown, (std::vector<bool>{false, true, false, false}));
      // A quit keeps the layout stored.
      quit();
      auto storedNow = NSUserDefaults::standardUserDefaults()->dictionaryForKey("masterDictionary");
      CFDictionaryRef gui = snapshot::DictionaryForKey(storedNow.get(), "GUISettingsData");
      EXPECT_EQ(StoredBool(gui, "essentialsVisible"), std::optional<bool>(true));
      EXPECT_EQ(StoredBool(gui, "mixerViewActive"), std::optional<bool>(false));
    } else {
      // As a first start: every mixer view off, the main window in front.
      ExpectPageLit(true);
      EXPECT_EQ(shown, std::vector<bool>(4, false));
      EXPECT_TRUE(vc().primaryWindow->isVisible());
    }
    vc().displayEssentialsWindow(false);
    vc().primarySelectMixerView();
    ASSERT_TRUE(shelltest::UnplugAll());
  }
}

}  // namespace
}  // namespace snapshottest
