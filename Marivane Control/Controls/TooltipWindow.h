#pragma once
// The value bubble: a small grey frameless window above the other windows
// that shows the number a fader or pan is being dragged to. Every value
// shown keeps it up for another second (keepOpen); it hides itself about a
// second after the last one. The main window controller makes the one
// bubble and shows values in it (its showTooltip).

#include <memory>

#include "CustomTextView.h"
#include "ui/WindowSystem.h"

class TooltipView : public NSView {
 public:
  // 40 x 20 whatever the frame given.
  explicit TooltipView(const NSRect& frame = NSZeroRect);

  // The number, at (0, 3), 40 x 12, centred, one decimal at most.
  std::shared_ptr<CustomTextView_Gain> label;

  bool isFlipped() const override { return true; }
  // Grey (197, 197, 197).
  void drawRect(const NSRect& dirtyRect) override;
};

class TooltipWindow : public NSWindow, public NSWindowDelegate {
 public:
  // The main window controller passes (0, 0, 0, 0) and the closable style.
  TooltipWindow(const NSRect& contentRect = NSZeroRect, NSWindowStyleMask style = NSWindowStyleMaskClosable,
                NSBackingStoreType backing = NSBackingStoreBuffered, bool defer = true);
  ~TooltipWindow() override;

  std::shared_ptr<TooltipView> tooltipView;
  // The pending one-shot close timer.
  std::shared_ptr<NSTimer> timer;
  // When the bubble was last shown or kept open (seconds since 1970).
  double lastOpenTime = 0;

  // Another second of life from now.
  virtual void keepOpen();
  // The close timer's action: hides the bubble once more than 0.96 s have
  // passed since the last keepOpen.
  virtual void closeWindow();
  // Keys that reach the bubble are dropped.
  void keyDown(NSEvent*) override {}

 private:
  void scheduleClose();
};
