/*
 * Builds the main-mix block: two editable text fields, the mono/stereo button and a stereo meter,
 * with a hidden translucent cover over them all.
 */
#include "MainMixer.h"

#include "UIConstants.h"

namespace {
std::shared_ptr<NSTextField> Field(const NSRect& frame, const std::string& text) {
  auto field = std::make_shared<NSTextField>(frame);
  field->setBezeled(false);
  field->setDrawsBackground(false);
  field->setAlignment(NSTextAlignmentCenter);
  field->setTextColor(NSColor::rgb255(166, 168, 171));
  field->setFont(HNFont10);
  field->setStringValue(text);
  return field;
}
}  // namespace

MainMixer::MainMixer(const std::shared_ptr<AudioInputChannel>& ch, int index)
    : CustomNSView(NSRect(0, 0, ui::channelStripWidth - 2, kHeight)), channel(ch) {
  const bool master = ch && ch->hardwareType == HardwareChannelType::isMaster;
  // The base was built at the normal strip width; the master's own width has to be set before w is
  // read, since the fields, button and cover are sized from it. The 2 points less leave one free
  // on each side when the strip puts the block at x = 1.
  setFrameSize(NSSize((master ? ui::masterChannelStripWidth : ui::channelStripWidth) - 2, kHeight));
  setWantsLayer(true);
  layer()->setBackgroundColor(NSColor::rgb255(26, 26, 28));
  descriptor = "mainMixerBlock";
  const CGFloat w = frame().size.width;
  faderLabel = Field(NSRect(0, kHeight - 44, w, 14), "-inf");
  faderLabel->setEditable(true);
  nameLabel = Field(NSRect(0, kHeight - 24, w, 14), master ? "MASTER" : std::to_string(index + 1));
  nameLabel->setEditable(true);
  monoStereoButton = std::make_shared<CustomButton>(NSRect((w - 40) / 2, 8, 40, 18), "MONO");
  monoStereoButton->canHover = true;
  mixerCover = std::make_shared<NSView>(NSRect(0, 0, w, kHeight));
  mixerCover->setWantsLayer(true);
  mixerCover->layer()->setBackgroundColor(NSColor::rgb255(37, 37, 40, 0.75));
  mixerCover->setHidden(true);
  addSubview(faderLabel);
  addSubview(nameLabel);
  addSubview(monoStereoButton);
  meter = std::make_shared<Meter>(MeterType::stereo);
  meter->setHeights(171);
  meter->setFrameOrigin(NSPoint(13, 31));
  addSubview(meter);
  // Added last so that it lies above the meter too when shown.
  addSubview(mixerCover);
}
