#pragma once
// marivane-helper's command line:
//   marivane-helper [--test-port PATH [--test-clock] [--test-launch]]
// Its own options leave the argument vector; any other argument that does
// not start with '-' goes on to the application.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace helper {

struct CommandLine {
  std::string testPortPath;  // --test-port PATH: serve the test port there
  bool testClock = false;    // --test-clock: the process runs on the manual clock
  bool testLaunch = false;   // --test-launch: launches the port notes also start
  std::vector<char*> rest;   // argv[0] and the arguments for the application
  // -1: run. Otherwise the exit status: 0 after --help (the usage on
  // standard output), 2 for a bad command line (`error`, if any, then the
  // usage on standard error).
  int exitStatus = -1;
  std::string error;
};

inline void PrintUsage(FILE* out) {
  std::fprintf(out,
               "usage: marivane-helper [--test-port PATH] [--test-clock] [--test-launch]\n"
               "  --test-port PATH  serve the test port on a Unix socket at PATH (tests only)\n"
               "  --test-clock      run on the manual clock the test port's advance moves (tests only)\n"
               "  --test-launch     with the test port open, launches are noted and also started (tests only)\n");
}

inline CommandLine ParseCommandLine(int argc, char* argv[]) {
  CommandLine line;
  line.rest.push_back(argv[0]);
  auto bad = [&line](std::string error) {
    line.exitStatus = 2;
    line.error = std::move(error);
    return line;
  };
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--test-port")) {
      if (i + 1 >= argc || !*argv[i + 1]) return bad("");
      line.testPortPath = argv[++i];
    } else if (!std::strcmp(argv[i], "--test-clock")) {
      line.testClock = true;
    } else if (!std::strcmp(argv[i], "--test-launch")) {
      line.testLaunch = true;
    } else if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      line.exitStatus = 0;
      return line;
    } else if (argv[i][0] == '-') {
      return bad(std::string("unknown option ") + argv[i]);
    } else {
      line.rest.push_back(argv[i]);
    }
  }
  if (line.testClock && line.testPortPath.empty()) return bad("--test-clock needs --test-port, which moves the clock");
  if (line.testLaunch && line.testPortPath.empty())
    return bad("--test-launch needs --test-port, which notes the launches");
  return line;
}

}  // namespace helper
