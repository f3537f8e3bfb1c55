/*
 * Builds one unit's columns with the routing blocks under them, and places both. populate()
 * filters the inputs, pairs them with outputs by position and starts a routing block at every
 * second column that has an output. layout() decides which columns show, closes the gaps the
 * hidden ones leave, and sets the routing blocks in a second line below. A change of the unit's
 * offline property runs layout() at once, which passes the call on to the columns and blocks.
 */
#include "IoDeviceView.h"

#include "AppGlobals.h"
#include "ChannelBlockView.h"

IODeviceView::IODeviceView() : CustomNSView(NSZeroRect) {
  setFrameSize(NSSize(100, 1000));
  setFrameOrigin(NSPoint(100, 100));
  setFrameSize(NSSize(0, 862));
  setWantsLayer(true);
  layer()->setCornerRadius(0);
  layer()->setBorderWidth(0);
}

void IODeviceView::populate(const std::shared_ptr<AudioDevice>& unit) {
  for (const auto& strip : channelStrips) strip->removeFromSuperview();
  for (const auto& block : outputRoutingBlocks) block->removeFromSuperview();
  channelStrips.clear();
  outputRoutingBlocks.clear();
  if (!unit) return;

  // Pairing counts positions in this filtered list, not in the unit's own: if the third input is a
  // master, the fourth is kept at position 2 and goes with output 2. Outputs beyond the kept
  // inputs get no column.
  std::vector<std::shared_ptr<AudioInputChannel>> kept;
  for (const auto& input : unit->inputChannels())
    if (input && input->hardwareType != HardwareChannelType::isPlayBack &&
        input->hardwareType != HardwareChannelType::isMaster)
      kept.push_back(input);
  const auto& outputs = unit->outputChannels();
  for (std::size_t k = 0; k < kept.size(); ++k) {
    // A unit that lists fewer outputs than kept inputs: the last columns
    // have no output part and no routing block.
    const std::shared_ptr<AudioOutputChannel> output = k < outputs.size() ? outputs[k] : nullptr;
    auto strip = std::make_shared<IOChannelStripView>(kept[k], output, static_cast<int>(k));
    channelStrips.push_back(strip);
    addSubview(strip);
    if (k > 0) channelStrips[k - 1]->channelHeader->channelLabel->setNextKeyView(strip->channelHeader->channelLabel.get());
    // One block serves two columns, made at the even one: columns 0 to 3 give blocks at 0 and 2.
    if (k % 2 == 0 && output) {
      auto block = std::make_shared<ChannelOutputRoutingBlock>(output, static_cast<int>(k));
      outputRoutingBlocks.push_back(block);
      addSubview(block);
    }
  }
  if (!channelStrips.empty())
    channelStrips.back()->channelHeader->channelLabel->setNextKeyView(
        channelStrips.front()->channelHeader->channelLabel.get());

  if (auto offline = unit->offline()) {
    ws::WeakRef<IODeviceView> weak(this);
    offline->addChangeNotificationForName(kUIListenerKey, [weak] {
      if (IODeviceView* row = weak.get()) row->layout();
    });
  }
}

void IODeviceView::layout() {
  // The calls to front() below need both lists filled; otherwise nothing moves and the row keeps
  // its frame.
  if (channelStrips.empty() || outputRoutingBlocks.empty()) return;
  const CGFloat H = channelStrips.front()->frame().size.height;
  CGFloat x = 0;
  for (const auto& strip : channelStrips) {
    const HardwareChannelType type = strip->channel ? strip->channel->hardwareType : HardwareChannelType::isBlank;
    // A digital pair shows as one column: index 8 stays, while 9 is hidden and takes no width. A
    // column without a channel counts as blank and stays visible.
    const bool hidden = (type == HardwareChannelType::isDigital && strip->channelIndex % 2 != 0) ||
                        type == HardwareChannelType::isPlayBack || type == HardwareChannelType::isMaster;
    strip->setHidden(hidden);
    if (!hidden) {
      strip->setFrameOrigin(NSPoint(x, 0));
      x += strip->frame().size.width;
    }
    strip->layout();
  }
  const CGFloat RH = outputRoutingBlocks.front()->frame().size.height;
  CGFloat rx = 0;
  for (const auto& block : outputRoutingBlocks) {
    if (!block->isHidden()) {
      // The first column's height serves for the whole row, so the columns need equal heights or a
      // taller one would run into the routing blocks.
      block->setFrameOrigin(NSPoint(rx, H));
      rx += block->frame().size.width;
    }
    block->layout();
  }
  // The columns alone set the width. With columns of 600 and routing blocks of 100 the row is 712
  // high, 12 of it free at the bottom.
  setFrameSize(NSSize(x, H + RH + 12));
  CustomNSView::layout();
}
