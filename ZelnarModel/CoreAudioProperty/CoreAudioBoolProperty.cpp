/*
 * Presents a UInt32 property as an optional Bool on top of an inner wrapper that holds the number.
 * Reads and writes convert on the way through, and change closures go straight to the inner
 * wrapper, so they need no forwarding step.
 */
#include "CoreAudioValueProperty.h"

CoreAudioBoolProperty::CoreAudioBoolProperty(const std::shared_ptr<AudioObject>& owner, UInt32 sel,
                                             OptionalUInt32 el, OptionalUInt32 scope)
    : CoreAudioProperty(owner, sel, el, scope), _value(CoreAudioValueProperty<UInt32>::create(owner, sel, el, scope)) {}

std::shared_ptr<CoreAudioBoolProperty> CoreAudioBoolProperty::create(const std::shared_ptr<AudioObject>& owner,
                                                                     UInt32 sel, OptionalUInt32 el,
                                                                     OptionalUInt32 scope) {
  return std::make_shared<CoreAudioBoolProperty>(owner, sel, el, scope);
}

std::optional<bool> CoreAudioBoolProperty::value() {
  auto raw = _value->value();
  if (!raw) return std::nullopt;
  // Non-zero numbers other than 1 also read as true, while writing true stores 1.
  return *raw != 0;
}

void CoreAudioBoolProperty::setValue(std::optional<bool> newValue) {
  // An absent value is not taken for false: nothing is written.
  if (!newValue) {
    _value->forgetValueFromHardware();
    return;
  }
  _value->setValue(*newValue ? 1u : 0u);
}

void CoreAudioBoolProperty::addChangeNotificationForName(const std::string& name, ChangeNotification notification) {
  _value->addChangeNotificationForName(name, std::move(notification));
}
