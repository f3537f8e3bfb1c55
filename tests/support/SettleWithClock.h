#pragma once
// Turning the main loop of a program whose plug-in shares the main queue
// while the manual clock moves on. No test framework: the screenshot tool
// uses it too.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "dispatch/Clock.h"

// From ui/Testing.h, which brings Qt along (and simulator headers must
// come before Qt's).
namespace ws::test {
void Drain();
void WaitForMainThreadWork(int maxMs);
void WakeMainThread();
}

namespace mainqueue {

// The manual time the clock moves between two turns of the main loop.
inline constexpr std::uint64_t kStepMs = 50;

// A clock of another process that moves in step with this one (an audio
// server child's test clock): called on the clock thread after each step
// with the time this process's clock moved.
inline std::function<void(std::uint64_t nanoseconds)>& OtherClock() {
  static std::function<void(std::uint64_t)> other;
  return other;
}

// Moves the manual clock on, in 50 ms steps (or stepMs), on a thread of
// its own while this (the main) thread runs the main loop and the window
// system. The plug-in shares the main queue with the application here, and
// a model read on the main thread may wait for plug-in work that waits for
// the clock: the clock must not wait on the main thread for ever. After
// each step it wakes the main thread and waits (at most 10 ms of real time)
// until the main thread has drained once, so both move in step while
// nothing blocks. Between steps the main thread sleeps until work reaches
// it (at most 1 ms), so neither thread spins. Stops as soon as done()
// holds, or after maxMs of manual time. A wait for something seconds of
// manual time away that needs no turn of the main loop at any moment in
// between (units starting up) takes longer steps: the real time a step
// costs then buys more manual time.
template <typename Done>
bool SettleUntil(Done done, std::uint64_t maxMs = 20000, std::uint64_t stepMs = kStepMs) {
  std::mutex lock;
  std::condition_variable drained;
  std::uint64_t drains = 0;
  bool stop = false;
  std::atomic<bool> finished{false};
  const std::uint64_t start = dispatch::HostTimeNanos();
  std::thread clock([&] {
    for (std::uint64_t t = 0; t < maxMs; t += stepMs) {
      {
        std::lock_guard<std::mutex> hold(lock);
        if (stop) break;
      }
      dispatch::AdvanceClock(stepMs * 1'000'000ull, 10'000'000ull);
      if (const auto& other = OtherClock()) other(stepMs * 1'000'000ull);
      std::unique_lock<std::mutex> hold(lock);
      const std::uint64_t seen = drains;
      ws::test::WakeMainThread();
      drained.wait_for(hold, std::chrono::milliseconds(10), [&] { return stop || drains > seen; });
    }
    finished = true;
    ws::test::WakeMainThread();
  });
  bool ok = false;
  for (;;) {
    ws::test::Drain();
    {
      std::lock_guard<std::mutex> hold(lock);
      ++drains;
    }
    drained.notify_all();
    if (done()) {
      ok = true;
      break;
    }
    if (finished) {
      ws::test::Drain();
      ok = done();
      break;
    }
    ws::test::WaitForMainThreadWork(1);
  }
  {
    std::lock_guard<std::mutex> hold(lock);
    stop = true;
  }
  drained.notify_all();
  clock.join();
  ws::test::Drain();
  if (std::getenv("SHELL_TESTS_TRACE"))
    std::fprintf(stderr, "settle: %s after %.2f s of manual time\n", ok ? "done" : "gave up",
                 static_cast<double>(dispatch::HostTimeNanos() - start) / 1e9);
  return ok;
}

}  // namespace mainqueue
