// One setting on many channels of a unit: references, faders, pans, solo,
// mutes, trims and the monitor outputs' master mute.

#include <set>

#include "AudioChannel.h"
#include "DeviceOpsSupport.h"

namespace {

// The unit byte of kUnitA. Or-ing a channel number into it gives the element under which the
// server holds that channel's values.
constexpr UInt32 kA = 0x01000000;

// Unit A: microphone inputs 1 and 2, line input 3, a pad, digital input 4,
// playback input 5, the master; analog outputs 1-4 and digital output 5.
class BulkOperationsTest : public DeviceOpsTest {
 protected:
  void SetUp() override {
    DeviceOpsTest::SetUp();
    micInput(kUnitA, 1);
    // Input 2 offers the microphone type but currently stands on line, so it has something to
    // change when all inputs are sent to type 3.
    micInput(kUnitA, 2, kInputTypeLine);
    lineInput(kUnitA, 3);
    probe(kInpt, kA | 4, 0);
    probe(kInpt, kA | 5, 3);
    probeRun(kOutp, kA | 1, kA | 4, 1);
    probe(kOutp, kA | 5, 0);
  }

  // A set forgets order and repeats: two writes to one element look like one. Use
  // writtenElements() where either matters.
  std::set<UInt32> written(UInt32 sel) {
    auto list = writtenElements(sel);
    return {list.begin(), list.end()};
  }
  // Comparing with {0.0} proves that at least one write happened and that all of them carried 0.0;
  // without writes the set is empty.
  std::set<Float64> writtenFloats(UInt32 sel) {
    std::set<Float64> out;
    for (const auto& w : server->writesOf(sel)) out.insert(FromBytes<Float64>(EnvelopeBytes(w.cf.get())));
    return out;
  }
  // The mixer number goes into bits 16 and up, above the channel number: mixerEl(4, 2) is
  // 0x01020004, and the master in mixer 2 is 0x01022000.
  static UInt32 mixerEl(UInt32 element, UInt32 mixer) { return kA | (mixer << 16) | element; }
};

TEST_F(BulkOperationsTest, ReferencesGoToEveryChannelThatOffersThem) {
  // Playback and master offer the microphone type too, but are never visited.
  for (UInt32 element : {5u, kMasterElement}) {
    server->setCustomArray(kDevice, FourCC("AErM"), {0, 3}, kInpt, kA | element);
    server->setCustomValue<UInt32>(kDevice, FourCC("AErl"), 0, kInpt, kA | element);
  }
  // Digital references: digital input 4 and playback 5 offer ID 2.
  for (UInt32 element : {4u, 5u}) {
    server->setCustomArray(kDevice, FourCC("AEdS"), {0, 1, 2}, kInpt, kA | element);
    server->setCustomValue<UInt32>(kDevice, FourCC("AEdr"), 0, kInpt, kA | element);
  }
  // Analog outputs offer IDs 0 and 1 (output 2 is already on 1); output 5
  // offers digital references 0 and 2, output 1 digital 0 and 1.
  for (UInt32 e = 1; e <= 4; ++e) {
    server->setCustomArray(kDevice, FourCC("AErM"), {0, 1}, kOutp, kA | e);
    server->setCustomValue<UInt32>(kDevice, FourCC("AErl"), e == 2 ? 1 : 0, kOutp, kA | e);
  }
  server->setCustomArray(kDevice, FourCC("AEdS"), {0, 2}, kOutp, kA | 5);
  server->setCustomValue<UInt32>(kDevice, FourCC("AEdr"), 0, kOutp, kA | 5);
  server->setCustomArray(kDevice, FourCC("AEdS"), {0, 1}, kOutp, kA | 1);
  server->setCustomValue<UInt32>(kDevice, FourCC("AEdr"), 0, kOutp, kA | 1);
  auto unit = attach(kUnitA);
  // The counts are asserted first because a channel missing from the unit would also receive no
  // write, and the exclusions below would then prove nothing.
  ASSERT_EQ(unit->inputChannels().size(), 7u);
  ASSERT_EQ(unit->outputChannels().size(), 5u);

  struct Case {
    const char* what;
    void (AudioDevice::*operation)(UInt32);
    UInt32 theID;
    UInt32 sel;
    UInt32 scope;
    std::set<UInt32> elements;
  };
  // A channel is written only if it offers the ID and is not on it yet. For outputs and analog ID
  // 1, outputs 1 to 4 offer it and 2 already has it, leaving 1, 3 and 4. Line input 3 offers only
  // 0 and 1, so it is missing from the microphone case.
  const Case cases[] = {
      {"inputs to microphone: input 1 is already, input 2 takes it",
       &AudioDevice::setAllInAnalogReferences,
       3,
       FourCC("AErl"),
       kInpt,
       {kA | 2}},
      {"inputs to a digital reference", &AudioDevice::setAllInDigitalReferences, 2, FourCC("AEdr"), kInpt, {kA | 4}},
      {"outputs to an analog reference",
       &AudioDevice::setAllOutAnalogReferences,
       1,
       FourCC("AErl"),
       kOutp,
       {kA | 1, kA | 3, kA | 4}},
      {"outputs to a digital reference", &AudioDevice::setAllOutDigitalReferences, 2, FourCC("AEdr"), kOutp, {kA | 5}},
      {"an ID nobody offers", &AudioDevice::setAllInAnalogReferences, 9, FourCC("AErl"), kInpt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Input and output cases share the selectors AErl and AEdr, so writes left from one case would
    // be counted in the next.
    server->clearCounts();
    ((*unit).*c.operation)(c.theID);
    EXPECT_EQ(written(c.sel), c.elements);
    for (const auto& w : server->writesOf(c.sel)) {
      // The element set alone cannot tell an input from an output, as both scopes use the same
      // numbers, for example kA | 1.
      EXPECT_EQ(w.address.mScope, c.scope);
      EXPECT_EQ(FromBytes<UInt32>(EnvelopeBytes(w.cf.get())), c.theID);
    }
  }
}

TEST_F(BulkOperationsTest, FadersPansAndMutesOfVisibleInputsAndTheMaster) {
  // Visible: 1, 4, 5; hidden: 2 and the master; unread: 3 and the pad.
  for (UInt32 element : {1u, 4u, 5u}) server->setCustomValue<UInt32>(kDevice, FourCC("AEMv"), 1, kGlob, kA | element);
  for (UInt32 element : {2u, kMasterElement})
    server->setCustomValue<UInt32>(kDevice, FourCC("AEMv"), 0, kGlob, kA | element);
  for (UInt32 element : {1u, 2u, 3u, 4u, 5u, kMasterElement}) {
    for (UInt32 m = 0; m < 5; ++m) {
      // Input 5's level and pan in mixer 2 are not known.
      if (element == 5 && m == 2) continue;
      server->setCustomValue<Float64>(kDevice, FourCC("AEMl"), -10.0, kGlob, mixerEl(element, m));
      server->setCustomValue<Float64>(kDevice, FourCC("AEMp"), 20.0, kGlob, mixerEl(element, m));
      server->setCustomValue<UInt32>(kDevice, FourCC("AEMm"), 0, kGlob, mixerEl(element, m));
    }
  }
  auto unit = attach(kUnitA);

  // Input 5 is visible but has no known level in mixer 2, so it is skipped. The master is written
  // although its visibility flag is 0.
  unit->defaultAllFaders(2);
  EXPECT_EQ(written(FourCC("AEMl")), (std::set<UInt32>{mixerEl(1, 2), mixerEl(4, 2), mixerEl(kMasterElement, 2)}));
  EXPECT_EQ(writtenFloats(FourCC("AEMl")), (std::set<Float64>{0.0}));
  unit->defaultAllPans(2);
  EXPECT_EQ(written(FourCC("AEMp")), (std::set<UInt32>{mixerEl(1, 2), mixerEl(4, 2), mixerEl(kMasterElement, 2)}));
  EXPECT_EQ(writtenFloats(FourCC("AEMp")), (std::set<Float64>{0.0}));
  // Mixer 3 has values for input 5, so here it joins inputs 1 and 4 and the master; hidden input 2
  // stays out.
  unit->muteAll(muteState::on, 3);
  EXPECT_EQ(written(FourCC("AEMm")),
            (std::set<UInt32>{mixerEl(1, 3), mixerEl(4, 3), mixerEl(5, 3), mixerEl(kMasterElement, 3)}));

  // A mixer the channels do not have is passed over.
  server->clearCounts();
  // The valid mixers are 0 to 4: 5 is the first one past the end, 9 lies further out and -1 below.
  for (int mixer : {5, 9, -1}) {
    unit->defaultAllFaders(mixer);
    unit->defaultAllPans(mixer);
    unit->muteAll(muteState::on, mixer);
  }
  EXPECT_TRUE(server->writes().empty());
}

TEST_F(BulkOperationsTest, SoloAllNeverTouchesTheMaster) {
  for (UInt32 element : {1u, 2u, 4u, kMasterElement}) {
    // The master is marked visible here, so its absence from the writes cannot be put down to
    // being hidden.
    server->setCustomValue<UInt32>(kDevice, FourCC("AEMv"), element == 2 ? 0 : 1, kGlob, kA | element);
    server->setCustomValue<UInt32>(kDevice, FourCC("AEMs"), 0, kGlob, kA | element);
    server->setCustomValue<UInt32>(kDevice, FourCC("AEs4"), 0, kGlob, kA | element);
  }
  auto unit = attach(kUnitA);
  unit->soloAll(soloState::on);
  EXPECT_EQ(written(FourCC("AEMs")), (std::set<UInt32>{kA | 1, kA | 4}));
}

TEST_F(BulkOperationsTest, TrimsWithAKnownValue) {
  // Inputs 2 and 3 get no trim value, so nothing is known for them and nothing may be written.
  for (UInt32 element : {1u, 4u, 5u, kMasterElement}) {
    server->setCustomValue<AudioValueRange>(kDevice, FourCC("AEtv"), AudioValueRange{-12, 12}, kInpt, kA | element);
    server->setCustomValue<Float64>(kDevice, FourCC("AEtr"), 3.0, kInpt, kA | element);
  }
  for (UInt32 element : {1u, 2u}) {
    server->setCustomValue<AudioValueRange>(kDevice, FourCC("AEtv"), AudioValueRange{-12, 12}, kOutp, kA | element);
    server->setCustomValue<Float64>(kDevice, FourCC("AEtr"), -4.0, kOutp, kA | element);
  }
  auto unit = attach(kUnitA);
  unit->defaultAllInputTrims();
  EXPECT_EQ(written(FourCC("AEtr")), (std::set<UInt32>{kA | 1, kA | 4})) << "playback and master are left alone";
  // Both directions write the same selector, so the input writes have to be cleared before the
  // output elements are compared.
  server->clearCounts();
  unit->defaultAllOutputTrims();
  EXPECT_EQ(written(FourCC("AEtr")), (std::set<UInt32>{kA | 1, kA | 2}));
  for (const auto& w : server->writesOf(FourCC("AEtr"))) EXPECT_EQ(w.address.mScope, kOutp);
  EXPECT_EQ(writtenFloats(FourCC("AEtr")), (std::set<Float64>{0.0}));
}

TEST_F(BulkOperationsTest, MasterMuteMutesTheKnownMonitorOutputs) {
  monitor(kUnitA, 1, 0);             // "Main", not muted
  monitor(kUnitA, 2, 1);             // "HP", muted already
  monitor(kUnitA, 3, std::nullopt);  // "HP2": mute not known
  auto unit = attach(kUnitA);
  std::map<std::string, int> calls;
  // A braced list in a range-for needs one element type, hence the conversion of the first entry.
  // The name is captured by value because the closure outlives the loop variable.
  for (const auto& output : {std::shared_ptr<MonitorControl>(unit->mainOut()), unit->hp1Monitor(), unit->hp2Monitor()})
    output->addChangeNotificationMute("test", [&calls, name = output->name()] { ++calls[name]; });

  // Output 2 is muted at this point, yet switching the master mute off must not unmute it or call
  // a closure.
  unit->setMasterMute(false);
  PumpMainLoop();
  EXPECT_TRUE(server->writes().empty());
  EXPECT_TRUE(calls.empty());

  unit->setMasterMute(true);
  PumpMainLoop();
  // Only output 1 needs a write: 2 is muted already and the mute of 3 is not known.
  EXPECT_EQ(written(FourCC("AEm1")), (std::set<UInt32>{kA | 1}));
  EXPECT_EQ(unit->mainOut()->mute(), true);
  // "HP" is told as well although nothing was written for it, while "HP2" with its unknown mute is
  // not.
  EXPECT_EQ(calls, (std::map<std::string, int>{{"Main", 1}, {"HP", 1}}));
}

TEST_F(BulkOperationsTest, AUnitChangesOnlyItsOwnInputs) {
  // Both units use the same channel numbers and differ only in the top byte of the element, so a
  // mix-up would show as a write starting with 0x01.
  for (UInt32 unitByte : {kA, 0x02000000u}) {
    probe(kInpt, unitByte | 1, 1);
    for (UInt32 element : {1u, kMasterElement})
      server->setCustomValue<UInt32>(kDevice, FourCC("AEMm"), 0, kGlob, unitByte | element);
    server->setCustomValue<UInt32>(kDevice, FourCC("AEMv"), 1, kGlob, unitByte | 1);
  }
  attach(kUnitA);
  auto b = attach(kUnitB);
  b->muteAll(muteState::on, 0);
  // For mixer 0 the mixer bits are zero, so these are the plain elements of input 1 and of the
  // master, 0x02002000.
  EXPECT_EQ(written(FourCC("AEMm")), (std::set<UInt32>{0x02000001u, 0x02000000u | kMasterElement}));
}

}  // namespace
