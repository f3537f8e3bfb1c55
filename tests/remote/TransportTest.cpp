// The remote's transport: which remotes are listed and announced, where
// their reports go, and what a removed remote can still do.

#include <gtest/gtest.h>

#include <algorithm>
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
#include "hid/SimulatedHID.h"
#include "simulator/SimulatedRemote.h"
#include "support/ClockWorker.h"
#include "support/FakeBusDevice.h"
#include "support/HIDTestBus.h"

namespace {

const auto& kBus = hidtest::Bus();
// A maker whose devices the manager under test does not match.
constexpr UInt16 kOtherVendorID = kZelnarUSBVendorID ^ 1;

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
  // Once the open asked the silent remote at `fd` and then waits on the
  // clock (a timed waiter more than `waiters`, counted before the open),
  // moves the clock over the bus's patience. Moved before the open waits,
  // the patience would only begin after the move and never end. Returns
  // whether the remote was asked.
  static bool passThePatienceOf(int fd, std::size_t waiters) {
    if (!hidtest::WaitForMessage(fd)) return false;
    const std::atomic<bool> notDone{false};
    clockworker::WaitForSleeper(notDone, waiters);
    dispatch::AdvanceClock(kPatience, kPatience);
    return true;
  }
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
  const std::size_t waiters = dispatch::ClockWaiterCount();
  ClockMover clock([&](const std::atomic<bool>&) {
    // The main loop waits for the answer once it asked for it.
    passThePatienceOf(silent.client(), waiters);
  });
  ASSERT_TRUE(dispatch::RunMainLoopUntil([&] { return transport->hidDevices.size() == 2; }, 10000));
  ASSERT_FALSE(silent.endedByGuard()) << "the open waited for the remote in real time or without a bound";
  EXPECT_EQ(listener->changes, 2);
  for (const auto& d : transport->hidDevices) EXPECT_EQ(d->opened, d->location == 0x14300000u) << d->location;
  EXPECT_EQ(hidtest::Receive(silent.client()), hidtest::Message('Q', {0, 0, 0, 0}));
}

// Remotes of other processes plugged together, five that never answer
// their opens between two that do, all matched before the main loop turns.
// The pass holds the main loop for the bus's patience once (on the process
// clock), not once per silent remote: the opens after the first silent one
// run side by side off the main loop. The answering remotes are opened and
// work; the silent ones are listed unopened and sent nothing, also the one
// that answers once its open gave up (the bus closed it again).
TEST_F(TransportTest, SilentRemotesPluggedTogetherHoldTheMainLoopForOnePatienceInAll) {
  const hidtest::BusPatience patience(kPatience);
  constexpr std::size_t kRemotes = 7;
  const auto answers = [](std::size_t i) { return i == 0 || i == kRemotes - 1; };
  const auto location = [](std::size_t i) { return static_cast<UInt32>(0x14100000 + (i << 20)); };
  std::vector<std::unique_ptr<hidtest::FakeBusDevice>> remotes;
  for (std::size_t i = 0; i < kRemotes; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%08x.hid", location(i));
    remotes.push_back(std::make_unique<hidtest::FakeBusDevice>(kBus.path(), name));
  }
  startTransport();
  for (auto& remote : remotes) ASSERT_TRUE(remote->accept());
  hidtest::AnsweringDevice firstAnswers(*remotes.front()), lastAnswers(*remotes.back());
  for (std::size_t i = 0; i < kRemotes; ++i) {
    if (!answers(i)) remotes[i]->endConnectionAfter(30);
    ASSERT_TRUE(remotes[i]->announce(hidtest::PropertiesOf(kZelnarUSBVendorID, kZelnarRemoteProductID, location(i))));
  }
  hidtest::FakeBusDevice& firstSilent = *remotes[1];
  hidtest::FakeBusDevice& late = *remotes[kRemotes - 2];

  const auto listed = [&](UInt32 at) {
    return std::any_of(transport->hidDevices.begin(), transport->hidDevices.end(),
                       [&](const auto& d) { return d->location == at; });
  };
  std::atomic<bool> passDone{false}, answeredAside{false};
  const auto waitFor = [](const std::atomic<bool>& flag, const std::atomic<bool>& done, int ms) {
    for (int waited = 0; !flag && !done && waited < ms; ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  const std::size_t waiters = dispatch::ClockWaiterCount();
  ClockMover clock([&](const std::atomic<bool>& done) {
    // The pass waits for the first silent remote once it asked it...
    if (!passThePatienceOf(firstSilent.client(), waiters)) return;
    // ...and should be over then; else each further silent remote holds it.
    waitFor(passDone, done, 10000);
    for (int round = 0; !passDone && !done && round < 8; ++round) {
      dispatch::AdvanceClock(kPatience, kPatience);
      waitFor(passDone, done, 2000);
    }
    // The opens aside wait out their patience, once the answering
    // remote's open (which needs no clock) was answered.
    waitFor(answeredAside, done, 30000);
    if (!done) dispatch::AdvanceClock(kPatience, kPatience);
  });
  const std::uint64_t start = dispatch::HostTimeNanos();
  EXPECT_EQ(dispatch::RunMainLoopOnce(), static_cast<int>(kRemotes)) << "every remote is of the one pass";
  const std::uint64_t held = dispatch::HostTimeNanos() - start;
  passDone = true;
  ASSERT_TRUE(dispatch::RunMainLoopUntil([&] { return listed(location(kRemotes - 1)); }, 30000));
  answeredAside = true;
  ASSERT_TRUE(dispatch::RunMainLoopUntil([&] { return transport->hidDevices.size() == kRemotes; }, 30000));
  clock.finish();
  EXPECT_EQ(held, static_cast<std::uint64_t>(std::chrono::nanoseconds(kPatience).count()))
      << "clock time the pass held the main loop: " << static_cast<double>(held) / 1e9 << " s";
  for (const auto& remote : remotes)
    ASSERT_FALSE(remote->endedByGuard()) << "an open waited in real time or without a bound";
  EXPECT_EQ(listener->changes, static_cast<int>(kRemotes));
  for (const auto& d : transport->hidDevices) {
    const std::size_t i = (d->location - 0x14100000) >> 20;
    EXPECT_EQ(d->opened, answers(i)) << std::hex << d->location;
  }

  // The late answer opens nothing.
  ASSERT_TRUE(hidtest::Send(late.client(), hidtest::Message('A', {0, 0, 0, 0})));
  ASSERT_TRUE(hidtest::WaitUntilTaken(late.client()));
  receiveFromAll();
  ASSERT_TRUE(hidtest::Send(late.client(), hidtest::Message('I', {0, 0x7F})));
  ASSERT_TRUE(hidtest::WaitUntilTaken(late.client()));
  ASSERT_TRUE(hidtest::Send(remotes.front()->client(), hidtest::Message('I', {0, 0x01})));
  ASSERT_TRUE(hidtest::Send(remotes.back()->client(), hidtest::Message('I', {0, 0x02})));
  ASSERT_TRUE(dispatch::RunMainLoopUntil([&] { return listener->reports.size() >= 2; }));
  pump();
  ASSERT_EQ(listener->reports.size(), 2u);
  EXPECT_EQ(listener->reports[0][0] + listener->reports[1][0], 0x03) << "one report from each answering remote";

  transport->sendReport(transport->hidDevices, std::vector<UInt8>(64, 5));
  std::vector<std::uint8_t> output{1, 0};  // an output report, ID 0
  output.resize(2 + 64, 5);
  for (auto* answering : {&firstAnswers, &lastAnswers}) {
    ASSERT_TRUE(answering->waitForMessages(1));
    EXPECT_EQ(answering->messages(), std::vector<std::vector<std::uint8_t>>{hidtest::Message('O', output)});
  }
  for (std::size_t i = 1; i + 1 < kRemotes; ++i) {
    // Asked once, closed again once it gave up; nothing else.
    const int fd = remotes[i]->client();
    EXPECT_EQ(hidtest::Receive(fd), hidtest::Message('Q', {0, 0, 0, 0})) << i;
    EXPECT_EQ(hidtest::Receive(fd), hidtest::Message('C')) << i;
    EXPECT_EQ(hidtest::Receive(fd, 0), std::nullopt) << i;
  }
}

// A remote removed while its open runs aside is neither listed nor
// announced; should the open still succeed, the remote is closed again.
TEST_F(TransportTest, ARemoteRemovedWhileItsOpenRunsAsideIsNotListedAndIsClosedAgain) {
  const hidtest::BusPatience patience(kPatience);
  hidtest::FakeBusDevice silent(kBus.path(), "14200000.hid"), removed(kBus.path(), "14300000.hid");
  startTransport();
  ASSERT_TRUE(silent.accept());
  ASSERT_TRUE(removed.accept());
  silent.endConnectionAfter(30);
  removed.endConnectionAfter(30);
  ASSERT_TRUE(silent.announce(hidtest::PropertiesOf(kZelnarUSBVendorID, kZelnarRemoteProductID, 0x14200000)));
  ASSERT_TRUE(removed.announce(hidtest::PropertiesOf(kZelnarUSBVendorID, kZelnarRemoteProductID, 0x14300000)));
  {
    const std::size_t waiters = dispatch::ClockWaiterCount();
    ClockMover clock([&](const std::atomic<bool>&) { passThePatienceOf(silent.client(), waiters); });
    dispatch::RunMainLoopOnce();  // the silent remote spends the pass; the other's open goes aside
  }
  ASSERT_EQ(hidtest::Receive(removed.client()), hidtest::Message('Q', {0, 0, 0, 0}));

  // The removal as the HID manager reports it (a handle at that location,
  // here of a device of another maker that nothing else matches),
  // then the open's answer.
  struct Catcher {
    std::vector<cf::CFPtr<IOHIDDeviceRef>> devices;
    static void Match(void* c, IOReturn, void*, IOHIDDeviceRef d) {
      static_cast<Catcher*>(c)->devices.push_back(cf::CFPtr<IOHIDDeviceRef>::retain(d));
    }
  } catcher;
  hid::sim::Device standIn({kOtherVendorID, kZelnarRemoteProductID, 0x14300000, 64, 64},
                           hid::sim::Reach::ProcessOnly);
  ASSERT_TRUE(standIn.plug());
  cf::CFPtr<IOHIDManagerRef> probe(IOHIDManagerCreate(kCFAllocatorDefault, 0));
  IOHIDManagerSetDeviceMatching(probe.get(), nullptr);
  IOHIDManagerRegisterDeviceMatchingCallback(probe.get(), &Catcher::Match, &catcher);
  IOHIDManagerScheduleWithRunLoop(probe.get(), CFRunLoopGetMain(), kCFRunLoopDefaultMode);
  ASSERT_TRUE(dispatch::RunMainLoopUntil([&] { return !catcher.devices.empty(); }));
  transport->hidDeviceRemove(catcher.devices[0].get());
  ASSERT_TRUE(hidtest::Send(removed.client(), hidtest::Message('A', {0, 0, 0, 0})));
  ASSERT_TRUE(dispatch::RunMainLoopUntil([&] { return hidtest::WaitForMessage(removed.client(), 0); }, 10000));
  EXPECT_EQ(hidtest::Receive(removed.client()), hidtest::Message('C'));
  pump();
  ASSERT_FALSE(removed.endedByGuard());
  ASSERT_EQ(transport->hidDevices.size(), 1u);
  EXPECT_EQ(transport->hidDevices[0]->location, 0x14200000u);
  EXPECT_EQ(listener->changes, 1);
  IOHIDManagerClose(probe.get(), 0);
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
