/*
 * Gives a channel its property addresses and the wrappers through which its settings are read. An
 * address is completed with the channel's own scope and element, then passed to the owner for the
 * final form. Wrappers are made on first use and kept, except that a change of the trim range
 * discards the trim wrapper and saves its listeners for the next one. The owner is held weakly, so
 * each use has to cope with its being gone.
 */
#include "AudioChannel.h"

#include "AudioChannelMeterData.h"
#include "AudioDevice.h"
#include "ZelnarModelSelectors.h"

using namespace ModelSelectors;

namespace {
// The key under which model objects register on their parts.
constexpr char kModelKey[] = "MarivaneControl";

// Absent at any step, be it the property, its inner wrapper or the value, means absent as the
// result. 0 is off, 1 is two seconds, and every other value, such as 2, counts as infinite.
std::optional<meterMode> HoldMode(const std::shared_ptr<CoreAudioHoldProperty>& hold) {
  if (!hold) return std::nullopt;
  auto inner = hold->hold();
  auto raw = inner ? inner->value() : std::nullopt;
  if (!raw) return std::nullopt;
  if (*raw == 0) return meterMode::off;
  if (*raw == 1) return meterMode::twoSeconds;
  return meterMode::infinite;
}
}  // namespace

// A null owner gives object ID 0. The meter made here is not tied to the channel;
// finishConstruction replaces it, because shared_from_this cannot be used until a shared pointer
// owns the object.
AudioChannel::AudioChannel(const std::shared_ptr<AudioObject>& owner, UInt32 element)
    : AudioObject(owner ? owner->audioObjectID() : 0),
      element(element),
      _owner(owner),
      _metering(std::make_shared<AudioChannelMeterData>()) {}

void AudioChannel::finishConstruction() {
  // The meter follows this channel's hold modes while the channel lives.
  _metering = std::make_shared<AudioChannelMeterData>(std::static_pointer_cast<AudioChannel>(shared_from_this()));
  // The trim range, whose change hands the trim wrapper's closures on to
  // the next trim wrapper.
  trimRange();
}

UInt32 AudioChannel::defaultElement() const { return element; }

UInt32 AudioChannel::defaultScope() const { return kAudioObjectPropertyScopeInput; }

// The gaps are filled before the owner sees the request, so that the channel's defaults apply and
// not the owner's. An input channel with element 3, asked with the selector alone, passes on the
// input scope and element 3.
AudioObjectPropertyAddress AudioChannel::audioObjectPropertyAddress(UInt32 sel, OptionalUInt32 scope,
                                                                    OptionalUInt32 element) {
  UInt32 filledScope = scope.value_or(defaultScope());
  UInt32 filledElement = element.value_or(defaultElement());
  if (auto owner = _owner.lock()) return owner->audioObjectPropertyAddress(sel, filledScope, filledElement);
  return AudioObjectPropertyAddress{sel, filledScope, filledElement};
}

std::shared_ptr<AudioDevice> AudioChannel::ownerDevice() const {
  return std::dynamic_pointer_cast<AudioDevice>(_owner.lock());
}

std::optional<meterMode> AudioChannel::peakMode() {
  auto device = ownerDevice();
  return device ? HoldMode(device->peakHoldMode()) : std::nullopt;
}

std::optional<meterMode> AudioChannel::overMode() {
  auto device = ownerDevice();
  return device ? HoldMode(device->overHoldMode()) : std::nullopt;
}

std::shared_ptr<CoreAudioValueProperty<UInt32>> AudioChannel::moduleIndex() {
  return wrapperOnFirstUse<CoreAudioValueProperty<UInt32>>(_moduleIndex, kZelnarCustomProperty_ModuleIndex);
}

std::shared_ptr<CoreAudioValueProperty<UInt32>> AudioChannel::_moduleType() {
  return wrapperOnFirstUse<CoreAudioValueProperty<UInt32>>(_moduleTypeSlot, kZelnarCustomProperty_ModuleType);
}

// The early return also ensures that the change listener is registered only once.
std::shared_ptr<CoreAudioValueProperty<AudioValueRange>> AudioChannel::trimRange() {
  if (_trimRange) return _trimRange;
  _trimRange =
      CoreAudioValueProperty<AudioValueRange>::create(shared_from_this(), kZelnarCustomProperty_TrimValueRange);
  // The range wrapper belongs to the channel and stores this closure, so a strong pointer would
  // form a cycle and keep the channel alive.
  std::weak_ptr<AudioObject> weakSelf = weak_from_this();
  _trimRange->addChangeNotificationForName(kModelKey, [weakSelf] {
    auto self = std::static_pointer_cast<AudioChannel>(weakSelf.lock());
    if (!self) return;
    // If the range changes twice before trim() is called again, the second pass finds no wrapper
    // and leaves the saved listeners as they are.
    if (self->_trim) self->copiedChangeListeners = self->_trim->changeListeners();
    self->_trim.reset();
  });
  return _trimRange;
}

std::shared_ptr<CoreAudioRangedFloat64Property> AudioChannel::trim() {
  if (_trim) return _trim;
  // While the range cannot be read, the wrapper is limited to 0 through 0; the next change of the
  // range drops it and a later call builds a new one.
  AudioValueRange range = trimRange()->value().value_or(AudioValueRange{0.0, 0.0});
  _trim = CoreAudioRangedFloat64Property::create(shared_from_this(), kZelnarCustomProperty_TrimValue, std::nullopt,
                                                 std::nullopt, range);
  _trim->setChangeListeners(copiedChangeListeners);
  return _trim;
}

std::shared_ptr<CoreAudioTripletProperty> AudioChannel::digitalRefLevel() {
  return wrapperOnFirstUse<CoreAudioTripletProperty>(_digitalRefLevel, kZelnarCustomProperty_DigitalReferenceLevelID);
}

// ---------------------------------------------------------------------------
// Output channel.

std::shared_ptr<AudioOutputChannel> AudioOutputChannel::create(const std::shared_ptr<AudioObject>& owner,
                                                               UInt32 element) {
  auto channel = std::make_shared<AudioOutputChannel>(owner, element);
  // Run after make_shared, when shared_from_this works and virtual calls such as defaultScope
  // reach the output channel's override.
  channel->finishConstruction();
  return channel;
}

UInt32 AudioOutputChannel::defaultScope() const { return kAudioObjectPropertyScopeOutput; }
