#pragma once
// marivane-audio-server as a child process on its test clock, in a
// temporary directory of its own (socket, storage, the units' state files
// and the private directories of a control application run against it),
// with a plug-in directory and simulated units; and stepping its clock
// until something a test watches has happened.

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "../server_process/ServerProcess.h"
#include "dispatch/RunLoop.h"
#include "hal/SocketTransport.h"

namespace servertest {

class TestClockServer {
 public:
  TestClockServer() = default;
  ~TestClockServer() { stop(); }
  TestClockServer(const TestClockServer&) = delete;
  TestClockServer& operator=(const TestClockServer&) = delete;

  // Makes the server's directory before it starts, so that a test can put
  // what the server is to find there (a plug-in folder, a configuration
  // file); start() then uses it. Nothing when it is already made.
  bool prepare(const char* prefix = "mas-child-") {
    if (!dir_.empty()) return true;
    dir_ = MakeTempDir(prefix);
    if (dir_.empty()) return false;
    socket_ = dir_ + "/server.sock";
    std::filesystem::create_directories(dir_ + "/units");
    return true;
  }

  // Starts the server with these unit descriptions (as --unit takes them,
  // chain order; each keeps its settings below dir()/units) and further
  // options (--microphone, --config), and waits until it listens. No
  // --plugins when plugInDirectory is empty (a configuration file names
  // it). Started again after process().kill() (or by a second start with
  // other units), it runs in the same directory, its storage and the
  // units' settings kept. False (its log in log()) when it did not start.
  bool start(const std::string& executable, const std::string& plugInDirectory, const std::vector<std::string>& units,
             const char* prefix = "mas-child-", const std::vector<std::string>& options = {}) {
    if (!prepare(prefix)) return false;
    std::vector<std::string> args{"--socket", socket_};
    if (!plugInDirectory.empty()) args.insert(args.end(), {"--plugins", plugInDirectory});
    args.insert(args.end(), {"--state-dir", dir_ + "/state", "--test-clock"});
    for (const std::string& unit : units) args.insert(args.end(), {"--unit", unit + ",state=" + dir_ + "/units"});
    args.insert(args.end(), options.begin(), options.end());
    executable_ = executable;
    args_ = args;
    return process_.start(executable, args);
  }
  // Starts the server again as start() did, in the same directory (its
  // storage and the units' settings kept), after process().kill().
  bool restart() { return !executable_.empty() && process_.start(executable_, args_); }
  // The options the server was last started with (a second server given
  // them meets this one's socket).
  const std::vector<std::string>& arguments() const { return args_; }
  // Ends the server and removes its directory.
  void stop() {
    process_.kill(SIGTERM);
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }

  const std::string& dir() const { return dir_; }
  const std::string& socket() const { return socket_; }
  std::string log() { return process_.log(); }
  ServerProcess& process() { return process_; }
  // The environment of a control application run against this server in
  // private directories below dir() (see ControlAppEnvironment).
  std::vector<std::string> controlAppEnvironment() const { return ControlAppEnvironment(dir_, socket_); }

 private:
  std::string dir_;
  std::string socket_;
  std::string executable_;
  std::vector<std::string> args_;
  ServerProcess process_;
};

// Steps the server's clock by `step` at a time, 10 ms of real time apart
// (other processes keep up), until done() holds; false when it still does
// not after maxSteps.
template <class Done>
bool StepServerUntil(hal::SocketTransport& server, Done done, int maxSteps = 600,
                     std::uint64_t step = 100'000'000ull) {
  for (int i = 0; i < maxSteps; ++i) {
    if (done()) return true;
    server.advanceServerClock(step);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// What marivane-control run with --screenshot-dir prints once it is up:
// its window built, its connection to the server made (it connects before
// it shows its first page, and that page's picture follows).
inline constexpr const char* kControlAppUp = "screenshot ";

// StepServerUntil for an application just launched against the server.
// Its start (a sanitizer build, a loaded machine) takes however long it
// takes: first waits, with the clock unmoved, until its log holds `upLine`
// (a long patience, ended early when the application ends), then steps
// the clock as StepServerUntil does, maxSteps counted from there. Where
// the application is up already, that is StepServerUntil.
template <class Done>
bool StepServerUntilAppUp(hal::SocketTransport& server, ServerProcess& app, Done done, int maxSteps = 600,
                          const std::string& upLine = kControlAppUp, std::uint64_t step = 100'000'000ull) {
  constexpr int kStartPatienceMs = 180'000;
  if (!done() && !app.waitForLog(upLine, kStartPatienceMs)) return done();
  return StepServerUntil(server, done, maxSteps, step);
}

// Waits for what the server sends a client process whose main loop the
// test runs (notices, a device list, the connection): moves the server's
// clock on by `step` while connected, then runs this process's main loop
// (and `pump`, e.g. the window system's events) for up to 100 ms of real
// time, until done() holds. Bounded by steps, not by real time: on a loaded
// machine or under a sanitizer a step takes longer, and work such as the
// model's reading of a device goes on across steps. Nothing is stepped
// once done() holds.
template <class Done, class Pump>
bool WaitWithServerClock(hal::SocketTransport& server, Done done, Pump pump, int maxSteps = 300,
                         std::uint64_t step = 100'000'000ull) {
  for (int i = 0; i < maxSteps; ++i) {
    pump();
    if (done()) return true;
    if (server.isConnected()) server.advanceServerClock(step);
    dispatch::RunMainLoopUntil(
        [&] {
          pump();
          return done();
        },
        100);
  }
  pump();
  return done();
}
template <class Done>
bool WaitWithServerClock(hal::SocketTransport& server, Done done, int maxSteps = 300) {
  return WaitWithServerClock(server, done, [] {}, maxSteps);
}

}  // namespace servertest
