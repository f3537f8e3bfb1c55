#include "CustomMenuWindow.h"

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
