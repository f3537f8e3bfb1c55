// Units arrive and leave: the plug-in object matches the simulated units'
// driver services, the audio system places them, shows and hides itself,
// keeps placeholders for stored units, orders the chain and tells the
// host. Everything runs on the manual clock.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <tuple>
#include <string>
#include <atomic>
#include <thread>

#include "../support/BoundedWaits.h"
#include "../support/ClockWorker.h"
#include "../support/CommandPackets.h"
#include "../support/Envelopes.h"
#include "FakeHost.h"
#include "MainLoopThread.h"
#include "Kesto2TAudioDevice.h"
#include "Quorinth2AudioSystem.h"
#include "ZelnarIORoutingManager.h"
#include "ZelnarPropertySelectors.h"
#include "ZelnarSharedConstants.h"
#include "ZelnarTBTAudioPlugIn.h"
#include "dispatch/Clock.h"
#include "dispatch/RunLoop.h"
#include "simulator/SimulatedUnit.h"

namespace {

constexpr std::uint64_t kMs = 1'000'000ull;

const auto* const kMainLoop = ::testing::AddGlobalTestEnvironment(new MainLoopThread);

sim::UnitConfig Config(std::uint64_t uid, std::array<std::uint8_t, 2> modules, int socket = 1, int position = 0) {
  sim::UnitConfig config;
  config.deviceUID = "UNIT-" + std::to_string(uid);
  config.moduleTypes = modules;
  config.unitUID = uid;
  config.socketID = socket;
  config.chainPosition = position;
  return config;
}

class UnitsArrive : public ::testing::Test {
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

  void start() {
    plugIn->Initialize(host.host());
    plugIn->startDeviceListener();
  }

  // Moves the manual clock on in small steps; after each step everything
  // due has run.
  void run(std::uint64_t milliseconds) { dispatch::AdvanceClock(milliseconds * kMs, 10 * kMs); }

  // Moves the manual clock on in 10 ms steps until `heard` holds, for at
  // most `limitMs`. The notification queue delivers on a thread of its own
  // and pauses between passes, so a notice reaches the host after an
  // unknown number of steps; returns whether `heard` held in time.
  template <typename Heard>
  bool runUntil(Heard heard, std::uint64_t limitMs = 2000) {
    for (std::uint64_t waited = 0; !heard(); waited += 10) {
      if (waited >= limitMs) return false;
      run(10);
    }
    return true;
  }

  sim::SimulatedUnit* plug(const sim::UnitConfig& config) {
    units.push_back(std::make_unique<sim::SimulatedUnit>(config));
    units.back()->plug();
    return units.back().get();
  }

  Quorinth2AudioSystem* system() { return plugIn->getAudioSystem(); }

  std::vector<AudioObjectID> unitIDs() {
    std::vector<AudioObjectID> ids;
    for (ZelnarAudioDevice* u : system()->units()) ids.push_back(u != nullptr ? u->getAudioObjectID() : 0);
    return ids;
  }

  std::vector<AudioObjectID> deviceList() {
    const AudioObjectPropertyAddress a{kAudioPlugInPropertyDeviceList, kAudioObjectPropertyScopeGlobal, 0};
    std::vector<AudioObjectID> ids(8);
    UInt32 size = 0;
    EXPECT_EQ(plugIn->getPropertyData(kAudioObjectPlugInObject, 0, &a, 0, nullptr, 32, &size, ids.data()), 0);
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
  }

  bool hostHeardHierarchyOnPlugIn() {
    for (const RecordedCall& call : host.calls()) {
      if (call.objectID == kAudioObjectPlugInObject && call.has(kAudioObjectPropertyOwnedObjects) &&
          call.has(kAudioPlugInPropertyDeviceList))
        return true;
    }
    return false;
  }

  // Stores the given units (UID, module type names) as the plug-in would.
  void storeUnits(const std::vector<std::tuple<std::string, _IOModuleType, _IOModuleType>>& stored) {
    const SInt32 version = 2;
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &version);
    host.store("Zelnar Settings Version", number);
    CFRelease(number);
    CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    for (const auto& [uid, slot0, slot1] : stored) {
      CFMutableDictionaryRef d = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                           &kCFTypeDictionaryValueCallBacks);
      CFStringRef text = cf::CreateString(uid);
      CFDictionarySetValue(d, CFSTR("Device UID"), text);
      CFRelease(text);
      if (CFStringRef n = Kesto2TAudioDevice::moduleTypeName(slot0)) CFDictionarySetValue(d, CFSTR("IOModule1 Type Name"), n);
      if (CFStringRef n = Kesto2TAudioDevice::moduleTypeName(slot1)) CFDictionarySetValue(d, CFSTR("IOModule2 Type Name"), n);
      CFArrayAppendValue(array, d);
      CFRelease(d);
    }
    host.store("Devices Persistent Properties", array);
    CFRelease(array);
  }

  // Two units of one chain, placed; then the first leaves and stays as an
  // offline placeholder. Answers how many unit objects lived before.
  int placeTwoAndUnplugTheFirst(const sim::UnitConfig& first, const sim::UnitConfig& second) {
    start();
    plug(first);
    plug(second);
    run(12000);
    EXPECT_EQ(system()->units().size(), 2u);
    const int live = ZelnarTBTAudioDevice::liveInstances();
    units[0]->unplug();
    run(1000);
    EXPECT_TRUE(unitAt(0) != nullptr && unitAt(0)->isDisconnected());
    return live;
  }

  ZelnarTBTAudioDevice* unitAt(size_t position) {
    const auto list = system()->units();
    return position < list.size() ? dynamic_cast<ZelnarTBTAudioDevice*>(list[position]) : nullptr;
  }

  FakeHost host;
  ZelnarTBTAudioPlugIn* plugIn = nullptr;
  std::vector<std::unique_ptr<sim::SimulatedUnit>> units;
};

TEST_F(UnitsArrive, UnitsComeAndGoWithIndexesThatAreNeverReused) {
  start();
  sim::SimulatedUnit* first = plug(Config(0xA1, {1, 5}));
  run(1900);
  EXPECT_TRUE(system()->units().empty()) << "matching starts two seconds after start-up";
  run(8000);

  ASSERT_EQ(unitIDs(), (std::vector<AudioObjectID>{0x01000000}));
  auto* unit = dynamic_cast<Kesto2TAudioDevice*>(system()->units()[0]);
  ASSERT_NE(unit, nullptr);
  EXPECT_EQ(unit->moduleType(0), 1u);
  EXPECT_EQ(unit->moduleType(1), 5u);
  EXPECT_TRUE(unit->isConfigurationBuilt());
  EXPECT_TRUE(unit->isActive());
  EXPECT_TRUE(unit->unitIsMaster());
  EXPECT_FALSE(unit->isHidden(false));
  EXPECT_TRUE(system()->isShown());
  EXPECT_EQ(deviceList(), (std::vector<AudioObjectID>{system()->getAudioObjectID()}));
  EXPECT_TRUE(hostHeardHierarchyOnPlugIn());
  EXPECT_EQ(first->openConnectionCount(), 1);

  plug(Config(0xA2, {2, 0}, 1, 1));  // behind the first unit on the chain
  run(10000);
  ASSERT_EQ(unitIDs(), (std::vector<AudioObjectID>{0x01000000, 0x02000000}));
  EXPECT_TRUE(system()->isShown());
  EXPECT_TRUE(system()->isMultiUnitSystem());

  host.clearCalls();
  units[1]->unplug();
  run(1000);
  EXPECT_EQ(system()->units().size(), 2u) << "a unit that left stays as a placeholder";
  EXPECT_TRUE(system()->units()[1]->isDisconnected());
  units[0]->unplug();
  run(1000);
  EXPECT_TRUE(system()->units().empty()) << "the last live unit took the placeholders with it";
  EXPECT_FALSE(system()->isShown());
  EXPECT_TRUE(deviceList().empty());
  EXPECT_TRUE(hostHeardHierarchyOnPlugIn());

  units[0]->plug();
  run(10000);
  ASSERT_FALSE(system()->units().empty());
  EXPECT_EQ(system()->units()[0]->getAudioObjectID(), 0x03000000u) << "unit indexes are not reused";
  EXPECT_FALSE(system()->units()[0]->isDisconnected());
}

}  // namespace

TEST_F(UnitsArrive, AUnitWhoseProbeFailsIsDroppedAndKeepsNothingWaiting) {
  start();
  plug(Config(0xB1, {1, 0}));
  sim::UnitConfig silent = Config(0xB2, {1, 0}, 2);
  silent.bootloaderNotReadyReads = 1000;  // the microcontroller never answers
  plug(silent);
  run(12000);
  EXPECT_TRUE(system()->pendingUnits().empty());
  ASSERT_EQ(system()->units().size(), 1u);
  EXPECT_TRUE(system()->isShown()) << "the unit that answered is shown";
  EXPECT_EQ(deviceList(), (std::vector<AudioObjectID>{system()->getAudioObjectID()}));
}

TEST_F(UnitsArrive, LoneUnitStoredSecondTakesTheSecondPlaceholdersID) {
  storeUnits({{"UNIT-OTHER", 1, 5}, {"UNIT-178", 2, 0}});
  start();
  plug(Config(178, {2, 0}));
  run(12000);
  ASSERT_EQ(unitIDs(), (std::vector<AudioObjectID>{0x01000000, 0x02000000}));
  EXPECT_TRUE(unitAt(0)->isDisconnected()) << "the stored first unit is a placeholder";
  EXPECT_TRUE(unitAt(0)->unitIsMaster());
  EXPECT_FALSE(unitAt(1)->isDisconnected());
  EXPECT_EQ(cf::ToStdString(unitAt(1)->getDeviceUID()), "UNIT-178");
  EXPECT_EQ(system()->unitForObjectID(0x02000000), unitAt(1));
  EXPECT_TRUE(system()->isShown()) << "one live visible unit and nothing pending";
  EXPECT_EQ(system()->indexOfUnit(0x02000000), 0u) << "the placeholder is hidden";

  // The last live unit leaving deletes the placeholders and hides the system.
  host.clearCalls();
  units[0]->unplug();
  run(1000);
  EXPECT_TRUE(system()->units().empty());
  EXPECT_FALSE(system()->isShown());
  EXPECT_TRUE(hostHeardHierarchyOnPlugIn());
}

// A chain of two whose first unit left: deleting that offline unit leaves
// one unit, which the plug-in rebuilds as a single unit. The old objects of
// both go (the rebuilt unit's old object once the main loop has run what its
// port queued); the units leave the lists under the IO lock taken before the
// HAL lock, the order an unplug takes them in.
TEST_F(UnitsArrive, DeletingTheOfflineUnitRebuildsTheOtherAndFreesBothOldObjects) {
  const int live = placeTwoAndUnplugTheFirst(Config(0xA1, {1, 5}, 1, 0), Config(0xA2, {2, 0}, 1, 1));
  ASSERT_TRUE(system()->isMultiUnitSystem());

  system()->deleteOfflineDevice(unitAt(0));
  ASSERT_TRUE(runUntil(
      [&] {
        ZelnarTBTAudioDevice* u = unitAt(0);
        return system()->units().size() == 1 && u != nullptr && !u->isDisconnected() && system()->isShown();
      },
      20000));
  EXPECT_EQ(cf::ToStdString(unitAt(0)->getDeviceUID()), "UNIT-162");
  EXPECT_FALSE(system()->isMultiUnitSystem());
  EXPECT_TRUE(runUntil([&] { return ZelnarTBTAudioDevice::liveInstances() == live - 1; }))
      << "the placeholder and the rebuilt unit's old object are gone, its new object lives: "
      << ZelnarTBTAudioDevice::liveInstances() - live;
  EXPECT_EQ(units[1]->openConnectionCount(), 1) << "only the new object keeps the service open";
}

// Forgetting the unit that is away: the unit that stays is rebuilt as a single
// unit and keeps its own settings, those stored by the countdown and one set
// just before; only the forgotten unit's stored record goes.
class ForgettingAUnit : public UnitsArrive {
 protected:
  static std::string Label(Kesto2TAudioDevice* unit, UInt32 channel) {
    if (unit == nullptr || unit->mixers() == nullptr) return "(no unit)";
    CFStringRef label = unit->mixers()->copyLabel(channel);
    std::string text = label != nullptr ? cf::ToStdString(label) : "(none)";
    if (label != nullptr) CFRelease(label);
    return text;
  }
  std::vector<std::string> storedUIDs() {
    std::vector<std::string> uids;
    CFPropertyListRef stored = host.stored("Devices Persistent Properties");
    if (stored == nullptr) return uids;
    if (CFGetTypeID(stored) == CFArrayGetTypeID())
      for (CFIndex i = 0; i < CFArrayGetCount(static_cast<CFArrayRef>(stored)); ++i) {
        auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(stored), i));
        auto uid = static_cast<CFStringRef>(CFDictionaryGetValue(entry, CFSTR("Device UID")));
        uids.push_back(uid != nullptr ? cf::ToStdString(uid) : "(none)");
      }
    CFRelease(stored);
    return uids;
  }
  void forgetAndCheck(bool firstAway);
};

void ForgettingAUnit::forgetAndCheck(bool firstAway) {
  {
    const std::uint64_t base = firstAway ? 0x3A0 : 0x3B0;
    start();
    plug(Config(base + 1, {1, 5}, 1, 0));
    plug(Config(base + 2, {2, 0}, 1, 1));
    run(12000);
    ASSERT_EQ(system()->units().size(), 2u);
    const size_t stays = firstAway ? 1 : 0;
    const std::string staysUID = "UNIT-" + std::to_string(base + (firstAway ? 2 : 1));
    auto* unit = dynamic_cast<Kesto2TAudioDevice*>(unitAt(stays));
    ASSERT_NE(unit, nullptr);
    ASSERT_NE(unit->mixers(), nullptr);
    ASSERT_TRUE(unit->mixers()->_setMixerChannelLabel(0, CFSTR("Kick2"), _eChangeContext::AppSet));
    run(6000);  // stored by the countdown
    units[firstAway ? 0 : 1]->unplug();
    run(1000);
    ASSERT_TRUE(unitAt(firstAway ? 0 : 1) != nullptr && unitAt(firstAway ? 0 : 1)->isDisconnected());
    // A change the countdown has not stored yet.
    ASSERT_TRUE(unit->mixers()->_setMixerChannelLabel(1, CFSTR("Snare"), _eChangeContext::AppSet));

    system()->deleteOfflineDevice(unitAt(firstAway ? 0 : 1));
    ASSERT_TRUE(runUntil(
        [&] {
          ZelnarTBTAudioDevice* u = unitAt(0);
          return system()->units().size() == 1 && u != nullptr && !u->isDisconnected() && system()->isShown();
        },
        20000));
    auto* rebuilt = dynamic_cast<Kesto2TAudioDevice*>(unitAt(0));
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(cf::ToStdString(rebuilt->getDeviceUID()), staysUID);
    EXPECT_EQ(Label(rebuilt, 0), "Kick2");
    EXPECT_EQ(Label(rebuilt, 1), "Snare");
    run(6000);
    EXPECT_EQ(storedUIDs(), std::vector<std::string>{staysUID}) << "only the forgotten unit's record goes";
  }
}

TEST_F(ForgettingAUnit, TheUnitThatStaysKeepsItsOwnSettings) { forgetAndCheck(false); }

TEST_F(ForgettingAUnit, TheSecondUnitThatStaysKeepsItsOwnSettings) { forgetAndCheck(true); }

// The user deletes the unit that is away just as a store of the settings
// comes in: the countdown's, or the one of the unit's own removal, with the
// away unit still listed, after the client's forget and before the reset
// takes it out of the lists. The forgotten unit must not come back from
// that store: the unit that stays is rebuilt alone, with no placeholder
// beside it, and only its record is kept.
TEST_F(ForgettingAUnit, AStoreBeforeTheAwayUnitLeavesTheListsDoesNotBringItBack) {
  start();
  plug(Config(0x3C1, {1, 5}, 1, 0));
  plug(Config(0x3C2, {2, 0}, 1, 1));
  run(12000);
  ASSERT_EQ(system()->units().size(), 2u);
  units[1]->unplug();
  run(1000);
  ASSERT_TRUE(unitAt(1) != nullptr && unitAt(1)->isDisconnected());
  ASSERT_EQ(storedUIDs(), (std::vector<std::string>{"UNIT-961", "UNIT-962"}));

  system()->deleteOfflineDevice(unitAt(1));
  // The reset hides the system once the client's forget is done, and then
  // waits for the host on the clock, which stands still here.
  ASSERT_TRUE(boundedwaits::WaitUntil([&] { return !system()->isShown(); },
                                      "the reset that deletes the away unit did not begin"));
  ASSERT_EQ(storedUIDs(), std::vector<std::string>{"UNIT-961"}) << "the client's forget";
  system()->storeAllSettings();

  const auto listed = [&] {
    std::string text;
    for (ZelnarAudioDevice* u : system()->units())
      text += u == nullptr ? " (none)"
                           : " " + cf::ToStdString(u->getDeviceUID()) + (u->isDisconnected() ? " (away)" : "");
    return text;
  };
  ASSERT_TRUE(runUntil(
      [&] {
        ZelnarTBTAudioDevice* u = unitAt(0);
        return system()->units().size() == 1 && u != nullptr && !u->isDisconnected() && system()->isShown();
      },
      20000))
      << "the unit that stays is not listed alone:" << listed();
  run(6000);
  EXPECT_EQ(system()->units().size(), 1u) << listed();
  EXPECT_FALSE(system()->isMultiUnitSystem());
  EXPECT_EQ(storedUIDs(), std::vector<std::string>{"UNIT-961"}) << "only the forgotten unit's record goes";
}

// A chain of three: a client forgets one unit that is away (as the trash
// can and the updater do, with the removal value on the unit's element).
// Only that unit goes: the others, there or away, stay listed in chain
// order and keep their records, and a unit that leaves during the reset's
// pause is kept as any unit that leaves.
class ForgettingInAChainOfThree : public ForgettingAUnit {
 protected:
  // Three units placed in chain order, each with insert label 1 "Ins-<n>"
  // and mixer label 1 "Mix-<n>" stored by the countdown.
  void placeThree(std::uint64_t base) {
    start();
    for (int p = 0; p < 3; ++p) {
      plug(Config(base + static_cast<std::uint64_t>(p), {static_cast<std::uint8_t>(p == 0 ? 1 : p == 1 ? 2 : 3), 0},
                  1, p));
      uids.push_back("UNIT-" + std::to_string(base + static_cast<std::uint64_t>(p)));
    }
    run(20000);
    ASSERT_EQ(listed(), uids[0] + " " + uids[1] + " " + uids[2]);
    for (size_t p = 0; p < 3; ++p) {
      auto* unit = dynamic_cast<Kesto2TAudioDevice*>(unitAt(p));
      ASSERT_NE(unit, nullptr);
      ASSERT_NE(unit->mixers(), nullptr);
      CFStringRef insert = cf::CreateString("Ins-" + std::to_string(p));
      CFStringRef mix = cf::CreateString("Mix-" + std::to_string(p));
      EXPECT_EQ(unit->_setInsertLabel(insert, 1, _eChangeContext::AppSet), 0);
      EXPECT_TRUE(unit->mixers()->_setMixerChannelLabel(0, mix, _eChangeContext::AppSet));
      CFRelease(insert);
      CFRelease(mix);
    }
    run(6000);  // stored by the countdown
    for (size_t p = 0; p < 3; ++p) ASSERT_EQ(storedInsertLabel(uids[p]), "Ins-" + std::to_string(p));
  }

  // The client's forget of the unit at `position`, through the system
  // device as a client names it.
  void forget(size_t position) {
    ZelnarTBTAudioDevice* unit = unitAt(position);
    ASSERT_NE(unit, nullptr);
    ASSERT_TRUE(unit->isDisconnected());
    CFPropertyListRef envelope = envelopes::U32Envelope(kZelnarUnitRemovalGuardValue);
    const AudioObjectPropertyAddress a{kZelnarCustomProperty_UnitOffline, kAudioObjectPropertyScopeGlobal,
                                       unit->getAudioObjectID()};
    EXPECT_EQ(system()->setPropertyData(system()->getAudioObjectID(), 0, &a, 0, nullptr, sizeof envelope, &envelope),
              0);
    CFRelease(envelope);
  }

  // The units listed, in order: their UIDs, an away one marked so.
  std::string listed() {
    std::string text;
    for (ZelnarAudioDevice* u : system()->units())
      text += (text.empty() ? "" : " ") +
              (u == nullptr ? std::string("(none)")
                            : cf::ToStdString(u->getDeviceUID()) + (u->isDisconnected() ? " (away)" : ""));
    return text;
  }

  // Insert label 1 in the unit's stored record.
  std::string storedInsertLabel(const std::string& uid) {
    std::string label = "(no record)";
    CFPropertyListRef stored = host.stored("Devices Persistent Properties");
    if (stored == nullptr) return label;
    if (CFGetTypeID(stored) == CFArrayGetTypeID()) {
      for (CFIndex i = 0; i < CFArrayGetCount(static_cast<CFArrayRef>(stored)); ++i) {
        auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(stored), i));
        auto id = static_cast<CFStringRef>(CFDictionaryGetValue(entry, CFSTR("Device UID")));
        if (id == nullptr || cf::ToStdString(id) != uid) continue;
        auto labels = static_cast<CFArrayRef>(CFDictionaryGetValue(entry, CFSTR("Insert Labels")));
        label = "(no labels)";
        if (labels != nullptr && CFGetTypeID(labels) == CFArrayGetTypeID() && CFArrayGetCount(labels) > 0)
          label = cf::ToStdString(static_cast<CFStringRef>(CFArrayGetValueAtIndex(labels, 0)));
      }
    }
    CFRelease(stored);
    return label;
  }

  std::string insertLabel(size_t position) {
    auto* unit = dynamic_cast<Kesto2TAudioDevice*>(unitAt(position));
    if (unit == nullptr || unit->isDisconnected()) return "(not there)";
    CFStringRef label = unit->getInsertLabel(1);
    return label != nullptr ? cf::ToStdString(label) : "(none)";
  }

  // Moves the clock on until the units listed read `expected` and the
  // system is shown; at most `limitMs` (a few seconds: the reset's pause
  // and the units' recall). Every stored record checked on the way must
  // keep its insert label: no store writes defaults over a kept record.
  bool listedWithin(const std::string& expected, std::uint64_t limitMs = 6000) {
    return runUntil([&] { return system()->isShown() && listed() == expected; }, limitMs);
  }

  std::vector<std::string> uids;
};

TEST_F(ForgettingInAChainOfThree, TheUnitsThatStayAreListedInChainOrder) {
  placeThree(0x3D0);
  units[1]->unplug();
  run(1000);
  forget(1);
  ASSERT_TRUE(listedWithin(uids[0] + " " + uids[2])) << "listed: " << listed() << (system()->isShown() ? "" : ", hidden");
  EXPECT_TRUE(system()->isMultiUnitSystem());
  EXPECT_TRUE(unitAt(0)->unitIsMaster());
  EXPECT_EQ(unitAt(1)->getRole().unitIndex, 1u);
  EXPECT_EQ(deviceList(), (std::vector<AudioObjectID>{system()->getAudioObjectID()}));
  run(6000);
  EXPECT_EQ(storedUIDs(), (std::vector<std::string>{uids[0], uids[2]})) << "only the forgotten unit's record goes";
  EXPECT_EQ(insertLabel(0), "Ins-0");
  EXPECT_EQ(insertLabel(1), "Ins-2");
  EXPECT_EQ(Label(dynamic_cast<Kesto2TAudioDevice*>(unitAt(1)), 0), "Mix-2");
}

// B and C away, B forgotten: C stays listed, away, with its record, and
// comes back with its own values.
TEST_F(ForgettingInAChainOfThree, AnotherUnitAwayKeepsItsRecordAndComesBackWithIt) {
  placeThree(0x3E0);
  units[1]->unplug();
  units[2]->unplug();
  run(1000);
  forget(1);
  ASSERT_TRUE(listedWithin(uids[0] + " " + uids[2] + " (away)"))
      << "listed: " << listed() << (system()->isShown() ? "" : ", hidden");
  run(6000);
  EXPECT_EQ(storedUIDs(), (std::vector<std::string>{uids[0], uids[2]})) << "only the forgotten unit's record goes";
  EXPECT_EQ(storedInsertLabel(uids[2]), "Ins-2");
  units[2]->plug();
  ASSERT_TRUE(listedWithin(uids[0] + " " + uids[2], 20000)) << "listed: " << listed();
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(storedInsertLabel(uids[2]), "Ins-2") << "the unit put back is stored with its record, "
                                                   << i * 10 << " ms after it was listed";
    run(10);
  }
  EXPECT_EQ(insertLabel(1), "Ins-2");
  EXPECT_EQ(Label(dynamic_cast<Kesto2TAudioDevice*>(unitAt(1)), 0), "Mix-2");
}

// B away and forgotten; C, with a change the countdown has not stored yet,
// leaves during or just after the reset's pause: C stays listed, away,
// with that change.
class AUnitLeavingAroundTheResetsPause : public ForgettingInAChainOfThree,
                                         public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(AUnitLeavingAroundTheResetsPause, KeepsItsRecord) {
  const std::uint64_t delayMs = GetParam();
  placeThree(0x400 + delayMs);
  units[1]->unplug();
  run(1000);
  forget(1);
  run(delayMs);
  Kesto2TAudioDevice* c = nullptr;
  for (ZelnarAudioDevice* u : system()->units())
    if (u != nullptr && cf::ToStdString(u->getDeviceUID()) == uids[2]) c = dynamic_cast<Kesto2TAudioDevice*>(u);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->_setInsertLabel(CFSTR("Late-2"), 1, _eChangeContext::AppSet), 0);
  units[2]->unplug();
  ASSERT_TRUE(listedWithin(uids[0] + " " + uids[2] + " (away)"))
      << "listed: " << listed() << (system()->isShown() ? "" : ", hidden");
  run(6000);
  EXPECT_EQ(storedUIDs(), (std::vector<std::string>{uids[0], uids[2]}));
  EXPECT_EQ(storedInsertLabel(uids[2]), "Late-2");
  units[2]->plug();
  ASSERT_TRUE(listedWithin(uids[0] + " " + uids[2], 20000)) << "listed: " << listed();
  run(3000);
  EXPECT_EQ(insertLabel(1), "Late-2");
  EXPECT_EQ(Label(dynamic_cast<Kesto2TAudioDevice*>(unitAt(1)), 0), "Mix-2");
}

// C pulled before, during and just after the reset's two-second pause.
INSTANTIATE_TEST_SUITE_P(CPulledAfterTheForget, AUnitLeavingAroundTheResetsPause,
                         ::testing::Values(0u, 500u, 1500u, 2500u),
                         [](const ::testing::TestParamInfo<std::uint64_t>& info) {
                           return "After" + std::to_string(info.param) + "ms";
                         });

// B forgotten; A and C leave while the forget's reset waits, and A comes
// back before it ends: A is matched to the stored chain of A and C, whose
// placeholders wait for the reset to end, which must not wait for them.
TEST_F(ForgettingInAChainOfThree, AUnitBackWhileTheForgetsResetWaitsIsPlacedWithTheChain) {
  placeThree(0x440);
  units[1]->unplug();
  run(1000);
  forget(1);
  run(300);
  units[0]->unplug();
  units[2]->unplug();
  run(300);
  units[0]->plug();
  ASSERT_TRUE(runUntil([&] { return system()->isShown() && listed() == uids[0] + " " + uids[2] + " (away)"; }, 20000))
      << "listed: " << listed() << (system()->isShown() ? "" : ", hidden");
  run(6000);
  EXPECT_EQ(storedUIDs(), (std::vector<std::string>{uids[0], uids[2]}));
  EXPECT_EQ(storedInsertLabel(uids[2]), "Ins-2");
  EXPECT_EQ(insertLabel(0), "Ins-0");
}

// A is put back and placed, but has not ended its report yet (hidden until
// it does), when the client forgets B: A is not a unit whose power switch
// or update hides it, and it shows itself once its report ends.
TEST_F(ForgettingInAChainOfThree, AUnitStillReportingWhenAnotherIsForgottenIsListedOnceItHasReported) {
  placeThree(0x480);
  units[1]->unplug();
  units[0]->unplug();
  run(1000);
  units[0]->holdGetAll(true);
  units[0]->plug();
  ASSERT_TRUE(runUntil([&] { return unitAt(0) != nullptr && !unitAt(0)->isDisconnected(); }, 12000))
      << "listed: " << listed();
  forget(1);
  run(3000);
  units[0]->holdGetAll(false);
  ASSERT_TRUE(listedWithin(uids[0] + " " + uids[2])) << "listed: " << listed() << (system()->isShown() ? "" : ", hidden");
  run(6000);
  EXPECT_EQ(storedUIDs(), (std::vector<std::string>{uids[0], uids[2]}));
  EXPECT_EQ(insertLabel(0), "Ins-0");
  EXPECT_EQ(insertLabel(1), "Ins-2");
}

// The second unit leaves while the reset that deletes the offline first one
// waits for the host: both queues finish and nothing is left.
TEST_F(UnitsArrive, AUnitUnpluggedWhileTheOfflineUnitIsDeletedLeavesNoUnitBehind) {
  const int live = placeTwoAndUnplugTheFirst(Config(0xB1, {1, 0}, 1, 0), Config(0xB2, {3, 0}, 1, 1));
  system()->deleteOfflineDevice(unitAt(0));
  run(500);
  units[1]->unplug();
  EXPECT_TRUE(runUntil([&] { return system()->units().empty() && !system()->isShown(); }, 10000));
  EXPECT_TRUE(runUntil([&] { return ZelnarTBTAudioDevice::liveInstances() == live - 2; }));
  EXPECT_TRUE(deviceList().empty());
}

// The plug-in ends (the audio server goes) while one unit of a chain is
// unplugged: the object kept for that unit's return is held by the audio
// system alone and goes with it, as does a placeholder for a stored unit
// that never came. The unit still plugged in goes too, once its I/O has
// ended: no packet may reach it, and through it the audio system, after.
TEST_F(UnitsArrive, ThePlugInsEndFreesTheUnitsThatLeftAndThePlaceholders) {
  storeUnits({{"UNIT-209", 1, 5}, {"UNIT-210", 2, 0}, {"UNIT-NEVER", 3, 0}});
  const int before = ZelnarTBTAudioDevice::liveInstances();
  start();
  plug(Config(209, {1, 5}, 1, 0));
  plug(Config(210, {2, 0}, 1, 1));
  run(12000);
  ASSERT_EQ(system()->units().size(), 3u);
  ASSERT_TRUE(unitAt(2) != nullptr && unitAt(2)->isDisconnected()) << "the stored third unit is a placeholder";
  units[1]->unplug();
  run(1000);
  ASSERT_TRUE(unitAt(1) != nullptr && unitAt(1)->isDisconnected()) << "the unplugged unit waits for its return";
  ASSERT_EQ(ZelnarTBTAudioDevice::liveInstances(), before + 3);

  delete plugIn;
  plugIn = nullptr;
  EXPECT_TRUE(runUntil([&] { return ZelnarTBTAudioDevice::liveInstances() == before; }))
      << "unit objects left: " << ZelnarTBTAudioDevice::liveInstances() - before;
}

TEST_F(UnitsArrive, MasterFurtherFromTheComputerIsSwapped) {
  // Stored with the far unit as master; the near one sits between it and
  // the computer.
  storeUnits({{"UNIT-194", 1, 0}, {"UNIT-193", 2, 0}});
  plug(Config(193, {2, 0}, 1, 0));
  plug(Config(194, {1, 0}, 1, 1));
  start();
  run(15000);
  ASSERT_EQ(system()->units().size(), 2u);
  EXPECT_EQ(cf::ToStdString(unitAt(0)->getDeviceUID()), "UNIT-193");
  EXPECT_EQ(cf::ToStdString(unitAt(1)->getDeviceUID()), "UNIT-194");
  EXPECT_TRUE(unitAt(0)->unitIsMaster());
  EXPECT_EQ(unitAt(0)->getRole().unitIndex, 0u);
  EXPECT_FALSE(unitAt(1)->unitIsMaster());
  EXPECT_EQ(unitAt(1)->getRole().unitIndex, 1u);
  EXPECT_EQ(unitIDs(), (std::vector<AudioObjectID>{0x02000000, 0x01000000})) << "units keep their IDs";
  EXPECT_TRUE(system()->isShown());
}

TEST_F(UnitsArrive, NewMasterInAChainOfThreeSwapsOnlyTheTwoPositions) {
  start();
  plug(Config(201, {1, 0}, 1, 0));
  plug(Config(202, {2, 0}, 1, 1));
  plug(Config(203, {6, 0}, 1, 2));
  run(20000);
  ASSERT_EQ(system()->units().size(), 3u);
  ZelnarTBTAudioDevice* u0 = unitAt(0);
  ZelnarTBTAudioDevice* u1 = unitAt(1);
  ZelnarTBTAudioDevice* u2 = unitAt(2);
  ASSERT_TRUE(u0 && u1 && u2);

  // Placing a unit that already holds its slot keeps it.
  const int live = ZelnarTBTAudioDevice::liveInstances();
  EXPECT_TRUE(system()->addDevice(u1, false));
  EXPECT_EQ(ZelnarTBTAudioDevice::liveInstances(), live);
  EXPECT_EQ(unitAt(1), u1);
  EXPECT_EQ(system()->unitForObjectID(u1->getAudioObjectID()), u1);

  EXPECT_FALSE(system()->selectNewMasterDevice(0));
  EXPECT_FALSE(system()->selectNewMasterDevice(3));
  ASSERT_TRUE(system()->selectNewMasterDevice(2));
  EXPECT_EQ(unitAt(0), u2);
  EXPECT_EQ(unitAt(1), u1) << "the unit between keeps its place";
  EXPECT_EQ(unitAt(2), u0);
  EXPECT_TRUE(u2->unitIsMaster());
  EXPECT_EQ(u2->getRole().unitIndex, 0u);
  EXPECT_EQ(u1->getRole().unitIndex, 1u);
  EXPECT_EQ(u0->getRole().unitIndex, 2u);
  EXPECT_FALSE(u0->unitIsMaster());
}

TEST_F(UnitsArrive, ActivationGivesUpOnASilentMicrocontroller) {
  sim::SimulatedUnit* simulated = plug(Config(210, {1, 0}));
  const io_service_t service =
      IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching(Quorinth2AudioSystem::kUnitServiceClassName));
  ASSERT_NE(service, 0u);
  ASSERT_TRUE(simulated->isPlugged());
  // Without an open connection the status reads fail: the status stays 0.
  Kesto2TAudioDevice unit(plugIn, service, false, UnitRoleDescription{});
  std::atomic<std::uint64_t> began{0}, ended{0};
  const bool done = clockworker::RunOnClock(
      [&] {
        began = dispatch::HostTimeNanos();
        unit.activate();
        ended = dispatch::HostTimeNanos();
        return true;
      },
      10 * kMs, 10 * kMs, 2000 * 10 * kMs);
  ASSERT_TRUE(done);
  const std::uint64_t waited = ended - began;
  EXPECT_GE(waited, Kesto2TAudioDevice::kBootloaderWaitLimitNanos);
  EXPECT_LE(waited, Kesto2TAudioDevice::kBootloaderWaitLimitNanos + 200 * kMs);
  EXPECT_FALSE(unit.isActive());
  EXPECT_FALSE(unit.isMapped());
  IOObjectRelease(service);
}

// Activation waits for a silent microcontroller (its status reads fail: no
// connection is open) on a thread of its own; what else goes on meanwhile.
class UnitActivation : public UnitsArrive {
 protected:
  void SetUp() override {
    UnitsArrive::SetUp();
    simulated = plug(Config(211, {1, 0}));
    service = IOServiceGetMatchingService(kIOMainPortDefault,
                                          IOServiceMatching(Quorinth2AudioSystem::kUnitServiceClassName));
    ASSERT_NE(service, 0u);
    unit = std::make_unique<Kesto2TAudioDevice>(plugIn, service, false, UnitRoleDescription{});
    const std::size_t waiters = dispatch::ClockWaiterCount();
    began = dispatch::HostTimeNanos();
    activation = std::thread([this] {
      unit->activate();
      ended = dispatch::HostTimeNanos();
      done = true;
    });
    ASSERT_TRUE(clockworker::WaitForSleeper(done, waiters, std::chrono::milliseconds(60000)));
    ASSERT_FALSE(done.load()) << "the activation waits for the microcontroller";
  }
  void TearDown() override {
    finishActivation();
    unit.reset();
    IOObjectRelease(service);
    UnitsArrive::TearDown();
  }
  // Moves the clock on in polls of the activation until it has ended (at
  // most its whole wait and a little more).
  void finishActivation() {
    for (std::uint64_t t = 0; !done && t < Kesto2TAudioDevice::kBootloaderWaitLimitNanos + 1000 * kMs;
         t += Kesto2TAudioDevice::kBootloaderPollNanos)
      dispatch::AdvanceClock(Kesto2TAudioDevice::kBootloaderPollNanos, 10 * kMs);
    if (activation.joinable()) activation.join();
  }

  sim::SimulatedUnit* simulated = nullptr;
  io_service_t service = 0;
  std::unique_ptr<Kesto2TAudioDevice> unit;
  std::thread activation;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> began{0}, ended{0};
};

// A client's rate change reaches the unit (its device lock, taken after the
// system's) while the unit waits for its microcontroller: the wait holds no
// lock, and the change is through with the clock standing still.
TEST_F(UnitActivation, AClientsRateChangeGoesThroughWhileTheUnitWaitsForItsMicrocontroller) {
  std::atomic<bool> changed{false};
  std::thread client([&] {
    unit->setSampleRate(1, true);
    changed = true;
  });
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!changed && std::chrono::steady_clock::now() < patience)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool changedDuringTheWait = changed;
  const bool stillWaiting = !done;
  finishActivation();
  client.join();
  EXPECT_TRUE(changedDuringTheWait) << "the rate change waited for the activation's wait";
  EXPECT_TRUE(stillWaiting);
}

// The unit is pulled out while it waits for its microcontroller: the wait
// ends at its next poll instead of running out its whole limit, and the
// unit stays inactive.
TEST_F(UnitActivation, AUnitPulledOutDuringItsActivationStopsWaiting) {
  simulated->unplug();
  finishActivation();
  ASSERT_TRUE(done.load());
  EXPECT_LE(ended - began, 2 * Kesto2TAudioDevice::kBootloaderPollNanos)
      << "the activation went on waiting for a unit that was gone";
  EXPECT_FALSE(unit->isActive());
  EXPECT_FALSE(unit->isMapped());
}

// The plug-in object goes (its host lets go of it) before its device
// listener has started, two seconds after the start: the start does not
// come any more, on a plug-in that is gone, and no unit is built.
TEST_F(UnitsArrive, ThePlugInGoesBeforeItsDeviceListenerStarts) {
  const int before = ZelnarTBTAudioDevice::liveInstances();
  start();
  plug(Config(0x3A0, {1, 5}));
  run(1000);
  delete plugIn;
  plugIn = ZelnarTBTAudioPlugIn::Instance();
  run(4000);
  EXPECT_EQ(ZelnarTBTAudioDevice::liveInstances(), before) << "a unit was built after the plug-in went";
}

// The plug-in goes while its queue is busy (a matching under way) and holds
// more work (a matching asked for again, a step after the matchings that
// uses the audio system): it waits for the running work, and what is queued
// finds it stopping and does nothing, instead of running once the plug-in
// and its audio system are gone.
TEST_F(UnitsArrive, WorkQueuedOnThePlugInsQueueEndsBeforeThePlugInGoes) {
  start();
  run(2500);  // the device listener has started
  std::mutex latch;
  std::unique_lock<std::mutex> busy(latch);
  std::atomic<bool> running{false}, queuedRan{false}, gone{false};
  dispatch_async(plugIn->plugInQueue(), [&] {
    running = true;
    std::lock_guard<std::mutex> wait(latch);
  });
  plugIn->_afterMatching([&] { queuedRan = true; });
  std::thread goes([&] {
    delete plugIn;
    gone = true;
  });
  // The running work ends once the plug-in has begun to go (or has gone,
  // not waiting for it).
  ZelnarTBTAudioPlugIn* going = plugIn;
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(running && (gone || going->isStopping())) && std::chrono::steady_clock::now() < patience)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  busy.unlock();
  goes.join();
  plugIn = ZelnarTBTAudioPlugIn::Instance();
  // Whatever the queue still held has run by now (or never will).
  dispatch_sync(dispatch_get_global_queue(0, 0), [] {});
  run(100);
  EXPECT_TRUE(running.load());
  EXPECT_FALSE(queuedRan.load()) << "work queued for the plug-in ran while it went, or after";
}

// Every unit index (the top byte of a unit's object ID) has been handed out
// once units came and went long enough: a unit that arrives then gets an
// index that no unit holds any more, and is listed and removed as ever.
// The test takes all indexes but the last itself, as units that came and
// stayed would have.
TEST_F(UnitsArrive, UnitsKeepArrivingOnceEveryUnitIndexHasBeenHandedOut) {
  start();
  constexpr UInt32 kLastIndex = 0xFF;  // the ID's top byte
  for (UInt32 index = 1; index < kLastIndex; ++index) {
    AudioObjectID id = 0;
    ASSERT_TRUE(plugIn->_acquireUnusedNonCAObjectID(&id));
  }
  sim::SimulatedUnit* unit = plug(Config(0xF1, {1, 0}));
  const int before = ZelnarTBTAudioDevice::liveInstances();
  for (int arrival = 1; arrival <= 3; ++arrival) {
    SCOPED_TRACE("arrival " + std::to_string(arrival));
    if (arrival > 1) unit->plug();
    ASSERT_TRUE(runUntil([&] { return system()->units().size() == 1 && system()->isShown(); }, 20000));
    EXPECT_EQ(unitIDs(), (std::vector<AudioObjectID>{0xFF000000})) << "the last index, handed out again";
    EXPECT_EQ(deviceList(), (std::vector<AudioObjectID>{system()->getAudioObjectID()}));
    unit->unplug();
    EXPECT_TRUE(runUntil([&] { return system()->units().empty() && ZelnarTBTAudioDevice::liveInstances() <= before; },
                         5000))
        << "the unit is still listed after it left";
    EXPECT_TRUE(deviceList().empty());
  }
}

// A unit pulled out and plugged in again and again while the plug-in is
// busy building it leaves a service behind each time; by the time the
// plug-in's queue comes to them all but the last have ended. Those get no
// unit (each would cost a reset of the system, and its probe could not
// answer), so the unit plugged in at the end is listed within moments.
TEST_F(UnitsArrive, ServicesThatEndedBeforeTheirTurnKeepTheLastUnitWaitingNoLonger) {
  sim::SimulatedUnit* unit = plug(Config(0x1C0, {1, 0}));
  start();
  run(2300);  // the matching has started; the unit is being probed
  for (int round = 0; round < 20; ++round) {
    unit->unplug();
    unit->plug();
  }
  EXPECT_TRUE(runUntil([&] { return system()->units().size() == 1 && system()->isShown(); }, 10000))
      << "the unit plugged in last is not listed ten seconds after its arrival";
  EXPECT_TRUE(system()->pendingUnits().empty());
}

TEST_F(UnitsArrive, UnitChannelNoticesReachTheRoutedSoftwareInputsControls) {
  start();
  plug(Config(220, {1, 5}));
  run(10000);
  ASSERT_EQ(unitIDs(), (std::vector<AudioObjectID>{0x01000000}));
  // The software input that the unit's channel 5 feeds.
  UInt32 routed = 0;
  for (UInt32 c = 1; c <= 72 && routed == 0; ++c) {
    _ZelnarRoutingInfo source{};
    if (system()->_findRoutingSourceGivenDestination(true, system()->getAudioObjectID(), c, &source) &&
        source.audioObjectID == 0x01000000 && source.channel == 5)
      routed = c;
  }
  ASSERT_NE(routed, 0u) << "the default routing feeds a software input from unit channel 5";
  AudioObjectID gainControl = 0;
  ASSERT_TRUE(system()->_getAudioControllerObjectID(InGain, routed, &gainControl));

  host.clearCalls();
  const AudioObjectPropertyAddress gain{FourCC("AEmg"), kAudioObjectPropertyScopeInput, 5};
  system()->NotifyPropertyChanges(0x01000000, &gain, 1);
  // The control's two notices may reach the host in one call or in two:
  // the queue batches only what is waiting when it delivers.
  bool onSystem = false, decibel = false, scalar = false;
  runUntil([&] {
    for (const RecordedCall& call : host.calls()) {
      if (call.objectID == system()->getAudioObjectID() && call.has(FourCC("AEmg"), 0x01000005)) onSystem = true;
      if (call.objectID == gainControl) {
        decibel = decibel || call.has(kAudioLevelControlPropertyDecibelValue);
        scalar = scalar || call.has(kAudioLevelControlPropertyScalarValue);
      }
    }
    return onSystem && decibel && scalar;
  });
  EXPECT_TRUE(onSystem) << "the notice with the unit's byte in the element";
  EXPECT_TRUE(decibel) << "the decibel value on the gain control of software input " << routed;
  EXPECT_TRUE(scalar) << "the scalar value on the gain control of software input " << routed;
}

namespace {

// A unit pulled out while it is still being built (it waits in the pending
// list) leaves no object behind and does not keep the system hidden: pulled
// out while the plug-in probes it, or after, while it waits for its
// configuration (its power switch is off). Plugged in again (and switched
// on), it comes back whole.
TEST_F(UnitsArrive, AUnitPulledOutWhileItIsBuiltLeavesNoObjectBehind) {
  struct Case {
    const char* when;
    bool switchedOn;
  };
  const Case cases[] = {{"during the probe", true}, {"during the configuration", false}};
  start();
  std::uint64_t uid = 0xC1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    const int before = ZelnarTBTAudioDevice::liveInstances();
    sim::UnitConfig config = Config(uid++, {1, 0});
    config.powerSwitchOn = c.switchedOn;
    sim::SimulatedUnit* unit = plug(config);
    ASSERT_TRUE(runUntil(
        [&] {
          const auto pending = system()->pendingUnits();
          return !pending.empty() && (c.switchedOn || pending[0]->isInitialized());
        },
        5000));
    ASSERT_TRUE(system()->units().empty()) << "still being built";
    unit->unplug();
    EXPECT_TRUE(runUntil([&] { return ZelnarTBTAudioDevice::liveInstances() == before; }, 5000))
        << ZelnarTBTAudioDevice::liveInstances() - before << " unit object(s) left behind";
    EXPECT_TRUE(system()->pendingUnits().empty());
    EXPECT_TRUE(system()->units().empty());
    EXPECT_TRUE(deviceList().empty());

    unit->setPowerSwitch(true);
    unit->plug();
    ASSERT_TRUE(runUntil([&] { return system()->units().size() == 1 && system()->isShown(); }, 20000));
    EXPECT_EQ(ZelnarTBTAudioDevice::liveInstances(), before + 1);
    unit->unplug();
    ASSERT_TRUE(runUntil(
        [&] {
          return system()->units().empty() && !system()->isShown() && ZelnarTBTAudioDevice::liveInstances() == before;
        },
        5000));
    units.clear();
  }
}

// A unit object holds a reference to its driver service while it lives and
// gives it back when it goes, so the registry entry of a unit pulled out
// (and everything it keeps) goes too, however often units come and go;
// also when the offline first unit of a chain is deleted and the other
// unit's object is rebuilt on the same service.
TEST_F(UnitsArrive, AUnitObjectGivesBackItsServiceWhenItGoes) {
  start();
  const int before = ZelnarTBTAudioDevice::liveInstances();
  sim::SimulatedUnit* lone = plug(Config(0xE1, {1, 0}));
  std::vector<io_service_t> services;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("plugged in for the " + std::to_string(round + 1) + ". time");
    if (round > 0) lone->plug();
    ASSERT_TRUE(runUntil([&] { return system()->units().size() == 1 && system()->isShown(); }, 20000));
    const io_service_t service = unitAt(0)->getIOObjectID();
    ASSERT_NE(service, 0u);
    EXPECT_GE(IOObjectGetUserRetainCount(service), 1u) << "the live unit's object holds its service";
    services.push_back(service);
    lone->unplug();
    ASSERT_TRUE(runUntil(
        [&] { return system()->units().empty() && ZelnarTBTAudioDevice::liveInstances() == before; }, 5000));
    for (io_service_t gone : services)
      EXPECT_EQ(IOObjectGetUserRetainCount(gone), 0u) << "a service of a unit that left is still held";
  }
  units.clear();
  run(1000);

  plug(Config(0xE2, {1, 5}, 1, 0));
  plug(Config(0xE3, {2, 0}, 1, 1));
  ASSERT_TRUE(runUntil([&] { return system()->units().size() == 2 && system()->isShown(); }, 20000));
  const io_service_t first = unitAt(0)->getIOObjectID();
  const io_service_t second = unitAt(1)->getIOObjectID();
  units[0]->unplug();
  ASSERT_TRUE(runUntil([&] { return unitAt(0) != nullptr && unitAt(0)->isDisconnected(); }, 5000));
  system()->deleteOfflineDevice(unitAt(0));
  ASSERT_TRUE(runUntil(
      [&] {
        ZelnarTBTAudioDevice* u = unitAt(0);
        return system()->units().size() == 1 && u != nullptr && !u->isDisconnected() && system()->isShown() &&
               ZelnarTBTAudioDevice::liveInstances() == before + 1;
      },
      20000));
  EXPECT_EQ(unitAt(0)->getIOObjectID(), second);
  EXPECT_GE(IOObjectGetUserRetainCount(second), 1u) << "the rebuilt object holds the service it was rebuilt on";
  EXPECT_EQ(IOObjectGetUserRetainCount(first), 0u) << "the deleted offline unit's service is still held";
  units[1]->unplug();
  ASSERT_TRUE(runUntil(
      [&] { return system()->units().empty() && ZelnarTBTAudioDevice::liveInstances() == before; }, 5000));
  EXPECT_EQ(IOObjectGetUserRetainCount(second), 0u) << "the rebuilt unit's service is still held after it left";
}

// Units pulled out and plugged in again faster than a unit is built: for a
// while two objects carry one unit's UID, and a removal notice must reach
// the object of the service that ended, never the newer one (which would
// stay listed after its own unit left, and be deleted under the notice).
TEST_F(UnitsArrive, QuickReplugsRemoveTheObjectOfTheServiceThatEnded) {
  start();
  plug(Config(0xA1, {1, 5}));
  run(10000);
  plug(Config(0xA2, {2, 0}, 1, 1));
  run(10000);
  struct Step {
    int unit;
    int runMs;
  };
  // Each step flips one unit: out if it is in, in if it is out.
  const Step steps[] = {{0, 10},  {1, 100}, {1, 10000}, {0, 10},    {0, 500},  {1, 500},
                        {0, 500}, {1, 1000}, {1, 3000}, {0, 10000}, {0, 2100}, {0, 0}};
  bool plugged[2] = {true, true};
  for (const Step& step : steps) {
    if (plugged[step.unit]) {
      units[step.unit]->unplug();
    } else {
      units[step.unit]->plug();
    }
    plugged[step.unit] = !plugged[step.unit];
    run(step.runMs);
  }
  run(20000);
  EXPECT_TRUE(system()->units().empty()) << "both units are out";
  EXPECT_TRUE(deviceList().empty());

  // The second unit comes back alone: live once, beside the first unit's
  // placeholder.
  units[1]->plug();
  run(10000);
  int live = 0;
  for (ZelnarAudioDevice* unit : system()->units()) live += unit != nullptr && !unit->isDisconnected() ? 1 : 0;
  EXPECT_EQ(live, 1);
}

// A packet the unit's port is delivering on the main run loop when the
// unit's service ends: the removal runs meanwhile on the plug-in's queue,
// then the delivery goes on into the unit. The unit is still there for it,
// takes the packet as no reason to build itself again (and come back into
// the system, activated), and goes once the main loop has run. The main
// loop is held by a delivery that waits until the service has ended.
TEST_F(UnitsArrive, APacketUnderWayWhenTheServiceEndsFindsTheUnitAndLeavesItGone) {
  struct Case {
    const char* what;
    std::vector<sim::UnitConfig> chain;
    std::size_t leaving;
  };
  const Case cases[] = {
      {"the last unit leaves", {Config(0xD1, {1, 0})}, 0},
      {"the unit behind the first leaves, the first stays",
       {Config(0xD2, {1, 0}, 1, 0), Config(0xD3, {2, 0}, 1, 1)},
       1},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const sim::UnitConfig& config : c.chain) plug(config);
    ASSERT_TRUE(runUntil([&] { return system()->units().size() == c.chain.size() && system()->isShown(); }, 30000));
    run(1000);
    auto* unit = dynamic_cast<Kesto2TAudioDevice*>(unitAt(c.leaving));
    ASSERT_TRUE(unit != nullptr && unit->isConfigurationBuilt());
    const bool othersStay = c.chain.size() > 1;
    const int live = ZelnarTBTAudioDevice::liveInstances();

    dispatch_semaphore_t serviceEnded = dispatch_semaphore_create(0);
    std::atomic<bool> delivering{false};
    std::atomic<bool> delivered{false};
    std::atomic<int> liveAtDelivery{-1};
    dispatch_async(dispatch_get_main_queue(), [&] {
      delivering = true;
      dispatch_semaphore_wait(serviceEnded, DISPATCH_TIME_FOREVER);
      liveAtDelivery = ZelnarTBTAudioDevice::liveInstances();
      // Into the unit only while it lives (a deleted one fails below).
      if (liveAtDelivery == live) {
        const auto packet = packets::Report(_MarivaneIO2DeviceProperty::ExternalClockLock, 0, 0, {1});
        unit->packetFromHardwareArrived(&packet);
      }
      delivered = true;
    });
    ASSERT_TRUE(runUntil([&] { return delivering.load(); }));
    units[c.leaving]->unplug();
    ASSERT_TRUE(runUntil([&] {
      const auto list = system()->units();
      return othersStay ? list.size() == 2 && list[c.leaving]->isDisconnected() : list.empty();
    }));
    run(100);
    EXPECT_EQ(ZelnarTBTAudioDevice::liveInstances(), live) << "the unit lives while the main loop may be in it";
    dispatch_semaphore_signal(serviceEnded);
    ASSERT_TRUE(runUntil([&] { return delivered.load(); }));
    dispatch_release(serviceEnded);
    EXPECT_EQ(liveAtDelivery, live);
    if (othersStay) {
      EXPECT_EQ(unitAt(c.leaving), unit) << "the unit stays as a placeholder";
      EXPECT_TRUE(unit->isDisconnected());
      EXPECT_FALSE(unit->isConfigurationBuilt()) << "the packet built the unit that left again";
      EXPECT_FALSE(unit->isMeterTaskRunning());
      EXPECT_FALSE(unitAt(0)->isDisconnected());
    } else {
      EXPECT_TRUE(system()->units().empty()) << "the packet brought the unit back";
      EXPECT_TRUE(runUntil([&] { return ZelnarTBTAudioDevice::liveInstances() == live - 1; }))
          << "the unit goes once the main loop has run";
    }
    units.clear();
    ASSERT_TRUE(runUntil(
        [&] {
          return system()->units().empty() &&
                 ZelnarTBTAudioDevice::liveInstances() == live - static_cast<int>(c.chain.size());
        },
        5000));
  }
}

// The storage cannot be read when the plug-in starts, and remembers a
// chain of two whose second unit is the one plugged in: the unit is placed
// alone. Once the storage reads, the system ends as a start with it
// readable does (LoneUnitStoredSecondTakesTheSecondPlaceholdersID): the
// stored first unit is an offline placeholder, the plugged-in unit takes
// its stored place, and the next store keeps both; the unit's old object
// gives its service back.
TEST_F(UnitsArrive, AChainStoredInAStorageReadLateIsPlacedAsAtAStart) {
  storeUnits({{"UNIT-OTHER", 1, 5}, {"UNIT-178", 2, 0}});
  host.makeUnreadable();
  start();
  plug(Config(178, {2, 0}));
  run(12000);
  ASSERT_EQ(system()->units().size(), 1u);
  ASSERT_FALSE(unitAt(0)->isDisconnected());
  ASSERT_TRUE(system()->storedSettingsOwed());
  system()->storeAllSettings();

  host.readAgain();
  ASSERT_TRUE(runUntil(
      [&] {
        ZelnarTBTAudioDevice* placed = unitAt(1);
        return system()->units().size() == 2 && placed != nullptr && !placed->isDisconnected() &&
               system()->isShown();
      },
      30000))
      << "the stored chain is not placed: " << system()->units().size() << " unit(s)";
  EXPECT_FALSE(system()->storedSettingsOwed());
  EXPECT_TRUE(unitAt(0)->isDisconnected()) << "the stored first unit is a placeholder";
  EXPECT_TRUE(unitAt(0)->unitIsMaster());
  EXPECT_EQ(cf::ToStdString(unitAt(1)->getDeviceUID()), "UNIT-178");
  EXPECT_TRUE(system()->isMultiUnitSystem());
  EXPECT_EQ(system()->indexOfUnit(unitAt(1)->getAudioObjectID()), 0u) << "the placeholder is hidden";
  EXPECT_TRUE(runUntil([&] { return units[0]->openConnectionCount() == 1; }))
      << "the unit's old object keeps the service open";

  system()->storeAllSettings();
  CFPropertyListRef stored = host.stored("Devices Persistent Properties");
  ASSERT_NE(stored, nullptr);
  ASSERT_EQ(CFGetTypeID(stored), CFArrayGetTypeID());
  std::vector<std::string> uids;
  for (CFIndex i = 0; i < CFArrayGetCount(static_cast<CFArrayRef>(stored)); ++i) {
    auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(stored), i));
    auto uid = CFDictionaryGetValue(entry, CFSTR("Device UID"));
    uids.push_back(uid != nullptr ? cf::ToStdString(static_cast<CFStringRef>(uid)) : "<none>");
  }
  CFRelease(stored);
  EXPECT_EQ(uids, (std::vector<std::string>{"UNIT-OTHER", "UNIT-178"})) << "the next store dropped a stored unit";
}

}  // namespace
