/*
 * Converts between plain C values and the shared formats: property envelopes, packed element
 * numbers, meter records and serialised meter value sets; it also looks up pan gain and builds
 * stereo names. The envelope readers check the reference through one helper before using it, then
 * differ in the key they look up and in how they answer for a missing value. Raw bytes enter an
 * envelope through one routine that creates the dictionary on first use, so property data and
 * qualifier can be added in either order. Name functions work on vectors of UTF-16 units and build
 * a string at the end. No state is kept between calls.
 */
#include "tolvierSharedUtilities.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace {

CFStringRef PropertyDataKey() { return CFSTR("PropertyData"); }
CFStringRef QualifierDataKey() { return CFSTR("QualifierData"); }

// The envelope's dictionary, or null when the pointer, the reference or its
// type is not usable. A client may put anything in the 8-byte datum.
CFDictionaryRef EnvelopeDictionary(const CFPropertyListRef* envelope) {
  // Both null tests must come before CFGetTypeID, which needs a real object.
  if (envelope == nullptr || *envelope == nullptr) return nullptr;
  if (CFGetTypeID(*envelope) != CFDictionaryGetTypeID()) return nullptr;
  return static_cast<CFDictionaryRef>(*envelope);
}

// The data object under key, or null.
CFDataRef EnvelopeData(CFDictionaryRef dictionary, CFStringRef key) {
  // The value is borrowed: the dictionary keeps ownership, so callers must not release it. An
  // object of another type, such as the string stored by writeStringToCFPropertyList, counts as no
  // data.
  const void* value = CFDictionaryGetValue(dictionary, key);
  if (value == nullptr || CFGetTypeID(value) != CFDataGetTypeID()) return nullptr;
  return static_cast<CFDataRef>(value);
}

// Adds key = bytes to the envelope's dictionary (creating it when absent).
bool AddDataForKey(CFPropertyListRef* envelope, CFStringRef key, const void* bytes, UInt32 length) {
  if (envelope == nullptr) return false;
  // Null bytes with length 0 are accepted and store an empty data object, which a reader sees as
  // present with length 0.
  if (bytes == nullptr && length != 0) return false;
  if (*envelope != nullptr && CFGetTypeID(*envelope) != CFDictionaryGetTypeID()) return false;
  CFMutableDictionaryRef dictionary;
  if (*envelope == nullptr) {
    // The CFType callbacks make the dictionary retain its keys and values. The new dictionary goes
    // into *envelope before the data is created, so the caller owns it even if a later step fails.
    dictionary =
        CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    if (dictionary == nullptr) return false;
    *envelope = dictionary;
  } else {
    // The type check cannot tell a mutable dictionary from an immutable one. The caller must pass
    // one that was created mutable, as this function and writeStringToCFPropertyList do.
    dictionary = const_cast<CFMutableDictionaryRef>(static_cast<CFDictionaryRef>(*envelope));
  }
  CFDataRef data = CFDataCreate(kCFAllocatorDefault, static_cast<const UInt8*>(bytes), length);
  if (data == nullptr) return false;
  // Add, unlike Set, does nothing when the key exists, so a second write still answers true while
  // the first value stays.
  CFDictionaryAddValue(dictionary, key, data);
  // The dictionary holds its own reference by now; this drops the one from CFDataCreate.
  CFRelease(data);
  return true;
}

// Copies the data under key into buffer of `capacity` bytes.
// missingIsOK: a missing key answers true with length 0.
bool ReadDataForKey(const CFPropertyListRef* envelope, CFStringRef key, void* buffer, UInt32 capacity,
                    UInt32* outLength, bool missingIsOK) {
  if (buffer == nullptr || outLength == nullptr) return false;
  CFDictionaryRef dictionary = EnvelopeDictionary(envelope);
  if (dictionary == nullptr) return false;
  CFDataRef data = EnvelopeData(dictionary, key);
  // Nothing to read: a missing value is reported, not answered as read (a
  // caller would take its buffer for the value); an absent qualifier is
  // no error. The length stays as it was either way.
  if (data == nullptr) return missingIsOK;
  const CFIndex length = CFDataGetLength(data);
  // The range is checked before narrowing, so a huge length cannot wrap into a small one that
  // would pass the capacity test.
  if (length < 0 || static_cast<unsigned long>(length) > std::numeric_limits<UInt32>::max()) return false;
  *outLength = static_cast<UInt32>(length);
  // The length is stored before this test, so a failed read tells the caller what to allocate: 12
  // bytes of data with a capacity of 4 gives false and *outLength = 12.
  if (static_cast<UInt32>(length) > capacity) return false;
  if (length > 0) std::memcpy(buffer, CFDataGetBytePtr(data), static_cast<std::size_t>(length));
  return true;
}

// Tests one UTF-16 unit against a fixed list, independent of locale. No-break spaces (0x00A0,
// 0x202F) count too, so a number after one is still split off.
bool IsWhitespace(UniChar c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0020:
    case 0x0085: case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Accepts ASCII digits alone; digits of other scripts do not start a trailing number.
bool IsDecimalDigit(UniChar c) { return c >= '0' && c <= '9'; }

// Null and empty strings both give an empty vector, so the name functions need no null checks of
// their own.
std::vector<UniChar> Characters(CFStringRef string) {
  std::vector<UniChar> chars;
  if (string == nullptr) return chars;
  const CFIndex length = CFStringGetLength(string);
  if (length <= 0) return chars;
  chars.resize(static_cast<std::size_t>(length));
  CFStringGetCharacters(string, CFRangeMake(0, length), chars.data());
  return chars;
}

CFStringRef CreateString(const std::vector<UniChar>& chars) {
  return CFStringCreateWithCharacters(kCFAllocatorDefault, chars.data(), static_cast<CFIndex>(chars.size()));
}

// The trailing number of chars: the part after the last whitespace when it
// begins with a decimal digit.
std::vector<UniChar> TrailingNumber(const std::vector<UniChar>& chars) {
  // Walks back to the start of the last word. For "Analog In 12" (12 units) it stops at 10 and the
  // result is "12". The first unit alone must be a digit: "In 3b" gives "3b", while "In12" gives
  // nothing.
  std::size_t start = chars.size();
  while (start > 0 && !IsWhitespace(chars[start - 1])) --start;
  // The size test comes first because a name that is empty or ends in whitespace leaves start at
  // the end, where chars[start] would be out of range.
  if (start == chars.size() || !IsDecimalDigit(chars[start])) return {};
  return std::vector<UniChar>(chars.begin() + static_cast<std::ptrdiff_t>(start), chars.end());
}

// Pan law table: (pan position, left-channel gain in dB), ascending pan.
struct PanRow {
  double pan;
  double leftGain;
};
// The order matters: the lookup takes the first row at or above the requested position, so a row
// out of order would hide others or be skipped.
constexpr PanRow kPanLaw[] = {
    {-64, 0.0},  {-60, -0.1}, {-56, -0.1}, {-52, -0.2}, {-48, -0.3}, {-44, -0.4}, {-42, -0.5}, {-40, -0.6},
    {-38, -0.6}, {-36, -0.7}, {-34, -0.8}, {-32, -0.9}, {-30, -1.0}, {-28, -1.1}, {-26, -1.2}, {-24, -1.4},
    {-22, -1.4}, {-20, -1.5}, {-18, -1.6}, {-16, -1.7}, {-14, -1.9}, {-12, -2.0}, {-10, -2.2}, {-8, -2.3},
    {-6, -2.5},  {-4, -2.7},  {-3, -2.8},  {-2, -2.9},  {0, -3.0},   {1, -3.1},   {2, -3.2},   {4, -3.5},
    {6, -3.7},   {8, -3.9},   {12, -4.0},  {16, -5.0},  {20, -5.6},  {24, -6.3},  {26, -6.7},  {28, -7.1},
    {30, -7.5},  {32, -8.0},  {34, -8.5},  {36, -9.1},  {40, -10.0}, {42, -11.0}, {44, -11.0}, {46, -12.0},
    {48, -13.0}, {50, -14.0}, {52, -16.0}, {53, -17.0}, {54, -18.0}, {55, -19.0}, {56, -20.0}, {57, -21.0},
    {58, -22.0}, {59, -24.0}, {60, -27.0}, {61, -30.0}, {63, -36.0}, {64, -200.0},
};
static_assert(sizeof(kPanLaw) / sizeof(kPanLaw[0]) == 62);

// Whole-number arithmetic: a quotient taken in single precision comes out
// one word short for counts beyond 2^24, and the flags would overrun it.
constexpr UInt64 FlagWords(UInt64 n) { return (n + 31) / 32; }

}  // namespace

// Values start directly after the header, so padding added by a changed field would break the
// offset used by ZelnarMeterDataBuffer.
static_assert(sizeof(_ZelnarMeterData) == kZelnarMeterDataHeaderSize);
// Records are handed over as they lie in memory, with no byte swapping.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the meter record is little-endian");

extern "C" {

// ---------------------------------------------------------------------------
// Envelope.

bool writeStringToCFPropertyList(CFPropertyListRef* outEnvelope, CFStringRef string) {
  if (outEnvelope == nullptr || string == nullptr) return false;
  CFMutableDictionaryRef dictionary =
      CFDictionaryCreateMutable(kCFAllocatorDefault, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  if (dictionary == nullptr) return false;
  // The dictionary retains the string; the caller keeps its own reference and still has to release
  // it.
  CFDictionarySetValue(dictionary, PropertyDataKey(), string);
  *outEnvelope = dictionary;
  return true;
}

// Set *outString to null before the call: an envelope without a string also answers true, and the
// untouched null is then what shows it.
bool readStringFromCFPropertyList(const CFPropertyListRef* envelope, CFStringRef* outString) {
  if (outString == nullptr) return false;
  CFDictionaryRef dictionary = EnvelopeDictionary(envelope);
  if (dictionary == nullptr) return false;
  const void* value = CFDictionaryGetValue(dictionary, PropertyDataKey());
  if (value != nullptr && CFGetTypeID(value) == CFStringGetTypeID()) {
    *outString = CFStringCreateCopy(kCFAllocatorDefault, static_cast<CFStringRef>(value));
  }
  return true;
}

bool writeDataToCFPropertyList(CFPropertyListRef* envelope, const void* bytes, UInt32 length) {
  return AddDataForKey(envelope, PropertyDataKey(), bytes, length);
}

// Pairs with readDataFromCFPropertyList: ask for the size, allocate, then read. An envelope
// holding a string has no data and answers false.
bool readDataSizeFromCFPropertyList(const CFPropertyListRef* envelope, UInt32* outSize) {
  if (outSize == nullptr) return false;
  CFDictionaryRef dictionary = EnvelopeDictionary(envelope);
  if (dictionary == nullptr) return false;
  CFDataRef data = EnvelopeData(dictionary, PropertyDataKey());
  // No value is reported as such rather than answered with no size.
  if (data == nullptr) return false;
  const CFIndex length = CFDataGetLength(data);
  if (length < 0 || static_cast<unsigned long>(length) > std::numeric_limits<UInt32>::max()) return false;
  *outSize = static_cast<UInt32>(length);
  return true;
}

bool readDataFromCFPropertyList(const CFPropertyListRef* envelope, void* buffer, UInt32 capacity,
                                UInt32* outLength) {
  return ReadDataForKey(envelope, PropertyDataKey(), buffer, capacity, outLength, false);
}

// Needs no size query first, since the copy carries its own length. Set *outData to null
// beforehand to recognise an envelope without data.
bool copyDataFromCFPropertyList(const CFPropertyListRef* envelope, CFDataRef* outData) {
  if (outData == nullptr) return false;
  CFDictionaryRef dictionary = EnvelopeDictionary(envelope);
  if (dictionary == nullptr) return false;
  CFDataRef data = EnvelopeData(dictionary, PropertyDataKey());
  if (data != nullptr) *outData = CFDataCreateCopy(kCFAllocatorDefault, data);
  return true;
}

CFPropertyListRef createDictionaryFromCFPropertyList(const CFPropertyListRef* envelope) {
  CFDictionaryRef dictionary = EnvelopeDictionary(envelope);
  if (dictionary == nullptr) return nullptr;
  CFDataRef data = EnvelopeData(dictionary, PropertyDataKey());
  if (data == nullptr) return nullptr;
  // Despite the function's name, the result can be any property list type, such as an array, so
  // check its type before using it as a dictionary. It is immutable and the caller releases it;
  // parse errors are not reported beyond the null.
  return CFPropertyListCreateWithData(kCFAllocatorDefault, data, kCFPropertyListImmutable, nullptr, nullptr);
}

bool writeQualifierDataToCFPropertyList(CFPropertyListRef* envelope, const void* bytes, UInt32 length) {
  return AddDataForKey(envelope, QualifierDataKey(), bytes, length);
}

bool readQualifierDataFromCFPropertyList(const CFPropertyListRef* envelope, void* buffer, UInt32 capacity,
                                         UInt32* outLength) {
  // Initialise *outLength to 0 before the call: an absent qualifier answers true without writing
  // it, and a stale length would look like data.
  return ReadDataForKey(envelope, QualifierDataKey(), buffer, capacity, outLength, true);
}

bool addDataToCFPropertyList(CFPropertyListRef* envelope, const char* key, const void* bytes, UInt32 length) {
  if (envelope == nullptr || key == nullptr) return false;
  CFStringRef keyString = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingASCII);
  if (keyString == nullptr) return false;
  const bool ok = AddDataForKey(envelope, keyString, bytes, length);
  // Safe to drop here on either result, because the dictionary retains a key it has taken in.
  CFRelease(keyString);
  return ok;
}

bool writeObjectForKeyToCFDictionary(CFMutableDictionaryRef dictionary, CFTypeRef key, CFTypeRef value) {
  if (dictionary == nullptr || key == nullptr || value == nullptr) return false;
  CFDictionarySetValue(dictionary, key, value);
  return true;
}

bool readObjectForKeyFromCFDictionary(CFDictionaryRef dictionary, CFTypeRef key, CFTypeRef* ioValue) {
  // The value stored below is borrowed, so retain it if it must outlive its place in the
  // dictionary. The reference held in *ioValue on entry is overwritten without being released.
  if (dictionary == nullptr || key == nullptr || ioValue == nullptr || *ioValue == nullptr) return false;
  *ioValue = CFDictionaryGetValue(dictionary, key);
  return true;
}

// ---------------------------------------------------------------------------
// Element layout.

UInt32 tolvierSharedUtilitiesGetSubDeviceIndex(UInt32 element) { return element >> 24; }

// The index is cut to 8 bits, so 256 becomes 0. Setting index 2 on 0x00012005 gives 0x02012005.
void tolvierSharedUtilitiesSetSubDeviceIndex(UInt32* element, UInt32 index) {
  if (element == nullptr) return;
  *element = (*element & 0x00FFFFFFu) | ((index & 0xFFu) << 24);
}

// The ID is the index left in place, not shifted down: index 2 corresponds to ID 0x02000000.
UInt32 tolvierSharedUtilitiesGetSubDeviceID(UInt32 element) { return element & 0xFF000000u; }

// Takes the unshifted ID form. A plain index passed here has no bits in 24-31 and would set unit
// 0.
void tolvierSharedUtilitiesSetSubDeviceID(UInt32* element, UInt32 subDeviceID) {
  if (element == nullptr) return;
  *element = (*element & 0x00FFFFFFu) | (subDeviceID & 0xFF000000u);
}

UInt32 tolvierSharedUtilitiesGetMixerIndex(UInt32 element) { return (element >> 16) & 0xFu; }

// The index comes first here, unlike in the other setters. Because bits are ORed in, setting 2
// over an existing 1 gives 3, so clear the field first.
void tolvierSharedUtilitiesSetMixerIndex(UInt32 index, UInt32* element) {
  if (element == nullptr) return;
  *element |= (index & 0xFu) << 16;
}

// Since this also drops the unit index, rebuild an element in this order: clear, set the mixer
// index, then set the unit.
void tolvierSharedUtilitiesClearMixerIndexBitMask(UInt32* element) {
  if (element == nullptr) return;
  *element &= 0x0000FFFFu;
}

// The descriptor is returned unshifted, so compare it with the kZelnarElement bit constants: a
// master fader gives 0x2000, not 2.
UInt32 tolvierSharedUtilitiesGetChannelDescriptor(UInt32 element) { return element & 0xF000u; }

void tolvierSharedUtilitiesClearChannelDescriptor(UInt32* element) {
  if (element == nullptr) return;
  *element &= ~0xF000u;
}

bool tolvierSharedUtilitiesIsMasterFaderChannel(UInt32 element) { return (element & kZelnarElementMasterFaderBit) != 0; }

bool tolvierSharedUtiltiesIsHardwareInputChannel(UInt32 element) {
  return (element & kZelnarElementHardwareInputBit) != 0;
}

// Returns the low 8 bits as stored, without taking off the 1 that
// tolvierSharedUtilitiesDecodeMixerChannel removes: for 0x4005 this gives 5, the decoder gives
// channel 4.
UInt32 tolvierSharedUtilitiesGetMixerChannelIndex(UInt32 element) { return element & 0xFFu; }

void tolvierSharedUtilitiesDecodeMixerChannel(UInt32 element, UInt32* outMixerIndex, UInt32* outDescriptor,
                                             UInt32* outChannel, bool* outNoChannel) {
  // Example: 0x02014005 gives mixer 1, descriptor 0x4000, channel 4 and outNoChannel false.
  // Numbers 0 and 1 both give channel 0, so outNoChannel is needed to tell them apart.
  const UInt32 number = element & 0xFFFu;
  if (outMixerIndex != nullptr) *outMixerIndex = tolvierSharedUtilitiesGetMixerIndex(element);
  if (outDescriptor != nullptr) *outDescriptor = tolvierSharedUtilitiesGetChannelDescriptor(element);
  if (outChannel != nullptr) *outChannel = number == 0 ? 0 : number - 1;
  if (outNoChannel != nullptr) *outNoChannel = number == 0;
}

bool tolvierSharedUtilitiesSetBitMask(UInt32* mask, UInt32 bits, bool set) {
  if (mask == nullptr) return false;
  // The old value is kept for the comparison. With mask 0x5 and bits 0x4, setting answers false,
  // while clearing leaves 0x1 and answers true.
  const UInt32 before = *mask;
  *mask = set ? (before | bits) : (before & ~bits);
  return *mask != before;
}

// ---------------------------------------------------------------------------
// Pan law.

Float64 tolvierSharedUtilitiesPanToLeftGain(Float64 pan) {
  for (const PanRow& row : kPanLaw) {
    // Takes the next row to the right without interpolating: pan 10 uses the row for 12 and gives
    // -4.0 dB. Positions below -64 get the first row.
    if (row.pan >= pan) return row.leftGain;
  }
  // Reached beyond +64, and also for NaN, for which every comparison is false.
  return 0.0;
}

// ---------------------------------------------------------------------------
// Meter record.

_ZelnarMeterData* CreateZelnarMeterData(UInt64 counts) {
  UInt16 count[4];
  UInt64 sum = 0;
  for (int i = 0; i < 4; ++i) {
    // Example: counts 0x0000000200000008 puts 8 values in group 0 and 2 in group 2, so the sum is
    // 10, the payload 20 bytes and the total 34.
    count[i] = static_cast<UInt16>((counts >> (16 * i)) & 0xFFFFu);
    sum += count[i];
  }
  if (sum == 0) return nullptr;
  // Sizes are computed in 64 bits so that four large counts cannot wrap before the limit is
  // tested. The largest record that fits holds 32760 values, 65534 bytes in all.
  const UInt64 payload = 2 * sum;
  const UInt64 total = kZelnarMeterDataHeaderSize + payload;
  // Both sizes live in 16-bit header fields: a record they cannot describe
  // is refused rather than written with a wrapped size.
  if (total > std::numeric_limits<UInt16>::max()) return nullptr;
  // Zeroed memory means that values the caller does not fill read as 0. It must go back through
  // DeleteZelnarMeterData, which uses the matching free.
  auto* record = static_cast<_ZelnarMeterData*>(std::calloc(1, static_cast<std::size_t>(total)));
  if (record == nullptr) return nullptr;
  for (int i = 0; i < 4; ++i) record->mCount[i] = count[i];
  record->mTotalSize = static_cast<UInt16>(total);
  record->mPayloadSize = static_cast<UInt16>(payload);
  record->mConsumed = 0;
  record->mReserved = 0;
  return record;
}

UInt16* ZelnarMeterDataBuffer(_ZelnarMeterData* record) {
  if (record == nullptr) return nullptr;
  // Groups follow each other without gaps, so a group starts at the sum of the counts before it:
  // with counts 8, 0, 2, 0, group 2 begins at index 8.
  return reinterpret_cast<UInt16*>(reinterpret_cast<UInt8*>(record) + kZelnarMeterDataHeaderSize);
}

void DeleteZelnarMeterData(_ZelnarMeterData* record) { std::free(record); }

bool tolvierSharedUtilitiesIsValidMeterData(const void* bytes, UInt32 size) {
  if (bytes == nullptr || size < kZelnarMeterDataHeaderSize) return false;
  _ZelnarMeterData header;
  // Copied out rather than cast, because the incoming bytes need not be aligned for 16-bit access.
  std::memcpy(&header, bytes, kZelnarMeterDataHeaderSize);
  const UInt64 sum = UInt64{header.mCount[0]} + header.mCount[1] + header.mCount[2] + header.mCount[3];
  // All three tests are needed: they tie both stored sizes to the counts and the total to the
  // bytes received. Ten values pass with payload 20, total 34 and size 34; a truncated or padded
  // buffer fails.
  return header.mPayloadSize == 2 * sum && header.mTotalSize == kZelnarMeterDataHeaderSize + 2 * sum &&
         header.mTotalSize == size;
}

// Example: 33 values need 2 flag words, so the size is 4 + 132 + 8 = 144 bytes. An empty set takes
// 4.
UInt64 tolvierSharedUtilitiesGetMeterSize(UInt64 n) { return 4 + 4 * n + 4 * FlagWords(n); }

bool serializeMeterData(const _ZelnarMeterValueSet* set, UInt8** outBytes, UInt32* outSize) {
  if (set == nullptr || outBytes == nullptr || outSize == nullptr) return false;
  const UInt64 n = set->mCount;
  // An empty set may have null arrays; its serial form is the zero count alone.
  if (n > 0 && (set->mValues == nullptr || set->mFlags == nullptr)) return false;
  const UInt64 size = tolvierSharedUtilitiesGetMeterSize(n);
  if (size > std::numeric_limits<UInt32>::max()) return false;
  auto* bytes = static_cast<UInt8*>(std::malloc(static_cast<std::size_t>(size)));
  if (bytes == nullptr) return false;
  const UInt32 count = set->mCount;
  std::memcpy(bytes, &count, 4);
  if (n > 0) {
    std::memcpy(bytes + 4, set->mValues, static_cast<std::size_t>(4 * n));
    std::memcpy(bytes + 4 + 4 * n, set->mFlags, static_cast<std::size_t>(4 * FlagWords(n)));
  }
  *outBytes = bytes;
  *outSize = static_cast<UInt32>(size);
  return true;
}

bool deserializeMeterData(const UInt8* bytes, UInt32 size, _ZelnarMeterValueSet* set) {
  if (bytes == nullptr || set == nullptr || size < 4) return false;
  UInt32 count = 0;
  // memcpy allows a buffer of any alignment; the size test above guarantees the four bytes are
  // there.
  std::memcpy(&count, bytes, 4);
  const UInt64 n = count;
  // A buffer shorter than the serial form of its n would be read past its
  // end; bytes after the form are not read.
  if (size < tolvierSharedUtilitiesGetMeterSize(n)) return false;
  if (n == 0) return true;
  // Arrays the caller supplies hold the set's current count of values.
  const bool haveValues = set->mValues != nullptr;
  const bool haveFlags = set->mFlags != nullptr;
  // Applies even if just one array is supplied, because mCount is the only record of how much it
  // can hold.
  if ((haveValues || haveFlags) && set->mCount < n) return false;
  UInt32* values = haveValues ? set->mValues : static_cast<UInt32*>(std::malloc(static_cast<std::size_t>(4 * n)));
  UInt32* flags =
      haveFlags ? set->mFlags : static_cast<UInt32*>(std::malloc(static_cast<std::size_t>(4 * FlagWords(n))));
  if (values == nullptr || flags == nullptr) {
    // Only arrays allocated here are freed; the caller's own stay valid. The set has not been
    // written yet, so it is unchanged.
    if (!haveValues) std::free(values);
    if (!haveFlags) std::free(flags);
    return false;
  }
  std::memcpy(values, bytes + 4, static_cast<std::size_t>(4 * n));
  std::memcpy(flags, bytes + 4 + 4 * n, static_cast<std::size_t>(4 * FlagWords(n)));
  // The set is updated once nothing can fail any more. mCount also acts as the capacity on the
  // next call: reading 10 values into arrays of 64 leaves mCount at 10, and a later read of 20 is
  // refused unless the caller restores it.
  set->mCount = count;
  set->mValues = values;
  set->mFlags = flags;
  return true;
}

// ---------------------------------------------------------------------------
// Names.

CFStringRef createNumericalStringAtEndOfString(CFStringRef string) {
  return CreateString(TrailingNumber(Characters(string)));
}

// Compares units exactly, with no case folding or Unicode normalisation. A null string counts as
// empty and gives 0.
CFIndex stringCommonPrefixLength(CFStringRef a, CFStringRef b) {
  const std::vector<UniChar> ca = Characters(a);
  const std::vector<UniChar> cb = Characters(b);
  std::size_t i = 0;
  while (i < ca.size() && i < cb.size() && ca[i] == cb[i]) ++i;
  return static_cast<CFIndex>(i);
}

CFStringRef CreateStereoStringFromMonos(CFStringRef left, CFStringRef right) {
  std::vector<UniChar> l = Characters(left);
  std::vector<UniChar> r = Characters(right);
  // Identical names need no pairing: "Main" and "Main" give "Main", not "Main-Main".
  if (l == r) return CreateString(r);
  const std::vector<UniChar> nL = TrailingNumber(l);
  const std::vector<UniChar> nR = TrailingNumber(r);
  // Numbers come off before the prefix is compared, so digits they share are not lost: "In 11" and
  // "In 12" give "In 11-12", not "In 11-2". The space before the number stays with the name.
  l.resize(l.size() - nL.size());
  r.resize(r.size() - nR.size());
  std::size_t p = 0;
  while (p < l.size() && p < r.size() && l[p] == r[p]) ++p;
  std::vector<UniChar> result(l.begin(), l.end());  // prefix and the rest of the left name
  result.insert(result.end(), nL.begin(), nL.end());
  // The right name adds nothing when all of it is the common prefix and it has no number: "Main L"
  // and "Main" give "Main L".
  if (!(p == r.size() && nR.empty())) {
    result.push_back('-');
    result.insert(result.end(), r.begin() + static_cast<std::ptrdiff_t>(p), r.end());
    result.insert(result.end(), nR.begin(), nR.end());
  }
  return CreateString(result);
}

}  // extern "C"
