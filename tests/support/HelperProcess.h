#pragma once
// marivane-helper as a child process of a test: offscreen, on the manual
// clock, with a private runtime folder (its single-instance lock, the
// remote's bus), defaults folder and no system bus unless the test gives
// one, reached through its test port.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ui_services/ServicesTestSupport.h"

namespace helpertest {

class HelperProcess {
 public:
  // Starts the helper and connects to its test port (real time, bounded
  // with long patience: the process starting up on a busy machine or
  // under a sanitizer). `dir` holds the port, runtime and config
  // folders; `env` adds to (and overrides) what the helper inherits;
  // `options` follow the test port's.
  bool start(const std::string& executable, const std::string& bundle, const std::string& dir,
             std::map<std::string, std::string> env = {}, bool testClock = true,
             const std::vector<std::string>& options = {}) {
    if (!launch(executable, bundle, dir, std::move(env), testClock, options)) return false;
    for (int i = 0; i < 6000; ++i) {
      if (connect()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The same start without waiting for the port (the helper may refuse
  // to start: child().wait() answers how it ended).
  bool launch(const std::string& executable, const std::string& bundle, const std::string& dir,
              std::map<std::string, std::string> env = {}, bool testClock = true,
              const std::vector<std::string>& options = {}) {
    port_ = dir + "/helper.port";
    std::filesystem::create_directories(dir + "/runtime");
    std::filesystem::permissions(dir + "/runtime", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(dir + "/config");
    std::map<std::string, std::string> base{{"QT_QPA_PLATFORM", "offscreen"},
                                            {"MARIVANE_MAIN_BUNDLE", bundle},
                                            {"XDG_RUNTIME_DIR", dir + "/runtime"},
                                            {"XDG_CONFIG_HOME", dir + "/config"},
                                            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir + "/no-bus"}};
    for (auto& [k, v] : env) base[k] = v;
    env_ = base;
    std::vector<std::string> argv{executable, "--test-port", port_};
    if (testClock) argv.push_back("--test-clock");
    argv.insert(argv.end(), options.begin(), options.end());
    return child_.start(argv, {}, base);
  }
  ~HelperProcess() {
    if (fd_ >= 0) ::close(fd_);
  }

  // One request; the answer's lines before "ok" (an error answer comes
  // back as its one line, "error ...").
  std::vector<std::string> ask(const std::string& request) {
    std::vector<std::string> lines;
    const std::string line = request + "\n";
    if (fd_ < 0 || ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
      return {"error no connection"};
    for (;;) {
      auto end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string answer = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (answer == "ok") return lines;
        if (answer.rfind("error", 0) == 0) return {answer};
        lines.push_back(answer);
        continue;
      }
      char buffer[4096];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return {"error connection closed"};
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  bool ok(const std::string& request) { return ask(request).empty(); }

  // The windows as `windows` lists them: title -> "visible" or "hidden".
  std::map<std::string, std::string> windows() {
    std::map<std::string, std::string> out;
    for (const auto& line : ask("windows")) {
      auto tab = line.find('\t');
      if (tab == std::string::npos) continue;
      auto second = line.find('\t', tab + 1);
      out[line.substr(0, tab)] = line.substr(tab + 1, second - tab - 1);
    }
    return out;
  }
  std::vector<std::string> launches() { return ask("launches"); }

  uitest::Child& child() { return child_; }
  const std::string& portPath() const { return port_; }
  const std::map<std::string, std::string>& environment() const { return env_; }

 private:
  bool connect() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, port_.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return false;
    }
    fd_ = fd;
    return true;
  }

  uitest::Child child_;
  std::string port_;
  std::map<std::string, std::string> env_;
  int fd_ = -1;
  std::string pending_;
};

}  // namespace helpertest
