#pragma once
// The channel objects of a unit's two module slots. A unit creates them
// when it learns its module types, keeps one list of inputs and one of
// outputs, sorts both with compare once the second slot is filled, and
// gives each its device channel index (its position in its list).

#include <cstdint>

#include "MarivaneIO2DeviceProperty.h"
#include "ZelnarTBTCommand.h"
#include "cf/CoreFoundation.h"
#include "hal/AudioHardwareBase.h"

class Kesto2TAudioDevice;

enum _eKesto2DeviceChannelType : UInt32 {
  kChannelTypeAnalog = 0,
  kChannelTypeAES = 1,
  kChannelTypeOptical = 2,
  kChannelTypeMicPre = 3,
};

class Kesto2DeviceChannel {
 public:
  Kesto2DeviceChannel(UInt32 moduleType, SInt32 moduleChannel, UInt32 moduleSlot, Kesto2TAudioDevice* unit);
  virtual ~Kesto2DeviceChannel();
  Kesto2DeviceChannel(const Kesto2DeviceChannel&) = delete;
  Kesto2DeviceChannel& operator=(const Kesto2DeviceChannel&) = delete;

  virtual void setSampleRate(UInt32 rateIndex) {}
  virtual bool packetFromHardwareArrived(const _Quorinth2DriverCommandPacket* packet) { return false; }
  virtual bool isInput() const = 0;
  virtual int deviceChannelIndex() const { return deviceChannelIndex_; }
  virtual bool operator<(const Kesto2DeviceChannel& other) const;
  virtual _eKesto2DeviceChannelType deviceChannelType() const = 0;
  // The caller releases the name.
  virtual CFStringRef createChannelName() const { return CFSTR("N/A"); }

  static bool compare(Kesto2DeviceChannel* a, Kesto2DeviceChannel* b);
  void setDeviceChannelIndex(int index);
  // Destroys the sub-channel chain.
  void deleteSubChannel();
  ZelnarTBTCommand* getCommand() const;
  void _notifyPropertyChange(const AudioObjectPropertyAddress& address) const;

  UInt32 moduleType() const { return moduleType_; }
  SInt32 moduleChannel() const { return moduleChannel_; }
  UInt32 moduleSlot() const { return moduleSlot_; }
  Kesto2TAudioDevice* unit() const { return unit_; }
  Kesto2DeviceChannel* subChannel() const { return subChannel_; }

 protected:
  friend class Kesto2DeviceMicPreChannel;
  Kesto2TAudioDevice* unit_;
  Kesto2DeviceChannel* subChannel_ = nullptr;  // owned
  UInt32 moduleType_;
  SInt32 moduleChannel_;
  UInt32 moduleSlot_;
  int deviceChannelIndex_ = -1;
};

class Kesto2DeviceInputChannel : public Kesto2DeviceChannel {
 public:
  Kesto2DeviceInputChannel(UInt32 moduleType, SInt32 moduleChannel, UInt32 moduleSlot, Kesto2TAudioDevice* unit);
  ~Kesto2DeviceInputChannel() override;
  bool isInput() const override { return true; }
  virtual CFStringRef spdifReplaceName() const { return CFSTR("Input"); }
  bool labelIsCustom() const;

 protected:
  CFStringRef customLabel_;
};

class Kesto2DeviceDigitalInputChannel : public Kesto2DeviceInputChannel {
 public:
  Kesto2DeviceDigitalInputChannel(UInt32 moduleType, SInt32 moduleChannel, UInt32 moduleSlot,
                                  Kesto2TAudioDevice* unit, _eKesto2DeviceChannelType type);
  _eKesto2DeviceChannelType deviceChannelType() const override { return type_; }
  UInt32 getOpticalFormat() const { return type_ == kChannelTypeOptical ? opticalFormat_ : 2; }
  void setOpticalFormat(UInt32 format) { opticalFormat_ = format; }

 protected:
  _eKesto2DeviceChannelType type_;
  UInt32 opticalFormat_ = 2;  // 0 ADAT, 1 S/PDIF, 2 not set
};

class Kesto2DeviceMicPreChannel;

class Kesto2DeviceAnalogInputChannel : public Kesto2DeviceInputChannel {
 public:
  Kesto2DeviceAnalogInputChannel(UInt32 moduleType, SInt32 moduleChannel, UInt32 moduleSlot,
                                 Kesto2TAudioDevice* unit);
  _eKesto2DeviceChannelType deviceChannelType() const override { return kChannelTypeAnalog; }
  Kesto2DeviceMicPreChannel* micPreChannel() const;
  bool HasMultipleSoftLimits() const { return moduleType_ == 1 || moduleType_ == 2; }
  bool IsZeVAAnalogBoard() const { return moduleType_ >= 8 && moduleType_ <= 11; }

 protected:
  UInt32 analogInputType_ = 1;
  UInt32 softLimit_ = 0;
  bool phaseInvert_ = false;
  UInt32 digitalReferenceLevel_ = 0;
  UInt32 previousSoftLimit_ = 1;
  Float64 plus4Trim_ = 0.0;
  Float64 minus10Trim_ = 0.0;
  Float64 variableTrim_ = 0.0;
};

// The microphone preamplifier of an analog input: not an entry of the
// unit's lists; its analog input channel owns it.
class Kesto2DeviceMicPreChannel : public Kesto2DeviceInputChannel {
 public:
  Kesto2DeviceMicPreChannel(UInt32 moduleType, SInt32 moduleChannel, UInt32 moduleSlot,
                            Kesto2DeviceAnalogInputChannel* analogInput);
  _eKesto2DeviceChannelType deviceChannelType() const override { return kChannelTypeMicPre; }
  Kesto2DeviceAnalogInputChannel* analogInput() const { return analogInput_; }

 protected:
  Kesto2DeviceAnalogInputChannel* analogInput_;
};

class Kesto2DeviceOutputChannel : public Kesto2DeviceChannel {
 public:
  using Kesto2DeviceChannel::Kesto2DeviceChannel;
  bool isInput() const override { return false; }
  virtual CFStringRef spdifMirrorName() const { return CFSTR("Output"); }
};

class Kesto2DeviceDigitalOutputChannel : public Kesto2DeviceOutputChannel {
 public:
  Kesto2DeviceDigitalOutputChannel(UInt32 moduleType, SInt32 moduleChannel, UInt32 moduleSlot,
                                   Kesto2TAudioDevice* unit, _eKesto2DeviceChannelType type);
  _eKesto2DeviceChannelType deviceChannelType() const override { return type_; }

 protected:
  _eKesto2DeviceChannelType type_;
};

class Kesto2DeviceAnalogOutputChannel : public Kesto2DeviceOutputChannel {
 public:
  using Kesto2DeviceOutputChannel::Kesto2DeviceOutputChannel;
  _eKesto2DeviceChannelType deviceChannelType() const override { return kChannelTypeAnalog; }
};
