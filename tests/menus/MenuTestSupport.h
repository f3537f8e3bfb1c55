#pragma once
// What the menu and hover-help tests share: a shell that notes what the
// library asks of it, a flat selection property, and menus filled the way
// the views fill them.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ControlTestSupport.h"
#include "CustomImageButton.h"
#include "CustomMenuButton.h"
#include "ShellServices.h"
#include "ZelnarModelTypes.h"
#include "ui/Testing.h"

class HoverHelpWindow;

namespace menu_tests {

// The shell's side, noted.
class FakeShell : public NSObject, public ShellServices {
 public:
  FakeShell() { controls::SetShellServices(this); }
  ~FakeShell() override {
    if (controls::Shell() == this) controls::SetShellServices(nullptr);
  }

  std::vector<std::shared_ptr<CustomMenuWindow>> popups;
  std::shared_ptr<CustomImageButton> helpButton;
  std::shared_ptr<HoverHelpWindow> panel;
  // (menu, item) -> last state set.
  std::map<std::pair<std::string, std::string>, int> menuStates;
  int dirtyChecks = 0;
  std::vector<unsigned short> keysDown;
  std::vector<unsigned short> keysUp;
  HoverHelpScene scene;
  int scenesAsked = 0;

  void setCurrentPopupWindow(const std::shared_ptr<CustomMenuWindow>& window) override { popups.push_back(window); }
  CustomImageButton* helpWindowButton() override { return helpButton.get(); }
  HoverHelpWindow* hoverHelpWindow() override { return panel.get(); }
  void setMenuItemState(const std::string& menu, const std::string& item, int state) override {
    menuStates[{menu, item}] = state;
  }
  void checkDirtyGUISnapshot() override { ++dirtyChecks; }
  void keyDown(NSEvent* event) override { keysDown.push_back(event->keyCode()); }
  void keyUp(NSEvent* event) override { keysUp.push_back(event->keyCode()); }
  HoverHelpScene hoverHelpScene() override {
    ++scenesAsked;
    return scene;
  }
};

// A flat selection held in memory.
class FakeSelection : public TripletPropertyProtocol {
 public:
  std::optional<std::vector<std::string>> names;
  std::optional<int> current;
  std::vector<std::pair<std::string, ChangeNotification>> notifications;
  std::vector<int> written;

  std::optional<int> selectedIndex() override { return current; }
  void setSelectedIndex(std::optional<int> index) override {
    if (index) written.push_back(*index);
  }
  std::optional<std::vector<std::string>> selections() override { return names; }
  void addChangeNotificationForName(const std::string& name, ChangeNotification notification) override {
    notifications.emplace_back(name, std::move(notification));
  }
};

// A menu button of 60 x 20 points at `origin` of a host's content view.
inline std::shared_ptr<CustomMenuButton> MenuButton(NSPoint origin = NSPoint(100, 100), CGFloat width = 60) {
  return std::make_shared<CustomMenuButton>(NSRect(origin.x, origin.y, width, 20), "Caption", NSColor::blackColor(),
                                            NSColor::whiteColor());
}

// Plain items, then the caller's choice without notification, then layout.
inline void Fill(CustomMenuView& view, const std::vector<std::string>& titles, NSInteger chosen = -1) {
  view.clearMenuItems();
  for (const auto& title : titles) view.addMenuItem(title);
  if (chosen >= 0) view.setWithoutNotification(chosen);
  view.resizeMenu();
}

// P, Q (Q1, Q2), R: the numbering example, laid out with its sub-menu.
inline void FillNested(CustomMenuView& view) {
  view.clearMenuItems();
  view.addMenuItem("P");
  view.addMenuItem("Q", {"Q1", "Q2"});
  view.addMenuItem("R");
  view.resizeMenu();
  for (const auto& child : view.childWindows) child->menuView->resizeMenu();
}

// A titled window without title and buttons: it can become key and has no
// frame of the window manager's, so its content lies exactly at its frame.
template <class W>
std::shared_ptr<W> Frameless(std::shared_ptr<W> window) {
  window->setTitleVisibility(NSWindowTitleHidden);
  for (NSWindowButton which : {NSWindowCloseButton, NSWindowMiniaturizeButton, NSWindowZoomButton})
    window->standardWindowButton(which)->setHidden(true);
  return window;
}

// The operations of one view of a kind, drawn now.
inline ws::DrawRecording Drawn(NSView* view, ws::DrawOp::Kind kind) { return control_tests::Ops(view, kind); }

// The point at the middle of a row of a menu, in its window.
inline NSPoint RowPoint(const CustomMenuView& view, NSInteger row) {
  return ws::test::WindowPoint(&view, NSPoint(view.bounds().size.width / 2, 20.0 * static_cast<double>(row) + 10));
}

}  // namespace menu_tests
