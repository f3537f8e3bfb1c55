#pragma once
// The main run loop runs on a thread of its own, as in the audio server:
// the driver's packets and the start of matching arrive there, and a unit
// may sleep there on the manual clock while the test moves the clock on.

#include <gtest/gtest.h>

#include <thread>

#include "../support/MainLoopStart.h"
#include "dispatch/Clock.h"
#include "dispatch/RunLoop.h"

class MainLoopThread : public ::testing::Environment {
 public:
  void SetUp() override {
    dispatch::UseManualClock();
    // Started once for the process: the thread that first runs the main
    // loop owns it for good.
    static const bool started = [] {
      mainloop::Start().detach();
      return true;
    }();
    (void)started;
    dispatch::WaitUntilQuiet();
  }
};
