#pragma once
// A channel's gain-group membership as a Bool. The hardware keeps a group
// number per channel ('AEgp', 0 = no group); adjacent channels share a
// group: elements 1 and 2 group 1, elements 3 and 4 group 2, and so on.

#include <memory>

#include "CoreAudioValueProperty.h"

class CoreAudioGroupProperty : public CoreAudioProperty, public virtual BoolPropertyProtocol {
 public:
  using CoreAudioProperty::CoreAudioProperty;
  ~CoreAudioGroupProperty() override;
  // Constructs on (owner, sel, el, scope) and installs the forwarding.
  static std::shared_ptr<CoreAudioGroupProperty> create(const std::shared_ptr<AudioObject>& owner, UInt32 sel,
                                                        OptionalUInt32 el = std::nullopt,
                                                        OptionalUInt32 scope = std::nullopt);

  void installListener() override;
  void removeListener() override;
  std::optional<bool> value() override;
  void setValue(std::optional<bool> newValue) override;

  std::shared_ptr<CoreAudioValueProperty<UInt32>> groupID();

 private:
  std::shared_ptr<CoreAudioValueProperty<UInt32>> _groupID;
};
