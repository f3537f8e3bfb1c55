// A snapshot recall through the system device ('AESs' set) with two units.
// Each unit's outputs are muted and settle for half a second before its
// values are applied; the settling holds no lock, so the other clients'
// calls are answered meanwhile. What they do during the settling, a second
// recall, a snapshot taken and a store of the settings are ordered soundly.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "PropertiesRig.h"
#include "../support/ClockWorker.h"

using namespace proptest;

namespace snapshotrecall {

constexpr std::uint64_t kMs = 1'000'000ull;
constexpr UInt32 kFirstUnit = 0x01000000;
constexpr UInt32 kSecondUnit = 0x02000000;
constexpr UInt32 kHeadphone = 2;  // the element of the headphone output
// How long a call that the recall would hold up may take in real time.
constexpr auto kPatience = std::chrono::seconds(20);

AudioObjectPropertyAddress OnUnit(const char (&selector)[5], UInt32 element, UInt32 unit) {
  return {FourCC(selector), kGlobal, unit | element};
}

// The system's snapshot as a client takes it (released by the caller).
CFPropertyListRef TakeSnapshot(Quorinth2AudioSystem* s) {
  CFPropertyListRef envelope = nullptr;
  if (GetCustom(s, Addr("AESs"), &envelope) != 0 || envelope == nullptr) return nullptr;
  CFPropertyListRef snapshot = createDictionaryFromCFPropertyList(&envelope);
  CFRelease(envelope);
  return snapshot;
}

// The headphone level each unit of a snapshot holds.
std::vector<SInt32> HeadphoneLevels(CFPropertyListRef snapshot) {
  std::vector<SInt32> levels;
  auto entries = static_cast<CFArrayRef>(
      CFDictionaryGetValue(static_cast<CFDictionaryRef>(snapshot), CFSTR("Devices Persistent Properties")));
  for (CFIndex i = 0; entries != nullptr && i < CFArrayGetCount(entries); ++i) {
    auto unit = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(entries, i));
    SInt32 level = -1;
    if (auto value = static_cast<CFNumberRef>(CFDictionaryGetValue(unit, CFSTR("Headphone Attenuation"))))
      CFNumberGetValue(value, kCFNumberSInt32Type, &level);
    levels.push_back(level);
  }
  return levels;
}

// A copy of a snapshot with every unit's entry changed by `change`.
CFDictionaryRef EveryUnit(CFPropertyListRef snapshot, const std::function<void(CFMutableDictionaryRef)>& change) {
  CFMutableDictionaryRef copy =
      CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, static_cast<CFDictionaryRef>(snapshot));
  auto entries = static_cast<CFArrayRef>(CFDictionaryGetValue(copy, CFSTR("Devices Persistent Properties")));
  CFMutableArrayRef changed = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  for (CFIndex i = 0; i < CFArrayGetCount(entries); ++i) {
    CFMutableDictionaryRef unit = CFDictionaryCreateMutableCopy(
        kCFAllocatorDefault, 0, static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(entries, i)));
    change(unit);
    CFArrayAppendValue(changed, unit);
    CFRelease(unit);
  }
  CFDictionarySetValue(copy, CFSTR("Devices Persistent Properties"), changed);
  CFRelease(changed);
  return copy;
}

// A call made on a thread of its own; it may have to wait for the recall.
class Call {
 public:
  explicit Call(std::function<void()> call) : thread_([this, call = std::move(call)] {
    call();
    done_ = true;
  }) {}
  // A call still held up by a recall gets through once the clock moves on.
  ~Call() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done_ && std::chrono::steady_clock::now() < end) dispatch::AdvanceClock(10 * kMs, 10 * kMs);
    join();
  }
  // Whether it was answered within the patience (real time), the server's
  // clock standing still.
  bool answered() {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (!done_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done_;
  }
  bool done() const { return done_; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class SnapshotRecall : public ::testing::Test {
 protected:
  void SetUp() override {
    a = rig.addUnit(1, 1);
    b = rig.addUnit(1, 1, 1, true);
    for (TestUnit* unit : {a, b}) {
      unit->_setOutputAttenuation(Kesto2TAudioDevice::kMonitorHeadphone, 30, 0, _eChangeContext::AppSet);
      unit->_setOutputMute(Kesto2TAudioDevice::kMonitorHeadphone, false, 0, _eChangeContext::AppSet);
    }
    snapshot = TakeSnapshot(rig.system);
    ASSERT_NE(snapshot, nullptr);
    // The units move on from the snapshot.
    for (TestUnit* unit : {a, b})
      unit->_setOutputAttenuation(Kesto2TAudioDevice::kMonitorHeadphone, 10, 0, _eChangeContext::AppSet);
    for (size_t i = 0; i < 2; ++i) rig.simulated(i).clearRecords();
  }
  void TearDown() override {
    finish();
    if (snapshot != nullptr) CFRelease(snapshot);
  }

  // A client recalls `recalled` on a thread of its own: started, it waits
  // on the clock while the first unit's outputs settle.
  void recall(CFPropertyListRef recalled) {
    const std::size_t waiters = dispatch::ClockWaiterCount();
    CFRetain(recalled);
    recalls.push_back(std::make_unique<Call>([this, recalled] {
      EXPECT_EQ(SetCustom(rig.system, Addr("AESs"), XMLEnvelope(recalled), 77), 0);
      CFRelease(recalled);
    }));
    ASSERT_TRUE(clockworker::WaitForSleeper(doneFlag(), waiters, std::chrono::milliseconds(60000)));
  }
  // Moves the clock on until every recall has ended; the clock time it
  // took.
  std::uint64_t finish() {
    const std::uint64_t from = dispatch::HostTimeNanos();
    const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!allDone() && std::chrono::steady_clock::now() < patience) dispatch::AdvanceClock(10 * kMs, 10 * kMs);
    for (auto& r : recalls) r->join();
    return dispatch::HostTimeNanos() - from;
  }
  bool allDone() const {
    for (const auto& r : recalls)
      if (!r->done()) return false;
    return true;
  }
  // No recall can be done while it sleeps (a flag for WaitForSleeper).
  const std::atomic<bool>& doneFlag() const {
    static const std::atomic<bool> never{false};
    return never;
  }

  // The mutes a unit was sent: (output, on).
  std::vector<std::pair<int, int>> mutes(size_t unit) {
    std::vector<std::pair<int, int>> out;
    for (const auto& p : rig.sent(unit, Prop::OutputMute)) out.emplace_back(p.index1(), p.data().at(0));
    return out;
  }

  Rig rig;
  TestUnit* a = nullptr;
  TestUnit* b = nullptr;
  CFPropertyListRef snapshot = nullptr;
  std::vector<std::unique_ptr<Call>> recalls;
};

// While the first unit's outputs settle, with the clock standing still,
// another client reads Auto Launch and a unit's level and sets the second
// unit's level: each call is answered at once. The recall then goes on in
// its order, unit after unit, each settling for half a second, and the
// snapshot's values win over the set made before they were applied.
TEST_F(SnapshotRecall, OtherClientsAreAnsweredWhileAUnitsOutputsSettle) {
  recall(snapshot);
  EXPECT_EQ(mutes(0), (std::vector<std::pair<int, int>>{{0, 1}, {1, 1}})) << "the first unit's outputs are muted";
  EXPECT_TRUE(mutes(1).empty()) << "the second unit waits its turn";

  Call autoLaunch([&] { EXPECT_EQ(GetU32(rig.system, Addr("AEac")), 0u); });
  EXPECT_TRUE(autoLaunch.answered()) << "a get of Auto Launch waited for the recall";
  Call level([&] { EXPECT_EQ(GetU32(rig.system, OnUnit("AEl3", kHeadphone, kFirstUnit)), 10u); });
  EXPECT_TRUE(level.answered()) << "a get of the first unit's level waited for the recall";
  Call set([&] { EXPECT_EQ(SetCustom(rig.system, OnUnit("AEl3", kHeadphone, kSecondUnit), U32Envelope(20)), 0); });
  EXPECT_TRUE(set.answered()) << "a set of the second unit's level waited for the recall";
  EXPECT_EQ(b->getOutputAttenuation(Kesto2TAudioDevice::kMonitorHeadphone), 20u);

  const std::uint64_t took = finish();
  EXPECT_GE(took, 1000 * kMs) << "each unit's outputs settle for half a second, one unit after the other";
  for (TestUnit* unit : {a, b})
    EXPECT_EQ(unit->getOutputAttenuation(Kesto2TAudioDevice::kMonitorHeadphone), 30u) << "the snapshot's level";
  for (size_t unit = 0; unit < 2; ++unit)
    EXPECT_EQ(mutes(unit), (std::vector<std::pair<int, int>>{{0, 1}, {1, 1}, {0, 0}, {1, 1}})) << "unit " << unit;
  EXPECT_FALSE(rig.system->isSnapshotDirty());
}

// A client's mute while the outputs settle is kept, answered and told, but
// the unit's outputs stay muted until the recall's last step sends the
// mutes: the snapshot's where it holds them, else the kept one.
TEST_F(SnapshotRecall, AMuteSetWhileTheOutputsSettleLeavesThemMutedUntilTheLastStep) {
  for (const bool snapshotHoldsTheMute : {true, false}) {
    SCOPED_TRACE(snapshotHoldsTheMute ? "the snapshot holds the headphone mute" : "the snapshot holds none");
    CFDictionaryRef recalled = EveryUnit(snapshot, [&](CFMutableDictionaryRef unit) {
      if (!snapshotHoldsTheMute) CFDictionaryRemoveValue(unit, CFSTR("Headphone Mute"));
    });
    a->_setOutputMute(Kesto2TAudioDevice::kMonitorHeadphone, true, 0, _eChangeContext::AppSet);
    rig.simulated(0).clearRecords();
    recall(recalled);
    CFRelease(recalled);
    Call unmute([&] { EXPECT_EQ(SetCustom(rig.system, OnUnit("AEm1", kHeadphone, kFirstUnit), U32Envelope(0)), 0); });
    ASSERT_TRUE(unmute.answered());
    EXPECT_FALSE(a->getOutputMute(Kesto2TAudioDevice::kMonitorHeadphone)) << "the client's mute is kept";
    EXPECT_EQ(mutes(0), (std::vector<std::pair<int, int>>{{0, 1}, {1, 1}})) << "nothing unmuted the unit";
    finish();
    recalls.clear();
    // The snapshot's headphone mute (off), or the kept one (off, the
    // client's), reaches the unit once, last.
    EXPECT_EQ(mutes(0), (std::vector<std::pair<int, int>>{{0, 1}, {1, 1}, {0, 0}, {1, 1}}));
    EXPECT_FALSE(a->getOutputMute(Kesto2TAudioDevice::kMonitorHeadphone));
  }
}

// A second recall that comes while the first one's outputs settle waits
// until the first has applied its values and sent its mutes: the outputs
// are muted again for the second, and its values are the ones that stay.
TEST_F(SnapshotRecall, ASecondRecallWaitsUntilTheFirstHasEnded) {
  CFDictionaryRef twenty = EveryUnit(snapshot, [](CFMutableDictionaryRef unit) {
    const SInt32 twenty = 20;
    CFNumberRef level = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &twenty);
    CFDictionarySetValue(unit, CFSTR("Headphone Attenuation"), level);
    CFRelease(level);
  });
  recall(snapshot);
  recalls.push_back(std::make_unique<Call>([this, twenty] {
    EXPECT_EQ(SetCustom(rig.system, Addr("AESs"), XMLEnvelope(twenty), 78), 0);
  }));
  // Time for the second client's call to come in; the clock stands still,
  // so the first recall is still settling.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(mutes(0), (std::vector<std::pair<int, int>>{{0, 1}, {1, 1}})) << "muted once, for the first recall";
  finish();
  CFRelease(twenty);
  const std::vector<std::pair<int, int>> twice = {{0, 1}, {1, 1}, {0, 0}, {1, 1}, {0, 1}, {1, 1}, {0, 0}, {1, 1}};
  for (size_t unit = 0; unit < 2; ++unit) EXPECT_EQ(mutes(unit), twice) << "unit " << unit;
  for (TestUnit* unit : {a, b})
    EXPECT_EQ(unit->getOutputAttenuation(Kesto2TAudioDevice::kMonitorHeadphone), 20u) << "the second recall's level";
}

// A snapshot a client takes while a recall is under way waits for its end:
// it never holds the first unit recalled and the second not yet.
TEST_F(SnapshotRecall, ASnapshotTakenDuringARecallHoldsEveryUnitRecalled) {
  recall(snapshot);
  CFPropertyListRef taken = nullptr;
  Call take([&] { taken = TakeSnapshot(rig.system); });
  finish();
  take.join();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(HeadphoneLevels(taken), (std::vector<SInt32>{30, 30}));
  CFRelease(taken);
}

// A store of the units' settings while a unit waits (the write-behind's
// countdown ran out) holds the first unit recalled and not the second:
// the recall has them stored again once it is done. A recall is a change
// like a set: without a store meanwhile it starts the countdown as well.
TEST_F(SnapshotRecall, SettingsStoredDuringARecallAreStoredAgainAfterIt) {
  rig.system->storeAllSettings();  // the changes of the set-up are stored
  ASSERT_EQ(rig.system->storageCountdown(), 0);
  recall(snapshot);
  finish();
  recalls.clear();
  EXPECT_GT(rig.system->storageCountdown(), 0) << "the recalled settings wait for their store";
  rig.system->storeAllSettings();

  recall(snapshot);
  Call store([&] { rig.system->storeAllSettings(); });
  ASSERT_TRUE(store.answered());
  EXPECT_EQ(rig.system->storageCountdown(), 0);
  finish();
  EXPECT_GT(rig.system->storageCountdown(), 0) << "the recalled settings wait for their store";
}

// A unit pulled out while its outputs settle stays listed, offline, and
// is away when the snapshot is applied: as any unit that is away, it keeps
// its entry of the snapshot for when it is back and shows it meanwhile;
// nothing more reaches the unit that is gone, and the other unit is
// recalled as ever.
TEST_F(SnapshotRecall, AUnitPulledOutWhileItsOutputsSettleKeepsTheSnapshotForItsReturn) {
  ASSERT_NE(a->getOutputAttenuation(Kesto2TAudioDevice::kMonitorHeadphone), 30u);
  recall(snapshot);
  rig.simulated(0).unplug();
  rig.system->setDisconnected(a);
  finish();
  EXPECT_TRUE(a->isDisconnected());
  EXPECT_EQ(a->getOutputAttenuation(Kesto2TAudioDevice::kMonitorHeadphone), 30u);
  cf::CFPtr<CFDictionaryRef> kept(a->storeCreate());
  SInt32 level = -1;
  if (auto value = static_cast<CFNumberRef>(CFDictionaryGetValue(kept.get(), CFSTR("Headphone Attenuation"))))
    CFNumberGetValue(value, kCFNumberSInt32Type, &level);
  EXPECT_EQ(level, 30) << "what it keeps for its return";
  EXPECT_EQ(mutes(0), (std::vector<std::pair<int, int>>{{0, 1}, {1, 1}})) << "only what it got before it left";
  EXPECT_EQ(b->getOutputAttenuation(Kesto2TAudioDevice::kMonitorHeadphone), 30u);
  EXPECT_EQ(mutes(1), (std::vector<std::pair<int, int>>{{0, 1}, {1, 1}, {0, 0}, {1, 1}}));
}

}  // namespace snapshotrecall
