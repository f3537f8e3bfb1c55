// Picture buttons: placement, fills and pictures by state, quick second
// releases, and the button that reports its press and its release.
#include "ControlFixtures.h"
#include "ControlTestSupport.h"
#include "CustomImageButton.h"

using namespace ws::test;
using namespace control_tests;
using namespace control_fixtures;
using Kind = ws::DrawOp::Kind;

namespace {

// Checks two kinds of picture button by the fill and picture they draw and by the reports they
// send. CustomImageButton reports on a release inside, while CustomImageMouseDownButton reports
// both the press and the release, wherever that happens. Tests build their buttons through make,
// which hosts each one and subscribes the shared listener, so the reports of several buttons line
// up in one list in order of arrival. Hover affects the fill, so tests that need the resting look
// first move the pointer to a far corner of the window.
class ImageButtonTest : public ::testing::Test {
 protected:
  // The type parameter lets one helper build either kind of button with the same size, off colour
  // and on picture; only the off picture and the origin vary.
  template <class T = CustomImageButton>
  std::shared_ptr<T> make(const char* off = kPicture15, NSPoint origin = NSPoint(20, 20)) {
    auto b = host.add(std::make_shared<T>(NSRect(origin.x, origin.y, 40, 30), NSColor::rgb255(37, 37, 40), kPictureOn, off));
    b->listeners.push_back(listener.get());
    return b;
  }
  // Expects exactly one picture. If there is none, the failure is noted and an empty DrawOp goes
  // back, so the calling test can continue.
  static ws::DrawOp Picture(NSView* view) {
    auto images = Ops(view, Kind::Image);
    EXPECT_EQ(images.size(), 1u);
    return images.empty() ? ws::DrawOp{} : images[0];
  }
  static NSColor FillColor(NSView* view) {
    auto fills = Ops(view, Kind::FillPath);
    EXPECT_EQ(fills.size(), 1u);
    return fills.empty() ? NSColor() : fills[0].color;
  }
  Host host;
  std::shared_ptr<ButtonListener> listener = std::make_shared<ButtonListener>();
};

}  // namespace

TEST_F(ImageButtonTest, PicturesAreCentredWithEveryCoordinateCutTowardZero) {
  auto narrow = make(kPicture15);
  auto wide = make(kPicture45, NSPoint(100, 20));
  // Across, (40 - 15) / 2 = 12.5 becomes 12; upwards, (30 - 10) / 2 is exactly 10.
  EXPECT_EQ(Picture(narrow.get()).rect, NSRect(12, 10, 15, 10));  // 12.5 cut down
  // Here (40 - 45) / 2 = -2.5 becomes -2. Rounding down would give -3, so this negative case is
  // what tells cutting toward zero from flooring.
  EXPECT_EQ(Picture(wide.get()).rect, NSRect(-2, 10, 45, 10));     // -2.5 cut up
  EXPECT_EQ(Picture(wide.get()).fraction, 1.0);
  EXPECT_EQ(Picture(wide.get()).operation, NSCompositingOperationSourceOver);
  // The hover picture, of another size, is drawn at the off picture's.
  narrow->buttonHoverImage = NSImage::imageNamed(kPictureHover);
  MouseMoved(host.window.get(), WindowPoint(narrow.get(), NSPoint(5, 5)));
  EXPECT_EQ(Picture(narrow.get()).imageName, kPictureHover);
  // The hover picture is 21 by 13 points itself but takes over the off picture's 15 by 10
  // rectangle, so the picture area doesn't jump when the pointer enters.
  EXPECT_EQ(Picture(narrow.get()).rect, NSRect(12, 10, 15, 10));
  EXPECT_TRUE(SameColor(FillColor(narrow.get()), 76, 76, 79));
}

TEST_F(ImageButtonTest, AToggleShowsItsStateByFillAndPictureUnlessItFakesTheToggle) {
  auto b = make();
  EXPECT_TRUE(b->canToggle);
  EXPECT_TRUE(SameColor(FillColor(b.get()), 37, 37, 40));
  EXPECT_EQ(Picture(b.get()).imageName, kPicture15);
  MouseDown(b.get(), NSPoint(5, 5));
  EXPECT_EQ(Picture(b.get()).imageName, kPicture15);  // nothing shows at the press
  MouseUp(b.get(), NSPoint(5, 5));
  EXPECT_TRUE(b->toggleState);
  EXPECT_EQ(listener->heard.size(), 1u);
  EXPECT_TRUE(SameColor(FillColor(b.get()), 123, 123, 137));
  EXPECT_EQ(Picture(b.get()).imageName, kPictureOn);
  // fakeToggle takes away only the on fill. The on picture still follows toggleState, as the
  // checks below show.
  b->fakeToggle = true;
  EXPECT_TRUE(SameColor(FillColor(b.get()), 76, 76, 79));  // the pointer is still over it
  MouseMoved(host.window.get(), NSPoint(390, 190));
  EXPECT_TRUE(SameColor(FillColor(b.get()), 37, 37, 40));
  EXPECT_EQ(Picture(b.get()).imageName, kPictureOn);
  // Released outside: the state stays and nothing is reported.
  MouseDown(b.get(), NSPoint(5, 5));
  MouseUp(b.get(), NSPoint(50, 5));
  EXPECT_TRUE(b->toggleState);
  EXPECT_EQ(listener->heard.size(), 1u);
  // Corners are rounded one by one.
  b->radius = 4;
  // That leaves the bottom-left and top-right corners rounded. The path then starts one radius
  // above the bottom-left corner, at (0, 0 + 4).
  b->tlRounded = b->brRounded = false;
  auto fill = Ops(b.get(), Kind::FillPath)[0];
  EXPECT_EQ(fill.path.front().point, NSPoint(0, 4));  // bottom-left rounded
  EXPECT_EQ(fill.path.size(), 6u);
  b->useCustomStroke = true;
  // Turning on useCustomStroke adds no outline to the drawing.
  EXPECT_TRUE(Ops(b.get(), Kind::StrokePath).empty());
}

TEST_F(ImageButtonTest, APushButtonShowsOnWhilePressedAndReportsOnlyReleasesInside) {
  auto b = make();
  b->canToggle = false;
  b->setCustomButtonOnColor(NSColor::rgb255(0, 206, 195));
  MouseDown(b.get(), NSPoint(5, 5));
  EXPECT_TRUE(b->buttonPressed);
  EXPECT_TRUE(SameColor(FillColor(b.get()), 0, 206, 195));
  EXPECT_EQ(Picture(b.get()).imageName, kPictureOn);
  MouseUp(b.get(), NSPoint(50, 5));
  EXPECT_FALSE(b->buttonPressed);
  EXPECT_TRUE(listener->heard.empty());
  Click(b.get());
  EXPECT_FALSE(b->toggleState);
  ASSERT_EQ(listener->heard.size(), 1u);
  EXPECT_FALSE(listener->heard[0].buttonPressed);
  // A state set by a view shows the on picture over the off fill.
  MouseMoved(host.window.get(), NSPoint(390, 190));
  b->setWithoutNotification(true);
  // With canToggle off, toggleState no longer changes the fill, but it still selects the on
  // picture.
  EXPECT_TRUE(SameColor(FillColor(b.get()), 37, 37, 40));
  EXPECT_EQ(Picture(b.get()).imageName, kPictureOn);
  // Disabled: presses and releases do nothing.
  b->deactivateButton(true);
  Click(b.get());
  EXPECT_FALSE(b->buttonPressed);
  EXPECT_EQ(listener->heard.size(), 1u);
  RightClick(b.get());
  EXPECT_EQ(listener->heard.size(), 1u);
}

TEST_F(ImageButtonTest, QuickSecondAndThirdReleasesAreMarkedAndAReleaseOutsideRestartsTheInterval) {
  // The steps below depend on these limits: gaps of 0.2 and 0.3 s must fall within the
  // double-click interval, and 0.6 s must not.
  ASSERT_GT(NSEvent::doubleClickInterval(), 0.3);
  ASSERT_LT(NSEvent::doubleClickInterval(), 0.6);
  auto b = make();
  Click(b.get());
  Advance(0.2);
  Click(b.get());
  Advance(0.2);
  Click(b.get());
  ASSERT_EQ(listener->heard.size(), 3u);
  EXPECT_FALSE(listener->heard[0].triggeredDoubleClick);
  EXPECT_TRUE(listener->heard[1].triggeredDoubleClick);
  // The third release is marked as well, because each gap counts from the release before it and
  // the clicks aren't taken in pairs.
  EXPECT_TRUE(listener->heard[2].triggeredDoubleClick);

  Advance(1.0);
  Click(b.get());
  EXPECT_FALSE(listener->heard[3].triggeredDoubleClick);
  Advance(0.3);
  MouseDown(b.get(), NSPoint(5, 5));
  MouseUp(b.get(), NSPoint(60, 5));  // outside: no report, but the interval starts again
  EXPECT_EQ(listener->heard.size(), 4u);
  EXPECT_TRUE(b->triggeredDoubleClick);
  Advance(0.3);
  Click(b.get());  // 0.6 s after the last report, 0.3 s after the release outside
  ASSERT_EQ(listener->heard.size(), 5u);
  // From the last report the gap is 0.3 + 0.3 = 0.6 s, longer than the interval, which would leave
  // this click unmarked. The mark shows that counting restarted at the release outside.
  EXPECT_TRUE(listener->heard[4].triggeredDoubleClick);
}

TEST_F(ImageButtonTest, AMissingImageDrawsNothingAndCrashesNothing) {
  auto b = host.add(std::make_shared<CustomImageButton>(NSRect(20, 20, 40, 30), NSColor::rgb255(37, 37, 40),
                                                        "no-such-on", "no-such-off"));
  EXPECT_FALSE(b->buttonOnImage);
  EXPECT_FALSE(b->buttonOffImage);
  EXPECT_TRUE(Ops(b.get(), Kind::Image).empty());
  b->buttonHoverImage = NSImage::imageNamed(kPictureHover);
  MouseMoved(host.window.get(), WindowPoint(b.get(), NSPoint(5, 5)));
  // With no off picture to give a size, the hover picture is centred at its own: (40 - 21) / 2 =
  // 9.5 becomes 9 and (30 - 13) / 2 = 8.5 becomes 8.
  EXPECT_EQ(Picture(b.get()).rect, NSRect(9, 8, 21, 13));  // at its own size
  Click(b.get());
  // The pointer is still over the button, but the hover picture doesn't fill in for the missing on
  // picture.
  EXPECT_TRUE(Ops(b.get(), Kind::Image).empty());  // on, with no on picture
}

TEST_F(ImageButtonTest, AMouseDownButtonReportsItsPressAndItsReleaseWherever) {
  auto talk = make<CustomImageMouseDownButton>();
  MouseDown(talk.get(), NSPoint(5, 5), NSEventModifierFlagCommand);
  ASSERT_EQ(listener->heard.size(), 1u);
  // A listener tells the two reports apart by buttonPressed: true for the press, false for the
  // release.
  EXPECT_TRUE(listener->heard[0].buttonPressed);
  EXPECT_EQ(listener->heard[0].flags, NSEventModifierFlagCommand);
  EXPECT_TRUE(SameColor(FillColor(talk.get()), 123, 123, 137));
  EXPECT_EQ(Picture(talk.get()).imageName, kPictureOn);
  EXPECT_TRUE(talk->useOnImage);
  MouseUp(talk.get(), NSPoint(90, 5));  // outside: still reported
  ASSERT_EQ(listener->heard.size(), 2u);
  EXPECT_FALSE(listener->heard[1].buttonPressed);
  // The button doesn't toggle itself; its on look during the press came from the press alone.
  EXPECT_FALSE(talk->toggleState);
  EXPECT_EQ(Picture(talk.get()).imageName, kPicture15);
  EXPECT_FALSE(talk->useOnImage);

  // Latched by its listener: on while canToggle and toggleState.
  talk->toggleState = true;
  talk->canToggle = false;
  EXPECT_EQ(Picture(talk.get()).imageName, kPicture15);
  EXPECT_TRUE(SameColor(FillColor(talk.get()), 37, 37, 40));
  talk->canToggle = true;
  EXPECT_EQ(Picture(talk.get()).imageName, kPictureOn);
  // On a CustomImageButton this flag would take away the on fill, as the toggle test shows.
  talk->fakeToggle = true;  // plays no part here
  EXPECT_TRUE(SameColor(FillColor(talk.get()), 123, 123, 137));

  talk->deactivateButton(true);
  Click(talk.get());
  // The count stays at the two reports from the first press and release, so a deactivated button
  // reports neither half of a click.
  EXPECT_EQ(listener->heard.size(), 2u);
  RightClick(talk.get());
  EXPECT_EQ(listener->heard.size(), 2u);
}

TEST_F(ImageButtonTest, RealQtPressesAndReleasesReachBothPictureButtons) {
  auto toggle = make();
  auto talk = make<CustomImageMouseDownButton>(kPicture15, NSPoint(100, 20));
  QtClick(toggle.get());
  EXPECT_TRUE(toggle->toggleState);
  QtPress(talk.get(), NSPoint(5, 5), Qt::ControlModifier);  // the layer's Command
  Drain();
  EXPECT_TRUE(talk->buttonPressed);
  QtRelease(talk.get(), NSPoint(5, 5), Qt::ControlModifier);
  Drain();
  // Three reports come from two clicks: one from the toggle on its release, and two from the other
  // button, for its press and its release.
  ASSERT_EQ(listener->heard.size(), 3u);
  EXPECT_EQ(listener->heard[0].sender, toggle.get());
  EXPECT_TRUE(listener->heard[1].buttonPressed);
  EXPECT_FALSE(listener->heard[2].buttonPressed);
  EXPECT_EQ(listener->heard[2].flags, NSEventModifierFlagCommand);
}
