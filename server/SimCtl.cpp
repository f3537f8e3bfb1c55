// marivane-simctl [--socket PATH] plug|unplug UNIT: plugs a simulated unit
// of a running audio server in or pulls it out (UNIT counts from 0 in the
// order the server was given its units); fail UNIT packets N: the unit
// leaves its next N firmware data packets unacknowledged (-1: all of them
// until "fail UNIT packets 0"). Exit status 0, or 1 with a message.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hal/AudioHardwareBase.h"
#include "hal/SocketTransport.h"
#include "hal/WireProtocol.h"

namespace {

int Usage(FILE* out, int status) {
  std::fputs(
      "usage: marivane-simctl [--socket PATH] plug|unplug UNIT\n"
      "       marivane-simctl [--socket PATH] fail UNIT packets N\n"
      "  plug UNIT     plugs simulated unit UNIT (0, 1, ... in the server's order) in\n"
      "  unplug UNIT   pulls it out\n"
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
  switch (status) {
    case kAudioHardwareNoError:
      return 0;
    case kAudioHardwareBadObjectError:
      std::fprintf(stderr, "marivane-simctl: the audio server has no simulated unit %u\n", unit);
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
