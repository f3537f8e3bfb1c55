#include "SnapshotsWindow.h"

SnapshotsMainView::SnapshotsMainView(const NSRect& frame) : NSView(frame) {}

SnapshotsWindow::SnapshotsWindow(const NSRect& contentRect, NSWindowStyleMask style, NSBackingStoreType backing,
                                 bool defer)
    : NSPanel(contentRect, style, backing, defer), snapshotsMainView(std::make_shared<SnapshotsMainView>()) {
  setTitle("Snapshot Templates");
  setOpaque(false);
  center();
  setMovableByWindowBackground(false);
  setBackgroundColor(NSColor::clearColor());
  setReleasedWhenClosed(false);
  setDelegate(this);
  if (NSButton* button = standardWindowButton(NSWindowMiniaturizeButton)) button->setHidden(true);
  if (NSButton* button = standardWindowButton(NSWindowZoomButton)) button->setHidden(true);
  setFloatingPanel(true);
  contentView()->addSubview(snapshotsMainView);
}
