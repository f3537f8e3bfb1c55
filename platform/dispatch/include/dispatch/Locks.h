#pragma once
// Plain and recursive mutexes and condition variables. Waits with a
// timeout run on the process clock.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace dispatch {
using Mutex = std::mutex;
using RecursiveMutex = std::recursive_mutex;

// A condition variable whose timed waits use the process clock (manual in
// tests). Returns false on timeout.
class ConditionVariable {
 public:
  void wait(std::unique_lock<std::mutex>& lock);
  bool waitFor(std::unique_lock<std::mutex>& lock, std::uint64_t nanoseconds);
  void notifyOne();
  void notifyAll();

 private:
  std::condition_variable cv_;
};
}  // namespace dispatch
