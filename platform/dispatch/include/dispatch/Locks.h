#pragma once
// Plain and recursive mutexes and condition variables. Waits with a
// timeout run on the process clock.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace dispatch {
namespace detail {
struct ThreadRecord;

// A condition variable whose timed waits end on the process clock and
// whose waiters WaitUntilQuiet sees as blocked. Every wait in this library
// (sleeps, semaphores, groups, dispatch_sync, idle run loops) is one.
class WaitPoint {
 public:
  // `lock` is held on entry and on return. deadline is a host time
  // (~0: none). Returns false when it returned because the deadline passed.
  // May return early (spurious wake-up): callers loop on their condition.
  bool wait(std::unique_lock<std::mutex>& lock, std::uint64_t deadline);
  // Wakes every waiter.
  void notifyAll();

 private:
  std::condition_variable_any cv_;
  std::mutex waitersMutex_;
  std::vector<ThreadRecord*> waiters_;
};
}  // namespace detail

using Mutex = std::mutex;
using RecursiveMutex = std::recursive_mutex;

// A condition variable whose timed waits use the process clock (manual in
// tests). Returns false on timeout. notifyOne wakes every waiter (a
// permitted spurious wake-up for the others): callers loop on their
// condition as with any condition variable.
class ConditionVariable {
 public:
  void wait(std::unique_lock<std::mutex>& lock);
  bool waitFor(std::unique_lock<std::mutex>& lock, std::uint64_t nanoseconds);
  void notifyOne();
  void notifyAll();

 private:
  detail::WaitPoint point_;
};
}  // namespace dispatch
