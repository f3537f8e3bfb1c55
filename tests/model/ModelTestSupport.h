#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "FakeAudioServer.h"
#include "dispatch/Clock.h"
#include "dispatch/RunLoop.h"

inline constexpr AudioObjectID kDevice = 0x10;
inline constexpr UInt32 kGlob = FourCC("glob");
inline constexpr UInt32 kInpt = FourCC("inpt");
inline constexpr UInt32 kOutp = FourCC("outp");

// Every test gets a fresh fake server on the manual clock, with the test
// thread owning the main run loop.
class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatch::UseManualClock();
    dispatch::RunMainLoopOnce();
    server = FakeAudioServer::Install();
  }
  void TearDown() override { PumpMainLoop(); }

  template <typename T>
  static T FromBytes(const std::vector<UInt8>& bytes) {
    T value{};
    if (bytes.size() == sizeof(T)) std::memcpy(&value, bytes.data(), sizeof(T));
    return value;
  }

  std::shared_ptr<FakeAudioServer> server;
};
