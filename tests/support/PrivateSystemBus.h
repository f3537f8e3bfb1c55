#pragma once
// A private message bus for a test (a dbus-daemon of its own, named by
// DBUS_SYSTEM_BUS_ADDRESS) and a stand-in login manager object to put on
// it.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChildEnvironment.h"

namespace privatebus {

// The login manager's object: hands out inhibitors (the read ends stay
// here, so a released inhibitor shows as a hang-up) and records each
// request's arguments. Qt may call it on its own threads.
class FakeLogin1 : public QDBusVirtualObject {
 public:
  ~FakeLogin1() override {
    for (int fd : readEnds_) ::close(fd);
  }
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() != QStringLiteral("Inhibit")) return false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    // Recorded before the answer goes: the caller may look as soon as it
    // has its answer.
    QStringList words;
    for (const auto& a : message.arguments()) words << a.toString();
    {
      std::lock_guard lock(mutex_);
      readEnds_.push_back(fds[0]);
      requests_.push_back(words);
    }
    QDBusMessage reply = message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(fds[1])));
    ::close(fds[1]);
    connection.send(reply);
    return true;
  }
  // The inhibitor handed out `n`-th is let go by everyone who held it.
  bool released(std::size_t n) const {
    std::lock_guard lock(mutex_);
    pollfd p{readEnds_.at(n), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
  }
  std::vector<QStringList> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> readEnds_;
  std::vector<QStringList> requests_;
};

// A dbus-daemon listening in `dir`, which becomes the process's system
// bus; ended with the object.
class PrivateSystemBus {
 public:
  explicit PrivateSystemBus(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    const auto socket = dir / "bus";
    std::ofstream(dir / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>private</type><listen>unix:path="
        << socket.string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
           "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
    const std::string config = "--config-file=" + (dir / "bus.conf").string();
    // The daemon prints its address once it accepts connections; its
    // socket file appears earlier (bound, not yet listening), when a
    // connection is still refused.
    int ready[2] = {-1, -1};
    if (::pipe2(ready, O_CLOEXEC) != 0) ready[0] = ready[1] = -1;
    constexpr int kReadyFd = 200;  // the pipe's end in the daemon
    const std::string printAddress = ready[1] >= 0 ? "--print-address=" + std::to_string(kReadyFd) : "--print-address";
    // The program and its arguments are found and made before the fork:
    // the child makes only async-signal-safe calls (a search of the path
    // is none).
    std::string program = "dbus-daemon";
    if (const char* path = std::getenv("PATH")) {
      std::string folders = path;
      for (std::size_t at = 0; at <= folders.size();) {
        const std::size_t end = std::min(folders.find(':', at), folders.size());
        const std::string candidate = (end > at ? folders.substr(at, end - at) : ".") + "/dbus-daemon";
        if (::access(candidate.c_str(), X_OK) == 0) {
          program = candidate;
          break;
        }
        at = end + 1;
      }
    }
    std::vector<std::string> arguments{"dbus-daemon", config, "--nofork", "--nopidfile", printAddress};
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    daemon_ = ::fork();
    if (daemon_ == 0) {
      childenv::EndWithParent(parent);
      // dup2 leaves the copy without close-on-exec.
      if (ready[1] >= 0 && ready[1] != kReadyFd) ::dup2(ready[1], kReadyFd);
      if (ready[1] == kReadyFd) ::fcntl(kReadyFd, F_SETFD, 0);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    if (ready[1] >= 0) ::close(ready[1]);
    // Real time, bounded: until the daemon listens (its address, or the end
    // of the pipe when it fails).
    if (ready[0] >= 0) {
      pollfd p{ready[0], POLLIN, 0};
      char c = 0;
      while (::poll(&p, 1, 20000) == 1 && ::read(ready[0], &c, 1) == 1 && c != '\n') {
      }
      ::close(ready[0]);
    }
    for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    address_ = "unix:path=" + socket.string();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateSystemBus() {
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
  }
  PrivateSystemBus(const PrivateSystemBus&) = delete;
  PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  pid_t daemon_ = -1;
  std::string address_;
};

}  // namespace privatebus
