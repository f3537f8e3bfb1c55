#pragma once
// The Essentials window (for now its frame, background and the members the
// shell keeps in step: the Mute All and Talkback buttons, the orientation
// button of unit A's status block and the scroll view).

#include <memory>
#include <string>

#include "CustomImageButton.h"
#include "CustomNSView.h"
#include "ui/WindowSystem.h"

class EssentialsStatusBlock : public CustomNSView {
 public:
  EssentialsStatusBlock();
  std::shared_ptr<CustomButton> alignmentButton;
};

class EssentialsControlBlock : public CustomNSView {
 public:
  EssentialsControlBlock();
  std::shared_ptr<CustomImageButton> muteOuputButton;
  std::shared_ptr<CustomImageButton> talkbackButton;
};

class EssentialsView : public CustomNSView {
 public:
  explicit EssentialsView(const NSRect& frame);

  bool horizontal = true;
  std::shared_ptr<NSScrollView> scrollView;
  std::shared_ptr<EssentialsStatusBlock> statusBlock;
  std::shared_ptr<EssentialsControlBlock> controlsBlock;

  // Rebuilds the blocks from the device list.
  void populate();
  // Places the blocks for the orientation.
  void layout() override;
  // On a change: saves the frame under the old orientation's name,
  // switches, restores the frame saved for the new one.
  void setOrientation(bool horizontal);
  std::string frameName() const { return horizontal ? "essentialsHorizontal" : "essentialsVertical"; }

  bool acceptsFirstResponder() override { return true; }
  void keyDown(NSEvent* event) override;
  void keyUp(NSEvent* event) override;
  bool isFlipped() const override { return true; }
};

class EssentialsWindow : public NSWindow, public NSWindowDelegate {
 public:
  static constexpr CGFloat kMinimumWidth = 600;
  static constexpr CGFloat kMinimumHeight = 250;
  EssentialsWindow(const NSRect& contentRect, NSWindowStyleMask style, NSBackingStoreType backing, bool defer);

  std::shared_ptr<EssentialsView> essentialsView;

  // Saves the frame for the orientation, turns its menu item and the
  // toolbar button off.
  void windowWillClose(NSWindow* window) override;
};
