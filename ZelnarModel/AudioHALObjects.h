#pragma once
// Objects of the audio server that are neither devices nor units: the
// system object, plug-ins and streams. Each member is a UInt32 value
// wrapper made on first use and then kept.

#include <memory>

#include "AudioObject.h"
#include "CoreAudioValueProperty.h"

class AudioSystemObject : public AudioObject {
 public:
  using AudioObject::AudioObject;
  std::shared_ptr<CoreAudioValueProperty<UInt32>> defaultInputDeviceID();
  std::shared_ptr<CoreAudioValueProperty<UInt32>> defaultOutputDeviceID();

 private:
  std::shared_ptr<CoreAudioValueProperty<UInt32>> _defaultInputDeviceID;
  std::shared_ptr<CoreAudioValueProperty<UInt32>> _defaultOutputDeviceID;
};

class AudioHALPlugIn : public AudioObject {
 public:
  using AudioObject::AudioObject;
};

class AudioStream : public AudioObject {
 public:
  using AudioObject::AudioObject;
  // 0 output, 1 input.
  std::shared_ptr<CoreAudioValueProperty<UInt32>> _direction();
  std::shared_ptr<CoreAudioValueProperty<UInt32>> direction() { return _direction(); }
  // The direction has been read and is 1.
  bool isInput();
  std::shared_ptr<CoreAudioValueProperty<UInt32>> terminalType();
  // The first device channel of the stream.
  std::shared_ptr<CoreAudioValueProperty<UInt32>> startingElement();

 private:
  std::shared_ptr<CoreAudioValueProperty<UInt32>> _directionSlot;
  std::shared_ptr<CoreAudioValueProperty<UInt32>> _terminalType;
  std::shared_ptr<CoreAudioValueProperty<UInt32>> _startingElement;
};
