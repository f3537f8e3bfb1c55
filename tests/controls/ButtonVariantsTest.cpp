// Mute and solo buttons, square dot buttons and decorated buttons.
#include "ButtonVariants.h"
#include "ControlTestSupport.h"

using namespace ws::test;
using namespace control_tests;
using Kind = ws::DrawOp::Kind;

namespace {

// Each test gets a fresh window and one listener shared by all its buttons. The buttons are given
// a raw pointer to the listener, so the fixture owns it for the length of the test. The count of
// reports therefore covers every button a test makes.
class TripleTest : public ::testing::Test {
 protected:
  // Both kinds are made at the same place, so a test that makes two and points the mouse at them
  // has to move one. Toggling is switched on here because without it a click reports but changes
  // neither index nor state.
  std::shared_ptr<TripleCustomButton> make(bool solo) {
    auto b = host.add(std::make_shared<TripleCustomButton>(NSRect(20, 20, 30, 20), solo ? "S" : "M"));
    b->canToggle = true;
    if (solo)
      b->styleSolo();
    else
      b->styleMute();
    b->listeners.push_back(listener.get());
    return b;
  }
  Host host;
  std::shared_ptr<ButtonListener> listener = std::make_shared<ButtonListener>();
};

}  // namespace

// The index holds two flags: its low bit is on or off, and adding 2 marks solo safe. A plain click
// flips the low bit, so 2 becomes 3. A Control-click moves by 2 and wraps at 4, so 3 becomes 1 and
// the state stays on.
TEST_F(TripleTest, SoloClicksAndControlClicksFollowTheSoloSafeTable) {
  auto solo = make(true);
  EXPECT_TRUE(solo->isSoloStyle());
  struct Case {
    NSInteger from;
    NSEventModifierFlags flags;
    NSInteger to;
    bool state;
  } cases[] = {
      {0, 0, 1, true}, {1, 0, 0, false}, {2, 0, 3, true}, {3, 0, 2, false},
      {0, NSEventModifierFlagControl, 2, false}, {1, NSEventModifierFlagControl, 3, true},
      {2, NSEventModifierFlagControl, 0, false}, {3, NSEventModifierFlagControl, 1, true},
  };
  for (const auto& c : cases) {
    // The silent set also brings the state in line with the index, so each row starts from a
    // matching pair whatever the row before left.
    solo->setIndexWithoutNotification(c.from);
    listener->heard.clear();
    Click(solo.get(), c.flags);
    EXPECT_EQ(solo->selectedIndex, c.to) << c.from << " flags " << c.flags;
    EXPECT_EQ(solo->toggleState, c.state) << c.from << " flags " << c.flags;
    ASSERT_EQ(listener->heard.size(), 1u);
    EXPECT_EQ(listener->heard[0].selectedIndex, c.to);  // the listener reads the new index
    EXPECT_EQ(listener->heard[0].flags, c.flags);
  }
}

// Here index and state disagree before the click. A plain click flips the state and then makes the
// index's low bit follow it, keeping the safe flag: index 1 with state off turns on and stays 1. A
// Control-click adds 2 to the index counted modulo 4, so -1 counts as 3 and lands on 1, and 6
// counts as 2 and lands on 0.
TEST_F(TripleTest, AClickLandsInZeroToThreeWhateverIndexAndStateAViewLeft) {
  auto solo = make(true);
  struct Case {
    NSInteger index;
    bool state;
    NSEventModifierFlags flags;
    NSInteger to;
  } cases[] = {
      {1, false, 0, 1},   // on index, off state: turns on, stays 1 (not 2)
      {0, true, 0, 0},    // off index, on state: turns off, stays 0 (not -1)
      {3, false, 0, 3},   // safe on index, off state: turns on, stays 3 (not 4)
      {2, true, 0, 2},    // safe off index, on state: turns off, stays 2
      {7, false, 0, 3},   // out of range: counted modulo 4
      {-1, false, 0, 3},
      {-1, false, NSEventModifierFlagControl, 1},
      {6, false, NSEventModifierFlagControl, 0},
  };
  for (const auto& c : cases) {
    solo->setIndexWithoutNotification(c.index);
    EXPECT_EQ(solo->selectedIndex, c.index);  // stored as given
    // Has to come after the index is set, because that set overwrites the state with the one
    // belonging to the index.
    solo->toggleState = c.state;
    Click(solo.get(), c.flags);
    EXPECT_EQ(solo->selectedIndex, c.to) << c.index << " " << c.state;
    EXPECT_GE(solo->selectedIndex, 0);
    EXPECT_LE(solo->selectedIndex, 3);
  }
}

TEST_F(TripleTest, MuteStyleFlipsOnlyTheStateAlsoWithControl) {
  auto mute = make(false);
  EXPECT_FALSE(mute->isSoloStyle());
  mute->setIndexWithoutNotification(2);
  EXPECT_FALSE(mute->toggleState);
  Click(mute.get());
  EXPECT_TRUE(mute->toggleState);
  // In the mute style a click leaves the index alone, so after it the index no longer tells
  // whether the button is on; the state does.
  EXPECT_EQ(mute->selectedIndex, 2);
  Click(mute.get(), NSEventModifierFlagControl);
  EXPECT_FALSE(mute->toggleState);
  EXPECT_EQ(mute->selectedIndex, 2);
  EXPECT_EQ(listener->heard.size(), 2u);

  // Index 3 shows off in the mute style but on in the solo style below. Of the indexes set here,
  // only 1 turns a mute button on.
  mute->setIndexWithoutNotification(3);
  EXPECT_EQ(mute->selectedIndex, 3);
  EXPECT_FALSE(mute->toggleState);
  mute->setIndexWithoutNotification(1);
  EXPECT_TRUE(mute->toggleState);
  auto solo = make(true);
  solo->setIndexWithoutNotification(3);
  EXPECT_TRUE(solo->toggleState);
  EXPECT_EQ(listener->heard.size(), 2u);  // silent sets report nothing
}

TEST_F(TripleTest, AReleaseOutsideChangesNothingAndADisabledButtonIgnoresReleases) {
  auto solo = make(true);
  MouseDown(solo.get(), NSPoint(5, 5));
  // The button is 30 wide, so x = 50 lies outside it and the release counts as a cancelled click:
  // no change and no report.
  MouseUp(solo.get(), NSPoint(50, 5));
  EXPECT_EQ(solo->selectedIndex, 0);
  EXPECT_FALSE(solo->toggleState);
  EXPECT_TRUE(listener->heard.empty());
  solo->disableMouseEvents = true;
  Click(solo.get());
  EXPECT_EQ(solo->selectedIndex, 0);
  EXPECT_TRUE(listener->heard.empty());
  // A button that cannot toggle still reports.
  solo->disableMouseEvents = false;
  solo->canToggle = false;
  Click(solo.get());
  EXPECT_EQ(solo->selectedIndex, 0);
  EXPECT_EQ(listener->heard.size(), 1u);
}

TEST_F(TripleTest, SoftMutedAndSoloSafeShowTheOnColourInTheLabelAndNoHoverFill) {
  auto solo = make(true);
  auto mute = make(false);
  // Both buttons were made at the same spot; without the move they would overlap and the hover
  // could reach the wrong one.
  mute->setFrameOrigin(NSPoint(100, 20));
  Drain();
  struct Case {
    std::shared_ptr<TripleCustomButton> button;
    int r, g, b;
  } cases[] = {{solo, 255, 130, 46}, {mute, 0, 206, 195}};
  for (auto& c : cases) {
    c.button->setIndexWithoutNotification(2);
    // The pointer stays over the button for the three index checks that follow, so the differences
    // in colour come from the index alone.
    MouseMoved(host.window.get(), WindowPoint(c.button.get(), NSPoint(5, 5)));
    ASSERT_TRUE(c.button->hover);
    auto fill = Ops(c.button.get(), Kind::FillPath);
    ASSERT_EQ(fill.size(), 1u);
    // This is the resting fill, although the pointer is over the button. At index 2 only the
    // label's colour tells the state, while index 0 below takes the lighter hover fill.
    EXPECT_TRUE(SameColor(fill[0].color, 62, 62, 66));
    auto text = Ops(c.button.get(), Kind::Text);
    ASSERT_EQ(text.size(), 1u);
    EXPECT_TRUE(SameColor(text[0].color, c.r, c.g, c.b));
    // Index 0 and 1 show the hover fill and text; on shows the on colours.
    c.button->setIndexWithoutNotification(0);
    EXPECT_TRUE(SameColor(Ops(c.button.get(), Kind::FillPath)[0].color, 82, 82, 85));
    EXPECT_TRUE(SameColor(Ops(c.button.get(), Kind::Text)[0].color, 166, 168, 171));
    c.button->setIndexWithoutNotification(1);
    EXPECT_TRUE(SameColor(Ops(c.button.get(), Kind::FillPath)[0].color, c.r, c.g, c.b));
    EXPECT_TRUE(SameColor(Ops(c.button.get(), Kind::Text)[0].color, 34, 31, 31));
    // Moves the pointer off the button, so that the next one starts without a hover left over.
    MouseMoved(host.window.get(), NSPoint(390, 190));
  }
}

TEST_F(TripleTest, RealQtClicksCarryControlToTheSoloButton) {
  auto solo = make(true);
  // Sends the click through Qt's own events instead of the test's direct call, so the translation
  // of modifiers is covered too. The index goes from 0 to 2 with Control, then to 3 with the plain
  // click.
  QtClick(solo.get(), Qt::MetaModifier);  // the layer's Control
  EXPECT_EQ(solo->selectedIndex, 2);
  QtClick(solo.get());
  EXPECT_EQ(solo->selectedIndex, 3);
  EXPECT_TRUE(solo->toggleState);
}

// --- Square and decorated buttons ---------------------------------------------

TEST(SquareCircleButton, TheDotShowsTheStateOnADarkSquareWhateverOffColourItGot) {
  // The off colour passed in is a strong red, so it would show at once if the button used it; the
  // dot is expected in near black instead. The on colour passed in is used as given.
  Host host;
  auto square = host.add(std::make_shared<SquareCircleButton>(NSRect(20, 20, 16, 16), NSColor::rgb255(255, 0, 0),
                                                              NSColor::rgb255(0, 206, 195)));
  auto fills = Ops(square.get(), Kind::FillPath);
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_TRUE(SameColor(fills[0].color, 49, 49, 53));
  EXPECT_EQ(fills[0].rect, NSRect(0, 0, 16, 16));
  EXPECT_TRUE(SameColor(fills[1].color, 26, 26, 28));
  // The fills come in drawing order, square first and dot second. The dot is 6 wide and centred in
  // 16, which leaves 5 on each side.
  EXPECT_EQ(fills[1].rect, NSRect(5, 5, 6, 6));
  EXPECT_TRUE(Ops(square.get(), Kind::Text).empty());

  auto listener = std::make_shared<ButtonListener>();
  square->listeners.push_back(listener.get());
  QtClick(square.get());
  EXPECT_TRUE(square->toggleState);
  EXPECT_EQ(listener->heard.size(), 1u);
  EXPECT_TRUE(SameColor(Ops(square.get(), Kind::FillPath)[1].color, 0, 206, 195));
  // Turned off silently so that the hover colour can be read, since the on colour was showing
  // before.
  square->setWithoutNotification(false);
  MouseMoved(host.window.get(), WindowPoint(square.get(), NSPoint(8, 8)));
  EXPECT_TRUE(SameColor(Ops(square.get(), Kind::FillPath)[1].color, 166, 168, 171));
}

TEST(DecoratedCustomButton, ALargeButtonDrawsItsStripAndTogglesOnReleaseThoughItIgnoresThePress) {
  Host host;
  auto large = host.add(std::make_shared<DecoratedCustomButton>(NSPoint(20, 20), true, "MIX", NSColor::rgb255(0, 206, 195),
                                                                NSColor::rgb255(255, 130, 46)));
  // The caller gives only an origin and a large or small flag; the button picks its own size from
  // the flag.
  EXPECT_EQ(large->frame(), NSRect(20, 20, 80, 74));
  auto fills = Ops(large.get(), Kind::FillRect);
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_TRUE(SameColor(fills[0].color, 96, 96, 107));
  EXPECT_EQ(fills[0].rect, NSRect(0, 0, 80, 74));
  EXPECT_TRUE(SameColor(fills[1].color, 123, 123, 137));
  // The strip is inset by a tenth of the width on either side: 8 of 80, leaving 64. The small
  // button follows the same rule with 3 of 30, leaving 24.
  EXPECT_EQ(fills[1].rect, NSRect(8, 16, 64, 8));
  auto text = Ops(large.get(), Kind::Text);
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0].rect, NSRect(0, 32, 80, 20));
  EXPECT_EQ(text[0].fontName, "Helvetica");
  EXPECT_EQ(text[0].fontSize, 16);
  EXPECT_TRUE(SameColor(text[0].color, 0, 0, 0));

  auto listener = std::make_shared<ButtonListener>();
  large->listeners.push_back(listener.get());
  MouseDown(large.get(), NSPoint(10, 10));
  // The press leaves no pressed state behind, yet the release alone toggles and reports once. The
  // toggle therefore must not depend on a press having been recorded.
  EXPECT_FALSE(large->buttonPressed);
  MouseUp(large.get(), NSPoint(10, 10));
  EXPECT_TRUE(large->toggleState);
  EXPECT_EQ(listener->heard.size(), 1u);
  fills = Ops(large.get(), Kind::FillRect);
  // When on, the first colour given to the constructor fills the body and the second fills the
  // strip.
  EXPECT_TRUE(SameColor(fills[0].color, 0, 206, 195));
  EXPECT_TRUE(SameColor(fills[1].color, 255, 130, 46));
  RightClick(large.get());
  EXPECT_TRUE(large->toggleState);

  auto small = host.add(std::make_shared<DecoratedCustomButton>(NSPoint(150, 20), false, "A", NSColor::rgb255(0, 206, 195),
                                                                NSColor::rgb255(255, 130, 46)));
  EXPECT_EQ(small->frame(), NSRect(150, 20, 30, 28));
  fills = Ops(small.get(), Kind::FillRect);
  // Compared with a tolerance because the strip is placed by fractions of the size, such as 2.8
  // for a height of 28, which floating point may not hold exactly.
  EXPECT_NEAR(fills[1].rect.origin.x, 3, 1e-9);
  EXPECT_NEAR(fills[1].rect.origin.y, 2.8, 1e-9);
  EXPECT_NEAR(fills[1].rect.size.width, 24, 1e-9);
  EXPECT_NEAR(fills[1].rect.size.height, 4, 1e-9);
  text = Ops(small.get(), Kind::Text);
  EXPECT_EQ(text[0].rect, NSRect(0, 10, 30, 13));
  EXPECT_EQ(text[0].fontName, "Helvetica Neue Medium");
  QtClick(small.get());
  EXPECT_TRUE(small->toggleState);
}
