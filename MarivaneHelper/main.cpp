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

#include "HelperCommandLine.h"
#include "MarivaneHelperAppDelegate.h"
#include "ZelnarSharedConstants.h"
#include "dispatch/Clock.h"
#include "hal/SocketTransport.h"
#include "ui/NSApplication.h"

int main(int argc, char* argv[]) {
  // The helper's own options leave the argument vector; the rest goes to
  // the application.
  helper::CommandLine line = helper::ParseCommandLine(argc, argv);
  if (line.exitStatus == 0) {
    helper::PrintUsage(stdout);
    return 0;
  }
  if (line.exitStatus > 0) {
    if (!line.error.empty()) std::fprintf(stderr, "marivane-helper: %s\n", line.error.c_str());
    helper::PrintUsage(stderr);
    return line.exitStatus;
  }
  PravenaHelperAppDelegate::Options options;
  options.testPortPath = line.testPortPath;
  options.testClock = line.testClock;
  options.testLaunch = line.testLaunch;
  std::vector<char*>& rest = line.rest;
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
