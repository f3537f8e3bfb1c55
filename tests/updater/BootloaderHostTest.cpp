// The bootloader host against a scripted transport and against the
// simulated bootloader, and the .cyacd line records.

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "../support/ClockWorker.h"
#include "PSoc/PSoCBootloaderCommunication.h"
#include "dispatch/Clock.h"
#include "simulator/Bootloader.h"

namespace {

using namespace fwupdater;
using Host = PSoCBootloaderCommunication;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Records what is written; answers each read with the simulated
// bootloader's response, or a scripted one.
class Transport : public PSoCBootloaderCommProtocol {
 public:
  explicit Transport(std::size_t payload) : payload_(payload) {}
  std::vector<Bytes> written;
  // Each read takes one entry from the front, and an empty optional in the queue plays a read that
  // brings nothing. Once the queue runs out, reads fall through to the chip.
  std::deque<std::optional<Bytes>> scripted;  // used before the bootloader
  sim::Bootloader chip;
  // When false, packets are only recorded and never reach the chip, so a read past the end of the
  // script returns no answer.
  bool useChip = true;
  int reads = 0;
  void PSoCBootloaderComm_Open() override {}
  void PSoCBootloaderComm_Close() override {}
  bool PSoCBootloaderComm_WritePacket(const Bytes& packet) override {
    written.push_back(packet);
    if (useChip) chip.write(packet.data(), packet.size());
    return true;
  }
  // The requested length is ignored: a response comes back whole, at whatever size the script or
  // the chip gave it.
  std::optional<Bytes> PSoCBootloaderComm_ReadPacketWithLength(std::size_t) override {
    ++reads;
    if (!scripted.empty()) {
      auto answer = scripted.front();
      scripted.pop_front();
      return answer;
    }
    if (!useChip) return std::nullopt;
    Bytes r = chip.takeResponse();
    if (r.empty()) return std::nullopt;
    return r;
  }
  bool PSoCBootloaderComm_IsConnected() override { return true; }
  std::size_t PSoCBootloaderComm_MaxPayloadSize() override { return payload_; }

 private:
  std::size_t payload_;
};

TEST(BootloaderHost, PacketsAndChecksums) {
  // The checksum is the two's complement of the 16-bit sum of the bytes before it, low byte first:
  // 0x01 + 0x38 = 0x39, and 0x10000 - 0x39 = 0xFFC7, sent as C7 FF.
  EXPECT_EQ(Host::createPacketWithCommand(Host::kEnterBootloader), (Bytes{0x01, 0x38, 0, 0, 0xC7, 0xFF, 0x17}));
  EXPECT_EQ(Host::createPacketWithCommand(Host::kExitBootloader), (Bytes{0x01, 0x3B, 0, 0, 0xC4, 0xFF, 0x17}));
  const std::uint8_t array0 = 0;
  EXPECT_EQ(Host::createPacketWithCommand(Host::kGetFlashSize, &array0, 1),
            (Bytes{0x01, 0x32, 0x01, 0x00, 0x00, 0xCC, 0xFF, 0x17}));
  // The checksum type is static and so shared by every host; it goes back to 0 right after the CRC
  // is taken, or later packets and tests would be framed with a CRC instead of the sum.
  Host::setCheckSumType(1);
  const Bytes check = Text("123456789");
  const std::uint16_t crc = Host::CalculateChecksumFor(check.data(), check.size());
  Host::setCheckSumType(0);
  // 0x906E is the standard check value of CRC-16/X-25 over these nine digits; the host returns it
  // with its bytes swapped, as 0x6E90.
  EXPECT_EQ(static_cast<std::uint16_t>((crc << 8) | (crc >> 8)), 0x906E);
}

TEST(BootloaderHost, ResponseChecks) {
  struct Case {
    std::optional<Bytes> response;
    // The status byte the chip sent (0x0A gives 10), or 0xFE when the response is missing, cut
    // short or wrongly framed.
    int expected;
  } cases[] = {
      {Bytes{0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x17}, 0},
      {Bytes{0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF}, 0xFE},
      {std::nullopt, 0xFE},
      {sim::Bootloader::Frame(0x0A, {}, false), 10},
      {Bytes{0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x17, 0, 0, 0, 0, 0}, 0},  // filler after a data-less response
      {Bytes{0x01, 0x00, 0x00, 0x00, 0xFE, 0xFF, 0x17}, 0xFE},              // bad checksum
      {Bytes{0x02, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x17}, 0xFE},
  };
  for (const Case& c : cases) EXPECT_EQ(Host::basicResponseCheck(c.response), c.expected);
  // A length field of 4 over 3 data bytes.
  Bytes shortData = sim::Bootloader::Frame(0, {1, 2, 3}, false);
  shortData[2] = 4;
  // The checksum is made to fit the altered length byte, so a refusal cannot come from a stale
  // sum. It covers all but the last three bytes, which are the checksum itself and the end byte.
  const std::uint16_t sum = Host::CalculateChecksumFor(shortData.data(), shortData.size() - 3);
  shortData[shortData.size() - 3] = static_cast<std::uint8_t>(sum & 0xFF);
  shortData[shortData.size() - 2] = static_cast<std::uint8_t>(sum >> 8);
  EXPECT_EQ(Host::basicResponseCheck(shortData), 0xFE);
  EXPECT_EQ(Host::longDescriptionForPSoCErrorCode(0x0A), "The flash row number is not valid.");
  EXPECT_EQ(Host::longDescriptionForPSoCErrorCode(0x02), "Unknown code : 0x02");
}

// Data bytes of every Send Data and Program Row packet written.
std::vector<std::size_t> RowPackets(const std::vector<Bytes>& written) {
  std::vector<std::size_t> sizes;
  // Bytes 2 and 3 hold the length, low byte first. For Program Row it includes three bytes of
  // array and row number ahead of the data.
  for (const Bytes& p : written)
    if (p[1] == Host::kSendData || p[1] == Host::kProgramRow) sizes.push_back(p[2] | (p[3] << 8));
  return sizes;
}

TEST(BootloaderHost, RowsAreCutByThePayloadAndVerified) {
  Bytes row(256);
  // Since 7 is odd, the 256 products take every byte value once, so a piece that is lost, repeated
  // or misplaced changes the row read back from the chip.
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i * 7);
  struct Case {
    std::size_t payload;
    // A piece holds the payload less 11 bytes. With 128 that is 117 + 117 + 22, and the last piece
    // travels in Program Row with three more bytes, 25; with 57 it is five times 46, then 26 + 3 =
    // 29.
    std::vector<std::size_t> packets;
  } cases[] = {{128, {117, 117, 25}}, {57, {46, 46, 46, 46, 46, 29}}};
  for (const Case& c : cases) {
    Transport t(c.payload);
    Host host(&t);
    ASSERT_TRUE(host.EnterBootloader());
    // Dropping the enter packet makes front() the first packet sent for the row.
    t.written.clear();
    ASSERT_TRUE(host.programPSoCFirmwareRow(0, 3, row));
    EXPECT_EQ(t.written.front()[1], Host::kGetFlashSize) << "the range is asked once";
    EXPECT_EQ(RowPackets(t.written), c.packets);
    EXPECT_EQ(t.chip.row(0, 3), row) << "the flash holds the row";
    unsigned sum = 0;
    for (auto b : row) sum += b;
    // The row checksum adds the array, the row number and the size, each multi-byte value low byte
    // first, to the data. Here the data sums to 32640, low byte 0x80, and 3 for the row and 1 for
    // the high byte of 256 give 0x84.
    const std::uint8_t expected = static_cast<std::uint8_t>(sum + 0 + 3 + 0 + 0 + 1);
    EXPECT_TRUE(host.verifyChecksumForRow(0, 3, expected));
    EXPECT_FALSE(host.verifyChecksumForRow(0, 3, static_cast<std::uint8_t>(expected + 1)))
        << "the chip's checksum must be the image's";
    t.written.clear();
    // This is the largest row that needs no Send Data packet: 117 bytes go out as 120, and 46 as
    // 49.
    EXPECT_TRUE(host.programPSoCFirmwareRow(0, 4, Bytes(c.payload - 11, 1)));
    EXPECT_EQ(RowPackets(t.written), (std::vector<std::size_t>{c.payload - 11 + 3})) << "one Program Row";
    t.written.clear();
    // An empty row counts as success and sends nothing, not even a range request.
    EXPECT_TRUE(host.programPSoCFirmwareRow(0, 5, {}));
    EXPECT_TRUE(t.written.empty());
    EXPECT_FALSE(host.programPSoCFirmwareRow(64, 0, row));
    EXPECT_TRUE(t.written.empty()) << "array 64 is refused unsent";
    EXPECT_FALSE(host.programPSoCFirmwareRow(0, 256, row));
    EXPECT_TRUE(t.written.empty()) << "a row above the range is refused from the fetched range";
  }
}

TEST(BootloaderHost, ShortRangeAndChecksumResponsesAreNoAnswer) {
  Transport t(57);
  t.useChip = false;
  Host host(&t);
  t.scripted.push_back(sim::Bootloader::Frame(0, {0, 0, 255}, false));  // 3 range bytes
  EXPECT_FALSE(host.validatePSOCFirmwareRow(0, 1));
  // A refused range is not kept, so the next validation asks again and takes the second scripted
  // answer.
  EXPECT_FALSE(host.rowDescription(0).updated);
  // Four bytes make a range: first and last row, low byte first, here 0 to 255.
  t.scripted.push_back(sim::Bootloader::Frame(0, {0, 0, 255, 0}, false));
  EXPECT_TRUE(host.validatePSOCFirmwareRow(0, 1));
  t.scripted.push_back(sim::Bootloader::Frame(0, {}, false));  // no checksum byte
  // The expected value is 0 on purpose: a missing checksum byte taken as zero would pass here.
  EXPECT_FALSE(host.verifyChecksumForRow(0, 1, 0));
}

TEST(BootloaderHost, EnterGivesUpAfterFiveRefusals) {
  dispatch::UseManualClock();
  Transport t(57);
  t.useChip = false;
  for (int i = 0; i < 5; ++i) t.scripted.push_back(sim::Bootloader::Frame(0x05, {}, false));
  const std::uint64_t start = dispatch::HostTimeNanos();
  const bool entered = clockworker::RunOnClock(
      [&] {
        Host host(&t);
        return host.EnterBootloader();
      },
      10'000'000, 10'000'000, 60'000'000'000ull);
  EXPECT_FALSE(entered);
  // Five tries must span at least 2.5 seconds of the manual clock, an average of 500 ms each.
  EXPECT_GE(dispatch::HostTimeNanos() - start, 2'500'000'000ull);
  EXPECT_EQ(t.written.size(), 5u);
}

TEST(CyacdRecords, HeaderAndRowLines) {
  // Twelve hex digits: eight of silicon ID, two of revision, two of checksum type.
  auto header = Cyacd_HeaderRecord::CreateFromTextFileLine(Text("2E1234560100"));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->siliconID, 0x2E123456u);
  EXPECT_EQ(header->siliconRev, 1);
  EXPECT_EQ(header->checkSumType, 0);
  // One digit short, one too many, a carriage return left on the line, and a character that is not
  // hex.
  for (const char* bad : {"2E123456010", "2E12345601000", "2E1234560100\r", "2E12345601G0"})
    EXPECT_FALSE(Cyacd_HeaderRecord::CreateFromTextFileLine(Text(bad))) << bad;

  // After the colon come array 00, row 0001, length 0002, the data AA BB and the line's checksum
  // 98.
  auto row = Cyacd_DataRecord::CreateFromTextFileLine(Text(":0000010002AABB98"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->rowID, 0);
  EXPECT_EQ(row->rowNumber, 1);
  EXPECT_EQ(*row->payload, (Bytes{0xAA, 0xBB}));
  // The line's 0x98 plus its array, row and length bytes: 0x98 + 1 + 2 = 0x9B.
  EXPECT_EQ(row->rowChecksum, 0x9B);
  EXPECT_EQ(Cyacd_DataRecord::CreateFromTextFileLine(Text(":0000010002aabb98"))->payload, row->payload);
  auto empty = Cyacd_DataRecord::CreateFromTextFileLine(Text(":000001000000"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->payload->empty());
  // Length 1 with one data byte is accepted; the first bad line below differs only in claiming
  // length 0 over that same byte.
  EXPECT_TRUE(Cyacd_DataRecord::CreateFromTextFileLine(Text(":00000100010100")));
  for (const char* bad : {":00000100000100", "0000010002AABB98", "", ":", ":0000010002AABB9", ":0000010002AABX98",
                          ":00 0010002AABB98"})
    EXPECT_FALSE(Cyacd_DataRecord::CreateFromTextFileLine(Text(bad))) << bad;
  // Two digits are refused although they would make a whole byte; four give two bytes, and an odd
  // count is refused.
  EXPECT_FALSE(convertHexDataToBinaryBuffer(Text("AB")));
  EXPECT_EQ(convertHexDataToBinaryBuffer(Text("ABCD"))->size(), 2u);
  EXPECT_FALSE(convertHexDataToBinaryBuffer(Text("ABCDE")));
}

}  // namespace
