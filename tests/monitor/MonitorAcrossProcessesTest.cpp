// The monitor section across processes: marivane-audio-server a child on
// its test clock with two simulated units, the application's delegate and
// controller in this process over the socket. Clicks in the section reach
// unit A as the unit keeps them and as another client reads them; the
// units' front panels and marivane-simctl show in the section.
#include "../updater/Simctl.h"
#include "CoreAudioSelectionProperties.h"
#include "CoreAudioTripletProperty.h"
#include "CustomMenuView.h"
#include "MixerMainView.h"
#include "MonitorControl.h"
#include "MonitorMeterBlock.h"
#include "MonitorSidebar.h"
#include "ServerChildShell.h"
#include "ZelnarModelSelectors.h"

namespace {

using shellchild::SettleUntil;

auto* const kApp = shellchild::AddApp({"slot1=1,slot2=5", "slot1=3,slot2=0,chain=1"});

// Property numbers of the unit's settings; the monitor outputs' index.
constexpr std::uint8_t kActiveSet = 16, kAttenuation = 17, kMute = 18, kDim = 19, kSum = 20;
constexpr std::uint8_t kHeadphones = 0, kMainOutput = 1;

// Runs the action (a click, a write) while both clocks move on, and then
// until `done` holds.
bool Act(const std::function<void()>& action, const std::function<bool()>& done, std::uint64_t maxMs = 5000) {
  bool acted = false;
  return SettleUntil(
      [&] {
        if (!acted) {
          acted = true;
          action();
        }
        return done();
      },
      maxMs);
}

class MonitorAcrossProcesses : public shellchild::ServerChildTest {
 protected:
  void SetUp() override {
    ServerChildTest::SetUp();
    ASSERT_EQ(audioDevices.size(), 2u);
    viewController->primaryWindow->setFrame(NSRect(100, 100, 1200, 623));
    // The blocks stand at the bottom of the page, which is taller than
    // the window.
    MainWindowView& view = *viewController->mainWindowView;
    const CGFloat h = viewController->cV()->mixerView->cV->frame().size.height;
    view.contentView()->scrollToPoint(NSPoint(0, std::max<CGFloat>(0, h - view.documentVisibleRect().size.height)));
    ws::test::Drain();
  }
  MonitorSidebar& section() { return *viewController->cV()->monitorSidebar; }
  // The one-byte setting unit A keeps.
  std::optional<std::uint8_t> unitA(std::uint8_t property, std::uint8_t index1 = 0) {
    const auto data = unitSetting(0, property, index1);
    if (data.empty()) return std::nullopt;
    return data.back();
  }
  OSStatus frontPanel(std::uint32_t unit, std::uint8_t property, std::uint8_t index1, std::uint8_t value) {
    return other().simulatedUnitFrontPanelChange(unit, property, index1, 0, {value});
  }
};

TEST_F(MonitorAcrossProcesses, ClicksReachUnitAAndTheUnitsShowInTheSection) {
  MonitorSidebar& s = section();
  MonitorMain& m = *s.monitorMain;
  ASSERT_EQ(s.monitorHeadphones.size(), 2u);
  auto main = audioDevices[0]->mainOut();

  // A knob drag: the unit keeps the knob's whole dB as attenuation.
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
  ASSERT_TRUE(SettleUntil([&] { return unitA(kAttenuation, kMainOutput).has_value(); }));
  EXPECT_EQ(m.gainKnob->stringValue(), "-" + std::to_string(*unitA(kAttenuation, kMainOutput)));

  // M, D, Σ.
  ASSERT_TRUE(Act(
      [&] {
        for (CustomButton* b : {m.muteButton.get(), m.dimButton.get(), m.sumButton.get()}) ws::test::Click(b);
      },
      [&] {
        return unitA(kMute, kMainOutput) == 1 && unitA(kDim, kMainOutput) == 1 && unitA(kSum, kMainOutput) == 1;
      }));

  // A source pick on "Src 1", then "Src": another client reads both.
  ASSERT_TRUE(Act([&] { main->useAltSource()->setValue(false); }, [&] { return m.sourceButton->buttonText() == "Src 1"; }));
  auto source = main->source();
  const auto ids = source->IDs();
  ASSERT_TRUE(ids && ids->size() > 1);
  const NSInteger target = source->selectedIndex() == 0 ? 1 : 0;
  CustomMenuView* menu = m.inputSelectButton->menuView();
  bool picked = false;
  Act(
      [&] {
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
      },
      [&] { return source->selectedIndex() == target; });
  ASSERT_TRUE(picked);
  EXPECT_EQ(readByOtherClient(*source->currentIDWrapper()), ids->at(static_cast<std::size_t>(target)));
  ASSERT_TRUE(Act([&] { ws::test::Click(m.sourceButton.get()); }, [&] { return m.sourceButton->buttonText() == "Src 2"; }));
  EXPECT_EQ(readByOtherClient(*main->useAltSource()), 1u);

  // Another client sets three speaker sets: the selector shows; a click on
  // set 2, then a Command-click on set 3.
  MonitorAlt& alt = *s.monitorAlt;
  auto mode = audioDevices[0]->mainOutMode()->currentIDWrapper();
  auto owner = mode->owner();
  ASSERT_TRUE(owner);
  const AudioObjectPropertyAddress modeAddress =
      owner->audioObjectPropertyAddress(mode->selector(), mode->scope(), mode->element());
  const UInt32 three = 3;
  cf::CFPtr<CFDataRef> data(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(&three), sizeof three));
  cf::CFPtr<CFDictionaryRef> envelope(ModelEnvelope::CreateEnvelope(data.get()));
  CFDictionaryRef raw = envelope.get();
  ASSERT_EQ(other().setPropertyData(owner->audioObjectID(), modeAddress, 0, nullptr, sizeof raw, &raw), 0);
  ASSERT_TRUE(SettleUntil([&] { return !alt.isHidden() && !alt.alt2Button->isHidden(); }));
  EXPECT_EQ(alt.frame(), NSRect(0, 139, 148, 34));
  ASSERT_TRUE(Act([&] { ws::test::Click(alt.alt1Button.get()); }, [&] { return unitA(kActiveSet) == 2; }));
  ASSERT_TRUE(Act([&] { ws::test::Click(alt.alt2Button.get(), NSEventModifierFlagCommand); },
                  [&] { return unitA(kActiveSet) == 6; }))
      << int(unitA(kActiveSet).value_or(0));
  EXPECT_FALSE(alt.mainButton->toggleState);
  EXPECT_TRUE(alt.alt1Button->toggleState);
  EXPECT_TRUE(alt.alt2Button->toggleState);

  // The units' front panels.
  ASSERT_EQ(frontPanel(0, kAttenuation, kMainOutput, 20), 0);
  ASSERT_TRUE(SettleUntil([&] { return m.gainKnob->stringValue() == "-20"; }, 3000)) << m.gainKnob->stringValue();
  EXPECT_DOUBLE_EQ(m.gainKnob->uiValue, 0.6875);
  ASSERT_EQ(frontPanel(0, kMute, kMainOutput, 0), 0);
  EXPECT_TRUE(SettleUntil([&] { return !m.muteButton->toggleState; }, 3000));
  ASSERT_EQ(frontPanel(0, kActiveSet, 0, 5), 0);
  EXPECT_TRUE(SettleUntil(
      [&] { return alt.mainButton->toggleState && !alt.alt1Button->toggleState && alt.alt2Button->toggleState; },
      3000));
  MonitorHeadphone& b = *s.monitorHeadphones[1];
  ASSERT_EQ(frontPanel(1, kMute, kHeadphones, 0), 0);
  ASSERT_TRUE(SettleUntil([&] { return !b.muteButton->toggleState; }, 3000));
  ASSERT_EQ(frontPanel(1, kMute, kHeadphones, 1), 0);
  EXPECT_TRUE(SettleUntil([&] { return b.muteButton->toggleState; }, 3000));

  // marivane-simctl pulls unit B out: its block and meter column are
  // covered; plugged in again, uncovered.
  MonitorMeterBlock& meters = *s.monitorMeterBlock;
  ASSERT_EQ(updatertest::RunSimctl(kApp->server.socket(), {"unplug", "1"}), 0);
  ASSERT_TRUE(SettleUntil([&] { return b.offline(); }, 10000));
  ASSERT_EQ(viewController->cV()->monitorSidebar.get(), &s) << "an offline unit keeps the section";
  shellchild::Settle(100);
  EXPECT_FALSE(b.offlineOverlay->isHidden());
  EXPECT_FALSE(s.monitorHeadphones[0]->offline());
  EXPECT_FALSE(m.offline());
  ASSERT_EQ(meters.offlineOverlays.size(), 3u);
  EXPECT_TRUE(meters.offlineOverlays[0]->isHidden());
  EXPECT_FALSE(meters.offlineOverlays[1]->isHidden());
  EXPECT_TRUE(meters.offlineOverlays[2]->isHidden());
  ASSERT_EQ(updatertest::RunSimctl(kApp->server.socket(), {"plug", "1"}), 0);
  ASSERT_TRUE(SettleUntil([&] { return !b.offline(); }, 60000));
  shellchild::Settle(100);
  EXPECT_TRUE(b.offlineOverlay->isHidden());
  EXPECT_TRUE(meters.offlineOverlays[1]->isHidden());
}

}  // namespace
