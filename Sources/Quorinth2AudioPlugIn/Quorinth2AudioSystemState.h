#pragma once
// The audio system's state for routing names, talkback, the IO thread's
// view of the units and the multi-unit synchronisation, kept apart from the
// unit list.

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "cf/CoreFoundation.h"

class ZelnarTBTAudioDevice;

// The custom playback labels, one per software output channel (index =
// channel - 1); the empty string means no custom label. Units read them
// from their own queues, so they have their own lock.
struct Quorinth2PlaybackLabels {
  std::mutex lock;
  std::vector<CFStringRef> labels;  // owned

  Quorinth2PlaybackLabels() = default;
  Quorinth2PlaybackLabels(const Quorinth2PlaybackLabels&) = delete;
  Quorinth2PlaybackLabels& operator=(const Quorinth2PlaybackLabels&) = delete;
  ~Quorinth2PlaybackLabels() {
    for (CFStringRef s : labels)
      if (s != nullptr) CFRelease(s);
  }
};

// The talkback microphone choice the helper application plays through.
struct Quorinth2TalkbackState {
  std::recursive_mutex lock;
  CFArrayRef devices = nullptr;             // owned copy of the helper's "devices"
  CFDictionaryRef userSelected = nullptr;   // owned
  std::atomic<UInt32> sourceIndex{0};       // into devices
  std::atomic<UInt32> destinationID{0};     // stereo pair of software outputs

  Quorinth2TalkbackState() = default;
  Quorinth2TalkbackState(const Quorinth2TalkbackState&) = delete;
  Quorinth2TalkbackState& operator=(const Quorinth2TalkbackState&) = delete;
  ~Quorinth2TalkbackState() {
    if (devices != nullptr) CFRelease(devices);
    if (userSelected != nullptr) CFRelease(userSelected);
  }
};

// What the IO thread reads of the unit list, published with atomics so the
// thread never walks the list that other threads change.
struct Quorinth2IOUnitView {
  static constexpr std::size_t kMaxUnits = 8;
  std::array<std::atomic<ZelnarTBTAudioDevice*>, kMaxUnits> units{};
  std::atomic<UInt32> count{0};
};

// The measurement of the offset between the master's and the other units'
// time stamps and the pauses that align them; guarded by the IO lock.
struct Quorinth2MultiUnitSync {
  UInt32 countdown = 0;
  UInt32 reload = 0;
  UInt32 measurements = 0;
  UInt64 previousSampleTime = 0;
  UInt64 previousHostTime = 0;
  Float64 x0 = 0, x1 = 0, x2 = 0;
  Float64 y0 = 0, y1 = 0, y2 = 0;
  Float64 b0 = 0, b1 = 0, b2 = 0;
  Float64 a0 = 1, a1 = 0, a2 = 0;
  std::atomic<bool> complete{false};
  std::atomic<bool> readSideRole{false};
  std::atomic<bool> writeSideRole{false};
};
