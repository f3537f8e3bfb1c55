#pragma once
// Four-character codes: selectors, classes, scopes and status codes.
// g++ warns on multi-character literals, so every code in the project is
// written through this one helper: FourCC("who?").

#include <cstdint>
#include <string>

using FourCharCode = std::uint32_t;
using OSType = FourCharCode;

constexpr FourCharCode FourCC(const char (&code)[5]) noexcept {
  return (static_cast<FourCharCode>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<FourCharCode>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<FourCharCode>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<FourCharCode>(static_cast<unsigned char>(code[3]));
}

// Printable form for logs and test messages: 'who?' or 0x0000002A when the
// code has non-printable bytes.
std::string FourCCString(FourCharCode code);
