#include "ZelnarAudioPlugIn.h"

#include <algorithm>
#include <cstring>

#include "ZelnarCustomPropertyTable.h"
#include "ZelnarLock.h"
#include "ZelnarSharedConstants.h"

namespace {

constexpr UInt32 kCustomInfoSize = sizeof(AudioServerPlugInCustomPropertyInfo);

// Selectors the plug-in object answers on any object ID.
bool IsAnyObjectSelector(AudioObjectPropertySelector selector) {
  return selector == kAudioObjectPropertyCustomPropertyInfoList || selector == kAudioObjectPropertyManufacturer ||
         selector == kAudioDevicePropertyConfigurationApplication;
}

// Selectors the plug-in object answers for itself (object 1).
bool IsOwnSelector(AudioObjectPropertySelector selector) {
  switch (selector) {
    case kAudioObjectPropertyBaseClass:
    case kAudioObjectPropertyClass:
    case kAudioObjectPropertyOwner:
    case kAudioPlugInPropertyDeviceList:
    case kAudioObjectPropertyOwnedObjects:
    case kAudioPlugInPropertyBundleID:
      return true;
    default:
      return false;
  }
}

OSStatus WriteUInt32(UInt32 value, UInt32 dataSize, UInt32* outDataSize, void* outData) {
  if (dataSize < sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
  std::memcpy(outData, &value, sizeof(value));
  *outDataSize = sizeof(value);
  return kAudioHardwareNoError;
}

// Hands a new string reference (owned by the caller) out in an 8-byte datum.
OSStatus WriteString(CFStringRef string, UInt32 dataSize, UInt32* outDataSize, void* outData) {
  if (dataSize < sizeof(CFStringRef)) {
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

ZelnarAudioPlugIn::ZelnarAudioPlugIn() { ZelnarInitRecursiveMutex(&m_plugInLock); }

ZelnarAudioPlugIn::~ZelnarAudioPlugIn() { pthread_mutex_destroy(&m_plugInLock); }

void ZelnarAudioPlugIn::Initialize(AudioServerPlugInHostRef host) {
  lockWrapper lock(m_plugInLock);
  m_host = host;
}

void ZelnarAudioPlugIn::startDeviceListener() {}

void ZelnarAudioPlugIn::stopDeviceListener() {}

bool ZelnarAudioPlugIn::hasProperty(AudioObjectID objectID, pid_t, const AudioObjectPropertyAddress* address) {
  if (address == nullptr) return false;
  if (IsAnyObjectSelector(address->mSelector)) return true;
  return objectID == kAudioObjectPlugInObject && IsOwnSelector(address->mSelector);
}

bool ZelnarAudioPlugIn::isPropertySettable(AudioObjectID, pid_t, const AudioObjectPropertyAddress* address) {
  return address != nullptr && ZelnarIsSettableSelector(address->mSelector);
}

UInt32 ZelnarAudioPlugIn::getPropertyDataSize(AudioObjectID objectID, pid_t, const AudioObjectPropertyAddress* address,
                                              UInt32, const void*) {
  if (address == nullptr) return 0;
  switch (address->mSelector) {
    case kAudioObjectPropertyCustomPropertyInfoList:
      return customPropertyInfoCount() * kCustomInfoSize;
    case kAudioObjectPropertyManufacturer:
    case kAudioDevicePropertyConfigurationApplication:
      return sizeof(CFStringRef);
    default:
      break;
  }
  if (objectID != kAudioObjectPlugInObject) return 0;
  switch (address->mSelector) {
    case kAudioObjectPropertyBaseClass:
    case kAudioObjectPropertyClass:
    case kAudioObjectPropertyOwner:
      return sizeof(UInt32);
    case kAudioPlugInPropertyBundleID:
      return sizeof(CFStringRef);
    case kAudioPlugInPropertyDeviceList:
    case kAudioObjectPropertyOwnedObjects:
      return 0;  // no devices yet
    default:
      return 0;
  }
}

OSStatus ZelnarAudioPlugIn::getPropertyData(AudioObjectID objectID, pid_t, const AudioObjectPropertyAddress* address,
                                            UInt32, const void*, UInt32 dataSize, UInt32* outDataSize, void* outData) {
  if (address == nullptr || outDataSize == nullptr) return kAudioHardwareUnspecifiedError;
  if (outData == nullptr && dataSize != 0) return kAudioHardwareUnspecifiedError;

  switch (address->mSelector) {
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
      return WriteString(CreateString(kZelnarManufacturerName), dataSize, outDataSize, outData);
    case kAudioDevicePropertyConfigurationApplication:
      if (dataSize < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
      return WriteString(configAppBundleID(), dataSize, outDataSize, outData);
    default:
      break;
  }

  if (objectID != kAudioObjectPlugInObject) return kAudioHardwareUnknownPropertyError;
  switch (address->mSelector) {
    case kAudioObjectPropertyBaseClass:
      return WriteUInt32(kAudioObjectClassID, dataSize, outDataSize, outData);
    case kAudioObjectPropertyClass:
      return WriteUInt32(kAudioPlugInClassID, dataSize, outDataSize, outData);
    case kAudioObjectPropertyOwner:
      return WriteUInt32(kAudioObjectUnknown, dataSize, outDataSize, outData);
    case kAudioPlugInPropertyBundleID:
      if (dataSize < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
      return WriteString(CreateString(kZelnarPlugInBundleID), dataSize, outDataSize, outData);
    case kAudioPlugInPropertyDeviceList:
    case kAudioObjectPropertyOwnedObjects:
      *outDataSize = 0;  // no devices yet
      return kAudioHardwareNoError;
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

OSStatus ZelnarAudioPlugIn::setPropertyData(AudioObjectID objectID, pid_t clientProcessID,
                                            const AudioObjectPropertyAddress* address, UInt32, const void*, UInt32,
                                            const void*) {
  if (address == nullptr) return kAudioHardwareUnspecifiedError;
  // The plug-in object's own properties are read-only; nothing else is
  // served yet.
  if (hasProperty(objectID, clientProcessID, address)) return kAudioHardwareIllegalOperationError;
  return kAudioHardwareUnknownPropertyError;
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

// No device serves any ID yet: every configuration and IO call answers
// 'what', as for an object ID that no device serves.
OSStatus ZelnarAudioPlugIn::performDeviceConfigurationChange(AudioObjectID, UInt64, void*) {
  return kAudioHardwareUnspecifiedError;
}
OSStatus ZelnarAudioPlugIn::abortDeviceConfigurationChange(AudioObjectID, UInt64, void*) {
  return kAudioHardwareUnspecifiedError;
}
OSStatus ZelnarAudioPlugIn::startIO(AudioObjectID, UInt32) { return kAudioHardwareUnspecifiedError; }
OSStatus ZelnarAudioPlugIn::stopIO(AudioObjectID, UInt32) { return kAudioHardwareUnspecifiedError; }
OSStatus ZelnarAudioPlugIn::getZeroTimeStamp(AudioObjectID, UInt32, Float64*, UInt64*, UInt64*) {
  return kAudioHardwareUnspecifiedError;
}
OSStatus ZelnarAudioPlugIn::willDoIOOperation(AudioObjectID, UInt32, UInt32, Boolean*, Boolean*) {
  return kAudioHardwareUnspecifiedError;
}
OSStatus ZelnarAudioPlugIn::beginIOOperation(AudioObjectID, UInt32, UInt32, UInt32,
                                             const AudioServerPlugInIOCycleInfo*) {
  return kAudioHardwareUnspecifiedError;
}
OSStatus ZelnarAudioPlugIn::doIOOperation(AudioObjectID, AudioObjectID, UInt32, UInt32, UInt32,
                                          const AudioServerPlugInIOCycleInfo*, void*, void*) {
  return kAudioHardwareUnspecifiedError;
}
OSStatus ZelnarAudioPlugIn::endIOOperations(AudioObjectID, UInt32, UInt32, const AudioServerPlugInIOCycleInfo*) {
  return kAudioHardwareUnspecifiedError;
}
