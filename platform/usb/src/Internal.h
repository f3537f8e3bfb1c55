#pragma once
// Inner parts of the USB layer: what stands behind one published device,
// and the table from registry entries to it.

#include <cstdint>
#include <memory>
#include <string>

#include "iokit/KernelRegistry.h"
#include "usb/IOUSBLib.h"

namespace usb::detail {

// One device as a backend serves it. Calls come on any thread.
class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;
  virtual std::uint16_t vendorID() const = 0;
  virtual std::uint16_t productID() const = 0;
  virtual std::uint32_t locationID() const = 0;
  // False: no user client can be made for it.
  virtual bool hasInterface() const { return true; }
  virtual IOReturn request(IOUSBDevRequest& request) = 0;
};

// How long a control transfer may wait for its device, on the process clock.
inline constexpr std::uint64_t kRequestTimeoutNanos = 5'000'000'000ull;

// Makes, attaches and registers the device's registry entry and records its
// backend; the entry is returned for Unpublish.
iokit::EntryPtr Publish(const std::shared_ptr<DeviceBackend>& backend, const std::string& name);
// Terminates the entry and forgets its backend.
void Unpublish(const iokit::EntryPtr& entry);
std::shared_ptr<DeviceBackend> BackendFor(std::uint64_t registryEntryID);

// Whether MARIVANE_USB_BACKEND names the backend ("sim" when unset).
bool BackendEnabled(const std::string& name);

}  // namespace usb::detail
