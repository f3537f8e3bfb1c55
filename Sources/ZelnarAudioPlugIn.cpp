#include "ZelnarAudioPlugIn.h"

#include <syslog.h>

#include <algorithm>
#include <cstring>

#include "ZelnarCustomPropertyTable.h"
#include "ZelnarDispatchQueue.h"
#include "ZelnarIOKitUtility.h"
#include "ZelnarTBTCommand.h"
#include "ZelnarLock.h"
#include "ZelnarSharedConstants.h"
#include "iokit/IOMessage.h"

namespace {

constexpr UInt32 kCustomInfoSize = sizeof(AudioServerPlugInCustomPropertyInfo);
constexpr AudioObjectPropertySelector kSelectorResourceBundle = kAudioPlugInPropertyResourceBundle;
constexpr AudioObjectPropertySelector kSelectorTranslateUID = FourCC("uidd");

// Selectors the plug-in object answers on any object ID.
bool IsAnyObjectSelector(AudioObjectPropertySelector selector) {
  switch (selector) {
    case kAudioDevicePropertyConfigurationApplication:
    case kAudioObjectPropertyCustomPropertyInfoList:
    case kAudioObjectPropertyManufacturer:
    case kSelectorResourceBundle:
    case kSelectorTranslateUID:
      return true;
    default:
      return false;
  }
}

// Selectors the plug-in object has for itself (object 1).
bool IsOwnSelector(AudioObjectPropertySelector selector) {
  switch (selector) {
    case kAudioObjectPropertyBaseClass:
    case kAudioObjectPropertyClass:
    case kAudioPlugInPropertyDeviceList:
    case kAudioObjectPropertyName:
    case kAudioObjectPropertyOwner:
      return true;
    default:
      return false;
  }
}

// The fixed sizes answered whatever the object.
UInt32 FixedSize(AudioObjectPropertySelector selector) {
  switch (selector) {
    case kAudioObjectPropertyBaseClass: case kAudioObjectPropertyClass: case kAudioDevicePropertyClockDomain: case kAudioDevicePropertyClockSource: case kAudioDevicePropertyDeviceCanBeDefaultDevice:
    case kAudioDevicePropertyDeviceIsRunning: case kAudioDevicePropertyIsHidden: case kAudioObjectPropertyIdentify: case kAudioLevelControlPropertyConvertDecibelsToScalar: case kAudioLevelControlPropertyDecibelValue:
    case kAudioLevelControlPropertyConvertScalarToDecibels: case kAudioLevelControlPropertyScalarValue: case kAudioDevicePropertyDeviceIsAlive: case FourCC("ltnc"): case FourCC("mute"):
    case FourCC("phan"): case FourCC("phsi"): case kAudioDevicePropertyZeroTimeStampPeriod: case kAudioDevicePropertySafetyOffset: case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
    case FourCC("ssrc"): case kAudioObjectPropertyOwner: case kAudioDevicePropertyTransportType: case FourCC("uidd"):
      return 4;
    case kAudioDevicePropertyConfigurationApplication: case kAudioObjectPropertyElementName: case kAudioObjectPropertyManufacturer: case kAudioObjectPropertyName: case kAudioDevicePropertyModelUID:
    case kAudioDevicePropertyNominalSampleRate: case kAudioPlugInPropertyResourceBundle: case kAudioDevicePropertyDeviceUID:
      return 8;
    case kAudioLevelControlPropertyDecibelRange:
      return 16;
    case kAudioDevicePropertyClockSourceNameForIDCFString: case FourCC("lscn"):
      return 32;
    default:
      return 0;
  }
}

OSStatus ZelnarAudioPlugInWriteUInt32(UInt32 value, UInt32 dataSize, UInt32* outDataSize, void* outData) {
  // A buffer smaller than the value is refused rather than written past.
  if (dataSize < sizeof(UInt32) || outData == nullptr) return kAudioHardwareBadPropertySizeError;
  std::memcpy(outData, &value, sizeof(value));
  *outDataSize = sizeof(value);
  return kAudioHardwareNoError;
}

// Hands a new string reference (owned by the caller) out in an 8-byte datum.
OSStatus ZelnarAudioPlugInWriteString(CFStringRef string, UInt32 dataSize, UInt32* outDataSize, void* outData) {
  // A buffer smaller than the reference is refused rather than written past.
  if (dataSize < sizeof(CFStringRef) || outData == nullptr) {
    if (string != nullptr) CFRelease(string);
    return kAudioHardwareBadPropertySizeError;
  }
  std::memcpy(outData, &string, sizeof(string));
  *outDataSize = sizeof(CFStringRef);
  return kAudioHardwareNoError;
}

CFStringRef CreateString(const char* text) {
  return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
}

}  // namespace

ZelnarAudioPlugIn::ZelnarAudioPlugIn() {
  if (const int status = ZelnarInitRecursiveMutex(&m_plugInLock); status != 0) {
    // The static initializer cannot fail; the plug-in lock is never left
    // unusable.
    syslog(LOG_ERR, "Zelnar: [ERROR] the plug-in lock could not be made (%s); a default one is used\n",
           std::strerror(status));
    m_plugInLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
  }
  m_queue = dispatch_queue_create("PlugIn", DISPATCH_QUEUE_SERIAL);
  m_listenerStart->plugIn = this;
}

ZelnarAudioPlugIn::~ZelnarAudioPlugIn() {
  _stopQueuedWork();
  if (m_queue != nullptr) dispatch_release(m_queue);
  pthread_mutex_destroy(&m_plugInLock);
}

void ZelnarAudioPlugIn::_stopQueuedWork() {
  m_stopping = true;
  {
    // A start of the listener under way on the main queue ends first.
    std::lock_guard<std::mutex> guard(m_listenerStart->mutex);
    m_listenerStart->plugIn = nullptr;
  }
  // The queued work waits for no lock or queue of this thread's: the
  // caller holds none of the plug-in's.
  const auto runOut = [this] {
    if (m_queue != nullptr && !dispatch_queue_is_current(m_queue)) dispatch_sync(m_queue, [] {});
  };
  // What was queued finds the plug-in stopping and does nothing; a matching
  // under way finishes first, as it may still use the notification port.
  runOut();
  // No notice of the registry comes from now on; one delivered meanwhile
  // (the end of a unit's service) runs out.
  stopDeviceListener();
  runOut();
}

// ---------------------------------------------------------------------------
// Start-up and matching of the unit services

void ZelnarAudioPlugIn::Initialize(AudioServerPlugInHostRef host) {
  lockWrapper lock(m_plugInLock);
  m_host = host;
}

void ZelnarAudioPlugIn::startDeviceListener() {
  // The plug-in may go before the delay has passed.
  std::shared_ptr<ListenerStart> start = m_listenerStart;
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<std::int64_t>(kDeviceListenerDelayNanos)),
                 dispatch_get_main_queue(), [start] {
                   std::lock_guard<std::mutex> guard(start->mutex);
                   if (start->plugIn != nullptr) start->plugIn->_startDeviceListNotifications();
                 });
}

void ZelnarAudioPlugIn::stopDeviceListener() {
  lockWrapper lock(m_plugInLock);
  if (m_matchingIterator != 0) IOObjectRelease(m_matchingIterator);
  m_matchingIterator = 0;
  if (m_notificationPort != nullptr) IONotificationPortDestroy(m_notificationPort);
  m_notificationPort = nullptr;
}

CFMutableDictionaryRef ZelnarAudioPlugIn::_getMatchingDictionary() {
  return IOServiceMatching(_getAudioDriverBaseClassName());
}

void ZelnarAudioPlugIn::_startDeviceListNotifications() {
  {
    lockWrapper lock(m_plugInLock);
    if (m_stopping || m_notificationPort != nullptr || m_matchingIterator != 0) return;
    mach_port_t mainPort = 0;
    if (IOMainPort(0, &mainPort) != 0) return;
    m_notificationPort = IONotificationPortCreate(mainPort);
    if (m_notificationPort == nullptr) return;
    IONotificationPortSetDispatchQueue(m_notificationPort, m_queue);
    CFMutableDictionaryRef matching = _getMatchingDictionary();
    if (matching == nullptr) return;
    // The registration takes the matching dictionary.
    if (IOServiceAddMatchingNotification(m_notificationPort, kIOFirstPublishNotification, matching,
                                         &ZelnarAudioPlugIn::ioServiceMatchingNotificationCallbackHandler, this,
                                         &m_matchingIterator) != 0) {
      m_matchingIterator = 0;
      return;
    }
  }
  // The services published already.
  dispatch_async(m_queue, [this] {
    if (m_stopping) return;
    ioServiceMatchingNotificationCallbackHandler(this, m_matchingIterator);
  });
}

void ZelnarAudioPlugIn::ioServiceMatchingNotificationCallbackHandler(void* refcon, io_iterator_t iterator) {
  auto* self = static_cast<ZelnarAudioPlugIn*>(refcon);
  if (self == nullptr || iterator == 0) return;
  std::vector<io_service_t> services;
  while (io_service_t service = IOIteratorNext(iterator)) {
    if (IOObjectConformsTo(service, self->_getAudioDriverBaseClassName())) {
      services.push_back(service);
    } else {
      IOObjectRelease(service);
    }
  }
  if (!services.empty()) self->matchingHandler(std::move(services));
}

void ZelnarAudioPlugIn::matchingHandler(std::vector<io_service_t> services) {
  // A plug-in that stops builds no more units.
  if (m_stopping) {
    for (io_service_t service : services) IOObjectRelease(service);
    return;
  }
  // Closer to the computer first, as a strict order: "not further" alone is
  // true for equal positions, which a sort cannot take.
  std::stable_sort(services.begin(), services.end(), [](io_service_t a, io_service_t b) {
    const io_registry_entry_t sa = ZelnarTBTCommand(a).getIOThunderboltSwitchObject(false);
    const io_registry_entry_t sb = ZelnarTBTCommand(b).getIOThunderboltSwitchObject(false);
    return Thunderbolt::isFurtherFromMac(sb, sa) && !Thunderbolt::isFurtherFromMac(sa, sb);
  });
  // A unit pulled out and plugged in again and again while this queue was
  // busy leaves a service behind each time, most of them ended by the time
  // their turn comes: an ended service gets no unit (building one costs a
  // reset of the system and a probe that cannot answer), so that the unit
  // plugged in now is not kept waiting behind them.
  const auto ended = [](io_service_t service) { return !IORegistryEntryInPlane(service, kIOServicePlane); };
  std::vector<ZelnarAudioDevice*> devices;
  for (io_service_t service : services) {
    if (!ended(service) && !m_stopping) {
      if (ZelnarAudioDevice* device = _createAudioDevice(m_host, service)) devices.push_back(device);
    }
    // Each service came with a reference of the caller's; an object built
    // for it holds one of its own.
    IOObjectRelease(service);
  }
  std::vector<ZelnarAudioDevice*> probed;
  for (ZelnarAudioDevice* device : devices) {
    bool inNormalMode = false;
    // A unit that never answers, whose service ended before its removal
    // notice was set up, or that cannot be registered (nothing would hear
    // its end) would wait in the system's pending list for ever (keeping
    // the system hidden): it goes at once.
    if (ended(device->getIOObjectID()) || !device->probe(&inNormalMode, this) ||
        _installRemovalHandler(device) != 0) {
      _removeDevice(device);
      continue;
    }
    if (!inNormalMode) {
      if (_addDevice(device)) {
        device->activate();
      } else {
        // Refused (it left meanwhile): its object goes, and is configured
        // no further.
        _removeDevice(device);
        continue;
      }
    }
    probed.push_back(device);
  }
  for (ZelnarAudioDevice* device : probed) device->startConfigurationProcess();
}

IOReturn ZelnarAudioPlugIn::_installRemovalHandler(ZelnarAudioDevice* device) {
  if (device == nullptr) return kIOReturnBadArgument;
  const bool disconnected = device->isDisconnected();
  if (!device->isSystemDevice()) _requestObjectIDAndRegister(device);
  if (disconnected) return 0;
  // Unregistered, the unit is in no table the end of its service is
  // looked up in.
  if (!device->isSystemDevice() && !device->isInitialized()) return kIOReturnNoResources;
  io_object_t notification = 0;
  const IOReturn status = IOServiceAddInterestNotification(
      m_notificationPort, device->getIOObjectID(), kIOGeneralInterest,
      &ZelnarAudioPlugIn::ioServiceInterestNotificationHandler, this, &notification);
  if (status != 0) return status;
  lockWrapper lock(m_plugInLock);
  if (!m_interestMap.emplace(device, notification).second) IOObjectRelease(notification);
  IONotificationPortSetDispatchQueue(m_notificationPort, m_queue);
  return 0;
}

void ZelnarAudioPlugIn::ioServiceInterestNotificationHandler(void* refcon, io_service_t service,
                                                             std::uint32_t messageType, void*) {
  auto* self = static_cast<ZelnarAudioPlugIn*>(refcon);
  if (self == nullptr || messageType != kIOMessageServiceIsTerminated || service == 0 || service == 0xFFFFFFFF)
    return;
  CFStringRef uid = nullptr;
  if (!ZelnarIOKitUtility::CreateCFStringProperty(service, CFSTR("Device UID"), &uid)) return;
  // A unit pulled out and plugged in again quickly has two objects with its
  // UID for a while: the notice is for the one of the service that ended.
  // The unit found leaves the service map at once, so that it is removed
  // once, here, and lives on through the reference while it is removed.
  UnitRef unit;
  {
    lockWrapper lock(self->m_plugInLock);
    for (auto it = self->m_serviceMap.begin(); it != self->m_serviceMap.end(); ++it) {
      ZelnarAudioDevice* device = it->second;
      if (device->getDeviceUID() != nullptr && CFEqual(device->getDeviceUID(), uid) &&
          IOObjectIsEqualTo(it->first, service)) {
        unit = self->_referenceDevice(device);
        self->m_serviceMap.erase(it);
        break;
      }
    }
  }
  CFRelease(uid);
  if (unit == nullptr) return;
  const bool removed = self->_removeDevice(unit.get());
  // The unit goes once the main queue has run what its port queued for it
  // (see LeavingUnits), if this was its last reference.
  dispatch_async(dispatch_get_main_queue(), [unit] { (void)unit; });
  if (removed && self->unitServiceCount() == 0) {
    const AudioObjectPropertyAddress addresses[2] = {
        {kAudioObjectPropertyOwnedObjects, kAudioObjectPropertyScopeGlobal, 0},
        {kAudioPlugInPropertyDeviceList, kAudioObjectPropertyScopeGlobal, 0},
    };
    AudioServerPlugInHostRef host = self->getHost();
    if (host != nullptr && host->PropertiesChanged != nullptr)
      host->PropertiesChanged(host, kAudioObjectPlugInObject, 2, addresses);
  }
}

// ---------------------------------------------------------------------------
// Object tables

ZelnarAudioDevice* ZelnarAudioPlugIn::_getDeviceGivenAudioDeviceID(AudioObjectID objectID) {
  lockWrapper lock(m_plugInLock);
  const auto alias = m_aliasMap.find(objectID);
  if (alias != m_aliasMap.end()) objectID = alias->second;
  const auto it = m_deviceMap.find(objectID);
  return it != m_deviceMap.end() ? it->second : nullptr;
}

size_t ZelnarAudioPlugIn::unitServiceCount() {
  lockWrapper lock(m_plugInLock);
  return m_serviceMap.size();
}

ZelnarAudioPlugIn::TableSizes ZelnarAudioPlugIn::tableSizes() {
  lockWrapper lock(m_plugInLock);
  TableSizes sizes;
  sizes.unitIndexesHandedOut = m_unitIndexes.size();
  sizes.unitIndexesHeld = m_unitIndexes.size() - m_releasedUnitIndexes.size();
  sizes.aliases = m_aliasMap.size();
  sizes.devices = m_deviceMap.size();
  sizes.services = m_serviceMap.size();
  sizes.interests = m_interestMap.size();
  sizes.idRanges = m_idPool.size();
  sizes.customProperties = m_customPropertyInfoList.size();
  return sizes;
}

bool ZelnarAudioPlugIn::_acquireUnusedAudioObjectIDList(UInt32 count, std::vector<AudioObjectID>* outList) {
  if (count == 0 || outList == nullptr) return false;
  outList->clear();
  lockWrapper lock(m_plugInLock);
  AudioObjectID start = 4;
  for (const auto& [first, length] : m_idPool) {
    if (static_cast<std::uint64_t>(start) + count <= first) break;
    start = std::max<AudioObjectID>(start, first + length);
  }
  m_idPool[start] = count;
  for (UInt32 i = 0; i < count; ++i) outList->push_back(start + i);
  return true;
}

bool ZelnarAudioPlugIn::_acquireUnusedNonCAObjectID(AudioObjectID* outID) {
  if (outID == nullptr) return false;
  lockWrapper lock(m_plugInLock);
  UInt32 index = 1;
  while (m_unitIndexes.count(index) != 0) ++index;
  // The index lives in the ID's top byte: a 256th would wrap to ID 0. Once
  // every index has been handed out (units plugged in again and again),
  // one that no unit holds any more is handed out again.
  if (index > kMaximumUnitIndex) {
    if (m_releasedUnitIndexes.empty()) return false;
    index = *m_releasedUnitIndexes.begin();
    m_releasedUnitIndexes.erase(m_releasedUnitIndexes.begin());
  }
  m_unitIndexes.insert(index);
  *outID = index << 24;
  return true;
}

void ZelnarAudioPlugIn::_releaseUnitObjectID(AudioObjectID unitID) {
  const UInt32 index = unitID >> 24;
  if (index == 0 || (unitID & 0x00FFFFFF) != 0) return;
  lockWrapper lock(m_plugInLock);
  if (m_unitIndexes.count(index) != 0) m_releasedUnitIndexes.insert(index);
}

void ZelnarAudioPlugIn::_unregisterDevice(ZelnarAudioDevice* device) {
  lockWrapper lock(m_plugInLock);
  _removeRegistration(device);
  // A unit that took another unit's place answers to that one's ID: the
  // ID handed out to it is nobody's any more (the one it answers to goes
  // back when the unit is forgotten and no other unit holds it).
  for (AudioObjectID id : device->getRegisteredAudioObjectIDList()) {
    if (id != device->getAudioObjectID()) _releaseUnitObjectID(id);
  }
  device->uninitialize();
}

void ZelnarAudioPlugIn::_forgetDevice(ZelnarAudioDevice* device, bool currentIDUnused) {
  if (device == nullptr) return;
  lockWrapper lock(m_plugInLock);
  _unregisterDevice(device);
  if (currentIDUnused) _releaseUnitObjectID(device->getAudioObjectID());
}

void ZelnarAudioPlugIn::_requestObjectIDAndRegister(ZelnarAudioDevice* device) {
  if (device == nullptr || device->isSystemDevice() || device->isInitialized()) return;
  lockWrapper lock(m_plugInLock);
  AudioObjectID unitID = 0;
  if (!_acquireUnusedNonCAObjectID(&unitID)) return;
  ZelnarAudioDevice* system = nullptr;
  for (const auto& [id, d] : m_deviceMap) {
    if (d->isSystemDevice()) system = d;
  }
  const AudioObjectID systemID = system != nullptr ? system->getAudioObjectID() : kAudioObjectPlugInObject;
  if (!device->initialize({unitID}, systemID)) {
    // Nobody holds the ID.
    _releaseUnitObjectID(unitID);
    return;
  }
  if (device->getIOObjectID() != 0) m_serviceMap.emplace(device->getIOObjectID(), device);
  for (AudioObjectID id : device->getRelatedAudioObjectIDList()) m_aliasMap.emplace(id, systemID);
}

void ZelnarAudioPlugIn::_removeRegistration(ZelnarAudioDevice* device) {
  if (device->getIOObjectID() != 0) {
    const auto it = m_serviceMap.find(device->getIOObjectID());
    // An entry that another unit holds by now stays.
    if (it != m_serviceMap.end() && it->second == device) m_serviceMap.erase(it);
  }
  const auto interest = m_interestMap.find(device);
  if (interest != m_interestMap.end()) {
    IOObjectRelease(interest->second);
    m_interestMap.erase(interest);
  }
  // The IDs it answers to and the ones it was registered with (which a unit
  // that took another's place answers to no more).
  std::vector<AudioObjectID> ids = device->getRelatedAudioObjectIDList();
  const std::vector<AudioObjectID> registered = device->getRegisteredAudioObjectIDList();
  ids.insert(ids.end(), registered.begin(), registered.end());
  for (AudioObjectID id : ids) {
    // The owner's ID at the end of the list is the audio system's own.
    if (m_deviceMap.count(id) == 0) m_aliasMap.erase(id);
  }
}

void ZelnarAudioPlugIn::_swapDevice(ZelnarAudioDevice* oldDevice, ZelnarAudioDevice* newDevice) {
  if (oldDevice == nullptr || newDevice == nullptr) return;
  lockWrapper lock(m_plugInLock);
  if (!newDevice->initialize({newDevice->getAudioObjectID()}, kAudioObjectPlugInObject)) return;
  if (oldDevice->getIOObjectID() != 0) {
    // An entry that another unit holds by now stays.
    const auto it = m_serviceMap.find(oldDevice->getIOObjectID());
    if (it != m_serviceMap.end() && it->second == oldDevice) m_serviceMap.erase(it);
  }
  if (newDevice->getIOObjectID() != 0) m_serviceMap[newDevice->getIOObjectID()] = newDevice;
}

void ZelnarAudioPlugIn::_callMatchingHandlerForExistingDevice(ZelnarAudioDevice* device) {
  if (device == nullptr) return;
  const io_service_t service = device->getIOObjectID();
  {
    lockWrapper lock(m_plugInLock);
    _removeRegistration(device);
  }
  if (service == 0 || m_stopping) return;
  // The matching takes a reference of its caller's; the device keeps its
  // own. It runs on the plug-in's queue, after the ends of services queued
  // before it: a unit is built, and removed, on that queue alone.
  IOObjectRetain(service);
  dispatch_async(m_queue, [this, service] {
    if (m_stopping) {
      IOObjectRelease(service);
      return;
    }
    matchingHandler({service});
  });
}

void ZelnarAudioPlugIn::_afterMatching(std::function<void()> block) {
  if (!block || m_stopping) return;
  // Once the plug-in stops, no matching comes any more, nor what waits
  // for one (it may use the audio system, which goes after the queue).
  dispatch_async(m_queue, [this, block = std::move(block)] {
    if (!m_stopping) block();
  });
}

bool ZelnarAudioPlugIn::_addAndActivate(ZelnarAudioDevice* device) {
  if (_addDevice(device)) {
    device->activate();
    return true;
  }
  // The audio system refuses only a unit that left it for good meanwhile
  // (its service ended, or another unit took its place): that left every
  // table then, and its object goes with its last reference. It is not
  // removed again here, on the thread of its packet, beside the plug-in's
  // queue that removes units.
  return false;
}

// ---------------------------------------------------------------------------
// Delegate operations

void ZelnarAudioPlugIn::NotifyPropertyChanges(AudioObjectID objectID, const AudioObjectPropertyAddress* addresses,
                                              UInt32 count) {
  ZelnarDispatchQueue::SendNotifications(m_host, objectID, addresses, count);
}

OSStatus ZelnarAudioPlugIn::CopyFromStorage(CFStringRef key, CFPropertyListRef* outValue) {
  if (m_host == nullptr || m_host->CopyFromStorage == nullptr) return 0;
  return m_host->CopyFromStorage(m_host, key, outValue);
}

OSStatus ZelnarAudioPlugIn::WriteToStorage(CFStringRef key, CFPropertyListRef value) {
  if (m_host == nullptr || m_host->WriteToStorage == nullptr) return 0;
  return m_host->WriteToStorage(m_host, key, value);
}

OSStatus ZelnarAudioPlugIn::DeleteFromStorage(CFStringRef key) {
  if (m_host == nullptr || m_host->DeleteFromStorage == nullptr) return 0;
  return m_host->DeleteFromStorage(m_host, key);
}

void ZelnarAudioPlugIn::RequestDeviceConfigurationChange(AudioObjectID deviceID, UInt64 action, void* changeInfo) {
  if (m_host != nullptr && m_host->RequestDeviceConfigurationChange != nullptr)
    m_host->RequestDeviceConfigurationChange(m_host, deviceID, action, changeInfo);
}

// ---------------------------------------------------------------------------
// Property calls

bool ZelnarAudioPlugIn::hasProperty(AudioObjectID objectID, pid_t clientProcessID,
                                    const AudioObjectPropertyAddress* address) {
  if (address == nullptr) return false;
  if (IsAnyObjectSelector(address->mSelector)) return true;
  if (objectID == kAudioObjectPlugInObject) return IsOwnSelector(address->mSelector);
  ZelnarAudioDevice* device = _getDeviceGivenAudioDeviceID(objectID);
  return device != nullptr && device->hasProperty(objectID, clientProcessID, address);
}

bool ZelnarAudioPlugIn::isPropertySettable(AudioObjectID, pid_t, const AudioObjectPropertyAddress* address) {
  return address != nullptr && ZelnarIsSettableSelector(address->mSelector);
}

UInt32 ZelnarAudioPlugIn::getPropertyDataSize(AudioObjectID objectID, pid_t clientProcessID,
                                              const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                              const void* qualifierData) {
  if (address == nullptr) return 0;
  if (address->mSelector == kAudioObjectPropertyCustomPropertyInfoList) return customPropertyInfoCount() * kCustomInfoSize;
  if (const UInt32 fixed = FixedSize(address->mSelector)) return fixed;
  if (objectID == kAudioObjectPlugInObject) {
    if (address->mSelector != kAudioPlugInPropertyDeviceList) return 0;
    lockWrapper lock(m_plugInLock);
    UInt32 visible = 0;
    for (const auto& [id, device] : m_deviceMap) {
      if (!device->isHidden(true)) ++visible;
    }
    return visible * sizeof(AudioObjectID);
  }
  ZelnarAudioDevice* device = _getDeviceGivenAudioDeviceID(objectID);
  return device != nullptr ? device->getPropertyDataSize(objectID, clientProcessID, address, qualifierDataSize,
                                                         qualifierData)
                           : 0;
}

OSStatus ZelnarAudioPlugIn::getPropertyData(AudioObjectID objectID, pid_t clientProcessID,
                                            const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                            const void* qualifierData, UInt32 dataSize, UInt32* outDataSize,
                                            void* outData) {
  if (address == nullptr || outDataSize == nullptr) return kAudioHardwareUnspecifiedError;
  if (outData == nullptr && dataSize != 0) return kAudioHardwareUnspecifiedError;

  switch (address->mSelector) {
    case kAudioDevicePropertyConfigurationApplication:
      return ZelnarAudioPlugInWriteString(configAppBundleID(), dataSize, outDataSize, outData);
    case kAudioObjectPropertyCustomPropertyInfoList: {
      // As many whole entries as fit in the caller's buffer, in list order.
      lockWrapper lock(m_plugInLock);
      const std::size_t n = std::min<std::size_t>(dataSize / kCustomInfoSize, m_customPropertyInfoList.size());
      if (n > 0) std::memcpy(outData, m_customPropertyInfoList.data(), n * kCustomInfoSize);
      *outDataSize = static_cast<UInt32>(n * kCustomInfoSize);
      return kAudioHardwareNoError;
    }
    case kAudioObjectPropertyManufacturer:
      // Only an 8-byte request gets the name; any other size gets nothing.
      if (dataSize != sizeof(CFStringRef)) {
        *outDataSize = 0;
        return kAudioHardwareNoError;
      }
      return ZelnarAudioPlugInWriteString(CreateString(kZelnarManufacturerName), dataSize, outDataSize, outData);
    default:
      break;
  }

  if (objectID == kAudioObjectPlugInObject) {
    switch (address->mSelector) {
      case kAudioObjectPropertyBaseClass:
        return ZelnarAudioPlugInWriteUInt32(kAudioObjectClassID, dataSize, outDataSize, outData);
      case kAudioObjectPropertyClass:
        return ZelnarAudioPlugInWriteUInt32(kAudioPlugInClassID, dataSize, outDataSize, outData);
      case kAudioObjectPropertyOwner:
        return ZelnarAudioPlugInWriteUInt32(kAudioObjectUnknown, dataSize, outDataSize, outData);
      case kAudioPlugInPropertyDeviceList: {
        lockWrapper lock(m_plugInLock);
        UInt32 n = 0;
        for (const auto& [id, device] : m_deviceMap) {
          if (n >= dataSize / sizeof(AudioObjectID)) break;
          if (device->isHidden(true)) continue;
          std::memcpy(static_cast<UInt8*>(outData) + n * sizeof(AudioObjectID), &id, sizeof id);
          ++n;
        }
        *outDataSize = n * static_cast<UInt32>(sizeof(AudioObjectID));
        return kAudioHardwareNoError;
      }
      default:
        // Nothing is written: the size says so.
        *outDataSize = 0;
        return kAudioHardwareNoError;
    }
  }
  ZelnarAudioDevice* device = _getDeviceGivenAudioDeviceID(objectID);
  if (device == nullptr) {
    *outDataSize = 0;
    return kAudioHardwareNoError;
  }
  return device->getPropertyData(objectID, clientProcessID, address, qualifierDataSize, qualifierData, dataSize,
                                 outDataSize, outData);
}

OSStatus ZelnarAudioPlugIn::setPropertyData(AudioObjectID objectID, pid_t clientProcessID,
                                            const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                            const void* qualifierData, UInt32 dataSize, const void* data) {
  if (address == nullptr) return kAudioHardwareUnspecifiedError;
  ZelnarAudioDevice* device = _getDeviceGivenAudioDeviceID(objectID);
  if (device == nullptr) return kAudioHardwareBadObjectError;
  return device->setPropertyData(objectID, clientProcessID, address, qualifierDataSize, qualifierData, dataSize, data);
}

OSStatus ZelnarAudioPlugIn::RemoveDeviceClient(AudioObjectID, const AudioServerPlugInClientInfo*) {
  return kAudioHardwareNoError;
}

OSStatus ZelnarAudioPlugIn::AddDeviceClient(AudioObjectID, const AudioServerPlugInClientInfo*) {
  return kAudioHardwareNoError;
}

bool ZelnarAudioPlugIn::_registerCustomPropertyInfoGivenProperty(AudioObjectPropertySelector selector) {
  AudioServerPlugInCustomPropertyInfo info;
  if (!ZelnarCustomPropertyInfoForSelector(selector, &info)) return false;
  lockWrapper lock(m_plugInLock);
  m_customPropertyInfoList.push_back(info);
  return true;
}

CFStringRef ZelnarAudioPlugIn::configAppBundleID() { return CreateString(kZelnarOtherControlAppBundleID); }

UInt32 ZelnarAudioPlugIn::customPropertyInfoCount() {
  lockWrapper lock(m_plugInLock);
  return static_cast<UInt32>(m_customPropertyInfoList.size());
}

void ZelnarAudioPlugIn::_clearCustomPropertyInfoList() {
  lockWrapper lock(m_plugInLock);
  m_customPropertyInfoList.clear();
}

// ---------------------------------------------------------------------------
// Configuration and IO calls

OSStatus ZelnarAudioPlugIn::performDeviceConfigurationChange(AudioObjectID deviceID, UInt64 action, void* info) {
  ZelnarAudioDevice* device = _getDeviceGivenAudioDeviceID(deviceID);
  return device != nullptr ? device->performDeviceConfigurationChange(action, info) : kAudioHardwareUnspecifiedError;
}
OSStatus ZelnarAudioPlugIn::abortDeviceConfigurationChange(AudioObjectID deviceID, UInt64 action, void* info) {
  ZelnarAudioDevice* device = _getDeviceGivenAudioDeviceID(deviceID);
  return device != nullptr ? device->abortDeviceConfigurationChange(action, info) : kAudioHardwareUnspecifiedError;
}
OSStatus ZelnarAudioPlugIn::startIO(AudioObjectID deviceID, UInt32 clientID) {
  ZelnarAudioDevice* device = _getDeviceGivenAudioDeviceID(deviceID);
  return device != nullptr ? device->startIO(clientID) : kAudioHardwareUnspecifiedError;
}
OSStatus ZelnarAudioPlugIn::stopIO(AudioObjectID deviceID, UInt32 clientID) {
  ZelnarAudioDevice* device = _getDeviceGivenAudioDeviceID(deviceID);
  return device != nullptr ? device->stopIO(clientID) : kAudioHardwareUnspecifiedError;
}
OSStatus ZelnarAudioPlugIn::getZeroTimeStamp(AudioObjectID deviceID, UInt32 clientID, Float64* outSampleTime,
                                             UInt64* outHostTime, UInt64* outSeed) {
  ZelnarAudioDevice* device = _getDeviceGivenAudioDeviceID(deviceID);
  return device != nullptr ? device->getZeroTimeStamp(clientID, outSampleTime, outHostTime, outSeed)
                           : kAudioHardwareUnspecifiedError;
}
OSStatus ZelnarAudioPlugIn::willDoIOOperation(AudioObjectID deviceID, UInt32 clientID, UInt32 operationID,
                                              Boolean* outWillDo, Boolean* outWillDoInPlace) {
  ZelnarAudioDevice* device = _getDeviceGivenAudioDeviceID(deviceID);
  return device != nullptr ? device->willDoIOOperation(clientID, operationID, outWillDo, outWillDoInPlace)
                           : kAudioHardwareUnspecifiedError;
}
OSStatus ZelnarAudioPlugIn::beginIOOperation(AudioObjectID deviceID, UInt32 clientID, UInt32 operationID,
                                             UInt32 frameSize, const AudioServerPlugInIOCycleInfo* cycleInfo) {
  ZelnarAudioDevice* device = _getDeviceGivenAudioDeviceID(deviceID);
  return device != nullptr ? device->beginIOOperation(clientID, operationID, frameSize, cycleInfo)
                           : kAudioHardwareUnspecifiedError;
}
OSStatus ZelnarAudioPlugIn::doIOOperation(AudioObjectID deviceID, AudioObjectID streamID, UInt32 clientID,
                                          UInt32 operationID, UInt32 frameSize,
                                          const AudioServerPlugInIOCycleInfo* cycleInfo, void* mainBuffer,
                                          void* secondaryBuffer) {
  ZelnarAudioDevice* device = _getDeviceGivenAudioDeviceID(deviceID);
  return device != nullptr ? device->doIOOperation(streamID, clientID, operationID, frameSize, cycleInfo, mainBuffer,
                                                   secondaryBuffer)
                           : kAudioHardwareUnspecifiedError;
}
OSStatus ZelnarAudioPlugIn::endIOOperations(AudioObjectID deviceID, UInt32 clientID, UInt32 operationID,
                                            const AudioServerPlugInIOCycleInfo* cycleInfo) {
  ZelnarAudioDevice* device = _getDeviceGivenAudioDeviceID(deviceID);
  return device != nullptr ? device->endIOOperations(clientID, operationID, cycleInfo)
                           : kAudioHardwareUnspecifiedError;
}
