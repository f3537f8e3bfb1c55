// The toolbar's commands: Clear Meters, Mute All, momentary and latched
// talkback, the double click that zooms and the value bubble.
#include <cmath>
#include <limits>

#include "AudioChannel.h"
#include "AudioChannelMeterData.h"
#include "CommandsFixture.h"
#include "MonitorControl.h"

namespace commandstest {
namespace {

const std::string kToolbarCommandsUnit = "slot1=1,slot2=5";

using ToolbarCommandsTest = CommandsTest;

// The monitor outputs of the unit whose mute the plug-in reports.
std::vector<std::shared_ptr<MonitorControl>> Monitors(const std::shared_ptr<AudioDevice>& device) {
  std::vector<std::shared_ptr<MonitorControl>> out;
  for (const auto& m : {std::static_pointer_cast<MonitorControl>(device->mainOut()),
                        std::static_pointer_cast<MonitorControl>(device->hp1Monitor()),
                        std::static_pointer_cast<MonitorControl>(device->hp2Monitor())})
    if (m && m->_Mute()->value()) out.push_back(m);
  return out;
}

// A click on a toolbar button as the window system delivers it.
void ClickButton(CustomButton* button, NSEventModifierFlags flags = 0) {
  ws::test::Click(button, flags);
  ws::test::Drain();
}

// The last dim value the unit received for its main output.
std::optional<int> LastMainDim() {
  std::optional<int> last;
  for (const auto& p : Sent(_MarivaneIO2DeviceProperty::OutputDim))
    if (p.index1() == 1 && !p.data().empty()) last = p.data()[0];
  return last;
}

TEST_F(ToolbarCommandsTest, ClearMetersFlipsTheTriggerAndClearsHeldOversOnlyWithACachedTrigger) {
  ASSERT_TRUE(shelltest::PlugUnits({kToolbarCommandsUnit}));
  ViewController& c = vc();
  auto trigger = First()->clearPeakOverMeters();
  ASSERT_TRUE(trigger);
  ASSERT_TRUE(trigger->value());
  const auto& input = First()->inputChannels().front();
  ASSERT_TRUE(input->_metering);

  for (int round = 0; round < 2; ++round) {
    const bool before = *trigger->value();
    input->_metering->setOver(true);
    kApp->units[0]->clearRecords();
    Transport().clearWrites();
    ClickButton(c.clearMetersButton.get());
    // The overs go out at once.
    EXPECT_FALSE(input->_metering->over()) << round;
    EXPECT_EQ(Transport().writes(kClearTrigger), std::vector<UInt32>{before ? 0u : 1u}) << round;
    shelltest::Settle(200);
    EXPECT_FALSE(Sent(_MarivaneIO2DeviceProperty::ClearMeters).empty()) << round;
  }

  // With no value held the trigger is neither written nor are meters cleared.
  Transport().failReads(kClearTrigger, true);
  ReportChange(*trigger->inner());
  ASSERT_FALSE(trigger->value());
  Transport().clearWrites();
  input->_metering->setOver(true);
  EXPECT_FALSE(ClearMeters());
  ClickButton(c.clearMetersButton.get());
  ws::test::KeyDown(kVK_ANSI_C, "c");
  ws::test::KeyUp(kVK_ANSI_C, "c");
  ws::test::Drain();
  EXPECT_TRUE(Transport().writes(kClearTrigger).empty());
  EXPECT_TRUE(input->_metering->over());
  Transport().failReads(kClearTrigger, false);
  ReportChange(*trigger->inner());
  EXPECT_TRUE(trigger->value());
  input->_metering->setOver(false);
}

TEST_F(ToolbarCommandsTest, MuteAllMutesEveryMonitorOutputAndLights) {
  ASSERT_TRUE(shelltest::PlugUnits({kToolbarCommandsUnit}));
  ViewController& c = vc();
  for (const auto& m : Monitors(First())) {
    m->setMute(false);
  }
  shelltest::Settle(200);
  ASSERT_FALSE(c.muteOuputButton->toggleState);

  ClickButton(c.muteOuputButton.get());
  shelltest::Settle(200);
  ASSERT_GE(Monitors(First()).size(), 2u);
  for (const auto& m : Monitors(First())) {
    EXPECT_EQ(ReadFromServer(*m->_Mute()), 1u) << m->name();
  }
  EXPECT_TRUE(c.muteOuputButton->toggleState);
  EXPECT_TRUE(c.essentialsWindow->essentialsView->controlsBlock->muteOuputButton->toggleState);

  // All muted already: nothing is written, the button stays lit.
  Transport().clearWrites();
  ClickButton(c.muteOuputButton.get());
  shelltest::Settle(200);
  for (const auto& m : Monitors(First())) EXPECT_TRUE(Transport().writes(m->_Mute()->selector()).empty());
  EXPECT_TRUE(c.muteOuputButton->toggleState);

  for (const auto& m : Monitors(First())) m->setMute(false);
  shelltest::Settle(200);
  EXPECT_FALSE(c.muteOuputButton->toggleState);
}

TEST_F(ToolbarCommandsTest, WithoutADeviceMuteAllOnlyLightsAndTalkbackOnlyMirrors) {
  ViewController& c = vc();
  CustomButton* twin = c.essentialsWindow->essentialsView->controlsBlock->talkbackButton.get();
  // The buttons are deaf in the waiting view; their actions still come
  // from a click that arrived as the last unit left.
  c.muteOuputButton->toggleState = false;
  c.buttonClicked(c.muteOuputButton.get());
  EXPECT_TRUE(c.muteOuputButton->toggleState);

  c.talkbackButton->buttonPressed = true;
  c.buttonClicked(c.talkbackButton.get());
  EXPECT_TRUE(twin->toggleState);
  c.talkbackButton->buttonPressed = false;
  c.buttonClicked(c.talkbackButton.get());
  EXPECT_FALSE(twin->toggleState);
  EXPECT_TRUE(Transport().writes(kMiscSettings).empty());
  EXPECT_TRUE(Transport().writes(kClearTrigger).empty());
  c.buttonClicked(c.clearMetersButton.get());
  c.buttonClicked(nullptr);
  EXPECT_TRUE(Transport().writes(kClearTrigger).empty());
}

TEST_F(ToolbarCommandsTest, TalkbackIsMomentaryOrLatchedWithCommand) {
  ASSERT_TRUE(shelltest::PlugUnits({kToolbarCommandsUnit}));
  ViewController& c = vc();
  auto talkback = First()->talkBackOn();
  ASSERT_TRUE(talkback);
  CustomButton* twin = c.essentialsWindow->essentialsView->controlsBlock->talkbackButton.get();
  CustomButton* button = c.talkbackButton.get();
  kApp->units[0]->clearRecords();

  // A plain press talks until the release; the unit's main output dims.
  ws::test::MouseDown(button, NSPoint(20, 15));
  shelltest::Settle(200);
  EXPECT_EQ(ReadFromServer(*talkback->inner()), 1u);
  EXPECT_TRUE(twin->toggleState);
  EXPECT_EQ(LastMainDim(), 1);
  ws::test::MouseUp(button, NSPoint(20, 15));
  shelltest::Settle(200);
  EXPECT_EQ(ReadFromServer(*talkback->inner()), 0u);
  EXPECT_FALSE(twin->toggleState);
  EXPECT_EQ(LastMainDim(), 0);
  EXPECT_EQ(Transport().writes(kMiscSettings, 6), (std::vector<UInt32>{1, 0}));

  // Command-click latches; the next Command-click ends it.
  ClickButton(button, NSEventModifierFlagCommand);
  shelltest::Settle(200);
  EXPECT_EQ(talkback->value(), true);
  EXPECT_TRUE(button->canToggle && button->toggleState);
  EXPECT_TRUE(twin->toggleState);
  ClickButton(button, NSEventModifierFlagCommand);
  shelltest::Settle(200);
  EXPECT_EQ(talkback->value(), false);
  EXPECT_FALSE(twin->toggleState);

  // Latched, then a plain click: talks only while held.
  ClickButton(button, NSEventModifierFlagCommand);
  shelltest::Settle(200);
  ws::test::MouseDown(button, NSPoint(20, 15));
  shelltest::Settle(200);
  EXPECT_EQ(talkback->value(), true);
  EXPECT_FALSE(button->canToggle);
  ws::test::MouseUp(button, NSPoint(20, 15));
  shelltest::Settle(200);
  EXPECT_EQ(talkback->value(), false);
  EXPECT_EQ(ReadFromServer(*talkback->inner()), 0u);
  EXPECT_FALSE(twin->toggleState);
}

// Talkback latched while the only unit is pulled out and put back: the
// buttons show it on with the unit back, as it plays, and the Command-click
// that ends it lifts the main dim talkback put on the unit.
TEST_F(ToolbarCommandsTest, LatchedTalkbackShowsOnAfterTheOnlyUnitIsPutBackAndEndsWithItsDim) {
  ASSERT_TRUE(shelltest::PlugUnits({kToolbarCommandsUnit}));
  ViewController& c = vc();
  CustomButton* twin = c.essentialsWindow->essentialsView->controlsBlock->talkbackButton.get();
  CustomButton* button = c.talkbackButton.get();
  ClickButton(button, NSEventModifierFlagCommand);
  shelltest::Settle(200);
  ASSERT_EQ(First()->talkBackOn()->value(), true);

  kApp->units[0]->unplug();
  ASSERT_TRUE(shelltest::SettleUntil([] { return audioDevices.empty() && !viewController->noHardwareView->isHidden(); }))
      << "the unit did not leave";
  kApp->units[0]->plug();
  ASSERT_TRUE(shelltest::SettleUntil([] { return !audioDevices.empty() && viewController->noHardwareView->isHidden(); }, 60000))
      << "the unit did not come back";
  shelltest::Settle(500);
  auto talkback = First()->talkBackOn();
  ASSERT_TRUE(talkback);
  EXPECT_EQ(ReadFromServer(*talkback->inner()), 1u);
  EXPECT_TRUE(button->toggleState) << "the toolbar's button after the unit came back";
  EXPECT_TRUE(twin->toggleState) << "the Essentials button after the unit came back";

  kApp->units[0]->clearRecords();
  ClickButton(button, NSEventModifierFlagCommand);
  shelltest::Settle(200);
  EXPECT_EQ(ReadFromServer(*talkback->inner()), 0u);
  EXPECT_FALSE(button->toggleState);
  EXPECT_FALSE(twin->toggleState);
  EXPECT_EQ(LastMainDim(), 0) << "talkback's dim stays on the unit";
}

TEST_F(ToolbarCommandsTest, ADoubleClickInTheBandZooms) {
  ViewController& c = vc();
  NSWindow* window = c.primaryWindow.get();
  const CGFloat H = window->frame().size.height;
  struct Case {
    CGFloat y;
    NSInteger clicks;
    bool zooms;
  };
  for (const Case& k : {Case{H - 70, 2, false}, Case{H - 69, 1, false}, Case{H - 69, 3, false}, Case{H - 69, 2, true}}) {
    window->setFrame(NSRect(100, 100, 1200, 595));
    ws::test::Drain();
    const NSRect before = window->frame();
    c.mouseUp(ws::test::MouseEvent(NSEventTypeLeftMouseUp, window, NSPoint(600, k.y), 0, k.clicks).get());
    ws::test::Drain();
    EXPECT_EQ(window->frame() != before, k.zooms) << k.y << " " << k.clicks;
  }
  c.mouseUp(nullptr);
  window->setFrame(NSRect(100, 100, 1200, 595));
}

TEST_F(ToolbarCommandsTest, TheValueBubbleRoundsToOneDecimalAndHidesASecondAfterTheLastValue) {
  ViewController& c = vc();
  TooltipWindow& bubble = *c.tooltipWindow;
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    double shown;
  };
  // What the label shows for a value set on it directly.
  auto shows = [](double v) {
    CustomTextView_Gain reference(NSZeroRect, nullptr);
    reference.setDoubleValue(v);
    return reference.stringValue();
  };
  const double nan = std::nan("");
  for (const Case& k : {Case{3.14159, 3.1}, Case{-0.05, -0.1}, Case{0.05, 0.1}, Case{-2.25, -2.3}, Case{inf, inf},
                        Case{-inf, -inf}, Case{1e300, 1e300}, Case{-9.3e17, -9.3e17}, Case{1e-310, 1e-310},
                        Case{0, 0}, Case{nan, nan}}) {
    c.showTooltip(k.value, c.clearMetersButton.get(), 1);
    EXPECT_EQ(bubble.tooltipView->label->stringValue(), shows(k.shown)) << k.value;
  }
  c.showTooltip(3.14159, c.clearMetersButton.get(), 1);
  EXPECT_EQ(bubble.tooltipView->label->stringValue(), "3.1");

  // Centred over the view, its bottom edge 10 points above the view's top.
  c.showTooltip(3.14159, c.clearMetersButton.get(), 2);
  const NSRect view = c.primaryWindow->convertRectToScreen(
      c.clearMetersButton->convertRectToView(c.clearMetersButton->bounds(), nullptr));
  EXPECT_TRUE(bubble.isVisible());
  EXPECT_DOUBLE_EQ(bubble.frame().origin.x + bubble.frame().size.width / 2, view.midX());
  EXPECT_DOUBLE_EQ(bubble.frame().origin.y, view.maxY() + 10);

  Elapse(900);
  c.showTooltip(2, c.clearMetersButton.get(), 1);
  Elapse(990);
  EXPECT_TRUE(bubble.isVisible());
  Elapse(20);
  EXPECT_FALSE(bubble.isVisible());

  // A view outside any window shows nothing.
  auto loose = std::make_shared<NSView>(NSRect(0, 0, 10, 10));
  c.showTooltip(7, loose.get(), 1);
  c.showTooltip(7, nullptr, 1);
  EXPECT_FALSE(bubble.isVisible());
  EXPECT_EQ(bubble.tooltipView->label->stringValue(), shows(2));
  c.primaryWindow->makeKeyAndOrderFront(nullptr);
}

}  // namespace
}  // namespace commandstest
