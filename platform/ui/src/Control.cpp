// Controls and cells.
#include <cstdlib>

#include "QtBridge.h"

NSStringAttributes NSCell::titleAttributes(const NSColor& color) const {
  NSStringAttributes a;
  // A cell without a font of its own uses the system font at its standard size.
  a.font = font_ ? font_ : NSFont::systemFontOfSize(NSFont::systemFontSize());
  a.foregroundColor = color;
  a.paragraphStyle.alignment = alignment_;
  a.paragraphStyle.lineBreakMode = lineBreakMode_;
  return a;
}

void NSCell::drawWithFrame(const NSRect& cellFrame, NSView* controlView) { drawInteriorWithFrame(cellFrame, controlView); }

void NSCell::drawInteriorWithFrame(const NSRect& cellFrame, NSView*) {
  // The image is drawn first, so the title lies on top of it.
  if (image_) image_->drawInRect(cellFrame);
  if (!title_.empty())
    NSString::drawInRect(title_, cellFrame,
                         titleAttributes(enabled_ ? NSColor::controlTextColor() : NSColor::disabledControlTextColor()));
}

NSSize NSCell::cellSize() const {
  NSSize s = NSString::sizeWithAttributes(title_, titleAttributes(NSColor::blackColor()));
  if (image_) {
    // Widths add up, while the height is that of the taller part.
    s.width += image_->size().width;
    s.height = std::max(s.height, image_->size().height);
  }
  return s;
}

// The control starts with a cell and setCell refuses null, which is why the accessors below use
// cell_ unchecked.
NSControl::NSControl(const NSRect& frame) : NSView(frame), cell_(std::make_shared<NSActionCell>()) {
  cell_->setControlView(this);
}

void NSControl::setCell(const std::shared_ptr<NSCell>& cell) {
  if (!cell) return;
  cell_ = cell;
  cell_->setControlView(this);
  setNeedsDisplay(true);
}

bool NSControl::sendAction(const SEL& action, NSObject* to) {
  if (action.empty() || !NSApp) return false;
  // Keeps the control alive while the action runs, as its handler may drop the last other
  // reference.
  auto keep = retainObject(this);
  return NSApp->sendAction(action, to, this);
}

bool NSControl::isEnabled() const { return cell_->isEnabled(); }

// Every setter below marks the control for repaint only when what it shows
// changes: views set their controls from the model again and again, most
// often to the value already shown.
void NSControl::setEnabled(bool enabled) {
  if (cell_->isEnabled() == enabled) return;
  cell_->setEnabled(enabled);
  setNeedsDisplay(true);
}

NSInteger NSControl::tag() const { return cell_->tag(); }
void NSControl::setTag(NSInteger tag) { cell_->setTag(tag); }
std::shared_ptr<NSFont> NSControl::font() const { return cell_->font(); }
void NSControl::setFont(std::shared_ptr<NSFont> font) {
  // Compares pointers, so an equal font held in another object still causes a repaint.
  if (font == cell_->font()) return;
  cell_->setFont(std::move(font));
  setNeedsDisplay(true);
}
NSTextAlignment NSControl::alignment() const { return cell_->alignment(); }
void NSControl::setAlignment(NSTextAlignment a) {
  if (a == cell_->alignment()) return;
  cell_->setAlignment(a);
  setNeedsDisplay(true);
}
NSControlSize NSControl::controlSize() const { return cell_->controlSize(); }
void NSControl::setControlSize(NSControlSize s) {
  if (s == cell_->controlSize()) return;
  cell_->setControlSize(s);
  setNeedsDisplay(true);
}
NSLineBreakMode NSControl::lineBreakMode() const { return cell_->lineBreakMode(); }
void NSControl::setLineBreakMode(NSLineBreakMode m) {
  if (m == cell_->lineBreakMode()) return;
  cell_->setLineBreakMode(m);
  setNeedsDisplay(true);
}

std::string NSControl::stringValue() const { return cell_->stringValue(); }
void NSControl::setStringValue(const std::string& s) {
  if (s == cell_->stringValue()) return;
  // A field that draws its text alone repaints where the old and the new
  // text lie, not its whole rectangle.
  const std::optional<NSRect> was = ws::TextFieldTextExtent(*this);
  // The old extent has to be taken before this line, while the cell still holds the old text.
  cell_->setStringValue(s);
  const std::optional<NSRect> now = was ? ws::TextFieldTextExtent(*this) : std::nullopt;
  // No extent means that the field shows more than its text, or is of another kind, so the whole
  // control is repainted.
  if (!now) {
    setNeedsDisplay(true);
    return;
  }
  // An empty extent is left out of the union: going from no text to some text repaints only where
  // the new text lies.
  const NSRect changed = was->isEmpty() ? *now : now->isEmpty() ? *was : was->unionWith(*now);
  if (!changed.isEmpty()) setNeedsDisplayInRect(changed);
}
// Text that does not start with a number reads as 0, as it does in doubleValue.
int NSControl::intValue() const { return std::atoi(stringValue().c_str()); }
double NSControl::doubleValue() const { return std::strtod(stringValue().c_str(), nullptr); }
void NSControl::setDoubleValue(double v) {
  char buffer[64];
  // %g keeps six significant digits, so 1234567 is stored as 1.23457e+06 and doubleValue then
  // returns 1234570.
  std::snprintf(buffer, sizeof buffer, "%g", v);
  setStringValue(buffer);
}

void NSControl::sizeToFit() {
  NSSize s = cell_->cellSize();
  // Rounded up to whole units, so 61.2 becomes 62 and the contents still fit.
  setFrameSize(NSSize(std::ceil(s.width), std::ceil(s.height)));
}

// Draws the whole cell whatever part was asked for; the cell's type decides the look.
void NSControl::drawRect(const NSRect&) { cell_->drawWithFrame(bounds(), this); }
