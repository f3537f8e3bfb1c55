// Dispatch queues (serial, concurrent, global, main), dispatch_sync,
// dispatch_after, once, semaphores and groups.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <string>
#include <system_error>
#include <thread>

#include "Internal.h"

using dispatch::detail::Object;
using dispatch::detail::ThreadRecord;

// Carries submitted blocks to the threads that run them: a serial queue has a worker of its own,
// the global and concurrent queues share a pool, and the main queue hands its blocks to the main
// run loop. dispatch_async picks the route by queueKind, while dispatch_sync either waits on a
// SyncState or runs the block on the calling thread. A per-thread stack of queues records whose
// blocks a thread is running, which is how a dispatch_sync that would wait for itself is noticed.
// QueuesQuiet reads the pool and the queue registry to tell whether work is running or waiting.
// Where locks nest, the registry's comes before a queue's, and a queue's before the pool's.
struct dispatch_queue_attr_s {
  int concurrent;
};
static const dispatch_queue_attr_s kConcurrentAttribute{1};
const dispatch_queue_attr_t DISPATCH_QUEUE_CONCURRENT = &kConcurrentAttribute;

namespace dispatch::detail {
std::atomic<std::size_t> gLiveObjects{0};
}  // namespace dispatch::detail

// A relaxed read gives a momentary count and orders no other memory access.
std::size_t dispatch::LiveObjectCount() { return detail::gLiveObjects.load(std::memory_order_relaxed); }

namespace dispatch::detail {
namespace {

enum class QueueKind { Serial, Concurrent, Main, Global };

// The state a dispatch_sync caller waits on.
struct SyncState {
  std::mutex m;
  WaitPoint point;
  // Guarded by m. WaitForSync loops on this flag, so a wake-up without a finished block just waits
  // again.
  bool done = false;
  std::vector<dispatch_queue_t> context;  // the caller's queues
};

struct Item {
  dispatch_block_t block;
  // Null for asynchronous items. Otherwise it points into the stack frame of the waiting caller,
  // so nothing may touch it after done is set and its mutex is let go.
  SyncState* sync = nullptr;
};

// Queues whose blocks the calling thread is running, innermost last.
std::vector<dispatch_queue_t>& QueueStack() { return Self().queueStack; }

// Pushes in the constructor and pops in the destructor, so the stack stays balanced however the
// scope is left. It must live on the thread that runs the block, since the stack belongs to that
// thread.
struct QueueContext {
  explicit QueueContext(dispatch_queue_t q) { QueueStack().push_back(q); }
  QueueContext(const QueueContext&) = delete;
  QueueContext& operator=(const QueueContext&) = delete;
  ~QueueContext() { QueueStack().pop_back(); }
};

// How long an idle serial-queue worker waits (real time) before it ends.
constexpr auto kSerialIdle = std::chrono::seconds(2);
// Idle pool workers beyond the base count end after this long.
constexpr auto kPoolIdle = std::chrono::seconds(10);
// PoolEnqueue and PoolWorkerBlocking both stop adding workers here, even when all running workers
// are blocked.
constexpr int kPoolMax = 64;

}  // namespace
}  // namespace dispatch::detail

struct dispatch_queue_s : Object {
  dispatch_queue_s(dispatch::detail::QueueKind k, const char* name);
  ~dispatch_queue_s() override;
  void suspend() override;
  void resume() override;
  void release() override;

  const dispatch::detail::QueueKind queueKind;
  const std::string label;
  std::mutex m;
  std::condition_variable workCv;
  std::deque<dispatch::detail::Item> items;  // serial: the queue; concurrent: held while suspended
  // Guarded by m, as is runner, which is non-null exactly while running is true. QueuesQuiet
  // relies on that when it reads the runner's record.
  bool running = false;
  ThreadRecord* runner = nullptr;
  int suspendCount = 0;
  // True from the moment EnsureWorkerLocked decides on a worker until SerialWorkerMain gives up.
  // It keeps a serial queue to one worker at a time, and so its blocks in order and never
  // overlapping.
  bool workerAlive = false;
};

namespace dispatch::detail {
namespace {

// The pointers are not retained: the queue's constructor adds it and its destructor takes it out.
// The registry is never deleted, so detached threads can still use it while the process shuts
// down.
struct QueueRegistry {
  std::mutex m;
  std::vector<dispatch_queue_t> queues;
};
QueueRegistry& Queues() {
  static QueueRegistry* registry = new QueueRegistry();
  return *registry;
}

// The shared pool behind the global queue and the concurrent queues.
struct PoolItem {
  dispatch_block_t block;
  dispatch_queue_t queue;  // retained unless immortal
};
struct Pool {
  std::mutex m;
  std::condition_variable cv;
  std::deque<PoolItem> items;
  int workers = 0;
  // Counts workers inside the timed wait. One that was notified stays counted until it has the
  // mutex again, which is why PoolEnqueue compares this with the number of pending items and not
  // with zero.
  int idle = 0;
  std::vector<ThreadRecord*> running;
  // hardware_concurrency may answer 0 when it does not know, so the clamp gives 2 then; 6 cores
  // give 6 and 16 give 8.
  int base = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
};
Pool& ThePool() {
  static Pool* pool = new Pool();
  return *pool;
}

void PoolWorkerMain();

// Pool mutex held. False when no thread can be made: the work waits for a
// worker that runs (the failure is logged; nothing throws under the lock).
bool SpawnPoolWorkerLocked(Pool& pool) {
  // Counted before the thread starts and taken back if that fails, so workers includes threads
  // that have not reached their loop yet.
  ++pool.workers;
  try {
    std::thread(PoolWorkerMain).detach();
  } catch (const std::system_error& e) {
    --pool.workers;
    LogError("dispatch: no pool thread can be made (%s); the work waits for a running worker", e.what());
    return false;
  }
  return true;
}

bool AllRunningBlockedLocked(const Pool& pool) {
  // An empty running list also answers true, which lets a worker be added when none is executing a
  // block.
  return std::all_of(pool.running.begin(), pool.running.end(), [](ThreadRecord* r) { return r->blocked.load(); });
}

void PoolEnqueue(dispatch_queue_t queue, dispatch_block_t block) {
  auto& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.m);
  pool.items.push_back(PoolItem{std::move(block), queue});
  Touch();
  const auto pending = static_cast<int>(pool.items.size());
  // Idle workers may already be owed to earlier items. With one idle worker and two items pending,
  // 1 >= 2 fails, so a new worker is considered: below the base count at once, above it only if
  // all running workers are blocked. Otherwise the idle worker is notified, and the item waits its
  // turn.
  if (pool.idle >= pending) {
    pool.cv.notify_one();
  } else if (pool.workers < kPoolMax && (pool.workers < pool.base || AllRunningBlockedLocked(pool))) {
    if (!SpawnPoolWorkerLocked(pool) && pool.idle > 0) pool.cv.notify_one();
  } else if (pool.idle > 0) {
    pool.cv.notify_one();
  }
}

void PoolWorkerMain() {
  NameThisThread("dispatch-pool");
  auto& self = Self();
  self.isWorker = true;
  self.poolWorker = true;
  auto& pool = ThePool();
  std::unique_lock<std::mutex> lock(pool.m);
  for (;;) {
    if (!pool.items.empty()) {
      PoolItem item = std::move(pool.items.front());
      pool.items.pop_front();
      pool.running.push_back(&self);
      Touch();
      lock.unlock();
      {
        QueueContext context(item.queue);
        item.block();
      }
      // Destroys the block's captures before the queue's reference goes and with no pool lock
      // held, since their destructors may call back into dispatch.
      item.block = nullptr;
      // Balances the retain made when the block was submitted; on the immortal global queue it
      // does nothing. It takes the queue's mutex, so it must stay outside the pool's to keep the
      // lock order.
      item.queue->release();
      lock.lock();
      std::erase(pool.running, &self);
      Touch();
      continue;
    }
    ++pool.idle;
    const bool timedOut = pool.cv.wait_for(lock, kPoolIdle) == std::cv_status::timeout;
    --pool.idle;
    // An item may have arrived just as the wait ran out, so the list is looked at again under the
    // lock. Workers up to the base count never leave this loop.
    if (timedOut && pool.items.empty() && pool.workers > pool.base) break;
  }
  --pool.workers;
}

void RunItem(dispatch_queue_t queue, Item& item) {
  std::vector<dispatch_queue_t> saved;
  if (item.sync) {
    // The caller waits for us: its queues are ours while the block runs,
    // so a dispatch_sync back to one of them runs inline instead of
    // deadlocking.
    saved.swap(QueueStack());
    // Example: a block on queue A calls dispatch_sync onto B. B's worker takes over the stack [A]
    // and pushes B, giving [A, B], so a dispatch_sync back to A finds it and runs inline.
    QueueStack() = item.sync->context;
  }
  {
    QueueContext context(queue);
    item.block();
  }
  if (item.sync) {
    QueueStack().swap(saved);
    // The notification happens under the lock because the state lives on the caller's stack. Were
    // the lock let go first, the caller could see done, return and destroy the state before
    // notifyAll touched it.
    std::lock_guard<std::mutex> lock(item.sync->m);
    item.sync->done = true;
    item.sync->point.notifyAll();
  }
}

void SerialWorkerMain(dispatch_queue_t queue) {
  NameThisThread(queue->label.empty() ? "dispatch-serial" : queue->label);
  auto& self = Self();
  self.isWorker = true;
  std::unique_lock<std::mutex> lock(queue->m);
  for (;;) {
    if (!queue->items.empty() && queue->suspendCount == 0) {
      {
        // The inner scope ends the item's life before the mutex is taken again: a captured
        // object's destructor may release or use this very queue, which would lock the same mutex.
        Item item = std::move(queue->items.front());
        queue->items.pop_front();
        queue->running = true;
        queue->runner = &self;
        Touch();
        lock.unlock();
        RunItem(queue, item);
      }
      lock.lock();
      queue->running = false;
      queue->runner = nullptr;
      Touch();
      continue;
    }
    // Nobody but this worker holds the queue: nothing can be queued any more.
    if (queue->items.empty() && queue->refs.load() == 1) break;
    // A suspended queue may lose its worker with items still queued; resume starts a new one
    // through EnsureWorkerLocked. A timeout that meets a runnable item goes round the loop and
    // runs it.
    if (queue->workCv.wait_for(lock, kSerialIdle) == std::cv_status::timeout &&
        (queue->items.empty() || queue->suspendCount > 0)) {
      break;
    }
  }
  // Cleared under the same lock as the last look at the items, so a later SerialEnqueue sees that
  // it must start a worker and no item is stranded.
  queue->workerAlive = false;
  lock.unlock();
  // Gives back the reference EnsureWorkerLocked took. release locks the mutex itself and may
  // delete the queue, so the lock goes first and the queue is not used afterwards.
  queue->release();
}

dispatch_queue_t GlobalQueue();

// Queue mutex held. Starts a worker when the queue has none; answers true
// when its live worker is to be woken, which the caller does once it has
// let go of the queue's mutex (a worker woken under it would only block on
// it again).
bool EnsureWorkerLocked(dispatch_queue_t queue) {
  if (queue->items.empty() || queue->suspendCount > 0) return false;
  if (queue->workerAlive) return true;
  queue->workerAlive = true;
  // The worker's own reference, which keeps the queue alive while it runs. It is also why a count
  // of 1 means to the worker that nobody else is left.
  queue->retain();
  try {
    std::thread(SerialWorkerMain, queue).detach();
  } catch (const std::system_error& e) {
    // A pool worker drains the queue in its place, one block at a time as
    // its own worker would.
    LogError("dispatch: no thread can be made for queue \"%s\" (%s); a pool worker runs it", queue->label.c_str(),
             e.what());
    // The pool worker inherits the reference and the workerAlive flag, and stays with this queue
    // until SerialWorkerMain returns.
    PoolEnqueue(GlobalQueue(), [queue] { SerialWorkerMain(queue); });
  }
  return false;
}

void SerialEnqueue(dispatch_queue_t queue, Item item) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(queue->m);
    queue->items.push_back(std::move(item));
    Touch();
    wake = EnsureWorkerLocked(queue);
  }
  // The caller's reference keeps the queue; a worker that timed out
  // meanwhile finds the item under the mutex and stays.
  if (wake) queue->workCv.notify_one();
}

// Looks through the whole stack, so it also finds queues further out whose blocks are waiting for
// the current one to end.
bool InQueueContext(dispatch_queue_t queue) {
  const auto& stack = QueueStack();
  return std::find(stack.begin(), stack.end(), queue) != stack.end();
}

dispatch_queue_t MainQueue() {
  static dispatch_queue_t queue = [] {
    auto* q = new dispatch_queue_s(QueueKind::Main, "main-thread");
    // Makes release return early, so unbalanced calls cannot delete a queue that the
    // function-local static keeps handing out.
    q->immortal = true;
    return q;
  }();
  return queue;
}

dispatch_queue_t GlobalQueue() {
  static dispatch_queue_t queue = [] {
    auto* q = new dispatch_queue_s(QueueKind::Global, "global");
    q->immortal = true;
    return q;
  }();
  return queue;
}

void WaitForSync(SyncState& state) {
  std::unique_lock<std::mutex> lock(state.m);
  while (!state.done) state.point.wait(lock, kForever);
}

}  // namespace

// Adds a worker when pending items outnumber the idle ones, without regard to the base count.
// Otherwise a block could wait for something that a queued block has yet to do, with no worker
// free to run it.
void PoolWorkerBlocking() {
  auto& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.m);
  if (!pool.items.empty() && pool.idle < static_cast<int>(pool.items.size()) && pool.workers < kPoolMax) {
    SpawnPoolWorkerLocked(pool);
  }
}

bool QueuesQuiet(const ThreadRecord* self, std::string* why, bool* usedKernelState) {
  // A runner asleep in the kernel while this thread moves the clock for a
  // sleeper (its own sleep, or a sleep waiting for this move to end) waits
  // for something outside the library, most likely a lock the sleeper
  // holds: it cannot go on before the move ends.
  const bool sleeper = ASleeperWaitsOnThisClockMove() && usedKernelState != nullptr;
  auto waitsOutside = [&](const ThreadRecord* r) {
    if (!sleeper || ThreadIsRunning(r->tid)) return false;
    *usedKernelState = true;
    return true;
  };
  {
    auto& pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.m);
    if (!pool.items.empty()) {
      if (why) *why = "blocks wait for a worker of the global queues";
      return false;
    }
    for (ThreadRecord* r : pool.running) {
      if (r != self && !r->blocked.load() && !waitsOutside(r)) {
        if (why) *why = "a worker of the global queues runs a block (thread " + std::to_string(r->tid) + ")";
        return false;
      }
    }
  }
  auto& registry = Queues();
  // Held for the whole scan. A queue being destroyed must take this lock in its destructor body,
  // before its members go, so the pointers read here stay usable.
  std::lock_guard<std::mutex> lock(registry.m);
  for (dispatch_queue_t q : registry.queues) {
    if (q->queueKind != QueueKind::Serial) continue;
    std::lock_guard<std::mutex> queueLock(q->m);
    // While a block runs, items behind it do not count as waiting: they cannot start before it
    // ends, so a blocked runner leaves the queue quiet. Items on a suspended queue are not counted
    // either.
    if (q->running) {
      if (q->runner != self && !q->runner->blocked.load() && !waitsOutside(q->runner)) {
        if (why) *why = "queue \"" + q->label + "\" runs a block (thread " + std::to_string(q->runner->tid) + ")";
        return false;
      }
    } else if (!q->items.empty() && q->suspendCount == 0) {
      if (why) *why = "queue \"" + q->label + "\" has blocks waiting";
      return false;
    }
  }
  return true;
}

}  // namespace dispatch::detail

using namespace dispatch::detail;

dispatch_queue_s::dispatch_queue_s(QueueKind k, const char* name)
    : Object(Kind::Queue), queueKind(k), label(name ? name : "") {
  auto& registry = Queues();
  std::lock_guard<std::mutex> lock(registry.m);
  registry.queues.push_back(this);
}

dispatch_queue_s::~dispatch_queue_s() {
  auto& registry = Queues();
  std::lock_guard<std::mutex> lock(registry.m);
  std::erase(registry.queues, this);
}

void dispatch_queue_s::suspend() {
  if (queueKind == QueueKind::Main || queueKind == QueueKind::Global) {
    LogError("dispatch_suspend: the main and global queues cannot be suspended");
    return;
  }
  std::lock_guard<std::mutex> lock(m);
  ++suspendCount;
  Touch();
}

void dispatch_queue_s::resume() {
  if (queueKind == QueueKind::Main || queueKind == QueueKind::Global) {
    LogError("dispatch_resume: the main and global queues cannot be resumed");
    return;
  }
  std::deque<Item> forward;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(m);
    if (suspendCount == 0) {
      LogError("dispatch_resume: queue \"%s\" is not suspended", label.c_str());
      return;
    }
    // Suspensions nest: after two suspends, the first resume leaves 1 and no block moves; the
    // second reaches 0 and lets the queue go on.
    --suspendCount;
    Touch();
    if (queueKind == QueueKind::Serial) {
      wake = EnsureWorkerLocked(this);
    } else if (suspendCount == 0) {
      // Taken out under the lock and forwarded after it, leaving nothing behind for a later resume
      // to submit twice.
      forward.swap(items);
    }
  }
  if (wake) workCv.notify_one();
  for (auto& item : forward) {
    // Held items carry no reference of their own, so each gets one here for PoolWorkerMain to
    // release after the block.
    retain();
    PoolEnqueue(this, std::move(item.block));
  }
}

void dispatch_queue_s::release() {
  if (immortal) return;
  long remaining;
  {
    // Under the queue's lock, so that the worker's own check of the count
    // (also under it) sees every release.
    std::lock_guard<std::mutex> lock(m);
    remaining = refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    // Perhaps only the worker holds the queue now: let it finish and end.
    if (remaining == 1 && queueKind == QueueKind::Serial) workCv.notify_all();
  }
  // Deleting after the scope has let go of the mutex matters, since the mutex is a member of the
  // object being deleted.
  if (remaining == 0) delete this;
}

dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t delta) {
  if (when == DISPATCH_TIME_FOREVER) return DISPATCH_TIME_FOREVER;
  const std::uint64_t base = when == DISPATCH_TIME_NOW ? dispatch::HostTimeNanos() : when;
  if (delta >= 0) return SaturatingAdd(base, static_cast<std::uint64_t>(delta));
  // Negating the smallest 64-bit value directly would overflow. Adding 1 first avoids it: -5
  // becomes -(-4) + 1 = 5, and the minimum becomes 2^63 in unsigned arithmetic.
  const auto back = static_cast<std::uint64_t>(-(delta + 1)) + 1;
  // 1, not 0: 0 would read as DISPATCH_TIME_NOW.
  return back >= base ? 1 : base - back;
}

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr) {
  // The attribute is compared by address, so any pointer other than DISPATCH_QUEUE_CONCURRENT,
  // null included, gives a serial queue.
  return new dispatch_queue_s(attr == DISPATCH_QUEUE_CONCURRENT ? QueueKind::Concurrent : QueueKind::Serial, label);
}

dispatch_queue_t dispatch_get_main_queue() { return MainQueue(); }

dispatch_queue_t dispatch_get_global_queue(long, unsigned long) { return GlobalQueue(); }

const char* dispatch_queue_get_label(dispatch_queue_t queue) { return queue ? queue->label.c_str() : ""; }

void dispatch_retain(void* object) {
  // A void pointer is cast without any adjustment, so a handle passed here must have Object at its
  // very start, as the structs with that single base do. The three functions below depend on this
  // too.
  if (object) static_cast<Object*>(object)->retain();
}

void dispatch_release(void* object) {
  if (object) static_cast<Object*>(object)->release();
}

void dispatch_suspend(void* object) {
  if (object) static_cast<Object*>(object)->suspend();
}

void dispatch_resume(void* object) {
  if (object) static_cast<Object*>(object)->resume();
}

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block) {
  if (!queue || !block) {
    LogError("dispatch_async: %s", queue ? "empty block" : "null queue");
    return;
  }
  switch (queue->queueKind) {
    case QueueKind::Serial:
      SerialEnqueue(queue, Item{std::move(block)});
      break;
    case QueueKind::Main:
      EnqueueOnMainLoop([block = std::move(block)] {
        QueueContext context(MainQueue());
        block();
      });
      break;
    case QueueKind::Global:
      PoolEnqueue(queue, std::move(block));
      break;
    case QueueKind::Concurrent: {
      {
        std::lock_guard<std::mutex> lock(queue->m);
        // A suspended queue keeps the block itself; resume passes it to the pool once the count is
        // back at 0.
        if (queue->suspendCount > 0) {
          queue->items.push_back(Item{std::move(block)});
          Touch();
          return;
        }
      }
      // Taken after the check and outside the mutex. The reference belongs to the pool item and
      // keeps the queue alive until the block has run, even if the caller releases it at once.
      queue->retain();
      PoolEnqueue(queue, std::move(block));
      break;
    }
  }
}

void dispatch_sync(dispatch_queue_t queue, const dispatch_block_t& block) {
  if (!queue || !block) {
    LogError("dispatch_sync: %s", queue ? "empty block" : "null queue");
    return;
  }
  if (InQueueContext(queue)) {
    // A deadlock on the platform; here the block runs inline.
    LogError("dispatch_sync onto the queue \"%s\", which %s; running the block inline", queue->label.c_str(),
             QueueStack().back() == queue ? "is running the caller" : "waits for the caller");
    block();
    return;
  }
  switch (queue->queueKind) {
    case QueueKind::Serial: {
      SyncState state;
      // Copies the whole stack, including queues this thread took over from callers further out,
      // so a chain of nested synchronous calls stays visible to the innermost block.
      state.context = QueueStack();
      // The block and the state are captured by address, which holds because this frame does not
      // return before WaitForSync has seen done.
      SerialEnqueue(queue, Item{[&block] { block(); }, &state});
      WaitForSync(state);
      break;
    }
    case QueueKind::Main: {
      // Queueing here would leave the thread waiting for a block that it alone should run.
      if (IsMainLoopThread()) {
        // The caller is the main thread: nothing else can run main-queue
        // blocks while it waits, so the block runs here.
        QueueContext context(queue);
        block();
        break;
      }
      SyncState state;
      EnqueueOnMainLoop([&block, &state] {
        {
          QueueContext context(MainQueue());
          block();
        }
        std::lock_guard<std::mutex> lock(state.m);
        state.done = true;
        state.point.notifyAll();
      });
      WaitForSync(state);
      break;
    }
    case QueueKind::Global:
    case QueueKind::Concurrent: {
      // Concurrent queues run a synchronous block on the calling thread.
      QueueContext context(queue);
      block();
      break;
    }
  }
}

void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block) {
  if (!queue || !block) {
    LogError("dispatch_after: %s", queue ? "empty block" : "null queue");
    return;
  }
  // The block is dropped without being queued, as its time never comes.
  if (when == DISPATCH_TIME_FOREVER) return;
  // Keeps the queue until the block has been handed over; the release follows dispatch_async
  // because that call still uses the queue.
  queue->retain();
  Schedule(when, [queue, block = std::move(block)]() mutable {
    dispatch_async(queue, std::move(block));
    queue->release();
  });
}

bool dispatch_queue_is_current(dispatch_queue_t queue) {
  if (!queue) return false;
  if (InQueueContext(queue)) return true;
  // Code on the main thread counts as being on the main queue even when no dispatched block is
  // running.
  return queue->queueKind == QueueKind::Main && IsMainLoopThread();
}

void dispatch_once(dispatch_once_t* predicate, const dispatch_block_t& block) {
  if (!predicate) return;
  constexpr long kDone = ~0L;
  // The predicate goes from 0 (not run) to 1 (running) to kDone. The release store pairs with the
  // acquire loads, so whoever sees kDone also sees what the block wrote.
  std::atomic_ref<long> state(*predicate);
  if (state.load(std::memory_order_acquire) == kDone) return;
  long expected = 0;
  if (state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    // Lists the predicates whose blocks this thread is running. Nested calls with different
    // predicates push and pop in order; the same one again is found below, where waiting would
    // never end, so the call returns with the block still unfinished.
    auto& running = Self().onceStack;
    running.push_back(predicate);
    if (block) block();
    running.pop_back();
    state.store(kDone, std::memory_order_release);
    state.notify_all();
    return;
  }
  const auto& running = Self().onceStack;
  if (std::find(running.begin(), running.end(), predicate) != running.end()) {
    LogError("dispatch_once called again from inside its own block");
    return;
  }
  while ((expected = state.load(std::memory_order_acquire)) != kDone) state.wait(expected);
}

// ---- Semaphores ----

struct dispatch_semaphore_s : Object {
  explicit dispatch_semaphore_s(long v) : Object(Kind::Semaphore), value(v) {}
  std::mutex m;
  WaitPoint point;
  // Never below zero: creation refuses negative values, and a wait takes one only after seeing a
  // value above 0.
  long value;
  long waiting = 0;
};

namespace {
// What the platform returns for a wait that timed out.
constexpr long kTimedOut = 49;
}  // namespace

dispatch_semaphore_t dispatch_semaphore_create(long value) {
  if (value < 0) return nullptr;
  return new dispatch_semaphore_s(value);
}

long dispatch_semaphore_wait(dispatch_semaphore_t semaphore, dispatch_time_t timeout) {
  if (!semaphore) return kTimedOut;
  std::unique_lock<std::mutex> lock(semaphore->m);
  ++semaphore->waiting;
  while (semaphore->value <= 0) {
    // The value is checked again after a timeout, so a signal that came in while the thread was
    // getting the lock back is used and not reported as a timeout.
    if (!semaphore->point.wait(lock, timeout) && semaphore->value <= 0) {
      --semaphore->waiting;
      return kTimedOut;
    }
  }
  --semaphore->waiting;
  --semaphore->value;
  return 0;
}

long dispatch_semaphore_signal(dispatch_semaphore_t semaphore) {
  if (!semaphore) return 0;
  std::lock_guard<std::mutex> lock(semaphore->m);
  ++semaphore->value;
  if (semaphore->waiting > 0) {
    // Wakes all waiters, but each unit serves one. With value 0 and two waiters, a signal makes it
    // 1; the first takes it to 0, and the second finds 0 and waits again.
    semaphore->point.notifyAll();
    return 1;
  }
  return 0;
}

// ---- Groups ----

struct dispatch_group_s : Object {
  dispatch_group_s() : Object(Kind::Group) {}
  std::mutex m;
  WaitPoint point;
  long count = 0;
  // Each entry holds a retained queue, released in dispatch_group_leave after its block has been
  // submitted.
  std::vector<std::pair<dispatch_queue_t, dispatch_block_t>> notifications;
};

dispatch_group_t dispatch_group_create() { return new dispatch_group_s(); }

void dispatch_group_enter(dispatch_group_t group) {
  if (!group) return;
  std::lock_guard<std::mutex> lock(group->m);
  ++group->count;
}

void dispatch_group_leave(dispatch_group_t group) {
  if (!group) return;
  std::vector<std::pair<dispatch_queue_t, dispatch_block_t>> ready;
  {
    std::lock_guard<std::mutex> lock(group->m);
    if (group->count == 0) {
      LogError("dispatch_group_leave without a matching dispatch_group_enter");
      return;
    }
    // With two enters, the first leave gives 1 and returns; the second gives 0, takes the
    // notifications and wakes the waiters. The swap means a group used again does not submit them
    // twice.
    if (--group->count > 0) return;
    ready.swap(group->notifications);
    group->point.notifyAll();
  }
  // Submitted outside the group's mutex, because dispatch_async takes other locks and releasing a
  // queue may delete it.
  for (auto& [queue, block] : ready) {
    dispatch_async(queue, std::move(block));
    queue->release();
  }
}

long dispatch_group_wait(dispatch_group_t group, dispatch_time_t timeout) {
  if (!group) return 0;
  std::unique_lock<std::mutex> lock(group->m);
  // Tests the count as it is now: if the group is entered again before a woken waiter gets the
  // lock, the waiter goes on waiting.
  while (group->count > 0) {
    if (!group->point.wait(lock, timeout) && group->count > 0) return kTimedOut;
  }
  return 0;
}

void dispatch_group_notify(dispatch_group_t group, dispatch_queue_t queue, dispatch_block_t block) {
  if (!group || !queue || !block) return;
  {
    std::lock_guard<std::mutex> lock(group->m);
    // Decided under the lock, so the last leave either finds this notification in the list or has
    // already brought the count to 0, in which case the block is submitted at once.
    if (group->count > 0) {
      queue->retain();
      group->notifications.emplace_back(queue, std::move(block));
      return;
    }
  }
  dispatch_async(queue, std::move(block));
}

void dispatch_group_async(dispatch_group_t group, dispatch_queue_t queue, dispatch_block_t block) {
  if (!group || !queue || !block) return;
  // Entered before submission, so a dispatch_group_wait right after this call already counts the
  // block.
  dispatch_group_enter(group);
  // The reference lasts until after the leave, so the caller may release the group as soon as this
  // returns.
  group->retain();
  dispatch_async(queue, [group, block = std::move(block)] {
    block();
    dispatch_group_leave(group);
    group->release();
  });
}
