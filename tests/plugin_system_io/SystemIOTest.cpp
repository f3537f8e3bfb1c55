// The audio system's software channels, IO cycle, sample rate and
// multi-unit sync against units whose DMA rings and time stamps are plain
// memory the test writes.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Quorinth2AudioSystem.h"
#include "ZelnarTBTAudioDevice.h"
#include "cf/CFBundle.h"
#include "cf/CoreFoundation.h"
#include "dispatch/Clock.h"
#include "tolvierSharedUtilities.h"
#include "../support/Envelopes.h"
#include "../support/PlugInStandIns.h"

// Allocations made by a thread while it counts them.
#include "../support/CountedAllocations.h"
#include "../support/ProcessDirectory.h"

namespace {

// The low 24 bits of a unit's id are clear, so a channel number can be ORed in to form a property
// element: kUnitA | 3 is 0x01000003, channel 3 of this unit. Ids used by these tests must keep
// those bits free.
constexpr AudioObjectID kUnitA = 0x01000000;
constexpr AudioObjectID kUnitB = 0x02000000;

// One changed address as the system reported it. A call with several addresses leaves several of
// these, in the order given.
struct Notice {
  AudioObjectID object;
  AudioObjectPropertyAddress address;
};

// Takes the plug-in object's place and keeps what the system tells it. Notices are guarded by the
// mutex because some are sent from the system's device queue while the test thread counts them.
// The requests have no such guard and are read on the thread that made them.
class FakeDelegate : public standins::QuietDelegate {
 public:
  explicit FakeDelegate(int storedUnits = 0) : storedUnits_(storedUnits) {}
  void NotifyPropertyChanges(AudioObjectID object, const AudioObjectPropertyAddress* addresses,
                             UInt32 count) override {
    std::lock_guard<std::mutex> lock(mutex);
    for (UInt32 i = 0; i < count; ++i) notices.push_back({object, addresses[i]});
  }
  // Answers the stored unit list first and then replaces the answer for the version key with the
  // number 2. The status is 0 for every key, so a caller can tell a missing value only from
  // *outValue. The created number belongs to the caller.
  OSStatus CopyFromStorage(CFStringRef key, CFPropertyListRef* outValue) override {
    *outValue = standins::CopyStoredUnitList(key, storedUnits_);
    if (CFStringCompare(key, CFSTR("Zelnar Settings Version"), 0) == kCFCompareEqualTo) {
      const SInt32 v = 2;
      *outValue = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &v);
    }
    return 0;
  }
  // Only notes the request: no change follows on its own, so a test that wants one calls
  // performDeviceConfigurationChange itself. The info block must be a malloc'ed UInt64, because
  // its value is read here and the block then freed.
  void RequestDeviceConfigurationChange(AudioObjectID, UInt64 action, void* info) override {
    requests.emplace_back(action, *static_cast<UInt64*>(info));
    std::free(info);
  }
  // Counts the notices of one selector over all objects, scopes and elements. Tests compare it
  // with an earlier count where adding units may already have sent some.
  int countOf(AudioObjectPropertySelector selector) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (const Notice& notice : notices) n += notice.address.mSelector == selector;
    return n;
  }

  std::mutex mutex;
  std::vector<Notice> notices;
  std::vector<std::pair<UInt64, UInt64>> requests;

 private:
  int storedUnits_;
};

// A unit whose rings and time stamps are the test's memory.
class FakeUnit : public ZelnarTBTAudioDevice {
 public:
  // Sets by hand the state the system looks at, since the tests neither initialize nor activate
  // this unit. The ring pointers are assigned in the body because the vectors are members and do
  // not exist yet while the base class is being built. Index 0 also gets the 1 in the role's third
  // field; the tests treat that unit as the master.
  FakeUnit(ZelnarPlugInDelegate* delegate, AudioObjectID id, UInt32 index, UInt32 inputs, UInt32 outputs,
           UInt32 ringFrames = 64)
      : ZelnarTBTAudioDevice(delegate, 0, 0, 0, UnitRoleDescription{0, 0, UInt8(index == 0), index, 1}, false),
        inputs_(inputs),
        outputs_(outputs),
        record(size_t(ringFrames) * inputs),
        playback(size_t(ringFrames) * outputs) {
    setAudioObjectID(id);
    hidden_ = false;
    ringSize_ = ringFrames;
    // The base class keeps bare pointers into the vectors, so anything that reallocates a vector
    // must set its pointer again, as resizePlayback does.
    recordRing_ = record.data();
    playbackRing_ = playback.data();
    timeStamp_ = stamp;
    mapped_ = true;
  }
  // Contexts 0 to 2 give the same count and higher ones give 0.
  UInt32 getNumberOfInputChannels(UInt32 context) override { return context <= 2 ? inputs_ : 0; }
  // Context 0 is the width of the playback ring, which may be larger than the number of outputs in
  // contexts 1 and 2. After resizePlayback(42) on a unit with 10 outputs, context 0 answers 42 and
  // context 1 still answers 10.
  UInt32 getNumberOfOutputChannels(UInt32 context) override {
    if (context == 0 && streamOutputs != 0) return streamOutputs;
    return context <= 2 ? outputs_ : 0;
  }
  UInt32 getNumberOfMixers() override { return mixers; }
  // The index counts stereo pairs from 0: mixer 0 gives pair 17, which starts at ring channel 2 *
  // 17 = 34 counted from 0. Four mixers therefore fill channels 34 to 41, where the playback test
  // looks for them.
  UInt32 getModelSpecificSWReturnDMABufferChannelIndex(UInt32 mixer) override { return mixer + 17; }
  UInt32 TBTDeviceType() override { return 1; }
  // Counting the calls lets a test see that a second client does not start the hardware again. The
  // depth is kept to check which constant the start was given.
  bool startHardware(UInt32 depth) override {
    ++starts;
    lastDepth = depth;
    return true;
  }
  bool stopHardware() override {
    ++stops;
    return true;
  }
  io_registry_entry_t getThunderboltSwitchObject() override { return 0; }
  OSStatus _deviceSetPropertyData(AudioObjectID, pid_t, const AudioObjectPropertyAddress*, UInt32, const void*, UInt32,
                                  const void*) override {
    return 0;
  }
  ZelnarTBTCommand* getCommand() override { return nullptr; }
  // Clears only the pointer. mapped_ stays true, so a start has to look at the ring itself to
  // refuse.
  void unmapRecordRing() { recordRing_ = nullptr; }
  void hide() { hidden_ = true; }
  UInt32 getMainOutMode() override { return mode; }
  bool hasFixedPlaybackRouting() override { return fixedPlayback; }
  // The two sides differ, so a total shows which side was asked: 7 for input, 5 for output, at
  // every rate.
  UInt32 _getUnitSpecificLatencyOffset(bool input, double) override { return input ? 7 : 5; }
  // The channel comes in counted from 0 and is printed counted from 1, so channel 0 is "In 1". The
  // caller owns the string.
  CFStringRef createChannelName(bool input, UInt32 channel) override {
    char text[32];
    std::snprintf(text, sizeof text, input ? "In %u" : "Out %u", channel + 1);
    return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
  }

  // Gives the playback ring another width and clears it; 64 frames of 42 channels are 2688
  // samples. The assignment may move the memory, so call this before IO starts and before a route
  // is set that must know the new width.
  void resizePlayback(UInt32 width) {
    streamOutputs = width;
    playback.assign(size_t(ringSize_) * width, 0);
    playbackRing_ = playback.data();
  }

  UInt32 inputs_;
  UInt32 outputs_;
  std::vector<SInt32> record;
  std::vector<SInt32> playback;
  // The first word is the sample time and the second the host time of the latest ring revolution.
  // Tests move the unit's clock by writing both.
  volatile UInt64 stamp[2] = {0, 0};
  UInt32 mode = 1;
  bool fixedPlayback = false;
  UInt32 mixers = 0;
  UInt32 streamOutputs = 0;  // the playback ring's width when it differs
  int starts = 0;
  int stops = 0;
  UInt32 lastDepth = 0;
};

// Watches the pause commands the sync sends.
class WatchedSystem : public Quorinth2AudioSystem {
 public:
  using Quorinth2AudioSystem::Quorinth2AudioSystem;
  // Answers true, so the sync takes every command as delivered. The count is a UInt8, so one
  // command holds at most 255 pauses and a larger total arrives here as several entries.
  bool _sendMultiUnitSyncPauses(ZelnarTBTAudioDevice* unit, UInt8 pauses) override {
    sent.emplace_back(unit, pauses);
    return true;
  }
  std::vector<std::pair<ZelnarTBTAudioDevice*, UInt8>> sent;
};

// Each test calls build itself, because the number of stored units must be known before the system
// exists, and then places units with add. The system holds bare pointers to the delegate and to
// the units, which sets the order in which all of them are taken down.
class SystemIOTest : public ::testing::Test {
 protected:
  // With the manual clock, time stands still until a test advances it, so waits on that clock end
  // exactly when the test says so.
  void SetUp() override { dispatch::UseManualClock(); }

  // A second build in one test needs a TearDown before it, because the first line replaces the
  // delegate that a living system still points to. Two stored units make a multi-unit system,
  // however many are added later.
  void build(int storedUnits = 0) {
    delegate = std::make_unique<FakeDelegate>(storedUnits);
    system = std::make_unique<WatchedSystem>(delegate.get());
    std::vector<AudioObjectID> ids;
    for (UInt32 i = 0; i < Quorinth2AudioSystem::kNumberOfObjectIDs; ++i) ids.push_back(0x100 + i);
    // A failed assertion here leaves only this helper; the calling test runs on.
    ASSERT_TRUE(system->initialize(ids, kAudioObjectPlugInObject));
  }
  // The returned unit is not owned by the caller: TearDown deletes every unit still in the
  // system's list. A unit taken off the list during a test is not reached by that.
  FakeUnit* add(AudioObjectID id, UInt32 index, UInt32 inputs, UInt32 outputs, UInt32 ringFrames = 64) {
    auto* unit = new FakeUnit(system.get(), id, index, inputs, outputs, ringFrames);
    system->addDevice(unit, false);
    return unit;
  }
  // May run twice. Some tests call it to build again, and the framework calls it once more at the
  // end, when system may already be null.
  void TearDown() override {
    if (system) {
      // An empty block run synchronously returns after the blocks queued before it, so no pending
      // notice meets a deleted unit or system.
      dispatch_sync(system->getDeviceQueue(), [] {});
      // The units go first, since they were constructed with the system as their delegate.
      for (ZelnarAudioDevice* u : system->units()) delete u;
      system.reset();
    }
  }
  // With input true the destination is a software input of the system; with input false it is an
  // output of a unit. Channels count from 1, and a destination without a route answers channel 0.
  _ZelnarRoutingInfo sourceOf(bool input, AudioObjectID destination, UInt32 channel) {
    _ZelnarRoutingInfo source;
    system->_findRoutingSourceGivenDestination(input, destination, channel, &source);
    return source;
  }

  // Declared before the system and so destroyed after it, since members are destroyed in reverse
  // order.
  std::unique_ptr<FakeDelegate> delegate;
  std::unique_ptr<WatchedSystem> system;
};

// ---------------------------------------------------------------------------
// Routing

TEST_F(SystemIOTest, DefaultInputRoutingFillsSoftwareInputsUnitByUnit) {
  build();
  add(kUnitA, 0, 16, 8);
  add(kUnitB, 1, 20, 8);
  ASSERT_EQ(system->getNumberOfInputChannels(1), 36u);
  struct Case {
    UInt32 software;
    AudioObjectID unit;
    UInt64 unitChannel;
  };
  // The cases sit on both sides of the border between the units: software input 17 is 17 - 16 = 1
  // on the second unit, and 36 is 36 - 16 = 20, its last.
  for (const Case& c : {Case{1, kUnitA, 1}, Case{16, kUnitA, 16}, Case{17, kUnitB, 1}, Case{36, kUnitB, 20}}) {
    const _ZelnarRoutingInfo source = sourceOf(true, system->getAudioObjectID(), c.software);
    EXPECT_EQ(source.audioObjectID, c.unit) << "software input " << c.software;
    EXPECT_EQ(source.channel, c.unitChannel) << "software input " << c.software;
  }
  // The name comes from the unit behind the route and uses that unit's own numbering, so software
  // input 17 is called "In 1".
  CFStringRef name = system->_getRoutedChannelName(17, true);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(cf::ToStdString(name), "In 1");
  CFRelease(name);
}

TEST_F(SystemIOTest, RoutingChangesAreToldOnTheRoutedChannels) {
  build();
  add(kUnitA, 0, 4, 4);
  // The unit list's routing: every software channel's name, on both scopes.
  for (AudioObjectPropertyScope scope : {kAudioObjectPropertyScopeInput, kAudioObjectPropertyScopeOutput}) {
    // The plain name is told on element c, but the routed name on c with bit 20 set, so channel 3
    // is told as 0x100003.
    for (UInt32 c = 1; c <= 4; ++c) {
      int names = 0;
      int routedNames = 0;
      for (const Notice& n : delegate->notices) {
        if (n.address.mScope != scope) continue;
        names += n.address.mSelector == kAudioObjectPropertyElementName && n.address.mElement == c;
        routedNames += n.address.mSelector == FourCC("APen") && n.address.mElement == (c | 1u << 20);
      }
      // At least one is asked for, not exactly one, because adding a unit may tell the same
      // channel more than once.
      EXPECT_GE(names, 1) << "channel " << c;
      EXPECT_GE(routedNames, 1) << "channel " << c;
    }
  }
  // A reset from the unit tells each routed input pair on its own channels.
  delegate->notices.clear();
  system->resetRouting(nullptr);
  std::vector<UInt32> told;
  for (const Notice& n : delegate->notices)
    if (n.address.mSelector == FourCC("AEsA") && n.address.mScope == kAudioObjectPropertyScopeInput)
      told.push_back(n.address.mElement & 0x00FFFFFFu);
  // The mask above drops the unit's id from the element. The lists are compared whole, so a
  // channel told twice, left out or told in another order fails the test.
  const std::vector<UInt32> expected = {1 | 1u << 20, 2 | 1u << 20, 3 | 1u << 20, 4 | 1u << 20};
  EXPECT_EQ(told, expected);
}

TEST_F(SystemIOTest, RoutesAreKeptByUnitPositionWhenTheListIsRenumbered) {
  build();
  add(kUnitA, 0, 8, 8);
  add(kUnitB, 1, 8, 8);
  // A stereo route names the left channel of each side, so this one also sends software output 6
  // to unit channel 4.
  ASSERT_EQ(system->setHardwareOutputStereoRouting({kUnitB, 3}, {system->getAudioObjectID(), 5}), 0);
  // The second unit's place now has another object: the route stays with
  // the place, so the unit there plays software outputs 5-6.
  ASSERT_TRUE(system->routingManager().updateActiveRoutingDeviceList({kUnitB, kUnitA}));
  EXPECT_EQ(sourceOf(false, kUnitA, 3).channel, 5u);
  EXPECT_EQ(sourceOf(false, kUnitA, 4).channel, 6u);
  // The other unit now stands in the first place, whose channel 3 was not routed.
  EXPECT_EQ(sourceOf(false, kUnitB, 3).channel, 0u);
}

// In mode 3 all three monitor pairs play software outputs 1-2, in mode 2 the third pair plays 5-6
// instead, and in mode 1 each pair plays the software pair of its own number.
TEST_F(SystemIOTest, MainOutputModeChoosesTheSoftwarePairsOfTheMastersMonitorPairs) {
  struct Case {
    UInt32 mode;
    UInt32 sources[3];
  };
  for (const Case& c : {Case{3, {1, 1, 1}}, Case{2, {1, 1, 5}}, Case{1, {1, 3, 5}}}) {
    build();
    FakeUnit* master = add(kUnitA, 0, 8, 8);
    master->mode = c.mode;
    // Drops the notices from adding the unit, so that only those of the mode change are compared.
    delegate->notices.clear();
    system->updateRoutingForSpeakerModeChange();
    // Each pair is told on its own two channels, plain and as routing
    // channels.
    std::vector<UInt32> told;
    for (const Notice& n : delegate->notices)
      if (n.address.mSelector == FourCC("AEsA")) told.push_back(n.address.mElement);
    const std::vector<UInt32> expected = {kUnitA | 1, kUnitA | 2, kUnitA | 1 | 1u << 20, kUnitA | 2 | 1u << 20,
                                          kUnitA | 3, kUnitA | 4, kUnitA | 3 | 1u << 20, kUnitA | 4 | 1u << 20,
                                          kUnitA | 5, kUnitA | 6, kUnitA | 5 | 1u << 20, kUnitA | 6 | 1u << 20};
    EXPECT_EQ(told, expected);
    // Pair 2, for example, is unit channels 5 and 6; in mode 2 their sources are 5 and 6, while
    // pair 1 (channels 3 and 4) still plays 1 and 2.
    for (UInt32 pair = 0; pair < 3; ++pair) {
      const _ZelnarRoutingInfo left = sourceOf(false, kUnitA, 2 * pair + 1);
      const _ZelnarRoutingInfo right = sourceOf(false, kUnitA, 2 * pair + 2);
      EXPECT_EQ(left.audioObjectID, system->getAudioObjectID());
      EXPECT_EQ(left.channel, c.sources[pair]) << "mode " << c.mode << " pair " << pair;
      EXPECT_EQ(right.channel, c.sources[pair] + 1) << "mode " << c.mode << " pair " << pair;
    }
    // The next round's build would otherwise free the delegate under a system that is still alive.
    TearDown();
  }
}

TEST_F(SystemIOTest, ARouteSetAgainStillRebuildsTheList) {
  build();
  FakeUnit* unit = add(kUnitA, 0, 2, 10, 64);
  unit->mixers = 4;
  unit->resizePlayback(42);
  // Answers the address of the current playback list. Its contents would be equal after the same
  // route is set again, so only a different address shows that the list was rebuilt.
  auto current = [&] {
    const AudioStreamProcessingInfo* list = nullptr;
    UInt32 count = 0;
    system->processingInfoManager().getCurrentAudioProcessingInfo(false, &list, &count);
    return list;
  };
  const _ZelnarRoutingInfo source{system->getAudioObjectID(), 9};
  ASSERT_EQ(system->setHardwareOutputStereoRouting({kUnitA, 1}, source), 0);
  const AudioStreamProcessingInfo* first = current();
  ASSERT_NE(first, nullptr);
  // The same route again: the list is built anew all the same.
  ASSERT_EQ(system->setHardwareOutputStereoRouting({kUnitA, 1}, source), 0);
  EXPECT_NE(current(), first);
}

TEST_F(SystemIOTest, AMainOutputSettingRoutesTheMonitorPairsUnlessTheUnitKeepsItsPlaybackRouting) {
  build();
  FakeUnit* unit = add(kUnitA, 0, 4, 8);
  // Sends the setting as a client would, wrapped in a property list. The data argument is the
  // address of the reference, hence the size of 8, and the envelope stays the caller's to release.
  // The element carries the unit and its channel although the call goes to the system object.
  auto setMainOutput = [&] {
    CFPropertyListRef envelope = nullptr;
    const UInt32 value = 1;
    writeDataToCFPropertyList(&envelope, &value, sizeof value);
    const AudioObjectPropertyAddress address{FourCC("AEog"), kAudioObjectPropertyScopeGlobal, kUnitA | 1};
    const OSStatus status = system->setPropertyData(system->getAudioObjectID(), 1234, &address, 0, nullptr, 8, &envelope);
    CFRelease(envelope);
    return status;
  };
  int before = delegate->countOf(FourCC("AEsA"));
  ASSERT_EQ(setMainOutput(), 0);
  EXPECT_GT(delegate->countOf(FourCC("AEsA")), before) << "the monitor pairs were routed";
  // The same request is still accepted with status 0; the difference is that no routing notice
  // follows.
  unit->fixedPlayback = true;
  before = delegate->countOf(FourCC("AEsA"));
  ASSERT_EQ(setMainOutput(), 0);
  EXPECT_EQ(delegate->countOf(FourCC("AEsA")), before);
}

TEST_F(SystemIOTest, ASoftwareInputRoutedFromNoUnitChannelHasNoName) {
  build();
  add(kUnitA, 0, 4, 4);
  // Channel 0 is no unit channel: the unit is not asked for channel -1.
  system->_updateRoutingfor({system->getAudioObjectID(), 1}, {kUnitA, 0}, true, false, false);
  // Counted from 0, channel 0 would become 4294967295 in the unit's unsigned argument, and this
  // fake would wrap it round to the name "In 0". A null answer shows that the unit was not asked.
  EXPECT_EQ(system->_getRoutedChannelName(1, true), nullptr);
}

TEST_F(SystemIOTest, AUnitPlacedTwiceKeepsItsPlace) {
  build();
  FakeUnit* unit = add(kUnitA, 0, 4, 4);
  // add has already placed this unit, so this is the second placing. It succeeds without a second
  // entry, which also keeps TearDown from deleting the unit twice.
  EXPECT_TRUE(system->addDevice(unit, false));
  const UnitList list = system->units();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], unit);
  EXPECT_EQ(unit->getAudioObjectID(), kUnitA);
}

TEST_F(SystemIOTest, StereoRoutingRequestsRefuseZeroAndOutputsWithoutAUnit) {
  build();
  add(kUnitA, 0, 8, 8);
  const AudioObjectID me = system->getAudioObjectID();
  // The first refusal is for destination channel 0, the next for a source channel one above the
  // 16-bit range. The third fails with another error because an output destination must carry a
  // unit's id and a bare 3 does not.
  EXPECT_EQ(system->setStereoRouting(kAudioObjectPropertyScopeInput, 0, {kUnitA, 1}),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(system->setStereoRouting(kAudioObjectPropertyScopeInput, 1, {kUnitA, 0x10000}),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(system->setStereoRouting(kAudioObjectPropertyScopeOutput, 3, {me, 1}),
            kAudioHardwareUnsupportedOperationError);
  // The low bits of the source's object id are dropped, so kUnitA | 0x42 is stored as kUnitA. The
  // right channel follows the left one: input 4 gets unit channel 8.
  EXPECT_EQ(system->setStereoRouting(kAudioObjectPropertyScopeInput, 3, {kUnitA | 0x42, 7}), 0);
  EXPECT_EQ(sourceOf(true, me, 3).audioObjectID, kUnitA);
  EXPECT_EQ(sourceOf(true, me, 4).channel, 8u);
}

// A client's stereo routing request for channel 0 of a unit names no
// channel: it is refused and the unit's first pair keeps its source.
TEST_F(SystemIOTest, AClientsRoutingRequestForChannelZeroOfAUnitIsRefused) {
  build();
  add(kUnitA, 0, 8, 8);
  const AudioObjectID me = system->getAudioObjectID();
  const _ZelnarRoutingInfo before = sourceOf(false, kUnitA, 1);
  // Picks a source that differs from the present one, 7 if it is already 5 and otherwise 5. A
  // request that was wrongly taken would then show up as a changed route.
  const _ZelnarRoutingInfo source{me, before.channel == 5 ? 7u : 5u};
  auto request = [&](UInt32 element) {
    CFPropertyListRef envelope = envelopes::BytesEnvelope(&source, sizeof source);
    const AudioObjectPropertyAddress address{FourCC("AEsA"), kAudioObjectPropertyScopeOutput, element};
    const OSStatus status = system->setPropertyData(me, 1234, &address, 0, nullptr, 8, &envelope);
    CFRelease(envelope);
    return status;
  };
  // The bare unit id as element has 0 in its channel bits.
  EXPECT_EQ(request(kUnitA), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(sourceOf(false, kUnitA, 1).audioObjectID, before.audioObjectID);
  EXPECT_EQ(sourceOf(false, kUnitA, 1).channel, before.channel);
  // The same request for channel 1 is taken.
  EXPECT_EQ(request(kUnitA | 1), 0);
  EXPECT_EQ(sourceOf(false, kUnitA, 1).channel, source.channel);
  EXPECT_EQ(sourceOf(false, kUnitA, 2).channel, source.channel + 1);
}

TEST_F(SystemIOTest, StereoNamesAndTrailingNumbers) {
  struct Case {
    const char* left;
    const char* right;
    const char* stereo;
  };
  // Names with the same text before their numbers share it, "Out 1" and "Out 2" giving "Out 1-2".
  // Without trailing numbers both names are joined whole, and two equal names give just one.
  for (const Case& c : {Case{"Out 1", "Out 2", "Out 1-2"}, Case{"Playback 3", "Playback 4", "Playback 3-4"},
                        Case{"Left", "Right", "Left-Right"}, Case{"Same", "Same", "Same"}}) {
    // Both names are handed over to the call; the test releases only the result.
    CFStringRef s = Quorinth2AudioSystem::createStereoPlaybackString(
        CFStringCreateWithCString(kCFAllocatorDefault, c.left, kCFStringEncodingUTF8),
        CFStringCreateWithCString(kCFAllocatorDefault, c.right, kCFStringEncodingUTF8));
    EXPECT_EQ(cf::ToStdString(s), c.stereo);
    CFRelease(s);
  }
  // Only digits that run to the end of the text count, so "Out 1a" gives none. The answer is then
  // an empty string and not null, and it still has to be released.
  for (auto [text, number] : {std::pair{"Out 12", "12"}, std::pair{"Out", ""}, std::pair{"12", "12"},
                              std::pair{"Out 1a", ""}}) {
    CFStringRef in = CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
    CFStringRef out = Quorinth2AudioSystem::createNumericalStringAtEndOfString(in);
    EXPECT_EQ(cf::ToStdString(out), number) << text;
    CFRelease(in);
    CFRelease(out);
  }
}

TEST_F(SystemIOTest, CustomPlaybackLabelsOnlyForExistingOutputs) {
  build();
  // Eight inputs but four outputs, so that a check against the wrong count would let label 5
  // through. Labels count from 1, which makes 0 and 5 the nearest numbers outside the range.
  add(kUnitA, 0, 8, 4);
  EXPECT_FALSE(system->setCustomPlaybackLabel(0, CFSTR("x"), _eChangeContext::AppSet));
  EXPECT_FALSE(system->setCustomPlaybackLabel(5, CFSTR("x"), _eChangeContext::AppSet));
  EXPECT_TRUE(system->setCustomPlaybackLabel(2, CFSTR("Click"), _eChangeContext::AppSet));
  CFStringRef custom = system->createPlaybackLabel(2);
  // An output without a label of its own answers its default name with its number.
  CFStringRef plain = system->createPlaybackLabel(3);
  EXPECT_EQ(cf::ToStdString(custom), "Click");
  EXPECT_EQ(cf::ToStdString(plain), "Playback 3");
  CFRelease(custom);
  CFRelease(plain);
}

TEST_F(SystemIOTest, DefaultTalkbackSourcePrefersTheBuiltInMicrophone) {
  build();
  // Builds one device description. The dictionary retains what is put in, so the local references
  // are released before it returns; the dictionary itself belongs to the caller.
  auto entry = [](const char* name, const char* maker, UInt32 terminal, UInt32 transport) {
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    CFStringRef n = CFStringCreateWithCString(kCFAllocatorDefault, name, kCFStringEncodingUTF8);
    CFStringRef m = CFStringCreateWithCString(kCFAllocatorDefault, maker, kCFStringEncodingUTF8);
    CFNumberRef t = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &terminal);
    CFNumberRef p = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &transport);
    CFDictionarySetValue(d, CFSTR("name"), n);
    CFDictionarySetValue(d, CFSTR("manufName"), m);
    CFDictionarySetValue(d, CFSTR("terminalType"), t);
    CFDictionarySetValue(d, CFSTR("transportType"), p);
    for (CFTypeRef r : {CFTypeRef(n), CFTypeRef(m), CFTypeRef(t), CFTypeRef(p)}) CFRelease(r);
    return d;
  };
  CFMutableArrayRef devices = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  CFMutableDictionaryRef usb = entry("USB Mic", "Other", FourCC("micr"), FourCC("usb "));
  CFMutableDictionaryRef builtIn = entry("Internal", "Apple Inc.", FourCC("micr"), FourCC("bltn"));
  // The built-in microphone goes in second, so index 1 can only come from the preference and not
  // from taking the first device.
  CFArrayAppendValue(devices, usb);
  CFArrayAppendValue(devices, builtIn);
  CFRelease(usb);
  CFRelease(builtIn);
  system->setTalkbackDevices(devices);
  CFRelease(devices);
  EXPECT_TRUE(system->selectTalkbackSourceDevice());
  EXPECT_EQ(system->talkbackSourceIndex(), 1u);
  // With the preferred device already chosen, asking for the default again answers false.
  EXPECT_FALSE(system->setDefaultTalkbackSourceDevice());
}

// ---------------------------------------------------------------------------
// IO cycle

TEST_F(SystemIOTest, ACycleAcrossTheRingsEndCopiesItsTailAndThenItsHead) {
  build();
  FakeUnit* unit = add(kUnitA, 0, 4, 4, 64);
  // Each sample tells where it lies: frame 54, channel 2 holds 5402. A copy from a wrong frame or
  // channel is seen by its value.
  for (UInt32 frame = 0; frame < 64; ++frame)
    for (UInt32 ch = 0; ch < 4; ++ch) unit->record[frame * 4 + ch] = SInt32(frame * 100 + ch);
  ASSERT_EQ(system->startIO(1), 0);
  std::vector<SInt32> host(32 * 4, -1);
  // Sample time 63990 leaves 54 when divided by the 64 ring frames. The 32 frames are thus 10 from
  // the tail, frames 54 to 63, and 22 from the head, frames 0 to 21.
  system->_readRecordingData(32, 64 * 1000 - 10, host.data());
  for (UInt32 i = 0; i < 32; ++i) {
    const UInt32 ringFrame = (54 + i) % 64;
    for (UInt32 ch = 0; ch < 4; ++ch)
      ASSERT_EQ(host[i * 4 + ch], SInt32(ringFrame * 100 + ch)) << "host frame " << i << " channel " << ch;
  }
  // A time before zero still lands in the ring.
  std::fill(host.begin(), host.end(), -1);
  system->_readRecordingData(4, -2, host.data());
  // Time -2 is ring frame 62, where a plain remainder would give -2 and point before the ring. The
  // cycle wraps after two frames, so host frame 3 comes from ring frame 1.
  EXPECT_EQ(host[0], 62 * 100);
  EXPECT_EQ(host[3 * 4], 1 * 100);
  EXPECT_EQ(system->stopIO(1), 0);
}

// A software input routed from unit channels the unit's ring does not
// have is left out of the copies: the cycle never reads past a ring frame.
TEST_F(SystemIOTest, ABlockBeyondTheUnitsRingFrameIsNotCopied) {
  build();
  FakeUnit* unit = add(kUnitA, 0, 4, 4, 64);
  for (UInt32 frame = 0; frame < 64; ++frame)
    for (UInt32 ch = 0; ch < 4; ++ch) unit->record[frame * 4 + ch] = SInt32(frame * 100 + ch);
  // The ring has 4 channels, so unit channels 9 and 10 lie outside its frame. Software inputs 3-4
  // keep their default route and show that the rest of the cycle is still copied.
  ASSERT_EQ(system->setStereoRouting(kAudioObjectPropertyScopeInput, 1, {kUnitA, 9}), 0);
  ASSERT_EQ(system->startIO(1), 0);
  // The value -1 occurs nowhere in the ring, so it marks host samples that were not written.
  std::vector<SInt32> host(8 * 4, -1);
  system->_readRecordingData(8, 0, host.data());
  for (UInt32 i = 0; i < 8; ++i) {
    EXPECT_EQ(host[i * 4 + 0], -1) << "host frame " << i;
    EXPECT_EQ(host[i * 4 + 1], -1) << "host frame " << i;
    EXPECT_EQ(host[i * 4 + 2], SInt32(i * 100 + 2)) << "host frame " << i;
    EXPECT_EQ(host[i * 4 + 3], SInt32(i * 100 + 3)) << "host frame " << i;
  }
  EXPECT_EQ(system->stopIO(1), 0);
}

// The IO thread never waits for the IO lock: a cycle that finds it held
// (a start, stop or removal under way) copies nothing and returns.
TEST_F(SystemIOTest, ACycleThatFindsTheIOLockHeldCopiesNothingAndDoesNotWait) {
  build();
  FakeUnit* unit = add(kUnitA, 0, 4, 4, 64);
  std::fill(unit->record.begin(), unit->record.end(), 7);
  ASSERT_EQ(system->startIO(1), 0);
  std::vector<SInt32> host(8 * 4, -1);
  std::unique_lock<std::mutex> held(system->ioLock());
  std::atomic<bool> done{false};
  // The cycle needs its own thread: a std::mutex must not be tried again by the thread that
  // already holds it.
  std::thread cycle([&] {
    system->_readRecordingData(8, 0, host.data());
    done = true;
  });
  // Only a cycle that waits for the lock makes this loop run out.
  for (int spins = 0; !done && spins < 2'000'000; ++spins) std::this_thread::yield();
  // Must be read before the unlock, because afterwards even a cycle that had waited for the lock
  // would finish.
  const bool returned = done;
  // Unlocked before the join, so that a cycle that does wait fails the test and does not hang it.
  held.unlock();
  cycle.join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(std::all_of(host.begin(), host.end(), [](SInt32 v) { return v == -1; }));
  EXPECT_EQ(system->stopIO(1), 0);
}

TEST_F(SystemIOTest, PlaybackGoesToTheRoutedRingChannelsAndWrapsAtTheRingsEnd) {
  build();
  // Ten software outputs; the playback ring is 42 channels wide, its
  // software returns at channels 35-42 take software outputs 1-8.
  FakeUnit* unit = add(kUnitA, 0, 2, 10, 64);
  unit->mixers = 4;
  unit->resizePlayback(42);
  ASSERT_EQ(system->getNumberOfOutputChannels(1), 10u);
  // The unit's outputs 1-2 take software outputs 9-10, the one pair that the software returns do
  // not use. Every software output can thus be told apart in the ring.
  ASSERT_EQ(system->setHardwareOutputStereoRouting({kUnitA, 1}, {system->getAudioObjectID(), 9}), 0);
  ASSERT_EQ(system->startIO(1), 0);
  std::vector<SInt32> host(32 * 10);
  for (UInt32 i = 0; i < 32; ++i)
    for (UInt32 ch = 0; ch < 10; ++ch) host[i * 10 + ch] = SInt32(1000 * (i + 1) + ch + 1);
  // Sample time 438 is ring frame 54. The last of the 32 frames is 54 + 31 = 85, which wraps to
  // frame 21, so frame 22 is the first one left alone.
  system->_writePlaybackData(32, 64 * 7 - 10, host.data());
  for (UInt32 i = 0; i < 32; ++i) {
    const SInt32* frame = &unit->playback[((54 + i) % 64) * 42];
    const SInt32 base = SInt32(1000 * (i + 1));
    // Host frame 0 has base 1000, so ring channels 0 and 1 must hold 1009 and 1010, and channels
    // 34 to 41 hold 1001 to 1008.
    ASSERT_EQ(frame[0], base + 9) << "host frame " << i;
    ASSERT_EQ(frame[1], base + 10) << "host frame " << i;
    for (UInt32 ch = 0; ch < 8; ++ch) ASSERT_EQ(frame[34 + ch], base + SInt32(ch) + 1) << "host frame " << i;
    // The unit's third output has no route here, so its place in the ring keeps the 0 it was
    // created with.
    ASSERT_EQ(frame[2], 0) << "host frame " << i;
  }
  EXPECT_EQ(unit->playback[22 * 42], 0);  // the frame after the cycle is untouched
  system->stopIO(1);
}

TEST_F(SystemIOTest, CyclesAllocateNothing) {
  build();
  FakeUnit* unit = add(kUnitA, 0, 8, 10, 256);
  unit->mixers = 4;
  unit->resizePlayback(42);
  ASSERT_EQ(system->setHardwareOutputStereoRouting({kUnitA, 1}, {system->getAudioObjectID(), 9}), 0);
  ASSERT_EQ(system->startIO(1), 0);
  std::vector<SInt32> input(64 * 8);
  std::vector<SInt32> output(64 * 10, 1);
  AudioServerPlugInIOCycleInfo cycle{};
  // Everything the loop needs, buffers included, is made before counting begins. Anything new
  // inside the loop has to be made beforehand too, or be put between a pause and a restart of the
  // counting.
  counted_allocations::count = 0;
  counted_allocations::counting = true;
  for (int n = 0; n < 100; ++n) {
    Float64 sample = 0;
    UInt64 host = 0;
    UInt64 seed = 0;
    system->getZeroTimeStamp(1, &sample, &host, &seed);
    // Input lies one cycle in the past and output one ahead. The first input time is -64, so a
    // time before zero is covered as well.
    cycle.mInputTime.mSampleTime = n * 64.0 - 64;
    cycle.mOutputTime.mSampleTime = n * 64.0 + 64;
    system->doIOOperation(0, 1, kAudioServerPlugInIOOperationReadInput, 64, &cycle, input.data(), nullptr);
    system->doIOOperation(0, 1, kAudioServerPlugInIOOperationWriteMix, 64, &cycle, output.data(), nullptr);
    if (n == 50) {
      // A new list prepared meanwhile is taken up by the next cycle.
      counted_allocations::counting = false;
      // Changing a route allocates, and that is allowed outside the cycle, so counting is paused
      // around it.
      ASSERT_EQ(system->setHardwareOutputStereoRouting({kUnitA, 3}, {system->getAudioObjectID(), 9}), 0);
      counted_allocations::counting = true;
    }
  }
  counted_allocations::counting = false;
  EXPECT_EQ(counted_allocations::count.load(), 0);
  // Cycle 51 writes at sample time 51 * 64 + 64 = 3328, which is 13 * 256 and so ring frame 0
  // again. Index 2 there is the unit's output 3, reached only by the second route.
  EXPECT_EQ(unit->playback[2], 1);  // the second route reached the ring
  system->stopIO(1);
}

TEST_F(SystemIOTest, TheLastStopStopsTheHardwareAndTellsTheHost) {
  build();
  FakeUnit* unit = add(kUnitA, 0, 4, 4);
  // Adding the unit may have sent such notices already, so the later counts are compared with this
  // one.
  const int before = delegate->countOf(kAudioDevicePropertyDeviceIsRunning);
  ASSERT_EQ(system->startIO(1), 0);
  ASSERT_EQ(system->startIO(2), 0);
  EXPECT_EQ(unit->starts, 1);
  EXPECT_EQ(system->stopIO(1), 0);
  EXPECT_EQ(unit->stops, 0);
  // The one new notice is from the first start. The second client's start and the first client's
  // stop leave the device running and tell nothing.
  EXPECT_EQ(delegate->countOf(kAudioDevicePropertyDeviceIsRunning), before + 1);
  EXPECT_EQ(system->stopIO(2), 0);
  EXPECT_EQ(unit->stops, 1);
  EXPECT_EQ(delegate->countOf(kAudioDevicePropertyDeviceIsRunning), before + 2);
  // Client 3 was not started. Its stop succeeds and does not stop the hardware a second time.
  EXPECT_EQ(system->stopIO(3), 0);
  EXPECT_EQ(unit->stops, 1);
}

TEST_F(SystemIOTest, RolesRebuildTheListsWhileClientsRunIOEvenAfterARemovalStoppedTheCopies) {
  build();
  FakeUnit* a = add(kUnitA, 0, 4, 4);
  a->mixers = 4;  // the software returns give the output list its blocks
  a->resizePlayback(42);
  FakeUnit* b = add(kUnitB, 1, 4, 4);
  ASSERT_EQ(system->startIO(1), 0);
  // Answers the address of one side's current list, so that a rebuilt list is seen as a different
  // address.
  auto current = [&](bool input) {
    const AudioStreamProcessingInfo* list = nullptr;
    UInt32 count = 0;
    system->processingInfoManager().getCurrentAudioProcessingInfo(input, &list, &count);
    return list;
  };
  const AudioStreamProcessingInfo* input = current(true);
  const AudioStreamProcessingInfo* output = current(false);
  ASSERT_NE(output, nullptr);
  // A unit leaving stops the copies; the client still runs IO.
  b->setDisconnected();
  ASSERT_TRUE(system->removeDevice(b, true));
  ASSERT_FALSE(system->processingInfoManager().isAudioStreaming());
  // Two states are kept apart here: the copies have stopped, yet the client still counts as
  // running IO. The rebuild has to go by the client, since otherwise the lists would still be the
  // old ones.
  ASSERT_EQ(system->ioClientCount(), 1u);
  system->_configureAllRoles();
  EXPECT_NE(current(true), input);
  EXPECT_NE(current(false), output);
  system->stopIO(1);
}

TEST_F(SystemIOTest, StartRefusesNoUnitsAndUnmappedRings) {
  build();
  EXPECT_EQ(system->startIO(1), kAudioHardwareUnspecifiedError);
  Float64 sample = 0;
  UInt64 host = 0;
  // There is no master to take a time from without units. The seed pointer may be null.
  EXPECT_EQ(system->getZeroTimeStamp(1, &sample, &host, nullptr), kAudioHardwareUnspecifiedError);
  FakeUnit* unit = add(kUnitA, 0, 4, 4);
  unit->unmapRecordRing();
  EXPECT_EQ(system->startIO(1), kAudioHardwareUnspecifiedError);
  // The rings are checked before the hardware is started, so a refused start leaves nothing to
  // stop.
  EXPECT_EQ(unit->starts, 0);
}

TEST_F(SystemIOTest, ZeroTimeStampsComeFromTheMaster) {
  build();
  FakeUnit* unit = add(kUnitA, 0, 4, 4);
  ASSERT_EQ(system->startIO(1), 0);
  // Three revolutions of 8192 frames. Both words must come back unchanged, the first as the sample
  // time and the second as the host time.
  unit->stamp[0] = 8192 * 3;
  unit->stamp[1] = 123456789;
  Float64 sample = 0;
  UInt64 host = 0;
  UInt64 seed = 0;
  ASSERT_EQ(system->getZeroTimeStamp(1, &sample, &host, &seed), 0);
  EXPECT_EQ(sample, 8192.0 * 3);
  EXPECT_EQ(host, 123456789u);
  EXPECT_EQ(seed, 1u);
  system->stopIO(1);
}

// These zeros hold as long as no bundle with such constants is open in the process, as the next
// test opens one.
TEST_F(SystemIOTest, WithoutAnInformationFileEveryLatencyConstantIsZero) {
  build();
  add(kUnitA, 0, 4, 4);
  // The last rate is not one the system supports; it also answers 0 and not an error.
  for (Float64 rate : {44100.0, 48000.0, 192000.0, 22050.0}) {
    for (bool safety : {false, true}) {
      for (bool input : {false, true}) EXPECT_EQ(system->getLatencyConstant(safety, input, rate), 0);
    }
  }
  // The device latency is then the master's own offset alone.
  EXPECT_EQ(system->_getLatencyOffset(true, 48000), 7u);
  EXPECT_EQ(system->_getLatencyOffset(false, 48000), 5u);
}

TEST_F(SystemIOTest, LatencyConstantsComeFromTheBundlesInformationFileByRateAndSystemSize) {
  // A plug-in bundle of this process with its own constants.
  std::string pattern = testsupport::TemporaryPattern("sysio-bundle-XXXXXX");
  // mkdtemp writes the final name over the pattern, so from here on pattern is the path of the new
  // directory.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path bundle = std::filesystem::path(pattern) / "ZelnarMarivaneIO2T.driver";
  std::filesystem::create_directories(bundle / "Contents");
  const std::filesystem::path info = bundle / "Contents" / "Info.plist";
  // Each table has six entries ordered by rate: 44100 is the first, 48000 the second, 88200 the
  // third, 96000 the fourth and 192000 the sixth. The tens digit of a value tells the table and
  // the ones digit the rate, so 34 is the single-unit output safety at 96000.
  auto array = [](std::initializer_list<int> values) {
    std::string out = "<array>";
    for (int v : values) out += "<integer>" + std::to_string(v) + "</integer>";
    return out + "</array>";
  };
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the bundle is opened.
  std::ofstream(info) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                      << "<key>CFBundleIdentifier</key><string>com.zelnar.driver.MarivaneIO2T</string>"
                      << "<key>Kesto2TSampleDepth</key>" << array({11, 12, 13, 14, 15, 16})
                      << "<key>Kesto2TSingleSafety</key><dict><key>Input</key>" << array({21, 22, 23, 24, 25, 26})
                      << "<key>Output</key>" << array({31, 32, 33, 34, 35, 36}) << "</dict>"
                      << "<key>Kesto2TMultiSafety</key><dict><key>Input</key>" << array({41, 42, 43, 44, 45, 46})
                      << "<key>Output</key><string>not an array</string></dict>"
                      << "</dict></plist>";
  CFStringRef path = CFStringCreateWithCString(kCFAllocatorDefault, bundle.c_str(), kCFStringEncodingUTF8);
  CFURLRef url = CFURLCreateWithFileSystemPath(kCFAllocatorDefault, path, kCFURLPOSIXPathStyle, true);
  // The bundle is not passed to the system: being open in this process is enough for its constants
  // to be found.
  CFBundleRef opened = CFBundleCreate(kCFAllocatorDefault, url);
  CFRelease(url);
  CFRelease(path);
  ASSERT_NE(opened, nullptr);

  build();
  FakeUnit* unit = add(kUnitA, 0, 4, 4);
  struct Case {
    bool safety;
    bool input;
    Float64 rate;
    SInt32 value;
  };
  // Without safety both sides read the same sample depth table, so the input flag makes no
  // difference there. A rate outside the table gives 0.
  for (const Case& c : {Case{false, false, 48000, 12}, Case{false, true, 192000, 16}, Case{true, true, 44100, 21},
                        Case{true, false, 96000, 34}, Case{true, false, 22050, 0}}) {
    EXPECT_EQ(system->getLatencyConstant(c.safety, c.input, c.rate), c.value)
        << c.safety << " " << c.input << " " << c.rate;
  }
  // The third sample depth, 13, plus the 7 this unit reports for its input side.
  EXPECT_EQ(system->_getLatencyOffset(true, 88200), 13u + 7u);
  // The hardware starts with the sample depth of the rate.
  ASSERT_EQ(system->startIO(1), 0);
  // No rate was set, so the default of 44100 picks the first entry.
  EXPECT_EQ(unit->lastDepth, 11u);
  system->stopIO(1);
  TearDown();

  // A multi-unit system takes its own safety table; a wrong type gives 0.
  build(2);
  add(kUnitA, 0, 4, 4);
  // Only one unit was added, so it is the stored count of two that chooses the multi-unit table.
  // 42 is its second input entry, for 48000.
  EXPECT_EQ(system->getLatencyConstant(true, true, 48000), 42);
  EXPECT_EQ(system->getLatencyConstant(true, false, 48000), 0);

  // The file is read once for the bundle, not on every question (a start
  // of IO asks under the IO lock): its constants stay when it is gone.
  std::filesystem::remove(info);
  EXPECT_EQ(system->getLatencyConstant(false, false, 48000), 12);
  EXPECT_EQ(system->getLatencyConstant(true, true, 48000), 42);
  std::filesystem::remove_all(pattern);
}

// A reset changes the list two seconds (on the clock) after it hid the
// system, and a unit that arrives meanwhile is added once it is done: it
// waits for the reset's end, not for a poll.
TEST_F(SystemIOTest, AUnitArrivingDuringAResetIsAddedOnceTheResetEnds) {
  build();
  add(kUnitA, 0, 4, 4);
  FakeUnit* hidden = add(kUnitB, 1, 4, 4);
  hidden->hide();
  // Blocks until `count` threads wait on the clock (real time, bounded).
  auto waiting = [](std::size_t count) {
    for (int i = 0; i < 10000 && dispatch::ClockWaiterCount() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return dispatch::ClockWaiterCount() >= count;
  };
  // The reset waits on the manual clock, which this thread has to advance, so it must run on a
  // thread of its own.
  std::thread reset([&] { system->_resetConfiguration(false); });
  // The clock may be moved only once the reset is waiting on it. An advance made earlier would not
  // count towards its pause.
  ASSERT_TRUE(waiting(1));
  std::atomic<bool> added{false};
  // Takes index 1, the same as the hidden unit, under an id of its own, 0x03000000.
  auto* arriving = new FakeUnit(system.get(), kUnitB + 0x01000000, 1, 4, 4);
  std::thread arrival([&] {
    system->addDevice(arriving, false);
    added = true;
  });
  // Stops 10 milliseconds short of the pause, so both checks below look at the system while the
  // reset is still under way.
  dispatch::AdvanceClock(Quorinth2AudioSystem::kReconfigurationPauseNanos - 10'000'000);
  EXPECT_EQ(system->units().size(), 2u) << "the list changed before the pause was over";
  EXPECT_FALSE(added) << "a unit was added in the middle of a reset";
  dispatch::AdvanceClock(10'000'000);
  reset.join();
  arrival.join();
  EXPECT_TRUE(added);
  const auto units = system->units();
  // The first unit and the new one; the hidden unit was dropped by the reset.
  EXPECT_EQ(units.size(), 2u);
  EXPECT_NE(std::find(units.begin(), units.end(), arriving), units.end());
  // No longer in the system's list, so TearDown would not delete it.
  delete hidden;
}

TEST_F(SystemIOTest, SleepStopsTheCopiesAndWakeRenewsTheTimeLine) {
  build();
  FakeUnit* unit = add(kUnitA, 0, 2, 2, 64);
  unit->record[0] = 42;
  ASSERT_EQ(system->startIO(1), 0);
  const UInt32 seed = system->ioSeed();
  system->SystemSleep();
  std::vector<SInt32> host(2, 0);
  system->_readRecordingData(1, 0, host.data());
  // The ring holds 42 and the host buffer started at 0, so a 0 shows that nothing was copied
  // during sleep, although the client is still started.
  EXPECT_EQ(host[0], 0);
  system->SystemWake();
  // The seed runs from 0 to 99 and then starts over, hence the remainder. A new seed tells the
  // host that earlier time stamps no longer continue.
  EXPECT_EQ(system->ioSeed(), (seed + 1) % 100);
  // The rings were cleared on the way.
  unit->record[0] = 43;
  system->_readRecordingData(1, 0, host.data());
  EXPECT_EQ(host[0], 43);
  system->stopIO(1);
}

// ---------------------------------------------------------------------------
// Sample rate

TEST_F(SystemIOTest, RateRequestsAfterTheFirstPerformedChangeSkipTheCurrentRate) {
  build();
  // 44100 is already the current rate, but no change has been performed yet, so the request is
  // still passed on.
  EXPECT_EQ(system->_requestSampleRateChange(44100), 0);
  ASSERT_EQ(delegate->requests.size(), 1u);
  EXPECT_EQ(delegate->requests[0], (std::pair<UInt64, UInt64>{1, 44100}));
  // The block passes to the system with the call, so the test neither frees nor reads it
  // afterwards. It comes from malloc, as the system's own request blocks do.
  auto* block = static_cast<UInt64*>(std::malloc(sizeof(UInt64)));
  *block = 48000;
  EXPECT_EQ(system->performDeviceConfigurationChange(1, block), 0);
  EXPECT_EQ(system->nominalSampleRate(), 48000.0);
  EXPECT_EQ(system->_requestSampleRateChange(48000), 0);
  EXPECT_EQ(delegate->requests.size(), 1u);
  EXPECT_EQ(system->_requestSampleRateChange(96000), 0);
  EXPECT_EQ(delegate->requests.size(), 2u);
  // An action without its block names no rate and is refused.
  EXPECT_EQ(system->performDeviceConfigurationChange(1, nullptr), kAudioHardwareIllegalOperationError);
  // The notices of the change go out from the device's queue.
  dispatch_sync(system->getDeviceQueue(), [] {});
  EXPECT_EQ(delegate->countOf(kAudioDevicePropertyNominalSampleRate), 1);
}

// The request's block is the plug-in's own: an aborted change gives it
// back, and it is freed (the address sanitizer's leak check sees it).
TEST_F(SystemIOTest, AnAbortedRateChangeFreesItsRequestAndChangesNothing) {
  build();
  add(kUnitA, 0, 4, 4);
  auto* block = static_cast<UInt64*>(std::malloc(sizeof(UInt64)));
  *block = 48000;
  EXPECT_EQ(system->abortDeviceConfigurationChange(1, block), 0);
  EXPECT_EQ(system->nominalSampleRate(), 44100.0);
  // The flag matters because the first request for the current rate is passed on only while no
  // rate has been set.
  EXPECT_FALSE(system->isSampleRateSet());
}

TEST_F(SystemIOTest, AnUnknownRateIsRefusedAndChangesNothing) {
  build();
  FakeUnit* unit = add(kUnitA, 0, 4, 4);
  const UInt32 index = unit->getSampleRate();
  auto* block = static_cast<UInt64*>(std::malloc(sizeof(UInt64)));
  *block = 22050;
  EXPECT_EQ(system->performDeviceConfigurationChange(1, block), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(system->nominalSampleRate(), 44100.0);
  EXPECT_FALSE(system->isSampleRateSet());
  // The unit keeps its rate too, so a refused change leaves system and units in agreement.
  EXPECT_EQ(unit->getSampleRate(), index);
  // The current rate only marks the rate as set.
  block = static_cast<UInt64*>(std::malloc(sizeof(UInt64)));
  *block = 44100;
  EXPECT_EQ(system->performDeviceConfigurationChange(1, block), 0);
  EXPECT_TRUE(system->isSampleRateSet());
  EXPECT_EQ(unit->getSampleRate(), index);
}

TEST_F(SystemIOTest, EveryPerformedChangeTellsTheHostOfTheNewRate) {
  build();
  add(kUnitA, 0, 4, 4);
  for (UInt64 rate : {48000ull, 96000ull}) {
    auto* block = static_cast<UInt64*>(std::malloc(sizeof(UInt64)));
    *block = rate;
    ASSERT_EQ(system->performDeviceConfigurationChange(1, block), 0);
    // Waits for the notice of this change before the next one begins, so that each is counted by
    // itself.
    dispatch_sync(system->getDeviceQueue(), [] {});
  }
  EXPECT_EQ(delegate->countOf(kAudioDevicePropertyNominalSampleRate), 2);
}

// A rate change on the host's configuration thread while a client starts
// and stops IO: the start reads the rate the change writes (the thread
// sanitizer sees any read of it that is not ordered with the write), and
// every start and change succeeds and ends on a rate that was asked for.
TEST_F(SystemIOTest, IOStartsWhileTheRateChangesOnAnotherThread) {
  build();
  add(kUnitA, 0, 4, 4, 64);
  constexpr int kChanges = 1000;
  std::atomic<bool> changing{true};
  std::thread host([&] {
    for (int i = 0; i < kChanges; ++i) {
      auto* block = static_cast<UInt64*>(std::malloc(sizeof(UInt64)));
      *block = i % 2 == 0 ? 48000 : 96000;
      EXPECT_EQ(system->performDeviceConfigurationChange(1, block), 0);
    }
    changing = false;
  });
  int starts = 0;
  // The second condition makes sure of at least one start, even if all changes are done before
  // this loop is first entered.
  while (changing || starts == 0) {
    ASSERT_EQ(system->startIO(1), 0);
    ASSERT_EQ(system->stopIO(1), 0);
    ++starts;
  }
  host.join();
  // The last round has i = 999, an odd number, so the final rate is 96000.
  EXPECT_EQ(system->nominalSampleRate(), 96000.0);
  dispatch_sync(system->getDeviceQueue(), [] {});
}

TEST_F(SystemIOTest, MeterHoldsAndClockSourcesWithoutAMaster) {
  build();
  // The peak hold answers 0 and leaves the caller's mode alone; the over
  // hold tells that there is no master.
  UInt32 mode = 99;
  EXPECT_EQ(system->getMeterPeakHold(&mode), 0);
  EXPECT_EQ(mode, 99u);
  EXPECT_EQ(system->getMeterOverHold(&mode), kAudioHardwareBadDeviceError);
  UInt32 id = 0;
  EXPECT_EQ(system->getCurrentClockSourceID(&id), kAudioHardwareBadDeviceError);
  // The id is written even though the call fails, with a value of its own and not the 0 it held
  // before.
  EXPECT_EQ(id, 0xFFFFFFu);
}

// ---------------------------------------------------------------------------
// Multi-unit sync

TEST_F(SystemIOTest, TwoUnitsAt48kHzAreAlignedAtTheTenthMeasurement) {
  build(2);
  ASSERT_TRUE(system->isMultiUnitSystem());
  FakeUnit* master = add(kUnitA, 0, 4, 4, 8192);
  FakeUnit* slave = add(kUnitB, 1, 4, 4, 8192);
  auto* block = static_cast<UInt64*>(std::malloc(sizeof(UInt64)));
  *block = 48000;
  ASSERT_EQ(system->performDeviceConfigurationChange(1, block), 0);
  ASSERT_EQ(system->startIO(1), 0);
  ASSERT_FALSE(system->isMultiUnitSyncComplete());
  // One ring revolution per measurement; the slave's stamps are 1/8192 x
  // 100 of a revolution late, a filtered offset of -100.
  constexpr UInt64 kPeriod = 8192ull * 20000;
  // Ten measurements are expected; the limit of 12 only keeps a sync that does not complete from
  // looping for ever.
  for (UInt64 k = 1; k <= 12 && !system->isMultiUnitSyncComplete(); ++k) {
    master->stamp[0] = k * 8192;
    master->stamp[1] = k * kPeriod;
    slave->stamp[0] = k * 8192;
    // One frame lasts 20000 here, so 2000000 is a delay of 100 frames.
    slave->stamp[1] = k * kPeriod + 2'000'000;
    system->performSyncAdjustments(8192);
    if (k < 10) {
      EXPECT_TRUE(system->sent.empty()) << "measurement " << k;
    }
  }
  ASSERT_TRUE(system->isMultiUnitSyncComplete());
  ASSERT_EQ(system->sent.size(), 32u);
  UInt32 total = 0;
  for (size_t i = 0; i < 31; ++i) {
    EXPECT_EQ(system->sent[i].first, slave);
    EXPECT_EQ(system->sent[i].second, 255);
    total += system->sent[i].second;
  }
  // Pauses can only add delay, so an offset of -100 is made up by 8192 - 100 = 8092 of them: 31
  // full commands of 255 are 7905, and the last carries the remaining 187.
  EXPECT_EQ(system->sent[31].second, 187);
  EXPECT_EQ(total + 187, 8092u);
  system->stopIO(1);
}

TEST_F(SystemIOTest, AnOffsetBeyondOneRevolutionIsAlignedWithinOneRevolution) {
  build(2);
  FakeUnit* master = add(kUnitA, 0, 4, 4, 8192);
  FakeUnit* slave = add(kUnitB, 1, 4, 4, 8192);
  ASSERT_EQ(system->startIO(1), 0);
  // The slave's stamps are 1.25 revolutions early: an offset of 10240.
  constexpr UInt64 kPeriod = 8192ull * 20000;
  for (UInt64 k = 1; k <= 12 && !system->isMultiUnitSyncComplete(); ++k) {
    master->stamp[0] = k * 8192;
    // The added 1000000000 keeps the slave's unsigned stamps from wrapping: without it the first
    // would be 163840000 - 204800000, which is below zero.
    master->stamp[1] = 1'000'000'000 + k * kPeriod;
    slave->stamp[0] = k * 8192;
    slave->stamp[1] = 1'000'000'000 + k * kPeriod - 10240ull * 20000;
    system->performSyncAdjustments(8192);
  }
  ASSERT_TRUE(system->isMultiUnitSyncComplete());
  UInt32 total = 0;
  for (const auto& [unit, pauses] : system->sent) total += pauses;
  // 10240 frames are one revolution of 8192 and 2048 more, and only the 2048 are sent.
  EXPECT_EQ(total, 2048u) << "a whole revolution of pauses more aligns nothing further";
  system->stopIO(1);
}

TEST_F(SystemIOTest, UntilTwoUnitsAreInStepCyclesCopyNothingAndOneSideMeasures) {
  build(2);
  FakeUnit* master = add(kUnitA, 0, 2, 2, 64);
  FakeUnit* slave = add(kUnitB, 1, 2, 2, 64);
  master->record[0] = 42;
  ASSERT_EQ(system->startIO(1), 0);
  // Two units with two channels on each side make four software channels. The -1 shows whether a
  // cycle has copied anything.
  std::vector<SInt32> in(64 * 4, -1);
  std::vector<SInt32> out(64 * 4, 7);
  for (UInt64 k = 1; k <= 10; ++k) {
    // This also proves that one side alone measures: if the recording counted too, the tenth
    // measurement would fall in cycle 5 and this check would fail in cycle 6.
    ASSERT_FALSE(system->isMultiUnitSyncComplete()) << "cycle " << k;
    // Both units' rings turn together: nothing to pause.
    master->stamp[1] = k * 1'000'000;
    slave->stamp[1] = k * 1'000'000;
    // The playback side comes first and keeps the measurement; the tenth
    // completes the sync, and the recording of that cycle already copies.
    system->_writePlaybackData(64, 0, out.data());
    EXPECT_EQ(master->playback[0], 0) << "cycle " << k;
    system->_readRecordingData(64, 0, in.data());
    EXPECT_EQ(in[0], k < 10 ? -1 : 42) << "cycle " << k;
  }
  EXPECT_TRUE(system->isMultiUnitSyncComplete());
  // The units were in step from the start, so the sync completes without a single pause command.
  EXPECT_TRUE(system->sent.empty());
  system->stopIO(1);
}

TEST_F(SystemIOTest, MeasurementsWithoutAForwardRevolutionAreSkipped) {
  build(2);
  FakeUnit* master = add(kUnitA, 0, 4, 4, 8192);
  FakeUnit* slave = add(kUnitB, 1, 4, 4, 8192);
  ASSERT_EQ(system->startIO(1), 0);
  // The master's clock stands still: no period, nothing measured, nothing
  // sent, however often.
  master->stamp[1] = 0;
  slave->stamp[1] = 5;
  // Three times the ten measurements a sync normally takes, so skipped ones that were still
  // counted would complete it.
  for (int k = 0; k < 30; ++k) system->performSyncAdjustments(8192);
  EXPECT_TRUE(system->sent.empty());
  EXPECT_FALSE(system->isMultiUnitSyncComplete());
  system->stopIO(1);
}

TEST_F(SystemIOTest, ASingleUnitIsInStepAtOnceAndCopiesFromTheFirstCycle) {
  build();
  FakeUnit* unit = add(kUnitA, 0, 2, 2, 64);
  unit->record[0] = 42;
  ASSERT_EQ(system->startIO(1), 0);
  // There is no second unit to measure against, so the sync is complete as soon as IO has started
  // and the first cycle may already copy.
  EXPECT_TRUE(system->isMultiUnitSyncComplete());
  std::vector<SInt32> host(2, 0);
  system->_readRecordingData(1, 0, host.data());
  EXPECT_EQ(host[0], 42);
  system->stopIO(1);
}

}  // namespace
