// A small plug-in for the server's tests: a plug-in object, one device
// with one stream, a few settable properties that report changes from
// awkward places, and a record of what the host did to it.

#include <cstring>

#include "TestPlugInControl.h"
#include "../support/TestDriver.h"
#include "cf/CoreFoundation.h"

using namespace haltest;

namespace {

// Created on first use and never deleted, so the pointer handed to the tests, and the address of
// configurationInfo passed to the host, stay valid while the module is loaded, static destruction
// included.
Control& C() {
  static Control* control = new Control;
  return *control;
}

// The plug-in's own lock, held through every property call.
std::recursive_mutex& PlugInLock() {
  // Recursive because kNotifyWithLockHeld calls the host with this lock held: a host that calls
  // back on the same thread takes it again instead of deadlocking, and the call shows up in
  // reentered.
  static std::recursive_mutex* m = new std::recursive_mutex;
  return *m;
}

// Counted per thread, so two calls running on different threads are not taken for re-entry. A
// first call moves the depth from 0 to 1 and records nothing; one nested in it finds 1 and adds
// one to reentered.
thread_local int callDepth = 0;
struct CallScope {
  CallScope() {
    if (callDepth++ > 0) ++C().reentered;
  }
  ~CallScope() { --callDepth; }
};

// Plain variables, read and written by the property calls under PlugInLock(). Initialize does not
// reset them, so a test should set a value before relying on it.
UInt32 deviceValue1 = 0, deviceValue2 = 0, plugInValue = 0, configurationValue = 0;
// The device's nominal sample rate: a set takes a rate it can run at at
// once and answers any other without a word, changing nothing.
Float64 deviceRate = 44100;
bool CanRunAt(Float64 rate) { return rate == 44100 || rate == 48000 || rate == 96000; }

using testdriver::gTable;

// kSecondDevice exists only while the control's flag is set; with the flag off, its properties
// answer kAudioHardwareBadObjectError.
bool Known(AudioObjectID id) {
  return id == kAudioObjectPlugInObject || id == kDevice || id == kStream || id == kUnlistedUnit ||
         (id == kSecondDevice && C().secondDevice);
}

std::vector<AudioObjectID> Devices() {
  std::vector<AudioObjectID> d{kDevice};
  if (C().secondDevice) d.push_back(kSecondDevice);
  return d;
}

// Lists two of the plug-in's own selectors; kNotifyWithLockHeld, kRequestConfiguration and
// kOversizedAnswer are answered without being announced here. GetPropertyData repeats the entry
// count as a literal 2, so a new entry needs that changed as well.
const AudioServerPlugInCustomPropertyInfo kCustom[] = {
    {kNotifyInsideSet, kAudioServerPlugInCustomPropertyDataTypeNone, kAudioServerPlugInCustomPropertyDataTypeNone},
    {kPlugInValue, kAudioServerPlugInCustomPropertyDataTypeNone, kAudioServerPlugInCustomPropertyDataTypeNone},
};

// Needs the host pointer that Initialize stores. The status is written only once the host returns,
// so notified being true does not mean lastNotifyStatus is already the new one.
void Notify(AudioObjectID object, AudioObjectPropertySelector selector) {
  AudioObjectPropertyAddress a{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  C().notified = true;
  C().lastNotifyStatus = C().host->PropertiesChanged(C().host, object, 1, &a);
}


// Puts back the single-device list and the 44100 rate, but leaves the counters and recorded events
// alone.
OSStatus Initialize(AudioServerPlugInDriverRef, AudioServerPlugInHostRef host) {
  C().host = host;
  C().secondDevice = false;
  deviceRate = 44100;
  ++C().initializeCount;
  return 0;
}

// Takes only the record's mutex, not the plug-in's lock. The bundle ID is copied into a
// std::string, so the event does not depend on the host's client info after the call.
OSStatus AddDeviceClient(AudioServerPlugInDriverRef, AudioObjectID device, const AudioServerPlugInClientInfo* info) {
  CallScope scope;
  std::lock_guard lock(C().mutex);
  C().clientEvents.push_back({true, device, info->mClientID, info->mProcessID, cf::ToStdString(info->mBundleID)});
  return 0;
}

OSStatus RemoveDeviceClient(AudioServerPlugInDriverRef, AudioObjectID device,
                            const AudioServerPlugInClientInfo* info) {
  CallScope scope;
  std::lock_guard lock(C().mutex);
  C().clientEvents.push_back({false, device, info->mClientID, info->mProcessID, cf::ToStdString(info->mBundleID)});
  return 0;
}

OSStatus PerformDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID device, UInt64 action,
                                          void* info) {
  CallScope scope;
  // The plug-in's lock comes before the record's mutex, the same order as in SetPropertyData;
  // reversing it in one place could deadlock two threads.
  std::lock_guard pluginLock(PlugInLock());
  std::lock_guard lock(C().mutex);
  // Action and info are kept as received, so a test can compare them with the value it set and
  // with the address of configurationInfo. The thread ID shows where the host made the change.
  C().performed.push_back({device, action, info, std::this_thread::get_id()});
  return 0;
}

void Count(AudioObjectID object, const AudioObjectPropertyAddress* a) {
  ++C().propertyCalls;
  C().lastObject = object;
  C().lastSelector = a ? a->mSelector : 0;
}

// What a call on a property the object does not have answers.
OSStatus MissingPropertyStatus(AudioObjectID object) {
  // Asking kStream for kOversizedAnswer gives the unknown-property error, while object 9 gives the
  // bad-object error.
  return Known(object) ? kAudioHardwareUnknownPropertyError : kAudioHardwareBadObjectError;
}

// A property call the plug-in serves: counted, under the plug-in's lock.
struct ServedCall {
  // Members are built in declaration order: the depth is counted before waiting for the lock, and
  // drops only after the lock is released. The lock is a unique_lock so that SetPropertyData can
  // let go early.
  ServedCall(AudioObjectID object, const AudioObjectPropertyAddress* a) : lock(PlugInLock()) { Count(object, a); }
  CallScope scope;
  std::unique_lock<std::recursive_mutex> lock;
};

// Decides which object has which property, by selector alone; scope and element are ignored. A new
// property needs a case here and in GetPropertyData, plus one in SizeOf unless it is four bytes
// long.
bool Has(AudioObjectID object, const AudioObjectPropertyAddress* a) {
  if (!Known(object)) return false;
  switch (a->mSelector) {
    case kAudioObjectPropertyClass:
    case kAudioObjectPropertyBaseClass:
      return true;
    case kAudioPlugInPropertyDeviceList:
    case kAudioObjectPropertyCustomPropertyInfoList:
    case kPlugInValue:
      return object == kAudioObjectPlugInObject;
    case kAudioObjectPropertyOwnedObjects:
      return object == kDevice;
    case kAudioObjectPropertyOwner:
      return object == kDevice || object == kStream;
    case kAudioDevicePropertyDeviceUID:
      return object == kDevice || object == kSecondDevice;
    case kNotifyInsideSet:
    case kNotifyWithLockHeld:
    case kRequestConfiguration:
    case kOversizedAnswer:
    case kAudioDevicePropertyNominalSampleRate:
      return object == kDevice;
    default:
      return false;
  }
}

// Does its own locking and recording instead of using ServedCall, which would also raise
// propertyCalls; tests can thus count these calls separately through hasCalls.
Boolean HasProperty(AudioServerPlugInDriverRef, AudioObjectID object, pid_t, const AudioObjectPropertyAddress* a) {
  CallScope scope;
  std::lock_guard lock(PlugInLock());
  ++C().hasCalls;
  C().lastObject = object;
  C().lastSelector = a ? a->mSelector : 0;
  return Has(object, a);
}

OSStatus IsPropertySettable(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                            const AudioObjectPropertyAddress* a, Boolean* out) {
  // Checked ahead of ServedCall, so a refused call changes neither propertyCalls nor lastObject
  // and lastSelector. The size, get and set calls do the same.
  if (!Has(object, a)) return MissingPropertyStatus(object);
  // The selectors reported as settable are the five that SetPropertyData handles; keep the two in
  // step.
  ServedCall call(object, a);
  *out = a->mSelector == kNotifyInsideSet || a->mSelector == kNotifyWithLockHeld || a->mSelector == kPlugInValue ||
         a->mSelector == kRequestConfiguration || a->mSelector == kAudioDevicePropertyNominalSampleRate;
  return 0;
}

UInt32 SizeOf(AudioObjectID object, AudioObjectPropertySelector selector) {
  switch (selector) {
    case kAudioPlugInPropertyDeviceList:
      // 4 bytes for one device, 8 with the second one listed.
      return static_cast<UInt32>(Devices().size() * sizeof(AudioObjectID));
    case kAudioObjectPropertyCustomPropertyInfoList:
      return sizeof kCustom;
    case kAudioDevicePropertyDeviceUID:
      return sizeof(CFStringRef);
    case kOversizedAnswer:
      // A caller that passes a buffer of this size to GetPropertyData is told 116 bytes were
      // written.
      return 16;
    case kAudioDevicePropertyNominalSampleRate:
      return sizeof(Float64);
    default:
      return sizeof(UInt32);
  }
}

OSStatus GetPropertyDataSize(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                             const AudioObjectPropertyAddress* a, UInt32, const void*, UInt32* out) {
  if (!Has(object, a)) return MissingPropertyStatus(object);
  ServedCall call(object, a);
  *out = SizeOf(object, a->mSelector);
  return 0;
}

OSStatus GetPropertyData(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                         const AudioObjectPropertyAddress* a, UInt32, const void*, UInt32 size, UInt32* outSize,
                         void* out) {
  if (!Has(object, a)) return MissingPropertyStatus(object);
  ServedCall call(object, a);
  // Answers one four-byte value. A shorter buffer is an error and leaves out and outSize
  // untouched.
  auto u32 = [&](UInt32 v) {
    if (size < 4) return kAudioHardwareBadPropertySizeError;
    std::memcpy(out, &v, 4);
    *outSize = 4;
    return 0;
  };
  switch (a->mSelector) {
    case kAudioObjectPropertyClass:
      return u32(object == kAudioObjectPlugInObject ? kAudioPlugInClassID
                 : object == kStream                ? kAudioStreamClassID
                 : object == kUnlistedUnit          ? kUnitClass
                                                    : kAudioDeviceClassID);
    case kAudioObjectPropertyBaseClass:
      return u32(kAudioObjectClassID);
    case kAudioObjectPropertyOwner:
      return u32(object == kStream ? kDevice : kAudioObjectPlugInObject);
    case kAudioObjectPropertyOwnedObjects:
      return u32(kStream);
    case kAudioPlugInPropertyDeviceList: {
      auto devices = Devices();
      // Copies only as many whole IDs as fit and still succeeds: with both devices listed and room
      // for 6 bytes, the answer is kDevice alone, 4 bytes long.
      UInt32 n = std::min<UInt32>(static_cast<UInt32>(devices.size()), size / 4);
      std::memcpy(out, devices.data(), n * 4);
      *outSize = n * 4;
      return 0;
    }
    case kAudioObjectPropertyCustomPropertyInfoList: {
      UInt32 n = std::min<UInt32>(2, size / sizeof(AudioServerPlugInCustomPropertyInfo));
      std::memcpy(out, kCustom, n * sizeof(AudioServerPlugInCustomPropertyInfo));
      *outSize = n * static_cast<UInt32>(sizeof(AudioServerPlugInCustomPropertyInfo));
      return 0;
    }
    case kAudioDevicePropertyDeviceUID: {
      if (size < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
      // Built from the object ID, so kDevice gets "HalTestDevice-2". The plug-in neither keeps nor
      // releases the string; that is left to the receiver.
      CFStringRef uid = cf::CreateString("HalTestDevice-" + std::to_string(object));
      std::memcpy(out, &uid, sizeof uid);
      *outSize = sizeof uid;
      return 0;
    }
    case kNotifyInsideSet:
      return u32(deviceValue1);
    case kNotifyWithLockHeld:
      return u32(deviceValue2);
    case kPlugInValue:
      return u32(plugInValue);
    case kRequestConfiguration:
      return u32(configurationValue);
    case kAudioDevicePropertyNominalSampleRate:
      if (size < sizeof deviceRate) return kAudioHardwareBadPropertySizeError;
      std::memcpy(out, &deviceRate, sizeof deviceRate);
      *outSize = sizeof deviceRate;
      return 0;
    case kOversizedAnswer:
      // A faulty answer: fills the buffer and claims 100 bytes more.
      std::memset(out, 0xAB, size);
      *outSize = size + 100;
      return 0;
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

OSStatus SetPropertyData(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                         const AudioObjectPropertyAddress* a, UInt32, const void*, UInt32 size, const void* data) {
  if (!Has(object, a)) return MissingPropertyStatus(object);
  ServedCall call(object, a);
  // Handled before the general size check because a rate is 8 bytes long and the check below
  // accepts only 4. No change notification is sent from here.
  if (a->mSelector == kAudioDevicePropertyNominalSampleRate) {
    if (size != sizeof(Float64) || !data) return kAudioHardwareBadPropertySizeError;
    Float64 rate = 0;
    std::memcpy(&rate, data, sizeof rate);
    if (CanRunAt(rate)) deviceRate = rate;
    return 0;
  }
  if (size != sizeof(UInt32) || !data) return kAudioHardwareBadPropertySizeError;
  UInt32 value;
  std::memcpy(&value, data, 4);
  {
    // The inner scope frees this mutex before the host is called. It is not recursive, so a
    // callback on this thread that records an event would otherwise lock it twice.
    std::lock_guard l(C().mutex);
    C().setThread = std::this_thread::get_id();
  }
  switch (a->mSelector) {
    case kNotifyInsideSet:
      deviceValue1 = value;
      // The value is stored first, then the lock is dropped, so other threads can call the plug-in
      // while the host handles the notification. The call scope stays open, so a callback on this
      // thread still counts as re-entry.
      call.lock.unlock();
      Notify(kDevice, kNotifyInsideSet);  // from inside the set call
      return 0;
    case kNotifyWithLockHeld:
      deviceValue2 = value;
      // Until the host returns, property calls served on other threads wait for the lock.
      Notify(kDevice, kNotifyWithLockHeld);  // with the plug-in's lock held
      return 0;
    case kPlugInValue: {
      plugInValue = value;
      // Kept in the plug-in's storage too, as a setting would be.
      const SInt32 stored = static_cast<SInt32>(value);
      // CFNumber has no unsigned 32-bit type, so the value is stored as signed: 0xFFFFFFFF goes to
      // storage as -1, though a get still returns the unsigned value.
      CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &stored);
      C().host->WriteToStorage(C().host, CFSTR("PlugInValue"), number);
      CFRelease(number);
      Notify(kAudioObjectPlugInObject, kPlugInValue);
      return 0;
    }
    case kRequestConfiguration:
      configurationValue = value;
      // The value set becomes the action: setting 7 requests action 7, which
      // PerformDeviceConfigurationChange records if the host carries it out.
      C().host->RequestDeviceConfigurationChange(C().host, kDevice, value, &C().configurationInfo);
      return 0;
    default:
      return kAudioHardwareUnsupportedOperationError;
  }
}

OSStatus Unsupported() { return kAudioHardwareUnsupportedOperationError; }

// The static instance fills the driver table while the module's initializers run. Entries not
// assigned here keep what UnknownInterfaceTable put there.
struct TableInit {
  TableInit() {
    gTable = testdriver::UnknownInterfaceTable();
    gTable.Initialize = Initialize;
    gTable.CreateDevice = [](AudioServerPlugInDriverRef, CFDictionaryRef, const AudioServerPlugInClientInfo*,
                             AudioObjectID*) { return Unsupported(); };
    gTable.DestroyDevice = [](AudioServerPlugInDriverRef, AudioObjectID) { return Unsupported(); };
    gTable.AddDeviceClient = AddDeviceClient;
    gTable.RemoveDeviceClient = RemoveDeviceClient;
    gTable.PerformDeviceConfigurationChange = PerformDeviceConfigurationChange;
    // Accepts the abort without recording it, so performed lists only changes that were carried
    // out.
    gTable.AbortDeviceConfigurationChange = [](AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*) {
      return OSStatus{0};
    };
    gTable.HasProperty = HasProperty;
    gTable.IsPropertySettable = IsPropertySettable;
    gTable.GetPropertyDataSize = GetPropertyDataSize;
    gTable.GetPropertyData = GetPropertyData;
    gTable.SetPropertyData = SetPropertyData;
  }
} tableInit;

}  // namespace

// C linkage and default visibility keep the plain name exported, which the dlsym lookup in the
// tests needs.
extern "C" __attribute__((visibility("default"))) haltest::Control* HalTestPlugIn_Control() { return &C(); }

extern "C" __attribute__((visibility("default"))) void* HalTestPlugIn_Create(CFAllocatorRef, CFUUIDRef type) {
  return testdriver::DriverForType(type);
}

// A factory that never hands out a driver.
extern "C" __attribute__((visibility("default"))) void* HalTestPlugIn_CreateNull(CFAllocatorRef, CFUUIDRef) {
  return nullptr;
}
