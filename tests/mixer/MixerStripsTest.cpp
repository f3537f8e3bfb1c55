// The mixer page's strips in the running application (in process, on the
// manual clock, simulated units): the main-mix and aux blocks stand where
// they should, every control writes the unit's mixer through the model
// with its modifier variants, and shows what comes back.
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>

#include "AudioDevice.h"
#include "CoreAudioRangedProperty.h"
#include "AudioChannelMeterData.h"
#include "HoverHelpContentManager.h"
#include "MeterProcessing.h"
#include "MixerMainView.h"
#include "ShellEnvironment.h"
#include "StereoString.h"
#include "TooltipWindow.h"
#include "ui/TestingPaints.h"

// The file's own helpers, apart from those of the other files built with it.
namespace shelltest::mixer_strips_test {
namespace {

const std::string kUnitA = "slot1=1,slot2=5";
const std::string kUnitB = "slot1=2,slot2=0";
constexpr NSEventModifierFlags kControl = 0x40000, kOption = 0x80000, kCommand = 0x100000;
// The unit's mixer level property in its command packets.
constexpr std::uint8_t kMixerLevel = 50;
const double kMinusInfinity = -std::numeric_limits<double>::infinity();

bool RectIs(const NSRect& r, CGFloat x, CGFloat y, CGFloat w, CGFloat h) {
  return r.origin.x == x && r.origin.y == y && r.size.width == w && r.size.height == h;
}

#define EXPECT_RECT(r, X, Y, W, H)                                                                        \
  EXPECT_TRUE(RectIs((r), X, Y, W, H)) << #r << " is (" << (r).origin.x << ", " << (r).origin.y << ", " \
                                       << (r).size.width << ", " << (r).size.height << ")"

// A press and release delivered to the view itself (the page may reach
// below the window's edge): the view's own mouse handling runs.
void Press(NSView& view, NSEventModifierFlags flags = 0) {
  const NSPoint p = ws::test::WindowPoint(&view, ws::test::Center(&view));
  view.mouseDown(ws::test::MouseEvent(NSEventTypeLeftMouseDown, view.window(), p, flags).get());
  view.mouseUp(ws::test::MouseEvent(NSEventTypeLeftMouseUp, view.window(), p, flags).get());
}

// One drag step of dy points up (the fader's y grows upwards).
void DragUp(NSView& view, CGFloat dy) {
  const NSPoint p = ws::test::WindowPoint(&view, ws::test::Center(&view));
  auto e = ws::test::MouseEvent(NSEventTypeLeftMouseDragged, view.window(), p);
  e->setDelta(0, -dy);
  view.mouseDragged(e.get());
}

void DragRight(NSView& view, CGFloat dx) {
  const NSPoint p = ws::test::WindowPoint(&view, ws::test::Center(&view));
  auto e = ws::test::MouseEvent(NSEventTypeLeftMouseDragged, view.window(), p);
  e->setDelta(dx, 0);
  view.mouseDragged(e.get());
}

std::size_t CountSent(const sim::SimulatedUnit& unit, std::uint8_t property) {
  std::size_t n = 0;
  for (const auto& p : unit.receivedPackets())
    if (p.property() == property) ++n;
  return n;
}

class MixerStripsTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    vc().primaryWindow->setFrame(NSRect(0, 0, 1440, 900));
    vc().primarySelectMixerView();
    ws::test::Drain();
  }
  MixerDeviceView& row(std::size_t p) { return *content().mixerView->cV->mixerDeviceViews.at(p); }
  MixerChannelStripView& strip(std::size_t k, std::size_t p = 0) { return *row(p).channelStrips.at(k); }
  MainMixer& mainBlock(std::size_t k, std::size_t p = 0) { return *strip(k, p).mainMixer; }
  // The block of mixer index m (1 ... 4) of strip k.
  ChannelAux& aux(std::size_t k, int m, std::size_t p = 0) {
    return *strip(k, p).channelAux.at(static_cast<std::size_t>(m - 1));
  }
  MixerChannelStripView& master(std::size_t p = 0) { return *row(p).channelStrips.back(); }
  std::shared_ptr<AudioInputChannel> input(std::size_t k, std::size_t p = 0) {
    return audioDevices.at(p)->inputChannels().at(k);
  }
  static std::optional<double> level(const std::shared_ptr<AudioInputChannel>& c, int m) {
    return c->faders().at(static_cast<std::size_t>(m))->value();
  }
  static std::optional<double> pan(const std::shared_ptr<AudioInputChannel>& c, int m) {
    return c->pans().at(static_cast<std::size_t>(m))->value();
  }
  static std::optional<muteState> mute(const std::shared_ptr<AudioInputChannel>& c, int m) {
    return c->mutes().at(static_cast<std::size_t>(m))->value();
  }
  // Waits until the condition holds (the unit answered).
  static bool Until(const std::function<bool()>& condition) { return SettleUntil(condition, 5000); }
  // Every mixer view button of the page on or off.
  void showMixes(bool on) {
    for (NSInteger k = 1; k <= 4; ++k) {
      CustomButton button(NSRect(0, 0, 10, 10), "");
      button.index = k;
      button.toggleState = on;
      content().mixerView->cV->hideChannelBlock(&button);
    }
    content().mixerView->layout();
    ws::test::Drain();
  }
  std::vector<std::shared_ptr<AudioInputChannel>> shownInputs(std::size_t p = 0) {
    std::vector<std::shared_ptr<AudioInputChannel>> out;
    for (const auto& c : audioDevices.at(p)->inputChannels()) {
      if (c->hardwareType == HardwareChannelType::isMaster) continue;
      auto shown = c->enabled();
      if (shown && shown->value().value_or(false)) out.push_back(c);
    }
    return out;
  }
};

TEST_F(MixerStripsTest, MainMixBlocksAndTheMasterStripStandWhereTheyShould) {
  ASSERT_TRUE(PlugUnits({kUnitA}));
  MainMixer& b = mainBlock(0);
  EXPECT_RECT(b.frame(), 1, b.frame().origin.y, 74, 280);
  EXPECT_RECT(b.panSlider->frame(), 10, 8, 55, 16);
  EXPECT_RECT(b.faderLabel->frame(), 0, 30, 74, 15);
  EXPECT_RECT(b.faderSlider->frame(), 26, 45, 22, 165);
  EXPECT_LE(b.faderLabel->frame().maxY(), b.faderSlider->frame().minY()) << "the cap at +6 leaves the read-out free";
  EXPECT_RECT(b.faderSlider->backgroundRect, 10, 15, 2, 134);
  EXPECT_TRUE(ws::test::SameColor(b.faderSlider->backgroundColor, 0, 206, 195));
  EXPECT_TRUE(ws::test::SameColor(b.panSlider->backgroundColor, 0, 206, 195));
  EXPECT_RECT(b.muteButton->frame(), 10, 210, 24, 22);
  EXPECT_EQ(b.muteButton->buttonText(), "M");
  EXPECT_RECT(b.soloButton->frame(), 40, 210, 24, 22);
  EXPECT_EQ(b.soloButton->buttonText(), "S");
  EXPECT_RECT(b.monoStereoButton->frame(), 10, 238, 54, 14);
  EXPECT_RECT(b.nameLabel->frame(), 0, 260, 74, 15);
  EXPECT_TRUE(b.nameLabel->isEditable());
  for (NSView* control : {static_cast<NSView*>(b.panSlider.get()), static_cast<NSView*>(b.faderSlider.get()),
                          static_cast<NSView*>(b.muteButton.get()), static_cast<NSView*>(b.soloButton.get())})
    EXPECT_FALSE(control->isHidden());
  bool filled = false;
  for (const auto& op : ws::test::OpsOfKind(ws::test::OpsOf(ws::test::Record(&b, false), &b), ws::DrawOp::Kind::FillRect))
    filled = filled || ws::test::SameColor(op.color, 37, 37, 40);
  EXPECT_TRUE(filled);
  EXPECT_EQ(b.faderSlider->capImage, NSImage::imageNamed("input-fader-cap-main"));
  EXPECT_FALSE(b.meter);

  // The master strip.
  MixerChannelStripView& m = master();
  ASSERT_EQ(m.channel->hardwareType, HardwareChannelType::isMaster);
  MainMixer& mb = *m.mainMixer;
  EXPECT_EQ(m.frame().size.width, 114);
  EXPECT_EQ(mb.frame().size.width, 114);
  EXPECT_EQ(mb.faderSlider->frame().origin, NSPoint(66, 45));
  EXPECT_RECT(mb.faderLabel->frame(), 60, 30, 34, 15);
  EXPECT_LE(mb.faderLabel->frame().maxY(), mb.faderSlider->frame().minY());
  EXPECT_EQ(mb.muteButton->frame().origin, NSPoint(50, 210));
  ASSERT_TRUE(mb.meter);
  EXPECT_RECT(mb.meter->frame(), 13, 31, 13, 171);
  EXPECT_EQ(mb.meter->type, MeterType::stereo);
  EXPECT_EQ(mb.nameLabel->stringValue(), m.channel->bottomLabel()->value().value_or(""));
  EXPECT_RECT(mb.nameLabel->frame(), 0, 6, 114, 14);
  EXPECT_EQ(mb.masterLabel->stringValue(), "Master");
  EXPECT_FALSE(mb.masterLabel->isEditable());
  EXPECT_EQ(mb.panSlider->superview(), nullptr);
  EXPECT_EQ(mb.soloButton->superview(), nullptr);
  EXPECT_EQ(mb.monoStereoButton->superview(), nullptr);
  EXPECT_EQ(mb.faderSlider->capImage, NSImage::imageNamed("input-fader-cap-stereo-main"));
  std::vector<std::string> keys;
  for (const auto& region : mb.helpRegions) keys.push_back(region.helpReferenceKey);
  EXPECT_EQ(keys, (std::vector<std::string>{"MixerMasterMuteButton", "MixerMasterFader", "MixerMasterMeter"}));
  EXPECT_EQ(mb.helpRegions[1].helpRegion, mb.faderSlider->frame());
  // The master's aux blocks name their mixes.
  std::vector<std::string> captions;
  for (const auto& block : m.channelAux) {
    captions.push_back(block->nameLabel->stringValue());
    EXPECT_EQ(block->panSlider->superview(), nullptr);
    EXPECT_EQ(block->faderSlider->frame().origin, NSPoint(83, 26));
    ASSERT_TRUE(block->meter);
    EXPECT_RECT(block->meter->frame(), 13, 23, 13, 70);
  }
  EXPECT_EQ(captions, (std::vector<std::string>{"Mixer 2", "Mixer 3", "Mixer 4", "FX Send"}));

  // The hover help finds the strip's controls under the pointer.
  auto keyOver = [](const CustomNSView* block, const NSView* control) {
    const NSRect r = controls::ScreenRectOf(*control);
    return HoverHelpContentManager::helpKeyInView(
        block, NSPoint(r.origin.x + r.size.width / 2, r.origin.y + r.size.height / 2));
  };
  EXPECT_EQ(keyOver(&b, b.soloButton.get()), "Mix1SoloButton");
  EXPECT_EQ(keyOver(&b, b.nameLabel.get()), "ChannelAuxLabel");
  EXPECT_EQ(keyOver(&aux(0, 2), aux(0, 2).panSlider.get()), "ChannelPanControl");
}

TEST_F(MixerStripsTest, MuteAndSoloFollowTheSoloRulesAndTheirModifiers) {
  ASSERT_TRUE(PlugUnits({kUnitA}));
  // Another channel soloed: strip 3 soft-muted, an "M" in the mute colour.
  input(0)->solo()->setValue(soloState::on);
  ASSERT_TRUE(Until([&] { return mute(input(2), 0) == muteState::softMuted; }));
  MainMixer& third = mainBlock(2);
  ASSERT_TRUE(Until([&] { return third.muteButton->selectedIndex == 2 && mainBlock(0).soloButton->selectedIndex == 1; }));
  EXPECT_FALSE(third.muteButton->toggleState);
  bool letter = false, face = false;
  for (const auto& op : ws::test::Record(third.muteButton.get(), false)) {
    if (op.kind == ws::DrawOp::Kind::Text) letter = op.text == "M" && ws::test::SameColor(op.color, 0, 206, 195);
    if (op.kind == ws::DrawOp::Kind::FillPath) face = ws::test::SameColor(op.color, 62, 62, 66);
  }
  EXPECT_TRUE(letter);
  EXPECT_TRUE(face);
  // A click on it mutes it.
  Press(*third.muteButton);
  EXPECT_TRUE(Until([&] { return mute(input(2), 0) == muteState::on; }));
  EXPECT_TRUE(Until([&] { return third.muteButton->selectedIndex == 1; }));

  // Solo safe: a click 2 -> 3, a Control-click 1 -> 3.
  input(1)->solo()->setValue(soloState::soloSafeOff);
  ASSERT_TRUE(Until([&] { return input(1)->solo()->value() == soloState::soloSafeOff; }));
  ASSERT_TRUE(Until([&] { return mainBlock(1).soloButton->selectedIndex == 2; }));
  Press(*mainBlock(1).soloButton);
  EXPECT_TRUE(Until([&] { return input(1)->solo()->value() == soloState::soloSafeOn; }));
  Press(*mainBlock(0).soloButton, kControl);
  EXPECT_TRUE(Until([&] { return input(0)->solo()->value() == soloState::soloSafeOn; }));
  EXPECT_TRUE(Until([&] { return mainBlock(0).soloButton->selectedIndex == 3; }));

  // Command-click solos every shown input, not the master.
  Press(*mainBlock(4).soloButton, kCommand);
  EXPECT_TRUE(Until([&] {
    for (const auto& c : shownInputs())
      if (c->solo()->value() != soloState::on && c->solo()->value() != soloState::soloSafeOn) return false;
    return true;
  }));
  EXPECT_NE(master().channel->solo()->value(), soloState::on);
  Press(*mainBlock(4).soloButton, kCommand);
  ASSERT_TRUE(Until([&] { return input(4)->solo()->value() == soloState::off; }));

  // Command-click on an aux mute: that mix of every shown input and the
  // master, not the main mix, not a hidden input.
  input(5)->enabled()->setValue(false);
  ASSERT_TRUE(Until([&] { return input(5)->enabled()->value() == false; }));
  const std::optional<muteState> hiddenMute = mute(input(5), 2);
  const std::optional<muteState> mainMute = mute(input(1), 0);
  Press(*aux(0, 2).muteButton, kCommand);
  EXPECT_TRUE(Until([&] {
    for (const auto& c : shownInputs())
      if (mute(c, 2) != muteState::on) return false;
    return mute(master().channel, 2) == muteState::on;
  }));
  EXPECT_EQ(mute(input(5), 2), hiddenMute);
  EXPECT_EQ(mute(input(1), 0), mainMute);
  EXPECT_EQ(mute(input(1), 1), muteState::off);
  EXPECT_TRUE(Until([&] { return aux(1, 2).muteButton->selectedIndex == 1; }));
  input(5)->enabled()->setValue(true);
}

TEST_F(MixerStripsTest, TypedLevelsAreFiniteNumbersHeldToTheFadersRange) {
  ASSERT_TRUE(PlugUnits({kUnitA}));
  MainMixer& b = mainBlock(0);
  auto wrapper = input(0)->faders().at(0);
  struct Case {
    const char* typed;
    std::optional<double> written;  // nothing: the level stays at -12.3
    const char* shown;              // the read-out afterwards
  };
  for (const Case& c : std::vector<Case>{{"12", 6.0, "6"},
                                         {"-100", kMinusInfinity, "-\u221E"},
                                         {"-3.5", -3.5, "-3.5"},
                                         {"-999", std::nullopt, "-12.3"},
                                         {"inf", std::nullopt, "-12.3"},
                                         {"nan", std::nullopt, "-12.3"},
                                         {"abc", std::nullopt, "-12.3"},
                                         {"", std::nullopt, "-12.3"},
                                         {"1e39", std::nullopt, "-12.3"},
                                         {"0x1p3", std::nullopt, "-12.3"}}) {
    wrapper->setValue(-12.3);
    ASSERT_TRUE(Until([&] { return level(input(0), 0) && std::fabs(*level(input(0), 0) + 12.3) < 0.01; })) << c.typed;
    Settle(100);
    const std::size_t before = CountSent(*kApp->units[0], kMixerLevel);
    b.faderLabel->setStringValue(c.typed);
    b.faderLabelAction();
    const double expected = c.written.value_or(-12.3);
    EXPECT_TRUE(Until([&] {
      auto v = level(input(0), 0);
      return v && (std::isinf(expected) ? *v == expected : std::fabs(*v - expected) < 0.01);
    })) << c.typed;
    Settle(100);
    if (!c.written) {
      EXPECT_EQ(CountSent(*kApp->units[0], kMixerLevel), before) << c.typed;
    }
    EXPECT_TRUE(Until([&] { return b.faderLabel->stringValue() == c.shown; }))
        << c.typed << " shows " << b.faderLabel->stringValue();
  }
  // At minus infinity the cap sits at the bottom.
  wrapper->setValue(-100.0);
  ASSERT_TRUE(Until([&] { return level(input(0), 0) == kMinusInfinity; }));
  EXPECT_TRUE(Until([&] { return b.faderSlider->uiValue == 0 && b.faderLabel->stringValue() == "-\u221E"; }));
}

TEST_F(MixerStripsTest, OptionClicksResetAndDragsShowTheirValues) {
  ASSERT_TRUE(PlugUnits({kUnitA}));
  // Levels and pans away from their defaults.
  for (const auto& c : audioDevices[0]->inputChannels()) {
    for (int m = 0; m < 5; ++m) {
      c->faders().at(static_cast<std::size_t>(m))->setValue(-20.0);
      if (c->hardwareType != HardwareChannelType::isMaster) c->pans().at(static_cast<std::size_t>(m))->setValue(-30.0);
    }
  }
  ASSERT_TRUE(Until([&] { return level(master().channel, 1) == -20.0 && pan(input(3), 1) == -30.0; }));

  // Option: this channel, this mix.
  Press(*aux(0, 1).faderSlider, kOption);
  Press(*aux(0, 1).panSlider, kOption);
  EXPECT_TRUE(Until([&] { return level(input(0), 1) == 0.0 && pan(input(0), 1) == 0.0; }));
  EXPECT_EQ(level(input(0), 2), -20.0);
  EXPECT_EQ(level(input(1), 1), -20.0);
  EXPECT_EQ(level(input(0), 0), -20.0);
  // Option+Command: every shown input and the master in this mix.
  Press(*aux(2, 3).faderSlider, kOption | kCommand);
  Press(*aux(2, 3).panSlider, kOption | kCommand);
  EXPECT_TRUE(Until([&] {
    for (const auto& c : shownInputs())
      if (level(c, 3) != 0.0 || pan(c, 3) != 0.0) return false;
    return level(master().channel, 3) == 0.0;
  }));
  EXPECT_EQ(level(input(2), 2), -20.0);
  // The main mix alike.
  Press(*mainBlock(1).faderSlider, kOption);
  Press(*mainBlock(1).panSlider, kOption);
  EXPECT_TRUE(Until([&] { return level(input(1), 0) == 0.0 && pan(input(1), 0) == 0.0; }));
  EXPECT_EQ(level(input(2), 0), -20.0);

  // An aux drag shows the level in dB, a pan drag -64 ... 64.
  TooltipWindow& bubble = *vc().tooltipWindow;
  ChannelAux& a = aux(3, 4);
  DragUp(*a.faderSlider, 10);
  ASSERT_TRUE(Until([&] { return level(input(3), 4) != -20.0; }));
  EXPECT_TRUE(bubble.isVisible());
  EXPECT_NEAR(bubble.tooltipView->label->doubleValue(), *level(input(3), 4), 0.051);
  DragRight(*a.panSlider, 100);
  ASSERT_TRUE(Until([&] { return pan(input(3), 4) == 64.0; }));
  EXPECT_EQ(bubble.tooltipView->label->doubleValue(), 64);
}

TEST_F(MixerStripsTest, AFaderDragSetsTheUnitAtMostOncePerEvent) {
  ASSERT_TRUE(PlugUnits({kUnitA}));
  input(0)->faders().at(0)->setValue(-60.0);
  ASSERT_TRUE(Until([&] { return level(input(0), 0) == kMinusInfinity; }));
  MainMixer& b = mainBlock(0);
  ASSERT_TRUE(Until([&] { return b.faderSlider->uiValue == 0; }));
  Settle(200);
  const std::size_t before = CountSent(*kApp->units[0], kMixerLevel);
  const NSPoint p = ws::test::WindowPoint(b.faderSlider.get(), ws::test::Center(b.faderSlider.get()));
  b.faderSlider->mouseDown(ws::test::MouseEvent(NSEventTypeLeftMouseDown, b.window(), p).get());
  constexpr int kEvents = 200;
  for (int i = 0; i < kEvents; ++i) {
    DragUp(*b.faderSlider, 3);
    if (i % 10 == 0) Settle(20);
  }
  b.faderSlider->mouseUp(ws::test::MouseEvent(NSEventTypeLeftMouseUp, b.window(), p).get());
  ASSERT_TRUE(Until([&] { return level(input(0), 0) == 6.0; }));
  Settle(500);
  const std::size_t sent = CountSent(*kApp->units[0], kMixerLevel) - before;
  EXPECT_GT(sent, 0u);
  EXPECT_LE(sent, static_cast<std::size_t>(kEvents));
  EXPECT_TRUE(Until([&] { return b.faderSlider->uiValue == 1 && b.faderLabel->stringValue() == "6"; }));

  // The fader's own text after a drag is the level as "%.1f" writes it.
  b.faderSlider->value = CoreAudioMixerFaderProperty::PositionForLevel(-0.04);
  b.sliderChanged(b.faderSlider.get());
  ASSERT_LT(*level(input(0), 0), 0.0);
  EXPECT_EQ(b.faderSlider->stringValue(), "-0.0");
}

// A level coming back from the unit moves the fader's cap and changes its
// read-out: those two and the block's background image under them repaint
// where they changed, the block itself and its other controls not at all,
// and the block then shows what a whole repaint would.
TEST_F(MixerStripsTest, ALevelFromTheUnitRepaintsTheFaderAndItsReadOutButNotTheirBlock) {
  ASSERT_TRUE(PlugUnits({kUnitA}));
  MainMixer& b = mainBlock(0);
  input(0)->faders().at(0)->setValue(-20.0);
  ASSERT_TRUE(Until([&] { return b.faderLabel->stringValue() == "-20"; }));
  Settle(200);
  ws::test::Drain();
  const QRect fader = ws::test::PaintLog::RectInWindow(b.faderSlider.get());
  const QRect readOut = ws::test::PaintLog::RectInWindow(b.faderLabel.get());
  const QRect block = ws::test::PaintLog::RectInWindow(&b);

  const std::pair<double, std::string> levels[] = {{-12.5, "-12.5"}, {-12.6, "-12.6"}, {0.0, "0"}, {-45.0, "-45"}};
  for (const auto& [dB, text] : levels) {
    SCOPED_TRACE(text);
    ws::test::PaintLog log;
    input(0)->faders().at(0)->setValue(dB);
    ASSERT_TRUE(Until([&] { return b.faderLabel->stringValue() == text; }));
    ws::test::Drain();
    EXPECT_EQ(log.paintsOf(&b), 0);
    EXPECT_EQ(log.paintsOf(b.background.get()), 1);
    EXPECT_EQ(log.paintsOf(b.faderLabel.get()), 1);
    EXPECT_LE(log.paintsOf(b.faderSlider.get()), 1);
    for (NSView* still : {static_cast<NSView*>(b.panSlider.get()), static_cast<NSView*>(b.muteButton.get()),
                          static_cast<NSView*>(b.nameLabel.get())})
      EXPECT_EQ(log.paintsOf(still), 0);
    QRegion blockPaints;
    for (const auto& paint : log.paints())
      if (block.contains(paint.inWindow)) blockPaints += paint.inWindow;
    // (A paint's rectangle bounds the region it painted.)
    EXPECT_TRUE((blockPaints - QRegion(fader.united(readOut))).isEmpty()) << "painted beyond the fader and read-out";
    const QImage shown = ws::test::ShownPixels(b.window()).copy(block);
    const QImage fresh = ws::test::FreshPixels(b.window()).copy(block);
    EXPECT_EQ(ws::test::DifferingPixels(shown, fresh), 0);
  }
}

TEST_F(MixerStripsTest, ControlsOfAMixTheChannelLacksAreHiddenAndIdle) {
  ASSERT_TRUE(PlugUnits({kUnitA}));
  // A mix beyond the channel's five: no fader, pan or mute, and clicks do
  // nothing.
  auto block = std::make_shared<ChannelAux>(input(0), 7);
  EXPECT_TRUE(block->faderSlider->isHidden());
  EXPECT_TRUE(block->panSlider->isHidden());
  EXPECT_TRUE(block->muteButton->isHidden());
  content().addSubview(block);
  const std::size_t before = kApp->units[0]->receivedPackets().size();
  Press(*block->muteButton, kCommand);
  Press(*block->faderSlider, kOption | kCommand);
  Press(*block->panSlider, kOption);
  DragUp(*block->faderSlider, 20);
  Settle(200);
  EXPECT_EQ(kApp->units[0]->receivedPackets().size(), before);
  block->removeFromSuperview();

  // The unit unplugged in the middle of a drag: the strip kept by the
  // pointer grab takes the rest of the drag and the release quietly.
  std::shared_ptr<MixerChannelStripView> kept = row(0).channelStrips.at(0);
  FaderSlider& fader = *kept->mainMixer->faderSlider;
  const NSPoint p = ws::test::WindowPoint(&fader, ws::test::Center(&fader));
  fader.mouseDown(ws::test::MouseEvent(NSEventTypeLeftMouseDown, fader.window(), p).get());
  DragUp(fader, 5);
  ASSERT_TRUE(UnplugAll());
  for (int i = 0; i < 5; ++i) DragUp(fader, 5);
  fader.mouseUp(ws::test::MouseEvent(NSEventTypeLeftMouseUp, nullptr, p, kOption).get());
  kept->mainMixer->faderLabel->setStringValue("-3");
  kept->mainMixer->faderLabelAction();
  kept->mainMixer->hardwareSync();
  Settle(200);
  // A strip whose unit is gone is covered.
  kept->layout();
  EXPECT_TRUE(kept->offline());
}

TEST_F(MixerStripsTest, RenamingALinkedPairAndTheNamesFollowTheUnit) {
  ASSERT_TRUE(PlugUnits({kUnitA}));
  input(4)->stereo()->setValue(true);
  ASSERT_TRUE(Until([&] { return input(5)->stereo()->value() == true && input(4)->stereo()->value() == true; }));
  ASSERT_TRUE(Until([&] { return mainBlock(4).monoStereoButton->toggleState; }));
  EXPECT_EQ(mainBlock(4).faderSlider->capImage, NSImage::imageNamed("input-fader-cap-stereo-main"));
  EXPECT_EQ(aux(4, 1).faderSlider->capImage, NSImage::imageNamed("input-fader-cap-stereo-aux"));
  // The left strip renames both.
  mainBlock(4).nameLabel->setStringValue("Keys");
  mainBlock(4).nameLabelAction();
  EXPECT_TRUE(Until([&] {
    return input(4)->bottomLabel()->value() == std::string("Keys") && input(5)->bottomLabel()->value() == std::string("Keys");
  }));
  // The right strip only itself.
  mainBlock(5).nameLabel->setStringValue("Bass \u00E9");
  mainBlock(5).nameLabelAction();
  EXPECT_TRUE(Until([&] { return input(5)->bottomLabel()->value() == std::string("Bass \u00E9"); }));
  EXPECT_EQ(input(4)->bottomLabel()->value(), std::string("Keys"));
  const std::string pair = stereoString(std::string("Keys"), std::string("Bass \u00E9"));
  EXPECT_TRUE(Until([&] {
    return mainBlock(4).nameLabel->stringValue() == pair && mainBlock(5).nameLabel->stringValue() == pair;
  })) << mainBlock(4).nameLabel->stringValue();
  // Unlinked, each strip its own name again; the link button writes it.
  Press(*mainBlock(4).monoStereoButton);
  EXPECT_TRUE(Until([&] { return input(4)->stereo()->value() == false; }));
  EXPECT_TRUE(Until([&] { return mainBlock(4).nameLabel->stringValue() == "Keys" && !strip(5).isHidden(); }));
  // An empty name is written as it stands.
  mainBlock(6).nameLabel->setStringValue("");
  mainBlock(6).nameLabelAction();
  EXPECT_TRUE(Until([&] { return input(6)->bottomLabel()->value() == std::string(""); }));
}

TEST_F(MixerStripsTest, TheMasterStripShowsEachBusOnItsMeter) {
  ASSERT_TRUE(PlugUnits({kUnitA}));
  auto device = audioDevices[0];
  device->uiMeterRefreshBlock = installMeterProcessing(device, 0);
  auto& metering = *std::dynamic_pointer_cast<AudioSubDevice>(device)->meteringControl;
  metering.setEnabled(false);
  Settle(200);
  auto reading = [](UInt16 word) {
    auto data = std::make_shared<AudioChannelMeterData>();
    data->applyMeterWord(word);
    return data;
  };
  std::vector<AudioDevice::MeterDataList> buses;
  for (int m = 0; m < 5; ++m) buses.push_back({reading(0), reading(0)});
  buses[4] = {reading(16383), reading(16383)};
  buses[0] = {reading(8000), reading(4000)};
  device->_mixerMetering = buses;
  device->uiMeterRefreshBlock();
  MixerChannelStripView& m = master();
  ChannelAux& fx = *m.channelAux.back();
  EXPECT_EQ(fx.nameLabel->stringValue(), "FX Send");
  EXPECT_EQ(fx.meter->valueL, 1.0);
  EXPECT_EQ(fx.meter->valueR, 1.0);
  EXPECT_EQ(m.channelAux[0]->meter->valueL, 0.0);
  EXPECT_EQ(m.mainMixer->meter->valueL, buses[0][0]->level());
  EXPECT_EQ(m.mainMixer->meter->valueR, buses[0][1]->level());
  metering.setEnabled(true);
}

// Two units last: the unit chain they form outlives the test.
TEST_F(MixerStripsTest, StripsStackTheirMixesAndTheViewButtonsHideOrCoverThem) {
  ASSERT_TRUE(PlugUnits({kUnitA, kUnitB}));
  showMixes(true);
  MixerChannelStripView& s = strip(0);
  ASSERT_EQ(s.channelAux.size(), 4u);
  ASSERT_EQ(s.blocks.size(), 7u);
  // Header, meter, FX Send, Mixer 4, Mixer 3, Mixer 2, main.
  EXPECT_EQ(s.blocks[0], s.channelHeader);
  EXPECT_EQ(s.blocks[1], s.inputMeter);
  for (int m = 4; m >= 1; --m) EXPECT_EQ(s.blocks[static_cast<std::size_t>(6 - m)], s.channelAux[m - 1]) << m;
  EXPECT_EQ(s.blocks[6], s.mainMixer);
  CGFloat y = -1;
  for (std::size_t i = 0; i < s.blocks.size(); ++i) {
    EXPECT_GT(s.blocks[i]->frame().origin.y, y) << i;
    y = s.blocks[i]->frame().origin.y;
  }
  struct Track {
    int mixer;
    int r, g, b;
  };
  for (const Track& t : {Track{1, 57, 181, 74}, Track{2, 247, 148, 30}, Track{3, 160, 45, 160}, Track{4, 237, 28, 36}}) {
    EXPECT_TRUE(ws::test::SameColor(aux(0, t.mixer).faderSlider->backgroundColor, t.r, t.g, t.b)) << t.mixer;
    EXPECT_TRUE(ws::test::SameColor(aux(0, t.mixer).panSlider->backgroundColor, t.r, t.g, t.b)) << t.mixer;
    EXPECT_EQ(aux(0, t.mixer).frame().size, NSSize(74, 100));
  }
  EXPECT_RECT(aux(0, 1).faderSlider->frame(), 43, 26, 16, 71);
  EXPECT_RECT(aux(0, 1).panSlider->frame(), 10, 8, 55, 16);
  EXPECT_RECT(aux(0, 1).muteButton->frame(), 10, 73, 24, 22);
  EXPECT_FALSE(aux(0, 1).meter);
  EXPECT_EQ(strip(0).frame().size.width, 74);
  EXPECT_EQ(master(1).frame().size.width, 114);
  EXPECT_FALSE(strip(0).offline());

  // Hiding Mixer 3 shortens every strip of both units by 101.
  std::vector<CGFloat> before;
  for (std::size_t p = 0; p < 2; ++p)
    for (const auto& st : row(p).channelStrips) before.push_back(st->frame().size.height);
  CustomButton button(NSRect(0, 0, 10, 10), "");
  button.index = 2;
  button.toggleState = false;
  content().mixerView->cV->hideChannelBlock(&button);
  std::size_t i = 0;
  for (std::size_t p = 0; p < 2; ++p)
    for (const auto& st : row(p).channelStrips) EXPECT_EQ(st->frame().size.height, before[i++] - 101);
  EXPECT_TRUE(aux(0, 2).isHidden());

  // The mixer 1 cover keeps the height and swallows clicks.
  showMixes(false);
  const CGFloat height = strip(0).frame().size.height;
  EXPECT_EQ(height, 20 + strip(0).inputMeter->frame().size.height + 1 + 281 + 11);
  button.index = 0;
  content().mixerView->cV->hideChannelBlock(&button);
  EXPECT_EQ(strip(0).frame().size.height, height);
  MainMixer& b = mainBlock(0);
  ASSERT_FALSE(b.mixerCover->isHidden());
  EXPECT_EQ(b.mixerCover->frame(), b.bounds());
  const std::optional<muteState> was = mute(input(0), 0);
  ws::test::Click(b.muteButton.get());
  Settle(200);
  EXPECT_EQ(mute(input(0), 0), was);
  EXPECT_EQ(b.muteButton->toggleState, was == muteState::on);
  button.toggleState = true;
  content().mixerView->cV->hideChannelBlock(&button);
  EXPECT_TRUE(b.mixerCover->isHidden());
  // Uncovered, the same click mutes.
  ws::test::Click(b.muteButton.get());
  EXPECT_TRUE(Until([&] { return mute(input(0), 0) == muteState::on; }));
  showMixes(true);
}


namespace {
// Where a fader's cap draws its index line, as a row (from the top, centre
// of the line) of the fader's background image view: the mean of the rows
// whose pixel on a column of the cap (4 points right of its centre, clear
// of the coloured track) is the line's white or teal.
std::optional<double> IndexLineRow(FaderSlider& fader, const NSImageView& background) {
  const QImage drawn = ws::test::Grab(&fader);
  const int x = drawn.width() / 2 + 4;
  double sum = 0;
  int count = 0;
  for (int y = 0; y < drawn.height(); ++y) {
    const QColor c = drawn.pixelColor(x, y);
    const bool white = c.alpha() > 200 && c.red() > 235 && c.green() > 235 && c.blue() > 235;
    const bool teal = c.alpha() > 200 && c.red() < 40 && std::abs(c.green() - 206) < 30 && std::abs(c.blue() - 195) < 30;
    if (white || teal) {
      sum += y + 0.5;
      ++count;
    }
  }
  if (count == 0) return std::nullopt;
  const double fromTop = sum / count;
  const NSPoint p = fader.convertPointToView(NSPoint(fader.frame().size.width / 2, fader.frame().size.height - fromTop),
                                             &background);
  return background.isFlipped() ? p.y : background.frame().size.height - p.y;
}

// The rows (centres, from the top) of the scale's marks printed in the
// background, on the column 7 points left of the fader's centre line.
std::vector<double> ScaleMarkRows(const FaderSlider& fader, NSImageView& background) {
  const QImage drawn = ws::test::Grab(&background);
  const NSPoint centre = fader.convertPointToView(NSPoint(fader.frame().size.width / 2, 0), &background);
  const int x = static_cast<int>(std::floor(centre.x)) - 7;
  std::vector<double> rows;
  bool inMark = false;
  double sum = 0;
  int count = 0;
  for (int y = 0; y <= drawn.height(); ++y) {
    bool light = false;
    if (y < drawn.height()) {
      const QColor c = drawn.pixelColor(x, y);
      light = c.red() > 110 && c.green() > 110 && c.blue() > 110;
    }
    if (light) {
      sum += y + 0.5;
      ++count;
      inMark = true;
    } else if (inMark) {
      rows.push_back(sum / count);
      sum = 0;
      count = 0;
      inMark = false;
    }
  }
  return rows;
}
}  // namespace

// The scale printed beside every fader follows the fader law the model
// places the cap by: for each marked level the cap's drawn index line and
// the mark lie within a pixel, on a strip, the master strip and their aux
// blocks; and at the bottom of the range the line meets minus infinity's
// mark where the scale has room for one.
TEST_F(MixerStripsTest, FaderIndexLinesMeetTheScaleMarksOfTheirLevels) {
  ASSERT_TRUE(PlugUnits({kUnitA}));
  showMixes(true);
  struct Block {
    const char* name;
    FaderSlider* fader;
    NSImageView* background;
  };
  const std::vector<Block> blocks = {
      {"strip", mainBlock(0).faderSlider.get(), mainBlock(0).background.get()},
      {"master strip", master().mainMixer->faderSlider.get(), master().mainMixer->background.get()},
      {"aux block", aux(0, 1).faderSlider.get(), aux(0, 1).background.get()},
      {"master aux block", master().channelAux.front()->faderSlider.get(),
       master().channelAux.front()->background.get()},
  };
  const double levels[] = {6, 0, -6, -12, -24, -48};
  for (const Block& block : blocks) {
    SCOPED_TRACE(block.name);
    ASSERT_TRUE(block.fader && block.background);
    const std::vector<double> marks = ScaleMarkRows(*block.fader, *block.background);
    // Minus infinity is marked where it stands clear of -48.
    ASSERT_GE(marks.size(), std::size(levels));
    ASSERT_LE(marks.size(), std::size(levels) + 1);
    for (std::size_t i = 0; i < std::size(levels); ++i) {
      block.fader->setUIValue(CoreAudioMixerFaderProperty::PositionForLevel(levels[i]));
      const std::optional<double> line = IndexLineRow(*block.fader, *block.background);
      ASSERT_TRUE(line) << levels[i] << " dB";
      EXPECT_NEAR(*line, marks[i], 1.0) << levels[i] << " dB";
    }
    block.fader->setUIValue(0);
    const std::optional<double> bottom = IndexLineRow(*block.fader, *block.background);
    ASSERT_TRUE(bottom);
    if (marks.size() > std::size(levels)) { EXPECT_NEAR(*bottom, marks.back(), 1.0) << "minus infinity"; }
  }
}

}  // namespace
}  // namespace shelltest::mixer_strips_test

#undef EXPECT_RECT
