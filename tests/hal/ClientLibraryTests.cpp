// The client library on its own, over a test transport: no transport,
// listener matching with wildcards, procs, queues and transport swaps.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>

#include "dispatch/Clock.h"
#include "dispatch/RunLoop.h"
#include "dispatch/dispatch.h"
#include "hal/AudioHardware.h"
#include "hal/ClientTransport.h"

namespace {

AudioObjectPropertyAddress Addr(const char (&selector)[5], AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
                                AudioObjectPropertyElement element = 0) {
  return {FourCC(selector), scope, element};
}

// Answers every call with a fixed status and lets the test send notices.
class FakeTransport : public hal::ClientTransport {
 public:
  Boolean hasProperty(AudioObjectID, const AudioObjectPropertyAddress&) override { return true; }
  OSStatus isPropertySettable(AudioObjectID, const AudioObjectPropertyAddress&, Boolean* out) override {
    *out = 1;
    return 0;
  }
  OSStatus getPropertyDataSize(AudioObjectID, const AudioObjectPropertyAddress&, UInt32, const void*,
                               UInt32* out) override {
    *out = 4;
    return 0;
  }
  OSStatus getPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, UInt32, const void*, UInt32* size,
                           void* out) override {
    UInt32 v = 42;
    std::memcpy(out, &v, 4);
    *size = 4;
    return 0;
  }
  OSStatus setPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, UInt32, const void*, UInt32,
                           const void*) override {
    return 0;
  }
  OSStatus getCurrentTime(AudioObjectID, AudioTimeStamp*) override { return 0; }
  void setChangeSink(ChangeSink sink) override {
    std::lock_guard lock(mutex);
    this->sink = std::move(sink);
  }
  void startListening(AudioObjectID o, const AudioObjectPropertyAddress& a) override {
    std::lock_guard lock(mutex);
    ++listening[{o, a.mSelector}];
  }
  void stopListening(AudioObjectID o, const AudioObjectPropertyAddress& a) override {
    std::lock_guard lock(mutex);
    --listening[{o, a.mSelector}];
  }
  void send(AudioObjectID object, std::vector<AudioObjectPropertyAddress> addresses) {
    ChangeSink s;
    {
      std::lock_guard lock(mutex);
      s = sink;
    }
    if (s) s(object, static_cast<UInt32>(addresses.size()), addresses.data());
  }
  int listeners(AudioObjectID o, AudioObjectPropertySelector s) {
    std::lock_guard lock(mutex);
    return listening[{o, s}];
  }

  std::mutex mutex;
  ChangeSink sink;
  std::map<std::pair<AudioObjectID, UInt32>, int> listening;
};

class ClientLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatch::UseManualClock();
    queue = dispatch_queue_create("client", DISPATCH_QUEUE_SERIAL);
    fake = std::make_shared<FakeTransport>();
    hal::SetClientTransport(fake);
  }
  void TearDown() override {
    hal::SetClientTransport(nullptr);
    dispatch::WaitUntilQuiet();
    dispatch_release(queue);
  }
  dispatch_queue_t queue = nullptr;
  std::shared_ptr<FakeTransport> fake;
};

}  // namespace

TEST(ClientLibraryWithoutTransport, CallsAnswerNotRunning) {
  hal::SetClientTransport(nullptr);
  auto a = Addr("clas");
  UInt32 v = 0, size = 4;
  Boolean b = 0;
  EXPECT_FALSE(AudioObjectHasProperty(1, &a));
  EXPECT_EQ(AudioObjectIsPropertySettable(1, &a, &b), kAudioHardwareNotRunningError);
  EXPECT_EQ(AudioObjectGetPropertyDataSize(1, &a, 0, nullptr, &size), kAudioHardwareNotRunningError);
  EXPECT_EQ(AudioObjectGetPropertyData(1, &a, 0, nullptr, &size, &v), kAudioHardwareNotRunningError);
  EXPECT_EQ(AudioObjectSetPropertyData(1, &a, 0, nullptr, 4, &v), kAudioHardwareNotRunningError);
  EXPECT_EQ(AudioObjectAddPropertyListenerBlock(1, &a, nullptr, [](UInt32, const AudioObjectPropertyAddress*) {}),
            kAudioHardwareNotRunningError);
  AudioTimeStamp t{};
  EXPECT_EQ(AudioDeviceGetCurrentTime(2, &t), kAudioHardwareNotRunningError);
  EXPECT_EQ(hal::CurrentClientTransport(), nullptr);
}

TEST_F(ClientLibraryTest, ListenersMatchWithWildcardsAndGetOnlyTheirAddresses) {
  const UInt32 wildSel = kAudioObjectPropertySelectorWildcard, wildScope = kAudioObjectPropertyScopeWildcard,
               wildElem = kAudioObjectPropertyElementWildcard;
  struct Row {
    const char* what;
    AudioObjectPropertyAddress listen;
    std::vector<AudioObjectPropertyAddress> sent;
    std::size_t expectedMatches;  // 0: the block does not run
  };
  const std::vector<Row> rows = {
      {"exact", Addr("nsrt"), {Addr("nsrt")}, 1},
      {"other selector", Addr("nsrt"), {Addr("lnam")}, 0},
      {"other scope", Addr("nsrt", kAudioObjectPropertyScopeInput), {Addr("nsrt", kAudioObjectPropertyScopeOutput)}, 0},
      {"other element", Addr("nsrt", kAudioObjectPropertyScopeGlobal, 1), {Addr("nsrt", kAudioObjectPropertyScopeGlobal, 2)}, 0},
      {"selector wildcard", {wildSel, kAudioObjectPropertyScopeGlobal, 0}, {Addr("nsrt"), Addr("lnam"), Addr("lnam", kAudioObjectPropertyScopeInput)}, 2},
      {"scope wildcard", {FourCC("phan"), wildScope, 3}, {Addr("phan", kAudioObjectPropertyScopeInput, 3), Addr("phan", kAudioObjectPropertyScopeOutput, 3), Addr("phan", kAudioObjectPropertyScopeInput, 4)}, 2},
      {"element wildcard", {FourCC("phan"), kAudioObjectPropertyScopeInput, wildElem}, {Addr("phan", kAudioObjectPropertyScopeInput, 3), Addr("phan", kAudioObjectPropertyScopeInput, 9)}, 2},
      {"all wildcards", {wildSel, wildScope, wildElem}, {Addr("a1b2"), Addr("c3d4", kAudioObjectPropertyScopeOutput, 7)}, 2},
      {"wildcard in the notice", Addr("nsrt", kAudioObjectPropertyScopeInput, 5), {{FourCC("nsrt"), wildScope, wildElem}}, 1},
  };
  for (auto& row : rows) {
    std::atomic<int> runs{0};
    std::vector<AudioObjectPropertyAddress> got;
    AudioObjectPropertyListenerBlock block = [&](UInt32 n, const AudioObjectPropertyAddress* a) {
      got.assign(a, a + n);
      ++runs;
    };
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(7, &row.listen, queue, block), 0) << row.what;
    fake->send(7, row.sent);
    fake->send(8, row.sent);  // another object never matches
    ASSERT_TRUE(dispatch::WaitUntilQuiet());
    EXPECT_EQ(runs.load(), row.expectedMatches ? 1 : 0) << row.what;
    if (row.expectedMatches) {
      EXPECT_EQ(got.size(), row.expectedMatches) << row.what;
    }
    ASSERT_EQ(AudioObjectRemovePropertyListenerBlock(7, &row.listen, queue, block), 0) << row.what;
  }
}

TEST_F(ClientLibraryTest, RegistrationsAreKeptPerObjectAddressQueueAndIdentity) {
  std::atomic<int> a{0}, b{0};
  AudioObjectPropertyListenerBlock blockA = [&](UInt32, const AudioObjectPropertyAddress*) { ++a; };
  AudioObjectPropertyListenerBlock blockB = [&](UInt32, const AudioObjectPropertyAddress*) { ++b; };
  auto addr = Addr("nsrt");
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(7, &addr, queue, blockA), 0);
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(7, &addr, queue, blockA), 0);  // the same registration again
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(7, &addr, queue, blockB), 0);
  EXPECT_EQ(fake->listeners(7, FourCC("nsrt")), 2);
  fake->send(7, {addr});
  ASSERT_TRUE(dispatch::WaitUntilQuiet());
  EXPECT_EQ(a.load(), 1);
  EXPECT_EQ(b.load(), 1);
  // Removal needs the same queue; then only B remains.
  EXPECT_NE(AudioObjectRemovePropertyListenerBlock(7, &addr, nullptr, blockA), 0);
  ASSERT_EQ(AudioObjectRemovePropertyListenerBlock(7, &addr, queue, blockA), 0);
  EXPECT_EQ(fake->listeners(7, FourCC("nsrt")), 1);
  fake->send(7, {addr});
  ASSERT_TRUE(dispatch::WaitUntilQuiet());
  EXPECT_EQ(a.load(), 1);
  EXPECT_EQ(b.load(), 2);
  ASSERT_EQ(AudioObjectRemovePropertyListenerBlock(7, &addr, queue, blockB), 0);
  EXPECT_EQ(fake->listeners(7, FourCC("nsrt")), 0);
  // Bad input.
  EXPECT_EQ(AudioObjectAddPropertyListenerBlock(7, nullptr, queue, blockA), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(AudioObjectAddPropertyListenerBlock(7, &addr, queue, AudioObjectPropertyListenerBlock()),
            kAudioHardwareIllegalOperationError);
}

namespace {
struct ProcRecord {
  std::atomic<int> runs{0};
  AudioObjectID object = 0;
};
OSStatus Proc(AudioObjectID object, UInt32, const AudioObjectPropertyAddress*, void* data) {
  auto* r = static_cast<ProcRecord*>(data);
  r->object = object;
  ++r->runs;
  return 0;
}
}  // namespace

TEST_F(ClientLibraryTest, ProcListenersRunOnTheMainQueueAndAreRemovedByProcAndData) {
  ProcRecord one, two;
  auto addr = Addr("lnam");
  ASSERT_EQ(AudioObjectAddPropertyListener(9, &addr, Proc, &one), 0);
  ASSERT_EQ(AudioObjectAddPropertyListener(9, &addr, Proc, &two), 0);
  fake->send(9, {addr});
  EXPECT_TRUE(dispatch::RunMainLoopUntil([&] { return one.runs == 1 && two.runs == 1; }));
  EXPECT_EQ(one.object, 9u);
  ASSERT_EQ(AudioObjectRemovePropertyListener(9, &addr, Proc, &one), 0);
  fake->send(9, {addr});
  EXPECT_TRUE(dispatch::RunMainLoopUntil([&] { return two.runs == 2; }));
  EXPECT_EQ(one.runs.load(), 1);
  ASSERT_EQ(AudioObjectRemovePropertyListener(9, &addr, Proc, &two), 0);
}

TEST_F(ClientLibraryTest, ListenersMoveToANewTransport) {
  std::atomic<int> runs{0};
  auto addr = Addr("nsrt");
  AudioObjectPropertyListenerBlock block = [&](UInt32, const AudioObjectPropertyAddress*) { ++runs; };
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(7, &addr, queue, block), 0);
  auto next = std::make_shared<FakeTransport>();
  hal::SetClientTransport(next);
  EXPECT_EQ(next->listeners(7, FourCC("nsrt")), 1);
  EXPECT_EQ(fake->listeners(7, FourCC("nsrt")), 0);
  fake->send(7, {addr});  // the old transport is no longer heard
  next->send(7, {addr});
  ASSERT_TRUE(dispatch::WaitUntilQuiet());
  EXPECT_EQ(runs.load(), 1);
  UInt32 v = 0, size = 4;
  EXPECT_EQ(AudioObjectGetPropertyData(7, &addr, 0, nullptr, &size, &v), 0);
  EXPECT_EQ(v, 42u);
  ASSERT_EQ(AudioObjectRemovePropertyListenerBlock(7, &addr, queue, block), 0);
  EXPECT_EQ(next->listeners(7, FourCC("nsrt")), 0);
}
