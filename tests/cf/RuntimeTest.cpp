// The object runtime: reference counts, the live-object count, custom
// types, equality and hashing across the value types.
#include <limits>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "cf/CFRuntime.h"

using namespace cftest;

namespace {

// Exercises the object runtime and the value types built on it with GoogleTest cases. A small
// custom type, registered during static initialization, is passed through the generic retain,
// compare, hash, describe and dictionary calls to show that they reach its overrides. Later tests
// cover constants, threads, numbers, data, dates, UUIDs, URLs, errors and four-character codes.
// The live-object count is shared state, so a test that checks it records a baseline first and
// compares against that, not against a fixed number.
const CFTypeID kWidgetTypeID = cf::RegisterType("Widget");

// Identity is the id alone: two widgets with the same id are equal and hash alike, wherever they
// live. The destroyed flag is borrowed, so the bool must outlive the widget.
struct Widget : cf::Object {
  explicit Widget(int id, bool* destroyed = nullptr) : cf::Object(kWidgetTypeID), id(id), destroyed(destroyed) {}
  ~Widget() override {
    // Widgets built without a flag, such as the stack ones below, skip the report.
    if (destroyed) *destroyed = true;
  }
  // The cast is unchecked, so this is valid only when the other object is a Widget too; callers
  // must rule out other types first.
  bool equals(const cf::Object& other) const override { return id == static_cast<const Widget&>(other).id; }
  CFHashCode hash() const override { return static_cast<CFHashCode>(id); }
  std::string describe() const override { return "Widget #" + std::to_string(id); }
  int id;
  bool* destroyed;
};

TEST(CFRuntime, CustomTypeIsHandledByTheGenericCalls) {
  const std::size_t before = cf::LiveObjectCount();
  bool destroyed = false;
  // The new object starts with one reference, owned by this test and given up by the last
  // CFRelease.
  auto* w = new Widget(7, &destroyed);
  EXPECT_EQ(cf::LiveObjectCount(), before + 1);
  CFTypeRef ref = cf::ToRef(w);
  EXPECT_EQ(CFGetTypeID(ref), kWidgetTypeID);
  EXPECT_GT(kWidgetTypeID, 0u);
  EXPECT_NE(kWidgetTypeID, CFStringGetTypeID());
  EXPECT_EQ(cf::ToStdString(CFPtr<CFStringRef>(CFCopyTypeIDDescription(kWidgetTypeID)).get()), "Widget");

  CFRetain(ref);
  EXPECT_EQ(CFGetRetainCount(ref), 2);
  // Stack widgets count as live objects, but their storage belongs to this scope. They serve only
  // as arguments for comparison and lookup, and must not be released.
  Widget twin(7);
  Widget other(8);
  EXPECT_TRUE(CFEqual(ref, cf::ToRef(&twin)));
  EXPECT_FALSE(CFEqual(ref, cf::ToRef(&other)));
  EXPECT_FALSE(CFEqual(ref, CFSTR("Widget #7")));  // different types never compare equal
  EXPECT_EQ(CFHash(ref), 7u);

  // Custom objects work as dictionary keys and inside %@.
  CFPtr<CFMutableDictionaryRef> dict(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                               &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(dict.get(), ref, CFSTR("seven"));
  // The twin has another address but the same id, so the lookup can succeed only through hash and
  // equals. The value can be compared by pointer because equal CFSTR literals are one object.
  EXPECT_EQ(CFDictionaryGetValue(dict.get(), cf::ToRef(&twin)), CFSTR("seven"));
  CFPtr<CFStringRef> text(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("<%@>"), ref));
  EXPECT_EQ(cf::ToStdString(text.get()), "<Widget #7>");
  // Both holders go before the releases below. The dictionary retains its key, so while it lived
  // the second CFRelease would not be the last and the destroyed check would fail.
  text.reset();
  dict.reset();

  // The count goes from 2 to 1 here, which must not destroy the widget; the next release takes it
  // to 0 and runs the destructor.
  CFRelease(ref);
  EXPECT_FALSE(destroyed);
  CFRelease(ref);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(cf::LiveObjectCount(), before + 2);  // twin and other still live on the stack
}

TEST(CFRuntime, ConstantsAreInternedImmortalAndNotCounted) {
  const std::size_t before = cf::LiveObjectCount();
  CFStringRef a = CFSTR("interned-constant-for-test");
  CFStringRef b = CFSTR("interned-constant-for-test");
  EXPECT_EQ(a, b);
  // No retain matches these releases. On an ordinary object they would free it and the reads below
  // would touch dead memory; on constants they must have no effect.
  CFRelease(a);
  CFRelease(a);
  CFRelease(kCFBooleanTrue);
  EXPECT_EQ(cf::ToStdString(a), "interned-constant-for-test");
  EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
  EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
  // The same sixteen bytes must return the same pointer, not just an equal UUID.
  CFUUIDRef u1 = CFUUIDGetConstantUUIDWithBytes(nullptr, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
  CFUUIDRef u2 = CFUUIDGetConstantUUIDWithBytes(nullptr, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
  EXPECT_EQ(u1, u2);
  CFRelease(u1);
  // The string and UUID constants were requested after the baseline, yet the count must not have
  // moved.
  EXPECT_EQ(cf::LiveObjectCount(), before);
}

TEST(CFRuntime, RetainAndReleaseAreSafeAcrossThreads) {
  const std::size_t before = cf::LiveObjectCount();
  CFStringRef s = cf::CreateString("shared");
  std::vector<std::thread> threads;
  // Four threads each run 10000 balanced pairs on one string. A lost update in a non-atomic count
  // would leave a total other than 1, or free the string early. The threads borrow the pointer;
  // the reference held by this test keeps it alive.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([s] {
      for (int i = 0; i < 10000; ++i) {
        CFRetain(s);
        CFRelease(s);
      }
    });
  }
  // Joining first makes sure no thread still uses the string when the count is read and the last
  // reference dropped.
  for (auto& t : threads) t.join();
  EXPECT_EQ(CFGetRetainCount(s), 1);
  CFRelease(s);
  EXPECT_EQ(cf::LiveObjectCount(), before);
}

TEST(CFNumber, KeepsItsKindAndConvertsWithTheLossRule) {
  SInt8 small = -5;
  // The type asked for by C name is reported back as its fixed-width kind: char becomes SInt8, and
  // below int becomes SInt32 and float Float32.
  CFPtr<CFNumberRef> n8(CFNumberCreate(nullptr, kCFNumberCharType, &small));
  EXPECT_EQ(CFNumberGetType(n8.get()), kCFNumberSInt8Type);
  EXPECT_EQ(CFNumberGetByteSize(n8.get()), 1);
  int i = 300;
  CFPtr<CFNumberRef> n32(CFNumberCreate(nullptr, kCFNumberIntType, &i));
  EXPECT_EQ(CFNumberGetType(n32.get()), kCFNumberSInt32Type);
  float f = 0.1f;
  CFPtr<CFNumberRef> nf(CFNumberCreate(nullptr, kCFNumberFloatType, &f));
  EXPECT_EQ(CFNumberGetType(nf.get()), kCFNumberFloat32Type);
  EXPECT_TRUE(CFNumberIsFloatType(nf.get()));
  EXPECT_FALSE(CFNumberIsFloatType(n32.get()));

  // One conversion: the borrowed number, the target type, the value stored and whether the call
  // reports it as lossless.
  struct Case {
    CFNumberRef number;
    CFNumberType as;
    double expected;
    bool exact;
  };
  CFPtr<CFNumberRef> half = Real(2.5);
  CFPtr<CFNumberRef> big = Int(1ll << 40);
  // 2^53 + 1 = 9007199254740993 is the first positive integer a double cannot hold; as Float64 it
  // becomes 9007199254740992 and counts as inexact.
  CFPtr<CFNumberRef> precise = Int((1ll << 53) + 1);
  CFPtr<CFNumberRef> third = Real(1.0 / 3.0);
  // 300 is 0x12C, so its low byte 0x2C gives 44. Widening a Float32 to Float64 is exact, so 0.1f
  // converts without loss, while 1/3 narrowed to Float32 does not.
  const Case cases[] = {
      {n32.get(), kCFNumberSInt8Type, 44, false},        // 300 does not fit: truncated
      {n32.get(), kCFNumberSInt16Type, 300, true},
      {half.get(), kCFNumberSInt32Type, 2, false},       // fraction lost
      {big.get(), kCFNumberSInt32Type, 0, false},        // out of range
      {big.get(), kCFNumberFloat64Type, 1099511627776.0, true},
      {precise.get(), kCFNumberFloat64Type, 9007199254740992.0, false},
      {third.get(), kCFNumberFloat32Type, static_cast<float>(1.0 / 3.0), false},
      {nf.get(), kCFNumberFloat64Type, static_cast<double>(0.1f), true},
      {n8.get(), kCFNumberSInt64Type, -5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.number) + " as type " + std::to_string(c.as));
    union {
      SInt8 s8;
      SInt16 s16;
      SInt32 s32;
      SInt64 s64;
      Float32 f32;
      Float64 f64;
    } out{};
    EXPECT_EQ(static_cast<bool>(CFNumberGetValue(c.number, c.as, &out)), c.exact);
    // Reads back the member that matches the requested type, since the call fills only that width.
    double got = c.as == kCFNumberSInt8Type    ? out.s8
                 : c.as == kCFNumberSInt16Type ? out.s16
                 : c.as == kCFNumberSInt32Type ? out.s32
                 : c.as == kCFNumberSInt64Type ? static_cast<double>(out.s64)
                 : c.as == kCFNumberFloat32Type ? out.f32
                                                : out.f64;
    // For 2^40 as SInt32 only the false result is checked; the 0 in the table is not compared.
    if (c.as != kCFNumberSInt32Type || c.number != big.get()) {
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST(CFNumber, IntegerAndRealOfOneValueAreEqualAndHashAlike) {
  CFPtr<CFNumberRef> one = Int(1);
  CFPtr<CFNumberRef> oneReal = Real(1.0);
  CFPtr<CFNumberRef> oneAndABit = Real(1.5);
  EXPECT_TRUE(CFEqual(one.get(), oneReal.get()));
  // Equal keys must share a hash, or the dictionary lookup at the end of this test would miss.
  EXPECT_EQ(CFHash(one.get()), CFHash(oneReal.get()));
  EXPECT_FALSE(CFEqual(one.get(), oneAndABit.get()));
  EXPECT_EQ(CFNumberCompare(one.get(), oneAndABit.get(), nullptr), kCFCompareLessThan);
  // Large integers compare exactly, not through a rounded double.
  CFPtr<CFNumberRef> a = Int((1ll << 53) + 1);
  // This is 2^53, one less than a. Rounding a to a double would give exactly this value and make
  // the two look equal.
  CFPtr<CFNumberRef> b = Real(9007199254740992.0);
  EXPECT_FALSE(CFEqual(a.get(), b.get()));
  // Equal numbers find the same dictionary entry.
  const void* keys[] = {one.get()};
  const void* values[] = {CFSTR("one")};
  // Null callbacks are passed, yet a different number object still finds the entry, so keys are
  // matched by value and not by address.
  CFPtr<CFDictionaryRef> d(CFDictionaryCreate(nullptr, keys, values, 1, nullptr, nullptr));
  EXPECT_EQ(CFDictionaryGetValue(d.get(), oneReal.get()), CFSTR("one"));
}

TEST(CFValues, DataDatesUUIDsAndURLs) {
  const UInt8 bytes[] = {1, 2, 3, 4, 5};
  CFPtr<CFMutableDataRef> data(CFDataCreateMutable(nullptr, 0));
  CFDataAppendBytes(data.get(), bytes, 5);
  // Two bytes at index 1 are replaced by one: 1 2 3 4 5 becomes 1 1 4 5.
  CFDataReplaceBytes(data.get(), CFRangeMake(1, 2), bytes, 1);
  ASSERT_EQ(CFDataGetLength(data.get()), 4);
  UInt8 out[8] = {};
  CFDataGetBytes(data.get(), CFRangeMake(2, 100), out);  // clamped
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[1], 5);
  // Growing from 4 to 6 bytes must fill the new tail with zeros.
  CFDataSetLength(data.get(), 6);
  EXPECT_EQ(CFDataGetBytePtr(data.get())[5], 0);

  CFPtr<CFDateRef> date(CFDateCreate(nullptr, 123.5));
  CFPtr<CFDateRef> same(CFDateCreate(nullptr, 123.5));
  EXPECT_TRUE(CFEqual(date.get(), same.get()));
  EXPECT_EQ(CFDateGetAbsoluteTime(date.get()), 123.5);

  CFPtr<CFUUIDRef> uuid(CFUUIDCreateFromString(nullptr, CFSTR("c2f68ae0-444f-48d9-9d48-7cf8d84e0e99")));
  ASSERT_TRUE(uuid);
  CFPtr<CFStringRef> text(CFUUIDCreateString(nullptr, uuid.get()));
  EXPECT_EQ(cf::ToStdString(text.get()), "C2F68AE0-444F-48D9-9D48-7CF8D84E0E99");
  EXPECT_EQ(CFUUIDGetUUIDBytes(uuid.get()).byte0, 0xC2);
  CFUUIDRef constant = CFUUIDGetConstantUUIDWithBytes(nullptr, 0xC2, 0xF6, 0x8A, 0xE0, 0x44, 0x4F, 0x48, 0xD9, 0x9D,
                                                      0x48, 0x7C, 0xF8, 0xD8, 0x4E, 0x0E, 0x99);
  EXPECT_TRUE(CFEqual(uuid.get(), constant));
  // In order: empty, one digit short, a non-hex digit, and the right length of 36 with the hyphens
  // misplaced.
  for (const char* bad : {"", "C2F68AE0-444F-48D9-9D48-7CF8D84E0E9", "C2F68AE0-444F-48D9-9D48-7CF8D84E0E9G",
                          "C2F68AE0444F-48D9-9D48-7CF8D84E0E99-"}) {
    EXPECT_FALSE(CFPtr<CFUUIDRef>(CFUUIDCreateFromString(nullptr, Str(bad).get()))) << bad;
  }
  CFPtr<CFUUIDRef> r1(CFUUIDCreate(nullptr)), r2(CFUUIDCreate(nullptr));
  EXPECT_FALSE(CFEqual(r1.get(), r2.get()));
  EXPECT_EQ(cf::ToStdString(CFPtr<CFStringRef>(CFUUIDCreateString(nullptr, r1.get())).get()).size(), 36u);

  // The doubled slash must collapse, and the trailing one must not be doubled when a component is
  // appended.
  CFPtr<CFURLRef> dir(CFURLCreateWithFileSystemPath(nullptr, CFSTR("/tmp//bundles/"), kCFURLPOSIXPathStyle, true));
  CFPtr<CFURLRef> file(CFURLCreateCopyAppendingPathComponent(nullptr, dir.get(), CFSTR("a.plist"), false));
  EXPECT_EQ(cf::ToStdString(CFPtr<CFStringRef>(CFURLCopyFileSystemPath(file.get(), kCFURLPOSIXPathStyle)).get()),
            "/tmp/bundles/a.plist");
  EXPECT_EQ(cf::ToStdString(CFPtr<CFStringRef>(CFURLCopyLastPathComponent(file.get())).get()), "a.plist");
  char path[64];
  EXPECT_TRUE(CFURLGetFileSystemRepresentation(file.get(), true, reinterpret_cast<UInt8*>(path), sizeof path));
  EXPECT_STREQ(path, "/tmp/bundles/a.plist");
  // The path needs 20 characters plus the terminator, so five bytes must make the call fail.
  EXPECT_FALSE(CFURLGetFileSystemRepresentation(file.get(), true, reinterpret_cast<UInt8*>(path), 5));
}

TEST(CFError, CarriesDomainCodeAndDescription) {
  CFPtr<CFErrorRef> e(cf::CreateError(kCFErrorDomainPOSIX, 2, "No such file"));
  EXPECT_EQ(CFErrorGetCode(e.get()), 2);
  EXPECT_TRUE(CFEqual(CFErrorGetDomain(e.get()), kCFErrorDomainPOSIX));
  EXPECT_EQ(cf::ToStdString(CFPtr<CFStringRef>(CFErrorCopyDescription(e.get())).get()), "No such file");
}

TEST(FourCharCode, PrintableAndNumericForms) {
  // The first character lands in the highest byte: w is 0x77 and ? is 0x3F.
  EXPECT_EQ(FourCC("who?"), 0x77686F3Fu);
  EXPECT_EQ(FourCCString(FourCC("who?")), "'who?'");
  // 42 is the bytes 00 00 00 2A; the zeros are not printable, so the whole code is shown as eight
  // hex digits.
  EXPECT_EQ(FourCCString(42), "0x0000002A");
  EXPECT_EQ(FourCCString(0xFFFFFFFFu), "0xFFFFFFFF");
}

}  // namespace
