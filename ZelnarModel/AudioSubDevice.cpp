// A unit of a multi-unit system: addressed through the system device with
// its number in the element's top byte; the system-wide settings are its
// parent's very wrappers.

#include <cstdio>

#include "AudioDevice.h"
#include "ZelnarModelSelectors.h"

namespace {
constexpr int kUnitMixerCount = 5;
constexpr UInt32 kUnitByteMask = 0xFF000000u;
}  // namespace

// The base class stores the unit's own ID, whose top byte later marks property addresses. The
// parent is held weakly and locked for each use: its subDevices list owns the units, so a strong
// reference back would keep both alive for good.
AudioSubDevice::AudioSubDevice(UInt32 objectID, const std::shared_ptr<AudioDevice>& parent, int subDeviceIndex)
    : AudioDevice(objectID), parent(parent), _subDeviceIndex(subDeviceIndex) {
  std::printf("AudioSubDevice (%p) init with objectID: %u, index:%d, parent:(%p)\n", static_cast<void*>(this),
              objectID, subDeviceIndex, static_cast<void*>(parent.get()));
  std::fflush(stdout);
}

AudioSubDevice::~AudioSubDevice() {
  std::printf("AudioSubDevice (%p) deninit\n", static_cast<void*>(this));
  std::fflush(stdout);
}

std::shared_ptr<AudioSubDevice> AudioSubDevice::create(UInt32 objectID, const std::shared_ptr<AudioDevice>& parent,
                                                       int subDeviceIndex) {
  // The meter control is given a shared_ptr to the unit, which exists only after make_shared has
  // returned, so the constructor could not create it.
  auto unit = std::make_shared<AudioSubDevice>(objectID, parent, subDeviceIndex);
  // The meter poller starts its timer from the main queue when the
  // application wants meters.
  unit->meteringControl = AudioDeviceMetering::create(unit);
  return unit;
}

// ---------------------------------------------------------------------------
// Addressing.

UInt32 AudioSubDevice::audioObjectID() const {
  // Property calls go to the system device's identifier, not to the unit's own. Once the parent is
  // gone the answer is 0, the ID of no object.
  auto device = parent.lock();
  return device ? device->audioObjectID() : 0;
}

std::shared_ptr<CoreAudioStringProperty> AudioSubDevice::name() { return _subname(); }

std::shared_ptr<CoreAudioStringProperty> AudioSubDevice::_subname() {
  // The unit's name property has its own slot, apart from the base class's object-name wrapper, so
  // name() on a unit gives the unit's name.
  if (!_subnameSlot)
    _subnameSlot = CoreAudioStringProperty::create(shared_from_this(), kZelnarCustomProperty_UnitName);
  return _subnameSlot;
}

AudioObjectPropertyAddress AudioSubDevice::audioObjectPropertyAddress(UInt32 sel, OptionalUInt32 scope,
                                                                      OptionalUInt32 element) {
  // The low 24 bits of the requested element are kept and the top byte is replaced by that of the
  // unit's ID. For unit ID 0x02000000, element 5 becomes 0x02000005, and so does 0x01000005; an
  // absent element gives 0x02000000.
  UInt32 el = (element.value_or(0) & ~kUnitByteMask) | (_audioObjectID & kUnitByteMask);
  return AudioObjectPropertyAddress{sel, scope.value_or(kAudioObjectPropertyScopeGlobal), el};
}

std::optional<int> AudioSubDevice::subDeviceIndex() const { return _subDeviceIndex; }

int AudioSubDevice::numberOfMixers() { return kUnitMixerCount; }

// ---------------------------------------------------------------------------
// Handed on to the parent, which is held only for the call.

bool AudioSubDevice::isMultiUnitSystem() {
  // As in the other calls handed on here, a parent that is gone gives a neutral answer (false,
  // empty or absent) instead of an error.
  auto device = parent.lock();
  return device ? device->isMultiUnitSystem() : false;
}

bool AudioSubDevice::micPreInstalled() {
  auto device = parent.lock();
  return device ? device->micPreInstalled() : false;
}

std::optional<std::int64_t> AudioSubDevice::controlFocus() {
  auto device = parent.lock();
  return device ? device->controlFocus() : std::nullopt;
}

std::vector<std::shared_ptr<Focusable>> AudioSubDevice::focusChannels() {
  auto device = parent.lock();
  return device ? device->focusChannels() : std::vector<std::shared_ptr<Focusable>>{};
}

bool AudioSubDevice::snapShotIsCompatible(CFDictionaryRef snapshot) {
  auto device = parent.lock();
  return device ? device->snapShotIsCompatible(snapshot) : false;
}

std::string AudioSubDevice::driverVersion() {
  auto device = parent.lock();
  return device ? device->driverVersion() : std::string{};
}

// Returns a strong reference, null once the parent is gone; a caller that stores it prolongs the
// parent's life.
std::shared_ptr<AudioDevice> AudioSubDevice::systemSettingsDevice() { return parent.lock(); }

// ---------------------------------------------------------------------------
// Metering.

std::shared_ptr<AudioChannelMeterData> AudioSubDevice::newMeterData() {
  return std::make_shared<AudioChannelMeterData>(std::static_pointer_cast<AudioSubDevice>(shared_from_this()));
}

// Needs a unit already owned by a shared_ptr, because each meter is made from shared_from_this.
// Starting from empty lists, a Pravena20 gets 2 + 2 + 2 meters plus 5 mixers of 2, so 16; a
// Pravena30 gets 18, and other models get 14 and leave the optional lists absent.
void AudioSubDevice::initMetering() {
  auto appendMeters = [this](MeterDataList& list, int count) {
    for (int i = 0; i < count; ++i) list.push_back(newMeterData());
  };
  if (!_mainOutMetering) _mainOutMetering.emplace();
  if (!_hp1MonitorMetering) _hp1MonitorMetering.emplace();
  appendMeters(*_mainOutMetering, 2);
  appendMeters(*_hp1MonitorMetering, 2);

  auto model = zelnarModel();
  if (model == ZelnarModel::Pravena20) {
    _hp2MonitorMetering.emplace();
    appendMeters(*_hp2MonitorMetering, 2);
  } else if (model == ZelnarModel::Pravena30) {
    _altOutMetering.emplace();
    appendMeters(*_altOutMetering, 2);
    _hp2MonitorMetering.emplace();
    appendMeters(*_hp2MonitorMetering, 2);
  }

  _mixerMetering.emplace();
  for (int mixer = 0; mixer < numberOfMixers(); ++mixer) {
    _mixerMetering->emplace_back();
    appendMeters(_mixerMetering->back(), 2);
  }
  _meteringInitialised = true;
}

void AudioSubDevice::stopMetering() {
  // The poller's timer goes from the main queue; the meter data stays.
  if (!meteringControl) return;
  // Disabled first, while the control still has its device, and only then told to drop it.
  meteringControl->setEnabled(false);
  meteringControl->dropDevice();
}
