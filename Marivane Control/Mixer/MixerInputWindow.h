#pragma once
// The small floating window of the mixer input panel: no title bar, title
// or window buttons, level 2, not movable. The mixer sidebar's "Channel
// View" button opens it right under the button and closes it again; it
// also hides itself when it stops being key, unless the pointer is on that
// button (whose own click then closes it). It is its own delegate. Main
// thread only.

#include <memory>

#include "ui/WindowSystem.h"

class MixerInputView;
class MixerSidebar;

class MixerInputWindow : public NSPanel, public NSWindowDelegate {
 public:
  // Created hidden; the style's title bar and buttons are hidden here.
  MixerInputWindow(const NSRect& contentRect, NSWindowStyleMask style, NSBackingStoreType backing, bool defer);

  std::shared_ptr<MixerInputView> mixerInputView;
  NSPoint initialLocation;
  // The sidebar whose "Channel View" button opens the window.
  ws::WeakRef<MixerSidebar> sidebar;

  // Hides the window and turns "Channel View" off without telling its
  // listeners, unless the pointer is over that button.
  void windowDidResignKey(NSWindow* window) override;
};
