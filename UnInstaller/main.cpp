// marivane-uninstaller: removes the system's software after the user
// confirms.
#include "UnInstallerController.h"

int main(int argc, const char* argv[]) {
  NSApplication::sharedApplication();
  // The main interface: the controller lives as long as the process.
  static std::shared_ptr<UnInstallerController> controller = uninstaller::LoadMainInterface();
  return NSApplicationMain(argc, argv);
}
