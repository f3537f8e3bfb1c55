#pragma once
// USB devices of one vendor and product, found through the I/O registry,
// and vendor control requests on a device's default pipe.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "UpdateDeviceProtocol.h"
#include "dispatch/dispatch.h"
#include "iokit/IOKitLib.h"
#include "usb/IOUSBLib.h"

namespace fwupdater {

struct USBDeviceInfo {
  std::uint64_t registryEntryID = 0;
  IOUSBDeviceInterface** interface = nullptr;  // none when opening failed
  std::optional<std::string> iokitName;
  std::uint32_t locationID = 0;
};

// One matched USB device. It owns the device interface in its information.
class USBDevice {
 public:
  explicit USBDevice(USBDeviceInfo info) : deviceInfo_(std::move(info)) {}
  virtual ~USBDevice();
  USBDevice(const USBDevice&) = delete;
  USBDevice& operator=(const USBDevice&) = delete;

  const USBDeviceInfo& deviceInfo() const { return deviceInfo_; }
  std::uint32_t location() const { return deviceInfo_.locationID; }

  // bmRequestType: direction in bit 7, type in bits 5-6, recipient in 0-4.
  static std::uint8_t MakeRequestType(int direction, int type, int recipient);
  // The failure code of a device without interface (no IOReturn).
  static constexpr std::int32_t kNoInterface = 4;

  struct InResult {
    std::int32_t ret = 0;
    long lengRead = 0;
  };
  InResult sendInVendorRequest(std::uint8_t request, std::uint16_t index, std::uint16_t value, void* data,
                               long length);
  std::int32_t sendOutVendorRequest(std::uint8_t request, std::uint16_t index, std::uint16_t value,
                                    const void* data, long length);

 private:
  USBDeviceInfo deviceInfo_;
};

// Watches the registry for USB devices of one vendor and product ID on a
// serial queue of its own. Made with Create-style factories of the
// subclasses, which start matching once the object is whole.
class USBDevicesManager {
 public:
  virtual ~USBDevicesManager();
  std::uint16_t vendorID() const { return vendorID_; }
  std::uint16_t productID() const { return productID_; }

 protected:
  USBDevicesManager(std::uint16_t vendorID, std::uint16_t productID);
  // Sets up matching; devices present now are handled on the calling thread.
  void configureIOKitMatching();
  virtual USBDeviceInfo usbDeviceMatched(io_service_t service);
  void usbDevicesInterest(io_service_t service, std::uint32_t messageType, void* argument);
  virtual void usbDeviceTerminated(io_service_t service);
  void usbDevicesMatched(io_iterator_t iterator);

  dispatch_queue_t usbNotificationQueue() const { return usbNotificationQueue_; }

 private:
  static void FirstMatch(void* refCon, io_iterator_t iterator);
  static void Interest(void* refCon, io_service_t service, std::uint32_t messageType, void* argument);

  std::uint16_t productID_;
  std::uint16_t vendorID_;
  IONotificationPortRef usbNotificationPortRef_ = nullptr;
  io_iterator_t usbMatchIterator_ = 0;
  io_object_t usbInterestIterator_ = 0;
  std::vector<io_object_t> interestNotifications_;  // released when the manager ends
  dispatch_queue_t usbNotificationQueue_ = nullptr;
};

class USBUpdateableDevice;

class USBUpdaterDevicesManager : public USBDevicesManager,
                                 public UpdateDevicesManagerProtocol,
                                 public std::enable_shared_from_this<USBUpdaterDevicesManager> {
 public:
  static std::shared_ptr<USBUpdaterDevicesManager> create(std::uint16_t vendorID, std::uint16_t productID);

  std::vector<UpdateDevicePtr> devices() override;
  // A snapshot of the devices present, in order of arrival.
  std::vector<std::shared_ptr<USBUpdateableDevice>> usbDevices() const;

 protected:
  using USBDevicesManager::USBDevicesManager;
  USBDeviceInfo usbDeviceMatched(io_service_t service) override;
  void usbDeviceTerminated(io_service_t service) override;

 private:
  void notifyOnMainQueue();

  mutable std::mutex devicesMutex_;
  std::shared_ptr<const std::vector<std::shared_ptr<USBUpdateableDevice>>> usbDevices_ =
      std::make_shared<const std::vector<std::shared_ptr<USBUpdateableDevice>>>();
};

}  // namespace fwupdater
