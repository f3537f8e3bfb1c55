#include "StereoString.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace {

// A whole decimal integer: an optional sign and at least one digit, in the
// signed 64-bit range.
bool IsWholeNumber(const std::string& text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size()) return false;
  for (std::size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') return false;
  errno = 0;
  char* end = nullptr;
  (void)std::strtoll(text.c_str(), &end, 10);
  return errno != ERANGE && end && *end == '\0';
}

// One character of a UTF-8 text: where it starts, how many bytes it takes
// and its code point. A byte that starts no valid sequence is a character
// of its own (its code point the byte), so a damaged name is never cut
// inside a sequence nor read past its end.
struct StereoStringChar {
  std::size_t start = 0;
  std::size_t size = 1;
  char32_t code = 0;
};

std::vector<StereoStringChar> StereoStringChars(const std::string& text) {
  std::vector<StereoStringChar> chars;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t size = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    char32_t code = size == 1 ? lead : size == 2 ? (lead & 0x1F) : size == 3 ? (lead & 0x0F) : (lead & 0x07);
    bool valid = size > 0 && i + size <= text.size();
    for (std::size_t k = 1; valid && k < size; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) valid = false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and code points beyond Unicode count as
    // loose bytes.
    static constexpr char32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (valid && (code < kSmallest[size] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) valid = false;
    if (!valid) {
      size = 1;
      code = lead;
    }
    chars.push_back({i, size, code});
    i += size;
  }
  return chars;
}

// Horizontal white space (no line ends): space, tab and the other space
// separators (no-break space, the typographic spaces, ideographic space).
bool IsBlank(char32_t c) {
  return c == U' ' || c == U'\t' || c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string Trimmed(const std::string& text) {
  const std::vector<StereoStringChar> chars = StereoStringChars(text);
  std::size_t begin = 0, end = chars.size();
  while (begin < end && IsBlank(chars[begin].code)) ++begin;
  while (end > begin && IsBlank(chars[end - 1].code)) --end;
  if (begin == end) return {};
  const std::size_t from = chars[begin].start;
  return text.substr(from, chars[end - 1].start + chars[end - 1].size - from);
}

// Cuts a trailing number word off a trimmed name: the name keeps the white
// space before the number.
std::string CutNumber(std::string& name) {
  const std::vector<StereoStringChar> chars = StereoStringChars(name);
  std::size_t wordStart = 0;
  for (std::size_t k = chars.size(); k > 0; --k) {
    if (IsBlank(chars[k - 1].code)) {
      wordStart = chars[k - 1].start + chars[k - 1].size;
      break;
    }
  }
  const std::string last = name.substr(wordStart);
  if (!IsWholeNumber(last)) return {};
  name.resize(wordStart);
  return last;
}

// The bytes of the longest common prefix of two texts, compared character
// by character: it always ends between whole characters.
std::size_t CommonPrefixBytes(const std::string& a, const std::string& b) {
  const std::vector<StereoStringChar> left = StereoStringChars(a), right = StereoStringChars(b);
  std::size_t bytes = 0;
  for (std::size_t k = 0; k < left.size() && k < right.size(); ++k) {
    if (left[k].size != right[k].size || a.compare(left[k].start, left[k].size, b, right[k].start, right[k].size) != 0)
      break;
    bytes += left[k].size;
  }
  return bytes;
}

}  // namespace

std::string stereoString(const std::optional<std::string>& left, const std::optional<std::string>& right) {
  const std::string L = left.value_or(""), R = right.value_or("");
  if (IsWholeNumber(L) && IsWholeNumber(R)) return L + "-" + R;
  std::string leftName = Trimmed(L), rightName = Trimmed(R);
  const std::string leftNumber = CutNumber(leftName);
  const std::string rightNumber = CutNumber(rightName);
  const std::size_t prefix = CommonPrefixBytes(leftName, rightName);
  const std::string first = leftName + leftNumber;
  const std::string second = rightName.substr(prefix) + rightNumber;
  return second.empty() ? first : first + "-" + second;
}
