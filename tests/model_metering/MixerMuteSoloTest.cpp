#include <map>
#include <ostream>

#include "MixerTestDoubles.h"

// Failures name the states.
inline void PrintTo(muteState state, std::ostream* out) {
  *out << (state == muteState::off ? "off" : state == muteState::on ? "on" : "softMuted");
}

namespace {

// Inputs A (1), B (2), a solo-safe input S (3) and the mixer master of one
// unit with five mixers; mixer 2 is fed pre-fader. The server announces
// every write it accepts, as the plug-in does.
class MixerMuteSoloTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    server->setCustomSelectors(kDevice, {kMeterData, kMute, kSolo, kSoloSafe, kPreFader});
    server->announceWrites = true;
    for (UInt32 m = 0; m < 5; ++m) server->setCustomValue<UInt32>(kDevice, kPreFader, m == 2 ? 1 : 0, kGlob, el(0, m));
    for (UInt32 element : {1u, 2u, 3u, kMixerMasterElement}) {
      for (UInt32 m = 0; m < 5; ++m) server->setCustomValue<UInt32>(kDevice, kMute, 0, kGlob, el(element, m));
      server->setCustomValue<UInt32>(kDevice, kSolo, 0, kGlob, el(element));
      server->setCustomValue<UInt32>(kDevice, kSoloSafe, element == 3 ? 1 : 0, kGlob, el(element));
    }
    unit = std::make_shared<TestUnit>();
    a = unit->addInput(1);
    b = unit->addInput(2);
    s = unit->addInput(3);
    master = unit->addInput(kMixerMasterElement, HardwareChannelType::isMaster);
  }
  void TearDown() override {
    PumpMainLoop();
    ModelTest::TearDown();
  }

  // What the mixer page does when it shows the strips.
  void buildAll() {
    for (auto& input : unit->inputs) {
      input->solo();
      input->mutes();
    }
  }

  static UInt32 el(UInt32 element, UInt32 mixer = 0) { return kUnitByte | (mixer << 16) | element; }

  // The hardware changes a flag on its own (front panel, another client).
  void hardwareSets(UInt32 sel, UInt32 element, UInt32 mixer, UInt32 value) {
    server->setCustomValue<UInt32>(kDevice, sel, value, kGlob, el(element, mixer));
    server->notify(kDevice, sel, kGlob, el(element, mixer));
    PumpMainLoop();
  }

  static std::vector<muteState> states(TestInput& input) {
    std::vector<muteState> out;
    for (const auto& mute : input.mutes()) out.push_back(mute->value().value_or(muteState::on));
    return out;
  }
  // Counts every callback of every mute of `input`, per mixer.
  std::map<int, int> countMuteCallbacks(TestInput& input) {
    auto counts = std::make_shared<std::map<int, int>>();
    for (const auto& mute : input.mutes()) {
      int m = mute->mixerIndex();
      (*counts)[m] = 0;
      mute->addChangeNotificationForName("PravenaControl", [counts, m] { ++(*counts)[m]; });
    }
    callbackCounts = counts;
    return *counts;
  }

  std::shared_ptr<TestUnit> unit;
  std::shared_ptr<TestInput> a, b, s, master;
  std::shared_ptr<std::map<int, int>> callbackCounts;
};

constexpr auto Off = muteState::off;
constexpr auto On = muteState::on;
constexpr auto Soft = muteState::softMuted;

TEST_F(MixerMuteSoloTest, FlagsAreAddressedPerMixerOnTheUnit) {
  auto input3 = unit->addInput(3);
  const auto& mutes = input3->mutes();
  ASSERT_EQ(mutes.size(), 5u);
  EXPECT_EQ(mutes[4]->muteFlag()->element(), 0x40003u);
  server->clearCounts();
  mutes[4]->setValue(On);
  auto writes = server->writesOf(kMute);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].objectID, kDevice);
  EXPECT_EQ(writes[0].address.mScope, kGlob);
  EXPECT_EQ(writes[0].address.mElement, 0x01040003u);
  EXPECT_EQ(writes[0].dataSize, 8u);

  auto solo = input3->solo();
  EXPECT_EQ(solo->soloFlag()->element(), 3u);
  EXPECT_EQ(solo->soloFlag()->selector(), kSolo);
  EXPECT_EQ(solo->soloSafeFlag()->selector(), kSoloSafe);
  EXPECT_EQ(solo->value(), soloState::soloSafeOff) << "the solo-safe flag is taken at construction";
}

TEST_F(MixerMuteSoloTest, ASoloSoftMutesOtherInputsExceptPreFaderMixersSoloSafeAndMaster) {
  buildAll();
  countMuteCallbacks(*a);

  b->solo()->setValue(soloState::on);
  PumpMainLoop();
  EXPECT_EQ(server->writesOf(kSolo).size(), 1u);
  EXPECT_TRUE(server->writesOf(kSoloSafe).empty()) << "the safe flag is already false";
  EXPECT_EQ(b->solo()->value(), soloState::on);

  EXPECT_EQ(states(*a), (std::vector<muteState>{Soft, Soft, Off, Soft, Soft}))
      << "mixer 0 is never pre-fader; mixer 2 is";
  EXPECT_EQ(states(*b), (std::vector<muteState>(5, Off)));
  EXPECT_EQ(states(*s), (std::vector<muteState>(5, Off))) << "solo safe";
  EXPECT_EQ(states(*master), (std::vector<muteState>(5, Off)));
  EXPECT_TRUE(server->writesOf(kMute).empty()) << "soft mute is never written";
  EXPECT_EQ(*callbackCounts, (std::map<int, int>{{0, 1}, {1, 1}, {2, 0}, {3, 1}, {4, 1}}));

  // Un-soloing B brings A back, each control notifying once.
  for (auto& [m, count] : *callbackCounts) count = 0;
  b->solo()->setValue(soloState::off);
  PumpMainLoop();
  EXPECT_EQ(states(*a), (std::vector<muteState>(5, Off)));
  EXPECT_EQ(*callbackCounts, (std::map<int, int>{{0, 1}, {1, 1}, {2, 0}, {3, 1}, {4, 1}}));
  EXPECT_TRUE(server->writesOf(kMute).empty());
}

TEST_F(MixerMuteSoloTest, HardwareSoloAndSoloSafeChangesReachTheMutes) {
  buildAll();
  // B soloed on the front panel.
  hardwareSets(kSolo, 2, 0, 1);
  EXPECT_EQ(b->solo()->value(), soloState::on);
  EXPECT_EQ(states(*a)[0], Soft);
  // A becomes solo safe: no longer soft-muted, and no write goes back.
  server->clearCounts();
  hardwareSets(kSoloSafe, 1, 0, 1);
  EXPECT_EQ(a->solo()->value(), soloState::soloSafeOff);
  EXPECT_EQ(states(*a), (std::vector<muteState>(5, Off)));
  hardwareSets(kSolo, 2, 0, 0);
  hardwareSets(kSolo, 2, 0, 1);
  EXPECT_EQ(states(*a), (std::vector<muteState>(5, Off)));
  // No longer safe while B is soloed: soft-muted again at once.
  hardwareSets(kSoloSafe, 1, 0, 0);
  EXPECT_EQ(a->solo()->value(), soloState::off);
  EXPECT_EQ(states(*a), (std::vector<muteState>{Soft, Soft, Off, Soft, Soft}));
  EXPECT_TRUE(server->writesOf(kSolo).empty());
  EXPECT_TRUE(server->writesOf(kSoloSafe).empty());
  EXPECT_TRUE(server->writesOf(kMute).empty());
}

// A unit whose settings already hold a solo (the application starts
// again, or reads a unit that arrives): the other inputs are soft-muted
// as soon as the model reads the flags, in whatever order the views ask
// for the controls.
TEST_F(MixerMuteSoloTest, AStoredSoloSoftMutesTheOtherInputsWhenTheModelReadsIt) {
  server->setCustomValue<UInt32>(kDevice, kSolo, 1, kGlob, el(2));
  const std::vector<muteState> silenced{Soft, Soft, Off, Soft, Soft};
  const std::vector<muteState> live(5, Off);
  struct Order {
    const char* name;
    void (*build)(TestUnit&);
  } orders[] = {
      {"strip by strip, solo then mutes",
       [](TestUnit& u) {
         for (auto& input : u.inputs) {
           input->solo();
           input->mutes();
         }
       }},
      {"strip by strip, mutes then solo",
       [](TestUnit& u) {
         for (auto& input : u.inputs) {
           input->mutes();
           input->solo();
         }
       }},
      {"every solo first",
       [](TestUnit& u) {
         for (auto& input : u.inputs) input->solo();
         for (auto& input : u.inputs) input->mutes();
       }},
      {"the soloed strip last",
       [](TestUnit& u) {
         for (auto it = u.inputs.rbegin(); it != u.inputs.rend(); ++it) (*it)->mutes();
         for (auto it = u.inputs.rbegin(); it != u.inputs.rend(); ++it) (*it)->solo();
       }},
  };
  for (const auto& order : orders) {
    SCOPED_TRACE(order.name);
    auto fresh = std::make_shared<TestUnit>();
    auto inA = fresh->addInput(1);
    auto inB = fresh->addInput(2);
    auto inS = fresh->addInput(3);
    auto inMaster = fresh->addInput(kMixerMasterElement, HardwareChannelType::isMaster);
    order.build(*fresh);
    PumpMainLoop();
    EXPECT_EQ(inB->solo()->value(), soloState::on);
    EXPECT_EQ(states(*inA), silenced);
    EXPECT_EQ(states(*inB), live);
    EXPECT_EQ(states(*inS), live) << "solo safe";
    EXPECT_EQ(states(*inMaster), live);
  }
  EXPECT_TRUE(server->writesOf(kMute).empty());
  EXPECT_TRUE(server->writesOf(kSolo).empty());
}

// A recall changes many flags at once and the server announces each; the
// model reads every announced flag again when its notice comes, so the
// flags it has not reached yet still show the old settings. Whatever the
// order of the notices, an input the recalled solo silences ends
// soft-muted: also one whose mute the recall lifted and one that the
// recall made no longer solo safe.
TEST_F(MixerMuteSoloTest, ARecalledSoloSoftMutesTheOtherInputsWhateverTheOrderOfTheNotices) {
  struct Flag {
    UInt32 sel, element, mixer, value;
  };
  // Before: A muted in mixer 0, S solo safe, nothing soloed. The snapshot:
  // B soloed, S not solo safe, A not muted.
  const std::vector<Flag> recalled{{kSolo, 2, 0, 1}, {kSoloSafe, 3, 0, 0}, {kMute, 1, 0, 0}};
  const std::vector<std::vector<int>> orders{{0, 1, 2}, {2, 1, 0}, {1, 0, 2}, {2, 0, 1}};
  for (const auto& order : orders) {
    SCOPED_TRACE(::testing::PrintToString(order));
    for (const auto& f : recalled)
      server->setCustomValue<UInt32>(kDevice, f.sel, f.value ? 0 : 1, kGlob, el(f.element, f.mixer));
    auto fresh = std::make_shared<TestUnit>();
    auto inA = fresh->addInput(1);
    auto inB = fresh->addInput(2);
    auto inS = fresh->addInput(3);
    for (auto& input : fresh->inputs) {
      input->solo();
      input->mutes();
    }
    ASSERT_EQ(states(*inA), (std::vector<muteState>{On, Off, Off, Off, Off}));
    ASSERT_EQ(inS->solo()->value(), soloState::soloSafeOff);

    for (const auto& f : recalled) server->setCustomValue<UInt32>(kDevice, f.sel, f.value, kGlob, el(f.element, f.mixer));
    for (int i : order) {
      server->notify(kDevice, recalled[i].sel, kGlob, el(recalled[i].element, recalled[i].mixer));
      PumpMainLoop();
    }
    EXPECT_EQ(inB->solo()->value(), soloState::on);
    EXPECT_EQ(inS->solo()->value(), soloState::off);
    EXPECT_EQ(states(*inA), (std::vector<muteState>{Soft, Soft, Off, Soft, Soft}));
    EXPECT_EQ(states(*inS), (std::vector<muteState>{Soft, Soft, Off, Soft, Soft}));
    EXPECT_EQ(states(*inB), (std::vector<muteState>(5, Off)));
  }
}

// A solo flag the model could not read at first (the unit was still
// arriving) counts once it is read: the mutes are checked again then,
// whether the late flag is the soloed input's or the silenced one's.
TEST_F(MixerMuteSoloTest, ASoloFlagReadLateSoftMutesTheOtherInputsOnceRead) {
  server->setCustomValue<UInt32>(kDevice, kSolo, 1, kGlob, el(2));
  for (UInt32 late : {2u, 1u}) {
    SCOPED_TRACE(late == 2 ? "the soloed input's flag" : "the silenced input's flag");
    server->property(kDevice, kSolo, kGlob, el(late)).failRead = kAudioHardwareBadObjectError;
    auto fresh = std::make_shared<TestUnit>();
    auto inA = fresh->addInput(1);
    auto inB = fresh->addInput(2);
    for (auto& input : fresh->inputs) {
      input->solo();
      input->mutes();
    }
    PumpMainLoop();
    ASSERT_EQ(states(*inA), (std::vector<muteState>(5, Off))) << "an unknown solo decides nothing";

    server->property(kDevice, kSolo, kGlob, el(late)).failRead = 0;
    server->notify(kDevice, kSolo, kGlob, el(late));
    PumpMainLoop();
    EXPECT_EQ(inB->solo()->value(), soloState::on);
    EXPECT_EQ(states(*inA), (std::vector<muteState>{Soft, Soft, Off, Soft, Soft}));
    EXPECT_EQ(states(*inB), (std::vector<muteState>(5, Off)));
  }
}

TEST_F(MixerMuteSoloTest, HardwareMuteOverridesAndReturnsToSoftMute) {
  buildAll();
  b->solo()->setValue(soloState::on);
  PumpMainLoop();
  ASSERT_EQ(states(*a)[1], Soft);

  hardwareSets(kMute, 1, 1, 1);
  EXPECT_EQ(states(*a)[1], On);
  // A solo change leaves an input that is muted itself alone.
  a->mutes()[1]->updateMuteStateForSoloChange();
  EXPECT_EQ(states(*a)[1], On);

  server->clearCounts();
  hardwareSets(kMute, 1, 1, 0);
  EXPECT_EQ(states(*a)[1], Soft) << "B is still soloed";
  EXPECT_TRUE(server->writesOf(kMute).empty()) << "a hardware change is not written back";

  // With B no longer soloed, a hardware mute going off lands on off.
  b->solo()->setValue(soloState::off);
  PumpMainLoop();
  hardwareSets(kMute, 1, 1, 1);
  hardwareSets(kMute, 1, 1, 0);
  EXPECT_EQ(states(*a)[1], Off);
}

TEST_F(MixerMuteSoloTest, MuteWrites) {
  auto mute = a->mutes()[3];
  int calls = 0;
  mute->addChangeNotificationForName("PravenaControl", [&] { ++calls; });

  mute->setValue(Off);
  mute->setValue(std::nullopt);
  PumpMainLoop();
  EXPECT_EQ(calls, 0) << "the present state and an absent value do nothing";

  mute->setValue(On);
  PumpMainLoop();
  EXPECT_EQ(mute->value(), On);
  EXPECT_EQ(server->writesOf(kMute).size(), 1u);
  EXPECT_EQ(calls, 1) << "one callback for the write; the server's echo changes nothing";

  mute->setValue(Soft);
  PumpMainLoop();
  EXPECT_EQ(mute->value(), On) << "soft mute never hides a real mute";
  EXPECT_EQ(calls, 2) << "but it still notifies";

  mute->setValue(Off);
  PumpMainLoop();
  EXPECT_EQ(mute->value(), Off);
  EXPECT_EQ(server->writesOf(kMute).size(), 2u);

  mute->setValue(Soft);
  EXPECT_EQ(mute->value(), Soft);
  EXPECT_EQ(server->writesOf(kMute).size(), 2u) << "soft mute is the model's alone";
  // The next solo change ends a soft mute that no solo explains.
  mute->updateMuteStateForSoloChange();
  EXPECT_EQ(mute->value(), Off);
  PumpMainLoop();  // the callbacks count into this test's locals
  EXPECT_EQ(calls, 5);
}

TEST_F(MixerMuteSoloTest, RefusedWritesShowWhatTheHardwareHas) {
  buildAll();
  auto mute = a->mutes()[0];
  int calls = 0;
  mute->addChangeNotificationForName("PravenaControl", [&] { ++calls; });
  server->property(kDevice, kMute, kGlob, el(1, 0)).refuseWrite = kAudioHardwareIllegalOperationError;

  mute->setValue(On);
  PumpMainLoop();
  EXPECT_EQ(mute->value(), Off) << "the hardware refused the mute";
  EXPECT_EQ(calls, 1) << "the view is told to re-read";

  // A refused solo leaves B unsoloed, and nobody soft-muted.
  server->property(kDevice, kSolo, kGlob, el(2)).refuseWrite = kAudioHardwareIllegalOperationError;
  int soloCalls = 0;
  b->solo()->addChangeNotificationForName("PravenaControl", [&] { ++soloCalls; });
  b->solo()->setValue(soloState::on);
  PumpMainLoop();
  EXPECT_EQ(b->solo()->value(), soloState::off);
  EXPECT_EQ(soloCalls, 1);
  EXPECT_EQ(states(*a), (std::vector<muteState>(5, Off)));

  // Only the refused flag's bit falls back: the safe flag went through.
  b->solo()->setValue(soloState::soloSafeOn);
  PumpMainLoop();
  EXPECT_EQ(b->solo()->value(), soloState::soloSafeOff);
  EXPECT_EQ(b->solo()->soloSafeFlag()->value(), true);
  EXPECT_EQ(states(*a), (std::vector<muteState>(5, Off)));
}

TEST_F(MixerMuteSoloTest, SoloWrites) {
  buildAll();
  auto solo = a->solo();
  int calls = 0;
  solo->addChangeNotificationForName("PravenaControl", [&] { ++calls; });

  // The present state: callbacks, but no write and no mute update.
  solo->setValue(soloState::off);
  solo->setValue(std::nullopt);
  PumpMainLoop();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(server->writesOf(kSolo).empty());

  // Both flags known false: solo-safe-on writes both and updates the mutes.
  solo->setValue(soloState::soloSafeOn);
  PumpMainLoop();
  EXPECT_EQ(server->writesOf(kSolo).size(), 1u);
  EXPECT_EQ(server->writesOf(kSoloSafe).size(), 1u);
  EXPECT_EQ(solo->value(), soloState::soloSafeOn);
  EXPECT_EQ(states(*b), (std::vector<muteState>{Soft, Soft, Off, Soft, Soft})) << "A's solo bit is set";
  EXPECT_EQ(states(*s), (std::vector<muteState>(5, Off)));
}

TEST_F(MixerMuteSoloTest, MissingOrUnknownPreFaderFlagsAreNotTrue) {
  buildAll();
  // No flags at all (a device read before it had mixers), and one that
  // cannot be read: neither counts as pre-fader.
  unit->preFaders.emplace();
  b->solo()->setValue(soloState::on);
  PumpMainLoop();
  EXPECT_EQ(states(*a), (std::vector<muteState>(5, Soft)));

  b->solo()->setValue(soloState::off);
  PumpMainLoop();
  unit->preFaders.reset();
  server->property(kDevice, kPreFader, kGlob, el(0, 2)).failRead = kAudioHardwareBadObjectError;
  b->solo()->setValue(soloState::on);
  PumpMainLoop();
  EXPECT_EQ(states(*a), (std::vector<muteState>(5, Soft)));
}

TEST_F(MixerMuteSoloTest, PreFaderChangeReEvaluatesEveryMute) {
  buildAll();
  b->solo()->setValue(soloState::on);
  PumpMainLoop();
  ASSERT_EQ(states(*a)[3], Soft);

  unit->mixerControlPreFaders()[3]->setValue(true);
  UpdateAllMuteStates(*unit);
  EXPECT_EQ(states(*a)[3], Off);
  EXPECT_TRUE(server->writesOf(kMute).empty()) << "leaving a soft mute writes nothing when the flag is off";

  unit->mixerControlPreFaders()[3]->setValue(false);
  UpdateAllMuteStates(*unit);
  EXPECT_EQ(states(*a)[3], Soft);
}

TEST_F(MixerMuteSoloTest, ControlsOutlivingTheirChannelOrDevice) {
  auto mute = a->mutes()[1];
  auto solo = b->solo();
  auto weakUnit = std::weak_ptr<TestUnit>(unit);
  a.reset();
  b.reset();
  s.reset();
  master.reset();
  unit.reset();
  ASSERT_TRUE(weakUnit.expired());
  mute->setValue(On);
  solo->setValue(soloState::on);
  mute->updateMuteStateForSoloChange();
  EXPECT_FALSE(mute->mutedDueToASolo());
  PumpMainLoop();
}

}  // namespace
