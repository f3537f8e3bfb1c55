#pragma once
// One unit's part of the I/O page: a column per kept input (the unit's
// inputs without playback and master channels) paired with the output at
// the same position, and under them a routing block per output pair. The
// row keeps the columns' and routing blocks' offline covers in step with
// the unit. Main thread only.

#include <memory>
#include <vector>

#include "AudioDevice.h"
#include "ChannelOutputRoutingBlock.h"
#include "CustomNSView.h"
#include "IoChannelStripView.h"

class IODeviceView : public CustomNSView {
 public:
  IODeviceView();

  std::vector<std::shared_ptr<IOChannelStripView>> channelStrips;
  std::vector<std::shared_ptr<ChannelOutputRoutingBlock>> outputRoutingBlocks;

  // Rebuilds the row for the unit.
  void populate(const std::shared_ptr<AudioDevice>& unit);
  // Places the columns and the routing blocks and sizes the row.
  void layout() override;
  bool isFlipped() const override { return true; }
};
