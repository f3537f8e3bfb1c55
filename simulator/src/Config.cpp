// Unit descriptions and packets.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "simulator/SimulatedUnit.h"

namespace sim {

// Builds packets and turns a text of comma-separated key=value items into a unit configuration. A
// packet has a fixed header that includes a length byte, followed by limited data. The text parser
// works on a copy of the caller's configuration, so defaults stay for keys not named and an error
// leaves the original unchanged. Numbers and versions go through two strict helpers that refuse
// trailing characters and values out of range.
Packet Packet::Make(std::uint8_t type, std::uint8_t property, std::uint8_t index1, std::uint8_t index2,
                    const std::vector<std::uint8_t>& data) {
  Packet p;
  p.bytes[0] = 1;  // leading word, little-endian
  p.bytes[8] = type;
  p.bytes[9] = property;
  p.bytes[10] = index1;
  p.bytes[11] = index2;
  // Data beyond kMaxData is cut off without an error, and the length byte holds the shortened
  // count.
  std::size_t n = std::min(data.size(), kMaxData);
  p.bytes[12] = static_cast<std::uint8_t>(n);
  std::copy_n(data.begin(), n, p.bytes.begin() + kHeaderSize);
  return p;
}

std::vector<std::uint8_t> Packet::data() const {
  // Limits the length again, so that a packet whose length byte is too large can't make the copy
  // run past the data area.
  std::size_t n = std::min<std::size_t>(length(), kMaxData);
  return std::vector<std::uint8_t>(bytes.begin() + kHeaderSize, bytes.begin() + kHeaderSize + n);
}

namespace {

// Accepts the text only if the whole of it is a number no larger than max, and writes out only
// then. Base 0 lets the prefix choose: 0x10 is 16 and 010 is 8.
bool ParseUnsigned(const std::string& text, std::uint64_t max, std::uint64_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoull reports overflow only through errno and doesn't reset it, so an old value would look
  // like an error.
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // strtoull accepts a leading minus and wraps the value around, so it is tested separately.
  if (errno != 0 || !end || *end != '\0' || text[0] == '-' || v > max) return false;
  *out = v;
  return true;
}

// Needs exactly three parts from 0 to 255 separated by dots.
bool ParseVersion(const std::string& text, Version* out) {
  std::uint64_t parts[3] = {0, 0, 0};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.', start);
    std::string piece = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!ParseUnsigned(piece, 255, &parts[i])) return false;
    if (i < 2 && dot == std::string::npos) return false;
    if (i == 2 && dot != std::string::npos) return false;
    // After the last part there is no dot and this wraps to 0, but the loop ends before start is
    // used again.
    start = dot + 1;
  }
  *out = Version{static_cast<std::uint8_t>(parts[0]), static_cast<std::uint8_t>(parts[1]),
                 static_cast<std::uint8_t>(parts[2])};
  return true;
}

}  // namespace

// Items apply from left to right, so a later one overrides an earlier one with the same key.
bool ParseUnitConfig(const std::string& text, UnitConfig* config, std::string* error) {
  if (!config) return false;
  UnitConfig result = *config;
  // Always returns false, so a caller can report and leave in one statement. The error pointer may
  // be null.
  auto fail = [error](const std::string& message) {
    if (error) *error = message;
    return false;
  };
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) {
    // Empty items are skipped, so a trailing or doubled comma does no harm.
    if (item.empty()) continue;
    // Splits at the first equals sign, so a value may contain more of them. It can't contain a
    // comma, which ends the item.
    std::size_t eq = item.find('=');
    if (eq == std::string::npos) return fail("expected key=value: " + item);
    std::string key = item.substr(0, eq);
    std::string value = item.substr(eq + 1);
    std::uint64_t n = 0;
    // Parses the current value into n; the limit itself is allowed.
    auto number = [&](std::uint64_t max) { return ParseUnsigned(value, max, &n); };
    if (key == "slot1" || key == "slot2") {
      if (!number(11)) return fail("bad module type: " + item);
      result.moduleTypes[key == "slot1" ? 0 : 1] = static_cast<std::uint8_t>(n);
    } else if (key == "option") {
      if (!number(255)) return fail("bad option card type: " + item);
      result.optionCardType = static_cast<std::uint8_t>(n);
    } else if (key == "uid") {
      if (!number(~0ull)) return fail("bad unit UID: " + item);
      result.unitUID = n;
    } else if (key == "deviceuid") {
      if (value.empty()) return fail("empty device UID");
      result.deviceUID = value;
    } else if (key == "socket") {
      if (!number(255)) return fail("bad socket: " + item);
      result.socketID = static_cast<int>(n);
    } else if (key == "chain") {
      if (!number(15)) return fail("bad chain position: " + item);
      result.chainPosition = static_cast<int>(n);
    } else if (key == "tbuid") {
      if (!number(~0ull)) return fail("bad Thunderbolt UID: " + item);
      result.thunderboltUID = n;
    } else if (key == "revision") {
      if (!number(0xFFFFFFFFull)) return fail("bad revision: " + item);
      result.revisionID = static_cast<std::uint32_t>(n);
    } else if (key == "aim") {
      if (!number(255)) return fail("bad AIM value: " + item);
      result.aim = static_cast<std::uint32_t>(n);
    } else if (key == "ring") {
      // Allows 64 to 1048576; the helper checks only the upper limit.
      if (!number(1u << 20) || n < 64) return fail("bad ring size: " + item);
      result.ringSize = static_cast<std::uint32_t>(n);
    } else if (key == "inputs" || key == "outputs") {
      if (!number(256) || n == 0) return fail("bad channel count: " + item);
      (key == "inputs" ? result.recordChannels : result.playbackChannels) = static_cast<std::uint32_t>(n);
    } else if (key == "psoc" || key == "resource" || key == "fpga") {
      Version v;
      if (!ParseVersion(value, &v)) return fail("bad version: " + item);
      // These names stand for fixed places in the version table, so fpga=1.2.3 does the same as
      // v3=1.2.3.
      const int index = key == "psoc" ? 1 : key == "resource" ? 2 : 3;
      result.versions[index] = v;
      // Marks the version as given explicitly, one bit per index: index 3 sets the value 8.
      result.namedVersions = static_cast<std::uint16_t>(result.namedVersions | (1u << index));
    } else if (key.size() >= 2 && key[0] == 'v' && key.find_first_not_of("0123456789", 1) == std::string::npos) {
      std::uint64_t index = 0;
      Version v;
      // The largest index is taken from the table's size, which keeps the write below inside the
      // table.
      if (!ParseUnsigned(key.substr(1), result.versions.size() - 1, &index) || !ParseVersion(value, &v))
        return fail("bad version: " + item);
      result.versions[index] = v;
      result.namedVersions = static_cast<std::uint16_t>(result.namedVersions | (1u << index));
    } else if (key == "firmware") {
      if (value != "current" && value != "old") return fail("expected current or old: " + item);
      result.olderFirmware = value == "old";
    } else if (key == "bootloader") {
      if (!number(0xFFFFFFFFull)) return fail("bad bootloader status: " + item);
      result.bootloaderStatus = static_cast<std::uint32_t>(n);
    } else if (key == "driver") {
      // Can parse straight into the result, which is thrown away if anything fails.
      if (!ParseVersion(value, &result.driverVersion)) return fail("bad driver version: " + item);
    } else if (key == "power" || key == "loopback" || key == "plugged") {
      if (!number(1)) return fail("expected 0 or 1: " + item);
      (key == "power" ? result.powerSwitchOn : key == "loopback" ? result.loopBack : result.plugged) = n != 0;
    } else if (key == "state") {
      // Taken as it is; unlike the device UID, it may be empty.
      result.stateDirectory = value;
    } else {
      return fail("unknown key: " + key);
    }
  }
  *config = result;
  return true;
}

}  // namespace sim
