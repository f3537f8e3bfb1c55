#pragma once
// The monitor column at the right edge of the main window (for now its
// background, header, the monitor meters and one block per monitor output
// of every unit).

#include <memory>
#include <vector>

#include "AudioDevice.h"
#include "ChannelHeader.h"
#include "CustomNSView.h"
#include "MonitorMeterBlock.h"

class MonitorSidebar : public CustomNSView {
 public:
  explicit MonitorSidebar(const std::vector<std::shared_ptr<AudioDevice>>& devices);
  std::shared_ptr<ChannelHeader> header;
  // The monitor meters, between the header and the monitor blocks.
  std::shared_ptr<MonitorMeterBlock> monitorMeterBlock;
  std::vector<std::shared_ptr<CustomNSView>> monitorBlocks;
  // Stacks the blocks to the mixer page content's height.
  void layout() override;
  bool isFlipped() const override { return true; }
};
