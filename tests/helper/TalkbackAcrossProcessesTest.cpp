// Talkback across processes: marivane-audio-server (the test clock, the
// simulated microphone, one unit) and marivane-helper as child processes,
// the test as another client: the helper publishes the talkback sources
// and, while the switch is on, plays the microphone into the chosen pair
// of the interface.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <cstring>
#include <map>
#include <memory>

#include "AudioDevice.h"
#include "CoreAudioDevicesManager.h"
#include "support/TestClockServer.h"
#include "ZelnarModelSelectors.h"
#include "dispatch/RunLoop.h"
#include "hal/AudioHardware.h"
#include "hal/SocketTransport.h"
#include "support/HelperProcess.h"
#include "support/UnitsWatcher.h"
#include "support/TalkbackSignals.h"

namespace {

constexpr std::uint64_t kMs = 1'000'000ull;

using Units = testsupport::UnitsWatcher;

class TalkbackAcrossProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.prepare("talkback-e2e-"));
    dir_ = server_.dir();
    socket_ = server_.socket();
    ::setenv("MARIVANE_EXTENSIONS_DIR", (dir_ + "/extensions").c_str(), 1);
    ASSERT_TRUE(server_.start(SERVER_EXECUTABLE, E2E_PLUGIN_DIR, unitDescriptions_, "talkback-e2e-", {"--microphone"}))
        << server_.log();
    transport_ = hal::InstallSocketTransport(socket_);
    ASSERT_TRUE(dispatch::RunMainLoopUntil([&] { return transport_->isConnected(); }, 20000)) << server_.log();
    ASSERT_NO_FATAL_FAILURE(findDevices());
  }
  // The server's devices once its units have started.
  void findDevices() {
    run(10'000);  // the units start
    microphone_ = interface_ = 0;
    for (AudioObjectID id : Devices()) {
      if (Name(id) == "Simulated Microphone") microphone_ = id;
      if (Name(id) == "Marivane I/O Thunderbolt") interface_ = id;
    }
    ASSERT_NE(microphone_, 0u) << server_.log();
    ASSERT_NE(interface_, 0u) << server_.log();
  }
  void TearDown() override {
    devices_.reset();
    units_.reset();
    hal::SetClientTransport(nullptr);
    transport_.reset();
    server_.process().kill(SIGKILL);
    server_.stop();
  }

  // The server's clock (its IO waits for every client's answer) and what
  // reached this process.
  void run(std::uint64_t ms) {
    if (helperStarted_) {
      ASSERT_TRUE(helper_->ok("advance\t" + std::to_string(ms)));
    }
    ASSERT_EQ(transport_->advanceServerClock(ms * kMs), 0) << server_.log();
    for (int quiet = 0; quiet < 3;) quiet = dispatch::RunMainLoopOnce() > 0 ? 0 : quiet + 1;
  }
  bool until(const std::function<bool()>& done) {
    for (int step = 0; step < 200; ++step) {
      if (done()) return true;
      run(20);
      dispatch::RunMainLoopUntil([] { return false; }, 5);
    }
    return done();
  }

  static std::vector<AudioObjectID> Devices() {
    const AudioObjectPropertyAddress a{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
    AudioObjectID ids[16];
    UInt32 size = sizeof ids;
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids) != 0) return {};
    return std::vector<AudioObjectID>(ids, ids + size / sizeof(AudioObjectID));
  }
  static std::string Name(AudioObjectID id) {
    const AudioObjectPropertyAddress a{kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0};
    CFStringRef name = nullptr;
    UInt32 size = sizeof name;
    if (AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &name) != 0 || !name) return {};
    std::string text = cf::ToStdString(name);
    CFRelease(name);
    return text;
  }
  template <typename T>
  OSStatus setCustom(UInt32 selector, UInt32 element, T value) {
    return talkbacksignals::SetCustom(interface_, selector, element, value);
  }

  // The first unit pulled out and put back while talkback stays on; `unit`
  // (the helper's view of it) is let go first.
  void replugFirstUnit(std::shared_ptr<AudioDevice>* unit) {
    unit->reset();
    ASSERT_EQ(transport_->simulatedUnitSetPlugged(0, false), 0);
    run(3000);
    ASSERT_EQ(transport_->simulatedUnitSetPlugged(0, true), 0);
    ASSERT_NO_FATAL_FAILURE(findDevices());
    ASSERT_TRUE(talkbackOn());
    run(2000);
  }
  // Which software output feeds each ring channel of the unit: this client
  // plays (k + 1) / 256 on software output k for a while.
  std::map<UInt32, UInt32> ringChannelSources(std::uint32_t unit = 0) {
    AudioDeviceIOProcID proc = nullptr;
    EXPECT_EQ(AudioDeviceCreateIOProcID(interface_, &talkbacksignals::SoftwareOutputMarks, nullptr, &proc), 0);
    EXPECT_EQ(AudioDeviceStart(interface_, proc), 0);
    run(300);
    std::map<UInt32, UInt32> sources;
    const bool marked = until([&] {
      for (UInt32 c = 0; c < 64; ++c) {
        std::vector<std::int32_t> newest;
        if (transport_->simulatedUnitPlayback(unit, c, 1, &newest) != 0 || newest.empty()) break;
        const int k = talkbacksignals::MarkedOutput(newest[0]);
        if (k >= 0) sources[c] = static_cast<UInt32>(k);
      }
      return !sources.empty();
    });
    EXPECT_TRUE(marked) << "no playback channel of unit " << unit << " played this client's outputs" << server_.log();
    EXPECT_EQ(AudioDeviceStop(interface_, proc), 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(interface_, proc), 0);
    run(300);
    return sources;
  }
  std::vector<double> newestSamples(UInt32 ringChannel, UInt32 frames, std::uint32_t unit = 0) {
    std::vector<std::int32_t> raw;
    EXPECT_EQ(transport_->simulatedUnitPlayback(unit, ringChannel, frames, &raw), 0);
    std::vector<double> out;
    for (auto s : raw) out.push_back(s / 2147483648.0);
    return out;
  }
  static double PeakDb(const std::vector<double>& samples) { return talkbacksignals::PeakDb(samples); }
  static double RmsPeakDb(const std::vector<double>& samples) {
    return talkbacksignals::RmsPeakDb(samples, 0, samples.size());
  }
  // Upward zero crossings per second at the interface's rate.
  double frequency(const std::vector<double>& samples) {
    const AudioObjectPropertyAddress a{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
    Float64 rate = 0;
    UInt32 size = sizeof rate;
    EXPECT_EQ(AudioObjectGetPropertyData(interface_, &a, 0, nullptr, &size, &rate), 0);
    int crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) crossings += samples[i - 1] < 0 && samples[i] >= 0;
    return crossings * rate / static_cast<double>(samples.size());
  }

  // marivane-helper beside this client, once the unit's talkback sources
  // (the interface and the microphone, the microphone chosen) are
  // published; the model's view of the unit in *unit.
  void startHelper(std::shared_ptr<AudioDevice>* unit) {
    devices_ = CoreAudioDevicesManager::create(std::vector<std::shared_ptr<devicesChangedListener>>{units_});
    ASSERT_TRUE(until([&] { return !units_->current.empty(); }));
    *unit = units_->current.front();
    ASSERT_TRUE(helper_->start(HELPER_EXECUTABLE, HELPER_BUNDLE, dir_ + "/helper",
                              {{"MARIVANE_AUDIO_SERVER_SOCKET", socket_}, {"MARIVANE_HID_BUS_DIR", dir_ + "/hid"}}))
        << helper_->child().errors();
    helperStarted_ = true;
    auto source = (*unit)->talkBackSource();
    ASSERT_TRUE(until([&] {
      auto ids = source->IDs();
      auto names = source->selections();
      return ids && ids->size() == 2 && names && source->selectedIndex();
    })) << helper_->child().errors() << server_.log();
  }

  // Ends the helper as the session ends it (SIGTERM) and starts it again
  // in the same folders.
  void restartHelper() {
    helper_->child().kill(SIGTERM);
    ASSERT_EQ(helper_->child().wait(), 0) << helper_->child().errors();
    helperStarted_ = false;
    helper_ = std::make_unique<helpertest::HelperProcess>();
    ASSERT_TRUE(helper_->start(HELPER_EXECUTABLE, HELPER_BUNDLE, dir_ + "/helper",
                               {{"MARIVANE_AUDIO_SERVER_SOCKET", socket_}, {"MARIVANE_HID_BUS_DIR", dir_ + "/hid"}}))
        << helper_->child().errors();
    helperStarted_ = true;
  }
  // Stops the server cleanly (SIGTERM) and starts it again in the same
  // folders; this client and the helper reconnect on their own.
  void restartServer() {
    server_.process().kill(SIGTERM);
    ASSERT_TRUE(dispatch::RunMainLoopUntil([&] { return !transport_->isConnected(); }, 20000))
        << "this client did not hear the server go";
    ASSERT_TRUE(server_.restart()) << server_.log();
    ASSERT_TRUE(dispatch::RunMainLoopUntil([&] { return transport_->isConnected(); }, 20000))
        << "this client did not reconnect" << server_.log();
    ASSERT_NO_FATAL_FAILURE(findDevices());
  }
  // The talkback switch as the server holds it.
  bool talkbackOn() {
    const AudioObjectPropertyAddress a{kZelnarCustomProperty_MiscDeviceSettings, kAudioObjectPropertyScopeGlobal, 6};
    CFDictionaryRef envelope = nullptr;
    UInt32 size = sizeof envelope;
    if (AudioObjectGetPropertyData(interface_, &a, 0, nullptr, &size, &envelope) != 0 || !envelope) return false;
    UInt32 value = 0;
    auto data = static_cast<CFDataRef>(CFDictionaryGetValue(envelope, CFSTR("PropertyData")));
    if (data && CFDataGetLength(data) >= static_cast<CFIndex>(sizeof value))
      std::memcpy(&value, CFDataGetBytePtr(data), sizeof value);
    CFRelease(envelope);
    return value != 0;
  }
  // The ring channel of `unit` that software output `software` feeds.
  static UInt32 RingOf(const std::map<UInt32, UInt32>& sources, UInt32 software) {
    for (auto [ring, s] : sources) {
      if (s == software) return ring;
    }
    std::string map;
    for (auto [ring, s] : sources) map += " " + std::to_string(ring) + "<-" + std::to_string(s);
    ADD_FAILURE() << "no ring channel plays software output " << software << ":" << map;
    return 0;
  }
  bool toneOn(UInt32 ring, std::uint32_t unit = 0) { return PeakDb(newestSamples(ring, 64, unit)) > -30; }
  // The helper started, talkback sent to the first pair and latched: the
  // pair's ring channel `pairRing` carries the microphone.
  void startTalkbackOnFirstPair(std::shared_ptr<AudioDevice>* unit, UInt32 pairRing) {
    ASSERT_NO_FATAL_FAILURE(startHelper(unit));
    ASSERT_EQ(setCustom<UInt32>(FourCC("Atdi"), 0, 0), 0);
    run(300);
    ASSERT_EQ(setCustom<UInt32>(kZelnarCustomProperty_MiscDeviceSettings, 6, 1), 0);
    ASSERT_TRUE(until([&] { return toneOn(pairRing); })) << helper_->child().errors();
  }

  std::string dir_, socket_;
  servertest::TestClockServer server_;
  std::shared_ptr<hal::SocketTransport> transport_;
  std::shared_ptr<Units> units_ = std::make_shared<Units>();
  std::shared_ptr<CoreAudioDevicesManager> devices_;
  std::unique_ptr<helpertest::HelperProcess> helper_ = std::make_unique<helpertest::HelperProcess>();
  std::vector<std::string> unitDescriptions_{"slot1=1,slot2=5"};
  bool helperStarted_ = false;
  AudioObjectID microphone_ = 0, interface_ = 0;
};

TEST_F(TalkbackAcrossProcesses, TheHelperPublishesTheSourcesAndPlaysTheMicrophoneIntoTheChosenPair) {
  const auto sources = ringChannelSources();
  ASSERT_FALSE(sources.empty()) << server_.log();
  std::shared_ptr<AudioDevice> unit;
  ASSERT_NO_FATAL_FAILURE(startHelper(&unit));
  auto source = unit->talkBackSource();
  EXPECT_EQ(source->IDs(), (std::vector<UInt32>{0, 1}));
  const auto names = *source->selections();
  EXPECT_EQ(std::count(names.begin(), names.end(), "Marivane I/O"), 1);
  EXPECT_EQ(names.at(static_cast<std::size_t>(*source->selectedIndex())), "Simulated Microphone");

  // Destination 1 (software outputs 3-4), talkback on: two seconds later
  // the pair carries the tone, the other outputs nothing.
  ASSERT_EQ(setCustom<UInt32>(FourCC("Atdi"), 0, 1), 0);
  run(300);
  ASSERT_EQ(setCustom<UInt32>(kZelnarCustomProperty_MiscDeviceSettings, 6, 1), 0);
  UInt32 pairRing = 0;
  for (auto [ring, software] : sources) {
    if (software == 2) pairRing = ring;
  }
  ASSERT_TRUE(until([&] { return PeakDb(newestSamples(pairRing, 64)) > -30; })) << helper_->child().errors();
  run(2000);
  for (auto [ring, software] : sources) {
    const auto samples = newestSamples(ring, 4800);
    if (software == 2 || software == 3) {
      EXPECT_NEAR(RmsPeakDb(samples), -20.0, 1.0) << "ring channel " << ring << helper_->child().errors();
      EXPECT_NEAR(frequency(samples), 1000.0, 20.0) << "ring channel " << ring;
    } else if (software < 2) {
      EXPECT_EQ(PeakDb(samples), -999) << "ring channel " << ring;
    }
  }

  // Off: silence (this client keeps the interface running).
  ASSERT_EQ(AudioDeviceStart(interface_, nullptr), 0);
  ASSERT_EQ(setCustom<UInt32>(kZelnarCustomProperty_MiscDeviceSettings, 6, 0), 0);
  run(500);
  for (auto [ring, software] : sources) {
    if (software < 4) {
      EXPECT_EQ(PeakDb(newestSamples(ring, 4800)), -999) << "ring channel " << ring;
    }
  }

  // A killed helper is dropped: with talkback on, the pair falls silent
  // while this client keeps the interface running and the server serves.
  ASSERT_EQ(setCustom<UInt32>(kZelnarCustomProperty_MiscDeviceSettings, 6, 1), 0);
  ASSERT_TRUE(until([&] { return PeakDb(newestSamples(pairRing, 64)) > -30; })) << helper_->child().errors();
  helper_->child().kill(SIGKILL);
  helper_->child().wait();
  helperStarted_ = false;
  run(1000);
  EXPECT_EQ(PeakDb(newestSamples(pairRing, 4800)), -999);
  EXPECT_EQ(Name(interface_), "Marivane I/O Thunderbolt");
  EXPECT_EQ(AudioDeviceStop(interface_, nullptr), 0);
}

// The interface changes its rate while talkback runs: the helper's
// play-through follows, and the pair carries the tone at its level and
// pitch at each new rate.
TEST_F(TalkbackAcrossProcesses, TalkbackKeepsTheToneThroughNewRatesOfTheInterface) {
  const auto sources = ringChannelSources();
  UInt32 pairRing = 0;
  for (auto [ring, software] : sources) {
    if (software == 0) pairRing = ring;
  }
  ASSERT_FALSE(sources.empty()) << server_.log();
  std::shared_ptr<AudioDevice> unit;
  ASSERT_NO_FATAL_FAILURE(startHelper(&unit));
  ASSERT_EQ(setCustom<UInt32>(FourCC("Atdi"), 0, 0), 0);
  run(300);
  ASSERT_EQ(setCustom<UInt32>(kZelnarCustomProperty_MiscDeviceSettings, 6, 1), 0);
  ASSERT_TRUE(until([&] { return PeakDb(newestSamples(pairRing, 64)) > -30; })) << helper_->child().errors();
  const AudioObjectPropertyAddress a{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
  for (Float64 rate : {192000.0, 44100.0}) {
    ASSERT_EQ(AudioObjectSetPropertyData(interface_, &a, 0, nullptr, sizeof rate, &rate), 0);
    ASSERT_TRUE(until([&] {
      Float64 now = 0;
      UInt32 size = sizeof now;
      return AudioObjectGetPropertyData(interface_, &a, 0, nullptr, &size, &now) == 0 && now == rate;
    }));
    run(200);  // the newest tenth of a second is played at the new rate
    // The helper hears of the new rate and builds its play-through again
    // in its own time; then the pair carries the tone.
    double level = -999, hz = 0;
    EXPECT_TRUE(until([&] {
      const auto samples = newestSamples(pairRing, static_cast<UInt32>(rate / 10));
      level = RmsPeakDb(samples);
      hz = frequency(samples);
      return std::abs(level + 20.0) < 1.0 && std::abs(hz - 1000.0) < 20.0;
    })) << rate << ": " << level << " dBFS, " << hz << " Hz" << helper_->child().errors();
  }
}

}  // namespace

namespace {

// Talkback latched, then the helper ended and started again: the pair
// carries the microphone as the switch says, with nobody touching it.
TEST_F(TalkbackAcrossProcesses, ARestartedHelperPlaysTalkbackThatIsOn) {
  const auto sources = ringChannelSources();
  const UInt32 pairRing = RingOf(sources, 0);
  std::shared_ptr<AudioDevice> unit;
  ASSERT_NO_FATAL_FAILURE(startTalkbackOnFirstPair(&unit, pairRing));

  ASSERT_NO_FATAL_FAILURE(restartHelper());
  ASSERT_TRUE(talkbackOn());
  EXPECT_TRUE(until([&] { return toneOn(pairRing); }))
      << "talkback is on, yet the restarted helper plays nothing" << helper_->child().errors();
  run(1000);
  EXPECT_NEAR(RmsPeakDb(newestSamples(pairRing, 4800)), -20.0, 1.0);

  // Off still stops it.
  ASSERT_EQ(AudioDeviceStart(interface_, nullptr), 0);
  ASSERT_EQ(setCustom<UInt32>(kZelnarCustomProperty_MiscDeviceSettings, 6, 0), 0);
  run(500);
  EXPECT_EQ(PeakDb(newestSamples(pairRing, 4800)), -999);
  EXPECT_EQ(AudioDeviceStop(interface_, nullptr), 0);
}

// Talkback latched, then the server stopped and started again: it comes
// back with talkback off, and the helper plays nothing; turned on, it
// plays again.
TEST_F(TalkbackAcrossProcesses, AfterAServerRestartTalkbackPlaysAsTheSwitchReads) {
  const auto sources = ringChannelSources();
  const UInt32 pairRing = RingOf(sources, 0);
  std::shared_ptr<AudioDevice> unit;
  ASSERT_NO_FATAL_FAILURE(startTalkbackOnFirstPair(&unit, pairRing));

  unit.reset();
  ASSERT_NO_FATAL_FAILURE(restartServer());
  // The helper is back once it has published the sources again.
  auto published = [&] {
    if (units_->current.empty()) return false;
    auto ids = units_->current.front()->talkBackSource()->IDs();
    return ids && ids->size() == 2;
  };
  ASSERT_TRUE(until(published)) << "the helper did not publish its sources again" << helper_->child().errors();
  const bool on = talkbackOn();
  ASSERT_EQ(AudioDeviceStart(interface_, nullptr), 0);
  run(1000);
  if (on) {
    EXPECT_NEAR(RmsPeakDb(newestSamples(pairRing, 4800)), -20.0, 1.0) << "talkback reads on";
  } else {
    EXPECT_EQ(PeakDb(newestSamples(pairRing, 4800)), -999) << "talkback reads off, yet the microphone plays";
  }
  ASSERT_EQ(setCustom<UInt32>(kZelnarCustomProperty_MiscDeviceSettings, 6, 1), 0);
  EXPECT_TRUE(until([&] { return toneOn(pairRing); })) << helper_->child().errors();
  ASSERT_EQ(setCustom<UInt32>(kZelnarCustomProperty_MiscDeviceSettings, 6, 0), 0);
  run(500);
  EXPECT_EQ(PeakDb(newestSamples(pairRing, 4800)), -999);
  EXPECT_EQ(AudioDeviceStop(interface_, nullptr), 0);
}

// Talkback on the first pair; the unit pulled out and put back: the pair
// plays the microphone again, and nothing else does, without the switch
// being touched.
TEST_F(TalkbackAcrossProcesses, TalkbackReachesAUnitPutBack) {
  const auto sources = ringChannelSources();
  const UInt32 pairRing = RingOf(sources, 0);
  std::shared_ptr<AudioDevice> unit;
  ASSERT_NO_FATAL_FAILURE(startTalkbackOnFirstPair(&unit, pairRing));

  ASSERT_NO_FATAL_FAILURE(replugFirstUnit(&unit));
  for (auto [ring, software] : sources) {
    const auto samples = newestSamples(ring, 4800);
    if (software == 0 || software == 1) {
      EXPECT_NEAR(RmsPeakDb(samples), -20.0, 1.0) << "ring channel " << ring << helper_->child().errors();
    } else if (software < 4) {
      EXPECT_EQ(PeakDb(samples), -999) << "ring channel " << ring;
    }
  }
}

}  // namespace

// A chain of two units.
class TalkbackAcrossTwoUnits : public TalkbackAcrossProcesses {
 protected:
  TalkbackAcrossTwoUnits() { unitDescriptions_ = {"slot1=1,slot2=5,uid=161", "slot1=1,slot2=5,uid=178,chain=1"}; }
  // Another program playing through the interface: silence on the first
  // four software outputs, a value that changes every cycle on the others.
  static OSStatus Player(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                         AudioBufferList* out, const AudioTimeStamp*, void* counter) {
    const float value = static_cast<float>(++*static_cast<std::uint32_t*>(counter) % 1000 + 1) / 1048576.0f;  // below -60 dB
    UInt32 channel = 0;
    for (UInt32 b = 0; out && b < out->mNumberBuffers; ++b) {
      auto* data = static_cast<float*>(out->mBuffers[b].mData);
      const UInt32 n = out->mBuffers[b].mNumberChannels;
      if (!data || n == 0) continue;
      const UInt32 frames = out->mBuffers[b].mDataByteSize / (n * sizeof(float));
      for (UInt32 f = 0; f < frames; ++f)
        for (UInt32 c = 0; c < n; ++c) data[f * n + c] = channel + c < 4 ? 0.0f : value;
      channel += n;
    }
    return 0;
  }
  // The ring channels of both units that play the tone, as "unit:channel",
  // once each unit's ring moves on (a unit nobody writes keeps its last
  // samples): "unit N stands" for one that does not.
  std::vector<std::string> loudRings(const std::map<UInt32, UInt32> (&sources)[2]) {
    std::vector<std::string> loud;
    for (std::uint32_t unit = 0; unit < 2; ++unit) {
      UInt32 witness = 0;
      for (auto [ring, software] : sources[unit]) {
        if (software >= 4) {
          witness = ring;
          break;
        }
      }
      const auto first = newestSamples(witness, 1, unit);
      run(30);
      if (newestSamples(witness, 1, unit) == first) loud.push_back("unit " + std::to_string(unit) + " stands");
      for (auto [ring, software] : sources[unit]) {
        if (toneOn(ring, unit)) loud.push_back(std::to_string(unit) + ":" + std::to_string(ring));
      }
    }
    return loud;
  }
  static std::string Join(const std::vector<std::string>& list) {
    std::string text;
    for (const auto& item : list) text += " " + item;
    return text;
  }
};

// Talkback on the first pair of a chain of two while another program
// plays through the interface; the first unit pulled out and put back: the
// same outputs of both units play the microphone as before, without the
// switch being touched.
TEST_F(TalkbackAcrossTwoUnits, TalkbackReachesTheFirstUnitPutBackWhileIORunsOn) {
  const std::map<UInt32, UInt32> sources[2] = {ringChannelSources(0), ringChannelSources(1)};
  ASSERT_FALSE(sources[1].empty());
  // The chain lays out the second unit's sixteen outputs after the first's
  // (software outputs 17-32), also when the first was there before it.
  for (UInt32 c = 0; c < 16; ++c) {
    const auto fed = sources[1].find(c);
    EXPECT_TRUE(fed != sources[1].end() && fed->second == 16 + c)
        << "unit 1's output " << c + 1 << " is not fed by software output " << 17 + c;
  }
  const UInt32 pairRing = RingOf(sources[0], 0);
  std::uint32_t counter = 0;
  AudioDeviceIOProcID player = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(interface_, &Player, &counter, &player), 0);
  ASSERT_EQ(AudioDeviceStart(interface_, player), 0);
  std::shared_ptr<AudioDevice> unit;
  ASSERT_NO_FATAL_FAILURE(startHelper(&unit));
  ASSERT_EQ(setCustom<UInt32>(FourCC("Atdi"), 0, 0), 0);
  run(300);
  ASSERT_EQ(setCustom<UInt32>(kZelnarCustomProperty_MiscDeviceSettings, 6, 1), 0);
  ASSERT_TRUE(until([&] { return toneOn(pairRing, 0); })) << helper_->child().errors() << server_.log();
  run(500);
  const auto before = loudRings(sources);
  ASSERT_NE(Join(before).find(" 0:" + std::to_string(pairRing)), std::string::npos) << Join(before);
  ASSERT_EQ(Join(before).find("stands"), std::string::npos) << Join(before);

  ASSERT_NO_FATAL_FAILURE(replugFirstUnit(&unit));
  EXPECT_EQ(Join(loudRings(sources)), Join(before)) << helper_->child().errors() << server_.log();
  EXPECT_NEAR(RmsPeakDb(newestSamples(pairRing, 4800, 0)), -20.0, 1.0) << "unit A's first pair";
  EXPECT_EQ(AudioDeviceStop(interface_, player), 0);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(interface_, player), 0);
}
