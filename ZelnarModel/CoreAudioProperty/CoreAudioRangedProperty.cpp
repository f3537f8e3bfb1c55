/*
 * Gives sliders a Float64 property both as a value and as a position. The shared base makes an
 * inner wrapper on first use, forwards its change notices and hands writes to it, but only when a
 * value is already cached. The ranged class maps linearly over a fixed range, while the mixer
 * fader interpolates between the breakpoints of a table. Reads and writes of both end at the inner
 * wrapper.
 */
#include "CoreAudioRangedProperty.h"

#include <cmath>
#include <limits>

// ---------------------------------------------------------------------------
// Shared slider part.

CoreAudioFloat64SliderBase::~CoreAudioFloat64SliderBase() { stopForwardingFrom(_float.get()); }

std::shared_ptr<CoreAudioValueProperty<Float64>> CoreAudioFloat64SliderBase::floatProperty() {
  return makeInner(_float, _selector, _element, _scope);
}

void CoreAudioFloat64SliderBase::installListener() { forwardChangesFrom(floatProperty().get()); }

void CoreAudioFloat64SliderBase::removeListener() { stopForwardingFrom(floatProperty().get()); }

std::optional<Float64> CoreAudioFloat64SliderBase::cachedFloat() {
  auto inner = floatProperty();
  return inner ? inner->value() : std::nullopt;
}

void CoreAudioFloat64SliderBase::setFloat(std::optional<Float64> newValue) {
  // cachedFloat() also makes the inner wrapper, so _float is set once this test has passed.
  if (!newValue || !cachedFloat()) return;
  _float->setValue(newValue);
}

// ---------------------------------------------------------------------------
// Ranged value.

CoreAudioRangedFloat64Property::CoreAudioRangedFloat64Property(const std::shared_ptr<AudioObject>& owner,
                                                               UInt32 sel, OptionalUInt32 el, OptionalUInt32 scope,
                                                               AudioValueRange range)
    : CoreAudioFloat64SliderBase(owner, sel, el, scope), _range(range) {}

std::shared_ptr<CoreAudioRangedFloat64Property> CoreAudioRangedFloat64Property::create(
    const std::shared_ptr<AudioObject>& owner, UInt32 sel, OptionalUInt32 el, OptionalUInt32 scope,
    AudioValueRange range) {
  return makeListening<CoreAudioRangedFloat64Property>(owner, sel, el, scope, range);
}

std::optional<Float64> CoreAudioRangedFloat64Property::value() { return cachedFloat(); }

void CoreAudioRangedFloat64Property::setValue(std::optional<Float64> newValue) { setFloat(newValue); }

std::optional<Float64> CoreAudioRangedFloat64Property::normalizedValue() {
  auto current = cachedFloat();
  if (!current) return std::nullopt;
  // Not clamped; an empty range (a trim made before its range was known)
  // gives an infinite position or none that is a number.
  return (*current - _range.mMinimum) / (_range.mMaximum - _range.mMinimum);
}

void CoreAudioRangedFloat64Property::setNormalizedValue(std::optional<Float64> position) {
  if (!position) return;
  // With a range of -12 to 12, position 0.75 gives 24 * 0.75 - 12 = 6, which normalizedValue()
  // turns back into (6 + 12) / 24 = 0.75.
  setFloat((_range.mMaximum - _range.mMinimum) * *position + _range.mMinimum);
}

// ---------------------------------------------------------------------------
// Mixer fader.

std::shared_ptr<CoreAudioMixerFaderProperty> CoreAudioMixerFaderProperty::create(
    const std::shared_ptr<AudioObject>& owner, UInt32 sel, OptionalUInt32 el, OptionalUInt32 scope) {
  return makeListening<CoreAudioMixerFaderProperty>(owner, sel, el, scope);
}

std::vector<scaleTableEntry> CoreAudioMixerFaderProperty::CreateScaleArray() {
  // The two arrays pair up by index and must both fall from first to last, since the lookups take
  // the first row that fits.
  static constexpr Float64 levels[11] = {6, 3, 0, -3, -6, -10, -15, -20, -30, -40, -60};
  static constexpr Float64 steps[11] = {134, 113, 95, 80, 68, 54, 41, 31, 17, 10, 0};
  std::vector<scaleTableEntry> table;
  table.reserve(10);
  // Each row spans two neighbouring breakpoints, so eleven of them give ten rows; the first runs
  // from 6 to 3 dB and from 134 / 134 = 1 down to 113 / 134, about 0.843.
  for (int i = 0; i < 10; ++i) {
    scaleTableEntry row{};
    row.topAbs = levels[i];
    row.bottomAbs = levels[i + 1];
    row.deltaAbs = row.topAbs - row.bottomAbs;
    row.topScale = steps[i] / 134.0;
    row.bottomScale = steps[i + 1] / 134.0;
    row.deltaScale = row.topScale - row.bottomScale;
    table.push_back(row);
  }
  return table;
}

const std::vector<scaleTableEntry>& CoreAudioMixerFaderProperty::scaleInfoArray() {
  static const std::vector<scaleTableEntry> table = CreateScaleArray();
  return table;
}

Float64 CoreAudioMixerFaderProperty::PositionForLevel(Float64 level) {
  const auto& table = scaleInfoArray();
  if (level <= -60) level = -std::numeric_limits<Float64>::infinity();
  if (level > table.front().topAbs) return table.front().topScale;
  // For -8 dB the row from -6 to -10 is the first whose bottom lies below: 2 / 4 * 14 / 134 + 54 /
  // 134 is about 0.455. A level on an inner breakpoint falls to the next row, whose top has the
  // same position.
  for (const auto& row : table)
    if (level > row.bottomAbs && row.deltaAbs != 0)
      return (level - row.bottomAbs) / row.deltaAbs * row.deltaScale + row.bottomScale;
  return table.back().bottomScale;
}

Float64 CoreAudioMixerFaderProperty::LevelForPosition(Float64 position) {
  const auto& table = scaleInfoArray();
  if (position > table.front().topScale) return table.front().topAbs;
  // Position 0.5 is 67 of 134 steps and lies in the row from 68 to 54: 13 / 14 * 4 - 10 is about
  // -6.29 dB.
  for (const auto& row : table)
    if (position > row.bottomScale && row.deltaScale != 0)
      return (position - row.bottomScale) / row.deltaScale * row.deltaAbs + row.bottomAbs;
  // Reached for position 0 and below; it gives -60, a level that value() reports as minus
  // infinity.
  return table.back().bottomAbs;
}

std::optional<Float64> CoreAudioMixerFaderProperty::value() {
  auto level = cachedFloat();
  if (!level) return std::nullopt;
  if (*level <= -60) return -std::numeric_limits<Float64>::infinity();
  return level;
}

void CoreAudioMixerFaderProperty::setValue(std::optional<Float64> newValue) { setFloat(newValue); }

std::optional<Float64> CoreAudioMixerFaderProperty::normalizedValue() {
  auto level = cachedFloat();
  if (!level) return std::nullopt;
  return PositionForLevel(*level);
}

void CoreAudioMixerFaderProperty::setNormalizedValue(std::optional<Float64> position) {
  if (!position || !cachedFloat()) return;
  setFloat(LevelForPosition(*position));
}
