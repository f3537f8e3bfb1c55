// Menus as a model, their key equivalents, and their Qt form.
#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>

#include <algorithm>
#include <cctype>

#include "QtBridge.h"

NSMenuItem::NSMenuItem(const std::string& title, const SEL& action, const std::string& keyEquivalent)
    : title_(title), action_(action), keyEquivalent_(keyEquivalent) {}

std::shared_ptr<NSMenuItem> NSMenuItem::separatorItem() {
  auto item = std::make_shared<NSMenuItem>();
  item->separator_ = true;
  item->enabled_ = false;
  return item;
}

// The setters call this after storing the new value, so that observers read the changed item. An
// item that is in no menu tells nobody.
void NSMenuItem::changed() {
  if (menu_) menu_->itemChanged(this);
}

void NSMenuItem::setTitle(const std::string& title) {
  title_ = title;
  changed();
}
void NSMenuItem::setAction(const SEL& action) {
  action_ = action;
  changed();
}
void NSMenuItem::setTarget(NSObject* target) {
  target_.reset(target);
  changed();
}
void NSMenuItem::setKeyEquivalent(const std::string& key) {
  keyEquivalent_ = key;
  changed();
}
void NSMenuItem::setKeyEquivalentModifierMask(NSEventModifierFlags mask) {
  keyMask_ = mask;
  changed();
}
void NSMenuItem::setState(NSControlStateValue state) {
  state_ = state;
  changed();
}
void NSMenuItem::setEnabled(bool enabled) {
  enabled_ = enabled;
  changed();
}
void NSMenuItem::setHidden(bool hidden) {
  hidden_ = hidden;
  changed();
}
void NSMenuItem::setImage(std::shared_ptr<NSImage> image) {
  image_ = std::move(image);
  changed();
}

void NSMenuItem::setSubmenu(const std::shared_ptr<NSMenu>& submenu) {
  // The old submenu is unlinked before the new one is linked, so setting the same submenu again
  // leaves it linked. While the item is in no menu the link is null, and adopt() fills it in
  // later.
  if (submenu_) submenu_->supermenu_ = nullptr;
  submenu_ = submenu;
  if (submenu_) submenu_->supermenu_ = menu_;
  changed();
}

bool NSMenuItem::matchesKeyEquivalent(const NSEvent& event) const {
  if (keyEquivalent_.empty() || separator_) return false;
  const NSEventModifierFlags relevant = NSEventModifierFlagCommand | NSEventModifierFlagOption |
                                        NSEventModifierFlagControl | NSEventModifierFlagShift;
  std::string key = keyEquivalent_;
  // Both sides are cut down to these four modifiers, so that no other flag of the event can
  // prevent a match.
  NSEventModifierFlags mask = keyMask_ & relevant;
  // An upper-case letter means Shift.
  if (key.size() == 1 && std::isupper(static_cast<unsigned char>(key[0]))) {
    // A key of "S" with Command is thus compared as "s" with Command and Shift, and the typed
    // character is put in lower case below to meet it.
    mask |= NSEventModifierFlagShift;
    key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
  }
  NSEventModifierFlags flags = event.modifierFlags() & relevant;
  std::string typed = event.charactersIgnoringModifiers();
  if (typed.size() == 1) typed[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(typed[0])));
  // A character that takes Shift to type ("?" on most keyboards) is the
  // key equivalent with the Shift it was typed with.
  const bool letter = key.size() == 1 && std::isalpha(static_cast<unsigned char>(key[0]));
  // With "?" and Command as the key equivalent, Command-Shift-? has its Shift dropped here and
  // matches. Letters are left out, so "s" with Command does not take Command-Shift-S from an item
  // that asks for it.
  if (!letter && !(mask & NSEventModifierFlagShift) && typed == key) flags &= ~NSEventModifierFlagShift;
  if (flags != mask) return false;
  // The modifiers have been compared by now, so keypad Enter stands for Return only with the same
  // ones held.
  if (key == "\r" && typed == "\x03") return true;  // keypad Enter
  return typed == key;
}

// ---------------------------------------------------------------------------

NSMenu::NSMenu(const std::string& title) : title_(title) {}

NSMenu::~NSMenu() {
  for (auto& item : items_) {
    // Items and submenus are shared and may outlive the menu. Their links back are cleared, as a
    // later setter would otherwise notify a menu that is gone.
    item->menu_ = nullptr;
    if (item->submenu_) item->submenu_->supermenu_ = nullptr;
  }
}

void NSMenu::setTitle(const std::string& title) {
  title_ = title;
  // A null item tells observers that the menu as a whole changed, not one item of it.
  itemChanged(nullptr);
}

void NSMenu::adopt(const std::shared_ptr<NSMenuItem>& item) {
  // The other menu lets go first, because removeItemAtIndex() clears the item's menu and its
  // submenu's supermenu. Done after the links are set, it would wipe them out.
  if (item->menu_ && item->menu_ != this) item->menu_->removeItem(item.get());
  item->menu_ = this;
  if (item->submenu_) item->submenu_->supermenu_ = this;
}

void NSMenu::addItem(const std::shared_ptr<NSMenuItem>& item) { insertItem(item, numberOfItems()); }

std::shared_ptr<NSMenuItem> NSMenu::addItemWithTitle(const std::string& title, const SEL& action,
                                                     const std::string& keyEquivalent) {
  auto item = std::make_shared<NSMenuItem>(title, action, keyEquivalent);
  addItem(item);
  return item;
}

void NSMenu::insertItem(const std::shared_ptr<NSMenuItem>& item, NSInteger index) {
  if (!item) return;
  // An item already in this menu stays where it is: inserting it again does not move it, and
  // observers are not told.
  if (std::find(items_.begin(), items_.end(), item) != items_.end()) return;
  adopt(item);
  // An index out of range goes to the nearer end: in a menu of 3 items, -1 inserts at 0 and 99
  // inserts at 3.
  index = std::clamp<NSInteger>(index, 0, numberOfItems());
  items_.insert(items_.begin() + index, item);
  itemChanged(item.get());
}

std::shared_ptr<NSMenuItem> NSMenu::insertItemWithTitle(const std::string& title, const SEL& action,
                                                        const std::string& keyEquivalent, NSInteger index) {
  auto item = std::make_shared<NSMenuItem>(title, action, keyEquivalent);
  insertItem(item, index);
  return item;
}

// An item that is not in this menu gives index -1, which removeItemAtIndex() ignores.
void NSMenu::removeItem(const NSMenuItem* item) { removeItemAtIndex(indexOfItem(item)); }

void NSMenu::removeItemAtIndex(NSInteger index) {
  if (index < 0 || index >= numberOfItems()) return;
  // This reference keeps the item alive past the erase, so that its links can still be cleared.
  auto item = items_[static_cast<std::size_t>(index)];
  items_.erase(items_.begin() + index);
  item->menu_ = nullptr;
  if (item->submenu_) item->submenu_->supermenu_ = nullptr;
  itemChanged(nullptr);
}

void NSMenu::removeAllItems() {
  // The items are moved out so that the menu is already empty when observers hear of it, and they
  // hear once for the whole menu rather than once for each item.
  auto items = std::move(items_);
  items_.clear();
  for (auto& item : items) {
    item->menu_ = nullptr;
    if (item->submenu_) item->submenu_->supermenu_ = nullptr;
  }
  itemChanged(nullptr);
}

NSMenuItem* NSMenu::itemAtIndex(NSInteger index) const {
  if (index < 0 || index >= numberOfItems()) return nullptr;
  return items_[static_cast<std::size_t>(index)].get();
}

// The first match wins where titles repeat. No match gives -1, for which itemAtIndex() returns
// null.
NSMenuItem* NSMenu::itemWithTitle(const std::string& title) const { return itemAtIndex(indexOfItemWithTitle(title)); }
NSMenuItem* NSMenu::itemWithTag(NSInteger tag) const { return itemAtIndex(indexOfItemWithTag(tag)); }

NSInteger NSMenu::indexOfItem(const NSMenuItem* item) const {
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (items_[i].get() == item) return static_cast<NSInteger>(i);
  return -1;
}

NSInteger NSMenu::indexOfItemWithTitle(const std::string& title) const {
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (items_[i]->title() == title) return static_cast<NSInteger>(i);
  return -1;
}

NSInteger NSMenu::indexOfItemWithTag(NSInteger tag) const {
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (items_[i]->tag() == tag) return static_cast<NSInteger>(i);
  return -1;
}

NSInteger NSMenu::indexOfItemWithSubmenu(const NSMenu* submenu) const {
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (items_[i]->submenu() == submenu) return static_cast<NSInteger>(i);
  return -1;
}

// The item's own enabled flag decides for items with a submenu and for menus that do not
// autoenable. Otherwise that flag is not read here: the item needs an action, a receiver for it,
// and that receiver's consent.
bool NSMenu::isItemEnabledNow(NSMenuItem* item) const {
  if (!item || item->isSeparatorItem() || item->isHidden()) return false;
  if (item->hasSubmenu()) return item->isEnabled();
  if (!autoenables_) return item->isEnabled();
  if (item->action().empty() || !NSApp) return false;
  NSObject* receiver = NSApp->targetForAction(item->action(), item->target(), item);
  return receiver && receiver->validateMenuItem(item);
}

bool NSMenu::performKeyEquivalent(NSEvent* event) {
  if (!event) return false;
  auto items = items_;  // an action may change the menu
  for (auto& item : items) {
    // Submenus are searched in depth where they stand, before the items after them. The key
    // equivalent of an item that has a submenu is not looked at.
    if (item->hasSubmenu()) {
      // A shared reference, since the action that runs may take the submenu off its item.
      auto sub = item->submenuShared();
      if (sub->performKeyEquivalent(event)) return true;
      continue;
    }
    if (!item->matchesKeyEquivalent(*event)) continue;
    // A disabled match is passed over, not treated as handled, so a later enabled item with the
    // same key can still take the event.
    if (!isItemEnabledNow(item.get())) continue;
    if (NSApp) NSApp->sendAction(item->action(), item->target(), item.get());
    return true;
  }
  return false;
}

void NSMenu::performActionForItemAtIndex(NSInteger index) {
  NSMenuItem* item = itemAtIndex(index);
  // Whether the item is enabled is not checked here, so that is left to the caller.
  if (!item || item->action().empty() || !NSApp) return;
  // The action may remove the item from the menu. This reference keeps it alive until sendAction()
  // returns.
  auto keep = items_[static_cast<std::size_t>(index)];
  NSApp->sendAction(item->action(), item->target(), item);
}

int NSMenu::addObserver(Observer observer) {
  // Tokens are counted up and are not positions in the list, so removing one observer leaves the
  // tokens of the others valid.
  int token = nextObserver_++;
  observers_.emplace_back(token, std::move(observer));
  return token;
}

void NSMenu::removeObserver(int token) {
  observers_.erase(std::remove_if(observers_.begin(), observers_.end(), [&](const auto& p) { return p.first == token; }),
                   observers_.end());
}

void NSMenu::itemChanged(NSMenuItem* item) {
  // The change climbs to the top menu, so an observer of the main menu hears of items deep in its
  // submenus. It is passed the menu where the change happened, not the one it observes.
  for (NSMenu* m = this; m; m = m->supermenu_) {
    // A copy, because an observer may add or remove observers while the loop runs.
    auto observers = m->observers_;
    for (auto& [token, observer] : observers) observer(this, item);
  }
}

// ---------------------------------------------------------------------------

namespace ws {

// Gives the text of the key equivalent for display: "s" with Command becomes Control and Key_S for
// Qt, shown as Ctrl+S where Qt names that modifier Ctrl, and "S" adds Shift. Only the first
// character of the key counts.
std::string KeyEquivalentText(const NSMenuItem& item) {
  std::string key = item.keyEquivalent();
  if (key.empty()) return {};
  QString q = QString::fromStdString(key);
  char32_t c = q.toUcs4().value(0);
  NSEventModifierFlags mask = item.keyEquivalentModifierMask();
  int qtKey;
  switch (c) {
    case '\r': qtKey = Qt::Key_Return; break;
    case 0x1b: qtKey = Qt::Key_Escape; break;
    case '\t': qtKey = Qt::Key_Tab; break;
    case 0x7f:
    case 0x08: qtKey = Qt::Key_Backspace; break;
    default:
      if (c < 0x80 && std::isupper(static_cast<int>(c))) mask |= NSEventModifierFlagShift;
      // Qt numbers its letter keys by their upper-case characters, so "s" has to become "S" to be
      // Key_S.
      qtKey = static_cast<int>(QChar::toUpper(c));
  }
  Qt::KeyboardModifiers m;
  if (mask & NSEventModifierFlagCommand) m |= Qt::ControlModifier;
  if (mask & NSEventModifierFlagOption) m |= Qt::AltModifier;
  if (mask & NSEventModifierFlagControl) m |= Qt::MetaModifier;
  if (mask & NSEventModifierFlagShift) m |= Qt::ShiftModifier;
  return QKeySequence(QKeyCombination(m, static_cast<Qt::Key>(qtKey))).toString(QKeySequence::NativeText).toStdString();
}

void ClearQMenu(QWidget* menuOrBar) {
  // clear() removes the actions and deletes those the widget owns, but a
  // submenu made by addMenu() owns its own action and stays a child of the
  // widget: without this, every rebuild would keep the old submenus and
  // their actions for the widget's life. They go later, as one of them may
  // be the sender of the signal that led here.
  QList<QMenu*> submenus;
  // Gathered before clear(), after which actions() no longer lists them. A submenu with another
  // parent is not this widget's to delete.
  for (QAction* action : menuOrBar->actions())
    if (QMenu* submenu = action->menu(); submenu && submenu->parent() == menuOrBar) submenus.push_back(submenu);
  if (auto* bar = qobject_cast<QMenuBar*>(menuOrBar)) {
    bar->clear();
  } else if (auto* menu = qobject_cast<QMenu*>(menuOrBar)) {
    menu->clear();
  }
  for (QMenu* submenu : submenus) submenu->deleteLater();
}

void BuildQMenu(NSMenu* menu, QMenu* qmenu, const std::function<void(NSMenuItem*)>& chosen, QMenuOptions options) {
  ClearQMenu(qmenu);
  if (!menu) return;
  for (const auto& shared : menu->itemArray()) {
    NSMenuItem* item = shared.get();
    if (item->isHidden()) continue;
    if (item->isSeparatorItem()) {
      qmenu->addSeparator();
      continue;
    }
    QString title = QString::fromStdString(item->title());
    // Qt takes a single & as the mark of a mnemonic and does not show it, so "Cut & Paste" needs
    // it doubled.
    if (options.keyEquivalents) title.replace('&', "&&");
    if (item->hasSubmenu()) {
      QMenu* sub = qmenu->addMenu(title);
      BuildQMenu(item->submenu(), sub, chosen, options);
      sub->setEnabled(item->isEnabled());
      continue;
    }
    if (options.keyEquivalents) {
      std::string key = KeyEquivalentText(*item);
      // Qt shows what follows a tab in the shortcut column. It is text only: the action gets no
      // shortcut, so Qt does not trigger it from the keyboard.
      if (!key.empty()) title += '\t' + QString::fromStdString(key);
    }
    QAction* action = qmenu->addAction(title);
    // With actionlessItemsEnabled, an item without an action goes by its own flag alone. One with
    // an action needs that flag and, in a menu that autoenables, must pass isItemEnabledNow() too.
    bool enabled = options.actionlessItemsEnabled
                       ? item->isEnabled() && (!menu->autoenablesItems() || item->action().empty() ||
                                               menu->isItemEnabledNow(item))
                       : menu->isItemEnabledNow(item);
    action->setEnabled(enabled);
    // Any state other than off shows as a check mark, since a QAction is either checked or not.
    if (item->state() != NSControlStateValueOff) {
      action->setCheckable(true);
      action->setChecked(true);
    }
    // The action may outlive its item, in which case triggering it does nothing.
    WeakRef<NSMenuItem> weak(item);
    QObject::connect(action, &QAction::triggered, [weak, chosen] {
      if (NSMenuItem* i = weak.get()) chosen(i);
    });
  }
}

}  // namespace ws
