#pragma once
// One channel of a unit as the plug-in presents it on the audio system
// device. A channel turns a selector into a full address: its own element
// (channel index + 1) and scope, and through its owning device or unit the
// unit's number in the element's top byte.

#include <memory>

#include "AudioObject.h"
#include "ZelnarModelTypes.h"

class AudioChannel : public AudioObject {
 public:
  // init(owner:andElement:): the channel lives on its owner's object.
  AudioChannel(const std::shared_ptr<AudioObject>& owner, UInt32 element);

  UInt32 defaultElement() const override;
  // 'inpt' for input channels, 'outp' for output channels.
  UInt32 defaultScope() const override;
  AudioObjectPropertyAddress audioObjectPropertyAddress(UInt32 sel, OptionalUInt32 scope = std::nullopt,
                                                        OptionalUInt32 element = std::nullopt) override;

  UInt32 element;
  std::weak_ptr<AudioObject> _owner;
  HardwareChannelType hardwareType = HardwareChannelType::isAnalog;
};

class AudioInputChannel : public AudioChannel {
 public:
  using AudioChannel::AudioChannel;
};

class AudioOutputChannel : public AudioChannel {
 public:
  using AudioChannel::AudioChannel;
  UInt32 defaultScope() const override;
};
