// The IO cycle's copies for a two-unit system with 64 software inputs and
// 64 software outputs at 512 frames: once with the default routing (eight
// blocks) and once with every stereo pair routed on its own, each beside a
// plain memcpy of the same bytes. The lists come from the routing manager
// and are turned into bytes as the audio system does it. Prints the ratios.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ZelnarAudioDevice.h"
#include "ZelnarIOBlockCopy.h"
#include "ZelnarIORoutingManager.h"

namespace {

constexpr AudioObjectID kSystem = 4;
constexpr AudioObjectID kUnitA = 0x01000000;
constexpr AudioObjectID kUnitB = 0x02000000;
constexpr UInt32 kFrames = 512;
constexpr UInt32 kRing = 8192;
constexpr UInt32 kHostChannels = 64;
// Each unit: two 16-channel module slots at ring channels 1-16 and 21-36
// of a 40-channel record ring; 32 playback channels, then the four
// software returns at ring channels 33-40.
constexpr UInt32 kUnitInputs = 40;
constexpr UInt32 kUnitOutputs = 40;

class Unit : public ZelnarAudioDevice {
 public:
  Unit() : ZelnarAudioDevice(nullptr, 0, 0, 0, UnitRoleDescription{}, false) {}
  UInt32 getNumberOfMixers() override { return 4; }
  UInt32 getModelSpecificSWReturnDMABufferChannelIndex(UInt32 mixer) override { return 16 + mixer; }
  bool _assignAudioObjectIDList(const std::vector<AudioObjectID>&) override { return true; }
};

// The ring channel (1-based) of a unit's software input channel (1-32).
UInt32 RingInput(UInt32 channel) { return channel <= 16 ? channel : channel + 4; }

struct System {
  Unit unitA, unitB;
  std::vector<SInt32> recordA, recordB, playA, playB;
  std::vector<SInt32> hostIn, hostOut;
  std::vector<AudioStreamProcessingInfo> input, output;
  std::size_t bytes = 0;  // bytes one cycle copies in both directions
  std::size_t inputBytes = 0, outputBytes = 0;

  explicit System(bool stereoPairs) {
    recordA.assign(std::size_t(kRing) * kUnitInputs, 1);
    recordB.assign(std::size_t(kRing) * kUnitInputs, 2);
    playA.assign(std::size_t(kRing) * kUnitOutputs, 0);
    playB.assign(std::size_t(kRing) * kUnitOutputs, 0);
    hostIn.assign(std::size_t(kFrames) * kHostChannels, 0);
    hostOut.assign(std::size_t(kFrames) * kHostChannels, 3);

    ZelnarIORoutingManager manager(5);
    manager.initializeWithSystemAudioObjectID(kSystem);
    manager.updateActiveRoutingDeviceList({kUnitA, kUnitB});
    manager.registerDeviceInfo(ZelnarAudioDeviceInfo(kUnitA, "A", 32, 32, &unitA));
    manager.registerDeviceInfo(ZelnarAudioDeviceInfo(kUnitB, "B", 32, 32, &unitB));
    manager.updateSizeOfSoftwareInputRoutingGrid(kHostChannels);
    manager.updateSizeOfSoftwareOutputRoutingGrid(kHostChannels);
    for (UInt32 pair = 0; pair < 32; ++pair) {
      const AudioObjectID unit = pair < 16 ? kUnitA : kUnitB;
      const UInt32 j = pair % 16;
      // Default: pair j of the unit; stereo pairs: the unit's pairs in
      // reverse, so that no two of them join into one block.
      const UInt32 unitPair = stereoPairs ? 15 - j : j;
      for (UInt32 k = 1; k <= 2; ++k) {
        manager.updateRouting({kSystem, 2 * pair + k, true}, {unit, RingInput(2 * unitPair + k), true});
        const UInt32 hostPair = (pair < 16 ? 0 : 16) + unitPair;
        manager.updateRouting({unit, 2 * j + k, false}, {kSystem, 2 * hostPair + k, false});
      }
    }
    std::map<AudioObjectID, std::pair<void*, void*>> rings{{kUnitA, {recordA.data(), playA.data()}},
                                                           {kUnitB, {recordB.data(), playB.data()}}};
    auto prepare = [&](bool in, std::vector<AudioStreamProcessingInfo>& list) {
      manager.getAudioStreamProcessingInfoList(in, nullptr, &list);
      for (auto& e : list) {
        e.mRingBuffer = in ? rings[e.mAudioObjectID].first : rings[e.mAudioObjectID].second;
        e.mBytesPerUnitFrame = 4 * (in ? kUnitInputs : kUnitOutputs);
        e.mSourceChannelOffset *= 4;
        e.mDestinationChannelOffset *= 4;
        e.mNumberChannels *= 4;
        (in ? inputBytes : outputBytes) += std::size_t(e.mNumberChannels) * kFrames;
        bytes += std::size_t(e.mNumberChannels) * kFrames;
      }
    };
    prepare(true, input);
    prepare(false, output);
  }

  void cycle(UInt64 sampleTime) {
    zelnar_io::CopyCycle(input.data(), static_cast<UInt32>(input.size()), true, sampleTime, kFrames, kRing,
                         hostIn.data(), 4 * kHostChannels);
    zelnar_io::CopyCycle(output.data(), static_cast<UInt32>(output.size()), false, sampleTime, kFrames, kRing,
                         hostOut.data(), 4 * kHostChannels);
  }
};

void Cycle(benchmark::State& state, bool stereoPairs) {
  System system(stereoPairs);
  UInt64 sampleTime = 0;
  for (auto _ : state) {
    system.cycle(sampleTime);
    benchmark::ClobberMemory();
    sampleTime += kFrames;
  }
  state.counters["blocks"] = static_cast<double>(system.input.size() + system.output.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * system.bytes));
}

// The same bytes with plain memcpy calls, between the same memory: the
// rings' regions of the cycle (contiguous, half from each unit) and host
// buffers, advancing through the rings as the cycles do.
void Memcpy(benchmark::State& state, bool stereoPairs) {
  System system(stereoPairs);
  std::vector<unsigned char> hostOut(system.outputBytes, 5);
  UInt64 sampleTime = 0;
  for (auto _ : state) {
    const std::size_t position = sampleTime % kRing;
    auto* in = reinterpret_cast<unsigned char*>(system.hostIn.data());
    std::memcpy(in, system.recordA.data() + position * kUnitInputs, system.inputBytes / 2);
    std::memcpy(in + system.inputBytes / 2, system.recordB.data() + position * kUnitInputs, system.inputBytes / 2);
    std::memcpy(system.playA.data() + position * kUnitOutputs, hostOut.data(), system.outputBytes / 2);
    std::memcpy(system.playB.data() + position * kUnitOutputs, hostOut.data() + system.outputBytes / 2,
                system.outputBytes / 2);
    benchmark::ClobberMemory();
    sampleTime += kFrames;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * system.bytes));
}

// Each side runs several times and keeps its fastest run: a busy machine
// preempts both sides alike, and the fastest runs compare the copies
// themselves.
double Fastest(const std::vector<double>& times) {
  return times.empty() ? 0.0 : *std::min_element(times.begin(), times.end());
}
#define IO_CYCLE_BENCH(function, routing, pairs)                                     \
  BENCHMARK_CAPTURE(function, routing, pairs)                                       \
      ->Repetitions(9)                                                              \
      ->DisplayAggregatesOnly(true)                                                 \
      ->ComputeStatistics("fastest", Fastest)
IO_CYCLE_BENCH(Cycle, default_routing, false);
IO_CYCLE_BENCH(Memcpy, default_routing, false);
IO_CYCLE_BENCH(Cycle, stereo_pairs, true);
IO_CYCLE_BENCH(Memcpy, stereo_pairs, true);

// Keeps the console output and the fastest time per iteration of each
// side, in processor time.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const bool fastest = run.run_type == Run::RT_Aggregate && run.aggregate_name == "fastest";
      if (!fastest && run.run_type != Run::RT_Iteration) continue;
      auto [it, added] = times.emplace(run.run_name.function_name, run.GetAdjustedCPUTime());
      if (!added && run.GetAdjustedCPUTime() < it->second) it->second = run.GetAdjustedCPUTime();
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  for (const char* routing : {"default_routing", "stereo_pairs"}) {
    auto cycle = reporter.times.find(std::string("Cycle/") + routing);
    auto plain = reporter.times.find(std::string("Memcpy/") + routing);
    if (cycle != reporter.times.end() && plain != reporter.times.end() && plain->second > 0)
      std::printf("IO cycle / memcpy, %s: %.2fx (target <= 1.5x)\n", routing, cycle->second / plain->second);
  }
  benchmark::Shutdown();
  return 0;
}
