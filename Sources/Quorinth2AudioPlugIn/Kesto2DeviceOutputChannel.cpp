// The output channels: the output base, AES and optical outputs, analog
// outputs.

#include "Kesto2DeviceChannel.h"
#include "Kesto2DeviceChannelSupport.h"
#include "Kesto2TAudioDevice.h"

using namespace kesto2channel;

// ===========================================================================
// Kesto2DeviceOutputChannel

CFStringRef Kesto2DeviceOutputChannel::spdifMirrorName() const {
  // Returns a new string even for this fixed text. The overrides below also return created
  // strings, so a caller can release the result in the same way for each kind of output.
  return CFStringCreateCopy(kCFAllocatorDefault, CFSTR("Output"));
}

// ===========================================================================
// Kesto2DeviceDigitalOutputChannel

CFStringRef Kesto2DeviceDigitalOutputChannel::createChannelName() const {
  // The optical outputs of the combined modules sit on module channels 8-15.
  return createDigitalChannelName(type_, opticalFormat_, 12);
}

// Derives the pair name from the type alone, unlike the channel name above, which also takes the
// optical format into account.
CFStringRef Kesto2DeviceDigitalOutputChannel::spdifMirrorName() const {
  return createDigitalPairName(type_, "Digital Out");
}

// ===========================================================================
// Kesto2DeviceAnalogOutputChannel

CFStringRef Kesto2DeviceAnalogOutputChannel::createChannelName() const {
  // Channel indexes start at 0 and names at 1, so index 0 is shown as "Analog 1".
  return CreateFormatted("Analog %d", deviceChannelIndex() + 1);
}

CFStringRef Kesto2DeviceAnalogOutputChannel::spdifMirrorName() const {
  // Names the pair that begins at this channel: index 2 gives "Analog 3-4".
  return CreateFormatted("Analog %d-%d", deviceChannelIndex() + 1, deviceChannelIndex() + 2);
}

// --- Setters -----------------------------------------------------------------

bool Kesto2DeviceAnalogOutputChannel::setAnalogOutputType(_MarivaneIO2AnalogIOType type, _eChangeContext context) {
  // The trim is announced along with the type because each type has its own trim, and the value
  // read through the property switches with it.
  return changeSetting(analogOutputType_, type, context, &Kesto2TCommand::setAnalogOutputType,
                       {kZelnarCustomProperty_AnalogIOTypeID, kZelnarCustomProperty_TrimValue}, Tell::OnChange);
}

bool Kesto2DeviceAnalogOutputChannel::setDigRefLevel(_MarivaneIO2DigitalReferenceLevel level,
                                                     _eChangeContext context) {
  // Checked here as well as in the property setter, because packets and recalled settings arrive
  // without passing through that one. An unknown level leaves the stored one in place.
  if (!IsDigRefLevel(level)) return false;
  return changeSetting(digitalReferenceLevel_, level, context, &Kesto2TCommand::setOutputDigRefLevel,
                       {kZelnarCustomProperty_DigitalReferenceLevelID});
}

// Common path for both trims. The field is the member to change and kind is the number by which
// the unit tells them apart, 0 for +4 dBu and 1 for -10 dBV. The two must match, so callers use
// the two wrappers below.
bool Kesto2DeviceAnalogOutputChannel::setTrim(double* field, double dB, int kind, _eChangeContext context) {
  // A trim that is not a number would never compare equal to itself.
  if (!std::isfinite(dB)) return false;
  // The trim command takes the kind as an extra argument, which a plain pointer to a command
  // method has no room for. The lambda carries it by value.
  auto send = [kind](Kesto2TCommand& command, UInt32 index, double value) {
    return command.setAnalogOutputTrim(index, static_cast<UInt32>(kind), value);
  };
  return changeSetting(*field, dB, context, send, {kZelnarCustomProperty_TrimValue}, Tell::OnChange);
}

bool Kesto2DeviceAnalogOutputChannel::setPlus4Trim(double dB, _eChangeContext context) {
  return setTrim(&plus4Trim_, dB, 0, context);
}

bool Kesto2DeviceAnalogOutputChannel::setMinus10Trim(double dB, _eChangeContext context) {
  return setTrim(&minus10Trim_, dB, 1, context);
}

// --- Properties --------------------------------------------------------------

bool Kesto2DeviceAnalogOutputChannel::_customPropertyHasProperty(AudioObjectID, pid_t,
                                                                 const AudioObjectPropertyAddress* address) const {
  // Properties answered by the getter but missing from this list would look absent to a host that
  // asks here first, so a new case belongs in both places.
  if (!addressIsOwn(address)) return false;
  switch (address->mSelector) {
    case kZelnarCustomProperty_IsAnalog:
    case kZelnarCustomProperty_DigitalReferenceLevelIDList:
    case kZelnarCustomProperty_DigitalReferenceLevelNameForID:
    case kZelnarCustomProperty_DigitalReferenceLevelID:
    case kZelnarCustomProperty_AnalogIOTypeIDList:
    case kZelnarCustomProperty_AnalogIOTypeNameForID:
    case kZelnarCustomProperty_AnalogIOTypeID:
    case kZelnarCustomProperty_TrimValue:
    case kZelnarCustomProperty_TrimValueRange:
    case kZelnarCustomProperty_ElementName:
      return true;
    default:
      return false;
  }
}

OSStatus Kesto2DeviceAnalogOutputChannel::_customPropertyGetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                                                         const AudioObjectPropertyAddress* address,
                                                                         UInt32 qualifierSize, const void* qualifier,
                                                                         UInt32 dataSize, UInt32* outSize,
                                                                         void* outData) const {
  if (const OSStatus status = checkGetRequest(address, dataSize, outSize, outData)) return status;
  switch (address->mSelector) {
    case kZelnarCustomProperty_IsAnalog:
      return WriteUInt32(outSize, outData, 1);
    case kZelnarCustomProperty_DigitalReferenceLevelIDList:
      // These are the identifiers offered to the host; the setter accepts a level by way of
      // IsDigRefLevel, so the two have to agree.
      return WriteList(outSize, outData, {0, 2, 4, 6, 8});
    case kZelnarCustomProperty_DigitalReferenceLevelNameForID:
      return WriteDigRefLevelName(qualifierSize, qualifier, outSize, outData);
    case kZelnarCustomProperty_DigitalReferenceLevelID:
      return WriteUInt32(outSize, outData, digitalReferenceLevel_);
    case kZelnarCustomProperty_AnalogIOTypeIDList:
      return WriteList(outSize, outData, {0, 1});
    case kZelnarCustomProperty_AnalogIOTypeNameForID: {
      UInt32 id = 0;
      if (const OSStatus status = ReadQualifierID(qualifierSize, qualifier, &id)) return status;
      if (id == 0) return WriteConstantString(outSize, outData, "+4dBu");
      if (id == 1) return WriteConstantString(outSize, outData, "-10dBV");
      return kUnop;
    }
    case kZelnarCustomProperty_AnalogIOTypeID:
      // Any type other than -10 dBV reads as 0, the identifier of +4 dBu.
      return WriteUInt32(outSize, outData, analogOutputType_ == kAnalogIOTypeMinus10dBV ? 1 : 0);
    // Reads the trim of the active type. A type that has no trim gives 0.0 here, while an attempt
    // to set one is refused.
    case kZelnarCustomProperty_TrimValue:
      if (analogOutputType_ == kAnalogIOTypePlus4dBu) return WriteFloat64(outSize, outData, plus4Trim_);
      if (analogOutputType_ == kAnalogIOTypeMinus10dBV) return WriteFloat64(outSize, outData, minus10Trim_);
      return WriteFloat64(outSize, outData, 0.0);
    case kZelnarCustomProperty_TrimValueRange:
      // The same limits are applied when the host sets a trim; change both together.
      return WriteRange(outSize, outData, -2.0, 2.0);
    case kZelnarCustomProperty_ElementName:
      return WriteCreatedString(outSize, outData, createDisplayName());
    default:
      // Selectors not handled above go on to the base class with all arguments unchanged.
      return Kesto2DeviceChannel::_customPropertyGetPropertyData(objectID, clientPID, address, qualifierSize,
                                                                 qualifier, dataSize, outSize, outData);
  }
}

OSStatus Kesto2DeviceAnalogOutputChannel::_customPropertySetPropertyData(AudioObjectID, pid_t,
                                                                         const AudioObjectPropertyAddress* address,
                                                                         UInt32, const void*, UInt32 dataSize,
                                                                         const void* data) {
  if (const OSStatus status = CheckSetRequest(address, dataSize, data)) return status;
  UInt32 value = 0;
  switch (address->mSelector) {
    case kZelnarCustomProperty_DigitalReferenceLevelID:
      if (!ReadUInt32(data, &value)) return kWho;
      // The refusal is made here so that the host gets an error code: the result of setDigRefLevel
      // is not looked at, and a bad level would otherwise seem to succeed.
      if (!IsDigRefLevel(value)) return kNope;
      setDigRefLevel(value, _eChangeContext::AppSet);
      return 0;
    case kZelnarCustomProperty_AnalogIOTypeID:
      if (!ReadUInt32(data, &value)) return kNope;
      if (value > 1) return kUnop;
      setAnalogOutputType(value == 0 ? kAnalogIOTypePlus4dBu : kAnalogIOTypeMinus10dBV, _eChangeContext::AppSet);
      return 0;
    case kZelnarCustomProperty_TrimValue: {
      Float64 dB = 0.0;
      if (!ReadFloat64(data, &dB)) return kWho;
      // Clamping comes after rounding, so the result is within -2 to 2 dB whatever the rounding
      // gives; a request for 5 is stored as 2. A value that is not a number would pass through
      // std::clamp, and setTrim then rejects it.
      dB = std::clamp(RoundToTenth(dB), -2.0, 2.0);
      // The host sets one trim value and the active type decides which of the two stored trims
      // receives it. The other keeps its value until the type changes.
      if (analogOutputType_ == kAnalogIOTypePlus4dBu) {
        setPlus4Trim(dB, _eChangeContext::AppSet);
      } else if (analogOutputType_ == kAnalogIOTypeMinus10dBV) {
        setMinus10Trim(dB, _eChangeContext::AppSet);
      } else {
        return kBadObject;
      }
      return 0;
    }
    default:
      return kWho;
  }
}

// --- Packets -----------------------------------------------------------------

bool Kesto2DeviceAnalogOutputChannel::packetFromHardwareArrived(const _Quorinth2DriverCommandPacket* packet) {
  // False means the packet belongs to another channel. An own packet counts as handled even when
  // its property is not one of those below.
  if (!packetIsOwn(packet)) return false;
  if (packet->dataLength == 0) return true;  // nothing to apply
  const UInt8 byte = packet->data[0];
  constexpr _eChangeContext kHardware = _eChangeContext::Hardware;
  switch (static_cast<_MarivaneIO2DeviceProperty>(packet->deviceProperty)) {
    case _MarivaneIO2DeviceProperty::AnalogOutputReferenceLevel:
      setAnalogOutputType(byte, kHardware);
      break;
    case _MarivaneIO2DeviceProperty::AnalogOutputDigitalReferenceLevel:
      setDigRefLevel(byte, kHardware);
      break;
    case _MarivaneIO2DeviceProperty::AnalogOutputTrim: {
      // The byte is a signed number of tenths of a dB: 15 is 1.5 dB, and 236 reads as -20, which
      // is -2.0 dB. Without the cast to SInt8 it would come out as 23.6.
      const double dB = static_cast<SInt8>(byte) / 10.0;
      // The second index picks the trim, whichever type is active, with the same 0 and 1 that
      // setTrim sends. Other values change nothing.
      if (packet->index2 == 0) setPlus4Trim(dB, kHardware);
      if (packet->index2 == 1) setMinus10Trim(dB, kHardware);
      break;
    }
    default:
      break;
  }
  return true;
}

// --- Settings ----------------------------------------------------------------

CFMutableDictionaryRef Kesto2DeviceAnalogOutputChannel::storeCreate() {
  // Both trims are stored, not just the active one, so a later change of type finds its own value.
  // The caller takes over the dictionary and has to release it.
  CFMutableDictionaryRef dictionary = CreateSettingsDictionary();
  AddSInt32(dictionary, "Output Type", static_cast<SInt32>(analogOutputType_));
  AddSInt32(dictionary, "Digital Reference Level", static_cast<SInt32>(digitalReferenceLevel_));
  AddFloat64(dictionary, "Trim Plus 4", plus4Trim_);
  AddFloat64(dictionary, "Trim Minus 10", minus10Trim_);
  return dictionary;
}

// Acts on snapshot files alone. Each setter runs only if its key could be read, so an incomplete
// file leaves the remaining settings as they are, and a value left in dB by one key is never used
// for another. The trims name their type themselves and do not depend on the recalled output type.
void Kesto2DeviceAnalogOutputChannel::recall(CFDictionaryRef settings, _eChangeContext context) {
  if (settings == nullptr || context != _eChangeContext::SnapshotFileRecall) return;
  SInt32 number = 0;
  Float64 dB = 0.0;
  if (RecallSInt32(settings, "Output Type", &number)) setAnalogOutputType(static_cast<UInt32>(number), context);
  if (RecallSInt32(settings, "Digital Reference Level", &number)) setDigRefLevel(static_cast<UInt32>(number), context);
  if (RecallFloat64(settings, "Trim Plus 4", &dB)) setPlus4Trim(dB, context);
  if (RecallFloat64(settings, "Trim Minus 10", &dB)) setMinus10Trim(dB, context);
}
