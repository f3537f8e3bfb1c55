#pragma once
// The flag that tells whether one hardware mixer is fed pre-fader. Whether
// an input is silent in a mixer because another input is soloed depends on
// it, so every write of the flag (also one that changes nothing) makes all
// inputs of its device or unit re-evaluate their mute states.

#include <memory>

#include "CoreAudioValueProperty.h"

class CoreAudioMixPreFaderBool : public CoreAudioBoolProperty {
 public:
  using CoreAudioBoolProperty::CoreAudioBoolProperty;
  static std::shared_ptr<CoreAudioMixPreFaderBool> create(const std::shared_ptr<AudioObject>& owner, UInt32 sel,
                                                          OptionalUInt32 el = std::nullopt,
                                                          OptionalUInt32 scope = std::nullopt);

  // The Bool wrapper's write, then every input channel of the owner device
  // updates its mute states.
  void setValue(std::optional<bool> newValue) override;
};
