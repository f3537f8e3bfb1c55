#pragma once
// The working surface under the toolbar: a vertical scroll view whose
// content holds, left to right, the system settings sidebar, the device
// settings sidebar, the label column of the page on show, the mixer or
// I/O page and the monitor column pinned to the right edge.

#include <memory>

#include "ChannelSidebar.h"
#include "DeviceSettingsView.h"
#include "IOMainView.h"
#include "MixerMainView.h"
#include "MonitorSidebar.h"
#include "SystemSidebarView.h"
#include "ui/WindowSystem.h"

// The application's scroller: a dark rounded knob and no drawn slot.
class CustomScroller : public NSScroller {
 public:
  explicit CustomScroller(const NSRect& frame = NSZeroRect);
  // Decides the direction the knob is inset in; set false when mounted
  // horizontally.
  bool vertical = true;

  void drawKnobSlotInRect(const NSRect& slotRect, bool highlight) override;
  void drawKnob() override;
  // The track black, then the knob unless nothing is usable.
  void drawRect(const NSRect& dirtyRect) override;
};

class MainWindowContentView : public NSView {
 public:
  explicit MainWindowContentView(const NSRect& frame = NSZeroRect);

  std::shared_ptr<SystemSidebar> systemSidebar;
  std::shared_ptr<DeviceSideBar> mixerSettingsView;
  std::shared_ptr<MixerMainView> mixerView;
  std::shared_ptr<IOMainView> ioView;
  std::shared_ptr<ChannelSidebar> channelSidebar;
  std::shared_ptr<MonitorSidebar> monitorSidebar;
  std::shared_ptr<NSView> backgroundStrip;

  void showMixerView();
  void showIOView();
  bool acceptsFirstResponder() override { return true; }
  // Keys go to the main window controller.
  void keyUp(NSEvent* event) override;
  void keyDown(NSEvent* event) override;
  bool isFlipped() const override { return true; }
  // Rebuilds what depends on the device list.
  void populate();
  void layout() override;
  void resizeMainView() { layout(); }
};

class MainWindowView : public NSScrollView {
 public:
  explicit MainWindowView(const NSRect& frame = NSZeroRect);

  std::shared_ptr<MainWindowContentView> cV;

  // Sizes the content (the clip view's width, so that nothing of it lies
  // under the scroller, by the mixer page content's height) and lays it
  // out.
  void layout() override;
  // Closes an open pop-up menu, then scrolls.
  void scrollWheel(NSEvent* event) override;
};
