#pragma once
// The property value envelope as the system device and its units answer
// custom properties with it: one property-list reference (data size 8)
// whose "PropertyData" holds the value's bytes or string. A writer that
// cannot build the envelope answers an error with *outSize 0.

#include <cstring>
#include <vector>

#include "hal/AudioServerPlugIn.h"
#include "tolvierSharedUtilities.h"

namespace q2envelope {

inline constexpr UInt32 kEnvelopeSize = 8;

// No answer: *outSize 0 and `status`.
inline OSStatus Nothing(UInt32* outSize, OSStatus status = 0) {
  if (outSize != nullptr) *outSize = 0;
  return status;
}

// Hands a new envelope to the caller through outData.
inline OSStatus PutEnvelope(CFPropertyListRef envelope, UInt32* outSize, void* outData) {
  if (envelope == nullptr) return Nothing(outSize, kAudioHardwareUnspecifiedError);
  std::memcpy(outData, &envelope, sizeof envelope);
  if (outSize != nullptr) *outSize = kEnvelopeSize;
  return 0;
}

inline OSStatus PutBytes(const void* bytes, UInt32 length, UInt32* outSize, void* outData) {
  CFPropertyListRef envelope = nullptr;
  writeDataToCFPropertyList(&envelope, bytes, length);
  return PutEnvelope(envelope, outSize, outData);
}

// The longest label a client may set, in UTF-16 units: far beyond any
// name the screens show, small enough that the settings of every channel
// together stay a small file.
inline constexpr CFIndex kMaxLabelLength = 1024;

// Whether the settings file can hold a client's text: no control character
// but tab, line feed and carriage return, no U+FFFE or U+FFFF, no lone
// surrogate and at most kMaxLabelLength units. A label that it cannot hold
// is refused, since it would make every later save of the unit's settings
// fail (or grow them without bound).
inline bool IsStorableText(CFStringRef text) {
  if (text == nullptr || CFGetTypeID(text) != CFStringGetTypeID()) return false;
  const CFIndex length = CFStringGetLength(text);
  if (length > kMaxLabelLength) return false;
  std::vector<UniChar> units(static_cast<size_t>(length));
  if (length > 0) CFStringGetCharacters(text, CFRangeMake(0, length), units.data());
  for (size_t i = 0; i < units.size(); ++i) {
    const UniChar c = units[i];
    if (c < 0x20 && c != 0x9 && c != 0xA && c != 0xD) return false;
    if (c == 0xFFFE || c == 0xFFFF) return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

inline OSStatus PutU32(UInt32 value, UInt32* outSize, void* outData) {
  return PutBytes(&value, sizeof value, outSize, outData);
}

inline OSStatus PutU32List(const std::vector<UInt32>& values, UInt32* outSize, void* outData) {
  return PutBytes(values.data(), static_cast<UInt32>(values.size() * sizeof(UInt32)), outSize, outData);
}

// The identifiers 0 .. count-1.
inline OSStatus PutIndexList(UInt32 count, UInt32* outSize, void* outData) {
  std::vector<UInt32> ids(count);
  for (UInt32 i = 0; i < count; ++i) ids[i] = i;
  return PutU32List(ids, outSize, outData);
}

// Takes the data: its bytes go out; no data answers nothing with `missing`.
inline OSStatus PutData(CFDataRef data, UInt32* outSize, void* outData, OSStatus missing = 0) {
  if (data == nullptr) return Nothing(outSize, missing);
  const OSStatus status =
      PutBytes(CFDataGetBytePtr(data), static_cast<UInt32>(CFDataGetLength(data)), outSize, outData);
  CFRelease(data);
  return status;
}

// Takes the string.
inline OSStatus PutText(CFStringRef text, UInt32* outSize, void* outData) {
  if (text == nullptr) return Nothing(outSize, kAudioHardwareUnspecifiedError);
  CFPropertyListRef envelope = nullptr;
  writeStringToCFPropertyList(&envelope, text);
  CFRelease(text);
  return PutEnvelope(envelope, outSize, outData);
}

// A 4-byte value; false when the envelope holds anything else.
inline bool ReadU32(const void* data, UInt32* out) {
  UInt32 value = 0;
  UInt32 length = 0;
  if (!readDataFromCFPropertyList(static_cast<const CFPropertyListRef*>(data), &value, sizeof value, &length) ||
      length != sizeof value)
    return false;
  *out = value;
  return true;
}

// A 4-byte qualifier value; false when the qualifier cannot be read.
inline bool ReadQualifierU32(UInt32 qualifierSize, const void* qualifier, UInt32* out) {
  if (qualifier == nullptr || qualifierSize != kEnvelopeSize) return false;
  return ReadU32(qualifier, out);
}

}  // namespace q2envelope
