// Views: placement on Qt in flipped and plain superviews, conversions, hit
// testing, the hierarchy, layout and autoresizing.
#include <QWidget>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ViewFixtures.h"

using namespace ws::test;

// A plain superview measures y upwards and Qt measures it downwards, so the widget's top is the
// superview's height less the child's y and height.
TEST(ViewPlacement, PlainSuperviewPlacesFromTheBottomAndFollowsItsHeight) {
  auto parent = std::make_shared<NSView>(NSRect(0, 0, 100, 100));
  auto child = std::make_shared<NSView>(NSRect(10, 20, 30, 40));
  parent->addSubview(child);
  EXPECT_EQ(WidgetOf(child)->geometry(), QRect(10, 40, 30, 40));  // 100 - 20 - 40
  // The child's frame stays the same, yet its widget must move: 150 - 20 - 40 = 90.
  parent->setFrameSize(NSSize(100, 150));
  EXPECT_EQ(WidgetOf(child)->geometry(), QRect(10, 90, 30, 40));
  // At the origin the top is 150 - 0 - 40 = 110.
  child->setFrameOrigin(NSPoint(0, 0));
  EXPECT_EQ(WidgetOf(child)->geometry(), QRect(0, 110, 30, 40));
}

TEST(ViewPlacement, FlippedSuperviewPlacesFromTheTop) {
  auto parent = std::make_shared<FlippedView>(NSRect(0, 0, 100, 100));
  auto child = std::make_shared<NSView>(NSRect(10, 20, 30, 40));
  parent->addSubview(child);
  EXPECT_EQ(WidgetOf(child)->geometry(), QRect(10, 20, 30, 40));
  // In a flipped superview y already counts from the top, as in Qt, so the height plays no part
  // and the child stays at 20.
  parent->setFrameSize(NSSize(100, 150));
  EXPECT_EQ(WidgetOf(child)->geometry(), QRect(10, 20, 30, 40));
}

TEST(ViewPlacement, BoundsOriginScrollsTheSubviews) {
  auto parent = std::make_shared<FlippedView>(NSRect(0, 0, 100, 100));
  auto child = std::make_shared<NSView>(NSRect(50, 60, 10, 10));
  parent->addSubview(child);
  // The bounds origin is subtracted from the child's position: 50 - 40 = 10 and 60 - 50 = 10. The
  // child's frame is not changed for this, and the bounds keep their size.
  parent->setBoundsOrigin(NSPoint(40, 50));
  EXPECT_EQ(WidgetOf(child)->geometry(), QRect(10, 10, 10, 10));
  EXPECT_EQ(parent->bounds(), NSRect(40, 50, 100, 100));
}

TEST(ViewPlacement, NonFiniteFramesArePlacedAsZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  auto parent = std::make_shared<FlippedView>(NSRect(0, 0, 100, 100));
  // Each non-finite part becomes 0 by itself: x, y and the height do, while the finite width of 20
  // is kept.
  auto child = std::make_shared<NSView>(NSRect(nan, inf, 20, nan));
  parent->addSubview(child);
  EXPECT_EQ(WidgetOf(child)->geometry(), QRect(0, 0, 20, 0));
  EXPECT_TRUE(std::isnan(child->frame().origin.x));  // kept as given
  child->setFrame(NSRect(5, 5, -inf, 10));
  EXPECT_EQ(WidgetOf(child)->geometry(), QRect(5, 5, 0, 10));
  // The child's width is still -inf at this point, so both ways of painting the parent meet a
  // non-finite frame in its hierarchy.
  auto host = HostWindow(parent, NSSize(100, 100));
  EXPECT_NO_THROW(Grab(parent.get()));
  EXPECT_NO_THROW(Record(parent.get()));
  CloseAllWindows();
}

TEST(ViewConversion, PointsCrossFlippedAndPlainViewsBothWays) {
  auto root = std::make_shared<NSView>(NSRect(0, 0, 200, 200));
  auto flipped = std::make_shared<FlippedView>(NSRect(20, 30, 100, 100));
  auto inner = std::make_shared<NSView>(NSRect(10, 10, 50, 40));
  root->addSubview(flipped);
  flipped->addSubview(inner);
  // inner's bottom-left (0, 0) is at flipped (10, 50), at root (30, 30 + 100 - 50).
  EXPECT_EQ(inner->convertPointToView(NSPoint(0, 0), flipped.get()), NSPoint(10, 50));
  EXPECT_EQ(inner->convertPointToView(NSPoint(0, 0), root.get()), NSPoint(30, 80));
  EXPECT_EQ(root->convertPointToView(NSPoint(30, 80), inner.get()), NSPoint(0, 0));
  EXPECT_EQ(inner->convertPointFromView(NSPoint(30, 80), root.get()), NSPoint(0, 0));
  // The flip into the middle view and the flip out of it cancel, so the rectangle's origin is
  // still its bottom-left corner and the size is unchanged.
  EXPECT_EQ(inner->convertRectToView(inner->bounds(), root.get()), NSRect(30, 80, 50, 40));
  // The last point lies outside inner's bounds, which shows that conversion does not clamp. A null
  // view stands for the window's coordinates, and the way there and back must return the same
  // point.
  for (NSPoint p : {NSPoint(1, 2), NSPoint(49, 39), NSPoint(-5, 100)}) {
    NSPoint there = inner->convertPointToView(p, nullptr);
    EXPECT_EQ(inner->convertPointFromView(there, nullptr), p);
  }
}

// The point (50, 50) lies in both a, which spans 0 to 60, and b, which spans 40 to 100. The search
// prefers later subviews, then goes down into the one it found: (15, 15) reaches aChild, which
// spans 10 to 20 inside a.
TEST(ViewHitTest, FindsTheTopmostVisibleDeepestView) {
  auto root = std::make_shared<NSView>(NSRect(0, 0, 100, 100));
  auto a = std::make_shared<NSView>(NSRect(0, 0, 60, 60));
  auto b = std::make_shared<NSView>(NSRect(40, 40, 60, 60));
  auto aChild = std::make_shared<NSView>(NSRect(10, 10, 10, 10));
  root->addSubview(a);
  root->addSubview(b);
  a->addSubview(aChild);
  EXPECT_EQ(root->hitTest(NSPoint(50, 50)), b.get());  // overlap: the later subview
  EXPECT_EQ(root->hitTest(NSPoint(15, 15)), aChild.get());
  EXPECT_EQ(root->hitTest(NSPoint(5, 5)), a.get());
  EXPECT_EQ(root->hitTest(NSPoint(100, 100)), nullptr);  // maximum edge is outside
  // A hidden view is passed over, so the same point now falls through to a beneath it.
  b->setHidden(true);
  EXPECT_EQ(root->hitTest(NSPoint(50, 50)), a.get());
  root->addSubview(a);  // re-adding moves to the top
  EXPECT_EQ(root->subviews().back(), a);
}

TEST(ViewHierarchy, AddingMovesBetweenSuperviewsAndRemovalKeepsTheViewAlive) {
  auto first = std::make_shared<NSView>(NSRect(0, 0, 50, 50));
  auto second = std::make_shared<NSView>(NSRect(0, 0, 50, 50));
  std::weak_ptr<NSView> weakChild;
  {
    auto child = std::make_shared<NSView>(NSRect(1, 1, 5, 5));
    weakChild = child;
    first->addSubview(child);
    // The child is still in first here; adding it to second has to take it out of first, since a
    // view has one superview.
    second->addSubview(child);
  }
  ASSERT_FALSE(weakChild.expired());
  EXPECT_TRUE(first->subviews().empty());
  EXPECT_EQ(weakChild.lock()->superview(), second.get());
  EXPECT_EQ(WidgetOf(weakChild.lock())->parentWidget(), WidgetOf(second));
  // The temporary from lock() keeps the view alive while it removes itself, then lets go at the
  // end of the statement.
  weakChild.lock()->removeFromSuperview();
  EXPECT_TRUE(weakChild.expired());  // the superview held the last reference
  // Accepting this would make the view own itself, so it could never be freed, and a walk up its
  // superviews would not end.
  second->addSubview(second);        // itself: ignored
  EXPECT_TRUE(second->subviews().empty());
}

TEST(ViewHierarchy, AConstructorMayBuildItsSubviews) {
  // The subviews were added before make_shared returned, and their superview pointer must still be
  // the finished object.
  auto box = std::make_shared<BoxWithChildren>(NSRect(0, 0, 40, 40));
  ASSERT_EQ(box->subviews().size(), 2u);
  EXPECT_EQ(box->subviews()[0]->superview(), box.get());
  // The subviews exist before the view gets a window, so being hosted has to pass the window down
  // to them.
  auto host = HostWindow(box, NSSize(100, 100));
  EXPECT_EQ(box->subviews()[1]->window(), host.get());
  CloseAllWindows();
}

TEST(ViewLayout, MarkedViewsLayOutSuperviewsFirstInADrain) {
  std::vector<std::string> order;
  auto root = std::make_shared<LayoutProbe>("root", order);
  auto mid = std::make_shared<LayoutProbe>("mid", order);
  auto leaf = std::make_shared<LayoutProbe>("leaf", order);
  root->addSubview(mid);
  mid->addSubview(leaf);
  // Runs whatever layout the building of the tree asked for, so that the log below holds the later
  // requests alone.
  Drain();
  order.clear();
  // The marks are set in the order leaf, root, mid, which differs from the expected one, so the
  // result must come from depth in the tree and not from the order of requests.
  leaf->setNeedsLayout(true);
  root->setNeedsLayout(true);
  mid->setNeedsLayout(true);
  Drain();
  EXPECT_EQ(order, (std::vector<std::string>{"root", "mid", "leaf"}));
  order.clear();
  // The resize marks mid alone: neither its superview nor its subview is laid out again.
  mid->setFrameSize(NSSize(7, 7));  // a resize also asks for layout
  Drain();
  EXPECT_EQ(order, (std::vector<std::string>{"mid"}));
  order.clear();
  // A layout pass clears the mark, so a second drain finds nothing to do.
  Drain();
  EXPECT_TRUE(order.empty());
}

TEST(ViewLayout, AutoresizingFollowsTheSuperviewsSize) {
  auto parent = std::make_shared<NSView>(NSRect(0, 0, 100, 100));
  auto stretch = std::make_shared<NSView>(NSRect(10, 10, 80, 80));
  auto pinned = std::make_shared<NSView>(NSRect(70, 70, 20, 20));
  // Sizable dimensions take up the superview's whole growth of 50 by 20 and the margins stay: 80 +
  // 50 = 130 wide and 80 + 20 = 100 high.
  stretch->setAutoresizingMask(NSViewWidthSizable | NSViewHeightSizable);
  // Here the lower margins are the flexible part, so the growth goes into the origin: 70 + 50 =
  // 120 and 70 + 20 = 90. The size and the distance to the far edges stay.
  pinned->setAutoresizingMask(NSViewMinXMargin | NSViewMinYMargin);
  parent->addSubview(stretch);
  parent->addSubview(pinned);
  parent->setFrameSize(NSSize(150, 120));
  EXPECT_EQ(stretch->frame(), NSRect(10, 10, 130, 100));
  EXPECT_EQ(pinned->frame(), NSRect(120, 90, 20, 20));
}

TEST(ViewLayer, PaintsUnderTheViewsOwnDrawing) {
  auto view = std::make_shared<FillView>(NSRect(0, 0, 20, 20), NSColor::blueColor(), NSRect(5, 5, 10, 10));
  view->setWantsLayer(true);
  view->layer()->setBackgroundColor(NSColor::redColor());
  // The operations come in painting order, with the layer's background first and the fill from
  // drawRect over it.
  auto ops = Record(view.get());
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_TRUE(ops[0].fromLayer);
  EXPECT_EQ(ops[0].color, NSColor::redColor());
  EXPECT_EQ(ops[1].color, NSColor::blueColor());
  auto host = HostWindow(view, NSSize(40, 40));
  QImage image = Grab(view.get());
  // The fill covers 5 to 15 on both axes, so (1, 1) shows the layer's background and (10, 10) the
  // view's own drawing.
  EXPECT_EQ(PixelAt(image, view.get(), NSPoint(1, 1)), QColor(Qt::red));
  EXPECT_EQ(PixelAt(image, view.get(), NSPoint(10, 10)), QColor(Qt::blue));
  CloseAllWindows();
}
