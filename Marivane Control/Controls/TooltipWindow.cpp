/*
 * Builds the bubble from a grey view holding one centred text field, and keeps it on screen by a
 * timestamp and a one-shot timer. Each keepOpen renews both; when the timer fires, closeWindow
 * compares the clock with the timestamp and orders the window out. Closing only hides the window,
 * so the same one can be shown again.
 */
#include "TooltipWindow.h"

#include "UIConstants.h"

TooltipView::TooltipView(const NSRect&) : NSView(NSZeroRect), label(std::make_shared<CustomTextView_Gain>(NSZeroRect, nullptr)) {
  setFrameSize(NSSize(40, 20));
  label->setDrawsBackground(false);
  label->setBackgroundColor(NSColor::clearColor());
  label->setEditable(false);
  label->setSelectable(false);
  label->setTextColor(NSColor::blackColor());
  label->setAlignment(NSTextAlignmentCenter);
  label->setFont(HNFont10);
  addSubview(label);
  label->setFrameSize(NSSize(frame().size.width, 12));
  label->setFrameOrigin(NSPoint(0, 3));
  label->dcEditable = false;
}

void TooltipView::drawRect(const NSRect& dirtyRect) {
  NSColor::rgb255(197, 197, 197).setFill();
  NSRectFill(dirtyRect);
}

// ---------------------------------------------------------------------------

TooltipWindow::TooltipWindow(const NSRect& contentRect, NSWindowStyleMask style, NSBackingStoreType backing, bool defer)
    : NSWindow(contentRect, style, backing, defer), tooltipView(std::make_shared<TooltipView>()) {
  lastOpenTime = NSDate().timeIntervalSince1970();
  setTitle("");
  setOpaque(false);
  setMovableByWindowBackground(false);
  setBackgroundColor(NSColor::colorWithCalibratedWhite(0, 0));
  setDelegate(this);
  contentView()->addSubview(tooltipView);
  setBackgroundColor(NSColor::clearColor());
  // The window takes the view's 40 x 20 here, whatever contentRect was passed.
  setFrame(tooltipView->frame(), false);
  setLevel(NSFloatingWindowLevel);
  scheduleClose();
}

TooltipWindow::~TooltipWindow() {
  if (timer) timer->invalidate();
}

void TooltipWindow::scheduleClose() {
  ws::WeakRef<TooltipWindow> weak(this);
  timer = NSTimer::scheduledTimerWithTimeInterval(1.0, false, [weak](NSTimer*) {
    if (TooltipWindow* window = weak.get()) {
      // Holds the window until closeWindow returns.
      auto keep = retainObject(window);
      window->closeWindow();
    }
  });
  // The common modes let the timer fire during a mouse drag too, when the default mode is not
  // running.
  NSRunLoop::mainRunLoop()->addTimer(timer, NSRunLoopCommonModes);
}

void TooltipWindow::keepOpen() {
  lastOpenTime = NSDate().timeIntervalSince1970();
  if (timer) timer->invalidate();
  scheduleClose();
}

void TooltipWindow::closeWindow() {
  // The limit lies just under the timer's 1.0 s, so a slightly early firing still hides the
  // bubble.
  if (isVisible() && NSDate().timeIntervalSince1970() - lastOpenTime > 0.96) orderOut(nullptr);
  if (timer) timer->invalidate();
}
