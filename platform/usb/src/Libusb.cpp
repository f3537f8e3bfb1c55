// The computer's own USB devices through libusb: every device is published
// as it arrives (hot-plug) and terminated as it leaves. A device is opened
// at its first request; one this user may not open answers
// kIOReturnNotPermitted and stays listed until it is unplugged. Its
// location ID follows the rule of the hidraw layer, so a device keeps it
// across its USB and HID modes.

#include <libusb.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "Internal.h"
#include "hid/ReportDescriptor.h"

namespace usb::detail {
namespace {

// Turns a libusb error code into the IOReturn that clients of the interface see. Codes without a
// case of their own, such as LIBUSB_ERROR_IO, become kIOReturnError. So would 0, so callers pass a
// code here after they have ruled success out.
IOReturn FromLibusb(int error) {
  switch (error) {
    case LIBUSB_ERROR_TIMEOUT:
      return kIOReturnTimeout;
    case LIBUSB_ERROR_NO_DEVICE:
      return kIOReturnNoDevice;
    case LIBUSB_ERROR_ACCESS:
      return kIOReturnNotPermitted;
    case LIBUSB_ERROR_PIPE:
      return kIOReturnNotResponding;
    case LIBUSB_ERROR_BUSY:
      return kIOReturnExclusiveAccess;
    case LIBUSB_ERROR_INVALID_PARAM:
      return kIOReturnBadArgument;
    case LIBUSB_ERROR_NO_MEM:
      return kIOReturnNoMemory;
    case LIBUSB_ERROR_OVERFLOW:
      return kIOReturnOverrun;
    default:
      return kIOReturnError;
  }
}

// Builds the "bus-port.port" name and lets hid::USBLocationID turn it into the number. Bus 1 with
// ports 2 and 4 gives "1-2.4". A root hub has no port numbers, so n is 0 and the result is empty;
// a negative n, an error, ends the same way.
std::optional<std::uint32_t> LocationOf(libusb_device* device) {
  std::uint8_t ports[8];
  const int n = libusb_get_port_numbers(device, ports, sizeof ports);
  if (n <= 0) return std::nullopt;
  std::string name = std::to_string(libusb_get_bus_number(device)) + "-";
  for (int i = 0; i < n; ++i) name += (i ? "." : "") + std::to_string(ports[i]);
  return hid::USBLocationID(name);
}

// One libusb device behind a registry entry. It holds its own reference on the libusb_device, so
// the pointer stays valid after the hot-plug callback returns or the device list is freed. mutex_
// covers handle_ and gone_; the IDs and the location are set once in the constructor and read
// without it.
class LibusbDevice : public DeviceBackend {
 public:
  LibusbDevice(libusb_device* device, std::uint16_t vendor, std::uint16_t product, std::uint32_t location)
      : device_(libusb_ref_device(device)), vendor_(vendor), product_(product), location_(location) {}
  ~LibusbDevice() override {
    // The handle is closed before the reference on its device is given back. It is null when no
    // request ever opened the device.
    if (handle_) libusb_close(handle_);
    libusb_unref_device(device_);
  }
  std::uint16_t vendorID() const override { return vendor_; }
  std::uint16_t productID() const override { return product_; }
  std::uint32_t locationID() const override { return location_; }

  IOReturn request(IOUSBDevRequest& request) override {
    // Held through the open and the whole transfer, so requests to one device run one after
    // another and two first requests cannot both open it.
    std::lock_guard lock(mutex_);
    if (gone_) return kIOReturnNoDevice;
    if (!handle_) {
      const int opened = libusb_open(device_, &handle_);
      if (opened != 0) {
        // A null handle makes the next request try the open again, so a failed open is not final.
        handle_ = nullptr;
        return FromLibusb(opened);
      }
    }
    // libusb takes its timeout in milliseconds: 5,000,000,000 ns / 1,000,000 = 5000. A timeout of
    // 0 would mean no limit to libusb, so the constant must stay at one millisecond or more.
    const int done = libusb_control_transfer(handle_, request.bmRequestType, request.bRequest, request.wValue,
                                             request.wIndex, static_cast<unsigned char*>(request.pData),
                                             request.wLength, static_cast<unsigned>(kRequestTimeoutNanos / 1'000'000));
    if (done < 0) return FromLibusb(done);
    // A transfer that succeeds returns the number of data bytes moved, which may be less than
    // wLength. On failure wLenDone is left as the caller set it.
    request.wLenDone = static_cast<UInt32>(done);
    return kIOReturnSuccess;
  }
  // Marks the device as gone for good: nothing sets gone_ back, and a later request answers
  // kIOReturnNoDevice without touching libusb.
  void leave() {
    std::lock_guard lock(mutex_);
    gone_ = true;
  }
  libusb_device* device() const { return device_; }

 private:
  libusb_device* device_;
  std::uint16_t vendor_;
  std::uint16_t product_;
  std::uint32_t location_;
  std::mutex mutex_;
  libusb_device_handle* handle_ = nullptr;
  bool gone_ = false;
};

// Follows the bus and keeps one LibusbDevice and registry entry per device present. With hot-plug
// support libusb calls HotPlug(), which hands on to arrived() or left(); without it the
// constructor lists the devices once.
class Bus {
 public:
  Bus() {
    if (libusb_init(&context_) != 0) {
      std::fprintf(stderr, "usb: no USB bus can be reached through libusb; only simulated devices are listed\n");
      context_ = nullptr;
      return;
    }
    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
      // LIBUSB_HOTPLUG_ENUMERATE makes libusb report the devices already plugged in as arrivals
      // during this call, so they are published on the constructing thread before thread_ starts.
      const int registered = libusb_hotplug_register_callback(
          context_,
          static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
          LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
          &Bus::HotPlug, this, &callback_);
      if (registered == 0) {
        // libusb delivers hot-plug callbacks while some thread handles its events, so this thread
        // does that. Each wait ends after 200 ms at the latest, and running_ is then looked at
        // again.
        thread_ = std::thread([this] {
          while (running_) {
            timeval tv{0, 200'000};
            libusb_handle_events_timeout_completed(context_, &tv, nullptr);
          }
        });
        return;
      }
    }
    std::fprintf(stderr, "usb: the USB bus reports no arrivals; the devices present now are listed\n");
    libusb_device** list = nullptr;
    // On failure n is negative and list stays null, so the loop does nothing and there is no list
    // to free.
    const ssize_t n = libusb_get_device_list(context_, &list);
    for (ssize_t i = 0; i < n; ++i) arrived(list[i]);
    // The 1 drops the list's reference on each device; those taken in by arrived() live on through
    // the reference their LibusbDevice took.
    if (list) libusb_free_device_list(list, 1);
  }

 private:
  // Called from libusb's C code: nothing may throw through it. A device
  // that cannot be taken in (no memory for it) is left out and said so.
  static int HotPlug(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* self) noexcept {
    auto* bus = static_cast<Bus*>(self);
    try {
      if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED)
        bus->arrived(device);
      else
        bus->left(device);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "usb: a device %s could not be followed: %s\n",
                   event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? "that arrived" : "that left", e.what());
    }
    // Zero keeps the callback registered; libusb would drop it after any other value.
    return 0;
  }

  void arrived(libusb_device* device) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != 0) return;
    // A device without a port path, such as a root hub, is still published, with location 0.
    const std::uint32_t location = LocationOf(device).value_or(0);
    auto backend = std::make_shared<LibusbDevice>(device, descriptor.idVendor, descriptor.idProduct, location);
    iokit::EntryPtr entry = Publish(backend, "USB Device");
    std::lock_guard lock(mutex_);
    devices_[device] = {backend, entry};
  }
  // Takes the pair out under the lock, then works on it unlocked, so the map is not held during
  // Unpublish(). The backend is marked gone first, so by the time the entry terminates new
  // requests already fail. A device that arrived() left out is not in the map and is ignored.
  void left(libusb_device* device) {
    std::pair<std::shared_ptr<LibusbDevice>, iokit::EntryPtr> found;
    {
      std::lock_guard lock(mutex_);
      auto it = devices_.find(device);
      if (it == devices_.end()) return;
      found = std::move(it->second);
      devices_.erase(it);
    }
    found.first->leave();
    Unpublish(found.second);
  }

  libusb_context* context_ = nullptr;
  libusb_hotplug_callback_handle callback_ = 0;
  std::thread thread_;
  std::atomic<bool> running_{true};
  std::mutex mutex_;
  // Keyed by pointer. The stored backend's reference keeps the libusb_device alive, so its address
  // cannot pass to another device while it is a key here.
  std::map<libusb_device*, std::pair<std::shared_ptr<LibusbDevice>, iokit::EntryPtr>> devices_;
};

// The bus lives for the whole process once started.
struct Starter {
  // Runs during static initialization, so no other code has to start the bus.
  Starter() {
    if (BackendEnabled("libusb")) new Bus;
  }
};
const Starter kStarter;

}  // namespace
}  // namespace usb::detail
