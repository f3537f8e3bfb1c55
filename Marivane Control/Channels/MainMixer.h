#pragma once
// The main-mix block of a mixer strip (mixer 1): the fader with its typed
// level read-out, the pan, mute, solo (with solo safe), the stereo link
// and the strip's name. The master strip's block is wider and shows the
// master fader, its mute, the main bus meter and two captions instead.
//
// MixerCover lies over the block while the mixer 1 view button is off: the
// block keeps its place and looks empty, and clicks stop at the cover.
//
// Every control writes through the channel's wrappers and shows the unit's
// value once the change comes back; a control whose property has no value
// (or that the channel lacks) is hidden and does nothing. Main thread only.

#include <memory>
#include <string>
#include <vector>

#include "AudioChannel.h"
#include "ButtonVariants.h"
#include "CustomButton.h"
#include "CustomImageButton.h"
#include "CustomNSView.h"
#include "CustomSlider.h"
#include "CustomTextView.h"
#include "Meter.h"
#include "ui/WindowSystem.h"

class MixerCover : public NSView {
 public:
  explicit MixerCover(const NSRect& frame = NSZeroRect) : NSView(frame) {}
  // (37, 37, 40) over what is asked.
  void drawRect(const NSRect& dirtyRect) override;
  void mouseDown(NSEvent*) override {}
  void mouseDragged(NSEvent*) override {}
  void mouseUp(NSEvent*) override {}
  void mouseEntered(NSEvent*) override {}
  void mouseExited(NSEvent*) override {}
  void rightMouseDown(NSEvent*) override {}
  void rightMouseUp(NSEvent*) override {}
  bool acceptsFirstMouse(NSEvent*) override { return true; }
};

class MainMixer : public CustomNSView, public CustomButtonListener, public CustomSliderListener {
 public:
  static constexpr CGFloat kHeight = 280;
  MainMixer(const std::shared_ptr<AudioInputChannel>& _channel, int index);

  int channelIndex = 0;
  std::shared_ptr<TripleCustomButton> muteButton;
  std::shared_ptr<TripleCustomButton> soloButton;
  std::shared_ptr<CustomImageButton> monoStereoButton;
  std::shared_ptr<FaderSlider> faderSlider;
  std::shared_ptr<PanSlider> panSlider;
  std::shared_ptr<CustomTextView_Gain> faderLabel;
  // The strip's name; on the master strip the top caption (the master's
  // name), with "Master" fixed below the fader.
  std::shared_ptr<CustomTextView> nameLabel;
  std::shared_ptr<CustomTextView> masterLabel;
  std::shared_ptr<AudioInputChannel> channel;
  // The master strip's main bus meter.
  std::shared_ptr<Meter> meter;
  std::shared_ptr<MixerCover> mixerCover;
  std::shared_ptr<NSImageView> background;

  bool isMasterStrip() const { return master_; }
  // Registers the change closures, then hardwareSync.
  void populate();
  // The model's values into the controls.
  void hardwareSync();
  void buttonClicked(CustomButton* sender) override;
  void sliderChanged(CustomSlider* sender) override;
  // The typed level: a finite number other than -999, held to -60 ... +6 dB.
  void faderLabelAction();
  // The typed name (and, from the left strip of a linked pair, the
  // partner's).
  void nameLabelAction();
  void checkLabel(const std::optional<std::string>& text, NSTextField& label);
  // Lays the mixer page out again.
  void updateLayout();
  // The block fills its whole rectangle: what lies under it is not painted
  // again when one of its controls changes. A press on its background
  // still moves the window as before.
  bool isOpaque() const override { return true; }
  bool mouseDownCanMoveWindow() const override { return true; }
  void drawRect(const NSRect& dirtyRect) override;
  bool isFlipped() const override { return true; }

 private:
  bool master_ = false;
  // The channel's mixer 1 wrappers, or null.
  std::shared_ptr<SliderPropertyProtocol> fader();
  std::shared_ptr<SliderPropertyProtocol> pan();
  std::shared_ptr<mixerMutePropertyProtocol> mute();
  std::shared_ptr<AudioInputChannel> partner();
  std::string stripName();
};

namespace mixerblocks {
// Entry `index` of a wrapper list, or null beyond its end.
template <class T>
std::shared_ptr<T> Entry(const std::vector<std::shared_ptr<T>>& list, int index) {
  return index >= 0 && static_cast<std::size_t>(index) < list.size() ? list[static_cast<std::size_t>(index)] : nullptr;
}
// A mute button's look and colours (also the master's).
void StyleMuteButton(TripleCustomButton& button);
// A slider's shown position from the model; hidden without one.
void ShowPosition(CustomSlider& slider, const std::optional<double>& position);
// A mute button's index from the model's state; hidden without one.
void ShowMute(TripleCustomButton& button, const std::shared_ptr<mixerMutePropertyProtocol>& mute);
// Whether the last release on the button held Command.
bool CommandHeld(const CustomButton& button);
// The cap rectangle a fader or pan draws its cap image in.
void FitCap(FaderSlider& fader);
void FitCap(PanSlider& pan);
// The fader's cap image by name; nothing when it shows that one already.
void ShowCap(FaderSlider& fader, const std::string& name);
// The value bubble at the control.
void ShowTooltip(const std::optional<double>& value, NSView& view);
}  // namespace mixerblocks
