// The scoped lock holder and the settings-dictionary helpers.

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "ZelnarLock.h"
#include "ZelnarStore.h"
#include "cf/CoreFoundation.h"

namespace {

// The cast gives the null a mutex pointer type. The second half repeats the check with a pointer
// to const, so both ways of passing a pointer are covered.
TEST(LockWrapper, NullMutexReportsEinvalAndUnlocksNothing) {
  int error = 0;
  {
    lockWrapper holder(static_cast<pthread_mutex_t*>(nullptr), &error);
    EXPECT_EQ(error, EINVAL);
    EXPECT_FALSE(holder.isLocked());
  }
  const pthread_mutex_t* constNull = nullptr;
  // Cleared so that the EINVAL below can only come from the second holder.
  error = 0;
  { lockWrapper holder(constNull, &error); }
  EXPECT_EQ(error, EINVAL);
}

TEST(LockWrapper, LocksForItsScope) {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  // Starts at -1, so a 0 afterwards proves that the holder stored the lock call's result.
  int error = -1;
  {
    lockWrapper holder(mutex, &error);
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(holder.isLocked());
    // On a mutex that is not recursive, trylock answers EBUSY even to the thread that holds it, so
    // this thread can probe without blocking.
    EXPECT_EQ(pthread_mutex_trylock(&mutex), EBUSY);
  }
  // Success shows that the holder released the mutex at the end of its scope. The probe now owns
  // it and must unlock, or the next holder would wait on its own thread.
  ASSERT_EQ(pthread_mutex_trylock(&mutex), 0);
  pthread_mutex_unlock(&mutex);
  {
    const pthread_mutex_t& constRef = mutex;
    lockWrapper holder(constRef);
    EXPECT_EQ(pthread_mutex_trylock(&mutex), EBUSY);
  }
  pthread_mutex_destroy(&mutex);
}

TEST(LockWrapper, RecursiveHoldersNest) {
  pthread_mutex_t mutex;
  ASSERT_EQ(ZelnarInitRecursiveMutex(&mutex), 0);
  // The owner of a recursive mutex can take it again, so only another thread can tell whether it
  // is free. The join comes before the result is read, which keeps the shared flag free of a race.
  auto freeInAnotherThread = [&mutex] {
    bool free = false;
    std::thread t([&] {
      if (pthread_mutex_trylock(&mutex) == 0) {
        free = true;
        pthread_mutex_unlock(&mutex);
      }
    });
    t.join();
    return free;
  };
  {
    lockWrapper outer(&mutex);
    {
      int error = -1;
      lockWrapper inner(&mutex, &error);
      EXPECT_EQ(error, 0);
    }
    EXPECT_FALSE(freeInAnotherThread());  // the outer holder still has it
  }
  EXPECT_TRUE(freeInAnotherThread());
  pthread_mutex_destroy(&mutex);
}

TEST(LockWrapper, FailedLockIsNotReleased) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  // An error-checking mutex refuses a second lock by its owner with EDEADLK instead of blocking,
  // which gives the test a lock failure it can repeat.
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_t mutex;
  pthread_mutex_init(&mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  {
    lockWrapper outer(&mutex);
    int error = 0;
    {
      lockWrapper again(&mutex, &error);  // same thread: refused
      EXPECT_EQ(error, EDEADLK);
      EXPECT_FALSE(again.isLocked());
    }
    // The refused holder did not unlock the outer holder's lock.
    EXPECT_EQ(pthread_mutex_lock(&mutex), EDEADLK);
  }
  pthread_mutex_destroy(&mutex);
}

// A holder whose caller does not ask for the lock call's result never lets
// the region run without the lock: the plug-in stops with the reason.
TEST(LockWrapperDeathTest, AFailedLockWithNoOneToTellStopsThePlugIn) {
  // This style runs the test binary again for the dying child, so the child does not depend on
  // threads of the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
        pthread_mutex_t mutex;
        pthread_mutex_init(&mutex, &attributes);
        lockWrapper outer(&mutex);
        lockWrapper again(&mutex);  // refused: the same thread holds it
      },
      "");
}

SInt8 NumberAt(CFArrayRef array, CFIndex i) {
  SInt8 v = 0;
  CFNumberGetValue(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(array, i)), kCFNumberSInt8Type, &v);
  return v;
}

TEST(StoreHelpers, VersionInfoAndBool) {
  // Counted before the dictionary exists and compared after the inner scope has destroyed it, so
  // an array, number or key left behind by a helper shows up.
  const std::size_t before = cf::LiveObjectCount();
  {
    cf::CFPtr<CFMutableDictionaryRef> dict(
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    store_addVersionInfo(dict.get(), "Firmware", _ZelnarVersionInfo{1, 2, 3});
    auto* array = static_cast<CFArrayRef>(CFDictionaryGetValue(dict.get(), CFSTR("Firmware")));
    ASSERT_NE(array, nullptr);
    ASSERT_EQ(CFGetTypeID(array), CFArrayGetTypeID());
    ASSERT_EQ(CFArrayGetCount(array), 3);
    EXPECT_EQ(CFNumberGetType(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(array, 0))), kCFNumberSInt8Type);
    EXPECT_EQ(NumberAt(array, 0), 1);
    EXPECT_EQ(NumberAt(array, 1), 2);
    EXPECT_EQ(NumberAt(array, 2), 3);

    store_addVersionInfo(dict.get(), "Firmware", _ZelnarVersionInfo{4, 5, 6});  // replaces
    // The dictionary owns the array and drops its reference to the old one on replacement, so the
    // pointer must be fetched again.
    array = static_cast<CFArrayRef>(CFDictionaryGetValue(dict.get(), CFSTR("Firmware")));
    EXPECT_EQ(NumberAt(array, 0), 4);
    EXPECT_EQ(CFDictionaryGetCount(dict.get()), 1);

    store_addBool(dict.get(), "Enabled", true);
    EXPECT_EQ(CFDictionaryGetValue(dict.get(), CFSTR("Enabled")), kCFBooleanTrue);
    store_addBool(dict.get(), "Enabled", false);
    EXPECT_EQ(CFDictionaryGetValue(dict.get(), CFSTR("Enabled")), kCFBooleanFalse);

    store_addBool(nullptr, "Enabled", true);
    store_addBool(dict.get(), nullptr, true);
    store_addVersionInfo(nullptr, "Firmware", _ZelnarVersionInfo{1, 2, 3});
    // Two entries remain, Firmware and Enabled: the calls with a null dictionary or key added
    // nothing.
    EXPECT_EQ(CFDictionaryGetCount(dict.get()), 2);
  }
  EXPECT_EQ(cf::LiveObjectCount(), before);
}

}  // namespace
