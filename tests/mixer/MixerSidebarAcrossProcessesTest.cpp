// The mixer page's label column across processes: the audio server runs as
// a child process on a private socket and its test clock with one unit;
// this process holds the device model over the socket and the column
// offscreen. A Pre toggle's click reaches the unit's kept setting.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AppGlobals.h"
#include "AudioDevice.h"
#include "CoreAudioDevicesManager.h"
#include "CoreAudioMixPreFaderBool.h"
#include "MixerLabelView.h"
#include "ServerProcess.h"
#include "../support/TestClockServer.h"
#include "UnitsWatcher.h"
#include "dispatch/RunLoop.h"
#include "hal/AudioHardware.h"
#include "hal/SocketTransport.h"
#include "ui/Testing.h"

namespace {


constexpr std::uint64_t kSecond = 1'000'000'000ull;
// The unit's setting of a mixer's pre-fader flag (the mixer in index 1).
constexpr std::uint8_t kMixerPreFader = 144;

class MixerAcrossProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    ws::test::UseMainBundleUnlessSet(MARIVANE_TEST_MAIN_BUNDLE);
    ws::test::SetUpHeadless();
    ASSERT_TRUE(server_.start(SERVER_EXECUTABLE, E2E_PLUGIN_DIR, {"slot1=1,slot2=5,uid=161,chain=0"}, "mixer-sidebar-"))
        << server_.log();
    ::setenv("MARIVANE_EXTENSIONS_DIR", (server_.dir() + "/extensions").c_str(), 1);
    hal::SetClientBundleIdentifier("com.marivane.MarivaneControl");
    transport_ = hal::InstallSocketTransport(server_.socket());
    ASSERT_TRUE(waitFor([&] { return transport_->isConnected(); })) << server_.log();
    advance(10);
    manager_ = CoreAudioDevicesManager::create(std::vector<std::shared_ptr<devicesChangedListener>>{units_});
    ASSERT_TRUE(waitFor([&] { return !units_->current.empty(); })) << server_.log();
    audioDevices = units_->current;
  }
  void TearDown() override {
    audioDevices.clear();
    ws::test::CloseAllWindows();
    manager_.reset();
    hal::SetClientTransport(nullptr);
    transport_.reset();
    server_.stop();
  }

  // Waits, in steps of the server's clock, for what the server sends this
  // process (see servertest::WaitWithServerClock).
  bool waitFor(const std::function<bool()>& done) {
    return servertest::WaitWithServerClock(*transport_, done, [] { ws::test::Drain(); });
  }
  // Moves the server's clock on and lets what it sent arrive.
  void advance(std::uint64_t seconds) {
    ASSERT_EQ(transport_->advanceServerClock(seconds * kSecond), 0) << server_.log();
    for (int quiet = 0; quiet < 3;) quiet = dispatch::RunMainLoopOnce() > 0 ? 0 : quiet + 1;
    ws::test::Drain();
  }
  std::vector<std::uint8_t> setting(std::uint8_t property, std::uint8_t index) {
    std::vector<std::uint8_t> data;
    if (transport_->simulatedUnitSetting(0, property, index, 0, &data) != 0) return {0xEE};
    return data;
  }

  servertest::TestClockServer server_;
  std::shared_ptr<hal::SocketTransport> transport_;
  std::shared_ptr<testsupport::UnitsWatcher> units_ = std::make_shared<testsupport::UnitsWatcher>();
  std::shared_ptr<CoreAudioDevicesManager> manager_;
};

TEST_F(MixerAcrossProcesses, PreOfMixer3OffReachesTheUnit) {
  auto sidebar = std::make_shared<MixerSidebar>();
  auto window = ws::test::HostWindow(sidebar, NSSize(74, 800), true);
  sidebar->setFrameSize(NSSize(74, 800));
  sidebar->populate();
  ASSERT_EQ(sidebar->preButtons.size(), 4u);
  // "Mixer 3" is mixer 2.
  ASSERT_EQ(sidebar->mixerLabels[1]->string(), "Mixer 3");
  SquareCircleButton& pre = *sidebar->preButtons[1];
  const auto& flag = audioDevices[0]->mixerPreFaders().at(2);

  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    if (pre.toggleState == on) ws::test::Click(&pre);
    ws::test::Click(&pre);
    ASSERT_EQ(pre.toggleState, on);
    advance(1);
    EXPECT_EQ(setting(kMixerPreFader, 2), std::vector<std::uint8_t>{static_cast<std::uint8_t>(on)});
    EXPECT_TRUE(waitFor([&] { return flag->value() == on; }));
  }
  // The unit's own change reaches the toggle.
  ASSERT_EQ(transport_->simulatedUnitFrontPanelChange(0, kMixerPreFader, 2, 0, {1}), 0);
  advance(1);
  EXPECT_TRUE(waitFor([&] { return pre.toggleState; }));
}

}  // namespace
