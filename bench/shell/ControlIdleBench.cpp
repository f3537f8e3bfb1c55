// ControlAtRest: the audio server (real clock, one simulated unit) and
// Marivane Control offscreen; once the application shows the device views
// and has settled, its CPU time over 10 s of wall time, as a share of one
// core, from the scheduler's accounting (nanoseconds, not clock ticks), with
// each thread's share and wake-ups. Nothing moves on screen: no meters are
// drawn yet.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSummary.h"
#include "ServerProcess.h"
#include "TaskCpu.h"

namespace {

constexpr double kSeconds = 10.0;
double gPercent = -1;

void ControlAtRest(benchmark::State& state) {
  for (auto _ : state) {
    const std::string dir = servertest::MakeTempDir("control-bench-");
    const std::string socket = dir + "/server.sock";
    const std::vector<std::string> environment = servertest::ControlAppEnvironment(dir, socket);
    servertest::ServerProcess server;
    if (!server.start(SERVER_EXECUTABLE, {"--socket", socket, "--plugins", PLUGIN_DIR, "--state-dir", dir + "/state",
                                          "--unit", "slot1=1,slot2=5,state=" + dir + "/units"})) {
      state.SkipWithError("the server did not start");
      return;
    }
    servertest::ServerProcess app;  // any child process: here the application
    if (!app.launch({CONTROL_EXECUTABLE, "--screenshot-dir", dir + "/shots"}, environment, true) ||
        !app.waitForLog("-devices.png", 60000)) {
      state.SkipWithError("the application did not show the device views");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto threads0 = taskcpu::Threads(app.pid());
    const double cpu0 = taskcpu::ProcessSeconds(app.pid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    const double cpu1 = taskcpu::ProcessSeconds(app.pid());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    gPercent = (cpu1 - cpu0) / wall * 100.0;
    taskcpu::PrintThreadDelta("Marivane Control at rest", threads0, taskcpu::Threads(app.pid()), wall);
    state.counters["core_percent"] = gPercent;
    app.kill(SIGTERM);
    server.kill(SIGTERM);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}
BENCHMARK(ControlAtRest)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchsummary::RunBenchmarks(argc, argv);
  if (gPercent >= 0)
    benchsummary::Report(
        {"Marivane Control at rest, device views, one unit (share of one core over 10 s)", gPercent, " %", 1.0, true, 3});
  benchmark::Shutdown();
  return 0;
}
