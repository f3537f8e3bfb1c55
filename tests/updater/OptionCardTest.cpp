// The option card through its update device: the card manager follows the
// simulated card between its USB and HID modes, and a microcontroller image
// goes row by row through the bootloader, verified; faults end the image
// Failed. The main loop runs on a thread of its own, on the manual clock.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "../support/ClockWorker.h"
#include "../support/HIDTestBus.h"
#include "../support/MainLoopStart.h"
#include "HDUpdateDevicesManager.h"
#include "dispatch/Clock.h"
#include "dispatch/dispatch.h"
#include "simulator/SimulatedOptionCard.h"

#include "UpdaterNames.h"

namespace {

using namespace fwupdater;
using namespace updatertest;

// Calling Bus() at namespace scope sets the bus up during static initialisation, before the
// environment starts the main loop or a test plugs a card.
const auto& kBus = hidtest::Bus();

class MainLoop : public ::testing::Environment {
 public:
  void SetUp() override {
    // The manual clock is chosen before the loop's thread exists, so that the loop never runs on
    // real time.
    dispatch::UseManualClock();
    thread_ = mainloop::Start();
  }
  void TearDown() override {
    // The loop has to be stopped first, or the join would wait for a thread that is still running
    // it.
    CFRunLoopStop(CFRunLoopGetMain());
    thread_.join();
  }

 private:
  std::thread thread_;
};
// GoogleTest takes ownership of the environment and deletes it, so nothing here may. Registering
// it from a static initialiser puts it in place before the tests run.
const auto* const kMainLoop = ::testing::AddGlobalTestEnvironment(new MainLoop);

// Device calls that wait on the clock would stall if called directly, since nothing else moves the
// manual clock. The last figure is an hour of clock time, far more than the 60 s wait that the
// noreturn case runs through.
template <typename Work>
auto OnClock(Work work) {
  return clockworker::RunOnClock(work, 50 * kMs, 10 * kMs, 3'600'000 * kMs);
}

std::string Hex(const Bytes& bytes) {
  std::string out;
  // Two hex digits and the terminating null.
  char digits[3];
  for (auto b : bytes) {
    std::snprintf(digits, sizeof digits, "%02X", b);
    out += digits;
  }
  return out;
}

// A row line in the project's image form (line checksum: the low byte of
// the data sum).
Bytes RowLine(std::uint8_t array, std::uint16_t row, const Bytes& data) {
  // For the seven bytes 'M' 'V' 'V' 'R' 1 2 3 the sum is 337, or 0x151, so the checksum byte is
  // 0x51. As row 2 of array 0 the line reads ":00000200074D56565201020351": array, row and length,
  // high bytes first, then data and checksum. The checksum covers the data only, not the five
  // bytes before it.
  unsigned sum = 0;
  for (auto b : data) sum += b;
  Bytes body{array, static_cast<std::uint8_t>(row >> 8), static_cast<std::uint8_t>(row & 0xFF),
             static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size() & 0xFF)};
  body.insert(body.end(), data.begin(), data.end());
  body.push_back(static_cast<std::uint8_t>(sum & 0xFF));
  // The line travels as its hex text, one character per byte, not as the binary row.
  const std::string text = ":" + Hex(body);
  return Bytes(text.begin(), text.end());
}

// The lines are what is sent; the rows keep the same data in binary, to compare with the card's
// memory afterwards.
struct Image {
  Bytes header;
  std::vector<Bytes> lines;
  std::vector<Bytes> rows;
};

Image CardImage() {
  Image image;
  const std::string header = "1E9E11690000";
  image.header.assign(header.begin(), header.end());
  for (int r = 0; r < 3; ++r) {
    Bytes data(256);
    // The value wraps at 256: in row 1, byte 100 is 301, stored as 45. The row number shifts the
    // pattern, so rows written to the wrong place would not compare equal.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 3 + r);
    // The last row is short and ends in 1, 2, 3, the version the card is expected to report once
    // it has been programmed.
    if (r == 2) data = {'M', 'V', 'V', 'R', 1, 2, 3};
    image.rows.push_back(data);
    image.lines.push_back(RowLine(0, static_cast<std::uint16_t>(r), data));
  }
  return image;
}

class OptionCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manager is created and destroyed on the main queue, the thread its device callbacks run
    // on.
    dispatch_sync(dispatch_get_main_queue(), [this] { manager = HDUpdateDevicesManager::create(); });
  }
  void TearDown() override {
    // The cards go first, then 4 s of clock pass. That is longer than the 3.25 s a removed card is
    // kept, so the manager has dropped its devices before it is destroyed.
    cards.clear();
    dispatch::AdvanceClock(4000 * kMs, 50 * kMs);
    dispatch_sync(dispatch_get_main_queue(), [this] { manager.reset(); });
  }
  sim::SimulatedOptionCard& addCard(const std::string& script) {
    sim::OptionCardConfig config;
    std::string error;
    EXPECT_TRUE(sim::ParseOptionCardConfig(script, &config, &error)) << error;
    // Held by pointer so that the reference returned stays valid when a later card makes the
    // vector grow. It ends when TearDown clears the list.
    cards.push_back(std::make_unique<sim::SimulatedOptionCard>(config));
    cards.back()->plug();
    settle();
    return *cards.back();
  }
  // Lets queued work finish, then moves the clock 20 ms for anything due shortly after.
  void settle() {
    dispatch::WaitUntilQuiet();
    dispatch::AdvanceClock(20 * kMs, 10 * kMs);
  }
  std::shared_ptr<HDUpdateDevice> deviceAt(std::uint32_t location) {
    for (auto& d : manager->hdDevices())
      if (d->locationID() == location) return d;
    return nullptr;
  }

  // Sends the image as the engine does: header, then a line while the
  // status stays InProgress; stop. The lines sent and the final status.
  std::pair<int, ZelnarProgressStatus> sendImage(const std::shared_ptr<HDUpdateDevice>& device, const Image& image) {
    return OnClock([&] {
      device->setUpdatesBegin();
      device->sendUpdatePacket(T::Option, S::PSoC, image.header);
      int sent = 0;
      // Read after the header, so an image refused at that point sends no lines and the count
      // stays 0.
      bool sending = device->getFirmwareStatus(I::OptionPSoC) == eZelnarProgressStatus_InProgress;
      for (const Bytes& line : image.lines) {
        if (!sending) break;
        device->sendUpdatePacket(T::Option, S::PSoC, line);
        // Counts a line once it is handed over, whether or not it succeeds: a fault in the first
        // row still gives 1.
        ++sent;
        sending = device->getFirmwareStatus(I::OptionPSoC) == eZelnarProgressStatus_InProgress;
      }
      // Sent after a failure as well, and the status is read only after it, so the result shows
      // whether a stop leaves a failure standing.
      device->sendUpdateStop(I::OptionPSoC);
      return std::make_pair(sent, device->getFirmwareStatus(I::OptionPSoC));
    });
  }

  std::shared_ptr<HDUpdateDevicesManager> manager;
  std::vector<std::unique_ptr<sim::SimulatedOptionCard>> cards;
};

// Counts the card manager's notices.
struct Counter : devicesChangedNotificationProtocol {
  // Atomic because notices can arrive on the main loop's thread while the test reads the count on
  // its own.
  std::atomic<int> calls{0};
  void devicesChanged() override { ++calls; }
};

TEST_F(OptionCardTest, ACardIsOneObjectAcrossModesAndGoesAfterItsSettleTime) {
  auto counter = std::make_shared<Counter>();
  manager->addDeviceChangeListener(counter);
  auto& card = addCard("location=0x14400000,mode=usb,slot1=3");
  ASSERT_EQ(manager->devices().size(), 1u);
  EXPECT_EQ(counter->calls, 1);
  auto device = deviceAt(0x14400000);
  ASSERT_TRUE(device && device->usbDevice());
  EXPECT_EQ(OnClock([&] { return device->getOptionCardType(); }), 1u);

  // Into HID mode and back within the settle time: the same object, nobody told.
  card.unplug();
  settle();
  EXPECT_TRUE(device->taggedForRemoval());
  EXPECT_EQ(device->getFirmwareStatus(I::OptionPSoC), eZelnarProgressStatus_Invalid) << "no side";
  EXPECT_FALSE(OnClock([&] { return device->setUpdatesBegin(); }));
  card.plug();
  settle();
  // Runs past the settle time: a removal that was still pending despite the card's return would
  // show in the checks below.
  dispatch::AdvanceClock(4000 * kMs, 50 * kMs);
  EXPECT_EQ(manager->hdDevices().size(), 1u);
  EXPECT_EQ(manager->hdDevices()[0], device);
  EXPECT_FALSE(device->taggedForRemoval());
  EXPECT_EQ(counter->calls, 1);

  // Unplugged for good: gone after 13 polls of 250 ms, told once.
  card.unplug();
  settle();
  // Thirteen polls of 250 ms make 3250 ms. With the 20 ms from settle the clock stands at about
  // 3020 ms here, so the card is still listed; the next 500 ms take it to about 3520 ms, past the
  // limit.
  dispatch::AdvanceClock(3000 * kMs, 50 * kMs);
  EXPECT_EQ(manager->devices().size(), 1u) << "not before its settle time";
  dispatch::AdvanceClock(500 * kMs, 50 * kMs);
  dispatch::WaitUntilQuiet();
  EXPECT_TRUE(manager->devices().empty());
  EXPECT_EQ(counter->calls, 2);
}

TEST_F(OptionCardTest, InHIDModeTheCardReportsItsTypeAndNoVersions) {
  addCard("location=0x14500000,mode=hid");
  auto device = deviceAt(0x14500000);
  ASSERT_TRUE(device && device->hidDevice() && !device->usbDevice());
  auto versions = OnClock([&] { return std::make_pair(device->getVersionInfoFromHardware(I::OptionCardType),
                                                      device->getVersionInfoFromHardware(I::OptionPSoC)); });
  ASSERT_TRUE(versions.first);
  EXPECT_EQ(versions.first->build, 1);
  // The microcontroller's version is present but all zeros, which differs from no answer at all.
  EXPECT_TRUE((versions.second == _ZelnarVersionInfo{0, 0, 0}));
}

TEST_F(OptionCardTest, OptionPSoCImageIsProgrammedRowByRowAndVerified) {
  auto& card = addCard("location=0x14600000,mode=usb,v4=1.0.0");
  auto device = deviceAt(0x14600000);
  ASSERT_TRUE(device);
  auto before = OnClock([&] { return device->getVersionInfoFromHardware(I::OptionPSoC); });
  ASSERT_TRUE(before);
  EXPECT_TRUE((*before == _ZelnarVersionInfo{1, 0, 0}));

  const Image image = CardImage();
  const auto [sent, status] = sendImage(device, image);
  settle();
  std::string commands;
  // The second byte of a report is its command. The list is only printed if the status check
  // fails, to show how far the image got.
  for (const auto& report : card.hidOutputReports()) commands += std::to_string(report.size() > 1 ? report[1] : 0) + " ";
  EXPECT_EQ(sent, 3);
  EXPECT_EQ(status, eZelnarProgressStatus_Done) << commands;
  EXPECT_EQ(manager->hdDevices().size(), 1u) << "the same object throughout";
  auto requests = card.usbRequests();
  bool dfu = false;
  // Only the low byte of the index is compared, and the data must be exactly the one byte 4.
  for (const auto& r : requests)
    if (!r.in && (r.index & 0xFF) == 96 && r.data == Bytes{4}) dfu = true;
  EXPECT_TRUE(dfu) << "the update-mode request names the card's microcontroller";
  const auto reports = card.hidOutputReports();
  // Stops the test here if the reports are missing, because the next lines index into them.
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports[0][1], 0x38) << "Enter";
  EXPECT_EQ(reports[1][1], 0x35) << "Sync";
  for (int r = 0; r < 3; ++r) EXPECT_EQ(card.cardRow(0, static_cast<std::uint16_t>(r)), image.rows[r]);
  // The card has to be back in USB mode before its version is read again: in HID mode that read
  // would give 0.0.0.
  EXPECT_FALSE(card.inHIDMode());
  ASSERT_TRUE(device->usbDevice());
  auto after = OnClock([&] { return device->getVersionInfoFromHardware(I::OptionPSoC); });
  ASSERT_TRUE(after);
  EXPECT_TRUE((*after == _ZelnarVersionInfo{1, 2, 3}));
}

// The card may leave for its bootloader before the update-mode request is
// answered: the image goes on once the card is back in its bootloader mode.
TEST_F(OptionCardTest, AnUpdateModeRequestWhoseAnswerIsLostStillStartsTheImage) {
  auto& card = addCard("location=0x14700000,mode=usb,lostmodeanswer=1");
  auto device = deviceAt(0x14700000);
  ASSERT_TRUE(device);
  const Image image = CardImage();
  const auto [sent, status] = sendImage(device, image);
  settle();
  // The lost answer must not end the image at the header, or no line would have been sent.
  EXPECT_EQ(sent, 3);
  EXPECT_EQ(status, eZelnarProgressStatus_Done);
  for (int r = 0; r < 3; ++r) EXPECT_EQ(card.cardRow(0, static_cast<std::uint16_t>(r)), image.rows[r]);
}

TEST_F(OptionCardTest, FaultsEndTheImageFailedAndLaterRowsStayUnsent) {
  struct Case {
    const char* fault;
    // An upper limit, not an exact count. With refusemode the header already fails, so no row goes
    // out; with noreturn all three rows may go out, since the fault shows only when the card
    // should come back.
    int maxRowsSent;
  } cases[] = {
      {"badchecksum=3", 1},  {"errorstatus=4,status=10", 1}, {"dropreply=3", 1},
      {"leaverow=1", 2},     {"refusemode=1", 0},            {"noreturn=1", 3},
  };
  std::uint32_t location = 0x15100000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // Earlier cards stay plugged until TearDown, so each case takes a new location, from
    // 0x15200000 to 0x15700000, and deviceAt cannot find a card from a previous case.
    location += 0x00100000;
    char script[128];
    std::snprintf(script, sizeof script, "location=0x%X,mode=usb,%s", location, c.fault);
    auto& card = addCard(script);
    auto device = deviceAt(location);
    ASSERT_TRUE(device);
    const std::uint64_t start = dispatch::HostTimeNanos();
    const auto [sent, status] = sendImage(device, CardImage());
    settle();
    EXPECT_EQ(status, eZelnarProgressStatus_Failed);
    EXPECT_LE(sent, c.maxRowsSent);
    // This case is left out of the version check because all its rows may have reached the card.
    // What it must show is that the wait ends, measured on the manual clock.
    if (std::string(c.fault) == "noreturn=1")
      EXPECT_GE(dispatch::HostTimeNanos() - start, 60'000 * kMs) << "the wait for the card ends after 60 s";
    else
      EXPECT_NE(card.version(4), (std::array<std::uint8_t, 3>{1, 2, 3}));
  }
}

}  // namespace
