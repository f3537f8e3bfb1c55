// The audio server's cost of running IO for one client, on the real clock:
// the server process with the plug-in bundle and one or two simulated
// units, and one client process (bench_idle_io_client) whose IO proc does
// nothing, at 44.1 kHz and 512 frames (about 86 cycles a second).
//
// IdleClient/units:N: once the client's proc runs, three windows of a few
// seconds each; in each, the server's processor time (every thread, from
// the kernel's per-thread run times, nanosecond resolution) as a share of
// one core and per IO cycle (the proc's calls in the window), and its
// context switches per cycle, and the client's. Beside it, the cycle's copy cost: a plain
// memcpy of the bytes one cycle moves each way (the device's input and
// output channels x frames x 4 bytes) between buffers far larger than the
// caches, as the server's cycle finds its rings after 11.6 ms of other
// work; and the floor this machine puts under any design with one wake-up
// per cycle: a thread of this process that does nothing but wait on a
// condition variable for the next cycle's time, its run time per wake-up.
// Targets: at most 1.5 % of a core with one unit, 2 % with two.
//
// The simulated units' own threads (the stand-in for the units' hardware,
// which meters the rings and stamps their wraps) are part of the server's
// time; their share per cycle is printed beside it.
//
// The figures go to `make bench`'s closing table (BenchSummary.h); the
// busiest threads of the last window are printed for the record.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BenchSummary.h"
#include "ServerProcess.h"

namespace {

constexpr double kWindowSeconds = 4.0;
constexpr int kWindows = 3;
constexpr double kRate = 44100;
constexpr int kFrames = 512;
// The worker threads of the simulated units' queues (names cut to 15 bytes).
constexpr const char* kUnitThreadName = "com.marivane.si";

std::uint64_t MonotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

struct Server {
  std::string dir = servertest::MakeTempDir("mas-io-");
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

// The client process, spoken to over its standard streams.
class Client {
 public:
  bool start(const std::string& socket) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    const std::string rate = std::to_string(static_cast<int>(kRate)), frames = std::to_string(kFrames);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(IO_CLIENT, IO_CLIENT, socket.c_str(), rate.c_str(), frames.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = ::fdopen(out[0], "r");
    char line[256];
    if (!std::fgets(line, sizeof line, fromChild_)) return false;
    return std::sscanf(line, "started %lf %u %u %u", &rate_, &frames_, &inputBytes_, &outputBytes_) == 4;
  }
  unsigned long long count() {
    if (::write(toChild_, "count\n", 6) != 6) return 0;
    char line[64];
    if (!std::fgets(line, sizeof line, fromChild_)) return 0;
    return std::strtoull(line + 6, nullptr, 10);
  }
  ~Client() {
    if (toChild_ >= 0) ::close(toChild_);
    if (pid_ > 0) {
      // It stops its proc and ends once its input closes.
      for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (fromChild_) std::fclose(fromChild_);
  }
  pid_t pid() const { return pid_; }
  double rate() const { return rate_; }
  unsigned frames() const { return frames_; }
  unsigned inputBytes() const { return inputBytes_; }
  unsigned outputBytes() const { return outputBytes_; }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  FILE* fromChild_ = nullptr;
  double rate_ = 0;
  unsigned frames_ = 0, inputBytes_ = 0, outputBytes_ = 0;
};

// The median of plain copies of one cycle's bytes: from a ring to the
// host's buffer and from the host's buffer to another ring, each copy at a
// new place of rings of 64 MB, so that it finds them outside the caches.
double CopyNanos(std::size_t inputBytes, std::size_t outputBytes) {
  constexpr std::size_t kRingBytes = 64u << 20;
  const std::size_t slots = std::max<std::size_t>(1, kRingBytes / std::max<std::size_t>(1, std::max(inputBytes, outputBytes)));
  std::vector<unsigned char> recordRing(inputBytes * slots, 1), playRing(outputBytes * slots, 0);
  std::vector<unsigned char> hostIn(inputBytes, 0), hostOut(outputBytes, 2);
  std::vector<double> times;
  for (std::size_t i = 0; i < slots; ++i) {
    const std::uint64_t t0 = MonotonicNanos();
    std::memcpy(hostIn.data(), recordRing.data() + i * inputBytes, inputBytes);
    std::memcpy(playRing.data() + i * outputBytes, hostOut.data(), outputBytes);
    benchmark::ClobberMemory();
    times.push_back(static_cast<double>(MonotonicNanos() - t0));
  }
  return benchsummary::SpreadOf(times).median;
}

// A thread that wakes once per cycle period and does nothing else, timing
// its own run time (nanoseconds, from the kernel) while it lives.
class BareWaker {
 public:
  explicit BareWaker(double periodSeconds)
      : thread_([this, periodSeconds] {
          const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(periodSeconds * 1e9));
          const std::uint64_t run0 = RunNanos();
          auto next = std::chrono::steady_clock::now();
          std::unique_lock lock(mutex_);
          while (!quit_) {
            next += period;
            cv_.wait_until(lock, next, [this] { return quit_; });
            ++wakes_;
          }
          runNanos_ = RunNanos() - run0;
        }) {}
  // The run time per wake-up in microseconds.
  double stop() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
    return wakes_ ? static_cast<double>(runNanos_) / 1e3 / static_cast<double>(wakes_) : 0;
  }

 private:
  static std::uint64_t RunNanos() {
    std::ifstream sched("/proc/thread-self/schedstat");
    std::uint64_t run = 0;
    sched >> run;
    return run;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  bool quit_ = false;
  std::uint64_t wakes_ = 0, runNanos_ = 0;
  std::thread thread_;
};

struct Result {
  benchsummary::Spread percent, usPerCycle, switchesPerCycle, clientSwitchesPerCycle, clientUsPerCycle, unitUsPerCycle;
  double copyUs = 0, floorUs = 0;
};
Result gResults[3];
bool gRan[3] = {false, false, false};

void IdleClient(benchmark::State& state) {
  const int units = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Server server;
    if (!server.start(units)) {
      state.SkipWithError("the server did not start");
      return;
    }
    Client client;
    if (!client.start(server.socketPath)) {
      state.SkipWithError(("the client did not start its proc\n" + server.process.log()).c_str());
      return;
    }
    // The rate change and the start settle; the plug-in stores its settings.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::vector<double> percents, perCycle, switches, clientSwitches, clientPerCycle, unitPerCycle;
    benchsummary::ProcessCpu last(server.process.pid());
    BareWaker floor(kFrames / kRate);
    for (int w = 0; w < kWindows; ++w) {
      benchsummary::ProcessCpu cpu(server.process.pid()), clientCpu(client.pid());
      const unsigned long long calls0 = client.count();
      const std::uint64_t t0 = MonotonicNanos();
      while (MonotonicNanos() - t0 < static_cast<std::uint64_t>(kWindowSeconds * 1e9)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cpu.poll();
        clientCpu.poll();
      }
      cpu.poll();
      clientCpu.poll();
      const double seconds = static_cast<double>(MonotonicNanos() - t0) / 1e9;
      const double cycles = static_cast<double>(client.count() - calls0);
      if (cycles <= 0) {
        state.SkipWithError("the client's proc was not called");
        return;
      }
      percents.push_back(static_cast<double>(cpu.runNanos()) / 1e9 / seconds * 100.0);
      perCycle.push_back(static_cast<double>(cpu.runNanos()) / 1e3 / cycles);
      switches.push_back(static_cast<double>(cpu.switches()) / cycles);
      clientSwitches.push_back(static_cast<double>(clientCpu.switches()) / cycles);
      clientPerCycle.push_back(static_cast<double>(clientCpu.runNanos()) / 1e3 / cycles);
      std::uint64_t unitNanos = 0;
      for (const auto& [tid, t] : cpu.threads())
        if (t.name.rfind(kUnitThreadName, 0) == 0) unitNanos += t.runNanos;
      unitPerCycle.push_back(static_cast<double>(unitNanos) / 1e3 / cycles);
      last = cpu;
    }
    Result& r = gResults[units];
    r.floorUs = floor.stop();
    r.percent = benchsummary::SpreadOf(percents);
    r.usPerCycle = benchsummary::SpreadOf(perCycle);
    r.switchesPerCycle = benchsummary::SpreadOf(switches);
    r.clientSwitchesPerCycle = benchsummary::SpreadOf(clientSwitches);
    r.clientUsPerCycle = benchsummary::SpreadOf(clientPerCycle);
    r.unitUsPerCycle = benchsummary::SpreadOf(unitPerCycle);
    r.copyUs = CopyNanos(client.inputBytes(), client.outputBytes()) / 1e3;
    gRan[units] = true;
    state.counters["core_percent"] = r.percent.median;
    state.counters["us_per_cycle"] = r.usPerCycle.median;
    state.counters["switches_per_cycle"] = r.switchesPerCycle.median;
    state.counters["client_switches_per_cycle"] = r.clientSwitchesPerCycle.median;
    state.counters["client_us_per_cycle"] = r.clientUsPerCycle.median;
    state.counters["copy_us"] = r.copyUs;
    state.counters["bare_wake_us"] = r.floorUs;
    state.counters["rate"] = client.rate();
    state.counters["frames"] = client.frames();
    state.counters["bytes_in"] = client.inputBytes();
    state.counters["bytes_out"] = client.outputBytes();
    // The threads that ran in the last window, busiest first.
    std::vector<std::pair<std::string, benchsummary::ProcessCpu::Thread>> threads(last.threads().begin(),
                                                                                   last.threads().end());
    std::sort(threads.begin(), threads.end(),
              [](const auto& a, const auto& b) { return a.second.runNanos > b.second.runNanos; });
    std::printf("server threads, %d unit%s (last %.0f s window): run us/s, switches/s\n", units, units == 1 ? "" : "s",
                kWindowSeconds);
    for (const auto& [tid, t] : threads) {
      if (t.runNanos == 0 && t.switches == 0) continue;
      std::printf("  %-8s %-16s %9.1f %9.1f\n", tid.c_str(), t.name.c_str(),
                  static_cast<double>(t.runNanos) / 1e3 / kWindowSeconds,
                  static_cast<double>(t.switches) / kWindowSeconds);
    }
    std::fflush(stdout);
  }
}
BENCHMARK(IdleClient)->ArgName("units")->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchsummary::RunBenchmarks(argc, argv);
  for (int units : {1, 2}) {
    if (!gRan[units]) continue;
    const Result& r = gResults[units];
    std::printf("%d unit%s: server %.2f / %.2f / %.2f %% of a core (min/median/max of %d windows), "
                "%.1f / %.1f / %.1f us and %.1f switches per cycle (of which the simulated units' threads %.1f us); "
                "the cycle's copies %.2f us; "
                "a bare wake-up per cycle costs %.1f us here; the client %.1f us and %.2f switches per cycle\n",
                units, units == 1 ? "" : "s", r.percent.min, r.percent.median, r.percent.max, kWindows,
                r.usPerCycle.min, r.usPerCycle.median, r.usPerCycle.max, r.switchesPerCycle.median,
                r.unitUsPerCycle.median, r.copyUs, r.floorUs, r.clientUsPerCycle.median,
                r.clientSwitchesPerCycle.median);
    char name[240];
    std::snprintf(name, sizeof name,
                  "Server with one idle IO client, %d unit%s, 44.1 kHz/512 (%.0f us CPU/cycle; copies %.1f us; "
                  "bare wake-up %.0f us)",
                  units, units == 1 ? "" : "s", r.usPerCycle.median, r.copyUs, r.floorUs);
    benchsummary::Report({name, r.percent.median, " %", units == 1 ? 1.5 : 2.0});
  }
  benchmark::Shutdown();
  return 0;
}
