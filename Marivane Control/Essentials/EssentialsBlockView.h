#pragma once
// The blocks of the Essentials window: the common block base and the
// channel block of a microphone-preamplifier input (name, input type, gain
// knob and read-out, a mono meter and six small toggles).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CustomButton.h"
#include "CustomMenuButton.h"
#include "CustomSlider.h"
#include "CustomTextView.h"
#include "Meter.h"
#include "ui/WindowSystem.h"

class AudioDevice;
class AudioInputChannel;

// The side of the Essentials blocks' small square buttons, in points.
inline constexpr int smallButtonSize = 10;

// The owner tag under which the blocks register their change callbacks.
inline constexpr const char* kEssentialsListenerKey = "PravenaControl";

// What every block of the Essentials window shares: a flipped coordinate
// system, a background that drags the window, and the bookkeeping the
// window, its layout and the meter refresh read.
class EssentialsBlock : public CustomNSView {
 public:
  // An empty frame; the block is sized by its own constructor or by
  // setDimensions.
  EssentialsBlock();

  // The block belongs to the second unit (or to any later one).
  bool isSecondDevice = false;
  // The place of the block's unit in the device list (0: unit A); its
  // row or column in the Essentials window.
  std::size_t unit = 0;
  // The one meter the refresh feeds for this block (channel and monitor
  // blocks only).
  std::shared_ptr<Meter> meter;
  bool isSpeakerSetBlock = false;

  bool isFlipped() const override { return true; }
  bool mouseDownCanMoveWindow() const override { return true; }

  // 100 x 128, 15 points wider with `wide` and 15 taller with `vertical`;
  // lays the block out at once.
  void setDimensions(bool wide, bool vertical);

  // Shows the text in the field, an empty one without a value.
  static void checkLabel(const std::optional<std::string>& value, NSTextField& label);

 protected:
  // The dark background and the black title strip along the top.
  void drawBlockBackground(const NSRect& dirtyRect) const;
  // Appends a visible help region over the control's frame.
  void addHelpRegion(const std::string& key, const NSView& control);
  // Sets a toggle from a model flag without reporting: hidden without a
  // value.
  static void check(std::optional<bool> value, CustomButton& button);
};

namespace essentials {
// A small square toggle of a block, in its look.
std::shared_ptr<CustomButton> SmallToggle(NSPoint origin, const NSColor& onColor, const std::string& tooltip);
// A one-line white title field at the top of a block.
std::shared_ptr<CustomTextView> TitleField(const NSRect& frame, const std::string& text, bool editable);
// The application's device list (unit A first), empty without a shell.
std::vector<std::shared_ptr<AudioDevice>> Devices();
// Its first device, or null.
std::shared_ptr<AudioDevice> FirstDevice();
// The decimal text of a whole number of decibels.
std::string WholeNumberText(double value);
}  // namespace essentials

// One analog input of a unit with microphone preamplifiers.
class EssentialsChannelBlock : public EssentialsBlock,
                               public CustomButtonListener,
                               public CustomSliderListener,
                               public NSTextFieldDelegate {
 public:
  EssentialsChannelBlock(std::shared_ptr<AudioInputChannel> _channel, int index);

  std::shared_ptr<AudioInputChannel> channel;
  // The channel's position in its unit's input list.
  int channelIndex = 0;
  std::shared_ptr<CustomTextView> channelLabel;
  std::shared_ptr<CustomTextView_Gain> gainLabel;
  std::shared_ptr<NSImage> micImage;
  // Kept empty; nothing reads it.
  std::vector<std::string> allEnteredText;
  std::shared_ptr<CustomMenuButton> inputSelectButton;
  std::shared_ptr<CustomSlider> gainKnob;
  std::shared_ptr<CustomButton> phantomPowerButton, softLimitButton, groupButton, phaseInvertButton, hiPassButton,
      insertButton;
  // Set once (an even index); nothing reads them.
  bool isLeft = true;
  CGFloat textSize = 9;

  // Copies the channel's cached state into the controls, reporting
  // nothing and writing nothing.
  void hardwareSync();

  void buttonClicked(CustomButton* sender) override;
  void sliderChanged(CustomSlider* sender) override;
  // Return in the name field: writes the name.
  void channelLabelAction();
  // Return in the read-out: applies the typed gain.
  void gainLabelAction();
  // Any other end of editing applies the edit.
  void controlTextDidEndEditing(const NSNotification& notification) override;

  void drawRect(const NSRect& dirtyRect) override;

 private:
  // Hands the keyboard back to the Essentials view.
  void endEditing();
};
