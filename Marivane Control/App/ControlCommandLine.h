#pragma once
// marivane-control's command line:
//   marivane-control [--screenshot-dir DIR] [--meter-probe PATH] [FILE...]
// Its own options, as "--name VALUE" or "--name=VALUE", leave the argument
// list; the rest goes on to the window system, which takes it as files to
// open.

#include <string>
#include <utility>
#include <vector>

namespace control {

struct CommandLine {
  enum class Option { ScreenshotDirectory, MeterProbe };
  // The options in the order given, each with its value.
  std::vector<std::pair<Option, std::string>> options;
  std::vector<const char*> rest;  // argv[0] and the arguments for the window system
  // -1: run; otherwise the exit status after `error` (an option without
  // its value: what comes after it is not read).
  int exitStatus = -1;
  std::string error;
};

inline CommandLine ParseCommandLine(int argc, const char* argv[]) {
  CommandLine line;
  line.rest.push_back(argv[0]);
  // -1: not this option; 0: taken; 2: the value is missing.
  auto option = [&](int& i, const char* name, CommandLine::Option kind) {
    const std::string arg = argv[i];
    const std::string prefix = std::string(name) + "=";
    if (arg.rfind(prefix, 0) == 0) {
      line.options.emplace_back(kind, arg.substr(prefix.size()));
      return 0;
    }
    if (arg != name) return -1;
    if (i + 1 >= argc) {
      line.error = std::string(name) + " needs a value";
      return 2;
    }
    line.options.emplace_back(kind, argv[++i]);
    return 0;
  };
  for (int i = 1; i < argc; ++i) {
    int status = option(i, "--screenshot-dir", CommandLine::Option::ScreenshotDirectory);
    if (status < 0) status = option(i, "--meter-probe", CommandLine::Option::MeterProbe);
    if (status == 0) continue;
    if (status > 0) {
      line.exitStatus = status;
      return line;
    }
    line.rest.push_back(argv[i]);
  }
  return line;
}

}  // namespace control
