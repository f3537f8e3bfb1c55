// A seeded model of a chain's stored settings. The real plug-in object runs
// over the host's storage (in memory) and a chain of simulated units, on
// the manual clock, through thousands of steps drawn from a seed: clients'
// sets of a unit's own settings (levels, mutes and dims, labels, names,
// the main output mode, routing, the mixers with a pair linked and
// unlinked, its levels and pans) and of the chain's (taken and refused,
// values beyond the lists too; to units there, away, or no longer listed,
// also while the system is hidden), talkback on and off over the master's
// main dim, units pulled out and plugged in again (every one of them too),
// snapshots saved and recalled (also while units are away or on their
// way), the clock moved on by random amounts, and stops and starts of the
// plug-in at any moment; in the mix with updates also firmware updates cut
// short: a unit pulled out once its microcontroller is in its bootloader
// comes back in it, holding none of its settings, until the update is
// resumed and the unit plugged in once more; and (in the cases that ask for
// them) a client's forget of a unit that is away, with another unit leaving
// meanwhile. The model keeps, for every unit, the last value
// a client was told took (or what a later recall gave it) and the chain's
// newest values, and the rules are checked after every step:
//  - after every stop the stored file holds a record for every unit of the
//    chain, and every record holds the model's values: the unit's own and
//    the chain's newest;
//  - once the write-behind's countdown has run out after the last value a
//    client was told took (and the chain has settled, or every unit is
//    away), the stored file holds it, whatever units are there: a crash
//    then loses nothing;
//  - once the chain has settled, every unit (there or away) shows the
//    model's values: a unit that came back reads what it was stored with,
//    a unit that is away carries the chain's current values and its own
//    keys untouched;
//  - a set answered with an error changes nothing;
//  - a value a list does not offer is refused;
//  - a unit in its bootloader takes no setting, and comes back from it
//    with every value it held before.
//  - after a forget the units still there are listed within a few seconds,
//    and the forgotten unit's record alone is gone from the stored file.
// Every read is a client's: the property API on the system device, as a
// client reaches each unit; every set answered 0 must read back at once
// (the master's main dim reads on while talkback is on), and a value the
// system offers must be taken by a unit that is there.
// Walked with arrivals harder, a unit plugged in may hold its answers to
// the reads of a unit arriving for a while, and the server may stop just
// after the arrival.
// A failure names the seed, the step and the rule; STORED_MODEL_SEED (with
// STORED_MODEL_UNITS, STORED_MODEL_STEPS, STORED_MODEL_MIX and
// STORED_MODEL_ARRIVALS, STORED_MODEL_FORGETS=1) replays a seed; scripts/stored-model-sweep runs
// many.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../support/BoundedWaits.h"
#include "../support/Envelopes.h"
#include "FakeHost.h"
#include "Kesto2TAudioDevice.h"
#include "MainLoopThread.h"
#include "Quorinth2AudioSystem.h"
#include "ZelnarPropertySelectors.h"
#include "ZelnarSharedConstants.h"
#include "ZelnarTBTAudioPlugIn.h"
#include "dispatch/Clock.h"
#include "dispatch/dispatch.h"
#include "iokit/IOKitLib.h"
#include "iokit/KernelRegistry.h"
#include "simulator/SimulatedUnit.h"

namespace {

constexpr std::uint64_t kMs = 1'000'000ull;
constexpr char kUnitsKey[] = "Devices Persistent Properties";
// A sanitizer build runs every path many times more slowly: fewer steps.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kStepDivisor = 6;
#else
constexpr int kStepDivisor = 1;
#endif
// After a unit is plugged in or pulled out, or the plug-in starts, the
// chain is taken as settled once the plug-in lists it so and this much of
// the clock has passed; it must have settled by the limit.
constexpr std::uint64_t kSettleMs = 4'000;
constexpr std::uint64_t kStartSettleMs = 12'000;
constexpr std::uint64_t kSettleLimitMs = 40'000;
// After a client forgets a unit, the others are listed again within the
// reset's pause and their recall.
constexpr std::uint64_t kForgetSettleLimitMs = 8'000;

const auto* const kMainLoop = ::testing::AddGlobalTestEnvironment(new MainLoopThread);

// The settings the model sets and reads: each as a client reaches it, on
// the system device, a unit's with the unit's object in the element's high
// byte. `fileKey` names where a unit's record keeps it, for the check of
// the stored file (empty: checked through the property API alone, after
// the next start).
enum class Kind { U32, F64, Text };
enum class Range { Fixed, OutputModes, RoutingSources, TalkbackDestinations, RemoteFunctions };

struct Setting {
  std::string label;
  bool chain;
  AudioObjectPropertySelector selector;
  AudioObjectPropertyScope scope;
  UInt32 element;
  Kind kind;
  // Values a client sends: taken ones from `low` to `high` (or as the
  // unit's list names them), and one it must refuse; "!" sends an envelope
  // of the wrong kind.
  Range range;
  double low, high;
  std::string refused;
  // Read with the element as the qualifier (insert labels).
  bool readByQualifier = false;
  std::string fileKey;
  int fileIndex = -1;
  // Held by the unit itself, not by its record: the mixers (a start
  // reads them from the unit). A unit that is away shows none of them.
  bool heldByUnit = false;
  // The master's alone (its main output): set on the chain's first unit,
  // and read as an error while its main output mode has no main output.
  bool masterOnly = false;
};

constexpr int kInserts = 8;
constexpr int kButtons = 9;
constexpr UInt32 kRouteFirstPair = 16;
constexpr UInt32 kFollowMain = 0xFFFFFFFFu;
constexpr AudioObjectPropertyScope kGlobal = kAudioObjectPropertyScopeGlobal;
constexpr AudioObjectPropertyScope kIn = kAudioObjectPropertyScopeInput;
constexpr AudioObjectPropertyScope kOut = kAudioObjectPropertyScopeOutput;

const std::vector<Setting>& Settings() {
  static const std::vector<Setting> settings = [] {
    std::vector<Setting> k;
    // Levels, mutes and dims: the headphone output's, and two channels of
    // the first mixer.
    k.push_back({"headphone level", false, kZelnarCustomProperty_OutputLevel, kGlobal, 2, Kind::U32, Range::Fixed, 0,
                 64, "65", false, "Headphone Attenuation"});
    k.push_back({"headphone mute", false, kZelnarCustomProperty_OutputMute, kGlobal, 2, Kind::U32, Range::Fixed, 0, 1,
                 "!"});
    k.push_back({"headphone dim", false, kZelnarCustomProperty_OutputDim, kGlobal, 2, Kind::U32, Range::Fixed, 0, 1,
                 "!"});
    for (UInt32 c = 1; c <= 2; ++c) {
      k.push_back({"mixer level " + std::to_string(c), false, kZelnarCustomProperty_MixerChannelLevel, kGlobal, c,
                   Kind::F64, Range::Fixed, -40, 6, "!", false, "", -1, true});
      k.push_back({"mixer mute " + std::to_string(c), false, kZelnarCustomProperty_MixerChannelMute, kGlobal, c,
                   Kind::U32, Range::Fixed, 0, 1, "!", false, "", -1, true});
    }
    // Labels and names.
    for (int i = 0; i < kInserts; ++i)
      k.push_back({"insert label " + std::to_string(i + 1), false, kZelnarCustomProperty_InsertNameForID, kGlobal,
                   static_cast<UInt32>(i), Kind::Text, Range::Fixed, 0, 999, "Bad\x01", true, "Insert Labels", i});
    for (UInt32 c = 1; c <= 4; ++c)
      k.push_back({"input name " + std::to_string(c), false, kZelnarCustomProperty_ElementName, kIn, c, Kind::Text,
                   Range::Fixed, 0, 999, "Bad\x02"});
    // Modes: the main output mode (the master's), and routing.
    k.push_back({"main output mode", false, kZelnarCustomProperty_OutputSettingID, kGlobal, 1, Kind::U32,
                 Range::OutputModes, 0, 0, ""});
    for (UInt32 pair = 0; pair < 2; ++pair)
      k.push_back({"output pair " + std::to_string(pair + 1) + " source", false, kZelnarCustomProperty_OutputSourceID,
                   kOut, kRouteFirstPair + pair, Kind::U32, Range::RoutingSources, 0, 0, ""});
    // The chain's.
    k.push_back({"reference level", true, kZelnarCustomProperty_MiscDeviceSettings, kGlobal, 13, Kind::U32,
                 Range::Fixed, 0, 3, "", false, "Remote Reference Level"});
    for (int b = 0; b < kButtons; ++b)
      k.push_back({"remote button " + std::to_string(b + 1), true, kZelnarCustomProperty_RemoteButtonAssignment,
                   kGlobal, static_cast<UInt32>(b), Kind::U32, Range::RemoteFunctions, 0, 0, "", false,
                   "Remote Button Assignment", b});
    k.push_back({"talkback destination", true, kZelnarCustomProperty_TalkbackDestinationID, kGlobal, 0, Kind::U32,
                 Range::TalkbackDestinations, 0, 0, ""});
    // The first mixer's first pair as a linked pair: its pans and its link
    // (the levels and mutes are above), and the master's main dim, which
    // talkback dims while it is on.
    for (UInt32 c = 1; c <= 2; ++c) {
      k.push_back({"mixer pan " + std::to_string(c), false, kZelnarCustomProperty_MixerChannelPan, kGlobal, c,
                   Kind::F64, Range::Fixed, -64, 64, "!", false, "", -1, true});
      k.push_back({"mixer link " + std::to_string(c), false, kZelnarCustomProperty_MixerChannelIsStereo, kGlobal, c,
                   Kind::U32, Range::Fixed, 0, 1, "!", false, "", -1, true});
    }
    k.push_back({"main dim", false, kZelnarCustomProperty_OutputDim, kGlobal, 1, Kind::U32, Range::Fixed, 0, 1, "!",
                 false, "Main Out Dim", -1, false, true});
    return k;
  }();
  return settings;
}

std::string Describe(CFTypeRef value) {
  if (value == nullptr) return "<none>";
  if (CFGetTypeID(value) == CFStringGetTypeID()) return "'" + cf::ToStdString(static_cast<CFStringRef>(value)) + "'";
  if (CFGetTypeID(value) == CFBooleanGetTypeID()) return value == kCFBooleanTrue ? "1" : "0";
  SInt32 number = 0;
  if (CFGetTypeID(value) == CFNumberGetTypeID() &&
      CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &number))
    return std::to_string(number);
  return "<other>";
}

std::string ValueOf(CFDictionaryRef record, const Setting& key) {
  if (record == nullptr) return "<no record>";
  CFTypeRef value =
      CFDictionaryGetValue(record, cf::CFPtr<CFStringRef>(cf::CreateString(key.fileKey.c_str())).get());
  if (key.fileIndex >= 0) {
    if (value == nullptr || CFGetTypeID(value) != CFArrayGetTypeID() ||
        CFArrayGetCount(static_cast<CFArrayRef>(value)) <= key.fileIndex)
      return "<none>";
    value = CFArrayGetValueAtIndex(static_cast<CFArrayRef>(value), key.fileIndex);
  }
  return Describe(value);
}

// A value as the model keeps it: a number in decimal, a text in quotes.
std::string Shown(Kind kind, double number, const std::string& text) {
  if (kind == Kind::Text) return "'" + text + "'";
  if (kind == Kind::F64) {
    std::ostringstream out;
    out << number;
    return out.str();
  }
  return std::to_string(static_cast<UInt32>(number));
}

// What a read through the property API gave: a value as above, or the
// status it answered.
std::string ReadOut(OSStatus status, Kind kind, CFPropertyListRef envelope) {
  if (status != 0) {
    if (envelope != nullptr) CFRelease(envelope);
    return "<status " + std::to_string(status) + ">";
  }
  if (envelope == nullptr) return "<nothing>";
  if (kind == Kind::Text) return "'" + envelopes::TakeText(envelope) + "'";
  unsigned char bytes[8] = {};
  UInt32 length = 0;
  const bool read = readDataFromCFPropertyList(&envelope, bytes, sizeof bytes, &length);
  CFRelease(envelope);
  if (!read) return "<unreadable>";
  if (kind == Kind::F64 && length == 8) {
    Float64 value = 0;
    std::memcpy(&value, bytes, 8);
    return Shown(kind, value, "");
  }
  if (kind == Kind::U32 && length == 4) {
    UInt32 value = 0;
    std::memcpy(&value, bytes, 4);
    return std::to_string(value);
  }
  return "<" + std::to_string(length) + " bytes>";
}

std::string UIDOf(CFDictionaryRef record) {
  CFTypeRef uid = record != nullptr ? CFDictionaryGetValue(record, CFSTR("Device UID")) : nullptr;
  return uid != nullptr && CFGetTypeID(uid) == CFStringGetTypeID() ? cf::ToStdString(static_cast<CFStringRef>(uid))
                                                                   : "";
}

// The values a rule accepts for one setting: one, but for a recall cut
// short by a stop or a unit's departure, which may have reached it or not.
// None: any value, until a client sets it (what a unit reports of itself
// before that is its own, and a store before it may hold another).
using Accepted = std::set<std::string>;
using Values = std::map<std::string, Accepted>;

std::string Show(const Accepted& accepted) {
  std::string out;
  for (const std::string& v : accepted) out += (out.empty() ? "" : " or ") + v;
  return out;
}

void Widen(Values& values, const Values& more) {
  for (auto& [label, accepted] : values) {
    auto other = more.find(label);
    if (other == more.end() || other->second.empty()) {
      accepted.clear();
    } else if (!accepted.empty()) {
      accepted.insert(other->second.begin(), other->second.end());
    }
  }
}

// Which steps a run draws: all of them; all but snapshots; or only a unit's
// own settings with the replugs and stops (the chain's settings then never
// change); or all of them and firmware updates cut short (their own draws:
// the other steps draw as they do in a run of all of them).
enum class Mix { All, NoSnapshots, OwnSettings, Updates };

struct ModelCase {
  const char* name;
  unsigned seed;
  int units;
  int steps;
  Mix mix = Mix::All;
  // Arrivals walked harder: a unit plugged in may hold its answers to the
  // reads of a unit arriving for a while (so that clients' sets meet a unit
  // taking its record), and the server may stop just after it was plugged.
  bool arrivals = false;
  // Clients forget units that are away now and then (draws of their own:
  // the other steps draw as they would without them).
  bool forgets = false;
};

void PrintTo(const ModelCase& c, std::ostream* out) { *out << c.name; }

class StoredSettingsModel : public ::testing::TestWithParam<ModelCase> {
 protected:
  void SetUp() override {
    dispatch::UseManualClock();
    client_ = dispatch_queue_create("model-client", DISPATCH_QUEUE_SERIAL);
  }
  void TearDown() override {
    finishRecall();
    if (plugIn_ != nullptr) {
      for (auto& unit : sims_) unit->unplug();
      run(3000);
      delete plugIn_;
      plugIn_ = nullptr;
      run(3000);
    }
    sims_.clear();
    dispatch::WaitUntilQuiet();
    dispatch_release(client_);
  }

  // The whole run for one seed; it ends at the first rule that breaks.
  void runModel(const ModelCase& c);

  // --- the system under test
  void run(std::uint64_t milliseconds) { dispatch::AdvanceClock(milliseconds * kMs, 10 * kMs); }
  std::uint64_t nowMs() const { return dispatch::HostTimeNanos() / kMs; }
  Quorinth2AudioSystem* system() { return plugIn_->getAudioSystem(); }
  void startPlugIn() {
    plugIn_ = ZelnarTBTAudioPlugIn::Instance();
    plugIn_->Initialize(host_.host());
    plugIn_->startDeviceListener();
    lastChangeMs_ = nowMs();
    settleMs_ = kStartSettleMs;
    settleLimitMs_ = kSettleLimitMs;
  }
  // The listed unit of the model's unit `p`, from `list`, or null.
  ZelnarAudioDevice* listed(const UnitList& list, size_t p) {
    for (ZelnarAudioDevice* u : list) {
      if (u != nullptr && u->getDeviceUID() != nullptr && cf::ToStdString(u->getDeviceUID()) == uids_[p]) return u;
    }
    return nullptr;
  }
  // The object a client names unit `p` by: the one listed now, or else
  // the last one it saw listed (a client that holds it on).
  // An object may come to name another unit: a plug-in started anew hands
  // its unit IDs out from the first again, and a unit placed over another's
  // place takes its object. Once another unit holds it, the client knows
  // that object as that unit's, no longer as this one's.
  UInt32 unitObject(size_t p) {
    const UnitList list = system()->units();
    if (ZelnarAudioDevice* u = listed(list, p)) {
      objects_[p] = u->getAudioObjectID();
      return objects_[p];
    }
    const auto holds = [&](ZelnarAudioDevice* u) { return u != nullptr && u->getAudioObjectID() == objects_[p]; };
    const std::vector<ZelnarAudioDevice*> pending = system()->pendingUnits();
    if (objects_[p] != 0 &&
        (std::any_of(list.begin(), list.end(), holds) || std::any_of(pending.begin(), pending.end(), holds)))
      objects_[p] = 0;
    return objects_[p];
  }
  UInt32 elementOf(const Setting& s, size_t p) { return s.chain ? s.element : unitObject(p) | s.element; }
  // A client's read of a setting through the system device.
  std::string read(const Setting& s, size_t p);
  std::string readRaw(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope, UInt32 element,
                      Kind kind, OSStatus* status = nullptr);
  // A client's set, from the client queue (some sets wait on the clock,
  // which only this thread moves); the envelope is released.
  OSStatus set(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope, UInt32 element,
               CFPropertyListRef envelope);
  // The values a client is offered for a setting of unit `p` (or the
  // chain's), as the system lists them.
  std::vector<UInt32> listed(const Setting& s, size_t p);

  // --- steps
  void stepClientSet();
  // Talkback on or off, as the talkback button toggles it (its own draws,
  // so that the other steps draw as they would without it).
  void stepTalkback();
  // A value of a setting that its list does not offer (or, for a fixed
  // range, one above it).
  UInt32 beyondTheList(const Setting& s, const std::vector<UInt32>& offered);
  // What a set answered 0 of a channel of the first mixer pair does to the
  // other channel: a link copies the channel's level and mute to it and
  // centres both pans; a level, mute or pan of a linked pair is the pair's.
  void takeLinkedPair(const Setting& s, size_t p, const std::string& value);
  // The master's main dim reads on while talkback is on.
  bool shownByTalkback(const Setting& s, const std::string& value) const {
    return s.masterOnly && s.selector == kZelnarCustomProperty_OutputDim && talkbackOn_ && value == "1";
  }
  void stepToggle();
  // A firmware update of a unit cut short: begun, the unit pulled out once
  // its microcontroller is in its bootloader, and plugged in again, in it.
  // Drawn on a unit in its bootloader, the update is resumed and ends, and
  // the unit is plugged in once more, running its firmware.
  void stepInterruptedUpdate();
  bool inBootloader(size_t p) const { return sims_[p]->inFirmwareUpdateMode(); }
  // Whether the object listed for unit `p` is one that arrived in its
  // bootloader: it read no configuration, so it has no channels (nor
  // mixers) to show values on, there or away; its record keeps them.
  bool arrivedInBootloader(const UnitList& list, size_t p) {
    auto* unit = dynamic_cast<Kesto2TAudioDevice*>(listed(list, p));
    return unit != nullptr && unit->arrivedInBootloader();
  }
  // A client forgets unit `p`, pulled out first when it is there; now and
  // then another unit leaves while the reset that follows waits.
  void stepForget();
  void stepSave();
  void stepRecall();
  bool stepStop();
  void finishRecall();
  bool takeRecallResult();

  // --- rules
  // Whether the chain has settled: listed as the units are plugged, or
  // with every unit away the clock moved on; fails the run when it has not
  // settled by the limit.
  bool settled(bool* ok);
  bool checkValue(const Setting& s, int p, const std::string& value, const char* rule);
  bool checkShown();
  // `rule` names what the check is for: the file after a stop, or the
  // file once the countdown ran out while the plug-in runs; `plugged`: the
  // units plugged in when the file was read.
  bool checkStoredFile(const std::map<std::string, CFPropertyListRef>& file, const std::vector<bool>& plugged,
                       const char* rule = "after a stop the stored file holds every value a client was told took");
  // The file once the countdown ran out after the last value taken.
  bool checkCountdownsDeadline();
  bool fail(const std::string& rule, const std::string& what, int unit = -1);
  Accepted& modelOf(const Setting& s, size_t p) { return s.chain ? chainValues_[s.label] : unitValues_[p][s.label]; }

  FakeHost host_;
  ZelnarTBTAudioPlugIn* plugIn_ = nullptr;
  std::vector<std::unique_ptr<sim::SimulatedUnit>> sims_;
  std::vector<std::string> uids_;
  std::vector<UInt32> objects_;
  dispatch_queue_t client_ = nullptr;
  std::mt19937 random_;
  unsigned seed_ = 0;
  int steps_ = 0;
  Mix mix_ = Mix::All;
  int step_ = 0;
  // What each step did, and the unit it concerned (-1: the chain).
  static constexpr int kEveryUnit = -2;
  struct Entry {
    int step;
    int unit;
    std::string text;
  };
  std::vector<Entry> journal_;
  void note(const std::string& text, int unit = -1) { journal_.push_back({step_, unit, text}); }
  bool broken_ = false;

  // The model.
  std::vector<Values> unitValues_;
  Values chainValues_;
  // The snapshot saved last: its envelope and the model's values then.
  cf::CFPtr<CFPropertyListRef> snapshot_;
  std::vector<Values> snapshotUnits_;
  Values snapshotChain_;
  // A recall on the client queue: its result and the units whose presence
  // changed while it ran (or was not settled when it began).
  struct Recall {
    bool pending = false;
    std::atomic<bool> done{false};
    std::atomic<OSStatus> status{0};
    std::vector<bool> uncertain;
  } recall_;
  std::uint64_t lastChangeMs_ = 0;
  std::uint64_t settleMs_ = kStartSettleMs;
  // The last value a client was told took, and whether the file has been
  // looked at since.
  std::uint64_t lastTakenMs_ = 0;
  bool takenSinceLook_ = false;
  std::uint64_t settleLimitMs_ = kSettleLimitMs;
  // Units a client forgot: not listed while they are away, with no record;
  // back, a new unit with values of its own (until it is listed again).
  std::vector<bool> forgotten_;
  bool forgets_ = false;
  // Since a forget, until the chain settled: the reset that follows lays
  // the default routing out anew for the units left, over what a client
  // routed meanwhile.
  bool routingLaidAnew_ = false;
  // What each unit showed at the first start, before any client set it:
  // its defaults, some of which (names) go with its place in the chain.
  std::vector<std::map<std::string, std::string>> firstValues_;
  std::mt19937 forgetDraws_;
  // Talkback, which only a client turns on and a stop ends, and the draws
  // of its steps.
  bool talkbackOn_ = false;
  std::mt19937 talkbackDraws_;
  // The draws of the updates cut short.
  std::mt19937 updateDraws_;
  // Arrivals walked harder (their own draws too): when each held unit lets
  // its answers go, and when the stop just after an arrival comes (0: none).
  bool arrivals_ = false;
  std::mt19937 arrivalDraws_;
  std::vector<std::uint64_t> heldUntilMs_;
  std::uint64_t stopAtMs_ = 0;
  void letHeldAnswersGo(bool all);
  // The units that let their answers go at the start of this step: the
  // plug-in may still be taking them in (nothing waits for them, so that a
  // step may meet a unit whose answers are on their way).
  std::vector<bool> answersJustLetGo_;
  // When a unit that is there last let its held answers go.
  std::uint64_t lastAnswersMs_ = 0;
};

bool StoredSettingsModel::fail(const std::string& rule, const std::string& what, int unit) {
  std::ostringstream out;
  out << "seed " << seed_ << ", step " << step_ << ": rule \"" << rule << "\" broke: " << what
      << "\n  (replay: STORED_MODEL_SEED=" << seed_ << " STORED_MODEL_UNITS=" << sims_.size()
      << " STORED_MODEL_STEPS=" << steps_
      << (mix_ == Mix::OwnSettings   ? " STORED_MODEL_MIX=own"
          : mix_ == Mix::NoSnapshots ? " STORED_MODEL_MIX=nosnapshots"
          : mix_ == Mix::Updates     ? " STORED_MODEL_MIX=updates"
                                     : "")
      << (arrivals_ ? " STORED_MODEL_ARRIVALS=1" : "")
      << (forgets_ ? " STORED_MODEL_FORGETS=1" : "")
      << ")\n  the last steps:";
  const char* window = std::getenv("STORED_MODEL_TRACE");
  const size_t shown = window != nullptr ? std::strtoul(window, nullptr, 10) : 24;
  const size_t recent = journal_.size() > shown ? journal_.size() - shown : 0;
  for (size_t i = recent; i < journal_.size(); ++i)
    out << "\n    step " << journal_[i].step << ": " << journal_[i].text;
  if (unit >= 0) {
    std::vector<const Entry*> earlier;
    for (size_t i = recent; i-- > 0 && earlier.size() < 10;) {
      if (journal_[i].unit == unit || journal_[i].unit == kEveryUnit) earlier.push_back(&journal_[i]);
    }
    if (!earlier.empty()) out << "\n  earlier steps of " << uids_[static_cast<size_t>(unit)] << ":";
    for (auto it = earlier.rbegin(); it != earlier.rend(); ++it)
      out << "\n    step " << (*it)->step << ": " << (*it)->text;
  }
  ADD_FAILURE() << out.str();
  broken_ = true;
  return false;
}

std::string StoredSettingsModel::readRaw(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                                         UInt32 element, Kind kind, OSStatus* statusOut) {
  CFPropertyListRef envelope = nullptr;
  UInt32 size = 0;
  const AudioObjectPropertyAddress address{selector, scope, element};
  const OSStatus status = system()->getPropertyData(system()->getAudioObjectID(), 0, &address, 0, nullptr,
                                                    sizeof envelope, &size, &envelope);
  if (statusOut != nullptr) *statusOut = status;
  return ReadOut(status, kind, envelope);
}

std::string StoredSettingsModel::read(const Setting& s, size_t p) {
  if (!s.readByQualifier) return readRaw(s.selector, s.scope, elementOf(s, p), s.kind);
  CFPropertyListRef qualifier = envelopes::U32Envelope(s.element);
  CFPropertyListRef envelope = nullptr;
  UInt32 size = 0;
  const AudioObjectPropertyAddress address{s.selector, s.scope, unitObject(p)};
  const OSStatus status = system()->getPropertyData(system()->getAudioObjectID(), 0, &address, sizeof qualifier,
                                                    &qualifier, sizeof envelope, &size, &envelope);
  CFRelease(qualifier);
  return ReadOut(status, s.kind, envelope);
}

OSStatus StoredSettingsModel::set(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                                  UInt32 element, CFPropertyListRef envelope) {
  struct Call {
    std::atomic<bool> done{false};
    std::atomic<OSStatus> status{0};
  };
  auto call = std::make_shared<Call>();
  Quorinth2AudioSystem* sys = system();
  const AudioObjectPropertyAddress address{selector, scope, element};
  dispatch_async(client_, [call, sys, address, envelope] {
    CFPropertyListRef data = envelope;
    call->status = sys->setPropertyData(sys->getAudioObjectID(), 0, &address, 0, nullptr, sizeof data, &data);
    CFRelease(envelope);
    call->done = true;
  });
  dispatch::WaitUntilQuiet();
  // Bounded in real time too: a set that waits on the clock while it holds
  // a lock another thread needs keeps every advance from settling.
  const auto deadline = std::chrono::steady_clock::now() + boundedwaits::kPatience;
  for (int waited = 0; !call->done && waited < 30000 && std::chrono::steady_clock::now() < deadline; waited += 1)
    run(1);
  if (!call->done) {
    fail("a client's set is answered", "a set was not answered in 30 s of the clock or " +
                                           std::to_string(boundedwaits::kPatience.count()) + " s of real time");
    if (!boundedwaits::WaitUntil([&] { return call->done.load(); }, "", std::chrono::seconds(10)))
      boundedwaits::Hung("seed " + std::to_string(seed_) + ", step " + std::to_string(step_) +
                         ": a client's set never ended");
  }
  return call->status;
}

std::vector<UInt32> StoredSettingsModel::listed(const Setting& s, size_t p) {
  std::vector<UInt32> values;
  AudioObjectPropertySelector list = 0;
  UInt32 element = 0;
  switch (s.range) {
    case Range::Fixed:
      for (double v = s.low; v <= s.high; v += 1) values.push_back(static_cast<UInt32>(v));
      return values;
    case Range::OutputModes:
      list = kZelnarCustomProperty_OutputSettingIDList;
      element = elementOf(s, p);
      break;
    case Range::RoutingSources:
      list = kZelnarCustomProperty_OutputSourceIDList;
      element = elementOf(s, p);
      break;
    case Range::TalkbackDestinations:
      list = kZelnarCustomProperty_TalkbackDestinationIDList;
      break;
    case Range::RemoteFunctions:
      list = kZelnarCustomProperty_RemoteButtonFunctionIDList;
      break;
  }
  CFPropertyListRef envelope = nullptr;
  UInt32 size = 0;
  const AudioObjectPropertyAddress address{list, s.scope, element};
  if (system()->getPropertyData(system()->getAudioObjectID(), 0, &address, 0, nullptr, sizeof envelope, &size,
                                &envelope) != 0 ||
      envelope == nullptr)
    return values;
  UInt32 ids[64] = {};
  UInt32 length = 0;
  if (readDataFromCFPropertyList(&envelope, ids, sizeof ids, &length)) values.assign(ids, ids + length / 4);
  CFRelease(envelope);
  return values;
}

// A headphone output at its greatest attenuation reads as muted.
bool MutedByLevel(const Setting& s, const Values& unit) {
  if (s.selector != kZelnarCustomProperty_OutputMute) return false;
  auto level = unit.find("headphone level");
  return level != unit.end() && level->second == Accepted{"64"};
}

bool StoredSettingsModel::checkValue(const Setting& s, int p, const std::string& value, const char* rule) {
  Accepted& accepted = modelOf(s, p < 0 ? 0 : static_cast<size_t>(p));
  if (!s.chain && MutedByLevel(s, unitValues_[static_cast<size_t>(p)]) && value == "1") return true;
  if (shownByTalkback(s, value)) return true;
  if (!accepted.empty() && accepted.count(value) == 0) {
    return fail(rule,
                (s.chain ? std::string("the chain's ") : "unit " + uids_[static_cast<size_t>(p)] + ": ") + s.label +
                    " reads " + value + ", the model has " + Show(accepted),
                s.chain ? -1 : p);
  }
  // What it reads decides what a cut-short recall left.
  if (accepted.size() > 1) accepted = {value};
  return true;
}

bool StoredSettingsModel::settled(bool* ok) {
  *ok = true;
  if (recall_.pending) return false;
  const std::uint64_t since = nowMs() - lastChangeMs_;
  if (since < settleMs_) return false;
  bool anyPlugged = false;
  for (auto& s : sims_) anyPlugged = anyPlugged || s->isPlugged();
  // With every unit away the system lists none of them.
  if (!anyPlugged) return true;
  std::string why;
  const UnitList list = system()->units();
  if (!system()->isShown()) why = "the system is not shown";
  if (why.empty() && !system()->pendingUnits().empty()) why = "units are still being built";
  for (size_t p = 0; p < sims_.size() && why.empty(); ++p) {
    ZelnarAudioDevice* u = listed(list, p);
    if (forgotten_[p] && !sims_[p]->isPlugged()) {
      if (u != nullptr) why = "unit " + uids_[p] + " was forgotten, and is listed";
    } else if (u == nullptr) {
      why = "unit " + uids_[p] + " is not listed";
    } else if (u->isDisconnected() == sims_[p]->isPlugged()) {
      why = "unit " + uids_[p] + (sims_[p]->isPlugged() ? " is plugged in but listed away" : " is listed live but away");
    }
  }
  if (why.empty()) {
    // A forgotten unit back and placed is a unit of the chain again.
    for (size_t p = 0; p < sims_.size(); ++p) {
      if (forgotten_[p] && sims_[p]->isPlugged()) forgotten_[p] = false;
    }
    routingLaidAnew_ = false;
    return true;
  }
  if (since >= settleLimitMs_) {
    *ok = fail(settleLimitMs_ == kForgetSettleLimitMs
                   ? "after a forget the units still there are listed within a few seconds"
                   : "every unit of the chain is listed, live or away as it is",
               why + " " + std::to_string(since / 1000) + " s after the last change");
  }
  return false;
}

// Every setting as a client reads it: the chain's, and each listed unit's
// (there, or away while another is there).
bool StoredSettingsModel::checkShown() {
  for (const Setting& s : Settings()) {
    if (s.chain && !checkValue(s, -1, read(s, 0), "the chain shows the newest values it took")) return false;
  }
  const UnitList list = system()->units();
  for (size_t p = 0; p < sims_.size(); ++p) {
    if (listed(list, p) == nullptr) continue;
    // There in its bootloader, a unit shows none of its settings; away, it
    // shows those it keeps outside its channels and output pairs.
    const bool withoutChannels = arrivedInBootloader(list, p);
    if (withoutChannels && sims_[p]->isPlugged()) continue;
    const char* rule = sims_[p]->isPlugged() ? "a unit that is there shows the last values it took"
                                             : "a unit that is away keeps its values and carries the chain's newest";
    for (const Setting& s : Settings()) {
      if (s.chain || (s.heldByUnit && !sims_[p]->isPlugged())) continue;
      if (withoutChannels && (s.selector == kZelnarCustomProperty_ElementName || s.range == Range::RoutingSources ||
                              s.heldByUnit))
        continue;
      const std::string value = read(s, p);
      // The main output mode is the master's: another unit has none; nor
      // does a master in a mode without a main output have a main dim.
      if ((s.range == Range::OutputModes || s.masterOnly) && value.rfind("<status", 0) == 0) continue;
      if (!checkValue(s, static_cast<int>(p), value, rule)) return false;
    }
  }
  return true;
}

bool StoredSettingsModel::checkStoredFile(const std::map<std::string, CFPropertyListRef>& file,
                                          const std::vector<bool>& plugged, const char* rule) {
  const bool running = plugIn_ != nullptr;
  auto it = file.find(kUnitsKey);
  CFTypeRef stored = it != file.end() ? it->second : nullptr;
  const bool isArray = stored != nullptr && CFGetTypeID(stored) == CFArrayGetTypeID();
  for (size_t p = 0; p < sims_.size(); ++p) {
    CFDictionaryRef record = nullptr;
    if (isArray) {
      auto array = static_cast<CFArrayRef>(stored);
      for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
        auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(array, i));
        if (entry != nullptr && CFGetTypeID(entry) == CFDictionaryGetTypeID() && UIDOf(entry) == uids_[p])
          record = entry;
      }
    }
    if (forgotten_[p]) {
      // Gone while it is away; back, it is stored as a new unit once placed.
      if (record != nullptr && !plugged[p])
        return fail("a forgotten unit's record goes", "the stored file holds a record of " + uids_[p],
                    static_cast<int>(p));
      continue;
    }
    if (record == nullptr)
      return fail("no unit's record is ever dropped", "the stored file holds no record of " + uids_[p],
                  static_cast<int>(p));
    for (const Setting& s : Settings()) {
      if (s.fileKey.empty()) continue;
      // While talkback is on, the master's main dim is talkback's.
      if (running && talkbackOn_ && s.masterOnly && s.selector == kZelnarCustomProperty_OutputDim) continue;
      Accepted& accepted = modelOf(s, p);
      const std::string value = ValueOf(record, s);
      if (!accepted.empty() && accepted.count(value) == 0)
        return fail(rule,
                    "the record of " + uids_[p] + " holds " + s.label + " " + value + ", the model has " +
                        Show(accepted),
                    s.chain ? -1 : static_cast<int>(p));
      if (accepted.size() > 1) accepted = {value};
    }
  }
  return true;
}

// The write-behind stores everything some 4-5 s after the last change; its
// countdown waits while units are on their way in (the system hidden), and
// a unit arriving or leaving, a start and a recall store too. Once the
// countdown has run out after the last value taken, and after the chain
// settled from its last change (or every unit is away), the file holds
// every value the clients were told took.
bool StoredSettingsModel::checkCountdownsDeadline() {
  constexpr std::uint64_t kDeadlineMs = 6'000;
  if (!takenSinceLook_ || recall_.pending) return true;
  const std::uint64_t now = nowMs();
  if (now - lastTakenMs_ < kDeadlineMs || now - lastChangeMs_ < settleMs_ + kDeadlineMs) return true;
  // A unit that held its answers to the reads of a unit arriving has
  // arrived once they came: until then the chain was on its way (a master
  // arriving keeps the system hidden, and the countdown waits meanwhile).
  if (now - lastAnswersMs_ < settleMs_ + kDeadlineMs) return true;
  bool ok = true;
  if (!settled(&ok)) return ok;
  takenSinceLook_ = false;
  std::map<std::string, CFPropertyListRef> file = host_.copyAll();
  std::vector<bool> plugged;
  for (auto& sim : sims_) plugged.push_back(sim->isPlugged());
  const bool held =
      checkStoredFile(file, plugged, "a value a client was told took is in the file once the countdown ran out");
  for (auto& [key, value] : file) {
    if (value != nullptr) CFRelease(value);
  }
  return held;
}

// A client's set of one setting, to a unit of the chain (there, away, or
// no longer listed: a client may still hold its object) or to the chain.
// Every set answered 0 reads back at once; one answered with an error
// leaves the value as it was.
void StoredSettingsModel::stepClientSet() {
  std::uniform_int_distribution<int> percent(0, 99);
  const bool bad = percent(random_) < 15;
  std::vector<const Setting*> choices;
  for (const Setting& s : Settings()) {
    if (mix_ != Mix::OwnSettings || !s.chain) choices.push_back(&s);
  }
  const Setting& s = *choices[std::uniform_int_distribution<size_t>(0, choices.size() - 1)(random_)];
  const size_t drawn = std::uniform_int_distribution<size_t>(0, sims_.size() - 1)(random_);
  const size_t p = s.masterOnly ? 0 : drawn;
  if (!s.chain && unitObject(p) == 0) return;  // never listed yet: no client knows it
  std::string value;
  CFPropertyListRef envelope = nullptr;
  const std::vector<UInt32> offered = listed(s, p);
  // A bad value of a setting with a list: one the list does not offer,
  // which must be refused.
  bool outsideList = false;
  if (s.kind == Kind::Text) {
    const std::string text = bad ? s.refused + std::to_string(step_)
                                 : (s.chain ? "C" : "L") + std::to_string(std::uniform_int_distribution<int>(0, 999)(random_));
    value = Shown(s.kind, 0, text);
    envelope = envelopes::StringEnvelope(text.c_str());
  } else if (bad && s.refused == "!") {
    value = "<wrong kind>";
    envelope = envelopes::StringEnvelope("x");
  } else if (bad && !s.refused.empty()) {
    value = s.refused;
    envelope = envelopes::U32Envelope(static_cast<UInt32>(std::stoul(s.refused)));
  } else if (s.kind == Kind::F64) {
    const double dB = std::uniform_int_distribution<int>(static_cast<int>(s.low), static_cast<int>(s.high))(random_);
    value = Shown(s.kind, dB, "");
    envelope = envelopes::F64Envelope(dB);
  } else {
    // A value the system offers; with none offered (a unit's list it
    // cannot read now) any small one; asked for a bad one, one beyond the
    // list.
    UInt32 number = 0;
    if (bad) {
      number = beyondTheList(s, offered);
      outsideList = s.range != Range::Fixed && !offered.empty();
    } else if (!offered.empty()) {
      number = offered[std::uniform_int_distribution<size_t>(0, offered.size() - 1)(random_)];
    } else {
      number = std::uniform_int_distribution<UInt32>(0, 12)(random_);
    }
    value = std::to_string(number);
    envelope = envelopes::U32Envelope(number);
  }
  const bool known = s.chain || listed(system()->units(), p) != nullptr;
  // A unit that is there, of a chain that has settled, takes every value
  // the system offers for it.
  // STORED_MODEL_LISTED_ONLY leaves out the sets to a unit the system no
  // longer lists, to look past a fault there.
  if (!known && std::getenv("STORED_MODEL_LISTED_ONLY") != nullptr) return;
  bool settledOk = true;
  const bool bootloader = !s.chain && sims_[p]->isPlugged() && arrivedInBootloader(system()->units(), p);
  // A unit still holding its answers to the reads of a unit arriving, or
  // whose answers are still on their way, has not reported its state yet:
  // until it has, its sets may be refused (an error, and nothing taken),
  // never answered 0 and lost.
  const bool reporting =
      !s.chain && (heldUntilMs_[p] != 0 || (p < answersJustLetGo_.size() && answersJustLetGo_[p]));
  const bool calm = settled(&settledOk) && (s.chain || sims_[p]->isPlugged()) && !bootloader;
  const UInt32 element = elementOf(s, p);
  // The mode before a set of the main output mode: the routing the new
  // mode lays out depends on it.
  const std::string modeBefore = s.range == Range::OutputModes ? read(s, p) : std::string();
  const OSStatus status = set(s.selector, s.scope, element, envelope);
  if (broken_) return;
  const bool hiddenAtSet = !system()->isShown();
  std::ostringstream what;
  what << "set " << (s.chain ? std::string("the chain's") : uids_[p] + (sims_[p]->isPlugged() ? "" : " (pulled out)") +
                                                                 (known ? "" : " (not listed)"))
       << (bootloader ? " (in its bootloader)" : "") << " " << s.label << " = " << value << ": status " << status
       << (system()->isShown() ? "" : " (system hidden)");
  note(what.str(), s.chain ? -1 : static_cast<int>(p));
  const std::string after = read(s, p);
  if (status == 0 && bootloader) {
    fail("a unit in its bootloader takes no setting",
         "unit " + uids_[p] + ": " + s.label + " = " + value + " was answered 0", static_cast<int>(p));
    return;
  }
  if (status == 0 && outsideList) {
    fail("a value the system does not offer is refused, and nothing is taken",
         (s.chain ? std::string("the chain's ") : "unit " + uids_[p] + ": ") + s.label + " = " + value +
             " was answered 0 and reads " + after,
         s.chain ? -1 : static_cast<int>(p));
    return;
  }
  if (status == 0) {
    const bool mutedByLevel = !s.chain && MutedByLevel(s, unitValues_[p]) && after == "1";
    // The master's main dim reads as on while talkback dims it, and as
    // nothing in a mode without a main output.
    const bool masked = shownByTalkback(s, after) || (s.masterOnly && after.rfind("<status", 0) == 0);
    if (after != value && !mutedByLevel && !masked)
      fail("a set answered 0 reads back at once",
           (s.chain ? std::string("the chain's ") : "unit " + uids_[p] + ": ") + s.label + " was set to " + value +
               ", it reads " + after,
           s.chain ? -1 : static_cast<int>(p));
    modelOf(s, p) = {value};
    // A routing taken in the pause of the reset after a forget (the
    // system hidden), before it laid out the default routing, may be
    // replaced by it.
    if (routingLaidAnew_ && hiddenAtSet && s.range == Range::RoutingSources) modelOf(s, p).clear();
    lastTakenMs_ = nowMs();
    takenSinceLook_ = true;
    takeLinkedPair(s, p, value);
    if (s.range == Range::RoutingSources && s.element == kRouteFirstPair) {
      // The master's first pair in a speaker-set mode (2: two sets, 3:
      // three) routes the further pairs of the set to its source too.
      UInt32 setPairs = 1;
      for (const Setting& m : Settings()) {
        if (m.range != Range::OutputModes) continue;
        const std::string mode = read(m, p);
        if (mode == "2" || mode == "3") setPairs = static_cast<UInt32>(std::stoul(mode));
      }
      for (const Setting& r : Settings()) {
        if (r.range == Range::RoutingSources && r.element > kRouteFirstPair && r.element < kRouteFirstPair + setPairs)
          unitValues_[p][r.label] = {value};
      }
    }
    if (s.range == Range::OutputModes && modeBefore.rfind("<", 0) != 0 && modeBefore != value) {
      // A new mode lays out the main block anew: the first pair from
      // playback pair 0 (with the further pairs of a speaker set), and,
      // when the new mode is a multichannel one (4-7) or the old one held
      // a block (2-7), the block's further pairs from the same-numbered
      // playback pairs.
      const auto width = [](UInt32 mode) -> UInt32 {
        static const UInt32 widths[] = {0, 0, 4, 6, 6, 8, 10, 12};
        return mode < 8 ? widths[mode] : 0;
      };
      const UInt32 oldMode = static_cast<UInt32>(std::stoul(modeBefore));
      const UInt32 newMode = static_cast<UInt32>(std::stoul(value));
      const UInt32 block = newMode >= 4 && newMode <= 7 ? width(newMode) : oldMode >= 2 && oldMode <= 7 ? width(oldMode) : 0;
      const UInt32 setPairs = newMode == 2 || newMode == 3 ? newMode : 1;
      // Laid out in the pause of the reset after a forget, before it laid
      // out the default routing, it may be replaced by it, as a routing
      // taken then.
      const bool mayGiveWay = routingLaidAnew_ && hiddenAtSet;
      for (const Setting& r : Settings()) {
        if (r.range != Range::RoutingSources) continue;
        const UInt32 pair = r.element - kRouteFirstPair;
        if (pair > 0 && pair < block / 2) {
          unitValues_[p][r.label] = {std::to_string(pair)};
        } else if (pair < setPairs) {
          unitValues_[p][r.label] = {"0"};
        } else {
          continue;
        }
        if (mayGiveWay) unitValues_[p][r.label].clear();
      }
    } else if (s.range == Range::OutputModes && modeBefore != value) {
      // The mode it had unread: the routing is what the unit shows now.
      for (const Setting& r : Settings()) {
        if (r.range == Range::RoutingSources) unitValues_[p][r.label] = {read(r, p)};
      }
    }
  } else if (calm && !reporting && !bad && (s.range == Range::Fixed || s.kind != Kind::U32 ||
                               std::count(offered.begin(), offered.end(), std::stoul(value)) > 0) &&
             s.range != Range::OutputModes) {
    fail("a value the system offers is taken while the chain is settled",
         (s.chain ? std::string("the chain's ") : "unit " + uids_[p] + ": ") + s.label + " = " + value +
             " was refused with status " + std::to_string(status),
         s.chain ? -1 : static_cast<int>(p));
  } else if (calm && after.rfind("<status", 0) != 0 && (!s.heldByUnit || sims_[p]->isPlugged())) {
    // (While units come and go a unit may show what it is being built
    // with; the next settled check compares it then.)
    checkValue(s, s.chain ? -1 : static_cast<int>(p), after, "a set answered with an error changes nothing");
  }
}

UInt32 StoredSettingsModel::beyondTheList(const Setting& s, const std::vector<UInt32>& offered) {
  const auto extra = std::uniform_int_distribution<UInt32>(0, 40)(random_);
  if (s.range == Range::Fixed) return static_cast<UInt32>(s.high) + 1 + extra;
  // Just past the list's small values (a playback pair, a function, a
  // destination beyond the last), and values of kinds it does not hold.
  UInt32 small = 0;
  for (UInt32 v : offered)
    if (v < 0x10000000u) small = std::max(small, v + 1);
  std::vector<UInt32> candidates;
  for (UInt32 v : {small + extra, 186u, 4000u, 0x1000000Bu, 0x2000000Bu, 0x30000000u, 0xFFFFFFFFu})
    if (std::find(offered.begin(), offered.end(), v) == offered.end()) candidates.push_back(v);
  return candidates[std::uniform_int_distribution<size_t>(0, candidates.size() - 1)(random_)];
}

void StoredSettingsModel::takeLinkedPair(const Setting& s, size_t p, const std::string& value) {
  if (s.chain || s.label.rfind("mixer ", 0) != 0) return;
  const std::string kind = s.label.substr(0, s.label.size() - 1);  // "mixer level ", ...
  const char own = s.label.back();
  const std::string other(1, own == '1' ? '2' : '1');
  if (own != '1' && own != '2') return;
  Values& unit = unitValues_[p];
  if (kind == "mixer link ") {
    // Linked or unlinked by a client, the pair starts alike and centred.
    unit["mixer link " + other] = {value};
    unit["mixer pan 1"] = unit["mixer pan 2"] = {"0"};
    unit["mixer level " + other] = unit["mixer level " + std::string(1, own)];
    unit["mixer mute " + other] = unit["mixer mute " + std::string(1, own)];
    return;
  }
  const Accepted& link = unit["mixer link " + std::string(1, own)];
  if (link.count("1") == 0 && !link.empty()) return;
  Accepted& partner = unit[kind + other];
  if (link == Accepted{"1"}) {
    partner = {value};
  } else if (!partner.empty()) {
    // Linked or not, as far as the model knows.
    partner.insert(value);
  }
}

void StoredSettingsModel::stepTalkback() {
  const bool on = !talkbackOn_;
  const OSStatus status = set(kZelnarCustomProperty_MiscDeviceSettings, kGlobal, 6, envelopes::U32Envelope(on ? 1 : 0));
  if (broken_) return;
  note(std::string("talkback ") + (on ? "on" : "off") + ": status " + std::to_string(status));
  if (status != 0) {
    fail("talkback is switched as a client asks", "the switch answered " + std::to_string(status));
    return;
  }
  talkbackOn_ = on;
}

void StoredSettingsModel::stepToggle() {
  const size_t p = std::uniform_int_distribution<size_t>(0, sims_.size() - 1)(random_);
  const bool plugIn = !sims_[p]->isPlugged();
  std::string held;
  // A unit a client forgot stays out: the chain is the units left.
  if (plugIn && forgotten_[p]) return;
  if (plugIn) {
    if (arrivals_) {
      std::uniform_int_distribution<int> percent(0, 99);
      if (percent(arrivalDraws_) < 50) {
        heldUntilMs_[p] = nowMs() + std::uniform_int_distribution<std::uint64_t>(20, 1500)(arrivalDraws_);
        sims_[p]->holdGetAll(true);
        held = " (its answers held " + std::to_string(heldUntilMs_[p] - nowMs()) + " ms)";
      }
      if (percent(arrivalDraws_) < 25 && stopAtMs_ == 0)
        stopAtMs_ = nowMs() + std::uniform_int_distribution<std::uint64_t>(0, 900)(arrivalDraws_);
    }
    sims_[p]->plug();
  } else {
    sims_[p]->unplug();
    sims_[p]->holdGetAll(false);
    heldUntilMs_[p] = 0;
  }
  if (recall_.pending) recall_.uncertain[p] = true;
  lastChangeMs_ = nowMs();
  settleMs_ = kSettleMs;
  settleLimitMs_ = kSettleLimitMs;
  note("unit " + uids_[p] + (plugIn ? " plugged in" : " pulled out") + held, static_cast<int>(p));
}

void StoredSettingsModel::stepInterruptedUpdate() {
  const size_t p = std::uniform_int_distribution<size_t>(0, sims_.size() - 1)(updateDraws_);
  if (!sims_[p]->isPlugged() || listed(system()->units(), p) == nullptr || recall_.pending) return;
  // As the updater writes the unit's firmware-update property: element 0
  // begins (1) and ends (0) the update, element 2 takes the
  // microcontroller's image a line at a time, an empty write ending it.
  const auto write = [&](UInt32 element, CFPropertyListRef envelope) {
    return set(kZelnarCustomProperty_FirmwareUpdate, kGlobal, unitObject(p) | element, envelope);
  };
  const auto line = [](const char* text) {
    return envelopes::BytesEnvelope(text, static_cast<UInt32>(std::strlen(text)));
  };
  const bool resumed = inBootloader(p);
  OSStatus status = write(0, envelopes::U32Envelope(1));
  if (status == 0) status = write(2, line("1E9E11690000"));
  if (resumed) {
    if (status == 0) status = write(2, line(":000005000301020306"));
    if (status == 0) status = write(2, envelopes::BytesEnvelope("", 0));
    if (status == 0) status = write(0, envelopes::U32Envelope(0));
  }
  if (broken_) return;
  // Cut short in the bootloader, or the one replug that ends an update.
  sims_[p]->unplug();
  run(std::uniform_int_distribution<std::uint64_t>(200, 3000)(updateDraws_));
  sims_[p]->plug();
  lastChangeMs_ = nowMs();
  settleMs_ = kSettleMs;
  note("unit " + uids_[p] + (resumed ? ": the update resumed and ended (status " : ": an update begun (status ") +
           std::to_string(status) + "), the unit replugged" + (inBootloader(p) ? ", in its bootloader" : ""),
       static_cast<int>(p));
}

void StoredSettingsModel::stepForget() {
  const size_t p = std::uniform_int_distribution<size_t>(0, sims_.size() - 1)(forgetDraws_);
  const int other = std::uniform_int_distribution<int>(0, 99)(forgetDraws_);
  const std::uint64_t otherMs = std::uniform_int_distribution<std::uint64_t>(0, 2500)(forgetDraws_);
  if (recall_.pending) return;
  if (sims_[p]->isPlugged()) {
    sims_[p]->unplug();
    note("unit " + uids_[p] + " pulled out to be forgotten", static_cast<int>(p));
    lastChangeMs_ = nowMs();
    settleMs_ = kSettleMs;
    settleLimitMs_ = kSettleLimitMs;
    run(1000);
  }
  // A client forgets only a unit that reads as away (the control
  // application's trash can, the updater's question).
  const UnitList list = system()->units();
  if (listed(list, p) == nullptr || unitObject(p) == 0 ||
      readRaw(kZelnarCustomProperty_UnitOffline, kGlobal, unitObject(p), Kind::U32) != "1")
    return;
  const OSStatus status = set(kZelnarCustomProperty_UnitOffline, kGlobal, unitObject(p),
                              envelopes::U32Envelope(kZelnarUnitRemovalGuardValue));
  if (broken_) return;
  note("unit " + uids_[p] + " forgotten: status " + std::to_string(status), static_cast<int>(p));
  if (status != 0) {
    fail("a client forgets a unit that is away", "the forget answered " + std::to_string(status),
         static_cast<int>(p));
    return;
  }
  forgotten_[p] = true;
  routingLaidAnew_ = true;
  // Back, it is a new unit: what it shows is its own.
  for (auto& [label, accepted] : unitValues_[p]) accepted.clear();
  // The units after it move up the chain, one of them perhaps to master:
  // what goes with a unit's place (the main output mode and dim, the
  // routing laid out for it, the defaults no client changed) is the
  // place's.
  for (size_t q = 0; q < unitValues_.size(); ++q) {
    for (const Setting& k : Settings()) {
      Accepted& accepted = unitValues_[q][k.label];
      // A default the unit may still show (also one a set whose answer
      // was not known may have left) follows the place too.
      auto first = firstValues_[q].find(k.label);
      const bool untouched = first != firstValues_[q].end() && accepted.count(first->second) != 0;
      if (k.range == Range::OutputModes || k.range == Range::RoutingSources || k.masterOnly || untouched)
        accepted.clear();
    }
  }
  // A snapshot names the units by their places, which the forget changed.
  snapshot_.reset();
  lastChangeMs_ = nowMs();
  settleMs_ = kSettleMs;
  settleLimitMs_ = kForgetSettleLimitMs;
  if (other < 40) {
    // Another unit leaves while the reset waits (or just after).
    std::vector<size_t> there;
    for (size_t q = 0; q < sims_.size(); ++q)
      if (q != p && sims_[q]->isPlugged()) there.push_back(q);
    if (there.empty()) return;
    const size_t q = there[static_cast<size_t>(other) % there.size()];
    run(otherMs);
    sims_[q]->unplug();
    note("unit " + uids_[q] + " pulled out " + std::to_string(otherMs) + " ms after the forget", static_cast<int>(q));
    lastChangeMs_ = nowMs();
  }
}

void StoredSettingsModel::stepSave() {
  CFPropertyListRef envelope = nullptr;
  UInt32 size = 0;
  const AudioObjectPropertyAddress address{kZelnarCustomProperty_Snapshot, kAudioObjectPropertyScopeGlobal, 0};
  const OSStatus status = system()->getPropertyData(system()->getAudioObjectID(), 0, &address, 0, nullptr,
                                                    sizeof envelope, &size, &envelope);
  note("snapshot saved, status " + std::to_string(status));
  if (status != 0 || envelope == nullptr) return;
  snapshot_ = cf::CFPtr<CFPropertyListRef>(envelope);
  snapshotUnits_ = unitValues_;
  snapshotChain_ = chainValues_;
}

void StoredSettingsModel::stepRecall() {
  bool ok = true;
  const bool calm = settled(&ok);
  recall_.pending = true;
  recall_.done = false;
  recall_.uncertain.assign(sims_.size(), !calm);
  CFPropertyListRef envelope = CFRetain(snapshot_.get());
  Quorinth2AudioSystem* sys = system();
  dispatch_async(client_, [this, sys, envelope] {
    const AudioObjectPropertyAddress address{kZelnarCustomProperty_Snapshot, kAudioObjectPropertyScopeGlobal, 0};
    CFPropertyListRef data = envelope;
    recall_.status = sys->setPropertyData(sys->getAudioObjectID(), 0, &address, 0, nullptr, sizeof data, &data);
    CFRelease(envelope);
    recall_.done = true;
  });
  dispatch::WaitUntilQuiet();
  note(std::string("snapshot recall begins") + (calm ? "" : " (chain not settled)"));
}

// Takes a finished recall into the model: a unit there throughout takes
// its entry; one whose presence changed meanwhile may or may not have.
bool StoredSettingsModel::takeRecallResult() {
  if (!recall_.pending || !recall_.done) return false;
  recall_.pending = false;
  note("snapshot recall answered " +
                   std::to_string(recall_.status.load()));
  if (recall_.status != 0) return true;
  bool allCertain = true;
  for (size_t p = 0; p < sims_.size(); ++p) {
    if (recall_.uncertain[p]) {
      Widen(unitValues_[p], snapshotUnits_[p]);
      allCertain = false;
    } else {
      unitValues_[p] = snapshotUnits_[p];
    }
  }
  if (allCertain) {
    chainValues_ = snapshotChain_;
  } else {
    Widen(chainValues_, snapshotChain_);
  }
  lastChangeMs_ = nowMs();
  lastTakenMs_ = nowMs();
  takenSinceLook_ = true;
  return true;
}

// A recall still running when the plug-in goes: it may have reached any
// unit or none.
void StoredSettingsModel::finishRecall() {
  if (!recall_.pending) return;
  for (int waited = 0; !recall_.done && waited < 20000; waited += 20) run(20);
  EXPECT_TRUE(recall_.done) << "a snapshot recall did not end";
  recall_.pending = false;
  for (size_t p = 0; p < sims_.size() && p < snapshotUnits_.size(); ++p) Widen(unitValues_[p], snapshotUnits_[p]);
  Widen(chainValues_, snapshotChain_);
}

// What the server does at SIGTERM: the plug-ins hear that the system powers
// off and store what they still owe; then the process ends, and nothing
// after that reaches the file or the units. A new plug-in starts over the
// same file with the units that are plugged in.
void StoredSettingsModel::letHeldAnswersGo(bool all) {
  for (size_t p = 0; p < heldUntilMs_.size(); ++p) {
    if (heldUntilMs_[p] == 0 || (!all && nowMs() < heldUntilMs_[p])) continue;
    heldUntilMs_[p] = 0;
    sims_[p]->holdGetAll(false);
    if (p < answersJustLetGo_.size()) answersJustLetGo_[p] = true;
    if (sims_[p]->isPlugged()) lastAnswersMs_ = nowMs();
    if (!all) note("unit " + uids_[p] + " answers", static_cast<int>(p));
  }
}

bool StoredSettingsModel::stepStop() {
  note("stop", kEveryUnit);
  stopAtMs_ = 0;
  const std::intptr_t powerOff = iokit::SendSystemPowerMessage(kIOMessageSystemWillPowerOff);
  dispatch::WaitUntilQuiet();
  for (int waited = 0; !iokit::WaitForSystemPowerReplies(powerOff, std::chrono::milliseconds(0)); waited += 10) {
    if (waited > 5000) return fail("a stop stores what is owed", "the plug-in did not answer the power-off");
    run(10);
  }
  std::map<std::string, CFPropertyListRef> file = host_.copyAll();
  // The process is gone: its units hear nothing more from it.
  std::vector<bool> plugged;
  for (auto& s : sims_) {
    plugged.push_back(s->isPlugged());
    if (s->isPlugged()) s->unplug();
  }
  letHeldAnswersGo(true);
  finishRecall();
  run(3000);
  delete plugIn_;
  plugIn_ = nullptr;
  run(3000);
  const bool stored = checkStoredFile(file, plugged);
  host_.replaceAll(std::move(file));
  if (!stored) return false;
  for (size_t p = 0; p < sims_.size(); ++p) {
    if (plugged[p]) sims_[p]->plug();
  }
  // Talkback is the running system's: a new one starts with it off.
  talkbackOn_ = false;
  // Every unit forgotten and away: no record is left to hold the chain's
  // settings (they are kept with the units' records), so a new plug-in
  // starts with its own.
  bool noRecordLeft = true;
  for (size_t p = 0; p < sims_.size(); ++p) noRecordLeft = noRecordLeft && forgotten_[p] && !plugged[p];
  startPlugIn();
  note("start", kEveryUnit);
  if (noRecordLeft) {
    for (const Setting& s : Settings()) {
      if (s.chain) chainValues_[s.label] = {read(s, 0)};
    }
  }
  return true;
}

void StoredSettingsModel::runModel(const ModelCase& c) {
  seed_ = c.seed;
  steps_ = c.steps;
  mix_ = c.mix;
  random_.seed(c.seed);
  talkbackDraws_.seed(c.seed ^ 0x7A1Bu);
  updateDraws_.seed(c.seed ^ 0xB007u);
  arrivals_ = c.arrivals;
  arrivalDraws_.seed(c.seed ^ 0x3C5Du);
  for (int p = 0; p < c.units; ++p) {
    sim::UnitConfig config;
    config.deviceUID = "MODEL-" + std::to_string(c.seed) + "-" + std::to_string(p);
    config.unitUID = 0x6D000 + static_cast<std::uint64_t>(c.seed % 1000) * 8 + static_cast<std::uint64_t>(p);
    config.moduleTypes = p == 0 ? std::array<std::uint8_t, 2>{1, 5}
                                : p == 1 ? std::array<std::uint8_t, 2>{3, 0} : std::array<std::uint8_t, 2>{2, 0};
    config.socketID = 1;
    config.chainPosition = p;
    sims_.push_back(std::make_unique<sim::SimulatedUnit>(config));
    sims_.back()->plug();
    uids_.push_back(config.deviceUID);
    objects_.push_back(0);
    heldUntilMs_.push_back(0);
  }
  unitValues_.assign(sims_.size(), {});
  firstValues_.assign(sims_.size(), {});
  forgotten_.assign(sims_.size(), false);
  forgets_ = c.forgets;
  forgetDraws_.seed(c.seed ^ 0x5F0Bu);
  startPlugIn();
  bool ok = true;
  while (!settled(&ok) && ok) run(500);
  ASSERT_TRUE(ok) << "the chain is not listed at the first start";
  // Over an empty file the units start with their own values: what the
  // clients read now is what every unit holds until a client or a recall
  // changes it (a mute no client set stays off).
  for (const Setting& s : Settings()) {
    for (size_t p = 0; p < (s.chain ? 1 : sims_.size()); ++p) {
      const std::string value = read(s, p);
      if (value.rfind("<", 0) != 0) modelOf(s, p) = {value};
      if (!s.chain && value.rfind("<", 0) != 0) firstValues_[p][s.label] = value;
    }
  }

  std::uniform_int_distribution<int> percent(0, 99);
  for (step_ = 1; step_ <= c.steps && !broken_; ++step_) {
    answersJustLetGo_.assign(sims_.size(), false);
    letHeldAnswersGo(false);
    if (stopAtMs_ != 0 && nowMs() >= stopAtMs_) {
      if (!stepStop()) break;
      dispatch::WaitUntilQuiet();
    }
    takeRecallResult();
    // Talkback now and then, beside the step drawn below (not in a run of
    // the units' own settings only).
    if (mix_ != Mix::OwnSettings && percent(talkbackDraws_) < 3) {
      stepTalkback();
      dispatch::WaitUntilQuiet();
    }
    if (forgets_ && percent(forgetDraws_) < 2) {
      stepForget();
      dispatch::WaitUntilQuiet();
      if (broken_) break;
    }
    // An update cut short now and then, or one resumed.
    if (mix_ == Mix::Updates && percent(updateDraws_) < 3) {
      stepInterruptedUpdate();
      dispatch::WaitUntilQuiet();
      if (broken_) break;
    }
    const int op = percent(random_);
    if (op < 30) {
      const int size = percent(random_);
      const std::uint64_t ms = size < 40   ? std::uniform_int_distribution<std::uint64_t>(1, 40)(random_)
                               : size < 80 ? std::uniform_int_distribution<std::uint64_t>(40, 700)(random_)
                                           : std::uniform_int_distribution<std::uint64_t>(700, 6000)(random_);
      run(ms);
      note(std::to_string(ms) + " ms pass");
    } else if (op < 66) {
      if (recall_.pending) continue;
      stepClientSet();
    } else if (op < 80) {
      stepToggle();
    } else if (op < 84 && (mix_ == Mix::All || mix_ == Mix::Updates)) {
      bool settledOk = true;
      bool anyPlugged = false;
      for (auto& u : sims_) anyPlugged = anyPlugged || u->isPlugged();
      if (!recall_.pending && anyPlugged && settled(&settledOk)) stepSave();
    } else if (op < 90 && (mix_ == Mix::All || mix_ == Mix::Updates)) {
      // Also while units are away, hidden or on their way in or out.
      if (!recall_.pending && snapshot_) stepRecall();
    } else if (op >= 84 && op < 96) {
      if (!stepStop()) break;
    } else {
      const std::uint64_t ms = std::uniform_int_distribution<std::uint64_t>(4000, 9000)(random_);
      run(ms);
      note(std::to_string(ms) + " ms pass");
    }
    // Every step begins with the process quiet: what the last one set off
    // has run as far as it can without the clock.
    dispatch::WaitUntilQuiet();
    takeRecallResult();
    bool settledOk = true;
    if (settled(&settledOk)) {
      if (!checkShown()) break;
      if (!checkCountdownsDeadline()) break;
    } else if (!settledOk) {
      break;
    }
  }
  if (!broken_) {
    // The last stop: everything a client was told took is in the file.
    step_ = c.steps + 1;
    stepStop();
  }
  // STORED_MODEL_FORGETS_SHOWN lists the forgets the run walked.
  if (std::getenv("STORED_MODEL_FORGETS_SHOWN") != nullptr) {
    for (const Entry& e : journal_)
      if (e.text.find("forgotten") != std::string::npos || e.text.find("after the forget") != std::string::npos)
        std::printf("step %d: %s\n", e.step, e.text.c_str());
  }
}

TEST_P(StoredSettingsModel, EveryValueAClientWasToldTookIsShownAndStored) {
  const ModelCase& c = GetParam();
  // A short case ends at the step that showed its fault; a long one runs
  // fewer steps under a sanitizer.
  runModel({c.name, c.seed, c.units, c.steps <= 150 ? c.steps : std::max(1, c.steps / kStepDivisor), c.mix,
            c.arrivals, c.forgets});
}

// Runs of every kind of step, and seeds that found a fault, by name (the
// names tell what the seed showed when it was found, with the steps drawn
// as they were then).
const ModelCase kCases[] = {
    {"ChainOfThree_Everything_Seed1", 1, 3, 500, Mix::All},
    {"AStopRightAfterAnArrivalStoresWhatWasOwed", 3, 2, 30, Mix::OwnSettings},
    {"ASetTakenAsAUnitLeavesComesBackWithIt", 21, 2, 100, Mix::OwnSettings},
    {"ARecallWhileNoUnitIsLiveKeepsTheChainsValues", 2, 2, 340, Mix::All},
    {"AUnitLeavingDuringARecallLeavesTheOthersTheirEntries", 14, 2, 250, Mix::All},
    {"AllUnitsAwayAfterARecallStoreTheirEntries", 24, 3, 460, Mix::All},
    // A stop during a recall's wait with the outputs held muted: the unit
    // kept the recall's mute and reported it at the next start as the
    // user's headphone mute, which no client set and no snapshot held.
    {"AStopDuringARecallsMuteWaitLeavesNoMuteBehind", 5, 2, 170, Mix::All},
    // A recall that reached a unit away, stopped and started over: back,
    // the unit took the snapshot's labels but kept its own mixer levels.
    {"ARecallOwedToAUnitAwayBringsItsMixers", 100, 3, 650, Mix::All},
    // The chain's reference level and remote buttons read as their
    // defaults once no unit was listed after a start.
    {"ChainOfTwo_Everything_Seed3", 3, 2, 500, Mix::All},
    {"ChainOfTwo_AllButSnapshots_Seed1", 1, 2, 500, Mix::NoSnapshots},
    {"ChainOfThree_AllButSnapshots_Seed2", 2, 3, 500, Mix::NoSnapshots},
    {"ASetBetweenAPullAndAReplugComesBackWithIt", 19, 3, 220, Mix::NoSnapshots},
    {"ARecallWithEveryUnitAwayKeepsEveryRecord", 10, 2, 370, Mix::All},
    // A unit's input names back to the defaults when another unit arrived
    // before the write-behind stored them.
    {"UnitsLeavingDuringAStartKeepTheirRecords", 5, 3, 300, Mix::OwnSettings},
    // A unit pulled out during a recall's mute wait just before a stop,
    // before the plug-in heard it leave: the stop's lift of the hold never
    // reached it, and back it reported the hold as its headphone mute.
    {"AStopJustAfterAPullDuringARecallsMuteWaitLeavesNoMuteBehind", 6, 2, 800, Mix::All},
    // A stop while a recall was still on its way through a chain of three:
    // the record of the unit pulled out meanwhile was stored with the
    // recalled remote buttons, the others kept the ones set before it.
    {"AStopDuringARecallStoresTheChainsValuesInEveryRecord", 53, 3, 210, Mix::All},
    // The master's main output mode set as the last unit left: the chain
    // was let go of while the set waited for the outputs, and the mode
    // answered 0 read as nothing.
    {"AMainOutputModeSetAsTheLastUnitLeavesReadsBack", 42, 2, 258, Mix::OwnSettings},
    // A unit that stayed while a recall ran and another unit arrived: the
    // chain laid out anew gave it its older stored routing over the
    // recall's.
    {"ARecallIsKeptWhenAnotherUnitArrivesBeforeItIsStored", 88, 3, 253, Mix::All},
    // A name set on a unit while the master was away, then the snapshot
    // read: reading it took the unit's mark of changes newer than its
    // record, and the master's arrival gave it its older stored name.
    {"ANameSetBeforeASnapshotIsReadStaysWhenTheMasterArrives", 125, 2, 47, Mix::All},
    {"ANameSetBeforeASnapshotIsReadStaysInAChainOfThree", 113, 3, 39, Mix::All},
    // Names older than the last set, on a unit away and on units there,
    // after units came and went around a snapshot read.
    {"ANameSetBeforeASnapshotIsReadIsKeptByAUnitAway", 239, 3, 297, Mix::All},
    {"NamesSetBeforeASnapshotIsReadOutliveUnitsComingAndGoing", 560, 3, 643, Mix::All},
    {"ANameSetOnTheMasterOutlivesUnitsComingAndGoing", 547, 2, 559, Mix::NoSnapshots},
    // A unit pulled out and plugged in again, its new object placed before
    // the end of the old one was heard: the insert label the old one took
    // and never sent was not in the stored file after the next stop.
    {"ALabelTakenBeforeAUnitsNewObjectIsPlacedIsStored", 361, 2, 75, Mix::All},
    // A routing set, then the chain's snapshot read before the write-behind
    // stored the set: the read counted as the store, and the chain laid out
    // anew as a unit came back gave the unit its older stored source.
    {"ARoutingSetBeforeASnapshotReadStaysWhenTheMasterComes", 535, 2, 211, Mix::All},
    {"ChainOfThree_ARoutingSetBeforeASnapshotReadStays_Seed535", 535, 3, 211, Mix::All},
    {"ARoutingOfASecondPairSetBeforeASnapshotReadStays", 34, 2, 387, Mix::All},
    {"TheMastersRoutingSetBeforeASnapshotReadStays", 428, 2, 337, Mix::All},
    {"ChainOfThree_TheMastersRoutingSetBeforeASnapshotReadStays_Seed428", 428, 3, 341, Mix::All},
    {"ARoutingSetBeforeASnapshotReadStaysWithTheUnitAway", 126, 2, 74, Mix::All},
    // A routing set on the master just as the other unit arrived, shortly
    // after a stop: the chain laid out anew gave the master its older
    // stored source.
    {"AStopRightAfterAnArrivalKeepsEveryRecord", 30, 2, 500, Mix::OwnSettings},
    // A unit placed while another was still on its way in, then units
    // coming and going: a store before it took its record wrote the names
    // it was built with over its stored ones.
    {"AUnitPlacedBeforeItTookItsRecordKeepsItsNames", 3, 3, 710, Mix::NoSnapshots},
    // Two units plugged in together, the second pulled out while it was
    // still on its way in, after the first was placed: the system stayed
    // hidden, and every set on the unit left answered 0 unseen.
    {"AUnitPulledOutOnItsWayInLeavesTheSystemShown", 594, 2, 690, Mix::OwnSettings},
    // A pair linked, then unlinked through its odd channel on a unit whose
    // end was not heard yet: the record owed to it came back with the link
    // off but never gave the unit's odd channel its value, and the next
    // start read the value the unit kept from before the link.
    {"APairUnlinkedOnAUnitLeavingKeepsItsOddChannelsLevel", 2, 3, 170, Mix::OwnSettings},
    // Seeds that first walked links and talkback: a link through the odd
    // channel left the unit its old pan (5); talkback ended with the master
    // away, which went on showing talkback's dim (24); a master put back
    // while talkback was on refused every set (535).
    {"ALinkThroughTheOddChannelReachesTheUnit", 5, 3, 150, Mix::OwnSettings},
    {"TalkbacksEndWithTheMasterAwayShowsTheUsersDim", 24, 3, 160, Mix::All},
    {"AMasterBackWhileTalkbackIsOnTakesSets", 535, 2, 40, Mix::All},
    // A remote button set with both units away read back, but the file
    // held the older one however long the clock ran: the write-behind does
    // not run while the system is hidden.
    {"AChainSettingSetWithEveryUnitAwayIsStoredWithinTheCountdown", 11, 2, 36, Mix::All},
    // The reference level set while a unit was on its way in, which then
    // left again: every unit away, the countdown never ran out.
    {"AChainSettingSetAsAUnitComesAndGoesIsStoredWithinTheCountdown", 9, 2, 57, Mix::NoSnapshots},
    // Talkback turned on 4.7 s after a remote button was set, with two
    // units of three away: talkback's dim started the countdown anew and
    // the button, answered 0, was still not in the file 6 s after its set.
    {"TalkbackJustBeforeTheStoreDoesNotHoldBackAChainSetting", 289, 3, 715, Mix::NoSnapshots},
    // Updates cut short: a unit pulled out in its bootloader and back.
    {"ChainOfTwo_UpdatesCutShort_Seed1", 1, 2, 500, Mix::Updates},
    {"ChainOfThree_UpdatesCutShort_Seed2", 2, 3, 500, Mix::Updates},
    // A chain started with its master in its bootloader (its hidden bit
    // still set from the update) and another unit pulled out while it was
    // probed: with every listed unit away and none pending, the chain was
    // let go of under the master on its way in, which was then placed
    // alone, and the next store dropped the other units' records.
    {"AMasterInItsBootloaderOnItsWayInKeepsTheChainsRecords", 3, 3, 630, Mix::Updates},
    // Talkback turned on while the master was in its bootloader dimmed it
    // there; back with its firmware after the update, the unit reported
    // that dim as the user's main dim.
    {"TalkbackLeavesAMasterInItsBootloaderUndimmed", 19, 2, 390, Mix::Updates},
    // Arrivals walked harder: a stop while a unit put back had not yet
    // answered the reads of a unit arriving stored the labels it was built
    // with over its own.
    {"AStopWhileAUnitTakesItsRecordKeepsItsStoredLabels", 6, 3, 230, Mix::OwnSettings, true},
    // A client forgets a unit away in a chain of three: every unit away
    // was forgotten with it, the one it named or not (10: the middle unit
    // forgotten while the last was away; 2: the last forgotten, the master
    // pulled out 0.2 s later, during the forget's pause).
    {"ChainOfThree_AForgetTakesOnlyTheUnitNamed_Seed10", 10, 3, 150, Mix::All, false, true},
    {"ChainOfThree_AForgetKeepsTheMasterLeavingInItsPause_Seed2", 2, 3, 150, Mix::All, false, true},
    // After a forget left a chain of one stored unit, a remote button set
    // while that unit was on its way in (nothing listed, the unit pending)
    // read back, but the unit left before it was placed and the stop
    // stored the older button.
    {"AChainSettingSetAsTheLastStoredUnitComesAndGoesIsStored", 2, 2, 215, Mix::All, false, true},
    // A name set during a forget's pause, answered as taken, was lost: the
    // one unit left, built anew as a lone unit, took its record from
    // before the pause (20); a stop in the pause stored nothing of it (1).
    {"ALoneUnitBuiltAnewAfterAForgetKeepsANameSetInThePause", 20, 2, 24, Mix::NoSnapshots, false, true},
    {"AStopInAForgetsPauseStoresANameSetInIt", 1, 3, 375, Mix::All, false, true},
    // A unit forgotten while the stored chain's placeholders were being
    // placed (every unit away, one plugged in) had its record written back
    // by its placeholder, made from the list read before the forget.
    {"AUnitForgottenAsTheStoredChainIsPlacedStaysForgotten", 117, 3, 70, Mix::OwnSettings, false, true},
    // A forget answered as taken whose job waited behind another forget's
    // pause was lost at a stop in that pause: the record stayed.
    {"AForgetWaitingBehindAnotherForgetsPauseHoldsAtAStop", 152, 3, 65, Mix::OwnSettings, false, true},
    {"AForgetWaitingBehindAnotherForgetsPauseHoldsAtAStopLater", 178, 3, 87, Mix::OwnSettings, false, true},
    // Arrivals walked harder: a unit put back whose answers to the reads of
    // a unit arriving came late showed the defaults it was built with (its
    // main dim, headphone mute) instead of what its record holds until
    // they came.
    {"AUnitPutBackShowsItsRecordUntilItsLateAnswersCome", 5, 2, 84, Mix::OwnSettings, true},
    {"AUnitPutBackShowsItsRecordUntilItsLateAnswersComeInAChainOfThree", 6, 3, 403, Mix::OwnSettings, true},
    // A remote button set in a forget's pause, the master pulled out in it,
    // read back, but a stop in the pause stored it only into the records of
    // the units there: the master's record, away, kept the older button.
    {"AChainSettingTakenInAForgetsPauseReachesTheRecordsOfUnitsAway", 6, 3, 23, Mix::NoSnapshots, false, true},
    // After a forget left one stored unit: a remote button set while that
    // unit was on its way in was stored with its record as it was, without
    // the button.
    {"AChainSettingTakenAsTheLoneStoredUnitArrivesIsStored", 11, 2, 214, Mix::NoSnapshots, false, true},
    // A unit pulled out in its bootloader during a forget's pause, built
    // again before it left, was placed where it stood before the forget
    // moved the units up: over another unit away, whose record went.
    {"AUnitPlacedAfterAForgetTakesItsOwnPlace", 49, 3, 113, Mix::Updates, false, true},
    // A unit in an update (hidden) when another was forgotten left the
    // lists in the forget's reset, and the store after it dropped its
    // record.
    {"AUnitInAnUpdateWhenAnotherIsForgottenKeepsItsRecord", 9, 3, 8, Mix::Updates, false, true},
    // With the only unit listed there in its bootloader (it gives no chain
    // settings), a remote button set read back but was never stored: the
    // unit's record kept the older one.
    {"AChainSettingTakenWhileTheMasterIsInItsBootloaderIsStored", 10, 2, 335, Mix::Updates, false, true},
    // A unit plugged in during a forget's pause after which every unit was
    // away: the stored chain's placeholders were made one at a time, and a
    // store between two of them dropped the records of those still to come.
    {"AStoreWhileTheStoredChainsPlaceholdersAreMadeKeepsEveryRecord", 19, 3, 191, Mix::All, false, true},
    // A unit pulled out and plugged in again during a forget's pause: its
    // new object, placed once the reset ended, was stored with the names it
    // was built with (the routing laid out anew stores) before it recalled
    // its record, and then recalled those.
    {"AUnitReplacedInAForgetsPauseKeepsItsNames", 91, 3, 29, Mix::OwnSettings, false, true},
    {"ChainOfThree_AUnitReplacedInAForgetsPauseKeepsItsNames_Seed63", 63, 3, 53, Mix::All, false, true},
    {"ChainOfThree_AUnitReplacedInAForgetsPauseKeepsItsNames_Seed59", 59, 3, 251, Mix::NoSnapshots, false, true},
    // A unit on its way in to a chain stored with another unit (both away
    // at the start), that other forgotten before it was placed: counted
    // twice (its placeholder and itself), it was laid out beside its own
    // placeholder and listed away though it was there.
    {"ALoneUnitLeftByAForgetIsListedLive", 2, 3, 176, Mix::All, false, true},
    // The one stored unit left by a forget, back in its bootloader after a
    // start with no unit there: the chain read its defaults, not the ones
    // stored in its record.
    {"ALoneMasterInItsBootloaderShowsTheStoredChainSettings", 43, 2, 73, Mix::Updates, false, true},
    // A unit on its way in when another was forgotten, a third pulled out
    // just after the forget's pause: the unit, placed last, was stored with
    // the names it was built with before it took its record (the routing
    // laid out anew stores the lists), and then recalled those: a name set
    // long before was gone.
    {"AUnitPlacedAfterAForgetsResetTakesItsStoredNames", 38, 3, 223, Mix::NoSnapshots, false, true},
    // The same unit placed, away again after a start: its placeholder
    // shows the names of its record.
    {"AUnitPlacedAfterAForgetsResetKeepsItsStoredNamesWhenAway", 24, 3, 411, Mix::OwnSettings, false, true},
    // A unit back in its bootloader for an update, pulled out while its
    // object was being placed (after another unit's forget), then
    // forgotten: placed anyway as if still there, it was stored as it left
    // once its end was heard, and its record came back.
    {"AUnitPulledOutAsItIsPlacedInItsBootloaderStaysForgotten", 994, 3, 391, Mix::Updates, false, true},
    // A label set during a forget's pause, answered as taken, on a unit
    // whose update then began (hidden, there): the reset took it out of the
    // lists without storing it, and it came back in its bootloader with
    // its record from before the pause.
    {"AUnitHiddenForAnUpdateInAForgetsPauseKeepsALabelSetInIt", 144, 2, 14, Mix::Updates, false, true},
    // Arrivals walked harder: a unit put back while another was still on
    // its way in after a start, that other pulled out before it was placed:
    // the unit put back waited for it to lay the chain out and never took
    // its record, showing the insert label it was built with.
    {"AUnitPlacedWhileAnotherOnItsWayInLeavesTakesItsRecord", 62, 3, 226, Mix::All, true},
    // A linked pair's level taken, the unit replugged (it reports its odd
    // channel's own level, from before the link), then a stop and a unit
    // back owed a snapshot: the record gave the pair the odd channel's
    // level after the even channel's.
    {"ALinkedPairRecalledTakesItsEvenChannelsLevel", 139, 3, 494, Mix::All, true},
    // A snapshot recalled while a unit put back still held its answers to
    // the reads of its arrival: its answers, made before the snapshot
    // reached it, took the snapshot's insert label back on this side (shown
    // and stored) while the unit held the snapshot's; after a stop and a
    // start the unit showed its own, the snapshot's, over the one stored.
    {"ASnapshotRecalledWhileAUnitStillReportsIsGivenToItOnceItHasReported", 1050, 3, 418, Mix::All, true},
    // Two recalls while the master still held its answers: it showed the
    // routing and input names of before them until it had reported, then
    // the snapshot's.
    {"ASnapshotRecalledWhileAUnitStillReportsShowsItsRoutingAndNamesAtOnce", 1323, 2, 622, Mix::All, true},
    // Talkback on while the master was away, the master back and away
    // again, a stop: the master, owed its record (it holds talkback's dim),
    // pulled out just after it reported, showed the dim it reported as its
    // own main dim while away, not its record's.
    {"AMasterLeavingBeforeItIsGivenItsOwedRecordShowsTheRecord", 140, 2, 660, Mix::NoSnapshots, true},
    // Talkback on while the master was away; the master put back (talkback
    // dimmed it) and pulled out before it reported, then a stop: talkback's
    // end could not reach it, but the stop stored the record kept for a
    // unit still to report without the mark that it is owed its record.
    // Back after later starts, it reported talkback's dim as the user's.
    {"AMasterLeavingBeforeItReportsIsOwedTalkbacksEnd", 1072, 2, 300, Mix::Updates, true},
};

INSTANTIATE_TEST_SUITE_P(Seeds, StoredSettingsModel, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ModelCase>& info) { return std::string(info.param.name); });

// A seed of a fault not yet mended goes into a table of its own,
// instantiated as DISABLED_Open (it runs with
// --gtest_also_run_disabled_tests), and joins the cases above with the
// change that mends it.

// A seed from the environment, to replay one.
TEST(StoredSettingsModelFromEnvironment, ReplaysTheSeedGiven) {
  const char* seed = std::getenv("STORED_MODEL_SEED");
  if (seed == nullptr || *seed == '\0') GTEST_SKIP() << "STORED_MODEL_SEED is not set";
  const char* units = std::getenv("STORED_MODEL_UNITS");
  const char* steps = std::getenv("STORED_MODEL_STEPS");
  const char* mix = std::getenv("STORED_MODEL_MIX");
  const char* arrivals = std::getenv("STORED_MODEL_ARRIVALS");
  // Forgets are walked with STORED_MODEL_FORGETS=1.
  const char* forgets = std::getenv("STORED_MODEL_FORGETS");
  struct Replay : StoredSettingsModel {
    void TestBody() override {}
    void go(const ModelCase& c) {
      SetUp();
      runModel(c);
      TearDown();
    }
  } replay;
  replay.go({"replay", static_cast<unsigned>(std::strtoul(seed, nullptr, 10)),
             units != nullptr ? std::atoi(units) : 2, steps != nullptr ? std::atoi(steps) : 400,
             mix == nullptr                       ? Mix::All
             : std::string(mix) == "own"          ? Mix::OwnSettings
             : std::string(mix) == "nosnapshots"  ? Mix::NoSnapshots
             : std::string(mix) == "updates"      ? Mix::Updates
                                                  : Mix::All,
             arrivals != nullptr && *arrivals != '\0' && *arrivals != '0',
             forgets != nullptr && std::string(forgets) == "1"});
}

}  // namespace
