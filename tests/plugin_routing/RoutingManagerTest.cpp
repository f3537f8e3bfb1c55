/*
 * Checks how channel routes between the host's system object and audio units become the blocks of
 * channels to copy for each direction. A test lists the active units, makes routes, where needed
 * registers a unit's info and sets the size of the software grid, then asks the manager for the
 * block list and compares it as text. The active list comes before the routes because a route is
 * held by the unit's position in that list, and an object outside it has no internal address. A
 * fake unit stands behind the registered info where output blocks depend on the unit's mixers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZelnarAudioDevice.h"
#include "ZelnarIORoutingManager.h"

namespace {

constexpr AudioObjectID kSystem = 4;
constexpr AudioObjectID kUnitA = 0x01000000;
constexpr AudioObjectID kUnitB = 0x02000000;

// A unit that answers only what the routing manager asks of it.
class FakeUnit : public ZelnarAudioDevice {
 public:
  // The base is built with null and zero arguments, so a test may rely only on the overrides
  // below. The number of mixers and the list of return indexes are given separately and need not
  // agree.
  FakeUnit(UInt32 mixers, std::vector<UInt32> returnIndexes)
      : ZelnarAudioDevice(nullptr, 0, 0, 0, UnitRoleDescription{}, false),
        mixers_(mixers),
        returns_(std::move(returnIndexes)) {}
  UInt32 getNumberOfMixers() override { return mixers_; }
  // A mixer past the end of the list answers 0, which is also a valid channel position, so the
  // answer alone does not tell that a return is missing.
  UInt32 getModelSpecificSWReturnDMABufferChannelIndex(UInt32 mixer) override {
    return mixer < returns_.size() ? returns_[mixer] : 0;
  }
  // Reports success without keeping the list: the fake's state is just what the constructor was
  // given.
  bool _assignAudioObjectIDList(const std::vector<AudioObjectID>&) override { return true; }

 private:
  UInt32 mixers_;
  std::vector<UInt32> returns_;
};

using Entry = AudioStreamProcessingInfo;
// Offsets here count from 0 while the plugs count channels from 1. An input route from unit
// channel 7 to software channel 3 is therefore written with source 6 and destination 2.
Entry E(AudioObjectID unit, UInt32 source, UInt32 destination, UInt32 count) {
  Entry e;
  e.mAudioObjectID = unit;
  e.mSourceChannelOffset = source;
  e.mDestinationChannelOffset = destination;
  e.mNumberChannels = count;
  return e;
}

// Gives blocks a comparable form that is readable when a test fails. The unit is cut down to its
// top byte, so E(kUnitA, 0, 0, 4) becomes {1,0,0,4}; units must differ in that byte to be told
// apart. The order of the blocks counts in the comparison.
std::string Describe(const std::vector<Entry>& entries) {
  std::string s;
  for (auto& e : entries)
    s += "{" + std::to_string(e.mAudioObjectID >> 24) + "," + std::to_string(e.mSourceChannelOffset) + "," +
         std::to_string(e.mDestinationChannelOffset) + "," + std::to_string(e.mNumberChannels) + "}";
  return s;
}

class RoutingManagerTest : public ::testing::Test {
 protected:
  // The manager starts with five reserved routing indexes, and is told the system's ID before a
  // test makes any route.
  RoutingManagerTest() : manager(5) { manager.initializeWithSystemAudioObjectID(kSystem); }

  // The destination comes first in updateRouting. On input the software channel is the destination
  // and the unit's channel the source.
  void routeInput(UInt32 softwareChannel, AudioObjectID unit, UInt32 unitChannel) {
    manager.updateRouting({kSystem, softwareChannel, true}, {unit, unitChannel, true});
  }
  // On output the roles swap: the unit's channel is the destination, fed by a software channel.
  void routeOutput(AudioObjectID unit, UInt32 unitChannel, UInt32 softwareChannel) {
    manager.updateRouting({unit, unitChannel, false}, {kSystem, softwareChannel, false});
  }
  std::vector<Entry> list(bool input, ZelnarIORoutingManager::PerUnitRoutingMap* perUnit = nullptr) {
    std::vector<Entry> entries;
    manager.getAudioStreamProcessingInfoList(input, perUnit, &entries);
    return entries;
  }

  ZelnarIORoutingManager manager;
};

TEST_F(RoutingManagerTest, RoutingIDsAreUnitElementsAndIndexZeroIsTheSystem) {
  manager.updateActiveRoutingDeviceList({0x10, 0x11, 0x12, 0x13, 0x14});
  // Position k in the active list, counted from 1, becomes k shifted into the top byte: the third
  // unit, 0x12, is 0x03000000 inside.
  for (UInt32 k = 1; k <= 5; ++k) EXPECT_EQ(manager._getInternalAudioObjectID(0x10 + k - 1), k << 24) << k;
  EXPECT_EQ(manager._getInternalAudioObjectID(kSystem), kSystem);
  EXPECT_EQ(manager._getExternalAudioObjectID(kSystem), kSystem);
  EXPECT_EQ(manager._getExternalAudioObjectID(0x03000000), 0x12u);
  // A sixth unit has no routing index until its info is registered.
  EXPECT_EQ(manager._appendDeviceIndexToRoutingID(), 6u);
}

TEST_F(RoutingManagerTest, ActiveListReportsChangesAndRoutesFollowTheirPosition) {
  EXPECT_TRUE(manager.updateActiveRoutingDeviceList({kUnitA, kUnitB}));
  routeInput(1, kUnitA, 3);
  EXPECT_EQ(manager._toInternal({kUnitA, 3, true}), ZelnarRoutingPlug(0x01000000, 3, true));
  EXPECT_EQ(manager.findRoutingSourceGivenDestination({kSystem, 1, true}), ZelnarRoutingPlug(kUnitA, 3, true));
  // Reordered: the route stays with position 1, now unit B.
  EXPECT_TRUE(manager.updateActiveRoutingDeviceList({kUnitB, kUnitA}));
  EXPECT_EQ(manager.findRoutingSourceGivenDestination({kSystem, 1, true}), ZelnarRoutingPlug(kUnitB, 3, true));
  // Unknown destinations and objects give the all-zero plug.
  EXPECT_TRUE(manager.findRoutingSourceGivenDestination({kSystem, 2, true}).isZero());
  // 0x77 is not in the active list, so it has no position to translate to.
  EXPECT_TRUE(manager._toInternal({0x77, 1, true}).isZero());
}

TEST_F(RoutingManagerTest, UpdateRoutingReportsThePreviousSource) {
  manager.updateActiveRoutingDeviceList({kUnitA, kUnitB});
  ZelnarRoutingPlug previous(0x99, 9, false);
  manager.updateRouting({kSystem, 1, true}, {kUnitA, 1, true}, &previous);
  EXPECT_EQ(previous, ZelnarRoutingPlug(0x99, 9, false));  // no route existed: the caller's value stays
  manager.updateRouting({kSystem, 1, true}, {kUnitB, 4, true}, &previous);
  EXPECT_EQ(previous, ZelnarRoutingPlug(kUnitA, 1, true));
  manager.updateRouting({kSystem, 2, true}, {kUnitB, 4, true});
  // One source may feed several destinations, while a destination has a single source. The vectors
  // compare in order, so the destinations must come back by ascending channel.
  EXPECT_EQ(manager.findRoutingDestinationsGivenSource({kUnitB, 4, true}),
            (std::vector<ZelnarRoutingPlug>{{kSystem, 1, true}, {kSystem, 2, true}}));
  manager.clearRouting(true);
  EXPECT_TRUE(manager.findRoutingSourceGivenDestination({kSystem, 1, true}).isZero());
}

TEST_F(RoutingManagerTest, RegisteringInfoReservesRoutingIndexes) {
  ZelnarAudioDeviceInfo info(kUnitA, "uid", 8, 8, nullptr);
  EXPECT_TRUE(manager.registerDeviceInfo(info));
  EXPECT_FALSE(manager.registerDeviceInfo(info));
  EXPECT_TRUE(manager.unregisterDeviceInfo(info));
  EXPECT_FALSE(manager.unregisterDeviceInfo(info));
  // More units than reserved indexes: each registered unit gets the next
  // index, without a gap after the system's index 0.
  ZelnarIORoutingManager small(1);
  small.initializeWithSystemAudioObjectID(kSystem);
  for (AudioObjectID id = 1; id <= 3; ++id)
    small.registerDeviceInfo(ZelnarAudioDeviceInfo(0x10 + id, "", 2, 2, nullptr));
  // The units are registered before they become active, so indexes 2 and 3 exist by the time the
  // list asks for them, though only one was reserved.
  small.updateActiveRoutingDeviceList({0x11, 0x12, 0x13});
  EXPECT_EQ(small._getInternalAudioObjectID(0x12), 0x02000000u);
  EXPECT_EQ(small._getInternalAudioObjectID(0x13), 0x03000000u);
}

TEST_F(RoutingManagerTest, InputBlocksFollowTheRoutes) {
  manager.updateActiveRoutingDeviceList({kUnitA});
  manager.registerDeviceInfo(ZelnarAudioDeviceInfo(kUnitA, "A", 8, 8, nullptr));
  for (UInt32 c = 1; c <= 4; ++c) routeInput(c, kUnitA, c);
  // The map covers all eight inputs of the unit although only four are routed.
  ZelnarIORoutingManager::PerUnitRoutingMap perUnit;
  EXPECT_EQ(Describe(list(true, &perUnit)), Describe({E(kUnitA, 0, 0, 4)}));
  ASSERT_EQ(perUnit[kUnitA].size(), 8u);  // identity over the unit's software inputs
  EXPECT_EQ(perUnit[kUnitA][7], 7u);

  routeInput(3, kUnitA, 7);
  // Software channels 1 to 4 now take unit channels 1, 2, 7 and 4. The source jumps at the third
  // and again at the fourth, so one block of four becomes three.
  EXPECT_EQ(Describe(list(true)), Describe({E(kUnitA, 0, 0, 2), E(kUnitA, 6, 2, 1), E(kUnitA, 3, 3, 1)}));
}

TEST_F(RoutingManagerTest, InputsOfTwoUnitsFillTheSoftwareChannelsInTurn) {
  manager.updateActiveRoutingDeviceList({kUnitA, kUnitB});
  manager.registerDeviceInfo(ZelnarAudioDeviceInfo(kUnitA, "A", 16, 8, nullptr));
  manager.registerDeviceInfo(ZelnarAudioDeviceInfo(kUnitB, "B", 20, 8, nullptr));
  // 16 and 20 inputs fill the grid exactly; the second unit's block starts at offset 16, right
  // after the first unit's last channel.
  manager.updateSizeOfSoftwareInputRoutingGrid(36);
  for (UInt32 c = 1; c <= 16; ++c) routeInput(c, kUnitA, c);
  for (UInt32 c = 1; c <= 20; ++c) routeInput(16 + c, kUnitB, c);
  EXPECT_EQ(Describe(list(true)), Describe({E(kUnitA, 0, 0, 16), E(kUnitB, 0, 16, 20)}));

  // A block never grows past its unit's software inputs, and a route from a
  // unit that left the active list takes no host position.
  manager.updateActiveRoutingDeviceList({kUnitA});
  EXPECT_EQ(Describe(list(true)), Describe({E(kUnitA, 0, 0, 16)}));
}

TEST_F(RoutingManagerTest, InputRoutesBeyondTheSoftwareInputsAreNotCopied) {
  manager.updateActiveRoutingDeviceList({kUnitA});
  manager.registerDeviceInfo(ZelnarAudioDeviceInfo(kUnitA, "A", 8, 8, nullptr));
  manager.updateSizeOfSoftwareInputRoutingGrid(4);
  for (UInt32 c = 1; c <= 8; ++c) routeInput(c, kUnitA, c);
  // Routes 5 to 8 exist but land past the grid of four, so the block is cut to the channels that
  // fit.
  EXPECT_EQ(Describe(list(true)), Describe({E(kUnitA, 0, 0, 4)}));
}

TEST_F(RoutingManagerTest, OutputBlocksIncludeTheSoftwareReturns) {
  FakeUnit unit(4, {17, 18, 19, 20});
  manager.updateActiveRoutingDeviceList({kUnitA});
  manager.registerDeviceInfo(ZelnarAudioDeviceInfo(kUnitA, "A", 8, 42, &unit));
  manager.updateSizeOfSoftwareOutputRoutingGrid(64);
  for (UInt32 c = 1; c <= 8; ++c) routeOutput(kUnitA, c, c + 8);
  ZelnarIORoutingManager::PerUnitRoutingMap perUnit;
  // The routes give the first block: software channels 9 to 16 into unit channels 1 to 8. The
  // second is the returns: four mixers at two channels each make eight, starting at 34, twice the
  // first index 17, and ending at 41, the last of 42 outputs.
  EXPECT_EQ(Describe(list(false, &perUnit)), Describe({E(kUnitA, 8, 0, 8), E(kUnitA, 0, 34, 8)}));
  const auto& map = perUnit[kUnitA];
  // Only channels that are written have an entry: eight routed and eight returns, with the unit's
  // offsets 8 to 33 absent.
  EXPECT_EQ(map.size(), 16u);
  EXPECT_EQ(map.at(0), 0u);
  EXPECT_EQ(map.at(41), 41u);

  // A route into a software-return channel is overridden by the return.
  routeOutput(kUnitA, 35, 20);
  // Unit channel 35 is offset 34, the first return channel, so software channel 20 appears in no
  // block.
  EXPECT_EQ(Describe(list(false)), Describe({E(kUnitA, 8, 0, 8), E(kUnitA, 0, 34, 8)}));
}

TEST_F(RoutingManagerTest, OutputBlocksSplitWhereSourcesOrDestinationsJump) {
  FakeUnit unit(0, {});
  manager.updateActiveRoutingDeviceList({kUnitA, kUnitB});
  manager.registerDeviceInfo(ZelnarAudioDeviceInfo(kUnitA, "A", 8, 8, &unit));
  // Stereo pairs in reverse order: no two pairs join.
  routeOutput(kUnitA, 1, 5);
  routeOutput(kUnitA, 2, 6);
  routeOutput(kUnitA, 3, 3);
  routeOutput(kUnitA, 4, 4);
  routeOutput(kUnitA, 6, 1);
  routeOutput(kUnitA, 7, 2);
  // A unit-to-itself route is the unit's own business; unit B has no info
  // and gets its routes only.
  manager.updateRouting({kUnitA, 8, false}, {kUnitA, 1, false});
  routeOutput(kUnitB, 1, 9);
  // Unit channels 1 to 4 are consecutive, but their sources run 5, 6, 3, 4, which splits them
  // after the second. The third pair starts at offset 5 because unit channel 5 has no route.
  EXPECT_EQ(Describe(list(false)), Describe({E(kUnitA, 4, 0, 2), E(kUnitA, 2, 2, 2), E(kUnitA, 0, 5, 2),
                                             E(kUnitB, 8, 0, 1)}));
}

TEST_F(RoutingManagerTest, AUnitWithoutMixersHasNoSoftwareReturns) {
  FakeUnit unit(0, {});
  manager.updateActiveRoutingDeviceList({kUnitA});
  manager.registerDeviceInfo(ZelnarAudioDeviceInfo(kUnitA, "A", 8, 8, &unit));
  routeOutput(kUnitA, 1, 3);
  routeOutput(kUnitA, 2, 4);
  // A return laid at the fake's fallback index 0 would replace the routed sources on the unit's
  // first channels; the block still starting at source 2 shows that none was.
  EXPECT_EQ(Describe(list(false)), Describe({E(kUnitA, 2, 0, 2)}));
}

TEST_F(RoutingManagerTest, OutputSourcesOutsideTheHostFrameAreNotCopied) {
  manager.updateActiveRoutingDeviceList({kUnitA});
  manager.updateSizeOfSoftwareOutputRoutingGrid(8);
  routeOutput(kUnitA, 1, 7);
  routeOutput(kUnitA, 2, 8);
  routeOutput(kUnitA, 3, 9);
  // With eight software outputs the last offset is 7. Software channels 7 and 8 fit as offsets 6
  // and 7, while channel 9 falls outside and its route is dropped from the list.
  EXPECT_EQ(Describe(list(false)), Describe({E(kUnitA, 6, 0, 2)}));
}

}  // namespace
