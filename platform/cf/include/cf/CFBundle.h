#pragma once
// Bundles: a directory with Contents/Info.plist, Contents/Resources/ and
// the executable named by CFBundleExecutable (in Contents/ or
// Contents/Linux/ -- the first that exists).
#include "cf/CFBase.h"

CFTypeID CFBundleGetTypeID();
// Null when the directory holds no readable Info.plist. A bundle created
// for a path already open is the same object (retained again).
CFBundleRef CFBundleCreate(CFAllocatorRef alloc, CFURLRef bundleURL);
// A bundle that is open in this process, by identifier; not retained. The
// bundle stays open from then on until the process ends, so the answer
// stays valid whoever releases the bundle.
CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef identifier);
// The running application's bundle (not retained; open for the life of
// the process): MARIVANE_MAIN_BUNDLE when set, else the nearest ".app"
// directory holding the real executable; null when there is none.
CFBundleRef CFBundleGetMainBundle();
CFDictionaryRef CFBundleGetInfoDictionary(CFBundleRef bundle);
CFStringRef CFBundleGetIdentifier(CFBundleRef bundle);
CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key);
CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle);
CFURLRef CFBundleCopyExecutableURL(CFBundleRef bundle);
CFURLRef CFBundleCopyResourcesDirectoryURL(CFBundleRef bundle);
// name may carry its extension when type is null; subDir may be null.
CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef name, CFStringRef type, CFStringRef subDir);

extern const CFStringRef kCFBundleIdentifierKey;       // "CFBundleIdentifier"
extern const CFStringRef kCFBundleExecutableKey;       // "CFBundleExecutable"
extern const CFStringRef kCFBundleVersionKey;          // "CFBundleVersion"
extern const CFStringRef kCFBundleNameKey;             // "CFBundleName"
