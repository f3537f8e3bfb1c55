// The IO cycle's copies for a two-unit system, beside a plain memcpy of the
// same bytes over the same rings, timed in turn within one run: once with
// the default routing (a few large blocks) and once with every stereo pair
// routed on its own. The lists come from the routing manager and are
// turned into bytes as the audio system does it, and the cycle keeps a
// copy plan per direction from one cycle to the next, as the audio system
// does.
//
// Each benchmark takes the host's channel count and the cycle's frame
// count as its arguments (half of the channels on each unit). The headline
// figures are 64 channels at 512 frames; a scaling table covers 16, 64 and
// 128 channels at 64, 512 and 4096 frames. The cycle and the memcpy run in
// alternating batches of the same size; each side keeps its fastest batch,
// so that a busy machine, which preempts both sides alike, does not move
// the ratio. Counters: cycle_ns and memcpy_ns per cycle, ratio.
//
// A second baseline copies the rings' whole rows instead (rows_ns,
// rows_ratio): a unit's ring frame also holds channels the cycle does not
// move (the mixers' software returns, and the gap between the module
// slots), so the cycle touches more memory than the bytes it copies -- at
// 16 host channels twice as much. Where the copies are bound by memory
// bandwidth (a busy machine, large cycles) the cycle cannot come closer to
// memcpy than that; rows_ratio shows what the copy code adds beyond it.
//
// `make bench`'s closing table (BenchSummary.h) takes the worst cell of the
// whole grid for each routing.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchSummary.h"
#include "ZelnarAudioDevice.h"
#include "ZelnarIOBlockCopy.h"
#include "ZelnarIORoutingManager.h"

namespace {

constexpr AudioObjectID kSystem = 4;
constexpr AudioObjectID kUnitA = 0x01000000;
constexpr AudioObjectID kUnitB = 0x02000000;
constexpr UInt32 kRing = 8192;
constexpr UInt32 kHeadlineChannels = 64;
constexpr UInt32 kHeadlineFrames = 512;
constexpr double kTarget = 1.5;

// A unit with `channels` software inputs and outputs: two module slots of
// channels/4 pairs each at the start of the record ring, four channels
// apart, and after its playback channels the four mixers' software
// returns, so both rings hold channels + 8 channels.
class Unit : public ZelnarAudioDevice {
 public:
  explicit Unit(UInt32 channels)
      : ZelnarAudioDevice(nullptr, 0, 0, 0, UnitRoleDescription{}, false), channels_(channels) {}
  UInt32 getNumberOfMixers() override { return 4; }
  UInt32 getModelSpecificSWReturnDMABufferChannelIndex(UInt32 mixer) override { return channels_ / 2 + mixer; }
  bool _assignAudioObjectIDList(const std::vector<AudioObjectID>&) override { return true; }

 private:
  UInt32 channels_;
};

std::uint64_t Nanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

struct System {
  UInt32 hostChannels, frames, unitChannels, ringChannels;
  Unit unitA, unitB;
  std::vector<SInt32> recordA, recordB, playA, playB;
  std::vector<SInt32> hostIn, hostOut;
  std::vector<unsigned char> plainOut;  // the memcpy's source of playback bytes
  std::vector<unsigned char> rowsIn, rowsOut;  // the rows' memcpy's ends
  std::vector<AudioStreamProcessingInfo> input, output;
  // Each direction's plan, kept from cycle to cycle as the plug-in keeps it.
  std::unique_ptr<zelnar_io::CyclePlan> inputPlan = std::make_unique<zelnar_io::CyclePlan>(),
                                        outputPlan = std::make_unique<zelnar_io::CyclePlan>();
  std::size_t inputBytes = 0, outputBytes = 0;  // bytes one cycle copies in each direction
  UInt64 sampleTime = 0;

  // The ring channel (1-based) of a unit's software input channel.
  UInt32 ringInput(UInt32 channel) const { return channel <= unitChannels / 2 ? channel : channel + 4; }

  System(UInt32 channels, UInt32 cycleFrames, bool stereoPairs)
      : hostChannels(channels),
        frames(cycleFrames),
        unitChannels(channels / 2),
        ringChannels(channels / 2 + 8),
        unitA(channels / 2),
        unitB(channels / 2) {
    recordA.assign(std::size_t(kRing) * ringChannels, 1);
    recordB.assign(std::size_t(kRing) * ringChannels, 2);
    playA.assign(std::size_t(kRing) * ringChannels, 0);
    playB.assign(std::size_t(kRing) * ringChannels, 0);
    hostIn.assign(std::size_t(frames) * hostChannels, 0);
    hostOut.assign(std::size_t(frames) * hostChannels, 3);

    ZelnarIORoutingManager manager(5);
    manager.initializeWithSystemAudioObjectID(kSystem);
    manager.updateActiveRoutingDeviceList({kUnitA, kUnitB});
    manager.registerDeviceInfo(ZelnarAudioDeviceInfo(kUnitA, "A", unitChannels, unitChannels, &unitA));
    manager.registerDeviceInfo(ZelnarAudioDeviceInfo(kUnitB, "B", unitChannels, unitChannels, &unitB));
    manager.updateSizeOfSoftwareInputRoutingGrid(hostChannels);
    manager.updateSizeOfSoftwareOutputRoutingGrid(hostChannels);
    const UInt32 unitPairs = unitChannels / 2;
    for (UInt32 pair = 0; pair < hostChannels / 2; ++pair) {
      const AudioObjectID unit = pair < unitPairs ? kUnitA : kUnitB;
      const UInt32 j = pair % unitPairs;
      // Default: pair j of the unit; stereo pairs: the unit's pairs in
      // reverse, so that no two of them join into one block.
      const UInt32 unitPair = stereoPairs ? unitPairs - 1 - j : j;
      const UInt32 hostPair = (pair < unitPairs ? 0 : unitPairs) + unitPair;
      for (UInt32 k = 1; k <= 2; ++k) {
        manager.updateRouting({kSystem, 2 * pair + k, true}, {unit, ringInput(2 * unitPair + k), true});
        manager.updateRouting({unit, 2 * j + k, false}, {kSystem, 2 * hostPair + k, false});
      }
    }
    std::map<AudioObjectID, std::pair<void*, void*>> rings{{kUnitA, {recordA.data(), playA.data()}},
                                                           {kUnitB, {recordB.data(), playB.data()}}};
    auto prepare = [&](bool in, std::vector<AudioStreamProcessingInfo>& list, std::size_t& bytes) {
      manager.getAudioStreamProcessingInfoList(in, nullptr, &list);
      for (auto& e : list) {
        e.mRingBuffer = in ? rings[e.mAudioObjectID].first : rings[e.mAudioObjectID].second;
        e.mBytesPerUnitFrame = 4 * ringChannels;
        e.mSourceChannelOffset *= 4;
        e.mDestinationChannelOffset *= 4;
        e.mNumberChannels *= 4;
        bytes += std::size_t(e.mNumberChannels) * frames;
      }
    };
    prepare(true, input, inputBytes);
    prepare(false, output, outputBytes);
    plainOut.assign(outputBytes, 5);
    rowsIn.assign(2 * std::size_t(frames) * ringChannels * 4, 0);
    rowsOut.assign(2 * std::size_t(frames) * ringChannels * 4, 5);
  }

  void cycle() {
    zelnar_io::CopyCycle(input.data(), static_cast<UInt32>(input.size()), true, sampleTime, frames, kRing,
                         hostIn.data(), 4 * hostChannels, *inputPlan);
    zelnar_io::CopyCycle(output.data(), static_cast<UInt32>(output.size()), false, sampleTime, frames, kRing,
                         hostOut.data(), 4 * hostChannels, *outputPlan);
    sampleTime += frames;
  }

  // The same bytes with plain memcpy calls between the same memory: the
  // rings' regions of the cycle (contiguous, half from each unit) and the
  // host's buffers, advancing through the rings as the cycles do.
  void plain() {
    const std::size_t position = sampleTime % kRing;
    // Contiguous runs of the ring never pass its end: the wrap is the
    // cycle's own cost, not the memcpy's.
    const std::size_t start = position * ringChannels * 4 + inputBytes / 2 > recordA.size() * 4 ? 0 : position;
    auto* in = reinterpret_cast<unsigned char*>(hostIn.data());
    std::memcpy(in, recordA.data() + start * ringChannels, inputBytes / 2);
    std::memcpy(in + inputBytes / 2, recordB.data() + start * ringChannels, inputBytes - inputBytes / 2);
    std::memcpy(playA.data() + start * ringChannels, plainOut.data(), outputBytes / 2);
    std::memcpy(playB.data() + start * ringChannels, plainOut.data() + outputBytes / 2,
                outputBytes - outputBytes / 2);
    sampleTime += frames;
  }

  // The rings' whole rows of the cycle (every channel of each ring frame)
  // to and from buffers of the same size.
  void rows() {
    const std::size_t position = sampleTime % kRing;
    const std::size_t start = position + frames > kRing ? 0 : position;
    const std::size_t rowBytes = std::size_t(frames) * ringChannels * 4;
    std::memcpy(rowsIn.data(), recordA.data() + start * ringChannels, rowBytes);
    std::memcpy(rowsIn.data() + rowBytes, recordB.data() + start * ringChannels, rowBytes);
    std::memcpy(playA.data() + start * ringChannels, rowsOut.data(), rowBytes);
    std::memcpy(playB.data() + start * ringChannels, rowsOut.data() + rowBytes, rowBytes);
    sampleTime += frames;
  }
};

void IOCycle(benchmark::State& state, bool stereoPairs) {
  const auto channels = static_cast<UInt32>(state.range(0));
  const auto frames = static_cast<UInt32>(state.range(1));
  System system(channels, frames, stereoPairs);
  const std::size_t bytes = system.inputBytes + system.outputBytes;
  // Batches of at least 256 KB, so that reading the clock costs nothing
  // beside them.
  const std::size_t batch = std::max<std::size_t>(1, (256u << 10) / std::max<std::size_t>(bytes, 1));
  // The three sides take turns, each round starting with the next one.
  double fastest[3] = {1e300, 1e300, 1e300};  // cycle, memcpy, rows
  int first = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      const int side = (first + k) % 3;
      const std::uint64_t t0 = Nanos();
      for (std::size_t i = 0; i < batch; ++i) {
        if (side == 0)
          system.cycle();
        else if (side == 1)
          system.plain();
        else
          system.rows();
        benchmark::ClobberMemory();
      }
      const double perCycle = static_cast<double>(Nanos() - t0) / static_cast<double>(batch);
      fastest[side] = std::min(fastest[side], perCycle);
    }
    first = (first + 1) % 3;
  }
  const double fastestCycle = fastest[0], fastestPlain = fastest[1], fastestRows = fastest[2];
  state.counters["blocks"] = static_cast<double>(system.input.size() + system.output.size());
  state.counters["cycle_ns"] = fastestCycle;
  state.counters["memcpy_ns"] = fastestPlain;
  state.counters["rows_ns"] = fastestRows;
  state.counters["ratio"] = fastestPlain > 0 ? fastestCycle / fastestPlain : 0;
  state.counters["rows_ratio"] = fastestRows > 0 ? fastestCycle / fastestRows : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch * bytes * 2));
}

void Headline(benchmark::internal::Benchmark* b) {
  b->ArgNames({"channels", "frames"})->Args({kHeadlineChannels, kHeadlineFrames})->MinTime(1.0);
}
void Scaling(benchmark::internal::Benchmark* b) {
  b->ArgNames({"channels", "frames"});
  for (int channels : {16, 64, 128})
    for (int frames : {64, 512, 4096})
      if (channels != static_cast<int>(kHeadlineChannels) || frames != static_cast<int>(kHeadlineFrames))
        b->Args({channels, frames});
  b->MinTime(0.2);
}
BENCHMARK_CAPTURE(IOCycle, default_routing, false)->Apply(Headline);
BENCHMARK_CAPTURE(IOCycle, stereo_pairs, true)->Apply(Headline);
BENCHMARK_CAPTURE(IOCycle, default_routing, false)->Apply(Scaling);
BENCHMARK_CAPTURE(IOCycle, stereo_pairs, true)->Apply(Scaling);

// Keeps the console output and each run's ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      auto it = run.counters.find("ratio");
      auto rowsIt = run.counters.find("rows_ratio");
      if (it == run.counters.end() || rowsIt == run.counters.end()) continue;
      // "IOCycle/default_routing/channels:64/frames:512/min_time:1.000"
      const std::string& name = run.run_name.function_name;
      const std::string routing = name.substr(name.find('/') + 1);
      const std::string args = run.run_name.args;  // "channels:64/frames:512"
      unsigned channels = 0, frames = 0;
      std::sscanf(args.c_str(), "channels:%u/frames:%u", &channels, &frames);
      ratios[routing][{channels, frames}] = it->second.value;
      rowRatios[routing][{channels, frames}] = rowsIt->second.value;
    }
  }
  using Table = std::map<std::pair<unsigned, unsigned>, double>;
  std::map<std::string, Table> ratios, rowRatios;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(benchsummary::ConsoleOptions());
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto print = [](const char* title, const std::map<std::string, RatioReporter::Table>& tables) {
    std::printf("\n%s (fastest batch of each, %u-frame ring, two units):\n", title, kRing);
    for (const auto& [routing, table] : tables) {
      std::printf("  %s\n  %10s", routing.c_str(), "channels");
      for (unsigned frames : {64u, 512u, 4096u}) std::printf("  %6u fr", frames);
      std::printf("\n");
      for (unsigned channels : {16u, 64u, 128u}) {
        std::printf("  %10u", channels);
        for (unsigned frames : {64u, 512u, 4096u}) {
          auto it = table.find({channels, frames});
          if (it == table.end())
            std::printf("  %9s", "-");
          else
            std::printf("  %8.2fx", it->second);
        }
        std::printf("\n");
      }
    }
  };
  print("IO cycle / memcpy of the same bytes", reporter.ratios);
  print("IO cycle / memcpy of the rings' whole rows", reporter.rowRatios);
  // The summary: the worst cell of the grid for each routing.
  for (const char* routing : {"default_routing", "stereo_pairs"}) {
    auto table = reporter.ratios.find(routing);
    if (table == reporter.ratios.end() || table->second.empty()) continue;
    auto worst = std::max_element(table->second.begin(), table->second.end(),
                                  [](const auto& a, const auto& b) { return a.second < b.second; });
    const double rows = reporter.rowRatios[routing][worst->first];
    char name[200];
    std::snprintf(name, sizeof name,
                  "IO cycle / memcpy, %s, worst of %zu cells (%u ch x %u frames; %.2fx the rows' memcpy)",
                  std::string(routing) == "stereo_pairs" ? "every stereo pair alone" : "default routing",
                  table->second.size(), worst->first.first, worst->first.second, rows);
    benchsummary::Report({name, worst->second, "x", kTarget});
  }
  benchmark::Shutdown();
  return 0;
}
