#pragma once
// Menus as a model: a tree of items with titles, actions, key equivalents,
// check states and sub-menus. The menu bar and pop-up menus show it; the
// model itself draws nothing. Every change is reported to the observers
// of the menu and of the menus above it, so a view of the tree can follow.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/KeyCodes.h"
#include "ui/NSObject.h"

class NSMenu;
class NSImage;
class NSEvent;

enum NSControlStateValue : NSInteger {
  NSControlStateValueMixed = -1,
  NSControlStateValueOff = 0,
  NSControlStateValueOn = 1,
};
inline constexpr NSControlStateValue NSMixedState = NSControlStateValueMixed;
inline constexpr NSControlStateValue NSOffState = NSControlStateValueOff;
inline constexpr NSControlStateValue NSOnState = NSControlStateValueOn;

class NSMenuItem : public NSObject {
 public:
  NSMenuItem() = default;
  NSMenuItem(const std::string& title, const SEL& action, const std::string& keyEquivalent);
  static std::shared_ptr<NSMenuItem> separatorItem();

  const std::string& title() const { return title_; }
  void setTitle(const std::string& title);
  const SEL& action() const { return action_; }
  void setAction(const SEL& action);
  NSObject* target() const { return target_.get(); }
  void setTarget(NSObject* target);
  // The key without modifiers ("s", "q", "\r"); an upper-case letter
  // implies Shift.
  const std::string& keyEquivalent() const { return keyEquivalent_; }
  void setKeyEquivalent(const std::string& key);
  // Default: Command.
  NSEventModifierFlags keyEquivalentModifierMask() const { return keyMask_; }
  void setKeyEquivalentModifierMask(NSEventModifierFlags mask);
  NSControlStateValue state() const { return state_; }
  void setState(NSControlStateValue state);
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled);
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden);
  bool isSeparatorItem() const { return separator_; }
  NSInteger tag() const { return tag_; }
  void setTag(NSInteger tag) { tag_ = tag; }
  const std::shared_ptr<NSObject>& representedObject() const { return represented_; }
  void setRepresentedObject(std::shared_ptr<NSObject> o) { represented_ = std::move(o); }
  const std::shared_ptr<NSImage>& image() const { return image_; }
  void setImage(std::shared_ptr<NSImage> image);
  NSMenu* submenu() const { return submenu_.get(); }
  std::shared_ptr<NSMenu> submenuShared() const { return submenu_; }
  void setSubmenu(const std::shared_ptr<NSMenu>& submenu);
  bool hasSubmenu() const { return submenu_ != nullptr; }
  NSMenu* menu() const { return menu_; }
  NSInteger indentationLevel() const { return indentation_; }
  void setIndentationLevel(NSInteger i) { indentation_ = i; }
  const std::string& toolTip() const { return toolTip_; }
  void setToolTip(const std::string& t) { toolTip_ = t; }

  // Whether the event's key and modifiers are this item's key equivalent.
  bool matchesKeyEquivalent(const NSEvent& event) const;

 private:
  friend class NSMenu;
  void changed();
  std::string title_;
  SEL action_;
  ws::WeakRef<NSObject> target_;
  std::string keyEquivalent_;
  NSEventModifierFlags keyMask_ = NSEventModifierFlagCommand;
  NSControlStateValue state_ = NSControlStateValueOff;
  bool enabled_ = true;
  bool hidden_ = false;
  bool separator_ = false;
  NSInteger tag_ = 0;
  NSInteger indentation_ = 0;
  std::string toolTip_;
  std::shared_ptr<NSObject> represented_;
  std::shared_ptr<NSImage> image_;
  std::shared_ptr<NSMenu> submenu_;
  NSMenu* menu_ = nullptr;
};

class NSMenu : public NSObject {
 public:
  explicit NSMenu(const std::string& title = "");
  ~NSMenu() override;

  const std::string& title() const { return title_; }
  void setTitle(const std::string& title);
  const std::vector<std::shared_ptr<NSMenuItem>>& itemArray() const { return items_; }
  NSInteger numberOfItems() const { return static_cast<NSInteger>(items_.size()); }
  void addItem(const std::shared_ptr<NSMenuItem>& item);
  std::shared_ptr<NSMenuItem> addItemWithTitle(const std::string& title, const SEL& action,
                                               const std::string& keyEquivalent);
  void insertItem(const std::shared_ptr<NSMenuItem>& item, NSInteger index);
  std::shared_ptr<NSMenuItem> insertItemWithTitle(const std::string& title, const SEL& action,
                                                  const std::string& keyEquivalent, NSInteger index);
  void removeItem(const NSMenuItem* item);
  void removeItemAtIndex(NSInteger index);
  void removeAllItems();
  NSMenuItem* itemAtIndex(NSInteger index) const;
  NSMenuItem* itemWithTitle(const std::string& title) const;
  NSMenuItem* itemWithTag(NSInteger tag) const;
  NSInteger indexOfItem(const NSMenuItem* item) const;
  NSInteger indexOfItemWithTitle(const std::string& title) const;
  NSInteger indexOfItemWithTag(NSInteger tag) const;
  NSInteger indexOfItemWithSubmenu(const NSMenu* submenu) const;
  // The item (in the menu above) whose sub-menu this is.
  NSMenu* supermenu() const { return supermenu_; }
  bool autoenablesItems() const { return autoenables_; }
  void setAutoenablesItems(bool a) { autoenables_ = a; }

  // Whether the item can be chosen now: its own flag, and with automatic
  // enabling an action that has a receiver which validates it.
  bool isItemEnabledNow(NSMenuItem* item) const;
  // Runs the first item, in menu order (sub-menus included), whose key
  // equivalent matches and that is enabled; true when one ran.
  bool performKeyEquivalent(NSEvent* event);
  // Chooses the item as a click would: sends its action.
  void performActionForItemAtIndex(NSInteger index);

  // Observers of this menu and everything below it.
  using Observer = std::function<void(NSMenu* menu, NSMenuItem* item)>;
  int addObserver(Observer observer);
  void removeObserver(int token);

 private:
  friend class NSMenuItem;
  void itemChanged(NSMenuItem* item);
  void adopt(const std::shared_ptr<NSMenuItem>& item);
  std::string title_;
  std::vector<std::shared_ptr<NSMenuItem>> items_;
  NSMenu* supermenu_ = nullptr;
  bool autoenables_ = true;
  std::vector<std::pair<int, Observer>> observers_;
  int nextObserver_ = 1;
};
