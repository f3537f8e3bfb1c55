// The main run loop runs on a thread of its own, as in the audio server:
// the units' packets arrive there while a test moves the manual clock on.

#include <gtest/gtest.h>

#include <thread>

#include "../support/MainLoopStart.h"
#include "dispatch/Clock.h"
#include "dispatch/RunLoop.h"

namespace {

class MainLoopThread : public ::testing::Environment {
 public:
  void SetUp() override {
    dispatch::UseManualClock();
    thread_ = mainloop::Start();
  }
  void TearDown() override {
    CFRunLoopStop(CFRunLoopGetMain());
    thread_.join();
  }

 private:
  std::thread thread_;
};

const auto* const kMainLoop = ::testing::AddGlobalTestEnvironment(new MainLoopThread);

}  // namespace
