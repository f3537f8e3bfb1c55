// The option card's HID bootloader mode.

#include "HIDDevicesManager.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "dispatch/Clock.h"
#include "dispatch/RunLoop.h"
#include "dispatch/dispatch.h"

namespace fwupdater {

// What the input report callback reaches: it outlives the device object
// until the device is closed on the run loop the callbacks come on.
struct HIDDevice::Inbox {
  // Guards the queue of reports, which the run loop fills and readData empties on the updater's
  // thread.
  std::mutex mutex;
  dispatch::ConditionVariable condition;
  std::deque<Bytes> receivedDataFIFO;
  // The system writes each report into this memory through a raw pointer, so it is sized before
  // the callback is registered and must not be resized afterwards.
  std::vector<std::uint8_t> inputReceiveBuffer;
  // The thread whose run loop matched the device and delivers its reports.
  std::thread::id home = std::this_thread::get_id();
};

// A missing property or one that is not a number reads as 0. The value belongs to the device and
// is not released here; only the key string is.
std::uint32_t HIDDevice::getHIDIntProperty(IOHIDDeviceRef device, const char* key) {
  CFStringRef name = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8);
  CFTypeRef value = IOHIDDeviceGetProperty(device, name);
  CFRelease(name);
  SInt32 number = 0;
  if (value && CFGetTypeID(value) == CFNumberGetTypeID())
    CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &number);
  return static_cast<std::uint32_t>(number);
}

// Opens the device for exclusive use and passes the result on. The other constructor takes a
// result obtained earlier, which lets the manager open a slow device on another thread.
HIDDevice::HIDDevice(IOHIDDeviceRef device)
    : HIDDevice(device, IOHIDDeviceOpen(device, kIOHIDOptionsTypeSeizeDevice)) {}

HIDDevice::HIDDevice(IOHIDDeviceRef device, IOReturn openResult)
    : deviceRef_(device), inbox_(std::make_shared<Inbox>()) {
  // The object's own reference, given back by the destructor whether or not the open succeeded.
  CFRetain(deviceRef_);
  location_ = getHIDIntProperty(device, kIOHIDLocationIDKey);
  myprint("HID Device Location ID: " + std::to_string(location_));
  // A report buffer of at least one byte; the platform caps what it holds.
  maxInputReportLength_ = std::clamp<std::uint32_t>(getHIDIntProperty(device, kIOHIDMaxInputReportSizeKey), 1, 16384);
  pid_ = static_cast<std::uint16_t>(getHIDIntProperty(device, kIOHIDProductIDKey));
  vid_ = static_cast<std::uint16_t>(getHIDIntProperty(device, kIOHIDVendorIDKey));
  inbox_->inputReceiveBuffer.resize(maxInputReportLength_);
  // A device that failed to open still becomes an object with its location and IDs, but it gets no
  // report callback and the destructor does not close it.
  if (openResult == kIOReturnSuccess) {
    opened_ = true;
    // The callback gets the bare inbox pointer, not this object. The shared copy held by the
    // destructor's closing step keeps that pointer valid until the device is closed.
    IOHIDDeviceRegisterInputReportCallback(device, inbox_->inputReceiveBuffer.data(),
                                           static_cast<CFIndex>(maxInputReportLength_), &HIDDevice::InputReport,
                                           inbox_.get());
  }
}

HIDDevice::~HIDDevice() {
  // Reports are delivered on the main run loop: the device is closed there,
  // so no delivery still runs into the inbox when it goes.
  auto close = [device = deviceRef_, opened = opened_, inbox = inbox_] {
    // Closing comes before the release because the release may drop the last reference. The
    // captured inbox goes with the lambda, after both.
    if (opened) IOHIDDeviceClose(device, kIOHIDOptionsTypeSeizeDevice);
    CFRelease(device);
  };
  // Asking for the current run loop would give a worker thread a loop of
  // its own that outlives it; the thread's identity tells as much.
  if (std::this_thread::get_id() == inbox_->home)
    close();
  else
    dispatch_async(dispatch_get_main_queue(), close);
}

void HIDDevice::InputReport(void* context, IOReturn, void*, IOHIDReportType, std::uint32_t, std::uint8_t* report,
                            CFIndex reportLength) {
  auto* inbox = static_cast<Inbox*>(context);
  std::lock_guard lock(inbox->mutex);
  myprint("dataReceived " + std::to_string(reportLength) + " bytes");
  // The bytes are copied because the next report overwrites the same buffer. A negative length is
  // taken as 0 and queues an empty report.
  inbox->receivedDataFIFO.emplace_back(report, report + std::max<CFIndex>(reportLength, 0));
  inbox->condition.notifyAll();
}

// Feeds a report through the same path as the system callback. Casting away const is harmless
// because InputReport only reads the bytes.
void HIDDevice::dataReceived(const std::uint8_t* report, long reportLength) {
  InputReport(inbox_.get(), kIOReturnSuccess, nullptr, kIOHIDReportTypeInput, 0, const_cast<std::uint8_t*>(report),
              reportLength);
}

bool HIDDevice::sendData(const Bytes& data) {
  return IOHIDDeviceSetReport(deviceRef_, kIOHIDReportTypeOutput, 0, data.data(), static_cast<CFIndex>(data.size())) ==
         kIOReturnSuccess;
}

// Returns the oldest queued report, or nothing once the time is up. The deadline is fixed at the
// start, so a wake-up that finds the queue empty does not extend the wait: 0.5 seconds is
// 500,000,000 ns in total. Zero or a negative time still returns a report that is already queued.
std::optional<Bytes> HIDDevice::readData(double seconds) {
  const std::uint64_t deadline =
      dispatch::HostTimeNanos() + static_cast<std::uint64_t>(std::max(0.0, seconds) * 1e9);
  std::unique_lock lock(inbox_->mutex);
  while (inbox_->receivedDataFIFO.empty()) {
    const std::uint64_t now = dispatch::HostTimeNanos();
    if (now >= deadline) return std::nullopt;
    inbox_->condition.waitFor(lock, deadline - now);
  }
  Bytes report = std::move(inbox_->receivedDataFIFO.front());
  inbox_->receivedDataFIFO.pop_front();
  lock.unlock();
  myprint("readData returning " + std::to_string(report.size()) + " bytes");
  return report;
}

// Cuts a report to the n bytes of the expected response. For n = 7 a 64-byte report yields its
// first 7 bytes, while a report of exactly 7 is refused.
std::optional<Bytes> HIDDevice::PSoCBootloaderComm_ReadPacketWithLength(std::size_t n) {
  std::optional<Bytes> report = readData(kBootloaderReadSeconds);
  // The card's input reports are longer than any response they carry; a
  // report that is not is used up and answers nothing.
  if (!report || report->size() <= n) return std::nullopt;
  report->resize(n);
  return report;
}

ZelnarProgressStatus HIDDevice::status() const {
  std::lock_guard lock(statusMutex_);
  return status_;
}

void HIDDevice::setStatus(ZelnarProgressStatus status) {
  std::lock_guard lock(statusMutex_);
  status_ = status;
}

HIDDevice::PSoCUpdateState& HIDDevice::psocUpdateState() {
  // Built at the first use, which may be sendUpdateStop when no row was sent. No lock covers this,
  // so the update calls of one device must not run at the same time.
  if (!psocUpdateState_) psocUpdateState_ = std::make_unique<PSoCUpdateState>(this);
  return *psocUpdateState_;
}

bool HIDDevice::setUpdatesBegin() {
  setStatus(eZelnarProgressStatus_Idle);
  return true;
}

bool HIDDevice::setUpdatesEnd() {
  setStatus(eZelnarProgressStatus_Idle);
  return true;
}

bool HIDDevice::sendUpdateStart(MarivaneIO2FirmwareIndex) {
  myprint("sendUpdateStart");
  setStatus(eZelnarProgressStatus_InProgress);
  return true;
}

bool HIDDevice::sendUpdateStop(MarivaneIO2FirmwareIndex) {
  myprint("sendUpdateStop");
  // The bootloader is told to end even when the image has failed, and the status is looked at
  // afterwards, so a failed image does not by itself keep the card in its bootloader.
  const bool left = psocUpdateState().bootloaderCom.ExitBootloader();
  // A failed image stays failed, and so does one whose bootloader could
  // not be told to end.
  if (!left || status() == eZelnarProgressStatus_Failed) {
    setStatus(eZelnarProgressStatus_Failed);
    return false;
  }
  setStatus(eZelnarProgressStatus_Done);
  return true;
}

// The status decides what a packet means. Outside InProgress and Invalid it opens the image: the
// bootloader is entered and synchronised and the packet's own bytes are not programmed. From then
// on each packet is one row of the firmware file.
bool HIDDevice::sendUpdatePacket(MarivaneIO2FirmwareType, MarivaneIO2FirmwareSubType, const Bytes& data) {
  switch (status()) {
    case eZelnarProgressStatus_InProgress:
      return sendPSoCUpdatePacket(data);
    case eZelnarProgressStatus_Invalid:
      return false;
    default:
      sentEnterBootloader();
      sendSyncBootloader();
      setStatus(eZelnarProgressStatus_InProgress);
      return true;
  }
}

// Programs one row and then checks it. A line that does not parse returns false and leaves the
// status alone, whereas a row that fails to program or verify marks the whole image Failed.
bool HIDDevice::sendPSoCUpdatePacket(const Bytes& data) {
  std::optional<Cyacd_DataRecord> record = Cyacd_DataRecord::CreateFromTextFileLine(data);
  if (!record) return false;
  PSoCBootloaderCommunication& host = psocUpdateState().bootloaderCom;
  if (!host.programPSoCFirmwareRow(record->rowID, record->rowNumber, record->payload.value_or(Bytes()))) {
    myprint("FATAL ERROR Program row failed\n");
    setStatus(eZelnarProgressStatus_Failed);
    return false;
  }
  // The checksum can only be asked for once the row is written, and it is compared with the one
  // the record carries.
  if (!host.verifyChecksumForRow(record->rowID, record->rowNumber, record->rowChecksum)) {
    myprint("FATAL ERROR verifyChecksumForRow row failed\n");
    setStatus(eZelnarProgressStatus_Failed);
    return false;
  }
  return true;
}

HIDDevicesManager::HIDDevicesManager(std::uint16_t vendorID, std::uint16_t productID)
    : matchPID_(productID), matchVID_(vendorID) {
  setupDeviceMatching();
}

HIDDevicesManager::~HIDDevicesManager() {
  // Dropped first so that blocks still queued on the run loop find the token gone and do not touch
  // this object.
  alive_.reset();
  if (hidMgr_) {
    IOHIDManagerClose(hidMgr_, kIOHIDOptionsTypeSeizeDevice);
    CFRelease(hidMgr_);
  }
  for (const Opening& o : opening_) CFRelease(o.device);
}

// Creates the system's HID manager and hooks it to the current thread's run loop. When creating or
// opening it fails, no callback is registered and the device list stays empty.
void HIDDevicesManager::setupDeviceMatching() {
  hidMgr_ = IOHIDManagerCreate(kCFAllocatorDefault, 0);
  if (!hidMgr_) return;
  if (IOHIDManagerOpen(hidMgr_, kIOHIDOptionsTypeSeizeDevice) != kIOReturnSuccess) return;
  CFMutableDictionaryRef matching = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                              &kCFTypeDictionaryValueCallBacks);
  // CFNumberCreate reads a full int through the pointer, so the 16-bit IDs are widened first;
  // passing their own addresses would read past them.
  const SInt32 product = matchPID_;
  const SInt32 vendor = matchVID_;
  CFNumberRef productNumber = CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &product);
  CFNumberRef vendorNumber = CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &vendor);
  CFDictionarySetValue(matching, CFSTR("ProductID"), productNumber);
  CFDictionarySetValue(matching, CFSTR("VendorID"), vendorNumber);
  // The dictionary holds its own references to the numbers, so these can go now.
  CFRelease(productNumber);
  CFRelease(vendorNumber);
  IOHIDManagerSetDeviceMatching(hidMgr_, matching);
  CFRelease(matching);
  IOHIDManagerRegisterDeviceMatchingCallback(hidMgr_, &HIDDevicesManager::Matched, this);
  IOHIDManagerRegisterDeviceRemovalCallback(hidMgr_, &HIDDevicesManager::Removed, this);
  // Remembered because later blocks must come back to this same loop: opening_ and passSpent_ have
  // no lock and rely on being used on its thread only.
  loop_ = CFRunLoopGetCurrent();
  IOHIDManagerScheduleWithRunLoop(hidMgr_, loop_, kCFRunLoopDefaultMode);
}

void HIDDevicesManager::Matched(void* context, IOReturn, void*, IOHIDDeviceRef device) {
  static_cast<HIDDevicesManager*>(context)->hidDeviceMatch(device);
}

void HIDDevicesManager::Removed(void* context, IOReturn, void*, IOHIDDeviceRef device) {
  static_cast<HIDDevicesManager*>(context)->hidDeviceRemove(device);
}

std::vector<std::shared_ptr<HIDDevice>> HIDDevicesManager::hidDevices() const {
  std::lock_guard lock(mutex_);
  return hidDevices_;
}

std::vector<ListenerPtr> HIDDevicesManager::deviceChangeListeners() const {
  // Listeners are called from a copy, so one that adds another listener during a notice does not
  // block on the mutex.
  std::lock_guard lock(mutex_);
  return listeners_;
}

void HIDDevicesManager::addDeviceChangeListener(ListenerPtr listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

void HIDDevicesManager::tellListeners() {
  for (const ListenerPtr& listener : deviceChangeListeners())
    if (listener) listener->devicesChanged();
}

// Lists a newly matched card once per location. The first card is seized right here; if that open
// ends in kIOReturnNotResponding, the other cards of the same pass are seized on a worker thread,
// so the run loop is not held up again for each of them.
void HIDDevicesManager::hidDeviceMatch(IOHIDDeviceRef device) {
  myprint("hidDeviceMatch\n");
  const std::uint32_t location = HIDDevice::getHIDIntProperty(device, kIOHIDLocationIDKey);
  {
    std::lock_guard lock(mutex_);
    if (std::any_of(hidDevices_.begin(), hidDevices_.end(), [&](const auto& d) { return d->location() == location; }))
      return;
  }
  if (std::any_of(opening_.begin(), opening_.end(), [&](const Opening& o) { return o.location == location; })) return;
  if (passSpent_) {
    seizeAside(device, location);
    return;
  }
  const IOReturn result = IOHIDDeviceOpen(device, kIOHIDOptionsTypeSeizeDevice);
  if (result == kIOReturnNotResponding) spendPass();
  // Listed whatever the open returned, so a card that could not be seized is still announced.
  list(std::make_shared<HIDDevice>(device, result));
}

void HIDDevicesManager::list(std::shared_ptr<HIDDevice> device) {
  {
    std::lock_guard lock(mutex_);
    hidDevices_.push_back(std::move(device));
  }
  // The mutex is released first because listeners call hidDevices(), which takes it again.
  tellListeners();
}

void HIDDevicesManager::spendPass() {
  if (passSpent_ || !loop_) return;
  passSpent_ = true;
  // Queued behind every card matched while the seize waited: those are of
  // this pass; a card matched after the block ran starts a pass of its own.
  CFRunLoopPerformBlock(loop_, kCFRunLoopDefaultMode, [this, alive = std::weak_ptr<int>(alive_)] {
    // The weak token tells whether the manager still exists; without this check the block could
    // write into a destroyed object.
    if (alive.lock()) passSpent_ = false;
  });
}

// Opens the device on a worker thread and returns to the run loop with the result. Two references
// are taken: one belongs to the entry in opening_, the other to the open itself, so a card removed
// meanwhile stays valid until the last block has run.
void HIDDevicesManager::seizeAside(IOHIDDeviceRef device, std::uint32_t location) {
  CFRetain(device);
  opening_.push_back({location, device});
  CFRetain(device);  // the open's own
  dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0),
                 [this, alive = std::weak_ptr<int>(alive_), device, loop = loop_] {
                   const IOReturn result = IOHIDDeviceOpen(device, kIOHIDOptionsTypeSeizeDevice);
                   // The result is handled on the run loop, so opening_ is changed there and
                   // nowhere else. If the manager is gone by then, a successful open is closed
                   // again.
                   CFRunLoopPerformBlock(loop, kCFRunLoopDefaultMode, [this, alive, device, result] {
                     if (alive.lock())
                       seizedAside(device, result);
                     else if (result == kIOReturnSuccess)
                       IOHIDDeviceClose(device, kIOHIDOptionsTypeSeizeDevice);
                     CFRelease(device);
                   });
                 });
}

void HIDDevicesManager::seizedAside(IOHIDDeviceRef device, IOReturn result) {
  auto it = std::find_if(opening_.begin(), opening_.end(), [&](const Opening& o) { return o.device == device; });
  // hidDeviceRemove has already dropped the entry and its reference, so only the open has to be
  // undone here.
  if (it == opening_.end()) {
    // Removed while the seize was under way.
    if (result == kIOReturnSuccess) IOHIDDeviceClose(device, kIOHIDOptionsTypeSeizeDevice);
    return;
  }
  opening_.erase(it);
  list(std::make_shared<HIDDevice>(device, result));
  // Released after the HIDDevice was built, which took a reference of its own.
  CFRelease(device);  // opening_'s
}

void HIDDevicesManager::hidDeviceRemove(IOHIDDeviceRef device) {
  myprint("hidDeviceRemove\n");
  const std::uint32_t location = HIDDevice::getHIDIntProperty(device, kIOHIDLocationIDKey);
  // A card whose seize is still under way was never listed nor announced.
  auto opening =
      std::find_if(opening_.begin(), opening_.end(), [&](const Opening& o) { return o.location == location; });
  if (opening != opening_.end()) {
    // Dropping the entry is the signal to seizedAside, which then closes the device instead of
    // listing it.
    CFRelease(opening->device);
    opening_.erase(opening);
    return;
  }
  // Declared outside the lock so the card outlives both the lock and the notice. Listeners let go
  // of their references first, and if this is then the last one, the device is closed on return,
  // on the run loop's own thread and without the mutex held.
  std::shared_ptr<HIDDevice> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(hidDevices_.begin(), hidDevices_.end(),
                           [&](const auto& d) { return d->location() == location; });
    if (it == hidDevices_.end()) return;
    removed = std::move(*it);
    hidDevices_.erase(it);
  }
  tellListeners();
}

}  // namespace fwupdater
