#pragma once
// How the client API reaches an audio server. The process has one current
// transport: in process (the server lives in this process), over the
// server's Unix socket, or a test double. The client library above it keeps
// the listener blocks and runs them on their queues; a transport only
// forwards calls and reports changes.

#include <functional>
#include <memory>
#include <string>

#include "hal/AudioHardware.h"
#include "hal/AudioHardwareBase.h"

namespace hal {

class ClientTransport {
 public:
  virtual ~ClientTransport() = default;

  virtual Boolean hasProperty(AudioObjectID objectID, const AudioObjectPropertyAddress& address) = 0;
  virtual OSStatus isPropertySettable(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                                      Boolean* outIsSettable) = 0;
  virtual OSStatus getPropertyDataSize(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                                       UInt32 qualifierDataSize, const void* qualifierData, UInt32* outDataSize) = 0;
  // Same contract as AudioObjectGetPropertyData: CF values come back as new
  // references owned by the caller.
  virtual OSStatus getPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                                   UInt32 qualifierDataSize, const void* qualifierData, UInt32* ioDataSize,
                                   void* outData) = 0;
  virtual OSStatus setPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                                   UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,
                                   const void* data) = 0;
  virtual OSStatus getCurrentTime(AudioObjectID deviceID, AudioTimeStamp* outTime) = 0;

  // The client library tells the transport which (object, address) pairs
  // it listens to, so a remote server only sends what is wanted. The
  // transport reports every change with the sink, from any thread.
  using ChangeSink =
      std::function<void(AudioObjectID objectID, UInt32 numberAddresses, const AudioObjectPropertyAddress* addresses)>;
  virtual void setChangeSink(ChangeSink sink) = 0;
  virtual void startListening(AudioObjectID objectID, const AudioObjectPropertyAddress& address) = 0;
  virtual void stopListening(AudioObjectID objectID, const AudioObjectPropertyAddress& address) = 0;

  // IO procs run in the server's IO engine. A transport that cannot carry
  // them answers kAudioHardwareUnsupportedOperationError.
  virtual OSStatus createIOProcID(AudioObjectID deviceID, AudioDeviceIOProc proc, void* clientData,
                                  AudioDeviceIOProcID* outProcID) {
    return kAudioHardwareUnsupportedOperationError;
  }
  virtual OSStatus destroyIOProcID(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
    return kAudioHardwareUnsupportedOperationError;
  }
  virtual OSStatus startIOProc(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
    return kAudioHardwareUnsupportedOperationError;
  }
  virtual OSStatus stopIOProc(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
    return kAudioHardwareUnsupportedOperationError;
  }
};

// The calls every transport implements, declared in a transport class at
// once: `HAL_CLIENT_TRANSPORT_CALLS;` (the IO proc calls stay optional).
#define HAL_CLIENT_TRANSPORT_CALLS                                                                               \
  Boolean hasProperty(AudioObjectID objectID, const AudioObjectPropertyAddress& address) override;              \
  OSStatus isPropertySettable(AudioObjectID objectID, const AudioObjectPropertyAddress& address,                \
                              Boolean* outIsSettable) override;                                                 \
  OSStatus getPropertyDataSize(AudioObjectID objectID, const AudioObjectPropertyAddress& address,               \
                               UInt32 qualifierDataSize, const void* qualifierData, UInt32* outDataSize) override; \
  OSStatus getPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress& address,                   \
                           UInt32 qualifierDataSize, const void* qualifierData, UInt32* ioDataSize,             \
                           void* outData) override;                                                             \
  OSStatus setPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress& address,                   \
                           UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,                \
                           const void* data) override;                                                          \
  OSStatus getCurrentTime(AudioObjectID deviceID, AudioTimeStamp* outTime) override;                            \
  void setChangeSink(ChangeSink sink) override;                                                                 \
  void startListening(AudioObjectID objectID, const AudioObjectPropertyAddress& address) override;             \
  void stopListening(AudioObjectID objectID, const AudioObjectPropertyAddress& address) override

// The process's transport. Until one is set, calls answer
// kAudioHardwareNotRunningError (HasProperty answers false).
void SetClientTransport(std::shared_ptr<ClientTransport> transport);
std::shared_ptr<ClientTransport> CurrentClientTransport();

// Identity this process presents to the server (the plug-in tells the
// control application apart by bundle identifier). In process the process
// ID may be synthetic; over the socket the server takes it from the kernel.
void SetClientBundleIdentifier(const std::string& bundleID);
std::string ClientBundleIdentifier();

}  // namespace hal
