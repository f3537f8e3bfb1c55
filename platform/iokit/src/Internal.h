#pragma once
// Shared inner parts of the registry library.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "iokit/IOKitLib.h"
#include "iokit/KernelRegistry.h"

namespace iokit::detail {

// One lock guards the registry, the handle table and every notification
// list. Callbacks and driver calls never run under it.
std::recursive_mutex& RegistryLock();

// Anything a user program can hold a name for.
class HandleObject {
 public:
  enum class Kind { Entry, Iterator, Connection, InterestNotification, PowerConnection, PowerNotifier };
  explicit HandleObject(Kind kind) : kind_(kind) {}
  virtual ~HandleObject() = default;
  Kind kind() const { return kind_; }
  // Called (under the lock) when the last user reference goes.
  virtual void lastReferenceDropped() {}
  virtual std::string objectClassName() const = 0;
  virtual bool objectConformsTo(const std::string& name) const { return name == objectClassName(); }

 private:
  Kind kind_;
};
using HandleObjectPtr = std::shared_ptr<HandleObject>;

// Handle table (callers hold the lock).
// Hands out one more user reference to the object's name (a new name on
// first hand-out).
mach_port_t RetainName(const HandleObjectPtr& object);
// Drops one user reference; false when the name is unknown.
bool ReleaseName(mach_port_t name);
HandleObjectPtr Lookup(mach_port_t name);
template <typename T>
std::shared_ptr<T> LookupAs(mach_port_t name, HandleObject::Kind kind) {
  HandleObjectPtr object = Lookup(name);
  if (!object || object->kind() != kind) return nullptr;
  return std::static_pointer_cast<T>(object);
}
std::uint32_t UserReferences(mach_port_t name);
// Under RegistryLock().
std::size_t HandleCountLocked();
// A fresh port name for a receive port.
mach_port_t NewPortName();

// A place where callbacks wait to run: on a dispatch queue when one is set,
// else on the run loop its source was added to. Posting never runs the
// callback in the poster's call.
class DeliveryPort : public std::enable_shared_from_this<DeliveryPort> {
 public:
  DeliveryPort();
  ~DeliveryPort();
  static constexpr std::size_t kMaxPending = 4096;
  void post(std::function<void()> work);
  void setQueue(dispatch_queue_t queue);
  // The port's run-loop source, created on first use (the port keeps the
  // reference).
  CFRunLoopSourceRef runLoopSource();
  // Drops everything pending and stops later deliveries.
  void invalidate();
  bool valid() const;

 private:
  void drain();
  static void Perform(void* info);

  mutable std::mutex mutex_;
  std::deque<std::function<void()>> pending_;
  dispatch_queue_t queue_ = nullptr;
  CFRunLoopSourceRef source_ = nullptr;
  bool valid_ = true;
  std::uintptr_t token_ = 0;
};
using DeliveryPortPtr = std::shared_ptr<DeliveryPort>;

// A receiver of messages sent to a port name (CFMachPort or notification
// port).
class MessageReceiver {
 public:
  virtual ~MessageReceiver() = default;
  // message: header and body. fromUserClient: sent by a user client on its
  // notification port (checked for the packet layout before delivery).
  virtual void receive(std::vector<std::uint8_t> message, bool fromUserClient) = 0;
};
void RegisterReceiver(mach_port_t name, std::weak_ptr<MessageReceiver> receiver);
void UnregisterReceiver(mach_port_t name);
std::size_t ReceiverCount();
// Builds the message and hands it to the receiver of the port. False when
// no live receiver has that name.
bool SendToPort(mach_port_t port, const void* body, std::size_t size, bool fromUserClient, mach_msg_id_t id = 0);
void CountDroppedMessage();
// Whether a user-client message (header + body) has the packet layout.
bool UserClientMessageIsWellFormed(const std::uint8_t* message, std::size_t size);

// An iterator: a list of entries and a position. A matching notification
// is an iterator that grows as services match; releasing it ends the
// notification.
class IteratorImpl : public HandleObject {
 public:
  IteratorImpl() : HandleObject(Kind::Iterator) {}
  std::string objectClassName() const override { return "IOUserIterator"; }
  void lastReferenceDropped() override;

  std::vector<EntryPtr> items;
  std::size_t position = 0;
  bool valid = true;
  // Matching notification (empty type: a plain iterator).
  std::string notificationType;
  CFDictionaryRef matching = nullptr;  // retained
  IOServiceMatchingCallback callback = nullptr;
  void* refCon = nullptr;
  std::weak_ptr<DeliveryPort> port;
  mach_port_t name = 0;  // the notification's own name, for callbacks
  ~IteratorImpl() override;
};
using IteratorPtr = std::shared_ptr<IteratorImpl>;
// Ends a matching notification (under the lock).
void RemoveMatchingNotification(IteratorImpl* iterator);

// Internal view of a notification port.
DeliveryPortPtr DeliveryOf(IONotificationPortRef port);

// Registry internals used by the user-client and power parts.
class EntryImpl;
std::shared_ptr<EntryImpl> EntryFromHandle(io_object_t handle);
std::shared_ptr<UserClientDriver> DriverOf(const std::shared_ptr<EntryImpl>& entry);
void AddConnection(const std::shared_ptr<EntryImpl>& entry, const ConnectionPtr& connection);
void RemoveConnection(const std::shared_ptr<EntryImpl>& entry, const Connection* connection);
std::vector<ConnectionPtr> TakeConnections(const std::shared_ptr<EntryImpl>& entry);
void CloseConnectionForTermination(const ConnectionPtr& connection);
// The root power domain's entry.
EntryPtr RootDomainEntry();

}  // namespace iokit::detail
