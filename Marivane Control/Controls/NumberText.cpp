/*
 * Judges number texts in two grades: a strict grammar check before conversion for finished input,
 * and a looser test by the C library for input still being typed. Both convert in the "C" locale,
 * so the decimal point is always a full stop.
 */
#include "NumberText.h"

#include <locale.h>

#include <cmath>
#include <cstdlib>

namespace controls {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Skips a run of digits; how many there were.
std::size_t Digits(const std::string& s, std::size_t& i) {
  std::size_t start = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i - start;
}

bool IsDecimal(const std::string& s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t whole = Digits(s, i);
  std::size_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fraction = Digits(s, i);
  }
  // Accepts "5." and ".5" but not a lone point.
  if (whole == 0 && fraction == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (Digits(s, i) == 0) return false;
  }
  return i == s.size();
}

// The POSIX locale, whatever the process's locale says the point is.
locale_t CLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

}  // namespace

std::optional<double> NumberFromText(const std::string& text) {
  // The grammar is checked first because strtof_l alone would also take "inf", "0x1A" and leading
  // blanks.
  if (!IsDecimal(text)) return std::nullopt;
  float value = strtof_l(text.c_str(), nullptr, CLocale());
  if (!std::isfinite(value)) return std::nullopt;  // beyond single precision
  return static_cast<double>(value);
}

bool IsPartialNumberText(const std::string& text) {
  if (text.empty() || text == "-") return true;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Leading blanks need this test, as strtof_l skips them and would still reach the end.
    if (u >= 0x80 || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return false;
  }
  const char* begin = text.c_str();
  char* end = nullptr;
  strtof_l(begin, &end, CLocale());
  // "1e" fails here: the conversion stops after the "1", one character short of the end.
  return end == begin + text.size();
}

}  // namespace controls
