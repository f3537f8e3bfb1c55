#pragma once
// The captions menu buttons show: the shortened form of a long choice and
// the remote-assignment look's abbreviations. Texts are UTF-8; lengths
// count UTF-16 units, as the platform's strings do.

#include <cstddef>
#include <string>

namespace controls {

// Length of a UTF-8 text in UTF-16 units (a malformed byte counts as one
// unit).
std::size_t Utf16Length(const std::string& text);

// A choice of 15 or more units, spaces removed, as its first 4 units,
// "..." and its last 7 ("Optical Input 7-8" -> "Opti...nput7-8"); shorter
// texts unchanged. When fewer than 7 units are left without the spaces the
// result is that text whole. Cuts never split a character: a cut inside a
// surrogate pair keeps the whole pair.
std::string ShortenedCaption(const std::string& text);

// The remote-assignment look's caption: "Marivane" -> "Mvn", "Source" ->
// "Src", "Headphone/Speaker" -> "HP/Spkr", "Speaker Set" -> "Spkr Set",
// every occurrence, in that order.
std::string RemoteCaption(const std::string& text);

}  // namespace controls
