#pragma once
// The kernel's side of the I/O registry: what drivers (here: the simulated
// hardware) use to publish registry entries, implement their services'
// user clients, send messages to user clients and interest clients, and
// send system power messages. User programs use IOKitLib.h only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cf/CoreFoundation.h"
#include "iokit/IOMessage.h"
#include "iokit/IOReturn.h"
#include "iokit/IOTypes.h"

namespace iokit {

class Entry;
class Connection;
using EntryPtr = std::shared_ptr<Entry>;
using ConnectionPtr = std::shared_ptr<Connection>;

// Arguments of one user-client method call. The counts of the outputs come
// in as the caller's capacity; the method sets them to what it wrote.
struct MethodArguments {
  const std::uint64_t* scalarInput = nullptr;
  std::uint32_t scalarInputCount = 0;
  const void* structureInput = nullptr;
  std::size_t structureInputSize = 0;
  std::uint64_t* scalarOutput = nullptr;
  std::uint32_t scalarOutputCount = 0;
  void* structureOutput = nullptr;
  std::size_t structureOutputSize = 0;
};

// A memory region a user client hands out for a memory type. The memory
// is the driver's and must stay valid until unmapMemory for that type.
struct MemoryMapping {
  void* address = nullptr;
  std::uint64_t size = 0;
};

// The driver of a service: answers the user clients opened on it. Calls
// come on the caller's thread, never under a registry lock; a driver
// serves several threads at once and locks for itself.
class UserClientDriver {
 public:
  virtual ~UserClientDriver() = default;
  // IOServiceOpen. The default accepts type 0 only.
  virtual IOReturn open(Connection& connection, std::uint32_t type);
  // IOServiceClose, or the service's termination.
  virtual void close(Connection& connection) {}
  virtual IOReturn externalMethod(Connection& connection, std::uint32_t selector, MethodArguments& arguments) = 0;
  virtual IOReturn mapMemory(Connection& connection, std::uint32_t memoryType, IOOptionBits options,
                             MemoryMapping& mapping) {
    return kIOReturnUnsupported;
  }
  virtual void unmapMemory(Connection& connection, std::uint32_t memoryType) {}
  // IOConnectSetNotificationPort; the port is then kept by the connection.
  virtual IOReturn setNotificationPort(Connection& connection, std::uint32_t type, std::uintptr_t reference) {
    return kIOReturnSuccess;
  }
};

// Messages a user client sends on its notification port carry one packet
// of this size behind the message header; the port delivery drops a
// message shorter than header + packet, and one whose packet claims more
// data than it can hold (the byte at kUserClientPacketLengthOffset above
// kUserClientPacketMaxData).
inline constexpr std::size_t kUserClientMessageHeaderSize = 24;
inline constexpr std::size_t kUserClientPacketSize = 120;
inline constexpr std::size_t kUserClientPacketLengthOffset = 12;
inline constexpr std::size_t kUserClientPacketMaxData = 107;

// One open user client.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual io_connect_t handle() const = 0;
  virtual EntryPtr service() const = 0;
  virtual std::uint32_t type() const = 0;
  virtual bool isOpen() const = 0;
  virtual bool hasNotificationPort() const = 0;
  // Sends the 24-byte header and the body to the notification port.
  // kIOReturnNotReady without a port, kIOReturnNotOpen after close,
  // kIOReturnNoDevice when the port is gone.
  virtual IOReturn sendMessage(const void* body, std::size_t size) = 0;
};

// A registry entry.
class Entry {
 public:
  // superclasses: from the direct superclass upwards, e.g. {"IOService",
  // "IORegistryEntry"}. The name defaults to the class name.
  static EntryPtr Create(const std::string& className, std::vector<std::string> superclasses,
                         const std::string& name = std::string(), const std::string& location = std::string());
  virtual ~Entry() = default;

  virtual std::uint64_t registryEntryID() const = 0;
  virtual const std::string& className() const = 0;
  virtual bool conformsTo(const std::string& className) const = 0;
  virtual std::string name() const = 0;
  virtual std::string location() const = 0;

  // Properties: values are retained; null removes.
  virtual void setProperty(CFStringRef key, CFTypeRef value) = 0;
  void setProperty(const std::string& key, CFTypeRef value);
  void setStringProperty(const std::string& key, const std::string& value);
  void setNumberProperty(const std::string& key, std::int64_t value);
  void setDataProperty(const std::string& key, const void* bytes, std::size_t size);
  void setBooleanProperty(const std::string& key, bool value);
  // A new reference or null.
  virtual CFTypeRef copyProperty(CFStringRef key) const = 0;

  // The service's driver (for IOServiceOpen).
  virtual void setDriver(std::shared_ptr<UserClientDriver> driver) = 0;

  virtual EntryPtr parent() const = 0;
  virtual std::vector<EntryPtr> children() const = 0;
  // "IOService:/a@1/b".
  virtual std::string path() const = 0;
  virtual bool isAttached() const = 0;
  virtual bool isRegistered() const = 0;
  virtual bool isTerminated() const = 0;
  virtual std::vector<ConnectionPtr> connections() const = 0;
};

// The root of the "IOService" plane.
EntryPtr RootEntry();
// Places the entry in the plane under parent (null: the root). Fails for a
// terminated or already attached entry.
bool Attach(const EntryPtr& entry, const EntryPtr& parent);
// Publishes the service: publish, first-publish, matched and first-match
// notifications fire for it (once each).
void RegisterService(const EntryPtr& entry);
// Terminates the entry and every entry under it: their interest clients
// get kIOMessageServiceIsTerminated, terminated notifications fire, open
// user clients are closed, and they leave the plane.
void Terminate(const EntryPtr& entry);
// Sends a message to the entry's general-interest clients.
void MessageClients(const EntryPtr& entry, std::uint32_t messageType, void* argument = nullptr);
// The entry behind a handle a user program holds (null when none).
EntryPtr EntryForHandle(io_object_t handle);

// System power: sends the message to every client of
// IORegisterForSystemPower and returns its notification ID (the message
// argument the clients pass to IOAllowPowerChange / IOCancelPowerChange).
std::intptr_t SendSystemPowerMessage(std::uint32_t messageType);
struct PowerReplies {
  int clients = 0;    // clients the message went to
  int allowed = 0;    // IOAllowPowerChange calls for it
  int cancelled = 0;  // IOCancelPowerChange calls for it
};
PowerReplies SystemPowerReplies(std::intptr_t notificationID);
int SystemPowerClientCount();
// Waits until every client the message went to has allowed or cancelled
// the change; true when all did. Bounded in real time by `limit`, so a
// client that never answers cannot hold the caller (the manual clock of
// tests does not move by itself).
bool WaitForSystemPowerReplies(std::intptr_t notificationID, std::chrono::milliseconds limit);

// Messages dropped by port delivery (malformed user-client messages, or a
// destroyed port) since the process started.
std::uint64_t DroppedMessageCount();

}  // namespace iokit
