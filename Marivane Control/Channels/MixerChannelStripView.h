#pragma once
// One column of the mixer page: the header with the channel's name, the
// input meter block, one block per further mixer (the FX send on top) and
// the main-mix block, stacked from the top. The mixer view buttons hide an
// aux block or cover the main mix; an offline unit's strip is covered.
// Main thread only.

#include <memory>
#include <vector>

#include "AudioChannel.h"
#include "ChannelAux.h"
#include "ChannelBlockView.h"
#include "CustomButton.h"
#include "CustomNSView.h"
#include "MainMixer.h"
#include "MeterBlock.h"

class MixerChannelStripView : public CustomNSView {
 public:
  MixerChannelStripView(const std::shared_ptr<AudioInputChannel>& channel, int index);

  std::shared_ptr<MeterBlock> inputMeter;
  std::shared_ptr<MainMixer> mainMixer;
  std::vector<std::shared_ptr<ChannelAux>> channelAux;
  std::shared_ptr<ChannelHeader> channelHeader;
  // Header, meter, the aux blocks from the last to the first, main mix.
  std::vector<std::shared_ptr<CustomNSView>> blocks;
  std::shared_ptr<AudioInputChannel> channel;
  int channelIndex = 0;

  void layout() override;
  // A mixer view button: index 0 covers the main mix, 1-4 hide or show an
  // aux block; then a layout.
  void hideChannelBlock(CustomButton* button);
  void drawRect(const NSRect& dirtyRect) override;
  bool isFlipped() const override { return true; }
};
