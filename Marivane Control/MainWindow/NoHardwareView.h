#pragma once
// What the main window shows while no unit is present: a stripped system
// column ("System", a red status dot, "No System") and a large dark panel
// reading "Waiting for Zelnar Marivane I/O".

#include <memory>

#include "ChannelHeader.h"
#include "CustomNSView.h"
#include "ui/WindowSystem.h"

class SystemSidebar_Stripped : public CustomNSView {
 public:
  explicit SystemSidebar_Stripped(const NSRect& frame = NSZeroRect);
  std::shared_ptr<ChannelHeader> header;
  std::shared_ptr<NSText> statusLabel;
  void drawRect(const NSRect& dirtyRect) override;
  bool isFlipped() const override { return true; }
};

class LargeBackground : public CustomNSView {
 public:
  explicit LargeBackground(const NSRect& frame = NSZeroRect);
  std::shared_ptr<NSText> noHardwareTitle;
  void drawRect(const NSRect& dirtyRect) override;
  bool isFlipped() const override { return true; }
};

class NoHardwareView : public CustomNSView {
 public:
  explicit NoHardwareView(const NSRect& frame = NSZeroRect);
  std::shared_ptr<SystemSidebar_Stripped> systemSidebar;
  std::shared_ptr<LargeBackground> backgroundLarge;
  void layout() override;
  bool mouseDownCanMoveWindow() const override { return false; }
  void drawRect(const NSRect& dirtyRect) override;
  bool isFlipped() const override { return true; }
};
