/*
 * Paints a flat button from its state and turns mouse events into calls to its listeners. An
 * accepted press sets buttonPressed; the release flips toggleState where toggling is on, clears
 * the press and, if it landed inside, goes through setNotify, which calls the listeners.
 * setWithNotification reaches the same report without a mouse, while setWithoutNotification
 * changes the state silently. The state has to be complete before a report starts, because
 * listeners read it and may release the button.
 */
#include "CustomButton.h"

namespace controls {
std::shared_ptr<NSEvent> KeepEvent(NSEvent* event) {
  if (!event) return nullptr;
  if (auto shared = retainObject(event)) return shared;
  return event->copy();
}
}  // namespace controls

// The straight edges next to a rounded corner need no call of their own: appending an arc first
// draws a line from the current point to the arc's start. For a 40 x 30 rectangle at (0, 0) with
// radius 4, the path starts at (0, 4) and the first arc, centred on (4, 4), ends at (4, 0). The
// radius is not limited here, so callers keep it within half the shorter side.
std::shared_ptr<NSBezierPath> roundedRectangle(const NSRect& rect, bool topleft, bool topright, bool bottomright,
                                               bool bottomleft, CGFloat radius) {
  const CGFloat r = radius;
  const CGFloat minX = rect.minX(), minY = rect.minY(), maxX = rect.maxX(), maxY = rect.maxY();
  auto path = NSBezierPath::bezierPath();
  NSPoint start = bottomleft ? NSPoint(minX, minY + r) : NSPoint(minX, minY);
  path->moveToPoint(start);
  if (bottomleft) path->appendBezierPathWithArcWithCenter(NSPoint(minX + r, minY + r), r, 180, 270);
  if (bottomright)
    path->appendBezierPathWithArcWithCenter(NSPoint(maxX - r, minY + r), r, 270, 360);
  else
    path->lineToPoint(NSPoint(maxX, minY));
  if (topright)
    path->appendBezierPathWithArcWithCenter(NSPoint(maxX - r, maxY - r), r, 0, 90);
  else
    path->lineToPoint(NSPoint(maxX, maxY));
  if (topleft)
    path->appendBezierPathWithArcWithCenter(NSPoint(minX + r, maxY - r), r, 90, 180);
  else
    path->lineToPoint(NSPoint(minX, maxY));
  path->lineToPoint(start);
  return path;
}

CustomButton::CustomButton(const NSRect& frame, const std::string& text, std::optional<NSColor> buttonColor)
    : CustomNSView(frame), font(NSFont::fontWithName("Helvetica", 16)), labelImage(std::make_shared<NSImage>(NSZeroSize)),
      buttonText_(text) {
  if (buttonColor) buttonColorOn = *buttonColor;
  // Hover is followed also while the application is in the background.
  addTrackingArea(std::make_shared<NSTrackingArea>(bounds(), NSTrackingMouseEnteredAndExited | NSTrackingActiveAlways,
                                                   this));
}

void CustomButton::setButtonText(const std::string& text) {
  if (text == buttonText_) return;
  buttonText_ = text;
  setNeedsDisplay(true);
}

void CustomButton::setNotify(bool value) {
  notify_ = value;
  setNeedsDisplay(true);
  if (preventNotification) return;
  // A listener may release the button: it stays alive to the end of the
  // report, and nothing touches it after the last listener.
  auto keep = retainObject(this);
  // Looping over a copy lets a listener add or remove entries during its call; such a change
  // counts from the next report on.
  auto listenersNow = listeners;
  for (auto& listener : listenersNow)
    if (CustomButtonListener* l = listener.get()) l->buttonClicked(this);
}

void CustomButton::setWithNotification(bool value) {
  toggleState = value;
  // setNotify holds the button only until it returns, so this second reference covers the redraw
  // that follows the report.
  auto keep = retainObject(this);
  setNotify(true);
  setNeedsDisplay(true);
}

void CustomButton::setWithoutNotification(bool value) {
  if (value == toggleState) return;  // shown as it is
  preventNotification = true;
  toggleState = value;
  setNeedsDisplay(true);
  preventNotification = false;
}

void CustomButton::deactivateButton(bool value) {
  // Both flags move together: passing false also lifts a disableMouseEvents that was set directly.
  deactivateButton_ = value;
  disableMouseEvents = value;
  setNeedsDisplay(true);
}

void CustomButton::setupLabelImage(const std::string& name, NSPoint offset) {
  labelImage = NSImage::imageNamed(name);
  labelImageOffset = offset;
  setNeedsDisplay(true);
}

std::shared_ptr<NSFont> CustomButton::labelFont() const {
  if (font) return font;
  static const std::shared_ptr<NSFont> fallback = NSFont::fontWithName("Helvetica", 16);
  return fallback;
}

// textOffsetY lowers the whole rectangle: with bounds 30 high and an offset of 3 it spans -3 to
// 27, so the text hangs from 27.
void CustomButton::drawButtonText(const NSColor& color, std::optional<NSLineBreakMode> lineBreakMode) const {
  NSRect b = bounds();
  NSStringAttributes attributes;
  attributes.font = labelFont();
  attributes.foregroundColor = color;
  attributes.paragraphStyle.alignment = NSTextAlignmentCenter;
  if (lineBreakMode) attributes.paragraphStyle.lineBreakMode = *lineBreakMode;
  // Text is laid out from the top of its rectangle (y grows upwards here).
  NSString::drawInRect(buttonText_, NSRect(b.origin.x, b.origin.y - textOffsetY, b.size.width, b.size.height),
                       attributes);
}

void CustomButton::drawLabelImage() const {
  if (labelImageOffset.x == -999 || !labelImage) return;
  labelImage->drawInRect(NSRect(labelImageOffset, labelImage->size()), NSZeroRect, NSCompositingOperationSourceOver,
                         1.0, true);
}

void CustomButton::drawRect(const NSRect&) {
  // The button always redraws whole.
  NSRect r = bounds();
  NSColor fill = buttonColorOff;
  // A press or a latched toggle wins over hover. The text colour below follows toggleState alone,
  // so pressing a push button changes its fill but not its text.
  if (buttonPressed || (canToggle && toggleState))
    fill = buttonColorOn;
  else if (hover && canHover)
    fill = buttonColorHover;
  if (deactivateButton_) fill = fill.colorWithAlphaComponent(0.5);
  fill.setFill();
  roundedRectangle(r, true, true, true, true, radius)->fill();

  NSColor text = toggleState ? textColorToggled : textColor;
  if (deactivateButton_) text = text.colorWithAlphaComponent(0.5);
  drawButtonText(text, NSLineBreakByTruncatingMiddle);
  drawLabelImage();
}

bool CustomButton::releaseIsInside(NSEvent* event) const {
  NSPoint p = convertPointFromView(event->locationInWindow(), nullptr);
  return bounds().contains(p);
}

void CustomButton::mouseDown(NSEvent*) {
  if (disableMouseEvents) return;
  buttonPressed = true;
  setNeedsDisplay(true);
}

void CustomButton::mouseUp(NSEvent* event) {
  if (disableMouseEvents) return;
  // Stored before the report so that listeners can read its modifiers; a release outside is stored
  // too, though it reports nothing.
  lastEvent = controls::KeepEvent(event);
  bool inside = releaseIsInside(event);
  if (inside && canToggle) toggleState = !toggleState;
  buttonPressed = false;
  setNeedsDisplay(true);
  // Last, so that listeners find the new toggleState and buttonPressed already false.
  if (inside) setNotify(true);
}

void CustomButton::mouseEntered(NSEvent*) {
  hover = true;
  setNeedsDisplay(true);
}

void CustomButton::mouseExited(NSEvent*) {
  hover = false;
  setNeedsDisplay(true);
}
