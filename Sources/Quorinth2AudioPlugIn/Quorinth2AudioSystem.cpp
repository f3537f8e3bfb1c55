#include "Quorinth2AudioSystem.h"

#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "Kesto2TAudioDevice.h"
#include "ZelnarDeviceOwner.h"
#include "ZelnarDispatchQueue.h"
#include "ZelnarIOBlockCopy.h"
#include "iokit/IOMessage.h"
#include "ZelnarPropertySelectors.h"

namespace {
constexpr const char* kKeyDevices = "Devices Persistent Properties";

CFStringRef Key(const char* text) { return __CFStringMakeConstantString(text); }

bool SameUID(CFStringRef a, CFStringRef b, bool ignoreCase) {
  if (a == nullptr || b == nullptr) return false;
  if (CFGetTypeID(a) != CFStringGetTypeID() || CFGetTypeID(b) != CFStringGetTypeID()) return false;
  return CFStringCompare(a, b, ignoreCase ? static_cast<CFStringCompareFlags>(kCFCompareCaseInsensitive) : static_cast<CFStringCompareFlags>(0)) == kCFCompareEqualTo;
}

// The dictionary in the stored unit list whose "Device UID" is `uid` (not
// retained); null when none is.
CFDictionaryRef FindStoredUnit(CFArrayRef stored, CFStringRef uid, bool ignoreCase) {
  for (CFIndex i = 0; i < CFArrayGetCount(stored); ++i) {
    CFTypeRef entry = CFArrayGetValueAtIndex(stored, i);
    if (SameUID(StoredUID(entry), uid, ignoreCase)) return static_cast<CFDictionaryRef>(entry);
  }
  return nullptr;
}
}  // namespace

// ---------------------------------------------------------------------------
// Construction

Quorinth2AudioSystem::Quorinth2AudioSystem(ZelnarPlugInDelegate* delegate)
    : ZelnarAudioDevice(delegate, 0, 0, 0, UnitRoleDescription{}, true),
      owner_(dynamic_cast<ZelnarDeviceOwner*>(delegate)) {
  for (auto& plan : cyclePlans_) plan = std::make_unique<zelnar_io::CyclePlan>();
  checkStorageVersion();
  unitMap_.clear();
  unitList_.clear();
  if (CFArrayRef stored = copyStoredUnits()) {
    multiUnit_ = CFArrayGetCount(stored) > 1;
    CFRelease(stored);
  }
  recallSystemSettings();
  availableSampleRates_.clear();
  for (Float64 rate : {44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0}) {
    availableSampleRates_.push_back(AudioValueRange{rate, rate});
  }
  nominalRate_ = 44100.0;
  rootPowerPort_ = IORegisterForSystemPower(this, &powerNotifyPort_, &Quorinth2AudioSystem::PowerCallback,
                                            &powerNotifier_);
  if (rootPowerPort_ != 0 && powerNotifyPort_ != nullptr) {
    powerRunLoopSource_ = IONotificationPortGetRunLoopSource(powerNotifyPort_);
    if (powerRunLoopSource_ != nullptr) CFRunLoopAddSource(CFRunLoopGetMain(), powerRunLoopSource_, kCFRunLoopCommonModes);
  }
  storageQueue_ = dispatch_queue_create("com.zelnar.driver.MarivaneIO2T.storage", DISPATCH_QUEUE_SERIAL);
  multiUnitQueue_ = dispatch_queue_create("com.zelnar.driver.MarivaneIO2T.multiunit", DISPATCH_QUEUE_SERIAL);
}

Quorinth2AudioSystem::~Quorinth2AudioSystem() {
  // The units stop taking packets first: one the main loop is handing
  // over finishes, none comes after. A packet for a unit still plugged in
  // would otherwise reach it, and through it this system, once freed.
  endUnitsIO();
  stopStorageTimerTask();
  // Jobs on the device queue (the rate-change notices) use the system.
  if (deviceQueue_ != nullptr) dispatch_sync(deviceQueue_, [] {});
  if (multiUnitQueue_ != nullptr) {
    dispatch_sync(multiUnitQueue_, [] {});
    dispatch_release(multiUnitQueue_);
  }
  if (storageQueue_ != nullptr) dispatch_release(storageQueue_);
  letGoOfUnits();
  for (CFStringRef uid : forgottenUIDs_) CFRelease(uid);
  for (CFStringRef uid : owedForgets_) CFRelease(uid);
  for (CFStringRef uid : returningUIDs_) CFRelease(uid);
  if (rootPowerPort_ != 0) {
    if (powerRunLoopSource_ != nullptr)
      CFRunLoopRemoveSource(CFRunLoopGetMain(), powerRunLoopSource_, kCFRunLoopCommonModes);
    IODeregisterForSystemPower(&powerNotifier_);
    IOServiceClose(rootPowerPort_);
    if (powerNotifyPort_ != nullptr) IONotificationPortDestroy(powerNotifyPort_);
  }
}

void Quorinth2AudioSystem::PowerCallback(void* refcon, io_service_t, std::uint32_t messageType, void* argument) {
  auto* self = static_cast<Quorinth2AudioSystem*>(refcon);
  if (self == nullptr) return;
  switch (messageType) {
    case kIOMessageSystemHasPoweredOn:
      self->SystemWake();
      break;
    case kIOMessageSystemWillSleep:
      self->SystemSleep();
      IOAllowPowerChange(self->rootPowerPort_, reinterpret_cast<std::intptr_t>(argument));
      break;
    case kIOMessageCanSystemSleep:
      IOAllowPowerChange(self->rootPowerPort_, reinterpret_cast<std::intptr_t>(argument));
      break;
    case kIOMessageSystemWillPowerOff:
      // The machine, or the audio server, goes down: a change still waiting
      // for its write-behind is stored now instead of lost, and a dim that
      // talkback put on the master is lifted (the unit would otherwise keep
      // it, and report it at the next start as the user's), and so are the
      // mutes a snapshot recall holds while the outputs settle.
      self->storePendingSettings();
      self->storeRecordsDuringReset();
      // Stored again once lifted: a unit that could not take the lift
      // (pulled out, its end not heard yet) as owed its record.
      if (self->liftTalkbackDim()) self->storeSettingsNow();
      // A forget answered as taken whose job waits (behind a reset's
      // pause) is not lost with the process.
      self->forgetOwedUnits();
      IOAllowPowerChange(self->rootPowerPort_, reinterpret_cast<std::intptr_t>(argument));
      break;
    default:
      break;
  }
}

bool Quorinth2AudioSystem::initialize(const std::vector<AudioObjectID>& ids, AudioObjectID ownerID) {
  const bool ok = ZelnarAudioDevice::initialize(ids, ownerID);
  routingManager_.initializeWithSystemAudioObjectID(audioObjectID_);
  return ok;
}

bool Quorinth2AudioSystem::_assignAudioObjectIDList(const std::vector<AudioObjectID>& ids) {
  if (ids.size() < kNumberOfObjectIDs) return false;
  audioObjectID_ = ids[0];
  _registerAudioControllerObjectInformation(ids[3], kAudioObjectPropertyScopeGlobal, ClockSource, 0);
  _registerAudioControllerObjectInformation(ids[4], kAudioObjectPropertyScopeOutput, OutLev, 0);
  _registerAudioControllerObjectInformation(ids[5], kAudioObjectPropertyScopeOutput, OutMute, 0);
  size_t next = 6;
  for (UInt32 channel = 1; channel <= 72; ++channel) {
    for (_ZelnarAudioControllerObjectType kind : {InGain, In48V, InPhase, InHPF, InType}) {
      _registerAudioControllerObjectInformation(ids[next++], kAudioObjectPropertyScopeInput, kind, channel);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Unit list state

UnitList Quorinth2AudioSystem::units() {
  std::lock_guard<std::recursive_mutex> lock(halLock_);
  return UnitList(lifetimes_, unitList_);
}

Quorinth2AudioSystem::Holdings Quorinth2AudioSystem::holdings() {
  std::lock_guard<std::recursive_mutex> lock(halLock_);
  Holdings h;
  h.listed = unitList_.size();
  h.pending = pending_.size();
  h.mapped = unitMap_.size();
  h.built = built_.size();
  h.placeholders = placeholders_.size();
  h.controlClients = controlClients_.size();
  h.unitsInCalls = lifetimes_->unitsInCalls();
  h.retiredUnits = lifetimes_->retiredUnits();
  h.routingDevices = routingManager_.registeredDeviceCount();
  h.routingIndexes = routingManager_.routingIndexCount();
  h.routes = routingManager_.routeCount();
  return h;
}

std::vector<ZelnarAudioDevice*> Quorinth2AudioSystem::pendingUnits() {
  std::lock_guard<std::recursive_mutex> lock(halLock_);
  return pending_;
}

UnitRef Quorinth2AudioSystem::unitForObjectID(AudioObjectID objectID) {
  std::lock_guard<std::recursive_mutex> lock(halLock_);
  const auto it = unitMap_.find(objectID);
  return it != unitMap_.end() ? UnitRef(lifetimes_, it->second) : UnitRef();
}

bool Quorinth2AudioSystem::allDisconnected() {
  for (ZelnarAudioDevice* u : unitList_) {
    if (u != nullptr && !u->isDisconnected()) return false;
  }
  return true;
}

UInt32 Quorinth2AudioSystem::rateIndexForRate(Float64 rate) {
  switch (static_cast<std::uint64_t>(rate)) {
    case 44100: return 0;
    case 48000: return 1;
    case 88200: return 2;
    case 96000: return 3;
    case 176400: return 4;
    case 192000: return 5;
    default: return 7;
  }
}

CFArrayRef Quorinth2AudioSystem::copyStoredUnits() {
  CFPropertyListRef value = nullptr;
  CopyFromStorage(Key(kKeyDevices), &value);
  if (value == nullptr) return nullptr;
  if (CFGetTypeID(value) != CFArrayGetTypeID()) {
    CFRelease(value);
    return nullptr;
  }
  return static_cast<CFArrayRef>(value);
}

UnitRef Quorinth2AudioSystem::getMasterDevice() {
  std::lock_guard<std::recursive_mutex> lock(halLock_);
  return unitList_.empty() ? UnitRef() : UnitRef(lifetimes_, unitList_[0]);
}

UnitRef Quorinth2AudioSystem::chainSettingsUnit() {
  std::lock_guard<std::recursive_mutex> lock(halLock_);
  if (unitList_.empty()) return UnitRef();
  ZelnarAudioDevice* master = unitList_[0];
  if (master == nullptr || master->isDisconnected()) {
    for (ZelnarAudioDevice* u : unitList_) {
      if (u != nullptr && !u->isDisconnected()) return UnitRef(lifetimes_, u);
    }
  }
  return UnitRef(lifetimes_, master);
}

bool Quorinth2AudioSystem::keepsChainSettings(ZelnarAudioDevice* unit) {
  const UnitRef keeper = chainSettingsUnit();
  return unit != nullptr && keeper == unit && !unit->isDisconnected();
}

UInt32 Quorinth2AudioSystem::indexOfUnit(AudioObjectID objectID) {
  std::lock_guard<std::recursive_mutex> lock(halLock_);
  UInt32 visible = 0;
  for (ZelnarAudioDevice* u : unitList_) {
    if (u == nullptr) continue;
    if (u->getAudioObjectID() == objectID) return visible;
    if (!u->isHidden(false)) ++visible;
  }
  return 0xFFFFFFFF;
}

CFStringRef Quorinth2AudioSystem::configAppBundleID() {
  std::lock_guard<std::recursive_mutex> lock(halLock_);
  for (ZelnarAudioDevice* u : unitList_) {
    if (u == nullptr) continue;
    if (CFStringRef id = u->configAppBundleID()) return id;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Unit creation and placement

ZelnarAudioDevice* Quorinth2AudioSystem::createAudioDevice(AudioServerPlugInHostRef, io_service_t service) {
  std::unique_lock<std::recursive_mutex> lock(halLock_);
  // The unit is on its way in from here until it is built (or the service
  // turns out not to be one): counted under the HAL lock.
  struct MatchUnderWay {
    Quorinth2AudioSystem* system;
    explicit MatchUnderWay(Quorinth2AudioSystem* s) : system(s) { ++system->matchesUnderWay_; }
    ~MatchUnderWay() {
      std::lock_guard<std::recursive_mutex> hal(system->halLock_);
      --system->matchesUnderWay_;
    }
    MatchUnderWay(const MatchUnderWay&) = delete;
    MatchUnderWay& operator=(const MatchUnderWay&) = delete;
  } underWay(this);
  doDebugDeleteStorageAtDeviceCreation();
  CFStringRef uid = nullptr;
  if (CFTypeRef value = IORegistryEntryCreateCFProperty(service, CFSTR("Device UID"), kCFAllocatorDefault, 0)) {
    if (CFGetTypeID(value) == CFStringGetTypeID()) {
      uid = static_cast<CFStringRef>(value);
    } else {
      CFRelease(value);
    }
  }
  const UInt64 aimInfo = Kesto2TCommand::MarivaneIO2AIMAndSneakyInfoForIOObject(service);
  const UInt32 aim = static_cast<UInt32>(aimInfo & 0xFFFFFFFFu);
  const bool hiddenBit = (aimInfo >> 32) != 0;
  if (aim >= 2) {
    if (uid != nullptr) CFRelease(uid);
    return nullptr;
  }
  UnitRoleDescription role{};
  UInt32 storedCount = 0;
  UInt32 storedIndex = 0;
  bool storedMulti = false;
  if (_deviceMatchesPreviousConfiguration(uid, &storedCount, &storedMulti, &storedIndex)) {
    if (storedMulti) multiUnit_ = true;
    role = UnitRoleDescription{static_cast<UInt8>(multiUnit_ ? 1 : 0), 0, static_cast<UInt8>(storedIndex == 0),
                               storedIndex, 1};
    if (multiUnit_ && unitList_.empty()) {
      // Each placeholder is placed by addDevice, which waits for a reset
      // under way (a client's forget whose chain left meanwhile); the reset
      // needs this lock to end.
      lock.unlock();
      createAllDevicesOffline();
      lock.lock();
    }
  } else if (hiddenBit) {
    role = UnitRoleDescription{};
  } else {
    // The reset takes the IO lock, which never comes inside the HAL lock.
    lock.unlock();
    _resetConfiguration(true);
    lock.lock();
    const UInt32 index = static_cast<UInt32>(unitList_.size() + pending_.size());
    role = UnitRoleDescription{static_cast<UInt8>(multiUnit_ ? 1 : 0), 0, static_cast<UInt8>(index == 0), index, 1};
  }
  if (uid != nullptr) CFRelease(uid);
  if (!IOObjectConformsTo(service, kUnitServiceClassName)) return nullptr;
  auto* unit = new Kesto2TAudioDevice(static_cast<ZelnarPlugInDelegate*>(this), service, hiddenBit, role);
  built_.insert(unit);
  if (!hiddenBit) pending_.push_back(unit);
  if (!storeAfterReset_) {
    for (ZelnarAudioDevice* u : unitList_) {
      if (u != nullptr && u->isDisconnected() && u->needsRecall()) startRecallSettings(u, _eChangeContext::NonVolatileRecall);
    }
  }
  return unit;
}

void Quorinth2AudioSystem::createAllDevicesOffline() {
  CFArrayRef stored = copyStoredUnits();
  if (stored == nullptr) return;
  const CFIndex count = CFArrayGetCount(stored);
  {
    // The placeholders are placed one at a time: a store meanwhile keeps
    // the records of those still to come.
    std::lock_guard<std::recursive_mutex> lock(halLock_);
    for (CFIndex i = 0; i < count; ++i) {
      CFStringRef uid = StoredUID(CFArrayGetValueAtIndex(stored, i));
      if (uid == nullptr) continue;
      willReturn(uid);
    }
  }
  for (CFIndex i = 0; i < count; ++i) {
    CFTypeRef entry = CFArrayGetValueAtIndex(stored, i);
    if (entry == nullptr || CFGetTypeID(entry) != CFDictionaryGetTypeID()) continue;
    auto dict = static_cast<CFDictionaryRef>(entry);
    auto uid = static_cast<CFStringRef>(CFDictionaryGetValue(dict, CFSTR("Device UID")));
    auto name1 = static_cast<CFStringRef>(CFDictionaryGetValue(dict, CFSTR("IOModule1 Type Name")));
    auto name2 = static_cast<CFStringRef>(CFDictionaryGetValue(dict, CFSTR("IOModule2 Type Name")));
    if (uid != nullptr && CFGetTypeID(uid) == CFStringGetTypeID()) {
      // A unit a client forgot since the list was read is not placed: its
      // record went with the forget and must not be written back.
      if (!returning(uid)) continue;
    }
    const UnitRoleDescription role{1, 1, static_cast<UInt8>(i == 0), static_cast<UInt32>(i), 1};
    auto* placeholder = new Kesto2TAudioDevice(static_cast<ZelnarPlugInDelegate*>(this), role, name1, name2);
    if (uid != nullptr && CFGetTypeID(uid) == CFStringGetTypeID()) placeholder->setOfflineDeviceUID(uid);
    if (owner_ != nullptr) owner_->_requestObjectIDAndRegister(placeholder);
    // Shown and stored with its stored settings until the unit comes back.
    placeholder->keepStoredSettings(dict);
    // Held until it is active: a reset or a unit arriving meanwhile (a
    // forget, its own unit) may take its place and let it go.
    UnitRef hold;
    {
      std::lock_guard<std::recursive_mutex> lock(halLock_);
      placeholders_.insert(placeholder);
      hold = UnitRef(lifetimes_, placeholder);
    }
    if (addDevice(placeholder, false) && !lifetimes_->isRetired(placeholder)) placeholder->activate();
  }
  CFRelease(stored);
}

void Quorinth2AudioSystem::addToPending(ZelnarAudioDevice* unit) {
  std::lock_guard<std::recursive_mutex> lock(halLock_);
  if (std::find(pending_.begin(), pending_.end(), unit) == pending_.end()) pending_.push_back(unit);
}

bool Quorinth2AudioSystem::removeFromPendingList(ZelnarAudioDevice* unit) {
  std::lock_guard<std::recursive_mutex> lock(halLock_);
  const auto it = std::find(pending_.begin(), pending_.end(), unit);
  if (it == pending_.end()) return false;
  pending_.erase(it);
  return true;
}

void Quorinth2AudioSystem::waitForResetToEnd() {
  std::unique_lock<std::mutex> lock(resetMutex_);
  while (resetInProgress_) resetEnded_.wait(lock);
}

bool Quorinth2AudioSystem::addDevice(ZelnarAudioDevice* unit, bool) {
  // Not while a reset changes the lists (it ends the wait when it is done).
  waitForResetToEnd();
  // A unit that already left for good (its service ended while a step of
  // its construction was under way) never comes back.
  if (unit != nullptr && lifetimes_->isRetired(unit)) return false;
  const bool wasPending = unit != nullptr && removeFromPendingList(unit);
  if (unit == nullptr) {
    verifyDeviceOrdering();
    return false;
  }
  bool placeholderReplaced = false;
  bool keptMainDim = false;
  bool indexFromRole = false;
  // A replaced placeholder goes once the HAL lock is released.
  LeavingUnits replaced(lifetimes_);
  std::unique_lock<std::recursive_mutex> lock(halLock_);
  // A reset that began since the wait above goes first: it needs this lock
  // to change the lists.
  while (resetInProgress_) {
    lock.unlock();
    waitForResetToEnd();
    lock.lock();
  }
  // Units retire under the HAL lock: one that retired since the look above
  // (a packet that built it again was under way while it left) stays out.
  if (lifetimes_->isRetired(unit)) return false;
  // A unit whose service ended while it was being built, the end's notice
  // not handled yet, is not placed: the notice lets it go as a unit never
  // listed. Placed, it would be stored as it left, also after a client
  // forgot it meanwhile.
  if (auto* kesto = dynamic_cast<Kesto2TAudioDevice*>(unit);
      kesto != nullptr && !unit->isDisconnected() && kesto->serviceGone())
    return false;
  // A placeholder of the stored chain whose unit a client forgot since the
  // stored list was read (it no longer returns) is not placed: its record
  // went with the forget and must not be written back.
  if (unit->isDisconnected() && placeholders_.count(unit) != 0 && unit->getDeviceUID() != nullptr &&
      std::find(unitList_.begin(), unitList_.end(), unit) == unitList_.end() && !returning(unit->getDeviceUID())) {
    retireUnit(unit, &replaced);
    return false;
  }
  if (auto* tbt = dynamic_cast<ZelnarTBTAudioDevice*>(unit)) tbt->setSampleRate(rateIndexForRate(nominalRate_), true);
  const bool systemWasEmpty =
      std::none_of(unitList_.begin(), unitList_.end(), [](ZelnarAudioDevice* u) { return u != nullptr; });

  UInt32 position = 0;
  if (unit->getRole().indexKnown) {
    position = unit->getRole().unitIndex;
    indexFromRole = true;
  } else {
    position = static_cast<UInt32>(unitList_.size() + pending_.size());
    for (ZelnarAudioDevice* p : pending_) {
      if (position > 0 && SameUID(p->getDeviceUID(), unit->getDeviceUID(), false)) --position;
    }
  }
  // A unit takes its own place: where its UID is listed (a forget since it
  // was made moved the units after the forgotten one up), and never that
  // of another unit, whose record would go with it; with neither, a place
  // after the units listed.
  if (unit->getDeviceUID() != nullptr) {
    const auto own = std::find_if(unitList_.begin(), unitList_.end(), [&](ZelnarAudioDevice* u) {
      return u != nullptr && u != unit && SameUID(u->getDeviceUID(), unit->getDeviceUID(), true);
    });
    if (own != unitList_.end()) {
      position = static_cast<UInt32>(own - unitList_.begin());
    } else if (position < unitList_.size() && unitList_[position] != nullptr && unitList_[position] != unit &&
               unitList_[position]->getDeviceUID() != nullptr) {
      const auto free = std::find(unitList_.begin(), unitList_.end(), nullptr);
      position = static_cast<UInt32>(free - unitList_.begin());
    }
  }
  if (!unit->isDisconnected() && position < unitList_.size()) {
    ZelnarAudioDevice* occupant = unitList_[position];
    if (occupant != nullptr && occupant != unit && occupant->isDisconnected()) {
      unit->setAudioObjectID(occupant->getAudioObjectID());
      if (owner_ != nullptr) owner_->_swapDevice(occupant, unit);
    }
  }
  if (position >= unitList_.size()) unitList_.resize(position + 1, nullptr);
  ZelnarAudioDevice* occupant = unitList_[position];
  // The unit may already hold its slot (added twice): it is never deleted
  // in favour of itself.
  if (occupant != nullptr && occupant != unit) {
    placeholderReplaced = occupant->isDisconnected() && !unit->isDisconnected();
    // A unit still there as far as the plug-in heard (a new object for it
    // came before the end of its service was heard): what it held, and
    // what it owes for sets it never received, is its record, stored before
    // the new object recalls it.
    if (!occupant->isDisconnected()) storeUnitRecord(occupant);
    if (auto* kept = dynamic_cast<Kesto2TAudioDevice*>(occupant)) keptMainDim = kept->getOutputDim(Kesto2TAudioDevice::kMonitorMain);
    for (auto it = unitMap_.begin(); it != unitMap_.end();) {
      if (it->second == occupant) {
        it = unitMap_.erase(it);
      } else {
        ++it;
      }
    }
    pending_.erase(std::remove(pending_.begin(), pending_.end(), occupant), pending_.end());
    routingManager_.unregisterDeviceInfo(ZelnarAudioDeviceInfo(occupant->getAudioObjectID(), "", 0, 0, occupant));
    _forgetIOUnit(occupant);
    retireUnit(occupant, &replaced);
  }
  unitMap_.emplace(unit->getAudioObjectID(), unit);
  unitList_[position] = unit;
  if (unit->getDeviceUID() != nullptr) placedAgain(unit->getDeviceUID());
  // The control applications already reading meters read this unit's too:
  // a unit placed after they came would otherwise send them no meters.
  for (const pid_t pid : controlClients_) {
    AudioServerPlugInClientInfo client{};
    client.mProcessID = pid;
    unit->addDeviceClient(&client);
  }
  if (wasPending) {
    const UnitRoleDescription role{static_cast<UInt8>(multiUnit_ ? 1 : 0), unit->getRole().disconnected,
                                   static_cast<UInt8>(position == 0), position, 1};
    if (auto* tbt = dynamic_cast<ZelnarTBTAudioDevice*>(unit)) tbt->reconfigureRole(&role);
  }
  routingManager_.registerDeviceInfo(unit->getAudioDeviceInfo());
  // A unit there takes its record when the chain is laid out: until then
  // it holds what it was built with, and a store meanwhile (the routing
  // laid out anew after a reset stores the lists) keeps its record.
  if (!unit->isDisconnected() && unit->needsRecall() && !awaitsRecord(unit)) awaitingRecords_.push_back(unit);
  if (!pending_.empty()) return true;

  _configureAllRoles();
  lock.unlock();
  if (unit->needsRecall()) {
    if (storeAfterReset_) {
      storeAllSettings();
      storeAfterReset_ = false;
      for (ZelnarAudioDevice* u : units()) {
        if (u != nullptr) startRecallSettings(u, _eChangeContext::ConfigurationChange);
      }
    } else if (!unit->isDisconnected()) {
      startRecallSettings(unit, _eChangeContext::NonVolatileRecall);
    }
  } else if (storeAfterReset_) {
    storeAllSettings();
    storeAfterReset_ = false;
  }
  if (placeholderReplaced) {
    unit->_notifyPropertyChange(unit->getAudioObjectID(), {kZelnarCustomProperty_UnitOffline, kAudioObjectPropertyScopeGlobal, 0});
    if (auto* kesto = dynamic_cast<Kesto2TAudioDevice*>(unit)) {
      kesto->announceSettings();
      // Talkback turned on while the master was away dims it now.
      if (customState_.talkbackOn && unit->unitIsMaster()) kesto->dimForTalkbackOnReturn(keptMainDim);
    }
  } else if (systemWasEmpty && customState_.talkbackOn && unit->unitIsMaster() && !unit->isDisconnected()) {
    // A master that comes back to a system it had left empty (it was its
    // only unit) while talkback is on: talkback dims it again, and the
    // user's main dim is the stored one.
    auto* kesto = dynamic_cast<Kesto2TAudioDevice*>(unit);
    if (kesto != nullptr && !kesto->isDimmedForTalkback()) {
      bool storedMainDim = false;
      if (CFDictionaryRef stored = GetDeviceSettingsFromStorage(unit)) {
        storedMainDim = CFDictionaryGetValue(stored, CFSTR("Main Out Dim")) == kCFBooleanTrue;
        CFRelease(stored);
      }
      kesto->dimForTalkbackOnReturn(storedMainDim);
    }
  }
  if (indexFromRole) verifyDeviceOrdering();
  return true;
}

bool Quorinth2AudioSystem::removeDevice(ZelnarAudioDevice* unit, bool) {
  bool wasPending = false;
  {
    std::lock_guard<std::mutex> io(ioLock_);
    std::lock_guard<std::recursive_mutex> lock(halLock_);
    wasPending = removeDeviceLocked(unit);
  }
  // A unit on its way in kept the system hidden; gone before it was placed,
  // it no longer does. Nothing else may come to show the system again (the
  // units listed are placed already), so it is shown now if they are there;
  // a reset under way does that when it ends.
  if (!wasPending) return true;
  {
    std::lock_guard<std::mutex> reset(resetMutex_);
    if (resetInProgress_) {
      showOwedAfterReset_ = true;
      return true;
    }
  }
  // Units placed while it was on its way waited for it to lay the chain
  // out and take their records; with no unit left on its way, that is done
  // now, or they would show what they were built with until the next
  // change of the chain.
  bool layOut = false;
  {
    std::lock_guard<std::recursive_mutex> lock(halLock_);
    layOut = pending_.empty() && !awaitingRecords_.empty();
  }
  if (layOut) _configureAllRoles();
  _notifyHierarchyChange(audioObjectID_);
  return true;
}

bool Quorinth2AudioSystem::endReset() {
  bool showOwed = false;
  {
    std::lock_guard<std::mutex> reset(resetMutex_);
    resetInProgress_ = false;
    showOwed = std::exchange(showOwedAfterReset_, false);
  }
  resetEnded_.notifyAll();
  return showOwed;
}

bool Quorinth2AudioSystem::removeDeviceLocked(ZelnarAudioDevice* unit) {
  processingInfo_.setAudioIsStreaming(false);
  if (unit == nullptr) return false;
  const auto from = std::remove(pending_.begin(), pending_.end(), unit);
  const bool wasPending = from != pending_.end();
  pending_.erase(from, pending_.end());
  return wasPending;
}

bool Quorinth2AudioSystem::liftTalkbackDim() {
  bool owed = false;
  for (ZelnarAudioDevice* u : units()) {
    auto* kesto = dynamic_cast<Kesto2TAudioDevice*>(u);
    // Lifted, talkback's dim leaves the unit's record: stored again.
    if (kesto != nullptr && !u->isDisconnected() && kesto->isDimmedForTalkback()) {
      kesto->dimForTalkback(false);
      owed = true;
    }
    if (kesto != nullptr && !u->isDisconnected() && kesto->liftRecallMutes()) owed = true;
  }
  return owed;
}

void Quorinth2AudioSystem::setDisconnected(ZelnarAudioDevice* unit) {
  if (unit == nullptr) return;
  bool kept = false;
  {
    // A placed unit that leaves is stored, until it comes back, with what
    // it held as it left.
    std::lock_guard<std::recursive_mutex> lock(halLock_);
    auto* kesto = dynamic_cast<Kesto2TAudioDevice*>(unit);
    if (kesto != nullptr && !unit->isDisconnected() &&
        std::find(unitList_.begin(), unitList_.end(), unit) != unitList_.end()) {
      kesto->keepCurrentSettings();
      // Gone before it took its record: the record is what it keeps.
      if (awaitsRecord(unit)) {
        awaitingRecords_.erase(std::remove(awaitingRecords_.begin(), awaitingRecords_.end(), unit),
                               awaitingRecords_.end());
        if (CFDictionaryRef stored = GetDeviceSettingsFromStorage(unit)) {
          kesto->keepStoredSettings(stored);
          CFRelease(stored);
        }
      }
      // Its record is stored at once, under the same hold of the lock: the
      // unit plugged in again, even before the rest of this is done,
      // recalls it, which would otherwise miss what was set while the
      // write-behind waited.
      // Also while a reset changes the lists: a unit a client forgot is
      // never written meanwhile, and this one's record is its own.
      storeUnitRecord(kesto);
      kept = true;
    }
  }
  unit->setDisconnected();
  // The other units' records too, with what they still owed.
  if (kept) storeSettingsNow();
}

void Quorinth2AudioSystem::storeSettingsNow() {
  // Not while a reset rebuilds the lists: it stores them itself once done.
  if (resetInProgress_) return;
  storeAllSettings();
}

void Quorinth2AudioSystem::eraseUnit(ZelnarAudioDevice* unit) {
  routingManager_.unregisterDeviceInfo(ZelnarAudioDeviceInfo(unit->getAudioObjectID(), "", 0, 0, unit));
  _forgetIOUnit(unit);
  for (auto it = unitMap_.begin(); it != unitMap_.end();) {
    if (it->second == unit) {
      it = unitMap_.erase(it);
    } else {
      ++it;
    }
  }
}

bool Quorinth2AudioSystem::unitObjectIDHeld(AudioObjectID id, const ZelnarAudioDevice* except) {
  const auto holds = [&](ZelnarAudioDevice* u) { return u != nullptr && u != except && u->getAudioObjectID() == id; };
  for (const auto* set : {&built_, &placeholders_}) {
    if (std::any_of(set->begin(), set->end(), holds)) return true;
  }
  return std::any_of(unitList_.begin(), unitList_.end(), holds) ||
         std::any_of(pending_.begin(), pending_.end(), holds);
}

void Quorinth2AudioSystem::forgetUnit(ZelnarAudioDevice* unit) {
  awaitingRecords_.erase(std::remove(awaitingRecords_.begin(), awaitingRecords_.end(), unit), awaitingRecords_.end());
  built_.erase(unit);
  placeholders_.erase(unit);
  // Out of the plug-in's tables before anything can delete it: the end of
  // its service, handled on the plug-in's queue, finds it there only while
  // it lives.
  if (owner_ != nullptr) owner_->_forgetDevice(unit, !unitObjectIDHeld(unit->getAudioObjectID(), unit));
}

bool Quorinth2AudioSystem::retireUnit(ZelnarAudioDevice* unit) {
  forgetUnit(unit);
  return lifetimes_->retire(unit);
}

void Quorinth2AudioSystem::retireUnit(ZelnarAudioDevice* unit, LeavingUnits* leaving) {
  forgetUnit(unit);
  leaving->retire(unit);
}

void Quorinth2AudioSystem::deleteDevicesIfAllOffline() {
  LeavingUnits doomed(lifetimes_);
  {
    std::lock_guard<std::recursive_mutex> lock(halLock_);
    if (unitList_.empty()) {
      _configureAllRoles();
      return;
    }
    // A unit on its way in takes the place of its own that is away, and the
    // others stay, away, as at a start: they are not dropped under it. That
    // is also one made with its hidden bit set, which is in no list until
    // it is placed (one in its bootloader never builds a configuration to
    // enter the pending list with).
    const bool onItsWayIn = std::any_of(built_.begin(), built_.end(), [&](ZelnarAudioDevice* u) {
      return u != nullptr && !u->isDisconnected() && std::find(unitList_.begin(), unitList_.end(), u) == unitList_.end();
    });
    // So is a unit whose service is being matched and that is not built
    // yet: the stored chain's placeholders, placed before it, keep their
    // records only while they are listed.
    if (!allDisconnected() || !pending_.empty() || onItsWayIn || matchesUnderWay_ > 0 || modeSetsWaiting_ > 0) return;
    std::vector<ZelnarAudioDevice*> gone;
    gone.swap(unitList_);
    chainStoredAway_ = true;
    for (ZelnarAudioDevice* u : gone) {
      if (u == nullptr) continue;
      eraseUnit(u);
      retireUnit(u, &doomed);
    }
    _configureAllRoles();
  }
}

void Quorinth2AudioSystem::endUnitsIO() {
  std::vector<ZelnarAudioDevice*> made;
  {
    std::lock_guard<std::recursive_mutex> lock(halLock_);
    made.assign(built_.begin(), built_.end());
  }
  // Without the lock: a packet being handed over may take it.
  for (ZelnarAudioDevice* unit : made) {
    if (auto* kesto = dynamic_cast<Kesto2TAudioDevice*>(unit)) kesto->endIO();
  }
}

void Quorinth2AudioSystem::letGoOfUnits() {
  LeavingUnits leaving(lifetimes_);
  std::lock_guard<std::recursive_mutex> lock(halLock_);
  // Only the units this system made: a unit someone else placed in its
  // lists is that owner's to delete (and may be gone already). A unit
  // still plugged in goes as well: its I/O ended (endUnitsIO), nothing
  // reaches it any more, and a new plug-in matches its service afresh.
  std::vector<ZelnarAudioDevice*> made(built_.begin(), built_.end());
  made.insert(made.end(), placeholders_.begin(), placeholders_.end());
  std::unordered_set<ZelnarAudioDevice*> gone;
  for (ZelnarAudioDevice* unit : made) {
    if (unit == nullptr || !gone.insert(unit).second) continue;
    eraseUnit(unit);
    retireUnit(unit, &leaving);
  }
  std::erase_if(unitList_, [&](ZelnarAudioDevice* u) { return gone.count(u) != 0; });
  std::erase_if(pending_, [&](ZelnarAudioDevice* u) { return gone.count(u) != 0; });
}

void Quorinth2AudioSystem::deleteUnlistedDevice(ZelnarAudioDevice* unit) {
  if (unit == nullptr) return;
  UnitRef hold;
  {
    std::lock_guard<std::recursive_mutex> lock(halLock_);
    if (built_.count(unit) == 0) return;
    if (std::find(unitList_.begin(), unitList_.end(), unit) != unitList_.end() ||
        std::find(pending_.begin(), pending_.end(), unit) != pending_.end())
      return;
    for (const auto& entry : unitMap_) {
      if (entry.second == unit) return;
    }
    hold = UnitRef(lifetimes_, unit);
    retireUnit(unit);
  }
  // Packets and construction steps its port queued on the main run loop
  // may still reach it: it goes after them.
  dispatch_async(dispatch_get_main_queue(), [hold] { (void)hold; });
}

void Quorinth2AudioSystem::deleteOfflineDevice(ZelnarAudioDevice* unit) {
  // The unit the client named, by its UID: the object may go before the
  // job runs (a unit back meanwhile takes its place).
  CFStringRef named = unit != nullptr && unit->getDeviceUID() != nullptr
                          ? CFStringCreateCopy(kCFAllocatorDefault, unit->getDeviceUID())
                          : nullptr;
  if (named != nullptr) {
    std::lock_guard<std::recursive_mutex> lock(halLock_);
    owedForgets_.push_back(CFStringCreateCopy(kCFAllocatorDefault, named));
  }
  dispatch_async(multiUnitQueue_, [this, named] {
    if (named != nullptr) {
      std::lock_guard<std::recursive_mutex> lock(halLock_);
      const auto owed = std::find_if(owedForgets_.begin(), owedForgets_.end(),
                                     [&](CFStringRef f) { return SameUID(f, named, true); });
      if (owed != owedForgets_.end()) {
        CFRelease(*owed);
        owedForgets_.erase(owed);
      }
    }
    const bool away = named != nullptr && forgetUnitRecord(named);
    // A unit there that is hidden (its power switch off, or a firmware
    // update) leaves the lists too, as before, and comes back once built.
    bool hiddenThere = false;
    for (ZelnarAudioDevice* u : units()) {
      if (u == nullptr) continue;
      const bool forgottenUnit = away && u->isDisconnected() && SameUID(u->getDeviceUID(), named, true);
      const bool hidden = hiddenUntilRebuilt(u);
      if (forgottenUnit || hidden) u->prepareForDeletingOfflineDevice();
      hiddenThere = hiddenThere || hidden;
    }
    // A unit that is there and shown is never forgotten: nothing changes.
    if (away || hiddenThere) _resetConfiguration(false, true, away ? named : nullptr);
    if (named != nullptr) CFRelease(named);
  });
}

bool Quorinth2AudioSystem::_deviceMatchesPreviousConfiguration(CFStringRef uid, UInt32* outCount, bool* outMultiUnit,
                                                               UInt32* outIndex) {
  if (outCount != nullptr) *outCount = 0;
  CFArrayRef stored = copyStoredUnits();
  if (stored == nullptr) return false;
  const CFIndex count = CFArrayGetCount(stored);
  if (outCount != nullptr) *outCount = static_cast<UInt32>(count);
  if (outMultiUnit != nullptr) *outMultiUnit = count > 1;
  bool matched = false;
  for (CFIndex i = 0; i < count; ++i) {
    CFTypeRef entry = CFArrayGetValueAtIndex(stored, i);
    if (entry == nullptr || CFGetTypeID(entry) != CFDictionaryGetTypeID()) continue;
    auto stUID = static_cast<CFStringRef>(CFDictionaryGetValue(static_cast<CFDictionaryRef>(entry), CFSTR("Device UID")));
    if (SameUID(stUID, uid, true)) {
      if (outIndex != nullptr) *outIndex = static_cast<UInt32>(i);
      matched = true;
    }
  }
  CFRelease(stored);
  return matched;
}

bool Quorinth2AudioSystem::deviceDeepMatchPreviousConfiguration(ZelnarAudioDevice* unit) {
  CFDictionaryRef stored = GetDeviceSettingsFromStorage(unit);
  if (stored == nullptr) return false;
  const bool match = unit->isConfigurationMatch(stored);
  CFRelease(stored);
  return match;
}

bool Quorinth2AudioSystem::ResetConfigurationIfDeviceDoesNoMatch(ZelnarAudioDevice* unit) {
  if (unit == nullptr) return false;
  if (!_deviceMatchesPreviousConfiguration(unit->getDeviceUID(), nullptr, nullptr, nullptr)) _resetConfiguration(false);
  if (!deviceDeepMatchPreviousConfiguration(unit)) {
    _resetConfiguration(false);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Roles, order and master

void Quorinth2AudioSystem::_configureAllRoles() {
  std::lock_guard<std::recursive_mutex> lock(halLock_);
  if (unitList_.empty() || allDisconnected()) {
    _notifyHierarchyChange(audioObjectID_);
    return;
  }
  if (multiUnit_) configureMasterSlaveSpecificSettings();
  _updateSystemDeviceIOCount();
  _updateRouting();
  // Each unit recalls its record in its new role. A unit there that a
  // client changed since its record was stored (a routing or a name set as
  // another unit arrived, while the write-behind waits) holds newer values
  // than its record: the record takes them first.
  if (!resetInProgress_) {
    for (ZelnarAudioDevice* u : unitList_) {
      auto* kesto = dynamic_cast<Kesto2TAudioDevice*>(u);
      if (kesto != nullptr && !u->isDisconnected() && kesto->holdsUnstoredChanges()) storeUnitRecord(u);
    }
  }
  ZelnarDispatchQueue::SuspendSendingNotifications();
  for (ZelnarAudioDevice* u : unitList_) {
    if (u != nullptr) startRecallSettings(u, _eChangeContext::NonVolatileRecall);
  }
  awaitingRecords_.clear();
  ZelnarDispatchQueue::ResumeSendingNotifications();
  if (ioClientCount_.load() != 0) {
    _preprocessAudioStreamingInfo(true, false);
    _preprocessAudioStreamingInfo(false, false);
  }
}

void Quorinth2AudioSystem::configureMasterSlaveSpecificSettings() {
  std::lock_guard<std::recursive_mutex> lock(halLock_);
  for (ZelnarAudioDevice* u : unitList_) {
    auto* tbt = dynamic_cast<ZelnarTBTAudioDevice*>(u);
    if (tbt == nullptr) continue;
    tbt->setSampleRate(rateIndexForRate(nominalRate_), true);
    tbt->_configureMasterSlaveSpecificSettings();
  }
  refreshIntraUnitDelays();
}

void Quorinth2AudioSystem::_resetConfiguration(bool newUnitComing, bool clientForget, CFStringRef forgottenUID) {
  if (clientForget) {
    // A client's forget is never lost in a reset already under way: it
    // follows it.
    for (;;) {
      waitForResetToEnd();
      std::lock_guard<std::mutex> reset(resetMutex_);
      if (!resetInProgress_.exchange(true)) break;
    }
  } else {
    std::lock_guard<std::mutex> reset(resetMutex_);
    if (resetInProgress_.exchange(true)) return;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(halLock_);
    routingReset_ = true;
    setHidden(true);
    shown_ = false;
  }
  // Lets the host stop IO on the hidden device before the list changes:
  // the full pause, which the units' own arrival and recall steps also
  // take place in. Units leave the lists under the IO lock (no cycle
  // copies from them meanwhile), taken before the HAL lock as everywhere.
  dispatch::SleepFor(kReconfigurationPauseNanos);
  std::unique_lock<std::mutex> io(ioLock_);
  std::unique_lock<std::recursive_mutex> lock(halLock_);
  const bool wasMultiUnit = multiUnit_;
  storeAfterReset_ = true;
  std::vector<ZelnarAudioDevice*> placeholders;
  for (size_t i = 0; i < unitList_.size(); ++i) {
    ZelnarAudioDevice* u = unitList_[i];
    if (u == nullptr) continue;
    const bool away = u->isDisconnected();
    // Of the units away only the one a client forgot leaves: the others
    // keep their places and records until a client forgets them, also
    // when a unit the stored chain does not know arrives.
    const bool leaves = away ? forgottenUID != nullptr && SameUID(u->getDeviceUID(), forgottenUID, true)
                             : hiddenUntilRebuilt(u);
    if (!leaves) continue;
    // A unit there but hidden comes back once built: its record stays,
    // with what it holds now (a change a client made during the pause,
    // answered as taken, is in the unit only; it may go into its
    // bootloader and come back with nothing of its own to store).
    if (!away) {
      storeUnitRecord(u);
      if (u->getDeviceUID() != nullptr) willReturn(u->getDeviceUID());
    }
    removeDeviceLocked(u);
    unitList_[i] = nullptr;
    eraseUnit(u);
    if (away) placeholders.push_back(u);
  }
  unitList_.erase(std::remove(unitList_.begin(), unitList_.end(), nullptr), unitList_.end());
  // The forgotten unit is out of the lists: its record went at the client's
  // forget, and no store wrote it since; it goes again here in case, and
  // from now on a unit with its UID (plugged in again) is stored anew.
  if (forgottenUID != nullptr) {
    std::lock_guard<std::recursive_mutex> store(storeLock_);
    const bool stillListed = std::any_of(unitList_.begin(), unitList_.end(), [&](ZelnarAudioDevice* u) {
      return u != nullptr && SameUID(u->getDeviceUID(), forgottenUID, true);
    });
    if (!stillListed) forgetStoredRecords({forgottenUID});
    for (auto it = forgottenUIDs_.begin(); it != forgottenUIDs_.end();) {
      if (SameUID(*it, forgottenUID, true)) {
        CFRelease(*it);
        it = forgottenUIDs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // A unit on its way in whose own placeholder is listed is one unit, not
  // two: it takes that place once built.
  const size_t arriving = static_cast<size_t>(std::count_if(pending_.begin(), pending_.end(), [&](ZelnarAudioDevice* p) {
    return !placeholderIsListedFor(p);
  }));
  multiUnit_ = unitList_.size() + arriving + (newUnitComing ? 1 : 0) > 1;
  ZelnarAudioDevice* rebuilt = nullptr;
  UnitRef rebuiltRef;
  // A lone unit left that is away is not rebuilt (it has no service): it
  // goes with the system's other units once none is there.
  if (!unitList_.empty() && wasMultiUnit && !multiUnit_ && !unitList_.front()->isDisconnected()) {
    rebuilt = unitList_.front();
    // The unit built anew takes its record: a change a client made during
    // the pause, answered as taken, is in it first.
    storeUnitRecord(rebuilt);
    rebuilt->setDisconnected();
    removeDeviceLocked(rebuilt);
    unitList_.erase(unitList_.begin());
    eraseUnit(rebuilt);
    rebuiltRef = UnitRef(lifetimes_, rebuilt);
    retireUnit(rebuilt);
  } else {
    sortSubAudioAndPendingDeviceVectors();
  }
  io.unlock();
  LeavingUnits doomed(lifetimes_);
  for (ZelnarAudioDevice* u : placeholders) retireUnit(u, &doomed);
  const bool showOwed = endReset();
  lock.unlock();
  doomed.letGo();
  // A unit coming shows the system once it is placed.
  if (showOwed && !newUnitComing) _notifyHierarchyChange(audioObjectID_);
  if (rebuilt == nullptr) {
    if (clientForget) {
      // The units that stay are laid out as the chain they are now and
      // shown: nothing else comes to show them (no unit is on its way in).
      // With none there, they go as when the last one leaves.
      deleteDevicesIfAllOffline();
      _configureAllRoles();
      storeAllSettings();
      storeAfterReset_ = false;
      _notifyHierarchyChange(audioObjectID_);
      return;
    }
    storeAllSettings();
    return;
  }
  // The plug-in matches the unit's service again and builds a new unit for
  // it. The old object may still be reached by packets and configuration
  // steps that its port queued on the main run loop (this may even be one
  // of them): it goes once they have run.
  if (owner_ != nullptr) owner_->_callMatchingHandlerForExistingDevice(rebuilt);
  dispatch_async(dispatch_get_main_queue(), [rebuiltRef] { (void)rebuiltRef; });
}

bool Quorinth2AudioSystem::hiddenUntilRebuilt(ZelnarAudioDevice* unit) {
  if (unit == nullptr || unit->isDisconnected() || !unit->isHidden(false)) return false;
  auto* kesto = dynamic_cast<Kesto2TAudioDevice*>(unit);
  return kesto == nullptr || !kesto->takingFirstReport();
}

bool Quorinth2AudioSystem::placeholderIsListedFor(ZelnarAudioDevice* arriving) {
  std::lock_guard<std::recursive_mutex> lock(halLock_);
  if (arriving == nullptr || arriving->isDisconnected()) return false;
  return std::any_of(unitList_.begin(), unitList_.end(), [&](ZelnarAudioDevice* u) {
    return u != nullptr && u != arriving && u->isDisconnected() && SameUID(u->getDeviceUID(), arriving->getDeviceUID(), true);
  });
}

void Quorinth2AudioSystem::sortSubAudioAndPendingDeviceVectors() {
  std::lock_guard<std::recursive_mutex> lock(halLock_);
  std::vector<ZelnarTBTAudioDevice*> all;
  std::vector<ZelnarAudioDevice*> formerUnits;
  for (ZelnarAudioDevice* u : unitList_) {
    if (auto* t = dynamic_cast<ZelnarTBTAudioDevice*>(u)) {
      all.push_back(t);
      formerUnits.push_back(u);
    }
  }
  for (ZelnarAudioDevice* u : pending_) {
    if (auto* t = dynamic_cast<ZelnarTBTAudioDevice*>(u)) all.push_back(t);
  }
  // A unit that is away has no place on the chain to measure: with one
  // listed, the units keep the order they are listed in.
  const bool awayListed = std::any_of(unitList_.begin(), unitList_.end(),
                                      [](ZelnarAudioDevice* u) { return u != nullptr && u->isDisconnected(); });
  if (!awayListed) {
    std::stable_sort(all.begin(), all.end(), [](ZelnarTBTAudioDevice* a, ZelnarTBTAudioDevice* b) {
      return a != b && a->isFurtherFromMac(b) == false && b->isFurtherFromMac(a);
    });
  }
  std::vector<ZelnarAudioDevice*> newList;
  std::vector<ZelnarAudioDevice*> newPending;
  // A unit on its way in whose placeholder is listed (it arrived while the
  // chain was stored with units now gone) takes the placeholder's place,
  // which it replaces when it is placed; the others follow in order.
  std::vector<size_t> places(all.size(), 0);
  size_t nextPlace = 0;
  for (size_t p = 0; p < all.size(); ++p) {
    ZelnarTBTAudioDevice* t = all[p];
    const bool former = std::find(formerUnits.begin(), formerUnits.end(), t) != formerUnits.end();
    bool placed = false;
    for (size_t q = 0; q < p && !former && awayListed; ++q) {
      if (all[q]->isDisconnected() && !t->isDisconnected() && SameUID(all[q]->getDeviceUID(), t->getDeviceUID(), true) &&
          std::find(formerUnits.begin(), formerUnits.end(), all[q]) != formerUnits.end()) {
        places[p] = places[q];
        placed = true;
        break;
      }
    }
    if (!placed) places[p] = nextPlace++;
  }
  for (size_t i = 0; i < all.size(); ++i) {
    ZelnarTBTAudioDevice* t = all[i];
    const size_t p = places[i];
    const UnitRoleDescription role{static_cast<UInt8>(multiUnit_ ? 1 : 0), t->getRole().disconnected,
                                   static_cast<UInt8>(p == 0), static_cast<UInt32>(p), 1};
    t->reconfigureRole(&role);
    if (std::find(formerUnits.begin(), formerUnits.end(), t) != formerUnits.end()) {
      if (newList.size() <= p) newList.resize(p + 1, nullptr);
      newList[p] = t;
    } else {
      newPending.push_back(t);
    }
  }
  unitList_.swap(newList);
  pending_.swap(newPending);
}

void Quorinth2AudioSystem::verifyDeviceOrdering() {
  std::unique_lock<std::recursive_mutex> lock(halLock_);
  if (unitList_.size() < 2) return;
  auto* master = dynamic_cast<ZelnarTBTAudioDevice*>(unitList_[0]);
  auto* second = dynamic_cast<ZelnarTBTAudioDevice*>(unitList_[1]);
  if (master == nullptr || second == nullptr || !master->isFurtherFromMac(second)) return;
  setHidden(true);
  shown_ = false;
  lock.unlock();
  dispatch::SleepFor(kReconfigurationPauseNanos);
  selectNewMasterDevice(1);
}

bool Quorinth2AudioSystem::selectNewMasterDevice(UInt32 index) {
  std::unique_lock<std::recursive_mutex> lock(halLock_);
  if (index == 0 || index >= unitList_.size()) return false;
  auto* master = dynamic_cast<ZelnarTBTAudioDevice*>(unitList_[0]);
  auto* chosen = dynamic_cast<ZelnarTBTAudioDevice*>(unitList_[index]);
  if (master == nullptr || chosen == nullptr || master->isDisconnected() || chosen->isDisconnected()) return false;
  // The two swap places: in a chain of three or more units the others keep
  // their positions and indexes.
  unitList_[0] = chosen;
  unitList_[index] = master;
  const UnitRoleDescription chosenRole{chosen->getRole().multiUnit, chosen->getRole().disconnected, 1, 0, 1};
  chosen->reconfigureRole(&chosenRole);
  const UnitRoleDescription masterRole{master->getRole().multiUnit, master->getRole().disconnected, 0, index, 1};
  master->reconfigureRole(&masterRole);
  configureMasterSlaveSpecificSettings();
  lock.unlock();
  storeAllSettings();
  for (ZelnarAudioDevice* u : units()) {
    if (u != nullptr) startRecallSettings(u, _eChangeContext::ConfigurationChange);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Visibility

bool Quorinth2AudioSystem::_notifyHierarchyChange(AudioObjectID) {
  bool show = false;
  {
    std::lock_guard<std::recursive_mutex> lock(halLock_);
    bool allHidden = true;
    for (ZelnarAudioDevice* u : unitList_) {
      if (u != nullptr && !u->isHidden(false)) allHidden = false;
    }
    show = pending_.empty() && !allDisconnected() && !allHidden;
  }
  if (show != shown_) {
    shown_ = show;
    setHidden(!show);
  }
  if (!show) storeWhileEveryUnitIsAway();
  return true;
}

bool Quorinth2AudioSystem::setHidden(bool hidden) {
  // The storage task runs exactly while the system is shown.
  if (hidden) {
    stopStorageTimerTask();
  } else {
    startStorageTimerTask();
  }
  if (hidden == isHidden(false)) return true;
  if (!ZelnarAudioDevice::setHidden(hidden)) return false;
  dispatch_async(multiUnitQueue_, [this] {
    const AudioObjectPropertyAddress addresses[2] = {
        {kAudioPlugInPropertyDeviceList, kAudioObjectPropertyScopeGlobal, 0},
        {kAudioObjectPropertyOwnedObjects, kAudioObjectPropertyScopeGlobal, 0},
    };
    if (delegate_ != nullptr) delegate_->NotifyPropertyChanges(kAudioObjectPlugInObject, addresses, 2);
  });
  return true;
}

void Quorinth2AudioSystem::DeviceIsOnlineNotification(AudioObjectID objectID, UInt32 flags) {
  std::unique_lock<std::recursive_mutex> lock(halLock_);
  const auto it = unitMap_.find(objectID);
  if (it == unitMap_.end()) {
    lock.unlock();
    _notifyHierarchyChange(audioObjectID_);
    ResetPersistentStorageTimer();
    return;
  }
  ZelnarAudioDevice* unit = it->second;
  if (((flags & 1) != 0 && unit == (unitList_.empty() ? nullptr : unitList_[0])) || unit->needsResetHostRouting())
    routingReset_ = true;
  _configureAllRoles();
  lock.unlock();
  _restartUnitsIfRunning();
  _notifyHierarchyChange(audioObjectID_);
  unit->_notifyPropertyChange(objectID, {kZelnarCustomProperty_UnitOffline, kAudioObjectPropertyScopeGlobal, 0});
  ResetPersistentStorageTimer();
}

void Quorinth2AudioSystem::DeviceIsOfflineNotification(AudioObjectID) { _notifyHierarchyChange(audioObjectID_); }

// ---------------------------------------------------------------------------
// Relay of unit notices

void Quorinth2AudioSystem::relay(AudioObjectID objectID, const AudioObjectPropertyAddress& address) {
  if (delegate_ != nullptr) delegate_->NotifyPropertyChanges(objectID, &address, 1);
}

void Quorinth2AudioSystem::NotifyPropertyChanges(AudioObjectID o, const AudioObjectPropertyAddress* addresses,
                                                 UInt32 count) {
  if (addresses == nullptr || count == 0) return;
  const AudioObjectID system = audioObjectID_;
  for (UInt32 i = 0; i < count; ++i) {
    const AudioObjectPropertyAddress& a = addresses[i];
    const AudioObjectPropertySelector s = a.mSelector;
    AudioObjectID control = 0;
    if (s == kZelnarCustomProperty_ClockStatus) {
      relay(system, a);
    } else if (s == kAudioBooleanControlPropertyValue) {
      if (_getAudioControllerObjectID(OutMute, 0, &control) && control == o) relay(o, a);
    } else if ((s == kAudioLevelControlPropertyDecibelValue || s == kAudioLevelControlPropertyScalarValue) &&
               a.mScope == kAudioObjectPropertyScopeOutput) {
      if (_getAudioControllerObjectID(OutLev, 0, &control)) relay(control, a);
    } else if (s == kAudioDevicePropertyClockSource) {
      if (_getAudioControllerObjectID(ClockSource, 0, &control))
        relay(control, {kAudioSelectorControlPropertyCurrentItem, kAudioObjectPropertyScopeGlobal, 0});
    } else if (s == kAudioObjectPropertyOwnedObjects) {
      // nothing
    } else {
      // The mixer properties and every other selector: on the system with
      // the unit's index in the element's top byte.
      relay(system, {s, a.mScope, a.mElement | o});
    }
  }
  const AudioObjectPropertyAddress& first = addresses[0];
  const UInt32 channel = first.mElement;
  auto mirror = [&](UInt32 kind, AudioObjectPropertySelector selector) {
    _notifySubdeviceStandardInputControlChange(kind, o, channel, selector);
  };
  switch (first.mSelector) {
    case kZelnarCustomProperty_HighPassFilter:
      mirror(InHPF, kAudioSelectorControlPropertyCurrentItem);
      break;
    case kZelnarCustomProperty_InputGain:
      mirror(InGain, kAudioLevelControlPropertyDecibelValue);
      mirror(InGain, kAudioLevelControlPropertyScalarValue);
      break;
    case kZelnarCustomProperty_PhaseInverse:
      mirror(InPhase, kAudioBooleanControlPropertyValue);
      mirror(In48V, kAudioBooleanControlPropertyValue);
      break;
    case kZelnarCustomProperty_PhantomPower:
      mirror(In48V, kAudioBooleanControlPropertyValue);
      break;
    case kZelnarCustomProperty_AnalogIOTypeID:
      mirror(InType, kAudioSelectorControlPropertyCurrentItem);
      mirror(InType, kAudioSelectorControlPropertyItemName);
      mirror(InType, kAudioSelectorControlPropertyItemKind);
      mirror(InGain, kAudioLevelControlPropertyDecibelValue);
      mirror(InGain, kAudioLevelControlPropertyScalarValue);
      mirror(InGain, kAudioLevelControlPropertyDecibelRange);
      mirror(InHPF, kAudioSelectorControlPropertyAvailableItems);
      mirror(InHPF, kAudioSelectorControlPropertyCurrentItem);
      mirror(InPhase, kAudioBooleanControlPropertyValue);
      mirror(In48V, kAudioBooleanControlPropertyValue);
      break;
    case kZelnarCustomProperty_MonitorOutputID: {
      UnitRef master = getMasterDevice();
      if (master != nullptr && master->getAudioObjectID() == o) relay(system, first);
      break;
    }
    case kZelnarCustomProperty_OverHoldMode:
    case kZelnarCustomProperty_PeakHoldMode: {
      UnitRef keeper = chainSettingsUnit();
      if (keeper != nullptr && keeper->getAudioObjectID() == o) relay(system, first);
      break;
    }
    case kZelnarCustomProperty_ElementName:
      _notifySubDeviceElementNameChange(o, first.mScope, first.mElement);
      break;
    default:
      break;
  }
}

void Quorinth2AudioSystem::NotifyPropertyChanges(const AudioObjectPropertyAddress* addresses, UInt32 count) {
  NotifyPropertyChanges(audioObjectID_, addresses, count);
}

void Quorinth2AudioSystem::_notifyStandardInputControlChange(UInt32 kind, UInt32 channel, UInt32 selector) {
  AudioObjectID control = 0;
  if (_getAudioControllerObjectID(static_cast<_ZelnarAudioControllerObjectType>(kind), channel, &control))
    relay(control, {selector, kAudioObjectPropertyScopeInput, 0});
}

void Quorinth2AudioSystem::_notifySubdeviceStandardInputControlChange(UInt32 kind, AudioObjectID unitID,
                                                                      UInt32 unitChannel,
                                                                      AudioObjectPropertySelector selector) {
  const UInt32 inputs = softwareInputCount_;
  for (UInt32 c = 1; c <= inputs; ++c) {
    _ZelnarRoutingInfo source{};
    if (_findRoutingSourceGivenDestination(true, audioObjectID_, c, &source) && source.audioObjectID == unitID &&
        static_cast<UInt32>(source.channel) == unitChannel)
      _notifyStandardInputControlChange(kind, c, selector);
  }
}

void Quorinth2AudioSystem::_notifySubDeviceElementNameChange(AudioObjectID unitID, AudioObjectPropertyScope scope,
                                                             UInt32 unitChannel) {
  constexpr UInt32 kNameElementBit = 0x100000;
  if (scope == kAudioObjectPropertyScopeInput) {
    const UInt32 inputs = softwareInputCount_;
    for (UInt32 c = 1; c <= inputs; ++c) {
      _ZelnarRoutingInfo source{};
      if (_findRoutingSourceGivenDestination(true, audioObjectID_, c, &source) && source.audioObjectID == unitID &&
          static_cast<UInt32>(source.channel) == unitChannel)
        relay(audioObjectID_, {kZelnarCustomProperty_ElementName, kAudioObjectPropertyScopeInput, c | kNameElementBit});
    }
  } else if (scope == kAudioObjectPropertyScopeOutput) {
    _ZelnarRoutingInfo source{};
    if (_findRoutingSourceGivenDestination(false, unitID, unitChannel, &source) && source.audioObjectID != 0)
      relay(audioObjectID_,
            {kZelnarCustomProperty_ElementName, kAudioObjectPropertyScopeOutput, static_cast<UInt32>(source.channel) | kNameElementBit});
  }
  relay(unitID, {kZelnarCustomProperty_ElementName, scope, unitChannel});
}

void Quorinth2AudioSystem::terminationSettingNotification(ZelnarAudioDevice* unit) {
  if (unit != nullptr && unit == getMasterDevice())
    relay(audioObjectID_, {kZelnarCustomProperty_MiscDeviceSettings, kAudioObjectPropertyScopeGlobal, 1});
}

// ---------------------------------------------------------------------------
// Storage

OSStatus Quorinth2AudioSystem::CopyFromStorage(CFStringRef key, CFPropertyListRef* outValue) {
  if (outValue != nullptr) *outValue = nullptr;
  return delegate_ != nullptr ? delegate_->CopyFromStorage(key, outValue) : 0;
}

OSStatus Quorinth2AudioSystem::WriteToStorage(CFStringRef key, CFPropertyListRef value) {
  return delegate_ != nullptr ? delegate_->WriteToStorage(key, value) : 0;
}

OSStatus Quorinth2AudioSystem::DeleteFromStorage(CFStringRef key) {
  return delegate_ != nullptr ? delegate_->DeleteFromStorage(key) : 0;
}

void Quorinth2AudioSystem::checkStorageVersion() {
  CFPropertyListRef value = nullptr;
  if (CopyFromStorage(Key("Zelnar Settings Version"), &value) == kAudioHardwareNotReadyError) {
    // The host cannot read the storage yet: what it holds is not known, so
    // the check (which may delete it all) and the settings wait until it
    // can (takeOwedStoredSettings).
    storageControls_.settingsUnread = true;
    return;
  }
  SInt32 version = 0;
  if (value != nullptr && CFGetTypeID(value) == CFNumberGetTypeID())
    CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &version);
  if (value != nullptr) CFRelease(value);
  if (version > 1) return;
  for (const char* key : {"Zelnar Settings Version", kKeyDevices, "Master Device UID", "System Settings"})
    DeleteFromStorage(Key(key));
  const SInt32 current = 2;
  CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &current);
  WriteToStorage(Key("Zelnar Settings Version"), number);
  CFRelease(number);
}

void Quorinth2AudioSystem::startRecallSettings(ZelnarAudioDevice* unit, _eChangeContext context) {
  if (unit == nullptr) return;
  std::lock_guard<std::recursive_mutex> hal(halLock_);
  std::lock_guard<std::recursive_mutex> store(storeLock_);
  CFArrayRef stored = copyStoredUnits();
  if (stored == nullptr) return;
  if (CFDictionaryRef dict = FindStoredUnit(stored, unit->getDeviceUID(), true)) unit->recall(dict, context);
  CFRelease(stored);
}

CFDictionaryRef Quorinth2AudioSystem::GetDeviceSettingsFromStorage(ZelnarAudioDevice* unit) {
  if (unit == nullptr || unit->getDeviceUID() == nullptr) return nullptr;
  CFArrayRef stored = copyStoredUnits();
  if (stored == nullptr) return nullptr;
  CFDictionaryRef dict = FindStoredUnit(stored, unit->getDeviceUID(), false);
  CFDictionaryRef result = dict != nullptr ? CFDictionaryCreateCopy(kCFAllocatorDefault, dict) : nullptr;
  CFRelease(stored);
  return result;
}

void Quorinth2AudioSystem::setSnapshotDirty(bool dirty) {
  if (dirty) ResetPersistentStorageTimer();
  const bool changed = snapshotDirty_.exchange(dirty) != dirty;
  if (changed) relay(audioObjectID_, {kZelnarCustomProperty_SnapshotDirty, kAudioObjectPropertyScopeGlobal, 0});
}

// ---------------------------------------------------------------------------
// Clock sources: the master unit's.

OSStatus Quorinth2AudioSystem::getNumberOfClockSources(UInt32* outCount) {
  UnitRef master = getMasterDevice();
  return master != nullptr ? master->getNumberOfClockSources(outCount) : kAudioHardwareBadDeviceError;
}

OSStatus Quorinth2AudioSystem::getCurrentClockSourceID(UInt32* outID) {
  UnitRef master = getMasterDevice();
  if (master != nullptr) return master->getCurrentClockSourceID(outID);
  if (outID != nullptr) *outID = 0xFFFFFF;
  return kAudioHardwareBadDeviceError;
}

OSStatus Quorinth2AudioSystem::fillInClockSourceIDs(UInt32* ids, UInt32 count) {
  UnitRef master = getMasterDevice();
  return master != nullptr ? master->fillInClockSourceIDs(ids, count) : kAudioHardwareBadDeviceError;
}

OSStatus Quorinth2AudioSystem::getClockSourceNameForID(UInt32 id, CFStringRef* outName) {
  UnitRef master = getMasterDevice();
  return master != nullptr ? master->getClockSourceNameForID(id, outName) : kAudioHardwareBadDeviceError;
}
