// What the remote's programmable controls and navigation keys do: output,
// speaker-set and device actions, and input, meter, talkback and navigation
// actions. A request without a valid target writes nothing and flashes the
// LEDs instead.

#include "RemoteControlManager.h"
#include "ZelnarSharedConstants.h"
#include "ui/NSWorkspace.h"

// --- monitor switches --------------------------------------------------------------

std::shared_ptr<CoreAudioValueProperty<UInt32>> RemoteControlManager::SwitchWrapper(MonitorControl& output,
                                                                                    Switch which) {
  switch (which) {
    case Switch::Mute: return output._Mute();
    case Switch::Dim: return output._Dim();
    case Switch::Sum: return output._Sum();
  }
  return nullptr;
}

void RemoteControlManager::SetSwitch(MonitorControl& output, Switch which, bool on) {
  switch (which) {
    case Switch::Mute: output.setMute(on); break;
    case Switch::Dim: output.setDim(on); break;
    case Switch::Sum: output.setSumToMono(on); break;
  }
}

// The result starts as true and only a present value of 0 makes it false, so with nothing readable
// groupToggle switches off. With headphones at 1 and Main at 0 it is true without Main and false
// with it. The LEDs of the group toggles use the same test, so a lit one means the next press
// switches off.
bool RemoteControlManager::allOn(Switch which, bool withMain) {
  bool all = true;
  for (const auto& device : audioDeviceList) {
    const std::shared_ptr<MonitorControl> outputs[] = {device->hp1Monitor(), device->hp2Monitor(),
                                                       withMain ? device->mainOut() : nullptr};
    for (const auto& output : outputs) {
      auto wrapper = output ? SwitchWrapper(*output, which) : nullptr;
      if (auto v = wrapper ? wrapper->value() : std::nullopt) all = all && *v != 0;
    }
  }
  return all;
}

// Works on the first unit's Main, whichever unit is active. The unit list must not be empty, which
// dataReceived checks before it runs a control.
void RemoteControlManager::singleToggle(Switch which) {
  auto main = audioDeviceList.front()->mainOut();
  auto v = SwitchWrapper(*main, which)->value();
  if (!v) return errorState();
  SetSwitch(*main, which, *v == 0);
}

void RemoteControlManager::groupToggle(Switch which, bool withMain) {
  // The new state is chosen once, before the first write, so mixed outputs end up alike:
  // headphones at 1 and 0 both go on, and the next press turns both off. Testing inside the loop
  // would see values already changed.
  const bool on = !allOn(which, withMain);
  for (std::size_t i = 0; i < audioDeviceList.size(); ++i) {
    const auto& device = audioDeviceList[i];
    SetSwitch(*device->hp1Monitor(), which, on);
    // The channel counts are kept for two units, so the index test has to come before the lookup.
    if (i < 2 && headphoneChannelCount[i] >= 2) SetSwitch(*device->hp2Monitor(), which, on);
    if (withMain) SetSwitch(*device->mainOut(), which, on);
  }
}

void RemoteControlManager::toggleMuteSpeakers() { singleToggle(Switch::Mute); }
void RemoteControlManager::toggleDimSpeakers() { singleToggle(Switch::Dim); }
void RemoteControlManager::toggleSumToMonoSpeakers() { singleToggle(Switch::Sum); }
void RemoteControlManager::toggleMuteHeadphones() { groupToggle(Switch::Mute, false); }
void RemoteControlManager::toggleDimHeadphones() { groupToggle(Switch::Dim, false); }
void RemoteControlManager::toggleSumToMonoHeadphones() { groupToggle(Switch::Sum, false); }
void RemoteControlManager::togglemuteAllOutputs() { groupToggle(Switch::Mute, true); }
void RemoteControlManager::toggleDimAllOutputs() { groupToggle(Switch::Dim, true); }
void RemoteControlManager::toggleSumToMonoAll() { groupToggle(Switch::Sum, true); }

void RemoteControlManager::muteAllOutputs() {
  for (const auto& device : audioDeviceList) {
    device->hp1Monitor()->setMute(true);
    // A second headphone output counts as present when its level can be read; the channel counts
    // are not consulted here, so units beyond the second are covered too.
    if (auto hp2 = device->hp2Monitor(); hp2->_Level()->value()) hp2->setMute(true);
    if (auto main = device->mainOut(); main->_Mute()->value()) main->setMute(true);
  }
}

void RemoteControlManager::setHPMute(bool mute) {
  for (std::size_t i = 0; i < audioDeviceList.size(); ++i) {
    audioDeviceList[i]->hp1Monitor()->setMute(mute);
    if (i < 2 && headphoneChannelCount[i] >= 2) audioDeviceList[i]->hp2Monitor()->setMute(mute);
  }
}

// Main's mute value decides the direction: at 1 Main opens and the headphones go mute, at 0 the
// reverse. Both branches unmute before they mute, so the swap passes through both open rather than
// both silent. Where Main has no mute value, the control acts as a plain headphone toggle.
void RemoteControlManager::toggleMuteEitherSpeakerHeadphones() {
  auto main = audioDeviceList.front()->mainOut();
  auto muted = main->_Mute()->value();
  if (!muted) return toggleMuteHeadphones();
  if (*muted != 0) {
    main->setMute(false);
    setHPMute(true);
  } else {
    setHPMute(false);
    main->setMute(true);
  }
}

// --- the active unit, speaker sets, reference level, main source ----------------

void RemoteControlManager::toggleDevice() {
  const Int n = static_cast<Int>(audioDeviceList.size());
  if (n <= 1) return errorState();
  activeDevice = (activeDevice + 1) % n;
  updateControlFocus();
  updateLEDStatus();
}

void RemoteControlManager::toggleSpeakerSet() {
  const auto& first = audioDeviceList.front();
  auto set = first->speakerSet();
  auto raw = set->speakerSetSelections()->value();
  // The raw value holds one bit per speaker set: 1 for main, 2 for alt1, 4 for alt2. With no bit
  // set, or a value above 7, there is no set to go on from.
  if (!raw || *raw < 1 || *raw > 7) return errorState();
  switch (*raw) {
    // From alt1 the next step depends on the main output mode: with mode ID 3 the presses go 1, 2,
    // 4 and back to 1, with ID 2 they return straight to main. With another or an unreadable mode
    // nothing is written.
    case 2: {
      auto mode = first->mainOutMode()->currentID();
      if (mode == 2u) set->setValue(SpeakerSet::main);
      if (mode == 3u) set->setValue(SpeakerSet::alt2);
      break;
    }
    case 4: set->setValue(SpeakerSet::main); break;
    case 1: set->setValue(SpeakerSet::alt1); break;
    default: break;  // more than one set selected
  }
}

void RemoteControlManager::setSpeakerSet(Int which) {
  const auto& first = audioDeviceList.front();
  auto set = first->speakerSet();
  auto raw = set->speakerSetSelections()->value();
  if (!raw || *raw < 1 || *raw > 7) return errorState();
  if (which == 1) return set->setValue(SpeakerSet::main);
  if (which == 2) return set->setValue(SpeakerSet::alt1);
  // An unreadable mode still lets alt2 through; a known mode other than 3 falls through to the
  // flash, as does a number outside 1 to 3.
  if (which == 3) {
    auto mode = first->mainOutMode()->currentID();
    if (!mode || *mode == 3) return set->setValue(SpeakerSet::alt2);
  }
  errorState();
}

void RemoteControlManager::setReferenceLevel() {
  const auto& first = audioDeviceList.front();
  auto main = first->mainOut();
  if (!main->_Level()->value()) return;
  auto reference = first->remoteReferenceLevel();
  auto r = reference ? reference->value() : std::nullopt;
  if (!r) return;
  // setValue takes the level as a negative number, while the reference is an attenuation: 20 is
  // written as -20.0. The cast comes before the minus, so the negation happens in floating point
  // and an unsigned value cannot wrap.
  main->setValue(-static_cast<Float64>(*r));
}

void RemoteControlManager::toggleSpeakerSource() {
  auto alt = audioDeviceList.front()->mainOut()->useAltSource();
  auto v = alt ? alt->value() : std::nullopt;
  if (!v) return;
  alt->setValue(!*v);
}

// --- the focused input --------------------------------------------------------------

std::shared_ptr<AudioInputChannel> RemoteControlManager::focusedInput() const {
  const Int u = activeDevice;
  if (u < 0 || u >= 2) return nullptr;
  const Int s = channelSelection[static_cast<std::size_t>(u)];
  // Selection numbers run on from the inputs to the outputs: with four inputs, 0 to 3 are inputs
  // and 4 is the first headphone output. A number from the input count upwards therefore leaves no
  // input to act on.
  if (s >= micPreChannelCount[static_cast<std::size_t>(u)]) return nullptr;
  return micPreInput(u, s);
}

std::shared_ptr<AudioInputChannel> RemoteControlManager::focusedInputOrFlash() {
  auto input = focusedInput();
  if (!input) errorState();
  return input;
}

void RemoteControlManager::toggleFocusedInputFlag(
    const std::function<std::shared_ptr<BoolPropertyProtocol>(AudioInputChannel&)>& member) {
  auto input = focusedInputOrFlash();
  if (!input) return;
  auto flag = member(*input);
  auto v = flag ? flag->value() : std::nullopt;
  if (!v) return errorState();
  flag->setValue(!*v);
}

void RemoteControlManager::togglePhaseInvert() {
  toggleFocusedInputFlag([](AudioInputChannel& c) { return c.phaseInvert(); });
}
void RemoteControlManager::toggleGroup() {
  toggleFocusedInputFlag([](AudioInputChannel& c) { return c.group(); });
}
void RemoteControlManager::toggleHighPassFilter() {
  toggleFocusedInputFlag([](AudioInputChannel& c) { return c.highPassFilter(); });
}
void RemoteControlManager::toggleInsertEnable() {
  toggleFocusedInputFlag([](AudioInputChannel& c) { return c.insertEnable(); });
}

void RemoteControlManager::toggleSoftLimit() {
  auto input = focusedInputOrFlash();
  if (!input) return;
  auto v = input->softLimitEnable();
  if (!v) return errorState();
  input->setSoftLimitEnable(!*v);  // on writes the soft-limit ID 5 ("Previous"), off 0
}

void RemoteControlManager::togglePhantomPower() {
  auto input = focusedInputOrFlash();
  if (!input) return;
  // The type is optional and an absent one also compares unequal, so phantom power is switched
  // only on an input known to be a mic.
  if (input->analogInputType() != AnalogInputType::isMic) return errorState();
  toggleFocusedInputFlag([](AudioInputChannel& c) { return c.phantomPower(); });
}

void RemoteControlManager::stepLevel(const std::shared_ptr<CoreAudioTripletProperty>& level) {
  auto i = level ? level->selectedIndex() : std::nullopt;
  // Without a current position in the list there is no next one.
  if (!i) return errorState();
  const auto names = level->selections();
  const int n = names ? static_cast<int>(names->size()) : 0;
  // With three entries the index goes 0, 1, 2 and back to 0. When the list cannot be read, n is 0
  // and index 0 is written.
  level->setSelectedIndex(*i < n - 1 ? *i + 1 : 0);
}

void RemoteControlManager::toggleAnalogLevel() {
  if (auto input = focusedInputOrFlash()) stepLevel(input->inputType());
}

void RemoteControlManager::toggleDigitalLevel() {
  if (auto input = focusedInputOrFlash()) stepLevel(input->digitalRefLevel());
}

// --- meters, inputs, talkback, the control application -----------------------------

void RemoteControlManager::clearMeters() {
  for (const auto& device : audioDeviceList) {
    auto clear = device->clearPeakOverMeters();
    auto v = clear ? clear->value() : std::nullopt;
    if (!v) continue;
    // Writing the opposite of the value just read makes each press a change, whichever value the
    // unit holds.
    clear->setValue(!*v);
    device->clearMetersUI();
  }
}

void RemoteControlManager::setInputFocus(Int index) {
  const Int u = activeDevice;
  auto input = micPreInput(u, index);
  if (!input || !input->isMicPreChannel() || u >= 2) return errorState();
  // Both selections get the same number: the LED code treats an input as focused when the two
  // agree, and analogInputSelection still names the input after the focus has moved to an output.
  channelSelection[static_cast<std::size_t>(u)] = analogInputSelection[static_cast<std::size_t>(u)] = index;
  updateControlFocus();
}

void RemoteControlManager::momentaryTalkbackOn() {
  // A held key can show up in several reports and this runs again for each, so it sets talkback on
  // rather than flipping it. Letting go is handled in dataReceived.
  talkbackOn = true;
  if (auto device = unit(activeDevice))
    if (auto talkback = device->talkBackOn()) talkback->setValue(true);
}

void RemoteControlManager::toggleTalkback() {
  talkbackOn = !talkbackOn;
  if (auto device = unit(activeDevice))
    if (auto talkback = device->talkBackOn()) talkback->setValue(talkbackOn);
}

void RemoteControlManager::launchPravenaControl() {
  NSWorkspace::sharedWorkspace()->launchAppWithBundleIdentifier(kZelnarControlAppBundleID, NSWorkspaceLaunchAsync,
                                                                nullptr, nullptr);
}

// --- the navigation keys ---------------------------------------------------------------

void RemoteControlManager::nextInputChannel() {
  const Int m0 = micPreChannelCount[0], m1 = micPreChannelCount[1];
  if (m0 + m1 <= 0) return;
  Int b = analogInputButtonSelection;
  if (b < 0 || b >= m0 + m1) b = 0;  // the input chosen last is no longer there
  Int f = audioDeviceList.front()->controlFocus().value_or(0);
  if (audioDeviceList.size() == 1 && ringHoldsUnitsAway()) {
    // The ring numbers the inputs of units away as well: the focus counts
    // as the input of the unit there that carries its number, if any.
    Int local = -1;
    if (!micPreChannels.empty())
      for (std::size_t k = 0; k < micPreChannels[0].size(); ++k)
        if (micPreChannels[0][k] && micPreChannels[0][k]->getFocusNumber() == f) local = static_cast<Int>(k);
    f = local;
  }
  // If the focus was elsewhere, the press only returns to the remembered input; if that input
  // already has the focus, it steps on. The number counts both units' inputs in one row: with four
  // and two inputs, 3 becomes 4, the second unit's input 0, and 5 becomes 0.
  if (f == b) b = (b + 1) % (m0 + m1);
  if (b < m0) {
    activeDevice = 0;
    analogInputSelection[0] = b;
  } else {
    activeDevice = 1;
    analogInputSelection[1] = b - m0;
  }
  const std::size_t a = static_cast<std::size_t>(activeDevice);
  auto input = micPreInput(activeDevice, analogInputSelection[a]);
  if (!input || !input->isMicPreChannel()) return;
  channelSelection[a] = analogInputSelection[a];
  analogInputButtonSelection = b;
  updateControlFocus();
}

void RemoteControlManager::nextHeadphone() {
  const Int count = static_cast<Int>(audioDeviceList.size());
  const Int u = activeDevice;
  if (u < 0 || u >= 2) return;
  auto m = [this](Int x) { return micPreChannelCount[static_cast<std::size_t>(x)]; };
  auto h = [this](Int x) { return headphoneChannelCount[static_cast<std::size_t>(x)]; };
  const Int s = channelSelection[static_cast<std::size_t>(u)];
  Int v = u;
  Int selection = headphoneSelection[static_cast<std::size_t>(u)];
  // When a headphone output already has the focus, the press steps on: from the first to the
  // second where the unit has two, otherwise to the first one of the next unit. A single unit
  // returns to its own first.
  if (s == headphoneSelection[static_cast<std::size_t>(u)]) {
    if (s == m(u) && h(u) == 2) {
      selection = m(u) + 1;
    } else if (s == m(u) || s == m(u) + 1) {
      if (count > 1) v = (u + 1) % count;
      selection = m(v);
    }
  } else {
    // The remembered number counts the headphone outputs of both units in one row. With two on the
    // first unit and four inputs on the second, 2 gives unit 1 and selection 2 + 4 - 2 = 4, that
    // unit's first headphone output.
    const Int k = headphoneButtonSelection;
    v = k < h(0) ? 0 : 1;
    selection = v == 0 ? k + m(0) : k + m(1) - h(0);
  }
  // Never to a unit that is not listed (one unit without headphones).
  if (v >= count) return;
  activeDevice = v;
  headphoneSelection[static_cast<std::size_t>(v)] = selection;
  // The reverse of the mapping above: selection 4 on unit 1 gives (4 - 4) + 2 = 2 again.
  headphoneButtonSelection = (selection - m(v)) + v * h(0);
  channelSelection[static_cast<std::size_t>(v)] = selection;
  updateControlFocus();
}

void RemoteControlManager::selectSpeaker() {
  auto main = audioDeviceList.front()->mainOut();
  if (!main->_Mute()->value()) return errorState();
  activeDevice = 0;
  // Main's number follows those of the inputs and headphones: four inputs and two headphone
  // outputs make it 6.
  channelSelection[0] = micPreChannelCount[0] + headphoneChannelCount[0];
  updateControlFocus();
}
