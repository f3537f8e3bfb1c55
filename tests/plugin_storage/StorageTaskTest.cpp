// The audio system's stored settings: the version check, the write-behind
// of the one-second storage task on the manual clock, the system settings
// and what a store writes without units.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../support/Envelopes.h"
#include "StorageFixture.h"
#include "ZelnarPropertySelectors.h"
#include "tolvierSharedUtilities.h"

namespace storagetest {
namespace {

class StorageTask : public ::testing::Test {
 protected:
  void SetUp() override { dispatch::UseManualClock(); }
  void TearDown() override { owner.destroySystem(); }

  void run(std::uint64_t milliseconds) { dispatch::AdvanceClock(milliseconds * kMs, 10 * kMs); }
  SInt32 storedInt(const std::string& key) { return storedIntOf(owner, key); }
  static SInt32 storedIntOf(StorageOwner& storage, const std::string& key) {
    CFPropertyListRef value = storage.copy(key);
    const SInt32 result = IntOf(value);
    if (value != nullptr) CFRelease(value);
    return result;
  }
  // A client's set of the Auto Launch flag on the system object; its status.
  static OSStatus setAutoLaunch(Quorinth2AudioSystem* system, UInt32 on) {
    CFPropertyListRef envelope = envelopes::U32Envelope(on);
    const AudioObjectPropertyAddress address{kZelnarCustomProperty_AutoLaunchPravenaControl,
                                             kAudioObjectPropertyScopeGlobal, 0};
    const OSStatus status = system->_customPropertySetPropertyData(system->getAudioObjectID(), 0, &address, 0,
                                                                   nullptr, sizeof envelope, &envelope);
    CFRelease(envelope);
    return status;
  }
  Quorinth2AudioSystem* startedSystem() {
    Quorinth2AudioSystem* system = owner.createSystem();
    system->startStorageTimerTask();
    dispatch::WaitUntilQuiet();
    owner.clearCounts();
    return system;
  }

  StorageOwner owner;
};

TEST_F(StorageTask, VersionCheckKeepsOnlySettingsOfTheCurrentVersion) {
  struct Case {
    const char* name;
    CFPropertyListRef version;  // owned by the case, null for none
    bool unitsKept;
  };
  const Case cases[] = {
      {"none", nullptr, false},
      {"one", Num(1), false},
      {"not a number", Str("2"), false},
      {"two", Num(2), true},
      {"three", Num(3), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StorageOwner fresh;
    if (c.version != nullptr) fresh.put("Zelnar Settings Version", CFRetain(c.version));
    fresh.put("Devices Persistent Properties", CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks));
    fresh.put("Master Device UID", Str("OLD"));
    fresh.createSystem();
    EXPECT_EQ(fresh.has("Devices Persistent Properties"), c.unitsKept);
    EXPECT_EQ(fresh.has("Master Device UID"), c.unitsKept);
    CFPropertyListRef version = fresh.copy("Zelnar Settings Version");
    if (c.unitsKept) {
      EXPECT_EQ(fresh.writes("Zelnar Settings Version"), 0);
    } else {
      EXPECT_EQ(IntOf(version), 2);
      EXPECT_EQ(fresh.writes("Zelnar Settings Version"), 1);
    }
    if (version != nullptr) CFRelease(version);
    fresh.destroySystem();
    if (c.version != nullptr) CFRelease(c.version);
  }
}

TEST_F(StorageTask, OneChangeThenSilenceStoresOnceFourToFiveSecondsLater) {
  Quorinth2AudioSystem* system = startedSystem();
  run(300);  // the change falls between two ticks
  system->setSnapshotDirty(true);
  EXPECT_EQ(system->storageCountdown(), 5);
  run(3900);
  EXPECT_EQ(owner.writes("Store Time"), 0);
  run(1000);
  EXPECT_EQ(owner.writes("Store Time"), 1);
  EXPECT_EQ(owner.writes("System Settings"), 1);
  EXPECT_EQ(system->storageCountdown(), 0);
  run(20000);
  EXPECT_EQ(owner.writes("Store Time"), 1);
}

// With nothing to store the task waits for a change without a deadline;
// the change sets it ticking on the phase it started with.
TEST_F(StorageTask, AnIdleTaskSleepsUntilAChangeAndKeepsItsTickPhase) {
  Quorinth2AudioSystem* system = startedSystem();
  const std::size_t idleWaiters = dispatch::ClockWaiterCount();
  run(10300);
  EXPECT_EQ(dispatch::ClockWaiterCount(), idleWaiters) << "no tick while nothing is pending";
  system->setSnapshotDirty(true);
  dispatch::WaitUntilQuiet();
  EXPECT_EQ(dispatch::ClockWaiterCount(), idleWaiters + 1) << "ticking again";
  // Ticks at 11, 12, ... seconds after the start: the fifth stores.
  run(4600);
  EXPECT_EQ(owner.writes("Store Time"), 0);
  run(100);
  EXPECT_EQ(owner.writes("Store Time"), 1);
  dispatch::WaitUntilQuiet();
  EXPECT_EQ(dispatch::ClockWaiterCount(), idleWaiters) << "asleep again after the store";
}

TEST_F(StorageTask, ChangesLessThanFourSecondsApartPutTheStoreOff) {
  Quorinth2AudioSystem* system = startedSystem();
  for (int i = 0; i < 6; ++i) {
    system->setSnapshotDirty(true);
    run(3500);
  }
  EXPECT_EQ(owner.writes("Store Time"), 0);
  run(1500);
  EXPECT_EQ(owner.writes("Store Time"), 1);
}

TEST_F(StorageTask, UnitOnlineNoticeRestartsTheCountdown) {
  Quorinth2AudioSystem* system = startedSystem();
  system->DeviceIsOnlineNotification(0x7777, 0);
  EXPECT_EQ(system->storageCountdown(), 5);
}

TEST_F(StorageTask, StoreWithoutUnitsDeletesTheUnitArray) {
  Quorinth2AudioSystem* system = startedSystem();
  owner.put("Devices Persistent Properties", CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks));
  system->ResetPersistentStorageTimer();
  run(5000);
  EXPECT_EQ(owner.writes("Store Time"), 1);
  EXPECT_FALSE(owner.has("Devices Persistent Properties"));
  EXPECT_EQ(owner.deletes("Devices Persistent Properties"), 1);
  EXPECT_EQ(owner.writes("Devices Persistent Properties"), 0);
  CFPropertyListRef stamp = owner.copy("Store Time");
  EXPECT_EQ(Text(stamp).size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
  if (stamp != nullptr) CFRelease(stamp);
}

// A start with every stored unit absent: the system has not seen the units
// yet, and their stored records are all it has of them. No change the
// system stores, whatever it is, deletes them.
TEST_F(StorageTask, AStartWithEveryStoredUnitAbsentKeepsTheirRecords) {
  struct Row {
    const char* change;
    void (*make)(Quorinth2AudioSystem*);
  };
  const Row rows[] = {
      {"Auto Launch set by a client", [](Quorinth2AudioSystem* system) { EXPECT_EQ(setAutoLaunch(system, 1), 0); }},
      {"the snapshot marked dirty", [](Quorinth2AudioSystem* system) { system->setSnapshotDirty(true); }},
      {"an online notice of an unknown object",
       [](Quorinth2AudioSystem* system) { system->DeviceIsOnlineNotification(0x7777, 0); }},
      {"a direct store", [](Quorinth2AudioSystem* system) { system->storeAllSettings(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.change);
    StorageOwner fresh;
    fresh.put("Zelnar Settings Version", Num(2));
    const void* keys[] = {CFSTR("Device UID"), CFSTR("Headphone Level")};
    const void* values[] = {CFSTR("UNIT-A"), Num(33)};
    CFDictionaryRef record =
        CFDictionaryCreate(nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFRelease(values[1]);
    const void* records[] = {record};
    fresh.put("Devices Persistent Properties", CFArrayCreate(nullptr, records, 1, &kCFTypeArrayCallBacks));
    Quorinth2AudioSystem* system = fresh.createSystem();
    system->startStorageTimerTask();
    dispatch::WaitUntilQuiet();
    row.make(system);
    run(6000);
    ASSERT_EQ(fresh.writes("Store Time"), 1) << "the change was not stored";
    EXPECT_EQ(fresh.deletes("Devices Persistent Properties"), 0);
    CFPropertyListRef stored = fresh.copy("Devices Persistent Properties");
    ASSERT_NE(stored, nullptr) << "the absent unit's record was dropped";
    ASSERT_EQ(CFGetTypeID(stored), CFArrayGetTypeID());
    ASSERT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(stored)), 1);
    EXPECT_TRUE(CFEqual(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(stored), 0), record));
    CFRelease(stored);
    CFRelease(record);
    fresh.destroySystem();
  }
}

TEST_F(StorageTask, DirectStoreDropsThePendingWriteBehind) {
  Quorinth2AudioSystem* system = startedSystem();
  system->setSnapshotDirty(true);
  run(2000);
  system->storeAllSettings();
  EXPECT_EQ(owner.writes("Store Time"), 1);
  run(10000);
  EXPECT_EQ(owner.writes("Store Time"), 1);
}

TEST_F(StorageTask, StoppedTaskWritesNothingAndResumesTheCountdownWhenStarted) {
  Quorinth2AudioSystem* system = startedSystem();
  system->setSnapshotDirty(true);
  run(2000);
  // Stopping needs no clock: the task leaves its wait at once.
  system->stopStorageTimerTask();
  EXPECT_FALSE(system->isStorageTaskRunning());
  const SInt32 left = system->storageCountdown();
  EXPECT_EQ(left, 3);
  run(10000);
  EXPECT_EQ(owner.writes("Store Time"), 0);
  system->startStorageTimerTask();
  run(static_cast<std::uint64_t>(left - 1) * 1000);
  EXPECT_EQ(owner.writes("Store Time"), 0);
  run(1000);
  EXPECT_EQ(owner.writes("Store Time"), 1);
}

// The task's last tick finds the HAL lock taken (a property call holds it)
// and the system is hidden meanwhile: the store waits for the task's next
// start, one tick after it, and is not lost.
TEST_F(StorageTask, AStopOnTheLastTickStoresAfterTheNextStart) {
  Quorinth2AudioSystem* system = startedSystem();
  system->setSnapshotDirty(true);
  run(4000);
  ASSERT_EQ(system->storageCountdown(), 1);
  system->halLock().lock();
  std::thread clock([&] { run(1000); });
  // The tick lowers the countdown to 0 and then waits for the lock. A
  // thread of its own watches for it: the clock's settling never waits for
  // that thread, whereas this one counts as busy once a wait of the clock
  // library woke it (a wait during set-up, say), and its spinning would hold
  // the clock back until the watch gave up.
  bool reached = false;
  std::thread watcher([&] {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (system->storageCountdown() != 0 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
    reached = system->storageCountdown() == 0;
  });
  watcher.join();
  system->stopStorageTimerTask();
  clock.join();
  system->halLock().unlock();
  ASSERT_TRUE(reached) << "the last tick came";
  EXPECT_EQ(owner.writes("Store Time"), 0);
  EXPECT_EQ(system->storageCountdown(), 1) << "the last tick is put back";
  run(5000);
  EXPECT_EQ(owner.writes("Store Time"), 0) << "nothing is written while the task is stopped";
  system->startStorageTimerTask();
  run(1000);
  EXPECT_EQ(owner.writes("Store Time"), 1);
  EXPECT_EQ(system->storageCountdown(), 0);
}

// What the system stores when the machine or the server goes down: a
// pending change at once, also while the task is stopped (the system
// hidden), and nothing when none is pending.
TEST_F(StorageTask, PowerOffStoresAPendingChangeAtOnceAndNothingElse) {
  Quorinth2AudioSystem* system = startedSystem();
  system->storePendingSettings();
  EXPECT_EQ(owner.writes("Store Time"), 0) << "nothing pending";
  system->setSnapshotDirty(true);
  run(1000);
  system->storePendingSettings();
  EXPECT_EQ(owner.writes("Store Time"), 1);
  EXPECT_EQ(owner.writes("System Settings"), 1);
  EXPECT_EQ(system->storageCountdown(), 0);
  run(10000);
  EXPECT_EQ(owner.writes("Store Time"), 1) << "the write-behind was the one just done";

  // Hidden (a unit on its way in), the system still stores a change that
  // waits: it was answered as taken.
  system->setSnapshotDirty(true);
  system->stopStorageTimerTask();
  system->storePendingSettings();
  EXPECT_EQ(owner.writes("Store Time"), 2) << "a change waiting while the system is hidden";
  system->storePendingSettings();
  EXPECT_EQ(owner.writes("Store Time"), 2) << "nothing pending";
}

TEST_F(StorageTask, TheTaskRunsExactlyWhileTheSystemIsShown) {
  Quorinth2AudioSystem* system = owner.createSystem();
  EXPECT_FALSE(system->isStorageTaskRunning());
  system->setHidden(false);
  EXPECT_TRUE(system->isStorageTaskRunning());
  system->setHidden(true);
  EXPECT_FALSE(system->isStorageTaskRunning());
  system->setHidden(false);
  dispatch::WaitUntilQuiet();
  // Destroying the system stops the running task without the clock.
  owner.destroySystem();
}

TEST_F(StorageTask, AutoLaunchComesBackFromTheSystemSettings) {
  struct Case {
    const char* name;
    CFTypeRef value;  // null: a number in its place
    bool expected;
  };
  const Case cases[] = {
      {"true", kCFBooleanTrue, true},
      {"false", kCFBooleanFalse, false},
      {"a number is not the true object", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StorageOwner fresh;
    fresh.put("Zelnar Settings Version", Num(2));
    CFMutableDictionaryRef settings =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    if (c.value != nullptr) {
      CFDictionarySetValue(settings, CFSTR("Auto Launch"), c.value);
    } else {
      CFNumberRef one = Num(1);
      CFDictionarySetValue(settings, CFSTR("Auto Launch"), one);
      CFRelease(one);
    }
    fresh.put("System Settings", settings);
    Quorinth2AudioSystem* system = fresh.createSystem();
    EXPECT_EQ(system->autoLaunch(), c.expected);
    system->storeAllSettings();
    CFPropertyListRef stored = fresh.copy("System Settings");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(CFDictionaryGetValue(static_cast<CFDictionaryRef>(stored), CFSTR("Auto Launch")),
              c.expected ? kCFBooleanTrue : kCFBooleanFalse);
    CFRelease(stored);
    fresh.destroySystem();
  }
}

// The host cannot read its storage file when the system starts (a mode
// that forbids it, say): the system starts without its stored settings and
// checks no version of storage it cannot see. Once the host reads the file
// again, the system takes its settings, at the storage task's next tick or
// at the next store, whichever comes first, and then stores them: the
// file's Auto Launch is not written over with the flag the system started
// with.
TEST_F(StorageTask, SettingsTheHostCouldNotReadAtTheStartAreTakenOnceItCanBeforeAnyStore) {
  for (const bool byStore : {false, true}) {
    SCOPED_TRACE(byStore ? "at the next store" : "at the next tick");
    StorageOwner fresh;
    fresh.put("Zelnar Settings Version", Num(2));
    CFMutableDictionaryRef settings =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(settings, CFSTR("Auto Launch"), kCFBooleanTrue);
    fresh.put("System Settings", settings);
    fresh.makeUnreadable();
    Quorinth2AudioSystem* system = fresh.createSystem();
    system->startStorageTimerTask();
    EXPECT_FALSE(system->autoLaunch());
    EXPECT_EQ(fresh.deletes("System Settings"), 0) << "a version check over storage it cannot see";
    // A store while the file cannot be read reaches the host's memory only.
    system->setSnapshotDirty(true);
    run(6000);
    ASSERT_EQ(fresh.writes("Store Time"), 1);
    EXPECT_FALSE(system->autoLaunch());

    fresh.readAgain();
    if (byStore) {
      system->storeAllSettings();
    } else {
      run(1000);
    }
    EXPECT_TRUE(system->autoLaunch());
    system->setSnapshotDirty(true);
    run(6000);
    CFPropertyListRef stored = fresh.copy("System Settings");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(CFDictionaryGetValue(static_cast<CFDictionaryRef>(stored), CFSTR("Auto Launch")), kCFBooleanTrue);
    CFRelease(stored);
    fresh.destroySystem();
  }
}

// A client sets Auto Launch while the host cannot read the storage file,
// whose flag is on: once the host reads the file, the flag the client set
// stands, whether the system stored it before the file read (the host
// keeps a key written since the start over the file) or not yet (the
// system keeps the flag a client set since the start); the store then
// writes it, and nothing else of the file is lost. Without a client's set
// the file's flag comes back.
TEST_F(StorageTask, AFlagAClientSetWhileTheFileCouldNotBeReadStandsOnceItReads) {
  struct Row {
    const char* what;
    int set;            // the client's Auto Launch, -1 for none
    bool storedBefore;  // the system stored before the file read again
    bool expected;
  };
  const Row rows[] = {
      {"set off, stored before the file reads", 0, true, false},
      {"set off, the file reads first", 0, false, false},
      {"set on over on", 1, true, true},
      {"no set", -1, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    StorageOwner fresh;
    fresh.put("Zelnar Settings Version", Num(2));
    CFMutableDictionaryRef settings =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(settings, CFSTR("Auto Launch"), kCFBooleanTrue);
    fresh.put("System Settings", settings);
    fresh.put("Devices Persistent Properties", CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks));
    fresh.makeUnreadable();
    Quorinth2AudioSystem* system = fresh.createSystem();
    system->startStorageTimerTask();
    ASSERT_FALSE(system->autoLaunch());
    if (row.set >= 0) {
      EXPECT_EQ(setAutoLaunch(system, static_cast<UInt32>(row.set)), 0);
    } else {
      system->setSnapshotDirty(true);
    }
    run(row.storedBefore ? 6000 : 2000);
    ASSERT_EQ(fresh.writes("Store Time"), row.storedBefore ? 1 : 0);

    fresh.readAgain();
    run(1000);
    EXPECT_FALSE(system->storedSettingsOwed());
    EXPECT_EQ(system->autoLaunch(), row.expected);
    run(6000);
    EXPECT_EQ(system->autoLaunch(), row.expected);
    CFPropertyListRef stored = fresh.copy("System Settings");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(CFDictionaryGetValue(static_cast<CFDictionaryRef>(stored), CFSTR("Auto Launch")),
              row.expected ? kCFBooleanTrue : kCFBooleanFalse);
    CFRelease(stored);
    EXPECT_EQ(storedIntOf(fresh, "Zelnar Settings Version"), 2);
    fresh.destroySystem();
  }
}

TEST_F(StorageTask, MissingAutoLaunchKeyKeepsTheFlag) {
  owner.put("Zelnar Settings Version", Num(2));
  owner.put("System Settings",
            CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                               &kCFTypeDictionaryValueCallBacks));
  Quorinth2AudioSystem* system = owner.createSystem();
  EXPECT_FALSE(system->autoLaunch());
}

}  // namespace
}  // namespace storagetest

namespace storagetest {
namespace {

TEST_F(StorageTask, DebugKeyDeletesTheStoredUnitsAtEveryUnitCreation) {
  Quorinth2AudioSystem* system = owner.createSystem();
  CFMutableDictionaryRef debug =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(debug, CFSTR("delete storage at device creation"), kCFBooleanTrue);
  CFDataRef xml = CFPropertyListCreateData(nullptr, debug, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
  CFRelease(debug);
  ASSERT_NE(xml, nullptr);
  CFPropertyListRef envelope = nullptr;
  ASSERT_TRUE(writeDataToCFPropertyList(&envelope, CFDataGetBytePtr(xml), static_cast<UInt32>(CFDataGetLength(xml))));
  CFRelease(xml);
  const AudioObjectPropertyAddress address{FourCC("ADbg"), kAudioObjectPropertyScopeGlobal, 0};
  EXPECT_EQ(system->_customPropertySetPropertyData(system->getAudioObjectID(), 0, &address, 0, nullptr, 8, &envelope),
            0);
  CFRelease(envelope);

  for (int creation = 0; creation < 2; ++creation) {
    SCOPED_TRACE(creation);
    owner.put("Devices Persistent Properties", CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks));
    system->doDebugDeleteStorageAtDeviceCreation();
    EXPECT_FALSE(owner.has("Devices Persistent Properties")) << "the key stays: every creation deletes";
  }
}

}  // namespace
}  // namespace storagetest
