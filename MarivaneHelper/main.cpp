// marivane-helper: the interface's background helper. It runs beside the
// audio server in the user's desktop session, one instance per user,
// without menu or window of its own.
//
//   marivane-helper [--test-port PATH [--test-clock] [--test-launch]]

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "MarivaneHelperAppDelegate.h"
#include "ZelnarSharedConstants.h"
#include "dispatch/Clock.h"
#include "hal/SocketTransport.h"
#include "ui/NSApplication.h"

namespace {

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: marivane-helper [--test-port PATH] [--test-clock] [--test-launch]\n"
               "  --test-port PATH  serve the test port on a Unix socket at PATH (tests only)\n"
               "  --test-clock      run on the manual clock the test port's advance moves (tests only)\n"
               "  --test-launch     with the test port open, launches are noted and also started (tests only)\n");
}

}  // namespace

int main(int argc, char* argv[]) {
  PravenaHelperAppDelegate::Options options;
  // The helper's own options leave the argument vector; the rest goes to
  // the application.
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--test-port")) {
      if (i + 1 >= argc || !*argv[i + 1]) {
        Usage(stderr);
        return 2;
      }
      options.testPortPath = argv[++i];
    } else if (!std::strcmp(argv[i], "--test-clock")) {
      options.testClock = true;
    } else if (!std::strcmp(argv[i], "--test-launch")) {
      options.testLaunch = true;
    } else if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      Usage(stdout);
      return 0;
    } else if (argv[i][0] == '-') {
      std::fprintf(stderr, "marivane-helper: unknown option %s\n", argv[i]);
      Usage(stderr);
      return 2;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (options.testClock && options.testPortPath.empty()) {
    std::fprintf(stderr, "marivane-helper: --test-clock needs --test-port, which moves the clock\n");
    Usage(stderr);
    return 2;
  }
  if (options.testLaunch && options.testPortPath.empty()) {
    std::fprintf(stderr, "marivane-helper: --test-launch needs --test-port, which notes the launches\n");
    Usage(stderr);
    return 2;
  }
  // A peer that goes away (a test-port client, the audio server, a
  // talkback client) is an error on its socket, never the helper's end.
  ::signal(SIGPIPE, SIG_IGN);
  if (options.testClock) dispatch::UseManualClock();

  // The audio server is reached whenever it runs; it knows the helper by
  // its bundle identifier from the first connection on.
  hal::SetClientBundleIdentifier(kZelnarHelperBundleID);
  hal::InstallSocketTransport();

  delegate = std::make_shared<PravenaHelperAppDelegate>(options);
  NSApplication::sharedApplication()->setDelegate(delegate.get());
  // The end of the desktop session ends the helper through the
  // application object, as the termination signals do.
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [] {
    if (NSApp) NSApp->terminate(nullptr);
  });
  rest.push_back(nullptr);
  return NSApplicationMain(static_cast<int>(rest.size() - 1), const_cast<const char**>(rest.data()));
}
