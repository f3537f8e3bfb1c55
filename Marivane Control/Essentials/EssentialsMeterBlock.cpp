/*
 * Shows a group of inputs as a title above a row of meters, and sorts optical inputs by port
 * format. addChannel fills the block: it stores the channel, registers for its changes, adds a
 * meter, then refreshes the title and the layout. A reported change runs hardwareSync, which asks
 * OpticalFormat and rewrites the title. The numbers in the title come from startChannelIndx and
 * endChannelIndx, so these must be set before setBlockLabel runs.
 */
#include "EssentialsMeterBlock.h"

#include <cmath>

#include "AudioChannel.h"
#include "AudioDevice.h"
#include "ShellServices.h"
#include "UIConstants.h"

namespace essentials {

std::optional<OpticalPortFormat> OpticalFormat(AudioInputChannel& channel) {
  auto flag = channel.opticalIsSPDIF();
  const std::optional<bool> spdif = flag ? flag->value() : std::nullopt;
  // An empty result differs from NA: it means no S/PDIF flag could be read, and hardwareSync then
  // leaves the title alone.
  if (!spdif) return std::nullopt;
  if (*spdif) return OpticalPortFormat::SPDIF;
  auto owner = std::dynamic_pointer_cast<AudioDevice>(channel._owner.lock());
  if (!owner) return OpticalPortFormat::NA;
  auto rate = owner->sampleRate();
  auto nominalWrapper = rate ? rate->nominalRate() : nullptr;
  const std::optional<Float64> nominal = nominalWrapper ? nominalWrapper->value() : std::nullopt;
  // A rate that is no finite number has no whole-number value to sort by.
  if (!nominal || !std::isfinite(*nominal)) return OpticalPortFormat::NA;
  // The fraction is dropped before comparing: 44100 and 48000.5 give ADAT, 88200 gives SMUX,
  // 192000 gives NA.
  const double whole = std::trunc(*nominal);
  if (whole <= 48000) return OpticalPortFormat::ADAT;
  if (whole <= 96000) return OpticalPortFormat::SMUX;
  return OpticalPortFormat::NA;
}

}  // namespace essentials

EssentialsMeterBlock::EssentialsMeterBlock(MeterBlockType _meterBlockType, int startIndex)
    : channelIndex(startIndex), meterBlockType(_meterBlockType) {
  descriptor = "essentialsMeterBlock";
  setFrameSize(NSSize(ui::eBlockWidth, ui::eBlockHeight));
  // Built from the member defaults, this reads "A 0-0" until setBlockLabel writes a title.
  channelLabel = essentials::TitleField(
      NSRect(0, -2, frame().size.width, 16),
      deviceID + " " + std::to_string(startChannelIndx) + "-" + std::to_string(endChannelIndx), false);
  addSubview(channelLabel);
}

void EssentialsMeterBlock::addChannel(const std::shared_ptr<AudioInputChannel>& channel, MeterType mType) {
  // A null channel is stored too and still gets a meter below, so index i means the same input in
  // channels and meters.
  channels.push_back(channel);
  ws::WeakRef<EssentialsMeterBlock> weakSelf(this);
  auto sync = [weakSelf] {
    if (EssentialsMeterBlock* block = weakSelf.get()) block->hardwareSync();
  };
  if (channel) {
    if (auto flag = channel->opticalIsSPDIF()) flag->addChangeNotificationForName(kEssentialsListenerKey, sync);
    if (auto name = channel->topLabel()) name->addChangeNotificationForName(kEssentialsListenerKey, sync);
  }
  addMeter(mType);
  hardwareSync();
  layout();
}

void EssentialsMeterBlock::addMeter(MeterType mType) {
  auto m = std::make_shared<Meter>(mType);
  meters.push_back(m);
  addSubview(m);
}

void EssentialsMeterBlock::setBlockLabel(const std::string& letter, MeterBlockType type,
                                         std::optional<OpticalPortFormat> format) {
  deviceID = letter;
  std::string kind;
  std::string range = " " + std::to_string(startChannelIndx) + "-" + std::to_string(endChannelIndx);
  switch (type) {
    case MeterBlockType::isDigital:
      kind = "Digital";
      break;
    case MeterBlockType::isAnalog:
      kind = "Analog";
      break;
    case MeterBlockType::isOptical:
      kind = "AES-";
      // An optical title names the format in place of the channel range; a missing format reads as
      // N/A.
      range.clear();
      switch (format.value_or(OpticalPortFormat::NA)) {
        case OpticalPortFormat::SPDIF: kind += "S/PDIF"; break;
        case OpticalPortFormat::ADAT: kind += "ADAT"; break;
        case OpticalPortFormat::SMUX: kind += "SMUX"; break;
        case OpticalPortFormat::NA: kind += "N/A"; break;
      }
      break;
  }
  const std::size_t devices = essentials::Devices().size();
  // The unit letter appears only with two or more units: "Analog 1-8" alone, "B Analog 1-8" or "B
  // AES-ADAT" in a larger system.
  channelLabel->setStringValue(devices < 2 ? kind + range : deviceID + " " + kind + range);
}

void EssentialsMeterBlock::hardwareSync() {
  for (const auto& channel : channels) {
    if (!channel) continue;
    const std::optional<OpticalPortFormat> format = essentials::OpticalFormat(*channel);
    if (!format) continue;
    // If several channels have a format, the last one decides the title. Passing deviceID to a
    // method that assigns to it is harmless, as a string survives self-assignment.
    setBlockLabel(deviceID, meterBlockType, format);
  }
}

void EssentialsMeterBlock::layout() {
  CGFloat x0 = std::trunc(sideMargin);
  CGFloat divisor = 8;
  if (meterBlockType == MeterBlockType::isDigital) divisor = 4;
  if (meterBlockType == MeterBlockType::isOptical) {
    divisor = 5;
    x0 = 4;
  }
  // At a width of 100 the step is 12 for analog (12.5 cut), 25 for digital and 20 for optical, so
  // the third analog meter starts at 2 * 12 + 5 = 29.
  const CGFloat step = std::trunc(frame().size.width / divisor);
  for (std::size_t i = 0; i < meters.size(); ++i) {
    meters[i]->setFrameOrigin(NSPoint(static_cast<CGFloat>(i) * step + x0, 22));
    meters[i]->setHeights(100);
  }
}

void EssentialsMeterBlock::drawRect(const NSRect& dirtyRect) { drawBlockBackground(dirtyRect); }
