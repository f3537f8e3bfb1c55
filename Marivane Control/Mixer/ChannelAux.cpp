/*
 * Builds a small strip block with a caption above a stereo meter, which keeps its initial height
 * of 70 because nothing here resizes it.
 */
#include "ChannelAux.h"
#include "ViewLook.h"

#include "UIConstants.h"

ChannelAux::ChannelAux(const std::shared_ptr<AudioInputChannel>& ch, int index)
    : CustomNSView(NSRect(0, 0, ui::channelStripWidth - 2, kHeight)), channel(ch), mixerIndex(index) {
  const bool master = ch && ch->hardwareType == HardwareChannelType::isMaster;
  setFrameSize(NSSize((master ? ui::masterChannelStripWidth : ui::channelStripWidth) - 2, kHeight));
  setWantsLayer(true);
  layer()->setBackgroundColor(NSColor::rgb255(26, 26, 28));
  descriptor = "channelAuxBlock";
  // The index counts from 0, so index 0 reads "Mixer 1". The width is read after setFrameSize,
  // which centres the caption on a master strip too.
  caption = MakeCaption(NSRect(0, 4, frame().size.width, 14), "Mixer " + std::to_string(index + 1), NSColor::rgb255(123, 123, 136), HNFont9);
  addSubview(caption);
  meter = std::make_shared<Meter>(MeterType::stereo);
  meter->setFrameOrigin(NSPoint(13, 23));
  addSubview(meter);
}

void ChannelAux::setAuxType() {
  caption->setStringValue("FX Send");
  caption->setTextColor(NSColor::rgb255(237, 28, 36));
  setNeedsDisplay(true);
}
