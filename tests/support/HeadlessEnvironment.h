#pragma once
// The window system offscreen with the test program's bundle (ui/Testing.h),
// set up once for the whole program however many of its files include this.

#include <gtest/gtest.h>

#include "ui/Testing.h"

namespace headlesstest {

class Headless : public ::testing::Environment {
 public:
  void SetUp() override {
    ws::test::UseMainBundleUnlessSet(MARIVANE_TEST_MAIN_BUNDLE);
    ws::test::SetUpHeadless();
  }
};

inline ::testing::Environment* const kHeadless = ::testing::AddGlobalTestEnvironment(new Headless);

}  // namespace headlesstest
