// A plug-in for the server-process tests. Its plug-in object has:
// - 'stor': a UInt32 kept the way the real plug-in keeps its settings: a
//   change is written to the host's storage five seconds later (on the
//   process clock), not at once, or when the system powers off (the
//   server's stop), as the plug-in answers that power notice; 0xFFFFFFFF
//   is refused with an error line in the system log, as the real plug-in
//   reports its errors;
// - 'echo': a custom property registered with property-list data and
//   qualifier: a get answers {"Qualifier": the qualifier, "Stored": the
//   last value set}, a set keeps the value and reports the change;
// - 'lcsn': a name translation, UInt32 in, "Clock <n>" out;
// - 'lcsd': a conversion in place, Float32 in, twice the value out;
// - 'cpid': the process ID the host passes with the call;
// - 'benv': a custom property-list value as the real plug-in answers its
//   custom values, {"PropertyData": 64 bytes} (benchmarks);
// - 'bcnt': a settable UInt32 whose change is reported, and 'btim': the
//   CLOCK_MONOTONIC time in ns of that report (benchmarks);
// - 'blck': a settable UInt32; while it is not 0, 'bcnt' answers that it is
//   not settable (a set of it is still taken, so a test sees whether a
//   client's set was made);
// - 'slow': a settable UInt32 whose set pauses a second on the process
//   clock before it is made, and 'slwe': how many sets of it began.

#include <syslog.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "cf/CoreFoundation.h"
#include "dispatch/Clock.h"
#include "dispatch/dispatch.h"
#include "dispatch/RunLoop.h"
#include "hal/AudioServerPlugIn.h"
#include "iokit/IOKitLib.h"
#include "iokit/IOMessage.h"
#include "../support/TestDriver.h"

namespace {

constexpr AudioObjectPropertySelector kStoredValue = FourCC("stor");
constexpr AudioObjectPropertySelector kEcho = FourCC("echo");
constexpr AudioObjectPropertySelector kCallerPID = FourCC("cpid");
constexpr AudioObjectPropertySelector kEnvelope = FourCC("benv");
constexpr AudioObjectPropertySelector kCounter = FourCC("bcnt");
constexpr AudioObjectPropertySelector kReported = FourCC("btim");
constexpr AudioObjectPropertySelector kCounterLock = FourCC("blck");
constexpr AudioObjectPropertySelector kSlow = FourCC("slow");
constexpr AudioObjectPropertySelector kSlowBegun = FourCC("slwe");
constexpr std::uint64_t kSlowPauseNanos = 1'000'000'000;
constexpr std::size_t kEnvelopePayload = 64;
constexpr std::int64_t kStoreDelayNanos = 5'000'000'000;

const AudioServerPlugInCustomPropertyInfo kCustom[] = {
    {kEcho, kAudioServerPlugInCustomPropertyDataTypeCFPropertyList,
     kAudioServerPlugInCustomPropertyDataTypeCFPropertyList},
    {kStoredValue, kAudioServerPlugInCustomPropertyDataTypeNone, kAudioServerPlugInCustomPropertyDataTypeNone},
    {kEnvelope, kAudioServerPlugInCustomPropertyDataTypeCFPropertyList, kAudioServerPlugInCustomPropertyDataTypeNone},
};

using testdriver::gTable;
AudioServerPlugInHostRef gHost = nullptr;
dispatch_queue_t gStoreQueue = nullptr;
std::mutex gMutex;
UInt32 gValue = 0;
CFPropertyListRef gEchoStored = nullptr;
std::atomic<UInt32> gGeneration{0};
bool gStorePending = false;  // under gMutex
io_connect_t gRootPowerPort = 0;
IONotificationPortRef gPowerPort = nullptr;
io_object_t gPowerNotifier = 0;

// Writes the value when a store of it is pending and no later change
// restarted the countdown (generation).
void StorePending(UInt32 generation) {
  SInt32 number = 0;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gStorePending || generation != gGeneration) return;
    gStorePending = false;
    number = static_cast<SInt32>(gValue);
  }
  cf::CFPtr<CFNumberRef> stored(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &number));
  gHost->WriteToStorage(gHost, CFSTR("value"), stored.get());
}
std::atomic<UInt32> gCounter{0};
std::atomic<UInt32> gCounterLock{0};
std::atomic<UInt32> gSlow{0};
std::atomic<UInt32> gSlowBegun{0};
std::atomic<UInt64> gReported{0};

UInt64 MonotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<UInt64>(ts.tv_sec) * 1'000'000'000ull + static_cast<UInt64>(ts.tv_nsec);
}

bool Has(AudioObjectID object, const AudioObjectPropertyAddress* a) {
  if (object != kAudioObjectPlugInObject) return false;
  switch (a->mSelector) {
    case kAudioObjectPropertyClass:
    case kAudioObjectPropertyBaseClass:
    case kAudioObjectPropertyCustomPropertyInfoList:
    case kStoredValue:
    case kEcho:
    case kAudioDevicePropertyClockSourceNameForIDCFString:
    case kAudioLevelControlPropertyConvertScalarToDecibels:
    case kCallerPID:
    case kEnvelope:
    case kCounter:
    case kReported:
    case kCounterLock:
    case kSlow:
    case kSlowBegun:
      return true;
    default:
      return false;
  }
}

UInt32 SizeOf(AudioObjectPropertySelector selector) {
  switch (selector) {
    case kAudioObjectPropertyCustomPropertyInfoList:
      return sizeof kCustom;
    case kEcho:
    case kEnvelope:
      return sizeof(CFPropertyListRef);
    case kReported:
      return sizeof(UInt64);
    case kAudioDevicePropertyClockSourceNameForIDCFString:
      return sizeof(AudioValueTranslation);
    default:
      return sizeof(UInt32);
  }
}

OSStatus GetPropertyData(AudioServerPlugInDriverRef, AudioObjectID object, pid_t pid,
                         const AudioObjectPropertyAddress* a, UInt32 qualifierSize, const void* qualifier, UInt32 size,
                         UInt32* outSize, void* out) {
  if (!Has(object, a)) return kAudioHardwareUnknownPropertyError;
  UInt32 needed = SizeOf(a->mSelector);
  if (a->mSelector == kAudioDevicePropertyClockSourceNameForIDCFString ? size != needed : size < needed)
    return kAudioHardwareBadPropertySizeError;
  switch (a->mSelector) {
    case kAudioObjectPropertyCustomPropertyInfoList:
      std::memcpy(out, kCustom, sizeof kCustom);
      break;
    case kEcho: {
      if (qualifierSize != sizeof(CFPropertyListRef) || !qualifier) return kAudioHardwareBadPropertySizeError;
      CFPropertyListRef asked;
      std::memcpy(&asked, qualifier, sizeof asked);
      std::lock_guard lock(gMutex);
      const void* keys[2] = {CFSTR("Qualifier"), CFSTR("Stored")};
      const void* values[2] = {asked, gEchoStored};
      CFDictionaryRef answer = CFDictionaryCreate(kCFAllocatorDefault, keys, values, gEchoStored ? 2 : 1,
                                                  &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
      std::memcpy(out, &answer, sizeof answer);
      break;
    }
    case kEnvelope: {
      UInt8 payload[kEnvelopePayload];
      for (std::size_t i = 0; i < kEnvelopePayload; ++i) payload[i] = static_cast<UInt8>(i);
      cf::CFPtr<CFDataRef> bytes(CFDataCreate(kCFAllocatorDefault, payload, sizeof payload));
      const void* keys[] = {CFSTR("PropertyData")};
      const void* values[] = {bytes.get()};
      CFDictionaryRef envelope = CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1,
                                                    &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
      std::memcpy(out, &envelope, sizeof envelope);
      break;
    }
    case kReported: {
      UInt64 v = gReported;
      std::memcpy(out, &v, sizeof v);
      break;
    }
    case kAudioLevelControlPropertyConvertScalarToDecibels: {
      Float32 v;
      std::memcpy(&v, out, sizeof v);
      v *= 2;
      std::memcpy(out, &v, sizeof v);
      break;
    }
    case kAudioDevicePropertyClockSourceNameForIDCFString: {
      auto* t = static_cast<AudioValueTranslation*>(out);
      if (t->mInputDataSize != sizeof(UInt32) || t->mOutputDataSize != sizeof(CFStringRef))
        return kAudioHardwareBadPropertySizeError;
      UInt32 id;
      std::memcpy(&id, t->mInputData, sizeof id);
      CFStringRef name = cf::CreateString("Clock " + std::to_string(id));
      std::memcpy(t->mOutputData, &name, sizeof name);
      break;
    }
    default: {
      UInt32 stored = 0;
      {
        std::lock_guard<std::mutex> lock(gMutex);
        stored = gValue;
      }
      UInt32 v = a->mSelector == kAudioObjectPropertyClass       ? kAudioPlugInClassID
                 : a->mSelector == kAudioObjectPropertyBaseClass ? kAudioObjectClassID
                 : a->mSelector == kCallerPID                    ? static_cast<UInt32>(pid)
                 : a->mSelector == kCounter                      ? gCounter.load()
                 : a->mSelector == kCounterLock                  ? gCounterLock.load()
                 : a->mSelector == kSlow                         ? gSlow.load()
                 : a->mSelector == kSlowBegun                    ? gSlowBegun.load()
                                                                 : stored;
      std::memcpy(out, &v, sizeof v);
    }
  }
  *outSize = needed;
  return 0;
}

void Report(AudioObjectPropertySelector selector) {
  AudioObjectPropertyAddress changed{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  gHost->PropertiesChanged(gHost, kAudioObjectPlugInObject, 1, &changed);
}

OSStatus SetPropertyData(AudioServerPlugInDriverRef, AudioObjectID object, pid_t, const AudioObjectPropertyAddress* a,
                         UInt32, const void*, UInt32 size, const void* data) {
  if (!Has(object, a)) return kAudioHardwareUnknownPropertyError;
  if (a->mSelector == kEcho) {
    if (size != sizeof(CFPropertyListRef)) return kAudioHardwareBadPropertySizeError;
    CFPropertyListRef value;
    std::memcpy(&value, data, sizeof value);
    if (!value) return kAudioHardwareIllegalOperationError;
    {
      std::lock_guard lock(gMutex);
      if (gEchoStored) CFRelease(gEchoStored);
      gEchoStored = CFRetain(value);
    }
    Report(kEcho);
    return 0;
  }
  if (a->mSelector == kCounter) {
    if (size != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
    UInt32 v;
    std::memcpy(&v, data, sizeof v);
    gCounter = v;
    gReported = MonotonicNanos();
    Report(kCounter);
    return 0;
  }
  if (a->mSelector == kCounterLock) {
    if (size != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
    UInt32 v;
    std::memcpy(&v, data, sizeof v);
    gCounterLock = v;
    return 0;
  }
  if (a->mSelector == kSlow) {
    if (size != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
    UInt32 v;
    std::memcpy(&v, data, sizeof v);
    ++gSlowBegun;
    dispatch::SleepFor(kSlowPauseNanos);
    gSlow = v;
    return 0;
  }
  if (a->mSelector != kStoredValue) return kAudioHardwareIllegalOperationError;
  if (size != sizeof gValue) return kAudioHardwareBadPropertySizeError;
  UInt32 asked;
  std::memcpy(&asked, data, sizeof asked);
  if (asked == 0xFFFFFFFFu) {
    syslog(LOG_ERR, "Zelnar: [ERROR] the server test plug-in refuses %u\n", asked);
    return kAudioHardwareIllegalOperationError;
  }
  UInt32 generation = 0;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gValue = asked;
    generation = ++gGeneration;
    gStorePending = true;
  }
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, kStoreDelayNanos), gStoreQueue,
                 [generation] { StorePending(generation); });
  return 0;
}

// Power notices arrive on the main run loop. Powering off stores a pending
// value at once; every notice that asks is allowed.
void PowerCallback(void*, io_service_t, std::uint32_t message, void* argument) {
  if (message == kIOMessageSystemWillPowerOff) StorePending(gGeneration);
  if (message == kIOMessageSystemWillPowerOff || message == kIOMessageSystemWillSleep ||
      message == kIOMessageCanSystemSleep)
    IOAllowPowerChange(gRootPowerPort, reinterpret_cast<std::intptr_t>(argument));
}

struct TableInit {
  TableInit() {
    gTable = testdriver::UnknownInterfaceTable();
    gTable.Initialize = [](AudioServerPlugInDriverRef, AudioServerPlugInHostRef host) -> OSStatus {
      gHost = host;
      gStoreQueue = dispatch_queue_create("server-test-plugin.storage", DISPATCH_QUEUE_SERIAL);
      gRootPowerPort = IORegisterForSystemPower(nullptr, &gPowerPort, PowerCallback, &gPowerNotifier);
      if (gRootPowerPort != 0)
        CFRunLoopAddSource(CFRunLoopGetMain(), IONotificationPortGetRunLoopSource(gPowerPort), kCFRunLoopCommonModes);
      return 0;
    };
    gTable.HasProperty = [](AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                            const AudioObjectPropertyAddress* a) -> Boolean { return Has(object, a); };
    gTable.IsPropertySettable = [](AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                                   const AudioObjectPropertyAddress* a, Boolean* out) -> OSStatus {
      if (!Has(object, a)) return kAudioHardwareUnknownPropertyError;
      *out = a->mSelector == kStoredValue || a->mSelector == kEcho || a->mSelector == kCounterLock || a->mSelector == kSlow ||
             (a->mSelector == kCounter && gCounterLock == 0);
      return 0;
    };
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

extern "C" __attribute__((visibility("default"))) void* ServerTestPlugIn_Create(CFAllocatorRef, CFUUIDRef type) {
  return testdriver::DriverForType(type);
}
