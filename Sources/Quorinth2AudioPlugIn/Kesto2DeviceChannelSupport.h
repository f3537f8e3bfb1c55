#pragma once
// Small helpers shared by the channel classes: the property value envelope
// (values, lists, ranges, names, qualifiers), the status codes the channel
// handlers answer, and typed entries of the settings dictionaries.

#include <syslog.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <vector>

#include "Kesto2DeviceChannel.h"
#include "ZelnarPropertySelectors.h"
#include "ZelnarStore.h"
#include "tolvierSharedUtilities.h"

namespace kesto2channel {

inline constexpr OSStatus kWho = kAudioHardwareUnknownPropertyError;       // 'who?'
inline constexpr OSStatus kNope = kAudioHardwareIllegalOperationError;     // 'nope'
inline constexpr OSStatus kUnop = kAudioHardwareUnsupportedOperationError; // 'unop'
inline constexpr OSStatus kBadObject = kAudioHardwareBadObjectError;       // '!obj'

inline constexpr UInt32 kEnvelopeSize = sizeof(CFPropertyListRef);

// --- Reading values ----------------------------------------------------------

// Exactly `size` bytes under "PropertyData" of the envelope `data` points at.
inline bool ReadValueBytes(const void* data, void* value, UInt32 size) {
  if (data == nullptr) return false;
  const auto* envelope = static_cast<const CFPropertyListRef*>(data);
  if (*envelope == nullptr) return false;
  UInt32 length = 0;
  return readDataFromCFPropertyList(envelope, value, size, &length) && length == size;
}
inline bool ReadUInt32(const void* data, UInt32* value) { return ReadValueBytes(data, value, 4); }
inline bool ReadFloat64(const void* data, Float64* value) {
  return ReadValueBytes(data, value, 8) && std::isfinite(*value);
}

// The checks every set starts with: '!obj' without an address, 'nope' for
// a value that is not one envelope reference; 0 when the set may go on.
inline OSStatus CheckSetRequest(const AudioObjectPropertyAddress* address, UInt32 dataSize, const void* data) {
  if (address == nullptr) return kBadObject;
  if (dataSize != kEnvelopeSize || data == nullptr) return kNope;
  return 0;
}

// The identifier of a name-for-identifier query: 'nope' for a missing or
// wrong-sized qualifier, 'who?' for one that cannot be read.
inline OSStatus ReadQualifierID(UInt32 qualifierSize, const void* qualifier, UInt32* id) {
  if (qualifierSize != kEnvelopeSize || qualifier == nullptr) return kNope;
  return ReadValueBytes(qualifier, id, 4) ? OSStatus{0} : kWho;
}

// --- Writing answers ---------------------------------------------------------

inline OSStatus WriteBytes(UInt32* outSize, void* outData, const void* bytes, UInt32 length) {
  CFPropertyListRef envelope = nullptr;
  if (!writeDataToCFPropertyList(&envelope, bytes, length)) {
    if (envelope != nullptr) CFRelease(envelope);
    return kAudioHardwareUnspecifiedError;
  }
  *static_cast<CFPropertyListRef*>(outData) = envelope;
  *outSize = kEnvelopeSize;
  return 0;
}
inline OSStatus WriteUInt32(UInt32* outSize, void* outData, UInt32 value) {
  return WriteBytes(outSize, outData, &value, 4);
}
inline OSStatus WriteFloat64(UInt32* outSize, void* outData, Float64 value) {
  return WriteBytes(outSize, outData, &value, 8);
}
inline OSStatus WriteRange(UInt32* outSize, void* outData, Float64 minimum, Float64 maximum) {
  const Float64 range[2] = {minimum, maximum};
  return WriteBytes(outSize, outData, range, sizeof range);
}
inline OSStatus WriteList(UInt32* outSize, void* outData, const std::vector<UInt32>& values) {
  return WriteBytes(outSize, outData, values.data(), static_cast<UInt32>(values.size() * sizeof(UInt32)));
}
// Takes over `string` (released here).
inline OSStatus WriteCreatedString(UInt32* outSize, void* outData, CFStringRef string) {
  if (string == nullptr) return kAudioHardwareUnspecifiedError;
  CFPropertyListRef envelope = nullptr;
  const bool written = writeStringToCFPropertyList(&envelope, string);
  CFRelease(string);
  if (!written) {
    if (envelope != nullptr) CFRelease(envelope);
    return kAudioHardwareUnspecifiedError;
  }
  *static_cast<CFPropertyListRef*>(outData) = envelope;
  *outSize = kEnvelopeSize;
  return 0;
}
inline OSStatus WriteConstantString(UInt32* outSize, void* outData, const char* text) {
  return WriteCreatedString(outSize, outData, CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8));
}

template <typename... Args>
CFStringRef CreateFormatted(const char* format, Args... args) {
  CFStringRef f = CFStringCreateWithCString(kCFAllocatorDefault, format, kCFStringEncodingUTF8);
  CFStringRef s = CFStringCreateWithFormat(kCFAllocatorDefault, nullptr, f, args...);
  CFRelease(f);
  return s;
}

inline bool IsNameForIDSelector(FourCharCode selector) {
  return selector == kZelnarCustomProperty_AnalogIOTypeNameForID ||
         selector == kZelnarCustomProperty_DigitalReferenceLevelNameForID ||
         selector == kZelnarCustomProperty_SoftLimitNameForID || selector == kZelnarCustomProperty_GroupNameForID;
}

// --- Analog types and levels ---------------------------------------------------

// Stored type -> identifier the applications see: Variable 2, +4dBu 0,
// -10dBV 1, Mic 3, Instrument 4.
inline UInt32 AnalogTypeToID(_MarivaneIO2AnalogIOType type) {
  switch (type) {
    case kAnalogIOTypeVariable: return 2;
    case kAnalogIOTypePlus4dBu: return 0;
    case kAnalogIOTypeMinus10dBV: return 1;
    default: return type;
  }
}
inline _MarivaneIO2AnalogIOType AnalogIDToType(UInt32 id) {
  switch (id) {
    case 0: return kAnalogIOTypePlus4dBu;
    case 1: return kAnalogIOTypeMinus10dBV;
    case 2: return kAnalogIOTypeVariable;
    default: return id;
  }
}

inline bool IsDigRefLevel(UInt32 level) { return level <= 8 && level % 2 == 0; }
inline const char* DigRefLevelName(UInt32 level) {
  switch (level) {
    case 0: return "-20 dBfs";
    case 2: return "-18 dBfs";
    case 4: return "-16 dBfs";
    case 6: return "-14 dBfs";
    case 8: return "-12 dBfs";
    default: return nullptr;
  }
}

// The answer to a digital-reference-level name query: the level's name,
// 'unop' for a level that does not exist.
inline OSStatus WriteDigRefLevelName(UInt32 qualifierSize, const void* qualifier, UInt32* outSize, void* outData) {
  UInt32 id = 0;
  if (const OSStatus status = ReadQualifierID(qualifierSize, qualifier, &id)) return status;
  const char* name = DigRefLevelName(id);
  return name != nullptr ? WriteConstantString(outSize, outData, name) : kUnop;
}

// A trim written by an application: to 0.1 dB, then into its range.
inline double RoundToTenth(double dB) { return std::round(dB * 10.0) / 10.0; }

// --- Settings dictionaries ---------------------------------------------------

inline void AddNumber(CFMutableDictionaryRef dictionary, const char* key, CFNumberType type, const void* value) {
  CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, type, value);
  CFDictionarySetValue(dictionary, ZelnarStoreKey(key), number);
  CFRelease(number);
}
inline void AddSInt32(CFMutableDictionaryRef dictionary, const char* key, SInt32 value) {
  AddNumber(dictionary, key, kCFNumberSInt32Type, &value);
}
inline void AddSInt8(CFMutableDictionaryRef dictionary, const char* key, SInt8 value) {
  AddNumber(dictionary, key, kCFNumberSInt8Type, &value);
}
inline void AddFloat64(CFMutableDictionaryRef dictionary, const char* key, Float64 value) {
  AddNumber(dictionary, key, kCFNumberFloat64Type, &value);
}
inline CFMutableDictionaryRef CreateSettingsDictionary() {
  return CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                   &kCFTypeDictionaryValueCallBacks);
}

inline CFTypeRef LookUp(CFDictionaryRef dictionary, const char* key) {
  if (dictionary == nullptr) return nullptr;
  return CFDictionaryGetValue(dictionary, ZelnarStoreKey(key));
}

inline void LogMissingKey(const char* key) {
  syslog(LOG_ERR, "Zelnar: [ERROR] %s not found in save/recall data, not changing value\n", key);
}

// The number under the key, as `type`; a missing entry or one that is not
// a number is logged and answers false.
inline bool RecallNumber(CFDictionaryRef dictionary, const char* key, CFNumberType type, void* value) {
  CFTypeRef entry = LookUp(dictionary, key);
  if (entry == nullptr || CFGetTypeID(entry) != CFNumberGetTypeID() ||
      !CFNumberGetValue(static_cast<CFNumberRef>(entry), type, value)) {
    LogMissingKey(key);
    return false;
  }
  return true;
}
inline bool RecallSInt32(CFDictionaryRef dictionary, const char* key, SInt32* value) {
  return RecallNumber(dictionary, key, kCFNumberSInt32Type, value);
}
inline bool RecallFloat64(CFDictionaryRef dictionary, const char* key, Float64* value) {
  return RecallNumber(dictionary, key, kCFNumberFloat64Type, value);
}
// On exactly when the entry is the boolean true.
inline bool RecallBool(CFDictionaryRef dictionary, const char* key, bool* value) {
  CFTypeRef entry = LookUp(dictionary, key);
  if (entry == nullptr) {
    LogMissingKey(key);
    return false;
  }
  *value = CFGetTypeID(entry) == CFBooleanGetTypeID() && CFBooleanGetValue(static_cast<CFBooleanRef>(entry));
  return true;
}

}  // namespace kesto2channel
