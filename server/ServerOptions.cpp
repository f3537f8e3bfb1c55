/*
 * Fills server::Options from the command line and from configuration files, and holds the usage
 * text. ParseCommandLine() splits each argument into a name and a value, and ParseConfigText()
 * does the same for each line of a file; both hand the pair to Apply(), which stores it. Options
 * take effect in the order they are read, a file's at the place where --config stands, so a later
 * single value replaces an earlier one while units add up. The first error ends the parsing with
 * false and a message in *error, and what was stored before it stays in *options.
 */
#include "ServerOptions.h"

#include <fstream>
#include <sstream>

#include "cf/RegularFile.h"

namespace server {

namespace {

// A configuration file is a few lines; a larger one is refused unread.
constexpr std::size_t kMaxConfigFileBytes = std::size_t{1} << 20;

// One option and its value (empty for flags); false for an unknown one.
bool Apply(const std::string& name, const std::string& value, bool hasValue, Options* options, std::string* error) {
  // Fails for a missing value and for an empty one alike, so "--socket=" is refused just as a bare
  // "--socket" at the end of the line is.
  auto needsValue = [&]() {
    if (hasValue && !value.empty()) return true;
    *error = "the option " + name + " needs a value";
    return false;
  };
  if (name == "socket") {
    if (!needsValue()) return false;
    options->socketPath = value;
  } else if (name == "plugins") {
    if (!needsValue()) return false;
    options->plugInDirectory = value;
  } else if (name == "state-dir") {
    if (!needsValue()) return false;
    options->stateDirectory = value;
  } else if (name == "unit") {
    // Here an empty value counts and a missing one does not: "--unit=" adds a default unit, while
    // a bare "unit" line in a configuration file is an error. needsValue() is called for its
    // message and returns false here.
    if (!hasValue) return needsValue();
    // The order matters: the server numbers the units by their index in this list and starts each
    // one's chain position from it.
    options->units.push_back(value);  // empty: a unit with the default configuration
  } else if (name == "test-clock") {
    // A flag: a value given with it is ignored.
    options->testClock = true;
  } else if (name == "microphone") {
    // The value is optional: the simulated microphone's key=value list.
    options->microphone = true;
    // Set on every use, so a later bare "microphone" also clears an earlier description.
    options->microphoneConfig = hasValue ? value : "";
  } else {
    *error = "unknown option " + name;
    return false;
  }
  return true;
}

// Tells whether the command line takes the next argument as this option's value. Unknown names
// count as taking one; Apply() then refuses them. A new flag must be named here, or it would
// swallow the argument after it.
bool TakesValue(const std::string& name) { return name != "test-clock" && name != "help"; }

}  // namespace

// Reads one option per line as a name and at most one value, split at white space, so a value in a
// file cannot contain spaces. An equals sign does not separate them here: "socket=/tmp/a" is read
// as one unknown name.
bool ParseConfigText(const std::string& text, Options* options, std::string* error) {
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    // Counted before blank and comment lines are skipped, so the number in a message is the line's
    // place in the file.
    ++number;
    // Cuts at the first # wherever it stands, even inside a value: "state-dir /a#b" gives /a.
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string name, value, extra;
    if (!(words >> name)) continue;
    bool hasValue = static_cast<bool>(words >> value);
    if (words >> extra) {
      *error = "line " + std::to_string(number) + ": more than one value";
      return false;
    }
    // Refusing this here keeps files from including each other without end.
    if (name == "config") {
      *error = "line " + std::to_string(number) + ": a configuration file cannot name another";
      return false;
    }
    if (!Apply(name, value, hasValue, options, error)) {
      *error = "line " + std::to_string(number) + ": " + *error;
      return false;
    }
  }
  return true;
}

bool ParseCommandLine(int argc, char** argv, Options* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      // Parsing goes on after help, so a bad argument further along still makes the call fail.
      options->help = true;
      continue;
    }
    if (arg.rfind("--", 0) != 0) {
      *error = "unexpected argument " + arg;
      return false;
    }
    std::string name = arg.substr(2), value;
    bool hasValue = false;
    // Splits at the first equals sign, so the value may hold more of them:
    // "--unit=slot1=1,slot2=5" gives the name unit and the value "slot1=1,slot2=5".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.erase(eq);
      hasValue = true;
    } else if (name == "microphone") {
      // The description is optional, so the next argument is taken when it does not begin with two
      // dashes: "--microphone channels=2" uses it, "--microphone --test-clock" leaves it for the
      // next round.
      if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) {
        value = argv[++i];
        hasValue = true;
      }
    } else if ((TakesValue(name) || name == "config") && i + 1 < argc) {
      // Taken whatever it looks like, so "--socket --plugins" makes --plugins the socket path. The
      // ++i keeps the loop from reading the value again as an argument.
      value = argv[++i];
      hasValue = true;
    }
    if (name == "config") {
      if (!hasValue) {
        *error = "cannot read the configuration file " + value;
        return false;
      }
      cf::FileRead file = cf::ReadRegularFile(value, kMaxConfigFileBytes);
      if (!file.ok()) {
        *error = "cannot read the configuration file " + value + ": it " + file.message;
        return false;
      }
      // Applied to the same Options at once, so "--config FILE --socket PATH" lets PATH win over
      // the file's socket, and the reverse order lets the file win.
      if (!ParseConfigText(file.bytes, options, error)) {
        *error = value + ": " + *error;
        return false;
      }
      continue;
    }
    if (!Apply(name, value, hasValue, options, error)) return false;
  }
  return true;
}

// The text is written by hand and nothing ties it to Apply() or to the parser of unit
// descriptions, so a new option or key has to be added here too.
std::string Usage() {
  return "usage: marivane-audio-server [options]\n"
         "  --plugins DIR     load every *.driver bundle of DIR (default: lib/marivane/plugins of an\n"
         "                    installed tree, else the build tree's plugins/)\n"
         "  --unit SPEC       host a simulated unit; repeat for a chain of units (chain order)\n"
         "  --config FILE     read options from FILE, one per line without the dashes\n"
         "  --socket PATH     listen on PATH (default: $MARIVANE_AUDIO_SERVER_SOCKET, else\n"
         "                    $XDG_RUNTIME_DIR/marivane-audio-server.socket, else /tmp/marivane-<uid>/)\n"
         "  --state-dir DIR   keep the plug-ins' storage in DIR (default: the user's state directory)\n"
         "  --test-clock      run on the manual clock, stepped by clients (tests)\n"
         "  --microphone [SPEC]  host the simulated microphone device; SPEC is a comma-separated\n"
         "                    list of key=value: tone (Hz), level (dBFS), channels (1-2), rate (Hz),\n"
         "                    drift (ppm)\n"
         "\n"
         "A unit SPEC is a comma-separated list of key=value:\n"
         "  slot1, slot2      the module type in the unit's first and second slot:\n"
         "                      0 empty                  6 Analog16\n"
         "                      1 Analog8AES8            7 Analog2AES2Optical8\n"
         "                      2 Analog8Optical8        8 ZeVAAnalog16\n"
         "                      3 Analog16InOptical16Out 9 ZeVAAnalog8AES8\n"
         "                      4 Optical16InAnalog16Out 10 ZeVAAnalog8Optical8\n"
         "                      5 MicPre8                11 ZeVAAnalog2AES2Optical8\n"
         "  option            the option card: 0 none, 1 the HD option card\n"
         "  uid               the unit's 64-bit identifier; deviceuid its device UID text\n"
         "  socket, chain     the computer's Thunderbolt socket and the unit's place on its chain\n"
         "                    (0 nearest the computer)\n"
         "  tbuid, revision   its Thunderbolt switch's UID and its service's revision\n"
         "  aim               the AIM value it reports (2 and above: the plug-in leaves it alone)\n"
         "  ring              ring size in frames; inputs, outputs: channels of a ring frame\n"
         "  firmware          current (the default: every part runs the firmware of the plug-in's\n"
         "                    catalogue) or old (one step older, so the helper and the firmware\n"
         "                    updater offer an update)\n"
         "  psoc, resource, fpga, v0 to v10\n"
         "                    firmware versions a.b.c of single parts (vN: firmware index N:\n"
         "                    7 and 9 the modules of slot 1 and 2)\n"
         "  bootloader        the microcontroller's status (1 application, 2 bootloader)\n"
         "  driver            the simulated kernel driver's version a.b.c\n"
         "  power, loopback   0 or 1: power switch on; playback looped back into the record ring\n"
         "  plugged           0 or 1: plugged in when the server starts (the default), or left out\n"
         "                    until marivane-simctl plugs it in\n"
         "  state             the directory where the unit keeps its own settings\n"
         "Example: --unit slot1=1,slot2=5 --unit slot1=3,slot2=0,chain=1\n";
}

}  // namespace server
