// Views: hierarchy, geometry on Qt widgets, hit testing, conversions,
// layout, layers and tracking areas.
#include <QCoreApplication>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "QtBridge.h"
#include "ui/NSScrollView.h"

namespace ws {

struct ViewPrivate {
  static void clearNeedsDisplay(NSView* v) { v->needsDisplay_ = false; }
  // Reads and clears the flag in one step, before layout() runs, so a request made during that
  // layout is kept for the next round.
  static bool takeNeedsLayout(NSView* v) {
    bool needs = v->needsLayout_;
    v->needsLayout_ = false;
    return needs;
  }
};

namespace {

// Holds plain pointers and owns nothing. ~NSView must call ForgetView, or a pass would reach a
// destroyed view.
std::unordered_set<NSView*>& PendingLayout() {
  static std::unordered_set<NSView*> pending;
  return pending;
}
bool g_layoutScheduled = false;

}  // namespace
// Turns NaN and infinities into 0, since rounding them to whole pixels has no defined result.
double Finite(double v) { return std::isfinite(v) ? v : 0.0; }

namespace {
// A root view has depth 0. Layout sorts by this so that parents come before their children.
int Depth(const NSView* v) {
  int d = 0;
  for (const NSView* s = v->superview(); s; s = s->superview()) ++d;
  return d;
}

}  // namespace

void NoteNeedsLayout(NSView* view) {
  PendingLayout().insert(view);
  // Many requests share one zero-delay timer. Without a Qt application the view is just recorded,
  // and the next RunLayoutPass picks it up.
  if (!g_layoutScheduled && QCoreApplication::instance()) {
    g_layoutScheduled = true;
    QTimer::singleShot(0, [] {
      // Cleared before the pass, so that a request made during it can schedule another one.
      g_layoutScheduled = false;
      RunLayoutPass();
    });
  }
}

void ForgetView(NSView* view) { PendingLayout().erase(view); }

bool RunLayoutPass() {
  auto& pending = PendingLayout();
  bool ran = false;
  // Each round takes the views waiting now; their layouts may ask for more, which wait for the
  // next round. The limit stops layouts that keep triggering each other from hanging the program.
  for (int round = 0; round < 64 && !pending.empty(); ++round) {
    // A separate list is needed because layout() adds to and removes from the pending set while it
    // is being worked through.
    std::vector<std::pair<int, NSView*>> order;
    order.reserve(pending.size());
    for (NSView* v : pending) order.emplace_back(Depth(v), v);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [depth, v] : order) {
      // A layout earlier in this round may have destroyed the view.
      if (!pending.erase(v)) continue;
      // The flag can be off already, in which case the entry is just dropped.
      if (!ViewPrivate::takeNeedsLayout(v)) continue;
      auto keep = retainObject(v);
      v->layout();
      ran = true;
    }
  }
  if (!pending.empty()) {
    NSLog("ui: layout did not settle after 64 rounds; %zu views still ask for layout", pending.size());
    // The flags are cleared along with the set, so flag and set stay in agreement. A later
    // setNeedsLayout queues the view again.
    for (NSView* v : pending) ViewPrivate::takeNeedsLayout(v);
    pending.clear();
  }
  return ran;
}

// ---------------------------------------------------------------------------

ViewWidget::ViewWidget(NSView* view) : InputWidget(nullptr), view_(view) {
  // Input reaches views through the window's hit test, never through Qt's.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // Keyboard focus is kept away from single view widgets, and Qt is told not to fill a background
  // before the view paints.
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_NoSystemBackground);
}

void ViewWidget::paintEvent(QPaintEvent* event) {
  if (!view_) return;
  QPainter painter(this);
  // Cleared before painting, so that a view asking for another redraw while it draws keeps its
  // flag set.
  ViewPrivate::clearNeedsDisplay(view_);
  PaintView(view_, painter, event->rect(), this);
}

// Qt events sent straight to a view's widget (tests, accessibility) take
// the same road as the window's.
NSWindow* ViewWidget::inputWindow() const { return view_ ? view_->window() : nullptr; }

void InputWidget::mousePressEvent(QMouseEvent* e) { DeliverMouse(e, this, inputWindow()); }
void InputWidget::mouseReleaseEvent(QMouseEvent* e) { DeliverMouse(e, this, inputWindow()); }
void InputWidget::mouseMoveEvent(QMouseEvent* e) { DeliverMouse(e, this, inputWindow()); }
void InputWidget::mouseDoubleClickEvent(QMouseEvent* e) { DeliverMouse(e, this, inputWindow()); }
void InputWidget::wheelEvent(QWheelEvent* e) { DeliverWheel(e, this, inputWindow()); }
// Accepted so that Qt doesn't pass the event on to the parent widgets.
void InputWidget::contextMenuEvent(QContextMenuEvent* e) { e->accept(); }

// ---------------------------------------------------------------------------
// Tracking areas.
//
// A mouse event looks only at the areas it can change: those the pointer
// was inside (it may have left them) and those of the views under the
// pointer now (it may have entered them). During a drag only areas that
// report during drags change, and while none exists a drag event looks at
// nothing. Views away from the pointer cost nothing.

namespace {

// An area the pointer was last seen inside (or is assumed inside), with
// its view.
struct InsideArea {
  // Both references are weak: being in this list keeps neither the area nor its view alive, and
  // UpdateTrackingAreas drops entries whose objects are gone.
  std::weak_ptr<NSTrackingArea> area;
  WeakRef<NSView> view;
};
std::vector<InsideArea>& InsideAreas() {
  // Allocated once and never destroyed, so views that go away during program exit can't meet a
  // dead list.
  static auto* areas = new std::vector<InsideArea>();
  return *areas;
}
// How many areas in views report during drags.
std::size_t g_dragAreas = 0;

void NoteAreaInside(NSView* view, const std::shared_ptr<NSTrackingArea>& area) {
  auto& list = InsideAreas();
  // An area appears at most once per view; a duplicate would be looked at twice and could report
  // moves twice.
  for (const auto& entry : list)
    if (entry.view.get() == view && entry.area.lock() == area) return;
  InsideArea entry;
  entry.area = area;
  entry.view.reset(view);
  list.push_back(std::move(entry));
}

bool AreaIsActive(NSWindow* window, NSView* view, NSTrackingAreaOptions o) {
  // One matching activity option is enough. Without an NSApp the application counts as active.
  return (o & NSTrackingActiveAlways) || ((o & NSTrackingActiveInKeyWindow) && window->isKeyWindow()) ||
         ((o & NSTrackingActiveInActiveApp) && (!NSApp || NSApp->isActive())) ||
         ((o & NSTrackingActiveWhenFirstResponder) && window->firstResponder() == view);
}

bool PointInArea(NSView* view, const NSTrackingArea& area, NSPoint pointInView) {
  // With the visible-rectangle option the area's own rectangle is ignored and follows scrolling
  // and clipping instead.
  NSRect r = (area.options() & NSTrackingInVisibleRect) ? view->visibleRect() : area.rect();
  return r.contains(pointInView);
}

// The view and every view above it are shown.
bool ShownInWindow(NSView* view) {
  for (NSView* v = view; v; v = v->superview())
    if (v->isHidden()) return false;
  return true;
}

// Changes are gathered first and sent after the walk, because an owner that receives an event may
// change the views being walked.
struct AreaChange {
  std::shared_ptr<NSTrackingArea> area;
  NSEventType type;
};

// Every area of the window (drags with areas that report during them).
void WalkAllAreas(NSWindow* window, const NSPoint* location, bool dragging, std::vector<AreaChange>& changes,
                  std::vector<std::shared_ptr<NSTrackingArea>>& moved, NSEvent* cause) {
  std::function<void(NSView*, bool)> walk = [&](NSView* view, bool visible) {
    // Hidden subtrees are still walked, with visible false, so that areas inside them that were
    // entered before get their exit.
    visible = visible && !view->isHidden();
    for (const auto& area : view->trackingAreas()) {
      NSTrackingAreaOptions o = area->options();
      if (dragging && !(o & NSTrackingEnabledDuringMouseDrag)) continue;
      bool inside = false;
      if (location && visible && AreaIsActive(window, view, o))
        inside = PointInArea(view, *area, view->convertPointFromView(*location, nullptr));
      // An event comes from a change of state. The state is updated even for areas that don't ask
      // for enter and exit events.
      if (inside != area->pointerInside()) {
        area->setPointerInside(inside);
        if (inside) NoteAreaInside(view, area);
        if (o & NSTrackingMouseEnteredAndExited)
          changes.push_back({area, inside ? NSEventTypeMouseEntered : NSEventTypeMouseExited});
      } else if (inside && (o & NSTrackingMouseMoved) && cause && cause->type() == NSEventTypeMouseMoved) {
        moved.push_back(area);
      }
    }
    for (const auto& child : view->subviews()) walk(child.get(), visible);
  };
  walk(window->contentView(), window->isVisible());
}

}  // namespace

void NoteTrackingAreaAdded(NSView* view, const std::shared_ptr<NSTrackingArea>& area) {
  // This count lets UpdateTrackingAreas skip drags entirely. Both ways out, removeTrackingArea and
  // ~NSView, call NoteTrackingAreaRemoved to keep it balanced.
  if (area->options() & NSTrackingEnabledDuringMouseDrag) ++g_dragAreas;
  // An area that starts as inside has to be in the list, or the pointer found elsewhere would
  // never produce its exit.
  if (area->pointerInside()) NoteAreaInside(view, area);
}

void NoteTrackingAreaInside(NSView* view, const std::shared_ptr<NSTrackingArea>& area) { NoteAreaInside(view, area); }

void NoteTrackingAreaRemoved(const NSTrackingArea& area) {
  if ((area.options() & NSTrackingEnabledDuringMouseDrag) && g_dragAreas > 0) --g_dragAreas;
}

// The location is in the window's base coordinates; null means the pointer is not over the window,
// so its areas are left. State is updated for all areas concerned before the first event goes out.
void UpdateTrackingAreas(NSWindow* window, const NSPoint* location, NSEvent* cause) {
  if (!window || !window->contentView()) return;
  // An area's owner may let the window go as it hears of the pointer; the
  // window reports the rest first.
  auto keep = retainObject(window);
  bool dragging = cause && (cause->type() == NSEventTypeLeftMouseDragged ||
                            cause->type() == NSEventTypeRightMouseDragged ||
                            cause->type() == NSEventTypeOtherMouseDragged);
  if (dragging && g_dragAreas == 0) return;
  std::vector<AreaChange> changes;
  std::vector<std::shared_ptr<NSTrackingArea>> moved;
  if (dragging) {
    WalkAllAreas(window, location, true, changes, moved, cause);
  } else {
    // The areas the pointer was inside: it stays or leaves.
    auto& list = InsideAreas();
    // Entries that stay are moved to the front of the same list. kept never passes i, so no unread
    // entry is overwritten, and the resize cuts off the rest.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      InsideArea entry = list[i];
      auto area = entry.area.lock();
      NSView* view = entry.view.get();
      if (!area || !view || !area->pointerInside()) continue;  // gone, or reset
      // Areas in other windows are kept as they are; an update for their own window decides about
      // them.
      if (view->window() == window) {
        const auto& areas = view->trackingAreas();
        if (std::find(areas.begin(), areas.end(), area) == areas.end()) continue;  // removed from its view
        NSTrackingAreaOptions o = area->options();
        bool inside = location && window->isVisible() && ShownInWindow(view) && AreaIsActive(window, view, o) &&
                      PointInArea(view, *area, view->convertPointFromView(*location, nullptr));
        if (!inside) {
          area->setPointerInside(false);
          if (o & NSTrackingMouseEnteredAndExited) changes.push_back({area, NSEventTypeMouseExited});
          continue;
        }
        if ((o & NSTrackingMouseMoved) && cause && cause->type() == NSEventTypeMouseMoved) moved.push_back(area);
      }
      list[kept++] = std::move(entry);
    }
    list.resize(kept);
    // The views under the pointer: areas it entered.
    if (location && window->isVisible()) {
      // Goes down only into children whose frame holds the point, so the cost follows the depth
      // under the pointer and not the size of the window. Overlapping siblings are both visited.
      std::function<void(NSView*)> enter = [&](NSView* view) {
        if (view->isHidden()) return;
        const NSPoint p = view->convertPointFromView(*location, nullptr);
        for (const auto& area : view->trackingAreas()) {
          // Still inside from before: the loop above has already dealt with this area and its move
          // event.
          if (area->pointerInside()) continue;
          NSTrackingAreaOptions o = area->options();
          if (!AreaIsActive(window, view, o) || !PointInArea(view, *area, p)) continue;
          area->setPointerInside(true);
          NoteAreaInside(view, area);
          if (o & NSTrackingMouseEnteredAndExited) changes.push_back({area, NSEventTypeMouseEntered});
        }
        for (const auto& child : view->subviews())
          if (child->frame().contains(p)) enter(child.get());
      };
      enter(window->contentView());
    }
  }
  // Without a given location or cause, the window's current pointer position and the current
  // modifier keys fill the events.
  NSPoint where = location ? *location : window->mouseLocationOutsideOfEventStream();
  NSEventModifierFlags flags = cause ? cause->modifierFlags() : NSEvent::currentModifierFlags();
  // Exits come before entries here when the pointer moves from one area to another, since the list
  // of inside areas is checked first.
  for (const auto& change : changes) {
    auto event = NSEvent::enterExitEventWithType(change.type, where, flags, EventTimeNow(), window, change.area.get());
    if (NSApp)
      NSApp->sendEvent(event.get());
    else
      window->sendEvent(event.get());
  }
  for (const auto& area : moved) {
    NSResponder* owner = area->owner();
    // The first responder of a key window that takes mouse-moved events
    // gets them from the window already.
    bool fromWindow = window->acceptsMouseMovedEvents() && window->isKeyWindow() && owner == window->firstResponder();
    if (!owner || fromWindow) continue;
    auto event = NSEvent::mouseEventWithType(NSEventTypeMouseMoved, where, flags, EventTimeNow(), window, 0);
    event->setTrackingArea(area.get());
    owner->mouseMoved(event.get());
  }
}

}  // namespace ws

// ---------------------------------------------------------------------------

void CALayer::changed() {
  // The layer's setters end here: the layer has no surface of its own, and its looks appear when
  // the owning view repaints.
  if (owner_) owner_->setNeedsDisplay(true);
}
void CALayer::setBackgroundColor(const std::optional<NSColor>& color) {
  backgroundColor_ = color;
  changed();
}
void CALayer::setCornerRadius(CGFloat r) {
  cornerRadius_ = r;
  changed();
}
void CALayer::setBorderWidth(CGFloat w) {
  borderWidth_ = w;
  changed();
}
void CALayer::setBorderColor(const NSColor& c) {
  borderColor_ = c;
  changed();
}
void CALayer::setOpacity(float o) {
  opacity_ = o;
  changed();
}
void CALayer::setHidden(bool h) {
  hidden_ = h;
  changed();
}

// With the assume-inside option the area starts as entered, so the first report can be an exit.
NSTrackingArea::NSTrackingArea(const NSRect& rect, NSTrackingAreaOptions options, NSResponder* owner,
                               std::shared_ptr<NSObject> userInfo)
    : rect_(rect), options_(options), owner_(owner), userInfo_(std::move(userInfo)),
      inside_((options & NSTrackingAssumeInside) != 0) {}

// ---------------------------------------------------------------------------

NSView::NSView(const NSRect& frame) : frame_(frame) {
  // Qt needs its application object before the first widget is made.
  ws::EnsureQtApplication();
  widget_ = new ws::ViewWidget(this);
  // A widget without a parent would show up as a window of its own, so it stays hidden until
  // addSubview gives it a parent.
  widget_->hide();
  updateWidgetGeometry();
}

NSView::~NSView() {
  ws::ForgetView(this);
  for (const auto& area : trackingAreas_) ws::NoteTrackingAreaRemoved(*area);
  // Children can outlive this view through other owners. Their plain back pointers are cleared,
  // and their widgets are taken out, because Qt deletes child widgets together with their parent.
  for (auto& child : subviews_) {
    child->superview_ = nullptr;
    child->window_ = nullptr;
    if (child->widget_) {
      child->widget_->hide();
      child->widget_->setParent(nullptr);
    }
  }
  subviews_.clear();
  if (widget_) {
    widget_->detachView();
    widget_->hide();
    widget_->setParent(nullptr);
    delete widget_;
    widget_ = nullptr;
  }
}

ws::ViewWidget* NSView::widget() const { return widget_; }

// --- Geometry ---

void NSView::setFrame(const NSRect& frame) {
  // Uses the two setters, so that an unchanged part causes no work and a plain move triggers no
  // layout.
  if (frame.origin != frame_.origin) setFrameOrigin(frame.origin);
  if (frame.size != frame_.size) setFrameSize(frame.size);
}

void NSView::setFrameOrigin(NSPoint origin) {
  if (origin == frame_.origin) return;
  frame_.origin = origin;
  updateWidgetGeometry();
  if (superview_) superview_->subviewFrameDidChange(this);
}

void NSView::setFrameSize(NSSize size) {
  if (size == frame_.size) return;
  // The old size is kept because resizing the subviews needs both sizes.
  NSSize old = frame_.size;
  frame_.size = size;
  frameSizeChanged(old);
}

void NSView::frameSizeChanged(NSSize oldSize) {
  updateWidgetGeometry();
  // Children of an unflipped view are measured from its bottom edge, while Qt measures from the
  // top. When the height goes from 100 to 120, a child at y 10 and 20 high moves from top 70 to 90
  // although its frame is unchanged.
  if (!isFlipped() && frame_.size.height != oldSize.height)
    for (auto& child : subviews_) child->updateWidgetGeometry();
  if (autoresizesSubviews_) resizeSubviewsWithOldSize(oldSize);
  setNeedsLayout(true);
  setNeedsDisplay(true);
  if (superview_) superview_->subviewFrameDidChange(this);
}

void NSView::setBoundsOrigin(NSPoint origin) {
  if (origin == boundsOrigin_) return;
  boundsOrigin_ = origin;
  // The bounds origin is the scroll position: the children's frames stay the same, but their
  // widgets move.
  for (auto& child : subviews_) child->updateWidgetGeometry();
  setNeedsDisplay(true);
}

void NSView::setBounds(const NSRect& bounds) {
  setBoundsOrigin(bounds.origin);
  // Bounds that scale the content are not supported: the size stays the
  // frame's.
}

void NSView::updateWidgetGeometry() {
  if (!widget_) return;
  using ws::Finite;
  // Bad values are replaced for the widget alone; frame_ keeps what the caller set.
  double x = Finite(frame_.origin.x), y = Finite(frame_.origin.y);
  double w = std::max(0.0, Finite(frame_.size.width)), h = std::max(0.0, Finite(frame_.size.height));
  double left = 0, top = 0;
  if (superview_) {
    NSPoint b = superview_->boundsOrigin_;
    double parentHeight = std::max(0.0, Finite(superview_->frame_.size.height));
    left = x - Finite(b.x);
    // Unflipped parents need the y axis turned over. With a parent height of 100, bounds origin 0
    // and a child at y 10 that is 20 high, top is 100 - 10 - 20 = 70.
    top = superview_->isFlipped() ? y - Finite(b.y) : parentHeight - (y - Finite(b.y)) - h;
  } else if (window_ && window_->contentView() == this) {
    top = window_->contentTopInWidget();
  }
  // Edges are rounded, not sizes, so neighbours sharing an edge leave no gap. A view at 10.4 and
  // 20.3 wide covers 10 to 31, and one starting at 30.7 begins at 31. The offset of 0.4 is handed
  // to the widget.
  long L = std::lround(left), T = std::lround(top), R = std::lround(left + w), B = std::lround(top + h);
  widget_->setOffset(QPointF(left - L, top - T));
  widget_->setGeometry(static_cast<int>(L), static_cast<int>(T), static_cast<int>(R - L), static_cast<int>(B - T));
  // A view that paints every pixel of its rectangle spares the views under
  // it: Qt paints nothing beneath a widget marked opaque. Only on whole
  // pixels and at full alpha, where its own drawing covers the widget.
  const bool whole = L == left && T == top && R == left + w && B == top + h;
  widget_->setAttribute(Qt::WA_OpaquePaintEvent, whole && alpha_ >= 1 && isOpaque());
}

NSRect NSView::visibleRect() const {
  // The clipping is done in base coordinates, where the rectangles of all ancestors can be
  // intersected directly, and the result is converted back at the end.
  NSRect r = convertRectToView(bounds(), nullptr);
  for (const NSView* a = superview_; a; a = a->superview_) r = r.intersection(a->convertRectToView(a->bounds(), nullptr));
  if (window_) r = r.intersection(NSRect(NSZeroPoint, window_->frame().size));
  if (r.isEmpty()) return NSZeroRect;
  return convertRectFromView(r, nullptr);
}

namespace {
// A point of the view's own coordinates in its superview's (or, for a
// root view, its window's base coordinates), and back.
NSPoint ToSuperview(const NSView* v, NSPoint p) {
  NSRect f = v->frame();
  NSPoint b = v->bounds().origin;
  double qx = p.x - b.x, qy = p.y - b.y;
  bool superFlipped = v->superview() ? v->superview()->isFlipped() : false;
  if (v->isFlipped() == superFlipped) return NSPoint(f.origin.x + qx, f.origin.y + qy);
  return NSPoint(f.origin.x + qx, f.origin.y + f.size.height - qy);
}
// The exact inverse of ToSuperview: 25 in the same example gives 20 - (25 - 10) = 5. The two must
// change together, or converted points won't come back to where they started.
NSPoint FromSuperview(const NSView* v, NSPoint p) {
  NSRect f = v->frame();
  NSPoint b = v->bounds().origin;
  bool superFlipped = v->superview() ? v->superview()->isFlipped() : false;
  double qx = p.x - f.origin.x;
  double qy = v->isFlipped() == superFlipped ? p.y - f.origin.y : f.size.height - (p.y - f.origin.y);
  return NSPoint(qx + b.x, qy + b.y);
}
NSPoint ToBase(const NSView* v, NSPoint p) {
  for (const NSView* a = v; a; a = a->superview()) p = ToSuperview(a, p);
  return p;
}
NSPoint FromBase(const NSView* v, NSPoint p) {
  // The walk up finds the chain from the view to its root, but the conversion has to start at the
  // root, so the chain is gone through backwards.
  std::vector<const NSView*> chain;
  for (const NSView* a = v; a; a = a->superview()) chain.push_back(a);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) p = FromSuperview(*it, p);
  return p;
}
}  // namespace

NSPoint NSView::convertPointToView(NSPoint point, const NSView* view) const {
  NSPoint base = ToBase(this, point);
  if (!view) return base;
  // Views in two windows meet in screen coordinates. If either has no window, both trees are
  // treated as sharing one base.
  if (view->window() && window_ && view->window() != window_)
    base = view->window()->convertPointFromScreen(window_->convertPointToScreen(base));
  return FromBase(view, base);
}

NSPoint NSView::convertPointFromView(NSPoint point, const NSView* view) const {
  if (!view) return FromBase(this, point);
  return view->convertPointToView(point, this);
}

NSRect NSView::convertRectToView(const NSRect& rect, const NSView* view) const {
  // Two opposite corners are converted and the result is made standard again, because a change of
  // flipping swaps top and bottom and would give a negative height.
  NSRect r = rect.standardized();
  NSPoint a = convertPointToView(r.origin, view);
  NSPoint b = convertPointToView(NSPoint(r.maxX(), r.maxY()), view);
  return NSRect(a.x, a.y, b.x - a.x, b.y - a.y).standardized();
}

NSRect NSView::convertRectFromView(const NSRect& rect, const NSView* view) const {
  NSRect r = rect.standardized();
  NSPoint a = convertPointFromView(r.origin, view);
  NSPoint b = convertPointFromView(NSPoint(r.maxX(), r.maxY()), view);
  return NSRect(a.x, a.y, b.x - a.x, b.y - a.y).standardized();
}

NSSize NSView::convertSizeToView(NSSize size, const NSView*) const {
  // Views move and flip their content but never scale it, so a size keeps its lengths and loses
  // only its signs.
  return NSSize(std::fabs(size.width), std::fabs(size.height));
}

// --- Hierarchy ---

void NSView::addSubview(const std::shared_ptr<NSView>& view) { addSubview(view, NSWindowAbove, nullptr); }

void NSView::addSubview(const std::shared_ptr<NSView>& view, NSWindowOrderingMode place, const NSView* relativeTo) {
  // Adding a view to itself or to one of its own descendants would make a loop in the tree, which
  // the walks up through superview_ would never leave.
  if (!view || view.get() == this || isDescendantOf(view.get())) return;
  // Leaving the old place can drop the last list reference, so the view is held for the whole
  // move.
  auto keep = view;
  if (view->superview_ == this) {
    // Already ours: move it in the order only.
    subviews_.erase(std::find(subviews_.begin(), subviews_.end(), view));
  } else {
    if (view->superview_) view->removeFromSuperview();
    view->viewWillMoveToSuperview(this);
  }
  // For a view that was already here, superview_ was left set when it was taken from the list, so
  // this still tells a reordering from an arrival.
  bool wasOurs = view->superview_ == this;
  auto position = subviews_.end();
  if (relativeTo) {
    auto it = std::find_if(subviews_.begin(), subviews_.end(),
                           [&](const std::shared_ptr<NSView>& v) { return v.get() == relativeTo; });
    // When relativeTo is not one of our subviews, the position stays at the end, which is the
    // front of the stack, whatever the ordering asked for.
    if (it != subviews_.end()) position = place == NSWindowBelow ? it : it + 1;
  } else if (place == NSWindowBelow) {
    position = subviews_.begin();
  }
  position = subviews_.insert(position, view);
  view->superview_ = this;
  if (view->widget_) {
    // Qt hides a widget when it changes parent, which is why visibility is set again below.
    if (!wasOurs) view->widget_->setParent(widget_);
    view->updateWidgetGeometry();
    // Qt's stacking follows the list: restack from here to the end.
    for (auto it = position; it != subviews_.end(); ++it)
      if ((*it)->widget_) (*it)->widget_->raise();
    view->widget_->setVisible(!view->hidden_);
  }
  if (wasOurs) {
    setNeedsDisplay(true);
    return;
  }
  // The window is passed down before the superview notices go out, so their receivers already see
  // the view in its window.
  view->setWindowRecursive(window_);
  view->viewDidMoveToSuperview();
  didAddSubview(view.get());
  // Queues a view whose layout flag is still set; one already queued isn't added twice.
  if (view->needsLayout_) ws::NoteNeedsLayout(view.get());
}

void NSView::removeFromSuperview() {
  NSView* parent = superview_;
  if (!parent) return;
  auto it = std::find_if(parent->subviews_.begin(), parent->subviews_.end(),
                         [&](const std::shared_ptr<NSView>& v) { return v.get() == this; });
  if (it == parent->subviews_.end()) return;
  std::shared_ptr<NSView> keep = *it;  // the superview may hold the last reference
  // The notices run while the view is still attached, so receivers can see where it was.
  parent->willRemoveSubview(this);
  viewWillMoveToSuperview(nullptr);
  setWindowRecursive(nullptr);
  if (widget_) {
    widget_->hide();
    widget_->setParent(nullptr);
  }
  // The notices above may have changed the list, which would make the earlier iterator invalid, so
  // the place is looked up again.
  it = std::find(parent->subviews_.begin(), parent->subviews_.end(), keep);
  if (it != parent->subviews_.end()) parent->subviews_.erase(it);
  superview_ = nullptr;
  viewDidMoveToSuperview();
  parent->setNeedsDisplay(true);
}

void NSView::replaceSubview(const NSView* oldView, const std::shared_ptr<NSView>& newView) {
  auto it = std::find_if(subviews_.begin(), subviews_.end(),
                         [&](const std::shared_ptr<NSView>& v) { return v.get() == oldView; });
  if (it == subviews_.end() || !newView) return;
  // The following sibling marks the slot, as the iterator doesn't survive the removal. Without one
  // the new view goes to the end.
  std::shared_ptr<NSView> next = it + 1 != subviews_.end() ? *(it + 1) : nullptr;
  auto keep = *it;
  keep->removeFromSuperview();
  if (next)
    addSubview(newView, NSWindowBelow, next.get());
  else
    addSubview(newView);
}

void NSView::setSubviews(const std::vector<std::shared_ptr<NSView>>& views) {
  auto current = subviews_;
  for (auto& v : current)
    if (std::find(views.begin(), views.end(), v) == views.end()) v->removeFromSuperview();
  // Adding a view that is already ours moves it to the end, so going through the list in turn
  // yields its order. From A, B, C to C, A: B is removed, then C and A are each moved last.
  for (auto& v : views) addSubview(v);
}

bool NSView::isDescendantOf(const NSView* view) const {
  // A view counts as its own descendant. addSubview and the first responder checks rely on that.
  for (const NSView* v = this; v; v = v->superview_)
    if (v == view) return true;
  return false;
}

std::shared_ptr<NSView> NSView::viewWithTag(NSInteger tag) const {
  // Searches depth first in list order, and never considers this view itself.
  for (const auto& child : subviews_) {
    if (child->tag() == tag) return child;
    if (auto found = child->viewWithTag(tag)) return found;
  }
  return nullptr;
}

void NSView::setWindowRecursive(NSWindow* window) {
  if (window_ == window) return;
  viewWillMoveToWindow(window);
  // Must run while window_ is still the old window; the matching call at the end reports the new
  // one.
  if (window_ && window_->isVisible()) ws::NoteViewOnScreen(this, false);
  if (window_) {
    NSResponder* first = window_->firstResponder();
    auto* firstView = dynamic_cast<NSView*>(first);
    // A window may not keep a first responder that has left it. This runs before window_ changes,
    // so the view can still finish its work there, such as ending a text session.
    if (firstView && firstView->isDescendantOf(this)) window_->makeFirstResponder(nullptr);
  }
  for (auto& area : trackingAreas_) {
    // Being inside had a meaning in the old window only, so the state goes back to its starting
    // value without sending an exit.
    area->setPointerInside((area->options() & NSTrackingAssumeInside) != 0);
    if (area->pointerInside()) ws::NoteTrackingAreaInside(this, area);
  }
  window_ = window;
  // A copy is walked, since the notices may add or remove subviews. Children are told of the move
  // before their parent.
  auto children = subviews_;
  for (auto& child : children) child->setWindowRecursive(window);
  viewDidMoveToWindow();
  if (window_ && window_->isVisible()) ws::NoteViewOnScreen(this, true);
}

// --- Visibility and drawing ---

void NSView::setHidden(bool hidden) {
  if (hidden_ == hidden) return;
  hidden_ = hidden;
  // A widget without a parent would become a top-level window if shown.
  if (widget_ && widget_->parentWidget()) widget_->setVisible(!hidden);
  // A hidden view can't stay first responder, nor can a view inside it.
  if (hidden && window_) {
    auto* firstView = dynamic_cast<NSView*>(window_->firstResponder());
    if (firstView && firstView->isDescendantOf(this)) window_->makeFirstResponder(nullptr);
  }
}

bool NSView::isHiddenOrHasHiddenAncestor() const {
  for (const NSView* v = this; v; v = v->superview_)
    if (v->hidden_) return true;
  return false;
}

void NSView::setAlphaValue(CGFloat alpha) {
  alpha_ = alpha;
  updateWidgetGeometry();  // a translucent view is never opaque
  setNeedsDisplay(true);
}

void NSView::setNeedsDisplay(bool needs) {
  needsDisplay_ = needs;
  if (needs && widget_) widget_->update();
}

void NSView::setNeedsDisplayInRect(const NSRect& rect) {
  needsDisplay_ = true;
  if (!widget_) return;
  NSRect r = rect.standardized();
  double h = frame_.size.height;
  // Turns the rectangle into the widget's coordinates, measured from the top. In an unflipped view
  // 100 high, a rectangle at y 10 and 20 high starts at 100 - 30 = 70.
  double top = isFlipped() ? r.origin.y - boundsOrigin_.y : h - (r.maxY() - boundsOrigin_.y);
  QRectF q(r.origin.x - boundsOrigin_.x, top, r.size.width, r.size.height);
  // A pixel more on either side covers the fraction that updateWidgetGeometry rounds away.
  widget_->update(q.toAlignedRect().adjusted(-1, -1, 1, 1));
}

void NSView::display() {
  // Layout comes first so that the immediate repaint shows final frames.
  ws::RunLayoutPass();
  if (widget_ && widget_->isVisible()) widget_->repaint();
  needsDisplay_ = false;
}

void NSView::displayIfNeeded() {
  if (needsDisplay_) display();
}

void NSView::setWantsLayer(bool wants) {
  // Asking again for the present state keeps the existing layer and its settings; turning layers
  // off discards them.
  if (wants == (layer_ != nullptr)) return;
  if (wants)
    layer_ = std::make_unique<CALayer>(this);
  else
    layer_.reset();
  setNeedsDisplay(true);
}

// --- Layout ---

void NSView::setNeedsLayout(bool needs) {
  // Flag and pending set change together; RunLayoutPass skips a queued view whose flag is off.
  needsLayout_ = needs;
  if (needs)
    ws::NoteNeedsLayout(this);
  else
    ws::ForgetView(this);
}

void NSView::layoutSubtreeIfNeeded() {
  if (needsLayout_) {
    // Cleared before layout(), so a request made inside it survives. The view also leaves the
    // pending set, so the next pass won't lay it out again. Subviews follow after their parent has
    // placed them.
    needsLayout_ = false;
    ws::ForgetView(this);
    layout();
  }
  auto children = subviews_;
  for (auto& child : children) child->layoutSubtreeIfNeeded();
}

void NSView::resizeSubviewsWithOldSize(NSSize oldSize) {
  auto children = subviews_;
  for (auto& child : children) child->resizeWithOldSuperviewSize(oldSize);
}

void NSView::resizeWithOldSuperviewSize(NSSize oldSize) {
  NSUInteger mask = autoresizingMask_;
  if (mask == NSViewNotSizable) return;
  // The superview's size has already changed when this is called, so the new size is read from it
  // and the old one comes as an argument.
  NSSize newSize;
  if (superview_)
    newSize = superview_->frame().size;
  else if (window_ && window_->contentView() == this)
    newSize = window_->frame().size;
  else
    return;
  // Shares the change among the flexible parts in proportion to their lengths. If a view at x 20
  // and 60 wide has 120 to its right and the parent grows from 200 to 290, flexible width and
  // right margin get 30 and 60: width 90, margin 180.
  auto distribute = [](double delta, double parts[3], const bool flexible[3]) {
    double total = 0;
    int count = 0;
    for (int i = 0; i < 3; ++i)
      if (flexible[i]) total += std::fabs(parts[i]), ++count;
    if (count == 0) return;
    for (int i = 0; i < 3; ++i) {
      if (!flexible[i]) continue;
      // When the flexible parts are all zero there is no proportion to follow, so the change is
      // split evenly.
      parts[i] += total > 0 ? delta * std::fabs(parts[i]) / total : delta / count;
    }
  };
  NSRect f = frame_;
  double h[3] = {f.origin.x, f.size.width, oldSize.width - f.origin.x - f.size.width};
  bool hf[3] = {(mask & NSViewMinXMargin) != 0, (mask & NSViewWidthSizable) != 0, (mask & NSViewMaxXMargin) != 0};
  distribute(newSize.width - oldSize.width, h, hf);
  double v[3] = {f.origin.y, f.size.height, oldSize.height - f.origin.y - f.size.height};
  bool vf[3] = {(mask & NSViewMinYMargin) != 0, (mask & NSViewHeightSizable) != 0, (mask & NSViewMaxYMargin) != 0};
  distribute(newSize.height - oldSize.height, v, vf);
  // A strongly shrinking parent can push a length below zero, so width and height stop at 0.
  setFrame(NSRect(h[0], v[0], std::max(0.0, h[1]), std::max(0.0, v[1])));
}

// --- Events ---

NSView* NSView::hitTest(NSPoint point) {
  if (hidden_) return nullptr;
  // The point is in the superview's coordinates, as is the frame; it is converted before the
  // subviews are asked.
  if (!frame_.contains(point)) return nullptr;
  NSPoint local = FromSuperview(this, point);
  // The last subview is the topmost, so the search runs backwards and the first hit wins. A view
  // is its own answer when no child takes the point.
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it)
    if (NSView* hit = (*it)->hitTest(local)) return hit;
  return this;
}

bool NSView::performKeyEquivalent(NSEvent* event) {
  // Handling a key may change the subviews, so a copy is walked. The first one that handles the
  // event stops the search.
  auto children = subviews_;
  for (auto& child : children)
    if (!child->isHidden() && child->performKeyEquivalent(event)) return true;
  return false;
}

void NSView::addTrackingArea(const std::shared_ptr<NSTrackingArea>& area) {
  // Adding the same area twice would unbalance the count of areas that report during drags.
  if (area && std::find(trackingAreas_.begin(), trackingAreas_.end(), area) == trackingAreas_.end()) {
    trackingAreas_.push_back(area);
    ws::NoteTrackingAreaAdded(this, area);
  }
}

void NSView::removeTrackingArea(const NSTrackingArea* area) {
  auto it = std::find_if(trackingAreas_.begin(), trackingAreas_.end(),
                         [&](const std::shared_ptr<NSTrackingArea>& a) { return a.get() == area; });
  if (it == trackingAreas_.end()) return;
  ws::NoteTrackingAreaRemoved(**it);
  trackingAreas_.erase(it);
}

NSResponder* NSView::nextResponder() const {
  // A responder set by hand wins; otherwise events go up the superviews and from the content view
  // to its window.
  if (NSResponder* explicitNext = NSResponder::nextResponder()) return explicitNext;
  if (superview_) return superview_;
  if (window_ && window_->contentView() == this) return window_;
  return nullptr;
}

void NSView::setNextKeyView(NSView* view) {
  nextKeyView_.reset(view);
  // Keeps the backward link in step, so the key view loop can be followed both ways.
  if (view) view->previousKeyView_.reset(this);
}

bool NSView::canBecomeKeyView() const {
  return const_cast<NSView*>(this)->acceptsFirstResponder() && !isHiddenOrHasHiddenAncestor() && window_;
}

// --- Scrolling ---

namespace {
NSClipView* EnclosingClipView(const NSView* v) {
  // The search begins at the superview, so a clip view asking for itself finds an outer one, if
  // any.
  for (NSView* s = v->superview(); s; s = s->superview())
    if (auto* clip = dynamic_cast<NSClipView*>(s)) return clip;
  return nullptr;
}
}  // namespace

void NSView::scrollPoint(NSPoint point) {
  NSClipView* clip = EnclosingClipView(this);
  if (!clip) return;
  clip->scrollToPoint(convertPointToView(point, clip));
}

bool NSView::scrollRectToVisible(const NSRect& rect) {
  NSClipView* clip = EnclosingClipView(this);
  if (!clip) return false;
  NSRect r = convertRectToView(rect, clip);
  NSRect b = clip->bounds();
  NSPoint origin = b.origin;
  // Scrolls as little as possible on each axis. With 0 to 100 visible, a rectangle from 120 to 150
  // moves the origin to 50. One larger than the visible part is aligned at its start.
  if (r.size.width >= b.size.width || r.origin.x < b.origin.x)
    origin.x = r.origin.x;
  else if (r.maxX() > b.maxX())
    origin.x = r.maxX() - b.size.width;
  if (r.size.height >= b.size.height || r.origin.y < b.origin.y)
    origin.y = r.origin.y;
  else if (r.maxY() > b.maxY())
    origin.y = r.maxY() - b.size.height;
  NSPoint before = b.origin;
  clip->scrollToPoint(origin);
  // Compares the real position afterwards, since the clip view decides where it ends up, and
  // reports whether anything moved.
  return clip->bounds().origin != before;
}

NSScrollView* NSView::enclosingScrollView() const {
  for (NSView* s = superview_; s; s = s->superview())
    if (auto* scroll = dynamic_cast<NSScrollView*>(s)) return scroll;
  return nullptr;
}
