#pragma once
// Starts marivane-audio-server as a child process on a private socket and
// collects its log; used by the tests and the benchmarks.

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/ChildEnvironment.h"
#include "../support/OrphanReaper.h"

namespace servertest {

inline std::string MakeTempDir(const char* prefix = "mas-test-") {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  char* dir = ::mkdtemp(pattern.data());
  return dir ? std::string(dir) : std::string();
}

// The private directories marivane-control runs in below dir (shots,
// config, data, run, home, state, units) and its environment there:
// offscreen, against the server's socket.
inline std::vector<std::string> ControlAppEnvironment(const std::string& dir, const std::string& socket) {
  for (const char* sub : {"/shots", "/config", "/data", "/run", "/home", "/state", "/units"})
    std::filesystem::create_directories(dir + sub);
  ::chmod((dir + "/run").c_str(), 0700);
  return {"QT_QPA_PLATFORM=offscreen", "MARIVANE_AUDIO_SERVER_SOCKET=" + socket,
          "XDG_CONFIG_HOME=" + dir + "/config", "XDG_DATA_HOME=" + dir + "/data",
          "XDG_RUNTIME_DIR=" + dir + "/run", "HOME=" + dir + "/home"};
}

// A process's whole CPU time in clock ticks (user and system, ended threads
// included): fields 14 and 15 of its stat line, counted after the command's
// closing parenthesis.
inline std::uint64_t CpuTicks(pid_t pid) {
  const std::string text = orphans::StatLine(std::to_string(pid));
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  for (int n = 3; n <= 15 && rest >> field; ++n) {
    if (n == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (n == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return utime + stime;
}

// The same in seconds.
inline double CpuSeconds(pid_t pid) {
  return static_cast<double>(CpuTicks(pid)) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess() { kill(SIGKILL); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the server and waits (real time, bounded) until it listens.
  bool start(const std::string& executable, const std::vector<std::string>& args, int timeoutMs = 20000) {
    std::vector<std::string> argv{executable};
    argv.insert(argv.end(), args.begin(), args.end());
    return launch(argv, {}, false) && waitForLog("listening on", timeoutMs);
  }

  // Starts any program (argv[0] its path) with these NAME=VALUE settings
  // added to the environment, collecting its standard error, and its
  // standard output too when withOutput; does not wait.
  bool launch(std::vector<std::string> argv, std::vector<std::string> env, bool withOutput) {
    kill(SIGKILL);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    {
      std::lock_guard lock(mutex_);
      log_.clear();
      eof_ = false;
    }
    // Made before the fork (see ChildEnvironment.h).
    std::vector<char*> cargv = childenv::NullTerminated(argv);
    std::vector<std::string> environment = childenv::InheritedWith(env);
    std::vector<char*> cenv = childenv::NullTerminated(environment);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      childenv::EndWithParent(parent);
      if (withOutput) ::dup2(pipeFds[1], 1);
      ::dup2(pipeFds[1], 2);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    ::close(pipeFds[1]);
    if (pid_ < 0) {
      ::close(pipeFds[0]);
      return false;
    }
    int fd = pipeFds[0];
    stop_ = std::make_unique<orphans::ReaderStop>();
    reader_ = std::thread([this, fd, stop = stop_.get()] {
      stop->read(fd, [this](const char* data, std::size_t size) {
        std::lock_guard lock(mutex_);
        log_.append(data, size);
        changed_.notify_all();
      });
      std::lock_guard lock(mutex_);
      eof_ = true;
      changed_.notify_all();
      ::close(fd);
    });
    return true;
  }

  // Waits until the log holds `text` (false when the server ended first or
  // the time ran out).
  bool waitForLog(const std::string& text, int timeoutMs = 10000) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return log_.find(text) != std::string::npos || eof_; }) &&
           log_.find(text) != std::string::npos;
  }
  std::string log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // Waits (real time, bounded) until the process has closed its output,
  // as it does when it ends; false when it had not yet.
  bool waitForEnd(int timeoutMs = 20000) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return eof_; });
  }

  // Sends the signal and waits for the process; answers its wait status.
  int kill(int signal) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (reader_.joinable()) {
      // A process the program left behind may hold its output open.
      waitForEnd(static_cast<int>(orphans::kPipeGrace.count()));
      stop_->stop();
      reader_.join();
    }
    return status;
  }
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::unique_ptr<orphans::ReaderStop> stop_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string log_;
  bool eof_ = false;
};

// Runs a program (argv[0] its path) to its end: its exit status, -1 when it
// did not exit by itself within timeoutMs of real time (it is then killed)
// or was ended by a signal; what it wrote to standard output and error in
// *output, complete.
inline int RunToEnd(const std::vector<std::string>& argv, std::string* output = nullptr, int timeoutMs = 20000) {
  ServerProcess program;
  if (!program.launch(argv, {}, true)) return -1;
  const bool ended = program.waitForEnd(timeoutMs);
  const int status = program.kill(ended ? 0 : SIGKILL);
  if (output) *output = program.log();
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace servertest
