#pragma once
// What the IO test plug-in records and what the tests set, shared between
// the plug-in module and the tests (looked up with dlsym).

#include <atomic>
#include <cstdint>
#include <vector>

#include "dispatch/Locks.h"
#include "hal/AudioServerPlugIn.h"

namespace haliotest {

inline constexpr AudioObjectID kDevice = 2;
inline constexpr AudioObjectID kInputStream = 3;
inline constexpr AudioObjectID kOutputStream = 4;
inline constexpr AudioObjectPropertySelector kGateConfiguration = FourCC("tgat");  // device, UInt32: request a change

inline constexpr UInt32 kMaxRing = 4096;
inline constexpr UInt32 kMaxChannels = 8;

struct Control {
  AudioServerPlugInHostRef host = nullptr;

  // The device as the tests set it up (before IO starts).
  std::atomic<UInt32> ring{1024};
  std::atomic<UInt32> frames{256};
  std::atomic<UInt32> inputChannels{2};
  std::atomic<UInt32> outputChannels{2};
  std::atomic<UInt32> safetyIn{0}, safetyOut{0}, latencyIn{0}, latencyOut{0};
  std::atomic<UInt64> seed{1};
  std::atomic<bool> listed{true};  // the device is in 'dev#'
  std::atomic<bool> floatSamples{false};
  std::atomic<bool> failZeroTimeStamp{false};  // GetZeroTimeStamp answers an error  // the streams carry Float32 samples (the rings their bits)
  Float64 rate = 48000.0;

  // The device's rings, interleaved 32-bit samples.
  SInt32 inputRing[kMaxRing * kMaxChannels] = {};
  SInt32 outputRing[kMaxRing * kMaxChannels] = {};

  // What the host did.
  std::atomic<int> startIOCalls{0}, stopIOCalls{0}, ioClients{0};
  std::atomic<UInt64> startHostTime{0};
  std::atomic<int> cycles{0};           // completed 'rite' operations
  std::atomic<bool> inCycle{false};     // between the 'read' begin and the 'rite' end
  std::atomic<int> cyclesInsidePerform{0};
  std::atomic<int> performed{0};
  std::atomic<UInt32> lastFrames{0};
  std::atomic<double> lastInputTime{0}, lastOutputTime{0}, lastNow{0};
  std::atomic<bool> orderBroken{false};  // the operations came in another order than expected
  std::atomic<int> zeroCalls{0};
  // When not 0: the next GetZeroTimeStamp first blocks its thread in the
  // kernel for that many real milliseconds, as a new IO thread that the
  // system schedules late stays unseen by the process clock.
  std::atomic<int> stallNextZeroTimeStampMs{0};

  // Called on the IO thread when the 'read' operation begins (true) and
  // when the 'rite' operation ends (false).
  std::atomic<void (*)(bool)> cycleMark{nullptr};

  // A configuration change waits here until the test opens it.
  dispatch::Mutex gateMutex;
  dispatch::ConditionVariable gateCondition;
  bool gateOpen = true;
  std::atomic<bool> insidePerform{false};
  UInt32 changeFramesTo = 0;  // the change sets 'fsiz' to this when not 0
};

}  // namespace haliotest

extern "C" haliotest::Control* HalIOTestPlugIn_Control();
