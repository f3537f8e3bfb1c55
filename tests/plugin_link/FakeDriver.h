/*
 * Plays the kernel side of a user-client connection, so a test can look at what was sent and
 * choose what comes back. A call is recorded first, then shown to onCall, then given a status from
 * the script or the persistent result; only a success copies a reply out. FakeUnit publishes such
 * a driver in the registry, and its handle is what a test gives to the command object. Tests set
 * the driver's fields directly, before the call they should affect, and takeCalls separates one
 * step's calls from the next.
 */
#pragma once
// A user-client driver that records every call the plug-in makes and
// answers as told, and a small Thunderbolt registry tree to hang it on.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <algorithm>
#include <memory>
#include <vector>

#include "ZelnarTBTCommand.h"
#include "dispatch/Clock.h"
#include "iokit/IOKitLib.h"
#include "iokit/KernelRegistry.h"

namespace linktest {

struct RecordedCall {
  std::uint32_t selector = 0;
  std::vector<std::uint8_t> input;    // structure input
  std::size_t outputCapacity = 0;     // structure output size offered
  std::uint64_t hostTime = 0;         // process clock at the call
};

class FakeDriver : public iokit::UserClientDriver {
 public:
  IOReturn externalMethod(iokit::Connection& connection, std::uint32_t selector,
                          iokit::MethodArguments& arguments) override {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    RecordedCall call;
    call.selector = selector;
    const auto* in = static_cast<const std::uint8_t*>(arguments.structureInput);
    // The bytes are copied, so the record outlives the caller's buffer. A null input leaves an
    // empty vector.
    if (in) call.input.assign(in, in + arguments.structureInputSize);
    call.outputCapacity = arguments.structureOutputSize;
    call.hostTime = dispatch::HostTimeNanos();
    // Stored before the status is chosen, so refused calls are counted too.
    calls.push_back(call);
    this->connection = &connection;
    // Runs before the status and reply are picked, so the callback can still change both for this
    // very call.
    if (onCall) onCall(call);
    IOReturn result = persistentResult;
    // With two results queued, the first two calls take them in order and the third gets
    // persistentResult.
    if (!scriptedResults.empty()) {
      result = scriptedResults.front();
      scriptedResults.pop_front();
    }
    if (result == kIOReturnSuccess && arguments.structureOutput) {
      std::vector<std::uint8_t> bytes = replyFor ? replyFor(call) : reply;
      // The reply is cut to the room offered: 200 bytes into a 120-byte buffer copy 120. A reply
      // of 8 bytes writes 8 and leaves the rest of the buffer as it was.
      std::size_t n = std::min(bytes.size(), arguments.structureOutputSize);
      std::memcpy(arguments.structureOutput, bytes.data(), n);
      // Overwrites the capacity with the length written, which is why outputCapacity was saved
      // above.
      arguments.structureOutputSize = n;
    }
    return result;
  }

  IOReturn mapMemory(iokit::Connection&, std::uint32_t memoryType, IOOptionBits options,
                     iokit::MemoryMapping& mapping) override {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Noted before the lookup, so the options of a refused mapping can be checked as well.
    mapOptions[memoryType] = options;
    auto it = regions.find(memoryType);
    if (it == regions.end()) return kIOReturnNoMemory;
    // Points into the vector's own storage, so both sides see the same bytes. The region must not
    // be resized or erased while it is mapped.
    mapping.address = it->second.data();
    mapping.size = it->second.size();
    return kIOReturnSuccess;
  }

  // Calls made so far, and clears them.
  std::vector<RecordedCall> takeCalls() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    std::vector<RecordedCall> out;
    out.swap(calls);
    return out;
  }
  std::size_t callCount() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return calls.size();
  }

  std::recursive_mutex mutex;  // a call may close the connection from its onCall
  std::vector<RecordedCall> calls;
  std::deque<IOReturn> scriptedResults;          // answered first, one per call
  IOReturn persistentResult = kIOReturnSuccess;  // then this
  std::vector<std::uint8_t> reply;               // written to a structure output on success
  std::function<std::vector<std::uint8_t>(const RecordedCall&)> replyFor;  // or this, when set
  std::function<void(const RecordedCall&)> onCall;  // runs inside each call
  std::map<std::uint32_t, std::vector<std::uint8_t>> regions;
  std::map<std::uint32_t, IOOptionBits> mapOptions;
  // Not owned: the connection of the latest call, null until the first one.
  iokit::Connection* connection = nullptr;
};

// A handle for an entry, owned by the caller.
inline io_registry_entry_t HandleFor(const iokit::EntryPtr& entry) {
  // The lookup goes by path, so the entry must be attached before this is called.
  return IORegistryEntryFromPath(kIOMainPortDefault, entry->path().c_str());
}

inline iokit::EntryPtr MakeEntry(const std::string& className, std::vector<std::string> superclasses,
                                 const iokit::EntryPtr& parent, const std::string& name = std::string(),
                                 const std::string& location = std::string()) {
  auto entry = iokit::Entry::Create(className, std::move(superclasses), name, location);
  // Attached before it is registered, so whoever reacts to the registration finds it in its place
  // in the tree.
  iokit::Attach(entry, parent);
  iokit::RegisterService(entry);
  return entry;
}

inline iokit::EntryPtr MakeController(const std::string& location) {
  return MakeEntry("IOThunderboltController", {"IOService", "IORegistryEntry"}, nullptr, "", location);
}
inline iokit::EntryPtr MakePort(const iokit::EntryPtr& parent, const std::string& socketID,
                                const std::string& location) {
  auto port = MakeEntry("IOThunderboltPort", {"IOService", "IORegistryEntry"}, parent, "", location);
  // An empty ID leaves the property absent instead of storing an empty string.
  if (!socketID.empty()) port->setStringProperty("Socket ID", socketID);
  return port;
}
inline iokit::EntryPtr MakeSwitch(const iokit::EntryPtr& parent, std::int64_t uid, const std::string& location) {
  auto sw = MakeEntry("IOThunderboltSwitch", {"IOService", "IORegistryEntry"}, parent, "", location);
  sw->setNumberProperty("UID", uid);
  return sw;
}

// A unit's driver service with its PCI parent, below a Thunderbolt switch.
struct FakeUnit {
  iokit::EntryPtr pci;
  iokit::EntryPtr service;
  std::shared_ptr<FakeDriver> driver;
  io_service_t handle = 0;

  FakeUnit(const iokit::EntryPtr& parent, const std::string& location, int revision = 70) {
    pci = MakeEntry("IOPCIDevice", {"IOService", "IORegistryEntry"}, parent, "pci", location);
    std::uint32_t rev = static_cast<std::uint32_t>(revision);
    // A negative revision leaves the property out, for a unit that reports none.
    if (revision >= 0) pci->setDataProperty("revision-id", &rev, sizeof rev);
    // Built by hand because MakeEntry registers at once, and the driver has to be in place before
    // the service is published.
    service = iokit::Entry::Create("MarivaneIO2Driver", {"IOService", "IORegistryEntry"}, "unit", "0");
    driver = std::make_shared<FakeDriver>();
    service->setDriver(driver);
    iokit::Attach(service, pci);
    iokit::RegisterService(service);
    handle = HandleFor(service);
  }
  ~FakeUnit() {
    if (handle) IOObjectRelease(handle);
    iokit::Terminate(pci);
  }
};

// The 120-byte packet of a recorded send-command call.
inline _Quorinth2DriverCommandPacket PacketOf(const RecordedCall& call) {
  _Quorinth2DriverCommandPacket packet{};
  EXPECT_EQ(call.selector, kDriverMethodSendCommand);
  EXPECT_EQ(call.input.size(), sizeof packet);
  // A wrong size is reported above without ending the test, so the copy is bounded: a short input
  // leaves zeros at the end of the packet, a long one is cut.
  std::memcpy(&packet, call.input.data(), std::min(call.input.size(), sizeof packet));
  return packet;
}

}  // namespace linktest
