/*
 * Keeps the mute state of one channel in one mixer, combining a hardware mute flag with the solos
 * of the other inputs. The state is on when the flag is set, soft-muted when it is clear but a
 * solo elsewhere silences the channel, and off otherwise. A control listens to its own flag only,
 * so a solo change has to be passed on through UpdateAllMuteStates. Callbacks are queued on the
 * main queue after the state has been updated.
 */
#include "ZelnarMixerMuteControl.h"

#include "ZelnarModelSelectors.h"
#include "dispatch/dispatch.h"

namespace {

constexpr UInt32 kMixerChannelMute = kZelnarCustomProperty_MixerChannelMute;

// Tests the lowest bit instead of comparing with off, so a state with an even value does not count
// as a solo.
bool IsSoloed(soloState state) { return (static_cast<int>(state) & 1) != 0; }

}  // namespace

// Must run once the new solo state can be read, since each mute asks the solos again.
void UpdateAllMuteStates(MixerControlDevice& device) {
  for (const auto& input : device.mixerControlInputChannels()) {
    if (!input) continue;
    for (const auto& mute : input->mixerControlMutes())
      if (mute) mute->updateMuteStateForSoloChange();
  }
}

// ---------------------------------------------------------------------------
// Change listeners.

void MixerControlChangeListeners::add(const std::string& name, std::function<void()> notification) {
  _changeListeners[name].push_back(std::move(notification));
}

void MixerControlChangeListeners::notify() const {
  for (const auto& [name, list] : _changeListeners)
    for (const auto& notification : list)
      if (notification) dispatch_async(dispatch_get_main_queue(), notification);
}

// ---------------------------------------------------------------------------
// Mute control.

ZelnarMixerMuteControl::ZelnarMixerMuteControl(const std::shared_ptr<MixerControlChannel>& channel, int mixerIndex)
    : _mixerIndex(mixerIndex), _channel(channel) {
  if (!channel) return;
  if (auto device = channel->mixerControlDevice()) {
    // Puts the mixer index into bits 16 to 19, above the channel's element: mixer 2 and element 5
    // give 0x20005.
    const UInt32 element =
        ((static_cast<UInt32>(mixerIndex) << 16) & 0xF0000u) | channel->mixerControlElement();
    _mute = CoreAudioBoolProperty::create(device, kMixerChannelMute, element);
  }
}

std::shared_ptr<ZelnarMixerMuteControl> ZelnarMixerMuteControl::create(
    const std::shared_ptr<MixerControlChannel>& channel, int mixerIndex) {
  auto control = std::make_shared<ZelnarMixerMuteControl>(channel, mixerIndex);
  // Settles the starting state before the callback is registered. The weak pointer for that
  // callback needs an owning shared_ptr, so this work cannot be done in the constructor.
  control->updateFromHardware();
  if (control->_mute) {
    std::weak_ptr<ZelnarMixerMuteControl> weakControl = control;
    control->_mute->inner()->addChangeNotificationForName("default", [weakControl] {
      if (auto strong = weakControl.lock()) strong->updateFromHardware();
    });
  }
  return control;
}

ZelnarMixerMuteControl::~ZelnarMixerMuteControl() {
  // The callback can no longer lock the control at this point, but its entry would stay in the
  // wrapper.
  if (_mute) _mute->inner()->removeChangeNotificationsForName("default");
}

std::optional<muteState> ZelnarMixerMuteControl::value() {
  // _muteState holds a state from the start, so it is reported only once the flag is known.
  if (!_mute || !_mute->value()) return std::nullopt;
  return _muteState;
}

void ZelnarMixerMuteControl::addChangeNotificationForName(const std::string& name, ChangeNotification notification) {
  _changeListeners.add(name, std::move(notification));
}

void ZelnarMixerMuteControl::notifyChangeListeners() { _changeListeners.notify(); }

bool ZelnarMixerMuteControl::writeMuteFlag(bool muted) {
  if (!_mute) return false;
  _mute->setValue(muted);
  // Reading back tells whether the write took: a different value or an absent one counts as
  // refused.
  return _mute->value() == muted;
}

void ZelnarMixerMuteControl::stateFromCachedFlag() {
  auto muted = _mute ? _mute->value() : std::nullopt;
  if (!muted) return;
  if (*muted)
    _muteState = muteState::on;
  else
    _muteState = mutedDueToASolo() ? muteState::softMuted : muteState::off;
}

void ZelnarMixerMuteControl::setValue(std::optional<muteState> newValue) {
  if (!newValue || *newValue == _muteState) return;
  switch (*newValue) {
    case muteState::off:
      if (!changeFromHardware && !writeMuteFlag(false)) {
        // Refused: show what the hardware still has.
        stateFromCachedFlag();
        break;
      }
      // Clearing the flag does not end a solo, so unmuting while another input is soloed leads to
      // softMuted, not off.
      _muteState = mutedDueToASolo() ? muteState::softMuted : muteState::off;
      break;
    case muteState::on:
      if (!changeFromHardware && !writeMuteFlag(true)) {
        stateFromCachedFlag();
        break;
      }
      _muteState = muteState::on;
      break;
    case muteState::softMuted:
      // An explicit mute outranks a solo, so on stays on. The flag is not written, as a soft mute
      // exists only in this state.
      if (_muteState == muteState::off) _muteState = muteState::softMuted;
      break;
  }
  notifyChangeListeners();
}

void ZelnarMixerMuteControl::updateFromHardware() {
  // While this is set, setValue and updateMuteStateForSoloChange skip writing the flag back to the
  // hardware.
  changeFromHardware = true;
  if (auto muted = _mute ? _mute->value() : std::nullopt) {
    // Not muted: off, or soft-muted while a solo silences the input. Asked
    // also of a state that is off already: a control made for a unit whose
    // settings hold a solo starts off, and only this tells it the solo.
    const muteState next =
        *muted ? muteState::on : (mutedDueToASolo() ? muteState::softMuted : muteState::off);
    if (next != _muteState) {
      _muteState = next;
      notifyChangeListeners();
    }
  }
  changeFromHardware = false;
}

void ZelnarMixerMuteControl::updateMuteStateForSoloChange() {
  switch (_muteState) {
    case muteState::on:
      return;
    case muteState::off:
      if (mutedDueToASolo()) {
        _muteState = muteState::softMuted;
        notifyChangeListeners();
      }
      return;
    case muteState::softMuted:
      if (mutedDueToASolo()) return;
      // The solo is over. The state becomes off only if the flag reads back as clear; otherwise it
      // follows the cached flag.
      if (!changeFromHardware && !writeMuteFlag(false)) {
        stateFromCachedFlag();
        notifyChangeListeners();
        return;
      }
      _muteState = muteState::off;
      notifyChangeListeners();
      return;
  }
}

bool ZelnarMixerMuteControl::mutedDueToASolo() {
  auto channel = _channel.lock();
  if (!channel || channel->mixerControlHardwareType() == HardwareChannelType::isMaster) return false;
  auto deviceObject = channel->mixerControlDevice();
  auto* device = dynamic_cast<MixerControlDevice*>(deviceObject.get());
  if (!device) return false;

  // Mixer 0 is never fed pre-fader. A flag that is missing (the list is
  // shorter, or empty before the device has mixers) or not read yet is not
  // known to be true.
  if (_mixerIndex > 0) {
    auto preFaders = device->mixerControlPreFaders();
    const auto index = static_cast<std::size_t>(_mixerIndex);
    // A mixer known to be fed pre-fader is exempt from being silenced by solos.
    if (index < preFaders.size() && preFaders[index] && preFaders[index]->value() == true) return false;
  }

  auto ownSolo = channel->mixerControlSolo();
  // An absent value also differs from off, so an own solo that is not read yet means not silenced,
  // just like an active one.
  if (!ownSolo || ownSolo->value() != soloState::off) return false;

  const UInt32 element = channel->mixerControlElement();
  for (const auto& other : device->mixerControlInputChannels()) {
    if (!other || other->mixerControlElement() == element) continue;
    auto solo = other->mixerControlSolo();
    auto state = solo ? solo->value() : std::nullopt;
    // With inputs 1 and 2 and only 2 soloed, input 1 ends here with true, while input 2 has
    // already left at its own solo. A solo not read yet counts as none.
    if (state && IsSoloed(*state)) return true;
  }
  return false;
}
