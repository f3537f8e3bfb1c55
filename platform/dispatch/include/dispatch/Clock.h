#pragma once
// One clock for the whole process: monotonic host time in nanoseconds and
// wall time. Production uses the system clocks; tests (and the audio server
// in its test mode) install the manual clock, on which every sleep, every
// dispatch_after and every run-loop timer completes only when the clock is
// advanced. Nothing in the system reads time or sleeps any other way.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "cf/CFBase.h"

namespace dispatch {

// Monotonic host time in nanoseconds (the host-time unit is 1 ns: the time
// base is 1/1).
std::uint64_t HostTimeNanos();
// Wall time in seconds since the Unix epoch.
double WallTimeSeconds();
// The wall time in UTC to the second, for file names: "20261214T181500Z".
std::string WallTimeFileStamp();

// Blocks the calling thread for the given time on the process clock.
void SleepFor(std::uint64_t nanoseconds);
inline void SleepFor(std::chrono::nanoseconds d) { SleepFor(static_cast<std::uint64_t>(d.count())); }
// Blocks until the host time is at least deadline.
void SleepUntil(std::uint64_t hostTimeDeadline);

// Switches the whole process to the manual clock (idempotent). Its host
// time starts at startNanos and only moves when advanced; wall time moves
// with it from wallStartSeconds.
void UseManualClock(std::uint64_t startNanos = 1'000'000'000ull, double wallStartSeconds = 1.7e9);
bool IsManualClock();

// Manual clock only: moves time forward in steps of at most `step`, and
// stops exactly at every known deadline inside a step (so periodic work
// keeps its exact period). At each step it wakes the sleepers and timed
// waits whose deadline is reached, queues due dispatch_after blocks and
// timer-source events, wakes run loops with due timers (and the main
// loop's wake hook), then waits until the process is quiet (see
// WaitUntilQuiet) before the next step. A step in which nothing was due
// and after which nothing changed costs no wait. Call it from one thread
// at a time (a second caller waits for the first). Returns the new host
// time.
std::uint64_t AdvanceClock(std::uint64_t nanoseconds, std::uint64_t step = 10'000'000ull);
inline std::uint64_t AdvanceClock(std::chrono::nanoseconds d,
                                  std::chrono::nanoseconds step = std::chrono::milliseconds(10)) {
  return AdvanceClock(static_cast<std::uint64_t>(d.count()), static_cast<std::uint64_t>(step.count()));
}

// Manual clock only: sleeps of the calling thread (SleepFor, SleepUntil)
// move the clock on to their end themselves instead of waiting for
// AdvanceClock, releasing what falls due on the way as AdvanceClock does,
// without waiting for the process to settle. For a driver that runs the
// work on its own thread and has nobody to move the clock for it (a fuzz
// target); other waits of the thread still wait for the clock. One thread
// moves the clock at a time: while another thread's AdvanceClock runs,
// such a sleep waits for it like any sleep (woken at its deadline), and
// moves the clock over what is left of it once the advance ends short of
// it.
void SetSleepsMoveTheClock(bool on);
// The same, except that the sleep moves the clock in AdvanceClock's steps:
// it stops at every deadline on the way and lets the process (but for the
// sleeper) settle there, so that what the sleeper waits for on other
// threads happens in time. For a thread that serves a caller who cannot
// move the clock while it waits (the audio server's request threads in
// its test mode).
void SetSleepsAdvanceTheClock(bool on);

// Manual clock: how many advances have begun, each AdvanceClock and each
// sleep that advances the clock itself (see SetSleepsAdvanceTheClock). A
// condition of quiet tells one advance from the next by it.
std::uint64_t ClockAdvanceCount();

// Waits (in real time, bounded by timeoutMs) until the process is quiet.
// Returns false on timeout. Works on either clock; tests use it after an
// action. Quiet means all of:
//  - every dispatch queue is empty and runs no block, except a block whose
//    thread is blocked in a wait of this library (a clock sleep, a timed or
//    untimed semaphore, group, condition-variable or dispatch_sync wait):
//    such a queue cannot move until something else happens;
//  - no timed wait has passed its deadline without its thread waking yet,
//    and no dispatch_after or timer-source event is due and not yet queued;
//  - every thread woken from a wait of this library (by the clock or by a
//    signal) has waited again, ended, or is blocked in the kernel (a plain
//    mutex, a read): queue workers are judged by their queue instead;
//  - every run loop that a thread is running in CFRunLoopRun or
//    CFRunLoopRunInMode has nothing due (queued blocks, signalled sources,
//    timers whose time came) and its thread waits. A loop that no thread
//    runs (the main loop of a test that pumps it itself with
//    RunMainLoopOnce) never holds quiet up: its work waits for the pump.
// The calling thread never counts against quiet. A thread the library has
// never seen (a std::thread that has not yet waited on the clock) is
// invisible to it: tests wait for such a thread with ClockWaiterCount.
bool WaitUntilQuiet(int timeoutMs = 5000);

// A condition of quiet that the library cannot see for itself (work owed
// by another process, say): while isQuiet answers false, the process is
// not quiet. It is called from the thread that tests for quiet, with a
// lock of the library held: it must answer quickly, wait for nothing and
// add or remove no condition. Returns an ID for RemoveQuietCondition,
// which waits for a call in progress.
std::uint64_t AddQuietCondition(std::function<bool()> isQuiet);
void RemoveQuietCondition(std::uint64_t id);

// Number of threads blocked in a timed wait (sleep, timed semaphore or
// condition-variable wait, idle run loop with a timer) whose deadline lies
// ahead on the manual clock.
std::size_t ClockWaiterCount();

}  // namespace dispatch

// The platform's host-time calls, on the process clock.
using kern_return_t = int;
struct mach_timebase_info_data_t {
  std::uint32_t numer;
  std::uint32_t denom;
};
using mach_timebase_info_t = mach_timebase_info_data_t*;
std::uint64_t mach_absolute_time();
kern_return_t mach_timebase_info(mach_timebase_info_t info);
CFAbsoluteTime CFAbsoluteTimeGetCurrent();
