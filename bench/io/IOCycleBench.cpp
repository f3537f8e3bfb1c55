// The IO cycle's copies for a two-unit system, beside a plain memcpy of the
// same bytes over the same rings, timed in turn within one run: once with
// the default routing (a few large blocks) and once with every stereo pair
// routed on its own. The lists come from the routing manager and are
// turned into bytes as the audio system does it.
//
// Each benchmark takes the host's channel count and the cycle's frame
// count as its arguments (half of the channels on each unit). The headline
// figures are 64 channels at 512 frames; a scaling table covers 16, 64 and
// 128 channels at 64, 512 and 4096 frames. The cycle and the memcpy run in
// alternating batches of the same size; each side keeps its fastest batch,
// so that a busy machine, which preempts both sides alike, does not move
// the ratio. Counters: cycle_ns and memcpy_ns per cycle, ratio.
//
// The headline ratios go to `make bench`'s closing table (BenchSummary.h).

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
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
  std::vector<AudioStreamProcessingInfo> input, output;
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
  }

  void cycle() {
    zelnar_io::CopyCycle(input.data(), static_cast<UInt32>(input.size()), true, sampleTime, frames, kRing,
                         hostIn.data(), 4 * hostChannels);
    zelnar_io::CopyCycle(output.data(), static_cast<UInt32>(output.size()), false, sampleTime, frames, kRing,
                         hostOut.data(), 4 * hostChannels);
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
};

void IOCycle(benchmark::State& state, bool stereoPairs) {
  const auto channels = static_cast<UInt32>(state.range(0));
  const auto frames = static_cast<UInt32>(state.range(1));
  System system(channels, frames, stereoPairs);
  const std::size_t bytes = system.inputBytes + system.outputBytes;
  // Batches of at least 256 KB, so that reading the clock costs nothing
  // beside them.
  const std::size_t batch = std::max<std::size_t>(1, (256u << 10) / std::max<std::size_t>(bytes, 1));
  double fastestCycle = 1e300, fastestPlain = 1e300;
  bool cycleFirst = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const bool cycle = (side == 0) == cycleFirst;
      const std::uint64_t t0 = Nanos();
      for (std::size_t i = 0; i < batch; ++i) {
        if (cycle)
          system.cycle();
        else
          system.plain();
        benchmark::ClobberMemory();
      }
      const double perCycle = static_cast<double>(Nanos() - t0) / static_cast<double>(batch);
      double& fastest = cycle ? fastestCycle : fastestPlain;
      fastest = std::min(fastest, perCycle);
    }
    cycleFirst = !cycleFirst;
  }
  state.counters["blocks"] = static_cast<double>(system.input.size() + system.output.size());
  state.counters["cycle_ns"] = fastestCycle;
  state.counters["memcpy_ns"] = fastestPlain;
  state.counters["ratio"] = fastestPlain > 0 ? fastestCycle / fastestPlain : 0;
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
      if (it == run.counters.end()) continue;
      // "IOCycle/default_routing/channels:64/frames:512/min_time:1.000"
      const std::string& name = run.run_name.function_name;
      const std::string routing = name.substr(name.find('/') + 1);
      const std::string args = run.run_name.args;  // "channels:64/frames:512"
      unsigned channels = 0, frames = 0;
      std::sscanf(args.c_str(), "channels:%u/frames:%u", &channels, &frames);
      ratios[routing][{channels, frames}] = it->second.value;
    }
  }
  std::map<std::string, std::map<std::pair<unsigned, unsigned>, double>> ratios;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(benchsummary::ConsoleOptions());
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nIO cycle / memcpy (fastest batch of each, %u-frame ring, two units):\n", kRing);
  for (const auto& [routing, table] : reporter.ratios) {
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
  for (const char* routing : {"default_routing", "stereo_pairs"}) {
    auto table = reporter.ratios.find(routing);
    if (table == reporter.ratios.end()) continue;
    auto it = table->second.find({kHeadlineChannels, kHeadlineFrames});
    if (it == table->second.end()) continue;
    const std::string name = std::string("IO cycle, ") +
                             (std::string(routing) == "stereo_pairs" ? "every stereo pair alone" : "default routing") +
                             " (64+64 ch, 512 frames)";
    benchsummary::Report({name, it->second, "x", kTarget});
  }
  benchmark::Shutdown();
  return 0;
}
