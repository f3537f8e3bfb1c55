#pragma once
// Readers and writers of the two property-list file formats.
#include <string>

#include "Internal.h"

namespace cf::detail {

// Deepest nesting of arrays and dictionaries accepted when reading or
// writing; deeper input is an error, never a stack overflow.
inline constexpr int kMaxPlistDepth = 512;

// Each reader returns null and a message on failure.
CFPropertyListRef ReadXMLPropertyList(const UInt8* bytes, std::size_t length, CFOptionFlags options,
                                      std::string* error);
CFPropertyListRef ReadBinaryPropertyList(const UInt8* bytes, std::size_t length, CFOptionFlags options,
                                         std::string* error);
// Each writer returns false and a message when the value cannot be
// written (not a property list, too deep, a cycle ...).
bool WriteXMLPropertyList(CFPropertyListRef plist, std::string* out, std::string* error);
bool WriteBinaryPropertyList(CFPropertyListRef plist, std::string* out, std::string* error);

// Civil time <-> absolute time (seconds since 2001-01-01 UTC).
bool FormatISODate(CFAbsoluteTime at, std::string* out);
bool ParseISODate(std::string_view text, CFAbsoluteTime* at);

// Base64 with whitespace tolerated on reading.
std::string EncodeBase64(const UInt8* bytes, std::size_t length);
bool DecodeBase64(std::string_view text, std::vector<UInt8>* out);

}  // namespace cf::detail
