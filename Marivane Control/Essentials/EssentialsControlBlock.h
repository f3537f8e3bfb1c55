#pragma once
// The Essentials window's block of system-wide controls: the main output's
// source switch of the first unit, talkback (held, or latched with Command)
// and Mute All.

#include <memory>

#include "CustomImageButton.h"
#include "EssentialsBlockView.h"

class EssentialsControlBlock : public EssentialsBlock, public CustomButtonListener {
 public:
  EssentialsControlBlock();

  std::shared_ptr<CustomButton> sourceButton;
  // Reports its press and its release.
  std::shared_ptr<CustomImageMouseDownButton> talkbackButton;
  std::shared_ptr<CustomImageButton> muteOuputButton;

  // Follows the first unit's talkback and source switch; refreshes the
  // Mute All buttons. Run at the end of every population.
  void populate();
  // The talkback and source states into the buttons, without reporting.
  void hardwareSync();

  void buttonClicked(CustomButton* sender) override;
  // The buttons span the block less 10 points either side.
  void layout() override;
  void drawRect(const NSRect& dirtyRect) override;
};
