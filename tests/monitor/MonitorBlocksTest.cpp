// The monitor section's blocks on a unit of the model's fake audio server:
// the level law, what a value that cannot be read hides, the sources, the
// focus ring, the speaker sets and the offline cover, and what bad values
// from the server do.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "AppGlobals.h"
#include "AudioDevice.h"
#include "CoreAudioSelectionProperties.h"
#include "DeviceTestSupport.h"
#include "MonitorControl.h"
#include "MonitorSidebarView.h"
#include "../support/HeadlessEnvironment.h"
#include "ui/Testing.h"

// The file's own helpers, apart from those of the other files built with it.
namespace monitor_blocks_test {
namespace {

// Elements of the level, range, mute, dim and sum properties. The source properties number the
// same outputs differently and use the destination elements below, so the two kinds must not be
// mixed.
constexpr UInt32 kMain = 1, kHP = 2;
constexpr UInt32 kMainDest = 1, kHPDest = 3, kAltDest = 5;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The tests fill the server first, then call makeUnit(), then build the blocks. After that
// change() plays the part of the unit or another client, and the server's record of writes shows
// what the blocks sent.
class MonitorBlocks : public DeviceModelTest {
 protected:
  // audioDevices is global, so a unit left in it would reach the next test. Windows and list are
  // cleared before the base class takes down its part.
  void TearDown() override {
    ws::test::CloseAllWindows();
    audioDevices.clear();
    DeviceModelTest::TearDown();
  }

  // Stores the value without telling anyone. The element matters most for AEDs, which carries
  // several settings: 3 holds the active speaker sets, 7 the source switch and 9 the focus number.
  void set(const char* sel, UInt32 value, UInt32 element = 0, UInt32 scope = kGlob) {
    server->setCustomValue<UInt32>(kDevice, Code(sel), value, scope, element);
  }
  // A value changed on the server and announced.
  void change(const char* sel, UInt32 value, UInt32 element = 0, UInt32 scope = kGlob) {
    set(sel, value, element, scope);
    // Sent after the value is stored, so that a listener which reads on the notice gets the new
    // value.
    notice(Code(sel), scope, element);
  }
  // Both bounds are in dB, lower one first; the tests also pass ranges that break this order.
  void range(UInt32 element, double minimum, double maximum) {
    server->setCustomValue<AudioValueRange>(kDevice, Code("AEor"), AudioValueRange{minimum, maximum}, kGlob, element);
  }
  // Menus group the sources by the part of the name before the underscore. Flat indexes count from
  // 0 through the whole list, so ID 4 has flat index 3.
  void sources(UInt32 dest, UInt32 current) {
    set("AErO", current, dest, kOutp);
    server->setCustomArray(kDevice, Code("AErI"), {1, 2, 3, 4, 5}, kOutp, dest);
    server->setNames(kDevice, Code("AERN"),
                     {{1, "Mixers_Mixer 1"}, {2, "Mixers_Mixer 2"}, {3, "Playback_Playback 1-2"},
                      {4, "Inputs_Analog 1-2"}, {5, "Inputs_Analog 3-4"}},
                     kOutp, dest);
  }
  // An online unit whose outputs read: main at -20 dB, HP at -16 dB, both
  // on the -64 to 0 dB range, every switch off, the normal source in use.
  void readableUnit() {
    set("Afln", 0);
    // The level is stored as positive attenuation: 20 stands for -20 dB.
    for (UInt32 e : {kMain, kHP}) {
      set("AEl3", e == kMain ? 20 : 16, e);
      range(e, -64, 0);
      set("AEm1", 0, e);
      set("AEm4", 0, e);
      set("AEm5", 0, e);
    }
    // Three different current IDs, so that a block which reads the wrong destination shows a wrong
    // selection.
    sources(kMainDest, 2);
    sources(kAltDest, 4);
    sources(kHPDest, 3);
    set("AEDs", 0, 7);
  }
  // The unit also goes into audioDevices, because a block whose index lies beyond that list counts
  // as offline. The block builders below dereference device, so this comes first.
  std::shared_ptr<AudioDevice> makeUnit() {
    device = AudioDevice::create(kDevice);
    audioDevices = {device};
    return device;
  }
  std::shared_ptr<MonitorMain> mainBlock() {
    return std::make_shared<MonitorMain>(device->mainOut(), EOutputDisplaySetup::eOutputDisplaySetup_Mvn2MainSpeakers,
                                         0, device->mainOutMode());
  }
  // The last argument is the unit's index in audioDevices.
  std::shared_ptr<MonitorHeadphone> headphoneBlock() {
    return std::make_shared<MonitorHeadphone>(device->hp1Monitor(),
                                              EOutputDisplaySetup::eOutputDisplaySetup_Mvn2MainSpeakers, 0);
  }
  std::shared_ptr<MonitorAlt> altBlock() {
    return std::make_shared<MonitorAlt>(device->auxOutSource(), EOutputDisplaySetup::eOutputDisplaySetup_Mvn2MainSpeakers,
                                        0, device->speakerSet(), device->mainOutMode());
  }
  // Counts the writes recorded so far, so a test that has already written compares the counts
  // before and after a step.
  std::size_t writesOf(const char* sel) { return server->writesOf(Code(sel)).size(); }
  // The block alone in a window, at the window's origin.
  std::shared_ptr<NSWindow> host(const std::shared_ptr<NSView>& block) {
    // Keep the returned window for as long as clicks are sent to the block.
    block->setFrameOrigin(NSPoint(0, 0));
    return ws::test::HostWindow(block, block->frame().size, true);
  }

  // Held here as well as in audioDevices, so a test can empty the list and still have the unit.
  std::shared_ptr<AudioDevice> device;
};

// A pick in a source menu: the entry with that flat index, chosen in its
// sub-menu (or the top level when it has none).
void Pick(CustomMenuButton& button, NSInteger flatIndex) {
  // Works on the menu directly, so it also reaches a hidden button's menu. If no entry has the
  // index, nothing is picked.
  CustomMenuView* top = button.menuView();
  for (std::size_t i = 0; i < top->menuItems.size(); ++i) {
    const auto& item = top->menuItems[i];
    if (item->subMenu.empty()) {
      // At the top level the choice is made by position in the menu, not by flat index.
      if (item->flatIndex == flatIndex) return top->setSelectedIndex(static_cast<NSInteger>(i));
      continue;
    }
    // The child menus all hang on the top menu, so the first item with a sub-menu already leads to
    // a search through every one of them.
    for (const auto& child : top->childWindows)
      for (const auto& entry : child->menuView->menuItems)
        if (entry->flatIndex == flatIndex) return child->menuView->setSelectedIndexByFlatIndex(flatIndex);
  }
}

void ExpectFrame(const NSView& view, CGFloat x, CGFloat y, CGFloat w, CGFloat h) {
  EXPECT_EQ(view.frame(), NSRect(x, y, w, h));
}

// --- The level law -------------------------------------------------------------------

TEST(MonitorLevelLaw, PositionsTextsAndWrittenLevelsFollowTheRange) {
  using namespace monitorsection;
  // The position is the level's distance from the lower bound divided by the width: for 20 on -64
  // to 0 that is (-20 + 64) / 64 = 0.6875.
  struct Case {
    const char* what;
    std::optional<AudioValueRange> range;
    UInt32 attenuation;
    double position;
    std::string text;
  };
  // A range that is missing, empty, inverted or not finite falls back to -64 to 0, so 16 gives 48
  // / 64 = 0.75. A level below the range is not clamped: 80 gives -16 / 64 = -0.25.
  const Case cases[] = {
      {"-64 to 0, 20", AudioValueRange{-64, 0}, 20, 0.6875, "-20"},
      {"-64 to 0, 0", AudioValueRange{-64, 0}, 0, 1, "0"},
      {"-64 to 0, 64", AudioValueRange{-64, 0}, 64, 0, "-64"},
      {"unread, 16", std::nullopt, 16, 0.75, "-16"},
      {"-40 to 0, 10", AudioValueRange{-40, 0}, 10, 0.75, "-10"},
      {"zero width", AudioValueRange{0, 0}, 16, 0.75, "-16"},
      {"inverted", AudioValueRange{0, -64}, 16, 0.75, "-16"},
      {"NaN", AudioValueRange{kNaN, 0}, 16, 0.75, "-16"},
      {"infinite", AudioValueRange{-std::numeric_limits<double>::infinity(), 0}, 16, 0.75, "-16"},
      {"beyond the range", AudioValueRange{-64, 0}, 80, -0.25, "-80"},
  };
  for (const Case& c : cases) {
    const AttenuationSpan span = SpanOf(c.range);
    EXPECT_DOUBLE_EQ(KnobPosition(c.attenuation, span), c.position) << c.what;
    EXPECT_EQ(LevelText(c.attenuation), c.text) << c.what;
  }
  const AttenuationSpan full = SpanOf(AudioValueRange{-64, 0});
  // The way back is lower bound plus position times width: -64 + 0.5 * 64 = -32, and 0.3 gives -64
  // + 19.2 = -44.8. The results stay fractional here; whole dB come about only when a block
  // writes.
  EXPECT_DOUBLE_EQ(LevelForKnob(0.5, full), -32);
  EXPECT_NEAR(LevelForKnob(0.3, full), -44.8, 1e-9);
  EXPECT_NEAR(LevelForKnob(0.999, full), -0.064, 1e-9);
  EXPECT_DOUBLE_EQ(LevelForKnob(0, SpanOf(AudioValueRange{-40, 0})), -40);
  // Every whole dB of the usual range goes to a knob position and back.
  for (UInt32 a = 0; a <= 64; ++a) EXPECT_EQ(LevelForKnob(KnobPosition(a, full), full), -static_cast<double>(a));
}

TEST_F(MonitorBlocks, BothKnobsShowAndWriteByTheLevelLaw) {
  readableUnit();
  makeUnit();
  auto main = mainBlock();
  auto hp = headphoneBlock();
  EXPECT_DOUBLE_EQ(main->gainKnob->uiValue, 0.6875);
  EXPECT_EQ(main->gainKnob->stringValue(), "-20");
  EXPECT_DOUBLE_EQ(hp->gainKnob->uiValue, 0.75);
  EXPECT_EQ(hp->gainKnob->stringValue(), "-16");

  struct Drag {
    MonitorOutputBlock* block;
    double knob;
    UInt32 written;
  };
  // The fraction of a dB is cut off, not rounded: 0.3 means -44.8 dB and writes 44, and 0.999
  // means -0.064 dB and writes 0.
  const Drag drags[] = {{main.get(), 0.5, 32}, {main.get(), 0.3, 44}, {hp.get(), 0.999, 0}, {hp.get(), 0, 64}};
  for (const Drag& d : drags) {
    // Setting the value and calling the handler stands in for a drag, without any mouse events.
    d.block->gainKnob->value = d.knob;
    d.block->sliderChanged(d.block->gainKnob.get());
    EXPECT_EQ(lastWrittenUInt32(FourCC("AEl3")), d.written) << d.knob;
    // Both outputs write the same selector, so only the element tells whose level was changed.
    EXPECT_EQ(server->writesOf(FourCC("AEl3")).back().address.mElement, d.block == main.get() ? kMain : kHP);
  }
}

// Since written levels are cut to whole dB, a position that came back slightly too high would
// write a neighbouring level. Going through all 65 levels shows that each returns to itself and
// that an equal level is not written.
TEST_F(MonitorBlocks, APressWithoutDragWritesNothingAtAnyLevel) {
  readableUnit();
  makeUnit();
  auto main = mainBlock();
  for (UInt32 a = 0; a <= 64; ++a) {
    change("AEl3", a, kMain);
    // Makes sure the notice has moved the knob; otherwise the press would only test the level
    // before it.
    ASSERT_EQ(main->gainKnob->stringValue(), monitorsection::LevelText(a));
    main->sliderChanged(main->gainKnob.get());
  }
  EXPECT_EQ(writesOf("AEl3"), 0u);
}

TEST_F(MonitorBlocks, AnOddRangeWorksOnTheUsualSpanAndNeverWritesNaN) {
  readableUnit();
  // On this range 10 gives (-10 + 40) / 40 = 0.75, and the knob's lowest position means 40, not
  // 64.
  range(kHP, -40, 0);
  set("AEl3", 10, kHP);
  makeUnit();
  auto hp = headphoneBlock();
  EXPECT_DOUBLE_EQ(hp->gainKnob->uiValue, 0.75);
  hp->gainKnob->value = 0;
  hp->sliderChanged(hp->gainKnob.get());
  EXPECT_EQ(lastWrittenUInt32(FourCC("AEl3")), 40u);

  for (const AudioValueRange bad : {AudioValueRange{0, 0}, AudioValueRange{kNaN, 0}, AudioValueRange{0, -64}}) {
    server->setCustomValue<AudioValueRange>(kDevice, Code("AEor"), bad, kGlob, kHP);
    // The level 16 tells the spans apart: it is 0.75 on -64 to 0 but would be 0.6 on the -40 to 0
    // range used before.
    change("AEl3", 16, kHP);
    // The range was only stored above, so it needs its own notice.
    notice(Code("AEor"), kGlob, kHP);
    EXPECT_DOUBLE_EQ(hp->gainKnob->uiValue, 0.75);
    EXPECT_TRUE(std::isfinite(hp->gainKnob->value));
    hp->gainKnob->value = 0.5;
    hp->sliderChanged(hp->gainKnob.get());
    // Looks at every level written so far, the 40 from above included. NaN has no defined
    // conversion to an integer in C++, so a bound of 64 is checked instead of one exact value.
    for (const auto& write : server->writesOf(FourCC("AEl3"))) {
      // Values travel in a CF envelope, which has to be opened before the four bytes can be read.
      const auto bytes = EnvelopeBytes(write.cf.get());
      ASSERT_EQ(bytes.size(), 4u);
      EXPECT_LE(FromBytes<UInt32>(bytes), 64u);
    }
  }
}

// --- What cannot be read -------------------------------------------------------------

TEST_F(MonitorBlocks, AValueThatCannotBeReadHidesOnlyItsControlUntilItArrives) {
  readableUnit();
  // Removed before the unit is made, so that the very first read already fails.
  server->remove(kDevice, Code("AEm1"), kGlob, kMain);
  server->remove(kDevice, Code("AEl3"), kGlob, kMain);
  makeUnit();
  auto main = mainBlock();
  EXPECT_TRUE(main->muteButton->isHidden());
  EXPECT_FALSE(main->dimButton->isHidden());
  EXPECT_FALSE(main->sumButton->isHidden());
  EXPECT_TRUE(main->gainKnob->isHidden());
  // The icon goes with the level: the line icon while there is none, the speaker once it has
  // arrived.
  EXPECT_EQ(main->iconImage, NSImage::imageNamed("altSectionLineIcon"));

  // Puts the missing value back and announces it; the block has to pick it up without being
  // rebuilt.
  change("AEm1", 1, kMain);
  EXPECT_FALSE(main->muteButton->isHidden());
  EXPECT_TRUE(main->muteButton->toggleState);
  change("AEl3", 6, kMain);
  EXPECT_FALSE(main->gainKnob->isHidden());
  EXPECT_EQ(main->gainKnob->stringValue(), "-6");
  EXPECT_EQ(main->iconImage, NSImage::imageNamed("output-icon-speaker"));
  EXPECT_EQ(server->writes().size(), 0u) << "synchronising writes nothing";
}

TEST_F(MonitorBlocks, WithoutTheSourceSwitchTheMenuAndToggleHideAndWriteNothing) {
  readableUnit();
  // Without this value the block cannot tell which of the two sources is in use, so it has no
  // destination for a pick and no state to invert.
  server->remove(kDevice, Code("AEDs"), kGlob, 7);
  makeUnit();
  auto main = mainBlock();
  EXPECT_TRUE(main->sourceButton->isHidden());
  EXPECT_TRUE(main->inputSelectButton->isHidden());
  // The controls are hidden, but their handlers can still be called. The checks below therefore
  // show that the handlers themselves hold back the writes.
  Pick(*main->inputSelectButton, 3);
  main->buttonClicked(main->sourceButton.get());
  EXPECT_EQ(writesOf("AErO"), 0u);
  EXPECT_EQ(writesOf("AEDs"), 0u);
}

TEST_F(MonitorBlocks, TheSourceInUseDecidesCaptionSelectionAndWhereAPickGoes) {
  readableUnit();
  set("AEDs", 1, 7);
  makeUnit();
  auto main = mainBlock();
  EXPECT_TRUE(main->sourceButton->toggleState);
  EXPECT_EQ(main->sourceButton->buttonText(), "Src 2");
  EXPECT_EQ(main->inputSelectButton->menuView()->flatIndex, 3) << "the alternate source's ID 4";
  // Flat index 4 is ID 5, and it must go to the alternate destination because the switch stands at
  // 1.
  Pick(*main->inputSelectButton, 4);
  ASSERT_EQ(writesOf("AErO"), 1u);
  EXPECT_EQ(server->writesOf(Code("AErO")).back().address.mElement, kAltDest);
  EXPECT_EQ(lastWrittenUInt32(Code("AErO")), 5u);

  // Back on the normal source the menu has to show that destination's current ID 2, which is flat
  // index 1.
  change("AEDs", 0, 7);
  EXPECT_FALSE(main->sourceButton->toggleState);
  EXPECT_EQ(main->sourceButton->buttonText(), "Src 1");
  EXPECT_EQ(main->inputSelectButton->menuView()->flatIndex, 1);
  Pick(*main->inputSelectButton, 0);
  EXPECT_EQ(server->writesOf(Code("AErO")).back().address.mElement, kMainDest);
  EXPECT_EQ(lastWrittenUInt32(Code("AErO")), 1u);

  // The toggle writes the opposite of the model's value, whatever it shows.
  for (bool shown : {false, true}) {
    // Each click writes 1, so the model is set back to 0 for the second round.
    change("AEDs", 0, 7);
    // Forces the button out of step with the model; a handler that inverted the button's state
    // would write 0 in one of the two rounds.
    main->sourceButton->toggleState = shown;
    main->buttonClicked(main->sourceButton.get());
    EXPECT_EQ(lastWrittenUInt32(Code("AEDs")), 1u);
  }

  // The headphones write their own source; a change elsewhere selects
  // silently, a new list rebuilds the menu.
  auto hp = headphoneBlock();
  Pick(*hp->inputSelectButton, 1);
  EXPECT_EQ(server->writesOf(Code("AErO")).back().address.mElement, kHPDest);
  EXPECT_EQ(lastWrittenUInt32(Code("AErO")), 2u);
  // Taken after the last pick. From here on only the server changes, and the final check shows
  // that following it wrote nothing.
  const std::size_t before = writesOf("AErO");
  change("AErO", 5, kHPDest, kOutp);
  EXPECT_EQ(hp->inputSelectButton->menuView()->flatIndex, 4);
  EXPECT_EQ(hp->inputSelectButton->buttonText(), "Analog 3-4");
  // With only IDs 1 and 5 left, the current source 5 moves from flat index 4 to 1.
  server->setCustomArray(kDevice, Code("AErI"), {1, 5}, kOutp, kHPDest);
  notice(Code("AErI"), kOutp, kHPDest);
  EXPECT_EQ(hp->inputSelectButton->menuView()->menuItems.size(), 2u);
  EXPECT_EQ(hp->inputSelectButton->menuView()->flatIndex, 1);
  // The current ID is still 5, but an empty list has no entry for it.
  server->setCustomArray(kDevice, Code("AErI"), {}, kOutp, kHPDest);
  notice(Code("AErI"), kOutp, kHPDest);
  EXPECT_TRUE(hp->inputSelectButton->isHidden()) << "a current source outside the list";
  EXPECT_EQ(writesOf("AErO"), before);
}

// One source per category: the menu lists the categories without
// sub-menus, and a pick is read by its position.
TEST_F(MonitorBlocks, APickInAMenuWithoutSubMenusWritesThePickedSource) {
  readableUnit();
  set("AErO", 2, kHPDest, kOutp);
  server->setCustomArray(kDevice, Code("AErI"), {1, 2, 3}, kOutp, kHPDest);
  server->setNames(kDevice, Code("AERN"), {{1, "Mixers_Mixer 1"}, {2, "Playback_Playback 1-2"}, {3, "Inputs_Analog 1-2"}},
                   kOutp, kHPDest);
  makeUnit();
  auto hp = headphoneBlock();
  ASSERT_FALSE(hp->inputSelectButton->menuView()->hasSubMenu);
  ASSERT_EQ(hp->inputSelectButton->menuView()->menuItems.size(), 3u);
  // With a single source in its category the button shows the category's name instead of the
  // source's.
  EXPECT_EQ(hp->inputSelectButton->buttonText(), "Playback");
  // The unit starts on source 2, so both picks are real changes: flat index 2 selects ID 3, then 0
  // selects ID 1.
  for (const auto& [flat, id] : {std::pair{2, 3u}, std::pair{0, 1u}}) {
    Pick(*hp->inputSelectButton, flat);
    ASSERT_FALSE(server->writesOf(Code("AErO")).empty()) << flat;
    EXPECT_EQ(server->writesOf(Code("AErO")).back().address.mElement, kHPDest);
    EXPECT_EQ(lastWrittenUInt32(Code("AErO")), id) << flat;
  }
}

TEST_F(MonitorBlocks, TheKnobRingLightsOnlyWhileTheUnitsFocusIsTheOutputsNumber) {
  readableUnit();
  set("AEDs", 4, 9);
  makeUnit();
  auto main = mainBlock();
  auto hp = headphoneBlock();
  // The unit's focus is already 4, but an output that has been given no number must not match it.
  EXPECT_FALSE(main->gainKnob->selected) << "no focus number";
  device->mainOut()->setFocusNumber(4);
  device->hp1Monitor()->setFocusNumber(3);
  // The same value again: its notice makes the rings compare the focus with the numbers just set.
  change("AEDs", 4, 9);
  EXPECT_TRUE(main->gainKnob->selected);
  EXPECT_FALSE(hp->gainKnob->selected);
  // A single number decides both rings, so moving it puts one out and lights the other.
  change("AEDs", 3, 9);
  EXPECT_FALSE(main->gainKnob->selected);
  EXPECT_TRUE(hp->gainKnob->selected);
}

// --- Clicks -------------------------------------------------------------------------------

TEST_F(MonitorBlocks, TogglesWriteTheirStateAndModifiersChangeNothing) {
  readableUnit();
  makeUnit();
  auto main = mainBlock();
  auto window = host(main);
  const std::pair<CustomButton*, const char*> toggles[] = {
      {main->muteButton.get(), "AEm1"}, {main->dimButton.get(), "AEm4"}, {main->sumButton.get(), "AEm5"}};
  for (NSEventModifierFlags flags : {NSEventModifierFlags(0), NSEventModifierFlagCommand, NSEventModifierFlagOption}) {
    for (const auto& [button, sel] : toggles) {
      // The click before left the value at 1, so each round starts again from off.
      change(sel, 0, kMain);
      ASSERT_FALSE(button->toggleState);
      const std::size_t before = writesOf(sel);
      ws::test::Click(button, flags);
      // Exactly one more write: a click that was handled twice would fail here even if the last
      // value were right.
      ASSERT_EQ(writesOf(sel), before + 1) << sel << " " << flags;
      EXPECT_EQ(lastWrittenUInt32(Code(sel)), 1u);
      EXPECT_EQ(server->writesOf(Code(sel)).back().address.mElement, kMain);
      EXPECT_TRUE(button->toggleState);
    }
  }
  // An Option-click on the background does nothing.
  const std::size_t all = server->writes().size();
  ws::test::ClickAt(main.get(), NSPoint(20, 40), NSEventModifierFlagOption);
  EXPECT_EQ(server->writes().size(), all);
}

TEST_F(MonitorBlocks, ARefusedWriteKeepsTheClickedToggleUntilTheNextSync) {
  readableUnit();
  makeUnit();
  auto hp = headphoneBlock();
  auto window = host(hp);
  // The server will turn down the dim write, so button and model come to disagree.
  server->property(kDevice, Code("AEm4"), kGlob, kHP).refuseWrite = 1;
  ws::test::Click(hp->dimButton.get());
  EXPECT_TRUE(hp->dimButton->toggleState);
  EXPECT_EQ(device->hp1Monitor()->dim(), false);
  // The value has not changed, but the notice alone makes the block read it again and take back
  // the click.
  notice(Code("AEm4"), kGlob, kHP);
  EXPECT_FALSE(hp->dimButton->toggleState);
}

// --- The headphone block -----------------------------------------------------------

TEST_F(MonitorBlocks, TheHeadphoneBlocksPlacesCaptionsAndHelpKeys) {
  readableUnit();
  makeUnit();
  auto hp = headphoneBlock();
  EXPECT_EQ(hp->frame().size, NSSize(148, 120));
  ExpectFrame(*hp->inputSelectButton, 8, 6, 132, 16);
  ExpectFrame(*hp->gainKnob, 46, 29, 56, 57);
  ExpectFrame(*hp->muteButton, 7, 92, 40, 22);
  ExpectFrame(*hp->dimButton, 54, 92, 40, 22);
  ExpectFrame(*hp->sumButton, 101, 92, 40, 22);
  EXPECT_EQ(hp->typeText, "HP1");
  EXPECT_TRUE(hp->helpRegions.empty());
  // The text passed in selects the keys: \" HP \" gives the HP2 keys and \"HP1\" the HP1 keys. A
  // second call adds its five regions after the first five and does not replace them.
  hp->defineHelpRegions(" HP ");
  hp->defineHelpRegions("HP1");
  const std::vector<std::string> keys = {"HP2SourceDropdown", "HP2OutputLevel", "HP2MuteButton", "HP2DimButton",
                                         "HP2SumToMonoButton", "HP1SourceDropdown", "HP1OutputLevel", "HP1MuteButton",
                                         "HP1DimButton", "HP1SumToMonoButton"};
  ASSERT_EQ(hp->helpRegions.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(hp->helpRegions[i].helpReferenceKey, keys[i]);
  // A region is the frame of its control; index 1 is the level knob in the order of the keys
  // above.
  EXPECT_EQ(hp->helpRegions[1].helpRegion, hp->gainKnob->frame());

  // One unit: the label at y 49 and no letter.
  hp->typeText = " HP ";
  auto texts = ws::test::OpsOfKind(ws::test::Record(hp.get(), false), ws::DrawOp::Kind::Text);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].text, " HP ");
  EXPECT_EQ(texts[0].rect, NSRect(17, 49, 20, 20));
  // Two units: the label lower, the letter above it.
  audioDevices.push_back(device);
  // Listing the same unit twice is enough, since the layout goes by the length of audioDevices and
  // the letter by this index. Larger y lies further down, so 53 puts the label below the letter at
  // 43.
  hp->deviceIndex = 1;
  texts = ws::test::OpsOfKind(ws::test::Record(hp.get(), false), ws::DrawOp::Kind::Text);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].rect, NSRect(17, 53, 20, 20));
  EXPECT_EQ(texts[1].text, "B");
  EXPECT_EQ(texts[1].rect, NSRect(17, 43, 18, 20));
}

TEST_F(MonitorBlocks, AnHP2BlockHidesItsControlsUnlessTheSpeakerSetsShow) {
  readableUnit();
  makeUnit();
  auto hp = headphoneBlock();
  // Set before configureDisplay(), which decides by this text whether the block is hidden.
  hp->typeText = "HP2";
  using E = EOutputDisplaySetup;
  for (E setup : {E::eOutputDisplaySetup_Mvn2MainSpeakers, E::eOutputDisplaySetup_Mvn2SpeakerSets,
                  E::eOutputDisplaySetup_Mvn2MainLine}) {
    hp->configureDisplay(setup);
    // Only the speaker-set layout leaves an HP2 block in use.
    const bool hidden = setup != E::eOutputDisplaySetup_Mvn2SpeakerSets;
    EXPECT_EQ(hp->hideForConfiguration, hidden);
    for (NSView* control : std::initializer_list<NSView*>{hp->inputSelectButton.get(), hp->gainKnob.get(),
                                                          hp->muteButton.get(), hp->dimButton.get(), hp->sumButton.get()})
      EXPECT_EQ(control->isHidden(), hidden);
    // A hidden block still paints its background, so the section has no gap there; only the label
    // and the icon go.
    const auto ops = ws::test::Record(hp.get(), false);
    EXPECT_FALSE(ws::test::OpsOfKind(ops, ws::DrawOp::Kind::FillRect).empty());
    EXPECT_EQ(ws::test::OpsOfKind(ops, ws::DrawOp::Kind::Text).size(), hidden ? 0u : 1u);
    EXPECT_EQ(ws::test::OpsOfKind(ops, ws::DrawOp::Kind::Image).size(), hidden ? 0u : 1u);
  }
}

// --- Speaker sets -----------------------------------------------------------------------

TEST(MonitorSpeakerSets, ACommandClickTogglesTheSetButNeverTheLastOne) {
  // Each set is one bit: 1, 2 and 4 for sets 1, 2 and 3, so 5 means sets 1 and 3 together.
  const UInt32 current[] = {1, 2, 4, 3, 5, 6, 7};
  // Results for sets 1, 2, 3; 0 stands for "unchanged".
  const UInt32 results[7][3] = {{0, 3, 5}, {3, 0, 6}, {5, 6, 0}, {2, 1, 7}, {4, 7, 1}, {7, 4, 2}, {6, 5, 3}};
  // The table follows from flipping the bit: 3 with set 1 gives 2, and 5 with set 2 gives 7. Where
  // that would leave 0, as for 1 with set 1, there is no result.
  const UInt32 bits[3] = {1, 2, 4};
  for (int r = 0; r < 7; ++r)
    for (int b = 0; b < 3; ++b) {
      const std::optional<UInt32> got = MonitorAlt::CommandClickResult(current[r], bits[b]);
      if (results[r][b] == 0)
        EXPECT_FALSE(got) << current[r] << " set " << b + 1;
      else
        EXPECT_EQ(got, results[r][b]) << current[r] << " set " << b + 1;
    }
  // No value, no set at all and a number beyond 7 name no valid state to start from, so there is
  // nothing to toggle.
  for (std::optional<UInt32> bad : {std::optional<UInt32>(), std::optional<UInt32>(0), std::optional<UInt32>(8)})
    EXPECT_FALSE(MonitorAlt::CommandClickResult(bad, 2));
}

TEST_F(MonitorBlocks, SpeakerSetButtonsFollowTheModeAndTheActiveSets) {
  set("Afln", 0);
  set("AEog", 2, 1);
  set("AEDs", 3, 3);
  makeUnit();
  auto alt = altBlock();
  auto window = host(alt);
  EXPECT_FALSE(alt->isHidden());
  EXPECT_TRUE(alt->mainButton->toggleState);
  EXPECT_TRUE(alt->alt1Button->toggleState);
  // The mode sets how many buttons show: 2 hides the third and 3 brings it back. The value 3
  // written to the active sets means sets 1 and 2.
  EXPECT_TRUE(alt->alt2Button->isHidden());
  ExpectFrame(*alt->alt2Button, 101, 6, 40, 22);

  change("AEog", 3, 1);
  change("AEDs", 7, 3);
  EXPECT_FALSE(alt->alt2Button->isHidden());
  EXPECT_TRUE(alt->alt2Button->toggleState);
  // A plain click replaces the whole choice: from 7 it leaves set 2 alone.
  ws::test::Click(alt->alt1Button.get());
  EXPECT_EQ(lastWrittenUInt32(Code("AEDs")), 2u);
  EXPECT_EQ(server->writesOf(Code("AEDs")).back().address.mElement, 3u);

  change("AEDs", 2, 3);
  const std::size_t before = writesOf("AEDs");
  // Set 2 is the only active one, so taking it away would leave none. No write goes out and the
  // button stays lit.
  ws::test::Click(alt->alt1Button.get(), NSEventModifierFlagCommand);
  EXPECT_EQ(writesOf("AEDs"), before) << "the last set stays";
  EXPECT_TRUE(alt->alt1Button->toggleState);
  // Adds bit 1 to the active 2, which makes 3.
  ws::test::Click(alt->mainButton.get(), NSEventModifierFlagCommand);
  EXPECT_EQ(lastWrittenUInt32(Code("AEDs")), 3u);
  EXPECT_TRUE(alt->mainButton->toggleState);

  // Values that name no set leave the buttons as they are; so does a
  // Command-click then.
  for (UInt32 bad : {0u, 8u, 0xFFFFFFFFu}) {
    // Starts each round from a known state, as the plain click at the end of the round before left
    // set 3 active.
    change("AEDs", 3, 3);
    change("AEDs", bad, 3);
    EXPECT_TRUE(alt->mainButton->toggleState) << bad;
    EXPECT_TRUE(alt->alt1Button->toggleState);
    EXPECT_FALSE(alt->alt2Button->toggleState);
    const std::size_t writes = writesOf("AEDs");
    // The click flips the button by itself, so the block has to set it back even though it writes
    // nothing.
    ws::test::Click(alt->alt2Button.get(), NSEventModifierFlagCommand);
    EXPECT_EQ(writesOf("AEDs"), writes);
    EXPECT_FALSE(alt->alt2Button->toggleState) << "the clicked button goes back";
    // Needs no valid current state, because it writes bit 4 by itself and combines it with
    // nothing.
    ws::test::Click(alt->alt2Button.get());
    EXPECT_EQ(writesOf("AEDs"), writes + 1) << "a plain click names its set alone";
    EXPECT_EQ(lastWrittenUInt32(Code("AEDs")), 4u);
  }

  // Any other mode hides the block; back to three sets it shows the
  // current state.
  for (UInt32 mode : {0u, 1u, 4u, 7u, 99u}) {
    change("AEog", mode, 1);
    EXPECT_TRUE(alt->isHidden()) << mode;
  }
  // Changed while the block is hidden; once shown, the buttons have to stand for 5, sets 1 and 3,
  // and not for the state before hiding.
  change("AEDs", 5, 3);
  change("AEog", 3, 1);
  EXPECT_FALSE(alt->isHidden());
  EXPECT_TRUE(alt->mainButton->toggleState);
  EXPECT_FALSE(alt->alt1Button->toggleState);
  EXPECT_TRUE(alt->alt2Button->toggleState);
}

// --- Offline -------------------------------------------------------------------------------

TEST_F(MonitorBlocks, TheCoverFollowsTheUnitAndAnIndexBeyondTheListCountsOffline) {
  readableUnit();
  makeUnit();
  auto main = mainBlock();
  auto alt = altBlock();
  EXPECT_FALSE(main->offline());
  change("Afln", 1);
  EXPECT_TRUE(main->offline());
  EXPECT_TRUE(alt->offline());
  // The offline state is known at once, while the cover is checked only after a layout pass.
  main->layout();
  EXPECT_FALSE(main->offlineOverlay->isHidden());
  // Later subviews are drawn over earlier ones, so the last place lets the cover lie over every
  // control.
  EXPECT_EQ(main->subviews().back().get(), main->offlineOverlay.get()) << "the cover is the last subview";
  change("Afln", 0);
  EXPECT_FALSE(main->offline());
  EXPECT_FALSE(alt->offline());

  // Index 1 with a single unit in the list: no entry, although the unit behind the monitor is
  // online.
  auto beyond = std::make_shared<MonitorHeadphone>(device->hp1Monitor(),
                                                   EOutputDisplaySetup::eOutputDisplaySetup_Mvn2MainSpeakers, 1);
  EXPECT_TRUE(beyond->offline());
  server->remove(kDevice, Code("Afln"));
  audioDevices.clear();
  // Neither removing the value nor emptying the list sends a notice, so the update is called by
  // hand.
  main->updateOffline();
  EXPECT_TRUE(main->offline());
}

TEST_F(MonitorBlocks, TheSectionBuildsOneHeadphoneBlockForEachOfTheFirstTwoUnits) {
  readableUnit();
  set("AEog", 3, 1);
  makeUnit();
  struct Case {
    std::size_t units;
    std::size_t blocks;
    const char* first;
    bool middleShown;
  };
  // Every section has the main and the speaker-set block, plus one headphone block per unit up to
  // two. A third unit therefore still gives four blocks.
  for (const Case& c : {Case{1, 3, "HP", false}, Case{2, 4, "A HP", true}, Case{3, 4, "A HP", true}}) {
    // The same unit repeated: only the length of the list matters here.
    audioDevices.assign(c.units, device);
    MonitorSidebar s(audioDevices);
    ASSERT_EQ(s.blocks.size(), c.blocks) << c.units;
    EXPECT_EQ(s.monitorHeadphones.size(), c.blocks - 2);
    for (std::size_t i = 0; i < s.monitorHeadphones.size(); ++i) {
      EXPECT_EQ(s.monitorHeadphones[i]->deviceIndex, static_cast<int>(i));
      EXPECT_EQ(s.monitorHeadphones[i]->typeText, " HP ");
      EXPECT_EQ(s.monitorHeadphones[i]->helpRegions.size(), 5u);
      EXPECT_EQ(s.monitorHeadphones[i]->helpRegions[0].helpReferenceKey, "HP2SourceDropdown");
    }
    EXPECT_EQ(s.monitorHeader->channelLabels[0]->string(), c.first);
    // The middle label has a headphone column to name only when there is a second unit.
    EXPECT_EQ(s.monitorHeader->channelLabels[1]->isHidden(), !c.middleShown);
    EXPECT_EQ(s.monitorHeader->frame().size, NSSize(148, 0));
    EXPECT_EQ(s.monitorMeterBlock->layoutType, MeterLayoutType::input);
    // Without a main window the section keeps its height.
    s.setFrameSize(NSSize(148, 500));
    s.layout();
    EXPECT_EQ(s.frame().size.height, 500);
    EXPECT_EQ(s.monitorMain->frame().origin, NSPoint(0, 0));
    EXPECT_EQ(s.monitorAlt->frame().origin, NSPoint(0, 139));
    // A second headphone block moves the meters down by 121, its height of 120 and one point
    // between the blocks: 295 + 121 = 416.
    EXPECT_EQ(s.monitorMeterBlock->frame().origin.y, c.blocks == 3 ? 295 : 416);
  }
}

TEST_F(MonitorBlocks, ARebuiltSectionLeavesOnlyTheLiveBlocksListening) {
  readableUnit();
  makeUnit();
  // Both sections listen to the same unit for a moment, as when the section is rebuilt; then the
  // older one goes.
  auto first = std::make_shared<MonitorSidebar>(audioDevices);
  auto second = std::make_shared<MonitorSidebar>(audioDevices);
  std::weak_ptr<MonitorSidebar> gone = first;
  first.reset();
  // Proves that none of the closures registered with the unit keeps the old section alive.
  EXPECT_TRUE(gone.expired());
  change("AEm1", 1, kMain);
  change("AEm5", 1, kHP);
  EXPECT_TRUE(second->monitorMain->muteButton->toggleState);
  EXPECT_TRUE(second->monitorHeadphones[0]->sumButton->toggleState);
  change("Afln", 1);
  EXPECT_TRUE(second->monitorHeadphones[0]->offline());
  // A list that shrank under the blocks: they count offline.
  audioDevices.clear();
  // The unit reports that it is online again, but with no entry in the list the blocks still have
  // to count as offline.
  change("Afln", 0);
  EXPECT_TRUE(second->monitorMain->offline());
  EXPECT_TRUE(second->monitorAlt->offline());
  EXPECT_TRUE(second->monitorHeadphones[0]->offline());
  EXPECT_EQ(server->writes().size(), 0u);
}

TEST_F(MonitorBlocks, ClosuresOfADroppedBlockDoNothing) {
  readableUnit();
  set("AEog", 2, 1);
  set("AEDs", 1, 3);
  makeUnit();
  // Only weak pointers leave the scope below, so the blocks die at its end while their unit lives
  // on and keeps sending notices.
  std::weak_ptr<MonitorMain> goneMain;
  std::weak_ptr<MonitorHeadphone> goneHP;
  std::weak_ptr<MonitorAlt> goneAlt;
  {
    auto main = mainBlock();
    auto hp = headphoneBlock();
    auto alt = altBlock();
    goneMain = main;
    goneHP = hp;
    goneAlt = alt;
  }
  EXPECT_TRUE(goneMain.expired()) << "the closures hold the blocks weakly";
  EXPECT_TRUE(goneHP.expired());
  EXPECT_TRUE(goneAlt.expired());
  // A live block on the same wrappers shows that every notice arrives.
  auto live = headphoneBlock();
  // The live block has to start with mute off, or the check after the notices would prove nothing.
  ASSERT_FALSE(live->muteButton->toggleState);

  // One notice for each thing the blocks listen to: mute, level, output mode, active sets, source
  // switch, focus and offline state. A closure that used its dropped block without checking would
  // show up here.
  change("AEm1", 1, kMain);
  change("AEm1", 1, kHP);
  change("AEl3", 3, kHP);
  change("AEog", 3, 1);
  change("AEDs", 5, 3);
  change("AEDs", 1, 7);
  change("AEDs", 4, 9);
  change("Afln", 1);
  EXPECT_TRUE(live->muteButton->toggleState);
  EXPECT_EQ(live->gainKnob->stringValue(), "-3");
  EXPECT_TRUE(live->offline());
  // Nothing was written back and no dropped block came back to life.
  EXPECT_EQ(server->writes().size(), 0u);
  EXPECT_TRUE(goneMain.expired());
  EXPECT_TRUE(goneAlt.expired());
}

}  // namespace
}  // namespace monitor_blocks_test
