// The unit's audio clock, its rings and meters, and its kept settings.

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "UnitClient.h"
#include "cf/RegularFile.h"
#include "../support/ProcessDirectory.h"

using namespace sim_test;

namespace {

class EngineTest : public UnitTestBase {
 protected:
  static std::uint64_t WrapHost(std::uint64_t start, std::uint64_t sample, double rate) {
    return start + static_cast<std::uint64_t>(std::llround(static_cast<double>(sample) * 1e9 / rate));
  }
  // Meter word n of a unit's meter region (the words follow from byte 4).
  static std::uint16_t MeterWord(const std::uint8_t* meters, int n) {
    std::uint16_t w;
    std::memcpy(&w, meters + 4 + 2 * n, 2);
    return w;
  }
};

TEST_F(EngineTest, TimeStampRegionAdvancesAtTheNominalRateWhileStartedAndStopsWhenStopped) {
  sim::SimulatedUnit unit(Config());  // ring of 1024 frames, 48 kHz
  unit.plug();
  UnitClient client(unit);
  ASSERT_EQ(client.call(sim::kMethodMiscRequest, Block({6, 1})), kIOReturnSuccess);
  const std::uint64_t start = dispatch::HostTimeNanos();
  ASSERT_EQ(client.call(sim::kMethodStartHardware, Block({24})), kIOReturnSuccess);
  EXPECT_TRUE(unit.isRunning());
  EXPECT_EQ(unit.sampleDepth(), 24u);
  EXPECT_EQ(unit.timeStamp(), std::make_pair(std::uint64_t{0}, start));

  // 50 ms: 2400 frames, the last wrap at 2048.
  dispatch::AdvanceClock(50'000'000);
  EXPECT_EQ(unit.timeStamp(), std::make_pair(std::uint64_t{2048}, WrapHost(start, 2048, 48000)));
  // One more second: 50400 frames, the last wrap at 49 x 1024.
  dispatch::AdvanceClock(1'000'000'000);
  EXPECT_EQ(unit.currentSampleTime(), 50400u);
  EXPECT_EQ(unit.timeStamp(), std::make_pair(std::uint64_t{50176}, WrapHost(start, 50176, 48000)));

  ASSERT_EQ(client.call(sim::kMethodStopHardware, {}), kIOReturnSuccess);
  auto stopped = unit.timeStamp();
  dispatch::AdvanceClock(500'000'000);
  unit.process();
  EXPECT_EQ(unit.timeStamp(), stopped);
  EXPECT_EQ(unit.currentSampleTime(), 50400u);

  // At 96 kHz the wraps come twice as fast; a new start counts from 0.
  ASSERT_EQ(client.set(41, 0, 0, {3}), kIOReturnSuccess);
  const std::uint64_t restart = dispatch::HostTimeNanos();
  ASSERT_EQ(client.call(sim::kMethodStartHardware, Block({24})), kIOReturnSuccess);
  dispatch::AdvanceClock(50'000'000);
  EXPECT_EQ(unit.timeStamp(), std::make_pair(std::uint64_t{4096}, WrapHost(restart, 4096, 96000)));

  // A rate change while running goes on from the current sample time:
  // 4800 frames at 96 kHz, then 50 ms at 48 kHz make 7200, the last wrap
  // at 7168, 7168 - 4800 frames after the change.
  ASSERT_EQ(client.set(41, 0, 0, {1}), kIOReturnSuccess);
  const std::uint64_t changed = dispatch::HostTimeNanos();
  dispatch::AdvanceClock(50'000'000);
  EXPECT_EQ(unit.currentSampleTime(), 7200u);
  EXPECT_EQ(unit.timeStamp(), std::make_pair(std::uint64_t{7168}, WrapHost(changed, 7168 - 4800, 48000)));

  // With the time stamps disabled the region stands still.
  ASSERT_EQ(client.call(sim::kMethodMiscRequest, Block({6, 0})), kIOReturnSuccess);
  auto frozen = unit.timeStamp();
  dispatch::AdvanceClock(50'000'000);
  EXPECT_EQ(unit.timeStamp(), frozen);
  client.call(sim::kMethodStopHardware, {});
}

TEST_F(EngineTest, PlaybackLoopsBackIntoTheRecordRingAndTheMetersFollowTheAudio) {
  sim::UnitConfig config = Config();
  config.loopBack = true;
  config.signals.resize(3);
  config.signals[2] = {sim::ChannelSignal::Kind::Constant, 0x12345678};
  sim::SimulatedUnit unit(config);
  std::int32_t* play = unit.playbackRing();
  const std::int32_t* rec = unit.recordRing();
  // Channel c carries (c + 1) << 24 with a small ramp below the meter's
  // resolution; channel 5 is at full scale.
  for (std::uint32_t f = 0; f < 1024; ++f) {
    for (std::uint32_t c = 0; c < 42; ++c) play[f * 42 + c] = static_cast<std::int32_t>(((c + 1) << 24) | (f & 0xFF));
    play[f * 42 + 5] = 0x7FFFFFFF;
  }
  const std::uint8_t sequence = unit.meterRegion()[0];

  unit.plug();
  UnitClient client(unit);
  ASSERT_EQ(client.call(sim::kMethodStartHardware, Block({24})), kIOReturnSuccess);
  dispatch::AdvanceClock(10'000'000);  // 480 frames
  client.call(sim::kMethodStopHardware, {});

  // The entries of config.signals win over the loop-back (channels 0 and 1
  // silent, 2 constant); the others carry the playback channel.
  for (std::uint32_t f = 0; f < 480; ++f) {
    EXPECT_EQ(rec[f * 36 + 0], 0);
    EXPECT_EQ(rec[f * 36 + 2], 0x12345678);
    for (std::uint32_t c = 3; c < 36; ++c) ASSERT_EQ(rec[f * 36 + c], play[f * 42 + c]) << f << " " << c;
  }
  EXPECT_EQ(rec[480 * 36 + 3], 0);

  const std::uint8_t* meters = unit.meterRegion();
  EXPECT_NE(meters[0], sequence) << "the sequence byte moves on once a write is complete";
  auto word = [meters](int n) { return MeterWord(meters, n); };
  EXPECT_EQ(word(0), 1 << 7);            // playback channel 0: (1 << 24) >> 17
  EXPECT_EQ(word(5), 0x3FFF | 0x8000);   // full scale: top level and the over flag
  EXPECT_EQ(word(96 + 2), 0x12345678 >> 17);
  EXPECT_EQ(word(96 + 10), 11 << 7);
  EXPECT_EQ(word(96 + 0), 0);
  EXPECT_EQ(word(199), 42 << 7);         // software return 8: the last playback channel
}

// The software returns meter the ring pairs 17-20 (the host's playback
// channels 1-8); the headphone output meters the ring pair its routing
// names, whatever the last ring channels carry.
TEST_F(EngineTest, TheSoftwareReturnAndHeadphoneMetersFollowTheRingPairsTheyPlay) {
  sim::SimulatedUnit unit(Config());
  std::int32_t* play = unit.playbackRing();
  // Ring channel c carries (c + 1) << 24: meter word (c + 1) << 7.
  for (std::uint32_t f = 0; f < 1024; ++f)
    for (std::uint32_t c = 0; c < 42; ++c) play[f * 42 + c] = static_cast<std::int32_t>((c + 1) << 24);
  unit.plug();
  UnitClient client(unit);
  const std::uint8_t* meters = unit.meterRegion();
  auto word = [meters](int n) { return MeterWord(meters, n); };
  constexpr std::uint8_t kPairRouting = 21, kResetRouting = 44, kHeadphone = 16;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> routing;  // source for the headphone; empty: a routing reset
    std::uint16_t left, right;
  };
  const Case cases[] = {
      {"no routing told: the first pair", {}, 1 << 7, 2 << 7},
      {"playback pair 8 (after 16 outputs)", {128 + 8}, 17 << 7, 18 << 7},
      {"playback pair 16 (after 32 outputs)", {128 + 16}, 33 << 7, 34 << 7},
      {"a mixer: not modelled, silent", {100}, 0, 0},
      {"a routing reset: the first pair again", {}, 1 << 7, 2 << 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.routing.empty()) {
      ASSERT_EQ(client.set(kResetRouting, 0, 0, {0}), kIOReturnSuccess);
    } else {
      ASSERT_EQ(client.set(kPairRouting, kHeadphone, 0, c.routing), kIOReturnSuccess);
    }
    ASSERT_EQ(client.call(sim::kMethodStartHardware, Block({24})), kIOReturnSuccess);
    dispatch::AdvanceClock(10'000'000);
    ASSERT_EQ(client.call(sim::kMethodStopHardware, {}), kIOReturnSuccess);
    EXPECT_EQ(word(216), c.left);
    EXPECT_EQ(word(217), c.right);
    for (int r = 0; r < 8; ++r) EXPECT_EQ(word(192 + r), (35 + r) << 7) << "software return " << r + 1;
  }
}

// The host stops streaming while the playback ring carried sound: the
// playback meters fall to silence a moment later, then the unit rests.
TEST_F(EngineTest, ThePlaybackMetersFallToSilenceOnceTheHostStopsStreaming) {
  sim::SimulatedUnit unit(Config());
  std::int32_t* play = unit.playbackRing();
  for (std::uint32_t i = 0; i < 1024 * 42; ++i) play[i] = 1 << 24;
  unit.plug();
  UnitClient client(unit);
  const std::uint8_t* meters = unit.meterRegion();
  auto word = [meters](int n) { return MeterWord(meters, n); };
  ASSERT_EQ(client.call(sim::kMethodStartHardware, Block({24})), kIOReturnSuccess);
  dispatch::AdvanceClock(50'000'000);
  ASSERT_EQ(client.call(sim::kMethodStopHardware, {}), kIOReturnSuccess);
  for (int n : {0, 1, 216, 217}) EXPECT_EQ(word(n), 1 << 7) << "the last write stands at the stop, word " << n;

  dispatch::AdvanceClock(50'000'000);
  for (int n : {0, 1, 216, 217}) EXPECT_EQ(word(n), 0) << "fallen, word " << n;
  dispatch::AdvanceClock(2'000'000'000);
  const std::uint8_t rested = meters[0];
  dispatch::AdvanceClock(500'000'000);
  EXPECT_EQ(meters[0], rested) << "no writes once the meters are silent";
}

// The run that takes a ring wrap meters the frames on both sides of it:
// the last of the ring and the first of the next revolution.
TEST_F(EngineTest, TheMetersOfTheRunAtAWrapTakeTheFramesOnBothSidesOfIt) {
  sim::SimulatedUnit unit(Config());  // ring of 1024 frames, 48 kHz: a wrap every 21.3 ms
  std::int32_t* play = unit.playbackRing();
  play[1022 * 42 + 8] = 5 << 24;                                    // just before the wrap
  play[1023 * 42 + 10] = std::numeric_limits<std::int32_t>::min();  // the last frame, at full scale
  play[0 * 42 + 7] = -(3 << 24);                                    // the first frame after it
  unit.plug();
  UnitClient client(unit);
  ASSERT_EQ(client.call(sim::kMethodStartHardware, Block({24})), kIOReturnSuccess);
  // The wrap's run comes 50 us after frame 1024 (21.33 ms); the sound
  // brings the next run 10 ms after the one before.
  for (int i = 0; i < 22; ++i) dispatch::AdvanceClock(1'000'000);
  ASSERT_GE(unit.currentSampleTime(), 1026u);
  const std::uint8_t* meters = unit.meterRegion();
  auto word = [meters](int n) { return MeterWord(meters, n); };
  EXPECT_EQ(word(8), 5 << 7);
  EXPECT_EQ(word(10), 0x3FFF | 0x8000) << "the magnitude of the most negative sample is full scale";
  EXPECT_EQ(word(7), 3 << 7);
  EXPECT_EQ(word(9), 0);
  client.call(sim::kMethodStopHardware, {});
}

// The streaming unit processes its rings only as often as what it shows
// needs: just after each ring wrap (where the time stamp takes the wrap) and, in
// between, every 10 ms while the playback ring sounds and every
// millisecond once a record channel carries a signal. The meter
// region's sequence byte counts the runs: each write moves it on by one.
TEST_F(EngineTest, AStreamingUnitRunsAsOftenAsItsRingsNeed) {
  sim::SimulatedUnit unit(Config());  // ring of 1024 frames, 48 kHz: a wrap every 21.3 ms
  std::int32_t* play = unit.playbackRing();
  const std::int32_t* rec = unit.recordRing();
  unit.plug();
  UnitClient client(unit);
  ASSERT_EQ(client.call(sim::kMethodMiscRequest, Block({6, 1})), kIOReturnSuccess);
  ASSERT_EQ(client.call(sim::kMethodStartHardware, Block({24})), kIOReturnSuccess);
  const std::uint8_t* meters = unit.meterRegion();
  // Steps the clock in milliseconds; answers the meter writes on the way.
  auto runsOver = [&](int milliseconds) {
    int runs = 0;
    for (int i = 0; i < milliseconds; ++i) {
      const std::uint8_t before = meters[0];
      dispatch::AdvanceClock(1'000'000);
      runs += static_cast<std::uint8_t>(meters[0] - before);
      // The stamp takes each wrap 50 us (2.4 frames) after it.
      const std::uint64_t passed = unit.currentSampleTime() - 3;
      EXPECT_EQ(unit.timeStamp().first, passed - passed % 1024) << "the stamp takes each wrap as it passes";
    }
    return runs;
  };

  // Silence: a first run a millisecond after the start, then only the
  // wraps (100 ms are 4800 frames, four wraps).
  EXPECT_EQ(runsOver(100), 5);

  // Sound on the playback ring: the next wrap finds it, then every 10 ms.
  for (std::uint32_t i = 0; i < 1024 * 42; ++i) play[i] = 1 << 24;
  EXPECT_LE(runsOver(25), 3);
  const int sounding = runsOver(100);  // ten ticks and up to five wraps
  EXPECT_GE(sounding, 10);
  EXPECT_LE(sounding, 15);
  std::uint16_t word = 0;
  std::memcpy(&word, meters + 4, 2);
  EXPECT_EQ(word, 1 << 7) << "playback channel 0 shows the sound";

  // A record signal: every millisecond, and the record ring carries it a
  // millisecond later at the latest.
  ASSERT_TRUE(unit.setSignal(0, {sim::ChannelSignal::Kind::Constant, 0x1234}));
  const int recording = runsOver(10);  // ten ticks and perhaps a wrap
  EXPECT_GE(recording, 10);
  EXPECT_LE(recording, 11);
  const std::uint64_t aMillisecondAgo = unit.currentSampleTime() - 48 - 1;
  EXPECT_EQ(rec[(aMillisecondAgo % 1024) * 36], 0x1234);
  client.call(sim::kMethodStopHardware, {});
}

class StateDirectory {
 public:
  StateDirectory() {
    std::string pattern = testsupport::TemporaryPattern("marivane-sim-XXXXXX");
    path = mkdtemp(pattern.data());
  }
  ~StateDirectory() { std::filesystem::remove_all(path); }
  std::string path;
};

// Where a unit of this configuration keeps its state in `dir`.
std::string StateFilePath(const std::string& dir, const sim::UnitConfig& config) {
  char name[64];
  std::snprintf(name, sizeof name, "/unit-%016llX.plist", static_cast<unsigned long long>(config.unitUID));
  return dir + name;
}

TEST_F(EngineTest, SettingsSurviveTheUnitsOwnRestartPerUnitUID) {
  StateDirectory dir;
  sim::UnitConfig config = Config();
  config.stateDirectory = dir.path;
  {
    sim::SimulatedUnit unit(config);
    unit.plug();
    UnitClient client(unit);
    ASSERT_EQ(client.set(5, 3, 0, {1}), kIOReturnSuccess);
    ASSERT_EQ(client.set(134, 0, 0, std::vector<std::uint8_t>(24, 'x')), kIOReturnSuccess);
    ASSERT_EQ(client.set(41, 0, 0, {5}), kIOReturnSuccess);
    ASSERT_EQ(client.set(40, 0, 0, {1}), kIOReturnSuccess);  // clearing meters is no setting
    // The file is written a second after the change.
    dispatch::AdvanceClock(1'100'000'000);
    EXPECT_TRUE(std::filesystem::exists(dir.path));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 1);
  }
  {
    sim::SimulatedUnit unit(config);
    EXPECT_EQ(unit.setting(5, 3, 0), std::vector<std::uint8_t>{1});
    EXPECT_EQ(unit.setting(134, 0, 0), std::vector<std::uint8_t>(24, 'x'));
    EXPECT_FALSE(unit.setting(40, 0, 0).has_value());
    EXPECT_DOUBLE_EQ(unit.nominalSampleRate(), 192000.0);
    unit.plug();
    UnitClient client(unit);
    ASSERT_TRUE(client.listen());
    client.send(sim::Packet::Make(sim::kMessageGet, 5, 3, 0, {}));
    auto replies = client.packets();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].data(), std::vector<std::uint8_t>{1});
  }
  // Another unit in the same directory keeps its own.
  sim::UnitConfig other = Config();
  other.stateDirectory = dir.path;
  sim::SimulatedUnit stranger(other);
  EXPECT_EQ(stranger.settingCount(), 0u);
  // Without a directory nothing is kept.
  sim::UnitConfig volatileConfig = config;
  volatileConfig.stateDirectory.clear();
  sim::SimulatedUnit forgetful(volatileConfig);
  EXPECT_EQ(forgetful.settingCount(), 0u);
}

// A burst of changes (a fader drag) is written once, a second after it
// ends; changes that never stop are still written ten seconds after the
// first of them.
TEST_F(EngineTest, TheStateFileIsWrittenOnceABurstOfChangesIsQuiet) {
  StateDirectory dir;
  sim::UnitConfig config = Config();
  config.stateDirectory = dir.path;
  const std::string path = StateFilePath(dir.path, config);
  sim::SimulatedUnit unit(config);
  unit.plug();
  UnitClient client(unit);
  for (int i = 0; i < 20; ++i) {  // four seconds, a change every 200 ms
    ASSERT_EQ(client.set(5, 3, 0, {static_cast<std::uint8_t>(i)}), kIOReturnSuccess);
    dispatch::AdvanceClock(200'000'000);
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "nothing is written while the burst goes on";
  dispatch::AdvanceClock(700'000'000);
  EXPECT_FALSE(std::filesystem::exists(path));
  dispatch::AdvanceClock(200'000'000);
  ASSERT_TRUE(std::filesystem::exists(path)) << "a second after the last change";
  EXPECT_EQ(sim::SimulatedUnit(config).setting(5, 3, 0), std::vector<std::uint8_t>{19});

  std::filesystem::remove(path);
  for (int i = 0; i < 60 && !std::filesystem::exists(path); ++i) {
    ASSERT_EQ(client.set(5, 3, 0, {static_cast<std::uint8_t>(i)}), kIOReturnSuccess);
    dispatch::AdvanceClock(200'000'000);
  }
  EXPECT_TRUE(std::filesystem::exists(path)) << "at the latest ten seconds after the first change";
}

// The state file cannot be written for a while (a directory stands in its
// place, as a full disk would refuse it): the save is tried again until it
// lands, with no further change; one line tells of the failure, one of the
// recovery.
TEST_F(EngineTest, AFailedSaveOfTheStateIsTriedAgainUntilItLands) {
  StateDirectory dir;
  sim::UnitConfig config = Config();
  config.stateDirectory = dir.path;
  const std::string path = StateFilePath(dir.path, config);
  sim::SimulatedUnit unit(config);
  unit.plug();
  UnitClient client(unit);
  std::filesystem::create_directory(path);
  std::ofstream(path + "/blocker") << "x";
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(client.set(5, 3, 0, {9}), kIOReturnSuccess);
  dispatch::AdvanceClock(8'000'000'000);
  std::filesystem::remove_all(path);
  dispatch::AdvanceClock(20'000'000'000);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(std::filesystem::is_regular_file(path)) << "written without a new change or a stop";
  EXPECT_EQ(sim::SimulatedUnit(config).setting(5, 3, 0), std::vector<std::uint8_t>{9});
  const auto first = log.find("cannot write the unit's state " + path);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("cannot write", first + 1), std::string::npos) << "one line for a run of failures: " << log;
  EXPECT_NE(log.find(path + " written after"), std::string::npos) << log;
}

// A damaged state file is said in the log and kept beside; the unit starts
// without it and writes its state fresh.
TEST_F(EngineTest, ADamagedStateFileIsLoggedAndKept) {
  StateDirectory dir;
  sim::UnitConfig config = Config();
  config.stateDirectory = dir.path;
  const std::string path = StateFilePath(dir.path, config);
  const std::string damaged = "<?xml version=\"1.0\"?><plist><dict><key>Settings</key><arr";
  std::ofstream(path) << damaged;
  ::testing::internal::CaptureStderr();
  {
    sim::SimulatedUnit unit(config);
    EXPECT_EQ(unit.settingCount(), 0u);
    unit.plug();
    UnitClient client(unit);
    ASSERT_EQ(client.set(5, 3, 0, {4}), kIOReturnSuccess);
    dispatch::AdvanceClock(1'100'000'000);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("damaged"), std::string::npos) << log;
  std::vector<std::string> copies;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path))
    if (entry.path().string().rfind(path + ".corrupt-", 0) == 0) copies.push_back(entry.path().string());
  ASSERT_EQ(copies.size(), 1u) << log;
  std::ifstream in(copies[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
  EXPECT_EQ(sim::SimulatedUnit(config).setting(5, 3, 0), std::vector<std::uint8_t>{4});
}

// A state file that cannot be read is not written over; once it can be
// read, its settings fill in those the unit has not taken since.
TEST_F(EngineTest, AStateFileThatCannotBeReadIsNotWrittenOver) {
  StateDirectory dir;
  sim::UnitConfig config = Config();
  config.stateDirectory = dir.path;
  const std::string path = StateFilePath(dir.path, config);
  {
    sim::SimulatedUnit unit(config);
    unit.plug();
    UnitClient client(unit);
    ASSERT_EQ(client.set(5, 3, 0, {1}), kIOReturnSuccess);
    ASSERT_EQ(client.set(5, 4, 0, {2}), kIOReturnSuccess);
    dispatch::AdvanceClock(1'100'000'000);
  }
  auto read = [&] {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = read();
  ASSERT_FALSE(before.empty());
  cf::test::SetFileReadFault(path, EIO);
  ::testing::internal::CaptureStderr();
  sim::SimulatedUnit unit(config);
  EXPECT_EQ(unit.settingCount(), 0u);
  unit.plug();
  UnitClient client(unit);
  ASSERT_EQ(client.set(5, 3, 0, {7}), kIOReturnSuccess);
  dispatch::AdvanceClock(5'000'000'000);
  EXPECT_EQ(read(), before);
  cf::test::SetFileReadFault(path, 0);
  dispatch::AdvanceClock(30'000'000'000);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("the unit's state " + path + " cannot be read"), std::string::npos) << log;
  EXPECT_NE(read(), before);
  sim::SimulatedUnit again(config);
  EXPECT_EQ(again.setting(5, 3, 0), std::vector<std::uint8_t>{7}) << "the unit's own later setting";
  EXPECT_EQ(again.setting(5, 4, 0), std::vector<std::uint8_t>{2}) << "the stored one it had not taken";
}

TEST_F(EngineTest, AMalformedStateFileLeavesTheUnitWithoutSettings) {
  StateDirectory dir;
  sim::UnitConfig config = Config();
  config.stateDirectory = dir.path;
  {
    std::ofstream(StateFilePath(dir.path, config)) << "<?xml version=\"1.0\"?><plist><dict><key>Settings</key><array>"
                                      "<dict><key>Property</key><integer>300</integer></dict>"
                                      "<string>junk</string></array>";
  }
  sim::SimulatedUnit unit(config);
  EXPECT_EQ(unit.settingCount(), 0u);
}

}  // namespace
