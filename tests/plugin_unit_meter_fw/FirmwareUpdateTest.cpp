// The unit's firmware update through its firmware-update property members,
// against a simulated unit that checks what it receives and runs the new
// versions after its restart.

#include <atomic>
#include <sstream>
#include <thread>

#include "UnitFixture.h"
#include "simulator/FirmwareImage.h"

using namespace unittest;

namespace {

constexpr UInt32 kElementPSoC = 2;
constexpr UInt32 kElementResource = 3;
constexpr UInt32 kElementFPGA = 4;
constexpr UInt32 kElementSlot1 = 8;
constexpr UInt32 kElementSlot2 = 10;

sim::UnitConfig Config(std::uint64_t uid) {
  sim::UnitConfig config;
  config.unitUID = uid;
  config.deviceUID = "FW-" + std::to_string(uid);
  config.moduleTypes = {1, 2};
  return config;
}

// One bootloader frame as the unit received it over the remote I2C link.
struct BootFrame {
  UInt8 command;
  std::vector<UInt8> data;
};

std::vector<BootFrame> BootFrames(const sim::SimulatedUnit& unit) {
  std::vector<BootFrame> frames;
  for (const auto& r : unit.miscRequests()) {
    if (r.request != sim::kMiscWriteRemoteI2C || r.block.size() < 15) continue;
    const UInt8* f = r.block.data() + 8;
    const size_t length = f[2] | (f[3] << 8);
    if (r.block.size() < 8 + 7 + length) continue;
    frames.push_back(BootFrame{f[1], std::vector<UInt8>(f + 4, f + 4 + length)});
  }
  return frames;
}

std::vector<std::string> Lines(const std::vector<std::uint8_t>& text) {
  std::vector<std::string> lines;
  std::istringstream in(std::string(text.begin(), text.end()));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

class FirmwareUpdate : public ::testing::Test {
 protected:
  void start(std::uint64_t uid) { start(Config(uid)); }
  void start(const sim::UnitConfig& config) {
    live = std::make_unique<LiveUnit>(config);
    ASSERT_TRUE(live->bringUp());
  }
  void TearDown() override { live.reset(); }

  Kesto2TAudioDevice& unit() { return live->unit(); }
  sim::SimulatedUnit& sim() { return live->sim(); }

  // One write of the property at a part element (or element 0); its status.
  OSStatus write(UInt32 element, CFPropertyListRef envelope) {
    OSStatus status = RunOnClock([&] { return unit()._setFirmwareUpdate(element, envelope); });
    CFRelease(envelope);
    return status;
  }
  OSStatus write(UInt32 element, const std::vector<std::uint8_t>& bytes) { return write(element, Envelope(bytes)); }
  OSStatus write(UInt32 element, const std::string& line) {
    return write(element, std::vector<std::uint8_t>(line.begin(), line.end()));
  }
  UInt32 status(UInt32 element) {
    UInt32 value = 99;
    EXPECT_EQ(unit()._getFirmwareUpdateStatus(element, &value), 0);
    return value;
  }
  // Streams one part: start, data in writes of `chunk` bytes, stop, and
  // waits for the unit's verdict.
  UInt32 streamPart(UInt32 element, const std::vector<std::uint8_t>& image, size_t chunk = 1000) {
    EXPECT_EQ(write(element, std::vector<std::uint8_t>{}), 0);
    EXPECT_EQ(status(element), eZelnarProgressStatus_InProgress);
    for (size_t at = 0; at < image.size(); at += chunk)
      EXPECT_EQ(write(element, std::vector<std::uint8_t>(image.begin() + at,
                                                         image.begin() + std::min(image.size(), at + chunk))),
                0);
    EXPECT_EQ(write(element, std::vector<std::uint8_t>{}), 0);
    AdvanceUntil([&] { return status(element) != eZelnarProgressStatus_InProgress; }, 2000 * kMs);
    return status(element);
  }
  // The header line: the microcontroller enters its bootloader.
  void startPSoC(const std::string& header = "1E9E11690000") {
    ASSERT_EQ(write(kElementPSoC, header), 0);
    ASSERT_EQ(status(kElementPSoC), eZelnarProgressStatus_InProgress);
  }

  std::unique_ptr<LiveUnit> live;
};

TEST_F(FirmwareUpdate, AnFPGAWriteGoesOutIn64BytePacketsAndEndingAfterTheMainFPGAAsksForRestart1) {
  start(0xF1);
  ASSERT_EQ(write(0, U32Envelope(1)), 0);
  EXPECT_TRUE(unit().isHidden(false));
  ASSERT_EQ(write(kElementFPGA, std::vector<std::uint8_t>(10, 0xAB)), 0) << "a start write transfers nothing";
  EXPECT_EQ(status(kElementFPGA), eZelnarProgressStatus_InProgress);
  EXPECT_EQ(status(kElementPSoC), eZelnarProgressStatus_Invalid) << "another part's element answers Invalid";
  EXPECT_EQ(status(kElementSlot2), eZelnarProgressStatus_Invalid);
  UInt32 ignored = 0;
  EXPECT_EQ(unit()._getFirmwareUpdateStatus(5, &ignored), kAudioHardwareIllegalOperationError);
  // Writes at other elements, and values that are no envelope, are refused;
  // an envelope without data does nothing.
  EXPECT_EQ(write(5, std::vector<std::uint8_t>{1}), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(write(kElementFPGA, CFSTR("text")), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(write(0, Envelope({1, 2})), kAudioHardwareIllegalOperationError);
  CFMutableDictionaryRef noData = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks);
  EXPECT_EQ(write(kElementFPGA, noData), 0);
  EXPECT_EQ(status(kElementFPGA), eZelnarProgressStatus_InProgress);
  EXPECT_TRUE(sim().firmwareData(3).empty());

  sim().clearRecords();
  std::vector<std::uint8_t> bytes(150);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  ASSERT_EQ(write(kElementFPGA, bytes), 0);
  std::vector<size_t> sizes;
  for (const auto& p : sim().receivedPackets())
    if (p.property() == 98) {
      sizes.push_back(p.length());
      EXPECT_EQ(p.index1(), p.length());
    }
  EXPECT_EQ(sizes, (std::vector<size_t>{64, 64, 22}));
  EXPECT_EQ(sim().firmwareData(3), bytes);

  // Data for another part while the FPGA is in progress is refused.
  EXPECT_EQ(write(kElementResource, std::vector<std::uint8_t>(8, 1)), kAudioHardwareUnspecifiedError);

  ASSERT_EQ(write(kElementFPGA, std::vector<std::uint8_t>{}), 0);
  ASSERT_TRUE(AdvanceUntil([&] { return status(kElementFPGA) == eZelnarProgressStatus_Done; }, 1000 * kMs));

  sim().clearRecords();
  ASSERT_EQ(write(0, U32Envelope(0)), 0);
  std::vector<sim::Packet> restarts;
  for (const auto& p : sim().receivedPackets())
    if (p.property() == 99) restarts.push_back(p);
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0].data(), std::vector<std::uint8_t>{1});
  for (const auto& r : sim().miscRequests())
    EXPECT_NE(r.request, sim::kMiscPrepareFirmwareUpdate) << "the driver is not told that the update ended";
  // The unit's restart reports (power off, power on, then everything) reach
  // the main loop on its own thread: the unit shows again once they did.
  ASSERT_TRUE(dispatch::WaitUntilQuiet());
  EXPECT_FALSE(unit().isHidden(false));
}

TEST_F(FirmwareUpdate, AnAcknowledgeCounterPast255StillPacesEveryPacket) {
  start(0xF2);
  ASSERT_EQ(write(0, U32Envelope(1)), 0);
  ASSERT_EQ(write(kElementResource, std::vector<std::uint8_t>{}), 0);
  // 300 packets: the counter passes 255; each packet still waits for its
  // own acknowledge, so every one of them reaches the unit in order.
  std::vector<std::uint8_t> bytes(300 * 64);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_EQ(write(kElementResource, bytes), 0);
  EXPECT_EQ(status(kElementResource), eZelnarProgressStatus_InProgress);
  EXPECT_EQ(sim().acknowledgeCounter(), 300u);
  EXPECT_EQ(sim().firmwareData(2), bytes);
}

TEST(FirmwareAcknowledge, APacketWaitsForItsOwnAcknowledgeWhateverTheCounterReached) {
  sim::UnitConfig config = Config(0xF9);
  sim::SimulatedUnit unit(config);
  unit.plug();
  io_service_t service = IORegistryEntryFromPath(kIOMainPortDefault, unit.service()->path().c_str());
  Kesto2TCommand command(service);
  ASSERT_TRUE(command.openConnection());
  // No notification port: only the acknowledges given here arrive.
  const UInt8 chunk[64] = {};
  for (UInt32 counter : {5u, 255u, 300u, 511u}) {
    command.receivedFWUAck(counter);
    std::atomic<bool> sent{false};
    const size_t waiters = dispatch::ClockWaiterCount();
    std::thread worker([&] { sent = command.sendFirmwareUpdatePacket(chunk, sizeof chunk); });
    while (dispatch::ClockWaiterCount() <= waiters) std::this_thread::yield();  // the send is waiting
    dispatch::AdvanceClock(1000 * kMs, 100 * kMs);
    EXPECT_FALSE(sent) << "counter " << counter << ": no acknowledge yet";
    command.receivedFWUAck(counter + 1);
    dispatch::AdvanceClock(100 * kMs, 100 * kMs);
    worker.join();
    EXPECT_TRUE(sent) << "counter " << counter;
  }
  command.closeConnection();
  IOObjectRelease(service);
  unit.unplug();
}

TEST_F(FirmwareUpdate, TheShippedImagesUpdateEveryPartAndTheVersionCheckThenMatches) {
  ShippedBundle bundle;
  ASSERT_TRUE(bundle.valid());
  start(0xF3);
  ASSERT_TRUE(AdvanceUntil([&] { return unit().reportedUID(3) == 0xF3; }, 1000 * kMs));
  EXPECT_FALSE(unit().firmwareMatchesInstalledSoftware()) << "the simulated unit starts with version 0.0.0";

  ASSERT_EQ(write(0, U32Envelope(1)), 0);
  // The microcontroller, line by line.
  const std::vector<std::string> lines = Lines(ShippedBundle::Resource("Kesto2T_PSoC.cyacd"));
  ASSERT_EQ(lines.size(), 4u);
  startPSoC(lines[0]);
  sim().clearRecords();
  for (size_t i = 1; i < lines.size(); ++i) {
    ASSERT_EQ(write(kElementPSoC, lines[i]), 0);
    ASSERT_EQ(status(kElementPSoC), eZelnarProgressStatus_InProgress) << "row line " << i;
  }
  // The first row holds 300 data bytes: two send-data commands of 117 and
  // a program-row command with the last 66.
  std::vector<BootFrame> frames = BootFrames(sim());
  std::vector<BootFrame> firstRow;
  for (const BootFrame& f : frames) {
    if (f.command == 0x37 || f.command == 0x39) firstRow.push_back(f);
    if (f.command == 0x39) break;
  }
  ASSERT_EQ(firstRow.size(), 3u);
  EXPECT_EQ(firstRow[0].command, 0x37);
  EXPECT_EQ(firstRow[0].data.size(), 117u);
  EXPECT_EQ(firstRow[1].command, 0x37);
  EXPECT_EQ(firstRow[1].data.size(), 117u);
  EXPECT_EQ(firstRow[2].command, 0x39);
  EXPECT_EQ(firstRow[2].data.size(), 3u + 66u);
  EXPECT_EQ(sim().programmedRow(0, 0).size(), 300u);
  EXPECT_EQ(sim().programmedRowCount(), 3u);

  ASSERT_EQ(write(kElementPSoC, std::vector<std::uint8_t>{}), 0);
  ASSERT_TRUE(AdvanceUntil([&] { return status(kElementPSoC) == eZelnarProgressStatus_Done; }, 2000 * kMs));
  // The restarted unit's power-switch reports ask for the microcontroller's
  // version; the end of the image then asks for the versions at index 0.
  std::vector<UInt8> asked;
  for (const auto& p : sim().receivedPackets())
    if (p.type() == kCommandMessageGet && p.property() == 128) asked.push_back(p.index1());
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back(), 0);
  EXPECT_EQ(unit().versionInfo(1).major, 2);
  EXPECT_EQ(unit().versionInfo(1).minor, 1);
  EXPECT_EQ(unit().versionInfo(1).build, 5);

  // The streamed parts.
  EXPECT_EQ(streamPart(kElementResource, ShippedBundle::Resource("Kesto2T_Resource.bin"), 100),
            eZelnarProgressStatus_Done);
  EXPECT_EQ(streamPart(kElementSlot1, ShippedBundle::Resource("AD8_FPGA.bin")), eZelnarProgressStatus_Done);
  EXPECT_EQ(streamPart(kElementSlot2, ShippedBundle::Resource("AD8_FPGA.bin")), eZelnarProgressStatus_Done);
  EXPECT_EQ(streamPart(kElementFPGA, ShippedBundle::Resource("Kesto2T_FPGA.bin"), 150), eZelnarProgressStatus_Done);
  EXPECT_EQ(sim().rejectedFirmwareImages(), 0);
  EXPECT_FALSE(unit().firmwareMatchesInstalledSoftware()) << "the new FPGAs run only after the restart";

  // The end: the unit restarts with its new firmware and reports it.
  ASSERT_EQ(write(0, U32Envelope(0)), 0);
  EXPECT_EQ(sim().firmwareVersion(3).minor, 4);
  ASSERT_TRUE(AdvanceUntil([&] { return unit().firmwareMatchesInstalledSoftware(); }, 3000 * kMs));
  EXPECT_EQ(unit().versionInfo(7).minor, 0x12);

  CFDictionaryRef info = unit().unitSpecificVersionInfo();
  ASSERT_NE(info, nullptr);
  CFDictionaryRef fields = static_cast<CFDictionaryRef>(CFDictionaryGetValue(info, CFSTR("info")));
  ASSERT_NE(fields, nullptr);
  EXPECT_EQ(cf::ToStdString(static_cast<CFStringRef>(CFDictionaryGetValue(fields, CFSTR("Main Firmware version")))),
            "2.1.5.2");
  EXPECT_EQ(cf::ToStdString(static_cast<CFStringRef>(CFDictionaryGetValue(fields, CFSTR("FPGA Firmware version")))),
            "1.4");
  EXPECT_EQ(cf::ToStdString(static_cast<CFStringRef>(CFDictionaryGetValue(fields, CFSTR("UID")))),
            "0x00000000000000F3");
  CFArrayRef children = static_cast<CFArrayRef>(CFDictionaryGetValue(info, CFSTR("Children")));
  ASSERT_NE(children, nullptr);
  EXPECT_EQ(CFArrayGetCount(children), 2);
  CFRelease(info);
}

TEST_F(FirmwareUpdate, AMicrocontrollerThatReportsOnlyPowerOnAfterItsRestartCompletes) {
  sim::UnitConfig config = Config(0xF6);
  config.restartReportsPowerOff = false;
  start(config);
  ASSERT_EQ(write(0, U32Envelope(1)), 0);
  startPSoC();
  ASSERT_EQ(write(kElementPSoC, std::string(":000005000301020306")), 0);
  ASSERT_EQ(write(kElementPSoC, std::vector<std::uint8_t>{}), 0);
  EXPECT_NE(status(kElementPSoC), eZelnarProgressStatus_Failed) << "the power-on report was not seen";
  EXPECT_TRUE(AdvanceUntil([&] { return status(kElementPSoC) == eZelnarProgressStatus_Done; }, 2000 * kMs));
}

TEST_F(FirmwareUpdate, TheUnitStaysHiddenUntilTheUpdateEnds) {
  start(0xF7);
  ASSERT_TRUE(dispatch::WaitUntilQuiet());
  ASSERT_TRUE(unit().isConfigurationBuilt());
  ASSERT_EQ(write(0, U32Envelope(1)), 0);
  ASSERT_TRUE(unit().isHidden(false));
  // The unit's "everything reported", as after a restart in the middle of
  // an update, does not show it.
  sim().sendFrontPanelChange(68, 0, 0, {1});
  ASSERT_TRUE(dispatch::WaitUntilQuiet());
  EXPECT_TRUE(unit().isHidden(false));
  // Ended, the unit restarts and shows again once it has reported.
  ASSERT_EQ(write(0, U32Envelope(0)), 0);
  ASSERT_TRUE(dispatch::WaitUntilQuiet());
  EXPECT_FALSE(unit().isHidden(false));
}

TEST_F(FirmwareUpdate, ADamagedStreamedImageFailsItsPart) {
  start(0xF4);
  ASSERT_EQ(write(0, U32Envelope(1)), 0);
  std::vector<std::uint8_t> image = ShippedBundle::Resource("Kesto2T_Resource.bin");
  image.pop_back();  // one byte short
  EXPECT_EQ(streamPart(kElementResource, image), eZelnarProgressStatus_Failed);
  EXPECT_EQ(sim().rejectedFirmwareImages(), 1);
  // Failed allows a new start of the part.
  EXPECT_EQ(streamPart(kElementResource, ShippedBundle::Resource("Kesto2T_Resource.bin")),
            eZelnarProgressStatus_Done);
}

TEST_F(FirmwareUpdate, BrokenMicrocontrollerLinesAreRefusedOrSkipped) {
  start(0xF5);
  ASSERT_EQ(write(0, U32Envelope(1)), 0);
  // A header shorter than 12 characters changes nothing.
  ASSERT_EQ(write(kElementPSoC, std::string("1E9E1169")), 0);
  EXPECT_EQ(status(kElementPSoC), eZelnarProgressStatus_Invalid);
  startPSoC();

  // A line without its colon is skipped.
  EXPECT_EQ(write(kElementPSoC, std::string("00000000030102035A")), 0);
  EXPECT_EQ(status(kElementPSoC), eZelnarProgressStatus_InProgress);
  // A good row.
  EXPECT_EQ(write(kElementPSoC, std::string(":000005000301020306")), 0);
  EXPECT_EQ(status(kElementPSoC), eZelnarProgressStatus_InProgress);
  EXPECT_EQ(sim().programmedRow(0, 5), (std::vector<std::uint8_t>{1, 2, 3}));

  // A row whose length says 4 but carries 3 bytes is never programmed as
  // an empty row: the part fails.
  EXPECT_EQ(write(kElementPSoC, std::string(":000006000401020306")), 0);
  EXPECT_EQ(status(kElementPSoC), eZelnarProgressStatus_Failed);
  EXPECT_EQ(sim().programmedRowCount(), 1u);

  // A row longer than the row buffer (768 bytes) is refused.
  startPSoC();
  std::string longRow = ":0000070301";
  for (int i = 0; i < 769; ++i) longRow += "00";
  longRow += "00";
  EXPECT_EQ(write(kElementPSoC, longRow), 0);
  EXPECT_EQ(status(kElementPSoC), eZelnarProgressStatus_Failed);
  EXPECT_EQ(sim().programmedRowCount(), 1u);

  // A row whose checksum disagrees with what the unit verifies fails.
  startPSoC();
  EXPECT_EQ(write(kElementPSoC, std::string(":000008000301020307")), 0);
  EXPECT_EQ(status(kElementPSoC), eZelnarProgressStatus_Failed);
}

}  // namespace
