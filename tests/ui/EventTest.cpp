// Mouse input: hit testing, capture by the pressed view, click counting,
// drag deltas, monitors, tracking areas, first mouse and window dragging.
#include <QApplication>
#include <QMouseEvent>
#include <QTest>

#include "ViewFixtures.h"

using namespace ws::test;

class MouseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    probe = std::make_shared<EventProbe>(NSRect(10, 10, 50, 50));
    other = std::make_shared<EventProbe>(NSRect(100, 10, 50, 50));
    auto content = std::make_shared<NSView>(NSRect(0, 0, 200, 100));
    content->addSubview(probe);
    content->addSubview(other);
    window = std::make_shared<NSWindow>(NSRect(100, 100, 200, 100), NSWindowStyleMaskTitled);
    window->setContentView(content);
    window->makeKeyAndOrderFront(nullptr);
    Drain();
  }
  void TearDown() override { CloseAllWindows(); }
  std::shared_ptr<EventProbe> probe, other;
  std::shared_ptr<NSWindow> window;
};

TEST_F(MouseTest, DragsAndTheReleaseGoToThePressedView) {
  MouseDown(probe.get(), NSPoint(5, 5));
  MouseDragged(other.get(), NSPoint(5, 5), 4, -3);
  MouseUp(other.get(), NSPoint(5, 5));
  EXPECT_EQ(probe->types(), (std::vector<NSEventType>{NSEventTypeLeftMouseDown, NSEventTypeLeftMouseDragged,
                                                      NSEventTypeLeftMouseUp}));
  EXPECT_TRUE(other->seen.empty());
  EXPECT_EQ(probe->seen[1].location, NSPoint(95, 5));  // in the pressed view's coordinates
}

TEST_F(MouseTest, QtInputCountsClicksAndReportsDeltasDownwardPositive) {
  QWidget* w = WidgetOf(window);
  // probe spans window x 10-60, Qt y 40-90 (window 100 high).
  QTest::mousePress(w, Qt::LeftButton, {}, QPoint(20, 80));
  QTest::mouseMove(w, QPoint(23, 86));
  QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(23, 86));
  QTest::mousePress(w, Qt::LeftButton, {}, QPoint(22, 82));  // within 4 points and the interval
  QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(22, 82));
  Drain();
  ASSERT_GE(probe->seen.size(), 5u);
  EXPECT_EQ(probe->seen[0].type, NSEventTypeLeftMouseDown);
  EXPECT_EQ(probe->seen[0].clickCount, 1);
  EXPECT_EQ(probe->seen[0].location, NSPoint(10, 10));  // window (20, 20), view origin (10, 10)
  EXPECT_EQ(probe->seen[1].type, NSEventTypeLeftMouseDragged);
  EXPECT_DOUBLE_EQ(probe->seen[1].deltaX, 3);
  EXPECT_DOUBLE_EQ(probe->seen[1].deltaY, 6);  // the pointer moved down
  EXPECT_EQ(probe->seen[3].clickCount, 2);
  EXPECT_EQ(probe->seen[4].clickCount, 2);

  probe->seen.clear();
  QTest::mousePress(w, Qt::LeftButton, {}, QPoint(40, 60));  // 15+ points away: a new click
  QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(40, 60));
  Drain();
  ASSERT_EQ(probe->seen.size(), 2u);
  EXPECT_EQ(probe->seen[0].clickCount, 1);
}

TEST_F(MouseTest, QtEventsSentToAViewsWidgetTakeTheSameRoad) {
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                    Qt::AltModifier);
  QApplication::sendEvent(WidgetOf(probe), &press);
  ASSERT_EQ(probe->seen.size(), 1u);
  EXPECT_EQ(probe->seen[0].location, NSPoint(5, 45));  // Qt (5, 5) from the top of a 50-high view
  EXPECT_EQ(probe->seen[0].flags, NSEventModifierFlagOption);
}

TEST_F(MouseTest, LocalMonitorsSeeEventsFirstAndMaySwallowOrReplaceThem) {
  int seen = 0;
  auto monitor = NSEvent::addLocalMonitorForEventsMatchingMask(
      NSEventMaskLeftMouseDown, [&](const std::shared_ptr<NSEvent>& e) -> std::shared_ptr<NSEvent> {
        ++seen;
        return seen == 1 ? nullptr : e;
      });
  MouseDown(probe.get(), NSPoint(5, 5));
  MouseUp(probe.get(), NSPoint(5, 5));
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(probe->seen.empty());  // the press was swallowed, so its release has no view
  MouseDown(probe.get(), NSPoint(5, 5));
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(probe->seen.back().type, NSEventTypeLeftMouseDown);
  NSEvent::removeMonitor(monitor);
  MouseDown(probe.get(), NSPoint(5, 5));
  EXPECT_EQ(seen, 2);
}

TEST_F(MouseTest, MouseMovedReachesMonitorsAlwaysAndTheFirstResponderOnlyWhenAccepted) {
  int monitored = 0;
  auto monitor = NSEvent::addLocalMonitorForEventsMatchingMask(NSEventMaskMouseMoved, [&](const std::shared_ptr<NSEvent>& e) {
    ++monitored;
    return e;
  });
  probe->acceptsFirst = true;
  window->makeFirstResponder(probe.get());
  MouseMoved(window.get(), NSPoint(150, 50));
  EXPECT_EQ(monitored, 1);
  EXPECT_TRUE(probe->seen.empty());
  window->setAcceptsMouseMovedEvents(true);
  MouseMoved(window.get(), NSPoint(150, 50));  // over the other view: the first responder still gets it
  EXPECT_EQ(monitored, 2);
  ASSERT_EQ(probe->seen.size(), 1u);
  EXPECT_EQ(probe->seen[0].type, NSEventTypeMouseMoved);
  NSEvent::removeMonitor(monitor);
}

TEST_F(MouseTest, TheKeyWindowsFirstResponderFollowsThePointerOverOtherWindows) {
  probe->acceptsFirst = true;
  window->makeFirstResponder(probe.get());
  window->setAcceptsMouseMovedEvents(true);
  auto other = std::make_shared<NSWindow>(NSRect(400, 100, 100, 100), NSWindowStyleMaskTitled);
  other->orderFront();
  MouseMoved(other.get(), NSPoint(10, 10));  // screen (410, 110)
  ASSERT_EQ(probe->seen.size(), 1u);
  EXPECT_EQ(probe->seen[0].type, NSEventTypeMouseMoved);
  EXPECT_EQ(probe->seen[0].location, NSPoint(300, 0));  // window (310, 10), view origin (10, 10)
}

TEST_F(MouseTest, TrackingAreasReportEnteringMovingAndLeaving) {
  probe->addTrackingArea(std::make_shared<NSTrackingArea>(
      NSRect(0, 0, 50, 50), NSTrackingMouseEnteredAndExited | NSTrackingMouseMoved | NSTrackingActiveAlways,
      probe.get()));
  MouseMoved(window.get(), NSPoint(5, 5));    // outside
  MouseMoved(window.get(), NSPoint(20, 20));  // enters
  MouseMoved(window.get(), NSPoint(25, 20));  // moves
  MouseMoved(window.get(), NSPoint(90, 20));  // leaves
  EXPECT_EQ(probe->types(), (std::vector<NSEventType>{NSEventTypeMouseEntered, NSEventTypeMouseMoved,
                                                      NSEventTypeMouseExited}));
  // The rectangle is the one given when the area was made.
  probe->setFrameSize(NSSize(100, 100));
  probe->seen.clear();
  MouseMoved(window.get(), NSPoint(70, 20));
  EXPECT_TRUE(probe->seen.empty());
}

// The click on a window that is not key makes it key and acts on the view
// it lands on, whether or not the view asks for the first click.
TEST_F(MouseTest, TheClickThatActivatesAWindowActsOnItsView) {
  auto second = std::make_shared<NSWindow>(NSRect(400, 100, 100, 100), NSWindowStyleMaskTitled);
  for (bool firstMouse : {false, true}) {
    second->makeKeyAndOrderFront(nullptr);
    ASSERT_FALSE(window->isKeyWindow());
    probe->seen.clear();
    probe->firstMouse = firstMouse;
    ClickAt(probe.get(), NSPoint(5, 5));
    EXPECT_TRUE(window->isKeyWindow());
    EXPECT_EQ(probe->types(), (std::vector<NSEventType>{NSEventTypeLeftMouseDown, NSEventTypeLeftMouseUp}))
        << "first mouse " << firstMouse;
  }
}

TEST_F(MouseTest, APressDragOnANonOpaqueViewMovesAWindowMovableByItsBackground) {
  window->setMovableByWindowBackground(true);
  NSPoint start = window->frame().origin;
  MouseDown(probe.get(), NSPoint(5, 5));
  MouseDragged(probe.get(), NSPoint(25, -5), 20, 10);  // 20 right, 10 down
  MouseUp(probe.get(), NSPoint(25, -5));
  EXPECT_EQ(window->frame().origin, NSPoint(start.x + 20, start.y - 10));
  EXPECT_EQ(probe->types(), (std::vector<NSEventType>{NSEventTypeLeftMouseDown, NSEventTypeLeftMouseUp}));
  // An opaque view keeps its drags.
  probe->opaque = true;
  probe->seen.clear();
  start = window->frame().origin;
  MouseDown(probe.get(), NSPoint(5, 5));
  MouseDragged(probe.get(), NSPoint(25, 5), 20, 0);
  EXPECT_EQ(window->frame().origin, start);
  EXPECT_EQ(probe->seen.back().type, NSEventTypeLeftMouseDragged);
}
