#pragma once
// The application's own drawn pop-up menu: the whole content of one menu
// window (CustomMenuWindow). A black panel with one row per item in white
// centred text, an orange highlight under the pointer, separator lines, a
// check mark at the current choice and, for a category item, a sub-menu in
// a window of its own beside the menu. Every menu belongs to a menu button
// (CustomMenuButton), its owner: the owner's caption shows the choice and
// the owner's listeners hear a user's pick.
//
// Flat numbering: the choosable items of one menu are numbered 0, 1, 2 ...
// in the order they are added, across sub-menus; a category takes no
// number (-1) and each of its sub-items the next one. A menu with
// sub-menus carries its choice as that number (flatIndex).

#include <memory>
#include <string>
#include <vector>

#include "ui/WindowSystem.h"

class CustomMenuButton;
class CustomMenuWindow;

// One entry of a menu (shared: the menu and its callers see one object).
class MenuItem {
 public:
  MenuItem(std::string title, std::vector<std::shared_ptr<MenuItem>> subMenu, NSInteger flatIndex)
      : title(std::move(title)), subMenu(std::move(subMenu)), flatIndex(flatIndex) {}
  std::string title;
  // The sub-items of a category; empty for an ordinary item.
  std::vector<std::shared_ptr<MenuItem>> subMenu;
  // The item's flat number; -1 for a category.
  NSInteger flatIndex;
};

class CustomMenuView : public NSView {
 public:
  // Takes the check and dot images, then sits at (0, 0) at 100 x 200
  // until laid out.
  explicit CustomMenuView(const NSRect& frame = NSZeroRect);

  std::shared_ptr<NSImage> checkImage;
  std::shared_ptr<NSImage> dotImage;
  // Shortens long choices (see controls::ShortenedCaption).
  bool enableSelectedTextFormatting = false;
  std::vector<std::shared_ptr<MenuItem>> menuItems;
  // The choice as the owner shows it.
  std::string selectedText;
  // The owner button; not kept alive.
  ws::WeakRef<CustomMenuButton> menuOwner;
  // Height found by the last layout or drawing pass.
  NSInteger menuHeight = 1;
  // The item under the pointer; -1 on a separator row.
  NSInteger highlightedIndex = 1;
  // The pointer was inside at the last move (or the highlight is forced).
  bool viewContainsPoint = false;
  // While true, a new selection does not reach the owner's listeners.
  bool preventNotification = false;
  // Separators: the index of the item after which each one follows.
  std::vector<NSInteger> lines;
  // Row height in points.
  double spacing = 20.0;
  // Keeps the choice highlighted while the pointer is outside.
  bool retainSelection = false;
  // At least one item is a category.
  bool hasSubMenu = false;
  // One sub-menu window per category, in item order.
  std::vector<std::shared_ptr<CustomMenuWindow>> childWindows;
  // This view is the content of a sub-menu window.
  bool childWindow = false;
  // The sub-menu window shown beside this menu now.
  std::shared_ptr<CustomMenuWindow> partnerWindow;
  // One-shot: the next loss of key status of this view's window does not
  // close it.
  bool preventClose = false;
  std::shared_ptr<NSTrackingArea> trackingArea;
  // While filling: the next free flat number; afterwards, in a menu with
  // sub-menus, the flat number of the choice.
  NSInteger flatIndex = 0;

  // The index of the choice in menuItems, -1 for none. Assigning an index
  // of an item shows it on the owner, closes the menu's windows and,
  // unless preventNotification, tells the owner's listeners; a value that
  // names no item changes and reports nothing.
  NSInteger selectedIndex() const { return selectedIndex_; }
  void setSelectedIndex(NSInteger index);

  // Appends an item; sub-menu titles make it a category with a sub-menu
  // window (the owner must be set before). Does not lay out.
  void addMenuItem(const std::string& title, const std::vector<std::string>& subMenu = {});
  // A separator after the last item so far, then resizeMenu.
  void addLine();
  // Empties the menu and closes the sub-menu windows it drops.
  void clearMenuItems();
  // Sizes the view and its window to the rows.
  virtual void resizeMenu();

  void setWithoutNotification(NSInteger index);
  // Selects the first top-level item with that title without notifying.
  void selectItemWithTitle(const std::string& title);
  // Shows the choice of a menu with sub-menus by its flat number, without
  // notifying and without changing selectedIndex.
  virtual void setWithoutNotificationNested(NSInteger flatNumber);
  // On a sub-menu view: selects the item with that flat number.
  virtual void setSelectedIndexByFlatIndex(NSInteger flatNumber);
  // Title of the item with that flat number, or "".
  virtual std::string getNestedSelectedTextByIndex(NSInteger flatNumber) const;
  // Title of the chosen top-level item, or "" when none is chosen.
  virtual std::string getSelectedItemString() const;
  virtual void formatSelectedText();

  // --- Pointer tracking and sub-menus ---
  // Item index of a row counted from the top, separators included; -1 for
  // a separator row.
  virtual NSInteger calculateIndexBetweenLines(NSInteger row) const;
  // Highlights the choice.
  void highlightSelection();
  // On a top-level view: closes every sub-menu window.
  virtual void hideAllNestedViews();
  bool containsGlobalPoint(NSPoint screenPoint) const;
  CGFloat getScreenX() const;
  CGFloat getScreenY() const;

  // The top-level view of this menu (the owner's menu view), or null.
  CustomMenuView* topMenuView() const;

  bool isFlipped() const override { return true; }
  bool acceptsFirstResponder() override { return true; }
  bool mouseDownCanMoveWindow() const override { return false; }
  void drawRect(const NSRect& dirtyRect) override;
  void setFrameSize(NSSize size) override;
  void viewDidMoveToWindow() override;
  void updateTrackingAreas() override;
  void mouseEntered(NSEvent* event) override;
  void mouseExited(NSEvent* event) override;
  void mouseDown(NSEvent*) override {}
  void mouseUp(NSEvent* event) override;
  void rightMouseDown(NSEvent*) override {}
  void rightMouseUp(NSEvent*) override {}
  void mouseMoved(NSEvent* event) override;
  void mouseDragged(NSEvent*) override {}

 private:
  const MenuItem* itemWithFlatIndex(NSInteger flatNumber) const;
  // Opens a category's sub-menu window beside this menu's window.
  void placeSubMenuWindow(CustomMenuWindow* subMenu) const;

  NSInteger selectedIndex_ = -1;
};
