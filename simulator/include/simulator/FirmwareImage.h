#pragma once
// The form of the test firmware images the project ships (no real firmware
// exists here) and the simulated unit checks when it receives them.
//
// Streamed parts (resource data, main FPGA, module FPGAs): a 16-byte header
// and the payload:
//   0-3   "MVFW"
//   4     kind: 2 resource data, 3 main FPGA, 5 option card FPGA, 7 module
//         FPGA (either slot)
//   5-7   version major, minor, build the part reports once it runs
//   8-11  payload length (little-endian)
//   12-15 sum of the payload bytes (little-endian, modulo 2^32)
// The unit accepts such an image only when every byte arrived (header and
// payload length agree with the byte count) and the sum matches; it runs
// the new version after its next restart.
//
// Microcontroller images are text in the bootloader's row format. A row
// whose data begins with "MVVR" followed by major, minor and build gives
// the version the microcontroller reports once it leaves its bootloader.

#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

inline constexpr char kFirmwareImageMagic[4] = {'M', 'V', 'F', 'W'};
inline constexpr std::size_t kFirmwareImageHeaderSize = 16;
inline constexpr char kFirmwareVersionRowTag[4] = {'M', 'V', 'V', 'R'};

struct FirmwareImageInfo {
  std::uint8_t kind = 0;
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint8_t build = 0;
};

// Whether the bytes begin as an image of this form.
bool LooksLikeFirmwareImage(const std::vector<std::uint8_t>& bytes);
// The header of a complete, intact image; none for anything else.
std::optional<FirmwareImageInfo> CheckFirmwareImage(const std::vector<std::uint8_t>& bytes);
// An image of this form (for tests).
std::vector<std::uint8_t> MakeFirmwareImage(const FirmwareImageInfo& info, const std::vector<std::uint8_t>& payload);

}  // namespace sim
