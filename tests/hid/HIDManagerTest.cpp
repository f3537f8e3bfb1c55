// The HID manager and HID devices with simulated devices of this process:
// matching, removal, input reports, output reports and seizing.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "dispatch/RunLoop.h"
#include "hid/IOHIDLib.h"
#include "hid/SimulatedHID.h"
#include "support/HIDTestBus.h"

namespace {

// Runs the HID manager and device calls against hid::sim::Device objects plugged in by the test
// process itself. The fixture's manager() opens, filters and schedules a manager whose C callbacks
// append to a HIDManagerSeen; Reports collects input reports in the same way. Callbacks are
// delivered only while the main run loop runs, so a test acts, checks that nothing has arrived
// yet, calls pump() and then checks what came. Output reports take the other path: they reach the
// simulated device's handler before the sending call returns.
const auto& kHIDManagerBus = hidtest::Bus();

constexpr std::uint16_t kVendor = 0x1234;
constexpr std::uint16_t kProduct = 0x0023;

// The two 64s are the report size limits, read back in the first test as the maximum input and
// output report sizes.
hid::sim::DeviceProperties Props(std::uint32_t location, std::uint16_t product = kProduct) {
  return {kVendor, product, location, 64, 64};
}

// The caller owns the returned number and must release it, which manager() does by wrapping it in
// a CFPtr.
CFNumberRef Number(SInt32 v) { return CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &v); }

// Gives -1 when the device lacks the property, a value none of the tests expect. The number is
// borrowed from the device under the Get rule, so unlike the key it must not be put in an owning
// CFPtr.
SInt64 IntProperty(IOHIDDeviceRef device, const char* key) {
  cf::CFPtr<CFStringRef> k(CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8));
  auto n = static_cast<CFNumberRef>(IOHIDDeviceGetProperty(device, k.get()));
  SInt64 v = -1;
  if (n) CFNumberGetValue(n, kCFNumberSInt64Type, &v);
  return v;
}

// What one manager's callbacks saw.
struct HIDManagerSeen {
  std::vector<cf::CFPtr<IOHIDDeviceRef>> matched;
  std::vector<cf::CFPtr<IOHIDDeviceRef>> removed;
  // Sticky: the callbacks only OR into it, so one call on a wrong thread stays visible however
  // many correct ones follow.
  bool offMainThread = false;
  // Taken when the record is constructed, so a record has to be created on the thread that runs
  // the main loop.
  std::thread::id mainThread = std::this_thread::get_id();

  static void Match(void* context, IOReturn, void*, IOHIDDeviceRef device) {
    auto* seen = static_cast<HIDManagerSeen*>(context);
    seen->offMainThread |= std::this_thread::get_id() != seen->mainThread;
    // The added reference keeps the device usable after it is unplugged; tests still compare it
    // and try to open it then.
    seen->matched.push_back(cf::CFPtr<IOHIDDeviceRef>::retain(device));
  }
  static void Remove(void* context, IOReturn, void*, IOHIDDeviceRef device) {
    auto* seen = static_cast<HIDManagerSeen*>(context);
    seen->offMainThread |= std::this_thread::get_id() != seen->mainThread;
    seen->removed.push_back(cf::CFPtr<IOHIDDeviceRef>::retain(device));
  }
};

// The input reports one device's callback got.
struct Reports {
  std::vector<std::vector<std::uint8_t>> received;
  // Smaller than the 64-byte reports on purpose, so that a full report has to be cut on delivery.
  std::uint8_t buffer[8] = {};
  static void Input(void* context, IOReturn, void*, IOHIDReportType type, std::uint32_t, std::uint8_t* report,
                    CFIndex length) {
    if (type != kIOHIDReportTypeInput) return;
    // Copies the bytes, since one pump() can deliver several reports through the single buffer
    // before the test looks at them.
    static_cast<Reports*>(context)->received.emplace_back(report, report + length);
  }
};

class HIDManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { dispatch::RunMainLoopOnce(); }
  void TearDown() override {
    // Closing comes before pumping because the records the callbacks point to are locals of the
    // test body and are gone by now. A callback still pending is dropped by the close; pumping
    // first could run it on a dead record.
    for (auto& m : managers_) IOHIDManagerClose(m.get(), 0);
    pump();
  }

  // A manager of the remote's IDs on the main run loop.
  IOHIDManagerRef manager(HIDManagerSeen& seen, std::uint16_t product = kProduct) {
    IOHIDManagerRef m = IOHIDManagerCreate(kCFAllocatorDefault, 0);
    // The fixture takes over the reference from the Create call, so the pointer returned below is
    // borrowed and callers must not release it.
    managers_.emplace_back(m);
    EXPECT_EQ(IOHIDManagerOpen(m, 0), kIOReturnSuccess);
    cf::CFPtr<CFNumberRef> vid(Number(kVendor)), pid(Number(product));
    const void* keys[] = {CFSTR("VendorID"), CFSTR("ProductID")};
    const void* values[] = {vid.get(), pid.get()};
    // The type callbacks make the dictionary retain its keys and values, so vid and pid may drop
    // their own references when this function returns.
    cf::CFPtr<CFDictionaryRef> matching(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 2,
                                                           &kCFTypeDictionaryKeyCallBacks,
                                                           &kCFTypeDictionaryValueCallBacks));
    IOHIDManagerSetDeviceMatching(m, matching.get());
    IOHIDManagerRegisterDeviceMatchingCallback(m, &HIDManagerSeen::Match, &seen);
    IOHIDManagerRegisterDeviceRemovalCallback(m, &HIDManagerSeen::Remove, &seen);
    IOHIDManagerScheduleWithRunLoop(m, CFRunLoopGetMain(), kCFRunLoopDefaultMode);
    return m;
  }
  // The one device a new manager of the remote's IDs matches; null (and a
  // failure) when it matches another number.
  IOHIDDeviceRef onlyDevice(HIDManagerSeen& seen) {
    manager(seen);
    pump();
    // An ASSERT would not compile in a function that returns a value, so the failure is recorded
    // here and callers stop on the null pointer. The device returned is owned by seen.matched and
    // lives only as long as that reference.
    EXPECT_EQ(seen.matched.size(), 1u);
    return seen.matched.size() == 1 ? seen.matched[0].get() : nullptr;
  }
  static void pump() {
    // Ends after three idle passes in a row, as handling one event may queue another. Passes
    // returning 2, 0, 1, 0, 0, 0 take quiet through 0, 1, 0, 1, 2, 3, so the loop stops after the
    // sixth.
    for (int quiet = 0; quiet < 3;) quiet = dispatch::RunMainLoopOnce() > 0 ? 0 : quiet + 1;
  }
  static bool pumpUntil(const std::function<bool()>& done) { return dispatch::RunMainLoopUntil(done, 10000); }

  std::vector<cf::CFPtr<IOHIDManagerRef>> managers_;
};

TEST_F(HIDManagerTest, DevicesPresentWhenScheduledMatchOnTheRunLoopNeverInsideTheCall) {
  hid::sim::Device remote(Props(0x14200000), hid::sim::Reach::ProcessOnly);
  // Differs in product ID only from what the manager asks for, so the single match below shows
  // that the filter looks at the product too.
  hid::sim::Device other(Props(0x14300000, 0x0022), hid::sim::Reach::ProcessOnly);
  ASSERT_TRUE(remote.plug());
  ASSERT_TRUE(other.plug());

  HIDManagerSeen seen;
  manager(seen);
  EXPECT_TRUE(seen.matched.empty()) << "a callback ran inside the call that scheduled the manager";
  pump();
  ASSERT_EQ(seen.matched.size(), 1u);
  EXPECT_FALSE(seen.offMainThread);
  IOHIDDeviceRef device = seen.matched[0].get();
  EXPECT_EQ(IntProperty(device, kIOHIDVendorIDKey), kVendor);
  EXPECT_EQ(IntProperty(device, kIOHIDProductIDKey), kProduct);
  EXPECT_EQ(IntProperty(device, kIOHIDLocationIDKey), 0x14200000);
  EXPECT_EQ(IntProperty(device, kIOHIDMaxInputReportSizeKey), 64);
  EXPECT_EQ(IntProperty(device, kIOHIDMaxOutputReportSizeKey), 64);
  EXPECT_EQ(IOHIDDeviceGetProperty(device, CFSTR("Transport")), nullptr);

  // Devices that come later, and their removal, arrive the same way.
  hid::sim::Device later(Props(0x14400000), hid::sim::Reach::ProcessOnly);
  ASSERT_TRUE(later.plug());
  EXPECT_EQ(seen.matched.size(), 1u);
  pump();
  ASSERT_EQ(seen.matched.size(), 2u);
  later.unplug();
  EXPECT_TRUE(seen.removed.empty());
  pump();
  ASSERT_EQ(seen.removed.size(), 1u);
  // Removal hands over the same device object that matching did, so a client can find its own
  // record by pointer.
  EXPECT_EQ(seen.removed[0].get(), seen.matched[1].get());
  EXPECT_FALSE(seen.offMainThread);
}

TEST_F(HIDManagerTest, NothingMatchesBeforeTheMatchingIsSetAndNothingAfterTheManagerIsClosed) {
  hid::sim::Device remote(Props(0x14200000), hid::sim::Reach::ProcessOnly);
  ASSERT_TRUE(remote.plug());
  HIDManagerSeen seen;
  // Built by hand because manager() would set a matching at once. The fixture does not know this
  // manager, so the test closes it itself.
  cf::CFPtr<IOHIDManagerRef> m(IOHIDManagerCreate(kCFAllocatorDefault, 0));
  IOHIDManagerRegisterDeviceMatchingCallback(m.get(), &HIDManagerSeen::Match, &seen);
  IOHIDManagerScheduleWithRunLoop(m.get(), CFRunLoopGetMain(), kCFRunLoopDefaultMode);
  pump();
  EXPECT_TRUE(seen.matched.empty());
  IOHIDManagerSetDeviceMatching(m.get(), nullptr);  // every device
  // Closed before its callback ran: the callback is dropped.
  EXPECT_EQ(IOHIDManagerClose(m.get(), 0), kIOReturnSuccess);
  pump();
  EXPECT_TRUE(seen.matched.empty());
  hid::sim::Device later(Props(0x14400000), hid::sim::Reach::ProcessOnly);
  ASSERT_TRUE(later.plug());
  pump();
  EXPECT_TRUE(seen.matched.empty());
}

TEST_F(HIDManagerTest, InputReportsReachAnOpenDeviceCutToItsBufferAndNeverAfterItClosedOrLeft) {
  hid::sim::Device remote(Props(0x14200000), hid::sim::Reach::ProcessOnly);
  ASSERT_TRUE(remote.plug());
  HIDManagerSeen seen;
  IOHIDDeviceRef device = onlyDevice(seen);
  ASSERT_NE(device, nullptr);
  Reports reports;
  IOHIDDeviceRegisterInputReportCallback(device, reports.buffer, sizeof reports.buffer, &Reports::Input, &reports);

  std::vector<std::uint8_t> report(64);
  // Each byte is its index plus one, so the contents show which part was kept: the 8-byte buffer
  // must receive 1 to 8.
  for (std::size_t i = 0; i < report.size(); ++i) report[i] = static_cast<std::uint8_t>(i + 1);
  remote.sendInputReport(report.data(), report.size());  // not open yet: dropped
  pump();
  EXPECT_TRUE(reports.received.empty());

  ASSERT_EQ(IOHIDDeviceOpen(device, 0), kIOReturnSuccess);
  EXPECT_EQ(remote.openClientCount(), 1u);
  remote.sendInputReport(report.data(), report.size());
  EXPECT_TRUE(reports.received.empty()) << "delivered inside the sending call";
  // Shorter than the buffer, so it must arrive with its own length of 3 and no padding.
  remote.sendInputReport(report.data(), 3);
  pump();
  ASSERT_EQ(reports.received.size(), 2u);
  EXPECT_EQ(reports.received[0], std::vector<std::uint8_t>(report.begin(), report.begin() + 8));
  EXPECT_EQ(reports.received[1], std::vector<std::uint8_t>(report.begin(), report.begin() + 3));

  // Sent, then the device closed before the report was delivered.
  remote.sendInputReport(report.data(), report.size());
  EXPECT_EQ(IOHIDDeviceClose(device, 0), kIOReturnSuccess);
  pump();
  EXPECT_EQ(reports.received.size(), 2u);

  // Open again, sent, then removed before delivery.
  ASSERT_EQ(IOHIDDeviceOpen(device, 0), kIOReturnSuccess);
  remote.sendInputReport(report.data(), report.size());
  remote.unplug();
  pump();
  EXPECT_EQ(reports.received.size(), 2u);
  EXPECT_EQ(seen.removed.size(), 1u);
  // The device object is still valid through the reference in seen.matched, but its hardware is
  // gone and opening it again reports that.
  EXPECT_EQ(IOHIDDeviceOpen(device, 0), kIOReturnNoDevice);
}

TEST_F(HIDManagerTest, OutputReportsAreSynchronousFromAnyThreadAndRefusedWhenTheDeviceCannotTakeThem) {
  hid::sim::Device remote(Props(0x14200000), hid::sim::Reach::ProcessOnly);
  // Guards written, because one of the writes below is made from a second thread.
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> written;
  remote.setOutputHandler([&](IOHIDReportType type, std::uint32_t id, const std::uint8_t* p, std::size_t n) {
    std::lock_guard lock(mutex);
    if (type == kIOHIDReportTypeOutput && id == 0) written.emplace_back(p, p + n);
  });
  ASSERT_TRUE(remote.plug());
  HIDManagerSeen seen;
  IOHIDDeviceRef device = onlyDevice(seen);
  ASSERT_NE(device, nullptr);
  const std::uint8_t report[64] = {0, 1, 2, 3};

  EXPECT_EQ(IOHIDDeviceSetReport(device, kIOHIDReportTypeOutput, 0, report, 64), kIOReturnNotOpen);
  ASSERT_EQ(IOHIDDeviceOpen(device, 0), kIOReturnSuccess);
  EXPECT_EQ(IOHIDDeviceSetReport(device, kIOHIDReportTypeInput, 0, report, 64), kIOReturnBadArgument);
  // 256 is the first value that does not fit the one byte a report ID has.
  EXPECT_EQ(IOHIDDeviceSetReport(device, kIOHIDReportTypeOutput, 256, report, 64), kIOReturnBadArgument);
  EXPECT_EQ(IOHIDDeviceSetReport(device, kIOHIDReportTypeOutput, 0, nullptr, 64), kIOReturnBadArgument);
  EXPECT_EQ(IOHIDDeviceSetReport(device, kIOHIDReportTypeOutput, 0, report, 64), kIOReturnSuccess);
  // Starts as an error so that only the call's own result can turn it into success; the join makes
  // it safe to read afterwards.
  IOReturn fromThread = kIOReturnError;
  std::thread([&] { fromThread = IOHIDDeviceSetReport(device, kIOHIDReportTypeOutput, 0, report, 2); }).join();
  EXPECT_EQ(fromThread, kIOReturnSuccess);
  {
    // The inner scope releases the lock before the next IOHIDDeviceSetReport, as the output
    // handler takes the same mutex.
    std::lock_guard lock(mutex);
    ASSERT_EQ(written.size(), 2u);  // both arrived before their calls returned
    EXPECT_EQ(written[0], std::vector<std::uint8_t>(report, report + 64));
    EXPECT_EQ(written[1].size(), 2u);
  }
  ASSERT_EQ(IOHIDDeviceClose(device, 0), kIOReturnSuccess);
  // A device closed after use answers differently from one never opened, which gave
  // kIOReturnNotOpen above.
  EXPECT_EQ(IOHIDDeviceSetReport(device, kIOHIDReportTypeOutput, 0, report, 64), kIOReturnNoDevice);
  ASSERT_EQ(IOHIDDeviceOpen(device, 0), kIOReturnSuccess);
  remote.unplug();
  EXPECT_EQ(IOHIDDeviceSetReport(device, kIOHIDReportTypeOutput, 0, report, 64), kIOReturnNoDevice);
  std::lock_guard lock(mutex);
  // Still the two writes from before: neither refused call got through to the handler.
  EXPECT_EQ(written.size(), 2u);
}

TEST_F(HIDManagerTest, ASeizedDeviceRefusesEveryOtherOpenUntilItIsClosed) {
  hid::sim::Device card(Props(0x14200000, 0x0022), hid::sim::Reach::ProcessOnly);
  ASSERT_TRUE(card.plug());
  // Each manager supplies its own device object for the one card, so a and b act as two separate
  // clients.
  HIDManagerSeen first, second;
  manager(first, 0x0022);
  manager(second, 0x0022);
  pump();
  ASSERT_EQ(first.matched.size(), 1u);
  ASSERT_EQ(second.matched.size(), 1u);
  IOHIDDeviceRef a = first.matched[0].get();
  IOHIDDeviceRef b = second.matched[0].get();

  ASSERT_EQ(IOHIDDeviceOpen(a, kIOHIDOptionsTypeSeizeDevice), kIOReturnSuccess);
  EXPECT_EQ(IOHIDDeviceOpen(b, 0), kIOReturnExclusiveAccess);
  // Asking for exclusive use does not take the device from its present holder; the second seize is
  // refused like a plain open.
  EXPECT_EQ(IOHIDDeviceOpen(b, kIOHIDOptionsTypeSeizeDevice), kIOReturnExclusiveAccess);
  ASSERT_EQ(IOHIDDeviceClose(a, 0), kIOReturnSuccess);
  EXPECT_EQ(IOHIDDeviceOpen(b, 0), kIOReturnSuccess);
  EXPECT_EQ(IOHIDDeviceOpen(a, 0), kIOReturnSuccess);  // not seized: shared
  EXPECT_EQ(card.openClientCount(), 2u);
}

}  // namespace
