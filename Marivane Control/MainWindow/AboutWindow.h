#pragma once
// The About panel: the application's and the driver's versions and, for
// the first two units, their hardware revision, firmware versions and
// identifiers with those of their I/O modules.

#include <memory>

#include "CustomButton.h"
#include "ui/WindowSystem.h"

struct IOModuleLabels {
  std::shared_ptr<NSText> typeLabel;
  std::shared_ptr<NSText> firmwareLabel;
  std::shared_ptr<NSText> uidLabel;
  void setHidden(bool hidden) const;
};

class AboutOverlay : public NSView {
 public:
  explicit AboutOverlay(const NSRect& frame = NSZeroRect);
  CGFloat titlebarHeight = 20;
  bool isFlipped() const override { return true; }
  void drawRect(const NSRect& dirtyRect) override;
};

class AboutView : public NSView, public CustomButtonListener {
 public:
  explicit AboutView(const NSRect& frame = NSZeroRect);

  CGFloat titlebarHeight = 20;
  std::shared_ptr<NSText> zelnarLabel, softwareLabel, driverLabel;
  std::shared_ptr<NSText> unitA, hardwareLabelA, firmwareLabelA, FPGALabelA, uidLabelA;
  IOModuleLabels ioModule1LabelsA, ioModule2LabelsA;
  std::shared_ptr<NSText> unitB, hardwareLabelB, firmwareLabelB, FPGALabelB, uidLabelB;
  IOModuleLabels ioModule1LabelsB, ioModule2LabelsB;
  std::shared_ptr<AboutOverlay> aboutOverlay;

  void layout() override {}
  bool isFlipped() const override { return true; }
  // Fills the version lines from the device list.
  void populate();
  bool acceptsFirstResponder() override { return true; }
  void keyUp(NSEvent* event) override;
  void keyDown(NSEvent* event) override;
  void drawRect(const NSRect& dirtyRect) override;
  void hardwareSync() {}
  void buttonClicked(CustomButton*) override {}
};

class AboutWindow : public NSPanel, public NSWindowDelegate {
 public:
  AboutWindow(const NSRect& contentRect, NSWindowStyleMask style, NSBackingStoreType backing, bool defer);
  std::shared_ptr<AboutView> aboutView;
  void windowDidResize(NSWindow*) override {}
  // Turns "About Marivane Control" off.
  void windowWillClose(NSWindow* window) override;
};
