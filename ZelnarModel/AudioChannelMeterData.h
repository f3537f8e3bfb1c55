#pragma once
// The state of one meter: one channel, or one side of a stereo pair of a
// monitor output or a mixer. The unit's metering writes raw levels into it
// on every refresh and applies the ballistics (level decay, peak hold, over
// hold); the meter views read level, peak and over as positions from 0 to
// 1 on the meter scale.

#include <cstdint>
#include <memory>
#include <optional>

#include "ZelnarModelTypes.h"

// What every meter data object conforms to; views hold meters through it.
class MeterDataProtocol {
 public:
  virtual ~MeterDataProtocol() = default;
};

class AudioChannelMeterData : public MeterDataProtocol {
 public:
  // init(withOwner:): the owner supplies the hold modes (a channel for
  // channel meters, the unit for its group meters). It is held weakly: a
  // view may keep a meter longer than its channel, and a meter whose owner
  // is gone (or that never had one) knows no hold modes.
  explicit AudioChannelMeterData(std::weak_ptr<meterModeProtocol> owner = {});

  // Meter positions of the current level and the held peak, 0 to 1.
  double level() const;
  double peak() const;
  bool over() const { return _over; }
  void setOver(bool over) { _over = over; }

  // The peak drops to the present level and the over indicator goes out;
  // the dates stay as they are. Infinite holds end only here.
  void clearOversAndPeaks();

  // One refresh with meter word `word` (bits 0-13 the level, bit 15 over):
  // the level rises at once and falls by at most 1 dB; the peak and the
  // over indicator are held or released by the owner's hold modes.
  void applyMeterWord(UInt16 word);
  // The refresh of a clear request: the level goes to 0, and the peak and
  // over too unless their hold mode is infinite.
  void clearMeter();

  // Raw values (0 to 16383) for the metering's own use and for tests.
  double rawLevel() const { return _rawLevel; }
  double rawPeak() const { return _rawPeak; }
  // Host times in nanoseconds (the process clock) of the last peak capture
  // or reset and of the last over word.
  std::int64_t peakDate() const { return _peakDate; }
  std::int64_t overDate() const { return _overDate; }

 private:
  std::optional<meterMode> peakMode() const;
  std::optional<meterMode> overMode() const;

  std::weak_ptr<meterModeProtocol> _owner;
  double _rawLevel = 0;
  double _rawPeak = 0;
  std::int64_t _peakDate;
  bool _over = false;
  std::int64_t _overDate;
};
