// The unit's output routing: main and alternate main sources, the
// headphone following main, hardware output pairs, the routing packets of
// sources on the unit itself, the routing maps and the resets.

#include <gtest/gtest.h>

#include "UnitSettingsFixture.h"

using namespace unitsettings;

namespace {

using U = Kesto2TAudioDevice;

// The tests give a destination of the unit a source and then check the stored source, the stereo
// routes handed to the audio system, or the routing packets sent to the unit itself. A source has
// two forms: Mixer(2) is stored as 0x10000002 but routed from end point 0x22001, and a plain small
// number is a playback pair. Destinations have two as well: hardware pair 5 is destination 21 when
// set and output channel 11 when routed. The rig's reset clears the recorded routes and packets
// between steps while the sources stay.
constexpr UInt32 Mixer(UInt32 n) { return 0x10000000u | n; }
// Here n counts pairs: pair n begins at position 2n of the unit's input list.
constexpr UInt32 InputPair(UInt32 n) { return 0x20000000u | n; }

// The routing end points of sources on the unit itself.
constexpr UInt64 MixerEnd(UInt32 n) { return 0x2001u | (n << 16); }
// End points count channels from 1, hence the added one: pair 9 begins at position 18, which gives
// 0x4012 and then 0x4013.
constexpr UInt64 InputEnd(UInt32 n) { return (0x4000u | 2 * n) + 1; }

// The stereo routes the unit handed to the audio system:
// {first output channel, source channel}.
std::vector<std::pair<UInt32, UInt64>> Routings(const UnitRig& rig) {
  std::vector<std::pair<UInt32, UInt64>> out;
  // The cast only reaches the non-const accessor. Routes keep the order in which they were made,
  // and the tests compare that order too.
  for (const auto& r : const_cast<UnitRig&>(rig).unit().routes) out.emplace_back(r.destinationChannel, r.sourceChannel);
  return out;
}
using Routes = std::vector<std::pair<UInt32, UInt64>>;

// The OutputPairRouting packets sent: {destination, source code}.
std::vector<std::pair<int, int>> Packets(const UnitRig& rig) {
  std::vector<std::pair<int, int>> out;
  // Packets are listed in the order they were sent.
  for (const auto& p : rig.sent(Prop::OutputPairRouting)) out.emplace_back(p.index1(), p.data()[0]);
  return out;
}

TEST(OutputRouting, TheHeadphoneFollowsMainOnTheMaster) {
  UnitRig rig;
  ASSERT_TRUE(rig.opened());
  auto& u = rig.unit();
  ASSERT_TRUE(u._setOutputSourceID(U::kRouteMain, Mixer(2), 0, Ctx::AppSet, true));
  EXPECT_EQ(u.getMainSource(), Mixer(2));
  EXPECT_EQ(Routings(rig), (Routes{{1, MixerEnd(2)}})) << "outputs 1-2 play mixer 3";
  rig.reset();

  // Following is kept as a state and not as a copied source: the headphone's source is then
  // answered with whatever main plays.
  ASSERT_TRUE(u._setOutputSourceID(U::kRouteHP1, U::kOutputSourceFollowMain, 0, Ctx::AppSet, true));
  EXPECT_TRUE(u.headphoneFollowsMain());
  EXPECT_EQ(u.getHeadphoneSource(), Mixer(2));
  // The headphone pair is the one after the 32 hardware outputs.
  EXPECT_EQ(Routings(rig), (Routes{{33, MixerEnd(2)}}));
  EXPECT_EQ(rig.delegate.count("AErO", kOut, U::kRouteHP1), 1u);
  rig.reset();

  // A new main source takes the headphone along.
  ASSERT_TRUE(u._setOutputSourceID(U::kRouteMain, InputPair(1), 0, Ctx::AppSet, true));
  // One write gives two routes, first main on outputs 1-2 and then the headphone pair.
  EXPECT_EQ(Routings(rig), (Routes{{1, InputEnd(1)}, {33, InputEnd(1)}}));
  EXPECT_EQ(u.getHeadphoneSource(), InputPair(1));
  rig.reset();

  // Writing the follow value again changes nothing; writing a source ends
  // the following.
  ASSERT_TRUE(u._setOutputSourceID(U::kRouteHP1, U::kOutputSourceFollowMain, 0, Ctx::AppSet, true));
  // The repeated follow value is accepted but makes no route, unlike a repeated source on a
  // hardware pair, which is routed again.
  EXPECT_TRUE(u.routes.empty());
  ASSERT_TRUE(u._setOutputSourceID(U::kRouteHP1, Mixer(1), 0, Ctx::AppSet, true));
  EXPECT_FALSE(u.headphoneFollowsMain());
  EXPECT_EQ(Routings(rig), (Routes{{33, MixerEnd(1)}}));
}

TEST(OutputRouting, OnlyTheMasterFollowsMain) {
  UnitRig rig(1, 2, kNotMaster);
  auto& u = rig.unit();
  // The follow value is refused outright on a unit that is not the master, while the write to main
  // below is accepted and just routes nothing.
  EXPECT_FALSE(u._setOutputSourceID(U::kRouteHP1, U::kOutputSourceFollowMain, 0, Ctx::AppSet, true));
  EXPECT_FALSE(u.headphoneFollowsMain());
  // A slave's main destination has no effect of its own.
  EXPECT_TRUE(u._setOutputSourceID(U::kRouteMain, Mixer(1), 0, Ctx::AppSet, true));
  EXPECT_TRUE(u.routes.empty());
}

TEST(OutputRouting, TheAlternateMainSourceIsOnlyStoredUntilMainUsesIt) {
  UnitRig rig;
  auto& u = rig.unit();
  ASSERT_TRUE(u._setOutputSourceID(U::kRouteMain, Mixer(0), 0, Ctx::AppSet, true));
  rig.reset();
  ASSERT_TRUE(u._setOutputSourceID(U::kRouteMainAlt, Mixer(3), 0, Ctx::AppSet, true));
  EXPECT_EQ(u.getAlternateMainSource(), Mixer(3));
  EXPECT_TRUE(u.routes.empty());
  // Storing the alternate source is told to the delegate even though nothing is routed yet.
  EXPECT_EQ(rig.delegate.count("AErO", kOut, U::kRouteMainAlt), 1u);

  // Main's pair moves from mixer 0 to the stored alternate, end point 0x32001, and only the choice
  // between the two sources changes.
  ASSERT_TRUE(u.setMainUsesAlternateRouteSource(Kesto2TAudioDevice::kMonitorMain, true, 0, Ctx::AppSet));
  EXPECT_TRUE(u.mainUsesAlternateSource());
  EXPECT_EQ(Routings(rig), (Routes{{1, MixerEnd(3)}}));
  EXPECT_EQ(u.getMainSource(), Mixer(0)) << "the main source is kept for the way back";
  EXPECT_EQ(rig.delegate.count("AEDs", kGlob, 7), 1u);
  rig.reset();
  ASSERT_TRUE(u.setMainUsesAlternateRouteSource(Kesto2TAudioDevice::kMonitorMain, false, 0, Ctx::AppSet));
  EXPECT_EQ(Routings(rig), (Routes{{1, MixerEnd(0)}}));
  // Output number 2 has no alternate source and is refused.
  EXPECT_FALSE(u.setMainUsesAlternateRouteSource(2, true, 0, Ctx::AppSet));
}

TEST(OutputRouting, TheFirstPairOfTheMasterCarriesEverySpeakerSetPair) {
  UnitRig rig;
  auto& u = rig.unit();
  // Mode 2 has two speaker sets, on outputs 1-2 and 3-4, and both have to play the same source.
  ASSERT_TRUE(u._setMainOutputMode(2, Ctx::AppSet));
  rig.reset();
  ASSERT_TRUE(u._setOutputSourceID(U::kRouteFirstPair, Mixer(0), 0, Ctx::AppSet, true));
  EXPECT_EQ(Routings(rig), (Routes{{1, MixerEnd(0)}, {3, MixerEnd(0)}}));
  EXPECT_EQ(u.getOutputSourceID(0), Mixer(0));
  EXPECT_EQ(u.getOutputSourceID(1), Mixer(0));
  // Writing the first pair also sets the main source, so the two cannot drift apart.
  EXPECT_EQ(u.getMainSource(), Mixer(0));
  // Two pairs and the main source changed, but the write counts as one change.
  EXPECT_EQ(rig.unit().dirtyMarks, 1);
}

TEST(OutputRouting, AHardwarePairTakesAnInputPairOfTheUnit) {
  UnitRig rig;
  auto& u = rig.unit();
  ASSERT_TRUE(u._setOutputSourceID(U::kRouteFirstPair + 5, InputPair(9), 0, Ctx::AppSet, true));
  // Pair 5 begins at output 2 * 5 + 1 = 11.
  EXPECT_EQ(Routings(rig), (Routes{{11, InputEnd(9)}}));
  EXPECT_EQ(u.getOutputSourceID(5), InputPair(9));
  EXPECT_EQ(rig.delegate.count("AErO", kOut, 21), 1u);
  EXPECT_EQ(rig.unit().dirtyMarks, 1);

  // The same source again is no change but still routed.
  rig.reset();
  ASSERT_TRUE(u._setOutputSourceID(U::kRouteFirstPair + 5, InputPair(9), 0, Ctx::AppSet, true));
  EXPECT_EQ(Routings(rig), (Routes{{11, InputEnd(9)}}));
  EXPECT_EQ(rig.unit().dirtyMarks, 0);
}

TEST(OutputRouting, TheUnitsRoutingPacketNamesItsOwnSources) {
  UnitRig rig;
  auto& u = rig.unit();
  // Find an input of slot 1 on an even list position.
  UInt32 index = 0;
  while (index < u.inputChannels().size() && u.inputChannels()[index]->moduleSlot() != 1) index += 2;
  // Without an input of slot 1 the expected code below could not be worked out.
  ASSERT_LT(index, u.inputChannels().size());
  // The unit names an input by its module: codes for slot 1 start at 16 and the channel within the
  // module is added.
  const int code = 16 + u.inputChannels()[index]->moduleChannel();
  using K = Kesto2TAudioDevice;
  // End points count from 1 and this function from 0, hence the one taken off. The search went in
  // steps of two, so the index is the first channel of a pair and halving it loses nothing.
  u.setOutputRouting(K::getOutputRoutingSourceForIndex(static_cast<UInt32>(InputEnd(index / 2)) - 1), 5, 0, false,
                     false);
  // Mixer sources have codes from 100, so mixer 4 is sent as 104.
  u.setOutputRouting(K::getOutputRoutingSourceForIndex(static_cast<UInt32>(MixerEnd(4)) - 1), 0, 0, false, false);
  // Playback pairs have codes from 128: channel index 2 is the second pair, 129.
  u.setOutputRouting(K::getOutputRoutingSourceForIndex(2), 3, 0, false, false);       // playback 3-4
  u.setOutputRouting(K::getOutputRoutingSourceForIndex(0), 16, 0, false, false);      // the headphone pair
  u.setOutputRouting(K::getOutputRoutingSourceForIndex(0), 20, 0, false, false);      // the last extra pair
  u.setOutputRouting(K::getOutputRoutingSourceForIndex(0), 21, 0, false, false);      // none beyond
  u.setOutputRouting(K::getOutputRoutingSourceForIndex(0), 7, 0, true, false);        // kept, not sent
  // Position 200 lies beyond the unit's inputs. The packet is still sent, with 255 in place of a
  // source.
  u.setOutputRouting(outputRouteSource{0x4000u | 200u, 2}, 6, 0, false, false);       // no such input
  // Eight calls give six packets: destination 21 does not exist and the one for pair 7 was only
  // kept.
  EXPECT_EQ(Packets(rig), (std::vector<std::pair<int, int>>{
                              {5, code}, {0, 104}, {3, 129}, {16, 128}, {20, 128}, {6, 255}}));
}

TEST(OutputRouting, NothingIsRoutedWithoutAnAudioSystem) {
  UnitRig alone(1, 2, kMaster, false);
  EXPECT_FALSE(alone.unit()._setOutputSourceID(U::kRouteFirstPair, Mixer(0), 0, Ctx::AppSet, true));
  // Pair 0 still has its own playback pair, 0, and not the mixer's 0x10000000.
  EXPECT_EQ(alone.unit().getOutputSourceID(0), 0u);
  EXPECT_EQ(alone.sentCount(), 0u);
}

TEST(OutputRouting, RefusedDestinationsAndSourcesChangeNothing) {
  UnitRig rig;
  auto& u = rig.unit();
  EXPECT_FALSE(u._setOutputSourceID(U::kRouteAux, Mixer(0), 0, Ctx::AppSet, true));
  EXPECT_FALSE(u._setOutputSourceID(U::kRouteHP2, Mixer(0), 0, Ctx::AppSet, true));
  // Pairs run from 0 to 15, so this is the first one past the end.
  EXPECT_FALSE(u._setOutputSourceID(U::kRouteFirstPair + 16, Mixer(0), 0, Ctx::AppSet, true)) << "16 pairs";
  // The id is neither a mixer, an input pair nor a playback pair, so the pair keeps its source.
  EXPECT_FALSE(u._setOutputSourceID(U::kRouteFirstPair + 3, 0x30000001, 0, Ctx::AppSet, true));
  EXPECT_EQ(u.getOutputSourceID(3), 3u);
  EXPECT_EQ(rig.sentCount(), 0u);
  EXPECT_EQ(rig.unit().dirtyMarks, 0);
}

TEST(OutputRouting, TheRoutingMapsAnswerTheSourceOfEachChannel) {
  UnitRig rig;
  auto& u = rig.unit();
  // The first argument picks the map, true for inputs and false for outputs. The last one marks
  // the reset as the unit's own, which keeps it from being sent.
  u._resetRouting(true, 0, true);
  u._resetRouting(false, 0, true);
  u.setOutputRouting(Kesto2TAudioDevice::getOutputRoutingSourceForIndex(static_cast<UInt32>(MixerEnd(2)) - 1), 2, 0,
                     true, false);
  EXPECT_EQ(rig.sentCount(), 0u);
  UInt32 source = 0;
  // Channels count from 0 here, so pair 2 is channels 4 and 5.
  ASSERT_TRUE(u._findRoutingSourceGivenDestination(false, 4, &source));
  // Output entries carry bit 20 as the routing bit: mixer 2 answers 0x122000, and the second
  // channel of the pair one more.
  EXPECT_EQ(source, 0x2000u | (2u << 16) | (1u << 20));
  ASSERT_TRUE(u._findRoutingSourceGivenDestination(false, 5, &source));
  EXPECT_EQ(source, (0x2000u | (2u << 16) | (1u << 20)) + 1);
  // Reset outputs play their own playback channels.
  ASSERT_TRUE(u._findRoutingSourceGivenDestination(false, 7, &source));
  // Channel 7 is the second of pair 3: 6 with the routing bit, plus one, is 0x100007.
  EXPECT_EQ(source, (6u | (1u << 20)) + 1);
  // No entry: the routing bit, answered for every channel but 0.
  ASSERT_TRUE(u._findRoutingSourceGivenDestination(false, 201, &source));
  // An odd channel still gets its one added, though there is no source to add it to.
  EXPECT_EQ(source, (1u << 20) + 1);
  // Inputs after a reset come from their own pairs.
  ASSERT_TRUE(u._findRoutingSourceGivenDestination(true, 5, &source));
  // Input entries have no routing bit, so channel 5 answers plain 5.
  EXPECT_EQ(source, 5u);
  EXPECT_FALSE(u._findRoutingSourceGivenDestination(true, 500, &source));
  // An odd index is taken down to the first channel of its pair, 7 to 6.
  EXPECT_EQ(Kesto2TAudioDevice::getOutputRoutingSourceForIndex(7).sourceIndex, 6u);
}

TEST(OutputRouting, AResetRoutesEveryPairFromTheRunningIndex) {
  UnitRig rig;
  auto& u = rig.unit();
  // Sixteen pairs take the sources 4 to 19, and the index after them, 20, is returned for whatever
  // is numbered next.
  EXPECT_EQ(u.resetOutputRouting(4), 20u);
  for (UInt32 k = 0; k < 16; ++k) EXPECT_EQ(u.getOutputSourceID(k), 4 + k);
  // The headphone shares the first pair's source and uses up no index.
  EXPECT_EQ(u.getHeadphoneSource(), 4u);
  EXPECT_EQ(rig.unit().dirtyMarks, 0) << "a configuration change leaves the snapshot clean";

  rig.reset();
  u._resetRouting(true, 0, false);
  const auto sent = rig.sent(Prop::ResetRouting);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data()[0], 1);
  u._resetRouting(false, 0, true);
  EXPECT_EQ(rig.sent(Prop::ResetRouting).size(), 1u) << "the unit's own reset is not sent back";
}

TEST(OutputRouting, TheUnitsRoutingResetRestoresSourcesAndLabelsWithoutPackets) {
  UnitRig rig;
  auto& u = rig.unit();
  ASSERT_NE(u.mixers(), nullptr);
  // Main, alternate and labels are all moved off their defaults first, so that the reset has
  // something to undo.
  ASSERT_TRUE(u._setOutputSourceID(U::kRouteMain, Mixer(1), 0, Ctx::AppSet, true));
  ASSERT_TRUE(u._setOutputSourceID(U::kRouteMainAlt, Mixer(2), 0, Ctx::AppSet, true));
  CFStringRef label = Str("Vox");
  ASSERT_TRUE(u.mixers()->_setMixerChannelLabel(1, label, Ctx::AppSet));
  ASSERT_EQ(u._setInsertLabel(label, 3, Ctx::AppSet), 0);
  CFRelease(label);
  rig.reset();

  auto packet = Packet(Prop::ResetRouting, 0, 0, {1});
  u.packetFromHardwareArrived(&packet);
  // The defaults are playback pair 0 for main and headphone and pair 1 for the alternate.
  EXPECT_EQ(u.getMainSource(), 0u);
  EXPECT_EQ(u.getAlternateMainSource(), 1u);
  EXPECT_EQ(u.getHeadphoneSource(), 0u);
  CFStringRef after = u.mixers()->copyLabel(1);
  EXPECT_EQ(Text(after), "");
  // The mixer's label comes as a copy and is released; the insert label below is only borrowed.
  CFRelease(after);
  EXPECT_EQ(CFStringGetLength(u.getInsertLabel(3)), 0);
  EXPECT_EQ(rig.sentCount(), 0u);
  // Destination 31 is 16 + 15, the last hardware pair, so the reset told its way through to the
  // end.
  EXPECT_EQ(rig.delegate.count("AErO", kOut, 31), 1u);
}

// Outside an audio system the routing reset has no routing to put back: the
// unit's sources stay as they are, only the labels go.
TEST(OutputRouting, TheUnitsRoutingResetOutsideASystemClearsOnlyTheLabels) {
  UnitRig rig(1, 2, kMaster, false);
  auto& u = rig.unit();
  // A source cannot be set without an audio system, but this choice can be recalled, so it serves
  // as the routing state that the reset must leave alone.
  ASSERT_TRUE(u.setMainUsesAlternateRouteSource(U::kMonitorMain, true, 0, Ctx::NonVolatileRecall));
  CFStringRef label = Str("Vox");
  ASSERT_EQ(u._setInsertLabel(label, 3, Ctx::AppSet), 0);
  CFRelease(label);
  rig.reset();

  auto packet = Packet(Prop::ResetRouting, 0, 0, {1});
  u.packetFromHardwareArrived(&packet);
  EXPECT_TRUE(u.mainUsesAlternateSource());
  EXPECT_EQ(rig.delegate.count("AErO", kOut, 1), 0u);
  EXPECT_EQ(CFStringGetLength(u.getInsertLabel(3)), 0);
  EXPECT_EQ(rig.sentCount(), 0u);
}

}  // namespace
