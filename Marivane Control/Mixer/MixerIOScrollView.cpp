#include "MixerIOScrollView.h"

#include <cmath>

#include "MainWindowView.h"
#include "ShellServices.h"
#include "UIConstants.h"

MixerIOScrollView::MixerIOScrollView(const NSRect& frame) : NSScrollView(frame) {
  setFrameSize(NSSize(100, 100));
  setFrameOrigin(NSPoint(100, 100));
  setWantsLayer(true);
  layer()->setBackgroundColor(NSColor::blackColor());
  layer()->setCornerRadius(0);
  layer()->setBorderWidth(0);
  setBackgroundColor(NSColor::blackColor());
  setHasVerticalScroller(false);
  setHasHorizontalScroller(true);
  setScrollerKnobStyle(NSScrollerKnobStyleLight);
  auto scroller = std::make_shared<CustomScroller>();
  scroller->vertical = false;
  setHorizontalScroller(scroller);
  setScrollerStyle(NSScrollerStyleLegacy);
}

void MixerIOScrollView::layout() {
  NSScrollView::layout();
  if (NSView* document = documentView()) document->layout();
}

void MixerIOScrollView::scrollWheel(NSEvent* event) {
  if (ShellServices* shell = controls::Shell()) shell->closeOpenPopup();
  if (!event) return;
  if (4 * std::fabs(event->scrollingDeltaX()) < std::fabs(event->scrollingDeltaY())) {
    if (NSResponder* next = nextResponder()) next->scrollWheel(event);
    return;
  }
  NSScrollView::scrollWheel(event);
}

mixerIOSeparatorView::mixerIOSeparatorView() : NSView(NSRect(0, 0, ui::mixerIOSeparatorWidth, 100)) {
  unitLabel = std::make_shared<NSTextField>(NSRect(0, 2, ui::mixerIOSeparatorWidth, 14));
  unitLabel->setBezeled(false);
  unitLabel->setDrawsBackground(false);
  unitLabel->setEditable(false);
  unitLabel->setSelectable(false);
  unitLabel->setAlignment(NSTextAlignmentCenter);
  unitLabel->setTextColor(NSColor::rgb255(123, 123, 136));
  unitLabel->setFont(HNFont9);
  unitLabel->setStringValue("B");
  addSubview(unitLabel);
}
