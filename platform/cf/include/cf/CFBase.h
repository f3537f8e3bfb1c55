#pragma once
// Property-list values under the platform's public names.
//
// Ownership follows the platform's rule: whatever a *Create* or *Copy* call
// returns belongs to the caller, who releases it with CFRelease; a *Get*
// call does not transfer ownership. Reference counts are atomic.

#include <cstddef>
#include <cstdint>
#include <string>

#include "cf/FourCharCode.h"

using UInt8 = std::uint8_t;
using SInt8 = std::int8_t;
using UInt16 = std::uint16_t;
using SInt16 = std::int16_t;
using UInt32 = std::uint32_t;
using SInt32 = std::int32_t;
using UInt64 = std::uint64_t;
using SInt64 = std::int64_t;
using Float32 = float;
using Float64 = double;
using Boolean = unsigned char;
using UniChar = std::uint16_t;
using OSStatus = std::int32_t;
using CFIndex = long;
using CFTypeID = unsigned long;
using CFHashCode = unsigned long;
using CFOptionFlags = unsigned long;
using CFTimeInterval = double;
using CFAbsoluteTime = double;  // seconds since 2001-01-01 00:00:00 UTC

struct CFRange {
  CFIndex location;
  CFIndex length;
};
inline CFRange CFRangeMake(CFIndex location, CFIndex length) { return CFRange{location, length}; }

enum : CFIndex { kCFNotFound = -1 };

enum CFComparisonResult : CFIndex {
  kCFCompareLessThan = -1,
  kCFCompareEqualTo = 0,
  kCFCompareGreaterThan = 1,
};

// Opaque object types. Every object derives from one internal base; the
// typed pointers exist for the call shapes only.
using CFTypeRef = const void*;
using CFPropertyListRef = CFTypeRef;
using CFStringRef = const struct __CFString*;
using CFMutableStringRef = struct __CFString*;
using CFDictionaryRef = const struct __CFDictionary*;
using CFMutableDictionaryRef = struct __CFDictionary*;
using CFArrayRef = const struct __CFArray*;
using CFMutableArrayRef = struct __CFArray*;
using CFDataRef = const struct __CFData*;
using CFMutableDataRef = struct __CFData*;
using CFNumberRef = const struct __CFNumber*;
using CFBooleanRef = const struct __CFBoolean*;
using CFDateRef = const struct __CFDate*;
using CFUUIDRef = const struct __CFUUID*;
using CFURLRef = const struct __CFURL*;
using CFBundleRef = struct __CFBundle*;
using CFErrorRef = struct __CFError*;
using CFAllocatorRef = const struct __CFAllocator*;

// There is one allocator; the argument is accepted and ignored.
inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;

CFTypeRef CFRetain(CFTypeRef object);  // null is a programming error: returns null
void CFRelease(CFTypeRef object);      // null is ignored
CFIndex CFGetRetainCount(CFTypeRef object);
CFTypeID CFGetTypeID(CFTypeRef object);
Boolean CFEqual(CFTypeRef a, CFTypeRef b);  // deep value equality
CFHashCode CFHash(CFTypeRef object);
CFStringRef CFCopyDescription(CFTypeRef object);  // readable text for logs
CFStringRef CFCopyTypeIDDescription(CFTypeID type);

// Errors carry a domain, a code and a description.
CFIndex CFErrorGetCode(CFErrorRef error);
CFStringRef CFErrorGetDomain(CFErrorRef error);
CFStringRef CFErrorCopyDescription(CFErrorRef error);
CFTypeID CFErrorGetTypeID();
// userInfo may carry kCFErrorLocalizedDescriptionKey (a string); it may be null.
CFErrorRef CFErrorCreate(CFAllocatorRef alloc, CFStringRef domain, CFIndex code, CFDictionaryRef userInfo);
extern const CFStringRef kCFErrorDomainPOSIX;     // code is an errno value
extern const CFStringRef kCFErrorDomainOSStatus;  // code is an OSStatus
extern const CFStringRef kCFErrorDomainCocoa;     // property-list read/write errors
extern const CFStringRef kCFErrorLocalizedDescriptionKey;
// Codes of kCFErrorDomainCocoa used for property lists.
enum : CFIndex {
  kCFPropertyListReadCorruptError = 3840,
  kCFPropertyListReadUnknownVersionError = 3841,
  kCFPropertyListReadStreamError = 3842,
  kCFPropertyListWriteStreamError = 3851,
};

namespace cf {
// Number of CF objects alive in this process (constant strings made with
// CFSTR and the two booleans are immortal and not counted). Tests compare
// the count before and after a code path to prove it leaks nothing.
std::size_t LiveObjectCount();

// A new error owned by the caller, with a plain description.
CFErrorRef CreateError(CFStringRef domain, CFIndex code, const std::string& description);

// RAII owner for a CF reference: releases on destruction. Adopt a
// Create/Copy result with CFPtr<T>(x); use CFPtr<T>::retain(x) for a Get.
template <typename T>
class CFPtr {
 public:
  CFPtr() = default;
  explicit CFPtr(T object) : object_(object) {}
  static CFPtr retain(T object) {
    if (object) CFRetain(object);
    return CFPtr(object);
  }
  CFPtr(const CFPtr& other) : object_(other.object_) {
    if (object_) CFRetain(object_);
  }
  CFPtr(CFPtr&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  CFPtr& operator=(CFPtr other) noexcept {
    T tmp = object_;
    object_ = other.object_;
    other.object_ = tmp;
    return *this;
  }
  ~CFPtr() {
    if (object_) CFRelease(object_);
  }
  T get() const { return object_; }
  T release() {
    T o = object_;
    object_ = nullptr;
    return o;
  }
  void reset(T object = nullptr) { *this = CFPtr(object); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T object_ = nullptr;
};
}  // namespace cf
