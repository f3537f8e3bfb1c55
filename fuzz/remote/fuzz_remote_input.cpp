// The remote-control unit's manager fed input reports of any length and
// content among changes made elsewhere: function assignments and control
// focus values of any UInt32, and a second unit that comes and goes. The
// shipped plug-in bundle runs in the in-process audio server with two
// simulated units on the manual clock; the manager and a simulated remote
// live in this process. Every output report must be 64 bytes with nothing
// set outside the LED bytes; nothing may crash, read past a buffer or hang.
//
// Input, one step after the other (a byte past the end reads 0):
//   op % 8: 0-3 a report: a length (0-80) and its bytes
//           4   an assignment: control (0-8, or any element), a u32
//           5   the control focus: a u32
//           6   op 6 itself: the second unit unplugged (once an input; it
//               comes back after the input); any other: the clock moved
//               on by 10 ms
//           7   the clock moved on by (byte) x 10 ms
//
// Speed: every report crosses the simulated bus, the manager's HID thread
// and the main loop's thread, and every clock step with something due
// waits for the whole process (server, plug-in, units, manager) to settle;
// the coverage of all those threads counts for each input. A unit that
// comes or goes costs fifty times a report (the plug-in builds or takes
// down a whole device, the manager its lists): one op byte of 256 asks for
// it, where one of 8 did and made it most inputs' time.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RemoteControlManager.h"
#include "FuzzFlags.h"
#include "FuzzReader.h"
#include "cf/CoreFoundation.h"
#include "dispatch/Clock.h"
#include "dispatch/RunLoop.h"
#include "hal/AudioHardware.h"
#include "hal/AudioServer.h"
#include "simulator/SimulatedRemote.h"
#include "simulator/SimulatedUnit.h"
#include "support/MainLoopStart.h"

namespace {

constexpr std::uint64_t kMs = 1'000'000ull;

// The main loop runs on a thread of its own, as in the helper (the
// plug-in's main-queue work may wait on the clock, which this thread moves).
void Pump() { dispatch::WaitUntilQuiet(); }
void Run(std::uint64_t ms) { dispatch::AdvanceClock(ms * kMs, 10 * kMs); }
// Runs on the main thread and waits.
void OnMain(const std::function<void()>& work) { dispatch_sync(dispatch_get_main_queue(), work); }

struct World {
  std::shared_ptr<hal::AudioServer> server;
  std::shared_ptr<hal::InProcessTransport> client;
  std::vector<std::unique_ptr<sim::SimulatedUnit>> units;
  std::unique_ptr<sim::SimulatedRemote> remote;
  std::shared_ptr<RemoteControlManager> manager;
  AudioObjectID device = 0;
};
World* gWorld = nullptr;

sim::UnitConfig UnitConfig(int i) {
  sim::UnitConfig config;
  config.moduleTypes = i == 0 ? std::array<std::uint8_t, 2>{1, 5} : std::array<std::uint8_t, 2>{5, 5};
  config.socketID = 1 + i;
  config.unitUID = 0x00A6'0000'0000'0001ull + static_cast<std::uint64_t>(i);
  config.deviceUID = "REMOTE-FUZZ-" + std::to_string(i);
  return config;
}

World* Start() {
  auto* w = new World;
  const auto dir = std::filesystem::temp_directory_path() / ("fuzz-remote-input-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "bus");
  ::setenv("MARIVANE_STATE_DIR", dir.c_str(), 1);
  ::setenv("MARIVANE_HID_BUS_DIR", (dir / "bus").c_str(), 1);
  ::setenv("MARIVANE_HID_BACKEND", "sim", 1);
  dispatch::UseManualClock();
  mainloop::Start().detach();

  hal::AudioServer::Options options;
  options.stateDirectory = dir.string();
  w->server = std::make_shared<hal::AudioServer>(options);
  if (!w->server->loadPlugIn(ZELNAR_PLUGIN_BUNDLE_DIR)) std::abort();
  hal::SetClientBundleIdentifier("com.marivane.MarivaneHelper");
  w->client = hal::InstallInProcessTransport(w->server);
  for (int i = 0; i < 2; ++i) {
    w->units.push_back(std::make_unique<sim::SimulatedUnit>(UnitConfig(i)));
    w->units.back()->plug();
  }
  Run(10'000);
  if (w->server->deviceIDs().empty()) std::abort();
  w->device = w->server->deviceIDs().front();

  w->remote = std::make_unique<sim::SimulatedRemote>(sim::SimulatedRemote::kDefaultLocation,
                                                     hid::sim::Reach::ProcessOnly);
  w->remote->plug();
  OnMain([w] { w->manager = RemoteControlManager::start(); });
  Run(200);
  OnMain([w] {
    if (w->manager->audioDeviceList.empty() || w->manager->hidManager->hidDevices.size() != 1) std::abort();
  });
  return w;
}

using fuzz::Reader;

// A system setting written by another client, as the control application does.
void WriteSetting(World& w, UInt32 selector, UInt32 element, UInt32 value) {
  cf::CFPtr<CFDataRef> data(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(&value), sizeof value));
  const void* keys[] = {CFSTR("PropertyData")};
  const void* values[] = {data.get()};
  CFDictionaryRef envelope = CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                                &kCFTypeDictionaryValueCallBacks);
  const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, element};
  AudioObjectSetPropertyData(w.device, &address, 0, nullptr, sizeof envelope, &envelope);
  CFRelease(envelope);
}

void CheckReports(World& w) {
  for (const auto& r : w.remote->outputReports())
    if (!r.leds.wellFormed()) {
      std::fprintf(stderr, "an output report the remote cannot take: %s\n", r.leds.describe().c_str());
      std::abort();
    }
  w.remote->clearOutputReports();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // The server and the manager live across inputs; their allocations do
  // not balance per input: leaks are checked once, at exit.
  fuzz::DefaultFlags(argc, argv, {"-detect_leaks=0"});
  gWorld = Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = *gWorld;
  Reader in(data, size);
  bool replugged = false;
  for (int step = 0; step < 16 && in.more(); ++step) {
    const std::uint8_t byte = in.u8();
    switch (byte % 8) {
      case 0:
      case 1:
      case 2:
      case 3:
        w.remote->sendRaw(in.bytes(in.u8() % 81));
        Pump();
        break;
      case 4: {
        const std::uint8_t control = in.u8();
        const UInt32 element = control < 0xF0 ? control % 9 : in.u32();
        const UInt32 functionID = in.u32();
        WriteSetting(w, FourCC("AErb"), element, functionID);
        Run(30);
        break;
      }
      case 5:
        WriteSetting(w, FourCC("AEDs"), 9, in.u32());
        Run(30);
        break;
      case 6:
        if (byte != 6) {
          Run(10);
          break;
        }
        if (replugged) break;  // the slowest step: once an input
        replugged = true;
        w.units[1]->unplug();
        Run(1000);
        break;
      case 7:
        Run(10 * (in.u8() % 50));
        break;
    }
    CheckReports(w);
  }
  // The second unit comes back and a flash still running ends, so the next
  // input starts from the same world: two units and a quiet remote.
  if (replugged) {
    w.units[1]->plug();
    Run(1000);
  }
  if (w.manager->inErrorState) Run(400);
  Pump();
  CheckReports(w);
  return 0;
}
