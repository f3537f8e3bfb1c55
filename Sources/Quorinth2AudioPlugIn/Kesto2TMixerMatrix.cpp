/*
 * Holds the state of the unit's mixers, one ZelnarMixerData per mixer, and keeps clients, the unit
 * and stored settings in step with it. Client property sets, packets from the unit and recalled
 * files all end in the same `_set...` methods, told apart by their change context. Each of those
 * checks its arguments and runs a step that compares old and new values, sends to the unit if the
 * context calls for it, stores the value and collects notices in an Outcome, which finish() turns
 * into a dirty flag and one batch of notifications. Linked pairs share the even channel's place on
 * the unit.
 */
#include "Kesto2TMixerMatrix.h"

#include <syslog.h>

#include <algorithm>
#include <cmath>

#include "Quorinth2AudioSystemEnvelope.h"
#include "ZelnarPropertySelectors.h"
#include "tolvierSharedUtilities.h"

namespace {

using Prop = _MarivaneIO2DeviceProperty;

// Level range in dB. With steps of 0.1 dB it maps to 0 to 660 on the unit; the 600 used in the
// conversions is this minimum times -10, so they must change together.
constexpr Float64 kMinimumLevel = -60.0;
constexpr Float64 kMaximumLevel = 6.0;
// Pan runs from -64 to 64 here and is sent with 64 added, so 0 to 128 on the unit, with the centre
// at 64.
constexpr Float64 kPanLimit = 64.0;
// The unit numbers inputs from 0 and software returns from 32, whatever the input count, while
// this class numbers returns directly after the inputs. hardwareChannel and
// mixerChannelForHardware translate between the two.
constexpr UInt32 kFirstReturnHardwareChannel = 32;
// Master level 0 uses this channel and master level 1 the next one; the single master mute uses
// this one.
constexpr UInt32 kMasterHardwareChannel = 40;
// Bits of a property element that name something other than a plain channel. Where both are set
// the master bit wins, as the decoding below tests it first.
constexpr UInt32 kSoftwareReturnDescriptor = 0x1000;
constexpr UInt32 kMasterDescriptor = 0x2000;

constexpr OSStatus kNope = kAudioHardwareIllegalOperationError;
constexpr OSStatus kUnop = kAudioHardwareUnsupportedOperationError;

// --- The property envelope -------------------------------------------------

bool ReadValueBytes(UInt32 dataSize, const void* data, void* value, UInt32 size) {
  // The property data is a pointer to a property list, not the value itself, which is why the size
  // must be that of a CFPropertyListRef. The value inside must also have exactly the expected
  // length, so a 4-byte number offered as a Float64 is refused.
  if (dataSize != sizeof(CFPropertyListRef) || data == nullptr) return false;
  const auto* envelope = static_cast<const CFPropertyListRef*>(data);
  if (*envelope == nullptr) return false;
  UInt32 length = 0;
  return readDataFromCFPropertyList(envelope, value, size, &length) && length == size;
}

bool ReadUInt32(UInt32 dataSize, const void* data, UInt32* out) { return ReadValueBytes(dataSize, data, out, 4); }
bool ReadFloat64(UInt32 dataSize, const void* data, Float64* out) { return ReadValueBytes(dataSize, data, out, 8); }

// Wraps raw bytes in a property list and hands it to the caller through outData. On success the
// reference belongs to the receiver and is not released here; on failure a partly made envelope is
// released and neither output is touched.
OSStatus WriteBytes(UInt32* outSize, void* outData, const void* bytes, UInt32 length) {
  CFPropertyListRef envelope = nullptr;
  if (!writeDataToCFPropertyList(&envelope, bytes, length)) {
    if (envelope != nullptr) CFRelease(envelope);
    return kAudioHardwareUnspecifiedError;
  }
  *static_cast<CFPropertyListRef*>(outData) = envelope;
  *outSize = sizeof(CFPropertyListRef);
  return 0;
}

OSStatus WriteUInt32(UInt32* outSize, void* outData, UInt32 value) { return WriteBytes(outSize, outData, &value, 4); }
OSStatus WriteFloat64(UInt32* outSize, void* outData, Float64 value) { return WriteBytes(outSize, outData, &value, 8); }

// Takes no ownership of `string`: the callers release their own reference after this returns,
// whether it succeeded or not. A null string is answered as an error.
OSStatus WriteString(UInt32* outSize, void* outData, CFStringRef string) {
  CFPropertyListRef envelope = nullptr;
  if (string == nullptr || !writeStringToCFPropertyList(&envelope, string)) return kAudioHardwareUnspecifiedError;
  *static_cast<CFPropertyListRef*>(outData) = envelope;
  *outSize = sizeof(CFPropertyListRef);
  return 0;
}

// A missing key is only reported. The recall carries on with the next key and the current values
// stay.
void LogMissing(const char* key, bool array) {
  if (array) {
    syslog(LOG_ERR, "Zelnar: [ERROR] %s not found in save/recall data, not changing values\n", key);
  } else {
    syslog(LOG_ERR, "Zelnar: [ERROR] %s not found in save/recall data, not changing value\n", key);
  }
}

}  // namespace

Kesto2TMixerMatrix::Kesto2TMixerMatrix(UInt32 mixerCount, UInt32 analogInputs, UInt32 otherInputs,
                                       UInt32 softwareReturns, ZelnarTBTAudioDevice* unit)
    : unit_(unit),
      mixerCount_(mixerCount),
      inputCount_(analogInputs + otherInputs),
      softwareReturnCount_(softwareReturns),
      analogInputCount_(analogInputs),
      otherInputCount_(otherInputs) {
  // The order matters: setDefaults indexes mixers_ by mixer number, so the data objects must exist
  // first. The array holds owning raw pointers, which the destructor deletes.
  mixers_.reserve(mixerCount_);
  for (UInt32 m = 0; m < mixerCount_; ++m) mixers_.push_back(new ZelnarMixerData(channelCount()));
  setDefaults();
  // Mixer m starts on return ID m + 1. IDs count output pairs, as the name property shows: ID 1
  // reads "Out 1-2" and ID 2 reads "Out 3-4".
  for (UInt32 m = 0; m < mixerCount_; ++m) mixers_[m]->setSoftwareReturnID(m + 1);
}

Kesto2TMixerMatrix::~Kesto2TMixerMatrix() {
  for (ZelnarMixerData* data : mixers_) delete data;
}

// Writes straight into the data objects, so nothing is sent to the unit and no client is notified.
// Mixer by mixer the data's own defaults come first and the exceptions below are laid over them,
// so that order must be kept.
void Kesto2TMixerMatrix::setDefaults() {
  const UInt32 n = channelCount();
  for (UInt32 m = 0; m < mixerCount_; ++m) {
    ZelnarMixerData* data = mixers_[m];
    data->setDefaults();
    // Digital inputs start hidden and linked in pairs.
    for (UInt32 c = analogInputCount_; c < inputCount_; ++c) {
      data->setVisible(c, false);
      data->setStereo(c, true);
    }
    // Software returns are linked; only returns 1-2 show.
    for (UInt32 c = inputCount_; c < n; ++c) {
      data->setStereo(c, true);
      data->setVisible(c, c - inputCount_ < 2);
    }
    // The effects send takes the signals after the faders and no
    // computer playback.
    if (m + 1 == mixerCount_) {
      data->setPreFader(false);
      for (UInt32 c = inputCount_; c < n; ++c) data->setLevel(c, kMinimumLevel);
    }
  }
}

// --- Helpers -----------------------------------------------------------------

Kesto2TCommand* Kesto2TMixerMatrix::command() {
  // Null when there is no unit or when its command object is of another class. The setters test
  // for this at the point of sending, so the stored state and the notices still change without a
  // unit to talk to.
  return unit_ != nullptr ? dynamic_cast<Kesto2TCommand*>(unit_->getCommand()) : nullptr;
}

// Builds the element by which clients address a channel: the channel counted from 1 in the low 12
// bits, with the mixer index added by the shared helper. Mixer channel 0 therefore has 1 in its
// low bits.
UInt32 Kesto2TMixerMatrix::channelElement(UInt32 mixer, UInt32 channel) {
  UInt32 element = (channel + 1) & 0xFFFu;
  tolvierSharedUtilitiesSetMixerIndex(mixer, &element);
  return element;
}

// Same layout with the master bit set: the second master level, index 1, is 0x2002 before the
// mixer index is added.
UInt32 Kesto2TMixerMatrix::masterElement(UInt32 mixer, UInt32 index) {
  UInt32 element = kMasterDescriptor | ((index + 1) & 0xFFFu);
  tolvierSharedUtilitiesSetMixerIndex(mixer, &element);
  return element;
}

// Only collects. Nothing reaches a client until finish() sends the whole list, so one change
// touching a pair or several mixers gives a single notification call.
void Kesto2TMixerMatrix::notice(Outcome& outcome, AudioObjectPropertySelector selector, UInt32 element) {
  outcome.notices.push_back({selector, kAudioObjectPropertyScopeGlobal, element});
}

// Closes one change: the dirty flag is updated first, then the collected notices go out together.
// An empty list makes no call, and without a unit both steps are skipped.
void Kesto2TMixerMatrix::finish(const Outcome& outcome) {
  if (unit_ == nullptr) return;
  updateDirtyFlag(outcome.context, outcome.changed);
  if (!outcome.notices.empty()) {
    unit_->_notifyPropertyChanges(unit_->getAudioObjectID(), outcome.notices.data(),
                                  static_cast<UInt32>(outcome.notices.size()));
  }
}

// Gives the unit's number for a channel. In a linked pair both channels fold onto the even one,
// because the unit keeps the pair's values there. With 16 inputs, return channel 17 maps to 33
// when unlinked and to 32 when linked. The answer depends on the current link flag, so code that
// changes a link has to mind whether it calls this before or after.
UInt32 Kesto2TMixerMatrix::hardwareChannel(UInt32 mixer, UInt32 channel) const {
  if (mixer < mixerCount_ && mixers_[mixer]->stereo(channel)) channel &= ~1u;
  return channel < inputCount_ ? channel : channel - inputCount_ + kFirstReturnHardwareChannel;
}

// The reverse mapping, without folding. Numbers from inputCount_ up to 31 belong to no channel and
// are refused. Numbers from 32 up are not bounded here; the setters check them. When
// channelCount() is inputCount_ + 8, hardware 40 and 41 come out as channelCount() and the one
// after it, which is how the fader setter addresses the two master levels.
bool Kesto2TMixerMatrix::mixerChannelForHardware(UInt32 hardware, UInt32* outChannel) const {
  if (hardware < kFirstReturnHardwareChannel) {
    if (hardware >= inputCount_) return false;
    *outChannel = hardware;
    return true;
  }
  *outChannel = hardware - kFirstReturnHardwareChannel + inputCount_;
  return true;
}

UInt16 Kesto2TMixerMatrix::faderHardwareValue(Float64 dB) {
  // Clamping first keeps the sum between 0 and 660, so the unsigned cast cannot wrap. A NaN would
  // survive the clamp, so it must be refused earlier, as _setMixerChannelFaderLevel does.
  const Float64 clamped = std::clamp(dB, kMinimumLevel, kMaximumLevel);
  // -60 dB gives 0, 0 dB gives 600 and 6 dB gives 660; -12.34 dB rounds to -123 and gives 477.
  return static_cast<UInt16>(std::lround(clamped * 10.0) + 600);
}

// Gate for packetFromHardwareArrived: a property handled in that method's final switch must be
// listed here too, or its packets are dropped before they reach it.
bool Kesto2TMixerMatrix::isMixerDeviceProperty(UInt8 deviceProperty) {
  switch (static_cast<Prop>(deviceProperty)) {
    case Prop::MixerChannelFaderLevel:
    case Prop::MixerChannelPan:
    case Prop::MixerChannelSolo:
    case Prop::MixerChannelMute:
    case Prop::MixerInputIsVisible:
    case Prop::MixerInputIsStereo:
    case Prop::MixerInputIsSoloSafe:
    case Prop::MixerInputIsPreFader:
      return true;
    default:
      return false;
  }
}

bool Kesto2TMixerMatrix::needToSetHardware(_eChangeContext context, bool changed) {
  // While sendUnchanged_ is set, an unchanged value counts as changed for this decision. It
  // affects sending only: the callers record their own `changed` in the Outcome, so the dirty flag
  // still follows real differences.
  return ZelnarTBTAudioDevice::needToSetHardware(context, changed || sendUnchanged_);
}

void Kesto2TMixerMatrix::updateDirtyFlag(_eChangeContext context, bool changed) {
  if (unit_ != nullptr) unit_->updateDirtyFlag(context, changed);
}

// --- Setters -------------------------------------------------------------------

template <typename T, typename Get, typename Set, typename Send>
void Kesto2TMixerMatrix::applyLinked(Outcome& o, ZelnarMixerData* data, UInt32 mixer, UInt32 channel, T value,
                                     AudioObjectPropertySelector selector, bool partnerNoticeFirst, Get get, Set set,
                                     Send send) {
  // Shared path for a value that a linked pair holds in common: compare, send, store, notify. One
  // packet serves both channels, since hardwareChannel folds the pair. Callers must have checked
  // mixer and channel already, because nothing is tested here. Notices are recorded even when the
  // value did not change.
  const UInt32 partner = partnerOf(channel);
  const bool linked = actsOnPair(o.context, data, channel);
  // The partner's value counts as well. If the two halves of a pair have drifted apart, setting
  // the channel to the value it already has still counts as a change and brings the partner back
  // in line.
  const bool changed = get(channel) != value || (linked && get(partner) != value);
  Kesto2TCommand* cmd = command();
  if (needToSetHardware(o.context, changed) && cmd != nullptr) send(cmd, hardwareChannel(mixer, channel));
  o.changed |= changed;
  set(channel, value);
  // The order of the two notices is the caller's choice: level and pan name the channel first,
  // solo, solo-safe and mute name the partner first.
  if (!partnerNoticeFirst) notice(o, selector, channelElement(mixer, channel));
  if (linked) {
    set(partner, value);
    notice(o, selector, channelElement(mixer, partner));
  }
  if (partnerNoticeFirst) notice(o, selector, channelElement(mixer, channel));
}

// Tells whether a set on `channel` also covers its partner. In a linked pair 4-5, a client's set
// on either channel writes both, a report from the unit for 4 writes both, and a report for 5
// writes 5 alone. The partner test covers a last channel that has none.
bool Kesto2TMixerMatrix::actsOnPair(_eChangeContext context, const ZelnarMixerData* data, UInt32 channel) const {
  if (!data->stereo(channel) || partnerOf(channel) >= channelCount()) return false;
  // The unit holds a linked pair's values on the pair's even channel: what
  // it reports of the odd one is what that channel held before the link
  // (a report of everything it holds brings it), and is that channel's own.
  return context != _eChangeContext::Hardware || (channel & 1u) == 0;
}

// Makes channel `to` match `from` after the unit reported a link. It works value by value, so
// clients hear only about those that really differed, and it sends nothing, as the unit already
// holds these values. The link flag itself is left to the caller.
void Kesto2TMixerMatrix::takePairValues(Outcome& o, UInt32 mixer, UInt32 from, UInt32 to) {
  ZelnarMixerData* data = mixers_[mixer];
  // Stores and announces one value, and only when it differs. The setter comes in as a callable so
  // that the level, pan and flag copies can share the same bookkeeping.
  const auto take = [&](bool differs, AudioObjectPropertySelector selector, auto&& set) {
    if (!differs) return;
    set();
    o.changed = true;
    notice(o, selector, channelElement(mixer, to));
  };
  take(data->level(to) != data->level(from), kZelnarCustomProperty_MixerChannelLevel,
       [&] { data->setLevel(to, data->level(from)); });
  take(data->pan(to) != data->pan(from), kZelnarCustomProperty_MixerChannelPan,
       [&] { data->setPan(to, data->pan(from)); });
  take(data->mute(to) != data->mute(from), kZelnarCustomProperty_MixerChannelMute,
       [&] { data->setMute(to, data->mute(from)); });
  take(data->visible(to) != data->visible(from), kZelnarCustomProperty_MixerChannelIsVisible,
       [&] { data->setVisible(to, data->visible(from)); });
  // Solo and solo-safe are unit-wide and kept in mixer 0's data, so the other mixers are finished
  // here.
  if (mixer != 0) return;
  take(data->solo(to) != data->solo(from), kZelnarCustomProperty_MixerChannelSolo,
       [&] { data->setSolo(to, data->solo(from)); });
  take(data->soloSafe(to) != data->soloSafe(from), kZelnarCustomProperty_MixerChannelSoloSafe,
       [&] { data->setSoloSafe(to, data->soloSafe(from)); });
}

// Sends the stored values of one channel without asking whether they changed; the decision to send
// is the caller's. The hardware number is taken once and folds for a linked channel, so an odd
// channel's values would land on the pair's even channel.
void Kesto2TMixerMatrix::sendChannelValues(Kesto2TCommand* cmd, UInt32 mixer, UInt32 channel) {
  const ZelnarMixerData* data = mixers_[mixer];
  const UInt32 hw = hardwareChannel(mixer, channel);
  cmd->setMixerChannelFaderLevel(mixer, hw, faderHardwareValue(data->level(channel)));
  // Centre 0 goes as 64, hard left -64 as 0 and hard right 64 as 128.
  cmd->setMixerChannelPan(mixer, hw, static_cast<UInt8>(static_cast<int>(64.0 + data->pan(channel))));
  cmd->setMixerChannelMute(mixer, hw, data->mute(channel));
  cmd->setMixerChannelIsVisible(mixer, hw, data->visible(channel));
  // The unit-wide flags go out once, with mixer 0, instead of being repeated for each mixer.
  if (mixer != 0) return;
  cmd->setMixerChannelSolo(0, hw, data->solo(channel));
  cmd->setMixerChannelSoloSafe(hw, data->soloSafe(channel));
}

// Brings the unit in line after a link changed. A linked pair needs one set of values; an unlinked
// one needs both, since each channel is on its own again. The stereo flags must already be updated
// when this runs, because hardwareChannel reads them, and the channel must have a partner.
void Kesto2TMixerMatrix::sendPairValues(Kesto2TCommand* cmd, UInt32 mixer, UInt32 channel, bool linked) {
  sendChannelValues(cmd, mixer, channel);
  if (!linked) sendChannelValues(cmd, mixer, partnerOf(channel));
}

Float64 Kesto2TMixerMatrix::steppedLevel(Float64 dB) {
  // Converts to the unit's step and back: -12.34 dB becomes 477 and returns as -12.3. The clamp
  // inside faderHardwareValue applies too, so 10 dB comes back as 6.
  return (static_cast<int>(faderHardwareValue(dB)) - 600) / 10.0;
}

Float64 Kesto2TMixerMatrix::steppedPan(Float64 pan) {
  // Adding 64 first makes the number non-negative for any allowed pan, so the truncation always
  // rounds down: 10.7 gives 10 and -10.7 gives -11. It matches the conversion used when sending.
  return static_cast<Float64>(static_cast<int>(64.0 + pan) - 64);
}

// Handles both ordinary channels and master levels. The caller must have ensured that dB is not
// NaN and that channel is below channelCount() + 2; the two numbers past the last channel stand
// for the master levels.
void Kesto2TMixerMatrix::applyFaderLevel(Outcome& o, UInt32 mixer, UInt32 channel, Float64 dB) {
  // The unit holds a level in its steps; the same value is kept here, so
  // what a client reads and what is stored is what the unit reports back.
  dB = steppedLevel(dB);
  ZelnarMixerData* data = mixers_[mixer];
  const UInt32 n = channelCount();
  if (channel < n) {
    applyLinked(
        o, data, mixer, channel, dB, kZelnarCustomProperty_MixerChannelLevel, false,
        [&](UInt32 c) { return data->level(c); }, [&](UInt32 c, Float64 v) { data->setLevel(c, v); },
        [&](Kesto2TCommand* cmd, UInt32 hw) { cmd->setMixerChannelFaderLevel(mixer, hw, faderHardwareValue(dB)); });
    return;
  }
  Kesto2TCommand* cmd = command();
  const UInt32 k = channel - n;  // 0 or 1: the master levels
  // The master levels are not treated as a linked pair: each is compared, sent and announced by
  // itself, so moving both takes two calls.
  const bool changed = data->masterLevel(k) != dB;
  if (needToSetHardware(o.context, changed) && cmd != nullptr) {
    cmd->setMixerChannelFaderLevel(mixer, kMasterHardwareChannel + k, faderHardwareValue(dB));
  }
  o.changed |= changed;
  data->setMasterLevel(k, dB);
  notice(o, kZelnarCustomProperty_MixerChannelLevel, masterElement(mixer, k));
}

bool Kesto2TMixerMatrix::_setMixerChannelFaderLevel(UInt32 mixer, UInt32 channel, _eChangeContext context, Float64 dB) {
  // The two extra channel numbers are the master levels. A level outside the range is not refused
  // but clamped in applyFaderLevel, whereas the pan setter refuses; only NaN fails here.
  if (mixer >= mixerCount_ || channel >= channelCount() + 2 || std::isnan(dB)) return false;
  change(context, [&](Outcome& o) { applyFaderLevel(o, mixer, channel, dB); });
  return true;
}

bool Kesto2TMixerMatrix::_setMixerChannelPan(UInt32 mixer, UInt32 channel, _eChangeContext context, Float64 pan) {
  if (mixer >= mixerCount_ || channel >= channelCount()) return false;
  if (!(pan >= -kPanLimit && pan <= kPanLimit)) return false;  // also refuses NaN
  // Reduced to the unit's whole steps before the comparison. Otherwise a client's 10.7 would
  // differ from the stored 10 on each repeat and count as a new change.
  pan = steppedPan(pan);
  change(context, [&](Outcome& o) {
    ZelnarMixerData* data = mixers_[mixer];
    applyLinked(
        o, data, mixer, channel, pan, kZelnarCustomProperty_MixerChannelPan, false,
        [&](UInt32 c) { return data->pan(c); }, [&](UInt32 c, Float64 v) { data->setPan(c, v); },
        [&](Kesto2TCommand* cmd, UInt32 hw) {
          cmd->setMixerChannelPan(mixer, hw, static_cast<UInt8>(static_cast<int>(64.0 + pan)));
        });
  });
  return true;
}

// One body for two flags: `safe` selects which flag is read and written, which property is
// announced and which command is sent. Both live in mixer 0's data, whatever mixer a client is
// looking at.
void Kesto2TMixerMatrix::applySolo(Outcome& o, UInt32 channel, bool on, bool safe) {
  ZelnarMixerData* data = mixers_[0];
  const AudioObjectPropertySelector selector =
      safe ? kZelnarCustomProperty_MixerChannelSoloSafe : kZelnarCustomProperty_MixerChannelSolo;
  applyLinked(
      o, data, 0, channel, on, selector, true, [&](UInt32 c) { return safe ? data->soloSafe(c) : data->solo(c); },
      [&](UInt32 c, bool v) { safe ? data->setSoloSafe(c, v) : data->setSolo(c, v); },
      [&](Kesto2TCommand* cmd, UInt32 hw) {
        if (safe) {
          cmd->setMixerChannelSoloSafe(hw, on);
        } else {
          cmd->setMixerChannelSolo(0, hw, on);
        }
      });
}

bool Kesto2TMixerMatrix::_setMixerChannelSolo(UInt32 mixer, UInt32 channel, bool on, _eChangeContext context) {
  // Solo is unit-wide: only mixer 0 acts on it.
  if (mixer != 0 || mixerCount_ == 0 || channel >= channelCount()) return false;
  change(context, [&](Outcome& o) { applySolo(o, channel, on, false); });
  return true;
}

bool Kesto2TMixerMatrix::_setMixerChannelSoloSafe(UInt32 mixer, UInt32 channel, bool on, _eChangeContext context) {
  if (mixer != 0 || mixerCount_ == 0 || channel >= channelCount()) return false;
  change(context, [&](Outcome& o) { applySolo(o, channel, on, true); });
  return true;
}

// Covers channel mutes only. The master mute has its own setter because it has no partner and uses
// a different element and a fixed hardware channel.
void Kesto2TMixerMatrix::applyMute(Outcome& o, UInt32 mixer, UInt32 channel, bool on) {
  ZelnarMixerData* data = mixers_[mixer];
  applyLinked(
      o, data, mixer, channel, on, kZelnarCustomProperty_MixerChannelMute, true,
      [&](UInt32 c) { return data->mute(c); }, [&](UInt32 c, bool v) { data->setMute(c, v); },
      [&](Kesto2TCommand* cmd, UInt32 hw) { cmd->setMixerChannelMute(mixer, hw, on); });
}

bool Kesto2TMixerMatrix::_setMixerChannelMute(UInt32 mixer, UInt32 channel, bool on, _eChangeContext context) {
  if (mixer >= mixerCount_ || channel >= channelCount()) return false;
  change(context, [&](Outcome& o) { applyMute(o, mixer, channel, on); });
  return true;
}

// One flag covers the whole mixer, though it has two master levels. It is therefore sent on
// hardware channel 40 only and announced on the first master element only.
bool Kesto2TMixerMatrix::_setMixerMasterMute(UInt32 mixer, bool on, _eChangeContext context) {
  if (mixer >= mixerCount_) return false;
  change(context, [&](Outcome& o) {
    ZelnarMixerData* data = mixers_[mixer];
    const bool changed = data->masterMute() != on;
    Kesto2TCommand* cmd = command();
    if (needToSetHardware(context, changed) && cmd != nullptr) {
      cmd->setMixerChannelMute(mixer, kMasterHardwareChannel, on);
    }
    o.changed = changed;
    data->setMasterMute(on);
    notice(o, kZelnarCustomProperty_MixerChannelMute, masterElement(mixer, 0));
  });
  return true;
}

// Visibility is set in every mixer at once, which is why there is no mixer argument. Each mixer is
// compared and sent separately, since their earlier states may differ.
bool Kesto2TMixerMatrix::_setMixerChannelIsVisible(UInt32 channel, bool on, _eChangeContext context) {
  const UInt32 n = channelCount();
  if (channel >= n || mixerCount_ == 0) return false;
  change(context, [&](Outcome& o) {
    Kesto2TCommand* cmd = command();
    const UInt32 partner = partnerOf(channel);
    for (UInt32 m = 0; m < mixerCount_; ++m) {
      ZelnarMixerData* data = mixers_[m];
      const bool stereo = actsOnPair(context, data, channel);
      const bool changed = data->visible(channel) != on || (stereo && data->visible(partner) != on);
      if (needToSetHardware(context, changed) && cmd != nullptr) {
        // The number is worked out for each mixer, because folding depends on that mixer's own
        // link flag.
        cmd->setMixerChannelIsVisible(m, hardwareChannel(m, channel), on);
      }
      o.changed |= changed;
      data->setVisible(channel, on);
      if (changed) {
        // Runs for mixer 0 only, where the unit-wide flags are kept, and only when the channel or
        // its linked partner actually goes from shown to hidden. Showing a channel again does not
        // bring its solo back.
        if (m == 0 && !on) {
          // A hidden input cannot stay soloed (nor keep solo-safe); its
          // linked partner is hidden with it and loses them too.
          for (UInt32 c : {channel, partner}) {
            // Skips the partner when the set does not act on the pair. The check comes before any
            // access because a last channel's partner number can lie beyond the data.
            if (c != channel && !stereo) continue;
            if (data->solo(c)) {
              data->setSolo(c, false);
              notice(o, kZelnarCustomProperty_MixerChannelSolo, channelElement(0, c));
            }
            if (data->soloSafe(c)) {
              data->setSoloSafe(c, false);
              notice(o, kZelnarCustomProperty_MixerChannelSoloSafe, channelElement(0, c));
            }
          }
        }
        if (stereo) {
          data->setVisible(partner, on);
          notice(o, kZelnarCustomProperty_MixerChannelIsVisible, channelElement(m, partner));
        }
      }
      // Announced for each mixer even when nothing changed there, unlike the partner's notice
      // above, which needs a change.
      notice(o, kZelnarCustomProperty_MixerChannelIsVisible, channelElement(m, channel));
    }
  });
  return true;
}

// Sets a link in all mixers. `copy` tells how the pair gets its values: with it, as for a client's
// set, the pair is centred and the partner takes this channel's settings; without it, as for
// reports and recalls, only the flags are set, apart from the odd channel taking the even one's
// values when the unit itself reports a link.
bool Kesto2TMixerMatrix::_setMixerChannelIsStereo(UInt32 channel, bool on, _eChangeContext context, bool copy) {
  const UInt32 n = channelCount();
  if (channel >= n || mixerCount_ == 0) return false;
  change(context, [&](Outcome& o) {
    Kesto2TCommand* cmd = command();
    const UInt32 partner = partnerOf(channel);
    const bool hasPartner = partner < n;
    const UInt32 even = channel & ~1u;
    // Built from the even channel directly instead of through hardwareChannel, which folds only
    // once the link flag is on. Linking through channel 5 while it is still unlinked would
    // otherwise address 5 instead of 4.
    const UInt32 hardware = even < inputCount_ ? even : even - inputCount_ + kFirstReturnHardwareChannel;
    for (UInt32 m = 0; m < mixerCount_; ++m) {
      ZelnarMixerData* data = mixers_[m];
      const bool changed = data->stereo(channel) != on || (hasPartner && data->stereo(partner) != on);
      // The link is sent before the pair's values, which follow at the end of this pass, so the
      // unit already treats the channels as linked or separate when those arrive.
      if (needToSetHardware(context, changed) && cmd != nullptr) cmd->setMixerChannelIsStereo(m, hardware, on);
      o.changed |= changed;
      notice(o, kZelnarCustomProperty_MixerChannelIsStereo, channelElement(m, channel));
      data->setStereo(channel, on);
      // A last channel without a partner keeps the flag, but there is no one to share values with,
      // so the rest is skipped.
      if (!hasPartner) continue;
      // A link belongs to the pair: both channels carry it, whoever set it
      // (the unit reports it on the pair's even channel only).
      if (!copy) {
        if (data->stereo(partner) != on) {
          data->setStereo(partner, on);
          notice(o, kZelnarCustomProperty_MixerChannelIsStereo, channelElement(m, partner));
        }
        // The unit reports a link on the pair's even channel, whose values
        // it holds for the pair: the odd channel takes them.
        if (on && context == _eChangeContext::Hardware && (channel & 1u) == 0) takePairValues(o, m, channel, partner);
        // A link recalled is given the pair's values, an unlink each
        // channel's: while the pair was linked the unit's odd channel kept
        // an older value of its own.
        if (needToSetHardware(context, changed) && cmd != nullptr) sendPairValues(cmd, m, channel, on);
        continue;
      }
      // The pair starts centred, with the channel's level, mute and
      // visibility (and, unit-wide, its solo and solo-safe).
      data->setStereo(partner, on);
      // This part runs for an unlink with `copy` too: both pans return to the centre and the
      // partner ends up with this channel's values.
      data->setPan(channel, 0.0);
      data->setPan(partner, 0.0);
      notice(o, kZelnarCustomProperty_MixerChannelPan, channelElement(m, channel));
      notice(o, kZelnarCustomProperty_MixerChannelPan, channelElement(m, partner));
      data->setLevel(partner, data->level(channel));
      notice(o, kZelnarCustomProperty_MixerChannelLevel, channelElement(m, partner));
      data->setMute(partner, data->mute(channel));
      notice(o, kZelnarCustomProperty_MixerChannelMute, channelElement(m, partner));
      // Copied in every mixer: a partner visible in mixer 0 only would answer differently per mixer.
      data->setVisible(partner, data->visible(channel));
      // The link flags of both channels are already set at this point, which the closing send
      // relies on: after linking it sends one set of values to the even hardware channel, after
      // unlinking one to each.
      if (m == 0) {
        data->setSolo(partner, data->solo(channel));
        data->setSoloSafe(partner, data->soloSafe(channel));
        notice(o, kZelnarCustomProperty_MixerChannelSolo, channelElement(0, partner));
      }
      notice(o, kZelnarCustomProperty_MixerChannelIsVisible, channelElement(m, partner));
      if (m == 0) notice(o, kZelnarCustomProperty_MixerChannelSoloSafe, channelElement(0, partner));
      notice(o, kZelnarCustomProperty_MixerChannelIsStereo, channelElement(m, partner));
      // The unit is given what the pair now holds: else it would go on
      // playing the pans and the even channel's values it had, and report
      // them as the pair's at the next start.
      if (needToSetHardware(context, true) && cmd != nullptr) sendPairValues(cmd, m, channel, on);
    }
  });
  return true;
}

// A property of the mixer as a whole, so the element in its notice carries only the mixer index,
// with neither a channel nor a master bit.
bool Kesto2TMixerMatrix::_setMixerIsPreFader(UInt32 mixer, bool on, _eChangeContext context) {
  if (mixer >= mixerCount_) return false;
  change(context, [&](Outcome& o) {
    ZelnarMixerData* data = mixers_[mixer];
    const bool changed = data->preFader() != on;
    Kesto2TCommand* cmd = command();
    if (needToSetHardware(context, changed) && cmd != nullptr) cmd->setMixerIsPreFader(mixer, on);
    o.changed = changed;
    data->setPreFader(on);
    UInt32 element = 0;
    tolvierSharedUtilitiesSetMixerIndex(mixer, &element);
    notice(o, kZelnarCustomProperty_MixerIsPreFader, element);
  });
  return true;
}

bool Kesto2TMixerMatrix::_setMixerChannelLabel(UInt32 channel, CFStringRef label, _eChangeContext context) {
  // The type is checked because CFStringRef is only a pointer type: any Core Foundation object
  // could arrive under it, and the data object expects a string.
  if (channel >= channelCount() || mixerCount_ == 0 || label == nullptr || CFGetTypeID(label) != CFStringGetTypeID()) {
    return false;
  }
  change(context, [&](Outcome& o) {
    ZelnarMixerData* data = mixers_[0];
    // Labels exist once for all mixers, in mixer 0's data, and this method sends none of them to
    // the unit. Unlike the other setters, an equal label gives no notice at all.
    if (!CFEqual(data->label(channel), label)) {
      data->setLabel(channel, label);
      o.changed = true;
      notice(o, kZelnarCustomProperty_MixerChannelLabel, channelElement(0, channel));
    }
  });
  return true;
}

void Kesto2TMixerMatrix::setDefaultInputLabels(_eChangeContext context) {
  for (UInt32 c = 0; c < channelCount(); ++c) _setMixerChannelLabel(c, CFSTR(""), context);
}

bool Kesto2TMixerMatrix::playbackIsStereo(UInt32 index) {
  // `index` counts from the first software return, so 0 is channel inputCount_. Mixer 0 can speak
  // for the rest because a link is set in all mixers together.
  return readMixer(0, false, [&](const ZelnarMixerData& d) {
    return index < softwareReturnCount_ && d.stereo(inputCount_ + index);
  });
}

// --- Reads -------------------------------------------------------------------

UInt32 Kesto2TMixerMatrix::getMixerSelection() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return mixerSelection_;
}

UInt32 Kesto2TMixerMatrix::getSoftwareReturnID(UInt32 mixer) {
  return readMixer(mixer, UInt32{0}, [](const ZelnarMixerData& d) { return d.softwareReturnID(); });
}

Float64 Kesto2TMixerMatrix::getLevel(UInt32 mixer, UInt32 channel) {
  return readMixer(mixer, 0.0, [&](const ZelnarMixerData& d) {
    const UInt32 n = channelCount();
    // Accepts the same numbering as the fader setter: channelCount() and the one after it read the
    // two master levels.
    return channel < n ? d.level(channel) : d.masterLevel(channel - n);
  });
}

Float64 Kesto2TMixerMatrix::getPan(UInt32 mixer, UInt32 channel) {
  return readMixer(mixer, 0.0, [&](const ZelnarMixerData& d) { return d.pan(channel); });
}

bool Kesto2TMixerMatrix::getMute(UInt32 mixer, UInt32 channel) {
  return readMixer(mixer, false, [&](const ZelnarMixerData& d) { return d.mute(channel); });
}

bool Kesto2TMixerMatrix::getMasterMute(UInt32 mixer) {
  return readMixer(mixer, false, [](const ZelnarMixerData& d) { return d.masterMute(); });
}

bool Kesto2TMixerMatrix::getSolo(UInt32 channel) {
  return readMixer(0, false, [&](const ZelnarMixerData& d) { return d.solo(channel); });
}

bool Kesto2TMixerMatrix::getSoloSafe(UInt32 channel) {
  return readMixer(0, false, [&](const ZelnarMixerData& d) { return d.soloSafe(channel); });
}

bool Kesto2TMixerMatrix::getVisible(UInt32 mixer, UInt32 channel) {
  return readMixer(mixer, false, [&](const ZelnarMixerData& d) { return d.visible(channel); });
}

bool Kesto2TMixerMatrix::getStereo(UInt32 mixer, UInt32 channel) {
  return readMixer(mixer, false, [&](const ZelnarMixerData& d) { return d.stereo(channel); });
}

bool Kesto2TMixerMatrix::getPreFader(UInt32 mixer) {
  return readMixer(mixer, false, [](const ZelnarMixerData& d) { return d.preFader(); });
}

// Returns a copy that the caller has to release, or null when there is no label. A copy is needed
// because the stored string may be replaced by the next label set.
CFStringRef Kesto2TMixerMatrix::copyLabel(UInt32 channel) {
  return readMixer(0, CFStringRef{nullptr}, [&](const ZelnarMixerData& d) -> CFStringRef {
    CFStringRef label = d.label(channel);
    return label != nullptr ? CFStringCreateCopy(kCFAllocatorDefault, label) : nullptr;
  });
}

// --- Custom properties -------------------------------------------------------

OSStatus Kesto2TMixerMatrix::_customPropertyGetPropertyData(AudioObjectID, pid_t,
                                                            const AudioObjectPropertyAddress* address,
                                                            UInt32 qualifierSize, const void* qualifier,
                                                            UInt32 dataSize, UInt32* outSize, void* outData) {
  // The answer is built in stages: decode the element, turn away foreign selectors, check the
  // client's buffer, answer what does not depend on a mixer, then take the lock and read the
  // addressed mixer.
  if (address == nullptr || outSize == nullptr) return kNope;
  UInt32 mixer = 0, descriptor = 0, channel = 0;
  bool noChannel = false;
  tolvierSharedUtilitiesDecodeMixerChannel(address->mElement, &mixer, &descriptor, &channel, &noChannel);
  const bool master = (descriptor & kMasterDescriptor) != 0;
  const bool softwareReturn = !master && (descriptor & kSoftwareReturnDescriptor) != 0;
  const UInt32 n = channelCount();
  const AudioObjectPropertySelector selector = address->mSelector;

  // Foreign selectors are turned away before the buffer check, so they get the unknown-property
  // error whatever size the client passed. A new readable property must be added both here and to
  // the code that answers it below.
  switch (selector) {
    case kZelnarCustomProperty_MixerID:
    case kZelnarCustomProperty_MixerChannelLevelRange:
    case kZelnarCustomProperty_MixerChannelLabel:
    case kZelnarCustomProperty_MixerChannelLevel:
    case kZelnarCustomProperty_MixerChannelPan:
    case kZelnarCustomProperty_MixerChannelMute:
    case kZelnarCustomProperty_MixerChannelSolo:
    case kZelnarCustomProperty_MixerChannelSoloSafe:
    case kZelnarCustomProperty_MixerChannelIsVisible:
    case kZelnarCustomProperty_MixerChannelIsStereo:
    case kZelnarCustomProperty_MixerIsPreFader:
    case kZelnarCustomProperty_MixerSoftwareReturnID:
    case kZelnarCustomProperty_MixerSoftwareReturnNameForID:
      break;
    default:
      return kAudioHardwareUnknownPropertyError;
  }
  if (dataSize != sizeof(CFPropertyListRef) || outData == nullptr) return kNope;

  // Answered before the mixer index is checked, as are the level range and the return name: none
  // of them belongs to one mixer.
  if (selector == kZelnarCustomProperty_MixerID) return WriteUInt32(outSize, outData, getMixerSelection());
  if (selector == kZelnarCustomProperty_MixerChannelLevelRange) {
    const Float64 range[2] = {kMinimumLevel, kMaximumLevel};
    return WriteBytes(outSize, outData, range, sizeof(range));
  }
  if (selector == kZelnarCustomProperty_MixerSoftwareReturnNameForID) {
    if (qualifierSize != sizeof(CFPropertyListRef) || qualifier == nullptr) return kNope;
    UInt32 id = 0;
    // An id that cannot be read is answered as success with no data rather than as an error.
    if (!ReadUInt32(qualifierSize, qualifier, &id)) {
      *outSize = 0;
      return 0;
    }
    // Each id names a pair of outputs: id 3 gives 2*3-1 and 2*3, so "Out 5-6". The id is not
    // checked against the number of outputs. Releasing the constant "None" has no effect, so one
    // CFRelease below serves both branches.
    CFStringRef name = id == 0 ? CFSTR("None")
                               : CFStringCreateWithFormat(kCFAllocatorDefault, nullptr, CFSTR("Out %d-%d"),
                                                          static_cast<int>(2 * id - 1), static_cast<int>(2 * id));
    const OSStatus status = WriteString(outSize, outData, name);
    CFRelease(name);
    return status;
  }
  if (mixer >= mixerCount_) return kUnop;

  // Held from here on, so the answer cannot mix states of a change in progress. It is a
  // unique_lock and not a lock_guard because the label case gives it up early.
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  ZelnarMixerData* data = mixers_[mixer];
  switch (selector) {
    case kZelnarCustomProperty_MixerChannelLabel: {
      if (noChannel || master || softwareReturn || channel >= n) return kUnop;
      // The copy is made under the lock and wrapped after it is released. From then on the string
      // belongs to this call, so a label set by another thread cannot pull it away.
      CFStringRef label = CFStringCreateCopy(kCFAllocatorDefault, mixers_[0]->label(channel));
      lock.unlock();
      const OSStatus status = WriteString(outSize, outData, label);
      if (label != nullptr) CFRelease(label);
      return status;
    }
    case kZelnarCustomProperty_MixerChannelLevel:
      // For a master element the decoded channel picks one of the two master levels, so only 0 and
      // 1 are valid.
      if (master) return channel < 2 ? WriteFloat64(outSize, outData, data->masterLevel(channel)) : kUnop;
      if (softwareReturn)
        return channel < 2 ? WriteFloat64(outSize, outData, data->softwareReturnLevel(channel)) : kUnop;
      if (noChannel || channel >= n) return kUnop;
      return WriteFloat64(outSize, outData, data->level(channel));
    case kZelnarCustomProperty_MixerChannelPan:
      if (noChannel || master || softwareReturn || channel >= n) return kUnop;
      return WriteFloat64(outSize, outData, data->pan(channel));
    case kZelnarCustomProperty_MixerChannelMute:
      // Any master channel number gives the same answer, since a mixer has one master mute.
      if (master) return WriteUInt32(outSize, outData, data->masterMute());
      if (softwareReturn) return WriteUInt32(outSize, outData, data->softwareReturnMute());
      if (noChannel || channel >= n) return kUnop;
      return WriteUInt32(outSize, outData, data->mute(channel));
    case kZelnarCustomProperty_MixerChannelSolo:
      if (master) return kUnop;
      if (softwareReturn) return WriteUInt32(outSize, outData, data->softwareReturnSolo());
      // Without a channel in the element the flag of channel 0 answers.
      if (channel >= n) return kUnop;
      return WriteUInt32(outSize, outData, data->solo(channel));
    case kZelnarCustomProperty_MixerChannelSoloSafe:
      if (noChannel || master || softwareReturn || channel >= n) return kUnop;
      return WriteUInt32(outSize, outData, data->soloSafe(channel));
    case kZelnarCustomProperty_MixerChannelIsVisible:
      if (noChannel || master || channel >= n) return kUnop;
      return WriteUInt32(outSize, outData, data->visible(channel));
    case kZelnarCustomProperty_MixerChannelIsStereo:
      if (noChannel || master || channel >= n) return kUnop;
      return WriteUInt32(outSize, outData, data->stereo(channel));
    case kZelnarCustomProperty_MixerIsPreFader:
      return WriteUInt32(outSize, outData, data->preFader());
    case kZelnarCustomProperty_MixerSoftwareReturnID:
      return WriteUInt32(outSize, outData, data->softwareReturnID());
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

OSStatus Kesto2TMixerMatrix::_customPropertySetPropertyData(AudioObjectID, pid_t,
                                                            const AudioObjectPropertyAddress* address, UInt32,
                                                            const void*, UInt32 dataSize, const void* data) {
  if (address == nullptr) return kNope;
  const AudioObjectPropertySelector selector = address->mSelector;
  switch (selector) {
    case kZelnarCustomProperty_MixerID:
    case kZelnarCustomProperty_MixerChannelLabel:
    case kZelnarCustomProperty_MixerChannelLevel:
    case kZelnarCustomProperty_MixerChannelPan:
    case kZelnarCustomProperty_MixerChannelMute:
    case kZelnarCustomProperty_MixerChannelSolo:
    case kZelnarCustomProperty_MixerChannelSoloSafe:
    case kZelnarCustomProperty_MixerChannelIsVisible:
    case kZelnarCustomProperty_MixerChannelIsStereo:
    case kZelnarCustomProperty_MixerIsPreFader:
      break;
    // Selectors that can only be read, such as the level range, end here too: setting them is
    // accepted and changes nothing.
    default:
      return 0;  // not a setting of the mixers
  }
  if (dataSize != sizeof(CFPropertyListRef) || data == nullptr) return kNope;

  UInt32 mixer = 0, descriptor = 0, channel = 0;
  bool noChannel = false;
  tolvierSharedUtilitiesDecodeMixerChannel(address->mElement, &mixer, &descriptor, &channel, &noChannel);
  const bool master = (descriptor & kMasterDescriptor) != 0;
  const bool softwareReturn = !master && (descriptor & kSoftwareReturnDescriptor) != 0;
  const UInt32 n = channelCount();
  // Marks what follows as a client's request, which is what lets the setters tell it from a report
  // of the unit or a recall.
  const _eChangeContext context = _eChangeContext::AppSet;

  if (selector == kZelnarCustomProperty_MixerID) {
    UInt32 value = 0;
    if (!ReadUInt32(dataSize, data, &value)) return kNope;
    // Only element 0 changes the selection. With another element the value must still be readable,
    // but it is then ignored and the call succeeds.
    if (address->mElement == 0) {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      mixerSelection_ = value;
    }
    return 0;
  }

  if (selector == kZelnarCustomProperty_MixerChannelLabel) {
    CFStringRef label = nullptr;
    const auto* envelope = static_cast<const CFPropertyListRef*>(data);
    // Reading creates a string that this call owns, so each exit after this point has to release
    // it.
    if (*envelope == nullptr || !readStringFromCFPropertyList(envelope, &label) || label == nullptr) {
      return kAudioHardwareBadObjectError;
    }
    // Checked before anything is stored, so text that could not be saved later never becomes a
    // label.
    if (!q2envelope::IsStorableText(label)) {
      CFRelease(label);
      return kAudioHardwareIllegalOperationError;
    }
    OSStatus status = 0;
    // Sets a status instead of returning, so that the single release below covers the refusals as
    // well as the success.
    if (mixer >= mixerCount_ || noChannel || master || softwareReturn || channel >= n) {
      status = kUnop;
    } else if (!_setMixerChannelLabel(channel, label, context)) {
      status = kNope;
    }
    CFRelease(label);
    return status;
  }

  if (mixer >= mixerCount_) return kUnop;
  // The channels a set acts on: the one channel, or with no channel in the
  // element `all` of them.
  auto targets = [&](UInt32 all, std::vector<UInt32>* out) -> bool {
    out->clear();
    if (noChannel) {
      for (UInt32 c = 0; c < all; ++c) out->push_back(c);
      return true;
    }
    if (channel >= n) return false;
    out->push_back(channel);
    return true;
  };
  // Level and pan with no channel in the element act on the first pair.
  auto pairOrChannel = [&](std::vector<UInt32>* out) -> bool {
    if (noChannel) {
      *out = {0, 1};
      return true;
    }
    if (channel >= n) return false;
    *out = {channel};
    return true;
  };
  std::vector<UInt32> channels;

  switch (selector) {
    case kZelnarCustomProperty_MixerChannelLevel: {
      Float64 dB = 0.0;
      if (!ReadFloat64(dataSize, data, &dB) || std::isnan(dB)) return kNope;
      if (master) {
        // The two master levels follow the inputs and returns.
        if (!noChannel && channel >= 2) return kUnop;
        // Without a channel both master levels are set; with one, only that one. The numbers n and
        // n + 1 are those by which the fader setter knows the masters.
        channels = noChannel ? std::vector<UInt32>{n, n + 1} : std::vector<UInt32>{n + channel};
      } else if (softwareReturn) {
        // Channel inputCount_ is the first software return, directly after the inputs; a set
        // through the software return element acts on it, as it does for mute and solo below.
        channels = {inputCount_};
      } else if (!pairOrChannel(&channels)) {
        return kUnop;
      }
      // With no channel in the element this sets channels 0 and 1 in turn. If they are linked, the
      // first pass already writes both and the second finds no change.
      for (UInt32 c : channels) _setMixerChannelFaderLevel(mixer, c, context, dB);
      return 0;
    }
    case kZelnarCustomProperty_MixerChannelPan: {
      if (master || softwareReturn) return kUnop;
      Float64 pan = 0.0;
      if (!ReadFloat64(dataSize, data, &pan)) return kNope;
      // The setter makes the same test, but its result is not looked at here, so the check is
      // repeated to give the client an error.
      if (!(pan >= -kPanLimit && pan <= kPanLimit)) return kNope;
      if (!pairOrChannel(&channels)) return kUnop;
      for (UInt32 c : channels) _setMixerChannelPan(mixer, c, context, pan);
      return 0;
    }
    case kZelnarCustomProperty_MixerChannelMute: {
      UInt32 value = 0;
      if (!ReadUInt32(dataSize, data, &value)) return kNope;
      // Comes before the channel lists, because the one master mute needs neither a channel number
      // nor a range check.
      if (master) {
        _setMixerMasterMute(mixer, value != 0, context);
        return 0;
      }
      if (softwareReturn) {
        channels = {inputCount_};
      } else if (!targets(n, &channels)) {
        return kUnop;
      }
      for (UInt32 c : channels) _setMixerChannelMute(mixer, c, value != 0, context);
      return 0;
    }
    case kZelnarCustomProperty_MixerChannelSolo:
    case kZelnarCustomProperty_MixerChannelSoloSafe: {
      const bool safe = selector == kZelnarCustomProperty_MixerChannelSoloSafe;
      // Solo can be set through the software return element but solo-safe cannot, matching what
      // the read side answers for each.
      if (master || (safe && softwareReturn)) return kUnop;
      UInt32 value = 0;
      if (!ReadUInt32(dataSize, data, &value)) return kNope;
      if (softwareReturn) {
        channels = {inputCount_};
      } else if (!targets(n, &channels)) {
        return kUnop;
      }
      // Only mixer 0's element reaches the unit-wide solo; through another
      // mixer the set is accepted and changes nothing.
      for (UInt32 c : channels) {
        if (safe) {
          _setMixerChannelSoloSafe(mixer, c, value != 0, context);
        } else {
          _setMixerChannelSolo(mixer, c, value != 0, context);
        }
      }
      return 0;
    }
    case kZelnarCustomProperty_MixerChannelIsVisible:
    case kZelnarCustomProperty_MixerChannelIsStereo: {
      if (master) return kUnop;
      UInt32 value = 0;
      if (!ReadUInt32(dataSize, data, &value)) return kNope;
      if (!targets(n, &channels)) return kUnop;
      // With no channel given this walks through all channels, so both halves of a pair come up.
      // For a link, channel 0 first passes its values to 1; when 1 has its turn it copies the same
      // values back, so the lower channel's settings win.
      for (UInt32 c : channels) {
        if (selector == kZelnarCustomProperty_MixerChannelIsVisible) {
          _setMixerChannelIsVisible(c, value != 0, context);
        } else {
          // Passing true asks for the copying behaviour: the pair takes the values of the channel
          // the client addressed. Reports and recalls pass false.
          _setMixerChannelIsStereo(c, value != 0, context, true);
        }
      }
      return 0;
    }
    case kZelnarCustomProperty_MixerIsPreFader: {
      UInt32 value = 0;
      if (!ReadUInt32(dataSize, data, &value)) return kNope;
      _setMixerIsPreFader(mixer, value != 0, context);
      return 0;
    }
    default:
      return 0;
  }
}

// --- Packets from the unit ---------------------------------------------------

bool Kesto2TMixerMatrix::packetFromHardwareArrived(const _Quorinth2DriverCommandPacket* packet) {
  // Returns true on every path, also for packets that are dropped. The length is checked up front
  // because data[0] is read for every property.
  if (packet == nullptr || packet->dataLength == 0 || packet->dataLength > kQuorinth2MaxPacketDataLength) return true;
  const _eChangeContext context = _eChangeContext::Hardware;
  const UInt8 d0 = packet->data[0];
  const UInt32 hardware = packet->index1;
  const UInt32 mixer = packet->index2;
  const Prop property = static_cast<Prop>(packet->deviceProperty);

  if (property == Prop::MixerInputIsPreFader) {
    // Here index1 carries the mixer, not a channel, mirroring how setMixerIsPreFader sends it.
    // This must be handled before index1 is translated as a hardware channel.
    _setMixerIsPreFader(packet->index1, d0 != 0, context);
    return true;
  }
  // Taken out before the translation as well: hardware channel 40 would otherwise come out as
  // inputCount_ + 8 and be treated as an ordinary channel's mute.
  if (property == Prop::MixerChannelMute && hardware == kMasterHardwareChannel) {
    _setMixerMasterMute(mixer, d0 != 0, context);
    return true;
  }
  UInt32 channel = 0;
  if (!isMixerDeviceProperty(packet->deviceProperty) || !mixerChannelForHardware(hardware, &channel)) return true;

  switch (property) {
    case Prop::MixerChannelFaderLevel: {
      // The level is the one value that needs two bytes; a shorter packet is dropped rather than
      // read past its valid data.
      if (packet->dataLength < 2) break;
      const UInt32 value = (UInt32(packet->data[0]) << 8) | packet->data[1];
      // Reverses faderHardwareValue: bytes 0x01, 0xDD are 477 and give -12.3 dB. The clamp handles
      // numbers above 660, which the 16-bit field could also carry.
      const Float64 dB = std::clamp((static_cast<int>(value) - 600) / 10.0, kMinimumLevel, kMaximumLevel);
      _setMixerChannelFaderLevel(mixer, channel, context, dB);
      break;
    }
    case Prop::MixerChannelPan:
      // 64 is the centre. A byte above 128 gives a pan beyond 64, which the setter refuses, so
      // such a report changes nothing.
      _setMixerChannelPan(mixer, channel, context, static_cast<Float64>(d0) - 64.0);
      break;
    case Prop::MixerChannelSolo:
      // The mixer index of the packet is ignored for solo and solo-safe, since the state is kept
      // for the whole unit in mixer 0.
      _setMixerChannelSolo(0, channel, d0 != 0, context);
      break;
    case Prop::MixerInputIsSoloSafe:
      _setMixerChannelSoloSafe(0, channel, d0 != 0, context);
      break;
    case Prop::MixerChannelMute:
      _setMixerChannelMute(mixer, channel, d0 != 0, context);
      break;
    case Prop::MixerInputIsVisible:
      // A report for one mixer is applied to all of them, as visibility and links are kept alike
      // in every mixer.
      _setMixerChannelIsVisible(channel, d0 != 0, context);
      break;
    case Prop::MixerInputIsStereo:
      // False leaves this channel's reported pan and level alone; the odd channel then takes the
      // even one's values instead of both being centred.
      _setMixerChannelIsStereo(channel, d0 != 0, context, false);
      break;
    default:
      break;
  }
  return true;
}

// --- Store and recall ------------------------------------------------------------

CFDictionaryRef Kesto2TMixerMatrix::storeCreate() {
  // Builds the dictionary that the caller must release. The mixers are stored in index order, and
  // that position is all that identifies them: recall() gives entry m to mixer m.
  CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, mixerCount_, &kCFTypeArrayCallBacks);
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (ZelnarMixerData* data : mixers_) {
      CFDictionaryRef mixer = data->storeCreate();
      CFArrayAppendValue(array, mixer);
      // The array keeps its own reference, so the one from the create call is given up here.
      CFRelease(mixer);
    }
  }
  CFMutableDictionaryRef dictionary = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(dictionary, CFSTR("Mixers"), array);
  CFRelease(array);
  return dictionary;
}

void Kesto2TMixerMatrix::recall(CFArrayRef mixers, _eChangeContext context) {
  if (mixers == nullptr || CFGetTypeID(mixers) != CFArrayGetTypeID() || mixerCount_ == 0) return;
  // Bounds the positions that dictionaryAt may be asked for, since it does not check its index: 0
  // is used only after the empty case has returned, and the loop below stays under this count.
  const CFIndex stored = CFArrayGetCount(mixers);
  if (stored == 0) return;
  const UInt32 n = channelCount();

  auto dictionaryAt = [&](CFIndex index) -> CFDictionaryRef {
    CFTypeRef value = CFArrayGetValueAtIndex(mixers, index);
    if (value == nullptr || CFGetTypeID(value) != CFDictionaryGetTypeID()) return nullptr;
    return static_cast<CFDictionaryRef>(value);
  };
  CFDictionaryRef first = dictionaryAt(0);
  // The first entry carries the labels and the unit-wide flags, so without it the whole recall is
  // given up, even if later entries are usable.
  if (first == nullptr) {
    LogMissing("Mixers", true);
    return;
  }

  std::vector<CFStringRef> labels;
  // Labels come before the context check, so they are recalled for any context, while the values
  // below are limited to two. An empty slot in the list leaves that channel's label unchanged.
  if (ZelnarMixerReadStringArray(first, kMixerKeyChannelLabels, n, &labels)) {
    for (UInt32 c = 0; c < n; ++c) {
      if (labels[c] != nullptr) _setMixerChannelLabel(c, labels[c], context);
    }
  } else {
    LogMissing(kMixerKeyChannelLabels, true);
  }
  // The values: a snapshot's, or a record's shown as the unit's own until
  // the unit reports them (nothing of it is sent).
  if (context != _eChangeContext::SnapshotFileRecall && context != _eChangeContext::Hardware) return;

  std::vector<bool> flags;
  if (ZelnarMixerReadBoolArray(first, kMixerKeySoloChannels, n, &flags)) {
    for (UInt32 c = 0; c < n; ++c) _setMixerChannelSolo(0, c, flags[c], context);
  } else {
    LogMissing(kMixerKeySoloChannels, true);
  }
  if (ZelnarMixerReadBoolArray(first, kMixerKeySoloSafeChannels, n, &flags)) {
    for (UInt32 c = 0; c < n; ++c) _setMixerChannelSoloSafe(0, c, flags[c], context);
  } else {
    LogMissing(kMixerKeySoloSafeChannels, true);
  }
  // Links are restored before the per-mixer values further down: the link flags decide which
  // hardware channel a value goes to and which odd channels are skipped. The values sent along
  // with a link here are those held so far, and the recalled ones then replace them.
  if (ZelnarMixerReadBoolArray(first, kMixerKeyStereoChannels, n, &flags)) {
    // One link per pair, as the unit holds it: the even channel's flag.
    // A file with a pair half linked comes back whole.
    for (UInt32 c = 0; c < n; c += 2) _setMixerChannelIsStereo(c, flags[c], context, false);
  } else {
    LogMissing(kMixerKeyStereoChannels, true);
  }
  // Visibility follows solo, so a channel that becomes hidden here also loses a solo or solo-safe
  // recalled just before.
  if (ZelnarMixerReadBoolArray(first, kMixerKeyVisibleChannels, n, &flags)) {
    for (UInt32 c = 0; c < n; ++c) _setMixerChannelIsVisible(c, flags[c], context);
  } else {
    LogMissing(kMixerKeyVisibleChannels, true);
  }

  // Handles files with a different number of mixers: with 3 stored and 5 present, mixers 3 and 4
  // keep their values, and surplus stored entries are ignored.
  const UInt32 count = static_cast<UInt32>(std::min<CFIndex>(stored, mixerCount_));
  std::vector<Float64> values;
  // A linked pair takes its values from its even channel, as the unit
  // holds them: the odd channel's own values (what the unit reported of it,
  // kept from before the link) would otherwise be given to the whole pair
  // after the even channel's, or, as a record shown until the unit reports
  // (nothing sent), be shown on the odd channel.
  const auto pairsOdd = [&](UInt32 m, UInt32 c) { return (c & 1u) != 0 && mixers_[m]->stereo(c); };
  for (UInt32 m = 0; m < count; ++m) {
    CFDictionaryRef settings = dictionaryAt(m);
    // An unusable entry skips only its own mixer. The index still advances, so later entries keep
    // their places.
    if (settings == nullptr) {
      LogMissing("Mixers", true);
      continue;
    }
    if (ZelnarMixerReadBoolArray(settings, kMixerKeyMuteChannels, n, &flags)) {
      for (UInt32 c = 0; c < n; ++c) {
        if (!pairsOdd(m, c)) _setMixerChannelMute(m, c, flags[c], context);
      }
    } else {
      LogMissing(kMixerKeyMuteChannels, true);
    }
    if (ZelnarMixerReadFloatArray(settings, kMixerKeyChannelLevels, n, &values)) {
      for (UInt32 c = 0; c < n; ++c) {
        if (!pairsOdd(m, c)) _setMixerChannelFaderLevel(m, c, context, values[c]);
      }
    } else {
      LogMissing(kMixerKeyChannelLevels, true);
    }
    if (ZelnarMixerReadFloatArray(settings, kMixerKeyChannelPans, n, &values)) {
      for (UInt32 c = 0; c < n; ++c) {
        if (!pairsOdd(m, c)) _setMixerChannelPan(m, c, context, values[c]);
      }
    } else {
      LogMissing(kMixerKeyChannelPans, true);
    }
    bool flag = false;
    // Single flags have no channel, so the pair rule does not apply and one call per mixer is
    // enough.
    if (ZelnarMixerReadBool(settings, kMixerKeyIsPreFader, &flag)) {
      _setMixerIsPreFader(m, flag, context);
    } else {
      LogMissing(kMixerKeyIsPreFader, false);
    }
    if (ZelnarMixerReadBool(settings, kMixerKeyMasterMute, &flag)) {
      _setMixerMasterMute(m, flag, context);
    } else {
      LogMissing(kMixerKeyMasterMute, false);
    }
    if (ZelnarMixerReadFloatArray(settings, kMixerKeyMasterLevels, 2, &values)) {
      // The two stored master levels go through the ordinary fader setter under the channel
      // numbers n and n + 1. They are not a linked pair, so both are always applied.
      for (UInt32 k = 0; k < 2; ++k) _setMixerChannelFaderLevel(m, n + k, context, values[k]);
    } else {
      LogMissing(kMixerKeyMasterLevels, true);
    }
  }
}
