#pragma once
// marivane-simctl run to its end against an audio server's socket.

#include <sys/wait.h>

#include <string>
#include <vector>

#include "ServerProcess.h"

namespace updatertest {

// Answers its exit status (-1: it did not exit) and, when asked, its output.
inline int RunSimctl(const std::string& socket, std::vector<std::string> args, std::string* output = nullptr) {
  std::vector<std::string> argv{SIMCTL_EXECUTABLE, "--socket", socket};
  argv.insert(argv.end(), args.begin(), args.end());
  return servertest::RunToEnd(argv, output);
}

}  // namespace updatertest
