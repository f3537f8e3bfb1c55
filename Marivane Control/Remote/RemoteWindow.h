#pragma once
// The remote-control assignment panel, "Remote Control Assignments": one
// menu button for each of the hardware remote's nine programmable controls
// (buttons 1-4, A-D and the control knob), captioned with the function
// assigned to it. A pick writes the function's id to the audio system
// device; picking "Set Main Out to Reference Level" also stores the Main
// output's present level as the remote's reference level. The view keeps
// no copy of the assignments: the model's wrappers hold them. Main thread
// only.

#include <array>
#include <memory>
#include <vector>

#include "CustomImageButton.h"
#include "CustomMenuButton.h"
#include "CustomNSView.h"
#include "ui/WindowSystem.h"

class RemoteView : public CustomNSView, public CustomButtonListener {
 public:
  // The remote's functions: 0 to 38.
  static constexpr int kFunctionCount = 39;
  // The function whose choice also stores the reference level.
  static constexpr int kReferenceLevelFunction = 14;
  // The menu, top to bottom: the function id at each position, and the
  // positions a separator line follows.
  static const std::array<int, kFunctionCount> kMenuOrder;
  static const std::array<int, 8> kMenuLines;

  // Builds the content; the frame given is replaced by (0, 0, 310, 218).
  explicit RemoteView(const NSRect& frame = NSZeroRect);

  CGFloat titlebarHeight = 15;
  std::shared_ptr<NSTextField> remoteWindowTitle;
  std::shared_ptr<NSTextField> label_A, label_B, label_C, label_D, label_1, label_2, label_3, label_4,
      controlKnobLabel;
  std::shared_ptr<CustomMenuButton> button_A, button_B, button_C, button_D, button_1, button_2, button_3, button_4,
      controlKnobButton;
  std::shared_ptr<CustomImageButton> closeButton;
  // Entry k edits the assignment on element k: 1-4, A-D, the knob.
  std::vector<std::shared_ptr<CustomMenuButton>> buttons;
  std::vector<std::shared_ptr<NSTextField>> labels;

  // Builds the nine menus and follows the first device's assignments.
  void populate();
  // Shows each control's assigned function.
  void hardwareSync();
  // Builds one button's menu from the plug-in's function names: empty
  // while the list is unread or shorter than the arrangement needs.
  void populateCustomButton(CustomMenuButton& button);
  void buttonClicked(CustomButton* sender) override;

  void layout() override;
  bool acceptsFirstResponder() override { return true; }
  void keyDown(NSEvent* event) override;
  void keyUp(NSEvent* event) override;
  bool isFlipped() const override { return true; }
};

class RemoteWindow : public NSPanel, public NSWindowDelegate {
 public:
  RemoteWindow(const NSRect& contentRect, NSWindowStyleMask style, NSBackingStoreType backing, bool defer);
  std::shared_ptr<RemoteView> remoteView;
  // Turns Window > "Remote" and the toolbar's remote button off.
  void windowWillClose(NSWindow* window) override;
  // Keys that reach the panel itself are swallowed.
  void keyDown(NSEvent*) override {}
};
