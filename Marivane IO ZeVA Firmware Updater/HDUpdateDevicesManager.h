#pragma once
// The option card as one updatable unit across its USB mode and its HID
// bootloader mode (both at one USB location), and the manager that keeps
// one such object per location. Create and drop the manager on the main
// thread, whose run loop must keep running while it lives.

#include <atomic>
#include <memory>
#include <mutex>

#include "HIDDevicesManager.h"
#include "MarivaneIOZeVAUpdateUSBDevice.h"
#include "USBDevicesManager.h"
#include "UpdateDeviceProtocol.h"
#include "dispatch/dispatch.h"

namespace fwupdater {

class HDUpdateDevice : public UpdateDeviceProtocol {
 public:
  // How long a mode change may take, on the process clock.
  static constexpr std::uint64_t kModeChangeLimitNanos = 60'000'000'000ull;

  explicit HDUpdateDevice(std::uint32_t location) : locationID_(location) {}

  std::uint32_t locationID() const { return locationID_; }
  bool taggedForRemoval() const { return taggedForRemoval_.load(); }
  void setTaggedForRemoval(bool tagged) { taggedForRemoval_ = tagged; }
  // Snapshots of the sides: a call keeps the side it uses alive.
  std::shared_ptr<HIDDevice> hidDevice() const;
  std::shared_ptr<USBUpdateableDevice> usbDevice() const;
  void setHIDDevice(std::shared_ptr<HIDDevice> device);
  void setUSBDevice(std::shared_ptr<USBUpdateableDevice> device);
  bool matchAndUpdateHIDDevice(const std::shared_ptr<HIDDevice>& device);
  bool matchAndUpdateUSBDevice(const std::shared_ptr<USBUpdateableDevice>& device);

  updateTransportType transportType() override { return updateTransportType::USB; }
  bool setUpdatesBegin() override;
  bool setUpdatesEnd() override;
  bool sendUpdateStart(MarivaneIO2FirmwareIndex index) override;
  bool sendUpdateStop(MarivaneIO2FirmwareIndex index) override;
  bool sendUpdatePacket(MarivaneIO2FirmwareType type, MarivaneIO2FirmwareSubType subType,
                        const Bytes& data) override;
  ZelnarProgressStatus getFirmwareStatus(MarivaneIO2FirmwareIndex index) override;
  std::optional<_ZelnarVersionInfo> getVersionInfoFromHardware(MarivaneIO2FirmwareIndex index) override;
  bool automaticPowerDownIfCapable() override;
  bool isOnline() override { return true; }
  bool deleteDevice() override { return false; }
  bool setEnablePopup(bool) override { return false; }

  // Block until the card changed mode; false after the time limit. Back in
  // USB mode, the card's image reads `final`: the status the HID side ended
  // the image with (the HID side may be gone by the time the wait begins).
  bool waitForSwitchFromUSBToHID();
  bool waitForSwitchFromHIDToUSB(ZelnarProgressStatus final);

  OptionCardType getOptionCardType();
  _IOModuleType getIOModuleType(int slot);

 private:
  std::optional<_ZelnarVersionInfo> readVersionOverUSB(MarivaneIO2FirmwareIndex index);

  const std::uint32_t locationID_;
  std::atomic<bool> taggedForRemoval_{false};
  mutable std::mutex sidesMutex_;
  std::shared_ptr<HIDDevice> hidDevice_;
  std::shared_ptr<USBUpdateableDevice> usbDevice_;
  // Set when a mode change failed or the card left during an image; the
  // device reads Failed until the next begin, end or start.
  std::atomic<bool> modeChangeFailed_{false};
  std::atomic<std::uint32_t> optionCardType_{kTypeNotRead};
  std::atomic<std::uint32_t> primaryModuleType_{kTypeNotRead};
  std::atomic<std::uint32_t> secondaryModuleType_{kTypeNotRead};
};

class HDUpdateDevicesManager : public UpdateDevicesManagerProtocol,
                               public std::enable_shared_from_this<HDUpdateDevicesManager> {
 public:
  static std::shared_ptr<HDUpdateDevicesManager> create();
  ~HDUpdateDevicesManager() override;

  std::vector<UpdateDevicePtr> devices() override;
  std::vector<std::shared_ptr<HDUpdateDevice>> hdDevices() const;
  const std::shared_ptr<HIDDevicesManager>& hidManager() const { return hidManager_; }
  const std::shared_ptr<USBUpdaterDevicesManager>& usbManager() const { return usbManager_; }

  // Both managers call it after their lists changed (on the main thread).
  void devicesChanged();
  void notifyListenersOfDevicesChanged();

  // How long a card may be away before its object goes: 13 polls of 250 ms.
  static constexpr int kRemovalPolls = 13;
  static constexpr std::uint64_t kRemovalPollNanos = 250'000'000ull;

 private:
  HDUpdateDevicesManager();
  void scheduleRemoval(const std::shared_ptr<HDUpdateDevice>& device);

  std::shared_ptr<HIDDevicesManager> hidManager_;
  std::shared_ptr<USBUpdaterDevicesManager> usbManager_;
  mutable std::mutex hdDevicesLock_;
  std::vector<std::shared_ptr<HDUpdateDevice>> hdDevices_;
  dispatch_queue_t deviceDelayedRemovalDispatchQueue_ = nullptr;
};

}  // namespace fwupdater
