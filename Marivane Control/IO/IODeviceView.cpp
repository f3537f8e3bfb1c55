/*
 * Builds and places one unit's row of strips for the I/O page. populate() pairs the unit's inputs
 * with its outputs by position, makes a strip per pair and listens to the unit's offline property;
 * that listener does no more than ask for a new layout. layout() then sets the strips side by
 * side, sizes the row to them and reads the offline state afresh, so the state is decided in one
 * place. The row holds its unit weakly and treats a unit that has gone as offline.
 */
#include "IODeviceView.h"

#include <algorithm>

#include "AppGlobals.h"
#include "AudioChannel.h"
#include "UIConstants.h"

IOChannelStripView::IOChannelStripView(const std::shared_ptr<AudioChannel>& in,
                                       const std::shared_ptr<AudioChannel>& out, int index)
    : CustomNSView(NSRect(0, 0, ui::channelStripWidth, IODeviceView::kStripHeight)), input(in), output(out) {
  setWantsLayer(true);
  layer()->setBackgroundColor(NSColor::rgb255(26, 26, 28));
  channelHeader = std::make_shared<ChannelHeader>();
  channelHeader->setFrameSize(NSSize(ui::channelStripWidth - 2, ui::headerHeight));
  channelHeader->channelLabel->setFrame(
      NSRect(-3, ui::headerHeight * 0.5 - channelHeader->textSize * 0.5 - 2, ui::channelStripWidth + 4,
             channelHeader->textSize + 4));
  // A missing input, a channel of another class or an empty top label gives the numbered name:
  // index 0 becomes "IN 1".
  std::string name;
  if (auto channel = std::dynamic_pointer_cast<AudioInputChannel>(in)) {
    if (auto property = channel->topLabel()) name = property->value().value_or("");
  }
  channelHeader->channelLabel->setStringValue(name.empty() ? "IN " + std::to_string(index + 1) : name);
  addSubview(channelHeader);
  inputMeter = std::make_shared<MeterBlock>(in, true);
  inputMeter->layoutType = MeterLayoutType::input;
  // Emptied first, so that the meter offers its own level region as help and nothing else, or no
  // help at all if it has no such region.
  inputMeter->helpRegions.clear();
  if (inputMeter->meterHelpRegion) {
    inputMeter->meterHelpRegion->helpReferenceKey = "InputLevelMeter";
    inputMeter->helpRegions.push_back(*inputMeter->meterHelpRegion);
  }
  addSubview(inputMeter);
  if (out) {
    outputMeter = std::make_shared<OutputMeterBlock>(out, std::nullopt);
    outputMeter->layoutType = MeterLayoutType::output;
    addSubview(outputMeter);
  }
}

// The meters are fitted before the stacking because their heights decide where the next block
// starts. The point of gap is added after a meter, not after the name bar: with a bar of 30 and an
// input meter of 200, the input meter stands at 30 and the output meter at 231. Missing and hidden
// blocks take no height.
void IOChannelStripView::layout() {
  // The meters take the height the page leaves them; the blocks stack
  // under the name bar, each later one after a one-point gap.
  for (MeterBlock* block : {static_cast<MeterBlock*>(inputMeter.get()), static_cast<MeterBlock*>(outputMeter.get())}) {
    if (block) block->fitToPage();
  }
  CGFloat y = 0;
  int i = 0;
  for (NSView* block : {static_cast<NSView*>(channelHeader.get()), static_cast<NSView*>(inputMeter.get()),
                        static_cast<NSView*>(outputMeter.get())}) {
    if (block && !block->isHidden()) {
      // The name bar of a unit's first strip starts at the left edge; other bars, and the meters,
      // stand one point in.
      const bool first = block == channelHeader.get() && channelHeader->firstInDevice;
      block->setFrameOrigin(NSPoint(first ? 0 : 1, y));
      y += block->frame().size.height + (i > 0 ? 1 : 0);
    }
    ++i;
  }
  CustomNSView::layout();
}

IODeviceView::IODeviceView() : CustomNSView(NSZeroRect) {
  setWantsLayer(true);
  layer()->setBackgroundColor(NSColor::rgb255(26, 26, 28));
}

void IODeviceView::populate(const std::shared_ptr<AudioDevice>& unit) {
  // The strips have to leave the view as well as the list, or the old unit's strips would stay on
  // the page.
  for (const auto& strip : channelStrips) strip->removeFromSuperview();
  channelStrips.clear();
  outputRoutingBlocks.clear();
  unit_ = unit;
  if (!unit) return;
  std::vector<std::shared_ptr<AudioChannel>> inputs;
  for (const auto& channel : unit->inputChannels())
    if (channel->hardwareType != HardwareChannelType::isMaster) inputs.push_back(channel);
  const auto& outputs = unit->outputChannels();
  // The longer list decides: 8 inputs and 10 outputs make 10 strips, the last two without an
  // input.
  const std::size_t pairs = std::max(inputs.size(), outputs.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    auto strip = std::make_shared<IOChannelStripView>(i < inputs.size() ? inputs[i] : nullptr,
                                                      i < outputs.size() ? outputs[i] : nullptr,
                                                      static_cast<int>(i));
    channelStrips.push_back(strip);
    addSubview(strip);
    if (i > 0) channelStrips[i - 1]->channelHeader->channelLabel->setNextKeyView(strip->channelHeader->channelLabel.get());
  }
  // Closes the ring, so that tabbing on from the last name reaches the first.
  if (!channelStrips.empty())
    channelStrips.back()->channelHeader->channelLabel->setNextKeyView(
        channelStrips.front()->channelHeader->channelLabel.get());
  if (auto offline = unit->offline()) {
    // The listener may outlive the row, so it holds a weak reference and does nothing once the row
    // is gone.
    ws::WeakRef<IODeviceView> weakRow(this);
    offline->addChangeNotificationForName(kUIListenerKey, [weakRow] {
      if (IODeviceView* row = weakRow.get()) row->setNeedsLayout(true);
    });
  }
}

void IODeviceView::layout() {
  CGFloat x = 0;
  for (const auto& strip : channelStrips) {
    strip->setFrameOrigin(NSPoint(x, 0));
    strip->layout();
    x += strip->frame().size.width;
  }
  setFrameSize(NSSize(x, channelStrips.empty() ? 0 : kStripHeight));
  // Offline is assumed until a live unit reports a value of false; a missing property or value
  // counts as offline.
  bool isOffline = true;
  if (auto unit = unit_.lock()) {
    if (auto flag = unit->offline()) {
      const std::optional<bool> value = flag->value();
      isOffline = !value.has_value() || *value;
    }
  }
  if (isOffline != offline()) setOffline(isOffline);
  CustomNSView::layout();
}
