// Analog inputs and outputs against the simulated unit: types, trims, soft
// limits, reference levels, what each write sends, the unit's own packets,
// and the settings dictionaries with their recall.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "ChannelFixture.h"

using namespace channeltest;

namespace {

// Drives the channels of a simulated unit from both sides. Client writes go in through Set with a
// four-letter selector and an envelope, and the tests then look at the stored value, the packets
// the rig recorded, the notices its delegate received and the dirty marks of the unit. In the
// other direction, hand-built packets go straight to a channel, which has to take the value over
// without sending it back. Settings stored from one rig are recalled into a second one to compare
// the recall contexts. Packets, notices and marks add up until the rig is reset, so set-up steps
// are usually followed by a reset before anything is counted.
TEST(AnalogChannels, TrimWritesAreRoundedClampedAndSentPerType) {
  ChannelRig rig(1, 6);
  ASSERT_TRUE(rig.opened());
  struct Case {
    bool output;
    UInt32 typeID;  // 0 +4dBu, 1 -10dBV, 2 Variable
    double written;
    double stored;
    Prop property;
    UInt8 kind;  // index 2 of the packet
    UInt8 byte;  // dB x 10 (x 2 for the variable trim), signed
  };
  // Line trims are rounded to tenths and held within -2 to 2, the variable trim to whole numbers
  // from 0 to 25. So -0.26 becomes -0.3 and goes out as -3, which is 0xFD in a signed byte; -3.26
  // stops at -2.0 and goes out as -20, 0xEC; 12.7 becomes 13 and goes out doubled, as 26.
  const Case cases[] = {
      {false, 0, 1.04, 1.0, Prop::AnalogInputTrim, 0, 10},
      {false, 0, 3.0, 2.0, Prop::AnalogInputTrim, 0, 20},
      {false, 1, -0.26, -0.3, Prop::AnalogInputTrim, 1, 0xFD},
      {false, 2, 12.7, 13.0, Prop::AnalogInputVariableTrim, 0, 26},
      {false, 2, -1.0, 0.0, Prop::AnalogInputVariableTrim, 0, 0},
      {true, 0, 0.26, 0.3, Prop::AnalogOutputTrim, 0, 3},
      {true, 1, -3.26, -2.0, Prop::AnalogOutputTrim, 1, 0xEC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.output ? "output" : "input") << " type " << c.typeID << " trim "
                                    << c.written);
    Kesto2DeviceChannel* channel = c.output ? rig.output(3) : rig.input(3);
    // The type comes first because the one trim selector acts on the trim of the current type.
    ASSERT_EQ(Set(channel, "AErl", U32Envelope(c.typeID)), 0);
    // Start from a trim that differs from the expected one.
    if (!c.output && c.typeID == 2) {
      // A write that changes nothing may send nothing, and then the packet count below would not
      // hold. No row expects 5.0 here or 0.5 in the branches below.
      rig.analogIn(3)->setVarTrim(5.0, Ctx::Hardware);
    } else if (c.output) {
      c.typeID == 0 ? rig.analogOut(3)->setPlus4Trim(0.5, Ctx::Hardware)
                    : rig.analogOut(3)->setMinus10Trim(0.5, Ctx::Hardware);
    } else {
      c.typeID == 0 ? rig.analogIn(3)->setPlus4Trim(0.5, Ctx::Hardware)
                    : rig.analogIn(3)->setMinus10Trim(0.5, Ctx::Hardware);
    }
    // Drops the packets, notices and marks of the type change and the starting trim, so the ones
    // counted below belong to the trim write.
    rig.reset();
    EXPECT_EQ(Set(channel, "AEtr", F64Envelope(c.written)), 0);
    const std::vector<Float64> trim = GetF64s(channel, "AEtr");
    ASSERT_EQ(trim.size(), 1u);
    EXPECT_DOUBLE_EQ(trim[0], c.stored);
    const auto sent = rig.sent(c.property);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].index1(), 3);
    // For the line types this index tells the unit which trim is meant: 0 for +4dBu, 1 for -10dBV.
    EXPECT_EQ(sent[0].index2(), c.kind);
    EXPECT_EQ(Byte(sent[0]), c.byte);
    EXPECT_EQ(rig.sentCount(), 1u);
    // Clients count elements from one, so channel 3 is announced as element 4, while the packet
    // carries the 3.
    EXPECT_EQ(rig.delegate.count("AEtr", c.output ? kOut : kIn, 4), 1u);
    EXPECT_EQ(rig.unit().dirtyMarks, 1);
  }
  // Depends on the loop: its last input row left input 3 on the Variable type, and the range
  // reported is that of the current type.
  EXPECT_EQ(GetF64s(rig.input(3), "AEtv"), (std::vector<Float64>{0.0, 25.0})) << "the Variable range";
  EXPECT_EQ(GetF64s(rig.output(3), "AEtv"), (std::vector<Float64>{-2.0, 2.0}));
  // Unreadable trims are refused without a change.
  rig.reset();
  EXPECT_EQ(Set(rig.input(3), "AEtr", U32Envelope(1)), kWho);
  // NaN compares false with both limits, so clamping alone could let it through; it has to be
  // refused.
  EXPECT_EQ(Set(rig.input(3), "AEtr", F64Envelope(std::nan(""))), kWho);
  EXPECT_EQ(Set(rig.output(3), "AEtr", U32Envelope(1)), kWho);
  EXPECT_EQ(rig.sentCount(), 0u);
}

TEST(AnalogChannels, SoftLimitChoicesDependOnTheModuleType) {
  ChannelRig rig(1, 6);  // input 0 on module type 1, input 8 on type 6
  Kesto2DeviceChannel* multiple = rig.input(0);
  Kesto2DeviceChannel* single = rig.input(8);
  // The full list has six choices. The shorter one skips from 1 to 5, so a choice is an identifier
  // and not a position in the list.
  EXPECT_EQ(GetU32s(multiple, "AEsM"), (std::vector<UInt32>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(GetU32s(single, "AEsM"), (std::vector<UInt32>{0, 1, 5}));
  EXPECT_EQ(GetString(multiple, "AEsN", U32Envelope(1)), "-2 dBfs");
  // The same identifier 1 has another name on each module type, so a name is only valid for the
  // channel it was asked from.
  EXPECT_EQ(GetString(single, "AEsN", U32Envelope(1)), "On");
  EXPECT_EQ(GetString(single, "AEsN", U32Envelope(5)), "Previous");
  EXPECT_EQ(GetStatus(single, "AEsN", U32Envelope(6)), kNope);

  // The write reports success although nothing is stored, sent or announced. The status alone does
  // not tell a client that its choice was taken.
  EXPECT_EQ(Set(multiple, "AEsl", U32Envelope(7)), 0);
  EXPECT_EQ(GetU32(multiple, "AEsl"), 0u) << "a choice above 5 is ignored";
  EXPECT_EQ(rig.sentCount(), 0u);
  EXPECT_EQ(rig.delegate.notices.size(), 0u);

  // The same 7 is accepted here and stored and sent as 1, because this input knows only on and
  // off.
  EXPECT_EQ(Set(single, "AEsl", U32Envelope(7)), 0);
  EXPECT_EQ(GetU32(single, "AEsl"), 1u) << "any non-zero choice switches the limit on";
  const auto sent = rig.sent(Prop::SoftLimit);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].index1(), 8);
  EXPECT_EQ(Byte(sent[0]), 1);

  EXPECT_EQ(Set(multiple, "AEsl", U32Envelope(3)), 0);
  EXPECT_EQ(GetU32(multiple, "AEsl"), 3u);
  // A value of the wrong size is an error, unlike a readable number that is out of range.
  EXPECT_EQ(Set(multiple, "AEsl", F64Envelope(3.0)), kWho);
}

TEST(AnalogChannels, ReferenceLevelsAreTheFiveEvenValuesOfLineTypes) {
  ChannelRig rig(1, 6);
  Kesto2DeviceChannel* in = rig.input(2);
  Kesto2DeviceChannel* out = rig.output(2);
  // The order counts as well as the content: inputs list the levels from 8 down, outputs from 0
  // up.
  EXPECT_EQ(GetU32s(in, "AEdS"), (std::vector<UInt32>{8, 6, 4, 2, 0}));
  EXPECT_EQ(GetU32s(out, "AEdS"), (std::vector<UInt32>{0, 2, 4, 6, 8}));
  EXPECT_EQ(GetString(in, "AEdT", U32Envelope(4)), "-16 dBfs");
  EXPECT_EQ(GetString(out, "AEdT", U32Envelope(8)), "-12 dBfs");
  // Three failures with three codes: a number that is no level, no qualifier at all, and a
  // qualifier of the wrong size.
  EXPECT_EQ(GetStatus(in, "AEdT", U32Envelope(3)), kUnop);
  EXPECT_EQ(GetStatus(in, "AEdT"), kNope) << "a name needs its qualifier";
  EXPECT_EQ(GetStatus(in, "AEdT", F64Envelope(4.0)), kWho) << "a qualifier that cannot be read";

  for (Kesto2DeviceChannel* channel : {in, out}) {
    rig.reset();
    // The refusal has to come before any side effect, so the stored level, the packets and the
    // dirty marks are all checked after it.
    EXPECT_EQ(Set(channel, "AEdr", U32Envelope(3)), kNope);
    EXPECT_EQ(GetU32(channel, "AEdr"), 0u);
    EXPECT_EQ(rig.sentCount(), 0u);
    EXPECT_EQ(rig.unit().dirtyMarks, 0);
    EXPECT_EQ(Set(channel, "AEdr", U32Envelope(4)), 0);
    EXPECT_EQ(GetU32(channel, "AEdr"), 4u);
    const auto sent = rig.sent(channel->isInput() ? Prop::AnalogInputDigitalReferenceLevel
                                                  : Prop::AnalogOutputDigitalReferenceLevel);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Byte(sent[0]), 4);
    EXPECT_EQ(sent[0].index1(), 2);
  }
  // Variable inputs have no reference level.
  ASSERT_EQ(Set(in, "AErl", U32Envelope(2)), 0);
  EXPECT_EQ(GetStatus(in, "AEdS"), kWho);
  EXPECT_EQ(GetStatus(in, "AEdr"), kWho);
  EXPECT_EQ(GetStatus(in, "AEdT", U32Envelope(4)), kWho);
}

// A ZeVA board offers no variable level, with or without preamplifiers
// over its inputs: a client asking for it is refused and nothing changes;
// a board of the first generation beside it takes it.
TEST(AnalogChannels, AZeVABoardRefusesTheVariableTypeItDoesNotOffer) {
  struct Case {
    const char* name;
    std::uint8_t secondSlot;
    // The code depends on what lies over the inputs: the same request for type 2 gives kWho on
    // plain line inputs and kUnop under preamplifiers.
    OSStatus refused;
    std::vector<UInt32> offered;
  };
  // The second slot decides which list input 0 offers: with 5 there it gains types 3 and 4, yet 2
  // is absent from both lists.
  for (const Case& c : {Case{"line inputs", 6, kWho, {0, 1}}, Case{"under preamplifiers", 5, kUnop, {0, 1, 3, 4}}}) {
    SCOPED_TRACE(c.name);
    ChannelRig rig(8, c.secondSlot);
    Kesto2DeviceChannel* in = rig.input(0);
    ASSERT_EQ(GetU32s(in, "AErM"), c.offered);
    // Nothing is counted from opening the rig, so the zero packets and notices below are those of
    // the refused write.
    rig.reset();
    EXPECT_EQ(Set(in, "AErl", U32Envelope(2)), c.refused);
    EXPECT_EQ(GetU32(in, "AErl"), 0u) << "+4dBu as it was";
    EXPECT_EQ(rig.sentCount(), 0u);
    EXPECT_TRUE(rig.delegate.notices.empty());
  }
  ChannelRig rig(8, 6);
  EXPECT_EQ(Set(rig.input(16), "AErl", U32Envelope(2)), 0) << "the first generation's board offers it";
  EXPECT_EQ(GetU32(rig.input(16), "AErl"), 2u);
}

TEST(AnalogChannels, TypeChangesSendOnceAndTellTheDependentProperties) {
  ChannelRig rig(8, 6);  // slot 0 is an analog module of the second generation
  Kesto2DeviceChannel* in = rig.input(0);
  EXPECT_EQ(GetU32s(in, "AErM"), (std::vector<UInt32>{0, 1}));
  EXPECT_EQ(GetU32s(rig.input(16), "AErM"), (std::vector<UInt32>{0, 1, 2}));
  // The name can be read even though this input does not offer the type; names and the list of
  // choices are separate questions.
  EXPECT_EQ(GetString(in, "AErN", U32Envelope(2)), "Variable");
  EXPECT_EQ(GetStatus(in, "AErN", U32Envelope(3)), kUnop) << "no preamplifier on this input";
  EXPECT_EQ(GetU32(in, "AErl"), 0u) << "+4dBu at first";

  EXPECT_EQ(Set(in, "AErl", U32Envelope(1)), 0);
  EXPECT_EQ(GetU32(in, "AErl"), 1u);
  const auto sent = rig.sent(Prop::AnalogInputType);
  ASSERT_EQ(sent.size(), 1u);
  // Client identifiers and the unit's type numbers differ: identifier 1 goes out as 2. Sending the
  // identifier as it is would select another type.
  EXPECT_EQ(Byte(sent[0]), 2) << "-10dBV is type 2";
  // The comparison fixes the order too: the type itself first, then the trim, its range and the
  // three reference level properties, all of which depend on it.
  EXPECT_EQ(rig.delegate.selectors(), (std::vector<std::string>{"AErl", "AEtr", "AEtv", "AEdr", "AEdS", "AEdT"}));
  rig.reset();
  // Writing the current type again must cause neither a packet nor a notice.
  EXPECT_EQ(Set(in, "AErl", U32Envelope(1)), 0);
  EXPECT_EQ(rig.sentCount(), 0u);
  EXPECT_TRUE(rig.delegate.notices.empty());
  // Here the wrong choice gives kWho and the unreadable value kNope, the reverse of what the
  // reference level returns for those two cases.
  EXPECT_EQ(Set(in, "AErl", U32Envelope(3)), kWho);
  EXPECT_EQ(Set(in, "AErl", F64Envelope(1.0)), kNope);

  // Outputs: identifier 1 is type 2, sent as the output reference level.
  Kesto2DeviceChannel* out = rig.output(0);
  rig.reset();
  EXPECT_EQ(Set(out, "AErl", U32Envelope(1)), 0);
  const auto outSent = rig.sent(Prop::AnalogOutputReferenceLevel);
  ASSERT_EQ(outSent.size(), 1u);
  EXPECT_EQ(Byte(outSent[0]), 2);
  // For an output only the trim is announced along with the type, where the input told four more
  // properties.
  EXPECT_EQ(rig.delegate.selectors(), (std::vector<std::string>{"AErl", "AEtr"}));
  rig.reset();
  EXPECT_EQ(Set(out, "AErl", U32Envelope(1)), 0);
  EXPECT_EQ(rig.sentCount(), 0u);
  EXPECT_TRUE(rig.delegate.notices.empty());
  // The status for a type that is not offered also differs by direction: kUnop here, kWho on the
  // input above.
  EXPECT_EQ(Set(out, "AErl", U32Envelope(2)), kUnop);
  EXPECT_EQ(GetString(out, "AErN", U32Envelope(1)), "-10dBV");
  EXPECT_EQ(GetStatus(out, "AErN", U32Envelope(2)), kUnop);
  EXPECT_EQ(Set(out, "APen", StringEnvelope("Monitor")), kWho) << "outputs have no custom label";

  // Phase: told on every write, sent on a change.
  rig.reset();
  // Two equal writes give two notices but one packet. That differs from the type, where a repeated
  // write stays silent altogether.
  EXPECT_EQ(Set(in, "AEre", U32Envelope(1)), 0);
  EXPECT_EQ(Set(in, "AEre", U32Envelope(1)), 0);
  EXPECT_EQ(rig.sent(Prop::InputPolarityReverse).size(), 1u);
  EXPECT_EQ(rig.delegate.count("AEre", kIn, 1), 2u);
  EXPECT_EQ(GetU32(in, "AEre"), 1u);
}

TEST(AnalogChannels, TheUnitsPacketsApplyWithoutSendingAnythingBack) {
  ChannelRig rig(1, 6);
  auto* in = rig.analogIn(5);
  auto* out = rig.analogOut(5);
  // Builds a packet and hands it to the channel as if the unit had sent it. The index defaults to
  // 5, the index of both channels used here, and the result says whether the channel took the
  // packet.
  auto apply = [](Kesto2DeviceChannel* channel, Prop property, UInt8 index2, UInt8 byte, UInt8 index1 = 5) {
    const _Quorinth2DriverCommandPacket packet = Packet(property, index1, index2, byte);
    return channel->packetFromHardwareArrived(&packet);
  };
  // 0xF6 is -10 as a signed byte and so -1.0; the second index, 1, picks the -10dBV trim.
  EXPECT_TRUE(apply(in, Prop::AnalogInputTrim, 1, 0xF6));
  EXPECT_DOUBLE_EQ(in->getMinus10Trim(), -1.0);
  EXPECT_TRUE(apply(in, Prop::AnalogInputTrim, 0, 0x0F));
  EXPECT_DOUBLE_EQ(in->getPlus4Trim(), 1.5);
  // The second index is neither 0 nor 1, so it names none of the two line trims. The packet still
  // counts as taken.
  EXPECT_TRUE(apply(in, Prop::AnalogInputTrim, 2, 0x05));
  // The byte counts half steps, so 27 is 13.5. A client write would have been rounded to a whole
  // number.
  EXPECT_TRUE(apply(in, Prop::AnalogInputVariableTrim, 0, 27));
  EXPECT_DOUBLE_EQ(in->getVarTrim(), 13.5);
  // In the unit's numbering 0 is the Variable type, which clients know as identifier 2.
  EXPECT_TRUE(apply(in, Prop::AnalogInputType, 0, 0));
  EXPECT_EQ(in->getAnalogInputType(), kAnalogIOTypeVariable);
  EXPECT_TRUE(apply(in, Prop::SoftLimit, 0, 2));
  EXPECT_EQ(in->getSoftLimit(), 2u);
  EXPECT_TRUE(apply(in, Prop::InputPolarityReverse, 0, 1));
  EXPECT_TRUE(in->getPhaseInvert());
  EXPECT_TRUE(apply(in, Prop::AnalogInputDigitalReferenceLevel, 0, 6));
  EXPECT_EQ(in->getDigRefLevel(), 6u);
  EXPECT_TRUE(apply(in, Prop::AnalogOutputTrim, 0, 1)) << "every packet of the channel's index is taken";
  // The one call that overrides the default index, so the refusal is due to the address and not to
  // the property or the value.
  EXPECT_FALSE(apply(in, Prop::AnalogInputTrim, 0, 1, 6)) << "another channel's packet";
  EXPECT_FALSE(in->packetFromHardwareArrived(nullptr));

  EXPECT_TRUE(apply(out, Prop::AnalogOutputReferenceLevel, 0, 2));
  EXPECT_EQ(out->getAnalogOutputType(), kAnalogIOTypeMinus10dBV);
  EXPECT_TRUE(apply(out, Prop::AnalogOutputTrim, 1, 0xEC));
  EXPECT_DOUBLE_EQ(out->getMinus10Trim(), -2.0);
  EXPECT_TRUE(apply(out, Prop::AnalogOutputDigitalReferenceLevel, 0, 8));
  EXPECT_EQ(out->getDigRefLevel(), 8u);
  EXPECT_EQ(rig.sentCount(), 0u) << "nothing goes back to the unit";
  EXPECT_GT(rig.unit().dirtyMarks, 0) << "a change on the unit makes the snapshot dirty";
  // Clients still have to hear of the change; they know channel 5 as element 6.
  EXPECT_GT(rig.delegate.count("AEtr", kIn, 6), 0u);

  // The unit's reports are taken as it makes them, also outside the ranges
  // a client may write; only a digital reference level must be one of the
  // five levels.
  rig.reset();
  EXPECT_TRUE(apply(in, Prop::AnalogInputVariableTrim, 0, 60));  // 30 dB
  EXPECT_TRUE(apply(in, Prop::AnalogInputTrim, 0, 0x7F));        // +12.7 dB
  EXPECT_TRUE(apply(in, Prop::SoftLimit, 0, 9));
  // Taken, but without effect: 3 is not one of the levels, so the 6 set earlier must still be
  // there when it is read below.
  EXPECT_TRUE(apply(in, Prop::AnalogInputDigitalReferenceLevel, 0, 3));
  EXPECT_TRUE(apply(in, Prop::AnalogInputType, 0, 3)) << "Mic without a preamplifier";
  EXPECT_TRUE(apply(out, Prop::AnalogOutputReferenceLevel, 0, 7));
  // 0x80 is -128, the lowest signed byte, and is kept as -12.8 although a client write would stop
  // at -2.0.
  EXPECT_TRUE(apply(out, Prop::AnalogOutputTrim, 0, 0x80));
  EXPECT_DOUBLE_EQ(in->getVarTrim(), 30.0);
  EXPECT_DOUBLE_EQ(in->getPlus4Trim(), 12.7);
  EXPECT_EQ(in->getSoftLimit(), 9u);
  EXPECT_EQ(in->getDigRefLevel(), 6u);
  EXPECT_EQ(in->getAnalogInputType(), kAnalogIOTypeMic);
  EXPECT_EQ(out->getAnalogOutputType(), 7u);
  EXPECT_DOUBLE_EQ(out->getPlus4Trim(), -12.8);
  EXPECT_EQ(rig.sentCount(), 0u);
  // An output of another type than +4dBu or -10dBV takes no trim write.
  EXPECT_EQ(Set(out, "AEtr", F64Envelope(1.0)), kAudioHardwareBadObjectError);
  rig.reset();

  // The previous soft limit is kept silently.
  EXPECT_TRUE(apply(in, Prop::PreviousSoftLimit, 0, 3));
  EXPECT_EQ(in->getPreviousSoftLimit(), 3u);
  EXPECT_TRUE(rig.delegate.notices.empty());
  // The snapshot is marked dirty even though no client is told, so the two effects are independent
  // of each other.
  EXPECT_EQ(rig.unit().dirtyMarks, 1);

  // Digital channels take no packets.
  const _Quorinth2DriverCommandPacket packet = Packet(Prop::AnalogInputType, 24, 0, 1);
  // The packet carries index 24, the channel's own, so it is the kind of channel that refuses it
  // and not a wrong address.
  EXPECT_FALSE(rig.input(24)->packetFromHardwareArrived(&packet));
}

// The caller owns the result and must release it. Changing a copy keeps the stored settings whole
// until their own release at the end of the test; the capacity of 0 sets no limit.
CFMutableDictionaryRef Mutable(CFDictionaryRef dictionary) {
  CFMutableDictionaryRef copy = CFDictionaryCreateMutableCopy(nullptr, 0, dictionary);
  return copy;
}

TEST(AnalogChannels, SettingsAreStoredAndRecalledOnlyFromSnapshots) {
  ChannelRig from(1, 6);
  auto* in = from.analogIn(1);
  // Each input setting gets a value other than its default, so a setting that a recall leaves out
  // can be told from one it restored.
  in->setAnalogInputType(kAnalogIOTypeMinus10dBV, Ctx::AppSet);
  in->setSoftLimit(3, Ctx::AppSet);
  in->setPreviousSoftLimit(4, Ctx::AppSet);
  in->setDigRefLevel(8, Ctx::AppSet);
  in->setPhaseInvert(true, Ctx::AppSet);
  in->setPlus4Trim(-1.5, Ctx::AppSet);
  in->setMinus10Trim(0.7, Ctx::AppSet);
  in->setVarTrim(11.0, Ctx::AppSet);
  in->setCustomLabel(CFSTR("Bass"), Ctx::AppSet);
  auto* out = from.analogOut(1);
  out->setAnalogOutputType(kAnalogIOTypeMinus10dBV, Ctx::AppSet);
  out->setDigRefLevel(2, Ctx::AppSet);
  out->setMinus10Trim(-0.4, Ctx::AppSet);
  CFMutableDictionaryRef inputSettings = in->storeCreate();
  CFMutableDictionaryRef outputSettings = out->storeCreate();
  ASSERT_NE(inputSettings, nullptr);
  // One entry for each of the nine setters called above.
  EXPECT_EQ(CFDictionaryGetCount(inputSettings), 9);
  // Four entries although only three output settings were made: a setting still at its default is
  // stored as well.
  EXPECT_EQ(CFDictionaryGetCount(outputSettings), 4);
  EXPECT_EQ(from.output(24)->storeCreate(), nullptr) << "digital outputs keep nothing";

  // A start-up recall takes only the label.
  ChannelRig to(1, 6);
  auto* target = to.analogIn(1);
  // The dictionary holds all nine entries, so it is the context alone that keeps eight of them
  // from being applied.
  target->recall(inputSettings, Ctx::NonVolatileRecall);
  to.analogOut(1)->recall(outputSettings, Ctx::NonVolatileRecall);
  EXPECT_EQ(Text(target->customLabel()), "Bass");
  EXPECT_EQ(target->getAnalogInputType(), kAnalogIOTypePlus4dBu);
  EXPECT_EQ(to.analogOut(1)->getAnalogOutputType(), kAnalogIOTypePlus4dBu);
  EXPECT_EQ(to.sentCount(), 0u);
  EXPECT_EQ(to.unit().dirtyMarks, 0) << "a start-up recall leaves the snapshot clean";

  // A snapshot recall takes everything and sends it.
  to.reset();
  // The same dictionaries as before; only the context differs.
  target->recall(inputSettings, Ctx::SnapshotFileRecall);
  to.analogOut(1)->recall(outputSettings, Ctx::SnapshotFileRecall);
  EXPECT_EQ(target->getAnalogInputType(), kAnalogIOTypeMinus10dBV);
  EXPECT_EQ(target->getSoftLimit(), 3u);
  EXPECT_EQ(target->getPreviousSoftLimit(), 4u);
  EXPECT_EQ(target->getDigRefLevel(), 8u);
  EXPECT_TRUE(target->getPhaseInvert());
  EXPECT_DOUBLE_EQ(target->getPlus4Trim(), -1.5);
  EXPECT_DOUBLE_EQ(target->getMinus10Trim(), 0.7);
  EXPECT_DOUBLE_EQ(target->getVarTrim(), 11.0);
  EXPECT_EQ(to.analogOut(1)->getAnalogOutputType(), kAnalogIOTypeMinus10dBV);
  EXPECT_EQ(to.analogOut(1)->getDigRefLevel(), 2u);
  EXPECT_DOUBLE_EQ(to.analogOut(1)->getMinus10Trim(), -0.4);
  for (Prop p : {Prop::AnalogInputType, Prop::SoftLimit, Prop::PreviousSoftLimit,
                 Prop::AnalogInputDigitalReferenceLevel, Prop::InputPolarityReverse, Prop::AnalogInputVariableTrim,
                 Prop::AnalogOutputReferenceLevel, Prop::AnalogOutputDigitalReferenceLevel})
    EXPECT_EQ(to.sent(p).size(), 1u) << static_cast<int>(p);
  // Both line trims go out under one property, so two packets are right here. The +4dBu trim is
  // sent although the recalled type is -10dBV.
  EXPECT_EQ(to.sent(Prop::AnalogInputTrim).size(), 2u);
  // The recall changes many settings and still leaves no mark, because the values now match the
  // snapshot they came from.
  EXPECT_EQ(to.unit().dirtyMarks, 0);

  // A missing or unusable entry keeps its value; the others still apply.
  CFMutableDictionaryRef partial = Mutable(inputSettings);
  CFDictionaryRemoveValue(partial, CFSTR("Trim Variable"));
  // A string in the place of a number: the key is there but its value cannot be used.
  CFDictionarySetValue(partial, CFSTR("Soft Limit"), CFSTR("three"));
  const Float64 otherTrim = 1.0;
  CFNumberRef number = CFNumberCreate(nullptr, kCFNumberFloat64Type, &otherTrim);
  CFDictionarySetValue(partial, CFSTR("Trim Minus 10"), number);
  // The dictionary holds a reference of its own, so this one can be given up at once.
  CFRelease(number);
  // Both values differ from the stored 11.0 and 3. If they still stand after the recall, the two
  // entries were skipped and not reset to a default.
  target->setVarTrim(20.0, Ctx::Hardware);
  target->setSoftLimit(0, Ctx::Hardware);
  target->recall(partial, Ctx::SnapshotFileRecall);
  EXPECT_DOUBLE_EQ(target->getVarTrim(), 20.0);
  EXPECT_EQ(target->getSoftLimit(), 0u);
  // Shows that the recall goes on past the entries it cannot use.
  EXPECT_DOUBLE_EQ(target->getMinus10Trim(), 1.0);
  CFRelease(partial);

  // A digital input stores and recalls its label only.
  auto* digital = static_cast<Kesto2DeviceInputChannel*>(from.input(24));
  digital->setCustomLabel(CFSTR("Synth L"), Ctx::AppSet);
  CFMutableDictionaryRef digitalSettings = digital->storeCreate();
  EXPECT_EQ(CFDictionaryGetCount(digitalSettings), 1);
  // The start-up context is enough here, since the label is the one setting it takes.
  to.input(24)->recall(digitalSettings, Ctx::NonVolatileRecall);
  EXPECT_EQ(Name(to.input(24)), "Synth L");
  CFRelease(digitalSettings);

  // storeCreate hands its dictionaries to the caller, who releases them after the last recall.
  CFRelease(inputSettings);
  CFRelease(outputSettings);
}

}  // namespace
