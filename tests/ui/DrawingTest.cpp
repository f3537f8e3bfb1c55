// Drawing: fills, images and text in plain and flipped views, the recorder,
// paths and arcs.
#include <unistd.h>

#include <functional>

#include <QDir>
#include <QFile>
#include <QImage>

#include "ViewFixtures.h"

using namespace ws::test;

// Draws whatever the test gives it.
class DrawView : public NSView {
 public:
  DrawView(const NSRect& frame, bool flipped, std::function<void(NSView*)> draw)
      : NSView(frame), flipped_(flipped), draw_(std::move(draw)) {}
  bool isFlipped() const override { return flipped_; }
  void drawRect(const NSRect&) override { draw_(this); }

 private:
  bool flipped_;
  std::function<void(NSView*)> draw_;
};

class DrawingTest : public ::testing::Test {
 protected:
  void TearDown() override { CloseAllWindows(); }
  QImage grabOf(const std::shared_ptr<NSView>& view) {
    auto host = HostWindow(view, NSSize(view->frame().size.width + 20, view->frame().size.height + 20));
    return Grab(view.get());
  }
};

TEST_F(DrawingTest, FillsBlendSourceOverAndNegativeSizesFillTheirStandardForm) {
  auto view = std::make_shared<DrawView>(NSRect(0, 0, 40, 20), false, [](NSView*) {
    NSColor::whiteColor().setFill();
    NSRectFill(NSRect(0, 0, 40, 20));
    NSColor(0, 0, 0, 0.5).setFill();
    NSRectFill(NSRect(20, 0, -10, 20));  // covers x 10-20
  });
  QImage image = grabOf(view);
  EXPECT_EQ(PixelAt(image, view.get(), NSPoint(5, 10)), QColor(255, 255, 255));
  QColor blended = PixelAt(image, view.get(), NSPoint(15, 10));
  EXPECT_NEAR(blended.red(), 127, 2);
  EXPECT_EQ(blended.alpha(), 255);
  EXPECT_EQ(PixelAt(image, view.get(), NSPoint(25, 10)), QColor(255, 255, 255));
  auto ops = Record(view.get());
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[1].rect, NSRect(10, 0, 10, 20));
  EXPECT_EQ(ops[1].operation, NSCompositingOperationSourceOver);
}

TEST_F(DrawingTest, ImagesComeOutUprightInPlainAndFlippedViews) {
  auto halves = NSImage::imageNamed("halves");  // top half red, bottom half blue
  ASSERT_TRUE(halves);
  for (bool flipped : {false, true}) {
    auto view = std::make_shared<DrawView>(NSRect(0, 0, 20, 20), flipped,
                                           [&](NSView*) { halves->drawInRect(NSRect(0, 0, 20, 20)); });
    QImage image = grabOf(view);
    EXPECT_EQ(image.pixelColor(10, 2), QColor(Qt::red)) << "flipped " << flipped;
    EXPECT_EQ(image.pixelColor(10, 17), QColor(Qt::blue)) << "flipped " << flipped;
    CloseAllWindows();
  }
}

TEST_F(DrawingTest, SourceRectanglesCountFromTheImagesBottom) {
  auto strip = NSImage::imageNamed("strip");  // 8 x 20: top frame white, bottom frame black
  ASSERT_TRUE(strip);
  auto view = std::make_shared<DrawView>(NSRect(0, 0, 8, 10), false, [&](NSView*) {
    strip->drawInRect(NSRect(0, 0, 8, 10), NSRect(0, 10, 8, 10), NSCompositingOperationSourceOver, 1.0, true);
  });
  QImage image = grabOf(view);
  EXPECT_EQ(image.pixelColor(4, 5), QColor(Qt::white));  // y 10-20 from the bottom: the top frame
  auto ops = Record(view.get());
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].kind, ws::DrawOp::Kind::Image);
  EXPECT_EQ(ops[0].imageName, "strip");
  EXPECT_EQ(ops[0].fromRect, NSRect(0, 10, 8, 10));
}

// Tall fills and pixel-for-pixel images are drawn in bands (so that Qt
// keeps them on the painting thread); the pixels are those of one draw: a
// half-transparent fill blends each row once, with no row lost or doubled
// at a band's edge, and every row of an image lands on its own row.
TEST_F(DrawingTest, TallFillsAndImagesPaintEachRowOnceAsOneDrawWould) {
  for (bool flipped : {false, true}) {
    SCOPED_TRACE(flipped ? "flipped" : "plain");
    // Edges off whole pixels: rows 2 up to 253 are covered.
    auto view = std::make_shared<DrawView>(NSRect(0, 0, 12, 260), flipped, [](NSView*) {
      NSColor::whiteColor().setFill();
      NSRectFill(NSRect(0, 0, 12, 260));
      NSColor(0, 0, 0, 0.5).setFill();
      NSRectFill(NSRect(3, 2.4, 6, 250.3));
    });
    QImage image = grabOf(view);
    const int firstRow = flipped ? 2 : 260 - 253, lastRow = flipped ? 252 : 260 - 3;
    const QColor blended = image.pixelColor(5, firstRow);
    EXPECT_NEAR(blended.red(), 127, 2);
    for (int y = 0; y < 260; ++y) {
      const bool inside = y >= firstRow && y <= lastRow;
      ASSERT_EQ(image.pixelColor(5, y), inside ? blended : QColor(Qt::white)) << "row " << y;
      ASSERT_EQ(image.pixelColor(1, y), QColor(Qt::white)) << "row " << y;
    }
    CloseAllWindows();
  }

  // An opaque image 4 x 300 whose every row has a colour of its own.
  QImage rows(4, 300, QImage::Format_ARGB32);
  for (int y = 0; y < rows.height(); ++y)
    for (int x = 0; x < rows.width(); ++x) rows.setPixelColor(x, y, QColor(y % 256, (y * 7) % 256, y / 256 * 100));
  const QString path = QDir::temp().filePath(QStringLiteral("drawing-test-rows-%1.png").arg(::getpid()));
  ASSERT_TRUE(rows.save(path));
  auto tall = NSImage::imageWithContentsOfFile(path.toStdString());
  QFile::remove(path);
  ASSERT_TRUE(tall);
  for (bool flipped : {false, true}) {
    SCOPED_TRACE(flipped ? "flipped" : "plain");
    auto view = std::make_shared<DrawView>(NSRect(0, 0, 10, 320), flipped,
                                           [&](NSView*) { tall->drawInRect(NSRect(2, 10, 4, 300)); });
    QImage image = grabOf(view);
    const int top = flipped ? 10 : 320 - 310;
    for (int y = 0; y < 300; ++y) ASSERT_EQ(image.pixelColor(3, top + y), rows.pixelColor(1, y)) << "row " << y;
    CloseAllWindows();
  }
}

TEST_F(DrawingTest, TextStartsAtTheTopOfItsRectangleUprightAndClipped) {
  NSStringAttributes attributes;
  attributes.font = NSFont::fontWithName("Helvetica", 16);
  attributes.foregroundColor = NSColor::blackColor();
  for (bool flipped : {false, true}) {
    auto view = std::make_shared<DrawView>(NSRect(0, 0, 60, 60), flipped, [&](NSView* v) {
      NSColor::whiteColor().setFill();
      NSRectFill(v->bounds());
      // A 40-high rectangle in the upper part of the view, text at its top.
      NSRect r = flipped ? NSRect(0, 0, 60, 40) : NSRect(0, 20, 60, 40);
      NSString::drawInRect("HH", r, attributes);
      // Clipped: text in an 8-point band draws nothing below it.
      NSRect band = flipped ? NSRect(0, 50, 60, 8) : NSRect(0, 2, 60, 8);
      NSString::drawInRect("HHHH", band, attributes);
    });
    QImage image = grabOf(view);
    auto inkInRows = [&](int top, int bottom) {
      for (int y = top; y < bottom; ++y)
        for (int x = 0; x < 60; ++x)
          if (image.pixelColor(x, y).lightness() < 128) return true;
      return false;
    };
    EXPECT_TRUE(inkInRows(0, 20)) << "flipped " << flipped;     // glyphs near the top
    EXPECT_FALSE(inkInRows(20, 50)) << "flipped " << flipped;   // nothing under the first line
    EXPECT_TRUE(inkInRows(50, 58)) << "flipped " << flipped;    // the band's clipped text
    EXPECT_FALSE(inkInRows(58, 60)) << "flipped " << flipped;
    // The first line starts at the rectangle's top, not its bottom.
    int firstInk = -1;
    for (int y = 0; y < 20 && firstInk < 0; ++y)
      for (int x = 0; x < 60; ++x)
        if (image.pixelColor(x, y).lightness() < 128) {
          firstInk = y;
          break;
        }
    EXPECT_LT(firstInk, 8) << "flipped " << flipped;
    CloseAllWindows();
  }
}

TEST_F(DrawingTest, ANullFontDrawsInNimbusSans) {
  auto view = std::make_shared<DrawView>(NSRect(0, 0, 60, 20), false, [](NSView* v) {
    NSString::drawInRect("ø", v->bounds(), NSStringAttributes{});
  });
  auto ops = Record(view.get());
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].text, "ø");
  EXPECT_EQ(ResolvedFamily(*NSFont::fontWithName("Helvetica", 12)), "Nimbus Sans");
  EXPECT_TRUE(IsVaried(grabOf(view)));
}

TEST_F(DrawingTest, PathsKeepTheirArcsAndFillInTheViewsOrientation) {
  NSBezierPath path;
  path.moveToPoint(NSPoint(0, 0));
  path.appendBezierPathWithArcWithCenter(NSPoint(35, 5), 5, 270, 360);
  path.lineToPoint(NSPoint(40, 30));
  ASSERT_EQ(path.elementCount(), 3);
  EXPECT_EQ(path.elements()[1].kind, NSBezierPath::Element::Arc);
  EXPECT_EQ(path.elements()[1].center, NSPoint(35, 5));
  EXPECT_NEAR(path.currentPoint().x, 40, 1e-9);
  EXPECT_NEAR(path.currentPoint().y, 30, 1e-9);
  // A quarter disc in the lower right of a plain view.
  auto view = std::make_shared<DrawView>(NSRect(0, 0, 40, 40), false, [](NSView*) {
    auto disc = NSBezierPath::bezierPath();
    disc->moveToPoint(NSPoint(40, 0));
    disc->appendBezierPathWithArcWithCenter(NSPoint(40, 0), 30, 90, 180);
    disc->closePath();
    NSColor::greenColor().setFill();
    disc->fill();
  });
  QImage image = grabOf(view);
  EXPECT_EQ(PixelAt(image, view.get(), NSPoint(35, 5)), QColor(Qt::green));
  EXPECT_NE(PixelAt(image, view.get(), NSPoint(35, 35)), QColor(Qt::green));
  EXPECT_NE(PixelAt(image, view.get(), NSPoint(5, 5)), QColor(Qt::green));
}

TEST_F(DrawingTest, RecordedOperationsFollowTranslationsAndSavedStates) {
  auto view = std::make_shared<DrawView>(NSRect(0, 0, 50, 50), true, [](NSView*) {
    NSGraphicsContext::saveGraphicsState();
    NSAffineTransform t;
    t.translateXBy(10, 20);
    t.concat();
    NSColor::redColor().set();
    NSRectFill(NSRect(0, 0, 5, 5));
    NSGraphicsContext::restoreGraphicsState();
    NSRectFill(NSRect(0, 0, 5, 5));
  });
  auto ops = Record(view.get());
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].rect, NSRect(10, 20, 5, 5));
  EXPECT_EQ(ops[1].rect, NSRect(0, 0, 5, 5));
  EXPECT_EQ(ops[1].color, NSColor::blackColor());  // the colour was restored too
}
