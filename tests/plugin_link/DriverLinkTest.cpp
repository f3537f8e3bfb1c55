// The driver link: connection, the retry rule on the process clock,
// miscellaneous requests in their block forms, memory maps, notifications
// on the main run loop and the AIM queries.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "../support/ClockWorker.h"
#include "CommandFixture.h"
#include "FakeDriver.h"
#include "Kesto2TCommand.h"
#include "dispatch/Clock.h"
#include "dispatch/RunLoop.h"

using namespace linktest;
using Prop = _MarivaneIO2DeviceProperty;

namespace {

// Reads in the machine's own byte order. Copying avoids an unaligned access at an arbitrary
// offset. There is no bounds check: the caller must know that at + 4 bytes exist, which is why the
// tests check the block's size first.
std::uint32_t U32At(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// Leaves the link closed, unlike the fixture of the command set tests, since some tests here are
// about the closed state or count the open call itself.
class DriverLinkTest : public CommandOnFakeUnit {
 protected:
  DriverLinkTest() : CommandOnFakeUnit("dl") {}
};

TEST_F(DriverLinkTest, ConnectionOpensOnceAndClosesWithTheCloseMethod) {
  // Closed: start and stop report success without calling; packets fail.
  EXPECT_TRUE(command->startHardware(24));
  EXPECT_TRUE(command->stopHardware());
  EXPECT_FALSE(command->setIdentify(true));
  // The raw call reports an error on a closed link. The success of start and stop above is
  // therefore decided before a call is made.
  EXPECT_EQ(command->_callMethod(kDriverMethodStopHardware, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr,
                                 nullptr),
            kIOReturnError);
  // Closing what is not open gives false, so true means that this very call closed the link.
  EXPECT_FALSE(command->closeConnection());
  EXPECT_EQ(unit->driver->callCount(), 0u);

  ASSERT_TRUE(command->openConnection());
  io_connect_t connection = command->connection();
  EXPECT_NE(connection, 0u);
  // A second open is refused and keeps the first connection; replacing it would leave the old one
  // without an owner.
  EXPECT_FALSE(command->openConnection());
  EXPECT_EQ(command->connection(), connection);

  ASSERT_TRUE(command->startHardware(24));
  ASSERT_TRUE(command->stopHardware());
  ASSERT_TRUE(command->closeConnection());
  EXPECT_EQ(command->connection(), 0u);

  auto calls = unit->driver->takeCalls();
  // Four calls in all: neither the closed link at the start nor the second open reached the
  // driver.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].selector, kDriverMethodOpen);
  EXPECT_EQ(calls[1].selector, kDriverMethodStartHardware);
  ASSERT_EQ(calls[1].input.size(), 4u);
  EXPECT_EQ(U32At(calls[1].input, 0), 24u);
  EXPECT_EQ(calls[2].selector, kDriverMethodStopHardware);
  EXPECT_EQ(calls[3].selector, kDriverMethodClose);
}

// A unit that leaves closes its link on the plug-in's queue while packets
// from it still use the link on the main loop: each call sees the link open
// or closed, never half-closed, and the close happens once.
TEST_F(DriverLinkTest, ALinkClosedOnOneThreadWhileAnotherCallsIsClosedOnce) {
  ASSERT_TRUE(command->openConnection());
  // Set after the first call has returned, so the close below meets a thread that is already at
  // work and not one still starting up.
  std::atomic<bool> started{false};
  std::atomic<bool> stop{false};
  std::thread caller([&] {
    while (!stop.load()) {
      // The result is ignored, because the link may be open or already closed at this moment.
      command->startHardware(24);
      started = true;
    }
  });
  while (!started.load()) std::this_thread::yield();
  const bool closedHere = command->closeConnection();
  const bool closedAgain = command->closeConnection();
  // The thread is stopped only after both closes, so it keeps calling across the moment of closing
  // and afterwards on the closed link.
  stop = true;
  caller.join();
  EXPECT_TRUE(closedHere);
  EXPECT_FALSE(closedAgain);
  EXPECT_EQ(command->connection(), 0u);
  // True again without a call, the answer of a closed link.
  EXPECT_TRUE(command->startHardware(24));
}

TEST_F(DriverLinkTest, OpenStaysOpenWhenTheOpenMethodFails) {
  // As many failures as the retry rule allows calls, so no later attempt can succeed.
  unit->driver->scriptedResults.assign(10000, kIOReturnNotReady);
  EXPECT_FALSE(command->openConnection());
  // The result is false but the connection exists. A caller must not take a failed open to mean
  // that there is nothing left to close.
  EXPECT_NE(command->connection(), 0u);
  EXPECT_EQ(unit->driver->takeCalls().size(), 10000u);
}

TEST_F(DriverLinkTest, OpeningWithoutAServiceFails) {
  // Handle 0 stands for no service, so there is nothing to connect to and no connection may be
  // left behind.
  Kesto2TCommand none(0);
  EXPECT_FALSE(none.openConnection());
  EXPECT_EQ(none.connection(), 0u);
}

TEST_F(DriverLinkTest, BusyAnswersPause200MicrosecondsOnTheProcessClock) {
  // On the manual clock time moves only when the test moves it, so the pauses can be measured
  // without waiting for them.
  dispatch::UseManualClock();
  open();
  // Once these three answers are used up, the driver goes back to its standing answer, a success.
  unit->driver->scriptedResults = {kIOReturnBusy, kIOReturnBusy, kIOReturnBusy};
  // The sender sleeps on the manual clock after each busy answer; move the
  // clock each time it sleeps until it is through.
  const bool result =
      clockworker::RunOnClock([&] { return command->setIdentify(true); }, 200'000, 200'000, 1000 * 200'000ull);
  ASSERT_TRUE(result);
  auto calls = unit->driver->takeCalls();
  // Three busy answers and the success that ends the retries.
  ASSERT_EQ(calls.size(), 4u);
  for (std::size_t i = 1; i < calls.size(); ++i) {
    // Host times are in nanoseconds, so 200'000 is 200 microseconds. A longer gap is allowed
    // because the clock moves in steps.
    EXPECT_GE(calls[i].hostTime - calls[i - 1].hostTime, 200'000u) << "call " << i;
    EXPECT_EQ(calls[i].input, calls[0].input);  // the same packet each time
  }
}

TEST_F(DriverLinkTest, AnyFailureIsRetriedWithoutPauseUpToTenThousandCalls) {
  dispatch::UseManualClock();
  open();
  // Other failures are retried at once; the last status comes back.
  unit->driver->persistentResult = kIOReturnNotResponding;
  std::uint64_t before = dispatch::HostTimeNanos();
  // Nobody moves the manual clock during this call, so it can come back only if the retries do not
  // sleep.
  EXPECT_EQ(command->_callMethod(kDriverMethodStopHardware, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr,
                                 nullptr),
            kIOReturnNotResponding);
  // The limit counts calls, not repeats: the first attempt is one of the 10000.
  EXPECT_EQ(unit->driver->takeCalls().size(), 10000u);
  EXPECT_EQ(dispatch::HostTimeNanos(), before);
  EXPECT_FALSE(command->setPhantomPower(1, true));
  EXPECT_EQ(unit->driver->takeCalls().size(), 10000u);

  // A mixed run stops at the first success.
  unit->driver->persistentResult = kIOReturnSuccess;
  // The fourth answer must stay unused: it would show up as a fourth call if the loop went on
  // after a success.
  unit->driver->scriptedResults = {kIOReturnError, kIOReturnNoDevice, kIOReturnSuccess, kIOReturnError};
  EXPECT_TRUE(command->setPhantomPower(1, true));
  EXPECT_EQ(unit->driver->takeCalls().size(), 3u);
}

TEST_F(DriverLinkTest, MiscellaneousRequestsUseTheirBlockForms) {
  open();
  FakeDriver& driver = *unit->driver;
  // Eight different bytes, so the copy shows exactly which of them arrived.
  driver.reply = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};

  // Form I: a read of 7 bytes asks the driver for 8 and copies 7.
  std::uint8_t i2c[8];
  // The filler shows whether the caller's eighth byte is written to.
  std::memset(i2c, 0xEE, sizeof i2c);
  ASSERT_TRUE(command->readDataFromRemoteI2C(i2c, 7));
  auto calls = driver.takeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].selector, kDriverMethodMiscRequest);
  ASSERT_EQ(calls[0].input.size(), 8u);
  EXPECT_EQ(U32At(calls[0].input, 0), 1u);
  // The block carries the 7 the caller asked for, while the room for the reply is rounded up to 8.
  EXPECT_EQ(U32At(calls[0].input, 4), 7u);
  EXPECT_EQ(calls[0].outputCapacity, 8u);
  EXPECT_EQ(std::vector<std::uint8_t>(i2c, i2c + 8),
            (std::vector<std::uint8_t>{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xEE}));

  // Form W: 8 bytes then the data, padded to a multiple of 4.
  dispatch::UseManualClock();
  // Five bytes, so that the padding shows: 8 + 5 = 13, rounded up to 16.
  const std::uint8_t bytes[5] = {1, 2, 3, 4, 5};
  const bool writeOk = clockworker::RunOnClock([&] { return command->writeDataToRemoteI2C(bytes, 5); }, 28'000'000,
                                               1'000'000, 100 * 28'000'000ull);
  ASSERT_TRUE(writeOk);
  calls = driver.takeCalls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].input.size(), 16u);
  EXPECT_EQ(U32At(calls[0].input, 0), 2u);
  // The length is that of the data without the padding, so the receiver can tell data from filler.
  EXPECT_EQ(U32At(calls[0].input, 4), 5u);
  EXPECT_EQ(std::vector<std::uint8_t>(calls[0].input.begin() + 8, calls[0].input.begin() + 13),
            std::vector<std::uint8_t>(bytes, bytes + 5));

  // Form S: the single byte zero-extended; any other length fails unsent.
  ASSERT_TRUE(command->enableTimeStamp(true));
  ASSERT_TRUE(command->setSneaky(false));
  calls = driver.takeCalls();
  ASSERT_EQ(calls.size(), 2u);
  // Request 6 as four bytes, then the flag widened to four bytes with the low byte first.
  EXPECT_EQ(calls[0].input, (std::vector<std::uint8_t>{6, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(calls[1].input, (std::vector<std::uint8_t>{7, 0, 0, 0, 0, 0, 0, 0}));
  std::uint8_t two[2] = {1, 1};
  // The first refusal is for the length of 2. The second has the right length, so it is the
  // request number 16 that is turned down.
  EXPECT_FALSE(command->_sendMiscellaneousIOKitCommand(kMiscRequestEnableTimeStamp, two, 2));
  EXPECT_FALSE(command->_sendMiscellaneousIOKitCommand(16, two, 1));
  EXPECT_EQ(driver.callCount(), 0u);

  // Form V and the driver version.
  driver.reply = {2, 5, 9, 0};
  // The first byte of the reply becomes the highest: 2, 5 and 9 give 0x020509.
  EXPECT_EQ(command->_getKextVersion(), 0x020509u);
  calls = driver.takeCalls();
  ASSERT_EQ(calls.size(), 1u);
  // This form sends the request number alone, without a length after it.
  EXPECT_EQ(calls[0].input, (std::vector<std::uint8_t>{8, 0, 0, 0}));
  EXPECT_EQ(calls[0].outputCapacity, 4u);

  // Form R: bootloader status, over/underflow bits.
  driver.reply = {2, 0, 0, 0};
  UInt32 status = 0;
  EXPECT_TRUE(command->readPSOCBootloaderStatus(&status));
  EXPECT_EQ(status, 2u);
  driver.reply = {0x2, 0, 0, 0};
  // Both start as the opposite of what is expected, so the check fails if either is left
  // unwritten. The reply 0x2 has bit 1 set, which is the overflow.
  bool overflow = false, underflow = true;
  command->_getOverUnderFlow(&overflow, &underflow);
  EXPECT_TRUE(overflow);
  EXPECT_FALSE(underflow);
  calls = driver.takeCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].input, (std::vector<std::uint8_t>{3, 0, 0, 0, 4, 0, 0, 0}));
  EXPECT_EQ(calls[1].input, (std::vector<std::uint8_t>{11, 0, 0, 0, 4, 0, 0, 0}));

  // Failures: the version reads 0, the flags stay as they were.
  driver.persistentResult = kIOReturnError;
  EXPECT_EQ(command->_getKextVersion(), 0u);
  // Both true beforehand: clearing them on a failure would show. A caller therefore has to give
  // them a value first.
  overflow = true;
  underflow = true;
  command->_getOverUnderFlow(&overflow, &underflow);
  EXPECT_TRUE(overflow);
  EXPECT_TRUE(underflow);
}

TEST_F(DriverLinkTest, BAR0CopiesAtMost33Registers) {
  open();
  // 33 registers of 4 bytes make 132 bytes.
  std::vector<std::uint8_t> registers(132);
  for (std::size_t i = 0; i < registers.size(); ++i) registers[i] = static_cast<std::uint8_t>(i + 1);
  unit->driver->reply = registers;

  // Room for 40, seven more than are copied. The filler makes a write behind the 33rd register
  // visible.
  std::vector<UInt32> out(40, 0xFFFFFFFFu);
  command->getBAR0Registers(out.data(), 40);
  auto calls = unit->driver->takeCalls();
  ASSERT_EQ(calls.size(), 1u);
  // The request is limited as well: it asks for 132 bytes and not for the 160 that 40 registers
  // would take.
  EXPECT_EQ(calls[0].input, (std::vector<std::uint8_t>{13, 0, 0, 0, 132, 0, 0, 0}));
  EXPECT_EQ(calls[0].outputCapacity, 132u);
  EXPECT_EQ(std::memcmp(out.data(), registers.data(), 132), 0);
  for (std::size_t i = 33; i < 40; ++i) EXPECT_EQ(out[i], 0xFFFFFFFFu) << "register " << i;

  std::vector<UInt32> none(4, 0xFFFFFFFFu);
  command->getBAR0Registers(none.data(), 0);
  // A negative count must be caught before it becomes a size, where it would turn into a huge
  // number.
  command->getBAR0Registers(none.data(), -3);
  for (UInt32 v : none) EXPECT_EQ(v, 0xFFFFFFFFu);
}

TEST_F(DriverLinkTest, MemoryRegionsMapWithTheirOptions) {
  mach_vm_address_t address = 0;
  mach_vm_size_t size = 0;
  // Without an open link there is no region to map, even though the request itself is in order.
  EXPECT_FALSE(command->mapIOKitMemory(kMemoryTypeTimeStamp, kIOMapAnywhere | kIOMapReadOnly, &size, &address));

  open();
  unit->driver->regions[kMemoryTypeTimeStamp] = std::vector<std::uint8_t>(16, 0);
  ASSERT_TRUE(command->mapIOKitMemory(kMemoryTypeTimeStamp, kIOMapAnywhere | kIOMapReadOnly, &size, &address));
  EXPECT_EQ(size, 16u);
  // The address is that of the driver's own bytes, so the region is shared and not copied.
  EXPECT_EQ(address, reinterpret_cast<mach_vm_address_t>(unit->driver->regions[kMemoryTypeTimeStamp].data()));
  // The options reach the driver unchanged: kIOMapAnywhere is 0x1 and kIOMapReadOnly is 0x1000.
  EXPECT_EQ(unit->driver->mapOptions[kMemoryTypeTimeStamp], 0x1001u);

  // A region the driver cannot map: false, outputs untouched.
  address = 7;
  // Values that no mapping here would give, so that a write to either output is noticed.
  size = 9;
  EXPECT_FALSE(command->mapIOKitMemory(kMemoryTypeMeters, kIOMapAnywhere | kIOMapReadOnly, &size, &address));
  EXPECT_EQ(address, 7u);
  EXPECT_EQ(size, 9u);
  command->unmapIOKitMemory(kMemoryTypeTimeStamp, address);
}

// A stand-in for the unit: keeps every packet it is handed.
class TestReceiver : public ZelnarTBTPacketReceiver {
 public:
  OSStatus packetFromHardwareArrived(const _Quorinth2DriverCommandPacket* packet) override {
    // Keeps a copy, because the packet belongs to the caller and may be gone after the call.
    packets.push_back(*packet);
    onMainThread.push_back(std::this_thread::get_id() == mainThread);
    return 0;
  }
  std::vector<_Quorinth2DriverCommandPacket> packets;
  std::vector<bool> onMainThread;
  // The thread that builds the receiver counts as the main one, so a test has to build it there.
  std::thread::id mainThread = std::this_thread::get_id();
};

// The leading word differs from the 1 that the command set writes. Comparing whole packets thus
// also shows that the word is handed on as it came.
_Quorinth2DriverCommandPacket FrontPanelPacket(std::uint8_t property, std::uint8_t index, std::uint8_t value) {
  _Quorinth2DriverCommandPacket p{};
  p.leadingWord = 0x1234;
  p.messageType = kCommandMessageSet;
  p.deviceProperty = property;
  p.index1 = index;
  p.dataLength = 1;
  p.data[0] = value;
  return p;
}

TEST_F(DriverLinkTest, DriverPacketsReachTheUnitOnTheMainRunLoopInOrder) {
  open();
  TestReceiver receiver;
  ASSERT_TRUE(command->registerNotification(&receiver));
  iokit::Connection* connection = unit->driver->connection;
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(connection->hasNotificationPort());

  auto first = FrontPanelPacket(static_cast<std::uint8_t>(Prop::InputPhantomPower), 2, 1);
  auto second = FrontPanelPacket(static_cast<std::uint8_t>(Prop::OutputMute), 1, 0);
  // The packets are sent from a second thread, so a delivery made directly from the sender would
  // be recorded as off the main thread.
  std::thread frontPanel([&] {
    EXPECT_EQ(connection->sendMessage(&first, sizeof first), kIOReturnSuccess);
    EXPECT_EQ(connection->sendMessage(&second, sizeof second), kIOReturnSuccess);
  });
  // Both messages are sent before the main loop runs, so they wait together and their order on
  // arrival is put to the test.
  frontPanel.join();
  // Fatal, because the lines below index the first two packets.
  ASSERT_TRUE(dispatch::RunMainLoopUntil([&] { return receiver.packets.size() == 2; }));
  EXPECT_EQ(std::memcmp(&receiver.packets[0], &first, sizeof first), 0);
  EXPECT_EQ(std::memcmp(&receiver.packets[1], &second, sizeof second), 0);
  EXPECT_EQ(receiver.onMainThread, (std::vector<bool>{true, true}));

  // Registering again replaces the registration; unregistering stops it.
  ASSERT_TRUE(command->registerNotification(&receiver));
  connection = unit->driver->connection;
  EXPECT_TRUE(command->unregisterNotification());
  connection->sendMessage(&first, sizeof first);
  // One pass of the loop gives a packet that slipped through the chance to arrive; without it the
  // unchanged count would prove little.
  dispatch::RunMainLoopOnce();
  EXPECT_EQ(receiver.packets.size(), 2u);
  // Unregistering twice is no error.
  EXPECT_TRUE(command->unregisterNotification());
}

TEST_F(DriverLinkTest, ALinkGoneWithoutUnregisteringLeavesNoPortBehind) {
  TestReceiver receiver;
  std::size_t before = cf::LiveObjectCount();
  {
    // A link of its own, in a block that ends without unregistering or closing: the destructor has
    // to clear up both.
    Kesto2TCommand link(unit->handle);
    ASSERT_TRUE(link.openConnection());
    ASSERT_TRUE(link.registerNotification(&receiver));
    // Shows that registering did create objects. Otherwise the equal count after the block would
    // mean nothing.
    EXPECT_GT(cf::LiveObjectCount(), before);
  }
  EXPECT_EQ(cf::LiveObjectCount(), before);
  dispatch::RunMainLoopOnce();
  EXPECT_TRUE(receiver.packets.empty());
}

TEST_F(DriverLinkTest, NotificationIsHandedOnAtMessageOffset24AndMalformedOnesAreDropped) {
  TestReceiver receiver;
  // 24 bytes of header and 120 of packet. With the filler, a packet taken from the wrong offset
  // would not compare equal.
  std::vector<std::uint8_t> message(24 + 120, 0xEE);  // header bytes carry no packet
  auto packet = FrontPanelPacket(static_cast<std::uint8_t>(Prop::OutputAttenuation), 1, 40);
  std::memcpy(message.data() + 24, &packet, sizeof packet);
  ASSERT_EQ(message[32], kCommandMessageSet);  // the message type sits at byte 32

  // Called directly, as the notification port would call it: the receiver travels in the last
  // argument, and no run loop or open link is needed.
  ZelnarTBTCommand::driverMessageDeliveryCallback(nullptr, message.data(), static_cast<CFIndex>(message.size()),
                                                  &receiver);
  ASSERT_EQ(receiver.packets.size(), 1u);
  EXPECT_EQ(std::memcmp(&receiver.packets[0], message.data() + 24, 120), 0);

  // Too short for its header and a packet.
  ZelnarTBTCommand::driverMessageDeliveryCallback(nullptr, message.data(), 24 + 119, &receiver);
  // A data length beyond the packet's data area.
  message[24 + 12] = 108;
  ZelnarTBTCommand::driverMessageDeliveryCallback(nullptr, message.data(), static_cast<CFIndex>(message.size()),
                                                  &receiver);
  // No receiver.
  message[24 + 12] = 107;
  // The message is in order again, so the missing receiver is the one reason left to drop it.
  ZelnarTBTCommand::driverMessageDeliveryCallback(nullptr, message.data(), static_cast<CFIndex>(message.size()),
                                                  nullptr);
  EXPECT_EQ(receiver.packets.size(), 1u);
  // The same message with a receiver is accepted: 107 is the longest data length allowed, so it
  // was not the length that stopped the call before.
  ZelnarTBTCommand::driverMessageDeliveryCallback(nullptr, message.data(), static_cast<CFIndex>(message.size()),
                                                  &receiver);
  EXPECT_EQ(receiver.packets.size(), 2u);
}

// Answers by the first byte of the request block and gives an empty reply to everything else, the
// open and close methods included. The 0x77 in the second byte shows whether more than the low
// byte of the reply is used.
std::vector<std::uint8_t> AIMReplies(const RecordedCall& call) {
  if (call.input.size() >= 4 && call.input[0] == kMiscRequestCurrentAIM) return {0x05, 0x77, 0, 0};
  if (call.input.size() >= 4 && call.input[0] == kMiscRequestSneakyBit) return {1, 0, 0, 0};
  return {};
}

TEST_F(DriverLinkTest, AIMIsAskedOnlyOfRevisionsThatKnowIt) {
  open();
  unit->driver->replyFor = AIMReplies;
  EXPECT_EQ(command->getCurrentAIM(), 5u);  // revision 70: the low byte of the reply
  auto calls = unit->driver->takeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].input, (std::vector<std::uint8_t>{14, 0, 0, 0, 4, 0, 0, 0}));
  // A failed request gives 0, which stays distinct from the 1 that revisions get when they are not
  // asked.
  unit->driver->persistentResult = kIOReturnError;
  EXPECT_EQ(command->getCurrentAIM(), 0u);

  FakeUnit old(controller, "2", 60);
  Kesto2TCommand oldCommand(old.handle);
  ASSERT_TRUE(oldCommand.openConnection());
  // Drops the open call, so the count of 0 at the end speaks for the query alone.
  old.driver->takeCalls();
  EXPECT_EQ(oldCommand.getCurrentAIM(), 1u);
  FakeUnit unknown(controller, "3", -1);
  Kesto2TCommand unknownCommand(unknown.handle);
  // -1 stands for a revision that cannot be read. This query treats it like an old one and gives 1
  // without a call.
  EXPECT_EQ(unknownCommand.getCurrentAIM(), 1u);
  EXPECT_EQ(old.driver->callCount() + unknown.driver->callCount(), 0u);
}

TEST_F(DriverLinkTest, AIMAndHiddenBitOfAServiceWithoutAUnit) {
  unit->driver->replyFor = AIMReplies;
  // Two answers in one number: the AIM in the low 32 bits and the hidden bit in bit 32.
  EXPECT_EQ(Kesto2TCommand::MarivaneIO2AIMAndSneakyInfoForIOObject(unit->handle), 5u | (1ull << 32));
  auto calls = unit->driver->takeCalls();
  // The function opens a connection for itself and closes it again, since it is given a service
  // and no open link.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].selector, kDriverMethodOpen);
  EXPECT_EQ(calls[1].input[0], kMiscRequestCurrentAIM);
  EXPECT_EQ(calls[2].input[0], kMiscRequestSneakyBit);
  EXPECT_EQ(calls[3].selector, kDriverMethodClose);

  // A failing open method: AIM 0, not hidden, single call only.
  unit->driver->persistentResult = kIOReturnBusy;
  EXPECT_EQ(Kesto2TCommand::MarivaneIO2AIMAndSneakyInfoForIOObject(unit->handle), 0u);
  // Unlike the link's own calls this one is not repeated on a busy answer, and no close follows an
  // open that failed.
  EXPECT_EQ(unit->driver->takeCalls().size(), 1u);

  // An old revision is not asked; an unreadable one is.
  FakeUnit old(controller, "2", 60);
  EXPECT_EQ(Kesto2TCommand::MarivaneIO2AIMAndSneakyInfoForIOObject(old.handle), 1u);
  // Not even the open method is called for an old revision.
  EXPECT_EQ(old.driver->callCount(), 0u);
  FakeUnit unknown(controller, "3", -1);
  unknown.driver->replyFor = AIMReplies;
  // Here an unreadable revision is asked, while getCurrentAIM above gives 1 for it without asking.
  // The two rules differ and must not be merged.
  EXPECT_EQ(Kesto2TCommand::MarivaneIO2AIMAndSneakyInfoForIOObject(unknown.handle), 5u | (1ull << 32));
  // Without a service the answer is the same as for an old revision: AIM 1, not hidden.
  EXPECT_EQ(Kesto2TCommand::MarivaneIO2AIMAndSneakyInfoForIOObject(0), 1u);
}

}  // namespace
