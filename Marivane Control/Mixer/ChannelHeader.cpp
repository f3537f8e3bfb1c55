/*
 * Builds a 10 by 20 black bar holding one centred, editable name field that reads INPUT at first.
 */
#include "ChannelHeader.h"

#include "UIConstants.h"

ChannelHeader::ChannelHeader() : CustomNSView(NSRect(0, 0, 10, 20)) {
  setWantsLayer(true);
  layer()->setBackgroundColor(NSColor::blackColor());
  layer()->setCornerRadius(0);
  descriptor = "channelHeaderBlock";
  const NSSize size = frame().size;
  // Starts 3 points left of the bar and is 6 wider, so it overhangs both ends equally: 16 wide
  // over 10.
  channelLabel = std::make_shared<NSTextField>(
      NSRect(-3, size.height * 0.5 - textSize * 0.5, size.width + 6, textSize + 4));
  channelLabel->setBezeled(false);
  channelLabel->setDrawsBackground(false);
  channelLabel->setAlignment(NSTextAlignmentCenter);
  channelLabel->setEditable(true);
  channelLabel->setSelectable(true);
  channelLabel->setTextColor(NSColor::whiteColor());
  channelLabel->setStringValue("INPUT");
  channelLabel->setFont(HNFont10);
  addSubview(channelLabel);
}
