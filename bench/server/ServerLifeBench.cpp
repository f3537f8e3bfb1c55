// The audio server as its own process, with the plug-in bundle and
// simulated units, on the real clock.
//
// IdleServer: one simulated unit and no client. Once the server has
// started up, its processor time over ten seconds (every thread, from the
// kernel's per-thread run times at nanosecond resolution, not clock ticks)
// as a share of one core, and its wake-ups (context switches) per second.
// Target: at most 0.1 % of one core.
//
// StopWithPendingStore/units:N: one client sets a setting of the audio
// system, which the plug-in stores a few seconds later; SIGTERM right
// after the set; the time from the signal to the end of the process.
// Target: under one second, for one unit and for two.
//
// The figures go to `make bench`'s closing table (BenchSummary.h).

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "BenchSummary.h"
#include "ServerProcess.h"
#include "cf/CoreFoundation.h"
#include "hal/AudioHardware.h"
#include "hal/SocketTransport.h"
#include "tolvierSharedUtilities.h"

namespace {

constexpr double kIdleSeconds = 10.0;

std::uint64_t MonotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// A server with its own socket, state and simulated driver directories.
struct Server {
  std::string dir = servertest::MakeTempDir("mas-life-");
  std::string socketPath = dir + "/s.sock";
  servertest::ServerProcess process;
  bool start(int units) {
    ::setenv("MARIVANE_EXTENSIONS_DIR", (dir + "/extensions").c_str(), 1);
    std::vector<std::string> args{"--socket", socketPath, "--plugins", PLUGIN_DIR, "--state-dir", dir + "/state"};
    for (int i = 0; i < units; ++i) {
      args.push_back("--unit");
      args.push_back("slot1=1,slot2=5,chain=" + std::to_string(i));
    }
    return process.start(SERVER_EXECUTABLE, args);
  }
  ~Server() {
    process.kill(SIGKILL);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

double gIdlePercent = -1;
double gSettledSeconds = -1;
double gStopSeconds[3] = {-1, -1, -1};

void IdleServer(benchmark::State& state) {
  for (auto _ : state) {
    Server server;
    if (!server.start(1)) {
      state.SkipWithError("the server did not start");
      return;
    }
    // Matching waits two seconds, then the unit starts up, the plug-in
    // stores its first settings and the threads of the start-up end. The
    // measurement starts once that has settled: no thread ended and under a
    // millisecond of run time in two seconds (from 5 s after the start, at
    // most until 30 s).
    const std::uint64_t started = MonotonicNanos();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    for (int quiet = 0; quiet < 2 && MonotonicNanos() - started < 30'000'000'000ull;) {
      benchsummary::ProcessCpu settling(server.process.pid());
      std::this_thread::sleep_for(std::chrono::seconds(1));
      settling.poll();
      quiet = settling.endedThreads() == 0 && settling.runNanos() < 500'000 ? quiet + 1 : 0;
    }
    gSettledSeconds = static_cast<double>(MonotonicNanos() - started) / 1e9;
    benchsummary::ProcessCpu cpu(server.process.pid());
    const std::uint64_t t0 = MonotonicNanos();
    while (MonotonicNanos() - t0 < static_cast<std::uint64_t>(kIdleSeconds * 1e9)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      cpu.poll();
    }
    const double seconds = static_cast<double>(MonotonicNanos() - t0) / 1e9;
    gIdlePercent = static_cast<double>(cpu.runNanos()) / 1e9 / seconds * 100.0;
    state.counters["core_percent"] = gIdlePercent;
    state.counters["wakeups_per_s"] = static_cast<double>(cpu.switches()) / seconds;
    state.counters["ended_threads"] = cpu.endedThreads();
  }
}
BENCHMARK(IdleServer)->Unit(benchmark::kSecond)->Iterations(1);

// The system device: the device that takes the audio system's setting.
bool SetPendingSetting(hal::SocketTransport& transport) {
  const AudioObjectPropertyAddress devices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
  const AudioObjectPropertyAddress autoLaunch{FourCC("AEac"), kAudioObjectPropertyScopeGlobal, 0};
  for (int attempt = 0; attempt < 400; ++attempt) {
    AudioObjectID ids[16];
    UInt32 size = sizeof ids;
    if (transport.getPropertyData(kAudioObjectSystemObject, devices, 0, nullptr, &size, ids) == 0) {
      for (UInt32 i = 0; i < size / sizeof(AudioObjectID); ++i) {
        // Toggled from what it holds, so that the set is a change.
        CFTypeRef current = nullptr;
        UInt32 currentSize = sizeof current;
        UInt32 value = 1;
        if (transport.getPropertyData(ids[i], autoLaunch, 0, nullptr, &currentSize, &current) != 0 || !current)
          continue;
        UInt32 length = 0;
        if (readDataFromCFPropertyList(&current, &value, sizeof value, &length)) value = value ? 0 : 1;
        CFRelease(current);
        CFPropertyListRef envelope = nullptr;
        if (!writeDataToCFPropertyList(&envelope, &value, sizeof value)) return false;
        const OSStatus status = transport.setPropertyData(ids[i], autoLaunch, 0, nullptr, sizeof envelope, &envelope);
        CFRelease(envelope);
        if (status == 0) return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void StopWithPendingStore(benchmark::State& state) {
  const int units = static_cast<int>(state.range(0));
  std::vector<double> times;
  for (auto _ : state) {
    Server server;
    if (!server.start(units)) {
      state.SkipWithError("the server did not start");
      return;
    }
    {
      hal::SocketTransport transport(server.socketPath);
      if (!SetPendingSetting(transport)) {
        state.SkipWithError("the audio system did not take its setting");
        return;
      }
    }
    const std::uint64_t t0 = MonotonicNanos();
    ::kill(server.process.pid(), SIGTERM);
    int status = 0;
    ::waitpid(server.process.pid(), &status, 0);
    times.push_back(static_cast<double>(MonotonicNanos() - t0) / 1e9);
    server.process.kill(SIGKILL);  // reaps nothing more; joins the log reader
  }
  std::sort(times.begin(), times.end());
  if (!times.empty()) {
    gStopSeconds[units] = times[times.size() / 2];
    state.counters["median_s"] = times[times.size() / 2];
    state.counters["worst_s"] = times.back();
  }
}
BENCHMARK(StopWithPendingStore)->ArgName("units")->Arg(1)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchsummary::RunBenchmarks(argc, argv);
  if (gIdlePercent >= 0) {
    char name[300];
    std::snprintf(name, sizeof name,
                  "Idle server, one simulated unit, no client (share of one core over 10 s from %.0f s after the "
                  "start, once the start-up had settled; per-thread run time)",
                  gSettledSeconds);
    benchsummary::Report({name, gIdlePercent, " %", 0.1, true, 3});
  }
  for (int units : {1, 2})
    if (gStopSeconds[units] >= 0)
      benchsummary::Report({"Stop: SIGTERM to exit with a pending store, " + std::to_string(units) +
                                (units == 1 ? " unit" : " units") + " (median)",
                            gStopSeconds[units], " s", 1.0});
  benchmark::Shutdown();
  return 0;
}
