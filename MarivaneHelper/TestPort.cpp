#include "TestPort.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <vector>

#include "dispatch/Clock.h"
#include "dispatch/RunLoop.h"
#include "ui/NSApplication.h"
#include "ui/NSButton.h"
#include "ui/NSWindow.h"
#include "ui/NSWorkspace.h"

namespace {

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> words;
  std::size_t start = 0;
  for (;;) {
    std::size_t tab = line.find('\t', start);
    words.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return words;
}

// Handles what is due on the main thread now: Qt's events and the main
// run loop's blocks and timers, until nothing is left.
void Drain() {
  for (int i = 0; i < 1000; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (dispatch::RunMainLoopOnce() == 0) break;
  }
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Moves the manual clock on, stopping at every main-loop timer on the way
// so that each fires at its time and what it schedules runs in turn.
void Advance(std::uint64_t nanoseconds) {
  const std::uint64_t target = dispatch::HostTimeNanos() + nanoseconds;
  Drain();
  for (int guard = 0; guard < 100000; ++guard) {
    const std::uint64_t now = dispatch::HostTimeNanos();
    const std::uint64_t next = dispatch::MainLoopNextTimerHostTime();
    if (next == ~0ull || next > target) break;
    if (next > now) dispatch::AdvanceClock(next - now);
    Drain();
    // A timer still due after the drain will not move on: stop stepping.
    if (dispatch::MainLoopNextTimerHostTime() <= dispatch::HostTimeNanos()) break;
  }
  const std::uint64_t now = dispatch::HostTimeNanos();
  if (target > now) dispatch::AdvanceClock(target - now);
  Drain();
}

NSWindow* WindowTitled(const std::string& title) {
  for (NSWindow* window : NSApp->windows())
    if (window->title() == title) return window;
  return nullptr;
}

NSButton* ButtonTitled(NSView* view, const std::string& title) {
  if (!view) return nullptr;
  if (auto* button = dynamic_cast<NSButton*>(view); button && button->title() == title) return button;
  for (const auto& subview : view->subviews())
    if (NSButton* found = ButtonTitled(subview.get(), title)) return found;
  return nullptr;
}

bool VisibleInWindow(NSView* view) {
  for (; view; view = view->superview())
    if (view->isHidden()) return false;
  return true;
}

std::string Number(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace

// The listening socket and its connections, read on the main thread.
class TestPort::Server {
 public:
  Server(TestPort& port, int listenFd, std::string path) : port_(port), listenFd_(listenFd), path_(std::move(path)) {
    listener_ = std::make_unique<QSocketNotifier>(listenFd_, QSocketNotifier::Read);
    QObject::connect(listener_.get(), &QSocketNotifier::activated, [this] { accept(); });
  }
  ~Server() {
    connections_.clear();
    listener_.reset();
    ::close(listenFd_);
    ::unlink(path_.c_str());
  }

 private:
  struct Connection {
    int fd = -1;
    std::string pending;
    std::unique_ptr<QSocketNotifier> notifier;
    ~Connection() {
      notifier.reset();
      if (fd >= 0) ::close(fd);
    }
  };

  void accept() {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    struct ucred peer {};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) {
      static const char kRefused[] = "error refused: another user\n";
      ssize_t written = ::send(fd, kRefused, sizeof kRefused - 1, MSG_NOSIGNAL);
      (void)written;
      ::close(fd);
      return;
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(connection->notifier.get(), &QSocketNotifier::activated, [this, fd] { read(fd); });
    connections_[fd] = std::move(connection);
  }

  void read(int fd) {
    auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    Connection& c = *it->second;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        c.pending.append(buffer, static_cast<std::size_t>(n));
        if (c.pending.size() > 65536) {
          connections_.erase(it);  // no request is that long
          return;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      connections_.erase(it);  // closed by the peer
      return;
    }
    for (std::size_t end; (end = c.pending.find('\n')) != std::string::npos;) {
      std::string line = c.pending.substr(0, end);
      c.pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::string answer = port_.handle(line);
      if (!writeAll(fd, answer)) {
        connections_.erase(fd);
        return;
      }
    }
  }

  static bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
        ::usleep(1000);
      } else {
        return false;
      }
    }
    return true;
  }

  TestPort& port_;
  int listenFd_;
  std::string path_;
  std::unique_ptr<QSocketNotifier> listener_;
  std::map<int, std::unique_ptr<Connection>> connections_;
};

std::unique_ptr<TestPort> TestPort::open(const std::string& path, bool manualClock, std::string* error) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<TestPort> {
    if (error) *error = why;
    return nullptr;
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return fail("the path is empty or too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(std::strerror(errno));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      ::close(fd);
      return fail(path + " exists and is not a socket");
    }
    ::unlink(path.c_str());
  }
  // Made 0600 from the start: nobody else may even connect.
  mode_t old = ::umask(0177);
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int bindErrno = errno;
  ::umask(old);
  if (bound != 0 || ::listen(fd, 8) != 0) {
    std::string why = std::strerror(bound != 0 ? bindErrno : errno);
    ::close(fd);
    return fail(why);
  }
  std::unique_ptr<TestPort> port(new TestPort);
  port->manualClock_ = manualClock;
  port->server_ = std::make_unique<Server>(*port, fd, path);
  ws::test::RecordLaunchRequests(true);
  return port;
}

TestPort::~TestPort() {
  server_.reset();
  ws::test::RecordLaunchRequests(false);
}

std::string TestPort::handle(const std::string& line) {
  // What reached the main thread before the request is handled first.
  Drain();
  const auto words = Split(line);
  const std::string& command = words[0];
  auto error = [](const std::string& why) { return "error " + why + "\n"; };
  auto wrongArguments = [&] { return error("wrong arguments for " + command); };

  if (command == "windows") {
    if (words.size() != 1) return wrongArguments();
    std::string out;
    for (NSWindow* window : NSApp->windows()) {
      const NSRect f = window->frame();
      out += window->title() + "\t" + (window->isVisible() ? "visible" : "hidden") + "\t" + Number(f.origin.x) +
             " " + Number(f.origin.y) + " " + Number(f.size.width) + " " + Number(f.size.height) + "\n";
    }
    return out + "ok\n";
  }
  if (command == "press") {
    if (words.size() != 3) return wrongArguments();
    NSWindow* window = WindowTitled(words[1]);
    if (!window) return error("no window \"" + words[1] + "\"");
    if (words[2] == "close") {
      window->performClose(nullptr);
      Drain();
      return "ok\n";
    }
    NSButton* button = ButtonTitled(window->contentView(), words[2]);
    if (!button) return error("no button \"" + words[2] + "\" in \"" + words[1] + "\"");
    if (!VisibleInWindow(button)) return error("the button \"" + words[2] + "\" is hidden");
    button->performClick(nullptr);
    Drain();
    return "ok\n";
  }
  if (command == "grab") {
    if (words.size() != 3 || words[2].empty()) return wrongArguments();
    NSWindow* window = WindowTitled(words[1]);
    if (!window) return error("no window \"" + words[1] + "\"");
    Drain();
    if (!ws::WriteWindowImage(window, words[2])) return error("cannot write " + words[2]);
    return "ok\n";
  }
  if (command == "post") {
    if (words.size() != 2) return wrongArguments();
    auto center = NSWorkspace::sharedWorkspace()->notificationCenter();
    if (words[1] == "sleep")
      center->postNotificationName(NSWorkspaceWillSleepNotification, nullptr);
    else if (words[1] == "wake")
      center->postNotificationName(NSWorkspaceDidWakeNotification, nullptr);
    else
      return error("post sleep or wake, not \"" + words[1] + "\"");
    Drain();
    return "ok\n";
  }
  if (command == "launches") {
    if (words.size() != 1) return wrongArguments();
    std::string out;
    for (const auto& identifier : ws::test::RecordedLaunchRequests()) out += identifier + "\n";
    return out + "ok\n";
  }
  if (command == "advance") {
    if (words.size() != 2) return wrongArguments();
    if (!manualClock_) return error("the clock is not manual (start with --test-clock)");
    char* end = nullptr;
    errno = 0;
    const double ms = std::strtod(words[1].c_str(), &end);
    if (errno != 0 || end == words[1].c_str() || *end != '\0' || !std::isfinite(ms) || ms < 0 || ms > 86400000.0)
      return error("not a time in milliseconds: \"" + words[1] + "\"");
    Advance(static_cast<std::uint64_t>(std::llround(ms * 1e6)));
    return "ok\n";
  }
  return error("unknown command \"" + command + "\"");
}
