// Units arriving and leaving: the device views, the rows of the mixer
// page, the Mute All buttons, the meter closures and the About window.
#include <algorithm>

#include "AudioChannel.h"
#include "AudioDeviceMetering.h"
#include "MainMenu.h"
#include "MainWindowView.h"
#include "MeterProcessing.h"
#include "MonitorControl.h"
#include "MonitorSidebarView.h"
#include "ShellEnvironment.h"
#include "UIConstants.h"

// The file's own helpers, apart from those of the other files built with it.
namespace shelltest::device_views_test {
namespace {

// Analog module in slot 1, microphone preamplifier in slot 2; and a unit
// with two analog modules.
const std::string kMicPreUnit = "slot1=1,slot2=5";
const std::string kAnalogUnit = "slot1=1,slot2=1";

class RecordingListener : public NSObject, public CustomButtonListener {
 public:
  void buttonClicked(CustomButton*) override { ++clicks; }
  int clicks = 0;
};

std::vector<std::shared_ptr<MonitorControl>> Monitors(const std::shared_ptr<AudioDevice>& device) {
  return {device->hp1Monitor(), device->hp2Monitor(), device->mainOut()};
}

using DeviceViewsTest = ShellTest;

TEST_F(DeviceViewsTest, OneUnitShowsTheDeviceViewsAndTheLastLeavingShowsTheWaitingView) {
  ASSERT_TRUE(PlugUnits({kMicPreUnit}));
  ws::test::Drain();
  EXPECT_TRUE(vc().noHardwareView->isHidden());
  EXPECT_FALSE(vc().mainWindowView->isHidden());
  EXPECT_TRUE(vc().primaryIsShowingMixer());
  for (CustomImageButton* button : {vc().systemSidebarButton.get(), vc().helpWindowButton.get()})
    EXPECT_FALSE(button->disableMouseEvents);
  EXPECT_TRUE(FindMenuItem("View", "System Settings")->isEnabled());
  EXPECT_EQ(FindMenuItem("View", "System Settings")->state(), NSControlStateValueOn);
  EXPECT_TRUE(vc().systemSidebarButton->toggleState);
  EXPECT_TRUE(vc().deviceSettingsButton->toggleState);

  // One row at x 0; the content is the scroll view less its scroller (15).
  MixerMainContentView& mixer = *content().mixerView->cV;
  ASSERT_EQ(mixer.mixerDeviceViews.size(), 1u);
  EXPECT_EQ(mixer.mixerDeviceViews[0]->frame().origin.x, 0);
  EXPECT_EQ(mixer.frame().size.width, mixer.mixerDeviceViews[0]->frame().size.width);
  EXPECT_EQ(content().frame().size.width, 1185);
  EXPECT_EQ(content().frame().size.height, mixer.frame().size.height);
  EXPECT_GT(content().frame().size.height, 0);
  EXPECT_EQ(content().mixerView->frame(), NSRect(336, 0, 701, content().frame().size.height));
  EXPECT_EQ(content().ioView->frame(), content().mixerView->frame());
  ASSERT_TRUE(content().monitorSidebar);
  EXPECT_EQ(content().monitorSidebar->frame().origin, NSPoint(1037, 0));
  EXPECT_EQ(content().monitorSidebar->frame().size.width, 148);

  // With the microphone preamplifier the window may not get lower than 623,
  // and the window at the default height grows to it.
  EXPECT_EQ(vc().primaryWindow->minSize(), NSSize(642, 623));
  EXPECT_EQ(vc().primaryWindow->frame().size.height, 623);

  // All three left columns hidden: the pages start at 0.
  vc().displaySystemSidebarView(false);
  vc().displayDeviceSettingsView(false);
  content().channelSidebar->setHidden(true);
  content().layout();
  EXPECT_EQ(content().mixerView->frame().origin.x, 0);
  EXPECT_EQ(content().mixerView->frame().size.width, 1037);
  EXPECT_FALSE(vc().systemSidebarButton->toggleState);
  EXPECT_EQ(FindMenuItem("View", "Device Settings")->state(), NSControlStateValueOff);
  // Only the system sidebar hidden: the device sidebar at 0, the label
  // column one point after it.
  vc().displayDeviceSettingsView(true);
  content().channelSidebar->setHidden(false);
  content().layout();
  EXPECT_EQ(content().mixerSettingsView->frame().origin.x, 0);
  EXPECT_EQ(content().channelSidebar->frame().origin.x, 131);

  ASSERT_TRUE(UnplugAll());
  EXPECT_FALSE(vc().noHardwareView->isHidden());
  EXPECT_TRUE(vc().mainWindowView->isHidden());
  EXPECT_FALSE(FindMenuItem("View", "System Settings")->isEnabled());
  EXPECT_TRUE(vc().systemSidebarButton->disableMouseEvents);
}

TEST_F(DeviceViewsTest, TheMainWindowTakesTheUnitsMinimumSizeWithItsTopEdgeInPlace) {
  // A frame at least as large as the minimum stays; a smaller one (the
  // default frame with a preamplifier installed among them) grows to it,
  // its top edge where it was.
  struct Case {
    const char* unit;
    NSRect before;
    NSSize minimum;
    NSRect after;
  };
  const Case cases[] = {
      {"slot1=1,slot2=1", NSRect(100, 100, 1300, 700), NSSize(642, 595), NSRect(100, 100, 1300, 700)},
      {"slot1=1,slot2=1", NSRect(100, 100, 600, 500), NSSize(642, 595), NSRect(100, 5, 642, 595)},
      {"slot1=1,slot2=5", NSRect(100, 100, 1200, 595), NSSize(642, 623), NSRect(100, 72, 1200, 623)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    vc().primaryWindow->setFrame(c.before);
    ws::test::Drain();
    ASSERT_TRUE(PlugUnits({c.unit}));
    EXPECT_EQ(vc().primaryWindow->minSize(), c.minimum);
    EXPECT_EQ(vc().primaryWindow->frame(), c.after);
    ASSERT_TRUE(UnplugAll());
  }
}

TEST_F(DeviceViewsTest, AtTheDefaultSizeTheBottomRowShowsWhole) {
  // The default frame with the default unit (a preamplifier installed):
  // Main's mute, dim and sum buttons and the mixer's scroller lie inside
  // the window, on either page.
  vc().primaryWindow->setFrame(NSRect(100, 100, ui::primaryWindowDefaultWidth, ui::primaryWindowDefaultHeight));
  ws::test::Drain();
  ASSERT_TRUE(PlugUnits({kMicPreUnit}));
  ws::test::Drain();
  NSView* windowContent = vc().primaryWindow->contentView();
  const NSRect bounds = windowContent->bounds();
  auto inside = [&](const NSView* view) {
    EXPECT_FALSE(view->isHiddenOrHasHiddenAncestor());
    const NSRect r = view->convertRectToView(view->bounds(), windowContent);
    EXPECT_GT(r.size.height, 0);
    return r.origin.x >= bounds.origin.x && r.origin.y >= bounds.origin.y && r.maxX() <= bounds.maxX() &&
           r.maxY() <= bounds.maxY();
  };
  ASSERT_TRUE(content().monitorSidebar && content().monitorSidebar->monitorMain);
  MonitorMain& main = *content().monitorSidebar->monitorMain;
  for (const NSView* button : {static_cast<NSView*>(main.muteButton.get()), static_cast<NSView*>(main.dimButton.get()),
                               static_cast<NSView*>(main.sumButton.get())})
    EXPECT_TRUE(inside(button)) << NSStringFromRect(button->convertRectToView(button->bounds(), windowContent));
  ASSERT_NE(content().mixerView->horizontalScroller(), nullptr);
  EXPECT_TRUE(inside(content().mixerView->horizontalScroller()));
  vc().primarySelectIOView();
  ws::test::Drain();
  ASSERT_NE(content().ioView->horizontalScroller(), nullptr);
  EXPECT_TRUE(inside(content().ioView->horizontalScroller()));
  EXPECT_TRUE(inside(main.muteButton.get()));
}

TEST_F(DeviceViewsTest, RowsShowOnlyVisibleStripsAndTheFirstOfAStereoPair) {
  ASSERT_TRUE(PlugUnits({kAnalogUnit}));
  ws::test::Drain();
  MixerDeviceView& row = *content().mixerView->cV->mixerDeviceViews.at(0);
  ASSERT_GE(row.channelStrips.size(), 4u);
  auto& strips = row.channelStrips;
  const auto master = strips.back();
  EXPECT_EQ(master->channel->hardwareType, HardwareChannelType::isMaster);
  EXPECT_EQ(master->frame().size.width, 114);
  EXPECT_EQ(strips[0]->frame().size.width, 74);
  const CGFloat widthBefore = row.frame().size.width;

  // Channels 1 and 2 linked: strip 2 hides and the others close up.
  strips[0]->channel->stereo()->setValue(true);
  // The plug-in links the pair: channel 2 reports the link too.
  ASSERT_TRUE(SettleUntil([&] { return strips[1]->channel->stereo()->value().value_or(false); }));
  row.layout();
  EXPECT_FALSE(strips[0]->isHidden());
  EXPECT_TRUE(strips[1]->isHidden());
  EXPECT_EQ(strips[2]->frame().origin.x, 74);
  EXPECT_EQ(row.frame().size.width, widthBefore - 74);
  strips[0]->channel->stereo()->setValue(false);
  ASSERT_TRUE(SettleUntil([&] { return !strips[1]->channel->stereo()->value().value_or(true); }));

  // Mixer visibility off hides the strip, never the master.
  strips[2]->channel->enabled()->setValue(false);
  master->channel->enabled()->setValue(false);
  ASSERT_TRUE(SettleUntil([&] { return !strips[2]->channel->enabled()->value().value_or(true); }));
  Settle(100);
  row.layout();
  EXPECT_TRUE(strips[2]->isHidden());
  EXPECT_FALSE(strips[2]->mainMixer->monoStereoButton->hover);
  EXPECT_FALSE(master->isHidden());
  strips[2]->channel->enabled()->setValue(true);
  master->channel->enabled()->setValue(true);
  Settle(100);

  // "FX Send" off in the label column shortens every strip by 101.
  MixerSidebar& labels = *content().channelSidebar->mixerSidebar;
  ASSERT_EQ(labels.mixerButtons.size(), 4u);
  EXPECT_EQ(labels.mixerButtons.back()->buttonText(), "FX Send");
  EXPECT_EQ(labels.mixerButtons.front()->buttonText(), "Mixer 2");
  EXPECT_EQ(labels.mixerButtons.back()->index, 4);
  // Every mixer view on first (a first start shows none), on a window tall
  // enough to show the view buttons under the strips.
  vc().primaryWindow->setFrame(NSRect(0, 0, 1440, 900));
  for (const auto& button : labels.mixerButtons)
    if (!button->toggleState) button->setWithNotification(true);
  ws::test::Drain();
  const CGFloat stripHeight = strips[0]->frame().size.height;
  const CGFloat masterHeight = master->frame().size.height;
  ws::test::Click(labels.mixerButtons.back().get());
  ws::test::Drain();
  EXPECT_FALSE(labels.mixerButtons.back()->toggleState);
  EXPECT_EQ(strips[0]->frame().size.height, stripHeight - 101);
  EXPECT_EQ(master->frame().size.height, masterHeight - 101);
  EXPECT_TRUE(strips[0]->channelAux.back()->isHidden());
  EXPECT_EQ(content().mixerView->cV->getNumberOfDisplayedAuxMixers(), 3);
  ws::test::Click(labels.mixerButtons.back().get());
  ws::test::Drain();
  EXPECT_EQ(strips[0]->frame().size.height, stripHeight);
}

TEST_F(DeviceViewsTest, AboutShowsTheDriverTheUnitAndItsModules) {
  ASSERT_TRUE(PlugUnits({kMicPreUnit}));
  AboutView& about = *vc().aboutWindow->aboutView;
  const std::string driver = audioDevices[0]->getDriverVersionString();
  EXPECT_FALSE(driver.empty());
  EXPECT_EQ(about.driverLabel->string(), "Driver Version: " + driver);
  EXPECT_FALSE(about.unitA->isHidden());
  for (const auto& line : {about.hardwareLabelA, about.firmwareLabelA, about.FPGALabelA, about.uidLabelA})
    EXPECT_FALSE(line->isHidden());
  EXPECT_EQ(about.hardwareLabelA->string().rfind("Hardware Rev: ", 0), 0u);
  for (const IOModuleLabels* m : {&about.ioModule1LabelsA, &about.ioModule2LabelsA}) {
    EXPECT_FALSE(m->typeLabel->isHidden());
    EXPECT_EQ(m->typeLabel->string().find("Type:"), std::string::npos) << m->typeLabel->string();
    EXPECT_FALSE(m->typeLabel->string().empty());
  }
  // The analog module shows its firmware and identifier; the preamplifier
  // module, which has neither, shows no empty lines for them.
  EXPECT_FALSE(about.ioModule1LabelsA.firmwareLabel->isHidden());
  EXPECT_FALSE(about.ioModule1LabelsA.uidLabel->isHidden());
  EXPECT_TRUE(about.ioModule2LabelsA.firmwareLabel->isHidden());
  EXPECT_TRUE(about.ioModule2LabelsA.uidLabel->isHidden());
  EXPECT_TRUE(about.unitB->isHidden());
  EXPECT_TRUE(about.uidLabelB->isHidden());
  EXPECT_TRUE(about.ioModule1LabelsB.typeLabel->isHidden());
}

// Every module line of the About window carries the module's firmware and
// identifier, each module its own; the preamplifier module reports
// neither (it has no firmware of its own), and its two lines are left out.
TEST_F(DeviceViewsTest, AboutShowsEachModulesFirmwareAndIdentifier) {
  ASSERT_TRUE(PlugUnits({"slot1=1,slot2=3,v7=0.18.18,v9=0.8.8", "slot1=2,slot2=5,v7=0.17.17,chain=1"}));
  ASSERT_EQ(audioDevices.size(), 2u);
  AboutView& about = *vc().aboutWindow->aboutView;
  about.populate();
  const struct {
    const IOModuleLabels* labels;
    const char* firmware;
    bool identified;
  } cases[] = {
      {&about.ioModule1LabelsA, "Firmware: v0.12", true},
      {&about.ioModule2LabelsA, "Firmware: v0.8", true},
      {&about.ioModule1LabelsB, "Firmware: v0.11", true},
      {&about.ioModule2LabelsB, "", false},
  };
  std::vector<std::string> uids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.labels->typeLabel->string());
    EXPECT_FALSE(c.labels->typeLabel->isHidden());
    if (!c.identified) {
      EXPECT_TRUE(c.labels->firmwareLabel->isHidden()) << c.labels->firmwareLabel->string();
      EXPECT_TRUE(c.labels->uidLabel->isHidden()) << c.labels->uidLabel->string();
      continue;
    }
    EXPECT_FALSE(c.labels->firmwareLabel->isHidden());
    EXPECT_FALSE(c.labels->uidLabel->isHidden());
    EXPECT_EQ(c.labels->firmwareLabel->string(), c.firmware);
    const std::string uid = c.labels->uidLabel->string();
    ASSERT_EQ(uid.size(), std::string("UID: 0x0123456789ABCDEF").size()) << uid;
    EXPECT_NE(uid, "UID: 0x0000000000000000");
    uids.push_back(uid);
  }
  std::sort(uids.begin(), uids.end());
  EXPECT_EQ(std::adjacent_find(uids.begin(), uids.end()), uids.end()) << "each module its own identifier";
}

TEST_F(DeviceViewsTest, PageAndSidebarSwitchesKeepButtonsAndMenuInStep) {
  ASSERT_TRUE(PlugUnits({kAnalogUnit}));
  auto listener = std::make_shared<RecordingListener>();
  vc().mixerViewButton->listeners.emplace_back(listener.get());
  vc().ioViewButton->listeners.emplace_back(listener.get());
  // The I/O view button: the page, its label column, both buttons and items.
  ws::test::Click(vc().ioViewButton.get());
  ws::test::Drain();
  EXPECT_FALSE(vc().primaryIsShowingMixer());
  EXPECT_FALSE(content().ioView->isHidden());
  EXPECT_FALSE(content().channelSidebar->ioSidebar->isHidden());
  EXPECT_TRUE(content().channelSidebar->mixerSidebar->isHidden());
  EXPECT_TRUE(vc().ioViewButton->toggleState);
  EXPECT_FALSE(vc().mixerViewButton->toggleState);
  EXPECT_EQ(FindMenuItem("View", "I/O View")->state(), NSControlStateValueOn);
  EXPECT_EQ(FindMenuItem("View", "Mixer View")->state(), NSControlStateValueOff);
  EXPECT_EQ(listener->clicks, 1);  // the click itself, not the silent sets
  vc().primarySelectMixerView();
  EXPECT_TRUE(vc().primaryIsShowingMixer());
  EXPECT_EQ(listener->clicks, 1);

  // The system sidebar twice: back where it was.
  vc().resizeSystemSidebarView();
  EXPECT_TRUE(content().systemSidebar->isHidden());
  EXPECT_EQ(FindMenuItem("View", "System Settings")->state(), NSControlStateValueOff);
  vc().resizeSystemSidebarView();
  EXPECT_FALSE(content().systemSidebar->isHidden());
  EXPECT_TRUE(vc().systemSidebarButton->toggleState);

  // The Remote toolbar button opens the window; the window's close turns
  // its item off.
  ws::test::Click(vc().remoteButton.get());
  ws::test::Drain();
  EXPECT_TRUE(vc().remoteWindow->isVisible());
  EXPECT_EQ(FindMenuItem("Window", "Remote")->state(), NSControlStateValueOn);
  vc().remoteWindow->performClose(nullptr);
  ws::test::Drain();
  EXPECT_EQ(FindMenuItem("Window", "Remote")->state(), NSControlStateValueOff);
  // The Essentials button shows its window; the no-device view closes it.
  ws::test::Click(vc().essentialsButton.get());
  ws::test::Drain();
  EXPECT_TRUE(vc().essentialsWindow->isVisible());
  EXPECT_GE(vc().essentialsWindow->frame().size.width, vc().essentialsWindow->minSize().width);
  ASSERT_TRUE(UnplugAll());
  EXPECT_FALSE(vc().essentialsWindow->isVisible());
  EXPECT_FALSE(vc().essentialsButton->toggleState);
  EXPECT_EQ(FindMenuItem("Window", "Essentials")->state(), NSControlStateValueOff);
}

// The tests with two units come last: the plug-in then waits for the
// stored two-unit system before it shows a single unit again.
TEST_F(DeviceViewsTest, MuteAllFollowsEveryMonitorOutputOfEveryUnit) {
  ASSERT_TRUE(PlugUnits({kMicPreUnit, kAnalogUnit}));
  auto listener = std::make_shared<RecordingListener>();
  vc().muteOuputButton->listeners.emplace_back(listener.get());
  auto& essentialsMute = *vc().essentialsWindow->essentialsView->controlsBlock->muteOuputButton;
  essentialsMute.listeners.emplace_back(listener.get());

  for (const auto& device : audioDevices) device->setMasterMute(true);
  ASSERT_TRUE(SettleUntil([&] { return vc().muteOuputButton->toggleState; }));
  EXPECT_TRUE(essentialsMute.toggleState);

  // One output unmuted through the plug-in darkens both, silently.
  const auto hp = audioDevices[1]->hp1Monitor();
  hp->setMute(false);
  ASSERT_TRUE(SettleUntil([&] { return !vc().muteOuputButton->toggleState; }));
  EXPECT_FALSE(essentialsMute.toggleState);
  EXPECT_EQ(listener->clicks, 0);

  // After depopulate the controller's mute closures are gone (the model
  // drops the key's closures of every kind): a change calls nothing.
  vc().depopulate(audioDevices);
  hp->setMute(true);
  Settle(300);
  EXPECT_TRUE(hp->mute().value_or(false));
  EXPECT_FALSE(vc().muteOuputButton->toggleState);
  // The next populate registers them again.
  vc().populate();
  hp->setMute(false);
  Settle(200);
  hp->setMute(true);
  ASSERT_TRUE(SettleUntil([&] { return vc().muteOuputButton->toggleState; }));
  for (const auto& device : audioDevices)
    for (const auto& monitor : Monitors(device)) monitor->setMute(false);
  Settle(200);
}

// Last of the tests with units: the plug-in does not take a unit in again
// after a two-unit system lost B and then A (it keeps a stale slot).
TEST_F(DeviceViewsTest, TwoUnitsGetTwoRowsAndMeterClosuresThatHoldThemWeakly) {
  ASSERT_TRUE(PlugUnits({kMicPreUnit, kAnalogUnit}));
  ws::test::Drain();
  MixerMainContentView& mixer = *content().mixerView->cV;
  ASSERT_EQ(mixer.mixerDeviceViews.size(), 2u);
  const auto& rowA = mixer.mixerDeviceViews[0];
  const auto& rowB = mixer.mixerDeviceViews[1];
  EXPECT_EQ(rowB->frame().origin.x, rowA->frame().size.width + 9);
  ASSERT_FALSE(rowB->channelStrips.empty());
  EXPECT_TRUE(rowB->channelStrips.front()->channelHeader->firstInDevice);
  EXPECT_FALSE(rowA->channelStrips.front()->channelHeader->firstInDevice);
  // The gap is never a subview: it shows the black background.
  EXPECT_EQ(mixer.separatorView->superview(), nullptr);
  IOMainContentView& io = *content().ioView->cV;
  ASSERT_EQ(io.ioDeviceViews.size(), 2u);
  EXPECT_EQ(io.ioDeviceViews[1]->frame().origin.x, io.ioDeviceViews[0]->frame().size.width + 9);

  // One meter closure per unit, k in list order, holding the unit weakly.
  for (int k = 0; k < 2; ++k) {
    const auto& device = audioDevices[static_cast<std::size_t>(k)];
    const auto* closure = device->uiMeterRefreshBlock.target<MeterRefreshClosure>();
    ASSERT_TRUE(closure) << k;
    EXPECT_EQ(closure->k, k);
    EXPECT_EQ(closure->device.lock(), device);
  }
  {
    auto standalone = AudioDevice::create(0x6666);
    const long before = standalone.use_count();
    auto refresh = installMeterProcessing(standalone, 1);
    EXPECT_EQ(standalone.use_count(), before);
    std::weak_ptr<AudioDevice> gone = standalone;
    standalone.reset();
    EXPECT_TRUE(gone.expired());
    refresh();  // a gone unit: nothing
  }
  // The metering objects are enabled; the About window shows both units.
  auto unitA = std::dynamic_pointer_cast<AudioSubDevice>(audioDevices[0]);
  ASSERT_TRUE(unitA && unitA->meteringControl);
  EXPECT_TRUE(unitA->meteringControl->enabled());
  AboutView& about = *vc().aboutWindow->aboutView;
  EXPECT_FALSE(about.unitB->isHidden());
  EXPECT_FALSE(about.hardwareLabelB->isHidden());

  // Unplugging B leaves an offline placeholder: the device views stay and
  // B's strips are covered.
  ASSERT_TRUE(SettleUntil([&] { return !rowB->channelStrips.front()->offline(); }));
  kApp->units[1]->unplug();
  ASSERT_TRUE(SettleUntil([&] { return !rowB->channelStrips.empty() && rowB->channelStrips.front()->offline(); }));
  EXPECT_TRUE(vc().noHardwareView->isHidden());
  EXPECT_FALSE(rowA->channelStrips.front()->offline());
  for (const auto& strip : rowB->channelStrips) EXPECT_TRUE(strip->offline());
}


// A main window larger than its page: beside the page and below it the
// window's own colour shows (RGB 37, 37, 40), not black.
TEST_F(DeviceViewsTest, AMainWindowLargerThanItsPageShowsItsColourBeyondThePage) {
  ASSERT_TRUE(PlugUnits({kMicPreUnit}));
  vc().primaryWindow->setFrame(NSRect(0, 0, 1900, 1100));
  vc().primarySelectMixerView();
  ws::test::Drain();
  const QColor windowColour(37, 37, 40);
  MainWindowView& main = *vc().mainWindowView;
  ASSERT_LT(main.cV->frame().size.height, main.frame().size.height - 20);
  // Below the page, 5 points above the window's bottom.
  const CGFloat nearBottom = main.isFlipped() ? main.frame().size.height - 5 : 5;
  EXPECT_EQ(ws::test::PixelAt(ws::test::Grab(&main), &main, NSPoint(main.frame().size.width / 2, nearBottom)),
            windowColour);
  // Right of the mixer page's last strip.
  MixerMainView& page = *main.cV->mixerView;
  ASSERT_LT(page.cV->frame().size.width, page.frame().size.width - 20);
  const NSPoint beside(page.frame().size.width - 10, page.frame().size.height / 2);
  EXPECT_EQ(ws::test::PixelAt(ws::test::Grab(&page), &page, beside), windowColour);
}

}  // namespace
}  // namespace shelltest::device_views_test
