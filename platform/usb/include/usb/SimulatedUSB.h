#pragma once
// Simulated USB devices of this process. A published device is an
// "IOUSBDevice" entry of the I/O registry with "idVendor", "idProduct" and
// "locationID"; its device interface hands every control transfer to the
// request handler. Terminating it ends the entry (interest clients hear
// kIOMessageServiceIsTerminated) and every request after that, or waiting
// at that moment, answers kIOReturnNoDevice.
//
//   usb::sim::Device card({.vendorID = 0x1234, .productID = 0x21, .locationID = 0x14200000});
//   card.setRequestHandler([](IOUSBDevRequest& r) -> std::optional<IOReturn> { ...; return kIOReturnSuccess; });
//   card.publish();
//   ...
//   card.terminate();

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "usb/IOUSBLib.h"

namespace usb::sim {

struct DeviceProperties {
  std::uint16_t vendorID = 0;
  std::uint16_t productID = 0;
  std::uint32_t locationID = 0;
  std::string name = "USB Device";
  // False: the device's user client cannot be made (its plug-in interface
  // is refused), as for a device the system cannot reach.
  bool withInterface = true;
};

class Device {
 public:
  // Called on the requesting thread for every transfer; it may write up to
  // wLength bytes to pData (IN) and set wLenDone. No value: the device
  // never answers, and the request ends after 5 s of process clock.
  using RequestHandler = std::function<std::optional<IOReturn>(IOUSBDevRequest& request)>;

  explicit Device(DeviceProperties properties);
  ~Device();  // terminates
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const DeviceProperties& properties() const;
  void setRequestHandler(RequestHandler handler);
  // Publishes a new registry entry (false while published).
  bool publish();
  void terminate();
  bool published() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace usb::sim
