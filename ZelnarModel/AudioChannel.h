#pragma once
// One channel of a unit as the plug-in presents it on the audio system
// device: an analog, digital or playback input or output, the mixer's
// master input, or a blank placeholder that lines the input columns up with
// the outputs. A channel turns a selector into a full address: its own
// element (channel index + 1) and scope, and through its owning device or
// unit the unit's number in the element's top byte.
//
// Channels are made with their class's create(...); wrappers are made on
// first read and kept (the trim wrapper, rebuilt after every change of the
// trim range, is the one exception). Main thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AudioObject.h"
#include "CoreAudioGroupProperty.h"
#include "CoreAudioRangedProperty.h"
#include "CoreAudioStringProperty.h"
#include "CoreAudioTripletProperty.h"
#include "CoreAudioValueProperty.h"
#include "Focusable.h"
#include "ZelnarMixerMuteControl.h"
#include "ZelnarModelTypes.h"

class AudioChannelMeterData;
class AudioDevice;
class InputGainControl;

class AudioChannel : public AudioObject, public meterModeProtocol {
 public:
  using ChangeListenerTable = CoreAudioProperty::ChangeListenerTable;

  // init(owner:andElement:): the channel lives on its owner's object. The
  // subclasses' create(...) finish the construction (trim range, meter).
  AudioChannel(const std::shared_ptr<AudioObject>& owner, UInt32 element);

  UInt32 defaultElement() const override;
  // 'inpt' for input channels, 'outp' for output channels.
  UInt32 defaultScope() const override;
  AudioObjectPropertyAddress audioObjectPropertyAddress(UInt32 sel, OptionalUInt32 scope = std::nullopt,
                                                        OptionalUInt32 element = std::nullopt) override;

  // The owner device's hold modes; absent without an owner device.
  std::optional<meterMode> peakMode() override;
  std::optional<meterMode> overMode() override;

  std::shared_ptr<CoreAudioValueProperty<UInt32>> moduleIndex();
  std::shared_ptr<CoreAudioValueProperty<UInt32>> _moduleType();
  // The trim range; its change drops the trim wrapper (carrying the
  // wrapper's closures over to the next one).
  std::shared_ptr<CoreAudioValueProperty<AudioValueRange>> trimRange();
  // The current trim wrapper, made with the current trim range.
  std::shared_ptr<CoreAudioRangedFloat64Property> trim();
  std::shared_ptr<CoreAudioTripletProperty> digitalRefLevel();

  UInt32 element;
  std::weak_ptr<AudioObject> _owner;
  HardwareChannelType hardwareType = HardwareChannelType::isAnalog;
  std::shared_ptr<CoreAudioRangedFloat64Property> _trim;
  ChangeListenerTable copiedChangeListeners;
  // The channel's meter, written by its device's metering.
  std::shared_ptr<AudioChannelMeterData> _metering;

 protected:
  // The steps after construction that need the channel's shared pointer.
  void finishConstruction();
  // The owner when it is a device or unit.
  std::shared_ptr<AudioDevice> ownerDevice() const;
  // A setting of the channel that its device keeps under the channel's
  // element, made on first read; null while the channel has no device.
  template <typename Wrapper>
  std::shared_ptr<Wrapper> deviceWrapperOnFirstUse(std::shared_ptr<Wrapper>& slot, UInt32 sel) {
    if (!slot) {
      auto device = ownerDevice();
      if (!device) return nullptr;
      slot = Wrapper::create(device, sel, element);
    }
    return slot;
  }

 private:
  std::shared_ptr<CoreAudioValueProperty<UInt32>> _moduleIndex;
  std::shared_ptr<CoreAudioValueProperty<UInt32>> _moduleTypeSlot;
  std::shared_ptr<CoreAudioValueProperty<AudioValueRange>> _trimRange;
  std::shared_ptr<CoreAudioTripletProperty> _digitalRefLevel;
};

class AudioInputChannel : public AudioChannel, public Focusable, public MixerControlChannel {
 public:
  using AudioChannel::AudioChannel;
  ~AudioInputChannel() override;
  static std::shared_ptr<AudioInputChannel> create(const std::shared_ptr<AudioObject>& owner, UInt32 element);

  // --- per-mixer controls (owned by the device, global scope) -------------
  const std::vector<std::shared_ptr<SliderPropertyProtocol>>& faders();
  const std::vector<std::shared_ptr<SliderPropertyProtocol>>& pans();
  const std::vector<std::shared_ptr<mixerMutePropertyProtocol>>& mutes();
  std::shared_ptr<mixerSoloPropertyProtocol> solo();
  std::shared_ptr<CoreAudioBoolProperty> enabled();
  std::shared_ptr<CoreAudioBoolProperty> stereo();
  std::shared_ptr<CoreAudioStringProperty> bottomLabel();
  // One fader per mixer on 'AEMl', element | (mixer << 16).
  std::vector<std::shared_ptr<SliderPropertyProtocol>> CreateFaders();
  // One pan per mixer on 'AEMp', range -64 ... 64.
  std::vector<std::shared_ptr<SliderPropertyProtocol>> CreatePans();
  // The element of this channel in mixer `mixer`.
  UInt32 mixerElement(int mixer) const;
  // Every mute of every input of the owner device re-evaluates its soft mute.
  void updateAllMuteStates();

  // What the mute and solo controls read of their channel.
  UInt32 mixerControlElement() override { return element; }
  HardwareChannelType mixerControlHardwareType() override { return hardwareType; }
  std::shared_ptr<AudioObject> mixerControlDevice() override { return _owner.lock(); }
  std::shared_ptr<mixerSoloPropertyProtocol> mixerControlSolo() override { return solo(); }
  std::vector<std::shared_ptr<mixerMutePropertyProtocol>> mixerControlMutes() override { return mutes(); }

  // --- the input's own settings (owned by the channel) --------------------
  std::shared_ptr<CoreAudioBoolProperty> opticalIsSPDIF();
  // The input lies on an optical module (module type 7); false while the
  // module type is not known.
  bool opticalType();
  std::shared_ptr<CoreAudioStringProperty> topLabel();
  std::shared_ptr<InputGainControl> gain();
  std::shared_ptr<BoolPropertyProtocol> phaseInvert();
  std::shared_ptr<BoolPropertyProtocol> group();
  std::shared_ptr<BoolPropertyProtocol> phantomPower();
  std::shared_ptr<CoreAudioTripletProperty> inputType();
  std::shared_ptr<CoreAudioTripletProperty> softLimit();
  std::shared_ptr<BoolPropertyProtocol> highPassFilter();
  std::shared_ptr<BoolPropertyProtocol> insertEnable();
  std::shared_ptr<CoreAudioTripletProperty> inputInsert();

  // Soft limit on or off through the soft-limit choice (on writes ID 5).
  std::optional<bool> softLimitEnable();
  void setSoftLimitEnable(std::optional<bool> enable);
  // isMic, isLine or isInstrument; absent for a non-analog channel.
  std::optional<AnalogInputType> analogInputType();
  // Whether the input-type choices offer "Mic"; the first answer is kept.
  bool _isMicPreChannel();
  bool isMicPreChannel();

  // --- focus ring ---------------------------------------------------------
  bool focusable() override;
  void setFocusNumber(int n) override;
  int getFocusNumber() override;
  // Adds `steps` to the gain level.
  void increment(int steps) override;
  std::optional<int> focusNumber;

 protected:

 private:
  std::shared_ptr<CoreAudioBoolProperty> _opticalIsSPDIF;
  std::optional<std::vector<std::shared_ptr<SliderPropertyProtocol>>> _faders;
  std::optional<std::vector<std::shared_ptr<SliderPropertyProtocol>>> _pans;
  std::optional<std::vector<std::shared_ptr<mixerMutePropertyProtocol>>> _mutes;
  std::shared_ptr<mixerSoloPropertyProtocol> _solo;
  std::shared_ptr<CoreAudioBoolProperty> _enabled;
  std::shared_ptr<CoreAudioBoolProperty> _stereo;
  std::shared_ptr<CoreAudioStringProperty> _bottomLabel;
  std::shared_ptr<CoreAudioStringProperty> _topLabel;
  std::shared_ptr<InputGainControl> _gain;
  std::shared_ptr<CoreAudioBoolProperty> _phaseInvert;
  std::shared_ptr<CoreAudioGroupProperty> _group;
  std::shared_ptr<CoreAudioBoolProperty> _phantomPower;
  std::shared_ptr<CoreAudioTripletProperty> _inputType;
  std::shared_ptr<CoreAudioTripletProperty> _softLimit;
  std::shared_ptr<CoreAudioBoolProperty> _highPassFilter;
  std::shared_ptr<CoreAudioBoolProperty> _insertEnable;
  std::shared_ptr<CoreAudioTripletProperty> _inputInsert;
  std::optional<bool> _isMicPreChannelCache;
};

class AudioOutputChannel : public AudioChannel {
 public:
  using AudioChannel::AudioChannel;
  static std::shared_ptr<AudioOutputChannel> create(const std::shared_ptr<AudioObject>& owner, UInt32 element);
  UInt32 defaultScope() const override;

  std::shared_ptr<CoreAudioStringProperty> label();
  std::shared_ptr<CoreAudioTripletProperty> outputType();
  // The routing source of the channel's output pair (element 16 for
  // outputs 1 and 2, 17 for 3 and 4 ...); null for a channel without an
  // output element.
  std::shared_ptr<CoreAudioNestedProperty> source();
  // The source element of this channel's output pair; absent for element 0.
  std::optional<UInt32> sourceElement() const;

  // The output carries a speaker signal in the device's main output mode.
  bool isActiveSpeakerChannel();
  // The pair's source may be chosen (not while it carries a second or third
  // speaker set).
  bool sourceIsAvailable();

 private:
  // The current ID of the owner device's main output mode.
  std::optional<UInt32> mainOutputMode();

  std::shared_ptr<CoreAudioStringProperty> _label;
  std::shared_ptr<CoreAudioTripletProperty> _outputType;
  std::shared_ptr<CoreAudioNestedProperty> _source;
};
