// The settings sidebars, the insert-label panel and the remote assignment
// window in the application, on the in-process audio server with
// simulated units: what the panels show of the plug-in's units and what
// their choices reach on the units. The plug-in keeps a system of two
// units it once saw, so the tests of one unit come first.
#include <algorithm>

#include "AudioChannel.h"
#include "DeviceSettingsView.h"
#include "HoverHelpContentManager.h"
#include "HoverHelpView.h"
#include "InsertsWindow.h"
#include "MainMenu.h"
#include "MonitorControl.h"
#include "RemoteWindow.h"
#include "ShellEnvironment.h"
#include "../support/ClockWorker.h"
#include "SystemSidebarView.h"
#include "ui/KeyCodes.h"
#include "ui/NSUserDefaults.h"

// The file's own helpers, apart from those of the other files built with it.
namespace shelltest::sidebars_test {
namespace {

const std::string kMicPreUnit = "slot1=1,slot2=5";
const std::string kAnalogUnit = "slot1=1,slot2=3";

std::string Text(const NSRect& r) {
  return std::to_string(r.origin.x) + "," + std::to_string(r.origin.y) + " " + std::to_string(r.size.width) + "x" +
         std::to_string(r.size.height);
}
#define EXPECT_FRAME(r, x, y, w, h) EXPECT_EQ((r), NSRect(x, y, w, h)) << Text(r)

class RecordingListener : public NSObject, public CustomButtonListener {
 public:
  void buttonClicked(CustomButton*) override { ++clicks; }
  int clicks = 0;
};

// The application's shell with the snapshot re-checks counted.
class CountingShell : public ShellServices {
 public:
  explicit CountingShell(ShellServices* inner) : inner(inner) {}
  void checkDirtyGUISnapshot() override { ++checks; }
  void setMenuItemState(const std::string& m, const std::string& i, int s) override { inner->setMenuItemState(m, i, s); }
  void keyDown(NSEvent* e) override { inner->keyDown(e); }
  void keyUp(NSEvent* e) override { inner->keyUp(e); }
  HoverHelpScene hoverHelpScene() override { return inner->hoverHelpScene(); }
  std::vector<std::shared_ptr<AudioDevice>> audioDevices() override { return inner->audioDevices(); }
  ShellServices* inner;
  int checks = 0;
};

// The packets of one property the unit received.
std::vector<sim::Packet> PacketsOf(const sim::SimulatedUnit& unit, std::uint8_t property) {
  std::vector<sim::Packet> out;
  for (const auto& p : unit.receivedPackets())
    if (p.property() == property) out.push_back(p);
  return out;
}

std::optional<std::uint8_t> SettingByte(const sim::SimulatedUnit& unit, std::uint8_t property, std::uint8_t index1 = 0) {
  auto data = unit.setting(property, index1);
  if (!data || data->empty()) return std::nullopt;
  return data->front();
}

// A pick in a menu button's pop-up, as the user's choice makes it.
void Pick(CustomMenuButton& button, NSInteger index) { button.menuView()->setSelectedIndex(index); }
// The plug-in pauses a quarter second after a main output format change;
// in process that pause is on this thread, so a helper moves the clock on
// meanwhile.
void PickWhileTheClockMoves(CustomMenuButton& button, NSInteger index) {
  std::atomic<bool> done{false};
  const std::size_t waiters = dispatch::ClockWaiterCount();
  std::thread mover([&] { clockworker::AdvanceWhileAsleep(done, waiters, 50 * kMs, 10 * kMs, 2000 * kMs); });
  Pick(button, index);
  done = true;
  mover.join();
}

NSInteger IndexOf(CustomMenuButton& button, const std::string& title) {
  const auto& items = button.menuView()->menuItems;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i]->title == title) return static_cast<NSInteger>(i);
  return -1;
}

// The title the Hover Help panel shows with the pointer at a view's point.
std::string HelpTitleAt(const NSView& view, NSPoint point) {
  HoverHelpView& help = *viewController->hoverHelpWindow->hoverHelpView;
  const NSRect screen = controls::ScreenRectOf(view);
  const NSPoint p(screen.minX() + point.x, view.isFlipped() ? screen.maxY() - point.y : screen.minY() + point.y);
  help.helpContentManager->checkMouseHoverLocation(viewController->hoverHelpScene(), p);
  return help.helpDisplayTitle->string();
}

using SidebarsInShellTest = ShellTest;

TEST_F(SidebarsInShellTest, AUnitPanelPlacesItsVisibleRowsAndWritesThroughTheModel) {
  ASSERT_TRUE(PlugUnits({kMicPreUnit}));
  ws::test::Drain();
  auto& views = content().mixerSettingsView->deviceSettingsViews;
  ASSERT_EQ(views.size(), 1u);
  DeviceSettingsView& panel = *views[0];
  EXPECT_EQ(panel.frame().origin, NSPoint(0, 0));
  EXPECT_FALSE(panel.header->isHidden());
  EXPECT_EQ(panel.systemIDButton->buttonText(), "Marivane I/O");
  EXPECT_EQ(panel.imageYPos, 30);
  EXPECT_FRAME(panel.systemIDButton->frame(), 11, 56, 108, 16);
  EXPECT_TRUE(panel.trashDeviceButton->isHidden());
  const auto ops = ws::test::Record(&panel, false);
  const auto images = ws::test::OpsOfKind(ops, ws::DrawOp::Kind::Image);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].imageName, "marivane-icon");
  EXPECT_EQ(images[0].rect.origin, NSPoint(19, 30));
  EXPECT_EQ(images[0].fraction, 1.0);

  // Visible rows stand 38 apart under the identify button, each with its
  // label 12 above and one help region; Insert Labels follows.
  const DeviceSettingsView::Row order[] = {DeviceSettingsView::MainOutputFormat, DeviceSettingsView::Replaces12,
                                           DeviceSettingsView::Mirrors12, DeviceSettingsView::Replaces34,
                                           DeviceSettingsView::Mirrors34};
  const char* keys[] = {"MainOutputFormatMenu", "SPDIF12ReplacesMenu", "SPDIF12MirrorsMenu", "SPDIF34ReplacesMenu",
                        "SPDIF34MirrorsMenu"};
  CGFloat y = 94;
  std::vector<std::string> expectedKeys;
  for (int i = 0; i < 5; ++i) {
    CustomMenuButton& button = *panel.rowButton(order[i]);
    EXPECT_EQ(button.isHidden(), panel.rowLabel(order[i])->isHidden());
    if (button.isHidden()) continue;
    EXPECT_FRAME(button.frame(), 11, y, 108, 16);
    EXPECT_EQ(panel.rowLabel(order[i])->frame().origin, NSPoint(0, y - 12));
    expectedKeys.push_back(keys[i]);
    y += 38;
  }
  EXPECT_GE(expectedKeys.size(), 3u);
  ASSERT_FALSE(panel.insertsButton->isHidden());
  EXPECT_TRUE(panel.device->isMicPreUnit());  // the name's rule agrees here
  EXPECT_FRAME(panel.insertsButton->frame(), 11, y, 108, 16);
  EXPECT_EQ(panel.frame().size.height, y + 16 + 10);
  expectedKeys.push_back("InsertLabels");
  expectedKeys.push_back("DeviceIDButton");
  std::vector<std::string> regionKeys;
  for (const auto& region : panel.helpRegions) regionKeys.push_back(region.helpReferenceKey);
  EXPECT_EQ(regionKeys, expectedKeys);
  EXPECT_EQ(panel.helpRegions.front().helpRegion.origin, NSPoint(11, 82));

  // A main output format pick reaches the unit and comes back.
  CustomMenuButton& format = *panel.mainOutputFormatButton;
  const NSInteger threeSets = IndexOf(format, "3 Speaker Sets");
  ASSERT_GE(threeSets, 0);
  PickWhileTheClockMoves(format, threeSets);
  ASSERT_TRUE(SettleUntil([&] { return SettingByte(*kApp->units[0], 15) == 3; }));
  EXPECT_TRUE(SettleUntil([&] { return panel.device->mainOutMode()->selectedIndex() == threeSets; }));
  EXPECT_EQ(format.drawnCaption(), "3 Speaker Sets");

  // Identify: sent once; while the unit reports it on, a click sends none.
  ws::test::Click(panel.systemIDButton.get());
  ASSERT_TRUE(SettleUntil([&] { return SettingByte(*kApp->units[0], 39) == 1; }));
  ASSERT_TRUE(SettleUntil([&] { return panel.device->identify()->value() == true; }));
  kApp->units[0]->clearRecords();
  ws::test::Click(panel.systemIDButton.get());
  Settle(200);
  EXPECT_TRUE(PacketsOf(*kApp->units[0], 39).empty());
}

TEST_F(SidebarsInShellTest, InsertLabelsShowForAPreamplifierAndItsPanelRenamesTheInserts) {
  ASSERT_TRUE(PlugUnits({kMicPreUnit}));
  ws::test::Drain();
  DeviceSettingsView& panel = *content().mixerSettingsView->deviceSettingsViews.at(0);
  auto bound = InsertsView::InsertChannelOf(*panel.device);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound, panel.device->inputChannels().front()) << "the first preamplifier input";
  InsertsWindow& window = *panel.insertsWindow;
  InsertsView& inserts = *window.mixerInputView;
  EXPECT_EQ(inserts.insertButtonArray[2]->stringValue(), "Insert 3");

  // Open: 2 points below the button, left-aligned, key, its own first
  // responder.
  RecordingListener listener;
  panel.insertsButton->listeners.emplace_back(&listener);
  vc().primaryWindow->makeKeyAndOrderFront(nullptr);
  panel.openInsertsWindow();
  ASSERT_TRUE(window.isVisible());
  const NSRect button = controls::ScreenRectOf(*panel.insertsButton);
  EXPECT_FRAME(window.frame(), button.minX(), button.minY() - 175 - 2, 130, 175);
  EXPECT_TRUE(window.isKeyWindow());
  EXPECT_EQ(window.firstResponder(), &window);
  // Losing key status with the pointer over the button leaves it to the
  // button; elsewhere it hides the panel and turns the button off quietly.
  panel.insertsButton->setWithoutNotification(true);
  ws::test::SetMouseLocation(NSPoint(button.midX(), button.midY()));
  window.windowDidResignKey(&window);
  EXPECT_TRUE(window.isVisible());
  panel.openInsertsWindow();
  EXPECT_FALSE(window.isVisible());
  panel.openInsertsWindow();
  panel.insertsButton->setWithoutNotification(true);
  ws::test::SetMouseLocation(NSPoint(button.minX() - 300, button.minY() - 300));
  vc().primaryWindow->makeKeyAndOrderFront(nullptr);
  ws::test::Drain();
  EXPECT_FALSE(window.isVisible());
  EXPECT_FALSE(panel.insertsButton->toggleState);
  EXPECT_EQ(listener.clicks, 0);

  // A rename reaches the unit and the field shows what the plug-in serves.
  kApp->units[0]->clearRecords();
  inserts.insertButtonArray[2]->setStringValue("Kick Comp");
  inserts.insertLabelAction(inserts.insertButtonArray[2].get());
  // Typed over before the change comes back: the field takes the served name.
  inserts.insertButtonArray[2]->setStringValue("typed over");
  ASSERT_TRUE(SettleUntil([&] { return inserts.insertButtonArray[2]->stringValue() == "Kick Comp"; }));
  EXPECT_FALSE(PacketsOf(*kApp->units[0], 134).empty());
  inserts.insertButtonArray[2]->setStringValue("");
  inserts.insertLabelAction(inserts.insertButtonArray[2].get());
  EXPECT_TRUE(SettleUntil([&] { return inserts.insertButtonArray[2]->stringValue() == "Insert 3"; }));
  EXPECT_EQ(inserts.insertButtonArray[1]->stringValue(), "Insert 2");
}

// No preamplifier inputs, no Insert Labels: a unit without the
// preamplifier module, and one with it in the first slot, where it finds
// no analog inputs of that slot to sit under. The unit's name alone would
// show the button for the module alone in the first slot (its name ends
// with the module's code), over a panel with no insert to label.
TEST_F(SidebarsInShellTest, AUnitWithoutPreamplifierInputsHasNoInsertLabels) {
  for (const std::string& description : {kAnalogUnit, std::string("slot1=5,slot2=1"), std::string("slot1=5,slot2=0")}) {
    SCOPED_TRACE(description);
    ASSERT_TRUE(PlugUnits({description}));
    ws::test::Drain();
    DeviceSettingsView& panel = *content().mixerSettingsView->deviceSettingsViews.at(0);
    EXPECT_EQ(panel.device->isMicPreUnit(), description == "slot1=5,slot2=0");
    EXPECT_FALSE(InsertsView::InsertChannelOf(*panel.device));
    EXPECT_TRUE(panel.insertsButton->isHidden());
    for (const auto& region : panel.helpRegions) EXPECT_NE(region.helpReferenceKey, "InsertLabels");
    CGFloat lowest = 0;
    for (int r = 0; r < DeviceSettingsView::kRowCount; ++r)
      if (!panel.rowButton(r)->isHidden()) lowest = std::max(lowest, panel.rowButton(r)->frame().maxY());
    EXPECT_EQ(panel.frame().size.height, lowest + 10);
    ASSERT_TRUE(UnplugAll());
  }
}

TEST_F(SidebarsInShellTest, TheSystemSidebarShowsTheSystemAndItsPicksReachTheUnit) {
  ASSERT_TRUE(PlugUnits({kMicPreUnit}));
  ws::test::Drain();
  SystemSidebar& sidebar = *content().systemSidebar;
  sim::SimulatedUnit& unit = *kApp->units[0];
  ASSERT_TRUE(SettleUntil([&] { return sidebar.statusLabel->stringValue() == "Ready"; }));
  // Without the helper application the one talkback source is "none".
  EXPECT_EQ(sidebar.talkbackSourceButton->menuView()->menuItems.size(), 1u);
  EXPECT_EQ(sidebar.talkbackSourceButton->drawnCaption(), "none");
  EXPECT_FALSE(sidebar.talkbackSourceButton->isHidden());

  Pick(*sidebar.sampleRateButton, IndexOf(*sidebar.sampleRateButton, "96kHz"));
  ASSERT_TRUE(SettleUntil([&] { return sidebar.sampleRateButton->drawnCaption() == "96kHz"; }));
  EXPECT_EQ(audioDevices[0]->sampleRate()->nominalRate()->value(), 96000.0);
  Pick(*sidebar.peakHoldButton, 2);
  Pick(*sidebar.overHoldButton, 0);
  EXPECT_TRUE(SettleUntil([&] { return SettingByte(unit, 33) == 2 && SettingByte(unit, 34) == 0; }));
  EXPECT_EQ(sidebar.peakHoldButton->drawnCaption(), "Infinite");
  const NSInteger headphone = IndexOf(*sidebar.keyboardVolumeButton, "Headphone");
  ASSERT_GE(headphone, 0);
  Pick(*sidebar.keyboardVolumeButton, headphone);
  EXPECT_TRUE(SettleUntil([&] { return SettingByte(unit, 32) == 0; }));
  const NSInteger destination = sidebar.talkbackDestinationButton->menuView()->menuItems.size() > 1 ? 1 : 0;
  Pick(*sidebar.talkbackDestinationButton, destination);
  EXPECT_TRUE(SettleUntil([&] { return audioDevices[0]->talkBackDestination()->selectedIndex() == destination; }));

  // Hover help finds the rows and the units' panels.
  vc().primaryWindow->makeKeyAndOrderFront(nullptr);
  EXPECT_EQ(HelpTitleAt(sidebar, NSPoint(60, 90)), "Clock Source");
  DeviceSettingsView& panel = *content().mixerSettingsView->deviceSettingsViews.at(0);
  EXPECT_EQ(HelpTitleAt(panel, NSPoint(60, 60)), "Identify Unit");

  // A clock-source pick reaches the unit.
  CustomMenuButton& clock = *sidebar.clockSourceButton;
  ASSERT_GE(clock.menuView()->menuItems.size(), 2u);
  // An external source (the first is the internal clock).
  const NSInteger other = clock.menuView()->selectedIndex() == 1 ? 2 : 1;
  unit.clearRecords();
  Pick(clock, other);
  EXPECT_TRUE(SettleUntil([&] { return !PacketsOf(unit, 42).empty(); }));
  EXPECT_TRUE(SettleUntil([&] { return clock.menuView()->selectedIndex() == other; }));
  // The sources carry the unit's names, and the caption the picked one's.
  for (const auto& item : clock.menuView()->menuItems) EXPECT_FALSE(item->title.empty());
  EXPECT_EQ(clock.drawnCaption(), clock.menuView()->menuItems.at(static_cast<std::size_t>(other))->title);
  // On it, a lost lock shows "Clock Mismatch" with a red light; the lock
  // regained, "Ready" with a green one.
  unit.setExternalClockLocked(false);
  EXPECT_TRUE(SettleUntil([&] { return sidebar.statusLabel->stringValue() == "Clock Mismatch"; }));
  auto light = [&] {
    for (const auto& op : ws::test::OpsOfKind(ws::test::Record(&sidebar, false), ws::DrawOp::Kind::FillPath))
      return op.color;
    return NSColor::clearColor();
  };
  EXPECT_TRUE(ws::test::SameColor(light(), 237, 28, 36));
  unit.setExternalClockLocked(true);
  EXPECT_TRUE(SettleUntil([&] { return sidebar.statusLabel->stringValue() == "Ready"; }));
  EXPECT_TRUE(ws::test::SameColor(light(), 57, 181, 74));
}

TEST_F(SidebarsInShellTest, TheRemoteWindowShowsTheDefaultsAndWritesAChoice) {
  ASSERT_TRUE(PlugUnits({kMicPreUnit}));
  ws::test::Drain();
  RemoteWindow& window = *vc().remoteWindow;
  RemoteView& view = *window.remoteView;
  EXPECT_FRAME(view.frame(), 0, 0, 310, 218);
  EXPECT_FRAME(view.remoteWindowTitle->frame(), 0, 6, 310, 218);
  EXPECT_EQ(view.remoteWindowTitle->stringValue(), "Remote Control Assignments");
  const CGFloat xs[] = {20, 90, 160, 230};
  for (int i = 0; i < 4; ++i) {
    EXPECT_FRAME(view.buttons[i]->frame(), xs[i], 50, 60, 30);
    EXPECT_FRAME(view.buttons[4 + i]->frame(), xs[i], 110, 60, 30);
  }
  EXPECT_FRAME(view.controlKnobButton->frame(), 125, 174, 60, 30);
  EXPECT_FRAME(view.closeButton->frame(), 0, 0, 40, 30);
  // The close button lies above every menu button.
  const auto& subviews = view.subviews();
  auto at = [&](const NSView* v) {
    return std::find_if(subviews.begin(), subviews.end(), [&](const auto& s) { return s.get() == v; });
  };
  for (const auto& button : view.buttons) EXPECT_GT(at(view.closeButton.get()), at(button.get()));
  ASSERT_EQ(view.helpRegions.size(), 1u);
  EXPECT_EQ(view.helpRegions[0].helpReferenceKey, "HardwareControlAssignment");
  EXPECT_TRUE(window.isFloatingPanel());
  EXPECT_TRUE(window.isMovableByWindowBackground());

  vc().displayRemoteWindow(true);
  const char* defaults[] = {"Clear Meters",
                            "Dim Speakers",
                            "Toggle Speaker Sets",
                            "Toggle Main Source",
                            "Launch Marivane I/O Control",
                            "Mono Speakers",
                            "Set Main Out to Reference Level",
                            "Momentary Talkback",
                            "Mute All Outputs"};
  for (int k = 0; k < 9; ++k) EXPECT_EQ(view.buttons[k]->menuView()->selectedText, defaults[k]) << k;
  // Hover help walks the main and Essentials windows only: over this panel
  // it describes what lies under it there.
  EXPECT_NE(HelpTitleAt(view, NSPoint(155, 20)), "Remote Assignment");
  EXPECT_EQ(view.button_A->menuView()->menuItems.size(), 39u);

  // "Select Speaker Set 1" on button A: 36 on element 4, as another client
  // reads it.
  Pick(*view.button_A, 13);
  auto reader = AudioDevice::create(audioDevices[0]->audioObjectID());
  EXPECT_TRUE(SettleUntil([&] { return reader->getValue<UInt32>(FourCC("AErb"), 4) == 36u; }));
  EXPECT_EQ(reader->getValue<UInt32>(FourCC("AErb"), 0), 15u);
  // Another client's write shows in the window, shown or not.
  vc().displayRemoteWindow(false);
  EXPECT_EQ(reader->setValue<UInt32>(15u, FourCC("AErb"), 1), 0);
  EXPECT_TRUE(SettleUntil([&] { return view.button_2->menuView()->selectedText == "Clear Meters"; }));
  EXPECT_EQ(reader->setValue<UInt32>(7u, FourCC("AErb"), 1), 0);
  EXPECT_TRUE(SettleUntil([&] { return view.button_2->menuView()->selectedText == "Dim Speakers"; }));

  // Key code 17 released in the window ends talkback.
  vc().displayRemoteWindow(true);
  audioDevices[0]->talkBackOn()->setValue(true);
  ASSERT_TRUE(SettleUntil([&] { return audioDevices[0]->talkBackOn()->value() == true; }));
  window.makeFirstResponder(&view);
  ws::test::KeyUp(kVK_ANSI_T, "t");
  EXPECT_TRUE(SettleUntil([&] { return audioDevices[0]->talkBackOn()->value() == false; }));

  // The close button: the window, the menu item and the toolbar button
  // off, the toolbar button's listeners not told, one snapshot re-check.
  CountingShell counting(vc().shellServices());
  controls::SetShellServices(&counting);
  RecordingListener listener;
  vc().remoteButton->listeners.emplace_back(&listener);
  ws::test::Click(view.closeButton.get());
  controls::SetShellServices(vc().shellServices());
  EXPECT_FALSE(window.isVisible());
  EXPECT_FALSE(vc().remoteButton->toggleState);
  EXPECT_EQ(FindMenuItem("Window", "Remote")->state(), NSControlStateValueOff);
  EXPECT_EQ(listener.clicks, 0);
  EXPECT_EQ(counting.checks, 1);
  // windowWillClose alone checks nothing.
  vc().displayRemoteWindow(true);
  controls::SetShellServices(&counting);
  window.windowWillClose(&window);
  controls::SetShellServices(vc().shellServices());
  EXPECT_EQ(counting.checks, 1);
  EXPECT_FALSE(vc().remoteButton->toggleState);
  vc().displayRemoteWindow(false);
}

// --- Two units (last: the plug-in remembers the system, and a different
// unit B makes it pause on this thread) -------------------------------------

TEST_F(SidebarsInShellTest, TwoUnitsStackTheirPanelsAndTheSidebarSetsTheSystem) {
  ASSERT_TRUE(PlugUnits({kAnalogUnit, kMicPreUnit}));
  ws::test::Drain();
  DeviceSideBar& sidebar = *content().mixerSettingsView;
  ASSERT_EQ(sidebar.deviceSettingsViews.size(), 2u);
  DeviceSettingsView& a = *sidebar.deviceSettingsViews[0];
  DeviceSettingsView& b = *sidebar.deviceSettingsViews[1];
  EXPECT_EQ(a.systemIDButton->buttonText(), "A Marivane I/O");
  EXPECT_EQ(b.systemIDButton->buttonText(), "B Marivane I/O");
  EXPECT_FALSE(a.header->isHidden());
  EXPECT_TRUE(b.header->isHidden());
  EXPECT_EQ(b.imageYPos, 16);
  EXPECT_FRAME(b.systemIDButton->frame(), 11, 42, 108, 16);
  EXPECT_EQ(b.frame().origin.y, a.frame().size.height);
  // A third panel goes below the second.
  auto third = std::make_shared<DeviceSettingsView>(NSZeroRect);
  third->populate(audioDevices[1]);
  sidebar.deviceSettingsViews.push_back(third);
  sidebar.addSubview(third);
  sidebar.layout();
  EXPECT_EQ(third->frame().origin.y, a.frame().size.height + b.frame().size.height);
  third->removeFromSuperview();
  sidebar.deviceSettingsViews.pop_back();

  // The system sidebar of unit A sets the whole system.
  SystemSidebar& system = *content().systemSidebar;
  Pick(*system.peakHoldButton, 0);
  EXPECT_TRUE(SettleUntil([&] { return SettingByte(*kApp->units[0], 33) == 0 && SettingByte(*kApp->units[1], 33) == 0; }));
  EXPECT_EQ(audioDevices[0]->peakHoldMode(), audioDevices[1]->peakHoldMode());
}

TEST_F(SidebarsInShellTest, AnOfflineUnitIsCoveredAndItsTrashRemovesIt) {
  ASSERT_TRUE(PlugUnits({kAnalogUnit, kMicPreUnit}));
  Settle(2000);
  DeviceSideBar& sidebar = *content().mixerSettingsView;
  ASSERT_EQ(sidebar.deviceSettingsViews.size(), 2u);
  // Unit B's panel as the sidebar holds it now.
  auto B = [&]() -> DeviceSettingsView& { return *sidebar.deviceSettingsViews.at(1); };
  auto bOffline = [&] {
    return sidebar.deviceSettingsViews.size() == 2 && B().deviceStatus == DeviceState::Offline;
  };
  auto bOnline = [&] {
    return audioDevices.size() == 2 && sidebar.deviceSettingsViews.size() == 2 &&
           B().deviceStatus == DeviceState::Online && vc().noHardwareView->isHidden();
  };
  // A rebuild of the panels takes an open insert-label panel off the
  // screen with the panel it belongs to.
  B().openInsertsWindow();
  ASSERT_TRUE(B().insertsWindow->isVisible());
  std::shared_ptr<InsertsWindow> dropped = B().insertsWindow;
  sidebar.populate();
  EXPECT_FALSE(dropped->isVisible());
  B().openInsertsWindow();
  B().insertsButton->setWithoutNotification(true);
  ASSERT_TRUE(B().insertsWindow->isVisible());
  std::shared_ptr<InsertsWindow> opened = B().insertsWindow;

  kApp->units[1]->unplug();
  ASSERT_TRUE(SettleUntil(bOffline));
  ws::test::Drain();
  DeviceSettingsView& b = B();
  EXPECT_FALSE(b.trashDeviceButton->isHidden());
  // The trash sits at the right end of the identify button's usual place,
  // and the button gives that room up: neither its name nor its box lies
  // under the trash, and the name still fits.
  EXPECT_FRAME(b.trashDeviceButton->frame(), 97, b.imageYPos + 23, 22, 22);
  EXPECT_FRAME(b.systemIDButton->frame(), 11, b.imageYPos + 26, 84, 16);
  EXPECT_LT(b.systemIDButton->frame().maxX(), b.trashDeviceButton->frame().minX());
  {
    NSStringAttributes caption;
    caption.font = b.systemIDButton->font;
    const CGFloat width = NSString::sizeWithAttributes(b.systemIDButton->buttonText(), caption).width;
    EXPECT_EQ(b.systemIDButton->buttonText(), "B Marivane I/O");
    EXPECT_LE(width, b.systemIDButton->frame().size.width - 4);
  }
  EXPECT_EQ(b.helpRegions.front().helpReferenceKey, "TrashDeviceButton");
  EXPECT_EQ(b.helpRegions.back().helpReferenceKey, "DeviceIDButton");
  EXPECT_TRUE(b.systemIDButton->offline());
  EXPECT_TRUE(b.insertsButton->offline());
  for (int r = 0; r < DeviceSettingsView::kRowCount; ++r) {
    EXPECT_TRUE(b.rowButton(r)->offline());
    EXPECT_EQ(b.rowLabel(r)->alphaValue(), 0.25);
  }
  EXPECT_FALSE(opened->isVisible()) << "the insert-label panel closes";
  EXPECT_FALSE(b.insertsButton->toggleState) << "losing the keys turned its opener off";
  const auto images = ws::test::OpsOfKind(ws::test::Record(&b, false), ws::DrawOp::Kind::Image);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].fraction, 0.25);

  // Back online: the covers go, the trash hides.
  kApp->units[1]->plug();
  ASSERT_TRUE(SettleUntil(bOnline, 60000));
  EXPECT_TRUE(B().trashDeviceButton->isHidden());
  EXPECT_FALSE(B().systemIDButton->offline());
  EXPECT_EQ(B().systemIDButton->frame().size, NSSize(108, 16)) << "the identify button has its width back";
  EXPECT_EQ(B().rowLabel(0)->alphaValue(), 1.0);

  // A trash click that removes nothing (the unit is present) brings the
  // device view back at once.
  B().buttonClicked(B().trashDeviceButton.get());
  EXPECT_TRUE(vc().noHardwareView->isHidden());
  EXPECT_EQ(audioDevices.size(), 2u);

  // Offline again: the click stores the window state, shows the waiting
  // view and removes the unit; the device views return with one panel.
  kApp->units[1]->unplug();
  ASSERT_TRUE(SettleUntil(bOffline));
  ws::test::Drain();
  NSUserDefaults::standardUserDefaults()->removeObjectForKey("masterDictionary");
  ws::test::Click(B().trashDeviceButton.get());
  EXPECT_TRUE(NSUserDefaults::standardUserDefaults()->objectForKey("masterDictionary"));
  EXPECT_FALSE(vc().noHardwareView->isHidden());
  ASSERT_TRUE(SettleUntil([&] { return audioDevices.size() == 1 && vc().noHardwareView->isHidden(); }, 30000));
  EXPECT_EQ(sidebar.deviceSettingsViews.size(), 1u);
}

// A chain of three: each panel goes by its unit's letter.
TEST_F(SidebarsInShellTest, ThreeUnitsEachGoByTheirOwnLetter) {
  ASSERT_TRUE(PlugUnits({kAnalogUnit, kMicPreUnit, kAnalogUnit}));
  ws::test::Drain();
  DeviceSideBar& sidebar = *content().mixerSettingsView;
  ASSERT_EQ(sidebar.deviceSettingsViews.size(), 3u);
  std::vector<std::string> captions;
  for (const auto& panel : sidebar.deviceSettingsViews) captions.push_back(panel->systemIDButton->buttonText());
  EXPECT_EQ(captions, (std::vector<std::string>{"A Marivane I/O", "B Marivane I/O", "C Marivane I/O"}));
}

}  // namespace
}  // namespace shelltest::sidebars_test

#undef EXPECT_FRAME
