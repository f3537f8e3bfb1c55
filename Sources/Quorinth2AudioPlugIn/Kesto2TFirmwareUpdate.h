#pragma once
// Types of the firmware update of a unit and the state the unit keeps for
// it: the part being updated and its progress, the microcontroller's row
// table, and the versions and identifiers the unit reports.

#include <array>
#include <atomic>
#include <mutex>
#include <cstdint>

#include "ZelnarVersionInfo.h"
#include "cf/CoreFoundation.h"

// Progress of the part being updated, as the updater reads it.
enum ZelnarProgressStatus : UInt32 {
  eZelnarProgressStatus_Idle = 0,
  eZelnarProgressStatus_InProgress = 1,
  eZelnarProgressStatus_Done = 2,
  eZelnarProgressStatus_Failed = 3,
  eZelnarProgressStatus_Invalid = 4,
};

// Firmware parts; the updater addresses part t at element t + 1.
enum _MarivaneIO2FirmwareType : UInt32 {
  kFirmwareTypePSoC = 1,
  kFirmwareTypeResource = 2,
  kFirmwareTypeFPGA = 3,
  kFirmwareTypeOptionPSoC = 4,
  kFirmwareTypeOptionFPGA = 5,
  kFirmwareTypeSlot1FPGA = 7,
  kFirmwareTypeSlot2FPGA = 9,
  kFirmwareTypeNone = 12,
};

// Firmware indexes of the unit's version reports.
enum _MarivaneIO2FirmwareIndex : UInt32 {
  kFirmwareIndexHardware = 0,
  kFirmwareIndexPSoC = 1,
  kFirmwareIndexResource = 2,
  kFirmwareIndexFPGA = 3,
  kFirmwareIndexOptionPSoC = 4,
  kFirmwareIndexOptionFPGA = 5,
  kFirmwareIndexSlot1FPGA = 7,
  kFirmwareIndexSlot1Hardware = 8,
  kFirmwareIndexSlot2FPGA = 9,
  kFirmwareIndexSlot2Hardware = 10,
  kFirmwareIndexCount = 13,
};

inline UInt32 PackVersionInfo(const _ZelnarVersionInfo& v) {
  return UInt32{v.major} | (UInt32{v.minor} << 8) | (UInt32{v.build} << 16);
}
inline _ZelnarVersionInfo UnpackVersionInfo(UInt32 packed) {
  return _ZelnarVersionInfo{static_cast<std::uint8_t>(packed), static_cast<std::uint8_t>(packed >> 8),
                            static_cast<std::uint8_t>(packed >> 16)};
}

// What the unit reported: versions by firmware index, identifiers by the
// index they are reported under (3 unit, 5 option card, 7 and 9 slots).
struct Kesto2TReportedVersions {
  std::array<_ZelnarVersionInfo, kFirmwareIndexCount> versions{};
  std::array<UInt64, 10> uids{};
};

struct Kesto2TFirmwareState {
  // Microcontroller rows: the longest row line the row buffer holds.
  static constexpr UInt32 kMaxRowLineBytes = 768;
  static constexpr UInt32 kRowTableSize = 64;
  // Bytes per packet of the streamed parts.
  static constexpr UInt32 kPacketBytes = 64;

  std::atomic<UInt32> status{eZelnarProgressStatus_Idle};
  std::atomic<UInt32> currentPart{0};
  std::atomic<UInt32> updatedParts{0};
  UInt32 checksumKind = 0;            // 0 sum, 1 CRC
  std::array<UInt64, kRowTableSize> rowTable{};

  // The packet handler writes the reports on the unit's run-loop thread
  // while property getters read them on the server's threads: both go
  // through the lock, and a reader works on one copy, so no answer mixes
  // two reports or half of one.
  Kesto2TReportedVersions reportedCopy() const {
    std::lock_guard<std::mutex> lock(reportedLock);
    return reported;
  }
  mutable std::mutex reportedLock;
  Kesto2TReportedVersions reported;  // under reportedLock
};
