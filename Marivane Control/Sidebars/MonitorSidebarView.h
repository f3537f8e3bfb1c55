#pragma once
// The monitor section: the right-hand column of the main window. From the
// top: a header, the monitor meters, the headphone blocks of units A and B,
// the speaker-set selector and unit A's main output block. The blocks stand
// at the bottom; the meters take the height that is left. Every block writes
// through the model and shows what the unit took, and covers itself while
// its unit is offline.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CustomButton.h"
#include "CustomImageButton.h"
#include "CustomMenuButton.h"
#include "CustomNSView.h"
#include "CustomSlider.h"
#include "MonitorMeterBlock.h"
#include "ZelnarModelTypes.h"
#include "hal/AudioHardware.h"
#include "ui/WindowSystem.h"

class AudioDevice;
class CoreAudioNestedProperty;
class CoreAudioSpeakerSetProperty;
class CoreAudioTripletProperty;
class MonitorControl;
class MonitorControlWithAltSource;

namespace monitorsection {

// The attenuation bounds in dB the knob spans: lo at the knob's top, hi at
// its bottom. A range that cannot be read, or whose width is not positive
// and finite, spans 0 to 64 (-64 to 0 dB).
struct AttenuationSpan {
  double lo = 0;
  double hi = 64;
};
AttenuationSpan SpanOf(const std::optional<AudioValueRange>& range);
// The knob position of an attenuation (not clamped: the knob draws it
// clamped).
double KnobPosition(UInt32 attenuation, const AttenuationSpan& span);
// The level in dB a knob position asks for.
double LevelForKnob(double knob, const AttenuationSpan& span);
// The attenuation as the knob's text: "0", "-20".
std::string LevelText(UInt32 attenuation);
// Whether the unit at that index of the device list counts as offline: no
// such entry, no readable flag, or a set one.
bool UnitOffline(std::size_t deviceIndex);

}  // namespace monitorsection

// What the headphone and main output blocks share: the knob, the mute, dim
// and sum-to-mono toggles and the source menu, bound to one monitor output,
// and the unit's offline state.
class MonitorOutputBlock : public CustomNSView, public CustomButtonListener, public CustomSliderListener {
 public:
  bool hideForConfiguration = false;
  std::shared_ptr<NSImage> iconImage;
  std::shared_ptr<CustomSlider> gainKnob;
  std::shared_ptr<CustomButton> muteButton;
  std::shared_ptr<CustomButton> dimButton;
  std::shared_ptr<CustomButton> sumButton;
  std::shared_ptr<CustomMenuButton> inputSelectButton;
  std::shared_ptr<MonitorControl> monitor;
  int deviceIndex = 0;

  // The offline flag from the unit's state; asks for layout.
  virtual void updateOffline();
  // Copies the output's values into the controls; calls no listener.
  virtual void hardwareSync() = 0;

  // Mute, dim and sum to mono write the toggle's state; a mute click also
  // relights the Mute All buttons. Modifier keys mean nothing here.
  void buttonClicked(CustomButton* sender) override;
  // Writes the level the knob's value stands for.
  void sliderChanged(CustomSlider* slider) override;
  bool isFlipped() const override { return true; }

 protected:
  MonitorOutputBlock(std::shared_ptr<MonitorControl> control, int unitIndex, NSSize size, NSPoint origin);
  // The three toggles at y in the bottom row, with the blocks' shared look.
  void makeToggles(CGFloat y);
  void addToggles();
  // The source menu at `frame`, captioned "Playback 1-2".
  void makeSourceMenu(const NSRect& frame);
  // The level, focus and switch steps of a synchronisation; false when the
  // level cannot be read (the knob is hidden then).
  bool syncLevel();
  void syncSwitches();
  void syncFocus();
  // Shows the source's selection in the menu, or hides the menu without one.
  void syncSourceMenu(const std::shared_ptr<CoreAudioNestedProperty>& source);
  // The menu's chosen entry as the source's flat index.
  int chosenSourceIndex();
  // The change closures on the output's level, mute, dim and sum, the unit's
  // control focus and its offline flag.
  void registerOutputClosures();
  // Fills the menu from the output's source; refills (without registering
  // again) and synchronises when the source changes.
  void populateSourceMenu(bool registerClosure);
};

// One unit's headphone output.
class MonitorHeadphone : public MonitorOutputBlock {
 public:
  MonitorHeadphone(std::shared_ptr<MonitorControl> control, EOutputDisplaySetup displayConfiguration,
                   int unitIndex);

  CGFloat componentHeight = 120;
  std::string typeText = "HP1";

  void configureDisplay(EOutputDisplaySetup configuration);
  void hardwareSync() override;
  // Appends the five help regions: "HP1..." keys for "HP1", "HP2..." for any
  // other name.
  void defineHelpRegions(const std::string& name);
  void buttonClicked(CustomButton* sender) override;
  void drawRect(const NSRect& dirtyRect) override;
};

// Unit A's main output, with its alternate source.
class MonitorMain : public MonitorOutputBlock {
 public:
  MonitorMain(std::shared_ptr<MonitorControlWithAltSource> control, EOutputDisplaySetup displayConfiguration,
              int unitIndex, std::shared_ptr<CoreAudioTripletProperty> withMainOutMode);

  std::shared_ptr<CustomButton> sourceButton;
  std::shared_ptr<MonitorControlWithAltSource> mainMonitor;
  std::shared_ptr<CoreAudioTripletProperty> mainOutMode;

  void hardwareSync() override;
  void buttonClicked(CustomButton* sender) override;
  void drawRect(const NSRect& dirtyRect) override;
};

// The speaker-set selector of unit A's main output: one button per set. A
// plain click plays the set alone, a Command-click adds or removes it. The
// block hides itself unless the main output drives two or three sets.
class MonitorAlt : public CustomNSView, public CustomButtonListener {
 public:
  MonitorAlt(std::shared_ptr<CoreAudioTripletProperty> source, EOutputDisplaySetup displayConfiguration,
             int unitIndex, std::shared_ptr<CoreAudioSpeakerSetProperty> speakerSet,
             std::shared_ptr<CoreAudioTripletProperty> withMainOutMode);

  int deviceIndex = 0;
  std::shared_ptr<NSImage> iconImage;
  std::shared_ptr<CustomImageButton> mainButton;
  std::shared_ptr<CustomImageButton> alt1Button;
  std::shared_ptr<CustomImageButton> alt2Button;
  std::shared_ptr<CoreAudioTripletProperty> source;
  std::shared_ptr<CoreAudioSpeakerSetProperty> speakerSetMask;
  std::shared_ptr<CoreAudioTripletProperty> mainOutMode;

  void updateOffline();
  void updateMainOutMode();
  void updateSpeakerSetButtons();
  void hardwareSync();
  void buttonClicked(CustomButton* sender) override;
  void drawRect(const NSRect& dirtyRect) override;
  bool isFlipped() const override { return true; }

  // The set a Command-click on the button of bit `bit` leaves active, from
  // the active sets `current`: none when nothing would be left, or when the
  // current sets are not one of 1 to 7.
  static std::optional<UInt32> CommandClickResult(std::optional<UInt32> current, UInt32 bit);
};

// The column header: three labels over a zero height.
class MonitorHeader : public CustomNSView {
 public:
  MonitorHeader();

  bool hideForConfiguration = false;
  std::vector<std::shared_ptr<NSText>> channelLabels;
  CGFloat textSize = 10;
  std::optional<EOutputDisplaySetup> _displayConfiguration;
  bool isMultiUnit = false;

  void finishInitialization();
  void setHeaderText(const std::string&) {}
  void recenterText() {}
  bool isFlipped() const override { return true; }
};

class MonitorSidebar : public CustomNSView {
 public:
  // Builds the section from the device list (unit A first, at least one).
  explicit MonitorSidebar(const std::vector<std::shared_ptr<AudioDevice>>& devices);

  std::shared_ptr<MonitorHeader> monitorHeader;
  std::shared_ptr<MonitorMeterBlock> monitorMeterBlock;
  std::vector<std::shared_ptr<MonitorHeadphone>> monitorHeadphones;
  std::shared_ptr<MonitorAlt> monitorAlt;
  std::shared_ptr<MonitorMain> monitorMain;
  // The stacked blocks from the bottom: main, speaker sets, headphones.
  std::vector<std::shared_ptr<CustomNSView>> blocks;

  // Stacks the shown blocks from the bottom, gives the meters the rest of
  // the mixer page's height.
  void layout() override;
  // Shows or hides the block at the button's index (toggle on: shown).
  void hideChannelBlock(CustomButton* button);
  void drawRect(const NSRect& dirtyRect) override;
};
