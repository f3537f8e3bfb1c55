#include "MarivaneHelperAppDelegate.h"

#include <cstdio>
#include <cstdlib>

#include "Dialog/DialogManager.h"
#include "Dialog/DialogView.h"
#include "RemoteControlManager.h"
#include "SleepWatcher.h"
#include "TalkbackController.h"
#include "TestPort.h"
#include "ui/NSWorkspace.h"

std::shared_ptr<PravenaHelperAppDelegate> delegate;

PravenaHelperAppDelegate::PravenaHelperAppDelegate() = default;
PravenaHelperAppDelegate::PravenaHelperAppDelegate(Options options) : options_(std::move(options)) {}
PravenaHelperAppDelegate::~PravenaHelperAppDelegate() = default;

void PravenaHelperAppDelegate::applicationDidFinishLaunching() {
  // The test port first, so that no launch of the start-up escapes it.
  if (!options_.testPortPath.empty()) {
    std::string error;
    testPort = TestPort::open(options_.testPortPath, options_.testClock, &error);
    if (!testPort) {
      std::fprintf(stderr, "marivane-helper: cannot open the test port %s: %s\n", options_.testPortPath.c_str(),
                   error.c_str());
      std::exit(2);
    }
    ws::test::StartRecordedLaunchRequests(options_.testLaunch);
  }
  sleepWatcher = SleepWatcher::start(NSWorkspace::sharedWorkspace()->notificationCenter());

  // 1. The three dialog windows, hidden.
  controller = std::make_shared<ViewController>();
  // 2. The dialog manager with its own devices manager.
  dialogManager = DialogManager::create(controller);
  // 3. The remote-control unit: its transport, manager and sleep observers.
  hidDeviceManager = RemoteControlManager::start();
  // 4. Talkback: its controller publishes the talkback sources (before it
  // has a devices manager of its own), then makes that manager, which
  // reports every device.
  talkBackController = TalkbackController::create();
}

void PravenaHelperAppDelegate::applicationWillTerminate() {
  // The remote's LEDs go dark (all 64 bytes zero); nothing else stops here.
  if (hidDeviceManager) hidDeviceManager->shutdown();
  // A test port stops serving (its socket goes) before the process ends.
  testPort.reset();
}
