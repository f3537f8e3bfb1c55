#pragma once
// The audio server's command line and configuration file.

#include <cstdint>
#include <string>
#include <vector>

namespace server {

// How long, at most, the server waits when stopped for the plug-ins to
// store what they still had to write (they answer at once; this only
// bounds a plug-in that never answers).
inline constexpr std::uint64_t kStopReplyLimitMs = 5000;
// How long, at most, the stop then waits for the main run loop to end. A
// plug-in's call on the main loop may be waiting (for a unit, or for a
// reset of its units that waits on the test clock, which no client moves
// once the connections are closed): the stop ends without it.
inline constexpr std::uint64_t kStopMainLoopLimitMs = 5000;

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
