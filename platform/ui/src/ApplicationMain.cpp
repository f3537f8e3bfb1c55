// The application's start and end: the main bundle, one instance per user,
// files from the command line and from later starts, and termination by
// signal.
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "Desktop.h"
#include "QtBridge.h"
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include "cf/CoreFoundation.h"
#include "hal/ClientTransport.h"
#include "ui/NSUserDefaults.h"
#include "ui/SingleInstance.h"

namespace ws {
namespace {

int g_signalPipe[2] = {-1, -1};
bool g_inApplicationMain = false;

std::function<void(int)>& SignalHandler() {
  static auto* handler = new std::function<void(int)>();
  return *handler;
}

// Kept for the life of the process: the lock and the socket of the one
// instance.
std::unique_ptr<SingleInstance>& Instance() {
  static auto* instance = new std::unique_ptr<SingleInstance>();
  return *instance;
}

extern "C" void OnTerminationSignal(int signal) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signal);
  if (g_signalPipe[1] >= 0) {
    ssize_t written = ::write(g_signalPipe[1], &byte, 1);
    (void)written;
  }
  errno = saved;
}

// Signals become bytes on a pipe that the main loop reads.
void InstallTerminationSignals() {
  if (g_signalPipe[0] >= 0) return;
  if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    NSLog("ui: cannot watch for termination signals: %s", std::strerror(errno));
    return;
  }
  auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read);
  QObject::connect(notifier, &QSocketNotifier::activated, [] {
    unsigned char byte = 0;
    while (::read(g_signalPipe[0], &byte, 1) == 1) {
      int signal = byte;
      if (const auto& handler = SignalHandler())
        handler(signal);
      else
        TerminateForSignal(signal);
    }
  });
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.lexically_normal().string();
}

}  // namespace

std::vector<std::string> FilesFromArguments(int argc, const char* const argv[]) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i)
    if (argv[i] && *argv[i]) files.push_back(AbsolutePath(argv[i]));
  return files;
}

bool RunsInApplicationMain() { return g_inApplicationMain; }

// What is kept is written, the instance lets go of its lock and socket,
// and nothing is torn down behind Qt's back. The process leaves without
// exit(), so in a build with AddressSanitizer the leak check that exit()
// would run is run here: a leak ends the process with status 1.
void EndApplicationProcess() {
  NSUserDefaults::standardUserDefaults()->synchronize();
  Instance().reset();
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  if (__lsan_do_recoverable_leak_check() != 0) ::_exit(1);
#endif
  ::_exit(0);
}

void SetTerminationSignalHandler(std::function<void(int)> handler) { SignalHandler() = std::move(handler); }

void TerminateForSignal(int) {
  if (NSApp)
    if (auto* d = NSApp->delegate()) d->applicationWillTerminate();
  EndApplicationProcess();
}

}  // namespace ws

void NSApplication::reopen() {
  // Activated first: a hidden application's windows are back on screen.
  activateIgnoringOtherApps(true);
  bool hasVisibleWindows = false;
  for (NSWindow* w : orderedWindows()) hasVisibleWindows = hasVisibleWindows || !w->isMiniaturized();
  // Whatever the desktop granted before: a window shown that the window
  // manager still keeps iconic comes back too.
  for (NSWindow* w : orderedWindows())
    if (!w->isMiniaturized() && w->widget() && ws::desktop::IsIconic(w->widget())) ws::desktop::MapAnew(w->widget());
  // So does every window still minimised (minimised on its own, not by a
  // hide), back to front; the one in front of them comes in front of the
  // others and takes the keyboard.
  std::vector<std::shared_ptr<NSWindow>> minimised;
  for (NSWindow* w : orderedWindows())
    if (w->isMiniaturized())
      if (auto strong = retainObject(w)) minimised.push_back(strong);
  for (auto it = minimised.rbegin(); it != minimised.rend(); ++it) (*it)->deminiaturize(nullptr);
  for (const auto& w : minimised)
    if (w->isVisible() && !w->isMiniaturized() && w->canBecomeKeyWindow()) {
      w->makeKeyAndOrderFront(nullptr);
      // Asked for again though it may be key already: the window manager
      // hands the keyboard to each window it maps again.
      ws::RequestDesktopActivation(w.get());
      break;
    }
  if (auto* d = delegate()) d->applicationShouldHandleReopen(this, hasVisibleWindows);
}

void NSApplication::openFile(const std::string& path) {
  activateIgnoringOtherApps(true);
  if (auto* d = delegate()) d->applicationOpenFile(this, path);
}

int NSApplicationMain(int argc, const char* argv[]) {
  NSApplication* app = NSApplication::sharedApplication();
  ws::g_inApplicationMain = true;
  std::string bundleID;
  if (CFBundleRef bundle = CFBundleGetMainBundle())
    if (CFStringRef identifier = CFBundleGetIdentifier(bundle)) bundleID = cf::ToStdString(identifier);
  if (bundleID.empty())
    NSLog("ui: no main bundle with an identifier: running without one");
  else
    hal::SetClientBundleIdentifier(bundleID);

  const std::vector<std::string> files = ws::FilesFromArguments(argc, argv);

  // A later start hands its files over and ends here, before any window.
  if (!bundleID.empty() && ws::IsUsableBundleIdentifier(bundleID)) {
    ws::Instance() = ws::RunAsSingleInstance(bundleID, files, [](const ws::InstanceMessage& message) {
      if (!NSApp) return;
      if (message.kind == ws::InstanceMessage::Kind::OpenFile)
        NSApp->openFile(message.path);
      else
        NSApp->reopen();
    });
  }
  ws::InstallTerminationSignals();
  // On a desktop the first activation is news to the delegate.
  if (ws::FollowsQtActivation()) {
    app->active_ = false;
    // A program just started comes forward with its first windows.
    ws::AskForActivation();
  }

  auto* delegate = app->delegate();
  if (delegate) delegate->applicationWillFinishLaunching();
  for (const auto& file : files)
    if (auto* d = app->delegate()) d->applicationOpenFile(app, file);
  if (auto* d = app->delegate()) d->applicationDidFinishLaunching();
  app->run();
  ws::EndApplicationProcess();
}
