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

#include "../support/PlugInServer.h"
#include "MainLoopThread.h"
#include "hal/AudioHardware.h"
#include "hal/AudioServer.h"
#include "simulator/SimulatedUnit.h"

namespace {

constexpr std::uint64_t kMs = 1'000'000ull;
const auto* const kMainLoop = ::testing::AddGlobalTestEnvironment(new MainLoopThread);

// The played value of a ring frame: exact in both sample formats.
float Signal(SInt64 ringFrame) {
  const SInt64 m = ((ringFrame % 4096) + 4096) % 4096;
  return static_cast<float>(m + 1) / 8192.0f;
}

struct Client {
  UInt32 latencyIn = 0;
  UInt32 latencyOut = 0;
  std::mutex mutex;
  long matched = 0;
  long mismatched = 0;
  long cycles = 0;
};

OSStatus Proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp* inputTime,
              AudioBufferList* output, const AudioTimeStamp* outputTime, void* data) {
  auto* client = static_cast<Client*>(data);
  std::lock_guard<std::mutex> lock(client->mutex);
  ++client->cycles;
  if (output != nullptr && output->mNumberBuffers > 0 && output->mBuffers[0].mData != nullptr) {
    const AudioBuffer& b = output->mBuffers[0];
    auto* samples = static_cast<float*>(b.mData);
    const UInt32 channels = b.mNumberChannels;
    const UInt32 frames = b.mDataByteSize / (4 * channels);
    const auto first = static_cast<SInt64>(outputTime->mSampleTime) - client->latencyOut;
    for (UInt32 i = 0; i < frames; ++i) {
      samples[i * channels] = Signal(first + i);
      if (channels > 1) samples[i * channels + 1] = -Signal(first + i);
    }
  }
  if (input != nullptr && input->mNumberBuffers > 0 && input->mBuffers[0].mData != nullptr) {
    const AudioBuffer& b = input->mBuffers[0];
    const auto* samples = static_cast<const float*>(b.mData);
    const UInt32 channels = b.mNumberChannels;
    const UInt32 frames = b.mDataByteSize / (4 * channels);
    const auto first = static_cast<SInt64>(inputTime->mSampleTime) + client->latencyIn;
    for (UInt32 i = 0; i < frames && channels > 1; ++i) {
      const float left = samples[i * channels];
      if (left == 0.0f) continue;  // not played yet
      if (left == Signal(first + i) && samples[i * channels + 1] == -Signal(first + i)) {
        ++client->matched;
      } else {
        ++client->mismatched;
      }
    }
  }
  return 0;
}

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

  Client client;
  client.latencyIn = Latency(device, kAudioObjectPropertyScopeInput);
  client.latencyOut = Latency(device, kAudioObjectPropertyScopeOutput);
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(device, &Proc, &client, &proc), 0);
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
