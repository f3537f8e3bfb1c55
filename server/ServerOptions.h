#pragma once
// The audio server's command line and configuration file.

#include <cstdint>
#include <string>
#include <vector>

namespace server {

// How long after a client's last change the server waits, when stopped,
// for the plug-in's settings store (it writes about five seconds after the
// last change, from a task that runs every second).
inline constexpr std::uint64_t kStoreGraceNanos = 7'000'000'000ull;

struct Options {
  std::string socketPath;       // --socket
  std::string plugInDirectory;  // --plugins
  std::string stateDirectory;   // --state-dir
  std::vector<std::string> units;  // --unit, one description each
  bool testClock = false;       // --test-clock
  bool microphone = false;      // --microphone [key=value,...]
  std::string microphoneConfig;
  bool help = false;
};

// Reads the command line; --config FILE reads the file's lines in place
// (the same options without the dashes: "unit slot1=1,slot2=5",
// "plugins DIR", "socket PATH", "state-dir DIR", "test-clock",
// "microphone [key=value,...]"; '#' starts a comment).
bool ParseCommandLine(int argc, char** argv, Options* options, std::string* error);
bool ParseConfigText(const std::string& text, Options* options, std::string* error);
std::string Usage();

}  // namespace server
