#pragma once
// Paths as a list of drawing elements, kept as they were added (arcs stay
// arcs), filled and stroked through the current graphics context in the
// current colours. Angles are degrees, counter-clockwise in a y-up view.

#include <memory>
#include <vector>

#include "ui/NSObject.h"

class NSAffineTransform;

enum NSLineCapStyle : NSUInteger { NSLineCapStyleButt = 0, NSLineCapStyleRound = 1, NSLineCapStyleSquare = 2 };
enum NSLineJoinStyle : NSUInteger { NSLineJoinStyleMiter = 0, NSLineJoinStyleRound = 1, NSLineJoinStyleBevel = 2 };
enum NSWindingRule : NSUInteger { NSWindingRuleNonZero = 0, NSWindingRuleEvenOdd = 1 };

class NSBezierPath : public NSObject {
 public:
  struct Element {
    enum Kind { MoveTo, LineTo, CurveTo, Arc, Close };
    Kind kind = MoveTo;
    NSPoint point;             // end point (MoveTo, LineTo, CurveTo)
    NSPoint control1, control2;  // CurveTo
    NSPoint center;            // Arc
    CGFloat radius = 0;        // Arc
    CGFloat startAngle = 0;    // Arc, degrees
    CGFloat endAngle = 0;      // Arc, degrees
    bool clockwise = false;    // Arc
  };

  NSBezierPath() = default;
  static std::shared_ptr<NSBezierPath> bezierPath();
  static std::shared_ptr<NSBezierPath> bezierPathWithRect(const NSRect& rect);
  static std::shared_ptr<NSBezierPath> bezierPathWithOvalInRect(const NSRect& rect);
  static std::shared_ptr<NSBezierPath> bezierPathWithRoundedRect(const NSRect& rect, CGFloat xRadius, CGFloat yRadius);

  void moveToPoint(NSPoint p);
  void lineToPoint(NSPoint p);
  void curveToPoint(NSPoint end, NSPoint control1, NSPoint control2);
  void relativeMoveToPoint(NSPoint d);
  void relativeLineToPoint(NSPoint d);
  void closePath();
  // Draws a line from the current point (if any) to the arc's start, then
  // the arc.
  void appendBezierPathWithArcWithCenter(NSPoint center, CGFloat radius, CGFloat startAngle, CGFloat endAngle,
                                         bool clockwise = false);
  void appendBezierPathWithRect(const NSRect& rect);
  void appendBezierPathWithOvalInRect(const NSRect& rect);
  void appendBezierPathWithRoundedRect(const NSRect& rect, CGFloat xRadius, CGFloat yRadius);
  void appendBezierPath(const NSBezierPath& other);
  void removeAllPoints();
  void transformUsingAffineTransform(const NSAffineTransform& transform);

  const std::vector<Element>& elements() const { return elements_; }
  NSInteger elementCount() const { return static_cast<NSInteger>(elements_.size()); }
  bool isEmpty() const { return elements_.empty(); }
  NSPoint currentPoint() const { return current_; }
  NSRect bounds() const;
  bool containsPoint(NSPoint p) const;

  CGFloat lineWidth() const { return lineWidth_; }
  void setLineWidth(CGFloat w) { lineWidth_ = w; }
  NSLineCapStyle lineCapStyle() const { return cap_; }
  void setLineCapStyle(NSLineCapStyle s) { cap_ = s; }
  NSLineJoinStyle lineJoinStyle() const { return join_; }
  void setLineJoinStyle(NSLineJoinStyle s) { join_ = s; }
  NSWindingRule windingRule() const { return winding_; }
  void setWindingRule(NSWindingRule r) { winding_ = r; }
  void setLineDash(const std::vector<CGFloat>& pattern, CGFloat phase);
  const std::vector<CGFloat>& lineDash() const { return dash_; }
  CGFloat lineDashPhase() const { return dashPhase_; }

  // In the current graphics context.
  void fill() const;
  void stroke() const;
  void addClip() const;
  void setClip() const;

  static void fillRect(const NSRect& rect);
  static void strokeRect(const NSRect& rect);
  static void strokeLineFromPoint(NSPoint a, NSPoint b);
  static void clipRect(const NSRect& rect);
  static CGFloat defaultLineWidth();
  static void setDefaultLineWidth(CGFloat width);

 private:
  std::vector<Element> elements_;
  NSPoint current_;
  NSPoint subpathStart_;
  bool hasCurrent_ = false;
  CGFloat lineWidth_ = defaultLineWidth();
  NSLineCapStyle cap_ = NSLineCapStyleButt;
  NSLineJoinStyle join_ = NSLineJoinStyleMiter;
  NSWindingRule winding_ = NSWindingRuleNonZero;
  std::vector<CGFloat> dash_;
  CGFloat dashPhase_ = 0;
};

// 2-D affine transforms (m11, m12, m21, m22, tX, tY as the platform lays them out).
struct NSAffineTransformStruct {
  CGFloat m11 = 1, m12 = 0, m21 = 0, m22 = 1, tX = 0, tY = 0;
};

class NSAffineTransform : public NSObject {
 public:
  NSAffineTransform() = default;
  static std::shared_ptr<NSAffineTransform> transform();
  void translateXBy(CGFloat dx, CGFloat dy);
  void scaleBy(CGFloat s) { scaleXBy(s, s); }
  void scaleXBy(CGFloat sx, CGFloat sy);
  void rotateByDegrees(CGFloat degrees);
  void appendTransform(const NSAffineTransform& other);
  void prependTransform(const NSAffineTransform& other);
  void invert();
  NSPoint transformPoint(NSPoint p) const;
  NSSize transformSize(NSSize s) const;
  NSAffineTransformStruct transformStruct() const { return t_; }
  void setTransformStruct(const NSAffineTransformStruct& t) { t_ = t; }
  // Applies the transform to the current graphics context (concat) or
  // replaces the context's user transform with it (set).
  void concat() const;
  void set() const;

 private:
  NSAffineTransformStruct t_;
};
