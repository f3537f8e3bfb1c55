/*
 * Makes one row per unit and sets the rows side by side. populate() gives them no positions, so a
 * layout() has to follow each rebuild.
 */
#include "IOMainView.h"
#include "ViewLook.h"

#include "AppGlobals.h"

IOMainContentView::IOMainContentView(const NSRect& frame)
    : NSView(frame), separatorView(std::make_shared<mixerIOSeparatorView>()) {
  PaintLayer(*this, NSColor::blackColor());
}

void IOMainContentView::populate() {
  for (const auto& row : ioDeviceViews) row->removeFromSuperview();
  ioDeviceViews.clear();
  for (const auto& unit : audioDevices) {
    auto row = std::make_shared<IODeviceView>();
    row->populate(unit);
    ioDeviceViews.push_back(row);
    addSubview(row);
  }
}

void IOMainContentView::layout() {
  NSView::layout();
  CGFloat x = 0, h = 0;
  for (std::size_t i = 0; i < ioDeviceViews.size(); ++i) {
    const auto& row = ioDeviceViews[i];
    // The row is laid out first because its width places the next one. Rows of 300 and 200 points
    // with a 9-point gap start at 0 and 309, and the content becomes 509 wide.
    row->layout();
    if (i == 1) {
      if (!row->channelStrips.empty() && row->channelStrips.front()->channelHeader)
        row->channelStrips.front()->channelHeader->firstInDevice = true;
      x += separatorView->frame().size.width;
    }
    row->setFrameOrigin(NSPoint(x, 0));
    x += row->frame().size.width;
    h = row->frame().size.height;
  }
  setFrameSize(NSSize(x, h));
}

IOMainView::IOMainView(const NSRect& frame)
    : MixerIOScrollView(frame), cV(std::make_shared<IOMainContentView>(NSZeroRect)) {
  setDocumentView(cV);
  cV->setFrameOrigin(NSPoint(0, 0));
}
