/*
 * Gives views an offline cover, option-click actions, help regions that can be hidden by key, and
 * conversions between screen and view coordinates. setOffline records the state and requests a
 * layout; layout then sizes, shows or hides the cover and puts it on top. The geometry methods
 * rest on the helpers in the controls namespace, which the drawn menus use as well. Two further
 * methods print coordinates for diagnosis and change nothing.
 */
#include "CustomNSView.h"

#include <cstdio>

#include "CustomMenuWindow.h"

// The fill is three-quarters opaque, so the covered controls stay faintly visible.
void OfflineOverlay::drawRect(const NSRect& dirtyRect) {
  NSColor(37 / 255.0, 37 / 255.0, 40 / 255.0, 0.75).setFill();
  NSRectFill(dirtyRect);
}

CustomNSView::CustomNSView(const NSRect& frame) : NSView(frame) {
  offlineOverlay = std::make_shared<OfflineOverlay>(NSZeroRect);
  addSubview(offlineOverlay);
}

void CustomNSView::setOffline(bool offline) {
  // Worked out before the flag changes, so menus are closed only on the step from online to
  // offline; repeating the same state just requests another layout.
  const bool leaving = offline && !_offline;
  _offline = offline;
  setNeedsLayout(true);
  // A menu opened from under the cover would still choose for the unit
  // that left.
  if (leaving) CustomMenuWindow::closeMenusOpenedWithin(*this);
}

void CustomNSView::layout() {
  NSView::layout();
  if (_offline) {
    // The cover is sized anew on each layout while offline, so it follows the view when that is
    // resized.
    offlineOverlay->setFrameSize(frame().size);
    offlineOverlay->setFrameOrigin(NSPoint(0, 0));
    offlineOverlay->setHidden(false);
  } else {
    offlineOverlay->setHidden(true);
  }
  offlineOverlay->setNeedsDisplay(true);
  // Re-adding moves the cover above every subview, also later ones.
  addSubview(offlineOverlay);
}

void RunOptionClickAction(const NSEvent& event, const std::function<void()>& optionClickAction,
                          const std::function<void()>& optionCommandClickAction) {
  NSEventModifierFlags flags = event.modifierFlags();
  // Option is required, and other modifiers apart from Command make no difference. With Command
  // held as well, only the combined action is considered: if it isn't set, nothing runs, and the
  // plain option-click action doesn't step in.
  if (!(flags & NSEventModifierFlagOption)) return;
  if (flags & NSEventModifierFlagCommand) {
    if (optionCommandClickAction) optionCommandClickAction();
  } else if (optionClickAction) {
    optionClickAction();
  }
}

void CustomNSView::mouseUp(NSEvent* event) { RunOptionClickAction(*event, optionClickAction, optionCommandClickAction); }

void CustomNSView::setHelpRegionHidden(const std::string& key, bool hideRegion) {
  // Several regions may share a key and all of them change; an unknown key changes nothing.
  for (auto& region : helpRegions)
    if (region.helpReferenceKey == key) region.isHidden = hideRegion;
}

namespace controls {
NSRect ScreenRectOf(const NSView& view) {
  // Goes from the view's bounds to window coordinates and then to the screen. For a view without a
  // window the first step is the result, so it isn't a screen position.
  NSRect inWindow = view.convertRectToView(view.bounds(), nullptr);
  return view.window() ? view.window()->convertRectToScreen(inWindow) : inWindow;
}

NSPoint ScreenToFramePoint(const NSView& view, NSPoint p) {
  NSRect s = ScreenRectOf(view);
  NSRect f = view.frame();
  // Carries the point's offset from the view's lower left screen corner over to the frame's
  // origin. With the frame at (30, 40), its screen corner at (530, 340) and p = (550, 350), the
  // result is (50, 50).
  return NSPoint(f.origin.x + p.x - s.minX(), f.origin.y + p.y - s.minY());
}

bool FrameContainsGlobalPoint(const NSView& view, NSPoint p) {
  // Both sides are in the superview's coordinates. Points on the frame's maximum x or y edge count
  // as outside, as CGRectContainsPoint defines it.
  return CGRectContainsPoint(view.frame(), ScreenToFramePoint(view, p));
}
}  // namespace controls

NSPoint CustomNSView::getScreenPoint() const {
  NSRect s = controls::ScreenRectOf(*this);
  return NSPoint(s.minX(), s.minY());
}

CGFloat CustomNSView::getScreenX() const { return controls::ScreenRectOf(*this).minX(); }
CGFloat CustomNSView::getScreenY() const { return controls::ScreenRectOf(*this).minY(); }

bool CustomNSView::containsScreenPoint(NSPoint p) const { return CGRectContainsPoint(controls::ScreenRectOf(*this), p); }

// The result is relative to the superview, like frame(), and not to this view's bounds.
NSPoint CustomNSView::convertScreenToLocalPoint(NSPoint p) const { return controls::ScreenToFramePoint(*this, p); }

bool CustomNSView::containsGlobalPoint(NSPoint p) const { return controls::FrameContainsGlobalPoint(*this, p); }

NSPoint CustomNSView::flipMouseYPosition(NSPoint p) const {
  auto screen = NSScreen::mainScreen();
  if (!screen) return p;
  // Switches between a y counted from the bottom and one counted from the top: on a screen 900
  // high, 200 becomes 700, and a second call gives 200 again. Without a screen the point comes
  // back unchanged.
  return NSPoint(p.x, screen->frame().size.height - p.y);
}

namespace {
void PrintPoint(const char* label, NSPoint p) { std::printf("%s(%g, %g)\n", label, p.x, p.y); }
}  // namespace

void CustomNSView::testFramePointCoversions() {
  NSRect visible = visibleRect();
  PrintPoint("self.VISIBLERECT.orgin: ", visible.origin);
  PrintPoint("self.frame.orgin: ", frame().origin);
  if (NSWindow* w = window()) {
    PrintPoint("self.window.frame.orgin: ", w->frame().origin);
    PrintPoint("self -recttolayer - windowframe: ", convertRectFromView(w->frame(), nullptr).origin);
  } else {
    std::printf("self.window.frame.orgin: (none)\n");
  }
  PrintPoint("self.frame -convertRect - nil: ", convertRectToView(frame(), nullptr).origin);
  // Without a window this is null, and the conversion below then falls back to window base
  // coordinates.
  NSView* content = window() ? window()->contentView() : nullptr;
  PrintPoint("self.frame -convertRect - windowContentView: ", convertRectToView(frame(), content).origin);
  NSRect visibleInWindow = convertRectToView(visible, nullptr);
  NSPoint none(0, 0);
  PrintPoint("self.window -convertRectToScreen - visbleRect: ",
             window() ? window()->convertRectToScreen(visibleInWindow).origin : none);
  PrintPoint("self.window -convertRectToScreen - self.frame: ",
             window() ? window()->convertRectToScreen(frame()).origin : none);
  PrintPoint("visbleRect -convertRect - nil: ", visibleInWindow.origin);
  std::fflush(stdout);
}

void CustomNSView::testPointConversion(NSPoint p) {
  NSWindow* w = window();
  NSRect windowFrame = w ? w->frame() : NSZeroRect;
  NSRect visibleInWindow = convertRectToView(visibleRect(), nullptr);
  PrintPoint("checking Point - MOUSE POINT: ", p);
  PrintPoint("checking Point -  window frame origin: ", windowFrame.origin);
  PrintPoint("checking Point -  visible rect origin: ", visibleInWindow.origin);
  // Removes the window's origin and the visible rectangle's offset, then flips y within the
  // frame's height. With the window at (100, 100), the offset (20, 30), a height of 50 and p =
  // (150, 150), it prints (30, 30).
  NSPoint converted(p.x - windowFrame.origin.x - visibleInWindow.origin.x,
                    frame().size.height - (p.y - windowFrame.origin.y - visibleInWindow.origin.y));
  PrintPoint("Converted Point: ", converted);
  PrintPoint("checking Point - global to nil: ", convertPointToView(p, nullptr));
  PrintPoint("checking Point - global to self: ", convertPointToView(p, this));
  PrintPoint("checking Point - global from nil: ", convertPointFromView(p, nullptr));
  PrintPoint("checking Point - global from self: ", convertPointFromView(p, this));
  std::fflush(stdout);
}
