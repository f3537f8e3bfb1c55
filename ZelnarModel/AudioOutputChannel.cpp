// An output of a device: its name, analog output type and the routing
// source of its output pair, and what the device's main output mode makes
// of it.

#include "AudioChannel.h"
#include "AudioDevice.h"
#include "ZelnarModelSelectors.h"

using namespace ModelSelectors;

namespace {
// Main output modes ('AEog' element 1) and how many outputs, from output 1
// on, carry speaker signals in each.
constexpr UInt32 kModeTwoSpeakerSets = 2;
constexpr UInt32 kModeThreeSpeakerSets = 3;
constexpr UInt32 kSpeakerOutputs[] = {0, 2, 4, 6, 6, 8, 10, 12};
// Outputs above this one never carry a second or third speaker set.
constexpr UInt32 kLastSpeakerSetOutput = 6;
}  // namespace

std::shared_ptr<CoreAudioStringProperty> AudioOutputChannel::label() {
  return wrapperOnFirstUse<CoreAudioStringProperty>(_label, kZelnarCustomProperty_ElementName);
}

std::shared_ptr<CoreAudioTripletProperty> AudioOutputChannel::outputType() {
  return wrapperOnFirstUse<CoreAudioTripletProperty>(_outputType, kZelnarCustomProperty_AnalogIOTypeID);
}

std::optional<UInt32> AudioOutputChannel::sourceElement() const {
  // A channel without an output element (element 0) has no pair.
  if (element < 1) return std::nullopt;
  return kFirstOutputPairSourceElement + (element - 1) / 2;
}

std::shared_ptr<CoreAudioNestedProperty> AudioOutputChannel::source() {
  if (_source) return _source;
  auto pairElement = sourceElement();
  if (!pairElement) return nullptr;
  _source = CoreAudioNestedProperty::create(shared_from_this(), kZelnarCustomProperty_OutputSourceID, *pairElement);
  return _source;
}

std::optional<UInt32> AudioOutputChannel::mainOutputMode() {
  auto device = ownerDevice();
  if (!device) return std::nullopt;
  auto mode = device->mainOutMode();
  return mode ? mode->currentID() : std::nullopt;
}

bool AudioOutputChannel::isActiveSpeakerChannel() {
  auto mode = mainOutputMode();
  if (!mode || *mode >= std::size(kSpeakerOutputs)) return false;
  UInt32 speakers = kSpeakerOutputs[*mode];
  return element >= 1 && element <= speakers;
}

bool AudioOutputChannel::sourceIsAvailable() {
  if (element > kLastSpeakerSetOutput) return true;
  auto mode = mainOutputMode();
  if (!mode) return true;
  if (*mode == kModeThreeSpeakerSets) return !(element >= 3 && element <= 6);
  if (*mode == kModeTwoSpeakerSets) return !(element >= 3 && element <= 4);
  return true;
}
