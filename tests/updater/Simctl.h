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
  servertest::ServerProcess simctl;
  if (!simctl.launch(argv, {}, true)) return -1;
  // Its output ends when it does; then its status is collected.
  simctl.waitForLog("\x01", 20000);
  if (output) *output = simctl.log();
  const int status = simctl.kill(0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace updatertest
