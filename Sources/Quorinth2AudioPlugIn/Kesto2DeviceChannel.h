#pragma once
// The channel objects of a unit's two module slots. A unit creates them
// when it learns its module types, keeps one list of inputs and one of
// outputs, sorts both with compare once the second slot is filled, and
// gives each its device channel index (its position in its list).
//
// A channel serves the channel-scoped custom properties at its own address
// (scope 'inpt' or 'outp', element = device channel index + 1), changes one
// setting at a time in a change context (a packet goes to the unit through
// the unit's command set when the context asks for it, the host hears of
// the change through the unit and the unit marks the snapshot dirty),
// applies the unit's own packets, names itself, and makes and applies its
// settings dictionary for the unit's stored settings.
//
// Class tree:
//   Kesto2DeviceChannel                      (abstract)
//     Kesto2DeviceInputChannel               (abstract; custom label)
//       Kesto2DeviceDigitalInputChannel      AES and optical inputs (both
//                                            digital sides share
//                                            Kesto2DeviceDigitalChannel)
//       Kesto2DeviceAnalogInputChannel       analog inputs
//       Kesto2DeviceMicPreChannel            preamplifier below an analog input
//     Kesto2DeviceOutputChannel              (abstract)
//       Kesto2DeviceDigitalOutputChannel     AES and optical outputs
//       Kesto2DeviceAnalogOutputChannel      analog outputs
//
// Channels take no lock of their own: the unit's handlers, its packet
// decoder and its recall call them.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

#include "MarivaneIO2DeviceProperty.h"
#include "ZelnarTBTCommand.h"
#include "cf/CoreFoundation.h"
#include "hal/AudioHardwareBase.h"

class Kesto2TAudioDevice;
class Kesto2TCommand;

enum _eKesto2DeviceChannelType : UInt32 {
  kChannelTypeAnalog = 0,
  kChannelTypeAES = 1,
  kChannelTypeOptical = 2,
  kChannelTypeMicPre = 3,
};

// Analog input and output types: 0 Variable, 1 +4dBu, 2 -10dBV, 3 Mic,
// 4 Instrument (inputs); outputs use 1 and 2.
using _MarivaneIO2AnalogIOType = UInt32;
// Soft limit: 0 Off, 1 -2 dBfs (or On), 2 -4 dBfs, 3 Soft Saturate,
// 4 Soft Crush, 5 Previous.
using _MarivaneIO2SoftLimit = UInt32;
// Digital reference level: 0, 2, 4, 6, 8 for -20 ... -12 dBfs.
using _MarivaneIO2DigitalReferenceLevel = UInt32;
// Optical port format: 0 ADAT, 1 S/PDIF, 2 not set.
using _OpticalPortFormat = UInt32;
// Insert assignment: 0 none, 1-8.
using _MarivaneIO2Insert = UInt32;
// Gain group: 0 not grouped, 1-4.
using _MarivaneIO2Group = UInt32;

inline constexpr _MarivaneIO2AnalogIOType kAnalogIOTypeVariable = 0;
inline constexpr _MarivaneIO2AnalogIOType kAnalogIOTypePlus4dBu = 1;
inline constexpr _MarivaneIO2AnalogIOType kAnalogIOTypeMinus10dBV = 2;
inline constexpr _MarivaneIO2AnalogIOType kAnalogIOTypeMic = 3;
inline constexpr _MarivaneIO2AnalogIOType kAnalogIOTypeInstrument = 4;

inline constexpr _OpticalPortFormat kOpticalFormatADAT = 0;
inline constexpr _OpticalPortFormat kOpticalFormatSPDIF = 1;
inline constexpr _OpticalPortFormat kOpticalFormatNotSet = 2;

// Where a preamplifier gain change comes from: reported by the unit (0),
// made in software and sent to the unit (1), or following another channel
// of the same gain group (2).
enum _eGainChangeSource : UInt32 {
  kGainChangeFromHardware = 0,
  kGainChangeFromSoftware = 1,
  kGainChangeFromGroup = 2,
};

inline constexpr UInt8 kMicGainMaximum = 85;
inline constexpr UInt8 kInstrumentGainMaximum = 65;

class Kesto2DeviceChannel {
 public:
  Kesto2DeviceChannel(UInt32 moduleType, SInt32 moduleChannel, UInt32 moduleSlot, Kesto2TAudioDevice* unit);
  virtual ~Kesto2DeviceChannel();
  Kesto2DeviceChannel(const Kesto2DeviceChannel&) = delete;
  Kesto2DeviceChannel& operator=(const Kesto2DeviceChannel&) = delete;

  virtual void setSampleRate(UInt32 rateIndex) {}
  // True when the packet was meant for this channel (its index 1 is the
  // channel's device channel index); applied in the Hardware context.
  virtual bool packetFromHardwareArrived(const _Quorinth2DriverCommandPacket* packet) { return false; }
  // Property calls as the unit hands them on. Values travel in the
  // property value envelope; `data` and `outData` point at the envelope
  // reference (data size 8), `qualifier` at the qualifier's envelope.
  virtual OSStatus _customPropertySetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                                  const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                                  const void* qualifier, UInt32 dataSize, const void* data);
  virtual bool _customPropertyHasProperty(AudioObjectID objectID, pid_t clientPID,
                                          const AudioObjectPropertyAddress* address) const;
  // On success *outData receives a new envelope (the caller releases it)
  // and *outSize 8; a failed get leaves both alone.
  virtual OSStatus _customPropertyGetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                                  const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                                  const void* qualifier, UInt32 dataSize, UInt32* outSize,
                                                  void* outData) const;
  virtual bool isInput() const = 0;
  // No part of the system asks it; kept for the channel interface.
  virtual bool muteMetering() const { return false; }
  virtual int deviceChannelIndex() const { return deviceChannelIndex_; }
  virtual bool operator<(const Kesto2DeviceChannel& other) const;
  virtual _eKesto2DeviceChannelType deviceChannelType() const = 0;
  // The channel's settings for the unit's stored settings; null when the
  // channel keeps none. The caller releases the dictionary.
  virtual CFMutableDictionaryRef storeCreate() = 0;
  virtual void recall(CFDictionaryRef settings, _eChangeContext context) = 0;
  // The caller releases the name.
  virtual CFStringRef createChannelName() const;

  static bool compare(Kesto2DeviceChannel* a, Kesto2DeviceChannel* b);
  // Sets the index on this channel and every channel down its sub-channel
  // chain.
  void setDeviceChannelIndex(int index);
  // Takes ownership of a sub-channel (the one before it is destroyed) and
  // gives it this channel's index.
  void attachSubChannel(std::unique_ptr<Kesto2DeviceChannel> sub);
  // Destroys the sub-channel chain.
  void deleteSubChannel();
  // The unit's command set; null without a unit.
  Kesto2TCommand* getCommand() const;
  // One change notice for the address on the unit's own object; nothing
  // without a unit.
  void _notifyPropertyChange(const AudioObjectPropertyAddress& address) const;
  // A notice at the channel's own address (its scope, element = device
  // channel index + 1).
  void notifyOwn(FourCharCode selector) const;
  UInt32 numberOfPrecedingChannelsMatchingDirectionAndType() const;
  UInt32 numberOfPrecedingDigitalChannelsMatchingDirection() const;
  bool isMultiUnit() const;
  // The unit's index in the system: 0 for unit A.
  UInt32 deviceIndex() const;
  // The name the element-name property answers: the channel name, with the
  // unit letter in front in a system of several units (a custom input
  // label goes without it). The caller releases it.
  CFStringRef createDisplayName() const;

  UInt32 moduleType() const { return moduleType_; }
  SInt32 moduleChannel() const { return moduleChannel_; }
  UInt32 moduleSlot() const { return moduleSlot_; }
  Kesto2TAudioDevice* unit() const { return unit_; }
  Kesto2DeviceChannel* subChannel() const { return subChannel_.get(); }

 protected:
  friend class Kesto2DeviceMicPreChannel;
  AudioObjectPropertyScope scope() const;
  // The address checks every has and get starts with.
  bool addressIsOwn(const AudioObjectPropertyAddress* address) const;
  // The unit's send rule and dirty rule.
  static bool needToSetHardware(_eChangeContext context, bool changed);
  void updateDirtyFlag(_eChangeContext context, bool changed) const;
  // The checks every get starts with: 'who?' for another channel's
  // address, 'nope' for a missing answer or one that is not one envelope
  // reference; 0 when the get may go on.
  OSStatus checkGetRequest(const AudioObjectPropertyAddress* address, UInt32 dataSize, const UInt32* outSize,
                           const void* outData) const;
  // The packet is meant for this channel.
  bool packetIsOwn(const _Quorinth2DriverCommandPacket* packet) const;
  // When a setter tells the host of its setting: on every call, only when
  // the value changed, or not at all.
  enum class Tell { Always, OnChange, Never };
  // One setting change: stores the value; when the context asks for it,
  // has the command set send it (`send(command, device channel index,
  // value)`, a member of Kesto2TCommand or a callable); posts the notices
  // at the channel's own address as `when` says; updates the dirty flag.
  // Answers whether the value changed.
  template <typename T, typename Send>
  bool changeSetting(T& field, T value, _eChangeContext context, Send send,
                     std::initializer_list<FourCharCode> notices, Tell when = Tell::Always) {
    const int index = deviceChannelIndex();
    const bool changed = value != field;
    field = value;
    if (needToSetHardware(context, changed)) {
      if (Kesto2TCommand* command = getCommand()) std::invoke(send, *command, index, value);
    }
    if (when == Tell::Always || (when == Tell::OnChange && changed)) {
      for (FourCharCode selector : notices) notifyOwn(selector);
    }
    updateDirtyFlag(context, changed);
    return changed;
  }
  // What AES and optical channels share: their name on the combined
  // modules (by format and rate; SMUX covers module channels below
  // `smuxLimit`), the name of their pair, and their properties.
  CFStringRef createDigitalChannelName(_eKesto2DeviceChannelType type, _OpticalPortFormat format,
                                       SInt32 smuxLimit) const;
  CFStringRef createDigitalPairName(_eKesto2DeviceChannelType type, const char* otherName) const;
  bool digitalHasProperty(const AudioObjectPropertyAddress* address) const;
  OSStatus digitalGetPropertyData(AudioObjectID objectID, pid_t clientPID, const AudioObjectPropertyAddress* address,
                                  UInt32 qualifierSize, const void* qualifier, UInt32 dataSize, UInt32* outSize,
                                  void* outData) const;
  // A digital channel's rate change or new optical format tells the host
  // of its name where the name depends on them.
  void digitalRateChanged(_eKesto2DeviceChannelType type) const;
  void takeOpticalFormat(_eKesto2DeviceChannelType type, _OpticalPortFormat* field, _OpticalPortFormat format) const;

  Kesto2TAudioDevice* unit_;
  std::unique_ptr<Kesto2DeviceChannel> subChannel_;
  UInt32 moduleType_;
  SInt32 moduleChannel_;
  UInt32 moduleSlot_;
  int deviceChannelIndex_ = -1;
};

// The overrides of a channel class with settings of its own (analog inputs
// and outputs, preamplifiers): the unit's packets, the three custom-property
// calls and the settings dictionary.
#define KESTO2_CHANNEL_SETTINGS_OVERRIDES                                                                   \
  bool packetFromHardwareArrived(const _Quorinth2DriverCommandPacket* packet) override;                    \
  OSStatus _customPropertySetPropertyData(AudioObjectID objectID, pid_t clientPID,                          \
                                          const AudioObjectPropertyAddress* address, UInt32 qualifierSize,  \
                                          const void* qualifier, UInt32 dataSize, const void* data) override; \
  bool _customPropertyHasProperty(AudioObjectID objectID, pid_t clientPID,                                  \
                                  const AudioObjectPropertyAddress* address) const override;                \
  OSStatus _customPropertyGetPropertyData(AudioObjectID objectID, pid_t clientPID,                          \
                                          const AudioObjectPropertyAddress* address, UInt32 qualifierSize,  \
                                          const void* qualifier, UInt32 dataSize, UInt32* outSize,          \
                                          void* outData) const override;                                    \
  CFMutableDictionaryRef storeCreate() override;                                                            \
  void recall(CFDictionaryRef settings, _eChangeContext context) override

class Kesto2DeviceInputChannel : public Kesto2DeviceChannel {
 public:
  Kesto2DeviceInputChannel(UInt32 moduleType, SInt32 moduleChannel, UInt32 moduleSlot, Kesto2TAudioDevice* unit);
  ~Kesto2DeviceInputChannel() override;
  OSStatus _customPropertySetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                          const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                          const void* qualifier, UInt32 dataSize, const void* data) override;
  bool isInput() const override { return true; }
  // The name of the channel pair the unit offers as an S/PDIF replace
  // choice. The caller releases it.
  virtual CFStringRef spdifReplaceName() const;

  // A null label counts as the empty one (no custom label). Answers whether
  // the label changed.
  bool setCustomLabel(CFStringRef label, _eChangeContext context);
  bool labelIsCustom() const;
  // The label (not retained for the caller).
  CFStringRef customLabel() const { return customLabel_; }

 protected:
  // Adds "Custom Label" unless the dictionary holds it already.
  void storeCustomLabel(CFMutableDictionaryRef dictionary) const;
  void recallCustomLabel(CFDictionaryRef settings, _eChangeContext context);

  CFStringRef customLabel_;  // owned; empty: no custom label
};

// What AES and optical channels are on either side: their kind and optical
// format, a name that follows the sample rate and the format, and the
// properties they answer.
template <class Side>
class Kesto2DeviceDigitalChannel : public Side {
 public:
  Kesto2DeviceDigitalChannel(UInt32 moduleType, SInt32 moduleChannel, UInt32 moduleSlot, Kesto2TAudioDevice* unit,
                             _eKesto2DeviceChannelType type)
      : Side(moduleType, moduleChannel, moduleSlot, unit), type_(type) {}
  void setSampleRate(UInt32) override { this->digitalRateChanged(type_); }
  bool _customPropertyHasProperty(AudioObjectID, pid_t, const AudioObjectPropertyAddress* address) const override {
    return this->digitalHasProperty(address);
  }
  OSStatus _customPropertyGetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                          const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                          const void* qualifier, UInt32 dataSize, UInt32* outSize,
                                          void* outData) const override {
    return this->digitalGetPropertyData(objectID, clientPID, address, qualifierSize, qualifier, dataSize, outSize,
                                        outData);
  }
  _eKesto2DeviceChannelType deviceChannelType() const override { return type_; }

  _OpticalPortFormat getOpticalFormat() const { return type_ == kChannelTypeOptical ? opticalFormat_ : 2; }
  // Only an optical channel takes a differing format (0-2); its name may
  // change with it. No packet and no dirty mark: the unit does both.
  void setOpticalFormat(_OpticalPortFormat format) { this->takeOpticalFormat(type_, &opticalFormat_, format); }

 protected:
  _eKesto2DeviceChannelType type_;
  _OpticalPortFormat opticalFormat_ = kOpticalFormatNotSet;
};

class Kesto2DeviceDigitalInputChannel : public Kesto2DeviceDigitalChannel<Kesto2DeviceInputChannel> {
 public:
  using Kesto2DeviceDigitalChannel::Kesto2DeviceDigitalChannel;
  CFMutableDictionaryRef storeCreate() override;
  void recall(CFDictionaryRef settings, _eChangeContext context) override;
  CFStringRef createChannelName() const override;
  CFStringRef spdifReplaceName() const override;
};

class Kesto2DeviceMicPreChannel;

class Kesto2DeviceAnalogInputChannel : public Kesto2DeviceInputChannel {
 public:
  Kesto2DeviceAnalogInputChannel(UInt32 moduleType, SInt32 moduleChannel, UInt32 moduleSlot,
                                 Kesto2TAudioDevice* unit);
  KESTO2_CHANNEL_SETTINGS_OVERRIDES;
  _eKesto2DeviceChannelType deviceChannelType() const override { return kChannelTypeAnalog; }
  CFStringRef createChannelName() const override;
  CFStringRef spdifReplaceName() const override;

  // Setters: store a differing value, send it when the context asks for
  // it, tell the host, update the dirty flag; they answer whether the
  // stored value changed. A value outside the setting's range is refused
  // (false): nothing is stored, sent or told.
  bool setAnalogInputType(_MarivaneIO2AnalogIOType type, _eChangeContext context);
  bool setPhaseInvert(bool on, _eChangeContext context);
  bool setSoftLimit(_MarivaneIO2SoftLimit limit, _eChangeContext context);
  bool setPreviousSoftLimit(_MarivaneIO2SoftLimit limit, _eChangeContext context);
  bool setDigRefLevel(_MarivaneIO2DigitalReferenceLevel level, _eChangeContext context);
  bool setPlus4Trim(double dB, _eChangeContext context);     // -2 ... +2
  bool setMinus10Trim(double dB, _eChangeContext context);   // -2 ... +2
  bool setVarTrim(double dB, _eChangeContext context);       // 0 ... 25

  _MarivaneIO2AnalogIOType getAnalogInputType() const { return analogInputType_; }
  _MarivaneIO2SoftLimit getSoftLimit() const { return softLimit_; }
  _MarivaneIO2SoftLimit getPreviousSoftLimit() const { return previousSoftLimit_; }
  bool getPhaseInvert() const { return phaseInvert_; }
  _MarivaneIO2DigitalReferenceLevel getDigRefLevel() const { return digitalReferenceLevel_; }
  double getPlus4Trim() const { return plus4Trim_; }
  double getMinus10Trim() const { return minus10Trim_; }
  double getVarTrim() const { return variableTrim_; }
  bool HasMultipleSoftLimits() const { return moduleType_ == 1 || moduleType_ == 2; }
  bool IsZeVAAnalogBoard() const { return moduleType_ >= 8 && moduleType_ <= 11; }
  Kesto2DeviceMicPreChannel* micPreChannel() const;

 protected:
  bool isLineType() const {
    return analogInputType_ == kAnalogIOTypePlus4dBu || analogInputType_ == kAnalogIOTypeMinus10dBV;
  }
  bool setTrim(double* field, double dB, int kind, _eChangeContext context);

  _MarivaneIO2AnalogIOType analogInputType_ = kAnalogIOTypePlus4dBu;
  _MarivaneIO2SoftLimit softLimit_ = 0;
  bool phaseInvert_ = false;
  _MarivaneIO2DigitalReferenceLevel digitalReferenceLevel_ = 0;
  _MarivaneIO2SoftLimit previousSoftLimit_ = 1;
  Float64 plus4Trim_ = 0.0;
  Float64 minus10Trim_ = 0.0;
  Float64 variableTrim_ = 0.0;
};

// The microphone preamplifier of an analog input: not an entry of the
// unit's lists; its analog input channel owns it, hands it what it does not
// serve itself, and its input type is the analog input's.
class Kesto2DeviceMicPreChannel : public Kesto2DeviceInputChannel {
 public:
  // Made for the analog input it serves, whose unit it takes; the analog
  // input owns it once attachSubChannel hands it over.
  Kesto2DeviceMicPreChannel(UInt32 moduleType, SInt32 moduleChannel, UInt32 moduleSlot,
                            Kesto2DeviceAnalogInputChannel* analogInput);
  KESTO2_CHANNEL_SETTINGS_OVERRIDES;
  int deviceChannelIndex() const override;
  _eKesto2DeviceChannelType deviceChannelType() const override { return kChannelTypeMicPre; }
  // The analog input's command set; null without one.
  Kesto2TCommand* getCommand() const;

  // The input type through the analog input; a change ungroups the pair
  // (except during a recall).
  bool setAnalogInputType(_MarivaneIO2AnalogIOType type, _eChangeContext context);
  // A gain above the type's maximum is ignored (the instrument gain still
  // tells the host). Source 1 sends the gain, changed or not.
  void setMicGain(UInt8 gain, _eGainChangeSource source, bool markDirty);
  void setInstrumentGain(UInt8 gain, _eGainChangeSource source, bool markDirty);
  bool setPhantom(bool on, _eChangeContext context);
  bool setHighPassFilter(bool on, _eChangeContext context);
  bool setInsertSendID(_MarivaneIO2Insert insert, _eChangeContext context);  // 0-8
  bool setInsertEnable(bool on, _eChangeContext context);
  bool setInputGroupID(_MarivaneIO2Group group, _eChangeContext context);  // 0-4
  // Groups or ungroups this channel's pair.
  void setGrouping(bool grouped, _eChangeContext context);
  // A gain written by an application: applied to this channel and its
  // gain group.
  OSStatus setInputGainFromSoftware(UInt32 gain);

  _MarivaneIO2AnalogIOType getAnalogInputType() const;
  bool currentIsMicOrInst() const;
  _MarivaneIO2Group currentGroup() const;
  UInt32 currentInputGain() const;
  // {minimum, maximum} in dB.
  void currentGainRange(Float64 range[2]) const;
  // {-gain, maximum - gain} of the current type; {0, 0} for line types.
  void currentGainAdjustmentRange(Float64 range[2]) const;

  UInt8 getMicGain() const { return micGain_; }
  UInt8 getInstrumentGain() const { return instrumentGain_; }
  bool getPhantom() const { return phantomPower_; }
  bool getHighPassFilter() const { return highPassFilter_; }
  _MarivaneIO2Insert getInsertSendID() const { return insertID_; }
  bool getInsertEnable() const { return insertOn_; }
  _MarivaneIO2Group getInputGroupID() const { return groupID_; }
  Kesto2DeviceAnalogInputChannel* analogInput() const { return analogInput_; }

 protected:
  // What the two gain setters share once the gain is in range: store it,
  // send it when the change came from software, tell the host, mark the
  // snapshot dirty on a change when asked.
  void setGain(UInt8& field, UInt8 gain, _eGainChangeSource source, bool markDirty,
               bool (Kesto2TCommand::*send)(UInt32, UInt32));

  UInt8 micGain_ = 0;
  UInt8 instrumentGain_ = 0;
  bool phantomPower_ = false;
  bool highPassFilter_ = false;
  _MarivaneIO2Insert insertID_ = 0;
  bool insertOn_ = false;
  _MarivaneIO2Group groupID_ = 0;
  Kesto2DeviceAnalogInputChannel* analogInput_;  // not owned
};

// The unit-wide side of the preamplifiers: gain groups of input pairs, the
// grouped gain change and the insert notices. They work on the unit's
// input list; the unit's own operations of the same names hand over to
// them.
struct Kesto2DeviceMicPreGroups {
  // The preamplifier of input `input`, or null.
  static Kesto2DeviceMicPreChannel* micPreForInput(const Kesto2TAudioDevice* unit, int input);
  // Both preamplifiers of the input's pair join group pair + 1, or group 0.
  static void setGrouping(Kesto2TAudioDevice* unit, bool grouped, int input, _eChangeContext context);
  // Both channels of the pair are Mic or Instrument.
  static bool inputCanBeGrouped(const Kesto2TAudioDevice* unit, int input);
  // The pair's group when both channels have one, else 0.
  static _MarivaneIO2Group currentGroup(const Kesto2TAudioDevice* unit, int input);
  // Moves the input's gain, and every other channel of its gain group by
  // the same step, within what every channel of the group allows.
  static OSStatus setCurrentGainForInput(Kesto2TAudioDevice* unit, int input, UInt32 gain,
                                         _eGainChangeSource source);
  // The gain reports of the unit: through the group when the input's type
  // matches, else straight onto the channel. 'nope' without a preamplifier.
  static OSStatus setMicGainForInput(Kesto2TAudioDevice* unit, int input, UInt32 gain, _eGainChangeSource source);
  static OSStatus setInstrumentGainForInput(Kesto2TAudioDevice* unit, int input, UInt32 gain,
                                            _eGainChangeSource source);
  // An 'AEiu' notice on every input with a preamplifier.
  static void notifyAllInserts(const Kesto2TAudioDevice* unit);
};

class Kesto2DeviceOutputChannel : public Kesto2DeviceChannel {
 public:
  using Kesto2DeviceChannel::Kesto2DeviceChannel;
  bool isInput() const override { return false; }
  // Outputs keep no settings unless a class says otherwise.
  CFMutableDictionaryRef storeCreate() override { return nullptr; }
  void recall(CFDictionaryRef settings, _eChangeContext context) override {}
  // The name of the channel pair the unit offers as an S/PDIF mirror
  // choice. The caller releases it.
  virtual CFStringRef spdifMirrorName() const;
};

class Kesto2DeviceDigitalOutputChannel : public Kesto2DeviceDigitalChannel<Kesto2DeviceOutputChannel> {
 public:
  using Kesto2DeviceDigitalChannel::Kesto2DeviceDigitalChannel;
  CFStringRef createChannelName() const override;
  CFStringRef spdifMirrorName() const override;
};

class Kesto2DeviceAnalogOutputChannel : public Kesto2DeviceOutputChannel {
 public:
  using Kesto2DeviceOutputChannel::Kesto2DeviceOutputChannel;
  KESTO2_CHANNEL_SETTINGS_OVERRIDES;
  _eKesto2DeviceChannelType deviceChannelType() const override { return kChannelTypeAnalog; }
  CFStringRef createChannelName() const override;
  CFStringRef spdifMirrorName() const override;

  // As the analog input's setters: values outside the range are refused.
  bool setAnalogOutputType(_MarivaneIO2AnalogIOType type, _eChangeContext context);  // 1 or 2
  bool setDigRefLevel(_MarivaneIO2DigitalReferenceLevel level, _eChangeContext context);
  bool setPlus4Trim(double dB, _eChangeContext context);    // -2 ... +2
  bool setMinus10Trim(double dB, _eChangeContext context);  // -2 ... +2

  _MarivaneIO2AnalogIOType getAnalogOutputType() const { return analogOutputType_; }
  _MarivaneIO2DigitalReferenceLevel getDigRefLevel() const { return digitalReferenceLevel_; }
  double getPlus4Trim() const { return plus4Trim_; }
  double getMinus10Trim() const { return minus10Trim_; }

 protected:
  bool setTrim(double* field, double dB, int kind, _eChangeContext context);

  _MarivaneIO2AnalogIOType analogOutputType_ = kAnalogIOTypePlus4dBu;
  _MarivaneIO2DigitalReferenceLevel digitalReferenceLevel_ = 0;
  Float64 plus4Trim_ = 0.0;
  Float64 minus10Trim_ = 0.0;
};
