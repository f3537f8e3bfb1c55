/*
 * Polls a device's meter record on a main run loop timer and spreads its 16-bit words over the
 * meters that the device exposes. A refresh fetches the record, applyMeterRecord hands out the
 * words by position, and a redraw is then queued on the main queue. The device is held weakly,
 * while a running timer holds the metering object itself, so polling ends through
 * setEnabled(false) and not by dropping references. Separately, a fixed decibel table turns raw
 * levels into scale positions from 0 to 1.
 */
#include "AudioDeviceMetering.h"

#include <cmath>
#include <cstring>

#include "CoreAudioDevicesManager.h"
#include "ZelnarModelSelectors.h"
#include "dispatch/dispatch.h"
#include "hal/AudioHardware.h"

namespace {

// Raw level at 0 dB, the top of the scale; position() pins larger values to 1.
constexpr double kFullScale = 16383.0;
constexpr double kTimerInterval = 0.05;
constexpr std::size_t kHeaderSize = 14;

// Copies the bytes because a word may lie at an unaligned address; the value is taken in host byte
// order.
UInt16 ReadUInt16(const UInt8* bytes) {
  UInt16 value = 0;
  std::memcpy(&value, bytes, sizeof(value));
  return value;
}

}  // namespace

// A factor of about 0.891, which is 1 dB down: 16383 becomes about 14601 after one use, and twenty
// uses make a factor of 0.1.
double meterDecayGainPerUpdate() {
  static const double gain = std::pow(10.0, -1.0 / 20.0);
  return gain;
}

// ---------------------------------------------------------------------------
// Scale.

std::vector<AudioDeviceMetering::scaleTableEntry> AudioDeviceMetering::createScaleInfoArray() {
  // Rows must run from loud to quiet without gaps, because position() takes the first row whose
  // bottom lies below the value.
  std::vector<scaleTableEntry> rows;
  // 0 dB down to -12 dB in 1 dB steps, each 1/33 of the scale.
  for (int i = 0; i < 12; ++i) {
    scaleTableEntry row{};
    // Row 1, for example, spans -1 to -2 dB, raw 14601 down to 13013, and covers 0.970 down to
    // 0.939 of the scale.
    row.topAbs = kFullScale * std::pow(10.0, -i / 20.0);
    row.bottomAbs = kFullScale * std::pow(10.0, -(i + 1) / 20.0);
    row.deltaAbs = row.topAbs - row.bottomAbs;
    row.topScale = 1.0 - i / 33.0;
    row.bottomScale = 1.0 - (i + 1) / 33.0;
    row.deltaScale = 1.0 / 33.0;
    rows.push_back(row);
  }
  // Down to -24 dB in 2 dB steps, to -36 dB in 3 dB steps and to -60 dB in
  // 6 dB steps, each 1.5/33 of the scale.
  constexpr double kWideStep = 0.045454545454545456;
  // Columns are topAbs, bottomAbs, deltaAbs, topScale and bottomScale. The first row starts where
  // the loop above ends, at 21/33 of the scale, and fourteen steps of 1.5/33 bring the last row
  // exactly to 0.
  static const double fixed[14][5] = {
      {4115.223540742145, 3268.838250613516, 846.3852901286291, 0.6363636363636364, 0.5909090909090909},
      {3268.838250613516, 2596.530517209042, 672.3077334044738, 0.5909090909090909, 0.5454545454545454},
      {2596.530517209042, 2062.4975021423843, 534.0330150666578, 0.5454545454545454, 0.5},
      {2062.4975021423843, 1638.3000000000002, 424.1975021423841, 0.5, 0.45454545454545453},
      {1638.3000000000002, 1301.3479469487902, 336.95205305121, 0.45454545454545453, 0.40909090909090906},
      {1301.3479469487902, 1033.6974174619006, 267.6505294868896, 0.40909090909090906, 0.36363636363636365},
      {1033.6974174619006, 731.8017290209227, 301.8956884409779, 0.36363636363636365, 0.3181818181818182},
      {731.8017290209227, 518.0759490653855, 213.72577995553718, 0.3181818181818182, 0.2727272727272727},
      {518.0759490653855, 366.7696841316511, 151.30626493373444, 0.2727272727272727, 0.2272727272727273},
      {366.7696841316511, 259.6530517209042, 107.11663241074689, 0.2272727272727273, 0.18181818181818182},
      {259.6530517209042, 130.13479469487902, 129.5182570260252, 0.18181818181818182, 0.13636363636363635},
      {130.13479469487902, 65.22189775177947, 64.91289694309955, 0.13636363636363635, 0.09090909090909094},
      {65.22189775177947, 32.68838250613514, 32.533515245644324, 0.09090909090909094, 0.045454545454545414},
      {32.68838250613514, 16.383, 16.305382506135143, 0.045454545454545414, 0},
  };
  for (const auto& f : fixed) rows.push_back(scaleTableEntry{f[0], f[1], f[2], f[3], f[4], kWideStep});
  return rows;
}

const std::vector<AudioDeviceMetering::scaleTableEntry>& AudioDeviceMetering::scaleInfoArray() {
  static const std::vector<scaleTableEntry> table = createScaleInfoArray();
  return table;
}

// Interpolates linearly in raw value inside one row. Raw 100 falls in the row from 130.13 to
// 65.22: 0.0909 + 34.78 / 64.91 * 0.0455 gives about 0.115. A value equal to a row's bottom is
// handled by the next row as its top, which yields the same position.
double AudioDeviceMetering::position(double raw) {
  const auto& table = scaleInfoArray();
  if (raw > table.front().topAbs) return 1.0;
  for (const auto& row : table)
    if (row.bottomAbs < raw) return row.bottomScale + (raw - row.bottomAbs) / row.deltaAbs * row.deltaScale;
  return 0.0;  // at or below -60 dB, and anything that is not a number
}

// ---------------------------------------------------------------------------
// Life and timer.

AudioDeviceMetering::AudioDeviceMetering(const std::shared_ptr<AudioObject>& device) : device(device) {}

AudioDeviceMetering::~AudioDeviceMetering() {
  if (meterTimer) CFRunLoopTimerInvalidate(meterTimer.get());
}

// The timer is set up in a later main queue block, since shared_from_this works only once
// make_shared has finished. The weak capture means an object dropped before then gets no timer.
// With metersEnabled false at this moment, no timer is queued.
std::shared_ptr<AudioDeviceMetering> AudioDeviceMetering::create(const std::shared_ptr<AudioObject>& device) {
  auto metering = std::make_shared<AudioDeviceMetering>(device);
  if (CoreAudioDevicesManager::metersEnabled) {
    std::weak_ptr<AudioDeviceMetering> weakMetering = metering;
    dispatch_async(dispatch_get_main_queue(), [weakMetering] {
      if (auto strong = weakMetering.lock()) strong->createTimer();
    });
  }
  return metering;
}

void AudioDeviceMetering::createTimer() {
  // Once a timer has been invalidated no new one is made, so setEnabled(true) after a completed
  // stop does not resume polling.
  if (meterTimer || _timerInvalidated) return;
  // The timer's handler keeps the metering alive until the timer is
  // invalidated, when the metering lets the timer go.
  auto self = shared_from_this();
  meterTimer = cf::CFPtr<CFRunLoopTimerRef>(CFRunLoopTimerCreateWithHandler(
      kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + kTimerInterval, kTimerInterval, 0, 0,
      [self](CFRunLoopTimerRef) { self->refreshMeters(); }));
  // The common modes keep the meters moving while the run loop is in a tracking mode, such as
  // during a mouse drag.
  if (meterTimer) CFRunLoopAddTimer(CFRunLoopGetMain(), meterTimer.get(), kCFRunLoopCommonModes);
}

void AudioDeviceMetering::invalidateTimer() {
  if (!meterTimer) return;
  _timerInvalidated = true;
  // Invalidating drops the handler's reference, which may be the last one; without this copy the
  // reset below could touch a destroyed object.
  auto keepAlive = shared_from_this();
  CFRunLoopTimerInvalidate(meterTimer.get());
  meterTimer.reset();
}

// The flag takes effect at once, while the timer is stopped in a main queue block. That queue runs
// in order, so the block queued by create() has already made its timer by then.
void AudioDeviceMetering::setEnabled(bool enabled) {
  _enabled = enabled;
  if (enabled) return;
  std::weak_ptr<AudioDeviceMetering> weakMetering = weak_from_this();
  dispatch_async(dispatch_get_main_queue(), [weakMetering] {
    if (auto strong = weakMetering.lock()) strong->invalidateTimer();
  });
}

// ---------------------------------------------------------------------------
// Refresh.

void AudioDeviceMetering::refreshMeters() {
  // Ticks can still arrive between setEnabled(false) and the queued invalidation.
  if (!_enabled) return;
  auto owner = device.lock();
  if (!owner) return;
  auto* target = dynamic_cast<AudioDeviceMeteringTarget*>(owner.get());
  if (!target) return;

  AudioObjectPropertyAddress address = owner->audioObjectPropertyAddress(kZelnarCustomProperty_MeterData);
  CFTypeRef reply = nullptr;
  UInt32 dataSize = sizeof(reply);
  OSStatus status = AudioObjectGetPropertyData(owner->audioObjectID(), &address, 0, nullptr, &dataSize, &reply);
  // Takes over the returned reference on success only, and stays in scope while the bytes of the
  // record are read.
  cf::CFPtr<CFTypeRef> envelope(status == 0 ? reply : nullptr);
  if (status != 0) return;
  auto data = static_cast<CFDataRef>(ModelEnvelope::EnvelopeValue(envelope.get(), CFDataGetTypeID()));
  if (!data) return;
  if (!applyMeterRecord(CFDataGetBytePtr(data), static_cast<std::size_t>(CFDataGetLength(data)), *target)) return;

  // The redraw runs after this tick and only for an accepted record. It looks up the block when it
  // runs, and a device gone by then is skipped.
  std::weak_ptr<AudioObject> weakDevice = owner;
  dispatch_async(dispatch_get_main_queue(), [weakDevice] {
    auto strong = weakDevice.lock();
    auto* redrawTarget = dynamic_cast<AudioDeviceMeteringTarget*>(strong.get());
    if (!redrawTarget) return;
    if (auto block = redrawTarget->meteringRefreshBlock()) block();
  });
}

// Splits the words after the header by position. With counts 2 and 0, an output section of 6 and
// 34 bytes there are 10 words: 0-1 inputs, 2-3 main out, 4-5 headphones, 6-7 output channels, 8-9
// the first mixer. Returns false, with no meter touched, for a record it rejects.
bool AudioDeviceMetering::applyMeterRecord(const UInt8* bytes, std::size_t length, AudioDeviceMeteringTarget& target) {
  if (!bytes || length < kHeaderSize) return false;
  const std::size_t inputCount = std::size_t{ReadUInt16(bytes)} + ReadUInt16(bytes + 2);
  const std::size_t outputSection = ReadUInt16(bytes + 4);
  const std::size_t wordCount = (length - kHeaderSize) / 2;
  // A record that does not hold every input and output word its counts
  // announce is read not at all: its words cannot be told apart. The mixer
  // pairs follow the output section, one per mixer of the unit, as far as
  // the bytes go.
  if (inputCount + outputSection > wordCount) return false;

  // Read once, so the whole pass either clears meters or feeds them; a clearing pass discards the
  // levels of its record.
  const bool clear = target.meteringClearFlag();
  auto feed = [&](const std::shared_ptr<AudioChannelMeterData>& meter, std::size_t index) {
    if (!meter || index >= wordCount) return;
    if (clear)
      meter->clearMeter();
    else
      meter->applyMeterWord(ReadUInt16(bytes + kHeaderSize + 2 * index));
  };
  // Word `first + side` of a pair, when it lies inside its section
  // (`sectionEnd`) and the group has that side.
  auto feedPair = [&](const std::optional<AudioDeviceMeteringTarget::MeterGroup>& group, std::size_t first,
                      std::size_t sectionEnd) {
    // The section end matters for short sections: with 3 output words the right headphone side is
    // skipped instead of taking the first mixer word.
    if (!group) return;
    for (std::size_t side = 0; side < 2; ++side)
      if (side < group->size() && first + side < sectionEnd) feed((*group)[side], first + side);
  };

  // Inputs: word i feeds the i-th channel that is not blank.
  std::size_t input = 0;
  for (const auto& channel : target.meteringInputChannels()) {
    // Blank channels use up no word, but a channel without a meter does, which keeps the later
    // channels aligned.
    if (channel.hardwareType == HardwareChannelType::isBlank) continue;
    if (input >= inputCount) break;
    feed(channel.meter, input++);
  }

  const std::size_t outputStart = inputCount;
  const std::size_t outputEnd = inputCount + outputSection;
  feedPair(target.meteringMainOut(), outputStart, outputEnd);
  feedPair(target.meteringHeadphones1(), outputStart + 2, outputEnd);
  auto outputs = target.meteringOutputChannels();
  // Written as j + 4 because outputSection - 4 would wrap around for a section shorter than 4.
  for (std::size_t j = 0; j + 4 < outputSection; ++j)
    if (j < outputs.size()) feed(outputs[j], outputStart + 4 + j);

  // Mixers: every left word first, then every right word.
  const std::size_t mixerStart = outputEnd;
  const int mixers = target.meteringNumberOfMixers();
  auto mixerGroups = target.meteringMixers();
  for (std::size_t side = 0; side < 2; ++side) {
    for (int m = 0; m < mixers; ++m) {
      // The two words of a mixer are adjacent: mixer 1 has its right word at mixerStart + 3. Words
      // past the end of the record are dropped by feed.
      const std::size_t index = mixerStart + 2 * static_cast<std::size_t>(m) + side;
      if (!mixerGroups || static_cast<std::size_t>(m) >= mixerGroups->size()) continue;
      const auto& pair = (*mixerGroups)[static_cast<std::size_t>(m)];
      if (side < pair.size()) feed(pair[side], index);
    }
  }

  // Reset only here, so a clear request survives a rejected record and is met by the next accepted
  // one.
  if (clear) target.setMeteringClearFlag(false);
  return true;
}
