// A second application process for the cross-process tests: it builds the
// device model over the server's socket, takes the phantom-power wrapper of
// one input of one unit and reports on stderr every run of its change
// closure:
//
//   e2e_model_client SOCKET UNIT_POSITION ELEMENT
//
// It writes "listening on phantom power: V" once the wrapper is read, then
// "phantom power changed: V" per closure run; it runs until it is killed.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "AudioChannel.h"
#include "AudioDevice.h"
#include "CoreAudioDevicesManager.h"
#include "dispatch/RunLoop.h"
#include "hal/AudioHardware.h"
#include "hal/SocketTransport.h"

namespace {

void Say(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

std::string Text(std::optional<bool> value) { return value ? (*value ? "1" : "0") : "none"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    Say("usage: e2e_model_client SOCKET UNIT_POSITION ELEMENT");
    return 2;
  }
  const std::size_t position = std::strtoul(argv[2], nullptr, 0);
  const UInt32 element = static_cast<UInt32>(std::strtoul(argv[3], nullptr, 0));
  hal::SetClientBundleIdentifier("com.marivane.MarivaneHelper");
  auto transport = hal::InstallSocketTransport(argv[1]);
  if (!dispatch::RunMainLoopUntil([&] { return transport->isConnected(); }, 10000)) {
    Say("no server");
    return 1;
  }
  auto manager = CoreAudioDevicesManager::create(std::nullopt);
  for (int quiet = 0; quiet < 3;) quiet = dispatch::RunMainLoopOnce() > 0 ? 0 : quiet + 1;

  std::shared_ptr<AudioInputChannel> input;
  for (const auto& [id, device] : manager->devices()) {
    if (device->subDeviceIndex() || device->subDevices.size() <= position) continue;
    for (const auto& channel : device->subDevices[position]->inputChannels())
      if (channel->element == element) input = channel;
  }
  if (!input) {
    Say("no such input");
    return 1;
  }
  auto wrapper = input->phantomPower();
  wrapper->addChangeNotificationForName("client", [wrapper] { Say("phantom power changed: " + Text(wrapper->value())); });
  Say("listening on phantom power: " + Text(wrapper->value()));
  for (;;) dispatch::RunMainLoopUntil([] { return false; }, 60000);
}
