// What the simulated unit costs its host process: one millisecond of
// audio (rings, loop-back, meters, time stamps) and one command packet
// through the user client.

#include <benchmark/benchmark.h>

#include <vector>

#include "dispatch/Clock.h"
#include "iokit/IOKitLib.h"
#include "simulator/SimulatedUnit.h"

namespace {

// A client connection held for one benchmark. The service is looked up by driver class name, so
// the unit has to be plugged in first; declared after the unit, the connection closes before the
// unit is destroyed.
struct Opened {
  explicit Opened(sim::SimulatedUnit& unit) {
    CFMutableDictionaryRef matching = IOServiceMatching(sim::kUnitDriverBaseClassName);
    service = IOServiceGetMatchingService(kIOMainPortDefault, matching);
    IOServiceOpen(service, mach_task_self(), 0, &connect);
  }
  ~Opened() {
    IOServiceClose(connect);
    IOObjectRelease(service);
  }
  // Passes the input as a structure of the given size in bytes, with no scalar inputs and no
  // outputs.
  IOReturn call(std::uint32_t selector, const void* in, std::size_t size) {
    return IOConnectCallMethod(connect, selector, nullptr, 0, in, size, nullptr, nullptr, nullptr, nullptr);
  }
  io_service_t service = 0;
  io_connect_t connect = 0;
};

// Starting and stopping the hardware stay outside the timed loop, which only moves the manual
// clock on. Argument 0 runs without loop-back, 1 with it.
void BM_OneMillisecondOfAudio(benchmark::State& state) {
  dispatch::UseManualClock();
  sim::UnitConfig config;
  config.loopBack = state.range(0) != 0;
  sim::SimulatedUnit unit(config);
  unit.plug();
  Opened client(unit);
  const std::uint32_t depth = 24;
  client.call(sim::kMethodStartHardware, &depth, sizeof depth);
  for (auto _ : state) {
    dispatch::AdvanceClock(1'000'000, 1'000'000);
  }
  client.call(sim::kMethodStopHardware, nullptr, 0);
  // Counts 48 items per pass, the frames in 1 ms at 48 kHz, so 48,000 items per second equals real
  // time.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 48);
}
BENCHMARK(BM_OneMillisecondOfAudio)->Arg(0)->Arg(1);

void BM_CommandPacket(benchmark::State& state) {
  sim::SimulatedUnit unit(sim::UnitConfig{});
  unit.plug();
  Opened client(unit);
  // Built once, so the loop times the call and not the packet's construction.
  sim::Packet packet = sim::Packet::Make(sim::kMessageSetData, 50, 3, 1, {0x02, 0x58});
  for (auto _ : state) {
    benchmark::DoNotOptimize(client.call(sim::kMethodSendCommand, packet.bytes.data(), packet.bytes.size()));
  }
}
BENCHMARK(BM_CommandPacket);

}  // namespace

BENCHMARK_MAIN();
