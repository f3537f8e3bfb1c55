#pragma once
// What the test plug-in records, shared between the plug-in module and the
// tests (both built by the same compiler; the tests look the record up in
// the loaded module with dlsym("HalTestPlugIn_Control")).

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hal/AudioServerPlugIn.h"

namespace haltest {

// Object IDs of the test plug-in.
inline constexpr AudioObjectID kDevice = 2;
inline constexpr AudioObjectID kStream = 3;
inline constexpr AudioObjectID kSecondDevice = 5;
inline constexpr AudioObjectID kUnlistedUnit = 0x01000000;  // answered, but in no owned-object list

// Properties of the test plug-in.
inline constexpr AudioObjectPropertySelector kNotifyInsideSet = FourCC("tst1");   // device, UInt32
inline constexpr AudioObjectPropertySelector kNotifyWithLockHeld = FourCC("tst2");  // device, UInt32
inline constexpr AudioObjectPropertySelector kPlugInValue = FourCC("tst3");       // plug-in object, UInt32, stored as "PlugInValue"
inline constexpr AudioObjectPropertySelector kRequestConfiguration = FourCC("tcfg");  // device, UInt32 action
inline constexpr AudioObjectPropertySelector kOversizedAnswer = FourCC("tbig");   // device: answers 100 bytes too many
inline constexpr AudioObjectPropertySelector kUnitClass = FourCC("unit");

struct ClientEvent {
  bool added;
  AudioObjectID device;
  UInt32 clientID;
  pid_t processID;
  std::string bundleID;
};

struct Performed {
  AudioObjectID device;
  UInt64 action;
  void* info;
  std::thread::id thread;
};

struct Control {
  std::mutex mutex;  // guards the vectors
  AudioServerPlugInHostRef host = nullptr;
  std::atomic<int> initializeCount{0};
  std::atomic<int> hasCalls{0};          // HasProperty calls
  std::atomic<int> propertyCalls{0};     // every Settable/Size/Get/Set call
  std::atomic<int> reentered{0};         // a call that arrived while another ran on the same thread
  std::atomic<bool> notified{false};     // set just before the plug-in calls PropertiesChanged
  std::atomic<OSStatus> lastNotifyStatus{0};
  std::atomic<AudioObjectID> lastObject{0};
  std::atomic<AudioObjectPropertySelector> lastSelector{0};
  std::atomic<bool> secondDevice{false};  // lists kSecondDevice in 'dev#'
  std::vector<ClientEvent> clientEvents;
  std::vector<Performed> performed;
  std::thread::id setThread;
  UInt32 configurationInfo = 0;  // the change info passed with a configuration request points here
};

}  // namespace haltest

extern "C" haltest::Control* HalTestPlugIn_Control();
