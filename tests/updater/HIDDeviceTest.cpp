// The option card's HID side against plain simulated HID devices: matching
// by location, output reports as sent, and bootloader reads from input
// reports of any length, on the manual clock. Runs in the option card's
// test program, whose environment runs the main loop and keeps a private
// device bus.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
// A maker whose devices the manager under test does not match.
constexpr std::uint16_t kOtherVendorID = kZelnarUSBVendorID ^ 1;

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

// Cards of other processes appearing together, five that never answer
// their seizes between two that do. The pass holds the main loop for the
// bus's patience once (on the process clock), not once per silent card:
// the seizes after the first silent one run side by side off the main
// loop. The answering cards are opened and work; the silent ones are
// listed unopened and sent nothing, also the one that answers once its
// seize gave up (the bus closed it again).
TEST_F(HIDSideTest, SilentCardsAppearingTogetherHoldTheMainLoopForOnePatienceInAll) {
  const hidtest::BusPatience patience(kPatience);
  constexpr std::size_t kCards = 7;
  const auto answers = [](std::size_t i) { return i == 0 || i == kCards - 1; };
  const auto location = [](std::size_t i) { return static_cast<std::uint32_t>(0x14100000 + (i << 20)); };
  std::vector<std::unique_ptr<hidtest::FakeBusDevice>> cards;
  for (std::size_t i = 0; i < kCards; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%08x.hid", location(i));
    cards.push_back(std::make_unique<hidtest::FakeBusDevice>(hidtest::Bus().path(), name));
    ASSERT_TRUE(cards.back()->accept());
  }
  hidtest::AnsweringDevice firstAnswers(*cards.front()), lastAnswers(*cards.back());
  // The main loop takes the first silent card's seize and waits: the cards
  // announced after it reach the main loop while it waits, all before the
  // clock moves.
  const std::uint64_t start = dispatch::HostTimeNanos();
  for (std::size_t i = 0; i < kCards; ++i) {
    if (!answers(i)) cards[i]->endConnectionAfter(30);
    ASSERT_TRUE(
        cards[i]->announce(hidtest::PropertiesOf(kZelnarUSBVendorID, kZelnarOptionCardHIDProductID, location(i))));
  }
  ASSERT_TRUE(hidtest::WaitForMessage(cards[1]->client()));

  // Once the clock has moved the patience, the main loop runs again.
  auto freeAt = std::make_shared<std::atomic<std::uint64_t>>(0);
  dispatch::AdvanceClock(kPatience, kPatience);
  dispatch_async(dispatch_get_main_queue(), [freeAt] { *freeAt = dispatch::HostTimeNanos(); });
  for (int round = 0; round < 8 && !*freeAt; ++round) {
    for (int waited = 0; !*freeAt && waited < 5000; ++waited) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!*freeAt) dispatch::AdvanceClock(kPatience, kPatience);  // the next silent card's seize holds it
  }
  ASSERT_TRUE(*freeAt);
  EXPECT_EQ(*freeAt - start, static_cast<std::uint64_t>(std::chrono::nanoseconds(kPatience).count()))
      << "clock time the pass held the main loop: " << static_cast<double>(*freeAt - start) / 1e9 << " s";

  // The seizes aside give up after their own patience, once the answering
  // card's (which needs no clock) was answered.
  const auto listedCount = [&](const std::function<bool(const HIDDevice&)>& which, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;; std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
      const auto list = manager->hidDevices();
      if (static_cast<std::size_t>(std::count_if(list.begin(), list.end(), [&](const auto& d) { return which(*d); })) >=
              count ||
          std::chrono::steady_clock::now() > until)
        return;
    }
  };
  listedCount([&](const HIDDevice& d) { return d.location() == location(kCards - 1); }, 1);
  dispatch::AdvanceClock(kPatience, kPatience);
  listedCount([](const HIDDevice&) { return true; }, kCards);
  const auto listed = manager->hidDevices();
  ASSERT_EQ(listed.size(), kCards);
  for (const auto& card : cards) ASSERT_FALSE(card->endedByGuard()) << "a seize waited in real time or without a bound";
  EXPECT_EQ(told->calls, static_cast<int>(kCards));

  // The late answer opens nothing; the answering cards' reports are read,
  // and only they take packets.
  auto& late = *cards[kCards - 2];
  ASSERT_TRUE(hidtest::Send(late.client(), hidtest::Message('A', {0, 0, 0, 0})));
  for (std::size_t i = 0; i < kCards; ++i) {
    ASSERT_TRUE(hidtest::Send(cards[i]->client(), hidtest::Message('I', {0, static_cast<std::uint8_t>(i), 9})));
    ASSERT_TRUE(hidtest::WaitUntilTaken(cards[i]->client()));
  }
  dispatch::WaitUntilQuiet();
  for (const auto& card : listed) {
    const std::size_t i = (card->location() - 0x14100000) >> 20;
    // A report the bus's reader took reaches an opened card's client on the
    // main loop a moment later: waited for (real time, bounded). A card
    // not opened drops its reports as they are taken.
    std::optional<Bytes> report = card->readData(0);
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         answers(i) && !report && std::chrono::steady_clock::now() < until; report = card->readData(0))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(report, answers(i) ? std::optional<Bytes>(Bytes{static_cast<std::uint8_t>(i), 9}) : std::nullopt)
        << std::hex << card->location();
    EXPECT_EQ(card->readData(0), std::nullopt) << "a second report, " << std::hex << card->location();
    EXPECT_EQ(card->sendData({0x01, 0x3B}), answers(i)) << std::hex << card->location();
  }
  for (auto* answering : {&firstAnswers, &lastAnswers}) {
    ASSERT_TRUE(answering->waitForMessages(1));
    EXPECT_EQ(answering->messages(), std::vector<Bytes>{hidtest::Message('O', {1, 0, 0x01, 0x3B})});
  }
  for (std::size_t i = 1; i + 1 < kCards; ++i) {
    // Asked once, closed again once it gave up; nothing else.
    const int fd = cards[i]->client();
    EXPECT_EQ(hidtest::Receive(fd), hidtest::Message('Q', {1, 0, 0, 0})) << i;
    EXPECT_EQ(hidtest::Receive(fd), hidtest::Message('C')) << i;
    EXPECT_EQ(hidtest::Receive(fd, 0), std::nullopt) << i;
  }
}

// A card removed while its seize runs aside is neither listed nor
// announced; should the seize still succeed, the card is closed again.
TEST_F(HIDSideTest, ACardRemovedWhileItsSeizeRunsAsideIsNotListedAndIsClosedAgain) {
  const hidtest::BusPatience patience(kPatience);
  hidtest::FakeBusDevice silent(hidtest::Bus().path(), "14200000.hid");
  hidtest::FakeBusDevice removed(hidtest::Bus().path(), "14300000.hid");
  ASSERT_TRUE(silent.accept());
  ASSERT_TRUE(removed.accept());
  silent.endConnectionAfter(30);
  removed.endConnectionAfter(30);
  ASSERT_TRUE(silent.announce(hidtest::PropertiesOf(kZelnarUSBVendorID, kZelnarOptionCardHIDProductID, 0x14200000)));
  ASSERT_TRUE(hidtest::WaitForMessage(silent.client()));  // the main loop waits for its seize...
  ASSERT_TRUE(removed.announce(hidtest::PropertiesOf(kZelnarUSBVendorID, kZelnarOptionCardHIDProductID, 0x14300000)));
  dispatch::AdvanceClock(kPatience, kPatience);  // ...the other card's goes aside
  ASSERT_EQ(hidtest::Receive(removed.client()), hidtest::Message('Q', {1, 0, 0, 0}));

  // The removal as the HID manager reports it (a handle at that location,
  // here of a device of another maker that nothing else matches),
  // then the seize's answer.
  struct Catcher {
    std::vector<cf::CFPtr<IOHIDDeviceRef>> devices;  // main thread
    static void Match(void* c, IOReturn, void*, IOHIDDeviceRef d) {
      static_cast<Catcher*>(c)->devices.push_back(cf::CFPtr<IOHIDDeviceRef>::retain(d));
    }
  } catcher;
  hid::sim::Device standIn({kOtherVendorID, kZelnarOptionCardHIDProductID, 0x14300000, 64, 64},
                           hid::sim::Reach::ProcessOnly);
  ASSERT_TRUE(standIn.plug());
  cf::CFPtr<IOHIDManagerRef> probe;
  dispatch_sync(dispatch_get_main_queue(), [&] {
    probe.reset(IOHIDManagerCreate(kCFAllocatorDefault, 0));
    IOHIDManagerSetDeviceMatching(probe.get(), nullptr);
    IOHIDManagerRegisterDeviceMatchingCallback(probe.get(), &Catcher::Match, &catcher);
    IOHIDManagerScheduleWithRunLoop(probe.get(), CFRunLoopGetMain(), kCFRunLoopDefaultMode);
  });
  dispatch::WaitUntilQuiet();
  dispatch_sync(dispatch_get_main_queue(), [&] {
    ASSERT_EQ(catcher.devices.size(), 1u);
    manager->hidDeviceRemove(catcher.devices[0].get());
  });
  ASSERT_TRUE(hidtest::Send(removed.client(), hidtest::Message('A', {0, 0, 0, 0})));
  EXPECT_EQ(hidtest::Receive(removed.client()), hidtest::Message('C'));
  dispatch::WaitUntilQuiet();
  ASSERT_FALSE(removed.endedByGuard());
  const auto listed = manager->hidDevices();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]->location(), 0x14200000u);
  EXPECT_EQ(told->calls, 1);
  dispatch_sync(dispatch_get_main_queue(), [&] {
    IOHIDManagerClose(probe.get(), 0);
    probe.reset();
    catcher.devices.clear();
  });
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
