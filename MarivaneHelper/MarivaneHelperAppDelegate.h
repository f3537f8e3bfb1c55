#pragma once
// The helper's application delegate: at launch completion it builds the
// helper's long-lived parts in a fixed order (the dialog windows, the
// dialog manager, the remote-control manager, then talkback), keeps them
// for the life of the process, and at termination switches the remote's
// LEDs off. It builds no menu and no window of its own and never activates
// the application.

#include <memory>
#include <string>

#include "ui/NSApplication.h"
#include "ui/NSObject.h"
#include "ui/NSWindow.h"

class DialogManager;
class RemoteControlManager;
class SleepWatcher;
class TalkbackController;
class TestPort;
class ViewController;

class PravenaHelperAppDelegate : public NSObject, public NSApplicationDelegate {
 public:
  // What the command line asked of the helper beside the event loop.
  struct Options {
    std::string testPortPath;  // --test-port PATH: serve the test port there
    bool testClock = false;    // --test-clock: the process runs on the manual clock
    bool testLaunch = false;   // --test-launch: launches the port notes also start
  };

  PravenaHelperAppDelegate();
  explicit PravenaHelperAppDelegate(Options options);
  ~PravenaHelperAppDelegate() override;

  void applicationDidFinishLaunching() override;
  void applicationWillTerminate() override;

  // The parts, in declaration order; each set once at launch completion.
  std::shared_ptr<DialogManager> dialogManager;
  // Talkback's controller with its own devices manager.
  std::shared_ptr<TalkbackController> talkBackController;
  std::shared_ptr<RemoteControlManager> hidDeviceManager;
  std::shared_ptr<NSWindow> newWindow;  // never set
  std::shared_ptr<ViewController> controller;

  // Beside them: sleep and wake from the system, and the test port.
  std::unique_ptr<SleepWatcher> sleepWatcher;
  std::unique_ptr<TestPort> testPort;

 private:
  Options options_;
};

// The process's one delegate, set by main.
extern std::shared_ptr<PravenaHelperAppDelegate> delegate;
