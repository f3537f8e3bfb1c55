#pragma once
// The server's IO engine: runs the IO cycle of each device that a client
// has started and moves audio between the plug-in and the clients' IO
// procs.
//
// When the first IO proc (or a start without a proc) of a device starts,
// the engine reads the device's configuration (streams and their virtual
// formats, zero-time-stamp period 'ring', nominal rate, safety offsets and
// latencies, buffer frame size), calls the plug-in's StartIO and runs one
// IO thread for the device. The thread follows the plug-in's zero time
// stamps: it sleeps on the process clock until the next cycle is due, then
// calls GetZeroTimeStamp, the 'read' operation per input stream (with the
// cycle's input time), every started IO proc (interleaved Float32 buffers,
// one per stream), mixes the procs' output and calls the 'rite' operation
// per output stream (with the output time). The last stop stops the thread
// and calls StopIO.
//
// Times of a cycle at sample time N (the device's "now"), B frames:
//   ring input time  = N - B - input safety offset
//   ring output time = N + B + output safety offset
// The plug-in receives these; the IO procs receive them moved by the
// device's latency (input time - input latency, output time + output
// latency), i.e. when the sound was at the input and will be at the output.
//
// A client in another process takes part through a participant per
// (client, device) and a shared region (see hal/RemoteIORegion.h): its
// procs run in its own process, one buffer behind the device. The
// participant counts in the device's starts while it is started.
//
// The IO thread allocates nothing and takes one lock only, which other
// threads hold just to set a flag; everything it reads is prepared while it
// is parked or before it starts. A configuration change parks it (and
// re-reads the device's configuration before it goes on); a device that
// leaves the plug-in's device list stops.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "dispatch/dispatch.h"
#include "hal/AudioHardware.h"
#include "hal/AudioServerPlugIn.h"

namespace hal {

class IOEngine {
 public:
  // How the engine reaches the plug-in of a device. owner keeps the
  // plug-in record alive while the engine uses it.
  struct Driver {
    std::shared_ptr<void> owner;
    AudioServerPlugInDriverRef ref = nullptr;
  };
  using Resolver = std::function<bool(AudioObjectID device, Driver* out)>;

  struct Settings {
    bool realTime = false;           // ask for SCHED_FIFO on the IO threads
    UInt32 bufferFrameSize = 512;    // when the device does not answer 'fsiz'
  };

  IOEngine(Resolver resolver, Settings settings);
  ~IOEngine();  // stops every device
  IOEngine(const IOEngine&) = delete;
  IOEngine& operator=(const IOEngine&) = delete;

  OSStatus createIOProcID(UInt32 clientID, AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                          AudioDeviceIOProcID* outProcID);
  OSStatus destroyIOProcID(UInt32 clientID, AudioObjectID device, AudioDeviceIOProcID procID);
  // A null proc ID starts (stops) the device for the client without a proc;
  // such starts are counted per client.
  OSStatus start(UInt32 clientID, AudioObjectID device, AudioDeviceIOProcID procID);
  OSStatus stop(UInt32 clientID, AudioObjectID device, AudioDeviceIOProcID procID);
  // The client's procs, starts and participants go away.
  void clientClosed(UInt32 clientID);

  // A client in another process. attachRemote answers a new descriptor the
  // caller owns (the region's memfd) and the region's size; a second
  // attachment of the same device answers the same region.
  // kAudioHardwareIllegalOperationError: the client holds
  // remote::kMaxAttachments already, or the device's streams do not fit a
  // region.
  struct Attachment {
    int memfd = -1;
    UInt32 size = 0;
  };
  OSStatus attachRemote(UInt32 clientID, AudioObjectID device, Attachment* out);
  OSStatus startRemote(UInt32 clientID, AudioObjectID device);
  OSStatus stopRemote(UInt32 clientID, AudioObjectID device);
  OSStatus detachRemote(UInt32 clientID, AudioObjectID device);
  // Cycles the client's participant on the device did not answer in time.
  UInt64 lateCycles(UInt32 clientID, AudioObjectID device);

  // For benchmarks: runs one cycle of a running device on the calling
  // thread while a configuration change holds its IO thread parked
  // (false otherwise).
  bool runCycleNow(AudioObjectID device);

  // Around the plug-in's PerformDeviceConfigurationChange.
  void configurationChange(AudioObjectID device, bool starting);
  // The plug-ins' current devices: IO of any other device stops.
  void devicesChanged(const std::vector<AudioObjectID>& devices);
  void shutdown();

  bool isRunning(AudioObjectID device);
  // The buffer frame size the server keeps for a device whose plug-in has
  // none ('fsiz'); a new one reaches running IO at once.
  UInt32 keptBufferFrameSize(AudioObjectID device);
  void keepBufferFrameSize(AudioObjectID device, UInt32 frames);
  // The device's time line now; false when its IO is not running.
  bool currentTime(AudioObjectID device, AudioTimeStamp* outTime);

  struct Device;
  struct Remote;

 private:
  bool remotesQuiet();
  std::shared_ptr<Device> find(AudioObjectID device, bool create);
  std::vector<std::shared_ptr<Device>> all();

  Resolver resolver_;
  const Settings settings_;
  std::mutex mutex_;
  std::map<AudioObjectID, std::shared_ptr<Device>> devices_;
  std::atomic<std::uintptr_t> nextProcID_{1};
  dispatch_queue_t queue_ = nullptr;  // deferred stops asked for from an IO proc
  bool shutDown_ = false;
  // Under the manual clock: every participant, for the quiet condition.
  std::mutex quietMutex_;
  std::vector<std::shared_ptr<Remote>> quietRemotes_;
  std::uint64_t quietCondition_ = 0;
};

}  // namespace hal
