// The loadable module of the plug-in bundle. All of the plug-in's code comes
// from the plug-in core archive, linked whole; this unit only makes sure the
// factory named in Info.plist is referenced from the module itself.

#include "ZelnarAudioPlugInInterface.h"

namespace {
[[gnu::used]] void* (*const kBundleFactory)(CFAllocatorRef, CFUUIDRef) = &ZelnarAudioPlugInInterface_Create;
}  // namespace
