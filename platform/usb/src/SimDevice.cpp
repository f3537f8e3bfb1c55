// Simulated USB devices of this process.

#include <mutex>

#include "Internal.h"
#include "dispatch/Clock.h"
#include "dispatch/Locks.h"
#include "usb/SimulatedUSB.h"

namespace usb::sim {

// State shared by a Device and its publications. mutex guards handler, entry and publication;
// properties is filled in the constructor and read without it. While published, the core and its
// publication own each other, and terminate() breaks that cycle.
struct Device::Core {
  DeviceProperties properties;
  mutable std::mutex mutex;
  RequestHandler handler;
  iokit::EntryPtr entry;
  std::shared_ptr<class Publication> publication;
};

// One publication of the device: the backend behind its registry entry.
// It outlives the entry while a client still holds an interface to it.
class Publication : public detail::DeviceBackend {
 public:
  explicit Publication(std::shared_ptr<Device::Core> core) : core_(std::move(core)) {}
  std::uint16_t vendorID() const override { return core_->properties.vendorID; }
  std::uint16_t productID() const override { return core_->properties.productID; }
  std::uint32_t locationID() const override { return core_->properties.locationID; }
  bool hasInterface() const override { return core_->properties.withInterface; }

  IOReturn request(IOUSBDevRequest& request) override {
    Device::RequestHandler handler;
    {
      std::lock_guard lock(mutex_);
      if (gone_) return kIOReturnNoDevice;
    }
    {
      std::lock_guard lock(core_->mutex);
      // The handler is copied so that it runs with no lock held: it may be slow, and
      // setRequestHandler() can replace it meanwhile.
      handler = core_->handler;
    }
    // Without a handler the request fails at once. A handler that returns an empty optional plays
    // a device that stays silent, and the wait below follows.
    std::optional<IOReturn> answer = handler ? handler(request) : std::optional<IOReturn>(kIOReturnNotResponding);
    if (answer) return *answer;
    // The device took the request and never answers.
    request.wLenDone = 0;
    std::unique_lock lock(mutex_);
    const std::uint64_t deadline = dispatch::HostTimeNanos() + detail::kRequestTimeoutNanos;
    // Ends when leave() sets gone_ or the deadline passes. A wake-up for another reason waits for
    // the remainder: started at 2 s, the deadline is 7 s, and a wake-up at 3 s waits 4 s more.
    while (!gone_) {
      const std::uint64_t now = dispatch::HostTimeNanos();
      if (now >= deadline) return kIOReturnTimeout;
      gone_changed_.waitFor(lock, deadline - now);
    }
    return kIOReturnNoDevice;
  }

  void leave() {
    std::lock_guard lock(mutex_);
    gone_ = true;
    gone_changed_.notifyAll();
  }

 private:
  std::shared_ptr<Device::Core> core_;
  std::mutex mutex_;
  dispatch::ConditionVariable gone_changed_;
  bool gone_ = false;
};

Device::Device(DeviceProperties properties) : core_(std::make_shared<Core>()) {
  core_->properties = std::move(properties);
}

Device::~Device() { terminate(); }

const DeviceProperties& Device::properties() const { return core_->properties; }

void Device::setRequestHandler(RequestHandler handler) {
  std::lock_guard lock(core_->mutex);
  core_->handler = std::move(handler);
}

bool Device::publish() {
  // Each publication gets a fresh backend, since gone_ is not cleared once set; clients of an
  // earlier one keep getting kIOReturnNoDevice.
  auto publication = std::make_shared<Publication>(core_);
  {
    std::lock_guard lock(core_->mutex);
    if (core_->entry) return false;
    core_->publication = publication;
  }
  // Called without core_->mutex, which request() and published() also take.
  iokit::EntryPtr entry = detail::Publish(publication, core_->properties.name);
  std::lock_guard lock(core_->mutex);
  core_->entry = entry;
  return true;
}

// Empties the core under the lock and does the rest outside it, so a second call, or the
// destructor's, finds nothing to do. leave() comes before Unpublish() so that requests still
// waiting for an answer return first.
void Device::terminate() {
  iokit::EntryPtr entry;
  std::shared_ptr<Publication> publication;
  {
    std::lock_guard lock(core_->mutex);
    entry = std::move(core_->entry);
    publication = std::move(core_->publication);
    core_->entry.reset();
    core_->publication.reset();
  }
  if (publication) publication->leave();
  if (entry) detail::Unpublish(entry);
}

bool Device::published() const {
  std::lock_guard lock(core_->mutex);
  return core_->entry != nullptr;
}

}  // namespace usb::sim
