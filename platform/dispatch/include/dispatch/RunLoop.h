#pragma once
// Run loops and run-loop timers under the platform's public names.
// The main run loop is what a daemon runs (CFRunLoopRun on the main
// thread), what a test pumps step by step (dispatch::RunMainLoopOnce /
// CFRunLoopRunInMode with a zero interval), and what a Qt event loop will
// drive later (the hook below). Modes exist in name only: every source and
// timer is in every mode.

#include <functional>

#include "cf/CFBase.h"
#include "dispatch/dispatch.h"

using CFRunLoopRef = struct __CFRunLoop*;
using CFRunLoopTimerRef = struct __CFRunLoopTimer*;
using CFRunLoopSourceRef = struct __CFRunLoopSource*;
using CFRunLoopMode = CFStringRef;
extern const CFRunLoopMode kCFRunLoopDefaultMode;
extern const CFRunLoopMode kCFRunLoopCommonModes;

enum CFRunLoopRunResult : SInt32 {
  kCFRunLoopRunFinished = 1,
  kCFRunLoopRunStopped = 2,
  kCFRunLoopRunTimedOut = 3,
  kCFRunLoopRunHandledSource = 4,
};

// The main run loop belongs to whichever thread first runs it: the first
// caller of RunMainLoopOnce / RunMainLoopUntil, or the process's main
// thread when it calls CFRunLoopGetCurrent (and so CFRunLoopRun) first.
// Every other thread that calls CFRunLoopGetCurrent gets its own loop.
// dispatch_sync onto the main queue from the owner thread runs the block
// inline (waiting would deadlock: nobody else runs main-queue blocks).
// WaitUntilQuiet waits for a loop's work only while a thread is inside
// CFRunLoopRun / CFRunLoopRunInMode (non-zero interval) on it; a loop that
// a test pumps itself is left to the pump.
CFRunLoopRef CFRunLoopGetMain();
CFRunLoopRef CFRunLoopGetCurrent();
void CFRunLoopRun();  // until CFRunLoopStop
// Runs for at most `seconds` on the process clock (0: handle what is due
// now and return).
CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds, Boolean returnAfterSourceHandled);
void CFRunLoopStop(CFRunLoopRef loop);
void CFRunLoopWakeUp(CFRunLoopRef loop);
// Queues a block to run on the loop's thread.
void CFRunLoopPerformBlock(CFRunLoopRef loop, CFTypeRef mode, std::function<void()> block);

struct CFRunLoopTimerContext {
  CFIndex version;
  void* info;
  const void* (*retain)(const void* info);
  void (*release)(const void* info);
  CFStringRef (*copyDescription)(const void* info);
};
using CFRunLoopTimerCallBack = void (*)(CFRunLoopTimerRef timer, void* info);
// A timer is a CF object (CFRelease it). interval 0: one shot.
CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef alloc, CFAbsoluteTime fireDate, CFTimeInterval interval,
                                       CFOptionFlags flags, CFIndex order, CFRunLoopTimerCallBack callout,
                                       CFRunLoopTimerContext* context);
CFRunLoopTimerRef CFRunLoopTimerCreateWithHandler(CFAllocatorRef alloc, CFAbsoluteTime fireDate,
                                                  CFTimeInterval interval, CFOptionFlags flags, CFIndex order,
                                                  std::function<void(CFRunLoopTimerRef)> handler);
void CFRunLoopAddTimer(CFRunLoopRef loop, CFRunLoopTimerRef timer, CFRunLoopMode mode);
void CFRunLoopRemoveTimer(CFRunLoopRef loop, CFRunLoopTimerRef timer, CFRunLoopMode mode);
void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer);
Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef timer);
void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer, CFAbsoluteTime fireDate);
CFAbsoluteTime CFRunLoopTimerGetNextFireDate(CFRunLoopTimerRef timer);

// Sources: a run-loop source is a CF object whose perform callback the
// loop runs after CFRunLoopSourceSignal (used by notification ports).
struct CFRunLoopSourceContext {
  CFIndex version;
  void* info;
  const void* (*retain)(const void* info);
  void (*release)(const void* info);
  CFStringRef (*copyDescription)(const void* info);
  Boolean (*equal)(const void* info1, const void* info2);
  CFHashCode (*hash)(const void* info);
  void (*schedule)(void* info, CFRunLoopRef rl, CFRunLoopMode mode);
  void (*cancel)(void* info, CFRunLoopRef rl, CFRunLoopMode mode);
  void (*perform)(void* info);
};
CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef alloc, CFIndex order, CFRunLoopSourceContext* context);
void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRunLoopRemoveSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRunLoopSourceSignal(CFRunLoopSourceRef source);
void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source);

namespace dispatch {
// Runs everything that is due on the main run loop now (main-queue blocks,
// performed blocks, signalled sources, timers whose fire time passed) and
// returns how many items ran. Tests pump the loop with it.
int RunMainLoopOnce();
// Pumps the main loop until `done` returns true or the timeout (real
// milliseconds) passes; returns done().
bool RunMainLoopUntil(const std::function<bool()>& done, int timeoutMs = 5000);
// Lets an outer event loop (Qt) drive the main run loop: the callback is
// called from any thread whenever the main loop has work due or its next
// timer time changes; the outer loop then calls RunMainLoopOnce on the
// main thread.
void SetMainLoopWakeHook(std::function<void()> hook);
// Host time of the main loop's earliest timer (~0 when it has none), so an
// outer event loop knows when to call RunMainLoopOnce for timers.
std::uint64_t MainLoopNextTimerHostTime();
}  // namespace dispatch
