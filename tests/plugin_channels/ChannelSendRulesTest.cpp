// The send and dirty rules of every channel setter, as one table over the
// change contexts: a changed value goes to the unit unless the unit itself
// reported it; wake and configuration changes send even an unchanged
// value; only changes made by an application or on the unit mark the
// snapshot dirty.

#include <gtest/gtest.h>

#include <functional>

#include "ChannelFixture.h"

using namespace channeltest;

namespace {

// Two tables are crossed here: each row of kSetters runs against each row of kRules on one shared
// ChannelRig. For a pair, the test sets the default, clears the rig's records, applies the other
// value in the context under test and counts packets and dirty marks, then clears again and
// repeats that value. Because the rig is shared, state left by one pair reaches the next unless it
// is put back. A new setter or context is covered by adding a row.
struct Setter {
  const char* name;
  Prop property;  // None: the setter never sends
  // Sets the setting's default (alternate false) or another value.
  std::function<void(ChannelRig&, bool alternate, Ctx)> apply;
};

// The two values in a row must differ, or the first application would be no change. Indexes count
// from zero, so analogIn(9) is the tenth input and micPre(1) sits under the second. The +4 and -10
// trims of a direction share one property, so the counts show that a trim was sent, not which one.
const Setter kSetters[] = {
    {"input type", Prop::AnalogInputType,
     [](ChannelRig& r, bool a, Ctx c) { r.analogIn(9)->setAnalogInputType(a ? 2 : 1, c); }},
    {"phase invert", Prop::InputPolarityReverse,
     [](ChannelRig& r, bool a, Ctx c) { r.analogIn(9)->setPhaseInvert(a, c); }},
    {"soft limit", Prop::SoftLimit, [](ChannelRig& r, bool a, Ctx c) { r.analogIn(9)->setSoftLimit(a ? 2 : 0, c); }},
    {"previous soft limit", Prop::PreviousSoftLimit,
     [](ChannelRig& r, bool a, Ctx c) { r.analogIn(9)->setPreviousSoftLimit(a ? 3 : 1, c); }},
    {"input reference level", Prop::AnalogInputDigitalReferenceLevel,
     [](ChannelRig& r, bool a, Ctx c) { r.analogIn(9)->setDigRefLevel(a ? 4 : 0, c); }},
    {"input +4 trim", Prop::AnalogInputTrim,
     [](ChannelRig& r, bool a, Ctx c) { r.analogIn(9)->setPlus4Trim(a ? 1.0 : 0.0, c); }},
    {"input -10 trim", Prop::AnalogInputTrim,
     [](ChannelRig& r, bool a, Ctx c) { r.analogIn(9)->setMinus10Trim(a ? -1.0 : 0.0, c); }},
    {"variable trim", Prop::AnalogInputVariableTrim,
     [](ChannelRig& r, bool a, Ctx c) { r.analogIn(9)->setVarTrim(a ? 10.0 : 0.0, c); }},
    {"custom label", Prop::None,
     [](ChannelRig& r, bool a, Ctx c) { r.analogIn(9)->setCustomLabel(a ? CFSTR("Room") : CFSTR(""), c); }},
    {"output type", Prop::AnalogOutputReferenceLevel,
     [](ChannelRig& r, bool a, Ctx c) { r.analogOut(9)->setAnalogOutputType(a ? 2 : 1, c); }},
    {"output reference level", Prop::AnalogOutputDigitalReferenceLevel,
     [](ChannelRig& r, bool a, Ctx c) { r.analogOut(9)->setDigRefLevel(a ? 6 : 0, c); }},
    {"output +4 trim", Prop::AnalogOutputTrim,
     [](ChannelRig& r, bool a, Ctx c) { r.analogOut(9)->setPlus4Trim(a ? 1.5 : 0.0, c); }},
    {"output -10 trim", Prop::AnalogOutputTrim,
     [](ChannelRig& r, bool a, Ctx c) { r.analogOut(9)->setMinus10Trim(a ? -1.5 : 0.0, c); }},
    {"phantom power", Prop::InputPhantomPower, [](ChannelRig& r, bool a, Ctx c) { r.micPre(1)->setPhantom(a, c); }},
    {"high-pass filter", Prop::HighPassFilter,
     [](ChannelRig& r, bool a, Ctx c) { r.micPre(1)->setHighPassFilter(a, c); }},
    {"insert", Prop::InsertAssign, [](ChannelRig& r, bool a, Ctx c) { r.micPre(1)->setInsertSendID(a ? 4 : 0, c); }},
    {"insert switch", Prop::InsertEnable, [](ChannelRig& r, bool a, Ctx c) { r.micPre(1)->setInsertEnable(a, c); }},
    {"group", Prop::InputGroup, [](ChannelRig& r, bool a, Ctx c) { r.micPre(1)->setInputGroupID(a ? 2 : 0, c); }},
};

struct Rule {
  Ctx context;
  bool sendsChange;
  bool sendsSameValue;
  bool marksDirty;
};

// Hardware is the one context that marks dirty without sending, since the value came from the
// unit.
const Rule kRules[] = {
    {Ctx::AppSet, true, false, true},
    {Ctx::Hardware, false, false, true},
    {Ctx::NonVolatileRecall, true, false, false},
    {Ctx::SystemWake, true, true, false},
    {Ctx::SnapshotFileRecall, true, false, false},
    {Ctx::ConfigurationChange, true, true, false},
};

TEST(ChannelSendRules, EverySetterFollowsTheRulesOfEveryContext) {
  // Module types 6 and 5: sixteen analog inputs and outputs, preamplifiers
  // under inputs 1-8.
  ChannelRig rig(6, 5);
  ASSERT_TRUE(rig.opened());
  // The lookups give null for a channel of another kind, so stop here before the lambdas
  // dereference them.
  ASSERT_NE(rig.analogIn(9), nullptr);
  ASSERT_NE(rig.analogOut(9), nullptr);
  ASSERT_NE(rig.micPre(1), nullptr);
  for (const Setter& setter : kSetters) {
    for (const Rule& rule : kRules) {
      SCOPED_TRACE(testing::Message() << setter.name << " in context " << NameForChangeContext(rule.context));
      // Hardware sets the default without sending; the dirty mark it may leave is cleared by the
      // reset.
      setter.apply(rig, false, Ctx::Hardware);
      rig.reset();

      setter.apply(rig, true, rule.context);
      // Phantom power under SystemWake expects 1 packet, under Hardware 0; the custom label
      // expects 0 everywhere.
      const size_t expectedChange = setter.property != Prop::None && rule.sendsChange ? 1 : 0;
      EXPECT_EQ(rig.sent(setter.property).size(), expectedChange) << "a changed value";
      EXPECT_EQ(rig.sentCount(), expectedChange) << "nothing else is sent";
      EXPECT_EQ(rig.unit().dirtyMarks, rule.marksDirty ? 1 : 0);

      rig.reset();
      setter.apply(rig, true, rule.context);
      // The repeat expects 1 packet under ConfigurationChange but 0 under AppSet.
      const size_t expectedSame = setter.property != Prop::None && rule.sendsSameValue ? 1 : 0;
      EXPECT_EQ(rig.sentCount(), expectedSame) << "the same value again";
      EXPECT_EQ(rig.unit().dirtyMarks, 0) << "the same value is no change";
    }
    // The last rule leaves the alternate value in place, so restore the default before the next
    // setter runs.
    setter.apply(rig, false, Ctx::Hardware);
  }
}

}  // namespace
