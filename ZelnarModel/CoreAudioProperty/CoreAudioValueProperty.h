#pragma once
// Scalar wrappers: the generic value wrapper over a plain value type (UInt32,
// Float64, AudioValueRange, AudioStreamBasicDescription), the Bool wrapper
// that presents a UInt32 property as a Bool, and the meter-clear trigger.
//
// A wrapper caches the value; a user write goes through the owner only when
// the value differs from the cache, and a successful write runs no closure
// (the server's notice that follows does). A value that comes from the
// server is cached and announced to the change closures.

#include <memory>
#include <optional>

#include "CoreAudioProperty.h"

template <typename T>
class CoreAudioValueProperty : public CoreAudioProperty {
 public:
  CoreAudioValueProperty(const std::shared_ptr<AudioObject>& owner, UInt32 sel, OptionalUInt32 el = std::nullopt,
                         OptionalUInt32 scope = std::nullopt)
      : CoreAudioProperty(owner, sel, el, scope) {}

  // Installs the listener and reads the first value (announced as coming
  // from the server, so the closures registered later see a current cache).
  static std::shared_ptr<CoreAudioValueProperty> create(const std::shared_ptr<AudioObject>& owner, UInt32 sel,
                                                        OptionalUInt32 el = std::nullopt,
                                                        OptionalUInt32 scope = std::nullopt) {
    auto wrapper = makeListening<CoreAudioValueProperty>(owner, sel, el, scope);
    wrapper->_changeComingFromHAL = true;
    wrapper->updateFromHardware();
    return wrapper;
  }

  // The cache; never touches the server.
  std::optional<T> value() const { return _value; }

  void setValue(std::optional<T> newValue) {
    if (IsEqual(newValue, _value)) return;
    if (_changeComingFromHAL) {
      _value = newValue;
      notifyChangeListeners();
      return;
    }
    auto owner = _owner.lock();
    if (!newValue || !owner) return;
    if (owner->setValue(*newValue, _selector, _element, _scope) == 0) _value = newValue;
  }

  void updateFromHardware() override {
    auto keepAlive = weak_from_this().lock();
    // However the update ends, the mark does not outlive it: a mark left set
    // would turn the next user write into a cache-only change.
    struct ClearMark {
      bool& mark;
      ~ClearMark() { mark = false; }
    } clearMark{_changeComingFromHAL};

    auto owner = _owner.lock();
    if (!owner) return;
    if (owner->isCustomProperty(_selector)) {
      std::optional<T> newValue = owner->template getValue<T>(_selector, _element, _scope);
      if (IsEqual(newValue, _value))
        notifyChangeListeners();
      else
        setValue(newValue);
      return;
    }
    auto size = updateSizeFromHardware(*owner);
    if (!size) return;
    std::optional<T> newValue = owner->template getValue<T>(_selector, _element, _scope);
    if (!IsEqual(newValue, _value)) setValue(newValue);
  }

  // Only for the Bool wrapper, whose absent write empties the cache while a
  // notice from the server is handled.
  bool changeComingFromHAL() const { return _changeComingFromHAL; }
  void forgetValueFromHardware() {
    if (_value && _changeComingFromHAL) {
      _value.reset();
      notifyChangeListeners();
    }
  }

 private:
  // The property's data size when it is the size of T.
  std::optional<UInt32> updateSizeFromHardware(AudioObject& owner) {
    AudioObjectPropertyAddress address = owner.audioObjectPropertyAddress(_selector, _scope, _element);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(owner.audioObjectID(), &address, 0, nullptr, &size) != 0) return std::nullopt;
    if (size != sizeof(T)) return std::nullopt;
    return size;
  }

  std::optional<T> _value;
};

class CoreAudioBoolProperty : public CoreAudioProperty, public virtual BoolPropertyProtocol {
 public:
  // The inner UInt32 wrapper is made here (with its listener and first
  // read); the Bool itself installs no listener.
  CoreAudioBoolProperty(const std::shared_ptr<AudioObject>& owner, UInt32 sel, OptionalUInt32 el = std::nullopt,
                        OptionalUInt32 scope = std::nullopt);
  static std::shared_ptr<CoreAudioBoolProperty> create(const std::shared_ptr<AudioObject>& owner, UInt32 sel,
                                                       OptionalUInt32 el = std::nullopt,
                                                       OptionalUInt32 scope = std::nullopt);

  void removeListener() override {}
  // Non-zero reads as true; true writes 1 and false 0.
  std::optional<bool> value() override;
  void setValue(std::optional<bool> newValue) override;
  // The closures of a Bool wrapper are those of its inner wrapper.
  void addChangeNotificationForName(const std::string& name, ChangeNotification notification) override;

  const std::shared_ptr<CoreAudioValueProperty<UInt32>>& inner() const { return _value; }

 protected:
  std::shared_ptr<CoreAudioValueProperty<UInt32>> _value;
};

// The meter-clear trigger: a Bool wrapper of its own class. Writing the
// cached value again sends nothing, so users write its negation.
class CoreAudioPeakClearProperty : public CoreAudioBoolProperty {
 public:
  using CoreAudioBoolProperty::CoreAudioBoolProperty;
  static std::shared_ptr<CoreAudioPeakClearProperty> create(const std::shared_ptr<AudioObject>& owner, UInt32 sel,
                                                            OptionalUInt32 el = std::nullopt,
                                                            OptionalUInt32 scope = std::nullopt) {
    return std::make_shared<CoreAudioPeakClearProperty>(owner, sel, el, scope);
  }
};
