/*
 * Lets the user pick the source of an output pair and keeps the menu in step with the unit. Only a
 * block with an even index and a channel fills its menu, registers callbacks and adds the button
 * as a subview. Changes of the source or of the main output mode lead to hardwareSync, while a
 * change of the offline value leads to layout. A choice travels back through buttonClicked as a
 * flat index.
 */
#include "ChannelOutputRoutingBlock.h"

#include "AudioDevice.h"
#include "ChannelBlockView.h"
#include "UIConstants.h"

namespace {
constexpr char kChannelOutputRoutingBlockListenerKey[] = "PravenaControl";
}  // namespace

ChannelOutputRoutingBlock::ChannelOutputRoutingBlock(const std::shared_ptr<AudioOutputChannel>& _channel,
                                                     int _channelIndex)
    : CustomNSView(NSZeroRect),
      outputRoutingButton(std::make_shared<CustomMenuButton>(NSRect(8, 4, 100, 16), "Setting", NSColor::blackColor(),
                                                             NSColor::whiteColor())),
      channel(_channel),
      channelIndex(_channelIndex) {
  const bool analog = channel && channel->hardwareType == HardwareChannelType::isAnalog;
  setFrameSize(NSSize(analog ? ui::channelStripWidth * 2 : ui::channelStripWidth, ui::outputRoutingBlockHeight));
  // A single-width strip's field reaches 4 points from its edges: at 8 its
  // caption ("Playback 11-12") is cut even at the smallest size. A pair's
  // keeps 8.
  const CGFloat inset = analog ? 8 : 4;
  // The button's width follows from the block's, so the block's frame must be set first. With an
  // inset of 8 the button is 16 points narrower than a double-width block; with 4 it is 8 points
  // narrower than a single one.
  outputRoutingButton->setFrameOrigin(NSPoint(inset, 4));
  outputRoutingButton->setFrameSize(NSSize(frame().size.width - 2 * inset, 16));
  setWantsLayer(true);
  descriptor = "channelOutputRoutingBlock";
  // For an odd index or a null channel, the button is never added as a subview, so it cannot
  // appear. The code below relies on this return when it uses channel without a null check.
  if (channelIndex % 2 != 0 || !channel) {
    hardwareSync();
    return;
  }
  ws::WeakRef<ChannelOutputRoutingBlock> weak(this);
  auto source = channelblocks::OwningDevice(channel.get()) ? channel->source() : nullptr;
  outputRoutingButton->populate(source, [weak] {
    ChannelOutputRoutingBlock* block = weak.get();
    if (!block) return;
    // The menu is refilled before hardwareSync selects in it, because the index must refer to the
    // current list of sources.
    block->outputRoutingButton->populate(block->channel->source());
    block->hardwareSync();
  });
  outputRoutingButton->listeners.push_back(this);
  if (auto device = channelblocks::OwningDevice(channel.get())) {
    if (auto offline = device->offline())
      offline->addChangeNotificationForName(kChannelOutputRoutingBlockListenerKey, [weak] {
        if (ChannelOutputRoutingBlock* block = weak.get()) block->layout();
      });
    if (auto mode = device->mainOutMode())
      mode->addChangeNotificationForName(kChannelOutputRoutingBlockListenerKey, [weak] {
        if (ChannelOutputRoutingBlock* block = weak.get()) block->hardwareSync();
      });
  }
  if (channel->hardwareType != HardwareChannelType::isPlayBack && channel->hardwareType != HardwareChannelType::isMaster)
    helpRegions.push_back({"HardwareOutputSource", outputRoutingButton->frame(), false});
  addSubview(outputRoutingButton);
  hardwareSync();
}

// The button shows only if the pair's source is available, the device still exists and the source
// has a selected index.
void ChannelOutputRoutingBlock::hardwareSync() {
  if (channelIndex % 2 != 0 || !channel) return;
  if (!channel->sourceIsAvailable()) {
    outputRoutingButton->setHidden(true);
    return;
  }
  outputRoutingButton->setHidden(false);
  auto source = channelblocks::OwningDevice(channel.get()) ? channel->source() : nullptr;
  const std::optional<int> index = source ? source->selectedIndex() : std::nullopt;
  if (!index) {
    outputRoutingButton->setHidden(true);
    return;
  }
  // The source numbers its entries in one run although the menu has two levels. buttonClicked
  // sends flatIndex back in that same numbering, so the two must stay matched.
  outputRoutingButton->menuView()->setWithoutNotificationNested(*index);
  outputRoutingButton->setNeedsDisplay(true);
  outputRoutingButton->setHidden(false);
}

void ChannelOutputRoutingBlock::layout() {
  const bool isOffline = channelblocks::UnitIsOffline(channel.get());
  // The cover is switched only when the state differs from the one already shown, and before the
  // base class lays out.
  if (isOffline != offline()) setOffline(isOffline);
  CustomNSView::layout();
}

void ChannelOutputRoutingBlock::buttonClicked(CustomButton* sender) {
  if (sender != outputRoutingButton.get() || channelIndex % 2 != 0 || !channel) return;
  auto source = channel->source();
  if (!source) return;
  source->setSelectedIndex(static_cast<int>(outputRoutingButton->menuView()->flatIndex));
}

// The second fill starts at x = 1 and leaves a black line, one point wide, along the left edge.
void ChannelOutputRoutingBlock::drawRect(const NSRect& dirtyRect) {
  NSColor::blackColor().setFill();
  NSRectFill(dirtyRect);
  NSColor::rgb255(26, 26, 29).setFill();
  NSRectFill(NSRect(1, 0, frame().size.width - 1, frame().size.height));
}
