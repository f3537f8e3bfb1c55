// Strings: UTF-8 storage with a UTF-16 view, because lengths and indices
// count UTF-16 code units.
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <limits>
#include <locale.h>
#include <mutex>
#include <unordered_map>

#include "Internal.h"

using namespace cf;
using namespace cf::detail;

namespace cf::detail {

// Keeps each string in two forms, UTF-8 for C interfaces, hashing and equality, and UTF-16 for
// lengths, ranges, comparison and search. __CFString::set rebuilds both forms and the hash
// together, so edits go through it and the forms stay in step. Incoming bytes pass through
// DecodeBytes, which yields UTF-8 or refuses them; outgoing text is encoded by CFStringGetBytes.
// Public calls resolve their arguments with AsString, or with MutableString for the string being
// edited, before touching the contents.
bool DecodeUTF8(std::string_view s, std::u16string* out) {
  out->clear();
  // UTF-16 never needs more units than UTF-8 needs bytes, so this one reservation is enough.
  out->reserve(s.size());
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t extra;
    // The lead byte decides how many continuation bytes follow. Stray continuation bytes, C0 and
    // C1, which could only start overlong forms, and F5 upwards all reach the last branch and
    // fail.
    if (c < 0x80) {
      out->push_back(c);
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F;
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F;
      extra = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07;
      extra = 3;
    } else {
      return false;
    }
    // i + extra is the index of the sequence's last byte. For E2 82 at the end of the text, 0 + 2
    // is not below the size 2, so the cut sequence is refused.
    if (i + extra >= n) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each step appends six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and out-of-range code points are malformed.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600. Its upper ten bits, 0x3D, give D83D and its lower ten, 0x200, give
      // DE00.
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return true;
}

bool IsValidUTF8(std::string_view utf8) {
  std::u16string scratch;
  return DecodeUTF8(utf8, &scratch);
}

// Expects a code point up to 0x10FFFF and does not look for surrogates, which EncodeUTF8 replaces
// beforehand. For example, U+00E9 becomes C3 A9.
static void AppendCodePoint(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string EncodeUTF8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // Joins a high and a low surrogate: D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is
      // 0x1F600. The extra step of i skips the low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A lone surrogate has no valid UTF-8 form. U+FFFD is also a single UTF-16 unit, so the
      // length does not change.
      c = 0xFFFD;
    }
    AppendCodePoint(out, c);
  }
  return out;
}

CFStringRef NewString(std::string utf8) { return new __CFString(std::move(utf8)); }

}  // namespace cf::detail

__CFString::__CFString(std::string text, bool isMutable) : cf::Object(kStringTypeID), isMutable(isMutable) {
  set(std::move(text));
}

// Brings utf8, utf16 and hashValue up to date together; changing one of them elsewhere would break
// lengths, equality or hashing.
void __CFString::set(std::string text) {
  if (!DecodeUTF8(text, &utf16)) {
    // Callers validate; keep the invariant regardless by replacing bad bytes.
    std::string clean;
    // One bad byte sends the whole text through here, and every byte from 0x80 up becomes its own
    // U+FFFD, even those that formed valid characters.
    for (unsigned char c : text) AppendCodePoint(clean, c < 0x80 ? c : 0xFFFD);
    text = std::move(clean);
    DecodeUTF8(text, &utf16);
  }
  utf8 = std::move(text);
  hashValue = HashBytes(utf8.data(), utf8.size());
}

bool __CFString::equals(const cf::Object& other) const {
  const auto& o = static_cast<const __CFString&>(other);
  // The stored hashes settle most unequal cases without comparing the text.
  return hashValue == o.hashValue && utf8 == o.utf8;
}

CFHashCode __CFString::hash() const { return hashValue; }

std::string __CFString::describe() const { return utf8; }

namespace {

// Decodes bytes in one of the supported encodings; false when they are not
// valid in it.
bool DecodeBytes(const UInt8* bytes, CFIndex length, CFStringEncoding encoding, bool external, std::string* out) {
  // A null pointer is accepted only together with length zero, which gives an empty string.
  if (length < 0 || (!bytes && length > 0)) return false;
  std::string_view raw(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  switch (encoding) {
    case kCFStringEncodingUTF8:
      // The byte order mark is removed only from an external representation; otherwise it stays in
      // the text as U+FEFF.
      if (external && raw.size() >= 3 && raw.substr(0, 3) == "\xEF\xBB\xBF") raw.remove_prefix(3);
      if (!IsValidUTF8(raw)) return false;
      *out = std::string(raw);
      return true;
    case kCFStringEncodingASCII:
      for (unsigned char c : raw)
        if (c >= 0x80) return false;
      *out = std::string(raw);
      return true;
    case kCFStringEncodingMacRoman:
      // Text here is UTF-8 nearly always; anything else is read as Latin-1.
      if (IsValidUTF8(raw)) {
        *out = std::string(raw);
        return true;
      }
      // Bytes that are not valid UTF-8 continue as Latin-1, which accepts any byte, so this
      // encoding never fails.
      [[fallthrough]];
    case kCFStringEncodingISOLatin1:
      out->clear();
      // Latin-1 byte values equal their code points: E9 becomes U+00E9, stored as C3 A9.
      for (unsigned char c : raw) AppendCodePoint(*out, c);
      return true;
    case kCFStringEncodingUTF16:
    case kCFStringEncodingUTF16LE:
    case kCFStringEncodingUTF16BE: {
      if (raw.size() % 2 != 0) return false;
      // Plain UTF-16 is read as little-endian unless a byte order mark says otherwise. With an
      // explicit byte order the mark is not looked for and stays in the text.
      bool big = encoding == kCFStringEncodingUTF16BE;
      std::size_t start = 0;
      if (encoding == kCFStringEncodingUTF16 && raw.size() >= 2) {
        unsigned b0 = static_cast<unsigned char>(raw[0]), b1 = static_cast<unsigned char>(raw[1]);
        if (b0 == 0xFE && b1 == 0xFF) {
          big = true;
          start = 2;
        } else if (b0 == 0xFF && b1 == 0xFE) {
          start = 2;
        }
      }
      // Unpaired surrogates are not refused: EncodeUTF8 below turns them into U+FFFD.
      std::u16string units;
      for (std::size_t i = start; i < raw.size(); i += 2) {
        unsigned a = static_cast<unsigned char>(raw[i]), b = static_cast<unsigned char>(raw[i + 1]);
        // Big-endian 00 41 and little-endian 41 00 both give 0x0041.
        units.push_back(static_cast<char16_t>(big ? (a << 8 | b) : (b << 8 | a)));
      }
      *out = EncodeUTF8(units);
      return true;
    }
    default:
      return false;
  }
}

// A fixed character-type locale makes case folding independent of the locale the process has set.
struct CaseLocale {
  locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
};

// Folds one unit to one unit, so lengths never change. Surrogates pass through, which means
// letters outside the basic plane are compared with their case.
char16_t FoldCase(char16_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? static_cast<char16_t>(c + 32) : c;
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  static CaseLocale cl;
  // If the fixed locale could not be created, the process locale decides instead.
  wint_t lower = cl.locale ? towlower_l(c, cl.locale) : towlower(c);
  return lower <= 0xFFFF ? static_cast<char16_t>(lower) : c;
}

bool IsDigit(char16_t c) { return c >= '0' && c <= '9'; }

// Orders by the value of UTF-16 units, not by the rules of a language. With the numeric option,
// runs of digits are compared as numbers, so "file9" comes before "file10".
CFComparisonResult CompareUnits(std::u16string_view a, std::u16string_view b, CFStringCompareFlags options) {
  const bool fold = options & kCFCompareCaseInsensitive;
  const bool numeric = options & kCFCompareNumerically;
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (numeric && IsDigit(a[i]) && IsDigit(b[j])) {
      std::size_t ie = i, je = j;
      while (ie < a.size() && IsDigit(a[ie])) ++ie;
      while (je < b.size() && IsDigit(b[je])) ++je;
      // is and js skip leading zeros but keep the last digit, so "007" equals "7" and "0" is still
      // one digit.
      std::size_t is = i, js = j;
      while (is + 1 < ie && a[is] == '0') ++is;
      while (js + 1 < je && b[js] == '0') ++js;
      // Without leading zeros the longer run is the larger number. Comparing lengths and then
      // digits avoids converting, so runs of any length work without overflow.
      if (ie - is != je - js) return (ie - is) < (je - js) ? kCFCompareLessThan : kCFCompareGreaterThan;
      for (; is < ie; ++is, ++js)
        if (a[is] != b[js]) return a[is] < b[js] ? kCFCompareLessThan : kCFCompareGreaterThan;
      // Equal numbers may have runs of different lengths, so each index moves to the end of its
      // own run.
      i = ie;
      j = je;
      continue;
    }
    char16_t x = fold ? FoldCase(a[i]) : a[i];
    char16_t y = fold ? FoldCase(b[j]) : b[j];
    if (x != y) return x < y ? kCFCompareLessThan : kCFCompareGreaterThan;
    ++i;
    ++j;
  }
  // Everything up to here was equal, so the string with text left over is the greater one.
  if (i < a.size()) return kCFCompareGreaterThan;
  if (j < b.size()) return kCFCompareLessThan;
  return kCFCompareEqualTo;
}

bool UnitsEqual(std::u16string_view a, std::u16string_view b, bool fold) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    // Identical units need no folding, which spares the locale lookup for most text.
    if (a[k] == b[k]) continue;
    if (!fold || FoldCase(a[k]) != FoldCase(b[k])) return false;
  }
  return true;
}

// Gate for the editing calls: it returns null unless the string may be changed. Immortal strings
// are refused even if marked mutable, because constants are shared by all their users. Only the
// refusal of an unchangeable string is reported.
__CFString* MutableString(CFMutableStringRef s) {
  if (!s || s->typeID() != kStringTypeID) return nullptr;
  if (!s->isMutable || s->immortal()) {
    ReportImmutable("string");
    return nullptr;
  }
  return s;
}

// Signs are tested before the casts to unsigned. In a string of 5 units the range at 5 with length
// 0 is valid, but the one at 4 with length 2 is not.
bool RangeValid(const __CFString* s, CFRange r) {
  return s && r.location >= 0 && r.length >= 0 &&
         static_cast<std::size_t>(r.location) + static_cast<std::size_t>(r.length) <= s->utf16.size();
}

}  // namespace

CFTypeID CFStringGetTypeID() { return kStringTypeID; }

// Keeps one immortal string per distinct text, so equal constants share one pointer and releasing
// them has no effect.
CFStringRef __CFStringMakeConstantString(const char* cString) {
  struct Table {
    std::mutex mutex;
    std::unordered_map<std::string, __CFString*> strings;
  };
  static Table* table = new Table();  // constants outlive every user
  if (!cString) return nullptr;
  // Held from lookup to insertion, so two threads cannot each create a string for the same text.
  std::lock_guard lock(table->mutex);
  auto it = table->strings.find(cString);
  if (it != table->strings.end()) return it->second;
  auto* s = new __CFString(cString);
  s->makeImmortal();
  table->strings.emplace(cString, s);
  return s;
}

// The length comes from strlen, so the text ends at the first zero byte whatever the encoding.
CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cString, CFStringEncoding encoding) {
  if (!cString) return nullptr;
  std::string text;
  if (!DecodeBytes(reinterpret_cast<const UInt8*>(cString), static_cast<CFIndex>(std::strlen(cString)), encoding,
                   false, &text))
    return nullptr;
  return NewString(std::move(text));
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex numBytes, CFStringEncoding encoding,
                                    Boolean isExternalRepresentation) {
  std::string text;
  if (!DecodeBytes(bytes, numBytes, encoding, isExternalRepresentation, &text)) return nullptr;
  return NewString(std::move(text));
}

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef, const UniChar* chars, CFIndex numChars) {
  if (numChars < 0 || (!chars && numChars > 0)) return nullptr;
  return NewString(EncodeUTF8(std::u16string_view(reinterpret_cast<const char16_t*>(chars),
                                                  static_cast<std::size_t>(numChars))));
}

CFStringRef CFStringCreateCopy(CFAllocatorRef, CFStringRef string) {
  const __CFString* s = AsString(string);
  if (!s) return nullptr;
  // An immutable string is shared by retaining it; a mutable one is copied below, so later edits
  // do not reach the copy.
  if (!s->isMutable) return static_cast<CFStringRef>(CFRetain(s));
  return NewString(s->utf8);
}

// A range that cuts a surrogate pair leaves half of it, which EncodeUTF8 turns into U+FFFD.
CFStringRef CFStringCreateWithSubstring(CFAllocatorRef, CFStringRef string, CFRange range) {
  const __CFString* s = AsString(string);
  if (!RangeValid(s, range)) return nullptr;
  return NewString(EncodeUTF8(std::u16string_view(s->utf16).substr(static_cast<std::size_t>(range.location),
                                                                  static_cast<std::size_t>(range.length))));
}

CFMutableStringRef CFStringCreateMutable(CFAllocatorRef, CFIndex) { return new __CFString(std::string(), true); }

CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef, CFIndex, CFStringRef string) {
  const __CFString* s = AsString(string);
  // A null or non-string source gives an empty mutable string, not null.
  return new __CFString(s ? s->utf8 : std::string(), true);
}

// Counts UTF-16 units, so a character such as U+1F600 counts as 2.
CFIndex CFStringGetLength(CFStringRef string) {
  const __CFString* s = AsString(string);
  return s ? static_cast<CFIndex>(s->utf16.size()) : 0;
}

// An index outside the string gives 0, which cannot be told from a stored U+0000.
UniChar CFStringGetCharacterAtIndex(CFStringRef string, CFIndex index) {
  const __CFString* s = AsString(string);
  if (!s || index < 0 || static_cast<std::size_t>(index) >= s->utf16.size()) return 0;
  return s->utf16[static_cast<std::size_t>(index)];
}

// buffer must have room for range.length units. No terminator is added, and an invalid range
// leaves the buffer untouched.
void CFStringGetCharacters(CFStringRef string, CFRange range, UniChar* buffer) {
  const __CFString* s = AsString(string);
  if (!buffer || !RangeValid(s, range)) return;
  std::memcpy(buffer, s->utf16.data() + range.location, static_cast<std::size_t>(range.length) * sizeof(UniChar));
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  switch (encoding) {
    case kCFStringEncodingUTF8:
    case kCFStringEncodingMacRoman:
      // One UTF-16 unit needs at most three UTF-8 bytes; a surrogate pair needs four for its two
      // units. A byte order mark or terminator is not included.
      return length * 3;
    case kCFStringEncodingUTF16:
    case kCFStringEncodingUTF16LE:
    case kCFStringEncodingUTF16BE:
      return length * 2;
    default:
      return length;
  }
}

// Returns the number of UTF-16 units converted and reports the bytes through usedBufLen. It stops
// at the first character that does not fit or cannot be represented, so a result below
// range.length means partial output. With a null buffer it only measures, and maxBufLen is
// ignored.
CFIndex CFStringGetBytes(CFStringRef string, CFRange range, CFStringEncoding encoding, UInt8 lossByte,
                         Boolean isExternalRepresentation, UInt8* buffer, CFIndex maxBufLen, CFIndex* usedBufLen) {
  const __CFString* s = AsString(string);
  CFIndex used = 0;
  CFIndex converted = 0;
  auto finish = [&] {
    if (usedBufLen) *usedBufLen = used;
    return converted;
  };
  if (!RangeValid(s, range)) return finish();
  // Writes a piece completely or not at all, so a multi-byte character is never split at the end
  // of the buffer.
  auto put = [&](const UInt8* bytes, CFIndex n) {
    if (buffer) {
      if (used + n > maxBufLen) return false;
      std::memcpy(buffer + used, bytes, static_cast<std::size_t>(n));
    }
    used += n;
    return true;
  };
  std::u16string_view units = std::u16string_view(s->utf16).substr(static_cast<std::size_t>(range.location),
                                                                     static_cast<std::size_t>(range.length));
  const bool utf16 = encoding == kCFStringEncodingUTF16 || encoding == kCFStringEncodingUTF16LE ||
                     encoding == kCFStringEncodingUTF16BE;
  const bool big = encoding == kCFStringEncodingUTF16BE;
  if (utf16 && isExternalRepresentation && encoding == kCFStringEncodingUTF16) {
    // Plain UTF-16 is written little-endian below, and the mark has to match that.
    const UInt8 bom[2] = {0xFF, 0xFE};
    if (!put(bom, 2)) return finish();
  }
  if (encoding == kCFStringEncodingUTF8 && isExternalRepresentation) {
    const UInt8 bom[3] = {0xEF, 0xBB, 0xBF};
    if (!put(bom, 3)) return finish();
  }
  for (std::size_t k = 0; k < units.size();) {
    char16_t c = units[k];
    UInt8 out[4];
    CFIndex n = 0;
    std::size_t step = 1;
    if (utf16) {
      out[0] = static_cast<UInt8>(big ? c >> 8 : c & 0xff);
      out[1] = static_cast<UInt8>(big ? c & 0xff : c >> 8);
      n = 2;
    } else if (encoding == kCFStringEncodingUTF8 || encoding == kCFStringEncodingMacRoman) {
      // A pair must be encoded in one piece, since each half alone would become U+FFFD. The result
      // is at most four bytes, the size of out.
      std::size_t len =
          (c >= 0xD800 && c <= 0xDBFF && k + 1 < units.size() && units[k + 1] >= 0xDC00 && units[k + 1] <= 0xDFFF)
              ? 2
              : 1;
      std::string piece = EncodeUTF8(units.substr(k, len));
      step = len;
      n = static_cast<CFIndex>(piece.size());
      std::memcpy(out, piece.data(), piece.size());
    } else {
      // Encodings not handled above share the Latin-1 limit. A unit over the limit becomes
      // lossByte, or ends the conversion when lossByte is 0.
      const char16_t limit = encoding == kCFStringEncodingASCII ? 0x80 : 0x100;
      if (c < limit) {
        out[0] = static_cast<UInt8>(c);
      } else if (lossByte) {
        out[0] = lossByte;
      } else {
        return finish();
      }
      n = 1;
    }
    if (!put(out, n)) return finish();
    // Counted only after the bytes were stored, so converted and used always describe the same
    // text.
    converted += static_cast<CFIndex>(step);
    k += step;
  }
  return finish();
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
  if (!buffer || bufferSize <= 0) return false;
  // The buffer holds an empty string from the start, so failing calls leave it terminated.
  buffer[0] = 0;
  const __CFString* s = AsString(string);
  if (!s) return false;
  CFIndex used = 0;
  CFRange all = CFRangeMake(0, static_cast<CFIndex>(s->utf16.size()));
  // One byte is held back for the terminator, so "abc" needs a bufferSize of 4. The loss byte 0
  // makes an unrepresentable character a failure instead of a substitution.
  CFIndex converted =
      CFStringGetBytes(string, all, encoding, 0, false, reinterpret_cast<UInt8*>(buffer), bufferSize - 1, &used);
  if (converted != all.length) {
    buffer[0] = 0;
    return false;
  }
  buffer[used] = 0;
  return true;
}

// The pointer belongs to the string and is good only until the string is changed or destroyed.
const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding) {
  const __CFString* s = AsString(string);
  if (!s) return nullptr;
  if (encoding == kCFStringEncodingUTF8) return s->utf8.c_str();
  if (encoding == kCFStringEncodingASCII || encoding == kCFStringEncodingMacRoman ||
      encoding == kCFStringEncodingISOLatin1) {
    // ASCII bytes are the same in these encodings, so the stored UTF-8 can be lent out unchanged.
    // Other text gives null, and the caller has to use CFStringGetCString.
    for (unsigned char c : s->utf8)
      if (c >= 0x80) return nullptr;
    return s->utf8.c_str();
  }
  return nullptr;
}

CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFStringCompareFlags options) {
  const __CFString* x = AsString(a);
  const __CFString* y = AsString(b);
  // A missing string sorts before any real one, and two missing ones are equal.
  if (!x || !y) return x ? kCFCompareGreaterThan : (y ? kCFCompareLessThan : kCFCompareEqualTo);
  return CompareUnits(x->utf16, y->utf16, options);
}

Boolean CFStringHasPrefix(CFStringRef string, CFStringRef prefix) {
  const __CFString* s = AsString(string);
  const __CFString* p = AsString(prefix);
  if (!s || !p) return false;
  return s->utf16.size() >= p->utf16.size() && s->utf16.compare(0, p->utf16.size(), p->utf16) == 0;
}

Boolean CFStringHasSuffix(CFStringRef string, CFStringRef suffix) {
  const __CFString* s = AsString(string);
  const __CFString* p = AsString(suffix);
  if (!s || !p) return false;
  // The size test must come first, or the subtraction would wrap around for a suffix longer than
  // the string.
  return s->utf16.size() >= p->utf16.size() &&
         s->utf16.compare(s->utf16.size() - p->utf16.size(), p->utf16.size(), p->utf16) == 0;
}

CFRange CFStringFind(CFStringRef string, CFStringRef toFind, CFStringCompareFlags options) {
  const __CFString* s = AsString(string);
  const __CFString* f = AsString(toFind);
  CFRange none = CFRangeMake(kCFNotFound, 0);
  // An empty search string is never found, although it counts as a prefix and suffix of any
  // string. Refusing longer search strings also keeps last from wrapping.
  if (!s || !f || f->utf16.empty() || f->utf16.size() > s->utf16.size()) return none;
  const std::u16string_view hay = s->utf16, needle = f->utf16;
  const bool fold = options & kCFCompareCaseInsensitive;
  const std::size_t last = hay.size() - needle.size();
  const bool backwards = options & kCFCompareBackwards;
  const bool anchored = options & kCFCompareAnchored;
  auto matchAt = [&](std::size_t at) { return UnitsEqual(hay.substr(at, needle.size()), needle, fold); };
  // An anchored search tries one position only: the start, or the end when backwards is also set.
  if (anchored) {
    std::size_t at = backwards ? last : 0;
    return matchAt(at) ? CFRangeMake(static_cast<CFIndex>(at), static_cast<CFIndex>(needle.size())) : none;
  }
  for (std::size_t k = 0; k <= last; ++k) {
    // With 10 units searched for 3, last is 7, so a backward search tries 7, 6 and so on down to
    // 0.
    std::size_t at = backwards ? last - k : k;
    if (matchAt(at)) return CFRangeMake(static_cast<CFIndex>(at), static_cast<CFIndex>(needle.size()));
  }
  return none;
}

// Reads an optional sign and leading digits after white space: " -42abc" gives -42, and text
// without digits gives 0. Values outside the 32-bit range are clamped to its nearest end.
SInt32 CFStringGetIntValue(CFStringRef string) {
  const __CFString* s = AsString(string);
  if (!s) return 0;
  const char* p = s->utf8.c_str();
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long long value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + (*p++ - '0');
    // Stopping here keeps value far from overflowing, and anything this large is clamped anyway.
    if (value > (1ll << 32)) break;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<SInt32>::max()) return std::numeric_limits<SInt32>::max();
  if (value < std::numeric_limits<SInt32>::min()) return std::numeric_limits<SInt32>::min();
  return static_cast<SInt32>(value);
}

double CFStringGetDoubleValue(CFStringRef string) {
  const __CFString* s = AsString(string);
  if (!s) return 0;
  // The "C" locale fixes '.' as the decimal separator, whatever locale the process uses.
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const char* p = s->utf8.c_str();
  return c ? strtod_l(p, nullptr, c) : std::strtod(p, nullptr);
}

void CFStringAppend(CFMutableStringRef string, CFStringRef appended) {
  __CFString* s = MutableString(string);
  const __CFString* a = AsString(appended);
  if (!s || !a) return;
  // The joined text is built before set replaces the old one, so a string can be appended to
  // itself. Each append decodes and hashes the whole text again, so its cost grows with the total
  // length.
  s->set(s->utf8 + a->utf8);
}

// Bytes that are not valid in the encoding leave the string unchanged.
void CFStringAppendCString(CFMutableStringRef string, const char* cString, CFStringEncoding encoding) {
  __CFString* s = MutableString(string);
  std::string text;
  if (!s || !cString ||
      !DecodeBytes(reinterpret_cast<const UInt8*>(cString), static_cast<CFIndex>(std::strlen(cString)), encoding,
                   false, &text))
    return;
  s->set(s->utf8 + text);
}

void CFStringReplaceAll(CFMutableStringRef string, CFStringRef replacement) {
  __CFString* s = MutableString(string);
  const __CFString* r = AsString(replacement);
  if (!s || !r) return;
  s->set(r->utf8);
}

namespace cf {
// Null and objects that are not strings give an empty result, the same as an empty string does.
std::string ToStdString(CFStringRef string) {
  const __CFString* s = AsString(string);
  return s ? s->utf8 : std::string();
}

CFStringRef CreateString(const std::string& utf8) { return NewString(utf8); }
}  // namespace cf
