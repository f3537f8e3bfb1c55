// Placeholder bodies so that dependents can link while the real
// implementation is written.
#include "dispatch/Clock.h"
#include "dispatch/Locks.h"
#include "dispatch/RunLoop.h"
#include "dispatch/dispatch.h"

namespace dispatch {
// The clock stands still at 0, so two readings are always equal and any elapsed time computed from
// them is 0.
std::uint64_t HostTimeNanos() { return 0; }
double WallTimeSeconds() { return 0; }
void SleepFor(std::uint64_t) {}
void SleepUntil(std::uint64_t) {}
void UseManualClock(std::uint64_t, double) {}
bool IsManualClock() { return false; }
std::uint64_t AdvanceClock(std::uint64_t, std::uint64_t) { return 0; }
// Reports quiet at once and ignores its argument. That agrees with the queue calls below, which
// drop their blocks and so leave no work pending.
bool WaitUntilQuiet(int) { return true; }
// Really blocks, unlike the timed wait below. The caller must hold the lock. It is released while
// waiting and held again on return, and since wakeups can be spurious the caller has to recheck
// its condition.
void ConditionVariable::wait(std::unique_lock<std::mutex>& lock) { cv_.wait(lock); }
// Returns at once without releasing the lock, so no other thread can change the guarded state
// during the call.
bool ConditionVariable::waitFor(std::unique_lock<std::mutex>&, std::uint64_t) { return false; }
void ConditionVariable::notifyOne() { cv_.notify_one(); }
void ConditionVariable::notifyAll() { cv_.notify_all(); }
int RunMainLoopOnce() { return 0; }
// Evaluates the condition exactly once and runs no loop work first, so the result is true only if
// the condition already holds on entry. An empty function throws std::bad_function_call.
bool RunMainLoopUntil(const std::function<bool()>& done, int) { return done(); }
void SetMainLoopWakeHook(std::function<void()>) {}
}  // namespace dispatch

std::uint64_t mach_absolute_time() { return 0; }
// A ratio of 1/1 makes ticks equal nanoseconds, and the nonzero denominator keeps callers that
// divide by it working. The pointer is written without a check, so it must not be null.
kern_return_t mach_timebase_info(mach_timebase_info_t info) {
  info->numer = info->denom = 1;
  return 0;
}
CFAbsoluteTime CFAbsoluteTimeGetCurrent() { return 0; }

dispatch_time_t dispatch_time(dispatch_time_t, std::int64_t) { return 0; }
// A marker that differs from null and can only be compared. It points at no object, so it must not
// be dereferenced.
const dispatch_queue_attr_t DISPATCH_QUEUE_CONCURRENT = reinterpret_cast<dispatch_queue_attr_t>(1);
// Callers get a null queue. The queue functions here never look at their queue argument, so that
// null can be passed on to them.
dispatch_queue_t dispatch_queue_create(const char*, dispatch_queue_attr_t) { return nullptr; }
dispatch_queue_t dispatch_get_main_queue() { return nullptr; }
dispatch_queue_t dispatch_get_global_queue(long, unsigned long) { return nullptr; }
const char* dispatch_queue_get_label(dispatch_queue_t) { return ""; }
void dispatch_retain(void*) {}
void dispatch_release(void*) {}
// The block is taken by value and destroyed without being run, so whatever it captured is let go
// once the call is over.
void dispatch_async(dispatch_queue_t, dispatch_block_t) {}
void dispatch_sync(dispatch_queue_t, const dispatch_block_t&) {}
void dispatch_after(dispatch_time_t, dispatch_queue_t, dispatch_block_t) {}
bool dispatch_queue_is_current(dispatch_queue_t) { return false; }
// Neither runs the block nor marks the token, so anything the block would have set up stays as it
// was.
void dispatch_once(dispatch_once_t*, const dispatch_block_t&) {}
dispatch_semaphore_t dispatch_semaphore_create(long) { return nullptr; }
// Zero is the platform's success result, so a wait seems satisfied at once whatever the count or
// timeout. The group wait below does the same.
long dispatch_semaphore_wait(dispatch_semaphore_t, dispatch_time_t) { return 0; }
long dispatch_semaphore_signal(dispatch_semaphore_t) { return 0; }
dispatch_group_t dispatch_group_create() { return nullptr; }
void dispatch_group_async(dispatch_group_t, dispatch_queue_t, dispatch_block_t) {}
void dispatch_group_enter(dispatch_group_t) {}
void dispatch_group_leave(dispatch_group_t) {}
long dispatch_group_wait(dispatch_group_t, dispatch_time_t) { return 0; }
void dispatch_group_notify(dispatch_group_t, dispatch_queue_t, dispatch_block_t) {}
const dispatch_source_type_t DISPATCH_SOURCE_TYPE_TIMER = reinterpret_cast<dispatch_source_type_t>(1);
dispatch_source_t dispatch_source_create(dispatch_source_type_t, std::uintptr_t, unsigned long, dispatch_queue_t) {
  return nullptr;
}
void dispatch_source_set_timer(dispatch_source_t, dispatch_time_t, std::uint64_t, std::uint64_t) {}
void dispatch_source_set_event_handler(dispatch_source_t, dispatch_block_t) {}
void dispatch_source_set_cancel_handler(dispatch_source_t, dispatch_block_t) {}
void dispatch_resume(void*) {}
void dispatch_suspend(void*) {}
void dispatch_source_cancel(dispatch_source_t) {}
// Stays 0 even after dispatch_source_cancel, which records nothing.
long dispatch_source_testcancel(dispatch_source_t) { return 0; }

// Both mode constants are null, so they compare equal to each other here.
const CFRunLoopMode kCFRunLoopDefaultMode = nullptr;
const CFRunLoopMode kCFRunLoopCommonModes = nullptr;
CFRunLoopRef CFRunLoopGetMain() { return nullptr; }
CFRunLoopRef CFRunLoopGetCurrent() { return nullptr; }
void CFRunLoopRun() {}
// Returns at once with the result the platform uses for a loop that has no sources or timers left.
CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode, CFTimeInterval, Boolean) { return kCFRunLoopRunFinished; }
void CFRunLoopStop(CFRunLoopRef) {}
void CFRunLoopWakeUp(CFRunLoopRef) {}
void CFRunLoopPerformBlock(CFRunLoopRef, CFTypeRef, std::function<void()>) {}
CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef, CFAbsoluteTime, CFTimeInterval, CFOptionFlags, CFIndex,
                                       CFRunLoopTimerCallBack, CFRunLoopTimerContext*) {
  return nullptr;
}
CFRunLoopTimerRef CFRunLoopTimerCreateWithHandler(CFAllocatorRef, CFAbsoluteTime, CFTimeInterval, CFOptionFlags,
                                                  CFIndex, std::function<void(CFRunLoopTimerRef)>) {
  return nullptr;
}
void CFRunLoopAddTimer(CFRunLoopRef, CFRunLoopTimerRef, CFRunLoopMode) {}
void CFRunLoopRemoveTimer(CFRunLoopRef, CFRunLoopTimerRef, CFRunLoopMode) {}
void CFRunLoopTimerInvalidate(CFRunLoopTimerRef) {}
// No timer is ever valid, in keeping with the create functions above, which return null.
Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef) { return 0; }
void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef, CFAbsoluteTime) {}
CFAbsoluteTime CFRunLoopTimerGetNextFireDate(CFRunLoopTimerRef) { return 0; }
CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef, CFIndex, CFRunLoopSourceContext*) { return nullptr; }
void CFRunLoopAddSource(CFRunLoopRef, CFRunLoopSourceRef, CFRunLoopMode) {}
void CFRunLoopRemoveSource(CFRunLoopRef, CFRunLoopSourceRef, CFRunLoopMode) {}
void CFRunLoopSourceSignal(CFRunLoopSourceRef) {}
void CFRunLoopSourceInvalidate(CFRunLoopSourceRef) {}
