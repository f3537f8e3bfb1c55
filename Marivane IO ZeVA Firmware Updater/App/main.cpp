// marivane-firmware-updater: leads the user from connecting the unit to
// its firmware update.
#include "FirmwareUpdaterAppDelegate.h"
#include "hal/SocketTransport.h"

int main(int argc, const char* argv[]) {
  hal::InstallSocketTransport();
  NSApplication::sharedApplication();
  // The delegate and window live as long as the process.
  static auto delegate = std::make_shared<fwupdater::AppDelegate>();
  static auto window = fwupdater::MakeUpdaterWindow(delegate);
  fwupdater::MarivaneIO2FirmwareUpdateController::sharedController()->setAppDelegate(delegate);
  // Termination signals are quit requests: refused during an update.
  ws::SetTerminationSignalHandler([](int) {
    if (NSApp) NSApp->terminate(nullptr);
  });
  return NSApplicationMain(argc, argv);
}
