#include "StereoString.h"

#include <cerrno>
#include <cstdlib>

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

// Horizontal white space (no line ends).
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trimmed(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Cuts a trailing number word off a trimmed name: the name keeps the white
// space before the number.
std::string CutNumber(std::string& name) {
  const std::size_t space = name.find_last_of(" \t");
  const std::string last = space == std::string::npos ? name : name.substr(space + 1);
  if (!IsWholeNumber(last)) return {};
  name.resize(name.size() - last.size());
  return last;
}

}  // namespace

std::string stereoString(const std::optional<std::string>& left, const std::optional<std::string>& right) {
  const std::string L = left.value_or(""), R = right.value_or("");
  if (IsWholeNumber(L) && IsWholeNumber(R)) return L + "-" + R;
  std::string leftName = Trimmed(L), rightName = Trimmed(R);
  const std::string leftNumber = CutNumber(leftName);
  const std::string rightNumber = CutNumber(rightName);
  std::size_t prefix = 0;
  while (prefix < leftName.size() && prefix < rightName.size() && leftName[prefix] == rightName[prefix]) ++prefix;
  const std::string first = leftName + leftNumber;
  const std::string second = rightName.substr(prefix) + rightNumber;
  return second.empty() ? first : first + "-" + second;
}
