// The unit's monitor outputs (main speaker output and headphone output:
// attenuation, mute, dim, sum-to-mono), the output the computer's volume
// keys drive, and the main output mode with its speaker sets.

#include <cmath>

#include "Kesto2TAudioDevice.h"
#include "Quorinth2AudioSystem.h"
#include "ZelnarPropertySelectors.h"

namespace {

using Ctx = _eChangeContext;

constexpr UInt32 kBit22 = 1u << 22;
constexpr AudioObjectPropertyScope kGlobal = kAudioObjectPropertyScopeGlobal;
constexpr AudioObjectPropertyScope kOutputScope = kAudioObjectPropertyScopeOutput;

// The channel count of the routed main block of a mode; 0 where the mode
// routes no block.
UInt32 MainBlockWidth(UInt32 mode) {
  switch (mode) {
    case 2:
      return 4;
    case 3:
    case 4:
      return 6;
    case 5:
      return 8;
    case 6:
      return 10;
    case 7:
      return 12;
    default:
      return 0;
  }
}

bool IsMultichannelMode(UInt32 mode) { return mode >= 4 && mode <= 7; }

}  // namespace

void Kesto2TAudioDevice::notifyGlobal(FourCharCode selector, UInt32 element) {
  _notifyPropertyChange(audioObjectID_, {selector, kGlobal, element});
}

void Kesto2TAudioDevice::notifyScoped(FourCharCode selector, AudioObjectPropertyScope scope, UInt32 element) {
  _notifyPropertyChange(audioObjectID_, {selector, scope, element});
}

// Elements of the monitor properties: 1 the main output, 2 the headphone.
void Kesto2TAudioDevice::notifyMonitor(FourCharCode selector, UInt32 output, bool withBit22) {
  const UInt32 element = output == kMonitorMain ? 1 : 2;
  const AudioObjectPropertyAddress addresses[2] = {{selector, kGlobal, element},
                                                   {selector, kGlobal, element | kBit22}};
  _notifyPropertyChanges(audioObjectID_, addresses, withBit22 ? 2 : 1);
}

// ---------------------------------------------------------------------------
// Monitor outputs

bool Kesto2TAudioDevice::_setOutputAttenuation(UInt32 output, UInt32 value, int, _eChangeContext context) {
  // A level beyond 64 never reaches the unit: kept, it would be reported as
  // a change the unit never made.
  if (output > 1 || value > kMaximumAttenuation) return false;
  if (output == kMonitorMain && mainOutMode_ == 0) {
    // The main output has no level of its own in Line mode; the unit's
    // report is kept for when the mode changes.
    if (context == Ctx::Hardware) attenuation_[output] = value;
    return false;
  }
  const UInt32 old = attenuation_[output];
  const bool changed = old != value;
  bool muteChanged = false;
  if (changed) {
    attenuation_[output] = value;
    muteChanged = !mute_[output] && (old == kMaximumAttenuation || value == kMaximumAttenuation);
  }
  notifyMonitor(kZelnarCustomProperty_OutputLevel, output, true);
  if ((changed || sendUnchanged_) && context != Ctx::Hardware) command_.setOutputAttenuation(output, value);
  if (output == keyboardVolumeOutput_) _notifyCoreAudioMasterVolumeChange();
  if (muteChanged) {
    notifyMonitor(kZelnarCustomProperty_OutputMute, output, true);
    _notifyCoreAudioMasterMuteChange();
  }
  updateDirtyFlag(context, changed);
  return true;
}

bool Kesto2TAudioDevice::_setOutputMute(UInt32 output, bool on, int, _eChangeContext context) {
  if (output > 1) return false;
  const bool changed = mute_[output] != on;
  mute_[output] = on;
  // The mute goes out even unchanged: the unit's own mute may differ. While
  // a snapshot recall holds the outputs muted it goes out with the recall's
  // last step instead (the recall clears the hold before it reads the kept
  // mute or sets its own).
  if (context != Ctx::Hardware && !outputsHeldMuted_) command_.setOutputMute(output, on);
  if (output == keyboardVolumeOutput_) _notifyCoreAudioMasterMuteChange();
  notifyMonitor(kZelnarCustomProperty_OutputMute, output, true);
  updateDirtyFlag(context, changed);
  return true;
}

bool Kesto2TAudioDevice::_setOutputFlag(std::atomic<bool> (&flags)[2], UInt32 output, bool on, _eChangeContext context,
                                        OutputFlagSender send, FourCharCode selector) {
  if (output > 1) return false;
  const bool changed = flags[output] != on;
  flags[output] = on;
  if ((changed || sendUnchanged_) && context != Ctx::Hardware) (command_.*send)(output, on);
  notifyMonitor(selector, output, false);
  updateDirtyFlag(context, changed);
  return true;
}

bool Kesto2TAudioDevice::_setOutputDim(UInt32 output, bool on, int, _eChangeContext context) {
  return _setOutputFlag(dim_, output, on, context, &Kesto2TCommand::setOutputDim, kZelnarCustomProperty_OutputDim);
}

bool Kesto2TAudioDevice::_setOutputSumToMono(UInt32 output, bool on, int, _eChangeContext context) {
  return _setOutputFlag(sumToMono_, output, on, context, &Kesto2TCommand::setOutputSumToMono, kZelnarCustomProperty_OutputSumToMono);
}

bool Kesto2TAudioDevice::_getOutputMuteState(UInt32 output, bool* outMuted) const {
  if (output > 1 || outMuted == nullptr) return false;
  *outMuted = mute_[output] || attenuation_[output] == kMaximumAttenuation;
  return true;
}

bool Kesto2TAudioDevice::liftRecallMutes() {
  StateLock lock(this);
  if (!outputsHeldMuted_) return false;
  const std::uint32_t undelivered = command_.undeliveredPackets();
  for (UInt32 output : {kMonitorHeadphone, kMonitorMain}) command_.setOutputMute(output, mute_[output]);
  // Pulled out before its end was heard, the unit never got them and keeps
  // the recall's mutes: its kept state is owed to it when it is back.
  if (command_.undeliveredPackets() == undelivered) return false;
  changesNotSent_ = true;
  return true;
}

void Kesto2TAudioDevice::dimForTalkback(bool on) {
  // A unit in its bootloader plays nothing and keeps its record: talkback
  // leaves it alone (back with its firmware, it is dimmed as a unit that
  // returns while talkback is on).
  if (arrivedInBootloader()) return;
  if (on) {
    if (dim_[kMonitorMain]) return;
    dimmedForTalkback_ = true;
    command_.setOutputDim(kMonitorMain, true);
  } else {
    // A full report asked for while talkback dimmed the unit and not yet
    // complete shows talkback's dim: its main dim is not the user's.
    if (dimmedForTalkback_.exchange(false) && reportOwed_) talkbackDimInOwedReport_ = true;
    const std::uint32_t undelivered = command_.undeliveredPackets();
    if (!dim_[kMonitorMain]) command_.setOutputDim(kMonitorMain, false);
    // Gone before its end was heard, the unit keeps talkback's dim: its
    // record is owed to it when it is back.
    if (command_.undeliveredPackets() != undelivered) changesNotSent_ = true;
  }
  notifyMonitor(kZelnarCustomProperty_OutputDim, kMonitorMain, false);
  // The record says whether the unit holds talkback's dim (see
  // createSettingsDictionary): stored soon, it is there for a start after
  // the server's end that lifted nothing. Talkback is no change of the
  // user's settings: a store already on its way keeps its time, so a value
  // a client set just before is not held back.
  if (Quorinth2AudioSystem* system = getSystem()) system->StartPersistentStorageTimerUnlessPending();
}

bool Kesto2TAudioDevice::endTalkbackDimWhileAway() {
  if (!dimmedForTalkback_.exchange(false)) return false;
  changesNotSent_ = true;
  if (Quorinth2AudioSystem* system = getSystem()) system->StartPersistentStorageTimerUnlessPending();
  return true;
}

void Kesto2TAudioDevice::dimForTalkbackOnReturn(bool keptMainDim) {
  dim_[kMonitorMain] = keptMainDim;
  dimForTalkback(true);
}

bool Kesto2TAudioDevice::_setKeyboardVolumeControl(UInt32 output, _eChangeContext context) {
  const bool changed = output != keyboardVolumeOutput_;
  if (changed) {
    keyboardVolumeOutput_ = output;
    if (context != Ctx::Hardware) command_.setKeyboardVolumeControl(output);
    _notifyCoreAudioMasterVolumeChange();
    _notifyCoreAudioMasterMuteChange();
  }
  notifyGlobal(kZelnarCustomProperty_MonitorOutputID, 0);
  updateDirtyFlag(context, changed);
  return true;
}

// ---------------------------------------------------------------------------
// The host's volume keys act on the keyboard-volume output.

OSStatus Kesto2TAudioDevice::getCoreAudioVolumeDecibel(Float32* outDecibels) {
  const UInt32 output = keyboardVolumeOutput_;
  if (output > 1) return kAudioHardwareUnsupportedOperationError;
  if (output == kMonitorMain && mainOutMode_ == 0) return kAudioHardwareUnspecifiedError;
  if (outDecibels == nullptr) return kAudioHardwareIllegalOperationError;
  *outDecibels = -static_cast<Float32>(attenuation_[output]);
  return 0;
}

OSStatus Kesto2TAudioDevice::setCoreAudioVolumeDecibel(Float32 decibels) {
  const double attenuation = std::trunc(-static_cast<double>(decibels));
  if (!(attenuation >= 0.0 && attenuation <= kMaximumAttenuation)) return kAudioHardwareUnsupportedOperationError;
  // The system's volume is a client's setting of this unit like its own
  // property: it passes the same gate.
  StateLock lock(this);
  if (const OSStatus refused = settingRefused(); refused != 0) return refused;
  const std::uint32_t undelivered = command_.undeliveredPackets();
  if (!_setOutputAttenuation(keyboardVolumeOutput_, static_cast<UInt32>(attenuation), 0, Ctx::AppSet))
    return kAudioHardwareUnsupportedOperationError;
  settingTaken(undelivered);
  return 0;
}

OSStatus Kesto2TAudioDevice::getCoreAudioMute(UInt32* outMute) {
  bool muted = false;
  if (outMute == nullptr || !_getOutputMuteState(keyboardVolumeOutput_, &muted))
    return kAudioHardwareUnknownPropertyError;
  *outMute = muted ? 1 : 0;
  return 0;
}

OSStatus Kesto2TAudioDevice::setCoreAudioMute(UInt32 mute) {
  StateLock lock(this);
  if (const OSStatus refused = settingRefused(); refused != 0) return refused;
  const std::uint32_t undelivered = command_.undeliveredPackets();
  if (!_setOutputMute(keyboardVolumeOutput_, mute != 0, 0, Ctx::AppSet)) return kAudioHardwareUnknownPropertyError;
  settingTaken(undelivered);
  return 0;
}

// ---------------------------------------------------------------------------
// Main output mode and speaker sets

UInt32 Kesto2TAudioDevice::mainOutputModeCount() {
  if (!unitIsMaster()) return 1;
  const UInt32 analog = numberOfAnalogOnIOModules(false);
  if (analog >= 12) return 8;
  if (analog >= 10) return 7;
  if (analog >= 8) return 6;
  if (analog >= 6) return 5;
  if (analog >= 4) return 3;
  if (analog >= 2) return 2;
  return 0;
}

bool Kesto2TAudioDevice::_setMainOutputMode(UInt32 mode, _eChangeContext context) {
  const UInt32 old = mainOutMode_;
  const bool changed = mode != old;
  if (!changed && context != Ctx::ConfigurationChange) {
    if (sendUnchanged_ && context != Ctx::Hardware && context != Ctx::AppSet) command_.setMainOutputMode(mode);
    return true;
  }

  // 1. The width of the routed main block, then the mode itself.
  UInt32 width = 0;
  if (IsMultichannelMode(mode)) {
    width = MainBlockWidth(mode);
  } else if (old >= 2 && old <= 7) {
    width = MainBlockWidth(old);
  }
  mainOutMode_ = mode;
  // The mode a unit arriving reports with its state, after its record gave
  // it its routing, is the mode it held when that routing was laid out.
  const bool held = context == Ctx::Hardware && routingRecalled_ && !settingsReported_;
  if (context == Ctx::Hardware) {
    if (delegate_ != nullptr && !held) delegate_->updateRoutingForSpeakerModeChange();
  } else if (context != Ctx::AppSet) {
    command_.setMainOutputMode(mode);
  }

  // 2. A user's or the unit's change routes the main block afresh.
  if (context == Ctx::AppSet || (context == Ctx::Hardware && !held)) {
    mainUsesAlternate_ = false;
    notifyGlobal(kZelnarCustomProperty_MiscDeviceSettings, 7);
    _setOutputSourceID(kRouteMain, 0, 0, context, false);
    for (UInt32 k = 1; k < width / 2; ++k) _setOutputSourceID(kRouteFirstPair + k, k, 0, context, false);
    alternateMainSource_ = 1;
    notifyScoped(kZelnarCustomProperty_OutputSourceID, kOutputScope, kRouteMainAlt);
    notifyScoped(kZelnarCustomProperty_OutputSourceID, kOutputScope, kRouteMain);
    notifyScoped(kZelnarCustomProperty_OutputSourceIDList, kOutputScope, kRouteMainAlt);
    notifyScoped(kZelnarCustomProperty_OutputSourceIDList, kOutputScope, kRouteMain);
    if (headphoneFollowsMain_) _setOutputSourceID(kRouteHP1, mainSource_, 0, context, false);
    if (context == Ctx::AppSet) command_.setMainOutputMode(mode);
  }

  // 3. Speaker-set modes start on the first set.
  if (mode == 2 || mode == 3) _setActiveSpeakerSet(1, 0, context);

  // 4. Everything that reads differently in the new mode.
  notifyGlobal(kZelnarCustomProperty_MiscDeviceSettings, 3);
  notifyGlobal(kZelnarCustomProperty_MiscDeviceSettings, 2);
  notifyGlobal(kZelnarCustomProperty_GUIComponentDisable, 0);
  _notifyCoreAudioMasterVolumeChange();
  _notifyCoreAudioMasterMuteChange();
  for (FourCharCode selector : {kZelnarCustomProperty_OutputLevel, kZelnarCustomProperty_OutputDim, kZelnarCustomProperty_OutputSumToMono, kZelnarCustomProperty_OutputMute}) {
    notifyGlobal(selector, 1);
  }
  if (IsMultichannelMode(old) != IsMultichannelMode(mode)) {
    notifyGlobal(kZelnarCustomProperty_MiscDeviceSettings, 7);
    notifyScoped(kZelnarCustomProperty_OutputSourceID, kOutputScope, kRouteMain);
    notifyScoped(kZelnarCustomProperty_OutputSourceID, kOutputScope, kRouteMainAlt);
  }
  notifyGlobal(kZelnarCustomProperty_MiscDeviceSettings, 2);

  // 5.
  notifyGlobal(kZelnarCustomProperty_OutputSettingID, 1);
  updateDirtyFlag(context, changed);
  return true;
}

bool Kesto2TAudioDevice::_setActiveSpeakerSet(UInt32 set, int, _eChangeContext context) {
  // A mask of the three sets (1, 2, 4); the unit is sent its low byte.
  const bool changed = set != activeSpeakerSet_;
  if (changed) {
    activeSpeakerSet_ = set;
    if (context != Ctx::Hardware) command_.setActiveSpeakerSet(static_cast<UInt8>(set));
  }
  notifyGlobal(kZelnarCustomProperty_MiscDeviceSettings, 3);
  updateDirtyFlag(context, changed);
  return true;
}
