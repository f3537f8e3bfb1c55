#pragma once
// The client's side of IO procs on a server in another process: per
// device, the region the server shares (hal/RemoteIORegion.h) and an IO
// thread that wakes on the region's wake word, runs the device's started
// procs in creation order on the newest cycle and answers it.
//
// The procs' statuses follow the in-process engine: a null proc or out
// pointer, an unknown proc, or a create or destroy from one of the
// device's own procs answer kAudioHardwareIllegalOperationError; a device
// the server does not know answers kAudioHardwareBadDeviceError; a second
// start answers no error. The client tells the server to start its
// participant when the first of its procs or starts without a proc starts,
// and to stop it when the last one stops; a device with neither procs nor
// starts is detached.
//
// A server that went away takes the client's procs with it: a later call
// on the device starts from nothing on the new server.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "dispatch/dispatch.h"
#include "hal/AudioHardware.h"
#include "hal/WireProtocol.h"

namespace hal {

class RemoteIOClient {
 public:
  // Sends one of AttachIO, StartIO, StopIO, DetachIO for a device. AttachIO
  // fills *memfd (the caller then owns it) and *size.
  using Request = std::function<OSStatus(wire::MessageType type, AudioObjectID device, int* memfd, std::uint32_t* size)>;
  // The current connection's number (0 while there is none).
  using Epoch = std::function<std::uint64_t()>;

  RemoteIOClient(Request request, Epoch epoch);
  ~RemoteIOClient();  // stops every device's IO thread (the server hears nothing)
  RemoteIOClient(const RemoteIOClient&) = delete;
  RemoteIOClient& operator=(const RemoteIOClient&) = delete;

  OSStatus create(AudioObjectID device, AudioDeviceIOProc proc, void* clientData, AudioDeviceIOProcID* outProcID);
  OSStatus destroy(AudioObjectID device, AudioDeviceIOProcID procID);
  OSStatus start(AudioObjectID device, AudioDeviceIOProcID procID);
  OSStatus stop(AudioObjectID device, AudioDeviceIOProcID procID);
  // Cycles of the device this client answered too late (from the region).
  std::uint64_t lateCycles(AudioObjectID device);

  struct Device;

 private:
  std::shared_ptr<Device> attached(AudioObjectID device);  // a live attachment, or null
  OSStatus attach(AudioObjectID device, std::shared_ptr<Device>* out);
  OSStatus sync(Device& d);  // tells the server whether the device is wanted
  void detachIfIdle(AudioObjectID device);
  void drop(AudioObjectID device);  // ends the thread and unmaps, telling the server nothing
  OSStatus probe(AudioObjectID device);  // no error for a device the server knows

  Request request_;
  Epoch epoch_;
  std::mutex mutex_;  // control calls (never taken on an IO thread)
  std::map<AudioObjectID, std::shared_ptr<Device>> devices_;
  std::atomic<std::uintptr_t> nextProcID_{1};
  dispatch_queue_t queue_ = nullptr;  // starts and stops asked for from inside a proc
};

}  // namespace hal
