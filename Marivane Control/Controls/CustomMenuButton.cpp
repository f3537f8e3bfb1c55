/*
 * Shows the current choice of a pop-up menu in a button-sized field and opens that menu on a
 * click. The populate overloads fill the menu view from a property and can register a callback for
 * its changes. A press only checks whether the pop-up has just closed; the release inside then
 * calls openMenuWindow, which closes, refuses or places and shows the window. Drawing takes the
 * caption from the menu view's selectedText and shrinks its font to fit, so the view, not the
 * button's own text, holds the choice.
 */
#include "CustomMenuButton.h"

#include <vector>

#include "CoreAudioTripletProperty.h"
#include "MenuCaptions.h"
#include "ShellServices.h"
#include "UIConstants.h"
#include "ZelnarModelTypes.h"

CustomMenuButton::CustomMenuButton(const NSRect& frame, const std::string& text, const NSColor& buttonColor,
                                   const NSColor&)
    : CustomButton(frame, text, buttonColor) {
  // This first call to customMenuWindow() creates the pop-up, so the view exists from construction
  // on. Text, size and menuOwner are set on this window only; one passed to setCustomMenuWindow
  // later is taken as it comes.
  CustomMenuView* view = customMenuWindow()->menuView.get();
  view->selectedText = text;
  view->setFrameSize(frame.size);
  textColor = NSColor::whiteColor();
  buttonColorOff = buttonColor;
  buttonColorOn = NSColor::systemRedColor();
  canToggle = false;
  view->menuOwner = this;
}

const std::shared_ptr<CustomMenuWindow>& CustomMenuButton::customMenuWindow() {
  // Created on demand, so after setCustomMenuWindow(nullptr) the next call makes a new window.
  if (!customMenuWindow_)
    customMenuWindow_ = std::make_shared<CustomMenuWindow>(NSRect(0, 0, ui::setElsewhere, ui::setElsewhere),
                                                           NSWindowStyleMaskFullSizeContentView,
                                                           NSBackingStoreBuffered, true);
  return customMenuWindow_;
}

void CustomMenuButton::setCustomMenuWindow(std::shared_ptr<CustomMenuWindow> window) {
  customMenuWindow_ = std::move(window);
}

// --- Filling ---

void CustomMenuButton::populate(TripletPropertyProtocol& property, std::function<void()> notification) {
  CustomMenuView* view = menuView();
  // Without a list of selections the old items stay and the callback is not registered; the menu
  // is still resized.
  if (auto names = property.selections()) {
    view->clearMenuItems();
    for (std::size_t i = 0; i < names->size(); ++i) {
      view->addMenuItem((*names)[i]);
      auto current = property.selectedIndex();
      // The choice is set only once its own item has been added, so the index already refers to an
      // existing row.
      if (current && *current == static_cast<int>(i)) view->setWithoutNotification(static_cast<NSInteger>(i));
    }
    if (notification) property.addChangeNotificationForName("PravenaControl", std::move(notification));
  }
  view->resizeMenu();
}

void CustomMenuButton::populate(CoreAudioNestedProperty& property, std::function<void()> notification) {
  CustomMenuView* view = menuView();
  view->clearMenuItems();
  for (const auto& category : property.categories()) {
    auto items = property.itemStringsForCategoryName(category);
    // A category with no item list, or with exactly one item, becomes a plain entry under its own
    // name. One with three items is added together with its list.
    if (!items || items->size() == 1)
      view->addMenuItem(category);
    else
      view->addMenuItem(category, *items);
  }
  view->resizeMenu();
  // The child windows' menus are measured separately, after the loop has added all the categories.
  for (const auto& child : view->childWindows) child->menuView->resizeMenu();
  if (notification) property.addChangeNotificationForName("PravenaControl", std::move(notification));
}

void CustomMenuButton::populate(const std::shared_ptr<TripletPropertyProtocol>& property,
                                std::function<void()> notification) {
  // A null property leaves the items as they are and drops the callback.
  if (property)
    populate(*property, std::move(notification));
  else
    menuView()->resizeMenu();
}

void CustomMenuButton::populate(const std::shared_ptr<CoreAudioNestedProperty>& property,
                                std::function<void()> notification) {
  if (property)
    populate(*property, std::move(notification));
  else
    menuView()->resizeMenu();
}

// --- Opening ---

void CustomMenuButton::openMenuWindow() {
  auto keep = retainObject(this);
  auto popup = customMenuWindow();
  CustomMenuView* view = popup->menuView.get();
  // A click on an open menu closes it. preventNextOpen leads here too, so a pop-up that closed
  // just before the press does not open again at the release.
  if (popup->isVisible() || preventNextOpen) {
    popup->orderOut(nullptr);
    toggleState = false;
    setNeedsDisplay(true);
    return;
  }
  // With no items there is nothing to show, and without a window the button has no place on the
  // screen to open at.
  if (view->menuItems.empty() || !window()) {
    setNeedsDisplay(true);
    return;
  }
  // Comes before the pop-up's width is read below, since resizing the menu may change it.
  view->resizeMenu();

  const NSRect button = controls::ScreenRectOf(*this);
  const CGFloat popupWidth = popup->frame().size.width;
  // Centres the pop-up on the button: at widths of 120 and 80 the offset is 20, so it sticks out
  // by 20 on either side.
  CGFloat offset = (popupWidth - frame().size.width) * 0.5;
  if (remoteButtonStyling) {
    // The remote look opens 70 points to the right of the button's left edge, or to its left when
    // the screen is too narrow. With the screen ending at 1440, the button at 1300 and a pop-up
    // 120 wide, 50 points are missing, so the pop-up starts at 1170 and ends 10 points before the
    // button.
    offset = -70;
    if (auto screen = NSScreen::mainScreen(); screen && screen->frame().maxX() - button.minX() - 70 - popupWidth < 0)
      offset = popupWidth + 10;
  }
  const auto count = static_cast<NSInteger>(view->menuItems.size());
  NSInteger chosen = view->selectedIndex();
  if (chosen < 0 || chosen >= count) chosen = -1;
  // Puts the chosen row over the button, counting 20 points a row with item 0 at the top. With 5
  // items and item 1 chosen, the pop-up starts 60 points below the button's lower edge, the height
  // of the three rows under it. With nothing chosen (-1) it starts 100 below, so the whole list
  // hangs under the button.
  popup->setFrameOrigin(NSPoint(button.minX() - offset, button.minY() - 20.0 * static_cast<CGFloat>(count - 1 - chosen)));

  // Kept on the first screen that reaches the pop-up's left edge, and
  // above the bottom of the desktop.
  NSPoint origin = popup->frame().origin;
  for (const auto& screen : NSScreen::screens()) {
    const CGFloat right = screen->frame().maxX();
    if (right < origin.x) continue;
    // With the screen ending at 1440, a 120-wide pop-up at 1400 moves back to 1320.
    if (right < origin.x + popupWidth) popup->setFrameOrigin(NSPoint(right - popupWidth, origin.y));
    origin = popup->frame().origin;
    if (origin.y < 0) popup->setFrameOrigin(NSPoint(origin.x, 0));
    break;
  }

  view->viewContainsPoint = true;
  // The highlight starts on the current choice, before the pointer has moved over a row.
  view->highlightedIndex = view->selectedIndex();
  view->setNeedsDisplay(true);
  popup->makeKeyAndOrderFront(nullptr);
  toggleState = true;
  if (ShellServices* shell = controls::Shell()) shell->setCurrentPopupWindow(popup);
  setNeedsDisplay(true);
}

// --- Mouse ---

void CustomMenuButton::mouseDown(NSEvent*) {
  if (disableMouseEvents) return;
  // The difference is in seconds since 1970, so lastCloseTime has to use the same clock. A pop-up
  // closed 0.02 seconds before this press makes the coming release leave it closed.
  const double sinceClose = NSDate().timeIntervalSince1970() - customMenuWindow()->lastCloseTime;
  preventNextOpen = sinceClose < 0.1;
}

// Unlike the base button, this neither stores lastEvent nor reports to the listeners: a release
// inside opens or closes the menu. openMenuWindow sets toggleState itself, to match the pop-up.
void CustomMenuButton::mouseUp(NSEvent* event) {
  if (disableMouseEvents) return;
  auto keep = retainObject(this);
  const bool inside = releaseIsInside(event);
  buttonPressed = false;
  if (inside && canToggle) toggleState = !toggleState;
  setNeedsDisplay(true);
  if (inside) openMenuWindow();
}

// --- Drawing ---

std::string CustomMenuButton::drawnCaption() {
  const std::string& text = menuView()->selectedText;
  return remoteButtonStyling ? controls::RemoteCaption(text) : text;
}

namespace {
// The caption keeps this many points from either side of the field.
constexpr CGFloat kMenuCaptionMargin = 3;
constexpr CGFloat kSmallestMenuCaptionSize = 8;

// The caption's font, made a point smaller at a time (to 8 points) until
// the caption fits the width; the smallest when it never does.
std::shared_ptr<NSFont> MenuCaptionFontFitting(const std::string& caption, CGFloat width,
                                               NSStringAttributes attributes) {
  // The attributes are a copy, so trying sizes leaves the caller's font alone. A 10-point font is
  // tried at 10, 9 and 8.
  std::shared_ptr<NSFont> font = attributes.font;
  if (!font) return font;
  for (CGFloat size = font->pointSize(); size >= kSmallestMenuCaptionSize; size -= 1) {
    attributes.font = font->fontWithSize(size);
    if (NSString::sizeWithAttributes(caption, attributes).width <= width) return attributes.font;
  }
  return font->fontWithSize(kSmallestMenuCaptionSize);
}

// A caption that wraps (the remote look) may go a point smaller still: its
// long function names take three lines of a 30-point button.
constexpr CGFloat kSmallestWrappedCaptionSize = 7;

// The same for a caption that wraps: every word fits the width and the
// lines fit the height.
std::shared_ptr<NSFont> WrappedCaptionFontFitting(const std::string& caption, NSSize room,
                                                  NSStringAttributes attributes) {
  std::shared_ptr<NSFont> font = attributes.font;
  if (!font) return font;
  std::vector<std::string> words;
  for (std::size_t start = 0; start < caption.size();) {
    std::size_t end = caption.find(' ', start);
    if (end == std::string::npos) end = caption.size();
    // Skips the empty pieces that leading or repeated spaces would give.
    if (end > start) words.push_back(caption.substr(start, end - start));
    start = end + 1;
  }
  for (CGFloat size = font->pointSize(); size >= kSmallestWrappedCaptionSize; size -= 1) {
    attributes.font = font->fontWithSize(size);
    // A height of 0 leaves the height open, so the result tells how tall the wrapped lines become
    // at this width.
    bool fits = NSString::boundingRectWithSize(caption, NSSize(room.width, 0), NSStringDrawingUsesLineFragmentOrigin,
                                               attributes)
                    .size.height <= room.height;
    // Height alone is not enough: a word wider than the field would be broken in the middle even
    // where the lines fit.
    for (const auto& word : words) fits = fits && NSString::sizeWithAttributes(word, attributes).width <= room.width;
    if (fits) return attributes.font;
  }
  return font->fontWithSize(kSmallestWrappedCaptionSize);
}

// A wrapped caption whose lines still overflow the height at that size
// loses words from its end, marked by "…", until it fits.
std::string WrappedCaptionFitting(const std::string& caption, NSSize room, const NSStringAttributes& attributes) {
  auto height = [&](const std::string& text) {
    return NSString::boundingRectWithSize(text, NSSize(room.width, 0), NSStringDrawingUsesLineFragmentOrigin,
                                          attributes)
        .size.height;
  };
  if (height(caption) <= room.height) return caption;
  std::string kept = caption;
  // Each round cuts at the last space and measures again with the mark added: "Main Mix Left" is
  // tried as "Main Mix…", then as "Main…". A single word, or a caption of which no shortened form
  // fits, is returned whole.
  for (std::size_t cut = kept.find_last_of(' '); cut != std::string::npos && cut > 0; cut = kept.find_last_of(' ')) {
    kept.resize(cut);
    const std::string candidate = kept + "\u2026";
    if (height(candidate) <= room.height) return candidate;
  }
  return caption;
}
}  // namespace

void CustomMenuButton::drawRect(const NSRect&) {
  const NSRect r = bounds();
  NSColor fill = buttonColorOff;
  if (remoteButtonStyling) {
    // The remote look sets textColor anew at each drawing, so a colour given from outside does not
    // last there. Hover turns the text orange only while the menu is closed; while it is open,
    // hover lightens the fill.
    textColor = NSColor::whiteColor();
    if (toggleState) {
      fill = hover ? NSColor::rgb255(246, 183, 147) : NSColor::systemOrangeColor();
    } else if (hover) {
      textColor = NSColor::systemOrangeColor();
    }
  } else {
    // The outline is a full-size shape in strokeColor; the fill drawn over it, one point smaller
    // on each side, leaves a one-point border.
    strokeColor.setFill();
    NSBezierPath::bezierPathWithRoundedRect(r, 2, 2)->fill();
  }
  fill.setFill();
  NSBezierPath::bezierPathWithRoundedRect(r.insetBy(1, 1), 2, 2)->fill();

  const std::string caption = drawnCaption();
  NSStringAttributes attributes;
  attributes.font = HNFont10;
  attributes.foregroundColor = textColor;
  attributes.paragraphStyle.alignment = NSTextAlignmentCenter;
  if (!remoteButtonStyling) attributes.paragraphStyle.lineBreakMode = NSLineBreakByTruncatingMiddle;
  // The caption is stored only when it changed: storing redraws.
  if (caption != buttonText()) setButtonText(caption);
  // The text hangs from the top of this 20-point strip: on a button 30 high with no offset it
  // spans 4 to 24.
  NSRect textRect = textFullButtonSize ? r : NSRect(0, frame().size.height * 0.5 - 11 - textOffsetY, r.size.width, 20);
  // Clear of the outline on either side; a caption too wide for the field
  // is drawn a point or two smaller before it is shortened (or, in the
  // remote look, where it wraps onto a second line).
  if (!remoteButtonStyling) {
    textRect = textRect.insetBy(kMenuCaptionMargin, 0);
    attributes.font = MenuCaptionFontFitting(caption, textRect.size.width, attributes);
  } else {
    textRect = textRect.insetBy(kMenuCaptionMargin, 1);
    attributes.font = WrappedCaptionFontFitting(caption, textRect.size, attributes);
  }
  // Words are dropped only after the font has been chosen, so a remote caption is shortened only
  // if it still overflows at its fitted size.
  NSString::drawInRect(remoteButtonStyling ? WrappedCaptionFitting(caption, textRect.size, attributes) : caption,
                       textRect, attributes);
}
