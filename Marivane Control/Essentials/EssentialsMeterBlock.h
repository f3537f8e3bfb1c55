#pragma once
// A group of a unit's inputs in the Essentials window: a titled row of
// meters ("Analog 1-8", "B Digital 9-16", "AES-ADAT" ...) of a unit without
// microphone preamplifiers.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CustomTextView.h"
#include "EssentialsBlockView.h"
#include "ZelnarModelTypes.h"

class AudioInputChannel;

class EssentialsMeterBlock : public EssentialsBlock {
 public:
  EssentialsMeterBlock(MeterBlockType _meterBlockType, int startIndex);

  std::vector<std::shared_ptr<AudioInputChannel>> channels;
  int channelIndex = 0;
  MeterBlockType meterBlockType = MeterBlockType::isAnalog;
  // One meter per channel, same order.
  std::vector<std::shared_ptr<Meter>> meters;
  CGFloat sideMargin = 5;
  std::shared_ptr<CustomTextView> channelLabel;
  // The channel numbers the title shows.
  int startChannelIndx = 0;
  int endChannelIndx = 0;
  // The unit letter.
  std::string deviceID = "A";
  // Unused by the group.
  std::shared_ptr<NSImage> micImage;
  CGFloat textSize = 9;

  // Adds a channel with a meter of that type and follows its name and
  // S/PDIF flag.
  void addChannel(const std::shared_ptr<AudioInputChannel>& channel, MeterType mType);
  void addMeter(MeterType mType);
  // Stores the unit letter and writes the title.
  void setBlockLabel(const std::string& letter, MeterBlockType type, std::optional<OpticalPortFormat> format);
  // Recomputes the title from the channels' cached values.
  void hardwareSync();

  // Places the meters in a row under the title.
  void layout() override;
  void drawRect(const NSRect& dirtyRect) override;
};

namespace essentials {
// The optical port format of an input: S/PDIF by its flag, else by the
// sample rate (ADAT to 48 kHz, SMUX to 96 kHz, N/A above or unknown).
std::optional<OpticalPortFormat> OpticalFormat(AudioInputChannel& channel);
}  // namespace essentials
