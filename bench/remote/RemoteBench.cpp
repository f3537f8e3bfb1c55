// The remote-control unit's road from an encoder report to the LED report
// that follows it, beside the device model's own write of the same gain, in
// one process: the plug-in bundle in the in-process audio server with one
// simulated unit, the remote's manager, and a simulated remote. The manual
// clock holds everything else still. Prints the ratio of the two.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "BenchSummary.h"
#include "InputGainControl.h"
#include "RemoteControlManager.h"
#include "dispatch/Clock.h"
#include "dispatch/RunLoop.h"
#include "hal/AudioHardware.h"
#include "hal/AudioServer.h"
#include "simulator/SimulatedRemote.h"
#include "simulator/SimulatedUnit.h"

namespace {

constexpr std::uint64_t kMs = 1'000'000ull;

void Pump() {
  for (int quiet = 0; quiet < 2;) quiet = dispatch::RunMainLoopOnce() > 0 ? 0 : quiet + 1;
}
void Run(std::uint64_t ms) {
  for (std::uint64_t t = 0; t < ms; t += 10) {
    dispatch::AdvanceClock(10 * kMs, 10 * kMs);
    Pump();
  }
}

struct World {
  std::filesystem::path dir;
  std::shared_ptr<hal::AudioServer> server;
  std::shared_ptr<hal::InProcessTransport> transport;
  std::unique_ptr<sim::SimulatedUnit> unit;
  std::unique_ptr<sim::SimulatedRemote> remote;
  std::shared_ptr<RemoteControlManager> manager;
  std::shared_ptr<InputGainControl> gain;
  bool ready = false;
};

World& TheWorld() {
  static World* world = [] {
    auto* w = new World;
    w->dir = std::filesystem::temp_directory_path() / ("bench-remote-" + std::to_string(::getpid()));
    std::filesystem::create_directories(w->dir / "bus");
    ::setenv("MARIVANE_STATE_DIR", w->dir.c_str(), 1);
    ::setenv("MARIVANE_HID_BUS_DIR", (w->dir / "bus").c_str(), 1);
    ::setenv("MARIVANE_HID_BACKEND", "sim", 1);
    dispatch::UseManualClock();
    dispatch::RunMainLoopOnce();  // this thread runs the main loop

    hal::AudioServer::Options options;
    options.stateDirectory = w->dir.string();
    w->server = std::make_shared<hal::AudioServer>(options);
    if (!w->server->loadPlugIn(ZELNAR_PLUGIN_BUNDLE_DIR)) return w;
    hal::SetClientBundleIdentifier("com.marivane.MarivaneHelper");
    w->transport = hal::InstallInProcessTransport(w->server);
    sim::UnitConfig config;
    config.moduleTypes = {1, 5};
    w->unit = std::make_unique<sim::SimulatedUnit>(config);
    w->unit->plug();
    Run(10'000);

    w->remote = std::make_unique<sim::SimulatedRemote>(sim::SimulatedRemote::kDefaultLocation,
                                                       hid::sim::Reach::ProcessOnly);
    w->remote->keepOutputReports(false);
    w->remote->plug();
    w->manager = RemoteControlManager::start();
    Run(500);
    if (w->manager->micPreChannels.empty() || w->manager->micPreChannels[0].empty()) return w;

    // The encoder on the first microphone input, set to Mic at a mid-range gain.
    auto input = w->manager->micPreChannels[0][0];
    const auto names = input->inputType()->selections();
    if (!names) return w;
    const auto mic = std::find(names->begin(), names->end(), "Mic");
    if (mic == names->end()) return w;
    input->inputType()->setSelectedIndex(static_cast<int>(mic - names->begin()));
    Run(200);
    w->gain = input->gain();
    w->gain->setValue(30);
    Run(200);
    w->manager->activeDevice = 0;
    w->manager->channelSelection[0] = w->manager->analogInputSelection[0] = 0;
    w->ready = w->gain->value().has_value();
    return w;
  }();
  return *world;
}

// An encoder report (up or down) until the LED report it brings reaches
// the remote.
void EncoderReportToLEDReport(World& w, int direction) {
  const auto before = w.remote->outputReportCount();
  w.remote->turn(direction);
  while (w.remote->outputReportCount() == before) dispatch::RunMainLoopOnce();
}

// The model's own write of the same gain, up or down.
void ModelGainWrite(World& w, int direction) { w.gain->setValue(*w.gain->value() + direction); }

// Runs one of the two, up and down in turn.
template <void (*Step)(World&, int)>
void Alternating(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.ready) {
    state.SkipWithError("the unit or its microphone input did not come up");
    return;
  }
  int direction = 1;
  for (auto _ : state) {
    Step(w, direction);
    direction = -direction;
  }
}
void BM_EncoderReportToLEDReport(benchmark::State& state) { Alternating<EncoderReportToLEDReport>(state); }
void BM_ModelGainWrite(benchmark::State& state) { Alternating<ModelGainWrite>(state); }
BENCHMARK(BM_EncoderReportToLEDReport)->Repetitions(3);
BENCHMARK(BM_ModelGainWrite)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (TheWorld().ready) {
    World& w = TheWorld();
    const benchsummary::Ratio ratio = benchsummary::InterleavedRatio(
        [&](int i) { EncoderReportToLEDReport(w, i % 2 ? -1 : 1); }, [&](int i) { ModelGainWrite(w, i % 2 ? -1 : 1); },
        31, 2000);
    char name[300];
    std::snprintf(name, sizeof name,
                  "remote report ratio: encoder report to LED report / the model's gain write, in turns "
                  "(median of 31 rounds, %.2f to %.2f)",
                  ratio.low, ratio.high);
    std::printf("\n");
    benchsummary::Report({name, ratio.median, "x", 1.5});
  }
  benchmark::Shutdown();
  // The server and the units stay up until the process ends.
  std::fflush(stdout);
  std::_Exit(0);
}
