#pragma once
// One unit's row of the I/O page: one strip per input and output pair
// (for now a 74-wide column with its header and the input and output
// meter blocks under it), the output routing blocks
// and the offline cover.

#include <memory>
#include <vector>

#include "AudioDevice.h"
#include "ChannelHeader.h"
#include "CustomNSView.h"
#include "MeterBlock.h"

class IOChannelStripView : public CustomNSView {
 public:
  IOChannelStripView(const std::shared_ptr<AudioChannel>& input, const std::shared_ptr<AudioChannel>& output,
                     int index);
  std::shared_ptr<ChannelHeader> channelHeader;
  std::shared_ptr<MeterBlock> inputMeter;
  std::shared_ptr<OutputMeterBlock> outputMeter;
  std::shared_ptr<AudioChannel> input;
  std::shared_ptr<AudioChannel> output;
  void layout() override;
  bool isFlipped() const override { return true; }
};

class IODeviceView : public CustomNSView {
 public:
  static constexpr CGFloat kStripHeight = 500;
  IODeviceView();

  std::vector<std::shared_ptr<IOChannelStripView>> channelStrips;
  std::vector<std::shared_ptr<CustomNSView>> outputRoutingBlocks;

  void populate(const std::shared_ptr<AudioDevice>& unit);
  void layout() override;
  bool isFlipped() const override { return true; }

 private:
  std::weak_ptr<AudioDevice> unit_;
};
