// The window system's scroll views: a vertical one and a horizontal one,
// each scrolled part of the way, with the platform's scroller and with a
// replaced scroller that draws its own knob.
#include "Screenshots.h"

using namespace screenshots;

namespace {

// A dark rounded knob on the track's fill, as the applications draw theirs.
class DarkScroller : public NSScroller {
 public:
  explicit DarkScroller(bool vertical) : vertical_(vertical) {}
  // Left empty so that no slot is painted; the track is the black fill from drawRect.
  void drawKnobSlotInRect(const NSRect&, bool) override {}
  void drawKnob() override {
    // The knob is narrowed by 3 on both sides across the track and keeps its full length along it.
    // A vertical track 15 wide gives a knob 9 wide.
    NSRect knob = rectForPart(NSScrollerKnob).insetBy(vertical_ ? 3 : 0, vertical_ ? 0 : 3);
    NSColor::rgb255(37, 37, 40).setFill();
    NSBezierPath::bezierPathWithRoundedRect(knob, 5, 5)->fill();
  }
  void drawRect(const NSRect& dirty) override {
    NSColor::blackColor().setFill();
    NSRectFill(dirty);
    // A scroller with no usable parts has no knob to show, so only the track is painted.
    if (usableParts() != NSNoScrollerParts) drawKnob();
  }

 private:
  bool vertical_;
};

// Rows or columns of numbered blocks.
std::shared_ptr<Canvas> Strip(NSSize size, bool vertical) {
  return std::make_shared<Canvas>(NSRect(NSZeroPoint, size), [vertical](Canvas* c) {
    NSRect b = c->bounds();
    // The division drops any partial block: a length of 600 gives 15 blocks, while 900 gives 22
    // and leaves the last 20 points undrawn.
    int count = static_cast<int>((vertical ? b.size.height : b.size.width) / 40);
    for (int i = 0; i < count; ++i) {
      // Blocks repeat every 40 points but are 39 long, so the background shows as a one-point line
      // between them.
      NSRect cell = vertical ? NSRect(0, i * 40, b.size.width, 39) : NSRect(i * 40, 0, 39, b.size.height);
      (i % 2 ? NSColor::rgb255(62, 62, 66) : NSColor::rgb255(49, 49, 53)).setFill();
      NSRectFill(cell);
      NSColor::rgb255(0, 206, 195).setFill();
      // The accent mark is centred in the 40-point step: 12 before it, 16 of mark, 12 after.
      NSRectFill(vertical ? NSRect(6, i * 40 + 12, 8, 16) : NSRect(i * 40 + 12, 6, 16, 8));
      Caption(std::to_string(i + 1), NSPoint(cell.origin.x + (vertical ? 24 : 10), cell.origin.y + (vertical ? 12 : 20)),
              10, NSColor::whiteColor(), 30);
    }
  });
}

std::shared_ptr<NSScrollView> Scroller(NSRect frame, bool vertical, bool dark) {
  auto scroll = std::make_shared<NSScrollView>(frame);
  scroll->setBackgroundColor(NSColor::blackColor());
  // The document is 15 smaller than the frame across the scrolling direction, leaving room for the
  // scroller. A vertical view 120 wide gets a document 105 wide, so it has nothing to scroll
  // sideways.
  NSSize doc = vertical ? NSSize(frame.size.width - 15, 600) : NSSize(900, frame.size.height - 15);
  scroll->setDocumentView(Strip(doc, vertical));
  if (vertical)
    scroll->setHasVerticalScroller(true);
  else
    scroll->setHasHorizontalScroller(true);
  scroll->setScrollerKnobStyle(NSScrollerKnobStyleLight);
  if (dark) {
    // The flag must match the side the scroller is installed on, since the knob's insets depend on
    // it.
    auto scroller = std::make_shared<DarkScroller>(vertical);
    if (vertical)
      scroll->setVerticalScroller(scroller);
    else
      scroll->setHorizontalScroller(scroller);
  }
  // The legacy style gives the scroller its own strip beside the content instead of laying it over
  // the document, which is what the 15 points are kept for.
  scroll->setScrollerStyle(NSScrollerStyleLegacy);
  return scroll;
}

ScreenshotScene scrollView("scroll-view.png", [] {
  auto root = Backdrop(NSSize(520, 330), "Scroll views: vertical and horizontal, scrolled; platform and replaced scrollers");
  root->addSubview(Label("Vertical, replaced scroller", NSPoint(20, 34)));
  auto v1 = Scroller(NSRect(20, 50, 120, 260), true, true);
  root->addSubview(v1);
  root->addSubview(Label("Vertical, platform scroller", NSPoint(160, 34)));
  auto v2 = Scroller(NSRect(160, 50, 120, 260), true, false);
  root->addSubview(v2);
  root->addSubview(Label("Horizontal, replaced scroller", NSPoint(300, 34)));
  auto h1 = Scroller(NSRect(300, 50, 200, 100), false, true);
  root->addSubview(h1);
  root->addSubview(Label("Horizontal, platform scroller", NSPoint(300, 174)));
  auto h2 = Scroller(NSRect(300, 190, 200, 100), false, false);
  root->addSubview(h2);
  // With 260 of 600 points visible the vertical range is 340, so 170 puts this view halfway and
  // 340 puts the next one at its end.
  v1->documentView()->scrollPoint(NSPoint(0, 170));
  v2->documentView()->scrollPoint(NSPoint(0, 340));
  // With 200 of 900 points visible the horizontal range is 700, so 300 stops partway and 700
  // reaches the end, where the undrawn 20 points are in view.
  h1->documentView()->scrollPoint(NSPoint(300, 0));
  h2->documentView()->scrollPoint(NSPoint(700, 0));
  return Shoot(root);
});

}  // namespace
