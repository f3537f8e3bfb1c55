// A plug-in that keeps one value the way the real plug-in keeps its
// settings: a change is written to the host's storage five seconds later
// (on the process clock), not at once.

#include <atomic>
#include <cstring>

#include "cf/CoreFoundation.h"
#include "dispatch/dispatch.h"
#include "hal/AudioServerPlugIn.h"

namespace {

constexpr AudioObjectPropertySelector kStoredValue = FourCC("stor");
// In nanoseconds, the unit dispatch_time takes.
constexpr std::int64_t kStoreDelayNanos = 5'000'000'000;

AudioServerPlugInDriverInterface gTable;
AudioServerPlugInDriverInterface* gTablePtr = &gTable;
// A driver reference is a pointer to a pointer to the function table, hence the two steps. All
// three objects are static, so the reference stays valid while the plug-in is loaded.
AudioServerPlugInDriverRef gDriver = &gTablePtr;
AudioServerPlugInHostRef gHost = nullptr;
dispatch_queue_t gStoreQueue = nullptr;
UInt32 gValue = 0;
// Counts the sets. Atomic because SetPropertyData raises it while delayed blocks read it on the
// storage queue.
std::atomic<UInt32> gGeneration{0};

// The gate for the property calls: one object with three selectors. GetPropertyData relies on it,
// as its last branch takes whatever is neither class nor base class to be the stored value.
bool Has(AudioObjectID object, const AudioObjectPropertyAddress* a) {
  return object == kAudioObjectPlugInObject &&
         (a->mSelector == kAudioObjectPropertyClass || a->mSelector == kAudioObjectPropertyBaseClass ||
          a->mSelector == kStoredValue);
}

HRESULT QueryInterface(void*, REFIID uuid, LPVOID* out) {
  if (!out) return E_NOINTERFACE;
  cf::CFPtr<CFUUIDRef> asked(CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, uuid));
  if (!CFEqual(asked.get(), IUnknownUUID) && !CFEqual(asked.get(), kAudioServerPlugInDriverInterfaceUUID))
    return E_NOINTERFACE;
  *out = gDriver;
  return S_OK;
}

OSStatus GetPropertyData(AudioServerPlugInDriverRef, AudioObjectID object, pid_t, const AudioObjectPropertyAddress* a,
                         UInt32, const void*, UInt32 size, UInt32* outSize, void* out) {
  if (!Has(object, a)) return kAudioHardwareUnknownPropertyError;
  // A larger buffer is accepted, and outSize then tells the caller that four bytes were written. A
  // set, in contrast, must match the size exactly.
  if (size < sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
  UInt32 v = a->mSelector == kAudioObjectPropertyClass       ? kAudioPlugInClassID
             : a->mSelector == kAudioObjectPropertyBaseClass ? kAudioObjectClassID
                                                             : gValue;
  std::memcpy(out, &v, sizeof v);
  *outSize = sizeof v;
  return 0;
}

OSStatus SetPropertyData(AudioServerPlugInDriverRef, AudioObjectID object, pid_t, const AudioObjectPropertyAddress* a,
                         UInt32, const void*, UInt32 size, const void* data) {
  if (!Has(object, a) || a->mSelector != kStoredValue) return kAudioHardwareUnknownPropertyError;
  if (size != sizeof gValue) return kAudioHardwareBadPropertySizeError;
  std::memcpy(&gValue, data, sizeof gValue);
  // Every set schedules its own block, and only the block of the latest set writes. With a set of
  // 7 at 0 s and of 9 at 3 s, the block due at 5 s holds generation 1, finds 2 and returns; the
  // one due at 8 s writes 9.
  UInt32 generation = ++gGeneration;
  UInt32 value = gValue;
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, kStoreDelayNanos), gStoreQueue, [generation, value] {
    if (generation != gGeneration) return;  // a later change restarted the countdown
    // The number is stored as signed: 0xFFFFFFFF goes to storage as -1, with the same 32 bits.
    SInt32 number = static_cast<SInt32>(value);
    cf::CFPtr<CFNumberRef> stored(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &number));
    gHost->WriteToStorage(gHost, CFSTR("value"), stored.get());
  });
  return 0;
}

// Fills the table from a static constructor, so it is complete before the factory function can be
// called after loading.
struct TableInit {
  TableInit() {
    // Clears every entry first, so the functions not assigned below stay null.
    gTable = AudioServerPlugInDriverInterface{};
    gTable.QueryInterface = QueryInterface;
    // The driver is static and never freed, so the reference count is a constant.
    gTable.AddRef = [](void*) -> ULONG { return 1; };
    gTable.Release = [](void*) -> ULONG { return 1; };
    // Has to run before the first set, which needs the queue for its delayed block; that block in
    // turn needs the host.
    gTable.Initialize = [](AudioServerPlugInDriverRef, AudioServerPlugInHostRef host) -> OSStatus {
      gHost = host;
      gStoreQueue = dispatch_queue_create("store-plugin.storage", DISPATCH_QUEUE_SERIAL);
      return 0;
    };
    gTable.HasProperty = [](AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                            const AudioObjectPropertyAddress* a) -> Boolean { return Has(object, a); };
    gTable.IsPropertySettable = [](AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                                   const AudioObjectPropertyAddress* a, Boolean* out) -> OSStatus {
      if (!Has(object, a)) return kAudioHardwareUnknownPropertyError;
      *out = a->mSelector == kStoredValue;
      return 0;
    };
    gTable.GetPropertyDataSize = [](AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                                    const AudioObjectPropertyAddress* a, UInt32, const void*,
                                    UInt32* out) -> OSStatus {
      if (!Has(object, a)) return kAudioHardwareUnknownPropertyError;
      *out = sizeof(UInt32);
      return 0;
    };
    gTable.GetPropertyData = GetPropertyData;
    gTable.SetPropertyData = SetPropertyData;
  }
} tableInit;

}  // namespace

// The factory, exported under its unmangled name so it can be looked up. The type is tested for
// null first because CFEqual does not accept null.
extern "C" __attribute__((visibility("default"))) void* StorePlugIn_Create(CFAllocatorRef, CFUUIDRef type) {
  return type && CFEqual(type, kAudioServerPlugInTypeUUID) ? gDriver : nullptr;
}
