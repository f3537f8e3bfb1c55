/*
 * Joins two Core Audio properties, a gain level and its range, into one clamped control. Reads go
 * to the property wrappers on each call, so the control keeps no level of its own. Writes end in
 * setValue, which clamps and converts before passing the level on. A change of either property
 * runs a relay that queues the callbacks in _changeListeners. Objects must come from create,
 * because the constructor connects no relays.
 */
#include "InputGainControl.h"

#include <cmath>
#include <limits>

#include "ZelnarModelSelectors.h"
#include "dispatch/dispatch.h"

namespace {
// While the range is not known.
constexpr Float64 kDefaultMinimum = 0.0;
constexpr Float64 kDefaultMaximum = 64.0;
constexpr char kGainModelKey[] = "default";
}  // namespace

std::optional<UInt32> ClampToUInt32(Float64 v) {
  if (std::isnan(v)) return std::nullopt;
  // The comparisons below must come before the cast, since converting a floating value that does
  // not fit the integer type is undefined in C++. For example, -3 gives 0, 63.9 gives 63 and 5e9
  // gives 4294967295.
  constexpr Float64 kMax = static_cast<Float64>(std::numeric_limits<UInt32>::max());
  if (v <= 0) return 0u;
  if (v >= kMax) return std::numeric_limits<UInt32>::max();
  return static_cast<UInt32>(std::trunc(v));
}

InputGainControl::InputGainControl(const std::shared_ptr<AudioObject>& owner, UInt32 el)
    : _element(el), _owner(owner) {}

std::shared_ptr<InputGainControl> InputGainControl::create(const std::shared_ptr<AudioObject>& owner, UInt32 el) {
  auto control = std::make_shared<InputGainControl>(owner, el);
  // Cannot move into the constructor: weak_from_this is empty until a shared_ptr owns the object.
  control->setUp();
  return control;
}

void InputGainControl::setUp() {
  // The control owns the wrappers and they hold the relay, so a strong pointer here would form a
  // cycle.
  std::weak_ptr<InputGainControl> weakSelf = weak_from_this();
  auto relay = [weakSelf] {
    if (auto self = weakSelf.lock()) updateForListeners(self->_changeListeners);
  };
  if (auto level = _Level()) level->addChangeNotificationForName(kGainModelKey, relay);
  if (auto range = _Range()) range->addChangeNotificationForName(kGainModelKey, relay);
}

std::shared_ptr<CoreAudioValueProperty<UInt32>> InputGainControl::_Level() {
  if (!_level)
    _level = CoreAudioValueProperty<UInt32>::create(_owner.lock(), kZelnarCustomProperty_InputGain,
                                                    _element);
  return _level;
}

std::shared_ptr<CoreAudioValueProperty<AudioValueRange>> InputGainControl::_Range() {
  if (!_range)
    _range = CoreAudioValueProperty<AudioValueRange>::create(
        _owner.lock(), kZelnarCustomProperty_InputGainRange, _element);
  return _range;
}

std::optional<Float64> InputGainControl::value() {
  auto level = _Level()->value();
  if (!level) return std::nullopt;
  return static_cast<Float64>(*level);
}

Float64 InputGainControl::minValue() {
  auto range = _Range()->value();
  return range ? range->mMinimum : kDefaultMinimum;
}

Float64 InputGainControl::maxValue() {
  auto range = _Range()->value();
  return range ? range->mMaximum : kDefaultMaximum;
}

void InputGainControl::setValue(std::optional<Float64> v) {
  Float64 low = minValue();
  Float64 high = maxValue();
  Float64 level = 0;
  // With a range of 0 to 64, 70 becomes 64, -5 becomes 0, and 30.9 passes here and is cut to 30 by
  // the conversion.
  if (!v || *v < low)
    level = low;
  else if (*v > high)
    level = high;
  else if (*v >= low && *v <= high)
    level = *v;
  else
    return;  // NaN
  // The level is unsigned: a bound or value outside that span is clamped
  // before the conversion rather than wrapped.
  auto raw = ClampToUInt32(level);
  if (!raw) return;
  _Level()->setValue(*raw);
}

std::optional<Float64> InputGainControl::normalizedValue() {
  auto current = value();
  if (!current) return std::nullopt;
  Float64 span = maxValue() - minValue();
  // An empty range would divide by zero and give a position that is no number.
  if (span == 0 || !std::isfinite(span)) return std::nullopt;
  // Level 16 in a range of 0 to 64 gives 0.25. Nothing clamps the result, so a level outside the
  // range gives a position outside 0 to 1.
  return (*current - minValue()) / span;
}

void InputGainControl::setNormalizedValue(std::optional<Float64> n) {
  if (!n) return;
  // Positions beyond 0 to 1 are left to setValue: 1.5 over 0 to 64 asks for 96 and ends as 64.
  setValue(minValue() + *n * (maxValue() - minValue()));
}

void InputGainControl::addChangeNotificationForName(const std::string& name, ChangeNotification notification) {
  _changeListeners[name].push_back(std::move(notification));
}

void InputGainControl::updateForListeners(const ListenerTable& listeners) {
  for (const auto& [name, callbacks] : listeners)
    for (const auto& callback : callbacks)
      if (callback) dispatch_async(dispatch_get_main_queue(), callback);
}
