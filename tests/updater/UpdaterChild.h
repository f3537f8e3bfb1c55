#pragma once
// marivane-firmware-updater as a child process of a test: offscreen, in a
// private runtime folder (its instance lock, its test port), with no audio
// server behind its socket; on its test port and test clock, or plain.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ServerProcess.h"
#include "UpdaterPort.h"

namespace updatertest {

class UpdaterChild {
 public:
  // With `runtimeLength`, the runtime folder lies deeper, so that its path
  // is at least that long (a long XDG_RUNTIME_DIR).
  explicit UpdaterChild(const char* prefix = "updater-process-", std::size_t runtimeLength = 0)
      : root_(servertest::MakeTempDir(prefix)), runtime_(root_) {
    if (root_.empty() || runtime_.size() + 1 >= runtimeLength) return;
    runtime_ += "/" + std::string(runtimeLength - runtime_.size() - 1, 'r');
    std::error_code error;
    std::filesystem::create_directory(runtime_, error);
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all, error);
    if (error) runtime_.clear();
  }
  ~UpdaterChild() {
    port_.reset();
    process_.kill(SIGKILL);
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  UpdaterChild(const UpdaterChild&) = delete;
  UpdaterChild& operator=(const UpdaterChild&) = delete;

  // False when the runtime folder could not be made.
  bool ready() const { return !runtime_.empty(); }
  const std::string& runtime() const { return runtime_; }
  // Where the test port lies unless a start names another path.
  std::string portPath() const { return runtime_ + "/port"; }
  // NAME=VALUE settings of the updater's environment.
  std::vector<std::string> environment() const {
    return {"XDG_RUNTIME_DIR=" + runtime_, "QT_QPA_PLATFORM=offscreen",
            "MARIVANE_AUDIO_SERVER_SOCKET=" + runtime_ + "/no-server.socket"};
  }

  // Starts the updater with these arguments; does not wait.
  bool launch(const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> argv{UPDATER_EXECUTABLE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return ready() && process_.launch(argv, environment(), false);
  }
  // Starts it on its test port (at `path`, else portPath()) and test clock.
  bool launchOnTestPort(const std::string& path = {}) {
    return launch({"--test-port", path.empty() ? portPath() : path, "--test-clock"});
  }
  // Starts it on its test port and test clock, connects and waits (real
  // time, bounded: the process starting up, not its clock) until the
  // window shows its first page; that page's line, or an empty text when
  // the updater did not get there.
  std::string startOnTestPort() {
    if (!launchOnTestPort()) return {};
    port_ = std::make_unique<UpdaterPort>(portPath());
    if (!port_->connected()) return {};
    std::string page;
    for (int i = 0; i < 200; ++i) {
      page = port_->ask("page");
      if (page.rfind(kFirstPage, 0) == 0) return page;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }

  // The connection startOnTestPort() made.
  UpdaterPort& port() { return *port_; }
  servertest::ServerProcess& process() { return process_; }
  std::string log() { return process_.log(); }

  static constexpr char kFirstPage[] = "ConnectThunderboltView";

 private:
  std::string root_;
  std::string runtime_;
  servertest::ServerProcess process_;
  std::unique_ptr<UpdaterPort> port_;
};

}  // namespace updatertest
