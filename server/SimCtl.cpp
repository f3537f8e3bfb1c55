// marivane-simctl [--socket PATH] plug|unplug UNIT: plugs a simulated unit
// of a running audio server in or pulls it out (UNIT counts from 0 in the
// order the server was given its units); signal UNIT CHANNEL|all
// silence|constant DBFS|sine DBFS HZ sets what its record channels carry;
// fail UNIT packets N: the unit leaves its next N firmware data packets
// unacknowledged (-1: all of them until "fail UNIT packets 0"). Exit status
// 0, or 1 with a message.
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "hal/AudioHardwareBase.h"
#include "hal/SocketTransport.h"
#include "hal/WireProtocol.h"

namespace {

int Usage(FILE* out, int status) {
  std::fputs(
      "usage: marivane-simctl [--socket PATH] plug|unplug UNIT\n"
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
      "                standard path)\n",
      out);
  return status;
}

bool ParseUnit(const char* text, std::uint32_t* unit) {
  if (!text || !*text || *text == '-' || *text == '+') return false;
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
  return errno == 0 && *end == '\0' && std::isfinite(*value);
}

// The sample of a level in dBFS: 0 dBFS is full scale.
std::int32_t Amplitude(double dbfs) {
  const double amplitude = std::round(2147483648.0 * std::pow(10.0, dbfs / 20.0));
  return static_cast<std::int32_t>(std::min(2147483647.0, amplitude));
}

int Failed(OSStatus status, std::uint32_t unit, const hal::SocketTransport& transport, const char* what) {
  switch (status) {
    case kAudioHardwareNoError:
      return 0;
    case kAudioHardwareBadObjectError:
      std::fprintf(stderr, "marivane-simctl: the audio server has no simulated unit %u%s\n", unit, what);
      return 1;
    case kAudioHardwareNotRunningError:
      std::fprintf(stderr, "marivane-simctl: no audio server answers on %s\n", transport.socketPath().c_str());
      return 1;
    default:
      std::fprintf(stderr, "marivane-simctl: the audio server refused the request (status %d)\n",
                   static_cast<int>(status));
      return 1;
  }
}

int Signal(const std::string& socketPath, int argc, char** argv) {
  // argv: UNIT CHANNEL KIND [DBFS [HZ]]
  std::uint32_t unit = 0, channel = 0;
  if (argc < 3 || !ParseUnit(argv[0], &unit)) {
    std::fprintf(stderr, "marivane-simctl: \"%s\" is no unit number\n", argc > 0 ? argv[0] : "");
    return 1;
  }
  if (std::strcmp(argv[1], "all") == 0) {
    channel = 0xFFFFFFFFu;
  } else if (!ParseUnit(argv[1], &channel) || channel == 0xFFFFFFFFu) {
    std::fprintf(stderr, "marivane-simctl: \"%s\" is no record channel\n", argv[1]);
    return 1;
  }
  const std::string kind = argv[2];
  const int wanted = kind == "silence" ? 3 : kind == "constant" ? 4 : kind == "sine" ? 5 : -1;
  if (wanted < 0) {
    std::fprintf(stderr, "marivane-simctl: unknown signal \"%s\"\n", kind.c_str());
    return Usage(stderr, 1);
  }
  if (argc != wanted) return Usage(stderr, 1);
  double dbfs = 0, hz = 0;
  if (wanted >= 4 && (!ParseNumber(argv[3], &dbfs) || dbfs > 0)) {
    std::fprintf(stderr, "marivane-simctl: the level \"%s\" is no finite dBFS value at most 0\n", argv[3]);
    return 1;
  }
  if (wanted == 5 && (!ParseNumber(argv[4], &hz) || hz <= 0)) {
    std::fprintf(stderr, "marivane-simctl: the frequency \"%s\" is no finite number of Hz above 0\n", argv[4]);
    return 1;
  }
  hal::SocketTransport transport(socketPath);
  const std::uint8_t code = kind == "silence" ? 0 : kind == "constant" ? 1 : 2;
  const OSStatus status =
      transport.simulatedUnitSetSignal(unit, channel, code, wanted >= 4 ? Amplitude(dbfs) : 0, wanted == 5 ? hz : 0);
  return Failed(status, unit, transport, " or no such record channel");
}

// A packet count: -1 or 0 to 2^31 - 1.
bool ParseCount(const char* text, std::int32_t* count) {
  if (!text || !*text || *text == '+') return false;
  if (std::strcmp(text, "-1") == 0) {
    *count = -1;
    return true;
  }
  std::uint32_t value = 0;
  if (!ParseUnit(text, &value) || value > 0x7FFFFFFFu) return false;
  *count = static_cast<std::int32_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A server that goes away is an error to report, never a silent end.
  ::signal(SIGPIPE, SIG_IGN);
  std::string socketPath;
  int i = 1;
  while (i < argc && std::strncmp(argv[i], "--", 2) == 0) {
    const std::string option = argv[i];
    if (option == "--help") return Usage(stdout, 0);
    if (option == "--socket" && i + 1 < argc) {
      socketPath = argv[i + 1];
      i += 2;
    } else if (option.rfind("--socket=", 0) == 0) {
      socketPath = option.substr(9);
      ++i;
    } else {
      std::fprintf(stderr, "marivane-simctl: unknown option %s\n", option.c_str());
      return Usage(stderr, 1);
    }
  }
  if (argc - i >= 1 && std::strcmp(argv[i], "signal") == 0) return Signal(socketPath, argc - i - 1, argv + i + 1);
  if (argc - i < 2) return Usage(stderr, 1);
  const std::string command = argv[i];
  const bool fail = command == "fail";
  if (command != "plug" && command != "unplug" && !fail) {
    std::fprintf(stderr, "marivane-simctl: unknown command \"%s\"\n", command.c_str());
    return Usage(stderr, 1);
  }
  if (argc - i != (fail ? 4 : 2) || (fail && std::strcmp(argv[i + 2], "packets") != 0)) return Usage(stderr, 1);
  std::uint32_t unit = 0;
  if (!ParseUnit(argv[i + 1], &unit)) {
    std::fprintf(stderr, "marivane-simctl: \"%s\" is no unit number\n", argv[i + 1]);
    return 1;
  }
  std::int32_t count = 0;
  if (fail && !ParseCount(argv[i + 3], &count)) {
    std::fprintf(stderr, "marivane-simctl: \"%s\" is no packet count (-1, 0, 1, ...)\n", argv[i + 3]);
    return 1;
  }

  hal::SocketTransport transport(socketPath);
  const OSStatus status = fail ? transport.simulatedUnitLoseFirmwarePackets(unit, count)
                               : transport.simulatedUnitSetPlugged(unit, command == "plug");
  return Failed(status, unit, transport, "");
}
