/*
 * Builds firmware images and checks them, with both directions sharing one header layout. The
 * builder writes the payload's length and byte sum into the header, and the checker recomputes
 * both before it hands out the kind and version. The little-endian helpers keep the stored numbers
 * independent of the host's byte order.
 */
#include "simulator/FirmwareImage.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {
std::uint32_t ReadLE32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
void WriteLE32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
}  // namespace

bool LooksLikeFirmwareImage(const std::vector<std::uint8_t>& bytes) {
  return bytes.size() >= sizeof kFirmwareImageMagic &&
         std::memcmp(bytes.data(), kFirmwareImageMagic, sizeof kFirmwareImageMagic) == 0;
}

std::optional<FirmwareImageInfo> CheckFirmwareImage(const std::vector<std::uint8_t>& bytes) {
  if (!LooksLikeFirmwareImage(bytes) || bytes.size() < kFirmwareImageHeaderSize) return std::nullopt;
  const std::uint32_t length = ReadLE32(bytes.data() + 8);
  // The size test above keeps this subtraction from wrapping. The length must match exactly, so a
  // cut-off image and one with trailing bytes both fail.
  if (bytes.size() - kFirmwareImageHeaderSize != length) return std::nullopt;
  std::uint32_t sum = 0;
  // The sum covers the payload only and wraps at 32 bits, as in MakeFirmwareImage. A payload of 1,
  // 2 and 255 sums to 258, stored as 02 01 00 00.
  for (std::size_t i = kFirmwareImageHeaderSize; i < bytes.size(); ++i) sum += bytes[i];
  if (sum != ReadLE32(bytes.data() + 12)) return std::nullopt;
  return FirmwareImageInfo{bytes[4], bytes[5], bytes[6], bytes[7]};
}

std::vector<std::uint8_t> MakeFirmwareImage(const FirmwareImageInfo& info, const std::vector<std::uint8_t>& payload) {
  // Header: magic, kind and version, payload length and byte sum (both
  // little-endian), then the payload.
  std::vector<std::uint8_t> out(kFirmwareImageHeaderSize + payload.size(), 0);
  std::uint8_t* header = out.data();
  std::memcpy(header, kFirmwareImageMagic, sizeof kFirmwareImageMagic);
  header[4] = info.kind;
  header[5] = info.major;
  header[6] = info.minor;
  header[7] = info.build;
  std::uint32_t sum = 0;
  for (std::uint8_t b : payload) sum += b;
  WriteLE32(header + 8, static_cast<std::uint32_t>(payload.size()));
  WriteLE32(header + 12, sum);
  if (!payload.empty()) std::memcpy(header + kFirmwareImageHeaderSize, payload.data(), payload.size());
  return out;
}

}  // namespace sim
