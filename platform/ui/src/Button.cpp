// Buttons: cells that draw bezels through the desktop style, clicks,
// states and key equivalents.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "QtBridge.h"

NSButtonCell::NSButtonCell() : NSButtonCell("Button") {}

// Cells start out bordered with a centred title; the size and drawing code below has to allow for
// the border flag still being set on checkboxes and radio buttons.
NSButtonCell::NSButtonCell(const std::string& title) {
  NSCell::setTitle(title);
  setBordered(true);
  setAlignment(NSTextAlignmentCenter);
  setLineBreakMode(NSLineBreakByTruncatingMiddle);
}

// Sets two masks: highlightsBy_ says what changes while the button is pressed, showsStateBy_ what
// changes while it is on. showsAlternate reads the contents bit of both, and drawBezelWithFrame
// reads the background, grey and push-in bits of the second.
void NSButtonCell::setButtonType(NSButtonType type) {
  type_ = type;
  switch (type) {
    case NSButtonTypeMomentaryLight:
      highlightsBy_ = NSChangeBackgroundCellMask;
      showsStateBy_ = NSNoCellMask;
      break;
    case NSButtonTypePushOnPushOff:
      highlightsBy_ = NSPushInCellMask | NSChangeGrayCellMask;
      showsStateBy_ = NSChangeBackgroundCellMask;
      break;
    case NSButtonTypeToggle:
      highlightsBy_ = NSPushInCellMask | NSContentsCellMask;
      showsStateBy_ = NSContentsCellMask;
      break;
    case NSButtonTypeSwitch:
    case NSButtonTypeRadio:
      highlightsBy_ = NSContentsCellMask;
      showsStateBy_ = NSContentsCellMask;
      // Puts the title next to the indicator. The other cases leave the alignment alone.
      setAlignment(NSTextAlignmentLeft);
      break;
    case NSButtonTypeMomentaryChange:
      highlightsBy_ = NSContentsCellMask;
      showsStateBy_ = NSNoCellMask;
      break;
    case NSButtonTypeOnOff:
      highlightsBy_ = NSChangeBackgroundCellMask;
      showsStateBy_ = NSChangeBackgroundCellMask;
      break;
    // Remaining types react to the press but do not show a state.
    default:
      highlightsBy_ = NSPushInCellMask | NSChangeGrayCellMask;
      showsStateBy_ = NSNoCellMask;
      break;
  }
}

void NSButtonCell::setImage(std::shared_ptr<NSImage> image) {
  // A button given an image shows it (over its title unless placed).
  if (image && imagePosition_ == NSNoImage) imagePosition_ = NSImageOverlaps;
  NSCell::setImage(std::move(image));
}

// Decides whether a click changes the state. For types not listed here clickCompleted leaves the
// state alone and the bezel is drawn as off.
bool NSButtonCell::togglesState() const {
  return type_ == NSButtonTypePushOnPushOff || type_ == NSButtonTypeToggle || type_ == NSButtonTypeSwitch ||
         type_ == NSButtonTypeRadio || type_ == NSButtonTypeOnOff;
}

// Either reason is enough: a toggle button shows its alternate contents while on, and also during
// a press while still off.
bool NSButtonCell::showsAlternate() const {
  return (state() == NSControlStateValueOn && (showsStateBy_ & NSContentsCellMask)) ||
         (isHighlighted() && (highlightsBy_ & NSContentsCellMask));
}

NSSize NSButtonCell::cellSize() const {
  // The colour does not affect the measurement; the attributes just need one.
  NSStringAttributes attributes = titleAttributes(NSColor::blackColor());
  NSSize text = title().empty() ? NSZeroSize : NSString::sizeWithAttributes(title(), attributes);
  NSSize image = this->image() ? this->image()->size() : NSZeroSize;
  NSSize s;
  switch (imagePosition_) {
    case NSNoImage: s = text; break;
    case NSImageOnly: s = image; break;
    case NSImageOverlaps: s = NSSize(std::max(text.width, image.width), std::max(text.height, image.height)); break;
    case NSImageAbove:
    case NSImageBelow: s = NSSize(std::max(text.width, image.width), text.height + image.height + 2); break;
    default: s = NSSize(text.width + image.width + 4, std::max(text.height, image.height)); break;
  }
  // Tested before the border, because the constructor turns the border on and a checkbox would
  // otherwise get push button padding. A title of 50 by 14 without an image gives 72 by 16 here.
  if (type_ == NSButtonTypeSwitch || type_ == NSButtonTypeRadio) return NSSize(s.width + 22, std::max(s.height, 16.0));
  // The same 50 by 14 title in a bordered button gives 78 by 32, since 14 + 10 is below the
  // minimum height of 32.
  if (isBordered()) return NSSize(s.width + 28, std::max(s.height + 10, 32.0));
  return s;
}

void NSButtonCell::drawWithFrame(const NSRect& frame, NSView* view) {
  // A transparent button draws nothing at all, but the mouse handlers do not look at this flag, so
  // it still takes clicks.
  if (transparent_) return;
  bool indicator = type_ == NSButtonTypeSwitch || type_ == NSButtonTypeRadio;
  // The checkbox or radio mark comes from the bezel call, so these types need it even without a
  // border.
  if (isBordered() || indicator) drawBezelWithFrame(frame, view);
  drawInteriorWithFrame(frame, view);
}

// Collects the cell's condition in a ControlLook and leaves the drawing to the context's target.
// Does nothing outside a drawing context.
void NSButtonCell::drawBezelWithFrame(const NSRect& frame, NSView*) {
  NSGraphicsContext* c = NSGraphicsContext::currentContext();
  if (!c || !c->target()) return;
  ws::ControlLook look;
  look.rect = frame;
  look.enabled = isEnabled();
  look.highlighted = isHighlighted();
  look.state = static_cast<int>(state());
  if (type_ == NSButtonTypeSwitch || type_ == NSButtonTypeRadio) {
    look.kind = type_ == NSButtonTypeSwitch ? "checkbox" : "radio";
    double side = 14;
    double y = c->isFlipped() ? frame.minY() + (frame.height() - side) / 2 : frame.minY() + (frame.height() - side) / 2;
    // The mark is 14 units square and centred vertically: in a frame 32 high it starts 9 above
    // minY. It ends 16 units from the left, clear of the contents, which drawInteriorWithFrame
    // starts at 20.
    look.rect = NSRect(frame.minX() + 2, y, side, side);
  } else {
    look.kind = "push";
    // Only toggling types look pressed while on.
    if (!togglesState() || !(showsStateBy_ & (NSChangeBackgroundCellMask | NSChangeGrayCellMask | NSPushInCellMask)))
      look.state = 0;
    // The button that answers to Return is drawn as the default one.
    look.isDefault = keyEquivalent_ == "\r";
  }
  c->target()->drawControl(look);
}

void NSButtonCell::drawImage(const std::shared_ptr<NSImage>& image, const NSRect& frame, NSView*) {
  if (!image) return;
  NSSize size = image->size();
  if (imageScaling_ == NSImageScaleAxesIndependently) {
    image->drawInRect(frame);
    return;
  }
  double scale = 1.0;
  // Guards the divisions below; an image without a size keeps the scale of 1.
  if (size.width > 0 && size.height > 0) {
    // The smaller ratio keeps the whole image inside the frame. An image of 40 by 20 in a frame of
    // 20 by 20 gives min(0.5, 1) = 0.5 and is drawn as 20 by 10, centred. The down-only mode uses
    // this just when it shrinks the image; other modes keep the natural size.
    double fit = std::min(frame.width() / size.width, frame.height() / size.height);
    if (imageScaling_ == NSImageScaleProportionallyUpOrDown || (imageScaling_ == NSImageScaleProportionallyDown && fit < 1))
      scale = fit;
  }
  NSSize drawn(size.width * scale, size.height * scale);
  NSRect r(frame.midX() - drawn.width / 2, frame.midY() - drawn.height / 2, drawn.width, drawn.height);
  // A disabled button shows its image at half strength.
  image->drawInRect(r, NSZeroRect, NSCompositingOperationSourceOver, isEnabled() ? 1.0 : 0.5, true);
}

// Returns the rectangle the title was laid out in, or the zero rectangle for an empty title.
NSRect NSButtonCell::drawTitle(const std::string& title, const NSRect& frame, NSView*) {
  if (title.empty()) return NSZeroRect;
  NSColor color = isEnabled() ? NSColor::controlTextColor() : NSColor::disabledControlTextColor();
  // A tint replaces both the enabled and the disabled colour.
  if (tint_) color = *tint_;
  NSStringAttributes attributes = titleAttributes(color);
  // Middle truncation applies here whatever line break mode the cell holds.
  attributes.paragraphStyle.lineBreakMode = NSLineBreakByTruncatingMiddle;
  NSSize size = NSString::sizeWithAttributes(title, attributes);
  // One line, centred vertically in the frame.
  NSRect r(frame.minX(), frame.midY() - size.height / 2, frame.width(), size.height);
  NSString::drawInRect(title, r, attributes);
  return r;
}

void NSButtonCell::drawInteriorWithFrame(const NSRect& cellFrame, NSView* view) {
  bool alternate = showsAlternate();
  // Alternate contents replace the normal ones separately: a cell with only an alternate image
  // keeps its normal title, and the other way round.
  std::shared_ptr<NSImage> image = alternate && alternateImage_ ? alternateImage_ : this->image();
  std::string title = alternate && !alternateTitle_.empty() ? alternateTitle_ : this->title();
  NSRect frame = cellFrame;
  // Leaves room for the mark on the left. The width is held at zero or more, so a very narrow
  // button does not pass on a negative rectangle.
  if (type_ == NSButtonTypeSwitch || type_ == NSButtonTypeRadio) frame = NSRect(frame.minX() + 20, frame.minY(), std::max(0.0, frame.width() - 20), frame.height());
  else if (isBordered()) frame = frame.insetBy(6, 2);
  NSGraphicsContext* c = NSGraphicsContext::currentContext();
  bool flipped = c && c->isFlipped();
  NSSize imageSize = image ? image->size() : NSZeroSize;
  switch (imagePosition_) {
    case NSNoImage:
      drawTitle(title, frame, view);
      break;
    case NSImageOnly:
      drawImage(image, frame, view);
      break;
    case NSImageOverlaps:
      drawImage(image, frame, view);
      drawTitle(title, frame, view);
      break;
    case NSImageLeft:
    case NSImageLeading:
      drawImage(image, NSRect(frame.minX(), frame.minY(), imageSize.width, frame.height()), view);
      // The image takes its natural width and a gap of 4. In a frame 100 wide, a 16-wide image
      // leaves the title 80, starting 20 from the left. The right-hand placement mirrors this.
      drawTitle(title, NSRect(frame.minX() + imageSize.width + 4, frame.minY(), std::max(0.0, frame.width() - imageSize.width - 4), frame.height()), view);
      break;
    case NSImageRight:
    case NSImageTrailing:
      drawImage(image, NSRect(frame.maxX() - imageSize.width, frame.minY(), imageSize.width, frame.height()), view);
      drawTitle(title, NSRect(frame.minX(), frame.minY(), std::max(0.0, frame.width() - imageSize.width - 4), frame.height()), view);
      break;
    case NSImageAbove:
    case NSImageBelow: {
      bool imageOnTop = imagePosition_ == NSImageAbove;
      // The title gets the height the image leaves, or none if the image is taller than the frame.
      double textHeight = std::max(0.0, frame.height() - imageSize.height);
      // In a plain view the top is the high y.
      bool imageHigh = imageOnTop != flipped;
      // In an unflipped view 40 high with a 16-high image above, the image spans 24 to 40 and the
      // title 0 to 24. In a flipped view the same placement puts the image at minY.
      NSRect imageRect(frame.minX(), imageHigh ? frame.maxY() - imageSize.height : frame.minY(), frame.width(), imageSize.height);
      NSRect textRect(frame.minX(), imageHigh ? frame.minY() : frame.minY() + imageSize.height, frame.width(), textHeight);
      drawImage(image, imageRect, view);
      drawTitle(title, textRect, view);
      break;
    }
  }
}

// ---------------------------------------------------------------------------

NSButton::NSButton(const NSRect& frame) : NSControl(frame) {
  // Replaces the plain action cell made by NSControl's constructor; buttonCell depends on finding
  // an NSButtonCell.
  setCell(std::make_shared<NSButtonCell>());
}

std::shared_ptr<NSButton> NSButton::buttonWithTitle(const std::string& title, NSObject* target, const SEL& action) {
  auto b = std::make_shared<NSButton>(NSRect(0, 0, 80, 32));
  b->setTitle(title);
  b->setTarget(target);
  b->setAction(action);
  // The frame given at construction is only provisional; the measured size replaces it.
  b->sizeToFit();
  return b;
}

std::shared_ptr<NSButton> NSButton::checkboxWithTitle(const std::string& title, NSObject* target, const SEL& action) {
  auto b = buttonWithTitle(title, target, action);
  b->setButtonType(NSButtonTypeSwitch);
  // Measured again because cellSize uses different padding for this type than for the push button
  // that buttonWithTitle sized.
  b->sizeToFit();
  return b;
}

std::shared_ptr<NSButton> NSButton::radioButtonWithTitle(const std::string& title, NSObject* target,
                                                         const SEL& action) {
  auto b = buttonWithTitle(title, target, action);
  b->setButtonType(NSButtonTypeRadio);
  b->sizeToFit();
  return b;
}

std::shared_ptr<NSButton> NSButton::buttonWithImage(std::shared_ptr<NSImage> image, NSObject* target,
                                                    const SEL& action) {
  auto b = buttonWithTitle("", target, action);
  b->setImage(std::move(image));
  b->setImagePosition(NSImageOnly);
  // Must come last: with NSImageOnly the size depends on the image alone.
  b->sizeToFit();
  return b;
}

// The result is never null, so the accessors below use it unchecked. The fallback is a single
// object shared by all buttons whose cell is of another kind.
NSButtonCell* NSButton::buttonCell() const {
  auto* cell = dynamic_cast<NSButtonCell*>(this->cell());
  if (cell) return cell;
  // A cell of another kind was set: behave as a plain button cell.
  static NSButtonCell fallback;
  return &fallback;
}

const std::string& NSButton::title() const { return buttonCell()->title(); }

// The setters of what a button shows mark it for repaint only when that
// changes.
void NSButton::setTitle(const std::string& title) {
  if (title == buttonCell()->title()) return;
  buttonCell()->setTitle(title);
  setNeedsDisplay(true);
}

void NSButton::setAlternateTitle(const std::string& t) {
  if (t == buttonCell()->alternateTitle()) return;
  buttonCell()->setAlternateTitle(t);
  setNeedsDisplay(true);
}

std::shared_ptr<NSImage> NSButton::image() const { return buttonCell()->image(); }

void NSButton::setImage(std::shared_ptr<NSImage> image) {
  NSButtonCell* cell = buttonCell();
  const NSCellImagePosition position = cell->imagePosition();
  // Setting the same image again is skipped, except when the position is still NSNoImage: the
  // cell's setImage then changes the position and the image becomes visible, so a repaint is
  // needed.
  if (image == cell->image() && (!image || position != NSNoImage)) return;
  cell->setImage(std::move(image));
  setNeedsDisplay(true);
}

void NSButton::setAlternateImage(std::shared_ptr<NSImage> image) {
  if (image == buttonCell()->alternateImage()) return;
  buttonCell()->setAlternateImage(std::move(image));
  setNeedsDisplay(true);
}

void NSButton::setImagePosition(NSCellImagePosition p) {
  buttonCell()->setImagePosition(p);
  setNeedsDisplay(true);
}

void NSButton::setImageScaling(NSImageScaling s) {
  buttonCell()->setImageScaling(s);
  setNeedsDisplay(true);
}

void NSButton::setButtonType(NSButtonType type) {
  buttonCell()->setButtonType(type);
  setNeedsDisplay(true);
}

void NSButton::setBezelStyle(NSBezelStyle s) {
  buttonCell()->setBezelStyle(s);
  setNeedsDisplay(true);
}

bool NSButton::isBordered() const { return buttonCell()->isBordered(); }

void NSButton::setBordered(bool b) {
  buttonCell()->setBordered(b);
  setNeedsDisplay(true);
}

void NSButton::setTransparent(bool t) {
  buttonCell()->setTransparent(t);
  setNeedsDisplay(true);
}

NSControlStateValue NSButton::state() const { return buttonCell()->state(); }

void NSButton::setState(NSControlStateValue state) {
  // Without mixed states allowed, a mixed value counts as on. This happens before the comparison,
  // so setting mixed on a button that is already on does nothing.
  if (state == NSControlStateValueMixed && !allowsMixed_) state = NSControlStateValueOn;
  if (state == buttonCell()->state()) return;
  buttonCell()->setState(state);
  setNeedsDisplay(true);
}

void NSButton::highlight(bool flag) {
  buttonCell()->setHighlighted(flag);
  setNeedsDisplay(true);
}

bool NSButton::isHighlighted() const { return buttonCell()->isHighlighted(); }

// A button's value is its state as a number, not its title.
std::string NSButton::stringValue() const { return std::to_string(static_cast<int>(state())); }

void NSButton::setEnabled(bool enabled) {
  NSControl::setEnabled(enabled);
  if (!enabled) {
    // Disabling during a press ends the tracking, so the later mouseUp returns early and sends no
    // action.
    tracking_ = false;
    highlight(false);
  }
}

void NSButton::clickCompleted() {
  NSButtonCell* cell = buttonCell();
  if (cell->buttonType() == NSButtonTypeRadio) {
    // A click only ever turns a radio button on; nothing here turns off the others of its group.
    setState(NSControlStateValueOn);
    return;
  }
  if (!cell->togglesState()) return;
  // The platform's cycle: on, off, (mixed,) on.
  NSControlStateValue s = state();
  if (s == NSControlStateValueOn)
    setState(NSControlStateValueOff);
  else if (s == NSControlStateValueOff && allowsMixed_)
    setState(NSControlStateValueMixed);
  else
    setState(NSControlStateValueOn);
}

void NSButton::performClick(NSObject*) {
  if (!isEnabled()) return;
  // Held until the end because the action's handler may release the last other reference to this
  // button.
  auto keep = retainObject(this);
  // The state changes before the action is sent, so the handler reads the new value.
  clickCompleted();
  sendAction(action(), target());
}

// Returns true only if the key was used, so on false the caller can offer the event elsewhere.
bool NSButton::performKeyEquivalent(NSEvent* event) {
  if (!event || !isEnabled() || isHiddenOrHasHiddenAncestor()) return false;
  const std::string& key = keyEquivalent();
  if (key.empty()) return false;
  const NSEventModifierFlags relevant = NSEventModifierFlagCommand | NSEventModifierFlagOption |
                                        NSEventModifierFlagControl | NSEventModifierFlagShift;
  // Only these four modifiers are compared, so Caps Lock does not prevent a match.
  if ((event->modifierFlags() & relevant) != (keyEquivalentModifierMask() & relevant)) return false;
  std::string typed = event->charactersIgnoringModifiers();
  auto lower = [](std::string s) {
    // The cast matters: std::tolower is undefined for negative values, which bytes outside ASCII
    // become where char is signed.
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  // Letter case is ignored, since Shift is already compared through the modifiers. A Return
  // equivalent also accepts \x03, the character of the keypad's Enter key.
  bool match = lower(typed) == lower(key) || (key == "\r" && typed == "\x03");
  if (!match) return false;
  performClick(this);
  return true;
}

void NSButton::mouseDown(NSEvent* event) {
  if (!isEnabled()) return;
  // Starts a press and returns at once; mouseDragged and mouseUp carry it on, and both ignore
  // events while tracking_ is false.
  tracking_ = true;
  highlight(true);
}

void NSButton::mouseDragged(NSEvent* event) {
  if (!tracking_) return;
  NSPoint p = convertPointFromView(event->locationInWindow(), nullptr);
  bool inside = bounds().contains(p);
  // The highlight follows the pointer in and out of the button, and repaints happen only when it
  // crosses the edge.
  if (inside != isHighlighted()) highlight(inside);
}

void NSButton::mouseUp(NSEvent* event) {
  if (!tracking_) return;
  // The press is ended and the highlight removed before the action runs, so a handler finds the
  // button at rest.
  tracking_ = false;
  highlight(false);
  NSPoint p = convertPointFromView(event->locationInWindow(), nullptr);
  // Releasing outside the bounds cancels the click: no state change and no action.
  if (!bounds().contains(p) || !isEnabled()) return;
  auto keep = retainObject(this);
  clickCompleted();
  sendAction(action(), target());
}

void NSButton::sizeToFit() {
  NSSize s = buttonCell()->cellSize();
  // Rounded up, so a fractional text width does not cause truncation.
  setFrameSize(NSSize(std::ceil(s.width), std::ceil(s.height)));
}
