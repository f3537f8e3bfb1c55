// The pace of a firmware image through the plug-in: the plug-in bundle in
// the in-process audio server with one simulated unit, on the real clock,
// and the updater's unit device sending a 4 KiB resource image in 256-byte
// packets, each followed by the engine's pause. Prints the wall time of the
// transfer over the pauses it prescribes: the engine's 11 ms per packet and
// the plug-in's 100 ms per 64-byte unit packet.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSummary.h"
#include "PlugInUnit.h"
#include "dispatch/Clock.h"
#include "simulator/FirmwareImage.h"

namespace {

using namespace fwupdater;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kImageSize = 4096;
constexpr std::size_t kPacketSize = 256;
constexpr std::size_t kUnitPacketSize = 64;
constexpr double kUnitPacketPauseSeconds = 0.100;
constexpr double kEnginePauseSeconds = CORE_AUDIO_WRITE_DATA_SLEEP_INTERVAL_IN_US / 1e6;

struct World : benchupdater::PlugInUnit {
  Bytes image;
};

World& TheWorld() {
  static World* world = [] {
    auto* w = new World;
    benchupdater::Start(w, "bench-updater-");
    w->image = sim::MakeFirmwareImage({2, 1, 0, 1}, Bytes(kImageSize - sim::kFirmwareImageHeaderSize, 0x5A));
    if (w->device && !w->device->setUpdatesBegin()) w->device.reset();
    return w;
  }();
  return *world;
}

// One image as the engine sends it: start, the packets each with its
// pause, stop. The wall time of the packets and their pauses.
double Transfer(World& w, bool* ok) {
  *ok = w.device->sendUpdateStart(MarivaneIO2FirmwareIndex::MainResource);
  const auto start = Clock::now();
  for (std::size_t at = 0; at < w.image.size(); at += kPacketSize) {
    const Bytes packet(w.image.begin() + at, w.image.begin() + std::min(w.image.size(), at + kPacketSize));
    *ok = w.device->sendUpdatePacket(MarivaneIO2FirmwareType::Main, MarivaneIO2FirmwareSubType::Resource, packet) &&
          *ok;
    dispatch::SleepFor(CORE_AUDIO_WRITE_DATA_SLEEP_INTERVAL_IN_US * 1000ull);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  *ok = w.device->sendUpdateStop(MarivaneIO2FirmwareIndex::MainResource) && *ok;
  for (int i = 0; i < 500 && w.device->getFirmwareStatus(MarivaneIO2FirmwareIndex::MainResource) ==
                                  eZelnarProgressStatus_InProgress;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return seconds;
}

double PrescribedSeconds() {
  const double packets = static_cast<double>(kImageSize / kPacketSize);
  const double unitPackets = static_cast<double>(kImageSize / kUnitPacketSize);
  return packets * kEnginePauseSeconds + unitPackets * kUnitPacketPauseSeconds;
}

std::vector<double> ratios;

void BM_UpdaterTransfer(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.device) {
    state.SkipWithError("the unit did not come up");
    return;
  }
  for (auto _ : state) {
    bool ok = false;
    const double seconds = Transfer(w, &ok);
    if (!ok) {
      state.SkipWithError("the plug-in refused a packet");
      return;
    }
    state.SetIterationTime(seconds);
    ratios.push_back(seconds / PrescribedSeconds());
  }
  state.counters["pacing"] = ratios.empty() ? 0 : ratios.back();
}
BENCHMARK(BM_UpdaterTransfer)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchsummary::RunBenchmarks(argc, argv);
  if (!ratios.empty()) {
    std::sort(ratios.begin(), ratios.end());
    const double median = ratios[ratios.size() / 2];
    std::printf("transfer pacing ratio: %.3f\n", median);
    std::printf("(wall time of a 4 KiB image in 256-byte packets / the prescribed %.3f s of pauses: median of %zu "
                "transfers, %.3f to %.3f)\n",
                PrescribedSeconds(), ratios.size(), ratios.front(), ratios.back());
    benchsummary::Report({"transfer pacing ratio", median, "", 1.1, true, 3});
  }
  std::fflush(stdout);
  // The server and the unit stay up until the process ends.
  std::_Exit(0);
}
