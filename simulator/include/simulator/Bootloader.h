#pragma once
// The microcontroller bootloader of the simulated hardware (the unit's main
// board and the option card): command frames in, response frames out.
//
// Frames: start 0x01, command (status in responses), data length (2 bytes,
// low first), data, checksum (2 bytes, low first) over everything before
// it, end 0x17. The checksum is either the two's complement of the 16-bit
// byte sum or the CRC-16 of the protocol; a response uses the kind its
// command used. Status codes: 0x00 success, 0x03 data length out of range,
// 0x04 data not of the proper form, 0x05 unknown command, 0x08 bad
// checksum, 0x09 bad flash array, 0x0A bad row number.
//
// Rows programmed stay readable (row()). A row's checksum as the chip
// reports it is the low byte of the sum of its data bytes, its array, its
// two row-number bytes and its two length bytes.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace sim {

struct BootloaderVersion {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint8_t build = 0;
};

class Bootloader {
 public:
  // Flash array ID -> first and last row.
  using ArrayRanges = std::map<std::uint8_t, std::pair<std::uint16_t, std::uint16_t>>;
  static constexpr std::uint8_t kStatusSuccess = 0x00;
  static constexpr std::uint8_t kStatusBadLength = 0x03;
  static constexpr std::uint8_t kStatusBadData = 0x04;
  static constexpr std::uint8_t kStatusBadCommand = 0x05;
  static constexpr std::uint8_t kStatusBadChecksum = 0x08;
  static constexpr std::uint8_t kStatusBadArray = 0x09;
  static constexpr std::uint8_t kStatusBadRow = 0x0A;

  explicit Bootloader(ArrayRanges arrays = {{0, {0, 255}}}) : arrays_(std::move(arrays)) {}

  // Handles one command frame; the response (if any) waits for read().
  void write(const std::uint8_t* frame, std::size_t size);
  // Hands out the waiting response (zeros when none), `size` bytes.
  std::vector<std::uint8_t> read(std::size_t size);
  // The waiting response as it stands, and taking it.
  const std::vector<std::uint8_t>& pendingResponse() const { return response_; }
  std::vector<std::uint8_t> takeResponse();
  bool exitRequested();  // true once after an exit command
  std::vector<std::uint8_t> row(std::uint8_t array, std::uint16_t row) const;
  std::size_t rowCount() const { return rows_.size(); }
  std::size_t rowsProgrammed() const { return programmed_; }
  // The version a row programmed since entering the bootloader carries
  // (data beginning "MVVR", major, minor, build); none without such a row.
  std::optional<BootloaderVersion> programmedVersion() const;
  void reset();

  static std::uint16_t Checksum(const std::uint8_t* bytes, std::size_t size, bool crc);
  // A response frame.
  static std::vector<std::uint8_t> Frame(std::uint8_t status, const std::vector<std::uint8_t>& data, bool crc);

 private:
  void respond(std::uint8_t status, const std::vector<std::uint8_t>& data, bool crc);
  bool rowValid(std::uint8_t array, std::uint16_t row, std::uint8_t* status) const;

  ArrayRanges arrays_;
  std::vector<std::uint8_t> response_;
  std::vector<std::uint8_t> rowBuffer_;
  std::map<std::pair<std::uint8_t, std::uint16_t>, std::vector<std::uint8_t>> rows_;
  std::set<std::pair<std::uint8_t, std::uint16_t>> fresh_;  // programmed since entering
  std::size_t programmed_ = 0;
  bool entered_ = false;
  bool exitRequested_ = false;
};

}  // namespace sim
