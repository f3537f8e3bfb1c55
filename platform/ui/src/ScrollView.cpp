// Scroll views, clip views and scrollers on the layer's own views.
#include <algorithm>
#include <cmath>

#include "QtBridge.h"
#include "ui/NSScrollView.h"

namespace {

// The knob is not drawn shorter than this, and a scroller shorter than this has no knob at all.
constexpr CGFloat kMinKnobLength = 20;

// NaN and infinity give 0, so value_ and proportion_ stay within 0 to 1 once set through here.
double Clamp01(double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; }

}  // namespace

// --- NSScroller -----------------------------------------------------------------

NSScroller::NSScroller(const NSRect& frame) : NSControl(frame) {}

// Overlay scrollers take no room beside the content, whatever their size.
CGFloat NSScroller::scrollerWidthForControlSize(NSControlSize size, NSScrollerStyle style) {
  if (style == NSScrollerStyleOverlay) return 0;
  switch (size) {
    case NSControlSizeSmall: return 11;
    case NSControlSizeMini: return 9;
    default: return 15;
  }
}

void NSScroller::setDoubleValue(double value) {
  value_ = Clamp01(value);
  setNeedsDisplay(true);
}

void NSScroller::setKnobProportion(CGFloat proportion) {
  proportion_ = Clamp01(proportion);
  setNeedsDisplay(true);
}

bool NSScroller::isVertical() const {
  // A negative vertical_ means no direction has been set; the shape then decides, and a square
  // counts as vertical.
  if (vertical_ >= 0) return vertical_ == 1;
  return frame().size.height >= frame().size.width;
}

void NSScroller::setVertical(bool vertical) {
  vertical_ = vertical ? 1 : 0;
  setNeedsDisplay(true);
}

void NSScroller::setScrollerStyle(NSScrollerStyle style) {
  style_ = style;
  setNeedsDisplay(true);
}

void NSScroller::setKnobStyle(NSScrollerKnobStyle style) {
  knobStyle_ = style;
  setNeedsDisplay(true);
}

NSUsableScrollerParts NSScroller::usableParts() const {
  // A proportion of 1 means the whole document is visible, so there is nothing to scroll and no
  // part reacts.
  if (!isEnabled() || proportion_ <= 0 || proportion_ >= 1) return NSNoScrollerParts;
  double length = isVertical() ? bounds().size.height : bounds().size.width;
  return length >= kMinKnobLength ? NSAllScrollerParts : NSOnlyScrollerArrows;
}

// Lays the parts out along the scroller's axis. With a length of 200, proportion 0.25 and value
// 0.4, the knob is 50 long and starts at 150 * 0.4 = 60; the page parts cover 0 to 60 and 110 to
// 200.
NSRect NSScroller::rectForPart(NSScrollerPart part) const {
  NSRect b = bounds();
  bool vertical = isVertical();
  double length = vertical ? b.size.height : b.size.width;
  // The minimum applies first and the scroller's own length caps it, so the knob cannot stick out
  // and length - knobLength is not negative.
  double knobLength = std::min(length, std::max(kMinKnobLength, std::round(length * proportion_)));
  double knobStart = std::round((length - knobLength) * value_);
  auto along = [&](double start, double size) {
    return vertical ? NSRect(b.origin.x, b.origin.y + start, b.size.width, size)
                    : NSRect(b.origin.x + start, b.origin.y, size, b.size.height);
  };
  switch (part) {
    case NSScrollerKnobSlot: return b;
    case NSScrollerKnob: return usableParts() == NSAllScrollerParts ? along(knobStart, knobLength) : NSZeroRect;
    case NSScrollerDecrementPage:
      return usableParts() == NSAllScrollerParts ? along(0, knobStart) : NSZeroRect;
    case NSScrollerIncrementPage:
      return usableParts() == NSAllScrollerParts ? along(knobStart + knobLength, length - knobStart - knobLength)
                                                 : NSZeroRect;
    default: return NSZeroRect;
  }
}

NSScrollerPart NSScroller::testPart(NSPoint p) const {
  // Without usable parts a click hits nothing, not even the slot.
  if (usableParts() != NSAllScrollerParts) return NSScrollerNoPart;
  // The knob is asked first, so it wins over the page parts at a shared edge.
  for (NSScrollerPart part : {NSScrollerKnob, NSScrollerDecrementPage, NSScrollerIncrementPage})
    if (rectForPart(part).contains(p)) return part;
  return bounds().contains(p) ? NSScrollerKnobSlot : NSScrollerNoPart;
}

void NSScroller::drawKnobSlotInRect(const NSRect& slotRect, bool) {
  if (style_ == NSScrollerStyleOverlay) return;
  NSColor::rgb255(250, 250, 250).setFill();
  NSRectFill(slotRect);
  NSColor::rgb255(230, 230, 230).setFill();
  NSRectFill(isVertical() ? NSRect(slotRect.origin.x, slotRect.origin.y, 1, slotRect.size.height)
                          : NSRect(slotRect.origin.x, slotRect.origin.y, slotRect.size.width, 1));
}

void NSScroller::drawKnob() {
  NSRect knob = rectForPart(NSScrollerKnob);
  if (knob.isEmpty()) return;
  // The larger inset goes across the scroller: a knob 15 wide is drawn 7 wide, with a radius of
  // 3.5 for round ends.
  NSRect inner = isVertical() ? knob.insetBy(4, 2) : knob.insetBy(2, 4);
  double radius = std::min(inner.size.width, inner.size.height) / 2;
  auto path = NSBezierPath::bezierPathWithRoundedRect(inner, radius, radius);
  if (knobStyle_ == NSScrollerKnobStyleLight) {
    // A light knob with a dark rim, seen on dark and light slots alike.
    NSColor(1, 1, 1, 0.6).setFill();
    path->fill();
    NSColor(0, 0, 0, 0.35).setStroke();
    path->stroke();
  } else {
    NSColor(0, 0, 0, 0.5).setFill();
    path->fill();
  }
}

void NSScroller::drawRect(const NSRect&) {
  drawKnobSlotInRect(rectForPart(NSScrollerKnobSlot), false);
  // With NSOnlyScrollerArrows this still calls drawKnob(), which returns because the knob's rect
  // is empty.
  if (usableParts() != NSNoScrollerParts) drawKnob();
}

// The inverse of the knob start in rectForPart(): with a length of 200 and a knob of 50, a start
// of 60 gives 60 / 150 = 0.4. A start beyond either end is clamped, and without travel the value
// is 0.
double NSScroller::valueForKnobAt(CGFloat knobStart) const {
  NSRect knob = rectForPart(NSScrollerKnob);
  double length = isVertical() ? bounds().size.height : bounds().size.width;
  double knobLength = isVertical() ? knob.size.height : knob.size.width;
  double travel = length - knobLength;
  return travel > 0 ? Clamp01(knobStart / travel) : 0;
}

void NSScroller::mouseDown(NSEvent* event) {
  NSPoint p = convertPointFromView(event->locationInWindow(), nullptr);
  NSScrollerPart part = testPart(p);
  // Stored before the action goes out, because NSScrollView::scrollerMoved() reads hitPart() to
  // choose between following the knob and paging.
  hitPart_ = part;
  if (part == NSScrollerNoPart || part == NSScrollerKnobSlot) return;
  NSRect knob = rectForPart(NSScrollerKnob);
  if (part == NSScrollerKnob) {
    draggingKnob_ = true;
    // Keeps the distance from the knob's start to the pointer, so the knob does not jump to the
    // pointer on the first drag.
    grabOffset_ = isVertical() ? p.y - knob.origin.y : p.x - knob.origin.x;
    return;
  }
  // A click into the slot pages towards it.
  sendAction(action(), target());
}

void NSScroller::mouseDragged(NSEvent* event) {
  if (!draggingKnob_) return;
  NSPoint p = convertPointFromView(event->locationInWindow(), nullptr);
  double start = (isVertical() ? p.y : p.x) - grabOffset_;
  double value = valueForKnobAt(start);
  // No action is sent while the value stands still, as when the pointer is dragged on past the end
  // of the slot.
  if (value == value_) return;
  setDoubleValue(value);
  hitPart_ = NSScrollerKnob;
  sendAction(action(), target());
}

// Ends the drag but leaves hitPart_ as it was.
void NSScroller::mouseUp(NSEvent*) { draggingKnob_ = false; }

// --- NSClipView ---------------------------------------------------------------------

NSClipView::NSClipView(const NSRect& frame) : NSView(frame) { setAutoresizesSubviews(false); }

void NSClipView::setDocumentView(const std::shared_ptr<NSView>& view) {
  // Setting the same view again keeps the scroll position.
  if (view == documentView_) return;
  if (documentView_) documentView_->removeFromSuperview();
  documentView_ = view;
  if (view) {
    addSubview(view);
    // The widgets follow this view's (the document's) orientation.
    for (auto& child : subviews()) child->updateWidgetGeometry();
  }
  // A new document starts at its frame's origin, which is its top left if it is flipped and its
  // bottom left if not.
  setBoundsOrigin(constrainBoundsRect(NSRect(view ? view->frame().origin : NSZeroPoint, frame().size)).origin);
  if (auto* scroll = dynamic_cast<NSScrollView*>(superview())) scroll->reflectScrolledClipView(this);
}

// Without a document the clip view's own size stands in, so there is nothing to scroll.
NSRect NSClipView::documentRect() const {
  if (!documentView_) return NSRect(NSZeroPoint, frame().size);
  return documentView_->frame();
}

NSRect NSClipView::documentVisibleRect() const {
  NSRect visible = bounds();
  if (!documentView_) return visible;
  // Bounds and document frame are both in clip view coordinates, so they are intersected here
  // before the result is converted into the document's.
  return documentView_->convertRectFromView(visible.intersection(documentView_->frame()), this);
}

// Returns the proposed rect with its origin moved so that it stays within the document. For a
// document from 0 to 1000 and a visible length of 250 the last origin is 750, so 900 becomes 750
// and -20 becomes 0.
NSRect NSClipView::constrainBoundsRect(const NSRect& proposed) const {
  NSRect doc = documentRect();
  NSRect r = proposed;
  auto constrain = [](double value, double docStart, double docLength, double length) {
    if (!std::isfinite(value)) return docStart;
    // A document shorter than the view makes last equal to docStart, which pins it there and keeps
    // the bounds of std::clamp in order.
    double last = docStart + std::max(0.0, docLength - length);
    return std::clamp(value, docStart, last);
  };
  r.origin.x = constrain(r.origin.x, doc.origin.x, doc.size.width, r.size.width);
  r.origin.y = constrain(r.origin.y, doc.origin.y, doc.size.height, r.size.height);
  return r;
}

// Scrolling by knob, slot click and wheel all ends here, so the limits are applied in one place
// and the scrollers follow the origin really reached.
void NSClipView::scrollToPoint(NSPoint point) {
  NSPoint target = constrainBoundsRect(NSRect(point, frame().size)).origin;
  setBoundsOrigin(target);
  if (auto* scroll = dynamic_cast<NSScrollView*>(superview())) scroll->reflectScrolledClipView(this);
}

void NSClipView::setDrawsBackground(bool draws) {
  drawsBackground_ = draws;
  setNeedsDisplay(true);
}

void NSClipView::setBackgroundColor(const NSColor& color) {
  backgroundColor_ = color;
  setNeedsDisplay(true);
}

// Follows the document, so the sign of y in scrolling and the scroller's value turn with it.
bool NSClipView::isFlipped() const { return documentView_ && documentView_->isFlipped(); }

void NSClipView::drawRect(const NSRect&) {
  if (!drawsBackground_) return;
  backgroundColor_.setFill();
  NSRectFill(bounds());
}

void NSClipView::subviewFrameDidChange(NSView* subview) {
  if (subview != documentView_.get()) return;
  // The document grew or shrank: stay within it.
  NSPoint kept = constrainBoundsRect(bounds()).origin;
  if (kept != bounds().origin) setBoundsOrigin(kept);
  if (auto* scroll = dynamic_cast<NSScrollView*>(superview())) {
    // A new document size can make an autohiding scroller appear or vanish, which needs a new
    // layout; tile() then updates the scrollers itself. Otherwise only the knobs change.
    if (scroll->autohidesScrollers())
      scroll->tile();
    else
      scroll->reflectScrolledClipView(this);
  }
}

void NSClipView::setFrameSize(NSSize size) {
  NSView::setFrameSize(size);
  // A larger view may reach past the document's end, so the origin is pulled back. The scrollers
  // are not touched here; tile() updates them after it has set the clip view's frame.
  NSPoint kept = constrainBoundsRect(bounds()).origin;
  if (kept != bounds().origin) setBoundsOrigin(kept);
}

// --- NSScrollView -------------------------------------------------------------------

NSScrollView::NSScrollView(const NSRect& frame) : NSView(frame) {
  setAutoresizesSubviews(false);
  // Both scrollers send this action. The cast gives null for any other sender, which
  // scrollerMoved() ignores.
  registerAction("_scrollerMoved:", [this](NSObject* sender) { scrollerMoved(dynamic_cast<NSScroller*>(sender)); });
  // From here on clipView_ is set, and setContentView() refuses null, so the other methods use it
  // unchecked.
  setContentView(std::make_shared<NSClipView>(NSRect(NSZeroPoint, frame.size)));
}

void NSScrollView::setContentView(const std::shared_ptr<NSClipView>& clipView) {
  if (!clipView || clipView == clipView_) return;
  // Holds the document while it moves from the old clip view to the new one.
  std::shared_ptr<NSView> document;
  if (clipView_) {
    document = clipView_->documentViewShared();
    clipView_->removeFromSuperview();
  }
  clipView_ = clipView;
  // The clip view goes below its siblings, so overlay scrollers are drawn on top of the content.
  addSubview(clipView_, NSWindowBelow, nullptr);
  // A document the new clip view brought along wins over the old one.
  if (document && !clipView_->documentView()) clipView_->setDocumentView(document);
  tile();
}

void NSScrollView::setDocumentView(const std::shared_ptr<NSView>& view) {
  clipView_->setDocumentView(view);
  tile();
}

// Puts the scroller, or null for none, into the slot for its direction. The given scroller takes
// on this view's style and knob style, and its target and action are overwritten.
void NSScrollView::installScroller(const std::shared_ptr<NSScroller>& scroller, bool vertical) {
  auto& slot = vertical ? vertical_ : horizontal_;
  if (slot == scroller) return;
  if (slot) slot->removeFromSuperview();
  slot = scroller;
  if (scroller) {
    scroller->setVertical(vertical);
    scroller->setTarget(this);
    scroller->setAction("_scrollerMoved:");
    scroller->setScrollerStyle(scrollerStyle_);
    scroller->setKnobStyle(knobStyle_);
    addSubview(scroller);
  }
  tile();
}

void NSScrollView::setHasVerticalScroller(bool has) {
  hasVertical_ = has;
  // A scroller is made on first need. Turning the flag off only hides it through tile(), so the
  // same scroller returns later.
  if (has && !vertical_) installScroller(std::make_shared<NSScroller>(), true);
  tile();
}

void NSScrollView::setHasHorizontalScroller(bool has) {
  hasHorizontal_ = has;
  if (has && !horizontal_) installScroller(std::make_shared<NSScroller>(), false);
  tile();
}

void NSScrollView::setVerticalScroller(const std::shared_ptr<NSScroller>& scroller) { installScroller(scroller, true); }

void NSScrollView::setHorizontalScroller(const std::shared_ptr<NSScroller>& scroller) {
  installScroller(scroller, false);
}

void NSScrollView::setAutohidesScrollers(bool autohides) {
  autohides_ = autohides;
  tile();
}

void NSScrollView::setScrollerStyle(NSScrollerStyle style) {
  scrollerStyle_ = style;
  for (auto* s : {vertical_.get(), horizontal_.get()})
    if (s) s->setScrollerStyle(style);
  tile();
}

void NSScrollView::setScrollerKnobStyle(NSScrollerKnobStyle style) {
  knobStyle_ = style;
  for (auto* s : {vertical_.get(), horizontal_.get()})
    if (s) s->setKnobStyle(style);
}

void NSScrollView::setBorderType(NSBorderType type) {
  borderType_ = type;
  tile();
  setNeedsDisplay(true);
}

// A scroller shows if it is wanted and present and, when autohiding, if the document is longer
// than this view.
bool NSScrollView::showsScroller(bool vertical) const {
  if (!(vertical ? hasVertical_ : hasHorizontal_)) return false;
  if (!(vertical ? vertical_ : horizontal_)) return false;
  if (!autohides_) return true;
  NSRect doc = clipView_->documentRect();
  // The full bounds are used, without taking off the border or the other scroller, so showing one
  // scroller cannot decide whether the other shows.
  NSSize inner = bounds().size;
  return vertical ? doc.size.height > inner.height : doc.size.width > inner.width;
}

// Divides the bounds into border, clip view and scrollers. A 200 by 100 view with a border and
// both legacy scrollers has 198 by 98 inside; the clip view gets 183 by 83 and the vertical
// scroller starts at x 184.
void NSScrollView::tile() {
  // A frame change below can lead back here through subview callbacks; the flag makes such a
  // nested call return at once.
  if (tiling_ || !clipView_) return;
  tiling_ = true;
  NSRect b = bounds();
  double border = borderType_ == NSNoBorder ? 0 : 1;
  NSRect inner = b.insetBy(border, border);
  bool showV = showsScroller(true);
  bool showH = showsScroller(false);
  // The legacy width is asked for whatever the style, since overlay would give 0. Overlay
  // scrollers thus get a 15 wide frame too, but lie over the clip view, as takeV and takeH stay 0.
  double w = NSScroller::scrollerWidthForControlSize(NSControlSizeRegular, NSScrollerStyleLegacy);
  bool legacy = scrollerStyle_ == NSScrollerStyleLegacy;
  double takeV = showV && legacy ? w : 0;
  double takeH = showH && legacy ? w : 0;
  NSRect clip(inner.origin.x, inner.origin.y, std::max(0.0, inner.size.width - takeV),
              std::max(0.0, inner.size.height - takeH));
  clipView_->setFrame(clip);
  if (vertical_) {
    vertical_->setHidden(!showV);
    if (showV)
      vertical_->setFrame(NSRect(inner.maxX() - w, inner.origin.y, w, std::max(0.0, inner.size.height - takeH)));
  }
  if (horizontal_) {
    horizontal_->setHidden(!showH);
    if (showH)
      horizontal_->setFrame(NSRect(inner.origin.x, inner.maxY() - w, std::max(0.0, inner.size.width - takeV), w));
  }
  tiling_ = false;
  // Runs last, because proportion and value depend on the clip view's new size.
  reflectScrolledClipView(clipView_.get());
}

// Brings both scrollers in line with the clip view's bounds. A document 1000 high with 250
// visible, 300 from its top, gives a proportion of 0.25 and a value of 300 / 750 = 0.4. Setting
// the value sends no action, so this does not loop back into scrollerMoved().
void NSScrollView::reflectScrolledClipView(NSClipView* clip) {
  if (clip != clipView_.get()) return;
  NSRect doc = clip->documentRect();
  NSRect visible = clip->bounds();
  bool flipped = clip->isFlipped();
  auto set = [](NSScroller* s, double position, double docLength, double length) {
    if (!s) return;
    // A range of 0 or less means everything fits; the value is then 0, which also avoids a
    // division by zero.
    double range = docLength - length;
    s->setKnobProportion(docLength > 0 ? std::min(1.0, length / docLength) : 1.0);
    s->setDoubleValue(range > 0 ? position / range : 0);
  };
  set(horizontal_.get(), visible.origin.x - doc.origin.x, doc.size.width, visible.size.width);
  // The vertical value is 0 at the top of the document.
  double fromTop = flipped ? visible.origin.y - doc.origin.y : doc.maxY() - visible.maxY();
  set(vertical_.get(), fromTop, doc.size.height, visible.size.height);
}

// Turns a scroller's action into a new origin, the reverse of reflectScrolledClipView(). A value
// of 0.4 with a range of 750 lies 300 from the top: y is 300 in a flipped document, and 1000 - 250
// - 300 = 450 in an unflipped one starting at 0.
void NSScrollView::scrollerMoved(NSScroller* scroller) {
  if (!scroller || (scroller != vertical_.get() && scroller != horizontal_.get())) return;
  bool vertical = scroller == vertical_.get();
  NSRect doc = clipView_->documentRect();
  NSRect visible = clipView_->bounds();
  NSPoint origin = visible.origin;
  // A page keeps one line of the old content in view: 250 visible with a line scroll of 10 moves
  // by 240. A very small view still moves by at least one line.
  double page = (vertical ? visible.size.height : visible.size.width) - lineScroll_;
  page = std::max(page, lineScroll_);
  switch (scroller->hitPart()) {
    case NSScrollerKnob: {
      double docLength = vertical ? doc.size.height : doc.size.width;
      double length = vertical ? visible.size.height : visible.size.width;
      double position = scroller->doubleValue() * std::max(0.0, docLength - length);
      if (!vertical)
        origin.x = doc.origin.x + position;
      else if (clipView_->isFlipped())
        origin.y = doc.origin.y + position;
      else
        origin.y = doc.maxY() - length - position;
      break;
    }
    case NSScrollerDecrementPage:
    case NSScrollerIncrementPage: {
      // Towards the top or left, or away from it.
      double step = scroller->hitPart() == NSScrollerDecrementPage ? -page : page;
      if (!vertical)
        origin.x += step;
      else
        origin.y += clipView_->isFlipped() ? step : -step;
      break;
    }
    default:
      return;
  }
  // The origin may lie outside the document after a page step; scrollToPoint() limits it.
  clipView_->scrollToPoint(origin);
}

// The larger delta decides who handles the event, and a tie counts as vertical. If that axis is
// not scrolled here the whole event goes up the chain; otherwise both axes this view scrolls are
// applied.
void NSScrollView::scrollWheel(NSEvent* event) {
  if (!event) return;
  double dx = event->scrollingDeltaX();
  double dy = event->scrollingDeltaY();
  // The flag counts, not whether the scroller is showing, so an autohidden scroller's axis still
  // takes the wheel.
  bool canH = hasHorizontal_ && dx != 0;
  bool canV = hasVertical_ && dy != 0;
  // An axis this view does not scroll belongs to the views around it.
  bool mostlyVertical = std::fabs(dy) >= std::fabs(dx);
  if ((mostlyVertical && !canV) || (!mostlyVertical && !canH)) {
    NSView::scrollWheel(event);
    return;
  }
  NSPoint origin = clipView_->bounds().origin;
  if (canH) origin.x -= dx;
  // A positive dy moves towards the top: it lowers y in a flipped document and raises it in an
  // unflipped one.
  if (canV) origin.y += clipView_->isFlipped() ? -dy : dy;
  clipView_->scrollToPoint(origin);
}

void NSScrollView::layout() { tile(); }

void NSScrollView::setFrameSize(NSSize size) {
  NSView::setFrameSize(size);
  tile();
}

void NSScrollView::drawRect(const NSRect&) {
  if (borderType_ == NSNoBorder) return;
  // A line border is black; other kinds get the same one-line frame in grey.
  NSColor::rgb255(borderType_ == NSLineBorder ? 0 : 160, borderType_ == NSLineBorder ? 0 : 160,
                  borderType_ == NSLineBorder ? 0 : 160)
      .setFill();
  NSFrameRect(bounds());
}
