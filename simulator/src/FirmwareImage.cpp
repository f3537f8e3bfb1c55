#include "simulator/FirmwareImage.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {
std::uint32_t ReadLE32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
void PutLE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
}  // namespace

bool LooksLikeFirmwareImage(const std::vector<std::uint8_t>& bytes) {
  return bytes.size() >= sizeof kFirmwareImageMagic &&
         std::memcmp(bytes.data(), kFirmwareImageMagic, sizeof kFirmwareImageMagic) == 0;
}

std::optional<FirmwareImageInfo> CheckFirmwareImage(const std::vector<std::uint8_t>& bytes) {
  if (!LooksLikeFirmwareImage(bytes) || bytes.size() < kFirmwareImageHeaderSize) return std::nullopt;
  const std::uint32_t length = ReadLE32(bytes.data() + 8);
  if (bytes.size() - kFirmwareImageHeaderSize != length) return std::nullopt;
  std::uint32_t sum = 0;
  for (std::size_t i = kFirmwareImageHeaderSize; i < bytes.size(); ++i) sum += bytes[i];
  if (sum != ReadLE32(bytes.data() + 12)) return std::nullopt;
  return FirmwareImageInfo{bytes[4], bytes[5], bytes[6], bytes[7]};
}

std::vector<std::uint8_t> MakeFirmwareImage(const FirmwareImageInfo& info, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> out(kFirmwareImageMagic, kFirmwareImageMagic + sizeof kFirmwareImageMagic);
  out.insert(out.end(), {info.kind, info.major, info.minor, info.build});
  PutLE32(out, static_cast<std::uint32_t>(payload.size()));
  std::uint32_t sum = 0;
  for (std::uint8_t b : payload) sum += b;
  PutLE32(out, sum);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace sim
