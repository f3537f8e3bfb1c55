/*
 * Fills, lays out, draws and tracks one drawn menu, whether it is the top-level menu or the
 * content of a sub-menu window. addMenuItem builds the item list and, for a category, a child
 * window whose view lists the same sub-items under the same flat numbers; check marks and dots are
 * found by comparing those numbers. mouseMoved turns the pointer's position into highlightedIndex
 * and shows or closes child windows, and mouseUp hands that index to setSelectedIndex, which
 * updates the caption, closes windows and then notifies. A sub-menu view reaches the shared choice
 * through the owner button. Filling must be finished before a choice is set, because flatIndex
 * serves first as the counter and then as the choice.
 */
#include "CustomMenuView.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "CustomMenuButton.h"
#include "CustomMenuWindow.h"
#include "CustomNSView.h"
#include "MenuCaptions.h"
#include "UIConstants.h"

namespace {

// A length in whole points, cut toward zero; nothing for what has no whole
// value (not finite, beyond any row count).
NSInteger WholePoints(double value) {
  // Converting a NaN, an infinity or a value too large for the integer type is undefined in C++,
  // so such lengths are turned away before the cast.
  if (!std::isfinite(value) || std::fabs(value) > 1e9) return 0;
  return static_cast<NSInteger>(std::trunc(value));
}

// The row under a distance from the top: -1 when the quotient has no whole
// value (no row height, a pointer far away).
NSInteger RowAt(double y, double spacing) {
  // With 20-point rows, y = 45 gives 2.25 and so row 2. A zero spacing gives an infinity or NaN,
  // which the next test catches. Truncation also turns y = -5 into row 0, so the result doesn't
  // prove that the pointer is inside; mouseMoved tests the bounds separately.
  const double quotient = y / spacing;
  if (!std::isfinite(quotient) || std::fabs(quotient) > 1e9) return -1;
  return static_cast<NSInteger>(std::trunc(quotient));
}

const NSColor kSeparatorColor = NSColor(123 / 255.0, 123 / 255.0, 137 / 255.0, 1);

// An image at a point of a flipped view, at its own size in whole points.
void DrawMark(const std::shared_ptr<NSImage>& image, CGFloat y) {
  if (!image) return;
  NSSize size = image->size();
  // The empty source rectangle stands for the whole image, and the last argument makes the drawing
  // respect the flipped view, so the mark isn't upside down.
  image->drawInRect(NSRect(0, y, std::trunc(size.width), std::trunc(size.height)), NSZeroRect,
                    NSCompositingOperationSourceOver, 1.0, true);
}

}  // namespace

CustomMenuView::CustomMenuView(const NSRect& frame)
    : NSView(frame), checkImage(NSImage::imageNamed("settingCheck")), dotImage(NSImage::imageNamed("categoryDot")) {
  setFrameSize(NSSize(100, 200));
  setFrameOrigin(NSPoint(0, 0));
  // The layer has to be requested before the corner radius and border can be set on it.
  setWantsLayer(true);
  layer()->setCornerRadius(2);
  layer()->setBorderWidth(0);
  updateTrackingAreas();
}

// --- Items and layout ---

void CustomMenuView::addMenuItem(const std::string& title, const std::vector<std::string>& subMenu) {
  // The item starts as a category (-1) and gets a number only if it has no sub-items. Adding "A",
  // then "B" with two sub-items, then "C" numbers them 0, -1 (sub-items 1 and 2) and 3, and leaves
  // the counter at 4.
  auto item = std::make_shared<MenuItem>(title, std::vector<std::shared_ptr<MenuItem>>{}, -1);
  menuItems.push_back(item);
  if (subMenu.empty()) {
    item->flatIndex = flatIndex;
    flatIndex += 1;
  } else {
    hasSubMenu = true;
    auto sub = std::make_shared<CustomMenuWindow>(NSRect(0, 0, ui::setElsewhere, ui::setElsewhere),
                                                  NSWindowStyleMaskFullSizeContentView, NSBackingStoreBuffered, true);
    childWindows.push_back(sub);
    // The item was appended above, so the last position is this category's index; mouseMoved
    // compares it with highlightedIndex to find the window to show.
    sub->index = static_cast<NSInteger>(menuItems.size()) - 1;
    sub->menuView->menuOwner = menuOwner;
    sub->menuView->childWindow = true;
    for (const auto& subTitle : subMenu) {
      sub->menuView->addMenuItem(subTitle);
      // The sub-view numbered the item from its own counter, which starts at 0. The parent's
      // number replaces it, so that a pick in the sub-menu carries a number that is unique across
      // the whole menu.
      sub->menuView->menuItems.back()->flatIndex = flatIndex;
      item->subMenu.push_back(std::make_shared<MenuItem>(subTitle, std::vector<std::shared_ptr<MenuItem>>{}, flatIndex));
      flatIndex += 1;
    }
  }
  selectedText = title;
}

void CustomMenuView::addLine() {
  // Indices are appended in ascending order as the menu fills, and calculateIndexBetweenLines
  // depends on that order.
  lines.push_back(static_cast<NSInteger>(menuItems.size()) - 1);
  resizeMenu();
}

void CustomMenuView::clearMenuItems() {
  // selectedIndex_ and selectedText keep their values here, so after a refill the caller has to
  // set the choice again.
  hasSubMenu = false;
  lines.clear();
  menuItems.clear();
  // The dropped sub-menus leave the screen with them.
  auto dropped = std::move(childWindows);
  // The list is emptied before any window closes, so code that runs during a close no longer finds
  // the dropped windows in this view.
  childWindows.clear();
  partnerWindow.reset();
  for (const auto& window : dropped) window->close();
  flatIndex = 0;
}

void CustomMenuView::resizeMenu() {
  const auto rows = static_cast<NSInteger>(menuItems.size() + lines.size());
  // A separator takes a full row: three items and one line at 20 points give 80. Rows lower than
  // 20 get the difference once for the whole menu, so four rows of 15 give 60 + 5 = 65.
  menuHeight = rows * WholePoints(spacing);
  if (spacing < 20) menuHeight += WholePoints(20 - spacing);
  // Menus with sub-menus, and the sub-menus themselves, have a fixed width of 120; a flat menu
  // keeps the width its view already has.
  const CGFloat width = (!childWindows.empty() || childWindow) ? 120 : frame().size.width;
  setFrameSize(NSSize(width, static_cast<CGFloat>(menuHeight)));
  NSWindow* w = window();
  if (!w) return;
  auto keep = retainObject(w);
  w->setContentSize(frame().size);
  w->setFrameOrigin(NSPoint(w->frame().origin.x, 0));
  w->setStyleMask(w->styleMask() & ~NSWindowStyleMaskResizable);
}

// --- The choice ---

void CustomMenuView::setSelectedIndex(NSInteger index) {
  // An index that names no item leaves everything as it is.
  if (index < 0 || index >= static_cast<NSInteger>(menuItems.size())) return;
  // Closing windows and notifying listeners can run code that refills or drops this menu. The view
  // and the chosen item are therefore held until the method ends.
  auto keep = retainObject(this);
  auto item = menuItems[static_cast<std::size_t>(index)];
  selectedIndex_ = index;
  selectedText = item->title;
  formatSelectedText();

  auto owner = menuOwner.lock();
  if (owner) {
    owner->setButtonText(selectedText);
    owner->customMenuWindow()->close();
  }
  // A pick in a sub-menu is recorded on the top-level view as a flat number, while the top-level
  // selectedIndex stays as it was. This comes before the notification, because listeners read the
  // choice from the top-level view.
  if (childWindow) {
    if (CustomMenuView* top = topMenuView(); top && top != this) {
      top->selectedText = selectedText;
      top->flatIndex = item->flatIndex;
    }
  } else if (hasSubMenu) {
    flatIndex = item->flatIndex;
  }
  if (auto w = retainObject(window())) w->close();
  // The member is emptied before the window closes, so partnerWindow no longer refers to a window
  // that is on its way out.
  if (auto partner = std::move(partnerWindow)) partner->close();
  if (owner) owner->setNeedsDisplay(true);
  if (!preventNotification && owner) owner->setNotify(true);
  // Closed once more after the listeners have run, so the menu ends up closed even if one of them
  // brought it back.
  if (owner) owner->customMenuWindow()->close();
}

void CustomMenuView::setWithoutNotification(NSInteger index) {
  // The flag ends as false whatever it was before, so a caller that set it itself has to set it
  // again after this call.
  preventNotification = true;
  setSelectedIndex(index);
  preventNotification = false;
}

void CustomMenuView::selectItemWithTitle(const std::string& title) {
  for (std::size_t i = 0; i < menuItems.size(); ++i) {
    // Titles need not be unique; the first match wins. Without a match the choice stays as it was
    // and only a message is printed.
    if (menuItems[i]->title == title) {
      setWithoutNotification(static_cast<NSInteger>(i));
      return;
    }
  }
  std::printf("error: couldn't find menu item with title\n");
  std::fflush(stdout);
}

const MenuItem* CustomMenuView::itemWithFlatIndex(NSInteger flatNumber) const {
  // Looks through each item and then its sub-items, in the order of adding. The pointer returned
  // belongs to the menu's own items and is good only until they are cleared.
  for (const auto& item : menuItems) {
    if (item->flatIndex == flatNumber) return item.get();
    for (const auto& sub : item->subMenu)
      if (sub->flatIndex == flatNumber) return sub.get();
  }
  return nullptr;
}

void CustomMenuView::setWithoutNotificationNested(NSInteger flatNumber) {
  auto keep = retainObject(this);
  // This overwrites the numbering counter, so it must follow the last addMenuItem; an item added
  // later would be numbered from the choice. The number is stored even when no item carries it,
  // and the caption is then empty.
  flatIndex = flatNumber;
  const MenuItem* item = itemWithFlatIndex(flatNumber);
  selectedText = item ? item->title : std::string();
  formatSelectedText();
  auto owner = menuOwner.lock();
  if (owner) {
    owner->setButtonText(selectedText);
    owner->setNeedsDisplay(true);
  }
  if (auto w = retainObject(window())) w->close();
  if (owner) owner->setNeedsDisplay(true);
}

void CustomMenuView::setSelectedIndexByFlatIndex(NSInteger flatNumber) {
  if (!childWindow) return;
  for (std::size_t i = 0; i < menuItems.size(); ++i) {
    if (menuItems[i]->flatIndex == flatNumber) {
      // This goes through the ordinary selection, so listeners are told unless preventNotification
      // is set.
      setSelectedIndex(static_cast<NSInteger>(i));
      return;
    }
  }
  // No item carries the number: a selection of -1, which names nothing.
  setSelectedIndex(-1);
}

std::string CustomMenuView::getNestedSelectedTextByIndex(NSInteger flatNumber) const {
  const MenuItem* item = itemWithFlatIndex(flatNumber);
  return item ? item->title : std::string();
}

std::string CustomMenuView::getSelectedItemString() const {
  // The stored index may be -1, or may lie past the end after the menu was refilled with fewer
  // items, so both ends are checked.
  if (selectedIndex_ < 0 || selectedIndex_ >= static_cast<NSInteger>(menuItems.size())) return {};
  return menuItems[static_cast<std::size_t>(selectedIndex_)]->title;
}

void CustomMenuView::formatSelectedText() {
  if (enableSelectedTextFormatting) selectedText = controls::ShortenedCaption(selectedText);
}

CustomMenuView* CustomMenuView::topMenuView() const {
  // Without an owner, a top-level view counts as its own top, while a sub-menu view has no way to
  // reach its parent and yields null. Callers must handle that null.
  if (auto owner = menuOwner.lock()) return owner->customMenuWindow()->menuView.get();
  return childWindow ? nullptr : const_cast<CustomMenuView*>(this);
}

// --- Drawing ---

void CustomMenuView::drawRect(const NSRect&) {
  const NSSize size = frame().size;
  NSColor::blackColor().setFill();
  NSBezierPath::bezierPathWithRoundedRect(NSRect(0, 0, size.width, size.height), 4, 4)->fill();

  NSStringAttributes attributes;
  attributes.font = HNFont10;
  attributes.foregroundColor = NSColor::whiteColor();
  attributes.paragraphStyle.alignment = NSTextAlignmentCenter;

  const CustomMenuView* top = topMenuView();
  // The check goes on the item whose number is the choice: the top-level
  // view's in a sub-menu, the view's own in a menu with sub-menus; a plain
  // menu shows none.
  std::optional<NSInteger> checked;
  if (childWindow) {
    if (top) checked = top->flatIndex;
  } else if (hasSubMenu) {
    checked = flatIndex;
  }
  // When the pointer has moved on into the sub-menu, it is no longer inside this view; the visible
  // partner window keeps the category's row highlighted.
  const bool partnerShows = hasSubMenu && partnerWindow && partnerWindow->isVisible();
  const NSInteger step = WholePoints(spacing);
  const CGFloat width = static_cast<CGFloat>(WholePoints(size.width));

  NSInteger y = 0;
  for (std::size_t e = 0; e < menuItems.size(); ++e) {
    const MenuItem& item = *menuItems[e];
    const NSRect row(0, static_cast<CGFloat>(y), width, static_cast<CGFloat>(step));
    if (static_cast<NSInteger>(e) == highlightedIndex && (viewContainsPoint || partnerShows)) {
      NSColor::systemOrangeColor().setFill();
      NSRectFill(row);
    }
    NSString::drawInRect(item.title, row, attributes);
    if (!item.subMenu.empty()) {
      auto arrow = NSBezierPath::bezierPath();
      arrow->moveToPoint(NSPoint(size.width - 20, y + 4));
      arrow->lineToPoint(NSPoint(size.width - 20, y + 14));
      arrow->lineToPoint(NSPoint(size.width - 10, y + 9));
      arrow->closePath();
      NSColor::whiteColor().setFill();
      arrow->fill();
      // The dot marks the category that holds the current choice, so the choice can be found
      // without opening each sub-menu.
      if (top && std::any_of(item.subMenu.begin(), item.subMenu.end(),
                             [&](const auto& sub) { return sub->flatIndex == top->flatIndex; }))
        DrawMark(dotImage, static_cast<CGFloat>(y));
    }
    if (checked && item.flatIndex == *checked) DrawMark(checkImage, static_cast<CGFloat>(y));
    y += step;
    // The line lies 10 points into a row of its own. With 20-point rows and a separator after item
    // 0, item 0 starts at 0, the line is at 30 and item 1 starts at 40.
    if (std::find(lines.begin(), lines.end(), static_cast<NSInteger>(e)) != lines.end()) {
      kSeparatorColor.setFill();
      NSRectFill(NSRect(size.width * 0.15, static_cast<CGFloat>(y + 10), size.width * 0.7, 1));
      y += step;
    }
  }
  menuHeight = y;
}

// --- Pointer tracking ---

void CustomMenuView::setFrameSize(NSSize size) {
  NSView::setFrameSize(size);
  updateTrackingAreas();
}

void CustomMenuView::viewDidMoveToWindow() { updateTrackingAreas(); }

void CustomMenuView::updateTrackingAreas() {
  // A tracking area keeps the rectangle it was made with, so a change of size needs a new one. It
  // is active always because a sub-menu must notice the pointer entering while its window isn't
  // key.
  if (trackingArea) removeTrackingArea(trackingArea.get());
  trackingArea = std::make_shared<NSTrackingArea>(bounds(), NSTrackingMouseEnteredAndExited | NSTrackingActiveAlways,
                                                  this);
  addTrackingArea(trackingArea);
  NSView::updateTrackingAreas();
}

NSInteger CustomMenuView::calculateIndexBetweenLines(NSInteger row) const {
  NSInteger r = row;
  for (NSInteger d : lines) {
    // Takes away one row for each separator above. With separators after items 0 and 1, row 4
    // becomes 3, then 2, and names item 2; row 3 becomes 2, which is the row right after item 1,
    // and gives -1. The result can lie past the last item, so mouseUp checks the range.
    if (d < r) {
      if (r == d + 1) return -1;
      r -= 1;
    }
  }
  return r;
}

void CustomMenuView::highlightSelection() {
  // Forced to true because drawRect highlights a row only when the pointer counts as inside; the
  // next pointer move works out the real state.
  viewContainsPoint = true;
  highlightedIndex = selectedIndex_;
  setNeedsDisplay(true);
}

void CustomMenuView::hideAllNestedViews() {
  if (childWindow) return;
  auto children = childWindows;
  for (const auto& child : children) child->close();
}

void CustomMenuView::placeSubMenuWindow(CustomMenuWindow* subMenu) const {
  // Needs a window, and highlightedIndex must already name the category.
  const NSRect menu = window()->frame();
  const CGFloat width = subMenu->frame().size.width;
  // To the right of the menu, or to its left where a screen ends first.
  CGFloat x = menu.maxX();
  for (const auto& screen : NSScreen::screens()) {
    const CGFloat right = screen->frame().maxX();
    if (right < x) continue;
    // With a screen ending at 1440, a menu from 1280 to 1400 and a sub-menu 120 wide, the right
    // side would reach 1520, so x becomes 1280 - 120 = 1160.
    if (right < x + width) x = menu.minX() - width;
  }
  CGFloat y = menu.minY() - 20.0 * static_cast<CGFloat>(highlightedIndex);
  if (y < 0) y = 0;
  subMenu->setFrameOrigin(NSPoint(x, y));
}

void CustomMenuView::mouseMoved(NSEvent* event) {
  auto keep = retainObject(this);
  const NSPoint p = convertPointFromView(event->locationInWindow(), nullptr);
  const bool inside = bounds().contains(p);
  const NSInteger i = calculateIndexBetweenLines(RowAt(p.y, spacing));
  setNeedsDisplay(true);
  if (inside == viewContainsPoint && i == highlightedIndex) return;
  viewContainsPoint = inside;
  // Once the pointer leaves a top-level menu, the last row stays highlighted, so the category
  // remains marked while its sub-menu is in use. A sub-menu follows the pointer in either case.
  if (inside || childWindow) highlightedIndex = i;

  NSWindow* menuWindow = window();
  if (menuWindow && menuWindow->isVisible() && !childWindow && !childWindows.empty()) {
    auto keepWindow = retainObject(menuWindow);
    bool found = false;
    const auto children = childWindows;
    for (const auto& sub : children) {
      if (sub->index == highlightedIndex && viewContainsPoint) {
        // The pointer is on this sub-menu's category.
        if (partnerWindow && partnerWindow != sub) partnerWindow->close();
        if (!sub->isVisible()) {
          partnerWindow = sub;
          // Must be set before key status can move: windowDidResignKey would otherwise close the
          // menu together with the sub-menu being opened. It is used up by the next loss of key
          // status.
          preventClose = true;
          for (const auto& other : children) other->close();
          sub->menuView->setNeedsDisplay(true);
          placeSubMenuWindow(sub.get());
          // Shown, not made key: the menu keeps key status, and with it the
          // flag that keeps it open until it next loses key status.
          sub->orderFront(nullptr);
          menuWindow->makeKeyWindow();
        }
        found = true;
        continue;
      }
      if (sub == partnerWindow) {
        const NSRect subFrame = sub->frame();
        const NSRect menuFrame = menuWindow->frame();
        const NSPoint q(p.x - (subFrame.minX() - menuFrame.minX()), p.y - (menuFrame.minY() - subFrame.minY()));
        if (sub->menuView->bounds().contains(q)) {
          sub->menuView->setNeedsDisplay(true);
          found = true;
        } else if (inside) {
          sub->close();
        }
        continue;
      }
      if (!inside) {
        found = true;
        continue;
      }
      sub->close();
    }
    if (!found) partnerWindow.reset();
  } else {
    partnerWindow.reset();
  }
  if (retainSelection && !viewContainsPoint) {
    viewContainsPoint = true;
    highlightedIndex = selectedIndex_;
  }
  setNeedsDisplay(true);
}

void CustomMenuView::mouseUp(NSEvent* event) {
  auto keep = retainObject(this);
  // The event is stored before the selection, so listeners notified by setSelectedIndex already
  // find it on the owner.
  if (auto owner = menuOwner.lock()) owner->lastEvent = controls::KeepEvent(event);
  const NSInteger i = highlightedIndex;
  // Separator rows (-1), rows past the end and categories choose nothing; a click on a category
  // leaves the menu open.
  if (i >= 0 && i < static_cast<NSInteger>(menuItems.size()) && viewContainsPoint &&
      menuItems[static_cast<std::size_t>(i)]->subMenu.empty())
    setSelectedIndex(i);
}

void CustomMenuView::mouseEntered(NSEvent*) {
  if (childWindow) {
    if (menuOwner) {
      // The line below makes the sub-menu window key, which takes key status from the top-level
      // menu. The flag has to be set first, or that loss would close the whole menu.
      if (CustomMenuView* top = topMenuView()) top->preventClose = true;
    }
  }
  if (auto w = retainObject(window()); w && w->isVisible()) w->makeKeyAndOrderFront(nullptr);
}

void CustomMenuView::mouseExited(NSEvent*) {
  if (!childWindow) return;
  auto owner = menuOwner.lock();
  if (!owner) return;
  // Key status goes back to the menu while it is on the screen.
  auto top = owner->customMenuWindow();
  if (top->isVisible()) top->makeKeyWindow();
}

// --- Screen geometry ---

bool CustomMenuView::containsGlobalPoint(NSPoint screenPoint) const {
  return controls::FrameContainsGlobalPoint(*this, screenPoint);
}

CGFloat CustomMenuView::getScreenX() const { return controls::ScreenRectOf(*this).minX(); }
CGFloat CustomMenuView::getScreenY() const { return controls::ScreenRectOf(*this).minY(); }
