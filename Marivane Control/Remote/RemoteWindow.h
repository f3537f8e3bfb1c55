#pragma once
// The remote-control assignment panel (for now its frame, background and
// the two operations the shell calls).

#include <memory>

#include "AudioDevice.h"
#include "CustomNSView.h"
#include "ui/WindowSystem.h"

class RemoteView : public CustomNSView {
 public:
  explicit RemoteView(const NSRect& frame);
  std::shared_ptr<NSTextField> title;
  // Builds the assignment menus from the device's function list.
  void populate();
  // Shows each programmable button's assigned function.
  void hardwareSync();
  bool acceptsFirstResponder() override { return true; }
  void keyDown(NSEvent* event) override;
  void keyUp(NSEvent* event) override;
  bool isFlipped() const override { return true; }
};

class RemoteWindow : public NSPanel, public NSWindowDelegate {
 public:
  RemoteWindow(const NSRect& contentRect, NSWindowStyleMask style, NSBackingStoreType backing, bool defer);
  std::shared_ptr<RemoteView> remoteView;
  // Turns Window > "Remote" off.
  void windowWillClose(NSWindow* window) override;
};
