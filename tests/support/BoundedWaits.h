#pragma once
// Waits of a test bounded in real time. A wait that does not end fails
// with a message that says what did not happen, instead of hanging until
// the test runner's timeout ends the process with nothing said.
//
// The bounds are real time and long (a loaded machine may be slow by
// orders of magnitude): they never decide a result, they only turn a hang
// into a failure.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace boundedwaits {

// The bound of a wait on work that is known to end quickly when nothing
// is wrong.
inline constexpr std::chrono::seconds kPatience{60};

// Ends the test program with `what` said: a thread that does not end still
// uses the test's frame, so the test can neither go on nor return.
[[noreturn]] inline void Hung(const std::string& what) {
  std::fprintf(stderr, "\n*** hung: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// Until `done()` holds, at most `bound` of real time; the failure says
// `what` did not happen.
template <typename Done>
::testing::AssertionResult WaitUntil(Done&& done, const std::string& what,
                                     std::chrono::milliseconds bound = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return ::testing::AssertionFailure() << what << " (not within " << bound.count() / 1000.0
                                           << " s of real time)";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::testing::AssertionSuccess();
}

// A thread whose join is bounded: join() waits at most its bound for the
// work to end, and ends the program with a message when it did not. Its
// destructor joins with the default bound.
class Thread {
 public:
  Thread() = default;
  template <typename Work>
  explicit Thread(Work work, std::string what = "a test's thread")
      : what_(std::move(what)), ended_(std::make_shared<std::atomic<bool>>(false)) {
    thread_ = std::thread([work = std::move(work), ended = ended_]() mutable {
      work();
      ended->store(true);
    });
  }
  Thread(Thread&&) = default;
  Thread& operator=(Thread&& other) {
    join();
    thread_ = std::move(other.thread_);
    what_ = std::move(other.what_);
    ended_ = std::move(other.ended_);
    return *this;
  }
  ~Thread() { join(); }

  bool ended() const { return ended_ && ended_->load(); }
  bool joinable() const { return thread_.joinable(); }
  void join(std::chrono::milliseconds bound = kPatience) {
    if (!thread_.joinable()) return;
    if (!WaitUntil([this] { return ended_->load(); }, what_ + " did not end", bound)) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(bound.count()) / 1000.0);
      Hung(what_ + " did not end within " + seconds + " s of real time");
    }
    thread_.join();
  }

 private:
  std::thread thread_;
  std::string what_;
  std::shared_ptr<std::atomic<bool>> ended_;
};

// The exit status of child `pid` (128 + the signal that ended it), once it
// ended within `bound` of real time; nothing when it did not (it is then
// killed and reaped, so no process of a test outlives it) or when it is no
// child of this process.
inline std::optional<int> WaitForChild(pid_t pid, std::chrono::milliseconds bound = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (got < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace boundedwaits
