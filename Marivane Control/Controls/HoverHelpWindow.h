#pragma once
// The Hover Help panel: a floating, frameless, transparent panel of 310 x
// 218 points that shows the HoverHelpView and can be dragged by its
// background. It keeps the size of its view, also when a window manager
// or a recalled frame asks for another. The main window controller makes it once and shows and
// closes it again and again; closing it in any way unticks both "Hover
// Help" menu items, stops following the pointer and switches the toolbar's
// help button off without telling its listeners.

#include <memory>

#include "HoverHelpView.h"
#include "UIConstants.h"
#include "ui/WindowSystem.h"

class HoverHelpWindow : public NSPanel, public NSWindowDelegate {
 public:
  // The main window controller passes (0, 0, 310, 218) and the titled,
  // closable, miniaturisable and resizable style.
  HoverHelpWindow(const NSRect& contentRect = NSRect(0, 0, ui::remoteWindowWidth, ui::remoteWindowHeight),
                  NSWindowStyleMask style = NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                                            NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable,
                  NSBackingStoreType backing = NSBackingStoreBuffered, bool defer = true);

  std::shared_ptr<HoverHelpView> hoverHelpView;

  bool acceptsFirstResponder() override { return false; }
  bool becomeFirstResponder() override { return false; }
  void windowWillClose(NSWindow* window) override;
};
