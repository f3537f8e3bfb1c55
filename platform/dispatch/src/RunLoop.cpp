// Run loops: the main loop and one loop per thread, with performed blocks,
// the main queue's blocks, version-0 sources and timers. Modes are names
// only: every source and timer is in every mode.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>

#include "Internal.h"
#include "cf/CFRuntime.h"
#include "cf/CFString.h"

using dispatch::detail::kForever;
using dispatch::detail::LogError;
using dispatch::detail::ThreadRecord;

// Keeps blocks, sources and timers for each loop and runs them on the thread that drives it.
// RunOnce collects what is due under the one loop mutex, lets go of it and makes the calls;
// RunLoopFor repeats this and sleeps until the next timer, the end time or a wake-up. The main
// loop can also be driven from outside through RunMainLoopOnce and RunMainLoopUntil. Calls that
// add or signal work change the state under the mutex and then wake the loop, which for the main
// loop also calls the wake hook. Timer times are kept in the host clock's nanoseconds, and the
// dispatch::detail functions report on the loops and wake them when that clock moves.
const CFRunLoopMode kCFRunLoopDefaultMode = CFSTR("kCFRunLoopDefaultMode");
const CFRunLoopMode kCFRunLoopCommonModes = CFSTR("kCFRunLoopCommonModes");

namespace {

// The type is registered on the first call; the function-local static makes that happen once even
// if several threads create objects together. The two functions below work the same way.
CFTypeID RunLoopTypeID() {
  static const CFTypeID id = cf::RegisterType("CFRunLoop");
  return id;
}
CFTypeID TimerTypeID() {
  static const CFTypeID id = cf::RegisterType("CFRunLoopTimer");
  return id;
}
CFTypeID SourceTypeID() {
  static const CFTypeID id = cf::RegisterType("CFRunLoopSource");
  return id;
}

// One mutex guards every loop, timer and source: their operations are
// short and never call out while holding it.
std::mutex& LoopMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

}  // namespace

// Loops are immortal, so timers, sources and copied lists can hold plain pointers to them without
// retaining.
struct __CFRunLoop : cf::Object {
  explicit __CFRunLoop(bool main) : cf::Object(RunLoopTypeID()), isMain(main) { makeImmortal(); }
  std::string describe() const override { return isMain ? "<CFRunLoop main>" : "<CFRunLoop>"; }

  const bool isMain;
  dispatch::detail::WaitPoint point;  // the running thread waits here
  std::condition_variable pumpCv;     // RunMainLoopUntil waits here (real time)
  std::deque<std::function<void()>> blocks;
  std::vector<CFRunLoopTimerRef> timers;    // retained
  std::vector<CFRunLoopSourceRef> sources;  // retained
  // Stays set until a RunLoopFor sees it and clears it, so one request ends one run, the innermost
  // when runs are nested.
  bool stopRequested = false;
  int runDepth = 0;  // threads inside CFRunLoopRun / CFRunLoopRunInMode
  // The thread in RunLoopFor. A nested run puts the earlier value back when it ends.
  ThreadRecord* runner = nullptr;
  // Above zero also during a nested run started from an item. RunLoopsQuiet uses it to tell a
  // thread stuck inside an item from one that is idle.
  int inItem = 0;  // items being run right now
};

struct __CFRunLoopTimer : cf::Object {
  __CFRunLoopTimer() : cf::Object(TimerTypeID()) {}
  ~__CFRunLoopTimer() override { releaseInfo(); }
  // Clears info after letting go of it, so a second call does not release it twice.
  void releaseInfo() {
    if (context.release && context.info) context.release(context.info);
    context.info = nullptr;
  }

  std::uint64_t fireHost = 0;
  std::uint64_t interval = 0;  // 0: one shot
  // Goes up whenever the timer fires or is given a new date. RunOnce compares it before and after
  // the callout to see whether a one-shot timer was set again.
  std::uint64_t dateChanges = 0;
  std::uint64_t order = 0;  // creation order, for timers due at one time
  bool valid = true;
  // Not retained, and null while the timer is in no loop. A timer belongs to at most one loop,
  // unlike a source, which lists several.
  CFRunLoopRef loop = nullptr;
  CFRunLoopTimerCallBack callout = nullptr;
  CFRunLoopTimerContext context{};
  std::function<void(CFRunLoopTimerRef)> handler;
};

struct __CFRunLoopSource : cf::Object {
  __CFRunLoopSource() : cf::Object(SourceTypeID()) {}
  ~__CFRunLoopSource() override {
    if (context.release && context.info) context.release(context.info);
  }
  CFRunLoopSourceContext context{};
  CFIndex order = 0;
  bool valid = true;
  // One flag and not a count: signals that come before the next pass merge into one call of
  // perform.
  bool signalled = false;
  std::vector<CFRunLoopRef> loops;
};

namespace {

struct LoopRegistry {
  std::vector<CFRunLoopRef> loops;  // guarded by LoopMutex
  // Separate from the loop mutex, so reading or replacing the hook does not hold up the loops.
  std::mutex hookMutex;
  std::function<void()> hook;
  std::atomic<std::uint64_t> timerOrder{0};
};
LoopRegistry& Loops() {
  static LoopRegistry* registry = new LoopRegistry();
  return *registry;
}

CFRunLoopRef MainLoop() {
  static CFRunLoopRef loop = [] {
    auto* l = new __CFRunLoop(true);
    std::lock_guard<std::mutex> lock(LoopMutex());
    Loops().loops.push_back(l);
    return l;
  }();
  return loop;
}

// The id of the thread that owns the main loop, 0 until claimed. The first claim wins and is never
// given back.
std::atomic<pid_t> gMainOwner{0};
thread_local CFRunLoopRef tLoop = nullptr;

// When a thread with its own loop ends, the loop leaves the registry and
// lets go of its timers, sources and blocks: nothing can run them any
// more, and the clock should not keep stepping to their times. The loop
// object itself stays (a CFRunLoopRef handed out may still be used).
struct ThreadLoopOwner {
  bool armed = false;
  ~ThreadLoopOwner() {
    CFRunLoopRef loop = tLoop;
    if (!armed || !loop) return;
    std::vector<CFRunLoopTimerRef> timers;
    std::vector<CFRunLoopSourceRef> sources;
    std::deque<std::function<void()>> blocks;
    {
      // Everything is detached under the mutex but let go of outside it, because the last release
      // of a timer or source calls its context's release callback, and destroying blocks runs
      // their captures' destructors.
      std::lock_guard<std::mutex> lock(LoopMutex());
      std::erase(Loops().loops, loop);
      timers.swap(loop->timers);
      sources.swap(loop->sources);
      blocks.swap(loop->blocks);
      // Without this, a later invalidate would look for the timer in this loop and release the
      // loop's reference a second time.
      for (auto* t : timers) t->loop = nullptr;
      for (auto* src : sources) std::erase(src->loops, loop);
    }
    for (auto* t : timers) t->release();
    for (auto* src : sources) src->release();
  }
};
thread_local ThreadLoopOwner tLoopOwner;
thread_local int tMainDepth = 0;  // this thread is running the main loop's items

// Only the first claim needs the thread's id: gettid is a system call, and
// every step of a pump claims, so a claimed loop is left as it is.
void ClaimMainLoop() {
  if (gMainOwner.load() != 0) return;
  pid_t none = 0;
  // Two threads may both have read 0 above; the exchange lets one of them in and leaves the
  // winner's id in place.
  gMainOwner.compare_exchange_strong(none, gettid());
}

// Tells whoever pumps the main loop that it has something to do.
void PokeMainLoop() {
  CFRunLoopRef main = MainLoop();
  main->pumpCv.notify_all();
  std::function<void()> hook;
  {
    auto& registry = Loops();
    std::lock_guard<std::mutex> lock(registry.hookMutex);
    // Copied so that the call below happens with no lock held; a hook may then replace itself or
    // use the run loop functions. Callers must have let go of the loop mutex for the same reason.
    hook = registry.hook;
  }
  if (hook) hook();
}

// Loop mutex held.
void WakeLocked(CFRunLoopRef loop) {
  loop->point.notifyAll();
  if (loop->isMain) loop->pumpCv.notify_all();
  dispatch::detail::Touch();
}

void Wake(CFRunLoopRef loop) {
  {
    std::lock_guard<std::mutex> lock(LoopMutex());
    WakeLocked(loop);
  }
  if (loop->isMain) PokeMainLoop();
}

// Loop mutex held.
bool HasDueWorkLocked(CFRunLoopRef loop, std::uint64_t now) {
  // The conditions must match what RunOnce collects. If this said yes to something RunOnce skips,
  // RunLoopFor would spin; if it missed something, the loop would sleep on due work.
  if (!loop->blocks.empty()) return true;
  for (auto* s : loop->sources) {
    if (s->signalled && s->valid) return true;
  }
  for (auto* t : loop->timers) {
    if (t->valid && t->fireHost <= now) return true;
  }
  return false;
}

// Loop mutex held.
std::uint64_t NextTimerLocked(CFRunLoopRef loop) {
  // kForever means no valid timer. A timer already due is included, so the result may lie in the
  // past.
  std::uint64_t next = kForever;
  for (auto* t : loop->timers) {
    if (t->valid) next = std::min(next, t->fireHost);
  }
  return next;
}

// Runs what is due on the loop now: the blocks queued before this pass,
// signalled sources, then due timers in time order. Returns how many ran.
int RunOnce(CFRunLoopRef loop) {
  std::deque<std::function<void()>> blocks;
  std::vector<CFRunLoopSourceRef> sources;
  std::vector<CFRunLoopTimerRef> timers;
  {
    std::lock_guard<std::mutex> lock(LoopMutex());
    // Blocks added while this pass runs go into the emptied queue and wait for the next one, so a
    // block that queues itself again cannot keep the pass from ending.
    blocks.swap(loop->blocks);
    for (auto* s : loop->sources) {
      if (s->signalled && s->valid) {
        // Cleared before perform runs, so a signal sent from inside perform or meanwhile from
        // another thread leads to another pass.
        s->signalled = false;
        // An earlier item may remove or invalidate this source, which drops the loop's reference;
        // this one keeps the object until its turn is over. The timers below are held likewise.
        s->retain();
        sources.push_back(s);
      }
    }
    const std::uint64_t now = dispatch::HostTimeNanos();
    for (auto* t : loop->timers) {
      if (t->valid && t->fireHost <= now) {
        t->retain();
        timers.push_back(t);
      }
    }
    std::sort(timers.begin(), timers.end(), [](CFRunLoopTimerRef a, CFRunLoopTimerRef b) {
      return a->fireHost != b->fireHost ? a->fireHost < b->fireHost : a->order < b->order;
    });
    // Lower order values go first, and the stable sort keeps sources of equal order in the
    // sequence they were added.
    std::stable_sort(sources.begin(), sources.end(),
                     [](CFRunLoopSourceRef a, CFRunLoopSourceRef b) { return a->order < b->order; });
    if (blocks.empty() && sources.empty() && timers.empty()) return 0;
    ++loop->inItem;
    dispatch::detail::Touch();
  }
  // Counts what was collected, so an item invalidated by an earlier one in the same pass is still
  // included.
  const int count = static_cast<int>(blocks.size() + sources.size() + timers.size());
  // Makes IsMainLoopThread true for whichever thread runs the main loop's items, even if another
  // thread owns the loop.
  if (loop->isMain) ++tMainDepth;
  for (auto& block : blocks) {
    block();
    // Destroys the captures as soon as the block has run, not at the end of the pass.
    block = nullptr;
  }
  for (auto* s : sources) {
    bool valid;
    {
      std::lock_guard<std::mutex> lock(LoopMutex());
      // An earlier item may have invalidated the source since it was collected.
      valid = s->valid;
    }
    if (valid && s->context.perform) s->context.perform(s->context.info);
    s->release();
  }
  for (auto* t : timers) {
    std::uint64_t changes = 0;
    bool fire = false;
    {
      std::lock_guard<std::mutex> lock(LoopMutex());
      const std::uint64_t now = dispatch::HostTimeNanos();
      // Checked again because an earlier callout may have invalidated the timer or moved its date,
      // and a nested run may already have fired it.
      if (t->valid && t->fireHost <= now) {
        fire = true;
        if (t->interval > 0) {
          // Next time on the timer's own grid; times missed while the loop
          // was not run are skipped, not fired in a burst.
          std::uint64_t next = dispatch::detail::SaturatingAdd(t->fireHost, t->interval);
          // Example: due at 100 with interval 10, run at 135. next is 110, (135 - 110) / 10 + 1 =
          // 3 intervals are added, and the timer is set to 140. At exactly 130 it is 140 as well,
          // so the new time lies after now.
          if (next <= now) next = dispatch::detail::SaturatingAdd(next, ((now - next) / t->interval + 1) * t->interval);
          // Set before the callout, so the callout already reads the next date and may replace it.
          t->fireHost = next;
        }
        // Example: the count becomes 1 here. If the callout sets a new date it becomes 2, the
        // comparison below fails, and the one-shot timer stays valid.
        changes = ++t->dateChanges;
      }
    }
    if (fire) {
      if (t->callout) t->callout(t, t->context.info);
      if (t->handler) t->handler(t);
      if (t->interval == 0) {
        bool invalidate;
        {
          std::lock_guard<std::mutex> lock(LoopMutex());
          // A one-shot timer ends after firing unless its callout gave it a
          // new date.
          invalidate = t->valid && t->dateChanges == changes;
        }
        if (invalidate) CFRunLoopTimerInvalidate(t);
      }
    }
    t->release();
  }
  if (loop->isMain) --tMainDepth;
  {
    std::lock_guard<std::mutex> lock(LoopMutex());
    --loop->inItem;
    dispatch::detail::Touch();
  }
  return count;
}

CFRunLoopRunResult RunLoopFor(CFRunLoopRef loop, std::uint64_t end, bool returnAfterSourceHandled) {
  ThreadRecord* self = &dispatch::detail::Self();
  std::unique_lock<std::mutex> lock(LoopMutex());
  ++loop->runDepth;
  // A callout may run the same loop again; restoring the outer runner afterwards keeps the record
  // right for the rest of the outer run.
  ThreadRecord* previousRunner = loop->runner;
  loop->runner = self;
  dispatch::detail::Touch();
  CFRunLoopRunResult result = kCFRunLoopRunTimedOut;
  for (;;) {
    if (loop->stopRequested) {
      loop->stopRequested = false;
      result = kCFRunLoopRunStopped;
      break;
    }
    // RunOnce takes this mutex itself and calls out, so it must be entered without it.
    lock.unlock();
    const int handled = RunOnce(loop);
    lock.lock();
    if (handled > 0 && returnAfterSourceHandled) {
      result = kCFRunLoopRunHandledSource;
      break;
    }
    // Goes back to the top, so a stop requested during the pass is reported as such even if the
    // time is also up.
    if (loop->stopRequested) continue;
    const std::uint64_t now = dispatch::HostTimeNanos();
    if (now >= end) {
      result = kCFRunLoopRunTimedOut;
      break;
    }
    // Work may have come in after RunOnce collected its items, when no thread was waiting to hear
    // the notification. Looking again under the mutex just before the wait keeps it from being
    // slept through.
    if (HasDueWorkLocked(loop, now)) continue;
    // Ends at the earlier of the run's end and the next timer. A timer added or moved meanwhile
    // wakes the loop, which then works out this time anew.
    loop->point.wait(lock, std::min(end, NextTimerLocked(loop)));
  }
  --loop->runDepth;
  loop->runner = previousRunner;
  dispatch::detail::Touch();
  return result;
}

}  // namespace

namespace dispatch::detail {

// The block runs in a later pass of the main loop, after blocks queued before it.
void EnqueueOnMainLoop(std::function<void()> block) {
  CFRunLoopRef main = MainLoop();
  {
    std::lock_guard<std::mutex> lock(LoopMutex());
    main->blocks.push_back(std::move(block));
    WakeLocked(main);
  }
  PokeMainLoop();
}

// The depth is tested first, which spares the gettid system call while items run.
bool IsMainLoopThread() { return tMainDepth > 0 || gMainOwner.load() == gettid(); }

bool RunLoopsQuiet(const ThreadRecord* self, std::string* why) {
  std::lock_guard<std::mutex> lock(LoopMutex());
  const std::uint64_t now = HostTimeNanos();
  for (CFRunLoopRef loop : Loops().loops) {
    // Looks at loops inside RunLoopFor on another thread. A loop nobody runs is skipped even with
    // work due, and so is a main loop driven just by RunMainLoopOnce or RunMainLoopUntil, which
    // leave runDepth alone.
    if (loop->runDepth == 0 || !loop->runner || loop->runner == self) continue;
    if (!loop->runner->blocked.load()) {
      if (why) *why = "the run loop of thread " + std::to_string(loop->runner->tid) + " runs";
      return false;
    }
    // Its thread waits: inside an item that cannot go on, or idle with
    // nothing due.
    if (loop->inItem == 0 && HasDueWorkLocked(loop, now)) {
      if (why) *why = "the run loop of thread " + std::to_string(loop->runner->tid) + " has work due";
      return false;
    }
  }
  return true;
}

std::uint64_t EarliestRunLoopTimerAfter(std::uint64_t after) {
  std::lock_guard<std::mutex> lock(LoopMutex());
  std::uint64_t next = kForever;
  for (CFRunLoopRef loop : Loops().loops) {
    for (auto* t : loop->timers) {
      // Strictly later than the given time, so a due timer in a loop nobody runs does not hold the
      // answer in the past.
      if (t->valid && t->fireHost > after) next = std::min(next, t->fireHost);
    }
  }
  return next;
}

bool RunLoopsClockMoved() {
  bool anyDue = false;
  bool mainDue = false;
  {
    std::lock_guard<std::mutex> lock(LoopMutex());
    const std::uint64_t now = HostTimeNanos();
    for (CFRunLoopRef loop : Loops().loops) {
      bool due = false;
      for (auto* t : loop->timers) {
        // Looks at timers alone, since blocks and signalled sources do not become due through the
        // clock and had their wake-up when they were added.
        if (t->valid && t->fireHost <= now) due = true;
      }
      if (!due) continue;
      anyDue = true;
      if (loop->isMain) mainDue = true;
      WakeLocked(loop);
    }
  }
  // Kept until the mutex is free, because the hook is called from here.
  if (mainDue) PokeMainLoop();
  return anyDue;
}

}  // namespace dispatch::detail

CFRunLoopRef CFRunLoopGetMain() { return MainLoop(); }

CFRunLoopRef CFRunLoopGetCurrent() {
  const pid_t tid = gettid();
  pid_t owner = gMainOwner.load();
  // On Linux the first thread's id equals the process id, so that thread claims the main loop if
  // no other has. The owner is read again because another thread may claim it in between, in which
  // case this thread gets a loop of its own.
  if (owner == 0 && tid == getpid()) {
    ClaimMainLoop();
    owner = gMainOwner.load();
  }
  if (owner == tid) return MainLoop();
  if (!tLoop) {
    tLoopOwner.armed = true;  // registers the clean-up at thread exit
    tLoop = new __CFRunLoop(false);
    std::lock_guard<std::mutex> lock(LoopMutex());
    Loops().loops.push_back(tLoop);
  }
  return tLoop;
}

void CFRunLoopRun() {
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  // Leaves on a stop and nothing else; a loop without timers or sources goes on waiting for work.
  while (RunLoopFor(loop, kForever, false) != kCFRunLoopRunStopped) {
  }
}

CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode, CFTimeInterval seconds, Boolean returnAfterSourceHandled) {
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  // Written with a negation so that NaN lands here too, along with zero and negative times: one
  // pass, no waiting.
  if (!(seconds > 0)) return RunOnce(loop) > 0 ? kCFRunLoopRunHandledSource : kCFRunLoopRunTimedOut;
  const double ns = seconds * 1e9;
  const std::uint64_t now = dispatch::HostTimeNanos();
  const std::uint64_t end =
      ns >= static_cast<double>(kForever - now) ? kForever : now + static_cast<std::uint64_t>(std::llround(ns));
  return RunLoopFor(loop, end, returnAfterSourceHandled != 0);
}

void CFRunLoopStop(CFRunLoopRef loop) {
  if (!loop) return;
  {
    std::lock_guard<std::mutex> lock(LoopMutex());
    // If no run is under way, the flag stays and ends the next RunLoopFor before it runs any item.
    loop->stopRequested = true;
  }
  Wake(loop);
}

void CFRunLoopWakeUp(CFRunLoopRef loop) {
  if (loop) Wake(loop);
}

void CFRunLoopPerformBlock(CFRunLoopRef loop, CFTypeRef, std::function<void()> block) {
  if (!loop || !block) return;
  {
    std::lock_guard<std::mutex> lock(LoopMutex());
    loop->blocks.push_back(std::move(block));
  }
  // Called after the scope has let go of the mutex, because Wake locks it again.
  Wake(loop);
}

// ---- Timers ----

namespace {
// Copies a timer or source context and takes the caller's info with its
// retain callback.
template <typename Context>
void AdoptContext(Context& into, const Context* from) {
  if (!from) return;
  into = *from;
  // The retain callback may hand back a different pointer, and that one is what the callouts and
  // the release callback receive. A null context leaves all callbacks null.
  if (into.retain && into.info) into.info = const_cast<void*>(into.retain(into.info));
}

CFRunLoopTimerRef NewTimer(CFAbsoluteTime fireDate, CFTimeInterval interval) {
  auto* t = new __CFRunLoopTimer();
  t->fireHost = dispatch::detail::AbsoluteToHost(fireDate);
  // Zero, negative and NaN intervals make a one-shot timer; 0.5 seconds becomes 500000000. A
  // positive interval that rounds to 0 nanoseconds is one-shot as well.
  t->interval = interval > 0 ? static_cast<std::uint64_t>(std::llround(interval * 1e9)) : 0;
  t->order = Loops().timerOrder.fetch_add(1);
  return t;
}
}  // namespace

CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef, CFAbsoluteTime fireDate, CFTimeInterval interval,
                                       CFOptionFlags, CFIndex, CFRunLoopTimerCallBack callout,
                                       CFRunLoopTimerContext* context) {
  CFRunLoopTimerRef t = NewTimer(fireDate, interval);
  t->callout = callout;
  AdoptContext(t->context, context);
  return t;
}

CFRunLoopTimerRef CFRunLoopTimerCreateWithHandler(CFAllocatorRef, CFAbsoluteTime fireDate, CFTimeInterval interval,
                                                  CFOptionFlags, CFIndex,
                                                  std::function<void(CFRunLoopTimerRef)> handler) {
  CFRunLoopTimerRef t = NewTimer(fireDate, interval);
  t->handler = std::move(handler);
  return t;
}

void CFRunLoopAddTimer(CFRunLoopRef loop, CFRunLoopTimerRef timer, CFRunLoopMode) {
  if (!loop || !timer) return;
  {
    std::lock_guard<std::mutex> lock(LoopMutex());
    // Adding a timer to the loop it is already in does nothing, so the loop holds one reference
    // per timer.
    if (!timer->valid || timer->loop == loop) return;
    if (timer->loop) {
      LogError("CFRunLoopAddTimer: the timer is already in another run loop");
      return;
    }
    timer->loop = loop;
    timer->retain();
    loop->timers.push_back(timer);
  }
  // A thread asleep in RunLoopFor chose its wake-up time without this timer and has to choose
  // again.
  Wake(loop);
}

void CFRunLoopRemoveTimer(CFRunLoopRef loop, CFRunLoopTimerRef timer, CFRunLoopMode) {
  if (!loop || !timer) return;
  {
    std::lock_guard<std::mutex> lock(LoopMutex());
    // The caller that takes the timer out is the one that drops the loop's reference, so racing
    // removals release it once. The timer stays valid and may be added to a loop again.
    if (timer->loop != loop) return;
    timer->loop = nullptr;
    std::erase(loop->timers, timer);
  }
  timer->release();
}

void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer) {
  if (!timer) return;
  timer->retain();  // the loop's reference may be the last one
  bool removed = false;
  {
    std::lock_guard<std::mutex> lock(LoopMutex());
    if (!timer->valid) {
      removed = false;
    } else {
      // Final: AddTimer and SetNextFireDate refuse the timer from here on. Of several threads
      // invalidating it, the one that finds it valid detaches it and drops the loop's reference.
      timer->valid = false;
      if (timer->loop) {
        std::erase(timer->loop->timers, timer);
        timer->loop = nullptr;
        removed = true;
      }
    }
  }
  if (removed) timer->release();
  timer->release();
}

Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef timer) {
  if (!timer) return false;
  std::lock_guard<std::mutex> lock(LoopMutex());
  return timer->valid;
}

void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer, CFAbsoluteTime fireDate) {
  if (!timer) return;
  CFRunLoopRef loop;
  {
    std::lock_guard<std::mutex> lock(LoopMutex());
    if (!timer->valid) return;
    // For a repeating timer this also moves the grid, since RunOnce counts later times from
    // fireHost.
    timer->fireHost = dispatch::detail::AbsoluteToHost(fireDate);
    ++timer->dateChanges;
    loop = timer->loop;
  }
  if (loop) Wake(loop);
}

CFAbsoluteTime CFRunLoopTimerGetNextFireDate(CFRunLoopTimerRef timer) {
  if (!timer) return 0;
  std::uint64_t host;
  {
    std::lock_guard<std::mutex> lock(LoopMutex());
    host = timer->fireHost;
  }
  return dispatch::detail::HostToAbsolute(host);
}

// ---- Sources ----

CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef, CFIndex order, CFRunLoopSourceContext* context) {
  auto* s = new __CFRunLoopSource();
  s->order = order;
  AdoptContext(s->context, context);
  return s;
}

void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFRunLoopMode mode) {
  if (!loop || !source) return;
  {
    std::lock_guard<std::mutex> lock(LoopMutex());
    if (!source->valid) return;
    // A source may be in several loops but once in each, with one reference per loop.
    if (std::find(loop->sources.begin(), loop->sources.end(), source) != loop->sources.end()) return;
    source->retain();
    loop->sources.push_back(source);
    source->loops.push_back(loop);
  }
  // Called without the mutex, so the callback may itself use the run loop functions, for instance
  // to signal the source.
  if (source->context.schedule) source->context.schedule(source->context.info, loop, mode);
  Wake(loop);
}

void CFRunLoopRemoveSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFRunLoopMode mode) {
  if (!loop || !source) return;
  {
    std::lock_guard<std::mutex> lock(LoopMutex());
    if (std::find(loop->sources.begin(), loop->sources.end(), source) == loop->sources.end()) return;
    std::erase(loop->sources, source);
    std::erase(source->loops, loop);
  }
  // Comes before the release, which may destroy the source together with the context being used
  // here.
  if (source->context.cancel) source->context.cancel(source->context.info, loop, mode);
  source->release();
}

void CFRunLoopSourceSignal(CFRunLoopSourceRef source) {
  if (!source) return;
  std::vector<CFRunLoopRef> loops;
  {
    std::lock_guard<std::mutex> lock(LoopMutex());
    if (!source->valid) return;
    source->signalled = true;
    // Copied because Wake takes the mutex itself. The pointers stay good, as loops are immortal.
    loops = source->loops;
  }
  // The platform leaves waking the loop to the caller; waking it here
  // costs nothing and loses no signal.
  for (CFRunLoopRef loop : loops) Wake(loop);
}

void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source) {
  if (!source) return;
  std::vector<CFRunLoopRef> loops;
  {
    std::lock_guard<std::mutex> lock(LoopMutex());
    if (!source->valid) return;
    source->valid = false;
    // Empties the list under the mutex, so a later RemoveSource finds nothing and each loop's
    // reference is dropped once, below.
    loops.swap(source->loops);
    for (CFRunLoopRef loop : loops) std::erase(loop->sources, source);
  }
  for (CFRunLoopRef loop : loops) {
    if (source->context.cancel) source->context.cancel(source->context.info, loop, kCFRunLoopDefaultMode);
    // Each round uses the source before giving up that loop's reference, so the last of these may
    // be the one that destroys it.
    source->release();
  }
}

// ---- Pumping the main loop ----

namespace dispatch {

int RunMainLoopOnce() {
  ClaimMainLoop();
  return RunOnce(MainLoop());
}

bool RunMainLoopUntil(const std::function<bool()>& done, int timeoutMs) {
  ClaimMainLoop();
  CFRunLoopRef main = MainLoop();
  // A negative timeout counts as 0, which still runs work that is already due.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (;;) {
    if (done()) return true;
    // Work may have changed the outcome, so done is asked again straight away. The deadline is
    // looked at after a pass that found nothing.
    if (RunOnce(main) > 0) continue;
    if (std::chrono::steady_clock::now() >= deadline) return done();
    // Real time: the pump waits for work, not for the process clock.
    std::unique_lock<std::mutex> lock(LoopMutex());
    // The short wait bounds how long a change in done goes unnoticed, since nothing need notify
    // the condition variable for it. Due work is checked under the mutex first, so work queued
    // since the pass is not waited on.
    if (!HasDueWorkLocked(main, HostTimeNanos())) main->pumpCv.wait_for(lock, std::chrono::milliseconds(2));
  }
}

void SetMainLoopWakeHook(std::function<void()> hook) {
  auto& registry = Loops();
  std::lock_guard<std::mutex> lock(registry.hookMutex);
  // A poke on another thread that has already copied the old hook may still call it after this
  // returns.
  registry.hook = std::move(hook);
}

std::uint64_t MainLoopNextTimerHostTime() {
  std::lock_guard<std::mutex> lock(LoopMutex());
  return NextTimerLocked(MainLoop());
}

}  // namespace dispatch
