// Image view, image button, dot meter and the image pop-up button.
#include "CustomPopUpButton.h"
#include "ImageViews.h"
#include "ui/Testing.h"

using namespace ws::test;

namespace {
// Records one drawing of the view and passes the recording to OpsOf together with that same view,
// so the tests below can count its operations and index them in drawing order. The result is a
// snapshot: after changing a colour, an image, a mode or a state, a test must call this again to
// see the effect.
ws::DrawRecording Own(const std::shared_ptr<NSView>& view) { return OpsOf(Record(view.get()), view.get()); }
}  // namespace

TEST(CustomImageView, CentresItsImageOnWholePointsOverAClearBackground) {
  auto view = std::make_shared<CustomImageView>(NSRect(0, 0, 34, 30), NSColor::redColor(), "blue-20x15");
  auto ops = Own(view);
  // Asserted, not merely expected, because the lines below index both entries.
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].kind, ws::DrawOp::Kind::FillPath);
  EXPECT_EQ(ops[0].color, NSColor::clearColor());  // the colour argument is not applied
  EXPECT_EQ(ops[1].kind, ws::DrawOp::Kind::Image);
  EXPECT_EQ(ops[1].rect, NSRect(7, 7, 20, 15));  // 17 - 10, 15 - 7.5 cut to 7
  view->backgroundColor = NSColor::redColor();
  EXPECT_EQ(Own(view)[0].color, NSColor::redColor());
  view->setImage("green-10x10");
  // The rectangle follows the new picture's size: 17 - 5 = 12 across and 15 - 5 = 10 up.
  EXPECT_EQ(Own(view)[1].rect, NSRect(12, 10, 10, 10));
  // A name that finds no picture must also drop the earlier one, so the green square may not
  // linger.
  view->setImage("no-such-image");
  ops = Own(view);
  EXPECT_EQ(OpsOfKind(ops, ws::DrawOp::Kind::Image).size(), 0u);
}

// Mode names are matched exactly, case included: "Red" is not "red" and draws nothing. The last
// case returns to "red" after two modes without a dot, which shows that an unknown name does no
// lasting harm.
TEST(DotMeterView, DrawsTheDotItsModeNamesExactly) {
  auto dot = std::make_shared<DotMeterView>();
  EXPECT_EQ(dot->frame(), NSRect(0, 0, 10, 10));
  EXPECT_EQ(dot->mode(), "green");
  struct Case {
    const char* mode;
    const char* image;
  } cases[] = {{"off", "dot-meter-off.png"}, {"green", "dot-meter-green.png"}, {"red", "dot-meter-red.png"},
               {"Red", nullptr},             {"", nullptr},                      {"red", "dot-meter-red.png"}};
  for (const auto& c : cases) {
    dot->setMode(c.mode);
    // Checked for the unknown modes too, since a dot that vanishes needs a repaint as much as one
    // that changes colour.
    EXPECT_TRUE(dot->needsDisplay());
    auto ops = Own(dot);
    if (!c.image) {
      EXPECT_TRUE(ops.empty()) << c.mode;
      continue;
    }
    ASSERT_EQ(ops.size(), 1u) << c.mode;
    EXPECT_EQ(ops[0].imageName, c.image);
    EXPECT_EQ(ops[0].rect, NSRect(0, 0, 10, 10));
  }
}

// The origin (5, 5) is kept while the 100 x 100 size gives way to the picture's 30 x 20. The third
// argument names the off image and the fourth the on image.
TEST(ImageButton, TakesTheOnImagesSizeAndShowsItWhileOn) {
  auto button = std::make_shared<ImageButton>(NSRect(5, 5, 100, 100), "", "red-30x20", "green-30x20");
  EXPECT_EQ(button->frame(), NSRect(5, 5, 30, 20));
  EXPECT_FALSE(button->isBordered());
  auto ops = Own(button);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].imageName, "red-30x20");
  button->setState(NSControlStateValueOn);
  ops = Own(button);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].imageName, "green-30x20");
}

TEST(ImageButton, AMissingOnImageKeepsTheGivenFrameAndAMissingOffImageDrawsNothing) {
  // Standard error is captured around the constructor only, so whatever it prints about the
  // missing pictures stays out of the test log. The text itself is not checked.
  testing::internal::CaptureStderr();
  auto button = std::make_shared<ImageButton>(NSRect(0, 0, 44, 22), "", "no-off-image", "no-on-image");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(button->frame(), NSRect(0, 0, 44, 22));
  EXPECT_TRUE(Own(button).empty());
}

// The two pictures differ in size, so a 30 x 20 button can only have taken the on image's measure.
TEST(CustomPopUpButton, TakesTheOnImagesSizeAndDrawsNoBezelInEitherState) {
  auto content = std::make_shared<NSView>(NSRect(0, 0, 100, 100));
  auto button = std::make_shared<CustomPopUpButton>(NSRect(10, 10, 80, 40), "", "blue-20x15", "green-30x20");
  EXPECT_EQ(button->frame().size, NSSize(30, 20));
  content->addSubview(button);
  auto window = HostWindow(content, NSSize(100, 100));
  for (NSControlStateValue state : {NSControlStateValueOff, NSControlStateValueOn}) {
    button->setState(state);
    auto ops = Own(button);
    EXPECT_TRUE(OpsOfKind(ops, ws::DrawOp::Kind::Control).empty());
    ASSERT_EQ(OpsOfKind(ops, ws::DrawOp::Kind::Image).size(), 1u);
    QImage image = Grab(button.get());
    // The off image (20 x 15) is centred: the corners lie outside it.
    QColor corner = image.pixelColor(1, 1);
    if (state == NSControlStateValueOff)
      EXPECT_EQ(corner.alpha(), 0);
    else
      EXPECT_EQ(corner, QColor(Qt::green));
    // The pixel (15, 10) is the middle of the 30 x 20 button and lies inside both pictures, so it
    // tells which one was drawn.
    EXPECT_EQ(image.pixelColor(15, 10), state == NSControlStateValueOff ? QColor(Qt::blue) : QColor(Qt::green));
  }
  CloseAllWindows();
}

TEST(CustomPopUpButton, AMissingOnImageKeepsTheGivenFrame) {
  testing::internal::CaptureStderr();
  auto button = std::make_shared<CustomPopUpButton>(NSRect(0, 0, 80, 24), "Choice", "blue-20x15", "no-such-on");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(button->frame(), NSRect(0, 0, 80, 24));
  EXPECT_EQ(button->titleOfSelectedItem(), "Choice");
}
