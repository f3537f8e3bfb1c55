#pragma once
// Shared internals of the dispatch library: per-thread records, the clock's
// scheduler and the hooks through which WaitUntilQuiet asks queues and run
// loops whether they are idle.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/Clock.h"
#include "dispatch/Locks.h"
#include "dispatch/RunLoop.h"
#include "dispatch/dispatch.h"

namespace dispatch::detail {

inline constexpr std::uint64_t kForever = ~0ull;
// Seconds from 1970-01-01 to 2001-01-01, the epoch of CFAbsoluteTime.
inline constexpr double kAbsoluteTimeIntervalSince1970 = 978307200.0;

// What the library knows about one thread. Created on the thread's first
// use of the library and freed when the thread ends.
struct ThreadRecord {
  pid_t tid = 0;
  // Inside a WaitPoint wait and not yet notified.
  std::atomic<bool> blocked{false};
  // Woken from a wait (by a notify or by the clock) and not yet waiting
  // again; WaitUntilQuiet waits for such threads unless they are workers.
  std::atomic<bool> busyAfterWake{false};
  // Inside a wait call of this library and not yet blocked: the thread is
  // about to register a deadline it computed from the current time, so it
  // counts as busy even while the kernel shows it waiting for a lock.
  std::atomic<int> entering{0};
  // Queue workers: their queue (or the pool) tells whether they are busy.
  std::atomic<bool> isWorker{false};
  std::atomic<bool> poolWorker{false};
  // The manual-clock wait the thread is in; guarded by the clock mutex.
  std::uint64_t deadline = kForever;
  std::condition_variable_any* waitCv = nullptr;
  // Queues whose blocks the thread runs, innermost last (dispatch_queue_t),
  // and the dispatch_once predicates whose blocks it runs. Kept here rather
  // than in thread_locals with destructors, so they stay usable while the
  // process exits.
  std::vector<dispatch_queue_t> queueStack;
  std::vector<long*> onceStack;
  // The thread's own wait point, for sleeps.
  std::mutex sleepMutex;
  WaitPoint sleepPoint;
};

ThreadRecord& Self();

struct EnteringWait {
  EnteringWait() : record(Self()) { record.entering.fetch_add(1); }
  EnteringWait(const EnteringWait&) = delete;
  EnteringWait& operator=(const EnteringWait&) = delete;
  ~EnteringWait() { record.entering.fetch_sub(1); }
  ThreadRecord& record;
};

// Every change of state that quiet depends on bumps the epoch.
void Touch();

// Runs `fire` once the process clock reaches deadline (at once when it
// has). Manual clock: AdvanceClock runs it; system clock: a timer thread.
void Schedule(std::uint64_t deadline, std::function<void()> fire);

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b);
// Conversions between host time and CFAbsoluteTime on the process clock.
double HostToAbsolute(std::uint64_t host);
std::uint64_t AbsoluteToHost(double absolute);

// Quiet checks (Queue.cpp, RunLoop.cpp). `self` never counts as busy.
// Whether every queue (every run loop) is idle or waits; when not and `why`
// is given, what is busy, for the report of a process that does not settle.
// While the clock moves and a sleep that moves the clock itself is under
// way (the mover's own sleep, or one that waits for the mover to let go of
// the clock), the sleeper may hold a lock that a queue's block waits for:
// a block whose thread the kernel has asleep then counts as waiting, judged
// by its kernel state (*usedKernelState set, so the caller confirms after a
// real pause).
bool QueuesQuiet(const ThreadRecord* self, std::string* why = nullptr, bool* usedKernelState = nullptr);
// True on a thread that moves the manual clock (AdvanceClock, or a sleep
// that advances it) while some thread is inside a sleep that moves the
// clock itself: the mover's own, or one that cannot go on before the move
// ends.
bool ASleeperWaitsOnThisClockMove();
// Linux thread state from /proc: true when the thread is running or
// runnable (or cannot be read, to be safe).
bool ThreadIsRunning(pid_t tid);
bool RunLoopsQuiet(const ThreadRecord* self, std::string* why = nullptr);
// WaitUntilQuiet; when the time runs out and `why` is given, what was
// still busy.
bool WaitUntilQuietOrSayWhy(int timeoutMs, std::string* why);
// Earliest run-loop timer strictly after `after` (kForever: none).
std::uint64_t EarliestRunLoopTimerAfter(std::uint64_t after);
// After the manual clock moved: wakes the main loop's pump and hook when
// timers became due. Returns true when some loop has timers due.
bool RunLoopsClockMoved();

// A pool worker is about to block: the pool may start another worker.
void PoolWorkerBlocking();

// Run-loop side of the main queue.
void EnqueueOnMainLoop(std::function<void()> block);
// True on the main loop's owner thread or while a thread runs the main loop.
bool IsMainLoopThread();

void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Names the calling thread (the first 15 bytes), so that a profile or the
// kernel's per-thread accounting tells the library's threads apart.
void NameThisThread(const std::string& name);

// Base of dispatch objects (queues, semaphores, groups, sources).
// The objects alive (LiveObjectCount).
extern std::atomic<std::size_t> gLiveObjects;

struct Object {
  enum class Kind { Queue, Semaphore, Group, Source };
  explicit Object(Kind k) : kind(k) { gLiveObjects.fetch_add(1, std::memory_order_relaxed); }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object() { gLiveObjects.fetch_sub(1, std::memory_order_relaxed); }
  virtual void suspend() { LogError("dispatch_suspend: object cannot be suspended"); }
  virtual void resume() { LogError("dispatch_resume: object cannot be resumed"); }
  void retain() {
    if (!immortal) refs.fetch_add(1, std::memory_order_relaxed);
  }
  // Virtual so that a type can act on its count under its own lock; it is
  // called while the caller still owns its reference.
  virtual void release() {
    if (immortal) return;
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  const Kind kind;
  std::atomic<long> refs{1};
  bool immortal = false;
};

}  // namespace dispatch::detail
