// marivane-uninstaller: removes the system's software after the user
// confirms.
#include <cstdio>

#include "UnInstallerCommandLine.h"
#include "UnInstallerController.h"

int main(int argc, const char* argv[]) {
  const uninstaller::CommandLine line = uninstaller::ParseCommandLine(argc, argv);
  if (line.exitStatus == 0) {
    uninstaller::PrintUsage(stdout);
    return 0;
  }
  if (line.exitStatus > 0) {
    std::fprintf(stderr, "marivane-uninstaller: %s\n", line.error.c_str());
    uninstaller::PrintUsage(stderr);
    return line.exitStatus;
  }
  NSApplication::sharedApplication();
  // The main interface: the controller lives as long as the process.
  static std::shared_ptr<UnInstallerController> controller = uninstaller::LoadMainInterface();
  return NSApplicationMain(argc, argv);
}
