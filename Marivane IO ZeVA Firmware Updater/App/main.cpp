// marivane-firmware-updater [--test-port PATH [--test-clock]]: leads the
// user from connecting the unit to its firmware update. The test port
// drives it headless (see TestPort.h).
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "UpdaterCommandLine.h"
#include "FirmwareUpdaterAppDelegate.h"
#include "TestPort.h"
#include "dispatch/Clock.h"
#include "hal/SocketTransport.h"

int main(int argc, const char* argv[]) {
  fwupdater::CommandLine line = fwupdater::ParseCommandLine(argc, argv);
  std::vector<const char*>& args = line.rest;
  const std::string& testPort = line.testPort;
  const bool testClock = line.testClock;
  // A peer that goes away (a test-port client, the audio server) is an
  // error on its socket, never the end of the process.
  ::signal(SIGPIPE, SIG_IGN);
  if (testClock) dispatch::UseManualClock();
  hal::InstallSocketTransport();
  NSApplication::sharedApplication();
  // The delegate and window live as long as the process.
  static auto delegate = std::make_shared<fwupdater::AppDelegate>();
  static auto window = fwupdater::MakeUpdaterWindow(delegate);
  fwupdater::MarivaneIO2FirmwareUpdateController::sharedController()->setAppDelegate(delegate);
  std::string portError;
  if (!testPort.empty() && !fwupdater::StartTestPort(delegate, testPort, &portError)) {
    std::fprintf(stderr, "marivane-firmware-updater: cannot open the test port %s: %s\n", testPort.c_str(),
                 portError.c_str());
    return 1;
  }
  // Termination signals are quit requests: refused during an update.
  ws::SetTerminationSignalHandler([](int) {
    if (NSApp) NSApp->terminate(nullptr);
  });
  return NSApplicationMain(static_cast<int>(args.size()), args.data());
}
