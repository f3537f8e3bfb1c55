// The firmware-transfer primitives and their acknowledge handshake, on the
// manual clock.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "../support/ClockWorker.h"
#include "CommandFixture.h"
#include "FakeDriver.h"
#include "Kesto2TCommand.h"

using namespace linktest;

namespace {

constexpr std::uint64_t kMs = 1'000'000ull;

class FirmwareTransferTest : public CommandOnFakeUnit {
 protected:
  FirmwareTransferTest() : CommandOnFakeUnit("fw") {}
  void SetUp() override {
    dispatch::UseManualClock();
    CommandOnFakeUnit::SetUp();
    open();
  }

  // Runs the primitive on its own thread and moves the manual clock in
  // 100 ms steps whenever it sleeps, until it returns (at most `limit` of
  // clock time).
  bool runOnClock(const std::function<bool()>& primitive, std::uint64_t limit = 100'000 * kMs) {
    return clockworker::RunOnClock(primitive, 100 * kMs, 100 * kMs, limit);
  }
};

TEST_F(FirmwareTransferTest, DFUModeOfAPartWithoutAcknowledgeReturnsRightAfterTheSend) {
  command->receivedFWUAck(42);
  std::uint64_t start = dispatch::HostTimeNanos();
  ASSERT_TRUE(runOnClock([&] { return command->setFirmwareUpdateDFUMode(3); }));
  EXPECT_EQ(command->acknowledgeCounter(), 0u);  // reset before the send
  auto calls = unit->driver->takeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_GE(calls[0].hostTime - start, 1000 * kMs);  // one second's pause first
  _Quorinth2DriverCommandPacket p = PacketOf(calls[0]);
  EXPECT_EQ(p.messageType, kCommandMessageSet);
  EXPECT_EQ(p.deviceProperty, 96);
  EXPECT_EQ(p.dataLength, 1);
  EXPECT_EQ(p.data[0], 3);
}

TEST_F(FirmwareTransferTest, ModuleFPGAsWaitForTheirAcknowledge) {
  // The unit acknowledges every packet it is sent.
  unit->driver->onCall = [this](const RecordedCall& call) {
    if (call.selector == kDriverMethodSendCommand) command->receivedFWUAck(command->acknowledgeCounter() + 1);
  };
  ASSERT_TRUE(runOnClock([&] { return command->setFirmwareUpdateDFUMode(7); }));
  const UInt8 chunk[64] = {0x5A};
  ASSERT_TRUE(runOnClock([&] { return command->sendFirmwareUpdatePacket(chunk, sizeof chunk); }));
  ASSERT_TRUE(runOnClock([&] { return command->setFirmwareUpdateComplete(7); }));
  EXPECT_EQ(command->acknowledgeCounter(), 3u);

  auto calls = unit->driver->takeCalls();
  ASSERT_EQ(calls.size(), 3u);
  _Quorinth2DriverCommandPacket write = PacketOf(calls[1]);
  EXPECT_EQ(write.messageType, kCommandMessageSetData);
  EXPECT_EQ(write.deviceProperty, 98);
  EXPECT_EQ(write.index1, 64);
  EXPECT_EQ(write.dataLength, 64);
  EXPECT_EQ(write.data[0], 0x5A);
  _Quorinth2DriverCommandPacket complete = PacketOf(calls[2]);
  EXPECT_EQ(complete.deviceProperty, 97);
  EXPECT_EQ(complete.index1, 7);
  EXPECT_EQ(complete.data[0], 1);
}

TEST_F(FirmwareTransferTest, AMissingAcknowledgeTimesOutAfter950Pauses) {
  const UInt8 chunk[8] = {};
  std::uint64_t start = dispatch::HostTimeNanos();
  EXPECT_FALSE(runOnClock([&] { return command->sendFirmwareUpdatePacket(chunk, sizeof chunk); }));
  EXPECT_GE(dispatch::HostTimeNanos() - start, 95'000 * kMs);
  EXPECT_EQ(unit->driver->takeCalls().size(), 1u);

  // A refused send fails at once, without waiting.
  unit->driver->persistentResult = kIOReturnNotResponding;
  start = dispatch::HostTimeNanos();
  EXPECT_FALSE(command->sendFirmwareUpdatePacket(chunk, sizeof chunk));
  EXPECT_EQ(dispatch::HostTimeNanos(), start);
  unit->driver->persistentResult = kIOReturnSuccess;
}

// A unit that leaves (its link closes) while a primitive waits for its
// acknowledge: the wait ends at its next poll, answering false, instead of
// holding its caller for the 95 s the acknowledge could take.
TEST_F(FirmwareTransferTest, AWaitForAnAcknowledgeEndsOnceTheLinkCloses) {
  const UInt8 chunk[8] = {};
  const struct {
    const char* what;
    std::function<bool()> primitive;
  } kCases[] = {
      {"a data packet", [&] { return command->sendFirmwareUpdatePacket(chunk, sizeof chunk); }},
      {"a module's update mode", [&] { return command->setFirmwareUpdateDFUMode(7); }},
      {"a module's end", [&] { return command->setFirmwareUpdateComplete(9); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    if (!command->linkOpen()) open();
    // The unit leaves as the command reaches it.
    unit->driver->onCall = [&](const RecordedCall& call) {
      if (call.selector == kDriverMethodSendCommand) command->closeConnection();
    };
    const std::uint64_t start = dispatch::HostTimeNanos();
    EXPECT_FALSE(runOnClock(c.primitive));
    unit->driver->onCall = nullptr;
    EXPECT_FALSE(command->linkOpen());
    // The update mode's pause of 1 s comes before its send.
    EXPECT_LE(dispatch::HostTimeNanos() - start, 1500 * kMs);
  }
}

}  // namespace
