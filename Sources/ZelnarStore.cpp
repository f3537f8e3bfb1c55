/*
 * Each writer turns its value into a Core Foundation object under a key from ZelnarStoreKey, and
 * the dictionary keeps its own reference.
 */
#include "ZelnarStore.h"

CFStringRef ZelnarStoreKey(const char* key) { return __CFStringMakeConstantString(key); }

void store_addVersionInfo(CFMutableDictionaryRef dictionary, const char* key, _ZelnarVersionInfo version) {
  if (dictionary == nullptr || key == nullptr) return;
  CFStringRef keyString = ZelnarStoreKey(key);
  const SInt8 parts[3] = {static_cast<SInt8>(version.major), static_cast<SInt8>(version.minor),
                          static_cast<SInt8>(version.build)};
  // The array retains the numbers and the dictionary retains the array, so the local references
  // are released here. Version 2.5.1 is stored as [2, 5, 1].
  CFNumberRef numbers[3];
  for (int i = 0; i < 3; ++i) numbers[i] = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt8Type, &parts[i]);
  CFArrayRef array = CFArrayCreate(kCFAllocatorDefault, reinterpret_cast<const void**>(numbers), 3, &kCFTypeArrayCallBacks);
  if (array != nullptr) {
    CFDictionarySetValue(dictionary, keyString, array);
    CFRelease(array);
  }
  for (CFNumberRef number : numbers) CFRelease(number);
}

void store_addBool(CFMutableDictionaryRef dictionary, const char* key, bool flag) {
  if (dictionary == nullptr || key == nullptr) return;
  CFDictionarySetValue(dictionary, ZelnarStoreKey(key), flag ? kCFBooleanTrue : kCFBooleanFalse);
}
