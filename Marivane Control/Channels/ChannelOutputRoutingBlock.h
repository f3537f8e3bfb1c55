#pragma once
// The source line of one output pair on the I/O page: a two-level menu of
// the sources the unit offers for the pair. Made for every output; only a
// block at an even column (the pair's left output) builds its menu. The
// button hides while the unit's main output mode takes the pair or the
// current source is unknown. Main thread only.

#include <memory>

#include "AudioChannel.h"
#include "CustomButton.h"
#include "CustomMenuButton.h"
#include "CustomNSView.h"

class ChannelOutputRoutingBlock : public CustomNSView, public CustomButtonListener {
 public:
  ChannelOutputRoutingBlock(const std::shared_ptr<AudioOutputChannel>& _channel, int _channelIndex);

  std::shared_ptr<CustomMenuButton> outputRoutingButton;
  std::shared_ptr<AudioOutputChannel> channel;
  int channelIndex = 0;

  void hardwareSync();
  // The offline cover follows the unit's UnitOffline value.
  void layout() override;
  void buttonClicked(CustomButton* sender) override;
  void drawRect(const NSRect& dirtyRect) override;
  bool isFlipped() const override { return true; }
};
