#pragma once
// The snapshot template panel "Snapshot Templates": a floating panel that
// asks the user to choose a template, with Load and Cancel buttons. It
// shows no templates and Load does nothing; Cancel brings the main window
// back when no main window is on screen. Nothing orders it onto the screen.

#include <memory>

#include "CustomButton.h"
#include "ImageViews.h"
#include "ui/WindowSystem.h"

class SnapshotsMainView : public NSView, public CustomButtonListener {
 public:
  // Sets its own size, 720 x 520 at the origin.
  explicit SnapshotsMainView(const NSRect& frame = NSZeroRect);

  CGFloat titlebarHeight = 15;
  std::shared_ptr<CustomImageView> zelnarLogoImage;
  std::shared_ptr<NSText> pravenaLabelTitleA;
  std::shared_ptr<CustomImageView> iconImageA;
  std::shared_ptr<NSText> pravenaLabelTitleB;
  std::shared_ptr<CustomImageView> iconImageB;
  std::shared_ptr<NSText> snapshotsWindowTitle;
  std::shared_ptr<NSText> snapshotsWindowSubtitle;
  std::shared_ptr<NSView> labelColumnBackground;
  std::shared_ptr<NSView> labelContentBackground;
  std::shared_ptr<NSTextView> templateDescription;
  // Built, not shown.
  std::shared_ptr<NSText> showSnapshotWindowText;
  std::shared_ptr<NSButton> showSnapshotWindowButton;
  std::shared_ptr<CustomButton> LoadButton;
  std::shared_ptr<CustomButton> cancelButton;

  // Follows the first device's snapshot-dirty flag (the snapshot manager's).
  void populate();
  void hardwareSync() {}
  void layout() override {}
  void buttonClicked(CustomButton* sender) override;
  // Stores "YES" or "NO" under "ShowSnapshotWindow".
  void checkBoxButtonCallback(NSObject* sender);
  void keyDown(NSEvent*) override {}
  bool isFlipped() const override { return true; }
};

class SnapshotsWindow : public NSPanel, public NSWindowDelegate {
 public:
  SnapshotsWindow(const NSRect& contentRect, NSWindowStyleMask style, NSBackingStoreType backing, bool defer);
  std::shared_ptr<SnapshotsMainView> snapshotsMainView;

  void windowWillClose(NSWindow* window) override;
  void windowDidResize(NSWindow*) override {}
  void layout() {}
  void keyDown(NSEvent*) override {}
};
