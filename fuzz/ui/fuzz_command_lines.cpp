// The command lines of the programs, as each main reads them: the
// control application's, the helper's and the firmware updater's own
// options, then what the window system makes of the arguments left (the
// files to open, as the uninstaller's whole command line is).
//
// Input: the arguments after the program's name, separated by NUL bytes.
// Checks: each parser leaves every argument it does not take, in order,
// and takes nothing else; an option's value is the argument after it (or
// what follows its "="); a file to open is an absolute, normalised path.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ControlCommandLine.h"
#include "HelperCommandLine.h"
#include "UpdaterCommandLine.h"
#include "ui/NSApplication.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The arguments left are a subsequence of argv[1..], in order.
template <typename Ptr>
bool InOrder(const std::vector<Ptr>& rest, int argc, char* argv[]) {
  if (rest.empty() || rest[0] != argv[0]) return false;
  int at = 1;
  for (std::size_t i = 1; i < rest.size(); ++i) {
    while (at < argc && argv[at] != rest[i]) ++at;
    if (at == argc) return false;
    ++at;
  }
  return true;
}

void CheckFiles(const std::vector<const char*>& rest) {
  const auto files = ws::FilesFromArguments(static_cast<int>(rest.size()), rest.data());
  std::size_t nonEmpty = 0;
  for (std::size_t i = 1; i < rest.size(); ++i) nonEmpty += *rest[i] ? 1 : 0;
  Check(files.size() == nonEmpty);
  for (const auto& file : files) {
    Check(!file.empty() && file[0] == '/');
    Check(file.find('\0') == std::string::npos);
    // Normalised: no "." step, no empty one; but a path of slashes alone
    // stays as given (the standard library keeps "//" and "///" whole).
    if (file.find_first_not_of('/') == std::string::npos) continue;
    Check(file.find("/./") == std::string::npos && file.find("//") == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words{"program"};
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (std::size_t from = 0; from <= text.size();) {
    std::size_t end = text.find('\0', from);
    if (end == std::string::npos) end = text.size();
    words.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  if (size == 0) words.pop_back();
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  const int argc = static_cast<int>(argv.size());
  argv.push_back(nullptr);
  auto constArgv = const_cast<const char**>(argv.data());

  {
    const helper::CommandLine line = helper::ParseCommandLine(argc, argv.data());
    Check(InOrder(line.rest, argc, argv.data()));
    if (line.exitStatus < 0) {
      Check(!(line.testClock || line.testLaunch) || !line.testPortPath.empty());
      for (std::size_t i = 1; i < line.rest.size(); ++i) Check(line.rest[i][0] != '-');
      std::vector<const char*> rest(line.rest.begin(), line.rest.end());
      CheckFiles(rest);
    } else {
      Check(line.exitStatus == 0 || line.exitStatus == 2);
    }
  }
  {
    const fwupdater::CommandLine line = fwupdater::ParseCommandLine(argc, constArgv);
    std::vector<char*> rest;
    for (const char* r : line.rest) rest.push_back(const_cast<char*>(r));
    Check(InOrder(rest, argc, argv.data()));
    // Every argument is left but the options: --test-clock and each
    // --test-port with the value after it.
    int taken = 0;
    for (int i = 1; i < argc; ++i) {
      if (!std::strcmp(argv[i], "--test-port") && i + 1 < argc) {
        taken += 2;
        ++i;
      } else if (!std::strcmp(argv[i], "--test-clock")) {
        ++taken;
      }
    }
    Check(static_cast<int>(line.rest.size()) + taken == argc);
    CheckFiles(line.rest);
  }
  {
    const control::CommandLine line = control::ParseCommandLine(argc, constArgv);
    std::vector<char*> rest;
    for (const char* r : line.rest) rest.push_back(const_cast<char*>(r));
    Check(InOrder(rest, argc, argv.data()));
    if (line.exitStatus < 0) {
      // Each option took one argument ("--name=VALUE") or two.
      std::size_t taken = 0;
      for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--screenshot-dir" || arg == "--meter-probe") {
          taken += 2;
          ++i;
        } else if (arg.rfind("--screenshot-dir=", 0) == 0 || arg.rfind("--meter-probe=", 0) == 0) {
          ++taken;
        }
      }
      Check(line.rest.size() + taken == static_cast<std::size_t>(argc));
      CheckFiles(line.rest);
    } else {
      Check(line.exitStatus == 2 && !line.error.empty());
    }
  }
  // The uninstaller hands its whole command line to the window system.
  CheckFiles(std::vector<const char*>(constArgv, constArgv + argc));
  return 0;
}
