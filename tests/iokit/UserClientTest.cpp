// User clients: open, method calls, mapped memory and the notification
// port whose messages arrive on the main run loop.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <mutex>

#include "TestSupport.h"
#include "dispatch/RunLoop.h"

using namespace iokit_test;

namespace {

// A driver that echoes its structure input, reports what it was given and
// hands out two memory regions.
class EchoDriver : public iokit::UserClientDriver {
 public:
  // Doubles as many scalars as fit both arrays and copies as many bytes as fit both buffers, then
  // writes the real amounts back into the counts. With inputs 21 and 4 and room for four outputs
  // it returns 42 and 8 and a count of 2.
  IOReturn externalMethod(iokit::Connection&, std::uint32_t selector, iokit::MethodArguments& args) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Recorded before the refusal below, so the list shows each call that reached the driver,
    // including those that failed.
    selectors.push_back(selector);
    if (selector == 9) return kIOReturnUnsupported;
    for (std::uint32_t i = 0; i < args.scalarOutputCount && i < args.scalarInputCount; ++i)
      args.scalarOutput[i] = args.scalarInput[i] * 2;
    args.scalarOutputCount = std::min(args.scalarOutputCount, args.scalarInputCount);
    std::size_t n = std::min(args.structureOutputSize, args.structureInputSize);
    // A call without structure data may bring null pointers, which memcpy must not be given even
    // for zero bytes.
    if (n) std::memcpy(args.structureOutput, args.structureInput, n);
    args.structureOutputSize = n;
    return kIOReturnSuccess;
  }
  // Hands out a pointer into the driver's own array, so the driver has to outlive the mapping. The
  // options are stored before the type is checked, so a refused request overwrites them too.
  IOReturn mapMemory(iokit::Connection&, std::uint32_t type, IOOptionBits options,
                     iokit::MemoryMapping& mapping) override {
    std::lock_guard<std::mutex> lock(mutex);
    lastOptions = options;
    if (type > 1) return kIOReturnNoMemory;
    mapping = {regions[type].data(), regions[type].size()};
    return kIOReturnSuccess;
  }
  void unmapMemory(iokit::Connection&, std::uint32_t type) override {
    std::lock_guard<std::mutex> lock(mutex);
    // The order of the entries matters, as the tests compare the whole list.
    unmapped.push_back(type);
  }
  void close(iokit::Connection&) override {
    std::lock_guard<std::mutex> lock(mutex);
    closes++;
  }
  std::mutex mutex;
  std::vector<std::uint32_t> selectors;
  std::vector<std::uint32_t> unmapped;
  // Index equals memory type: types 0 and 1 exist, with 64 bytes each.
  std::array<std::array<std::uint8_t, 64>, 2> regions{};
  IOOptionBits lastOptions = 0;
  int closes = 0;
};

// Publishes one device with an EchoDriver for each test and holds a handle to it. Tests reach the
// driver through the C calls and then inspect its fields directly through the shared pointer.
class UserClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    driver = std::make_shared<EchoDriver>();
    entry = Publish("UCTestDevice", "device");
    entry->setDriver(driver);
    // The lookup goes by class name, so it relies on the previous test's device having been
    // terminated; otherwise it could return that one.
    service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("UCTestDevice"));
    ASSERT_NE(service, 0u);
  }
  void TearDown() override {
    IOObjectRelease(service);
    iokit::Terminate(entry);
    // Empties the main loop so that work queued by this test does not run during a later one.
    while (dispatch::RunMainLoopOnce() > 0) {
    }
  }
  std::shared_ptr<EchoDriver> driver;
  iokit::EntryPtr entry;
  io_service_t service = 0;
};

TEST_F(UserClientTest, OpenCallsAndCloseReachTheDriver) {
  io_connect_t refused = 0;
  // The driver accepts connection type 0, as used below, but not type 1, and the output handle
  // stays zero on failure.
  EXPECT_EQ(IOServiceOpen(service, mach_task_self(), 1, &refused), kIOReturnBadArgument);
  EXPECT_EQ(refused, 0u);

  io_connect_t connect = 0;
  ASSERT_EQ(IOServiceOpen(service, mach_task_self(), 0, &connect), kIOReturnSuccess);
  ASSERT_NE(connect, 0u);
  EXPECT_EQ(entry->connections().size(), 1u);
  io_service_t opened = 0;
  ASSERT_EQ(IOConnectGetService(connect, &opened), kIOReturnSuccess);
  EXPECT_EQ(opened, service);
  // The returned handle equals service but carries its own reference, which is dropped here.
  IOObjectRelease(opened);

  const std::uint8_t in[5] = {1, 2, 3, 4, 5};
  std::uint8_t out[8] = {};
  // The size works both ways: it goes in as the capacity, 8, and comes back as the number of bytes
  // written, 5.
  std::size_t outSize = sizeof out;
  ASSERT_EQ(IOConnectCallStructMethod(connect, 4, in, sizeof in, out, &outSize), kIOReturnSuccess);
  EXPECT_EQ(outSize, 5u);
  EXPECT_EQ(std::memcmp(out, in, 5), 0);

  const std::uint64_t scalars[2] = {21, 4};
  std::uint64_t results[4] = {};
  std::uint32_t resultCount = 4;
  ASSERT_EQ(IOConnectCallScalarMethod(connect, 2, scalars, 2, results, &resultCount), kIOReturnSuccess);
  EXPECT_EQ(resultCount, 2u);
  EXPECT_EQ(results[0], 42u);
  EXPECT_EQ(results[1], 8u);

  // No outputs asked for: the counts stay out of it.
  EXPECT_EQ(IOConnectCallMethod(connect, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
            kIOReturnSuccess);
  EXPECT_EQ(IOConnectCallMethod(connect, 9, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
            kIOReturnUnsupported);
  // An output buffer without its size is refused before the driver.
  EXPECT_EQ(IOConnectCallMethod(connect, 1, nullptr, 0, nullptr, 0, nullptr, nullptr, out, nullptr),
            kIOReturnBadArgument);
  // Selector 9 is listed because the driver itself refused it; selector 1 is absent because the
  // call was rejected before it got there.
  EXPECT_EQ(driver->selectors, (std::vector<std::uint32_t>{4, 2, 0, 9}));

  EXPECT_EQ(IOServiceClose(connect), kIOReturnSuccess);
  EXPECT_EQ(driver->closes, 1);
  EXPECT_TRUE(entry->connections().empty());
  EXPECT_NE(IOConnectCallMethod(connect, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
            kIOReturnSuccess);
}

TEST_F(UserClientTest, MemoryTypesMapWithTheirOptionsAndUnmapOnClose) {
  io_connect_t connect = 0;
  ASSERT_EQ(IOServiceOpen(service, mach_task_self(), 0, &connect), kIOReturnSuccess);
  mach_vm_address_t address = 0;
  mach_vm_size_t size = 0;
  ASSERT_EQ(IOConnectMapMemory64(connect, 1, mach_task_self(), &address, &size, kIOMapAnywhere | kIOMapReadOnly),
            kIOReturnSuccess);
  // The mapped address is the driver's own storage, not a copy of it.
  EXPECT_EQ(reinterpret_cast<std::uint8_t*>(address), driver->regions[1].data());
  EXPECT_EQ(size, 64u);
  // The value is kIOMapAnywhere, 0x1, combined with kIOMapReadOnly, 0x1000; the options reach the
  // driver unchanged.
  EXPECT_EQ(driver->lastOptions, 0x1001u);
  // The driver's failure comes back as it is.
  EXPECT_EQ(IOConnectMapMemory64(connect, 3, mach_task_self(), &address, &size, kIOMapAnywhere), kIOReturnNoMemory);

  ASSERT_EQ(IOConnectMapMemory64(connect, 0, mach_task_self(), &address, &size, kIOMapAnywhere), kIOReturnSuccess);
  // Unmapping needs the exact start address. The refused calls, this one and the repeated unmap
  // below, never reach the driver, so its list holds a single 0.
  EXPECT_EQ(IOConnectUnmapMemory64(connect, 0, mach_task_self(), address + 8), kIOReturnBadArgument);
  EXPECT_EQ(IOConnectUnmapMemory64(connect, 0, mach_task_self(), address), kIOReturnSuccess);
  EXPECT_EQ(IOConnectUnmapMemory64(connect, 0, mach_task_self(), address), kIOReturnBadArgument);
  EXPECT_EQ(driver->unmapped, std::vector<std::uint32_t>{0});

  // Closing unmaps what is still mapped.
  IOServiceClose(connect);
  // Type 1 was mapped first and never unmapped by the test, so closing adds it after the 0.
  EXPECT_EQ(driver->unmapped, (std::vector<std::uint32_t>{0, 1}));
}

TEST_F(UserClientTest, TerminationClosesOpenClients) {
  io_connect_t connect = 0;
  ASSERT_EQ(IOServiceOpen(service, mach_task_self(), 0, &connect), kIOReturnSuccess);
  iokit::Terminate(entry);
  EXPECT_EQ(driver->closes, 1);
  // The connection handle survives the termination, so the call reports a missing device rather
  // than an invalid handle.
  EXPECT_EQ(IOConnectCallMethod(connect, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
            kIOReturnNoDevice);
  io_connect_t again = 0;
  EXPECT_EQ(IOServiceOpen(service, mach_task_self(), 0, &again), kIOReturnNoDevice);
  IOServiceClose(connect);
  // Closing after termination gives up the handle but does not close the driver a second time.
  EXPECT_EQ(driver->closes, 1);
}

// Receives user-client messages through a receive port on the main loop.
struct Inbox {
  std::vector<std::vector<std::uint8_t>> messages;
  // Copies the complete message, header included, so the test can examine it after the callback
  // has returned.
  static void Callback(CFMachPortRef, void* message, CFIndex size, void* info) {
    auto* inbox = static_cast<Inbox*>(info);
    const auto* bytes = static_cast<const std::uint8_t*>(message);
    inbox->messages.emplace_back(bytes, bytes + size);
  }
};

// Builds a 120-byte packet whose byte 12 claims the data length. Data starts at byte 13, which
// leaves room for 120 - 13 = 107 bytes. Each data byte holds its own index, so shifted or damaged
// content would show in a comparison.
std::array<std::uint8_t, 120> PacketWithLength(std::uint8_t length) {
  std::array<std::uint8_t, 120> packet{};
  packet[0] = 1;
  packet[8] = 2;
  packet[9] = 50;
  packet[12] = length;
  for (std::size_t i = 13; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i);
  return packet;
}

TEST_F(UserClientTest, NotificationMessagesArriveOnTheMainRunLoopAndMalformedOnesAreDropped) {
  io_connect_t connect = 0;
  ASSERT_EQ(IOServiceOpen(service, mach_task_self(), 0, &connect), kIOReturnSuccess);
  iokit::ConnectionPtr connection = entry->connections().at(0);
  auto packet = PacketWithLength(2);
  // Without a notification port there is nowhere to send to, and the sender is told so.
  EXPECT_EQ(connection->sendMessage(packet.data(), packet.size()), kIOReturnNotReady);

  Inbox inbox;
  // The retain and release callbacks are null, so the port keeps a bare pointer and inbox must
  // stay alive while messages can arrive.
  CFMachPortContext context{0, &inbox, nullptr, nullptr, nullptr};
  CFMachPortRef port = CFMachPortCreate(nullptr, &Inbox::Callback, &context, nullptr);
  ASSERT_NE(port, nullptr);
  CFRunLoopSourceRef source = CFMachPortCreateRunLoopSource(nullptr, port, 0);
  CFRunLoopAddSource(CFRunLoopGetMain(), source, kCFRunLoopDefaultMode);
  ASSERT_EQ(IOConnectSetNotificationPort(connect, 0, CFMachPortGetPort(port), 0), kIOReturnSuccess);
  EXPECT_TRUE(connection->hasNotificationPort());

  // The counter is shared by all connections and is not reset between tests, so only the
  // difference is meaningful.
  const std::uint64_t droppedBefore = iokit::DroppedMessageCount();
  ASSERT_EQ(connection->sendMessage(packet.data(), packet.size()), kIOReturnSuccess);
  // Shorter than header + packet: dropped; a packet that claims 108 bytes
  // of data: dropped; 107: delivered.
  connection->sendMessage(packet.data(), 100);
  // One byte too many: 13 + 108 = 121, while the packet has 120.
  auto tooLong = PacketWithLength(108);
  connection->sendMessage(tooLong.data(), tooLong.size());
  auto longest = PacketWithLength(107);
  connection->sendMessage(longest.data(), longest.size());
  EXPECT_EQ(iokit::DroppedMessageCount() - droppedBefore, 2u);
  EXPECT_TRUE(inbox.messages.empty());

  while (dispatch::RunMainLoopOnce() > 0) {
  }
  ASSERT_EQ(inbox.messages.size(), 2u);
  const auto& first = inbox.messages[0];
  // The message is the 24-byte Mach header followed by the 120-byte packet.
  ASSERT_EQ(first.size(), 144u);
  mach_msg_header_t header;
  // Copied into a real header because the byte vector holds no such object to read through a cast
  // pointer.
  std::memcpy(&header, first.data(), sizeof header);
  EXPECT_EQ(header.msgh_size, 144u);
  EXPECT_EQ(std::memcmp(first.data() + 24, packet.data(), packet.size()), 0);
  EXPECT_EQ(first[32], 2);  // the packet's message type, 24 + 8
  // The second delivery is the 107-byte packet, which shows that the two dropped ones left no gap
  // in the order.
  EXPECT_EQ(inbox.messages[1][24 + 12], 107);

  // After invalidation nothing more is handed over.
  CFMachPortInvalidate(port);
  EXPECT_FALSE(CFMachPortIsValid(port));
  EXPECT_EQ(connection->sendMessage(packet.data(), packet.size()), kIOReturnNoDevice);
  while (dispatch::RunMainLoopOnce() > 0) {
  }
  // The count is unchanged, so the refused message was not queued for later delivery either.
  EXPECT_EQ(inbox.messages.size(), 2u);
  CFRelease(source);
  CFRelease(port);
  IOServiceClose(connect);
}

TEST_F(UserClientTest, AnUnservedPortKeepsABoundedQueue) {
  io_connect_t connect = 0;
  ASSERT_EQ(IOServiceOpen(service, mach_task_self(), 0, &connect), kIOReturnSuccess);
  iokit::ConnectionPtr connection = entry->connections().at(0);
  Inbox inbox;
  CFMachPortContext context{0, &inbox, nullptr, nullptr, nullptr};
  CFMachPortRef port = CFMachPortCreate(nullptr, &Inbox::Callback, &context, nullptr);
  // The port is connected, but no run loop source exists yet, so messages pile up in its queue.
  ASSERT_EQ(IOConnectSetNotificationPort(connect, 0, CFMachPortGetPort(port), 0), kIOReturnSuccess);
  auto packet = PacketWithLength(1);
  const std::uint64_t droppedBefore = iokit::DroppedMessageCount();
  for (int i = 0; i < 4100; ++i) connection->sendMessage(packet.data(), packet.size());
  // The queue holds 4096 messages, so of 4100 sent the last 4 find it full and are counted as
  // dropped.
  EXPECT_EQ(iokit::DroppedMessageCount() - droppedBefore, 4u);
  // Once its source is on the run loop, the queue is handed over in order.
  CFRunLoopSourceRef source = CFMachPortCreateRunLoopSource(nullptr, port, 0);
  CFRunLoopAddSource(CFRunLoopGetMain(), source, kCFRunLoopDefaultMode);
  while (dispatch::RunMainLoopOnce() > 0) {
  }
  EXPECT_EQ(inbox.messages.size(), 4096u);
  // Ends delivery before the references are released and before inbox goes out of scope.
  CFMachPortInvalidate(port);
  CFRelease(source);
  CFRelease(port);
  IOServiceClose(connect);
}

}  // namespace
