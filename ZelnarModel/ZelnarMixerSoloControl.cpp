/*
 * Keeps one input's solo state as two bits backed by two hardware flags, and has soft mutes
 * re-evaluated when that state changes. Requests enter through setValue, which writes the flags
 * that differ and then rebuilds the state from what they show. Hardware changes enter through the
 * two update methods, which raise changeFromHardware so that the same setValue only stores and
 * notifies. A solo change reaches the mutes of the whole unit, while a solo-safe change from the
 * hardware reaches only this input's.
 */
#include "ZelnarMixerSoloControl.h"

#include "ZelnarModelSelectors.h"

namespace {

constexpr int kSoloBit = 1;
constexpr int kSafeBit = 2;

int Bits(soloState state) { return static_cast<int>(state); }
// The cast relies on the declaration order of soloState: soloed and safe give 1 | 2 = 3, which is
// soloSafeOn, and safe alone gives 2, soloSafeOff.
soloState StateOf(bool soloed, bool safe) {
  return static_cast<soloState>((soloed ? kSoloBit : 0) | (safe ? kSafeBit : 0));
}

}  // namespace

ZelnarMixerSoloControl::ZelnarMixerSoloControl(const std::shared_ptr<MixerControlChannel>& channel)
    : _channel(channel) {
  // Without a channel or device both flags stay null: value() is then absent and setValue only
  // notifies.
  if (!channel) return;
  if (auto device = channel->mixerControlDevice()) {
    const UInt32 element = channel->mixerControlElement();
    _solo = CoreAudioBoolProperty::create(device, kZelnarCustomProperty_MixerChannelSolo, element);
    _soloSafe =
        CoreAudioBoolProperty::create(device, kZelnarCustomProperty_MixerChannelSoloSafe, element);
  }
}

std::shared_ptr<ZelnarMixerSoloControl> ZelnarMixerSoloControl::create(
    const std::shared_ptr<MixerControlChannel>& channel) {
  auto control = std::make_shared<ZelnarMixerSoloControl>(channel);
  // Both reads run while intialHWUpdate is still set, so they take the state without re-evaluating
  // mutes during construction.
  control->updateSoloStateFromHardware();
  control->updateSoloSafeStateFromHardware();
  control->intialHWUpdate = false;
  // The callbacks hold the control weakly, so they neither keep it alive nor act once it is gone.
  std::weak_ptr<ZelnarMixerSoloControl> weakControl = control;
  if (control->_solo)
    control->_solo->inner()->addChangeNotificationForName("default", [weakControl] {
      if (auto strong = weakControl.lock()) strong->updateSoloStateFromHardware();
    });
  if (control->_soloSafe)
    control->_soloSafe->inner()->addChangeNotificationForName("default", [weakControl] {
      if (auto strong = weakControl.lock()) strong->updateSoloSafeStateFromHardware();
    });
  return control;
}

ZelnarMixerSoloControl::~ZelnarMixerSoloControl() {
  if (_solo) _solo->inner()->removeChangeNotificationsForName("default");
  if (_soloSafe) _soloSafe->inner()->removeChangeNotificationsForName("default");
}

std::optional<soloState> ZelnarMixerSoloControl::value() {
  // Only the solo flag decides whether there is a value; an unknown solo-safe flag does not make
  // it absent.
  if (!_solo || !_solo->value()) return std::nullopt;
  return _value;
}

void ZelnarMixerSoloControl::addChangeNotificationForName(const std::string& name, ChangeNotification notification) {
  _changeListeners.add(name, std::move(notification));
}

void ZelnarMixerSoloControl::notifyChangeListeners() { _changeListeners.notify(); }

void ZelnarMixerSoloControl::updateAllMutes() {
  auto channel = _channel.lock();
  if (!channel) return;
  auto deviceObject = channel->mixerControlDevice();
  // The cast yields null for a missing owner as well as for one without mixers, so both end here.
  if (auto* device = dynamic_cast<MixerControlDevice*>(deviceObject.get())) UpdateAllMuteStates(*device);
}

void ZelnarMixerSoloControl::updateOwnMutes() {
  auto channel = _channel.lock();
  if (!channel) return;
  for (const auto& mute : channel->mixerControlMutes())
    if (mute) mute->updateMuteStateForSoloChange();
}

void ZelnarMixerSoloControl::setValue(std::optional<soloState> newValue) {
  if (!newValue) return;
  // The value came from the flags, so writing it back is skipped; the calling update method
  // handles the mutes.
  if (changeFromHardware) {
    _value = *newValue;
    notifyChangeListeners();
    return;
  }
  if (*newValue == _value || !_solo || !_soloSafe) {
    notifyChangeListeners();
    return;
  }
  const soloState previous = _value;
  _value = *newValue;

  const bool soloBit = (Bits(*newValue) & kSoloBit) != 0;
  bool wrote = false;
  auto soloed = _solo->value();
  // An unknown flag is written too, since nothing shows that it already matches.
  if (!soloed || *soloed != soloBit) {
    _solo->setValue(soloBit);
    wrote = true;
  }
  const bool safeBit = (Bits(*newValue) & kSafeBit) != 0;
  auto safe = _soloSafe->value();
  if (safe && *safe == safeBit) {
    // Both flags already show the requested bits, so no mute update follows.
    if (!wrote) {
      notifyChangeListeners();
      return;
    }
  } else {
    _soloSafe->setValue(safeBit);
  }

  // A flag the hardware refused keeps the bit its cache shows (or, while
  // it was never read, the bit the state had), so no view shows a solo the
  // hardware does not have.
  auto soloNow = _solo->value();
  auto safeNow = _soloSafe->value();
  // For example, going from soloSafeOff to soloSafeOn with the solo write refused leaves the
  // caches at false and true, giving 0 | 2, soloSafeOff again.
  _value = StateOf(soloNow.value_or((Bits(previous) & kSoloBit) != 0),
                   safeNow.value_or((Bits(previous) & kSafeBit) != 0));

  // Runs only after _value is settled, so the mutes never re-evaluate against a refused bit.
  updateAllMutes();
  notifyChangeListeners();
}

void ZelnarMixerSoloControl::updateSoloStateFromHardware() {
  changeFromHardware = true;
  auto soloed = _solo ? _solo->value() : std::nullopt;
  // A solo flag not known counts for no mute, its own input's nor the
  // others': the mutes look again when it becomes known (or unknown),
  // even when the state it brings is the one the control holds.
  const bool knownChanged = soloed.has_value() != _soloKnown;
  _soloKnown = soloed.has_value();
  // The last state stays in _value for when the flag returns, although value() is absent
  // meanwhile.
  if (!soloed) {
    changeFromHardware = false;
    if (knownChanged && !intialHWUpdate) updateAllMutes();
    return;
  }
  // Only the solo bit moves: soloSafeOff (2) becomes soloSafeOn (3) when the flag is set.
  soloState next = _value;
  if (*soloed) {
    if (_value == soloState::soloSafeOff) next = soloState::soloSafeOn;
    if (_value == soloState::off) next = soloState::on;
  } else {
    if (_value == soloState::soloSafeOn) next = soloState::soloSafeOff;
    if (_value == soloState::on) next = soloState::off;
  }
  if (next == _value) {
    changeFromHardware = false;
    if (knownChanged && !intialHWUpdate) updateAllMutes();
    return;
  }
  setValue(next);
  changeFromHardware = false;
  if (!intialHWUpdate) updateAllMutes();
}

void ZelnarMixerSoloControl::updateSoloSafeStateFromHardware() {
  changeFromHardware = true;
  bool changed = false;
  // The condition tests whether the flag is known, so a known false still enters and clears the
  // safe bit.
  if (auto safe = _soloSafe ? _soloSafe->value() : std::nullopt) {
    soloState next = _value;
    if (*safe) {
      if (_value == soloState::on) next = soloState::soloSafeOn;
      if (_value == soloState::off) next = soloState::soloSafeOff;
    } else {
      if (_value == soloState::soloSafeOn) next = soloState::on;
      if (_value == soloState::soloSafeOff) next = soloState::off;
    }
    if (next != _value) {
      setValue(next);
      changed = true;
    }
  }
  changeFromHardware = false;
  // A solo-safe input is never soft-muted, and one no longer safe is while
  // another input is soloed: its mutes follow the change.
  if (changed && !intialHWUpdate) updateOwnMutes();
}
