#pragma once
// The block of a mixer strip for one further mixer (mixer 2, 3, 4; the last
// of a strip's blocks the FX send): pan, fader and mute of that mix, the
// tracks in the mix's colour. On the master strip: the mix's name, its bus
// meter, fader and mute, no pan. A control whose property has no value, or
// whose mix the channel lacks, is hidden and does nothing. Main thread
// only.

#include <memory>
#include <string>

#include "AudioChannel.h"
#include "ButtonVariants.h"
#include "CustomNSView.h"
#include "CustomSlider.h"
#include "CustomTextView.h"
#include "Meter.h"
#include "ui/WindowSystem.h"

class ChannelAux : public CustomNSView, public CustomButtonListener, public CustomSliderListener {
 public:
  static constexpr CGFloat kHeight = 100;
  ChannelAux(const std::shared_ptr<AudioInputChannel>& _channel, int _mixerIndex);

  CGFloat componentHeight = kHeight;
  std::shared_ptr<TripleCustomButton> muteButton;
  std::shared_ptr<FaderSlider> faderSlider;
  std::shared_ptr<PanSlider> panSlider;
  std::shared_ptr<AudioInputChannel> channel;
  // The master strip's bus meter of this mix.
  std::shared_ptr<Meter> meter;
  // The master strip's caption (the mix's name); never shown elsewhere.
  std::shared_ptr<NSTextField> nameLabel;
  std::shared_ptr<NSImageView> background;
  int mixerIndex = 1;

  // Makes the block the FX send: its caption and red tracks.
  void setAuxType();
  // Registers the change closures of the block's mix, then hardwareSync.
  void populate();
  void hardwareSync();
  void buttonClicked(CustomButton* sender) override;
  void sliderChanged(CustomSlider* sender) override;
  void drawRect(const NSRect& dirtyRect) override;
  bool isFlipped() const override { return true; }

 private:
  bool master_ = false;
  std::shared_ptr<SliderPropertyProtocol> fader();
  std::shared_ptr<SliderPropertyProtocol> pan();
  std::shared_ptr<mixerMutePropertyProtocol> mute();
};
