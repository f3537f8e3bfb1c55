// The LED and status report: what each state of the active unit lights, the
// error flash on the manual clock, and the dark display while the computer
// sleeps.

#include <thread>

#include "RemoteTestSupport.h"
#include "ui/NSNotificationCenter.h"

namespace remotetest {
namespace {

class LEDTest : public RemoteTest {
 protected:
  // The control focus value the control application shows.
  void focus(UInt32 value) { changed(FourCC("AEDs"), value, kGlob, 9); }
};

TEST_F(LEDTest, WithoutAUnitTheReportIsExactlyTheNoDeviceReport) {
  start();
  std::vector<UInt8> expected(64);
  expected[21] = 2;
  EXPECT_EQ(lastReport(), expected);
}

TEST_F(LEDTest, InputsTypesHeadphonesAndMainOfTheFocusedUnit) {
  units({{.mics = 8, .micType = kTypeMic, .hp2 = false}});
  start();
  focus(0);  // input 1, a mic input without phantom power
  auto leds = this->leds();
  EXPECT_EQ(leds.inputs, (std::array<UInt8, 8>{kFocused, kLit, kLit, kLit, kLit, kLit, kLit, kLit}));
  EXPECT_EQ(leds.micType, kFocused);
  EXPECT_EQ(leds.phantomPower, 0);
  EXPECT_EQ(leds.headphone1, kLit);
  EXPECT_EQ(leds.headphone2, 0);  // one headphone output
  EXPECT_EQ(leds.mainOutput, kLit);

  // Phantom power on the focused (and selected) mic input moves its light.
  changed(FourCC("AEph"), 1, kInpt, UnitByte(kUnit0) | 1);
  leds = this->leds();
  EXPECT_EQ(leds.phantomPower, kPhantomFocused);
  EXPECT_EQ(leds.micType, 0);

  // The focus on "HP" while it is muted.
  changed(FourCC("AEm1"), 1, kGlob, UnitByte(kUnit0) | 2);
  focus(8);
  leds = this->leds();
  EXPECT_EQ(leds.headphone1, kFocusedMuted);
  EXPECT_EQ(leds.inputs[0], kLit);
  EXPECT_EQ(leds.phantomPower, kLit);  // the selected input still shows its type

  // One headphone output: the focus one past it lights Main.
  focus(9);
  leds = this->leds();
  EXPECT_EQ(manager->channelSelection[0], 9);
  EXPECT_EQ(leds.mainOutput, kFocused);
  EXPECT_EQ(leds.headphone1, kMuted);
  EXPECT_EQ(leds.headphone2, 0);
  EXPECT_TRUE(leds.wellFormed());
}

TEST_F(LEDTest, TheSelectedAndTheFocusedInputShowTheirTypesSideBySide) {
  units({{.mics = 4}});
  server->setCustomValue<UInt32>(kDevice, FourCC("AErl"), kTypeLine, kInpt, UnitByte(kUnit0) | 3);
  start();
  manager->analogInputSelection[0] = 0;  // input 1, mic
  manager->channelSelection[0] = 2;      // input 3, set to a line level
  manager->updateLEDStatus();
  const auto leds = this->leds();
  EXPECT_EQ(leds.micType, kLit);
  EXPECT_EQ(leds.lineType, kFocused);
  EXPECT_EQ(leds.inputs[2], kFocused);
  EXPECT_EQ(leds.inputs[4], 0);  // a unit of four inputs
}

TEST_F(LEDTest, AFocusedInputWithoutTypeLightsOnlyItsInputByte) {
  units({{.mics = 4}});
  server->setCustomValue<UInt32>(kDevice, FourCC("AErl"), kTypeLine, kInpt, UnitByte(kUnit0) | 1);
  server->remove(kDevice, FourCC("AErl"), kInpt, UnitByte(kUnit0) | 3);
  start();
  manager->analogInputSelection[0] = 0;  // input 1, set to a line level
  manager->channelSelection[0] = 2;      // input 3, whose type does not answer
  manager->updateLEDStatus();
  const auto leds = this->leds();
  EXPECT_EQ(leds.inputs[2], kFocused);
  EXPECT_EQ(leds.lineType, kLit);
  EXPECT_EQ(leds.micType, 0);
  EXPECT_EQ(leds.phantomPower, 0);
  EXPECT_EQ(leds.instrumentType, 0);
}

TEST_F(LEDTest, AMainOutputWithoutMuteValueIsDarkUnlessFocused) {
  units({{.mics = 2, .mainMute = std::nullopt}});
  start();
  focus(0);
  EXPECT_EQ(leds().mainOutput, 0);
  focus(3);
  EXPECT_EQ(leds().mainOutput, kFocused);
}

TEST_F(LEDTest, IndicesOutsideTheirListsLightNothing) {
  units({{.mics = 2}});
  start();
  for (auto [active, selection, channel] : std::vector<std::array<std::int64_t, 3>>{
           {5, 0, 0}, {-1, 0, 0}, {0, 7, 0}, {0, 0, -3}, {0, -2, 1}}) {
    manager->activeDevice = active;
    manager->analogInputSelection[0] = selection;
    manager->channelSelection[0] = channel;
    manager->updateProgrammableLEDsStatus();
    manager->updateLEDStatus();
    EXPECT_TRUE(leds().wellFormed()) << active << " " << selection << " " << channel;
  }
}

TEST_F(LEDTest, TheErrorFlashRunsOnTheProcessClockAndOneRunsAtATime) {
  units({{.mics = 2}});
  start();
  manager->programmableButtons[0] = 1;  // "Toggle Device" with one unit: refused
  const auto mainThread = std::this_thread::get_id();
  remote.clearOutputReports();
  const std::uint64_t t0 = dispatch::HostTimeNanos();
  send(Held({1}));
  send(Held({}));
  ASSERT_TRUE(manager->inErrorState);
  dispatch::WaitUntilQuiet();
  dispatch::AdvanceClock(120 * kMs, 10 * kMs);
  send(Held({1}));  // refused again while the flash runs: no second flash
  send(Held({}));
  dispatch::AdvanceClock(280 * kMs, 10 * kMs);
  EXPECT_TRUE(manager->inErrorState) << "the flash ended off the main thread";
  PumpMainLoop();
  EXPECT_FALSE(manager->inErrorState);

  std::vector<UInt8> lit(64);
  for (std::size_t i = 13; i <= 27; ++i) lit[i] = i == 22 ? 0 : 2;
  std::vector<std::pair<std::uint64_t, std::vector<UInt8>>> flash;
  std::vector<sim::SimulatedRemote::OutputReport> fromMain;
  for (const auto& r : remote.outputReports()) {
    if (r.thread == mainThread)
      fromMain.push_back(r);
    else
      flash.emplace_back((r.hostTime - t0) / kMs, r.bytes);
  }
  ASSERT_EQ(flash.size(), 6u);
  const std::uint64_t times[] = {0, 50, 100, 150, 200, 250};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(flash[i].first, times[i]) << i;
    EXPECT_EQ(flash[i].second, i % 2 == 0 ? lit : RemoteControlManager::allOffReport()) << i;
  }
  // The display comes back at 400 ms, on the main thread.
  ASSERT_FALSE(fromMain.empty());
  EXPECT_EQ((fromMain.back().hostTime - t0) / kMs, 400u);
  EXPECT_EQ(fromMain.back().bytes, manager->ledStatusReport());
}

TEST_F(LEDTest, ARemoteUnpluggedDuringTheFlashMissesItsReportsAndNothingElseChanges) {
  units({{.mics = 2}});
  start();
  run(1);  // refused: the flash starts
  dispatch::WaitUntilQuiet();
  remote.unplug();
  PumpMainLoop();
  EXPECT_TRUE(manager->hidManager->hidDevices.empty());
  const auto before = remote.outputReportCount();
  finishFlash();
  EXPECT_EQ(remote.outputReportCount(), before);
  EXPECT_FALSE(manager->inErrorState);
}

TEST_F(LEDTest, TheDisplayGoesDarkBeforeSleepComesBackAfterWakeAndStaysDarkAfterShutdown) {
  units({{.mics = 2}});
  start();
  const auto state = manager->ledStatusReport();
  auto center = NSWorkspace::sharedWorkspace()->notificationCenter();
  center->postNotificationName(NSWorkspaceWillSleepNotification, nullptr);
  EXPECT_EQ(lastReport(), RemoteControlManager::allOffReport());
  center->postNotificationName("SomethingElse", nullptr);
  EXPECT_EQ(lastReport(), RemoteControlManager::allOffReport());
  center->postNotificationName(NSWorkspaceDidWakeNotification, nullptr);
  EXPECT_EQ(lastReport(), state);

  manager->shutdown();
  EXPECT_EQ(lastReport(), RemoteControlManager::allOffReport());
  const auto count = remote.outputReportCount();
  center->postNotificationName(NSWorkspaceDidWakeNotification, nullptr);
  changed(FourCC("AEm1"), 1, kGlob, UnitByte(kUnit0) | 1);
  turn(1);
  EXPECT_EQ(remote.outputReportCount(), count);
}

}  // namespace
}  // namespace remotetest
