#pragma once
// The Essentials window: the application's compact second window, made
// once and hidden (never released) when closed. It keeps one saved frame
// per orientation of its view.

#include <memory>

#include "EssentialsView.h"
#include "ui/WindowSystem.h"

class EssentialsWindow : public NSWindow, public NSWindowDelegate {
 public:
  EssentialsWindow(const NSRect& contentRect, NSWindowStyleMask style, NSBackingStoreType backing, bool defer);

  std::shared_ptr<EssentialsView> essentialsView;

  // The frame saved for the view's orientation, else the natural size
  // centred.
  void setWindowState();
  void saveWindowState();
  void windowDidResize(NSWindow* window) override;
  // Saves the frame, unticks Window > Essentials and turns the toolbar
  // button off without telling its listeners.
  void windowWillClose(NSWindow* window) override;
};
