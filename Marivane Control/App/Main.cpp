// marivane-control [--screenshot-dir DIR] [--meter-probe PATH] [FILE...]:
// the control application. Its own options leave the argument list before
// the window system takes the rest as files to open.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AppDelegate.h"
#include "ControlCommandLine.h"
#include "AppGlobals.h"
#include "Meter.h"
#include "ViewController.h"
#include "ui/WindowSystem.h"

int main(int argc, const char* argv[]) {
  // A peer that goes away (the audio server) is an error on its socket,
  // never the end of the application.
  ::signal(SIGPIPE, SIG_IGN);
  control::CommandLine line = control::ParseCommandLine(argc, argv);
  // The options before a bad one still take effect.
  for (const auto& [option, value] : line.options) {
    if (option == control::CommandLine::Option::ScreenshotDirectory) {
      ViewController::setScreenshotDirectory(value);
    } else if (!meters::OpenProbe(value)) {
      // After each paint of the meter showing unit A's first input on
      // the page on screen: "meter <host ns> <valueL> <peakL> <overL>".
      std::fprintf(stderr, "marivane-control: cannot write the meter probe to %s\n", value.c_str());
    }
  }
  if (line.exitStatus > 0) {
    std::fprintf(stderr, "marivane-control: %s\n", line.error.c_str());
    return line.exitStatus;
  }
  std::vector<const char*>& args = line.rest;
  delegate = std::make_shared<AppDelegate>();
  NSApplication::sharedApplication()->setDelegate(delegate.get());
  NSApplicationMain(static_cast<int>(args.size()), args.data());
  return 0;
}
