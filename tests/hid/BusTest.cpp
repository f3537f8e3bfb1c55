// The simulated-device bus, both ends, spoken to by raw sockets: a device
// of "another process" that the test plays itself, and a client of another
// process talking to a device of this one.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/Clock.h"
#include "dispatch/RunLoop.h"
#include "hid/IOHIDLib.h"
#include "hid/SimulatedHID.h"
#include "support/ClockWorker.h"
#include "support/FakeBusDevice.h"
#include "support/HIDTestBus.h"

namespace {

using namespace hidtest;

const auto& kBus = hidtest::Bus();

struct Seen {
  std::vector<cf::CFPtr<IOHIDDeviceRef>> matched;
  int removed = 0;
  std::vector<std::vector<std::uint8_t>> reports;
  std::uint8_t buffer[64] = {};
  static void Match(void* c, IOReturn, void*, IOHIDDeviceRef d) {
    static_cast<Seen*>(c)->matched.push_back(cf::CFPtr<IOHIDDeviceRef>::retain(d));
  }
  static void Remove(void* c, IOReturn, void*, IOHIDDeviceRef) { ++static_cast<Seen*>(c)->removed; }
  static void Input(void* c, IOReturn, void*, IOHIDReportType, std::uint32_t, std::uint8_t* r, CFIndex n) {
    static_cast<Seen*>(c)->reports.emplace_back(r, r + n);
  }
};

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatch::UseManualClock();
    dispatch::RunMainLoopOnce();
  }
  void TearDown() override {
    if (manager_) IOHIDManagerClose(manager_.get(), 0);
    dispatch::RunMainLoopOnce();
  }
  void startManager() {
    manager_.reset(IOHIDManagerCreate(kCFAllocatorDefault, 0));
    IOHIDManagerSetDeviceMatching(manager_.get(), nullptr);
    IOHIDManagerRegisterDeviceMatchingCallback(manager_.get(), &Seen::Match, &seen);
    IOHIDManagerRegisterDeviceRemovalCallback(manager_.get(), &Seen::Remove, &seen);
    IOHIDManagerScheduleWithRunLoop(manager_.get(), CFRunLoopGetMain(), kCFRunLoopDefaultMode);
  }
  static bool pumpUntil(const std::function<bool()>& done) { return dispatch::RunMainLoopUntil(done, 10000); }
  // An open of a device that does not answer, on a thread of its own while
  // this thread moves the manual clock: 1 ms short of `patience` (where the
  // open must still wait), then on to it.
  struct Opened {
    IOReturn result = kIOReturnError;
    std::uint64_t waited = 0;  // clock time
    bool early = false;        // returned before the clock reached the patience
  };
  static Opened openWhileTheClockMoves(IOHIDDeviceRef d, IOOptionBits options, std::chrono::nanoseconds patience) {
    Opened out;
    std::atomic<bool> done{false};
    const std::size_t waiters = dispatch::ClockWaiterCount();
    const std::uint64_t start = dispatch::HostTimeNanos();
    std::thread opener([&] {
      out.result = IOHIDDeviceOpen(d, options);
      out.waited = dispatch::HostTimeNanos() - start;
      done = true;
    });
    clockworker::WaitForSleeper(done, waiters);
    dispatch::AdvanceClock(patience - std::chrono::milliseconds(1));
    out.early = done.load();
    dispatch::AdvanceClock(std::chrono::milliseconds(1));
    opener.join();  // a wait without a bound ends at the device's guard
    return out;
  }
  // The fake device's connection taken and its properties sent: the device
  // as the manager matched it (null when it was not).
  IOHIDDeviceRef matched(FakeBusDevice& device) {
    const std::size_t before = seen.matched.size();
    if (!device.accept() || !Send(device.client(), PropertiesMessage(kRemoteProperties)) ||
        !pumpUntil([&] { return seen.matched.size() > before; }))
      return nullptr;
    return seen.matched.back().get();
  }

  Seen seen;
  cf::CFPtr<IOHIDManagerRef> manager_;
};

TEST_F(BusTest, ADeviceOfAnotherProcessIsMatchedOpenedAndSpokenToThroughItsSocket) {
  startManager();
  FakeBusDevice device(kBus.path(), "14200000.hid");
  IOHIDDeviceRef d = matched(device);
  ASSERT_TRUE(d);
  auto location = static_cast<CFNumberRef>(IOHIDDeviceGetProperty(d, CFSTR("LocationID")));
  SInt32 value = 0;
  ASSERT_NE(location, nullptr);
  CFNumberGetValue(location, kCFNumberSInt32Type, &value);
  EXPECT_EQ(value, 0x14200000);

  // The open asks the device and waits for its answer.
  std::thread answer([&] {
    auto open = Receive(device.client());
    ASSERT_TRUE(open);
    EXPECT_EQ(*open, Message('Q', {0, 0, 0, 0}));
    Send(device.client(), Message('A', {0, 0, 0, 0}));
  });
  EXPECT_EQ(IOHIDDeviceOpen(d, 0), kIOReturnSuccess);
  answer.join();
  IOHIDDeviceRegisterInputReportCallback(d, seen.buffer, sizeof seen.buffer, &Seen::Input, &seen);

  const std::uint8_t report[3] = {7, 8, 9};
  EXPECT_EQ(IOHIDDeviceSetReport(d, kIOHIDReportTypeOutput, 0, report, 3), kIOReturnSuccess);
  EXPECT_EQ(Receive(device.client()), Message('O', {1, 0, 7, 8, 9}));

  ASSERT_TRUE(Send(device.client(), Message('I', {0, 0x01, 0x02})));
  ASSERT_TRUE(pumpUntil([&] { return seen.reports.size() == 1; }));
  EXPECT_EQ(seen.reports[0], (std::vector<std::uint8_t>{0x01, 0x02}));

  // A closed connection is a removal.
  device.hangUp();
  ASSERT_TRUE(pumpUntil([&] { return seen.removed == 1; }));
  EXPECT_EQ(IOHIDDeviceSetReport(d, kIOHIDReportTypeOutput, 0, report, 3), kIOReturnNoDevice);
}

// A device of another process that takes an open and never answers it:
// the open waits the bus's patience on the process clock (no real time),
// then fails, says so once, and the device is not opened; answers it owed
// that come later answer nothing.
TEST_F(BusTest, AnOpenTheDeviceNeverAnswersFailsAfterThePatienceAndTheCallerGoesOn) {
  // Longer than the guard below: only the manual clock can end the wait.
  constexpr std::chrono::seconds kPatience{30};
  const BusPatience patience(kPatience);
  startManager();
  FakeBusDevice device(kBus.path(), "14200000.hid");
  IOHIDDeviceRef d = matched(device);
  ASSERT_TRUE(d);
  device.endConnectionAfter(20);

  ::testing::internal::CaptureStderr();
  const Opened first = openWhileTheClockMoves(d, 0, kPatience);
  const Opened seize = openWhileTheClockMoves(d, kIOHIDOptionsTypeSeizeDevice, kPatience);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(device.endedByGuard()) << "the opens waited for the device in real time or without a bound";
  for (const Opened& open : {first, seize}) {
    EXPECT_EQ(open.result, kIOReturnNotResponding);
    EXPECT_FALSE(open.early) << "the open gave up before its patience was out";
    EXPECT_EQ(open.waited, std::chrono::nanoseconds(kPatience).count()) << "clock time the open waited";
  }
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = log.find("did not answer an open", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u) << log;
  const std::uint8_t report[3] = {7, 8, 9};
  EXPECT_EQ(IOHIDDeviceSetReport(d, kIOHIDReportTypeOutput, 0, report, 3), kIOReturnNotOpen);
  // Each open that gave up is followed by a close, so that a device that
  // comes to the open late is left as it was.
  EXPECT_EQ(Receive(device.client()), Message('Q', {0, 0, 0, 0}));
  EXPECT_EQ(Receive(device.client()), Message('C'));
  EXPECT_EQ(Receive(device.client()), Message('Q', {1, 0, 0, 0}));
  EXPECT_EQ(Receive(device.client()), Message('C'));

  // The two answers come late; the next open takes the answer to itself.
  ASSERT_TRUE(Send(device.client(), Message('A', {0, 0, 0, 0})));
  ASSERT_TRUE(Send(device.client(), Message('A', {0, 0, 0, 0})));
  std::thread answer([&] {
    EXPECT_EQ(Receive(device.client()), Message('Q', {0, 0, 0, 0}));
    const IOReturn busy = kIOReturnExclusiveAccess;
    Send(device.client(), Message('A', {static_cast<std::uint8_t>(busy), static_cast<std::uint8_t>(busy >> 8),
                                        static_cast<std::uint8_t>(busy >> 16), static_cast<std::uint8_t>(busy >> 24)}));
  });
  {
    const AnsweringPeerPatience answering;
    EXPECT_EQ(IOHIDDeviceOpen(d, 0), kIOReturnExclusiveAccess);
  }
  answer.join();
  dispatch::RunMainLoopOnce();
  EXPECT_EQ(seen.removed, 0) << "a device that is slow to answer is still there";
}

// A device that reads nothing: once its socket is full, a report waits
// the bus's patience at most, then the connection ends (a removal, and a
// dropped connection) and the sender goes on.
TEST_F(BusTest, ADeviceThatTakesNoMessagesIsDroppedAndHoldsNoSenderUp) {
  startManager();
  FakeBusDevice device(kBus.path(), "14200000.hid");
  IOHIDDeviceRef d = matched(device);
  ASSERT_TRUE(d);
  std::thread answer([&] {
    EXPECT_EQ(Receive(device.client()), Message('Q', {0, 0, 0, 0}));
    Send(device.client(), Message('A', {0, 0, 0, 0}));
  });
  {
    const AnsweringPeerPatience answering;
    ASSERT_EQ(IOHIDDeviceOpen(d, 0), kIOReturnSuccess);
  }
  answer.join();
  device.endConnectionAfter(30);
  const ShortBusPatience patience;

  const auto dropped = hid::sim::DroppedConnectionCount();
  const std::vector<std::uint8_t> report(64, 1);
  IOReturn result = kIOReturnSuccess;
  for (int i = 0; i < 100000 && result == kIOReturnSuccess; ++i)
    result = IOHIDDeviceSetReport(d, kIOHIDReportTypeOutput, 0, report.data(), 64);
  EXPECT_EQ(result, kIOReturnNoDevice);
  ASSERT_FALSE(device.endedByGuard()) << "a send waited for the device without a bound";
  EXPECT_EQ(hid::sim::DroppedConnectionCount(), dropped + 1);
  ASSERT_TRUE(pumpUntil([&] { return seen.removed == 1; }));
}

TEST_F(BusTest, AMalformedMessageDropsTheConnectionAndIsCounted) {
  startManager();
  {
    // Properties that are no property list: never listed.
    const auto dropped = hid::sim::DroppedConnectionCount();
    FakeBusDevice device(kBus.path(), "14300000.hid");
    ASSERT_TRUE(device.accept());
    ASSERT_TRUE(Send(device.client(), Message('P', {'n', 'o', 'p', 'e'})));
    EXPECT_FALSE(Receive(device.client()));  // the manager hung up
    EXPECT_EQ(hid::sim::DroppedConnectionCount(), dropped + 1);
  }
  {
    // A report before the properties.
    const auto dropped = hid::sim::DroppedConnectionCount();
    FakeBusDevice device(kBus.path(), "14400000.hid");
    ASSERT_TRUE(device.accept());
    ASSERT_TRUE(Send(device.client(), Message('I', {0, 1})));
    EXPECT_FALSE(Receive(device.client()));
    EXPECT_EQ(hid::sim::DroppedConnectionCount(), dropped + 1);
  }
  dispatch::RunMainLoopOnce();
  EXPECT_TRUE(seen.matched.empty());
  {
    // Listed, then an unknown message: removed.
    const auto dropped = hid::sim::DroppedConnectionCount();
    FakeBusDevice device(kBus.path(), "14500000.hid");
    ASSERT_TRUE(device.accept());
    ASSERT_TRUE(Send(device.client(), PropertiesMessage(kRemoteProperties)));
    ASSERT_TRUE(pumpUntil([&] { return seen.matched.size() == 1; }));
    ASSERT_TRUE(Send(device.client(), Message('Z', {1, 2, 3})));
    ASSERT_TRUE(pumpUntil([&] { return seen.removed == 1; }));
    EXPECT_EQ(hid::sim::DroppedConnectionCount(), dropped + 1);
  }
}

TEST_F(BusTest, ADeviceOfThisProcessServesClientsOfOthersAndDropsAMalformedOne) {
  hid::sim::Device remote({0x1234, 0x23, 0x14600000, 64, 64});
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> written;
  remote.setOutputHandler([&](IOHIDReportType, std::uint32_t, const std::uint8_t* p, std::size_t n) {
    std::lock_guard lock(mutex);
    written.emplace_back(p, p + n);
  });
  ASSERT_TRUE(remote.plug());
  const std::string path = kBus.path() + "/14600000.hid";
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ASSERT_EQ(::stat(kBus.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a = Address(path);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto properties = Receive(fd);
  ASSERT_TRUE(properties);
  ASSERT_EQ((*properties)[0], 'P');
  const std::string xml(properties->begin() + 1, properties->end());
  EXPECT_NE(xml.find("<key>LocationID</key>"), std::string::npos);

  ASSERT_TRUE(Send(fd, Message('Q', {0, 0, 0, 0})));
  EXPECT_EQ(Receive(fd), Message('A', {0, 0, 0, 0}));
  EXPECT_EQ(remote.openClientCount(), 1u);
  const std::uint8_t report[2] = {0x01, 0x00};
  ASSERT_TRUE(remote.sendInputReport(report, 2));
  EXPECT_EQ(Receive(fd), Message('I', {0, 0x01, 0x00}));
  ASSERT_TRUE(Send(fd, Message('O', {1, 0, 5, 6})));
  ASSERT_TRUE(Send(fd, Message('C')));

  const auto dropped = hid::sim::DroppedConnectionCount();
  ASSERT_TRUE(Send(fd, Message('O', {3, 0, 1})));  // an input report is no output
  EXPECT_FALSE(Receive(fd));                        // dropped by the device
  EXPECT_EQ(hid::sim::DroppedConnectionCount(), dropped + 1);
  ::close(fd);
  EXPECT_EQ(remote.openClientCount(), 0u);
  std::lock_guard lock(mutex);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], (std::vector<std::uint8_t>{5, 6}));

  remote.unplug();
  EXPECT_NE(::stat(path.c_str(), &st), 0) << "the socket outlived the device";
}

// A client of another process that opens the device and then reads
// nothing: once its socket is full it is dropped, and the device (whose
// reports go to every client in turn) goes on.
TEST_F(BusTest, AClientThatStopsReadingIsDroppedAndHoldsNothingUp) {
  const ShortBusPatience patience;
  hid::sim::Device remote({0x1234, 0x23, 0x14700000, 64, 64});
  ASSERT_TRUE(remote.plug());
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a = Address(kBus.path() + "/14700000.hid");
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(Receive(fd));  // the properties
  ASSERT_TRUE(Send(fd, Message('Q', {0, 0, 0, 0})));
  ASSERT_EQ(Receive(fd), Message('A', {0, 0, 0, 0}));
  const auto dropped = hid::sim::DroppedConnectionCount();

  // Far more than a socket holds; each call returns.
  auto sending = std::async(std::launch::async, [&] {
    const std::uint8_t report[64] = {1};
    for (int i = 0; i < 20000; ++i) remote.sendInputReport(report, sizeof report);
  });
  ASSERT_EQ(sending.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "a client that does not read held the device up";
  EXPECT_EQ(hid::sim::DroppedConnectionCount(), dropped + 1);
  ASSERT_TRUE(pumpUntil([&] { return remote.openClientCount() == 0; }));
  // What it had taken stays readable, then its connection ends.
  std::size_t reports = 0;
  while (auto m = Receive(fd)) reports += (*m)[0] == 'I';
  EXPECT_GT(reports, 0u);
  EXPECT_LT(reports, 20000u);
  ::close(fd);
}

TEST_F(BusTest, ALiveDeviceKeepsItsLocationAndALeftOverSocketIsReplaced) {
  hid::sim::Device first({0x1234, 0x23, 0x14700000, 64, 64});
  ASSERT_TRUE(first.plug());
  hid::sim::Device second({0x1234, 0x23, 0x14700000, 64, 64});
  std::string error;
  EXPECT_FALSE(second.plug(&error));
  EXPECT_NE(error.find("14700000"), std::string::npos) << error;
  EXPECT_FALSE(second.plugged());
  first.unplug();

  // A socket file nobody serves any more.
  const std::string path = kBus.path() + "/14700000.hid";
  int stale = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a = Address(path);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(stale);
  EXPECT_TRUE(second.plug(&error)) << error;
}

// Clients of other processes that connect while the device is unplugged:
// each one the device accepted is ended and its reader joined with the
// unplugging, also one accepted in the moment the device withdraws (its
// reader was left running, and destroying it ended the process).
TEST_F(BusTest, ClientsConnectingWhileTheDeviceIsUnpluggedLeaveNoReaderBehind) {
  const std::string path = kBus.path() + "/14800000.hid";
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto device = std::make_unique<hid::sim::Device>(hid::sim::DeviceProperties{0x1234, 0x23, 0x14800000, 64, 64});
    ASSERT_TRUE(device->plug());
    std::atomic<bool> stop{false};
    std::thread clients([&] {
      const sockaddr_un a = Address(path);
      while (!stop) {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) Receive(fd);
        ::close(fd);
      }
    });
    // Unplugged while clients keep arriving, then gone for good.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    device->unplug();
    device.reset();
    stop = true;
    clients.join();
  }
}

}  // namespace
