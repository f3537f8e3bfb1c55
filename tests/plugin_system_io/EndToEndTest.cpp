// End to end in process: the built plug-in bundle in the audio server with
// a simulated unit that loops its playback ring back to its record ring. A
// client plays a signal that follows the ring's frames and reads the same
// samples back on the record side, moved by the device's latencies.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "../support/LoopbackSignal.h"
#include "../support/PlugInServer.h"
#include "MainLoopThread.h"
#include "hal/AudioHardware.h"
#include "hal/AudioServer.h"
#include "simulator/SimulatedUnit.h"

namespace {

constexpr std::uint64_t kMs = 1'000'000ull;
const auto* const kMainLoop = ::testing::AddGlobalTestEnvironment(new MainLoopThread);

UInt32 Latency(AudioObjectID device, AudioObjectPropertyScope scope) {
  const AudioObjectPropertyAddress a{kAudioDevicePropertyLatency, scope, 0};
  UInt32 value = 0;
  UInt32 size = sizeof value;
  AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &value);
  return value;
}

class EndToEnd : public plugin_server::PlugInServerTest {
 protected:
  EndToEnd() : PlugInServerTest("sysio-e2e") {}
};

TEST_F(EndToEnd, PlaybackThroughALoopedBackUnitComesBackAfterTheDeviceLatency) {
  sim::UnitConfig config;
  config.moduleTypes = {1, 1};
  config.loopBack = true;
  unit = std::make_unique<sim::SimulatedUnit>(config);
  unit->plug();
  run(10000);
  const std::vector<AudioObjectID> shown = devices();
  ASSERT_EQ(shown.size(), 1u);
  const AudioObjectID device = shown[0];

  loopback::LoopClient client;
  client.latencyIn = Latency(device, kAudioObjectPropertyScopeInput);
  client.latencyOut = Latency(device, kAudioObjectPropertyScopeOutput);
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(device, &loopback::LoopClient::Proc, &client, &proc), 0);
  ASSERT_EQ(AudioDeviceStart(device, proc), 0);
  run(1000);
  EXPECT_EQ(AudioDeviceStop(device, proc), 0);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(device, proc), 0);

  std::lock_guard<std::mutex> lock(client.mutex);
  EXPECT_GT(client.cycles, 10);
  EXPECT_GT(client.matched, 4096) << "samples that came back";
  EXPECT_EQ(client.mismatched, 0);
}

}  // namespace
