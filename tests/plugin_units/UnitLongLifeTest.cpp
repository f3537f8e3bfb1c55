// A unit's long life: units of a chain, a lone unit and a chain of three
// pulled out and plugged in again thousands of times, one replug at a time,
// each waiting until the unit is listed again, on the manual clock. Every
// replug lists the units live, and nothing the plug-in, the audio system or
// the process holds for units grows with the number of replugs: unit
// indexes handed out and not given back, the plug-in's tables, the
// system's lists, unit objects, CF and dispatch objects, I/O registry
// handles and ports, threads, descriptors and (in a plain build) the heap.

#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "MainLoopThread.h"
#include "Quorinth2AudioSystem.h"
#include "ZelnarTBTAudioDevice.h"
#include "ZelnarTBTAudioPlugIn.h"
#include "dispatch/Clock.h"
#include "dispatch/dispatch.h"
#include "iokit/IOKitLib.h"
#include "iokit/KernelRegistry.h"
#include "simulator/SimulatedUnit.h"

namespace {

constexpr std::uint64_t kMs = 1'000'000ull;
// A replug: the unit is listed offline, then live again within these
// times of the test clock (a unit's arrival takes well under a second).
constexpr std::uint64_t kOfflineLimitMs = 5'000;
constexpr std::uint64_t kListedLimitMs = 30'000;
// A sanitizer build runs every replug path many times more slowly: it
// looks for memory errors and races in fewer replugs, still past the
// point where every unit index has been handed out once (255 arrivals).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
constexpr int kRounds = 300;
#else
constexpr bool kSanitized = false;
constexpr int kRounds = 2000;
#endif
// MARIVANE_UNIT_REPLUGS sets the replugs of a life for a shorter or a longer
// run; no fewer than these, so that the shortest life (a quarter of them)
// is half-way only after its warm-up.
constexpr int kLeastRounds = 500;
constexpr int kMostRounds = 1'000'000;
// Real time the process may take to handle what the test did before the
// test looks at it (as long as the clock waits for it at each step).
constexpr int kSettleLimitMs = 20'000;
// Rounds before the process's holdings are taken as the allowance: what
// the process builds once (a thread pool's workers, the first unit's
// arrival) is in place by then.
constexpr int kWarmUpRounds = 50;
// The process's holdings are judged by their least in each block of rounds.
constexpr int kBlock = 50;

const auto* const kMainLoop = ::testing::AddGlobalTestEnvironment(new MainLoopThread);

// The replugs of a life (see kLeastRounds); 0 when MARIVANE_UNIT_REPLUGS is
// no count in the range.
int Rounds() {
  static const int rounds = [] {
    const char* text = std::getenv("MARIVANE_UNIT_REPLUGS");
    if (text == nullptr || *text == '\0') return kRounds;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    return *end == '\0' && n >= kLeastRounds && n <= kMostRounds ? static_cast<int>(n) : 0;
  }();
  return rounds;
}

sim::UnitConfig Config(std::uint64_t uid, std::array<std::uint8_t, 2> modules, int position) {
  sim::UnitConfig config;
  config.deviceUID = "UNIT-" + std::to_string(uid);
  config.moduleTypes = modules;
  config.unitUID = uid;
  config.chainPosition = position;
  return config;
}

std::size_t EntriesBelow(const iokit::EntryPtr& entry) {
  std::size_t n = 1;
  for (const iokit::EntryPtr& child : entry->children()) n += EntriesBelow(child);
  return n;
}

std::size_t EntriesIn(const char* folder) {
  std::size_t n = 0;
  if (DIR* dir = opendir(folder)) {
    while (const dirent* entry = readdir(dir)) n += entry->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
  }
  return n;
}

// What the plug-in, the system and the process hold that a unit's arrival
// and departure may take and not give back, beside what the unit count
// bounds (checked every round).
struct Holdings {
  static constexpr int kCount = 13;
  static constexpr const char* kNames[kCount] = {
      "aliases of the plug-in",   "object ID ranges", "custom properties", "routing indexes", "routes",
      "unit objects",             "CF objects",       "dispatch objects",  "I/O registry handles",
      "message ports",            "registry entries", "threads",           "file descriptors"};
  std::size_t values[kCount] = {};

  static Holdings Now(ZelnarTBTAudioPlugIn* plugIn) {
    const ZelnarAudioPlugIn::TableSizes t = plugIn->tableSizes();
    const Quorinth2AudioSystem::Holdings h = plugIn->getAudioSystem()->holdings();
    return Holdings{{t.aliases, t.idRanges, t.customProperties, h.routingIndexes, h.routes,
                     static_cast<std::size_t>(ZelnarTBTAudioDevice::liveInstances()), cf::LiveObjectCount(),
                     dispatch::LiveObjectCount(), iokit::HandleCount(), iokit::PortCount(),
                     EntriesBelow(iokit::RootEntry()), EntriesIn("/proc/self/task"), EntriesIn("/proc/self/fd")}};
  }
};

// The heap in use, large blocks (mapped on their own) included: a plain
// build's allocator; a sanitizer's keeps freed memory aside, and its count
// is not read here.
std::size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// One life: the chain plugged in, then its replugs; in each, the units
// `pulled` names are pulled out, listed offline, plugged in again and
// listed live.
struct LifeCase {
  const char* name;
  std::vector<sim::UnitConfig> chain;
  // The units pulled out in a round.
  std::function<std::vector<std::size_t>(int round)> pulled;
  // The life takes this part of the replugs (one in `share`): a life whose
  // rounds each cost several units' work takes fewer of them, so that every
  // life fits its time on a loaded machine of few processors.
  int share = 1;
  // Plugged in again and pulled out once more while it is being built, for
  // a time of the test clock (seeded) before the replug that counts.
  bool pulledWhileBuilt = false;
};

void PrintTo(const LifeCase& c, std::ostream* out) { *out << c.name; }

class UnitLongLife : public ::testing::TestWithParam<LifeCase> {
 protected:
  void SetUp() override {
    dispatch::UseManualClock();
    plugIn = ZelnarTBTAudioPlugIn::Instance();
  }
  void TearDown() override {
    units.clear();
    run(3000);
    delete plugIn;
  }

  void run(std::uint64_t milliseconds) { dispatch::AdvanceClock(milliseconds * kMs, 10 * kMs); }
  // Moves the clock on until heard() holds. The first look comes only once
  // the process has handled what the test did last: a unit plugged in or
  // pulled out queues its notices on the plug-in's queue at once, and a
  // look before they have run finds the units as they were (one whose
  // service has just ended still listed live) and a notice still in a call
  // on a unit. Every later look follows a step of the clock, which ends
  // with the process quiet.
  template <typename Heard>
  bool runUntil(Heard heard, std::uint64_t limitMs) {
    if (!dispatch::WaitUntilQuiet(kSettleLimitMs)) {
      ADD_FAILURE() << "the process did not settle within " << kSettleLimitMs / 1000 << " s of real time";
      return false;
    }
    for (std::uint64_t waited = 0; !heard(); waited += 20) {
      if (waited >= limitMs) return false;
      run(20);
    }
    return true;
  }

  Quorinth2AudioSystem* system() { return plugIn->getAudioSystem(); }

  std::vector<AudioObjectID> deviceList() {
    const AudioObjectPropertyAddress a{kAudioPlugInPropertyDeviceList, kAudioObjectPropertyScopeGlobal, 0};
    std::vector<AudioObjectID> ids(8);
    UInt32 size = 0;
    plugIn->getPropertyData(kAudioObjectPlugInObject, 0, &a, 0, nullptr, 32, &size, ids.data());
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
  }

  // Every unit listed live, the system shown and in the device list, and
  // the objects of units that left gone.
  bool allListedLive() {
    const UnitList list = system()->units();
    if (list.size() != units.size() || !system()->isShown() || !system()->pendingUnits().empty()) return false;
    for (ZelnarAudioDevice* u : list) {
      if (u == nullptr || u->isDisconnected()) return false;
    }
    return deviceList() == std::vector<AudioObjectID>{system()->getAudioObjectID()} &&
           ZelnarTBTAudioDevice::liveInstances() == static_cast<int>(units.size());
  }

  bool listedOffline(const std::vector<std::size_t>& pulled) {
    if (pulled.size() == units.size()) return system()->units().empty() && deviceList().empty();
    const UnitList list = system()->units();
    if (list.size() != units.size()) return false;
    for (std::size_t i : pulled) {
      if (list[i] == nullptr || !list[i]->isDisconnected()) return false;
    }
    return true;
  }

  // What the plug-in and the system hold for n units, every unit listed.
  // A unit that took an offline unit's place holds the index it took and
  // the one it was registered with until it leaves.
  std::string unitTablesGrown() {
    const std::size_t n = units.size();
    const ZelnarAudioPlugIn::TableSizes t = plugIn->tableSizes();
    const Quorinth2AudioSystem::Holdings h = system()->holdings();
    std::string grown;
    const auto check = [&grown](const char* what, std::size_t value, std::size_t bound) {
      if (value > bound) grown += std::string(" ") + what + " " + std::to_string(value) + " > " + std::to_string(bound);
    };
    check("unit indexes held", t.unitIndexesHeld, 2 * n);
    check("devices", t.devices, 1);
    check("services", t.services, n);
    check("removal notices", t.interests, n);
    check("unit list", h.listed, n);
    check("pending units", h.pending, 0);
    check("unit map", h.mapped, n);
    check("units built", h.built, n);
    check("placeholders", h.placeholders, n);
    check("units in calls", h.unitsInCalls, 0);
    check("units let go", h.retiredUnits, 0);
    check("routed devices", h.routingDevices, n);
    return grown;
  }

  FakeHost host;
  ZelnarTBTAudioPlugIn* plugIn = nullptr;
  std::vector<std::unique_ptr<sim::SimulatedUnit>> units;
};

TEST_P(UnitLongLife, EveryReplugListsTheUnitsAndNothingGrows) {
  const LifeCase& c = GetParam();
  ASSERT_NE(Rounds(), 0) << "MARIVANE_UNIT_REPLUGS is no count of replugs from " << kLeastRounds << " to "
                         << kMostRounds;
  const int rounds = Rounds() / c.share;
  const unsigned seed = 79;
  std::mt19937 random(seed);
  plugIn->Initialize(host.host());
  plugIn->startDeviceListener();
  for (const sim::UnitConfig& config : c.chain) {
    units.push_back(std::make_unique<sim::SimulatedUnit>(config));
    units.back()->plug();
  }
  ASSERT_TRUE(runUntil([&] { return allListedLive(); }, 60'000)) << "the units are not listed at the start";
  Holdings allowance;
  Holdings least;
  std::size_t heapHalfWay = 0;
  const auto began = std::chrono::steady_clock::now();
  const std::uint64_t clockAtStart = dispatch::HostTimeNanos();
  for (int round = 1; round <= rounds; ++round) {
    const std::vector<std::size_t> pulled = c.pulled(round);
    for (std::size_t i : pulled) units[i]->unplug();
    ASSERT_TRUE(runUntil([&] { return listedOffline(pulled); }, kOfflineLimitMs))
        << "round " << round << ": the units pulled out are not listed offline (seed " << seed << ")";
    if (c.pulledWhileBuilt) {
      for (std::size_t i : pulled) units[i]->plug();
      run(std::uniform_int_distribution<std::uint64_t>(0, 600)(random));
      for (std::size_t i : pulled) units[i]->unplug();
    }
    for (std::size_t i : pulled) units[i]->plug();
    ASSERT_TRUE(runUntil([&] { return allListedLive(); }, kListedLimitMs))
        << "round " << round << ": the units are not listed live " << kListedLimitMs / 1000
        << " s after they were plugged in again (" << system()->units().size() << " listed, "
        << plugIn->tableSizes().unitIndexesHeld << " unit indexes held; seed " << seed << ")";
    const std::string grown = unitTablesGrown();
    ASSERT_TRUE(grown.empty()) << "round " << round << ":" << grown;

    // The test's own records of what the host and the units were told.
    host.clearCalls();
    for (auto& unit : units) unit->clearRecords();
    const Holdings now = Holdings::Now(plugIn);
    if (round <= kWarmUpRounds) {
      for (int k = 0; k < Holdings::kCount; ++k)
        allowance.values[k] = std::max(allowance.values[k], now.values[k]);
      continue;
    }
    if (round == rounds / 2) heapHalfWay = HeapInUse();
    // A block of rounds holds at its least what it keeps for good: a
    // thread or an object on its way out at the moment of a look is not
    // counted against it.
    for (int k = 0; k < Holdings::kCount; ++k)
      least.values[k] = round % kBlock == 1 ? now.values[k] : std::min(least.values[k], now.values[k]);
    if (round % kBlock != 0 && round != rounds) continue;
    for (int k = 0; k < Holdings::kCount; ++k) {
      ASSERT_LE(least.values[k], allowance.values[k])
          << "rounds " << round - kBlock + 1 << "-" << round << ": the process holds more "
          << Holdings::kNames[k] << " throughout than at any time of its first " << kWarmUpRounds << " rounds";
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const std::size_t heap = HeapInUse();
  std::printf("%s: %d replugs in %.1f s (%.0f s of the test clock); heap %zu KiB half-way, %zu KiB at the end\n",
              c.name, rounds, seconds, static_cast<double>(dispatch::HostTimeNanos() - clockAtStart) / 1e9,
              heapHalfWay / 1024, heap / 1024);
  if (!kSanitized) {
    // What the allocator settles to grows by a few KiB over a thousand
    // replugs (after the first few hundred, by some tens); 128 bytes kept
    // a replug would be over the allowance.
    EXPECT_LE(heap, heapHalfWay + 128 * 1024)
        << "the heap grew by " << (heap - heapHalfWay) / 1024 << " KiB over the last " << rounds - rounds / 2
        << " replugs";
  }
}

std::vector<std::size_t> First(int) { return {0}; }
std::vector<std::size_t> BothOfTwo(int) { return {0, 1}; }
// Each unit of the chain in turn: the master, the one between, the last.
std::vector<std::size_t> EachOfThree(int round) { return {static_cast<std::size_t>(round % 3)}; }

const LifeCase kCases[] = {
    {"OneUnitOfAChain", {Config(0xA1, {1, 5}, 0), Config(0xA2, {3, 0}, 1)}, First},
    // Two units come and go each round: as many arrivals in half the rounds.
    {"BothUnitsOfAChain", {Config(0xB1, {1, 5}, 0), Config(0xB2, {3, 0}, 1)}, BothOfTwo, 2},
    {"ALoneUnit", {Config(0xC1, {1, 5}, 0)}, First},
    // Three units listed and looked at in each round.
    {"EachUnitOfAChainOfThree", {Config(0xD1, {1, 5}, 0), Config(0xD2, {3, 0}, 1), Config(0xD3, {2, 0}, 2)},
     EachOfThree, 3},
    // The unit comes and goes again while it is being built (its service
    // ends before it is placed) before each replug that counts.
    {"OneUnitOfAChainPulledOutWhileItIsBuilt", {Config(0xE1, {1, 5}, 0), Config(0xE2, {3, 0}, 1)}, First, 4, true},
};

INSTANTIATE_TEST_SUITE_P(Replugs, UnitLongLife, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LifeCase>& info) { return std::string(info.param.name); });

}  // namespace
