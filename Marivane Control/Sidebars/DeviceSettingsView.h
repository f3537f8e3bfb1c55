#pragma once
// The unit settings column of the main window: one panel per unit with the
// model icon, an identify button carrying the unit's name, the main output
// format and the four S/PDIF coax menus, "Insert Labels" (which opens the
// unit's insert-label panel) and, while the unit is offline, a trash button
// that removes it from the system. Every choice writes through the model;
// the change comes back from the audio server and the panel re-reads.
// Main thread only.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ChannelHeader.h"
#include "CustomImageButton.h"
#include "CustomMenuButton.h"
#include "CustomNSView.h"
#include "InsertsWindow.h"
#include "ZelnarModelTypes.h"

class AudioDevice;
class CoreAudioTripletProperty;

// A unit's connection state as its panel sees it is the model's
// DeviceState; Disconnected is never derived and counts as Online.

class DeviceSettingsView : public CustomNSView, public CustomButtonListener {
 public:
  static constexpr CGFloat kWidth = 130;
  static constexpr int kRowCount = 5;
  // The rows in construction order.
  enum Row { MainOutputFormat, Replaces12, Replaces34, Mirrors12, Mirrors34 };

  explicit DeviceSettingsView(const NSRect& frame = NSZeroRect);

  std::shared_ptr<AudioDevice> device;
  DeviceState deviceStatus = DeviceState::Online;
  CGFloat imageYPos = 0;
  std::shared_ptr<ChannelHeader> header;
  std::shared_ptr<NSImage> iconImage;
  std::shared_ptr<CustomButton> systemIDButton;
  std::shared_ptr<NSTextField> mainOutputFormatLabel;
  std::shared_ptr<CustomMenuButton> mainOutputFormatButton;
  std::shared_ptr<NSTextField> spdifCoaxReplaces1Label;
  std::shared_ptr<CustomMenuButton> spdifCoaxReplaces1;
  std::shared_ptr<NSTextField> spdifCoaxReplaces2Label;
  std::shared_ptr<CustomMenuButton> spdifCoaxReplaces2;
  std::shared_ptr<NSTextField> spdifCoaxMirrors1Label;
  std::shared_ptr<CustomMenuButton> spdifCoaxMirrors1;
  std::shared_ptr<NSTextField> spdifCoaxMirrors2Label;
  std::shared_ptr<CustomMenuButton> spdifCoaxMirrors2;
  std::shared_ptr<CustomButton> insertsButton;
  std::shared_ptr<CustomImageButton> trashDeviceButton;
  std::shared_ptr<InsertsWindow> insertsWindow;

  CustomMenuButton* rowButton(int r) const;
  NSTextField* rowLabel(int r) const;

  // Binds the panel to a unit, registers its change closures and syncs.
  void populate(const std::shared_ptr<AudioDevice>& unit);
  // Re-reads the unit and re-places every control.
  void hardwareSync();
  // The base layout, then the height: the lowest visible control + 10.
  void layout() override;
  void drawRect(const NSRect& dirtyRect) override;
  void buttonClicked(CustomButton* sender) override;
  // Opens the insert-label panel under its button, or closes it.
  void openInsertsWindow();
  bool isFlipped() const override { return true; }

  void addButtonAndLabel(CustomMenuButton& button, NSTextField& label, const std::string& text);
  // Places one row (or, without a label, one plain button) and registers
  // its help region while the button shows.
  void positionLabelButton(DeviceState state, NSTextField* label, CustomButton& button, CGFloat x, CGFloat y,
                           const std::string& helpKey);
  // Shows one row at its triplet's selected index, or hides it.
  void hwSync(std::optional<int> index, CustomMenuButton& button, NSView* label);

 private:
  // Row r's triplet on the unit (null without a unit).
  std::shared_ptr<CoreAudioTripletProperty> rowProperty(int r) const;
};

class DeviceSideBar : public CustomNSView {
 public:
  DeviceSideBar();
  // Kept for the shell's construction; the frame is not used.
  explicit DeviceSideBar(const NSRect&) : DeviceSideBar() {}

  std::vector<std::shared_ptr<DeviceSettingsView>> deviceSettingsViews;

  // One panel per entry of the device list, in order.
  void populate();
  // Stacks the panels, each below those before it; the width of the last
  // panel, the height at least the mixer page content's.
  void layout() override;
  void hardwareSync();
  void drawRect(const NSRect& dirtyRect) override;
  bool isFlipped() const override { return true; }
};
