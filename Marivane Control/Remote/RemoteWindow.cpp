#include "RemoteWindow.h"
#include "ViewLook.h"

#include "AppGlobals.h"
#include "MainMenu.h"
#include "UIConstants.h"
#include "ViewController.h"

RemoteView::RemoteView(const NSRect& frame) : CustomNSView(frame) {
  setWantsLayer(true);
  layer()->setBackgroundColor(NSColor::rgb255(26, 26, 28));
  descriptor = "remoteView";
  title = MakeCaption(NSRect(0, 8, frame.size.width, 16), "Remote", NSColor::rgb255(166, 168, 171), HNFont11);
  addSubview(title);
}

void RemoteView::populate() {}
void RemoteView::hardwareSync() {}

void RemoteView::keyDown(NSEvent* event) {
  if (viewController) viewController->keyDown(event);
}

void RemoteView::keyUp(NSEvent* event) {
  if (viewController) viewController->keyUp(event);
}

RemoteWindow::RemoteWindow(const NSRect& contentRect, NSWindowStyleMask style, NSBackingStoreType backing, bool defer)
    : NSPanel(contentRect, style, backing, defer) {
  setTitle("Remote");
  setReleasedWhenClosed(false);
  remoteView = std::make_shared<RemoteView>(NSRect(0, 0, contentRect.size.width, contentRect.size.height));
  setContentView(remoteView);
  setDelegate(this);
}

void RemoteWindow::windowWillClose(NSWindow*) { setMenuItemState("Window", "Remote", 0); }
