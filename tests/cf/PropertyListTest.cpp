// Property lists in memory: XML and binary round trips, the XML layout,
// mutability options and the handling of malformed input.
#include <cmath>
#include <string>
#include <vector>

#include "TestSupport.h"

using namespace cftest;

namespace {

// The length comes from the string, not from a terminator, so input with zero bytes arrives whole.
CFPtr<CFDataRef> Bytes(const std::string& s) {
  return CFPtr<CFDataRef>(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(s.data()), static_cast<CFIndex>(s.size())));
}

// Takes the length from the data object, which keeps the zero bytes of a binary list.
std::string Text(CFDataRef data) {
  return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)), static_cast<std::size_t>(CFDataGetLength(data)));
}

// A failure is recorded with its description, but the caller still gets the null pointer, so a
// test that goes on to use the data should assert on it first. The error belongs to the caller and
// is released here.
CFPtr<CFDataRef> Write(CFTypeRef plist, CFPropertyListFormat format) {
  CFErrorRef error = nullptr;
  CFPtr<CFDataRef> data(CFPropertyListCreateData(nullptr, plist, format, 0, &error));
  EXPECT_TRUE(data) << (error ? Describe(error) : "");
  if (error) CFRelease(error);
  return data;
}

// Like Write, it records a failure and then returns null. A caller that passes a format pointer
// learns which format was detected.
CFPtr<CFTypeRef> Read(CFDataRef data, CFOptionFlags options = kCFPropertyListImmutable,
                      CFPropertyListFormat* format = nullptr) {
  CFErrorRef error = nullptr;
  CFPtr<CFTypeRef> plist(CFPropertyListCreateWithData(nullptr, data, options, format, &error));
  EXPECT_TRUE(plist) << (error ? Describe(error) : "");
  if (error) CFRelease(error);
  return plist;
}

// The key string is a temporary, and the dictionary keeps its own reference to it. The caller
// still owns the value it passed.
void Set(CFMutableDictionaryRef d, const char* key, CFTypeRef value) { CFDictionarySetValue(d, Str(key).get(), value); }

// A tree with every property-list type, including the awkward values.
CFPtr<CFMutableDictionaryRef> EveryType(bool wholeSecondDates) {
  CFPtr<CFMutableDictionaryRef> root(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  // The same value once as an integer and once as a real. CFEqual cannot tell the two apart, so
  // ExpectSameKinds looks at these keys separately.
  Set(root.get(), "IntegerOne", Int(1).get());
  Set(root.get(), "RealOne", Real(1.0).get());
  Set(root.get(), "Negative", Int(-123456789012345ll).get());
  // Both ends of the signed 64-bit range, where a parser that reads the digits first and applies
  // the sign afterwards would overflow.
  Set(root.get(), "Min", Int(INT64_MIN).get());
  Set(root.get(), "Max", Int(INT64_MAX).get());
  // This and the next two values fit their 1, 2 and 4 bytes only as unsigned numbers. Read as a
  // signed byte, 200 would come back as -56.
  Set(root.get(), "Byte", Int(200).get());
  Set(root.get(), "Word", Int(60000).get());
  Set(root.get(), "Long", Int(4000000000ll).get());
  // Has no finite decimal form, so the XML writer must put out enough digits for the same double
  // to be read back.
  Set(root.get(), "Third", Real(1.0 / 3.0).get());
  Set(root.get(), "Tiny", Real(-2.5e-300).get());
  // Stored as a 32-bit float; the binary test checks that it comes back with that width.
  float f = 0.1f;
  Set(root.get(), "Single", CFPtr<CFNumberRef>(CFNumberCreate(nullptr, kCFNumberFloat32Type, &f)).get());
  // XML parsers turn a bare carriage return into a line feed, so the writer has to escape it for
  // this text to survive. The space at the end must not be trimmed either.
  Set(root.get(), "Escapes", Str("a<b & c>d \"q\" 'a'\r\n\tend ").get());
  // The literal is split before the "e" because a hex escape takes all the hex digits that follow
  // it. The characters need two, three and four bytes in UTF-8, and the last one needs a surrogate
  // pair in UTF-16.
  Set(root.get(), "Unicode", Str("Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x8E\xB5").get());
  Set(root.get(), "Empty", Str("").get());
  // A length of 300 does not fit in one byte, so the binary form has to store it as a wider
  // integer.
  Set(root.get(), "LongString", Str(std::string(300, 'x')).get());
  std::vector<UInt8> blob(200);
  // The cast wraps modulo 256, so the bytes vary over the whole range: index 37 gives 259, stored
  // as 3.
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<UInt8>(i * 7);
  Set(root.get(), "Data", CFPtr<CFDataRef>(CFDataCreate(nullptr, blob.data(), 200)).get());
  // Empty data made from a null pointer, which is allowed because the length is 0.
  Set(root.get(), "NoData", CFPtr<CFDataRef>(CFDataCreate(nullptr, nullptr, 0)).get());
  // XML dates carry whole seconds only, so the quarter second is used just for the binary round
  // trip.
  Set(root.get(), "Date", CFPtr<CFDateRef>(CFDateCreate(nullptr, wholeSecondDates ? 818762400.0 : 818762400.25)).get());
  Set(root.get(), "Old", CFPtr<CFDateRef>(CFDateCreate(nullptr, -1000000000.0)).get());
  Set(root.get(), "Yes", kCFBooleanTrue);
  Set(root.get(), "No", kCFBooleanFalse);
  CFPtr<CFMutableArrayRef> list(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  // Odd positions hold numbers and even ones the repeated string "Name". With the two empty
  // containers below that makes 22 elements, more than the 14 a binary marker byte can count by
  // itself.
  for (int i = 0; i < 20; ++i) CFArrayAppendValue(list.get(), i % 2 ? static_cast<CFTypeRef>(Int(i).get()) : CFSTR("Name"));
  CFArrayAppendValue(list.get(), CFPtr<CFArrayRef>(CFArrayCreate(nullptr, nullptr, 0, nullptr)).get());
  CFArrayAppendValue(list.get(), CFPtr<CFDictionaryRef>(CFDictionaryCreate(nullptr, nullptr, nullptr, 0, nullptr,
                                                                           nullptr)).get());
  Set(root.get(), "List", list.get());
  CFPtr<CFMutableDictionaryRef> nested(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  Set(nested.get(), "Name", Str("inner").get());
  // A key outside ASCII, so keys take the Unicode path as well as values.
  Set(nested.get(), "\xE2\x82\xAC key", Int(3).get());
  Set(root.get(), "Nested", nested.get());
  return root;
}

// Needed beside CFEqual, which accepts 1 and 1.0 as the same number. The assert guards against a
// missing key, and when it fails it leaves only this helper, not the test that called it.
void ExpectSameKinds(CFDictionaryRef a, CFDictionaryRef b) {
  for (const char* key : {"IntegerOne", "RealOne", "Negative", "Third", "Single", "Max"}) {
    CFNumberRef x = static_cast<CFNumberRef>(CFDictionaryGetValue(a, Str(key).get()));
    CFNumberRef y = static_cast<CFNumberRef>(CFDictionaryGetValue(b, Str(key).get()));
    ASSERT_TRUE(x && y) << key;
    EXPECT_EQ(CFNumberIsFloatType(x), CFNumberIsFloatType(y)) << key;
  }
}

TEST(PropertyList, XMLIsWrittenInThePlatformLayout) {
  CFPtr<CFMutableDictionaryRef> d(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  Set(d.get(), "Name", Str("A & B").get());
  Set(d.get(), "Count", Int(3).get());
  Set(d.get(), "Level", Real(-6.5).get());
  // These four bytes are AAECAw== in base64: 0, 1, 2 give AAEC, and the single 3 gives Aw and two
  // padding signs.
  const UInt8 bytes[] = {0, 1, 2, 3};
  Set(d.get(), "Blob", CFPtr<CFDataRef>(CFDataCreate(nullptr, bytes, 4)).get());
  // 818762400 seconds after the start of 2001 are 9476 days and 10 hours, which is
  // 2026-12-12T10:00:00Z.
  Set(d.get(), "When", CFPtr<CFDateRef>(CFDateCreate(nullptr, 818762400.0)).get());
  CFPtr<CFMutableArrayRef> a(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  CFArrayAppendValue(a.get(), kCFBooleanTrue);
  CFArrayAppendValue(a.get(), kCFBooleanFalse);
  Set(d.get(), "Flags", a.get());
  Set(d.get(), "None", CFPtr<CFArrayRef>(CFArrayCreate(nullptr, nullptr, 0, nullptr)).get());
  CFPtr<CFDataRef> xml = Write(d.get(), kCFPropertyListXMLFormat_v1_0);
  // Compares the whole text, so key order, tabs and line breaks are all fixed. The root dictionary
  // is not indented, its children get one tab, data lines stand at the level of their tag, and an
  // empty array is a single tag.
  EXPECT_EQ(Text(xml.get()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Name</key>\n"
            "\t<string>A &amp; B</string>\n"
            "\t<key>Count</key>\n"
            "\t<integer>3</integer>\n"
            "\t<key>Level</key>\n"
            "\t<real>-6.5</real>\n"
            "\t<key>Blob</key>\n"
            "\t<data>\n"
            "\tAAECAw==\n"
            "\t</data>\n"
            "\t<key>When</key>\n"
            "\t<date>2026-12-12T10:00:00Z</date>\n"
            "\t<key>Flags</key>\n"
            "\t<array>\n"
            "\t\t<true/>\n"
            "\t\t<false/>\n"
            "\t</array>\n"
            "\t<key>None</key>\n"
            "\t<array/>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(PropertyList, XMLRoundTripKeepsEveryValueAndIntegerVersusReal) {
  CFPtr<CFMutableDictionaryRef> tree = EveryType(true);
  CFPtr<CFDataRef> xml = Write(tree.get(), kCFPropertyListXMLFormat_v1_0);
  // Starts out as the other format, so the check below passes only if the reader has really set
  // it.
  CFPropertyListFormat format = kCFPropertyListBinaryFormat_v1_0;
  CFPtr<CFTypeRef> back = Read(xml.get(), kCFPropertyListImmutable, &format);
  ASSERT_TRUE(back);
  EXPECT_EQ(format, kCFPropertyListXMLFormat_v1_0);
  EXPECT_TRUE(CFEqual(back.get(), tree.get())) << Text(xml.get());
  // The cast relies on the CFEqual check above: the tree is a dictionary, so an equal result is
  // one too.
  ExpectSameKinds(tree.get(), static_cast<CFDictionaryRef>(back.get()));
  // Writing what was read gives the same text: nothing drifts.
  EXPECT_EQ(Text(Write(back.get(), kCFPropertyListXMLFormat_v1_0).get()), Text(xml.get()));
}

TEST(PropertyList, BinaryRoundTripKeepsEveryValue) {
  CFPtr<CFMutableDictionaryRef> tree = EveryType(false);
  CFPtr<CFDataRef> binary = Write(tree.get(), kCFPropertyListBinaryFormat_v1_0);
  ASSERT_TRUE(binary);
  // The first eight bytes are the signature and version of the binary format.
  EXPECT_EQ(Text(binary.get()).substr(0, 8), "bplist00");
  CFPropertyListFormat format = kCFPropertyListXMLFormat_v1_0;
  CFPtr<CFTypeRef> back = Read(binary.get(), kCFPropertyListImmutable, &format);
  ASSERT_TRUE(back);
  EXPECT_EQ(format, kCFPropertyListBinaryFormat_v1_0);
  EXPECT_TRUE(CFEqual(back.get(), tree.get()));
  ExpectSameKinds(tree.get(), static_cast<CFDictionaryRef>(back.get()));
  auto d = static_cast<CFDictionaryRef>(back.get());
  EXPECT_EQ(CFNumberGetType(static_cast<CFNumberRef>(CFDictionaryGetValue(d, CFSTR("Single")))), kCFNumberFloat32Type);
  // The quarter second has to come back exactly, since the binary format stores dates as doubles.
  EXPECT_EQ(CFDateGetAbsoluteTime(static_cast<CFDateRef>(CFDictionaryGetValue(d, CFSTR("Date")))), 818762400.25);
  // Key order survives too.
  std::vector<const void*> a(static_cast<std::size_t>(CFDictionaryGetCount(d))), b(a.size());
  // Only the keys are wanted, so the array for the values is null. Both vectors have the size of
  // the list read back, which equals that of the tree because CFEqual compared them above.
  CFDictionaryGetKeysAndValues(d, a.data(), nullptr);
  CFDictionaryGetKeysAndValues(tree.get(), b.data(), nullptr);
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(CFEqual(a[i], b[i]));
}

TEST(PropertyList, DatesAreWrittenAsUTCText) {
  struct Case {
    CFAbsoluteTime at;
    const char* text;
  };
  // Seconds count from the start of 2001 in UTC. The cases take in a leap day, times before that
  // start, and the first and last second that four-digit years can express.
  const Case cases[] = {
      {0, "2001-01-01T00:00:00Z"},
      {730900800, "2024-02-29T12:00:00Z"},
      {-992490140, "1969-07-20T20:17:40Z"},
      {-992490139.75, "1969-07-20T20:17:40Z"},  // fractions are cut off
      {-63113904000.0, "0001-01-01T00:00:00Z"},
      {252423993599.0, "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    CFPtr<CFDateRef> date(CFDateCreate(nullptr, c.at));
    // A date alone, with no container around it, is a complete property list.
    CFPtr<CFDataRef> xml = Write(date.get(), kCFPropertyListXMLFormat_v1_0);
    EXPECT_NE(Text(xml.get()).find(std::string("<date>") + c.text + "</date>"), std::string::npos) << c.text;
    CFPtr<CFTypeRef> back = Read(xml.get());
    // Cutting goes down, not toward zero: -992490139.75 becomes -992490140, which is 20:17:40.
    // Dropping the fraction toward zero would give 20:17:41.
    EXPECT_EQ(CFDateGetAbsoluteTime(static_cast<CFDateRef>(back.get())), std::floor(c.at)) << c.text;
  }
  // Outside the four-digit years, XML cannot carry the date: an error.
  for (double at : {-63113904001.0, 252423993600.0, std::nan("")}) {
    // The first two values lie one second before year 1 and one second after the end of year 9999;
    // the third is not a number.
    CFPtr<CFDateRef> date(CFDateCreate(nullptr, at));
    EXPECT_FALSE(CFPtr<CFDataRef>(CFPropertyListCreateData(nullptr, date.get(), kCFPropertyListXMLFormat_v1_0, 0,
                                                           nullptr)));
  }
}

TEST(PropertyList, ReaderToleratesDoctypeWhitespaceAndHexIntegers) {
  // Starts with a byte order mark and a DOCTYPE that names an external DTD. The base64 text is
  // broken over lines, the integer is padded with spaces, and the string joins a CDATA section to
  // a character reference.
  const std::string xml =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Example//DTD PLIST 1.0//EN\" \"http://example.invalid/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict>\n"
      "  <key>Blob</key><data>\n   AAEC\n   Aw==\n  </data>\n"
      "  <key>Hex</key><integer> 0x1F </integer>\n"
      "  <key>Text</key><string><![CDATA[<raw>]]> &#x20AC;</string>\n"
      "  <key>Inf</key><real>-infinity</real>\n"
      "</dict></plist>";
  CFPtr<CFTypeRef> plist = Read(Bytes(xml).get());
  ASSERT_TRUE(plist);
  auto d = static_cast<CFDictionaryRef>(plist.get());
  // Without the line breaks and spaces the text is AAECAw==, which decodes to the four bytes 0 to
  // 3.
  EXPECT_EQ(CFDataGetLength(static_cast<CFDataRef>(CFDictionaryGetValue(d, CFSTR("Blob")))), 4);
  EXPECT_TRUE(CFEqual(CFDictionaryGetValue(d, CFSTR("Hex")), Int(31).get()));
  EXPECT_EQ(cf::ToStdString(static_cast<CFStringRef>(CFDictionaryGetValue(d, CFSTR("Text")))), "<raw> \xE2\x82\xAC");
  // HUGE_VAL is infinity for IEEE doubles, so the word in the list has to become a real infinity,
  // not a parse error.
  EXPECT_TRUE(CFEqual(CFDictionaryGetValue(d, CFSTR("Inf")), Real(-HUGE_VAL).get()));
}

TEST(PropertyList, MutabilityOptionsAreHonoured) {
  CFPtr<CFDataRef> xml = Bytes(
      "<plist><dict><key>List</key><array><string>a</string></array><key>S</key><string>x</string></dict></plist>");
  for (CFPropertyListFormat format : {kCFPropertyListXMLFormat_v1_0, kCFPropertyListBinaryFormat_v1_0}) {
    // The list is read once and written in the format under test, so both readers get the same
    // content and have to honour the options alike.
    CFPtr<CFTypeRef> source = Read(xml.get());
    CFPtr<CFDataRef> data = Write(source.get(), format);
    // The options with what they allow: containers says whether the dictionary and the array
    // accept edits, leaves whether the string does.
    struct Case {
      CFOptionFlags options;
      bool containers;
      bool leaves;
    };
    for (const Case& c : {Case{kCFPropertyListImmutable, false, false}, Case{kCFPropertyListMutableContainers, true, false},
                          Case{kCFPropertyListMutableContainersAndLeaves, true, true}}) {
      SCOPED_TRACE("format " + std::to_string(format) + " options " + std::to_string(c.options));
      CFPtr<CFTypeRef> plist = Read(data.get(), c.options);
      // The casts change only the pointer type, not the object. The edits below are therefore also
      // tried on immutable objects, which have to ignore them.
      auto root = static_cast<CFMutableDictionaryRef>(const_cast<void*>(plist.get()));
      auto list = static_cast<CFMutableArrayRef>(const_cast<void*>(CFDictionaryGetValue(root, CFSTR("List"))));
      auto s = static_cast<CFMutableStringRef>(const_cast<void*>(CFDictionaryGetValue(root, CFSTR("S"))));
      CFDictionarySetValue(root, CFSTR("Added"), kCFBooleanTrue);
      CFArrayAppendValue(list, CFSTR("b"));
      CFStringAppend(s, CFSTR("y"));
      EXPECT_EQ(CFDictionaryContainsKey(root, CFSTR("Added")), c.containers);
      // The list starts with "a" alone, so an accepted append gives 2 and an ignored one leaves 1.
      EXPECT_EQ(CFArrayGetCount(list), c.containers ? 2 : 1);
      EXPECT_EQ(cf::ToStdString(s), c.leaves ? "xy" : "x");
    }
  }
}

struct BadInput {
  const char* name;
  std::string bytes;
};

// Checks one input against the whole failure contract: no list, an error in the Cocoa domain with
// a code from the read-corrupt value upward, and a description that is not empty. The assert comes
// first because the later lines use the error.
void ExpectRejected(const BadInput& c) {
  SCOPED_TRACE(c.name);
  CFErrorRef error = nullptr;
  CFPropertyListFormat format = kCFPropertyListOpenStepFormat;
  CFPtr<CFTypeRef> plist(CFPropertyListCreateWithData(nullptr, Bytes(c.bytes).get(), 0, &format, &error));
  EXPECT_FALSE(plist);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(CFEqual(CFErrorGetDomain(error), kCFErrorDomainCocoa));
  EXPECT_GE(CFErrorGetCode(error), kCFPropertyListReadCorruptError);
  CFPtr<CFStringRef> text(CFErrorCopyDescription(error));
  EXPECT_FALSE(cf::ToStdString(text.get()).empty());
  CFRelease(error);
}

TEST(PropertyList, MalformedXMLIsAnError) {
  std::string deep = "<plist>";
  // As many closing tags as opening ones, so the document is well formed and only its depth of
  // 1000 can be the reason to refuse it.
  for (int i = 0; i < 1000; ++i) deep += "<array>";
  for (int i = 0; i < 1000; ++i) deep += "</array>";
  deep += "</plist>";
  // The entity b would expand to only 6 * 10 = 60 characters, so the refusal cannot wait for an
  // expansion to grow large.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]>"
      "<plist><string>&b;</string></plist>";
  // Most entries have a single fault, so each points at one check. The integer 9223372036854775808
  // is one above the largest signed 64-bit value. The unknown entity must fail the read, since
  // otherwise the string would come back with a piece missing.
  const BadInput cases[] = {
      {"empty", ""},
      {"not a plist at all", "hello"},
      {"wrong root", "<html><body/></html>"},
      {"bare value root", "<dict/>"},
      {"empty plist", "<plist/>"},
      {"two top values", "<plist><string>a</string><string>b</string></plist>"},
      {"truncated", "<plist><dict><key>a</key><string>b"},
      {"key without value", "<plist><dict><key>a</key></dict></plist>"},
      {"value without key", "<plist><dict><string>a</string></dict></plist>"},
      {"two keys", "<plist><dict><key>a</key><key>b</key><true/></dict></plist>"},
      {"key outside dict", "<plist><array><key>a</key></array></plist>"},
      {"unknown element", "<plist><thing/></plist>"},
      {"element inside string", "<plist><string><dict/></string></plist>"},
      {"stray text", "<plist><array>x</array></plist>"},
      {"text in true", "<plist><true>yes</true></plist>"},
      {"integer letters", "<plist><integer>12a</integer></plist>"},
      {"integer empty", "<plist><integer></integer></plist>"},
      {"integer too big", "<plist><integer>9223372036854775808</integer></plist>"},
      {"real letters", "<plist><real>1.5x</real></plist>"},
      {"bad date", "<plist><date>2026-13-01T00:00:00Z</date></plist>"},
      {"date without zone", "<plist><date>2026-12-01T00:00:00</date></plist>"},
      {"bad base64", "<plist><data>AA$A</data></plist>"},
      {"mismatched tags", "<plist><array></dict></plist>"},
      {"too deep", deep},
      {"entity expansion", laughs},
      {"unknown entity", "<!DOCTYPE plist SYSTEM \"x.dtd\"><plist><string>a &secret; b</string></plist>"},
      {"binary version", "bplist01xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
  };
  for (const BadInput& c : cases) ExpectRejected(c);
}

// Builds a binary property list from raw object encodings (one-byte
// offsets and references unless told otherwise).
std::string Binary(const std::vector<std::string>& objects, std::uint64_t top, int refSize = 1, int offsetSize = 1,
                   std::uint64_t countOverride = 0, std::uint64_t tableOverride = 0) {
  // The layout is the 8-byte signature, the objects, the table of their offsets and a 32-byte
  // trailer. The first object therefore has offset 8.
  std::string out = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (const std::string& o : objects) {
    offsets.push_back(out.size());
    out += o;
  }
  const std::uint64_t table = out.size();
  // Offsets are written with the highest byte first and cut to offsetSize bytes. One byte reaches
  // only offset 255, so a longer list needs a size of 2.
  for (std::uint64_t off : offsets)
    for (int i = offsetSize - 1; i >= 0; --i) out.push_back(static_cast<char>(off >> (8 * i)));
  auto put64 = [&](std::uint64_t v) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  // The trailer is 6 unused bytes, the two size bytes and three 64-bit numbers: 6 + 2 + 24 = 32.
  // Sizes are written as given, so a test can put in a wrong one.
  out.append(6, '\0');
  out.push_back(static_cast<char>(offsetSize));
  out.push_back(static_cast<char>(refSize));
  // An override of 0 means none, so the real count and table position are used. A false value of 0
  // cannot be asked for.
  put64(countOverride ? countOverride : objects.size());
  put64(top);
  put64(tableOverride ? tableOverride : table);
  return out;
}

TEST(PropertyList, MalformedBinaryIsAnError) {
  // Sanity: the builder makes readable lists.
  const std::string good = Binary({std::string("\xA1\x01", 2), "\x09"}, 0);
  // An array whose single reference leads to object 1, the value true.
  ASSERT_TRUE(Read(Bytes(good).get()));

  std::vector<std::string> chain;
  // Each array holds one two-byte reference to the next object, high byte first: entry 299 refers
  // to 300, written as 01 2C. The chain ends in the value false at index 1000.
  for (int i = 0; i < 1000; ++i) chain.push_back(std::string("\xA1") + char((i + 1) >> 8) + char((i + 1) & 0xFF));
  chain.push_back("\x08");
  // The last 50 objects, which are 49 arrays and the final value.
  std::vector<std::string> shallowChain(chain.end() - 50, chain.end());
  // The copied arrays still refer to their old places, the first one to 952, so they are numbered
  // anew from 1. The high byte is 0 because the indexes stay below 256.
  for (std::size_t i = 0; i + 1 < shallowChain.size(); ++i) {
    shallowChain[i] = std::string("\xA1") + char(0) + char(i + 1);
  }
  // The same shape with the same two-byte sizes is readable at this depth, so the long chain below
  // fails for its depth and not for its encoding.
  ASSERT_TRUE(Read(Bytes(Binary(shallowChain, 0, 2, 2)).get()));

  // Cycles have to be noticed, directly (object 0 refers to 0) and over a detour (0 to 1 to 0).
  // The object count and the array count of 2^63 - 1 would overflow when multiplied by an entry
  // size, so they must be checked before use. The offset table is placed once far past the end and
  // once inside the signature. The string claims 255 characters but has 3.
  const BadInput cases[] = {
      {"header only", "bplist00"},
      {"too deep", Binary(chain, 0, 2, 2)},
      {"array holds itself", Binary({std::string("\xA1\x00", 2)}, 0)},
      {"indirect cycle", Binary({std::string("\xA1\x01", 2), std::string("\xA1\x00", 2)}, 0)},
      {"reference out of range", Binary({std::string("\xA1\x05", 2)}, 0)},
      {"top out of range", Binary({"\x09"}, 3)},
      {"object count too large", Binary({"\x09"}, 0, 1, 1, ~std::uint64_t{0} >> 1)},
      {"offset table out of range", Binary({"\x09"}, 0, 1, 1, 0, 1u << 30)},
      {"offset table in header", Binary({"\x09"}, 0, 1, 1, 0, 2)},
      {"zero ref size", Binary({"\x09"}, 0, 0)},
      {"ref size nine", Binary({"\x09"}, 0, 9)},
      {"offset size zero", Binary({"\x09"}, 0, 1, 0)},
      {"string runs past the end", Binary({"\x5F\x10\xFF" "abc"}, 0)},
      {"huge count", Binary({std::string("\xAF\x13\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x00", 11)}, 0)},
      {"bad length marker", Binary({"\x4F\x50"}, 0)},
      {"integer too wide", Binary({"\x15\x00"}, 0)},
      {"real size", Binary({"\x21\x00\x00"}, 0)},
      {"unknown marker", Binary({"\x70"}, 0)},
      {"null marker", Binary({std::string("\x00", 1)}, 0)},
      {"number as key", Binary({"\xD1\x01\x02", "\x10\x05", "\x09"}, 0)},
      {"128-bit overflow", Binary({"\x14\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00"}, 0)},
  };
  for (const BadInput& c : cases) ExpectRejected(c);

  // Every truncation of a valid list is rejected cleanly.
  CFPtr<CFDataRef> full = Write(EveryType(false).get(), kCFPropertyListBinaryFormat_v1_0);
  const std::string bytes = Text(full.get());
  // Tries the lengths 0, 7, 14 and so on, each below the full size. A cut takes away the end of
  // the trailer, so from 32 bytes on the reader finds other data where the trailer should be.
  for (std::size_t n = 0; n < bytes.size(); n += 7) {
    CFErrorRef error = nullptr;
    CFPtr<CFTypeRef> plist(CFPropertyListCreateWithData(nullptr, Bytes(bytes.substr(0, n)).get(), 0, nullptr, &error));
    EXPECT_FALSE(plist) << n;
    EXPECT_NE(error, nullptr) << n;
    if (error) CFRelease(error);
  }
}

TEST(PropertyList, SharedObjectsInBinaryStayCheap) {
  // Each array refers twice to the next: 2^40 leaves if expanded naively.
  std::vector<std::string> objects;
  // Marker A2 is an array of two, and both references name the next object. The 40 arrays and the
  // final value take 121 bytes, so one-byte offsets are enough.
  for (int i = 0; i < 40; ++i) objects.push_back(std::string("\xA2") + char(i + 1) + char(i + 1));
  objects.push_back("\x09");
  CFPtr<CFDataRef> data = Bytes(Binary(objects, 0));
  // An immutable result can use one object in both places, so the work stays in line with the 41
  // stored objects.
  CFPtr<CFTypeRef> shared = Read(data.get());
  EXPECT_TRUE(shared);
  CFErrorRef error = nullptr;
  CFPtr<CFTypeRef> expanded(
      CFPropertyListCreateWithData(nullptr, data.get(), kCFPropertyListMutableContainers, nullptr, &error));
  // Mutable containers cannot be shared, since a change in one place would show in the other.
  // Separate copies would mean 2^40 leaves, so the reader has to give up with an error.
  EXPECT_FALSE(expanded);
  EXPECT_NE(error, nullptr);
  if (error) CFRelease(error);
}

TEST(PropertyList, WritingRejectsWhatIsNotAPropertyList) {
  CFPtr<CFMutableArrayRef> loop(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  // The array now holds a reference to itself. A writer that does not watch for cycles would
  // descend without end.
  CFArrayAppendValue(loop.get(), loop.get());
  CFPtr<CFUUIDRef> uuid(CFUUIDCreate(nullptr));
  CFPtr<CFMutableDictionaryRef> numberKey(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  // A number is a legal key for this kind of dictionary but not in a property list, where keys are
  // strings.
  CFDictionarySetValue(numberKey.get(), Int(1).get(), kCFBooleanTrue);
  const CFTypeRef cases[] = {loop.get(), uuid.get(), numberKey.get(), nullptr};
  // Validity is asked for XML, then both writers are tried. Both have to refuse with a described
  // error, also for the null value.
  for (CFTypeRef value : cases) {
    EXPECT_FALSE(CFPropertyListIsValid(value, kCFPropertyListXMLFormat_v1_0));
    for (CFPropertyListFormat format : {kCFPropertyListXMLFormat_v1_0, kCFPropertyListBinaryFormat_v1_0}) {
      CFErrorRef error = nullptr;
      CFPtr<CFDataRef> data(CFPropertyListCreateData(nullptr, value, format, 0, &error));
      EXPECT_FALSE(data);
      ASSERT_NE(error, nullptr);
      EXPECT_FALSE(cf::ToStdString(CFPtr<CFStringRef>(CFErrorCopyDescription(error)).get()).empty());
      CFRelease(error);
    }
  }
  CFArrayRemoveAllValues(loop.get());  // break the cycle so the array can go
  // A control character cannot be carried by XML: an error, not an unreadable file.
  CFPtr<CFDataRef> bad(CFPropertyListCreateData(nullptr, Str("bell\x07").get(), kCFPropertyListXMLFormat_v1_0, 0, nullptr));
  EXPECT_FALSE(bad);
  // The binary format stores characters by length and has no forbidden ones, so the same string
  // can be written there.
  EXPECT_TRUE(Write(Str("bell\x07").get(), kCFPropertyListBinaryFormat_v1_0));
  EXPECT_TRUE(CFPropertyListIsValid(EveryType(false).get(), kCFPropertyListBinaryFormat_v1_0));
}

}  // namespace
