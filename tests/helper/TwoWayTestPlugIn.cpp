// A plug-in of the audio server for the helper's tests: one device with an
// input and an output stream ("Two-Way Test Device"), a device the system's
// default input and output can be, beside the interface. It plays nothing.

#include <algorithm>
#include <cstring>
#include <vector>

#include "../support/TestDriver.h"
#include "cf/CoreFoundation.h"

using testdriver::gTable;

namespace {

// Property queries about four fixed object IDs are answered from switch statements, so no answer
// depends on stored state. Reads, size queries and settable queries pass through Has first, which
// decides whether the object carries the property. IsList and IsString then pick the shape of the
// value, and IDsOf, Text or Scalar supplies it. The constructor of a static object fills the
// shared gTable with these functions while the library loads, before the exported factory can be
// called.
constexpr AudioObjectID kPlugIn = kAudioObjectPlugInObject;
constexpr AudioObjectID kDevice = 0x74770001;
constexpr AudioObjectID kInputStream = 0x74770002;
constexpr AudioObjectID kOutputStream = 0x74770003;

bool IsStream(AudioObjectID id) { return id == kInputStream || id == kOutputStream; }
bool Known(AudioObjectID id) { return id == kPlugIn || id == kDevice || IsStream(id); }

// Gate for the helpers below, which rely on it and don't recheck the object. Only the selector and
// the object count; scope and element are ignored. A new selector needs a case here and, unless it
// is a plain UInt32, an entry in IsList or IsString too.
bool Has(AudioObjectID object, const AudioObjectPropertyAddress* a) {
  switch (a->mSelector) {
    case kAudioObjectPropertyClass:
    case kAudioObjectPropertyBaseClass:
    case kAudioObjectPropertyOwner:
    case kAudioObjectPropertyOwnedObjects:
      return Known(object);
    case kAudioPlugInPropertyDeviceList:
      return object == kPlugIn;
    case kAudioObjectPropertyName:
    case kAudioObjectPropertyManufacturer:
    case kAudioDevicePropertyDeviceUID:
    case kAudioDevicePropertyModelUID:
    case kAudioDevicePropertyTransportType:
    case kAudioDevicePropertyStreams:
    case kAudioDevicePropertyDeviceIsAlive:
      return object == kDevice;
    case kAudioStreamPropertyDirection:
    case kAudioStreamPropertyStartingChannel:
    case kAudioStreamPropertyTerminalType:
      return IsStream(object);
    default:
      return false;
  }
}

std::vector<AudioObjectID> IDsOf(AudioObjectID object, const AudioObjectPropertyAddress* a) {
  switch (a->mSelector) {
    case kAudioObjectPropertyOwnedObjects:
      if (object == kPlugIn) return {kDevice};
      if (object == kDevice) return {kInputStream, kOutputStream};
      // Streams own nothing, so a read succeeds with zero bytes instead of failing.
      return {};
    case kAudioPlugInPropertyDeviceList:
      return {kDevice};
    case kAudioDevicePropertyStreams:
      // The only place where scope matters: input scope gives one stream (4 bytes), while global
      // scope falls through to both (8 bytes).
      if (a->mScope == kAudioObjectPropertyScopeInput) return {kInputStream};
      if (a->mScope == kAudioObjectPropertyScopeOutput) return {kOutputStream};
      return {kInputStream, kOutputStream};
    default:
      return {};
  }
}

// Size and GetPropertyData both branch on IsList and IsString, which keeps an announced size in
// step with the data delivered. Whatever neither one claims is treated as a UInt32.
bool IsList(UInt32 selector) {
  return selector == kAudioObjectPropertyOwnedObjects || selector == kAudioPlugInPropertyDeviceList ||
         selector == kAudioDevicePropertyStreams;
}
bool IsString(UInt32 selector) {
  return selector == kAudioObjectPropertyName || selector == kAudioObjectPropertyManufacturer ||
         selector == kAudioDevicePropertyDeviceUID || selector == kAudioDevicePropertyModelUID;
}

UInt32 Size(AudioObjectID object, const AudioObjectPropertyAddress* a) {
  if (IsList(a->mSelector)) return static_cast<UInt32>(IDsOf(object, a).size() * sizeof(AudioObjectID));
  if (IsString(a->mSelector)) return sizeof(CFStringRef);
  return sizeof(UInt32);
}

// Objects are told apart by elimination: what is neither plug-in nor device is taken for a stream,
// which holds because Has lets no unknown ID through.
UInt32 Scalar(AudioObjectID object, UInt32 selector) {
  switch (selector) {
    case kAudioObjectPropertyClass:
      return object == kPlugIn ? kAudioPlugInClassID : object == kDevice ? kAudioDeviceClassID : kAudioStreamClassID;
    case kAudioObjectPropertyBaseClass:
      return object == kPlugIn ? kAudioObjectClassID : object == kDevice ? kAudioObjectClassID : kAudioObjectClassID;
    case kAudioObjectPropertyOwner:
      // Mirrors the owned-object lists in IDsOf: stream to device, device to plug-in, and the
      // plug-in has no owner. Change the two together.
      return object == kPlugIn ? kAudioObjectUnknown : object == kDevice ? kPlugIn : kDevice;
    case kAudioDevicePropertyTransportType:
      return FourCC("virt");
    case kAudioDevicePropertyDeviceIsAlive:
      return 1;
    case kAudioStreamPropertyDirection:
      return object == kInputStream ? 1 : 0;
    case kAudioStreamPropertyStartingChannel:
      return 1;
    case kAudioStreamPropertyTerminalType:
      return object == kInputStream ? FourCC("micr") : FourCC("spkr");
    default:
      return 0;
  }
}

const char* Text(UInt32 selector) {
  switch (selector) {
    case kAudioObjectPropertyName:
      return "Two-Way Test Device";
    case kAudioObjectPropertyManufacturer:
      return "Test Audio";
    case kAudioDevicePropertyDeviceUID:
      return "two-way-test-device";
    // Reached for the model UID, the one remaining selector that IsString accepts.
    default:
      return "TwoWayTest";
  }
}

OSStatus GetPropertyData(AudioServerPlugInDriverRef, AudioObjectID object, pid_t, const AudioObjectPropertyAddress* a,
                         UInt32, const void*, UInt32 capacity, UInt32* outSize, void* out) {
  // Has dereferences the address, so the null check must come first.
  if (!a || !outSize || !out) return kAudioHardwareIllegalOperationError;
  // A known object without the property and an unknown object get different errors: a stream asked
  // for its name gives the unknown-property error, while ID 5 gives the bad-object error.
  if (!Has(object, a)) return Known(object) ? kAudioHardwareUnknownPropertyError : kAudioHardwareBadObjectError;
  if (IsList(a->mSelector)) {
    auto ids = IDsOf(object, a);
    // A short buffer truncates a list rather than failing. With room for 6 bytes, 6 / 4 = 1, so
    // the device's two streams come back as the input stream alone and outSize is 4.
    const UInt32 n = std::min<UInt32>(static_cast<UInt32>(ids.size()), capacity / sizeof(AudioObjectID));
    // An empty vector may hand out a null pointer, which memcpy must not receive even for zero
    // bytes.
    if (n > 0) std::memcpy(out, ids.data(), n * sizeof(AudioObjectID));
    *outSize = n * sizeof(AudioObjectID);
    return kAudioHardwareNoError;
  }
  if (IsString(a->mSelector)) {
    // Checked before the string is created, so a refusal leaves no reference behind to release.
    if (capacity < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
    CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, Text(a->mSelector), kCFStringEncodingUTF8);
    std::memcpy(out, &s, sizeof s);  // the caller owns it
    *outSize = sizeof s;
    return kAudioHardwareNoError;
  }
  if (capacity < sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
  const UInt32 value = Scalar(object, a->mSelector);
  std::memcpy(out, &value, sizeof value);
  *outSize = sizeof value;
  return kAudioHardwareNoError;
}

struct TableInit {
  TableInit() {
    // Must come first, since it assigns the whole table and would wipe out entries set earlier.
    // Entries not set below keep what it supplies.
    gTable = testdriver::UnknownInterfaceTable();
    gTable.Initialize = [](AudioServerPlugInDriverRef, AudioServerPlugInHostRef) -> OSStatus { return 0; };
    gTable.AddDeviceClient = [](AudioServerPlugInDriverRef, AudioObjectID,
                                const AudioServerPlugInClientInfo*) -> OSStatus { return 0; };
    // Copies the pointer just stored, so it has to follow that assignment; the shared signature
    // makes this possible.
    gTable.RemoveDeviceClient = gTable.AddDeviceClient;
    gTable.PerformDeviceConfigurationChange = [](AudioServerPlugInDriverRef, AudioObjectID, UInt64,
                                                 void*) -> OSStatus { return 0; };
    gTable.AbortDeviceConfigurationChange = gTable.PerformDeviceConfigurationChange;
    gTable.HasProperty = [](AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                            const AudioObjectPropertyAddress* a) -> Boolean { return a && Has(object, a); };
    gTable.IsPropertySettable = [](AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                                   const AudioObjectPropertyAddress* a, Boolean* out) -> OSStatus {
      if (!a || !out) return kAudioHardwareIllegalOperationError;
      if (!Has(object, a)) return Known(object) ? kAudioHardwareUnknownPropertyError : kAudioHardwareBadObjectError;
      *out = false;
      return kAudioHardwareNoError;
    };
    gTable.GetPropertyDataSize = [](AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                                    const AudioObjectPropertyAddress* a, UInt32, const void*,
                                    UInt32* out) -> OSStatus {
      if (!a || !out) return kAudioHardwareIllegalOperationError;
      if (!Has(object, a)) return Known(object) ? kAudioHardwareUnknownPropertyError : kAudioHardwareBadObjectError;
      *out = Size(object, a);
      return kAudioHardwareNoError;
    };
    gTable.GetPropertyData = GetPropertyData;
    // Has is not consulted here: any write to a known object is refused as unsupported, whatever
    // the selector, in line with IsPropertySettable answering false.
    gTable.SetPropertyData = [](AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                                const AudioObjectPropertyAddress* a, UInt32, const void*, UInt32,
                                const void*) -> OSStatus {
      if (!a) return kAudioHardwareIllegalOperationError;
      return Known(object) ? kAudioHardwareUnsupportedOperationError : kAudioHardwareBadObjectError;
    };
    // Starting is refused, so IO never runs through this table, yet StopIO still reports success.
    gTable.StartIO = [](AudioServerPlugInDriverRef, AudioObjectID, UInt32) -> OSStatus {
      return kAudioHardwareUnsupportedOperationError;
    };
    gTable.StopIO = [](AudioServerPlugInDriverRef, AudioObjectID, UInt32) -> OSStatus { return 0; };
  }
} tableInit;

}  // namespace

// C linkage and default visibility keep the symbol findable by its plain name, even in a build
// that hides symbols by default. The allocator is ignored; the requested type alone decides the
// result.
extern "C" __attribute__((visibility("default"))) void* TwoWayTestPlugIn_Create(CFAllocatorRef, CFUUIDRef type) {
  return testdriver::DriverForType(type);
}
