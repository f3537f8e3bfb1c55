// The remote's transport: which remotes are listed and announced, where
// their reports go, and what a removed remote can still do.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HIDDevicesManager.h"
#include "ZelnarSharedConstants.h"
#include "dispatch/Clock.h"
#include "dispatch/RunLoop.h"
#include "simulator/SimulatedRemote.h"
#include "support/FakeBusDevice.h"
#include "support/HIDTestBus.h"

namespace {

const auto& kBus = hidtest::Bus();

struct Listener : devicesChangedNotificationProtocol, hidDataReceiverProtocol {
  void devicesChanged() override { ++changes; }
  void dataReceived(const UInt8* report, CFIndex length) override { reports.emplace_back(report, report + length); }
  int changes = 0;
  std::vector<std::vector<UInt8>> reports;
};

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatch::UseManualClock();
    dispatch::RunMainLoopOnce();
  }
  void TearDown() override {
    if (transport) transport->closeAfter({});
    pump();
  }
  void startTransport() {
    transport = HIDDevicesManager::create(kZelnarUSBVendorID, kZelnarRemoteProductID);
    transport->deviceChangeListeners.push_back(listener);
    pump();
  }
  void receiveFromAll() {
    for (const auto& d : transport->hidDevices) d->dataReceivedDelegate = listener;
  }
  static void pump() {
    for (int quiet = 0; quiet < 3;) quiet = dispatch::RunMainLoopOnce() > 0 ? 0 : quiet + 1;
  }

  std::shared_ptr<Listener> listener = std::make_shared<Listener>();
  std::shared_ptr<HIDDevicesManager> transport;

  // The bus's patience for an open: longer than a silent device's guard,
  // so that only the manual clock ends the wait.
  static constexpr std::chrono::seconds kPatience{60};
  // Moves the manual clock on a thread of its own while the test thread
  // runs the main loop (and may be held there); `move` is told once the
  // test is done with it. Joined when the scope ends, also after a failed
  // assertion.
  class ClockMover {
   public:
    explicit ClockMover(std::function<void(const std::atomic<bool>& done)> move)
        : thread_([this, move = std::move(move)] { move(done_); }) {}
    ~ClockMover() { finish(); }
    void finish() {
      done_ = true;
      if (thread_.joinable()) thread_.join();
    }

   private:
    std::atomic<bool> done_{false};
    std::thread thread_;
  };
};

TEST_F(TransportTest, ADeviceAnnouncedTwiceAtOneLocationIsListedAndAnnouncedOnce) {
  sim::SimulatedRemote first(0x14200000, hid::sim::Reach::ProcessOnly);
  sim::SimulatedRemote again(0x14200000, hid::sim::Reach::ProcessOnly);
  ASSERT_TRUE(first.plug());
  ASSERT_TRUE(again.plug());
  startTransport();
  ASSERT_EQ(transport->hidDevices.size(), 1u);
  EXPECT_EQ(listener->changes, 1);
  EXPECT_EQ(transport->hidDevices[0]->location, 0x14200000u);
  EXPECT_EQ(transport->hidDevices[0]->vid, kZelnarUSBVendorID);
  EXPECT_EQ(transport->hidDevices[0]->pid, 0x0023);
  EXPECT_EQ(transport->hidDevices[0]->maxInputReportLength, 64u);
}

// A remote of another process that never answers its open holds the main
// loop up for the bus's patience at most: it is listed and announced, not
// opened, and a remote plugged after it is matched as ever.
TEST_F(TransportTest, ARemoteThatNeverAnswersItsOpenIsListedUnopenedAndTheMainLoopGoesOn) {
  const hidtest::BusPatience patience(kPatience);
  hidtest::FakeBusDevice silent(kBus.path(), "14200000.hid");
  startTransport();
  ASSERT_TRUE(silent.accept());
  silent.endConnectionAfter(20);
  ASSERT_TRUE(hidtest::Send(silent.client(), hidtest::PropertiesOf(kZelnarUSBVendorID, kZelnarRemoteProductID,
                                                                   0x14200000)));
  sim::SimulatedRemote answering(0x14300000, hid::sim::Reach::ProcessOnly);
  ASSERT_TRUE(answering.plug());
  ClockMover clock([&](const std::atomic<bool>&) {
    // The main loop waits for the answer once it asked for it.
    if (hidtest::WaitForMessage(silent.client())) dispatch::AdvanceClock(kPatience, kPatience);
  });
  ASSERT_TRUE(dispatch::RunMainLoopUntil([&] { return transport->hidDevices.size() == 2; }, 10000));
  ASSERT_FALSE(silent.endedByGuard()) << "the open waited for the remote in real time or without a bound";
  EXPECT_EQ(listener->changes, 2);
  for (const auto& d : transport->hidDevices) EXPECT_EQ(d->opened, d->location == 0x14300000u) << d->location;
  EXPECT_EQ(hidtest::Receive(silent.client()), hidtest::Message('Q', {0, 0, 0, 0}));
}

TEST_F(TransportTest, TwoRemotesGetEveryOutputReportInArrivalOrderAndBothReachTheOneReceiver) {
  std::mutex mutex;
  std::vector<std::string> order;
  sim::SimulatedRemote a(0x14300000, hid::sim::Reach::ProcessOnly), b(0x14100000, hid::sim::Reach::ProcessOnly);
  a.setObserver([&](const auto& r) {
    std::lock_guard lock(mutex);
    order.push_back("a" + std::to_string(r.bytes[13]));
  });
  b.setObserver([&](const auto& r) {
    std::lock_guard lock(mutex);
    order.push_back("b" + std::to_string(r.bytes[13]));
  });
  ASSERT_TRUE(a.plug());
  startTransport();
  ASSERT_TRUE(b.plug());
  pump();
  ASSERT_EQ(transport->hidDevices.size(), 2u);
  EXPECT_EQ(listener->changes, 2);
  receiveFromAll();

  std::vector<UInt8> report(64);
  report[13] = 1;
  transport->sendReport(transport->hidDevices, report);
  report[13] = 2;
  transport->sendReport(transport->hidDevices, report);
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "a2", "b2"}));

  a.turn(1);
  b.turn(-1);
  pump();
  ASSERT_EQ(listener->reports.size(), 2u);
  EXPECT_EQ(listener->reports[0][0], 0x01);
  EXPECT_EQ(listener->reports[1][0], 0xFF);
}

TEST_F(TransportTest, ReportsAreSent64BytesLongPaddedOrCut) {
  sim::SimulatedRemote remote(0x14200000, hid::sim::Reach::ProcessOnly);
  ASSERT_TRUE(remote.plug());
  startTransport();
  transport->sendReport(transport->hidDevices, {1, 2, 3});
  transport->sendReport(transport->hidDevices, std::vector<UInt8>(70, 9));
  const auto reports = remote.outputReports();
  ASSERT_EQ(reports.size(), 2u);
  std::vector<UInt8> padded(64);
  padded[0] = 1, padded[1] = 2, padded[2] = 3;
  EXPECT_EQ(reports[0].bytes, padded);
  EXPECT_EQ(reports[1].bytes, std::vector<UInt8>(64, 9));
}

TEST_F(TransportTest, ARemovedRemoteIsClosedNothingItSentArrivesAndASendToItAnswersNoDevice) {
  sim::SimulatedRemote remote(0x14200000, hid::sim::Reach::ProcessOnly);
  ASSERT_TRUE(remote.plug());
  startTransport();
  receiveFromAll();
  const auto kept = transport->devicesSnapshot();  // as a flash holds it
  ASSERT_EQ(kept.size(), 1u);

  remote.turn(1);  // sent, not yet delivered
  remote.unplug();
  pump();
  EXPECT_TRUE(transport->hidDevices.empty());
  EXPECT_EQ(listener->changes, 2);
  EXPECT_TRUE(listener->reports.empty());
  const UInt8 report[64] = {};
  EXPECT_EQ(kept[0]->send(report, 64), kIOReturnNoDevice);
  transport->sendReport(kept, std::vector<UInt8>(64, 2));  // the flash's send: nothing else happens
  EXPECT_EQ(remote.outputReportCount(), 0u);
}

TEST_F(TransportTest, ARemoteThatCannotBeOpenedStaysListedAndItsFailedSendsChangeNothing) {
  sim::SimulatedRemote remote(0x14200000, hid::sim::Reach::ProcessOnly);
  ASSERT_TRUE(remote.plug());
  // Another client holds it seized.
  struct Holder {
    cf::CFPtr<IOHIDDeviceRef> device;
    static void Match(void* c, IOReturn, void*, IOHIDDeviceRef d) {
      static_cast<Holder*>(c)->device = cf::CFPtr<IOHIDDeviceRef>::retain(d);
    }
  } holder;
  cf::CFPtr<IOHIDManagerRef> other(IOHIDManagerCreate(kCFAllocatorDefault, 0));
  IOHIDManagerSetDeviceMatching(other.get(), nullptr);
  IOHIDManagerRegisterDeviceMatchingCallback(other.get(), &Holder::Match, &holder);
  IOHIDManagerScheduleWithRunLoop(other.get(), CFRunLoopGetMain(), kCFRunLoopDefaultMode);
  pump();
  ASSERT_TRUE(holder.device);
  ASSERT_EQ(IOHIDDeviceOpen(holder.device.get(), kIOHIDOptionsTypeSeizeDevice), kIOReturnSuccess);

  startTransport();
  ASSERT_EQ(transport->hidDevices.size(), 1u);
  EXPECT_EQ(listener->changes, 1);
  EXPECT_FALSE(transport->hidDevices[0]->opened);
  receiveFromAll();
  transport->sendReport(transport->hidDevices, std::vector<UInt8>(64, 2));
  remote.turn(1);
  pump();
  EXPECT_EQ(remote.outputReportCount(), 0u);
  EXPECT_TRUE(listener->reports.empty());
  IOHIDManagerClose(other.get(), 0);
}

TEST_F(TransportTest, ADeviceThatCannotBeListedIsPassedOverAndItsRemovalTellsNobody) {
  startTransport();
  // A device of another process whose properties lack the report size.
  struct Catcher {
    std::vector<cf::CFPtr<IOHIDDeviceRef>> devices;
    static void Match(void* c, IOReturn, void*, IOHIDDeviceRef d) {
      static_cast<Catcher*>(c)->devices.push_back(cf::CFPtr<IOHIDDeviceRef>::retain(d));
    }
  } catcher;
  cf::CFPtr<IOHIDManagerRef> probe(IOHIDManagerCreate(kCFAllocatorDefault, 0));
  IOHIDManagerSetDeviceMatching(probe.get(), nullptr);
  IOHIDManagerRegisterDeviceMatchingCallback(probe.get(), &Catcher::Match, &catcher);
  IOHIDManagerScheduleWithRunLoop(probe.get(), CFRunLoopGetMain(), kCFRunLoopDefaultMode);
  hidtest::FakeBusDevice device(kBus.path(), "14700000.hid");
  for (int connections = 0; connections < 2; ++connections) {  // the transport's and the probe's
    ASSERT_TRUE(device.accept());
    ASSERT_TRUE(hidtest::Send(device.client(),
                              hidtest::PropertiesMessage("<dict><key>VendorID</key><integer>65534</integer>"
                                                         "<key>ProductID</key><integer>35</integer>"
                                                         "<key>LocationID</key><integer>7</integer></dict>")));
  }
  ASSERT_TRUE(dispatch::RunMainLoopUntil([&] { return !catcher.devices.empty(); }));
  transport->hidDeviceMatch(catcher.devices[0].get());  // as the HID manager calls it
  EXPECT_TRUE(transport->hidDevices.empty());
  EXPECT_EQ(listener->changes, 0);
  transport->hidDeviceRemove(catcher.devices[0].get());
  EXPECT_EQ(listener->changes, 0);
  IOHIDManagerClose(probe.get(), 0);
}

}  // namespace
