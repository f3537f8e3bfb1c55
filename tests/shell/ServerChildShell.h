#pragma once
// The control application in the test process against marivane-audio-server
// as a child process on its test clock: the application's controller, views
// and model live here (window system offscreen, manual clock, private XDG
// directories), every property call crosses the socket. SettleUntil moves
// this process's clock and the server's in step; the units are the server's
// simulated units (--unit descriptions, chain order). A second connection
// moves the server's clock (so that nothing the application waits for in the
// server waits behind its own calls) and reads what the plug-in holds as any
// other client would.
//
// A test program makes the environment once, with its units:
//   const auto* const kApp = shellchild::AddApp({"slot1=1,slot2=5"});
// Its targets define SERVER_EXECUTABLE, E2E_PLUGIN_DIR and
// MARIVANE_TEST_MAIN_BUNDLE.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/SettleWithClock.h"
#include "../support/TestClockServer.h"
#include "AppDelegate.h"
#include "AppGlobals.h"
#include "AudioDevice.h"
#include "CoreAudioProperty/CoreAudioProperty.h"
#include "ViewController.h"
#include "cf/CoreFoundation.h"
#include "dispatch/Clock.h"
#include "hal/AudioHardware.h"
#include "hal/SocketTransport.h"
#include "ui/Testing.h"

namespace shellchild {

constexpr std::uint64_t kMs = 1'000'000ull;

using mainqueue::SettleUntil;

// Moves both clocks on by ms.
inline void Settle(std::uint64_t ms) {
  SettleUntil([] { return false; }, ms);
}

class App : public ::testing::Environment {
 public:
  explicit App(std::vector<std::string> units, std::vector<std::string> options = {})
      : units_(std::move(units)), options_(std::move(options)) {}

  void SetUp() override {
    ASSERT_TRUE(server.start(SERVER_EXECUTABLE, E2E_PLUGIN_DIR, units_, "shell-child-", options_)) << server.log();
    for (const std::string& setting : server.controlAppEnvironment()) {
      const auto equals = setting.find('=');
      ::setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
    }
    ws::test::UseMainBundleUnlessSet(MARIVANE_TEST_MAIN_BUNDLE);
    ws::test::SetUpHeadless();
    hal::SetClientBundleIdentifier("com.marivane.MarivaneControl");
    transport = hal::InstallSocketTransport(server.socket());
    other = std::make_unique<hal::SocketTransport>(server.socket());
    for (int i = 0; i < 1000 && !(transport->isConnected() && other->isConnected()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(transport->isConnected() && other->isConnected()) << server.log();
    mainqueue::OtherClock() = [clock = other.get()](std::uint64_t nanoseconds) {
      clock->advanceServerClock(nanoseconds);
    };
    delegate = std::make_shared<AppDelegate>();
    delegate->applicationDidFinishLaunching();
    std::size_t plugged = 0;
    for (const std::string& unit : units_) plugged += unit.find("plugged=0") == std::string::npos ? 1 : 0;
    // Matching waits two seconds; the units then start up, in long steps
    // (a third of the round trips). The application takes one turn a step,
    // so the start-up then spends more of the clock (the bound allows for
    // it).
    ASSERT_TRUE(SettleUntil([&] { return audioDevices.size() == plugged && viewController->noHardwareView->isHidden(); },
                            120000, 250))
        << server.log();
  }
  void TearDown() override {
    // The application's objects go while the window system and the
    // server are still there.
    viewController.reset();
    mainqueue::OtherClock() = nullptr;
    hal::SetClientTransport(nullptr);
    transport.reset();
    other.reset();
    server.stop();
  }

  servertest::TestClockServer server;
  std::shared_ptr<hal::SocketTransport> transport;  // the application's
  std::unique_ptr<hal::SocketTransport> other;      // a second client

 private:
  std::vector<std::string> units_;
  std::vector<std::string> options_;
};

inline App* gApp = nullptr;

// `options`: further options of the server (--microphone).
inline App* AddApp(std::vector<std::string> units, std::vector<std::string> options = {}) {
  gApp = new App(std::move(units), std::move(options));
  ::testing::AddGlobalTestEnvironment(gApp);
  return gApp;
}

class ServerChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(viewController);
    ASSERT_FALSE(audioDevices.empty());
  }
  ViewController& vc() { return *viewController; }
  MainWindowContentView& content() { return *viewController->cV(); }
  hal::SocketTransport& other() { return *gApp->other; }

  // The wrapper's property (a custom property of the plug-in, which
  // comes in an envelope) as the second client reads it.
  std::optional<UInt32> readByOtherClient(const CoreAudioProperty& wrapper) {
    auto owner = wrapper.owner();
    if (!owner) return std::nullopt;
    return readByOtherClient(owner->audioObjectID(),
                             owner->audioObjectPropertyAddress(wrapper.selector(), wrapper.scope(), wrapper.element()));
  }
  // A custom property's 32-bit value at an address as the second client
  // reads it.
  std::optional<UInt32> readByOtherClient(AudioObjectID objectID, const AudioObjectPropertyAddress& address) {
    CFTypeRef envelope = nullptr;
    UInt32 size = sizeof envelope;
    if (other().getPropertyData(objectID, address, 0, nullptr, &size, &envelope) != 0 || !envelope)
      return std::nullopt;
    cf::CFPtr<CFTypeRef> held(envelope);
    auto data = static_cast<CFDataRef>(ModelEnvelope::EnvelopeValue(envelope, CFDataGetTypeID()));
    UInt32 value = 0;
    if (!data || CFDataGetLength(data) < static_cast<CFIndex>(sizeof value)) return std::nullopt;
    std::memcpy(&value, CFDataGetBytePtr(data), sizeof value);
    return value;
  }
  // What simulated unit `unit` keeps for a device property: the data of
  // the last set packet it received (empty: none).
  std::vector<std::uint8_t> unitSetting(std::uint32_t unit, std::uint8_t property, std::uint8_t index1,
                                        std::uint8_t index2 = 0) {
    std::vector<std::uint8_t> data;
    if (other().simulatedUnitSetting(unit, property, index1, index2, &data) != 0) data.clear();
    return data;
  }
};

}  // namespace shellchild
