#pragma once
// A monitor output of a unit in the Essentials window ("Main", "HP",
// "A HP" ...): source pop-up, level knob, mute, dim and sum to mono, an
// output icon and a stereo meter.

#include <memory>
#include <string>

#include "EssentialsBlockView.h"
#include "ZelnarModelTypes.h"

class MonitorControl;
class CoreAudioNestedProperty;

class EssentialsMonitorBlock : public EssentialsBlock, public CustomButtonListener, public CustomSliderListener {
 public:
  EssentialsMonitorBlock(std::shared_ptr<MonitorControl> _monitor, int index);

  std::shared_ptr<MonitorControl> monitor;
  int channelIndex = 0;
  std::shared_ptr<CustomTextView> channelLabel;
  std::shared_ptr<NSImage> micImage;
  std::shared_ptr<CustomMenuButton> inputSelectButton;
  std::shared_ptr<CustomSlider> gainKnob;
  std::shared_ptr<CustomButton> muteButton, dimButton, sumButton;
  // Not read by the block.
  CGFloat textSize = 9;

  // Copies the monitor's cached state into the controls without reporting.
  void hardwareSync();
  // The five help regions, keyed by the kind of output and its index.
  void defineHelpRegions(MonitorControlType type, int monitorIndex);

  void buttonClicked(CustomButton* sender) override;
  void sliderChanged(CustomSlider* sender) override;
  void drawRect(const NSRect& dirtyRect) override;

 private:
  // The source the pop-up shows and sets now, or none.
  std::shared_ptr<CoreAudioNestedProperty> activeSource();
  // The level range in dB, (-64, 0) while unknown.
  std::pair<double, double> levelRange();
};
