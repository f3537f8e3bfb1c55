#include "CoreAudioGroupProperty.h"

#include "ZelnarModelSelectors.h"

std::shared_ptr<CoreAudioGroupProperty> CoreAudioGroupProperty::create(const std::shared_ptr<AudioObject>& owner,
                                                                       UInt32 sel, OptionalUInt32 el,
                                                                       OptionalUInt32 scope) {
  auto wrapper = std::make_shared<CoreAudioGroupProperty>(owner, sel, el, scope);
  wrapper->installListener();
  return wrapper;
}

CoreAudioGroupProperty::~CoreAudioGroupProperty() {
  if (_groupID) _groupID->removeChangeNotificationsForName("default");
}

std::shared_ptr<CoreAudioValueProperty<UInt32>> CoreAudioGroupProperty::groupID() {
  if (!_groupID) {
    auto owner = _owner.lock();
    if (!owner) return nullptr;
    _groupID = CoreAudioValueProperty<UInt32>::create(owner, ModelSelectors::kZelnarCustomProperty_GroupID);
  }
  return _groupID;
}

void CoreAudioGroupProperty::installListener() {
  if (auto inner = groupID()) inner->addChangeNotificationForName("default", ForwardChangesTo(weak_from_this()));
}

void CoreAudioGroupProperty::removeListener() {
  if (auto inner = groupID()) inner->removeChangeNotificationsForName("default");
}

std::optional<bool> CoreAudioGroupProperty::value() {
  auto inner = groupID();
  if (!inner || !inner->value()) return std::nullopt;
  return *inner->value() != 0;
}

void CoreAudioGroupProperty::setValue(std::optional<bool> newValue) {
  auto inner = groupID();
  if (!newValue || !inner || !inner->value()) return;
  UInt32 group = 0;
  if (*newValue) {
    auto owner = _owner.lock();
    if (!owner) return;
    UInt32 element = _element.value_or(owner->defaultElement());
    group = (element + 1) / 2;
  }
  inner->setValue(group);
}
