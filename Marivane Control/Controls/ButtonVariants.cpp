/*
 * Gives three kinds of button their colours, drawing and click behaviour. TripleCustomButton
 * serves both as solo and as mute: it keeps an index and a toggle state, and its on colour decides
 * how the two relate. A click changes the state first and notifies afterwards, while values from
 * the model enter through setIndexWithoutNotification. The other two kinds only draw themselves
 * from the toggle state and, for the round one, the hover state.
 */
#include "ButtonVariants.h"

#include "UIConstants.h"

namespace {
const NSColor kSoloOrange = NSColor::rgb255(255, 130, 46);
const NSColor kMuteTeal = NSColor::rgb255(0, 206, 195);

// The index a click leaves in 0-3, whatever a view stored.
NSInteger Wrap4(NSInteger index) { return ((index % 4) + 4) % 4; }
}  // namespace

// ---------------------------------------------------------------------------

void TripleCustomButton::styleSolo() {
  buttonColorOff = NSColor::rgb255(62, 62, 66);
  textColor = NSColor::rgb255(166, 168, 171);
  buttonColorHover = NSColor::rgb255(82, 82, 85);
  textColorToggled = NSColor::rgb255(34, 31, 31);
  textColorHover = NSColor::rgb255(166, 168, 171);
  buttonColorOn = kSoloOrange;
  radius = 2;
}

void TripleCustomButton::styleMute() {
  styleSolo();
  // Must follow styleSolo, which sets the orange; in the other order the button would behave as a
  // solo button.
  buttonColorOn = kMuteTeal;
}

// The on colour doubles as the mark of the kind, so giving a solo button another on colour also
// changes how it handles clicks and indexes.
bool TripleCustomButton::isSoloStyle() const { return buttonColorOn == kSoloOrange; }

void TripleCustomButton::setIndexWithoutNotification(NSInteger index) {
  const bool state = isSoloStyle() ? (index == 1 || index == 3) : index == 1;
  // Both values are compared because a click on a mute button flips toggleState and leaves the
  // index. If the model then still reports 0, the index matches but the lit state does not, and
  // the button has to be corrected.
  if (index == selectedIndex && state == toggleState) return;  // shown as it is
  preventNotification = true;
  selectedIndex = index;
  toggleState = state;
  setNeedsDisplay(true);
  preventNotification = false;
}

void TripleCustomButton::mouseUp(NSEvent* event) {
  if (disableMouseEvents) return;
  bool inside = releaseIsInside(event);
  // Stored before the notification at the end, since listeners read the modifier keys from it.
  lastEvent = controls::KeepEvent(event);
  if (inside && canToggle) {
    // A mute click flips the lit state alone. With Control, a solo button's index moves by two and
    // wraps: 1 becomes 3, and 3 becomes 5 and then 1.
    if (!isSoloStyle()) {
      toggleState = !toggleState;
    } else if (event->modifierFlags() & NSEventModifierFlagControl) {
      // Solo-safe switches; the solo state stays.
      selectedIndex = Wrap4(selectedIndex + 2);
    } else {
      // The solo bit follows the new state, the solo-safe bit stays, also
      // when a view left index and state disagreeing.
      toggleState = !toggleState;
      // From index 2, unlit, the click gives (2 & ~1) + 1 = 3: solo is on and solo-safe is kept.
      // Wrap4 brings a stray index into range first, so -1 counts as 3.
      selectedIndex = (Wrap4(selectedIndex) & ~NSInteger{1}) + (toggleState ? 1 : 0);
    }
  }
  buttonPressed = false;
  setNeedsDisplay(true);
  // Notifies last, so listeners see the finished state; a release outside the button changes
  // nothing and reports nothing.
  if (inside) setNotify(true);
}

void TripleCustomButton::drawRect(const NSRect&) {
  NSRect r = bounds();
  NSColor fill = buttonColorOff;
  // The lit state wins over hover, and an index above 1 gets no hover fill, which keeps its
  // coloured label on the off colour.
  if (toggleState)
    fill = buttonColorOn;
  else if (hover && selectedIndex <= 1)
    fill = buttonColorHover;
  fill.setFill();
  NSBezierPath::bezierPathWithRoundedRect(r, radius, radius)->fill();

  NSColor text = textColor;
  if (toggleState)
    text = textColorToggled;
  else if (selectedIndex > 1)
    text = buttonColorOn;  // soft-muted, solo-safe: the label in the on colour
  else if (hover)
    text = textColorHover;
  drawButtonText(text, std::nullopt);
  drawLabelImage();
}

// ---------------------------------------------------------------------------

SquareCircleButton::SquareCircleButton(const NSRect& frame, const NSColor&, const NSColor& _buttonColorOn)
    : CustomButton(frame, "", _buttonColorOn) {
  buttonColorOn = _buttonColorOn;
  radius = 1;
  canToggle = true;
  buttonColorHover = NSColor::rgb255(166, 168, 171);
  buttonColorOff = NSColor::rgb255(26, 26, 28);
  hover = false;
}

void SquareCircleButton::drawRect(const NSRect&) {
  NSColor::rgb255(49, 49, 53).setFill();
  NSBezierPath::bezierPathWithRoundedRect(bounds(), radius, radius)->fill();
  NSColor dot = buttonColorOff;
  if (canToggle && toggleState)
    dot = buttonColorOn;
  else if (hover)
    dot = buttonColorHover;
  dot.setFill();
  // The dot has a fixed place and size, so it is centred only in a 16 x 16 button.
  NSBezierPath::bezierPathWithOvalInRect(NSRect(5, 5, 6, 6))->fill();
}

// ---------------------------------------------------------------------------

DecoratedCustomButton::DecoratedCustomButton(NSPoint position, bool isLargeButton, const std::string& text,
                                             const NSColor& buttonColor, const NSColor& rectColor)
    : CustomButton(NSRect(position, isLargeButton ? NSSize(80, 74) : NSSize(30, 28)), text, buttonColor),
      rectangleColorOn(rectColor),
      isLarge(isLargeButton) {
  canToggle = true;
}

void DecoratedCustomButton::drawRect(const NSRect&) {
  NSRect r = bounds();
  const CGFloat w = r.size.width, h = r.size.height;
  (toggleState ? buttonColorOn : NSColor::rgb255(96, 96, 107)).setFill();
  NSRectFill(r);
  (toggleState ? rectangleColorOn : NSColor::rgb255(123, 123, 137)).setFill();
  // The bar takes 80 percent of the width: 64 points from x = 8 on the large button, 24 from x = 3
  // on the small one.
  NSRectFill(isLarge ? NSRect(0.1 * w, 16, 0.8 * w, 8) : NSRect(0.1 * w, 0.1 * h, 0.8 * w, 4));

  NSStringAttributes attributes;
  attributes.font = isLarge ? NSFont::fontWithName("Helvetica", 16) : HNMFont10.get();
  attributes.foregroundColor = NSColor::blackColor();
  attributes.paragraphStyle.alignment = NSTextAlignmentCenter;
  NSString::drawInRect(buttonText(), isLarge ? NSRect(0, h / 2 - 5, w, 20) : NSRect(0, h / 2 - 4, w, 13), attributes);
}
