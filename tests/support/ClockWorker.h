#pragma once
// Drives the manual clock for work that runs on a plain std::thread.
//
// The dispatch library sees such a thread only once it first waits on the
// clock, so AdvanceClock does not wait for it to get there: a loop that just
// advances a fixed number of times can finish before a busy machine even
// schedules the worker, which then sleeps forever. These helpers advance
// only while the worker sleeps on the clock (the count of clock waiters is
// above what it was before the worker started) and keep going until the
// worker says it is done. Every wait here is bounded in real time.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "dispatch/Clock.h"

namespace clockworker {

// Waits in real time until the worker is done or a thread more than
// `baseline` waits on the clock. Returns false when `bound` passed first.
inline bool WaitForSleeper(const std::atomic<bool>& done, std::size_t baseline,
                           std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done.load() && dispatch::ClockWaiterCount() <= baseline) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

// Moves the clock by `amount` (in sub-steps of `step`) each time the worker
// sleeps on it, until the worker is done or `limit` of clock time has been
// added. `baseline` is ClockWaiterCount() taken before the worker started.
// Returns the clock time added.
inline std::uint64_t AdvanceWhileAsleep(const std::atomic<bool>& done, std::size_t baseline, std::uint64_t amount,
                                        std::uint64_t step, std::uint64_t limit) {
  std::uint64_t added = 0;
  while (!done.load() && added < limit) {
    // A background waiter that went away meanwhile must not stall the
    // worker: after the bound, move on from the present count.
    if (!WaitForSleeper(done, baseline)) baseline = dispatch::ClockWaiterCount() > 0 ? dispatch::ClockWaiterCount() - 1 : 0;
    if (done.load()) break;
    dispatch::AdvanceClock(amount, step);
    added += amount;
  }
  return added;
}

}  // namespace clockworker
