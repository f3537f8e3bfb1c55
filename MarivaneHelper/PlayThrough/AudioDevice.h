#pragma once
// The play-through engine's record of one device: its identifier,
// direction, safety offset, IO buffer size and stream format. Private to
// the engine (the device model has an AudioDevice of its own).

#include "audiounit/CAStreamBasicDescription.h"
#include "hal/AudioHardware.h"

namespace playthrough {

class AudioDevice {
 public:
  AudioDevice() = default;
  AudioDevice(AudioDeviceID devid, bool isInput) { Init(devid, isInput); }

  // Stores both; for a device other than 0 reads its safety offset, rate
  // and buffer size range, asks for the buffer size that suits the
  // direction and rate, and reads back what the device took and its stream
  // format. A call that fails is logged and leaves its value at zero (an
  // empty format).
  void Init(AudioDeviceID devid, bool isInput);

  bool Valid() const { return mID != kAudioDeviceUnknown; }
  // Sets the IO buffer size in the device's scope and reads it back; the
  // status of the set when it failed, else that of the read.
  OSStatus SetBufferSize(UInt32 size);
  // The channels of every stream of the device's direction; 0 when they
  // cannot be read.
  UInt32 CountChannels() const;
  // The device's name in its direction's scope, into buf (zero-terminated).
  char* GetName(char* buf, UInt32 maxlen) const;

  // The buffer size chosen for a direction and nominal rate: 512 frames for
  // output; for input 512 below 88200 Hz, 1024 from 88200 Hz and 2048 from
  // 176400 Hz; the range's minimum when the range does not hold it.
  static UInt32 ChooseBufferSize(bool isInput, Float64 nominalRate, Float64 rangeMin, Float64 rangeMax);

  static constexpr AudioDeviceID kAudioDeviceUnknown = 0;

  AudioDeviceID mID = kAudioDeviceUnknown;
  bool mIsInput = false;
  UInt32 mSafetyOffset = 0;
  UInt32 mBufferSizeFrames = 0;
  CAStreamBasicDescription mFormat;

 private:
  AudioObjectPropertyScope scope() const {
    return mIsInput ? kAudioDevicePropertyScopeInput : kAudioDevicePropertyScopeOutput;
  }
};

}  // namespace playthrough
