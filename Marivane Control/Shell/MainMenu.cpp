/*
 * Builds the menu bar in two passes and later finds its items by title. The first pass lays down
 * the standard items, with separators marking where groups meet, and installs the bar on NSApp;
 * the second walks the installed bar and inserts the application's own items at fixed indexes,
 * then sets the first check marks. The setters and FindMenuItem share one walk over NSApp's main
 * menu, so they have no effect until the bar is installed. Titles are the only keys: renaming an
 * item means changing its callers too.
 */
#include "MainMenu.h"

#include <functional>

#include "AppGlobals.h"
#include "ViewController.h"

namespace {

// The two masks are separate bits, so they combine with |: 0x80000 | 0x100000 gives 0x180000,
// Option and Command together.
constexpr NSEventModifierFlags kCommand = 0x100000;
constexpr NSEventModifierFlags kOption = 0x80000;

std::shared_ptr<NSMenuItem> TopLevelItem(const std::shared_ptr<NSMenu>& bar, const std::string& title) {
  auto item = std::make_shared<NSMenuItem>(title, "", "");
  item->setSubmenu(std::make_shared<NSMenu>(title));
  bar->addItem(item);
  return item;
}

// Every item titled itemTitle in the submenus of the top-level items
// titled menuTitle.
void ForEachItem(const std::string& menuTitle, const std::string& itemTitle,
                 const std::function<void(NSMenuItem*)>& change) {
  // Before the bar is installed there is nothing to walk, and the call ends without an error. The
  // walk goes one level deep, so items in a nested submenu such as that of "Preferences..." are
  // not reached.
  if (!NSApp || !NSApp->mainMenu()) return;
  for (const auto& top : NSApp->mainMenu()->itemArray()) {
    if (top->title() != menuTitle || !top->submenu()) continue;
    for (const auto& item : top->submenu()->itemArray())
      if (item->title() == itemTitle) change(item.get());
  }
}

// Any value but 0 counts as on, so a negative number or 2 also gives a check mark; the mixed state
// cannot be set this way.
NSControlStateValue StateOf(int state) { return state == 0 ? NSControlStateValueOff : NSControlStateValueOn; }

}  // namespace

std::shared_ptr<NSMenu> BuildMainMenu() {
  auto bar = std::make_shared<NSMenu>("Main Menu");

  auto app = TopLevelItem(bar, "Marivane Control")->submenuShared();
  app->addItem(NSMenuItem::separatorItem());
  app->addItem(NSMenuItem::separatorItem());
  app->addItemWithTitle("Hide Marivane Control", "hide:", "h");
  auto hideOthers = app->addItemWithTitle("Hide Others", "hideOtherApplications:", "h");
  // The mask sets this item apart from "Hide Marivane Control", which has the same letter h.
  hideOthers->setKeyEquivalentModifierMask(kOption | kCommand);
  app->addItemWithTitle("Show All", "unhideAllApplications:", "");
  app->addItem(NSMenuItem::separatorItem());
  app->addItemWithTitle("Quit Marivane Control", "terminate:", "q");

  auto file = TopLevelItem(bar, "File")->submenuShared();
  file->addItem(NSMenuItem::separatorItem());

  auto view = TopLevelItem(bar, "View")->submenuShared();
  view->addItem(NSMenuItem::separatorItem());
  // With automatic enabling off, the enabled flags given through setMenuItemEnabled stay as set
  // for the View items.
  view->setAutoenablesItems(false);

  auto windowMenu = std::make_shared<NSMenu>("Window");
  windowMenu->addItemWithTitle("Minimize", "performMiniaturize:", "");
  windowMenu->addItemWithTitle("Zoom", "performZoom:", "");
  windowMenu->addItemWithTitle("Close", "performClose:", "w");
  windowMenu->addItem(NSMenuItem::separatorItem());
  windowMenu->addItemWithTitle("Bring All to Front", "arrangeInFront:", "");
  windowMenu->addItem(NSMenuItem::separatorItem());
  windowMenu->addItem(NSMenuItem::separatorItem());
  auto windowItem = std::make_shared<NSMenuItem>("Window", "", "");
  bar->addItem(windowItem);

  auto help = TopLevelItem(bar, "Help")->submenuShared();
  help->addItemWithTitle("Hover Help", "openHoverHelp:", "?");
  // Shares Command-H with "Hide Marivane Control", which comes first and
  // takes the key.
  help->addItemWithTitle("Marivane Support Online", "openOnlineHelp:", "h");
  help->addItemWithTitle("Firmware Updater", "launchFirmwareUpdater:", "");

  // NSApp is used without a check, so the application object must exist by now. The bar has to be
  // installed before the loop below, which reads it back from NSApp, as setMenuItemState does.
  NSApp->setMainMenu(bar);
  // Must precede the loop: a top-level item without a submenu is skipped there, and the Window
  // entries would not be added.
  windowItem->setSubmenu(windowMenu);

  for (const auto& top : NSApp->mainMenu()->itemArray()) {
    NSMenu* menu = top->submenu();
    if (!menu) continue;
    const std::string& title = top->title();
    if (title == "Marivane Control") {
      menu->insertItemWithTitle("About Marivane Control", "toggleAbout:", "", 0);
      // The indexes count items already inserted. The menu starts with two separators; About at 0
      // moves them to 1 and 2, and index 2 then puts Preferences between them. Changing the first
      // pass or the order of insertion shifts these places.
      auto preferences = menu->insertItemWithTitle("Preferences...", "", ",", 2);
      auto sub = std::make_shared<NSMenu>("");
      sub->insertItemWithTitle("Auto Launch", "toggleAutoLaunch:", "", 0);
      sub->insertItemWithTitle("Keep Essentials Window On Top", "toggleEssentialsOnTop:", "", 1);
      preferences->setSubmenu(sub);
    } else if (title == "File") {
      menu->insertItemWithTitle("Open Snapshot", "openSnapshot:", "o", 0);
      menu->insertItemWithTitle("Save...", "saveSnapshot:", "s", 2);
      menu->insertItemWithTitle("Save As", "saveSnapshotAs:", "S", 3);
    } else if (title == "Window") {
      // "Bring All to Front" is at index 4, so 5 to 8 follow it directly and push the two closing
      // separators down to 9 and 10.
      menu->insertItemWithTitle("Essentials", "toggleEssentials:", "1", 5);
      menu->insertItemWithTitle("Primary", "togglePrimary:", "2", 6);
      menu->insertItemWithTitle("Hover Help", "toggleHelp:", "3", 7);
      menu->insertItemWithTitle("Remote", "toggleRemote:", "4", 8);
      setMenuItemState("Window", "Primary", 1);
    } else if (title == "View") {
      menu->insertItemWithTitle("System Settings", "toggleSystemSettings:", "f", 0);
      menu->insertItemWithTitle("Device Settings", "toggleDeviceSettings:", "d", 1);
      menu->insertItemWithTitle("Mixer View", "primaryShowMixerView:", "m", 2);
      menu->insertItemWithTitle("I/O View", "primaryShowIOView:", "i", 3);
      setMenuItemState("View", "System Settings", 1);
      setMenuItemState("View", "Device Settings", 1);
      // Exactly one of the two page items gets the mark. Without a controller the mixer counts as
      // shown; with one, its view must be loaded, since cV() and ioView are used unchecked.
      const bool ioShown = viewController && !viewController->cV()->ioView->isHidden();
      setMenuItemState("View", "Mixer View", ioShown ? 0 : 1);
      setMenuItemState("View", "I/O View", ioShown ? 1 : 0);
    }
  }
  return bar;
}

void setMenuItemState(const std::string& menuTitle, const std::string& itemTitle, int state) {
  ForEachItem(menuTitle, itemTitle, [state](NSMenuItem* item) { item->setState(StateOf(state)); });
}

void setMenuItemEnabled(const std::string& menuTitle, const std::string& itemTitle, bool enabled) {
  ForEachItem(menuTitle, itemTitle, [enabled](NSMenuItem* item) { item->setEnabled(enabled); });
}

void setSubMenuItemState(const std::string& menuTitle, const std::string& subMenuItemTitle,
                         const std::string& itemTitle, int state) {
  // Two steps: the shared walk finds the holder in the top-level menu, then its own submenu is
  // searched. A holder without a submenu is passed over.
  ForEachItem(menuTitle, subMenuItemTitle, [&](NSMenuItem* holder) {
    if (!holder->submenu()) return;
    for (const auto& item : holder->submenu()->itemArray())
      if (item->title() == itemTitle) item->setState(StateOf(state));
  });
}

NSMenuItem* FindMenuItem(const std::string& menuTitle, const std::string& itemTitle) {
  NSMenuItem* found = nullptr;
  ForEachItem(menuTitle, itemTitle, [&found](NSMenuItem* item) {
    // The walk does not stop at a match, so this test keeps the first in menu order. The pointer
    // is not owning: the menu holds the item.
    if (!found) found = item;
  });
  return found;
}
