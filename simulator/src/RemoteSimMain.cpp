// marivane-remote-sim: one simulated remote-control unit on the
// simulated-device bus, driven by commands on standard input.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "hid/SimulatedHID.h"
#include "simulator/SimulatedRemote.h"

namespace {

// Carries a signal into the main loop: the handler writes to the second end and poll watches the
// first.
int gStopPipe[2] = {-1, -1};

void OnSignal(int) {
  const char byte = 1;
  // write may be called from a signal handler, unlike stdio or a mutex. The byte's value does not
  // matter, only that the pipe becomes readable.
  [[maybe_unused]] auto n = ::write(gStopPipe[1], &byte, 1);
}

void Usage() {
  std::fprintf(stderr,
               "usage: marivane-remote-sim [--location HEX]\n"
               "Publishes a simulated remote-control unit and reads commands on standard input:\n"
               "  turn ±N [MS]                 N detents of the encoder, MS milliseconds apart\n"
               "                               (at most one minute from the first to the last)\n"
               "  press|release|click KEY      KEY: 1-4, a-d, knob, input, headphone, speaker\n"
               "  raw HEX...                   one input report of 0 to 64 bytes\n"
               "  unplug, plug, leds, sync, quit\n"
               "Each output report is printed as \"report N <hex>\" and then its LEDs in words.\n");
}

}  // namespace

int main(int argc, char** argv) {
  // A manager that goes away is an error on its bus socket, never the end
  // of the device.
  ::signal(SIGPIPE, SIG_IGN);
  std::uint32_t location = sim::SimulatedRemote::kDefaultLocation;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      Usage();
      return 0;
    }
    std::string value;
    // A final --location with no value after it matches neither form and ends in the usage text
    // with status 2.
    if (arg == "--location" && i + 1 < argc) {
      value = argv[++i];
    } else if (arg.rfind("--location=", 0) == 0) {
      value = arg.substr(11);
    } else {
      Usage();
      return 2;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long parsed = std::strtoul(value.c_str(), &end, 16);
    // The upper limit matters where unsigned long has 64 bits: 100000000 in hex parses without
    // error there but does not fit the 32-bit location. A "0x" prefix is accepted.
    if (value.empty() || *end != '\0' || errno != 0 || parsed > 0xFFFFFFFFul) {
      std::fprintf(stderr, "marivane-remote-sim: \"%s\" is no location in hex\n", value.c_str());
      return 2;
    }
    location = static_cast<std::uint32_t>(parsed);
  }

  // The pipe must exist before the handlers are installed, as a signal arriving earlier would
  // write to descriptor -1.
  if (::pipe2(gStopPipe, O_CLOEXEC) != 0) return 1;
  struct sigaction action{};
  action.sa_handler = OnSignal;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);

  std::mutex printMutex;
  // The lock keeps lines whole if reports and command answers are printed from different threads.
  // The flush lets a program reading through a pipe see each line at once.
  auto print = [&](const std::string& line) {
    std::lock_guard lock(printMutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  };
  sim::SimulatedRemote remote(location);
  sim::RemoteConsole console(remote, print);
  // Set up before plug(), so that the console is already following when the unit appears on the
  // bus.
  console.followOutputReports();
  std::string error;
  if (!remote.plug(&error)) {
    std::fprintf(stderr, "marivane-remote-sim: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr, "marivane-remote-sim: remote at location %08x on %s; type commands, \"quit\" ends\n",
               location, hid::sim::BusDirectory().c_str());

  std::string pending;
  bool running = true;
  while (running) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {gStopPipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before standard input, so a signal ends the loop even when commands are waiting. A
    // poll interrupted by the signal itself is retried and then finds the byte here.
    if (fds[1].revents) break;
    char buffer[4096];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of input
    pending.append(buffer, static_cast<std::size_t>(n));
    // One read may hold several commands or part of one. After "press 1\nrel" the first command
    // runs and "rel" waits for the next read. Once a command returns false, the lines behind it
    // are not run.
    for (std::size_t end; running && (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      running = console.run(line);
    }
  }
  // The console and print are destroyed before the remote, as locals go in reverse order. Without
  // an observer the remote has nothing of theirs to call while it is unplugged.
  remote.setObserver(nullptr);
  remote.unplug();
  return 0;
}
