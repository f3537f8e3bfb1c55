// A remote of marivane-remote-sim, another process, found through the
// simulated-device bus: it matches, its reports arrive on the main run loop
// and the output reports reach it.

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>
#include <vector>

#include "ZelnarSharedConstants.h"
#include "dispatch/RunLoop.h"
#include "hid/IOHIDLib.h"
#include "support/HIDTestBus.h"
#include "ui_services/ServicesTestSupport.h"

namespace {

// Checks the HID manager against a remote that lives in a child process. Text commands written to
// the child make it turn, click, plug or unplug; its input reports come back through callbacks on
// the main run loop, and output reports sent to the device show up in the child's printed output.
// The first test follows one remote from its first match to the child's exit. The second keeps one
// child running while manager after manager connects and leaves.
const auto& kBus = hidtest::Bus();

struct Seen {
  std::vector<cf::CFPtr<IOHIDDeviceRef>> matched;
  int removed = 0;
  std::vector<std::vector<std::uint8_t>> reports;
  bool offMainThread = false;
  std::thread::id mainThread = std::this_thread::get_id();
  std::uint8_t buffer[64] = {};
  static void Match(void* c, IOReturn, void*, IOHIDDeviceRef d) {
    // Retained so that the device pointer a test takes from here stays valid after the remote is
    // unplugged.
    static_cast<Seen*>(c)->matched.push_back(cf::CFPtr<IOHIDDeviceRef>::retain(d));
  }
  static void Remove(void* c, IOReturn, void*, IOHIDDeviceRef) { ++static_cast<Seen*>(c)->removed; }
  static void Input(void* c, IOReturn, void*, IOHIDReportType, std::uint32_t, std::uint8_t* r, CFIndex n) {
    auto* seen = static_cast<Seen*>(c);
    seen->offMainThread |= std::this_thread::get_id() != seen->mainThread;
    // The bytes are copied out, since all reports of a device arrive through the one registered
    // buffer.
    seen->reports.emplace_back(r, r + n);
  }
};

// Runs the main loop while waiting, without which no callback could make the condition true. The
// wait is bounded, so a child that never answers fails the test rather than hanging it.
bool PumpUntil(const std::function<bool()>& done) { return dispatch::RunMainLoopUntil(done, 20000); }

TEST(RemoteSimProcess, ItsRemoteMatchesAcrossProcessesAndItsReportsArriveOnTheMainRunLoop) {
  dispatch::RunMainLoopOnce();
  // Declared before the manager and so destroyed after it, also when an ASSERT returns early: the
  // manager's callbacks hold a raw pointer to this record.
  Seen seen;
  cf::CFPtr<IOHIDManagerRef> manager(IOHIDManagerCreate(kCFAllocatorDefault, 0));
  ASSERT_EQ(IOHIDManagerOpen(manager.get(), 0), kIOReturnSuccess);
  SInt32 vid = kZelnarUSBVendorID, pid = kZelnarRemoteProductID;
  cf::CFPtr<CFNumberRef> v(CFNumberCreate(nullptr, kCFNumberIntType, &vid)), p(CFNumberCreate(nullptr, kCFNumberIntType, &pid));
  const void* keys[] = {CFSTR("VendorID"), CFSTR("ProductID")};
  const void* values[] = {v.get(), p.get()};
  cf::CFPtr<CFDictionaryRef> matching(
      CFDictionaryCreate(nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  IOHIDManagerSetDeviceMatching(manager.get(), matching.get());
  IOHIDManagerRegisterDeviceMatchingCallback(manager.get(), &Seen::Match, &seen);
  IOHIDManagerRegisterDeviceRemovalCallback(manager.get(), &Seen::Remove, &seen);
  IOHIDManagerScheduleWithRunLoop(manager.get(), CFRunLoopGetMain(), kCFRunLoopDefaultMode);

  uitest::Child sim;
  // The child starts once the manager is scheduled, so the match comes from a device arriving, not
  // from one already present.
  ASSERT_TRUE(sim.start({REMOTE_SIM, "--location", "14900000"}));
  ASSERT_TRUE(PumpUntil([&] { return seen.matched.size() == 1; })) << sim.errors();
  IOHIDDeviceRef device = seen.matched[0].get();
  ASSERT_EQ(IOHIDDeviceOpen(device, 0), kIOReturnSuccess);
  IOHIDDeviceRegisterInputReportCallback(device, seen.buffer, sizeof seen.buffer, &Seen::Input, &seen);

  ASSERT_TRUE(sim.send("turn +1\nclick input\n"));
  // One report for the turn and two for the click, one with the key down and one with it up.
  ASSERT_TRUE(PumpUntil([&] { return seen.reports.size() == 3; }));
  EXPECT_FALSE(seen.offMainThread);
  for (const auto& r : seen.reports) EXPECT_EQ(r.size(), 64u);
  EXPECT_EQ(seen.reports[0][0], 0x01);
  EXPECT_EQ(seen.reports[1][9], 1);  // the key held
  EXPECT_EQ(seen.reports[2][9], 0);  // and let go

  std::uint8_t report[64] = {};
  report[13] = 0x7F;
  report[25] = 0x84;
  ASSERT_EQ(IOHIDDeviceSetReport(device, kIOHIDReportTypeOutput, 0, report, 64), kIOReturnSuccess);
  // The child prints the report in hex, so the thirteen zero bytes before index 13 are 26 digits
  // and the 7f is report[13].
  EXPECT_TRUE(sim.waitForOutput("report 1 00000000000000000000000000" "7f")) << sim.output();
  EXPECT_TRUE(sim.waitForOutput("leds: input 1 focused; HP muted")) << sim.output();

  ASSERT_TRUE(sim.send("unplug\n"));
  ASSERT_TRUE(PumpUntil([&] { return seen.removed == 1; }));
  ASSERT_TRUE(sim.send("plug\n"));
  // The remote plugged in again is a new match, added behind the first entry, which stays in the
  // list after its removal.
  ASSERT_TRUE(PumpUntil([&] { return seen.matched.size() == 2; }));
  EXPECT_EQ(sim.wait(), 0);  // standard input closed: it ends
  // The remote was still plugged in when the child ended, so the exit itself has to count as the
  // second removal.
  ASSERT_TRUE(PumpUntil([&] { return seen.removed == 2; }));
  IOHIDManagerClose(manager.get(), 0);
}

// The manager that opened the remote goes away while the remote sends: the
// remote's writes to the closed connection are errors it handles, never a
// SIGPIPE that ends it; it keeps taking commands and ends normally.
TEST(RemoteSimProcess, ItOutlivesAManagerThatGoesAwayWhileItSends) {
  dispatch::RunMainLoopOnce();
  uitest::Child sim;
  ASSERT_TRUE(sim.start({REMOTE_SIM, "--location", "14a00000"}));
  // The same child serves every round, so a match in a later round shows that it survived the
  // previous manager's departure.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // A fresh record each round makes the counts start at zero. It precedes the manager so that it
    // outlives it.
    Seen seen;
    cf::CFPtr<IOHIDManagerRef> manager(IOHIDManagerCreate(kCFAllocatorDefault, 0));
    ASSERT_EQ(IOHIDManagerOpen(manager.get(), 0), kIOReturnSuccess);
    SInt32 vid = kZelnarUSBVendorID, pid = kZelnarRemoteProductID;
    cf::CFPtr<CFNumberRef> v(CFNumberCreate(nullptr, kCFNumberIntType, &vid)),
        p(CFNumberCreate(nullptr, kCFNumberIntType, &pid));
    const void* keys[] = {CFSTR("VendorID"), CFSTR("ProductID")};
    const void* values[] = {v.get(), p.get()};
    cf::CFPtr<CFDictionaryRef> matching(CFDictionaryCreate(nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                                                           &kCFTypeDictionaryValueCallBacks));
    IOHIDManagerSetDeviceMatching(manager.get(), matching.get());
    IOHIDManagerRegisterDeviceMatchingCallback(manager.get(), &Seen::Match, &seen);
    IOHIDManagerScheduleWithRunLoop(manager.get(), CFRunLoopGetMain(), kCFRunLoopDefaultMode);
    ASSERT_TRUE(PumpUntil([&] { return seen.matched.size() == 1; })) << sim.errors();
    IOHIDDeviceRef device = seen.matched[0].get();
    ASSERT_EQ(IOHIDDeviceOpen(device, 0), kIOReturnSuccess);
    IOHIDDeviceRegisterInputReportCallback(device, seen.buffer, sizeof seen.buffer, &Seen::Input, &seen);
    ASSERT_TRUE(sim.send("turn +1\n"));
    // Waits for one report to show that the connection is carrying data before it is broken.
    ASSERT_TRUE(PumpUntil([&] { return !seen.reports.empty(); }));
    // A burst, and the manager leaves in the middle of it.
    ASSERT_TRUE(sim.send("turn +200 0\n"));
    IOHIDDeviceClose(device, 0);
    IOHIDManagerClose(manager.get(), 0);
    // Drops the last reference this test holds on the device, so the device pointer must not be
    // used from here on. Releasing the manager follows, and the loop is not run in between.
    seen.matched.clear();
    manager = {};
    // More input for a child whose reader has just gone, so that it also sends after the
    // connection is closed, not only during the burst.
    ASSERT_TRUE(sim.send("turn -200 0\nclick knob\n"));
  }
  EXPECT_EQ(sim.wait(), 0) << sim.errors();  // standard input closed: it ends, by itself
}

}  // namespace
