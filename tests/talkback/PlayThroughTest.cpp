// The play-through engine in process: the simulated microphone played into
// an output pair of the interface, read back from the unit's playback ring.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "CAPlayThroughController.h"
#include "MainLoopThread.h"
#include "TalkbackFixture.h"
#include "audiounit/Testing.h"

// --- Allocation counting inside the play-through's callbacks ---------------

#include "../support/CountedAllocations.h"

namespace {
std::atomic<long> gCallbacks{0};

void Mark(bool entering) {
  counted_allocations::counting = entering;
  if (entering) gCallbacks.fetch_add(1);
}
}  // namespace

namespace {

using namespace talkback_test;

const auto* const kMainLoop = ::testing::AddGlobalTestEnvironment(new MainLoopThread);

TEST(PlayThroughPieces, ChannelMapPutsTheInputsFirstChannelOnThePairOnly) {
  struct Case {
    UInt32 channels, destination;
    std::vector<SInt32> map;
  } cases[] = {
      {2, 0, {0, 0}},
      {4, 2, {-1, -1, 0, 0}},
      {4, 3, {-1, -1, -1, -1}},
      {4, 4, {-1, -1, -1, -1}},
      {6, 4, {-1, -1, -1, -1, 0, 0}},
  };
  for (const auto& c : cases) {
    std::vector<SInt32> map(c.channels, 7);
    CAPlayThrough::BuildChannelMap(c.channels, c.destination, map.data());
    EXPECT_EQ(map, c.map) << c.destination << " on " << c.channels;
  }
}

TEST(PlayThroughPieces, BufferSizeFollowsDirectionAndRateWithinTheDevicesRange) {
  struct Case {
    bool input;
    Float64 rate, min, max;
    UInt32 frames;
  } cases[] = {
      {true, 48000, 16, 8192, 512},   {true, 88200, 16, 8192, 1024},  {true, 96000, 16, 8192, 1024},
      {true, 176400, 16, 8192, 2048}, {true, 192000, 16, 8192, 2048}, {false, 192000, 16, 8192, 512},
      {true, 96000, 32, 512, 32},     {false, 48000, 1024.7, 4096, 1024},
  };
  for (const auto& c : cases)
    EXPECT_EQ(playthrough::AudioDevice::ChooseBufferSize(c.input, c.rate, c.min, c.max), c.frames)
        << c.input << " " << c.rate;
}

class PlayThrough : public TalkbackFixture {
 protected:
  void SetUp() override { startServer(); }

  std::unique_ptr<CAPlayThroughController> make(AudioDeviceID input, UInt32 destination) {
    std::unique_ptr<CAPlayThroughController> controller;
    OnMain([&] { controller = std::make_unique<CAPlayThroughController>(input, interface_, destination); });
    return controller;
  }
  void drop(std::unique_ptr<CAPlayThroughController>& controller) {
    OnMain([&] { controller.reset(); });
  }
  // Ring channels fed by software outputs k and k + 1.
  std::vector<UInt32> pairChannels(const std::map<UInt32, UInt32>& sources, UInt32 k) {
    std::vector<UInt32> channels;
    for (auto [ring, source] : sources)
      if (source == k || source == k + 1) channels.push_back(ring);
    return channels;
  }
};

TEST_F(PlayThrough, TheMicrophonesTonePlaysOnTheChosenPairAndNothingElse) {
  const auto sources = ringChannelSources();
  const auto pair = pairChannels(sources, 2);
  ASSERT_GE(pair.size(), 2u) << "software outputs 3-4 reach the ring";

  auto controller = make(microphone_, 2);
  CAPlayThrough* engine = controller->host().GetPlayThrough();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->GetFirstInputSampleTime(), -1);
  OnMain([&] { controller->start(); });
  ASSERT_TRUE(controller->host().IsRunning());
  EXPECT_EQ(engine->GetFirstInputSampleTime(), -1) << "nothing before the first cycles";

  // The first input slice's time is not taken; the second's is.
  while (engine->GetFirstOutputSampleTime() < 0) run(5);
  const Float64 firstIn = engine->GetFirstInputSampleTime();
  const Float64 firstOut = engine->GetFirstOutputSampleTime();
  const UInt32 inFrames = Read<UInt32>(microphone_, kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal, 0);
  EXPECT_EQ(inFrames, 512u);
  EXPECT_EQ(firstIn, inFrames) << "input times start at zero: the second slice";
  const UInt32 sum = Read<UInt32>(microphone_, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeInput, 0) +
                     inFrames +
                     Read<UInt32>(interface_, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeOutput, 0) +
                     Read<UInt32>(interface_, kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeOutput, 0);
  EXPECT_EQ(engine->GetThruOffset(), sum - (firstIn - firstOut));

  // The first output slice is silent (but for the converter's window
  // reaching into the next one).
  run(20);
  const auto& config = unit->config();
  const std::int32_t* ring = unit->playbackRing();
  // Output times reach the procs moved by the device's output latency.
  const auto start = static_cast<std::uint64_t>(
      firstOut - Read<UInt32>(interface_, kAudioDevicePropertyLatency, kAudioObjectPropertyScopeOutput, 0));
  for (UInt32 f = 0; f < 256; ++f)
    ASSERT_EQ(ring[((start + f) % config.ringSize) * config.playbackChannels + pair[0]], 0) << f;

  run(2000);
  for (UInt32 c : pair) {
    const auto samples = newestSamples(c, 4800);
    EXPECT_NEAR(RmsPeakDb(samples, 0, samples.size()), -20.0, 0.5) << "ring channel " << c;
  }
  for (auto [ring, source] : sources) {
    if (source != 2 && source != 3) {
      EXPECT_EQ(newestSamples(ring, 4800), std::vector<double>(4800, 0.0)) << ring;
    }
  }

  // Another client keeps the interface running: stopped, the pair falls
  // silent.
  ASSERT_EQ(AudioDeviceStart(interface_, nullptr), 0);
  OnMain([&] { controller->stop(); });
  EXPECT_FALSE(controller->host().IsRunning());
  EXPECT_EQ(engine->GetFirstInputSampleTime(), -1);
  run(500);
  for (UInt32 c : pair) EXPECT_EQ(PeakDb(newestSamples(c, 4800)), -999) << "stopped: silence";
  EXPECT_EQ(AudioDeviceStop(interface_, nullptr), 0);
  drop(controller);
}

TEST_F(PlayThrough, NeitherCallbackAllocates) {
  auto controller = make(microphone_, 0);
  CAPlayThrough::callbackMark.store(&Mark);
  counted_allocations::count = 0;
  gCallbacks = 0;
  OnMain([&] { controller->start(); });
  run(1000);
  OnMain([&] { controller->stop(); });
  CAPlayThrough::callbackMark.store(nullptr);
  EXPECT_GT(gCallbacks.load(), 100);
  EXPECT_EQ(counted_allocations::count.load(), 0);
  drop(controller);
}

TEST_F(PlayThrough, ANewRateOfTheInputRebuildsItRunningOnlyIfItRan) {
  auto controller = make(microphone_, 0);
  OnMain([&] { controller->start(); });
  run(200);
  UInt64 before = controller->host().BuildCount();
  const AudioObjectPropertyAddress rate{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
  Float64 r96 = 96000;
  ASSERT_EQ(AudioObjectSetPropertyData(microphone_, &rate, 0, nullptr, sizeof r96, &r96), 0);
  run(500);
  dispatch::WaitUntilQuiet();
  OnMain([] {});
  EXPECT_EQ(controller->host().BuildCount(), before + 1) << "rebuilt";
  EXPECT_TRUE(controller->host().IsRunning());
  EXPECT_EQ(Read<UInt32>(microphone_, kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal, 0), 1024u);

  OnMain([&] { controller->stop(); });
  before = controller->host().BuildCount();
  Float64 r48 = 48000;
  ASSERT_EQ(AudioObjectSetPropertyData(microphone_, &rate, 0, nullptr, sizeof r48, &r48), 0);
  run(500);
  dispatch::WaitUntilQuiet();
  OnMain([] {});
  EXPECT_EQ(controller->host().BuildCount(), before + 1);
  EXPECT_FALSE(controller->host().IsRunning()) << "a stopped play-through is rebuilt stopped";

  // The same input again changes nothing.
  before = controller->host().BuildCount();
  OnMain([&] { controller->setInput(microphone_); });
  EXPECT_EQ(controller->host().BuildCount(), before);
  drop(controller);
}

TEST_F(PlayThrough, AnInputThatCannotBeBuiltIsLoggedOnceAndATaterValidSourceRuns) {
  ::testing::internal::CaptureStderr();
  auto controller = make(1, 0);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "CAPlayThrough ERROR: Cannot Init CAPlayThrough");
  EXPECT_FALSE(controller->host().PlayThroughExists());
  OnMain([&] { controller->setInput(microphone_); });
  OnMain([&] { controller->start(); });
  EXPECT_TRUE(controller->host().IsRunning());
  run(300);
  EXPECT_GE(controller->host().GetPlayThrough()->GetFirstOutputSampleTime(), 0);
  drop(controller);
}

TEST_F(PlayThrough, WithoutTheOutputUnitNothingIsBuiltAndTheProcessGoesOn) {
  audiounit::testing::SetOutputUnitHidden(true);
  ::testing::internal::CaptureStderr();
  auto controller = make(microphone_, 0);
  OnMain([&] { controller->start(); });
  const std::string log = ::testing::internal::GetCapturedStderr();
  audiounit::testing::SetOutputUnitHidden(false);
  EXPECT_NE(log.find("CAPlayThrough ERROR: Cannot Init CAPlayThrough"), std::string::npos);
  EXPECT_FALSE(controller->host().PlayThroughExists());
  EXPECT_TRUE(controller->host().Started()) << "the wish is kept for the next try";
  OnMain([&] { controller->setDestination(2); });
  EXPECT_TRUE(controller->host().IsRunning());
  drop(controller);
}

class DriftingMicrophone : public PlayThrough {
 protected:
  void SetUp() override {
    sim::MicrophoneConfig config;
    config.driftPpm = -5000;
    startServer(config);
  }
};

TEST_F(DriftingMicrophone, TheVarispeedFollowsASlowInputWithoutGaps) {
  const auto sources = ringChannelSources();
  const auto pair = pairChannels(sources, 0);
  ASSERT_GE(pair.size(), 1u);
  auto controller = make(microphone_, 0);
  OnMain([&] { controller->start(); });
  run(1000);
  // The next two seconds, 100 ms at a time, at the interface's rate: long
  // enough for a play-through that does not follow the slow input to run
  // out of it and to tell 995 Hz from 1000 Hz.
  const auto rate = Read<Float64>(interface_, kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0);
  const auto tenth = static_cast<UInt32>(rate / 10);
  const std::size_t window = tenth / 10;
  std::vector<double> recorded;
  for (int i = 0; i < 20; ++i) {
    run(100);
    const auto piece = newestSamples(pair[0], tenth);
    recorded.insert(recorded.end(), piece.begin(), piece.end());
  }
  std::size_t crossings = 0;
  for (std::size_t i = 1; i < recorded.size(); ++i)
    if ((recorded[i - 1] < 0) != (recorded[i] < 0)) ++crossings;
  const double hz = crossings / 2.0 / 2.0;
  EXPECT_NEAR(hz, 995.0, 1.0);
  for (std::size_t w = 0; w + window <= recorded.size(); w += window)
    ASSERT_GT(RmsPeakDb(recorded, w, window), -21.0) << "window at " << w / window * 10 << " ms";
  drop(controller);
}

// The newest tenth of a second on each ring channel of the pair: its level
// (the peak of a sine of its RMS) and its frequency at the interface's rate.
struct PairReading {
  double level, hz;
};

class PlayThroughOnThePair : public PlayThrough {
 protected:
  void SetUp() override {
    PlayThrough::SetUp();
    pair = pairChannels(ringChannelSources(), 0);
    ASSERT_GE(pair.size(), 2u);
  }
  Float64 rate() {
    return Read<Float64>(interface_, kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0);
  }
  std::vector<PairReading> readPair() {
    const auto frames = static_cast<UInt32>(rate() / 10);
    std::vector<PairReading> readings;
    for (UInt32 c : pair) {
      const auto samples = newestSamples(c, frames);
      std::size_t rises = 0;
      for (std::size_t i = 1; i < samples.size(); ++i) rises += samples[i - 1] < 0 && samples[i] >= 0;
      readings.push_back({RmsPeakDb(samples, 0, samples.size()), rises * 10.0});
    }
    return readings;
  }
  OSStatus setRate(Float64 rate) {
    const AudioObjectPropertyAddress a{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
    return AudioObjectSetPropertyData(interface_, &a, 0, nullptr, sizeof rate, &rate);
  }
  std::vector<UInt32> pair;
};

// The interface's IO stands still through its configuration change (held
// here for half a second: longer than the play-through's ring lasts) while
// the microphone goes on storing; the output's pulls then follow on from
// where they stopped, behind everything the ring still holds.
TEST_F(PlayThroughOnThePair, TheToneComesBackAfterTheOutputStoodStill) {
  auto controller = make(microphone_, 0);
  OnMain([&] { controller->start(); });
  run(1000);
  for (const auto& r : readPair()) EXPECT_NEAR(r.level, -20.0, 0.5) << "before";

  // The hook holds the configuration queue until released; it goes (and
  // lets go) when the test ends, also early.
  struct Hold {
    std::atomic<bool> holding{false};
    dispatch_semaphore_t release = dispatch_semaphore_create(0);
    ~Hold() { dispatch_release(release); }
  };
  auto hold = std::make_shared<Hold>();
  server->setConfigurationChangeHook([hold, held = interface_](AudioObjectID device, bool starting) {
    if (device != held || !starting) return;
    hold->holding = true;
    dispatch_semaphore_wait(hold->release, DISPATCH_TIME_FOREVER);
  });
  struct Unhook {
    hal::AudioServer& server;
    Hold& hold;
    ~Unhook() {
      dispatch_semaphore_signal(hold.release);
      server.setConfigurationChangeHook(nullptr);
    }
  } unhook{*server, *hold};
  // The interface's first rate request is carried out even at the rate it
  // has: a configuration change that changes nothing else.
  ASSERT_EQ(setRate(rate()), 0);
  for (int i = 0; i < 100 && !hold->holding; ++i) run(1);
  ASSERT_TRUE(hold->holding) << "the interface's IO stands still";
  run(500);
  dispatch_semaphore_signal(hold->release);
  run(1000);
  EXPECT_TRUE(controller->host().IsRunning());
  for (const auto& r : readPair()) EXPECT_NEAR(r.level, -20.0, 0.5) << "after";
  drop(controller);
}

// A new rate of the interface while talkback runs: the tone keeps its level
// and its pitch at each rate, up and down.
TEST_F(PlayThroughOnThePair, TheToneKeepsLevelAndPitchThroughNewRatesOfTheInterface) {
  auto controller = make(microphone_, 0);
  OnMain([&] { controller->start(); });
  run(1000);
  for (Float64 rate : {192000.0, 44100.0, 48000.0}) {
    ASSERT_EQ(setRate(rate), 0);
    run(1000);
    ASSERT_EQ(this->rate(), rate);
    EXPECT_TRUE(controller->host().IsRunning()) << rate;
    for (const auto& r : readPair()) {
      EXPECT_NEAR(r.level, -20.0, 0.5) << rate;
      EXPECT_NEAR(r.hz, 1000.0, 20.0) << rate;
    }
  }
  drop(controller);
}

}  // namespace
