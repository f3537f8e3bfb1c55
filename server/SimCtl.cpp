// marivane-simctl [--socket PATH] plug|unplug UNIT: plugs a simulated unit
// of a running audio server in or pulls it out (UNIT counts from 0 in the
// order the server was given its units); signal UNIT CHANNEL|all
// silence|constant DBFS|sine DBFS HZ sets what its record channels carry;
// fail UNIT packets N: the unit leaves its next N firmware data packets
// unacknowledged (-1: all of them until "fail UNIT packets 0"). Exit status
// 0, or 1 with a message.
#include <csignal>
#include <cstdio>
#include <string>

#include "SimCtlArguments.h"
#include "hal/AudioHardwareBase.h"
#include "hal/SocketTransport.h"

namespace {

int Failed(OSStatus status, std::uint32_t unit, const hal::SocketTransport& transport, const char* what) {
  switch (status) {
    case kAudioHardwareNoError:
      return 0;
    case kAudioHardwareBadObjectError:
      std::fprintf(stderr, "marivane-simctl: the audio server has no simulated unit %u%s\n", unit, what);
      return 1;
    case kAudioHardwareNotRunningError:
      if (transport.refusals() > 0) {
        std::fprintf(stderr,
                     "marivane-simctl: the audio server on %s refused the connection: it serves as many clients as "
                     "it can now; try again later\n",
                     transport.socketPath().c_str());
      } else {
        std::fprintf(stderr, "marivane-simctl: no audio server answers on %s\n", transport.socketPath().c_str());
      }
      return 1;
    default:
      std::fprintf(stderr, "marivane-simctl: the audio server refused the request (status %d)\n",
                   static_cast<int>(status));
      return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A server that goes away is an error to report, never a silent end.
  ::signal(SIGPIPE, SIG_IGN);
  simctl::Command command;
  std::string message;
  bool usage = false;
  if (!simctl::ParseArguments(argc, argv, &command, &message, &usage)) {
    std::fputs(message.c_str(), stderr);
    if (usage) std::fputs(simctl::UsageText(), stderr);
    return 1;
  }
  if (command.action == simctl::Action::Help) {
    std::fputs(simctl::UsageText(), stdout);
    return 0;
  }
  hal::SocketTransport transport(command.socketPath);
  switch (command.action) {
    case simctl::Action::Signal:
      return Failed(transport.simulatedUnitSetSignal(command.unit, command.channel, command.signalKind,
                                                     command.amplitude, command.hz),
                    command.unit, transport, " or no such record channel");
    case simctl::Action::Fail:
      return Failed(transport.simulatedUnitLoseFirmwarePackets(command.unit, command.count), command.unit, transport,
                    "");
    default:
      return Failed(transport.simulatedUnitSetPlugged(command.unit, command.action == simctl::Action::Plug),
                    command.unit, transport, "");
  }
}
