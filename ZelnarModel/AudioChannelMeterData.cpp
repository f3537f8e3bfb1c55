/*
 * Turns raw 16-bit meter words into a falling level, a held peak and a held over flag. Each
 * refresh passes one word to applyMeterWord, which asks the weakly held owner for the hold modes
 * and compares the host time with the last capture dates. clearMeter takes its place on a refresh
 * that clears. Readers get the raw values as scale positions through AudioDeviceMetering.
 */
#include "AudioChannelMeterData.h"

#include "AudioDeviceMetering.h"
#include "dispatch/Clock.h"

namespace {

constexpr UInt16 kLevelMask = 0x3FFF;
constexpr UInt16 kOverBit = 0x8000;
constexpr std::int64_t kSecond = 1'000'000'000;
// A hold of two seconds releases on the first refresh more than this after
// its capture.
constexpr std::int64_t kHoldTime = 2 * kSecond;
// New meters start with dates long past, so no hold is running.
constexpr std::int64_t kLongAgo = 666 * kSecond;

std::int64_t Now() { return static_cast<std::int64_t>(dispatch::HostTimeNanos()); }

}  // namespace

AudioChannelMeterData::AudioChannelMeterData(std::weak_ptr<meterModeProtocol> owner)
    : _owner(std::move(owner)), _peakDate(Now() - kLongAgo), _overDate(Now() - kLongAgo) {}

double AudioChannelMeterData::level() const { return AudioDeviceMetering::position(_rawLevel); }

double AudioChannelMeterData::peak() const { return AudioDeviceMetering::position(_rawPeak); }

std::optional<meterMode> AudioChannelMeterData::peakMode() const {
  auto owner = _owner.lock();
  return owner ? owner->peakMode() : std::nullopt;
}

std::optional<meterMode> AudioChannelMeterData::overMode() const {
  auto owner = _owner.lock();
  return owner ? owner->overMode() : std::nullopt;
}

void AudioChannelMeterData::clearOversAndPeaks() {
  _over = false;
  _rawPeak = _rawLevel;
}

void AudioChannelMeterData::applyMeterWord(UInt16 word) {
  const std::int64_t now = Now();

  const double newLevel = word & kLevelMask;
  const double decayed = _rawLevel * meterDecayGainPerUpdate();
  _rawLevel = newLevel <= decayed ? decayed : newLevel;

  // Without an owner the mode is empty and matches neither case, so the peak stays put, as with an
  // infinite hold.
  const auto peakHold = peakMode();
  if (peakHold == meterMode::off) {
    _rawPeak = 0;
  } else if (peakHold == meterMode::twoSeconds) {
    // The date stays untouched here, so once the hold has run out the peak falls on every refresh
    // until the level passes it again.
    if (now - _peakDate > kHoldTime) _rawPeak *= meterDecayGainPerUpdate();
  }
  if (_rawLevel > _rawPeak) {
    _rawPeak = _rawLevel;
    _peakDate = now;
  }

  if (word & kOverBit) {
    _over = true;
    _overDate = now;
    // Returning here keeps the indicator lit for this refresh even when the hold is off.
    return;
  }
  const auto overHold = overMode();
  if (overHold == meterMode::off)
    _over = false;
  else if (overHold == meterMode::twoSeconds && _over && now - _overDate > kHoldTime)
    _over = false;
}

void AudioChannelMeterData::clearMeter() {
  _rawLevel = 0;
  if (overMode() != meterMode::infinite) _over = false;
  if (peakMode() != meterMode::infinite) {
    _rawPeak = 0;
    _peakDate = Now();
  }
}
