// Arrays and dictionaries: ordering, lookup by value equality, ownership.
#include <vector>

#include "TestSupport.h"

using namespace cftest;

namespace {

// The type callbacks make the dictionary retain its keys and values and compare them by value. A
// capacity of 0 sets no limit. The caller owns the result and wraps it in a CFPtr.
CFMutableDictionaryRef NewDict() {
  return CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
}

TEST(CFDictionary, KeepsInsertionOrderAndFindsKeysByValue) {
  CFPtr<CFMutableDictionaryRef> d(NewDict());
  const char* names[] = {"zeta", "alpha", "mid", "beta"};
  // The Str and Int temporaries give up their references at the end of each round, so the entries
  // live on through the dictionary's own.
  for (int i = 0; i < 4; ++i) CFDictionarySetValue(d.get(), Str(names[i]).get(), Int(i).get());
  CFDictionarySetValue(d.get(), CFSTR("alpha"), Int(10).get());  // replaces in place
  CFDictionaryAddValue(d.get(), CFSTR("mid"), Int(99).get());    // present: ignored
  CFDictionaryReplaceValue(d.get(), CFSTR("absent"), Int(5).get());  // absent: ignored
  CFDictionaryRemoveValue(d.get(), Str("mid").get());
  // Four keys went in and only "mid" was removed: zeta is 0, alpha is 10 and beta is 3, in that
  // order. The assert also guards the vectors of three below.
  ASSERT_EQ(CFDictionaryGetCount(d.get()), 3);
  std::vector<const void*> keys(3), values(3);
  CFDictionaryGetKeysAndValues(d.get(), keys.data(), values.data());
  EXPECT_EQ(cf::ToStdString(static_cast<CFStringRef>(keys[0])), "zeta");
  EXPECT_EQ(cf::ToStdString(static_cast<CFStringRef>(keys[1])), "alpha");
  EXPECT_EQ(cf::ToStdString(static_cast<CFStringRef>(keys[2])), "beta");
  EXPECT_TRUE(CFEqual(values[1], Int(10).get()));
  // Lookups after a removal still find every key (the index follows).
  EXPECT_TRUE(CFEqual(CFDictionaryGetValue(d.get(), Str("beta").get()), Int(3).get()));
  EXPECT_FALSE(CFDictionaryContainsKey(d.get(), CFSTR("mid")));
  // This is the value of zeta, found through a new number object, so values too are compared by
  // content.
  EXPECT_TRUE(CFDictionaryContainsValue(d.get(), Int(0).get()));
  const void* found = nullptr;
  EXPECT_TRUE(CFDictionaryGetValueIfPresent(d.get(), CFSTR("zeta"), &found));
  EXPECT_FALSE(CFDictionaryGetValueIfPresent(d.get(), CFSTR("nope"), &found));

  // A mutable key changed after insertion does not corrupt the table.
  CFPtr<CFMutableStringRef> key(CFStringCreateMutableCopy(nullptr, 0, CFSTR("moving")));
  CFDictionarySetValue(d.get(), key.get(), kCFBooleanTrue);
  CFStringAppend(key.get(), CFSTR("-changed"));
  // The entry still answers to the text the key had when it was inserted, so the dictionary must
  // not depend on the caller's string staying as it was.
  EXPECT_EQ(CFDictionaryGetValue(d.get(), CFSTR("moving")), kCFBooleanTrue);

  int visited = 0;
  // A lambda without captures converts to the plain C function pointer needed here, so the counter
  // has to travel through the context argument.
  CFDictionaryApplyFunction(
      d.get(), [](const void*, const void*, void* context) { ++*static_cast<int*>(context); }, &visited);
  EXPECT_EQ(visited, 4);

  // Equality ignores order.
  CFPtr<CFMutableDictionaryRef> e(NewDict());
  CFDictionarySetValue(e.get(), CFSTR("moving"), kCFBooleanTrue);
  // The other dictionary holds the integer 3 under this key. The comparison below still succeeds
  // because numbers are equal by value, whatever their type.
  CFDictionarySetValue(e.get(), CFSTR("beta"), Real(3.0).get());
  CFDictionarySetValue(e.get(), CFSTR("alpha"), Int(10).get());
  CFDictionarySetValue(e.get(), CFSTR("zeta"), Int(0).get());
  EXPECT_TRUE(CFEqual(d.get(), e.get()));
  CFDictionaryRemoveAllValues(e.get());
  EXPECT_EQ(CFDictionaryGetCount(e.get()), 0);
  EXPECT_FALSE(CFEqual(d.get(), e.get()));
}

TEST(CFArray, EditsAndSearches) {
  CFPtr<CFMutableArrayRef> a(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  for (int i = 0; i < 5; ++i) CFArrayAppendValue(a.get(), Int(i).get());
  // Traced through the edits: 0 1 2 3 4 becomes first 0 1 2 3 4, then first 0 1 3 4, then first
  // zero 1 3 4, and after the exchange zero first 1 3 4.
  CFArrayInsertValueAtIndex(a.get(), 0, CFSTR("first"));
  CFArrayRemoveValueAtIndex(a.get(), 3);  // removes 2
  CFArraySetValueAtIndex(a.get(), 1, CFSTR("zero"));
  CFArrayExchangeValuesAtIndices(a.get(), 0, 1);
  ASSERT_EQ(CFArrayGetCount(a.get()), 5);
  // Compares pointers, not text: the array has to hold the very object it was given, and CFSTR has
  // to yield one object for equal literals.
  EXPECT_EQ(CFArrayGetValueAtIndex(a.get(), 0), CFSTR("zero"));
  EXPECT_EQ(CFArrayGetValueAtIndex(a.get(), 1), CFSTR("first"));
  // The index one past the end and a negative index both answer null.
  EXPECT_EQ(CFArrayGetValueAtIndex(a.get(), 5), nullptr);
  EXPECT_EQ(CFArrayGetValueAtIndex(a.get(), -1), nullptr);
  const CFRange all = CFRangeMake(0, CFArrayGetCount(a.get()));
  // The integer 4 sits at index 4 and is matched by a real of the same value.
  EXPECT_EQ(CFArrayGetFirstIndexOfValue(a.get(), all, Real(4.0).get()), 4);
  EXPECT_FALSE(CFArrayContainsValue(a.get(), all, Int(2).get()));
  // The value 1 is in the array, but a range of 99 reaches past its 5 elements, so the search
  // finds nothing, not even in the valid part.
  EXPECT_FALSE(CFArrayContainsValue(a.get(), CFRangeMake(0, 99), Int(1).get()));  // bad range: nothing
  CFPtr<CFArrayRef> copy(CFArrayCreateCopy(nullptr, a.get()));
  CFPtr<CFMutableArrayRef> twice(CFArrayCreateMutableCopy(nullptr, 0, copy.get()));
  // Source and target are the same array, so its storage may grow while it is being read. The
  // range covers the 5 elements present at the start, which gives 10.
  CFArrayAppendArray(twice.get(), twice.get(), CFRangeMake(0, 5));  // appending itself is safe
  EXPECT_EQ(CFArrayGetCount(twice.get()), 10);
  EXPECT_TRUE(CFEqual(copy.get(), a.get()));
  CFArrayRemoveAllValues(a.get());
  // Emptying the original must not reach the copy, which still holds its 5 elements.
  EXPECT_FALSE(CFEqual(copy.get(), a.get()));
  // An immutable array ignores edits.
  CFArrayAppendValue(const_cast<CFMutableArrayRef>(copy.get()), CFSTR("x"));
  EXPECT_EQ(CFArrayGetCount(copy.get()), 5);
}

TEST(CFCollections, CopiesAndReleaseLeaveNothingAlive) {
  const std::size_t before = cf::LiveObjectCount();
  {
    CFPtr<CFMutableDictionaryRef> root(NewDict());
    for (int unit = 0; unit < 3; ++unit) {
      // Released at the end of each round. From then on the only owner is root, which took its own
      // reference.
      CFPtr<CFMutableDictionaryRef> settings(NewDict());
      CFDictionarySetValue(settings.get(), CFSTR("Gain"), Real(unit * 1.5).get());
      CFDictionarySetValue(settings.get(), CFSTR("Name"), Str("Unit " + std::to_string(unit)).get());
      CFPtr<CFMutableArrayRef> channels(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
      for (int c = 0; c < 4; ++c) CFArrayAppendValue(channels.get(), Int(c).get());
      CFDictionarySetValue(settings.get(), CFSTR("Channels"), channels.get());
      const UInt8 blob[] = {1, 2, 3};
      // The CFPtr drops the creation reference at the end of the statement. Passing the result of
      // CFDataCreate directly would leave one reference too many and upset the final count.
      CFDictionarySetValue(settings.get(), CFSTR("Blob"), CFPtr<CFDataRef>(CFDataCreate(nullptr, blob, 3)).get());
      CFDictionarySetValue(root.get(), Str("unit" + std::to_string(unit)).get(), settings.get());
    }
    // Shows that the counter does move, without which the equal counts at the end would prove
    // nothing.
    EXPECT_GT(cf::LiveObjectCount(), before);
    CFPtr<CFDictionaryRef> shallow(CFDictionaryCreateCopy(nullptr, root.get()));
    CFPtr<CFMutableDictionaryRef> mutableShallow(CFDictionaryCreateMutableCopy(nullptr, 0, root.get()));
    // Containers and leaves are asked to be mutable because a nested dictionary is edited below.
    // An immutable copy would ignore that edit.
    CFPtr<CFTypeRef> deep(CFPropertyListCreateDeepCopy(nullptr, root.get(), kCFPropertyListMutableContainersAndLeaves));
    CFPtr<CFTypeRef> frozen(CFPropertyListCreateDeepCopy(nullptr, root.get(), kCFPropertyListImmutable));
    EXPECT_TRUE(CFEqual(shallow.get(), root.get()));
    EXPECT_TRUE(CFEqual(deep.get(), root.get()));
    EXPECT_TRUE(CFEqual(frozen.get(), root.get()));
    // The deep copy is independent: changing it leaves the original alone.
    auto unit0 = static_cast<CFMutableDictionaryRef>(
        const_cast<void*>(CFDictionaryGetValue(static_cast<CFDictionaryRef>(deep.get()), CFSTR("unit0"))));
    // Gain was 0 * 1.5 = 0 for this unit, so setting it to 7 makes the two trees differ.
    CFDictionarySetValue(unit0, CFSTR("Gain"), Int(7).get());
    EXPECT_FALSE(CFEqual(deep.get(), root.get()));
    // The shallow copy shares its children.
    EXPECT_EQ(CFDictionaryGetValue(shallow.get(), CFSTR("unit1")), CFDictionaryGetValue(root.get(), CFSTR("unit1")));
  }
  // The CFPtrs of the inner scope are gone by now, so the count returns to the baseline only if
  // the copies and their nested children were released too.
  EXPECT_EQ(cf::LiveObjectCount(), before);
}

}  // namespace
