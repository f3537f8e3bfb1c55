// The driver link and command set against the simulated unit: a unit
// plugged into the registry is opened, configured, told settings, asked
// for its state, and its front-panel changes reach a receiver on the main
// run loop.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "../support/ClockWorker.h"
#include "FakeDriver.h"
#include "Kesto2TCommand.h"
#include "ZelnarIOKitUtility.h"
#include "dispatch/RunLoop.h"
#include "simulator/SimulatedUnit.h"

using namespace linktest;
using Prop = _MarivaneIO2DeviceProperty;

namespace {

// Drives a real command set against a simulated unit plugged into the registry and checks both
// ends: what the calls return, and what the unit recorded as settings, packets, method calls and
// misc requests. LinkedUnit builds that pair for each test, and the test opens the connection
// itself where it needs one. Traffic from the unit comes back through a Receiver, which must be
// registered first and gets its packets while the test runs the main loop. The unit can be told to
// fail a mapping or answer a method with an error, which is how the failure paths are reached.
class Receiver : public ZelnarTBTPacketReceiver {
 public:
  OSStatus packetFromHardwareArrived(const _Quorinth2DriverCommandPacket* packet) override {
    // Stored by value, so a test can look at the packet after the callback has returned.
    packets.push_back(*packet);
    return 0;
  }
  bool sawProperty(Prop property) const {
    for (const auto& p : packets) {
      if (p.deviceProperty == static_cast<UInt8>(property)) return true;
    }
    return false;
  }
  std::vector<_Quorinth2DriverCommandPacket> packets;
};

// A plugged simulated unit and a command set opened on its service.
struct LinkedUnit {
  // The order matters: the unit is plugged first, then its service handle is taken, and the
  // command set is built on that handle. The connection is left closed, since some tests work on
  // the service alone.
  explicit LinkedUnit(sim::UnitConfig config) : unit(std::make_unique<sim::SimulatedUnit>(config)) {
    unit->plug();
    service = HandleFor(unit->service());
    command = std::make_unique<Kesto2TCommand>(service);
  }
  // Undoes the constructor backwards: notifications stop and the command set goes before the
  // handle it was built on is released, and the unit is unplugged last. It runs
  // unregisterNotification also for tests that never registered a receiver.
  ~LinkedUnit() {
    if (command) {
      command->unregisterNotification();
      command.reset();
    }
    IOObjectRelease(service);
    unit->unplug();
  }
  std::unique_ptr<sim::SimulatedUnit> unit;
  // A reference this struct owns; the destructor gives it back with IOObjectRelease.
  io_service_t service = 0;
  std::unique_ptr<Kesto2TCommand> command;
};

sim::UnitConfig Config(std::uint64_t uid, int socket, int position) {
  sim::UnitConfig config;
  config.unitUID = uid;
  config.socketID = socket;
  config.chainPosition = position;
  config.driverVersion = {2, 1, 7};
  config.ringSize = 4096;
  return config;
}

TEST(SimulatedUnitLink, SettingsReachTheUnitAndItsStateComesBack) {
  LinkedUnit linked(Config(0xA1, 1, 0));
  Kesto2TCommand& command = *linked.command;
  ASSERT_TRUE(command.openConnection());

  // Registry readers of the service.
  SInt32 frames = 0;
  command.readRingBufferSize(&frames);
  EXPECT_EQ(frames, 4096);
  CFStringRef uid = nullptr;
  command.readDeviceUID(&uid);
  ASSERT_NE(uid, nullptr);
  CFRelease(uid);
  // The version packs one byte per part: {2, 1, 7} from Config gives 2 << 16 | 1 << 8 | 7, which
  // is 0x020107.
  EXPECT_EQ(command._getKextVersion(), 0x020107u);

  // Settings the unit keeps, byte for byte.
  ASSERT_TRUE(command.setPhantomPower(2, true));
  ASSERT_TRUE(command.setMixerChannelFaderLevel(1, 3, 0x0258));
  ASSERT_TRUE(command.setAnalogOutputTrim(4, 1, -10.0));
  // setting() takes the property and then the two indexes. The fader call names mixer 1 before
  // channel 3, but the unit files it under index 3, 1. Its value goes high byte first, 0x0258 as
  // 02 58, and the trim goes as a signed byte of tenths: -10.0 is -100, or 0x9C.
  EXPECT_EQ(linked.unit->setting(5, 2), (std::vector<std::uint8_t>{1}));
  EXPECT_EQ(linked.unit->setting(50, 3, 1), (std::vector<std::uint8_t>{0x02, 0x58}));
  EXPECT_EQ(linked.unit->setting(14, 4, 1), (std::vector<std::uint8_t>{0x9C}));

  // A property without a name never reaches the unit.
  std::size_t before = linked.unit->receivedPackets().size();
  EXPECT_FALSE(command.getPersistentProperty(static_cast<Prop>(9), 0, 0));
  EXPECT_EQ(linked.unit->receivedPackets().size(), before);

  // Get and get-all answers arrive as packets on the main run loop.
  Receiver receiver;
  ASSERT_TRUE(command.registerNotification(&receiver));
  ASSERT_TRUE(command.getPersistentProperty(Prop::IOModuleType, 0, 0));
  // The answer is not there when the get returns; running the main loop is what lets it arrive.
  ASSERT_TRUE(dispatch::RunMainLoopUntil([&] { return receiver.sawProperty(Prop::IOModuleType); }));
  ASSERT_TRUE(command.getAllPersistentProperties());
  // RequestAllComplete is the end mark of a get-all, so waiting for it covers the answers sent
  // ahead of it.
  ASSERT_TRUE(dispatch::RunMainLoopUntil([&] { return receiver.sawProperty(Prop::RequestAllComplete); }));
  const sim::Packet getAll = linked.unit->receivedPackets().back();
  EXPECT_EQ(getAll.type(), kCommandMessageGetAll);
  // From byte 9 on a get-all packet has to be zero up to its full size, so stale bytes in an
  // unfilled packet would show here.
  for (std::size_t i = 9; i < sim::Packet::kSize; ++i) EXPECT_EQ(getAll.bytes[i], 0) << "byte " << i;

  // A front-panel change is handed to the receiver whole.
  receiver.packets.clear();
  linked.unit->sendFrontPanelChange(18, 1, 0, {1});
  ASSERT_TRUE(dispatch::RunMainLoopUntil([&] { return !receiver.packets.empty(); }));
  EXPECT_EQ(receiver.packets[0].deviceProperty, 18);
  EXPECT_EQ(receiver.packets[0].index1, 1);
  EXPECT_EQ(receiver.packets[0].dataLength, 1);
  EXPECT_EQ(receiver.packets[0].data[0], 1);

  // A malformed message is dropped before it reaches the receiver.
  receiver.packets.clear();
  std::vector<std::uint8_t> shortBody(100, 0);
  linked.unit->sendRawMessage(shortBody.data(), shortBody.size());
  // A dropped message leaves nothing to wait for, so a good change is sent behind it as a marker.
  // Once property 19 has arrived, one more turn of the loop gives a stray packet its chance to
  // show up before the count is checked.
  linked.unit->sendFrontPanelChange(19, 1, 0, {1});
  ASSERT_TRUE(dispatch::RunMainLoopUntil([&] { return !receiver.packets.empty(); }));
  dispatch::RunMainLoopOnce();
  ASSERT_EQ(receiver.packets.size(), 1u);
  EXPECT_EQ(receiver.packets[0].deviceProperty, 19);

  // Requests in their block forms: an I2C read of 7 bytes asks for 8 and
  // copies 7; BAR0 with a count of 40 copies 33 registers.
  ASSERT_TRUE(command.openRemoteI2CConnection());
  std::uint8_t i2c[8];
  // The fill value marks bytes the read leaves alone: with 7 bytes asked for, i2c[7] must still be
  // 0xEE although the buffer has room for it.
  std::memset(i2c, 0xEE, sizeof i2c);
  ASSERT_TRUE(command.readDataFromRemoteI2C(i2c, 7));
  EXPECT_EQ(i2c[7], 0xEE);
  EXPECT_EQ(linked.unit->miscRequests().back().block, (std::vector<std::uint8_t>{1, 0, 0, 0, 7, 0, 0, 0}));
  ASSERT_TRUE(command.closeRemoteI2Connection());
  // Filled with ones so that untouched entries can be told apart: 33 registers take indexes 0 to
  // 32, and 33 to 39 must keep the fill.
  std::vector<UInt32> registers(40, 0xFFFFFFFFu);
  command.getBAR0Registers(registers.data(), 40);
  EXPECT_EQ(registers[1], 4096u);  // the ring size register
  for (std::size_t i = 33; i < 40; ++i) EXPECT_EQ(registers[i], 0xFFFFFFFFu) << "register " << i;

  ASSERT_TRUE(command.closeConnection());
}

TEST(SimulatedUnitLink, MemoryRegionsMapUnlessTheUnitFailsThem) {
  LinkedUnit linked(Config(0xA2, 1, 0));
  Kesto2TCommand& command = *linked.command;
  ASSERT_TRUE(command.openConnection());
  // Meters and time stamp are asked for read-only, the two audio buffers without that option.
  const std::pair<std::uint32_t, IOOptionBits> regions[] = {
      {kMemoryTypePlaybackBuffer, kIOMapAnywhere},
      {kMemoryTypeRecordBuffer, kIOMapAnywhere},
      {kMemoryTypeMeters, kIOMapAnywhere | kIOMapReadOnly},
      {kMemoryTypeTimeStamp, kIOMapAnywhere | kIOMapReadOnly},
  };
  // A mapping the unit cannot give is reported as a failure.
  linked.unit->failMapping(kMemoryTypeMeters, true);
  mach_vm_address_t failed = 0;
  // The size pointer is null here, so a caller that only wants the address may leave it out.
  EXPECT_FALSE(command.mapIOKitMemory(kMemoryTypeMeters, kIOMapAnywhere | kIOMapReadOnly, nullptr, &failed));
  EXPECT_EQ(failed, 0u);
  // Has to be lifted before the loop, which maps the meters region too.
  linked.unit->failMapping(kMemoryTypeMeters, false);

  for (const auto& [type, options] : regions) {
    SCOPED_TRACE(type);
    mach_vm_address_t address = 0;
    mach_vm_size_t size = 0;
    ASSERT_TRUE(command.mapIOKitMemory(type, options, &size, &address));
    EXPECT_NE(address, 0u);
    EXPECT_GT(size, 0u);
  }
  // Unmapping waits until the loop above is done, so the four regions are mapped side by side at
  // one point.
  for (const auto& [type, options] : regions) command.unmapIOKitMemory(type, 0);
}

TEST(SimulatedUnitLink, BusyAndFailingAnswersAreRetried) {
  // Lets the test measure pauses exactly, since real time passing on a slow machine would blur the
  // checks on elapsed time.
  dispatch::UseManualClock();
  LinkedUnit linked(Config(0xA3, 1, 0));
  Kesto2TCommand& command = *linked.command;
  ASSERT_TRUE(command.openConnection());
  // Drops what opening the connection recorded, so the call counts below belong to setIdentify
  // alone.
  linked.unit->clearRecords();

  // Busy three times: three pauses of 200 us on the process clock.
  linked.unit->injectMethodResult(kDriverMethodSendCommand, kIOReturnBusy, 3);
  std::uint64_t start = dispatch::HostTimeNanos();
  const bool result =
      clockworker::RunOnClock([&] { return command.setIdentify(true); }, 200'000, 200'000, 1000 * 200'000ull);
  EXPECT_TRUE(result);
  EXPECT_GE(dispatch::HostTimeNanos() - start, 600'000u);
  EXPECT_EQ(linked.unit->methodCalls().size(), 4u);
  EXPECT_EQ(linked.unit->setting(39), (std::vector<std::uint8_t>{1}));

  // Failing for good: 10000 calls, no pause, the failure comes back.
  linked.unit->clearRecords();
  // A count of -1 keeps the failure in place for every call, where the 3 above ran out by itself.
  linked.unit->injectMethodResult(kDriverMethodSendCommand, kIOReturnNotResponding, -1);
  start = dispatch::HostTimeNanos();
  EXPECT_FALSE(command.setIdentify(false));
  EXPECT_EQ(linked.unit->methodCalls().size(), 10000u);
  // The clock standing still shows that this error, unlike busy, is retried without waiting.
  EXPECT_EQ(dispatch::HostTimeNanos(), start);
  // Ends the standing failure before LinkedUnit tears the connection down.
  linked.unit->clearInjectedResults();
}

TEST(SimulatedUnitLink, UnitsAreOrderedByTheirPlaceOnTheChain) {
  // Two units share socket 1 at positions 0 and 1, and the third sits alone on socket 2, so both
  // the depth in a chain and the socket get compared.
  LinkedUnit first(Config(0xB1, 1, 0));
  LinkedUnit behindFirst(Config(0xB2, 1, 1));
  LinkedUnit otherSocket(Config(0xB3, 2, 0));
  io_registry_entry_t s1 = first.command->getIOThunderboltSwitchObject(false);
  io_registry_entry_t s1b = behindFirst.command->getIOThunderboltSwitchObject(false);
  io_registry_entry_t s2 = otherSocket.command->getIOThunderboltSwitchObject(false);
  ASSERT_NE(s1, 0u);
  ASSERT_NE(s1b, 0u);
  ASSERT_NE(s2, 0u);
  io_registry_entry_t expected = HandleFor(first.unit->thunderboltSwitch());
  EXPECT_EQ(s1, expected);
  IOObjectRelease(expected);

  // A switch is not further than itself, so the comparison is strict, as an ordering used for
  // sorting has to be.
  EXPECT_FALSE(Thunderbolt::isFurtherFromMac(s1, s1));
  EXPECT_TRUE(Thunderbolt::isFurtherFromMac(s1b, s1));   // daisy-chained behind it
  EXPECT_FALSE(Thunderbolt::isFurtherFromMac(s1, s1b));
  EXPECT_TRUE(Thunderbolt::isFurtherFromMac(s1, s2));    // same bus, lower "Socket ID"
  EXPECT_FALSE(Thunderbolt::isFurtherFromMac(s2, s1));

  SInt64 uid = 0;
  // The registry number is read as signed 64-bit and cast for the comparison; the bits stay the
  // same, so a large UID still matches.
  ASSERT_TRUE(ZelnarIOKitUtility::ReadCFNumberProperty(s1b, CFSTR("UID"), kCFNumberSInt64Type, &uid));
  EXPECT_EQ(behindFirst.command->getThunderboltUID(), static_cast<UInt64>(uid));
}

TEST(SimulatedUnitLink, AIMOfAServiceWithoutAUnitObject) {
  sim::UnitConfig config = Config(0xC1, 3, 0);
  config.revisionID = 70;
  config.aim = 1;
  LinkedUnit linked(config);
  // Asked with the service handle alone, before the connection is opened.
  EXPECT_EQ(Kesto2TCommand::MarivaneIO2AIMAndSneakyInfoForIOObject(linked.service), 1u);
  ASSERT_TRUE(linked.command->openConnection());
  EXPECT_EQ(linked.command->getCurrentAIM(), 1u);
  ASSERT_TRUE(linked.command->setSneaky(true));
  // The answer is 64 bits wide: the AIM sits in the low half and the sneaky flag is bit 32, so AIM
  // 1 with the flag set reads 0x100000001.
  EXPECT_EQ(Kesto2TCommand::MarivaneIO2AIMAndSneakyInfoForIOObject(linked.service), 1u | (1ull << 32));
}

}  // namespace
