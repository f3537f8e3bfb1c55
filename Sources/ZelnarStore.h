#pragma once
// Helpers with which the devices put typed values into their stored
// settings dictionaries. The key is a zero-terminated UTF-8 string; an
// existing entry is replaced. Null arguments do nothing.

#include "ZelnarVersionInfo.h"
#include "cf/CoreFoundation.h"

// A key of the stored settings as a string made once and kept for the
// life of the process (the keys are a fixed set of names): nothing to
// release, and a store or a recall makes no key anew.
CFStringRef ZelnarStoreKey(const char* key);

// The value is an array of three signed 8-bit numbers: major, minor, build.
void store_addVersionInfo(CFMutableDictionaryRef dictionary, const char* key, _ZelnarVersionInfo version);
// The value is the platform's true or false boolean.
void store_addBool(CFMutableDictionaryRef dictionary, const char* key, bool flag);
