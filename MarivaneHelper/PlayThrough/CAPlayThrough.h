#pragma once
// Live audio from one input device to one channel pair of an output device.
//
// The input unit (an output unit with input on and output off, bound to the
// input device) stores each input slice in a ring buffer at the slice's
// sample time; a graph of a varispeed unit and an output unit bound to the
// output device fetches from the ring, the varispeed following the ratio of
// the two devices' measured rates. The input device's first channel feeds
// both channels of the destination pair; every other output channel stays
// silent.
//
// CAPlayThroughHost owns at most one CAPlayThrough and rebuilds it (on the
// main queue) when the input device's stream formats or the output
// device's rate change. Building never ends the process: a play-through
// that cannot be initialised is logged ("CAPlayThrough ERROR: Cannot Init
// CAPlayThrough") and not held, and the next start, device change or
// rebuild tries again.

#include <atomic>
#include <memory>
#include <mutex>

#include "AudioDevice.h"
#include "audiounit/AUGraph.h"
#include "audiounit/AudioUnit.h"
#include "audiounit/CARingBuffer.h"
#include "audiounit/CAStreamBasicDescription.h"
#include "dispatch/dispatch.h"
#include "hal/AudioHardware.h"

class CAPlayThrough {
 public:
  // The frames of one channel the input buffer holds: the longest slice the
  // input unit hands out.
  static constexpr UInt32 kInputBufferFrames = 4096;

  CAPlayThrough(AudioDeviceID input, AudioDeviceID output, UInt32 destinationChannel);
  ~CAPlayThrough();
  CAPlayThrough(const CAPlayThrough&) = delete;
  CAPlayThrough& operator=(const CAPlayThrough&) = delete;

  OSStatus Init(AudioDeviceID input, AudioDeviceID output);
  // The status of the construction's Init (0: built).
  OSStatus InitStatus() const { return initStatus; }
  void Cleanup();
  OSStatus Start();
  OSStatus Stop();
  Boolean IsRunning();
  OSStatus SetInputDeviceAsCurrent(AudioDeviceID in);
  OSStatus SetOutputDeviceAsCurrent(AudioDeviceID out);
  void SetDestinationChannel(UInt32 channel) { destinationChannel = channel; }

  AudioDeviceID GetInputDeviceID() const { return inputDevice.mID; }
  AudioDeviceID GetOutputDeviceID() const { return outputDevice.mID; }
  UInt32 GetDestinationChannel() const { return destinationChannel; }
  Float64 GetThruOffset() const { return thruOffset.load(); }
  Float64 GetFirstInputSampleTime() const { return firstInputSampleTime.load(); }
  Float64 GetFirstOutputSampleTime() const { return firstOutputSampleTime.load(); }

  // The input unit's channel map for a destination on a device of
  // `channels` output channels: 0 on the pair, -1 elsewhere; all -1 when
  // the pair does not fit.
  static void BuildChannelMap(UInt32 channels, UInt32 destination, SInt32* map);

  // Test seam: called on entry (true) and exit (false) of both real-time
  // callbacks on their IO threads.
  static std::atomic<void (*)(bool entering)> callbackMark;

 private:
  OSStatus SetupGraph(AudioDeviceID out);
  OSStatus MakeGraph();
  OSStatus SetupAUHAL(AudioDeviceID in);
  OSStatus EnableIO();
  OSStatus CallbackSetup();
  OSStatus SetupBuffers();
  void ComputeThruOffset();
  Float64 ThruOffsetSum() const;

  static OSStatus InputProc(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                            const AudioTimeStamp* inTimeStamp, UInt32 inBusNumber, UInt32 inNumberFrames,
                            AudioBufferList* ioData);
  static OSStatus OutputProc(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                             const AudioTimeStamp* inTimeStamp, UInt32 inBusNumber, UInt32 inNumberFrames,
                             AudioBufferList* ioData);
  static void MakeBufferSilent(AudioBufferList* ioData);

  AudioUnit inputUnit = nullptr;
  AudioBufferList* inputBuffer = nullptr;
  UInt32 destinationChannel = 0;
  playthrough::AudioDevice inputDevice;
  playthrough::AudioDevice outputDevice;
  std::unique_ptr<CARingBuffer> ringBuffer;
  AUGraph graph = nullptr;
  AUNode varispeedNode = 0;
  AudioUnit varispeedUnit = nullptr;
  AUNode outputNode = 0;
  AudioUnit outputUnit = nullptr;
  // Written by the callbacks, reset by Start and Stop.
  std::atomic<Float64> firstInputSampleTime{-1};
  std::atomic<Float64> firstOutputSampleTime{-1};
  std::atomic<bool> skipFirstInputStamp{true};
  std::atomic<Float64> thruOffset{0};
  OSStatus initStatus = 0;
  void resetTimes();
};

class CAPlayThroughHost {
 public:
  CAPlayThroughHost(AudioDeviceID input, AudioDeviceID output, UInt32 destinationChannel);
  ~CAPlayThroughHost();
  CAPlayThroughHost(const CAPlayThroughHost&) = delete;
  CAPlayThroughHost& operator=(const CAPlayThroughHost&) = delete;

  // Builds a play-through (none when it cannot be initialised) and listens
  // to the input device's stream formats.
  void CreatePlayThrough(AudioDeviceID input, AudioDeviceID output, UInt32 destinationChannel);
  void DeletePlayThrough();
  // The same devices and destination, rebuilt; running again if started.
  void ResetPlayThrough();
  bool PlayThroughExists() const { return playThrough != nullptr; }
  OSStatus Start();
  OSStatus Stop();
  Boolean IsRunning();
  bool Started() const { return started; }
  CAPlayThrough* GetPlayThrough() const { return playThrough.get(); }
  // How many play-throughs this host has built.
  UInt64 BuildCount() const { return builds; }

 private:
  void AddDeviceListeners(AudioDeviceID input);
  void RemoveDeviceListeners(AudioDeviceID input);
  // Listens (on the main queue) to the rate of `output`, no longer to the
  // one listened to so far; 0: to none.
  void FollowOutputRate(AudioDeviceID output);

  std::mutex mutex;
  bool started = false;
  dispatch_queue_t streamListenerQueue = nullptr;
  AudioObjectPropertyListenerBlock streamListenerBlock;
  AudioDeviceID rateListenedOutput = 0;
  AudioObjectPropertyListenerBlock rateListenerBlock;
  std::unique_ptr<CAPlayThrough> playThrough;
  // The values the play-through was asked for (kept when it could not be
  // built, for the next try).
  AudioDeviceID wantedInput = 0, wantedOutput = 0;
  UInt32 wantedDestination = 0;
  UInt64 builds = 0;
  // Cleared at destruction: a rebuild handed to the main queue finds the
  // host gone.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
};
