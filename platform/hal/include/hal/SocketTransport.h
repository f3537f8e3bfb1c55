#pragma once
// The client API over the audio server's Unix socket.
//
//   hal::SetClientBundleIdentifier(kZelnarControlAppBundleID);
//   hal::InstallSocketTransport();        // the default socket path
//   AudioObjectGetPropertyData(...);      // now answered by the server
//
// The transport connects at once when the server runs and otherwise in the
// background as soon as it starts (it watches the socket's directory).
// While no server answers, every call fails with
// kAudioHardwareNotRunningError, except that the system object still
// answers its class and empty object, device and plug-in lists; when the
// connection goes or comes back, the client hears that the system object's
// owned objects and devices changed. Calls never wait on a dead server: a
// call in flight when the server goes fails at once. Nor on a server that
// hangs: a call (or the hello) left unanswered for 60 s on the process
// clock fails with kAudioHardwareNotRunningError too, and ends the
// connection, which is then made again as after a restart.
//
// Listener registrations are sent to the server and sent again after a
// reconnect; change notices arrive on the transport's reader thread (on a
// socket of their own that the server hands over with each connection)
// and are handed to the client library, which runs the blocks on their
// queues.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hal/ClientTransport.h"

namespace hal {

class RemoteIOClient;

class SocketTransport final : public ClientTransport {
 public:
  // Connects to the server at socketPath (empty: wire::DefaultSocketPath()).
  explicit SocketTransport(std::string socketPath = {});
  ~SocketTransport() override;
  SocketTransport(const SocketTransport&) = delete;
  SocketTransport& operator=(const SocketTransport&) = delete;

  const std::string& socketPath() const;
  bool isConnected() const;
  // How many times a connection was made (1 after the first).
  std::uint64_t connectionCount() const;
  // How many times the server refused to serve this client for now (it
  // serves as many clients as it takes, or has no descriptor left); each
  // time the transport tries again later, and the first refusal after a
  // connection is reported on standard error.
  std::uint64_t refusals() const;

  HAL_CLIENT_TRANSPORT_CALLS;
  // IO procs run in this process, on a region the server shares per
  // device (see hal/RemoteIORegion.h): each device's started procs run
  // on an IO thread of this process one buffer behind the device's cycle.
  OSStatus createIOProcID(AudioObjectID deviceID, AudioDeviceIOProc proc, void* clientData,
                          AudioDeviceIOProcID* outProcID) override;
  OSStatus destroyIOProcID(AudioObjectID deviceID, AudioDeviceIOProcID procID) override;
  OSStatus startIOProc(AudioObjectID deviceID, AudioDeviceIOProcID procID) override;
  OSStatus stopIOProc(AudioObjectID deviceID, AudioDeviceIOProcID procID) override;
  // Cycles of a device whose output this process answered too late.
  std::uint64_t lateCycles(AudioObjectID deviceID);
  // Requests this transport sent and waited for an answer to (round trips
  // to the server), since it was made.
  std::uint64_t roundTrips() const;
  // For tests of a get that finds notices on their way to the reader
  // thread: `waiting` runs on the get's thread as the get begins to wait
  // for the reader to take them in (once per get), and the get waits up
  // to `patience` with nothing taken in before it asks the server (zero:
  // a moment, as always). Nothing, zero: as before.
  void setNoticeWaitHook(std::function<void()> waiting, std::chrono::milliseconds patience = {});

  // Test mode of the server (started with --test-clock): moves the
  // server's manual clock forward (dispatch::AdvanceClock there) and
  // answers when the server is quiet again, with the server's new host
  // time in *outHostTime. A server on the real clock answers
  // kAudioHardwareIllegalOperationError, and so does one asked for more
  // than ten minutes, or for more steps than ten minutes of 10 ms steps
  // (step 0 is 10 ms); the clock then stays where it is.
  OSStatus advanceServerClock(std::uint64_t nanoseconds, std::uint64_t step = 10'000'000ull,
                              std::uint64_t* outHostTime = nullptr);
  // Test mode of the server: while held, the pauses the server takes
  // while serving a request begun meanwhile (a client's call waiting for
  // a unit's answer, say) wait for advanceServerClock like every other
  // wait there, instead of moving the clock on by themselves; a test
  // then knows how far into such a pause the server is. A server on the
  // real clock answers kAudioHardwareIllegalOperationError.
  OSStatus holdServerClock(bool held);
  // Answers when the server is quiet (dispatch::WaitUntilQuiet there).
  OSStatus waitUntilServerQuiet();
  // The setting a simulated unit of the server keeps for a device
  // property and its indexes (the data of the last set packet it
  // received); units count from 0 in the order the server was given them.
  // kAudioHardwareBadObjectError: no such unit; kAudioHardwareUnknownPropertyError:
  // the unit keeps no such setting.
  OSStatus simulatedUnitSetting(std::uint32_t unit, std::uint8_t property, std::uint8_t index1,
                                std::uint8_t index2, std::vector<std::uint8_t>* outData);
  // Makes a simulated unit of the server report a change made on its front
  // panel (at most 107 data bytes); answers once the unit has sent it.
  OSStatus simulatedUnitFrontPanelChange(std::uint32_t unit, std::uint8_t property, std::uint8_t index1,
                                         std::uint8_t index2, const std::vector<std::uint8_t>& data);
  // How many set packets for the property and indexes a simulated unit of
  // the server has received (of the latest packets it keeps).
  OSStatus simulatedUnitPacketCount(std::uint32_t unit, std::uint8_t property, std::uint8_t index1,
                                    std::uint8_t index2, std::uint32_t* outCount);
  // Test mode: the newest `frames` samples (at most 65536) of one channel
  // of a hosted simulated unit's playback ring, oldest first.
  OSStatus simulatedUnitPlayback(std::uint32_t unit, std::uint32_t ringChannel, std::uint32_t frames,
                                 std::vector<std::int32_t>* outSamples);

  // Plugs a simulated unit of the server in (true) or pulls it out
  // (false), on the server's main run loop; answers once done. Either
  // clock. kAudioHardwareBadObjectError: no such unit.
  OSStatus simulatedUnitSetPlugged(std::uint32_t unit, bool plugged);
  // Sets what a simulated unit's record channel carries (channel
  // 0xFFFFFFFF: every one): kind 0 silence, 1 a constant sample, 2 a sine
  // of that peak amplitude and frequency. Either clock.
  // kAudioHardwareBadObjectError: no such unit or channel;
  // kAudioHardwareIllegalOperationError: a kind above 2, a sine's
  // frequency not above 0 or not finite.
  OSStatus simulatedUnitSetSignal(std::uint32_t unit, std::uint32_t channel, std::uint8_t kind,
                                  std::int32_t amplitude, double hz);
  // A simulated unit of the server loses its next `count` firmware data
  // packets, acknowledging none (-1: all until asked again with 0). Either
  // clock. kAudioHardwareBadObjectError: no such unit.
  OSStatus simulatedUnitLoseFirmwarePackets(std::uint32_t unit, std::int32_t count);

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<RemoteIOClient> io_;
};

// Makes a socket transport the process's transport (the bundle ID it
// presents is ClientBundleIdentifier() at each connection) and returns it.
std::shared_ptr<SocketTransport> InstallSocketTransport(const std::string& socketPath = {});

}  // namespace hal
