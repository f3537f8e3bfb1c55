// The base view: offline cover, modifier clicks, help regions and screen
// points.
#include "CustomNSView.h"
#include "Meter.h"
#include "ui/Testing.h"

using namespace ws::test;

namespace {

// Exercises a base view that other controls build on: its offline cover, option-click callbacks,
// help regions and conversions between view, window and screen points. Pressed is an action target
// that counts the clicks a control lets through, so an unchanged count shows that the cover
// swallowed them. The fixture hosts one view away from the window's origin, which keeps
// coordinates of the view, window and screen distinguishable. Changes to the cover take effect
// when pending work is drained, so the tests call Drain between setting the offline state and
// checking it.
class Pressed : public NSObject {
 public:
  int presses = 0;
  Pressed() {
    // A control reaches this handler by name, so the string has to match the one given to
    // setAction exactly.
    registerAction("press:", [this](NSObject*) { ++presses; });
  }
};

class BaseViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    view = std::make_shared<CustomNSView>(NSRect(300, 10, 120, 40));
    window = HostWindow(view, NSSize(500, 100));
  }
  void TearDown() override {
    CloseAllWindows();
    // The screen list is shared by all tests and one of them sets it, so it goes back to a single
    // 1440 by 900 screen each time.
    SetScreens({NSRect(0, 0, 1440, 900)});
  }
  std::shared_ptr<CustomNSView> view;
  std::shared_ptr<NSWindow> window;
};

}  // namespace

TEST_F(BaseViewTest, OfflineCoversTheWholeViewAboveEveryOtherSubviewAndSwallowsClicks) {
  auto target = std::make_shared<Pressed>();
  auto control = std::make_shared<NSButton>(NSRect(10, 5, 60, 30));
  control->setTarget(target.get());
  control->setAction("press:");
  view->addSubview(control);  // added after construction
  Click(control.get());
  // This baseline matters: only because a click gets through now does an unchanged count later
  // prove that the cover stopped it.
  ASSERT_EQ(target->presses, 1);

  view->setOffline(true);
  // setOffline doesn't lay out the cover at once: until the drain it is still hidden or has
  // another frame.
  EXPECT_TRUE(view->offlineOverlay->isHidden() || view->offlineOverlay->frame() != NSRect(0, 0, 120, 40));
  Drain();
  EXPECT_EQ(view->offlineOverlay->frame(), NSRect(0, 0, 120, 40));
  EXPECT_FALSE(view->offlineOverlay->isHidden());
  // The last subview is the topmost one, so the cover lies above the button although that was
  // added after construction.
  EXPECT_EQ(view->subviews().back(), view->offlineOverlay);
  auto fills = OpsOfKind(OpsOf(Record(view.get()), view->offlineOverlay.get()), ws::DrawOp::Kind::FillRect);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_TRUE(SameColor(fills[0].color, 37, 37, 40, 0.75));
  EXPECT_EQ(fills[0].rect, NSRect(0, 0, 120, 40));

  Click(control.get());
  MouseDown(control.get(), NSPoint(5, 5));
  MouseDragged(control.get(), NSPoint(6, 5), 1, 0);
  MouseUp(control.get(), NSPoint(6, 5));
  EXPECT_EQ(target->presses, 1);
  // Also the first click into an inactive window.
  auto other = std::make_shared<NSWindow>(NSRect(700, 100, 50, 50), NSWindowStyleMaskTitled);
  other->makeKeyAndOrderFront();
  Click(control.get());
  EXPECT_EQ(target->presses, 1);
  // The cover swallows the click, yet the click still makes the window key.
  EXPECT_TRUE(window->isKeyWindow());

  view->setOffline(false);
  Drain();
  EXPECT_TRUE(view->offlineOverlay->isHidden());
  EXPECT_EQ(view->subviews().back(), view->offlineOverlay);  // kept, not removed
  Click(control.get());
  EXPECT_EQ(target->presses, 2);
}

// In a window movable by its background, only empty background moves the
// window: a drag that starts on an offline unit's cover or on a meter (each
// takes the click, neither a drag) leaves the window where it was.
TEST_F(BaseViewTest, OnlyEmptyBackgroundMovesAWindowMovableByItsBackground) {
  auto meter = std::make_shared<Meter>(MeterType::mono);
  meter->setFrameOrigin(NSPoint(200, 10));
  window->contentView()->addSubview(meter);
  view->setOffline(true);
  Drain();
  window->setMovableByWindowBackground(true);
  struct Case {
    const char* what;
    NSView* pressed;
    NSPoint at;
    bool moves;
  };
  const Case cases[] = {
      {"empty background", window->contentView(), NSPoint(20, 20), true},
      {"an offline unit's cover", view->offlineOverlay.get(), NSPoint(5, 5), false},
      {"a meter", meter.get(), NSPoint(2, 2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The origin is read anew for each case, because the first case really moves the window.
    const NSPoint start = window->frame().origin;
    const NSPoint to(c.at.x, c.at.y + 60);
    MouseDown(c.pressed, c.at);
    // The pointer goes up 60 points while the delta passed along is -60, since deltas count
    // downwards.
    MouseDragged(c.pressed, to, 0, -60);
    MouseUp(c.pressed, to);
    EXPECT_EQ(window->frame().origin != start, c.moves);
  }
}

TEST_F(BaseViewTest, OptionClicksRunTheMatchingCallbackOnly) {
  const auto opt = NSEventModifierFlagOption, cmd = NSEventModifierFlagCommand, shift = NSEventModifierFlagShift,
             ctrl = NSEventModifierFlagControl;
  struct Case {
    NSEventModifierFlags flags;
    bool onlyOptionClick;
    const char* ran;
  } cases[] = {
      {0, false, ""},
      {shift, false, ""},
      {cmd, false, ""},
      {opt, false, "option"},
      {opt | shift, false, "option"},
      {opt | cmd, false, "option+command"},
      {opt | cmd | ctrl, false, "option+command"},
      {opt | cmd, true, ""},  // no fallback to the other callback
  };
  for (const auto& c : cases) {
    std::string ran;
    // Both callbacks append to the same string, so a click that ran both would give
    // "optionoption+command" and fail the comparison.
    view->optionClickAction = [&] { ran += "option"; };
    // An empty function stands for a callback that was never set. Option and Command together then
    // run nothing, rather than falling back to the plain option callback.
    view->optionCommandClickAction = c.onlyOptionClick ? std::function<void()>() : [&] { ran += "option+command"; };
    Click(view.get(), c.flags);
    EXPECT_EQ(ran, c.ran) << "flags " << std::hex << c.flags;
  }
}

TEST_F(BaseViewTest, HelpRegionsSharingAKeyHideAndShowTogether) {
  view->helpRegions = {{"PhantomPowerButton", NSRect(0, 0, 10, 10)},
                       {"HighPassButton", NSRect(10, 0, 10, 10)},
                       {"PhantomPowerButton", NSRect(20, 0, 10, 10)}};
  view->setHelpRegionHidden("PhantomPowerButton", true);
  EXPECT_TRUE(view->helpRegions[0].isHidden);
  EXPECT_FALSE(view->helpRegions[1].isHidden);
  EXPECT_TRUE(view->helpRegions[2].isHidden);
  view->setHelpRegionHidden("phantompowerbutton", false);  // exact, case-sensitive
  EXPECT_TRUE(view->helpRegions[0].isHidden);
  view->setHelpRegionHidden("PhantomPowerButton", false);
  EXPECT_FALSE(view->helpRegions[2].isHidden);
  // A key that matches no region changes nothing. Region 1, whose own key is never used here, has
  // to stay visible throughout.
  view->setHelpRegionHidden("NoSuchKey", true);
  EXPECT_FALSE(view->helpRegions[1].isHidden);
}

TEST_F(BaseViewTest, ScreenPointsRelateToTheViewsRectangleOnTheScreen) {
  window->setFrameOrigin(NSPoint(100, 200));
  // The view at (300, 10) in the window: its screen rectangle starts at (400, 210).
  EXPECT_EQ(view->getScreenPoint(), NSPoint(400, 210));
  EXPECT_EQ(view->getScreenX(), 400);
  EXPECT_EQ(view->getScreenY(), 210);
  // The rectangle includes its lower and left edges but not its upper and right ones: x runs from
  // 400 to below 400 + 120 = 520, y from 210 to below 210 + 40 = 250.
  struct Case {
    NSPoint p;
    bool inside;
  } cases[] = {{{400, 210}, true}, {{400, 230}, true}, {{519.5, 249.5}, true},
               {{520, 230}, false}, {{450, 250}, false}, {{399.5, 230}, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(view->containsScreenPoint(c.p), c.inside) << c.p;
    EXPECT_EQ(view->containsGlobalPoint(c.p), c.inside) << c.p;
  }
  // Only the window's origin is taken off: 410 - 100 = 310 and 215 - 200 = 15. The result is
  // therefore a point in the window, not one measured from the view's own corner, which would be
  // (10, 5).
  EXPECT_EQ(view->convertScreenToLocalPoint(NSPoint(410, 215)), NSPoint(310, 15));
  SetScreens({NSRect(0, 0, 1440, 900)});
  // The flip uses the screen height: 900 - 100 = 800, with x unchanged.
  EXPECT_EQ(view->flipMouseYPosition(NSPoint(10, 100)), NSPoint(10, 800));
}

TEST_F(BaseViewTest, DiagnosticsPrintTheirLabelledPoints) {
  testing::internal::CaptureStdout();
  view->testFramePointCoversions();
  view->testPointConversion(NSPoint(5, 5));
  std::string out = testing::internal::GetCapturedStdout();
  // The label has to match the printed text letter for letter, its spelling included; (300, 10) is
  // the frame origin given in SetUp.
  EXPECT_NE(out.find("self.frame.orgin: (300, 10)"), std::string::npos);
  EXPECT_NE(out.find("checking Point - global from self: "), std::string::npos);
}
