#pragma once
// A test's end of marivane-firmware-updater's test port: one line out, one
// line back.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

namespace updatertest {

class UpdaterPort {
 public:
  // Tries to connect for up to `attempts` times 50 ms of real time.
  explicit UpdaterPort(const std::string& path, int attempts = 200) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    for (int i = 0; i < attempts; ++i) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return;
      ::close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~UpdaterPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  UpdaterPort(const UpdaterPort&) = delete;
  UpdaterPort& operator=(const UpdaterPort&) = delete;

  bool connected() const { return fd_ >= 0; }
  std::string ask(const std::string& command) {
    if (!send(command)) return "error no connection";
    auto line = answer(-1);
    return line ? *line : "error connection closed";
  }
  // A command whose answer is read later.
  bool send(const std::string& command) {
    const std::string line = command + "\n";
    return fd_ >= 0 && ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  }
  // The next answer line, waiting at most timeoutMs of real time (-1: until
  // it comes); nothing when none came.
  std::optional<std::string> answer(int timeoutMs) {
    for (;;) {
      if (auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      if (fd_ < 0 || ::poll(&p, 1, timeoutMs) != 1) return std::nullopt;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

}  // namespace updatertest
