/*
 * Stacks the two label columns in one view and stretches both to its full size. The width comes
 * from the mixer column; the height of 100 is only a start value that the main content's layout()
 * replaces.
 */
#include "ChannelSidebar.h"
#include "ViewLook.h"

ChannelSidebar::ChannelSidebar(const NSRect& frame)
    : NSView(frame), mixerSidebar(std::make_shared<MixerSidebar>()), ioSidebar(std::make_shared<IoSidebar>()) {
  PaintLayer(*this, NSColor::blackColor());
  addSubview(ioSidebar);
  addSubview(mixerSidebar);
  setFrameSize(NSSize(mixerSidebar->frame().size.width, 100));
}

void ChannelSidebar::layout() {
  const NSSize size = frame().size;
  mixerSidebar->setFrameSize(size);
  ioSidebar->setFrameSize(size);
}

void ChannelSidebar::populate() {
  mixerSidebar->populate();
  ioSidebar->layout();
}

void ChannelSidebar::showMixerSidebar(bool show) {
  if (show) {
    addSubview(mixerSidebar);
    ioSidebar->setHidden(true);
  } else {
    addSubview(ioSidebar);
    mixerSidebar->setHidden(true);
  }
}
