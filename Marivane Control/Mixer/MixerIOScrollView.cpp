#include "MixerIOScrollView.h"
#include "ViewLook.h"

#include <cmath>

#include "MainWindowView.h"
#include "ShellServices.h"
#include "UIConstants.h"

MixerIOScrollView::MixerIOScrollView(const NSRect& frame) : NSScrollView(frame) {
  setFrameSize(NSSize(100, 100));
  setFrameOrigin(NSPoint(100, 100));
  PaintLayer(*this, NSColor::blackColor());
  setBackgroundColor(NSColor::blackColor());
  setHasVerticalScroller(false);
  setHasHorizontalScroller(true);
  setScrollerKnobStyle(NSScrollerKnobStyleLight);
  auto scroller = std::make_shared<CustomScroller>();
  scroller->vertical = false;
  setHorizontalScroller(scroller);
  setScrollerStyle(NSScrollerStyleLegacy);
}

NSColor UncoveredAreaColor(const NSView& view) {
  NSWindow* window = view.window();
  if (window && window->backgroundColor().alphaComponent() > 0) return window->backgroundColor();
  // A window that paints nothing itself (the Essentials window, the
  // panels) shows the view behind: the colour of the nearest enclosing
  // view whose layer paints one.
  for (const NSView* around = view.superview(); around; around = around->superview()) {
    const CALayer* layer = around->layer();
    if (layer && layer->backgroundColor() && layer->backgroundColor()->alphaComponent() > 0)
      return *layer->backgroundColor();
  }
  return NSColor::windowBackgroundColor();
}

void ShowUncoveredAreaColor(NSScrollView& view) {
  const NSColor color = UncoveredAreaColor(view);
  if (view.backgroundColor() != color) view.setBackgroundColor(color);
  if (CALayer* layer = view.layer(); layer && layer->backgroundColor() != color) layer->setBackgroundColor(color);
}

void MixerIOScrollView::layout() {
  NSScrollView::layout();
  ShowUncoveredAreaColor(*this);
  if (NSView* document = documentView()) document->layout();
}

void MixerIOScrollView::scrollWheel(NSEvent* event) {
  if (ShellServices* shell = controls::Shell()) shell->closeOpenPopup();
  if (!event) return;
  if (4 * std::fabs(event->scrollingDeltaX()) < std::fabs(event->scrollingDeltaY())) {
    if (NSResponder* next = nextResponder()) next->scrollWheel(event);
    return;
  }
  if (std::fabs(event->scrollingDeltaY()) >= std::fabs(event->scrollingDeltaX())) {
    // Diagonal but not four times as vertical: still the page's. The
    // window system would hand a mostly vertical gesture to the views
    // around a page without a vertical scroller, so the page takes the
    // sideways part itself.
    NSClipView* clip = contentView();
    NSPoint origin = clip->bounds().origin;
    origin.x -= event->scrollingDeltaX();
    clip->scrollToPoint(origin);
    return;
  }
  NSScrollView::scrollWheel(event);
}

mixerIOSeparatorView::mixerIOSeparatorView() : NSView(NSRect(0, 0, ui::mixerIOSeparatorWidth, 100)) {
  letter = std::make_shared<NSText>(NSZeroRect);
  letter->setVerticallyResizable(false);
  letter->setString("B");
  letter->setTextColor(NSColor::whiteColor());
  letter->setFont(HNFont10);
  letter->setAlignment(NSTextAlignmentCenter);
  letter->setBackgroundColor(NSColor::clearColor());
  letter->setDrawsBackground(false);
  letter->setEditable(false);
  letter->setSelectable(false);
  addSubview(letter);
  setNeedsDisplay(true);
}

void mixerIOSeparatorView::layout() {
  NSView::layout();
  const NSSize size = frame().size;
  letter->setFrameOrigin(NSPoint(0, size.height - 24));
  letter->setFrameSize(NSSize(size.width, 20));
}

void mixerIOSeparatorView::drawRect(const NSRect& dirtyRect) {
  NSColor::blackColor().setFill();
  NSRectFill(dirtyRect);
}
