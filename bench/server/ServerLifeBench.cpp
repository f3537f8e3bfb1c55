// The audio server as its own process, with the plug-in bundle and
// simulated units, on the real clock.
//
// IdleServer: one simulated unit and no client. Once the server has
// started up, its processor time over ten seconds (every thread, from the
// kernel's per-thread run times) as a share of one core, and its wake-ups
// (context switches) per second. Target: at most 0.5 % of one core.
//
// StopWithPendingStore/units:N: one client sets a setting of the audio
// system, which the plug-in stores a few seconds later; SIGTERM right
// after the set; the time from the signal to the end of the process.
// Target: under one second, for one unit and for two.
//
// The figures go to `make bench`'s closing table (BenchSummary.h).

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <iterator>
#include <map>

#include <cstdio>
#include <fstream>
#include <sstream>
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

// Run time (ns) and context switches of every thread of a process, by
// thread, and the process's whole CPU time in clock ticks (which keeps the
// time of threads that ended meanwhile).
struct Usage {
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> threads;  // tid -> run ns, switches
  std::uint64_t processTicks = 0;
};
Usage ReadUsage(pid_t pid) {
  Usage usage;
  const std::string proc = "/proc/" + std::to_string(pid);
  usage.processTicks = servertest::CpuTicks(pid);
  const std::string tasks = proc + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return usage;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + entry->d_name;
    std::ifstream sched(task + "/schedstat");
    std::uint64_t run = 0;
    sched >> run;
    std::uint64_t switches = 0;
    std::ifstream status(task + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        switches += std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
    }
    usage.threads[entry->d_name] = {run, switches};
  }
  ::closedir(dir);
  return usage;
}

// What the process used between two readings: per thread where a thread
// lived through both (new threads count whole), and never less than the
// process's own tick count says (a thread that ended took its time along).
std::pair<double, double> UsedBetween(const Usage& before, const Usage& after) {
  std::uint64_t run = 0, switches = 0;
  for (const auto& [tid, now] : after.threads) {
    auto was = before.threads.find(tid);
    const std::uint64_t run0 = was == before.threads.end() ? 0 : was->second.first;
    const std::uint64_t sw0 = was == before.threads.end() ? 0 : was->second.second;
    run += now.first >= run0 ? now.first - run0 : 0;
    switches += now.second >= sw0 ? now.second - sw0 : 0;
  }
  const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double ticks = after.processTicks >= before.processTicks
                           ? static_cast<double>(after.processTicks - before.processTicks) * tick
                           : 0.0;
  return {std::max(static_cast<double>(run) / 1e9, ticks), static_cast<double>(switches)};
}

double gIdlePercent = -1;
double gStopSeconds[3] = {-1, -1, -1};

void IdleServer(benchmark::State& state) {
  for (auto _ : state) {
    Server server;
    if (!server.start(1)) {
      state.SkipWithError("the server did not start");
      return;
    }
    // Matching waits two seconds, then the unit starts up and the plug-in
    // stores its first settings: the server is idle after that.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const Usage before = ReadUsage(server.process.pid());
    const std::uint64_t t0 = MonotonicNanos();
    std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSeconds));
    const Usage after = ReadUsage(server.process.pid());
    const double seconds = static_cast<double>(MonotonicNanos() - t0) / 1e9;
    const auto [cpuSeconds, switches] = UsedBetween(before, after);
    gIdlePercent = cpuSeconds / seconds * 100.0;
    state.counters["core_percent"] = gIdlePercent;
    state.counters["wakeups_per_s"] = switches / seconds;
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
  if (gIdlePercent >= 0)
    benchsummary::Report({"Idle server, one simulated unit, no client (share of one core over 10 s)", gIdlePercent, " %",
                          0.5});
  for (int units : {1, 2})
    if (gStopSeconds[units] >= 0)
      benchsummary::Report({"Stop: SIGTERM to exit with a pending store, " + std::to_string(units) +
                                (units == 1 ? " unit" : " units") + " (median)",
                            gStopSeconds[units], " s", 1.0});
  benchmark::Shutdown();
  return 0;
}
