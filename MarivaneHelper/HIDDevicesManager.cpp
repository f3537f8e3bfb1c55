/*
 * Keeps the list of attached HID units in step with the system's matching and removal callbacks,
 * and carries reports to and from them. A match goes to hidDeviceMatch, where createUnopened reads
 * the properties; adoptOpen then takes the open's result, either at once or by way of openAside
 * and openedAside, and both paths end in list. Units being opened aside wait in opening_, apart
 * from hidDevices. lock_ guards changes to hidDevices, sendMutex_ orders sends against closing,
 * and closed_ is set under both. A shared_ptr must own the manager, because deferred blocks reach
 * it through weak_from_this.
 */
#include "HIDDevicesManager.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>

#include "dispatch/RunLoop.h"
#include "dispatch/dispatch.h"

namespace {

// The device's property of that name as a signed 32-bit number; none when
// it is missing or no number.
std::optional<SInt32> IntProperty(IOHIDDeviceRef device, const char* key) {
  cf::CFPtr<CFStringRef> name(CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8));
  CFTypeRef value = IOHIDDeviceGetProperty(device, name.get());
  if (!value || CFGetTypeID(value) != CFNumberGetTypeID()) return std::nullopt;
  // The 64-bit read only decides the range, the 32-bit one gives the result: 0x100000000 is
  // refused here instead of being cut down to its low 32 bits.
  SInt64 wide = 0;
  CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &wide);
  SInt32 narrow = 0;
  CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &narrow);
  // Taken as a 32-bit integer: a location ID above 0x7FFFFFFF keeps its bits.
  if (wide < INT32_MIN || wide > static_cast<SInt64>(UINT32_MAX)) return std::nullopt;
  return narrow;
}

// Makes the later casts to UInt16 lossless: 0xFFFF passes, while 0x10000 and negative values fail.
bool Fits16Bits(SInt32 v) { return v >= 0 && v <= 0xFFFF; }

void DeviceMatched(void* context, IOReturn, void*, IOHIDDeviceRef device) {
  static_cast<HIDDevicesManager*>(context)->hidDeviceMatch(device);
}
void DeviceRemoved(void* context, IOReturn, void*, IOHIDDeviceRef device) {
  static_cast<HIDDevicesManager*>(context)->hidDeviceRemove(device);
}

// The caller owns the returned number. CFNumberCreate copies the value, so the address of a
// parameter is enough.
CFNumberRef NewInt(SInt32 value) { return CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &value); }

}  // namespace

// --- HIDDevice -----------------------------------------------------------------

std::shared_ptr<HIDDevice> HIDDevice::create(IOHIDDeviceRef device) {
  auto d = createUnopened(device);
  // A failed open still returns the unit, with opened false; null means only that createUnopened
  // refused the device.
  if (d) d->adoptOpen(IOHIDDeviceOpen(d->deviceRef, kIOHIDOptionsTypeNone));
  return d;
}

std::shared_ptr<HIDDevice> HIDDevice::createUnopened(IOHIDDeviceRef device) {
  if (!device) return nullptr;
  const auto location = IntProperty(device, kIOHIDLocationIDKey);
  const auto maxInput = IntProperty(device, kIOHIDMaxInputReportSizeKey);
  const auto product = IntProperty(device, kIOHIDProductIDKey);
  const auto vendor = IntProperty(device, kIOHIDVendorIDKey);
  // A maximum of 0 is accepted and gives an empty buffer, for which adoptOpen registers no report
  // callback. The upper bound limits what is allocated below.
  if (!location || !maxInput || !product || !vendor || !Fits16Bits(*product) || !Fits16Bits(*vendor) ||
      *maxInput < 0 || *maxInput > 65536)
    return nullptr;

  std::shared_ptr<HIDDevice> d(new HIDDevice());
  // Balanced by the CFRelease in the destructor, so the handle stays valid for as long as the unit
  // exists, even after close.
  d->deviceRef = static_cast<IOHIDDeviceRef>(const_cast<void*>(CFRetain(device)));
  d->location = static_cast<UInt32>(*location);
  d->maxInputReportLength = static_cast<UInt32>(*maxInput);
  d->pid = static_cast<UInt16>(*product);
  d->vid = static_cast<UInt16>(*vendor);
  // Sized once, here: the HID layer is later given a raw pointer into this buffer, so it must not
  // be resized while the callback is registered.
  d->inputReceiveBuffer.assign(d->maxInputReportLength, 0);
  return d;
}

void HIDDevice::adoptOpen(IOReturn result) {
  // A second call after a success returns here, so the callback is registered once per open. After
  // a failure the unit stays as it was.
  if (result != kIOReturnSuccess || opened || !deviceRef) return;
  opened = true;
  if (!inputReceiveBuffer.empty())
    IOHIDDeviceRegisterInputReportCallback(deviceRef, inputReceiveBuffer.data(),
                                           static_cast<CFIndex>(inputReceiveBuffer.size()), &HIDDevice::InputReport,
                                           this);
}

HIDDevice::~HIDDevice() {
  // Must come before the release, since close still uses the handle and withdraws the raw `this`
  // given to the HID layer.
  close();
  if (deviceRef) CFRelease(deviceRef);
}

void HIDDevice::close() {
  if (!deviceRef) return;
  IOHIDDeviceRegisterInputReportCallback(deviceRef, nullptr, 0, nullptr, nullptr);
  // Only an open that adoptOpen took is undone. The flag is cleared next, so calling close again,
  // as the destructor does, does not close the device twice.
  if (opened) IOHIDDeviceClose(deviceRef, kIOHIDOptionsTypeNone);
  opened = false;
}

IOReturn HIDDevice::send(const UInt8* bytes, CFIndex length) {
  return IOHIDDeviceSetReport(deviceRef, kIOHIDReportTypeOutput, 0, bytes, length);
}

void HIDDevice::dataReceived(const UInt8* report, CFIndex reportLength) {
  // The locked pointer keeps the receiver alive for the whole call; once the receiver is gone,
  // reports are dropped.
  if (auto receiver = dataReceivedDelegate.lock()) receiver->dataReceived(report, reportLength);
}

void HIDDevice::InputReport(void* context, IOReturn, void*, IOHIDReportType, std::uint32_t, std::uint8_t* report,
                            CFIndex reportLength) {
  // The registration is dropped before the object goes, so the context is
  // alive whenever a report arrives.
  static_cast<HIDDevice*>(context)->dataReceived(report, reportLength);
}

// --- HIDDevicesManager -----------------------------------------------------------

std::shared_ptr<HIDDevicesManager> HIDDevicesManager::create(UInt16 vendorID, UInt16 productID) {
  std::shared_ptr<HIDDevicesManager> m(new HIDDevicesManager());
  m->matchVID = vendorID;
  m->matchPID = productID;
  // Comes after the IDs are stored, because the matching dictionary is built from them.
  m->setupDeviceMatching();
  return m;
}

HIDDevicesManager::~HIDDevicesManager() {
  if (hidMgr) {
    IOHIDManagerClose(hidMgr, kIOHIDOptionsTypeNone);
    // closeAfter closes the HID manager but keeps the reference, so it is released here in either
    // case.
    CFRelease(hidMgr);
  }
}

void HIDDevicesManager::setupDeviceMatching() {
  hidMgr = IOHIDManagerCreate(kCFAllocatorDefault, kIOHIDOptionsTypeNone);
  // On failure loop_ stays null and no callback is registered, so no unit is ever matched; the
  // destructor still releases what was created.
  if (!hidMgr || IOHIDManagerOpen(hidMgr, kIOHIDOptionsTypeNone) != kIOReturnSuccess) return;
  cf::CFPtr<CFMutableDictionaryRef> matching(
      CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  if (!matching) return;
  cf::CFPtr<CFNumberRef> product(NewInt(matchPID)), vendor(NewInt(matchVID));
  CFDictionarySetValue(matching.get(), CFSTR("ProductID"), product.get());
  CFDictionarySetValue(matching.get(), CFSTR("VendorID"), vendor.get());
  IOHIDManagerSetDeviceMatching(hidMgr, matching.get());
  // The manager closes the HID manager before it goes, so the callbacks
  // never outlive their context.
  IOHIDManagerRegisterDeviceMatchingCallback(hidMgr, &DeviceMatched, this);
  IOHIDManagerRegisterDeviceRemovalCallback(hidMgr, &DeviceRemoved, this);
  // Remembered because the blocks of spendPass and openAside must run on the same loop as the
  // callbacks; that is what lets opening_ and passSpent_ do without a lock.
  loop_ = CFRunLoopGetCurrent();
  IOHIDManagerScheduleWithRunLoop(hidMgr, loop_, kCFRunLoopDefaultMode);
}

void HIDDevicesManager::hidDeviceMatch(IOHIDDeviceRef device) {
  const auto location = IntProperty(device, kIOHIDLocationIDKey);
  if (!location) return;  // a device without a location cannot be listed
  // Both lists are searched, since a unit whose open is still under way aside is not in hidDevices
  // yet and a repeated match would open it twice.
  const auto here = [&](const auto& d) { return d->location == static_cast<UInt32>(*location); };
  if (std::any_of(hidDevices.begin(), hidDevices.end(), here) || std::any_of(opening_.begin(), opening_.end(), here))
    return;
  auto hidDevice = HIDDevice::createUnopened(device);
  if (!hidDevice) return;
  if (passSpent_) {
    openAside(hidDevice);
    return;
  }
  // Opened here and not through HIDDevice::create, because the result is needed: only
  // kIOReturnNotResponding sends the rest of the pass aside. Whatever the result, the unit is
  // listed.
  const IOReturn result = IOHIDDeviceOpen(hidDevice->deviceRef, kIOHIDOptionsTypeNone);
  if (result == kIOReturnNotResponding) spendPass();
  hidDevice->adoptOpen(result);
  list(hidDevice);
}

void HIDDevicesManager::list(const std::shared_ptr<HIDDevice>& device) {
  {
    // The lock ends before the listeners are told: a listener that calls devicesSnapshot takes the
    // same non-recursive mutex and would deadlock.
    std::lock_guard lock(lock_);
    if (closed_) return;
    hidDevices.push_back(device);
  }
  tellListeners();
}

void HIDDevicesManager::spendPass() {
  // Queues one reset block per pass. With units A, B and C plugged in together and A not
  // answering, B and C find passSpent_ set and go aside; the block then clears it.
  if (passSpent_ || !loop_) return;
  passSpent_ = true;
  // Queued behind every unit matched while the open waited: those are of
  // this pass; a unit matched after the block ran starts a pass of its own.
  std::weak_ptr<HIDDevicesManager> weak = weak_from_this();
  CFRunLoopPerformBlock(loop_, kCFRunLoopDefaultMode, [weak] {
    if (auto self = weak.lock()) self->passSpent_ = false;
  });
}

void HIDDevicesManager::openAside(const std::shared_ptr<HIDDevice>& device) {
  // Entered before the open starts, so that a removal or a repeated match in the meantime finds
  // the unit.
  opening_.push_back(device);
  // The open holds its own reference to the device handle; the unit itself
  // stays on the main thread, where it is listed, dropped or closed.
  IOHIDDeviceRef ref = device->deviceRef;
  // Released at the end of the loop block below. Without it a removal could destroy the unit, and
  // with it the handle, while the open is running.
  CFRetain(ref);
  std::weak_ptr<HIDDevicesManager> weak = weak_from_this();
  // The worker touches only the handle and its copy of the loop. The weak pointer is locked in the
  // loop block, so the worker never holds the manager.
  dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [weak, ref, loop = loop_] {
    const IOReturn result = IOHIDDeviceOpen(ref, kIOHIDOptionsTypeNone);
    CFRunLoopPerformBlock(loop, kCFRunLoopDefaultMode, [weak, ref, result] {
      if (auto self = weak.lock())
        self->openedAside(ref, result);
      else if (result == kIOReturnSuccess)
        IOHIDDeviceClose(ref, kIOHIDOptionsTypeNone);
      CFRelease(ref);
    });
  });
}

void HIDDevicesManager::openedAside(IOHIDDeviceRef device, IOReturn result) {
  // Compared by handle, not location: a unit plugged in again at the same place may have a new
  // entry there, which must not take the old open's result.
  auto it = std::find_if(opening_.begin(), opening_.end(), [&](const auto& d) { return d->deviceRef == device; });
  if (it == opening_.end()) {
    // Removed, or the transport closed, while the open was under way.
    if (result == kIOReturnSuccess) IOHIDDeviceClose(device, kIOHIDOptionsTypeNone);
    return;
  }
  // Copied before the erase, which would otherwise drop the list's reference to the unit.
  auto hidDevice = *it;
  opening_.erase(it);
  hidDevice->adoptOpen(result);
  list(hidDevice);
}

void HIDDevicesManager::hidDeviceRemove(IOHIDDeviceRef device) {
  const auto location = IntProperty(device, kIOHIDLocationIDKey);
  if (!location) return;
  // A unit whose open is still under way was never listed nor announced.
  auto opening = std::find_if(opening_.begin(), opening_.end(),
                              [&](const auto& d) { return d->location == static_cast<UInt32>(*location); });
  if (opening != opening_.end()) {
    // The open cannot be called back; when it ends, openedAside finds no entry and closes the
    // device if it succeeded.
    opening_.erase(opening);
    return;
  }
  // Holds the unit beyond the locked block, so that closing it and telling the listeners happen
  // without the lock.
  std::shared_ptr<HIDDevice> removed;
  {
    std::lock_guard lock(lock_);
    auto it = std::find_if(hidDevices.begin(), hidDevices.end(),
                           [&](const auto& d) { return d->location == static_cast<UInt32>(*location); });
    if (it == hidDevices.end()) return;
    removed = *it;
    hidDevices.erase(it);
  }
  // Closed and let go: nothing it sends arrives any more, and a send still
  // under way to it answers kIOReturnNoDevice.
  removed->close();
  removed.reset();
  tellListeners();
}

void HIDDevicesManager::tellListeners() {
  // Iterates over a copy, so a listener may add or remove entries during its call.
  const auto listeners = deviceChangeListeners;
  for (const auto& weak : listeners)
    if (auto listener = weak.lock()) listener->devicesChanged();
}

std::vector<std::shared_ptr<HIDDevice>> HIDDevicesManager::devicesSnapshot() const {
  // The copy shares ownership: a unit removed afterwards stays a valid object for the holder,
  // though closed.
  std::lock_guard lock(lock_);
  return hidDevices;
}

void HIDDevicesManager::sendReport(const std::vector<std::shared_ptr<HIDDevice>>& devices,
                                   const std::vector<UInt8>& bytes) {
  sendReport(devices, bytes.data(), bytes.size());
}

void HIDDevicesManager::sendReport(const std::vector<std::shared_ptr<HIDDevice>>& devices, const UInt8* bytes,
                                   std::size_t length) {
  // Starts as zeros, which supply the padding: 3 bytes go out followed by 61 zeros, 80 are cut to
  // 64, and a null pointer sends 64 zeros.
  UInt8 report[kRemoteOutputReportLength] = {};
  if (bytes) std::memcpy(report, bytes, std::min(length, kRemoteOutputReportLength));
  // Held across the whole list, so closeAfter cannot close units halfway through it. It also
  // covers the read of closed_, which is written under this mutex.
  std::lock_guard lock(sendMutex_);
  if (closed_) return;
  for (const auto& d : devices)
    if (d) d->send(report, static_cast<CFIndex>(kRemoteOutputReportLength));
}

void HIDDevicesManager::closeAfter(const std::vector<UInt8>& finalReport) {
  // Has to precede setting closed_, after which sendReport returns without sending.
  sendReport(devicesSnapshot(), finalReport);
  std::vector<std::shared_ptr<HIDDevice>> devices;
  {
    // Taking sendMutex_ waits for a send in progress. Both mutexes are needed because sendReport
    // reads closed_ under this one and list reads it under lock_.
    std::lock_guard sendLock(sendMutex_);
    std::lock_guard lock(lock_);
    closed_ = true;
    devices.swap(hidDevices);
  }
  // Opens still under way find no entry when they end, and openedAside closes those that
  // succeeded.
  opening_.clear();
  if (hidMgr) IOHIDManagerClose(hidMgr, kIOHIDOptionsTypeNone);
  for (auto& d : devices) d->close();
}
