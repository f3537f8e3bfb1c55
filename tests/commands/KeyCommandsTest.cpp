// The keyboard of every window: the focus ring, level steps that speed up
// while a key is held, C, Shift-M, H and T held for talkback.
// The simulator's headers come before Qt's (whose "signals" is a macro).
#include "CommandsFixture.h"

#include <QApplication>
#include <QKeyEvent>

#include "AudioChannel.h"
#include "AudioChannelMeterData.h"
#include "MonitorControl.h"

namespace commandstest {
namespace {

const std::string kUnit = "slot1=1,slot2=5";

using KeyCommandsTest = CommandsTest;

void Press(unsigned short key, const std::string& characters, NSEventModifierFlags flags = 0, bool repeat = false) {
  ws::test::KeyDown(key, characters, flags, repeat);
  ws::test::Drain();
}
void Release(unsigned short key, const std::string& characters, NSEventModifierFlags flags = 0) {
  ws::test::KeyUp(key, characters, flags);
  ws::test::Drain();
}
void Tap(unsigned short key, const std::string& characters, NSEventModifierFlags flags = 0) {
  Press(key, characters, flags);
  Release(key, characters, flags);
}

// A real Qt key event into the window's widget (the X11 scan code of T is 28).
void SendQt(NSWindow* window, QEvent::Type type, bool autoRepeat) {
  QKeyEvent e(type, Qt::Key_T, Qt::NoModifier, 28, 0, 0, "t", autoRepeat);
  QApplication::sendEvent(ws::test::WidgetOf(window), &e);
  ws::test::Drain();
}

std::int64_t IndexOf(const std::shared_ptr<Focusable>& entry) {
  const auto ring = First()->focusChannels();
  for (std::size_t i = 0; i < ring.size(); ++i)
    if (ring[i] == entry) return static_cast<std::int64_t>(i);
  return -1;
}

std::int64_t Focus() { return First()->controlFocus().value_or(-1); }

// The first headphone output of the ring.
std::int64_t FirstHeadphone() {
  const auto ring = First()->focusChannels();
  for (std::size_t i = 0; i < ring.size(); ++i)
    if (auto m = std::dynamic_pointer_cast<MonitorControl>(ring[i]); m && m->type == MonitorControlType::Headphones)
      return static_cast<std::int64_t>(i);
  return -1;
}

TEST_F(KeyCommandsTest, WithoutADeviceKeysDoNothing) {
  for (unsigned short key : {kVK_ANSI_T, kVK_UpArrow, kVK_ANSI_C, kVK_ANSI_M, kVK_ANSI_1})
    Press(key, "x", NSEventModifierFlagShift);
  EXPECT_EQ(vc().keypressedTime, 0);
  EXPECT_FALSE(vc().talkbackButton->toggleState);
  Release(kVK_ANSI_T, "t");
  EXPECT_TRUE(Transport().writes(kMiscSettings).empty());
  EXPECT_TRUE(Transport().writes(kClearTrigger).empty());
}

TEST_F(KeyCommandsTest, UpHeldStepsFasterAfterHalfASecondAndAnyKeyUpResets) {
  ASSERT_TRUE(shelltest::PlugUnits({kUnit}));
  auto main = First()->mainOut();
  ASSERT_TRUE(main);
  main->setValue(-40);
  First()->setControlFocus(IndexOf(main), 0);
  shelltest::Settle(200);
  ASSERT_EQ(Focus(), IndexOf(main));
  ASSERT_EQ(main->_Level()->value(), 40u);

  // t = 0, 0.5, 0.51, 1.0: steps 1, 1, 2, 4.
  struct Step {
    std::uint64_t afterMs;
    int increment;
    UInt32 level;
  };
  bool first = true;
  for (const Step& s : {Step{0, 1, 39}, Step{500, 1, 38}, Step{10, 2, 36}, Step{490, 4, 32}}) {
    if (s.afterMs) Elapse(s.afterMs);
    Press(kVK_UpArrow, "", 0, !first);
    first = false;
    EXPECT_EQ(vc().increment, s.increment) << s.afterMs;
    EXPECT_EQ(main->_Level()->value(), s.level) << s.afterMs;
  }
  // A key-up of another key ends the acceleration too.
  Release(kVK_ANSI_X, "x");
  EXPECT_EQ(vc().keypressedTime, 0);
  EXPECT_EQ(vc().increment, 1);
  // Down with a modifier held steps down by one.
  Press(kVK_DownArrow, "", NSEventModifierFlagOption);
  Release(kVK_DownArrow, "");
  EXPECT_EQ(main->_Level()->value(), 33u);

  // Without focus (all 32 bits set) Up and Down change no level.
  First()->_controlFocus()->setValue(0xFFFFFFFFu);
  shelltest::Settle(200);
  ASSERT_EQ(First()->_controlFocus()->value(), 0xFFFFFFFFu);
  std::vector<std::optional<UInt32>> levels;
  for (const auto& m : First()->monitorControls()) levels.push_back(m->_Level()->value());
  Transport().clearWrites();
  Tap(kVK_UpArrow, "");
  Tap(kVK_DownArrow, "");
  std::vector<std::optional<UInt32>> after;
  for (const auto& m : First()->monitorControls()) after.push_back(m->_Level()->value());
  EXPECT_EQ(after, levels);
  main->setValue(0);
  shelltest::Settle(100);
}

TEST_F(KeyCommandsTest, DigitsArrowsAndHMoveTheFocus) {
  ASSERT_TRUE(shelltest::PlugUnits({kUnit}));
  const auto ring = First()->focusChannels();
  ASSERT_GE(ring.size(), 3u);
  std::int64_t firstFocusable = -1, lastFocusable = -1;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    if (!ring[i]->focusable()) continue;
    if (firstFocusable < 0) firstFocusable = static_cast<std::int64_t>(i);
    lastFocusable = static_cast<std::int64_t>(i);
  }
  ASSERT_GE(firstFocusable, 0);

  const unsigned short digits[] = {kVK_ANSI_1, kVK_ANSI_2, kVK_ANSI_3, kVK_ANSI_4,
                                   kVK_ANSI_5, kVK_ANSI_6, kVK_ANSI_7, kVK_ANSI_8};
  for (std::size_t p = 0; p < ring.size() && p < 8; ++p) {
    if (!ring[p]->focusable()) continue;
    Tap(digits[p], std::to_string(p + 1));
    shelltest::Settle(100);
    EXPECT_EQ(Focus(), static_cast<std::int64_t>(p)) << "key " << p + 1;
  }
  const std::int64_t before = Focus();
  Tap(kVK_ANSI_9, "9");
  Tap(kVK_ANSI_0, "0");
  Tap(0xFFFF, "");
  shelltest::Settle(100);
  EXPECT_EQ(Focus(), before);

  // Left from the first focusable entry wraps to the last; Right back.
  First()->setControlFocus(firstFocusable, 0);
  shelltest::Settle(100);
  Tap(kVK_LeftArrow, "");
  shelltest::Settle(100);
  EXPECT_EQ(Focus(), lastFocusable);
  Tap(kVK_RightArrow, "");
  shelltest::Settle(100);
  EXPECT_EQ(Focus(), firstFocusable);

  // H: the first headphone output.
  Tap(kVK_ANSI_H, "h");
  shelltest::Settle(100);
  EXPECT_EQ(Focus(), FirstHeadphone());
  EXPECT_GE(FirstHeadphone(), 0);
}

TEST_F(KeyCommandsTest, ShiftMMutesAllAndCClears) {
  ASSERT_TRUE(shelltest::PlugUnits({kUnit}));
  auto main = First()->mainOut();
  main->setMute(false);
  shelltest::Settle(200);

  Tap(kVK_ANSI_M, "m");
  shelltest::Settle(200);
  EXPECT_EQ(ReadFromServer(*main->_Mute()), 0u);
  // Shift with Option and Control held too: no key equivalent takes it.
  Tap(kVK_ANSI_M, "M", NSEventModifierFlagShift | NSEventModifierFlagOption | NSEventModifierFlagControl);
  shelltest::Settle(200);
  for (const auto& m : First()->monitorControls()) EXPECT_EQ(ReadFromServer(*m->_Mute()), 1u) << m->name();
  main->setMute(false);
  shelltest::Settle(200);
  // Ctrl+Shift+M is no menu's key either.
  Tap(kVK_ANSI_M, "M", NSEventModifierFlagShift | NSEventModifierFlagCommand);
  shelltest::Settle(200);
  EXPECT_EQ(ReadFromServer(*main->_Mute()), 1u);
  EXPECT_TRUE(vc().primaryIsShowingMixer());
  for (const auto& m : First()->monitorControls()) m->setMute(false);

  auto trigger = First()->clearPeakOverMeters();
  const bool held = trigger->value().value_or(false);
  const auto& input = First()->inputChannels().front();
  input->_metering->setOver(true);
  Transport().clearWrites();
  Tap(kVK_ANSI_C, "c");
  EXPECT_EQ(Transport().writes(kClearTrigger), std::vector<UInt32>{held ? 0u : 1u});
  EXPECT_FALSE(input->_metering->over());
  shelltest::Settle(200);
}

TEST_F(KeyCommandsTest, THeldTalksUntilItsRealRelease) {
  ASSERT_TRUE(shelltest::PlugUnits({kUnit}));
  ViewController& c = vc();
  auto talkback = First()->talkBackOn();
  CustomButton* twin = c.essentialsWindow->essentialsView->controlsBlock->talkbackButton.get();
  NSWindow* window = c.primaryWindow.get();

  // X11: press, then release/press pairs marked as repeats, then the release.
  SendQt(window, QEvent::KeyPress, false);
  for (int i = 0; i < 5; ++i) {
    SendQt(window, QEvent::KeyRelease, true);
    SendQt(window, QEvent::KeyPress, true);
  }
  shelltest::Settle(100);
  EXPECT_EQ(Transport().writes(kMiscSettings, 6), std::vector<UInt32>{1});
  EXPECT_EQ(ReadFromServer(*talkback->inner()), 1u);
  EXPECT_TRUE(c.talkbackButton->toggleState && c.talkbackButton->canToggle);
  EXPECT_TRUE(twin->toggleState && twin->canToggle);

  // Another key's release leaves talkback on.
  Release(kVK_ANSI_X, "x");
  EXPECT_EQ(talkback->value(), true);
  SendQt(window, QEvent::KeyRelease, false);
  shelltest::Settle(100);
  EXPECT_EQ(Transport().writes(kMiscSettings, 6), (std::vector<UInt32>{1, 0}));
  EXPECT_FALSE(c.talkbackButton->toggleState);
  EXPECT_FALSE(twin->toggleState);
  EXPECT_TRUE(c.talkbackButton->canToggle);

  // Latched with a Command-click, T's release still ends it.
  ws::test::Click(c.talkbackButton.get(), NSEventModifierFlagCommand);
  shelltest::Settle(100);
  ASSERT_EQ(talkback->value(), true);
  c.primaryWindow->makeKeyAndOrderFront(nullptr);
  Tap(kVK_ANSI_T, "t");
  shelltest::Settle(100);
  EXPECT_EQ(ReadFromServer(*talkback->inner()), 0u);
  EXPECT_FALSE(c.talkbackButton->toggleState);
  EXPECT_FALSE(twin->toggleState);

  // A T release with no press writes nothing new.
  Transport().clearWrites();
  Release(kVK_ANSI_T, "t");
  EXPECT_TRUE(Transport().writes(kMiscSettings, 6).empty());
}

TEST_F(KeyCommandsTest, KeysActAlikeFromTheAboutAndEssentialsWindows) {
  ASSERT_TRUE(shelltest::PlugUnits({kUnit}));
  ViewController& c = vc();
  auto talkback = First()->talkBackOn();
  for (NSWindow* window : {static_cast<NSWindow*>(c.aboutWindow.get()), static_cast<NSWindow*>(c.essentialsWindow.get())}) {
    window->makeKeyAndOrderFront(nullptr);
    ws::test::Drain();
    ASSERT_EQ(NSApp->keyWindow(), window);
    Press(kVK_ANSI_T, "t");
    shelltest::Settle(100);
    EXPECT_EQ(talkback->value(), true);
    Release(kVK_ANSI_T, "t");
    shelltest::Settle(100);
    EXPECT_EQ(talkback->value(), false);
    First()->setControlFocus(0, 0);
    shelltest::Settle(100);
    Tap(kVK_ANSI_H, "h");
    shelltest::Settle(100);
    EXPECT_EQ(Focus(), FirstHeadphone());
  }
  c.aboutWindow->close();
  c.displayEssentialsWindow(false);
}

// Last of all (this file is the program's last): after a two-unit system
// the plug-in waits for both units before it shows one again.
TEST_F(KeyCommandsTest, HFocusesTheFirstHeadphoneOutputWithTwoUnits) {
  ASSERT_TRUE(shelltest::PlugUnits({kUnit, kUnit}));
  First()->setControlFocus(0, 0);
  shelltest::Settle(100);
  Tap(kVK_ANSI_H, "h");
  shelltest::Settle(100);
  ASSERT_GE(FirstHeadphone(), 0);
  EXPECT_EQ(Focus(), FirstHeadphone());
}

}  // namespace
}  // namespace commandstest
