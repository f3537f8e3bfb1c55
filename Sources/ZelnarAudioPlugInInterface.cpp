/*
 * Gives the audio server its way into the plug-in: the exported factory hands out the address of a
 * static pointer to a function table, and the host calls through that table. A call passes the
 * exception guard that fills its slot, then in most entries a check that the driver argument is
 * that same address, and goes on to the object held in the global record. Initialize puts the
 * object and the host interface there, so it has to come first; until then some entries answer an
 * error and others succeed without effect. A separate export turns host ticks into nanoseconds.
 */
#include "ZelnarAudioPlugInInterface.h"

#include <syslog.h>

#include <exception>
#include <mutex>
#include <type_traits>

#include "ZelnarAudioPlugIn.h"
#include "ZelnarTBTAudioPlugIn.h"
#include "dispatch/Clock.h"

// The constexpr constructor lets this object be constant-initialised, so the count of 1 and the
// null pointers are in place before dynamic initialisation starts.
ZelnarAudioPlugInInterfaceInfo factoryInformation_;

// ---------------------------------------------------------------------------
// Info record.

ZelnarAudioPlugInInterfaceInfo::~ZelnarAudioPlugInInterfaceInfo() { delete m_plugIn.exchange(nullptr); }

// The pre-increment is one atomic read-modify-write that yields the new value, so two threads
// entering together at 1 get 2 and 3, not 2 twice.
SInt32 ZelnarAudioPlugInInterfaceInfo::incrementPlugInDriverReferenceCount() { return ++m_referenceCount; }

// There is no floor: starting from 1, two calls give 0 and then -1, and reaching 0 triggers
// nothing.
SInt32 ZelnarAudioPlugInInterfaceInfo::decrementPlugInDriverReferenceCount() { return --m_referenceCount; }

SInt32 ZelnarAudioPlugInInterfaceInfo::getPlugInDriverReferenceCount() const { return m_referenceCount.load(); }

// The host pointer is only borrowed: a new one replaces the old without releasing it, and the
// destructor leaves it alone.
void ZelnarAudioPlugInInterfaceInfo::setPlugInHost(AudioServerPlugInHostRef host) { m_host.store(host); }

AudioServerPlugInHostRef ZelnarAudioPlugInInterfaceInfo::getPlugInHost() const { return m_host.load(); }

void ZelnarAudioPlugInInterfaceInfo::setAudioPlugIn(ZelnarAudioPlugIn* plugIn) {
  // Swapping in one atomic step hands the old pointer to a single caller, so two threads setting
  // at once cannot both delete it.
  ZelnarAudioPlugIn* previous = m_plugIn.exchange(plugIn);
  // Setting the object already held must keep it alive: a second Initialize that gets the same
  // pointer from Instance would otherwise destroy the object it has just stored.
  if (previous != nullptr && previous != plugIn) delete previous;
}

// The pointer is borrowed and null until one is set. The record keeps ownership, so callers must
// not delete it or use it once a different object has been set.
ZelnarAudioPlugIn* ZelnarAudioPlugInInterfaceInfo::getAudioPlugIn() const { return m_plugIn.load(); }

// ---------------------------------------------------------------------------
// Driver interface table.

namespace {

// Identity is the address of the static pointer, not the contents of the table, so a null
// reference or a copy of the table does not match.
bool IsOurs(const void* driver) { return driver == GetAudioServerPlugInDriverRef(); }

// A successful query counts one more reference: from the initial 1 it makes 2, and a matching
// Release brings it back to 1. A refusal changes neither the count nor *outInterface.
HRESULT QueryInterface(void* driver, REFIID uuidBytes, LPVOID* outInterface) {
  if (!IsOurs(driver) || outInterface == nullptr) return kAudioHardwareUnspecifiedError;
  // CFEqual needs a CFUUID object rather than raw bytes. As the result of a Create call, the
  // reference belongs to this function and has to be released here.
  CFUUIDRef requested = CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, uuidBytes);
  if (requested == nullptr) return kAudioHardwareUnspecifiedError;
  const bool accepted =
      CFEqual(requested, IUnknownUUID) || CFEqual(requested, kAudioServerPlugInDriverInterfaceUUID);
  // Released as soon as the comparison is done, so the refusal below and the success path both
  // leave nothing behind.
  CFRelease(requested);
  if (!accepted) return kAudioHardwareUnspecifiedError;
  factoryInformation_.incrementPlugInDriverReferenceCount();
  *outInterface = GetAudioServerPlugInDriverRef();
  return S_OK;
}

ULONG AddRef(void* driver) {
  if (!IsOurs(driver)) return 0;
  return static_cast<ULONG>(factoryInformation_.incrementPlugInDriverReferenceCount());
}

ULONG Release(void* driver) {
  if (!IsOurs(driver)) return 0;
  // The count may go below zero; nothing is freed here (the record lives
  // until the process exits).
  return static_cast<ULONG>(factoryInformation_.decrementPlugInDriverReferenceCount());
}

OSStatus Initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host) {
  if (!IsOurs(driver)) return kAudioHardwareUnspecifiedError;
  // When Instance gives null, the host is still recorded and the call succeeds, but entries that
  // need the object go on finding none.
  if (ZelnarTBTAudioPlugIn* plugIn = ZelnarTBTAudioPlugIn::Instance()) {
    // On a first Initialize the object gets its host and starts listening before the record holds
    // it, so calls on other threads cannot reach it half set up. An exception from either step
    // leaves object and host unrecorded, and the guard answers an error.
    plugIn->Initialize(host);
    plugIn->startDeviceListener();
    factoryInformation_.setAudioPlugIn(plugIn);
  }
  factoryInformation_.setPlugInHost(host);
  return kAudioHardwareNoError;
}

// Refused before any look at the arguments, as in DestroyDevice: the host cannot add or remove
// devices through this table.
OSStatus CreateDevice(AudioServerPlugInDriverRef, CFDictionaryRef, const AudioServerPlugInClientInfo*,
                      AudioObjectID*) {
  return kAudioHardwareUnsupportedOperationError;
}

OSStatus DestroyDevice(AudioServerPlugInDriverRef, AudioObjectID) { return kAudioHardwareUnsupportedOperationError; }

// The plug-in object when the call is ours and Initialize has run.
ZelnarAudioPlugIn* PlugInFor(AudioServerPlugInDriverRef driver) {
  // A foreign reference and a missing object both become null, which spares the forwarding entries
  // a second test. The cost is one comparison and one atomic load, with no lock, which suits the
  // entries called in each IO cycle.
  return IsOurs(driver) ? factoryInformation_.getAudioPlugIn() : nullptr;
}

OSStatus AddDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                         const AudioServerPlugInClientInfo* clientInfo) {
  ZelnarAudioPlugIn* plugIn = PlugInFor(driver);
  if (plugIn == nullptr) return kAudioHardwareUnspecifiedError;
  return plugIn->AddDeviceClient(deviceObjectID, clientInfo);
}

OSStatus RemoveDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                            const AudioServerPlugInClientInfo* clientInfo) {
  ZelnarAudioPlugIn* plugIn = PlugInFor(driver);
  if (plugIn == nullptr) return kAudioHardwareUnspecifiedError;
  return plugIn->RemoveDeviceClient(deviceObjectID, clientInfo);
}

OSStatus PerformDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                          UInt64 changeAction, void* changeInfo) {
  ZelnarAudioPlugIn* plugIn = PlugInFor(driver);
  if (plugIn == nullptr) return kAudioHardwareUnspecifiedError;
  return plugIn->performDeviceConfigurationChange(deviceObjectID, changeAction, changeInfo);
}

OSStatus AbortDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                        UInt64 changeAction, void* changeInfo) {
  ZelnarAudioPlugIn* plugIn = PlugInFor(driver);
  if (plugIn == nullptr) return kAudioHardwareUnspecifiedError;
  return plugIn->abortDeviceConfigurationChange(deviceObjectID, changeAction, changeInfo);
}

Boolean HasProperty(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                    const AudioObjectPropertyAddress* address) {
  ZelnarAudioPlugIn* plugIn = PlugInFor(driver);
  if (plugIn == nullptr) return true;
  return plugIn->hasProperty(objectID, clientProcessID, address);
}

// A call that answers through `out`: what `ask` finds when the plug-in
// object exists, nothing (and no error) before Initialize.
template <typename T, typename Ask>
OSStatus AnswerInto(AudioServerPlugInDriverRef driver, T* out, Ask ask) {
  // Unlike PlugInFor, this keeps the two cases apart: a foreign reference is an error, while a
  // missing object is a success that leaves *out as the caller set it.
  if (!IsOurs(driver)) return kAudioHardwareUnspecifiedError;
  ZelnarAudioPlugIn* plugIn = factoryInformation_.getAudioPlugIn();
  // A null answer pointer is never written through.
  if (plugIn != nullptr && out != nullptr) *out = ask(plugIn);
  return kAudioHardwareNoError;
}

OSStatus IsPropertySettable(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                            const AudioObjectPropertyAddress* address, Boolean* outIsSettable) {
  // Capturing by reference works because AnswerInto runs the lambda before it returns and does not
  // keep it.
  return AnswerInto(driver, outIsSettable, [&](ZelnarAudioPlugIn* plugIn) {
    return plugIn->isPropertySettable(objectID, clientProcessID, address);
  });
}

OSStatus GetPropertyDataSize(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                             const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                             const void* qualifierData, UInt32* outDataSize) {
  return AnswerInto(driver, outDataSize, [&](ZelnarAudioPlugIn* plugIn) {
    return plugIn->getPropertyDataSize(objectID, clientProcessID, address, qualifierDataSize, qualifierData);
  });
}

OSStatus GetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                         const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                         const void* qualifierData, UInt32 dataSize, UInt32* outDataSize, void* outData) {
  ZelnarAudioPlugIn* plugIn = PlugInFor(driver);
  if (plugIn == nullptr) return kAudioHardwareUnspecifiedError;
  return plugIn->getPropertyData(objectID, clientProcessID, address, qualifierDataSize, qualifierData, dataSize,
                                 outDataSize, outData);
}

OSStatus SetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                         const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                         const void* qualifierData, UInt32 dataSize, const void* data) {
  ZelnarAudioPlugIn* plugIn = PlugInFor(driver);
  if (plugIn == nullptr) return kAudioHardwareUnspecifiedError;
  return plugIn->setPropertyData(objectID, clientProcessID, address, qualifierDataSize, qualifierData, dataSize,
                                 data);
}

OSStatus StartIO(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID) {
  if (!IsOurs(driver)) return kAudioHardwareUnspecifiedError;
  // The outcome of startIO is not passed on, and a missing object still counts as success. The
  // host sees an error only for a foreign reference or for an exception caught by the guard.
  if (ZelnarAudioPlugIn* plugIn = factoryInformation_.getAudioPlugIn()) plugIn->startIO(deviceObjectID, clientID);
  return kAudioHardwareNoError;
}

OSStatus StopIO(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID) {
  if (!IsOurs(driver)) return kAudioHardwareUnspecifiedError;
  if (ZelnarAudioPlugIn* plugIn = factoryInformation_.getAudioPlugIn()) plugIn->stopIO(deviceObjectID, clientID);
  return kAudioHardwareNoError;
}

OSStatus GetZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                          Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed) {
  ZelnarAudioPlugIn* plugIn = PlugInFor(driver);
  if (plugIn == nullptr) return kAudioHardwareUnspecifiedError;
  return plugIn->getZeroTimeStamp(deviceObjectID, clientID, outSampleTime, outHostTime, outSeed);
}

OSStatus WillDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                           UInt32 operationID, Boolean* outWillDo, Boolean* outWillDoInPlace) {
  ZelnarAudioPlugIn* plugIn = PlugInFor(driver);
  if (plugIn == nullptr) return kAudioHardwareUnspecifiedError;
  return plugIn->willDoIOOperation(deviceObjectID, clientID, operationID, outWillDo, outWillDoInPlace);
}

OSStatus BeginIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                          UInt32 operationID, UInt32 ioBufferFrameSize,
                          const AudioServerPlugInIOCycleInfo* ioCycleInfo) {
  ZelnarAudioPlugIn* plugIn = PlugInFor(driver);
  if (plugIn == nullptr) return kAudioHardwareUnspecifiedError;
  return plugIn->beginIOOperation(deviceObjectID, clientID, operationID, ioBufferFrameSize, ioCycleInfo);
}

OSStatus DoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, AudioObjectID streamObjectID,
                       UInt32 clientID, UInt32 operationID, UInt32 ioBufferFrameSize,
                       const AudioServerPlugInIOCycleInfo* ioCycleInfo, void* ioMainBuffer, void* ioSecondaryBuffer) {
  ZelnarAudioPlugIn* plugIn = PlugInFor(driver);
  if (plugIn == nullptr) return kAudioHardwareUnspecifiedError;
  return plugIn->doIOOperation(deviceObjectID, streamObjectID, clientID, operationID, ioBufferFrameSize, ioCycleInfo,
                               ioMainBuffer, ioSecondaryBuffer);
}

OSStatus EndIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                        UInt32 operationID, UInt32, const AudioServerPlugInIOCycleInfo* ioCycleInfo) {
  ZelnarAudioPlugIn* plugIn = PlugInFor(driver);
  if (plugIn == nullptr) return kAudioHardwareUnspecifiedError;
  // The frame size has no place in endIOOperations, which is why that parameter is unnamed above.
  return plugIn->endIOOperations(deviceObjectID, clientID, operationID, ioCycleInfo);
}

// The host calls the table from C: an exception (an allocation that
// failed, say) never crosses it. The call answers a failure instead and the
// log says what went wrong.
template <typename R>
R FailedCall() {
  // The failure value follows the return type: a Boolean entry says no, the reference counters say
  // 0, and HRESULT and OSStatus entries share the error code. An entry with a new return type
  // would fall into the last branch.
  if constexpr (std::is_same_v<R, Boolean>) {
    return false;
  } else if constexpr (std::is_same_v<R, ULONG>) {
    return 0;
  } else {
    return kAudioHardwareUnspecifiedError;
  }
}

// Taking the entry as a template argument gives each one its own plain static function, whose
// address fits a C table slot.
template <auto Entry>
struct Guarded;

// Matching on the pointer type recovers R and Args, so call has the same signature as the entry it
// wraps and the compiler still checks it against the slot.
template <typename R, typename... Args, R (*Entry)(Args...)>
struct Guarded<Entry> {
  static R call(Args... args) noexcept {
    try {
      return Entry(args...);
    } catch (const std::exception& e) {
      syslog(LOG_ERR, "Zelnar: [ERROR] a call of the audio server failed: %s\n", e.what());
    } catch (...) {
      syslog(LOG_ERR, "Zelnar: [ERROR] a call of the audio server failed\n");
    }
    return FailedCall<R>();
  }
};

// Slots are filled by position and must follow the member order of the struct. Swapping two
// entries of the same signature, such as StartIO and StopIO, would compile and misroute calls.
AudioServerPlugInDriverInterface gDriverInterface = {
    nullptr,
    Guarded<QueryInterface>::call,
    Guarded<AddRef>::call,
    Guarded<Release>::call,
    Guarded<Initialize>::call,
    Guarded<CreateDevice>::call,
    Guarded<DestroyDevice>::call,
    Guarded<AddDeviceClient>::call,
    Guarded<RemoveDeviceClient>::call,
    Guarded<PerformDeviceConfigurationChange>::call,
    Guarded<AbortDeviceConfigurationChange>::call,
    Guarded<HasProperty>::call,
    Guarded<IsPropertySettable>::call,
    Guarded<GetPropertyDataSize>::call,
    Guarded<GetPropertyData>::call,
    Guarded<SetPropertyData>::call,
    Guarded<StartIO>::call,
    Guarded<StopIO>::call,
    Guarded<GetZeroTimeStamp>::call,
    Guarded<WillDoIOOperation>::call,
    Guarded<BeginIOOperation>::call,
    Guarded<DoIOOperation>::call,
    Guarded<EndIOOperation>::call,
};
// One reserved pointer and 22 functions make 23. This catches a struct with a member too many or
// too few, not a wrong order.
static_assert(sizeof(AudioServerPlugInDriverInterface) == 23 * sizeof(void*));

// The extra level of indirection is what a driver reference is: a pointer to a pointer to the
// table. IsOurs compares against the address of this variable, so there must be just one.
AudioServerPlugInDriverInterface* gDriverInterfacePtr = &gDriverInterface;

}  // namespace

AudioServerPlugInDriverRef GetAudioServerPlugInDriverRef() { return &gDriverInterfacePtr; }

// ---------------------------------------------------------------------------
// Exported entries.

extern "C" void* ZelnarAudioPlugInInterface_Create(CFAllocatorRef, CFUUIDRef requestedTypeUUID) {
  // The null test comes first because CFEqual must not be given a null reference.
  if (requestedTypeUUID == nullptr || !CFEqual(requestedTypeUUID, kAudioServerPlugInTypeUUID)) return nullptr;
  return GetAudioServerPlugInDriverRef();
}

extern "C" Float64 convert_mach_absolute_to_nanosec(UInt64 hostTime) {
  static std::once_flag once;
  static mach_timebase_info_data_t timeBase{0, 0};
  // Several threads may convert at once; call_once lets one of them fill timeBase while the others
  // wait, and afterwards it is only read.
  std::call_once(once, [] { mach_timebase_info(&timeBase); });
  // A time base that could not be read counts as 1/1 rather than dividing
  // by zero.
  const UInt64 numer = timeBase.denom == 0 ? 1 : timeBase.numer;
  // Worked example with a time base of 125/3: 10 ticks are 3 whole periods, giving 375, and a
  // remainder of 1, giving 125 / 3 = 41, together 416. The integer division drops the fraction of
  // a nanosecond.
  const UInt64 denom = timeBase.denom == 0 ? 1 : timeBase.denom;
  // Whole time-base periods first: a late host time times the numerator
  // would wrap in 64 bits.
  return static_cast<Float64>(hostTime / denom) * static_cast<Float64>(numer) +
         static_cast<Float64>((hostTime % denom) * numer / denom);
}
