/*
 * Declares dictionaries and arrays of CF objects as plain functions on opaque references. Reading
 * calls take the const reference and changing calls the mutable one; a mutable reference converts
 * to the const one, so the readers accept both. What a Create call returns is the caller's to
 * release, while a value from a Get call stays unowned and must be retained to outlive its place
 * in the collection.
 */
#pragma once
#include "cf/CFBase.h"

// Collections hold CF objects and retain what they store. Only the
// platform's CF-type callbacks are supported; passing null callbacks means
// the same here.
struct CFDictionaryKeyCallBacks {
  // A version and no function pointers, so a caller can't supply retain, compare or hash functions
  // of its own.
  int version;
};
struct CFDictionaryValueCallBacks {
  int version;
};
struct CFArrayCallBacks {
  int version;
};
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;
extern const CFArrayCallBacks kCFTypeArrayCallBacks;

using CFDictionaryApplierFunction = void (*)(const void* key, const void* value, void* context);
using CFArrayApplierFunction = void (*)(const void* value, void* context);

// Compare with CFGetTypeID before casting a CFTypeRef to a dictionary: it is a bare const void*,
// so the compiler can't catch a wrong type.
CFTypeID CFDictionaryGetTypeID();
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef alloc, const void** keys, const void** values, CFIndex count,
                                   const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks);
CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef alloc, CFDictionaryRef dict);
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef alloc, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks);
// The way from a const reference to a dictionary that can be changed, without casting away const.
CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef alloc, CFIndex capacity, CFDictionaryRef dict);
CFIndex CFDictionaryGetCount(CFDictionaryRef dict);
const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key);
Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef dict, const void* key, const void** value);
Boolean CFDictionaryContainsKey(CFDictionaryRef dict, const void* key);
Boolean CFDictionaryContainsValue(CFDictionaryRef dict, const void* value);
// Keys and values in insertion order (either array may be null).
void CFDictionaryGetKeysAndValues(CFDictionaryRef dict, const void** keys, const void** values);
void CFDictionaryApplyFunction(CFDictionaryRef dict, CFDictionaryApplierFunction applier, void* context);
// The dictionary takes its own reference, so a value fresh from a Create call must still be
// released by the caller.
void CFDictionarySetValue(CFMutableDictionaryRef dict, const void* key, const void* value);
void CFDictionaryAddValue(CFMutableDictionaryRef dict, const void* key, const void* value);  // only when absent
void CFDictionaryReplaceValue(CFMutableDictionaryRef dict, const void* key, const void* value);  // only when present
void CFDictionaryRemoveValue(CFMutableDictionaryRef dict, const void* key);
void CFDictionaryRemoveAllValues(CFMutableDictionaryRef dict);

CFTypeID CFArrayGetTypeID();
CFArrayRef CFArrayCreate(CFAllocatorRef alloc, const void** values, CFIndex count, const CFArrayCallBacks* callBacks);
CFArrayRef CFArrayCreateCopy(CFAllocatorRef alloc, CFArrayRef array);
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef alloc, CFIndex capacity, const CFArrayCallBacks* callBacks);
CFMutableArrayRef CFArrayCreateMutableCopy(CFAllocatorRef alloc, CFIndex capacity, CFArrayRef array);
CFIndex CFArrayGetCount(CFArrayRef array);
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);  // null when out of range
// A range is a start and a length, not an end: {2, 3} means indices 2, 3 and 4, and values needs
// room for three pointers.
void CFArrayGetValues(CFArrayRef array, CFRange range, const void** values);
Boolean CFArrayContainsValue(CFArrayRef array, CFRange range, const void* value);
// Test the result against kCFNotFound (-1), not zero, as 0 is a valid index.
CFIndex CFArrayGetFirstIndexOfValue(CFArrayRef array, CFRange range, const void* value);
void CFArrayApplyFunction(CFArrayRef array, CFRange range, CFArrayApplierFunction applier, void* context);
void CFArrayAppendValue(CFMutableArrayRef array, const void* value);
// To append all of other, pass CFRangeMake(0, CFArrayGetCount(other)).
void CFArrayAppendArray(CFMutableArrayRef array, CFArrayRef other, CFRange otherRange);
void CFArrayInsertValueAtIndex(CFMutableArrayRef array, CFIndex index, const void* value);
void CFArraySetValueAtIndex(CFMutableArrayRef array, CFIndex index, const void* value);
void CFArrayRemoveValueAtIndex(CFMutableArrayRef array, CFIndex index);
void CFArrayRemoveAllValues(CFMutableArrayRef array);
void CFArrayExchangeValuesAtIndices(CFMutableArrayRef array, CFIndex a, CFIndex b);
