// The main menu as a menu bar over the main window: its items, states,
// automatic enabling, key equivalents and the application's standard
// actions.
#include <QAction>
#include <QCoreApplication>
#include <QEventLoop>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include "ViewFixtures.h"

using namespace ws::test;

namespace {

class MenuBarDelegate : public NSObject, public NSApplicationDelegate {
 public:
  MenuBarDelegate() {
    for (const char* action : {"saveSnapshot:", "saveSnapshotAs:", "openSnapshot:", "togglePrimary:",
                               "toggleEssentials:", "toggleSystemSettings:"})
      registerAction(action, [this, action](NSObject*) { log.push_back(action); });
  }
  std::vector<std::string> log;
};

std::shared_ptr<NSMenuItem> Top(NSMenu* bar, const std::string& title) {
  auto item = bar->addItemWithTitle(title, "", "");
  item->setSubmenu(std::make_shared<NSMenu>(title));
  return item;
}

// The control application's menu, in short.
std::shared_ptr<NSMenu> ApplicationMenu() {
  auto menu = std::make_shared<NSMenu>("Main Menu");
  NSMenu* app = Top(menu.get(), "Marivane Control")->submenu();
  app->addItemWithTitle("Hide Marivane Control", "hide:", "h");
  app->addItemWithTitle("Hide Others", "hideOtherApplications:", "h")
      ->setKeyEquivalentModifierMask(NSEventModifierFlagOption | NSEventModifierFlagCommand);
  app->addItem(NSMenuItem::separatorItem());
  app->addItemWithTitle("Quit Marivane Control", "terminate:", "q");
  NSMenu* file = Top(menu.get(), "File")->submenu();
  file->addItemWithTitle("Open Snapshot", "openSnapshot:", "o");
  file->addItem(NSMenuItem::separatorItem());
  file->addItemWithTitle("Save...", "saveSnapshot:", "s");
  file->addItemWithTitle("Save As", "saveSnapshotAs:", "S");
  file->addItemWithTitle("Nothing", "", "");
  file->addItemWithTitle("Nobody's", "noSuchAction:", "");
  NSMenu* view = Top(menu.get(), "View")->submenu();
  view->setAutoenablesItems(false);
  view->addItemWithTitle("System Settings", "toggleSystemSettings:", "f")->setState(NSControlStateValueOn);
  view->addItemWithTitle("Device Settings", "toggleDeviceSettings:", "d")->setEnabled(false);
  NSMenu* window = Top(menu.get(), "Window")->submenu();
  window->addItemWithTitle("Minimize", "performMiniaturize:", "");
  window->addItemWithTitle("Close", "performClose:", "w");
  window->addItem(NSMenuItem::separatorItem());
  window->addItemWithTitle("Essentials", "toggleEssentials:", "1");
  window->addItemWithTitle("Primary", "togglePrimary:", "2")->setState(NSControlStateValueOn);
  return menu;
}

QAction* Find(QMenuBar* bar, const std::string& menu, const std::string& title) {
  for (QAction* top : bar->actions()) {
    if (top->text().toStdString() != menu || !top->menu()) continue;
    for (QAction* a : top->menu()->actions())
      if (a->text().section('\t', 0, 0).toStdString() == title) return a;
  }
  return nullptr;
}

class MenuBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NSApp->setDelegate(delegate.get());
    window = std::make_shared<NSWindow>(NSRect(100, 100, 400, 300),
                                        NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                                            NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable);
    window->makeKeyAndOrderFront(nullptr);
    menu = ApplicationMenu();
    NSApp->setMainMenu(menu);
    Drain();
  }
  void TearDown() override {
    NSApp->setMainMenu(nullptr);
    NSApp->setDelegate(nullptr);
    CloseAllWindows();
  }
  QMenuBar* bar(const std::shared_ptr<NSWindow>& w) { return WidgetOf(w)->findChild<QMenuBar*>(); }

  std::shared_ptr<MenuBarDelegate> delegate = std::make_shared<MenuBarDelegate>();
  std::shared_ptr<NSWindow> window;
  std::shared_ptr<NSMenu> menu;
};

}  // namespace

TEST_F(MenuBarTest, TheMenuShowsAsABarAboveTheMainWindowsContent) {
  QMenuBar* qbar = bar(window);
  ASSERT_NE(qbar, nullptr);
  std::vector<std::string> titles;
  for (QAction* a : qbar->actions()) titles.push_back(a->text().toStdString());
  EXPECT_EQ(titles, (std::vector<std::string>{"Marivane Control", "File", "View", "Window"}));
  EXPECT_GT(window->topInset(), 0);
  EXPECT_EQ(qbar->geometry(), QRect(0, 0, 400, static_cast<int>(window->topInset())));
  // The content keeps its rectangle; the bar lies outside it.
  EXPECT_EQ(window->frame(), NSRect(100, 100, 400, 300));
  EXPECT_EQ(WidgetOf(window->contentView())->geometry().top(), qbar->height());
  EXPECT_EQ(WidgetOf(window)->height(), 300 + qbar->height());
  QImage shot = GrabWindow(window.get());
  EXPECT_EQ(shot.height(), 300 + qbar->height());
  // It follows the window's width.
  window->setContentSize(NSSize(500, 300));
  Drain();
  EXPECT_EQ(qbar->width(), 500);
}

namespace {
// The height of a widget each time it shows.
class ShowHeights : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) heights.push_back(static_cast<QWidget*>(watched)->height());
    return false;
  }
  std::vector<int> heights;
};
}  // namespace

TEST_F(MenuBarTest, AWindowThatTakesTheBarShowsWithItFromTheStart) {
  // The window manager places and sizes a window from its first show: the
  // bar is there by then, above the whole content rectangle.
  window->orderOut(nullptr);
  Drain();
  for (bool makeKey : {true, false}) {
    SCOPED_TRACE(makeKey ? "made key and ordered front" : "ordered front");
    auto next = std::make_shared<NSWindow>(NSRect(200, 100, 420, 320),
                                           NSWindowStyleMaskTitled | NSWindowStyleMaskResizable);
    ShowHeights shows;
    WidgetOf(next)->installEventFilter(&shows);
    if (makeKey)
      next->makeKeyAndOrderFront(nullptr);
    else
      next->orderFront(nullptr);
    Drain();
    ASSERT_NE(bar(next), nullptr);
    const int barHeight = static_cast<int>(next->topInset());
    EXPECT_GT(barHeight, 1);
    EXPECT_EQ(bar(next)->height(), barHeight);
    ASSERT_FALSE(shows.heights.empty());
    EXPECT_EQ(shows.heights.front(), 320 + barHeight);
    EXPECT_EQ(next->frame(), NSRect(200, 100, 420, 320));
    WidgetOf(next)->removeEventFilter(&shows);
    next->orderOut(nullptr);
    Drain();
  }
  // A panel that cannot become main leaves the bar where it is.
  window->makeKeyAndOrderFront(nullptr);
  Drain();
  auto panel = std::make_shared<NSPanel>(NSRect(0, 0, 200, 100), NSWindowStyleMaskTitled);
  panel->orderFront(nullptr);
  Drain();
  EXPECT_EQ(bar(panel), nullptr);
  EXPECT_NE(bar(window), nullptr);
}

TEST_F(MenuBarTest, ItemsAreEnabledByTheirReceiverAndCheckedByTheirState) {
  QMenuBar* qbar = bar(window);
  ASSERT_NE(qbar, nullptr);
  struct Case {
    const char* menu;
    const char* item;
    bool enabled;
    bool checked;
    const char* key;
  } cases[] = {
      {"File", "Save...", true, false, "Ctrl+S"},
      {"File", "Save As", true, false, "Ctrl+Shift+S"},
      {"File", "Nothing", false, false, ""},    // no action
      {"File", "Nobody's", false, false, ""},   // nobody answers it
      {"View", "System Settings", true, true, "Ctrl+F"},
      {"View", "Device Settings", false, false, "Ctrl+D"},  // not automatic: its own flag
      {"Window", "Primary", true, true, "Ctrl+2"},
      {"Window", "Essentials", true, false, "Ctrl+1"},
      {"Window", "Close", true, false, "Ctrl+W"},
      {"Marivane Control", "Hide Others", true, false, "Ctrl+Alt+H"},
  };
  for (const auto& c : cases) {
    QAction* a = Find(qbar, c.menu, c.item);
    ASSERT_NE(a, nullptr) << c.item;
    EXPECT_EQ(a->isEnabled(), c.enabled) << c.item;
    EXPECT_EQ(a->isChecked(), c.checked) << c.item;
    EXPECT_EQ(a->text().section('\t', 1).toStdString(), c.key) << c.item;
    EXPECT_TRUE(a->shortcut().isEmpty()) << c.item;  // the window system runs key equivalents
  }
  // A validateMenuItem that says no disables the item.
  class Refusing : public MenuBarDelegate {
   public:
    bool validateMenuItem(NSMenuItem* item) override { return item->action() != "saveSnapshot:"; }
  };
  auto refusing = std::make_shared<Refusing>();
  NSApp->setDelegate(refusing.get());
  QAction* file = nullptr;
  for (QAction* a : qbar->actions())
    if (a->text() == "File") file = a;
  ASSERT_NE(file, nullptr);
  Q_EMIT file->menu()->aboutToShow();  // validated again as it opens
  EXPECT_FALSE(Find(qbar, "File", "Save...")->isEnabled());
  EXPECT_TRUE(Find(qbar, "File", "Save As")->isEnabled());
  NSApp->setDelegate(delegate.get());
}

TEST_F(MenuBarTest, TheBarFollowsTheMenusChanges) {
  NSMenu* windowMenu = menu->itemWithTitle("Window")->submenu();
  windowMenu->itemWithTitle("Primary")->setState(NSControlStateValueOff);
  windowMenu->itemWithTitle("Essentials")->setState(NSControlStateValueOn);
  windowMenu->itemWithTitle("Essentials")->setTitle("Essentials Window");
  Top(menu.get(), "Help")->submenu()->addItemWithTitle("Firmware Updater", "launchFirmwareUpdater:", "");
  menu->itemWithTitle("File")->submenu()->itemWithTitle("Save...")->setAction("");
  Drain();
  QMenuBar* qbar = bar(window);
  EXPECT_FALSE(Find(qbar, "Window", "Primary")->isChecked());
  ASSERT_NE(Find(qbar, "Window", "Essentials Window"), nullptr);
  EXPECT_TRUE(Find(qbar, "Window", "Essentials Window")->isChecked());
  EXPECT_EQ(qbar->actions().size(), 5);
  EXPECT_FALSE(Find(qbar, "File", "Save...")->isEnabled());
}

TEST_F(MenuBarTest, RebuildingTheBarKeepsNoMenusOrActionsOfEarlierBuilds) {
  // A submenu one level down too, as a menu of devices would be.
  NSMenu* viewMenu = menu->itemWithTitle("View")->submenu();
  Top(viewMenu, "Devices")->submenu()->addItemWithTitle("Unit A", "toggleSystemSettings:", "");
  Drain();
  QMenuBar* qbar = bar(window);
  ASSERT_NE(qbar, nullptr);
  auto settle = [] {
    Drain();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  };
  auto count = [&] {
    return std::make_pair(qbar->findChildren<QMenu*>().size(), qbar->findChildren<QAction*>().size());
  };
  settle();
  const auto before = count();
  ASSERT_GE(before.first, 5);
  for (int i = 0; i < 20; ++i) {
    // Each change rebuilds the bar; each opening refills a menu.
    menu->itemWithTitle("Window")->submenu()->itemWithTitle("Primary")->setState(
        i % 2 ? NSControlStateValueOn : NSControlStateValueOff);
    settle();
    for (QAction* top : qbar->actions())
      if (top->menu()) Q_EMIT top->menu()->aboutToShow();
    settle();
  }
  EXPECT_EQ(count(), before);
  ASSERT_NE(Find(qbar, "Window", "Primary"), nullptr);
  EXPECT_TRUE(Find(qbar, "Window", "Primary")->isChecked());
}

// An item whose action runs a dialog, with an event loop of its own: the
// menu changes meanwhile (units leave while a file panel is open), and the
// bar follows only once the item has returned. Until then the menu and the
// action Qt is still in are kept: Qt goes on in them when the dialog ends.
TEST_F(MenuBarTest, AnItemRunningADialogKeepsItsMenuUntilItReturns) {
  QMenuBar* qbar = bar(window);
  ASSERT_NE(qbar, nullptr);
  QPointer<QMenu> file;
  for (QAction* top : qbar->actions())
    if (top->text() == "File") file = top->menu();
  ASSERT_TRUE(file);
  NSMenuItem* settings = menu->itemWithTitle("View")->submenu()->itemWithTitle("System Settings");
  QPointer<QAction> saveAs;
  int dialogs = 0;
  bool menuKept = false, actionKept = false;
  delegate->registerAction("saveSnapshotAs:", [&](NSObject*) {
    ++dialogs;
    QEventLoop dialog;
    settings->setState(NSControlStateValueOff);
    QTimer::singleShot(50, &dialog, &QEventLoop::quit);
    dialog.exec();
    menuKept = !file.isNull();
    actionKept = !saveAs.isNull();
  });
  file->popup(QPoint(100, 100));
  Drain();
  for (QAction* a : file->actions())
    if (a->text().startsWith("Save As")) saveAs = a;
  ASSERT_TRUE(saveAs);
  file->setActiveAction(saveAs);
  // Chosen by the keyboard, then by the pointer.
  QTest::keyClick(file, Qt::Key_Return);
  EXPECT_EQ(dialogs, 1);
  EXPECT_TRUE(menuKept);
  EXPECT_TRUE(actionKept);
  Drain();
  QAction* shown = Find(bar(window), "View", "System Settings");
  ASSERT_NE(shown, nullptr);
  EXPECT_FALSE(shown->isChecked()) << "the bar follows the change once the item has returned";

  settings->setState(NSControlStateValueOn);
  Drain();
  for (QAction* top : bar(window)->actions())
    if (top->text() == "File") file = top->menu();
  ASSERT_TRUE(file);
  file->popup(QPoint(100, 100));
  Drain();
  saveAs = nullptr;
  for (QAction* a : file->actions())
    if (a->text().startsWith("Save As")) saveAs = a;
  ASSERT_TRUE(saveAs);
  const QPoint at = file->actionGeometry(saveAs).center();
  QTest::mouseMove(file, at);
  QTest::mouseClick(file, Qt::LeftButton, {}, at);
  EXPECT_EQ(dialogs, 2);
  EXPECT_TRUE(menuKept);
  EXPECT_TRUE(actionKept);
  Drain();
  EXPECT_FALSE(Find(bar(window), "View", "System Settings")->isChecked());
}

TEST_F(MenuBarTest, KeyEquivalentsAndChoicesReachTheFirstResponderChain) {
  KeyDown(kVK_ANSI_S, "s", NSEventModifierFlagCommand);
  KeyDown(kVK_ANSI_S, "S", NSEventModifierFlagCommand | NSEventModifierFlagShift);
  KeyDown(kVK_ANSI_O, "o", NSEventModifierFlagCommand);
  EXPECT_EQ(delegate->log, (std::vector<std::string>{"saveSnapshot:", "saveSnapshotAs:", "openSnapshot:"}));
  // An item that cannot be chosen takes no key: the key beeps at the end of
  // the chain.
  menu->itemWithTitle("File")->submenu()->itemWithTitle("Save...")->setAction("");
  int beeps = Beeps();
  KeyDown(kVK_ANSI_S, "s", NSEventModifierFlagCommand);
  EXPECT_EQ(delegate->log.size(), 3u);
  EXPECT_EQ(Beeps(), beeps + 1);
  Drain();
  Find(bar(window), "Window", "Primary")->trigger();
  EXPECT_EQ(delegate->log.back(), "togglePrimary:");
  // Window actions go to the key window.
  KeyDown(kVK_ANSI_W, "w", NSEventModifierFlagCommand);
  EXPECT_FALSE(window->isVisible());
}

TEST_F(MenuBarTest, HideMinimisesEveryWindowAndShowAllBringsThemBack) {
  auto other = HostWindow(nullptr, NSSize(100, 100));
  KeyDown(kVK_ANSI_H, "h", NSEventModifierFlagCommand);
  EXPECT_TRUE(window->isMiniaturized());
  EXPECT_TRUE(other->isMiniaturized());
  EXPECT_TRUE(NSApp->sendAction("hideOtherApplications:", nullptr, nullptr));
  EXPECT_TRUE(NSApp->sendAction("unhideAllApplications:", nullptr, nullptr));
  EXPECT_FALSE(window->isMiniaturized());
  EXPECT_FALSE(other->isMiniaturized());
}

TEST_F(MenuBarTest, TheBarMovesToTheMainWindowWhenItsWindowLeavesTheScreen) {
  auto second = std::make_shared<NSWindow>(NSRect(600, 100, 200, 200), NSWindowStyleMaskTitled);
  second->makeKeyAndOrderFront(nullptr);
  Drain();
  EXPECT_NE(bar(window), nullptr);  // stays where it is
  EXPECT_EQ(second->topInset(), 0);
  window->orderOut(nullptr);
  Drain();
  EXPECT_EQ(window->topInset(), 0);
  ASSERT_NE(bar(second), nullptr);
  EXPECT_GT(second->topInset(), 0);
  EXPECT_NE(Find(bar(second), "File", "Save..."), nullptr);
  NSApp->setMainMenu(nullptr);
  EXPECT_EQ(second->topInset(), 0);
}

TEST_F(MenuBarTest, TheBarMovesToTheMainWindowAndBackWhenItsWindowReturns) {
  auto second = std::make_shared<NSWindow>(NSRect(600, 100, 200, 200), NSWindowStyleMaskTitled);
  second->makeKeyAndOrderFront(nullptr);
  window->orderOut(nullptr);
  Drain();
  ASSERT_NE(bar(second), nullptr);
  // The window closed comes back: the bar with it, whichever way it shows.
  for (const char* how : {"made key and ordered front", "ordered front"}) {
    SCOPED_TRACE(how);
    if (std::string(how) == "ordered front")
      window->orderFront(nullptr);
    else
      window->makeKeyAndOrderFront(nullptr);
    Drain();
    ASSERT_NE(bar(window), nullptr);
    EXPECT_EQ(bar(second), nullptr);
    EXPECT_EQ(second->topInset(), 0);
    EXPECT_GT(window->topInset(), 0);
    EXPECT_NE(Find(bar(window), "File", "Save..."), nullptr);
    // Made key, the other window leaves the bar where it is.
    second->makeKeyAndOrderFront(nullptr);
    Drain();
    EXPECT_NE(bar(window), nullptr);
    window->orderOut(nullptr);
    Drain();
    ASSERT_NE(bar(second), nullptr);
  }
  // Closed, the other window leaves the bar to no window but its home.
  second->orderOut(nullptr);
  window->makeKeyAndOrderFront(nullptr);
  Drain();
  EXPECT_NE(bar(window), nullptr);
}

// The window closed while it is key (Close on the main window, the
// Essentials window open): the other window, made key and main as it
// goes, carries the bar meanwhile; shown again, the window has the bar
// back at its full height, however it shows.
TEST_F(MenuBarTest, TheBarComesBackToAWindowClosedWhileItWasKey) {
  auto second = std::make_shared<NSWindow>(NSRect(600, 100, 200, 200), NSWindowStyleMaskTitled);
  second->makeKeyAndOrderFront(nullptr);
  Drain();
  const int barHeight = static_cast<int>(window->topInset());
  ASSERT_GT(barHeight, 1);
  for (const char* how : {"made key and ordered front", "ordered front"}) {
    SCOPED_TRACE(how);
    window->makeKeyAndOrderFront(nullptr);
    Drain();
    ASSERT_TRUE(window->isKeyWindow());
    window->performClose(nullptr);
    Drain();
    EXPECT_TRUE(second->isMainWindow());
    ASSERT_NE(bar(second), nullptr);
    window->orderFront(nullptr);
    if (std::string(how) != "ordered front") window->makeKeyAndOrderFront(nullptr);
    Drain();
    ASSERT_NE(bar(window), nullptr);
    EXPECT_EQ(bar(second), nullptr);
    EXPECT_EQ(second->topInset(), 0);
    EXPECT_EQ(window->topInset(), barHeight);
    EXPECT_EQ(WidgetOf(window)->height(), 300 + barHeight);
    EXPECT_EQ(window->frame(), NSRect(100, 100, 400, 300));
  }
}
