// One table over the change contexts for every unit setter: whether a
// changed value (and an unchanged one) goes to the unit and whether it
// marks the snapshot dirty.

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "UnitSettingsFixture.h"

using namespace unitsettings;

namespace {

// One row drives one setter. The function in set hides the setter's own arguments, so the loop can
// treat every row alike, and packet names the property whose sent packets are counted afterwards.
struct Setter {
  const char* name;
  Prop packet;
  // Sets the value for step n; consecutive steps set different values, the
  // same n the same value.
  std::function<void(Kesto2TAudioDevice&, int n, Ctx)> set;
  // Contexts that send a changed value.
  std::set<Ctx> sendsChanged;
  // Contexts that send also when nothing changed.
  std::set<Ctx> sendsUnchanged;
};

// Hardware is left out because a value in that context comes from the unit itself, and sending it
// would echo it back. Rows with a narrower rule, such as the two meter holds, list their contexts
// themselves.
const std::set<Ctx> kAllButHardware = {Ctx::AppSet, Ctx::NonVolatileRecall, Ctx::SystemWake,
                                       Ctx::SnapshotFileRecall, Ctx::ConfigurationChange};

std::vector<Setter> Setters() {
  using U = Kesto2TAudioDevice;
  // The parity of n picks one of two values. The loop starts at n = 1, so the value for odd n must
  // differ from what a freshly built unit holds, or the first step would be no change and leave no
  // dirty mark. That is why some rows turn the parity round: mute passes false and the keyboard
  // volume output 0 at n = 1.
  return {
      {"attenuation", Prop::OutputAttenuation,
       [](U& u, int n, Ctx c) { u._setOutputAttenuation(U::kMonitorHeadphone, 30 + n % 2, 0, c); }, kAllButHardware,
       {}},
      {"mute", Prop::OutputMute, [](U& u, int n, Ctx c) { u._setOutputMute(U::kMonitorMain, n % 2 == 0, 0, c); },
       kAllButHardware, kAllButHardware},
      {"dim", Prop::OutputDim, [](U& u, int n, Ctx c) { u._setOutputDim(U::kMonitorMain, n % 2 == 1, 0, c); },
       kAllButHardware, {}},
      {"sum to mono", Prop::OutputSumToMono,
       [](U& u, int n, Ctx c) { u._setOutputSumToMono(U::kMonitorHeadphone, n % 2 == 1, 0, c); }, kAllButHardware, {}},
      {"keyboard volume output", Prop::KeyboardVolumeControl,
       [](U& u, int n, Ctx c) { u._setKeyboardVolumeControl(1 - n % 2, c); }, kAllButHardware, {}},
      {"main output mode", Prop::MainOutMode, [](U& u, int n, Ctx c) { u._setMainOutputMode(n % 2 ? 4 : 5, c); },
       kAllButHardware, {Ctx::ConfigurationChange}},
      {"speaker set", Prop::ActiveSpeakerSet, [](U& u, int n, Ctx c) { u._setActiveSpeakerSet(n % 2 ? 2 : 4, 0, c); },
       kAllButHardware, {}},
      {"S/PDIF replaces", Prop::SPDIFReplaces, [](U& u, int n, Ctx c) { u._setSPDIFReplaces(0, 8 + n % 2, c); },
       kAllButHardware, {}},
      {"S/PDIF mirrors", Prop::SPDIFMirrors, [](U& u, int n, Ctx c) { u._setSPDIFMirrors(1, 10 + n % 2, c); },
       kAllButHardware, {}},
      {"optical format", Prop::OpticalPortFormat, [](U& u, int n, Ctx c) { u._setOpticalFormat(1, n % 2, 0, c); },
       kAllButHardware, {}},
      {"insert label", Prop::InsertLabel,
       [](U& u, int n, Ctx c) {
         // Each call creates its own string and releases it after the setter returns, so a
         // repeated step passes equal text in a separately created label.
         CFStringRef label = Str(n % 2 ? "Comp" : "Gate");
         u._setInsertLabel(label, 1, c);
         CFRelease(label);
       },
       kAllButHardware, kAllButHardware},
      {"clock source", Prop::ClockSource, [](U& u, int n, Ctx c) { u.setClockSourceID(n % 2, c); },
       kAllButHardware, {Ctx::ConfigurationChange}},
      {"peak hold", Prop::MeterPeakHold, [](U& u, int n, Ctx c) { u._setMeterPeakHold(2 + n % 2, c); },
       {Ctx::AppSet, Ctx::SnapshotFileRecall}, {}},
      {"over hold", Prop::MeterOverHold, [](U& u, int n, Ctx c) { u._setMeterOverHold(2 + n % 2, c); },
       {Ctx::AppSet, Ctx::SnapshotFileRecall}, {}},
      {"word clock termination", Prop::WordClockInputTermination,
       [](U& u, int n, Ctx c) { u._setWordClockInputTermination(n % 2 == 0, 0, c); }, kAllButHardware,
       {Ctx::SystemWake, Ctx::ConfigurationChange}},
      {"mixer fader", Prop::MixerChannelFaderLevel,
       [](U& u, int n, Ctx c) { u.mixers()->_setMixerChannelFaderLevel(1, 2, c, -10.0 - n % 2); }, kAllButHardware,
       {Ctx::SystemWake, Ctx::ConfigurationChange}},
      {"input phase", Prop::InputPolarityReverse,
       [](U& u, int n, Ctx c) {
         // The cast is unchecked and relies on the module in slot 0 giving the unit an analog
         // first input.
         static_cast<Kesto2DeviceAnalogInputChannel*>(u.inputChannels()[0])->setPhaseInvert(n % 2 == 1, c);
       },
       kAllButHardware, {Ctx::SystemWake, Ctx::ConfigurationChange}},
  };
}

// Each setter gets a fresh unit, but its six contexts run on that same unit, so each step builds
// on the value the step before left. This also proves that unsent values are kept: attenuation
// goes 31 (AppSet), 30 (Hardware), 31 (NonVolatileRecall), and the last is sent only if the 30 was
// stored.
TEST(SendAndDirtyRules, EverySetterFollowsItsRuleInEveryContext) {
  for (const Setter& setter : Setters()) {
    UnitRig rig(1, 2);
    ASSERT_TRUE(rig.opened());
    auto& u = rig.unit();
    int n = 0;
    for (Ctx context : kContexts) {
      const std::string where = std::string(setter.name) + " in " + NameForChangeContext(context);
      // A changed value.
      ++n;
      // The counts are cleared before each call, so they belong to that one call.
      rig.reset();
      setter.set(u, n, context);
      EXPECT_EQ(rig.sent(setter.packet).size(), setter.sendsChanged.count(context) ? 1u : 0u) << where;
      // The dirty rule is the same for every setter and independent of sending: a Hardware change
      // is not sent but marks, a recalled one may be sent but does not mark.
      const bool dirty = context == Ctx::AppSet || context == Ctx::Hardware;
      EXPECT_EQ(u.dirtyMarks > 0, dirty) << where;
      // The same value again.
      rig.reset();
      setter.set(u, n, context);
      EXPECT_EQ(rig.sent(setter.packet).size(), setter.sendsUnchanged.count(context) ? 1u : 0u)
          << where << ", unchanged";
      // Even a setter that sends an unchanged value again must leave the snapshot unmarked.
      EXPECT_EQ(u.dirtyMarks, 0) << where << ", unchanged";
    }
  }
}

}  // namespace
