/*
 * Gives the window system its geometry as small value types with no shared state; operations
 * return new values and leave their arguments alone. The CG type names are aliases of the NS ones,
 * so values pass between both families without conversion. The families differ on rectangles with
 * a negative width or height: the NS edge and size functions read the raw fields, while the CGRect
 * functions go through the members, which flip such a rectangle first. For (10, 0, -4, 5), NSMinX
 * gives 10 and CGRectGetMinX gives 6.
 */
#pragma once
// Points, sizes and rectangles of the window system, as plain values.
// Coordinates are double-precision points; 1 point is 1 logical pixel.
// Rectangles follow the platform's rules: a rectangle contains its minimum
// edges and not its maximum ones, and the free functions (NSMinX, NSPointInRect
// ...) work on the rectangle as given, while the members work on its
// standardised form (negative widths or heights flipped over).

#include <cmath>
#include <iosfwd>
#include <string>

using CGFloat = double;
using NSInteger = long;
using NSUInteger = unsigned long;
using NSTimeInterval = double;

struct NSPoint {
  CGFloat x = 0;
  CGFloat y = 0;
  // The constructors must stay constexpr, because the zero constants and the Make functions below
  // are.
  constexpr NSPoint() = default;
  constexpr NSPoint(CGFloat x_, CGFloat y_) : x(x_), y(y_) {}
  // Compares exactly, with no tolerance, so coordinates that differ only by rounding are unequal.
  friend constexpr bool operator==(const NSPoint& a, const NSPoint& b) { return a.x == b.x && a.y == b.y; }
  friend constexpr bool operator!=(const NSPoint& a, const NSPoint& b) { return !(a == b); }
};

struct NSSize {
  CGFloat width = 0;
  CGFloat height = 0;
  constexpr NSSize() = default;
  constexpr NSSize(CGFloat w, CGFloat h) : width(w), height(h) {}
  friend constexpr bool operator==(const NSSize& a, const NSSize& b) {
    return a.width == b.width && a.height == b.height;
  }
  friend constexpr bool operator!=(const NSSize& a, const NSSize& b) { return !(a == b); }
};

// Width and height may be negative; nothing normalises them on construction. Code that needs
// ordered edges calls standardized() or the members built on it.
struct NSRect {
  NSPoint origin;
  NSSize size;
  constexpr NSRect() = default;
  constexpr NSRect(NSPoint o, NSSize s) : origin(o), size(s) {}
  constexpr NSRect(CGFloat x, CGFloat y, CGFloat w, CGFloat h) : origin(x, y), size(w, h) {}

  // The same rectangle with a non-negative width and height.
  NSRect standardized() const {
    NSRect r = *this;
    if (r.size.width < 0) {
      // The origin moves while the width is still negative. For x 10 and width -4, x becomes 6 and
      // then the width 4; negating first would move the origin the wrong way.
      r.origin.x += r.size.width;
      r.size.width = -r.size.width;
    }
    if (r.size.height < 0) {
      r.origin.y += r.size.height;
      r.size.height = -r.size.height;
    }
    return r;
  }
  CGFloat minX() const { return standardized().origin.x; }
  CGFloat minY() const { return standardized().origin.y; }
  // Adds the absolute width to the flipped origin: x 10 and width -4 give 6 + 4 = 10.
  CGFloat maxX() const { return standardized().origin.x + std::fabs(size.width); }
  CGFloat maxY() const { return standardized().origin.y + std::fabs(size.height); }
  // Needs no flipping, since the middle is the same either way: 10 + (-4 * 0.5) = 8, and 6 + 4 *
  // 0.5 = 8.
  CGFloat midX() const { return origin.x + size.width * 0.5; }
  CGFloat midY() const { return origin.y + size.height * 0.5; }
  CGFloat width() const { return std::fabs(size.width); }
  CGFloat height() const { return std::fabs(size.height); }
  // A negative size is not empty here, unlike in NSIsEmptyRect. Written as a negated comparison so
  // that a NaN size counts as empty.
  bool isEmpty() const { return !(std::fabs(size.width) > 0) || !(std::fabs(size.height) > 0); }
  // Minimum edges inside, maximum edges outside.
  bool contains(NSPoint p) const {
    // With half-open edges, a point at x 10 belongs to the rectangle spanning 10 to 20 and not to
    // its neighbour spanning 0 to 10. A rectangle of zero width or height contains no point.
    NSRect r = standardized();
    return p.x >= r.origin.x && p.x < r.origin.x + r.size.width && p.y >= r.origin.y &&
           p.y < r.origin.y + r.size.height;
  }
  bool contains(const NSRect& other) const;
  bool intersects(const NSRect& other) const;
  NSRect intersection(const NSRect& other) const;  // zero rectangle when disjoint
  NSRect unionWith(const NSRect& other) const;
  NSRect insetBy(CGFloat dx, CGFloat dy) const;
  // Keeps the sign of the size, so a flipped rectangle stays flipped.
  NSRect offsetBy(CGFloat dx, CGFloat dy) const { return NSRect(origin.x + dx, origin.y + dy, size.width, size.height); }
  // The smallest rectangle on whole points that holds this one.
  NSRect integral() const;

  // Compares the fields as stored: (10, 0, -4, 5) and (6, 0, 4, 5) cover the same area but are not
  // equal. Standardise both sides first to compare areas.
  friend constexpr bool operator==(const NSRect& a, const NSRect& b) { return a.origin == b.origin && a.size == b.size; }
  friend constexpr bool operator!=(const NSRect& a, const NSRect& b) { return !(a == b); }
};

using CGPoint = NSPoint;
using CGSize = NSSize;
using CGRect = NSRect;

inline constexpr NSPoint NSZeroPoint{};
inline constexpr NSSize NSZeroSize{};
inline constexpr NSRect NSZeroRect{};
inline constexpr NSPoint CGPointZero{};
inline constexpr NSSize CGSizeZero{};
inline constexpr NSRect CGRectZero{};

inline constexpr NSPoint NSMakePoint(CGFloat x, CGFloat y) { return NSPoint(x, y); }
inline constexpr NSSize NSMakeSize(CGFloat w, CGFloat h) { return NSSize(w, h); }
inline constexpr NSRect NSMakeRect(CGFloat x, CGFloat y, CGFloat w, CGFloat h) { return NSRect(x, y, w, h); }
inline constexpr NSPoint CGPointMake(CGFloat x, CGFloat y) { return NSPoint(x, y); }
inline constexpr NSSize CGSizeMake(CGFloat w, CGFloat h) { return NSSize(w, h); }
inline constexpr NSRect CGRectMake(CGFloat x, CGFloat y, CGFloat w, CGFloat h) { return NSRect(x, y, w, h); }

inline CGFloat NSMinX(const NSRect& r) { return r.origin.x; }
inline CGFloat NSMinY(const NSRect& r) { return r.origin.y; }
// With a negative width this lies below NSMinX: 10 + (-4) = 6.
inline CGFloat NSMaxX(const NSRect& r) { return r.origin.x + r.size.width; }
inline CGFloat NSMaxY(const NSRect& r) { return r.origin.y + r.size.height; }
inline CGFloat NSMidX(const NSRect& r) { return r.origin.x + r.size.width * 0.5; }
inline CGFloat NSMidY(const NSRect& r) { return r.origin.y + r.size.height * 0.5; }
// Keeps the sign, so it can return -4 where CGRectGetWidth returns 4.
inline CGFloat NSWidth(const NSRect& r) { return r.size.width; }
inline CGFloat NSHeight(const NSRect& r) { return r.size.height; }
// A zero, negative or NaN width or height makes the rectangle empty.
inline bool NSIsEmptyRect(const NSRect& r) { return !(r.size.width > 0 && r.size.height > 0); }
inline bool NSEqualRects(const NSRect& a, const NSRect& b) { return a == b; }
inline bool NSEqualPoints(const NSPoint& a, const NSPoint& b) { return a == b; }
inline bool NSEqualSizes(const NSSize& a, const NSSize& b) { return a == b; }
// Finds no point in a rectangle with a negative side, because no x is both at least 10 and below
// 6. For (10, 0, -4, 5) the point (8, 2) is outside here but inside for CGRectContainsPoint.
inline bool NSPointInRect(NSPoint p, const NSRect& r) {
  return p.x >= NSMinX(r) && p.x < NSMaxX(r) && p.y >= NSMinY(r) && p.y < NSMaxY(r);
}
inline bool CGRectContainsPoint(const NSRect& r, NSPoint p) { return r.contains(p); }
// From here to NSIntegralRect the NS functions forward to the members, so a change to a member
// changes them too.
inline bool NSContainsRect(const NSRect& a, const NSRect& b) { return a.contains(b); }
inline bool NSIntersectsRect(const NSRect& a, const NSRect& b) { return a.intersects(b); }
inline NSRect NSIntersectionRect(const NSRect& a, const NSRect& b) { return a.intersection(b); }
inline NSRect NSUnionRect(const NSRect& a, const NSRect& b) { return a.unionWith(b); }
inline NSRect NSInsetRect(const NSRect& r, CGFloat dx, CGFloat dy) { return r.insetBy(dx, dy); }
inline NSRect NSOffsetRect(const NSRect& r, CGFloat dx, CGFloat dy) { return r.offsetBy(dx, dy); }
inline NSRect NSIntegralRect(const NSRect& r) { return r.integral(); }
inline NSRect CGRectStandardize(const NSRect& r) { return r.standardized(); }
inline NSRect CGRectIntegral(const NSRect& r) { return r.integral(); }
// The CGRect getters share the members' flipping, so the minimum edge never exceeds the maximum
// one.
inline CGFloat CGRectGetMinX(const NSRect& r) { return r.minX(); }
inline CGFloat CGRectGetMinY(const NSRect& r) { return r.minY(); }
inline CGFloat CGRectGetMaxX(const NSRect& r) { return r.maxX(); }
inline CGFloat CGRectGetMaxY(const NSRect& r) { return r.maxY(); }
inline CGFloat CGRectGetMidX(const NSRect& r) { return r.midX(); }
inline CGFloat CGRectGetMidY(const NSRect& r) { return r.midY(); }
inline CGFloat CGRectGetWidth(const NSRect& r) { return r.width(); }
inline CGFloat CGRectGetHeight(const NSRect& r) { return r.height(); }

// The platform's text forms: "{x, y}", "{w, h}", "{{x, y}, {w, h}}".
std::string NSStringFromPoint(NSPoint p);
std::string NSStringFromSize(NSSize s);
std::string NSStringFromRect(const NSRect& r);

// An aggregate without constructors: NSEdgeInsetsMake fills it by position, so reordering the
// fields would silently swap the insets.
struct NSEdgeInsets {
  CGFloat top = 0;
  CGFloat left = 0;
  CGFloat bottom = 0;
  CGFloat right = 0;
};
inline constexpr NSEdgeInsets NSEdgeInsetsMake(CGFloat top, CGFloat left, CGFloat bottom, CGFloat right) {
  return NSEdgeInsets{top, left, bottom, right};
}

// Test output.
std::ostream& operator<<(std::ostream& os, const NSPoint& p);
// Only references to the stream are used here, so iosfwd is enough; code that prints needs the
// full ostream header.
std::ostream& operator<<(std::ostream& os, const NSSize& s);
std::ostream& operator<<(std::ostream& os, const NSRect& r);
