#pragma once
// A test program's environment: the manual clock, and the main run loop on
// a thread of its own from the first test to the last.
//   const auto* const kMainLoop = ::testing::AddGlobalTestEnvironment(new mainloop::ManualClockMainLoop);

#include <gtest/gtest.h>

#include <thread>

#include "MainLoopStart.h"

namespace mainloop {

class ManualClockMainLoop : public ::testing::Environment {
 public:
  void SetUp() override {
    dispatch::UseManualClock();
    thread_ = Start();
  }
  void TearDown() override {
    CFRunLoopStop(CFRunLoopGetMain());
    thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace mainloop
