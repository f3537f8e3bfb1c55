/*
 * Shortens captions without breaking UTF-8 characters. Characters() splits a text into byte ranges
 * with their UTF-16 sizes; lengths are counted in those units while cuts are made at the byte
 * offsets.
 */
#include "MenuCaptions.h"

#include <vector>

namespace controls {
namespace {

// One character of a UTF-8 text: where its bytes are and how many UTF-16
// units it takes.
struct Character {
  std::size_t offset;
  std::size_t bytes;
  std::size_t units;
};

std::vector<Character> Characters(const std::string& text) {
  std::vector<Character> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the length: 0xC3 >> 5 is 0x6, so two bytes. A stray
    // continuation byte gives 0 and is malformed.
    std::size_t bytes = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    bool valid = bytes != 0 && i + bytes <= text.size();
    for (std::size_t k = 1; valid && k < bytes; ++k) valid = (static_cast<unsigned char>(text[i + k]) >> 6) == 0x2;
    // Stepping one byte keeps the loop moving and lets the bytes after a malformed one be read
    // afresh.
    if (!valid) bytes = 1;
    // Four-byte sequences lie beyond the basic plane: a surrogate pair.
    out.push_back({i, bytes, valid && bytes == 4 ? 2u : 1u});
    i += bytes;
  }
  return out;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement is never replaced again. The
  // searched text must not be empty, or the loop would not end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::size_t Utf16Length(const std::string& text) {
  std::size_t units = 0;
  for (const auto& c : Characters(text)) units += c.units;
  return units;
}

std::string ShortenedCaption(const std::string& text) {
  if (Utf16Length(text) < 15) return text;
  std::string compact;
  for (char c : text)
    if (c != ' ') compact.push_back(c);
  const auto chars = Characters(compact);
  std::size_t total = 0;
  for (const auto& c : chars) total += c.units;
  if (total < 7) return compact;

  std::size_t headEnd = 0, units = 0;
  // Whole characters are added until 4 units are reached, so three single units followed by a
  // surrogate pair give a head of 5.
  for (std::size_t k = 0; k < chars.size() && units < 4; ++k) {
    units += chars[k].units;
    headEnd = chars[k].offset + chars[k].bytes;
  }
  std::size_t tailStart = compact.size();
  units = 0;
  for (std::size_t k = chars.size(); k > 0 && units < 7; --k) {
    units += chars[k - 1].units;
    tailStart = chars[k - 1].offset;
  }
  return compact.substr(0, headEnd) + "..." + compact.substr(tailStart);
}

std::string RemoteCaption(const std::string& text) {
  std::string caption = text;
  ReplaceAll(caption, "Marivane", "Mvn");
  ReplaceAll(caption, "Source", "Src");
  // Must precede "Speaker Set": "Headphone/Speaker Set" becomes "HP/Spkr Set", while the other
  // order would leave "Headphone/Spkr Set".
  ReplaceAll(caption, "Headphone/Speaker", "HP/Spkr");
  ReplaceAll(caption, "Speaker Set", "Spkr Set");
  return caption;
}

}  // namespace controls
