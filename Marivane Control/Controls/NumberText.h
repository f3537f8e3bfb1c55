#pragma once
// The texts a value field takes: while typing, the empty text, a lone
// minus sign or a number text; when editing ends, a complete decimal
// number that is finite in single precision.

#include <optional>
#include <string>

namespace controls {

// A complete decimal number: an optional sign; digits with an optional
// point and fraction, or a point and digits; an optional exponent with
// digits; finite in single precision. No blanks, no grouping, no
// hexadecimal, infinity or not-a-number spellings.
std::optional<double> NumberFromText(const std::string& text);

// What may stand in a field while the user types: "", "-" or a text the C
// library's single-precision conversion (POSIX locale) reads to its end,
// without blanks or characters outside ASCII.
bool IsPartialNumberText(const std::string& text);

}  // namespace controls
