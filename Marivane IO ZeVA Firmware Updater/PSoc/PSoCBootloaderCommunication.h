#pragma once
// The host side of the microcontroller's bootloader protocol: command
// packets (start 0x01, command, length, data, 16-bit checksum, end 0x17)
// handed to a transport, responses read back through it and checked. Log
// lines go to the system log, or where setLogSink sends them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fwupdater {

using Bytes = std::vector<std::uint8_t>;

// What carries the packets: the option card's USB route to the main
// board's microcontroller, or its HID bootloader mode.
class PSoCBootloaderCommProtocol {
 public:
  virtual ~PSoCBootloaderCommProtocol() = default;
  virtual void PSoCBootloaderComm_Open() = 0;
  virtual void PSoCBootloaderComm_Close() = 0;
  // True when the transport delivered the whole packet.
  virtual bool PSoCBootloaderComm_WritePacket(const Bytes& packet) = 0;
  // The response as received (its length may differ from n); nothing when
  // none came.
  virtual std::optional<Bytes> PSoCBootloaderComm_ReadPacketWithLength(std::size_t n) = 0;
  virtual bool PSoCBootloaderComm_IsConnected() = 0;
  virtual std::size_t PSoCBootloaderComm_MaxPayloadSize() = 0;
};

struct _firmwareRowDescription {
  std::int8_t updated = 0;
  std::uint16_t startRow = 0;
  std::uint16_t endRow = 0;
};

inline constexpr int kPSoCFlashArrayCount = 64;

class PSoCBootloaderCommunication {
 public:
  enum Command : int {
    kVerifyChecksum = 0x31,
    kGetFlashSize = 0x32,
    kGetAppStatus = 0x33,
    kEraseRow = 0x34,
    kSync = 0x35,
    kSetActiveApp = 0x36,
    kSendData = 0x37,
    kEnterBootloader = 0x38,
    kProgramRow = 0x39,
    kGetRowChecksum = 0x3A,
    kExitBootloader = 0x3B,
    kGetMetadata = 0x3C,
  };
  static constexpr int kResponseFormatError = 0xFE;

  // The class-wide checksum kind: 0 byte sum (the start value), 1 CRC-16.
  static void setCheckSumType(int type);
  // Where the host's log lines go: the system log unless set; null drops
  // them (a caller that runs the host many times over, as a fuzz target).
  using LogSink = void (*)(const char* line);
  static void setLogSink(LogSink sink);
  static void useSystemLog();
  static std::string longDescriptionForPSoCErrorCode(int code);

  PSoCBootloaderCommunication() = default;
  // The transport is not owned: it owns this host.
  explicit PSoCBootloaderCommunication(PSoCBootloaderCommProtocol* comm) : comm_(comm) {}

  static Bytes createPacketWithCommand(int command, const std::uint8_t* data, std::uint64_t length);
  static Bytes createPacketWithCommand(int command) { return createPacketWithCommand(command, nullptr, 0); }
  static std::uint16_t CalculateChecksumFor(const std::uint8_t* bytes, std::uint64_t length);
  // 0 for a well-formed response with status 0, its status for another
  // status, 0xFE for anything else.
  static int basicResponseCheck(const std::optional<Bytes>& response);
  static std::size_t responsePayLoadLengthForCommand(int command);
  static std::size_t responsePacketSizeForCommand(int command) { return responsePayLoadLengthForCommand(command) + 7; }

  std::optional<Bytes> getResponseForCommandSent(int command);
  bool EnterBootloader();
  bool SyncBootloader();
  bool ExitBootloader();
  bool validatePSOCFirmwareRow(std::uint8_t arrayID, std::uint16_t rowNumber);
  bool programPSoCFirmwareRow(std::uint8_t arrayID, std::uint16_t rowNumber, const Bytes& rowData);
  bool verifyChecksumForRow(std::uint8_t arrayID, std::uint16_t rowNumber, std::uint8_t checksum);
  bool waitForUSBConnectionWithTimeOut(double seconds);

  const _firmwareRowDescription& rowDescription(std::uint8_t arrayID) const { return validFirmwareRows_[arrayID % 64]; }

 private:
  bool writeAndCheck(const Bytes& packet, int command, Bytes* response = nullptr);

  PSoCBootloaderCommProtocol* comm_ = nullptr;
  _firmwareRowDescription validFirmwareRows_[kPSoCFlashArrayCount];
  static std::atomic<int> checksumType_;
};

// One line of a .cyacd image.
struct Cyacd_HeaderRecord {
  std::uint32_t siliconID = 0;
  std::uint8_t siliconRev = 0;
  std::uint8_t checkSumType = 0;
  // Exactly 12 hexadecimal characters; nothing for anything else.
  static std::optional<Cyacd_HeaderRecord> CreateFromTextFileLine(const Bytes& line);
};

struct Cyacd_DataRecord {
  std::uint8_t rowID = 0;
  std::uint16_t rowNumber = 0;
  std::uint8_t rowChecksum = 0;
  std::optional<Bytes> payload;
  // ":" and the hexadecimal row; nothing for anything else.
  static std::optional<Cyacd_DataRecord> CreateFromTextFileLine(const Bytes& line);
};

// The bytes an even number (at least 4) of hexadecimal characters spell;
// nothing for anything else.
std::optional<Bytes> convertHexDataToBinaryBuffer(const Bytes& text);

}  // namespace fwupdater
