/*
 * Builds one strip's blocks and stacks them from top to bottom. The constructor records their
 * order in blocks, and layout walks that list to place the visible ones and to set the strip's
 * size. hideChannelBlock counts from the end of the same list to find an aux block, so the order
 * there and the arithmetic here must change together.
 */
#include "MixerChannelStripView.h"

#include "AudioDevice.h"
#include "ChannelBlockView.h"
#include "UIConstants.h"

MixerChannelStripView::MixerChannelStripView(const std::shared_ptr<AudioInputChannel>& ch, int index)
    : CustomNSView(NSZeroRect), channel(ch), channelIndex(index) {
  setFrameSize(NSSize(100, 100));
  setFrameOrigin(NSPoint(100, 100));
  setWantsLayer(true);
  layer()->setBackgroundColor(NSColor::blackColor());
  layer()->setCornerRadius(0);
  layer()->setBorderWidth(0);

  mainMixer = std::make_shared<MainMixer>(ch, index);
  addSubview(mainMixer);
  // One block per mix after the main mix, as many as the channel has (a
  // strip without a channel gets the unit's five mixes, all empty).
  const int mixers = ch ? static_cast<int>(ch->faders().size()) : 5;
  for (int k = 1; k < mixers; ++k) {
    channelAux.push_back(std::make_shared<ChannelAux>(ch, k));
    addSubview(channelAux.back());
  }
  if (!channelAux.empty()) channelAux.back()->setAuxType();

  inputMeter = std::make_shared<MeterBlock>(ch, false);
  inputMeter->layoutType = MeterLayoutType::mixer;
  inputMeter->fitToPage();

  channelHeader = std::make_shared<ChannelHeader>(ch, index, false);
  addSubview(channelHeader);
  addSubview(inputMeter);

  blocks.push_back(channelHeader);
  blocks.push_back(inputMeter);
  // With five mixes the list is header, meter, aux 4, 3, 2, 1, main mix, at positions 0 to 6.
  for (auto it = channelAux.rbegin(); it != channelAux.rend(); ++it) blocks.push_back(*it);
  blocks.push_back(mainMixer);
}

void MixerChannelStripView::layout() {
  inputMeter->fitToPage();
  CGFloat y = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto& block = blocks[i];
    // A hidden block takes no height, so those below it move up.
    if (block->isHidden()) continue;
    block->setFrameOrigin(NSPoint(block->firstInDevice ? 0 : 1, y));
    // One point of space follows each visible block except the header, which the next block
    // touches.
    y += block->frame().size.height + (i >= 1 ? 1 : 0);
  }
  const bool master = channel && channel->hardwareType == HardwareChannelType::isMaster;
  setFrameSize(NSSize(master ? ui::masterChannelStripWidth : ui::channelStripWidth, y + 11));

  const bool isOffline = channelblocks::UnitIsOffline(channel.get());
  if (isOffline != offline()) setOffline(isOffline);
  CustomNSView::layout();
}

void MixerChannelStripView::hideChannelBlock(CustomButton* button) {
  if (!button) return;
  const NSInteger k = button->index;
  if (k == 0) {
    // The senses are opposite: a toggled button hides the cover here, but shows the aux block
    // below.
    mainMixer->mixerCover->setHidden(button->toggleState);
  } else if (k > 0) {
    // With seven blocks, k = 4 gives 7 - 1 - 4 = 2, the aux block under the meter. The test on p
    // protects the header and rejects an index that is too large.
    const NSInteger p = static_cast<NSInteger>(blocks.size()) - 1 - k;
    if (p > 0) blocks[static_cast<std::size_t>(p)]->setHidden(!button->toggleState);
  }
  layout();
}

void MixerChannelStripView::drawRect(const NSRect&) {
  NSColor::rgb255(37, 37, 40).setFill();
  NSRectFill(NSRect(0, 0, frame().size.width, channelHeader ? channelHeader->frame().size.height : 20));
}
