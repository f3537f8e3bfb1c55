#pragma once
// The built plug-in bundle in the in-process audio server, with a state
// directory of its own and the control application as the client, for
// tests that plug simulated units in and talk to the server as a client.
// The target names the bundle in ZELNAR_PLUGIN_BUNDLE_DIR.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "InProcessServer.h"
#include "dispatch/Clock.h"
#include "hal/AudioHardware.h"
#include "hal/AudioServer.h"
#include "simulator/SimulatedUnit.h"
#include "ProcessDirectory.h"

namespace plugin_server {

class PlugInServerTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kMs = 1'000'000ull;

  // stateName: the state directory's name in the temporary directory.
  explicit PlugInServerTest(std::string stateName) : stateName_(std::move(stateName)) {}

  void SetUp() override {
    stateDir = testsupport::FreshProcessDirectory(stateName_);
    setenv("MARIVANE_STATE_DIR", stateDir.c_str(), 1);
    const InProcessServer started = StartInProcessServer(stateDir.string(), ZELNAR_PLUGIN_BUNDLE_DIR);
    server = started.server;
    ASSERT_TRUE(started.loaded);
    transport = started.transport;
  }
  void TearDown() override {
    hal::SetClientTransport(nullptr);
    unit.reset();
    run(3000);
    server.reset();
    std::filesystem::remove_all(stateDir);
  }
  // Moves the manual clock on by `ms` milliseconds, in steps of 10 ms.
  void run(std::uint64_t ms) { dispatch::AdvanceClock(ms * kMs, 10 * kMs); }

  // The system's devices, as a client sees them.
  std::vector<AudioObjectID> devices() {
    const AudioObjectPropertyAddress a{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
    std::vector<AudioObjectID> ids(16);
    UInt32 size = static_cast<UInt32>(ids.size() * sizeof(AudioObjectID));
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids.data()) != 0) return {};
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
  }

  std::filesystem::path stateDir;
  std::shared_ptr<hal::AudioServer> server;
  std::shared_ptr<void> transport;
  std::unique_ptr<sim::SimulatedUnit> unit;

 private:
  std::string stateName_;
};

}  // namespace plugin_server
