// The push and toggle button: clicks and their reports, silent sets,
// deactivation, hover, right clicks, and its drawing.
#include <QApplication>

#include "ControlTestSupport.h"
#include "UIConstants.h"

using namespace ws::test;
using namespace control_tests;
using Kind = ws::DrawOp::Kind;

namespace {

// Drives a push and toggle button with mouse events and reads back what its listeners heard and
// what it drew. SetUp places one button labelled "Mute" in a hosted window and subscribes a
// listener, so each test starts from a fresh pair. Clicks come either from the ws::test event
// helpers or, through QtClick and its relatives, as Qt input on the window's widget. Drawing
// checks record the button alone and read one kind of operation, so a fill or text colour stands
// for the state the button shows. The last test needs no button and checks the path elements that
// roundedRectangle builds.
class CustomButtonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mouse points in these tests are in the button's own coordinates, where it spans 0 to 40
    // across and 0 to 30 up; (45, 10), for example, lies outside.
    button = host.add(std::make_shared<CustomButton>(NSRect(20, 20, 40, 30), "Mute"));
    listener = std::make_shared<ButtonListener>();
    // The fixture's shared_ptr keeps the listener alive, not this entry. A test below depends on
    // that when it drops a listener that is still in the list.
    button->listeners.push_back(listener.get());
  }
  // The button's background fill.
  ws::DrawOp Fill() {
    // A missing fill is noted as a failure, and an empty DrawOp is returned so that the caller's
    // checks can run on without indexing an empty vector.
    auto fills = Ops(button.get(), Kind::FillPath);
    EXPECT_EQ(fills.size(), 1u);
    return fills.empty() ? ws::DrawOp{} : fills[0];
  }
  ws::DrawOp Text() {
    auto texts = Ops(button.get(), Kind::Text);
    EXPECT_EQ(texts.size(), 1u);
    return texts.empty() ? ws::DrawOp{} : texts[0];
  }
  // Members are destroyed in reverse order, so the listener and the fixture's hold on the button
  // go before the Host destructor closes the windows.
  Host host;
  std::shared_ptr<CustomButton> button;
  std::shared_ptr<ButtonListener> listener;
};

}  // namespace

TEST_F(CustomButtonTest, AToggleFlipsOnAReleaseInsideAndReportsOnceWithTheRelease) {
  button->canToggle = true;
  MouseDown(button.get(), NSPoint(10, 10));
  EXPECT_TRUE(button->buttonPressed);
  EXPECT_TRUE(SameColor(Fill().color, 123, 123, 137));  // the pressed look
  EXPECT_TRUE(listener->heard.empty());
  // The release differs from the press in both place and modifiers. Command is held only here, so
  // the flags in the report can only come from the release.
  MouseUp(button.get(), NSPoint(12, 11), NSEventModifierFlagCommand);
  EXPECT_TRUE(button->toggleState);
  EXPECT_FALSE(button->buttonPressed);
  ASSERT_EQ(listener->heard.size(), 1u);
  EXPECT_EQ(listener->heard[0].sender, button.get());
  EXPECT_TRUE(listener->heard[0].toggleState);  // already the new state
  EXPECT_FALSE(listener->heard[0].buttonPressed);
  EXPECT_EQ(listener->heard[0].flags, NSEventModifierFlagCommand);
  ASSERT_TRUE(button->lastEvent);
  EXPECT_EQ(button->lastEvent->type(), NSEventTypeLeftMouseUp);

  // Released outside: only the pressed look goes.
  MouseDown(button.get(), NSPoint(10, 10));
  // x = 45 is 5 points past the right edge of the 40-point button.
  MouseUp(button.get(), NSPoint(45, 10));
  EXPECT_TRUE(button->toggleState);
  EXPECT_FALSE(button->buttonPressed);
  EXPECT_EQ(listener->heard.size(), 1u);
  // The pressed look and the on look share this colour, so the fill alone can't tell them apart;
  // the buttonPressed check above does.
  EXPECT_TRUE(SameColor(Fill().color, 123, 123, 137));  // on, not pressed

  // A push button reports every click and keeps its state.
  button->canToggle = false;
  // toggleState is still true from the first click, so a push button that flipped its state would
  // show false below.
  Click(button.get());
  EXPECT_TRUE(button->toggleState);
  EXPECT_EQ(listener->heard.size(), 2u);
}

TEST_F(CustomButtonTest, OptionClickRunsNoResetActionAndStillReports) {
  int resets = 0;
  // Both actions raise the same counter, so a zero at the end rules out either one, on either
  // click.
  button->optionClickAction = [&] { ++resets; };
  button->optionCommandClickAction = [&] { ++resets; };
  Click(button.get(), NSEventModifierFlagOption);
  Click(button.get(), NSEventModifierFlagOption | NSEventModifierFlagCommand);
  EXPECT_EQ(resets, 0);
  ASSERT_EQ(listener->heard.size(), 2u);
  // The second report is the one with two modifiers, which shows that they arrive together as
  // combined flags.
  EXPECT_EQ(listener->heard[1].flags, NSEventModifierFlagOption | NSEventModifierFlagCommand);
}

TEST_F(CustomButtonTest, SilentSetsCallNoListenerAndReportsReachEveryListenerInOrder) {
  std::vector<std::string> order;
  auto second = std::make_shared<ButtonListener>();
  listener->onClick = [&](CustomButton*) { order.push_back("first"); };
  second->onClick = [&](CustomButton*) { order.push_back("second"); };
  // The second listener joins after the fixture's own, so list order and expected report order are
  // the same.
  button->listeners.push_back(second.get());

  button->canToggle = true;
  button->preventNotification = true;
  Click(button.get());
  EXPECT_TRUE(button->toggleState);  // toggles, silently
  EXPECT_TRUE(order.empty());
  button->preventNotification = false;

  button->setWithoutNotification(false);
  EXPECT_FALSE(button->toggleState);
  // The setter must leave preventNotification off again. A flag left on would silence later
  // clicks, as the click above has just shown.
  EXPECT_FALSE(button->preventNotification);
  EXPECT_TRUE(order.empty());

  button->setWithNotification(true);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  // The silent changes left nothing in heard, so entry 0 is the report of this set, and it already
  // carries the new state.
  EXPECT_TRUE(listener->heard[0].toggleState);
}

TEST_F(CustomButtonTest, AReportSkipsListenersThatAreGoneAndSurvivesAListenerReleasingTheButton) {
  auto gone = std::make_shared<ButtonListener>();
  auto last = std::make_shared<ButtonListener>();
  // The order matters: the destroyed listener comes first, so skipping it must not end the round,
  // and the last one comes after the listener that removes the button.
  button->listeners = {gone.get(), listener.get(), last.get()};
  gone.reset();
  // The first listener that is still there takes the button away from its
  // view, the only owner; the others still hear the click.
  std::weak_ptr<CustomButton> watch = button;
  listener->onClick = [&](CustomButton* sender) { sender->removeFromSuperview(); };
  // After the reset below, the superview holds the only reference, and the raw pointer stays valid
  // just until the listener removes the button during the click.
  CustomButton* raw = button.get();
  button.reset();
  Click(raw);
  EXPECT_EQ(listener->heard.size(), 1u);
  // This report is delivered after the button has left its superview, so the button has to outlive
  // the rest of the round.
  EXPECT_EQ(last->heard.size(), 1u);
  // An expired watch means the button was destroyed once the click ended, not merely detached from
  // its view.
  EXPECT_TRUE(watch.expired());
}

TEST_F(CustomButtonTest, ADeactivatedButtonIgnoresClicksWhileItsHoverFillFollowsThePointer) {
  button->canToggle = true;
  button->canHover = true;
  // deactivateButton is overloaded: with an argument it sets the state, without one it reads it.
  // Setting it also turns on disableMouseEvents.
  button->deactivateButton(true);
  EXPECT_TRUE(button->deactivateButton());
  EXPECT_TRUE(button->disableMouseEvents);
  MouseDown(button.get(), NSPoint(10, 10));
  EXPECT_FALSE(button->buttonPressed);
  MouseUp(button.get(), NSPoint(10, 10));
  EXPECT_FALSE(button->toggleState);
  EXPECT_TRUE(listener->heard.empty());
  // An ignored click isn't even remembered as the last event.
  EXPECT_FALSE(button->lastEvent);

  MouseMoved(host.window.get(), WindowPoint(button.get(), NSPoint(10, 10)));
  EXPECT_TRUE(button->hover);
  // This is the normal hover colour at half opacity: hover still picks the colour while
  // deactivation sets the opacity.
  EXPECT_TRUE(SameColor(Fill().color, 166, 168, 171, 0.5));
  MouseMoved(host.window.get(), WindowPoint(button.get(), NSPoint(100, 10)));
  EXPECT_FALSE(button->hover);

  // Reactivating must bring back the whole click path, so one click now both toggles and reports.
  button->deactivateButton(false);
  Click(button.get());
  EXPECT_TRUE(button->toggleState);
  EXPECT_EQ(listener->heard.size(), 1u);
}

TEST_F(CustomButtonTest, ARightClickDoesNothingAndGoesNowhere) {
  // Takes the place of the button's superview and counts right-button events that the button
  // passes up. Presses and releases share one count, so zero rules out both.
  class Catcher : public NSView {
   public:
    using NSView::NSView;
    int rights = 0;
    void rightMouseDown(NSEvent*) override { ++rights; }
    void rightMouseUp(NSEvent*) override { ++rights; }
  };
  auto catcher = host.add(std::make_shared<Catcher>(NSRect(0, 0, 200, 100)));
  // Moving the button rather than making a new one keeps its listener subscribed; the fixture's
  // shared_ptr keeps it alive between the two calls.
  button->removeFromSuperview();
  catcher->addSubview(button);
  button->canToggle = true;
  RightClick(button.get());
  // The same click again as Qt input on the widget, which could also bring up a popup; Drain lets
  // pending work finish before the checks.
  QTest::mouseClick(WidgetOf(host.window), Qt::RightButton, {}, QtPoint(button.get(), NSPoint(10, 10)));
  Drain();
  EXPECT_FALSE(button->toggleState);
  EXPECT_FALSE(button->buttonPressed);
  EXPECT_TRUE(listener->heard.empty());
  EXPECT_EQ(catcher->rights, 0);
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);  // no context menu
}

TEST_F(CustomButtonTest, AButtonGrownAfterConstructionKeepsItsHoverArea) {
  button->setFrameSize(NSSize(120, 30));
  Drain();
  // x = 80 lies inside the new width of 120 but beyond the 40 the button was built with, so it
  // doesn't count as hovering. x = 30 lies within both.
  MouseMoved(host.window.get(), WindowPoint(button.get(), NSPoint(80, 10)));
  EXPECT_FALSE(button->hover);
  MouseMoved(host.window.get(), WindowPoint(button.get(), NSPoint(30, 10)));
  EXPECT_TRUE(button->hover);
}

TEST_F(CustomButtonTest, RealQtClicksReachTheButtonWithTheirModifiers) {
  button->canToggle = true;
  QtClick(button.get(), Qt::AltModifier);
  EXPECT_TRUE(button->toggleState);
  ASSERT_EQ(listener->heard.size(), 1u);
  // Qt's Alt modifier reaches the listener as the Option flag.
  EXPECT_EQ(listener->heard[0].flags, NSEventModifierFlagOption);
  // Pressed inside, released outside.
  QtPress(button.get(), NSPoint(10, 10));
  QtRelease(button.get(), NSPoint(60, 10));
  Drain();
  EXPECT_TRUE(button->toggleState);
  EXPECT_EQ(listener->heard.size(), 1u);
  // A click into an inactive window acts at once.
  auto other = std::make_shared<NSWindow>(NSRect(900, 100, 50, 50), NSWindowStyleMaskTitled);
  // Making another window key leaves the host window inactive. The next click must still flip the
  // state from true to false and add a second report, rather than just activate the window.
  other->makeKeyAndOrderFront();
  QtClick(button.get());
  EXPECT_FALSE(button->toggleState);
  EXPECT_EQ(listener->heard.size(), 2u);
}

// --- Drawing ------------------------------------------------------------------

TEST_F(CustomButtonTest, FillsFollowRestOnAndHover) {
  EXPECT_TRUE(SameColor(Fill().color, 62, 62, 66));
  EXPECT_EQ(Fill().rect, NSRect(0, 0, 40, 30));
  button->canToggle = true;
  button->setWithoutNotification(true);
  EXPECT_TRUE(SameColor(Fill().color, 123, 123, 137));
  // On and off trade colours: 123, 123, 137 is the fill when on and the text when off.
  EXPECT_TRUE(SameColor(Text().color, 56, 56, 59));
  button->setWithoutNotification(false);
  EXPECT_TRUE(SameColor(Text().color, 123, 123, 137));
  MouseMoved(host.window.get(), WindowPoint(button.get(), NSPoint(5, 5)));
  EXPECT_TRUE(SameColor(Fill().color, 62, 62, 66));  // hover shows only with canHover
  // The pointer is already over the button, so setting canHover changes the next drawing without
  // another mouse event.
  button->canHover = true;
  EXPECT_TRUE(SameColor(Fill().color, 166, 168, 171));
  EXPECT_TRUE(SameColor(Text().color, 123, 123, 137));  // the text keeps its colour
  // The on colour given to the constructor.
  auto red = host.add(std::make_shared<CustomButton>(NSRect(100, 20, 40, 30), "", NSColor::rgb255(255, 0, 0)));
  red->canToggle = true;
  red->setWithoutNotification(true);
  EXPECT_TRUE(SameColor(Ops(red.get(), Kind::FillPath)[0].color, 255, 0, 0));
}

TEST_F(CustomButtonTest, AToggledStateWithoutCanToggleKeepsTheOffFillWithTheToggledText) {
  // canToggle stays at its default here. The on fill needs both canToggle and toggleState, while
  // the text colour follows toggleState alone, hence the mixed look.
  button->toggleState = true;
  EXPECT_TRUE(SameColor(Fill().color, 62, 62, 66));
  EXPECT_TRUE(SameColor(Text().color, 56, 56, 59));
}

TEST_F(CustomButtonTest, DeactivatedDrawsFillAndTextAtHalfOpacityAndThePictureOpaque) {
  button->setupLabelImage("green-10x10", NSPoint(4, 6));
  button->deactivateButton(true);
  EXPECT_TRUE(SameColor(Fill().color, 62, 62, 66, 0.5));
  EXPECT_TRUE(SameColor(Text().color, 123, 123, 137, 0.5));
  auto images = Ops(button.get(), Kind::Image);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].rect, NSRect(4, 6, 10, 10));
  // Fill and text carry their half opacity in the colour's alpha; the picture's opacity is its
  // fraction, which stays at 1.0.
  EXPECT_EQ(images[0].fraction, 1.0);
}

TEST_F(CustomButtonTest, TheLabelIsCentredTruncatedInTheMiddleAndMovedDownByTextOffsetY) {
  button->font = HNFont10;
  button->textOffsetY = 8;
  auto text = Text();
  EXPECT_EQ(text.text, "Mute");
  EXPECT_EQ(text.alignment, NSTextAlignmentCenter);
  EXPECT_EQ(text.lineBreakMode, NSLineBreakByTruncatingMiddle);
  EXPECT_EQ(text.fontName, "Helvetica Neue");
  EXPECT_EQ(text.fontSize, 10);
  // The button is 30 points high with y growing upwards, so an offset of 8 puts the top of the
  // text at 30 - 8 = 22.
  EXPECT_EQ(text.rect.maxY(), 22);  // the top edge, 8 points down
  // A button without a font draws in Helvetica 16.
  button->font = nullptr;
  EXPECT_EQ(Text().fontName, "Helvetica");
  EXPECT_EQ(Text().fontSize, 16);
}

TEST_F(CustomButtonTest, APictureLabelShowsUnlessItsOffsetXIsMinus999) {
  EXPECT_TRUE(Ops(button.get(), Kind::Image).empty());  // none by default
  button->labelImage = NSImage::imageNamed("red-30x20");
  button->labelImageOffset = NSPoint(-999, 3);
  EXPECT_TRUE(Ops(button.get(), Kind::Image).empty());
  // One point away from the marker value the picture is drawn again, even though it lies far
  // outside the button, so -999 is an exact match and not a limit.
  button->labelImageOffset = NSPoint(-998, 3);
  ASSERT_EQ(Ops(button.get(), Kind::Image).size(), 1u);
  EXPECT_EQ(Ops(button.get(), Kind::Image)[0].rect, NSRect(-998, 3, 30, 20));
  // A name the application has no image for leaves no picture.
  button->setupLabelImage("no-such-image", NSPoint(0, 0));
  // The unknown name also clears the picture set earlier in this test; the old one doesn't stay
  // behind. The click below shows that the button still works without it.
  EXPECT_FALSE(button->labelImage);
  EXPECT_TRUE(Ops(button.get(), Kind::Image).empty());
  Click(button.get());
  EXPECT_EQ(listener->heard.size(), 1u);
}

TEST(RoundedRectangle, RoundsOnlyTheCornersAskedFor) {
  using E = NSBezierPath::Element;
  // With y growing upwards, the first and third flags round the bottom-right and top-left corners.
  // The path starts at the square corner (0, 0) and runs anticlockwise. The first arc is centred 5
  // points in from both edges, at (40 - 5, 0 + 5) = (35, 5), and turns from 270 to 360 degrees,
  // ending at (40, 5). The straight edge leading to an arc is no element of its own, because the
  // arc joins on from the current point.
  auto path = roundedRectangle(NSRect(0, 0, 40, 30), true, false, true, false, 5);
  const auto& e = path->elements();
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].kind, E::MoveTo);
  EXPECT_EQ(e[0].point, NSPoint(0, 0));
  EXPECT_EQ(e[1].kind, E::Arc);
  EXPECT_EQ(e[1].center, NSPoint(35, 5));
  EXPECT_EQ(e[1].radius, 5);
  EXPECT_EQ(e[1].startAngle, 270);
  EXPECT_EQ(e[1].endAngle, 360);
  EXPECT_FALSE(e[1].clockwise);
  EXPECT_EQ(e[2].kind, E::LineTo);
  EXPECT_EQ(e[2].point, NSPoint(40, 30));
  EXPECT_EQ(e[3].kind, E::Arc);
  EXPECT_EQ(e[3].center, NSPoint(5, 25));
  EXPECT_EQ(e[3].startAngle, 90);
  EXPECT_EQ(e[3].endAngle, 180);
  EXPECT_EQ(e[4].kind, E::LineTo);
  EXPECT_EQ(e[4].point, NSPoint(0, 0));

  // All four rounded: starts above the bottom-left corner, four arcs.
  auto all = roundedRectangle(NSRect(10, 10, 40, 30), true, true, true, true, 4);
  // Six elements are the start, four arcs and the return to the start. With the rectangle at (10,
  // 10) and a radius of 4, the start is (10, 10 + 4).
  ASSERT_EQ(all->elements().size(), 6u);
  EXPECT_EQ(all->elements()[0].point, NSPoint(10, 14));
  EXPECT_EQ(all->elements()[1].center, NSPoint(14, 14));
  EXPECT_EQ(all->elements()[1].startAngle, 180);
  EXPECT_EQ(all->elements()[5].point, NSPoint(10, 14));
}
