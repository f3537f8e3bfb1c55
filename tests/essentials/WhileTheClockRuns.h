#pragma once
// A write the plug-in answers only after a pause on the (manual) clock, run
// while the clock moves on from another thread.
#include <atomic>
#include <chrono>
#include <thread>

#include "dispatch/Clock.h"
#include "ui/Testing.h"

namespace essentialstest {

template <class Write>
void WhileTheClockRuns(Write write) {
  std::atomic<bool> done{false};
  std::thread clock([&] {
    while (!done) {
      dispatch::AdvanceClock(10'000'000ull, 10'000'000ull);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  write();
  done = true;
  clock.join();
  ws::test::Drain();
}

}  // namespace essentialstest
