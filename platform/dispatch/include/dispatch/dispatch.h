#pragma once
// Queues, once, semaphores, groups and timer sources under the platform's
// public names. Blocks are std::function<void()>.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "dispatch/Clock.h"

using dispatch_block_t = std::function<void()>;
using dispatch_time_t = std::uint64_t;  // host time in ns; DISPATCH_TIME_FOREVER = ~0

inline constexpr dispatch_time_t DISPATCH_TIME_NOW = 0;
inline constexpr dispatch_time_t DISPATCH_TIME_FOREVER = ~0ull;
inline constexpr std::uint64_t NSEC_PER_SEC = 1000000000ull;
inline constexpr std::uint64_t NSEC_PER_MSEC = 1000000ull;
inline constexpr std::uint64_t NSEC_PER_USEC = 1000ull;
inline constexpr std::uint64_t USEC_PER_SEC = 1000000ull;

// `when` relative to now (DISPATCH_TIME_NOW) or to a host time.
dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t deltaNanoseconds);

// Queues are reference counted: created with one reference.
using dispatch_queue_t = struct dispatch_queue_s*;
using dispatch_queue_attr_t = const struct dispatch_queue_attr_s*;
inline constexpr dispatch_queue_attr_t DISPATCH_QUEUE_SERIAL = nullptr;
extern const dispatch_queue_attr_t DISPATCH_QUEUE_CONCURRENT;

enum : long {
  DISPATCH_QUEUE_PRIORITY_HIGH = 2,
  DISPATCH_QUEUE_PRIORITY_DEFAULT = 0,
  DISPATCH_QUEUE_PRIORITY_LOW = -2,
  DISPATCH_QUEUE_PRIORITY_BACKGROUND = -32768,
};

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
// The main queue: its blocks run on the main run loop (CFRunLoopGetMain).
dispatch_queue_t dispatch_get_main_queue();
// A process-wide concurrent queue (all priorities share one pool).
dispatch_queue_t dispatch_get_global_queue(long priority, unsigned long flags);
const char* dispatch_queue_get_label(dispatch_queue_t queue);  // "" for null

void dispatch_retain(void* object);   // queues, semaphores, groups, sources
void dispatch_release(void* object);

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
// Runs the block on the queue and waits. On a serial queue the blocks run
// in order and never two at once; a concurrent or global queue runs it on
// the calling thread. Calling dispatch_sync on the queue one is running on
// (or on a queue that waits in dispatch_sync for the caller) is a deadlock
// on the platform; here it runs the block inline and logs an error. On
// the main queue from the main loop's own thread the block runs inline.
void dispatch_sync(dispatch_queue_t queue, const dispatch_block_t& block);
void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block);
// True when the calling thread is running a block of this queue.
bool dispatch_queue_is_current(dispatch_queue_t queue);

using dispatch_once_t = long;
void dispatch_once(dispatch_once_t* predicate, const dispatch_block_t& block);

using dispatch_semaphore_t = struct dispatch_semaphore_s*;
dispatch_semaphore_t dispatch_semaphore_create(long value);
// Waits on the process clock; non-zero on timeout.
long dispatch_semaphore_wait(dispatch_semaphore_t semaphore, dispatch_time_t timeout);
long dispatch_semaphore_signal(dispatch_semaphore_t semaphore);

using dispatch_group_t = struct dispatch_group_s*;
dispatch_group_t dispatch_group_create();
void dispatch_group_async(dispatch_group_t group, dispatch_queue_t queue, dispatch_block_t block);
void dispatch_group_enter(dispatch_group_t group);
void dispatch_group_leave(dispatch_group_t group);
long dispatch_group_wait(dispatch_group_t group, dispatch_time_t timeout);
void dispatch_group_notify(dispatch_group_t group, dispatch_queue_t queue, dispatch_block_t block);

// Timer sources (the only kind of source here).
using dispatch_source_t = struct dispatch_source_s*;
using dispatch_source_type_t = const struct dispatch_source_type_s*;
extern const dispatch_source_type_t DISPATCH_SOURCE_TYPE_TIMER;
dispatch_source_t dispatch_source_create(dispatch_source_type_t type, std::uintptr_t handle, unsigned long mask,
                                         dispatch_queue_t queue);
void dispatch_source_set_timer(dispatch_source_t source, dispatch_time_t start, std::uint64_t intervalNanoseconds,
                               std::uint64_t leewayNanoseconds);
void dispatch_source_set_event_handler(dispatch_source_t source, dispatch_block_t handler);
void dispatch_source_set_cancel_handler(dispatch_source_t source, dispatch_block_t handler);
void dispatch_resume(void* object);   // sources start suspended
void dispatch_suspend(void* object);
void dispatch_source_cancel(dispatch_source_t source);
long dispatch_source_testcancel(dispatch_source_t source);

namespace dispatch {
// Number of dispatch objects (queues, semaphores, groups, sources) alive in
// this process, the main and global queues included. Tests compare it
// before and after a code path to prove it leaks nothing.
std::size_t LiveObjectCount();
}  // namespace dispatch
