#pragma once
// What the system device keeps for its own custom properties: the remote
// control unit's settings, a few flags and the debug dictionary.

#include <array>
#include <atomic>
#include <mutex>

#include "cf/CoreFoundation.h"

struct Quorinth2SystemCustomState {
  static constexpr UInt32 kButtons = 9;
  static constexpr std::array<UInt32, kButtons> kDefaultButtonFunctions = {15, 7, 13, 35, 31, 10, 14, 17, 5};
  static constexpr UInt32 kDefaultReferenceLevel = 20;
  static constexpr UInt32 kNoControlFocus = 0xFFFFFFFF;

  std::atomic<UInt32> controlFocus{kNoControlFocus};
  std::array<std::atomic<UInt32>, kButtons> buttonFunctions{};
  std::atomic<UInt32> referenceLevel{kDefaultReferenceLevel};
  std::atomic<bool> talkbackOn{false};
  std::atomic<bool> popupEnabled{true};
  std::atomic<bool> autoLaunchOtherControl{false};

  std::mutex debugLock;
  CFMutableDictionaryRef debug = nullptr;  // owned

  Quorinth2SystemCustomState() {
    for (UInt32 i = 0; i < kButtons; ++i) buttonFunctions[i] = kDefaultButtonFunctions[i];
  }
  Quorinth2SystemCustomState(const Quorinth2SystemCustomState&) = delete;
  Quorinth2SystemCustomState& operator=(const Quorinth2SystemCustomState&) = delete;
  ~Quorinth2SystemCustomState() {
    if (debug != nullptr) CFRelease(debug);
  }
};
