#pragma once
// The snapshot template panel (for now an empty view in a floating panel).

#include <memory>

#include "CustomButton.h"
#include "ui/WindowSystem.h"

class SnapshotsMainView : public NSView, public CustomButtonListener {
 public:
  explicit SnapshotsMainView(const NSRect& frame = NSZeroRect);
  // Fills the template list and follows the first device's snapshot state.
  void populate() {}
  void buttonClicked(CustomButton*) override {}
  void keyDown(NSEvent*) override {}
  bool isFlipped() const override { return true; }
};

class SnapshotsWindow : public NSPanel, public NSWindowDelegate {
 public:
  SnapshotsWindow(const NSRect& contentRect, NSWindowStyleMask style, NSBackingStoreType backing, bool defer);
  std::shared_ptr<SnapshotsMainView> snapshotsMainView;
};
