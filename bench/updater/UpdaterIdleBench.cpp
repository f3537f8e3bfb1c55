// UpdaterAtRest: the audio server (real clock, one unit whose firmware
// matches the catalogue) and marivane-firmware-updater offscreen, driven
// through its test port to the main page, where it polls for the unit's
// removal; its CPU time over 10 s of wall time, as a share of one core.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "BenchSummary.h"
#include "ServerProcess.h"

namespace {

// Starts a server and the updater as child processes in a temporary directory, steers the updater
// over a Unix socket and samples its CPU time twice around a fixed sleep. Connect opens the
// socket, and WaitForPage polls through Ask until the wanted page shows. The steps must run in
// this order, since the sample means idling only once the main page is up and reports no update.
// The result reaches main through gPercent.
constexpr double kSeconds = 10.0;
// Negative means that nothing was measured, because 0 is a possible result; main reports only
// values from 0 up.
double gPercent = -1;

// One command to the updater's test port; its answer line.
std::string Ask(int fd, const std::string& command) {
  // Commands and answers strictly alternate on the socket. Reading byte by byte stops right at the
  // newline, so nothing of a later answer is swallowed. A failed write gives an empty string, and
  // a closed connection gives whatever had arrived.
  const std::string line = command + "\n";
  if (::write(fd, line.data(), line.size()) < 0) return "";
  std::string answer;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') answer += c;
  return answer;
}

int Connect(const std::string& path) {
  // The updater needs time to open its port, so this tries for about 20 s (400 pauses of 50 ms).
  // Each try takes a new socket, as the state of one whose connect failed is unspecified.
  for (int i = 0; i < 400; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

bool WaitForPage(int fd, const std::string& page, int seconds) {
  // Twenty polls a second, so 30 s means 600 polls, with the time of the answers on top. The name
  // only has to begin the answer, so text after it does no harm.
  for (int i = 0; i < seconds * 20; ++i) {
    if (Ask(fd, "page").rfind(page, 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void UpdaterAtRest(benchmark::State& state) {
  for (auto _ : state) {
    const std::string dir = servertest::MakeTempDir("updater-bench-");
    for (const char* sub : {"/config", "/data", "/run", "/home", "/state", "/units"})
      std::filesystem::create_directories(dir + sub);
    ::chmod((dir + "/run").c_str(), 0700);
    const std::string socket = dir + "/server.sock";
    servertest::ServerProcess server;
    if (!server.start(SERVER_EXECUTABLE, {"--socket", socket, "--plugins", PLUGIN_DIR, "--state-dir", dir + "/state",
                                          "--unit", "psoc=2.1.5,resource=3.2.0,fpga=1.4.0,slot1=0,slot2=0,state=" +
                                                        dir + "/units"})) {
      state.SkipWithError("the server did not start");
      return;
    }
    servertest::ServerProcess app;
    const std::string port = dir + "/port";
    if (!app.launch({UPDATER_EXECUTABLE, "--test-port", port},
                    {"QT_QPA_PLATFORM=offscreen", "MARIVANE_AUDIO_SERVER_SOCKET=" + socket,
                     "XDG_CONFIG_HOME=" + dir + "/config", "XDG_DATA_HOME=" + dir + "/data",
                     "XDG_RUNTIME_DIR=" + dir + "/run", "HOME=" + dir + "/home"},
                    false)) {
      state.SkipWithError("the updater did not start");
      return;
    }
    const int fd = Connect(port);
    // The short-circuit keeps the order: no command goes out without a connection, and OK is
    // pressed only once the first page shows.
    if (fd < 0 || !WaitForPage(fd, "ConnectThunderboltView", 30) || Ask(fd, "press OK") != "ok" ||
        !WaitForPage(fd, "MainUpdaterView", 30)) {
      if (fd >= 0) ::close(fd);
      state.SkipWithError("the updater did not reach its main page");
      return;
    }
    // Up to date: the page waits for the unit's removal.
    if (Ask(fd, "texts").find("noUpdate=\"") == std::string::npos) {
      ::close(fd);
      state.SkipWithError("the unit is not up to date");
      return;
    }
    // Lets the work of reaching the page die down before the first CPU sample.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpu0 = servertest::CpuSeconds(app.pid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    const double cpu1 = servertest::CpuSeconds(app.pid());
    // The elapsed time is measured because a sleep may overrun. CPU time of 0.05 s over 10 s of
    // wall time gives 0.5 percent.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    gPercent = (cpu1 - cpu0) / wall * 100.0;
    state.counters["core_percent"] = gPercent;
    ::close(fd);
    app.kill(SIGTERM);
    server.kill(SIGTERM);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the benchmark.
    std::filesystem::remove_all(dir, ec);
  }
}
BENCHMARK(UpdaterAtRest)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchsummary::RunBenchmarks(argc, argv);
  if (gPercent >= 0)
    benchsummary::Report({"firmware updater idle, app CPU", gPercent, " % of one core", 1.0});
  benchmark::Shutdown();
  return 0;
}
