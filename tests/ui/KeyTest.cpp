// Keys: positional codes and modifier flags from Qt, auto-repeat, the
// responder chain, key equivalents, Escape and the beep.
#include <QApplication>
#include <QKeyEvent>

#include "ViewFixtures.h"

using namespace ws::test;

// Checks the key code tables first, then sends keys through a window, either as Qt key events or
// through the KeyDown helper. In the fixture a local monitor records key events before they are
// dispatched, and a probe view made first responder records those that reach it. Comparing the two
// records, the beep count and the actions run shows where a key ended up. The later tests add a
// view and a main menu that claim keys ahead of the first responder.
TEST(KeyCodes, ScanCodesGivePositionalCodes) {
  struct Case {
    unsigned evdev;
    unsigned short code;
  } cases[] = {
      {20, kVK_ANSI_T}, {35, kVK_ANSI_H}, {50, kVK_ANSI_M}, {46, kVK_ANSI_C},  {2, kVK_ANSI_1},
      {11, kVK_ANSI_0}, {7, kVK_ANSI_6},  {28, kVK_Return}, {1, kVK_Escape},   {103, kVK_UpArrow},
      {108, kVK_DownArrow}, {105, kVK_LeftArrow}, {106, kVK_RightArrow}, {57, kVK_Space}, {15, kVK_Tab},
      {30, kVK_ANSI_A}, {44, kVK_ANSI_Z}, {53, kVK_ANSI_Slash}, {96, kVK_ANSI_KeypadEnter}, {250, kVK_Unmapped},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ws::KeyCodeFromEvdev(c.evdev), c.code) << c.evdev;
    // X11 key codes are the evdev codes plus 8: T is 20 in evdev and 28 in X11, the scan code the
    // tests below pass for it.
    EXPECT_EQ(ws::KeyCodeFromX11(c.evdev + 8), c.code) << c.evdev;
  }
  EXPECT_EQ(kVK_ANSI_T, 17);
  EXPECT_EQ(ws::KeyCodeFromQtKey(Qt::Key_T), kVK_ANSI_T);
  EXPECT_EQ(ws::KeyCodeFromQtKey(Qt::Key_Up), 126);
  EXPECT_EQ(ws::KeyCodeFromQtKey(Qt::Key_Eacute), kVK_Unmapped);
}

class KeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    probe = std::make_shared<EventProbe>(NSRect(0, 0, 50, 50));
    probe->acceptsFirst = true;
    window = HostWindow(probe, NSSize(100, 100));
    window->makeFirstResponder(probe.get());
  }
  void TearDown() override { CloseAllWindows(); }
  // Takes the scan code in X11 numbering, with 0 for none. sendEvent delivers before it returns,
  // so the tests can read the recorded events straight away without draining the queue.
  void sendQt(QEvent::Type type, int key, Qt::KeyboardModifiers mods, quint32 scan, const QString& text,
              bool autoRepeat = false) {
    QKeyEvent e(type, key, mods, scan, 0, 0, text, autoRepeat);
    QApplication::sendEvent(WidgetOf(window), &e);
  }
  std::vector<std::shared_ptr<NSEvent>> events;
  // Set up by a member initialiser, so it is in place before SetUp runs, and declared after the
  // vector its handler fills. Returning the event lets it travel on; returning null would swallow
  // it. The handler captures this, so the destructor has to remove the monitor.
  std::shared_ptr<NSObject> monitor = NSEvent::addLocalMonitorForEventsMatchingMask(
      NSEventMaskKeyDown | NSEventMaskKeyUp | NSEventMaskFlagsChanged, [this](const std::shared_ptr<NSEvent>& e) {
        events.push_back(e);
        return e;
      });
  std::shared_ptr<EventProbe> probe;
  std::shared_ptr<NSWindow> window;
  ~KeyTest() override { NSEvent::removeMonitor(monitor); }
};

TEST_F(KeyTest, CtrlTFromItsX11ScanCodeIsCommandWithCode17) {
  // Scan code 28 is evdev 20, the T key. With Control held the text is a control character, yet
  // the event must still give a plain "t", and Qt's Control must arrive as the Command flag,
  // 0x100000.
  sendQt(QEvent::KeyPress, Qt::Key_T, Qt::ControlModifier, 28, "\x14");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->type(), NSEventTypeKeyDown);
  EXPECT_EQ(events[0]->keyCode(), 17);
  EXPECT_EQ(events[0]->modifierFlags(), 0x100000u);
  EXPECT_EQ(events[0]->charactersIgnoringModifiers(), "t");
}

TEST_F(KeyTest, AHeldKeyRepeatsItsKeyDownAndReleasesOnce) {
  // X11 sends a held key as press, then release/press pairs marked as
  // auto-repeat, then the real release.
  sendQt(QEvent::KeyPress, Qt::Key_T, {}, 28, "t");
  for (int i = 0; i < 3; ++i) {
    sendQt(QEvent::KeyRelease, Qt::Key_T, {}, 28, "t", true);
    sendQt(QEvent::KeyPress, Qt::Key_T, {}, 28, "t", true);
  }
  sendQt(QEvent::KeyRelease, Qt::Key_T, {}, 28, "t");
  // The first press and three repeats make four key downs. The three auto-repeat releases leave no
  // event, so only the real release gives a key up.
  ASSERT_EQ(probe->types(), (std::vector<NSEventType>{NSEventTypeKeyDown, NSEventTypeKeyDown, NSEventTypeKeyDown,
                                                      NSEventTypeKeyDown, NSEventTypeKeyUp}));
  EXPECT_FALSE(events[0]->isARepeat());
  EXPECT_TRUE(events[1]->isARepeat());
  EXPECT_FALSE(events.back()->isARepeat());
}

TEST_F(KeyTest, ModifiersMapAndModifierKeysChangeFlags) {
  // The Qt event names Alt as the key but lists no modifiers, so the Option flag expected below
  // has to come from the key itself.
  sendQt(QEvent::KeyPress, Qt::Key_Alt, {}, 64, "");
  sendQt(QEvent::KeyPress, Qt::Key_M, Qt::AltModifier | Qt::MetaModifier | Qt::ShiftModifier, 58, "M");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->type(), NSEventTypeFlagsChanged);
  EXPECT_EQ(events[0]->modifierFlags(), NSEventModifierFlagOption);
  EXPECT_EQ(events[1]->keyCode(), kVK_ANSI_M);
  EXPECT_EQ(events[1]->modifierFlags(), NSEventModifierFlagOption | NSEventModifierFlagControl | NSEventModifierFlagShift);
  // Shift is not among the modifiers ignored here: the character stays a capital.
  EXPECT_EQ(events[1]->charactersIgnoringModifiers(), "M");
}

TEST_F(KeyTest, WithoutAScanCodeTheKeyMeaningGivesTheCodeAndSpecialKeysTheirCharacters) {
  sendQt(QEvent::KeyPress, Qt::Key_Up, {}, 0, "");
  sendQt(QEvent::KeyPress, Qt::Key_Return, {}, 0, "\r");
  sendQt(QEvent::KeyPress, Qt::Key_Eacute, {}, 0, "é");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]->keyCode(), kVK_UpArrow);
  EXPECT_EQ(events[0]->characters(), ws::Utf8(NSUpArrowFunctionKey));
  EXPECT_EQ(events[1]->keyCode(), kVK_Return);
  EXPECT_EQ(events[1]->characters(), "\r");
  // This key has no entry by meaning, so the code is the unmapped one, but the typed text still
  // comes through.
  EXPECT_EQ(events[2]->keyCode(), 0xFFFF);
  EXPECT_EQ(events[2]->characters(), "é");
}

TEST_F(KeyTest, UntakenKeysBeepAndUntakenEscapeCancels) {
  probe->takeKeys = false;
  // The beep count keeps running, so the checks are relative to its value here.
  int beeps = Beeps();
  KeyDown(kVK_ANSI_Q, "q");
  EXPECT_EQ(Beeps(), beeps + 1);
  KeyDown(kVK_Escape, "\x1b");
  EXPECT_EQ(probe->cancels, 1);
  // The probe's cancel used up the Escape, so the count stays where Q left it.
  EXPECT_EQ(Beeps(), beeps + 1);
  window->makeFirstResponder(nullptr);
  KeyDown(kVK_Escape, "\x1b");  // nobody cancels: a beep
  EXPECT_EQ(Beeps(), beeps + 2);
}

class KeyEquivalentView : public NSView {
 public:
  using NSView::NSView;
  int taken = 0;
  // Looks at the character alone, not at the modifiers. It would claim a plain "k" as well if
  // asked, which is what makes the last check of the test below meaningful.
  bool performKeyEquivalent(NSEvent* e) override {
    if (e->charactersIgnoringModifiers() != "k") return false;
    ++taken;
    return true;
  }
};

TEST_F(KeyTest, CommandKeyDownsTryKeyEquivalentsBeforeTheFirstResponder) {
  auto shortcut = std::make_shared<KeyEquivalentView>(NSRect(60, 60, 10, 10));
  window->contentView()->addSubview(shortcut);
  KeyDown(kVK_ANSI_K, "k", NSEventModifierFlagCommand);
  EXPECT_EQ(shortcut->taken, 1);
  EXPECT_TRUE(probe->seen.empty());
  KeyDown(kVK_ANSI_J, "j", NSEventModifierFlagCommand);  // nobody's equivalent: typed
  ASSERT_EQ(probe->seen.size(), 1u);
  KeyDown(kVK_ANSI_K, "k");  // without Command the first responder has it first
  EXPECT_EQ(probe->seen.size(), 2u);
  EXPECT_EQ(shortcut->taken, 1);
}

// Keys typed on the keyboard reach the main menu's key equivalents: a
// character that takes Shift to type ("?", Shift and "/" on most layouts)
// matches its equivalent with the Shift it was typed with; a capital
// letter still asks for Shift, and a small one for no Shift.
TEST_F(KeyTest, TypedKeysRunTheMenusKeyEquivalentsAlsoThoseThatTakeShiftToType) {
  // Each handler logs a short word, so the log tells which menu item ran and how often.
  class Shell : public NSObject {
   public:
    Shell() {
      registerAction("openHoverHelp:", [this](NSObject*) { log.push_back("help"); });
      registerAction("saveSnapshot:", [this](NSObject*) { log.push_back("save"); });
      registerAction("saveSnapshotAs:", [this](NSObject*) { log.push_back("save as"); });
      registerAction("zoomIn:", [this](NSObject*) { log.push_back("zoom in"); });
    }
    std::vector<std::string> log;
  };
  auto shell = std::make_shared<Shell>();
  auto menu = std::make_shared<NSMenu>("Main Menu");
  auto file = menu->addItemWithTitle("File", "", "");
  file->setSubmenu(std::make_shared<NSMenu>("File"));
  file->submenu()->addItemWithTitle("Save...", "saveSnapshot:", "s")->setTarget(shell.get());
  file->submenu()->addItemWithTitle("Save As", "saveSnapshotAs:", "S")->setTarget(shell.get());
  file->submenu()->addItemWithTitle("Zoom In", "zoomIn:", "+")->setTarget(shell.get());
  auto help = menu->addItemWithTitle("Help", "", "");
  help->setSubmenu(std::make_shared<NSMenu>("Help"));
  help->submenu()->addItemWithTitle("Hover Help", "openHoverHelp:", "?")->setTarget(shell.get());
  NSApp->setMainMenu(menu);
  struct Case {
    const char* typed;
    int key;
    Qt::KeyboardModifiers mods;
    quint32 scan;
    QString text;
    const char* runs;  // or nullptr: no item
  };
  // Ctrl+Shift+/ and Ctrl+/ carry the same text, as do Ctrl+S and Ctrl+Shift+S, so the match has
  // to rest on the key and its modifiers. Without Control there is no Command flag and nothing
  // runs; an added Alt brings in Option, which the item does not ask for.
  const Case cases[] = {
      {"Ctrl+Shift+/", Qt::Key_Question, Qt::ControlModifier | Qt::ShiftModifier, 61, "\x1f", "help"},
      {"Ctrl+/", Qt::Key_Slash, Qt::ControlModifier, 61, "\x1f", nullptr},
      {"Shift+/", Qt::Key_Question, Qt::ShiftModifier, 61, "?", nullptr},
      {"Ctrl+Alt+Shift+/", Qt::Key_Question, Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier, 61, "", nullptr},
      {"Ctrl+Shift+=", Qt::Key_Plus, Qt::ControlModifier | Qt::ShiftModifier, 21, "+", "zoom in"},
      {"Ctrl+S", Qt::Key_S, Qt::ControlModifier, 39, "\x13", "save"},
      {"Ctrl+Shift+S", Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier, 39, "\x13", "save as"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    shell->log.clear();
    sendQt(QEvent::KeyPress, c.key, c.mods, c.scan, c.text);
    sendQt(QEvent::KeyRelease, c.key, c.mods, c.scan, c.text);
    // The whole log is compared after press and release, so an item that ran twice, or ran again
    // on the release, fails too.
    EXPECT_EQ(shell->log, c.runs ? std::vector<std::string>{c.runs} : std::vector<std::string>{});
  }
  // The menu items were given plain pointers to the shell, which goes away with this test, so the
  // application must let go of the menu first.
  NSApp->setMainMenu(nullptr);
}
