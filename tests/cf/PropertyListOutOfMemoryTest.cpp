// An XML property list read while allocations fail: the reader answers no
// list instead of letting the failure unwind through the XML parser's C
// code (which ends the process). Every global operator new of this
// program can be made to fail after a number of allocations.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "cf/CoreFoundation.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Allocations left before operator new throws; negative: never.
thread_local long allocationsLeft = -1;

void* Allocate(std::size_t n) {
  if (allocationsLeft == 0) throw std::bad_alloc();
  if (allocationsLeft > 0) --allocationsLeft;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(PropertyListOutOfMemory, AReadWhoseAllocationsFailAnswersNoListAndEndsSoundly) {
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
      "<key>Name</key><string>Marivane</string><key>Rates</key><array><integer>44100</integer>"
      "<integer>48000</integer><real>96000.5</real></array><key>On</key><true/></dict></plist>";
  int failed = 0, read = 0;
#if defined(__SANITIZE_ADDRESS__)
  // A collection whose insertion fails for lack of memory may keep the
  // reference it took: what an allocation failure leaves behind is not
  // what this test looks at.
  __lsan::ScopedDisabler noLeakCheck;
#endif
  // Fail the n-th allocation of the read, for every n up to a read that
  // needs fewer.
  for (long n = 0; n < 400; ++n) {
    CFDataRef data = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                  static_cast<CFIndex>(text.size()));
    ASSERT_NE(data, nullptr);
    CFPropertyListRef list = nullptr;
    bool threw = false;
    allocationsLeft = n;
    try {
      list = CFPropertyListCreateWithData(kCFAllocatorDefault, data, kCFPropertyListImmutable, nullptr, nullptr);
    } catch (const std::bad_alloc&) {
      threw = true;  // outside the parser, where it may be reported so
    }
    allocationsLeft = -1;
    CFRelease(data);
    if (list == nullptr) {
      ++failed;
      continue;
    }
    // The read needed fewer allocations than n: it is whole.
    EXPECT_FALSE(threw);
    ++read;
    ASSERT_EQ(CFGetTypeID(list), CFDictionaryGetTypeID());
    EXPECT_EQ(CFDictionaryGetCount(static_cast<CFDictionaryRef>(list)), 3);
    CFRelease(list);
    break;
  }
  EXPECT_GT(failed, 0);
  EXPECT_EQ(read, 1);
}

}  // namespace
