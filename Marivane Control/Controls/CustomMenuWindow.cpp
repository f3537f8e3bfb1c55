#include "CustomMenuWindow.h"

#include <vector>

#include "CustomMenuButton.h"

CustomMenuWindow::CustomMenuWindow(const NSRect& contentRect, NSWindowStyleMask style, NSBackingStoreType backing,
                                   bool defer)
    : NSPanel(contentRect, style, backing, defer), menuView(std::make_shared<CustomMenuView>()) {
  lastCloseTime = NSDate().timeIntervalSince1970();
  setTitle("CustomMenuWindow");
  setOpaque(false);
  setMovableByWindowBackground(false);
  setMovable(false);
  setBackgroundColor(NSColor::colorWithCalibratedWhite(0, 0));
  setDelegate(this);
  setAcceptsMouseMovedEvents(true);
  contentView()->addSubview(menuView);
  // The menu takes the pointer's moves and Escape while its window is key.
  setInitialFirstResponder(menuView.get());
  setHasShadow(false);
  contentView()->setNeedsLayout(true);
  setLevel(NSFloatingWindowLevel);
  // A menu is the desktop's kind of pop-up: no decoration, no place in a
  // taskbar, closed by a click outside it.
  setPopUp(true);
}

void CustomMenuWindow::cancelOperation(NSObject*) { close(); }

void CustomMenuWindow::closeChildWindows() {
  auto children = menuView->childWindows;
  for (const auto& child : children) child->close();
}

namespace {

// Closes the menu windows shown whose owner button is `within` or lies in
// it; every one for none.
void CloseMenus(const NSView* within) {
  std::vector<std::shared_ptr<CustomMenuWindow>> open;
  for (NSWindow* window : NSApp->windows()) {
    auto* menu = dynamic_cast<CustomMenuWindow*>(window);
    if (!menu || !menu->isVisible()) continue;
    const auto owner = menu->menuView->menuOwner.lock();
    if (within && !(owner && (owner.get() == within || owner->isDescendantOf(within)))) continue;
    if (auto kept = retainObject(menu)) open.push_back(kept);
  }
  for (const auto& menu : open) {
    if (menu->isVisible()) menu->close();
    if (auto owner = menu->menuView->menuOwner.lock(); owner && owner->toggleState) {
      owner->toggleState = false;
      owner->setNeedsDisplay(true);
    }
  }
}

}  // namespace

void CustomMenuWindow::closeAllMenus() { CloseMenus(nullptr); }

void CustomMenuWindow::closeMenusOpenedWithin(const NSView& view) { CloseMenus(&view); }

void CustomMenuWindow::windowDidResignKey(NSWindow*) {
  auto keep = retainObject(this);
  if (!menuView->childWindow && !menuView->preventClose) {
    close();
    closeChildWindows();
    if (auto owner = menuView->menuOwner.lock()) {
      owner->toggleState = false;
      owner->setNeedsDisplay(true);
    }
  }
  menuView->preventClose = false;
}

void CustomMenuWindow::windowWillClose(NSWindow*) {
  if (menuView->childWindow) return;
  closeChildWindows();
  lastCloseTime = NSDate().timeIntervalSince1970();
  // A menu closed by a pick in its sub-menu never lost key status: its
  // owner shows it closed all the same.
  if (auto owner = menuView->menuOwner.lock(); owner && owner->toggleState) {
    owner->toggleState = false;
    owner->setNeedsDisplay(true);
  }
}
