// HID devices: the handle a manager hands out for one device, its input
// report callback and its output reports.

#include <cstring>
#include <vector>

#include "Internal.h"
#include "cf/CFRuntime.h"
#include "hid/IOHIDDevice.h"

namespace {

// The function-local static registers the type once, on first use, even when several threads get
// here together.
CFTypeID DeviceTypeID() {
  static const CFTypeID id = cf::RegisterType("IOHIDDevice");
  return id;
}

// The device's state, shared with the link that feeds it and with the
// reports queued on the run loop.
struct DeviceCore : hid::detail::LinkListener, std::enable_shared_from_this<DeviceCore> {
  enum class State { NeverOpened, Open, Closed };

  DeviceCore(std::shared_ptr<hid::detail::Link> l, CFRunLoopRef rl) : link(std::move(l)), loop(rl) {}

  void linkInput(std::uint32_t reportID, const std::uint8_t* bytes, std::size_t length) override;
  // Closes the link when this client had it open.
  void shutDown(bool removedToo);

  // Guards the mutable fields below. It is released before the link or the client's callback is
  // called, since either may block or come back into this device.
  std::mutex mutex;
  IOHIDDeviceRef self = nullptr;  // cleared when the handle goes
  const std::shared_ptr<hid::detail::Link> link;
  const CFRunLoopRef loop;
  // NeverOpened and Closed differ only in what a report sent to the device is answered with;
  // either can be opened, unless the device was removed.
  State state = State::NeverOpened;
  bool removed = false;
  IOHIDReportCallback callback = nullptr;
  void* context = nullptr;
  std::uint8_t* buffer = nullptr;
  CFIndex bufferLength = 0;
  // Changes with every registration, close and removal: a report queued
  // before it is dropped.
  std::uint64_t registration = 0;
};

}  // namespace

struct __IOHIDDevice : cf::Object {
  explicit __IOHIDDevice(std::shared_ptr<DeviceCore> c) : cf::Object(DeviceTypeID()), core(std::move(c)) {}
  // Clearing self under the mutex comes first: a link thread that still holds the core then finds
  // no handle to retain.
  ~__IOHIDDevice() override {
    {
      std::lock_guard lock(core->mutex);
      core->self = nullptr;
    }
    core->shutDown(false);
  }
  std::string describe() const override { return "<IOHIDDevice>"; }

  const std::shared_ptr<DeviceCore> core;
};

namespace {

__IOHIDDevice* AsDevice(IOHIDDeviceRef device) { return cf::MutableCast<__IOHIDDevice>(device, DeviceTypeID()); }

// Runs on whatever thread the link delivers on. It only queues the report; the client's buffer is
// touched later, on the run loop.
void DeviceCore::linkInput(std::uint32_t reportID, const std::uint8_t* bytes, std::size_t length) {
  IOHIDDeviceRef ref;
  std::uint64_t expected;
  {
    std::lock_guard lock(mutex);
    if (state != State::Open || removed || !callback || !self || !loop) return;
    // The handle may be on its way out: take it only while it lives.
    if (!cf::FromRef(self)->tryRetain()) return;
    ref = self;
    expected = registration;
  }
  // One allocation a report: the job carries everything the block needs.
  struct Job {
    std::shared_ptr<DeviceCore> core;
    IOHIDDeviceRef ref;
    std::uint64_t expected;
    std::uint32_t reportID;
    std::vector<std::uint8_t> report;
  };
  // The bytes are copied because the caller may reuse its buffer, as the bus reader does for its
  // next message, before the block runs.
  auto job = std::make_shared<Job>(Job{shared_from_this(), ref, expected, reportID, {bytes, bytes + length}});
  CFRunLoopPerformBlock(loop, kCFRunLoopDefaultMode, [job] {
    DeviceCore& core = *job->core;
    IOHIDReportCallback call = nullptr;
    void* context = nullptr;
    std::uint8_t* buffer = nullptr;
    CFIndex length = 0;
    {
      std::lock_guard lock(core.mutex);
      // The state alone is not enough: a report queued at registration 2, followed by a close (3)
      // and a reopen (4), finds the device open but is still dropped.
      if (core.registration == job->expected && core.state == State::Open && !core.removed && core.callback) {
        call = core.callback;
        context = core.context;
        buffer = core.buffer;
        // A 64-byte report for a 16-byte buffer is cut to 16, and the callback is told 16. Copying
        // under the mutex keeps a new registration from replacing the buffer midway.
        length = std::min<CFIndex>(core.bufferLength, static_cast<CFIndex>(job->report.size()));
        if (length > 0) std::memcpy(buffer, job->report.data(), static_cast<std::size_t>(length));
      }
    }
    // The mutex is not recursive, so it must be free here for the callback to close the device or
    // register again.
    if (call) call(context, kIOReturnSuccess, job->ref, kIOHIDReportTypeInput, job->reportID, buffer, length);
    // Balances tryRetain, for dropped reports too. This may be the last reference, and the
    // destructor locks the mutex, so it cannot move into the block above.
    CFRelease(job->ref);
  });
}

// Only the call that moves the state out of Open closes the link, so a close, a removal and the
// destructor can overlap and still close it once.
void DeviceCore::shutDown(bool removedToo) {
  bool wasOpen;
  {
    std::lock_guard lock(mutex);
    wasOpen = state == State::Open;
    if (wasOpen) state = State::Closed;
    if (removedToo) removed = true;
    ++registration;
  }
  if (wasOpen) link->close();
}

}  // namespace

namespace hid::detail {

IOHIDDeviceRef NewDevice(std::shared_ptr<Link> link, CFRunLoopRef loop) {
  auto core = std::make_shared<DeviceCore>(std::move(link), loop);
  auto* device = new __IOHIDDevice(core);
  // Set before the listener is attached, so input never meets a listening core without its handle.
  core->self = device;
  core->link->setListener(core);
  return device;
}

void MarkDeviceRemoved(IOHIDDeviceRef device) {
  if (auto* d = AsDevice(device)) d->core->shutDown(true);
}

}  // namespace hid::detail

CFTypeID IOHIDDeviceGetTypeID() { return DeviceTypeID(); }

CFTypeRef IOHIDDeviceGetProperty(IOHIDDeviceRef device, CFStringRef key) {
  auto* d = AsDevice(device);
  if (!d || !key) return nullptr;
  CFDictionaryRef properties = d->core->link->properties();
  return properties ? CFDictionaryGetValue(properties, key) : nullptr;
}

IOReturn IOHIDDeviceOpen(IOHIDDeviceRef device, IOOptionBits options) {
  auto* d = AsDevice(device);
  if (!d) return kIOReturnBadArgument;
  DeviceCore& core = *d->core;
  {
    std::lock_guard lock(core.mutex);
    if (core.removed) return kIOReturnNoDevice;
    if (core.state == DeviceCore::State::Open) return kIOReturnSuccess;
  }
  // Called unlocked because a link may wait for the device's answer, and a removal must be able to
  // get in meanwhile. Input that arrives before the state becomes Open is dropped.
  const IOReturn result = core.link->open(options);
  if (result != kIOReturnSuccess) return result;
  bool lateRemoval;
  {
    std::lock_guard lock(core.mutex);
    lateRemoval = core.removed;
    if (!lateRemoval) {
      core.state = DeviceCore::State::Open;
      ++core.registration;
    }
  }
  // The removal ran while the state was not yet Open, so shutDown left the link alone; the open
  // that just succeeded is undone here.
  if (lateRemoval) {
    core.link->close();
    return kIOReturnNoDevice;
  }
  return kIOReturnSuccess;
}

IOReturn IOHIDDeviceClose(IOHIDDeviceRef device, IOOptionBits) {
  auto* d = AsDevice(device);
  if (!d) return kIOReturnBadArgument;
  {
    std::lock_guard lock(d->core->mutex);
    if (d->core->state != DeviceCore::State::Open) return kIOReturnNotOpen;
  }
  d->core->shutDown(false);
  return kIOReturnSuccess;
}

void IOHIDDeviceRegisterInputReportCallback(IOHIDDeviceRef device, std::uint8_t* report, CFIndex reportLength,
                                            IOHIDReportCallback callback, void* context) {
  auto* d = AsDevice(device);
  if (!d) return;
  std::lock_guard lock(d->core->mutex);
  // A registration is taken whole or not at all: a null buffer or a length of 0 clears it just as
  // a null callback does.
  const bool usable = callback && report && reportLength > 0;
  d->core->callback = usable ? callback : nullptr;
  d->core->context = usable ? context : nullptr;
  d->core->buffer = usable ? report : nullptr;
  d->core->bufferLength = usable ? reportLength : 0;
  ++d->core->registration;
}

IOReturn IOHIDDeviceSetReport(IOHIDDeviceRef device, IOHIDReportType reportType, CFIndex reportID,
                              const std::uint8_t* report, CFIndex reportLength) {
  auto* d = AsDevice(device);
  if (!d) return kIOReturnBadArgument;
  // Input reports cannot be sent, and the ID must fit the single byte the bus gives it. The length
  // check is only an outer bound: the bus link also counts 3 bytes of its own and refuses lengths
  // just below it.
  if ((reportType != kIOHIDReportTypeOutput && reportType != kIOHIDReportTypeFeature) || reportID < 0 ||
      reportID > 255 || reportLength < 0 || (reportLength > 0 && !report) ||
      reportLength > static_cast<CFIndex>(hid::detail::kMaxBusMessage))
    return kIOReturnBadArgument;
  {
    std::lock_guard lock(d->core->mutex);
    // Removal is tested first, so a device removed before it was ever opened answers
    // kIOReturnNoDevice, not kIOReturnNotOpen.
    if (d->core->removed || d->core->state == DeviceCore::State::Closed) return kIOReturnNoDevice;
    if (d->core->state == DeviceCore::State::NeverOpened) return kIOReturnNotOpen;
  }
  return d->core->link->setReport(reportType, static_cast<std::uint32_t>(reportID), report,
                                  static_cast<std::size_t>(reportLength));
}
