#pragma once
// marivane-firmware-updater's command line:
//   marivane-firmware-updater [--test-port PATH [--test-clock]]
// Its own options leave the argument vector; every other argument (also
// "--test-port" without a value after it) goes on to the application.

#include <string>
#include <vector>

namespace fwupdater {

struct CommandLine {
  std::string testPort;             // --test-port PATH
  bool testClock = false;           // --test-clock
  std::vector<const char*> rest;    // argv[0] and the arguments for the application
};

inline CommandLine ParseCommandLine(int argc, const char* argv[]) {
  CommandLine line;
  line.rest.push_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--test-port" && i + 1 < argc) {
      line.testPort = argv[++i];
    } else if (arg == "--test-clock") {
      line.testClock = true;
    } else {
      line.rest.push_back(argv[i]);
    }
  }
  return line;
}

}  // namespace fwupdater
