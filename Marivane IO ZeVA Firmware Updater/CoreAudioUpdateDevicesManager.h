#pragma once
// The audio server's objects as the updater sees them, and the manager
// that keeps the list of units current by listening to the system object.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "UpdateDeviceProtocol.h"
#include "dispatch/dispatch.h"
#include "hal/AudioHardware.h"

namespace fwupdater {

// The model UID of the units the updater works with.
inline constexpr char kUpdaterUnitModelUID[] = "ZelnarThunderboltDevice:MarivaneIO2";

class CoreAudioObject {
 public:
  CoreAudioObject(AudioObjectID theID, std::shared_ptr<CoreAudioObject> owner)
      : audioObjectID_(theID), owningObject_(std::move(owner)) {}
  virtual ~CoreAudioObject() = default;

  AudioObjectID audioObjectID() const { return audioObjectID_; }
  const std::shared_ptr<CoreAudioObject>& owningObject() const { return owningObject_; }

  // A device for the class "adev", a plain object for any other; nothing
  // when the class cannot be read.
  static std::shared_ptr<CoreAudioObject> createCoreAudioObject(AudioObjectID theID,
                                                                std::shared_ptr<CoreAudioObject> owner);

  std::optional<std::string> getStringProperty(const AudioObjectPropertyAddress& address) const;
  virtual AudioObjectPropertyAddress localAddress(const AudioObjectPropertyAddress& address) const { return address; }
  virtual AudioObjectID localAudioObjectID() const { return audioObjectID_; }

 private:
  AudioObjectID audioObjectID_;
  std::shared_ptr<CoreAudioObject> owningObject_;
};

class CoreAudioSubDevice;

class CoreAudioDevice : public CoreAudioObject {
 public:
  using CoreAudioObject::CoreAudioObject;
  const std::optional<std::string>& deviceUID() const { return deviceUID_; }
  const std::optional<std::string>& modelUID() const { return modelUID_; }
  const std::optional<std::string>& name() const { return name_; }
  const std::optional<std::string>& manufName() const { return manufName_; }
  const std::vector<std::shared_ptr<CoreAudioSubDevice>>& subAudioDevices() const { return subAudioDevices_; }

  // Reads the four strings and the unit list (the initializer's work;
  // called once right after construction, so the reads go through the
  // object's own addressing).
  void initialize(const std::shared_ptr<CoreAudioDevice>& self);

 private:
  void updateSubAudioDeviceList(const std::shared_ptr<CoreAudioDevice>& self);

  std::optional<std::string> deviceUID_;
  std::optional<std::string> modelUID_;
  std::optional<std::string> name_;
  std::optional<std::string> manufName_;
  std::vector<std::shared_ptr<CoreAudioSubDevice>> subAudioDevices_;
};

// One unit of a plug-in device: every property is read from the owner with
// the unit number (bits 24-31 of the unit's ID) in the element.
class CoreAudioSubDevice : public CoreAudioDevice {
 public:
  using CoreAudioDevice::CoreAudioDevice;
  AudioObjectPropertyAddress localAddress(const AudioObjectPropertyAddress& address) const override;
  AudioObjectID localAudioObjectID() const override;

  // The unit's object: a MarivaneIOZeVAThunderboltAudioSubDevice for the
  // updater's model UID, else a plain sub device.
  static std::shared_ptr<CoreAudioSubDevice> createCoreAudioSubDevice(AudioObjectID theID,
                                                                      std::shared_ptr<CoreAudioObject> owner);
};

class CoreAudioUpdateDevicesManager : public UpdateDevicesManagerProtocol,
                                      public std::enable_shared_from_this<CoreAudioUpdateDevicesManager> {
 public:
  // Absent list: keep every device and unit.
  static std::shared_ptr<CoreAudioUpdateDevicesManager> create(
      std::optional<std::vector<std::string>> modelUIDs = std::nullopt);
  static std::shared_ptr<CoreAudioUpdateDevicesManager> create(const std::string& modelUID) {
    return create(std::vector<std::string>{modelUID});
  }
  ~CoreAudioUpdateDevicesManager() override;

  // A snapshot of the current devices and units of interest.
  std::vector<std::shared_ptr<CoreAudioDevice>> coreAudioDevices() const;
  std::vector<UpdateDevicePtr> devices() override;
  const std::optional<std::vector<std::string>>& devicesOfInterestModelUID() const { return modelUIDs_; }

  void updateCoreAudioDeviceList();
  bool isCurrentlyConnected(const CoreAudioSubDevice& subDevice);

 private:
  explicit CoreAudioUpdateDevicesManager(std::optional<std::vector<std::string>> modelUIDs);
  void installDevicesListener();
  std::vector<std::shared_ptr<CoreAudioDevice>> candidates(bool filtered, bool* ok);

  std::optional<std::vector<std::string>> modelUIDs_;
  std::shared_ptr<CoreAudioObject> systemObject_;
  dispatch_queue_t queue_ = nullptr;
  AudioObjectPropertyListenerBlock listener_;
  mutable std::mutex devicesMutex_;
  std::shared_ptr<const std::vector<std::shared_ptr<CoreAudioDevice>>> coreAudioDevices_;
  // Numbers the list updates asked for and the newest applied.
  std::mutex updateMutex_;
  std::uint64_t updatesAsked_ = 0;
  std::uint64_t updatesApplied_ = 0;
};

}  // namespace fwupdater
