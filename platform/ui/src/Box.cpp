/*
 * Draws a titled container: a rounded, faintly filled border with the title in a strip above it,
 * around an inset content view. The constructor creates that view, and setFrame refits it whenever
 * the box is resized. contentRect derives the content's size from the frame, and
 * frameForContentSize goes the other way, so both must use the same margins.
 */
#include "ui/NSBox.h"

#include "ui/NSBezierPath.h"
#include "ui/NSColor.h"
#include "ui/NSFont.h"
#include "ui/NSGraphicsContext.h"

NSBox::NSBox(const NSRect& frame) : NSView(frame) {
  contentView_ = std::make_shared<NSView>(contentRect());
  addSubview(contentView_);
}

NSRect NSBox::contentRect() const {
  const NSSize size = frame().size;
  const CGFloat w = size.width - 2 * kMargin;
  const CGFloat h = size.height - 2 * kMargin - kTitleHeight;
  // A box smaller than its margins gets an empty content area, not a negative size.
  return NSRect(kMargin, kMargin, w > 0 ? w : 0, h > 0 ? h : 0);
}

NSRect NSBox::frameForContentSize(NSPoint origin, NSSize size) {
  return NSRect(origin.x, origin.y, size.width + 2 * kMargin, size.height + 2 * kMargin + kTitleHeight);
}

void NSBox::setTitle(const std::string& title) {
  title_ = title;
  setNeedsDisplay(true);
}

void NSBox::setFrame(const NSRect& frame) {
  NSView::setFrame(frame);
  if (contentView_) contentView_->setFrame(contentRect());
}

void NSBox::drawRect(const NSRect&) {
  const NSRect b = bounds();
  // The half-unit inset keeps a one-unit outline inside the bounds.
  const NSRect border(b.origin.x + 0.5, b.origin.y + 0.5, b.size.width - 1, b.size.height - kTitleHeight - 1);
  NSColor(0, 0, 0, 0.06).setFill();
  auto path = NSBezierPath::bezierPathWithRoundedRect(border, 5, 5);
  path->fill();
  NSColor(0.55, 0.55, 0.58, 1).setStroke();
  path->stroke();
  if (!title_.empty()) {
    NSStringAttributes attributes;
    attributes.font = NSFont::boldSystemFontOfSize(11);
    attributes.foregroundColor = NSColor(0.15, 0.15, 0.17, 1);
    NSString::drawAtPoint(title_, NSPoint(b.origin.x + 4, b.origin.y + b.size.height - kTitleHeight + 3), attributes);
  }
}
