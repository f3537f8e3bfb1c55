/*
 * Shows a dark label column whose single child is a name bar reading "I/O", fixed to the top left
 * corner at each layout; the bar's label can be neither edited nor selected.
 */
#include "IoSidebar.h"

#include "UIConstants.h"

IoSidebar::IoSidebar() : CustomNSView(NSRect(0, 0, ui::channelStripWidth, 300)) {
  setWantsLayer(true);
  layer()->setBackgroundColor(NSColor::rgb255(26, 26, 28));
  descriptor = "ioSidebar";
  header = std::make_shared<ChannelHeader>();
  header->setFrameSize(NSSize(ui::channelStripWidth, ui::headerHeight));
  header->channelLabel->setFrame(NSRect(-3, 2, ui::channelStripWidth + 6, header->textSize + 4));
  header->channelLabel->setStringValue("I/O");
  header->channelLabel->setEditable(false);
  header->channelLabel->setSelectable(false);
  addSubview(header);
}

void IoSidebar::layout() {
  header->setFrameOrigin(NSPoint(0, 0));
  CustomNSView::layout();
}
