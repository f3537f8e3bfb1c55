#pragma once
// One column of the I/O page: an input's name bar, meter block and
// settings block, a separator line, then the output's name bar, meter
// block and settings block, stacked on every layout pass and covered
// while the unit is offline. A column without an output (the unit lists
// fewer outputs than kept inputs) has only the input's three blocks.
// Main thread only.

#include <memory>
#include <vector>

#include "AudioChannel.h"
#include "ChannelBlockView.h"
#include "ChannelInputBlock.h"
#include "ChannelOutputBlock.h"
#include "CustomNSView.h"
#include "MeterBlock.h"

class IOChannelStripView : public CustomNSView {
 public:
  IOChannelStripView(const std::shared_ptr<AudioInputChannel>& _channel,
                     const std::shared_ptr<AudioOutputChannel>& _outputChannel, int index);

  std::shared_ptr<MeterBlock> inputMeter;
  std::shared_ptr<ChannelInputBlock> channelInputBlock;
  std::shared_ptr<ChannelHeader> channelHeader;
  // Name bar, meter, settings of the input, then of the output (those that
  // exist), in stacking order.
  std::vector<std::shared_ptr<CustomNSView>> blocks;
  std::shared_ptr<AudioInputChannel> channel;
  std::shared_ptr<AudioOutputChannel> outputChannel;
  int channelIndex = 0;
  std::shared_ptr<OutputChannelHeader> outputHeader;
  std::shared_ptr<OutputMeterBlock> outputMeter;
  std::shared_ptr<ChannelOutputBlock> channelOutputBlock;
  CGFloat separatorYPos = 0;

  // Sizes the meters, stacks the blocks, sizes the column and lays the
  // offline cover.
  void layout() override;
  void drawRect(const NSRect& dirtyRect) override;
  bool isFlipped() const override { return true; }
};
