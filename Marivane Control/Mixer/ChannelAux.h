#pragma once
// A strip's block of one further mixer (mixer 2, 3, 4, the last the FX
// send): for now its background and caption.

#include <memory>
#include <string>

#include "AudioChannel.h"
#include "CustomNSView.h"
#include "Meter.h"

class ChannelAux : public CustomNSView {
 public:
  static constexpr CGFloat kHeight = 100;
  ChannelAux(const std::shared_ptr<AudioInputChannel>& channel, int mixerIndex);

  // Makes the block the FX send.
  void setAuxType();

  std::weak_ptr<AudioInputChannel> channel;
  int mixerIndex = 1;
  std::shared_ptr<NSTextField> caption;
  // The master strip's bus meter (fed only there).
  std::shared_ptr<Meter> meter;

  bool isFlipped() const override { return true; }
};
