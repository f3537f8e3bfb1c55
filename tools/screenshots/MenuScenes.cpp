// The window system's menu bar: the control application's main menu over
// its main window, with the Window menu open (checked, disabled and
// separated items, key equivalents).
#include <QMenu>
#include <QMenuBar>
#include <QPainter>

#include "Screenshots.h"

using namespace screenshots;

namespace {

// Builds a main menu, installs it on NSApp and paints a window grab with the Window pop-up open
// beneath its title. The scene makes the receiver first, because MainMenu asks it which actions it
// answers while assigning targets. The pop-up is grabbed on its own and painted over a second grab
// of the window. The menu comes off NSApp before the receiver goes out of scope, since the items
// were given a plain pointer to it.
class Receiver : public NSObject {
 public:
  // The handlers are empty: registering a name is what makes respondsToSelector accept it, so the
  // item can get a target. An action left out of this list leaves its item without one.
  Receiver() {
    for (const char* action : {"toggleAbout:", "openSnapshot:", "saveSnapshot:", "saveSnapshotAs:",
                               "toggleSystemSettings:", "toggleDeviceSettings:", "primaryShowMixerView:",
                               "primaryShowIOView:", "toggleEssentials:", "togglePrimary:", "toggleHelp:",
                               "toggleRemote:", "openHoverHelp:", "openOnlineHelp:", "launchFirmwareUpdater:"})
      registerAction(action, [](NSObject*) {});
  }
};

// The item is a bare title with no action or key. The menu is attached while still empty, and
// callers fill it through the returned pointer, which refers to the same object.
std::shared_ptr<NSMenu> Submenu(NSMenu* bar, const std::string& title) {
  auto item = bar->addItemWithTitle(title, "", "");
  auto menu = std::make_shared<NSMenu>(title);
  item->setSubmenu(menu);
  return menu;
}

std::shared_ptr<NSMenu> MainMenu(NSObject* target) {
  auto main = std::make_shared<NSMenu>("Main Menu");
  auto add = [target](NSMenu* m, const std::string& title, const SEL& action, const std::string& key) {
    auto item = m->addItemWithTitle(title, action, key);
    // The empty test must come first, because back() on an empty string is undefined. Actions the
    // receiver does not register, such as "hide:" or "performZoom:", keep no explicit target and
    // are left to the responder chain.
    if (!action.empty() && action.back() == ':' && target->respondsToSelector(action)) item->setTarget(target);
    return item;
  };
  auto app = Submenu(main.get(), "Marivane Control");
  add(app.get(), "About Marivane Control", "toggleAbout:", "");
  app->addItem(NSMenuItem::separatorItem());
  add(app.get(), "Hide Marivane Control", "hide:", "h");
  // Shares the letter h with the Hide item above; the added Option modifier keeps the two
  // shortcuts apart.
  add(app.get(), "Hide Others", "hideOtherApplications:", "h")
      ->setKeyEquivalentModifierMask(NSEventModifierFlagOption | NSEventModifierFlagCommand);
  add(app.get(), "Show All", "unhideAllApplications:", "");
  app->addItem(NSMenuItem::separatorItem());
  add(app.get(), "Quit Marivane Control", "terminate:", "q");
  auto file = Submenu(main.get(), "File");
  add(file.get(), "Open Snapshot", "openSnapshot:", "o");
  file->addItem(NSMenuItem::separatorItem());
  add(file.get(), "Save...", "saveSnapshot:", "s");
  // The capital letter implies Shift, which separates this shortcut from the plain "s" of Save.
  add(file.get(), "Save As", "saveSnapshotAs:", "S");
  auto view = Submenu(main.get(), "View");
  // With automatic enabling off, these items keep their own enabled state instead of having it
  // worked out from target and action.
  view->setAutoenablesItems(false);
  add(view.get(), "System Settings", "toggleSystemSettings:", "f")->setState(NSControlStateValueOn);
  add(view.get(), "Device Settings", "toggleDeviceSettings:", "d")->setState(NSControlStateValueOn);
  add(view.get(), "Mixer View", "primaryShowMixerView:", "m")->setState(NSControlStateValueOn);
  add(view.get(), "I/O View", "primaryShowIOView:", "i");
  auto window = Submenu(main.get(), "Window");
  add(window.get(), "Minimize", "performMiniaturize:", "");
  add(window.get(), "Zoom", "performZoom:", "");
  add(window.get(), "Close", "performClose:", "w");
  window->addItem(NSMenuItem::separatorItem());
  add(window.get(), "Bring All to Front", "arrangeInFront:", "");
  add(window.get(), "Essentials", "toggleEssentials:", "1");
  add(window.get(), "Primary", "togglePrimary:", "2")->setState(NSControlStateValueOn);
  add(window.get(), "Hover Help", "toggleHelp:", "3");
  add(window.get(), "Remote", "toggleRemote:", "4");
  add(window.get(), "Firmware", "noReceiver:", "");  // nobody answers: disabled
  auto help = Submenu(main.get(), "Help");
  add(help.get(), "Hover Help", "openHoverHelp:", "?");
  add(help.get(), "Marivane Support Online", "openOnlineHelp:", "h");
  add(help.get(), "Firmware Updater", "launchFirmwareUpdater:", "");
  return main;
}

ScreenshotScene menuBar("menu-bar.png", [] {
  auto receiver = std::make_shared<Receiver>();
  auto content = Backdrop(NSSize(640, 300), "The main menu as a menu bar above the main window's content");
  auto window = std::make_shared<NSWindow>(NSRect(60, 300, 640, 300),
                                           NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                                               NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable);
  window->setContentView(content);
  window->makeKeyAndOrderFront(nullptr);
  NSApp->setMainMenu(MainMenu(receiver.get()));
  ws::test::Drain();
  // This grab is the result if no menu bar or no Window menu is found; otherwise the loop replaces
  // it.
  QImage image = ws::test::GrabWindow(window.get());
  // The Window menu, opened under its title and drawn into the picture.
  if (auto* bar = ws::test::WidgetOf(window)->findChild<QMenuBar*>()) {
    for (QAction* top : bar->actions()) {
      if (top->text() != "Window" || !top->menu()) continue;
      QMenu* menu = top->menu();
      // The menu is grabbed without being opened by a user, so the signal is sent by hand to run
      // whatever updates the items before display. The size is adjusted afterwards because those
      // updates can change it.
      Q_EMIT menu->aboutToShow();
      menu->adjustSize();
      QRect title = bar->actionGeometry(top);
      // Marks the title as active, so the window must be grabbed again to show the highlight.
      bar->setActiveAction(top);
      ws::test::Drain();
      image = ws::test::GrabWindow(window.get());
      QImage open = menu->grab().toImage();
      QPainter painter(&image);
      // QRect::bottom() is the last row inside the title, so one is added: a title at y 0 that is
      // 22 high has bottom 21, and the pop-up starts at 22. The title's place is in the bar's
      // coordinates, which match the picture while the bar sits at its top left.
      painter.drawImage(QPoint(title.left(), title.bottom() + 1), open);
      // Activating the title can pop the real menu up, so it is hidden before the highlight is
      // cleared.
      menu->hide();
      bar->setActiveAction(nullptr);
    }
  }
  NSApp->setMainMenu(nullptr);
  window->orderOut(nullptr);
  ws::test::Drain();
  return image;
});

}  // namespace
