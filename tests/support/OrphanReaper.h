#pragma once
// Ends what a test's child processes leave behind. A program a test starts
// may start others detached from itself (a new session, a double fork, as
// an application launch does): they outlive it, out of reach of its process
// group, and may keep the test's pipes open. A test process that made
// itself the reaper of its orphaned descendants gets them back as children
// of its own, and its tear-down ends them after the children it knows.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace orphans {

// Orphaned descendants of this process become its children from now on.
inline bool Adopt() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L) == 0; }

// The stat line of process `pid` ("pid (command) state ppid ..."), empty
// when the process is gone. Read by hand: a process may end between the
// open and the read, whose ESRCH a stream would throw for.
inline std::string StatLine(const std::string& pid) {
  const int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// The processes whose parent is this process.
inline std::vector<pid_t> Children() {
  std::vector<pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  const pid_t self = ::getpid();
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string text = StatLine(entry->d_name);
    // "pid (command) state ppid ...": the command may hold anything, so
    // the fields are read after its last parenthesis.
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 4 >= text.size()) continue;
    const long parent = std::strtol(text.c_str() + close + 4, nullptr, 10);
    if (parent == self) children.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return children;
}

// Kills every child of this process and reaps it, round after round, since
// an orphan's own children come back as children in turn. Bounded: a
// killed process ends at once.
inline void EndAll() {
  for (int round = 0; round < 20; ++round) {
    const std::vector<pid_t> children = Children();
    if (children.empty()) return;
    for (pid_t pid : children) ::kill(pid, SIGKILL);
    for (pid_t pid : children) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

// Ends what is still there when the scope ends, also when a test stops
// half-way on a failed assertion.
struct EndAllOnLeave {
  EndAllOnLeave() = default;
  EndAllOnLeave(const EndAllOnLeave&) = delete;
  EndAllOnLeave& operator=(const EndAllOnLeave&) = delete;
  ~EndAllOnLeave() { EndAll(); }
};

// How long, in real time, a child's pipes may stay open once the child
// ended before their readers stop: what is in a pipe is still read to the
// last byte; a descendant that holds it open is not waited for.
inline constexpr std::chrono::milliseconds kPipeGrace{500};

// A stop signal for pipe readers (an eventfd): a reader ends at the pipe's
// end or, with nothing left to read, once stopped.
class ReaderStop {
 public:
  ReaderStop() : fd_(::eventfd(0, EFD_CLOEXEC)) {}
  ~ReaderStop() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReaderStop(const ReaderStop&) = delete;
  ReaderStop& operator=(const ReaderStop&) = delete;
  void stop() {
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  // Reads `fd` until its end, or until stopped with nothing left to read;
  // each chunk goes to `sink`.
  template <typename Sink>
  void read(int fd, Sink sink) const {
    char buffer[4096];
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {fd_, POLLIN, 0}};
      if (::poll(fds, fd_ >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents == 0) {
        if (fds[1].revents != 0) return;
        continue;
      }
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      sink(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

}  // namespace orphans
