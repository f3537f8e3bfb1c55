// marivane-control [--screenshot-dir DIR] [FILE...]: the control
// application. Its own options leave the argument list before the window
// system takes the rest as files to open.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AppDelegate.h"
#include "AppGlobals.h"
#include "ViewController.h"
#include "ui/WindowSystem.h"

int main(int argc, const char* argv[]) {
  std::vector<const char*> args{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--screenshot-dir" || arg.rfind("--screenshot-dir=", 0) == 0) {
      std::string directory;
      if (arg == "--screenshot-dir") {
        if (i + 1 >= argc) {
          std::fprintf(stderr, "marivane-control: --screenshot-dir needs a directory\n");
          return 2;
        }
        directory = argv[++i];
      } else {
        directory = arg.substr(std::strlen("--screenshot-dir="));
      }
      ViewController::setScreenshotDirectory(directory);
      continue;
    }
    args.push_back(argv[i]);
  }
  appDelegate = std::make_shared<AppDelegate>();
  NSApplication::sharedApplication()->setDelegate(appDelegate.get());
  return NSApplicationMain(static_cast<int>(args.size()), args.data());
}
