#pragma once
// How an application learns which audio devices exist and which units the
// interface has. The manager reads the system object's owned objects, makes
// one model object per object and one unit object per entry of each
// device's unit list, follows the owned-objects list, and tells each
// listener which devices came and went, restricted to the model identifiers
// the listener declares.
//
// devicesRemoved is called at once, from the scan; devicesAdded always from
// a block on the main queue, after the scan (and at start-up after the
// constructor) has returned.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "AudioDevice.h"
#include "AudioObject.h"

class devicesChangedListener {
 public:
  virtual ~devicesChangedListener() = default;
  virtual void devicesAdded(const std::vector<std::shared_ptr<AudioDevice>>& devices,
                            const std::vector<std::shared_ptr<AudioDevice>>& currentDeviceList) = 0;
  virtual void devicesRemoved(const std::vector<std::shared_ptr<AudioDevice>>& devices,
                              const std::vector<std::shared_ptr<AudioDevice>>& currentDeviceList) = 0;
  // The model identifiers wanted; absent means every device.
  virtual std::optional<std::vector<std::string>> interestModelUIDs() const = 0;
};

class DevicesManager : public std::enable_shared_from_this<DevicesManager> {
 public:
  using DeviceList = std::vector<std::shared_ptr<AudioDevice>>;

  explicit DevicesManager(std::optional<std::vector<std::shared_ptr<devicesChangedListener>>> listeners);
  virtual ~DevicesManager() = default;
  // init(listeners:): the first scan, then the listener on the owned-objects
  // list. The listener block keeps the manager for the process's lifetime.
  static std::shared_ptr<DevicesManager> create(
      std::optional<std::vector<std::shared_ptr<devicesChangedListener>>> listeners);

  virtual bool sortFunction(const std::shared_ptr<AudioDevice>& lhs, const std::shared_ptr<AudioDevice>& rhs);
  // Brings the device's units in step with its unit list ('APOw').
  std::pair<std::vector<std::shared_ptr<AudioSubDevice>>, std::vector<std::shared_ptr<AudioSubDevice>>>
  updateSubDevices(const std::shared_ptr<AudioDevice>& device);
  void notifyAddedRemovedListeners(const DeviceList& removed, const DeviceList& newDevices);

  const std::map<UInt32, std::shared_ptr<AudioDevice>>& devices() const { return _devices; }
  const std::map<UInt32, std::shared_ptr<AudioObject>>& objects() const { return _objects; }

 protected:
  // Runs the initialiser's steps on a manager held by a shared_ptr.
  void start();
  virtual void updateObjects();

  std::vector<std::shared_ptr<devicesChangedListener>> devicesListeners;
  // Per listener (in the order of devicesListeners), the devices it was
  // told arrived and not yet told gone: only those are ever told gone.
  std::vector<std::set<const AudioDevice*>> toldDevices;
  std::map<UInt32, std::shared_ptr<AudioDevice>> _devices;
  std::map<UInt32, std::shared_ptr<AudioObject>> _objects;
  bool duringInit = false;
};

class CoreAudioDevicesManager : public DevicesManager {
 public:
  using DevicesManager::DevicesManager;
  static std::shared_ptr<CoreAudioDevicesManager> create(
      std::optional<std::vector<std::shared_ptr<devicesChangedListener>>> listeners);

  // Units start their meter refresh only while this is true; the control
  // application sets it before it makes its manager, the helper clears it.
  static inline bool metersEnabled = false;
};
