// The client library on its own, over a test transport: no transport,
// listener matching with wildcards, procs, queues and transport swaps.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/Clock.h"
#include "dispatch/RunLoop.h"
#include "dispatch/dispatch.h"
#include "hal/AudioHardware.h"
#include "hal/ClientTransport.h"

namespace {

// Drives the audio property calls and checks both what they answer and which listeners run. A call
// goes through the client library to the transport installed with SetClientTransport, here a fake
// that counts the listening requests it gets. Notices travel the other way: send() hands addresses
// to the change sink, the library matches them against its registrations, and the matching blocks
// or procs run later on their dispatch queue. Delivery is asynchronous, so a test waits for the
// queues, or runs the main loop, before it reads results. Blocks capture test locals by reference,
// so they are removed before those locals go away.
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
  // Writes four bytes whatever *size holds on entry, so the caller's buffer must have room for a
  // UInt32. This agrees with the size of 4 that getPropertyDataSize answers.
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
  // Answers success without touching the time stamp.
  OSStatus getCurrentTime(AudioObjectID, AudioTimeStamp*) override { return 0; }
  void setChangeSink(ChangeSink sink) override {
    std::lock_guard lock(mutex);
    this->sink = std::move(sink);
  }
  void startListening(AudioObjectID o, const AudioObjectPropertyAddress& a) override {
    std::lock_guard lock(mutex);
    // The key leaves out scope and element, so registrations for one selector in different scopes
    // add up in one count.
    ++listening[{o, a.mSelector}];
  }
  void stopListening(AudioObjectID o, const AudioObjectPropertyAddress& a) override {
    std::lock_guard lock(mutex);
    // Nothing stops the count at zero: a stop without a matching start leaves -1, which a test
    // comparing with 0 would notice.
    --listening[{o, a.mSelector}];
  }
  // Plays the server's part: delivers one notice carrying the given addresses, or does nothing
  // when no sink is set. The address pointer refers to this call's own vector, so it is valid only
  // until send() returns.
  void send(AudioObjectID object, std::vector<AudioObjectPropertyAddress> addresses) {
    ChangeSink s;
    {
      std::lock_guard lock(mutex);
      // The sink is copied under the lock and called after it is released. The mutex is not
      // recursive, so a sink that led back into startListening or stopListening would otherwise
      // deadlock.
      s = sink;
    }
    if (s) s(object, static_cast<UInt32>(addresses.size()), addresses.data());
  }
  int listeners(AudioObjectID o, AudioObjectPropertySelector s) {
    std::lock_guard lock(mutex);
    // An unknown key is inserted with a count of 0, so asking about something never listened to
    // reads as no listeners.
    return listening[{o, s}];
  }

  // Guards sink and listening.
  std::mutex mutex;
  ChangeSink sink;
  // Starts minus stops, by object and selector.
  std::map<std::pair<AudioObjectID, UInt32>, int> listening;
};

// Gives each test a fresh fake transport and a serial queue of its own. The serial queue runs one
// block at a time, so blocks on it can share test locals without a lock.
class ClientLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatch::UseManualClock();
    queue = dispatch_queue_create("client", DISPATCH_QUEUE_SERIAL);
    fake = std::make_shared<FakeTransport>();
    hal::SetClientTransport(fake);
  }
  void TearDown() override {
    // The order matters: taking the transport away first ends new notices, the wait lets blocks
    // already queued finish, and only then is the queue they run on released.
    hal::SetClientTransport(nullptr);
    dispatch::WaitUntilQuiet();
    dispatch_release(queue);
  }
  dispatch_queue_t queue = nullptr;
  std::shared_ptr<FakeTransport> fake;
};

}  // namespace

// Uses no fixture, because the fixture would install a transport. The arguments are well formed,
// so the status tells of the absent transport and not of bad input.
TEST(ClientLibraryWithoutTransport, CallsAnswerNotRunning) {
  hal::SetClientTransport(nullptr);
  auto a = Addr("clas");
  UInt32 v = 0, size = 4;
  Boolean b = 0;
  // This call returns a Boolean and has no way to give a status, so not running shows as false.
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
  // One registration and one notice. expectedMatches counts the addresses handed to the block, not
  // its runs: in the "selector wildcard" row three addresses are sent, the one in input scope
  // fails against the global scope, and a single run gets the other 2.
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
    // Copies the addresses out so that they can be checked after the block has returned.
    AudioObjectPropertyListenerBlock block = [&](UInt32 n, const AudioObjectPropertyAddress* a) {
      got.assign(a, a + n);
      ++runs;
    };
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(7, &row.listen, queue, block), 0) << row.what;
    fake->send(7, row.sent);
    fake->send(8, row.sent);  // another object never matches
    ASSERT_TRUE(dispatch::WaitUntilQuiet());
    // However many addresses match, the block runs once per notice, so the count is 1 or 0 and
    // never expectedMatches itself.
    EXPECT_EQ(runs.load(), row.expectedMatches ? 1 : 0) << row.what;
    if (row.expectedMatches) {
      EXPECT_EQ(got.size(), row.expectedMatches) << row.what;
    }
    // Removed within the loop because the block refers to runs and got, which end with this
    // iteration, and so that the next row starts with no listener.
    ASSERT_EQ(AudioObjectRemovePropertyListenerBlock(7, &row.listen, queue, block), 0) << row.what;
  }
}

// A registration is identified by object, address, queue and block together. Adding the same one
// twice succeeds but leaves a single registration, which one removal ends.
TEST_F(ClientLibraryTest, RegistrationsAreKeptPerObjectAddressQueueAndIdentity) {
  std::atomic<int> a{0}, b{0};
  AudioObjectPropertyListenerBlock blockA = [&](UInt32, const AudioObjectPropertyAddress*) { ++a; };
  AudioObjectPropertyListenerBlock blockB = [&](UInt32, const AudioObjectPropertyAddress*) { ++b; };
  auto addr = Addr("nsrt");
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(7, &addr, queue, blockA), 0);
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(7, &addr, queue, blockA), 0);  // the same registration again
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(7, &addr, queue, blockB), 0);
  // Three adds give 2: the repeated blockA is not passed on, while blockB counts separately
  // although its address is the same.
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
  // A default-constructed block has nothing to call and is refused when it is added, not when a
  // notice arrives.
  EXPECT_EQ(AudioObjectAddPropertyListenerBlock(7, &addr, queue, AudioObjectPropertyListenerBlock()),
            kAudioHardwareIllegalOperationError);
}

namespace {
// What Proc saw, passed to it through the listener's data pointer. It must outlive the
// registration.
struct ProcRecord {
  std::atomic<int> runs{0};
  AudioObjectID object = 0;
};
OSStatus Proc(AudioObjectID object, UInt32, const AudioObjectPropertyAddress*, void* data) {
  auto* r = static_cast<ProcRecord*>(data);
  // Stored before the atomic count goes up, so a reader that sees the new count sees this object
  // too.
  r->object = object;
  ++r->runs;
  return 0;
}
}  // namespace

// The same Proc is added with two data pointers, which makes two registrations; removing one must
// leave the other.
TEST_F(ClientLibraryTest, ProcListenersRunOnTheMainQueueAndAreRemovedByProcAndData) {
  ProcRecord one, two;
  auto addr = Addr("lnam");
  ASSERT_EQ(AudioObjectAddPropertyListener(9, &addr, Proc, &one), 0);
  ASSERT_EQ(AudioObjectAddPropertyListener(9, &addr, Proc, &two), 0);
  fake->send(9, {addr});
  // Procs are delivered on the main queue, so this thread has to run the main loop itself for them
  // to be called.
  EXPECT_TRUE(dispatch::RunMainLoopUntil([&] { return one.runs == 1 && two.runs == 1; }));
  EXPECT_EQ(one.object, 9u);
  ASSERT_EQ(AudioObjectRemovePropertyListener(9, &addr, Proc, &one), 0);
  fake->send(9, {addr});
  // Waiting for the second run of two shows that the notice was delivered, which gives the
  // unchanged count of one its meaning.
  EXPECT_TRUE(dispatch::RunMainLoopUntil([&] { return two.runs == 2; }));
  EXPECT_EQ(one.runs.load(), 1);
  ASSERT_EQ(AudioObjectRemovePropertyListener(9, &addr, Proc, &two), 0);
}

// The registration is made once, on the first transport. On the swap the library has to start
// listening on the new transport and stop on the old one, without the client adding its block
// again.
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
  // Two notices were sent but one run is expected: the one through next.
  EXPECT_EQ(runs.load(), 1);
  UInt32 v = 0, size = 4;
  EXPECT_EQ(AudioObjectGetPropertyData(7, &addr, 0, nullptr, &size, &v), 0);
  EXPECT_EQ(v, 42u);
  ASSERT_EQ(AudioObjectRemovePropertyListenerBlock(7, &addr, queue, block), 0);
  // The removal has to reach the transport in place now, not the one the listener was first added
  // on.
  EXPECT_EQ(next->listeners(7, FourCC("nsrt")), 0);
}

namespace {
// What a listener was told: which one, and the addresses it got.
struct HeardNotice {
  // Index in the test's vector of listeners, which is also the order in which they were added.
  int listener;
  std::vector<AudioObjectPropertyAddress> addresses;
};
// Order counts: the same addresses in another order are not equal. The sizes are compared first
// because this form of std::equal reads as many elements from b as a has.
bool SameAddresses(const std::vector<AudioObjectPropertyAddress>& a, const std::vector<AudioObjectPropertyAddress>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.mSelector == y.mSelector && x.mScope == y.mScope && x.mElement == y.mElement;
         });
}
}  // namespace

// Many listeners over a few objects, selectors, scopes and elements, some
// of them wildcards, on two queues, with some removed again: every notice
// reaches exactly the listeners a field-by-field comparison picks, each
// once, with the addresses it matched in the notice's order, and the
// listeners of one queue run in the order they were added.
TEST_F(ClientLibraryTest, ANoticeReachesExactlyItsListenersInTheOrderTheyWereAdded) {
  const UInt32 wildSel = kAudioObjectPropertySelectorWildcard, wildScope = kAudioObjectPropertyScopeWildcard,
               wildElem = kAudioObjectPropertyElementWildcard;
  const AudioObjectID objects[] = {7, 8};
  const UInt32 selectors[] = {FourCC("vol "), FourCC("mute"), FourCC("phan"), wildSel};
  const UInt32 scopes[] = {kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyScopeInput, wildScope};
  const UInt32 elements[] = {0, 3, wildElem};
  dispatch_queue_t other = dispatch_queue_create("client-other", DISPATCH_QUEUE_SERIAL);
  const dispatch_queue_t queues[] = {queue, other};

  // Keeps what a later removal must pass again. live turns false once the listener is removed, so
  // that the expected result leaves it out.
  struct Listener {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    dispatch_queue_t queue;
    AudioObjectPropertyListenerBlock block;
    bool live = true;
  };
  std::mutex heardMutex;
  // Kept per queue because order is promised only within one queue. The two queues may run at the
  // same time, hence the mutex around the shared map.
  std::map<dispatch_queue_t, std::vector<HeardNotice>> heard;
  std::vector<Listener> listeners;
  // Every combination, twice over (two blocks of one address on one queue
  // are two listeners), in an order that mixes the queues and selectors.
  for (int copy = 0; copy < 2; ++copy)
    for (UInt32 element : elements)
      for (UInt32 scope : scopes)
        for (UInt32 selector : selectors)
          for (AudioObjectID object : objects) {
            // 2 objects, 4 selectors, 3 scopes and 3 elements give 72 combinations, so the two
            // copies make 144 listeners, numbered 0 to 143.
            const int index = static_cast<int>(listeners.size());
            // Switches queue after every three listeners: 0 to 2 go on the first, 3 to 5 on the
            // other. The second copy is 72 places later, an even 24 groups of three, so it lands
            // on the same queue as the first: listeners 1 and 73 share address and queue and
            // differ only in their block.
            dispatch_queue_t q = queues[(index / 3) % 2];
            AudioObjectPropertyListenerBlock block = [&heardMutex, &heard, q, index](
                                                         UInt32 n, const AudioObjectPropertyAddress* a) {
              std::lock_guard lock(heardMutex);
              heard[q].push_back({index, std::vector<AudioObjectPropertyAddress>(a, a + n)});
            };
            listeners.push_back({object, {selector, scope, element}, q, block});
            ASSERT_EQ(AudioObjectAddPropertyListenerBlock(object, &listeners.back().address, q, block), 0);
          }
  // Takes out 0, 5, 10 and so on up to 140, 29 in all. Copies are 72 apart, which is no multiple
  // of five, so at least one of each pair stays.
  for (std::size_t i = 0; i < listeners.size(); i += 5) {
    auto& l = listeners[i];
    ASSERT_EQ(AudioObjectRemovePropertyListenerBlock(l.object, &l.address, l.queue, l.block), 0);
    l.live = false;
  }

  // A wildcard counts on either side: a listener for input scope matches a notice with the
  // wildcard scope, and the other way round.
  auto field = [](UInt32 x, UInt32 y, UInt32 wildcard) { return x == y || x == wildcard || y == wildcard; };
  auto matches = [&](const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b) {
    return field(a.mSelector, b.mSelector, wildSel) && field(a.mScope, b.mScope, wildScope) &&
           field(a.mElement, b.mElement, wildElem);
  };
  // 36 notices of one address, wildcards included, followed by two of several addresses.
  std::vector<std::vector<AudioObjectPropertyAddress>> notices;
  for (UInt32 selector : selectors)
    for (UInt32 scope : scopes)
      for (UInt32 element : elements) notices.push_back({{selector, scope, element}});
  // A listener for "phan" in any scope with element 3 should get the first and fourth address, in
  // that order and in one run. "zzzz" is a selector that only wildcard listeners match.
  notices.push_back({Addr("phan", kAudioObjectPropertyScopeInput, 3), Addr("vol "), Addr("mute"),
                     Addr("phan", kAudioObjectPropertyScopeOutput, 3), Addr("zzzz")});
  // Both addresses match a listener for "mute", input, 3, which must still run once; one for
  // "phan", input, 3 gets only the second.
  notices.push_back({Addr("mute", kAudioObjectPropertyScopeInput, 3), {wildSel, kAudioObjectPropertyScopeInput, 3}});

  // Nothing is registered on object 9, so its expected lists stay empty even for wildcard notices.
  for (AudioObjectID object : {AudioObjectID{7}, AudioObjectID{8}, AudioObjectID{9}}) {
    for (const auto& notice : notices) {
      {
        // The lock ends before the send: the blocks take the same mutex, and holding it across the
        // wait would keep them from finishing.
        std::lock_guard lock(heardMutex);
        heard.clear();
      }
      fake->send(object, notice);
      ASSERT_TRUE(dispatch::WaitUntilQuiet());
      std::map<dispatch_queue_t, std::vector<HeardNotice>> expected;
      // A plain walk over all listeners, independent of how the library finds its matches. Going
      // by index puts the expected runs in the order of adding.
      for (std::size_t i = 0; i < listeners.size(); ++i) {
        const auto& l = listeners[i];
        if (!l.live || l.object != object) continue;
        std::vector<AudioObjectPropertyAddress> matched;
        for (const auto& a : notice)
          if (matches(l.address, a)) matched.push_back(a);
        if (!matched.empty()) expected[l.queue].push_back({static_cast<int>(i), matched});
      }
      std::lock_guard lock(heardMutex);
      for (dispatch_queue_t q : queues) {
        // Looking up a queue that has no entry creates an empty list, so a queue nobody should
        // hear on is compared as 0 runs against 0.
        const auto& want = expected[q];
        const auto& got = heard[q];
        // Must stop the test on a mismatch, since the loop below indexes got by the size of want.
        ASSERT_EQ(got.size(), want.size()) << "object " << object << ", notice of " << notice.size()
                                           << " addresses, first selector " << notice[0].mSelector;
        for (std::size_t k = 0; k < want.size(); ++k) {
          EXPECT_EQ(got[k].listener, want[k].listener) << "object " << object << ", run " << k;
          EXPECT_TRUE(SameAddresses(got[k].addresses, want[k].addresses))
              << "object " << object << ", listener " << want[k].listener;
        }
      }
    }
  }
  for (auto& l : listeners) {
    if (l.live) {
      ASSERT_EQ(AudioObjectRemovePropertyListenerBlock(l.object, &l.address, l.queue, l.block), 0);
    }
  }
  // Everything went: a notice reaches nobody, and a second removal fails.
  {
    std::lock_guard lock(heardMutex);
    heard.clear();
  }
  fake->send(7, {{wildSel, wildScope, wildElem}});
  ASSERT_TRUE(dispatch::WaitUntilQuiet());
  EXPECT_TRUE(heard.empty());
  EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(7, &listeners[1].address, listeners[1].queue, listeners[1].block),
            kAudioHardwareIllegalOperationError);
  // Released last, after its listeners are removed and the queues are quiet.
  dispatch_release(other);
}

// A listener that removes another of the same notice and queue, which is
// already on its way, keeps it from running; one added meanwhile hears
// only later notices.
TEST_F(ClientLibraryTest, AListenerRemovedOrAddedWhileANoticeIsOnItsWayIsHonoured) {
  auto addr = Addr("nsrt");
  // Needs no lock: the three blocks run on the one serial queue, and the test reads the vector
  // only after the wait.
  std::vector<std::string> runs;
  AudioObjectPropertyListenerBlock second = [&](UInt32, const AudioObjectPropertyAddress*) { runs.push_back("second"); };
  AudioObjectPropertyListenerBlock third = [&](UInt32, const AudioObjectPropertyAddress*) { runs.push_back("third"); };
  // Declared after second and third because it refers to both. It removes and adds from inside a
  // running block on their own serial queue, so neither call may wait for that queue to drain.
  AudioObjectPropertyListenerBlock first = [&](UInt32, const AudioObjectPropertyAddress*) {
    runs.push_back("first");
    // The name is pushed before this check, so the size is 1 only on the very first run. On the
    // second notice it is 2 and the registrations are left alone.
    if (runs.size() == 1) {
      EXPECT_EQ(AudioObjectRemovePropertyListenerBlock(7, &addr, queue, second), 0);
      EXPECT_EQ(AudioObjectAddPropertyListenerBlock(7, &addr, queue, third), 0);
    }
  };
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(7, &addr, queue, first), 0);
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(7, &addr, queue, second), 0);
  fake->send(7, {addr});
  ASSERT_TRUE(dispatch::WaitUntilQuiet());
  EXPECT_EQ(runs, (std::vector<std::string>{"first"}));
  fake->send(7, {addr});
  ASSERT_TRUE(dispatch::WaitUntilQuiet());
  // The second notice adds "first" and then "third", which was added later; second stays silent.
  EXPECT_EQ(runs, (std::vector<std::string>{"first", "first", "third"}));
  ASSERT_EQ(AudioObjectRemovePropertyListenerBlock(7, &addr, queue, first), 0);
  ASSERT_EQ(AudioObjectRemovePropertyListenerBlock(7, &addr, queue, third), 0);
}
