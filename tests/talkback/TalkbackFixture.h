#pragma once
// The plug-in bundle and the simulated microphone in the in-process audio
// server, one simulated unit, the main loop on a thread of its own and the
// manual clock: what the play-through and the talkback controller run on.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../support/InProcessServer.h"
#include "../support/TalkbackSignals.h"
#include "../support/ProcessDirectory.h"
#include "dispatch/Clock.h"
#include "dispatch/dispatch.h"
#include "hal/AudioHardware.h"
#include "hal/AudioServer.h"
#include "simulator/SimulatedMicrophone.h"
#include "simulator/SimulatedUnit.h"

namespace talkback_test {

constexpr std::uint64_t kMs = 1'000'000ull;

// Runs fn on the main thread and waits for it.
inline void OnMain(const std::function<void()>& fn) {
  dispatch_sync(dispatch_get_main_queue(), [&] { fn(); });
}

inline std::string NameOf(AudioObjectID object) {
  const AudioObjectPropertyAddress a{kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0};
  CFStringRef name = nullptr;
  UInt32 size = sizeof name;
  if (AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, &name) != 0 || !name) return {};
  std::string text = cf::ToStdString(name);
  CFRelease(name);
  return text;
}

template <typename T>
T Read(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope, T fallback) {
  const AudioObjectPropertyAddress a{selector, scope, 0};
  T value{};
  UInt32 size = sizeof value;
  return AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, &value) == 0 ? value : fallback;
}

class TalkbackFixture : public ::testing::Test {
 protected:
  void startServer(const sim::MicrophoneConfig& microphone = {}) {
    stateDir = testsupport::FreshProcessDirectory("talkback", "-" + std::to_string(++serial_));
    setenv("MARIVANE_STATE_DIR", stateDir.c_str(), 1);
    sim::SetMicrophoneConfig(microphone);
    const plugin_server::InProcessServer started =
        plugin_server::StartInProcessServer(stateDir.string(), ZELNAR_PLUGIN_BUNDLE_DIR);
    server = started.server;
    ASSERT_TRUE(started.loaded);
    ASSERT_TRUE(server->loadPlugIn(SIMULATED_MICROPHONE_BUNDLE_DIR));
    sim::UnitConfig config;
    config.moduleTypes = {1, 5};
    unit = std::make_unique<sim::SimulatedUnit>(config);
    unit->plug();
    run(10000);
    for (AudioObjectID d : server->deviceIDs()) {
      if (NameOf(d) == sim::kMicrophoneName) microphone_ = d;
      else interface_ = d;
    }
    ASSERT_NE(microphone_, 0u);
    ASSERT_NE(interface_, 0u);
  }
  void TearDown() override {
    hal::SetClientTransport(nullptr);
    unit.reset();
    run(3000);
    server.reset();
    std::filesystem::remove_all(stateDir);
  }
  void run(std::uint64_t ms) { dispatch::AdvanceClock(ms * kMs, 10 * kMs); }

  // Which software output feeds each channel of the unit's playback ring:
  // a client plays value (k + 1) / 256 on software output k for a while.
  std::map<UInt32, UInt32> ringChannelSources() {
    AudioDeviceIOProcID proc = nullptr;
    EXPECT_EQ(AudioDeviceCreateIOProcID(interface_, &talkbacksignals::SoftwareOutputMarks, nullptr, &proc), 0);
    EXPECT_EQ(AudioDeviceStart(interface_, proc), 0);
    run(300);
    std::map<UInt32, UInt32> sources;
    const std::vector<std::int32_t> newest = newestFrame();
    for (UInt32 c = 0; c < newest.size(); ++c) {
      const int k = talkbacksignals::MarkedOutput(newest[c]);
      if (k >= 0) sources[c] = static_cast<UInt32>(k);
    }
    EXPECT_EQ(AudioDeviceStop(interface_, proc), 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(interface_, proc), 0);
    run(300);
    return sources;
  }

  // One frame of every ring channel: the newest the unit played.
  std::vector<std::int32_t> newestFrame() {
    const auto& config = unit->config();
    const std::uint64_t frame = (unit->currentSampleTime() + config.ringSize - 1) % config.ringSize;
    const std::int32_t* ring = unit->playbackRing();
    return std::vector<std::int32_t>(ring + frame * config.playbackChannels,
                                     ring + (frame + 1) * config.playbackChannels);
  }

  // The newest `frames` samples of one ring channel, oldest first, as
  // fractions of full scale.
  std::vector<double> newestSamples(UInt32 channel, UInt32 frames) {
    const auto& config = unit->config();
    const std::uint64_t end = unit->currentSampleTime();
    const std::int32_t* ring = unit->playbackRing();
    std::vector<double> out(frames);
    for (UInt32 i = 0; i < frames; ++i) {
      const std::uint64_t frame = (end + config.ringSize - frames + i) % config.ringSize;
      out[i] = ring[frame * config.playbackChannels + channel] / 2147483648.0;
    }
    return out;
  }

  static double PeakDb(const std::vector<double>& samples) { return talkbacksignals::PeakDb(samples); }
  static double RmsPeakDb(const std::vector<double>& samples, std::size_t from, std::size_t count) {
    return talkbacksignals::RmsPeakDb(samples, from, count);
  }

  std::filesystem::path stateDir;
  std::shared_ptr<hal::AudioServer> server;
  std::unique_ptr<sim::SimulatedUnit> unit;
  AudioObjectID microphone_ = 0;
  AudioObjectID interface_ = 0;

 private:
  static inline int serial_ = 0;
};

}  // namespace talkback_test
