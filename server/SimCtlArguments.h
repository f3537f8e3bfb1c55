#pragma once
// marivane-simctl's command line, read into the request it sends (the
// program's own description and usage in SimCtl.cpp).

#include <cstdint>
#include <string>

namespace simctl {

enum class Action { Help, Plug, Unplug, Signal, Fail };

struct Command {
  Action action = Action::Help;
  std::string socketPath;        // empty: the default server
  std::uint32_t unit = 0;
  std::uint32_t channel = 0;     // Signal: a record channel, 0xFFFFFFFF every one
  std::uint8_t signalKind = 0;   // Signal: 0 silence, 1 constant, 2 sine
  std::int32_t amplitude = 0;    // Signal: the peak sample
  double hz = 0;                 // Signal: sine only
  std::int32_t count = 0;        // Fail: packets, -1 every one
};

// False for a command line the program refuses: `message` (empty or whole
// lines) goes to the standard error, followed by the usage when `usage`.
bool ParseArguments(int argc, char** argv, Command* command, std::string* message, bool* usage);
const char* UsageText();

}  // namespace simctl
