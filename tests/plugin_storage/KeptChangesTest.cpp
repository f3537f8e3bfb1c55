// Changes a client is told took are kept on every path: the plug-in object
// over the host's storage and two simulated units of one chain, on the
// manual clock. A change answered 0 (a client's set, a snapshot recalled,
// the chain's settings) reaches the record of every unit it touches, there
// or away, is stored, and reaches each unit when it is there; a set that
// nothing can take is refused. Also: the plug-in deleted with its units
// still plugged lets go of them only once their I/O has stopped.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/BoundedWaits.h"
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
#include "iokit/IOReturn.h"
#include "iokit/KernelRegistry.h"
#include "simulator/SimulatedUnit.h"

namespace {

using chainoftwo::Button;
using chainoftwo::kMs;
using chainoftwo::kUnits;
using chainoftwo::Number;
using chainoftwo::Text;
constexpr UInt32 kHeadphone = Kesto2TAudioDevice::kMonitorHeadphone;
constexpr UInt32 kMain = Kesto2TAudioDevice::kMonitorMain;
constexpr UInt32 kReferenceLevel = 13;  // element of the misc settings
constexpr UInt32 kTalkback = 6;
constexpr int kSendCommand = 4;  // the unit's method that takes a command packet
using Prop = _MarivaneIO2DeviceProperty;

const auto* const kMainLoop = ::testing::AddGlobalTestEnvironment(new MainLoopThread);

class KeptChanges : public chainoftwo::ChainOfTwo {
 protected:
  KeptChanges() : ChainOfTwo("UNIT-KEPT-A", "UNIT-KEPT-B", 0x6A0) {}

  // Both units pulled out: the plug-in lets go of them, their records are
  // in the stored file only.
  void unplugAll() {
    for (auto& unit : simulated) unit->unplug();
    run(3000);
    ASSERT_TRUE(system()->units().empty()) << "the units away are still listed";
  }
  void plugAll() {
    for (auto& unit : simulated) unit->plug();
    run(12000);
    ASSERT_EQ(system()->units().size(), 2u);
    ASSERT_FALSE(unitAt(0)->isDisconnected() || unitAt(1)->isDisconnected());
  }
  // The headphone level of a unit as a client reads it.
  UInt32 headphoneLevel(size_t index) {
    UInt32 level = 999;
    EXPECT_EQ(readU32(kZelnarCustomProperty_OutputLevel, unitAt(index)->getAudioObjectID() | 2u, &level), 0);
    return level;
  }
  // The chain's snapshot, each unit's headphone level
  // and the reference level changed in it.
  cf::CFPtr<CFDictionaryRef> snapshotWith(const std::vector<SInt32>& levels, SInt32 reference) {
    cf::CFPtr<CFDictionaryRef> saved(system()->_createSnapShotDictionary());
    EXPECT_TRUE(saved) << "the chain's snapshot";
    if (!saved) return {};
    auto dict = static_cast<CFDictionaryRef>(saved.get());
    cf::CFPtr<CFMutableDictionaryRef> snapshot(CFDictionaryCreateMutableCopy(nullptr, 0, dict));
    cf::CFPtr<CFMutableArrayRef> entries(CFArrayCreateMutableCopy(
        nullptr, 0, static_cast<CFArrayRef>(CFDictionaryGetValue(dict, CFSTR("Devices Persistent Properties")))));
    for (CFIndex i = 0; i < CFArrayGetCount(entries.get()) && static_cast<size_t>(i) < levels.size(); ++i) {
      cf::CFPtr<CFMutableDictionaryRef> entry(CFDictionaryCreateMutableCopy(
          nullptr, 0, static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(entries.get(), i))));
      cf::CFPtr<CFNumberRef> level(CFNumberCreate(nullptr, kCFNumberSInt32Type, &levels[static_cast<size_t>(i)]));
      cf::CFPtr<CFNumberRef> ref(CFNumberCreate(nullptr, kCFNumberSInt32Type, &reference));
      CFDictionarySetValue(entry.get(), CFSTR("Headphone Attenuation"), level.get());
      CFDictionarySetValue(entry.get(), CFSTR("Remote Reference Level"), ref.get());
      CFArraySetValueAtIndex(entries.get(), i, entry.get());
    }
    CFDictionarySetValue(snapshot.get(), CFSTR("Devices Persistent Properties"), entries.get());
    return cf::CFPtr<CFDictionaryRef>(static_cast<CFDictionaryRef>(CFRetain(snapshot.get())));
  }
  SInt32 sentHeadphoneLevel(size_t position) {
    const auto sent = simulated[position]->setting(static_cast<std::uint8_t>(Prop::OutputAttenuation), kHeadphone);
    return sent.has_value() && !sent->empty() ? sent->back() : -1;
  }
  // The body of a client's recall of `snapshot`, to run on a thread of its
  // own (the recall waits on the clock); `done` is set when it returned.
  std::function<void()> recallOf(CFDictionaryRef snapshot, std::atomic<bool>& done) {
    auto xml = std::make_shared<cf::CFPtr<CFDataRef>>(
        CFPropertyListCreateData(nullptr, snapshot, kCFPropertyListXMLFormat_v1_0, 0, nullptr));
    return [this, xml, &done] {
      setEnvelope(kZelnarCustomProperty_Snapshot, 0,
                  envelopes::BytesEnvelope(CFDataGetBytePtr(xml->get()), static_cast<UInt32>(CFDataGetLength(xml->get()))));
      done = true;
    };
  }
  // A unit's input name as a client reads it on the system device (object
  // IDs change with a start), "<refused>" when it is not.
  std::string inputName(size_t position, UInt32 input) {
    const AudioObjectPropertyAddress name{kZelnarCustomProperty_ElementName, kAudioObjectPropertyScopeInput,
                                          unitAt(position)->getAudioObjectID() | input};
    CFPropertyListRef envelope = nullptr;
    UInt32 size = 0;
    if (system()->getPropertyData(system()->getAudioObjectID(), 0, &name, 0, nullptr, sizeof envelope, &size,
                                  &envelope) != 0)
      return std::string("<refused>");
    return envelopes::TakeText(envelope);
  }
  // A client's set of a unit's input name on the system device; its status.
  OSStatus setInputName(size_t position, UInt32 input, const char* text) {
    const AudioObjectPropertyAddress name{kZelnarCustomProperty_ElementName, kAudioObjectPropertyScopeInput,
                                          unitAt(position)->getAudioObjectID() | input};
    CFPropertyListRef envelope = envelopes::StringEnvelope(text);
    const OSStatus status =
        system()->setPropertyData(system()->getAudioObjectID(), 0, &name, 0, nullptr, sizeof envelope, &envelope);
    CFRelease(envelope);
    return status;
  }
  // The body of a client's set of `selector` on `element`, to run on a
  // thread of its own (the set may wait on the clock): its status goes to
  // `status`, and `done` is set when it returned.
  std::function<void()> setOf(AudioObjectPropertySelector selector, UInt32 element, UInt32 value,
                              std::atomic<OSStatus>& status, std::atomic<bool>& done) {
    return [this, selector, element, value, &status, &done] {
      status = setU32(selector, element, value);
      done = true;
    };
  }
  // Moves the clock until the recall started on another thread holds the
  // second unit's headphones muted (the master's part is done then), and
  // checks it has not ended yet.
  void bringTheRecallToTheSecondUnitsHold(const std::atomic<bool>& done, std::size_t waiters) {
    ASSERT_TRUE(clockworker::WaitForSleeper(done, waiters)) << "the recall neither waited on the clock nor ended";
    const auto heldMuted = [&] {
      const auto sent = simulated[1]->setting(static_cast<std::uint8_t>(Prop::OutputMute), kHeadphone);
      return sent.has_value() && !sent->empty() && sent->back() == 1;
    };
    for (int step = 0; step < 200 && !done && !heldMuted(); ++step) run(5);
    ASSERT_TRUE(heldMuted()) << "the recall never held the second unit's headphones muted";
  }
  // The stop's power-off while the clock moves only here: answered once the
  // plug-in stored what it still had to, within 5 s of the test clock.
  void powerOffOnTheTestClock() {
    const std::intptr_t id = iokit::SendSystemPowerMessage(kIOMessageSystemWillPowerOff);
    for (int waited = 0; !iokit::WaitForSystemPowerReplies(id, std::chrono::milliseconds(0)); waited += 10) {
      ASSERT_LT(waited, 5000) << "the plug-in never answered the power-off";
      run(10);
    }
  }
  // A unit's headphone level as clients read it, as the unit was sent it,
  // and stored once the write-behind ran.
  void expectHeadphoneLevelShownSentAndStored(size_t position, SInt32 level) {
    EXPECT_EQ(headphoneLevel(position), static_cast<UInt32>(level));
    EXPECT_EQ(sentHeadphoneLevel(position), level) << "what the unit was sent once back";
    run(6000);
    EXPECT_EQ(Number(stored(position).get(), "Headphone Attenuation"), level);
  }
};

// Every unit of the chain pulled out: the chain's settings a client sets
// then are answered 0, read back, and are in both stored records after a
// stop; both units come back to them.
TEST_F(KeptChanges, TheChainsSettingsSetWithEveryUnitAwayAreStored) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  run(6000);
  ASSERT_EQ(Number(stored(0).get(), "Remote Reference Level"), 20);
  ASSERT_NO_FATAL_FAILURE(unplugAll());
  EXPECT_EQ(setU32(kZelnarCustomProperty_MiscDeviceSettings, kReferenceLevel, 33), 0);
  EXPECT_EQ(setU32(kZelnarCustomProperty_RemoteButtonAssignment, 1, 22), 0);
  UInt32 level = 0;
  EXPECT_EQ(readU32(kZelnarCustomProperty_MiscDeviceSettings, kReferenceLevel, &level), 0);
  EXPECT_EQ(level, 33u);
  ASSERT_NO_FATAL_FAILURE(powerOff());
  for (const CFIndex index : {0, 1}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(Number(stored(index).get(), "Remote Reference Level"), 33);
    EXPECT_EQ(Button(stored(index).get(), 1), 22);
    EXPECT_EQ(Number(stored(index).get(), "Headphone Attenuation"), 40) << "the unit's own setting as it was";
  }
  stopPlugIn();
  for (auto& unit : simulated) unit->plug();
  startPlugIn();
  ASSERT_EQ(system()->units().size(), 2u);
  EXPECT_EQ(system()->remoteReferenceLevel(), 33u);
  EXPECT_EQ(system()->remoteButtonFunction(1), 22u);
}

// A start with every unit of the chain absent; the chain's settings a
// client sets then stay when the units come, whose records are older.
TEST_F(KeptChanges, TheChainsSettingsSetAfterAStartWithEveryUnitAbsentStayWhenTheUnitsCome) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  run(6000);
  stopPlugIn();
  startPlugIn();
  ASSERT_EQ(system()->remoteReferenceLevel(), 20u);
  EXPECT_EQ(setU32(kZelnarCustomProperty_MiscDeviceSettings, kReferenceLevel, 33), 0);
  EXPECT_EQ(setU32(kZelnarCustomProperty_RemoteButtonAssignment, 1, 22), 0);
  run(6000);
  ASSERT_NO_FATAL_FAILURE(plugAll());
  EXPECT_EQ(system()->remoteReferenceLevel(), 33u);
  EXPECT_EQ(system()->remoteButtonFunction(1), 22u);
  run(6000);
  for (const CFIndex index : {0, 1}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(Number(stored(index).get(), "Remote Reference Level"), 33);
    EXPECT_EQ(Button(stored(index).get(), 1), 22);
  }
}

// The chain's settings stored, then a start after which no unit of the
// chain is listed (none there, or every one pulled out before it was
// listed): a client reads the stored values, not the defaults, and a stop
// keeps them in both records.
TEST_F(KeptChanges, TheChainsSettingsReadAsStoredWhileNoUnitIsListedAfterAStart) {
  struct Case {
    const char* name;
    bool plugged;        // the units are there as the plug-in starts
    std::uint64_t pull;  // pulled out this long after it started
  };
  for (const Case& c : {Case{"no unit there", false, 0}, Case{"both pulled out while arriving", true, 40}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(startChain());
    ASSERT_EQ(setU32(kZelnarCustomProperty_MiscDeviceSettings, kReferenceLevel, 33), 0);
    ASSERT_EQ(setU32(kZelnarCustomProperty_RemoteButtonAssignment, 1, 22), 0);
    ASSERT_NO_FATAL_FAILURE(powerOff());
    ASSERT_EQ(Number(stored(0).get(), "Remote Reference Level"), 33);
    stopPlugIn();
    if (c.plugged)
      for (auto& unit : simulated) unit->plug();
    plugIn = ZelnarTBTAudioPlugIn::Instance();
    plugIn->Initialize(host.host());
    plugIn->startDeviceListener();
    run(c.pull);
    for (auto& unit : simulated) unit->unplug();
    run(12000);
    ASSERT_TRUE(system()->units().empty()) << "a unit of the chain is still listed";
    UInt32 level = 0, button = 0;
    EXPECT_EQ(readU32(kZelnarCustomProperty_MiscDeviceSettings, kReferenceLevel, &level), 0);
    EXPECT_EQ(level, 33u);
    EXPECT_EQ(readU32(kZelnarCustomProperty_RemoteButtonAssignment, 1, &button), 0);
    EXPECT_EQ(button, 22u);
    ASSERT_NO_FATAL_FAILURE(powerOff());
    for (const CFIndex index : {0, 1}) {
      EXPECT_EQ(Number(stored(index).get(), "Remote Reference Level"), 33) << "record " << index;
      EXPECT_EQ(Button(stored(index).get(), 1), 22) << "record " << index;
    }
    stopPlugIn();
  }
}

// The master's input name and output routing set just as the other unit
// is plugged in again, before the write-behind stored them: the arrival
// lays out the chain's roles anew and recalls each unit's record, and
// both values stay, are stored, and come back after a stop.
TEST_F(KeptChanges, ANameAndARoutingSetAsAnotherUnitArrivesStay) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  simulated[1]->unplug();
  run(6000);
  // The master's object and its first output pair (new objects after a
  // start).
  AudioObjectID master = unitAt(0)->getAudioObjectID();
  UInt32 pairElement = master | 16u;
  const auto readPair = [&](UInt32* source) {
    const AudioObjectPropertyAddress address{kZelnarCustomProperty_OutputSourceID, kAudioObjectPropertyScopeOutput,
                                             pairElement};
    CFPropertyListRef envelope = nullptr;
    UInt32 size = 0, length = 0;
    const OSStatus status = system()->getPropertyData(system()->getAudioObjectID(), 0, &address, 0, nullptr,
                                                      sizeof envelope, &size, &envelope);
    if (status == 0 && envelope != nullptr) readDataFromCFPropertyList(&envelope, source, sizeof *source, &length);
    if (envelope != nullptr) CFRelease(envelope);
    return status;
  };
  const auto readName = [&] {
    const AudioObjectPropertyAddress address{kZelnarCustomProperty_ElementName, kAudioObjectPropertyScopeInput,
                                             master | 1u};
    CFPropertyListRef envelope = nullptr;
    UInt32 size = 0;
    if (system()->getPropertyData(system()->getAudioObjectID(), 0, &address, 0, nullptr, sizeof envelope, &size,
                                  &envelope) != 0 ||
        envelope == nullptr)
      return std::string("<unread>");
    return envelopes::TakeText(envelope);
  };
  UInt32 before = 0;
  ASSERT_EQ(readPair(&before), 0);
  const UInt32 source = before == 3 ? 4 : 3;
  const AudioObjectPropertyAddress name{kZelnarCustomProperty_ElementName, kAudioObjectPropertyScopeInput, master | 1u};
  CFPropertyListRef kick = envelopes::StringEnvelope("Kick2");
  ASSERT_EQ(setValue(system()->getAudioObjectID(), name.mSelector, name.mScope, name.mElement, &kick, sizeof kick), 0);
  CFRelease(kick);
  CFPropertyListRef route = envelopes::U32Envelope(source);
  ASSERT_EQ(setValue(system()->getAudioObjectID(), kZelnarCustomProperty_OutputSourceID,
                     kAudioObjectPropertyScopeOutput, pairElement, &route, sizeof route),
            0);
  CFRelease(route);
  ASSERT_NO_FATAL_FAILURE(putBack(1));
  UInt32 after = 0;
  EXPECT_EQ(readPair(&after), 0);
  EXPECT_EQ(after, source) << "the routing set as the unit arrived";
  EXPECT_EQ(readName(), "Kick2") << "the name set as the unit arrived";
  ASSERT_NO_FATAL_FAILURE(powerOff());
  stopPlugIn();
  for (auto& unit : simulated) unit->plug();
  startPlugIn();
  ASSERT_EQ(system()->units().size(), 2u);
  run(6000);
  master = unitAt(0)->getAudioObjectID();
  pairElement = master | 16u;
  EXPECT_EQ(readPair(&after), 0);
  EXPECT_EQ(after, source) << "the routing after a stop";
  EXPECT_EQ(readName(), "Kick2") << "the name after a stop";
}

// A set for a unit or an object that is not there is refused, never
// answered as taken; nothing stored changes.
TEST_F(KeptChanges, ASetForAUnitOrObjectThatIsNotThereIsRefused) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  run(6000);
  const AudioObjectID second = unitAt(1)->getAudioObjectID();
  const AudioObjectID master = unitAt(0)->getAudioObjectID();
  const SInt32 mode = Number(stored(0).get(), "Main Out Mode");
  ASSERT_NO_FATAL_FAILURE(unplugAll());
  struct Case {
    const char* name;
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    UInt32 element;
  };
  const Case cases[] = {
      {"a unit's headphone level, every unit away", system()->getAudioObjectID(), kZelnarCustomProperty_OutputLevel,
       second | 2u},
      {"the main output mode, every unit away", system()->getAudioObjectID(), kZelnarCustomProperty_OutputSettingID,
       master | 1u},
      {"an object nobody has", 0x7FFF0000u, kZelnarCustomProperty_OutputLevel, 2u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(setEnvelopeOn(c.object, c.selector, c.element, envelopes::U32Envelope(3)), kAudioHardwareBadObjectError);
  }
  const AudioObjectPropertyAddress address{kZelnarCustomProperty_OutputLevel, kAudioObjectPropertyScopeGlobal, 2};
  const UInt32 value = 3;
  EXPECT_EQ(plugIn->setPropertyData(0x7FFF0000u, 0, &address, 0, nullptr, sizeof value, &value),
            kAudioHardwareBadObjectError)
      << "through the plug-in object";
  ASSERT_NO_FATAL_FAILURE(powerOff());
  EXPECT_EQ(Number(stored(1).get(), "Headphone Attenuation"), 40);
  EXPECT_EQ(Number(stored(0).get(), "Main Out Mode"), mode);
}

// A snapshot recalled with every unit away: answered 0, it is in both
// stored records (each with its own Device UID), and both units take it
// when they are back, after a stop and a start too.
TEST_F(KeptChanges, ASnapshotRecalledWithEveryUnitAwayReachesTheUnitsWhenBack) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  run(6000);
  const auto snapshot = snapshotWith({10, 12}, 30);
  ASSERT_TRUE(snapshot);
  ASSERT_NO_FATAL_FAILURE(unplugAll());
  EXPECT_EQ(recallSnapshot(snapshot.get()), 0);
  EXPECT_EQ(system()->remoteReferenceLevel(), 30u);
  ASSERT_NO_FATAL_FAILURE(powerOff());
  EXPECT_EQ(Number(stored(0).get(), "Headphone Attenuation"), 10);
  EXPECT_EQ(Number(stored(1).get(), "Headphone Attenuation"), 12);
  EXPECT_EQ(Text(CFDictionaryGetValue(stored(0).get(), CFSTR("Device UID"))), "UNIT-KEPT-A");
  EXPECT_EQ(Text(CFDictionaryGetValue(stored(1).get(), CFSTR("Device UID"))), "UNIT-KEPT-B");
  stopPlugIn();
  startPlugIn();
  ASSERT_NO_FATAL_FAILURE(plugAll());
  run(6000);
  EXPECT_EQ(headphoneLevel(0), 10u);
  EXPECT_EQ(headphoneLevel(1), 12u);
  EXPECT_EQ(sentHeadphoneLevel(0), 10) << "what the unit was sent";
  EXPECT_EQ(sentHeadphoneLevel(1), 12) << "what the unit was sent";
  EXPECT_EQ(system()->remoteReferenceLevel(), 30u);
  EXPECT_EQ(Number(stored(1).get(), "Headphone Attenuation"), 12);
}

// A snapshot recalled with every unit there is stored like any change:
// at a stop soon after, or by the write-behind long before one.
TEST_F(KeptChanges, ASnapshotRecalledIsStored) {
  struct Case {
    std::uint64_t wait;
    SInt32 first, second;
  };
  for (const Case& c : {Case{1000, 27, 29}, Case{15000, 31, 33}}) {
    SCOPED_TRACE(c.wait);
    const std::uint64_t wait = c.wait;
    ASSERT_NO_FATAL_FAILURE(startChain());
    run(6000);
    const auto snapshot = snapshotWith({c.first, c.second}, 20);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(recallSnapshot(snapshot.get()), 0);
    EXPECT_EQ(headphoneLevel(0), static_cast<UInt32>(c.first));
    EXPECT_EQ(headphoneLevel(1), static_cast<UInt32>(c.second));
    run(wait);
    if (wait > 6000) {
      EXPECT_EQ(Number(stored(0).get(), "Headphone Attenuation"), c.first) << "the write-behind";
      EXPECT_EQ(Number(stored(1).get(), "Headphone Attenuation"), c.second) << "the write-behind";
    }
    ASSERT_NO_FATAL_FAILURE(powerOff());
    EXPECT_EQ(Number(stored(0).get(), "Headphone Attenuation"), c.first);
    EXPECT_EQ(Number(stored(1).get(), "Headphone Attenuation"), c.second);
    stopPlugIn();
  }
}

// A snapshot recalled with every unit there, and the chain laid out anew
// (as for a unit arriving) before the write-behind stored the recall: the
// second unit keeps the name and the routing the recall gave it, not the
// ones of its older stored record, and they are stored.
TEST_F(KeptChanges, ARecallIsKeptWhenTheChainIsLaidOutAnewBeforeItIsStored) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  run(6000);
  const AudioObjectID object = system()->getAudioObjectID();
  UInt32 unit = unitAt(1)->getAudioObjectID();
  AudioObjectPropertyAddress name{kZelnarCustomProperty_ElementName, kAudioObjectPropertyScopeInput, unit | 1u};
  AudioObjectPropertyAddress pair{kZelnarCustomProperty_OutputSourceID, kAudioObjectPropertyScopeOutput, unit | 17u};
  const auto setBoth = [&](const char* text, UInt32 source) {
    CFPropertyListRef label = envelopes::StringEnvelope(text);
    EXPECT_EQ(setValue(object, name.mSelector, name.mScope, name.mElement, &label, sizeof label), 0);
    CFRelease(label);
    CFPropertyListRef route = envelopes::U32Envelope(source);
    EXPECT_EQ(setValue(object, pair.mSelector, pair.mScope, pair.mElement, &route, sizeof route), 0);
    CFRelease(route);
  };
  // Both as a client reads them: "name / source".
  const auto shown = [&] {
    CFPropertyListRef envelope = nullptr;
    UInt32 size = 0, length = 0, source = 0;
    std::string text = "<unread>";
    if (system()->getPropertyData(object, 0, &name, 0, nullptr, sizeof envelope, &size, &envelope) == 0 &&
        envelope != nullptr)
      text = envelopes::TakeText(envelope);
    envelope = nullptr;
    if (system()->getPropertyData(object, 0, &pair, 0, nullptr, sizeof envelope, &size, &envelope) != 0 ||
        envelope == nullptr)
      return text + " / <unread>";
    readDataFromCFPropertyList(&envelope, &source, sizeof source, &length);
    CFRelease(envelope);
    return text + " / " + std::to_string(source);
  };
  setBoth("Kick2", 3);
  ASSERT_EQ(shown(), "Kick2 / 3");
  cf::CFPtr<CFDictionaryRef> snapshot(system()->_createSnapShotDictionary());
  ASSERT_TRUE(snapshot);
  setBoth("Snare", 4);
  run(6000);
  ASSERT_EQ(recallSnapshot(snapshot.get()), 0);
  ASSERT_EQ(shown(), "Kick2 / 3");
  system()->_configureAllRoles();
  run(100);
  EXPECT_EQ(shown(), "Kick2 / 3") << "the older stored record undid the recall";
  run(6000);
  ASSERT_NO_FATAL_FAILURE(powerOff());
  stopPlugIn();
  for (auto& u : simulated) u->plug();
  startPlugIn();
  ASSERT_EQ(system()->units().size(), 2u);
  run(6000);
  // New objects after a start.
  unit = unitAt(1)->getAudioObjectID();
  name.mElement = unit | 1u;
  pair.mElement = unit | 17u;
  EXPECT_EQ(shown(), "Kick2 / 3") << "after a stop";
}

// A recall is a change like a set: the chain laid out anew within the
// write-behind (another unit switched off and on) gives each unit its
// record again, and the record it is given is the recalled one, not the
// older stored one.
TEST_F(KeptChanges, ARecallStaysWhenTheChainIsLaidOutAgain) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  run(6000);
  AudioObjectPropertyAddress name{kZelnarCustomProperty_ElementName, kAudioObjectPropertyScopeInput, 0};
  const auto readName = [&] { return inputName(0, 1); };
  const std::string recalled = readName();
  const auto snapshot = snapshotWith({27, 29}, 20);
  ASSERT_TRUE(snapshot);
  CFPropertyListRef envelope = envelopes::StringEnvelope("Kick2");
  name.mElement = unitAt(0)->getAudioObjectID() | 1u;
  ASSERT_EQ(system()->setPropertyData(system()->getAudioObjectID(), 0, &name, 0, nullptr, sizeof envelope, &envelope),
            0);
  CFRelease(envelope);
  run(6000);
  ASSERT_EQ(readName(), "Kick2");
  EXPECT_EQ(recallSnapshot(snapshot.get()), 0);
  ASSERT_EQ(readName(), recalled);
  ASSERT_EQ(headphoneLevel(0), 27u);
  run(1000);
  simulated[1]->setPowerSwitch(false);
  run(1000);
  simulated[1]->setPowerSwitch(true);
  run(12000);
  ASSERT_EQ(system()->units().size(), 2u);
  ASSERT_FALSE(unitAt(0)->isDisconnected() || unitAt(1)->isDisconnected()) << "the second unit is not back";
  EXPECT_EQ(readName(), recalled) << "the chain laid out anew brought back the older stored record";
  EXPECT_EQ(headphoneLevel(0), 27u);
  EXPECT_EQ(headphoneLevel(1), 29u);
  run(6000);
  stopPlugIn();
  ASSERT_NO_FATAL_FAILURE(startChain());
  EXPECT_EQ(readName(), recalled) << "after a stop";
}

// A client reading the chain's snapshot stores nothing: a routing set
// just before, still waiting for the write-behind, stays newer than the
// unit's stored record, so the chain laid out anew right after (a unit
// coming back) keeps it rather than recalling the older record.
TEST_F(KeptChanges, ASnapshotReadLeavesAChangeNotYetStoredToTheStore) {
  struct Case {
    const char* what;
    size_t routed;  // the unit whose first output pair a client routes
    size_t away;    // the unit pulled out before the set, put back after the read
  };
  for (const Case& c : {Case{"the master away, the other unit routed", 1, 0},
                        Case{"the other unit away, the master routed", 0, 1}}) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(startChain());
    run(6000);
    const auto pairElement = [&] { return unitAt(c.routed)->getAudioObjectID() | 16u; };
    const auto readPair = [&] {
      const AudioObjectPropertyAddress address{kZelnarCustomProperty_OutputSourceID, kAudioObjectPropertyScopeOutput,
                                               pairElement()};
      CFPropertyListRef envelope = nullptr;
      UInt32 size = 0, length = 0, source = 999;
      if (system()->getPropertyData(system()->getAudioObjectID(), 0, &address, 0, nullptr, sizeof envelope, &size,
                                    &envelope) == 0 &&
          envelope != nullptr)
        readDataFromCFPropertyList(&envelope, &source, sizeof source, &length);
      if (envelope != nullptr) CFRelease(envelope);
      return source;
    };
    ASSERT_NO_FATAL_FAILURE(pullOut(c.away));
    const UInt32 before = readPair();
    const UInt32 source = before == 5 ? 6 : 5;
    CFPropertyListRef route = envelopes::U32Envelope(source);
    ASSERT_EQ(setValue(system()->getAudioObjectID(), kZelnarCustomProperty_OutputSourceID,
                       kAudioObjectPropertyScopeOutput, pairElement(), &route, sizeof route),
              0);
    CFRelease(route);
    ASSERT_EQ(readPair(), source);
    // The snapshot as a client reads it, within the write-behind.
    const AudioObjectPropertyAddress snapshot{kZelnarCustomProperty_Snapshot, kAudioObjectPropertyScopeGlobal, 0};
    CFPropertyListRef saved = nullptr;
    UInt32 size = 0;
    ASSERT_EQ(system()->getPropertyData(system()->getAudioObjectID(), 0, &snapshot, 0, nullptr, sizeof saved, &size,
                                        &saved),
              0);
    ASSERT_NE(saved, nullptr) << "the chain's snapshot";
    CFRelease(saved);
    ASSERT_NO_FATAL_FAILURE(putBack(c.away));
    EXPECT_EQ(readPair(), source) << "the chain laid out anew brought back the older stored record";
    run(6000);
    cf::CFPtr<CFDictionaryRef> record = stored(static_cast<CFIndex>(c.routed));
    auto sources = record ? static_cast<CFArrayRef>(CFDictionaryGetValue(record.get(), CFSTR("Output Source ID")))
                          : nullptr;
    SInt32 storedSource = -1;
    if (sources != nullptr && CFGetTypeID(sources) == CFArrayGetTypeID() && CFArrayGetCount(sources) > 0)
      CFNumberGetValue(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(sources, 0)), kCFNumberSInt32Type,
                       &storedSource);
    EXPECT_EQ(storedSource, static_cast<SInt32>(source)) << "the stored record";
    stopPlugIn();
    ASSERT_NO_FATAL_FAILURE(startChain());
    EXPECT_EQ(readPair(), source) << "after a stop";
    stopPlugIn();
  }
}

// The system's volume and mute set a setting of the master as its own
// property does: taken while the master is already gone (its end not
// heard yet) they are owed to it, kept, stored, and given to it when back.
TEST_F(KeptChanges, TheSystemsVolumeAndMuteSetAsTheMasterLeavesAreKept) {
  const Float32 decibels = -30.0f;
  const UInt32 on = 1;
  struct Case {
    const char* name;
    AudioObjectID offset;  // of the control from the system device
    AudioObjectPropertySelector selector;
    const void* value;
  };
  const Case cases[] = {{"volume", 4, kAudioLevelControlPropertyDecibelValue, &decibels},
                        {"mute", 5, kAudioBooleanControlPropertyValue, &on}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(startChain());
    ASSERT_TRUE(unitAt(0)->_setOutputAttenuation(kMain, 20, 0, _eChangeContext::AppSet));
    ASSERT_TRUE(unitAt(0)->_setOutputMute(kMain, false, 0, _eChangeContext::AppSet));
    run(6000);
    ASSERT_EQ(Number(stored(0).get(), "Main Out Attenuation"), 20);
    simulated[0]->injectMethodResult(kSendCommand, kIOReturnNotAttached, -1);
    EXPECT_EQ(setValue(system()->getAudioObjectID() + c.offset, c.selector, kAudioObjectPropertyScopeOutput, 0, c.value,
                       4),
              0);
    const bool volume = c.offset == 4;
    EXPECT_EQ(unitAt(0)->getOutputAttenuation(kMain), volume ? 30u : 20u);
    EXPECT_EQ(unitAt(0)->getOutputMute(kMain), !volume);
    simulated[0]->clearInjectedResults();
    ASSERT_NO_FATAL_FAILURE(replug(0));
    EXPECT_EQ(unitAt(0)->getOutputAttenuation(kMain), volume ? 30u : 20u) << "the master back";
    EXPECT_EQ(unitAt(0)->getOutputMute(kMain), !volume) << "the master back";
    const auto sent = simulated[0]->setting(static_cast<std::uint8_t>(volume ? Prop::OutputAttenuation : Prop::OutputMute), kMain);
    ASSERT_TRUE(sent.has_value() && !sent->empty()) << "the master back was sent nothing";
    EXPECT_EQ(sent->back(), volume ? 30 : 1) << "what the master was sent once back";
    run(6000);
    EXPECT_EQ(Number(stored(0).get(), "Main Out Attenuation"), volume ? 30 : 20);
    EXPECT_EQ(CFDictionaryGetValue(stored(0).get(), CFSTR("Main Out Mute")), volume ? kCFBooleanFalse : kCFBooleanTrue);
    stopPlugIn();
  }
}

// The second unit is gone (its packets undelivered) before the plug-in
// hears it leave, while a snapshot is recalled: what it never received is
// owed to it, and it takes it when it is back.
TEST_F(KeptChanges, ARecallAUnitNeverReceivedIsOwedToIt) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  run(6000);
  const auto snapshot = snapshotWith({27, 29}, 20);
  ASSERT_TRUE(snapshot);
  simulated[1]->injectMethodResult(kSendCommand, kIOReturnNotAttached, -1);
  EXPECT_EQ(recallSnapshot(snapshot.get()), 0);
  EXPECT_EQ(headphoneLevel(1), 29u);
  EXPECT_NE(sentHeadphoneLevel(1), 29) << "the unit never received the recall";
  simulated[1]->clearInjectedResults();
  ASSERT_NO_FATAL_FAILURE(replug(1));
  expectHeadphoneLevelShownSentAndStored(1, 29);
}

// A unit gone before the plug-in heard of it takes sets it never receives:
// they are owed to it. Its record stored meanwhile carries that mark; given
// to it again while it is still listed (the chain configured afresh for a
// unit arriving), that older record does not undo a set taken since, and
// the unit back is given the newest.
TEST_F(KeptChanges, ASetTakenAfterTheRecordOfUnsentChangesWasStoredIsKept) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  run(6000);
  const UInt32 element = unitAt(1)->getAudioObjectID() | 2u;
  simulated[1]->injectMethodResult(kSendCommand, kIOReturnNotAttached, -1);
  EXPECT_EQ(setU32(kZelnarCustomProperty_OutputLevel, element, 30), 0);
  run(6000);
  const auto record = stored(1);
  ASSERT_EQ(Number(record.get(), "Headphone Attenuation"), 30);
  EXPECT_EQ(setU32(kZelnarCustomProperty_OutputLevel, element, 31), 0);
  unitAt(1)->recall(record.get(), _eChangeContext::NonVolatileRecall);
  EXPECT_EQ(headphoneLevel(1), 31u) << "the older record undid a set answered 0";
  simulated[1]->clearInjectedResults();
  ASSERT_NO_FATAL_FAILURE(replug(1));
  expectHeadphoneLevelShownSentAndStored(1, 31);
}

// A recall holds each unit's outputs muted on the unit while it settles. A
// unit pulled out during that wait, and the plug-in stopped before the
// recall ends, leaves the unit muted by no client: back, it is given its
// own mute (off) again, not taken as muted. Also when the stop comes before
// the plug-in heard the unit leave: the stop's lift of the hold never
// reaches it.
class RecallsMuteWait : public KeptChanges {
 protected:
  void pullOutDuringTheWaitAndStop(bool endHeard);
};

TEST_F(RecallsMuteWait, AUnitPulledDuringARecallsMuteWaitIsNotLeftMuted) { pullOutDuringTheWaitAndStop(true); }

TEST_F(RecallsMuteWait, AUnitPulledJustBeforeAStopDuringTheWaitIsNotLeftMuted) { pullOutDuringTheWaitAndStop(false); }

void RecallsMuteWait::pullOutDuringTheWaitAndStop(bool endHeard) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  run(6000);
  ASSERT_EQ(setU32(kZelnarCustomProperty_OutputMute, unitAt(1)->getAudioObjectID() | 2u, 0), 0);
  run(6000);
  UInt32 muted = 99;
  const auto snapshot = snapshotWith({27, 29}, 20);
  ASSERT_TRUE(snapshot);
  std::atomic<bool> done{false};
  const std::size_t waiters = dispatch::ClockWaiterCount();
  boundedwaits::Thread recall(recallOf(snapshot.get(), done), "the snapshot recall");
  ASSERT_NO_FATAL_FAILURE(bringTheRecallToTheSecondUnitsHold(done, waiters));
  // Pulled out while it waits, and the plug-in stopped before the recall
  // ends: the stored file is the one the stop left.
  if (endHeard) {
    simulated[1]->unplug();
    run(100);
    ASSERT_TRUE(unitAt(1) != nullptr && unitAt(1)->isDisconnected());
  } else {
    // Gone before the plug-in heard: whatever it sends the unit from now on
    // fails as it would to a unit pulled out (it keeps the hold it took).
    simulated[1]->injectMethodResult(kSendCommand, kIOReturnNotAttached, -1);
    ASSERT_TRUE(unitAt(1) != nullptr && !unitAt(1)->isDisconnected());
  }
  ASSERT_FALSE(done) << "the recall ended before the stop";
  if (endHeard) {
    ASSERT_NO_FATAL_FAILURE(powerOffOnTheTestClock());
  } else {
    ASSERT_NO_FATAL_FAILURE(powerOff());
  }
  auto file = host.copyAll();
  clockworker::AdvanceWhileAsleep(done, waiters, 10 * kMs, 10 * kMs, 5000 * kMs);
  recall.join();
  simulated[1]->clearInjectedResults();
  stopPlugIn();
  host.replaceAll(std::move(file));
  if (endHeard) {
    ASSERT_NO_FATAL_FAILURE(startChain());
  } else {
    // Started without it, it comes back to the running plug-in.
    simulated[0]->plug();
    startPlugIn();
    ASSERT_NO_FATAL_FAILURE(putBack(1));
  }
  run(6000);
  ASSERT_EQ(readU32(kZelnarCustomProperty_OutputMute, unitAt(1)->getAudioObjectID() | 2u, &muted), 0);
  EXPECT_EQ(muted, 0u) << "the recall's hold is taken as the unit's own mute";
  const auto sent = simulated[1]->setting(static_cast<std::uint8_t>(Prop::OutputMute), kHeadphone);
  EXPECT_TRUE(sent.has_value() && !sent->empty() && sent->back() == 0) << "the unit is left muted";
}

// A stop while a recall is still on its way through the chain: what the
// units took of it so far (the master's part, the chain's settings with
// it) is in force and stored, in every unit's record alike, however long
// ago the write-behind last ran; a start over that file shows it.
TEST_F(KeptChanges, AStopDuringARecallStoresWhatTheUnitsTookSoFar) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  run(6000);
  ASSERT_EQ(Number(stored(0).get(), "Remote Reference Level"), 20);
  const auto snapshot = snapshotWith({27, 29}, 30);
  ASSERT_TRUE(snapshot);
  std::atomic<bool> done{false};
  const std::size_t waiters = dispatch::ClockWaiterCount();
  boundedwaits::Thread recall(recallOf(snapshot.get(), done), "the snapshot recall");
  ASSERT_NO_FATAL_FAILURE(bringTheRecallToTheSecondUnitsHold(done, waiters));
  ASSERT_FALSE(done) << "the recall ended before the stop";
  ASSERT_EQ(system()->remoteReferenceLevel(), 30u) << "the master's part did not bring the chain's settings";
  ASSERT_NO_FATAL_FAILURE(powerOffOnTheTestClock());
  auto file = host.copyAll();
  EXPECT_EQ(Number(stored(0).get(), "Headphone Attenuation"), 27) << "the master's part is not stored";
  for (const CFIndex index : {0, 1}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(Number(stored(index).get(), "Remote Reference Level"), 30) << "the chain's recalled value";
  }
  clockworker::AdvanceWhileAsleep(done, waiters, 10 * kMs, 10 * kMs, 5000 * kMs);
  recall.join();
  stopPlugIn();
  host.replaceAll(std::move(file));
  ASSERT_NO_FATAL_FAILURE(startChain());
  run(6000);
  EXPECT_EQ(headphoneLevel(0), 27u);
  EXPECT_EQ(system()->remoteReferenceLevel(), 30u);
}

// A unit that is there holds its own settings, newer than its stored
// record: another unit arriving before the write-behind stored a name set
// a moment ago does not bring the older name back, and the name is stored.
TEST_F(KeptChanges, ANameSetJustBeforeAnotherUnitArrivesIsKept) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  run(6000);
  simulated[1]->unplug();
  run(1000);
  ASSERT_TRUE(unitAt(1) != nullptr && unitAt(1)->isDisconnected());
  // The first unit's first input, on the system device (object IDs change
  // with a start).
  const auto readName = [&] { return inputName(0, 1); };
  for (const char* label : {"Kick1", "Kick2"}) {
    SCOPED_TRACE(label);
    EXPECT_EQ(setInputName(0, 1, label), 0);
    EXPECT_EQ(readName(), label);
    // The first name is stored before the unit arrives, the second not.
    if (std::string(label) == "Kick1") run(6000);
  }
  ASSERT_NO_FATAL_FAILURE(putBack(1));
  EXPECT_EQ(readName(), "Kick2") << "the unit arriving brought back the stored name";
  run(6000);
  stopPlugIn();
  ASSERT_NO_FATAL_FAILURE(startChain());
  EXPECT_EQ(readName(), "Kick2") << "after a stop";
}

// A client's read of the chain's snapshot takes nothing from what the
// units hold that is newer than their stored records: a name set on the
// second unit while the master is away, the snapshot read, and the master
// back before the write-behind ran: the chain laid out anew keeps the name.
TEST_F(KeptChanges, ANameSetBeforeASnapshotIsReadStaysWhenTheChainIsLaidOutAnew) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  run(6000);
  ASSERT_NO_FATAL_FAILURE(pullOut(0));
  const auto readName = [&] { return inputName(1, 2); };
  ASSERT_EQ(setInputName(1, 2, "Snare"), 0);
  ASSERT_EQ(readName(), "Snare");
  const AudioObjectPropertyAddress snapshot{kZelnarCustomProperty_Snapshot, kAudioObjectPropertyScopeGlobal, 0};
  CFPropertyListRef saved = nullptr;
  UInt32 size = 0;
  ASSERT_EQ(system()->getPropertyData(system()->getAudioObjectID(), 0, &snapshot, 0, nullptr, sizeof saved, &size,
                                      &saved),
            0);
  if (saved != nullptr) CFRelease(saved);
  ASSERT_NO_FATAL_FAILURE(putBack(0));
  EXPECT_EQ(readName(), "Snare") << "the master's arrival brought back the second unit's stored name";
  run(6000);
  stopPlugIn();
  ASSERT_NO_FATAL_FAILURE(startChain());
  EXPECT_EQ(readName(), "Snare") << "after a stop";
}

// The second unit pulled out (its packets undelivered) and plugged in
// again, its new object placed before the plug-in heard the end of the one
// listed: an insert label that one took and never sent is owed to the
// unit, and the new object takes it instead of the older stored record.
TEST_F(KeptChanges, ALabelSetJustBeforeAUnitsNewObjectTakesItsPlaceIsKept) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  run(6000);
  const auto label = [&] {
    CFPropertyListRef qualifier = envelopes::U32Envelope(0);
    CFPropertyListRef envelope = nullptr;
    UInt32 size = 0;
    const AudioObjectPropertyAddress address{kZelnarCustomProperty_InsertNameForID, kAudioObjectPropertyScopeGlobal,
                                             unitAt(1)->getAudioObjectID()};
    const OSStatus status = system()->getPropertyData(system()->getAudioObjectID(), 0, &address, sizeof qualifier,
                                                      &qualifier, sizeof envelope, &size, &envelope);
    CFRelease(qualifier);
    return status == 0 ? envelopes::TakeText(envelope) : std::string("<refused>");
  };
  Kesto2TAudioDevice* listed = unitAt(1);
  simulated[1]->injectMethodResult(kSendCommand, kIOReturnNotAttached, -1);
  ASSERT_EQ(setEnvelope(kZelnarCustomProperty_InsertNameForID, listed->getAudioObjectID() | 0u,
                        envelopes::StringEnvelope("Vox")),
            0);
  ASSERT_EQ(label(), "Vox");
  // The same unit on a service of its own, the end of its older one not
  // heard yet.
  sim::UnitConfig config;
  config.deviceUID = "UNIT-KEPT-B";
  config.unitUID = 0x6A1;
  config.moduleTypes = {3, 0};
  config.socketID = 1;
  config.chainPosition = 1;
  auto again = std::make_unique<sim::SimulatedUnit>(config);
  again->plug();
  run(12000);
  ASSERT_EQ(system()->units().size(), 2u);
  ASSERT_NE(unitAt(1), listed) << "the new object never took the unit's place";
  EXPECT_EQ(label(), "Vox") << "the new object took the older stored record";
  run(6000);
  EXPECT_EQ(chainoftwo::Text(CFArrayGetValueAtIndex(
                static_cast<CFArrayRef>(CFDictionaryGetValue(stored(1).get(), CFSTR("Insert Labels"))), 0)),
            "Vox");
  simulated[1]->unplug();
  simulated[1] = std::move(again);
}

// A mixer level a unit never received (gone, its end not heard yet) is
// owed to it as any setting is: back, it is given the level and shows it.
TEST_F(KeptChanges, AMixerLevelAUnitNeverReceivedIsGivenToItWhenBack) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  run(6000);
  const auto level = [&] {
    const AudioObjectPropertyAddress address{kZelnarCustomProperty_MixerChannelLevel, kAudioObjectPropertyScopeGlobal,
                                             unitAt(1)->getAudioObjectID() | 1u};
    CFPropertyListRef envelope = nullptr;
    UInt32 size = 0;
    Float64 value = 99;
    UInt32 length = 0;
    if (system()->getPropertyData(system()->getAudioObjectID(), 0, &address, 0, nullptr, sizeof envelope, &size,
                                  &envelope) == 0 &&
        envelope != nullptr)
      readDataFromCFPropertyList(&envelope, &value, sizeof value, &length);
    if (envelope != nullptr) CFRelease(envelope);
    return value;
  };
  const Float64 before = level();
  const Float64 wanted = before == -12.0 ? -18.0 : -12.0;
  simulated[1]->injectMethodResult(kSendCommand, kIOReturnNotAttached, -1);
  EXPECT_EQ(setEnvelope(kZelnarCustomProperty_MixerChannelLevel, unitAt(1)->getAudioObjectID() | 1u,
                        envelopes::F64Envelope(wanted)),
            0);
  EXPECT_EQ(level(), wanted);
  simulated[1]->clearInjectedResults();
  ASSERT_NO_FATAL_FAILURE(replug(1));
  EXPECT_EQ(level(), wanted) << "the unit back shows the level it held, not the one it was owed";
}

// Talkback dims the master; a stop lifts that dim on the unit and stores
// none, and the next start shows the user's dim (off), not talkback's.
TEST_F(KeptChanges, TalkbacksDimIsLiftedAtAStopAndNeverStoredAsTheUsers) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  run(6000);
  ASSERT_EQ(setU32(kZelnarCustomProperty_MiscDeviceSettings, kTalkback, 1), 0);
  ASSERT_TRUE(unitAt(0)->isDimmedForTalkback());
  const auto dimSent = [&] {
    const auto dim = simulated[0]->setting(static_cast<std::uint8_t>(Prop::OutputDim), kMain);
    return dim.has_value() && !dim->empty() ? static_cast<int>(dim->back()) : -1;
  };
  ASSERT_EQ(dimSent(), 1);
  ASSERT_NO_FATAL_FAILURE(powerOff());
  EXPECT_EQ(dimSent(), 0) << "the unit keeps talkback's dim after the stop";
  EXPECT_EQ(CFDictionaryGetValue(stored(0).get(), CFSTR("Main Out Dim")), kCFBooleanFalse);
  stopPlugIn();
  for (auto& unit : simulated) unit->plug();
  startPlugIn();
  ASSERT_EQ(system()->units().size(), 2u);
  EXPECT_FALSE(unitAt(0)->getOutputDim(kMain)) << "the user's dim after a start";
  run(6000);
  EXPECT_EQ(CFDictionaryGetValue(stored(0).get(), CFSTR("Main Out Dim")), kCFBooleanFalse);
}

// The server killed while talkback dims the master: nothing lifts the dim,
// and the unit keeps it. The next start over the stored file finds the unit
// reporting the dim on while its record holds the user's dim off: that dim
// is talkback's, lifted on the unit and never shown or stored as the user's.
// A user's dim on, set by a client or on the unit itself, is kept through
// the same.
TEST_F(KeptChanges, TalkbacksDimLeftByAKilledServerIsNotTakenAsTheUsers) {
  struct Case {
    const char* name;
    bool usersDim;
    bool onTheUnit;
  };
  for (const Case& c : {Case{"the user's dim off", false, false}, Case{"the user's dim on", true, false},
                        Case{"the user's dim on, set on the unit", true, true}}) {
    SCOPED_TRACE(c.name);
    const bool usersDim = c.usersDim;
    ASSERT_NO_FATAL_FAILURE(startChain());
    if (c.onTheUnit) {
      simulated[0]->sendFrontPanelChange(static_cast<std::uint8_t>(Prop::OutputDim), kMain, 0, {1});
    } else {
      ASSERT_TRUE(unitAt(0)->_setOutputDim(kMain, usersDim, 0, _eChangeContext::AppSet));
    }
    run(6000);
    ASSERT_EQ(unitAt(0)->getOutputDim(kMain), usersDim);
    ASSERT_EQ(CFDictionaryGetValue(stored(0).get(), CFSTR("Main Out Dim")), usersDim ? kCFBooleanTrue : kCFBooleanFalse);
    ASSERT_EQ(setU32(kZelnarCustomProperty_MiscDeviceSettings, kTalkback, 1), 0);
    run(6000);
    const auto dimSent = [&] {
      const auto dim = simulated[0]->setting(static_cast<std::uint8_t>(Prop::OutputDim), kMain);
      return dim.has_value() && !dim->empty() ? static_cast<int>(dim->back()) : -1;
    };
    ASSERT_EQ(dimSent(), 1) << "talkback dims the master";
    // Killed: no power-off, and nothing the process does after reaches
    // the units or the file.
    auto file = host.copyAll();
    for (auto& unit : simulated) unit->unplug();
    run(3000);
    delete plugIn;
    plugIn = nullptr;
    run(3000);
    host.replaceAll(std::move(file));
    ASSERT_NO_FATAL_FAILURE(startChain());
    run(6000);
    UInt32 shown = 9;
    EXPECT_EQ(readU32(kZelnarCustomProperty_OutputDim, unitAt(0)->getAudioObjectID() | 1u, &shown), 0);
    EXPECT_EQ(shown, usersDim ? 1u : 0u) << "the main dim a client reads after the start";
    EXPECT_EQ(dimSent(), usersDim ? 1 : 0) << "the dim the unit is left with";
    EXPECT_EQ(CFDictionaryGetValue(stored(0).get(), CFSTR("Main Out Dim")), usersDim ? kCFBooleanTrue : kCFBooleanFalse);
    stopPlugIn();
  }
}

// The master pulled out and put back while talkback is on, in a chain of
// two and as the only unit: the unit comes back dimmed, and that dim stays
// talkback's. Talkback off lifts it and leaves the user's own dim as it
// was, on the unit, in what a client reads and in the stored record.
class TalkbackDimOnReturn : public KeptChanges {
 protected:
  void putBackWhileTalkbackIsOn(bool onlyUnit) {
    for (const bool usersDim : {false, true}) {
      SCOPED_TRACE(usersDim ? "the user's dim on" : "the user's dim off");
      if (onlyUnit) {
        simulated[0]->plug();
        startPlugIn();
        ASSERT_EQ(system()->units().size(), 1u);
      } else {
        ASSERT_NO_FATAL_FAILURE(startChain());
      }
      ASSERT_TRUE(unitAt(0)->_setOutputDim(kMain, usersDim, 0, _eChangeContext::AppSet));
      run(6000);
      ASSERT_EQ(setU32(kZelnarCustomProperty_MiscDeviceSettings, kTalkback, 1), 0);
      simulated[0]->unplug();
      run(3000);
      simulated[0]->plug();
      run(12000);
      ASSERT_TRUE(unitAt(0) != nullptr && !unitAt(0)->isDisconnected()) << "the master is back";
      const AudioObjectID master = unitAt(0)->getAudioObjectID();
      UInt32 shown = 9;
      EXPECT_EQ(readU32(kZelnarCustomProperty_OutputDim, master | 1u, &shown), 0);
      EXPECT_EQ(shown, 1u) << "talkback dims the master put back";

      ASSERT_EQ(setU32(kZelnarCustomProperty_MiscDeviceSettings, kTalkback, 0), 0);
      run(6000);
      EXPECT_EQ(readU32(kZelnarCustomProperty_OutputDim, master | 1u, &shown), 0);
      EXPECT_EQ(shown, usersDim ? 1u : 0u) << "the main dim a client reads after talkback";
      EXPECT_EQ(unitAt(0)->getOutputDim(kMain), usersDim);
      const auto dim = simulated[0]->setting(static_cast<std::uint8_t>(Prop::OutputDim), kMain);
      ASSERT_TRUE(dim.has_value() && !dim->empty());
      EXPECT_EQ(dim->back(), usersDim ? 1 : 0) << "the dim the unit was left with";
      EXPECT_EQ(CFDictionaryGetValue(stored(0).get(), CFSTR("Main Out Dim")),
                usersDim ? kCFBooleanTrue : kCFBooleanFalse);
      stopPlugIn();
    }
  }
};

TEST_F(TalkbackDimOnReturn, InAChainOfTwoTheDimIsLiftedWhenTalkbackEnds) { putBackWhileTalkbackIsOn(false); }

TEST_F(TalkbackDimOnReturn, AsTheOnlyUnitTheDimIsLiftedWhenTalkbackEnds) { putBackWhileTalkbackIsOn(true); }

// Talkback ended while the master of a chain of two is away: nothing could
// lift the dim on the unit, which reports it as it comes back. That dim is
// talkback's: the master is left with the user's own dim, on the unit, in
// what a client reads and in its stored record.
TEST_F(TalkbackDimOnReturn, TalkbackEndedWhileTheMasterWasAwayLeavesTheUsersDim) {
  for (const bool usersDim : {false, true}) {
    SCOPED_TRACE(usersDim ? "the user's dim on" : "the user's dim off");
    ASSERT_NO_FATAL_FAILURE(startChain());
    ASSERT_TRUE(unitAt(0)->_setOutputDim(kMain, usersDim, 0, _eChangeContext::AppSet));
    run(6000);
    ASSERT_EQ(setU32(kZelnarCustomProperty_MiscDeviceSettings, kTalkback, 1), 0);
    const auto dimSent = [&] {
      const auto dim = simulated[0]->setting(static_cast<std::uint8_t>(Prop::OutputDim), kMain);
      return dim.has_value() && !dim->empty() ? static_cast<int>(dim->back()) : -1;
    };
    ASSERT_EQ(dimSent(), 1) << "talkback dims the master";
    ASSERT_NO_FATAL_FAILURE(pullOut(0));
    ASSERT_EQ(setU32(kZelnarCustomProperty_MiscDeviceSettings, kTalkback, 0), 0);
    run(6000);
    ASSERT_NO_FATAL_FAILURE(putBack(0));
    run(6000);
    UInt32 shown = 9;
    EXPECT_EQ(readU32(kZelnarCustomProperty_OutputDim, unitAt(0)->getAudioObjectID() | 1u, &shown), 0);
    EXPECT_EQ(shown, usersDim ? 1u : 0u) << "the main dim a client reads with the master back";
    EXPECT_FALSE(unitAt(0)->isDimmedForTalkback());
    EXPECT_EQ(dimSent(), usersDim ? 1 : 0) << "the dim the unit is left with";
    EXPECT_EQ(CFDictionaryGetValue(stored(0).get(), CFSTR("Main Out Dim")), usersDim ? kCFBooleanTrue : kCFBooleanFalse);
    stopPlugIn();
  }
}

// A start with every unit away; talkback on; the master put back is
// listed, and dimmed for talkback, before it answered the reads of a unit
// arriving, and talkback ends before those answers come. They were made
// while talkback dimmed the unit: their main dim is talkback's, and the
// master is left with the user's own dim, in what a client reads, on the
// unit and in its record.
TEST_F(TalkbackDimOnReturn, AnswersMadeWhileTalkbackDimmedAndHeardAfterItsEndLeaveTheUsersDim) {
  for (const bool usersDim : {false, true}) {
    SCOPED_TRACE(usersDim ? "the user's dim on" : "the user's dim off");
    ASSERT_NO_FATAL_FAILURE(startChain());
    ASSERT_TRUE(unitAt(0)->_setOutputDim(kMain, usersDim, 0, _eChangeContext::AppSet));
    run(6000);
    // A new start with every unit away: they are the stored records.
    stopPlugIn();
    startPlugIn();
    ASSERT_EQ(setU32(kZelnarCustomProperty_MiscDeviceSettings, kTalkback, 1), 0);
    simulated[0]->holdGetAll(true);
    simulated[0]->plug();
    int waited = 0;
    for (; waited < 12000 && (unitAt(0) == nullptr || unitAt(0)->isDisconnected()); waited += 10) run(10);
    ASSERT_LT(waited, 12000) << "the master put back is listed";
    run(500);
    ASSERT_GT(simulated[0]->getAllsWaiting(), 0) << "the master has not answered yet";
    ASSERT_EQ(setU32(kZelnarCustomProperty_MiscDeviceSettings, kTalkback, 0), 0);
    simulated[0]->holdGetAll(false);
    run(6000);
    UInt32 shown = 9;
    EXPECT_EQ(readU32(kZelnarCustomProperty_OutputDim, unitAt(0)->getAudioObjectID() | 1u, &shown), 0);
    EXPECT_EQ(shown, usersDim ? 1u : 0u) << "the main dim a client reads after talkback";
    EXPECT_EQ(unitAt(0)->getOutputDim(kMain), usersDim);
    const auto dim = simulated[0]->setting(static_cast<std::uint8_t>(Prop::OutputDim), kMain);
    ASSERT_TRUE(dim.has_value() && !dim->empty());
    EXPECT_EQ(dim->back(), usersDim ? 1 : 0) << "the dim the unit was left with";
    ASSERT_NO_FATAL_FAILURE(powerOff());
    EXPECT_EQ(CFDictionaryGetValue(stored(0).get(), CFSTR("Main Out Dim")), usersDim ? kCFBooleanTrue : kCFBooleanFalse);
    stopPlugIn();
  }
}

// The master takes a main output mode of its own list only: one beyond it
// is refused, and nothing reaches the unit or its record.
TEST_F(KeptChanges, AMainOutputModeTheUnitDoesNotHaveIsRefused) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  Kesto2TAudioDevice* master = unitAt(0);
  const UInt32 count = master->mainOutputModeCount();
  ASSERT_GT(count, 1u);
  ASSERT_LT(count, 8u) << "the master needs a list shorter than every mode";
  const UInt32 element = master->getAudioObjectID() | 1u;
  const UInt32 before = master->getMainOutMode();
  ASSERT_NE(before, count - 1);
  struct Case {
    UInt32 mode;
    OSStatus status;
    UInt32 shown;
  };
  const Case cases[] = {{count, kAudioHardwareIllegalOperationError, before},
                        {9, kAudioHardwareIllegalOperationError, before},
                        {0xFFFFFFFFu, kAudioHardwareIllegalOperationError, before},
                        {count - 1, 0, count - 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    simulated[0]->clearRecords();
    EXPECT_EQ(setU32(kZelnarCustomProperty_OutputSettingID, element, c.mode, true), c.status);
    UInt32 mode = 99;
    EXPECT_EQ(readU32(kZelnarCustomProperty_OutputSettingID, element, &mode), 0);
    EXPECT_EQ(mode, c.shown);
    EXPECT_EQ(simulated[0]->setPacketCount(static_cast<std::uint8_t>(Prop::MainOutMode), 0, 0), c.status == 0 ? 1u : 0u);
    run(6000);
    EXPECT_EQ(Number(stored(0).get(), "Main Out Mode"), static_cast<SInt32>(c.shown));
  }
}


// In a speaker-set mode the master's first pair routes the further pairs
// of the set with it, and a further pair routed on its own then takes just
// its own source; both are what a recall of a snapshot and a start bring
// back: the first pair (with the pairs it routes) first, each further
// pair's own source last.
TEST_F(KeptChanges, ThePairsOfASpeakerSetComeBackWithTheirOwnSources) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  ASSERT_GE(unitAt(0)->mainOutputModeCount(), 4u) << "the master needs the modes of two and three speaker sets";
  const auto setPair = [&](UInt32 pair, UInt32 source) {
    CFPropertyListRef route = envelopes::U32Envelope(source);
    const OSStatus status = setValue(system()->getAudioObjectID(), kZelnarCustomProperty_OutputSourceID,
                                     kAudioObjectPropertyScopeOutput, unitAt(0)->getAudioObjectID() | (16u + pair),
                                     &route, sizeof route);
    CFRelease(route);
    return status;
  };
  const auto pairs = [&](UInt32 count) {
    std::vector<UInt32> sources;
    for (UInt32 pair = 0; pair < count; ++pair) {
      const AudioObjectPropertyAddress address{kZelnarCustomProperty_OutputSourceID, kAudioObjectPropertyScopeOutput,
                                               unitAt(0)->getAudioObjectID() | (16u + pair)};
      CFPropertyListRef envelope = nullptr;
      UInt32 size = 0, length = 0, source = 999;
      if (system()->getPropertyData(system()->getAudioObjectID(), 0, &address, 0, nullptr, sizeof envelope, &size,
                                    &envelope) == 0 &&
          envelope != nullptr)
        readDataFromCFPropertyList(&envelope, &source, sizeof source, &length);
      if (envelope != nullptr) CFRelease(envelope);
      sources.push_back(source);
    }
    return sources;
  };
  for (const UInt32 mode : {2u, 3u}) {
    SCOPED_TRACE("main output mode " + std::to_string(mode));
    ASSERT_EQ(setU32(kZelnarCustomProperty_OutputSettingID, unitAt(0)->getAudioObjectID() | 1u, mode, true), 0);
    ASSERT_EQ(setPair(0, 2), 0);
    EXPECT_EQ(pairs(mode), std::vector<UInt32>(mode, 2)) << "the first pair routes every pair of the set";
    std::vector<UInt32> routed{2};
    for (UInt32 pair = 1; pair < mode; ++pair) {
      ASSERT_EQ(setPair(pair, 2 + pair), 0);
      routed.push_back(2 + pair);
    }
    EXPECT_EQ(pairs(mode), routed) << "a further pair routed on its own";
    cf::CFPtr<CFDictionaryRef> snapshot(system()->_createSnapShotDictionary());
    ASSERT_TRUE(snapshot) << "the chain's snapshot";
    ASSERT_EQ(setPair(0, 1), 0);
    ASSERT_EQ(recallSnapshot(snapshot.get()), 0);
    run(6000);
    EXPECT_EQ(pairs(mode), routed) << "after the snapshot's recall";
    ASSERT_NO_FATAL_FAILURE(powerOff());
    stopPlugIn();
    for (auto& unit : simulated) unit->plug();
    startPlugIn();
    ASSERT_EQ(system()->units().size(), 2u);
    run(6000);
    EXPECT_EQ(pairs(mode), routed) << "after a stop and a start";
  }
}

// The master back in a speaker-set mode: its record gives it its routing
// as it arrives, and the mode it then reports with its state (the one it
// held) lays out nothing over it: a further pair routed on its own keeps
// its source, also when the other unit leaves just as the master comes.
TEST_F(KeptChanges, AMasterBackInASpeakerSetModeKeepsThePairsRoutedOnTheirOwn) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  ASSERT_GE(unitAt(0)->mainOutputModeCount(), 4u) << "the master needs the mode of three speaker sets";
  const auto master = [&]() -> Kesto2TAudioDevice* {
    for (size_t i = 0; i < system()->units().size(); ++i) {
      Kesto2TAudioDevice* unit = unitAt(i);
      if (unit != nullptr && Text(unit->getDeviceUID()) == "UNIT-KEPT-A") return unit;
    }
    return nullptr;
  };
  const auto pairAddress = [&](UInt32 pair) {
    return AudioObjectPropertyAddress{kZelnarCustomProperty_OutputSourceID, kAudioObjectPropertyScopeOutput,
                                      master()->getAudioObjectID() | (16u + pair)};
  };
  const auto readPair = [&](UInt32 pair) {
    const AudioObjectPropertyAddress address = pairAddress(pair);
    CFPropertyListRef envelope = nullptr;
    UInt32 size = 0, length = 0, source = 999;
    if (system()->getPropertyData(system()->getAudioObjectID(), 0, &address, 0, nullptr, sizeof envelope, &size,
                                  &envelope) == 0 &&
        envelope != nullptr)
      readDataFromCFPropertyList(&envelope, &source, sizeof source, &length);
    if (envelope != nullptr) CFRelease(envelope);
    return source;
  };
  ASSERT_EQ(setU32(kZelnarCustomProperty_OutputSettingID, master()->getAudioObjectID() | 1u, 3, true), 0);
  const std::vector<UInt32> routed{2, 3, 4};
  for (UInt32 pair = 0; pair < 3; ++pair) {
    const AudioObjectPropertyAddress address = pairAddress(pair);
    CFPropertyListRef route = envelopes::U32Envelope(routed[pair]);
    ASSERT_EQ(setValue(system()->getAudioObjectID(), address.mSelector, address.mScope, address.mElement, &route,
                       sizeof route),
              0);
    CFRelease(route);
  }
  for (const bool otherLeaves : {false, true}) {
    SCOPED_TRACE(otherLeaves ? "the other unit leaves as the master comes" : "the master back");
    simulated[0]->unplug();
    run(6000);
    simulated[0]->plug();
    if (otherLeaves) {
      run(7);
      simulated[1]->unplug();
    }
    run(12000);
    ASSERT_TRUE(master() != nullptr && !master()->isDisconnected()) << "the master is not back";
    EXPECT_EQ(master()->getMainOutMode(), 3u);
    EXPECT_EQ((std::vector<UInt32>{readPair(0), readPair(1), readPair(2)}), routed);
    simulated[1]->plug();
    run(12000);
  }
}

// A change of the main output mode waits for the unit to switch its
// outputs over with no lock held: the unit has the new mode before the
// wait, the clients' calls and the units' reports go on during it, and the
// set then answers 0 with the mode in force.
TEST_F(KeptChanges, AMainOutputModeChangeWaitsWithNoLockHeld) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  Kesto2TAudioDevice* master = unitAt(0);
  ASSERT_GT(master->mainOutputModeCount(), 1u);
  const UInt32 element = master->getAudioObjectID() | 1u;
  const UInt32 mode = master->getMainOutMode() == 1 ? 0 : 1;
  simulated[0]->clearRecords();
  std::atomic<bool> done{false};
  std::atomic<OSStatus> status{-1};
  const std::size_t waiters = dispatch::ClockWaiterCount();
  boundedwaits::Thread client(setOf(kZelnarCustomProperty_OutputSettingID, element, mode, status, done),
                              "the client's set of the main output mode");
  ASSERT_TRUE(clockworker::WaitForSleeper(done, waiters)) << "the set neither waited on the clock nor ended";
  // The clock stands still: the set cannot end, and the HAL lock (which is
  // also each unit's lock) must come free from another thread meanwhile.
  std::recursive_mutex& hal = system()->halLock();
  EXPECT_TRUE(boundedwaits::WaitUntil(
      [&] {
        if (!hal.try_lock()) return false;
        hal.unlock();
        return true;
      },
      "the set of the main output mode let go of the HAL lock during its wait", std::chrono::seconds(5)));
  EXPECT_FALSE(done) << "the set did not wait for the unit to switch its outputs over";
  EXPECT_EQ(master->getMainOutMode(), mode) << "the mode was not taken before the wait";
  clockworker::AdvanceWhileAsleep(done, waiters, 10 * kMs, 10 * kMs, 5000 * kMs);
  client.join();
  EXPECT_EQ(status, 0);
  UInt32 shown = 99;
  EXPECT_EQ(readU32(kZelnarCustomProperty_OutputSettingID, element, &shown), 0);
  EXPECT_EQ(shown, mode);
  run(100);
  EXPECT_EQ(simulated[0]->setPacketCount(static_cast<std::uint8_t>(Prop::MainOutMode), 0, 0), 1u)
      << "the unit was not sent the mode once";
}

// The master pulled out just before a client sets its main output mode,
// the other unit already away: the plug-in hears the master leave while
// the set waits for the outputs to switch over. The set answered 0 reads
// back at once on the master, away, and the master is given the mode when
// it is back.
TEST_F(KeptChanges, AMainOutputModeSetAsTheLastUnitLeavesReadsBackAndIsKept) {
  ASSERT_NO_FATAL_FAILURE(startChain());
  Kesto2TAudioDevice* master = unitAt(0);
  ASSERT_GT(master->mainOutputModeCount(), 2u);
  const UInt32 element = master->getAudioObjectID() | 1u;
  const UInt32 mode = master->getMainOutMode() == 2 ? 1 : 2;
  ASSERT_NO_FATAL_FAILURE(pullOut(1));
  std::atomic<bool> done{false};
  std::atomic<OSStatus> status{-1};
  const std::size_t waiters = dispatch::ClockWaiterCount();
  boundedwaits::Thread client(setOf(kZelnarCustomProperty_OutputSettingID, element, mode, status, done),
                              "the client's set of the main output mode");
  ASSERT_TRUE(clockworker::WaitForSleeper(done, waiters)) << "the set neither waited on the clock nor ended";
  // The master taken the mode and left while the set waits.
  simulated[0]->unplug();
  clockworker::AdvanceWhileAsleep(done, waiters, 10 * kMs, 10 * kMs, 5000 * kMs);
  client.join();
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(unitAt(0) == nullptr || unitAt(0)->isDisconnected())
      << "the master's leave was not heard while the set waited";
  UInt32 shown = 99;
  EXPECT_EQ(readU32(kZelnarCustomProperty_OutputSettingID, element, &shown), 0);
  EXPECT_EQ(shown, mode) << "the mode answered 0 does not read back";
  ASSERT_NO_FATAL_FAILURE(putBack(0));
  ASSERT_NO_FATAL_FAILURE(putBack(1));
  shown = 99;
  EXPECT_EQ(readU32(kZelnarCustomProperty_OutputSettingID, unitAt(0)->getAudioObjectID() | 1u, &shown), 0);
  EXPECT_EQ(shown, mode) << "the master came back without the mode it was set to";
  EXPECT_EQ(unitAt(0)->getMainOutMode(), mode);
}

}  // namespace

namespace {

// The plug-in deleted while its units stay plugged and keep sending: no
// packet under way reaches a unit object once it is freed (the sanitizers
// see to that), and a new plug-in finds the units again.
TEST_F(KeptChanges, ThePlugInGoesWhileItsUnitsStayPluggedAndSend) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(startChain());
    std::atomic<bool> stop{false};
    std::thread panel([&] {
      for (std::uint8_t i = 0; !stop; ++i) {
        for (auto& unit : simulated)
          unit->sendFrontPanelChange(static_cast<std::uint8_t>(Prop::OutputAttenuation), kHeadphone, 0, {i});
        std::this_thread::yield();
      }
    });
    run(50);
    delete plugIn;
    plugIn = nullptr;
    run(50);
    stop = true;
    panel.join();
    run(3000);
  }
  ASSERT_NO_FATAL_FAILURE(startChain());
}

}  // namespace

// A hold mode a client sets on the system device goes to every unit there,
// as a set of each one's own: a unit gone before the plug-in heard of it
// never receives it, and it is owed to it. Back, the unit is given the mode
// and shows it, and both records store it.
TEST_F(KeptChanges, AMeterHoldModeAUnitNeverReceivedIsGivenToItWhenBack) {
  struct Case {
    const char* name;
    AudioObjectPropertySelector selector;
    Prop property;
    const char* key;
    UInt32 (*held)(Kesto2TAudioDevice*);
  };
  const Case cases[] = {
      {"over hold", kZelnarCustomProperty_OverHoldMode, Prop::MeterOverHold, "Meter Over Hold",
       [](Kesto2TAudioDevice* u) { return static_cast<UInt32>(u->getMeterOverHold()); }},
      {"peak hold", kZelnarCustomProperty_PeakHoldMode, Prop::MeterPeakHold, "Meter Peak Hold",
       [](Kesto2TAudioDevice* u) { return static_cast<UInt32>(u->getMeterPeakHold()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(startChain());
    run(6000);
    const UInt32 wanted = c.held(unitAt(1)) == 2 ? 3 : 2;
    simulated[1]->injectMethodResult(kSendCommand, kIOReturnNotAttached, -1);
    EXPECT_EQ(setU32(c.selector, 0, wanted), 0);
    EXPECT_EQ(c.held(unitAt(1)), wanted);
    simulated[1]->clearInjectedResults();
    ASSERT_NO_FATAL_FAILURE(replug(1));
    EXPECT_EQ(c.held(unitAt(0)), wanted) << "the master";
    EXPECT_EQ(c.held(unitAt(1)), wanted) << "the unit back shows the mode it held, not the one it was owed";
    const auto sent = simulated[1]->setting(static_cast<std::uint8_t>(c.property), 0);
    ASSERT_TRUE(sent.has_value() && !sent->empty()) << "the unit back was sent no mode";
    EXPECT_EQ(sent->back(), static_cast<SInt32>(wanted)) << "what the unit back was sent";
    run(6000);
    for (const CFIndex index : {0, 1}) EXPECT_EQ(Number(stored(index).get(), c.key), static_cast<SInt32>(wanted)) << index;
    stopPlugIn();
  }
}
