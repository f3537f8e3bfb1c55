// The texts that configure the simulated hardware and the audio server, as
// a user or a test writes them: a unit, microphone or option-card
// description, the server's --config file, the server's command line (the
// --config option reads the file this target writes) and marivane-simctl's
// arguments. Each parser answers a configuration or an error message, and
// never crashes or reads past its text.
//
// Input: byte 0 picks the parser; the rest is the text. Command lines are
// split at NUL bytes (each piece one argument after the program's name).

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ServerOptions.h"
#include "SimCtlArguments.h"
#include "simulator/SimulatedMicrophone.h"
#include "simulator/SimulatedOptionCard.h"
#include "simulator/SimulatedUnit.h"

namespace {

const std::string& ConfigFilePath() {
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("fuzz-config-text-" + std::to_string(::getpid()) + ".conf")).string();
  return path;
}

// The arguments after the program's name; "@config" stands for the file
// this target wrote, so that no input names a file of the machine.
std::vector<std::string> ConfigTextArguments(const std::string& text) {
  std::vector<std::string> args{"program"};
  std::size_t from = 0;
  for (;;) {
    const std::size_t nul = text.find('\0', from);
    args.push_back(text.substr(from, nul == std::string::npos ? std::string::npos : nul - from));
    if (nul == std::string::npos) break;
    from = nul + 1;
  }
  return args;
}

bool NamesAFile(const std::string& arg) {
  return arg.find("config") != std::string::npos && arg != "--config" && arg != "@config" && arg != "--config=@config";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string error;
  switch (data[0] % 6) {
    case 0: {
      sim::UnitConfig config;
      if (!sim::ParseUnitConfig(text, &config, &error) && error.empty()) std::abort();
      break;
    }
    case 1: {
      sim::MicrophoneConfig config;
      if (!sim::ParseMicrophoneConfig(text, &config, &error) && error.empty()) std::abort();
      break;
    }
    case 2: {
      sim::OptionCardConfig config;
      if (!sim::ParseOptionCardConfig(text, &config, &error) && error.empty()) std::abort();
      break;
    }
    case 3: {
      server::Options options;
      if (!server::ParseConfigText(text, &options, &error) && error.empty()) std::abort();
      // Every unit the file names must describe a unit or say why not.
      for (const std::string& unit : options.units) {
        sim::UnitConfig config;
        std::string unitError;
        if (!sim::ParseUnitConfig(unit, &config, &unitError) && unitError.empty()) std::abort();
      }
      break;
    }
    case 4: {
      // The server's command line; the text after the first "\n\n" is the
      // configuration file.
      const std::size_t split = text.find("\n\n");
      const std::string line = text.substr(0, split);
      if (split != std::string::npos) std::ofstream(ConfigFilePath(), std::ios::trunc) << text.substr(split + 2);
      std::vector<std::string> args = ConfigTextArguments(line);
      for (std::string& arg : args) {
        if (NamesAFile(arg)) return 0;
        if (arg == "@config") arg = ConfigFilePath();
        if (arg == "--config=@config") arg = "--config=" + ConfigFilePath();
      }
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      server::Options options;
      if (!server::ParseCommandLine(static_cast<int>(args.size()), argv.data(), &options, &error) && error.empty())
        std::abort();
      break;
    }
    default: {
      std::vector<std::string> args = ConfigTextArguments(text);
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      simctl::Command command;
      bool usage = false;
      if (!simctl::ParseArguments(static_cast<int>(args.size()), argv.data(), &command, &error, &usage) &&
          error.empty() && !usage)
        std::abort();  // a refusal says why or shows the usage
      break;
    }
  }
  return 0;
}
