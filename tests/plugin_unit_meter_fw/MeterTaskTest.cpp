// The unit's meter task against a simulated unit that moves audio: queues
// per client, merging for clients that read late, the settle time after a
// sample-rate change, and which meter word lands in which record entry.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "../support/CommandPackets.h"
#include "UnitFixture.h"

using namespace unittest;

namespace {

constexpr pid_t kClient = 4242;

// Record entries: group 0 the inputs, group 1 eight entries, group 2 the
// main pair, the last playback pair and the outputs, group 3 ten entries.
struct Record {
  std::vector<UInt16> values;
  UInt16 counts[4] = {};
  bool empty = true;
  UInt16 group(int g, size_t i) const {
    size_t offset = 0;
    for (int k = 0; k < g; ++k) offset += counts[k];
    return values.at(offset + i);
  }
  bool allZero() const {
    for (UInt16 v : values)
      if (v != 0) return false;
    return true;
  }
};

Record Read(Kesto2TAudioDevice& unit, pid_t client = kClient) {
  Record r;
  CFPropertyListRef envelope = nullptr;
  if (unit.copyMeterDataForClient(client, &envelope) != 0) return r;
  UInt32 size = 0;
  EXPECT_TRUE(readDataSizeFromCFPropertyList(&envelope, &size));
  std::vector<UInt8> bytes(size);
  UInt32 length = 0;
  EXPECT_TRUE(readDataFromCFPropertyList(&envelope, bytes.data(), size, &length));
  CFRelease(envelope);
  EXPECT_TRUE(tolvierSharedUtilitiesIsValidMeterData(bytes.data(), length));
  _ZelnarMeterData header;
  std::memcpy(&header, bytes.data(), sizeof header);
  std::memcpy(r.counts, header.mCount, sizeof r.counts);
  r.values.resize(header.mPayloadSize / 2);
  std::memcpy(r.values.data(), bytes.data() + kZelnarMeterDataHeaderSize, header.mPayloadSize);
  r.empty = false;
  return r;
}

// Sample value that gives the meter word `word` on the simulated unit.
std::int32_t SampleFor(UInt16 word) { return static_cast<std::int32_t>(word) << 17; }

class MeterTask : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::UnitConfig config;
    config.unitUID = 0xC1;
    config.deviceUID = "METER-C1";
    config.moduleTypes = {1, 1};
    // Input 3 carries a steady level.
    config.signals.resize(4);
    config.signals[3].kind = sim::ChannelSignal::Kind::Constant;
    config.signals[3].value = SampleFor(0x0900);
    live = std::make_unique<LiveUnit>(config);
    ASSERT_TRUE(live->bringUp());
    AudioServerPlugInClientInfo client{1, kClient, true, nullptr};
    live->unit().addDeviceClient(&client);
    // The unit writes its meters on whole milliseconds from its start, the
    // task looks every 10 ms from its own: half a millisecond apart, a look
    // never meets a write under way, and each look finds exactly one new
    // write (at the same instant it could find two: the one before and the
    // one it waited out).
    dispatch::AdvanceClock(kMs / 2, kMs / 2);
    ASSERT_TRUE(live->unit().startHardware(8));
  }
  void TearDown() override {
    live->unit().stopHardware();
    live.reset();
  }

  // One meter update of the unit (its region changes every millisecond
  // while it runs; the task looks every 10 ms).
  void tick(int updates = 1) { dispatch::AdvanceClock(10 * kMs * updates, 10 * kMs); }

  std::unique_ptr<LiveUnit> live;
};

TEST_F(MeterTask, AClientThatNeverReadsHoldsAtMostTwoRecordsAndReadsRepeatUntilTheNextUpdate) {
  Kesto2TAudioDevice& unit = live->unit();
  ASSERT_TRUE(unit.isMeterTaskRunning());
  EXPECT_EQ(unit.meterRecordCount(999), 0u);
  tick(50);
  EXPECT_EQ(unit.meterRecordCount(kClient), 2u);
  tick(20);
  EXPECT_EQ(unit.meterRecordCount(kClient), 2u);

  // Two reads between updates return the same record; it leaves the queue
  // at the next update.
  Record first = Read(unit);
  Record again = Read(unit);
  ASSERT_FALSE(first.empty);
  EXPECT_EQ(first.values, again.values);
  EXPECT_EQ(first.counts[0], 32u);
  EXPECT_EQ(first.counts[1], 8u);
  EXPECT_EQ(first.counts[2], 32u + 4u);
  EXPECT_EQ(first.counts[3], 10u);

  // A client without a queue, and a removed one, get 'what'.
  CFPropertyListRef envelope = nullptr;
  EXPECT_EQ(unit.copyMeterDataForClient(999, &envelope), kAudioHardwareUnspecifiedError);
  AudioServerPlugInClientInfo client{1, kClient, true, nullptr};
  unit.removeDeviceClient(&client);
  EXPECT_EQ(unit.copyMeterDataForClient(kClient, &envelope), kAudioHardwareUnspecifiedError);
  EXPECT_EQ(envelope, nullptr);
}

TEST_F(MeterTask, AfterASampleRateChangeOnTheInternalClockTheNext30RecordsAreZero) {
  Kesto2TAudioDevice& unit = live->unit();
  tick(60);
  Record before = Read(unit);
  ASSERT_FALSE(before.empty);
  ASSERT_EQ(before.group(0, 3), 0x0900) << "the steady input is metered once the unit has settled";

  // A fresh queue, opened before the change so that every record after it
  // lands there, and read as every record comes: each update replaces the
  // record read before it, so no older record is merged in.
  AudioServerPlugInClientInfo client{1, kClient, true, nullptr};
  unit.removeDeviceClient(&client);
  unit.addDeviceClient(&client);
  unit.setSampleRate(kSampleRate96000, false);
  int zero = 0;
  bool settling = false;
  for (int n = 0; n < 42; ++n) {
    tick();
    Record r = Read(unit);
    ASSERT_FALSE(r.empty);
    if (!r.allZero()) {
      // A record the meter task built just before the change may still
      // come first; after the zero run the real level returns.
      if (settling) break;
      continue;
    }
    settling = true;
    ++zero;
  }
  EXPECT_EQ(zero, 30);
  Record after = Read(unit);
  EXPECT_EQ(after.group(0, 3), 0x0900);
}

// Without a client the task rests instead of looking every 10 ms. The
// settle countdown steps with the records built for clients, so a client
// that comes after a rate change still sees the whole settle time.
TEST_F(MeterTask, WithoutClientsTheTaskRestsAndTheSettleTimeWaitsForAClient) {
  Kesto2TAudioDevice& unit = live->unit();
  tick(60);
  AudioServerPlugInClientInfo client{1, kClient, true, nullptr};
  const std::size_t waitersWithClient = dispatch::ClockWaiterCount();
  unit.removeDeviceClient(&client);
  tick();
  EXPECT_EQ(dispatch::ClockWaiterCount(), waitersWithClient - 1) << "the task no longer waits on the clock";

  unit.setSampleRate(kSampleRate96000, false);
  tick(20);
  unit.addDeviceClient(&client);
  int zero = 0;
  for (int n = 0; n < 40; ++n) {
    tick();
    Record r = Read(unit);
    ASSERT_FALSE(r.empty);
    if (!r.allZero()) break;
    ++zero;
  }
  EXPECT_EQ(zero, 30) << "no record was built while nobody read meters";
  EXPECT_EQ(Read(unit).group(0, 3), 0x0900);

  // A client that comes and goes at once never leaves the task stuck: the
  // next one is served again.
  unit.removeDeviceClient(&client);
  unit.addDeviceClient(&client);
  unit.removeDeviceClient(&client);
  tick(3);
  unit.addDeviceClient(&client);
  tick();
  EXPECT_EQ(Read(unit).group(0, 3), 0x0900);
}

// A unit that is stopped and silent leaves its meters standing still, and
// the task waits for them to change, looking every 10 ms. The last client
// leaving sends it to rest all the same, whatever the signal; the next
// client wakes it, and it is served as soon as the meters move again.
TEST_F(MeterTask, TheLastClientLeavingASilentUnitSendsTheTaskToRest) {
  Kesto2TAudioDevice& unit = live->unit();
  tick(60);
  live->sim().setSignal(sim::SimulatedUnit::kAllRecordChannels, sim::ChannelSignal{});
  unit.stopHardware();
  tick(120);  // past the falling bars: the unit writes its meters no more
  AudioServerPlugInClientInfo client{1, kClient, true, nullptr};
  const std::size_t waitersWithClient = dispatch::ClockWaiterCount();
  unit.removeDeviceClient(&client);
  bool rests = false;
  for (int n = 0; n < 20 && !rests; ++n) {
    tick();
    rests = dispatch::ClockWaiterCount() == waitersWithClient - 1;
  }
  EXPECT_TRUE(rests) << "the task goes on looking every 10 ms for meters nobody reads";
  EXPECT_TRUE(unit.isMeterTaskRunning()) << "it rests, not stopped";

  unit.addDeviceClient(&client);
  tick(3);
  EXPECT_EQ(dispatch::ClockWaiterCount(), waitersWithClient) << "the task watches the unit again";
  sim::ChannelSignal steady;
  steady.kind = sim::ChannelSignal::Kind::Constant;
  steady.value = SampleFor(0x0900);
  live->sim().setSignal(3, steady);
  EXPECT_TRUE(AdvanceUntil([&] {
    const Record r = Read(unit);
    return !r.empty && r.group(0, 3) == 0x0900;
  }, 1000 * kMs));
}

// Every record built for a client takes one step of the settle countdown:
// two clients reading after a rate change see fifteen zero records each.
TEST_F(MeterTask, EveryRecordBuiltForAClientStepsTheSettleCountdown) {
  Kesto2TAudioDevice& unit = live->unit();
  constexpr pid_t kOther = kClient + 1;
  AudioServerPlugInClientInfo client{1, kClient, true, nullptr};
  AudioServerPlugInClientInfo other{2, kOther, true, nullptr};
  tick(60);
  unit.removeDeviceClient(&client);
  unit.addDeviceClient(&client);
  unit.addDeviceClient(&other);
  unit.setSampleRate(kSampleRate96000, false);
  int zero[2] = {0, 0};
  bool settling[2] = {false, false};
  bool done[2] = {false, false};
  for (int n = 0; n < 42 && !(done[0] && done[1]); ++n) {
    tick();
    for (int c = 0; c < 2; ++c) {
      Record r = Read(unit, c == 0 ? kClient : kOther);
      ASSERT_FALSE(r.empty);
      if (done[c]) continue;
      if (!r.allZero()) {
        // A record built just before the change may still come first.
        if (settling[c]) done[c] = true;
        continue;
      }
      settling[c] = true;
      ++zero[c];
    }
  }
  EXPECT_EQ(zero[0], 15);
  EXPECT_EQ(zero[1], 15);
  EXPECT_EQ(Read(unit, kOther).group(0, 3), 0x0900);
}

TEST_F(MeterTask, MeterWordsComeFromTheAudioTheUnitMoves) {
  Kesto2TAudioDevice& unit = live->unit();
  // Playback: the main pair on channels 0 and 1, output 8 (slot 2's first
  // analog output, meter word 16) and the last pair (channels 40 and 41,
  // the last software returns). The headphones meter the pair their
  // routing names; with none sent here, the first pair.
  const UInt32 channels = live->sim().config().playbackChannels;
  std::int32_t* ring = live->sim().playbackRing();
  const struct {
    UInt32 channel;
    UInt16 word;
  } kPlayback[] = {{0, 0x0100}, {1, 0x0200}, {2, 0x0300}, {3, 0x0400}, {16, 0x0500}, {40, 0x0600}, {41, 0x0700}};
  for (UInt32 frame = 0; frame < live->sim().config().ringSize; ++frame)
    for (const auto& p : kPlayback) ring[frame * channels + p.channel] = SampleFor(p.word);
  tick(60);
  Record r = Read(unit);
  ASSERT_FALSE(r.empty);
  EXPECT_EQ(r.group(0, 3), 0x0900);
  EXPECT_EQ(r.group(0, 2), 0);
  EXPECT_EQ(r.group(2, 0), 0x0100) << "main output mode 1: the main pair is words 0 and 1";
  EXPECT_EQ(r.group(2, 1), 0x0200);
  EXPECT_EQ(r.group(2, 2), 0x0100) << "the headphones play the first pair";
  EXPECT_EQ(r.group(2, 3), 0x0200);
  const auto& outputs = unit.outputChannels();
  ASSERT_EQ(outputs[8]->moduleSlot(), 1u);
  ASSERT_EQ(outputs[8]->moduleChannel(), 0);
  EXPECT_EQ(r.group(2, 4 + 8), 0x0500);
  EXPECT_EQ(r.group(2, 4 + 0), 0x0100) << "output 0 reads word 0";

  // Speaker sets: set 2 meters words 2 and 3 as the main pair.
  ASSERT_TRUE(unit._setMainOutputMode(2, _eChangeContext::AppSet));
  ASSERT_TRUE(unit._setActiveSpeakerSet(2, 0, _eChangeContext::AppSet));
  tick(3);
  r = Read(unit);
  EXPECT_EQ(r.group(2, 0), 0x0300);
  EXPECT_EQ(r.group(2, 1), 0x0400);
}

TEST_F(MeterTask, ALateReaderSeesTheHighestLevelsAndEveryOverSinceItsLastRead) {
  Kesto2TAudioDevice& unit = live->unit();
  tick(60);
  const UInt32 channels = live->sim().config().playbackChannels;
  std::int32_t* ring = live->sim().playbackRing();
  auto fill = [&](std::int32_t value) {
    for (UInt32 frame = 0; frame < live->sim().config().ringSize; ++frame) ring[frame * channels + 0] = value;
  };
  // A full-scale burst (over) on channel 0, then a quieter level.
  fill(0x7FFFFFFF);
  tick(2);
  fill(SampleFor(0x0100));
  tick(20);
  // The queue still holds the burst merged into the newer records.
  Record r = Read(unit);
  EXPECT_EQ(r.group(2, 0) & 0x8000, 0x8000) << "the over survives the merge";
  EXPECT_EQ(r.group(2, 0) & 0x3FFF, 0x3FFF) << "the higher level survives the merge";
  tick(2);
  r = Read(unit);
  EXPECT_EQ(r.group(2, 0), 0x0100) << "read records leave the queue: the next one is current";
}

// The unit changes the sequence byte once it has written new values; any
// change is an update, whatever the byte's value: a unit that counts 1, 2, 3
// has every update metered.
TEST_F(MeterTask, EveryChangeOfTheSequenceByteIsAnUpdate) {
  Kesto2TAudioDevice& unit = live->unit();
  tick(60);
  // The simulated unit's own writes stop: a stopped unit goes on metering
  // only inputs that carry a signal.
  live->sim().setSignal(sim::SimulatedUnit::kAllRecordChannels, sim::ChannelSignal{});
  unit.stopHardware();
  // Past the silence a stopped unit writes while bars still fall.
  tick(120);
  // A fresh queue, read as every record comes: each record read is the
  // latest one.
  AudioServerPlugInClientInfo client{1, kClient, true, nullptr};
  unit.removeDeviceClient(&client);
  unit.addDeviceClient(&client);
  auto* region = const_cast<std::uint8_t*>(live->sim().meterRegion());
  std::atomic_ref<std::uint8_t> sequence(region[0]);
  auto* words = reinterpret_cast<std::uint16_t*>(region + 4);
  std::uint8_t counter = sequence.load(std::memory_order_acquire);
  for (int round = 1; round <= 12; ++round) {
    const auto value = static_cast<std::uint16_t>(0x100 + round);
    for (std::size_t i = 0; i < sim::SimulatedUnit::kMeterWordCount; ++i)
      std::atomic_ref<std::uint16_t>(words[i]).store(value, std::memory_order_relaxed);
    sequence.store(++counter, std::memory_order_release);
    tick();
    const Record r = Read(unit);
    ASSERT_FALSE(r.empty);
    EXPECT_EQ(r.group(0, 3), value) << "sequence byte " << int(counter);
    EXPECT_EQ(r.group(3, 0), value) << "sequence byte " << int(counter);
  }
}

// A report that the unit's power switch went off hides the unit and stops
// its meter task; switched on again, the built unit meters again.
TEST_F(MeterTask, ThePowerSwitchStopsAndRestartsTheTask) {
  Kesto2TAudioDevice& unit = live->unit();
  unit.setHidden(false);
  ASSERT_TRUE(unit.isMeterTaskRunning());
  const auto off = packets::Report(_MarivaneIO2DeviceProperty::UserPowerSwitchOn, 0, 0, {0});
  unit.packetFromHardwareArrived(&off);
  EXPECT_TRUE(unit.isHidden(false));
  EXPECT_FALSE(unit.isMeterTaskRunning());
  tick(5);
  EXPECT_FALSE(unit.isMeterTaskRunning());

  const auto on = packets::Report(_MarivaneIO2DeviceProperty::UserPowerSwitchOn, 0, 0, {1});
  unit.packetFromHardwareArrived(&on);
  EXPECT_TRUE(unit.isMeterTaskRunning());
}

}  // namespace
