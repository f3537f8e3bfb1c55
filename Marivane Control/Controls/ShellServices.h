#pragma once
// What the control library asks of the application's shell, and nothing
// more: the library never reaches the main window controller directly. The
// shell's controller implements ShellServices and installs itself once it
// exists; until then (and in tests that install none) every call does
// nothing and answers nothing.

#include <memory>
#include <string>
#include <vector>

#include "CustomNSView.h"
#include "ui/WindowSystem.h"

class AudioDevice;
class CustomButton;
class CustomImageButton;
class CustomMenuWindow;
class HoverHelpWindow;

// The views the hover help walks over, as the shell shows them now. Every
// part may be absent (null or empty): the walk passes over what is not
// there. The pointers are the shell's; they stay valid for one walk.
struct HoverHelpScene {
  // One channel column of a page and its blocks, in order.
  struct Strip {
    CustomNSView* strip = nullptr;
    std::vector<CustomNSView*> blocks;
  };
  // One unit's row of a page: its columns and (I/O page) its output
  // routing blocks.
  struct UnitRow {
    std::vector<Strip> channelStrips;
    std::vector<CustomNSView*> outputRoutingBlocks;
  };

  // The Essentials window, its view and the view's blocks.
  NSWindow* essentialsWindow = nullptr;
  CustomNSView* essentialsView = nullptr;
  std::vector<CustomNSView*> essentialsBlocks;

  // The main window is the window of mainWindowView.
  NSView* mainWindowView = nullptr;
  NSWindow* primaryWindow = nullptr;
  // The toolbar's regions, in the main window's base coordinates.
  std::vector<HoverHelpRegion> toolbarRegions;
  // The mixer page's input panel and its view.
  NSWindow* mixerInputWindow = nullptr;
  CustomNSView* mixerInputView = nullptr;
  // The sidebars: system, device settings (and its per-unit views), the
  // mixer label column, the monitor section (and its blocks).
  CustomNSView* systemSidebar = nullptr;
  NSView* deviceSideBar = nullptr;
  std::vector<CustomNSView*> deviceSettingsViews;
  CustomNSView* mixerSidebar = nullptr;
  CustomNSView* monitorSidebar = nullptr;
  std::vector<CustomNSView*> monitorBlocks;
  // The I/O page's view (hidden while the mixer page shows) and the rows
  // of both pages, one per unit.
  NSView* ioView = nullptr;
  std::vector<UnitRow> ioDeviceViews;
  std::vector<UnitRow> mixerDeviceViews;
};

class ShellServices {
 public:
  virtual ~ShellServices() = default;

  // The top-level pop-up a menu button opened last.
  virtual void setCurrentPopupWindow(const std::shared_ptr<CustomMenuWindow>& window) {}
  // The toolbar's hover-help toggle and the Hover Help panel.
  virtual CustomImageButton* helpWindowButton() { return nullptr; }
  virtual HoverHelpWindow* hoverHelpWindow() { return nullptr; }
  // Hides the pop-up menu window that is open, if any.
  virtual void closeOpenPopup() {}
  // The state (0 off, 1 on) of an item of a menu of the main menu.
  virtual void setMenuItemState(const std::string& menuTitle, const std::string& itemTitle, int state) {}
  // Re-checks whether the windows now differ from the open snapshot.
  virtual void checkDirtyGUISnapshot() {}
  // The application's keyboard handling, for views that pass keys on.
  virtual void keyDown(NSEvent* event) {}
  virtual void keyUp(NSEvent* event) {}
  // What the hover help walks.
  virtual HoverHelpScene hoverHelpScene() { return {}; }
  // The application's device list (unit A first).
  virtual std::vector<std::shared_ptr<AudioDevice>> audioDevices() { return {}; }
  // The aux-mix blocks shown in the first strip of unit A's mixer row (0
  // without that strip): the meter blocks' height follows it.
  virtual int visibleAuxBlockCount() { return 0; }
  // The main window's content view: a value field or name bar whose
  // editing ends hands the keys back to it.
  virtual NSView* mainContentView() { return nullptr; }
  // The Mute All buttons (the toolbar's and the Essentials window's) show
  // whether every monitor output is muted.
  virtual void updateMuteAllButton() {}
  // The toolbar's talkback button, which mirrors the Essentials window's.
  virtual CustomButton* toolbarTalkbackButton() { return nullptr; }
  // Makes the Essentials view its window's first responder (ends editing
  // in a block's field).
  virtual void focusEssentialsView() {}
  // The value bubble next to a control being dragged (one decimal).
  virtual void showTooltip(double value, NSView* view, int decimals) {}
  // Lays the mixer page out again (its scroll view, then its content): a
  // stereo link changed which strips show.
  virtual void layoutMixerPage() {}
  // Turns the Essentials window to the orientation (true: horizontal).
  virtual void setEssentialsOrientation(bool horizontal) {}
};

namespace controls {
// The installed shell (not kept alive), or null.
ShellServices* Shell();
void SetShellServices(ShellServices* shell);
}  // namespace controls
