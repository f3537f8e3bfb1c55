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
#include "ui/TestPortSocket.h"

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

// The listening socket and its connections, served on the main thread.
// Answers wait per connection for a peer that reads slowly; nothing
// blocks the main thread (see ui/TestPortSocket.h).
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
  struct Peer {
    explicit Peer(int fd) : connection(fd) {}
    ws::testport::Connection connection;
    std::unique_ptr<QSocketNotifier> reader;
    std::unique_ptr<QSocketNotifier> writer;
  };

  void accept() {
    for (int fd; (fd = ws::testport::AcceptOwnUser(listenFd_)) >= 0;) {
      auto peer = std::make_unique<Peer>(fd);
      peer->reader = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
      QObject::connect(peer->reader.get(), &QSocketNotifier::activated, [this, fd] { read(fd); });
      peer->writer = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
      peer->writer->setEnabled(false);
      QObject::connect(peer->writer.get(), &QSocketNotifier::activated, [this, fd] { write(fd); });
      connections_[fd] = std::move(peer);
    }
  }

  void read(int fd) {
    auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    Peer* peer = it->second.get();
    // Its requests run the event loop: no nested read of the same peer.
    peer->reader->setEnabled(false);
    if (!peer->connection.receive()) {
      connections_.erase(it);  // gone, or a line no request is that long
      return;
    }
    for (;;) {
      auto line = peer->connection.nextLine();
      if (!line) break;
      const std::string answer = port_.handle(*line);
      // Handling may have ended the connection.
      if (!alive(fd, peer)) return;
      if (!peer->connection.queue(answer)) {
        connections_.erase(fd);  // reads none of its answers
        return;
      }
    }
    settle(fd);
  }

  void write(int fd) {
    if (connections_.count(fd)) settle(fd);
  }

  bool alive(int fd, const Peer* peer) const {
    auto it = connections_.find(fd);
    return it != connections_.end() && it->second.get() == peer;
  }

  // Sends what the peer takes now; waits for it to take more, or ends a
  // connection that has gone or has said and heard everything.
  void settle(int fd) {
    Peer& peer = *connections_.at(fd);
    ws::testport::Connection& c = peer.connection;
    if (!c.flush() || (c.ended() && !c.hasQueuedAnswers() && !c.hasRequest())) {
      connections_.erase(fd);
      return;
    }
    peer.reader->setEnabled(!c.ended() || c.hasRequest());
    peer.writer->setEnabled(c.hasQueuedAnswers());
  }

  TestPort& port_;
  int listenFd_;
  std::string path_;
  std::unique_ptr<QSocketNotifier> listener_;
  std::map<int, std::unique_ptr<Peer>> connections_;
};

std::unique_ptr<TestPort> TestPort::open(const std::string& path, bool manualClock, std::string* error) {
  const int fd = ws::testport::Listen(path, error);
  if (fd < 0) return nullptr;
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
    // At most ten minutes at a time.
    const auto nanoseconds = ws::testport::ParseAdvance(words[1]);
    if (!nanoseconds) return error("not a time in milliseconds: \"" + words[1] + "\"");
    Advance(*nanoseconds);
    return "ok\n";
  }
  return error("unknown command \"" + command + "\"");
}
