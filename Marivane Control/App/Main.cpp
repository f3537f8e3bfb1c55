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
#include "AppGlobals.h"
#include "Meter.h"
#include "ViewController.h"
#include "ui/WindowSystem.h"

int main(int argc, const char* argv[]) {
  // A peer that goes away (the audio server) is an error on its socket,
  // never the end of the application.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<const char*> args{argv[0]};
  // An option of ours with its value, as "--name VALUE" or "--name=VALUE".
  // -1: not this option; 0: taken; 2: the value is missing.
  auto option = [&](int& i, const char* name, std::string* value) {
    const std::string arg = argv[i];
    const std::string prefix = std::string(name) + "=";
    if (arg.rfind(prefix, 0) == 0) {
      *value = arg.substr(prefix.size());
      return 0;
    }
    if (arg != name) return -1;
    if (i + 1 >= argc) {
      std::fprintf(stderr, "marivane-control: %s needs a value\n", name);
      return 2;
    }
    *value = argv[++i];
    return 0;
  };
  for (int i = 1; i < argc; ++i) {
    std::string value;
    int status = option(i, "--screenshot-dir", &value);
    if (status == 0) {
      ViewController::setScreenshotDirectory(value);
      continue;
    }
    if (status < 0) {
      status = option(i, "--meter-probe", &value);
      if (status == 0) {
        // After each paint of the meter showing unit A's first input on
        // the page on screen: "meter <host ns> <valueL> <peakL> <overL>".
        if (!meters::OpenProbe(value))
          std::fprintf(stderr, "marivane-control: cannot write the meter probe to %s\n", value.c_str());
        continue;
      }
    }
    if (status > 0) return status;
    args.push_back(argv[i]);
  }
  delegate = std::make_shared<AppDelegate>();
  NSApplication::sharedApplication()->setDelegate(delegate.get());
  NSApplicationMain(static_cast<int>(args.size()), args.data());
  return 0;
}
