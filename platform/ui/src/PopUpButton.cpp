// Pop-up buttons: a menu of choices opened as the desktop's pop-up menu.
#include <QMenu>

#include "QtBridge.h"

// Implements a button whose choices are the items of a menu. The cell owns the menu and the
// selected index; the button forwards to it and asks for a redraw after changes. A click builds a
// Qt menu from the items, and the picked item comes back through chooseItemAtIndex, which updates
// the selection and sends the actions. The two modes differ throughout: a pop-up shows and checks
// its selected item, while a pull-down shows item 0 as its title and sends actions without
// changing the selection.
NSPopUpButtonCell::NSPopUpButtonCell() : NSPopUpButtonCell("", false) {}

// The base gets an empty title because the title lives in the menu here: setTitle reads menu_ and
// pullsDown_, so it can run only once both are set.
NSPopUpButtonCell::NSPopUpButtonCell(const std::string& title, bool pullsDown)
    : NSButtonCell(""), menu_(std::make_shared<NSMenu>()), pullsDown_(pullsDown) {
  setAlignment(NSTextAlignmentLeft);
  if (!title.empty()) setTitle(title);
}

void NSPopUpButtonCell::setMenu(const std::shared_ptr<NSMenu>& menu) {
  // A null menu becomes an empty one, so the other methods can use menu_ without a check.
  menu_ = menu ? menu : std::make_shared<NSMenu>();
  selected_ = menu_->numberOfItems() > 0 ? 0 : -1;
}

void NSPopUpButtonCell::selectItemAtIndex(NSInteger index) {
  // -1 is a valid argument meaning no selection, and in a pop-up it clears every check mark. With
  // three items -1 to 2 are accepted; anything else leaves the selection as it was.
  if (index < -1 || index >= menu_->numberOfItems()) return;
  selected_ = index;
  // A pop-up list marks its choice.
  if (!pullsDown_)
    for (NSInteger i = 0; i < menu_->numberOfItems(); ++i)
      menu_->itemAtIndex(i)->setState(i == index ? NSControlStateValueOn : NSControlStateValueOff);
}

NSMenuItem* NSPopUpButtonCell::selectedItem() const { return menu_->itemAtIndex(selected_); }

void NSPopUpButtonCell::setTitle(const std::string& title) {
  if (pullsDown_) {
    // An empty pull-down menu first gets an item, so that there is an item 0 to carry the title.
    if (menu_->numberOfItems() == 0) menu_->addItemWithTitle(title, "", "");
    menu_->itemAtIndex(0)->setTitle(title);
    return;
  }
  // In a pop-up this selects rather than renames: with items A and B, setting "C" appends it and
  // selects index 2, while setting "B" just selects index 1.
  NSInteger index = menu_->indexOfItemWithTitle(title);
  if (index < 0) {
    menu_->addItemWithTitle(title, "", "");
    index = menu_->numberOfItems() - 1;
  }
  selectItemAtIndex(index);
}

void NSPopUpButtonCell::drawBezelWithFrame(const NSRect& frame, NSView*) {
  NSGraphicsContext* c = NSGraphicsContext::currentContext();
  if (!c || !c->target()) return;
  ws::ControlLook look;
  look.kind = "popup";
  look.rect = frame;
  look.enabled = isEnabled();
  look.highlighted = isHighlighted();
  c->target()->drawControl(look);
}

void NSPopUpButtonCell::drawInteriorWithFrame(const NSRect& cellFrame, NSView* view) {
  NSMenuItem* item = pullsDown_ ? menu_->itemAtIndex(0) : selectedItem();
  std::string title = item ? item->title() : "";
  bool alternate = showsAlternate();
  // The alternate image wins while the alternate is shown, then the cell's own image; the item's
  // image is the last resort.
  std::shared_ptr<NSImage> image = alternate && alternateImage() ? alternateImage() : this->image();
  if (!image && item) image = item->image();
  // A bordered cell keeps 8 units free on the left and 22 on the right: a width of 100 leaves 70
  // for the content. Below 30 the width stops at 0 instead of going negative.
  NSRect frame = isBordered() ? NSRect(cellFrame.minX() + 8, cellFrame.minY(), std::max(0.0, cellFrame.width() - 30), cellFrame.height()) : cellFrame;
  if (image) drawImage(image, frame, view);
  drawTitle(title, frame, view);
}

// ---------------------------------------------------------------------------

NSPopUpButton::NSPopUpButton(const NSRect& frame, bool pullsDown) : NSButton(frame) {
  setCell(std::make_shared<NSPopUpButtonCell>("", pullsDown));
  buttonCell()->setBordered(true);
}

NSPopUpButtonCell* NSPopUpButton::popUpCell() const {
  auto* cell = dynamic_cast<NSPopUpButtonCell*>(this->cell());
  // The cell can be of another type, hence the cast; the fallback keeps the result non-null, which
  // the callers rely on.
  if (cell) return cell;
  static NSPopUpButtonCell fallback;
  return &fallback;
}

NSMenu* NSPopUpButton::menu() const { return popUpCell()->menu(); }
void NSPopUpButton::setMenu(const std::shared_ptr<NSMenu>& menu) {
  popUpCell()->setMenu(menu);
  setNeedsDisplay(true);
}
bool NSPopUpButton::pullsDown() const { return popUpCell()->pullsDown(); }
void NSPopUpButton::setPullsDown(bool p) {
  popUpCell()->setPullsDown(p);
  setNeedsDisplay(true);
}

void NSPopUpButton::addItemWithTitle(const std::string& title) {
  // Titles are unique: an existing item of that title goes first.
  removeItemWithTitle(title);
  menu()->addItemWithTitle(title, "", "");
  // With nothing selected the first item is taken, so the first title added to an empty button
  // becomes its choice.
  if (indexOfSelectedItem() < 0) selectItemAtIndex(0);
  setNeedsDisplay(true);
}

void NSPopUpButton::addItemsWithTitles(const std::vector<std::string>& titles) {
  for (const auto& t : titles) addItemWithTitle(t);
}

void NSPopUpButton::insertItemWithTitle(const std::string& title, NSInteger index) {
  // Removal comes first, so index counts positions in the list without the old item of that title.
  removeItemWithTitle(title);
  menu()->insertItemWithTitle(title, "", "", index);
  // The selection follows its item, not its position: with item 1 selected, inserting at 0 moves
  // the selection to 2.
  NSInteger selected = indexOfSelectedItem();
  if (selected < 0)
    selectItemAtIndex(0);
  else if (index <= selected)
    popUpCell()->selectItemAtIndex(selected + 1);
  setNeedsDisplay(true);
}

void NSPopUpButton::removeItemWithTitle(const std::string& title) {
  NSInteger index = indexOfItemWithTitle(title);
  if (index >= 0) removeItemAtIndex(index);
}

void NSPopUpButton::removeItemAtIndex(NSInteger index) {
  if (index < 0 || index >= numberOfItems()) return;
  // Read before the removal, to compare with the old positions: with 2 selected, removing 0 gives
  // 1. If the selected item itself goes, the first remaining one is selected, or none.
  NSInteger selected = indexOfSelectedItem();
  menu()->removeItemAtIndex(index);
  if (selected == index)
    popUpCell()->selectItemAtIndex(numberOfItems() > 0 ? 0 : -1);
  else if (selected > index)
    popUpCell()->selectItemAtIndex(selected - 1);
  setNeedsDisplay(true);
}

void NSPopUpButton::removeAllItems() {
  menu()->removeAllItems();
  popUpCell()->selectItemAtIndex(-1);
  setNeedsDisplay(true);
}

NSInteger NSPopUpButton::numberOfItems() const { return menu()->numberOfItems(); }
std::vector<std::shared_ptr<NSMenuItem>> NSPopUpButton::itemArray() const { return menu()->itemArray(); }
NSMenuItem* NSPopUpButton::itemAtIndex(NSInteger index) const { return menu()->itemAtIndex(index); }
NSMenuItem* NSPopUpButton::itemWithTitle(const std::string& title) const { return menu()->itemWithTitle(title); }
NSMenuItem* NSPopUpButton::lastItem() const { return menu()->itemAtIndex(numberOfItems() - 1); }

std::vector<std::string> NSPopUpButton::itemTitles() const {
  std::vector<std::string> titles;
  for (const auto& item : menu()->itemArray()) titles.push_back(item->title());
  return titles;
}

NSInteger NSPopUpButton::indexOfItemWithTitle(const std::string& title) const {
  return menu()->indexOfItemWithTitle(title);
}
NSInteger NSPopUpButton::indexOfItemWithTag(NSInteger tag) const { return menu()->indexOfItemWithTag(tag); }

void NSPopUpButton::selectItem(const NSMenuItem* item) { selectItemAtIndex(item ? menu()->indexOfItem(item) : -1); }

void NSPopUpButton::selectItemAtIndex(NSInteger index) {
  popUpCell()->selectItemAtIndex(index);
  setNeedsDisplay(true);
}

void NSPopUpButton::selectItemWithTitle(const std::string& title) { selectItemAtIndex(indexOfItemWithTitle(title)); }

bool NSPopUpButton::selectItemWithTag(NSInteger tag) {
  NSInteger index = indexOfItemWithTag(tag);
  // An unknown tag leaves the selection alone, whereas selectItem with null clears it.
  if (index < 0) return false;
  selectItemAtIndex(index);
  return true;
}

NSMenuItem* NSPopUpButton::selectedItem() const { return popUpCell()->selectedItem(); }
NSInteger NSPopUpButton::indexOfSelectedItem() const { return popUpCell()->indexOfSelectedItem(); }

std::string NSPopUpButton::titleOfSelectedItem() const {
  NSMenuItem* item = selectedItem();
  return item ? item->title() : "";
}

NSInteger NSPopUpButton::selectedTag() const {
  NSMenuItem* item = selectedItem();
  // An item whose own tag is -1 gives the same result as no selection.
  return item ? item->tag() : -1;
}

void NSPopUpButton::setTitle(const std::string& title) {
  popUpCell()->setTitle(title);
  setNeedsDisplay(true);
}

void NSPopUpButton::chooseItemAtIndex(NSInteger index) {
  NSMenuItem* item = itemAtIndex(index);
  if (!item || item->isSeparatorItem() || !item->isEnabled()) return;
  // The actions below can run code that drops the button or removes the item, so both are held
  // until the end.
  auto keep = retainObject(this);
  auto keepItem = menu()->itemArray()[static_cast<std::size_t>(index)];
  // Selecting before sending lets the action handlers read the new choice from the button.
  if (!pullsDown()) selectItemAtIndex(index);
  // The item's own action goes first, then the button's; an item without an action still triggers
  // the button's.
  if (!item->action().empty() && NSApp) NSApp->sendAction(item->action(), item->target(), item);
  sendAction(action(), target());
}

void NSPopUpButton::mouseDown(NSEvent*) {
  if (!isEnabled()) return;
  performClick(this);
}

void NSPopUpButton::performClick(NSObject*) {
  // The window is needed as the menu's parent and for its position; menuOpen_ keeps a second click
  // from opening another menu.
  if (!isEnabled() || menuOpen_ || !window()) return;
  auto* qmenu = new QMenu(window()->widget());
  qmenu->setAttribute(Qt::WA_DeleteOnClose);
  // popup() returns while the menu is still open, so the button may be gone when a callback runs;
  // the weak reference then yields null.
  ws::WeakRef<NSPopUpButton> weak(this);
  ws::BuildQMenu(menu(), qmenu, [weak](NSMenuItem* item) {
    // The index is looked up when the user picks, as items may have moved since the menu was
    // built.
    if (NSPopUpButton* button = weak.get()) button->chooseItemAtIndex(button->menu()->indexOfItem(item));
  });
  menuOpen_ = true;
  highlight(true);
  QObject::connect(qmenu, &QMenu::aboutToHide, [weak] {
    if (NSPopUpButton* button = weak.get()) {
      button->setMenuOpen(false);
      button->highlight(false);
    }
  });
  // The choice lies over the button (a pull-down menu opens below it).
  NSRect onScreen = window()->convertRectToScreen(convertRectToView(bounds(), nullptr));
  QRect global = ws::ToQtGlobal(onScreen);
  QPoint at = pullsDown() ? global.bottomLeft() : global.topLeft();
  QList<QAction*> actions = qmenu->actions();
  NSInteger selected = indexOfSelectedItem();
  // Qt places the menu so that this action lies at the given point: with index 2 selected, the
  // third row covers the button. Null puts the menu's corner there instead.
  QAction* over = !pullsDown() && selected >= 0 && selected < actions.size() ? actions[static_cast<int>(selected)] : nullptr;
  qmenu->popup(at, over);
}
