// User clients: open, close, method calls, mapped memory and the
// notification port.

#include <map>

#include "Internal.h"

namespace iokit::detail {

// Carries user client calls from a connection handle to the driver that serves it. IOServiceOpen
// builds a ConnectionImpl, lets the driver accept it, adds it to its service entry and hands out a
// name; the IOConnect calls turn that name back into the object through ConnectionFor and forward
// to its driver. The open flag, port and mappings of a connection are guarded by its own mutex,
// while names are looked up, retained and released under the registry lock. Driver calls run with
// the connection's mutex released. Closing happens once, whether it comes from the client, the
// last reference or termination of the service.
class EntryImpl;

// Holds the service entry and the driver by shared_ptr, so both stay alive as long as the
// connection does, even after it is closed.
class ConnectionImpl : public Connection, public HandleObject, public std::enable_shared_from_this<ConnectionImpl> {
 public:
  ConnectionImpl(std::shared_ptr<EntryImpl> service, EntryPtr serviceEntry, std::shared_ptr<UserClientDriver> driver,
                 std::uint32_t type)
      : HandleObject(Kind::Connection),
        serviceImpl_(std::move(service)),
        service_(std::move(serviceEntry)),
        driver_(std::move(driver)),
        type_(type) {}

  // Connection
  io_connect_t handle() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return handle_;
  }
  // Read without the lock: service_ and type_ are set in the constructor and not changed
  // afterwards.
  EntryPtr service() const override { return service_; }
  std::uint32_t type() const override { return type_; }
  bool isOpen() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
  }
  bool hasNotificationPort() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_ && port_ != 0;
  }
  // Checks open_ before port_ because close also zeroes the port: a closed connection reports
  // kIOReturnNotOpen, and kIOReturnNotReady is left for an open one without a port.
  IOReturn sendMessage(const void* body, std::size_t size) override {
    mach_port_t port = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!open_) return kIOReturnNotOpen;
      if (port_ == 0) return kIOReturnNotReady;
      // Copied so that the send runs with mutex_ released and does not hold up other calls on the
      // connection.
      port = port_;
    }
    return SendToPort(port, body, size, true) ? kIOReturnSuccess : kIOReturnNoDevice;
  }

  // HandleObject
  std::string objectClassName() const override { return "IOUserClient"; }
  // Covers a connection dropped without IOServiceClose. After an explicit close this does nothing,
  // since open_ is already false.
  void lastReferenceDropped() override { close(false); }

  // Closes once: unmaps what is mapped and tells the driver.
  void close(bool terminated) {
    std::map<std::uint32_t, MemoryMapping> mapped;
    {
      // The state is taken over under the lock and acted on after it. The first caller clears
      // open_ and walks away with the mappings; a second caller returns at once, so the driver
      // sees one close.
      std::lock_guard<std::mutex> lock(mutex_);
      if (!open_) return;
      open_ = false;
      terminated_ = terminated;
      // Whoever takes a mapping out of mapped_ is the one that unmaps it. Swapping the whole map
      // out keeps a later IOConnectUnmapMemory64 from finding the same entry again.
      mapped.swap(mapped_);
      port_ = 0;
    }
    // mutex_ is free here, so a driver that calls isOpen or sendMessage from these callbacks does
    // not deadlock; it sees the connection as already closed. Memory is unmapped before the
    // driver's close.
    for (const auto& [type, mapping] : mapped) driver_->unmapMemory(*this, type);
    driver_->close(*this);
    if (!terminated) RemoveConnection(serviceImpl_, this);
  }

  // Takes no lock itself: IOConnectSetNotificationPort calls it with mutex_ held, and a std::mutex
  // cannot be locked twice by one thread.
  IOReturn closedStatus() const { return terminated_ ? kIOReturnNoDevice : kIOReturnNotOpen; }

  mutable std::mutex mutex_;
  std::shared_ptr<EntryImpl> serviceImpl_;
  EntryPtr service_;
  std::shared_ptr<UserClientDriver> driver_;
  std::uint32_t type_;
  io_connect_t handle_ = 0;
  bool open_ = true;
  bool terminated_ = false;
  mach_port_t port_ = 0;
  // Live mappings by memory type, at most one for each type.
  std::map<std::uint32_t, MemoryMapping> mapped_;
};
using ConnectionImplPtr = std::shared_ptr<ConnectionImpl>;

// Connections that are not a ConnectionImpl are left alone. The handle stays valid after this, so
// later calls on it return kIOReturnNoDevice until the client closes it.
void CloseConnectionForTermination(const ConnectionPtr& connection) {
  if (auto c = std::dynamic_pointer_cast<ConnectionImpl>(connection)) c->close(true);
}

namespace {
// The returned shared_ptr keeps the connection alive after the registry lock is released, even if
// its name is released meanwhile. Callers must test for null.
ConnectionImplPtr ConnectionFor(io_connect_t connect) {
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  return LookupAs<ConnectionImpl>(connect, HandleObject::Kind::Connection);
}
}  // namespace

}  // namespace iokit::detail

using namespace iokit;
using namespace iokit::detail;

kern_return_t IOServiceOpen(io_service_t service, task_port_t, std::uint32_t type, io_connect_t* connect) {
  // The handle is zeroed straight after this test, so every later failure leaves the caller with
  // 0.
  if (!connect) return kIOReturnBadArgument;
  *connect = 0;
  std::shared_ptr<EntryImpl> entry = EntryFromHandle(service);
  if (!entry) return kIOReturnBadArgument;
  EntryPtr asEntry = EntryForHandle(service);
  if (asEntry->isTerminated()) return kIOReturnNoDevice;
  std::shared_ptr<UserClientDriver> driver = DriverOf(entry);
  if (!driver) return kIOReturnUnsupported;
  auto connection = std::make_shared<ConnectionImpl>(entry, asEntry, driver, type);
  // A refusal returns before the connection is added to the entry or given a name, and the driver
  // gets no close call for it.
  IOReturn status = driver->open(*connection, type);
  if (status != kIOReturnSuccess) return status;
  AddConnection(entry, connection);
  // The service may have been terminated between the first check and AddConnection, in which case
  // the terminating side may not have seen this connection. Checking again after adding closes
  // that gap, and close(true) is harmless if termination got there first.
  if (asEntry->isTerminated()) {
    connection->close(true);
    return kIOReturnNoDevice;
  }
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  io_connect_t name = RetainName(connection);
  {
    // Lock order is registry lock first, then the connection's mutex. Taking them the other way
    // round elsewhere could deadlock.
    std::lock_guard<std::mutex> connectionLock(connection->mutex_);
    connection->handle_ = name;
  }
  *connect = name;
  return kIOReturnSuccess;
}

kern_return_t IOServiceClose(io_connect_t connect) {
  ConnectionImplPtr connection = ConnectionFor(connect);
  if (!connection) {
    // The root power domain's connection has nothing to close.
    std::lock_guard<std::recursive_mutex> lock(RegistryLock());
    HandleObjectPtr object = Lookup(connect);
    if (!object || object->kind() != HandleObject::Kind::PowerConnection) return kIOReturnBadArgument;
    ReleaseName(connect);
    return kIOReturnSuccess;
  }
  // Does nothing if termination closed the connection earlier, but the name is still released
  // below, so a client must close its handle even after the service has gone.
  connection->close(false);
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  ReleaseName(connect);
  return kIOReturnSuccess;
}

// Does not ask whether the connection is open: a closed one still knows its service.
kern_return_t IOConnectGetService(io_connect_t connect, io_service_t* service) {
  if (!service) return kIOReturnBadArgument;
  ConnectionImplPtr connection = ConnectionFor(connect);
  if (!connection) return kIOReturnBadArgument;
  std::lock_guard<std::recursive_mutex> lock(RegistryLock());
  *service = RetainName(std::dynamic_pointer_cast<HandleObject>(connection->service_));
  return kIOReturnSuccess;
}

kern_return_t IOConnectCallMethod(mach_port_t connect, std::uint32_t selector, const std::uint64_t* input,
                                  std::uint32_t inputCnt, const void* inputStruct, std::size_t inputStructCnt,
                                  std::uint64_t* output, std::uint32_t* outputCnt, void* outputStruct,
                                  std::size_t* outputStructCnt) {
  ConnectionImplPtr connection = ConnectionFor(connect);
  if (!connection) return kIOReturnBadArgument;
  if (!connection->isOpen()) return connection->closedStatus();
  // Null pointers are accepted only with a zero count, and at most 16 scalars may be passed in.
  if ((inputCnt > 0 && !input) || (inputStructCnt > 0 && !inputStruct) || inputCnt > 16) return kIOReturnBadArgument;
  if ((output && !outputCnt) || (outputStruct && !outputStructCnt)) return kIOReturnBadArgument;
  MethodArguments arguments;
  arguments.scalarInput = input;
  arguments.scalarInputCount = inputCnt;
  arguments.structureInput = inputStruct;
  arguments.structureInputSize = inputStructCnt;
  arguments.scalarOutput = output;
  // Counts are capacity on the way in and the amount produced on the way out. With room for 4
  // scalars and a driver that sets the count to 2, the caller's 4 becomes 2.
  arguments.scalarOutputCount = output && outputCnt ? *outputCnt : 0;
  arguments.structureOutput = outputStruct;
  arguments.structureOutputSize = outputStruct && outputStructCnt ? *outputStructCnt : 0;
  IOReturn status = connection->driver_->externalMethod(*connection, selector, arguments);
  // Written back whatever the driver's status. A count passed without a buffer becomes 0.
  if (outputCnt) *outputCnt = output ? arguments.scalarOutputCount : 0;
  if (outputStructCnt) *outputStructCnt = outputStruct ? arguments.structureOutputSize : 0;
  return status;
}

kern_return_t IOConnectCallStructMethod(mach_port_t connection, std::uint32_t selector, const void* inputStruct,
                                        std::size_t inputStructCnt, void* outputStruct,
                                        std::size_t* outputStructCnt) {
  // The null scalar arguments go with a count of 0, so they pass the argument checks.
  return IOConnectCallMethod(connection, selector, nullptr, 0, inputStruct, inputStructCnt, nullptr, nullptr,
                             outputStruct, outputStructCnt);
}

kern_return_t IOConnectCallScalarMethod(mach_port_t connection, std::uint32_t selector, const std::uint64_t* input,
                                        std::uint32_t inputCnt, std::uint64_t* output, std::uint32_t* outputCnt) {
  return IOConnectCallMethod(connection, selector, input, inputCnt, nullptr, 0, output, outputCnt, nullptr, nullptr);
}

kern_return_t IOConnectMapMemory64(io_connect_t connect, std::uint32_t memoryType, task_port_t,
                                   mach_vm_address_t* atAddress, mach_vm_size_t* ofSize, IOOptionBits options) {
  if (!atAddress) return kIOReturnBadArgument;
  ConnectionImplPtr connection = ConnectionFor(connect);
  if (!connection) return kIOReturnBadArgument;
  if (!connection->isOpen()) return connection->closedStatus();
  {
    std::lock_guard<std::mutex> lock(connection->mutex_);
    // A type that is already mapped returns the existing address and size without asking the
    // driver again; the options of the repeated call are ignored.
    auto it = connection->mapped_.find(memoryType);
    if (it != connection->mapped_.end()) {
      *atAddress = reinterpret_cast<mach_vm_address_t>(it->second.address);
      if (ofSize) *ofSize = it->second.size;
      return kIOReturnSuccess;
    }
  }
  MemoryMapping mapping;
  IOReturn status = connection->driver_->mapMemory(*connection, memoryType, options, mapping);
  if (status != kIOReturnSuccess) return status;
  // A driver that reports success without an address counts as a failure, and nothing is recorded.
  if (!mapping.address) return kIOReturnNoMemory;
  {
    std::lock_guard<std::mutex> lock(connection->mutex_);
    connection->mapped_[memoryType] = mapping;
  }
  *atAddress = reinterpret_cast<mach_vm_address_t>(mapping.address);
  if (ofSize) *ofSize = mapping.size;
  return kIOReturnSuccess;
}

kern_return_t IOConnectUnmapMemory64(io_connect_t connect, std::uint32_t memoryType, task_port_t,
                                     mach_vm_address_t atAddress) {
  ConnectionImplPtr connection = ConnectionFor(connect);
  if (!connection) return kIOReturnBadArgument;
  if (!connection->isOpen()) return connection->closedStatus();
  {
    std::lock_guard<std::mutex> lock(connection->mutex_);
    auto it = connection->mapped_.find(memoryType);
    if (it == connection->mapped_.end()) return kIOReturnBadArgument;
    // Address 0 means whatever is mapped for this type; another address must match the recorded
    // one.
    if (atAddress != 0 && atAddress != reinterpret_cast<mach_vm_address_t>(it->second.address))
      return kIOReturnBadArgument;
    // Erased before the driver is told, so a concurrent close does not unmap it a second time.
    connection->mapped_.erase(it);
  }
  connection->driver_->unmapMemory(*connection, memoryType);
  return kIOReturnSuccess;
}

kern_return_t IOConnectSetNotificationPort(io_connect_t connect, std::uint32_t type, mach_port_t port,
                                           std::uintptr_t reference) {
  ConnectionImplPtr connection = ConnectionFor(connect);
  if (!connection) return kIOReturnBadArgument;
  mach_port_t previous = 0;
  {
    std::lock_guard<std::mutex> lock(connection->mutex_);
    if (!connection->open_) return connection->closedStatus();
    previous = connection->port_;
    // Stored before the driver is called, so that a driver sending a message from
    // setNotificationPort already finds the new port. Port 0 takes the port away.
    connection->port_ = port;
  }
  IOReturn status = connection->driver_->setNotificationPort(*connection, type, reference);
  // The driver refused, so the port that was set before the call comes back.
  if (status != kIOReturnSuccess) {
    std::lock_guard<std::mutex> lock(connection->mutex_);
    connection->port_ = previous;
  }
  return status;
}
