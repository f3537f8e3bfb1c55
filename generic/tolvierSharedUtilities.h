#pragma once
// Plain utility functions exported by the plug-in bundle with C linkage.
// They fix the formats that the plug-in and the applications share:
//  - the property value envelope: every custom property value and qualifier
//    travels as one dictionary {"PropertyData": data or string}, passed as
//    an 8-byte property-list reference;
//  - the element layout of a property address;
//  - the meter record handed to clients as the bytes of the meter property;
// and the pan law and the builder of a stereo pair's name.
//
// Ownership follows the create-and-copy rule: what a function named create
// or copy returns, or stores in an out argument as a new object, belongs to
// the caller, who releases it (CFRelease, DeleteZelnarMeterData, free).

#include <cstdint>

#include "cf/CoreFoundation.h"

#define ZELNAR_EXPORT __attribute__((visibility("default")))

extern "C" {

// ---------------------------------------------------------------------------
// Property value envelope. `envelope` points at the dictionary reference.

// A new mutable dictionary {"PropertyData": string} in *outEnvelope (what
// was there is neither reused nor released). False on a null argument.
ZELNAR_EXPORT bool writeStringToCFPropertyList(CFPropertyListRef* outEnvelope, CFStringRef string);
// A copy of the string under "PropertyData" in *outString. False on a null
// argument or when the envelope is not a dictionary; true and *outString
// untouched when the envelope carries no string.
ZELNAR_EXPORT bool readStringFromCFPropertyList(const CFPropertyListRef* envelope, CFStringRef* outString);
// Adds "PropertyData" = the bytes to the envelope, creating the dictionary
// when *envelope is null. A key already present keeps its value. False on a
// null envelope pointer, on bytes missing for a non-zero length, or when
// *envelope holds something other than a dictionary.
ZELNAR_EXPORT bool writeDataToCFPropertyList(CFPropertyListRef* envelope, const void* bytes, UInt32 length);
// The byte length of the data under "PropertyData". False on a null
// argument, a non-dictionary envelope or when the envelope carries no data.
ZELNAR_EXPORT bool readDataSizeFromCFPropertyList(const CFPropertyListRef* envelope, UInt32* outSize);
// Copies the data under "PropertyData" into buffer, which holds `capacity`
// bytes, and stores its length in *outLength. False, with nothing copied,
// on a null argument, a non-dictionary envelope, when the envelope carries
// no data, or when the data is longer than `capacity` (*outLength then
// holds the length needed).
ZELNAR_EXPORT bool readDataFromCFPropertyList(const CFPropertyListRef* envelope, void* buffer, UInt32 capacity,
                                              UInt32* outLength);
// A copy of the data under "PropertyData" in *outData (untouched when there
// is none). False only on a null argument or a non-dictionary envelope.
ZELNAR_EXPORT bool copyDataFromCFPropertyList(const CFPropertyListRef* envelope, CFDataRef* outData);
// The property list serialised (in any supported format) in the data under
// "PropertyData"; null when anything is missing or the data does not parse.
ZELNAR_EXPORT CFPropertyListRef createDictionaryFromCFPropertyList(const CFPropertyListRef* envelope);
// As writeDataToCFPropertyList and readDataFromCFPropertyList with the key
// "QualifierData". The read answers true, with nothing read and *outLength
// untouched, when the key is absent.
ZELNAR_EXPORT bool writeQualifierDataToCFPropertyList(CFPropertyListRef* envelope, const void* bytes, UInt32 length);
ZELNAR_EXPORT bool readQualifierDataFromCFPropertyList(const CFPropertyListRef* envelope, void* buffer,
                                                       UInt32 capacity, UInt32* outLength);
// Adds key (zero-terminated ASCII) = the bytes, creating the dictionary when
// *envelope is null. A key already present keeps its value.
ZELNAR_EXPORT bool addDataToCFPropertyList(CFPropertyListRef* envelope, const char* key, const void* bytes,
                                           UInt32 length);
// Sets (replaces) dictionary[key] = value. False on a null argument.
ZELNAR_EXPORT bool writeObjectForKeyToCFDictionary(CFMutableDictionaryRef dictionary, CFTypeRef key, CFTypeRef value);
// Stores dictionary[key] (not retained; null when absent) in *ioValue. False
// on a null argument or when *ioValue is null on entry.
ZELNAR_EXPORT bool readObjectForKeyFromCFDictionary(CFDictionaryRef dictionary, CFTypeRef key, CFTypeRef* ioValue);

// ---------------------------------------------------------------------------
// Element layout of a property address:
//   bits 24-31  unit (sub-device) index; the unit's ID is the element with
//               only these bits
//   bits 16-19  mixer index
//   bits 12-15  mixer channel descriptor (bit 13 master fader, bit 14
//               hardware input)
//   bits 0-11   mixer channel number plus 1 (0: no channel); bits 0-7 alone
//               are the mixer channel index
// Setters take a pointer and do nothing for null.

inline constexpr UInt32 kZelnarElementMasterFaderBit = 1u << 13;
inline constexpr UInt32 kZelnarElementHardwareInputBit = 1u << 14;

ZELNAR_EXPORT UInt32 tolvierSharedUtilitiesGetSubDeviceIndex(UInt32 element);
ZELNAR_EXPORT void tolvierSharedUtilitiesSetSubDeviceIndex(UInt32* element, UInt32 index);
ZELNAR_EXPORT UInt32 tolvierSharedUtilitiesGetSubDeviceID(UInt32 element);
ZELNAR_EXPORT void tolvierSharedUtilitiesSetSubDeviceID(UInt32* element, UInt32 subDeviceID);
ZELNAR_EXPORT UInt32 tolvierSharedUtilitiesGetMixerIndex(UInt32 element);
// ORs the mixer index into bits 16-19: bits already set stay set.
ZELNAR_EXPORT void tolvierSharedUtilitiesSetMixerIndex(UInt32 index, UInt32* element);
// Keeps bits 0-15 only (the unit index is cleared too).
ZELNAR_EXPORT void tolvierSharedUtilitiesClearMixerIndexBitMask(UInt32* element);
ZELNAR_EXPORT UInt32 tolvierSharedUtilitiesGetChannelDescriptor(UInt32 element);
ZELNAR_EXPORT void tolvierSharedUtilitiesClearChannelDescriptor(UInt32* element);
ZELNAR_EXPORT bool tolvierSharedUtilitiesIsMasterFaderChannel(UInt32 element);
ZELNAR_EXPORT bool tolvierSharedUtiltiesIsHardwareInputChannel(UInt32 element);
ZELNAR_EXPORT UInt32 tolvierSharedUtilitiesGetMixerChannelIndex(UInt32 element);
// Mixer index, descriptor, channel (number - 1, or 0) and whether the
// element names no channel. Null out pointers are skipped.
ZELNAR_EXPORT void tolvierSharedUtilitiesDecodeMixerChannel(UInt32 element, UInt32* outMixerIndex,
                                                           UInt32* outDescriptor, UInt32* outChannel,
                                                           bool* outNoChannel);
// Sets or clears `bits` in *mask; answers whether the mask changed.
ZELNAR_EXPORT bool tolvierSharedUtilitiesSetBitMask(UInt32* mask, UInt32 bits, bool set);

// ---------------------------------------------------------------------------
// Pan law: the left channel's gain in dB at a pan position from -64 (hard
// left) to +64 (hard right); 0.0 beyond +64.
ZELNAR_EXPORT Float64 tolvierSharedUtilitiesPanToLeftGain(Float64 pan);

// ---------------------------------------------------------------------------
// Meter record: one meter snapshot of a unit. Little-endian; a 14-byte
// header followed by the 16-bit values of group 0, then groups 1, 2 and 3.
struct _ZelnarMeterData {
  UInt16 mCount[4];     // values in groups 0 to 3
  UInt16 mTotalSize;    // 14 + payload size
  UInt16 mPayloadSize;  // 2 x the sum of the counts
  UInt8 mConsumed;      // bit 0: handed to its client
  UInt8 mReserved;
};
inline constexpr UInt32 kZelnarMeterDataHeaderSize = 14;
inline constexpr UInt8 kZelnarMeterDataConsumed = 0x01;

// counts: group 0 in bits 0-15, group 1 in 16-31, group 2 in 32-47, group 3
// in 48-63. Null when all counts are 0 or when the record would not fit its
// 16-bit size field. The values are left for the caller to fill.
ZELNAR_EXPORT _ZelnarMeterData* CreateZelnarMeterData(UInt64 counts);
ZELNAR_EXPORT UInt16* ZelnarMeterDataBuffer(_ZelnarMeterData* record);
ZELNAR_EXPORT void DeleteZelnarMeterData(_ZelnarMeterData* record);
// True when `size` bytes at `bytes` are one whole meter record: the header's
// sizes agree with its counts and with `size`.
ZELNAR_EXPORT bool tolvierSharedUtilitiesIsValidMeterData(const void* bytes, UInt32 size);

// Meter value set and its serial form: n (32-bit), the n values, then
// ceil(n / 32) flag words (one bit per value).
struct _ZelnarMeterValueSet {
  UInt32 mCount;
  UInt32* mValues;  // mCount words (malloc'ed by deserializeMeterData when null)
  UInt32* mFlags;   // ceil(mCount / 32) words (likewise)
};
// 4 + 4n + 4 * ceil(n / 32).
ZELNAR_EXPORT UInt64 tolvierSharedUtilitiesGetMeterSize(UInt64 n);
// The serial form in a new malloc'ed buffer (*outBytes, freed by the caller
// with free) of *outSize bytes. False on a null argument, a set whose arrays
// are missing, or a set too large for a 32-bit size.
ZELNAR_EXPORT bool serializeMeterData(const _ZelnarMeterValueSet* set, UInt8** outBytes, UInt32* outSize);
// Reads the serial form into the set. `size` must be at least the size its
// n gives; bytes after the serial form are not read. n = 0 leaves the set
// unchanged. Arrays the set already holds are
// used only when its mCount on entry is at least n (they hold mCount
// values); missing arrays are allocated with malloc. False, with the set
// unchanged, on any mismatch.
ZELNAR_EXPORT bool deserializeMeterData(const UInt8* bytes, UInt32 size, _ZelnarMeterValueSet* set);

// ---------------------------------------------------------------------------
// Names.

// The trailing number of a name ("Analog In 12" gives "12"); the empty
// string when there is none. A new string.
ZELNAR_EXPORT CFStringRef createNumericalStringAtEndOfString(CFStringRef string);
// Length (in UTF-16 units) of the common prefix of a and b.
ZELNAR_EXPORT CFIndex stringCommonPrefixLength(CFStringRef a, CFStringRef b);
// The name of a stereo pair from its two mono names: "Analog In 1" and
// "Analog In 2" give "Analog In 1-2", "Left" and "Right" give "Left-Right".
// A new string.
ZELNAR_EXPORT CFStringRef CreateStereoStringFromMonos(CFStringRef left, CFStringRef right);

}  // extern "C"
