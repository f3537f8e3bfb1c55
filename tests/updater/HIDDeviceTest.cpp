// The option card's HID side against plain simulated HID devices: matching
// by location, output reports as sent, and bootloader reads from input
// reports of any length, on the manual clock. Runs in the option card's
// test program, whose environment runs the main loop and keeps a private
// device bus.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "../support/ClockWorker.h"
#include "../support/FakeBusDevice.h"
#include "../support/HIDTestBus.h"
#include "HIDDevicesManager.h"
#include "ZelnarSharedConstants.h"
#include "dispatch/Clock.h"
#include "dispatch/dispatch.h"
#include "hid/SimulatedHID.h"

namespace {

using namespace fwupdater;
constexpr std::uint64_t kMs = 1'000'000ull;
// The bus's patience for an open: longer than a silent device's guard, so
// that only the manual clock ends the wait.
constexpr std::chrono::seconds kPatience{60};

struct Told : devicesChangedNotificationProtocol {
  std::atomic<int> calls{0};
  void devicesChanged() override { ++calls; }
};

struct OutputReport {
  IOHIDReportType type;
  std::uint32_t reportID;
  Bytes bytes;
};

hid::sim::DeviceProperties Card(std::uint32_t location) {
  return {kZelnarUSBVendorID, kZelnarOptionCardHIDProductID, location, 64, 64};
}

class HIDSideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatch_sync(dispatch_get_main_queue(), [this] {
      manager = std::make_unique<HIDDevicesManager>(kZelnarUSBVendorID, kZelnarOptionCardHIDProductID);
    });
    manager->addDeviceChangeListener(told);
  }
  void TearDown() override {
    devices.clear();
    dispatch::WaitUntilQuiet();
    dispatch_sync(dispatch_get_main_queue(), [this] { manager.reset(); });
    dispatch::WaitUntilQuiet();
  }
  hid::sim::Device& plug(std::uint32_t location, hid::sim::Reach reach = hid::sim::Reach::ProcessAndBus) {
    devices.push_back(std::make_unique<hid::sim::Device>(Card(location), reach));
    auto& device = *devices.back();
    device.setOutputHandler([this](IOHIDReportType type, std::uint32_t id, const std::uint8_t* p, std::size_t n) {
      std::lock_guard lock(mutex);
      sent.push_back({type, id, Bytes(p, p + n)});
    });
    EXPECT_TRUE(device.plug());
    dispatch::WaitUntilQuiet();
    return device;
  }
  std::shared_ptr<HIDDevice> only() {
    const auto list = manager->hidDevices();
    return list.size() == 1 ? list[0] : nullptr;
  }
  template <typename Work>
  auto onClock(Work work) {
    return clockworker::RunOnClock(work, 50 * kMs, 10 * kMs, 60'000 * kMs);
  }

  std::unique_ptr<HIDDevicesManager> manager;
  std::shared_ptr<Told> told = std::make_shared<Told>();
  std::vector<std::unique_ptr<hid::sim::Device>> devices;
  std::mutex mutex;
  std::vector<OutputReport> sent;
};

TEST_F(HIDSideTest, TwoMatchesAtOneLocationAreOneDeviceAndOneCall) {
  plug(0x14700000, hid::sim::Reach::ProcessOnly);
  plug(0x14700000, hid::sim::Reach::ProcessOnly);
  ASSERT_TRUE(only());
  EXPECT_EQ(only()->location(), 0x14700000u);
  EXPECT_EQ(only()->pid(), kZelnarOptionCardHIDProductID);
  EXPECT_EQ(told->calls, 1);

  plug(0x14800000, hid::sim::Reach::ProcessOnly);
  EXPECT_EQ(manager->hidDevices().size(), 2u) << "another location is another device";
  EXPECT_EQ(told->calls, 2);
}

TEST_F(HIDSideTest, PacketsGoOutAsOneReportOfTheirLength) {
  plug(0x14900000);
  auto device = only();
  ASSERT_TRUE(device);
  const Bytes packet{0x01, 0x39, 0x06, 0x00, 0x00, 0x00, 0x01, 0xAA, 0xBB, 0xCC, 0x11, 0xFF, 0x17};
  ASSERT_EQ(packet.size(), 13u);
  EXPECT_TRUE(device->PSoCBootloaderComm_WritePacket(packet));
  dispatch::WaitUntilQuiet();
  std::lock_guard lock(mutex);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, kIOHIDReportTypeOutput);
  EXPECT_EQ(sent[0].reportID, 0u);
  EXPECT_EQ(sent[0].bytes, packet) << "neither padded nor cut";
}

// A stop sends Exit Bootloader and ends Done, but a failed image stays
// failed and so does one whose exit could not be sent.
TEST_F(HIDSideTest, AStopEndsDoneUnlessTheImageFailedOrTheExitWasNotSent) {
  auto& card = plug(0x14B00000);
  auto device = only();
  ASSERT_TRUE(device);
  const Bytes exit{0x01, 0x3B, 0x00, 0x00, 0xC4, 0xFF, 0x17};
  auto exitsSent = [&] {
    std::lock_guard lock(mutex);
    return std::count_if(sent.begin(), sent.end(), [&](const OutputReport& r) { return r.bytes == exit; });
  };

  EXPECT_TRUE(device->sendUpdateStart(MarivaneIO2FirmwareIndex::OptionPSoC));
  EXPECT_EQ(device->status(), eZelnarProgressStatus_InProgress);
  EXPECT_TRUE(device->sendUpdateStop(MarivaneIO2FirmwareIndex::OptionPSoC));
  EXPECT_EQ(device->status(), eZelnarProgressStatus_Done);
  EXPECT_EQ(exitsSent(), 1);

  device->setStatus(eZelnarProgressStatus_Failed);
  EXPECT_FALSE(device->sendUpdateStop(MarivaneIO2FirmwareIndex::OptionPSoC));
  EXPECT_EQ(device->status(), eZelnarProgressStatus_Failed) << "a stop after a failure stays failed";
  EXPECT_EQ(exitsSent(), 2) << "the bootloader is still told to end";

  device->sendUpdateStart(MarivaneIO2FirmwareIndex::OptionPSoC);
  card.unplug();
  dispatch::WaitUntilQuiet();
  EXPECT_FALSE(device->sendUpdateStop(MarivaneIO2FirmwareIndex::OptionPSoC));
  EXPECT_EQ(device->status(), eZelnarProgressStatus_Failed);
}

// A card of another process that never answers the seize: the main loop
// the manager matches on is held up for the bus's patience at most; the
// card is listed but not opened, so nothing goes out to it.
TEST_F(HIDSideTest, ACardThatNeverAnswersItsSeizeIsListedUnopenedAndTheMainLoopGoesOn) {
  const hidtest::BusPatience patience(kPatience);
  hidtest::FakeBusDevice silent(hidtest::Bus().path(), "14c00000.hid");
  ASSERT_TRUE(silent.accept());
  silent.endConnectionAfter(20);
  ASSERT_TRUE(hidtest::Send(silent.client(), hidtest::PropertiesOf(kZelnarUSBVendorID,
                                                                   kZelnarOptionCardHIDProductID, 0x14C00000)));
  EXPECT_EQ(hidtest::Receive(silent.client()), hidtest::Message('Q', {1, 0, 0, 0})) << "a seize";
  dispatch::AdvanceClock(kPatience, kPatience);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!only() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto device = only();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->location(), 0x14C00000u);
  dispatch_sync(dispatch_get_main_queue(), [] {});
  ASSERT_FALSE(silent.endedByGuard()) << "the seize waited for the card in real time or without a bound";
  EXPECT_EQ(told->calls, 1);
  EXPECT_FALSE(device->sendData({0x01, 0x3B})) << "not opened";
}

TEST_F(HIDSideTest, ReadsTakeTheFirstBytesOfAReportLongEnoughAndWaitTwoSecondsAtMost) {
  auto& card = plug(0x14A00000);
  auto device = only();
  ASSERT_TRUE(device);
  Bytes report(64);
  for (std::size_t i = 0; i < report.size(); ++i) report[i] = static_cast<std::uint8_t>(i + 1);

  // Seven of a 64-byte report; thirteen of a report one byte longer.
  ASSERT_TRUE(card.sendInputReport(report.data(), report.size()));
  ASSERT_TRUE(card.sendInputReport(report.data(), 14));
  dispatch::WaitUntilQuiet();
  EXPECT_EQ(device->PSoCBootloaderComm_ReadPacketWithLength(7), Bytes(report.begin(), report.begin() + 7));
  EXPECT_EQ(device->PSoCBootloaderComm_ReadPacketWithLength(13), Bytes(report.begin(), report.begin() + 13));

  // A report of the length asked, or shorter, gives none and is used up.
  ASSERT_TRUE(card.sendInputReport(report.data(), 7));
  ASSERT_TRUE(card.sendInputReport(report.data(), 5));
  ASSERT_TRUE(card.sendInputReport(report.data() + 20, 8));
  dispatch::WaitUntilQuiet();
  EXPECT_FALSE(device->PSoCBootloaderComm_ReadPacketWithLength(7)) << "exactly seven";
  EXPECT_FALSE(device->PSoCBootloaderComm_ReadPacketWithLength(7)) << "five";
  EXPECT_EQ(device->PSoCBootloaderComm_ReadPacketWithLength(7), Bytes(report.begin() + 20, report.begin() + 27));

  // No report: nothing, after two seconds of clock.
  const std::uint64_t before = dispatch::HostTimeNanos();
  EXPECT_FALSE(onClock([&] { return device->PSoCBootloaderComm_ReadPacketWithLength(7); }));
  const std::uint64_t waited = dispatch::HostTimeNanos() - before;
  EXPECT_GE(waited, 2000 * kMs);
  EXPECT_LT(waited, 2200 * kMs);

  // A report that comes late answers the next read.
  ASSERT_TRUE(card.sendInputReport(report.data() + 10, 8));
  dispatch::WaitUntilQuiet();
  EXPECT_EQ(device->PSoCBootloaderComm_ReadPacketWithLength(7), Bytes(report.begin() + 10, report.begin() + 17));

  // Unplugged: the device leaves the list and the listeners hear of it.
  card.unplug();
  dispatch::WaitUntilQuiet();
  EXPECT_TRUE(manager->hidDevices().empty());
  EXPECT_EQ(told->calls, 2);
}

}  // namespace
