// An input of a device: its place in each hardware mixer (fader, pan and
// mute per mixer; solo, stereo link, visibility and label for all), its own
// settings, and its part in the control-focus ring.

#include "AudioChannel.h"
#include "AudioDevice.h"
#include "InputGainControl.h"
#include "ZelnarMixerSoloControl.h"
#include "ZelnarModelSelectors.h"

using namespace ModelSelectors;

namespace {
constexpr AudioValueRange kPanRange{-64.0, 64.0};
// Soft-limit choice IDs: on is 5, not 1.
constexpr UInt32 kSoftLimitOn = 5;
constexpr UInt32 kSoftLimitOff = 0;
// Analog input-type IDs.
constexpr UInt32 kInputTypeMic = 3;
constexpr UInt32 kInputTypeInstrument = 4;
constexpr char kMicName[] = "Mic";
constexpr UInt32 kMixerIndexMask = 0xF;
}  // namespace

AudioInputChannel::~AudioInputChannel() = default;

std::shared_ptr<AudioInputChannel> AudioInputChannel::create(const std::shared_ptr<AudioObject>& owner,
                                                             UInt32 element) {
  auto channel = std::make_shared<AudioInputChannel>(owner, element);
  channel->finishConstruction();
  return channel;
}

// ---------------------------------------------------------------------------
// Mixer controls.

UInt32 AudioInputChannel::mixerElement(int mixer) const {
  return element | ((static_cast<UInt32>(mixer) & kMixerIndexMask) << 16);
}

std::vector<std::shared_ptr<SliderPropertyProtocol>> AudioInputChannel::CreateFaders() {
  std::vector<std::shared_ptr<SliderPropertyProtocol>> list;
  auto device = ownerDevice();
  if (!device) return list;
  int mixers = device->numberOfMixers();
  for (int m = 0; m < mixers; ++m)
    list.push_back(
        CoreAudioMixerFaderProperty::create(device, kZelnarCustomProperty_MixerChannelLevel, mixerElement(m)));
  return list;
}

std::vector<std::shared_ptr<SliderPropertyProtocol>> AudioInputChannel::CreatePans() {
  std::vector<std::shared_ptr<SliderPropertyProtocol>> list;
  auto device = ownerDevice();
  if (!device) return list;
  int mixers = device->numberOfMixers();
  for (int m = 0; m < mixers; ++m)
    list.push_back(CoreAudioRangedFloat64Property::create(device, kZelnarCustomProperty_MixerChannelPan,
                                                          mixerElement(m), std::nullopt, kPanRange));
  return list;
}

const std::vector<std::shared_ptr<SliderPropertyProtocol>>& AudioInputChannel::faders() {
  if (!_faders) _faders = CreateFaders();
  return *_faders;
}

const std::vector<std::shared_ptr<SliderPropertyProtocol>>& AudioInputChannel::pans() {
  if (!_pans) _pans = CreatePans();
  return *_pans;
}

const std::vector<std::shared_ptr<mixerMutePropertyProtocol>>& AudioInputChannel::mutes() {
  if (_mutes) return *_mutes;
  _mutes.emplace();
  auto device = ownerDevice();
  if (!device) return *_mutes;
  int mixers = device->numberOfMixers();
  auto self = std::static_pointer_cast<AudioInputChannel>(shared_from_this());
  for (int m = 0; m < mixers; ++m) _mutes->push_back(ZelnarMixerMuteControl::create(self, m));
  return *_mutes;
}

std::shared_ptr<mixerSoloPropertyProtocol> AudioInputChannel::solo() {
  if (!_solo) _solo = ZelnarMixerSoloControl::create(std::static_pointer_cast<AudioInputChannel>(shared_from_this()));
  return _solo;
}

std::shared_ptr<CoreAudioBoolProperty> AudioInputChannel::enabled() {
  if (!_enabled) {
    auto device = ownerDevice();
    if (!device) return nullptr;
    _enabled = CoreAudioBoolProperty::create(device, kZelnarCustomProperty_MixerChannelIsVisible, element);
  }
  return _enabled;
}

std::shared_ptr<CoreAudioBoolProperty> AudioInputChannel::stereo() {
  if (!_stereo) {
    auto device = ownerDevice();
    if (!device) return nullptr;
    _stereo = CoreAudioBoolProperty::create(device, kZelnarCustomProperty_MixerChannelIsStereo, element);
  }
  return _stereo;
}

std::shared_ptr<CoreAudioStringProperty> AudioInputChannel::bottomLabel() {
  if (!_bottomLabel) {
    auto device = ownerDevice();
    if (!device) return nullptr;
    _bottomLabel = CoreAudioStringProperty::create(device, kZelnarCustomProperty_MixerChannelLabel, element);
  }
  return _bottomLabel;
}

void AudioInputChannel::updateAllMuteStates() {
  auto device = ownerDevice();
  if (!device) return;
  // A copy: building a mute list must not disturb the walk.
  auto inputs = device->inputChannels();
  for (const auto& input : inputs)
    for (const auto& mute : input->mutes())
      if (mute) mute->updateMuteStateForSoloChange();
}

// ---------------------------------------------------------------------------
// The input's own settings.

std::shared_ptr<CoreAudioBoolProperty> AudioInputChannel::opticalIsSPDIF() {
  return firstUse(_opticalIsSPDIF,
                  [](auto self) { return CoreAudioBoolProperty::create(self, kZelnarCustomProperty_OpticalFormat); });
}

std::shared_ptr<CoreAudioStringProperty> AudioInputChannel::topLabel() {
  return firstUse(_topLabel,
                  [](auto self) { return CoreAudioStringProperty::create(self, kZelnarCustomProperty_ElementName); });
}

std::shared_ptr<InputGainControl> AudioInputChannel::gain() {
  return firstUse(_gain, [el = element](auto self) { return InputGainControl::create(self, el); });
}

std::shared_ptr<BoolPropertyProtocol> AudioInputChannel::phaseInvert() {
  return firstUse(_phaseInvert,
                  [](auto self) { return CoreAudioBoolProperty::create(self, kZelnarCustomProperty_PhaseInverse); });
}

std::shared_ptr<BoolPropertyProtocol> AudioInputChannel::group() {
  return firstUse(_group,
                  [](auto self) { return CoreAudioGroupProperty::create(self, kZelnarCustomProperty_GroupID); });
}

std::shared_ptr<BoolPropertyProtocol> AudioInputChannel::phantomPower() {
  return firstUse(_phantomPower,
                  [](auto self) { return CoreAudioBoolProperty::create(self, kZelnarCustomProperty_PhantomPower); });
}

std::shared_ptr<CoreAudioTripletProperty> AudioInputChannel::inputType() {
  return firstUse(_inputType, [](auto self) {
    return CoreAudioTripletProperty::create(self, kZelnarCustomProperty_AnalogIOTypeID);
  });
}

std::shared_ptr<CoreAudioTripletProperty> AudioInputChannel::softLimit() {
  return firstUse(_softLimit,
                  [](auto self) { return CoreAudioTripletProperty::create(self, kZelnarCustomProperty_SoftLimitID); });
}

std::shared_ptr<BoolPropertyProtocol> AudioInputChannel::highPassFilter() {
  return firstUse(_highPassFilter,
                  [](auto self) { return CoreAudioBoolProperty::create(self, kZelnarCustomProperty_HighPassFilter); });
}

std::shared_ptr<BoolPropertyProtocol> AudioInputChannel::insertEnable() {
  return firstUse(_insertEnable,
                  [](auto self) { return CoreAudioBoolProperty::create(self, kZelnarCustomProperty_InsertEnable); });
}

std::shared_ptr<CoreAudioTripletProperty> AudioInputChannel::inputInsert() {
  return firstUse(_inputInsert,
                  [](auto self) { return CoreAudioTripletProperty::create(self, kZelnarCustomProperty_InsertID); });
}

std::optional<bool> AudioInputChannel::softLimitEnable() {
  auto id = softLimit()->currentID();
  if (!id) return std::nullopt;
  return *id != 0;
}

void AudioInputChannel::setSoftLimitEnable(std::optional<bool> enable) {
  if (!enable) return;
  UInt32 target = *enable ? kSoftLimitOn : kSoftLimitOff;
  auto current = softLimit()->currentIDWrapper();
  if (!current) return;
  if (current->value() == target) return;
  current->setValue(target);
}

std::optional<AnalogInputType> AudioInputChannel::analogInputType() {
  auto id = inputType()->currentID();
  if (!id || hardwareType != HardwareChannelType::isAnalog) return std::nullopt;
  if (*id == kInputTypeMic) return AnalogInputType::isMic;
  if (*id == kInputTypeInstrument) return AnalogInputType::isInstrument;
  return AnalogInputType::isLine;
}

bool AudioInputChannel::_isMicPreChannel() {
  // Names of the listed IDs in list order (an ID without a name reads as
  // an empty name), taken under the choice's lock.
  auto names = inputType()->selections();
  if (!names) return false;
  for (const auto& name : *names)
    if (name == kMicName) return true;
  return false;
}

bool AudioInputChannel::isMicPreChannel() {
  if (!_isMicPreChannelCache) _isMicPreChannelCache = _isMicPreChannel();
  return *_isMicPreChannelCache;
}

// ---------------------------------------------------------------------------
// Focus ring.

bool AudioInputChannel::focusable() {
  if (!isMicPreChannel()) return false;
  auto type = analogInputType();
  // A type not read yet cannot take the focus.
  return type == AnalogInputType::isMic || type == AnalogInputType::isInstrument;
}

void AudioInputChannel::setFocusNumber(int n) { focusNumber = n; }

int AudioInputChannel::getFocusNumber() { return focusNumber.value_or(-1); }

void AudioInputChannel::increment(int steps) {
  auto control = gain();
  auto level = control->_Level()->value();
  if (!level) return;
  control->setValue(static_cast<Float64>(steps) + static_cast<Float64>(*level));
}
