// Strings: UTF-16 lengths over UTF-8 storage, comparison, search,
// conversion and formatting.
#include <cstring>

#include "TestSupport.h"

using namespace cftest;

namespace {

// Checks strings whose callers count in UTF-16 units while the text goes in and comes out mostly
// as UTF-8. Many cases are table rows: a string is built from bytes, passed through one call, and
// compared with the expected result. The tests move from lengths and slicing to encoding
// conversion, then comparison and search, and end with formatting and mutable strings. Created
// objects are held in CFPtr, and borrowed pointers are used only while their holder is in scope.
TEST(CFString, LengthsAndIndicesCountUTF16Units) {
  struct Case {
    const char* utf8;
    CFIndex length;
  };
  // The third string is 7 bytes but 5 units, the euro sign 3 bytes but 1 unit, and the last 6
  // bytes but 4 units. The literal before "e" is split because a hex escape would otherwise take
  // the e as another digit.
  const Case cases[] = {
      {"", 0}, {"abc", 3}, {"Gr\xC3\xBC\xC3\x9F" "e", 5}, {"\xE2\x82\xAC", 1}, {"a\xF0\x9F\x8E\xB5z", 4},
  };
  for (const Case& c : cases) {
    CFPtr<CFStringRef> s = Str(c.utf8);
    EXPECT_EQ(CFStringGetLength(s.get()), c.length) << c.utf8;
  }
  CFPtr<CFStringRef> note = Str("a\xF0\x9F\x8E\xB5z");  // a, U+1F3B5 (two units), z
  // 0x1F3B5 less 0x10000 is 0xF3B5. Its top ten bits, 0x3C, give 0xD83C and its low ten, 0x3B5,
  // give 0xDFB5.
  EXPECT_EQ(CFStringGetCharacterAtIndex(note.get(), 1), 0xD83C);
  EXPECT_EQ(CFStringGetCharacterAtIndex(note.get(), 2), 0xDFB5);
  EXPECT_EQ(CFStringGetCharacterAtIndex(note.get(), 3), 'z');
  // The range covers both halves of the pair, so the result is one whole character of four bytes.
  CFPtr<CFStringRef> sub(CFStringCreateWithSubstring(nullptr, note.get(), CFRangeMake(1, 2)));
  EXPECT_EQ(cf::ToStdString(sub.get()), "\xF0\x9F\x8E\xB5");
  // 3 + 2 runs past the length of 4; the call returns null and does not clamp the range.
  EXPECT_FALSE(CFPtr<CFStringRef>(CFStringCreateWithSubstring(nullptr, note.get(), CFRangeMake(3, 2))));

  const UniChar units[] = {'h', 0xE9, 0xD83C, 0xDFB5};
  CFPtr<CFStringRef> fromUnits(CFStringCreateWithCharacters(nullptr, units, 4));
  EXPECT_EQ(cf::ToStdString(fromUnits.get()), "h\xC3\xA9\xF0\x9F\x8E\xB5");
  UniChar back[4] = {};
  CFStringGetCharacters(fromUnits.get(), CFRangeMake(0, 4), back);
  EXPECT_EQ(0, std::memcmp(back, units, sizeof units));
}

TEST(CFString, RejectsMalformedBytesAndConvertsEncodings) {
  // A lead byte with nothing after it is cut short. The next case encodes the surrogate U+D800,
  // which UTF-8 forbids, and the third has bytes above 0x7F in ASCII.
  EXPECT_FALSE(CFPtr<CFStringRef>(CFStringCreateWithCString(nullptr, "bad \xC3", kCFStringEncodingUTF8)));
  EXPECT_FALSE(CFPtr<CFStringRef>(CFStringCreateWithCString(nullptr, "\xED\xA0\x80", kCFStringEncodingUTF8)));
  EXPECT_FALSE(CFPtr<CFStringRef>(CFStringCreateWithCString(nullptr, "caf\xC3\xA9", kCFStringEncodingASCII)));
  // Latin-1 bytes equal their code points, so 0xE9 becomes U+00E9 and is read back as two UTF-8
  // bytes.
  CFPtr<CFStringRef> latin(CFStringCreateWithCString(nullptr, "caf\xE9", kCFStringEncodingISOLatin1));
  EXPECT_EQ(cf::ToStdString(latin.get()), "caf\xC3\xA9");
  const UInt8 be[] = {0x00, 'h', 0x00, 'i'};
  CFPtr<CFStringRef> fromBE(CFStringCreateWithBytes(nullptr, be, 4, kCFStringEncodingUTF16BE, false));
  EXPECT_EQ(cf::ToStdString(fromBE.get()), "hi");

  char small[4];
  // The text needs 5 bytes plus a terminator. When it does not fit, the call fails and leaves an
  // empty string, not a cut-off one.
  EXPECT_FALSE(CFStringGetCString(latin.get(), small, sizeof small, kCFStringEncodingUTF8));
  EXPECT_STREQ(small, "");
  char fits[8];
  EXPECT_TRUE(CFStringGetCString(latin.get(), fits, sizeof fits, kCFStringEncodingUTF8));
  EXPECT_STREQ(fits, "caf\xC3\xA9");
  // This buffer is large enough; the failure comes from é, which ASCII cannot express. Latin-1
  // can, in one byte.
  EXPECT_FALSE(CFStringGetCString(latin.get(), fits, sizeof fits, kCFStringEncodingASCII));
  EXPECT_TRUE(CFStringGetCString(latin.get(), fits, sizeof fits, kCFStringEncodingISOLatin1));
  EXPECT_STREQ(fits, "caf\xE9");
  // A direct pointer is possible only if the stored bytes are already valid in the encoding asked
  // for. With é in the text that holds for UTF-8 but not for ASCII.
  EXPECT_EQ(CFStringGetCStringPtr(latin.get(), kCFStringEncodingASCII), nullptr);
  EXPECT_STREQ(CFStringGetCStringPtr(latin.get(), kCFStringEncodingUTF8), "caf\xC3\xA9");

  CFIndex used = 0;
  // With a null buffer the call only measures. The loss byte ? stands in for é, so all 4 units
  // convert and 4 bytes are needed.
  CFIndex converted = CFStringGetBytes(latin.get(), CFRangeMake(0, 4), kCFStringEncodingASCII, '?', false, nullptr,
                                       0, &used);
  EXPECT_EQ(converted, 4);
  EXPECT_EQ(used, 4);
}

TEST(CFString, ComparesWithAndWithoutCase) {
  struct Case {
    const char* a;
    const char* b;
    CFStringCompareFlags flags;
    CFComparisonResult expected;
  };
  // Without flags the code points decide: a (0x61) sorts after A (0x41), and Ä (U+00C4) before ä
  // (U+00E4). The last two rows differ only in the numeric flag: as numbers 10 is above 9, but as
  // characters 1 is below 9.
  const Case cases[] = {
      {"abc", "abc", 0, kCFCompareEqualTo},
      {"abc", "ABC", 0, kCFCompareGreaterThan},
      {"abc", "ABC", kCFCompareCaseInsensitive, kCFCompareEqualTo},
      {"\xC3\x84pfel", "\xC3\xA4PFEL", kCFCompareCaseInsensitive, kCFCompareEqualTo},  // Äpfel / äPFEL
      {"\xC3\x84pfel", "\xC3\xA4pfel", 0, kCFCompareLessThan},
      {"ab", "abc", kCFCompareCaseInsensitive, kCFCompareLessThan},
      {"Unit 10", "unit 9", kCFCompareCaseInsensitive | kCFCompareNumerically, kCFCompareGreaterThan},
      {"Unit 10", "unit 9", kCFCompareCaseInsensitive, kCFCompareLessThan},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CFStringCompare(Str(c.a).get(), Str(c.b).get(), c.flags), c.expected) << c.a << " vs " << c.b;
  }
  CFPtr<CFStringRef> hay = Str("Marivane Control Marivane");
  CFRange r = CFStringFind(hay.get(), CFSTR("marivane"), kCFCompareCaseInsensitive);
  EXPECT_EQ(r.location, 0);
  EXPECT_EQ(r.length, 8);
  // Searching backwards finds the last match, yet the location still counts from the start: 8 + 1
  // + 7 + 1 = 17.
  r = CFStringFind(hay.get(), CFSTR("Marivane"), kCFCompareBackwards);
  EXPECT_EQ(r.location, 17);
  // An anchored search matches only at the start of the range, and this word begins at index 9.
  EXPECT_EQ(CFStringFind(hay.get(), CFSTR("Control"), kCFCompareAnchored).location, kCFNotFound);
  EXPECT_TRUE(CFStringHasPrefix(hay.get(), CFSTR("Mari")));
  EXPECT_TRUE(CFStringHasSuffix(hay.get(), CFSTR("vane")));
  // Leading spaces are skipped and parsing stops at the first character that is not a digit.
  EXPECT_EQ(CFStringGetIntValue(CFSTR("  -42abc")), -42);
  EXPECT_EQ(CFStringGetDoubleValue(CFSTR("2.5")), 2.5);
}

TEST(CFString, FormatsPrintfConversionsAndObjects) {
  CFPtr<CFNumberRef> n = Int(42);
  const void* keys[] = {CFSTR("k")};
  const void* values[] = {n.get()};
  CFPtr<CFDictionaryRef> dict(CFDictionaryCreate(nullptr, keys, values, 1, nullptr, nullptr));
  struct Case {
    std::string expected;
    CFPtr<CFStringRef> got;
  };
  // Too large for 32 bits, so a %lld that read only an int would show up.
  const long long big = -1234567890123ll;
  // Each argument must have the exact type its conversion reads from the variadic list, hence the
  // l, ll and u suffixes and the size_t cast. Width and left alignment apply to %@ as well, a null
  // object prints as (null), and %.*s takes its precision of 2 from the arguments, cutting abc to
  // ab.
  const Case cases[] = {
      {"text: caf\xC3\xA9!", CFPtr<CFStringRef>(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("text: %@!"),
                                                                             Str("caf\xC3\xA9").get()))},
      {"n=42 [   42] [42   ]", CFPtr<CFStringRef>(CFStringCreateWithFormat(nullptr, nullptr,
                                                                            CFSTR("n=%@ [%5@] [%-5@]"), n.get(),
                                                                            n.get(), n.get()))},
      {"(null)", CFPtr<CFStringRef>(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%@"), nullptr))},
      {"-7 8 ff FF 0x1f", CFPtr<CFStringRef>(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%d %u %x %X %#x"), -7,
                                                                      8u, 255, 255, 31))},
      {"-1234567890123 18446744073709551615 17",
       CFPtr<CFStringRef>(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%lld %llu %zu"), big,
                                                   18446744073709551615ull, static_cast<size_t>(17)))},
      {"3.14 3.141593 1e+06 2.500000e-01 50%",
       CFPtr<CFStringRef>(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%.2f %f %g %e %d%%"), 3.14159,
                                                   3.1415926, 1e6, 0.25, 50))},
      {"[  abc] [x] [0042] [ab]", CFPtr<CFStringRef>(CFStringCreateWithFormat(
                                      nullptr, nullptr, CFSTR("[%5s] [%c] [%04d] [%.*s]"), "abc", 'x', 42, 2, "abc"))},
      {"{\n    k = 42;\n}", CFPtr<CFStringRef>(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%@"), dict.get()))},
      {"-9 9", CFPtr<CFStringRef>(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%ld %lu"), -9l, 9ul))},
  };
  for (const Case& c : cases) EXPECT_EQ(cf::ToStdString(c.got.get()), c.expected);

  CFPtr<CFMutableStringRef> m(CFStringCreateMutable(nullptr, 0));
  CFStringAppend(m.get(), CFSTR("unit "));
  CFStringAppendFormat(m.get(), nullptr, CFSTR("%d of %@"), 1, CFSTR("2"));
  CFStringAppendCString(m.get(), " \xE2\x82\xAC", kCFStringEncodingUTF8);
  EXPECT_EQ(cf::ToStdString(m.get()), "unit 1 of 2 \xE2\x82\xAC");
  // Eleven ASCII characters, a space and the euro sign make 13 units, although the text takes 15
  // bytes.
  EXPECT_EQ(CFStringGetLength(m.get()), 13);
  // The whole content is replaced here, not occurrences of some substring.
  CFStringReplaceAll(m.get(), CFSTR("x"));
  EXPECT_EQ(cf::ToStdString(m.get()), "x");
  // A constant cannot be changed through a cast.
  CFStringAppend(const_cast<CFMutableStringRef>(CFSTR("fixed")), CFSTR("!"));
  // Equal literals share one object, so a successful append would be visible through this second
  // CFSTR.
  EXPECT_EQ(cf::ToStdString(CFSTR("fixed")), "fixed");
}

}  // namespace
