// The remote's units: arrival and removal, each unit's lists and counts, the
// control focus shared with the control application, and the listeners that
// keep the LEDs in step with every change.

#include <algorithm>

#include "RemoteControlManager.h"

namespace {

// The manager's per-unit arrays hold two entries, so this limit and their sizes must change
// together.
constexpr std::size_t kMaxUnits = 2;

RemoteControlManager::UnitList FirstTwo(const RemoteControlManager::UnitList& units) {
  // A third unit is beyond the manager's per-unit lists: neither
  // initialised nor watched.
  return RemoteControlManager::UnitList(units.begin(), units.begin() + std::min(units.size(), kMaxUnits));
}

}  // namespace

// Rebuilds one unit's input list, counts and starting selections. updateControlFocus,
// decodeControlFocus and registerListeners all turn these counts into controls, so a unit must
// pass through here before they run. An index without a unit is ignored.
void RemoteControlManager::initDevice(Int index) {
  if (stopped_) return;
  if (audioDeviceList.empty()) {
    sendMessage(noDeviceReport());
    return;
  }
  auto device = unit(index);
  if (!device || index >= static_cast<Int>(kMaxUnits)) return;
  const std::size_t i = static_cast<std::size_t>(index);

  device->focusChannels();  // numbers the focus ring
  // The output counts are incremented further down, so a unit set up a second time must start from
  // 0 or its headphones would be counted twice.
  inputChannelCount[i] = micPreChannelCount[i] = headphoneChannelCount[i] = speakerCount[i] = 0;

  InputList inputs;
  // The filter keeps analog mic-pre inputs, so a position in micPreChannels can differ from the
  // position on the device: with another kind of input first and a mic-pre second, the mic-pre has
  // position 0 here.
  for (const auto& input : device->inputChannels())
    if (input && input->hardwareType == HardwareChannelType::isAnalog && input->isMicPreChannel())
      inputs.push_back(input);
  // If unit 1 is set up while the list is empty, the list is first padded with one empty entry, so
  // that the push below lands at index 1. A unit set up again replaces its own entry.
  if (micPreChannels.size() < i) micPreChannels.resize(i);
  if (micPreChannels.size() == i)
    micPreChannels.push_back(inputs);
  else
    micPreChannels[i] = inputs;

  inputChannelCount[i] = static_cast<Int>(device->inputChannels().size());
  micPreChannelCount[i] = static_cast<Int>(inputs.size());
  // An output counts only while its level has a value, so a unit ends with 0, 1 or 2 headphones.
  // The second speaker counts when the aux reference level has a selected index.
  if (device->hp1Monitor()->_Level()->value()) ++headphoneChannelCount[i];
  if (device->hp2Monitor()->_Level()->value()) ++headphoneChannelCount[i];
  if (device->mainOut()->_Level()->value()) ++speakerCount[i];
  if (auto aux = device->auxRefLevel(); aux && aux->selectedIndex()) ++speakerCount[i];

  channelSelection[i] = 0;
  analogInputSelection[i] = 0;
  // Positions on a unit run through the mic-pre inputs, then the headphones, then the speaker:
  // with 4 mic-pres and 1 headphone output, the headphone is at 4 and the speaker at 5. Without
  // mic-pres, position 0 is the headphone.
  headphoneSelection[i] = micPreChannelCount[i];
  speakerSelection[i] = micPreChannelCount[i] + headphoneChannelCount[i];
}

// Clears the entries from the list's size up to the limit: with one unit left index 1 is zeroed,
// with none both are. Entries of units in the list stay untouched, so this works before initDevice
// (adoptUnits) as well as after it (devicesRemoved).
void RemoteControlManager::forgetUnlistedUnits() {
  for (std::size_t i = audioDeviceList.size(); i < kMaxUnits; ++i) {
    inputChannelCount[i] = micPreChannelCount[i] = headphoneChannelCount[i] = speakerCount[i] = 0;
    channelSelection[i] = analogInputSelection[i] = headphoneSelection[i] = speakerSelection[i] = 0;
  }
  if (micPreChannels.size() > audioDeviceList.size()) micPreChannels.resize(audioDeviceList.size());
  // The limit is at least 1, so an empty list still leaves unit 0 as the active one. With one unit
  // left, an activeDevice of 1 goes back to 0.
  if (activeDevice >= static_cast<Int>(std::max<std::size_t>(audioDeviceList.size(), 1))) activeDevice = 0;
}

void RemoteControlManager::devicesRemoved(const UnitList&, const UnitList& currentDeviceList) {
  if (stopped_) return;
  listedUnits = currentDeviceList;
  audioDeviceList = FirstTwo(UnitsThere(currentDeviceList));
  micPreChannels.clear();
  // The active unit may be the one that left, so the focus starts over at unit 0, on the
  // selections initDevice sets.
  activeDevice = 0;
  if (!audioDeviceList.empty()) initDevice(0);
  forgetUnlistedUnits();
  updateLEDStatus();
}

void RemoteControlManager::devicesAdded(const UnitList&, const UnitList& currentDeviceList) {
  if (stopped_) return;
  // watchOffline and ringHoldsUnitsAway read this list, so it must be the new one before either
  // runs.
  listedUnits = currentDeviceList;
  watchOffline();
  adoptUnits(UnitsThere(currentDeviceList));
}

// Compares by pointer: with A and B listed and B offline, audioDeviceList holds A alone and the
// answer is true. A third unit that is present also gives true, as FirstTwo cut it off.
bool RemoteControlManager::ringHoldsUnitsAway() const {
  return std::any_of(listedUnits.begin(), listedUnits.end(), [&](const auto& listed) {
    return listed && std::find(audioDeviceList.begin(), audioDeviceList.end(), listed) == audioDeviceList.end();
  });
}

RemoteControlManager::UnitList RemoteControlManager::UnitsThere(const UnitList& listed) {
  UnitList there;
  for (const auto& unit : listed) {
    if (!unit) continue;
    // A unit without the flag, or whose flag has no value, counts as there; only a flag that reads
    // true leaves it out. The listed order is kept, so unit 0 is the first listed unit that is
    // there.
    auto flag = unit->offline();
    if (flag && flag->value().value_or(false)) continue;
    there.push_back(unit);
  }
  return there;
}

void RemoteControlManager::watchOffline() {
  static const std::string kOwner = "hidRemoteManager";
  // The callback holds the manager weakly: a shared pointer stored in a unit's property would keep
  // the manager alive after its owner let go.
  std::weak_ptr<RemoteControlManager> weak = weak_from_this();
  // Entries of units that no longer exist are dropped first, so the list does not grow with each
  // unit that comes and goes.
  offlineWatched_.erase(std::remove_if(offlineWatched_.begin(), offlineWatched_.end(),
                                       [](const auto& w) { return w.expired(); }),
                        offlineWatched_.end());
  for (const auto& unit : listedUnits) {
    if (!unit) continue;
    const bool watched = std::any_of(offlineWatched_.begin(), offlineWatched_.end(),
                                     [&](const auto& w) { return w.lock() == unit; });
    if (watched) continue;
    // A unit without the flag is not entered as watched, so the next arrival tries it again.
    auto flag = unit->offline();
    if (!flag) continue;
    flag->addChangeNotificationForName(kOwner, [weak] {
      if (auto self = weak.lock()) self->unitsThereChanged();
    });
    offlineWatched_.push_back(unit);
  }
}

// Runs when an offline flag changes and picks the lightest path: the same two units, nothing; a
// shorter list with the same start, a removal; anything else, a full adoption.
void RemoteControlManager::unitsThereChanged() {
  if (stopped_) return;
  auto there = FirstTwo(UnitsThere(listedUnits));
  if (there == audioDeviceList) return;
  // The size test must come first, because std::equal reads as many entries of audioDeviceList as
  // the new list has. From A, B to A is a removal; from A, B to B is not, since B moves from index
  // 1 to 0 and needs a full set-up. An empty new list also passes as a removal.
  if (there.size() < audioDeviceList.size() &&
      std::equal(there.begin(), there.end(), audioDeviceList.begin())) {
    // Only a later unit left: as a removal.
    devicesRemoved({}, listedUnits);
    return;
  }
  adoptUnits(UnitsThere(listedUnits));
}

// The order matters: initDevice makes the counts and lists that registerListeners and
// decodeControlFocus read, and it resets the selections, so the shared focus is decoded after it.
// The LEDs come last and show the final state.
void RemoteControlManager::adoptUnits(const UnitList& there) {
  audioDeviceList = FirstTwo(there);
  forgetUnlistedUnits();
  if (!audioDeviceList.empty()) {
    // The first unit's assignments serve the whole remote. An assignment that is null or has no
    // value leaves the button as it was.
    const auto assignments = audioDeviceList.front()->remoteButtonAssignment();
    for (std::size_t k = 0; k < programmableButtons.size() && k < assignments.size(); ++k)
      if (auto v = assignments[k] ? assignments[k]->value() : std::nullopt) programmableButtons[k] = *v;
  }
  // registerListeners only appends, so the rows of the former units must go first.
  registrations.clear();
  for (std::size_t i = 0; i < audioDeviceList.size(); ++i) initDevice(static_cast<Int>(i));
  registerListeners();
  if (!audioDeviceList.empty()) decodeControlFocus();
  updateProgrammableLEDsStatus();
  updateLEDStatus();
}

std::function<void()> RemoteControlManager::ledRefresh() {
  std::weak_ptr<RemoteControlManager> weak = weak_from_this();
  return [weak] {
    auto self = weak.lock();
    if (!self || self->stopped_) return;
    self->updateProgrammableLEDsStatus();
    self->updateLEDStatus();
  };
}

void RemoteControlManager::registerListeners() {
  static const std::string kOwner = "hidRemoteManager";
  std::weak_ptr<RemoteControlManager> weak = weak_from_this();
  // The comma expressions below note each row right after its registration, which keeps the list
  // in the order of the calls.
  auto note = [this](int row, Int unitIndex, Int input = -1) { registrations.push_back({row, unitIndex, input}); };

  // Every unit: its speaker set and the switches of its outputs.
  for (std::size_t i = 0; i < audioDeviceList.size(); ++i) {
    const auto& device = audioDeviceList[i];
    const Int u = static_cast<Int>(i);
    device->speakerSet()->addChangeNotificationForName(kOwner, ledRefresh()), note(1, u);
    auto hp1 = device->hp1Monitor();
    hp1->addChangeNotificationMute(kOwner, ledRefresh()), note(2, u);
    hp1->addChangeNotificationDim(kOwner, ledRefresh()), note(3, u);
    hp1->addChangeNotificationSumToMono(kOwner, ledRefresh()), note(4, u);
    // More than one means that both headphone levels had a value in initDevice; otherwise the
    // second headphone output is not watched.
    if (headphoneChannelCount[i] > 1) {
      auto hp2 = device->hp2Monitor();
      hp2->addChangeNotificationMute(kOwner, ledRefresh()), note(5, u);
      hp2->addChangeNotificationDim(kOwner, ledRefresh()), note(6, u);
      hp2->addChangeNotificationSumToMono(kOwner, ledRefresh()), note(7, u);
    }
    auto main = device->mainOut();
    main->addChangeNotificationMute(kOwner, ledRefresh()), note(8, u);
    main->addChangeNotificationDim(kOwner, ledRefresh()), note(9, u);
    main->addChangeNotificationSumToMono(kOwner, ledRefresh()), note(10, u);
  }
  if (audioDeviceList.empty()) return;

  // Every mic-pre input of every unit.
  for (std::size_t u = 0; u < micPreChannels.size() && u < audioDeviceList.size(); ++u) {
    for (std::size_t n = 0; n < micPreChannels[u].size(); ++n) {
      const auto& input = micPreChannels[u][n];
      const Int ui = static_cast<Int>(u), ni = static_cast<Int>(n);
      // The note stands outside the test, so each mic-pre input adds five rows (11 to 15) even
      // where it lacks a property: four inputs give 20 entries.
      if (auto phantom = input->phantomPower()) phantom->addChangeNotificationForName(kOwner, ledRefresh());
      note(11, ui, ni);
      if (auto type = input->inputType()) type->addChangeNotificationForName(kOwner, ledRefresh());
      note(12, ui, ni);
      if (auto limit = input->softLimit()) limit->addChangeNotificationForName(kOwner, ledRefresh());
      note(13, ui, ni);
      if (auto polarity = input->phaseInvert()) polarity->addChangeNotificationForName(kOwner, ledRefresh());
      note(14, ui, ni);
      if (auto group = input->group()) group->addChangeNotificationForName(kOwner, ledRefresh());
      note(15, ui, ni);
    }
  }

  // The first unit: what the whole system shares, and its Main output.
  const auto& first = audioDeviceList.front();
  if (auto focus = first->_controlFocus())
    focus->addChangeNotificationForName(kOwner, [weak] {
      auto self = weak.lock();
      if (!self || self->stopped_) return;
      // The focus is decoded before the refresh, or the LEDs would still show the control that had
      // it before.
      self->decodeControlFocus();
      self->ledRefresh()();
    });
  note(16, 0);
  const auto assignments = first->remoteButtonAssignment();
  // Nine is the size of programmableButtons. Row 17 is noted nine times, also for assignments the
  // unit does not have.
  for (std::size_t k = 0; k < 9; ++k) {
    if (k < assignments.size() && assignments[k]) {
      // The property keeps this callback, so a shared pointer to itself in it would stop the
      // property from ever being freed.
      std::weak_ptr<CoreAudioValueProperty<UInt32>> wrapper = assignments[k];
      assignments[k]->addChangeNotificationForName(kOwner, [weak, wrapper, k] {
        auto self = weak.lock();
        auto property = wrapper.lock();
        if (!self || self->stopped_ || !property) return;
        auto v = property->value();
        if (!v) return;  // no value: nothing copied, nothing refreshed
        self->programmableButtons[k] = *v;
        self->ledRefresh()();
      });
    }
    note(17, 0);
  }
  if (auto talkback = first->talkBackOn())
    talkback->addChangeNotificationForName(kOwner, [weak] {
      auto self = weak.lock();
      if (!self || self->stopped_) return;
      // The first unit's talkback switch, when there is one with a value.
      if (!self->audioDeviceList.empty())
        if (auto t = self->audioDeviceList.front()->talkBackOn())
          if (auto v = t->value()) self->talkbackOn = *v;
      self->ledRefresh()();
    });
  note(18, 0);
  first->mainOut()->addChangeNotificationForLevel(kOwner, ledRefresh()), note(19, 0);
  if (auto reference = first->remoteReferenceLevel()) reference->addChangeNotificationForName(kOwner, ledRefresh());
  note(20, 0);
  if (auto mode = first->mainOutMode()) mode->addChangeNotificationForName(kOwner, ledRefresh());
  note(21, 0);
  if (auto alt = first->mainOut()->useAltSource()) alt->addChangeNotificationForName(kOwner, ledRefresh());
  note(22, 0);
}

// --- the shared control focus ----------------------------------------------------

void RemoteControlManager::updateControlFocus() {
  if (stopped_ || audioDeviceList.empty()) return;
  auto focus = audioDeviceList.front()->_controlFocus();
  if (!focus) return;
  auto write = [&](Int value) {
    // The range is tested before the cast to unsigned: -1 would otherwise be written as
    // 4294967295.
    if (value >= 0 && value <= static_cast<Int>(UINT32_MAX)) focus->setValue(static_cast<UInt32>(value));
  };
  // A control the focus ring has not numbered has no number: nothing is
  // written for it.
  auto writeNumberOf = [&](Focusable* control) {
    if (control && control->getFocusNumber() >= 0) write(control->getFocusNumber());
  };
  // With one unit and none away, the remote's positions are the ring's numbers, so the selection
  // is written as it is: with 4 mic-pres and 1 headphone output, 4 is the headphone and 5 Main.
  if (audioDeviceList.size() == 1 && !ringHoldsUnitsAway()) {
    write(channelSelection[0]);
    return;
  }
  if (audioDeviceList.size() == 1) {
    // The ring also numbers the units that are away: the focus is written
    // as the number of the control.
    if (channelSelection[0] < micPreChannelCount[0])
      writeNumberOf(micPreInput(0, analogInputSelection[0]).get());
    else if (channelSelection[0] == headphoneSelection[0])
      writeNumberOf(audioDeviceList.front()->hp1Monitor().get());
    else if (channelSelection[0] == speakerSelection[0])
      writeNumberOf(audioDeviceList.front()->mainOut().get());
    return;
  }
  // With two units a selection counts within its own unit, so position 2 exists on both. The
  // number to write therefore comes from the control itself, and a position that matches no branch
  // writes nothing.
  const Int u = activeDevice;
  auto device = unit(u);
  if (!device || u >= 2) return;
  const std::size_t i = static_cast<std::size_t>(u);
  if (channelSelection[i] < micPreChannelCount[i]) {
    writeNumberOf(micPreInput(u, analogInputSelection[i]).get());
  } else if (channelSelection[i] == headphoneSelection[i]) {
    writeNumberOf(device->hp1Monitor().get());  // also while "HP2" is the selected headphone
  } else if (u == 0 && channelSelection[0] == speakerSelection[0]) {
    writeNumberOf(device->mainOut().get());
  }
}

void RemoteControlManager::decodeControlFocus() {
  if (audioDeviceList.empty()) return;  // a focus moved while no unit is listed is passed over
  // A focus without a value is taken as 0, the first control.
  const Int a = audioDeviceList.front()->controlFocus().value_or(0);
  // Worked example for two units with 4 mic-pres and 1 headphone output each: 6 is input 2 of unit
  // 1, 8 the headphone of unit 1, 9 the headphone of unit 0 and 10 its Main, at position 5. A
  // number outside the table changes nothing.
  const Int mp0 = micPreChannelCount[0], mp1 = micPreChannelCount[1], hp0 = headphoneChannelCount[0];
  if (audioDeviceList.size() == 1 && ringHoldsUnitsAway()) {
    // Found by number; a control of a unit that is away leaves the remote's
    // focus as it is.
    const InputList none;
    // An empty list stands in when no unit was set up, as entry 0 would not exist.
    const InputList& inputs = micPreChannels.empty() ? none : micPreChannels[0];
    for (std::size_t k = 0; k < inputs.size(); ++k)
      if (inputs[k] && inputs[k]->getFocusNumber() == a) {
        analogInputSelection[0] = channelSelection[0] = static_cast<Int>(k);
        return;
      }
    const auto& only = audioDeviceList.front();
    // Both headphone outputs lead to the same position, the first one after the mic-pres.
    if (only->hp1Monitor()->getFocusNumber() == a || only->hp2Monitor()->getFocusNumber() == a) {
      headphoneSelection[0] = channelSelection[0] = mp0;
      return;
    }
    if (only->mainOut()->getFocusNumber() == a) speakerSelection[0] = channelSelection[0] = mp0 + hp0;
    return;
  }
  if (audioDeviceList.size() == 1) {
    // The reverse of the direct write in updateControlFocus: the ring's number is the position on
    // the unit, and the branches below record it for the kind of control it falls on.
    channelSelection[0] = a;
    if (a < mp0)
      analogInputSelection[0] = a;
    else if (a == mp0)
      headphoneSelection[0] = a;
    else
      speakerSelection[0] = mp0 + hp0;
    return;
  }
  // Two units. The table keeps to the focus ring (the inputs of both
  // units, then the headphones of the last unit first, then unit 0's Main)
  // only while no "HP2" has a level, which the plug-in never answers: with
  // one headphone output a unit, the two agree.
  if (a < mp0) {
    activeDevice = 0;
    analogInputSelection[0] = channelSelection[0] = a;
  } else if (a < mp0 + mp1) {
    activeDevice = 1;
    analogInputSelection[1] = channelSelection[1] = a - mp0;
  } else if (a == mp0 + mp1) {
    activeDevice = 1;
    headphoneSelection[1] = channelSelection[1] = mp1;
  } else if (a == mp0 + mp1 + hp0) {
    activeDevice = 0;
    headphoneSelection[0] = channelSelection[0] = mp0;
  } else if (a == mp0 + mp1 + hp0 + 1) {
    activeDevice = 0;
    speakerSelection[0] = channelSelection[0] = mp0 + hp0;
  }
}
