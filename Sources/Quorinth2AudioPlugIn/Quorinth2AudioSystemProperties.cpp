// The audio system's answers to the host's property calls: the dispatch
// between the system device, its two streams, its standard controls and
// its units (a unit is addressed through the system device with its
// object ID in the element's top byte), and the standard device, stream
// and control properties.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "Quorinth2AudioSystem.h"
#include "ZelnarTBTAudioDevice.h"
#include "cf/FourCharCode.h"
#include "tolvierSharedUtilities.h"
#include "ZelnarPropertySelectors.h"

namespace {

// An element splits into two fields: the top byte names a unit and the low 24 bits hold the
// element within that unit. For example 0x03000005 gives 0x03000000 under the first mask, which is
// the unit's whole object ID, and element 5 under the second. The two masks must stay exact
// complements, or bits would be lost or counted twice.
constexpr UInt32 kUnitElementMask = 0xFF000000u;
constexpr UInt32 kLowElementMask = 0x00FFFFFFu;

// True as soon as a bit of the top byte is set: 0x00FFFFFF still belongs to the system device,
// 0x01000000 is the first value that names a unit.
bool IsUnitElement(UInt32 element) { return element > kLowElementMask; }

// A plain value into the caller's buffer; 'bsiz' when it does not fit.
template <typename T>
OSStatus PutValue(T value, UInt32 dataSize, UInt32* outSize, void* outData) {
  // The size is tested before anything is written, and on failure both the buffer and *outSize
  // stay as the caller left them. A larger buffer is accepted; the size reported is then that of
  // the value, not of the buffer.
  if (outData == nullptr || dataSize < sizeof value) return kAudioHardwareBadPropertySizeError;
  // Copied bytewise, so the caller's buffer need not be aligned for the type.
  std::memcpy(outData, &value, sizeof value);
  if (outSize != nullptr) *outSize = sizeof value;
  return 0;
}

// The parameter type fixes how many bytes go out. Enum constants, four-character codes and the int
// of a ?: expression are all converted to UInt32 here, so the client gets four bytes. Calling
// PutValue directly would let the argument's own type decide the size.
OSStatus Put32(UInt32 value, UInt32 dataSize, UInt32* outSize, void* outData) {
  return PutValue(value, dataSize, outSize, outData);
}
// Takes a Float32, so a level worked out in double precision has to be narrowed before it is
// written as four bytes.
OSStatus PutF32(Float32 value, UInt32 dataSize, UInt32* outSize, void* outData) {
  return PutValue(value, dataSize, outSize, outData);
}
OSStatus PutF64(Float64 value, UInt32 dataSize, UInt32* outSize, void* outData) {
  return PutValue(value, dataSize, outSize, outData);
}

// The string is handed to the caller, who releases it.
OSStatus PutString(CFStringRef text, UInt32 dataSize, UInt32* outSize, void* outData) {
  // This function takes over one reference to the string in either outcome. On success it passes
  // to the client; when the buffer is too small nobody would receive it, so it is released here. A
  // caller must therefore own a reference before the call and must not release it afterwards,
  // which is why constant strings are retained first.
  if (outData == nullptr || dataSize < sizeof(CFStringRef)) {
    // CFRelease must not be given a null reference, hence the test.
    if (text != nullptr) CFRelease(text);
    return kAudioHardwareBadPropertySizeError;
  }
  std::memcpy(outData, &text, sizeof text);
  if (outSize != nullptr) *outSize = sizeof text;
  return 0;
}

// Returns the given status and zeroes the size, so that a client which looks at the size does not
// read a buffer nobody filled. The size pointer may be null.
OSStatus Fail(UInt32* outSize, OSStatus status) {
  if (outSize != nullptr) *outSize = 0;
  return status;
}

// Success with an empty answer: status 0 and size 0. It differs from a refusal in the status
// alone.
OSStatus NothingWritten(UInt32* outSize) { return Fail(outSize, 0); }

// Writes as many whole IDs as fit and reports the bytes really written. With three IDs and a
// buffer of 10 bytes, room is 10 / 4 = 2, so 8 bytes are copied and the size is 8. A null buffer
// counts as no room. A short buffer is not an error here, unlike in PutValue.
OSStatus PutIDs(const std::vector<AudioObjectID>& ids, UInt32 dataSize, UInt32* outSize, void* outData) {
  const size_t room = outData != nullptr ? dataSize / sizeof(AudioObjectID) : 0;
  const size_t n = std::min(room, ids.size());
  if (n > 0) std::memcpy(outData, ids.data(), n * sizeof(AudioObjectID));
  if (outSize != nullptr) *outSize = static_cast<UInt32>(n * sizeof(AudioObjectID));
  return 0;
}

// A plain value from the caller's buffer; false when it is too small.
template <typename T>
bool ReadValue(const void* data, UInt32 dataSize, T* out) {
  // Extra bytes are tolerated and ignored. On failure *out is not touched, so what it held before
  // the call remains. Callers that insist on an exact size test it themselves.
  if (data == nullptr || dataSize < sizeof(T)) return false;
  std::memcpy(out, data, sizeof(T));
  return true;
}

bool ReadU32(const void* data, UInt32 dataSize, UInt32* out) { return ReadValue(data, dataSize, out); }
bool ReadF32(const void* data, UInt32 dataSize, Float32* out) { return ReadValue(data, dataSize, out); }

const _ZelnarAudioControllerObjectType kAllKinds[] = {ClockSource, OutLev, OutMute, InGain,
                                                      In48V,       InPhase, InHPF, InType};

}  // namespace

// ---------------------------------------------------------------------------
// Objects

AudioObjectID Quorinth2AudioSystem::inputStreamID() const {
  // The streams sit at fixed places in relatedIDs_: index 1 is the input stream, index 2 the
  // output stream. A list too short for the index gives kAudioObjectUnknown instead of reading
  // past the end. The list has its own lock, so the streams can be looked up without the HAL lock.
  std::lock_guard<std::mutex> lock(relatedIDsLock_);
  return relatedIDs_.size() > 1 ? relatedIDs_[1] : kAudioObjectUnknown;
}

AudioObjectID Quorinth2AudioSystem::outputStreamID() const {
  std::lock_guard<std::mutex> lock(relatedIDsLock_);
  return relatedIDs_.size() > 2 ? relatedIDs_[2] : kAudioObjectUnknown;
}

// Before the list is filled both lookups return kAudioObjectUnknown. Without the first test,
// object ID kAudioObjectUnknown would then compare equal and be taken for a stream.
bool Quorinth2AudioSystem::isStreamObject(AudioObjectID objectID) const {
  return objectID != kAudioObjectUnknown && (objectID == inputStreamID() || objectID == outputStreamID());
}

// The lookup fills in kind and element as a by-product; here its success alone decides whether the
// ID is one of the controls.
bool Quorinth2AudioSystem::isControllerObject(AudioObjectID objectID) {
  _ZelnarAudioControllerObjectType kind = kZelnarControllerNone;
  UInt32 element = 0;
  return _getAudioControllerObjectInformation(objectID, &kind, &element);
}

// Clears the inner element so the bare unit ID is looked up: 0x03000005 becomes
// unitForObjectID(0x03000000). The result can be null, and callers have to test it before use.
UnitRef Quorinth2AudioSystem::unitForElement(UInt32 element) {
  return unitForObjectID(element & kUnitElementMask);
}

std::vector<AudioObjectID> Quorinth2AudioSystem::controllersOfScope(AudioObjectPropertyScope scope) {
  std::vector<AudioObjectID> ids;
  // The bound takes no scope, while the lookup of each ID does. The first index the lookup refuses
  // for this scope ends the list, so the result can be shorter than the bound. The data sizes and
  // the ID lists of the system device both go through here and so agree with each other.
  for (UInt32 i = 0; i < _getNumberOfAllAudioControllerObjects(); ++i) {
    AudioObjectID id = 0;
    if (!_getAudioControllerObjectIDAt(i, &id, scope)) break;
    ids.push_back(id);
  }
  return ids;
}

UInt32 Quorinth2AudioSystem::zeroTimeStampPeriod() { return getRingBufferSize(); }

// Builds the interleaved 32-bit format for one direction. Samples take 4 bytes, so 8 channels give
// 32 bytes per frame, and since a packet is one frame the bytes per packet are the same. The
// channel count is read from the system at each call, while the rate is passed in, which lets the
// list of available formats be built for rates other than the current one.
AudioStreamBasicDescription Quorinth2AudioSystem::streamFormat(bool input, Float64 rate) {
  const UInt32 channels = input ? getNumberOfInputChannels(1) : getNumberOfOutputChannels(1);
  AudioStreamBasicDescription format{};
  format.mSampleRate = rate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = 0xC;
  format.mFramesPerPacket = 1;
  format.mChannelsPerFrame = channels;
  format.mBitsPerChannel = 32;
  format.mBytesPerFrame = 4 * channels;
  format.mBytesPerPacket = 4 * channels;
  return format;
}

OSStatus Quorinth2AudioSystem::askForSampleRate(Float64 rate) {
  // A rate no integer holds (not a number, negative, huge) is never converted.
  if (!std::isfinite(rate) || rate <= 0 || rate > 1e7) return 0;
  // The conversion drops any fraction: 44100.9 asks for 44100. The range test above has to come
  // first, because converting a floating value that the integer type cannot hold is undefined in
  // C++.
  return _requestSampleRateChange(static_cast<UInt64>(rate));
}

// ---------------------------------------------------------------------------
// Dispatch

Boolean Quorinth2AudioSystem::hasProperty(AudioObjectID objectID, pid_t clientPID,
                                          const AudioObjectPropertyAddress* address) {
  // A null address is answered before any lock is taken, since the code below reads through the
  // pointer.
  if (address == nullptr) return false;
  // The lock is recursive because the answers are nested: a dispatcher or a device method can hold
  // it while a helper such as getClockSourceProperty takes it again on the same thread.
  std::lock_guard<std::recursive_mutex> lock(halLock_);
  if (objectID == audioObjectID_) return _deviceHasProperty(objectID, clientPID, address);
  if (isStreamObject(objectID)) return _streamHasProperty(objectID, clientPID, address);
  if (isControllerObject(objectID)) return _controllerHasProperty(objectID, clientPID, address);
  // Unlike the reads below, this question may be put to a unit's own object ID. The address then
  // reaches the unit unchanged, because the ID already says which unit is meant. An ID nobody
  // knows has no property.
  UnitRef unit = unitForObjectID(objectID);
  return unit != nullptr ? unit->hasProperty(objectID, clientPID, address) : false;
}

UInt32 Quorinth2AudioSystem::getPropertyDataSize(AudioObjectID objectID, pid_t clientPID,
                                                 const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                                 const void* qualifier) {
  if (address == nullptr) return 0;
  if (objectID == audioObjectID_) {
    // The top byte of the element decides first: if it names a unit, the system device does not
    // look at the selector at all and the unit gives the size.
    if (IsUnitElement(address->mElement)) {
      UnitRef unit = unitForElement(address->mElement);
      if (unit == nullptr) return 0;
      // The caller's address is const, so the inner element goes into a copy. The unit is then
      // asked under its own object ID and sees the element without the top byte, for example 5 in
      // place of 0x03000005.
      AudioObjectPropertyAddress inner = *address;
      inner.mElement &= kLowElementMask;
      return unit->getPropertyDataSize(unit->getAudioObjectID(), clientPID, &inner, qualifierSize, qualifier);
    }
    return _deviceGetPropertyDataSize(objectID, clientPID, address, qualifierSize, qualifier);
  }
  if (isStreamObject(objectID)) return _streamGetPropertyDataSize(objectID, clientPID, address, qualifierSize, qualifier);
  if (isControllerObject(objectID))
    return _controllerGetPropertyDataSize(objectID, clientPID, address, qualifierSize, qualifier);
  // A unit's own object is read through the system device with the unit's
  // index in the element.
  return 0;
}

OSStatus Quorinth2AudioSystem::getPropertyData(AudioObjectID objectID, pid_t clientPID,
                                               const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                               const void* qualifier, UInt32 dataSize, UInt32* outSize,
                                               void* outData) {
  if (address == nullptr) return NothingWritten(outSize);
  if (objectID == audioObjectID_) {
    // The routing selector is kept from being forwarded even when the element has a top byte. It
    // is answered by the system device, which gets the element whole.
    if (address->mSelector != kZelnarCustomProperty_Routing && IsUnitElement(address->mElement)) {
      UnitRef unit = unitForElement(address->mElement);
      // An element naming a unit that is not listed reads as an empty answer with status 0. The
      // set further down treats the same case as an error.
      if (unit == nullptr) return NothingWritten(outSize);
      AudioObjectPropertyAddress inner = *address;
      inner.mElement &= kLowElementMask;
      return unit->getPropertyData(unit->getAudioObjectID(), clientPID, &inner, qualifierSize, qualifier, dataSize,
                                   outSize, outData);
    }
    return _deviceGetPropertyData(objectID, clientPID, address, qualifierSize, qualifier, dataSize, outSize, outData);
  }
  if (isStreamObject(objectID))
    return _streamGetPropertyData(objectID, clientPID, address, qualifierSize, qualifier, dataSize, outSize, outData);
  if (isControllerObject(objectID))
    return _controllerGetPropertyData(objectID, clientPID, address, qualifierSize, qualifier, dataSize, outSize,
                                      outData);
  // Object IDs that are neither the system device, a stream nor a control end here, a unit's own
  // ID among them, and read as empty.
  return NothingWritten(outSize);
}

OSStatus Quorinth2AudioSystem::setPropertyData(AudioObjectID objectID, pid_t clientPID,
                                               const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                               const void* qualifier, UInt32 dataSize, const void* data) {
  if (address == nullptr) return 0;
  if (objectID == audioObjectID_) {
    static const FourCharCode kSystemFirst[] = {kZelnarCustomProperty_OutputSettingID, kZelnarCustomProperty_MixerChannelSoloSafe, kZelnarCustomProperty_Routing, kZelnarCustomProperty_MixerID,
                                                kZelnarCustomProperty_MixerChannelLabel, kZelnarCustomProperty_MixerChannelIsStereo, kZelnarCustomProperty_MixerIsPreFader, kZelnarCustomProperty_MixerChannelLevel,
                                                kZelnarCustomProperty_MixerChannelMute, kZelnarCustomProperty_MixerChannelPan, kZelnarCustomProperty_MixerChannelSolo, kZelnarCustomProperty_MixerChannelIsVisible};
    // These selectors go to _deviceSetPropertyData even when the element names a unit, with the
    // top byte still in place. The mixer ones do reach the unit from there, but with the HAL lock
    // held around the call; a selector outside the list goes straight to the unit without the lock
    // being taken here. A selector added to the device's mixer cases must be added to this list as
    // well, or a set with a unit element would bypass them.
    const bool systemFirst = std::find(std::begin(kSystemFirst), std::end(kSystemFirst), address->mSelector) !=
                             std::end(kSystemFirst);
    if (!systemFirst && IsUnitElement(address->mElement)) {
      // A unit no longer listed (every unit of the chain away and let go
      // of, say) takes nothing: the set is refused, never answered as taken.
      UnitRef unit = unitForElement(address->mElement);
      if (unit == nullptr) return kAudioHardwareBadObjectError;
      AudioObjectPropertyAddress inner = *address;
      inner.mElement &= kLowElementMask;
      return unit->setPropertyData(unit->getAudioObjectID(), clientPID, &inner, qualifierSize, qualifier, dataSize,
                                   data);
    }
    return _deviceSetPropertyData(objectID, clientPID, address, qualifierSize, qualifier, dataSize, data);
  }
  if (isStreamObject(objectID))
    return _streamSetPropertyData(objectID, clientPID, address, qualifierSize, qualifier, dataSize, data);
  if (isControllerObject(objectID))
    return _controllerSetPropertyData(objectID, clientPID, address, qualifierSize, qualifier, dataSize, data);
  // Sets may also name the unit's own object ID. The address is passed on as it came, with no top
  // byte to strip, and an ID that matches no unit is refused.
  UnitRef unit = unitForObjectID(objectID);
  return unit != nullptr ? unit->setPropertyData(objectID, clientPID, address, qualifierSize, qualifier, dataSize, data)
                         : kAudioHardwareBadObjectError;
}

// ---------------------------------------------------------------------------
// The system device

Boolean Quorinth2AudioSystem::_deviceHasProperty(AudioObjectID objectID, pid_t clientPID,
                                                 const AudioObjectPropertyAddress* address) {
  // Besides the device's standard properties, its clock-source choice
  // ('csrc', 'csc#', 'lcsn'), which the clients read and write here.
  static const FourCharCode kStandard[] = {
      kAudioObjectPropertyBaseClass, kAudioObjectPropertyClass, kAudioDevicePropertyClockDomain, kAudioObjectPropertyIdentify, kAudioObjectPropertyControlList, kAudioDevicePropertyDeviceCanBeDefaultDevice,
      kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, FourCC("phan"), FourCC("phsi"), kAudioObjectPropertyOwner, kAudioDevicePropertyDeviceIsRunning, kAudioDevicePropertyIsHidden,
      kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyElementName, kAudioObjectPropertyName, FourCC("ltnc"), kAudioDevicePropertySafetyOffset, kAudioDevicePropertyModelUID,
      kAudioDevicePropertyDeviceUID, kAudioDevicePropertyAvailableNominalSampleRates, kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyOwnedObjects, kAudioDevicePropertyZeroTimeStampPeriod, FourCC("ssc#"),
      kAudioDevicePropertyStreams, kAudioDevicePropertyTransportType, kAudioDevicePropertyClockSource, kAudioDevicePropertyClockSources, kAudioDevicePropertyClockSourceNameForIDCFString};
  // Neither scope nor element is looked at. The list has to be kept in step with the switch in
  // _deviceGetPropertyData: a selector answered there but absent here is left to the
  // custom-property lookup to acknowledge.
  if (std::find(std::begin(kStandard), std::end(kStandard), address->mSelector) != std::end(kStandard)) return true;
  return _customPropertyHasProperty(objectID, clientPID, address);
}

UInt32 Quorinth2AudioSystem::_deviceGetPropertyDataSize(AudioObjectID, pid_t, const AudioObjectPropertyAddress* address,
                                                        UInt32, const void*) {
  std::lock_guard<std::recursive_mutex> lock(halLock_);
  const AudioObjectPropertyScope scope = address->mScope;
  switch (address->mSelector) {
    case kAudioObjectPropertyControlList:
      // Four bytes per object ID, so three controls in this scope make 12.
      return static_cast<UInt32>(4 * controllersOfScope(scope).size());
    case kAudioDevicePropertyAvailableNominalSampleRates:
      return static_cast<UInt32>(availableSampleRates_.size() * sizeof(AudioValueRange));
    case kAudioObjectPropertyOwnedObjects: {
      const UInt32 controls = static_cast<UInt32>(4 * controllersOfScope(scope).size());
      // The extra bytes are the stream IDs that the matching get puts in front of the controls:
      // two in the global scope, one for a single direction. With five controls in the global
      // scope that makes 20 + 8 = 28. Changing the IDs written by the get means changing this sum
      // too.
      if (scope == kAudioObjectPropertyScopeGlobal) return controls + 8;
      if (scope == kAudioObjectPropertyScopeInput || scope == kAudioObjectPropertyScopeOutput) return controls + 4;
      return 0;
    }
    case kAudioDevicePropertyStreams:
      if (scope == kAudioObjectPropertyScopeGlobal) return 8;
      if (scope == kAudioObjectPropertyScopeInput || scope == kAudioObjectPropertyScopeOutput) return 4;
      return 0;
    case kAudioDevicePropertyClockSources: {
      UInt32 count = 0;
      // A failed count is reset to zero, so a value left behind by the failing call cannot turn
      // into a size.
      if (getNumberOfClockSources(&count) != 0) count = 0;
      return 4 * count;
    }
    default:
      return 0;
  }
}

OSStatus Quorinth2AudioSystem::_deviceGetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                                      const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                                      const void* qualifier, UInt32 dataSize, UInt32* outSize,
                                                      void* outData) {
  // The running state is read under the IO lock, which is never taken
  // inside the HAL lock.
  if (address->mSelector == kAudioDevicePropertyDeviceIsRunning) return Put32(ioClientCount() > 0 ? 1 : 0, dataSize, outSize, outData);
  // A snapshot is taken once a recall under way is done, never with some
  // units recalled and others not (the lock comes before the HAL lock).
  std::unique_lock<std::mutex> snapshot(snapshotLock_, std::defer_lock);
  // The lock object is declared for any selector but owned for the snapshot alone; otherwise its
  // destructor has nothing to release. Because it is declared before the HAL lock, it is also
  // released after it, which keeps the nesting the same on the way out.
  if (address->mSelector == kZelnarCustomProperty_Snapshot) snapshot.lock();
  std::lock_guard<std::recursive_mutex> lock(halLock_);
  const AudioObjectPropertyScope scope = address->mScope;
  const bool input = scope == kAudioObjectPropertyScopeInput;
  const bool output = scope == kAudioObjectPropertyScopeOutput;
  switch (address->mSelector) {
    case kAudioObjectPropertyBaseClass:
      return Put32(kAudioObjectClassID, dataSize, outSize, outData);
    case kAudioObjectPropertyClass:
      return Put32(kAudioDeviceClassID, dataSize, outSize, outData);
    case kAudioDevicePropertyClockDomain:
    case kAudioObjectPropertyIdentify:
      return Put32(0, dataSize, outSize, outData);
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
    case FourCC("phan"):
    case FourCC("phsi"):
      return Put32(1, dataSize, outSize, outData);
    case kAudioObjectPropertyOwner:
      return Put32(kAudioObjectPlugInObject, dataSize, outSize, outData);
    case kAudioObjectPropertyControlList:
      return PutIDs(controllersOfScope(scope), dataSize, outSize, outData);
    case kAudioDevicePropertyIsHidden:
      // Hidden and alive are opposite views of one state: while isHidden(false) holds, this gives
      // 1 and the alive property gives 0.
      return Put32(isHidden(false) ? 1 : 0, dataSize, outSize, outData);
    case kAudioDevicePropertyDeviceIsAlive:
      return Put32(isHidden(false) ? 0 : 1, dataSize, outSize, outData);
    case kAudioObjectPropertyElementName: {
      // Nothing is written for element 0, and the size says so: a size of 8
      // would have the client take an unwritten reference for a string.
      if (address->mElement == 0) return NothingWritten(outSize);
      // The element is the software channel here. Any scope other than input passes false and so
      // looks up the output side, the global scope included. The string returned carries a
      // reference, which PutString passes on or releases.
      CFStringRef name = copyRoutedChannelName(input, address->mElement);
      if (name == nullptr) {
        if (outSize != nullptr) *outSize = 0;
        return kAudioHardwareUnknownPropertyError;
      }
      return PutString(name, dataSize, outSize, outData);
    }
    case kAudioObjectPropertyName: {
      // With exactly one unit listed, the system shows that unit's own name; with none or several
      // it uses the fixed name below. The list is copied first, so the test and the use see the
      // same entries even if the member changes during the call into the unit.
      const std::vector<ZelnarAudioDevice*> list = unitList_;
      if (list.size() == 1 && list[0] != nullptr) {
        AudioObjectPropertyAddress inner = *address;
        inner.mElement &= kLowElementMask;
        return list[0]->getPropertyData(list[0]->getAudioObjectID(), clientPID, &inner, qualifierSize, qualifier,
                                        dataSize, outSize, outData);
      }
      // PutString gives one reference away, so the constant string is retained to balance the
      // release that follows on the client's side or in PutString.
      return PutString(static_cast<CFStringRef>(CFRetain(CFSTR("Marivane I/O Thunderbolt"))), dataSize, outSize,
                       outData);
    }
    case FourCC("ltnc"):
      // Latency belongs to a direction. In any scope but input and output the answer is 0; for the
      // output scope input is false, which selects the output figure. The safety offset below
      // follows the same rule.
      return Put32(input || output ? latencyFrames(input) : 0, dataSize, outSize, outData);
    case kAudioDevicePropertySafetyOffset:
      return Put32(input || output ? safetyOffsetFrames(input) : 0, dataSize, outSize, outData);
    case kAudioDevicePropertyModelUID:
    // Model and device share one constant string, so the identity reported does not vary with the
    // units that are attached.
    case kAudioDevicePropertyDeviceUID:
      return PutString(static_cast<CFStringRef>(CFRetain(CFSTR("MarivaneIO Thunderbolt System"))), dataSize, outSize,
                       outData);
    case kAudioDevicePropertyAvailableNominalSampleRates: {
      // Only whole ranges are written. A range is two Float64 values, 16 bytes, so a buffer of 40
      // bytes takes two ranges and the size reported is 32.
      const size_t room = outData != nullptr ? dataSize / sizeof(AudioValueRange) : 0;
      const size_t n = std::min(room, availableSampleRates_.size());
      if (n > 0) std::memcpy(outData, availableSampleRates_.data(), n * sizeof(AudioValueRange));
      if (outSize != nullptr) *outSize = static_cast<UInt32>(n * sizeof(AudioValueRange));
      return 0;
    }
    case kAudioDevicePropertyNominalSampleRate:
      return PutF64(nominalRate_, dataSize, outSize, outData);
    case kAudioObjectPropertyOwnedObjects: {
      // The streams come first and the controls are appended after them. The play-through scope
      // has no stream but still goes on to its controls, while a scope outside these four is
      // answered as empty at once.
      std::vector<AudioObjectID> ids;
      if (scope == kAudioObjectPropertyScopeGlobal) {
        ids = {inputStreamID(), outputStreamID()};
      } else if (input) {
        ids = {inputStreamID()};
      } else if (output) {
        ids = {outputStreamID()};
      } else if (scope != kAudioObjectPropertyScopePlayThrough) {
        return NothingWritten(outSize);
      }
      const std::vector<AudioObjectID> controls = controllersOfScope(scope);
      ids.insert(ids.end(), controls.begin(), controls.end());
      return PutIDs(ids, dataSize, outSize, outData);
    }
    case kAudioDevicePropertyZeroTimeStampPeriod:
      return Put32(zeroTimeStampPeriod(), dataSize, outSize, outData);
    // The selector is acknowledged by _deviceHasProperty, so it needs an answer of its own, an
    // empty one; otherwise it would drop through to the custom properties.
    case FourCC("ssc#"):
      return NothingWritten(outSize);
    case kAudioDevicePropertyStreams: {
      std::vector<AudioObjectID> ids;
      // The three scopes exclude one another, so at most one assignment takes effect. Any other
      // scope leaves the list empty, which PutIDs reports as size 0 with status 0.
      if (scope == kAudioObjectPropertyScopeGlobal) ids = {inputStreamID(), outputStreamID()};
      if (input) ids = {inputStreamID()};
      if (output) ids = {outputStreamID()};
      return PutIDs(ids, dataSize, outSize, outData);
    }
    case kAudioDevicePropertyTransportType:
      return Put32(kAudioDeviceTransportTypeThunderbolt, dataSize, outSize, outData);
    // The clients choose the clock source on the device ('csrc' with its
    // list 'csc#' and names 'lcsn'): unanswered, they could neither show nor
    // change it.
    case kAudioDevicePropertyClockSource:
    case kAudioDevicePropertyClockSources:
    case kAudioDevicePropertyClockSourceNameForIDCFString:
      // The HAL lock is already held at this point and is taken again inside for the current
      // source, which relies on the mutex being recursive.
      return getClockSourceProperty(address->mSelector, dataSize, outSize, outData);
    default:
      return _customPropertyGetPropertyData(objectID, clientPID, address, qualifierSize, qualifier, dataSize, outSize,
                                            outData);
  }
}

OSStatus Quorinth2AudioSystem::_deviceSetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                                      const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                                      const void* qualifier, UInt32 dataSize, const void* data) {
  // A snapshot recall takes the HAL lock unit by unit itself: it lets go of
  // it while a unit's outputs settle. So does a change of the main output
  // mode while the unit switches its outputs over.
  if (address->mSelector == kZelnarCustomProperty_Snapshot ||
      address->mSelector == kZelnarCustomProperty_OutputSettingID)
    return _customPropertySetPropertyData(objectID, clientPID, address, qualifierSize, qualifier, dataSize, data);
  // From here on the whole set runs under the HAL lock, including the call into a unit for the
  // mixer selectors. The two selectors sent off above must stay above this line, because an outer
  // hold would defeat the places where they let go of the lock.
  std::lock_guard<std::recursive_mutex> lock(halLock_);
  switch (address->mSelector) {
    case kZelnarCustomProperty_MixerID:
    case kZelnarCustomProperty_MixerChannelLabel:
    case kZelnarCustomProperty_MixerChannelIsStereo:
    case kZelnarCustomProperty_MixerIsPreFader:
    case kZelnarCustomProperty_MixerChannelLevel:
    case kZelnarCustomProperty_MixerChannelMute:
    case kZelnarCustomProperty_MixerChannelPan:
    case kZelnarCustomProperty_MixerChannelSolo:
    case kZelnarCustomProperty_MixerChannelIsVisible:
    case kZelnarCustomProperty_MixerChannelSoloSafe: {
      // A unit no longer listed (every unit of the chain away and let go
      // of, say) takes nothing: the set is refused, never answered as taken.
      UnitRef unit = unitForElement(address->mElement);
      if (unit == nullptr) return kAudioHardwareBadObjectError;
      AudioObjectPropertyAddress inner = *address;
      inner.mElement &= kLowElementMask;
      return unit->setPropertyData(unit->getAudioObjectID(), clientPID, &inner, qualifierSize, qualifier, dataSize,
                                   data);
    }
    // Accepted without effect, in line with the get, which reads 0.
    case kAudioObjectPropertyIdentify:
      return 0;
    case kAudioDevicePropertyNominalSampleRate: {
      // The size must match exactly. A request of any other size is dropped with status 0 and the
      // rate stays as it is.
      if (data == nullptr || dataSize != sizeof(Float64)) return 0;
      Float64 rate = 0;
      std::memcpy(&rate, data, sizeof rate);
      return askForSampleRate(rate);
    }
    case kAudioDevicePropertyClockSource: {
      // The clients' clock-source choice, which the custom set would drop.
      UInt32 id = 0;
      if (!ReadU32(data, dataSize, &id)) return kAudioHardwareBadPropertySizeError;
      // The status is handed straight to the client, so a source that cannot be selected shows up
      // as a failed set.
      return switchClockSource(id);
    }
    default:
      return _customPropertySetPropertyData(objectID, clientPID, address, qualifierSize, qualifier, dataSize, data);
  }
}

// ---------------------------------------------------------------------------
// Clock sources of the master, on the device and on the clock-source control

OSStatus Quorinth2AudioSystem::getClockSourceProperty(AudioObjectPropertySelector selector, UInt32 dataSize,
                                                      UInt32* outSize, void* outData) {
  switch (selector) {
    case kAudioDevicePropertyClockSource: {
      UInt32 id = 0;
      std::lock_guard<std::recursive_mutex> lock(halLock_);
      // On failure the ID is not written, and Fail also zeroes the size, so the client cannot take
      // the initial 0 for a real source.
      if (const OSStatus status = getCurrentClockSourceID(&id); status != 0) return Fail(outSize, status);
      return Put32(id, dataSize, outSize, outData);
    }
    case kAudioDevicePropertyClockSources: {
      UInt32 count = 0;
      if (const OSStatus status = getNumberOfClockSources(&count); status != 0) return Fail(outSize, status);
      // Counted in whole four-byte IDs: five sources and a buffer of 12 bytes give n = 3 and a
      // size of 12. With no room or no source the fill is skipped and the size is 0.
      const UInt32 room = outData != nullptr ? dataSize / 4 : 0;
      const UInt32 n = std::min(room, count);
      if (n > 0) {
        // The IDs are collected in a buffer of our own first. If filling fails halfway the
        // client's memory is still untouched, and its alignment does not matter.
        std::vector<UInt32> ids(n, 0);
        if (const OSStatus status = fillInClockSourceIDs(ids.data(), n); status != 0)
          return Fail(outSize, status);
        std::memcpy(outData, ids.data(), n * 4);
      }
      if (outSize != nullptr) *outSize = n * 4;
      return 0;
    }
    case kAudioDevicePropertyClockSourceNameForIDCFString: {
      // The ID comes in, the name goes out through a translation record.
      // The record may come without its final padding.
      if (outData == nullptr || dataSize < kAudioValueTranslationPackedSize) return kAudioHardwareBadPropertySizeError;
      // At most one record is read, however large the buffer: a longer one counts as
      // sizeof(AudioValueTranslation). A shorter one copies what is there, and the zero
      // initialisation covers the rest.
      const UInt32 recordSize = std::min<UInt32>(dataSize, sizeof(AudioValueTranslation));
      AudioValueTranslation translation{};
      std::memcpy(&translation, outData, recordSize);
      // The record holds pointers to two further buffers, one with the ID and one for the name.
      // Both are tested for presence and size before the first is read, so the name is not fetched
      // when there is nowhere to put it.
      if (translation.mInputData == nullptr || translation.mInputDataSize < sizeof(UInt32) ||
          translation.mOutputData == nullptr || translation.mOutputDataSize < sizeof(CFStringRef))
        return kAudioHardwareBadPropertySizeError;
      UInt32 id = 0;
      std::memcpy(&id, translation.mInputData, sizeof id);
      CFStringRef name = nullptr;
      // A null name is treated as a failure even when the status is 0, because the client would
      // otherwise receive a null reference as a valid string.
      if (const OSStatus status = getClockSourceNameForID(id, &name); status != 0 || name == nullptr) {
        if (outSize != nullptr) *outSize = 0;
        return status != 0 ? status : kAudioHardwareUnspecifiedError;
      }
      // The name goes into the buffer the record points to, not into the record, and its reference
      // goes with it. The size reported next is that of the record, since that is what outData
      // holds.
      std::memcpy(translation.mOutputData, &name, sizeof name);
      if (outSize != nullptr) *outSize = recordSize;
      return 0;
    }
    default:
      return Fail(outSize, kAudioHardwareUnknownPropertyError);
  }
}

// Clients are told of the new source only when the switch worked; a failed one returns its status
// with no notification. The inner block limits this method's own hold of the HAL lock to the
// switch itself, and a hold the caller already has on the recursive lock stays in place.
OSStatus Quorinth2AudioSystem::switchClockSource(UInt32 id) {
  OSStatus status = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(halLock_);
    status = setClockSourceID(id);
  }
  if (status == 0) relay(audioObjectID_, {kAudioDevicePropertyClockSource, kAudioObjectPropertyScopeGlobal, 0});
  return status;
}

// ---------------------------------------------------------------------------
// Streams

Boolean Quorinth2AudioSystem::_streamHasProperty(AudioObjectID objectID, pid_t clientPID,
                                                 const AudioObjectPropertyAddress* address) {
  static const FourCharCode kStream[] = {kAudioObjectPropertyBaseClass, kAudioObjectPropertyClass, FourCC("ltnc"), kAudioObjectPropertyOwnedObjects, kAudioStreamPropertyPhysicalFormat,
                                         kAudioStreamPropertyAvailablePhysicalFormats, kAudioStreamPropertyIsActive, kAudioStreamPropertyStartingChannel, kAudioStreamPropertyDirection, kAudioStreamPropertyAvailableVirtualFormats,
                                         FourCC("sfmt"), kAudioObjectPropertyOwner, kAudioStreamPropertyTerminalType};
  // The same list serves both streams, without regard to direction, scope or element. What is not
  // listed is left to the custom properties.
  if (std::find(std::begin(kStream), std::end(kStream), address->mSelector) != std::end(kStream)) return true;
  return _customPropertyHasProperty(objectID, clientPID, address);
}

UInt32 Quorinth2AudioSystem::_streamGetPropertyDataSize(AudioObjectID, pid_t, const AudioObjectPropertyAddress* address,
                                                        UInt32, const void*) {
  switch (address->mSelector) {
    case FourCC("ltnc"):
    case kAudioStreamPropertyIsActive:
    case kAudioStreamPropertyStartingChannel:
    case kAudioStreamPropertyDirection:
    case kAudioStreamPropertyTerminalType:
      return 4;
    case kAudioStreamPropertyPhysicalFormat:
    case FourCC("sfmt"):
      return sizeof(AudioStreamBasicDescription);
    case kAudioStreamPropertyAvailablePhysicalFormats:
    case kAudioStreamPropertyAvailableVirtualFormats:
      // One description per available rate entry. A ranged description is a 40-byte format plus a
      // 16-byte range, so six entries need 336 bytes. The get writes the same layout.
      return static_cast<UInt32>(sizeof(AudioStreamRangedDescription) * availableSampleRates_.size());
    default:
      return 0;
  }
}

OSStatus Quorinth2AudioSystem::_streamGetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                                      const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                                      const void* qualifier, UInt32 dataSize, UInt32* outSize,
                                                      void* outData) {
  // The dispatch sends stream objects here and nothing else, so an ID that is not the input stream
  // is the output stream.
  const bool input = objectID == inputStreamID();
  switch (address->mSelector) {
    case kAudioObjectPropertyBaseClass:
      return Put32(kAudioObjectClassID, dataSize, outSize, outData);
    case kAudioObjectPropertyClass:
      return Put32(kAudioStreamClassID, dataSize, outSize, outData);
    case FourCC("ltnc"):
      return Put32(0, dataSize, outSize, outData);
    case kAudioStreamPropertyStartingChannel:
      // Channels count from 1, and as there is one stream per direction, each starts at the first
      // channel of its side.
      return Put32(1, dataSize, outSize, outData);
    case kAudioStreamPropertyDirection:
      return Put32(input ? 1 : 0, dataSize, outSize, outData);
    case kAudioObjectPropertyOwner:
      return Put32(audioObjectID_, dataSize, outSize, outData);
    case kAudioStreamPropertyTerminalType:
      return Put32(FourCC("line"), dataSize, outSize, outData);
    case kAudioObjectPropertyOwnedObjects:
      return NothingWritten(outSize);
    case kAudioStreamPropertyIsActive: {
      // Answered by the stream object, as the set writes it.
      const bool active = input ? inputStreamActive_.load() : outputStreamActive_.load();
      return Put32(active ? 1 : 0, dataSize, outSize, outData);
    }
    case kAudioStreamPropertyPhysicalFormat:
    case FourCC("sfmt"): {
      // The buffer is tested before the lock is taken; on this path *outSize keeps its old value.
      if (outData == nullptr || dataSize < sizeof(AudioStreamBasicDescription))
        return kAudioHardwareBadPropertySizeError;
      std::lock_guard<std::recursive_mutex> lock(halLock_);
      // Read under the HAL lock, which also covers the set of the physical format, so the format
      // is built from one consistent rate.
      const AudioStreamBasicDescription format = streamFormat(input, nominalRate_);
      std::memcpy(outData, &format, sizeof format);
      if (outSize != nullptr) *outSize = sizeof format;
      return 0;
    }
    case kAudioStreamPropertyAvailablePhysicalFormats:
    case kAudioStreamPropertyAvailableVirtualFormats: {
      const size_t room = outData != nullptr ? dataSize / sizeof(AudioStreamRangedDescription) : 0;
      const size_t n = std::min(room, availableSampleRates_.size());
      auto* out = static_cast<AudioStreamRangedDescription*>(outData);
      for (size_t i = 0; i < n; ++i) {
        AudioStreamRangedDescription entry{};
        // An entry's format is built at the lower end of its range: an entry of 48000 to 48000
        // gives a format at 48000. The physical and the virtual selector share this code and so
        // offer identical lists.
        entry.mFormat = streamFormat(input, availableSampleRates_[i].mMinimum);
        entry.mSampleRateRange.mMinimum = availableSampleRates_[i].mMinimum;
        entry.mSampleRateRange.mMaximum = availableSampleRates_[i].mMaximum;
        std::memcpy(&out[i], &entry, sizeof entry);
      }
      if (outSize != nullptr) *outSize = static_cast<UInt32>(n * sizeof(AudioStreamRangedDescription));
      return 0;
    }
    default:
      return _customPropertyGetPropertyData(objectID, clientPID, address, qualifierSize, qualifier, dataSize, outSize,
                                            outData);
  }
}

OSStatus Quorinth2AudioSystem::_streamSetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                                      const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                                      const void* qualifier, UInt32 dataSize, const void* data) {
  switch (address->mSelector) {
    case kAudioStreamPropertyPhysicalFormat:
    case FourCC("sfmt"): {
      // The structure must have its exact size. Of its fields only the sample rate is used; the
      // channel count and sample width come from the system itself, so setting a format amounts to
      // asking for its rate.
      if (data == nullptr || dataSize != sizeof(AudioStreamBasicDescription)) return kAudioHardwareBadPropertySizeError;
      AudioStreamBasicDescription format{};
      std::memcpy(&format, data, sizeof format);
      std::lock_guard<std::recursive_mutex> lock(halLock_);
      return askForSampleRate(format.mSampleRate);
    }
    case kAudioStreamPropertyIsActive: {
      UInt32 value = 0;
      if (!ReadU32(data, dataSize, &value)) return kAudioHardwareBadPropertySizeError;
      // Any non-zero value means active. The flag is atomic, which lets the get read it without
      // this lock.
      std::lock_guard<std::recursive_mutex> lock(halLock_);
      (objectID == inputStreamID() ? inputStreamActive_ : outputStreamActive_) = value != 0;
      return 0;
    }
    default:
      return _customPropertySetPropertyData(objectID, clientPID, address, qualifierSize, qualifier, dataSize, data);
  }
}

// ---------------------------------------------------------------------------
// Standard controls

Boolean Quorinth2AudioSystem::_controllerHasProperty(AudioObjectID, pid_t, const AudioObjectPropertyAddress* address) {
  static const FourCharCode kControl[] = {kAudioObjectPropertyBaseClass, kAudioBooleanControlPropertyValue, kAudioControlPropertyElement, kAudioObjectPropertyClass, kAudioDevicePropertyClockSources,
                                          kAudioControlPropertyScope, kAudioDevicePropertyClockSource, kAudioLevelControlPropertyDecibelRange, kAudioLevelControlPropertyConvertDecibelsToScalar, kAudioLevelControlPropertyDecibelValue,
                                          kAudioLevelControlPropertyConvertScalarToDecibels, kAudioDevicePropertyClockSourceNameForIDCFString, kAudioLevelControlPropertyScalarValue, FourCC("mute"), kAudioSelectorControlPropertyAvailableItems,
                                          kAudioSelectorControlPropertyCurrentItem, kAudioSelectorControlPropertyItemName, kAudioObjectPropertyOwner};
  // One list serves all kinds of control. A hit means the selector is known for controls in
  // general, not that this kind answers it; a level selector on a mute control is listed here and
  // turned down in the get. The kind is sorted out in the get and the set.
  return std::find(std::begin(kControl), std::end(kControl), address->mSelector) != std::end(kControl);
}

bool Quorinth2AudioSystem::inputControllerForwardingDescriptor(AudioObjectID controlID,
                                                               ControllerForwarding* outForwarding) {
  _ZelnarAudioControllerObjectType kind = kZelnarControllerNone;
  UInt32 element = 0;
  // Three lookups lead from the control to the hardware: control ID to kind and software channel,
  // software channel through the routing to a unit ID and unit channel, unit ID to the unit. If
  // software input 5 is routed to channel 2 of unit 0x03000000, the result is that unit with
  // unitChannel 2. Any step that fails returns false with the descriptor untouched.
  if (!_getAudioControllerObjectInformation(controlID, &kind, &element)) return false;
  AudioObjectID unitID = 0;
  UInt32 unitChannel = 0;
  if (!findUnitChannelForSoftwareInput(element, &unitID, &unitChannel)) return false;
  UnitRef unit = unitForObjectID(unitID);
  if (unit == nullptr) return false;
  // The unit reference is moved into the descriptor, so unit must not be used after this line. A
  // null descriptor turns the call into a plain test of whether the control is routed.
  if (outForwarding != nullptr) *outForwarding = ControllerForwarding{std::move(unit), kind, unitChannel};
  return true;
}

// The unit's own get of a custom selector on the forwarded input channel;
// *outEnvelope receives the envelope (released by the caller).
OSStatus Quorinth2AudioSystem::forwardedGet(const ControllerForwarding& f, FourCharCode selector,
                                            CFPropertyListRef* outEnvelope, CFPropertyListRef qualifier) {
  *outEnvelope = nullptr;
  // The unit is called directly and not through the system device, so the element is the bare unit
  // channel with no top byte.
  const AudioObjectPropertyAddress inner{selector, kAudioObjectPropertyScopeInput, f.unitChannel};
  UInt32 size = 0;
  // Custom values travel as a property list reference, so the buffer is one pointer of 8 bytes.
  // The qualifier follows the same convention: what is passed is the address of the reference, or
  // null and size 0 when there is none. The calls are made under this process's own ID, not the
  // client's.
  const OSStatus status = f.unit->getPropertyData(f.unit->getAudioObjectID(), getpid(), &inner,
                                                  qualifier != nullptr ? 8 : 0, qualifier != nullptr ? &qualifier : nullptr,
                                                  8, &size, outEnvelope);
  // A unit may fail after it has stored something. That envelope is released here, so on any error
  // the caller gets null and has nothing to clean up.
  if (status != 0 && *outEnvelope != nullptr) {
    CFRelease(*outEnvelope);
    *outEnvelope = nullptr;
  }
  // Success without an envelope becomes an error. Callers can therefore read and release the
  // envelope after status 0 without testing it for null.
  if (status == 0 && *outEnvelope == nullptr) return kAudioHardwareUnspecifiedError;
  return status;
}

OSStatus Quorinth2AudioSystem::forwardedGetData(const ControllerForwarding& f, FourCharCode selector, void* buffer,
                                                UInt32 capacity, UInt32* outLength) {
  CFPropertyListRef envelope = nullptr;
  if (const OSStatus status = forwardedGet(f, selector, &envelope); status != 0) return status;
  UInt32 length = 0;
  const bool ok = readDataFromCFPropertyList(&envelope, buffer, capacity, &length);
  // Released before the outcome is tested, so the failing path does not leak it. The data has been
  // copied into the caller's buffer by then.
  CFRelease(envelope);
  if (!ok) return kAudioHardwareUnspecifiedError;
  if (outLength != nullptr) *outLength = length;
  return 0;
}

OSStatus Quorinth2AudioSystem::forwardedSetData(const ControllerForwarding& f, FourCharCode selector,
                                                const void* bytes, UInt32 length) {
  CFPropertyListRef envelope = nullptr;
  // Wraps the raw bytes the way the unit's custom setters expect them, the counterpart of
  // forwardedGetData. Length is the count of raw bytes; the 8 passed to the unit below is the size
  // of the reference.
  writeDataToCFPropertyList(&envelope, bytes, length);
  const AudioObjectPropertyAddress inner{selector, kAudioObjectPropertyScopeInput, f.unitChannel};
  const OSStatus status =
      f.unit->setPropertyData(f.unit->getAudioObjectID(), getpid(), &inner, 0, nullptr, 8, &envelope);
  // This method owns the envelope and lets go of it whether or not the set worked, so a unit that
  // keeps the value needs a reference or copy of its own.
  if (envelope != nullptr) CFRelease(envelope);
  return status;
}

// The gain range of the forwarded channel, in dB.
OSStatus Quorinth2AudioSystem::forwardedGainRange(const ControllerForwarding& f, Float64* outMin, Float64* outMax) {
  // The unit answers with two Float64 values, minimum first. Fewer than 16 bytes is refused, since
  // the maximum would otherwise be the initial 0. The outputs are written only once both values
  // are known to be there.
  Float64 range[2] = {0, 0};
  UInt32 length = 0;
  if (const OSStatus status = forwardedGetData(f, kZelnarCustomProperty_InputGainRange, range, sizeof range, &length); status != 0)
    return status;
  if (length < sizeof range) return kAudioHardwareUnspecifiedError;
  *outMin = range[0];
  *outMax = range[1];
  return 0;
}

UInt32 Quorinth2AudioSystem::_controllerGetPropertyDataSize(AudioObjectID objectID, pid_t,
                                                            const AudioObjectPropertyAddress* address, UInt32,
                                                            const void*) {
  _ZelnarAudioControllerObjectType kind = kZelnarControllerNone;
  UInt32 element = 0;
  if (!_getAudioControllerObjectInformation(objectID, &kind, &element)) return 0;
  switch (address->mSelector) {
    case kAudioBooleanControlPropertyValue:
    case kAudioControlPropertyElement:
    case kAudioControlPropertyScope:
    case kAudioSelectorControlPropertyCurrentItem:
      return 4;
    case kAudioLevelControlPropertyDecibelRange:
      // The range is two Float64 values, 16 bytes, whatever the kind of control.
      return 16;
    case kAudioDevicePropertyClockSources: {
      UInt32 count = 0;
      // A failed count gives size 0, so the value in count is used only after success.
      return getNumberOfClockSources(&count) == 0 ? 4 * count : 0;
    }
    case kAudioSelectorControlPropertyAvailableItems: {
      if (kind == ClockSource) {
        UInt32 count = 0;
        return getNumberOfClockSources(&count) == 0 ? 4 * count : 0;
      }
      // Two items of four bytes, off and on. They are fixed, so no unit has to be asked.
      if (kind == InHPF) return 8;
      if (kind == InType) {
        // The list of types belongs to the unit, so its length is found by fetching the envelope
        // and measuring the data inside. An input routed to no unit channel has no list and gives
        // 0. The envelope comes back owned and is released once measured.
        ControllerForwarding f{};
        if (!inputControllerForwardingDescriptor(objectID, &f)) return 0;
        CFPropertyListRef envelope = nullptr;
        if (forwardedGet(f, kZelnarCustomProperty_AnalogIOTypeIDList, &envelope) != 0) return 0;
        UInt32 size = 0;
        readDataSizeFromCFPropertyList(&envelope, &size);
        CFRelease(envelope);
        return size;
      }
      return 0;
    }
    default:
      return 0;
  }
}

OSStatus Quorinth2AudioSystem::_controllerGetPropertyData(AudioObjectID objectID, pid_t,
                                                          const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                                          const void* qualifier, UInt32 dataSize, UInt32* outSize,
                                                          void* outData) {
  _ZelnarAudioControllerObjectType kind = kZelnarControllerNone;
  UInt32 element = 0;
  if (!_getAudioControllerObjectInformation(objectID, &kind, &element)) return NothingWritten(outSize);
  const AudioObjectPropertySelector selector = address->mSelector;
  // These kinds act on a hardware input and have their values kept by a unit. The clock source and
  // the output controls are answered by the system or its master.
  const bool inputKind = kind == InGain || kind == In48V || kind == InPhase || kind == InHPF || kind == InType;

  // The properties every control has are answered first, before the routing is consulted, so a
  // control whose input is unrouted still reports its class, element, scope and owner.
  switch (selector) {
    case kAudioObjectPropertyBaseClass:
    case kAudioObjectPropertyClass: {
      static const FourCharCode kBase[] = {0, kAudioSelectorControlClassID, kAudioLevelControlClassID, kAudioBooleanControlClassID, kAudioLevelControlClassID,
                                           kAudioBooleanControlClassID, kAudioBooleanControlClassID, kAudioSelectorControlClassID, kAudioSelectorControlClassID};
      static const FourCharCode kClass[] = {0, kAudioClockSourceControlClassID, kAudioVolumeControlClassID, kAudioMuteControlClassID, kAudioVolumeControlClassID,
                                            FourCC("phan"), FourCC("phsi"), FourCC("hipf"), FourCC("nlvl")};
      // Both tables are indexed by the numeric value of the kind, so their order has to follow the
      // enumeration. A value of 3 gives a boolean control as base class and a mute control as
      // class. Values above 8 fall back to entry 0, and the unsigned conversion sends negative
      // values there too.
      const UInt32 k = static_cast<UInt32>(kind) <= 8 ? static_cast<UInt32>(kind) : 0;
      return Put32(selector == kAudioObjectPropertyBaseClass ? kBase[k] : kClass[k], dataSize, outSize, outData);
    }
    case kAudioControlPropertyElement:
      return Put32(element, dataSize, outSize, outData);
    case kAudioControlPropertyScope:
      return Put32(_getScopeOfAudioControllerObjectType(kind), dataSize, outSize, outData);
    case kAudioObjectPropertyOwner:
      return Put32(audioObjectID_, dataSize, outSize, outData);
    default:
      break;
  }

  ControllerForwarding f{};
  // The test of the kind comes first, so the other controls skip the routing lookup. The
  // descriptor f holds a unit only when forwarded is true, and each use of it below is preceded by
  // that test.
  const bool forwarded = inputKind && inputControllerForwardingDescriptor(objectID, &f);
  // A control whose software input is routed to no unit channel.
  auto unforwarded = [&]() -> OSStatus { return Fail(outSize, kAudioHardwareUnknownPropertyError); };
  // Reads one four-byte custom value from the unit. Fewer than four bytes counts as an error,
  // because part of the result would be the zero set beforehand and not an answer.
  auto readU32 = [&](FourCharCode custom, UInt32* out) -> OSStatus {
    UInt32 length = 0;
    *out = 0;
    const OSStatus status = forwardedGetData(f, custom, out, sizeof *out, &length);
    return status != 0 ? status : (length < sizeof *out ? kAudioHardwareUnspecifiedError : 0);
  };
  auto fail = [&](OSStatus status) -> OSStatus { return Fail(outSize, status); };

  switch (selector) {
    case kAudioBooleanControlPropertyValue: {
      if (kind == InPhase || kind == In48V) {
        if (!forwarded) return unforwarded();
        UInt32 value = 0;
        if (const OSStatus status = readU32(kind == InPhase ? kZelnarCustomProperty_PhaseInverse : kZelnarCustomProperty_PhantomPower, &value); status != 0)
          return fail(status);
        return Put32(value, dataSize, outSize, outData);
      }
      if (kind == OutMute && element == 0) {
        // The reference stays in a named local for as long as the plain pointer taken from it is
        // in use. Calling as() on a temporary would leave the pointer without that reference. The
        // same pattern recurs wherever the master is used.
        const UnitRef masterRef = getMasterDevice();
        auto* master = masterRef.as<ZelnarTBTAudioDevice>();
        if (master == nullptr || !master->supportsCoreAudioMute()) return NothingWritten(outSize);
        UInt32 mute = 0;
        if (const OSStatus status = master->getCoreAudioMute(&mute); status != 0) return fail(status);
        return Put32(mute, dataSize, outSize, outData);
      }
      return fail(kAudioHardwareUnsupportedOperationError);
    }
    case kAudioLevelControlPropertyDecibelRange: {
      if (outData == nullptr) return fail(kAudioHardwareUnspecifiedError);
      if (kind == OutLev) {
        if (element != 0) return fail(kAudioHardwareUnknownPropertyError);
        const UnitRef masterRef = getMasterDevice();
        auto* master = masterRef.as<ZelnarTBTAudioDevice>();
        if (master == nullptr || !master->supportsCoreAudioVolume()) return fail(kAudioHardwareUnspecifiedError);
        if (dataSize < sizeof(AudioValueRange)) return fail(kAudioHardwareBadPropertySizeError);
        // The top of the output range is fixed at 0 dB, the bottom comes from the master. A
        // minimum of -96 would be reported as -96 to 0.
        const AudioValueRange range{master->_minimumOutputVolume(), 0.0};
        std::memcpy(outData, &range, sizeof range);
        if (outSize != nullptr) *outSize = sizeof range;
        return 0;
      }
      if (kind == InGain) {
        // The range depends on the unit and channel behind the input, so without a route there is
        // none to report. It can change when the routing does.
        if (!forwarded) return unforwarded();
        Float64 lo = 0, hi = 0;
        if (const OSStatus status = forwardedGainRange(f, &lo, &hi); status != 0) return fail(status);
        if (dataSize < sizeof(AudioValueRange)) return fail(kAudioHardwareBadPropertySizeError);
        const AudioValueRange range{lo, hi};
        std::memcpy(outData, &range, sizeof range);
        if (outSize != nullptr) *outSize = sizeof range;
        return 0;
      }
      return fail(kAudioHardwareUnknownPropertyError);
    }
    case kAudioLevelControlPropertyDecibelValue:
    case kAudioLevelControlPropertyScalarValue: {
      if (kind == OutLev) {
        if (element != 0) return fail(kAudioHardwareUnknownPropertyError);
        const UnitRef masterRef = getMasterDevice();
        auto* master = masterRef.as<ZelnarTBTAudioDevice>();
        if (master == nullptr || !master->supportsCoreAudioVolume()) return fail(kAudioHardwareUnspecifiedError);
        Float32 db = 0;
        if (const OSStatus status = master->getCoreAudioVolumeDecibel(&db); status != 0) return fail(status);
        // The master keeps its volume in dB; the scalar is worked out from it at each read, so the
        // two selectors cannot drift apart.
        return PutF32(selector == kAudioLevelControlPropertyDecibelValue ? db : _volumeInScalar(db), dataSize, outSize, outData);
      }
      if (kind == InGain) {
        if (!forwarded) return unforwarded();
        UInt32 raw = 0;
        if (const OSStatus status = readU32(kZelnarCustomProperty_InputGain, &raw); status != 0) return fail(status);
        // The unit's gain is a signed number carried in unsigned bits. 0xFFFFFFFA has to become
        // -6; converting the unsigned value straight to a float would give about 4294967290.
        const auto gain = static_cast<Float32>(static_cast<SInt32>(raw));
        if (selector == kAudioLevelControlPropertyDecibelValue) return PutF32(gain, dataSize, outSize, outData);
        Float64 lo = 0, hi = 0;
        if (const OSStatus status = forwardedGainRange(f, &lo, &hi); status != 0) return fail(status);
        // Linear position within the range: with -10 to 65 and a gain of 20 it is 30 / 75 = 0.4.
        // An empty range gives 0 instead of a division by zero. The result is not clamped, so a
        // gain outside the range gives a scalar outside 0 to 1.
        const Float32 scalar = hi > lo ? static_cast<Float32>((gain - lo) / (hi - lo)) : 0.0f;
        return PutF32(scalar, dataSize, outSize, outData);
      }
      return fail(kAudioHardwareUnknownPropertyError);
    }
    case kAudioLevelControlPropertyConvertDecibelsToScalar:
    case kAudioLevelControlPropertyConvertScalarToDecibels: {
      // Converted in place.
      Float32 value = 0;
      // The client's buffer holds the input and later receives the result, so the value is read
      // out before anything is written. Output controls use the volume curve helpers and need no
      // master; input gain needs the range of the routed channel.
      if (!ReadF32(outData, dataSize, &value)) return fail(kAudioHardwareBadPropertySizeError);
      Float32 result = 0;
      if (kind == OutLev) {
        result = selector == kAudioLevelControlPropertyConvertDecibelsToScalar ? _volumeInScalar(value) : _volumeInDecibel(value);
      } else if (kind == InGain) {
        if (!forwarded) return unforwarded();
        Float64 lo = 0, hi = 0;
        if (const OSStatus status = forwardedGainRange(f, &lo, &hi); status != 0) return fail(status);
        if (selector == kAudioLevelControlPropertyConvertDecibelsToScalar) {
          result = hi > lo ? static_cast<Float32>((value - lo) / (hi - lo)) : 0.0f;
        } else {
          // The inverse of the line above: with -10 to 65, a scalar of 0.4 gives -10 + 0.4 * 75 =
          // 20 dB. No rounding to whole dB is done here, whereas setting a gain does drop the
          // fraction.
          result = static_cast<Float32>(lo + value * (hi - lo));
        }
      } else {
        return fail(kAudioHardwareUnknownPropertyError);
      }
      return PutF32(result, dataSize, outSize, outData);
    }
    case kAudioSelectorControlPropertyAvailableItems: {
      if (kind == ClockSource) {
        UInt32 count = 0;
        if (const OSStatus status = getNumberOfClockSources(&count); status != 0) return fail(status);
        const UInt32 n = std::min(count, outData != nullptr ? dataSize / 4 : 0u);
        if (n > 0) {
          std::vector<UInt32> ids(n, 0);
          if (const OSStatus status = fillInClockSourceIDs(ids.data(), n); status != 0) return fail(status);
          std::memcpy(outData, ids.data(), n * 4);
        }
        if (outSize != nullptr) *outSize = n * 4;
        return 0;
      }
      if (kind == InHPF) {
        // Both items must fit. This short list is refused when the buffer is too small, where the
        // clock-source and type lists are cut to the room available.
        if (outData == nullptr || dataSize < 8) return fail(kAudioHardwareBadPropertySizeError);
        const UInt32 items[2] = {0, 1};
        std::memcpy(outData, items, sizeof items);
        if (outSize != nullptr) *outSize = sizeof items;
        return 0;
      }
      if (kind == InType) {
        if (!forwarded) return unforwarded();
        // Room for 64 type IDs of four bytes each; the buffer and the capacity passed below must
        // be changed together.
        std::vector<UInt8> bytes(256);
        UInt32 length = 0;
        if (const OSStatus status = forwardedGetData(f, kZelnarCustomProperty_AnalogIOTypeIDList, bytes.data(), 256, &length); status != 0)
          return fail(status);
        // Dividing by 4 and multiplying back rounds the buffer down to whole IDs: 10 bytes become
        // 8, so no ID is cut in half.
        const UInt32 n = std::min(length, outData != nullptr ? dataSize / 4 * 4 : 0u);
        if (n > 0) std::memcpy(outData, bytes.data(), n);
        if (outSize != nullptr) *outSize = n;
        return 0;
      }
      return fail(kAudioHardwareUnsupportedOperationError);
    }
    case kAudioSelectorControlPropertyCurrentItem: {
      if (kind == ClockSource) {
        UInt32 id = 0;
        std::lock_guard<std::recursive_mutex> lock(halLock_);
        if (const OSStatus status = getCurrentClockSourceID(&id); status != 0) return fail(status);
        return Put32(id, dataSize, outSize, outData);
      }
      if (kind == InType || kind == InHPF) {
        if (!forwarded) return unforwarded();
        UInt32 value = 0;
        if (const OSStatus status = readU32(kind == InType ? kZelnarCustomProperty_AnalogIOTypeID : kZelnarCustomProperty_HighPassFilter, &value); status != 0)
          return fail(status);
        // The filter is reduced to 0 or 1 because those are the two items its list offers; a unit
        // value of 80 would match neither. The type ID passes through unchanged, as its list comes
        // from the same unit.
        return Put32(kind == InHPF ? (value != 0 ? 1 : 0) : value, dataSize, outSize, outData);
      }
      return fail(kAudioHardwareUnknownPropertyError);
    }
    case kAudioSelectorControlPropertyItemName: {
      UInt32 item = 0;
      // The item whose name is wanted comes in the qualifier, not in the data buffer, which is
      // there for the resulting string.
      if (!ReadU32(qualifier, qualifierSize, &item)) return fail(kAudioHardwareBadPropertySizeError);
      if (kind == ClockSource) {
        CFStringRef name = nullptr;
        if (const OSStatus status = getClockSourceNameForID(item, &name); status != 0) return fail(status);
        if (name == nullptr) return fail(kAudioHardwareUnspecifiedError);
        return PutString(name, dataSize, outSize, outData);
      }
      if (kind == InHPF) {
        // Item 1 is on, and any other number reads as off. The constant is retained because
        // PutString gives a reference away.
        return PutString(static_cast<CFStringRef>(CFRetain(item == 1 ? CFSTR("On") : CFSTR("Off"))), dataSize, outSize,
                         outData);
      }
      if (kind == InType) {
        if (!forwarded) return unforwarded();
        CFPropertyListRef q = nullptr;
        // The unit expects its qualifier wrapped as a property list, like the values. The wrapper
        // is ours and is released right after the call, before the status is tested, so neither
        // outcome leaks it.
        writeDataToCFPropertyList(&q, &item, sizeof item);
        CFPropertyListRef envelope = nullptr;
        const OSStatus status = forwardedGet(f, kZelnarCustomProperty_AnalogIOTypeNameForID, &envelope, q);
        if (q != nullptr) CFRelease(q);
        if (status != 0) return fail(status);
        CFStringRef name = nullptr;
        // The name is still used after the envelope has been released, so it has to carry a
        // reference of its own, which PutString then hands on. A null name means the envelope held
        // no string.
        readStringFromCFPropertyList(&envelope, &name);
        CFRelease(envelope);
        if (name == nullptr) return fail(kAudioHardwareUnspecifiedError);
        return PutString(name, dataSize, outSize, outData);
      }
      return fail(kAudioHardwareUnsupportedOperationError);
    }
    default:
      return fail(kAudioHardwareUnknownPropertyError);
  }
}

OSStatus Quorinth2AudioSystem::_controllerSetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                                          const AudioObjectPropertyAddress* address, UInt32,
                                                          const void*, UInt32 dataSize, const void* data) {
  // Controls take no sets from this very process, and the test comes before any lookup. The calls
  // this code makes under its own process ID go to the units directly and so do not pass through
  // here.
  if (clientPID == getpid()) return kAudioHardwareIllegalOperationError;
  _ZelnarAudioControllerObjectType kind = kZelnarControllerNone;
  UInt32 element = 0;
  if (!_getAudioControllerObjectInformation(objectID, &kind, &element)) return 0;
  const AudioObjectPropertySelector selector = address->mSelector;
  const bool inputKind = kind == InGain || kind == In48V || kind == InPhase || kind == InHPF || kind == InType;
  ControllerForwarding f{};
  const bool forwarded = inputKind && inputControllerForwardingDescriptor(objectID, &f);
  // Call this only after forwarded has been tested, since f holds no unit otherwise. The address
  // of the parameter is enough because the value is wrapped before the call returns.
  auto setU32 = [&](FourCharCode custom, UInt32 value) { return forwardedSetData(f, custom, &value, sizeof value); };

  switch (selector) {
    case kAudioBooleanControlPropertyValue: {
      UInt32 value = 0;
      if (!ReadU32(data, dataSize, &value)) return kAudioHardwareBadPropertySizeError;
      if (kind == InPhase || kind == In48V) {
        if (!forwarded) return kAudioHardwareUnknownPropertyError;
        return setU32(kind == InPhase ? kZelnarCustomProperty_PhaseInverse : kZelnarCustomProperty_PhantomPower, value);
      }
      if (kind == OutMute) {
        if (element != 0) return 0;
        const UnitRef masterRef = getMasterDevice();
        auto* master = masterRef.as<ZelnarTBTAudioDevice>();
        if (master == nullptr || !master->supportsCoreAudioMute()) return kAudioHardwareUnspecifiedError;
        // A master that is away keeps its stored settings until it is back.
        if (master->isDisconnected()) return kAudioHardwareIllegalOperationError;
        // Any non-zero request becomes exactly 1 before it reaches the master.
        return master->setCoreAudioMute(value != 0 ? 1 : 0);
      }
      return kAudioHardwareUnsupportedOperationError;
    }
    case kAudioLevelControlPropertyDecibelValue:
    case kAudioLevelControlPropertyScalarValue: {
      Float32 value = 0;
      if (!ReadF32(data, dataSize, &value)) return kAudioHardwareBadPropertySizeError;
      if (kind == OutLev) {
        if (element != 0) return kAudioHardwareUnknownPropertyError;
        const UnitRef masterRef = getMasterDevice();
        auto* master = masterRef.as<ZelnarTBTAudioDevice>();
        if (master == nullptr || !master->supportsCoreAudioVolume()) return kAudioHardwareUnknownPropertyError;
        if (master->isDisconnected()) return kAudioHardwareIllegalOperationError;
        // The master takes dB only, so a scalar goes through the volume curve first. This is the
        // reverse of the conversion made when the scalar is read.
        const Float32 db = selector == kAudioLevelControlPropertyDecibelValue ? value : _volumeInDecibel(value);
        if (const OSStatus status = master->setCoreAudioVolumeDecibel(db); status != 0) return status;
        // The partner selector is told here; the unit tells its own.
        relay(objectID, {selector == kAudioLevelControlPropertyDecibelValue ? kAudioLevelControlPropertyScalarValue : kAudioLevelControlPropertyDecibelValue, kAudioObjectPropertyScopeOutput,
                         0});
        return 0;
      }
      if (kind == InGain) {
        if (!forwarded) return kAudioHardwareUnknownPropertyError;
        Float64 gain = value;
        if (selector == kAudioLevelControlPropertyScalarValue) {
          Float64 lo = 0, hi = 0;
          if (const OSStatus status = forwardedGainRange(f, &lo, &hi); status != 0) return status;
          // A scalar is a position in the channel's own range: 0.5 in -10 to 65 gives 27.5 dB. A
          // value given in dB skips this step and the range is not fetched.
          gain = lo + value * (hi - lo);
        }
        // The unit takes the gain as a signed 32-bit value.
        if (!std::isfinite(gain) || gain < static_cast<Float64>(INT32_MIN) || gain > static_cast<Float64>(INT32_MAX))
          return kAudioHardwareIllegalOperationError;
        // The cast to a signed integer drops the fraction towards zero, so 27.5 is sent as 27 and
        // -5.5 as -5. Going through SInt32 matters: converting a negative floating value directly
        // to an unsigned type is undefined. The get reverses the second cast. The range test above
        // keeps the first one within bounds.
        return setU32(kZelnarCustomProperty_InputGain, static_cast<UInt32>(static_cast<SInt32>(gain)));
      }
      return kAudioHardwareUnknownPropertyError;
    }
    case kAudioSelectorControlPropertyCurrentItem: {
      UInt32 value = 0;
      if (kind == ClockSource) {
        // The size must be exactly four bytes; anything else is dropped with status 0 and the
        // source stays as it is.
        if (data == nullptr || dataSize != 4) return 0;
        std::memcpy(&value, data, 4);
        {
          std::lock_guard<std::recursive_mutex> lock(halLock_);
          setClockSourceID(value);
        }
        relay(audioObjectID_, {kAudioDevicePropertyClockSource, kAudioObjectPropertyScopeGlobal, 0});
        return 0;
      }
      if (!ReadU32(data, dataSize, &value)) return kAudioHardwareBadPropertySizeError;
      if (kind == InType || kind == InHPF) {
        if (!forwarded) return kAudioHardwareUnknownPropertyError;
        // The filter is sent as 0 or 1, matching the items offered and what the get reports. A
        // type ID is passed on as given, for the unit to judge.
        return setU32(kind == InType ? kZelnarCustomProperty_AnalogIOTypeID : kZelnarCustomProperty_HighPassFilter, kind == InHPF ? (value != 0 ? 1 : 0) : value);
      }
      return kAudioHardwareUnknownPropertyError;
    }
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

// ---------------------------------------------------------------------------
// What the device properties take from the routing and the IO cycle

bool Quorinth2AudioSystem::findUnitChannelForSoftwareInput(UInt32 softwareChannel, AudioObjectID* outUnitID,
                                                           UInt32* outUnitChannel) {
  _ZelnarRoutingInfo source{};
  // The routing is asked from the receiving end: the destination is the system device's software
  // channel and the source found is the unit channel feeding it.
  if (!_findRoutingSourceGivenDestination(true, audioObjectID_, softwareChannel, &source)) return false;
  // Channel 0 or object 0 means that nothing feeds this input. It is reported as not found, and
  // the outputs are written only when the whole lookup has succeeded.
  if (source.audioObjectID == 0 || source.channel == 0) return false;
  *outUnitID = source.audioObjectID;
  *outUnitChannel = static_cast<UInt32>(source.channel);
  return true;
}

CFStringRef Quorinth2AudioSystem::copyRoutedChannelName(bool input, UInt32 softwareChannel) {
  // The two arguments change places on the way. The result may be null, which the caller turns
  // into an error, and otherwise comes with a reference the caller has to pass on or release.
  return _getRoutedChannelName(softwareChannel, input);
}

// The figure depends on the current nominal rate, so it has to be asked for again after a rate
// change. The device get calls this with the HAL lock held, which keeps the rate steady during the
// lookup.
UInt32 Quorinth2AudioSystem::latencyFrames(bool input) { return _getLatencyOffset(input, nominalRate_); }

UInt32 Quorinth2AudioSystem::safetyOffsetFrames(bool input) {
  // Looked up for the same direction and the same current rate as the latency, so the two figures
  // belong together.
  return static_cast<UInt32>(getLatencyConstant(true, input, nominalRate_));
}
