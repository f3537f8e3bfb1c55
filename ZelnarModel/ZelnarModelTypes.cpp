/*
 * Converts raw numbers to enumeration cases, maps cases to their declaration positions for
 * hashing, and compares two Core Audio records field by field.
 */
#include "ZelnarModelTypes.h"

std::optional<IOModuleType> IOModuleTypeFromRaw(UInt32 raw) {
  // The range check must precede the cast, which would accept any UInt32 and produce a value
  // without a case.
  if (raw <= 10 || raw == 15 || raw == 255) return static_cast<IOModuleType>(raw);
  return std::nullopt;
}

std::optional<SpeakerSet> SpeakerSetFromRaw(UInt32 raw) {
  if (raw >= 1 && raw <= 7) return static_cast<SpeakerSet>(raw);
  return std::nullopt;
}

std::size_t HashValue(IOModuleType t) {
  UInt32 raw = RawValue(t);
  if (raw <= 10) return raw;
  // The gaps in the raw values are closed: 15 follows 10 as position 11, and 255 becomes 12.
  return raw == 15 ? 11 : 12;
}

// Raw values cannot serve here: alt2 is 4 but third in the declaration, so it hashes to 2.
std::size_t HashValue(SpeakerSet s) {
  // Declaration order: main, alt1, alt2, mainAlt1, mainAlt2, alt1Alt2, all.
  switch (s) {
    case SpeakerSet::main: return 0;
    case SpeakerSet::alt1: return 1;
    case SpeakerSet::alt2: return 2;
    case SpeakerSet::mainAlt1: return 3;
    case SpeakerSet::mainAlt2: return 4;
    case SpeakerSet::alt1Alt2: return 5;
    case SpeakerSet::all: return 6;
  }
  return 0;
}

bool IsEqual(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b) {
  return a.mFormatID == b.mFormatID && a.mFormatFlags == b.mFormatFlags && a.mBytesPerPacket == b.mBytesPerPacket &&
         a.mFramesPerPacket == b.mFramesPerPacket && a.mBytesPerFrame == b.mBytesPerFrame &&
         a.mChannelsPerFrame == b.mChannelsPerFrame && a.mBitsPerChannel == b.mBitsPerChannel &&
         a.mReserved == b.mReserved;
}

bool IsEqual(const AudioValueRange& a, const AudioValueRange& b) {
  return a.mMinimum == b.mMinimum && a.mMaximum == b.mMaximum;
}
