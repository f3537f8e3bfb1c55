// The unit's side of firmware transfers: acknowledgements and the
// microcontroller's bootloader behind the remote I2C connection.

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "UnitClient.h"
#include "dispatch/Clock.h"
#include "simulator/FirmwareImage.h"
#include "../support/ProcessDirectory.h"

using namespace sim_test;

namespace {

// Time stands still in these tests until a test advances it, because UnitTestBase switches to the
// manual clock.
class FirmwareTest : public UnitTestBase {};

// The acknowledgement's counter is the little-endian word at byte 13 of the packet.
std::uint32_t AckValue(const sim::Packet& p) { return U32(p.bytes.data() + 13); }

// Follows the counter through one whole transfer: 1 on entering update mode, 2 and 3 for the two
// data packets, 4 for completion. A step left unanswered or answered twice would shift the numbers
// after it.
TEST_F(FirmwareTest, ModuleFirmwareTransferIsAcknowledgedStepByStep) {
  sim::SimulatedUnit unit(Config());
  unit.plug();
  UnitClient client(unit);
  ASSERT_TRUE(client.listen());

  ASSERT_EQ(client.set(96, 0, 0, {7}), kIOReturnSuccess);  // update mode for the slot 1 FPGA
  auto first = client.packets();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].property(), 140);
  EXPECT_EQ(first[0].length(), 4);
  EXPECT_EQ(AckValue(first[0]), 1u);
  EXPECT_TRUE(unit.inFirmwareUpdateMode());

  std::vector<std::uint8_t> chunk(64);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i);
  // The third argument repeats the number of data bytes, 64 here and 22 in the next packet. The
  // unit appends both, which gives the 86 bytes checked below.
  ASSERT_EQ(client.send(sim::Packet::Make(sim::kMessageSetData, 98, 64, 0, chunk)), kIOReturnSuccess);
  ASSERT_EQ(client.send(sim::Packet::Make(sim::kMessageSetData, 98, 22, 0,
                                          std::vector<std::uint8_t>(chunk.begin(), chunk.begin() + 22))),
            kIOReturnSuccess);
  auto acks = client.packets();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(AckValue(acks[0]), 2u);
  EXPECT_EQ(AckValue(acks[1]), 3u);
  EXPECT_EQ(unit.firmwareData(7).size(), 86u);

  // Has to be set before the completion command, as the unit sends this value back in its packet
  // for property 97.
  unit.setFirmwareCompleteResult(0);
  ASSERT_EQ(client.send(sim::Packet::Make(sim::kMessageSet, 97, 7, 0, {1})), kIOReturnSuccess);
  auto done = client.packets();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(AckValue(done[0]), 4u);
  EXPECT_EQ(done[1].property(), 97);
  EXPECT_EQ(done[1].data(), std::vector<std::uint8_t>{0});
  EXPECT_EQ(unit.acknowledgeCounter(), 4u);

  // The main FPGA is not acknowledged on entry; its result is reported.
  unit.setFirmwareCompleteResult(5);
  // Completion brings one packet here where index 7 brought two: the result 5, with no
  // acknowledgement ahead of it.
  client.set(96, 0, 0, {3});
  EXPECT_TRUE(client.packets().empty());
  client.send(sim::Packet::Make(sim::kMessageSet, 97, 3, 0, {1}));
  auto fpga = client.packets();
  ASSERT_EQ(fpga.size(), 1u);
  EXPECT_EQ(fpga[0].data(), std::vector<std::uint8_t>{5});
}

// Owns a temporary directory for one test. It is declared before the units that store their state
// in it, so that it is destroyed after them.
class FirmwareStateDirectory {
 public:
  FirmwareStateDirectory() {
    std::string pattern = testsupport::TemporaryPattern("marivane-sim-fw-XXXXXX");
    // mkdtemp fills in the X's inside pattern and returns a pointer into it, so the name is copied
    // to path before pattern goes out of scope.
    path = ::mkdtemp(pattern.data());
  }
  ~FirmwareStateDirectory() { std::filesystem::remove_all(path); }
  std::string path;
};

// Sends a module image to the slot 1 FPGA (firmware index 7) and restarts
// the unit, which then runs it.
void UpdateSlot1Module(UnitClient& client, const sim::FirmwareImageInfo& info) {
  const std::vector<std::uint8_t> image = sim::MakeFirmwareImage(info, std::vector<std::uint8_t>(150, 0x5A));
  ASSERT_EQ(client.set(96, 0, 0, {7}), kIOReturnSuccess);
  // Cuts the image into pieces of at most 100 bytes, whose size fits the one-byte index. An image
  // of 250 bytes would go as 100, 100 and 50.
  for (std::size_t at = 0; at < image.size(); at += 100) {
    const std::size_t n = std::min<std::size_t>(100, image.size() - at);
    ASSERT_EQ(client.send(sim::Packet::Make(sim::kMessageSetData, 98, static_cast<std::uint8_t>(n), 0,
                                            std::vector<std::uint8_t>(image.begin() + at, image.begin() + at + n))),
              kIOReturnSuccess);
  }
  ASSERT_EQ(client.send(sim::Packet::Make(sim::kMessageSet, 97, 7, 0, {1})), kIOReturnSuccess);
  ASSERT_EQ(client.send(sim::Packet::Make(sim::kMessageSet, 99, 0, 0, {1})), kIOReturnSuccess);
}

// Parts are printed in decimal, so Version{0, 0x12, 0x12} reads "0.18.18" and 0x11 reads 17.
std::string VersionText(const sim::Version& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build);
}

// What an update installed is kept with the unit's settings: it runs again
// after the unit is made anew from the same description, and a description
// with other firmware starts the unit with that.
TEST_F(FirmwareTest, AnUpdatesFirmwareOutlivesTheUnitWhileItsDescriptionStays) {
  FirmwareStateDirectory dir;
  sim::UnitConfig config = Config();
  config.stateDirectory = dir.path;
  // Index 7 is the one updated. Index 1 is left alone at first and changed later to make the
  // description a different one.
  config.versions[1] = sim::Version{2, 1, 4};
  config.versions[7] = sim::Version{0, 0x11, 0x11};
  {
    sim::SimulatedUnit unit(config);
    unit.plug();
    UnitClient client(unit);
    ASSERT_TRUE(client.listen());
    unit.setFirmwareCompleteResult(0);
    UpdateSlot1Module(client, {7, 0, 0x12, 0x12});
    EXPECT_EQ(VersionText(unit.firmwareVersion(7)), "0.18.18");
    // Written a second after the change, without a setting of its own.
    dispatch::AdvanceClock(1'100'000'000);
    // The unit still exists here, so the one file comes from the clock's advance and not from the
    // destructor.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 1);
  }
  {
    // This unit isn't plugged in: constructing it has to be enough to bring back the stored
    // firmware.
    sim::SimulatedUnit again(config);
    EXPECT_EQ(VersionText(again.firmwareVersion(7)), "0.18.18");
    EXPECT_EQ(VersionText(again.firmwareVersion(1)), "2.1.4");
  }
  sim::UnitConfig redescribed = config;
  // Index 1 alone differs, yet index 7 also drops back to its described 0x11. Stored firmware
  // belongs to the description as a whole, not to single entries.
  redescribed.versions[1] = sim::Version{2, 1, 3};
  {
    sim::SimulatedUnit other(redescribed);
    EXPECT_EQ(VersionText(other.firmwareVersion(7)), "0.17.17");
    EXPECT_EQ(VersionText(other.firmwareVersion(1)), "2.1.3");
  }
  // A damaged firmware entry changes nothing.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
    FILE* file = std::fopen(entry.path().c_str(), "w");
    ASSERT_TRUE(file);
    std::fputs("<plist version=\"1.0\"><dict><key>Firmware</key><dict><key>Described</key><data>AAE=</data>"
               "<key>Running</key><data>AAE=</data></dict></dict></plist>",
               file);
    std::fclose(file);
  }
  sim::SimulatedUnit damaged(config);
  EXPECT_EQ(VersionText(damaged.firmwareVersion(7)), "0.17.17");
}

// Every module has an identifier of its own, different from the other
// slot's and from another unit's; one the description gives stays.
TEST_F(FirmwareTest, EveryModuleReportsAnIdentifierOfItsOwn) {
  sim::UnitConfig a = Config(), b = Config();
  // a and b differ in just the unitUID from Config(), so equal module types must not lead to equal
  // identifiers.
  a.moduleTypes = {1, 5};
  b.moduleTypes = {1, 5};
  sim::UnitConfig given = Config();
  given.moduleUIDs = {0x1234, 0};
  given.moduleTypes = {1, 0};
  // Filled in loop order: two from a, two from b and one from given, whose second slot is empty.
  // That makes five, with the described 0x1234 last.
  std::vector<std::uint64_t> seen;
  for (const sim::UnitConfig& config : {a, b, given}) {
    sim::SimulatedUnit unit(config);
    unit.plug();
    UnitClient client(unit);
    ASSERT_TRUE(client.listen());
    for (std::uint8_t index : {7, 9}) {
      client.send(sim::Packet::Make(sim::kMessageGet, 121, index, 0, {}));
      auto replies = client.packets();
      ASSERT_EQ(replies.size(), 1u);
      const auto data = replies[0].data();
      ASSERT_EQ(data.size(), 8u);
      std::uint64_t uid = 0;
      // The identifier arrives with its lowest byte first, so it is built from the last byte down:
      // 34 12 followed by six zeros gives 0x1234.
      for (int k = 7; k >= 0; --k) uid = (uid << 8) | data[k];
      if (config.moduleTypes[index == 7 ? 0 : 1] == 0) {
        EXPECT_EQ(uid, 0u) << "an empty slot has no module";
        continue;
      }
      EXPECT_NE(uid, 0u);
      seen.push_back(uid);
    }
  }
  ASSERT_EQ(seen.size(), 5u);
  // Checked before the sort, which loses the positions. After it equal identifiers would be
  // neighbours, where adjacent_find sees them.
  EXPECT_EQ(seen[4], 0x1234u);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

// A bootloader frame with the byte-sum checksum (or the CRC).
std::vector<std::uint8_t> Frame(std::uint8_t command, const std::vector<std::uint8_t>& data, bool crc = false) {
  // A start byte, the command and a little-endian data length come before the data; two checksum
  // bytes and 0x17 follow. A frame is therefore 7 bytes longer than its data.
  std::vector<std::uint8_t> f{0x01, command, static_cast<std::uint8_t>(data.size()),
                              static_cast<std::uint8_t>(data.size() >> 8)};
  f.insert(f.end(), data.begin(), data.end());
  std::uint16_t sum = 0;
  if (!crc) {
    for (std::uint8_t b : f) sum = static_cast<std::uint16_t>(sum + b);
    // The two's complement of the sum: command 0x38 without data adds up to 0x39, giving 0xFFC7,
    // sent as C7 FF.
    sum = static_cast<std::uint16_t>(1 + ~sum);
  } else {
    std::uint16_t v = 0xFFFF;
    for (std::uint8_t b : f) {
      v ^= b;
      for (int i = 0; i < 8; ++i) v = (v & 1) ? static_cast<std::uint16_t>((v >> 1) ^ 0x8408) : static_cast<std::uint16_t>(v >> 1);
    }
    v = static_cast<std::uint16_t>(~v);
    // Swapped because the low byte is pushed first below: a CRC of 0x1234 becomes 0x3412 and
    // leaves as 12 34.
    sum = static_cast<std::uint16_t>((v << 8) | (v >> 8));
  }
  f.push_back(static_cast<std::uint8_t>(sum));
  f.push_back(static_cast<std::uint8_t>(sum >> 8));
  f.push_back(0x17);
  return f;
}

// Wraps bootloader frames in the driver's miscellaneous request, whose block starts with two
// words: 2 and the size to write, 1 and the size to read. The client is held by reference and must
// outlive this object.
class I2C {
 public:
  explicit I2C(UnitClient& client) : client_(client) {}
  IOReturn write(const std::vector<std::uint8_t>& frame) {
    std::vector<std::uint8_t> block = Block({2, static_cast<std::uint32_t>(frame.size())});
    block.insert(block.end(), frame.begin(), frame.end());
    // The frame is padded with zeros to whole words behind the 8 header bytes, while the header
    // keeps the true size. A 7-byte frame makes a block of 16 bytes.
    block.resize(8 + ((frame.size() + 3) & ~std::size_t{3}));
    return client_.call(sim::kMethodMiscRequest, block);
  }
  std::vector<std::uint8_t> read(std::uint32_t length) {
    std::vector<std::uint8_t> out;
    // Asks for whole words and trims afterwards: 15 bytes are read as 16. The final resize also
    // keeps the callers' indexing in range when a reply is short.
    std::size_t rounded = (length + 3) & ~3u;
    EXPECT_EQ(client_.call(sim::kMethodMiscRequest, Block({1, length}), &out, rounded), kIOReturnSuccess);
    EXPECT_EQ(out.size(), rounded);
    out.resize(length);
    return out;
  }

 private:
  UnitClient& client_;
};

TEST_F(FirmwareTest, BootloaderExchangeProgramsAndVerifiesRows) {
  sim::SimulatedUnit unit(Config());
  unit.plug();
  UnitClient client(unit);
  ASSERT_TRUE(client.listen());
  I2C i2c(client);
  // Closed connection: refused.
  EXPECT_EQ(i2c.write(Frame(0x38, {})), kIOReturnNotOpen);

  ASSERT_EQ(client.set(96, 0, 0, {1}), kIOReturnSuccess);  // the microcontroller enters its bootloader
  std::vector<std::uint8_t> status;
  client.call(sim::kMethodMiscRequest, Block({3, 4}), &status, 4);
  // The status word is 2 while the bootloader runs and 1 once the application is back, as checked
  // at the end.
  EXPECT_EQ(U32(status.data()), 2u);
  ASSERT_EQ(client.call(sim::kMethodMiscRequest, Block({0, 1})), kIOReturnSuccess);
  EXPECT_TRUE(unit.remoteI2COpen());

  ASSERT_EQ(i2c.write(Frame(0x35, {})), kIOReturnSuccess);
  ASSERT_EQ(i2c.write(Frame(0x38, {})), kIOReturnSuccess);
  auto entered = i2c.read(15);
  EXPECT_EQ(entered[0], 0x01);
  EXPECT_EQ(entered[1], 0x00);
  // Eight data bytes and the 7 of framing make the 15 read, so the end byte sits at index 14.
  EXPECT_EQ(entered[2], 8);
  EXPECT_EQ(entered[14], 0x17);

  ASSERT_EQ(i2c.write(Frame(0x32, {0})), kIOReturnSuccess);
  auto flash = i2c.read(11);
  EXPECT_EQ(flash[2], 4);
  EXPECT_EQ(flash[10], 0x17);
  EXPECT_EQ(flash[6] | flash[7] << 8, 255);  // last row

  // A row of 130 bytes: 117 by send-data, the rest with program-row.
  std::vector<std::uint8_t> row(130);
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i * 3);
  ASSERT_EQ(i2c.write(Frame(0x37, std::vector<std::uint8_t>(row.begin(), row.begin() + 117))), kIOReturnSuccess);
  // An empty reply with status 0 sums to 1, whose two's complement is FF FF.
  EXPECT_EQ(i2c.read(7), (std::vector<std::uint8_t>{0x01, 0x00, 0, 0, 0xFF, 0xFF, 0x17}));
  // Array 0 and row 0x12 with its low byte first, then the remaining 13 bytes. The unit joins them
  // to the 117 sent before, and this frame carries the CRC instead of the sum.
  std::vector<std::uint8_t> program{0, 0x12, 0x00};
  program.insert(program.end(), row.begin() + 117, row.end());
  ASSERT_EQ(i2c.write(Frame(0x39, program, true)), kIOReturnSuccess);
  auto programmed = i2c.read(7);
  EXPECT_EQ(programmed[1], 0x00);
  EXPECT_EQ(unit.programmedRow(0, 0x12), row);

  ASSERT_EQ(i2c.write(Frame(0x3A, {0, 0x12, 0x00})), kIOReturnSuccess);
  auto verified = i2c.read(8);
  unsigned sum = 0;
  for (std::uint8_t b : row) sum += b;
  std::uint8_t imageChecksum = static_cast<std::uint8_t>(sum);
  EXPECT_EQ(verified[1], 0x00);
  // The row's checksum plus array, row number and row size, each low byte first, kept to one byte.
  // The row sums to 67 modulo 256, so 67 + 18 + 130 gives 215.
  EXPECT_EQ(verified[4], static_cast<std::uint8_t>(imageChecksum + 0 + 0x12 + 0 + 130 + 0));
  EXPECT_EQ(verified[7], 0x17);

  // A frame with a wrong checksum is answered with an error status.
  auto broken = Frame(0x32, {0});
  // Index 5 is the low checksum byte after four header bytes and one data byte, so the length
  // stays right and the checksum alone is wrong.
  broken[5] ^= 0xFF;
  i2c.write(broken);
  EXPECT_NE(i2c.read(11)[1], 0x00);

  // Leaving the bootloader: the application runs again and the unit
  // reports the power cycle of its restart.
  ASSERT_EQ(i2c.write(Frame(0x3B, {0})), kIOReturnSuccess);
  client.call(sim::kMethodMiscRequest, Block({3, 4}), &status, 4);
  EXPECT_EQ(U32(status.data()), 1u);
  auto packets = client.packets();
  // The packets have not been collected since listen(), so a count of two also shows that the
  // earlier steps sent none.
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].property(), 67);
  EXPECT_EQ(packets[0].data(), std::vector<std::uint8_t>{0});
  EXPECT_EQ(packets[1].property(), 67);
  EXPECT_EQ(packets[1].data(), std::vector<std::uint8_t>{1});
}

}  // namespace
