// Rectangle rules and colour values.
#include <gtest/gtest.h>

#include "ui/Geometry.h"
#include "ui/NSColor.h"

// Checks rectangle arithmetic and colour equality against values worked out by hand, with no
// window or fixture. Containment puts every case through the member function and both free
// functions, which must agree.
TEST(Geometry, ContainmentTakesMinimumEdgesAndLeavesMaximumEdges) {
  // The rectangle runs from x 10 to 40 and y 20 to 60, so (39.999, 59.999) is just inside while x
  // 40 or y 60 is already out.
  NSRect r(10, 20, 30, 40);
  struct Case {
    NSPoint p;
    bool inside;
  } cases[] = {
      {{10, 20}, true},  {{39.999, 59.999}, true}, {{40, 30}, false},
      {{20, 60}, false}, {{9.999, 30}, false},     {{25, 19.999}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r.contains(c.p), c.inside) << c.p;
    EXPECT_EQ(CGRectContainsPoint(r, c.p), c.inside) << c.p;
    EXPECT_EQ(NSPointInRect(c.p, r), c.inside) << c.p;
  }
}

TEST(Geometry, NegativeSizesStandardise) {
  // A width of -5 from x 30 covers 25 to 30, so standardising moves the origin to 25 and makes the
  // width 5.
  NSRect r(30, 0, -5, 10);
  EXPECT_EQ(r.standardized(), NSRect(25, 0, 5, 10));
  EXPECT_DOUBLE_EQ(r.minX(), 25);
  EXPECT_DOUBLE_EQ(r.maxX(), 30);
  EXPECT_TRUE(r.contains(NSPoint(27, 5)));
  EXPECT_DOUBLE_EQ(NSMinX(r), 30);  // the plain accessors read the rectangle as given
}

TEST(Geometry, IntersectionUnionAndInset) {
  NSRect a(0, 0, 10, 10), b(5, 5, 10, 10), c(20, 20, 1, 1);
  EXPECT_EQ(a.intersection(b), NSRect(5, 5, 5, 5));
  EXPECT_EQ(a.intersection(c), NSZeroRect);
  EXPECT_FALSE(a.intersects(c));
  EXPECT_EQ(a.unionWith(b), NSRect(0, 0, 15, 15));
  EXPECT_EQ(a.insetBy(2, 3), NSRect(2, 3, 6, 4));
  // Edges round outward: x 0.5 to 1.5 and y 0.2 to 1.2 both become 0 to 2.
  EXPECT_EQ(NSRect(0.5, 0.2, 1, 1).integral(), NSRect(0, 0, 2, 2));
  EXPECT_EQ(NSStringFromRect(NSRect(1, 2, 3, 4.5)), "{{1, 2}, {3, 4.5}}");
}

TEST(Colour, EqualityComparesTheFourComponentsWhateverTheConstructor) {
  EXPECT_EQ(NSColor::colorWithCalibratedRed(0.5, 0.25, 1, 1), NSColor::colorWithSRGBRed(0.5, 0.25, 1, 1));
  EXPECT_EQ(NSColor::colorWithDeviceRed(0, 0, 0, 1), NSColor::blackColor());
  EXPECT_NE(NSColor(0, 0, 0, 0.5), NSColor::blackColor());
  EXPECT_EQ(NSColor::colorWithWhite(1, 1), NSColor::whiteColor());
  EXPECT_EQ(NSColor::systemOrangeColor(), NSColor(255 / 255.0, 149 / 255.0, 0, 1));
  EXPECT_EQ(NSColor::systemRedColor(), NSColor(1, 59 / 255.0, 48 / 255.0, 1));
  EXPECT_EQ(NSColor::redColor().colorWithAlphaComponent(0.25).alphaComponent(), 0.25);
}
