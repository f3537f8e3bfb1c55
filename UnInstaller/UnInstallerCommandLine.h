#pragma once
// marivane-uninstaller's command line:
//   marivane-uninstaller [--help]
// It takes no arguments: the window asks before anything is removed.

#include <cstdio>
#include <cstring>
#include <string>

namespace uninstaller {

struct CommandLine {
  // -1: run. Otherwise the exit status: 0 after --help (the usage on
  // standard output), 2 for a bad command line (`error`, then the usage on
  // standard error).
  int exitStatus = -1;
  std::string error;
};

inline void PrintUsage(FILE* out) {
  std::fprintf(out,
               "usage: marivane-uninstaller [--help]\n"
               "  Asks in a window whether to remove the Marivane I/O ZeVA software; on \"Yes\" it runs\n"
               "  the bundle's uninstall script with administrator rights, then offers a restart.\n"
               "  --help, -h  print this text and exit\n"
               "The script also runs on its own: MarivaneIOZeVAUnInstall.sh [--root DIR] [--dry-run]\n"
               "(in the uninstaller bundle's Contents/Resources); --dry-run lists what it would remove.\n");
}

inline CommandLine ParseCommandLine(int argc, const char* const argv[]) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      line.exitStatus = 0;
      return line;
    }
    line.exitStatus = 2;
    line.error = argv[i][0] == '-' ? std::string("unknown option ") + argv[i]
                                   : std::string("unexpected argument ") + argv[i];
    return line;
  }
  return line;
}

}  // namespace uninstaller
