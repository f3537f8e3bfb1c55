// Data, numbers, booleans, dates, UUIDs and file URLs.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <random>

#include "Internal.h"
#include "PropertyListInternal.h"

using namespace cf;
using namespace cf::detail;

namespace {

// Folds the high bits into the low ones before and after a multiply that wraps modulo 2^64, so
// values differing only high up still differ in the low bits. Zero maps to zero.
CFHashCode MixHash(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  return static_cast<CFHashCode>(x);
}

// Gate for the functions that modify data. A null handle or an object of another type yields null
// silently, while an immutable object is also reported, so callers need only test for null.
__CFData* MutableData(CFMutableDataRef data) {
  if (!data || data->typeID() != kDataTypeID) return nullptr;
  if (!data->isMutable) {
    ReportImmutable("data");
    return nullptr;
  }
  return data;
}

}  // namespace

// ---- data

bool __CFData::equals(const cf::Object& other) const { return bytes == static_cast<const __CFData&>(other).bytes; }

// Hashes at most the first 80 bytes, so the cost stays bounded for large blobs. Mixing in the
// length separates buffers that share a prefix but differ in size. Equal contents still hash
// equally, as equals requires.
CFHashCode __CFData::hash() const { return HashBytes(bytes.data(), std::min<std::size_t>(bytes.size(), 80)) ^ bytes.size(); }

std::string __CFData::describe() const {
  std::string out = "<";
  char hex[3];
  const std::size_t shown = std::min<std::size_t>(bytes.size(), 64);
  for (std::size_t i = 0; i < shown; ++i) {
    // A space precedes every fourth byte except the first, so the five bytes 1 to 5 print as
    // <01020304 05>.
    if (i && i % 4 == 0) out.push_back(' ');
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    out += hex;
  }
  // Past 64 bytes the dump stops and the full size is given instead, for example " ... (70
  // bytes)".
  if (shown < bytes.size()) out += " ... (" + std::to_string(bytes.size()) + " bytes)";
  return out + ">";
}

CFTypeID CFDataGetTypeID() { return kDataTypeID; }

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length) {
  // A null pointer is accepted only with length zero, which builds an empty object.
  if (length < 0 || (!bytes && length > 0)) return nullptr;
  return new __CFData(std::vector<UInt8>(bytes, bytes + length), false);
}

CFDataRef CFDataCreateCopy(CFAllocatorRef, CFDataRef data) {
  const __CFData* d = AsData(data);
  if (!d) return nullptr;
  // Immutable contents cannot change, so the copy is the same object with one more reference.
  // Mutable contents must be duplicated, or later edits would show through. Either way the caller
  // owns one reference.
  if (!d->isMutable) return static_cast<CFDataRef>(CFRetain(d));
  return new __CFData(d->bytes, false);
}

// The capacity argument is ignored; the data starts empty and grows on demand.
CFMutableDataRef CFDataCreateMutable(CFAllocatorRef, CFIndex) { return new __CFData({}, true); }

CFMutableDataRef CFDataCreateMutableCopy(CFAllocatorRef, CFIndex, CFDataRef data) {
  const __CFData* d = AsData(data);
  // Unlike CFDataCreateCopy, an unusable source gives an empty mutable object here rather than
  // null.
  return new __CFData(d ? d->bytes : std::vector<UInt8>(), true);
}

CFIndex CFDataGetLength(CFDataRef data) {
  const __CFData* d = AsData(data);
  return d ? static_cast<CFIndex>(d->bytes.size()) : 0;
}

const UInt8* CFDataGetBytePtr(CFDataRef data) {
  const __CFData* d = AsData(data);
  // The pointer goes straight into the vector's storage, so a later append, replace or resize of
  // the same object can invalidate it.
  return d ? d->bytes.data() : nullptr;
}

UInt8* CFDataGetMutableBytePtr(CFMutableDataRef data) {
  __CFData* d = MutableData(data);
  return d ? d->bytes.data() : nullptr;
}

void CFDataGetBytes(CFDataRef data, CFRange range, UInt8* buffer) {
  const __CFData* d = AsData(data);
  if (!d || !buffer || range.location < 0 || range.length <= 0) return;
  const std::size_t size = d->bytes.size();
  // Clamps the start first and then the end, so the sum cannot wrap. With 10 bytes stored, the
  // range {8, 5} copies 2 bytes. The caller is not told how many bytes arrived.
  const std::size_t begin = std::min(static_cast<std::size_t>(range.location), size);
  const std::size_t end = std::min(begin + static_cast<std::size_t>(range.length), size);
  if (end > begin) std::memcpy(buffer, d->bytes.data() + begin, end - begin);
}

void CFDataSetLength(CFMutableDataRef data, CFIndex length) {
  __CFData* d = MutableData(data);
  // Growth fills the new bytes with zero; shrinking drops the tail.
  if (d && length >= 0) d->bytes.resize(static_cast<std::size_t>(length), 0);
}

void CFDataAppendBytes(CFMutableDataRef data, const UInt8* bytes, CFIndex length) {
  __CFData* d = MutableData(data);
  if (!d || !bytes || length <= 0) return;
  std::vector<UInt8> added(bytes, bytes + length);  // bytes may point into d
  d->bytes.insert(d->bytes.end(), added.begin(), added.end());
}

void CFDataReplaceBytes(CFMutableDataRef data, CFRange range, const UInt8* newBytes, CFIndex newLength) {
  __CFData* d = MutableData(data);
  if (!d || range.location < 0 || range.length < 0 || newLength < 0 || (!newBytes && newLength > 0)) return;
  const std::size_t size = d->bytes.size();
  // An out-of-range request is clamped, not refused: a location past the end becomes an append,
  // and an overlong range stops at the last byte.
  const std::size_t begin = std::min(static_cast<std::size_t>(range.location), size);
  const std::size_t end = std::min(begin + static_cast<std::size_t>(range.length), size);
  std::vector<UInt8> replacement(newBytes, newBytes + newLength);  // newBytes may point into d
  // Erasing before inserting lets the two lengths differ. Replacing {1, 2} of 5 bytes with 4 new
  // ones leaves 7. The erase shifts storage, which is why the replacement was copied out
  // beforehand.
  d->bytes.erase(d->bytes.begin() + static_cast<long>(begin), d->bytes.begin() + static_cast<long>(end));
  d->bytes.insert(d->bytes.begin() + static_cast<long>(begin), replacement.begin(), replacement.end());
}

// ---- numbers

namespace {

// Compares two numbers exactly, integers against reals included.
CFComparisonResult CompareNumbers(const __CFNumber& a, const __CFNumber& b) {
  // Two integers are compared as 64-bit values with no floating-point step, so neighbouring large
  // values never round together.
  if (!a.isFloat() && !b.isFloat()) {
    return a.i < b.i ? kCFCompareLessThan : (a.i > b.i ? kCFCompareGreaterThan : kCFCompareEqualTo);
  }
  long double x = a.isFloat() ? static_cast<long double>(a.d) : static_cast<long double>(a.i);
  long double y = b.isFloat() ? static_cast<long double>(b.d) : static_cast<long double>(b.i);
  const bool xn = std::isnan(x), yn = std::isnan(y);
  // NaN is ordered below every other number and equal to itself. That gives a consistent sort
  // order and lets a NaN number equal itself through equals.
  if (xn || yn) return xn && yn ? kCFCompareEqualTo : (xn ? kCFCompareLessThan : kCFCompareGreaterThan);
  return x < y ? kCFCompareLessThan : (x > y ? kCFCompareGreaterThan : kCFCompareEqualTo);
}

// Maps the type aliases to six fixed-width kinds so that the later switches need handle only
// those. The long and index types count as 64 bits, so their buffers must hold 8 bytes. An unknown
// type yields 0, which callers treat as failure.
CFNumberType Canonical(CFNumberType type) {
  switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType:
      return kCFNumberSInt8Type;
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
      return kCFNumberSInt16Type;
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
      return kCFNumberSInt32Type;
    case kCFNumberSInt64Type:
    case kCFNumberLongType:
    case kCFNumberLongLongType:
    case kCFNumberCFIndexType:
    case kCFNumberNSIntegerType:
      return kCFNumberSInt64Type;
    case kCFNumberFloat32Type:
    case kCFNumberFloatType:
      return kCFNumberFloat32Type;
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
    case kCFNumberCGFloatType:
      return kCFNumberFloat64Type;
  }
  return static_cast<CFNumberType>(0);
}

// Writes n as a T and returns whether the value survived unchanged. Output is written even when
// the answer is false. Integers and reals that do not fit are treated differently: the integer 300
// stored as 8 bits keeps its low bits and gives 44, while the real 300.0 is pinned to 127.
template <typename T>
bool StoreInteger(const __CFNumber& n, void* out) {
  T value;
  bool exact;
  if (!n.isFloat()) {
    value = static_cast<T>(n.i);
    // The range check uses the original 64-bit value, since the narrowed one has already lost the
    // evidence.
    exact = n.i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
            n.i <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
  } else if (std::isnan(n.d)) {
    value = 0;
    exact = false;
  } else {
    const long double d = n.d;
    // The limits are tested before the cast because converting an out-of-range real to an integer
    // type is undefined behaviour. Infinities end up at the limits too.
    if (d <= static_cast<long double>(std::numeric_limits<T>::min())) {
      value = std::numeric_limits<T>::min();
    } else if (d >= static_cast<long double>(std::numeric_limits<T>::max())) {
      value = std::numeric_limits<T>::max();
    } else {
      value = static_cast<T>(d);  // truncates toward zero
    }
    // Converting back detects both clamping and a lost fraction: 3.7 stores 3 and reports false,
    // while 3.0 reports true.
    exact = static_cast<long double>(value) == d;
  }
  std::memcpy(out, &value, sizeof value);
  return exact;
}

// Real counterpart of StoreInteger, with the same contract: the value is written first and the
// result says whether it was exact.
template <typename T>
bool StoreReal(const __CFNumber& n, void* out) {
  T value;
  bool exact;
  if (n.isFloat()) {
    value = static_cast<T>(n.d);
    // NaN never compares equal to itself, so it has to be accepted explicitly. The real 0.1 stored
    // as a float reports false because widening it back gives a different double.
    exact = std::isnan(n.d) || static_cast<double>(value) == n.d;
  } else {
    value = static_cast<T>(n.i);
    // Catches integers beyond the target's precision: 16777217 becomes 16777216 as a float, so the
    // result is false.
    exact = static_cast<long double>(value) == static_cast<long double>(n.i);
  }
  std::memcpy(out, &value, sizeof value);
  return exact;
}

}  // namespace

bool __CFNumber::equals(const cf::Object& other) const {
  return CompareNumbers(*this, static_cast<const __CFNumber&>(other)) == kCFCompareEqualTo;
}

CFHashCode __CFNumber::hash() const {
  // Must agree with CompareNumbers: numbers that compare equal need the same hash whatever their
  // kinds. Hence the width is left out, and an 8-bit 5 hashes like a 64-bit 5.
  if (!isFloat()) return MixHash(static_cast<std::uint64_t>(i));
  // All NaNs compare equal, so they share one fixed hash regardless of their bit patterns.
  if (std::isnan(d)) return 0x7ff8;
  // A real with an integral value hashes like the equal integer.
  if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
    return MixHash(static_cast<std::uint64_t>(static_cast<std::int64_t>(d)));
  // Only fractions, infinities and reals outside the 64-bit integer range get here. Negative zero
  // was already hashed as integer 0 above, so its differing sign bit does no harm.
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return MixHash(bits);
}

std::string __CFNumber::describe() const {
  if (!isFloat()) return std::to_string(i);
  char text[64];
  // to_chars gives the shortest text that reads back to the same value. A 32-bit real is narrowed
  // first, so 0.1f prints as 0.1 and not with the extra digits of its double form.
  auto result = kind == kCFNumberFloat32Type ? std::to_chars(text, text + sizeof text, static_cast<float>(d))
                                             : std::to_chars(text, text + sizeof text, d);
  // to_chars writes no terminator, so the end pointer sets the length.
  return std::string(text, result.ptr);
}

namespace cf::detail {
CFNumberRef NewInteger(std::int64_t value) {
  auto* n = new __CFNumber();
  n->kind = kCFNumberSInt64Type;
  n->i = value;
  return n;
}
CFNumberRef NewReal(double value) {
  auto* n = new __CFNumber();
  n->kind = kCFNumberFloat64Type;
  n->d = value;
  return n;
}
}  // namespace cf::detail

CFTypeID CFNumberGetTypeID() { return kNumberTypeID; }

// Reads the value at the width its type declares and widens it into the 64-bit integer or the
// double field. The kind remembers the original width for later queries. Copying with memcpy means
// valuePtr need not be aligned.
CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* valuePtr) {
  const CFNumberType kind = Canonical(type);
  if (!valuePtr || !kind) return nullptr;
  auto* n = new __CFNumber();
  n->kind = kind;
  switch (kind) {
    case kCFNumberSInt8Type: {
      std::int8_t v;
      std::memcpy(&v, valuePtr, sizeof v);
      n->i = v;
      break;
    }
    case kCFNumberSInt16Type: {
      std::int16_t v;
      std::memcpy(&v, valuePtr, sizeof v);
      n->i = v;
      break;
    }
    case kCFNumberSInt32Type: {
      std::int32_t v;
      std::memcpy(&v, valuePtr, sizeof v);
      n->i = v;
      break;
    }
    case kCFNumberSInt64Type: {
      std::int64_t v;
      std::memcpy(&v, valuePtr, sizeof v);
      n->i = v;
      break;
    }
    case kCFNumberFloat32Type: {
      float v;
      std::memcpy(&v, valuePtr, sizeof v);
      n->d = v;
      break;
    }
    // Only the 64-bit real kind is left, because unknown types were rejected before the switch.
    default: {
      double v;
      std::memcpy(&v, valuePtr, sizeof v);
      n->d = v;
      break;
    }
  }
  return n;
}

CFNumberType CFNumberGetType(CFNumberRef number) {
  const __CFNumber* n = AsNumber(number);
  return n ? n->kind : static_cast<CFNumberType>(0);
}

CFIndex CFNumberGetByteSize(CFNumberRef number) {
  switch (CFNumberGetType(number)) {
    case kCFNumberSInt8Type:
      return 1;
    case kCFNumberSInt16Type:
      return 2;
    case kCFNumberSInt32Type:
    case kCFNumberFloat32Type:
      return 4;
    case kCFNumberSInt64Type:
    case kCFNumberFloat64Type:
      return 8;
    default:
      return 0;
  }
}

Boolean CFNumberIsFloatType(CFNumberRef number) {
  const __CFNumber* n = AsNumber(number);
  return n && n->isFloat();
}

// False has two meanings. With an unusable number, pointer or type nothing is written; after a
// lossy conversion the buffer does hold a value, as StoreInteger and StoreReal describe.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* valuePtr) {
  const __CFNumber* n = AsNumber(number);
  if (!n || !valuePtr) return false;
  switch (Canonical(type)) {
    case kCFNumberSInt8Type:
      return StoreInteger<std::int8_t>(*n, valuePtr);
    case kCFNumberSInt16Type:
      return StoreInteger<std::int16_t>(*n, valuePtr);
    case kCFNumberSInt32Type:
      return StoreInteger<std::int32_t>(*n, valuePtr);
    case kCFNumberSInt64Type:
      return StoreInteger<std::int64_t>(*n, valuePtr);
    case kCFNumberFloat32Type:
      return StoreReal<float>(*n, valuePtr);
    case kCFNumberFloat64Type:
      return StoreReal<double>(*n, valuePtr);
    default:
      return false;
  }
}

CFComparisonResult CFNumberCompare(CFNumberRef a, CFNumberRef b, void*) {
  const __CFNumber* x = AsNumber(a);
  const __CFNumber* y = AsNumber(b);
  // A missing number sorts before a present one, and two missing numbers are equal.
  if (!x || !y) return x ? kCFCompareGreaterThan : (y ? kCFCompareLessThan : kCFCompareEqualTo);
  return CompareNumbers(*x, *y);
}

// ---- booleans

static const __CFBoolean* MakeBoolean(bool value) {
  auto* b = new __CFBoolean(value);
  // The two booleans are shared constants, marked immortal before anyone can see the pointer.
  b->makeImmortal();
  return b;
}

const CFBooleanRef kCFBooleanTrue = MakeBoolean(true);
const CFBooleanRef kCFBooleanFalse = MakeBoolean(false);

CFTypeID CFBooleanGetTypeID() { return kBooleanTypeID; }

Boolean CFBooleanGetValue(CFBooleanRef boolean) {
  const __CFBoolean* b = AsBoolean(boolean);
  return b && b->value;
}

// ---- dates

bool __CFDate::equals(const cf::Object& other) const {
  const CFAbsoluteTime o = static_cast<const __CFDate&>(other).at;
  // NaN is matched explicitly so that a date holding it still equals itself.
  return at == o || (std::isnan(at) && std::isnan(o));
}

CFHashCode __CFDate::hash() const {
  std::uint64_t bits;
  // Equal dates must have equal bits before hashing. Negative zero equals zero but has another bit
  // pattern, and NaNs come in many, so each group is reduced to one representative.
  double v = at == 0 ? 0.0 : (std::isnan(at) ? std::nan("") : at);
  std::memcpy(&bits, &v, sizeof bits);
  return MixHash(bits);
}

std::string __CFDate::describe() const {
  std::string iso;  // YYYY-MM-DDTHH:MM:SSZ
  // Times that cannot be formatted as a calendar date fall back to the raw number.
  if (!FormatISODate(at, &iso)) {
    char text[64];
    std::snprintf(text, sizeof text, "<date %g>", at);
    return text;
  }
  // Cuts the date and time out by fixed position: 2024-01-02T03:04:05Z becomes "2024-01-02
  // 03:04:05 +0000".
  return iso.substr(0, 10) + " " + iso.substr(11, 8) + " +0000";
}

CFTypeID CFDateGetTypeID() { return kDateTypeID; }

CFDateRef CFDateCreate(CFAllocatorRef, CFAbsoluteTime at) { return new __CFDate(at); }

CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef date) {
  const __CFDate* d = AsDate(date);
  // An unusable handle gives 0, which is also a valid time, so callers cannot tell the two apart.
  return d ? d->at : 0;
}

// ---- UUIDs

// A UUID's sixteen bytes are sixteen fields: they are read and written as
// the record's whole representation, never by indexing past one field.
static_assert(sizeof(CFUUIDBytes) == 16);
static const UInt8* UUIDBytes(const CFUUIDBytes& b) { return reinterpret_cast<const UInt8*>(&b); }

bool __CFUUID::equals(const cf::Object& other) const {
  return std::memcmp(UUIDBytes(bytes), UUIDBytes(static_cast<const __CFUUID&>(other).bytes), 16) == 0;
}

CFHashCode __CFUUID::hash() const { return HashBytes(UUIDBytes(bytes), 16); }

std::string __CFUUID::text() const {
  const UInt8* b = UUIDBytes(bytes);
  // The text takes 36 characters plus the terminator.
  char out[40];
  std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

std::string __CFUUID::describe() const { return "<CFUUID> " + text(); }

CFTypeID CFUUIDGetTypeID() { return kUUIDTypeID; }

CFUUIDRef CFUUIDCreate(CFAllocatorRef) {
  static std::mutex mutex;
  static std::random_device device;
  static std::mt19937_64 engine(
      (static_cast<std::uint64_t>(device()) << 32) ^ device());
  UInt8 b[16];
  {
    // The engine is shared by all threads and each draw changes its state, so the lock covers both
    // draws. The bit edits below work on a local buffer and need no lock.
    std::lock_guard lock(mutex);
    for (int i = 0; i < 16; i += 8) {
      std::uint64_t r = engine();
      std::memcpy(b + i, &r, 8);
    }
  }
  // Each mask keeps the random bits outside the fixed field: 0xAB in byte 6 becomes 0x4B, and 0xFF
  // in byte 8 becomes 0xBF.
  b[6] = static_cast<UInt8>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<UInt8>((b[8] & 0x3F) | 0x80);  // variant 1
  CFUUIDBytes bytes;
  std::memcpy(&bytes, b, sizeof bytes);
  return new __CFUUID(bytes);
}

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes) { return new __CFUUID(bytes); }

CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef, CFStringRef string) {
  const __CFString* s = AsString(string);
  if (!s) return nullptr;
  std::string_view text = s->utf8;
  // Braces are accepted only as a pair around the full 36 characters.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return nullptr;
  UInt8 b[16];
  int n = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Dashes must stand at exactly these offsets. The groups between them have even lengths (8, 4,
    // 4, 4, 12), so a digit pair never straddles a dash and text[i + 1] stays inside the string.
    // The 32 digits fill all 16 bytes of b.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return nullptr;
      ++i;
      continue;
    }
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return nullptr;
    // The first digit is the high half: "4f" gives 4 * 16 + 15 = 0x4F.
    b[n++] = static_cast<UInt8>(hi << 4 | lo);
    i += 2;
  }
  CFUUIDBytes bytes;
  std::memcpy(&bytes, b, sizeof bytes);
  return new __CFUUID(bytes);
}

// Returns the same object for the same sixteen bytes on every call, so results can be compared by
// pointer. The table keeps the object; the caller receives no reference of its own.
CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3, UInt8 b4, UInt8 b5,
                                         UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9, UInt8 b10, UInt8 b11, UInt8 b12,
                                         UInt8 b13, UInt8 b14, UInt8 b15) {
  struct Table {
    std::mutex mutex;
    std::map<std::string, __CFUUID*> uuids;
  };
  static Table* table = new Table();  // constants outlive every user
  CFUUIDBytes bytes{b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15};
  // The explicit length keeps zero bytes in the key, which a C string would cut short.
  std::string key(reinterpret_cast<const char*>(UUIDBytes(bytes)), 16);
  // Held across lookup and insertion, so two threads asking for the same new constant cannot
  // create two objects.
  std::lock_guard lock(table->mutex);
  auto it = table->uuids.find(key);
  if (it != table->uuids.end()) return it->second;
  auto* u = new __CFUUID(bytes);
  u->makeImmortal();
  table->uuids.emplace(key, u);
  return u;
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) {
  const __CFUUID* u = AsUUID(uuid);
  // An unusable handle gives sixteen zero bytes.
  return u ? u->bytes : CFUUIDBytes{};
}

CFStringRef CFUUIDCreateString(CFAllocatorRef, CFUUIDRef uuid) {
  const __CFUUID* u = AsUUID(uuid);
  return u ? NewString(u->text()) : nullptr;
}

// ---- file URLs

namespace {

// Collapses repeated slashes and drops a trailing one (except for "/").
std::string NormalizePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The URL creation functions here all build through this helper, which keeps paths non-empty,
// normalized and free of NUL. Other methods depend on that: describe reads the first character,
// and the file system representation is a C string.
CFURLRef NewURL(std::string_view path, bool isDirectory) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return nullptr;
  return new __CFURL(NormalizePath(path), isDirectory);
}

}  // namespace

bool __CFURL::equals(const cf::Object& other) const {
  const auto& o = static_cast<const __CFURL&>(other);
  return path == o.path && isDirectory == o.isDirectory;
}

// The directory flag takes part in equality but not in the hash; two URLs that differ only in the
// flag merely collide.
CFHashCode __CFURL::hash() const { return HashBytes(path.data(), path.size()); }

std::string __CFURL::describe() const {
  std::string text = path.front() == '/' ? "file://" + path : path;
  if (isDirectory && path != "/") text += "/";
  return text;
}

CFTypeID CFURLGetTypeID() { return kURLTypeID; }

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef path, CFURLPathStyle, Boolean isDirectory) {
  const __CFString* s = AsString(path);
  return s ? NewURL(s->utf8, isDirectory) : nullptr;
}

CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef, const UInt8* buffer, CFIndex length,
                                                 Boolean isDirectory) {
  while (buffer && length > 0 && buffer[length - 1] == 0) --length;  // a counted terminator
  if (!buffer || length <= 0) return nullptr;
  // Only trailing NULs were stripped; one in the middle makes NewURL return null.
  return NewURL(std::string_view(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length)),
                isDirectory);
}

CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef, CFURLRef url, CFStringRef component,
                                               Boolean isDirectory) {
  const __CFURL* u = AsURL(url);
  const __CFString* c = AsString(component);
  if (!u || !c) return nullptr;
  // An empty component keeps the path and only applies the new directory flag.
  if (c->utf8.empty()) return NewURL(u->path, isDirectory);
  // Surplus slashes are harmless because NewURL collapses them: "/" plus "a" passes through "//a"
  // and ends as "/a".
  return NewURL(u->path + "/" + c->utf8, isDirectory);
}

CFURLRef CFURLCreateCopyDeletingLastPathComponent(CFAllocatorRef, CFURLRef url) {
  const __CFURL* u = AsURL(url);
  if (!u) return nullptr;
  // Stored paths have no trailing slash except the root, so the last slash separates the final
  // component. "/a/b" gives "/a", "/a" gives "/", a bare "a" gives ".", and the root stays the
  // root. The result is always marked as a directory.
  std::size_t slash = u->path.rfind('/');
  if (slash == std::string::npos) return NewURL(".", true);
  if (slash == 0) return NewURL("/", true);
  return NewURL(u->path.substr(0, slash), true);
}

CFStringRef CFURLCopyLastPathComponent(CFURLRef url) {
  const __CFURL* u = AsURL(url);
  if (!u) return nullptr;
  // The root is handled apart because the text after its only slash is empty.
  if (u->path == "/") return NewString("/");
  std::size_t slash = u->path.rfind('/');
  return NewString(slash == std::string::npos ? u->path : u->path.substr(slash + 1));
}

Boolean CFURLHasDirectoryPath(CFURLRef url) {
  const __CFURL* u = AsURL(url);
  return u && u->isDirectory;
}

CFStringRef CFURLCopyFileSystemPath(CFURLRef url, CFURLPathStyle) {
  const __CFURL* u = AsURL(url);
  return u ? NewString(u->path) : nullptr;
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean, UInt8* buffer, CFIndex maxBufLen) {
  const __CFURL* u = AsURL(url);
  // The terminator needs room as well, so "/tmp" requires 5 bytes. If the buffer is too small,
  // nothing is written; the path is never truncated.
  if (!u || !buffer || maxBufLen <= 0 || u->path.size() + 1 > static_cast<std::size_t>(maxBufLen)) return false;
  std::memcpy(buffer, u->path.c_str(), u->path.size() + 1);
  return true;
}
