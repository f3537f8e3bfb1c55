#pragma once
// The helper's notification dialogs: three small windows of one kind, each
// an icon, a message, two push buttons and a checkbox, built in code at
// launch and kept hidden until the dialog manager shows one.

#include <memory>
#include <string>

#include "ui/NSButton.h"
#include "ui/NSImageView.h"
#include "ui/NSTextField.h"
#include "ui/NSView.h"
#include "ui/NSViewController.h"
#include "ui/NSWindow.h"

class DialogView : public NSView {
 public:
  // The content of a dialog window (frame: the content rectangle).
  explicit DialogView(const NSRect& frame);
  // A dialog view can only be built in code.
  [[noreturn]] static void initWithCoder();

  std::shared_ptr<NSButton> yesButton;        // the affirmative button, right of centre
  std::shared_ptr<NSButton> noButton;         // the negative button, at the right edge
  std::shared_ptr<NSTextField> textLabel;     // the message
  std::shared_ptr<NSButton> doNotShowButton;  // checkbox
  // The application's icon, a subview only.
  std::shared_ptr<NSImageView> iconView;

  // The name of the icon image in the application's resources.
  static constexpr const char* kIconImageName = "icon_app_128x128@2x";
};

class DialogWindow : public NSWindow, public NSWindowDelegate {
 public:
  DialogWindow(const NSRect& contentRect, NSWindowStyleMask style, NSBackingStoreType backing, bool defer);

  void windowDidResize(NSWindow* window) override {}
  void windowWillClose(NSWindow* window) override {}

  std::shared_ptr<DialogView> dialogView;
};

class ViewController : public NSViewController {
 public:
  // Builds the three dialog windows, hidden (no interface file is loaded:
  // both arguments stay unused).
  explicit ViewController(const std::string& nibName = {}, const void* bundle = nullptr);

  // Titled, closable and miniaturizable with a full-size content view; not
  // resizable.
  static constexpr NSWindowStyleMask kStyleMask = NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                                                  NSWindowStyleMaskMiniaturizable |
                                                  NSWindowStyleMaskFullSizeContentView;
  static constexpr CGFloat kWidth = 500;
  static constexpr CGFloat kHeight = 150;

  std::shared_ptr<DialogWindow> defaultIODialogWindow;
  std::shared_ptr<DialogWindow> firmwareWindow;
  std::shared_ptr<DialogWindow> noMasterWindow;
};
