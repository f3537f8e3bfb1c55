// A small application the life-cycle tests start as real processes,
// through NSApplicationMain with the bundle MARIVANE_MAIN_BUNDLE names.
//
// It prints one line per delegate call ("willFinish", "open <path>",
// "didFinish", "reopen <0|1>", "shouldTerminate", "willTerminate",
// "willBecomeActive") and the bundle identifier it presents to the audio
// server ("client <id>"). Lines on standard input drive it: "show" shows a
// window, "hide" orders it out, "refuse" makes the next terminate be
// refused, "terminate" terminates, "menu" installs a main menu, "leak"
// loses 100 blocks of 4,321 bytes (for the leak check at the end).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>
#include <thread>

#include "dispatch/dispatch.h"
#include "hal/ClientTransport.h"
#include "ui/WindowSystem.h"

namespace {

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

class Delegate : public NSObject, public NSApplicationDelegate {
 public:
  void applicationWillFinishLaunching() override { Say("willFinish"); }
  bool applicationOpenFile(NSApplication*, const std::string& filename) override {
    Say("open " + filename);
    return true;
  }
  void applicationDidFinishLaunching() override {
    Say("client " + hal::ClientBundleIdentifier());
    Say("didFinish");
    std::thread([] {
      std::string line;
      while (std::getline(std::cin, line))
        dispatch_async(dispatch_get_main_queue(), [line] { Command(line); });
    }).detach();
  }
  bool applicationShouldHandleReopen(NSApplication*, bool hasVisibleWindows) override {
    Say(std::string("reopen ") + (hasVisibleWindows ? "1" : "0"));
    return true;
  }
  NSApplicationTerminateReply applicationShouldTerminate(NSApplication*) override {
    Say("shouldTerminate");
    if (refuse) {
      refuse = false;
      return NSTerminateCancel;
    }
    return NSTerminateNow;
  }
  void applicationWillTerminate() override { Say("willTerminate"); }
  void applicationWillBecomeActive() override { Say("willBecomeActive"); }

  static void Command(const std::string& line);
  static inline bool refuse = false;
  static inline std::shared_ptr<NSWindow> window;
};

void Delegate::Command(const std::string& line) {
  if (line == "show") {
    if (!window) window = std::make_shared<NSWindow>(NSRect(100, 100, 200, 100), NSWindowStyleMaskTitled);
    window->makeKeyAndOrderFront(nullptr);
    Say("shown");
  } else if (line == "hide") {
    if (window) window->orderOut(nullptr);
    Say("hidden");
  } else if (line == "refuse") {
    refuse = true;
    Say("refusing");
  } else if (line == "leak") {
    // The only pointers to the blocks go with the list.
    auto* blocks = new std::vector<void*>();
    for (int i = 0; i < 100; ++i) blocks->push_back(std::malloc(4321));
    delete blocks;
    Say("leaked");
  } else if (line == "terminate") {
    NSApp->terminate(nullptr);
    Say("still running");
  }
}

}  // namespace

int main(int argc, const char* argv[]) {
  // Never destroyed: the process ends inside NSApplicationMain.
  auto* delegate = new std::shared_ptr<Delegate>(std::make_shared<Delegate>());
  NSApplication::sharedApplication()->setDelegate(delegate->get());
  return NSApplicationMain(argc, argv);
}
