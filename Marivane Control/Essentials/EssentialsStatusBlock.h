#pragma once
// A unit's title block in the Essentials window: the model icon, the name
// line ("Marivane I/O", "A Marivane I/O", "B Marivane I/O") and, on the
// first unit's block only, the button that turns the window between its
// horizontal and vertical arrangement.

#include <memory>

#include "CustomImageButton.h"
#include "EssentialsBlockView.h"

class AudioDevice;

class EssentialsStatusBlock : public EssentialsBlock, public CustomButtonListener {
 public:
  EssentialsStatusBlock();

  // On: horizontal.
  std::shared_ptr<CustomImageButton> alignmentButton;
  std::shared_ptr<NSText> deviceLabel;
  std::shared_ptr<NSImage> iconImage;
  std::weak_ptr<AudioDevice> master;
  CGFloat imageAlpha = 1;
  // How often the block has synchronised (the change callbacks count).
  int syncCount = 0;

  // Binds the block to the unit, follows its master-device choice and
  // clock-status text, and synchronises.
  void populate(const std::shared_ptr<AudioDevice>& device);
  // The name line and the icon from the unit.
  void hardwareSync();
  void setAlphaForImage(CGFloat alpha);

  void buttonClicked(CustomButton* sender) override;
  void layout() override;
  void drawRect(const NSRect& dirtyRect) override;
};
