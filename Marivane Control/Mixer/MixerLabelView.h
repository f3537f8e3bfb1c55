#pragma once
// The mixer page's row-label column, as wide as a strip and lined up with
// the strips' rows: the header bar, the meter row, one row per shown aux
// mix ("FX Send", "Mixer 4", "Mixer 3", "Mixer 2" from the top) with its
// "Pre" toggle, and the main-mix row ("Mixer 1", "Fader", "Mute | Solo",
// "Mono | Stereo") with the mixer view buttons. A Pre toggle feeds its aux
// mix pre- or post-fader on every unit; a view button shows or hides its
// mix in every strip of both units; "Channel View" opens and closes the
// mixer input window. The mixer visibility lives only in the view buttons.
// Main thread only.

#include <memory>
#include <vector>

#include "ButtonVariants.h"
#include "CustomButton.h"
#include "CustomNSView.h"
#include "ui/WindowSystem.h"

class CoreAudioMixPreFaderBool;
class MixerInputWindow;

class MixerSidebar : public CustomNSView, public CustomButtonListener {
 public:
  // Builds the fixed controls; the frame given is replaced by 74 x 300 at
  // the origin.
  explicit MixerSidebar(const NSRect& frame = NSZeroRect);
  ~MixerSidebar() override;

  std::shared_ptr<CustomButton> hideMixerInputButton;
  std::shared_ptr<MixerInputWindow> mixerInputWindow;
  std::shared_ptr<NSWindowController> mixerInputController;
  // Built, never shown.
  std::shared_ptr<NSText> meterLabel;
  std::shared_ptr<NSText> analogLevelLabel;
  std::shared_ptr<NSText> gainLabel;
  std::shared_ptr<NSText> inputSettingsLabel;
  // The main-mix row.
  std::shared_ptr<NSText> panLabel;
  std::shared_ptr<NSText> fadeLabel;
  std::shared_ptr<NSText> muteSoloLabel;
  std::shared_ptr<NSText> monoStereoLabel;
  // Entry k belongs to mixer k + 1.
  std::vector<std::shared_ptr<NSText>> mixerLabels;
  std::vector<std::shared_ptr<NSText>> preLabels;
  std::vector<std::shared_ptr<SquareCircleButton>> preButtons;
  std::vector<std::shared_ptr<NSText>> mixerButtonLabels;
  std::vector<std::shared_ptr<SquareCircleButton>> mixerButtons;
  double meterBlockHeight = 91;
  double inputBlockHeight = 151;
  // One aux or FX row.
  double auxBlockHeight = 101;
  // The meter row; each layout measures it on the first strip.
  CGFloat yOffset = 90;

  // Rebuilds the per-mixer controls for the first unit (every view button
  // on again), binds the Pre toggles to the units' pre-fader flags, then
  // synchronises, rebuilds the input panel and lays out.
  void populate();
  // The pre-fader flags into the Pre toggles; a flag that could not be
  // read hides its toggle until the next layout.
  void hardwareSync();
  // Places everything for the shown mixes and rebuilds the help regions.
  void layout() override;
  void drawRect(const NSRect& dirtyRect) override;
  // Opens the mixer input window under "Channel View", or closes it.
  void openmMixerInputWindow();
  // Hides the Channel View window and shows its button off, without a
  // report to the button's listeners.
  void closeMixerInputWindow();
  void buttonClicked(CustomButton* sender) override;
  bool isFlipped() const override { return true; }

 private:
  // The flags a change closure was registered on (each only once).
  std::vector<std::weak_ptr<CoreAudioMixPreFaderBool>> boundFlags_;
};
