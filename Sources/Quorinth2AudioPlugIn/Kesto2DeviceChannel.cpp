#include "Kesto2DeviceChannel.h"

#include "Kesto2TAudioDevice.h"

Kesto2DeviceChannel::Kesto2DeviceChannel(UInt32 moduleType, SInt32 moduleChannel, UInt32 moduleSlot,
                                         Kesto2TAudioDevice* unit)
    : unit_(unit), moduleType_(moduleType), moduleChannel_(moduleChannel), moduleSlot_(moduleSlot) {}

Kesto2DeviceChannel::~Kesto2DeviceChannel() { delete subChannel_; }

bool Kesto2DeviceChannel::operator<(const Kesto2DeviceChannel& other) const {
  const bool analog = deviceChannelType() == kChannelTypeAnalog;
  const bool otherAnalog = other.deviceChannelType() == kChannelTypeAnalog;
  if (analog != otherAnalog) return analog;
  if (moduleSlot_ != other.moduleSlot_) return moduleSlot_ < other.moduleSlot_;
  return moduleChannel_ < other.moduleChannel_;
}

bool Kesto2DeviceChannel::compare(Kesto2DeviceChannel* a, Kesto2DeviceChannel* b) {
  if (a == nullptr || b == nullptr) return false;
  return *a < *b;
}

void Kesto2DeviceChannel::setDeviceChannelIndex(int index) {
  for (Kesto2DeviceChannel* c = this; c != nullptr; c = c->subChannel_) c->deviceChannelIndex_ = index;
}

void Kesto2DeviceChannel::deleteSubChannel() {
  delete subChannel_;
  subChannel_ = nullptr;
}

ZelnarTBTCommand* Kesto2DeviceChannel::getCommand() const { return unit_ != nullptr ? unit_->getCommand() : nullptr; }

void Kesto2DeviceChannel::_notifyPropertyChange(const AudioObjectPropertyAddress& address) const {
  if (unit_ != nullptr) unit_->_notifyPropertyChange(unit_->getAudioObjectID(), address);
}

Kesto2DeviceInputChannel::Kesto2DeviceInputChannel(UInt32 moduleType, SInt32 moduleChannel, UInt32 moduleSlot,
                                                   Kesto2TAudioDevice* unit)
    : Kesto2DeviceChannel(moduleType, moduleChannel, moduleSlot, unit), customLabel_(CFSTR("")) {}

Kesto2DeviceInputChannel::~Kesto2DeviceInputChannel() { CFRelease(customLabel_); }

bool Kesto2DeviceInputChannel::labelIsCustom() const {
  return customLabel_ != nullptr && CFStringGetLength(customLabel_) > 0;
}

Kesto2DeviceDigitalInputChannel::Kesto2DeviceDigitalInputChannel(UInt32 moduleType, SInt32 moduleChannel,
                                                                 UInt32 moduleSlot, Kesto2TAudioDevice* unit,
                                                                 _eKesto2DeviceChannelType type)
    : Kesto2DeviceInputChannel(moduleType, moduleChannel, moduleSlot, unit), type_(type) {}

Kesto2DeviceAnalogInputChannel::Kesto2DeviceAnalogInputChannel(UInt32 moduleType, SInt32 moduleChannel,
                                                               UInt32 moduleSlot, Kesto2TAudioDevice* unit)
    : Kesto2DeviceInputChannel(moduleType, moduleChannel, moduleSlot, unit) {}

Kesto2DeviceMicPreChannel* Kesto2DeviceAnalogInputChannel::micPreChannel() const {
  return dynamic_cast<Kesto2DeviceMicPreChannel*>(subChannel_);
}

Kesto2DeviceMicPreChannel::Kesto2DeviceMicPreChannel(UInt32 moduleType, SInt32 moduleChannel, UInt32 moduleSlot,
                                                     Kesto2DeviceAnalogInputChannel* analogInput)
    : Kesto2DeviceInputChannel(moduleType, moduleChannel, moduleSlot,
                               analogInput != nullptr ? analogInput->unit() : nullptr),
      analogInput_(analogInput) {
  if (analogInput_ != nullptr) {
    delete analogInput_->subChannel_;
    analogInput_->subChannel_ = this;
  }
}

Kesto2DeviceDigitalOutputChannel::Kesto2DeviceDigitalOutputChannel(UInt32 moduleType, SInt32 moduleChannel,
                                                                   UInt32 moduleSlot, Kesto2TAudioDevice* unit,
                                                                   _eKesto2DeviceChannelType type)
    : Kesto2DeviceOutputChannel(moduleType, moduleChannel, moduleSlot, unit), type_(type) {}
