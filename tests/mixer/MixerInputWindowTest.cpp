// The mixer input window in the running application (in process, on the
// manual clock, simulated units): it opens under "Channel View" and hides
// when another window takes the keys; its panel has a heading per kind of
// input and unit, and its grid a toggle per input that writes the input's
// mixer visibility (the mixer page follows), mirrors playback to the other
// units, sets a whole kind with Command and resynchronises once a second.
#include <algorithm>

#include "ChannelSidebar.h"
#include "HoverHelpContentManager.h"
#include "HoverHelpView.h"
#include "HoverHelpWindow.h"
#include "MixerInputView.h"
#include "MixerInputWindow.h"
#include "MixerLabelView.h"
#include "MixerMainView.h"
#include "ShellEnvironment.h"
#include "StereoString.h"
#include "ui/DrawRecording.h"

// The file's own helpers, apart from those of the other files built with it.
namespace shelltest::mixer_input_window_test {
namespace {

const std::string kUnit = "slot1=1,slot2=5";
constexpr NSEventModifierFlags kCommand = NSEventModifierFlagCommand;

class RecordingListener : public NSObject, public CustomButtonListener {
 public:
  void buttonClicked(CustomButton*) override { ++clicks; }
  int clicks = 0;
};

// The title the Hover Help panel shows with the pointer at a view's point.
std::string HelpTitleAt(const NSView& view, NSPoint point) {
  HoverHelpView& help = *viewController->hoverHelpWindow->hoverHelpView;
  const NSRect screen = controls::ScreenRectOf(view);
  const NSPoint p(screen.minX() + point.x, view.isFlipped() ? screen.maxY() - point.y : screen.minY() + point.y);
  help.helpContentManager->checkMouseHoverLocation(viewController->hoverHelpScene(), p);
  return help.helpDisplayTitle->string();
}

class MixerInputWindowTest : public ShellTest {
 protected:
  void TearDown() override {
    window().orderOut(nullptr);
    sidebar().hideMixerInputButton->setWithoutNotification(false);
    ShellTest::TearDown();
  }
  MixerSidebar& sidebar() { return *content().channelSidebar->mixerSidebar; }
  MixerInputWindow& window() { return *sidebar().mixerInputWindow; }
  MixerInputView& panel() { return *window().mixerInputView; }
  InputButtonContentView& grid() { return *panel().inputButtonScrollView->inputButtonContentView; }
  CustomButton& channelView() { return *sidebar().hideMixerInputButton; }
  sim::SimulatedUnit& unit(std::size_t p) { return *kApp->units.at(p); }
  std::shared_ptr<AudioInputChannel> input(std::size_t p, std::size_t i) {
    return audioDevices.at(p)->inputChannels().at(i);
  }
  SquareCircleButton& toggle(std::size_t p, std::size_t i) { return *grid().buttons.at(p).at(i); }
  NSText& name(std::size_t p, std::size_t i) { return *grid().buttonLabels.at(p).at(i); }
  bool shown(const NSView& v) { return v.superview() == &grid(); }
  void showMixerPage() {
    vc().primaryWindow->setFrame(NSRect(0, 0, 1440, 900));
    vc().primarySelectMixerView();
    vc().primaryWindow->makeKeyAndOrderFront(nullptr);
    ws::test::Drain();
  }
  std::vector<std::string> headings() {
    std::vector<std::string> texts;
    for (const auto& h : panel().headlabels) texts.push_back(h->string());
    return texts;
  }
  std::vector<CGFloat> headingXs() {
    std::vector<CGFloat> xs;
    for (const auto& h : panel().headlabels) xs.push_back(h->frame().origin.x);
    return xs;
  }
  // The positions of unit p's inputs of one kind.
  std::vector<std::size_t> inputsOf(std::size_t p, HardwareChannelType type) {
    std::vector<std::size_t> list;
    const auto& channels = audioDevices.at(p)->inputChannels();
    for (std::size_t i = 0; i < channels.size(); ++i)
      if (channels[i]->hardwareType == type) list.push_back(i);
    return list;
  }
  bool visible(std::size_t p, std::size_t i) { return input(p, i)->enabled()->value().value_or(false); }
  // Sets an input's visibility and waits for the unit's answer.
  void setVisible(std::size_t p, std::size_t i, bool on) {
    input(p, i)->enabled()->setValue(on);
    ASSERT_TRUE(SettleUntil([&] { return visible(p, i) == on; }));
  }
};

TEST_F(MixerInputWindowTest, ChannelViewOpensTheWindowUnderItAndAnyOtherClickHidesIt) {
  ASSERT_TRUE(PlugUnits({kUnit}));
  showMixerPage();
  MixerInputWindow& w = window();
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(w.level(), 2);
  EXPECT_FALSE(w.isMovable());
  EXPECT_EQ(w.titleVisibility(), NSWindowTitleHidden);
  for (NSWindowButton b : {NSWindowMiniaturizeButton, NSWindowZoomButton, NSWindowCloseButton})
    if (NSButton* button = w.standardWindowButton(b)) {
      EXPECT_TRUE(button->isHidden());
    }

  RecordingListener listener;
  channelView().listeners.emplace_back(&listener);
  ws::test::Click(&channelView());
  ASSERT_TRUE(w.isVisible());
  EXPECT_TRUE(w.isKeyWindow());
  EXPECT_TRUE(channelView().toggleState);
  const NSRect button = controls::ScreenRectOf(channelView());
  EXPECT_EQ(w.frame().origin.x, button.minX());
  EXPECT_EQ(w.frame().maxY(), button.minY() - 2) << "its top 2 below the button";
  EXPECT_EQ(w.frame().size.width, 350);
  EXPECT_EQ(w.frame().size.height, 400);

  // Losing the keys with the pointer on the button leaves the closing to
  // the button's click.
  ws::test::SetMouseLocation(NSPoint(button.midX(), button.midY()));
  w.windowDidResignKey(&w);
  EXPECT_TRUE(w.isVisible());
  ws::test::Click(&channelView());
  EXPECT_FALSE(w.isVisible());
  EXPECT_FALSE(channelView().toggleState);

  // A click elsewhere: hidden, the button off, no click reported and no
  // layout of the column.
  ws::test::Click(&channelView());
  ASSERT_TRUE(w.isVisible());
  const int clicks = listener.clicks;
  sidebar().helpRegions.clear();
  ws::test::SetMouseLocation(NSPoint(button.maxX() + 300, button.minY() - 300));
  vc().primaryWindow->makeKeyAndOrderFront(nullptr);
  ws::test::Drain();
  EXPECT_FALSE(w.isVisible());
  EXPECT_FALSE(channelView().toggleState);
  EXPECT_EQ(listener.clicks, clicks);
  EXPECT_TRUE(sidebar().helpRegions.empty());

  // Reopened after the main window moved and the panel was scrolled: under
  // the button again, at the panel's start.
  vc().primaryWindow->setFrameOrigin(NSPoint(40, 30));
  ws::test::Drain();
  InputButtonScrollView& scroll = *panel().inputButtonScrollView;
  grid().setFrameSize(NSSize(350, 1200));
  scroll.contentView()->scrollToPoint(NSPoint(0, 300));
  ASSERT_NE(scroll.contentView()->bounds().origin.y, 0);
  ws::test::Click(&channelView());
  ASSERT_TRUE(w.isVisible());
  const NSRect moved = controls::ScreenRectOf(channelView());
  EXPECT_EQ(w.frame().origin.x, moved.minX());
  EXPECT_EQ(w.frame().maxY(), moved.minY() - 2);
  EXPECT_EQ(scroll.contentView()->bounds().origin.y, grid().frame().origin.y);
  ws::test::Click(&channelView());
  grid().hardwareSync();
  channelView().listeners.clear();
  channelView().listeners.emplace_back(&sidebar());
}

// The units leave while the window shows, the pointer resting on "Channel
// View" (where losing the keys leaves it open): it closes and the button
// shows off, so no toggle is left to click for inputs that are gone.
TEST_F(MixerInputWindowTest, TheWindowClosesWhenTheUnitsLeave) {
  ASSERT_TRUE(PlugUnits({kUnit}));
  showMixerPage();
  ws::test::Click(&channelView());
  ASSERT_TRUE(window().isVisible());
  const NSRect button = controls::ScreenRectOf(channelView());
  ws::test::SetMouseLocation(NSPoint(button.midX(), button.midY()));

  ASSERT_TRUE(UnplugAll());
  ws::test::Drain();
  EXPECT_FALSE(window().isVisible());
  EXPECT_FALSE(channelView().toggleState);
}

TEST_F(MixerInputWindowTest, OneUnitHasAColumnPerKindAndTogglesWriteVisibility) {
  ASSERT_TRUE(PlugUnits({kUnit}));
  showMixerPage();
  EXPECT_EQ(headings(), (std::vector<std::string>{"Analog In", "Digital In", "Playback"}));
  EXPECT_EQ(headingXs(), (std::vector<CGFloat>{20, 130, 240}));
  EXPECT_EQ(panel().frame().size.width, 350);
  EXPECT_EQ(panel().frame().size.height, 400);
  EXPECT_EQ(window().contentView()->frame().size.width, 350);
  // A rule under each heading.
  std::vector<NSRect> rules;
  for (const auto& op : ws::test::Record(&panel(), false))
    if (op.kind == ws::DrawOp::Kind::FillRect && ws::test::SameColor(op.color, 188, 190, 192)) rules.push_back(op.rect);
  ASSERT_EQ(rules.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(rules[k].origin.x, 20 + 110 * static_cast<CGFloat>(k));
    EXPECT_EQ(rules[k].origin.y, 26);
    EXPECT_EQ(rules[k].size.width, 90);
    EXPECT_EQ(rules[k].size.height, 1);
  }
  // Help over each heading's column.
  EXPECT_EQ(panel().helpRegions.size(), 3u);
  EXPECT_EQ(panel().helpRegions[1].helpReferenceKey, "Enable/DisableDigitalChannels");

  // Every input but the master has a toggle; each kind in its column, one
  // row every 20 from y 14, the name 20 to the right. The right input of a
  // linked pair has no row: its pair shows as one toggle.
  const auto& channels = audioDevices[0]->inputChannels();
  ASSERT_EQ(grid().buttons.at(0).size(), channels.size() - 1);
  EXPECT_EQ(channels.back()->hardwareType, HardwareChannelType::isMaster);
  const std::pair<HardwareChannelType, CGFloat> columns[] = {{HardwareChannelType::isAnalog, 20},
                                                             {HardwareChannelType::isDigital, 130},
                                                             {HardwareChannelType::isPlayBack, 240}};
  int pairs = 0;
  for (const auto& [type, x] : columns) {
    const auto list = inputsOf(0, type);
    ASSERT_FALSE(list.empty());
    CGFloat y = 14;
    for (const std::size_t i : list) {
      SCOPED_TRACE(i);
      EXPECT_EQ(toggle(0, i).index, static_cast<NSInteger>(i));
      EXPECT_EQ(toggle(0, i).toggleState, visible(0, i));
      const bool linked = input(0, i)->stereo()->value().value_or(false);
      if (linked && i % 2 == 1) {
        EXPECT_FALSE(shown(toggle(0, i)));
        EXPECT_FALSE(shown(name(0, i)));
        ++pairs;
        continue;
      }
      EXPECT_TRUE(shown(toggle(0, i)));
      EXPECT_EQ(toggle(0, i).frame().origin.x, x);
      EXPECT_EQ(toggle(0, i).frame().origin.y, y);
      EXPECT_EQ(name(0, i).frame().origin.x, x + 20);
      EXPECT_EQ(name(0, i).frame().origin.y, y);
      const auto own = input(0, i)->topLabel()->value();
      EXPECT_EQ(name(0, i).string(),
                linked ? stereoString(own, input(0, i + 1)->topLabel()->value()) : own.value_or(""));
      y += 20;
    }
  }
  EXPECT_GT(pairs, 0) << "the unit starts with linked pairs";

  // A click writes the input's visibility; its strip goes and comes back.
  ws::test::Click(&channelView());
  ASSERT_TRUE(window().isVisible());
  MixerChannelStripView& strip = *content().mixerView->cV->mixerDeviceViews.at(0)->channelStrips.at(2);
  ASSERT_TRUE(visible(0, 2));
  ws::test::Click(&toggle(0, 2));
  EXPECT_FALSE(toggle(0, 2).toggleState);
  EXPECT_FALSE(visible(0, 2)) << "cached at once";
  EXPECT_TRUE(strip.isHidden());
  // The plug-in holds it: a fresh read says so.
  Settle(100);
  input(0, 2)->enabled()->updateFromHardware();
  EXPECT_FALSE(visible(0, 2));
  ws::test::Click(&toggle(0, 2));
  EXPECT_TRUE(visible(0, 2));
  EXPECT_FALSE(strip.isHidden());

  // With Command: every input of that kind takes the clicked toggle's new
  // state, and the grid follows at once.
  const auto digital = inputsOf(0, HardwareChannelType::isDigital);
  const auto analog = inputsOf(0, HardwareChannelType::isAnalog);
  for (const bool target : {!toggle(0, digital[0]).toggleState, toggle(0, digital[0]).toggleState}) {
    ws::test::Click(&toggle(0, digital[0]), kCommand);
    for (std::size_t i : digital) {
      EXPECT_EQ(visible(0, i), target) << i;
      EXPECT_EQ(toggle(0, i).toggleState, target) << i;
    }
    for (std::size_t i : analog) EXPECT_TRUE(visible(0, i)) << i;
  }
  Settle(1500);

  // A linked pair is one toggle named for the pair, at the left input's row.
  input(0, 4)->stereo()->setValue(true);
  ASSERT_TRUE(SettleUntil([&] { return !shown(toggle(0, 5)); }));
  EXPECT_FALSE(shown(name(0, 5)));
  EXPECT_EQ(name(0, 4).string(), stereoString(input(0, 4)->topLabel()->value(), input(0, 5)->topLabel()->value()));
  EXPECT_EQ(toggle(0, 6).frame().origin.y, toggle(0, 4).frame().origin.y + 20) << "the right input takes no row";
  input(0, 4)->stereo()->setValue(false);
  ASSERT_TRUE(SettleUntil([&] { return shown(toggle(0, 5)); }));
  EXPECT_EQ(name(0, 5).string(), input(0, 5)->topLabel()->value().value_or(""));
}

TEST_F(MixerInputWindowTest, ChangesWithinASecondResynchroniseOnceAtOneSecond) {
  ASSERT_TRUE(PlugUnits({kUnit}));
  showMixerPage();
  Settle(1500);
  // Toggle 0 shows a state of its own: only a synchronisation puts it
  // right.
  ASSERT_TRUE(visible(0, 0));
  toggle(0, 0).toggleState = false;
  input(0, 1)->enabled()->setValue(false);
  Settle(300);
  input(0, 2)->enabled()->setValue(false);
  input(0, 3)->enabled()->setValue(false);
  Settle(500);
  EXPECT_FALSE(toggle(0, 0).toggleState) << "not yet";
  Settle(300);
  EXPECT_TRUE(toggle(0, 0).toggleState) << "one second after the first change";
  EXPECT_FALSE(toggle(0, 2).toggleState);
  toggle(0, 0).toggleState = false;
  Settle(2000);
  EXPECT_FALSE(toggle(0, 0).toggleState) << "the burst made one synchronisation";
  for (std::size_t i : {1, 2, 3}) setVisible(0, i, true);
  Settle(1500);
}

TEST_F(MixerInputWindowTest, AUnitWithoutAnalogInputsStartsAtTheFirstColumn) {
  ASSERT_TRUE(PlugUnits({"slot1=4,slot2=0"}));
  showMixerPage();
  ASSERT_FALSE(panel().headlabels.empty());
  EXPECT_EQ(panel().headlabels[0]->frame().origin.x, 20);
  bool any = false;
  for (std::size_t i = 0; i < grid().buttons.at(0).size(); ++i) {
    const SquareCircleButton& b = toggle(0, i);
    if (!shown(b) || b.descriptor == "playback") continue;
    any = true;
    EXPECT_EQ(b.frame().origin.x, 20) << i << " " << b.descriptor;
  }
  EXPECT_TRUE(any);
  // The playback toggles stand under their heading, inside the panel.
  ASSERT_EQ(headings(), (std::vector<std::string>{"Digital In", "Playback"}));
  const CGFloat width = panel().frame().size.width;
  bool playback = false;
  for (std::size_t i = 0; i < grid().buttons.at(0).size(); ++i) {
    const SquareCircleButton& b = toggle(0, i);
    if (!shown(b) || b.descriptor != "playback") continue;
    playback = true;
    EXPECT_EQ(b.frame().origin.x, 130) << i;
    EXPECT_LE(name(0, i).frame().maxX(), width) << i;
  }
  EXPECT_TRUE(playback);
}

TEST_F(MixerInputWindowTest, HoverHelpReadsThePanelWhileTheWindowShows) {
  ASSERT_TRUE(PlugUnits({kUnit}));
  showMixerPage();
  ws::test::Click(&channelView());
  ASSERT_TRUE(window().isVisible());
  EXPECT_EQ(vc().hoverHelpScene().mixerInputWindow, &window());
  EXPECT_EQ(HelpTitleAt(panel(), NSPoint(60, 200)), "Analog Channels");
  EXPECT_EQ(HelpTitleAt(panel(), NSPoint(280, 100)), "Playback Channels");
  EXPECT_EQ(HelpTitleAt(sidebar(), NSPoint(20, 60)), "Channel View");
  ws::test::Click(&channelView());
}

// --- Two units (last: the plug-in then remembers a system of two) --------

TEST_F(MixerInputWindowTest, TwoUnitsHaveLetteredHeadingsAndPlaybackMirrors) {
  ASSERT_TRUE(PlugUnits({kUnit, kUnit}));
  showMixerPage();
  ws::test::Click(&channelView());
  ASSERT_TRUE(window().isVisible());
  EXPECT_EQ(headings(), (std::vector<std::string>{"A Analog In", "A Digital In", "B Analog In", "B Digital In",
                                                  "Playback"}));
  EXPECT_EQ(headingXs(), (std::vector<CGFloat>{20, 130, 240, 350, 460}));
  EXPECT_EQ(panel().frame().size.width, 570);
  EXPECT_EQ(window().contentView()->frame().size.width, 570);
  EXPECT_EQ(grid().frame().size.width, 570);
  // Unit B's inputs under its headings, its playback never shown.
  const auto analogB = inputsOf(1, HardwareChannelType::isAnalog);
  EXPECT_EQ(toggle(1, analogB[0]).frame().origin.x, 240);
  EXPECT_EQ(toggle(1, analogB[0]).frame().origin.y, 14);
  const auto playA = inputsOf(0, HardwareChannelType::isPlayBack);
  const auto playB = inputsOf(1, HardwareChannelType::isPlayBack);
  ASSERT_GE(playA.size(), 2u);
  ASSERT_EQ(playA.size(), playB.size());
  for (std::size_t i : playB) EXPECT_FALSE(shown(toggle(1, i)));
  EXPECT_EQ(toggle(0, playA[0]).frame().origin.x, 460);

  // A playback click sets the same playback input of unit B; an analog one
  // stays on its unit.
  // (The second shown one: a linked pair shows its left input only.)
  std::size_t k = 1;
  while (k < playA.size() && !shown(toggle(0, playA[k]))) ++k;
  ASSERT_LT(k, playA.size());
  const bool on = !toggle(0, playA[k]).toggleState;
  ws::test::Click(&toggle(0, playA[k]));
  EXPECT_EQ(visible(0, playA[k]), on);
  EXPECT_EQ(visible(1, playB[k]), on);
  EXPECT_EQ(visible(1, playB[0]), visible(0, playA[0]));
  ws::test::Click(&toggle(0, analogB[0]));
  EXPECT_FALSE(visible(0, analogB[0]));
  EXPECT_TRUE(visible(1, analogB[0]));
  ws::test::Click(&toggle(0, analogB[0]));
  // Command on playback: every playback input of both units.
  for (const bool target : {!toggle(0, playA[0]).toggleState, toggle(0, playA[0]).toggleState}) {
    ws::test::Click(&toggle(0, playA[0]), kCommand);
    for (std::size_t i : playA) EXPECT_EQ(visible(0, i), target) << i;
    for (std::size_t i : playB) EXPECT_EQ(visible(1, i), target) << i;
  }
  // A click whose release was not recorded is a plain one.
  const bool before = visible(0, playA[k]);
  toggle(0, playA[0]).lastEvent.reset();
  toggle(0, playA[0]).toggleState = !visible(0, playA[0]);
  grid().buttonClicked(&toggle(0, playA[0]));
  EXPECT_EQ(visible(0, playA[0]), toggle(0, playA[0]).toggleState);
  EXPECT_EQ(visible(1, playB[0]), toggle(0, playA[0]).toggleState);
  EXPECT_EQ(visible(0, playA[k]), before);

  // Unit B leaves with the window open: nothing breaks, and the grid
  // matches the unit list once the window's content is rebuilt.
  ASSERT_TRUE(window().isVisible());
  unit(1).unplug();
  Settle(3000);
  grid().hardwareSync();
  EXPECT_EQ(grid().buttons.size(), audioDevices.size());
  EXPECT_EQ(panel().headlabels.size(), 2 * audioDevices.size() + 1);
}

}  // namespace
}  // namespace shelltest::mixer_input_window_test
