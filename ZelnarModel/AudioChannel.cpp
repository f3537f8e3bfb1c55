#include "AudioChannel.h"

AudioChannel::AudioChannel(const std::shared_ptr<AudioObject>& owner, UInt32 element)
    : AudioObject(owner ? owner->audioObjectID() : 0), element(element), _owner(owner) {}

UInt32 AudioChannel::defaultElement() const { return element; }

UInt32 AudioChannel::defaultScope() const { return kAudioObjectPropertyScopeInput; }

UInt32 AudioOutputChannel::defaultScope() const { return kAudioObjectPropertyScopeOutput; }

AudioObjectPropertyAddress AudioChannel::audioObjectPropertyAddress(UInt32 sel, OptionalUInt32 scope,
                                                                    OptionalUInt32 element) {
  UInt32 filledScope = scope.value_or(defaultScope());
  UInt32 filledElement = element.value_or(defaultElement());
  if (auto owner = _owner.lock()) return owner->audioObjectPropertyAddress(sel, filledScope, filledElement);
  return AudioObjectPropertyAddress{sel, filledScope, filledElement};
}
