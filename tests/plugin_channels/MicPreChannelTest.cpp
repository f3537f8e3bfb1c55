// The microphone preamplifiers against the simulated unit: input types with
// their gain groups, phantom power, inserts, gains within a group, the
// unit's packets and the settings dictionary.

#include <gtest/gtest.h>

#include <algorithm>

#include "ChannelFixture.h"

using namespace channeltest;

namespace {

// (index 1, first data byte) of every packet of the property.
std::vector<std::pair<int, int>> Sends(const ChannelRig& rig, Prop property) {
  std::vector<std::pair<int, int>> out;
  for (const auto& p : rig.sent(property)) out.emplace_back(p.index1(), Byte(p));
  return out;
}

// Each name is searched for from just past the previous match, so order counts while other entries
// may lie between. {"A", "C"} is found in {"A", "B", "C"}, {"C", "A"} is not. An empty part is
// found in every list.
bool IsSubsequence(const std::vector<std::string>& all, const std::vector<std::string>& part) {
  auto it = all.begin();
  for (const std::string& s : part) {
    it = std::find(it, all.end(), s);
    if (it == all.end()) return false;
    // Stepping past the match makes a name listed twice in part need two occurrences.
    ++it;
  }
  return true;
}

// Each test gets a rig of its own, so types, groups and gains set in one test do not carry over to
// the next.
class MicPre : public testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the bodies may use micPre(0) to
  // micPre(7) without checking for null.
  void SetUp() override {
    ASSERT_TRUE(rig.opened());
    for (size_t i = 0; i < 8; ++i) ASSERT_NE(rig.micPre(i), nullptr) << i;
  }
  // Writes item 3, Mic, through the input's own property as a host would, so the usual rules of a
  // type change apply, the ungrouping of the pair among them. A failed ASSERT here leaves only
  // this helper; the test itself goes on.
  void makeMic(size_t input) { ASSERT_EQ(Set(rig.input(input), "AErl", U32Envelope(3)), 0); }

  ChannelRig rig{1, 5};  // eight preamplifiers under the analog inputs of slot 0
};

TEST_F(MicPre, LeavingMicUngroupsThePairExceptDuringARecall) {
  makeMic(0);
  makeMic(1);
  // The reset forgets the packets and notices of the two type changes but not the types: the group
  // write below is accepted because both inputs are Mic.
  rig.reset();
  // The written 3 only says "grouped"; the stored number comes from the pair. Input index 1 gives
  // pair 1 / 2 = 0, so group 1.
  EXPECT_EQ(Set(rig.input(1), "AEgp", U32Envelope(3)), 0);
  EXPECT_EQ(rig.micPre(0)->getInputGroupID(), 1u) << "inputs 1 and 2 form pair 0, group 1";
  EXPECT_EQ(rig.micPre(1)->getInputGroupID(), 1u);
  // One write sends a packet for each member. The packets count channels from 0, while the notices
  // below count elements from 1.
  EXPECT_EQ(Sends(rig, Prop::InputGroup), (std::vector<std::pair<int, int>>{{0, 1}, {1, 1}}));
  EXPECT_EQ(GetU32(rig.input(0), "AEgp"), 1u);
  EXPECT_EQ(rig.delegate.count("AEgp", kIn, 1), 1u);
  EXPECT_EQ(rig.delegate.count("AEgp", kIn, 2), 1u);

  rig.reset();
  EXPECT_EQ(Set(rig.input(0), "AErl", U32Envelope(0)), 0);  // Mic -> +4dBu
  EXPECT_EQ(rig.micPre(0)->getInputGroupID(), 0u);
  EXPECT_EQ(rig.micPre(1)->getInputGroupID(), 0u);
  // The host's item 0 goes to the unit as type 1, whereas Mic is 3 on both sides, so item numbers
  // and type bytes must not be mixed up.
  EXPECT_EQ(Sends(rig, Prop::AnalogInputType), (std::vector<std::pair<int, int>>{{0, 1}}));
  EXPECT_EQ(Sends(rig, Prop::InputGroup), (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}}));
  // Other notices may come in between; what is held fast is the order of these.
  EXPECT_TRUE(IsSubsequence(rig.delegate.selectors(),
                            {"APen", "AErl", "AEph", "AEre", "AEhf", "AEmg", "AEgr", "AEir"}))
      << testing::PrintToString(rig.delegate.selectors());
  EXPECT_EQ(GetStatus(rig.input(0), "AEgp"), kNope) << "a pair with a line input cannot be grouped";
  EXPECT_EQ(Set(rig.input(0), "AEgp", U32Envelope(1)), kNope) << "only Mic and Instrument group";

  // During a snapshot recall the stored group stays.
  makeMic(0);
  // Input 0 had to become Mic again first, since a pair with a line input refuses the group.
  EXPECT_EQ(Set(rig.input(0), "AEgp", U32Envelope(1)), 0);
  rig.micPre(0)->setAnalogInputType(kAnalogIOTypePlus4dBu, Ctx::SnapshotFileRecall);
  EXPECT_EQ(rig.micPre(0)->getInputGroupID(), 1u);
  EXPECT_EQ(rig.micPre(1)->getInputGroupID(), 1u);
  // Even a change to Mic, which may be grouped, dissolves the pair: what counts is that the type
  // changes, not where it goes.
  makeMic(0);
  EXPECT_EQ(rig.micPre(1)->getInputGroupID(), 0u) << "a change outside a recall ungroups";

  // Writing the same type again keeps the group.
  EXPECT_EQ(Set(rig.input(0), "AEgp", U32Envelope(1)), 0);
  // Input 0 is Mic already, so this write is no change of type and leaves the pair alone.
  EXPECT_EQ(Set(rig.input(0), "AErl", U32Envelope(3)), 0);
  EXPECT_EQ(rig.micPre(1)->getInputGroupID(), 1u);

  // 0 ungroups both; a group above 4 is refused.
  EXPECT_EQ(Set(rig.input(0), "AEgp", U32Envelope(5)), kNope);
  // The refused 5 neither ungroups the pair nor is clamped to 4.
  EXPECT_EQ(rig.micPre(0)->getInputGroupID(), 1u);
  EXPECT_EQ(Set(rig.input(0), "AEgp", U32Envelope(0)), 0);
  EXPECT_EQ(rig.micPre(0)->getInputGroupID(), 0u);
  EXPECT_EQ(rig.micPre(1)->getInputGroupID(), 0u);
  // Input index 3 is still a line input here, yet the list of groups and their names can be read;
  // they do not depend on the type.
  EXPECT_EQ(GetU32s(rig.input(3), "AEgQ"), (std::vector<UInt32>{0, 1, 2, 3, 4}));
  EXPECT_EQ(GetString(rig.input(3), "AEgR", U32Envelope(0)), "Off");
  EXPECT_EQ(GetString(rig.input(3), "AEgR", U32Envelope(3)), "3");
}

TEST_F(MicPre, TypesPhantomPowerAndRangesFollowTheInputType) {
  EXPECT_EQ(GetU32s(rig.input(0), "AErM"), (std::vector<UInt32>{0, 1, 2, 3, 4}));
  EXPECT_EQ(GetU32s(rig.input(4), "AErM"), (std::vector<UInt32>{0, 1, 2, 3})) << "Instrument on inputs 1-4 only";
  EXPECT_EQ(GetString(rig.input(0), "AErN", U32Envelope(4)), "Instrument");
  EXPECT_EQ(GetString(rig.input(0), "AErN", U32Envelope(0)), "+4dBu");
  EXPECT_EQ(GetString(rig.input(4), "AErN", U32Envelope(3)), "Mic");
  EXPECT_EQ(GetStatus(rig.input(4), "AErN", U32Envelope(4)), kUnop);
  // There are two kinds of refusal: 4 is a known type that this input lacks (kNope), 7 is no type
  // at all (kUnop). Neither write touches the current type, which still reads 0.
  EXPECT_EQ(Set(rig.input(4), "AErl", U32Envelope(4)), kNope);
  EXPECT_EQ(Set(rig.input(4), "AErl", U32Envelope(7)), kUnop);
  EXPECT_EQ(GetU32(rig.input(4), "AErl"), 0u);

  // Phantom power belongs to Mic.
  ASSERT_EQ(Set(rig.input(2), "AErl", U32Envelope(4)), 0);
  EXPECT_EQ(GetU32(rig.input(2), "AErl"), 4u);
  rig.reset();
  // For Instrument a write of phantom power is refused with kNope and a read with kUnop. The
  // refused write leaves the switch off and sends nothing.
  EXPECT_EQ(Set(rig.input(2), "AEph", U32Envelope(1)), kNope);
  EXPECT_EQ(GetStatus(rig.input(2), "AEph"), kUnop);
  EXPECT_FALSE(rig.micPre(2)->getPhantom());
  EXPECT_EQ(rig.sentCount(), 0u);
  // The gain range depends on the current type: 0 to 65 dB for Instrument here, 0 to 85 dB for Mic
  // below.
  EXPECT_EQ(GetF64s(rig.input(2), "AEgr"), (std::vector<Float64>{0.0, 65.0}));

  makeMic(3);
  rig.reset();
  EXPECT_EQ(Set(rig.input(3), "AEph", U32Envelope(1)), 0);
  // The same value a second time is accepted but does nothing more: one packet, one notice and one
  // dirty mark stand for both writes.
  EXPECT_EQ(Set(rig.input(3), "AEph", U32Envelope(1)), 0);
  EXPECT_EQ(Sends(rig, Prop::InputPhantomPower), (std::vector<std::pair<int, int>>{{3, 1}}));
  EXPECT_EQ(rig.delegate.count("AEph", kIn, 4), 1u) << "told only on a change";
  EXPECT_EQ(GetU32(rig.input(3), "AEph"), 1u);
  EXPECT_EQ(GetF64s(rig.input(3), "AEgr"), (std::vector<Float64>{0.0, 85.0}));
  EXPECT_EQ(rig.unit().dirtyMarks, 1);

  // A line input hands these back as not available.
  for (const char* selector : {"AEgr", "AEhf", "AEit", "AEmg", "AEph", "AEir"}) {
    // Elements count from 1, so input index 5 is element 6.
    const AudioObjectPropertyAddress address{Code(selector), kIn, 6};
    CFPropertyListRef out = nullptr;
    EXPECT_EQ(GetAt(rig.input(5), address, &out), kUnop) << selector;
  }
  EXPECT_EQ(Set(rig.input(5), "AEmg", U32Envelope(20)), kUnop);
  // The analog input still answers its own selectors and the base's.
  EXPECT_EQ(GetU32(rig.input(5), "Amtp"), 1u);
  EXPECT_EQ(GetStatus(rig.input(5), "AEzz"), kWho);
  const AudioObjectPropertyAddress has{FourCC("AEgp"), kIn, 6};
  // A line input lists the group selector even though reading it can be refused while the pair
  // cannot be grouped. Phantom power is not listed at all.
  EXPECT_TRUE(rig.input(5)->_customPropertyHasProperty(kUnitID, 0, &has));
  const AudioObjectPropertyAddress hasNot{FourCC("AEph"), kIn, 6};
  EXPECT_FALSE(rig.input(5)->_customPropertyHasProperty(kUnitID, 0, &hasNot));

  // Trims have no meaning for Mic: the write is accepted and changes nothing.
  rig.reset();
  EXPECT_EQ(Set(rig.input(3), "AEtr", F64Envelope(1.0)), 0);
  // The read gives the same answer as the unknown selector above, although the write just returned
  // 0.
  EXPECT_EQ(GetStatus(rig.input(3), "AEtr"), kWho);
  EXPECT_EQ(rig.sentCount(), 0u);

  ChannelRig newer(9, 5);
  // The list lacks item 2 here but the others keep their numbers: Mic stands third and is still 3.
  // A position in the list must not be used as an item number.
  EXPECT_EQ(GetU32s(newer.input(4), "AErM"), (std::vector<UInt32>{0, 1, 3}));
  EXPECT_EQ(GetU32s(newer.input(0), "AErM"), (std::vector<UInt32>{0, 1, 3, 4}));
}

TEST_F(MicPre, AnInsertAssignedToAChannelSwitchesItsInsertOn) {
  makeMic(1);
  rig.reset();
  // The channel had no insert, so this one write does two things: it assigns insert 5 and turns
  // the switch on, with a packet for each.
  EXPECT_EQ(Set(rig.input(1), "AEit", U32Envelope(5)), 0);
  EXPECT_EQ(rig.micPre(1)->getInsertSendID(), 5u);
  EXPECT_TRUE(rig.micPre(1)->getInsertEnable());
  EXPECT_EQ(Sends(rig, Prop::InsertAssign), (std::vector<std::pair<int, int>>{{1, 5}}));
  EXPECT_EQ(Sends(rig, Prop::InsertEnable), (std::vector<std::pair<int, int>>{{1, 1}}));
  EXPECT_EQ(GetU32(rig.input(1), "AEit"), 5u);
  EXPECT_EQ(GetU32(rig.input(1), "AEir"), 1u);
  // All eight preamplifier inputs are told about AEiu, not just the one written, because a
  // listener on another channel has to refresh too.
  for (UInt32 element = 1; element <= 8; ++element) EXPECT_EQ(rig.delegate.count("AEiu", kIn, element), 1u);
  EXPECT_EQ(rig.delegate.count("AEiu", kIn, 9), 0u) << "AES inputs have no inserts";

  rig.reset();
  EXPECT_EQ(Set(rig.input(1), "AEit", U32Envelope(0)), 0);
  EXPECT_TRUE(rig.micPre(1)->getInsertEnable()) << "removing the insert leaves the switch";
  EXPECT_GE(rig.delegate.count("AEir", kIn, 2), 1u);
  // The switch is still on inside the channel, but without an insert it cannot be read.
  EXPECT_EQ(GetStatus(rig.input(1), "AEir"), kUnop);
  EXPECT_TRUE(Sends(rig, Prop::InsertEnable).empty());

  rig.reset();
  // 9 is beyond the eight inserts and a Float64 is the wrong kind of value; both get the same
  // answer and leave the channel without an insert.
  EXPECT_EQ(Set(rig.input(1), "AEit", U32Envelope(9)), kBadObject);
  EXPECT_EQ(Set(rig.input(1), "AEit", F64Envelope(2.0)), kBadObject);
  EXPECT_EQ(rig.micPre(1)->getInsertSendID(), 0u);
  EXPECT_EQ(rig.sentCount(), 0u);

  // The unit's own insert reports.
  auto apply = [&](Prop property, UInt8 byte) {
    const _Quorinth2DriverCommandPacket packet = Packet(property, 1, 0, byte);
    return rig.input(1)->packetFromHardwareArrived(&packet);
  };
  // The switch was left on when the insert was removed above. It has to go off first, or the check
  // after the next report would hold without the report doing anything.
  EXPECT_TRUE(apply(Prop::InsertEnable, 0));
  EXPECT_TRUE(apply(Prop::InsertAssign, 2));
  EXPECT_TRUE(rig.micPre(1)->getInsertEnable()) << "a first insert switches the insert on";
  // Off again, so that a change from insert 2 to 3 would show if it switched the insert on.
  EXPECT_TRUE(apply(Prop::InsertEnable, 0));
  EXPECT_TRUE(apply(Prop::InsertAssign, 3));
  EXPECT_EQ(rig.micPre(1)->getInsertSendID(), 3u);
  EXPECT_FALSE(rig.micPre(1)->getInsertEnable()) << "changing the insert changes only the insert";
  EXPECT_TRUE(apply(Prop::InsertAssign, 9));
  EXPECT_EQ(rig.micPre(1)->getInsertSendID(), 0u) << "an insert beyond 8 is no insert";
  EXPECT_EQ(GetU32(rig.input(1), "AEit"), 0u);
  // The channel holds no insert now and the switch is off. 12 counts as no insert, so going from
  // none to none must leave the switch off.
  EXPECT_TRUE(apply(Prop::InsertAssign, 12));
  EXPECT_FALSE(rig.micPre(1)->getInsertEnable()) << "no insert switches nothing on";
  EXPECT_EQ(rig.sentCount(), 0u);

  // A snapshot's insert beyond 8 is no insert either: it reaches the unit
  // as 0.
  EXPECT_TRUE(apply(Prop::InsertAssign, 6));
  // storeCreate hands over a dictionary that the caller releases, which happens once the recall is
  // done with it.
  CFMutableDictionaryRef stored = rig.micPre(1)->storeCreate();
  const SInt32 beyond = 9;
  CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &beyond);
  CFDictionarySetValue(stored, CFSTR("Insert ID"), number);
  // The test gives up its own reference here and relies on the dictionary holding one until the
  // recall.
  CFRelease(number);
  rig.reset();
  rig.micPre(1)->recall(stored, _eChangeContext::SnapshotFileRecall);
  CFRelease(stored);
  EXPECT_EQ(rig.micPre(1)->getInsertSendID(), 0u);
  EXPECT_EQ(Sends(rig, Prop::InsertAssign), (std::vector<std::pair<int, int>>{{1, 0}}));
}

TEST_F(MicPre, GainsMoveTogetherWithinAGroupAndStayInRange) {
  makeMic(0);
  makeMic(1);
  ASSERT_EQ(Set(rig.input(0), "AEgp", U32Envelope(1)), 0);
  // Set directly, this moves one member and not its partner. The pair now stands at 0 and 80 dB, a
  // distance that later group moves keep.
  rig.micPre(1)->setMicGain(80, kGainChangeFromHardware, false);
  rig.reset();

  // The write asks for a step of 60, but channel 1 has only 85 - 80 = 5 dB left. Both move by 5,
  // to 5 and 85.
  EXPECT_EQ(Set(rig.input(0), "AEmg", U32Envelope(60)), 0);
  EXPECT_EQ(rig.micPre(0)->getMicGain(), 5) << "the partner can only go up by 5 dB";
  EXPECT_EQ(rig.micPre(1)->getMicGain(), 85);
  EXPECT_EQ(Sends(rig, Prop::MicInputGain), (std::vector<std::pair<int, int>>{{0, 5}}))
      << "only the written channel is sent; the unit moves the group";
  EXPECT_EQ(GetU32(rig.input(1), "AEmg"), 85u);
  // One write changed two gains, which gives two marks.
  EXPECT_EQ(rig.unit().dirtyMarks, 2);

  // A report from the unit moves the group without sending anything.
  rig.reset();
  // Channel 1 is to go from 85 to 45, a step of -40, but channel 0 has only 5 dB left above 0.
  // Both go down by 5, to 0 and 80.
  EXPECT_EQ(Kesto2DeviceMicPreGroups::setMicGainForInput(&rig.unit(), 1, 45, kGainChangeFromHardware), 0);
  EXPECT_EQ(rig.micPre(0)->getMicGain(), 0);
  EXPECT_EQ(rig.micPre(1)->getMicGain(), 80) << "the group goes down only as far as its lowest member can";
  EXPECT_EQ(rig.sentCount(), 0u);

  // Out-of-range gains set directly change nothing; the instrument gain
  // still tells the host.
  rig.reset();
  // 90 is above the Mic limit of 85, and 70 below is above the Instrument limit of 65. Direct
  // setters drop such values; they do not clamp them as a write through AEmg does.
  rig.micPre(2)->setMicGain(90, kGainChangeFromSoftware, true);
  EXPECT_EQ(rig.micPre(2)->getMicGain(), 0);
  EXPECT_TRUE(rig.delegate.notices.empty());
  rig.micPre(2)->setInstrumentGain(70, kGainChangeFromSoftware, true);
  EXPECT_EQ(rig.micPre(2)->getInstrumentGain(), 0);
  EXPECT_EQ(rig.delegate.selectors(), (std::vector<std::string>{"AEmg"}));
  EXPECT_EQ(rig.sentCount(), 0u);
  EXPECT_EQ(rig.unit().dirtyMarks, 0);

  // An instrument input alone takes its own range.
  ASSERT_EQ(Set(rig.input(2), "AErl", U32Envelope(4)), 0);
  rig.reset();
  // On an Instrument input AEmg writes the instrument gain. 200 is clamped to 65 and goes out
  // under the instrument property, not the microphone one.
  EXPECT_EQ(Set(rig.input(2), "AEmg", U32Envelope(200)), 0);
  EXPECT_EQ(rig.micPre(2)->getInstrumentGain(), 65);
  EXPECT_EQ(Sends(rig, Prop::InstrumentInputGain), (std::vector<std::pair<int, int>>{{2, 65}}));
  EXPECT_EQ(Kesto2DeviceMicPreGroups::setMicGainForInput(&rig.unit(), 9, 10, kGainChangeFromHardware), kNope)
      << "no preamplifier on an AES input";
}

TEST_F(MicPre, TheUnitsPacketsReachThePreamplifierThroughItsInput) {
  // The input number serves twice: it picks the object that gets the packet, and it is the
  // packet's own index.
  auto apply = [&](size_t input, Prop property, UInt8 byte) {
    const _Quorinth2DriverCommandPacket packet = Packet(property, static_cast<UInt8>(input), 0, byte);
    return rig.input(input)->packetFromHardwareArrived(&packet);
  };
  // The types come first, because a pair of Mic and Instrument can be grouped while a line input
  // cannot.
  EXPECT_TRUE(apply(2, Prop::AnalogInputType, 3));
  EXPECT_TRUE(apply(3, Prop::AnalogInputType, 4));
  EXPECT_EQ(rig.micPre(2)->getAnalogInputType(), kAnalogIOTypeMic);
  EXPECT_TRUE(apply(2, Prop::InputPhantomPower, 1));
  EXPECT_TRUE(rig.micPre(2)->getPhantom());
  // The reported 1 is not stored as it is. Index 3 lies in pair 3 / 2 = 1, which makes group 2 for
  // both members.
  EXPECT_TRUE(apply(3, Prop::InputGroup, 1));
  EXPECT_EQ(rig.micPre(2)->getInputGroupID(), 2u) << "inputs 3 and 4 form pair 1";
  EXPECT_EQ(rig.micPre(3)->getInputGroupID(), 2u);
  EXPECT_TRUE(apply(2, Prop::HighPassFilter, 1));
  EXPECT_TRUE(rig.micPre(2)->getHighPassFilter());
  EXPECT_EQ(GetU32(rig.input(2), "AEhf"), 1u);
  EXPECT_TRUE(apply(2, Prop::SoftLimit, 1)) << "the analog input keeps its own settings";
  EXPECT_EQ(rig.analogIn(2)->getSoftLimit(), 1u);
  EXPECT_EQ(rig.sentCount(), 0u);
  // A type report from the unit ungroups in the Hardware context: nothing
  // is sent.
  EXPECT_TRUE(apply(3, Prop::AnalogInputType, 1));
  EXPECT_EQ(rig.micPre(2)->getInputGroupID(), 0u);
  EXPECT_EQ(rig.sentCount(), 0u);
}

TEST_F(MicPre, TheUnitsDecoderHandsItsReportsToTheChannels) {
  // Here the packet goes to the unit, which has to find the channel from the packet's index,
  // whereas the test above hands it to the input directly.
  auto report = [&](Prop property, UInt8 index, UInt8 byte) {
    const _Quorinth2DriverCommandPacket packet = Packet(property, index, 0, byte);
    return rig.unit().packetFromHardwareArrived(&packet);
  };
  // The type is reported before the rest because the gain is later read through AEmg, which a line
  // input refuses.
  EXPECT_EQ(report(Prop::AnalogInputType, 6, 3), 1);
  EXPECT_EQ(report(Prop::InputPhantomPower, 6, 1), 1);
  report(Prop::MicInputGain, 6, 30);
  // Trims travel in tenths of a dB: 0x0A is 10, read as 1.0 dB below.
  EXPECT_EQ(report(Prop::AnalogOutputTrim, 6, 0x0A), 1);
  EXPECT_EQ(rig.micPre(6)->getAnalogInputType(), kAnalogIOTypeMic);
  EXPECT_TRUE(rig.micPre(6)->getPhantom());
  EXPECT_EQ(rig.micPre(6)->getMicGain(), 30);
  EXPECT_DOUBLE_EQ(rig.analogOut(6)->getPlus4Trim(), 1.0);
  EXPECT_EQ(GetU32(rig.input(6), "AEmg"), 30u);
  EXPECT_EQ(rig.sentCount(), 0u) << "reports are never sent back";
  EXPECT_EQ(rig.delegate.count("AEph", kIn, 7), 2u) << "once for the new type, once for the phantom power";
}

TEST_F(MicPre, SettingsCarryThePreamplifierAndTheInput) {
  // The order of these writes matters. The pair can be grouped only once both are Mic, phantom
  // power needs Mic as well, and a later type change would dissolve the group again.
  makeMic(0);
  makeMic(1);
  ASSERT_EQ(Set(rig.input(0), "AEgp", U32Envelope(1)), 0);
  ASSERT_EQ(Set(rig.input(0), "AEmg", U32Envelope(42)), 0);
  ASSERT_EQ(Set(rig.input(0), "AEph", U32Envelope(1)), 0);
  ASSERT_EQ(Set(rig.input(0), "AEhf", U32Envelope(1)), 0);
  ASSERT_EQ(Set(rig.input(0), "AEit", U32Envelope(6)), 0);
  // AEmg would reach the microphone gain on a Mic input, so the instrument gain is set directly.
  // 12 differs from 42, which shows up a mix-up of the two entries.
  rig.micPre(0)->setInstrumentGain(12, kGainChangeFromHardware, false);
  rig.analogIn(0)->setCustomLabel(CFSTR("Vox"), Ctx::AppSet);
  CFMutableDictionaryRef settings = rig.input(0)->storeCreate();
  EXPECT_EQ(CFDictionaryGetCount(settings), 16) << "seven preamplifier and nine input entries";

  ChannelRig other(1, 5);
  // This context takes the label but leaves the preamplifier as it was, and nothing goes to the
  // unit.
  other.input(0)->recall(settings, Ctx::NonVolatileRecall);
  EXPECT_EQ(Name(other.input(0)), "Vox");
  EXPECT_EQ(other.micPre(0)->getAnalogInputType(), kAnalogIOTypePlus4dBu);
  EXPECT_EQ(other.sentCount(), 0u);

  other.input(0)->recall(settings, Ctx::SnapshotFileRecall);
  Kesto2DeviceMicPreChannel* micPre = other.micPre(0);
  EXPECT_EQ(micPre->getAnalogInputType(), kAnalogIOTypeMic);
  EXPECT_EQ(micPre->getMicGain(), 42);
  EXPECT_EQ(micPre->getInstrumentGain(), 12);
  EXPECT_TRUE(micPre->getPhantom());
  EXPECT_TRUE(micPre->getHighPassFilter());
  EXPECT_EQ(micPre->getInsertSendID(), 6u);
  EXPECT_TRUE(micPre->getInsertEnable());
  // Input index 1 of this rig is still a line input, yet the stored group is taken. The rule about
  // groupable types binds the host's writes, not a recall.
  EXPECT_EQ(micPre->getInputGroupID(), 1u);
  EXPECT_EQ(Sends(other, Prop::AnalogInputType), (std::vector<std::pair<int, int>>{{0, 3}}));
  EXPECT_EQ(Sends(other, Prop::MicInputGain), (std::vector<std::pair<int, int>>{{0, 42}}));
  EXPECT_EQ(Sends(other, Prop::InstrumentInputGain), (std::vector<std::pair<int, int>>{{0, 12}}));
  EXPECT_EQ(Sends(other, Prop::InputGroup), (std::vector<std::pair<int, int>>{{0, 1}}));
  // A recall leaves the unit unmarked, unlike the host's writes.
  EXPECT_EQ(other.unit().dirtyMarks, 0);
  CFRelease(settings);
}

}  // namespace

namespace {

// A stored group and a reported type are taken as they come, as the unit
// holds them.
TEST_F(MicPre, StoredGroupsAndReportedTypesAreTakenAsTheyCome) {
  CFMutableDictionaryRef settings = rig.analogIn(0)->storeCreate();
  const SInt32 group = 6;
  CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &group);
  CFDictionarySetValue(settings, CFSTR("Group ID"), number);
  CFRelease(number);
  // A host writing group 6 would be refused, and input 0 would otherwise get group 1 from its
  // pair. The recall applies neither rule.
  rig.micPre(0)->recall(settings, Ctx::SnapshotFileRecall);
  CFRelease(settings);
  EXPECT_EQ(rig.micPre(0)->getInputGroupID(), 6u);
  // The host gets kUnop for type 7; the same number reported by the unit is stored.
  const _Quorinth2DriverCommandPacket packet = Packet(Prop::AnalogInputType, 1, 0, 7);
  EXPECT_TRUE(rig.input(1)->packetFromHardwareArrived(&packet));
  EXPECT_EQ(rig.micPre(1)->getAnalogInputType(), 7u);
}

}  // namespace
