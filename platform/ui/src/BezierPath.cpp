// Paths and affine transforms.
#include <QPainterPath>
#include <QTransform>

#include <cmath>

#include "QtBridge.h"

namespace {
// One value shared by all callers, reachable from other files only through defaultLineWidth and
// setDefaultLineWidth.
CGFloat g_defaultLineWidth = 1.0;

// Point on a circle with angles counted counter-clockwise from the positive x axis in y-up space:
// centre (10, 10), radius 5 and 90 degrees give (10, 15). Recording an arc and converting it both
// use this, so the two agree on where an arc starts.
NSPoint ArcPoint(NSPoint c, CGFloat r, CGFloat degrees) {
  double a = degrees * M_PI / 180.0;
  return NSPoint(c.x + r * std::cos(a), c.y + r * std::sin(a));
}
}  // namespace

std::shared_ptr<NSBezierPath> NSBezierPath::bezierPath() { return std::make_shared<NSBezierPath>(); }

std::shared_ptr<NSBezierPath> NSBezierPath::bezierPathWithRect(const NSRect& rect) {
  auto p = bezierPath();
  p->appendBezierPathWithRect(rect);
  return p;
}

std::shared_ptr<NSBezierPath> NSBezierPath::bezierPathWithOvalInRect(const NSRect& rect) {
  auto p = bezierPath();
  p->appendBezierPathWithOvalInRect(rect);
  return p;
}

std::shared_ptr<NSBezierPath> NSBezierPath::bezierPathWithRoundedRect(const NSRect& rect, CGFloat xr, CGFloat yr) {
  auto p = bezierPath();
  p->appendBezierPathWithRoundedRect(rect, xr, yr);
  return p;
}

// Starts a new subpath. subpathStart_ is remembered here because closePath has to return to it.
void NSBezierPath::moveToPoint(NSPoint p) {
  Element e;
  e.kind = Element::MoveTo;
  e.point = p;
  elements_.push_back(e);
  current_ = subpathStart_ = p;
  hasCurrent_ = true;
}

void NSBezierPath::lineToPoint(NSPoint p) {
  // A line needs a point to start from. Without one, the first point given becomes the start of
  // the subpath and no segment is recorded.
  if (!hasCurrent_) {
    moveToPoint(p);
    return;
  }
  Element e;
  e.kind = Element::LineTo;
  e.point = p;
  elements_.push_back(e);
  current_ = p;
}

void NSBezierPath::curveToPoint(NSPoint end, NSPoint c1, NSPoint c2) {
  // A curve with no current point starts at its own first control point, so the element always has
  // a defined start.
  if (!hasCurrent_) moveToPoint(c1);
  Element e;
  e.kind = Element::CurveTo;
  e.point = end;
  e.control1 = c1;
  e.control2 = c2;
  elements_.push_back(e);
  current_ = end;
}

// The offset is added to current_, which removeAllPoints resets to zero, so on a cleared path the
// offset acts as an absolute position.
void NSBezierPath::relativeMoveToPoint(NSPoint d) { moveToPoint(NSPoint(current_.x + d.x, current_.y + d.y)); }
void NSBezierPath::relativeLineToPoint(NSPoint d) { lineToPoint(NSPoint(current_.x + d.x, current_.y + d.y)); }

void NSBezierPath::closePath() {
  // With no current point there is no subpath to close, and nothing is recorded.
  if (!hasCurrent_) return;
  Element e;
  e.kind = Element::Close;
  // The element carries the subpath's start as its end point, so appendBezierPath can take the new
  // current point from any kind of element in the same way.
  e.point = subpathStart_;
  elements_.push_back(e);
  current_ = subpathStart_;
}

// The arc is stored as its parameters, not as curves; ToQPainterPath works out the direction and
// sweep later. Here only the two end points are computed, to keep current_ right for whatever
// follows.
void NSBezierPath::appendBezierPathWithArcWithCenter(NSPoint center, CGFloat radius, CGFloat startAngle,
                                                     CGFloat endAngle, bool clockwise) {
  Element e;
  e.kind = Element::Arc;
  e.center = center;
  e.radius = radius;
  e.startAngle = startAngle;
  e.endAngle = endAngle;
  e.clockwise = clockwise;
  NSPoint start = ArcPoint(center, radius, startAngle);
  // An arc that opens a path also sets the subpath's start, so a later closePath returns to the
  // arc's first point. If a current point exists, the subpath start stays as it was, since the arc
  // continues that subpath.
  if (!hasCurrent_) {
    current_ = subpathStart_ = start;
    hasCurrent_ = true;
  }
  e.point = ArcPoint(center, radius, endAngle);
  elements_.push_back(e);
  current_ = e.point;
}

// Always begins its own subpath, so a rectangle added to a path in progress does not connect to
// it.
void NSBezierPath::appendBezierPathWithRect(const NSRect& r) {
  moveToPoint(NSPoint(NSMinX(r), NSMinY(r)));
  lineToPoint(NSPoint(NSMaxX(r), NSMinY(r)));
  lineToPoint(NSPoint(NSMaxX(r), NSMaxY(r)));
  lineToPoint(NSPoint(NSMinX(r), NSMaxY(r)));
  closePath();
}

void NSBezierPath::appendBezierPathWithOvalInRect(const NSRect& rect) {
  NSRect r = rect.standardized();
  // Four cubic quarters, starting at the rightmost point, counter-clockwise.
  const double k = 0.5522847498;
  // For a rectangle at the origin of size 100 by 50 the centre is (50, 25) and the radii are 50
  // and 25. The first quarter then runs from (100, 25) to (50, 50), with control points near (100,
  // 38.8) and (77.6, 50).
  double cx = r.midX(), cy = r.midY(), rx = r.size.width / 2, ry = r.size.height / 2;
  moveToPoint(NSPoint(cx + rx, cy));
  curveToPoint(NSPoint(cx, cy + ry), NSPoint(cx + rx, cy + k * ry), NSPoint(cx + k * rx, cy + ry));
  curveToPoint(NSPoint(cx - rx, cy), NSPoint(cx - k * rx, cy + ry), NSPoint(cx - rx, cy + k * ry));
  curveToPoint(NSPoint(cx, cy - ry), NSPoint(cx - rx, cy - k * ry), NSPoint(cx - k * rx, cy - ry));
  curveToPoint(NSPoint(cx + rx, cy), NSPoint(cx + k * rx, cy - ry), NSPoint(cx + rx, cy - k * ry));
  closePath();
}

void NSBezierPath::appendBezierPathWithRoundedRect(const NSRect& rect, CGFloat xr, CGFloat yr) {
  NSRect r = rect.standardized();
  // Radii are limited to half the side, so opposite corners meet at most in the middle: xr 15 on a
  // width of 20 becomes 10, and the straight parts of the top and bottom edges shrink to nothing.
  // Negative radii become 0 and take the plain rectangle branch below.
  xr = std::max(0.0, std::min(xr, r.size.width / 2));
  yr = std::max(0.0, std::min(yr, r.size.height / 2));
  if (xr <= 0 || yr <= 0) {
    appendBezierPathWithRect(r);
    return;
  }
  const double k = 0.5522847498;
  double x0 = r.minX(), y0 = r.minY(), x1 = r.maxX(), y1 = r.maxY();
  // The outline starts just past the corner at the minimum x and y and alternates edge and corner.
  // Each corner's control points lie on the two edges it joins, which keeps the join smooth.
  moveToPoint(NSPoint(x0 + xr, y0));
  lineToPoint(NSPoint(x1 - xr, y0));
  curveToPoint(NSPoint(x1, y0 + yr), NSPoint(x1 - xr + k * xr, y0), NSPoint(x1, y0 + yr - k * yr));
  lineToPoint(NSPoint(x1, y1 - yr));
  curveToPoint(NSPoint(x1 - xr, y1), NSPoint(x1, y1 - yr + k * yr), NSPoint(x1 - xr + k * xr, y1));
  lineToPoint(NSPoint(x0 + xr, y1));
  curveToPoint(NSPoint(x0, y1 - yr), NSPoint(x0 + xr - k * xr, y1), NSPoint(x0, y1 - yr + k * yr));
  lineToPoint(NSPoint(x0, y0 + yr));
  curveToPoint(NSPoint(x0 + xr, y0), NSPoint(x0, y0 + yr - k * yr), NSPoint(x0 + xr - k * xr, y0));
  closePath();
}

void NSBezierPath::appendBezierPath(const NSBezierPath& other) {
  // Elements are copied as they are, so arcs stay arcs. The current point follows each element's
  // end, and the subpath start follows each move, so drawing can go on from where the other path
  // stopped.
  for (const auto& e : other.elements_) {
    elements_.push_back(e);
    current_ = e.point;
    hasCurrent_ = true;
    if (e.kind == Element::MoveTo) subpathStart_ = e.point;
  }
}

void NSBezierPath::removeAllPoints() {
  // Only the geometry is reset; the winding rule and the dash pattern keep their values.
  elements_.clear();
  hasCurrent_ = false;
  current_ = subpathStart_ = NSZeroPoint;
}

// Goes through a Qt path and rebuilds the element list from the result, so an arc is no longer
// stored as an arc afterwards. The mapped copy must be complete before removeAllPoints empties the
// elements it was made from.
void NSBezierPath::transformUsingAffineTransform(const NSAffineTransform& t) {
  // Arcs become curves under a general transform.
  QPainterPath path = ws::ToQPainterPath(*this);
  NSAffineTransformStruct s = t.transformStruct();
  // Both sides treat points as row vectors, so the six values pass over in the same order without
  // transposing.
  QTransform q(s.m11, s.m12, s.m21, s.m22, s.tX, s.tY);
  path = q.map(path);
  removeAllPoints();
  for (int i = 0; i < path.elementCount(); ++i) {
    QPainterPath::Element e = path.elementAt(i);
    if (e.isMoveTo()) {
      moveToPoint(NSPoint(e.x, e.y));
    } else if (e.isLineTo()) {
      lineToPoint(NSPoint(e.x, e.y));
    } else if (e.isCurveTo() && i + 2 < path.elementCount()) {
      QPainterPath::Element c2 = path.elementAt(i + 1);
      QPainterPath::Element end = path.elementAt(i + 2);
      curveToPoint(NSPoint(end.x, end.y), NSPoint(e.x, e.y), NSPoint(c2.x, c2.y));
      // Skips the two data elements just consumed; the loop's own increment then moves on to the
      // next segment.
      i += 2;
    }
  }
}

// The box encloses the curves themselves, not their control points, and leaves out the line width,
// so a stroke can reach beyond it.
NSRect NSBezierPath::bounds() const {
  QRectF r = ws::ToQPainterPath(*this).boundingRect();
  return NSRect(r.x(), r.y(), r.width(), r.height());
}

// The winding rule decides about holes: for a point inside two nested outlines, even-odd says
// outside, while the non-zero rule depends on the directions of the outlines.
bool NSBezierPath::containsPoint(NSPoint p) const {
  QPainterPath path = ws::ToQPainterPath(*this);
  path.setFillRule(winding_ == NSWindingRuleEvenOdd ? Qt::OddEvenFill : Qt::WindingFill);
  return path.contains(QPointF(p.x, p.y));
}

void NSBezierPath::setLineDash(const std::vector<CGFloat>& pattern, CGFloat phase) {
  dash_ = pattern;
  dashPhase_ = phase;
}

void NSBezierPath::fill() const {
  // Colour and compositing operation are read from the current context at the time of the call,
  // not kept in the path. Without a context or a target nothing is drawn; stroke and addClip
  // follow the same rule.
  NSGraphicsContext* c = NSGraphicsContext::currentContext();
  if (c && c->target()) c->target()->fillPath(*this, c->fillColor(), c->compositingOperation());
}

void NSBezierPath::stroke() const {
  NSGraphicsContext* c = NSGraphicsContext::currentContext();
  if (c && c->target()) c->target()->strokePath(*this, c->strokeColor(), c->compositingOperation());
}

void NSBezierPath::addClip() const {
  NSGraphicsContext* c = NSGraphicsContext::currentContext();
  if (c && c->target()) c->target()->clipPath(*this);
}

void NSBezierPath::setClip() const { addClip(); }

void NSBezierPath::fillRect(const NSRect& rect) { NSRectFill(rect); }

void NSBezierPath::strokeRect(const NSRect& rect) { bezierPathWithRect(rect)->stroke(); }

void NSBezierPath::strokeLineFromPoint(NSPoint a, NSPoint b) {
  NSBezierPath p;
  p.moveToPoint(a);
  p.lineToPoint(b);
  p.stroke();
}

void NSBezierPath::clipRect(const NSRect& rect) { NSRectClip(rect); }

CGFloat NSBezierPath::defaultLineWidth() { return g_defaultLineWidth; }
void NSBezierPath::setDefaultLineWidth(CGFloat w) { g_defaultLineWidth = w; }

namespace ws {

QPainterPath ToQPainterPath(const NSBezierPath& path) {
  QPainterPath q;
  // Tells the Arc case whether a subpath is in progress, and so whether to move to the arc's start
  // or join it with a line.
  bool open = false;
  for (const auto& e : path.elements()) {
    switch (e.kind) {
      case NSBezierPath::Element::MoveTo:
        q.moveTo(e.point.x, e.point.y);
        open = true;
        break;
      case NSBezierPath::Element::LineTo:
        q.lineTo(e.point.x, e.point.y);
        break;
      case NSBezierPath::Element::CurveTo:
        q.cubicTo(e.control1.x, e.control1.y, e.control2.x, e.control2.y, e.point.x, e.point.y);
        break;
      case NSBezierPath::Element::Arc: {
        NSPoint start = ArcPoint(e.center, e.radius, e.startAngle);
        if (!open) {
          q.moveTo(start.x, start.y);
          open = true;
        } else {
          // Joins the previous point to the arc's start with a straight line, as in a pie slice
          // that begins at its centre.
          q.lineTo(start.x, start.y);
        }
        // The sweep is brought to the sign the direction asks for by whole turns.
        // Counter-clockwise from 270 to 0 starts as -270 and becomes 90; clockwise from 90 to 0 is
        // already -90 and stays.
        double sweep = e.endAngle - e.startAngle;
        if (e.clockwise) {
          while (sweep > 0) sweep -= 360;
        } else {
          while (sweep < 0) sweep += 360;
        }
        // The path is in y-up view coordinates; Qt's arc angles run the
        // other way round in its y-down space, so angles change sign.
        QRectF box(e.center.x - e.radius, e.center.y - e.radius, 2 * e.radius, 2 * e.radius);
        q.arcTo(box, -e.startAngle, -sweep);
        break;
      }
      case NSBezierPath::Element::Close:
        q.closeSubpath();
        // After a close, an arc starts a fresh subpath instead of being joined to the closed one.
        open = false;
        break;
    }
  }
  q.setFillRule(path.windingRule() == NSWindingRuleEvenOdd ? Qt::OddEvenFill : Qt::WindingFill);
  return q;
}

}  // namespace ws

// ---------------------------------------------------------------------------

std::shared_ptr<NSAffineTransform> NSAffineTransform::transform() { return std::make_shared<NSAffineTransform>(); }

namespace {
// With row vectors the left factor acts first. A move by 10 followed by a scale of 2 gives tX = 10
// * 2 + 0 = 20, because the scale also stretches the earlier move.
NSAffineTransformStruct Multiply(const NSAffineTransformStruct& a, const NSAffineTransformStruct& b) {
  // a then b.
  NSAffineTransformStruct r;
  r.m11 = a.m11 * b.m11 + a.m12 * b.m21;
  r.m12 = a.m11 * b.m12 + a.m12 * b.m22;
  r.m21 = a.m21 * b.m11 + a.m22 * b.m21;
  r.m22 = a.m21 * b.m12 + a.m22 * b.m22;
  r.tX = a.tX * b.m11 + a.tY * b.m21 + b.tX;
  r.tY = a.tX * b.m12 + a.tY * b.m22 + b.tY;
  return r;
}
}  // namespace

void NSAffineTransform::translateXBy(CGFloat dx, CGFloat dy) {
  // Only the offsets are set, so this relies on a default-constructed struct being the identity.
  NSAffineTransformStruct t;
  t.tX = dx;
  t.tY = dy;
  // The new step goes in front, so it acts on points before everything already in t_. After
  // scaleXBy(2, 2), translateXBy(10, 0) sends the origin to (20, 0), not (10, 0). Scaling and
  // rotating compose the same way.
  t_ = Multiply(t, t_);
}

void NSAffineTransform::scaleXBy(CGFloat sx, CGFloat sy) {
  NSAffineTransformStruct t;
  t.m11 = sx;
  t.m22 = sy;
  t_ = Multiply(t, t_);
}

void NSAffineTransform::rotateByDegrees(CGFloat degrees) {
  double a = degrees * M_PI / 180.0;
  NSAffineTransformStruct t;
  // Positive angles turn counter-clockwise in y-up space: at 90 degrees the point (1, 0) goes to
  // (0, 1).
  t.m11 = std::cos(a);
  t.m12 = std::sin(a);
  t.m21 = -std::sin(a);
  t.m22 = std::cos(a);
  t_ = Multiply(t, t_);
}

// Appending applies the other transform after this one; prepending applies it before.
void NSAffineTransform::appendTransform(const NSAffineTransform& other) { t_ = Multiply(t_, other.t_); }
void NSAffineTransform::prependTransform(const NSAffineTransform& other) { t_ = Multiply(other.t_, t_); }

void NSAffineTransform::invert() {
  double det = t_.m11 * t_.m22 - t_.m12 * t_.m21;
  // A matrix that flattens the plane has no inverse; the transform is then left unchanged and the
  // caller is not told.
  if (det == 0) return;
  NSAffineTransformStruct r;
  r.m11 = t_.m22 / det;
  r.m12 = -t_.m12 / det;
  r.m21 = -t_.m21 / det;
  r.m22 = t_.m11 / det;
  // The offset must be undone through the inverted matrix, so r's four factors have to be set
  // first. For a scale of 2 with tX 20, m11 is 0.5 and tX is -10, and 30 maps back to 5.
  r.tX = -(t_.tX * r.m11 + t_.tY * r.m21);
  r.tY = -(t_.tX * r.m12 + t_.tY * r.m22);
  t_ = r;
}

NSPoint NSAffineTransform::transformPoint(NSPoint p) const {
  return NSPoint(p.x * t_.m11 + p.y * t_.m21 + t_.tX, p.x * t_.m12 + p.y * t_.m22 + t_.tY);
}

// A size has no position, so the offsets are left out. Under a rotation or a mirroring scale the
// result can have negative parts.
NSSize NSAffineTransform::transformSize(NSSize s) const {
  return NSSize(s.width * t_.m11 + s.height * t_.m21, s.width * t_.m12 + s.height * t_.m22);
}

void NSAffineTransform::concat() const {
  NSGraphicsContext* c = NSGraphicsContext::currentContext();
  if (c && c->target()) c->target()->concatTransform(t_);
}

void NSAffineTransform::set() const {
  NSGraphicsContext* c = NSGraphicsContext::currentContext();
  if (c && c->target()) c->target()->setUserTransform(t_);
}
