/*
 * Turns descriptions of a HID device into checked numbers, answering nullopt for input it can't
 * accept. The descriptor parser walks the items once: global items change the current Globals,
 * main items add their bits to the Totals of the current report ID, and after the last item the
 * totals are rounded up to bytes and the largest of each kind is kept. Two string parsers stand
 * beside it, one for colon-separated hexadecimal identities and one that packs a USB bus and port
 * path into a 32-bit location. They share no state, so calls may come in any order and from
 * several threads.
 */
#include "hid/ReportDescriptor.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <vector>

namespace hid {

namespace {

constexpr std::uint64_t kMaxReportBytes = 16384;
constexpr std::size_t kMaxPushDepth = 16;

enum ItemType : std::uint8_t { kMain = 0, kGlobal = 1, kLocal = 2, kReserved = 3 };
enum MainTag : std::uint8_t { kInput = 0x8, kOutput = 0x9, kCollection = 0xA, kFeature = 0xB, kEndCollection = 0xC };
enum GlobalTag : std::uint8_t { kReportSize = 0x7, kReportID = 0x8, kReportCount = 0x9, kPush = 0xA, kPop = 0xB };

struct Globals {
  std::uint32_t reportSize = 0;
  std::uint32_t reportCount = 0;
  std::uint32_t reportID = 0;
};

// Bits of each kind of report, by report ID.
struct Totals {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t feature = 0;
};

// Rounds up to whole bytes: 12 bits give (12 + 7) / 8 = 2, and 0 stays 0. The cast loses nothing
// because the parser has already held each total to kMaxReportBytes * 8.
std::uint32_t BytesOf(std::uint64_t bits) { return static_cast<std::uint32_t>((bits + 7) / 8); }

// At most 8 digits, so the value fits 32 bits. The check also keeps out the spaces, signs and "0x"
// that strtoul would accept.
bool IsHex(const std::string& s) {
  return !s.empty() && s.size() <= 8 &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

}  // namespace

std::optional<ReportSizes> ParseReportDescriptor(const std::uint8_t* bytes, std::size_t length) {
  if (!bytes || length == 0) return std::nullopt;
  Globals globals;
  std::vector<Globals> stack;
  std::map<std::uint32_t, Totals> reports;
  int depth = 0;
  bool numbered = false;
  bool anyMain = false;

  std::size_t at = 0;
  while (at < length) {
    const std::uint8_t prefix = bytes[at++];
    if (prefix == 0xFE) {  // a long item: size, tag, data; nothing here uses one
      // Lengths are compared with what remains, not as at + size > length: at never passes length,
      // so the subtraction can't wrap.
      if (length - at < 2) return std::nullopt;
      const std::size_t size = bytes[at];
      at += 2;
      if (length - at < size) return std::nullopt;
      at += size;
      continue;
    }
    // The prefix packs size, type and tag: 0x95 is size 1, type 1 (global), tag 9 (report count).
    // Size code 3 stands for 4 bytes.
    const std::size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
    const auto type = static_cast<ItemType>((prefix >> 2) & 3);
    const std::uint8_t tag = prefix >> 4;
    if (length - at < size) return std::nullopt;
    std::uint32_t data = 0;
    // Little-endian and unsigned: the bytes 34 12 give 0x1234, and an item without data gives 0.
    for (std::size_t i = 0; i < size; ++i) data |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
    at += size;

    switch (type) {
      case kMain: {
        // Creates the entry even for a collection, so a descriptor that opens a collection before
        // its first report ID gets an entry 0 without bits.
        Totals& totals = reports[globals.reportID];
        const std::uint64_t bits = static_cast<std::uint64_t>(globals.reportSize) * globals.reportCount;
        std::uint64_t* sum = tag == kInput ? &totals.input : tag == kOutput ? &totals.output
                                                           : tag == kFeature ? &totals.feature : nullptr;
        if (sum) {
          *sum += bits;
          // Checked after each addition, so the sum can't wrap: it was at most 131072 before, and
          // the product of two 32-bit values leaves more room than that below 2^64.
          if (*sum > kMaxReportBytes * 8) return std::nullopt;
          anyMain = true;
        } else if (tag == kCollection) {
          ++depth;
        } else if (tag == kEndCollection) {
          if (--depth < 0) return std::nullopt;
        }
        break;
      }
      case kGlobal:
        switch (tag) {
          case kReportSize: globals.reportSize = data; break;
          case kReportCount: globals.reportCount = data; break;
          case kReportID:
            // Refusing 0 keeps it free as the key for "no report ID yet".
            if (data == 0 || data > 255) return std::nullopt;
            globals.reportID = data;
            numbered = true;
            break;
          case kPush:
            if (stack.size() >= kMaxPushDepth) return std::nullopt;
            stack.push_back(globals);
            break;
          case kPop:
            if (stack.empty()) return std::nullopt;
            // Brings back the report ID too, so a pop can return to 0 if the push came before the
            // first ID.
            globals = stack.back();
            stack.pop_back();
            break;
          default: break;
        }
        break;
      case kLocal: break;
      case kReserved: return std::nullopt;
    }
  }
  if (depth != 0 || !stack.empty() || !anyMain) return std::nullopt;
  // Reports declared before the first report ID have none: a device either
  // numbers all its reports or none.
  if (numbered && reports.count(0)) {
    // The entry alone proves nothing, since a collection makes one; bits in it do.
    const Totals& unnumbered = reports[0];
    if (unnumbered.input || unnumbered.output || unnumbered.feature) return std::nullopt;
    reports.erase(0);
  }

  ReportSizes sizes;
  sizes.usesReportIDs = numbered;
  const std::uint32_t idByte = numbered ? 1 : 0;
  for (const auto& [id, totals] : reports) {
    // The ID byte is added per report before the largest is taken: inputs of 16 and 60 bits with
    // IDs need 3 and 9 bytes, so maxInput is 9. Kinds without bits are skipped, or the ID byte
    // would make them look 1 byte long.
    if (totals.input) sizes.maxInput = std::max(sizes.maxInput, BytesOf(totals.input) + idByte);
    if (totals.output) sizes.maxOutput = std::max(sizes.maxOutput, BytesOf(totals.output) + idByte);
    if (totals.feature) sizes.maxFeature = std::max(sizes.maxFeature, BytesOf(totals.feature) + idByte);
  }
  // Reports of no bits at all describe nothing a device could send.
  if (!sizes.maxInput && !sizes.maxOutput && !sizes.maxFeature) return std::nullopt;
  return sizes;
}

// "0003:0000ABCD:00001234" gives 3, 0xABCD and 0x1234. A third colon ends up in the last part,
// where IsHex refuses it.
std::optional<HIDIdentity> ParseHIDID(const std::string& value) {
  const auto first = value.find(':');
  const auto second = first == std::string::npos ? std::string::npos : value.find(':', first + 1);
  if (second == std::string::npos) return std::nullopt;
  const std::string parts[] = {value.substr(0, first), value.substr(first + 1, second - first - 1),
                               value.substr(second + 1)};
  std::uint32_t numbers[3];
  for (int i = 0; i < 3; ++i) {
    if (!IsHex(parts[i])) return std::nullopt;
    numbers[i] = static_cast<std::uint32_t>(std::strtoul(parts[i].c_str(), nullptr, 16));
  }
  // Eight digits may hold more than 16 bits; refused here because the casts below would cut the
  // value short.
  if (numbers[1] > 0xFFFF || numbers[2] > 0xFFFF) return std::nullopt;
  return HIDIdentity{numbers[0], static_cast<std::uint16_t>(numbers[1]), static_cast<std::uint16_t>(numbers[2])};
}

// The bus goes in the top byte and each port in the next 4 bits down: "1-2.3" gives 0x01000000 |
// 0x00200000 | 0x00030000 = 0x01230000. Port 0 is refused, so a zero digit can only mean that the
// path has ended.
std::optional<std::uint32_t> USBLocationID(const std::string& usbDeviceName) {
  // Whole decimal numbers from 1 to max, no signs, no leading zeros.
  auto number = [](const std::string& text, unsigned max) -> std::optional<unsigned> {
    if (text.empty() || text.size() > 3 || text[0] == '0' ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
      return std::nullopt;
    const unsigned n = static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
    if (n > max) return std::nullopt;
    return n;
  };
  const auto dash = usbDeviceName.find('-');
  if (dash == std::string::npos) return std::nullopt;
  const auto bus = number(usbDeviceName.substr(0, dash), 255);
  if (!bus) return std::nullopt;
  std::uint32_t location = *bus << 24;
  std::string path = usbDeviceName.substr(dash + 1);
  int shift = 20;
  for (std::size_t start = 0;;) {
    const auto dot = path.find('.', start);
    const auto port = number(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start), 15);
    // Shifts 20 down to 0 hold six ports; a seventh would find shift at -4 and is refused before
    // it is used.
    if (!port || shift < 0) return std::nullopt;
    location |= *port << shift;
    shift -= 4;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return location;
}

}  // namespace hid
