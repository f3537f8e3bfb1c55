// Scroll views: clip view positions, tiling of the scrollers, the wheel,
// scroller drawing and scroller input.
#include <QApplication>
#include <QWheelEvent>

#include "ViewFixtures.h"

using namespace ws::test;

namespace {

// A scroller that notes its drawing, as the application's own does.
class RecordingScroller : public NSScroller {
 public:
  // Set by the test to match the scroller's axis; drawKnob reads this flag, not isVertical(), to
  // choose which sides to inset.
  bool vertical = true;
  int knobs = 0;
  // Draws nothing, so the knob is the one filled path in a recording and the test can ask for
  // exactly one FillPath.
  void drawKnobSlotInRect(const NSRect&, bool) override {}
  void drawKnob() override {
    ++knobs;
    // Insets the knob 3 points on each side across its travel and leaves its length alone: a
    // horizontal knob of 33 by 15 is filled as 33 by 9.
    NSRect knob = rectForPart(NSScrollerKnob).insetBy(vertical ? 3 : 0, vertical ? 0 : 3);
    NSColor::rgb255(37, 37, 40).setFill();
    NSBezierPath::bezierPathWithRoundedRect(knob, 5, 5)->fill();
  }
};

// Notes where the clip view stood at each wheel event. With passOn false the base class is not
// called, so the event neither scrolls this view nor travels on to one around it.
class WheelProbe : public NSScrollView {
 public:
  using NSScrollView::NSScrollView;
  std::vector<NSPoint> seenAt;  // clip origin when the event arrived
  bool passOn = true;
  void scrollWheel(NSEvent* event) override {
    // Read before the base class runs, so the entry holds the position from before this event's
    // own scrolling.
    seenAt.push_back(contentView()->bounds().origin);
    if (passOn) NSScrollView::scrollWheel(event);
  }
};

// A wheel event over a point near the view's origin.
std::shared_ptr<NSEvent> Wheel(NSView* over, CGFloat dx, CGFloat dy) {
  auto e = MouseEvent(NSEventTypeScrollWheel, over->window(), WindowPoint(over, NSPoint(20, 20)));
  // With true the deltas count point for point: -45 vertically moves a flipped document's clip
  // origin from 0 to 45.
  e->setScrollingDelta(dx, dy, true);
  return e;
}

// A scroll view over a document, with a scroller along one axis.
template <class Scroll = NSScrollView>
std::shared_ptr<Scroll> Over(NSRect frame, const std::shared_ptr<NSView>& document, bool vertical) {
  // Scroll lets a test put a WheelProbe in place of the plain scroll view. The document is in
  // place before the scroller is switched on.
  auto scroll = std::make_shared<Scroll>(frame);
  scroll->setDocumentView(document);
  if (vertical)
    scroll->setHasVerticalScroller(true);
  else
    scroll->setHasHorizontalScroller(true);
  return scroll;
}

class ScrollTest : public ::testing::Test {
 protected:
  void TearDown() override { CloseAllWindows(); }
  // The height of 300 matters to the wheel test, which uses it to turn a height above the window's
  // bottom into a Qt position.
  std::shared_ptr<NSWindow> host(const std::shared_ptr<NSView>& view) { return HostWindow(view, NSSize(400, 300)); }
};

}  // namespace

TEST_F(ScrollTest, ScrollPointMovesTheClipOriginWithinTheDocument) {
  auto scroll = std::make_shared<NSScrollView>(NSRect(10, 10, 100, 100));
  auto doc = std::make_shared<NSView>(NSRect(0, 0, 300, 100));
  scroll->setDocumentView(doc);
  auto window = host(scroll);
  doc->scrollPoint(NSPoint(50, 0));
  EXPECT_EQ(scroll->contentView()->bounds().origin, NSPoint(50, 0));
  EXPECT_EQ(scroll->documentVisibleRect(), NSRect(50, 0, 100, 100));
  // Both axes are clamped. The furthest x is 300 - 100 = 200, and the document is exactly as high
  // as the clip, so y can be nothing but 0.
  doc->scrollPoint(NSPoint(1000, -40));
  EXPECT_EQ(scroll->contentView()->bounds().origin, NSPoint(200, 0));
  // The document's widget follows the scroll position.
  EXPECT_EQ(WidgetOf(doc)->geometry().x(), -200);
  // The visible part is x 200 to 300, so the clip moves left just far enough to start at 10. The
  // next rectangle, 20 to 40, already lies within 10 to 110, so nothing moves and the call returns
  // false.
  EXPECT_TRUE(doc->scrollRectToVisible(NSRect(10, 0, 20, 20)));
  EXPECT_EQ(scroll->contentView()->bounds().origin, NSPoint(10, 0));
  EXPECT_FALSE(doc->scrollRectToVisible(NSRect(20, 0, 20, 20)));
  EXPECT_EQ(doc->enclosingScrollView(), scroll.get());
}

TEST_F(ScrollTest, LegacyScrollersTakeFifteenPointsInsideTheViewAndOverlayScrollersNone) {
  struct Case {
    bool vertical, horizontal;
    NSScrollerStyle style;
    bool autohides;
    NSSize doc;
    // The expected clip is 200 less 15 for each legacy scroller shown. With autohiding, the 100 by
    // 900 document overflows in height alone, so just the width shrinks to 185; the 100 by 100
    // document fits and keeps the full 200 by 200.
    NSSize clip;
  } cases[] = {
      {true, false, NSScrollerStyleLegacy, false, {300, 900}, {185, 200}},
      {false, true, NSScrollerStyleLegacy, false, {900, 100}, {200, 185}},
      {true, true, NSScrollerStyleLegacy, false, {900, 900}, {185, 185}},
      {true, true, NSScrollerStyleOverlay, false, {900, 900}, {200, 200}},
      {true, true, NSScrollerStyleLegacy, true, {100, 900}, {185, 200}},
      {true, true, NSScrollerStyleLegacy, true, {100, 100}, {200, 200}},
  };
  for (const auto& c : cases) {
    auto scroll = std::make_shared<NSScrollView>(NSRect(0, 0, 200, 200));
    scroll->setDocumentView(std::make_shared<NSView>(NSRect(NSZeroPoint, c.doc)));
    scroll->setHasVerticalScroller(c.vertical);
    scroll->setHasHorizontalScroller(c.horizontal);
    scroll->setAutohidesScrollers(c.autohides);
    scroll->setScrollerStyle(c.style);
    EXPECT_EQ(scroll->contentSize(), c.clip) << c.vertical << c.horizontal << c.style << c.autohides;
    // The frame is checked only where the vertical scroller is sure to be shown and to take up
    // space. Its height follows the clip, so it is 185 where a horizontal scroller lies below it.
    if (c.vertical && !c.autohides && c.style == NSScrollerStyleLegacy) {
      EXPECT_EQ(scroll->verticalScroller()->frame(), NSRect(185, 0, 15, c.clip.height));
    }
  }
}

TEST_F(ScrollTest, ScrollersFollowThePositionFromTheTopOfTheDocument) {
  struct Case {
    bool flippedDocument;
    // Both cases start at clip origin y 0. That is the top of a flipped document, value 0, but the
    // bottom of an unflipped one, value 1.
    double initialValue;
  } cases[] = {{true, 0.0}, {false, 1.0}};
  for (const auto& c : cases) {
    // The width of 85 is what the 15 point scroller leaves of 100, so only the height is scrolled.
    auto doc = c.flippedDocument ? std::static_pointer_cast<NSView>(std::make_shared<FlippedView>(NSRect(0, 0, 85, 400)))
                                 : std::make_shared<NSView>(NSRect(0, 0, 85, 400));
    auto scroll = Over(NSRect(0, 0, 100, 100), doc, true);
    NSScroller* scroller = scroll->verticalScroller();
    EXPECT_EQ(scroll->contentView()->isFlipped(), c.flippedDocument);
    // The knob's share is the visible part of the document: 100 / 400.
    EXPECT_DOUBLE_EQ(scroller->knobProportion(), 0.25);
    EXPECT_DOUBLE_EQ(scroller->doubleValue(), c.initialValue);
    EXPECT_EQ(scroller->usableParts(), NSAllScrollerParts);
    doc->scrollPoint(NSPoint(0, 150));
    // Origin 150 is half of the 300 points of travel (400 - 100), so counting from either end
    // gives the same value.
    EXPECT_DOUBLE_EQ(scroller->doubleValue(), c.flippedDocument ? 0.5 : 0.5);
    // A shorter document keeps the view inside it; one that fits leaves
    // nothing to scroll.
    doc->setFrameSize(NSSize(85, 200));
    // The furthest origin is now 200 - 100, so the old position of 150 is pulled back to 100.
    EXPECT_EQ(scroll->contentView()->bounds().origin.y, 100);
    doc->setFrameSize(NSSize(85, 50));
    EXPECT_EQ(scroll->contentView()->bounds().origin.y, 0);
    EXPECT_EQ(scroller->usableParts(), NSNoScrollerParts);
  }
}

TEST_F(ScrollTest, TheWheelScrollsByPixelDeltasOrThirtyPointsANotch) {
  auto doc = std::make_shared<FlippedView>(NSRect(0, 0, 185, 1000));
  auto inner = std::make_shared<NSView>(NSRect(10, 10, 50, 50));
  doc->addSubview(inner);
  auto scroll = Over(NSRect(0, 0, 200, 200), doc, true);
  auto window = host(scroll);
  QWidget* target = WidgetOf(window);
  // Qt measures y from the top, so the subtraction converts a height of 150 above the bottom of
  // the 300 point window.
  QPointF at(50, 300 - 150);  // over the scroll view
  auto send = [&](QPoint pixels, QPoint angle) {
    // Qt gives angle deltas in eighths of a degree, 120 to a notch of an ordinary wheel; a null
    // pixel delta means the device reports none.
    QWheelEvent e(at, target->mapToGlobal(at), pixels, angle, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &e);
    Drain();
  };
  send(QPoint(), QPoint(0, -120));  // one notch towards the user: down
  EXPECT_EQ(scroll->contentView()->bounds().origin.y, 30);
  // Using the notch would have given 60; 37 shows that the 7 pixels were used instead and not
  // added to it.
  send(QPoint(0, -7), QPoint(0, -120));  // a pixel delta wins
  EXPECT_EQ(scroll->contentView()->bounds().origin.y, 37);
  // Two notches up are 60 points, more than the 37 available, so the position stops at 0.
  send(QPoint(), QPoint(0, 240));
  EXPECT_EQ(scroll->contentView()->bounds().origin.y, 0);
  // From a view inside the document the event travels up to the scroll view.
  NSApp->sendEvent(Wheel(inner.get(), 0, -45));
  EXPECT_EQ(scroll->contentView()->bounds().origin.y, 45);
}

TEST_F(ScrollTest, AScrollWheelOverrideSeesTheEventFirstAndAnAxisWithoutScrollerGoesOn) {
  auto outerDoc = std::make_shared<FlippedView>(NSRect(0, 0, 285, 1000));
  auto outer = Over<WheelProbe>(NSRect(0, 0, 300, 280), outerDoc, true);
  auto pageDoc = std::make_shared<NSView>(NSRect(0, 0, 800, 185));
  // The page has a scroller along x alone and the outer view along y alone, so each direction has
  // exactly one view that can use it.
  auto page = Over<WheelProbe>(NSRect(0, 0, 200, 200), pageDoc, false);
  outerDoc->addSubview(page);
  auto window = host(outer);

  page->passOn = false;
  NSApp->sendEvent(Wheel(pageDoc.get(), -20, 0));
  ASSERT_EQ(page->seenAt.size(), 1u);
  EXPECT_EQ(page->contentView()->bounds().origin.x, 0);  // the override kept it
  page->passOn = true;
  NSApp->sendEvent(Wheel(pageDoc.get(), -20, 0));
  EXPECT_EQ(page->contentView()->bounds().origin.x, 20);
  // The first event was kept by the override and the second was used up along x, so neither
  // reached the outer view.
  EXPECT_TRUE(outer->seenAt.empty());
  // Vertical movement over the page scrolls the view around it.
  NSApp->sendEvent(Wheel(pageDoc.get(), 0, -60));
  EXPECT_EQ(page->contentView()->bounds().origin.x, 20);
  ASSERT_EQ(outer->seenAt.size(), 1u);
  EXPECT_EQ(outer->contentView()->bounds().origin.y, 60);
}

TEST_F(ScrollTest, AReplacedScrollerDrawsItsKnobWhileThereIsSomethingToScroll) {
  auto doc = std::make_shared<NSView>(NSRect(0, 0, 300, 85));
  auto scroll = Over(NSRect(0, 0, 100, 100), doc, false);
  auto scroller = std::make_shared<RecordingScroller>();
  scroller->vertical = false;
  scroll->setHorizontalScroller(scroller);
  scroll->setScrollerStyle(NSScrollerStyleLegacy);
  EXPECT_FALSE(scroller->isVertical());
  // The document leaves the scroller its 15 points along the edge, from 100 - 15 = 85, over the
  // full width.
  EXPECT_EQ(scroller->frame(), NSRect(0, 85, 100, 15));
  auto window = host(scroll);
  // Cleared because hosting the view may already have painted the knob; the count must come from
  // Record alone.
  scroller->knobs = 0;
  auto ops = Record(scroller.get());
  EXPECT_EQ(scroller->knobs, 1);
  auto paths = OpsOfKind(ops, ws::DrawOp::Kind::FillPath);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_TRUE(SameColor(paths[0].color, 37, 37, 40));
  // The knob is a third of the 100 point slot (100 / 300), in whole points 33. Scrolled to the end
  // at 200 it starts at 100 - 33 = 67.
  EXPECT_EQ(scroller->rectForPart(NSScrollerKnob), NSRect(0, 0, 33, 15));
  doc->scrollPoint(NSPoint(200, 0));
  EXPECT_EQ(scroller->rectForPart(NSScrollerKnob), NSRect(67, 0, 33, 15));
  QImage grab = Grab(scroller.get());
  // The point is the middle of the knob at 67 to 100, clear of the 3 point inset and the rounded
  // corners.
  EXPECT_EQ(PixelAt(grab, scroller.get(), NSPoint(83, 7)), QColor(37, 37, 40));

  // At 90 points wide the document fits the 100 point clip, so there is no knob to draw.
  doc->setFrameSize(NSSize(90, 85));
  scroller->knobs = 0;
  Record(scroller.get());
  EXPECT_EQ(scroller->knobs, 0);
  EXPECT_EQ(scroller->usableParts(), NSNoScrollerParts);
}

TEST_F(ScrollTest, DraggingTheKnobAndClickingTheSlotScroll) {
  auto doc = std::make_shared<FlippedView>(NSRect(0, 0, 85, 400));
  auto scroll = Over(NSRect(0, 0, 100, 100), doc, true);
  auto window = host(scroll);
  NSScroller* scroller = scroll->verticalScroller();
  NSRect knob = scroller->rectForPart(NSScrollerKnob);
  EXPECT_EQ(knob, NSRect(0, 0, 15, 25));
  MouseDown(scroller, NSPoint(7, 10));
  // The knob is 25 long in a slot of 100, so its 75 points of travel stand for 300 of the
  // document, 4 to each. Dragging from 10 to 47.5 moves it 37.5 and scrolls 150.
  MouseDragged(scroller, NSPoint(7, 47.5), 0, 37.5);
  MouseUp(scroller, NSPoint(7, 47.5));
  EXPECT_EQ(scroll->contentView()->bounds().origin.y, 150);
  // The knob now covers 37.5 to 62.5. A page is 90 points, keeping 10 of the 100 visible ones in
  // view: 150 + 90 = 240.
  ClickAt(scroller, NSPoint(7, 95));  // below the knob: a page down
  EXPECT_EQ(scroll->contentView()->bounds().origin.y, 240);
  // At 240 the knob covers 60 to 85, so 2 is above it and one page back gives 240 - 90 = 150.
  ClickAt(scroller, NSPoint(7, 2));  // above: a page up
  EXPECT_EQ(scroll->contentView()->bounds().origin.y, 150);
}

TEST_F(ScrollTest, TheClipViewDrawsTheBackgroundBehindTheDocument) {
  auto scroll = std::make_shared<NSScrollView>(NSRect(0, 0, 100, 100));
  scroll->setDocumentView(std::make_shared<NSView>(NSRect(0, 0, 50, 50)));
  scroll->setBackgroundColor(NSColor::blackColor());
  auto window = host(scroll);
  QImage grab = Grab(scroll.get());
  // The point lies outside the 50 by 50 document whichever way y runs, so the colour there comes
  // from the background.
  EXPECT_EQ(PixelAt(grab, scroll.get(), NSPoint(80, 80)), QColor(0, 0, 0));
  scroll->setDrawsBackground(false);
  EXPECT_TRUE(OpsOfKind(Record(scroll->contentView(), false), ws::DrawOp::Kind::FillRect).empty());
}
