/*
 * Shows one fixed-height panel per entry of the global device list, stacked in a sidebar.
 * populate() rebuilds the panels but does not place them; layout() has to follow, since a new
 * panel has height 0 until its own layout() gives it kHeight.
 */
#include "DeviceSideBar.h"
#include "ViewLook.h"

#include <algorithm>

#include "AppGlobals.h"
#include "UIConstants.h"
#include "ViewController.h"

DeviceSettingsView::DeviceSettingsView(const std::shared_ptr<AudioDevice>& device, int index)
    : CustomNSView(NSZeroRect), unit(device) {
  setFrameSize(NSSize(kWidth, 0));
  setFrameOrigin(NSPoint(100, 100));
  setWantsLayer(true);
  layer()->setBackgroundColor(NSColor::rgb255(26, 26, 28));
  descriptor = "deviceSettingsView";
  // Only the panel at the top of the stack carries the "Device" header; in the others the pointer
  // stays null.
  if (index == 0) {
    header = std::make_shared<ChannelHeader>();
    header->setFrameSize(NSSize(kWidth, ui::headerHeight));
    header->channelLabel->setFrame(
        NSRect(0, ui::headerHeight * 0.5 - header->textSize * 0.5 - 4, kWidth, header->textSize + 4));
    header->channelLabel->setStringValue("Device");
    header->channelLabel->setEditable(false);
    header->channelLabel->setSelectable(false);
    addSubview(header);
  }
}

void DeviceSettingsView::layout() {
  CustomNSView::layout();
  setFrameSize(NSSize(kWidth, kHeight));
}

DeviceSideBar::DeviceSideBar(const NSRect& frame) : CustomNSView(frame) {
  PaintLayer(*this, NSColor::blackColor());
  setFrameSize(NSSize(DeviceSettingsView::kWidth, 100));
}

void DeviceSideBar::populate() {
  for (const auto& view : deviceSettingsViews) view->removeFromSuperview();
  deviceSettingsViews.clear();
  for (std::size_t i = 0; i < audioDevices.size(); ++i) {
    auto view = std::make_shared<DeviceSettingsView>(audioDevices[i], static_cast<int>(i));
    deviceSettingsViews.push_back(view);
    addSubview(view);
  }
}

void DeviceSideBar::layout() {
  // Without panels the present width is kept, so the sidebar does not collapse to 0.
  CGFloat width = deviceSettingsViews.empty() ? frame().size.width : 0;
  for (std::size_t i = 0; i < deviceSettingsViews.size(); ++i) {
    const auto& view = deviceSettingsViews[i];
    // The front panel was laid out in the first pass, so its height is 200 by now and the third
    // panel lands at 400.
    view->setFrameOrigin(NSPoint(0, i == 0 ? 0 : deviceSettingsViews.front()->frame().size.height * i));
    view->layout();
    width = view->frame().size.width;
  }
  CGFloat height = frame().size.height;
  if (viewController) height = std::max(height, viewController->cV()->mixerView->cV->frame().size.height);
  setFrameSize(NSSize(width, height));
  CustomNSView::layout();
}
