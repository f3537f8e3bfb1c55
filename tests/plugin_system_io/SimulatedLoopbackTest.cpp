// The audio system with a real unit on a simulated unit whose record ring
// plays back its playback ring: what the host writes to software outputs
// 1-2 comes back on software inputs 1-2 from the same ring frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "Kesto2TAudioDevice.h"
#include "Quorinth2AudioSystem.h"
#include "ZelnarDeviceOwner.h"
#include "dispatch/Clock.h"
#include "iokit/IOKitLib.h"
#include "simulator/SimulatedUnit.h"
#include "../support/CommandPackets.h"
#include "../support/PlugInStandIns.h"
#include "../support/PluggedUnit.h"

namespace {

constexpr AudioObjectID kUnitA = 0x01000000;

// The plug-in object as far as the system and the unit ask it.
class Owner : public standins::QuietOwner {
 public:
  // storedUnits: how many units the stored settings list.
  explicit Owner(int storedUnits = 0) : storedUnits_(storedUnits) {
    system = std::make_unique<Quorinth2AudioSystem>(this);
    std::vector<AudioObjectID> ids;
    for (UInt32 i = 0; i < Quorinth2AudioSystem::kNumberOfObjectIDs; ++i) ids.push_back(0x100 + i);
    system->initialize(ids, kAudioObjectPlugInObject);
  }
  ~Owner() override {
    dispatch_sync(system->getDeviceQueue(), [] {});
    system.reset();
  }
  Quorinth2AudioSystem* getAudioSystem() override { return system.get(); }
  OSStatus CopyFromStorage(CFStringRef key, CFPropertyListRef* out) override {
    *out = standins::CopyStoredUnitList(key, storedUnits_);
    return 0;
  }

  std::unique_ptr<Quorinth2AudioSystem> system;

 private:
  int storedUnits_;
};

// A unit on its own simulated unit.
struct SimulatedPlace {
  plugged::PluggedUnit pluggedUnit;
  Kesto2TAudioDevice* unit = nullptr;

  static sim::UnitConfig Config(UInt32 index, std::uint64_t uid) {
    sim::UnitConfig config;
    config.unitUID = uid;
    config.moduleTypes = {1, 1};
    config.chainPosition = static_cast<int>(index);
    return config;
  }
  SimulatedPlace(Quorinth2AudioSystem* system, AudioObjectID id, UInt32 index, std::uint64_t uid)
      : pluggedUnit(Config(index, uid)) {
    unit = new Kesto2TAudioDevice(system, pluggedUnit.service(), false,
                                  UnitRoleDescription{1, 0, static_cast<UInt8>(index == 0), index, 1});
    unit->initialize({id}, kAudioObjectPlugInObject);
    unit->command().openConnection();
    unit->activate();
    unit->addIOModule(0, 1);
    unit->addIOModule(1, 1);
    unit->constructConfiguration();
    unit->setHidden(false);
  }
  // The unit reports its converter delay of one side at one rate.
  void reportConverterDelay(bool input, UInt32 rateIndex, UInt8 delay) {
    const _Quorinth2DriverCommandPacket packet = packets::Report(_MarivaneIO2DeviceProperty::UnitConverterDelay,
                                                                 input ? 1 : 0, static_cast<UInt8>(rateIndex), {delay});
    unit->packetFromHardwareArrived(&packet);
  }
  // The largest delays the unit was sent: {output, input}, -1 when none.
  std::pair<int, int> maxDelaysSent(UInt32 rateIndex) const {
    std::pair<int, int> sent{-1, -1};
    for (const sim::Packet& p : pluggedUnit.sent(_MarivaneIO2DeviceProperty::MaxDelayInSystem)) {
      if (p.index2() != rateIndex || p.data().empty()) continue;
      (p.index1() != 0 ? sent.second : sent.first) = p.data()[0];
    }
    return sent;
  }
};

TEST(IntraUnitDelays, EveryUnitDelaysItsConvertersToTheSlowestUnits) {
  dispatch::UseManualClock();
  auto owner = std::make_unique<Owner>(2);
  Quorinth2AudioSystem* system = owner->system.get();
  ASSERT_TRUE(system->isMultiUnitSystem());
  {
    SimulatedPlace a(system, 0x01000000, 0, 0x5E0200);
    SimulatedPlace b(system, 0x02000000, 1, 0x5E0201);
    a.reportConverterDelay(false, 0, 3);
    a.reportConverterDelay(true, 0, 5);
    b.reportConverterDelay(false, 0, 4);
    b.reportConverterDelay(true, 0, 2);
    ASSERT_TRUE(system->addDevice(a.unit, false));
    ASSERT_TRUE(system->addDevice(b.unit, false));
    a.pluggedUnit.simulated().clearRecords();
    b.pluggedUnit.simulated().clearRecords();
    system->refreshIntraUnitDelays();
    EXPECT_EQ(a.maxDelaysSent(0), (std::pair<int, int>{4, 5}));
    EXPECT_EQ(b.maxDelaysSent(0), (std::pair<int, int>{4, 5}));
    for (ZelnarAudioDevice* u : system->units()) delete u;
  }
  owner.reset();
}

// A real unit on a simulated unit that loops its playback ring back,
// placed in an audio system.
class SimulatedLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatch::UseManualClock();
    owner = std::make_unique<Owner>();
    system = owner->system.get();
    sim::UnitConfig config;
    config.unitUID = 0x5E0100;
    config.moduleTypes = {1, 1};
    config.loopBack = true;
    pluggedUnit = std::make_unique<plugged::PluggedUnit>(config);
    simulated = &pluggedUnit->simulated();
    service = pluggedUnit->service();
    ASSERT_NE(service, 0u);
    unit = new Kesto2TAudioDevice(system, service, false, UnitRoleDescription{0, 0, 1, 0, 1});
    ASSERT_TRUE(unit->initialize({kUnitA}, kAudioObjectPlugInObject));
    ASSERT_TRUE(unit->command().openConnection());
    unit->activate();
    ASSERT_NE(unit->getInputAudioBuffer(), nullptr);
    unit->addIOModule(0, 1);
    unit->addIOModule(1, 1);
    unit->constructConfiguration();
    unit->setHidden(false);
    ASSERT_TRUE(system->addDevice(unit, false));
    inputs = system->getNumberOfInputChannels(1);
    outputs = system->getNumberOfOutputChannels(1);
    ASSERT_GT(inputs, 2u);
    ASSERT_GT(outputs, 2u);
  }
  void TearDown() override {
    if (system != nullptr) {
      system->stopIO(1);
      for (ZelnarAudioDevice* u : system->units()) delete u;
    }
    pluggedUnit.reset();
    owner.reset();
  }

  // Plays a ramp on software outputs 1-2 at ring frames 256-319, lets the
  // unit run past them and answers what software inputs 1-2 recorded there.
  void playAndRecord(std::vector<SInt32>* recorded) {
    constexpr UInt32 kFrames = 64;
    constexpr Float64 kTime = 256;
    std::vector<SInt32> played(size_t(kFrames) * outputs, 0);
    for (UInt32 i = 0; i < kFrames; ++i) {
      played[size_t(i) * outputs] = SInt32(0x10000 * (i + 1));
      played[size_t(i) * outputs + 1] = -SInt32(0x10000 * (i + 1));
    }
    system->_writePlaybackData(kFrames, kTime, played.data());
    dispatch::AdvanceClock(50'000'000);
    std::vector<SInt32> frames(size_t(kFrames) * inputs, 0);
    system->_readRecordingData(kFrames, kTime, frames.data());
    recorded->clear();
    for (UInt32 i = 0; i < kFrames; ++i) {
      recorded->push_back(frames[size_t(i) * inputs]);
      recorded->push_back(frames[size_t(i) * inputs + 1]);
    }
  }
  static void expectRamp(const std::vector<SInt32>& recorded) {
    ASSERT_EQ(recorded.size(), 128u);
    for (size_t i = 0; i < 64; ++i) {
      ASSERT_EQ(recorded[2 * i], SInt32(0x10000 * (i + 1))) << "frame " << i;
      ASSERT_EQ(recorded[2 * i + 1], -SInt32(0x10000 * (i + 1))) << "frame " << i;
    }
  }

  std::unique_ptr<Owner> owner;
  Quorinth2AudioSystem* system = nullptr;
  std::unique_ptr<plugged::PluggedUnit> pluggedUnit;
  sim::SimulatedUnit* simulated = nullptr;
  io_service_t service = 0;
  Kesto2TAudioDevice* unit = nullptr;
  UInt32 inputs = 0;
  UInt32 outputs = 0;
};

TEST_F(SimulatedLoopback, PlaybackComesBackOnTheRecordSideFromTheSameRingFrames) {
  // Software outputs 1-2 to the unit's first output pair.
  ASSERT_EQ(system->setHardwareOutputStereoRouting({kUnitA, 1}, {system->getAudioObjectID(), 1}), 0);
  ASSERT_EQ(system->startIO(1), 0);
  ASSERT_TRUE(simulated->isRunning());
  std::vector<SInt32> recorded;
  playAndRecord(&recorded);
  expectRamp(recorded);
  EXPECT_EQ(system->stopIO(1), 0);
  EXPECT_FALSE(simulated->isRunning());
}

TEST_F(SimulatedLoopback, TheDefaultOutputRoutingPlaysTheFirstSoftwareOutputsOnTheFirstPair) {
  system->_resetRouting(false, 0, false);
  ASSERT_EQ(system->startIO(1), 0);
  std::vector<SInt32> recorded;
  playAndRecord(&recorded);
  expectRamp(recorded);
}

// Only software outputs 1-2 carry sound: the unit's headphone output
// (whose source is playback 1-2) and its software returns 1-2 meter it,
// the other returns stay silent.
TEST_F(SimulatedLoopback, SoundOnTheFirstSoftwareOutputsMovesTheHeadphoneAndFirstReturnMeters) {
  system->_resetRouting(false, 0, false);
  ASSERT_EQ(system->startIO(1), 0);
  constexpr UInt32 kFrames = 64;
  std::vector<SInt32> played(size_t(kFrames) * outputs, 0);
  for (UInt32 i = 0; i < kFrames; ++i) {
    played[size_t(i) * outputs] = SInt32(0x10000 * (i + 1));
    played[size_t(i) * outputs + 1] = -SInt32(0x10000 * (i + 1));
  }
  system->_writePlaybackData(kFrames, 256, played.data());
  // The unit writes its meters every few milliseconds from the frames
  // played since: the loudest word of each while it passes the sound.
  const std::uint8_t* meters = simulated->meterRegion();
  std::vector<int> loudest(sim::SimulatedUnit::kMeterWordCount, 0);
  for (int step = 0; step < 50; ++step) {
    dispatch::AdvanceClock(1'000'000);
    for (size_t n = 0; n < loudest.size(); ++n) {
      std::uint16_t w;
      std::memcpy(&w, meters + 4 + 2 * n, 2);
      loudest[n] = std::max(loudest[n], w & 0x3FFF);
    }
  }
  constexpr int kRampPeak = (64 * 0x10000) >> 17;  // the ramp's last sample on the meter scale
  for (int n : {0, 1, 216, 217, 192, 193}) EXPECT_EQ(loudest[n], kRampPeak) << "meter word " << n;
  for (int n = 194; n < 200; ++n) EXPECT_EQ(loudest[n], 0) << "meter word " << n;
}

}  // namespace
