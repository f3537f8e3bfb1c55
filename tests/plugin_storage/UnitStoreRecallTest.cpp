// A unit's stored dictionary and its recall, with the real unit on a
// simulated unit: what comes back after a restart of the audio system over
// the same storage, what a snapshot recall brings back and in which order,
// and what a multi-unit slave and a mismatched channel list leave alone.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <thread>

#include "../support/ClockWorker.h"
#include "../support/PluggedUnit.h"
#include "StorageFixture.h"

namespace storagetest {
namespace {

// Scans in list order and gives back the first input whose dynamic type is the analog one, or null
// when there is none. outIndex is written on a match and left as it was otherwise, so a caller
// must check the pointer before it relies on the index.
Kesto2DeviceAnalogInputChannel* FirstAnalogInput(Kesto2TAudioDevice& unit, size_t* outIndex = nullptr) {
  const auto& inputs = unit.inputChannels();
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (auto* analog = dynamic_cast<Kesto2DeviceAnalogInputChannel*>(inputs[i])) {
      if (outIndex != nullptr) *outIndex = i;
      return analog;
    }
  }
  return nullptr;
}

// Each test builds its own BuiltUnit objects on the one simulated unit, so several plug-in side
// units can follow one another over the same simulated hardware and the same storage.
class UnitStoreRecall : public ::testing::Test {
 protected:
  // The order matters: the clock is switched to manual before the system exists, and the settings
  // version is in the storage before createSystem runs, so the system starts over storage that
  // already has one.
  void SetUp() override {
    dispatch::UseManualClock();
    owner.put("Zelnar Settings Version", Num(2));
    system = owner.createSystem();
    simulated = std::make_unique<sim::SimulatedUnit>(SimConfig());
    simulated->plug();
  }
  // The units a test built are locals of its body and are gone by now; the simulated unit is
  // unplugged while the system still exists.
  void TearDown() override {
    simulated->unplug();
    owner.destroySystem();
  }

  // The audio server restarts over the same storage and the same unit.
  void restartSystem() {
    // The storage lives in owner and outlasts the system. The old pointer is dead after this line,
    // so system has to be assigned again before a test uses it.
    owner.destroySystem();
    system = owner.createSystem();
  }

  // A snapshot recall waits on the clock while the outputs are muted: it
  // runs on a thread of its own while the test moves the clock on.
  void recallOnThread(Kesto2TAudioDevice& unit, CFDictionaryRef settings, Ctx context) {
    // Not before the worker sleeps (the clock would run ahead of it), and
    // for a bounded real time: a recall that never ends says so.
    clockworker::RunOnClock(
        [&] {
          unit.recall(settings, context);
          return true;
        },
        10 * kMs, 10 * kMs, 3'600'000 * kMs);
  }

  // Sets on the first unit what the tests look for afterwards.
  void changeEverything(Kesto2TAudioDevice& unit) {
    // An ASSERT that fails here leaves this helper alone: storedDictionary goes on and stores what
    // was set so far. The pair count must be at least 2 because the next line routes the second
    // pair.
    ASSERT_GT(unit.outputPairCount(), 1u);
    // Routes the second pair to source 3; the tests read it back as getOutputSourceID(1) == 3.
    ASSERT_TRUE(unit._setOutputSourceID(Kesto2TAudioDevice::kRouteFirstPair + 1, 3, 0, Ctx::AppSet, true));
    CFStringRef deck = Str("Deck");
    unit.setIOBoardSPDIFReplacesLabel(0, deck, Ctx::AppSet);
    CFRelease(deck);
    CFStringRef comp = Str("Comp");
    // This setter counts the inserts from 1 while createInsertLabel counts from 0: the label set
    // here with 1 is read back with createInsertLabel(0).
    unit._setInsertLabel(comp, 1, Ctx::AppSet);
    CFRelease(comp);
    unit._setOutputAttenuation(Kesto2TAudioDevice::kMonitorMain, 10, 0, Ctx::AppSet);
    // Both outputs are stored unmuted, so the stored state (0) can be told from the mute (1) that
    // a snapshot recall sends first.
    unit._setOutputMute(Kesto2TAudioDevice::kMonitorMain, false, 0, Ctx::AppSet);
    unit._setOutputMute(Kesto2TAudioDevice::kMonitorHeadphone, false, 0, Ctx::AppSet);
    unit._setOutputDim(Kesto2TAudioDevice::kMonitorHeadphone, true, 0, Ctx::AppSet);
    unit._setSPDIFMirrors(0, 1, Ctx::AppSet);
    ASSERT_NE(unit.mixers(), nullptr);
    // The context stands before the value in this call, unlike in the output setters above.
    unit.mixers()->_setMixerChannelFaderLevel(0, 0, Ctx::AppSet, -12.0);
    CFStringRef kick = Str("Kick");
    unit.mixers()->_setMixerChannelLabel(0, kick, Ctx::AppSet);
    CFRelease(kick);
    Kesto2DeviceAnalogInputChannel* analog = FirstAnalogInput(unit);
    ASSERT_NE(analog, nullptr);
    analog->setPlus4Trim(1.5, Ctx::AppSet);
  }

  // The first unit's dictionary after changeEverything, as stored.
  CFDictionaryRef storedDictionary(const UnitRoleDescription& role = kMaster) {
    // This unit lives until the function returns; the dictionary outlives it and belongs to the
    // caller, who must release it.
    BuiltUnit first(*simulated, role);
    // EXPECT rather than ASSERT, because a GoogleTest ASSERT can stand only in a function that
    // returns void.
    EXPECT_TRUE(first.opened());
    changeEverything(first.get());
    return first->storeCreate();
  }

  // Stores a device list with this one dictionary in it. The array retains the dictionary through
  // its callbacks, so the caller may release its own reference straight afterwards.
  void storeUnitArray(CFDictionaryRef dict) {
    const void* values[] = {dict};
    owner.put("Devices Persistent Properties", CFArrayCreate(nullptr, values, 1, &kCFTypeArrayCallBacks));
  }

  std::vector<sim::Packet> sent(Prop property) const { return plugged::SentTo(*simulated, property); }

  StorageOwner owner;
  // Not owned here: owner creates and destroys it, and restartSystem replaces it, so a copy of
  // this pointer must not be kept across a restart.
  Quorinth2AudioSystem* system = nullptr;
  std::unique_ptr<sim::SimulatedUnit> simulated;
};

// Checks that the keys are there first, then the shape of the arrays: channel entries are matched
// to channels by position, so the counts must equal the unit's own lists.
TEST_F(UnitStoreRecall, StoredDictionaryHoldsEveryKeyWithAlignedChannelArrays) {
  BuiltUnit unit(*simulated, kMaster);
  ASSERT_TRUE(unit.opened());
  unit->setHeadphoneFollowMain(true, 0, Ctx::AppSet);
  CFDictionaryRef dict = unit->storeCreate();
  ASSERT_NE(dict, nullptr);
  for (const char* key :
       {"Model Name", "IOModule1 Type Name", "IOModule2 Type Name", "Kernel Driver Version Info",
        "Talkback Destination", "Remote Reference Level", "Remote Button Assignment", "Playback Names", "Device UID",
        "IOModule Type", "Mixer", "Input Channels", "Output Channels", "IOModule Optical Format",
        "IOModule SPDIF Mirrors", "IOModule SPDIF Replaces", "IOModule SPDIF Replaces Labels", "Insert Labels",
        "Monitor OutputID", "Main Out Mode", "Main Out Attenuation", "Main Out Mute", "Main Out Dim", "Main Out Sum",
        "Main Use Alt", "Main Source ID", "Main Alt Source ID", "Output Source ID", "Active Speaker Set",
        "Headphone Attenuation", "Headphone Mute", "Headphone Dim", "Headphone Sum", "Headphone Source ID",
        "Meter Over Hold", "Meter Peak Hold", "Clock Source ID"}) {
    CFStringRef k = Str(key);
    EXPECT_TRUE(CFDictionaryContainsKey(dict, k)) << key;
    CFRelease(k);
  }
  // The array is borrowed from dict under the Core Foundation Get rule: it is not released here
  // and is valid until dict is released at the end of the test.
  auto array = [&](const char* key) {
    CFStringRef k = Str(key);
    auto value = static_cast<CFArrayRef>(CFDictionaryGetValue(dict, k));
    CFRelease(k);
    return value;
  };
  ASSERT_EQ(static_cast<size_t>(CFArrayGetCount(array("Input Channels"))), unit->inputChannels().size());
  ASSERT_EQ(static_cast<size_t>(CFArrayGetCount(array("Output Channels"))), unit->outputChannels().size());
  for (CFIndex i = 0; i < CFArrayGetCount(array("Output Channels")); ++i) {
    EXPECT_EQ(CFGetTypeID(CFArrayGetValueAtIndex(array("Output Channels"), i)), CFDictionaryGetTypeID());
  }
  EXPECT_EQ(CFArrayGetCount(array("Mixer")), 5);
  EXPECT_EQ(CFArrayGetCount(array("Remote Button Assignment")), 9);
  EXPECT_EQ(CFArrayGetCount(array("Insert Labels")), 8);
  EXPECT_EQ(static_cast<UInt32>(CFArrayGetCount(array("Output Source ID"))), unit->outputPairCount());
  // The two entries differ (1, then 2), so a store that swapped the modules would fail here.
  EXPECT_EQ(IntOf(CFArrayGetValueAtIndex(array("IOModule Type"), 0)), 1);
  EXPECT_EQ(IntOf(CFArrayGetValueAtIndex(array("IOModule Type"), 1)), 2);
  EXPECT_EQ(IntOf(CFDictionaryGetValue(dict, CFSTR("Headphone Source ID"))), 0x40000000);
  EXPECT_EQ(Text(CFDictionaryGetValue(dict, CFSTR("Device UID"))), simulated->config().deviceUID);
  CFRelease(dict);
}

// Stores a changed unit, restarts the system and recalls into a newly built unit. Values owned by
// the storage are compared with constants, values left to the unit with what was read just before
// the recall, so the second group holds whatever state the unit opens with.
TEST_F(UnitStoreRecall, RestartBringsBackWhatNonVolatileRecallOwnsAndLeavesTheRestToTheUnit) {
  CFDictionaryRef dict = storedDictionary();
  storeUnitArray(dict);
  CFRelease(dict);
  restartSystem();

  BuiltUnit unit(*simulated, kMaster);
  ASSERT_TRUE(unit.opened());
  Kesto2DeviceAnalogInputChannel* analog = FirstAnalogInput(unit.get());
  ASSERT_NE(analog, nullptr);
  // What the unit holds before the recall: its own state.
  const UInt32 attenuation = unit->getOutputAttenuation(Kesto2TAudioDevice::kMonitorMain);
  const bool mainMute = unit->getOutputMute(Kesto2TAudioDevice::kMonitorMain);
  const bool hpDim = unit->getOutputDim(Kesto2TAudioDevice::kMonitorHeadphone);
  const UInt32 optical = unit->getOpticalFormat(0);
  const UInt32 mirrors = unit->getSPDIFMirrors(0);
  const double trim = analog->getPlus4Trim();
  const Float64 level = unit->mixers()->getLevel(0, 0);
  CFStringRef insertBefore = unit->createInsertLabel(0);

  // No dictionary is passed: the system looks up the stored one for this unit itself. The call
  // runs on the test's own thread, where nothing moves the manual clock on, so this recall has to
  // finish without waiting for it.
  system->startRecallSettings(&unit.get(), Ctx::NonVolatileRecall);

  // From storage: routing, S/PDIF replace labels, mixer labels.
  EXPECT_EQ(unit->getOutputSourceID(1), 3u);
  EXPECT_EQ(Text(unit->getSPDIFReplacesLabel(0)), "Deck");
  CFStringRef label = unit->mixers()->copyLabel(0);
  EXPECT_EQ(Text(label), "Kick");
  // CFRelease must not be given null, and a missing label has already been reported by the
  // comparison above.
  if (label != nullptr) CFRelease(label);
  // Left to the unit: monitor levels, mutes, optical format, S/PDIF
  // choices, insert labels; channel and mixer values wait for a snapshot.
  EXPECT_EQ(unit->getOutputAttenuation(Kesto2TAudioDevice::kMonitorMain), attenuation);
  EXPECT_EQ(unit->getOutputMute(Kesto2TAudioDevice::kMonitorMain), mainMute);
  EXPECT_EQ(unit->getOutputDim(Kesto2TAudioDevice::kMonitorHeadphone), hpDim);
  EXPECT_EQ(unit->getOpticalFormat(0), optical);
  EXPECT_EQ(unit->getSPDIFMirrors(0), mirrors);
  CFStringRef insertAfter = unit->createInsertLabel(0);
  // Compared as text, since the two strings were created by separate calls and need not be the
  // same object.
  EXPECT_EQ(Text(insertAfter), Text(insertBefore));
  CFRelease(insertAfter);
  CFRelease(insertBefore);
  EXPECT_EQ(analog->getPlus4Trim(), trim);
  EXPECT_EQ(unit->mixers()->getLevel(0, 0), level);
}

TEST_F(UnitStoreRecall, SnapshotRecallMutesFirstAndRestoresTheMutesLast) {
  CFDictionaryRef dict = storedDictionary();
  BuiltUnit unit(*simulated, kMaster);
  ASSERT_TRUE(unit.opened());
  Kesto2DeviceAnalogInputChannel* analog = FirstAnalogInput(unit.get());
  ASSERT_NE(analog, nullptr);
  // Drops the packets sent while the unit was opened, so that packets[0] below is the first one of
  // the recall.
  simulated->clearRecords();

  recallOnThread(unit.get(), dict, Ctx::SnapshotFileRecall);

  const auto packets = simulated->receivedPackets();
  // Two mutes at the start and two final states at the end make four; fewer would let the two
  // checked ranges overlap.
  ASSERT_GE(packets.size(), 4u);
  // Both outputs muted before anything else is sent ...
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(packets[i].property(), static_cast<std::uint8_t>(Prop::OutputMute));
    EXPECT_EQ(packets[i].data().at(0), 1);
  }
  // The order of the two is left open here: 0 + 1 and 1 + 0 both give 1, while the same output
  // muted twice gives 0 or 2 and fails.
  EXPECT_EQ(packets[0].index1() + packets[1].index1(), 1);  // outputs 0 and 1
  // ... and the stored (unmuted) states are the last packets.
  const auto& last = packets[packets.size() - 1];
  const auto& beforeLast = packets[packets.size() - 2];
  EXPECT_EQ(beforeLast.property(), static_cast<std::uint8_t>(Prop::OutputMute));
  EXPECT_EQ(last.property(), static_cast<std::uint8_t>(Prop::OutputMute));
  EXPECT_EQ(last.data().at(0), 0);
  EXPECT_EQ(beforeLast.data().at(0), 0);
  // The packets show what the unit was told; these two show that the plug-in's kept state agrees
  // with it.
  EXPECT_FALSE(unit->getOutputMute(Kesto2TAudioDevice::kMonitorMain));
  EXPECT_FALSE(unit->getOutputMute(Kesto2TAudioDevice::kMonitorHeadphone));
  // The snapshot brings back the monitor, channel and mixer values.
  EXPECT_EQ(unit->getOutputAttenuation(Kesto2TAudioDevice::kMonitorMain), 10u);
  EXPECT_TRUE(unit->getOutputDim(Kesto2TAudioDevice::kMonitorHeadphone));
  EXPECT_EQ(unit->getSPDIFMirrors(0), 1u);
  CFStringRef insert = unit->createInsertLabel(0);
  EXPECT_EQ(Text(insert), "Comp");
  CFRelease(insert);
  EXPECT_DOUBLE_EQ(analog->getPlus4Trim(), 1.5);
  EXPECT_DOUBLE_EQ(unit->mixers()->getLevel(0, 0), -12.0);
  EXPECT_EQ(unit->getOutputSourceID(1), 3u);
  CFRelease(dict);
}

TEST_F(UnitStoreRecall, SnapshotRecallEndsWithStoredMutesEvenWhenTheyEqualTheKeptOnes) {
  // The unit already holds the stored (muted) state: the recall's own mute
  // packets must still be followed by the stored state.
  BuiltUnit unit(*simulated, kMaster);
  unit->_setOutputMute(Kesto2TAudioDevice::kMonitorMain, false, 0, Ctx::AppSet);
  // Taken from the very unit it is recalled into, so stored and kept mutes are equal. A recall
  // that skipped unchanged values would send the main output's 1 and never the 0 after it.
  CFDictionaryRef dict = unit->storeCreate();
  simulated->clearRecords();
  recallOnThread(unit.get(), dict, Ctx::SnapshotFileRecall);
  const auto mutes = sent(Prop::OutputMute);
  ASSERT_GE(mutes.size(), 4u);
  bool mainEndsUnmuted = false;
  // Later packets overwrite the flag, so the last one for the main output decides: 1 and then 0
  // ends in true, 0 and then 1 in false.
  for (const auto& p : mutes) {
    if (p.index1() == Kesto2TAudioDevice::kMonitorMain) mainEndsUnmuted = p.data().at(0) == 0;
  }
  EXPECT_TRUE(mainEndsUnmuted);
  CFRelease(dict);
}

// A snapshot recall mutes both outputs, then sends each output's stored
// mute once; an output whose mute the snapshot lacks gets its kept state,
// so that it never stays muted behind the plug-in's back.
TEST_F(UnitStoreRecall, SnapshotRecallSendsEachOutputsFinalMuteOnce) {
  BuiltUnit unit(*simulated, kMaster);
  unit->_setOutputMute(Kesto2TAudioDevice::kMonitorMain, false, 0, Ctx::AppSet);
  unit->_setOutputMute(Kesto2TAudioDevice::kMonitorHeadphone, false, 0, Ctx::AppSet);
  CFDictionaryRef stored = unit->storeCreate();
  for (const bool withMainMute : {true, false}) {
    SCOPED_TRACE(withMainMute ? "with the main mute" : "without the main mute");
    // A copy for each pass, so that taking the main mute out in the second pass leaves stored as
    // it was.
    CFMutableDictionaryRef dict = CFDictionaryCreateMutableCopy(nullptr, 0, stored);
    // With the key gone, the final 0 for the main output can come only from the kept state, which
    // is unmuted since the set above and the first pass.
    if (!withMainMute) CFDictionaryRemoveValue(dict, CFSTR("Main Out Mute"));
    simulated->clearRecords();
    recallOnThread(unit.get(), dict, Ctx::SnapshotFileRecall);
    std::vector<std::pair<int, int>> mutes;  // output, value
    for (const auto& p : sent(Prop::OutputMute)) mutes.emplace_back(p.index1(), p.data().at(0));
    // Main and headphone muted, then main and headphone unmuted. Comparing the whole list fixes
    // the order and also fails on a repeated or extra mute packet.
    const std::vector<std::pair<int, int>> expected = {{0, 1}, {1, 1}, {0, 0}, {1, 0}};
    EXPECT_EQ(mutes, expected);
    EXPECT_FALSE(unit->getOutputMute(Kesto2TAudioDevice::kMonitorMain));
    CFRelease(dict);
  }
  CFRelease(stored);
}

// The same dictionary is recalled into a slave and into a master, both times as a snapshot, so the
// role alone decides whether the talkback, remote and clock values are taken over.
TEST_F(UnitStoreRecall, SlaveLeavesTheSystemKeysAndTheClockSourceAlone) {
  BuiltUnit first(*simulated, kMaster);
  system->setTalkbackDestination(3);
  system->setRemoteReferenceLevel(7);
  system->setRemoteRemoteButtonAssignment(0, 22);
  const UInt32 clockCount = first->clockSources().count();
  // Source index 1 is stored and index 0 is set before each recall, which takes at least two
  // sources.
  ASSERT_GT(clockCount, 1u);
  first->setClockSourceID(1, Ctx::AppSet);
  CFDictionaryRef dict = first->storeCreate();

  struct Case {
    const char* name;
    UnitRoleDescription role;
    bool applied;
  };
  const Case cases[] = {{"slave", kSlave, false}, {"master", kMaster, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew in each pass to values other than the stored ones (9 against 3, 20 against 7, 15
    // against 22), so both a value applied and a value left alone can be seen.
    system->setTalkbackDestination(9);
    system->setRemoteReferenceLevel(20);
    system->setRemoteRemoteButtonAssignment(0, 15);
    BuiltUnit unit(*simulated, c.role);
    unit->setClockSourceID(0, Ctx::AppSet);
    recallOnThread(unit.get(), dict, Ctx::SnapshotFileRecall);
    EXPECT_EQ(system->talkbackDestinationID(), c.applied ? 3u : 9u);
    EXPECT_EQ(system->remoteReferenceLevel(), c.applied ? 7u : 20u);
    EXPECT_EQ(system->remoteButtonFunction(0), c.applied ? 22u : 15u);
    // 99 is neither expected result, so a getter that wrote nothing would fail in both cases.
    UInt32 current = 99;
    unit->getCurrentClockSourceID(&current);
    EXPECT_EQ(current, c.applied ? 1u : 0u);
  }
  CFRelease(dict);
}

// An array with more entries than the unit has inputs is refused as a whole, even though its
// leading entries still match; an equal or shorter one is applied from the front.
TEST_F(UnitStoreRecall, InputChannelArrayLongerThanTheInputListIsNotApplied) {
  CFDictionaryRef dict = storedDictionary();
  auto inputs = static_cast<CFArrayRef>(CFDictionaryGetValue(dict, CFSTR("Input Channels")));
  ASSERT_NE(inputs, nullptr);

  struct Case {
    const char* name;
    CFIndex delta;  // entries added (+) or dropped from the end (-)
    bool applied;
  };
  const Case cases[] = {{"one more", 1, false}, {"same", 0, true}, {"one fewer", -1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CFMutableArrayRef changed = CFArrayCreateMutableCopy(nullptr, 0, inputs);
    if (c.delta > 0) {
      // The added entry is an empty dictionary: it carries no setting itself, so the count is what
      // differs from the "same" case.
      CFDictionaryRef extra = CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                 &kCFTypeDictionaryValueCallBacks);
      CFArrayAppendValue(changed, extra);
      CFRelease(extra);
    } else if (c.delta < 0) {
      // Dropping from the end keeps the remaining entries at their positions, so each still
      // belongs to the same input.
      CFArrayRemoveValueAtIndex(changed, CFArrayGetCount(changed) - 1);
    }
    CFMutableDictionaryRef settings = CFDictionaryCreateMutableCopy(nullptr, 0, dict);
    CFDictionarySetValue(settings, CFSTR("Input Channels"), changed);
    CFRelease(changed);

    BuiltUnit unit(*simulated, kMaster);
    size_t index = 0;
    Kesto2DeviceAnalogInputChannel* analog = FirstAnalogInput(unit.get(), &index);
    ASSERT_NE(analog, nullptr);
    // The analog input must not be the last one, or the "one fewer" case would drop its entry:
    // with 8 inputs, index 6 passes (7 < 8) and index 7 does not.
    ASSERT_LT(index + 1, unit->inputChannels().size());
    const double before = analog->getPlus4Trim();
    recallOnThread(unit.get(), settings, Ctx::SnapshotFileRecall);
    EXPECT_DOUBLE_EQ(analog->getPlus4Trim(), c.applied ? 1.5 : before);
    CFRelease(settings);
  }
  CFRelease(dict);
}

// The listed keys get a string where the recall expects an array or another type. Core Foundation
// array calls must not be made on a string, so the recall has to check the type of a value before
// it uses it.
TEST_F(UnitStoreRecall, RecallOfMalformedValuesChangesNothingAndDoesNotCrash) {
  BuiltUnit unit(*simulated, kMaster);
  const UInt32 source = unit->getOutputSourceID(0);
  CFMutableDictionaryRef bad =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFStringRef text = Str("nonsense");
  for (const char* key : {"Mixer", "Input Channels", "Output Channels", "Output Source ID", "Insert Labels",
                          "IOModule SPDIF Replaces Labels", "Main Out Attenuation", "Playback Names"}) {
    CFStringRef k = Str(key);
    CFDictionarySetValue(bad, k, text);
    CFRelease(k);
  }
  CFRelease(text);
  recallOnThread(unit.get(), bad, Ctx::SnapshotFileRecall);
  EXPECT_EQ(unit->getOutputSourceID(0), source);
  // Null settings must be accepted too; this call runs directly on the test's thread.
  unit->recall(nullptr, Ctx::NonVolatileRecall);
  CFRelease(bad);
}

}  // namespace
}  // namespace storagetest

namespace storagetest {
namespace {

// The two look-ups compare the UID differently: GetDeviceSettingsFromStorage wants the exact
// spelling and finds nothing, while startRecallSettings ignores case and applies the same stored
// dictionary.
TEST_F(UnitStoreRecall, UIDDifferingInCaseMatchesTheRecallButNotTheSettingsCopy) {
  CFDictionaryRef dict = storedDictionary();
  CFMutableDictionaryRef lower = CFDictionaryCreateMutableCopy(nullptr, 0, dict);
  CFRelease(dict);
  std::string uid = simulated->config().deviceUID;
  // The cast to unsigned char comes first because tolower is undefined for negative values other
  // than EOF, which a plain char may hold.
  for (char& ch : uid) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Without an upper-case letter in the configured UID both spellings would be equal and the test
  // would show nothing.
  ASSERT_NE(uid, simulated->config().deviceUID);
  CFStringRef text = Str(uid.c_str());
  CFDictionarySetValue(lower, CFSTR("Device UID"), text);
  CFRelease(text);
  storeUnitArray(lower);
  CFRelease(lower);

  BuiltUnit unit(*simulated, kMaster);
  EXPECT_EQ(system->GetDeviceSettingsFromStorage(&unit.get()), nullptr);
  system->startRecallSettings(&unit.get(), Ctx::NonVolatileRecall);
  EXPECT_EQ(Text(unit->getSPDIFReplacesLabel(0)), "Deck");
}

}  // namespace
}  // namespace storagetest
