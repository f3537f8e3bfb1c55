// The saved-frame text of windows and where a recalled frame goes.
#include "ServicesTestSupport.h"
#include "ui/NSUserDefaults.h"
#include "ui/SavedFrame.h"

namespace {

using ws::FrameRect;

// Follows a window frame through its text form: written together with the visible frame of its
// screen, parsed back, and placed on the screens that are present at recall. Rectangles read x, y,
// width, height, and the tests pass the screens in as plain values, so no display is involved. The
// last test takes the same path through the standard user defaults, which its fixture resets
// before and after.
const std::vector<FrameRect> kOneScreen{{0, 0, 1440, 900}};
// A second screen to the right of the main one, its menu bar cut off.
const std::vector<FrameRect> kTwoScreens{{0, 0, 1440, 877}, {1440, 100, 1920, 1080}};

TEST(SavedFrame, AFrameIsSavedWithTheVisibleFrameOfItsScreen) {
  EXPECT_EQ(ws::SavedFrameString({100, 200, 400, 300}, kOneScreen), "100 200 400 300 0 0 1440 900");
  EXPECT_EQ(ws::SavedFrameString({1500.5, 300, 400, 300.25}, kTwoScreens),
            "1500.5 300 400 300.25 1440 100 1920 1080");
  // Mostly on the second screen: that one is its screen.
  EXPECT_EQ(ws::SavedFrameString({1300, 200, 400, 300}, kTwoScreens), "1300 200 400 300 1440 100 1920 1080");
  // Negative zero has to come out as "0", not "-0". With no screens at all, the screen part is
  // four zeros.
  EXPECT_EQ(ws::SavedFrameString({-0.0, 0, 10, 10}, {}), "0 0 10 10 0 0 0 0");
}

TEST(SavedFrame, ParsingAcceptsFourOrEightFiniteNumbers) {
  auto parsed = ws::ParseSavedFrame("10 20 300 200 0 0 1440 900");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->frame, (FrameRect{10, 20, 300, 200}));
  EXPECT_EQ(parsed->screen, (FrameRect{0, 0, 1440, 900}));
  // Four numbers are enough, and the screen is then an empty rectangle. Blanks at either end and a
  // leading plus are accepted.
  parsed = ws::ParseSavedFrame("  -5.5 +7 30 40 \n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->frame, (FrameRect{-5.5, 7, 30, 40}));
  EXPECT_EQ(parsed->screen, FrameRect{});

  // A negative origin is valid but a negative size is not, in the screen part either. The whole
  // text has to be used up, so "200x" fails as well. Recalling must refuse exactly what parsing
  // refuses.
  for (const char* bad : {"", "1 2 3", "1 2 3 4 5", "1 2 3 4 5 6 7 8 9", "a b c d", "1,2,3,4", "1 2 -3 4",
                          "1 2 3 -4", "nan 2 3 4", "1 inf 3 4", "1 2 3 4 0 0 -1 900", "10 20 300 200x", "+-1 2 3 4",
                          "0x10 2 3 4"}) {
    EXPECT_FALSE(ws::ParseSavedFrame(bad)) << '"' << bad << '"';
    EXPECT_FALSE(ws::FrameFromSavedString(bad, kOneScreen)) << '"' << bad << '"';
  }
}

TEST(SavedFrame, ARecalledFrameOnNoScreenMovesOntoTheMainScreen) {
  struct Case {
    const char* saved;
    std::vector<FrameRect> screens;
    FrameRect expected;
  };
  // A frame that touches no screen moves only as far as it must: 5000 becomes 1440 - 400 = 1040
  // across and 900 - 300 = 600 up. With the second screen gone, y stays at 500, because 500 + 300
  // still fits in 900.
  const std::vector<Case> cases{
      {"100 200 400 300 0 0 1440 900", kOneScreen, {100, 200, 400, 300}},
      {"5000 5000 400 300 0 0 1440 900", kOneScreen, {1040, 600, 400, 300}},
      {"-3000 -40 400 300 0 0 1440 900", kOneScreen, {0, 0, 400, 300}},
      // Bigger than the main screen: cut to its visible frame.
      {"5000 10 2000 1000 3000 0 2560 1440", kTwoScreens, {0, 0, 1440, 877}},
      // Partly visible, or on the second screen: left where it is.
      {"-300 -100 400 300 0 0 1440 900", kOneScreen, {-300, -100, 400, 300}},
      {"2000 500 400 300 1440 100 1920 1080", kTwoScreens, {2000, 500, 400, 300}},
      // The second screen is gone.
      {"2000 500 400 300 1440 100 1920 1080", kOneScreen, {1040, 500, 400, 300}},
      // No screen at all: nothing to move onto.
      {"5000 5000 400 300", {}, {5000, 5000, 400, 300}},
  };
  for (const auto& c : cases) {
    auto recalled = ws::FrameFromSavedString(c.saved, c.screens);
    ASSERT_TRUE(recalled) << c.saved;
    EXPECT_EQ(*recalled, c.expected) << c.saved;
  }
}

class NamedFrames : public uitest::PrivateFoldersTest {
 protected:
  void SetUp() override {
    // The environment points at the private folders before the defaults are reset, and TearDown
    // resets them again while those folders still exist.
    PrivateFoldersTest::SetUp();
    ws::test::ResetStandardUserDefaults();
  }
  void TearDown() override {
    ws::test::ResetStandardUserDefaults();
    PrivateFoldersTest::TearDown();
  }
};

TEST_F(NamedFrames, FramesAreKeptInTheUserDefaultsUnderTheirName) {
  EXPECT_FALSE(ws::FrameUsingName("primary", kOneScreen));
  ws::SaveFrameUsingName("primary", {100, 200, 400, 300}, kOneScreen);
  auto defaults = NSUserDefaults::standardUserDefaults();
  EXPECT_EQ(defaults->stringForKey("NSWindow Frame primary"), "100 200 400 300 0 0 1440 900");
  EXPECT_EQ(ws::FrameUsingName("primary", kOneScreen), (FrameRect{100, 200, 400, 300}));

  defaults->setString("not a frame", ws::SavedFrameDefaultsKey("essentialsVertical"));
  // Text that does not parse counts as no saved frame, though the key is there.
  EXPECT_FALSE(ws::FrameUsingName("essentialsVertical", kOneScreen));
  defaults->setString("5000 5000 400 300 0 0 1440 900", ws::SavedFrameDefaultsKey("essentialsHorizontal"));
  EXPECT_EQ(ws::FrameUsingName("essentialsHorizontal", kOneScreen), (FrameRect{1040, 600, 400, 300}));
}

}  // namespace
