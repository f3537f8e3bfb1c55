#pragma once
// The device settings sidebar: one 130-wide settings panel per unit,
// stacked from the top (for now each panel's background and header).

#include <memory>
#include <vector>

#include "AudioDevice.h"
#include "ChannelHeader.h"
#include "CustomNSView.h"

class DeviceSettingsView : public CustomNSView {
 public:
  static constexpr CGFloat kWidth = 130;
  static constexpr CGFloat kHeight = 200;
  DeviceSettingsView(const std::shared_ptr<AudioDevice>& unit, int index);
  std::shared_ptr<ChannelHeader> header;  // the first unit's panel only
  std::weak_ptr<AudioDevice> unit;
  void layout() override;
  bool isFlipped() const override { return true; }
};

class DeviceSideBar : public CustomNSView {
 public:
  explicit DeviceSideBar(const NSRect& frame = NSZeroRect);
  std::vector<std::shared_ptr<DeviceSettingsView>> deviceSettingsViews;
  // One panel per unit of the device list.
  void populate();
  // Stacks the panels and takes the mixer page content's height.
  void layout() override;
  bool isFlipped() const override { return true; }
};
