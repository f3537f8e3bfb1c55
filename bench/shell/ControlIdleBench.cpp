// ControlAtRest: the audio server (real clock, one simulated unit) and
// Marivane Control offscreen; once the application shows the device views
// and has settled, its CPU time over 10 s of wall time, as a share of one
// core. Nothing moves on screen: no meters are drawn yet.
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

namespace {

constexpr double kSeconds = 10.0;
double gPercent = -1;

// The process's whole CPU time (user and system, ended threads included).
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  for (int n = 3; n <= 15 && rest >> field; ++n) {
    if (n == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (n == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The application with its output collected.
class App {
 public:
  ~App() { stop(); }
  bool start(const std::vector<std::string>& args, std::vector<std::string> env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    std::vector<std::string> argv = args;
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      for (auto& e : env) ::putenv(e.data());
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    const int fd = fds[0];
    reader_ = std::thread([this, fd] {
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mutex_);
        if (n <= 0) {
          eof_ = true;
          changed_.notify_all();
          break;
        }
        output_.append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
      }
      ::close(fd);
    });
    return pid_ > 0;
  }
  bool waitFor(const std::string& text, int timeoutMs) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return output_.find(text) != std::string::npos || eof_; }) &&
           output_.find(text) != std::string::npos;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool eof_ = false;
};

void ControlAtRest(benchmark::State& state) {
  for (auto _ : state) {
    const std::string dir = servertest::MakeTempDir("control-bench-");
    for (const char* sub : {"/shots", "/config", "/data", "/run", "/home", "/state", "/units"})
      std::filesystem::create_directories(dir + sub);
    ::chmod((dir + "/run").c_str(), 0700);
    const std::string socket = dir + "/server.sock";
    servertest::ServerProcess server;
    if (!server.start(SERVER_EXECUTABLE, {"--socket", socket, "--plugins", PLUGIN_DIR, "--state-dir", dir + "/state",
                                          "--unit", "slot1=1,slot2=5,state=" + dir + "/units"})) {
      state.SkipWithError("the server did not start");
      return;
    }
    App app;
    if (!app.start({CONTROL_EXECUTABLE, "--screenshot-dir", dir + "/shots"},
                   {"QT_QPA_PLATFORM=offscreen", "MARIVANE_AUDIO_SERVER_SOCKET=" + socket,
                    "XDG_CONFIG_HOME=" + dir + "/config", "XDG_DATA_HOME=" + dir + "/data",
                    "XDG_RUNTIME_DIR=" + dir + "/run", "HOME=" + dir + "/home"}) ||
        !app.waitFor("-devices.png", 60000)) {
      state.SkipWithError("the application did not show the device views");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double cpu0 = CpuSeconds(app.pid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    const double cpu1 = CpuSeconds(app.pid());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    gPercent = (cpu1 - cpu0) / wall * 100.0;
    state.counters["core_percent"] = gPercent;
    app.stop();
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
        {"Marivane Control at rest, device views, one unit (share of one core over 10 s)", gPercent, " %", 2.0});
  benchmark::Shutdown();
  return 0;
}
