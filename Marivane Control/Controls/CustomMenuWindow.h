#pragma once
// The frameless, transparent, floating panel that shows one drawn menu:
// the top-level menu of a menu button or the sub-menu of one category. It
// can become key; a top-level menu closes itself (and its sub-menus) when
// it loses key status and notes when it closed, so that the click on the
// owner button that closed it does not open it again. Escape closes it.

#include <memory>
#include <string>

#include "CustomMenuView.h"
#include "ui/WindowSystem.h"

class CustomMenuWindow : public NSPanel, public NSWindowDelegate {
 public:
  // Callers pass (0, 0, 0, 0) and the full-size-content style.
  CustomMenuWindow(const NSRect& contentRect = NSZeroRect,
                   NSWindowStyleMask style = NSWindowStyleMaskFullSizeContentView,
                   NSBackingStoreType backing = NSBackingStoreBuffered, bool defer = true);

  // The menu shown, in the content view.
  std::shared_ptr<CustomMenuView> menuView;
  // For a sub-menu window: the index of its category item.
  NSInteger index = 0;
  std::string name = "uninit";
  // When a top-level menu last closed (seconds since 1970).
  double lastCloseTime = 0;

  bool canBecomeKeyWindow() const override { return true; }
  // Escape.
  void cancelOperation(NSObject* sender) override;
  void windowDidResignKey(NSWindow* window) override;
  void windowWillClose(NSWindow* window) override;

  // Closes every sub-menu window of the menu.
  void closeChildWindows();

  // Closes every menu window that shows, top-level menus and sub-menus
  // alike, and shows their owners closed: for when what they choose from
  // is gone.
  static void closeAllMenus();
  // The same for the menus whose owner button is the view or lies in it.
  static void closeMenusOpenedWithin(const NSView& view);
};
