/*
 * Builds one I/O column from input blocks and, if there is an output channel, output blocks, then
 * stacks them from top to bottom. The blocks list sets the order, and layout turns it into
 * positions, the column's height and the separator's place. drawRect paints that separator from
 * the stored position, so it depends on an earlier layout pass.
 */
#include "IoChannelStripView.h"

#include "UIConstants.h"

IOChannelStripView::IOChannelStripView(const std::shared_ptr<AudioInputChannel>& _channel,
                                       const std::shared_ptr<AudioOutputChannel>& _outputChannel, int index)
    : CustomNSView(NSZeroRect), channel(_channel), outputChannel(_outputChannel) {
  setFrameSize(NSSize(100, 100));
  setFrameOrigin(NSPoint(100, 100));
  setWantsLayer(true);
  layer()->setBackgroundColor(NSColor::blackColor());
  layer()->setCornerRadius(0);
  layer()->setBorderWidth(0);
  channelIndex = index;

  channelInputBlock = std::make_shared<ChannelInputBlock>(channel, index);
  inputMeter = std::make_shared<MeterBlock>(channel, true);
  inputMeter->layoutType = MeterLayoutType::input;
  channelHeader = std::make_shared<ChannelHeader>(channel, index, true);
  channelHeader->setIsHelpRegionIOLabel(true);
  // The meter block's own regions are dropped and only its meter region is put back. The key is
  // changed before push_back, which stores a copy.
  inputMeter->helpRegions.clear();
  if (inputMeter->meterHelpRegion) {
    inputMeter->meterHelpRegion->helpReferenceKey = "InputLevelMeter";
    inputMeter->helpRegions.push_back(*inputMeter->meterHelpRegion);
  }
  if (outputChannel) {
    outputHeader = std::make_shared<OutputChannelHeader>(outputChannel, index);
    outputMeter = std::make_shared<OutputMeterBlock>(outputChannel, std::nullopt);
    outputMeter->layoutType = MeterLayoutType::output;
    channelOutputBlock = std::make_shared<ChannelOutputBlock>(outputChannel, index);
  }
  addSubview(channelInputBlock);
  addSubview(channelHeader);
  addSubview(inputMeter);
  // The output blocks must follow the input blocks here, since layout takes outputHeader as the
  // start of the output half.
  blocks = {channelHeader, inputMeter, channelInputBlock};
  if (outputChannel) {
    addSubview(outputHeader);
    addSubview(outputMeter);
    addSubview(channelOutputBlock);
    blocks.push_back(outputHeader);
    blocks.push_back(outputMeter);
    blocks.push_back(channelOutputBlock);
  }
}

void IOChannelStripView::layout() {
  // Meters are resized before the stacking below reads their heights. A column without an output
  // has a null outputMeter, which is skipped.
  for (MeterBlock* meter : {inputMeter.get(), static_cast<MeterBlock*>(outputMeter.get())}) {
    if (!meter) continue;
    meter->resizeToMixer();
    meter->setMeterHeight(meter->frame().size.height);
  }
  CGFloat y = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    CustomNSView* block = blocks[i].get();
    // With heights of 20, 100 and 200 for the visible input blocks, y is 342 here: the separator
    // takes 341 to 342 and the output header starts at 343. This runs before the hidden check, so
    // a hidden output header still gets its separator.
    if (block == outputHeader.get()) {
      separatorYPos = y - 1;
      y += 1;
    }
    if (block->isHidden()) continue;
    block->setFrameOrigin(NSPoint(block->firstInDevice ? 0 : 1, y));
    // The first block adds no gap, so the next one touches it; later blocks leave one point below
    // them.
    y += block->frame().size.height + (i > 0 ? 1 : 0);
  }
  const bool master = channel && channel->hardwareType == HardwareChannelType::isMaster;
  setFrameSize(NSSize(master ? ui::masterChannelStripWidth : ui::channelStripWidth, y));
  const bool isOffline = channelblocks::UnitIsOffline(channel.get());
  if (isOffline != offline()) setOffline(isOffline);
  CustomNSView::layout();
}

// Only the band behind the input header and the separator are painted; elsewhere the layer's black
// background shows, including in the one-point gaps.
void IOChannelStripView::drawRect(const NSRect&) {
  NSColor::rgb255(37, 37, 40).setFill();
  NSRectFill(NSRect(0, 0, frame().size.width, channelHeader ? channelHeader->frame().size.height : 20));
  if (outputHeader) {
    NSColor::rgb255(122, 122, 134).setFill();
    NSRectFill(NSRect(0, separatorYPos, frame().size.width, 1));
  }
}
