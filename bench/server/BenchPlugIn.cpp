// A plug-in for the server benchmarks: its plug-in object has one custom
// property that answers a property list the way the real plug-in answers
// its custom values ({"PropertyData": bytes}), and one settable value whose
// change is reported with the monotonic time of the PropertiesChanged call.

#include <time.h>

#include <cstring>
#include <vector>

#include "cf/CoreFoundation.h"
#include "hal/AudioServerPlugIn.h"

namespace {

// ServerBench.cpp spells the same three codes itself, so a change here has to be made there too. A
// new selector also needs an entry in kCustom, Has, SizeOf and the switch of GetPropertyData.
constexpr AudioObjectPropertySelector kEnvelope = FourCC("benv");  // plist, the envelope
constexpr AudioObjectPropertySelector kCounter = FourCC("bcnt");   // UInt32, settable, reported
constexpr AudioObjectPropertySelector kNotified = FourCC("btim");  // UInt64: CLOCK_MONOTONIC ns of the last report
constexpr std::size_t kPayloadSize = 64;

// Handed out byte for byte as the custom property list. Only the envelope is declared as a
// property list, so its value travels as a CF reference; the other two are plain integers.
const AudioServerPlugInCustomPropertyInfo kCustom[] = {
    {kEnvelope, kAudioServerPlugInCustomPropertyDataTypeCFPropertyList, kAudioServerPlugInCustomPropertyDataTypeNone},
    {kCounter, kAudioServerPlugInCustomPropertyDataTypeNone, kAudioServerPlugInCustomPropertyDataTypeNone},
    {kNotified, kAudioServerPlugInCustomPropertyDataTypeNone, kAudioServerPlugInCustomPropertyDataTypeNone},
};

// A driver reference points to a pointer to the table, hence the two steps from gTable to gDriver.
// All three are static, so the reference stays valid while the plug-in is loaded.
AudioServerPlugInDriverInterface gTable;
AudioServerPlugInDriverInterface* gTablePtr = &gTable;
AudioServerPlugInDriverRef gDriver = &gTablePtr;
// Null until Initialize stores it; a counter change calls through it, so Initialize has to come
// first.
AudioServerPlugInHostRef gHost = nullptr;
UInt32 gCounter = 0;
UInt64 gNotified = 0;

// The monotonic clock is common to the processes of one machine, so a client can subtract this
// time from its own.
UInt64 MonotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<UInt64>(ts.tv_sec) * 1'000'000'000ull + static_cast<UInt64>(ts.tv_nsec);
}

// Looks at the object and selector only: scope and element are ignored, so any of them gets the
// same answer.
bool Has(AudioObjectID object, const AudioObjectPropertyAddress* a) {
  if (object != kAudioObjectPlugInObject) return false;
  switch (a->mSelector) {
    case kAudioObjectPropertyClass:
    case kAudioObjectPropertyBaseClass:
    case kAudioObjectPropertyCustomPropertyInfoList:
    case kAudioPlugInPropertyDeviceList:
    case kEnvelope:
    case kCounter:
    case kNotified:
      return true;
    default:
      return false;
  }
}

// Does not reject unknown selectors: they fall to the default of 4 bytes, so callers ask Has
// first.
UInt32 SizeOf(AudioObjectPropertySelector selector) {
  switch (selector) {
    case kAudioObjectPropertyCustomPropertyInfoList:
      return sizeof kCustom;
    case kAudioPlugInPropertyDeviceList:
      return 0;
    case kEnvelope:
      return sizeof(CFTypeRef);
    case kNotified:
      return sizeof(UInt64);
    default:
      return sizeof(UInt32);
  }
}

// Accepts the base interface and the driver interface; otherwise *out is left as it was.
HRESULT QueryInterface(void*, REFIID uuid, LPVOID* out) {
  if (!out) return E_NOINTERFACE;
  cf::CFPtr<CFUUIDRef> asked(CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, uuid));
  if (!CFEqual(asked.get(), IUnknownUUID) && !CFEqual(asked.get(), kAudioServerPlugInDriverInterfaceUUID))
    return E_NOINTERFACE;
  *out = gDriver;
  return S_OK;
}

// A buffer larger than needed is accepted, and *outSize then gives the bytes really written. On an
// error neither output is touched.
OSStatus GetPropertyData(AudioServerPlugInDriverRef, AudioObjectID object, pid_t, const AudioObjectPropertyAddress* a,
                         UInt32, const void*, UInt32 size, UInt32* outSize, void* out) {
  if (!Has(object, a)) return kAudioHardwareUnknownPropertyError;
  UInt32 needed = SizeOf(a->mSelector);
  if (size < needed) return kAudioHardwareBadPropertySizeError;
  switch (a->mSelector) {
    case kAudioObjectPropertyClass:
    case kAudioObjectPropertyBaseClass: {
      UInt32 v = a->mSelector == kAudioObjectPropertyClass ? kAudioPlugInClassID : kAudioObjectClassID;
      std::memcpy(out, &v, sizeof v);
      break;
    }
    case kAudioObjectPropertyCustomPropertyInfoList:
      std::memcpy(out, kCustom, sizeof kCustom);
      break;
    // There are no devices: nothing is written and the size reported is 0.
    case kAudioPlugInPropertyDeviceList:
      break;
    case kEnvelope: {
      std::vector<UInt8> payload(kPayloadSize);
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<UInt8>(i);
      cf::CFPtr<CFDataRef> data(CFDataCreate(kCFAllocatorDefault, payload.data(), static_cast<CFIndex>(payload.size())));
      const void* keys[] = {CFSTR("PropertyData")};
      const void* values[] = {data.get()};
      // The dictionary's callbacks retain the data, so it outlives the local CFPtr.
      CFDictionaryRef envelope = CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                                    &kCFTypeDictionaryValueCallBacks);
      // Copies the reference, not the contents. The envelope is not released here: its one
      // reference goes to the caller.
      std::memcpy(out, &envelope, sizeof envelope);
      break;
    }
    case kCounter:
      std::memcpy(out, &gCounter, sizeof gCounter);
      break;
    case kNotified:
      std::memcpy(out, &gNotified, sizeof gNotified);
      break;
  }
  *outSize = needed;
  return 0;
}

// Known selectors other than the counter are refused as illegal. Setting the value it already has
// is still reported.
OSStatus SetPropertyData(AudioServerPlugInDriverRef, AudioObjectID object, pid_t, const AudioObjectPropertyAddress* a,
                         UInt32, const void*, UInt32 size, const void* data) {
  if (!Has(object, a)) return kAudioHardwareUnknownPropertyError;
  if (a->mSelector != kCounter) return kAudioHardwareIllegalOperationError;
  if (size != sizeof gCounter) return kAudioHardwareBadPropertySizeError;
  std::memcpy(&gCounter, data, sizeof gCounter);
  AudioObjectPropertyAddress changed{kCounter, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  // Taken before the call, so the host's own work counts in the fan-out: a report at 1,000,000 ns
  // heard at 1,250,000 ns gives 250 us.
  gNotified = MonotonicNanos();
  gHost->PropertiesChanged(gHost, kAudioObjectPlugInObject, 1, &changed);
  return 0;
}

// Fills the table from a static object's constructor, so it is ready before the factory function
// can be called. Entries not assigned here stay null.
struct TableInit {
  TableInit() {
    gTable = AudioServerPlugInDriverInterface{};
    gTable.QueryInterface = QueryInterface;
    // The driver is static and never freed, so the counts are constants.
    gTable.AddRef = [](void*) -> ULONG { return 1; };
    gTable.Release = [](void*) -> ULONG { return 1; };
    gTable.Initialize = [](AudioServerPlugInDriverRef, AudioServerPlugInHostRef host) -> OSStatus {
      gHost = host;
      return 0;
    };
    gTable.HasProperty = [](AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                            const AudioObjectPropertyAddress* a) -> Boolean { return Has(object, a); };
    gTable.IsPropertySettable = [](AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                                   const AudioObjectPropertyAddress* a, Boolean* out) -> OSStatus {
      if (!Has(object, a)) return kAudioHardwareUnknownPropertyError;
      *out = a->mSelector == kCounter;
      return 0;
    };
    // Shares SizeOf with GetPropertyData, so a buffer of the size given here is always large
    // enough.
    gTable.GetPropertyDataSize = [](AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                                    const AudioObjectPropertyAddress* a, UInt32, const void*,
                                    UInt32* out) -> OSStatus {
      if (!Has(object, a)) return kAudioHardwareUnknownPropertyError;
      *out = SizeOf(a->mSelector);
      return 0;
    };
    gTable.GetPropertyData = GetPropertyData;
    gTable.SetPropertyData = SetPropertyData;
  }
} tableInit;

}  // namespace

// C linkage and default visibility keep the name findable in the loaded bundle. A null or
// different type gets null; repeated calls get the same driver.
extern "C" __attribute__((visibility("default"))) void* ServerBenchPlugIn_Create(CFAllocatorRef, CFUUIDRef type) {
  return type && CFEqual(type, kAudioServerPlugInTypeUUID) ? gDriver : nullptr;
}
