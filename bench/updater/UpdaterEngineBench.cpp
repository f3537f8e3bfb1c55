// The pace of the update engine's image transfer through the plug-in: the
// plug-in bundle in the in-process audio server with one simulated unit, on
// the real clock, and the engine sending a 4 KiB resource image from a
// bundle of its own. Prints the wall time of the whole transfer (start,
// waits, packets, stop, final wait) over the pauses it prescribes: the
// engine's 11 ms per 256-byte packet, the plug-in's 100 ms per 64-byte unit
// packet, the plug-in's second before it asks the unit into update mode, and
// a second per status poll of the engine's waits that found no answer.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSummary.h"
#include "MarivaneIO2FirmwareUpdateController.h"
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
constexpr double kUpdateModePauseSeconds = 1.0;

struct World : benchupdater::PlugInUnit {
  std::shared_ptr<MarivaneIO2FirmwareUpdateController> engine;
};

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The engine's bundle: a catalogue naming one 4 KiB resource image.
CFBundleRef MakeBundle(const std::filesystem::path& dir) {
  const auto resources = dir / "Updater.app" / "Contents" / "Resources";
  std::filesystem::create_directories(resources);
  WriteFile(dir / "Updater.app" / "Contents" / "Info.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
            "<string>com.marivane.bench.updater</string></dict></plist>");
  WriteFile(resources / "Kesto2TUpdateVersionInfo.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Main</key><dict><key>Resource</key><dict>"
            "<key>version</key><dict><key>major</key><string>2</string><key>minor</key><string>1</string>"
            "<key>build</key><string>0</string></dict><key>filename</key><string>Bench_Resource.bin</string>"
            "</dict></dict></dict></plist>");
  const auto image =
      sim::MakeFirmwareImage({2, 2, 1, 0}, std::vector<std::uint8_t>(kImageSize - sim::kFirmwareImageHeaderSize, 0x5A));
  WriteFile(resources / "Bench_Resource.bin", std::string(image.begin(), image.end()));
  const std::string path = (dir / "Updater.app").string();
  CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.data()),
                                                         static_cast<CFIndex>(path.size()), true);
  CFBundleRef bundle = CFBundleCreate(nullptr, url);
  CFRelease(url);
  return bundle;
}

World& TheWorld() {
  static World* world = [] {
    auto* w = new World;
    benchupdater::Start(w, "bench-engine-");
    if (!w->device) return w;
    CFBundleRef bundle = MakeBundle(w->dir);
    if (!bundle) return w;
    w->engine = MarivaneIO2FirmwareUpdateController::create(bundle);
    CFRelease(bundle);
    w->engine->setDevice(w->device);
    w->engine->setVersionsToUpdate({{MarivaneIO2FirmwareType::Main, MarivaneIO2FirmwareSubType::Resource}});
    if (!w->device->setUpdatesBegin()) w->engine.reset();
    return w;
  }();
  return *world;
}

double PrescribedSeconds(int unsuccessfulPolls) {
  const double packets = static_cast<double>(kImageSize / kPacketSize);
  const double unitPackets = static_cast<double>(kImageSize / kUnitPacketSize);
  return packets * kEnginePauseSeconds + unitPackets * kUnitPacketPauseSeconds + kUpdateModePauseSeconds +
         unsuccessfulPolls;
}

std::vector<double> ratios;

void BM_UpdaterEngineTransfer(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.engine) {
    state.SkipWithError("the unit did not come up");
    return;
  }
  for (auto _ : state) {
    const int pollsBefore = w.engine->unsuccessfulStatusPolls();
    const auto start = Clock::now();
    w.engine->updateFPGAImage(MarivaneIO2FirmwareType::Main, MarivaneIO2FirmwareSubType::Resource);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const int polls = w.engine->unsuccessfulStatusPolls() - pollsBefore;
    state.SetIterationTime(seconds);
    ratios.push_back(seconds / PrescribedSeconds(polls));
    state.counters["polls"] = polls;
  }
  state.counters["pacing"] = ratios.empty() ? 0 : ratios.back();
}
BENCHMARK(BM_UpdaterEngineTransfer)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchsummary::RunBenchmarks(argc, argv);
  if (!ratios.empty()) {
    std::sort(ratios.begin(), ratios.end());
    const double median = ratios[ratios.size() / 2];
    std::printf("engine transfer pacing ratio: %.3f\n", median);
    std::printf("(wall time of the engine's 4 KiB image transfer / the pauses it prescribes: median of %zu "
                "transfers, %.3f to %.3f)\n",
                ratios.size(), ratios.front(), ratios.back());
    benchsummary::Report({"engine transfer pacing ratio", median, "", 1.1, true, 3});
  }
  std::fflush(stdout);
  // The server and the unit stay up until the process ends.
  std::_Exit(0);
}
