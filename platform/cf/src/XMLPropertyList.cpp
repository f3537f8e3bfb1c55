// XML property lists: reading with expat, writing in the platform's layout
// (XML declaration, <plist version="1.0">, tab indentation, no DOCTYPE).
#include <expat.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <utility>
#include <vector>

#include "PropertyListInternal.h"

namespace cf::detail {

// ---- dates

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counting January and February to the year before puts the leap day at the very end of the
  // counting year, so month offsets need no leap-year case.
  y -= m <= 2;
  // Rounds down to a 400-year era also for negative years, where plain division would round toward
  // zero: y = -1 gives -400 / 400 = -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of a year that starts on 1 March. With March as 0, (153 * month + 2) / 5 is the number of
  // days before the month: April gives 155 / 5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 days lie between 0000-03-01, where era 0 starts, and
  // 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil: it splits the day number into era, year of era and March-based day
// of year, then maps the month back to January as 1.
void CivilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last day of an era, 146096, gives (146096
  // - 100 + 4 - 1) / 365 = 399, so the year stays within 0 to 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Shifts between the 1970 epoch of the two functions above and the 2001 epoch of CFAbsoluteTime:
// 31 * 365 days plus 8 leap days.
constexpr std::int64_t kDays1970To2001 = 11323;

}  // namespace

// Returns false and leaves *out alone for NaN, infinities and years that do not fit. Fractions of
// a second are dropped.
bool FormatISODate(CFAbsoluteTime at, std::string* out) {
  if (!std::isfinite(at)) return false;
  // Rounds down, not toward zero, so times before 2001 land in the right second: -0.5 becomes -1,
  // which prints as 2000-12-31T23:59:59Z.
  const double whole = std::floor(at);
  // Years 1 to 9999 only: the text form has four year digits.
  if (whole < -63113904000.0 || whole > 252423993599.0) return false;
  const auto seconds = static_cast<std::int64_t>(whole);
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Division rounds toward zero, so a negative time can leave a negative remainder. For -1 the day
  // goes from 0 to -1 and the rest from -1 to 86399.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  std::int64_t year;
  unsigned month, day;
  CivilFromDays(days + kDays1970To2001, &year, &month, &day);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(year), month, day,
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  *out = text;
  return true;
}

// Accepts no surrounding white space, so the reader trims the text first. *at is set only on
// success.
bool ParseISODate(std::string_view text, CFAbsoluteTime* at) {
  // YYYY-MM-DDTHH:MM:SSZ exactly.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z')
    return false;
  // Takes digits only, so a sign or a blank inside a field fails, as in "+1" for a month.
  auto number = [&](std::size_t pos, std::size_t len, int* value) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    *value = v;
    return true;
  };
  int y, mo, d, h, mi, s;
  if (!number(0, 4, &y) || !number(5, 2, &mo) || !number(8, 2, &d) || !number(11, 2, &h) || !number(14, 2, &mi) ||
      !number(17, 2, &s))
    return false;
  // February is listed with 29 days; the leap-year test below then refuses the 29th in common
  // years. The month is checked before it indexes this table.
  static const int kDaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Second 60 is let through for leap seconds and runs over into the next minute: 23:59:60 gives
  // the same time as 00:00:00 of the next day.
  if (mo < 1 || mo > 12 || d < 1 || d > kDaysInMonth[mo - 1] || h > 23 || mi > 59 || s > 60) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return false;
  const std::int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) - kDays1970To2001;
  *at = static_cast<double>(days * 86400 + h * 3600 + mi * 60 + s);
  return true;
}

// ---- base64

static const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes become four characters of six bits each, with no line breaks; the writer splits the
// lines itself. Empty input gives an empty string.
std::string EncodeBase64(const UInt8* bytes, std::size_t length) {
  std::string out;
  out.reserve((length + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < length because length - 2 would wrap around for lengths below 2.
  for (; i + 2 < length; i += 3) {
    const unsigned v = static_cast<unsigned>(bytes[i]) << 16 | static_cast<unsigned>(bytes[i + 1]) << 8 | bytes[i + 2];
    out.push_back(kBase64[v >> 18 & 63]);
    out.push_back(kBase64[v >> 12 & 63]);
    out.push_back(kBase64[v >> 6 & 63]);
    out.push_back(kBase64[v & 63]);
  }
  // One or two bytes are left over. The missing ones count as zero bits and are marked by '=': the
  // single byte 0x4D becomes "TQ==", two bytes become three characters and one '='.
  if (i < length) {
    unsigned v = static_cast<unsigned>(bytes[i]) << 16;
    if (i + 1 < length) v |= static_cast<unsigned>(bytes[i + 1]) << 8;
    out.push_back(kBase64[v >> 18 & 63]);
    out.push_back(kBase64[v >> 12 & 63]);
    out.push_back(i + 1 < length ? kBase64[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// White space is skipped wherever it stands, which lets the indented lines from the writer be read
// back. On failure *out may hold the bytes decoded so far, so callers must not use it then.
bool DecodeBase64(std::string_view text, std::vector<UInt8>* out) {
  out->clear();
  unsigned accumulator = 0;
  int bits = 0;
  int padding = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') {
      ++padding;
      continue;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      continue;
    } else {
      return false;
    }
    if (padding) return false;  // data after the padding
    // At most 7 bits wait here before a character adds 6, so the 24-bit mask drops only bits that
    // were already put out.
    accumulator = (accumulator << 6 | static_cast<unsigned>(v)) & 0xFFFFFF;
    bits += 6;
    // Traced for "TQ==": T leaves 6 bits, Q makes 12, one byte 0x4D goes out and 4 bits remain. A
    // single character leaves 6 bits, which the final test refuses.
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<UInt8>(accumulator >> bits & 0xFF));
    }
  }
  // A lone sixth-bit group cannot end a valid encoding.
  return bits < 6 && padding <= 2;
}

// ---- reader

namespace {

enum class Kind { Plist, Dict, Array, Key, String, Data, Date, Integer, Real, True, False };

// One open XML element. Which fields are in use depends on kind: leaves collect text, containers
// fill as their children end, and the plist frame waits for its one value.
struct Frame {
  Kind kind;
  std::string text;                // leaf content
  CFTypeRef container = nullptr;   // Dict or Array being filled (owned)
  CFStringRef pendingKey = nullptr;  // Dict: key waiting for its value (owned)
  CFTypeRef rootValue = nullptr;   // Plist: the one value (owned)

  // Owns what it holds, also when a read stops half-way (a failed
  // allocation): moved, never copied.
  explicit Frame(Kind k) : kind(k) {}
  // Nulls the source's pointers; otherwise its destructor would release the same references again,
  // for example when the stack grows and moves its frames.
  Frame(Frame&& o) noexcept
      : kind(o.kind),
        text(std::move(o.text)),
        container(std::exchange(o.container, nullptr)),
        pendingKey(std::exchange(o.pendingKey, nullptr)),
        rootValue(std::exchange(o.rootValue, nullptr)) {}
  Frame& operator=(Frame&&) = delete;
  Frame(const Frame&) = delete;
  // A moved-from frame has all three pointers null, so this relies on CFRelease accepting null.
  ~Frame() {
    CFRelease(container);
    CFRelease(pendingKey);
    CFRelease(rootValue);
  }
};

// A value made for the list, released unless it is handed on.
struct OwnedValue {
  CFTypeRef value;
  ~OwnedValue() { CFRelease(value); }
  CFTypeRef release() { return std::exchange(value, nullptr); }
};

// State of one read. expat's events drive start, text and end; the stack mirrors the open
// elements, and a finished value moves from its own frame into the parent's until the plist frame
// hands it to result.
struct Reader {
  XML_Parser parser = nullptr;
  CFOptionFlags options = 0;
  std::vector<Frame> stack;
  CFTypeRef result = nullptr;
  std::string error;
  bool sawRoot = false;
  // Kept apart from error because setting a flag needs no memory, while building a message does.
  bool threw = false;  // a handler failed (no memory): the read fails

  // Releases a result that was not handed out, as when the document turns out malformed after
  // </plist>.
  ~Reader() { CFRelease(result); }

  // The first message wins; later ones are mostly consequences of it. It needs a live parser for
  // the line number, so it must not be called after the parser is freed.
  void fail(std::string message) {
    if (error.empty()) {
      error = std::move(message) + " (line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ")";
    }
    XML_StopParser(parser, XML_FALSE);
  }

  // The options are compared as a whole value, not tested bit by bit, so any other combination
  // counts as immutable.
  bool mutableContainers() const { return options == kCFPropertyListMutableContainers || options == kCFPropertyListMutableContainersAndLeaves; }
  bool mutableLeaves() const { return options == kCFPropertyListMutableContainersAndLeaves; }

  // Adds a finished value (owned) to the frame on top of the stack.
  void addValue(CFTypeRef made) {
    // Takes over the caller's reference on every path. Each early return below drops it, and only
    // the plist case passes it on.
    OwnedValue value{made};
    if (stack.empty()) {
      fail("value outside the plist element");
      return;
    }
    Frame& top = stack.back();
    switch (top.kind) {
      case Kind::Plist:
        // The writer and the callers know just one root value, so a second one is refused instead
        // of replacing the first.
        if (top.rootValue) {
          fail("more than one value at the top level");
          return;
        }
        top.rootValue = value.release();
        return;
      case Kind::Array:
        CFArrayAppendValue(static_cast<CFMutableArrayRef>(const_cast<void*>(top.container)), value.value);
        return;
      case Kind::Dict:
        if (!top.pendingKey) {
          fail("dictionary value without a key");
          return;
        }
        CFDictionarySetValue(static_cast<CFMutableDictionaryRef>(const_cast<void*>(top.container)), top.pendingKey,
                             value.value);
        // The key has been used. Clearing the field lets start() accept the next <key> and keeps
        // the frame's destructor from releasing the key a second time.
        CFRelease(top.pendingKey);
        top.pendingKey = nullptr;
        return;
      default:
        fail("value inside a leaf element");
        return;
    }
  }

  void start(const char* name, const char** attributes) {
    // expat may still deliver an event after XML_StopParser, such as the end of an empty element,
    // so the handlers check for an earlier error themselves.
    if (!error.empty()) return;
    if (stack.empty()) {
      // The stack is empty before the root opens and again after it closes; sawRoot tells the two
      // apart.
      if (sawRoot || std::strcmp(name, "plist") != 0) {
        fail(std::string("document root is <") + name + ">, not <plist>");
        return;
      }
      sawRoot = true;
      stack.push_back(Frame{Kind::Plist});
      return;
    }
    const Kind parent = stack.back().kind;
    if (parent != Kind::Plist && parent != Kind::Dict && parent != Kind::Array) {
      fail(std::string("element <") + name + "> inside a leaf element");
      return;
    }
    // The plist frame counts too, so the stack holds at most kMaxPlistDepth + 1 frames.
    if (stack.size() > static_cast<std::size_t>(kMaxPlistDepth)) {
      fail("property list nested too deeply");
      return;
    }
    static const struct {
      const char* name;
      Kind kind;
    } kElements[] = {{"dict", Kind::Dict},       {"array", Kind::Array}, {"key", Kind::Key},
                     {"string", Kind::String},   {"data", Kind::Data},   {"date", Kind::Date},
                     {"integer", Kind::Integer}, {"real", Kind::Real},   {"true", Kind::True},
                     {"false", Kind::False}};
    for (const auto& e : kElements) {
      if (std::strcmp(name, e.name) != 0) continue;
      if (e.kind == Kind::Key && parent != Kind::Dict) {
        fail("<key> outside a dictionary");
        return;
      }
      // Together with the next test this enforces strict key, value, key, value order. pendingKey
      // is set when <key> ends and cleared when its value has been added.
      if (parent == Kind::Dict && e.kind != Kind::Key && !stack.back().pendingKey) {
        fail(std::string("<") + name + "> in a dictionary without a key");
        return;
      }
      if (parent == Kind::Dict && e.kind == Kind::Key && stack.back().pendingKey) {
        fail("two keys in a row in a dictionary");
        return;
      }
      Frame f{e.kind};
      // Containers must exist from the start tag on, since children are added as they end. Leaf
      // values are made in end(), once their text is complete.
      if (e.kind == Kind::Dict) f.container = CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
      if (e.kind == Kind::Array) f.container = CFArrayCreateMutable(nullptr, 0, nullptr);
      stack.push_back(std::move(f));
      return;
    }
    (void)attributes;
    fail(std::string("unknown element <") + name + ">");
  }

  void end(const char*) {
    if (!error.empty() || stack.empty()) return;
    // The frame comes off the stack first, so that stack.back() is now the parent, which addValue
    // and the key case rely on. On an early return the local frame releases what it holds.
    Frame f = std::move(stack.back());
    stack.pop_back();
    CFTypeRef value = nullptr;
    switch (f.kind) {
      case Kind::Plist:
        if (!f.rootValue) {
          fail("empty plist element");
          return;
        }
        result = std::exchange(f.rootValue, nullptr);
        return;
      case Kind::Dict:
        if (f.pendingKey) {
          fail("dictionary key without a value");
          return;  // the frame lets go of its key and container
        }
        // Ownership leaves the frame here, so its destructor has nothing left to release.
        value = finishContainer(std::exchange(f.container, nullptr));
        break;
      case Kind::Array:
        value = finishContainer(std::exchange(f.container, nullptr));
        break;
      case Kind::Key:
        // The parent is a dictionary without a pending key, because start() refused all else, so
        // nothing is overwritten. Key text is kept as it stands, white space included.
        stack.back().pendingKey = NewString(std::move(f.text));
        return;
      case Kind::String:
        value = mutableLeaves() ? new __CFString(std::move(f.text), true) : NewString(std::move(f.text));
        break;
      case Kind::Data: {
        std::vector<UInt8> bytes;
        if (!DecodeBase64(f.text, &bytes)) {
          fail("malformed base64 in <data>");
          return;
        }
        value = new __CFData(std::move(bytes), mutableLeaves());
        break;
      }
      case Kind::Date: {
        CFAbsoluteTime at;
        if (!ParseISODate(Trim(f.text), &at)) {
          fail("malformed <date> \"" + f.text.substr(0, 40) + "\"");
          return;
        }
        value = CFDateCreate(nullptr, at);
        break;
      }
      case Kind::Integer:
        value = ParseInteger(Trim(f.text));
        if (!value) {
          fail("malformed <integer> \"" + f.text.substr(0, 40) + "\"");
          return;
        }
        break;
      case Kind::Real:
        value = ParseReal(Trim(f.text));
        if (!value) {
          fail("malformed <real> \"" + f.text.substr(0, 40) + "\"");
          return;
        }
        break;
      case Kind::True:
      case Kind::False:
        // White space is tolerated, so <true> </true> reads like <true/>.
        if (!Trim(f.text).empty()) {
          fail("text inside <true/> or <false/>");
          return;
        }
        value = f.kind == Kind::True ? kCFBooleanTrue : kCFBooleanFalse;
        break;
    }
    addValue(value);
  }

  // expat may split one run of text over several calls, at line ends or entities for instance, so
  // leaves append. s is not null-terminated; only length counts.
  void text(const char* s, int length) {
    if (!error.empty() || stack.empty()) return;
    Frame& top = stack.back();
    if (top.kind == Kind::Plist || top.kind == Kind::Dict || top.kind == Kind::Array) {
      for (int i = 0; i < length; ++i) {
        if (s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r') {
          fail("stray text between elements");
          return;
        }
      }
      return;
    }
    top.text.append(s, static_cast<std::size_t>(length));
  }

  // Containers are created mutable so that they can be filled, and frozen in place here if the
  // options do not ask for mutability. Inner containers end first and are frozen before their
  // parents.
  CFTypeRef finishContainer(CFTypeRef container) {
    if (!mutableContainers()) {
      if (auto* d = MutableCast<__CFDictionary>(container, kDictionaryTypeID)) d->isMutable = false;
      if (auto* a = MutableCast<__CFArray>(container, kArrayTypeID)) a->isMutable = false;
    }
    return container;
  }

  // Returns a view into the argument, valid only as long as the frame's text lives.
  static std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
      s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
      s.remove_suffix(1);
    return s;
  }

  // Takes an optional sign, then decimal or 0x digits, so "-0x10" gives -16. Null means malformed
  // or outside the signed 64-bit range.
  static CFTypeRef ParseInteger(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
      negative = s.front() == '-';
      s.remove_prefix(1);
    }
    int base = 10;
    // A bare "0x" is too short for this branch and fails below as a decimal number, since 'x' is
    // left over.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      s.remove_prefix(2);
    }
    if (s.empty()) return nullptr;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
    // The whole text must be used up, so "12abc" fails. Parsing as unsigned also refuses a second
    // minus sign, as in "--5".
    if (ec != std::errc() || end != s.data() + s.size()) return nullptr;
    if (negative) {
      // The negative side reaches one further: 9223372036854775808 is allowed after a minus sign,
      // and the unsigned subtraction turns it into INT64_MIN without signed overflow.
      if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return nullptr;
      return NewInteger(static_cast<std::int64_t>(0 - magnitude));
    }
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return nullptr;
    return NewInteger(static_cast<std::int64_t>(magnitude));
  }

  static CFTypeRef ParseReal(std::string_view s) {
    if (s.empty()) return nullptr;
    std::string lower;
    // Lowers ASCII letters by hand, so the names below match in any case and under any locale.
    for (char c : s) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    if (lower == "nan" || lower == "+nan" || lower == "-nan") return NewReal(std::nan(""));
    if (lower == "inf" || lower == "+inf" || lower == "infinity" || lower == "+infinity")
      return NewReal(HUGE_VAL);
    if (lower == "-inf" || lower == "-infinity") return NewReal(-HUGE_VAL);
    std::string_view digits = s;
    // from_chars does not accept a leading plus sign.
    if (digits.front() == '+') digits.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (end != digits.data() + digits.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
      return nullptr;
    if (ec == std::errc::result_out_of_range) {
      // from_chars leaves the value alone on range errors: strtod gives
      // the platform's answer (infinity or zero).
      static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
      // strtod needs a terminated string, which a view does not give. The C locale keeps '.' as
      // the decimal point whatever the process has set; 1e999 becomes infinity and 1e-999 zero.
      std::string copy(digits);
      value = c ? strtod_l(copy.c_str(), nullptr, c) : std::strtod(copy.c_str(), nullptr);
    }
    return NewReal(value);
  }
};

// The parser is C: an exception (an allocation that failed) must not
// unwind through it. The parse stops and the read fails instead.
template <typename Handle>
void Guarded(void* user, Handle handle) noexcept {
  // user is the Reader given to XML_SetUserData. All handlers go through this function.
  auto* reader = static_cast<Reader*>(user);
  try {
    handle(reader);
  } catch (...) {
    reader->threw = true;
    XML_StopParser(reader->parser, XML_FALSE);
  }
}

void XMLCALL OnStart(void* user, const XML_Char* name, const XML_Char** attributes) {
  Guarded(user, [&](Reader* r) { r->start(name, attributes); });
}
void XMLCALL OnEnd(void* user, const XML_Char* name) {
  Guarded(user, [&](Reader* r) { r->end(name); });
}
void XMLCALL OnText(void* user, const XML_Char* s, int length) {
  Guarded(user, [&](Reader* r) { r->text(s, length); });
}
void XMLCALL OnEntity(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                      const XML_Char*, const XML_Char*) {
  // Entity declarations are never needed in a property list; refusing
  // them shuts out entity-expansion attacks.
  Guarded(user, [&](Reader* r) { r->fail("entity declarations are not allowed"); });
}

// With a DOCTYPE that names an external DTD, expat reports an undeclared entity here instead of as
// an error of its own.
void XMLCALL OnSkippedEntity(void* user, const XML_Char* name, int) {
  // An entity we cannot expand would silently drop text.
  Guarded(user, [&](Reader* r) { r->fail(std::string("unknown entity &") + name + ";"); });
}

}  // namespace

CFPropertyListRef ReadXMLPropertyList(const UInt8* bytes, std::size_t length, CFOptionFlags options,
                                      std::string* error) {
  // XML_Parse takes the length as an int, so a larger size would be cut by the cast below.
  if (length > static_cast<std::size_t>(INT_MAX)) {
    *error = "property list too large";
    return nullptr;
  }
  Reader reader;
  reader.options = options;
  reader.parser = XML_ParserCreate(nullptr);
  if (!reader.parser) {
    *error = "out of memory";
    return nullptr;
  }
  XML_SetUserData(reader.parser, &reader);
  XML_SetElementHandler(reader.parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(reader.parser, OnText);
  XML_SetEntityDeclHandler(reader.parser, OnEntity);
  XML_SetSkippedEntityHandler(reader.parser, OnSkippedEntity);
  // External DTDs are not loaded. A DOCTYPE by itself is still accepted on reading.
  XML_SetParamEntityParsing(reader.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  const XML_Status status =
      XML_Parse(reader.parser, reinterpret_cast<const char*>(bytes), static_cast<int>(length), XML_TRUE);
  // A handler that stopped the parser also makes XML_Parse fail. Its own message says more than
  // expat's "aborted", so it is kept.
  if (status != XML_STATUS_OK && reader.error.empty()) {
    reader.error = std::string("malformed XML: ") + XML_ErrorString(XML_GetErrorCode(reader.parser)) + " (line " +
                   std::to_string(XML_GetCurrentLineNumber(reader.parser)) + ")";
  }
  // Freed only after the error code and line number have been read from it.
  XML_ParserFree(reader.parser);
  reader.parser = nullptr;
  if (reader.threw) reader.error = "out of memory";
  // A result may exist although the read failed, since errors can follow </plist>. It is not
  // returned then, and the Reader releases it.
  if (!reader.error.empty() || !reader.result) {
    *error = reader.error.empty() ? "no property list in the document" : reader.error;
    return nullptr;
  }
  CFTypeRef result = reader.result;
  // The caller owns the value from here on; without this the Reader's destructor would release it.
  reader.result = nullptr;
  return result;
}

// ---- writer

namespace {

bool IsXMLChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Appends to a string it does not own. After a failure that string ends in the middle of the
// document and must be thrown away.
struct Writer {
  std::string& out;
  std::string error;

  // Checks all characters first, then escapes byte by byte. That is possible in UTF-8 because
  // bytes of multi-byte characters are 0x80 or higher and never equal an ASCII mark. Quotes stay
  // as they are, since the text never goes into an attribute.
  bool escape(const std::string& text) {
    std::u16string units;
    DecodeUTF8(text, &units);
    for (std::size_t i = 0; i < units.size(); ++i) {
      char32_t c = units[i];
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A high
      // surrogate at the very end stays alone and is refused by IsXMLChar.
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size()) c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
      if (!IsXMLChar(c)) {
        error = "string holds a character that XML cannot carry (U+" + std::to_string(static_cast<unsigned>(c)) + ")";
        return false;
      }
    }
    for (char c : text) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '\r':
          out += "&#13;";  // a raw CR would come back as LF
          break;
        default:
          out.push_back(c);
      }
    }
    return true;
  }

  void indent(int depth) { out.append(static_cast<std::size_t>(depth), '\t'); }

  // Writes one value with its indentation and line end, calling itself for children. False means
  // error is set, and callers pass it straight up.
  bool write(CFTypeRef value, int depth) {
    // This also ends the recursion for a container that holds itself, which would otherwise never
    // stop.
    if (depth > kMaxPlistDepth) {
      error = "property list nested too deeply (or holds itself)";
      return false;
    }
    indent(depth);
    const CFTypeID type = CFGetTypeID(value);
    if (const __CFString* s = AsString(value)) {
      out += "<string>";
      if (!escape(s->utf8)) return false;
      out += "</string>\n";
    } else if (const __CFNumber* n = AsNumber(value)) {
      if (!n->isFloat()) {
        out += "<integer>" + std::to_string(n->i) + "</integer>\n";
      } else {
        out += "<real>";
        if (std::isnan(n->d)) {
          out += "nan";
        } else if (std::isinf(n->d)) {
          // Both spellings, like "nan" above, are among the words ParseReal accepts.
          out += n->d > 0 ? "+infinity" : "-infinity";
        } else {
          char text[64];
          // Gives the shortest digits that read back as the same double, with '.' under any
          // locale. That is far below 64 characters, so the buffer cannot run out.
          auto r = std::to_chars(text, text + sizeof text, n->d);
          out.append(text, r.ptr);
        }
        out += "</real>\n";
      }
    } else if (const __CFBoolean* b = AsBoolean(value)) {
      out += b->value ? "<true/>\n" : "<false/>\n";
    } else if (const __CFDate* d = AsDate(value)) {
      std::string text;
      if (!FormatISODate(d->at, &text)) {
        error = "date outside the years 1 to 9999";
        return false;
      }
      out += "<date>" + text + "</date>\n";
    } else if (const __CFData* data = AsData(value)) {
      if (data->bytes.empty()) {
        out += "<data>\n";
      } else {
        out += "<data>\n";
        const std::string encoded = EncodeBase64(data->bytes.data(), data->bytes.size());
        const std::size_t perLine = 68;
        // Tabs are not counted in the 68 characters. 100 bytes encode to 136 characters and so
        // fill exactly two lines.
        for (std::size_t i = 0; i < encoded.size(); i += perLine) {
          indent(depth);
          out += encoded.substr(i, perLine);
          out += "\n";
        }
      }
      indent(depth);
      out += "</data>\n";
    } else if (const __CFArray* a = AsArray(value)) {
      if (a->values.empty()) {
        out += "<array/>\n";
        // The short form has no closing tag, so it must return before the code that writes one.
        return true;
      }
      out += "<array>\n";
      for (CFTypeRef v : a->values)
        if (!write(v, depth + 1)) return false;
      indent(depth);
      out += "</array>\n";
    } else if (const __CFDictionary* dict = AsDictionary(value)) {
      if (dict->entries.empty()) {
        out += "<dict/>\n";
        return true;
      }
      out += "<dict>\n";
      // Entries go out in the order the dictionary stores them; nothing is sorted here.
      for (const auto& e : dict->entries) {
        const __CFString* key = AsString(e.key);
        if (!key) {
          error = "dictionary key is not a string";
          return false;
        }
        indent(depth + 1);
        out += "<key>";
        if (!escape(key->utf8)) return false;
        out += "</key>\n";
        if (!write(e.value, depth + 1)) return false;
      }
      indent(depth);
      out += "</dict>\n";
    } else {
      error = value ? "a " + TypeName(type) + " is not a property-list value" : "null is not a property-list value";
      return false;
    }
    return true;
  }
};

}  // namespace

bool WriteXMLPropertyList(CFPropertyListRef plist, std::string* out, std::string* error) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<plist version=\"1.0\">\n";
  // The writer fills the local text, which moves to *out only after success, so a failed write
  // leaves the caller's string untouched.
  Writer writer{text};
  if (!writer.write(plist, 0)) {
    *error = writer.error;
    return false;
  }
  text += "</plist>\n";
  *out = std::move(text);
  return true;
}

}  // namespace cf::detail
