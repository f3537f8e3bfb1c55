#pragma once
// Values in the {"PropertyData": ...} envelope the plug-in's custom
// properties take and give, and a four-character code from a runtime
// string, for tests that build property calls from tables.

#include <string>

#include "cf/CoreFoundation.h"
#include "tolvierSharedUtilities.h"

namespace envelopes {

// The caller releases what these return.
inline CFPropertyListRef U32Envelope(UInt32 value) {
  CFPropertyListRef envelope = nullptr;
  writeDataToCFPropertyList(&envelope, &value, 4);
  return envelope;
}
inline CFPropertyListRef F64Envelope(Float64 value) {
  CFPropertyListRef envelope = nullptr;
  writeDataToCFPropertyList(&envelope, &value, 8);
  return envelope;
}
inline CFPropertyListRef BytesEnvelope(const void* bytes, UInt32 length) {
  CFPropertyListRef envelope = nullptr;
  writeDataToCFPropertyList(&envelope, bytes, length);
  return envelope;
}
inline CFPropertyListRef StringEnvelope(const char* text) {
  CFPropertyListRef envelope = nullptr;
  CFStringRef string = CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
  writeStringToCFPropertyList(&envelope, string);
  CFRelease(string);
  return envelope;
}

// A four-character code from a runtime string of four characters.
inline FourCharCode Code(const char* text) {
  return (FourCharCode(UInt8(text[0])) << 24) | (FourCharCode(UInt8(text[1])) << 16) |
         (FourCharCode(UInt8(text[2])) << 8) | FourCharCode(UInt8(text[3]));
}

inline std::string Text(CFStringRef string) {
  if (string == nullptr) return "<null>";
  return cf::ToStdString(string);
}

// The text a string envelope carries ("<null>" when it carries none); the
// envelope is released.
inline std::string TakeText(CFPropertyListRef envelope) {
  CFStringRef string = nullptr;
  readStringFromCFPropertyList(&envelope, &string);
  if (envelope != nullptr) CFRelease(envelope);
  const std::string text = Text(string);
  if (string != nullptr) CFRelease(string);
  return text;
}

}  // namespace envelopes
