/*
 * Turns the words of the command line into one Command, or into a refusal with its message.
 * ParseArguments takes the leading options, then hands a signal request to ParseSignal and reads
 * plug, unplug and fail itself. Both pass each number through the small parsers, which accept a
 * text only as a whole, and leave by way of Refuse when something does not fit. The command may be
 * partly filled by then, so it counts only when the result is true.
 */
#include "SimCtlArguments.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace simctl {

namespace {

// The sign is turned away before strtoull sees it, because strtoull takes a minus and wraps the
// negated value into the unsigned range. Base 10 is fixed: "010" is 10, and "0x10" stops at the x
// and is refused.
bool ParseUnit(const char* text, std::uint32_t* unit) {
  if (!text || !*text || *text == '-' || *text == '+') return false;
  // strtoull sets errno on overflow but never clears it, so an old error would otherwise refuse a
  // good number.
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFull) return false;
  *unit = static_cast<std::uint32_t>(value);
  return true;
}

// A finite number, the whole text.
bool ParseNumber(const char* text, double* value) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  *value = std::strtod(text, &end);
  // strtod also reads "inf" and "nan", which only the last test keeps out. The value is written
  // even when the answer is false.
  return errno == 0 && *end == '\0' && std::isfinite(*value);
}

// The sample of a level in dBFS: 0 dBFS is full scale.
std::int32_t Amplitude(double dbfs) {
  // -20 dBFS is a tenth of full scale: 214748364.8, rounded to 214748365. 0 dBFS gives 2^31, one
  // more than an int32 holds, so the cap must come before the cast.
  const double amplitude = std::round(2147483648.0 * std::pow(10.0, dbfs / 20.0));
  return static_cast<std::int32_t>(std::min(2147483647.0, amplitude));
}

// A packet count: -1 or 0 to 2^31 - 1.
bool ParseCount(const char* text, std::int32_t* count) {
  if (!text || !*text || *text == '+') return false;
  // ParseUnit refuses every leading minus, so -1 is matched as text here and "-2" fails below.
  if (std::strcmp(text, "-1") == 0) {
    *count = -1;
    return true;
  }
  std::uint32_t value = 0;
  if (!ParseUnit(text, &value) || value > 0x7FFFFFFFu) return false;
  *count = static_cast<std::int32_t>(value);
  return true;
}

bool Refuse(std::string* message, bool* usage, std::string text, bool withUsage) {
  *message = std::move(text);
  *usage = withUsage;
  return false;
}

// argv: UNIT CHANNEL KIND [DBFS [HZ]]
bool ParseSignal(int argc, char** argv, Command* c, std::string* message, bool* usage) {
  c->action = Action::Signal;
  if (argc < 3 || !ParseUnit(argv[0], &c->unit))
    return Refuse(message, usage,
                  std::string("marivane-simctl: \"") + (argc > 0 ? argv[0] : "") + "\" is no unit number\n", false);
  if (std::strcmp(argv[1], "all") == 0) {
    // The value that stands for every channel; the same number typed in digits is refused below,
    // so only the word "all" selects it.
    c->channel = 0xFFFFFFFFu;
  } else if (!ParseUnit(argv[1], &c->channel) || c->channel == 0xFFFFFFFFu) {
    return Refuse(message, usage, std::string("marivane-simctl: \"") + argv[1] + "\" is no record channel\n", false);
  }
  const std::string kind = argv[2];
  // The exact argument count for each kind, with unit, channel and kind included: "0 all sine -20
  // 440" is 5. The check against argc below is what makes argv[3] and argv[4] exist where they are
  // read.
  const int wanted = kind == "silence" ? 3 : kind == "constant" ? 4 : kind == "sine" ? 5 : -1;
  if (wanted < 0) return Refuse(message, usage, "marivane-simctl: unknown signal \"" + kind + "\"\n", true);
  if (argc != wanted) return Refuse(message, usage, "", true);
  double dbfs = 0, hz = 0;
  if (wanted >= 4 && (!ParseNumber(argv[3], &dbfs) || dbfs > 0))
    return Refuse(message, usage,
                  std::string("marivane-simctl: the level \"") + argv[3] + "\" is no finite dBFS value at most 0\n",
                  false);
  if (wanted == 5 && (!ParseNumber(argv[4], &hz) || hz <= 0))
    return Refuse(message, usage,
                  std::string("marivane-simctl: the frequency \"") + argv[4] +
                      "\" is no finite number of Hz above 0\n",
                  false);
  c->signalKind = kind == "silence" ? 0 : kind == "constant" ? 1 : 2;
  c->amplitude = wanted >= 4 ? Amplitude(dbfs) : 0;
  c->hz = wanted == 5 ? hz : 0;
  return true;
}

}  // namespace

const char* UsageText() {
  return "usage: marivane-simctl [--socket PATH] plug|unplug UNIT\n"
         "       marivane-simctl [--socket PATH] signal UNIT CHANNEL|all silence|constant DBFS|sine DBFS HZ\n"
         "       marivane-simctl [--socket PATH] fail UNIT packets N\n"
         "  plug UNIT     plugs simulated unit UNIT (0, 1, ... in the server's order) in\n"
         "  unplug UNIT   pulls it out\n"
         "  signal ...    sets what record channel CHANNEL (from 0) or every one carries:\n"
         "                silence, a constant sample or a sine of peak DBFS (at most 0) and HZ\n"
         "  fail UNIT packets N\n"
         "                the unit leaves its next N firmware data packets unacknowledged\n"
         "                (-1: all of them until \"fail UNIT packets 0\")\n"
         "  --socket PATH the server's socket (default: MARIVANE_AUDIO_SERVER_SOCKET or the\n"
         "                standard path)\n";
}

bool ParseArguments(int argc, char** argv, Command* c, std::string* message, bool* usage) {
  *c = Command();
  message->clear();
  *usage = false;
  int i = 1;
  // Options count only before the command word. A repeated --socket replaces the earlier path, and
  // one without a value after it ends as an unknown option.
  while (i < argc && std::strncmp(argv[i], "--", 2) == 0) {
    const std::string option = argv[i];
    if (option == "--help") {
      c->action = Action::Help;
      return true;
    }
    if (option == "--socket" && i + 1 < argc) {
      c->socketPath = argv[i + 1];
      i += 2;
    } else if (option.rfind("--socket=", 0) == 0) {
      c->socketPath = option.substr(9);
      ++i;
    } else {
      return Refuse(message, usage, "marivane-simctl: unknown option " + option + "\n", true);
    }
  }
  if (argc - i >= 1 && std::strcmp(argv[i], "signal") == 0) return ParseSignal(argc - i - 1, argv + i + 1, c, message, usage);
  if (argc - i < 2) return Refuse(message, usage, "", true);
  const std::string command = argv[i];
  const bool fail = command == "fail";
  if (command != "plug" && command != "unplug" && !fail)
    return Refuse(message, usage, "marivane-simctl: unknown command \"" + command + "\"\n", true);
  // Words left from the command on: "plug 0" is 2, "fail 0 packets 5" is 4. The count is tested
  // first, so argv[i + 2] is read only when it is there.
  if (argc - i != (fail ? 4 : 2) || (fail && std::strcmp(argv[i + 2], "packets") != 0))
    return Refuse(message, usage, "", true);
  c->action = fail ? Action::Fail : command == "plug" ? Action::Plug : Action::Unplug;
  if (!ParseUnit(argv[i + 1], &c->unit))
    return Refuse(message, usage, std::string("marivane-simctl: \"") + argv[i + 1] + "\" is no unit number\n", false);
  if (fail && !ParseCount(argv[i + 3], &c->count))
    return Refuse(message, usage,
                  std::string("marivane-simctl: \"") + argv[i + 3] + "\" is no packet count (-1, 0, 1, ...)\n", false);
  return true;
}

}  // namespace simctl
