// A unit that is away: the plug-in object over the host's storage and two
// simulated units of one chain, on the manual clock. A unit that is away at
// the start (a placeholder for its stored record) or that leaves while the
// plug-in runs is shown and stored with its own settings until it comes
// back; the chain's own settings (talkback, remote, playback names, meter
// holds) are never taken from it, and its record carries them as the chain
// holds them now; clients cannot change it meanwhile, by any path; a
// snapshot recalled meanwhile is kept for it and reaches it when it is back.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/ClockWorker.h"
#include "ChainOfTwoFixture.h"
#include "../support/Envelopes.h"
#include "FakeHost.h"
#include "Kesto2TAudioDevice.h"
#include "MainLoopThread.h"
#include "MarivaneIO2DeviceProperty.h"
#include "Quorinth2AudioSystem.h"
#include "ZelnarPropertySelectors.h"
#include "ZelnarTBTAudioPlugIn.h"
#include "dispatch/Clock.h"
#include "iokit/IOMessage.h"
#include "iokit/KernelRegistry.h"
#include "simulator/SimulatedUnit.h"

namespace {

using chainoftwo::kMs;
using chainoftwo::kUnits;
using chainoftwo::Number;
using chainoftwo::Text;
using chainoftwo::Button;
constexpr UInt32 kHeadphone = Kesto2TAudioDevice::kMonitorHeadphone;
using Prop = _MarivaneIO2DeviceProperty;
// The keys of the chain's own settings in every unit's record.
const std::vector<std::string> kChainKeys = {"Talkback Destination", "User Selected Talkback Device",
                                             "Remote Reference Level", "Remote Button Assignment", "Playback Names"};

const auto* const kMainLoop = ::testing::AddGlobalTestEnvironment(new MainLoopThread);

// The unit record at `index` of a snapshot (not retained), or null.
CFDictionaryRef SnapshotEntry(CFDictionaryRef snapshot, CFIndex index) {
  auto units = CFDictionaryGetValue(snapshot, CFSTR("Devices Persistent Properties"));
  if (units == nullptr || CFGetTypeID(units) != CFArrayGetTypeID() || CFArrayGetCount(static_cast<CFArrayRef>(units)) <= index)
    return nullptr;
  return static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(units), index));
}

// Sets item `index` of the array `key` of a record being edited.
void SetArrayItem(CFMutableDictionaryRef record, CFStringRef key, CFIndex index, CFTypeRef value) {
  cf::CFPtr<CFMutableArrayRef> items(
      CFArrayCreateMutableCopy(nullptr, 0, static_cast<CFArrayRef>(CFDictionaryGetValue(record, key))));
  CFArraySetValueAtIndex(items.get(), index, value);
  CFDictionarySetValue(record, key, items.get());
}

// The first playback name a record holds.
std::string FirstPlaybackName(CFDictionaryRef record) {
  auto names = record != nullptr ? CFDictionaryGetValue(record, CFSTR("Playback Names")) : nullptr;
  if (names == nullptr || CFGetTypeID(names) != CFArrayGetTypeID() || CFArrayGetCount(static_cast<CFArrayRef>(names)) == 0)
    return "<none>";
  return Text(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(names), 0));
}

// The keys whose values two records do not share.
std::vector<std::string> DifferingKeys(CFDictionaryRef a, CFDictionaryRef b) {
  if (a == nullptr || b == nullptr) return {"<no record>"};
  std::vector<std::string> keys;
  for (CFDictionaryRef from : {a, b}) {
    std::vector<const void*> names(static_cast<size_t>(CFDictionaryGetCount(from)));
    CFDictionaryGetKeysAndValues(from, names.data(), nullptr);
    for (const void* name : names) {
      auto key = static_cast<CFStringRef>(name);
      CFTypeRef x = CFDictionaryGetValue(a, key), y = CFDictionaryGetValue(b, key);
      const std::string text = cf::ToStdString(key);
      if ((x == nullptr || y == nullptr || !CFEqual(x, y)) && std::find(keys.begin(), keys.end(), text) == keys.end())
        keys.push_back(text);
    }
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

class AwayUnit : public chainoftwo::ChainOfTwo {
 protected:
  AwayUnit() : ChainOfTwo("UNIT-AWAY-A", "UNIT-AWAY-B", 0x5A0) {}

  // The master pulled out while talkback dims it, talkback ended while it
  // is away: it still holds talkback's dim, and is owed its record.
  void pullOutTheMasterAsTalkbackDimsItThenEndTalkback() {
    ASSERT_EQ(setU32(kZelnarCustomProperty_MiscDeviceSettings, 6, 1), 0) << "talkback on";
    run(6000);
    ASSERT_NO_FATAL_FAILURE(pullOut(0));
    ASSERT_EQ(setU32(kZelnarCustomProperty_MiscDeviceSettings, 6, 0), 0) << "talkback off";
    run(6000);
  }
  // The chain's snapshot as saved now, its second unit's entry with
  // headphone level 27 and whatever `edit` changes besides.
  CFDictionaryRef snapshotWithSecondUnitsEntry(const std::function<void(CFMutableDictionaryRef)>& edit) {
    cf::CFPtr<CFDictionaryRef> saved(system()->_createSnapShotDictionary());
    CFMutableDictionaryRef snapshot = CFDictionaryCreateMutableCopy(nullptr, 0, saved.get());
    cf::CFPtr<CFMutableArrayRef> entries(CFArrayCreateMutableCopy(
        nullptr, 0, static_cast<CFArrayRef>(CFDictionaryGetValue(saved.get(), CFSTR("Devices Persistent Properties")))));
    cf::CFPtr<CFMutableDictionaryRef> entry(CFDictionaryCreateMutableCopy(nullptr, 0, SnapshotEntry(saved.get(), 1)));
    const SInt32 level = 27;
    cf::CFPtr<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberSInt32Type, &level));
    CFDictionarySetValue(entry.get(), CFSTR("Headphone Attenuation"), number.get());
    edit(entry.get());
    CFArraySetValueAtIndex(entries.get(), 1, entry.get());
    CFDictionarySetValue(snapshot, CFSTR("Devices Persistent Properties"), entries.get());
    return snapshot;
  }
  // Replaces keys of the stored record at `index`.
  void rewriteStored(CFIndex index, const std::vector<std::pair<const char*, CFTypeRef>>& values) {
    cf::CFPtr<CFPropertyListRef> units(host.stored(kUnits));
    ASSERT_TRUE(units && CFGetTypeID(units.get()) == CFArrayGetTypeID());
    cf::CFPtr<CFMutableArrayRef> copy(CFArrayCreateMutableCopy(nullptr, 0, static_cast<CFArrayRef>(units.get())));
    cf::CFPtr<CFMutableDictionaryRef> record(CFDictionaryCreateMutableCopy(
        nullptr, 0, static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(copy.get(), index))));
    for (const auto& [key, value] : values)
      CFDictionarySetValue(record.get(), cf::CFPtr<CFStringRef>(cf::CreateString(key)).get(), value);
    CFArraySetValueAtIndex(copy.get(), index, record.get());
    host.store(kUnits, copy.get());
  }
  // A client's set of a unit's setting, through the system as clients reach
  // it: the headphone level, or the label of insert 1.
  OSStatus setHeadphoneLevel(AudioObjectID unit, UInt32 level) {
    CFPropertyListRef value = envelopes::U32Envelope(level);
    const AudioObjectPropertyAddress address{kZelnarCustomProperty_OutputLevel, kAudioObjectPropertyScopeGlobal, unit | 2u};
    const OSStatus status =
        system()->setPropertyData(system()->getAudioObjectID(), 0, &address, 0, nullptr, sizeof value, &value);
    CFRelease(value);
    return status;
  }
  OSStatus setInsertLabel(AudioObjectID unit, const std::string& text) {
    CFPropertyListRef value = envelopes::StringEnvelope(text.c_str());
    const AudioObjectPropertyAddress address{kZelnarCustomProperty_InsertNameForID, kAudioObjectPropertyScopeInput, unit};
    const OSStatus status =
        system()->setPropertyData(system()->getAudioObjectID(), 0, &address, 0, nullptr, sizeof value, &value);
    CFRelease(value);
    return status;
  }
  static std::string InsertLabel(CFDictionaryRef record) {
    auto labels = record != nullptr ? CFDictionaryGetValue(record, CFSTR("Insert Labels")) : nullptr;
    if (labels == nullptr || CFGetTypeID(labels) != CFArrayGetTypeID() || CFArrayGetCount(static_cast<CFArrayRef>(labels)) == 0)
      return "<none>";
    return Text(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(labels), 0));
  }
  // The UIDs of the stored records, in order.
  std::vector<std::string> storedUIDs() {
    std::vector<std::string> uids;
    for (CFIndex i = 0;; ++i) {
      const auto record = stored(i);
      if (!record) return uids;
      uids.push_back(Text(CFDictionaryGetValue(record.get(), CFSTR("Device UID"))));
    }
  }
  // The server stops with `position` away, and starts again the same way.
  void restartWithUnitAway(size_t position) {
    stopPlugIn();
    simulated[1 - position]->plug();
    startPlugIn();
    ASSERT_EQ(system()->units().size(), 2u);
    ASSERT_TRUE(unitAt(position) != nullptr && unitAt(position)->isDisconnected());
  }
  std::string playbackLabel() {
    cf::CFPtr<CFArrayRef> labels(system()->copyCustomPlaybackLabels());
    return labels && CFArrayGetCount(labels.get()) > 0 ? Text(CFArrayGetValueAtIndex(labels.get(), 0)) : "<none>";
  }
  UInt32 peakHold() {
    UInt32 mode = 99;
    system()->getMeterPeakHold(&mode);
    return mode;
  }
};

// The master is away at the start. It shows its own settings (every key it
// keeps as stored), the chain's settings come from the unit that is there,
// and what a client changes of the unit meanwhile never reaches its record;
// its record carries the chain's settings as they are now. When it comes
// back it recalls its own settings from that record, and the chain keeps
// its newest settings.
TEST_F(AwayUnit, AMasterAwayAtTheStartTakesNoneOfTheChainsSettingsAndComesBackToTheNewest) {
  for (auto& unit : simulated) unit->plug();
  startPlugIn();
  ASSERT_EQ(system()->units().size(), 2u);
  ASSERT_FALSE(unitAt(0)->isDisconnected() || unitAt(1)->isDisconnected());
  // The chain's settings and one of the master's own; both records hold
  // the chain's.
  system()->setTalkbackDestination(2);
  system()->setRemoteRemoteButtonAssignment(0, 4);
  system()->setCustomPlaybackLabel(1, CFSTR("Vox"), _eChangeContext::AppSet);
  ASSERT_EQ(system()->setMeterPeakHold(1), 0);
  ASSERT_TRUE(unitAt(0)->_setOutputAttenuation(kHeadphone, 30, 0, _eChangeContext::AppSet));
  run(6000);
  ASSERT_EQ(Number(stored(0).get(), "Headphone Attenuation"), 30);
  ASSERT_EQ(FirstPlaybackName(stored(1).get()), "Vox");
  stopPlugIn();

  // The master's record holds other chain settings than the other unit's,
  // and a key the plug-in does not know.
  const SInt32 destination = 5;
  cf::CFPtr<CFNumberRef> five(CFNumberCreate(nullptr, kCFNumberSInt32Type, &destination));
  cf::CFPtr<CFMutableArrayRef> names(CFArrayCreateMutableCopy(
      nullptr, 0, static_cast<CFArrayRef>(CFDictionaryGetValue(stored(0).get(), CFSTR("Playback Names")))));
  CFArraySetValueAtIndex(names.get(), 0, CFSTR("Gtr"));
  ASSERT_NO_FATAL_FAILURE(rewriteStored(
      0, {{"Talkback Destination", five.get()}, {"Playback Names", names.get()}, {"Written By Hand", CFSTR("kept")}}));
  const auto master = stored(0);

  // The server starts again with the master away.
  simulated[1]->plug();
  startPlugIn();
  ASSERT_EQ(system()->units().size(), 2u);
  Kesto2TAudioDevice* away = unitAt(0);
  ASSERT_TRUE(away != nullptr && away->isDisconnected()) << "the master is listed offline";
  ASSERT_FALSE(unitAt(1)->isDisconnected());
  // It shows what it was stored with: every key of its own.
  cf::CFPtr<CFDictionaryRef> shown(away->createSettingsDictionary());
  std::vector<std::string> expected = kChainKeys;
  expected.insert(expected.end(), {"Kernel Driver Version Info", "Written By Hand"});
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> differing = DifferingKeys(shown.get(), master.get());
  differing.erase(std::remove_if(differing.begin(), differing.end(),
                                 [&](const std::string& key) {
                                   return std::find(expected.begin(), expected.end(), key) != expected.end();
                                 }),
                  differing.end());
  EXPECT_EQ(differing, std::vector<std::string>{}) << "settings the unit away does not show as stored";
  EXPECT_EQ(away->getOutputAttenuation(kHeadphone), 30u);
  // The chain's settings are the unit's that is there, not the away master's.
  EXPECT_EQ(system()->talkbackDestinationID(), 2u);
  EXPECT_EQ(system()->remoteButtonFunction(0), 4u);
  EXPECT_EQ(playbackLabel(), "Vox");

  // The chain's settings change while it is away; a client's change of the
  // unit away is refused.
  system()->setTalkbackDestination(3);
  system()->setCustomPlaybackLabel(1, CFSTR("Keys"), _eChangeContext::AppSet);
  ASSERT_EQ(system()->setMeterPeakHold(2), 0);
  EXPECT_EQ(peakHold(), 2u) << "the chain's meter hold is read on the unit that is there";
  EXPECT_EQ(away->getMeterPeakHold(), 1u) << "the chain's meter hold is not given to the unit away";
  CFPropertyListRef level = envelopes::U32Envelope(12);
  const AudioObjectPropertyAddress address{kZelnarCustomProperty_OutputLevel, kAudioObjectPropertyScopeGlobal,
                                           away->getAudioObjectID() | 2u};
  EXPECT_EQ(system()->setPropertyData(system()->getAudioObjectID(), 0, &address, 0, nullptr, sizeof level, &level),
            kAudioHardwareIllegalOperationError);
  CFRelease(level);
  EXPECT_EQ(away->getOutputAttenuation(kHeadphone), 30u);
  run(6000);
  EXPECT_EQ(FirstPlaybackName(stored(1).get()), "Keys") << "the unit that is there is stored with the chain's";
  EXPECT_EQ(DifferingKeys(stored(0).get(), master.get()),
            (std::vector<std::string>{"Playback Names", "Talkback Destination"}))
      << "the stored record of the master away: its own keys as stored, the chain's as they are now";
  EXPECT_EQ(FirstPlaybackName(stored(0).get()), "Keys");
  EXPECT_EQ(Number(stored(0).get(), "Talkback Destination"), 3);

  // It comes back and recalls its record as an arriving master does, but
  // the chain's settings stay the newest; the clients hear of every monitor
  // setting of the unit in its place, which may read differently from what
  // the placeholder showed.
  const AudioObjectID id = away->getAudioObjectID();
  host.clearCalls();
  simulated[0]->plug();
  run(12000);
  ASSERT_TRUE(unitAt(0) != nullptr && !unitAt(0)->isDisconnected());
  EXPECT_EQ(unitAt(0)->getAudioObjectID(), id);
  EXPECT_EQ(system()->talkbackDestinationID(), 3u);
  EXPECT_EQ(playbackLabel(), "Keys");
  for (const AudioObjectPropertySelector selector :
       {kZelnarCustomProperty_OutputLevel, kZelnarCustomProperty_OutputMute, kZelnarCustomProperty_OutputDim,
        kZelnarCustomProperty_OutputSumToMono}) {
    for (const UInt32 element : {1u, 2u}) {
      const auto calls = host.calls();
      EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const RecordedCall& call) {
        return call.objectID == system()->getAudioObjectID() && call.has(selector, id | element);
      })) << "no notice of " << std::hex << selector << " element " << element;
    }
  }
}

// A unit pulled out while the plug-in runs, a change of its own still
// waiting for the write-behind: it is stored with what it held as it left,
// and with the chain's settings as they are after it left.
TEST_F(AwayUnit, AUnitThatLeavesIsStoredWithWhatItHeldAsItLeft) {
  for (auto& unit : simulated) unit->plug();
  startPlugIn();
  ASSERT_EQ(system()->units().size(), 2u);
  system()->setCustomPlaybackLabel(1, CFSTR("Vox"), _eChangeContext::AppSet);
  run(6000);
  ASSERT_TRUE(unitAt(1)->_setOutputAttenuation(kHeadphone, 25, 0, _eChangeContext::AppSet));
  run(1000);
  ASSERT_EQ(Number(stored(1).get(), "Headphone Attenuation"), 40) << "the change still waits for the write-behind";
  simulated[1]->unplug();
  run(1000);
  ASSERT_TRUE(unitAt(1) != nullptr && unitAt(1)->isDisconnected());
  system()->setCustomPlaybackLabel(1, CFSTR("Keys"), _eChangeContext::AppSet);
  run(8000);
  EXPECT_EQ(Number(stored(1).get(), "Headphone Attenuation"), 25);
  EXPECT_EQ(FirstPlaybackName(stored(1).get()), "Keys");
  EXPECT_EQ(FirstPlaybackName(stored(0).get()), "Keys");
}

// A client writes an insert label of a unit again and again while the unit
// reports its own labels from its front panel: both replace the same label,
// and neither reads one the other has just let go of (the sanitizers see
// to that); the label shown and stored is one of those written.
TEST_F(AwayUnit, AClientsLabelAndTheUnitsOwnMeetWithoutHarm) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  const AudioObjectID id = unitAt(0)->getAudioObjectID();
  constexpr int kRounds = 300;
  std::atomic<int> refused{0};
  std::thread client([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (setInsertLabel(id, "Client " + std::to_string(i)) != 0) ++refused;
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    const std::string text = "Panel " + std::to_string(i);
    simulated[0]->sendFrontPanelChange(static_cast<std::uint8_t>(_MarivaneIO2DeviceProperty::InsertLabel), 0, 0,
                                       std::vector<std::uint8_t>(text.begin(), text.end() + 1));
    if (i % 10 == 0) run(10);
  }
  client.join();
  run(6000);
  EXPECT_EQ(refused.load(), 0);
  cf::CFPtr<CFStringRef> shown(unitAt(0)->createInsertLabel(0));
  const std::string label = Text(shown.get());
  EXPECT_TRUE(label.rfind("Client ", 0) == 0 || label.rfind("Panel ", 0) == 0) << label;
  EXPECT_EQ(InsertLabel(stored(0).get()), label);
}

// A client keeps setting a unit's headphone level while the unit is pulled
// out: every set is either refused or kept. The unit, plugged in again
// before the write-behind came, comes back with the last level answered as
// taken, and is stored with it.
TEST_F(AwayUnit, WhatWasTakenAsAUnitLeftComesBackWithIt) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  const AudioObjectID id = unitAt(0)->getAudioObjectID();
  ASSERT_EQ(setHeadphoneLevel(id, 10), 0);
  ASSERT_EQ(setInsertLabel(id, "Before"), 0);
  run(6000);
  ASSERT_EQ(Number(stored(0).get(), "Headphone Attenuation"), 10);

  std::atomic<bool> stop{false};
  std::atomic<UInt32> taken{0};
  std::atomic<int> sets{0};
  std::thread client([&] {
    for (UInt32 level = 11; !stop; level = level == 60 ? 11 : level + 1) {
      if (setHeadphoneLevel(id, level) == 0) taken = level;
      ++sets;
    }
  });
  while (sets < 50) std::this_thread::yield();
  simulated[0]->unplug();
  for (int i = 0; i < 50 && !(unitAt(0) != nullptr && unitAt(0)->isDisconnected()); ++i) run(10);
  const int setsAtLeave = sets;
  while (sets < setsAtLeave + 50) std::this_thread::yield();
  stop = true;
  client.join();
  ASSERT_TRUE(unitAt(0) != nullptr && unitAt(0)->isDisconnected());
  ASSERT_NE(taken.load(), 0u);
  EXPECT_EQ(unitAt(0)->getOutputAttenuation(kHeadphone), taken.load()) << "the unit away shows the last level taken";

  simulated[0]->plug();
  run(3000);
  ASSERT_TRUE(unitAt(0) != nullptr && !unitAt(0)->isDisconnected());
  EXPECT_EQ(unitAt(0)->getOutputAttenuation(kHeadphone), taken.load()) << "the unit came back without the last level taken";
  run(6000);
  EXPECT_EQ(Number(stored(0).get(), "Headphone Attenuation"), static_cast<SInt32>(taken.load()));
  EXPECT_EQ(InsertLabel(stored(0).get()), "Before");
}

// The stored records list only the first unit (as written when it alone
// was placed). The second leaves and comes back; the server stops while it
// is on its way in: what a client set meanwhile is stored all the same,
// and both units have their records.
TEST_F(AwayUnit, AStopWhileAUnitArrivesStoresWhatWasTaken) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  const AudioObjectID id = unitAt(0)->getAudioObjectID();
  {
    cf::CFPtr<CFMutableArrayRef> first(CFArrayCreateMutable(nullptr, 1, &kCFTypeArrayCallBacks));
    CFArrayAppendValue(first.get(), stored(0).get());
    host.store(kUnits, first.get());
  }
  ASSERT_EQ(setHeadphoneLevel(id, 21), 0);
  simulated[1]->unplug();
  run(400);
  simulated[1]->plug();
  run(300);
  ASSERT_TRUE(!system()->pendingUnits().empty() || system()->isHidden(false)) << "the unit is still on its way in";
  ASSERT_EQ(setHeadphoneLevel(id, 23), 0);
  ASSERT_EQ(setInsertLabel(id, "Taken"), 0);
  ASSERT_NO_FATAL_FAILURE(powerOff());
  EXPECT_EQ(storedUIDs(), (std::vector<std::string>{"UNIT-AWAY-A", "UNIT-AWAY-B"}));
  EXPECT_EQ(Number(stored(0).get(), "Headphone Attenuation"), 23);
  EXPECT_EQ(InsertLabel(stored(0).get()), "Taken");
}

// A lone unit leaves and comes back; the server stops while it is on its
// way in (no unit listed meanwhile): a change a client made meanwhile is
// stored, and the unit's record stays.
TEST_F(AwayUnit, ALoneUnitOnItsWayBackKeepsItsRecordThroughAStop) {
  simulated[0]->plug();
  startPlugIn();
  ASSERT_EQ(system()->units().size(), 1u);
  ASSERT_EQ(setHeadphoneLevel(unitAt(0)->getAudioObjectID(), 19), 0);
  run(6000);
  ASSERT_EQ(storedUIDs(), std::vector<std::string>{"UNIT-AWAY-A"});
  simulated[0]->unplug();
  run(1000);
  simulated[0]->plug();
  run(300);
  ASSERT_FALSE(system()->pendingUnits().empty()) << "the unit is still on its way in";
  CFPropertyListRef on = envelopes::U32Envelope(1);
  const AudioObjectPropertyAddress autoLaunch{kZelnarCustomProperty_AutoLaunchPravenaControl,
                                              kAudioObjectPropertyScopeGlobal, 0};
  ASSERT_EQ(system()->setPropertyData(system()->getAudioObjectID(), 0, &autoLaunch, 0, nullptr, sizeof on, &on), 0);
  CFRelease(on);
  ASSERT_NO_FATAL_FAILURE(powerOff());
  cf::CFPtr<CFPropertyListRef> settings(host.stored("System Settings"));
  EXPECT_TRUE(settings && CFGetTypeID(settings.get()) == CFDictionaryGetTypeID() &&
              CFDictionaryGetValue(static_cast<CFDictionaryRef>(settings.get()), CFSTR("Auto Launch")) == kCFBooleanTrue)
      << "the change made while the unit was on its way in";
  EXPECT_EQ(storedUIDs(), std::vector<std::string>{"UNIT-AWAY-A"});
  EXPECT_EQ(Number(stored(0).get(), "Headphone Attenuation"), 19);
}

// When a unit that is away comes back: before the write-behind stored
// anything since it left, after a store, or after a store and a start of
// the plug-in with the unit still away.
struct Return {
  const char* name;
  std::uint64_t awayMs;
  bool restart;
};
const Return kReturns[] = {{"BeforeTheNextStore", 1000, false},
                           {"AfterAStore", 8000, false},
                           {"AfterAStoreAndAStart", 8000, true}};

class AwayUnitComingBack : public AwayUnit, public ::testing::WithParamInterface<Return> {
 protected:
  // The unit's time away as the case has it.
  void stayAway(size_t position) {
    run(GetParam().awayMs);
    if (GetParam().restart) {
      ASSERT_NO_FATAL_FAILURE(restartWithUnitAway(position));
    }
  }
  void plugBack(size_t position) {
    simulated[position]->plug();
    run(12000);
    ASSERT_TRUE(unitAt(position) != nullptr && !unitAt(position)->isDisconnected());
  }
};

// The chain's own settings changed by a client while the master is away
// are the chain's newest: a snapshot saved meanwhile and the away master's
// record carry them (its own keys as they were), and the master comes back
// to them, however soon, and is stored with them and its own keys.
TEST_P(AwayUnitComingBack, TheMasterComesBackToTheChainsNewestSettings) {
  for (auto& unit : simulated) unit->plug();
  startPlugIn();
  ASSERT_EQ(system()->units().size(), 2u);
  ASSERT_TRUE(unitAt(0)->_setOutputAttenuation(kHeadphone, 30, 0, _eChangeContext::AppSet));
  run(6000);
  const auto before = stored(0);
  ASSERT_EQ(Number(before.get(), "Headphone Attenuation"), 30);
  ASSERT_EQ(Button(before.get(), 3), 35);
  ASSERT_EQ(Number(before.get(), "Remote Reference Level"), 20);

  simulated[0]->unplug();
  run(1000);
  ASSERT_TRUE(unitAt(0) != nullptr && unitAt(0)->isDisconnected());
  EXPECT_EQ(setU32(kZelnarCustomProperty_MiscDeviceSettings, 13, 14), 0);
  EXPECT_EQ(setU32(kZelnarCustomProperty_RemoteButtonAssignment, 3, 22), 0);
  cf::CFPtr<CFDictionaryRef> snapshot(system()->_createSnapShotDictionary());
  EXPECT_EQ(Button(SnapshotEntry(snapshot.get(), 0), 3), 22) << "the snapshot's entry of the master away";
  EXPECT_EQ(Number(SnapshotEntry(snapshot.get(), 0), "Remote Reference Level"), 14);
  ASSERT_NO_FATAL_FAILURE(stayAway(0));
  if (GetParam().awayMs >= 6000) {
    EXPECT_EQ(DifferingKeys(stored(0).get(), before.get()),
              (std::vector<std::string>{"Remote Button Assignment", "Remote Reference Level"}))
        << "the stored record of the master away";
    EXPECT_EQ(Button(stored(0).get(), 3), 22);
  }
  ASSERT_NO_FATAL_FAILURE(plugBack(0));
  EXPECT_EQ(system()->remoteButtonFunction(3), 22u);
  EXPECT_EQ(system()->remoteReferenceLevel(), 14u);
  ASSERT_TRUE(unitAt(0)->_setOutputAttenuation(Kesto2TAudioDevice::kMonitorMain, 12, 0, _eChangeContext::AppSet));
  run(6000);
  const auto after = stored(0);
  EXPECT_EQ(Button(after.get(), 3), 22);
  EXPECT_EQ(Number(after.get(), "Remote Reference Level"), 14);
  EXPECT_EQ(Number(after.get(), "Headphone Attenuation"), 30);
  EXPECT_EQ(Text(CFDictionaryGetValue(after.get(), CFSTR("Device UID"))), "UNIT-AWAY-A");
}

// A snapshot recalled while the second unit is away: the unit's record
// takes its entry (with the unit's own Device UID) and is stored at once;
// the unit shows it while away and takes all of it when it comes back,
// and is stored with it.
TEST_P(AwayUnitComingBack, ASnapshotRecalledWhileAUnitIsAwayReachesItWhenItIsBack) {
  for (auto& unit : simulated) unit->plug();
  startPlugIn();
  ASSERT_EQ(system()->units().size(), 2u);
  run(6000);
  ASSERT_EQ(unitAt(1)->getOutputAttenuation(kHeadphone), 40u);
  // The snapshot as saved on another chain of the same units, the second
  // unit's headphone level changed in it.
  cf::CFPtr<CFDictionaryRef> snapshot(snapshotWithSecondUnitsEntry([](CFMutableDictionaryRef entry) {
    CFDictionarySetValue(entry, CFSTR("Device UID"), CFSTR("UNIT-ELSEWHERE"));
  }));

  simulated[1]->unplug();
  run(1000);
  ASSERT_TRUE(unitAt(1) != nullptr && unitAt(1)->isDisconnected());
  EXPECT_EQ(recallSnapshot(snapshot.get()), 0);
  EXPECT_FALSE(system()->isSnapshotDirty());
  EXPECT_EQ(unitAt(1)->getOutputAttenuation(kHeadphone), 27u) << "what the unit away shows";
  EXPECT_EQ(Number(stored(1).get(), "Headphone Attenuation"), 27) << "stored at once";
  EXPECT_EQ(Text(CFDictionaryGetValue(stored(1).get(), CFSTR("Device UID"))), "UNIT-AWAY-B");

  ASSERT_NO_FATAL_FAILURE(stayAway(1));
  ASSERT_NO_FATAL_FAILURE(plugBack(1));
  EXPECT_EQ(unitAt(1)->getOutputAttenuation(kHeadphone), 27u);
  const auto sent = simulated[1]->setting(static_cast<std::uint8_t>(Prop::OutputAttenuation), kHeadphone);
  EXPECT_TRUE(sent.has_value() && !sent->empty() && sent->back() == 27) << "what the unit was sent";
  run(6000);
  EXPECT_EQ(Number(stored(1).get(), "Headphone Attenuation"), 27);
  EXPECT_EQ(Text(CFDictionaryGetValue(stored(1).get(), CFSTR("Device UID"))), "UNIT-AWAY-B");
  // Taken once: a level the user sets afterwards stays across the next
  // arrival of a unit in the chain.
  ASSERT_TRUE(unitAt(1)->_setOutputAttenuation(kHeadphone, 35, 0, _eChangeContext::AppSet));
  simulated[0]->unplug();
  run(1000);
  simulated[0]->plug();
  run(12000);
  EXPECT_EQ(unitAt(1)->getOutputAttenuation(kHeadphone), 35u);
}

INSTANTIATE_TEST_SUITE_P(AwayUnit, AwayUnitComingBack, ::testing::ValuesIn(kReturns),
                         [](const ::testing::TestParamInfo<Return>& info) { return std::string(info.param.name); });

// The master away: the system's volume and mute act on its own monitor
// levels, which it keeps as stored until it is back: refused, as a
// client's change of them on the unit is. Talkback is the chain's: turned
// on meanwhile it leaves the away master as it is, and dims it when it is
// back.
TEST_F(AwayUnit, TheSystemsVolumeMuteAndTalkbackLeaveAnAwayMasterAsItIsKept) {
  for (auto& unit : simulated) unit->plug();
  startPlugIn();
  ASSERT_EQ(system()->units().size(), 2u);
  constexpr UInt32 kMain = Kesto2TAudioDevice::kMonitorMain;
  ASSERT_TRUE(unitAt(0)->_setOutputAttenuation(kMain, 10, 0, _eChangeContext::AppSet));
  ASSERT_TRUE(unitAt(0)->_setOutputMute(kMain, false, 0, _eChangeContext::AppSet));
  run(6000);
  simulated[0]->unplug();
  run(1000);
  Kesto2TAudioDevice* away = unitAt(0);
  ASSERT_TRUE(away != nullptr && away->isDisconnected());

  const AudioObjectID volume = system()->getAudioObjectID() + 4, mute = system()->getAudioObjectID() + 5;
  const Float32 decibels = -30.0f, scalar = 0.25f;
  const UInt32 on = 1;
  struct Case {
    const char* name;
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    const void* value;
  };
  const Case cases[] = {{"volume in dB", volume, kAudioLevelControlPropertyDecibelValue, &decibels},
                        {"volume as scalar", volume, kAudioLevelControlPropertyScalarValue, &scalar},
                        {"mute", mute, kAudioBooleanControlPropertyValue, &on}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(setValue(c.object, c.selector, kAudioObjectPropertyScopeOutput, 0, c.value, 4),
              kAudioHardwareIllegalOperationError);
    EXPECT_EQ(away->getOutputAttenuation(kMain), 10u);
    EXPECT_FALSE(away->getOutputMute(kMain));
  }

  EXPECT_EQ(setU32(kZelnarCustomProperty_MiscDeviceSettings, 6, 1), 0);
  UInt32 talkback = 0;
  EXPECT_EQ(readU32(kZelnarCustomProperty_MiscDeviceSettings, 6, &talkback), 0);
  EXPECT_EQ(talkback, 1u);
  EXPECT_FALSE(away->isDimmedForTalkback()) << "the master away shows its kept dim";
  run(6000);
  EXPECT_EQ(Number(stored(0).get(), "Main Out Attenuation"), 10);
  EXPECT_EQ(CFDictionaryGetValue(stored(0).get(), CFSTR("Main Out Mute")), kCFBooleanFalse);

  simulated[0]->clearRecords();
  simulated[0]->plug();
  run(12000);
  ASSERT_TRUE(unitAt(0) != nullptr && !unitAt(0)->isDisconnected());
  EXPECT_TRUE(unitAt(0)->isDimmedForTalkback()) << "talkback is on as the master comes back";
  const auto dim = simulated[0]->setting(static_cast<std::uint8_t>(Prop::OutputDim), kMain);
  EXPECT_TRUE(dim.has_value() && !dim->empty() && dim->back() == 1) << "what the unit was sent";
}

// The remote's reference level a client sets is the chain's, kept in every
// unit's record: it is stored as any change is, with nothing else changed.
TEST_F(AwayUnit, AReferenceLevelAClientSetsIsStored) {
  for (auto& unit : simulated) unit->plug();
  startPlugIn();
  ASSERT_EQ(system()->units().size(), 2u);
  run(6000);
  EXPECT_EQ(setU32(kZelnarCustomProperty_MiscDeviceSettings, 13, 14), 0);
  run(6000);
  for (const CFIndex index : {0, 1}) EXPECT_EQ(Number(stored(index).get(), "Remote Reference Level"), 14) << index;
}

// A stop just after units came and went: the first unit pulled out and put
// back, the second pulled out and put back while the first is still taking
// its record (the unit holds its answers to the reads of a unit arriving),
// and the server stops while the second is taking its own. A client sets
// both units' headphone level and an insert label every 30 ms throughout:
// each set is answered 0 and stored at the stop, or refused.
TEST_F(AwayUnit, AStopWhileUnitsTakeTheirRecordsStoresEverySetAnswered0) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  const AudioObjectID ids[2] = {unitAt(0)->getAudioObjectID(), unitAt(1)->getAudioObjectID()};
  UInt32 level[2] = {0, 0};
  std::string label[2] = {"<none>", "<none>"};
  int sets = 0;
  const auto setBoth = [&] {
    for (size_t k = 0; k < 2; ++k) {
      const UInt32 value = 10 + static_cast<UInt32>(sets % 50);
      const std::string text = "L" + std::to_string(sets++);
      if (setHeadphoneLevel(ids[k], value) == 0) level[k] = value;
      if (setInsertLabel(ids[k], text) == 0) label[k] = text;
    }
  };
  const auto runSetting = [&](int ms) {
    for (int t = 0; t < ms; t += 30) {
      setBoth();
      run(30);
    }
  };
  runSetting(300);
  run(6000);
  simulated[0]->unplug();
  runSetting(1000);
  simulated[0]->holdGetAll(true);
  simulated[0]->plug();
  runSetting(300);
  simulated[1]->unplug();
  runSetting(400);
  simulated[1]->holdGetAll(true);
  simulated[1]->plug();
  runSetting(300);
  simulated[0]->holdGetAll(false);
  runSetting(3000);
  ASSERT_GT(simulated[1]->getAllsWaiting(), 0) << "the second unit is still taking its record";
  setBoth();
  ASSERT_NO_FATAL_FAILURE(powerOff());
  simulated[1]->holdGetAll(false);
  EXPECT_EQ(storedUIDs(), (std::vector<std::string>{"UNIT-AWAY-A", "UNIT-AWAY-B"}));
  for (CFIndex k = 0; k < 2; ++k) {
    EXPECT_EQ(Number(stored(k).get(), "Headphone Attenuation"), static_cast<SInt32>(level[k])) << "unit " << k;
    EXPECT_EQ(InsertLabel(stored(k).get()), label[k]) << "unit " << k;
  }
}

// A unit put back is listed before it answered the reads of a unit
// arriving: a client's set meanwhile is answered 0 and then is the unit's
// (its answers, made before the set reached it, do not take it back), or
// it is refused.
TEST_F(AwayUnit, ASetWhileAUnitIsTakingItsRecordIsKeptOrRefused) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  const AudioObjectID id = unitAt(0)->getAudioObjectID();
  ASSERT_EQ(setHeadphoneLevel(id, 13), 0);
  ASSERT_EQ(setInsertLabel(id, "Before"), 0);
  run(6000);
  simulated[0]->unplug();
  run(1000);
  ASSERT_NO_FATAL_FAILURE(putBackHoldingItsAnswers(0));
  ASSERT_GT(simulated[0]->getAllsWaiting(), 0) << "the unit has not answered yet";
  const OSStatus level = setHeadphoneLevel(id, 23);
  const OSStatus label = setInsertLabel(id, "After");
  simulated[0]->holdGetAll(false);
  run(3000);
  if (level == 0) {
    EXPECT_EQ(unitAt(0)->getOutputAttenuation(kHeadphone), 23u) << "the level answered 0 reads back";
  }
  ASSERT_NO_FATAL_FAILURE(powerOff());
  EXPECT_EQ(Number(stored(0).get(), "Headphone Attenuation"), level == 0 ? 23 : 13);
  EXPECT_EQ(InsertLabel(stored(0).get()), label == 0 ? "After" : "Before");
}

// A snapshot recalled while a unit put back has not yet answered the reads
// of its arrival: its answers, made before the snapshot reached it, would
// take the snapshot back on this side (shown and stored) while the unit
// holds it, and the next start would show the unit's own. Once it has
// reported, the unit shows, holds and stores the snapshot's entry.
TEST_F(AwayUnit, ASnapshotRecalledWhileAUnitStillAnswersIsItsOnceItHasReported) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  const AudioObjectID id = unitAt(1)->getAudioObjectID();
  ASSERT_EQ(setHeadphoneLevel(id, 13), 0);
  ASSERT_EQ(setInsertLabel(id, "Before"), 0);
  run(6000);
  cf::CFPtr<CFDictionaryRef> snapshot(snapshotWithSecondUnitsEntry([](CFMutableDictionaryRef entry) {
    SetArrayItem(entry, CFSTR("Insert Labels"), 0, CFSTR("Snap"));
  }));
  ASSERT_NO_FATAL_FAILURE(pullOut(1));
  ASSERT_NO_FATAL_FAILURE(putBackHoldingItsAnswers(1));
  run(2000);
  ASSERT_GT(simulated[1]->getAllsWaiting(), 0) << "the unit has not answered yet";
  ASSERT_EQ(recallSnapshot(snapshot.get()), 0);
  simulated[1]->holdGetAll(false);
  run(6000);
  EXPECT_EQ(unitAt(1)->getOutputAttenuation(kHeadphone), 27u) << "once it reported";
  EXPECT_EQ(Text(cf::CFPtr<CFStringRef>(unitAt(1)->createInsertLabel(0)).get()), "Snap") << "once it reported";
  ASSERT_NO_FATAL_FAILURE(powerOff());
  EXPECT_EQ(Number(stored(1).get(), "Headphone Attenuation"), 27) << "stored at the stop";
  EXPECT_EQ(InsertLabel(stored(1).get()), "Snap") << "stored at the stop";
  stopPlugIn();
  ASSERT_NO_FATAL_FAILURE(startChain());
  EXPECT_EQ(unitAt(1)->getOutputAttenuation(kHeadphone), 27u) << "after a start";
  EXPECT_EQ(Text(cf::CFPtr<CFStringRef>(unitAt(1)->createInsertLabel(0)).get()), "Snap") << "after a start";
}

// What the unit's answers do not bring (its routing) takes the snapshot at
// once, while the rest waits for its answers: it never shows the routing of
// before the recall, before or after it reported.
TEST_F(AwayUnit, ASnapshotRecalledWhileAUnitStillAnswersShowsTheSnapshotsRoutingThroughout) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  const UInt32 before = unitAt(1)->getOutputSourceID(1);
  const SInt32 routed = before == 3 ? 4 : 3;
  run(6000);
  cf::CFPtr<CFDictionaryRef> snapshot(snapshotWithSecondUnitsEntry([routed](CFMutableDictionaryRef entry) {
    cf::CFPtr<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberSInt32Type, &routed));
    SetArrayItem(entry, CFSTR("Output Source ID"), 1, number.get());
  }));
  ASSERT_NO_FATAL_FAILURE(pullOut(1));
  ASSERT_NO_FATAL_FAILURE(putBackHoldingItsAnswers(1));
  run(2000);
  ASSERT_GT(simulated[1]->getAllsWaiting(), 0) << "the unit has not answered yet";
  ASSERT_EQ(recallSnapshot(snapshot.get()), 0);
  EXPECT_EQ(unitAt(1)->getOutputSourceID(1), static_cast<UInt32>(routed)) << "while it still answers";
  simulated[1]->holdGetAll(false);
  for (int waited = 0; waited < 6000; waited += 50) {
    run(50);
    ASSERT_EQ(unitAt(1)->getOutputSourceID(1), static_cast<UInt32>(routed)) << waited << " ms after its answers";
  }
  ASSERT_NO_FATAL_FAILURE(powerOff());
  auto sources = static_cast<CFArrayRef>(CFDictionaryGetValue(stored(1).get(), CFSTR("Output Source ID")));
  ASSERT_TRUE(sources != nullptr && CFArrayGetCount(sources) > 1);
  SInt32 storedSource = -1;
  CFNumberGetValue(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(sources, 1)), kCFNumberSInt32Type, &storedSource);
  EXPECT_EQ(storedSource, routed) << "stored at the stop";
}

// A unit back after a snapshot was recalled while it was away is owed the
// snapshot's entry in full, and is stored with it until it is given; it
// leaves again before it took it (its answers to the reads of a unit
// arriving still held, or just let go): it keeps the entry, and a stop
// then stores it, not the defaults the unit was built with.
struct LeavingBeforeItTookItsEntry {
  const char* name;
  bool answersLetGo;
};
class AwayUnitLeavingBeforeItTookItsEntry : public AwayUnit,
                                            public ::testing::WithParamInterface<LeavingBeforeItTookItsEntry> {};

TEST_P(AwayUnitLeavingBeforeItTookItsEntry, KeepsTheSnapshotsEntryThroughAStop) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  const AudioObjectID id = unitAt(1)->getAudioObjectID();
  ASSERT_EQ(setInsertLabel(id, "Before"), 0);
  run(6000);
  // The snapshot as saved on another chain of the same units, the second
  // unit's headphone level and insert label changed in it.
  cf::CFPtr<CFDictionaryRef> snapshot(snapshotWithSecondUnitsEntry([](CFMutableDictionaryRef entry) {
    SetArrayItem(entry, CFSTR("Insert Labels"), 0, CFSTR("Snap"));
  }));

  simulated[1]->unplug();
  run(1000);
  ASSERT_TRUE(unitAt(1) != nullptr && unitAt(1)->isDisconnected());
  ASSERT_EQ(recallSnapshot(snapshot.get()), 0);
  ASSERT_EQ(Number(stored(1).get(), "Headphone Attenuation"), 27);
  ASSERT_EQ(InsertLabel(stored(1).get()), "Snap");

  ASSERT_NO_FATAL_FAILURE(putBackHoldingItsAnswers(1));
  run(3000);
  ASSERT_GT(simulated[1]->getAllsWaiting(), 0) << "the unit has not answered yet";
  if (GetParam().answersLetGo) simulated[1]->holdGetAll(false);
  simulated[1]->unplug();
  simulated[1]->holdGetAll(false);
  run(3000);
  ASSERT_TRUE(unitAt(1) != nullptr && unitAt(1)->isDisconnected());
  EXPECT_EQ(Number(stored(1).get(), "Headphone Attenuation"), 27) << "stored as it left";
  EXPECT_EQ(InsertLabel(stored(1).get()), "Snap") << "stored as it left";
  ASSERT_NO_FATAL_FAILURE(powerOff());
  EXPECT_EQ(Number(stored(1).get(), "Headphone Attenuation"), 27);
  EXPECT_EQ(InsertLabel(stored(1).get()), "Snap");
  EXPECT_EQ(Text(CFDictionaryGetValue(stored(1).get(), CFSTR("Device UID"))), "UNIT-AWAY-B");
}

// A master that left while talkback dimmed it (talkback ended while it was
// away) is owed its record; put back, it leaves again just as it answers
// the reads of a unit arriving, the record given to it as it goes never
// reaching it. It still holds talkback's dim: its record stays owed to it,
// and the next start lifts the dim on the unit and keeps the user's dim
// (off) in its record.
TEST_F(AwayUnit, AMasterGoneAsItIsGivenItsOwedRecordIsOwedItStill) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  constexpr UInt32 kMain = Kesto2TAudioDevice::kMonitorMain;
  ASSERT_NO_FATAL_FAILURE(pullOutTheMasterAsTalkbackDimsItThenEndTalkback());
  ASSERT_NO_FATAL_FAILURE(putBackHoldingItsAnswers(0));
  run(2000);
  ASSERT_GT(simulated[0]->getAllsWaiting(), 0) << "the master has not answered yet";
  // Gone as it answers: nothing sent reaches it any more, and its end is
  // heard only after the record was given.
  constexpr int kSendCommand = 4;
  simulated[0]->injectMethodResult(kSendCommand, kIOReturnNotAttached, -1);
  simulated[0]->holdGetAll(false);
  run(1000);
  simulated[0]->unplug();
  simulated[0]->clearInjectedResults();
  run(3000);
  ASSERT_TRUE(unitAt(0) != nullptr && unitAt(0)->isDisconnected());
  ASSERT_NO_FATAL_FAILURE(powerOff());
  EXPECT_EQ(CFDictionaryGetValue(stored(0).get(), CFSTR("Main Out Dim")), kCFBooleanFalse);
  stopPlugIn();
  for (auto& unit : simulated) unit->plug();
  startPlugIn();
  ASSERT_EQ(system()->units().size(), 2u);
  run(6000);
  const auto dim = simulated[0]->setting(static_cast<std::uint8_t>(Prop::OutputDim), kMain);
  EXPECT_TRUE(dim.has_value() && !dim->empty() && dim->back() == 0) << "talkback's dim is lifted on the unit";
  EXPECT_FALSE(unitAt(0)->getOutputDim(kMain));
  EXPECT_EQ(CFDictionaryGetValue(stored(0).get(), CFSTR("Main Out Dim")), kCFBooleanFalse);
}

const LeavingBeforeItTookItsEntry kLeavings[] = {{"WithItsAnswersHeld", false}, {"AsItsAnswersGo", true}};
INSTANTIATE_TEST_SUITE_P(AwayUnit, AwayUnitLeavingBeforeItTookItsEntry, ::testing::ValuesIn(kLeavings),
                         [](const ::testing::TestParamInfo<LeavingBeforeItTookItsEntry>& info) {
                           return std::string(info.param.name);
                         });

// A master put back is listed before it answered the reads of a unit
// arriving: until it does, it shows what its record holds, its main output
// mode with the rest (the unit holds it: nothing is sent for it, and the
// answers, when they come, change nothing).
TEST_F(AwayUnit, AMasterTakingItsRecordShowsItsMainOutputModeBeforeItAnswers) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  const UInt32 mode = unitAt(0)->getAudioObjectID() | 1u;
  ASSERT_EQ(setU32(kZelnarCustomProperty_OutputSettingID, mode, 2, true), 0);
  ASSERT_EQ(setHeadphoneLevel(unitAt(0)->getAudioObjectID(), 13), 0);
  run(6000);
  ASSERT_EQ(Number(stored(0).get(), "Main Out Mode"), 2);
  ASSERT_NO_FATAL_FAILURE(pullOut(0));
  simulated[0]->clearRecords();
  ASSERT_NO_FATAL_FAILURE(putBackHoldingItsAnswers(0));
  run(2000);
  ASSERT_GT(simulated[0]->getAllsWaiting(), 0) << "the master has not answered yet";
  UInt32 shown = 99;
  EXPECT_EQ(readU32(kZelnarCustomProperty_OutputSettingID, mode, &shown), 0);
  EXPECT_EQ(shown, 2u) << "the mode the master holds, before it answered";
  EXPECT_EQ(unitAt(0)->getOutputAttenuation(kHeadphone), 13u);
  simulated[0]->holdGetAll(false);
  run(3000);
  EXPECT_EQ(readU32(kZelnarCustomProperty_OutputSettingID, mode, &shown), 0);
  EXPECT_EQ(shown, 2u) << "and once it answered";
  EXPECT_EQ(simulated[0]->setPacketCount(static_cast<std::uint8_t>(Prop::MainOutMode), 0, 0), 0u);
  run(6000);
  EXPECT_EQ(Number(stored(0).get(), "Main Out Mode"), 2);
}

// A master that leaves while talkback dims it, talkback ended while it is
// away, is owed its record (it still holds talkback's dim). Put back and
// listed before it answered the reads of a unit arriving, it shows that
// record meanwhile, not the defaults it was built with; once it answered,
// the record is given to it in full, every value sent, also those it
// showed already.
TEST_F(AwayUnit, AMasterOwedItsRecordShowsItBeforeItAnswersAndIsGivenAllOfIt) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  const AudioObjectID id = unitAt(0)->getAudioObjectID();
  ASSERT_EQ(setHeadphoneLevel(id, 13), 0);
  ASSERT_EQ(setInsertLabel(id, "Kept"), 0);
  ASSERT_NO_FATAL_FAILURE(pullOutTheMasterAsTalkbackDimsItThenEndTalkback());
  ASSERT_NO_FATAL_FAILURE(putBackHoldingItsAnswers(0));
  run(2000);
  ASSERT_GT(simulated[0]->getAllsWaiting(), 0) << "the master has not answered yet";
  EXPECT_EQ(unitAt(0)->getOutputAttenuation(kHeadphone), 13u) << "before it answered";
  EXPECT_EQ(Text(cf::CFPtr<CFStringRef>(unitAt(0)->createInsertLabel(0)).get()), "Kept") << "before it answered";
  simulated[0]->clearRecords();
  simulated[0]->holdGetAll(false);
  run(3000);
  EXPECT_EQ(unitAt(0)->getOutputAttenuation(kHeadphone), 13u);
  EXPECT_FALSE(unitAt(0)->getOutputDim(Kesto2TAudioDevice::kMonitorMain));
  const auto mainDim = simulated[0]->setting(static_cast<std::uint8_t>(Prop::OutputDim), Kesto2TAudioDevice::kMonitorMain);
  EXPECT_TRUE(mainDim && !mainDim->empty() && (*mainDim)[0] == 0) << "talkback's dim is lifted on the unit";
  EXPECT_GE(simulated[0]->setPacketCount(static_cast<std::uint8_t>(Prop::OutputAttenuation), kHeadphone, 0), 1u)
      << "the level it showed is sent with the rest of the record";
}

// The same master, owed its record, pulled out again before it answered:
// it stays owed that record, and is given it when it is back for good
// (talkback's dim, which it still holds, lifted).
TEST_F(AwayUnit, AMasterOwedItsRecordThatLeavesBeforeItAnswersStaysOwedIt) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  ASSERT_EQ(setHeadphoneLevel(unitAt(0)->getAudioObjectID(), 13), 0);
  ASSERT_NO_FATAL_FAILURE(pullOutTheMasterAsTalkbackDimsItThenEndTalkback());
  ASSERT_NO_FATAL_FAILURE(putBackHoldingItsAnswers(0));
  run(500);
  ASSERT_GT(simulated[0]->getAllsWaiting(), 0) << "the master has not answered yet";
  simulated[0]->unplug();
  simulated[0]->holdGetAll(false);
  run(6000);
  ASSERT_TRUE(unitAt(0) != nullptr && unitAt(0)->isDisconnected());
  ASSERT_NO_FATAL_FAILURE(putBack(0));
  EXPECT_FALSE(unitAt(0)->getOutputDim(Kesto2TAudioDevice::kMonitorMain));
  const auto mainDim = simulated[0]->setting(static_cast<std::uint8_t>(Prop::OutputDim), Kesto2TAudioDevice::kMonitorMain);
  EXPECT_TRUE(mainDim && !mainDim->empty() && (*mainDim)[0] == 0) << "talkback's dim is lifted on the unit";
  EXPECT_EQ(unitAt(0)->getOutputAttenuation(kHeadphone), 13u);
}

// A unit put back, and pulled out again just as its answers to the reads
// of a unit arriving come in: it is kept, away, with the routing it held
// (it is not built anew as it goes, back to its defaults), and comes back
// with it.
TEST_F(AwayUnit, AUnitLeavingAsItsAnswersComeInKeepsItsRouting) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  const AudioObjectID id = unitAt(1)->getAudioObjectID();
  const UInt32 pair = id | 16u;
  const UInt32 source = 1;
  CFPropertyListRef envelope = envelopes::U32Envelope(source);
  const OSStatus set = setValue(system()->getAudioObjectID(), kZelnarCustomProperty_OutputSourceID,
                                kAudioObjectPropertyScopeOutput, pair, &envelope, sizeof envelope);
  CFRelease(envelope);
  ASSERT_EQ(set, 0);
  run(6000);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(pullOut(1));
    ASSERT_NO_FATAL_FAILURE(putBackHoldingItsAnswers(1));
    run(500);
    ASSERT_GT(simulated[1]->getAllsWaiting(), 0) << "the unit has not answered yet";
    EXPECT_EQ(unitAt(1)->getOutputSourceID(0), source) << "taking its record";
    simulated[1]->holdGetAll(false);
    simulated[1]->unplug();
    run(6000);
    ASSERT_TRUE(unitAt(1) != nullptr && unitAt(1)->isDisconnected());
    EXPECT_EQ(unitAt(1)->getOutputSourceID(0), source) << "away";
    ASSERT_NO_FATAL_FAILURE(putBack(1));
    EXPECT_EQ(unitAt(1)->getOutputSourceID(0), source) << "back";
  }
}

// With every unit away, the chain's settings a client sets are stored by
// the write-behind as with a unit there: within its countdown, so that a
// crash of the server afterwards loses none of them, with every stored
// record kept.
TEST_F(AwayUnit, TheChainsSettingsSetWithEveryUnitAwayAreStoredWithinTheCountdown) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  ASSERT_EQ(setU32(kZelnarCustomProperty_RemoteButtonAssignment, 2, 3), 0);
  ASSERT_EQ(setU32(kZelnarCustomProperty_MiscDeviceSettings, 13, 11), 0);
  run(6000);
  ASSERT_EQ(Button(stored(0).get(), 2), 3);
  simulated[0]->unplug();
  simulated[1]->unplug();
  run(3000);
  ASSERT_FALSE(system()->isShown()) << "every unit is away";
  EXPECT_EQ(setU32(kZelnarCustomProperty_RemoteButtonAssignment, 2, 7), 0);
  EXPECT_EQ(setU32(kZelnarCustomProperty_MiscDeviceSettings, 13, 2), 0);
  UInt32 level = 0;
  ASSERT_EQ(readU32(kZelnarCustomProperty_MiscDeviceSettings, 13, &level), 0);
  EXPECT_EQ(level, 2u) << "the set reads back";
  run(6000);
  EXPECT_EQ(storedUIDs(), (std::vector<std::string>{"UNIT-AWAY-A", "UNIT-AWAY-B"}));
  for (const CFIndex index : {0, 1}) {
    EXPECT_EQ(Button(stored(index).get(), 2), 7) << index;
    EXPECT_EQ(Number(stored(index).get(), "Remote Reference Level"), 2) << index;
  }
  // And again, a while later, with nothing else happening.
  EXPECT_EQ(setU32(kZelnarCustomProperty_RemoteButtonAssignment, 2, 5), 0);
  run(6000);
  EXPECT_EQ(Button(stored(0).get(), 2), 5);
}

// The units after the master of a chain are in Line mode, and a client
// cannot read their main output mode: a set of it is refused as the read
// is, and nothing reaches the unit or its record. The master takes it.
TEST_F(AwayUnit, OnlyTheMasterOfAChainTakesAMainOutputMode) {
  for (auto& unit : simulated) unit->plug();
  startPlugIn();
  ASSERT_EQ(system()->units().size(), 2u);
  struct Case {
    size_t position;
    OSStatus status;
    UInt32 mode;
  };
  const Case cases[] = {{1, kAudioHardwareUnsupportedOperationError, 0}, {0, 0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position == 0 ? "the master" : "the second unit");
    Kesto2TAudioDevice* unit = unitAt(c.position);
    const UInt32 element = unit->getAudioObjectID() | 1u;
    simulated[c.position]->clearRecords();
    EXPECT_EQ(setU32(kZelnarCustomProperty_OutputSettingID, element, 2, true), c.status);
    UInt32 mode = 99;
    EXPECT_EQ(readU32(kZelnarCustomProperty_OutputSettingID, element, &mode), c.status) << "the read answers alike";
    EXPECT_EQ(unit->getMainOutMode(), c.mode);
    EXPECT_EQ(simulated[c.position]->setPacketCount(static_cast<std::uint8_t>(Prop::MainOutMode), 0, 0),
              c.status == 0 ? 1u : 0u);
    run(6000);
    EXPECT_EQ(Number(stored(static_cast<CFIndex>(c.position)).get(), "Main Out Mode"), static_cast<SInt32>(c.mode));
  }
}

}  // namespace
