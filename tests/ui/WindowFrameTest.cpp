// Windows' saved frames in the user defaults and the notifications they
// post.
#include <filesystem>

#include "ViewFixtures.h"
#include "ui/NSNotificationCenter.h"
#include "ui/NSUserDefaults.h"
#include "../support/ProcessDirectory.h"

using namespace ws::test;
namespace fs = std::filesystem;

namespace {

// Gives each test its own configuration directory and one screen of known size, then puts the
// environment back. The screen matters because its visible frame is part of every saved string the
// tests compare.
class WindowFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be writable and is copied to
    // root_ only afterwards.
    std::string pattern = testsupport::TemporaryPattern("window-frames-XXXXXX");
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied at once, because the pointer from getenv may no longer be valid after setenv changes
    // the variable.
    if (old) oldConfig_ = old;
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    // Reset after the variable is set, so that defaults already loaded from the former directory
    // are not used by the test.
    ws::test::ResetStandardUserDefaults();
    SetScreens({NSRect(0, 0, 1440, 900)});
  }
  void TearDown() override {
    CloseAllWindows();
    ws::test::ResetStandardUserDefaults();
    if (oldConfig_)
      ::setenv("XDG_CONFIG_HOME", oldConfig_->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
    // With an error code, a failed removal does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::shared_ptr<NSWindow> window(NSRect frame) {
    return std::make_shared<NSWindow>(frame, NSWindowStyleMaskTitled | NSWindowStyleMaskResizable);
  }
  std::string root_;
  // Empty when the variable was not set at all, in which case TearDown unsets it instead of giving
  // it a value.
  std::optional<std::string> oldConfig_;
};

}  // namespace

TEST_F(WindowFrameTest, AWindowSavesItsFrameWithItsScreensVisibleFrame) {
  auto w = window(NSRect(100, 200, 400, 300));
  // The first four numbers are the window's x, y, width and height; the last four are its screen's
  // visible frame in the same order.
  EXPECT_EQ(w->stringWithSavedFrame(), "100 200 400 300 0 0 1440 900");
  auto other = window(NSRect(0, 0, 10, 10));
  EXPECT_TRUE(other->setFrameFromString("100 200 400 300 0 0 1440 900"));
  EXPECT_EQ(other->frame(), NSRect(100, 200, 400, 300));
  // Off every screen: onto the main screen, inside its visible frame.
  EXPECT_TRUE(other->setFrameFromString("5000 5000 400 300 0 0 1440 900"));
  NSRect f = other->frame();
  EXPECT_TRUE(NSRect(0, 0, 1440, 900).contains(NSPoint(f.origin.x, f.origin.y)));
  EXPECT_LE(f.maxX(), 1440);
  EXPECT_LE(f.maxY(), 900);
  // The saved size fits on the screen, so the window is moved without being shrunk.
  EXPECT_EQ(f.size, NSSize(400, 300));
  // A string that can't be read, such as one with three numbers or one with nan, reports failure
  // and leaves the frame from the previous recall in place.
  for (const char* bad : {"", "garbage", "1 2 3", "1 2 nan 4"}) {
    EXPECT_FALSE(other->setFrameFromString(bad)) << bad;
    EXPECT_EQ(other->frame(), f);
  }
}

TEST_F(WindowFrameTest, NamedFramesLiveInTheUserDefaults) {
  auto w = window(NSRect(120, 80, 600, 400));
  w->saveFrameUsingName("primary");
  auto defaults = NSUserDefaults::standardUserDefaults();
  // The key is the window's name after a fixed prefix; the tests below write to such keys
  // directly.
  EXPECT_EQ(defaults->stringForKey("NSWindow Frame primary"), "120 80 600 400 0 0 1440 900");
  auto again = window(NSRect(0, 0, 50, 50));
  EXPECT_TRUE(again->setFrameUsingName("primary"));
  EXPECT_EQ(again->frame(), NSRect(120, 80, 600, 400));
  EXPECT_FALSE(again->setFrameUsingName("essentialsVertical"));
  // A stored value that is no frame is treated like a missing one: the recall fails and the frame
  // stays.
  defaults->setObject(CFSTR("not a frame"), "NSWindow Frame broken");
  EXPECT_FALSE(again->setFrameUsingName("broken"));
  EXPECT_EQ(again->frame(), NSRect(120, 80, 600, 400));
}

TEST_F(WindowFrameTest, ARecalledFrameKeepsToTheWindowsSizeLimitsWithItsTopEdgeInPlace) {
  // Saved "100 200 400 300": its top edge at 500.
  struct Case {
    const char* what;
    NSSize min, max;
    NSRect expected;
  };
  // The top edge stays at 500 and the left edge at 100, so a changed height moves y: 500 - 328 =
  // 172, 500 - 250 = 250 and 500 - 400 = 100. In the last case the maximum of 450 by 350 is below
  // the minimum of 500 by 400, and the minimum wins.
  const Case cases[] = {
      {"within the limits", NSSize(100, 100), NSSize(1000, 1000), NSRect(100, 200, 400, 300)},
      {"shorter than the minimum", NSSize(100, 328), NSSize(1000, 1000), NSRect(100, 172, 400, 328)},
      {"narrower than the minimum", NSSize(642, 100), NSSize(1000, 1000), NSRect(100, 200, 642, 300)},
      {"larger than the maximum", NSSize(100, 100), NSSize(350, 250), NSRect(100, 250, 350, 250)},
      {"limits that cross: the minimum holds", NSSize(500, 400), NSSize(450, 350), NSRect(100, 100, 500, 400)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = window(NSRect(0, 0, 50, 50));
    w->setMinSize(c.min);
    w->setMaxSize(c.max);
    EXPECT_TRUE(w->setFrameFromString("100 200 400 300 0 0 1440 900"));
    EXPECT_EQ(w->frame(), c.expected);
    w->saveFrameUsingName("limits");
    // Moves the window away first, so that the recall by name has something to restore. The saved
    // frame already keeps to the limits and must come back unchanged.
    w->setFrame(NSRect(0, 0, 50, 50));
    EXPECT_TRUE(w->setFrameUsingName("limits"));
    EXPECT_EQ(w->frame(), c.expected);
  }
}

TEST_F(WindowFrameTest, AnAutosaveNameRecallsTheFrameAndSavesEveryChange) {
  auto defaults = NSUserDefaults::standardUserDefaults();
  defaults->setObject(CFSTR("10 20 300 200 0 0 1440 900"), "NSWindow Frame essentialsHorizontal");
  auto w = window(NSRect(0, 0, 100, 100));
  // Setting the name applies the stored frame at once; from then on changes are stored without a
  // call to save.
  EXPECT_TRUE(w->setFrameAutosaveName("essentialsHorizontal"));
  EXPECT_EQ(w->frame(), NSRect(10, 20, 300, 200));
  w->setFrameOrigin(NSPoint(30, 40));
  EXPECT_EQ(defaults->stringForKey("NSWindow Frame essentialsHorizontal"), "30 40 300 200 0 0 1440 900");
  auto other = window(NSRect(0, 0, 100, 100));
  // The name still belongs to w, and a second window may not take it, or both would write to the
  // same key.
  EXPECT_FALSE(other->setFrameAutosaveName("essentialsHorizontal"));
  EXPECT_TRUE(other->setFrameAutosaveName("essentialsVertical"));
  EXPECT_EQ(other->frame(), NSRect(0, 0, 100, 100));  // nothing saved yet
}

TEST_F(WindowFrameTest, WindowsPostTheirLifeOnTheDefaultCentre) {
  auto w = window(NSRect(100, 100, 200, 100));
  std::vector<std::string> seen;
  // Its address alone serves to identify the observer, so the value is never set or read.
  int token;
  auto center = NSNotificationCenter::defaultCenter();
  // Limited to notifications from w, so those of the second window do not reach the list.
  center->addObserver(&token, [&](const NSNotification& n) { seen.push_back(n.name()); }, "", w.get());
  w->makeKeyAndOrderFront(nullptr);
  w->setContentSize(NSSize(300, 100));
  // Takes key status while w is still open, so w has to resign it before it closes.
  auto other = HostWindow(nullptr, NSSize(50, 50));  // takes key
  w->close();
  center->removeObserver(&token);
  auto has = [&](const char* name) { return std::find(seen.begin(), seen.end(), name) != seen.end(); };
  EXPECT_TRUE(has(NSWindowDidBecomeKeyNotification));
  EXPECT_TRUE(has(NSWindowDidResizeNotification));
  EXPECT_TRUE(has(NSWindowDidResignKeyNotification));
  EXPECT_TRUE(has(NSWindowWillCloseNotification));
  // Changing the content width from 200 to 300 is one resize, and neither ordering front nor
  // closing may add another.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), std::string(NSWindowDidResizeNotification)), 1);
}
