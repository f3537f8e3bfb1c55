// The main road across processes: the audio server runs as a child process
// on a private socket and the test clock, with the plug-in bundle and two
// simulated units; this process is an application, with the device model
// over the socket transport and its main loop pumped by the test.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AudioChannel.h"
#include "AudioDevice.h"
#include "CoreAudioDevicesManager.h"
#include "MonitorControl.h"
#include "ServerProcess.h"
#include "cf/CoreFoundation.h"
#include "dispatch/RunLoop.h"
#include "dispatch/dispatch.h"
#include "hal/AudioHardware.h"
#include "hal/SocketTransport.h"

namespace {

using servertest::ServerProcess;

constexpr std::uint64_t kSecond = 1'000'000'000ull;
// The device property of the unit's phantom-power packets.
constexpr std::uint8_t kInputPhantomPower = 5;

bool WaitFor(const std::function<bool()>& done, int timeoutMs = 10000) {
  return dispatch::RunMainLoopUntil(done, timeoutMs);
}

// Keeps what the devices manager says.
class Watcher : public devicesChangedListener {
 public:
  void devicesAdded(const std::vector<std::shared_ptr<AudioDevice>>& devices,
                    const std::vector<std::shared_ptr<AudioDevice>>& current) override {
    ++added;
    this->current = current;
  }
  void devicesRemoved(const std::vector<std::shared_ptr<AudioDevice>>&,
                      const std::vector<std::shared_ptr<AudioDevice>>& current) override {
    ++removed;
    this->current = current;
  }
  std::optional<std::vector<std::string>> interestModelUIDs() const override {
    return std::nullopt;
  }
  std::shared_ptr<AudioDevice> systemDevice() const {
    for (const auto& device : current)
      if (!device->subDeviceIndex()) return device;
    return nullptr;
  }
  int added = 0;
  int removed = 0;
  std::vector<std::shared_ptr<AudioDevice>> current;
};

class AcrossProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = servertest::MakeTempDir("e2e-server-");
    ASSERT_FALSE(dir_.empty());
    socketPath_ = dir_ + "/s.sock";
    std::filesystem::create_directories(dir_ + "/units");
    ::setenv("MARIVANE_EXTENSIONS_DIR", (dir_ + "/extensions").c_str(), 1);
    hal::SetClientBundleIdentifier("com.marivane.MarivaneControl");
    startServer();
    transport_ = hal::InstallSocketTransport(socketPath_);
    ASSERT_TRUE(WaitFor([&] { return transport_->isConnected(); })) << server_.log();
    // Matching waits two seconds; the units then start up.
    advance(10);
  }
  void TearDown() override {
    hal::SetClientTransport(nullptr);
    transport_.reset();
    server_.kill(SIGKILL);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void startServer() {
    // Two units of one chain; each keeps its settings in a state file, so
    // they outlive the server.
    std::vector<std::string> args{"--socket", socketPath_, "--plugins", E2E_PLUGIN_DIR,
                                  "--state-dir", dir_ + "/state", "--test-clock"};
    for (const char* unit : {"slot1=1,slot2=5,uid=161,chain=0", "slot1=1,slot2=5,uid=178,chain=1"}) {
      args.push_back("--unit");
      args.push_back(std::string(unit) + ",state=" + dir_ + "/units");
    }
    ASSERT_TRUE(server_.start(SERVER_EXECUTABLE, args)) << server_.log();
  }
  // Moves the server's clock on and lets this process's main loop run what
  // arrived.
  void advance(std::uint64_t seconds) {
    ASSERT_EQ(transport_->advanceServerClock(seconds * kSecond), 0) << server_.log();
    pump();
  }
  void pump() {
    for (int quiet = 0; quiet < 3;) quiet = dispatch::RunMainLoopOnce() > 0 ? 0 : quiet + 1;
  }
  std::uint32_t phantomPackets(std::uint32_t unit, std::uint8_t index) {
    std::uint32_t count = 99;
    EXPECT_EQ(transport_->simulatedUnitPacketCount(unit, kInputPhantomPower, index, 0, &count), 0);
    return count;
  }
  std::vector<std::uint8_t> unitSetting(std::uint32_t unit, std::uint8_t property, std::uint8_t index) {
    std::vector<std::uint8_t> data;
    if (transport_->simulatedUnitSetting(unit, property, index, 0, &data) != 0) return {0xEE};
    return data;
  }
  // The first analog input of the unit at `position` with a phantom-power
  // switch.
  static std::shared_ptr<AudioInputChannel> phantomInput(const std::shared_ptr<AudioDevice>& device,
                                                         std::size_t position) {
    if (!device || device->subDevices.size() <= position) return nullptr;
    for (const auto& channel : device->subDevices[position]->inputChannels())
      if (channel->hardwareType == HardwareChannelType::isAnalog && channel->phantomPower()->value()) return channel;
    return nullptr;
  }

  std::string dir_;
  std::string socketPath_;
  ServerProcess server_;
  std::shared_ptr<hal::SocketTransport> transport_;
};

TEST_F(AcrossProcesses, ClientListsTheUnitsLosesThemWithTheServerAndFindsThemAgain) {
  auto watcher = std::make_shared<Watcher>();
  auto manager = CoreAudioDevicesManager::create(std::vector<std::shared_ptr<devicesChangedListener>>{watcher});
  pump();
  auto device = watcher->systemDevice();
  ASSERT_NE(device, nullptr) << server_.log();
  ASSERT_EQ(device->subDevices.size(), 2u);
  std::vector<std::optional<std::string>> uids;
  for (const auto& unit : device->subDevices) uids.push_back(unit->deviceUID()->value());
  EXPECT_NE(uids[0], uids[1]);
  EXPECT_TRUE(uids[0].has_value());
  // The raw lists agree with the model.
  const AudioObjectPropertyAddress devices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  AudioObjectID ids[4] = {};
  UInt32 size = sizeof ids;
  ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &devices, 0, nullptr, &size, ids), 0);
  ASSERT_EQ(size, sizeof(AudioObjectID));
  EXPECT_EQ(ids[0], device->storedObjectID());

  // The server dies: the client hears the device and its units go, without
  // waiting on the dead server.
  const int removedBefore = watcher->removed;
  server_.kill(SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return !transport_->isConnected() && watcher->removed > removedBefore; }));
  EXPECT_EQ(watcher->systemDevice(), nullptr);
  EXPECT_TRUE(watcher->current.empty());
  UInt32 value = 0;
  size = sizeof value;
  const AudioObjectPropertyAddress units{FourCC("APOw"), kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  EXPECT_EQ(AudioObjectGetPropertyData(device->storedObjectID(), &units, 0, nullptr, &size, &value),
            kAudioHardwareNotRunningError)
      << "a dead server answers nothing";

  // It comes back with the same units in the same order.
  const int addedBefore = watcher->added;
  startServer();
  ASSERT_TRUE(WaitFor([&] { return transport_->isConnected(); })) << server_.log();
  advance(10);
  ASSERT_TRUE(WaitFor([&] { return watcher->added > addedBefore && watcher->systemDevice() != nullptr; }))
      << server_.log();
  auto again = watcher->systemDevice();
  ASSERT_EQ(again->subDevices.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(again->subDevices[i]->deviceUID()->value(), uids[i]);
}

TEST_F(AcrossProcesses, TheTestClockMakesAUnitReportAFrontPanelChange) {
  // The unit keeps what it reports; the host sent it nothing for it.
  ASSERT_EQ(transport_->simulatedUnitFrontPanelChange(1, kInputPhantomPower, 2, 0, {1}), 0);
  advance(1);
  EXPECT_EQ(unitSetting(1, kInputPhantomPower, 2), std::vector<std::uint8_t>{1});
  EXPECT_EQ(phantomPackets(1, 2), 0u);
  EXPECT_EQ(transport_->simulatedUnitFrontPanelChange(2, kInputPhantomPower, 2, 0, {1}), kAudioHardwareBadObjectError);
  EXPECT_EQ(transport_->simulatedUnitFrontPanelChange(0, kInputPhantomPower, 2, 0, std::vector<std::uint8_t>(108)),
            kAudioHardwareIllegalOperationError);
  std::uint32_t count = 0;
  EXPECT_EQ(transport_->simulatedUnitPacketCount(2, kInputPhantomPower, 0, 0, &count), kAudioHardwareBadObjectError);
}

}  // namespace
