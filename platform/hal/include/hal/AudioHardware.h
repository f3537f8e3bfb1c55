#pragma once
// The client side of the audio server: property get, size, set, settable
// and listener blocks on any object, device time and IO procs. Calls go to
// the server through the process's transport: in process (the server runs
// in this process) or over the server's Unix socket.
//
// Property-list values pass as the platform passes them: a CF reference in
// an 8-byte datum. What a get returns belongs to the caller.

#include <functional>
#include <memory>

#include "dispatch/dispatch.h"
#include "hal/AudioHardwareBase.h"

Boolean AudioObjectHasProperty(AudioObjectID objectID, const AudioObjectPropertyAddress* address);
OSStatus AudioObjectIsPropertySettable(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                       Boolean* outIsSettable);
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                        UInt32 qualifierDataSize, const void* qualifierData, UInt32* outDataSize);
OSStatus AudioObjectGetPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierDataSize, const void* qualifierData, UInt32* ioDataSize,
                                    void* outData);
OSStatus AudioObjectSetPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,
                                    const void* data);

// A listener block. Copies share one identity: remove with a copy of the
// block that was added.
class AudioObjectPropertyListenerBlock {
 public:
  using Function = std::function<void(UInt32 numberAddresses, const AudioObjectPropertyAddress* addresses)>;
  AudioObjectPropertyListenerBlock() = default;
  template <typename F, typename = std::enable_if_t<std::is_invocable_v<F&, UInt32, const AudioObjectPropertyAddress*>>>
  AudioObjectPropertyListenerBlock(F f) : fn_(std::make_shared<Function>(std::move(f))) {}
  void operator()(UInt32 n, const AudioObjectPropertyAddress* a) const {
    if (fn_ && *fn_) (*fn_)(n, a);
  }
  explicit operator bool() const { return fn_ && *fn_; }
  bool operator==(const AudioObjectPropertyListenerBlock& other) const { return fn_ == other.fn_; }
  const void* identity() const { return fn_.get(); }

 private:
  std::shared_ptr<Function> fn_;
};

// The block runs on `queue` (the main queue when null) after the server
// reports a change of a matching property (wildcards allowed).
OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                             dispatch_queue_t queue, AudioObjectPropertyListenerBlock listener);
OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                                dispatch_queue_t queue, AudioObjectPropertyListenerBlock listener);

using AudioObjectPropertyListenerProc = OSStatus (*)(AudioObjectID objectID, UInt32 numberAddresses,
                                                     const AudioObjectPropertyAddress* addresses, void* clientData);
OSStatus AudioObjectAddPropertyListener(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc listener, void* clientData);
OSStatus AudioObjectRemovePropertyListener(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                           AudioObjectPropertyListenerProc listener, void* clientData);

OSStatus AudioDeviceGetCurrentTime(AudioDeviceID device, AudioTimeStamp* outTime);

// IO procs.
using AudioDeviceIOProcID = struct AudioDeviceIOProcIDOpaque*;
using AudioDeviceIOProc = OSStatus (*)(AudioObjectID device, const AudioTimeStamp* now,
                                       const AudioBufferList* inputData, const AudioTimeStamp* inputTime,
                                       AudioBufferList* outputData, const AudioTimeStamp* outputTime,
                                       void* clientData);
OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                   AudioDeviceIOProcID* outProcID);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID);
OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID procID);
OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID procID);
