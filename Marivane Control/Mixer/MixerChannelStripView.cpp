/*
 * Stacks a strip's blocks from top to bottom: header, input meter, further mixers in descending
 * order, main mixer. The constructor fills blocks in that order, and both layout and
 * hideChannelBlock depend on it, the first for positions and the second for finding a mixer's
 * block.
 */
#include "MixerChannelStripView.h"
#include "ViewLook.h"

#include "AudioDevice.h"
#include "UIConstants.h"

namespace {
std::shared_ptr<AudioDevice> OwnerDevice(const std::shared_ptr<AudioInputChannel>& channel) {
  return channel ? std::dynamic_pointer_cast<AudioDevice>(channel->_owner.lock()) : nullptr;
}
}  // namespace

MixerChannelStripView::MixerChannelStripView(const std::shared_ptr<AudioInputChannel>& ch, int index)
    : CustomNSView(NSZeroRect), channel(ch), channelIndex(index) {
  setFrameSize(NSSize(100, 100));
  setFrameOrigin(NSPoint(100, 100));
  PaintLayer(*this, NSColor::blackColor());

  mainMixer = std::make_shared<MainMixer>(ch, index);
  addSubview(mainMixer);
  const auto device = OwnerDevice(ch);
  // Without a device five mixers are assumed, which gives four ChannelAux blocks, k = 1 to 4.
  const int mixers = device ? device->numberOfMixers() : 5;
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
  for (auto it = channelAux.rbegin(); it != channelAux.rend(); ++it) blocks.push_back(*it);
  blocks.push_back(mainMixer);
}

void MixerChannelStripView::layout() {
  inputMeter->fitToPage();
  CGFloat y = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto& block = blocks[i];
    if (block->isHidden()) continue;
    block->setFrameOrigin(NSPoint(block->firstInDevice ? 0 : 1, y));
    // Hidden blocks take no height. The header is followed directly by the next block, later ones
    // by a 1-point gap.
    y += block->frame().size.height + (i >= 1 ? 1 : 0);
  }
  const bool master = channel && channel->hardwareType == HardwareChannelType::isMaster;
  setFrameSize(NSSize(master ? ui::masterChannelStripWidth : ui::channelStripWidth, y + 11));

  // Counts as offline unless the device has the flag and its value is a known false.
  bool isOffline = true;
  if (const auto device = OwnerDevice(channel)) {
    if (auto flag = device->offline()) {
      const std::optional<bool> value = flag->value();
      isOffline = !value.has_value() || *value;
    }
  }
  if (isOffline != offline()) setOffline(isOffline);
  CustomNSView::layout();
}

void MixerChannelStripView::hideChannelBlock(CustomButton* button) {
  if (!button) return;
  const NSInteger k = button->index;
  if (k == 0) {
    // Mixer 1 keeps its place and is covered while the button is off; other blocks are hidden and
    // the strip closes up.
    mainMixer->mixerCover->setHidden(button->toggleState);
  } else if (k > 0) {
    // Counts back from the main mixer: with five mixers blocks has 7 entries, so k = 1 gives p =
    // 5, the ChannelAux of index 1, and k = 4 gives p = 2.
    const NSInteger p = static_cast<NSInteger>(blocks.size()) - 1 - k;
    if (p > 0) blocks[static_cast<std::size_t>(p)]->setHidden(!button->toggleState);
  }
  layout();
}

void MixerChannelStripView::drawRect(const NSRect&) {
  NSColor::rgb255(37, 37, 40).setFill();
  NSRectFill(NSRect(0, 0, frame().size.width, channelHeader ? channelHeader->frame().size.height : 20));
}
