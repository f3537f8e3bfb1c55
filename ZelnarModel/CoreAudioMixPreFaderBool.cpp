/*
 * Hands the flag to the Bool wrapper's write, then walks the owner's input channels so that each
 * one re-evaluates its mute states.
 */
#include "CoreAudioMixPreFaderBool.h"

#include "AudioChannel.h"
#include "AudioDevice.h"

std::shared_ptr<CoreAudioMixPreFaderBool> CoreAudioMixPreFaderBool::create(const std::shared_ptr<AudioObject>& owner,
                                                                           UInt32 sel, OptionalUInt32 el,
                                                                           OptionalUInt32 scope) {
  return std::make_shared<CoreAudioMixPreFaderBool>(owner, sel, el, scope);
}

void CoreAudioMixPreFaderBool::setValue(std::optional<bool> newValue) {
  CoreAudioBoolProperty::setValue(newValue);
  // The owner may be gone or may be no AudioDevice; the flag has then been passed on all the same,
  // and no input is told.
  auto device = std::dynamic_pointer_cast<AudioDevice>(_owner.lock());
  if (!device) return;
  // A copy: the walk must not depend on the list staying put.
  auto inputs = device->inputChannels();
  for (const auto& input : inputs)
    if (input) input->updateAllMuteStates();
}
