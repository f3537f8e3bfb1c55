#pragma once
// The settings block of one output channel at the bottom of an I/O page
// column: the analog level menu, the trim knob with its value field and
// the digital reference menu, each shown while its property has a value.
// Command on a menu choice sets every output of the unit that offers the
// choice; Option resets the trim, Option-Command every output trim of the
// unit. Main thread only.

#include <memory>

#include "AudioChannel.h"
#include "CustomButton.h"
#include "CustomMenuButton.h"
#include "CustomNSView.h"
#include "CustomSlider.h"
#include "CustomTextView.h"

class ChannelOutputBlock : public CustomNSView, public CustomButtonListener, public CustomSliderListener {
 public:
  ChannelOutputBlock(const std::shared_ptr<AudioOutputChannel>& _channel, int _channelIndex);

  std::shared_ptr<CustomMenuButton> outputTypeButton;
  std::shared_ptr<CustomMenuButton> digitalReferenceButton;
  std::shared_ptr<CustomTextView_Gain> label;
  std::shared_ptr<CustomSlider> gainKnob;
  std::shared_ptr<AudioOutputChannel> channel;
  int channelIndex = 0;

  void hardwareSync();
  void drawRect(const NSRect& dirtyRect) override;
  bool isFlipped() const override { return true; }

  void buttonClicked(CustomButton* sender) override;
  void sliderChanged(CustomSlider* sender) override;
  void labelAction();

 private:
  bool helpRegionsWanted() const;
  void resetTrim(bool everyOutput);
};
