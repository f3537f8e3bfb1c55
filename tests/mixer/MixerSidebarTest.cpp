// The mixer page's row-label column in the running application (in
// process, on the manual clock, simulated units): where its rows, toggles
// and view buttons stand for the mixes shown, what its Pre toggles write
// on every unit, what its view buttons hide, and the page's scroll and key
// handling with the strips in place.
#include <algorithm>

#include "ChannelSidebar.h"
#include "CustomMenuButton.h"
#include "CustomMenuWindow.h"
#include "MixerInputView.h"
#include "MixerInputWindow.h"
#include "MixerLabelView.h"
#include "MixerMainView.h"
#include "ShellEnvironment.h"
#include "SnapshotManager.h"
#include "ZelnarMixerMuteControl.h"
#include "ui/DrawRecording.h"

// The file's own helpers, apart from those of the other files built with it.
namespace shelltest::mixer_sidebar_test {
namespace {

const std::string kUnit = "slot1=1,slot2=5";
// The unit's packets that set a mixer's pre-fader flag (mixer in index 1).
constexpr std::uint8_t kMixerPreFader = 144;

bool RectIs(const NSRect& r, CGFloat x, CGFloat y, CGFloat w, CGFloat h) {
  return r.origin.x == x && r.origin.y == y && r.size.width == w && r.size.height == h;
}

#define EXPECT_RECT(r, X, Y, W, H)                                                                        \
  EXPECT_TRUE(RectIs((r), X, Y, W, H)) << #r << " is (" << (r).origin.x << ", " << (r).origin.y << ", " \
                                       << (r).size.width << ", " << (r).size.height << ")"

#define EXPECT_AT(view, X, Y)                                                                       \
  EXPECT_TRUE((view).frame().origin.x == (X) && (view).frame().origin.y == (Y))                     \
      << #view << " at (" << (view).frame().origin.x << ", " << (view).frame().origin.y << ")"

// The dividers the column draws: 60 x 1 fills in its divider grey.
std::vector<CGFloat> DividerRows(MixerSidebar& sidebar) {
  std::vector<CGFloat> rows;
  for (const auto& op : ws::test::Record(&sidebar, false))
    if (op.kind == ws::DrawOp::Kind::FillRect && op.rect.size.width == 60 && op.rect.size.height == 1 &&
        ws::test::SameColor(op.color, 31, 31, 31))
      rows.push_back(op.rect.origin.y);
  return rows;
}

const HoverHelpRegion* RegionOf(const MixerSidebar& sidebar, const std::string& key) {
  for (const auto& region : sidebar.helpRegions)
    if (region.helpReferenceKey == key) return &region;
  return nullptr;
}

class MixerSidebarTest : public ShellTest {
 protected:
  MixerSidebar& sidebar() { return *content().channelSidebar->mixerSidebar; }
  MixerMainContentView& page() { return *content().mixerView->cV; }
  sim::SimulatedUnit& unit(std::size_t p) { return *kApp->units.at(p); }
  // The mixer page on a tall window, every mix shown or none.
  void showMixerPage(bool allMixes) {
    vc().primaryWindow->setFrame(NSRect(0, 0, 1440, 900));
    vc().primarySelectMixerView();
    ws::test::Drain();
    for (const auto& button : sidebar().mixerButtons)
      if (button->toggleState != allMixes) button->setWithNotification(allMixes);
    ws::test::Drain();
  }
  // The view button and Pre toggle of mixer m (1 "Mixer 2" ... 4 "FX Send").
  SquareCircleButton& viewButton(int m) { return *sidebar().mixerButtons.at(static_cast<std::size_t>(m - 1)); }
  SquareCircleButton& pre(int m) { return *sidebar().preButtons.at(static_cast<std::size_t>(m - 1)); }
  NSText& rowLabel(int m) { return *sidebar().mixerLabels.at(static_cast<std::size_t>(m - 1)); }
};

TEST_F(MixerSidebarTest, RowsLineUpWithTheShownMixesAndTheirHelpRegions) {
  ASSERT_TRUE(PlugUnits({kUnit}));
  showMixerPage(true);
  MixerSidebar& s = sidebar();
  ASSERT_EQ(s.mixerButtons.size(), 4u);
  ASSERT_EQ(s.preButtons.size(), 4u);
  EXPECT_EQ(s.yOffset, 90) << "the meter row, measured on the first strip";
  EXPECT_RECT(s.hideMixerInputButton->frame(), 5, 56, 60, 16);
  EXPECT_EQ(s.hideMixerInputButton->buttonText(), "Channel View");

  // From the top: FX Send, Mixer 4, Mixer 3, Mixer 2, each 101 high from
  // y 110, then the main-mix row.
  const char* names[] = {"FX Send", "Mixer 4", "Mixer 3", "Mixer 2"};
  const char* preKeys[] = {"FXSendPreButton", "Mixer4PreButton", "Mixer3PreButton", "Mixer2PreButton"};
  for (int row = 0; row < 4; ++row) {
    const int m = 4 - row;
    const CGFloat y = 110 + 101 * row;
    SCOPED_TRACE(names[row]);
    EXPECT_EQ(rowLabel(m).string(), names[row]);
    EXPECT_FALSE(rowLabel(m).isHidden());
    EXPECT_AT(rowLabel(m), 0, y + 11);
    EXPECT_RECT(pre(m).frame(), 6, y + 42, 16, 16);
    EXPECT_FALSE(pre(m).isHidden());
    EXPECT_AT(*s.preLabels.at(static_cast<std::size_t>(m - 1)), -3, y + 44);
    const HoverHelpRegion* region = RegionOf(s, preKeys[row]);
    ASSERT_NE(region, nullptr);
    EXPECT_RECT(region->helpRegion, 6, y + 42, 69, 16);
    // The view buttons stack the same way, from y 590.
    EXPECT_EQ(viewButton(m).buttonText(), names[row]);
    EXPECT_EQ(viewButton(m).index, m);
    EXPECT_AT(viewButton(m), 6, 590 + 20 * row);
    EXPECT_AT(*s.mixerButtonLabels.at(static_cast<std::size_t>(m - 1)), 20, 592 + 20 * row);
    EXPECT_EQ(s.mixerButtonLabels.at(static_cast<std::size_t>(m - 1))->alignment(), NSTextAlignmentLeft);
  }
  EXPECT_TRUE(ws::test::SameColor(viewButton(1).buttonColorOn, 57, 181, 74));
  EXPECT_TRUE(ws::test::SameColor(viewButton(4).buttonColorOn, 237, 28, 36));
  EXPECT_AT(*s.panLabel, 0, 525);
  EXPECT_EQ(s.panLabel->string(), "Mixer 1");
  EXPECT_AT(*s.fadeLabel, 0, 514 + 192);
  EXPECT_EQ(s.muteSoloLabel->string(), "Mute | Solo");
  EXPECT_AT(*s.monoStereoLabel, 0, 514 + 242);
  ASSERT_NE(RegionOf(s, "ChannelViewButton"), nullptr);
  EXPECT_RECT(RegionOf(s, "ChannelViewButton")->helpRegion, 5, 56, 60, 16);
  ASSERT_NE(RegionOf(s, "MixerViewButtons"), nullptr);
  EXPECT_RECT(RegionOf(s, "MixerViewButtons")->helpRegion, 6, 590, 69, 80);
  EXPECT_EQ(DividerRows(s), (std::vector<CGFloat>{110, 211, 312, 413, 514}));
  // Each layout builds the regions afresh.
  const std::size_t regions = s.helpRegions.size();
  s.layout();
  EXPECT_EQ(s.helpRegions.size(), regions);

  // One mix off closes its gap; the others keep their order.
  viewButton(2).setWithNotification(false);
  ws::test::Drain();
  EXPECT_TRUE(rowLabel(2).isHidden());
  EXPECT_TRUE(pre(2).isHidden());
  EXPECT_EQ(RegionOf(s, "Mixer3PreButton"), nullptr);
  const CGFloat meters = s.yOffset;
  EXPECT_AT(rowLabel(4), 0, 20 + meters + 11);
  EXPECT_AT(rowLabel(3), 0, 20 + meters + 101 + 11);
  EXPECT_AT(rowLabel(1), 0, 20 + meters + 202 + 11);
  EXPECT_EQ(DividerRows(s).size(), 4u);

  // Every mix off: "Mixer 1" 11 below the meter row, one divider.
  showMixerPage(false);
  const CGFloat meterRow = page().mixerDeviceViews.at(0)->channelStrips.at(0)->blocks.at(1)->frame().size.height;
  EXPECT_EQ(s.yOffset, meterRow);
  EXPECT_AT(*s.panLabel, 0, 20 + meterRow + 11);
  for (int m = 1; m <= 4; ++m) {
    EXPECT_TRUE(rowLabel(m).isHidden()) << m;
    EXPECT_TRUE(pre(m).isHidden()) << m;
  }
  EXPECT_AT(viewButton(4), 6, 20 + meterRow + 76);
  EXPECT_EQ(DividerRows(s), (std::vector<CGFloat>{20 + meterRow}));
}

TEST_F(MixerSidebarTest, WithoutUnitsOnlyChannelViewIsPlacedAndNothingIsWritten) {
  MixerSidebar& s = sidebar();
  s.populate();
  EXPECT_TRUE(s.mixerButtons.empty());
  EXPECT_TRUE(s.preButtons.empty());
  s.hardwareSync();
  s.layout();
  ASSERT_EQ(s.helpRegions.size(), 1u);
  EXPECT_EQ(s.helpRegions[0].helpReferenceKey, "ChannelViewButton");
  EXPECT_EQ(DividerRows(s).size(), 1u);
  // The panel shows only its playback heading.
  MixerInputView& panel = *s.mixerInputWindow->mixerInputView;
  ASSERT_EQ(panel.headlabels.size(), 1u);
  EXPECT_EQ(panel.headlabels[0]->string(), "Playback");
  EXPECT_EQ(panel.headlabels[0]->frame().origin.x, 20);
  EXPECT_EQ(panel.frame().size.width, 130);
}

TEST_F(MixerSidebarTest, ASyncSkipsPreTogglesThePopulateDidNotBuild) {
  ASSERT_TRUE(PlugUnits({kUnit}));
  MixerSidebar& s = sidebar();
  ASSERT_EQ(s.preButtons.size(), 4u);
  // Fewer toggles than the unit has flags (as when the unit list changed
  // under the column): the sync sets those it has.
  s.preButtons.pop_back();
  s.preButtons.pop_back();
  audioDevices[0]->mixerPreFaders().at(1)->setValue(true);
  audioDevices[0]->mixerPreFaders().at(4)->setValue(true);
  Settle(200);
  s.hardwareSync();
  EXPECT_TRUE(s.preButtons.at(0)->toggleState);
  s.populate();
  EXPECT_EQ(s.preButtons.size(), 4u);
  EXPECT_TRUE(s.preButtons.at(3)->toggleState);
  audioDevices[0]->mixerPreFaders().at(1)->setValue(false);
  audioDevices[0]->mixerPreFaders().at(4)->setValue(false);
  Settle(200);
}

TEST_F(MixerSidebarTest, ThePageScrollsSidewaysOnlyAndKeysStopThere) {
  ASSERT_TRUE(PlugUnits({kUnit}));
  showMixerPage(true);
  // A window narrower and lower than the page.
  vc().primaryWindow->setFrame(NSRect(0, 0, 900, 500));
  ws::test::Drain();
  MixerMainView& view = *content().mixerView;
  NSClipView& pageClip = *view.contentView();
  NSClipView& windowClip = *vc().mainWindowView->contentView();
  pageClip.scrollToPoint(NSPoint(100, 0));
  ws::test::Drain();
  ASSERT_EQ(pageClip.bounds().origin.x, 100) << "the page is wider than the window";
  auto wheel = [&](CGFloat dx, CGFloat dy) {
    auto e = ws::test::MouseEvent(NSEventTypeScrollWheel, view.window(), ws::test::WindowPoint(&view, NSPoint(20, 20)));
    e->setScrollingDelta(dx, dy, true);
    view.scrollWheel(e.get());
    ws::test::Drain();
  };

  // An open pop-up menu closes first, whatever the wheel then does.
  auto menuButton = std::make_shared<CustomMenuButton>(NSRect(0, 0, 60, 16), "", NSColor::blackColor(),
                                                       NSColor::whiteColor());
  content().addSubview(menuButton);
  auto popup = menuButton->customMenuWindow();
  vc().currentPopupWindow = popup;
  popup->orderFront(nullptr);
  menuButton->toggleState = true;
  // Mostly vertical: the window's view scrolls, the page does not.
  const CGFloat windowY = windowClip.bounds().origin.y;
  wheel(1, -5);
  EXPECT_FALSE(popup->isVisible());
  EXPECT_FALSE(menuButton->toggleState);
  EXPECT_EQ(pageClip.bounds().origin.x, 100);
  EXPECT_NE(windowClip.bounds().origin.y, windowY) << "passed on to the view that holds the page";

  // Four times as vertical is the page's own.
  popup->orderFront(nullptr);
  wheel(1, 4);
  EXPECT_FALSE(popup->isVisible());
  EXPECT_NE(pageClip.bounds().origin.x, 100);
  menuButton->removeFromSuperview();
  vc().currentPopupWindow.reset();

  // Keys stop at the page, without a beep.
  const int beeps = ws::test::Beeps();
  auto key = ws::test::KeyEvent(NSEventTypeKeyDown, 0, "a", 0, false, view.window());
  view.keyDown(key.get());
  EXPECT_EQ(ws::test::Beeps(), beeps);
}

TEST_F(MixerSidebarTest, TheUnitSeparatorIsABlackBarLetteredBNearItsTop) {
  mixerIOSeparatorView separator;
  separator.setFrameSize(NSSize(9, 300));
  separator.layout();
  ASSERT_TRUE(separator.letter);
  EXPECT_EQ(separator.letter->string(), "B");
  EXPECT_FALSE(separator.isFlipped());
  EXPECT_RECT(separator.letter->frame(), 0, 276, 9, 20);
  bool black = false;
  for (const auto& op : ws::test::OpsOfKind(ws::test::Record(&separator, false), ws::DrawOp::Kind::FillRect))
    black = black || ws::test::SameColor(op.color, 0, 0, 0);
  EXPECT_TRUE(black);
}

// --- Two units (last and once: the plug-in then remembers a system of two)

TEST_F(MixerSidebarTest, PreAndViewButtonsActOnBothUnits) {
  ASSERT_TRUE(PlugUnits({kUnit, kUnit}));
  showMixerPage(true);
  MixerSidebar& s = sidebar();
  ASSERT_EQ(audioDevices.size(), 2u);
  ASSERT_EQ(s.preButtons.size(), 4u);
  // Input 1 soloed: input 2 is silent in every post-fader mix, heard in a
  // pre-fader one.
  auto soloed = audioDevices[0]->inputChannels().at(0);
  auto other = audioDevices[0]->inputChannels().at(1);
  soloed->solo()->setValue(soloState::on);
  ASSERT_TRUE(SettleUntil([&] { return soloed->solo()->value() == soloState::on; }));

  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "pre" : "post");
    if (pre(2).toggleState == on) ws::test::Click(&pre(2));
    unit(0).clearRecords();
    unit(1).clearRecords();
    ws::test::Click(&pre(2));
    EXPECT_EQ(pre(2).toggleState, on);
    for (std::size_t p = 0; p < 2; ++p) {
      EXPECT_TRUE(SettleUntil([&] { return audioDevices[p]->mixerPreFaders().at(2)->value() == on; })) << p;
      EXPECT_EQ(unit(p).setting(kMixerPreFader, 2), (std::vector<std::uint8_t>{on ? std::uint8_t{1} : std::uint8_t{0}}))
          << "unit " << p;
    }
    // Only mixer 2's flag was written.
    for (const auto& packet : unit(0).receivedPackets())
      if (packet.property() == kMixerPreFader) {
        EXPECT_EQ(packet.index1(), 2);
      }
    Settle(100);
    EXPECT_EQ(other->mutes().at(2)->value(), on ? muteState::off : muteState::softMuted);
  }
  soloed->solo()->setValue(soloState::off);

  // A change made elsewhere (another client, the unit's front panel)
  // reaches the toggle.
  audioDevices[0]->mixerPreFaders().at(1)->setValue(true);
  EXPECT_TRUE(SettleUntil([&] { return pre(1).toggleState; }));
  unit(0).sendFrontPanelChange(kMixerPreFader, 1, 0, {0});
  EXPECT_TRUE(SettleUntil([&] { return !pre(1).toggleState; }));

  // The view buttons act on both units and mark the open snapshot.
  ASSERT_EQ(page().mixerDeviceViews.size(), 2u);
  MixerChannelStripView& a = *page().mixerDeviceViews[0]->channelStrips.at(0);
  MixerChannelStripView& b = *page().mixerDeviceViews[1]->channelStrips.at(0);
  const CGFloat heightA = a.frame().size.height, heightB = b.frame().size.height;
  // An open snapshot taken now: the windows match it.
  snapshotManager->storeGUIInfo(false);
  snapshotManager->sessionName = "Mixes";
  snapshotManager->checkDirtyGUISnapshot();
  ASSERT_FALSE(snapshotManager->isGUISnapshotDirty);

  ws::test::Click(&viewButton(2));
  ws::test::Drain();
  EXPECT_FALSE(viewButton(2).toggleState);
  EXPECT_TRUE(a.channelAux.at(1)->isHidden());
  EXPECT_TRUE(b.channelAux.at(1)->isHidden());
  EXPECT_EQ(a.frame().size.height, heightA - 101);
  EXPECT_EQ(b.frame().size.height, heightB - 101);
  EXPECT_TRUE(snapshotManager->isGUISnapshotDirty);
  EXPECT_TRUE(rowLabel(2).isHidden()) << "the column laid itself out";
  ws::test::Click(&viewButton(2));
  ws::test::Drain();
  EXPECT_FALSE(a.channelAux.at(1)->isHidden());
  EXPECT_EQ(b.frame().size.height, heightB);
  EXPECT_FALSE(snapshotManager->isGUISnapshotDirty);
  snapshotManager->sessionName.reset();

  // A new populate shows every mix again.
  viewButton(4).setWithNotification(false);
  viewButton(1).setWithNotification(false);
  sidebar().populate();
  ASSERT_EQ(sidebar().mixerButtons.size(), 4u);
  for (const auto& button : sidebar().mixerButtons) EXPECT_TRUE(button->toggleState);
}

}  // namespace
}  // namespace shelltest::mixer_sidebar_test

#undef EXPECT_RECT
#undef EXPECT_AT
