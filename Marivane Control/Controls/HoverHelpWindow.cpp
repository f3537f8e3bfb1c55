#include "HoverHelpWindow.h"

#include "ShellServices.h"

HoverHelpWindow::HoverHelpWindow(const NSRect& contentRect, NSWindowStyleMask style, NSBackingStoreType backing,
                                 bool defer)
    : NSPanel(contentRect, style, backing, defer),
      hoverHelpView(std::make_shared<HoverHelpView>(NSRect(0, 0, ui::remoteWindowWidth, ui::remoteWindowHeight))) {
  setTitle("Hover Help Window");
  setOpaque(false);
  center();
  setMovableByWindowBackground(true);
  setBackgroundColor(NSColor::colorWithCalibratedWhite(0, 0));
  for (NSWindowButton which : {NSWindowMiniaturizeButton, NSWindowZoomButton, NSWindowCloseButton})
    if (NSButton* button = standardWindowButton(which)) button->setHidden(true);
  setReleasedWhenClosed(false);
  setDelegate(this);
  contentView()->addSubview(hoverHelpView);
  // Keys pressed while the panel is key reach the view.
  setInitialFirstResponder(hoverHelpView.get());
  setTitleVisibility(NSWindowTitleHidden);
  setTitlebarAppearsTransparent(true);
  setStyleMask(styleMask() | NSWindowStyleMaskFullSizeContentView);
  setFloatingPanel(true);
  // The view is laid out for its one size and the panel shows it whole:
  // the panel keeps that size. The window manager is told so (minimum and
  // maximum alike), and a frame recalled from a saved string takes it too
  // (its top edge where it was saved).
  const NSSize size = hoverHelpView->frame().size;
  setMinSize(size);
  setMaxSize(size);
  if (frame().size != size) setContentSize(size);
}

void HoverHelpWindow::windowWillClose(NSWindow*) {
  ShellServices* shell = controls::Shell();
  if (shell) {
    shell->setMenuItemState("Window", "Hover Help", 0);
    // Closed by any path, the panel leaves no "Hover Help" item ticked.
    shell->setMenuItemState("Help", "Hover Help", 0);
  }
  // A closed panel follows the pointer no more.
  hoverHelpView->helpContentManager->endMonitoringHoverLocation();
  if (shell)
    if (CustomImageButton* button = shell->helpWindowButton()) button->setWithoutNotification(false);
}
