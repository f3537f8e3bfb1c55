#pragma once
// Helpers with which the devices put typed values into their stored
// settings dictionaries. The key is a zero-terminated UTF-8 string; an
// existing entry is replaced. Null arguments do nothing.

#include "ZelnarVersionInfo.h"
#include "cf/CoreFoundation.h"

// The value is an array of three signed 8-bit numbers: major, minor, build.
void store_addVersionInfo(CFMutableDictionaryRef dictionary, const char* key, _ZelnarVersionInfo version);
// The value is the platform's true or false boolean.
void store_addBool(CFMutableDictionaryRef dictionary, const char* key, bool flag);
