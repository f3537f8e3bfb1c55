// Registry readers, the Thunderbolt switch above a unit, chain order by
// bus and "Socket ID", and the texts of IOKit status codes.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "FakeDriver.h"
#include "ZelnarIOKitUtility.h"
#include "ZelnarTBTCommand.h"

using namespace linktest;

namespace {

// Two controllers. Controller 1 has two top-level ports (sockets 1 and 2),
// each with a host switch on bus 2; unit switches hang below them, one
// daisy-chained behind another. Controller 2 has a host switch on bus 5.
class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c1 = MakeController("c1");
    auto p1 = MakePort(c1, "1", "1");
    // The host switches' UIDs end in the bus number the tests expect: 0x7002 and 0x8002 in 2,
    // 0x9005 in 5.
    auto host1 = MakeSwitch(p1, 0x7002, "0");
    // Lower ports on this controller carry other socket IDs than the top one, so a search that
    // stops too early gives a wrong port.
    auto p1down = MakePort(host1, "7", "3");
    unitA = MakeSwitch(p1down, 0xA1, "0");
    auto aDown = MakePort(unitA, "9", "2");
    unitB = MakeSwitch(aDown, 0xB1, "0");  // behind unit A

    auto p2 = MakePort(c1, "2", "2");
    auto host2 = MakeSwitch(p2, 0x8002, "0");
    auto p2down = MakePort(host2, "4", "3");
    unitC = MakeSwitch(p2down, 0xC1, "0");

    c2 = MakeController("c2");
    auto q1 = MakePort(c2, "1", "1");
    auto host3 = MakeSwitch(q1, 0x9005, "0");
    auto q1down = MakePort(host3, "1", "3");
    unitD = MakeSwitch(q1down, 0xD1, "0");

    // Taken once the tree stands, because HandleFor looks entries up by path. Each handle is
    // released in TearDown.
    a = HandleFor(unitA);
    b = HandleFor(unitB);
    c = HandleFor(unitC);
    d = HandleFor(unitD);
  }
  void TearDown() override {
    for (io_object_t h : {a, b, c, d}) IOObjectRelease(h);
    iokit::Terminate(c1);
    iokit::Terminate(c2);
  }

  iokit::EntryPtr c1, c2, unitA, unitB, unitC, unitD;
  io_registry_entry_t a = 0, b = 0, c = 0, d = 0;
};

// From unit B the way up passes sockets 9 and 7 before it reaches the top-level port with socket
// 1, and unit A's switch before the host switch on bus 2. The answer is therefore port 1, bus 2.
TEST_F(ChainTest, PortAndBusAreThoseOfTheTopmostPortAndSwitch) {
  int port = -1, bus = -1;
  ASSERT_TRUE(Thunderbolt::MacPortAndBusNumberForIOThunderboltSwitch(b, &port, &bus));
  EXPECT_EQ(port, 1);
  EXPECT_EQ(bus, 2);
  ASSERT_TRUE(Thunderbolt::MacPortAndBusNumberForIOThunderboltSwitch(d, &port, &bus));
  EXPECT_EQ(port, 1);
  EXPECT_EQ(bus, 5);

  io_registry_entry_t controller = HandleFor(c1);
  // Set back to -1 so that the checks below show a failed lookup leaves both outputs alone.
  port = bus = -1;
  EXPECT_FALSE(Thunderbolt::MacPortAndBusNumberForIOThunderboltSwitch(controller, &port, &bus));
  EXPECT_FALSE(Thunderbolt::MacPortAndBusNumberForIOThunderboltSwitch(0, &port, &bus));
  EXPECT_EQ(port, -1);
  EXPECT_EQ(bus, -1);
  IOObjectRelease(controller);
}

// The order has three levels. A higher bus is further: D on bus 5 beats A on bus 2, though both
// are on socket 1. On the same bus the lower socket is further, so A on socket 1 beats C on socket
// 2. With both equal, the switch downstream is further, as B is behind A. A missing switch is
// never further.
TEST_F(ChainTest, FurtherFromTheComputer) {
  struct Row {
    const char* what;
    io_registry_entry_t x, y;
    bool further;
  };
  const Row rows[] = {
      {"a switch and itself", a, a, false},
      {"no first switch", 0, a, false},
      {"no second switch", a, 0, false},
      {"upstream of the other", a, b, false},
      {"downstream of the other", b, a, true},
      {"same bus, lower socket", a, c, true},
      {"same bus, higher socket", c, a, false},
      {"same bus, lower socket, daisy-chained", b, c, true},
      {"lower bus than the other", a, d, false},
      {"higher bus than the other", d, a, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(Thunderbolt::isFurtherFromMac(row.x, row.y), row.further);
    // The exact opposite, so a switch counts as closer than itself, and a missing switch also
    // gives true.
    EXPECT_EQ(Thunderbolt::isCloserToMac(row.x, row.y), !row.further);
  }
}

TEST_F(ChainTest, RegistrySearches) {
  io_registry_entry_t found = ZelnarIOKitUtility::EntryFromPath(unitB->path().c_str(), "IOThunderboltSwitch",
                                                                kIOServicePlane);
  // Equal handles mean the same entry, but the lookup's reference is a separate one and is
  // released on its own; b stays valid for TearDown.
  EXPECT_EQ(found, b);
  IOObjectRelease(found);
  // The same path in upper case must find nothing: the match is case-sensitive.
  std::string upper = unitB->path();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(ZelnarIOKitUtility::EntryFromPath(upper.c_str(), "IOThunderboltSwitch", kIOServicePlane), 0u);
  // The path is right but the entry is a switch, so asking for a port gives 0.
  EXPECT_EQ(ZelnarIOKitUtility::EntryFromPath(unitB->path().c_str(), "IOThunderboltPort", kIOServicePlane), 0u);
  EXPECT_EQ(ZelnarIOKitUtility::EntryFromPath(nullptr, "IOThunderboltSwitch", kIOServicePlane), 0u);

  // The first argument is the ancestor and the second the entry searched for below it; swapped,
  // the answer is false.
  EXPECT_TRUE(ZelnarIOKitUtility::isInChildTreeOf(a, b, kIOServicePlane));
  EXPECT_FALSE(ZelnarIOKitUtility::isInChildTreeOf(b, a, kIOServicePlane));
  EXPECT_FALSE(ZelnarIOKitUtility::isInChildTreeOf(a, c, kIOServicePlane));
  EXPECT_FALSE(ZelnarIOKitUtility::isInChildTreeOf(a, b, nullptr));
}

TEST_F(ChainTest, SwitchAboveAUnitIsFoundByItsThunderboltPathAndCached) {
  // The unit's driver service sits below switch B; its PCI parent carries
  // the path.
  auto port = MakePort(unitB, "", "5");
  FakeUnit unit(port, "0");
  // The path runs on past the switch with "/pci@0", so the lookup has to get back from there to
  // switch B's own entry.
  unit.pci->setStringProperty("Thunderbolt Path", unitB->path() + "/pci@0");
  // Declared after the unit, so it is destroyed first, while the unit's handle is still held.
  ZelnarTBTCommand command(unit.handle);

  EXPECT_EQ(command.getIOThunderboltSwitchObject(false), b);
  EXPECT_EQ(command.getThunderboltUID(), 0xB1u);

  // Cached: the registry is not read again unless asked.
  unit.pci->setProperty(CFSTR("Thunderbolt Path"), nullptr);
  EXPECT_EQ(command.getIOThunderboltSwitchObject(false), b);
  // A forced read that finds no path answers 0 and does not fall back on the switch found before.
  EXPECT_EQ(command.getIOThunderboltSwitchObject(true), 0u);

  // A path without "/" names no switch.
  unit.service->setStringProperty("Thunderbolt Path", "nothing");
  EXPECT_EQ(command.getIOThunderboltSwitchObject(true), 0u);
}

TEST(RegistryReaders, PropertiesOfTheirKindOnly) {
  auto controller = MakeController("rr");
  FakeUnit unit(controller, "1");
  unit.service->setNumberProperty("Buffer Frame Size", 4096);
  unit.service->setStringProperty("Device UID", "MIO2-0042");
  // Wider than 32 bits, so a reader that cut the value short would be noticed.
  unit.service->setNumberProperty("Big", 0x123456789All);

  ZelnarTBTCommand command(unit.handle);
  // Starts at a value other than the stored 4096, so the check proves that the reader wrote it.
  SInt32 frames = 8192;
  command.readRingBufferSize(&frames);
  EXPECT_EQ(frames, 4096);
  CFStringRef uid = nullptr;
  command.readDeviceUID(&uid);
  ASSERT_NE(uid, nullptr);
  char text[64];
  ASSERT_TRUE(CFStringGetCString(uid, text, sizeof text, kCFStringEncodingUTF8));
  EXPECT_STREQ(text, "MIO2-0042");
  // The reader hands over a reference that the caller must release.
  CFRelease(uid);

  // Absent or of another kind: outputs untouched.
  unit.service->setStringProperty("Buffer Frame Size", "4096");
  unit.service->setNumberProperty("Device UID", 7);
  frames = 8192;
  uid = nullptr;
  command.readRingBufferSize(&frames);
  command.readDeviceUID(&uid);
  EXPECT_EQ(frames, 8192);
  EXPECT_EQ(uid, nullptr);

  SInt64 big = 0;
  EXPECT_TRUE(ZelnarIOKitUtility::ReadCFNumberProperty(unit.handle, CFSTR("Big"), kCFNumberSInt64Type, &big));
  EXPECT_EQ(big, 0x123456789All);
  EXPECT_FALSE(ZelnarIOKitUtility::ReadCFNumberProperty(unit.handle, CFSTR("Missing"), kCFNumberSInt64Type, &big));
  EXPECT_FALSE(ZelnarIOKitUtility::ReadCFNumberProperty(0, CFSTR("Big"), kCFNumberSInt64Type, &big));

  io_registry_entry_t pci = HandleFor(unit.pci);
  UInt32 revision = 0;
  EXPECT_TRUE(ZelnarIOKitUtility::ReadCFDataUInt32(pci, CFSTR("revision-id"), &revision));
  // 70 is FakeUnit's default revision, stored there as four bytes in host order.
  EXPECT_EQ(revision, 70u);
  EXPECT_FALSE(ZelnarIOKitUtility::ReadCFDataUInt32(pci, CFSTR("revision-id"), nullptr));
  // "Device UID" is a number by now, not data, so it is refused.
  EXPECT_FALSE(ZelnarIOKitUtility::ReadCFDataUInt32(unit.handle, CFSTR("Device UID"), &revision));
  CFStringRef s = nullptr;
  EXPECT_FALSE(ZelnarIOKitUtility::CreateCFStringProperty(unit.handle, CFSTR("Big"), &s));
  EXPECT_FALSE(ZelnarIOKitUtility::CreateCFStringProperty(unit.handle, nullptr, &s));
  EXPECT_EQ(s, nullptr);
  IOObjectRelease(pci);
  // The unit is destroyed only when the test returns, so its destructor runs after the controller
  // above it has been terminated.
  iokit::Terminate(controller);
}

// A code splits into 6 bits of system, 12 of subsystem and 14 of code. 0xE00042EF gives 0xE00042EF
// >> 26 = 0x38, then (0xE00042EF >> 14) & 0xFFF = 1, and 0xE00042EF & 0x3FFF = 0x2EF. The three
// field lines come first, and a name line follows for each part that is known.
TEST(IOReturnText, FieldsAndKnownNames) {
  struct Row {
    UInt32 code;
    const char* text;
  };
  const Row rows[] = {
      {0xE00002D5u, "System\t: 0x38\nSub\t: 0x0\nCode\t: 0x2d5\nsys_iokit error\nsub_iokit_common\nkIOReturnBusy\n"},
      {0xE00002BCu, "System\t: 0x38\nSub\t: 0x0\nCode\t: 0x2bc\nsys_iokit error\nsub_iokit_common\nkIOReturnError\n"},
      {0xE3FF8001u,
       "System\t: 0x38\nSub\t: 0xffe\nCode\t: 0x1\nsys_iokit error\nsub_iokit_vendor_specific\nkIOReturnInvalid\n"},
      {0xE00042EFu, "System\t: 0x38\nSub\t: 0x1\nCode\t: 0x2ef\nsys_iokit error\nsub_iokit_usb\nkIOReturnIsoTooNew\n"},
      // Unknown system, subsystem and code: the three field lines only.
      {0x2000C2CAu, "System\t: 0x8\nSub\t: 0x3\nCode\t: 0x2ca\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    char buffer[512];
    IOReturnSnprintUtil(row.code, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, row.text);

    // The printing variant must give the same text as the buffer variant, so its output is
    // captured and held against the same row.
    testing::internal::CaptureStdout();
    IOReturnPrintUtil(row.code);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), row.text);
  }
}

TEST(IOReturnText, ZeroWritesNothingAndAShortBufferStaysTerminated) {
  char buffer[16];
  std::memset(buffer, 'x', sizeof buffer);
  IOReturnSnprintUtil(0, buffer, sizeof buffer);
  // Every byte is still 'x', so not even a terminator was written for code 0.
  for (char ch : buffer) EXPECT_EQ(ch, 'x');

  testing::internal::CaptureStdout();
  IOReturnPrintUtil(0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  IOReturnSnprintUtil(0xE00002D5u, buffer, sizeof buffer);
  // The buffer is still full of 'x', so a length below 16 proves that a terminator was written.
  EXPECT_LT(std::strlen(buffer), 16u);
  // Compares only as much as was kept, so the test asks for a true prefix of the full text and not
  // for an exact cut.
  EXPECT_EQ(std::string(buffer), std::string("System\t: 0x38\nSub\t: 0x0\nCode\t: 0x2d5\n").substr(0, std::strlen(buffer)));
}

}  // namespace
