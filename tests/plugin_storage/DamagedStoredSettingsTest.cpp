// A stored unit dictionary from a damaged or foreign settings file: values
// of the wrong type, out of range, arrays of the wrong length or nesting.
// Each bad value is skipped, leaves the unit's own setting and sends the
// unit nothing for it, while the rest of the dictionary is still applied.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <optional>
#include <thread>

#include "../support/ClockWorker.h"
#include "../support/PluggedUnit.h"
#include "StorageFixture.h"

namespace storagetest {
namespace {

// The array's callbacks retain both numbers, so releasing `a` and `b` here leaves the array as
// their only holder. The caller owns the returned array and must release it or hand it on.
CFArrayRef NumberPair(SInt32 first, SInt32 second) {
  CFNumberRef a = Num(first);
  CFNumberRef b = Num(second);
  const void* values[] = {a, b};
  CFArrayRef array = CFArrayCreate(nullptr, values, 2, &kCFTypeArrayCallBacks);
  CFRelease(a);
  CFRelease(b);
  return array;
}

// Puts the same object in the array `count` times, each time with its own retain. The caller keeps
// its own reference to `value` and still has to release it.
CFArrayRef ArrayOf(CFTypeRef value, CFIndex count) {
  CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  for (CFIndex i = 0; i < count; ++i) CFArrayAppendValue(array, value);
  return array;
}

CFDictionaryRef EmptyDictionary() {
  return CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                            &kCFTypeDictionaryValueCallBacks);
}

class DamagedStoredSettings : public ::testing::Test {
 protected:
  // The manual clock comes first, so nothing built afterwards runs on real time, and the settings
  // version is in storage before the system is created. The unit is plugged in before `BuiltUnit`
  // opens it.
  void SetUp() override {
    dispatch::UseManualClock();
    owner.put("Zelnar Settings Version", Num(2));
    owner.createSystem();
    simulated = std::make_unique<sim::SimulatedUnit>(SimConfig());
    simulated->plug();
    unit = std::make_unique<BuiltUnit>(*simulated, kMaster);
    ASSERT_TRUE(unit->opened());
    // The baseline comes from the unit itself, so a test that changes one key knows that the other
    // entries are ones the unit wrote.
    stored = (*unit)->storeCreate();
    ASSERT_NE(stored, nullptr);
  }
  // Undoes SetUp in reverse: the built unit goes while the simulated one it was made from is still
  // plugged in. `stored` can be null here, since an assertion in SetUp may end it before the
  // dictionary is made.
  void TearDown() override {
    if (stored != nullptr) CFRelease(stored);
    unit.reset();
    simulated->unplug();
    owner.destroySystem();
  }

  // The unit's own dictionary with `key` replaced by `value` (taken), and
  // its S/PDIF replace label of slot 0 set, to show the rest still applies.
  CFDictionaryRef damaged(const char* key, CFTypeRef value) {
    // Works on a copy, so `stored` stays intact and damage from one case never reaches the next.
    // The caller releases the result.
    CFMutableDictionaryRef dict = CFDictionaryCreateMutableCopy(nullptr, 0, stored);
    CFStringRef k = Str(key);
    CFDictionarySetValue(dict, k, value);
    CFRelease(k);
    CFRelease(value);
    CFStringRef deck = Str("Deck");
    CFStringRef none = Str("");
    const void* labels[] = {deck, none};
    CFArrayRef array = CFArrayCreate(nullptr, labels, 2, &kCFTypeArrayCallBacks);
    CFDictionarySetValue(dict, CFSTR("IOModule SPDIF Replaces Labels"), array);
    CFRelease(array);
    CFRelease(deck);
    CFRelease(none);
    return dict;
  }

  // A snapshot recall waits on the clock while the outputs are muted.
  void recall(CFDictionaryRef settings, Ctx context) {
    Kesto2TAudioDevice& u = unit->get();
    // The recall would never return if called directly, because its wait ends only when the manual
    // clock moves. RunOnClock moves the clock meanwhile, for at most 60,000 ms of clock time.
    clockworker::RunOnClock(
        [&] {
          u.recall(settings, context);
          return true;
        },
        10 * kMs, 10 * kMs, 60'000 * kMs);
  }

  StorageOwner owner;
  // Declared before `unit`, which is built on it, so that it is also destroyed after it.
  std::unique_ptr<sim::SimulatedUnit> simulated;
  std::unique_ptr<BuiltUnit> unit;
  // An owned reference, null until SetUp has filled it.
  CFDictionaryRef stored = nullptr;
};

struct BadValue {
  const char* name;
  const char* key;
  // Makes a new reference on each call; `damaged` releases it.
  std::function<CFTypeRef()> value;
  std::optional<Prop> property;  // the command that must not be sent for it
  // Folds the setting into one number to compare before and after. Where two slots matter, the
  // first is multiplied by 1000: choices 9 and 17 give 9017, so a change in either slot shows.
  std::function<UInt32(Kesto2TAudioDevice&)> setting;
};

TEST_F(DamagedStoredSettings, ABadValueIsSkippedAndTheRestOfTheSnapshotApplies) {
  // The values beyond a byte are chosen so that their low byte looks plausible: 8 + 0x100 is 264,
  // which truncates to 8, and 0x102 truncates to 2. A range check made after narrowing would let
  // them through.
  const BadValue cases[] = {
      // Beyond a byte: the unit would get the low byte, another choice.
      {"mirror choice beyond a byte", "IOModule SPDIF Mirrors", [] { return NumberPair(8 + 0x100, -1); },
       Prop::SPDIFMirrors, [](Kesto2TAudioDevice& u) { return u.getSPDIFMirrors(0) * 1000 + u.getSPDIFMirrors(1); }},
      {"replace choice beyond a byte", "IOModule SPDIF Replaces",
       [] { return NumberPair(16 + 0x100, std::numeric_limits<SInt32>::min()); }, Prop::SPDIFReplaces,
       [](Kesto2TAudioDevice& u) { return u.getSPDIFReplaces(0) * 1000 + u.getSPDIFReplaces(1); }},
      {"peak hold beyond a byte", "Meter Peak Hold", [] { return Num(0x102); }, Prop::MeterPeakHold,
       [](Kesto2TAudioDevice& u) { return u.getMeterPeakHold(); }},
      {"negative over hold", "Meter Over Hold", [] { return Num(-1); }, Prop::MeterOverHold,
       [](Kesto2TAudioDevice& u) { return u.getMeterOverHold(); }},
      // Wrong types, ranges and lengths.
      {"attenuation as text", "Main Out Attenuation", [] { return Str("10"); }, Prop::OutputAttenuation,
       [](Kesto2TAudioDevice& u) { return u.getOutputAttenuation(Kesto2TAudioDevice::kMonitorMain); }},
      {"huge main mode", "Main Out Mode", [] { return Num(std::numeric_limits<SInt32>::max()); }, Prop::MainOutMode,
       [](Kesto2TAudioDevice& u) { return u.getMainOutMode(); }},
      {"mirror choices as one number", "IOModule SPDIF Mirrors", [] { return Num(9); }, Prop::SPDIFMirrors,
       [](Kesto2TAudioDevice& u) { return u.getSPDIFMirrors(0); }},
      {"three replace choices", "IOModule SPDIF Replaces",
       [] {
         CFNumberRef n = Num(9);
         CFArrayRef a = ArrayOf(n, 3);
         CFRelease(n);
         return a;
       },
       Prop::SPDIFReplaces, [](Kesto2TAudioDevice& u) { return u.getSPDIFReplaces(0); }},
      {"output sources as dictionaries", "Output Source ID",
       [] {
         CFDictionaryRef d = EmptyDictionary();
         CFArrayRef a = ArrayOf(d, 8);
         CFRelease(d);
         return a;
       },
       std::nullopt, [](Kesto2TAudioDevice& u) { return u.getOutputSourceID(1); }},
  };
  for (const BadValue& c : cases) {
    SCOPED_TRACE(c.name);
    Kesto2TAudioDevice& u = unit->get();
    // Resets the label, since the previous case left it at "Deck" and the check below would
    // otherwise pass without this recall doing anything.
    u.setIOBoardSPDIFReplacesLabel(0, CFSTR("Before"), Ctx::AppSet);
    const UInt32 before = c.setting(u);
    CFDictionaryRef settings = damaged(c.key, c.value());
    // Must follow the label change and precede the recall, so that the records checked below hold
    // only what this recall sent.
    simulated->clearRecords();
    recall(settings, Ctx::SnapshotFileRecall);
    CFRelease(settings);
    EXPECT_EQ(c.setting(u), before);
    if (c.property) {
      EXPECT_TRUE(plugged::SentTo(*simulated, *c.property).empty());
    }
    // Shows that the recall really ran: one that dropped the whole dictionary would also leave the
    // setting unchanged and send nothing.
    EXPECT_EQ(Text(u.getSPDIFReplacesLabel(0)), "Deck");
    // What the recall left still stores.
    CFDictionaryRef again = u.storeCreate();
    ASSERT_NE(again, nullptr);
    CFRelease(again);
  }
}

// The counterpart of the bad values: checks that the validation isn't too strict. 0xFF is the
// largest value a byte holds and must be accepted, while 0x102 in the test above must not.
TEST_F(DamagedStoredSettings, ValidChoicesAndHoldsStillRecall) {
  CFMutableDictionaryRef dict = CFDictionaryCreateMutableCopy(nullptr, 0, stored);
  CFArrayRef mirrors = NumberPair(9, 17);
  CFDictionarySetValue(dict, CFSTR("IOModule SPDIF Mirrors"), mirrors);
  CFRelease(mirrors);
  CFNumberRef hold = Num(0xFF);
  CFDictionarySetValue(dict, CFSTR("Meter Peak Hold"), hold);
  CFRelease(hold);
  recall(dict, Ctx::SnapshotFileRecall);
  CFRelease(dict);
  Kesto2TAudioDevice& u = unit->get();
  EXPECT_EQ(u.getSPDIFMirrors(0), 9u);
  EXPECT_EQ(u.getSPDIFMirrors(1), 17u);
  EXPECT_EQ(u.getMeterPeakHold(), 0xFFu);
  EXPECT_FALSE(plugged::SentTo(*simulated, Prop::MeterPeakHold).empty());
}

TEST_F(DamagedStoredSettings, AForeignStoredUnitListRecallsOnlyTheEntryOfTheUnit) {
  // Entries of every other kind around the unit's own, whose channel and
  // mixer lists are damaged: the unit's entry still recalls its labels.
  CFMutableDictionaryRef own = CFDictionaryCreateMutableCopy(nullptr, 0, stored);
  CFNumberRef n = Num(-7);
  // The channel and mixer lists become 200 plain numbers, with no dictionary in any entry. "Output
  // Channels" below isn't even a list, so `n` is released only after that last use.
  CFArrayRef numbers = ArrayOf(n, 200);
  CFDictionarySetValue(own, CFSTR("Input Channels"), numbers);
  CFDictionarySetValue(own, CFSTR("Mixer"), numbers);
  CFRelease(numbers);
  CFDictionarySetValue(own, CFSTR("Output Channels"), n);
  CFRelease(n);
  CFStringRef deck = Str("Deck");
  const void* labels[] = {deck, deck};
  CFArrayRef array = CFArrayCreate(nullptr, labels, 2, &kCFTypeArrayCallBacks);
  CFDictionarySetValue(own, CFSTR("IOModule SPDIF Replaces Labels"), array);
  CFRelease(array);
  CFRelease(deck);

  CFMutableDictionaryRef foreign = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                             &kCFTypeDictionaryValueCallBacks);
  // The key is the right one but its value is a number, so the search for the unit's entry meets a
  // UID that isn't a string.
  CFNumberRef uidNumber = Num(1);
  CFDictionarySetValue(foreign, CFSTR("Device UID"), uidNumber);
  CFRelease(uidNumber);
  CFStringRef text = Str("not a unit");
  // The unit's own entry comes last, so the search has to get past a string and a dictionary with
  // an unusable UID before it finds it.
  const void* entries[] = {text, foreign, own};
  owner.put("Devices Persistent Properties", CFArrayCreate(nullptr, entries, 3, &kCFTypeArrayCallBacks));
  CFRelease(text);
  CFRelease(foreign);
  CFRelease(own);

  Kesto2TAudioDevice& u = unit->get();
  // Goes through the system's stored list rather than handing the unit a dictionary, so finding
  // the entry is tested along with applying it.
  owner.getAudioSystem()->startRecallSettings(&u, Ctx::NonVolatileRecall);
  EXPECT_EQ(Text(u.getSPDIFReplacesLabel(0)), "Deck");
  EXPECT_EQ(Text(u.getSPDIFReplacesLabel(1)), "Deck");
  CFDictionaryRef again = u.storeCreate();
  ASSERT_NE(again, nullptr);
  CFRelease(again);
}

}  // namespace
}  // namespace storagetest
