// The audio system re-issues its units' notices where the clients listen:
// on the system device with the unit's index in the element, on its
// standard controls, and for the master's holds also unchanged.

#include <gtest/gtest.h>

#include <numeric>

#include "Kesto2TAudioDevice.h"
#include "Quorinth2AudioSystem.h"
#include "RecordingDelegate.h"
#include "dispatch/Clock.h"

namespace {

// Feeds notices into a Quorinth2AudioSystem as its units would and compares what it passes on to
// its owner. SetUp gives the system consecutive object IDs from 4 and then clears the record, so
// notices sent during initialisation do not count. The record is flattened to one tuple per
// address, in order, so the grouping into calls is not compared but the sequence is. The first
// test has no unit added and the second adds a master, which shows the extra copy a master's
// notice gets.
class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatch::UseManualClock();
    system = std::make_unique<Quorinth2AudioSystem>(&delegate);
    std::vector<AudioObjectID> ids(Quorinth2AudioSystem::kNumberOfObjectIDs);
    std::iota(ids.begin(), ids.end(), 4);
    ASSERT_TRUE(system->initialize(ids, kAudioObjectPlugInObject));
    delegate.notices.clear();
  }

  // The notices that reached the owner, as (object, selector, scope, element).
  std::vector<std::tuple<AudioObjectID, std::string, AudioObjectPropertyScope, UInt32>> sent() {
    std::vector<std::tuple<AudioObjectID, std::string, AudioObjectPropertyScope, UInt32>> out;
    for (const auto& n : delegate.notices)
      for (const auto& a : n.addresses) out.emplace_back(n.objectID, FourCCString(a.mSelector), a.mScope, a.mElement);
    return out;
  }

  // Declared before the system so that it is destroyed after it; the system is built with a
  // pointer to it.
  RecordingDelegate delegate;
  std::unique_ptr<Quorinth2AudioSystem> system;
};

TEST_F(Relay, UnitNoticesReachTheSystemAndItsControls) {
  const AudioObjectID s = system->getAudioObjectID();  // 4: controls 7 (clock), 8 (level), 9 (mute)
  const AudioObjectID unit = 0x02000000;
  const AudioObjectPropertyScope glob = kAudioObjectPropertyScopeGlobal;
  const AudioObjectPropertyScope outp = kAudioObjectPropertyScopeOutput;
  struct Row {
    AudioObjectPropertyAddress address;
    AudioObjectID from;
    std::vector<std::tuple<AudioObjectID, std::string, AudioObjectPropertyScope, UInt32>> expected;
  };
  // The sender's top byte is put into the element: unit 0x02000000 with element 0x00010003 gives
  // 0x02010003. AEs3 keeps element 0. A unit's csrc becomes scci on the clock control, and lcdv
  // moves to the level control. The selector bcvl passes from the mute control itself but not from
  // a unit, and ownd is dropped. APen goes out twice, on the system with the unit's byte and on
  // the unit unchanged.
  const Row rows[] = {
      {{FourCC("AEMl"), glob, 0x00010003}, unit, {{s, "'AEMl'", glob, 0x02010003}}},
      {{FourCC("AEs3"), glob, 0}, unit, {{s, "'AEs3'", glob, 0}}},
      {{FourCC("csrc"), glob, 0}, unit, {{7, "'scci'", glob, 0}}},
      {{FourCC("lcdv"), outp, 0}, unit, {{8, "'lcdv'", outp, 0}}},
      {{FourCC("bcvl"), outp, 0}, 9, {{9, "'bcvl'", outp, 0}}},
      {{FourCC("bcvl"), outp, 0}, unit, {}},
      {{FourCC("ownd"), glob, 0}, unit, {}},
      {{FourCC("AEs6"), glob, 0}, unit, {{s, "'AEs6'", glob, 0x02000000}}},  // not the master
      {{FourCC("APen"), kAudioObjectPropertyScopeInput, 3},
       unit,
       {{s, "'APen'", kAudioObjectPropertyScopeInput, 0x02000003}, {unit, "'APen'", kAudioObjectPropertyScopeInput, 3}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(FourCCString(row.address.mSelector));
    delegate.notices.clear();
    system->NotifyPropertyChanges(row.from, &row.address, 1);
    EXPECT_EQ(sent(), row.expected);
  }
  delegate.notices.clear();
  // A null list with a count of zero is accepted and sends nothing.
  system->NotifyPropertyChanges(unit, nullptr, 0);
  EXPECT_TRUE(delegate.notices.empty());
}

TEST_F(Relay, TheMastersHoldModesAlsoReachTheSystemUnchanged) {
  // The system takes the unit over with addDevice and deletes it in the last step of the test, so
  // it is not deleted here and the pointer must not be used after that.
  auto* master = new Kesto2TAudioDevice(system.get(), UnitRoleDescription{0, 1, 1, 0, 1}, nullptr, nullptr);
  ASSERT_TRUE(master->initialize({0x01000000}, system->getAudioObjectID()));
  ASSERT_TRUE(system->addDevice(master, false));
  ASSERT_EQ(system->getMasterDevice(), master);
  // Drops whatever adding the unit sent, so only the hold notice is compared.
  delegate.notices.clear();

  const AudioObjectPropertyAddress hold{FourCC("AEs6"), kAudioObjectPropertyScopeGlobal, 0};
  system->NotifyPropertyChanges(0x01000000, &hold, 1);
  const auto s = system->getAudioObjectID();
  // The first copy names the unit through its top byte, the second keeps element 0. Unit
  // 0x02000000, not the master, got only the first kind in the table above.
  EXPECT_EQ(sent(), (std::vector<std::tuple<AudioObjectID, std::string, AudioObjectPropertyScope, UInt32>>{
                        {s, "'AEs6'", kAudioObjectPropertyScopeGlobal, 0x01000000},
                        {s, "'AEs6'", kAudioObjectPropertyScopeGlobal, 0}}));
  system->deleteDevicesIfAllOffline();  // the placeholder goes with the system
  EXPECT_TRUE(system->units().empty());
}

}  // namespace
