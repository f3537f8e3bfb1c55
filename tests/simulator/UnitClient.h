/*
 * Finds a simulated unit in the registry, opens a connection to it and exchanges packets with it
 * as a separate program would. Commands go out through call(), on which send() and set() are
 * built. Replies come back on a Mach port once listen() has been called, and collect in a list
 * until packets() runs the main loop and takes them. The test fixture sets the manual clock first
 * and drains the loop last, so that tests don't disturb each other.
 */
#pragma once
// A user program's view of one simulated unit: its service, an open user
// client, and the packets that arrive on the notification port (served on
// the main run loop).

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dispatch/Clock.h"
#include "dispatch/RunLoop.h"
#include "iokit/IOKitLib.h"
#include "simulator/SimulatedUnit.h"

namespace sim_test {

// Lays the words out low byte first whatever the host's order: {2, 7} becomes 02 00 00 00 07 00 00
// 00.
inline std::vector<std::uint8_t> Block(std::initializer_list<std::uint32_t> words) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t w : words)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  return out;
}

// The top byte is widened before its shift, as shifting an int by 24 could reach the sign bit.
inline std::uint32_t U32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (std::uint32_t{p[3]} << 24); }

// The unit's service as a user program finds it: by class and Device UID.
inline io_service_t FindService(const sim::SimulatedUnit& unit) {
  CFMutableDictionaryRef matching = IOServiceMatching(sim::kUnitDriverBaseClassName);
  CFMutableDictionaryRef props =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFStringRef uid = cf::CreateString(unit.config().deviceUID);
  CFDictionarySetValue(props, CFSTR("Device UID"), uid);
  CFDictionarySetValue(matching, CFSTR("IOPropertyMatch"), props);
  CFRelease(uid);
  CFRelease(props);
  // This call consumes the reference to matching, so it is not released here. The service found
  // belongs to the caller.
  return IOServiceGetMatchingService(kIOMainPortDefault, matching);
}

class UnitClient {
 public:
  explicit UnitClient(const sim::SimulatedUnit& unit) {
    service = FindService(unit);
    if (service) IOServiceOpen(service, mach_task_self(), 0, &connect);
  }
  // Releases just what was acquired, as listen() may not have been called. The port is invalidated
  // first so that no callback reaches a destroyed client.
  ~UnitClient() {
    if (port) {
      CFMachPortInvalidate(port);
      CFRelease(port);
    }
    if (source) CFRelease(source);
    if (connect) IOServiceClose(connect);
    if (service) IOObjectRelease(service);
  }

  bool listen() {
    // The port's callback gets this pointer, so the client must stay at its address while the port
    // is alive.
    CFMachPortContext context{0, this, nullptr, nullptr, nullptr};
    port = CFMachPortCreate(nullptr, &UnitClient::Arrived, &context, nullptr);
    source = CFMachPortCreateRunLoopSource(nullptr, port, 0);
    CFRunLoopAddSource(CFRunLoopGetMain(), source, kCFRunLoopDefaultMode);
    return IOConnectSetNotificationPort(connect, 0, CFMachPortGetPort(port), 0) == kIOReturnSuccess;
  }

  // Runs the main loop and hands over the packets that arrived.
  std::vector<sim::Packet> packets() {
    while (dispatch::RunMainLoopOnce() > 0) {
    }
    std::vector<sim::Packet> out;
    out.swap(arrived_);
    return out;
  }

  IOReturn call(std::uint32_t selector, const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>* out = nullptr,
                std::size_t outCapacity = 0) {
    std::size_t size = outCapacity;
    // Filled with 0xEE so that bytes the driver leaves unwritten don't pass for zeros; the resize
    // below then cuts to the size it reported.
    if (out) out->assign(outCapacity, 0xEE);
    IOReturn status = IOConnectCallMethod(connect, selector, nullptr, 0, in.empty() ? nullptr : in.data(), in.size(),
                                          nullptr, nullptr, out ? out->data() : nullptr, out ? &size : nullptr);
    if (out) out->resize(size);
    return status;
  }

  IOReturn send(const sim::Packet& packet) {
    return call(sim::kMethodSendCommand, std::vector<std::uint8_t>(packet.bytes.begin(), packet.bytes.end()));
  }

  IOReturn set(std::uint8_t property, std::uint8_t index1, std::uint8_t index2, std::vector<std::uint8_t> data) {
    // Exactly one byte goes out as a plain set; other sizes, also none, use the data message.
    return send(sim::Packet::Make(data.size() == 1 ? sim::kMessageSet : sim::kMessageSetData, property, index1,
                                  index2, data));
  }

  io_service_t service = 0;
  io_connect_t connect = 0;
  CFMachPortRef port = nullptr;
  CFRunLoopSourceRef source = nullptr;

 private:
  static void Arrived(CFMachPortRef, void* message, CFIndex size, void* info) {
    auto* self = static_cast<UnitClient*>(info);
    ASSERT_EQ(size, 144);
    sim::Packet p;
    // The packet follows the 24-byte Mach message header and is copied out before the callback
    // returns.
    std::memcpy(p.bytes.data(), static_cast<const std::uint8_t*>(message) + 24, sim::Packet::kSize);
    self->arrived_.push_back(p);
  }
  std::vector<sim::Packet> arrived_;
};

class UnitTestBase : public ::testing::Test {
 protected:
  void SetUp() override { dispatch::UseManualClock(); }
  void TearDown() override {
    // Outstanding work is waited for first, since it may still queue something for the main loop
    // drained next.
    dispatch::WaitUntilQuiet();
    while (dispatch::RunMainLoopOnce() > 0) {
    }
  }
  // A configuration with a UID of its own (tests share one registry).
  static sim::UnitConfig Config() {
    // Static, so the numbering runs on across the tests of a process.
    static std::uint64_t next = 0x00A5'7E57'0000'0001ull;
    sim::UnitConfig c;
    c.unitUID = next++;
    c.ringSize = 1024;
    return c;
  }
};

}  // namespace sim_test
