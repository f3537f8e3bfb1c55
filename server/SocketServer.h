#pragma once
// The audio server's Unix socket: accepts clients of the same user, gives
// each one a connection of the server core (process ID from the kernel,
// bundle ID from the client's hello), answers its property calls and
// forwards its change notices and the control of its IO procs (the procs
// themselves run in the client, on a region shared per device). A client that sends a frame above the
// bound, a malformed message, or goes away in the middle of a call loses
// its own connection and nothing else.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hal/AudioServer.h"
#include "hal/WireProtocol.h"

namespace server {

class SocketServer {
 public:
  struct Options {
    std::string socketPath;  // empty: hal::wire::DefaultSocketPath()
    // Clients may step the manual clock; a sleep of a thread serving a
    // client's call moves that clock itself (the caller cannot).
    bool testMode = false;
    // Test mode: what a hosted simulated unit keeps for a device property
    // (false when there is no such unit; *found tells whether it keeps one).
    std::function<bool(std::uint32_t unit, std::uint8_t property, std::uint8_t index1, std::uint8_t index2,
                       std::vector<std::uint8_t>* data, bool* found)>
        unitSetting;
    // Test mode: makes a hosted simulated unit report a front-panel change
    // (false when there is no such unit).
    std::function<bool(std::uint32_t unit, std::uint8_t property, std::uint8_t index1, std::uint8_t index2,
                       const std::vector<std::uint8_t>& data)>
        unitFrontPanelChange;
    // Test mode: how many set packets for the property and indexes a hosted
    // simulated unit received (false when there is no such unit).
    std::function<bool(std::uint32_t unit, std::uint8_t property, std::uint8_t index1, std::uint8_t index2,
                       std::uint32_t* count)>
        unitPacketCount;
    // Test mode: the newest frames of one channel of a hosted simulated
    // unit's playback ring, oldest first (false when there is no such unit
    // or channel).
    std::function<bool(std::uint32_t unit, std::uint32_t ringChannel, std::uint32_t frames,
                       std::vector<std::int32_t>* samples)>
        unitPlayback;
    // Either clock: plugs a hosted simulated unit in or pulls it out and
    // returns once done (false when there is no such unit).
    std::function<bool(std::uint32_t unit, bool plugged)> unitPlug;
    // What a unit's record channel carries (kind 0 silence, 1 constant,
    // 2 sine); false for no such unit or channel.
    std::function<bool(std::uint32_t unit, std::uint32_t channel, std::uint8_t kind, std::int32_t amplitude,
                       double hz)>
        unitSignal;
    // Either clock: a hosted simulated unit loses its next `count` firmware
    // data packets, -1 all of them (false when there is no such unit).
    std::function<bool(std::uint32_t unit, std::int32_t count)> unitLosePackets;
    // Clients served at once (each holds two threads, its descriptors and
    // its buffers); the hello of one more is answered with
    // wire::kHelloRefusedBusy. Only clients that said hello count.
    std::size_t maxClients = kDefaultMaxClients;
    // How long a connection may stay without its hello, in real time (a
    // peer's patience, not one of the system's timers): one that has not
    // said hello by then is closed. A client sends it as it connects.
    int helloPatienceMs = kDefaultHelloPatienceMs;
    // How long a message may take to arrive whole once its first bytes
    // came, in real time like the hello's patience: a connection whose
    // message stops half-way is closed, and what it held goes with it.
    int messagePatienceMs = kDefaultMessagePatienceMs;
  };
  static constexpr std::size_t kDefaultMaxClients = 128;
  static constexpr int kDefaultHelloPatienceMs = 5000;
  static constexpr int kDefaultMessagePatienceMs = 5000;
  SocketServer(std::shared_ptr<hal::AudioServer> core, Options options);
  ~SocketServer();  // stops accepting and closes every client
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  // Learns the plug-ins' custom properties, prepares the socket's
  // directory, binds and listens. False (with a message) when the socket
  // cannot be made or another server already answers on it.
  bool start(std::string* error);
  const std::string& socketPath() const { return options_.socketPath; }

  // Closes the listening socket and removes its file.
  void stopAccepting();
  // Closes every client connection (the plug-ins hear the clients go).
  void closeConnections();

  // Host time of the last property change a client made (0: none).
  std::uint64_t lastChangeHostTime() const { return lastChange_.load(); }
  // Clients served now (connections that said hello and still last).
  std::size_t clientCount();

  class Client;
  // Lines that can come in floods, written once and then counted.
  class FloodLog;

 private:
  void acceptLoop();
  void reap(bool all);
  // A client's threads are ending: the accept thread lets it go at once.
  void clientEnded();
  // Counts the client among those served, unless as many are served as
  // the server takes (false).
  bool admit(Client& client);
  std::size_t servedLocked() const;  // under clientsMutex_
  // Answers a connection that cannot be served and closes it.
  static void refuse(int fd);

  std::shared_ptr<hal::AudioServer> core_;
  Options options_;
  std::shared_ptr<const hal::wire::CustomShapes> shapes_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  // Written by a client whose connection ended (open until destruction).
  int endedFd_ = -1;
  // Held open so that, with every other descriptor taken, a waiting
  // connection can still be accepted and refused instead of staying in
  // the queue.
  int reserveFd_ = -1;
  std::thread acceptThread_;
  std::mutex clientsMutex_;
  std::vector<std::shared_ptr<Client>> clients_;
  std::atomic<std::uint64_t> lastChange_{0};
  std::atomic<bool> accepting_{false};
  // The main run loop has run a block: the test clock may move.
  std::atomic<bool> mainLoopRuns_{false};
  // Test mode: a test holds the clock (HoldClock), so that the pauses of
  // the requests begun meanwhile wait for its advances.
  std::atomic<bool> clockHeld_{false};
  // Refused clients, connections closed without a hello and those closed
  // with a message half-sent.
  std::unique_ptr<FloodLog> refusals_, silentConnections_, stalledMessages_;
};

// One line of the server's log (standard error), prefixed with its name.
void Log(const std::string& line);

// The shared step lock of the manual clock (AdvanceClock runs from one
// thread at a time).
std::mutex& ClockMutex();

}  // namespace server
