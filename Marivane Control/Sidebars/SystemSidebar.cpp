/*
 * Builds a fixed-width dark column headed "System", with its whole look set in the constructor.
 */
#include "SystemSidebar.h"

#include "UIConstants.h"

SystemSidebar::SystemSidebar() : CustomNSView(NSRect(0, 0, kWidth, 100)) {
  setWantsLayer(true);
  layer()->setBackgroundColor(NSColor::rgb255(26, 26, 28));
  descriptor = "systemSidebar";
  header = std::make_shared<ChannelHeader>();
  header->setFrameSize(NSSize(kWidth, ui::headerHeight));
  // The frame is 4 points taller than the text size and starts 4 points earlier, so the extra
  // height lies on one side.
  header->channelLabel->setFrame(NSRect(0, ui::headerHeight * 0.5 - header->textSize * 0.5 - 4, kWidth,
                                        header->textSize + 4));
  header->channelLabel->setStringValue("System");
  header->channelLabel->setEditable(false);
  header->channelLabel->setSelectable(false);
  addSubview(header);
}

void SystemSidebar::populate() {}
