// A small application the tests start as real processes.
//
//   ui-services-app instance <bundle-id> [files...]
//       Runs as the single instance of <bundle-id>: prints "ready <pid>",
//       then "open <path>" or "reopen" for each message a later start
//       hands over, until its standard input closes. A later start hands
//       its files over and exits.
//   ui-services-app defaults-write
//       Stores "masterDictionary" in the standard user defaults and lets
//       the main queue write them.
//   ui-services-app defaults-read
//       Prints the stored "primaryFrame" of "masterDictionary", or "none".
//   ui-services-app launch <bundle-id>
//       Records the launch and prints "launched <0|1>" and each program.
//   ui-services-app observers-at-exit
//       Watches the default notification centre and the workspace's from
//       an object in a global made before either centre, which stops
//       watching both as it goes at the program's end; prints "heard <n>"
//       for the notices it heard.
//   ui-services-app observer-leaves-during-removal
//       Removes an observer whose handler holds the last reference to an
//       object that, as it goes, removes another observer and adds one;
//       prints "heard <names>" for the observers the next notice reached.
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cf/CoreFoundation.h"
#include "dispatch/RunLoop.h"
#include "dispatch/dispatch.h"
#include "ui/NSNotificationCenter.h"
#include "ui/NSUserDefaults.h"
#include "ui/NSWorkspace.h"
#include "ui/SingleInstance.h"

namespace {

int RunInstance(const std::string& bundleID, const std::vector<std::string>& files) {
  auto instance = ws::RunAsSingleInstance(bundleID, files, [](const ws::InstanceMessage& message) {
    if (message.kind == ws::InstanceMessage::Kind::OpenFile) {
      std::printf("open %s\n", message.path.c_str());
    } else {
      std::printf("reopen\n");
    }
    std::fflush(stdout);
  });
  if (!instance) return 2;
  std::printf("ready %d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  std::thread([] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    dispatch_async(dispatch_get_main_queue(), [] { CFRunLoopStop(CFRunLoopGetMain()); });
  }).detach();
  CFRunLoopRun();
  return 0;
}

int WriteDefaults() {
  cf::CFPtr<CFMutableDictionaryRef> gui(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(gui.get(), CFSTR("primaryFrame"), CFSTR("10 20 300 200 0 0 1440 900"));
  cf::CFPtr<CFMutableDictionaryRef> master(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(master.get(), CFSTR("GUISettingsData"), gui.get());
  auto defaults = NSUserDefaults::standardUserDefaults();
  defaults->setObject(master.get(), "masterDictionary");
  std::printf("%s\n", defaults->path().c_str());
  // The write is the main queue's: nothing else saves these defaults.
  dispatch::RunMainLoopOnce();
  return 0;
}

int ReadDefaults() {
  auto master = NSUserDefaults::standardUserDefaults()->dictionaryForKey("masterDictionary");
  auto gui = master ? CFDictionaryGetValue(master.get(), CFSTR("GUISettingsData")) : nullptr;
  auto frame = gui && CFGetTypeID(gui) == CFDictionaryGetTypeID()
                   ? CFDictionaryGetValue(static_cast<CFDictionaryRef>(gui), CFSTR("primaryFrame"))
                   : nullptr;
  if (frame && CFGetTypeID(frame) == CFStringGetTypeID()) {
    std::printf("%s\n", cf::ToStdString(static_cast<CFStringRef>(frame)).c_str());
  } else {
    std::printf("none\n");
  }
  return 0;
}

int Launch(const std::string& bundleID) {
  ws::test::RecordLaunches(true);
  bool launched = NSWorkspace::sharedWorkspace()->launchAppWithBundleIdentifier(bundleID, NSWorkspaceLaunchAsync);
  std::printf("launched %d\n", launched ? 1 : 0);
  for (const auto& launch : ws::test::RecordedLaunches()) std::printf("%s\n", launch.program.c_str());
  return 0;
}

// Stops watching both centres when it goes.
struct Watcher {
  int heard = 0;
  ~Watcher() {
    NSNotificationCenter::defaultCenter()->removeObserver(this);
    NSWorkspace::sharedWorkspace()->notificationCenter()->removeObserver(this);
  }
};
// Made before the centres, so it goes after them when the program ends.
std::shared_ptr<Watcher> g_watcher;

int ObserversAtExit() {
  g_watcher = std::make_shared<Watcher>();
  Watcher* watcher = g_watcher.get();
  const std::shared_ptr<NSNotificationCenter> centers[] = {NSNotificationCenter::defaultCenter(),
                                                           NSWorkspace::sharedWorkspace()->notificationCenter()};
  for (const auto& center : centers) {
    center->addObserver(watcher, [watcher](const NSNotification&) { ++watcher->heard; }, "heard", nullptr);
    center->postNotificationName("heard", nullptr);
  }
  std::printf("heard %d\n", watcher->heard);
  std::fflush(stdout);
  return 0;
}

// Runs a function as it goes.
struct OnLeaving {
  std::function<void()> leave;
  ~OnLeaving() { leave(); }
};

int ObserverLeavesDuringRemoval() {
  NSNotificationCenter center;
  int first = 0, second = 0, added = 0;
  std::string heard;
  auto record = [&heard](const char* name) {
    return [&heard, name](const NSNotification&) { heard += name; };
  };
  auto leaving = std::make_shared<OnLeaving>();
  leaving->leave = [&] {
    center.removeObserver(&second);
    center.addObserver(&added, record("added"), "notice", nullptr);
  };
  center.addObserver(&first, [leaving](const NSNotification&) {}, "notice", nullptr);
  center.addObserver(&second, record("second"), "notice", nullptr);
  leaving.reset();
  center.removeObserver(&first);
  center.postNotificationName("notice", nullptr);
  std::printf("heard %s\n", heard.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "instance") return RunInstance(args[1], {args.begin() + 2, args.end()});
  if (args.size() == 1 && args[0] == "defaults-write") return WriteDefaults();
  if (args.size() == 1 && args[0] == "defaults-read") return ReadDefaults();
  if (args.size() == 2 && args[0] == "launch") return Launch(args[1]);
  if (args.size() == 1 && args[0] == "observers-at-exit") return ObserversAtExit();
  if (args.size() == 1 && args[0] == "observer-leaves-during-removal") return ObserverLeavesDuringRemoval();
  std::fprintf(stderr,
               "usage: ui-services-app instance|defaults-write|defaults-read|launch|observers-at-exit|"
               "observer-leaves-during-removal ...\n");
  return 64;
}
