/*
 * Adapts three device settings for controls that offer a choice: the sample rate, the meter hold
 * and the speaker set. Each class makes its inner wrappers on first use, forwards their change
 * notices to its own closures, and answers nothing until the inner values it needs are cached. The
 * sample rate combines two inner wrappers, the current rate and the list of available ranges; the
 * others translate one UInt32. Hold and speaker set ignore writes until a first value is known.
 */
#include "CoreAudioSelectionProperties.h"

#include <cmath>
#include <cstdio>

#include "ZelnarModelSelectors.h"

// ---------------------------------------------------------------------------
// Sample rate.

CoreAudioSampleRateProperty::CoreAudioSampleRateProperty(const std::shared_ptr<AudioObject>& owner)
    : CoreAudioProperty(owner, kAudioDevicePropertyNominalSampleRate) {}

CoreAudioSampleRateProperty::~CoreAudioSampleRateProperty() {
  // The members are used as they are, because the accessors could make missing inner wrappers; a
  // null one is skipped.
  stopForwardingFrom(_nominalRate.get());
  stopForwardingFrom(_rateRanges.get());
}

std::shared_ptr<CoreAudioSampleRateProperty> CoreAudioSampleRateProperty::create(
    const std::shared_ptr<AudioObject>& owner) {
  return makeListening<CoreAudioSampleRateProperty>(owner);
}

std::shared_ptr<CoreAudioValueProperty<Float64>> CoreAudioSampleRateProperty::nominalRate() {
  return makeInner(_nominalRate, kAudioDevicePropertyNominalSampleRate);
}

std::shared_ptr<CoreAudioValueArrayProperty<AudioValueRange>> CoreAudioSampleRateProperty::rateRanges() {
  return makeInner(_rateRanges, kAudioDevicePropertyAvailableNominalSampleRates);
}

void CoreAudioSampleRateProperty::installListener() {
  // Both are needed: the selected index depends on the rate as well as on the list it is looked up
  // in.
  forwardChangesFrom(nominalRate().get());
  forwardChangesFrom(rateRanges().get());
}

void CoreAudioSampleRateProperty::removeListener() {
  stopForwardingFrom(nominalRate().get());
  stopForwardingFrom(rateRanges().get());
}

std::optional<int> CoreAudioSampleRateProperty::selectedIndex() {
  // The accessor comes first because it fills the member read after it; it returns null when the
  // owner has gone before that.
  auto rate = nominalRate() ? _nominalRate->value() : std::nullopt;
  auto ranges = rateRanges() ? _rateRanges->value() : std::nullopt;
  if (!rate || !ranges) return std::nullopt;
  // Both bounds are inclusive and the first match wins: with one range holding just 44100 and the
  // next just 48000, a rate of 48000 gives index 1. A rate outside every range gives no index.
  for (std::size_t i = 0; i < ranges->size(); ++i)
    if ((*ranges)[i].mMinimum <= *rate && (*ranges)[i].mMaximum >= *rate) return static_cast<int>(i);
  return std::nullopt;
}

void CoreAudioSampleRateProperty::setSelectedIndex(std::optional<int> index) {
  auto ranges = rateRanges() ? _rateRanges->value() : std::nullopt;
  if (!index || !ranges || *index < 0 || static_cast<std::size_t>(*index) >= ranges->size()) return;
  if (auto rate = nominalRate()) rate->setValue((*ranges)[static_cast<std::size_t>(*index)].mMinimum);
}

std::string CoreAudioSampleRateProperty::RateLabel(Float64 rate) {
  // 44100 gives 441 hundreds, remainder 1, and "44.1kHz"; 48000 gives 480, remainder 0, and
  // "48kHz". Parts below a hundred are cut off before the test, so 11025 becomes "11kHz".
  Float64 hundreds = rate / 100.0;
  // The whole hundreds modulo 10, in floating point: converting a bound from
  // the server that is no number or beyond an integer would be undefined.
  bool tenths = std::fmod(std::trunc(hundreds), 10.0) != 0;
  char text[512];
  std::snprintf(text, sizeof text, tenths ? "%0.1fkHz" : "%0.0fkHz", hundreds / 10.0);
  return text;
}

std::optional<std::vector<std::string>> CoreAudioSampleRateProperty::selections() {
  auto ranges = rateRanges() ? _rateRanges->value() : std::nullopt;
  if (!ranges) return std::nullopt;
  std::vector<std::string> labels;
  // One label per range, in the same order, so a label's place is the index that setSelectedIndex
  // expects.
  for (const auto& range : *ranges) labels.push_back(RateLabel(range.mMaximum));
  return labels;
}

std::optional<int> CoreAudioSampleRateProperty::currentSampleRate() {
  auto rate = nominalRate() ? _nominalRate->value() : std::nullopt;
  if (!rate) return std::nullopt;
  // Guards the conversion: a rate from the server that is no number or lies
  // outside an int would make it undefined.
  if (!(*rate > -2147483649.0 && *rate < 2147483648.0)) return std::nullopt;
  // Cuts towards zero, which is why the test above lets through values down to just over
  // -2147483649.
  return static_cast<int>(*rate);
}

// ---------------------------------------------------------------------------
// Meter hold.

CoreAudioHoldProperty::~CoreAudioHoldProperty() { stopForwardingFrom(_hold.get()); }

std::shared_ptr<CoreAudioHoldProperty> CoreAudioHoldProperty::create(const std::shared_ptr<AudioObject>& owner,
                                                                     UInt32 sel) {
  return makeListening<CoreAudioHoldProperty>(owner, sel);
}

std::shared_ptr<CoreAudioValueProperty<UInt32>> CoreAudioHoldProperty::hold() { return makeInner(_hold, _selector); }

void CoreAudioHoldProperty::installListener() { forwardChangesFrom(hold().get()); }

void CoreAudioHoldProperty::removeListener() { stopForwardingFrom(hold().get()); }

std::optional<meterMode> CoreAudioHoldProperty::mode() {
  auto raw = hold() ? _hold->value() : std::nullopt;
  if (!raw) return std::nullopt;
  if (*raw == 0) return meterMode::off;
  if (*raw == 1) return meterMode::twoSeconds;
  // Covers 2 and every higher number.
  return meterMode::infinite;
}

std::optional<int> CoreAudioHoldProperty::selectedIndex() {
  auto raw = hold() ? _hold->value() : std::nullopt;
  if (!raw) return std::nullopt;
  // The raw number serves as the index; 0, 1 and 2 follow the order of the titles in selections().
  return static_cast<int>(*raw);
}

void CoreAudioHoldProperty::setSelectedIndex(std::optional<int> index) {
  auto inner = hold();
  if (!index || !inner || !inner->value()) return;
  inner->setValue(static_cast<UInt32>(*index));
}

std::optional<std::vector<std::string>> CoreAudioHoldProperty::selections() {
  // No titles are offered before a value is cached, in step with selectedIndex().
  if (!hold() || !_hold->value()) return std::nullopt;
  return std::vector<std::string>{"Off", "2 seconds", "Infinite"};
}

// ---------------------------------------------------------------------------
// Speaker sets.

namespace {
// Shared by the constructor and the inner wrapper, so that both name the same element.
constexpr UInt32 kSpeakerSetElement = 3;
}

CoreAudioSpeakerSetProperty::CoreAudioSpeakerSetProperty(const std::shared_ptr<AudioObject>& owner)
    : CoreAudioProperty(owner, kZelnarCustomProperty_MiscDeviceSettings, kSpeakerSetElement,
                        kAudioObjectPropertyScopeGlobal) {}

CoreAudioSpeakerSetProperty::~CoreAudioSpeakerSetProperty() { stopForwardingFrom(_speakerSetSelections.get()); }

std::shared_ptr<CoreAudioSpeakerSetProperty> CoreAudioSpeakerSetProperty::create(
    const std::shared_ptr<AudioObject>& owner) {
  return makeListening<CoreAudioSpeakerSetProperty>(owner);
}

std::shared_ptr<CoreAudioValueProperty<UInt32>> CoreAudioSpeakerSetProperty::speakerSetSelections() {
  return makeInner(_speakerSetSelections, kZelnarCustomProperty_MiscDeviceSettings,
                   kSpeakerSetElement, kAudioObjectPropertyScopeGlobal);
}

void CoreAudioSpeakerSetProperty::installListener() { forwardChangesFrom(speakerSetSelections().get()); }

void CoreAudioSpeakerSetProperty::removeListener() { stopForwardingFrom(speakerSetSelections().get()); }

std::optional<SpeakerSet> CoreAudioSpeakerSetProperty::value() {
  auto raw = speakerSetSelections() ? _speakerSetSelections->value() : std::nullopt;
  if (!raw) return std::nullopt;
  return SpeakerSetFromRaw(*raw);
}

void CoreAudioSpeakerSetProperty::setValue(std::optional<SpeakerSet> newValue) {
  auto inner = speakerSetSelections();
  // A set chosen before the first good read is dropped, not kept for later.
  if (!newValue || !inner || !inner->value()) return;
  inner->setValue(RawValue(*newValue));
}
