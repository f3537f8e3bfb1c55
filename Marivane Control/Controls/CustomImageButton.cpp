/*
 * Draws buttons made of a filled background and a centred picture, and handles their clicks in two
 * ways. CustomImageButton times the release for double clicks and leaves the flip and the report
 * to the base class. CustomImageMouseDownButton sends both press and release through report(), and
 * a listener can then call holdOrLatch() to turn that report into a talk state. Both kinds choose
 * a fill first and then hand the choice of picture to drawPicture().
 */
#include "CustomImageButton.h"

#include <cmath>

namespace {
// The system's double-click interval, read once, on the first release of
// any picture button.
double DoubleClickInterval() {
  static const double interval = NSEvent::doubleClickInterval();
  return interval;
}
}  // namespace

CustomImageButton::CustomImageButton(const NSRect& frame, const NSColor& buttonColor, const std::string& onImageName,
                                     const std::string& offImageName)
    : CustomButton(frame, "", buttonColor) {
  // The base constructor has put buttonColor into buttonColorOn; the lines below make it the off
  // colour and give the on colour a grey instead.
  buttonOnImage = NSImage::imageNamed(onImageName);
  buttonOffImage = NSImage::imageNamed(offImageName);
  textColor = NSColor::whiteColor();
  buttonColorOff = buttonColor;
  buttonColorOn = NSColor::rgb255(123, 123, 137);
  canToggle = true;
  buttonColorHover = NSColor::rgb255(76, 76, 79);
  hover = false;
}

void CustomImageButton::drawPicture(bool on) const {
  // The on picture; else the hover picture while hovered; else the off one.
  const bool hovered = !on && buttonHoverImage && hover;
  const std::shared_ptr<NSImage>& picture = on ? buttonOnImage : hovered ? buttonHoverImage : buttonOffImage;
  if (!picture) return;
  // Taking the off picture's size keeps the picture from jumping when the pointer enters.
  NSSize size = hovered && buttonOffImage ? buttonOffImage->size() : picture->size();
  NSSize frameSize = frame().size;
  // Whole coordinates keep the picture sharp: a 20-wide picture on a 41-wide button starts at 10,
  // not 10.5.
  NSRect place(std::trunc(frameSize.width * 0.5 - size.width * 0.5), std::trunc(frameSize.height * 0.5 - size.height * 0.5),
               std::trunc(size.width), std::trunc(size.height));
  picture->drawInRect(place, NSZeroRect, NSCompositingOperationSourceOver, 1.0, true);
}

void CustomImageButton::drawRect(const NSRect&) {
  NSRect r = bounds();
  auto path = roundedRectangle(r, tlRounded, trRounded, brRounded, blRounded, radius);
  NSColor fill = hover ? buttonColorHover : buttonColorOff;
  if (canToggle ? (toggleState && !fakeToggle) : buttonPressed) fill = buttonColorOn;
  fill.setFill();
  path->fill();

  drawPicture(toggleState || (!canToggle && buttonPressed));
}

void CustomImageButton::mouseDown(NSEvent*) {
  if (disableMouseEvents) return;
  // A toggle shows nothing at the press.
  if (canToggle) return;
  buttonPressed = true;
  setNeedsDisplay(true);
}

void CustomImageButton::mouseUp(NSEvent* event) {
  if (disableMouseEvents) return;
  const double time = event->timestamp();
  // Measured before the base call, because listeners read the mark during the report. Releases
  // outside count as well, and each one restarts the interval: at 0.5 seconds, releases at 10.0,
  // 10.3 and 10.6 mark both the second and the third.
  triggeredDoubleClick = time - clickTime < DoubleClickInterval();
  clickTime = time;
  // Inside, a toggle flips and a push button is released; the click is
  // reported as the base button does.
  CustomButton::mouseUp(event);
}

// ---------------------------------------------------------------------------

void CustomImageMouseDownButton::drawRect(const NSRect&) {
  auto path = roundedRectangle(bounds(), true, true, true, true, radius);
  NSColor fill;
  if (buttonPressed) {
    fill = buttonColorOn;
    useOnImage = true;
  } else if (canToggle && toggleState) {
    fill = buttonColorOn;
    useOnImage = true;
  } else {
    fill = hover ? buttonColorHover : buttonColorOff;
    useOnImage = false;
  }
  fill.setFill();
  path->fill();
  drawPicture(useOnImage);
}

// To be called once per report, since a second call during the same Command-press would flip the
// latch back. A Command-press sets both flags and its release returns true; the next Command-press
// clears toggleState, so that press and its release return false.
bool CustomImageMouseDownButton::holdOrLatch() {
  if (!buttonPressed) return canToggle && toggleState;
  const NSEventModifierFlags flags = lastEvent ? lastEvent->modifierFlags() : 0;
  if (flags & NSEventModifierFlagCommand) {
    if (canToggle) {
      toggleState = !toggleState;
    } else {
      canToggle = true;
      toggleState = true;
    }
    return toggleState;
  }
  // Clearing the latch here means that a plain press on a latched button talks only until its
  // release.
  canToggle = false;
  toggleState = false;
  return true;
}

void CustomImageMouseDownButton::report(NSEvent* event, bool pressed) {
  if (disableMouseEvents) return;
  // The event and the pressed state go in before setNotify, because holdOrLatch reads both when a
  // listener calls it.
  lastEvent = controls::KeepEvent(event);
  buttonPressed = pressed;
  auto keep = retainObject(this);
  setNotify(true);
  setNeedsDisplay(true);
}

void CustomImageMouseDownButton::mouseDown(NSEvent* event) { report(event, true); }

// No bounds test: a press is always followed by a release report.
void CustomImageMouseDownButton::mouseUp(NSEvent* event) { report(event, false); }

std::shared_ptr<CustomImageButton> controls::MakeCloseButton(CustomButtonListener* listener) {
  // The off picture doubles as the on picture, so a press replaces the hover picture with the
  // plain one.
  auto button = std::make_shared<CustomImageButton>(NSRect(0, 0, 40, 30), NSColor::clearColor(), "close_button_off",
                                                    "close_button_off");
  button->listeners.emplace_back(listener);
  button->canToggle = false;
  button->buttonHoverImage = NSImage::imageNamed("close_button_hover");
  button->buttonColorHover = NSColor::clearColor();
  button->buttonColorOff = NSColor::clearColor();
  button->buttonColorOn = NSColor::clearColor();
  return button;
}
