/*
 * Keeps the state shared by the plug-in's device objects: the IDs a device answers to, its service
 * and UID, its visibility, and a table of its standard controls. initialize fills the ID lists,
 * and property notices pass to the delegate only for IDs on the related list, so a device that is
 * not initialized normally stays silent. Controls are registered by object ID and scope, then
 * looked up in either direction. The master volume and mute notices use that table to find the
 * control they concern. Two further methods convert the output volume between decibels and the 0
 * to 1 scalar.
 */
#include "ZelnarAudioDevice.h"

#include <algorithm>
#include <cmath>

#include "ZelnarIOKitUtility.h"
#include "cf/CFString.h"
#include "ZelnarPropertySelectors.h"

namespace {
// The caller owns the string and must release it. Null means the service has no such property.
CFStringRef CopyServiceDeviceUID(UInt32 service) {
  CFStringRef uid = nullptr;
  if (ZelnarIOKitUtility::CreateCFStringProperty(service, CFSTR("Device UID"), &uid)) return uid;
  return nullptr;
}
}  // namespace

ZelnarAudioDevice::ZelnarAudioDevice(ZelnarPlugInDelegate* delegate, UInt32 service, UInt32 /*inputStreamChannels*/,
                                     UInt32 /*outputStreamChannels*/, const UnitRoleDescription& role, bool isSystem)
    : delegate_(delegate), service_(service), isSystem_(isSystem), role_(role) {
  deviceQueue_ = dispatch_queue_create("Device", DISPATCH_QUEUE_SERIAL);
  // The object keeps its own reference to its service for as long as it
  // lives, so the service's registry entry goes with the last object of it
  // once the unit has left.
  if (service != 0) {
    IOObjectRetain(service);
    // The plug-in compares this UID with that of an ended service to find the unit to remove, so a
    // device without one is not found that way.
    deviceUID_ = CopyServiceDeviceUID(service);
  }
}

// The plug-in's tables hold plain pointers to devices and nothing here takes them out, so a device
// must be unregistered before it is destroyed.
ZelnarAudioDevice::~ZelnarAudioDevice() {
  if (service_ != 0) IOObjectRelease(service_);
  if (deviceUID_ != nullptr) CFRelease(deviceUID_);
  if (deviceQueue_ != nullptr) dispatch_release(deviceQueue_);
}

bool ZelnarAudioDevice::initialize(const std::vector<AudioObjectID>& ids, AudioObjectID ownerID) {
  // A second call succeeds without looking at its arguments; new IDs need uninitialize first.
  if (initialized_) return true;
  {
    std::lock_guard<std::mutex> lock(relatedIDsLock_);
    relatedIDs_.clear();
    registeredIDs_.clear();
  }
  // With too few IDs, or when the derived class refuses them, both lists stay empty as cleared
  // above and the result is false.
  if (ids.size() >= getNumberOfAudioObjectIDsNecessary() && _assignAudioObjectIDList(ids)) {
    std::vector<AudioObjectID> related = ids;
    // The owner joins the related list so that notices on the owner's ID pass the check in
    // _notifyPropertyChanges. It stays out of registeredIDs_, whose IDs the plug-in hands back: ID
    // 0x01000000 with owner 2 gives related {0x01000000, 2} and registered {0x01000000}.
    related.push_back(ownerID);
    {
      std::lock_guard<std::mutex> lock(relatedIDsLock_);
      relatedIDs_ = std::move(related);
      registeredIDs_ = ids;
    }
    ownerObjectID_ = ownerID;
    initialized_ = true;
  }
  return isInitialized();
}

// audioObjectID_ is kept, as _forgetDevice still reads it afterwards. The registered IDs are lost
// here, so they must be fetched before this call.
bool ZelnarAudioDevice::uninitialize() {
  if (initialized_) {
    initialized_ = false;
    std::lock_guard<std::mutex> lock(relatedIDsLock_);
    relatedIDs_.clear();
    registeredIDs_.clear();
  }
  return !isInitialized();
}

bool ZelnarAudioDevice::setHidden(bool hidden) {
  // True only when the value changed; the exchange keeps two threads from both reporting the same
  // change.
  return hidden_.exchange(hidden) != hidden;
}

bool ZelnarAudioDevice::isHidden(bool ignoreExposure) {
  // The plug-in passes true both when it sizes and when it fills its device list, so the two agree
  // on exposed devices.
  if (ignoreExposure && exposedWhileHidden_) return false;
  return hidden_;
}

void ZelnarAudioDevice::setDisconnected() {
  // Only the call that turns the flag from 0 to 1 sends the notice.
  if (std::atomic_ref<UInt8>(role_.disconnected).exchange(1) != 0) return;
  const AudioObjectPropertyAddress address{kZelnarCustomProperty_UnitOffline, kAudioObjectPropertyScopeGlobal, 0};
  _notifyPropertyChanges(audioObjectID_, &address, 1);
}

bool ZelnarAudioDevice::_notifyPropertyChanges(AudioObjectID objectID, const AudioObjectPropertyAddress* addresses,
                                               UInt32 count) {
  {
    std::lock_guard<std::mutex> lock(relatedIDsLock_);
    if (std::find(relatedIDs_.begin(), relatedIDs_.end(), objectID) == relatedIDs_.end()) return false;
  }
  // The result tells whether the ID belongs to this device, so it is true even without a delegate.
  if (delegate_ != nullptr) delegate_->NotifyPropertyChanges(objectID, addresses, count);
  return true;
}

bool ZelnarAudioDevice::_notifyHierarchyChange(AudioObjectID objectID) {
  const AudioObjectPropertyAddress addresses[2] = {
      {kAudioObjectPropertyOwnedObjects, kAudioObjectPropertyScopeGlobal, 0},
      {kAudioPlugInPropertyDeviceList, kAudioObjectPropertyScopeGlobal, 0},
  };
  return _notifyPropertyChanges(objectID, addresses, 2);
}

CFStringRef ZelnarAudioDevice::routingModelUID() { return CFSTR("???"); }

AudioObjectID ZelnarAudioDevice::setAudioObjectID(AudioObjectID id) {
  std::lock_guard<std::mutex> lock(relatedIDsLock_);
  // The old ID goes and the new one is added at the end, so {A, owner} becomes {owner, B}.
  // registeredIDs_ keeps A, which lets the plug-in release it later.
  relatedIDs_.erase(std::remove(relatedIDs_.begin(), relatedIDs_.end(), audioObjectID_), relatedIDs_.end());
  relatedIDs_.push_back(id);
  audioObjectID_ = id;
  return audioObjectID_;
}

ZelnarAudioDeviceInfo ZelnarAudioDevice::getAudioDeviceInfo() {
  return ZelnarAudioDeviceInfo(audioObjectID_, cf::ToStdString(routingModelUID()), getNumberOfInputChannels(1),
                               getNumberOfOutputChannels(1), this);
}

void ZelnarAudioDevice::setOfflineDeviceUID(CFStringRef uid) {
  if (deviceUID_ != nullptr) CFRelease(deviceUID_);
  deviceUID_ = uid != nullptr ? CFStringCreateCopy(kCFAllocatorDefault, uid) : nullptr;
}

void ZelnarAudioDevice::_notifyPropertyChange(AudioObjectID objectID, const AudioObjectPropertyAddress& address) {
  _notifyPropertyChanges(objectID, &address, 1);
}

void ZelnarAudioDevice::_registerAudioControllerObjectInformation(AudioObjectID objectID,
                                                                  AudioObjectPropertyScope scope,
                                                                  _ZelnarAudioControllerObjectType kind,
                                                                  UInt32 element) {
  // Registering the same ID and scope again replaces the earlier entry.
  controllers_[{objectID, scope}] = _eElementAndObjectType{element, kind};
}

bool ZelnarAudioDevice::_getSpecificAudioControllerObjectInformation(AudioObjectID objectID,
                                                                     AudioObjectPropertyScope scope,
                                                                     _ZelnarAudioControllerObjectType* outKind,
                                                                     UInt32* outElement) {
  const auto it = controllers_.find({objectID, scope});
  // On a miss the outputs are left untouched.
  if (it == controllers_.end()) return false;
  if (outKind != nullptr) *outKind = it->second.kind;
  if (outElement != nullptr) *outElement = it->second.element;
  return true;
}

bool ZelnarAudioDevice::_getAudioControllerObjectInformation(AudioObjectID objectID,
                                                             _ZelnarAudioControllerObjectType* outKind,
                                                             UInt32* outElement) {
  // An ID registered under several scopes yields the first match in this order, so an input entry
  // wins over a global one.
  for (AudioObjectPropertyScope scope : {kAudioObjectPropertyScopeInput, kAudioObjectPropertyScopePlayThrough,
                                         kAudioObjectPropertyScopeOutput, kAudioObjectPropertyScopeGlobal}) {
    if (_getSpecificAudioControllerObjectInformation(objectID, scope, outKind, outElement)) return true;
  }
  return false;
}

AudioObjectPropertyScope ZelnarAudioDevice::_getScopeOfAudioControllerObjectType(
    _ZelnarAudioControllerObjectType kind) {
  switch (kind) {
    case OutLev:
    case OutMute:
      return kAudioObjectPropertyScopeOutput;
    case InGain:
    case In48V:
    case InPhase:
    case InHPF:
    case InType:
      return kAudioObjectPropertyScopeInput;
    default:
      return kAudioObjectPropertyScopeGlobal;
  }
}

bool ZelnarAudioDevice::_getAudioControllerObjectID(_ZelnarAudioControllerObjectType kind, UInt32 element,
                                                    AudioObjectID* outObjectID) {
  // The map is sorted by object ID, then scope, so among equal kinds and elements the lowest ID
  // wins.
  for (const auto& [key, value] : controllers_) {
    if (value.kind == kind && value.element == element) {
      if (outObjectID != nullptr) *outObjectID = key.first;
      return true;
    }
  }
  return false;
}

bool ZelnarAudioDevice::_getAudioControllerObjectIDAt(UInt32 index, AudioObjectID* outObjectID,
                                                      AudioObjectPropertyScope scope) {
  if (index >= controllers_.size()) return false;
  UInt32 matched = 0;
  // The index counts matching entries only. With 10 output, 11 input and 12 output, index 1 in
  // output scope gives 12, and index 2 finds nothing.
  for (const auto& [key, value] : controllers_) {
    if (scope == kAudioObjectPropertyScopeWildcard || scope == kAudioObjectPropertyScopeGlobal ||
        scope == key.second) {
      if (matched == index) {
        if (outObjectID != nullptr) *outObjectID = key.first;
        return true;
      }
      ++matched;
    }
  }
  return false;
}

namespace {
// 20 * log10(1/16): the curve puts the minimum volume at 1/16.
constexpr double kVolumeCurveK = -24.082399653118497;
}  // namespace

Float32 ZelnarAudioDevice::_volumeInScalar(Float32 decibels) {
  const Float32 minimum = _minimumOutputVolume();
  // The curve itself ends at 1/16 here, so the exact minimum is mapped to 0 separately.
  if (decibels == minimum) return 0.0f;
  if (decibels < minimum) decibels = minimum;
  const Float32 gain = static_cast<Float32>(std::pow(10.0, decibels / 20.0));
  const Float32 exponent = static_cast<Float32>(minimum / kVolumeCurveK);
  // With a minimum of -64 dB the exponent is about 2.66, so -32 dB, a gain of about 0.025, becomes
  // 0.25.
  return static_cast<Float32>(std::pow(gain, 1.0f / exponent));
}

Float32 ZelnarAudioDevice::_volumeInDecibel(Float32 scalar) {
  const Float32 minimum = _minimumOutputVolume();
  if (scalar == 1.0f) return 0.0f;
  if (scalar == 0.0f) return minimum;
  const Float32 exponent = static_cast<Float32>(minimum / kVolumeCurveK);
  const Float32 r = 20.0f * std::log10(std::pow(scalar, exponent));
  // Scalars under 1/16 fall below the range: with a minimum of -64 dB, 0.03 works out near -81 dB
  // and is raised to -64, while 0.25 gives -32.
  return std::max(r, minimum);
}

void ZelnarAudioDevice::_notifyCoreAudioMasterVolumeChange() {
  AudioObjectID control = 0;
  if (!_getAudioControllerObjectID(OutLev, 0, &control) || delegate_ == nullptr) return;
  const AudioObjectPropertyAddress addresses[2] = {
      {kAudioLevelControlPropertyDecibelValue, kAudioObjectPropertyScopeOutput, 0},
      {kAudioLevelControlPropertyScalarValue, kAudioObjectPropertyScopeOutput, 0},
  };
  // Sent straight to the delegate, since a control's ID need not be on the related list. Decibel
  // and scalar are two views of one level, so both are announced.
  delegate_->NotifyPropertyChanges(control, addresses, 2);
}

void ZelnarAudioDevice::_notifyCoreAudioMasterMuteChange() {
  AudioObjectID control = 0;
  // Without a registered mute control for element 0 there is no object to announce, and nothing is
  // sent.
  if (!_getAudioControllerObjectID(OutMute, 0, &control) || delegate_ == nullptr) return;
  const AudioObjectPropertyAddress address{kAudioBooleanControlPropertyValue, kAudioObjectPropertyScopeOutput, 0};
  delegate_->NotifyPropertyChanges(control, &address, 1);
}
