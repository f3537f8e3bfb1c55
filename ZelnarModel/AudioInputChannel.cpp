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
// The limits handed to every pan slider, symmetrical about 0.
constexpr AudioValueRange kPanRange{-64.0, 64.0};
// Soft-limit choice IDs: on is 5, not 1.
constexpr UInt32 kSoftLimitOn = 5;
constexpr UInt32 kSoftLimitOff = 0;
// Analog input-type IDs.
constexpr UInt32 kInputTypeMic = 3;
constexpr UInt32 kInputTypeInstrument = 4;
constexpr char kMicName[] = "Mic";
// Four bits of mixer number: mixers 0 to 15 get distinct elements, and 16 would fold back onto 0.
constexpr UInt32 kMixerIndexMask = 0xF;

// One slider per mixer of the device, make(mixer) each; none without a device.
template <typename Make>
std::vector<std::shared_ptr<SliderPropertyProtocol>> SliderPerMixer(const std::shared_ptr<AudioDevice>& device,
                                                                    Make make) {
  std::vector<std::shared_ptr<SliderPropertyProtocol>> list;
  if (!device) return list;
  const int mixers = device->numberOfMixers();
  for (int m = 0; m < mixers; ++m) list.push_back(make(m));
  return list;
}
}  // namespace

AudioInputChannel::~AudioInputChannel() = default;

// finishConstruction() runs after make_shared because shared_from_this() does not work inside a
// constructor. A channel made directly with make_shared would miss that second step.
std::shared_ptr<AudioInputChannel> AudioInputChannel::create(const std::shared_ptr<AudioObject>& owner,
                                                             UInt32 element) {
  auto channel = std::make_shared<AudioInputChannel>(owner, element);
  channel->finishConstruction();
  return channel;
}

// ---------------------------------------------------------------------------
// Mixer controls.

UInt32 AudioInputChannel::mixerElement(int mixer) const {
  // Puts the mixer number in bits 16 to 19 above the channel's own element: element 3 on mixer 2
  // gives 0x20003. The element has to stay below 0x10000, or the two parts would overlap.
  return element | ((static_cast<UInt32>(mixer) & kMixerIndexMask) << 16);
}

std::vector<std::shared_ptr<SliderPropertyProtocol>> AudioInputChannel::CreateFaders() {
  auto device = ownerDevice();
  // The slider is made on the device, not on this channel, so the packed element alone tells which
  // channel and mixer it belongs to. Capturing by reference is enough because the lambda is called
  // only before SliderPerMixer() returns.
  return SliderPerMixer(device, [&](int m) {
    return CoreAudioMixerFaderProperty::create(device, kZelnarCustomProperty_MixerChannelLevel, mixerElement(m));
  });
}

std::vector<std::shared_ptr<SliderPropertyProtocol>> AudioInputChannel::CreatePans() {
  auto device = ownerDevice();
  return SliderPerMixer(device, [&](int m) {
    return CoreAudioRangedFloat64Property::create(device, kZelnarCustomProperty_MixerChannelPan, mixerElement(m),
                                                  std::nullopt, kPanRange);
  });
}

// The list is built on the first call and then kept, so its length is the mixer count the device
// gave at that moment. The returned reference points into this channel and must not outlive it.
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
  // The empty list is put in place before it is filled, so a call to mutes() made while a control
  // is being created gets the list as it stands instead of starting a second build.
  _mutes.emplace();
  auto device = ownerDevice();
  if (!device) return *_mutes;
  int mixers = device->numberOfMixers();
  // Each mute control receives this channel as a shared pointer, together with its mixer number.
  auto self = std::static_pointer_cast<AudioInputChannel>(shared_from_this());
  for (int m = 0; m < mixers; ++m) _mutes->push_back(ZelnarMixerMuteControl::create(self, m));
  return *_mutes;
}

std::shared_ptr<mixerSoloPropertyProtocol> AudioInputChannel::solo() {
  if (!_solo) _solo = ZelnarMixerSoloControl::create(std::static_pointer_cast<AudioInputChannel>(shared_from_this()));
  return _solo;
}

// Enabled here means visible: the wrapper is on the mixer-channel visibility selector, not on one
// that switches the input itself.
std::shared_ptr<CoreAudioBoolProperty> AudioInputChannel::enabled() {
  return deviceWrapperOnFirstUse(_enabled, kZelnarCustomProperty_MixerChannelIsVisible);
}

std::shared_ptr<CoreAudioBoolProperty> AudioInputChannel::stereo() {
  return deviceWrapperOnFirstUse(_stereo, kZelnarCustomProperty_MixerChannelIsStereo);
}

std::shared_ptr<CoreAudioStringProperty> AudioInputChannel::bottomLabel() {
  return deviceWrapperOnFirstUse(_bottomLabel, kZelnarCustomProperty_MixerChannelLabel);
}

// Visits the mutes of every input of the device, not just this channel's, because a solo change on
// one input can matter to the others. Calling mutes() also builds the lists that do not exist yet,
// so inputs not used before are covered too.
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

bool AudioInputChannel::opticalType() {
  // A missing type wrapper gives false, just like a module type other than 7.
  constexpr UInt32 kOpticalModuleType = 7;
  auto type = _moduleType();
  return type && type->value() == kOpticalModuleType;
}

std::shared_ptr<CoreAudioBoolProperty> AudioInputChannel::opticalIsSPDIF() {
  return wrapperOnFirstUse<CoreAudioBoolProperty>(_opticalIsSPDIF, kZelnarCustomProperty_OpticalFormat);
}

std::shared_ptr<CoreAudioStringProperty> AudioInputChannel::topLabel() {
  return wrapperOnFirstUse<CoreAudioStringProperty>(_topLabel, kZelnarCustomProperty_ElementName);
}

// Unlike its neighbours, this wrapper is given the channel's element and no selector.
std::shared_ptr<InputGainControl> AudioInputChannel::gain() {
  return wrapperOnFirstUse<InputGainControl>(_gain, element);
}

std::shared_ptr<BoolPropertyProtocol> AudioInputChannel::phaseInvert() {
  return wrapperOnFirstUse<CoreAudioBoolProperty>(_phaseInvert, kZelnarCustomProperty_PhaseInverse);
}

std::shared_ptr<BoolPropertyProtocol> AudioInputChannel::group() {
  return wrapperOnFirstUse<CoreAudioGroupProperty>(_group, kZelnarCustomProperty_GroupID);
}

std::shared_ptr<BoolPropertyProtocol> AudioInputChannel::phantomPower() {
  return wrapperOnFirstUse<CoreAudioBoolProperty>(_phantomPower, kZelnarCustomProperty_PhantomPower);
}

std::shared_ptr<CoreAudioTripletProperty> AudioInputChannel::inputType() {
  return wrapperOnFirstUse<CoreAudioTripletProperty>(_inputType, kZelnarCustomProperty_AnalogIOTypeID);
}

std::shared_ptr<CoreAudioTripletProperty> AudioInputChannel::softLimit() {
  return wrapperOnFirstUse<CoreAudioTripletProperty>(_softLimit, kZelnarCustomProperty_SoftLimitID);
}

std::shared_ptr<BoolPropertyProtocol> AudioInputChannel::highPassFilter() {
  return wrapperOnFirstUse<CoreAudioBoolProperty>(_highPassFilter, kZelnarCustomProperty_HighPassFilter);
}

std::shared_ptr<BoolPropertyProtocol> AudioInputChannel::insertEnable() {
  return wrapperOnFirstUse<CoreAudioBoolProperty>(_insertEnable, kZelnarCustomProperty_InsertEnable);
}

std::shared_ptr<CoreAudioTripletProperty> AudioInputChannel::inputInsert() {
  return wrapperOnFirstUse<CoreAudioTripletProperty>(_inputInsert, kZelnarCustomProperty_InsertID);
}

// Every ID other than 0 counts as on, not only the 5 that setSoftLimitEnable() writes. Without a
// current ID the answer is nullopt rather than off.
std::optional<bool> AudioInputChannel::softLimitEnable() {
  auto id = softLimit()->currentID();
  if (!id) return std::nullopt;
  return *id != 0;
}

// nullopt changes nothing, and an ID that already matches is not written again. The comparison is
// on the exact ID: if the current one is 2, softLimitEnable() reports on, yet enabling still
// writes 5.
void AudioInputChannel::setSoftLimitEnable(std::optional<bool> enable) {
  if (!enable) return;
  UInt32 target = *enable ? kSoftLimitOn : kSoftLimitOff;
  auto current = softLimit()->currentIDWrapper();
  if (!current) return;
  if (current->value() == target) return;
  current->setValue(target);
}

// Needs both a current ID and analog hardware. On an analog channel 3 gives isMic, 4 gives
// isInstrument, and every other ID, including one not named here, gives isLine.
std::optional<AnalogInputType> AudioInputChannel::analogInputType() {
  auto id = inputType()->currentID();
  if (!id || hardwareType != HardwareChannelType::isAnalog) return std::nullopt;
  if (*id == kInputTypeMic) return AnalogInputType::isMic;
  if (*id == kInputTypeInstrument) return AnalogInputType::isInstrument;
  return AnalogInputType::isLine;
}

// Looks at the choices on offer, not at the current one, so a preamp input now set to line still
// counts. The name must match exactly, including case.
bool AudioInputChannel::_isMicPreChannel() {
  // Names of the listed IDs in list order (an ID without a name reads as
  // an empty name), taken under the choice's lock.
  auto names = inputType()->selections();
  if (!names) return false;
  for (const auto& name : *names)
    if (name == kMicName) return true;
  return false;
}

// The first answer, true or false, is kept, so later focus checks do not walk the names again.
bool AudioInputChannel::isMicPreChannel() {
  if (!_isMicPreChannelCache) _isMicPreChannelCache = _isMicPreChannel();
  return *_isMicPreChannelCache;
}

// ---------------------------------------------------------------------------
// Focus ring.

bool AudioInputChannel::focusable() {
  // The channel must offer a mic choice and also be set to mic or instrument now; switching it to
  // line takes it out of the ring.
  if (!isMicPreChannel()) return false;
  auto type = analogInputType();
  // A type not read yet cannot take the focus.
  return type == AnalogInputType::isMic || type == AnalogInputType::isInstrument;
}

void AudioInputChannel::setFocusNumber(int n) { focusNumber = n; }

// -1 stands for a channel that has been given no number.
int AudioInputChannel::getFocusNumber() { return focusNumber.value_or(-1); }

// Each step is one unit of gain level: -3 steps at level 20 ask for 17. Both operands are
// converted to Float64 first, so a negative step cannot wrap in unsigned arithmetic. Without a
// level to start from nothing is written, and the sum is not limited here.
void AudioInputChannel::increment(int steps) {
  auto control = gain();
  auto level = control->_Level()->value();
  if (!level) return;
  control->setValue(static_cast<Float64>(steps) + static_cast<Float64>(*level));
}
