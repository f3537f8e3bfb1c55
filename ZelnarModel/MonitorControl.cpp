/*
 * Presents one monitor output as a signed level, a knob position, three switches and an entry of
 * the focus ring. Two scales run in opposite directions: the raw level is an unsigned attenuation,
 * which minValue and maxValue also use, while value and setValue work with its negative. Level
 * writes end in setValue, which does the clamping. Changes come back through the wrappers, whose
 * relays call the update methods to queue the callbacks of that kind. Objects must come from
 * create, as the level and switch methods dereference wrappers that setUp makes.
 */
#include "MonitorControl.h"

#include <cmath>

#include "AudioDevice.h"
#include "InputGainControl.h"
#include "ZelnarModelSelectors.h"
#include "dispatch/dispatch.h"

using namespace ModelSelectors;

namespace {
constexpr char kMonitorModelKey[] = "default";
// The level bounds while the range is not known.
constexpr Float64 kDefaultLow = -64.0;
// Both bounds are on the signed scale of setValue. They have to mirror the fallbacks of maxValue
// and minValue, 64 and 0, or knob position and clamping would disagree while the range is unknown.
constexpr Float64 kDefaultHigh = -0.0;
}  // namespace

MonitorControl::MonitorControl(const std::shared_ptr<AudioObject>& owner, UInt32 el, UInt32 dest,
                               std::string monitorName, MonitorControlType monitorType, int monitorIdx)
    : _name(std::move(monitorName)),
      type(monitorType),
      monitorIndex(monitorIdx),
      _element(el),
      _owner(owner),
      _dest(dest) {}

std::shared_ptr<MonitorControl> MonitorControl::create(const std::shared_ptr<AudioObject>& owner, UInt32 el,
                                                       UInt32 dest, const std::string& monitorName,
                                                       MonitorControlType monitorType, int monitorIdx) {
  auto control = std::make_shared<MonitorControl>(owner, el, dest, monitorName, monitorType, monitorIdx);
  // Has to follow make_shared, because setUp takes a weak pointer to the control, which is empty
  // before a shared_ptr owns it.
  control->setUp();
  return control;
}

void MonitorControl::setUp() {
  auto owner = _owner.lock();
  _level = CoreAudioValueProperty<UInt32>::create(owner, kZelnarCustomProperty_OutputLevel, _element);
  _range = CoreAudioValueProperty<AudioValueRange>::create(owner, kZelnarCustomProperty_OutputLevelRange, _element);
  _mute = CoreAudioValueProperty<UInt32>::create(owner, kZelnarCustomProperty_OutputMute, _element);
  _sum = CoreAudioValueProperty<UInt32>::create(owner, kZelnarCustomProperty_OutputSumToMono, _element);
  _dim = CoreAudioValueProperty<UInt32>::create(owner, kZelnarCustomProperty_OutputDim, _element);

  std::weak_ptr<MonitorControl> weakSelf = weak_from_this();
  // Turns an update method into a callback for a wrapper. The callback holds the control weakly,
  // since the control owns the wrappers that store it, and does nothing once the control is gone.
  auto relay = [weakSelf](void (MonitorControl::*update)()) {
    return [weakSelf, update] {
      if (auto self = weakSelf.lock()) (self.get()->*update)();
    };
  };
  _level->addChangeNotificationForName(kMonitorModelKey, relay(&MonitorControl::updateLevel));
  // The range shares the level's callbacks, since a new range can move the knob position while the
  // level stays the same.
  _range->addChangeNotificationForName(kMonitorModelKey, relay(&MonitorControl::updateLevel));
  _mute->addChangeNotificationForName(kMonitorModelKey, relay(&MonitorControl::updateMute));
  _sum->addChangeNotificationForName(kMonitorModelKey, relay(&MonitorControl::updateSum));
  _dim->addChangeNotificationForName(kMonitorModelKey, relay(&MonitorControl::updateDim));
}

// ---------------------------------------------------------------------------
// Level.

Float64 MonitorControl::maxValue() {
  auto range = _range->value();
  // The negation swaps the ends: in a range of -64 to 0 the largest attenuation, 64, comes from
  // mMinimum.
  return range ? -range->mMinimum : 64.0;
}

Float64 MonitorControl::minValue() {
  auto range = _range->value();
  return range ? -range->mMaximum : 0.0;
}

std::optional<Float64> MonitorControl::value() {
  auto raw = _level->value();
  if (!raw) return std::nullopt;
  return -static_cast<Float64>(*raw);
}

void MonitorControl::setValue(std::optional<Float64> v) {
  if (!v) return;
  auto range = _range->value();
  Float64 low = range ? range->mMinimum : kDefaultLow;
  Float64 high = range ? range->mMaximum : kDefaultHigh;
  Float64 attenuation = 0;
  // In a range of -64 to 0, -20.7 becomes attenuation 20, 5 becomes 0 and -80 becomes 64.
  // Truncation goes toward zero, so a fraction yields the step with less attenuation.
  if (*v >= low && *v <= high)
    attenuation = -std::trunc(*v);
  else if (*v > high)
    attenuation = -std::trunc(high);
  else if (*v < low)
    attenuation = -std::trunc(low);
  else
    return;  // NaN
  // The raw level is an unsigned attenuation: clamp before converting.
  auto raw = ClampToUInt32(attenuation);
  if (!raw) return;
  auto current = _level->value();
  // Knob moves that stay within one whole step end here without a write. While the level is
  // unknown there is nothing to compare, so the write goes ahead.
  if (current && *current == *raw) return;
  _level->setValue(*raw);
}

std::optional<Float64> MonitorControl::normalizedValue() {
  auto raw = _level->value();
  if (!raw) return std::nullopt;
  Float64 span = maxValue() - minValue();
  // An empty range would divide by zero and give a position that is no number.
  if (span == 0 || !std::isfinite(span)) return std::nullopt;
  // The position runs against the attenuation: raw 16 in a range of 0 to 64 gives 1 - 16 / 64 =
  // 0.75.
  return 1.0 - (static_cast<Float64>(*raw) - minValue()) / span;
}

void MonitorControl::setNormalizedValue(std::optional<Float64> n) {
  if (!n) return;
  // The inverse of normalizedValue, where the outer minus turns the attenuation into a signed
  // level: 0.75 gives -(64 * 0.25 + 0) = -16. A position beyond 0 to 1 is clamped by setValue.
  setValue(-((maxValue() - minValue()) * (1.0 - *n) + minValue()));
}

// ---------------------------------------------------------------------------
// Switches.

std::optional<bool> MonitorControl::FlagOf(const std::shared_ptr<CoreAudioValueProperty<UInt32>>& wrapper) {
  auto raw = wrapper->value();
  // An unread switch stays absent rather than reading as off, so callers can tell the two apart.
  if (!raw) return std::nullopt;
  return *raw != 0;
}

void MonitorControl::SetFlag(const std::shared_ptr<CoreAudioValueProperty<UInt32>>& wrapper, std::optional<bool> on) {
  if (!on) return;
  wrapper->setValue(*on ? 1u : 0u);
}

std::optional<bool> MonitorControl::mute() { return FlagOf(_mute); }
void MonitorControl::setMute(std::optional<bool> on) { SetFlag(_mute, on); }
std::optional<bool> MonitorControl::dim() { return FlagOf(_dim); }
void MonitorControl::setDim(std::optional<bool> on) { SetFlag(_dim, on); }
std::optional<bool> MonitorControl::sumToMono() { return FlagOf(_sum); }
void MonitorControl::setSumToMono(std::optional<bool> on) { SetFlag(_sum, on); }

std::shared_ptr<CoreAudioNestedProperty> MonitorControl::source() {
  // Unlike the five wrappers from setUp, this one gets no relay, so a change of the source does
  // not reach the listeners kept here. Its element is _dest, not the _element of the level and
  // switches.
  return ownerWrapperOnFirstUse(_source, kZelnarCustomProperty_OutputSourceID, _dest, kAudioObjectPropertyScopeOutput);
}

// ---------------------------------------------------------------------------
// Listeners.

void MonitorControl::updateForListeners(const ListenerTable& listeners) {
  for (const auto& [name, callbacks] : listeners)
    for (const auto& callback : callbacks)
      if (callback) dispatch_async(dispatch_get_main_queue(), callback);
}

// Each of these four queues one table only, so a mute change does not run the level callbacks.
void MonitorControl::updateLevel() { updateForListeners(_changeListeners); }
void MonitorControl::updateMute() { updateForListeners(_changeListenersMute); }
void MonitorControl::updateSum() { updateForListeners(_changeListenersSumToMono); }
void MonitorControl::updateDim() { updateForListeners(_changeListenersDim); }

void MonitorControl::addChangeNotificationForLevel(const std::string& name, ChangeNotification notification) {
  // Appends, so registering twice under one tag keeps both callbacks.
  _changeListeners[name].push_back(std::move(notification));
}

void MonitorControl::addChangeNotificationMute(const std::string& name, ChangeNotification notification) {
  _changeListenersMute[name].push_back(std::move(notification));
}

void MonitorControl::addChangeNotificationDim(const std::string& name, ChangeNotification notification) {
  _changeListenersDim[name].push_back(std::move(notification));
}

void MonitorControl::addChangeNotificationSumToMono(const std::string& name, ChangeNotification notification) {
  _changeListenersSumToMono[name].push_back(std::move(notification));
}

// One tag may be present in several tables, and erase ignores a tag that a table does not have. A
// callback already queued on the main queue still runs.
void MonitorControl::removeChangeNotificationsForName(const std::string& name) {
  _changeListeners.erase(name);
  _changeListenersMute.erase(name);
  _changeListenersDim.erase(name);
  _changeListenersSumToMono.erase(name);
}

// ---------------------------------------------------------------------------
// Focus ring.

bool MonitorControl::focusable() { return _mute->value().has_value(); }

void MonitorControl::setFocusNumber(int n) { focusNumber = n; }

int MonitorControl::getFocusNumber() { return focusNumber.value_or(-1); }

void MonitorControl::increment(int steps) {
  auto raw = _level->value();
  if (!raw) return;
  // Raw 20 and 3 steps give 3 - 20 = -17, so raw 17; -3 steps give raw 23. Both operands are
  // converted first, because unsigned subtraction would wrap. setValue stops the move at the ends
  // of the range.
  setValue(static_cast<Float64>(steps) - static_cast<Float64>(*raw));
}

bool MonitorControl::inFocus() {
  // Tested before the device is asked, so an output without a number cannot match, whatever focus
  // the device reports.
  if (!focusNumber) return false;
  auto device = std::dynamic_pointer_cast<AudioDevice>(_owner.lock());
  // The cast gives null both when the owner is gone and when it is not an AudioDevice.
  if (!device) return false;
  auto focus = device->controlFocus();
  return focus && *focus == *focusNumber;
}

// ---------------------------------------------------------------------------
// Main output with its alternate source.

MonitorControlWithAltSource::MonitorControlWithAltSource(const std::shared_ptr<AudioObject>& owner, UInt32 el,
                                                         UInt32 dest, UInt32 altDest, UInt32 altSelect,
                                                         std::string monitorName, MonitorControlType monitorType,
                                                         int monitorIdx)
    : MonitorControl(owner, el, dest, std::move(monitorName), monitorType, monitorIdx),
      _altDest(altDest),
      _altSelect(altSelect) {}

std::shared_ptr<MonitorControlWithAltSource> MonitorControlWithAltSource::create(
    const std::shared_ptr<AudioObject>& owner, UInt32 el, UInt32 dest, UInt32 altDest, UInt32 altSelect,
    const std::string& monitorName, MonitorControlType monitorType, int monitorIdx) {
  auto control = std::make_shared<MonitorControlWithAltSource>(owner, el, dest, altDest, altSelect, monitorName,
                                                               monitorType, monitorIdx);
  // The base setUp makes the five common wrappers and their relays; the two alternate-source
  // wrappers wait for their first read.
  control->setUp();
  return control;
}

std::shared_ptr<CoreAudioBoolProperty> MonitorControlWithAltSource::useAltSource() {
  return ownerWrapperOnFirstUse(_useAltSource, kZelnarCustomProperty_MiscDeviceSettings, _altSelect,
                                kAudioObjectPropertyScopeGlobal);
}

std::shared_ptr<CoreAudioNestedProperty> MonitorControlWithAltSource::altSource() {
  // The same property as in source(), told apart by the element alone.
  return ownerWrapperOnFirstUse(_altSource, kZelnarCustomProperty_OutputSourceID, _altDest,
                                kAudioObjectPropertyScopeOutput);
}
