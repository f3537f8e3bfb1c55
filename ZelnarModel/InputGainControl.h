#pragma once
// The gain knob of a microphone-preamplifier input: the gain level ('AEmg',
// whole decibels) and its permitted range ('AEgr') joined into one control
// with clamping, a 0 to 1 position for knobs and one list of change
// callbacks that runs when either property changes. Every callback runs in
// its own block on the main queue, never inline. Main thread only.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AudioObject.h"
#include "CoreAudioValueProperty.h"

class InputGainControl : public std::enable_shared_from_this<InputGainControl> {
 public:
  using ChangeNotification = std::function<void()>;
  using ListenerTable = std::map<std::string, std::vector<ChangeNotification>>;

  // init(withOwner:el:): makes both wrappers on the owner's address.
  InputGainControl(const std::shared_ptr<AudioObject>& owner, UInt32 el);
  static std::shared_ptr<InputGainControl> create(const std::shared_ptr<AudioObject>& owner, UInt32 el);
  virtual ~InputGainControl() = default;

  // The cached level in dB; absent while it is not known.
  std::optional<Float64> value();
  // Clamps into the range (0 to 64 while it is not known), drops the
  // fraction and writes the level; NaN writes nothing, absent the minimum.
  virtual void setValue(std::optional<Float64> v);
  Float64 minValue();
  Float64 maxValue();
  // The level's position in the range; absent without a level or range span.
  std::optional<Float64> normalizedValue();
  void setNormalizedValue(std::optional<Float64> n);

  void addChangeNotificationForName(const std::string& name, ChangeNotification notification);
  // One main-queue block per callback of the table.
  static void updateForListeners(const ListenerTable& listeners);

  virtual std::shared_ptr<CoreAudioValueProperty<UInt32>> _Level();
  virtual std::shared_ptr<CoreAudioValueProperty<AudioValueRange>> _Range();

  const UInt32 _element;
  const std::weak_ptr<AudioObject> _owner;
  ListenerTable _changeListeners;

 private:
  void setUp();

  std::shared_ptr<CoreAudioValueProperty<UInt32>> _level;
  std::shared_ptr<CoreAudioValueProperty<AudioValueRange>> _range;
};

// The unsigned 32-bit value closest to `v`, fraction dropped; absent for NaN.
std::optional<UInt32> ClampToUInt32(Float64 v);
