// Rectangle arithmetic and the platform's text forms of geometry.
#include <algorithm>
#include <cstdio>
#include <ostream>

#include "ui/Geometry.h"

// Computes containment, overlap, union, inset and rounding of rectangles, and writes points, sizes
// and rectangles as text. The rectangle operations work on standardized copies, so the operands
// stay as they are. intersection relies on intersects to rule out rectangles without common area,
// and the stream operators go through the NSStringFrom functions.
bool NSRect::contains(const NSRect& other) const {
  NSRect a = standardized();
  NSRect b = other.standardized();
  return b.origin.x >= a.origin.x && b.origin.y >= a.origin.y &&
         b.origin.x + b.size.width <= a.origin.x + a.size.width &&
         b.origin.y + b.size.height <= a.origin.y + a.size.height;
}

// The comparisons are strict, so rectangles that merely share an edge do not intersect, while
// contains counts shared edges as inside.
bool NSRect::intersects(const NSRect& other) const {
  NSRect a = standardized();
  NSRect b = other.standardized();
  return a.origin.x < b.origin.x + b.size.width && b.origin.x < a.origin.x + a.size.width &&
         a.origin.y < b.origin.y + b.size.height && b.origin.y < a.origin.y + a.size.height;
}

NSRect NSRect::intersection(const NSRect& other) const {
  // Past this test both differences below are positive, so no negative size can result.
  if (!intersects(other)) return NSZeroRect;
  NSRect a = standardized();
  NSRect b = other.standardized();
  double x0 = std::max(a.origin.x, b.origin.x);
  double y0 = std::max(a.origin.y, b.origin.y);
  double x1 = std::min(a.origin.x + a.size.width, b.origin.x + b.size.width);
  double y1 = std::min(a.origin.y + a.size.height, b.origin.y + b.size.height);
  return NSRect(x0, y0, x1 - x0, y1 - y0);
}

NSRect NSRect::unionWith(const NSRect& other) const {
  NSRect a = standardized();
  NSRect b = other.standardized();
  // An empty rectangle must not stretch the union to its origin. When both are empty, the result
  // is the other one.
  if (a.isEmpty()) return b;
  if (b.isEmpty()) return a;
  double x0 = std::min(a.origin.x, b.origin.x);
  double y0 = std::min(a.origin.y, b.origin.y);
  double x1 = std::max(a.origin.x + a.size.width, b.origin.x + b.size.width);
  double y1 = std::max(a.origin.y + a.size.height, b.origin.y + b.size.height);
  return NSRect(x0, y0, x1 - x0, y1 - y0);
}

NSRect NSRect::insetBy(CGFloat dx, CGFloat dy) const {
  NSRect r = standardized();
  // The size is not clamped: a width of 10 inset by 6 becomes -2. Negative insets enlarge the
  // rectangle.
  return NSRect(r.origin.x + dx, r.origin.y + dy, r.size.width - 2 * dx, r.size.height - 2 * dy);
}

NSRect NSRect::integral() const {
  NSRect r = standardized();
  if (r.isEmpty()) return NSZeroRect;
  // Edges are rounded outward, not the size: x 0.2 with width 1.5 ends at 1.7 and becomes 0 to 2.
  double x0 = std::floor(r.origin.x);
  double y0 = std::floor(r.origin.y);
  double x1 = std::ceil(r.origin.x + r.size.width);
  double y1 = std::ceil(r.origin.y + r.size.height);
  return NSRect(x0, y0, x1 - x0, y1 - y0);
}

namespace {
std::string Number(double v) {
  char buffer[64];
  // %g keeps six significant digits, so 1234567 prints as 1.23457e+06 and the text may not read
  // back exactly.
  std::snprintf(buffer, sizeof buffer, "%g", v);
  return buffer;
}
}  // namespace

std::string NSStringFromPoint(NSPoint p) { return "{" + Number(p.x) + ", " + Number(p.y) + "}"; }
std::string NSStringFromSize(NSSize s) { return "{" + Number(s.width) + ", " + Number(s.height) + "}"; }
std::string NSStringFromRect(const NSRect& r) {
  return "{" + NSStringFromPoint(r.origin) + ", " + NSStringFromSize(r.size) + "}";
}

std::ostream& operator<<(std::ostream& os, const NSPoint& p) { return os << NSStringFromPoint(p); }
std::ostream& operator<<(std::ostream& os, const NSSize& s) { return os << NSStringFromSize(s); }
std::ostream& operator<<(std::ostream& os, const NSRect& r) { return os << NSStringFromRect(r); }
