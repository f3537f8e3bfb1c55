// The number formatter: numbers to text and back in the POSIX locale.
#include <charconv>
#include <cmath>
#include <cstring>

#include "ui/NSFormatter.h"

// Converts doubles to text and back with settable fraction digits, grouping and separators.
// stringFromNumber works on the shortest decimal digits of the value, so rounding, trimming,
// padding and grouping are done on characters and not in floating point. numberFromString goes the
// other way: it copies the input into a plain form without grouping and has std::from_chars read
// that. The setters keep minFraction_ at or below maxFraction_, and setting the style resets both,
// so digit limits must be set after the style.
void NSNumberFormatter::setNumberStyle(NSNumberFormatterStyle style) {
  style_ = style;
  maxFraction_ = style == NSNumberFormatterDecimalStyle ? 3 : 0;
  minFraction_ = 0;
}

// The later call wins over the earlier one: with a minimum of 2, a maximum of 1 pulls the minimum
// down to 1. The setter below does the reverse and raises the maximum.
void NSNumberFormatter::setMaximumFractionDigits(NSUInteger digits) {
  maxFraction_ = std::min<NSUInteger>(digits, 40);
  if (minFraction_ > maxFraction_) minFraction_ = maxFraction_;
}

void NSNumberFormatter::setMinimumFractionDigits(NSUInteger digits) {
  minFraction_ = std::min<NSUInteger>(digits, 40);
  if (maxFraction_ < minFraction_) maxFraction_ = minFraction_;
}

namespace {

// Adds one to the last digit of a run of decimal digits (with carry).
void Increment(std::string& digits) {
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (*it != '9') {
      ++*it;
      return;
    }
    *it = '0';
  }
  // Reached when the run was all nines: 999 has become 000 and grows to 1000.
  digits.insert(digits.begin(), '1');
}

}  // namespace

std::string NSNumberFormatter::stringFromNumber(double value) const {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-\u221E" : "\u221E";
  // signbit also reports negative zero; the zero test further down drops the sign again.
  bool negative = std::signbit(value);
  double magnitude = std::fabs(value);

  // The shortest decimal form: digits d1 d2 ... and the exponent of d1.
  char buffer[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double.
  // 1234.5 gives "1.2345e+03": digits 12345, exponent 3, so four whole digits and the fraction
  // "5".
  auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  std::string text(buffer, result.ptr);
  std::size_t e = text.find('e');
  std::string mantissa = text.substr(0, e);
  int exponent = std::atoi(text.c_str() + e + 1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;

  // Split into whole and fraction digits.
  std::string whole, fraction;
  int wholeLength = exponent + 1;
  if (magnitude == 0) {
    whole = "0";
  } else if (wholeLength <= 0) {
    whole = "0";
    // 0.05 is "5e-02": wholeLength is -1, so one zero goes before the 5 and the fraction is "05".
    fraction = std::string(static_cast<std::size_t>(-wholeLength), '0') + digits;
  } else if (static_cast<std::size_t>(wholeLength) >= digits.size()) {
    whole = digits + std::string(static_cast<std::size_t>(wholeLength) - digits.size(), '0');
  } else {
    whole = digits.substr(0, static_cast<std::size_t>(wholeLength));
    fraction = digits.substr(static_cast<std::size_t>(wholeLength));
  }

  // Round half-even to the most fraction digits shown.
  if (fraction.size() > maxFraction_) {
    std::string kept = fraction.substr(0, maxFraction_);
    std::string rest = fraction.substr(maxFraction_);
    // An exact half goes to the even neighbour: without fraction digits 2.5 gives 2 and 3.5 gives
    // 4. Since the decimal digits decide, 2.675 at two places is a true half and gives 2.68,
    // although the stored double lies slightly below it.
    bool up = false;
    if (rest[0] > '5') {
      up = true;
    } else if (rest[0] == '5') {
      bool beyond = rest.find_first_not_of('0', 1) != std::string::npos;
      char last = kept.empty() ? whole.back() : kept.back();
      up = beyond || ((last - '0') % 2 == 1);
    }
    std::string all = whole + kept;
    if (up) Increment(all);
    // The split is counted from the end because a carry may lengthen the whole part: 9.99 at one
    // place turns "99" into "100", which splits into "10" and "0".
    whole = all.substr(0, all.size() - kept.size());
    fraction = all.substr(all.size() - kept.size());
  }
  while (fraction.size() > minFraction_ && !fraction.empty() && fraction.back() == '0') fraction.pop_back();
  while (fraction.size() < minFraction_) fraction += '0';

  // Tested after rounding, so that -0.001 shown without fraction digits is "0" and not "-0".
  bool zero = whole.find_first_not_of('0') == std::string::npos && fraction.find_first_not_of('0') == std::string::npos;
  if (grouping_ && whole.size() > 3) {
    std::string grouped;
    // The digits left of the first full group: 1234567 has lead 1, so separators go in before
    // index 1 and index 4.
    std::size_t lead = whole.size() % 3;
    for (std::size_t i = 0; i < whole.size(); ++i) {
      if (i != 0 && (i + 3 - lead) % 3 == 0) grouped += groupingSeparator_;
      grouped += whole[i];
    }
    whole = grouped;
  }
  std::string out = (negative && !zero) ? "-" : "";
  out += whole;
  if (!fraction.empty()) out += decimalSeparator_ + fraction;
  return out;
}

// The whole string has to be a number: blanks, trailing text or an empty string give nullopt.
std::optional<double> NSNumberFormatter::numberFromString(const std::string& string) const {
  std::string clean;
  std::size_t i = 0;
  const std::size_t n = string.size();
  if (i < n && (string[i] == '-' || string[i] == '+')) {
    // A leading plus is accepted but not copied, since from_chars rejects it.
    if (string[i] == '-') clean += '-';
    ++i;
  }
  bool digits = false;
  while (i < n) {
    char c = string[i];
    if (c >= '0' && c <= '9') {
      clean += c;
      digits = true;
      ++i;
    } else if (grouping_ && digits && string.compare(i, groupingSeparator_.size(), groupingSeparator_) == 0) {
      i += groupingSeparator_.size();
    } else {
      break;
    }
  }
  if (i < n && string.compare(i, decimalSeparator_.size(), decimalSeparator_) == 0) {
    clean += '.';
    i += decimalSeparator_.size();
    while (i < n && string[i] >= '0' && string[i] <= '9') {
      clean += string[i++];
      digits = true;
    }
  }
  // One digit on either side of the separator is enough, so ".5" and "5." are read, while "-" or a
  // lone separator is not.
  if (!digits) return std::nullopt;
  if (i < n && (string[i] == 'e' || string[i] == 'E')) {
    clean += 'e';
    ++i;
    if (i < n && (string[i] == '-' || string[i] == '+')) clean += string[i++];
    bool exponentDigits = false;
    while (i < n && string[i] >= '0' && string[i] <= '9') {
      clean += string[i++];
      exponentDigits = true;
    }
    if (!exponentDigits) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  double value = 0;
  auto result = std::from_chars(clean.data(), clean.data() + clean.size(), value);
  // Values beyond the range of a double, such as 1e999, are refused here rather than returned as
  // infinity.
  if (result.ec != std::errc() || result.ptr != clean.data() + clean.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}
