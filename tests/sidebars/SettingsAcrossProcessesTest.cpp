// The settings sidebars, the insert-label panel and the remote window
// across processes: marivane-audio-server a child on its test clock with
// the simulated microphone and two simulated units, the application's
// delegate and controller in this process over the socket, and
// marivane-helper as another child publishing the talkback sources. The
// picks reach the units as they keep them and as another client reads
// them; marivane-simctl pulls unit B out and its trash button removes it.
// The tests run in order: the last one leaves the system one unit.
#include <algorithm>

#include "../updater/Simctl.h"
#include "CoreAudioSelectionProperties.h"
#include "CoreAudioTripletProperty.h"
#include "DeviceSettingsView.h"
#include "InsertsWindow.h"
#include "RemoteWindow.h"
#include "ServerChildShell.h"
#include "SystemSidebarView.h"
#include "ZelnarModelSelectors.h"
#include "support/HelperProcess.h"
#include "ui/NSUserDefaults.h"

namespace {

using shellchild::SettleUntil;

auto* const kApp = shellchild::AddApp({"slot1=1,slot2=5", "slot1=3,slot2=0,chain=1"}, {"--microphone"});

// Property numbers of the units' settings.
constexpr std::uint8_t kKeyboardVolume = 32, kPeakHold = 33, kOverHold = 34, kMainOutMode = 15, kIdentify = 39,
                       kClockSource = 42, kExternalClockLock = 66, kSPDIFMirrors = 132, kSPDIFReplaces = 133,
                       kInsertLabel = 134;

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

// A pick in a menu button's pop-up, as the user's choice makes it, while
// the clocks move on (the plug-in may pause before it answers).
bool Pick(CustomMenuButton& button, NSInteger index, const std::function<bool()>& done) {
  return Act([&] { button.menuView()->setSelectedIndex(index); }, done);
}

NSInteger IndexOf(CustomMenuButton& button, const std::string& title) {
  const auto& items = button.menuView()->menuItems;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i]->title == title) return static_cast<NSInteger>(i);
  return -1;
}

std::vector<std::string> Titles(CustomMenuButton& button) {
  std::vector<std::string> out;
  for (const auto& item : button.menuView()->menuItems) out.push_back(item->title);
  return out;
}

// The status light's colour as the sidebar draws it.
NSColor Light(SystemSidebar& sidebar) {
  for (const auto& op : ws::test::OpsOfKind(ws::test::Record(&sidebar, false), ws::DrawOp::Kind::FillPath))
    return op.color;
  return NSColor::clearColor();
}

class SettingsAcrossProcesses : public shellchild::ServerChildTest {
 protected:
  void SetUp() override {
    ServerChildTest::SetUp();
    ASSERT_EQ(audioDevices.size(), 2u);
    viewController->primaryWindow->setFrame(NSRect(100, 100, 1200, 623));
    ws::test::Drain();
  }
  void TearDown() override {
    if (helperStarted_) {
      mainqueue::OtherClock() = serverClock_;
      helper_.child().kill(SIGTERM);
      helper_.child().wait();
    }
  }
  // Starts marivane-helper on its test clock, which then moves with the
  // others.
  bool startHelper() {
    if (!helper_.start(HELPER_EXECUTABLE, HELPER_BUNDLE, kApp->server.dir() + "/helper",
                       {{"MARIVANE_AUDIO_SERVER_SOCKET", kApp->server.socket()},
                        {"MARIVANE_HID_BUS_DIR", kApp->server.dir() + "/hid"}}))
      return false;
    helperStarted_ = true;
    serverClock_ = mainqueue::OtherClock();
    mainqueue::OtherClock() = [this](std::uint64_t ns) {
      serverClock_(ns);
      helper_.ok("advance\t" + std::to_string(ns / 1'000'000ull));
    };
    return true;
  }
  // The one-byte setting unit u keeps.
  std::optional<std::uint8_t> unit(std::uint32_t u, std::uint8_t property, std::uint8_t index1 = 0) {
    const auto data = unitSetting(u, property, index1);
    if (data.empty()) return std::nullopt;
    return data.back();
  }
  OSStatus frontPanel(std::uint8_t property, std::uint8_t value) {
    return other().simulatedUnitFrontPanelChange(0, property, 0, 0, {value});
  }
  std::uint32_t packetsToUnitA(std::uint8_t property, std::uint8_t index1 = 0) {
    std::uint32_t n = 0;
    other().simulatedUnitPacketCount(0, property, index1, 0, &n);
    return n;
  }

  helpertest::HelperProcess helper_;
  bool helperStarted_ = false;
  std::function<void(std::uint64_t)> serverClock_;
};

TEST_F(SettingsAcrossProcesses, TheSystemSidebarSetsTheSystem) {
  SystemSidebar& sidebar = *viewController->cV()->systemSidebar;
  ASSERT_TRUE(SettleUntil([&] { return sidebar.statusLabel->stringValue() == "Ready"; }));
  // Without the helper the one talkback source is "none".
  EXPECT_EQ(Titles(*sidebar.talkbackSourceButton), std::vector<std::string>{"none"});
  EXPECT_EQ(sidebar.talkbackSourceButton->drawnCaption(), "none");

  // The helper publishes the interface and the microphone.
  ASSERT_TRUE(startHelper()) << helper_.child().errors();
  CustomMenuButton& source = *sidebar.talkbackSourceButton;
  ASSERT_TRUE(SettleUntil([&] { return Titles(source).size() == 2; }, 20000))
      << helper_.child().errors() << kApp->server.log();
  const auto titles = Titles(source);
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "Marivane I/O"), 1);
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "Simulated Microphone"), 1);
  auto talkbackSource = audioDevices[0]->talkBackSource();
  const NSInteger picked = source.menuView()->selectedIndex() == 0 ? 1 : 0;
  ASSERT_TRUE(Pick(source, picked, [&] { return talkbackSource->selectedIndex() == picked; }));
  const auto sourceIDs = talkbackSource->IDs();
  ASSERT_TRUE(sourceIDs && sourceIDs->size() == 2);
  EXPECT_EQ(readByOtherClient(*talkbackSource->currentIDWrapper()), sourceIDs->at(static_cast<std::size_t>(picked)));
  auto destination = audioDevices[0]->talkBackDestination();
  ASSERT_GT(sidebar.talkbackDestinationButton->menuView()->menuItems.size(), 1u);
  ASSERT_TRUE(Pick(*sidebar.talkbackDestinationButton, 1, [&] { return destination->selectedIndex() == 1; }));
  EXPECT_EQ(readByOtherClient(*destination->currentIDWrapper()), 1u);
  EXPECT_TRUE(helper_.launches().empty());

  // A clock source other than the internal one reaches unit A.
  CustomMenuButton& clock = *sidebar.clockSourceButton;
  ASSERT_GE(clock.menuView()->menuItems.size(), 2u);
  const NSInteger external = clock.menuView()->selectedIndex() == 1 ? 2 : 1;
  const std::uint32_t sent = packetsToUnitA(kClockSource);
  ASSERT_TRUE(Pick(clock, external, [&] {
    return packetsToUnitA(kClockSource) > sent && clock.menuView()->selectedIndex() == external;
  }));

  // 96 kHz: the device's nominal rate as another client reads it.
  CustomMenuButton& rate = *sidebar.sampleRateButton;
  const NSInteger rate96 = IndexOf(rate, "96kHz");
  ASSERT_GE(rate96, 0) << ::testing::PrintToString(Titles(rate));
  ASSERT_TRUE(Pick(rate, rate96, [&] { return rate.drawnCaption() == "96kHz"; }));
  const AudioObjectPropertyAddress nominal{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  Float64 hz = 0;
  EXPECT_TRUE(SettleUntil([&] {
    UInt32 size = sizeof hz;
    return other().getPropertyData(audioDevices[0]->audioObjectID(), nominal, 0, nullptr, &size, &hz) == 0 &&
           hz == 96000.0;
  })) << hz;
  EXPECT_EQ(rate.drawnCaption(), "96kHz");

  // The holds reach both units, the volume keys unit A.
  ASSERT_TRUE(Pick(*sidebar.peakHoldButton, IndexOf(*sidebar.peakHoldButton, "Infinite"),
                   [&] { return unit(0, kPeakHold) == 2 && unit(1, kPeakHold) == 2; }));
  ASSERT_TRUE(Pick(*sidebar.overHoldButton, IndexOf(*sidebar.overHoldButton, "Off"),
                   [&] { return unit(0, kOverHold) == 0 && unit(1, kOverHold) == 0; }));
  const NSInteger headphone = IndexOf(*sidebar.keyboardVolumeButton, "Headphone");
  ASSERT_GE(headphone, 0);
  ASSERT_TRUE(Pick(*sidebar.keyboardVolumeButton, headphone, [&] { return unit(0, kKeyboardVolume) == 0; }));

  // On the external source a lost lock shows "Clock Mismatch" in red, the
  // lock regained "Ready" in green.
  ASSERT_EQ(frontPanel(kExternalClockLock, 0), 0);
  ASSERT_TRUE(SettleUntil([&] { return sidebar.statusLabel->stringValue() == "Clock Mismatch"; }));
  EXPECT_TRUE(ws::test::SameColor(Light(sidebar), 237, 28, 36));
  ASSERT_EQ(frontPanel(kExternalClockLock, 1), 0);
  ASSERT_TRUE(SettleUntil([&] { return sidebar.statusLabel->stringValue() == "Ready"; }));
  EXPECT_TRUE(ws::test::SameColor(Light(sidebar), 57, 181, 74));
}

TEST_F(SettingsAcrossProcesses, UnitPanelsAndTheRemoteReachTheUnitsAndAnOfflineUnitIsRemoved) {
  DeviceSideBar& sidebar = *viewController->cV()->mixerSettingsView;
  ASSERT_EQ(sidebar.deviceSettingsViews.size(), 2u);
  DeviceSettingsView& a = *sidebar.deviceSettingsViews[0];

  // S/PDIF 1-2 of unit A: replaces ID 2, mirrors ID 1.
  for (auto [row, id, property] : {std::tuple{DeviceSettingsView::Replaces12, 2u, kSPDIFReplaces},
                                   std::tuple{DeviceSettingsView::Mirrors12, 1u, kSPDIFMirrors}}) {
    auto triplet = row == DeviceSettingsView::Replaces12 ? a.device->spdifReplaceModule1() : a.device->spdifMirrorsModule1();
    auto ids = triplet->IDs();
    ASSERT_TRUE(ids) << row;
    const auto at = std::find(ids->begin(), ids->end(), id);
    ASSERT_NE(at, ids->end()) << row;
    EXPECT_TRUE(Pick(*a.rowButton(row), at - ids->begin(), [&, property = property] {
      return unit(0, property).has_value() && unit(0, property) == 9;
    })) << row << " " << int(unit(0, property).value_or(255));
  }

  // "3 Speaker Sets": the plug-in pauses before it answers.
  CustomMenuButton& format = *a.mainOutputFormatButton;
  const NSInteger threeSets = IndexOf(format, "3 Speaker Sets");
  ASSERT_GE(threeSets, 0);
  ASSERT_TRUE(Pick(format, threeSets, [&] { return unit(0, kMainOutMode) == 3; }));
  EXPECT_TRUE(SettleUntil([&] { return format.drawnCaption() == "3 Speaker Sets"; }));

  // Identify.
  ASSERT_TRUE(Act([&] { ws::test::Click(a.systemIDButton.get()); }, [&] { return unit(0, kIdentify) == 1; }));

  // Renaming insert 3 sends the label to the unit.
  InsertsView& inserts = *a.insertsWindow->mixerInputView;
  auto labelPackets = [&] {
    std::uint32_t n = 0;
    for (std::uint8_t i = 0; i < 8; ++i) n += packetsToUnitA(kInsertLabel, i);
    return n;
  };
  const std::uint32_t labels = labelPackets();
  ASSERT_TRUE(Act(
      [&] {
        inserts.insertButtonArray[2]->setStringValue("Kick Comp");
        inserts.insertLabelAction(inserts.insertButtonArray[2].get());
      },
      [&] { return inserts.insertButtonArray[2]->stringValue() == "Kick Comp"; }));
  EXPECT_GT(labelPackets(), labels);

  // "Select Speaker Set 1" on remote button A: another client reads 36.
  RemoteView& remote = *viewController->remoteWindow->remoteView;
  const NSInteger select1 = IndexOf(*remote.button_A, "Select Speaker Set 1");
  ASSERT_EQ(select1, 13);
  const UInt32 device = audioDevices[0]->audioObjectID();
  const AudioObjectPropertyAddress buttonA{FourCC("AErb"), kAudioObjectPropertyScopeGlobal, 4};
  ASSERT_TRUE(Pick(*remote.button_A, select1, [&] { return readByOtherClient(device, buttonA) == 36u; }))
      << readByOtherClient(device, buttonA).value_or(999);

  // marivane-simctl pulls unit B out: its panel shows the trash button; a
  // click stores the window state, shows the waiting view and removes the
  // unit; the device views come back with one unit and one panel.
  ASSERT_EQ(updatertest::RunSimctl(kApp->server.socket(), {"unplug", "1"}), 0);
  auto B = [&]() -> DeviceSettingsView& { return *sidebar.deviceSettingsViews.at(1); };
  ASSERT_TRUE(SettleUntil(
      [&] { return sidebar.deviceSettingsViews.size() == 2 && B().deviceStatus == DeviceState::Offline; }, 10000));
  ws::test::Drain();
  EXPECT_FALSE(B().trashDeviceButton->isHidden());
  NSUserDefaults::standardUserDefaults()->removeObjectForKey("masterDictionary");
  bool waitingShown = false;
  ASSERT_TRUE(Act(
      [&] {
        ws::test::Click(B().trashDeviceButton.get());
        waitingShown = !viewController->noHardwareView->isHidden();
      },
      [&] { return audioDevices.size() == 1 && viewController->noHardwareView->isHidden(); }, 30000));
  EXPECT_TRUE(NSUserDefaults::standardUserDefaults()->objectForKey("masterDictionary"));
  EXPECT_TRUE(waitingShown);
  EXPECT_EQ(viewController->cV()->mixerSettingsView->deviceSettingsViews.size(), 1u);
}

}  // namespace
