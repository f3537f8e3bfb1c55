// The monitor section in the running application (in process, on the
// manual clock, simulated units): how it stacks its blocks for one, two and
// three units, what its clicks reach on the unit, what the unit's front
// panel shows in it, Mute All, the hover help and the offline covers.
#include "AudioDevice.h"
#include "CoreAudioSelectionProperties.h"
#include "CoreAudioTripletProperty.h"
#include "EssentialsWindow.h"
#include "HoverHelpView.h"
#include "HoverHelpWindow.h"
#include "MixerMainView.h"
#include "MonitorControl.h"
#include "MonitorSidebar.h"
#include "ShellEnvironment.h"

// The file's own helpers, apart from those of the other files built with it.
namespace shelltest::monitor_test {
namespace {

// Plugs simulated units into the application and checks both ends of what passes between them:
// frames, captions and button states in the section, and the settings the unit holds. Changes
// travel two ways. An action run by Act goes through a view or the model to the unit, where
// setting() reads it back; a front panel change or an unplug starts at the unit, and SettleUntil
// waits for the view to follow. Index 0 is unit A and index 1 unit B, in the simulated units as in
// audioDevices. Each test plugs its units first, because the section's blocks and the devices are
// read from then on.
const std::string kMicPreUnit = "slot1=1,slot2=5";
const std::string kAnalogUnit = "slot1=3,slot2=0";

// Property numbers of the unit's settings.
constexpr std::uint8_t kActiveSet = 16, kAttenuation = 17, kMute = 18, kDim = 19, kSum = 20;
// Passed as the first index of a property, these choose the output that a level, mute, dim or sum
// belongs to. The active speaker set is read with index 0 instead, as a setting of the whole unit.
constexpr std::uint8_t kMainOutput = 1, kHeadphones = 0;

// Runs the action (a click, a write through the model) while the clock moves
// on, since the plug-in's work for it may wait for the clock, and then
// waits until `done` holds.
bool Act(const std::function<void()>& action, const std::function<bool()>& done, std::uint64_t maxMs = 5000) {
  // The condition handed to SettleUntil is polled, so this flag keeps the action to one run. It is
  // set before the call, so a poll nested inside the action could not start it a second time.
  bool acted = false;
  return SettleUntil(
      [&] {
        if (!acted) {
          acted = true;
          action();
        }
        // Evaluated in the same poll that ran the action. A condition that already held beforehand
        // therefore ends the wait at once and proves nothing about the action, which is why the
        // tests first force a known state or wait for a value that differs from the present one.
        return done();
      },
      maxMs);
}

// Gives the tests short ways to the section, the page and the simulated units, plus the steps
// several of them share. The accessors look their object up again on every call, so they follow a
// section that the content has replaced, while a reference kept by a test does not.
class MonitorInShellTest : public ShellTest {
 protected:
  MonitorSidebar& section() { return *content().monitorSidebar; }
  // The height of the mixer page, not of the window. Tests copy it before they resize the page,
  // since a later call returns the changed height.
  CGFloat H() { return content().mixerView->cV->frame().size.height; }
  sim::SimulatedUnit& unit(std::size_t i) { return *kApp->units.at(i); }
  std::optional<std::uint8_t> setting(std::size_t i, std::uint8_t property, std::uint8_t index1 = 0) {
    // Yields the last byte of the stored data, or nothing when the unit has no such setting or it
    // is empty. Comparing the optional with a number then fails the expectation instead of reading
    // a missing byte.
    auto data = unit(i).setting(property, index1, 0);
    if (!data || data->empty()) return std::nullopt;
    return data->back();
  }
  // Sets unit A's main output mode through the model and waits until the
  // section shows it.
  bool setMode(UInt32 mode) {
    // The speaker set block is expected in modes 2 and 3 only. For mode 3 the wait ends once
    // isHidden() is false, for mode 1 once it is true. It looks at visibility alone, so a change
    // between 2 and 3 ends the wait immediately.
    const bool shows = mode == 2 || mode == 3;
    return Act([mode] { audioDevices[0]->mainOutMode()->currentIDWrapper()->setValue(mode); },
               [&] { return section().monitorAlt->isHidden() != shows; });
  }
  // Scrolls the main window to the bottom of the page, where the blocks
  // stand (the page is taller than the window).
  void showBottom() {
    MainWindowView& view = *vc().mainWindowView;
    const CGFloat visible = view.documentVisibleRect().size.height;
    // The largest y is the bottom of the page. With a page of 900 points and 600 visible the
    // origin becomes 300; a page shorter than the window would give a negative origin, so it is
    // held at 0.
    view.contentView()->scrollToPoint(NSPoint(0, std::max<CGFloat>(0, H() - visible)));
    ws::test::Drain();
  }
  // The hover help is asked with a point on the screen, so the centre is taken from the view's
  // screen rectangle and depends on how far the page is scrolled.
  static NSPoint ScreenCenter(const NSView& view) {
    const NSRect r = controls::ScreenRectOf(view);
    return NSPoint(r.midX(), r.midY());
  }
};

void ExpectFrame(const NSView& view, CGFloat x, CGFloat y, CGFloat w, CGFloat h, const char* what) {
  EXPECT_EQ(view.frame(), NSRect(x, y, w, h)) << what;
}

TEST_F(MonitorInShellTest, OneUnitStacksMainSetsAndHeadphonesUnderTheMeters) {
  ASSERT_TRUE(PlugUnits({kMicPreUnit}));
  ASSERT_TRUE(setMode(3));
  MonitorSidebar& s = section();
  const CGFloat h = H();
  // 295 is the height of the stacked blocks with one point after each: 138 + 1 + 34 + 1 + 120 + 1.
  // Above that the meters get a positive height.
  ASSERT_GT(h, 295);
  // Unflipped, y counts up from the bottom edge, so the main block at y 0 is the lowest and the
  // meters fill what is left above the headphones.
  EXPECT_FALSE(s.isFlipped());
  EXPECT_EQ(s.frame().size, NSSize(148, h));
  ASSERT_EQ(s.monitorHeadphones.size(), 1u);
  ASSERT_EQ(s.blocks.size(), 3u);
  EXPECT_EQ(s.blocks[0], s.monitorMain);
  EXPECT_EQ(s.blocks[1], s.monitorAlt);
  EXPECT_EQ(s.blocks[2], s.monitorHeadphones[0]);
  ExpectFrame(*s.monitorMain, 0, 0, 148, 138, "main");
  ExpectFrame(*s.monitorAlt, 0, 139, 148, 34, "speaker sets");
  ExpectFrame(*s.monitorHeadphones[0], 0, 174, 148, 120, "headphones");
  ExpectFrame(*s.monitorMeterBlock, 0, 295, 148, h - 295, "meters");
  ExpectFrame(*s.monitorHeader, 0, h, 148, 0, "header");
  EXPECT_EQ(s.monitorHeadphones[0]->typeText, " HP ");
  EXPECT_EQ(s.monitorHeadphones[0]->monitor, audioDevices[0]->hp1Monitor());
  // Both pointers are brought to the common base class so that they can be compared as the same
  // object.
  EXPECT_EQ(std::static_pointer_cast<MonitorControl>(s.monitorMain->monitor),
            std::static_pointer_cast<MonitorControl>(audioDevices[0]->mainOut()));
  // The header's labels exist and clip to nothing.
  ASSERT_EQ(s.monitorHeader->channelLabels.size(), 3u);
  // With a single unit the label has no unit letter; the test with two units expects "A HP" here
  // and the second label visible.
  EXPECT_EQ(s.monitorHeader->channelLabels[0]->string(), "HP");
  EXPECT_EQ(s.monitorHeader->channelLabels[1]->string(), "B HP");
  EXPECT_TRUE(s.monitorHeader->channelLabels[1]->isHidden());
  EXPECT_EQ(s.monitorHeader->channelLabels[2]->string(), "Main");
  EXPECT_EQ(s.monitorHeader->channelLabels[0]->frame(), NSRect(-5, -6, 148.0 / 3, 10));
  // The section stands at the content's right edge, and whole: its blocks'
  // 148 points show left of the main window's scroller, none under it.
  EXPECT_EQ(s.frame().origin.x, content().frame().size.width - 148);
  MainWindowView& scroll = *vc().mainWindowView;
  EXPECT_EQ(scroll.documentVisibleRect().maxX(), s.frame().maxX());
  const NSRect scroller = controls::ScreenRectOf(*scroll.verticalScroller());
  for (const auto& block : s.blocks) {
    const NSRect r = controls::ScreenRectOf(*block);
    EXPECT_EQ(r.size.width, 148);
    EXPECT_EQ(r.maxX(), scroller.minX()) << "the block ends where the scroller begins";
  }

  // A block hidden and shown by a view button.
  CustomButton button(NSRect(0, 0, 10, 10), "");
  // The button belongs to no view; its index and state are set by hand and the handler is called
  // directly. Index 1 is the speaker set block, and a false state hides it, which drops the
  // headphones from 174 to 139.
  button.index = 1;
  button.toggleState = false;
  s.hideChannelBlock(&button);
  ExpectFrame(*s.monitorHeadphones[0], 0, 139, 148, 120, "headphones, sets hidden");
  button.toggleState = true;
  s.hideChannelBlock(&button);
  ExpectFrame(*s.monitorHeadphones[0], 0, 174, 148, 120, "headphones, sets shown again");
  // There are three blocks, so 7 lies past the end. The state is still true from the step before,
  // and the layout must stay as it was.
  button.index = 7;
  s.hideChannelBlock(&button);
  ExpectFrame(*s.monitorMeterBlock, 0, 295, 148, h - 295, "index 7 does nothing");

  // A taller page: the blocks stay, the meters take the difference; a page
  // lower than the blocks leaves the meters no height.
  MixerMainContentView& page = *content().mixerView->cV;
  const NSSize pageSize = page.frame().size;
  page.setFrameSize(NSSize(pageSize.width, h + 100));
  s.layout();
  ExpectFrame(*s.monitorMain, 0, 0, 148, 138, "main, taller");
  // The page is now h + 100 high, and 295 of that is taken by the blocks: h + 100 - 295 = h - 195.
  ExpectFrame(*s.monitorMeterBlock, 0, 295, 148, h - 195, "meters, taller");
  page.setFrameSize(NSSize(pageSize.width, 200));
  s.layout();
  // The blocks need 295 points and the page has 200. The meters' height stops at 0 rather than
  // going to -95, and their origin is held at the page's top edge, 200.
  EXPECT_EQ(s.monitorMeterBlock->frame().size.height, 0);
  EXPECT_EQ(s.monitorMeterBlock->frame().origin.y, 200);
  EXPECT_EQ(s.frame().size.height, 200);
  // The original size has to return before the mode checks below, because they measure against the
  // h taken at the start.
  page.setFrameSize(pageSize);
  s.layout();

  // One speaker: no selector, the gap closes.
  ASSERT_TRUE(setMode(1));
  // Without the 34 point selector and its gap the headphones start at 138 + 1 = 139, and the
  // meters at 139 + 120 + 1 = 260.
  ExpectFrame(*s.monitorHeadphones[0], 0, 139, 148, 120, "headphones, mode 1");
  ExpectFrame(*s.monitorMeterBlock, 0, 260, 148, h - 260, "meters, mode 1");
  ASSERT_TRUE(setMode(3));
  ExpectFrame(*s.monitorAlt, 0, 139, 148, 34, "speaker sets back");
}

TEST_F(MonitorInShellTest, TheMainBlockShowsItsControlsWhereTheyBelongAndTheyReachTheUnit) {
  ASSERT_TRUE(PlugUnits({kMicPreUnit}));
  showBottom();
  MonitorMain& m = *section().monitorMain;
  ExpectFrame(*m.inputSelectButton, 8, 9, 88, 16, "menu");
  ExpectFrame(*m.sourceButton, 100, 6, 40, 22, "Src");
  ExpectFrame(*m.gainKnob, 39, 31, 71, 71, "knob");
  EXPECT_EQ(m.gainKnob->capImage, NSImage::imageNamed("output-volume-knob-main"));
  // One row for each toggle: its place, its lit colour, its tip and its caption. The buttons are
  // 40 wide with 7 points around them, so they start at 7, 54 and 101, and the last ends 7 short
  // of 148. The sum caption is the UTF-8 form of Σ.
  const struct {
    CustomButton* button;
    CGFloat x;
    int r, g, b;
    const char* tip;
    const char* caption;
  } toggles[] = {{m.muteButton.get(), 7, 0, 206, 195, "Mute", "M"},
                 {m.dimButton.get(), 54, 255, 130, 46, "Dim", "D"},
                 {m.sumButton.get(), 101, 166, 168, 171, "Sum To Mono", "\xCE\xA3"}};
  for (const auto& t : toggles) {
    ExpectFrame(*t.button, t.x, 110, 40, 22, t.tip);
    EXPECT_TRUE(ws::test::SameColor(t.button->buttonColorOn, t.r, t.g, t.b)) << t.tip;
    EXPECT_EQ(t.button->toolTip(), t.tip);
    EXPECT_EQ(t.button->buttonText(), t.caption);
  }
  const std::vector<std::string> keys = {"MainSourceDropdown", "MainOutputLevel", "MainMuteButton",
                                         "MainDimButton",      "MainSumToMonoButton", "SourceToggleButton"};
  // The count must match before the loop indexes the regions. The order matters too, since region
  // 2 is then compared with the mute button's frame.
  ASSERT_EQ(m.helpRegions.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(m.helpRegions[i].helpReferenceKey, keys[i]);
  EXPECT_EQ(m.helpRegions[2].helpRegion, m.muteButton->frame());

  // The hover help finds the mute button's text.
  ASSERT_FALSE(vc().hoverHelpScene().monitorBlocks.empty());
  HoverHelpView& help = *vc().hoverHelpWindow->hoverHelpView;
  // The lookup is called directly with a point, so no real mouse has to move. It needs the button
  // scrolled into view, which showBottom did above.
  help.helpContentManager->checkMouseHoverLocation(vc().hoverHelpScene(), ScreenCenter(*m.muteButton));
  EXPECT_EQ(help.helpDisplayTitle->string(), "Main Mute");

  // A knob drag, M, D, Σ: the unit keeps what they wrote.
  auto main = audioDevices[0]->mainOut();
  // Puts the three toggles off through the model first, so that one click on each below must turn
  // it on whatever state the unit started in.
  ASSERT_TRUE(Act(
      [&] {
        main->setMute(false);
        main->setDim(false);
        main->setSumToMono(false);
      },
      [&] { return !m.muteButton->toggleState && !m.dimButton->toggleState && !m.sumButton->toggleState; }));
  const std::string levelBefore = m.gainKnob->stringValue();
  ASSERT_TRUE(Act(
      [&] {
        ws::test::MouseDown(m.gainKnob.get(), NSPoint(30, 30));
        ws::test::MouseDragged(m.gainKnob.get(), NSPoint(30, 60), 0, 30);
        ws::test::MouseUp(m.gainKnob.get(), NSPoint(30, 60));
      },
      [&] { return m.gainKnob->stringValue() != levelBefore; }))
      << m.gainKnob->stringValue();
  const std::optional<std::uint8_t> attenuation = setting(0, kAttenuation, kMainOutput);
  ASSERT_TRUE(attenuation);
  // The unit stores the attenuation as a positive number and the knob shows it with a minus sign:
  // 20 reads "-20".
  EXPECT_EQ(m.gainKnob->stringValue(), "-" + std::to_string(*attenuation));
  ASSERT_TRUE(Act(
      [&] {
        // Sum is clicked last and is the one waited for, so mute and dim are expected on the unit
        // by then and are checked without another wait.
        for (CustomButton* b : {m.muteButton.get(), m.dimButton.get(), m.sumButton.get()}) ws::test::Click(b);
      },
      [&] { return setting(0, kSum, kMainOutput) == 1; }));
  EXPECT_EQ(setting(0, kMute, kMainOutput), 1);
  EXPECT_EQ(setting(0, kDim, kMainOutput), 1);

  // The unit's front panel shows at once.
  unit(0).sendFrontPanelChange(kAttenuation, kMainOutput, 0, {20});
  ASSERT_TRUE(SettleUntil([&] { return m.gainKnob->stringValue() == "-20"; }, 3000));
  // For an attenuation of 20 the expected knob position equals 1 - 20/64.
  EXPECT_DOUBLE_EQ(m.gainKnob->uiValue, 0.6875);
  unit(0).sendFrontPanelChange(kMute, kMainOutput, 0, {0});
  ASSERT_TRUE(SettleUntil([&] { return !m.muteButton->toggleState; }, 3000));
}

TEST_F(MonitorInShellTest, MuteAllFollowsAMuteClickedHere) {
  ASSERT_TRUE(PlugUnits({kMicPreUnit}));
  showBottom();
  MonitorMain& m = *section().monitorMain;
  // The headphones muted through the model, the main output not.
  Act(
      [] {
        // Mute All can only light when the headphones are muted as well, so they are prepared here
        // and the main output alone is left to decide. A monitor pointer may be null and is tested
        // before use.
        for (const auto& monitor : {audioDevices[0]->hp1Monitor(), audioDevices[0]->hp2Monitor()})
          if (monitor && monitor->mute()) monitor->setMute(true);
        audioDevices[0]->mainOut()->setMute(false);
      },
      [&] { return !m.muteButton->toggleState; });
  // The result of the preparation is not looked at, so this assertion is what stops the test if
  // the main output is still muted.
  ASSERT_FALSE(m.muteButton->toggleState);
  CustomButton& toolbar = *vc().muteOuputButton;
  CustomButton& essentials = *vc().essentialsWindow->essentialsView->controlsBlock->muteOuputButton;
  EXPECT_FALSE(toolbar.toggleState);
  // The condition is true at once, so the wait ends in the poll that made the click. The buttons
  // must therefore have changed during the click itself, not after a later report from the unit.
  Act([&] { ws::test::Click(m.muteButton.get(), NSEventModifierFlagCommand); }, [] { return true; });
  EXPECT_TRUE(toolbar.toggleState) << "relit as soon as the click wrote";
  EXPECT_TRUE(essentials.toggleState);
  Act([&] { ws::test::Click(m.muteButton.get(), NSEventModifierFlagOption); }, [] { return true; });
  EXPECT_FALSE(toolbar.toggleState);
  EXPECT_FALSE(essentials.toggleState);
}

TEST_F(MonitorInShellTest, SpeakerSetsAndSourcesReachTheUnit) {
  ASSERT_TRUE(PlugUnits({kMicPreUnit}));
  ASSERT_TRUE(setMode(3));
  showBottom();
  MonitorAlt& alt = *section().monitorAlt;
  // The active sets are stored as bits: set 2 is 2 and set 3 is 4, so both together read 6 below.
  ASSERT_TRUE(Act([&] { ws::test::Click(alt.alt1Button.get()); }, [&] { return setting(0, kActiveSet) == 2; }));
  // A Command-click adds set 3: sets 2 and 3 play together.
  ASSERT_TRUE(Act([&] { ws::test::Click(alt.alt2Button.get(), NSEventModifierFlagCommand); },
                  [&] { return setting(0, kActiveSet) == 6; }));
  EXPECT_FALSE(alt.mainButton->toggleState);
  EXPECT_TRUE(alt.alt1Button->toggleState);
  EXPECT_TRUE(alt.alt2Button->toggleState);
  unit(0).sendFrontPanelChange(kActiveSet, 0, 0, {4});
  // Set 3 was already lit by the clicks, so its state alone would pass at once. Set 2 going dark
  // is the sign that the front panel's change has arrived.
  ASSERT_TRUE(SettleUntil([&] { return alt.alt2Button->toggleState && !alt.alt1Button->toggleState; }, 3000));
  EXPECT_FALSE(alt.mainButton->toggleState);

  // "Src" switches to the alternate source; a pick then sets it.
  MonitorMain& m = *section().monitorMain;
  auto main = audioDevices[0]->mainOut();
  ASSERT_TRUE(main->useAltSource()->value());
  const bool before = *main->useAltSource()->value();
  // The caption expected after the click: if the alternate source was in use, the click goes back
  // to the first one.
  const std::string caption = before ? "Src 1" : "Src 2";
  ASSERT_TRUE(Act([&] { ws::test::Click(m.sourceButton.get()); }, [&] { return m.sourceButton->buttonText() == caption; }));
  EXPECT_EQ(main->useAltSource()->value(), !before);
  // Chosen by the state after the switch, so that the pick below is compared with the source the
  // menu now sets.
  auto source = before ? main->source() : main->altSource();
  auto names = source->selections();
  ASSERT_TRUE(names && names->size() > 1);
  CustomMenuView* menu = m.inputSelectButton->menuView();
  // Always an entry other than the selected one, so the wait cannot succeed before the pick. This
  // is why at least two names are required.
  const NSInteger target = source->selectedIndex() == 0 ? 1 : 0;
  bool picked = false;
  // The entry may stand in a submenu or at the top level. Submenus are searched first by flat
  // index; at the top level the row's position is passed instead, and rows that only open a
  // submenu are skipped. The flag ends both searches after one pick.
  auto pick = [&] {
    for (const auto& child : menu->childWindows)
      for (const auto& entry : child->menuView->menuItems)
        if (!picked && entry->flatIndex == target) {
          child->menuView->setSelectedIndexByFlatIndex(target);
          picked = true;
        }
    for (std::size_t i = 0; !picked && i < menu->menuItems.size(); ++i)
      if (menu->menuItems[i]->subMenu.empty() && menu->menuItems[i]->flatIndex == target) {
        menu->setSelectedIndex(static_cast<NSInteger>(i));
        picked = true;
      }
  };
  Act(pick, [&] { return source->selectedIndex() == target; });
  // Separates an entry that was not found in the menu from a pick that did not reach the source,
  // which the next line checks.
  ASSERT_TRUE(picked);
  EXPECT_EQ(source->selectedIndex(), target);
}

TEST_F(MonitorInShellTest, TwoUnitsGetTwoHeadphoneBlocksAndEachUnitCoversItsOwn) {
  ASSERT_TRUE(PlugUnits({kMicPreUnit, kAnalogUnit}));
  ASSERT_TRUE(setMode(3));
  MonitorSidebar& s = section();
  const CGFloat h = H();
  ASSERT_EQ(s.monitorHeadphones.size(), 2u);
  ASSERT_EQ(s.blocks.size(), 4u);
  ExpectFrame(*s.monitorHeadphones[0], 0, 174, 148, 120, "A's headphones");
  ExpectFrame(*s.monitorHeadphones[1], 0, 295, 148, 120, "B's headphones");
  // Another 120 point block and its gap move the meters from 295 to 416.
  ExpectFrame(*s.monitorMeterBlock, 0, 416, 148, h - 416, "meters");
  EXPECT_EQ(s.monitorHeadphones[1]->deviceIndex, 1);
  EXPECT_EQ(s.monitorHeadphones[1]->monitor, audioDevices[1]->hp1Monitor());
  EXPECT_EQ(s.monitorHeader->channelLabels[0]->string(), "A HP");
  EXPECT_FALSE(s.monitorHeader->channelLabels[1]->isHidden());
  EXPECT_EQ(s.monitorHeader->channelLabels[2]->string(), "Main");

  // B's front panel reaches B's block only.
  showBottom();
  const bool aMuted = s.monitorHeadphones[0]->muteButton->toggleState;
  // Mute is sent off and then on, so whichever state B started in, at least one of the two waits
  // needs a real change to arrive.
  unit(1).sendFrontPanelChange(kMute, kHeadphones, 0, {0});
  ASSERT_TRUE(SettleUntil([&] { return !s.monitorHeadphones[1]->muteButton->toggleState; }, 3000));
  unit(1).sendFrontPanelChange(kMute, kHeadphones, 0, {1});
  ASSERT_TRUE(SettleUntil([&] { return s.monitorHeadphones[1]->muteButton->toggleState; }, 3000));
  EXPECT_EQ(s.monitorHeadphones[0]->muteButton->toggleState, aMuted);
  // Another client's write to B's headphones shows there too.
  auto bHeadphones = audioDevices[1]->hp1Monitor();
  // Writing the opposite of the present value makes the wait depend on this write.
  const bool summed = bHeadphones->sumToMono().value_or(false);
  ASSERT_TRUE(Act([&] { bHeadphones->setSumToMono(!summed); },
                  [&] { return s.monitorHeadphones[1]->sumButton->toggleState == !summed; }))
      << bHeadphones->sumToMono().value_or(false);

  // B unplugged: B's block and meter column covered, A's not.
  MonitorMeterBlock& meters = *s.monitorMeterBlock;
  unit(1).unplug();
  ASSERT_TRUE(SettleUntil([&] { return s.monitorHeadphones[1]->offline(); }, 5000));
  ASSERT_EQ(content().monitorSidebar.get(), &s) << "an offline unit keeps the section";
  Settle(100);
  EXPECT_FALSE(s.monitorHeadphones[1]->offlineOverlay->isHidden());
  // The last subview is the frontmost, so the cover lies over the block's controls.
  EXPECT_EQ(s.monitorHeadphones[1]->subviews().back().get(), s.monitorHeadphones[1]->offlineOverlay.get());
  for (const auto& block : s.blocks)
    if (block != s.monitorHeadphones[1]) {
      EXPECT_FALSE(block->offline());
    }
  // The columns follow the header's labels: A's headphones, B's headphones, main. B owns only the
  // middle one, A the outer two.
  ASSERT_EQ(meters.offlineOverlays.size(), 3u);
  EXPECT_TRUE(meters.offlineOverlays[0]->isHidden());
  EXPECT_FALSE(meters.offlineOverlays[1]->isHidden());
  EXPECT_TRUE(meters.offlineOverlays[2]->isHidden());
  // A click on the covered block reaches nothing.
  const bool wasMuted = s.monitorHeadphones[1]->muteButton->toggleState;
  // The condition never holds, so this clicks and then lets the full 300 ms pass, giving a wrong
  // reaction time to show. The false result is expected and ignored.
  Act([&] { ws::test::Click(s.monitorHeadphones[1]->muteButton.get()); }, [] { return false; }, 300);
  EXPECT_EQ(s.monitorHeadphones[1]->muteButton->toggleState, wasMuted);

  unit(1).plug();
  ASSERT_TRUE(SettleUntil([&] { return !s.monitorHeadphones[1]->offline(); }, 20000));
  Settle(100);
  EXPECT_TRUE(s.monitorHeadphones[1]->offlineOverlay->isHidden());
  EXPECT_TRUE(meters.offlineOverlays[1]->isHidden());

  // A unplugged: A's three blocks and its two meter columns covered.
  unit(0).unplug();
  // The pointer is compared first, so if the section has been replaced, the wait ends without
  // reading through the old reference. The assertion after it then stops the test.
  ASSERT_TRUE(SettleUntil([&] { return content().monitorSidebar.get() != &s || s.monitorMain->offline(); }, 5000));
  ASSERT_EQ(content().monitorSidebar.get(), &s);
  Settle(100);
  for (const auto& block : s.blocks) {
    // The speaker sets and the main block belong to A along with its headphones, so B's headphones
    // are the one block still online.
    EXPECT_EQ(block->offline(), block != s.monitorHeadphones[1]);
    EXPECT_EQ(block->offlineOverlay->isHidden(), block == s.monitorHeadphones[1]);
  }
  EXPECT_FALSE(meters.offlineOverlays[0]->isHidden());
  EXPECT_TRUE(meters.offlineOverlays[1]->isHidden());
  EXPECT_FALSE(meters.offlineOverlays[2]->isHidden());
  unit(0).plug();
  ASSERT_TRUE(SettleUntil([&] { return content().monitorSidebar.get() != &s || !s.monitorMain->offline(); }, 20000));
  ASSERT_EQ(content().monitorSidebar.get(), &s);
  Settle(100);
  for (const auto& block : s.blocks) EXPECT_TRUE(block->offlineOverlay->isHidden());
}

}  // namespace
}  // namespace shelltest::monitor_test
