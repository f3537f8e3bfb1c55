// The option card's USB device against a scripted simulated USB device:
// request layout, property reads, acknowledged writes and the bootloader
// route, on the manual clock.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <mutex>

#include "../support/ClockWorker.h"
#include "MarivaneIOZeVAUpdateUSBDevice.h"
#include "dispatch/Clock.h"
#include "usb/SimulatedUSB.h"

#include "UpdaterNames.h"

namespace {

using namespace fwupdater;
using namespace updatertest;

// For work that may wait on the clock other than by sleeping (a read the
// card never answers).
template <typename Work>
auto OnClock(Work work) {
  return clockworker::RunOnClock(work, 100 * kMs, 10 * kMs, 3'600'000 * kMs);
}

// For work against a card that answers every request at once: its only
// waits are the sleeps between polls and retries, which then move the clock
// themselves, so an acknowledgement that never comes (9500 polls) costs no
// more real time than one that comes at once.
template <typename Work>
auto Polling(Work work) {
  return clockworker::RunWithSleepsMovingTheClock(work);
}

// A USB device that records requests and answers by a script.
struct ScriptedCard {
  struct Seen {
    bool in;
    std::uint8_t request;
    std::uint16_t index, value, length;
    Bytes data;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
  std::uint32_t ack = 0;
  int ackEvery = 1;      // writes acknowledged: every n-th; 0 none after the first
  int writes = 0;
  bool ready = true;
  bool ackModes = true;       // mode requests (96, 97) advance the counter
  int refusedIndex = -1;      // an OUT request 2 with this wIndex fails
  bool refuseBootloader = false;  // OUT request 3 fails
  usb::sim::Device device;

  explicit ScriptedCard(std::uint16_t product, bool withInterface = true)
      : device({0xFFFE, product, 0x14300000, "card", withInterface}) {
    device.setRequestHandler([this](IOUSBDevRequest& r) -> std::optional<IOReturn> {
      std::lock_guard lock(mutex);
      const bool in = r.bmRequestType & 0x80;
      Seen s{in, r.bRequest, r.wIndex, r.wValue, r.wLength, {}};
      if (!in) s.data.assign(static_cast<std::uint8_t*>(r.pData), static_cast<std::uint8_t*>(r.pData) + r.wLength);
      seen.push_back(s);
      if (!in && r.bRequest == 2 && (r.wIndex & 0xFF) == refusedIndex) return kIOReturnError;
      if (!in && r.bRequest == 3 && refuseBootloader) return kIOReturnError;
      auto* out = static_cast<std::uint8_t*>(r.pData);
      if (in && r.bRequest == 2 && (r.wIndex & 0xFF) == 140) {
        out[0] = ready ? 4 : 0;
        std::memcpy(out + 1, &ack, 4);
        r.wLenDone = 5;
      } else if (in && r.bRequest == 2) {
        std::memset(out, 0, r.wLength);
        out[0] = ready ? 4 : 0;
        r.wLenDone = r.wLength;
      } else if (!in && r.bRequest == 2 && (r.wIndex & 0xFF) == 98) {
        ++writes;
        if (ackEvery != 0 || writes == 1) ++ack;
      } else if (!in && r.bRequest == 2 && ((r.wIndex & 0xFF) == 96 || (r.wIndex & 0xFF) == 97)) {
        if (ackModes) ++ack;
      }
      return kIOReturnSuccess;
    });
    device.publish();
  }
  std::vector<Seen> take() {
    std::lock_guard lock(mutex);
    return std::exchange(seen, {});
  }
};

std::shared_ptr<USBUpdateableDevice> Open(std::uint16_t product) {
  auto manager = USBUpdaterDevicesManager::create(0xFFFE, product);
  auto devices = manager->usbDevices();
  return devices.size() == 1 ? devices[0] : nullptr;
}

class USBDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { dispatch::UseManualClock(); }
};

TEST_F(USBDeviceTest, RequestTypesAndADeviceWithoutInterface) {
  EXPECT_EQ(USBDevice::MakeRequestType(1, 3, 31), 0xFF);
  EXPECT_EQ(USBDevice::MakeRequestType(2, 0, 0), 0);
  EXPECT_EQ(USBDevice::MakeRequestType(1, 2, 0), 0xC0);
  EXPECT_EQ(USBDevice::MakeRequestType(0, 2, 0), 0x40);
  ScriptedCard card(0x0031, false);
  auto device = Open(0x0031);
  ASSERT_TRUE(device) << "listed without interface";
  std::uint8_t byte = 0;
  const auto in = device->sendInVendorRequest(2, 128, 0, &byte, 1);
  EXPECT_EQ(in.ret, 4);
  EXPECT_EQ(in.lengRead, 0);
  EXPECT_EQ(device->sendOutVendorRequest(2, 96, 0, &byte, 1), 4);
  EXPECT_TRUE(card.take().empty());
}

TEST_F(USBDeviceTest, ARegistryNameThatIsNoUTF8IsLeftAbsent) {
  ScriptedCard named(0x0040);
  auto device = Open(0x0040);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->deviceInfo().iokitName, std::optional<std::string>("card"));
  EXPECT_NE(device->deviceInfo().interface, nullptr);

  usb::sim::Device garbled({0xFFFE, 0x0041, 0x14400000, "card\xFF\xFE", true});
  garbled.publish();
  auto unnamed = Open(0x0041);
  ASSERT_TRUE(unnamed);
  EXPECT_FALSE(unnamed->deviceInfo().iokitName);
  EXPECT_NE(unnamed->deviceInfo().interface, nullptr) << "the device is still opened";
}

TEST_F(USBDeviceTest, BinaryPacketsGoIn64ByteWritesEachAcknowledged) {
  ScriptedCard card(0x0032);
  auto device = Open(0x0032);
  ASSERT_TRUE(device);
  ASSERT_TRUE(Polling([&] { return device->sendUpdatePacket(T::Main, S::FPGA, Bytes(4, 1)); }));
  EXPECT_EQ(device->imageStatus(), eZelnarProgressStatus_InProgress);
  auto started = card.take();
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started[0].index, 96);
  EXPECT_EQ(started[0].data, Bytes{3}) << "the update-mode request names the part";

  EXPECT_TRUE(Polling([&] { return device->sendUpdatePacket(T::Main, S::FPGA, Bytes(150, 7)); }));
  std::vector<std::uint16_t> writes;
  for (const auto& s : card.take())
    if (!s.in && (s.index & 0xFF) == 98) {
      writes.push_back(s.value);
      EXPECT_EQ(s.data.size(), s.value);
    }
  EXPECT_EQ(writes, (std::vector<std::uint16_t>{64, 64, 22}));

  // The second write is never acknowledged: the third stays unsent.
  card.ackEvery = 0;
  card.writes = 0;
  EXPECT_FALSE(Polling([&] { return device->sendUpdatePacket(T::Main, S::FPGA, Bytes(150, 7)); }));
  writes.clear();
  for (const auto& s : card.take())
    if (!s.in && (s.index & 0xFF) == 98) writes.push_back(s.value);
  EXPECT_EQ(writes, (std::vector<std::uint16_t>{64, 64}));
  EXPECT_EQ(device->imageStatus(), eZelnarProgressStatus_Failed);
  EXPECT_FALSE(Polling([&] { return device->sendUpdateStop(I::MainFPGA); }));
  EXPECT_EQ(device->imageStatus(), eZelnarProgressStatus_Failed) << "a stop after a failure stays failed";
  EXPECT_FALSE(device->sendDataPacketToFirmware(Bytes(65, 0)));
}

// A start puts the part under way whatever the card answered to the mode
// request; the image then fails at its first unacknowledged write. Stop
// answers false and leaves the image Failed when the card refuses or never
// acknowledges the completion, or when the bootloader cannot be told to
// end; a stop after a failure stays failed.
TEST_F(USBDeviceTest, StartAndStopFailWhenTheCardRefusesOrNeverAcknowledges) {
  ScriptedCard card(0x0035);
  auto device = Open(0x0035);
  ASSERT_TRUE(device);
  auto start = [&](I index) { return Polling([&] { return device->sendUpdateStart(index); }); };
  auto stop = [&](I index) { return Polling([&] { return device->sendUpdateStop(index); }); };

  card.refusedIndex = 96;
  start(I::MainFPGA);
  EXPECT_EQ(device->imageStatus(), eZelnarProgressStatus_InProgress) << "update mode refused";
  card.refusedIndex = -1;
  card.ackModes = false;
  start(I::MainFPGA);
  EXPECT_EQ(device->imageStatus(), eZelnarProgressStatus_InProgress) << "update mode never acknowledged";
  card.take();
  card.ackEvery = 0;
  card.writes = 1;  // the card acknowledges no write
  EXPECT_FALSE(Polling([&] { return device->sendUpdatePacket(T::Main, S::FPGA, Bytes(100, 7)); }));
  std::size_t writes = 0;
  for (const auto& s : card.take()) writes += !s.in && (s.index & 0xFF) == 98;
  EXPECT_EQ(writes, 1u) << "the packet went to the card";
  EXPECT_EQ(device->imageStatus(), eZelnarProgressStatus_Failed);
  card.ackEvery = 1;

  card.ackModes = true;
  EXPECT_TRUE(start(I::MainFPGA));
  EXPECT_EQ(device->imageStatus(), eZelnarProgressStatus_InProgress);
  EXPECT_TRUE(stop(I::MainFPGA));
  EXPECT_EQ(device->imageStatus(), eZelnarProgressStatus_Done);

  ASSERT_TRUE(start(I::MainFPGA));
  card.refusedIndex = 97;
  EXPECT_FALSE(stop(I::MainFPGA)) << "completion refused";
  EXPECT_EQ(device->imageStatus(), eZelnarProgressStatus_Failed);
  card.refusedIndex = -1;
  EXPECT_FALSE(stop(I::MainFPGA)) << "a stop after a failure stays failed";
  EXPECT_EQ(device->imageStatus(), eZelnarProgressStatus_Failed);

  ASSERT_TRUE(start(I::MainFPGA));
  card.ackModes = false;
  card.ack = 0;
  EXPECT_FALSE(stop(I::MainFPGA)) << "completion never acknowledged";
  EXPECT_EQ(device->imageStatus(), eZelnarProgressStatus_Failed);

  // The main microcontroller's image ends with Exit Bootloader.
  card.ackModes = true;
  ASSERT_TRUE(start(I::MainPSoC));
  card.refuseBootloader = true;
  EXPECT_FALSE(stop(I::MainPSoC)) << "Exit Bootloader not sent";
  EXPECT_EQ(device->imageStatus(), eZelnarProgressStatus_Failed);
  card.refuseBootloader = false;
  ASSERT_TRUE(start(I::MainPSoC));
  card.take();
  EXPECT_TRUE(stop(I::MainPSoC));
  EXPECT_EQ(device->imageStatus(), eZelnarProgressStatus_Done);
  const auto sent = card.take();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().request, 3);
  EXPECT_EQ(sent.back().data, (Bytes{0x01, 0x3B, 0x00, 0x00, 0xC4, 0xFF, 0x17}));
}

// The wait polls the counter 9500 times; a greater value on the very last
// poll still comes too late, one poll earlier is in time.
TEST_F(USBDeviceTest, TheAcknowledgementWaitEndsWithItsPollBudget) {
  for (const int newerAt : {9500, 9499}) {
    usb::sim::Device card({0xFFFE, 0x0042, 0x14500000, "card", true});
    std::atomic<int> polls{0};
    card.setRequestHandler([&](IOUSBDevRequest& r) -> std::optional<IOReturn> {
      auto* out = static_cast<std::uint8_t*>(r.pData);
      const std::uint32_t counter = ++polls >= newerAt ? 6 : 5;
      out[0] = 4;
      std::memcpy(out + 1, &counter, 4);
      r.wLenDone = 5;
      return kIOReturnSuccess;
    });
    card.publish();
    auto device = Open(0x0042);
    ASSERT_TRUE(device);
    const bool newer = Polling([&] { return device->waitForACKValueNewerThan(5); });
    EXPECT_EQ(polls, newerAt);
    EXPECT_EQ(newer, newerAt < 9500) << "newer value at poll " << newerAt;
  }
}

TEST_F(USBDeviceTest, UnreadyRepliesAndTheBootloaderRoute) {
  ScriptedCard card(0x0033);
  auto device = Open(0x0033);
  ASSERT_TRUE(device);
  card.ready = false;
  std::uint8_t buffer[3] = {9, 9, 9};
  const auto result = Polling([&] { return device->getDeviceProperty(VersionInfo, 1, buffer, 3); });
  EXPECT_EQ(result.ret, 49);
  EXPECT_EQ(card.take().size(), 2000u);
  EXPECT_EQ(buffer[0], 9) << "the caller's buffer is untouched";
  EXPECT_FALSE(Polling([&] { return device->getVersionInfoFromHardware(I::MainFPGA).has_value(); }));
  EXPECT_TRUE((device->getVersionInfoFromHardware(I::MainHardware) == _ZelnarVersionInfo{0, 0, 0}));
  card.take();

  // Off the main microcontroller's image the route carries nothing.
  card.ready = true;
  ASSERT_TRUE(Polling([&] { return device->setFirmwareUpdateDFUMode(I::MainFPGA); }));
  card.take();
  EXPECT_EQ(device->PSoCBootloaderComm_MaxPayloadSize(), 57u);
  EXPECT_FALSE(device->PSoCBootloaderComm_WritePacket(Bytes(7, 1)));
  EXPECT_TRUE(card.take().empty());
  ASSERT_TRUE(Polling([&] { return device->setFirmwareUpdateDFUMode(I::MainPSoC); }));
  card.take();
  EXPECT_EQ(device->PSoCBootloaderComm_MaxPayloadSize(), 128u);
  EXPECT_FALSE(Polling([&] { return device->PSoCBootloaderComm_WritePacket(Bytes(136, 1)); }));
  EXPECT_TRUE(card.take().empty());
  EXPECT_TRUE(Polling([&] { return device->PSoCBootloaderComm_WritePacket(Bytes(135, 1)); }));
  auto sent = card.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].request, 3);
  EXPECT_EQ(sent[0].index, 135);
}

TEST_F(USBDeviceTest, ADeviceThatLeavesOrStallsFailsItsRequests) {
  auto card = std::make_unique<ScriptedCard>(0x0034);
  auto device = Open(0x0034);
  ASSERT_TRUE(device);
  // A request the device never answers ends after 5 s of clock.
  card->device.setRequestHandler([](IOUSBDevRequest&) -> std::optional<IOReturn> { return std::nullopt; });
  const std::uint64_t start = dispatch::HostTimeNanos();
  std::uint8_t byte = 0;
  EXPECT_EQ(OnClock([&] { return device->sendOutVendorRequest(2, 99, 0, &byte, 1); }), kIOReturnTimeout);
  EXPECT_GE(dispatch::HostTimeNanos() - start, 5000 * kMs);
  card.reset();
  EXPECT_EQ(device->sendOutVendorRequest(2, 99, 0, &byte, 1), kIOReturnNoDevice);
  EXPECT_FALSE(OnClock([&] { return device->sendUpdatePacket(T::Main, S::FPGA, Bytes(4, 1)); }));
}

// A card that stops answering in the middle of a binary image: every
// acknowledgement poll then lasts a read's own time limit, yet the wait
// gives up after the 95 s it has, not after its 9500 polls.
TEST_F(USBDeviceTest, ACardThatStopsAnsweringFailsTheImageWithinTheAcknowledgementWait) {
  struct Case {
    const char* what;
    bool stall;                 // reads never complete (else: replies say "not ready")
    std::uint64_t readLimit;    // what one poll can take then
  };
  const Case cases[] = {{"replies not ready", false, 2000 * kMs}, {"reads never complete", true, 5000 * kMs}};
  std::uint16_t product = 0x0040;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedCard card(product);
    auto device = Open(product++);
    ASSERT_TRUE(device);
    ASSERT_TRUE(Polling([&] { return device->sendUpdatePacket(T::Main, S::FPGA, Bytes(4, 1)); }));
    if (c.stall) {
      // Writes still go through; no read ever completes.
      card.device.setRequestHandler([](IOUSBDevRequest& r) -> std::optional<IOReturn> {
        if (r.bmRequestType & 0x80) return std::nullopt;
        return kIOReturnSuccess;
      });
    } else {
      std::lock_guard lock(card.mutex);
      card.ready = false;
      card.ackEvery = 0;
    }
    const std::uint64_t start = dispatch::HostTimeNanos();
    if (c.stall) {
      EXPECT_FALSE(OnClock([&] { return device->sendUpdatePacket(T::Main, S::FPGA, Bytes(64, 7)); }));
    } else {
      // Every wait of the polls is a sleep (one every 10 ms of the 95 s).
      EXPECT_FALSE(Polling([&] { return device->sendUpdatePacket(T::Main, S::FPGA, Bytes(64, 7)); }));
    }
    const std::uint64_t took = dispatch::HostTimeNanos() - start;
    EXPECT_GE(took, 95'000 * kMs);
    EXPECT_LE(took, 95'000 * kMs + c.readLimit + 1'000 * kMs);
    EXPECT_EQ(device->imageStatus(), eZelnarProgressStatus_Failed);
  }
}

}  // namespace

// The libusb backend beside the simulated one: run in a child process of
// this program (the backend starts when the library loads), it must come up
// cleanly on a machine with or without a USB bus, say so in one log line at
// most, and leave the simulated devices listed and working.
namespace {

TEST(LibusbBackendChild, SimulatedDevicesStayListedBesideTheBus) {
  const char* backend = std::getenv("MARIVANE_USB_BACKEND");
  if (!backend || std::string(backend) != "sim,libusb") GTEST_SKIP() << "runs as the child of LibusbBackend";
  dispatch::UseManualClock();
  ScriptedCard card(0x0036);
  auto device = Open(0x0036);
  ASSERT_TRUE(device);
  EXPECT_TRUE(OnClock([&] { return device->getVersionInfoFromHardware(I::MainFPGA).has_value(); }));
  EXPECT_TRUE(USBUpdaterDevicesManager::create(0xFFFE, 0x0037)->usbDevices().empty());
}

TEST(LibusbBackend, StartsCleanlyWithOrWithoutABus) {
  const std::string command =
      "MARIVANE_USB_BACKEND=sim,libusb /proc/" + std::to_string(::getpid()) +
      "/exe --gtest_filter=LibusbBackendChild.* 2>&1";
  FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, child)) output += buffer;
  const int status = ::pclose(child);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  std::size_t logLines = 0;
  for (std::size_t at = output.find("usb: "); at != std::string::npos; at = output.find("usb: ", at + 1)) ++logLines;
  EXPECT_LE(logLines, 1u) << output;
}

}  // namespace
