#pragma once
// The display name of a stereo pair made from its two channel names.

#include <optional>
#include <string>

// "Analog 1" and "Analog 2" give "Analog 1-2", "1" and "2" give "1-2". A
// missing name counts as empty. Two whole numbers give "left-right".
// Otherwise both names are trimmed; a last word that is a whole number is
// set apart from each; what the two remainders share at their start is
// dropped from the right name; the result is the left name, then "-" and
// what is left of the right name with its number (the left name alone when
// nothing of the right name is left).
std::string stereoString(const std::optional<std::string>& left, const std::optional<std::string>& right);
