// The bootloader host and the .cyacd line records.

#include "PSoCBootloaderCommunication.h"

#include <syslog.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "dispatch/Clock.h"

namespace fwupdater {

// Shared by all hosts in the process, for packets sent and responses checked alike. Only the value
// 1 selects the CRC; any other value means the plain sum.
std::atomic<int> PSoCBootloaderCommunication::checksumType_{0};

namespace {

// The first and last byte of every packet in either direction; basicResponseCheck refuses a
// response without them.
constexpr std::uint8_t kStart = 0x01;
constexpr std::uint8_t kEnd = 0x17;
constexpr std::uint64_t kBootloaderMs = 1'000'000ull;

// The line goes through "%s", so a percent sign in it is not read as a format.
void SystemLogSink(const char* line) { syslog(LOG_NOTICE, "%s", line); }

std::atomic<PSoCBootloaderCommunication::LogSink> gLogSink{&SystemLogSink};

// Loads the sink once, so a change by another thread between the null check and the call has no
// effect. A null sink turns logging off, and text beyond 255 characters is cut.
void Log(const char* format, ...) {
  const PSoCBootloaderCommunication::LogSink sink = gLogSink.load();
  if (sink == nullptr) return;
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  sink(line);
}

}  // namespace

void PSoCBootloaderCommunication::setLogSink(LogSink sink) { gLogSink = sink; }
void PSoCBootloaderCommunication::useSystemLog() { gLogSink = &SystemLogSink; }

void PSoCBootloaderCommunication::setCheckSumType(int type) { checksumType_ = type; }

// Serves the log only; decisions are made on the numeric code. A code outside the table is shown
// by its low byte.
std::string PSoCBootloaderCommunication::longDescriptionForPSoCErrorCode(int code) {
  switch (code) {
    case 0x00:
      return "The command was successfully received and executed.";
    case 0x03:
      return "The amount of data available is outside the expected range.";
    case 0x04:
      return "The data is not of the proper form.";
    case 0x05:
      return "The command is not recognized.";
    case 0x08:
      return "The packet checksum does not match the expected value.";
    case 0x09:
      return "The flash array ID is not valid.";
    case 0x0A:
      return "The flash row number is not valid.";
    case 0x0C:
      return "The application is not valid and cannot be set as active.";
    case 0x0D:
      return "The application is currently marked as active or Golden image.";
    case 0x0E:
      return "The callback function returns invalid data.";
    case 0x0F:
      return "An unknown error occurred.";
    case 0xFE:
      return "Response packet formatting error.";
    default: {
      char text[32];
      std::snprintf(text, sizeof text, "Unknown code : 0x%02X", static_cast<unsigned>(code & 0xFF));
      return text;
    }
  }
}

// Yields either a CRC-16 or the two's complement of the byte sum, as chosen by checksumType_.
// Packets built and responses checked both come through here, so the two directions always use the
// same method.
std::uint16_t PSoCBootloaderCommunication::CalculateChecksumFor(const std::uint8_t* bytes, std::uint64_t length) {
  if (checksumType_.load() == 1) {
    if (length == 0 || bytes == nullptr) return 0;
    std::uint16_t crc = 0xFFFF;
    for (std::uint64_t i = 0; i < length; ++i) {
      crc ^= bytes[i];
      for (int bit = 0; bit < 8; ++bit)
        crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0x8408) : static_cast<std::uint16_t>(crc >> 1);
    }
    crc = static_cast<std::uint16_t>(~crc);
    // The bytes are swapped because packets store the low byte first; the CRC's high byte thereby
    // ends up in front on the wire.
    return static_cast<std::uint16_t>((crc << 8) | (crc >> 8));
  }
  std::uint16_t sum = 0;
  for (std::uint64_t i = 0; i < length && bytes; ++i) sum = static_cast<std::uint16_t>(sum + bytes[i]);
  // Negates the sum modulo 65536: bytes 01 and 02 add up to 3 and give 0xFFFD.
  return static_cast<std::uint16_t>(1 + ~sum);
}

// Lays out start, command, 16-bit length, data, 16-bit checksum and end, with the low byte first
// in both numbers. Without data the packet is 7 bytes long.
Bytes PSoCBootloaderCommunication::createPacketWithCommand(int command, const std::uint8_t* data,
                                                           std::uint64_t length) {
  // A null pointer makes it a packet without data, whatever length was passed.
  if (data == nullptr) length = 0;
  // Sized once and filled in place: the packet never grows while the data
  // is copied in.
  Bytes packet(4 + length);
  packet[0] = kStart;
  packet[1] = static_cast<std::uint8_t>(command);
  packet[2] = static_cast<std::uint8_t>(length & 0xFF);
  packet[3] = static_cast<std::uint8_t>((length >> 8) & 0xFF);
  if (length > 0) std::copy(data, data + length, packet.begin() + 4);
  // Taken before the trailer is appended, so it covers the start byte through the last data byte;
  // basicResponseCheck leaves out the same three bytes.
  const std::uint16_t sum = CalculateChecksumFor(packet.data(), packet.size());
  packet.push_back(static_cast<std::uint8_t>(sum & 0xFF));
  packet.push_back(static_cast<std::uint8_t>(sum >> 8));
  packet.push_back(kEnd);
  return packet;
}

// Checks framing, checksum and stated length, in that order, before looking at the status byte.
// Returns 0 for success, the device's own code for a well-formed refusal, and kResponseFormatError
// for the rest. Seven bytes is the size of a response without payload.
int PSoCBootloaderCommunication::basicResponseCheck(const std::optional<Bytes>& response) {
  if (!response || response->size() < 7) return kResponseFormatError;
  const Bytes& r = *response;
  std::size_t length = r.size();
  if (r[0] != kStart) {
    Log("Response start expecting 0x01 ...was 0x%02X", r[0]);
    return kResponseFormatError;
  }
  if (r[length - 1] != kEnd) {
    Log("A Response end expecting 0x17 ...was 0x%02X", r[length - 1]);
    // A bare 7-byte answer may sit at the front of a longer read. If the end byte is found at
    // position 6, the rest is ignored and the checks go on with a length of 7.
    if (r[6] != kEnd) {
      Log("B Response end expecting 0x17 ...was 0x%02X", r[6]);
      return kResponseFormatError;
    }
    length = 7;
  }
  const std::uint16_t sum = CalculateChecksumFor(r.data(), length - 3);
  if ((sum & 0xFF) != r[length - 3] || (sum >> 8) != r[length - 2]) {
    Log("Response has bad checksum");
    return kResponseFormatError;
  }
  // The length field counts only the payload: a stated 4 must come in a response of 11 bytes.
  const std::size_t stated = r[2] + 256u * r[3] + 7u;
  if (stated != length) {
    Log("Response length in packet : %d ...expecting:%d", static_cast<int>(stated), static_cast<int>(length));
    return kResponseFormatError;
  }
  if (r[1] == 0) return 0;
  Log("Response received with code: %s", longDescriptionForPSoCErrorCode(r[1]).c_str());
  return r[1];
}

// Payload bytes only, without the 7 of framing. Commands not listed are answered by a bare
// acknowledgement.
std::size_t PSoCBootloaderCommunication::responsePayLoadLengthForCommand(int command) {
  switch (command) {
    case kVerifyChecksum:
      return 1;
    case kGetFlashSize:
      return 4;
    case kGetAppStatus:
      return 2;
    case kEnterBootloader:
      return 8;
    case kGetRowChecksum:
      return 1;
    case kGetMetadata:
      return 56;
    default:
      return 0;
  }
}

// Asks the transport for the size that belongs to `command`, so it must be the command just
// written.
std::optional<Bytes> PSoCBootloaderCommunication::getResponseForCommandSent(int command) {
  if (!comm_) return std::nullopt;
  return comm_->PSoCBootloaderComm_ReadPacketWithLength(responsePacketSizeForCommand(command));
}

// Up to five rounds of write, read and check. Only a response that arrives but fails its check is
// followed by the 500 ms pause; a failed write or a missing response goes straight to the next
// round.
bool PSoCBootloaderCommunication::EnterBootloader() {
  if (!comm_) return false;
  for (int attempt = 0; attempt < 5; ++attempt) {
    Log("send EnterBootloader");
    if (!comm_->PSoCBootloaderComm_WritePacket(createPacketWithCommand(kEnterBootloader))) continue;
    std::optional<Bytes> response = getResponseForCommandSent(kEnterBootloader);
    if (!response) continue;
    if (basicResponseCheck(response) == 0) return true;
    dispatch::SleepFor(500 * kBootloaderMs);
  }
  return false;
}

// No response is read, so success means only that the transport took the packet. The same holds
// for ExitBootloader.
bool PSoCBootloaderCommunication::SyncBootloader() {
  if (!comm_) return false;
  for (int attempt = 0; attempt < 10; ++attempt) {
    Log("send SyncBootloader");
    if (comm_->PSoCBootloaderComm_WritePacket(createPacketWithCommand(kSync))) return true;
  }
  return false;
}

bool PSoCBootloaderCommunication::ExitBootloader() {
  if (!comm_) return false;
  for (int attempt = 0; attempt < 5; ++attempt)
    if (comm_->PSoCBootloaderComm_WritePacket(createPacketWithCommand(kExitBootloader))) return true;
  return false;
}

// Writes the packet, reads the response to `command` and checks it; the
// response handed back is the checked one.
bool PSoCBootloaderCommunication::writeAndCheck(const Bytes& packet, int command, Bytes* response) {
  // comm_ must be set here. The row methods make sure of it, either themselves or through
  // validatePSOCFirmwareRow.
  if (!comm_->PSoCBootloaderComm_WritePacket(packet)) return false;
  std::optional<Bytes> answer = getResponseForCommandSent(command);
  if (!answer || basicResponseCheck(answer) != 0) return false;
  // Handed over only after the check, so a caller's buffer stays untouched on failure.
  if (response) *response = std::move(*answer);
  return true;
}

// Tells whether the row lies in the range the device reports for that flash array. The range is
// asked for once per array and then kept; a failed query is not kept, so the next call asks again.
bool PSoCBootloaderCommunication::validatePSOCFirmwareRow(std::uint8_t arrayID, std::uint16_t rowNumber) {
  if (!comm_) return false;
  Log("validatePSOCFirmwareRow:%d rowNumber:%d", arrayID, rowNumber);
  // Has to come before the table is indexed, as the array ID comes straight from the image line.
  if (arrayID >= kPSoCFlashArrayCount) return false;
  _firmwareRowDescription& entry = validFirmwareRows_[arrayID];
  if (!entry.updated) {
    Bytes response;
    if (!writeAndCheck(createPacketWithCommand(kGetFlashSize, &arrayID, 1), kGetFlashSize, &response)) return false;
    // A well-formed response that carries fewer than the four bytes of the
    // range states no range.
    if (response.size() < 11 || response[2] + 256u * response[3] < 4) return false;
    entry.updated = 1;
    // Both limits arrive low byte first: 0x10 and 0x01 give row 0x0110, which is 272. The end row
    // itself is valid.
    entry.startRow = static_cast<std::uint16_t>(response[4] | (response[5] << 8));
    entry.endRow = static_cast<std::uint16_t>(response[6] | (response[7] << 8));
  }
  return entry.startRow <= rowNumber && rowNumber <= entry.endRow;
}

// Sends a row in slices: all but the last go ahead with kSendData, and the last goes with
// kProgramRow behind the array ID and row number. Each step must be acknowledged before the next,
// and the first failure abandons the row.
bool PSoCBootloaderCommunication::programPSoCFirmwareRow(std::uint8_t arrayID, std::uint16_t rowNumber,
                                                         const Bytes& rowData) {
  Log("programPSoCFirmwareRow:%d rowNumber:%d", arrayID, rowNumber);
  if (!comm_) return false;
  if (!validatePSOCFirmwareRow(arrayID, rowNumber)) {
    Log("rowID %d, rowNumber %d cannot proceed because it is not validated", arrayID, rowNumber);
    return false;
  }
  const std::size_t maxPayload = comm_->PSoCBootloaderComm_MaxPayloadSize();
  // Keeps the unsigned subtraction below from wrapping and the slice from being 0, which would
  // keep the loop from advancing.
  if (maxPayload <= 11) return false;
  const std::size_t slice = maxPayload - 11;
  // Success without a write, though the array and row have been validated by now.
  if (rowData.empty()) return true;
  std::size_t offset = 0;
  // The strict comparison leaves the final packet at least one data byte. With slices of 117, a
  // 256-byte row goes as 117, 117 and 22, and a 234-byte row as 117 and 117.
  while (rowData.size() - offset > slice) {
    if (!writeAndCheck(createPacketWithCommand(kSendData, rowData.data() + offset, slice), kSendData)) return false;
    offset += slice;
  }
  Bytes last{arrayID, static_cast<std::uint8_t>(rowNumber & 0xFF), static_cast<std::uint8_t>(rowNumber >> 8)};
  last.insert(last.end(), rowData.begin() + static_cast<std::ptrdiff_t>(offset), rowData.end());
  return writeAndCheck(createPacketWithCommand(kProgramRow, last.data(), last.size()), kProgramRow);
}

// Asks the device for its checksum of the row and compares it with the caller's, which is expected
// in the form that Cyacd_DataRecord computes.
bool PSoCBootloaderCommunication::verifyChecksumForRow(std::uint8_t arrayID, std::uint16_t rowNumber,
                                                       std::uint8_t checksum) {
  Log("verifyChecksumForRow:%d rowNumber:%d", arrayID, rowNumber);
  // Also covers a missing transport, which makes the validation return false.
  if (!validatePSOCFirmwareRow(arrayID, rowNumber)) return false;
  const std::uint8_t data[3] = {arrayID, static_cast<std::uint8_t>(rowNumber & 0xFF),
                                static_cast<std::uint8_t>(rowNumber >> 8)};
  Bytes response;
  if (!writeAndCheck(createPacketWithCommand(kGetRowChecksum, data, 3), kGetRowChecksum, &response)) return false;
  // The response must carry the row's checksum, and it must be the one the
  // image states.
  if (response.size() < 8 || response[2] + 256u * response[3] < 1) return false;
  return response[4] == checksum;
}

// The timeout adds up only the 10 ms pauses, so slow link checks stretch it. Written as !(seconds
// > 0), the test turns away NaN along with zero and negatives.
bool PSoCBootloaderCommunication::waitForUSBConnectionWithTimeOut(double seconds) {
  if (!comm_ || !(seconds > 0)) return false;
  for (double waited = 0; waited < seconds; waited += 0.01) {
    if (comm_->PSoCBootloaderComm_IsConnected()) return true;
    dispatch::SleepFor(10 * kBootloaderMs);
  }
  return false;
}

// Two digits make one byte, in either case of letters: "1f" gives 1 * 16 + 15 = 31. One wrong
// character rejects the whole text, including a line ending left on it.
std::optional<Bytes> convertHexDataToBinaryBuffer(const Bytes& text) {
  const std::size_t n = text.size();
  // With the even-length rule, the shortest text accepted is four digits, or two bytes.
  if (n < 3 || n % 2 != 0) return std::nullopt;
  auto digit = [](std::uint8_t c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(n / 2);
  for (std::size_t i = 0; i < n; i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

// Takes exactly 12 digits: four bytes of silicon ID, one of revision and one of checksum type. The
// type is only recorded here; setCheckSumType is not called.
std::optional<Cyacd_HeaderRecord> Cyacd_HeaderRecord::CreateFromTextFileLine(const Bytes& line) {
  if (line.size() != 12) return std::nullopt;
  std::optional<Bytes> bytes = convertHexDataToBinaryBuffer(line);
  if (!bytes) return std::nullopt;
  const Bytes& b = *bytes;
  Cyacd_HeaderRecord record;
  // Numbers in the file have the high byte first, unlike those in the packets: 01 02 03 04 becomes
  // 0x01020304.
  record.siliconID = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  record.siliconRev = b[4];
  record.checkSumType = b[5];
  return record;
}

// After the colon come the array ID, row number, data length, data and one checksum byte. Anything
// that does not fit this layout gives no record.
std::optional<Cyacd_DataRecord> Cyacd_DataRecord::CreateFromTextFileLine(const Bytes& line) {
  if (line.empty() || line[0] != ':') return std::nullopt;
  std::optional<Bytes> bytes = convertHexDataToBinaryBuffer(Bytes(line.begin() + 1, line.end()));
  if (!bytes || bytes->size() < 6) return std::nullopt;
  const Bytes& b = *bytes;
  const std::size_t length = (std::size_t{b[3]} << 8) | b[4];
  // The 6 extra bytes are five of header and one checksum, so truncated lines and trailing bytes
  // are both refused.
  if (b.size() != length + 6) return std::nullopt;
  Cyacd_DataRecord record;
  record.rowID = b[0];
  record.rowNumber = static_cast<std::uint16_t>((b[1] << 8) | b[2]);
  record.payload = Bytes(b.begin() + 5, b.begin() + 5 + static_cast<std::ptrdiff_t>(length));
  // The header bytes are added to the line's checksum to get the value compared with the device's
  // row checksum. For 00 0012 0002 AABB with checksum 87, that is 0x87 + 0x12 + 0x02 = 0x9B; any
  // overflow past eight bits is dropped.
  record.rowChecksum = static_cast<std::uint8_t>(b[5 + length] + b[0] + b[1] + b[2] + b[3] + b[4]);
  return record;
}

}  // namespace fwupdater
