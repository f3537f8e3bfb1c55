// EssentialsMoving: the audio server (real clock) with two units, every
// record channel of both a 2 Hz sine at -6 dBFS, and Marivane Control
// offscreen showing only the Essentials window (horizontal), as its stored
// window state says; the application's CPU time over 10 s of wall time.
#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSummary.h"
#include "ServerProcess.h"
#include "hal/AudioHardwareBase.h"
#include "hal/SocketTransport.h"

namespace {

constexpr double kCpuSeconds = 10.0;
// Stays at -1 until a measurement succeeds, which lets main tell a failed run from a real reading
// of 0 percent.
double gPercent = -1;

const char kEssentialsOnly[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
    "<key>masterDictionary</key><dict><key>GUISettingsData</key><dict>"
    "<key>essentialsVisible</key><true/><key>essentialsHorizontal</key><true/>"
    "<key>primaryVisible</key><false/></dict></dict></dict></plist>\n";

// Converts a level relative to full scale into a 32-bit sample value: -6 gives 10^(-0.3), about
// 0.501 of 2^31, or roughly 1.076 billion. At 0 the product is 2^31, one more than the type can
// hold, so the minimum caps it at 2147483647 before the cast.
std::int32_t Amplitude(double dbfs) {
  return static_cast<std::int32_t>(std::min(2147483647.0, std::round(2147483648.0 * std::pow(10.0, dbfs / 20))));
}

void EssentialsMoving(benchmark::State& state) {
  for (auto _ : state) {
    const std::string dir = servertest::MakeTempDir("essentials-bench-");
    const std::string socket = dir + "/server.sock";
    const std::vector<std::string> environment = servertest::ControlAppEnvironment(dir, socket);
    // The stored window state has to be on disk before the application is launched below. An
    // ofstream does not create directories, so the path is made first.
    std::filesystem::create_directories(dir + "/config/marivane");
    std::ofstream(dir + "/config/marivane/com.marivane.MarivaneControl.plist") << kEssentialsOnly;
    servertest::ServerProcess server;
    servertest::ServerProcess app;
    // The order matters and && enforces it: the application is launched only once the server has
    // started, and its log is awaited only once it has been launched. A failure at any step skips
    // the rest.
    const bool started =
        server.start(SERVER_EXECUTABLE, {"--socket", socket, "--plugins", PLUGIN_DIR, "--state-dir", dir + "/state",
                                         "--unit", "slot1=1,slot2=5,uid=401,chain=0,state=" + dir + "/units", "--unit",
                                         "slot1=7,slot2=0,uid=402,chain=1,state=" + dir + "/units"}) &&
        app.launch({CONTROL_EXECUTABLE, "--screenshot-dir", dir + "/shots"}, environment, true) &&
        app.waitForLog("-essentials.png", 90000);
    if (!started) {
      state.SkipWithError("the server or the application did not start");
    } else {
      hal::SocketTransport control(socket);
      bool signalled = true;
      // After one unit refuses, the && keeps the next one from being asked, and the measurement is
      // skipped.
      for (UInt32 unit : {0u, 1u})
        signalled = signalled &&
                    control.simulatedUnitSetSignal(unit, 0xFFFFFFFFu, 2, Amplitude(-6), 2.0) == kAudioHardwareNoError;
      if (!signalled) {
        state.SkipWithError("the server refused the signal");
      } else {
        // This pause keeps the work right after start-up and the signal's onset out of the
        // measured window.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const double cpu0 = servertest::CpuSeconds(app.pid());
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(kCpuSeconds));
        const double cpu1 = servertest::CpuSeconds(app.pid());
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // The divisor is the measured wall time, because sleep_for may run longer than asked. For
        // example, 0.3 s of CPU time over 10.0 s gives 3 percent of one core.
        gPercent = (cpu1 - cpu0) / wall * 100.0;
        state.counters["core_percent"] = gPercent;
      }
    }
    // Failed runs come through here too, since SkipWithError does not leave the loop body. Both
    // processes are told to stop before their directory is removed, and the error_code overload
    // keeps a failed removal from throwing.
    app.kill(SIGTERM);
    server.kill(SIGTERM);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}
// Fixed at one iteration: a single pass already sleeps for 13 s, and gPercent holds only the
// latest result.
BENCHMARK(EssentialsMoving)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchsummary::RunBenchmarks(argc, argv);
  if (gPercent >= 0) benchsummary::Report({"Essentials window, app CPU", gPercent, " % of one core", 5.0});
  benchmark::Shutdown();
  return 0;
}
