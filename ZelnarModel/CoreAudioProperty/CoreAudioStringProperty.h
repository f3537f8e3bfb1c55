#pragma once
// Wrappers of values that are not single numbers: a text, a property-list
// dictionary, a property-list array and an array of plain values.
//
// | wrapper    | written by users | change closures run                          |
// | string     | yes              | on a different text from the server, and     |
// |            |                  | after a failed write                         |
// | dictionary | yes              | never (every read of value re-reads)         |
// | arrays     | no               | never                                        |

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreAudioProperty.h"

class CoreAudioStringProperty : public CoreAudioProperty {
 public:
  using CoreAudioProperty::CoreAudioProperty;
  static std::shared_ptr<CoreAudioStringProperty> create(const std::shared_ptr<AudioObject>& owner, UInt32 sel,
                                                         OptionalUInt32 el = std::nullopt,
                                                         OptionalUInt32 scope = std::nullopt);

  std::optional<std::string> value() const { return _value; }
  void setValue(std::optional<std::string> newValue);
  void updateFromHardware() override;

 private:
  // Reads the text; true when the read succeeded and was handled.
  bool readText(AudioObject& owner);

  std::optional<std::string> _value;
};

class CoreAudioDictionaryProperty : public CoreAudioProperty {
 public:
  using CoreAudioProperty::CoreAudioProperty;
  static std::shared_ptr<CoreAudioDictionaryProperty> create(const std::shared_ptr<AudioObject>& owner, UInt32 sel,
                                                             OptionalUInt32 el = std::nullopt,
                                                             OptionalUInt32 scope = std::nullopt);

  // With alwaysUpdateFromHardware set, every read re-reads the server.
  std::optional<CFDictionaryPtr> value();
  void setValue(std::optional<CFDictionaryPtr> newValue);
  void updateFromHardware() override;

  bool alwaysUpdateFromHardware = true;

 private:
  std::optional<CFDictionaryPtr> _value;
};

class CoreAudioNSArrayProperty : public CoreAudioProperty {
 public:
  using CoreAudioProperty::CoreAudioProperty;
  static std::shared_ptr<CoreAudioNSArrayProperty> create(const std::shared_ptr<AudioObject>& owner, UInt32 sel,
                                                          OptionalUInt32 el = std::nullopt,
                                                          OptionalUInt32 scope = std::nullopt);

  std::optional<CFArrayPtr> value() const { return _value; }
  void updateFromHardware() override;

 private:
  std::optional<CFArrayPtr> _value;
};

template <typename T>
class CoreAudioValueArrayProperty : public CoreAudioProperty {
 public:
  using CoreAudioProperty::CoreAudioProperty;
  static std::shared_ptr<CoreAudioValueArrayProperty> create(const std::shared_ptr<AudioObject>& owner, UInt32 sel,
                                                             OptionalUInt32 el = std::nullopt,
                                                             OptionalUInt32 scope = std::nullopt) {
    return makeListeningAndRead<CoreAudioValueArrayProperty>(owner, sel, el, scope);
  }

  std::optional<std::vector<T>> value() const { return _value; }

  void updateFromHardware() override {
    auto owner = _owner.lock();
    if (!owner) return;
    auto read = owner->template getArray<T>(_selector, _element, _scope);
    if (read.result != 0)
      _value.reset();
    else
      _value = std::move(read.newArray);
  }

 private:
  std::optional<std::vector<T>> _value;
};
