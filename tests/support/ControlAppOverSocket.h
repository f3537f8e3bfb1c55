#pragma once
// Marivane Control's delegate and controller in the test process, against
// marivane-audio-server as a child process on its test clock: the server
// runs the plug-in with the simulated units its --unit options describe,
// the application reaches it over the socket, offscreen, with private XDG
// directories. The test process's manual clock and the server's move on
// together (SettleUntil); a second connection to the server moves its
// clock, reads what the simulated units keep and reads properties as
// another client would.
//
// A test binary makes one environment (the application starts once per
// process, as in a real one):
//
//   inline auto* const kSystem = appoversocket::AddSystem({"--unit", "slot1=1,slot2=5"}, 1);

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AppDelegate.h"
#include "AppGlobals.h"
#include "AudioDevice.h"
#include "CoreAudioProperty.h"
#include "ServerProcess.h"
#include "SettleWithClock.h"
#include "ViewController.h"
#include "hal/AudioHardware.h"
#include "hal/SocketTransport.h"
#include "tolvierSharedUtilities.h"
#include "ui/Testing.h"

namespace appoversocket {

constexpr std::uint64_t kMs = 1'000'000ull;

using mainqueue::SettleUntil;

inline void Settle(std::uint64_t ms) {
  SettleUntil([] { return false; }, ms);
}

class System : public ::testing::Environment {
 public:
  System(std::vector<std::string> serverOptions, std::size_t units)
      : serverOptions_(std::move(serverOptions)), units_(units) {}

  void SetUp() override {
    dir = servertest::MakeTempDir("control-over-socket-");
    ASSERT_FALSE(dir.empty());
    socket = dir + "/server.sock";
    for (const char* sub : {"/config", "/data", "/run", "/state", "/extensions"})
      std::filesystem::create_directories(dir + sub);
    std::filesystem::permissions(dir + "/run", std::filesystem::perms::owner_all);
    ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    ::setenv("MARIVANE_EXTENSIONS_DIR", (dir + "/extensions").c_str(), 1);

    std::vector<std::string> options{"--socket", socket, "--plugins", E2E_PLUGIN_DIR, "--state-dir",
                                     dir + "/state", "--test-clock"};
    options.insert(options.end(), serverOptions_.begin(), serverOptions_.end());
    ASSERT_TRUE(server.start(SERVER_EXECUTABLE, options)) << server.log();

    ws::test::UseMainBundleUnlessSet(MARIVANE_TEST_MAIN_BUNDLE);
    ws::test::SetUpHeadless();
    hal::SetClientBundleIdentifier("com.marivane.MarivaneControl");
    transport = hal::InstallSocketTransport(socket);
    other = std::make_unique<hal::SocketTransport>(socket);
    for (int i = 0; i < 2000 && !(transport->isConnected() && other->isConnected()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(transport->isConnected() && other->isConnected()) << server.log();
    // From here on every settling step moves the server's clock as well.
    mainqueue::OtherClock() = [this](std::uint64_t ns) {
      other->advanceServerClock(ns);
      if (alsoOnEachStep) alsoOnEachStep(ns);
    };

    appDelegate = std::make_shared<AppDelegate>();
    appDelegate->applicationDidFinishLaunching();
    ASSERT_TRUE(SettleUntil([this] { return showsAllUnits(); }, 90000)) << server.log();
  }

  void TearDown() override {
    // The application's objects go while the window system is still there.
    viewController.reset();
    mainqueue::OtherClock() = nullptr;
    hal::SetClientTransport(nullptr);
    transport.reset();
    other.reset();
    server.kill(SIGTERM);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  bool showsAllUnits() const {
    return viewController && audioDevices.size() == units_ && viewController->noHardwareView->isHidden();
  }

  // The data of the last set packet a simulated unit received for the
  // property and indexes (units count from 0 in --unit order).
  std::optional<std::vector<std::uint8_t>> unitSetting(std::uint32_t unit, std::uint8_t property,
                                                       std::uint8_t index1 = 0, std::uint8_t index2 = 0) {
    std::vector<std::uint8_t> data;
    if (other->simulatedUnitSetting(unit, property, index1, index2, &data) != kAudioHardwareNoError) return std::nullopt;
    return data;
  }
  // Its last byte, as the unit keeps a one-byte setting.
  std::optional<std::uint8_t> unitByte(std::uint32_t unit, std::uint8_t property, std::uint8_t index1 = 0,
                                       std::uint8_t index2 = 0) {
    auto data = unitSetting(unit, property, index1, index2);
    if (!data || data->empty()) return std::nullopt;
    return data->back();
  }
  // A change made on a simulated unit's front panel.
  OSStatus frontPanel(std::uint32_t unit, std::uint8_t property, std::uint8_t index1, std::uint8_t index2,
                      std::vector<std::uint8_t> data) {
    return other->simulatedUnitFrontPanelChange(unit, property, index1, index2, data);
  }

  // A custom 32-bit value as another client reads it: the address a model
  // wrapper reads, with the element given when there is one.
  std::optional<UInt32> otherClientU32(const CoreAudioProperty& property, OptionalUInt32 element = std::nullopt) {
    auto owner = property.owner();
    if (!owner) return std::nullopt;
    const AudioObjectPropertyAddress a =
        owner->audioObjectPropertyAddress(property.selector(), property.scope(), element ? element : property.element());
    return otherClientU32(owner->audioObjectID(), a);
  }
  std::optional<UInt32> otherClientU32(AudioObjectID objectID, const AudioObjectPropertyAddress& a) {
    CFPropertyListRef envelope = nullptr;
    UInt32 size = sizeof envelope;
    if (other->getPropertyData(objectID, a, 0, nullptr, &size, &envelope) != kAudioHardwareNoError || !envelope)
      return std::nullopt;
    UInt32 value = 0, length = 0;
    const bool read = readDataFromCFPropertyList(&envelope, &value, sizeof value, &length) && length == sizeof value;
    CFRelease(envelope);
    return read ? std::optional<UInt32>(value) : std::nullopt;
  }
  // A write of another client (the server moves its clock through any
  // pause the plug-in takes before it answers).
  OSStatus otherClientSetU32(AudioObjectID objectID, const AudioObjectPropertyAddress& a, UInt32 value) {
    CFPropertyListRef envelope = nullptr;
    writeDataToCFPropertyList(&envelope, &value, sizeof value);
    const OSStatus status = other->setPropertyData(objectID, a, 0, nullptr, sizeof envelope, &envelope);
    CFRelease(envelope);
    return status;
  }

  // Runs marivane-simctl against the server to its end: its exit status.
  int simctl(std::vector<std::string> args) {
    servertest::ServerProcess child;
    args.insert(args.begin(), {SIMCTL_EXECUTABLE, "--socket", socket});
    if (!child.launch(args, {}, true)) return -1;
    // It waits for the server, whose clock moves only when asked.
    int status = -1;
    for (int i = 0; i < 1000; ++i) {
      if (::waitpid(child.pid(), &status, WNOHANG) == child.pid()) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      Settle(20);
    }
    return -1;
  }

  std::string dir, socket;
  servertest::ServerProcess server;
  std::shared_ptr<hal::SocketTransport> transport;
  std::unique_ptr<hal::SocketTransport> other;
  // Run on the clock thread after the server's clock moved (another child
  // on a test clock of its own kept in step).
  std::function<void(std::uint64_t)> alsoOnEachStep;

 private:
  std::vector<std::string> serverOptions_;
  std::size_t units_;
};

inline System* AddSystem(std::vector<std::string> serverOptions, std::size_t units) {
  return static_cast<System*>(::testing::AddGlobalTestEnvironment(new System(std::move(serverOptions), units)));
}

}  // namespace appoversocket
