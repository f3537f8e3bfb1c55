// Timer sources: a handler that runs on a queue at a start time and then
// every interval, on the process clock.

#include <mutex>

#include "Internal.h"

using dispatch::detail::Object;

struct dispatch_source_type_s {
  int timer;
};
static const dispatch_source_type_s kTimerType{1};
const dispatch_source_type_t DISPATCH_SOURCE_TYPE_TIMER = &kTimerType;

struct dispatch_source_s : Object {
  explicit dispatch_source_s(dispatch_queue_t q) : Object(Kind::Source), queue(q) { dispatch_retain(queue); }
  ~dispatch_source_s() override { dispatch_release(queue); }
  void suspend() override;
  void resume() override;

  // Source mutex held: schedules the next event if the timer is active.
  void armLocked();
  void fire(std::uint64_t generation);
  void deliverLocked();
  void dispatchCancelHandlerLocked();

  std::recursive_mutex m;  // recursive: arming may fire at once
  dispatch_queue_t queue;
  dispatch_block_t handler;
  dispatch_block_t cancelHandler;
  bool timerSet = false;
  std::uint64_t nextFire = 0;
  std::uint64_t interval = 0;  // 0: one shot
  int suspendCount = 1;        // sources start suspended
  bool cancelled = false;
  bool cancelHandlerQueued = false;
  bool eventQueued = false;  // a handler run is queued and has not started
  // Bumped whenever the schedule changes, so that stale scheduler entries
  // do nothing.
  std::uint64_t generation = 0;
};

using dispatch::detail::kForever;
using dispatch::detail::LogError;

void dispatch_source_s::armLocked() {
  if (!timerSet || cancelled || suspendCount > 0) return;
  const std::uint64_t gen = ++generation;
  retain();
  dispatch::detail::Schedule(nextFire, [this, gen] {
    fire(gen);
    release();
  });
}

void dispatch_source_s::deliverLocked() {
  if (eventQueued) return;  // events that pile up are merged into one
  eventQueued = true;
  retain();
  dispatch_async(queue, [this] {
    dispatch_block_t block;
    {
      std::lock_guard<std::recursive_mutex> lock(m);
      eventQueued = false;
      if (!cancelled) block = handler;
    }
    if (block) block();
    release();
  });
}

void dispatch_source_s::fire(std::uint64_t gen) {
  std::lock_guard<std::recursive_mutex> lock(m);
  if (gen != generation || !timerSet || cancelled || suspendCount > 0) return;
  deliverLocked();
  if (interval == 0) {
    timerSet = false;
    return;
  }
  const std::uint64_t now = dispatch::HostTimeNanos();
  nextFire = dispatch::detail::SaturatingAdd(nextFire, interval);
  if (nextFire <= now && nextFire != kForever) {
    // Fell behind (a busy system clock): skip the missed times.
    nextFire = dispatch::detail::SaturatingAdd(nextFire, ((now - nextFire) / interval + 1) * interval);
  }
  armLocked();
}

void dispatch_source_s::dispatchCancelHandlerLocked() {
  if (cancelHandlerQueued) return;
  cancelHandlerQueued = true;
  if (cancelHandler) dispatch_async(queue, cancelHandler);
}

void dispatch_source_s::suspend() {
  std::lock_guard<std::recursive_mutex> lock(m);
  ++suspendCount;
  ++generation;  // disarm; resume re-arms at the same next time
  dispatch::detail::Touch();
}

void dispatch_source_s::resume() {
  std::lock_guard<std::recursive_mutex> lock(m);
  if (suspendCount == 0) {
    LogError("dispatch_resume: source is not suspended");
    return;
  }
  if (--suspendCount > 0) return;
  dispatch::detail::Touch();
  if (cancelled) {
    dispatchCancelHandlerLocked();
    return;
  }
  armLocked();  // an event whose time passed while suspended fires at once
}

dispatch_source_t dispatch_source_create(dispatch_source_type_t type, std::uintptr_t, unsigned long,
                                         dispatch_queue_t queue) {
  if (type != DISPATCH_SOURCE_TYPE_TIMER) {
    LogError("dispatch_source_create: only timer sources exist");
    return nullptr;
  }
  if (!queue) queue = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
  return new dispatch_source_s(queue);
}

void dispatch_source_set_timer(dispatch_source_t source, dispatch_time_t start, std::uint64_t interval,
                               std::uint64_t) {
  if (!source) return;
  std::lock_guard<std::recursive_mutex> lock(source->m);
  if (source->cancelled) return;
  ++source->generation;
  source->timerSet = start != DISPATCH_TIME_FOREVER;
  source->nextFire = start == DISPATCH_TIME_NOW ? dispatch::HostTimeNanos() : start;
  source->interval = interval == DISPATCH_TIME_FOREVER ? 0 : interval;
  source->armLocked();
}

void dispatch_source_set_event_handler(dispatch_source_t source, dispatch_block_t handler) {
  if (!source) return;
  std::lock_guard<std::recursive_mutex> lock(source->m);
  source->handler = std::move(handler);
}

void dispatch_source_set_cancel_handler(dispatch_source_t source, dispatch_block_t handler) {
  if (!source) return;
  std::lock_guard<std::recursive_mutex> lock(source->m);
  source->cancelHandler = std::move(handler);
}

void dispatch_source_cancel(dispatch_source_t source) {
  if (!source) return;
  std::lock_guard<std::recursive_mutex> lock(source->m);
  if (source->cancelled) return;
  source->cancelled = true;
  ++source->generation;
  dispatch::detail::Touch();
  // The cancel handler runs once the source is not suspended, after any
  // event already queued (the queue keeps the order).
  if (source->suspendCount == 0) source->dispatchCancelHandlerLocked();
}

long dispatch_source_testcancel(dispatch_source_t source) {
  if (!source) return 0;
  std::lock_guard<std::recursive_mutex> lock(source->m);
  return source->cancelled ? 1 : 0;
}
