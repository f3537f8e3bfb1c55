#pragma once
// The settings block of one input channel on the I/O page: the input-type
// menu, the gain or trim knob with its value field, the digital reference
// menu and six switches (48 V, group, soft limit, polarity, high-pass,
// insert); for a channel whose optical format can be chosen, a caption and
// that menu in the knob's place. A control shows while its property has a
// value. Every control writes through the channel's wrappers and shows the
// unit's value once the change comes back. Main thread only.

#include <memory>

#include "AudioChannel.h"
#include "CustomButton.h"
#include "CustomMenuButton.h"
#include "CustomNSView.h"
#include "CustomSlider.h"
#include "CustomTextView.h"
#include "ui/WindowSystem.h"

class ChannelInputBlock : public CustomNSView, public CustomButtonListener, public CustomSliderListener {
 public:
  ChannelInputBlock(const std::shared_ptr<AudioInputChannel>& _channel, int _channelIndex);

  std::shared_ptr<CustomMenuButton> inputSelectButton;
  std::shared_ptr<CustomMenuButton> digitalReferenceButton;
  std::shared_ptr<CustomTextView_Gain> label;
  std::shared_ptr<CustomSlider> gainKnob;
  std::shared_ptr<CustomButton> phantomPowerButton;
  std::shared_ptr<CustomButton> groupButton;
  std::shared_ptr<CustomButton> softLimitButton;
  std::shared_ptr<CustomButton> phaseInvertButton;
  std::shared_ptr<CustomButton> highPassButton;
  std::shared_ptr<CustomButton> insertButton;
  std::shared_ptr<NSText> opticalInFormatLabel;
  std::shared_ptr<CustomMenuButton> opticalInFormatButton;
  std::shared_ptr<AudioInputChannel> channel;
  int channelIndex = 0;

  // Every bound value into the controls, and their visibility.
  void hardwareSync();
  void drawRect(const NSRect& dirtyRect) override;
  bool isFlipped() const override { return true; }

  void buttonClicked(CustomButton* sender) override;
  void sliderChanged(CustomSlider* sender) override;
  // The value field's action: the typed gain or trim.
  void labelAction();

 private:
  // A region over the control's frame, unless the channel is a playback or
  // master channel.
  void addHelpRegion(const std::string& key, const NSView& control);
  void registerChanges();
  bool gainMode();
  void menuChosen(CustomMenuButton* button);
  void resetTrim(bool everyInput);

  // The channel's unit was gone when the block was made: nothing shows.
  bool unitGone_ = false;
};
