// MeterPath: the audio server (real clock, one simulated unit) and Marivane
// Control offscreen with its meter probe; input 1 rises from -6 to 0 dBFS
// forty times, each after the bar has fallen, and each rise is timed from
// just before the request to the first painted full bar.
// MetersMoving: every record channel a 2 Hz sine at -6 dBFS, the
// application's CPU time over 10 s on the mixer page; MetersMovingIOPage
// the same with the stored window state choosing the I/O page.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSummary.h"
#include "MeterProbe.h"
#include "ServerProcess.h"
#include "hal/AudioHardwareBase.h"
#include "hal/SocketTransport.h"

namespace {

constexpr int kRises = 40;
constexpr double kCpuSeconds = 10.0;
std::vector<double> gLatencies;
double gPercent = -1;
double gIOPagePercent = -1;

// The stored window state of a user who left the application on the I/O
// page.
const char kIOPageDefaults[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
    "<key>masterDictionary</key><dict><key>GUISettingsData</key><dict>"
    "<key>mixerViewActive</key><false/></dict></dict></dict></plist>\n";

std::uint64_t MonotonicNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::int32_t Amplitude(double dbfs) {
  return static_cast<std::int32_t>(std::min(2147483647.0, std::round(2147483648.0 * std::pow(10.0, dbfs / 20))));
}

// The server and the application with the probe, in private directories.
struct Rig {
  std::string dir = servertest::MakeTempDir("meters-bench-");
  std::string socket = dir + "/server.sock";
  std::string probe = dir + "/probe";
  servertest::ServerProcess server;
  servertest::ServerProcess app;

  // False (the benchmark skipped with the reason) when either did not come.
  bool start(benchmark::State& state, bool ioPage = false) {
    const bool started = launch(ioPage);
    if (!started) state.SkipWithError("the server or the application did not start");
    return started;
  }
  bool launch(bool ioPage) {
    const std::vector<std::string> environment = servertest::ControlAppEnvironment(dir, socket);
    if (ioPage) {
      std::filesystem::create_directories(dir + "/config/marivane");
      std::ofstream(dir + "/config/marivane/com.marivane.MarivaneControl.plist") << kIOPageDefaults;
    }
    if (!server.start(SERVER_EXECUTABLE, {"--socket", socket, "--plugins", PLUGIN_DIR, "--state-dir", dir + "/state",
                                          "--unit", "slot1=1,slot2=5,state=" + dir + "/units"}))
      return false;
    return app.launch({CONTROL_EXECUTABLE, "--screenshot-dir", dir + "/shots", "--meter-probe", probe}, environment,
                      true) &&
           app.waitForLog("-devices.png", 60000);
  }
  ~Rig() {
    app.kill(SIGTERM);
    server.kill(SIGTERM);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Waits (at most timeoutMs) for a probe line that satisfies `done`; its
// time, or 0.
template <class Done>
std::uint64_t WaitForLine(meterprobe::Reader& reader, Done done, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& line : reader.next())
      if (done(line)) return line.ns;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return 0;
}

void MeterPath(benchmark::State& state) {
  for (auto _ : state) {
    Rig rig;
    if (!rig.start(state)) return;
    hal::SocketTransport control(rig.socket);
    meterprobe::Reader reader(rig.probe);
    for (int i = 0; i < kRises; ++i) {
      if (control.simulatedUnitSetSignal(0, 0, 1, Amplitude(-6), 0) != kAudioHardwareNoError) {
        state.SkipWithError("the server refused the signal");
        return;
      }
      if (!WaitForLine(reader, [](const meterprobe::Line& l) { return l.value < 0.9 && l.value > 0.5; }, 10000)) {
        state.SkipWithError("the bar did not fall");
        return;
      }
      const std::uint64_t t0 = MonotonicNanos();
      control.simulatedUnitSetSignal(0, 0, 1, Amplitude(0), 0);
      const std::uint64_t t1 =
          WaitForLine(reader, [t0](const meterprobe::Line& l) { return l.ns >= t0 && l.value >= 0.9999; }, 10000);
      if (!t1) {
        state.SkipWithError("the bar did not rise");
        return;
      }
      gLatencies.push_back(static_cast<double>(t1 - t0) / 1e6);
    }
  }
}
BENCHMARK(MeterPath)->Unit(benchmark::kSecond)->Iterations(1);

// The application's share of one core while every meter moves.
double MovingPercent(benchmark::State& state, bool ioPage) {
  double percent = -1;
  for (auto _ : state) {
    Rig rig;
    if (!rig.start(state, ioPage)) return -1;
    hal::SocketTransport control(rig.socket);
    if (control.simulatedUnitSetSignal(0, 0xFFFFFFFFu, 2, Amplitude(-6), 2.0) != kAudioHardwareNoError) {
      state.SkipWithError("the server refused the signal");
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double cpu0 = servertest::CpuSeconds(rig.app.pid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kCpuSeconds));
    const double cpu1 = servertest::CpuSeconds(rig.app.pid());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    percent = (cpu1 - cpu0) / wall * 100.0;
    state.counters["core_percent"] = percent;
  }
  return percent;
}

void MetersMoving(benchmark::State& state) { gPercent = MovingPercent(state, false); }
BENCHMARK(MetersMoving)->Unit(benchmark::kSecond)->Iterations(1);

void MetersMovingIOPage(benchmark::State& state) { gIOPagePercent = MovingPercent(state, true); }
BENCHMARK(MetersMovingIOPage)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchsummary::RunBenchmarks(argc, argv);
  if (!gLatencies.empty()) {
    std::vector<double> sorted = gLatencies;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    char name[160];
    std::snprintf(name, sizeof name, "meter path median (min %.1f ms, max %.1f ms, %zu steps)", sorted.front(),
                  sorted.back(), sorted.size());
    benchsummary::Report({name, median, " ms", 60.0, true, 1});
  }
  if (gPercent >= 0)
    benchsummary::Report({"control app CPU with meters (mixer page)", gPercent, " % of one core", 5.0});
  if (gIOPagePercent >= 0)
    benchsummary::Report({"control app CPU with meters (I/O page)", gIOPagePercent, " % of one core", 5.0});
  benchmark::Shutdown();
  return 0;
}
