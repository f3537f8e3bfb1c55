// Knobs, faders and pans: which filmstrip frame a knob draws, where caps and
// tracks go, how drags move the value, and that nothing moves until the
// owner answers.
#include <cmath>
#include <limits>

#include "ControlFixtures.h"
#include "ControlTestSupport.h"

using namespace ws::test;
using namespace control_tests;
using namespace control_fixtures;
using Kind = ws::DrawOp::Kind;

namespace {

// NaN compares unequal to everything, itself included, so a stored one has to be checked with
// std::isnan rather than for equality.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Gives each test a host to place sliders in and one listener shared by the sliders it makes. The
// listener's values therefore mix the reports of all of them in order of arrival, and a test that
// counts reports clears the list or counts from the start.
class SliderTest : public ::testing::Test {
 protected:
  // The offset is the height of one frame in the strip. Tests pass other strips and offsets to
  // reach the cases where no whole frame fits.
  std::shared_ptr<CustomSlider> knob(const char* strip = kFilmstrip, int offset = kFilmstripFrame) {
    return host.add(std::make_shared<CustomSlider>(NSRect(20, 20, kFilmstripWidth, kFilmstripFrame), strip, offset,
                                                   listener.get()));
  }
  // The source rectangle of the filmstrip frame the knob draws.
  static NSRect Source(CustomSlider* k) {
    auto images = Ops(k, Kind::Image);
    // An ASSERT cannot be used in a function that returns a value, so a missing image is reported
    // here and the empty rectangle below keeps the code from indexing an empty list.
    EXPECT_GE(images.size(), 1u);
    return images.empty() ? NSRect() : images[0].fromRect;
  }
  Host host;
  std::shared_ptr<SliderListener> listener = std::make_shared<SliderListener>();
};

}  // namespace

// The strip is 3200 high with frames of 50, hence 64 positions. Value 0 takes the topmost source
// at 63 * 50 = 3150 and value 1 the bottom one at 0. The expected frames agree with (1 - value) *
// 63 rounded: 0.5 gives 31.5 and frame 32, 0.25 gives 47.25 and frame 47.
TEST_F(SliderTest, AKnobDrawsTheFilmstripFrameOfItsShownValue) {
  auto k = knob();
  EXPECT_EQ(k->positions, 64);
  struct Case {
    double ui;
    CGFloat sourceY;
    int frame;
  } cases[] = {{0, 3150, 63}, {0.5, 1600, 32}, {1, 0, 0}, {0.25, 2350, 47}};
  for (const auto& c : cases) {
    k->setUIValue(c.ui);
    EXPECT_EQ(Source(k.get()), NSRect(0, c.sourceY, kFilmstripWidth, kFilmstripFrame)) << c.ui;
    EXPECT_EQ(Ops(k.get(), Kind::Image)[0].rect, NSRect(0, 0, kFilmstripWidth, kFilmstripFrame));
    // On screen: the frame's own colour (away from the drawn text).
    QColor pixel = PixelAt(Grab(k.get()), k.get(), NSPoint(2, 2));
    auto want = FilmstripFrameColor(c.frame);
    // One step of tolerance per channel allows for rounding on the way to the screen.
    EXPECT_NEAR(pixel.red(), want[0], 1) << c.ui;
    EXPECT_NEAR(pixel.green(), want[1], 1) << c.ui;
    EXPECT_NEAR(pixel.blue(), want[2], 1) << c.ui;
  }
}

TEST_F(SliderTest, OutOfRangeValuesShortStripsAndNoFrameHeightDrawWithinTheImage) {
  auto k = knob();
  // Only the drawing is clamped: 1.5 shows the frame of 1 and -3 the frame of 0, while the stored
  // number stays as it was given.
  k->setUIValue(1.5);
  EXPECT_EQ(Source(k.get()).origin.y, 0);
  EXPECT_DOUBLE_EQ(k->value, 1.5);  // stored as given
  k->setUIValue(-3);
  EXPECT_EQ(Source(k.get()).origin.y, 3150);
  k->setUIValue(kNaN);
  EXPECT_EQ(Source(k.get()).origin.y, 3150);  // drawn as 0
  EXPECT_TRUE(std::isnan(k->uiValue));

  // A frame height of zero or less cannot divide the strip, so the knob has a single position and
  // draws the whole 3200-high picture at any value.
  auto whole = knob(kFilmstrip, 0);
  EXPECT_EQ(whole->positions, 1);
  whole->setUIValue(0.3);
  EXPECT_EQ(Source(whole.get()), NSRect(0, 0, kFilmstripWidth, 3200));
  auto negative = knob(kFilmstrip, -5);
  EXPECT_EQ(Source(negative.get()), NSRect(0, 0, kFilmstripWidth, 3200));

  // The strip is 40 high, less than one frame of 50. The count must still come out as 1, not 0,
  // and the source must start at 0 for every value tried, NaN included.
  auto shortStrip = knob(kShortStrip, 50);
  EXPECT_EQ(shortStrip->positions, 1);
  for (double ui : {0.0, 0.5, 1.0, kNaN}) {
    shortStrip->setUIValue(ui);
    EXPECT_EQ(Source(shortStrip.get()).origin.y, 0);
  }
  Grab(shortStrip.get());  // draws without harm

  auto missing = knob("no-such-filmstrip", 50);
  EXPECT_FALSE(missing->capImage);
  EXPECT_EQ(missing->positions, 1);
  EXPECT_TRUE(Ops(missing.get(), Kind::Image).empty());
  // A graphic set later replaces the missing one and the positions are worked out again: 3200 /
  // 100 = 32.
  missing->setSliderGraphic(kFilmstrip, 100);
  EXPECT_EQ(missing->positions, 32);
  EXPECT_EQ(missing->offset, 100);
}

TEST_F(SliderTest, AKnobWithoutAReadOutDrawsItsTextAndItsHighlightWhenSelected) {
  auto k = knob();
  k->setStringValue("-12.5");
  auto texts = Ops(k.get(), Kind::Text);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].text, "-12.5");
  EXPECT_EQ(texts[0].rect, NSRect(0, 20, kFilmstripWidth, 13));
  EXPECT_EQ(texts[0].fontName, "Helvetica Bold");
  EXPECT_EQ(texts[0].fontSize, 11);
  EXPECT_TRUE(SameColor(texts[0].color, 255, 255, 255));
  EXPECT_EQ(texts[0].alignment, NSTextAlignmentCenter);
  EXPECT_EQ(Ops(k.get(), Kind::Image).size(), 1u);
  // The ring is a second image over the same rectangle, drawn after the knob's frame so that it
  // lies on top.
  k->selected = true;
  auto images = Ops(k.get(), Kind::Image);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[1].imageName, "orange-highlight-ring-standard");
  EXPECT_EQ(images[1].rect, NSRect(0, 0, kFilmstripWidth, kFilmstripFrame));
}

// Ten points of vertical movement are worth 0.05, so 200 points cover the full range, and a
// negative deltaY raises the value. The result is clamped: 0.99 + 0.05 ends at 1 and 0.5 - 1 at 0.
// A NaN start counts as 0, which gives 0.05.
TEST_F(SliderTest, DragsMoveTheValueByTheVerticalLawAndClampIt) {
  auto k = knob();
  struct Case {
    double from;
    CGFloat deltaY;
    double to;
  } cases[] = {{0.5, -10, 0.55}, {0.5, 200, 0}, {0.99, -10, 1}, {0.5, 10, 0.45}, {0.01, 10, 0}, {kNaN, -10, 0.05}};
  for (const auto& c : cases) {
    // Written straight to the field, since a drag starts from value and not from the shown
    // uiValue.
    k->value = c.from;
    listener->values.clear();
    MouseDown(k.get(), NSPoint(5, 5));
    MouseDragged(k.get(), NSPoint(5, 5), 0, c.deltaY);
    MouseUp(k.get(), NSPoint(5, 5));
    EXPECT_DOUBLE_EQ(k->value, c.to) << c.from << " " << c.deltaY;
    ASSERT_EQ(listener->values.size(), 2u);  // the press, then the drag
    EXPECT_DOUBLE_EQ(listener->values[1], c.to);
  }
}

// The knob keeps two numbers: value, which drags change at once, and uiValue, which is what it
// draws and which only setUIValue moves here. A drag of -0.6 adds 0.6 / 200 = 0.003 to value,
// while the picture waits for the owner.
TEST_F(SliderTest, APressReportsOnceAndNothingMovesUntilTheOwnerAnswers) {
  auto k = knob();
  k->setUIValue(0.5);
  MouseDown(k.get(), NSPoint(5, 5));
  ASSERT_EQ(listener->values.size(), 1u);
  EXPECT_DOUBLE_EQ(listener->values[0], 0.5);
  MouseDragged(k.get(), NSPoint(5, 5), 0, -0.6);
  MouseUp(k.get(), NSPoint(5, 5));
  EXPECT_DOUBLE_EQ(k->value, 0.503);
  EXPECT_DOUBLE_EQ(k->uiValue, 0.5);
  EXPECT_EQ(Source(k.get()).origin.y, 1600);  // still the frame of 0.5
  k->setUIValue(0.5);                          // the owner echoes the shown value
  // An echo of the number already shown must not overwrite value, or small drag steps such as this
  // 0.003 would be lost each time the owner answered.
  EXPECT_DOUBLE_EQ(k->value, 0.503);
  k->setUIValue(0.6);
  EXPECT_DOUBLE_EQ(k->value, 0.6);
  EXPECT_DOUBLE_EQ(k->uiValue, 0.6);
  EXPECT_EQ(listener->values.size(), 2u);  // setUIValue reports nothing

  // A right click neither changes nor reports.
  RightClick(k.get());
  EXPECT_DOUBLE_EQ(k->value, 0.6);
  EXPECT_EQ(listener->values.size(), 2u);
}

TEST_F(SliderTest, AListenerThatIsGoneHearsNothing) {
  auto k = knob();
  // The knob was given a plain pointer to the listener, yet it must notice that the object is
  // gone. The drag itself still works and takes the value from 0 to 0.05.
  listener.reset();
  MouseDown(k.get(), NSPoint(5, 5));
  MouseDragged(k.get(), NSPoint(5, 5), 0, -10);
  EXPECT_DOUBLE_EQ(k->value, 0.05);
}

// The cap can travel 165 - 40 = 125 points, so 0.5 puts it at 62.5, cut to 62. The coloured part
// of the track starts at the track's own y of 3 and ends at 62 + 2 = 64, which makes it 61 high.
TEST_F(SliderTest, AFaderCapStandsAtItsValueOverTheTrackColouredUpToIt) {
  auto fader = host.add(std::make_shared<FaderSlider>(NSRect(20, 10, 22, 165), "input-fader-cap-main", 49, listener.get()));
  // The size of this rectangle is the cap's. Its origin is output: drawing writes the cap's
  // current place back into it, as the check on the origin below shows.
  fader->faderRect = NSRect(0, 0, 22, 40);
  fader->backgroundRect = NSRect(8, 3, 6, 150);
  fader->setUIValue(0.5);
  auto images = Ops(fader.get(), Kind::Image);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].rect, NSRect(0, 62, 22, 40));
  EXPECT_EQ(images[0].imageName, "input-fader-cap-main");
  EXPECT_TRUE(Ops(fader.get(), Kind::FillRect).empty());  // black: no fill
  EXPECT_EQ(fader->faderRect.origin, NSPoint(0, 62));

  fader->backgroundColor = NSColor::rgb255(0, 206, 195);
  auto fills = Ops(fader.get(), Kind::FillRect);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].rect, NSRect(8, 3, 6, 61));  // up to y 64, 2 above the cap's lower edge
  EXPECT_TRUE(SameColor(fills[0].color, 0, 206, 195));

  struct Case {
    double ui;
    CGFloat capY;
  } cases[] = {{0, 0}, {1, 125}, {1.5, 125}, {-1, 0}, {kNaN, 0}};
  for (const auto& c : cases) {
    fader->setUIValue(c.ui);
    EXPECT_EQ(Ops(fader.get(), Kind::Image)[0].rect.origin.y, c.capY) << c.ui;
  }
  // Dragged like a knob.
  fader->value = 0.5;
  MouseDragged(fader.get(), NSPoint(5, 5), 0, -10);  // no press: nothing
  EXPECT_DOUBLE_EQ(fader->value, 0.5);
  MouseDown(fader.get(), NSPoint(5, 50));
  // The sideways 3 points play no part: 20 / 200 = 0.1 is added to 0.5.
  MouseDragged(fader.get(), NSPoint(5, 50), 3, -20);
  MouseUp(fader.get(), NSPoint(5, 50));
  EXPECT_DOUBLE_EQ(fader->value, 0.6);
}

// The cap can travel 60 - 10 = 50 points, so 0.5 puts it at 25. The bar runs between the cap's
// left edge and the centre at 30: at 1 from 30 to 50, at 0 from 0 to 30, and at 0.5 the 5 points
// from 25 to 30. Values outside the range are clamped and NaN is drawn as 0.
TEST_F(SliderTest, APanCapStandsAtItsValueWithTheBarRunningFromTheCentre) {
  Host flipped(NSSize(200, 100), true);
  auto pan = flipped.add(std::make_shared<PanSlider>(NSRect(20, 10, 60, 16), "pan-cap-aux", 16, listener.get()));
  EXPECT_TRUE(pan->isFlipped());
  pan->faderRect = NSRect(0, 0, 10, 16);
  pan->backgroundRect = NSRect(0, 6, 60, 4);
  pan->backgroundColor = NSColor::rgb255(237, 28, 36);
  struct Case {
    double ui;
    NSRect cap;
    NSRect fill;
  } cases[] = {
      {0.5, NSRect(25, 0, 10, 16), NSRect(25, 6, 5, 4)},
      {1, NSRect(50, 0, 10, 16), NSRect(30, 6, 20, 4)},
      {0, NSRect(0, 0, 10, 16), NSRect(0, 6, 30, 4)},
      {2, NSRect(50, 0, 10, 16), NSRect(30, 6, 20, 4)},
      {kNaN, NSRect(0, 0, 10, 16), NSRect(0, 6, 30, 4)},
  };
  for (const auto& c : cases) {
    pan->setUIValue(c.ui);
    auto images = Ops(pan.get(), Kind::Image);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].rect, c.cap) << c.ui;
    auto fills = Ops(pan.get(), Kind::FillRect);
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0].rect, c.fill) << c.ui;
  }
  // The bar lies under the cap: the cap is drawn last.
  auto ops = Record(pan.get(), false);
  EXPECT_EQ(ops.back().kind, Kind::Image);

  // A pan moves by 0.01 per horizontal point, twice the step of a knob: 10 points take 0.5 to 0.6,
  // and a NaN start counts as 0, so 30 points give 0.3.
  struct Drag {
    double from;
    CGFloat deltaX;
    double to;
  } drags[] = {{0.5, 10, 0.6}, {0.5, -100, 0}, {0.95, 10, 1}, {kNaN, 30, 0.3}};
  for (const auto& d : drags) {
    pan->value = d.from;
    MouseDown(pan.get(), NSPoint(5, 5));
    MouseDragged(pan.get(), NSPoint(5, 5), d.deltaX, -40);  // vertical movement plays no part
    MouseUp(pan.get(), NSPoint(5, 5));
    EXPECT_DOUBLE_EQ(pan->value, d.to) << d.from << " " << d.deltaX;
  }
}

TEST_F(SliderTest, RealQtDragsTurnKnobsFadersAndPans) {
  auto k = knob();
  auto fader = host.add(std::make_shared<FaderSlider>(NSRect(100, 10, 22, 165), "input-fader-cap-main", 49, listener.get()));
  auto pan = host.add(std::make_shared<PanSlider>(NSRect(200, 20, 60, 16), "pan-cap-aux", 16, listener.get()));
  // Knob and fader share the vertical law, so one loop serves both: 10 points up give 0.5 + 0.05.
  for (CustomSlider* s : {k.get(), static_cast<CustomSlider*>(fader.get())}) {
    s->value = 0.5;
    QtPress(s, NSPoint(5, 10));
    QtMove(s, NSPoint(5, 20));  // 10 points up
    QtRelease(s, NSPoint(5, 20));
    Drain();
    EXPECT_DOUBLE_EQ(s->value, 0.55);
  }
  // 20 points to the right at 0.01 each take the pan from 0.5 to 0.7.
  pan->value = 0.5;
  QtPress(pan.get(), NSPoint(10, 5));
  QtMove(pan.get(), NSPoint(30, 5));
  QtRelease(pan.get(), NSPoint(30, 5));
  Drain();
  EXPECT_DOUBLE_EQ(pan->value, 0.7);
}
