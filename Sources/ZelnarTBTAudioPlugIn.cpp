#include "ZelnarTBTAudioPlugIn.h"

#include <mutex>

#include "Quorinth2AudioSystem.h"
#include "ZelnarCustomPropertyTable.h"
#include "ZelnarLock.h"
#include "ZelnarSharedConstants.h"

namespace {
// Constant-initialised, so it is usable for as long as the instance lives
// (the instance is destroyed at process exit).
constinit std::mutex gInstanceMutex;
}  // namespace

ZelnarTBTAudioPlugIn* ZelnarTBTAudioPlugIn::m_spInstance = nullptr;

ZelnarTBTAudioPlugIn* ZelnarTBTAudioPlugIn::Instance() {
  std::lock_guard<std::mutex> guard(gInstanceMutex);
  if (m_spInstance == nullptr) m_spInstance = new ZelnarTBTAudioPlugIn();
  return m_spInstance;
}

ZelnarTBTAudioPlugIn::ZelnarTBTAudioPlugIn() { ZelnarDeviceOwner::SetCurrent(this); }

ZelnarTBTAudioPlugIn::~ZelnarTBTAudioPlugIn() {
  // The matchings and what follows them on the plug-in's queue use the
  // audio system: they end before it goes.
  _stopQueuedWork();
  _uninitializeQuorinthThunderboltAudioSystem();
  if (ZelnarDeviceOwner::Current() == this) ZelnarDeviceOwner::SetCurrent(nullptr);
  // The next Instance() must not hand out a destroyed object.
  std::lock_guard<std::mutex> guard(gInstanceMutex);
  if (m_spInstance == this) m_spInstance = nullptr;
}

void ZelnarTBTAudioPlugIn::Initialize(AudioServerPlugInHostRef host) {
  ZelnarAudioPlugIn::Initialize(host);
  _registerCustomProperties();
  _initializeQuorinthThunderboltAudioSystem();
}

void ZelnarTBTAudioPlugIn::_registerCustomProperties() {
  // A repeated Initialize registers afresh instead of growing the list.
  _clearCustomPropertyInfoList();
  for (int pass = 0; pass < kZelnarCustomPropertyRegistrationPasses; ++pass) {
    for (AudioObjectPropertySelector selector : ZelnarCustomPropertyRegistrationSequence()) {
      _registerCustomPropertyInfoGivenProperty(selector);
    }
  }
}

void ZelnarTBTAudioPlugIn::_initializeQuorinthThunderboltAudioSystem() {
  // A repeated Initialize keeps the one audio system: a second one would be
  // a second device with the same units, and the first would leak.
  if (m_audioSystem != nullptr) return;
  m_audioSystem = new Quorinth2AudioSystem(this);
  std::vector<AudioObjectID> ids;
  if (!_acquireUnusedAudioObjectIDList(m_audioSystem->getNumberOfAudioObjectIDsNecessary(), &ids)) return;
  if (!m_audioSystem->initialize(ids, kAudioObjectPlugInObject)) return;
  lockWrapper lock(m_plugInLock);
  m_deviceMap[m_audioSystem->getAudioObjectID()] = m_audioSystem;
  for (AudioObjectID id : m_audioSystem->getRelatedAudioObjectIDList())
    m_aliasMap.emplace(id, m_audioSystem->getAudioObjectID());
}

void ZelnarTBTAudioPlugIn::_uninitializeQuorinthThunderboltAudioSystem() {
  if (m_audioSystem == nullptr) return;
  m_audioSystem->uninitialize();
  {
    lockWrapper lock(m_plugInLock);
    m_deviceMap.erase(m_audioSystem->getAudioObjectID());
  }
  delete m_audioSystem;
  m_audioSystem = nullptr;
}

OSStatus ZelnarTBTAudioPlugIn::AddDeviceClient(AudioObjectID, const AudioServerPlugInClientInfo* clientInfo) {
  if (m_audioSystem != nullptr) m_audioSystem->addDeviceClient(clientInfo);
  return kAudioHardwareNoError;
}

OSStatus ZelnarTBTAudioPlugIn::RemoveDeviceClient(AudioObjectID, const AudioServerPlugInClientInfo* clientInfo) {
  if (m_audioSystem != nullptr) m_audioSystem->removeDeviceClient(clientInfo);
  return kAudioHardwareNoError;
}

CFStringRef ZelnarTBTAudioPlugIn::configAppBundleID() {
  if (m_audioSystem != nullptr) {
    if (CFStringRef id = m_audioSystem->configAppBundleID()) return CFStringCreateCopy(kCFAllocatorDefault, id);
  }
  return CFStringCreateWithCString(kCFAllocatorDefault, kZelnarOtherControlAppBundleID, kCFStringEncodingUTF8);
}

IOReturn ZelnarTBTAudioPlugIn::_installRemovalHandler(ZelnarAudioDevice* device) {
  return ZelnarAudioPlugIn::_installRemovalHandler(device);
}

bool ZelnarTBTAudioPlugIn::_addDevice(ZelnarAudioDevice* device) {
  return m_audioSystem != nullptr && m_audioSystem->addDevice(device, false);
}

bool ZelnarTBTAudioPlugIn::_removeDevice(ZelnarAudioDevice* device) {
  if (device == nullptr || m_audioSystem == nullptr) return false;
  m_audioSystem->setDisconnected(device);
  if (m_audioSystem->removeDevice(device, true)) _unregisterDevice(device);
  // A unit still being built is in none of the system's lists: it goes
  // here; a listed one stays as a placeholder or goes with the last unit.
  m_audioSystem->deleteUnlistedDevice(device);
  m_audioSystem->deleteDevicesIfAllOffline();
  return true;
}

UnitRef ZelnarTBTAudioPlugIn::_referenceDevice(ZelnarAudioDevice* device) {
  return m_audioSystem != nullptr ? m_audioSystem->referenceUnit(device) : UnitRef();
}

const char* ZelnarTBTAudioPlugIn::_getAudioDriverBaseClassName() { return kAudioDriverBaseClassName; }

ZelnarAudioDevice* ZelnarTBTAudioPlugIn::_createAudioDevice(AudioServerPlugInHostRef host, io_service_t service) {
  return m_audioSystem != nullptr ? m_audioSystem->createAudioDevice(host, service) : nullptr;
}
