#include "StereoString.h"

#include <cctype>
#include <utility>

namespace {

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool IsWholeNumber(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string Trimmed(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// (the text before the last word, trimmed; the last word) when that word
// is a whole number, else (the text; "").
std::pair<std::string, std::string> SplitNumber(const std::string& trimmed) {
  std::size_t start = trimmed.size();
  while (start > 0 && !IsSpace(trimmed[start - 1])) --start;
  std::string last = trimmed.substr(start);
  if (!IsWholeNumber(last)) return {trimmed, ""};
  return {Trimmed(trimmed.substr(0, start)), last};
}

}  // namespace

std::string stereoString(const std::optional<std::string>& left, const std::optional<std::string>& right) {
  const std::string l = left.value_or(""), r = right.value_or("");
  if (IsWholeNumber(l) && IsWholeNumber(r)) return l + "-" + r;
  const std::string leftName = Trimmed(l);
  auto [leftRest, leftNumber] = SplitNumber(leftName);
  auto [rightRest, rightNumber] = SplitNumber(Trimmed(r));
  std::size_t shared = 0;
  while (shared < leftRest.size() && shared < rightRest.size() && leftRest[shared] == rightRest[shared]) ++shared;
  std::string rest = Trimmed(rightRest.substr(shared));
  if (!rightNumber.empty()) rest += (rest.empty() ? "" : " ") + rightNumber;
  return rest.empty() ? leftName : leftName + "-" + rest;
}
