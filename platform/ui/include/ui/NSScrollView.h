#pragma once
// Scroll views, built from the layer's own views (so a scroller subclass
// draws as the application asks): an NSScrollView holds an NSClipView,
// whose bounds origin is the scroll position in the document view's
// coordinates, and up to two NSScrollers.
//
// Tiling (on every size change, scroller change and layout): with the
// legacy scroller style each shown scroller takes 15 points inside the
// scroll view, the vertical one along the right edge and the horizontal
// one along the bottom; with the overlay style the clip view takes the
// whole view and the scrollers lie over its edges. A scroll view that
// autohides its scrollers shows one only while the document does not fit.
//
// Scrolling: scrollPoint on a view inside a clip view, the scrollers (a
// knob drag or a click into the slot, one page), and the wheel: a wheel
// event travels up the responder chain from the view under the pointer to
// the scroll view, whose scrollWheel moves the document by the event's
// scrolling deltas (a pixel delta as it is, else 30 points a notch; y > 0
// moves the content down, showing what lies above) along the axes that
// have a scroller, always within the document. An event for an axis the
// view has no scroller for goes on to the next responder.

#include <memory>

#include "ui/NSControl.h"
#include "ui/NSView.h"

class NSScrollView;

enum NSScrollerPart : NSUInteger {
  NSScrollerNoPart = 0,
  NSScrollerDecrementPage = 1,
  NSScrollerKnob = 2,
  NSScrollerIncrementPage = 3,
  NSScrollerDecrementLine = 4,
  NSScrollerIncrementLine = 5,
  NSScrollerKnobSlot = 6,
};

enum NSUsableScrollerParts : NSUInteger {
  NSNoScrollerParts = 0,
  NSOnlyScrollerArrows = 1,
  NSAllScrollerParts = 2,
};

enum NSScrollerStyle : NSInteger {
  NSScrollerStyleLegacy = 0,
  NSScrollerStyleOverlay = 1,
};

enum NSScrollerKnobStyle : NSInteger {
  NSScrollerKnobStyleDefault = 0,
  NSScrollerKnobStyleDark = 1,
  NSScrollerKnobStyleLight = 2,
};

enum NSScrollElasticity : NSInteger {
  NSScrollElasticityAutomatic = 0,
  NSScrollElasticityNone = 1,
  NSScrollElasticityAllowed = 2,
};

enum NSBorderType : NSUInteger {
  NSNoBorder = 0,
  NSLineBorder = 1,
  NSBezelBorder = 2,
  NSGrooveBorder = 3,
};

// A scroller: its value (0 at the top or left, 1 at the bottom or right)
// places the knob, its knob proportion sizes it. Scrollers are flipped.
class NSScroller : public NSControl {
 public:
  explicit NSScroller(const NSRect& frame = NSZeroRect);

  // 15 points for the legacy style (11 small, 9 mini); the overlay style
  // takes no room.
  static CGFloat scrollerWidthForControlSize(NSControlSize size, NSScrollerStyle style);

  double doubleValue() const override { return value_; }
  void setDoubleValue(double value) override;
  CGFloat knobProportion() const { return proportion_; }
  void setKnobProportion(CGFloat proportion);
  // Vertical when installed as a vertical scroller; else by its shape.
  bool isVertical() const;
  void setVertical(bool vertical);

  NSScrollerStyle scrollerStyle() const { return style_; }
  void setScrollerStyle(NSScrollerStyle style);
  NSScrollerKnobStyle knobStyle() const { return knobStyle_; }
  void setKnobStyle(NSScrollerKnobStyle style);
  // None while the knob would fill the whole slot (nothing to scroll).
  NSUsableScrollerParts usableParts() const;
  // In the scroller's coordinates: the slot is the whole scroller; the
  // knob spans it across and at least 20 points along it.
  virtual NSRect rectForPart(NSScrollerPart part) const;
  NSScrollerPart testPart(NSPoint pointInScroller) const;
  // The part the last mouse event hit (the scroll view reads it).
  NSScrollerPart hitPart() const { return hitPart_; }

  // Drawing: the slot, then (with usable parts) the knob.
  virtual void drawKnobSlotInRect(const NSRect& slotRect, bool highlight);
  virtual void drawKnob();
  void drawRect(const NSRect& dirtyRect) override;
  bool isFlipped() const override { return true; }

  void mouseDown(NSEvent* event) override;
  void mouseDragged(NSEvent* event) override;
  void mouseUp(NSEvent* event) override;

 private:
  double valueForKnobAt(CGFloat knobStart) const;
  double value_ = 0;
  CGFloat proportion_ = 0;
  int vertical_ = -1;  // -1: by shape
  NSScrollerStyle style_ = NSScrollerStyleLegacy;
  NSScrollerKnobStyle knobStyle_ = NSScrollerKnobStyleDefault;
  NSScrollerPart hitPart_ = NSScrollerNoPart;
  bool draggingKnob_ = false;
  CGFloat grabOffset_ = 0;
};

// The view that shows a part of its document view: its bounds origin is
// the scroll position. It is flipped exactly when its document view is.
class NSClipView : public NSView {
 public:
  explicit NSClipView(const NSRect& frame = NSZeroRect);

  NSView* documentView() const { return documentView_.get(); }
  std::shared_ptr<NSView> documentViewShared() const { return documentView_; }
  void setDocumentView(const std::shared_ptr<NSView>& view);
  // The document's frame, and the part of it shown.
  NSRect documentRect() const;
  NSRect documentVisibleRect() const;
  // A bounds rectangle moved (not resized) to lie within the document.
  NSRect constrainBoundsRect(const NSRect& proposed) const;
  // Scrolls to the point (constrained) and lets the scroll view follow.
  void scrollToPoint(NSPoint point);

  bool drawsBackground() const { return drawsBackground_; }
  void setDrawsBackground(bool draws);
  const NSColor& backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(const NSColor& color);

  bool isFlipped() const override;
  void drawRect(const NSRect& dirtyRect) override;
  void subviewFrameDidChange(NSView* subview) override;
  void setFrameSize(NSSize size) override;

 private:
  std::shared_ptr<NSView> documentView_;
  bool drawsBackground_ = true;
  NSColor backgroundColor_ = NSColor::textBackgroundColor();
};

class NSScrollView : public NSView {
 public:
  explicit NSScrollView(const NSRect& frame = NSZeroRect);

  NSClipView* contentView() const { return clipView_.get(); }
  void setContentView(const std::shared_ptr<NSClipView>& clipView);
  NSView* documentView() const { return clipView_->documentView(); }
  void setDocumentView(const std::shared_ptr<NSView>& view);
  NSRect documentVisibleRect() const { return clipView_->documentVisibleRect(); }
  NSSize contentSize() const { return clipView_->frame().size; }

  // --- Scrollers ---
  bool hasVerticalScroller() const { return hasVertical_; }
  void setHasVerticalScroller(bool has);
  bool hasHorizontalScroller() const { return hasHorizontal_; }
  void setHasHorizontalScroller(bool has);
  // Made on first need (a plain NSScroller) unless one was installed.
  NSScroller* verticalScroller() const { return vertical_.get(); }
  void setVerticalScroller(const std::shared_ptr<NSScroller>& scroller);
  NSScroller* horizontalScroller() const { return horizontal_.get(); }
  void setHorizontalScroller(const std::shared_ptr<NSScroller>& scroller);
  bool autohidesScrollers() const { return autohides_; }
  void setAutohidesScrollers(bool autohides);
  NSScrollerStyle scrollerStyle() const { return scrollerStyle_; }
  void setScrollerStyle(NSScrollerStyle style);
  NSScrollerKnobStyle scrollerKnobStyle() const { return knobStyle_; }
  void setScrollerKnobStyle(NSScrollerKnobStyle style);

  // --- Behaviour and look ---
  // Stored; the wheel always stops at the document's edges.
  NSScrollElasticity verticalScrollElasticity() const { return verticalElasticity_; }
  void setVerticalScrollElasticity(NSScrollElasticity e) { verticalElasticity_ = e; }
  NSScrollElasticity horizontalScrollElasticity() const { return horizontalElasticity_; }
  void setHorizontalScrollElasticity(NSScrollElasticity e) { horizontalElasticity_ = e; }
  CGFloat lineScroll() const { return lineScroll_; }
  void setLineScroll(CGFloat points) { lineScroll_ = points; }
  // The clip view's background.
  bool drawsBackground() const { return clipView_->drawsBackground(); }
  void setDrawsBackground(bool draws) { clipView_->setDrawsBackground(draws); }
  NSColor backgroundColor() const { return clipView_->backgroundColor(); }
  void setBackgroundColor(const NSColor& color) { clipView_->setBackgroundColor(color); }
  NSBorderType borderType() const { return borderType_; }
  void setBorderType(NSBorderType type);

  // Places the clip view and the scrollers.
  virtual void tile();
  // Brings the scrollers in step with the clip view's position.
  virtual void reflectScrolledClipView(NSClipView* clipView);

  void scrollWheel(NSEvent* event) override;
  void layout() override;
  void setFrameSize(NSSize size) override;
  bool isFlipped() const override { return true; }
  void drawRect(const NSRect& dirtyRect) override;

 private:
  void installScroller(const std::shared_ptr<NSScroller>& scroller, bool vertical);
  void scrollerMoved(NSScroller* scroller);
  bool showsScroller(bool vertical) const;

  std::shared_ptr<NSClipView> clipView_;
  std::shared_ptr<NSScroller> vertical_;
  std::shared_ptr<NSScroller> horizontal_;
  bool hasVertical_ = false;
  bool hasHorizontal_ = false;
  bool autohides_ = false;
  NSScrollerStyle scrollerStyle_ = NSScrollerStyleLegacy;
  NSScrollerKnobStyle knobStyle_ = NSScrollerKnobStyleDefault;
  NSScrollElasticity verticalElasticity_ = NSScrollElasticityAutomatic;
  NSScrollElasticity horizontalElasticity_ = NSScrollElasticityAutomatic;
  CGFloat lineScroll_ = 10;
  NSBorderType borderType_ = NSNoBorder;
  bool tiling_ = false;
};
