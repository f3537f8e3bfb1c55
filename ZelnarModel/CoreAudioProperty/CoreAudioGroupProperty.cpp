/*
 * Shows a channel's group number as a Bool: an inner UInt32 wrapper, made on first use, holds the
 * number, and its change notices are forwarded to this wrapper's closures. Reading tests the
 * number for non-zero; writing derives it from the channel's element.
 */
#include "CoreAudioGroupProperty.h"

#include "ZelnarModelSelectors.h"

std::shared_ptr<CoreAudioGroupProperty> CoreAudioGroupProperty::create(const std::shared_ptr<AudioObject>& owner,
                                                                       UInt32 sel, OptionalUInt32 el,
                                                                       OptionalUInt32 scope) {
  return makeListening<CoreAudioGroupProperty>(owner, sel, el, scope);
}

// Takes the member itself, since groupID() could make a new inner wrapper during destruction.
CoreAudioGroupProperty::~CoreAudioGroupProperty() { stopForwardingFrom(_groupID.get()); }

std::shared_ptr<CoreAudioValueProperty<UInt32>> CoreAudioGroupProperty::groupID() {
  return makeInner(_groupID, kZelnarCustomProperty_GroupID);
}

void CoreAudioGroupProperty::installListener() { forwardChangesFrom(groupID().get()); }

void CoreAudioGroupProperty::removeListener() { stopForwardingFrom(groupID().get()); }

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
    // Integer division pairs the channels: element 3 gives 4 / 2 = 2 and element 4 gives 5 / 2 =
    // 2. Turning membership off leaves the group at 0.
    group = (element + 1) / 2;
  }
  inner->setValue(group);
}
