#pragma once
// The core of the audio server: it loads plug-in bundles by their factory,
// gives each plug-in the host interface (change notices, storage,
// configuration changes), keeps the table of objects and serves client
// connections.
//
// Object IDs seen by clients:
// - 1 is the system object (class 'asys'), owned by the server.
// - Each plug-in calls its own object 1; clients see it as
//   kFirstPlugInObjectID + n (n = 0, 1, ... in load order), translated both
//   ways, also in change notices. The low bits are never zero, so such an
//   ID never looks like a plug-in's unit ID (0xNN000000), and plug-ins keep
//   their other IDs small.
// - Every other object ID of a plug-in passes through unchanged.
//
// Typical use in process (a test, or a program hosting the plug-in itself):
//
//   auto server = std::make_shared<hal::AudioServer>();   // storage in
//                                                          // DefaultStateDirectory()
//   server->loadPlugIn(bundlePath);            // or loadPlugInsFromDirectory(dir)
//   hal::SetClientBundleIdentifier("com.example.Client");
//   hal::InstallInProcessTransport(server);    // AudioObject* calls now reach it
//   ...
//   hal::SetClientTransport(nullptr);          // before the server goes away
//
// A later transport (the server's Unix socket) uses the same pieces: one
// ServerConnection per peer, created with the peer's process ID.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/dispatch.h"
#include "hal/AudioHardwareBase.h"
#include "hal/AudioServerPlugIn.h"
#include "hal/ClientTransport.h"

namespace hal {

// Client-visible ID of the first loaded plug-in's own object.
inline constexpr AudioObjectID kFirstPlugInObjectID = 0x7F000001;

// The directory that holds the plug-ins' storage files:
// $MARIVANE_STATE_DIR, else $XDG_STATE_HOME/marivane, else
// ~/.local/state/marivane.
std::string DefaultStateDirectory();

// The server logs to standard error; a program or test may take the lines
// instead (null restores standard error).
using LogSink = std::function<void(const std::string& line)>;
void SetLogSink(LogSink sink);

class ServerCore;

// One client of the server. In process the process ID is synthetic; over
// the socket it comes from the kernel. The plug-in hears of the client
// (AddDeviceClient) the first time the client uses a device and again
// (RemoveDeviceClient) when the connection closes.
//
// The property calls take the same arguments as the client API and check
// them before anything reaches a plug-in: a null address or out pointer,
// or a qualifier pointer that is null with a non-zero size, answers
// kAudioHardwareIllegalOperationError ('nope'); a size above the server's
// bound answers kAudioHardwareBadPropertySizeError ('!siz'); an object no
// plug-in serves answers kAudioHardwareBadObjectError ('!obj'). A plug-in
// that reports more data than the buffer holds is cut to the buffer.
class ServerConnection {
 public:
  ~ServerConnection();  // closes the connection
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  UInt32 clientID() const { return clientID_; }
  pid_t processID() const { return processID_; }
  const std::string& bundleID() const { return bundleID_; }

  Boolean hasProperty(AudioObjectID objectID, const AudioObjectPropertyAddress* address);
  OSStatus isPropertySettable(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                              Boolean* outIsSettable);
  OSStatus getPropertyDataSize(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                               UInt32 qualifierDataSize, const void* qualifierData, UInt32* outDataSize);
  OSStatus getPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                           UInt32 qualifierDataSize, const void* qualifierData, UInt32* ioDataSize, void* outData);
  OSStatus setPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                           UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize, const void* data);
  // Host time now and the device's sample time while its IO runs (sample
  // time 0 otherwise).
  OSStatus getCurrentTime(AudioObjectID deviceID, AudioTimeStamp* outTime);

  // IO procs of this client. They run on the device's IO thread in this
  // process; the device's IO runs while any proc (or a start without a
  // proc, procID null) of any client is started. Closing the connection
  // destroys the client's procs.
  OSStatus createIOProcID(AudioObjectID deviceID, AudioDeviceIOProc proc, void* clientData,
                          AudioDeviceIOProcID* outProcID);
  OSStatus destroyIOProcID(AudioObjectID deviceID, AudioDeviceIOProcID procID);
  OSStatus startIO(AudioObjectID deviceID, AudioDeviceIOProcID procID);
  OSStatus stopIO(AudioObjectID deviceID, AudioDeviceIOProcID procID);

  // IO procs of a client in another process (see hal/RemoteIORegion.h):
  // the client's participant on the device, started while any of the
  // client's procs or starts without a proc are. AttachIO answers a new
  // descriptor the caller owns (the region's memfd) and the region's size;
  // kAudioHardwareBadDeviceError for an object that is no device,
  // kAudioHardwareIllegalOperationError beyond remote::kMaxAttachments.
  // DetachIO of a device without a participant answers no error.
  OSStatus attachIO(AudioObjectID deviceID, int* outMemfd, UInt32* outSize);
  OSStatus startRemoteIO(AudioObjectID deviceID);
  OSStatus stopRemoteIO(AudioObjectID deviceID);
  OSStatus detachIO(AudioObjectID deviceID);
  // Cycles the participant did not answer in time.
  UInt64 remoteLateCycles(AudioObjectID deviceID);

  // Change notices for the (object, address) pairs this client listens to
  // (wildcards allowed on either side) go to the sink, on the server's
  // notification queue, never on a plug-in's thread.
  void setChangeSink(ClientTransport::ChangeSink sink);
  void startListening(AudioObjectID objectID, const AudioObjectPropertyAddress& address);
  void stopListening(AudioObjectID objectID, const AudioObjectPropertyAddress& address);

  // Tells the plug-ins the client is gone and stops its notices; later
  // calls answer kAudioHardwareNotRunningError. Idempotent.
  void close();

  struct State;  // the server's side of the connection (opaque)

 private:
  friend class ServerCore;
  ServerConnection(std::shared_ptr<ServerCore> core, UInt32 clientID, pid_t processID, std::string bundleID);
  std::shared_ptr<ServerCore> core_;
  std::shared_ptr<State> state_;
  const UInt32 clientID_;
  const pid_t processID_;
  const std::string bundleID_;
};

class AudioServer {
 public:
  struct Options {
    // Where the storage files live; empty: DefaultStateDirectory().
    std::string stateDirectory;
    // IO threads ask for real-time priority (SCHED_FIFO); off in tests.
    bool realTimeIO = false;
    // IO buffer frame size of a device that does not answer 'fsiz'.
    UInt32 ioBufferFrameSize = 512;
  };
  AudioServer();
  explicit AudioServer(Options options);
  // Closes every connection and waits for queued notices and configuration
  // changes. Plug-in code stays mapped (its threads may outlive the
  // server); later host calls from it answer kAudioHardwareNotRunningError.
  ~AudioServer();
  AudioServer(const AudioServer&) = delete;
  AudioServer& operator=(const AudioServer&) = delete;

  // Loads one bundle: Info.plist, the factory that CFPlugInTypes and
  // CFPlugInFactories name for the audio-server plug-in type, dlopen of the
  // executable, the factory, QueryInterface for the driver interface,
  // Initialize. A bad bundle is logged and skipped (false).
  bool loadPlugIn(const std::string& bundlePath);
  // Loads every "*.driver" bundle of a directory, in name order; returns
  // how many loaded.
  std::size_t loadPlugInsFromDirectory(const std::string& directory);

  // Client-visible IDs of the plug-ins' own objects, in load order.
  std::vector<AudioObjectID> plugInObjectIDs() const;
  // Every device of every plug-in, as the system object lists them.
  std::vector<AudioObjectID> deviceIDs() const;
  std::string stateDirectory() const;
  // Writes to disk what the plug-ins stored and their storage files do not
  // hold yet (a file follows its plug-in's writes a moment later), and what
  // the server keeps itself (sample rates, default devices). For a program
  // that ends without destroying the server.
  void flushStorage();

  // A new client connection. processID 0 picks a synthetic one that no
  // real process has.
  std::shared_ptr<ServerConnection> connect(pid_t processID, const std::string& bundleID);

  // Runs around every PerformDeviceConfigurationChange on the
  // "configuration" queue: starting = true before, false after. The IO
  // engine pauses and resumes the device's IO here.
  using ConfigurationChangeHook = std::function<void(AudioObjectID deviceID, bool starting)>;
  void setConfigurationChangeHook(ConfigurationChangeHook hook);

  // The serial queue on which configuration changes are performed.
  dispatch_queue_t configurationQueue() const;

 private:
  std::shared_ptr<ServerCore> core_;
};

// Connects the client API of this process to a server in the same process.
class InProcessTransport final : public ClientTransport {
 public:
  explicit InProcessTransport(std::shared_ptr<ServerConnection> connection);
  ~InProcessTransport() override;

  const std::shared_ptr<ServerConnection>& connection() const { return connection_; }

  HAL_CLIENT_TRANSPORT_CALLS;
  OSStatus createIOProcID(AudioObjectID deviceID, AudioDeviceIOProc proc, void* clientData,
                          AudioDeviceIOProcID* outProcID) override;
  OSStatus destroyIOProcID(AudioObjectID deviceID, AudioDeviceIOProcID procID) override;
  OSStatus startIOProc(AudioObjectID deviceID, AudioDeviceIOProcID procID) override;
  OSStatus stopIOProc(AudioObjectID deviceID, AudioDeviceIOProcID procID) override;

 private:
  std::shared_ptr<ServerConnection> connection_;
};

// Opens a connection for this process (synthetic process ID unless one is
// given, bundle ID from ClientBundleIdentifier()) and makes it the
// process's current transport. Returns the transport.
std::shared_ptr<InProcessTransport> InstallInProcessTransport(const std::shared_ptr<AudioServer>& server,
                                                              pid_t processID = 0);

}  // namespace hal
