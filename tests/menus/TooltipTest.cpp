// The value bubble: its look, the number it shows and how long it stays.
#include <gtest/gtest.h>

#include "TooltipWindow.h"
#include "ui/Testing.h"

namespace {

// Checks the small value bubble in two parts: first its fixed look and the way it writes numbers,
// then its lifetime. Each keepOpen() gives the bubble another second, and its timer hides it when
// no further call comes. Time is moved by hand with Advance, so the steps add up exactly and
// nothing waits for a real clock.
TEST(Tooltip, AGreyBubbleWithACentredNumber) {
  auto bubble = std::make_shared<TooltipWindow>(NSRect(0, 0, 0, 0), NSWindowStyleMaskClosable, NSBackingStoreBuffered,
                                                true);
  // The bubble sets its own size: the rectangle passed in was empty. In the same way it is
  // frameless although the style passed in was closable.
  EXPECT_EQ(bubble->frame().size, NSSize(40, 20));
  EXPECT_EQ(bubble->tooltipView->frame(), NSRect(0, 0, 40, 20));
  EXPECT_TRUE(bubble->isFrameless());
  EXPECT_EQ(bubble->level(), NSFloatingWindowLevel);
  EXPECT_EQ(bubble->backgroundColor().alphaComponent(), 0);
  EXPECT_FALSE(bubble->isOpaque());
  EXPECT_EQ(bubble->title(), "");

  auto fills = ws::test::OpsOfKind(ws::test::Record(bubble->tooltipView.get(), false), ws::DrawOp::Kind::FillRect);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_TRUE(ws::test::SameColor(fills[0].color, 197, 197, 197));

  auto& label = *bubble->tooltipView->label;
  EXPECT_EQ(label.frame(), NSRect(0, 3, 40, 12));
  EXPECT_EQ(label.alignment(), NSTextAlignmentCenter);
  EXPECT_FALSE(label.isEditable());
  EXPECT_FALSE(label.dcEditable);
  EXPECT_TRUE(ws::test::SameColor(label.textColor(), 0, 0, 0));
  // A whole number is shown without a decimal point, so 2.0 gives "2".
  for (auto [value, shown] : {std::pair{3.1, "3.1"}, std::pair{-0.1, "-0.1"}, std::pair{2.0, "2"}}) {
    label.setDoubleValue(value);
    EXPECT_EQ(label.stringValue(), shown);
  }
  // Keys that reach it go nowhere.
  bubble->makeKeyAndOrderFront(nullptr);
  // The beep count runs on through the test program, so it is compared with its value before the
  // key.
  const int beeps = ws::test::Beeps();
  bubble->keyDown(ws::test::KeyEvent(NSEventTypeKeyDown, kVK_ANSI_A, "a").get());
  EXPECT_EQ(ws::test::Beeps(), beeps);
  bubble->orderOut(nullptr);
}

TEST(Tooltip, StaysWhileValuesComeAndHidesASecondAfterTheLast) {
  auto bubble = std::make_shared<TooltipWindow>();
  ASSERT_TRUE(bubble->timer && bubble->timer->isValid()) << "the constructor's close timer";
  bubble->orderFront(nullptr);
  // The six half seconds add up to three, far beyond the one second a single call gives. The
  // bubble stays because each call starts the second anew.
  for (int i = 0; i < 6; ++i) {
    bubble->keepOpen();
    ws::test::Advance(0.5);
    EXPECT_TRUE(bubble->isVisible()) << i;
  }
  bubble->keepOpen();
  ws::test::Advance(0.9);
  EXPECT_TRUE(bubble->isVisible());
  // 0.9 + 0.1 brings the time since the last call to exactly one second, which is enough to hide
  // it.
  ws::test::Advance(0.1);
  EXPECT_FALSE(bubble->isVisible());
  EXPECT_FALSE(bubble->timer->isValid());

  // A close that comes too early leaves it and ends its timer.
  bubble->orderFront(nullptr);
  bubble->keepOpen();
  ws::test::Advance(0.5);
  // Only half a second has passed since keepOpen(), so closeWindow() looks at the time itself.
  // With the timer ended, the two seconds that follow do not hide the bubble either.
  bubble->closeWindow();
  EXPECT_TRUE(bubble->isVisible());
  EXPECT_FALSE(bubble->timer->isValid());
  ws::test::Advance(2);
  EXPECT_TRUE(bubble->isVisible());
  bubble->orderOut(nullptr);
}

}  // namespace
