#pragma once
// Drives the manual clock for work that runs on a plain std::thread.
//
// The dispatch library sees such a thread only once it first waits on the
// clock, so AdvanceClock does not wait for it to get there: a loop that just
// advances a fixed number of times can finish before a busy machine even
// schedules the worker, which then sleeps forever. These helpers first wait
// until the worker sleeps on the clock (the count of clock waiters rises
// above what it was before the worker started), then advance until the
// worker says it is done. Every wait here is bounded in real time.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "BoundedWaits.h"
#include "dispatch/Clock.h"

namespace clockworker {

// Runs `work` on the calling thread with the thread's sleeps moving the
// clock on to their end themselves (dispatch::SetSleepsMoveTheClock), and
// returns what it returned. Each sleep then costs no real time, so work
// that polls thousands of times takes no longer than work that polls once.
// Only for work whose every wait on the clock is a sleep of its own and
// that needs nothing done by other threads when the clock moves: any other
// wait (a timed read, a semaphore) waits for a clock nobody moves; such
// work runs with RunOnClock.
template <typename Work>
auto RunWithSleepsMovingTheClock(Work work) {
  struct Moving {
    Moving() { dispatch::SetSleepsMoveTheClock(true); }
    ~Moving() { dispatch::SetSleepsMoveTheClock(false); }
    Moving(const Moving&) = delete;
    Moving& operator=(const Moving&) = delete;
  } moving;
  return work();
}

// Waits in real time until the worker is done or sleeps on the clock: the
// count of clock waiters rises above `baseline`, or above the lowest count
// seen since (a background thread that stopped waiting meanwhile must not
// hide the worker's sleep). Returns false when `bound` passed first.
inline bool WaitForSleeper(const std::atomic<bool>& done, std::size_t baseline,
                           std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (std::size_t count = dispatch::ClockWaiterCount(); !done.load() && count <= baseline;
       count = dispatch::ClockWaiterCount()) {
    if (count < baseline) baseline = count;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

// Waits until the worker first sleeps on the clock (or is done), then moves
// the clock by `amount` (in sub-steps of `step`) at a time until the worker
// is done, `limit` of clock time has been added, or `realLimit` of real
// time has passed (a worker stuck some other way than on the clock). From
// its first wait on, the library sees the worker, and each AdvanceClock
// waits for it to sleep again. `baseline` is ClockWaiterCount() taken
// before the worker started. Returns the clock time added.
inline std::uint64_t AdvanceWhileAsleep(const std::atomic<bool>& done, std::size_t baseline, std::uint64_t amount,
                                        std::uint64_t step, std::uint64_t limit,
                                        std::chrono::milliseconds realLimit = boundedwaits::kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + realLimit;
  // A worker that first blocks some other way is seen all the same: after
  // the bound the clock moves on regardless.
  WaitForSleeper(done, baseline);
  std::uint64_t added = 0;
  while (!done.load() && added < limit && std::chrono::steady_clock::now() < deadline) {
    dispatch::AdvanceClock(amount, step);
    added += amount;
  }
  return added;
}

// Runs `work` on a thread of its own while the clock moves on as
// AdvanceWhileAsleep moves it (by `amount` in sub-steps of `step`, at most
// `limit` of clock time), and returns what `work` returned.
template <typename Work>
auto RunOnClock(Work work, std::uint64_t amount, std::uint64_t step, std::uint64_t limit) {
  std::atomic<bool> done{false};
  decltype(work()) result{};
  const std::size_t waiters = dispatch::ClockWaiterCount();
  std::thread worker([&] {
    result = work();
    done = true;
  });
  const std::uint64_t added = AdvanceWhileAsleep(done, waiters, amount, step, limit);
  // The clock stopped moving: a worker still at work by now is stuck, and
  // still uses this frame.
  if (!boundedwaits::WaitUntil([&] { return done.load(); }, "", std::chrono::seconds(10)))
    boundedwaits::Hung("the work run on the clock did not end after " + std::to_string(added / 1'000'000) +
                       " ms of clock time moved for it");
  worker.join();
  return result;
}

}  // namespace clockworker
