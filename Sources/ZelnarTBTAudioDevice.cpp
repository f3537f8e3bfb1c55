/*
 * Holds the state that Thunderbolt units share and passes changes on to the hardware, the host and
 * the audio system. A setter compares the new value with the stored one, stores it, and sends it
 * through getCommand when its origin calls for that; a unit without a command set still keeps the
 * value. Property calls are first checked against the unit's own object ID, then go to the _device
 * handlers, whose defaults fall back on the custom-property ones. The audio system is looked up
 * through the current owner at each use and may be absent.
 */
#include "ZelnarTBTAudioDevice.h"

#include <cstring>

#include "Quorinth2AudioSystem.h"
#include "ZelnarIOKitUtility.h"
#include "ZelnarDeviceOwner.h"
#include "ZelnarPropertySelectors.h"

std::atomic<int> ZelnarTBTAudioDevice::sInstances{0};

namespace {
// Reported as the unit's class, while its base class is answered as the plain kAudioObjectClassID.
constexpr AudioClassID kUnitClassID = FourCC("APCp");
}  // namespace

ZelnarTBTAudioDevice::ZelnarTBTAudioDevice(ZelnarPlugInDelegate* delegate, UInt32 service, UInt32 inputStreamChannels,
                                           UInt32 outputStreamChannels, const UnitRoleDescription& role,
                                           bool /*unused*/)
    : ZelnarAudioDevice(delegate, service, inputStreamChannels, outputStreamChannels, role, false) {
  // Paired with the decrement in the destructor, so liveInstances() counts the units that exist
  // now.
  ++sInstances;
}

ZelnarTBTAudioDevice::~ZelnarTBTAudioDevice() { --sInstances; }

// The constructor doesn't call this: _resetRouting is virtual, and during base construction it
// would run this class's empty version instead of the concrete unit's.
void ZelnarTBTAudioDevice::_initializeZelnarTBTAudioDevice() {
  hidden_ = true;
  // With no rate known, the first real index given to setSampleRate counts as a change even
  // without force.
  sampleRateIndex_ = kSampleRateNone;
  powerSwitchReport_ = false;
  popupEnabled_ = true;
  autoLaunch_ = true;
  identify_ = false;
  wordClockTermination_ = true;
  _resetRouting(true, 0, true);
  _resetRouting(false, 0, true);
  overHold_ = 1;
  peakHold_ = 1;
  // Cleared first so that a second initialization doesn't list the rates twice. Each rate is a
  // range whose minimum equals its maximum, which offers discrete rates and nothing in between.
  availableSampleRates_.clear();
  for (Float64 rate : {44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0}) {
    availableSampleRates_.push_back(AudioValueRange{rate, rate});
  }
  mapped_ = false;
  ringSize_ = 8192;
}

// The caller owns the returned dictionary. Without a model name it comes back empty, and the UID
// is left out too. A subclass can add its own settings to what this returns only if it treats the
// dictionary as mutable.
CFDictionaryRef ZelnarTBTAudioDevice::storeCreate() {
  CFMutableDictionaryRef dict = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                          &kCFTypeDictionaryValueCallBacks);
  CFStringRef model = createModelName();
  if (model == nullptr) return dict;
  CFDictionarySetValue(dict, CFSTR("Model Name"), model);
  CFRelease(model);
  if (deviceUID_ != nullptr) CFDictionarySetValue(dict, CFSTR("Device UID"), deviceUID_);
  return dict;
}

// False means either that the unit has no command set or that the command itself reported failure.
bool ZelnarTBTAudioDevice::enableTimeStamp(bool on) {
  ZelnarTBTCommand* command = getCommand();
  return command != nullptr && command->enableTimeStamp(on);
}

void ZelnarTBTAudioDevice::clearDMABuffer() {
  // The pointer is loaded once, so the null test and the memset see the same ring. The size is
  // frames times channels times 4 bytes per sample: 8192 frames of 8 channels clear 262144 bytes.
  // Both rings must stay mapped while this runs, as no lock is taken here.
  if (void* record = recordRing_.load()) std::memset(record, 0, size_t(ringSize_) * getNumberOfInputChannels(0) * 4);
  if (void* playback = playbackRing_.load())
    std::memset(playback, 0, size_t(ringSize_) * getNumberOfOutputChannels(0) * 4);
}

bool ZelnarTBTAudioDevice::setMultiUnitSyncPauses(UInt8 pauses) {
  ZelnarTBTCommand* command = getCommand();
  return command != nullptr && command->_setMultiUnitSyncPauses(pauses);
}

bool ZelnarTBTAudioDevice::isFurtherFromMac(ZelnarTBTAudioDevice* other) {
  if (other == nullptr) return false;
  return Thunderbolt::isFurtherFromMac(getThunderboltSwitchObject(), other->getThunderboltSwitchObject());
}

bool ZelnarTBTAudioDevice::isCloserToMac(ZelnarTBTAudioDevice* a, ZelnarTBTAudioDevice* b) {
  return !Thunderbolt::isFurtherFromMac(a->getThunderboltSwitchObject(), b->getThunderboltSwitchObject());
}

// Only records the index and sends nothing to the unit. The result tells whether it was taken as a
// change: an equal index gives false unless force is set, in which case it is stored again and
// reported as true.
bool ZelnarTBTAudioDevice::setSampleRate(UInt32 rateIndex, bool force) {
  if (!force && rateIndex == sampleRateIndex_) return false;
  sampleRateIndex_ = rateIndex;
  return true;
}

bool ZelnarTBTAudioDevice::setMeterHold(_CommonMeterHold* held, _CommonMeterHold mode, bool fromHardware,
                                        MeterHoldSender send, AudioObjectPropertySelector selector) {
  // Stopping here keeps an unchanged mode from causing another packet or host notification; it
  // still counts as success.
  if (mode == *held) return true;
  *held = mode;
  // A mode that came from the unit isn't sent back to it. The host is told in both cases, also
  // when there is no command set.
  if (!fromHardware) {
    if (ZelnarTBTCommand* command = getCommand()) (command->*send)(mode);
  }
  _notifyPropertyChange(audioObjectID_, {selector, kAudioObjectPropertyScopeGlobal, 0});
  return true;
}

bool ZelnarTBTAudioDevice::setMeterPeakHold(_CommonMeterHold mode, int, bool fromHardware) {
  return setMeterHold(&peakHold_, mode, fromHardware, &ZelnarTBTCommand::setMeterPeakHold, kZelnarCustomProperty_PeakHoldMode);
}

bool ZelnarTBTAudioDevice::setMeterOverHold(_CommonMeterHold mode, int, bool fromHardware) {
  return setMeterHold(&overHold_, mode, fromHardware, &ZelnarTBTCommand::setMeterOverHold, kZelnarCustomProperty_OverHoldMode);
}

// Reached both from settings and from packetFromHardwareArrived. The early return ends the
// exchange when the unit reports a state that is already stored.
bool ZelnarTBTAudioDevice::_setIdentify(bool on, int, bool fromHardware) {
  if (on == identify_) return true;
  identify_ = on;
  // The same state is readable under the standard selector and the custom one, so both are
  // announced in one call; leaving one out would keep its listeners on the old value.
  const AudioObjectPropertyAddress addresses[2] = {
      {kAudioObjectPropertyIdentify, kAudioObjectPropertyScopeGlobal, 0},
      {kZelnarCustomProperty_Identify, kAudioObjectPropertyScopeGlobal, 0},
  };
  _notifyPropertyChanges(audioObjectID_, addresses, 2);
  if (!fromHardware) {
    if (ZelnarTBTCommand* command = getCommand()) command->setIdentify(on);
  }
  return true;
}

bool ZelnarTBTAudioDevice::_setWordClockInputTermination(bool on, int, _eChangeContext context) {
  // Taken before the store below, since afterwards the old value is gone and both rules would see
  // no change.
  const bool changed = on != wordClockTermination_;
  wordClockTermination_ = on;
  if (needToSetHardware(context, changed)) {
    if (ZelnarTBTCommand* command = getCommand()) command->setWordClockInputTermination(on);
  }
  updateDirtyFlag(context, changed);
  // Sent even when the value is unchanged, after the new value is stored, so the system reads the
  // current setting if it asks this unit.
  if (Quorinth2AudioSystem* system = getSystem()) system->terminationSettingNotification(this);
  return true;
}

void ZelnarTBTAudioDevice::reconfigureRole(const UnitRoleDescription* role) {
  if (role == nullptr) return;
  role_.multiUnit = role->multiUnit;
  // Stored atomically, unlike its two neighbours, so that another thread loading the flag through
  // atomic_ref races with nothing. Any other access that can overlap this store must be atomic as
  // well.
  std::atomic_ref<UInt8>(role_.disconnected).store(role->disconnected);
  role_.master = role->master;
}

OSStatus ZelnarTBTAudioDevice::packetFromHardwareArrived(const _Quorinth2DriverCommandPacket* packet) {
  // Identify is the one property handled here; other packets and null are ignored with success. A
  // packet without data reads as off, and the final true marks the change as coming from the unit
  // so it isn't echoed.
  if (packet != nullptr && packet->deviceProperty == static_cast<UInt8>(_MarivaneIO2DeviceProperty::Identify)) {
    _setIdentify(packet->dataLength > 0 && packet->data[0] != 0, 0, true);
  }
  return 0;
}

bool ZelnarTBTAudioDevice::needToSetHardware(_eChangeContext context, bool changed) {
  return ChangeContextNeedsHardwareSend(context, changed);
}

void ZelnarTBTAudioDevice::updateDirtyFlag(_eChangeContext context, bool changed) {
  // This only ever sets the mark: a context or an unchanged value that doesn't count leaves an
  // earlier mark standing.
  if (ChangeContextMarksSnapshotDirty(context, changed)) setSnapshotDirty(true);
}

// Gives null while no owner is current or the owner has no system, so callers test the result at
// each use.
Quorinth2AudioSystem* ZelnarTBTAudioDevice::getSystem() {
  ZelnarDeviceOwner* owner = ZelnarDeviceOwner::Current();
  return owner != nullptr ? owner->getAudioSystem() : nullptr;
}

void ZelnarTBTAudioDevice::setSnapshotDirty(bool dirty) {
  if (Quorinth2AudioSystem* system = getSystem()) system->setSnapshotDirty(dirty);
}

bool ZelnarTBTAudioDevice::_getAudioControllerObjectID(_ZelnarAudioControllerObjectType kind, UInt32 element,
                                                       AudioObjectID* outObjectID) {
  Quorinth2AudioSystem* system = getSystem();
  return system != nullptr && system->_getAudioControllerObjectID(kind, element, outObjectID);
}

char ZelnarTBTAudioDevice::_getPrefix() {
  // The cast turns an unsigned 0xFFFFFFFF into -1, which then falls back to 'A' as a missing
  // delegate does. Index 2 gives 'C'.
  const SInt32 index = delegate_ != nullptr ? static_cast<SInt32>(delegate_->indexOfUnit(audioObjectID_)) : 0;
  return index < 0 ? 'A' : static_cast<char>('A' + index);
}

void ZelnarTBTAudioDevice::_notifyStandardInputControlChange(UInt32 control, UInt32 channel, UInt32 value) {
  if (delegate_ == nullptr) return;
  const SInt32 index = static_cast<SInt32>(delegate_->indexOfUnit(audioObjectID_));
  if (index < 0) return;
  // Turns the unit's own channel into one counted across the chain by skipping the inputs of the
  // units before it. With 8 inputs per unit, channel 3 of the unit at index 1 becomes 3 + 1 * 8 =
  // 11. This assumes that the preceding units have as many inputs as this one.
  delegate_->_notifyStandardInputControlChange(control, channel + UInt32(index) * getNumberOfInputChannels(1),
                                               value);
}

Boolean ZelnarTBTAudioDevice::hasProperty(AudioObjectID objectID, pid_t clientPID,
                                          const AudioObjectPropertyAddress* address) {
  if (objectID != audioObjectID_ || address == nullptr) return false;
  return _deviceHasProperty(objectID, clientPID, address);
}

UInt32 ZelnarTBTAudioDevice::getPropertyDataSize(AudioObjectID objectID, pid_t clientPID,
                                                 const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                                 const void* qualifier) {
  if (objectID != audioObjectID_ || address == nullptr) return 0;
  return _deviceGetPropertyDataSize(objectID, clientPID, address, qualifierSize, qualifier);
}

OSStatus ZelnarTBTAudioDevice::getPropertyData(AudioObjectID objectID, pid_t clientPID,
                                               const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                               const void* qualifier, UInt32 dataSize, UInt32* outSize,
                                               void* outData) {
  if (objectID != audioObjectID_ || address == nullptr) {
    // A call for another object succeeds with no data; the zero size is what tells the caller that
    // outData wasn't written.
    if (outSize != nullptr) *outSize = 0;
    return 0;
  }
  return _deviceGetPropertyData(objectID, clientPID, address, qualifierSize, qualifier, dataSize, outSize, outData);
}

OSStatus ZelnarTBTAudioDevice::setPropertyData(AudioObjectID objectID, pid_t clientPID,
                                               const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                               const void* qualifier, UInt32 dataSize, const void* data) {
  if (objectID != audioObjectID_ || address == nullptr) return 0;
  return _deviceSetPropertyData(objectID, clientPID, address, qualifierSize, qualifier, dataSize, data);
}

OSStatus ZelnarTBTAudioDevice::_deviceGetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                                      const AudioObjectPropertyAddress* address,
                                                      UInt32 qualifierSize, const void* qualifier, UInt32 dataSize,
                                                      UInt32* outSize, void* outData) {
  // Refuses a null or too small buffer before writing anything, and reports the size only on
  // success. The copy by memcpy puts no alignment demand on outData.
  auto put32 = [&](UInt32 value) -> OSStatus {
    if (outData == nullptr || dataSize < sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
    std::memcpy(outData, &value, sizeof value);
    if (outSize != nullptr) *outSize = sizeof value;
    return 0;
  };
  switch (address->mSelector) {
    case kAudioObjectPropertyBaseClass:
      return put32(kAudioObjectClassID);
    case kAudioObjectPropertyClass:
      return put32(kUnitClassID);
    case kAudioDevicePropertyDeviceUID: {
      if (outData == nullptr || dataSize < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
      // The host receives a reference of its own and releases it, so handing out deviceUID_ itself
      // would cost the unit its string.
      CFStringRef uid = deviceUID_ != nullptr ? CFStringCreateCopy(kCFAllocatorDefault, deviceUID_) : CFSTR("");
      std::memcpy(outData, &uid, sizeof uid);
      if (outSize != nullptr) *outSize = sizeof uid;
      return 0;
    }
    default:
      // A concrete unit adds properties by overriding this handler; the selectors answered above
      // never reach it.
      return _customPropertyGetPropertyData(objectID, clientPID, address, qualifierSize, qualifier, dataSize,
                                            outSize, outData);
  }
}

OSStatus ZelnarTBTAudioDevice::willDoIOOperation(UInt32, UInt32 operationID, Boolean* outWillDo,
                                                 Boolean* outWillDoInPlace) {
  // The unit takes part only in reading input and writing the final mix; the host is told to skip
  // the other operations for it. Either out pointer may be null.
  if (outWillDo != nullptr)
    *outWillDo = operationID == kAudioServerPlugInIOOperationReadInput ||
                 operationID == kAudioServerPlugInIOOperationWriteMix;
  if (outWillDoInPlace != nullptr) *outWillDoInPlace = true;
  return 0;
}

bool ZelnarTBTAudioDevice::_assignAudioObjectIDList(const std::vector<AudioObjectID>& ids) {
  // A list that is too short is refused before audioObjectID_ changes. This class keeps just the
  // first ID, the one the property calls above compare against.
  if (ids.size() < getNumberOfAudioObjectIDsNecessary()) return false;
  audioObjectID_ = ids[0];
  return true;
}
