// The audio system's stored settings: the write-behind task that stores
// every unit's dictionary and the system settings about five seconds after
// the last change, the system settings themselves, and the taking of
// stored settings that the host could read only after the start.

#include <syslog.h>

#include <algorithm>
#include <ctime>
#include <thread>
#include <vector>

#include "Kesto2TAudioDevice.h"
#include "Quorinth2AudioSystem.h"
#include "ZelnarDeviceOwner.h"
#include "ZelnarPropertySelectors.h"
#include "ZelnarStore.h"
#include "dispatch/Clock.h"

namespace {
constexpr const char* kStorageKeyVersion = "Zelnar Settings Version";
constexpr const char* kStorageKeyDevices = "Devices Persistent Properties";
constexpr const char* kKeySystemSettings = "System Settings";
constexpr const char* kKeyStoreTime = "Store Time";
constexpr const char* kKeyAutoLaunch = "Auto Launch";

CFStringRef StorageKey(const char* text) { return __CFStringMakeConstantString(text); }

// UIDs match as unit matching takes them: without regard to case.
bool SameUnitUID(CFStringRef a, CFStringRef b) {
  return a != nullptr && b != nullptr && CFGetTypeID(a) == CFStringGetTypeID() &&
         CFStringCompare(a, b, static_cast<CFStringCompareFlags>(kCFCompareCaseInsensitive)) == kCFCompareEqualTo;
}
}  // namespace

// ---------------------------------------------------------------------------
// The storage task

void Quorinth2AudioSystem::ResetPersistentStorageTimer() {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(storageControls_.countdownLock);
    storageControls_.countdown = Quorinth2StorageControls::kCountdownTicks;
    wake = storageControls_.sleeping;
    storageControls_.sleeping = false;
  }
  if (wake) dispatch_semaphore_signal(storageControls_.wake);
}

void Quorinth2AudioSystem::StartPersistentStorageTimerUnlessPending() {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(storageControls_.countdownLock);
    if (storageControls_.countdown > 0) return;
    storageControls_.countdown = Quorinth2StorageControls::kCountdownTicks;
    wake = storageControls_.sleeping;
    storageControls_.sleeping = false;
  }
  if (wake) dispatch_semaphore_signal(storageControls_.wake);
}

SInt32 Quorinth2AudioSystem::storageCountdown() {
  std::lock_guard<std::mutex> lock(storageControls_.countdownLock);
  return storageControls_.countdown;
}

bool Quorinth2AudioSystem::isStorageTaskRunning() const { return storageControls_.running; }

void Quorinth2AudioSystem::startStorageTimerTask() {
  Quorinth2StorageControls& s = storageControls_;
  if (s.run.exchange(true)) return;
  // A wake left over from a stop that found the task already leaving must
  // not cut the first tick short.
  while (dispatch_semaphore_wait(s.wake, DISPATCH_TIME_NOW) == 0) {
  }
  s.running = true;
  if (storageQueue_ == nullptr) {
    s.run = false;
    s.running = false;
    return;
  }
  dispatch_async(storageQueue_, [this] { PersistentStorageTimerTask(); });
}

void Quorinth2AudioSystem::PersistentStorageTimerTask() {
  Quorinth2StorageControls& s = storageControls_;
  // The ticks keep the phase of the task's start. While the countdown
  // stands at 0 a tick would change nothing, so the task sleeps until a
  // change sets it, and then takes the next tick of the same phase.
  constexpr std::uint64_t kTick = Quorinth2StorageControls::kTickNanos;
  constexpr std::int64_t kLockRetryNanos = 1'000'000;
  std::uint64_t nextTick = dispatch::HostTimeNanos() + kTick;
  while (s.run) {
    bool idle = false;
    {
      std::lock_guard<std::mutex> lock(s.countdownLock);
      idle = s.countdown == 0 && !s.settingsUnread;
      s.sleeping = idle;
    }
    if (idle) {
      dispatch_semaphore_wait(s.wake, DISPATCH_TIME_FOREVER);
      {
        std::lock_guard<std::mutex> lock(s.countdownLock);
        s.sleeping = false;
      }
      const std::uint64_t now = dispatch::HostTimeNanos();
      if (nextTick <= now) nextTick += ((now - nextTick) / kTick + 1) * kTick;
      continue;  // stopped, a change, or a stale wake
    }
    const std::uint64_t now = dispatch::HostTimeNanos();
    if (now < nextTick) {
      const long waited =
          dispatch_semaphore_wait(s.wake, dispatch_time(DISPATCH_TIME_NOW, static_cast<std::int64_t>(nextTick - now)));
      if (waited == 0) continue;  // woken: stopped, or a stale wake
      if (dispatch::HostTimeNanos() < nextTick) continue;
    }
    nextTick += kTick;
    if (nextTick <= dispatch::HostTimeNanos()) nextTick = dispatch::HostTimeNanos() + kTick;  // fell behind
    if (!s.run) break;
    SInt32 value = 0;
    {
      std::lock_guard<std::mutex> lock(s.countdownLock);
      value = s.countdown;
      if (s.countdown > 0) --s.countdown;
    }
    // Stored settings the host could not read at the start are taken as
    // soon as it can.
    const bool owed = s.settingsUnread && storedSettingsReadable();
    if (value != 1 && !owed) continue;
    // The HAL lock comes before the store lock. A thread that holds the
    // HAL lock may be waiting in stopStorageTimerTask for this task, so the
    // task never blocks on that lock: once stopped it leaves the store to
    // its next start, with the last tick put back (unless a change came in
    // between and set the countdown anew).
    // Between tries it waits a millisecond on the clock (a stop's wake cuts
    // that short) rather than spinning: a thread may hold the HAL lock
    // across a wait of its own on the clock, which a spinning task would
    // keep the test clock from ever reaching.
    std::unique_lock<std::recursive_mutex> hal(halLock_, std::defer_lock);
    while (!hal.try_lock()) {
      if (!s.run) break;
      dispatch_semaphore_wait(s.wake, dispatch_time(DISPATCH_TIME_NOW, kLockRetryNanos));
    }
    if (hal.owns_lock() && s.run) {
      if (value == 1) {
        storeAllSettings();
      } else {
        takeOwedStoredSettings();
      }
    } else if (value == 1) {
      std::lock_guard<std::mutex> lock(s.countdownLock);
      if (s.countdown == 0) s.countdown = 1;
    }
  }
  s.running = false;
  dispatch_semaphore_signal(s.ended);
}

void Quorinth2AudioSystem::stopStorageTimerTask() {
  Quorinth2StorageControls& s = storageControls_;
  if (s.run.exchange(false)) {
    dispatch_semaphore_signal(s.wake);
    dispatch_semaphore_wait(s.ended, DISPATCH_TIME_FOREVER);
    return;
  }
  // Another thread is stopping the task: wait until it has left its loop.
  while (s.running) std::this_thread::yield();
}

void Quorinth2AudioSystem::storePendingSettings() {
  bool pending = false;
  {
    std::lock_guard<std::mutex> lock(storageControls_.countdownLock);
    pending = storageControls_.countdown > 0;
  }
  // Also while the system is hidden: a unit on its way in keeps it hidden
  // for a moment, and the changes made meanwhile were answered as taken.
  if (pending) storeSettingsNow();
}

// ---------------------------------------------------------------------------
// Stores

bool Quorinth2AudioSystem::storedSettingsReadable() {
  CFPropertyListRef probe = nullptr;
  const OSStatus status = CopyFromStorage(StorageKey(kStorageKeyVersion), &probe);
  if (probe != nullptr) CFRelease(probe);
  return status != kAudioHardwareNotReadyError;
}

bool Quorinth2AudioSystem::takeOwedStoredSettings() {
  if (!storageControls_.settingsUnread || !storedSettingsReadable()) return false;
  std::lock_guard<std::recursive_mutex> hal(halLock_);
  std::lock_guard<std::recursive_mutex> store(storeLock_);
  // A unit still being built was matched without the stored settings too:
  // they are taken once it is placed.
  if (!pending_.empty()) return false;
  if (!storageControls_.settingsUnread.exchange(false)) return false;
  syslog(LOG_NOTICE, "Zelnar: the stored settings can be read now; the units take them\n");
  const bool autoLaunchBefore = autoLaunch_;
  checkStorageVersion();
  // A flag a client set since the start stands over the stored one.
  const bool autoLaunchSet = storageControls_.autoLaunchSet;
  if (!autoLaunchSet) recallSystemSettings();
  if (storedChainNamesLiveUnits()) {
    // The units go as a start with these settings would have placed them,
    // with placeholders for the stored units that are not there; the
    // stored list stays as it is until they are.
    storageControls_.unitsOwed = true;
    dispatch_async(multiUnitQueue_, [this] { placeUnitsAsStored(); });
  } else {
    for (ZelnarAudioDevice* u : units()) {
      if (u != nullptr) startRecallSettings(u, _eChangeContext::NonVolatileRecall);
    }
  }
  if (autoLaunch_ != autoLaunchBefore)
    relay(audioObjectID_, {kZelnarCustomProperty_AutoLaunchPravenaControl, kAudioObjectPropertyScopeGlobal, 0});
  // What a client set meanwhile is stored over the settings taken (a
  // version check may have cleared them).
  if (autoLaunchSet) ResetPersistentStorageTimer();
  return true;
}

bool Quorinth2AudioSystem::storedChainNamesLiveUnits() {
  CFArrayRef stored = copyStoredUnits();
  if (stored == nullptr) return false;
  const CFIndex count = CFArrayGetCount(stored);
  // Placed as stored already: every stored unit in its place.
  bool asStored = static_cast<CFIndex>(unitList_.size()) == count;
  bool liveStored = false;
  for (CFIndex i = 0; i < count; ++i) {
    CFStringRef uid = StoredUID(CFArrayGetValueAtIndex(stored, i));
    ZelnarAudioDevice* placed = i < static_cast<CFIndex>(unitList_.size()) ? unitList_[static_cast<size_t>(i)] : nullptr;
    if (placed == nullptr || !SameUnitUID(placed->getDeviceUID(), uid)) asStored = false;
    for (ZelnarAudioDevice* u : unitList_) {
      if (u != nullptr && !u->isDisconnected() && SameUnitUID(u->getDeviceUID(), uid)) liveStored = true;
    }
  }
  CFRelease(stored);
  // A lone stored unit is placed as at a start already; a chain with none
  // of the live units in it is dropped at a start as well.
  return count > 1 && liveStored && !asStored;
}

void Quorinth2AudioSystem::placeUnitsAsStored() {
  // As a reset: one at a time, the system hidden while its lists change.
  for (;;) {
    waitForResetToEnd();
    std::lock_guard<std::mutex> reset(resetMutex_);
    if (!resetInProgress_.exchange(true)) break;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(halLock_);
    routingReset_ = true;
    setHidden(true);
    shown_ = false;
  }
  dispatch::SleepFor(kReconfigurationPauseNanos);
  std::vector<ZelnarAudioDevice*> again;
  // Declared before the locks: the units go after they are released, and
  // after their services are matched again.
  LeavingUnits leaving(lifetimes_);
  {
    std::lock_guard<std::mutex> io(ioLock_);
    std::lock_guard<std::recursive_mutex> lock(halLock_);
    CFArrayRef stored = copyStoredUnits();
    multiUnit_ = stored != nullptr && CFArrayGetCount(stored) > 1;
    if (stored != nullptr) CFRelease(stored);
    for (ZelnarAudioDevice* u : unitList_) {
      if (u == nullptr) continue;
      removeDeviceLocked(u);
      eraseUnit(u);
      if (!u->isDisconnected()) {
        u->setDisconnected();
        again.push_back(u);
      }
      retireUnit(u, &leaving);
    }
    unitList_.clear();
  }
  if (endReset()) _notifyHierarchyChange(audioObjectID_);
  // The first match finds the lists empty and makes the placeholders of
  // the stored chain; each unit then takes its stored place.
  for (ZelnarAudioDevice* u : again) {
    if (owner_ != nullptr) owner_->_callMatchingHandlerForExistingDevice(u);
  }
  // The matchings run on the plug-in's queue: the stored unit list stays
  // as it is until they have placed the units.
  if (owner_ != nullptr) {
    owner_->_afterMatching([this] { storageControls_.unitsOwed = false; });
  } else {
    storageControls_.unitsOwed = false;
  }
}

void Quorinth2AudioSystem::storeAllSettings() {
  // Settings the host could not read at the start are taken before
  // anything is stored over them.
  takeOwedStoredSettings();
  {
    std::lock_guard<std::mutex> lock(storageControls_.countdownLock);
    storageControls_.countdown = 0;
  }
  std::lock_guard<std::recursive_mutex> hal(halLock_);
  std::lock_guard<std::recursive_mutex> store(storeLock_);
  // While the host cannot read them, what the stored settings hold is not
  // known: a store writes only what a client set since the start (the
  // host keeps it when it reads them, and takes the rest from them), and
  // the stored unit list stays as it is until the units are placed by it.
  const bool unread = storageControls_.settingsUnread;
  if (!unread && !storageControls_.unitsOwed) storeAllDevicesSettings();
  if (!unread || storageControls_.autoLaunchSet) storeSystemSettings();
  char stamp[80] = {};
  const std::time_t now = static_cast<std::time_t>(dispatch::WallTimeSeconds());
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %X", &local);
  CFStringRef text = CFStringCreateWithCString(kCFAllocatorDefault, stamp, kCFStringEncodingUTF8);
  if (text != nullptr) {
    WriteToStorage(StorageKey(kKeyStoreTime), text);
    CFRelease(text);
  }
}

CFArrayRef Quorinth2AudioSystem::createAllDevicesSettingsArray() {
  CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  for (ZelnarAudioDevice* u : units()) {
    if (u == nullptr) continue;
    if (CFDictionaryRef d = u->storeCreate()) {
      CFArrayAppendValue(array, d);
      CFRelease(d);
    }
  }
  return array;
}

void Quorinth2AudioSystem::keepRecordsOfArrivingUnits(CFMutableArrayRef array) {
  // A listed unit that has not taken its record yet, or has not reported
  // its own settings yet (it holds what it was built with): its record as
  // stored, with the chain's settings as they are now, and marked when the
  // unit holds what that record lacks.
  std::vector<ZelnarAudioDevice*> awaiting(awaitingRecords_);
  for (ZelnarAudioDevice* u : unitList_) {
    auto* kesto = dynamic_cast<Kesto2TAudioDevice*>(u);
    if (kesto != nullptr && !u->isDisconnected() && kesto->reportOwed() && !awaitsRecord(u)) awaiting.push_back(u);
  }
  if (pending_.empty() && awaiting.empty() && returningUIDs_.empty()) return;
  CFArrayRef stored = copyStoredUnits();
  if (stored == nullptr) return;
  for (ZelnarAudioDevice* u : awaiting) {
    CFStringRef uid = u != nullptr ? u->getDeviceUID() : nullptr;
    CFDictionaryRef record = nullptr;
    for (CFIndex i = 0; i < CFArrayGetCount(stored) && uid != nullptr && record == nullptr; ++i) {
      CFTypeRef entry = CFArrayGetValueAtIndex(stored, i);
      if (SameUnitUID(StoredUID(entry), uid) && CFGetTypeID(entry) == CFDictionaryGetTypeID())
        record = static_cast<CFDictionaryRef>(entry);
    }
    if (record == nullptr) continue;
    CFMutableDictionaryRef kept = CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, record);
    if (chainSettingsKnown()) Kesto2TAudioDevice::storeChainSettings(kept, this);
    if (auto* kesto = dynamic_cast<Kesto2TAudioDevice*>(u)) kesto->markKeptRecord(kept);
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
      if (SameUnitUID(StoredUID(CFArrayGetValueAtIndex(array, i)), uid)) CFArraySetValueAtIndex(array, i, kept);
    }
    CFRelease(kept);
  }
  // Units on their way in, and units whose places wait for them: their
  // stored records, in their stored places.
  std::vector<CFStringRef> comingBack;
  for (ZelnarAudioDevice* u : pending_) {
    if (u != nullptr && u->getDeviceUID() != nullptr) comingBack.push_back(u->getDeviceUID());
  }
  comingBack.insert(comingBack.end(), returningUIDs_.begin(), returningUIDs_.end());
  for (CFStringRef uid : comingBack) {
    bool listed = false;
    for (CFIndex i = 0; i < CFArrayGetCount(array) && !listed; ++i)
      listed = SameUnitUID(StoredUID(CFArrayGetValueAtIndex(array, i)), uid);
    for (CFIndex i = 0; i < CFArrayGetCount(stored) && !listed; ++i) {
      CFTypeRef record = CFArrayGetValueAtIndex(stored, i);
      if (!SameUnitUID(StoredUID(record), uid)) continue;
      // With the chain's settings as they are now: one a client changed
      // while the unit was on its way in was answered as taken.
      if (chainSettingsKnown() && CFGetTypeID(record) == CFDictionaryGetTypeID()) {
        CFMutableDictionaryRef kept =
            CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, static_cast<CFDictionaryRef>(record));
        Kesto2TAudioDevice::storeChainSettings(kept, this);
        CFArrayInsertValueAtIndex(array, std::min(i, CFArrayGetCount(array)), kept);
        CFRelease(kept);
      } else {
        CFArrayInsertValueAtIndex(array, std::min(i, CFArrayGetCount(array)), record);
      }
      listed = true;
    }
  }
  CFRelease(stored);
}

void Quorinth2AudioSystem::storeUnitRecord(ZelnarAudioDevice* unit) {
  std::lock_guard<std::recursive_mutex> hal(halLock_);
  std::lock_guard<std::recursive_mutex> store(storeLock_);
  if (unit == nullptr || storageControls_.settingsUnread || storageControls_.unitsOwed) return;
  // It has not taken its record yet, or not reported its own settings: the
  // stored one stays.
  if (awaitsRecord(unit)) return;
  if (auto* kesto = dynamic_cast<Kesto2TAudioDevice*>(unit); kesto != nullptr && kesto->reportOwed()) return;
  CFDictionaryRef record = unit->storeCreate();
  if (record == nullptr) return;
  CFArrayRef stored = copyStoredUnits();
  CFMutableArrayRef array = stored != nullptr ? CFArrayCreateMutableCopy(kCFAllocatorDefault, 0, stored)
                                              : CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  if (stored != nullptr) CFRelease(stored);
  bool placed = false;
  for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
    if (!SameUnitUID(StoredUID(CFArrayGetValueAtIndex(array, i)), unit->getDeviceUID())) continue;
    CFArraySetValueAtIndex(array, i, record);
    placed = true;
  }
  if (!placed) CFArrayAppendValue(array, record);
  writeStoredUnits(array);
  if (auto* kesto = dynamic_cast<Kesto2TAudioDevice*>(unit)) kesto->recordStored();
  CFRelease(array);
  CFRelease(record);
}

void Quorinth2AudioSystem::storeRecordsDuringReset() {
  std::lock_guard<std::recursive_mutex> hal(halLock_);
  // A reset stores the lists itself once done; going down in its pause,
  // the changes made meanwhile (answered as taken) reach the records of
  // the units there that stay.
  if (!resetInProgress_) return;
  // The units away keep their records as they left, with the chain's
  // settings as they are now (a chain setting taken in the pause is the
  // whole chain's); a unit a client forgot is never written.
  for (ZelnarAudioDevice* u : unitList_) {
    if (u != nullptr && (u->isDisconnected() || !u->isHidden(false))) storeUnitRecord(u);
  }
  // So do the stored units not listed (on their way in).
  storeChainIntoAwayRecords();
}

void Quorinth2AudioSystem::forgetOwedUnits() {
  std::lock_guard<std::recursive_mutex> hal(halLock_);
  std::lock_guard<std::recursive_mutex> store(storeLock_);
  // As the job would: a unit there and shown is not forgotten; the records
  // of the others go (the job, if it still runs, finds them gone).
  std::vector<CFStringRef> away;
  for (CFStringRef uid : owedForgets_) {
    const bool shown = std::any_of(unitList_.begin(), unitList_.end(), [&](ZelnarAudioDevice* u) {
      return u != nullptr && SameUnitUID(u->getDeviceUID(), uid) && !u->isDisconnected() && !u->isHidden(false);
    });
    if (!shown) away.push_back(uid);
  }
  if (!away.empty()) forgetStoredRecords(away);
}

bool Quorinth2AudioSystem::forgetUnitRecord(CFStringRef uid) {
  std::lock_guard<std::recursive_mutex> hal(halLock_);
  std::lock_guard<std::recursive_mutex> store(storeLock_);
  bool away = false;
  bool listed = false;
  for (ZelnarAudioDevice* u : unitList_) {
    if (u == nullptr || !SameUnitUID(u->getDeviceUID(), uid)) continue;
    listed = true;
    away = away || u->isDisconnected();
  }
  if (listed && !away) return false;
  if (away) {
    if (!forgotten(uid)) forgottenUIDs_.push_back(CFStringCreateCopy(kCFAllocatorDefault, uid));
    // Changes still waiting for the countdown are kept with the records of
    // the units there.
    for (ZelnarAudioDevice* u : unitList_) {
      if (u != nullptr && !u->isDisconnected() && !u->isHidden(false)) storeUnitRecord(u);
    }
  }
  placedAgain(uid);
  forgetStoredRecords({uid});
  return away;
}

bool Quorinth2AudioSystem::returning(CFStringRef uid) {
  std::lock_guard<std::recursive_mutex> hal(halLock_);
  return std::any_of(returningUIDs_.begin(), returningUIDs_.end(), [&](CFStringRef r) { return SameUnitUID(r, uid); });
}

void Quorinth2AudioSystem::willReturn(CFStringRef uid) {
  std::lock_guard<std::recursive_mutex> hal(halLock_);
  placedAgain(uid);
  returningUIDs_.push_back(CFStringCreateCopy(kCFAllocatorDefault, uid));
}

void Quorinth2AudioSystem::placedAgain(CFStringRef uid) {
  std::lock_guard<std::recursive_mutex> hal(halLock_);
  for (auto it = returningUIDs_.begin(); it != returningUIDs_.end();) {
    if (SameUnitUID(*it, uid)) {
      CFRelease(*it);
      it = returningUIDs_.erase(it);
    } else {
      ++it;
    }
  }
}

bool Quorinth2AudioSystem::forgotten(CFStringRef uid) const {
  return uid != nullptr && std::any_of(forgottenUIDs_.begin(), forgottenUIDs_.end(),
                                       [&](CFStringRef f) { return SameUnitUID(f, uid); });
}

void Quorinth2AudioSystem::writeStoredUnits(CFArrayRef records) {
  std::lock_guard<std::recursive_mutex> store(storeLock_);
  CFMutableArrayRef kept = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  for (CFIndex i = 0; records != nullptr && i < CFArrayGetCount(records); ++i) {
    CFTypeRef record = CFArrayGetValueAtIndex(records, i);
    if (!forgotten(StoredUID(record))) CFArrayAppendValue(kept, record);
  }
  if (CFArrayGetCount(kept) == 0) {
    DeleteFromStorage(StorageKey(kStorageKeyDevices));
  } else {
    WriteToStorage(StorageKey(kStorageKeyDevices), kept);
  }
  CFRelease(kept);
}

void Quorinth2AudioSystem::forgetStoredRecords(const std::vector<CFStringRef>& away) {
  std::lock_guard<std::recursive_mutex> hal(halLock_);
  std::lock_guard<std::recursive_mutex> store(storeLock_);
  CFArrayRef stored = copyStoredUnits();
  if (stored == nullptr) return;
  CFMutableArrayRef kept = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  for (CFIndex i = 0; i < CFArrayGetCount(stored); ++i) {
    CFTypeRef record = CFArrayGetValueAtIndex(stored, i);
    const bool forgotten = std::any_of(away.begin(), away.end(),
                                       [&](CFStringRef uid) { return SameUnitUID(StoredUID(record), uid); });
    if (!forgotten) CFArrayAppendValue(kept, record);
  }
  if (CFArrayGetCount(kept) != CFArrayGetCount(stored)) writeStoredUnits(kept);
  CFRelease(kept);
  CFRelease(stored);
}

void Quorinth2AudioSystem::storeAllDevicesSettings() {
  std::lock_guard<std::recursive_mutex> hal(halLock_);
  std::lock_guard<std::recursive_mutex> store(storeLock_);
  CFArrayRef listed = createAllDevicesSettingsArray();
  CFMutableArrayRef array = CFArrayCreateMutableCopy(kCFAllocatorDefault, 0, listed);
  CFRelease(listed);
  keepRecordsOfArrivingUnits(array);
  if (CFArrayGetCount(array) == 0) {
    // No unit listed: all of them are away (let go of, or not seen since
    // the start) and their records are the stored ones, which stay, with
    // the chain's settings as they are now, until a client forgets them.
    // Only a list that holds no record at all is deleted.
    if (!chainStoredAway_ && !holdsStoredRecords()) {
      writeStoredUnits(array);
    } else {
      storeChainIntoAwayRecords();
    }
  } else {
    chainStoredAway_ = false;
    writeStoredUnits(array);
    // Under the HAL lock since the records were made: no set came between.
    for (ZelnarAudioDevice* u : units()) {
      if (auto* kesto = dynamic_cast<Kesto2TAudioDevice*>(u)) kesto->recordStored();
    }
  }
  CFRelease(array);
}

bool Quorinth2AudioSystem::holdsStoredRecords() {
  CFArrayRef stored = copyStoredUnits();
  if (stored == nullptr) return false;
  bool held = false;
  for (CFIndex i = 0; i < CFArrayGetCount(stored) && !held; ++i) {
    CFTypeRef record = CFArrayGetValueAtIndex(stored, i);
    held = record != nullptr && CFGetTypeID(record) == CFDictionaryGetTypeID();
  }
  CFRelease(stored);
  return held;
}

void Quorinth2AudioSystem::storeChainIntoAwayRecords() {
  std::lock_guard<std::recursive_mutex> store(storeLock_);
  if (!chainSettingsKnown()) return;
  CFArrayRef stored = copyStoredUnits();
  if (stored == nullptr) return;
  CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  for (CFIndex i = 0; i < CFArrayGetCount(stored); ++i) {
    CFTypeRef entry = CFArrayGetValueAtIndex(stored, i);
    if (entry == nullptr || CFGetTypeID(entry) != CFDictionaryGetTypeID()) {
      CFArrayAppendValue(array, entry);
      continue;
    }
    CFMutableDictionaryRef record = CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, static_cast<CFDictionaryRef>(entry));
    Kesto2TAudioDevice::storeChainSettings(record, this);
    CFArrayAppendValue(array, record);
    CFRelease(record);
  }
  CFRelease(stored);
  if (CFArrayGetCount(array) > 0) writeStoredUnits(array);
  CFRelease(array);
}

void Quorinth2AudioSystem::chainSettingTaken() {
  if (chainSettingsKnown()) chainSettingsInForce_ = true;
  for (ZelnarAudioDevice* u : units()) {
    if (auto* unit = dynamic_cast<Kesto2TAudioDevice*>(u)) unit->settingTaken();
  }
  ResetPersistentStorageTimer();
  storeWhileEveryUnitIsAway();
}

void Quorinth2AudioSystem::storeWhileEveryUnitIsAway() {
  {
    std::lock_guard<std::recursive_mutex> hal(halLock_);
    if (storageControls_.running || shown_ || resetInProgress_ || !pending_.empty() || !allDisconnected()) return;
    // A unit being made (not listed yet) is on its way in too.
    if (std::any_of(built_.begin(), built_.end(), [](ZelnarAudioDevice* u) { return u != nullptr && !u->isDisconnected(); }))
      return;
    // The store writes the records of the units listed: every stored unit
    // must be among them (with none listed, the stored records are kept as
    // they are), or a record would be left out.
    if (!unitList_.empty()) {
      CFArrayRef stored = copyStoredUnits();
      bool covered = true;
      for (CFIndex i = 0; stored != nullptr && i < CFArrayGetCount(stored) && covered; ++i) {
        CFStringRef uid = StoredUID(CFArrayGetValueAtIndex(stored, i));
        covered = std::any_of(unitList_.begin(), unitList_.end(), [&](ZelnarAudioDevice* u) {
          return u != nullptr && SameUnitUID(u->getDeviceUID(), uid);
        });
      }
      if (stored != nullptr) CFRelease(stored);
      if (!covered) return;
    }
  }
  storePendingSettings();
}

void Quorinth2AudioSystem::takeStoredChainSettingsBeforeAChange() {
  std::lock_guard<std::recursive_mutex> hal(halLock_);
  std::lock_guard<std::recursive_mutex> store(storeLock_);
  // A unit on its way in (pending) is not listed yet: until it is placed
  // the chain's settings are the stored ones, and a change made meanwhile
  // is kept over them, also when the unit leaves before it is placed (a
  // chain of one stored unit has no placeholders to hold them).
  // So is a chain whose units listed are away, or there in their
  // bootloader: none of them gives the chain's settings.
  if (chainSettingsKnown() || storageControls_.settingsUnread) return;
  const bool giving = std::any_of(unitList_.begin(), unitList_.end(), [](ZelnarAudioDevice* u) {
    auto* kesto = dynamic_cast<Kesto2TAudioDevice*>(u);
    return u != nullptr && !u->isDisconnected() && (kesto == nullptr || !kesto->arrivedInBootloader());
  });
  if (giving) return;
  CFArrayRef stored = copyStoredUnits();
  if (stored == nullptr) return;
  CFTypeRef master = CFArrayGetCount(stored) > 0 ? CFArrayGetValueAtIndex(stored, 0) : nullptr;
  if (master != nullptr && CFGetTypeID(master) == CFDictionaryGetTypeID()) {
    Kesto2TAudioDevice::recallChainSettings(this, static_cast<CFDictionaryRef>(master), false);
    // The records are the stored ones, away, as after every unit left.
    chainStoredAway_ = true;
  }
  CFRelease(stored);
}

bool Quorinth2AudioSystem::keepSnapshotInAwayRecords(CFArrayRef entries) {
  std::lock_guard<std::recursive_mutex> hal(halLock_);
  std::lock_guard<std::recursive_mutex> store(storeLock_);
  if (!unitList_.empty() || !pending_.empty() || storageControls_.settingsUnread || entries == nullptr) return false;
  CFArrayRef stored = copyStoredUnits();
  if (stored == nullptr) return false;
  CFMutableArrayRef array = CFArrayCreateMutableCopy(kCFAllocatorDefault, 0, stored);
  CFRelease(stored);
  bool kept = false;
  const CFIndex count = std::min(CFArrayGetCount(array), CFArrayGetCount(entries));
  for (CFIndex i = 0; i < count; ++i) {
    CFDictionaryRef record = CFGetTypeID(CFArrayGetValueAtIndex(array, i)) == CFDictionaryGetTypeID()
                                 ? static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(array, i))
                                 : nullptr;
    auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(entries, i));
    if (record == nullptr || entry == nullptr || CFGetTypeID(entry) != CFDictionaryGetTypeID()) continue;
    CFDictionaryRef owed = Kesto2TAudioDevice::createOwedSnapshotRecord(entry, StoredUID(record));
    if (owed == nullptr) continue;
    CFArraySetValueAtIndex(array, i, owed);
    CFRelease(owed);
    kept = true;
  }
  if (kept) {
    // The records are the stored ones, away, as after every unit left.
    chainStoredAway_ = true;
    writeStoredUnits(array);
  }
  CFRelease(array);
  return kept;
}

void Quorinth2AudioSystem::storeSystemSettings() {
  CFMutableDictionaryRef system = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks);
  store_addBool(system, kKeyAutoLaunch, autoLaunch_);
  WriteToStorage(StorageKey(kKeySystemSettings), system);
  CFRelease(system);
}

void Quorinth2AudioSystem::recallSystemSettings() {
  std::lock_guard<std::recursive_mutex> store(storeLock_);
  CFPropertyListRef value = nullptr;
  CopyFromStorage(StorageKey(kKeySystemSettings), &value);
  if (value == nullptr) return;
  if (CFGetTypeID(value) == CFDictionaryGetTypeID()) {
    CFTypeRef flag = CFDictionaryGetValue(static_cast<CFDictionaryRef>(value), StorageKey(kKeyAutoLaunch));
    if (flag != nullptr) {
      autoLaunch_ = flag == kCFBooleanTrue;
    } else {
      syslog(LOG_ERR, "Zelnar: [ERROR] %s not found in save/recall data, not changing value\n", kKeyAutoLaunch);
    }
  }
  CFRelease(value);
}

CFArrayRef Quorinth2AudioSystem::copyCustomPlaybackLabels() {
  const UInt32 count = softwareOutputCount_;
  CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, count, &kCFTypeArrayCallBacks);
  std::lock_guard<std::mutex> lock(playbackLabels_.lock);
  for (UInt32 i = 0; i < count; ++i) {
    CFStringRef label = i < playbackLabels_.labels.size() ? playbackLabels_.labels[i] : nullptr;
    CFArrayAppendValue(array, label != nullptr ? label : CFSTR(""));
  }
  return array;
}

void Quorinth2AudioSystem::doDebugDeleteStorageAtDeviceCreation() {
  bool remove = false;
  {
    std::lock_guard<std::mutex> lock(customState_.debugLock);
    remove = customState_.debug != nullptr &&
             CFDictionaryContainsKey(customState_.debug, CFSTR("delete storage at device creation"));
  }
  if (remove) DeleteFromStorage(StorageKey(kStorageKeyDevices));
}
