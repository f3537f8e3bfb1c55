// The Essentials window's meters, its orientation switch with one saved
// frame per side, and how the shell shows, closes, floats and explains it.
#include "AudioChannel.h"
#include "AudioChannelMeterData.h"
#include "EssentialsWindowFixture.h"
#include "HoverHelpContentManager.h"
#include "MeterProcessing.h"

namespace essentialstest {
namespace {

std::shared_ptr<AudioChannelMeterData> Reading(UInt16 word) {
  auto data = std::make_shared<AudioChannelMeterData>();
  data->applyMeterWord(word);
  return data;
}

TEST_F(EssentialsWindowTest, TheRefreshFeedsTheBlocksItsUnitsInputsAndMonitorsShowIn) {
  ASSERT_TRUE(PlugUnits({kMicPreUnit, kOpticalUnit}));
  EssentialsView& v = view();
  auto a = audioDevices[0], b = audioDevices[1];
  // The units' own metering stays out of the way.
  for (const auto& device : {a, b})
    if (auto unit = std::dynamic_pointer_cast<AudioSubDevice>(device)) unit->meteringControl->setEnabled(false);
  Settle(200);

  a->inputChannels()[0]->_metering->applyMeterWord(16383);
  MeterRefreshClosure{a, 0}();
  EXPECT_EQ(v.channelBlocksA[0]->meter->valueL, 1.0);
  EXPECT_LT(v.channelBlocksA[1]->meter->valueL, 1.0);

  // B's optical inputs in pairs on meters 0-4 of its optical group.
  ASSERT_EQ(v.meterBlocksB.size(), 2u);
  EssentialsMeterBlock& optical = *v.meterBlocksB[1];
  ASSERT_EQ(optical.meterBlockType, MeterBlockType::isOptical);
  ASSERT_EQ(optical.meters.size(), 10u);
  for (const auto& input : b->inputChannels())
    if (input->hardwareType == HardwareChannelType::isDigital) input->_metering->applyMeterWord(8000);
  MeterRefreshClosure{b, 1}();
  const double level = Reading(8000)->level();
  for (std::size_t m = 0; m < 10; ++m) {
    EXPECT_EQ(optical.meters[m]->valueL, m < 5 ? level : 0.0) << m;
    EXPECT_EQ(optical.meters[m]->valueR, m < 5 ? level : 0.0) << m;
  }

  // Headphone and main levels reach the blocks of those monitors; the
  // speaker sets carry no meter; B's headphones only B's block.
  a->_hp1MonitorMetering = AudioDevice::MeterDataList{Reading(3000), Reading(4000)};
  a->_mainOutMetering = AudioDevice::MeterDataList{Reading(5000), Reading(6000)};
  MeterRefreshClosure{a, 0}();
  EssentialsMonitorBlock* aHP = v.monitorBlockFor(a->hp1Monitor(), true);
  EssentialsMonitorBlock* aMain = v.monitorBlockFor(a->mainOut(), true);
  EssentialsMonitorBlock* bHP = v.monitorBlockFor(b->hp1Monitor(), false);
  ASSERT_TRUE(aHP && aMain && bHP);
  EXPECT_EQ(aHP->meter->valueL, Reading(3000)->level());
  EXPECT_EQ(aMain->meter->valueR, Reading(6000)->level());
  EXPECT_FALSE(v.monitorBlocks[1]->meter);
  EXPECT_EQ(bHP->meter->valueL, 0.0);
  b->_hp1MonitorMetering = AudioDevice::MeterDataList{Reading(9000), Reading(9000)};
  MeterRefreshClosure{b, 1}();
  EXPECT_EQ(bHP->meter->valueL, Reading(9000)->level());
  EXPECT_EQ(aHP->meter->valueL, Reading(3000)->level());

  // A third unit (here unit B once more) fills the B lists after B's own
  // and feeds only its own entries; it has a status block of its own,
  // which goes with it.
  audioDevices.push_back(b);
  v.populate();
  ASSERT_EQ(v.meterBlocksB.size(), 4u);
  ASSERT_EQ(v.meterSlotsB.size(), 2u);
  EXPECT_TRUE(v.statusBlockB->superview());
  ASSERT_EQ(v.laterStatusBlocks.size(), 1u);
  std::weak_ptr<EssentialsStatusBlock> third = v.laterStatusBlocks.front();
  EXPECT_EQ(third.lock()->superview(), &v);
  EXPECT_EQ(v.monitorBlocksB, 2);
  EXPECT_TRUE(v.offlineOverlayA->isHidden() && v.offlineOverlayB->isHidden());
  for (const auto& group : v.meterBlocksB)
    for (const auto& meter : group->meters) meter->valueL = 0;
  MeterRefreshClosure{b, 2}();
  EXPECT_EQ(v.meterBlocksB[0]->meters[0]->valueL, 0.0);
  EXPECT_EQ(v.meterBlocksB[3]->meters[0]->valueL, level);
  audioDevices.pop_back();
  v.populate();
  EXPECT_TRUE(v.laterStatusBlocks.empty());
  EXPECT_TRUE(third.expired() || !third.lock()->superview());
  ASSERT_EQ(v.meterBlocksB.size(), 2u);
  EssentialsMeterBlock& optical2 = *v.meterBlocksB[1];
  MeterRefreshClosure{b, 1}();
  EXPECT_EQ(optical2.meters[0]->valueL, level);

  // A record that does not match the unit's inputs feeds nothing.
  v.meterSlotsB.front().pop_back();
  optical2.meters[0]->valueL = 0;
  MeterRefreshClosure{b, 1}();
  EXPECT_EQ(optical2.meters[0]->valueL, 0.0);
  for (const auto& device : {a, b})
    if (auto unit = std::dynamic_pointer_cast<AudioSubDevice>(device)) unit->meteringControl->setEnabled(true);
}

TEST_F(EssentialsWindowTest, TheOrientationButtonSwitchesSidesEachWithItsOwnFrame) {
  ASSERT_TRUE(PlugUnits({kMicPreUnit}));
  vc().displayEssentialsWindow(true);
  EssentialsView& v = view();
  auto defaults = NSUserDefaults::standardUserDefaults();
  window().setFrame(NSRect(200, 300, 1000, 163));
  NSScroller* before = v.scrollView->horizontalScroller();

  clickOrientation();
  EXPECT_FALSE(v.horizontal);
  EXPECT_FALSE(v.statusBlock->alignmentButton->toggleState);
  EXPECT_EQ(defaults->stringForKey(kHorizontalKey).value_or(""), "200 300 1000 163 0 0 1440 900");
  auto* vertical = dynamic_cast<CustomScroller*>(v.scrollView->verticalScroller());
  ASSERT_TRUE(vertical);
  EXPECT_TRUE(vertical->vertical);
  EXPECT_TRUE(v.scrollView->hasVerticalScroller());
  EXPECT_FALSE(v.scrollView->hasHorizontalScroller());
  window().setFrame(NSRect(50, 40, 117, 800));

  clickOrientation();
  EXPECT_TRUE(v.horizontal);
  EXPECT_EQ(window().frame(), NSRect(200, 300, 1000, 163));
  EXPECT_EQ(defaults->stringForKey(kVerticalKey).value_or(""), "50 40 117 800 0 0 1440 900");
  auto* horizontal = dynamic_cast<CustomScroller*>(v.scrollView->horizontalScroller());
  ASSERT_TRUE(horizontal);
  EXPECT_NE(horizontal, before) << "a new scroller with every switch";
  EXPECT_FALSE(horizontal->vertical);
  clickOrientation();
  EXPECT_EQ(window().frame(), NSRect(50, 40, 117, 800));
  clickOrientation();

  // The frames are in the user defaults' file: back after a restart.
  defaults->synchronize();
  NSUserDefaults reread(defaults->domain());
  EXPECT_EQ(reread.stringForKey(kHorizontalKey).value_or(""), "200 300 1000 163 0 0 1440 900");
  EXPECT_EQ(reread.stringForKey(kVerticalKey).value_or(""), "50 40 117 800 0 0 1440 900");

  // A frame saved that does not parse: the natural size, centred.
  defaults->setString("not a frame", kVerticalKey);
  v.setOrientation(false);
  EXPECT_EQ(window().frame().size, NSSize(117, 900));
  v.setOrientation(true);

  // With a snapshot open each click marks or unmarks the title.
  snapshotManager->sessionName = "Mix";
  vc().mainWindowTitle->setString("Mix");
  snapshotManager->storeGUIInfo(false);
  clickOrientation();
  EXPECT_EQ(vc().mainWindowTitle->string(), "Mix*");
  clickOrientation();
  EXPECT_EQ(vc().mainWindowTitle->string(), "Mix");

  // The strip's scroll point goes into the window state and comes back.
  v.scrollView->documentView()->scrollPoint(NSPoint(150, 0));
  snapshotManager->storeGUIInfo(false);
  cf::CFPtr<CFMutableDictionaryRef> state(
      CFDictionaryCreateMutableCopy(nullptr, 0, snapshotManager->guiDictionary.get()));
  v.scrollView->documentView()->scrollPoint(NSPoint(0, 0));
  // A recall turns the window vertical, the button off, and reports
  // nothing.
  Listener listener;
  v.statusBlock->alignmentButton->listeners.emplace_back(&listener);
  CFDictionarySetValue(state.get(), CFSTR("essentialsHorizontal"), kCFBooleanFalse);
  vc().recallWindowPositions(state.get());
  vc().recallWindowsOnScreen(state.get());
  EXPECT_FALSE(v.horizontal);
  EXPECT_FALSE(v.statusBlock->alignmentButton->toggleState);
  EXPECT_EQ(listener.clicks, 0);
  std::erase(v.statusBlock->alignmentButton->listeners, &listener);
  v.setOrientation(true);
  SetSilently(v.statusBlock->alignmentButton.get(), true);
  CFDictionarySetValue(state.get(), CFSTR("essentialsHorizontal"), kCFBooleanTrue);
  vc().recallWindowsOnScreen(state.get());
  EXPECT_EQ(v.scrollView->contentView()->bounds().origin.x, 150);
}

TEST_F(EssentialsWindowTest, TheShellShowsClosesFloatsAndExplainsTheWindow) {
  ASSERT_TRUE(PlugUnits({kMicPreUnit}));
  EXPECT_EQ(window().title(), "Essentials Window");
  EXPECT_EQ(window().essentialsView.get(), view().superview() ? &view() : nullptr);
  commandstest::Choose("Window", "Essentials");
  ASSERT_TRUE(window().isVisible());
  EXPECT_TRUE(vc().essentialsButton->toggleState);
  EXPECT_TRUE(commandstest::IsOn("Window", "Essentials"));

  // Closing saves the frame and turns the item and the button off quietly.
  Listener listener;
  vc().essentialsButton->listeners.emplace_back(&listener);
  window().setFrame(NSRect(120, 130, 900, 163));
  window().performClose(nullptr);
  EXPECT_FALSE(window().isVisible());
  EXPECT_EQ(NSUserDefaults::standardUserDefaults()->stringForKey(kHorizontalKey).value_or(""),
            "120 130 900 163 0 0 1440 900");
  EXPECT_FALSE(commandstest::IsOn("Window", "Essentials"));
  EXPECT_FALSE(vc().essentialsButton->toggleState);
  EXPECT_EQ(listener.clicks, 0);
  std::erase(vc().essentialsButton->listeners, &listener);
  EssentialsWindow* same = &window();
  commandstest::Choose("Window", "Essentials");
  EXPECT_TRUE(window().isVisible());
  EXPECT_EQ(&window(), same);

  commandstest::ChoosePreference("Keep Essentials Window On Top");
  EXPECT_EQ(window().level(), 4);
  commandstest::ChoosePreference("Keep Essentials Window On Top");
  EXPECT_EQ(window().level(), 0);

  // T held in the window talks back until released.
  window().makeKeyAndOrderFront(nullptr);
  window().makeFirstResponder(&view());
  ws::test::KeyDown(kVK_ANSI_T, "t");
  Settle(300);
  EXPECT_EQ(First()->talkBackOn()->value(), std::optional<bool>(true));
  EXPECT_TRUE(vc().talkbackButton->toggleState);
  EXPECT_TRUE(view().controlsBlock->talkbackButton->toggleState);
  ws::test::KeyUp(kVK_ANSI_T, "t");
  Settle(300);
  EXPECT_EQ(First()->talkBackOn()->value(), std::optional<bool>(false));
  EXPECT_FALSE(vc().talkbackButton->toggleState);
  EXPECT_FALSE(view().controlsBlock->talkbackButton->toggleState);

  // Hover help walks the window's blocks; input 1 as a microphone shows
  // its phantom power.
  auto input = First()->inputChannels()[0];
  auto type = input->inputType();
  const auto names = type->selections().value_or(std::vector<std::string>{});
  const auto mic = std::find(names.begin(), names.end(), "Mic");
  ASSERT_NE(mic, names.end());
  type->setSelectedIndex(static_cast<int>(mic - names.begin()));
  Settle(300);
  ASSERT_FALSE(view().channelBlocksA[0]->phantomPowerButton->isHidden());
  const HoverHelpScene scene = vc().hoverHelpScene();
  ASSERT_EQ(scene.essentialsBlocks.size(), view().blocks.size());
  auto keyAt = [&](const NSView& control) {
    const NSRect r = controls::ScreenRectOf(control);
    const NSPoint p(r.midX(), r.midY());
    for (const CustomNSView* block : scene.essentialsBlocks) {
      const std::string key = HoverHelpContentManager::helpKeyInView(block, p);
      if (!key.empty()) return key;
    }
    return std::string();
  };
  EXPECT_EQ(keyAt(*view().channelBlocksA[0]->phantomPowerButton), "EssPhantomPowerButton");
  EXPECT_EQ(keyAt(*view().statusBlock->alignmentButton), "EssOrientationButton");
  bool checked = false;
  for (const auto& block : view().channelBlocksA)
    for (const auto& region : block->helpRegions) {
      if (!region.isHidden || checked) continue;
      checked = true;
      const NSRect r = controls::ScreenRectOf(*block);
      const NSPoint p(r.origin.x + region.helpRegion.midX(), r.maxY() - region.helpRegion.midY());
      EXPECT_EQ(HoverHelpContentManager::helpKeyInView(block.get(), p), "") << region.helpReferenceKey;
    }
  EXPECT_TRUE(checked) << "a control without a value hides its region";
}

// A window that was never sized keeps no frame (restored, it would show a
// window of no size), and a frame kept under other limits (one unit's row)
// is cut to the limits of the units now present.
TEST_F(EssentialsWindowTest, NoEmptyFrameIsKeptAndAFrameFromOtherLimitsIsCutToThese) {
  auto defaults = NSUserDefaults::standardUserDefaults();
  EssentialsWindow fresh(NSRect(0, 0, 0, 0), NSWindowStyleMaskTitled | NSWindowStyleMaskResizable,
                         NSBackingStoreBuffered, false);
  ASSERT_EQ(fresh.frame().size, NSSize(0, 0));
  fresh.saveWindowState();
  EXPECT_FALSE(defaults->stringForKey(kHorizontalKey).has_value());

  defaults->setString("200 300 1000 163 0 0 1440 900", kHorizontalKey);
  ASSERT_TRUE(PlugUnits({kMicPreUnit, kOpticalUnit}));
  view().populate();
  EXPECT_EQ(window().minSize().height, 291);
  EXPECT_EQ(window().frame().size, NSSize(1000, 291));
}

}  // namespace
}  // namespace essentialstest
