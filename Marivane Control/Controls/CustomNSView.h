#pragma once
// The base view of the control application's views: Option-click and
// Option+Command-click callbacks, an offline cover that darkens the view
// and swallows the mouse while the view's unit is offline, the hover-help
// regions, and the relation of screen points to the view.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/WindowSystem.h"

// A hover-help area of a view, in the view's own coordinates (the space its
// subviews' frames are given in).
struct HoverHelpRegion {
  std::string helpReferenceKey;
  NSRect helpRegion;
  bool isHidden = false;
};

// The translucent cover over an offline unit's controls: it draws a dark
// veil and takes every mouse event, also the first click into an inactive
// window, without passing it on.
class OfflineOverlay : public NSView {
 public:
  explicit OfflineOverlay(const NSRect& frame = NSZeroRect) : NSView(frame) {}
  void drawRect(const NSRect& dirtyRect) override;
  void mouseDown(NSEvent*) override {}
  void mouseDragged(NSEvent*) override {}
  void mouseUp(NSEvent*) override {}
  void mouseEntered(NSEvent*) override {}
  void mouseExited(NSEvent*) override {}
  void mouseMoved(NSEvent*) override {}
  bool acceptsFirstMouse(NSEvent*) override { return true; }
  // A drag on the cover moves nothing, not even the window.
  bool mouseDownCanMoveWindow() const override { return false; }
};

// The Option-click dispatch of a mouse release: with Option held, runs
// optionCommandClickAction when Command is also held, else
// optionClickAction, when set; without Option, nothing.
void RunOptionClickAction(const NSEvent& event, const std::function<void()>& optionClickAction,
                          const std::function<void()>& optionCommandClickAction);

namespace controls {
// A view's bounds on the screen: converted to its window's base
// coordinates and then to the screen (a view outside a window counts its
// base coordinates as the screen's).
NSRect ScreenRectOf(const NSView& view);
// A screen point in the space of the view's frame (its superview's),
// through the view's screen rectangle.
NSPoint ScreenToFramePoint(const NSView& view, NSPoint screenPoint);
// Whether that point lies in the view's frame.
bool FrameContainsGlobalPoint(const NSView& view, NSPoint screenPoint);
}  // namespace controls

class CustomNSView : public NSView {
 public:
  // init(frame:): the cover is made with a zero frame and added as a
  // subview; it is sized on the first layout pass.
  explicit CustomNSView(const NSRect& frame);

  // The first strip's header of the second unit's row stands at x = 0.
  bool firstInDevice = false;
  std::function<void()> optionClickAction;
  std::function<void()> optionCommandClickAction;
  std::shared_ptr<OfflineOverlay> offlineOverlay;
  // A name of the view's kind ("MeterBlock", "channelInputBlock" ...).
  std::string descriptor;
  std::vector<HoverHelpRegion> helpRegions;

  bool offline() const { return _offline; }
  // Stores the flag and asks for layout; the cover follows at the next
  // layout pass.
  void setOffline(bool offline);

  // Lays the cover over the whole view (offline) or hides it, and puts it
  // above every other subview.
  void layout() override;
  // Option-click runs optionClickAction, Option+Command-click
  // optionCommandClickAction; the release goes no further.
  void mouseUp(NSEvent* event) override;

  // Hides or shows every region with that key.
  void setHelpRegionHidden(const std::string& key, bool hideRegion);

  // The view's rectangle on the screen, and points on it (views in a
  // window; a view outside a window counts its base coordinates as the
  // screen's).
  NSPoint getScreenPoint() const;
  CGFloat getScreenX() const;
  CGFloat getScreenY() const;
  bool containsScreenPoint(NSPoint p) const;
  bool containsGlobalPoint(NSPoint p) const;
  // The screen point in the coordinates of the view's frame (its
  // superview's).
  NSPoint convertScreenToLocalPoint(NSPoint p) const;
  // (p.x, main screen height - p.y); p unchanged without a screen.
  NSPoint flipMouseYPosition(NSPoint p) const;

  // Diagnostics: print the view's conversions to standard output.
  virtual void testFramePointCoversions();
  void testPointConversion(NSPoint p);

 protected:
  bool _offline = false;
};
