// A unit leaves the audio system while a client's property call is still
// inside it: the call finishes on a live object, and the unit goes when the
// last call has left it. The removal never waits for the call.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>

#include "Kesto2TAudioDevice.h"
#include "Quorinth2AudioSystem.h"
#include "RecordingDelegate.h"
#include "dispatch/Clock.h"

namespace {

constexpr AudioObjectID kUnitID = 0x01000000;

// Holds the calls that reach it until it is opened.
class Gate {
 public:
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++inside_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void waitForCalls(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return inside_ >= n; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  bool open_ = false;
};

// An offline unit whose property calls wait at the gate, then do their
// work on the object.
class GatedUnit : public Kesto2TAudioDevice {
 public:
  GatedUnit(ZelnarPlugInDelegate* delegate, Gate* gate, std::atomic<bool>* destroyed)
      : Kesto2TAudioDevice(delegate, UnitRoleDescription{0, 1, 1, 0, 1}, nullptr, nullptr),
        gate_(gate),
        destroyed_(destroyed) {}
  ~GatedUnit() override { *destroyed_ = true; }

  UInt32 getPropertyDataSize(AudioObjectID objectID, pid_t pid, const AudioObjectPropertyAddress* address,
                             UInt32 qualifierSize, const void* qualifier) override {
    gate_->pass();
    ++calls_;
    return Kesto2TAudioDevice::getPropertyDataSize(objectID, pid, address, qualifierSize, qualifier);
  }
  OSStatus getPropertyData(AudioObjectID objectID, pid_t pid, const AudioObjectPropertyAddress* address,
                           UInt32 qualifierSize, const void* qualifier, UInt32 dataSize, UInt32* outSize,
                           void* outData) override {
    gate_->pass();
    ++calls_;
    return Kesto2TAudioDevice::getPropertyData(objectID, pid, address, qualifierSize, qualifier, dataSize, outSize,
                                               outData);
  }
  OSStatus setPropertyData(AudioObjectID objectID, pid_t pid, const AudioObjectPropertyAddress* address,
                           UInt32 qualifierSize, const void* qualifier, UInt32 dataSize, const void* data) override {
    gate_->pass();
    ++calls_;
    return Kesto2TAudioDevice::setPropertyData(objectID, pid, address, qualifierSize, qualifier, dataSize, data);
  }

 private:
  Gate* gate_;
  std::atomic<bool>* destroyed_;
  int calls_ = 0;
};

class UnitLifetime : public ::testing::Test {
 protected:
  void SetUp() override { dispatch::UseManualClock(); }

  std::unique_ptr<Quorinth2AudioSystem> makeSystem() {
    auto system = std::make_unique<Quorinth2AudioSystem>(&delegate);
    std::vector<AudioObjectID> ids(Quorinth2AudioSystem::kNumberOfObjectIDs);
    std::iota(ids.begin(), ids.end(), 4);
    EXPECT_TRUE(system->initialize(ids, kAudioObjectPlugInObject));
    return system;
  }

  static GatedUnit* place(Quorinth2AudioSystem* system, Gate* gate, std::atomic<bool>* destroyed) {
    auto* unit = new GatedUnit(system, gate, destroyed);
    EXPECT_TRUE(unit->initialize({kUnitID}, system->getAudioObjectID()));
    EXPECT_TRUE(system->addDevice(unit, false));
    return unit;
  }

  RecordingDelegate delegate;
};

constexpr AudioObjectPropertyAddress kClassOfUnit{kAudioObjectPropertyClass, kAudioObjectPropertyScopeGlobal, kUnitID};
constexpr AudioObjectPropertyAddress kUnknown{FourCC("zzzz"), kAudioObjectPropertyScopeGlobal, 0};

// Each way a client's call reaches a unit: on the system device with the
// unit's index in the element, and a set on the unit's own object.
TEST_F(UnitLifetime, AUnitThatLeavesDuringAPropertyCallGoesWhenTheCallEnds) {
  using Call = void (*)(Quorinth2AudioSystem*);
  struct Case {
    const char* name;
    Call call;
  };
  const Case cases[] = {
      {"get through the system",
       [](Quorinth2AudioSystem* s) {
         UInt32 value = 0;
         UInt32 size = 0;
         s->getPropertyData(s->getAudioObjectID(), 1, &kClassOfUnit, 0, nullptr, sizeof value, &size, &value);
       }},
      {"size through the system",
       [](Quorinth2AudioSystem* s) { s->getPropertyDataSize(s->getAudioObjectID(), 1, &kClassOfUnit, 0, nullptr); }},
      {"set on the unit",
       [](Quorinth2AudioSystem* s) {
         const UInt32 value = 0;
         s->setPropertyData(kUnitID, 1, &kUnknown, 0, nullptr, sizeof value, &value);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    std::atomic<bool> destroyed{false};
    auto system = makeSystem();
    place(system.get(), &gate, &destroyed);

    std::thread client([&] { c.call(system.get()); });
    gate.waitForCalls(1);
    // The unit leaves: the last unit of the list, and offline.
    system->deleteDevicesIfAllOffline();
    EXPECT_TRUE(system->units().empty());
    EXPECT_TRUE(system->unitForObjectID(kUnitID) == nullptr) << "no new call finds the unit";
    EXPECT_FALSE(destroyed) << "the unit lives while the call is in it";
    gate.open();
    client.join();
    EXPECT_TRUE(destroyed) << "the last call out deleted the unit";
  }
}

// With no call in it, a leaving unit goes at once; later calls find nothing.
TEST_F(UnitLifetime, AUnitWithNoCallInItGoesAtOnce) {
  Gate gate;
  gate.open();
  std::atomic<bool> destroyed{false};
  auto system = makeSystem();
  place(system.get(), &gate, &destroyed);
  UInt32 value = 0;
  UInt32 size = 0;
  const AudioObjectID systemID = system->getAudioObjectID();
  EXPECT_EQ(system->getPropertyData(systemID, 1, &kClassOfUnit, 0, nullptr, sizeof value, &size, &value), 0);
  EXPECT_EQ(size, sizeof value);
  system->deleteDevicesIfAllOffline();
  EXPECT_TRUE(destroyed);
  size = 0xDEAD;
  EXPECT_EQ(system->getPropertyData(systemID, 1, &kClassOfUnit, 0, nullptr, sizeof value, &size, &value), 0);
  EXPECT_EQ(size, 0u);
}

// A snapshot of the unit list, or a reference to the master, taken before
// the unit leaves keeps it alive until the last of them goes.
TEST_F(UnitLifetime, SnapshotsOfTheListKeepTheirUnitsAlive) {
  Gate gate;
  gate.open();
  std::atomic<bool> destroyed{false};
  auto system = makeSystem();
  GatedUnit* unit = place(system.get(), &gate, &destroyed);
  UnitList snapshot = system->units();
  UnitRef master = system->getMasterDevice();
  ASSERT_TRUE(master == unit);
  system->deleteDevicesIfAllOffline();
  EXPECT_TRUE(system->units().empty());
  EXPECT_TRUE(system->getMasterDevice() == nullptr);
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0]->getAudioObjectID(), kUnitID) << "the unit in the snapshot is still whole";
  snapshot = UnitList();
  EXPECT_FALSE(destroyed) << "the master reference still holds it";
  master.reset();
  EXPECT_TRUE(destroyed);
}

}  // namespace
