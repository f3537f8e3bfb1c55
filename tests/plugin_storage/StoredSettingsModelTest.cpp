// A seeded model of a chain's stored settings. The real plug-in object runs
// over the host's storage (in memory) and a chain of simulated units, on
// the manual clock, through thousands of steps drawn from a seed: clients'
// sets of a unit's own settings and of the chain's settings (taken and
// refused), units pulled out and plugged in again, snapshots saved and
// recalled, the clock moved on by random amounts, and stops and starts of
// the plug-in at any moment. The model keeps, for every unit, the last value
// a client was told took (or what a later recall gave it) and the chain's
// newest values, and the rules are checked after every step:
//  - after every stop the stored file holds a record for every unit of the
//    chain, and every record holds the model's values: the unit's own and
//    the chain's newest;
//  - once the chain has settled, every unit (there or away) shows the
//    model's values: a unit that came back reads what it was stored with,
//    a unit that is away carries the chain's current values and its own
//    keys untouched;
//  - a set answered with an error changes nothing.
// A failure names the seed, the step and the rule; STORED_MODEL_SEED (with
// STORED_MODEL_UNITS and STORED_MODEL_STEPS) replays a seed.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../support/Envelopes.h"
#include "FakeHost.h"
#include "Kesto2TAudioDevice.h"
#include "MainLoopThread.h"
#include "Quorinth2AudioSystem.h"
#include "ZelnarPropertySelectors.h"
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

const auto* const kMainLoop = ::testing::AddGlobalTestEnvironment(new MainLoopThread);

// One value of a stored record: a key, and its index in the key's array.
struct Key {
  std::string name;
  int index;  // -1: the key holds one value
  bool chain;
  std::string label() const { return index < 0 ? name : name + "[" + std::to_string(index) + "]"; }
};

constexpr int kInserts = 8;
constexpr int kButtons = 9;

const std::vector<Key>& Keys() {
  static const std::vector<Key> keys = [] {
    std::vector<Key> k{{"Headphone Attenuation", -1, false}, {"Remote Reference Level", -1, true}};
    for (int i = 0; i < kInserts; ++i) k.push_back({"Insert Labels", i, false});
    for (int b = 0; b < kButtons; ++b) k.push_back({"Remote Button Assignment", b, true});
    return k;
  }();
  return keys;
}

std::string Describe(CFTypeRef value) {
  if (value == nullptr) return "<none>";
  if (CFGetTypeID(value) == CFStringGetTypeID()) return "'" + cf::ToStdString(static_cast<CFStringRef>(value)) + "'";
  SInt32 number = 0;
  if (CFGetTypeID(value) == CFNumberGetTypeID() &&
      CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &number))
    return std::to_string(number);
  return "<other>";
}

std::string ValueOf(CFDictionaryRef record, const Key& key) {
  if (record == nullptr) return "<no record>";
  CFTypeRef value = CFDictionaryGetValue(record, cf::CFPtr<CFStringRef>(cf::CreateString(key.name.c_str())).get());
  if (key.index >= 0) {
    if (value == nullptr || CFGetTypeID(value) != CFArrayGetTypeID() ||
        CFArrayGetCount(static_cast<CFArrayRef>(value)) <= key.index)
      return "<none>";
    value = CFArrayGetValueAtIndex(static_cast<CFArrayRef>(value), key.index);
  }
  return Describe(value);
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
// change).
enum class Mix { All, NoSnapshots, OwnSettings };

struct ModelCase {
  const char* name;
  unsigned seed;
  int units;
  int steps;
  Mix mix = Mix::All;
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
  }
  // The listed unit of the model's unit `p`, from `list`, or null.
  ZelnarAudioDevice* listed(const UnitList& list, size_t p) {
    for (ZelnarAudioDevice* u : list) {
      if (u != nullptr && u->getDeviceUID() != nullptr && cf::ToStdString(u->getDeviceUID()) == uids_[p]) return u;
    }
    return nullptr;
  }
  OSStatus setOnSystem(AudioObjectPropertySelector selector, UInt32 element, CFPropertyListRef envelope) {
    const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, element};
    const OSStatus status = system()->setPropertyData(system()->getAudioObjectID(), 0, &address, 0, nullptr,
                                                      sizeof envelope, &envelope);
    CFRelease(envelope);
    return status;
  }

  // --- steps
  void stepClientSet();
  void stepToggle();
  void stepSave();
  void stepRecall();
  bool stepStop();
  void finishRecall();
  bool takeRecallResult();

  // --- rules
  // Whether the plug-in lists the chain as the units are plugged; fails the
  // run when it has not settled by the limit.
  bool settled(bool* ok);
  bool checkRecord(CFDictionaryRef record, size_t p, const char* rule);
  bool checkShown();
  bool checkStoredFile(const std::map<std::string, CFPropertyListRef>& file);
  bool fail(const std::string& rule, const std::string& what, int unit = -1);

  FakeHost host_;
  ZelnarTBTAudioPlugIn* plugIn_ = nullptr;
  std::vector<std::unique_ptr<sim::SimulatedUnit>> sims_;
  std::vector<std::string> uids_;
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
};

bool StoredSettingsModel::fail(const std::string& rule, const std::string& what, int unit) {
  std::ostringstream out;
  out << "seed " << seed_ << ", step " << step_ << ": rule \"" << rule << "\" broke: " << what
      << "\n  (replay: STORED_MODEL_SEED=" << seed_ << " STORED_MODEL_UNITS=" << sims_.size()
      << " STORED_MODEL_STEPS=" << steps_
      << (mix_ == Mix::OwnSettings ? " STORED_MODEL_MIX=own" : mix_ == Mix::NoSnapshots ? " STORED_MODEL_MIX=nosnapshots" : "")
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

bool StoredSettingsModel::checkRecord(CFDictionaryRef record, size_t p, const char* rule) {
  std::string wrong;
  for (const Key& key : Keys()) {
    Accepted& accepted = key.chain ? chainValues_[key.label()] : unitValues_[p][key.label()];
    const std::string value = ValueOf(record, key);
    if (!accepted.empty() && accepted.count(value) == 0) {
      wrong += "\n    " + key.label() + " is " + value + ", the model has " + Show(accepted);
    }
  }
  if (!wrong.empty()) return fail(rule, "unit " + uids_[p] + ":" + wrong, static_cast<int>(p));
  // What the record shows decides what a cut-short recall left.
  for (const Key& key : Keys()) {
    Accepted& accepted = key.chain ? chainValues_[key.label()] : unitValues_[p][key.label()];
    if (accepted.size() > 1) accepted = {ValueOf(record, key)};
  }
  return true;
}

bool StoredSettingsModel::settled(bool* ok) {
  *ok = true;
  if (recall_.pending) return false;
  const std::uint64_t since = nowMs() - lastChangeMs_;
  if (since < settleMs_) return false;
  bool anyPlugged = false;
  for (auto& s : sims_) anyPlugged = anyPlugged || s->isPlugged();
  if (!anyPlugged) return false;
  std::string why;
  const UnitList list = system()->units();
  if (!system()->isShown()) why = "the system is not shown";
  if (why.empty() && !system()->pendingUnits().empty()) why = "units are still being built";
  for (size_t p = 0; p < sims_.size() && why.empty(); ++p) {
    ZelnarAudioDevice* u = listed(list, p);
    if (u == nullptr) {
      why = "unit " + uids_[p] + " is not listed";
    } else if (u->isDisconnected() == sims_[p]->isPlugged()) {
      why = "unit " + uids_[p] + (sims_[p]->isPlugged() ? " is plugged in but listed away" : " is listed live but away");
    }
  }
  if (why.empty()) return true;
  if (since >= kSettleLimitMs) {
    *ok = fail("every unit of the chain is listed, live or away as it is",
               why + " " + std::to_string(since / 1000) + " s after the last change");
  }
  return false;
}

bool StoredSettingsModel::checkShown() {
  const UnitList list = system()->units();
  for (size_t p = 0; p < sims_.size(); ++p) {
    ZelnarAudioDevice* u = listed(list, p);
    cf::CFPtr<CFDictionaryRef> record(u != nullptr ? u->storeCreate() : nullptr);
    if (!checkRecord(record.get(), p,
                     sims_[p]->isPlugged() ? "a unit that is there shows the last values it took"
                                           : "a unit that is away keeps its values and carries the chain's newest"))
      return false;
  }
  return true;
}

bool StoredSettingsModel::checkStoredFile(const std::map<std::string, CFPropertyListRef>& file) {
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
    if (record == nullptr)
      return fail("no unit's record is ever dropped", "the stored file holds no record of " + uids_[p],
                  static_cast<int>(p));
    if (!checkRecord(record, p, "after a stop the stored file holds every value a client was told took")) return false;
  }
  return true;
}

void StoredSettingsModel::stepClientSet() {
  std::uniform_int_distribution<int> percent(0, 99);
  const bool bad = percent(random_) < 15;
  std::ostringstream what;
  OSStatus status = 0;
  // Clients reach the system device while it is published.
  if (!system()->isShown()) {
    return;
  }
  Values* target = nullptr;
  int unitIndex = -1;
  std::string label, value;
  const int kind = mix_ != Mix::OwnSettings ? percent(random_) : std::uniform_int_distribution<int>(0, 54)(random_);
  if (kind < 55) {
    // A unit's own setting, on one of the chain's units as the plug-in
    // lists it (there or away).
    const size_t p = std::uniform_int_distribution<size_t>(0, sims_.size() - 1)(random_);
    const UnitList list = system()->units();
    ZelnarAudioDevice* u = listed(list, p);
    if (u == nullptr) {
      return;
    }
    const UInt32 id = u->getAudioObjectID();
    target = &unitValues_[p];
    unitIndex = static_cast<int>(p);
    if (kind < 30) {
      const UInt32 level = bad ? std::uniform_int_distribution<UInt32>(65, 200)(random_)
                               : std::uniform_int_distribution<UInt32>(0, 64)(random_);
      label = "Headphone Attenuation";
      value = std::to_string(level);
      status = setOnSystem(kZelnarCustomProperty_OutputLevel, id | 2u, envelopes::U32Envelope(level));
    } else {
      const int insert = std::uniform_int_distribution<int>(0, kInserts - 1)(random_);
      const std::string text =
          bad ? "Bad\x01" + std::to_string(step_) : "In" + std::to_string(std::uniform_int_distribution<int>(0, 999)(random_));
      label = "Insert Labels[" + std::to_string(insert) + "]";
      value = "'" + text + "'";
      status = setOnSystem(kZelnarCustomProperty_InsertNameForID, id | static_cast<UInt32>(insert),
                           envelopes::StringEnvelope(text.c_str()));
    }
    what << uids_[p] << (sims_[p]->isPlugged() ? "" : " (pulled out)") << " ";
  } else {
    // The chain's settings, on the system device.
    target = &chainValues_;
    if (kind < 80) {
      const int button = bad ? std::uniform_int_distribution<int>(kButtons, kButtons + 6)(random_)
                             : std::uniform_int_distribution<int>(0, kButtons - 1)(random_);
      const UInt32 function = std::uniform_int_distribution<UInt32>(0, 12)(random_);
      label = "Remote Button Assignment[" + std::to_string(button) + "]";
      value = std::to_string(function);
      status = setOnSystem(kZelnarCustomProperty_RemoteButtonAssignment, static_cast<UInt32>(button),
                           envelopes::U32Envelope(function));
    } else {
      const UInt32 level = std::uniform_int_distribution<UInt32>(0, 3)(random_);
      label = "Remote Reference Level";
      value = std::to_string(level);
      status = setOnSystem(kZelnarCustomProperty_MiscDeviceSettings, 13, envelopes::U32Envelope(level));
    }
    what << "the chain's ";
  }
  what << label << " = " << value << ": status " << status;
  note("set " + what.str(), unitIndex);
  if (status == 0) (*target)[label] = {value};
}

void StoredSettingsModel::stepToggle() {
  const size_t p = std::uniform_int_distribution<size_t>(0, sims_.size() - 1)(random_);
  const bool plugIn = !sims_[p]->isPlugged();
  if (plugIn) {
    sims_[p]->plug();
  } else {
    sims_[p]->unplug();
  }
  if (recall_.pending) recall_.uncertain[p] = true;
  lastChangeMs_ = nowMs();
  settleMs_ = kSettleMs;
  note("unit " + uids_[p] + (plugIn ? " plugged in" : " pulled out"), static_cast<int>(p));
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
bool StoredSettingsModel::stepStop() {
  note("stop", kEveryUnit);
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
  finishRecall();
  run(3000);
  delete plugIn_;
  plugIn_ = nullptr;
  run(3000);
  const bool stored = checkStoredFile(file);
  host_.replaceAll(std::move(file));
  if (!stored) return false;
  for (size_t p = 0; p < sims_.size(); ++p) {
    if (plugged[p]) sims_[p]->plug();
  }
  startPlugIn();
  note("start", kEveryUnit);
  return true;
}

void StoredSettingsModel::runModel(const ModelCase& c) {
  seed_ = c.seed;
  steps_ = c.steps;
  mix_ = c.mix;
  random_.seed(c.seed);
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
  }
  unitValues_.assign(sims_.size(), {});
  startPlugIn();
  bool ok = true;
  while (!settled(&ok) && ok) run(500);
  ASSERT_TRUE(ok) << "the chain is not listed at the first start";

  std::uniform_int_distribution<int> percent(0, 99);
  for (step_ = 1; step_ <= c.steps && !broken_; ++step_) {
    takeRecallResult();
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
    } else if (op < 84 && mix_ == Mix::All) {
      bool settledOk = true;
      if (!recall_.pending && settled(&settledOk)) stepSave();
    } else if (op < 90 && mix_ == Mix::All) {
      if (!recall_.pending && snapshot_ && system()->units().size() == sims_.size()) stepRecall();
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
    } else if (!settledOk) {
      break;
    }
  }
  if (!broken_) {
    // The last stop: everything a client was told took is in the file.
    step_ = c.steps + 1;
    stepStop();
  }
}

TEST_P(StoredSettingsModel, EveryValueAClientWasToldTookIsShownAndStored) {
  const ModelCase& c = GetParam();
  // A short case ends at the step that showed its fault; a long one runs
  // fewer steps under a sanitizer.
  runModel({c.name, c.seed, c.units, c.steps <= 150 ? c.steps : std::max(1, c.steps / kStepDivisor), c.mix});
}

// Runs of every kind of step, and seeds that found a fault, by name.
const ModelCase kCases[] = {
    {"ChainOfTwo_Everything_Seed3", 3, 2, 500, Mix::All},
    {"ChainOfThree_Everything_Seed1", 1, 3, 500, Mix::All},
    {"ChainOfTwo_AllButSnapshots_Seed1", 1, 2, 500, Mix::NoSnapshots},
    {"ChainOfThree_AllButSnapshots_Seed2", 2, 3, 500, Mix::NoSnapshots},
    // A label set on the last unit there, which leaves before the
    // write-behind; the other unit comes back and the server stops at once.
    {"AStopRightAfterAnArrivalStoresWhatWasOwed", 3, 2, 30, Mix::OwnSettings},
    // A unit plugged in and the server stopped at once: its record stays.
    {"AStopRightAfterAnArrivalKeepsEveryRecord", 30, 2, 500, Mix::OwnSettings},
    // A label set just after the unit was pulled out, answered as taken.
    {"ASetTakenAsAUnitLeavesComesBackWithIt", 21, 2, 100, Mix::OwnSettings},
    // Two units pulled out while the plug-in starts.
    {"UnitsLeavingDuringAStartKeepTheirRecords", 5, 3, 300, Mix::OwnSettings},
    // A unit pulled out and plugged in again before the plug-in heard of
    // either; a level set in between is answered as taken. Whether the level
    // is lost depends on which of the plug-in's threads hears of the unit
    // first: it shows in about half of the runs.
    {"ASetBetweenAPullAndAReplugComesBackWithIt", 19, 3, 220, Mix::NoSnapshots},
    // A snapshot recalled while no unit of the chain is live.
    {"ARecallWhileNoUnitIsLiveKeepsTheChainsValues", 2, 2, 340, Mix::All},
    // Every unit leaves during a recall; then one comes and goes.
    {"ARecallWithEveryUnitAwayKeepsEveryRecord", 10, 2, 370, Mix::All},
    // A recall whose live unit leaves during its wait, while the others
    // are away: they keep the snapshot's values, also after a stop.
    {"AUnitLeavingDuringARecallLeavesTheOthersTheirEntries", 14, 2, 250, Mix::All},
    {"AllUnitsAwayAfterARecallStoreTheirEntries", 24, 3, 460, Mix::All},
};

INSTANTIATE_TEST_SUITE_P(Seeds, StoredSettingsModel, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ModelCase>& info) { return std::string(info.param.name); });

// A seed from the environment, to replay one.
TEST(StoredSettingsModelFromEnvironment, ReplaysTheSeedGiven) {
  const char* seed = std::getenv("STORED_MODEL_SEED");
  if (seed == nullptr || *seed == '\0') GTEST_SKIP() << "STORED_MODEL_SEED is not set";
  const char* units = std::getenv("STORED_MODEL_UNITS");
  const char* steps = std::getenv("STORED_MODEL_STEPS");
  const char* mix = std::getenv("STORED_MODEL_MIX");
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
                                                  : Mix::All});
}

}  // namespace
