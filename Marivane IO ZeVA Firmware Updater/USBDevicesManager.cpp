// USB device matching and vendor requests.

#include "USBDevicesManager.h"

#include <cstdio>

#include "MarivaneIOZeVAUpdateUSBDevice.h"
#include "cf/CoreFoundation.h"

namespace fwupdater {

namespace {

// Finds the USB devices of one vendor and product ID and keeps a list of them for the rest of the
// program. configureIOKitMatching registers a first-match notification and walks the devices
// already present. Later arrivals and terminations come in through the static callbacks on the
// notification queue. Each match yields a device interface that a USBUpdateableDevice takes over,
// and vendor requests then run through that interface. The list is replaced under a mutex rather
// than edited, and listeners are told on the main queue.
std::string Hex4(std::uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", value);
  return text;
}

}  // namespace

USBDevice::~USBDevice() {
  if (deviceInfo_.interface) (*deviceInfo_.interface)->Release(deviceInfo_.interface);
}

// Each field is masked to its width, so a stray high bit cannot spill into its neighbour. The two
// callers below give (1, 2, 0) = 0x80 | 0x40 = 0xC0 for a vendor read from the device, and (0, 2,
// 0) = 0x40 for a vendor write.
std::uint8_t USBDevice::MakeRequestType(int direction, int type, int recipient) {
  return static_cast<std::uint8_t>(((direction & 1) << 7) | ((type & 3) << 5) | (recipient & 0x1F));
}

USBDevice::InResult USBDevice::sendInVendorRequest(std::uint8_t request, std::uint16_t index, std::uint16_t value,
                                                   void* data, long length) {
  if (!deviceInfo_.interface) return {kNoInterface, 0};
  // wLength has 16 bits: without this test a length of 65536 would be narrowed to 0 and sent as an
  // empty request.
  if (length < 0 || length > 65535) return {kIOReturnBadArgument, 0};
  IOUSBDevRequest r;
  r.bmRequestType = MakeRequestType(1, 2, 0);
  r.bRequest = request;
  // The parameters come as index, then value, and both are 16-bit, so the compiler will not catch
  // a caller that swaps them.
  r.wValue = value;
  r.wIndex = index;
  r.wLength = static_cast<UInt16>(length);
  r.pData = data;
  r.wLenDone = 0;
  const IOReturn ret = (*deviceInfo_.interface)->DeviceRequest(deviceInfo_.interface, &r);
  // The count comes from wLenDone, so a device that answers with less than length is visible to
  // the caller.
  return {ret, static_cast<long>(r.wLenDone)};
}

std::int32_t USBDevice::sendOutVendorRequest(std::uint8_t request, std::uint16_t index, std::uint16_t value,
                                             const void* data, long length) {
  if (!deviceInfo_.interface) return kNoInterface;
  if (length < 0 || length > 65535) return kIOReturnBadArgument;
  IOUSBDevRequest r;
  r.bmRequestType = MakeRequestType(0, 2, 0);
  r.bRequest = request;
  r.wValue = value;
  r.wIndex = index;
  r.wLength = static_cast<UInt16>(length);
  // The request structure has one non-const pointer for both directions; in an OUT request the
  // buffer is only read.
  r.pData = const_cast<void*>(data);
  r.wLenDone = 0;
  return (*deviceInfo_.interface)->DeviceRequest(deviceInfo_.interface, &r);
}

USBDevicesManager::USBDevicesManager(std::uint16_t vendorID, std::uint16_t productID)
    : productID_(productID), vendorID_(vendorID),
      usbNotificationQueue_(dispatch_queue_create("com_marivane_USBMatching", nullptr)) {}

USBDevicesManager::~USBDevicesManager() {
  // Nothing of the registry calls this object once the port is gone and
  // the queue has run what it held.
  if (usbMatchIterator_) IOObjectRelease(usbMatchIterator_);
  for (io_object_t n : interestNotifications_) IOObjectRelease(n);
  if (usbNotificationPortRef_) IONotificationPortDestroy(usbNotificationPortRef_);
  // The queue is serial, so the empty block returns only after all blocks queued earlier have
  // finished. When the destructor already runs on that queue, waiting for it would deadlock, so
  // the wait is skipped.
  if (!dispatch_queue_is_current(usbNotificationQueue_)) dispatch_sync(usbNotificationQueue_, [] {});
  dispatch_release(usbNotificationQueue_);
}

void USBDevicesManager::configureIOKitMatching() {
  mach_port_t mainPort = 0;
  if (IOMasterPort(0, &mainPort) != KERN_SUCCESS) {
    myprint("Fatal error, not get IOMasterPort");
    return;
  }
  CFMutableDictionaryRef matching = IOServiceMatching(kIOUSBDeviceClassName);
  if (!matching) return;
  // CFNumber has no unsigned 16-bit type, so the IDs are passed as SInt16 with the same bits.
  const SInt16 vendor = static_cast<SInt16>(vendorID_);
  const SInt16 product = static_cast<SInt16>(productID_);
  CFNumberRef vendorNumber = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt16Type, &vendor);
  CFNumberRef productNumber = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt16Type, &product);
  CFDictionarySetValue(matching, CFSTR("idProduct"), productNumber);
  CFDictionarySetValue(matching, CFSTR("idVendor"), vendorNumber);
  usbNotificationPortRef_ = IONotificationPortCreate(mainPort);
  IONotificationPortSetDispatchQueue(usbNotificationPortRef_, usbNotificationQueue_);
  // This call consumes the reference to the matching dictionary, which is why only the two numbers
  // are released below.
  IOServiceAddMatchingNotification(usbNotificationPortRef_, kIOFirstMatchNotification, matching,
                                   &USBDevicesManager::FirstMatch, this, &usbMatchIterator_);
  // Walking the iterator to its end also arms the notification; without this first pass no later
  // arrival would be reported.
  usbDevicesMatched(usbMatchIterator_);
  CFRelease(vendorNumber);
  CFRelease(productNumber);
}

// IOKit takes plain function pointers, so this static function turns refCon, the manager given at
// registration, back into an object.
void USBDevicesManager::FirstMatch(void* refCon, io_iterator_t iterator) {
  static_cast<USBDevicesManager*>(refCon)->usbDevicesMatched(iterator);
}

void USBDevicesManager::Interest(void* refCon, io_service_t service, std::uint32_t messageType, void* argument) {
  static_cast<USBDevicesManager*>(refCon)->usbDevicesInterest(service, messageType, argument);
}

void USBDevicesManager::usbDevicesMatched(io_iterator_t iterator) {
  if (!iterator) return;
  // The loop must run until IOIteratorNext returns 0, since an iterator left half read does not
  // fire again. Each service is a reference of its own and is released after handling.
  for (io_service_t service = IOIteratorNext(iterator); service != 0; service = IOIteratorNext(iterator)) {
    usbDeviceMatched(service);
    IOObjectRelease(service);
  }
}

// Each early return still gives the registry ID but leaves interface null; requests on such a
// device end in kNoInterface.
USBDeviceInfo USBDevicesManager::usbDeviceMatched(io_service_t service) {
  myprint("USB device added (VID:" + Hex4(vendorID_) + ", PID:" + Hex4(productID_) + ")");
  USBDeviceInfo info;
  io_name_t name{};
  const kern_return_t nameStatus = IORegistryEntryGetName(service, name);
  IORegistryEntryGetRegistryEntryID(service, &info.registryEntryID);
  if (nameStatus != KERN_SUCCESS) return info;
  name[sizeof name - 1] = '\0';
  // The CFString serves only as a check: creation fails for bytes that are not valid UTF-8, and
  // iokitName then stays empty.
  if (cf::CFPtr<CFStringRef> text(CFStringCreateWithCString(kCFAllocatorDefault, name, kCFStringEncodingUTF8)); text)
    info.iokitName = std::string(name);
  IOCFPlugInInterface** plugIn = nullptr;
  SInt32 score = 0;
  const kern_return_t plugInStatus = IOCreatePlugInInterfaceForService(
      service, kIOUSBDeviceUserClientTypeID, kIOCFPlugInInterfaceID, &plugIn, &score);
  if (plugInStatus != KERN_SUCCESS || plugIn == nullptr) return info;
  IOUSBDeviceInterface** device = nullptr;
  // The plug-in is just a step towards the device interface, which holds its own reference, so the
  // plug-in is released whether or not the query succeeded.
  const HRESULT queried = (*plugIn)->QueryInterface(plugIn, CFUUIDGetUUIDBytes(kIOUSBDeviceInterfaceID),
                                                    reinterpret_cast<LPVOID*>(&device));
  (*plugIn)->Release(plugIn);
  if (queried != S_OK || device == nullptr) return info;
  UInt32 location = 0;
  (*device)->GetLocationID(device, &location);
  myprint("USB Device Location ID : " + std::to_string(location));
  io_object_t notification = 0;
  if (IOServiceAddInterestNotification(usbNotificationPortRef_, service, kIOGeneralInterest,
                                       &USBDevicesManager::Interest, this, &notification) == KERN_SUCCESS) {
    usbInterestIterator_ = notification;
    // The notification object must stay alive for termination messages to arrive, so it is kept
    // until the destructor.
    interestNotifications_.push_back(notification);
  }
  info.interface = device;
  info.locationID = location;
  return info;
}

void USBDevicesManager::usbDevicesInterest(io_service_t service, std::uint32_t messageType, void*) {
  if (messageType == kIOMessageServiceIsTerminated) usbDeviceTerminated(service);
}

void USBDevicesManager::usbDeviceTerminated(io_service_t) {
  myprint("USB device removed (VID:" + Hex4(vendorID_) + ", PID:" + Hex4(productID_) + ")");
}

std::shared_ptr<USBUpdaterDevicesManager> USBUpdaterDevicesManager::create(std::uint16_t vendorID,
                                                                           std::uint16_t productID) {
  // The shared_ptr must exist before matching starts: devices already present reach
  // notifyOnMainQueue during configureIOKitMatching, and weak_from_this would be empty without an
  // owner.
  std::shared_ptr<USBUpdaterDevicesManager> manager(new USBUpdaterDevicesManager(vendorID, productID));
  manager->configureIOKitMatching();
  return manager;
}

std::vector<std::shared_ptr<USBUpdateableDevice>> USBUpdaterDevicesManager::usbDevices() const {
  std::lock_guard lock(devicesMutex_);
  return *usbDevices_;
}

std::vector<UpdateDevicePtr> USBUpdaterDevicesManager::devices() {
  std::vector<UpdateDevicePtr> out;
  for (auto& device : usbDevices()) out.push_back(device);
  return out;
}

void USBUpdaterDevicesManager::notifyOnMainQueue() {
  // The queued block holds only a weak reference, so it neither prolongs the manager's life nor
  // touches one that has gone.
  std::weak_ptr<USBUpdaterDevicesManager> weak = weak_from_this();
  dispatch_async(dispatch_get_main_queue(), [weak] {
    if (auto manager = weak.lock()) manager->tellListeners();
  });
}

USBDeviceInfo USBUpdaterDevicesManager::usbDeviceMatched(io_service_t service) {
  USBDeviceInfo info = USBDevicesManager::usbDeviceMatched(service);
  auto device = std::make_shared<USBUpdateableDevice>(info);
  {
    std::lock_guard lock(devicesMutex_);
    // The published vector is const, so a change is made in a copy that then replaces it.
    auto next = std::make_shared<std::vector<std::shared_ptr<USBUpdateableDevice>>>(*usbDevices_);
    next->push_back(std::move(device));
    usbDevices_ = std::move(next);
  }
  notifyOnMainQueue();
  info.interface = nullptr;  // the device object owns it now
  return info;
}

void USBUpdaterDevicesManager::usbDeviceTerminated(io_service_t service) {
  USBDevicesManager::usbDeviceTerminated(service);
  std::uint64_t entryID = 0;
  IORegistryEntryGetRegistryEntryID(service, &entryID);
  {
    std::lock_guard lock(devicesMutex_);
    auto next = std::make_shared<std::vector<std::shared_ptr<USBUpdateableDevice>>>(*usbDevices_);
    // Devices are matched by registry entry ID, because the service handle given here need not
    // equal the one seen at arrival. An unknown ID leaves the list alone and tells nobody.
    auto it = std::find_if(next->begin(), next->end(),
                           [entryID](const auto& d) { return d->deviceInfo().registryEntryID == entryID; });
    if (it == next->end()) return;
    next->erase(it);
    usbDevices_ = std::move(next);
  }
  notifyOnMainQueue();
}

}  // namespace fwupdater
