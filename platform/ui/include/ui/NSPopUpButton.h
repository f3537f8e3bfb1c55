#pragma once
// Pop-up buttons: a button with a menu of choices. A click opens the menu
// (the desktop's own pop-up menu); choosing an item selects it, sends the
// item's action and the button's. A bordered pop-up button draws the
// desktop style's combo box; the cell's drawBezelWithFrame draws it and
// can be replaced.

#include <memory>
#include <string>
#include <vector>

#include "ui/NSButton.h"
#include "ui/NSMenu.h"

enum NSPopUpArrowPosition : NSUInteger {
  NSPopUpNoArrow = 0,
  NSPopUpArrowAtCenter = 1,
  NSPopUpArrowAtBottom = 2,
};

class NSPopUpButtonCell : public NSButtonCell {
 public:
  NSPopUpButtonCell();
  NSPopUpButtonCell(const std::string& title, bool pullsDown);

  NSMenu* menu() const { return menu_.get(); }
  std::shared_ptr<NSMenu> menuShared() const { return menu_; }
  void setMenu(const std::shared_ptr<NSMenu>& menu);
  bool pullsDown() const { return pullsDown_; }
  void setPullsDown(bool p) { pullsDown_ = p; }
  NSPopUpArrowPosition arrowPosition() const { return arrowPosition_; }
  void setArrowPosition(NSPopUpArrowPosition p) { arrowPosition_ = p; }
  NSInteger indexOfSelectedItem() const { return selected_; }
  void selectItemAtIndex(NSInteger index);
  NSMenuItem* selectedItem() const;
  // A pop-up list's title selects (or adds) the item of that title.
  void setTitle(const std::string& title) override;

  void drawBezelWithFrame(const NSRect& frame, NSView* controlView) override;
  void drawInteriorWithFrame(const NSRect& cellFrame, NSView* controlView) override;

 private:
  std::shared_ptr<NSMenu> menu_;
  bool pullsDown_ = false;
  NSPopUpArrowPosition arrowPosition_ = NSPopUpArrowAtCenter;
  NSInteger selected_ = -1;
};

class NSPopUpButton : public NSButton {
 public:
  explicit NSPopUpButton(const NSRect& frame = NSZeroRect, bool pullsDown = false);

  NSPopUpButtonCell* popUpCell() const;
  NSMenu* menu() const;
  void setMenu(const std::shared_ptr<NSMenu>& menu);
  bool pullsDown() const;
  void setPullsDown(bool p);

  void addItemWithTitle(const std::string& title);
  void addItemsWithTitles(const std::vector<std::string>& titles);
  void insertItemWithTitle(const std::string& title, NSInteger index);
  void removeItemWithTitle(const std::string& title);
  void removeItemAtIndex(NSInteger index);
  void removeAllItems();
  NSInteger numberOfItems() const;
  std::vector<std::shared_ptr<NSMenuItem>> itemArray() const;
  NSMenuItem* itemAtIndex(NSInteger index) const;
  NSMenuItem* itemWithTitle(const std::string& title) const;
  NSMenuItem* lastItem() const;
  std::vector<std::string> itemTitles() const;
  NSInteger indexOfItemWithTitle(const std::string& title) const;
  NSInteger indexOfItemWithTag(NSInteger tag) const;

  void selectItem(const NSMenuItem* item);
  void selectItemAtIndex(NSInteger index);
  void selectItemWithTitle(const std::string& title);
  bool selectItemWithTag(NSInteger tag);
  NSMenuItem* selectedItem() const;
  NSInteger indexOfSelectedItem() const;
  std::string titleOfSelectedItem() const;
  NSInteger selectedTag() const;
  void setTitle(const std::string& title) override;

  // Opens the menu (mouse-down or performClick).
  void mouseDown(NSEvent* event) override;
  void mouseUp(NSEvent* event) override {}
  void performClick(NSObject* sender) override;
  // Chooses an item as the open menu would: selects it, sends the item's
  // action and then the button's.
  void chooseItemAtIndex(NSInteger index);
  // True while the menu is open.
  bool isMenuOpen() const { return menuOpen_; }
  void setMenuOpen(bool open) { menuOpen_ = open; }

 private:
  bool menuOpen_ = false;
};
