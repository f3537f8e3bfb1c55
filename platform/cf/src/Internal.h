#pragma once
// The built-in object types behind the CF references.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cf/CFRuntime.h"
#include "cf/CoreFoundation.h"

namespace cf::detail {

// Fixed IDs of the built-in types; RegisterType hands out IDs after these.
enum : CFTypeID {
  kStringTypeID = 7,
  kDictionaryTypeID = 18,
  kArrayTypeID = 19,
  kDataTypeID = 20,
  kNumberTypeID = 22,
  kBooleanTypeID = 21,
  kDateTypeID = 42,
  kUUIDTypeID = 41,
  kURLTypeID = 29,
  kBundleTypeID = 31,
  kErrorTypeID = 30,
  kFirstCustomTypeID = 100,
};

// Complains once per call site class about a mutation of an immutable
// object (the platform would crash; here the call is ignored).
void ReportImmutable(const char* what);

// UTF-8 <-> UTF-16 helpers. DecodeUTF8 fails on malformed input.
bool DecodeUTF8(std::string_view utf8, std::u16string* out);
// Lone surrogates become U+FFFD.
std::string EncodeUTF8(std::u16string_view utf16);
bool IsValidUTF8(std::string_view utf8);

inline CFHashCode HashBytes(const void* data, std::size_t length) {
  // FNV-1a, 64 bit.
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < length; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return static_cast<CFHashCode>(h);
}

}  // namespace cf::detail

struct __CFString : cf::Object {
  explicit __CFString(std::string text, bool isMutable = false);
  void set(std::string text);  // replaces the content, keeping UTF-16 in step
  bool equals(const cf::Object& other) const override;
  CFHashCode hash() const override;
  std::string describe() const override;

  std::string utf8;
  std::u16string utf16;
  CFHashCode hashValue = 0;  // of utf8, kept in step by set()
  bool isMutable;
};

struct __CFArray : cf::Object {
  explicit __CFArray(bool isMutable) : cf::Object(cf::detail::kArrayTypeID), isMutable(isMutable) {}
  ~__CFArray() override;
  bool equals(const cf::Object& other) const override;
  CFHashCode hash() const override;
  std::string describe() const override;

  std::vector<CFTypeRef> values;  // each retained
  bool isMutable;
};

struct __CFDictionary : cf::Object {
  explicit __CFDictionary(bool isMutable) : cf::Object(cf::detail::kDictionaryTypeID), isMutable(isMutable) {}
  ~__CFDictionary() override;
  bool equals(const cf::Object& other) const override;
  CFHashCode hash() const override;
  std::string describe() const override;

  // Position of key in entries, or -1.
  long find(CFTypeRef key) const;
  // Adds or replaces; retains key and value.
  void set(CFTypeRef key, CFTypeRef value);
  void removeAt(std::size_t index);
  void clear();
  void reindex();

  struct Entry {
    CFTypeRef key;
    CFTypeRef value;
    CFHashCode hash;
  };
  std::vector<Entry> entries;  // insertion order
  // A few entries are searched in order; beyond that the index finds a
  // key by its hash (empty while the entries are few).
  static constexpr std::size_t kListedEntries = 8;
  std::unordered_multimap<CFHashCode, std::size_t> index;
  bool isMutable;
};

struct __CFData : cf::Object {
  __CFData(std::vector<UInt8> bytes, bool isMutable)
      : cf::Object(cf::detail::kDataTypeID), bytes(std::move(bytes)), isMutable(isMutable) {}
  bool equals(const cf::Object& other) const override;
  CFHashCode hash() const override;
  std::string describe() const override;

  std::vector<UInt8> bytes;
  bool isMutable;
};

struct __CFNumber : cf::Object {
  __CFNumber() : cf::Object(cf::detail::kNumberTypeID) {}
  bool equals(const cf::Object& other) const override;
  CFHashCode hash() const override;
  std::string describe() const override;
  bool isFloat() const { return kind == kCFNumberFloat32Type || kind == kCFNumberFloat64Type; }

  CFNumberType kind = kCFNumberSInt32Type;  // one of SInt8..Float64
  std::int64_t i = 0;                       // when integer
  double d = 0;                             // when float
};

struct __CFBoolean : cf::Object {
  explicit __CFBoolean(bool value) : cf::Object(cf::detail::kBooleanTypeID), value(value) {}
  std::string describe() const override { return value ? "true" : "false"; }
  CFHashCode hash() const override { return value ? 1 : 0; }
  bool value;
};

struct __CFDate : cf::Object {
  explicit __CFDate(CFAbsoluteTime at) : cf::Object(cf::detail::kDateTypeID), at(at) {}
  bool equals(const cf::Object& other) const override;
  CFHashCode hash() const override;
  std::string describe() const override;
  CFAbsoluteTime at;
};

struct __CFUUID : cf::Object {
  explicit __CFUUID(const CFUUIDBytes& bytes) : cf::Object(cf::detail::kUUIDTypeID), bytes(bytes) {}
  bool equals(const cf::Object& other) const override;
  CFHashCode hash() const override;
  std::string describe() const override;
  std::string text() const;  // upper-case 8-4-4-4-12
  CFUUIDBytes bytes;
};

struct __CFURL : cf::Object {
  __CFURL(std::string path, bool isDirectory)
      : cf::Object(cf::detail::kURLTypeID), path(std::move(path)), isDirectory(isDirectory) {}
  bool equals(const cf::Object& other) const override;
  CFHashCode hash() const override;
  std::string describe() const override;
  std::string path;  // no trailing slash except for "/"
  bool isDirectory;
};

struct __CFError : cf::Object {
  __CFError(CFStringRef domain, CFIndex code, std::string description);
  ~__CFError() override;
  bool equals(const cf::Object& other) const override;
  CFHashCode hash() const override;
  std::string describe() const override;
  CFStringRef domain;  // retained
  CFIndex code;
  std::string description;
};

namespace cf::detail {
inline const __CFString* AsString(CFTypeRef r) { return Cast<__CFString>(r, kStringTypeID); }
inline const __CFArray* AsArray(CFTypeRef r) { return Cast<__CFArray>(r, kArrayTypeID); }
inline const __CFDictionary* AsDictionary(CFTypeRef r) { return Cast<__CFDictionary>(r, kDictionaryTypeID); }
inline const __CFData* AsData(CFTypeRef r) { return Cast<__CFData>(r, kDataTypeID); }
inline const __CFNumber* AsNumber(CFTypeRef r) { return Cast<__CFNumber>(r, kNumberTypeID); }
inline const __CFBoolean* AsBoolean(CFTypeRef r) { return Cast<__CFBoolean>(r, kBooleanTypeID); }
inline const __CFDate* AsDate(CFTypeRef r) { return Cast<__CFDate>(r, kDateTypeID); }
inline const __CFUUID* AsUUID(CFTypeRef r) { return Cast<__CFUUID>(r, kUUIDTypeID); }
inline const __CFURL* AsURL(CFTypeRef r) { return Cast<__CFURL>(r, kURLTypeID); }
inline const __CFError* AsError(CFTypeRef r) { return Cast<__CFError>(r, kErrorTypeID); }

// A new string/number owned by the caller.
CFStringRef NewString(std::string utf8);
CFNumberRef NewInteger(std::int64_t value);
CFNumberRef NewReal(double value);

// New error owned by the caller.
CFErrorRef NewError(CFStringRef domain, CFIndex code, std::string description);
}  // namespace cf::detail
