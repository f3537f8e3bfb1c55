// The option card's update device and its manager.

#include "HDUpdateDevicesManager.h"

#include <algorithm>

#include "ZelnarSharedConstants.h"
#include "dispatch/Clock.h"

namespace fwupdater {

namespace {
// Nanoseconds in one millisecond, the unit of the clock and of SleepFor here: 250 * kManagerMs is
// 250,000,000 ns, the same step as kRemovalPollNanos.
constexpr std::uint64_t kManagerMs = 1'000'000ull;
using I = MarivaneIO2FirmwareIndex;

// Forwards the managers' notices to the card manager without keeping it.
class Forwarder : public devicesChangedNotificationProtocol {
 public:
  // The pointer is weak because the manager owns the HID and USB managers, and their listener
  // lists own this forwarder; a strong pointer would close that circle and none of them would ever
  // be freed.
  explicit Forwarder(std::weak_ptr<HDUpdateDevicesManager> manager) : manager_(std::move(manager)) {}
  void devicesChanged() override {
    // The locked pointer keeps the manager alive for the length of the call; once the manager is
    // gone, a late notice does nothing.
    if (auto manager = manager_.lock()) manager->devicesChanged();
  }

 private:
  std::weak_ptr<HDUpdateDevicesManager> manager_;
};
}  // namespace

// The lock covers the copy alone, not the use of the side, so devicesChanged can swap sides while
// another thread is in the middle of a long transfer or wait.
std::shared_ptr<HIDDevice> HDUpdateDevice::hidDevice() const {
  std::lock_guard lock(sidesMutex_);
  return hidDevice_;
}

std::shared_ptr<USBUpdateableDevice> HDUpdateDevice::usbDevice() const {
  std::lock_guard lock(sidesMutex_);
  return usbDevice_;
}

void HDUpdateDevice::setHIDDevice(std::shared_ptr<HIDDevice> device) {
  std::lock_guard lock(sidesMutex_);
  hidDevice_ = std::move(device);
}

void HDUpdateDevice::setUSBDevice(std::shared_ptr<USBUpdateableDevice> device) {
  std::lock_guard lock(sidesMutex_);
  usbDevice_ = std::move(device);
}

// True means the location belongs to this card, even when a side is already held. In that case the
// held object stays, so a repeated notice does not replace a side and the state it carries. A
// newly filled side also clears the removal tag, which ends a countdown started by
// scheduleRemoval.
bool HDUpdateDevice::matchAndUpdateHIDDevice(const std::shared_ptr<HIDDevice>& device) {
  if (device->location() != locationID_) return false;
  std::lock_guard lock(sidesMutex_);
  if (!hidDevice_) {
    hidDevice_ = device;
    taggedForRemoval_ = false;
  }
  return true;
}

bool HDUpdateDevice::matchAndUpdateUSBDevice(const std::shared_ptr<USBUpdateableDevice>& device) {
  if (device->location() != locationID_) return false;
  std::lock_guard lock(sidesMutex_);
  if (!usbDevice_) {
    usbDevice_ = device;
    taggedForRemoval_ = false;
  }
  return true;
}

// The USB side is preferred whenever both are present, here and in the calls below. Clearing the
// flag first lets a new session begin after a failed mode change.
bool HDUpdateDevice::setUpdatesBegin() {
  modeChangeFailed_ = false;
  if (auto usb = usbDevice()) return usb->setUpdatesBegin();
  if (auto hid = hidDevice()) return hid->setUpdatesBegin();
  return false;
}

bool HDUpdateDevice::setUpdatesEnd() {
  modeChangeFailed_ = false;
  if (auto usb = usbDevice()) return usb->setUpdatesEnd();
  if (auto hid = hidDevice()) return hid->setUpdatesEnd();
  return false;
}

bool HDUpdateDevice::sendUpdateStart(MarivaneIO2FirmwareIndex index) {
  modeChangeFailed_ = false;
  if (auto usb = usbDevice()) return usb->sendUpdateStart(index);
  if (auto hid = hidDevice()) return hid->sendUpdateStart(index);
  return false;
}

bool HDUpdateDevice::sendUpdateStop(MarivaneIO2FirmwareIndex index) {
  if (auto usb = usbDevice()) return usb->sendUpdateStop(index);
  // Stopping in HID mode tells the bootloader to end and then waits for the card to return in USB
  // mode. The HID status is read before the wait starts and handed on as the image's final status.
  // The wait runs even when the stop failed, so such a call can still block up to the time limit,
  // and both parts must succeed for true.
  if (auto hid = hidDevice()) {
    const bool stopped = hid->sendUpdateStop(index);
    const bool back = waitForSwitchFromHIDToUSB(hid->status());
    return stopped && back;
  }
  // The card left in the middle of its image.
  modeChangeFailed_ = true;
  return false;
}

// Sends one packet to whichever side is there and, for the first packet of the option card's own
// PSoC image, carries the card across from USB to HID mode. That packet goes out twice: over USB,
// where it triggers the change, and then to the HID side, whose answer is the one returned.
bool HDUpdateDevice::sendUpdatePacket(MarivaneIO2FirmwareType type, MarivaneIO2FirmwareSubType subType,
                                      const Bytes& data) {
  std::shared_ptr<USBUpdateableDevice> usb = usbDevice();
  if (!usb && !hidDevice()) {
    modeChangeFailed_ = true;
    return false;
  }
  bool usbAnswer = false;
  if (usb) {
    // Read before the send, so the decision rests on the state the image was in before this
    // packet. With Idle, Done or Failed an Option/PSoC packet starts an image and the wait
    // follows; with InProgress it is passed on without waiting.
    const ZelnarProgressStatus status = usb->imageStatus();
    const bool startsCardImage = type == MarivaneIO2FirmwareType::Option &&
                                 subType == MarivaneIO2FirmwareSubType::PSoC &&
                                 (status == eZelnarProgressStatus_Done || status == eZelnarProgressStatus_Idle ||
                                  status == eZelnarProgressStatus_Failed);
    usbAnswer = usb->sendUpdatePacket(type, subType, data);
    // The card may leave for its bootloader before the request's answer
    // reaches us, so only the change itself tells; a card that never comes
    // back in its bootloader mode has failed the image.
    if (startsCardImage && !waitForSwitchFromUSBToHID()) {
      modeChangeFailed_ = true;
      return false;
    }
  }
  // Asked afresh rather than taken from the top of the method, because the HID side may have
  // appeared only during the wait above.
  if (auto hid = hidDevice()) return hid->sendUpdatePacket(type, subType, data);
  return usbAnswer;
}

ZelnarProgressStatus HDUpdateDevice::getFirmwareStatus(MarivaneIO2FirmwareIndex index) {
  // The flag outranks both sides: after a failed change a side may be back with a status of its
  // own, yet the image did not complete. Invalid is returned only when no side is present and no
  // failure is recorded.
  if (modeChangeFailed_) return eZelnarProgressStatus_Failed;
  if (auto usb = usbDevice()) return usb->getFirmwareStatus(index);
  if (auto hid = hidDevice()) return hid->getFirmwareStatus(index);
  return eZelnarProgressStatus_Invalid;
}

bool HDUpdateDevice::automaticPowerDownIfCapable() {
  if (auto usb = usbDevice()) return usb->automaticPowerDownIfCapable();
  return false;
}

// Both loops share one deadline, so 60 seconds is the limit for leaving USB and appearing as HID
// together, not for each. The sides are swapped by devicesChanged on the main thread, so a caller
// on that thread would hold up the very change it waits for. The caller records the failure; this
// method only returns false.
bool HDUpdateDevice::waitForSwitchFromUSBToHID() {
  const std::uint64_t deadline = dispatch::HostTimeNanos() + kModeChangeLimitNanos;
  for (int n = 0; usbDevice(); ++n) {
    myprint("Waiting for USB device to go away (" + std::to_string(n) + ")");
    if (dispatch::HostTimeNanos() >= deadline) return false;
    dispatch::SleepFor(250 * kManagerMs);
  }
  for (int n = 0; !hidDevice(); ++n) {
    myprint("Wait for HID device to appear (cnt: " + std::to_string(n) + ")");
    if (dispatch::HostTimeNanos() >= deadline) return false;
    dispatch::SleepFor(250 * kManagerMs);
  }
  return true;
}

bool HDUpdateDevice::waitForSwitchFromHIDToUSB(ZelnarProgressStatus final) {
  const std::uint64_t deadline = dispatch::HostTimeNanos() + kModeChangeLimitNanos;
  // The old side must be gone and the new one present at the same time. Polling once a second
  // gives about 60 rounds before the limit, and unlike the opposite wait this one sets the failure
  // flag itself.
  for (int n = 0; hidDevice() || !usbDevice(); ++n) {
    myprint("wait for USB (cnt: " + std::to_string(n) + ")");
    if (dispatch::HostTimeNanos() >= deadline) {
      modeChangeFailed_ = true;
      return false;
    }
    dispatch::SleepFor(1000 * kManagerMs);
  }
  usbDevice()->setImageStatus(final);
  return true;
}

// The type is read once and then kept. A failed read returns kTypeNotRead without storing
// anything, so the next call tries again.
OptionCardType HDUpdateDevice::getOptionCardType() {
  if (optionCardType_ != kTypeNotRead) return optionCardType_;
  if (auto usb = usbDevice()) {
    std::uint8_t type = 0;
    if (usb->getDeviceProperty(OptionCardTypeProperty, 0, &type, 1).ret != 0) return kTypeNotRead;
    optionCardType_ = type;
    return type;
  }
  // In bootloader mode the property cannot be asked for, so the product ID stands in for it and
  // type 1 is stored, which later calls return without asking the card.
  if (auto hid = hidDevice(); hid && hid->pid() == kZelnarOptionCardHIDProductID) {
    optionCardType_ = 1;
    return 1;
  }
  return kTypeNotRead;
}

_IOModuleType HDUpdateDevice::getIOModuleType(int slot) {
  // Slot 0 selects the primary module; any other number selects the secondary one. Each has its
  // own stored value, filled by the first successful read.
  std::atomic<std::uint32_t>& field = slot == 0 ? primaryModuleType_ : secondaryModuleType_;
  if (field != kTypeNotRead) return field;
  if (auto usb = usbDevice()) {
    std::uint8_t type = 0;
    if (usb->getDeviceProperty(IOModuleType, slot, &type, 1).ret != 0) return kTypeNotRead;
    field = type;
    return type;
  }
  return field;
}

// Without a USB side the answer is 0.0.0, while a failed or short read gives nothing, so callers
// can tell the two apart. Bytes 1, 4, 2 become the version {1, 4, 2}.
std::optional<_ZelnarVersionInfo> HDUpdateDevice::readVersionOverUSB(MarivaneIO2FirmwareIndex index) {
  std::shared_ptr<USBUpdateableDevice> usb = usbDevice();
  if (!usb) return _ZelnarVersionInfo{0, 0, 0};
  std::uint8_t bytes[3] = {0, 0, 0};
  const auto result = usb->getDeviceProperty(VersionInfo, rawValue(index), bytes, 3);
  if (result.ret != 0 || result.lengRead != 3) return std::nullopt;
  return _ZelnarVersionInfo{bytes[0], bytes[1], bytes[2]};
}

std::optional<_ZelnarVersionInfo> HDUpdateDevice::getVersionInfoFromHardware(MarivaneIO2FirmwareIndex index) {
  // Type 0 and kTypeNotRead both count as absent; firmware of an absent card or module yields
  // nothing and no version request is sent.
  auto present = [](std::uint32_t type) { return type != 0 && type != kTypeNotRead; };
  switch (index) {
    case I::MainHardware:
    case I::OptionHardware:
    case I::PrimaryHardware:
    case I::SecondaryHardware:
      return _ZelnarVersionInfo{0, 0, 0};
    case I::MainPSoC:
    case I::MainResource:
    case I::MainFPGA:
      return readVersionOverUSB(index);
    case I::OptionPSoC:
    case I::OptionFPGA:
      if (!present(getOptionCardType())) return std::nullopt;
      return readVersionOverUSB(index);
    case I::PrimaryFPGA:
      if (!present(getIOModuleType(0))) return std::nullopt;
      return readVersionOverUSB(index);
    case I::SecondaryFPGA:
      if (!present(getIOModuleType(1))) return std::nullopt;
      return readVersionOverUSB(index);
    case I::PrimaryModuleType:
      // Types travel in the version's third field, cut to one byte: a module of type 3 reads as
      // {0, 0, 3}.
      return _ZelnarVersionInfo{0, 0, static_cast<std::uint8_t>(getIOModuleType(0))};
    case I::SecondaryModuleType:
      return _ZelnarVersionInfo{0, 0, static_cast<std::uint8_t>(getIOModuleType(1))};
    case I::OptionCardType:
      return _ZelnarVersionInfo{0, 0, static_cast<std::uint8_t>(getOptionCardType())};
  }
  return std::nullopt;
}

std::shared_ptr<HDUpdateDevicesManager> HDUpdateDevicesManager::create() {
  std::shared_ptr<HDUpdateDevicesManager> manager(new HDUpdateDevicesManager());
  manager->hidManager_ = std::make_shared<HIDDevicesManager>(kZelnarUSBVendorID, kZelnarOptionCardHIDProductID);
  manager->usbManager_ = USBUpdaterDevicesManager::create(kZelnarUSBVendorID, kZelnarOptionCardUSBProductID);
  // Made here and not in the constructor, since a weak pointer needs the shared owner to exist
  // first. Both managers are set before either listener is added, because devicesChanged reads
  // both lists whichever manager calls.
  auto forwarder = std::make_shared<Forwarder>(manager);
  manager->usbManager_->addDeviceChangeListener(forwarder);
  manager->hidManager_->addDeviceChangeListener(forwarder);
  return manager;
}

HDUpdateDevicesManager::HDUpdateDevicesManager()
    : deviceDelayedRemovalDispatchQueue_(dispatch_queue_create("com.marivane.deviceDelayedRemoval", nullptr)) {}

HDUpdateDevicesManager::~HDUpdateDevicesManager() {
  hidManager_.reset();
  usbManager_.reset();
  dispatch_release(deviceDelayedRemovalDispatchQueue_);
}

std::vector<std::shared_ptr<HDUpdateDevice>> HDUpdateDevicesManager::hdDevices() const {
  std::lock_guard lock(hdDevicesLock_);
  return hdDevices_;
}

std::vector<UpdateDevicePtr> HDUpdateDevicesManager::devices() {
  std::vector<UpdateDevicePtr> out;
  for (auto& device : hdDevices()) out.push_back(device);
  return out;
}

void HDUpdateDevicesManager::notifyListenersOfDevicesChanged() {
  myprint("notifyListenersOfDevicesChanged");
  tellListeners();
}

// Rebuilds the cards from both lists: sides are matched to known locations, unknown locations get
// a new object, and sides no longer listed are cleared. Listeners are told here only of additions;
// a removal is announced later by scheduleRemoval, and a mode change keeps the object and goes
// unannounced.
void HDUpdateDevicesManager::devicesChanged() {
  const std::vector<std::shared_ptr<HIDDevice>> hids = hidManager_->hidDevices();
  const std::vector<std::shared_ptr<USBUpdateableDevice>> usbs = usbManager_->usbDevices();
  myprint("HDUpdateDevicesManager devicesChanged called");
  myprint("HID Matches : " + std::to_string(hids.size()));
  myprint("USB Matches : " + std::to_string(usbs.size()));
  bool added = false;
  for (const auto& h : hids) {
    bool matched = false;
    // The call stands before the || so that each entry is offered the device even after a match;
    // the other order would skip the rest. hdDevices() returns a copy, so the list lock is free
    // again during the matching.
    for (const auto& e : hdDevices()) matched = e->matchAndUpdateHIDDevice(h) || matched;
    if (!matched) {
      auto device = std::make_shared<HDUpdateDevice>(h->location());
      device->setHIDDevice(h);
      std::lock_guard lock(hdDevicesLock_);
      hdDevices_.push_back(device);
      added = true;
    }
  }
  for (const auto& u : usbs) {
    bool matched = false;
    // The list is copied again for each device, so a card added by the HID loop is found here and
    // a location seen in both modes gets one object, not two.
    for (const auto& e : hdDevices()) matched = e->matchAndUpdateUSBDevice(u) || matched;
    if (!matched) {
      auto device = std::make_shared<HDUpdateDevice>(u->location());
      device->setUSBDevice(u);
      std::lock_guard lock(hdDevicesLock_);
      hdDevices_.push_back(device);
      added = true;
    }
  }
  for (const auto& e : hdDevices()) {
    if (std::none_of(hids.begin(), hids.end(), [&](const auto& h) { return h->location() == e->locationID(); }))
      e->setHIDDevice(nullptr);
    if (std::none_of(usbs.begin(), usbs.end(), [&](const auto& u) { return u->location() == e->locationID(); }))
      e->setUSBDevice(nullptr);
    if (e->hidDevice() || e->usbDevice()) {
      e->setTaggedForRemoval(false);
    } else if (!e->taggedForRemoval()) {
      // The tag is set before the countdown is queued and tested above, so further notices about
      // the same absent card do not start a second one.
      e->setTaggedForRemoval(true);
      scheduleRemoval(e);
    }
  }
  if (added) notifyListenersOfDevicesChanged();
}

// Gives an absent card 13 * 250 ms = 3.25 seconds to come back in either mode. The queue is
// serial, so with two absent cards the second countdown starts when the first has ended. The block
// keeps the device alive but holds the manager weakly, so a waiting countdown does not prolong the
// manager's life.
void HDUpdateDevicesManager::scheduleRemoval(const std::shared_ptr<HDUpdateDevice>& device) {
  std::weak_ptr<HDUpdateDevicesManager> weak = weak_from_this();
  dispatch_async(deviceDelayedRemovalDispatchQueue_, [weak, device] {
    for (int poll = 0; poll < kRemovalPolls; ++poll) {
      dispatch::SleepFor(kRemovalPollNanos);
      if (!device->taggedForRemoval()) return;
    }
    auto manager = weak.lock();
    if (!manager) return;
    myprint("Time to truely remove device");
    {
      std::lock_guard lock(manager->hdDevicesLock_);
      auto& list = manager->hdDevices_;
      auto it = std::find_if(list.rbegin(), list.rend(),
                             [&](const auto& e) { return e->locationID() == device->locationID(); });
      // Turns the reverse iterator into the forward one erase needs. With three entries and a
      // match at index 1, it.base() points at index 2 and std::next(it).base() at index 1, the
      // match itself.
      if (it != list.rend()) list.erase(std::next(it).base());
    }
    // Called after the lock's scope has ended, since a listener that asks for devices() takes the
    // same lock. This notice comes on the removal queue, not on the main thread.
    manager->notifyListenersOfDevicesChanged();
  });
}

}  // namespace fwupdater
