// The microcontroller bootloader of the simulated hardware.

#include "simulator/Bootloader.h"

#include <algorithm>

namespace sim {

namespace {
// Answers framed commands as a bootloader would and keeps the programmed rows in memory. A host
// passes a frame to write, which checks it, runs the command and leaves at most one response, to
// be fetched with read or takeResponse before the next write discards it. Row data may arrive in
// several pieces that collect in a buffer until a program command stores them under array and row
// number. Enter must come before the flash commands. It also starts a new set of fresh rows, and
// the reported version is searched for only in those.
constexpr std::uint8_t kStart = 0x01;
constexpr std::uint8_t kEnd = 0x17;

// Sync, enter and exit work at any time; the other four are refused until enter has been received.
constexpr std::uint8_t kCommandFlashSize = 0x32;
constexpr std::uint8_t kCommandSync = 0x35;
constexpr std::uint8_t kCommandSendData = 0x37;
constexpr std::uint8_t kCommandEnter = 0x38;
constexpr std::uint8_t kCommandProgramRow = 0x39;
constexpr std::uint8_t kCommandRowChecksum = 0x3A;
constexpr std::uint8_t kCommandExit = 0x3B;
}  // namespace

// Computes one of two 16-bit checksums over the bytes before the checksum field.
std::uint16_t Bootloader::Checksum(const std::uint8_t* bytes, std::size_t size, bool crc) {
  if (!crc) {
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < size; ++i) sum = static_cast<std::uint16_t>(sum + bytes[i]);
    // Two's complement of the sum. The enter frame 01 38 00 00 sums to 0x39, which gives 0xFFC7,
    // sent as C7 FF.
    return static_cast<std::uint16_t>(1 + ~sum);
  }
  std::uint16_t value = 0xFFFF;
  for (std::size_t i = 0; i < size; ++i) {
    value ^= bytes[i];
    // Takes the low bit first, so the register shifts right and uses the bit-reversed polynomial.
    for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? static_cast<std::uint16_t>((value >> 1) ^ 0x8408)
                                                          : static_cast<std::uint16_t>(value >> 1);
  }
  value = static_cast<std::uint16_t>(~value);
  // Swaps the bytes, because frames carry the low byte first: the CRC's high byte thus goes out
  // first.
  return static_cast<std::uint16_t>((value << 8) | (value >> 8));
}

// Layout: start, status, length in two bytes, data, checksum in two bytes, end. A response without
// data is 7 bytes long.
std::vector<std::uint8_t> Bootloader::Frame(std::uint8_t status, const std::vector<std::uint8_t>& data, bool crc) {
  // Sized once and filled in place: the frame never grows while the data
  // is copied in.
  std::vector<std::uint8_t> frame(4 + data.size());
  frame[0] = kStart;
  frame[1] = status;
  frame[2] = static_cast<std::uint8_t>(data.size() & 0xFF);
  frame[3] = static_cast<std::uint8_t>(data.size() >> 8);
  std::copy(data.begin(), data.end(), frame.begin() + 4);
  // Must run before the bytes below are appended, as it covers exactly the header and the data.
  std::uint16_t sum = Checksum(frame.data(), frame.size(), crc);
  frame.push_back(static_cast<std::uint8_t>(sum & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(sum >> 8));
  frame.push_back(kEnd);
  return frame;
}

void Bootloader::respond(std::uint8_t status, const std::vector<std::uint8_t>& data, bool crc) {
  response_ = Frame(status, data, crc);
}

// Both ends of an array's row range are valid. The status is written only on failure.
bool Bootloader::rowValid(std::uint8_t array, std::uint16_t row, std::uint8_t* status) const {
  auto it = arrays_.find(array);
  if (it == arrays_.end()) {
    *status = kStatusBadArray;
    return false;
  }
  if (row < it->second.first || row > it->second.second) {
    *status = kStatusBadRow;
    return false;
  }
  return true;
}

// Malformed frames are dropped without a response; a well-formed frame with a wrong checksum gets
// an error response.
void Bootloader::write(const std::uint8_t* frame, std::size_t size) {
  response_.clear();
  // Seven bytes is the shortest frame, so the header can be read after this test.
  if (!frame || size < 7 || frame[0] != kStart) return;
  std::size_t length = frame[2] | (static_cast<std::size_t>(frame[3]) << 8);
  // The size test must come first, since the length comes from the sender and decides where the
  // end byte is read. Bytes after the frame are ignored.
  if (size < 7 + length || frame[6 + length] != kEnd) return;
  std::uint16_t given = static_cast<std::uint16_t>(frame[4 + length] | (frame[5 + length] << 8));
  bool crc = false;
  // The frame doesn't say which checksum it uses, so the sum is tried first and then the CRC.
  // Whichever fits is also used for the response; if neither does, the error goes out with the
  // sum.
  if (given != Checksum(frame, 4 + length, false)) {
    if (given != Checksum(frame, 4 + length, true)) {
      respond(kStatusBadChecksum, {}, false);
      return;
    }
    crc = true;
  }
  const std::uint8_t command = frame[1];
  const std::uint8_t* data = frame + 4;
  switch (command) {
    case kCommandSync:
      // Drops collected row data but leaves the entered state alone.
      rowBuffer_.clear();
      return;  // no response
    case kCommandEnter:
      entered_ = true;
      rowBuffer_.clear();
      // Forgets which rows are fresh, not the rows themselves: row and the row checksum command
      // can still reach them.
      fresh_.clear();
      // Silicon identifier (4 bytes), silicon revision, bootloader version.
      respond(kStatusSuccess, {0x69, 0x11, 0x9E, 0x04, 0x00, 0x1E, 0x01, 0x01}, crc);
      return;
    case kCommandExit:
      entered_ = false;
      exitRequested_ = true;
      return;  // no response
    default:
      break;
  }
  if (!entered_) {
    respond(kStatusBadCommand, {}, crc);
    return;
  }
  std::uint8_t status = kStatusSuccess;
  switch (command) {
    case kCommandFlashSize: {
      if (length != 1) return respond(kStatusBadLength, {}, crc);
      auto it = arrays_.find(data[0]);
      if (it == arrays_.end()) return respond(kStatusBadArray, {}, crc);
      const auto [first, last] = it->second;
      respond(kStatusSuccess,
              {static_cast<std::uint8_t>(first & 0xFF), static_cast<std::uint8_t>(first >> 8),
               static_cast<std::uint8_t>(last & 0xFF), static_cast<std::uint8_t>(last >> 8)},
              crc);
      return;
    }
    case kCommandSendData:
      rowBuffer_.insert(rowBuffer_.end(), data, data + length);
      respond(kStatusSuccess, {}, crc);
      return;
    // Payload is array, row in two bytes, then the last piece of data, which may be empty. With 57
    // bytes collected and a payload of 74, the row gets 57 + 71 = 128 bytes.
    case kCommandProgramRow: {
      if (length < 3) return respond(kStatusBadLength, {}, crc);
      std::uint16_t row = static_cast<std::uint16_t>(data[1] | (data[2] << 8));
      if (!rowValid(data[0], row, &status)) {
        // Otherwise the data meant for the refused row would end up in front of the next one.
        rowBuffer_.clear();
        return respond(status, {}, crc);
      }
      std::vector<std::uint8_t> bytes = std::move(rowBuffer_);
      // A moved-from vector has no guaranteed content, so it is emptied explicitly.
      rowBuffer_.clear();
      bytes.insert(bytes.end(), data + 3, data + length);
      rows_[{data[0], row}] = std::move(bytes);
      fresh_.insert({data[0], row});
      ++programmed_;
      respond(kStatusSuccess, {}, crc);
      return;
    }
    case kCommandRowChecksum: {
      if (length != 3) return respond(kStatusBadLength, {}, crc);
      std::uint16_t row = static_cast<std::uint16_t>(data[1] | (data[2] << 8));
      if (!rowValid(data[0], row, &status)) return respond(status, {}, crc);
      auto it = rows_.find({data[0], row});
      // A row inside the valid range that was never programmed is reported as a bad row too.
      if (it == rows_.end()) return respond(kStatusBadRow, {}, crc);
      unsigned sum = 0;
      for (std::uint8_t b : it->second) sum += b;
      std::size_t n = it->second.size();
      // Array, row and size bytes count as well. Row 0x0102 of array 0 holding 10 20 gives 0x30 +
      // 2 + 1 + 2 = 0x35; only the low 8 bits are sent.
      sum += data[0] + (row & 0xFF) + (row >> 8) + (n & 0xFF) + ((n >> 8) & 0xFF);
      respond(kStatusSuccess, {static_cast<std::uint8_t>(sum & 0xFF)}, crc);
      return;
    }
    default:
      respond(kStatusBadCommand, {}, crc);
      return;
  }
}

// Gives exactly the size asked for, padded with zeros. What doesn't fit is lost, because the
// response is cleared afterwards.
std::vector<std::uint8_t> Bootloader::read(std::size_t size) {
  std::vector<std::uint8_t> out(size, 0);
  std::copy_n(response_.begin(), std::min(size, response_.size()), out.begin());
  response_.clear();
  return out;
}

// Gives the response at its own length, empty if there is none.
std::vector<std::uint8_t> Bootloader::takeResponse() {
  std::vector<std::uint8_t> out = std::move(response_);
  response_.clear();
  return out;
}

// Reports an exit once: asking clears the flag.
bool Bootloader::exitRequested() {
  bool requested = exitRequested_;
  exitRequested_ = false;
  return requested;
}

std::vector<std::uint8_t> Bootloader::row(std::uint8_t array, std::uint16_t rowNumber) const {
  auto it = rows_.find({array, rowNumber});
  return it == rows_.end() ? std::vector<std::uint8_t>() : it->second;
}

// Looks for a fresh row that starts with the four marker letters and takes the three bytes after
// them as the version.
std::optional<BootloaderVersion> Bootloader::programmedVersion() const {
  for (const auto& key : fresh_) {
    auto it = rows_.find(key);
    // The marker and the version take 7 bytes, so shorter rows are skipped before they are
    // indexed.
    if (it == rows_.end() || it->second.size() < 7) continue;
    const std::vector<std::uint8_t>& d = it->second;
    if (d[0] == 'M' && d[1] == 'V' && d[2] == 'V' && d[3] == 'R') return BootloaderVersion{d[4], d[5], d[6]};
  }
  return std::nullopt;
}

// Clears the session but keeps the programmed rows and their count, as flash keeps its content
// over a restart.
void Bootloader::reset() {
  fresh_.clear();
  response_.clear();
  rowBuffer_.clear();
  entered_ = false;
  exitRequested_ = false;
}

}  // namespace sim
