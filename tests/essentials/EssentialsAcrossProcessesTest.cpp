// The Essentials window across processes: the audio server a child on its
// test clock with unit A plugged and unit B not yet, the application's
// delegate and controller in this process over the server's socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AppDelegate.h"
#include "AppGlobals.h"
#include "AudioChannel.h"
#include "AudioDevice.h"
#include "CoreAudioProperty/CoreAudioProperty.h"
#include "CoreAudioSelectionProperties.h"
#include "EssentialsWindow.h"
#include "../support/TestClockServer.h"
#include "SettleWithClock.h"
#include "ViewController.h"
#include "dispatch/RunLoop.h"
#include "hal/AudioHardware.h"
#include "hal/SocketTransport.h"
#include "ui/Testing.h"

// The file's own helpers, apart from those of the other files built with it.
namespace essentials_across_processes_test {
namespace {

using servertest::TestClockServer;

// The suite shares one server child, one transport and one application delegate, all held in
// statics and built once. Setup goes in order: directories and environment, server, transport,
// then the delegate, which launches only after the connection is up. Tests drive everything
// through Settle, since neither process's clock is moved by waiting alone.
class EssentialsAcrossProcesses : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new TestClockServer();
    ASSERT_TRUE(server_->prepare("essentials-server-"));
    dir_ = server_->dir();
    socket_ = server_->socket();
    // These paths lie in the server's own directory, so they vanish with it at teardown.
    for (const char* sub : {"/config", "/data", "/app-state"})
      std::filesystem::create_directories(dir_ + sub);
    ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
    ::setenv("MARIVANE_STATE_DIR", (dir_ + "/app-state").c_str(), 1);
    ::setenv("MARIVANE_EXTENSIONS_DIR", (dir_ + "/extensions").c_str(), 1);
    ws::test::UseMainBundleUnlessSet(MARIVANE_TEST_MAIN_BUNDLE);
    // The second unit starts with plugged=0; it is index 1 in the simulatedUnitSetPlugged calls
    // below. A failed ASSERT leaves only this function, and teardown still runs, which is why
    // teardown tests some pointers for null.
    ASSERT_TRUE(server_->start(SERVER_EXECUTABLE, E2E_PLUGIN_DIR,
                               {"slot1=1,slot2=5,uid=161,chain=0", "slot1=7,slot2=0,uid=162,chain=1,plugged=0"}))
        << server_->log();
    hal::SetClientBundleIdentifier("com.marivane.MarivaneControl");
    transport_ = hal::InstallSocketTransport(socket_);
    ASSERT_TRUE(Settle([] { return transport_->isConnected(); }, 10000));
    // A heap-held shared_ptr ends when teardown deletes it, not at static destruction after main.
    // NSApp gets only the raw pointer, so this owner must outlive that registration.
    delegate_ = new std::shared_ptr<AppDelegate>(std::make_shared<AppDelegate>());
    NSApp->setDelegate(delegate_->get());
    (*delegate_)->applicationDidFinishLaunching();
  }
  static void TearDownTestSuite() {
    if (viewController) viewController->primaryWindow->orderOut(nullptr);
    viewController.reset();
    // Detach the raw delegate pointer before the object behind it is deleted.
    NSApp->setDelegate(nullptr);
    NSApp->setMainMenu(nullptr);
    devicesManager.reset();
    delete delegate_;
    // The window, the device model and the delegate are gone by now, so the transport is taken
    // away last, while the server still runs.
    hal::SetClientTransport(nullptr);
    transport_.reset();
    ws::test::CloseAllWindows();
    if (server_) server_->process().kill(SIGKILL);
    delete server_;  // removes its directory
    server_ = nullptr;
  }

  // Turns the main loop while both clocks move on: this process's manual
  // clock and the server's test clock.
  template <class Done>
  static bool Settle(Done done, std::uint64_t maxMs = 30000) {
    return mainqueue::SettleUntil(
        [&] {
          // The first Settle call waits for the connection itself, so the server's clock is moved
          // only once there is a link to send the request over.
          if (transport_ && transport_->isConnected()) transport_->advanceServerClock(50'000'000ull);
          dispatch::RunMainLoopOnce();
          // Asked after the loop turn, so the condition sees what that turn's callbacks changed.
          return done();
        },
        maxMs);
  }
  static EssentialsView& view() { return *viewController->essentialsWindow->essentialsView; }
  static EssentialsWindow& window() { return *viewController->essentialsWindow; }

  static std::string dir_;
  static std::string socket_;
  static TestClockServer* server_;
  static std::shared_ptr<hal::SocketTransport> transport_;
  static std::shared_ptr<AppDelegate>* delegate_;
};

std::string EssentialsAcrossProcesses::dir_;
std::string EssentialsAcrossProcesses::socket_;
TestClockServer* EssentialsAcrossProcesses::server_ = nullptr;
std::shared_ptr<hal::SocketTransport> EssentialsAcrossProcesses::transport_;
std::shared_ptr<AppDelegate>* EssentialsAcrossProcesses::delegate_ = nullptr;

TEST_F(EssentialsAcrossProcesses, TheWindowFollowsUnitsArrivingAndLeavingAndWritesThroughTheServer) {
  ASSERT_TRUE(Settle([] { return audioDevices.size() == 1 && viewController->noHardwareView->isHidden(); }, 60000))
      << server_->log();
  viewController->displayEssentialsWindow(true);
  ws::test::Drain();
  EssentialsView& v = view();
  EXPECT_EQ(v.channelBlocksA.size(), 8u);
  EXPECT_EQ(window().frame().size.height, 163);
  EXPECT_EQ(v.statusBlock->frame(), NSRect(1, 21, 100, 143));
  EXPECT_EQ(v.scrollView->frame().origin, NSPoint(102, 21));
  // The speaker set block takes one more column: 622 - 521 = 101, the same step as between the two
  // meter blocks below.
  const CGFloat fixed = v.isSpeakerSetBlockHidden() ? 521 : 622;
  EXPECT_EQ(window().minSize(), NSSize(fixed, 163));

  // Unit B arrives: two rows.
  ASSERT_EQ(transport_->simulatedUnitSetPlugged(1, true), 0);
  ASSERT_TRUE(Settle([] { return audioDevices.size() == 2 && viewController->noHardwareView->isHidden(); }, 60000))
      << server_->log();
  // A condition that is never true makes Settle a plain wait of up to 500 ms with both clocks
  // moving, so the layout can catch up with the device count.
  Settle([] { return false; }, 500);
  EXPECT_EQ(window().frame().size.height, 291);
  // Row B sits 129 above row A: 150 - 21. The meter blocks have y 129, not 150, which matches
  // positions counted from the scroll view's origin at y 21.
  EXPECT_EQ(v.statusBlockB->frame().origin, NSPoint(1, 150));
  ASSERT_EQ(v.meterBlocksB.size(), 2u);
  EXPECT_EQ(v.meterBlocksB[0]->frame().origin, NSPoint(0, 129));
  EXPECT_EQ(v.meterBlocksB[1]->frame().origin, NSPoint(101, 129));

  // Unit B leaves: its row is covered.
  ASSERT_EQ(transport_->simulatedUnitSetPlugged(1, false), 0);
  EXPECT_TRUE(Settle([&] { return !v.offlineOverlayB->isHidden(); }, 30000));
  // The overlay starts at x 102, where the scroll view starts, to the right of the status block's
  // origin.
  EXPECT_EQ(v.offlineOverlayB->frame().origin, NSPoint(102, 150));

  // Input 1 as a microphone; a click on its phantom power reaches the
  // unit: another client reads it from the server.
  auto input = audioDevices[0]->inputChannels()[0];
  auto type = input->inputType();
  const auto names = type->selections().value_or(std::vector<std::string>{});
  // The entry is looked up by its title, so the test does not depend on its place in the list.
  // Without a list, names is empty and the ASSERT stops the test before an index is formed.
  const auto mic = std::find(names.begin(), names.end(), "Mic");
  ASSERT_NE(mic, names.end());
  type->setSelectedIndex(static_cast<int>(mic - names.begin()));
  // After the type changes, the wrapper may be null or still have no value; both count as not
  // ready.
  ASSERT_TRUE(Settle([&] { return input->phantomPower() && input->phantomPower()->value().has_value(); }));
  // Start from off, so that the click has to produce 1. Had it been on already, the click would
  // turn it off.
  input->phantomPower()->setValue(false);
  Settle([] { return false; }, 300);
  EssentialsChannelBlock& block = *v.channelBlocksA[0];
  ASSERT_TRUE(Settle([&] { return !block.phantomPowerButton->isHidden(); }));
  ws::test::Click(block.phantomPowerButton.get());
  EXPECT_TRUE(block.phantomPowerButton->toggleState) << "the click turned it on";
  auto* property = dynamic_cast<const CoreAudioProperty*>(input->phantomPower().get());
  ASSERT_TRUE(property);
  const CoreAudioProperty& wrapper = *property;
  auto owner = wrapper.owner();
  ASSERT_TRUE(owner);
  // A second client of the server reads the unit's value.
  hal::SocketTransport second(socket_);
  const AudioObjectPropertyAddress address =
      owner->audioObjectPropertyAddress(wrapper.selector(), wrapper.scope(), wrapper.element());
  std::optional<UInt32> value;
  EXPECT_TRUE(Settle([&] {
    CFTypeRef reply = nullptr;
    UInt32 size = sizeof reply;
    // An error counts as "not yet" and the next turn asks again. The request uses the owner's
    // object ID and address but goes over the second connection, so the answer does not come from
    // this process's model.
    if (second.getPropertyData(owner->audioObjectID(), address, 0, nullptr, &size, &reply) != 0) return false;
    // Holds the reply until this turn returns; data below points into it, so the bytes are copied
    // out before then.
    cf::CFPtr<CFTypeRef> envelope(reply);
    // The value travels as its bytes in an envelope.
    auto data = static_cast<CFDataRef>(ModelEnvelope::EnvelopeValue(envelope.get(), CFDataGetTypeID()));
    UInt32 read = 0;
    if (!data || CFDataGetLength(data) != sizeof read) return false;
    std::memcpy(&read, CFDataGetBytePtr(data), sizeof read);
    // Stored even when it is not 1, so after a timeout the check below shows the last value read.
    value = read;
    return read == 1;
  }, 5000));
  EXPECT_EQ(value, std::optional<UInt32>(1));
  // The button must still be on after the server's clock has moved, not just right after the
  // click.
  EXPECT_TRUE(block.phantomPowerButton->toggleState);
}

}  // namespace
}  // namespace essentials_across_processes_test
