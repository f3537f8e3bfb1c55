#pragma once
// The meter refresh of one unit. While enabled, a repeating 0.05 s timer on
// the main run loop reads the unit's newest meter record from the plug-in
// ('AEmD'), decodes its 16-bit meter words into the meters of the unit's
// input and output channels, monitor outputs and mixers, applies the meter
// ballistics and then queues the unit's redraw callback.
//
// Meter record (the value's bytes, little-endian): at 0 and 2 the two input
// counts, at 4 the output-section count (4 monitor words plus one word per
// output), at 6 the mixer-section count (two words per mixer; the reader
// does not need it), at 8 and 10 the record and word-area sizes, 2 unused
// bytes, then from byte 14 the words: inputs, main monitor L/R, first
// headphones L/R, outputs, then mixer m left and right at (inputs + output
// section + 2m) and the next, for every mixer of the unit.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "AudioChannelMeterData.h"
#include "AudioObject.h"
#include "cf/CoreFoundation.h"
#include "dispatch/RunLoop.h"

// What the metering reads of its unit; the unit's device object implements
// it over its channel lists and meter groups (which it owns; the metering
// holds none of them beyond one refresh).
class AudioDeviceMeteringTarget {
 public:
  using MeterGroup = std::vector<std::shared_ptr<AudioChannelMeterData>>;
  struct ChannelMeter {
    HardwareChannelType hardwareType;
    std::shared_ptr<AudioChannelMeterData> meter;
  };
  virtual ~AudioDeviceMeteringTarget() = default;

  // Every channel of the input channel list (created on first use), in
  // list order, blank channels included: the metering skips them itself.
  virtual std::vector<ChannelMeter> meteringInputChannels() = 0;
  // The meters of the output channel list (created on first use), in order.
  virtual MeterGroup meteringOutputChannels() = 0;
  // The main monitor pair and the first headphone pair; absent groups get
  // no words.
  virtual std::optional<MeterGroup> meteringMainOut() = 0;
  virtual std::optional<MeterGroup> meteringHeadphones1() = 0;
  // One pair per mixer.
  virtual std::optional<std::vector<MeterGroup>> meteringMixers() = 0;
  virtual int meteringNumberOfMixers() = 0;
  // Set by the application shell: the next refresh clears every meter.
  virtual bool meteringClearFlag() = 0;
  virtual void setMeteringClearFlag(bool flag) = 0;
  // The user interface's redraw callback; empty while none is set.
  virtual std::function<void()> meteringRefreshBlock() = 0;
};

class AudioDeviceMetering : public std::enable_shared_from_this<AudioDeviceMetering> {
 public:
  // A stretch of the meter scale: raw levels (upper end, lower end, their
  // difference) and meter positions (likewise).
  struct scaleTableEntry {
    double topAbs;
    double bottomAbs;
    double deltaAbs;
    double topScale;
    double bottomScale;
    double deltaScale;
  };

  // init(withDevice:): `device` must also be an AudioDeviceMeteringTarget
  // for its meters to move. Use create(), which also schedules the timer.
  explicit AudioDeviceMetering(const std::shared_ptr<AudioObject>& device);
  virtual ~AudioDeviceMetering();
  AudioDeviceMetering(const AudioDeviceMetering&) = delete;
  AudioDeviceMetering& operator=(const AudioDeviceMetering&) = delete;
  // When the devices manager has meters enabled, the main queue creates
  // the repeating timer shortly afterwards; the timer keeps the metering
  // alive until it is invalidated.
  static std::shared_ptr<AudioDeviceMetering> create(const std::shared_ptr<AudioObject>& device);

  bool enabled() const { return _enabled; }
  // False also invalidates the timer from the main queue; an invalidated
  // timer is never created again for this metering.
  void setEnabled(bool enabled);
  // Forgets the unit (when it stops metering): every later tick does nothing.
  void dropDevice() { device.reset(); }

  // One tick: read, decode, apply, and queue the redraw.
  virtual void refreshMeters();

  bool hasTimer() const { return static_cast<bool>(meterTimer); }

  // Applies one record to the target's meters. False, with no meter
  // touched, when the record is shorter than its header or its input and
  // output counts.
  static bool applyMeterRecord(const UInt8* bytes, std::size_t length, AudioDeviceMeteringTarget& target);

  // The meter scale, built once, rows from the top of the scale down.
  static const std::vector<scaleTableEntry>& scaleInfoArray();
  static std::vector<scaleTableEntry> createScaleInfoArray();
  // The meter position (0 to 1) of a raw level.
  static double position(double raw);

 private:
  void createTimer();
  void invalidateTimer();

  std::weak_ptr<AudioObject> device;
  cf::CFPtr<CFRunLoopTimerRef> meterTimer;
  bool _enabled = false;
  bool _timerInvalidated = false;
};

// The factor applied to a falling level or a released peak on each tick:
// -1 dB per 0.05 s, -20 dB per second.
double meterDecayGainPerUpdate();
