// The process clock (system or manual), the waits that run on it, the
// scheduler behind dispatch_after and timer sources, and the quiet test
// that lets AdvanceClock settle each step.

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>

#include "Internal.h"

namespace dispatch::detail {
namespace {

struct ClockState {
  std::mutex m;
  std::atomic<bool> manual{false};
  std::atomic<std::uint64_t> now{0};  // manual host time
  std::uint64_t hostStart = 0;
  double wallStart = 0;
  std::vector<ThreadRecord*> threads;  // every thread with a record
  std::vector<ThreadRecord*> waiters;  // threads in a timed wait on the manual clock
  std::multimap<std::uint64_t, std::function<void()>> entries;
  std::atomic<int> firing{0};  // entries taken from the map and not yet run
  std::condition_variable timerCv;
  bool timerThreadStarted = false;
};

// Never destroyed: worker threads may still use it while the process exits.
ClockState& C() {
  static ClockState* state = new ClockState();
  return *state;
}

std::atomic<std::uint64_t> gEpoch{0};

// Conditions of quiet from outside the library.
struct QuietConditions {
  std::mutex m;
  std::uint64_t nextID = 1;
  std::map<std::uint64_t, std::function<bool()>> conditions;
};
QuietConditions& Q() {
  static QuietConditions* q = new QuietConditions();
  return *q;
}

bool QuietConditionsHold() {
  auto& q = Q();
  std::lock_guard<std::mutex> lock(q.m);
  for (auto& [id, isQuiet] : q.conditions)
    if (!isQuiet()) return false;
  return true;
}

std::uint64_t ReadClock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

void RealPause(long nanoseconds) {
  timespec ts{0, nanoseconds};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Thread records: cached in a plain thread_local, freed by a pthread key
// destructor when the thread ends (the main thread's record simply lives
// until the process ends).
thread_local ThreadRecord* tRecord = nullptr;
pthread_key_t gRecordKey;
std::once_flag gRecordKeyOnce;

void FreeRecord(void* p) {
  auto* record = static_cast<ThreadRecord*>(p);
  auto& c = C();
  {
    std::lock_guard<std::mutex> lock(c.m);
    std::erase(c.threads, record);
    std::erase(c.waiters, record);
  }
  tRecord = nullptr;
  delete record;
  Touch();
}

// Lock for the manual-clock wait: the caller's lock (if any) and the clock
// mutex, taken in that order, so the clock can notify a waiter without
// a wake-up getting lost between the deadline check and the wait.
struct DualLock {
  std::unique_lock<std::mutex>* user;
  std::mutex* clock;
  void lock() {
    if (user) user->lock();
    clock->lock();
  }
  void unlock() {
    clock->unlock();
    if (user) user->unlock();
  }
};

}  // namespace

bool ThreadIsRunning(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  FILE* file = std::fopen(path, "r");
  if (!file) return false;  // the thread has ended
  char buffer[512];
  std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  buffer[n] = 0;
  const char* close = std::strrchr(buffer, ')');
  if (!close || close[1] == 0 || close[2] == 0) return true;
  char state = close[2];
  return state == 'R';
}

namespace {

// "thread TID (its name)", for reports.
std::string DescribeThread(pid_t tid) {
  std::string name;
  if (FILE* f = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/comm").c_str(), "r")) {
    char buffer[64] = {};
    if (std::fgets(buffer, sizeof buffer, f)) name = buffer;
    std::fclose(f);
  }
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return "thread " + std::to_string(tid) + (name.empty() ? "" : " (" + name + ")");
}

bool QuietOnce(const ThreadRecord* self, bool* usedKernelState, std::string* why = nullptr) {
  auto& c = C();
  std::vector<pid_t> busy;
  auto notQuiet = [why](std::string reason) {
    if (why) *why = std::move(reason);
    return false;
  };
  {
    std::lock_guard<std::mutex> lock(c.m);
    if (c.manual.load()) {
      const std::uint64_t now = c.now.load();
      for (ThreadRecord* w : c.waiters) {
        if (w->deadline <= now) return notQuiet(DescribeThread(w->tid) + " is due to wake");
      }
    }
    if (c.firing.load() > 0) return notQuiet("a timer fires");
    if (!c.entries.empty() && c.entries.begin()->first <= HostTimeNanos()) return notQuiet("a timer is due");
    for (ThreadRecord* t : c.threads) {
      if (t == self || t->blocked.load()) continue;
      // About to wait with a deadline it has not registered yet.
      if (t->entering.load() > 0) return notQuiet(DescribeThread(t->tid) + " is entering a wait");
      if (!t->isWorker && t->busyAfterWake.load()) busy.push_back(t->tid);
    }
  }
  if (!QueuesQuiet(self, why, usedKernelState)) return false;
  if (!RunLoopsQuiet(self, why)) return false;
  if (!QuietConditionsHold()) return notQuiet("a quiet condition does not hold");
  for (pid_t tid : busy) {
    if (ThreadIsRunning(tid)) return notQuiet(DescribeThread(tid) + " runs after a wake-up");
    *usedKernelState = true;
  }
  return true;
}

void TimerThreadMain() {
  NameThisThread("dispatch-timer");
  auto& c = C();
  std::unique_lock<std::mutex> lock(c.m);
  for (;;) {
    if (c.manual.load()) {
      // AdvanceClock runs the entries on the manual clock.
      c.timerCv.wait(lock);
      continue;
    }
    if (c.entries.empty()) {
      c.timerCv.wait(lock);
      continue;
    }
    const std::uint64_t now = HostTimeNanos();
    auto first = c.entries.begin();
    if (first->first > now) {
      c.timerCv.wait_for(lock, std::chrono::nanoseconds(first->first - now));
      continue;
    }
    std::function<void()> fire = std::move(first->second);
    c.entries.erase(first);
    c.firing.fetch_add(1);
    lock.unlock();
    fire();
    fire = nullptr;
    c.firing.fetch_sub(1);
    Touch();
    lock.lock();
  }
}

// Runs every scheduler entry due on the manual clock, in deadline order
// (equal deadlines in the order they were scheduled). Returns how many ran.
int FireDueEntries() {
  auto& c = C();
  int count = 0;
  for (;;) {
    std::function<void()> fire;
    {
      std::lock_guard<std::mutex> lock(c.m);
      if (c.entries.empty() || c.entries.begin()->first > c.now.load()) break;
      fire = std::move(c.entries.begin()->second);
      c.entries.erase(c.entries.begin());
      c.firing.fetch_add(1);
    }
    fire();
    fire = nullptr;
    c.firing.fetch_sub(1);
    Touch();
    ++count;
  }
  return count;
}

}  // namespace

void NameThisThread(const std::string& name) {
  char buffer[16] = {};
  std::strncpy(buffer, name.c_str(), sizeof buffer - 1);
  pthread_setname_np(pthread_self(), buffer);
}

ThreadRecord& Self() {
  if (tRecord) return *tRecord;
  std::call_once(gRecordKeyOnce, [] { pthread_key_create(&gRecordKey, FreeRecord); });
  auto* record = new ThreadRecord();
  record->tid = gettid();
  {
    auto& c = C();
    std::lock_guard<std::mutex> lock(c.m);
    c.threads.push_back(record);
  }
  pthread_setspecific(gRecordKey, record);
  tRecord = record;
  return *record;
}

void Touch() { gEpoch.fetch_add(1, std::memory_order_acq_rel); }

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) { return a > kForever - b ? kForever : a + b; }

void LogError(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  std::fprintf(stderr, "dispatch: [ERROR] %s\n", buffer);
}

void Schedule(std::uint64_t deadline, std::function<void()> fire) {
  auto& c = C();
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(c.m);
    if (deadline <= HostTimeNanos()) {
      // Due already: runs below, on this thread.
    } else {
      // The timer thread sleeps until its earliest entry: only a new
      // earliest one moves its wake-up (it sees the others when it wakes).
      const bool earliest = c.entries.empty() || deadline < c.entries.begin()->first;
      c.entries.emplace(deadline, std::move(fire));
      Touch();
      if (!c.manual.load()) {
        if (!c.timerThreadStarted) {
          c.timerThreadStarted = true;
          std::thread(TimerThreadMain).detach();
        }
        wake = earliest;
      }
      fire = nullptr;
    }
  }
  // Outside the clock's mutex, which the woken timer thread takes first.
  if (wake) c.timerCv.notify_one();
  if (fire) fire();
}

double HostToAbsolute(std::uint64_t host) {
  auto& c = C();
  if (c.manual.load()) {
    const double start = c.wallStart - kAbsoluteTimeIntervalSince1970;
    if (host >= c.hostStart) return start + static_cast<double>(host - c.hostStart) / 1e9;
    return start - static_cast<double>(c.hostStart - host) / 1e9;
  }
  const std::uint64_t hostNow = ReadClock(CLOCK_MONOTONIC);
  const double wallNow = static_cast<double>(ReadClock(CLOCK_REALTIME)) / 1e9 - kAbsoluteTimeIntervalSince1970;
  return wallNow + (static_cast<double>(host) - static_cast<double>(hostNow)) / 1e9;
}

std::uint64_t AbsoluteToHost(double absolute) {
  const std::uint64_t hostNow = HostTimeNanos();
  // The current time the same way CFAbsoluteTimeGetCurrent reads it, so
  // that "now + 1.0" converts to exactly one second ahead.
  const double absNow = CFAbsoluteTimeGetCurrent();
  const double delta = (absolute - absNow) * 1e9;
  if (std::isnan(delta)) return hostNow;
  if (delta <= -static_cast<double>(hostNow)) return 0;
  if (delta >= static_cast<double>(kForever - hostNow)) return kForever;
  // To whole microseconds: a date in double seconds carries about 0.1 us
  // of rounding noise, which must not make "now + 0.1" miss by a few ns.
  const long long rounded = std::llround(delta / 1000.0) * 1000;
  if (rounded < 0) return hostNow - static_cast<std::uint64_t>(-rounded);
  return SaturatingAdd(hostNow, static_cast<std::uint64_t>(rounded));
}

bool WaitPoint::wait(std::unique_lock<std::mutex>& lock, std::uint64_t deadline) {
  EnteringWait entering;
  ThreadRecord& self = entering.record;
  auto& c = C();
  // A timed wait on the manual clock counts as blocked only once its
  // deadline is registered (below, under the clock mutex), so that
  // AdvanceClock cannot step past a deadline it does not know yet.
  const bool manualTimed = deadline != kForever && c.manual.load();
  if (!manualTimed) {
    self.busyAfterWake.store(false);
    self.blocked.store(true);
  }
  {
    std::lock_guard<std::mutex> guard(waitersMutex_);
    waiters_.push_back(&self);
  }
  Touch();
  if (self.poolWorker) PoolWorkerBlocking();

  bool timedOut = false;
  if (deadline == kForever) {
    cv_.wait(lock);
  } else if (!manualTimed) {
    const std::uint64_t now = HostTimeNanos();
    if (now >= deadline) {
      timedOut = true;
    } else {
      cv_.wait_for(lock, std::chrono::nanoseconds(deadline - now));
      timedOut = HostTimeNanos() >= deadline;
    }
  } else {
    DualLock dual{&lock, &c.m};
    c.m.lock();
    if (c.now.load() >= deadline) {
      timedOut = true;
    } else {
      self.deadline = deadline;
      self.waitCv = &cv_;
      c.waiters.push_back(&self);
      self.busyAfterWake.store(false);
      self.blocked.store(true);
      cv_.wait(dual);
      std::erase(c.waiters, &self);
      self.deadline = kForever;
      self.waitCv = nullptr;
      timedOut = c.now.load() >= deadline;
      if (timedOut) {
        // Leaves the due waiters and becomes busy in one step, so quiet
        // never sees the thread as neither.
        self.blocked.store(false);
        self.busyAfterWake.store(true);
      }
    }
    c.m.unlock();
  }
  {
    std::lock_guard<std::mutex> guard(waitersMutex_);
    std::erase(waiters_, &self);
  }
  self.blocked.store(false);
  Touch();
  return !timedOut;
}

void WaitPoint::notifyAll() {
  {
    std::lock_guard<std::mutex> guard(waitersMutex_);
    for (ThreadRecord* w : waiters_) {
      w->blocked.store(false);
      w->busyAfterWake.store(true);
    }
  }
  Touch();
  cv_.notify_all();
}

}  // namespace dispatch::detail

namespace dispatch {
using detail::C;
using detail::kForever;

std::uint64_t HostTimeNanos() {
  auto& c = C();
  if (c.manual.load(std::memory_order_acquire)) return c.now.load(std::memory_order_acquire);
  return detail::ReadClock(CLOCK_MONOTONIC);
}

double WallTimeSeconds() {
  auto& c = C();
  if (c.manual.load(std::memory_order_acquire)) {
    return c.wallStart + static_cast<double>(c.now.load() - c.hostStart) / 1e9;
  }
  return static_cast<double>(detail::ReadClock(CLOCK_REALTIME)) / 1e9;
}

std::string WallTimeFileStamp() {
  const auto t = static_cast<std::time_t>(WallTimeSeconds());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

namespace {
thread_local bool tSleepsMoveTheClock = false;
thread_local bool tSleepsAdvanceTheClock = false;
// Inside AdvanceHeldClock: the thread holds the clock and moves it.
thread_local bool tAdvancing = false;
// Threads inside a sleep that moves the clock itself (either kind), from
// the moment it asks for the clock until it has done with it.
std::atomic<int> gClockSleepers{0};

struct ClockSleeper {
  ClockSleeper() { gClockSleepers.fetch_add(1); }
  ~ClockSleeper() { gClockSleepers.fetch_sub(1); }
  ClockSleeper(const ClockSleeper&) = delete;
  ClockSleeper& operator=(const ClockSleeper&) = delete;
};

// Who moves the manual clock: AdvanceClock, or a sleep that moves it
// itself. One thread at a time (re-entrant), so the clock never goes back
// and an advance stops at every deadline it knows.
struct ClockMover {
  std::mutex m;
  detail::WaitPoint released;
  const detail::ThreadRecord* owner = nullptr;
  int depth = 0;
};
ClockMover& Mover() {
  static ClockMover* mover = new ClockMover();
  return *mover;
}

// Takes the clock for the calling thread. While another thread holds it,
// waits as a sleeper until `until` (the holder's advance may pass it:
// then false) or until it is released.
bool TakeClock(std::uint64_t until) {
  auto& mover = Mover();
  const detail::ThreadRecord* self = &detail::Self();
  std::unique_lock<std::mutex> lock(mover.m);
  while (mover.owner != nullptr && mover.owner != self) {
    if (until != kForever && HostTimeNanos() >= until) return false;
    mover.released.wait(lock, until);
  }
  mover.owner = self;
  ++mover.depth;
  return true;
}

void ReleaseClock() {
  auto& mover = Mover();
  {
    std::lock_guard<std::mutex> lock(mover.m);
    if (--mover.depth == 0) mover.owner = nullptr;
  }
  mover.released.notifyAll();
}

struct HeldClock {
  HeldClock() { TakeClock(kForever); }
  ~HeldClock() { ReleaseClock(); }
  HeldClock(const HeldClock&) = delete;
  HeldClock& operator=(const HeldClock&) = delete;
};

// The clock moved to `deadline` by a sleeper of its own (see
// SetSleepsMoveTheClock): what falls due is released, nothing waited for.
void MoveClockTo(std::uint64_t deadline) {
  auto& c = C();
  {
    std::lock_guard<std::mutex> lock(c.m);
    if (deadline <= c.now.load()) return;
    c.now.store(deadline, std::memory_order_release);
    for (auto* w : c.waiters) {
      if (w->deadline <= deadline) w->waitCv->notify_all();
    }
  }
  detail::FireDueEntries();
  detail::RunLoopsClockMoved();
  detail::Touch();
}
}  // namespace

namespace {
std::atomic<std::uint64_t> gAdvances{0};

// AdvanceClock's steps, the clock held: by `amount` from the time the
// process has settled, or (toDeadline) up to the host time `amount`.
std::uint64_t AdvanceHeldClock(std::uint64_t amount, std::uint64_t step, bool toDeadline) {
  auto& c = C();
  struct Advancing {
    const bool outer = tAdvancing;
    Advancing() { tAdvancing = true; }
    ~Advancing() { tAdvancing = outer; }
  } advancing;
  gAdvances.fetch_add(1, std::memory_order_relaxed);
  // Something that never settles (a block stuck outside this library's
  // waits) is reported once, with what keeps the process busy; the rest of
  // the advance then waits only briefly per step instead of the full time
  // each step. Long enough for work that merely takes long on a loaded
  // machine or under a sanitizer (a main thread building the views of two
  // units, an IO cycle under ThreadSanitizer): the clock must not run ahead
  // of work in progress.
  int settleMs = 20000;
  auto settle = [&settleMs] {
    std::string why;
    const bool quiet = detail::WaitUntilQuietOrSayWhy(settleMs, settleMs > 20 ? &why : nullptr);
    if (!quiet && settleMs > 20) {
      detail::LogError("AdvanceClock: the process did not settle (%s); going on without waiting for it",
                       why.c_str());
      settleMs = 20;
    }
    return quiet;
  };
  bool quiet = settle();
  const std::uint64_t target = toDeadline ? amount : detail::SaturatingAdd(c.now.load(), amount);
  for (;;) {
    const std::uint64_t current = c.now.load();
    if (current >= target) break;
    std::uint64_t next = std::min(detail::SaturatingAdd(current, step), target);
    // Stop exactly at the next deadline inside the step, so that periodic
    // work keeps its exact period. (Run-loop timers first: the loop mutex
    // is never taken under the clock mutex.)
    next = std::min(next, std::max(detail::EarliestRunLoopTimerAfter(current), current + 1));
    int events = 0;
    {
      std::lock_guard<std::mutex> lock(c.m);
      for (auto* w : c.waiters) {
        if (w->deadline > current && w->deadline < next) next = w->deadline;
      }
      if (!c.entries.empty() && c.entries.begin()->first > current && c.entries.begin()->first < next) {
        next = c.entries.begin()->first;
      }
      c.now.store(next, std::memory_order_release);
      for (auto* w : c.waiters) {
        if (w->deadline <= next) {
          w->waitCv->notify_all();
          ++events;
        }
      }
    }
    events += detail::FireDueEntries();
    if (detail::RunLoopsClockMoved()) ++events;
    if (events > 0 || !quiet) {
      detail::Touch();
      quiet = settle();
    }
  }
  return c.now.load();
}
}  // namespace

void SetSleepsMoveTheClock(bool on) { tSleepsMoveTheClock = on; }
void SetSleepsAdvanceTheClock(bool on) { tSleepsAdvanceTheClock = on; }

void SleepUntil(std::uint64_t hostTimeDeadline) {
  if (tSleepsAdvanceTheClock && IsManualClock()) {
    // As SleepsMoveTheClock below, but in AdvanceClock's steps.
    ClockSleeper sleeper;
    if (TakeClock(hostTimeDeadline)) {
      if (HostTimeNanos() < hostTimeDeadline) AdvanceHeldClock(hostTimeDeadline, 10'000'000ull, true);
      ReleaseClock();
    }
    return;
  }
  if (tSleepsMoveTheClock && IsManualClock()) {
    // While another thread advances the clock this sleep waits for it
    // like any other; what the advance leaves to go, it moves itself.
    ClockSleeper sleeper;
    if (TakeClock(hostTimeDeadline)) {
      MoveClockTo(hostTimeDeadline);
      ReleaseClock();
    }
    return;
  }
  detail::EnteringWait entering;
  auto& self = entering.record;
  std::unique_lock<std::mutex> lock(self.sleepMutex);
  while (HostTimeNanos() < hostTimeDeadline) self.sleepPoint.wait(lock, hostTimeDeadline);
}

void SleepFor(std::uint64_t nanoseconds) {
  detail::EnteringWait entering;
  SleepUntil(detail::SaturatingAdd(HostTimeNanos(), nanoseconds));
}

void UseManualClock(std::uint64_t startNanos, double wallStartSeconds) {
  auto& c = C();
  std::lock_guard<std::mutex> lock(c.m);
  if (c.manual.load()) return;
  c.hostStart = startNanos;
  c.wallStart = wallStartSeconds;
  c.now.store(startNanos);
  c.manual.store(true, std::memory_order_release);
  c.timerCv.notify_all();
}

bool IsManualClock() { return C().manual.load(std::memory_order_acquire); }

std::uint64_t ClockAdvanceCount() { return gAdvances.load(std::memory_order_relaxed); }

std::size_t ClockWaiterCount() {
  auto& c = C();
  std::lock_guard<std::mutex> lock(c.m);
  const std::uint64_t now = HostTimeNanos();
  std::size_t count = 0;
  for (auto* w : c.waiters) count += w->deadline > now ? 1 : 0;
  return count;
}

std::uint64_t AdvanceClock(std::uint64_t nanoseconds, std::uint64_t step) {
  auto& c = C();
  if (!c.manual.load()) {
    detail::LogError("AdvanceClock needs the manual clock (UseManualClock)");
    return HostTimeNanos();
  }
  if (step == 0) step = nanoseconds;
  HeldClock held;
  return AdvanceHeldClock(nanoseconds, step, false);
}

namespace detail {
bool ASleeperWaitsOnThisClockMove() { return tAdvancing && gClockSleepers.load() > 0; }
}  // namespace detail

bool WaitUntilQuiet(int timeoutMs) { return detail::WaitUntilQuietOrSayWhy(timeoutMs, nullptr); }

namespace detail {
bool WaitUntilQuietOrSayWhy(int timeoutMs, std::string* why) {
  const detail::ThreadRecord* self = &detail::Self();
  const std::uint64_t realDeadline =
      detail::ReadClock(CLOCK_MONOTONIC) + static_cast<std::uint64_t>(std::max(timeoutMs, 0)) * 1'000'000ull;
  long pause = 5'000;
  for (;;) {
    const std::uint64_t epoch = detail::gEpoch.load(std::memory_order_acquire);
    bool usedKernelState = false;
    if (detail::QuietOnce(self, &usedKernelState)) {
      // Confirm: nothing may have changed in between. Every change the
      // library makes bumps the epoch, so a yield is enough, unless a
      // thread was judged by its kernel state: that needs a real pause.
      if (usedKernelState) {
        detail::RealPause(1'000'000);
      } else {
        std::this_thread::yield();
      }
      bool again = false;
      if (detail::gEpoch.load(std::memory_order_acquire) == epoch && detail::QuietOnce(self, &again)) return true;
      continue;
    }
    if (detail::ReadClock(CLOCK_MONOTONIC) >= realDeadline) {
      bool unused = false;
      if (why && detail::QuietOnce(self, &unused, why)) *why = "it changes all the time";
      return false;
    }
    detail::RealPause(pause);
    pause = std::min(pause * 2, 1'000'000L);
  }
}
}  // namespace detail

std::uint64_t AddQuietCondition(std::function<bool()> isQuiet) {
  auto& q = detail::Q();
  std::lock_guard<std::mutex> lock(q.m);
  const std::uint64_t id = q.nextID++;
  q.conditions.emplace(id, std::move(isQuiet));
  return id;
}

void RemoveQuietCondition(std::uint64_t id) {
  std::function<bool()> gone;  // destroyed outside the lock
  {
    auto& q = detail::Q();
    std::lock_guard<std::mutex> lock(q.m);
    auto it = q.conditions.find(id);
    if (it == q.conditions.end()) return;
    gone = std::move(it->second);
    q.conditions.erase(it);
  }
  detail::Touch();
}

void ConditionVariable::wait(std::unique_lock<std::mutex>& lock) { point_.wait(lock, kForever); }

bool ConditionVariable::waitFor(std::unique_lock<std::mutex>& lock, std::uint64_t nanoseconds) {
  detail::EnteringWait entering;
  return point_.wait(lock, detail::SaturatingAdd(HostTimeNanos(), nanoseconds));
}

void ConditionVariable::notifyOne() { point_.notifyAll(); }
void ConditionVariable::notifyAll() { point_.notifyAll(); }

}  // namespace dispatch

std::uint64_t mach_absolute_time() { return dispatch::HostTimeNanos(); }

kern_return_t mach_timebase_info(mach_timebase_info_t info) {
  if (!info) return 4;  // invalid argument
  info->numer = 1;
  info->denom = 1;
  return 0;
}

CFAbsoluteTime CFAbsoluteTimeGetCurrent() {
  if (dispatch::IsManualClock()) return dispatch::detail::HostToAbsolute(dispatch::HostTimeNanos());
  return static_cast<double>(dispatch::detail::ReadClock(CLOCK_REALTIME)) / 1e9 -
         dispatch::detail::kAbsoluteTimeIntervalSince1970;
}
