#pragma once
// The mixer page's row-label column: a mixer view button per mix after the
// main mix ("Mixer 2" ... "FX Send"), each showing or hiding that mix in
// every strip.

#include <memory>
#include <vector>

#include "ButtonVariants.h"
#include "ChannelHeader.h"
#include "CustomButton.h"
#include "CustomNSView.h"

class MixerSidebar : public CustomNSView, public CustomButtonListener {
 public:
  MixerSidebar();

  std::shared_ptr<ChannelHeader> header;
  std::vector<std::shared_ptr<SquareCircleButton>> mixerButtons;
  std::vector<std::shared_ptr<CustomButton>> preButtons;

  // Rebuilds the buttons from the first device's mixers.
  void populate();
  void layout() override;
  // A mixer view button: the mix's blocks hide or show on every strip, the
  // page and the window are laid out, the open snapshot re-checked.
  void buttonClicked(CustomButton* sender) override;
  bool isFlipped() const override { return true; }
};
