#pragma once
// The model of one audio-server device (in practice the audio system device
// through which all units are addressed) and of one unit of it. A unit
// addresses every property on its parent device's object, with its own
// number in the top byte of the element.
//
// These classes carry what the property wrappers and the devices manager
// rely on; the device's channel lists, monitor controls, settings and
// metering build on them.

#include <memory>
#include <optional>
#include <vector>

#include "AudioObject.h"
#include "CoreAudioStringProperty.h"
#include "ZelnarModelTypes.h"
#include "dispatch/dispatch.h"

class AudioSubDevice;

class AudioDevice : public AudioObject {
 public:
  // init(withObjectID:): reads nothing from the server and cannot fail.
  explicit AudioDevice(UInt32 objectID);
  ~AudioDevice() override;
  static std::shared_ptr<AudioDevice> create(UInt32 objectID);

  // The device's units in the order of its unit list.
  std::vector<std::shared_ptr<AudioSubDevice>> subDevices;

  // The model identifier ('muid'), made on first use.
  virtual std::shared_ptr<CoreAudioStringProperty> modelUID();
  // The interface model named by the model identifier.
  virtual std::optional<ZelnarModel> zelnarModel();
  // A device has no meters of its own; units stop theirs.
  virtual void stopMetering();
  // Absent for a device; a unit's position in its device's unit list.
  virtual std::optional<int> subDeviceIndex() const;

 protected:
  dispatch_queue_t meteringQueue = nullptr;
  std::shared_ptr<CoreAudioStringProperty> _modelUID;
};

class AudioSubDevice : public AudioDevice {
 public:
  // init(withObjectID:andParent:subDeviceIndex:): the unit's own object ID
  // (its number in bits 24-31), its device (held weakly) and its position.
  AudioSubDevice(UInt32 objectID, const std::shared_ptr<AudioDevice>& parent, int subDeviceIndex);
  ~AudioSubDevice() override;
  static std::shared_ptr<AudioSubDevice> create(UInt32 objectID, const std::shared_ptr<AudioDevice>& parent,
                                                int subDeviceIndex);

  // The parent's object ID (0 once the parent is gone): every property of a
  // unit lives on the system device.
  UInt32 audioObjectID() const override;
  // The unit's own name ('AUna'), not the object name.
  std::shared_ptr<CoreAudioStringProperty> name() override;
  // Scope as given or 'glob'; element as given (0 when absent) with bits
  // 24-31 replaced by the unit's number.
  AudioObjectPropertyAddress audioObjectPropertyAddress(UInt32 sel, OptionalUInt32 scope = std::nullopt,
                                                        OptionalUInt32 element = std::nullopt) override;
  std::optional<int> subDeviceIndex() const override;

  // Prepares the unit's metering; called once, right after creation.
  virtual void initMetering();
  // Switches the unit's metering off from the main queue.
  void stopMetering() override;
  bool meteringInitialised() const { return _meteringInitialised; }
  bool meteringEnabled() const { return _meteringEnabled; }

  std::weak_ptr<AudioDevice> parent;

 protected:
  std::shared_ptr<CoreAudioStringProperty> _subname;
  const int _subDeviceIndex;
  bool _meteringInitialised = false;
  bool _meteringEnabled = false;
};
