#pragma once
// What the talkback controller holds: the chosen input device, output
// device and destination channel, handed to a host that keeps the
// play-through built from them. All calls on the main thread.

#include <memory>

#include "CAPlayThrough.h"

class CAPlayThroughController {
 public:
  // initWithInput:andOutput:andDest: the host builds a play-through at
  // once; nothing is started.
  CAPlayThroughController(AudioDeviceID input, AudioDeviceID output, UInt32 destination);
  ~CAPlayThroughController();
  CAPlayThroughController(const CAPlayThroughController&) = delete;
  CAPlayThroughController& operator=(const CAPlayThroughController&) = delete;

  void start();
  void stop();
  // A new play-through from the stored values (not started).
  void resetPlayThrough();
  // A new play-through from the stored values, running again if it was
  // started: for an output device whose channels changed under it.
  void rebuild();
  // An equal value changes nothing; another one rebuilds the play-through,
  // running again if it was started.
  void setInput(AudioDeviceID input);
  void setOutput(AudioDeviceID output);
  void setDestination(UInt32 destination);

  AudioDeviceID inputDevice() const { return inputDevice_; }
  AudioDeviceID outputDevice() const { return outputDevice_; }
  UInt32 destination() const { return destination_; }
  CAPlayThroughHost& host() { return *playThroughHost_; }

 private:
  template <typename T>
  void change(T& field, T value);

  std::unique_ptr<CAPlayThroughHost> playThroughHost_;
  AudioDeviceID inputDevice_;
  AudioDeviceID outputDevice_;
  UInt32 destination_;
};
