// The commands marivane-remote-sim reads on its standard input, as lines
// of any bytes, run on a simulated remote published on a private simulated
// HID bus: turns of any count and gap, presses, raw reports of any hex,
// plugging and unplugging. Nothing may crash or hang; the gaps of a turn
// pass on the manual clock, which the sleeps move themselves.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "dispatch/Clock.h"
#include "simulator/SimulatedRemote.h"

namespace {

struct World {
  World() {
    char pattern[] = "/tmp/marivane-fuzz-hid-XXXXXX";
    if (::mkdtemp(pattern)) ::setenv("MARIVANE_HID_BUS_DIR", pattern, 1);
    dispatch::UseManualClock();
    dispatch::SetSleepsMoveTheClock(true);
    remote.keepOutputReports(false);
    std::string error;
    remote.plug(&error);
  }
  sim::SimulatedRemote remote{0x14000000};
  sim::RemoteConsole console{remote, [](const std::string&) {}};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = new World;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t end = text.find('\n', from);
    const std::string line = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
    if (!world->console.run(line)) break;
    if (end == std::string::npos) break;
    from = end + 1;
  }
  // Every input starts with the remote on the bus.
  std::string error;
  world->remote.plug(&error);
  return 0;
}
