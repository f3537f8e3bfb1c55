#include "EssentialsWindow.h"

#include "AppGlobals.h"
#include "MainMenu.h"
#include "UIConstants.h"
#include "ViewController.h"

EssentialsWindow::EssentialsWindow(const NSRect& contentRect, NSWindowStyleMask style, NSBackingStoreType backing,
                                   bool defer)
    : NSWindow(contentRect, style, backing, defer), essentialsView(std::make_shared<EssentialsView>(NSZeroRect)) {
  const NSColor clear = NSColor::clearColor();
  setTitle("Essentials Window");
  setOpaque(false);
  center();
  setMovableByWindowBackground(true);
  setBackgroundColor(clear);
  if (NSButton* button = standardWindowButton(NSWindowMiniaturizeButton)) button->setHidden(true);
  if (NSButton* button = standardWindowButton(NSWindowZoomButton)) button->setHidden(true);
  if (NSButton* button = standardWindowButton(NSWindowCloseButton)) button->setHidden(false);
  setReleasedWhenClosed(false);
  setDelegate(this);
  contentView()->addSubview(essentialsView);
  setTitleVisibility(NSWindowTitleHidden);
  setTitlebarAppearsTransparent(true);
  setStyleMask(styleMask() | NSWindowStyleMaskFullSizeContentView);
  // The view leaves its top strip to a title bar drawn over it; under the
  // window manager's own title bar it is left out.
  setTitlebarStripHeight(ui::titlebarHeight);
  setBackgroundColor(clear);
  setMovableByWindowBackground(true);
  // Keys typed here act as in every window of the application.
  setInitialFirstResponder(essentialsView.get());
  makeFirstResponder(essentialsView.get());
}

void EssentialsWindow::setWindowState() { essentialsView->restoreWindowFrame(); }

void EssentialsWindow::saveWindowState() {
  // A window never sized (no unit was shown yet) has no frame to keep.
  if (frame().size.width <= 0 || frame().size.height <= 0) return;
  saveFrameUsingName(essentialsView->frameName());
}

void EssentialsWindow::windowDidResize(NSWindow*) { essentialsView->layout(); }

void EssentialsWindow::windowWillClose(NSWindow*) {
  saveWindowState();
  setMenuItemState("Window", "Essentials", 0);
  if (viewController && viewController->essentialsButton) SetSilently(viewController->essentialsButton.get(), false);
}
