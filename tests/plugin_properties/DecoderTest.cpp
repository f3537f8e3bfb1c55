// The unit's decoder of the packets its hardware sends.

#include <cstring>

#include "PropertiesRig.h"
#include "../support/ClockWorker.h"
#include "dispatch/RunLoop.h"

using namespace proptest;

namespace {

std::vector<std::pair<UInt8, UInt8>> Requests(Rig& rig, Prop property) {
  std::vector<std::pair<UInt8, UInt8>> out;
  for (const sim::Packet& p : rig.sent(0, property))
    if (p.type() == kCommandMessageGet) out.emplace_back(p.index1(), p.index2());
  return out;
}

}  // namespace

TEST(PacketDecoder, TheSameModuleTypeRebuildsNothingButAsksForTheModulesDetails) {
  Rig rig;
  TestUnit* unit = rig.addUnit(1, 1);
  Kesto2DeviceChannel* first = unit->inputChannels().at(0);
  const size_t inputs = unit->inputChannels().size();

  const auto packet = Packet(Prop::IOModuleType, 1, 0, {1});
  unit->packetFromHardwareArrived(&packet);
  EXPECT_EQ(unit->inputChannels().at(0), first);
  EXPECT_EQ(unit->inputChannels().size(), inputs);
  const auto versions = Requests(rig, Prop::VersionInfo);
  EXPECT_EQ(versions, (std::vector<std::pair<UInt8, UInt8>>{{9, 0}, {10, 0}}));
  EXPECT_EQ(Requests(rig, Prop::UID).size(), 1u);
  const auto delays = Requests(rig, Prop::UnitConverterDelay);
  ASSERT_EQ(delays.size(), 12u);
  EXPECT_EQ(delays[0], (std::pair<UInt8, UInt8>{0, 0}));
  EXPECT_EQ(delays[1], (std::pair<UInt8, UInt8>{1, 0}));
  EXPECT_EQ(delays[11], (std::pair<UInt8, UInt8>{1, 5}));

  // The answers are kept by side and rate.
  const auto delay = Packet(Prop::UnitConverterDelay, 1, 3, {42});
  unit->packetFromHardwareArrived(&delay);
  EXPECT_EQ(unit->converterDelay(true, 3), 42);
  EXPECT_EQ(unit->converterDelay(false, 3), 0);
  EXPECT_EQ(unit->getUnitConverterDelay(true, 3), 42);

  // The system's largest delay goes back to the unit by side and rate.
  ASSERT_TRUE(unit->setMaxDelayInSystem(true, 3, 50));
  const auto told = rig.sent(0, Prop::MaxDelayInSystem);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].index1(), 1);
  EXPECT_EQ(told[0].index2(), 3);
  EXPECT_EQ(told[0].data().at(0), 50);
}

TEST(PacketDecoder, ThePlugInsRateWins) {
  Rig rig;
  TestUnit* unit = rig.addUnit(1, 1);
  ASSERT_EQ(unit->getSampleRate(), static_cast<UInt32>(kSampleRate44100));

  const auto other = Packet(Prop::SampleRate, 0, 0, {kSampleRate96000});
  unit->packetFromHardwareArrived(&other);
  EXPECT_EQ(unit->getSampleRate(), static_cast<UInt32>(kSampleRate44100));
  const auto answers = rig.sent(0, Prop::SampleRate);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].data().at(0), kSampleRate44100);

  // After power-up the plug-in knows no rate: the unit's is taken.
  unit->setSampleRate(kSampleRateNone, true);
  rig.simulated(0).clearRecords();
  unit->packetFromHardwareArrived(&other);
  EXPECT_EQ(unit->getSampleRate(), static_cast<UInt32>(kSampleRate96000));
  EXPECT_TRUE(rig.sent(0, Prop::SampleRate).empty());
}

TEST(PacketDecoder, PowerOnBeforeTheConfigurationIsBuiltStartsNoMeters) {
  Rig rig;
  TestUnit* unit = rig.addUnit(1, 1);
  ASSERT_FALSE(unit->isConfigurationBuilt());
  const auto on = Packet(Prop::UserPowerSwitchOn, 0, 0, {1});
  unit->packetFromHardwareArrived(&on);
  EXPECT_FALSE(unit->isMeterTaskRunning());
  // The unit is asked for its versions.
  EXPECT_EQ(Requests(rig, Prop::VersionInfo).size(), 6u);
}

TEST(PacketDecoder, AFrontPanelChangeIsAppliedAndReachesTheSystemsListeners) {
  Rig rig;
  TestUnit* unit = rig.addUnit(1, 1);
  Quorinth2AudioSystem* s = rig.system;
  const AudioObjectPropertyAddress polarity{FourCC("AEre"), kIn, 0x01000001};
  ASSERT_EQ(GetU32(s, polarity), 0u);

  // The change arrives as a packet on the driver's notification port.
  ASSERT_TRUE(unit->command().registerNotification(unit));
  rig.simulated(0).sendFrontPanelChange(static_cast<std::uint8_t>(Prop::InputPolarityReverse), 0, 0, {1});
  ASSERT_TRUE(dispatch::RunMainLoopUntil([&] { return rig.owner.count(kSystemID, "AEre", 0x01000001) > 0; }));
  unit->command().unregisterNotification();
  EXPECT_EQ(GetU32(s, polarity), 1u);
  EXPECT_TRUE(rig.simulated(0).receivedPackets().empty());
  EXPECT_GE(rig.owner.count(kSystemID, "AEre", 0x01000001), 1u);
}

TEST(PacketDecoder, ReportsOfTheUnitItself) {
  Rig rig;
  TestUnit* unit = rig.addUnit(1, 1);
  Quorinth2AudioSystem* s = rig.system;

  // Functional-test events, read back through the test property.
  for (const auto& p : {Packet(Prop::FunctionalTestEvent, 0, 0, {0, 0, 5}),
                        Packet(Prop::FunctionalTestEvent, 0, 0, {0, 2, 0}),
                        Packet(Prop::FunctionalTestEvent, 0, 0, {4, 3, 1}),
                        Packet(Prop::FunctionalTestEvent, 0, 0, {0, 4, 37})})
    unit->packetFromHardwareArrived(&p);
  EXPECT_EQ(unit->functionalTest().counters[0], 5);
  EXPECT_EQ(unit->functionalTest().counters[3], 1);
  EXPECT_TRUE(unit->functionalTest().flags[4]);
  auto read = [&](UInt32 command, UInt32 element) {
    CFPropertyListRef envelope = nullptr;
    CFPropertyListRef qualifier = U32Envelope(command);
    EXPECT_EQ(GetCustom(s, {FourCC("AEFT"), kGlobal, 0x01000000 | element}, &envelope, qualifier), 0);
    CFRelease(qualifier);
    UInt32 value = 0xDEAD, length = 0;
    if (envelope != nullptr) {
      readDataFromCFPropertyList(&envelope, &value, 4, &length);
      CFRelease(envelope);
    }
    return value;
  };
  EXPECT_EQ(read(2, 1), 5u | (1u << 24));
  EXPECT_EQ(read(4, 4), 1u);
  EXPECT_EQ(read(5, 0), 37u);
}

TEST(PacketDecoder, InsertLabelsAreReadOnlyUpToTheDataLength) {
  Rig rig;
  TestUnit* unit = rig.addUnit(1, 5);
  auto packet = Packet(Prop::InsertLabel, 2, 0, {'L', 'o', 'n', 'g', 'e', 'r'});
  packet.dataLength = 3;
  unit->packetFromHardwareArrived(&packet);
  EXPECT_EQ(Text(unit->getInsertLabel(3)), "Lon");
  // A length beyond the packet is cut to the packet.
  std::memset(packet.data, 'x', sizeof packet.data);
  packet.dataLength = 255;
  unit->packetFromHardwareArrived(&packet);
  EXPECT_LE(Text(unit->getInsertLabel(3)).size(), sizeof packet.data);
}

// Probes the unit on its simulated unit (the probe reads and keeps the
// unit's AIM), leaving its link open.
bool Probe(TestUnit* unit) {
  constexpr std::uint64_t kMs = 1'000'000;
  unit->command().closeConnection();
  return clockworker::RunOnClock([unit] { return unit->probe(nullptr, nullptr); }, 10 * kMs, 10 * kMs,
                                 60'000 * kMs);
}

TEST(PacketDecoder, TheUnitLeaving) {
  const auto gone = Packet(static_cast<Prop>(0), 0, 0, {}, kCommandMessageUnitGone);
  {
    // A unit of AIM 1 decodes the packet like any other.
    Rig rig;
    TestUnit* unit = rig.addUnit(1, 1, 1);
    ASSERT_TRUE(Probe(unit));
    EXPECT_EQ(unit->packetFromHardwareArrived(&gone), 0);
    EXPECT_FALSE(unit->inputChannels().empty());
    // The AIM is the one the probe read: a unit whose link is closed (where
    // asking again would answer no AIM) still decodes it like any other.
    unit->command().closeConnection();
    EXPECT_EQ(unit->packetFromHardwareArrived(&gone), 0);
    EXPECT_FALSE(unit->inputChannels().empty());
  }
  Rig rig;
  TestUnit* unit = rig.addUnit(1, 1, 0);
  ASSERT_TRUE(Probe(unit));
  EXPECT_EQ(unit->packetFromHardwareArrived(&gone), 1);
  EXPECT_TRUE(unit->inputChannels().empty());
  EXPECT_EQ(unit->getSampleRate(), static_cast<UInt32>(kSampleRateNone));
  EXPECT_FALSE(unit->isMeterTaskRunning());
}

TEST(PacketDecoder, ARoutingResetRestoresTheRemoteDefaultsAndTheUnitsSources) {
  Rig rig;
  TestUnit* unit = rig.addUnit(1, 1);
  Quorinth2AudioSystem* s = rig.system;
  ASSERT_EQ(SetCustom(s, Addr("AErb", kGlobal, 2), U32Envelope(21)), 0);
  ASSERT_EQ(SetCustom(s, Addr("AEDs", kGlobal, 13), U32Envelope(6)), 0);
  rig.owner.clear();

  const auto reset = Packet(Prop::ResetRouting, 0, 0, {1});
  unit->packetFromHardwareArrived(&reset);
  EXPECT_EQ(GetU32(s, Addr("AErb", kGlobal, 2)), 13u);
  EXPECT_EQ(GetU32(s, Addr("AEDs", kGlobal, 13)), 20u);
  EXPECT_EQ(rig.owner.count(kSystemID, "AErb", 8), 1u);
  EXPECT_EQ(unit->getAlternateMainSource(), 1u);
  EXPECT_FALSE(unit->mainUsesAlternateSource());
  // Nothing goes back to the unit for its own defaults.
  EXPECT_TRUE(rig.sent(0, Prop::ResetRouting).empty());
}

// A slot that reports another module is rebuilt for it, with the new
// module's clock sources in place of the old one's.
TEST(PacketDecoder, AnotherModuleInASlotBringsItsOwnClockSources) {
  Rig rig;
  TestUnit* unit = rig.addUnit(1, 1);
  const auto packet = Packet(Prop::IOModuleType, 0, 0, {2});
  unit->packetFromHardwareArrived(&packet);
  EXPECT_EQ(unit->moduleType(0), 2u);
  std::vector<std::string> names;
  UInt32 count = 0;
  ASSERT_EQ(unit->getNumberOfClockSources(&count), 0);
  for (UInt32 id = 0; id < count; ++id) {
    CFStringRef name = nullptr;
    ASSERT_EQ(unit->getClockSourceNameForID(id, &name), 0);
    names.push_back(Text(name));
    if (name != nullptr) CFRelease(name);
  }
  // Slot 1 (AES) keeps its sources; slot 0 now offers coaxial and optical.
  const std::vector<std::string> expected = {"Internal",   "Word Clock", "SPDIF Coax 1-2", "AES 1-2", "AES 3-4",
                                             "AES 5-6",    "AES 7-8",    "SPDIF Coax 3-4", "ADAT 1-2"};
  EXPECT_EQ(names, expected);
}
