#pragma once
// The speaker sets of unit A in the Essentials window: one picture button
// per set; a click makes that set the only active one, a Command-click adds
// it to or removes it from the active sets. Two or three buttons by the
// main output mode; hidden for a mode without speaker sets.

#include <memory>

#include "CustomImageButton.h"
#include "EssentialsBlockView.h"

class CoreAudioSpeakerSetProperty;
class CoreAudioTripletProperty;

struct AltDimensions {
  static constexpr CGFloat buttonWidth = 40;
  static constexpr CGFloat buttonHeight = 22;
  static constexpr CGFloat buttonMargin = 7;
  static constexpr CGFloat topMargin = 38;
  static constexpr CGFloat rightMargin = 30;
};

class EssentialsAltBlock : public EssentialsBlock, public CustomButtonListener {
 public:
  EssentialsAltBlock(std::shared_ptr<CoreAudioSpeakerSetProperty> speakerSet,
                     std::shared_ptr<CoreAudioTripletProperty> withMainOutMode);

  std::shared_ptr<CustomTextView> channelLabel;
  std::shared_ptr<CustomImageButton> mainButton, alt1Button, alt2Button;
  std::shared_ptr<CoreAudioSpeakerSetProperty> speakerSetMask;
  std::shared_ptr<CoreAudioTripletProperty> mainOutMode;
  // The block draws no text with it.
  CGFloat textSize = 9;

  // The buttons, then the visibility, then a redraw.
  void hardwareSync();
  // Shows two or three buttons or hides the block; lays the superview out.
  void updateMainOutMode();
  // The buttons' states from the mask, without reporting.
  void updateSpeakerSetButtons();

  void buttonClicked(CustomButton* sender) override;
  void drawRect(const NSRect& dirtyRect) override;
};
