#pragma once
// A strip's main-mix block: for now its background, the fader value and
// strip name fields, the mono/stereo button and the cover that the mixer
// 1 view button lays over it.

#include <memory>

#include "AudioChannel.h"
#include "CustomButton.h"
#include "CustomNSView.h"
#include "Meter.h"

class MainMixer : public CustomNSView {
 public:
  static constexpr CGFloat kHeight = 280;
  MainMixer(const std::shared_ptr<AudioInputChannel>& channel, int index);

  std::weak_ptr<AudioInputChannel> channel;
  std::shared_ptr<NSTextField> faderLabel;
  std::shared_ptr<NSTextField> nameLabel;
  std::shared_ptr<CustomButton> monoStereoButton;
  std::shared_ptr<NSView> mixerCover;
  // The master strip's bus meter (fed only there).
  std::shared_ptr<Meter> meter;

  bool isFlipped() const override { return true; }
};
