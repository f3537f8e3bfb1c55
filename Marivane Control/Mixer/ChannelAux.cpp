#include "ChannelAux.h"

#include "UIConstants.h"

ChannelAux::ChannelAux(const std::shared_ptr<AudioInputChannel>& ch, int index)
    : CustomNSView(NSRect(0, 0, ui::channelStripWidth - 2, kHeight)), channel(ch), mixerIndex(index) {
  const bool master = ch && ch->hardwareType == HardwareChannelType::isMaster;
  setFrameSize(NSSize((master ? ui::masterChannelStripWidth : ui::channelStripWidth) - 2, kHeight));
  setWantsLayer(true);
  layer()->setBackgroundColor(NSColor::rgb255(26, 26, 28));
  descriptor = "channelAuxBlock";
  caption = std::make_shared<NSTextField>(NSRect(0, 4, frame().size.width, 14));
  caption->setBezeled(false);
  caption->setDrawsBackground(false);
  caption->setEditable(false);
  caption->setSelectable(false);
  caption->setAlignment(NSTextAlignmentCenter);
  caption->setTextColor(NSColor::rgb255(123, 123, 136));
  caption->setFont(HNFont9);
  caption->setStringValue("Mixer " + std::to_string(index + 1));
  addSubview(caption);
}

void ChannelAux::setAuxType() {
  caption->setStringValue("FX Send");
  caption->setTextColor(NSColor::rgb255(237, 28, 36));
  setNeedsDisplay(true);
}
