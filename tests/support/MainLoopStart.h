#pragma once
// Starts the thread that owns and runs the main run loop, as the audio
// server does, and returns only once that thread runs the loop.
//
// Until a new thread first waits in the dispatch library, WaitUntilQuiet
// does not see it, and a main loop that no thread runs yet never holds
// quiet up: a test that moves the manual clock straight after starting the
// thread can move it past work due on the main loop (the start of matching,
// the driver's packets) before the loop ever runs it.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "dispatch/Clock.h"
#include "dispatch/RunLoop.h"
#include "dispatch/dispatch.h"

namespace mainloop {

inline void WaitForFlag(const std::atomic<bool>& flag) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!flag.load() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
}

inline std::thread Start() {
  auto entered = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([entered] {
    dispatch::RunMainLoopOnce();  // this thread owns the main loop from now on
    *entered = true;
    CFRunLoopRun();
  });
  WaitForFlag(*entered);
  // Past its first pump, only CFRunLoopRun runs this block: once it ran,
  // the thread is in the loop.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  dispatch_async(dispatch_get_main_queue(), [ran] { *ran = true; });
  WaitForFlag(*ran);
  dispatch::WaitUntilQuiet();
  return thread;
}

}  // namespace mainloop
