#include "AudioDevice.h"

#include <cstdio>
#include <string>

#include "CoreAudioDevicesManager.h"
#include "ZelnarModelSelectors.h"

// ---------------------------------------------------------------------------
// Device.

AudioDevice::AudioDevice(UInt32 objectID) : AudioObject(objectID) {
  meteringQueue = dispatch_queue_create("meteringQueue", DISPATCH_QUEUE_SERIAL);
  std::printf("AudioDevice (%p) init\n", static_cast<void*>(this));
  std::fflush(stdout);
}

AudioDevice::~AudioDevice() {
  if (meteringQueue) dispatch_release(meteringQueue);
}

std::shared_ptr<AudioDevice> AudioDevice::create(UInt32 objectID) { return std::make_shared<AudioDevice>(objectID); }

std::shared_ptr<CoreAudioStringProperty> AudioDevice::modelUID() {
  if (!_modelUID)
    _modelUID = CoreAudioStringProperty::create(shared_from_this(), kAudioDevicePropertyModelUID, 0u,
                                                kAudioObjectPropertyScopeGlobal);
  return _modelUID;
}

std::optional<ZelnarModel> AudioDevice::zelnarModel() {
  auto uid = modelUID()->value();
  if (!uid) return std::nullopt;
  if (*uid == "ZelnarThunderboltDevice:Pravena10") return ZelnarModel::Pravena10;
  if (*uid == "ZelnarThunderboltDevice:Pravena20") return ZelnarModel::Pravena20;
  if (*uid == "ZelnarThunderboltDevice:Pravena30") return ZelnarModel::Pravena30;
  if (*uid == ModelSelectors::kMarivaneIO2ModelUID) return ZelnarModel::MarivaneIO2;
  return std::nullopt;
}

void AudioDevice::stopMetering() {}

std::optional<int> AudioDevice::subDeviceIndex() const { return std::nullopt; }

// ---------------------------------------------------------------------------
// Unit.

AudioSubDevice::AudioSubDevice(UInt32 objectID, const std::shared_ptr<AudioDevice>& parent, int subDeviceIndex)
    : AudioDevice(objectID), parent(parent), _subDeviceIndex(subDeviceIndex) {
  std::printf("AudioSubDevice (%p) init with objectID: %u, index:%d, parent:(%p)\n", static_cast<void*>(this),
              objectID, subDeviceIndex, static_cast<void*>(parent.get()));
  std::fflush(stdout);
}

AudioSubDevice::~AudioSubDevice() = default;

std::shared_ptr<AudioSubDevice> AudioSubDevice::create(UInt32 objectID, const std::shared_ptr<AudioDevice>& parent,
                                                       int subDeviceIndex) {
  auto unit = std::make_shared<AudioSubDevice>(objectID, parent, subDeviceIndex);
  if (CoreAudioDevicesManager::metersEnabled) {
    std::weak_ptr<AudioSubDevice> weakUnit = unit;
    dispatch_async(dispatch_get_main_queue(), [weakUnit] {
      if (auto strong = weakUnit.lock())
        if (strong->_meteringInitialised) strong->_meteringEnabled = true;
    });
  }
  return unit;
}

UInt32 AudioSubDevice::audioObjectID() const {
  auto device = parent.lock();
  return device ? device->audioObjectID() : 0;
}

std::shared_ptr<CoreAudioStringProperty> AudioSubDevice::name() {
  if (!_subname) _subname = CoreAudioStringProperty::create(shared_from_this(), ModelSelectors::kZelnarCustomProperty_UnitName);
  return _subname;
}

AudioObjectPropertyAddress AudioSubDevice::audioObjectPropertyAddress(UInt32 sel, OptionalUInt32 scope,
                                                                      OptionalUInt32 element) {
  UInt32 el = (element.value_or(0) & 0x00FFFFFFu) | (_audioObjectID & 0xFF000000u);
  return AudioObjectPropertyAddress{sel, scope.value_or(kAudioObjectPropertyScopeGlobal), el};
}

std::optional<int> AudioSubDevice::subDeviceIndex() const { return _subDeviceIndex; }

void AudioSubDevice::initMetering() { _meteringInitialised = true; }

void AudioSubDevice::stopMetering() {
  std::weak_ptr<AudioDevice> weakSelf = std::static_pointer_cast<AudioDevice>(shared_from_this());
  dispatch_async(dispatch_get_main_queue(), [weakSelf] {
    if (auto strong = std::static_pointer_cast<AudioSubDevice>(weakSelf.lock())) strong->_meteringEnabled = false;
  });
}
