#pragma once
// Views. A view owns its subviews (shared_ptr) and knows its superview by a
// plain pointer, so a constructor may build and add subviews. Each view
// draws into its own Qt widget, a child of its superview's; input reaches
// it only as NSEvents through NSApp->sendEvent and the view hit test.
//
// Frames: in the superview's coordinates. In a flipped superview y runs
// down from the top; in a plain one (the default) y runs up from the
// bottom, so a view sits at (superview height - y - height) from the top
// and is placed again whenever the superview's height changes. A frame
// that is not finite is placed as 0.
//
// Layout: setNeedsLayout or a change of size marks a view; the layer runs
// layout() for marked views, superviews before subviews, before the
// window paints (and in every test drain).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/NSColor.h"
#include "ui/NSResponder.h"

class NSWindow;
class NSView;
class NSTrackingArea;
class NSScrollView;

namespace ws {
class ViewWidget;
struct ViewPrivate;
}  // namespace ws

// Autoresizing masks.
enum : NSUInteger {
  NSViewNotSizable = 0,
  NSViewMinXMargin = 1,
  NSViewWidthSizable = 2,
  NSViewMaxXMargin = 4,
  NSViewMinYMargin = 8,
  NSViewHeightSizable = 16,
  NSViewMaxYMargin = 32,
};
using NSAutoresizingMaskOptions = NSUInteger;

enum NSWindowOrderingMode : NSInteger { NSWindowBelow = -1, NSWindowOut = 0, NSWindowAbove = 1 };

// A view's backing layer: a background, rounded corners and a border,
// painted under the view's own drawing.
class CALayer : public NSObject {
 public:
  explicit CALayer(NSView* owner) : owner_(owner) {}
  const std::optional<NSColor>& backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(const std::optional<NSColor>& color);
  CGFloat cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(CGFloat r);
  CGFloat borderWidth() const { return borderWidth_; }
  void setBorderWidth(CGFloat w);
  const NSColor& borderColor() const { return borderColor_; }
  void setBorderColor(const NSColor& c);
  bool masksToBounds() const { return masksToBounds_; }
  void setMasksToBounds(bool m) { masksToBounds_ = m; }
  float opacity() const { return opacity_; }
  void setOpacity(float o);
  bool isHidden() const { return hidden_; }
  void setHidden(bool h);

 private:
  void changed();
  NSView* owner_;
  std::optional<NSColor> backgroundColor_;
  CGFloat cornerRadius_ = 0;
  CGFloat borderWidth_ = 0;
  NSColor borderColor_ = NSColor::blackColor();
  bool masksToBounds_ = false;
  float opacity_ = 1.0f;
  bool hidden_ = false;
};

// Tracking-area options.
enum : NSUInteger {
  NSTrackingMouseEnteredAndExited = 0x01,
  NSTrackingMouseMoved = 0x02,
  NSTrackingCursorUpdate = 0x04,
  NSTrackingActiveWhenFirstResponder = 0x10,
  NSTrackingActiveInKeyWindow = 0x20,
  NSTrackingActiveInActiveApp = 0x40,
  NSTrackingActiveAlways = 0x80,
  NSTrackingAssumeInside = 0x100,
  NSTrackingInVisibleRect = 0x200,
  NSTrackingEnabledDuringMouseDrag = 0x400,
};
using NSTrackingAreaOptions = NSUInteger;

// A region of a view that reports the pointer entering, leaving and moving
// to its owner. The rectangle is fixed when the area is made (in the
// view's coordinates), unless the area follows the visible rectangle. The
// owner is not retained.
class NSTrackingArea : public NSObject {
 public:
  NSTrackingArea(const NSRect& rect, NSTrackingAreaOptions options, NSResponder* owner,
                 std::shared_ptr<NSObject> userInfo = nullptr);
  NSRect rect() const { return rect_; }
  NSTrackingAreaOptions options() const { return options_; }
  NSResponder* owner() const { return owner_.get(); }
  const std::shared_ptr<NSObject>& userInfo() const { return userInfo_; }

  // Whether the layer last saw the pointer inside (for the layer's use).
  bool pointerInside() const { return inside_; }
  void setPointerInside(bool inside) { inside_ = inside; }

 private:
  NSRect rect_;
  NSTrackingAreaOptions options_;
  ws::WeakRef<NSResponder> owner_;
  std::shared_ptr<NSObject> userInfo_;
  bool inside_ = false;
};

class NSView : public NSResponder {
 public:
  explicit NSView(const NSRect& frame = NSZeroRect);
  ~NSView() override;

  // --- Geometry ---
  NSRect frame() const { return frame_; }
  virtual void setFrame(const NSRect& frame);
  virtual void setFrameOrigin(NSPoint origin);
  virtual void setFrameSize(NSSize size);
  NSRect bounds() const { return NSRect(boundsOrigin_, frame_.size); }
  virtual void setBoundsOrigin(NSPoint origin);
  void setBounds(const NSRect& bounds);
  virtual bool isFlipped() const { return false; }
  NSRect visibleRect() const;
  // Half-open containment, in the view's coordinates.
  bool mouseInRect(NSPoint point, const NSRect& rect) const { return rect.contains(point); }
  NSRect centerScanRect(const NSRect& r) const { return r; }
  NSRect backingAlignedRect(const NSRect& r, unsigned long) const { return r; }

  // Conversions between this view's coordinates and another view's, or the
  // window's base coordinates for a null view.
  NSPoint convertPointFromView(NSPoint point, const NSView* view) const;
  NSPoint convertPointToView(NSPoint point, const NSView* view) const;
  NSRect convertRectFromView(const NSRect& rect, const NSView* view) const;
  NSRect convertRectToView(const NSRect& rect, const NSView* view) const;
  NSSize convertSizeToView(NSSize size, const NSView* view) const;
  // Short forms: both convert *to* the given view (null: the window).
  NSPoint convertPoint(NSPoint point, const NSView* toView) const { return convertPointToView(point, toView); }
  NSRect convertRect(const NSRect& rect, const NSView* toView) const { return convertRectToView(rect, toView); }

  // --- Hierarchy ---
  NSView* superview() const { return superview_; }
  const std::vector<std::shared_ptr<NSView>>& subviews() const { return subviews_; }
  NSWindow* window() const { return window_; }
  // Adds the view on top of the others; a view that already is a subview
  // moves to the top.
  void addSubview(const std::shared_ptr<NSView>& view);
  void addSubview(const std::shared_ptr<NSView>& view, NSWindowOrderingMode place, const NSView* relativeTo);
  void removeFromSuperview();
  void removeFromSuperviewWithoutNeedingDisplay() { removeFromSuperview(); }
  void replaceSubview(const NSView* oldView, const std::shared_ptr<NSView>& newView);
  void setSubviews(const std::vector<std::shared_ptr<NSView>>& views);
  bool isDescendantOf(const NSView* view) const;
  std::shared_ptr<NSView> viewWithTag(NSInteger tag) const;
  virtual void viewWillMoveToWindow(NSWindow* window) {}
  virtual void viewDidMoveToWindow() {}
  virtual void viewWillMoveToSuperview(NSView* superview) {}
  virtual void viewDidMoveToSuperview() {}
  virtual void didAddSubview(NSView* subview) {}
  virtual void willRemoveSubview(NSView* subview) {}
  // Called after a subview's frame moved or changed size (a clip view
  // follows its document with it).
  virtual void subviewFrameDidChange(NSView* subview) {}

  // --- Visibility and drawing ---
  bool isHidden() const { return hidden_; }
  virtual void setHidden(bool hidden);
  bool isHiddenOrHasHiddenAncestor() const;
  CGFloat alphaValue() const { return alpha_; }
  void setAlphaValue(CGFloat alpha);
  virtual bool isOpaque() const { return false; }
  bool needsDisplay() const { return needsDisplay_; }
  void setNeedsDisplay(bool needs);
  void setNeedsDisplayInRect(const NSRect& rect);
  // Paints now.
  void display();
  void displayIfNeeded();
  virtual void drawRect(const NSRect& dirtyRect) {}
  bool wantsLayer() const { return layer_ != nullptr; }
  void setWantsLayer(bool wants);
  CALayer* layer() const { return layer_.get(); }

  // --- Layout ---
  bool needsLayout() const { return needsLayout_; }
  void setNeedsLayout(bool needs);
  virtual void layout() {}
  // Runs the pending layout of this view and its subviews now.
  void layoutSubtreeIfNeeded();
  NSAutoresizingMaskOptions autoresizingMask() const { return autoresizingMask_; }
  void setAutoresizingMask(NSAutoresizingMaskOptions mask) { autoresizingMask_ = mask; }
  bool autoresizesSubviews() const { return autoresizesSubviews_; }
  void setAutoresizesSubviews(bool a) { autoresizesSubviews_ = a; }
  virtual void resizeSubviewsWithOldSize(NSSize oldSize);
  virtual void resizeWithOldSuperviewSize(NSSize oldSize);

  // --- Events ---
  // The deepest visible view under the point (in the superview's
  // coordinates), or null.
  virtual NSView* hitTest(NSPoint point);
  // Kept for the views that answer it; the click that activates a window
  // reaches its view either way.
  virtual bool acceptsFirstMouse(NSEvent* event) { return false; }
  // A press-drag here moves a window that is movable by its background.
  virtual bool mouseDownCanMoveWindow() const { return !isOpaque(); }
  // Offers the key equivalent to the visible subviews in order.
  bool performKeyEquivalent(NSEvent* event) override;
  void addTrackingArea(const std::shared_ptr<NSTrackingArea>& area);
  void removeTrackingArea(const NSTrackingArea* area);
  const std::vector<std::shared_ptr<NSTrackingArea>>& trackingAreas() const { return trackingAreas_; }
  virtual void updateTrackingAreas() {}
  NSResponder* nextResponder() const override;

  // --- Keyboard loop ---
  NSView* nextKeyView() const { return nextKeyView_.get(); }
  void setNextKeyView(NSView* view);
  NSView* previousKeyView() const { return previousKeyView_.get(); }
  virtual bool canBecomeKeyView() const;

  // --- Scrolling ---
  // The nearest clip view above this view scrolls so that the point (in
  // this view's coordinates) lies at its bounds origin, as far as the
  // document allows.
  void scrollPoint(NSPoint point);
  // Scrolls the nearest clip view as little as needed to show the
  // rectangle; false when nothing moved.
  bool scrollRectToVisible(const NSRect& rect);
  NSScrollView* enclosingScrollView() const;

  // --- Misc ---
  const std::string& toolTip() const { return toolTip_; }
  void setToolTip(const std::string& tip) { toolTip_ = tip; }
  virtual NSInteger tag() const { return tag_; }
  void setTag(NSInteger tag) { tag_ = tag; }
  const std::string& identifier() const { return identifier_; }
  void setIdentifier(const std::string& id) { identifier_ = id; }

  // The layer's side: the widget this view draws into.
  ws::ViewWidget* widget() const;
  // Re-places the view's widget from its frame (after the superview's
  // height or bounds origin changed).
  void updateWidgetGeometry();

 private:
  friend class NSWindow;
  friend struct ws::ViewPrivate;
  void setWindowRecursive(NSWindow* window);
  void detachSubviewAt(std::size_t index);
  void frameSizeChanged(NSSize oldSize);

  NSRect frame_;
  NSPoint boundsOrigin_;
  NSView* superview_ = nullptr;
  NSWindow* window_ = nullptr;
  std::vector<std::shared_ptr<NSView>> subviews_;
  std::vector<std::shared_ptr<NSTrackingArea>> trackingAreas_;
  std::unique_ptr<CALayer> layer_;
  ws::ViewWidget* widget_ = nullptr;
  bool hidden_ = false;
  bool needsDisplay_ = false;
  bool needsLayout_ = false;
  CGFloat alpha_ = 1.0;
  NSAutoresizingMaskOptions autoresizingMask_ = NSViewNotSizable;
  bool autoresizesSubviews_ = true;
  ws::WeakRef<NSView> nextKeyView_;
  ws::WeakRef<NSView> previousKeyView_;
  std::string toolTip_;
  std::string identifier_;
  NSInteger tag_ = -1;
};
