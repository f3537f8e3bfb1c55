// Each unit's lists and counts, the remote's focus as the control focus the
// control application shows, and units coming and going.

#include "RemoteTestSupport.h"

namespace remotetest {
namespace {

class FocusTest : public RemoteTest {
 protected:
  void focus(UInt32 value) { changed(FourCC("AEDs"), value, kGlob, 9); }
  std::vector<UInt32> focusWrites() { return written(FourCC("AEDs"), kGlob, 9); }
  // Tells the manager that the unit list changed (as the devices manager does).
  void unitsChanged() {
    server->notify(kDevice, FourCC("APOw"));
    server->notify(1, FourCC("ownd"));
    PumpMainLoop();
  }
};

TEST_F(FocusTest, AUnitsListsAndCountsAndItsFirstFocus) {
  units({{.mics = 8, .hp2 = true}});
  // Analog output 3 has a reference level: a second speaker output.
  const UInt32 out3 = UnitByte(kUnit0) | 3;
  server->setCustomValue<UInt32>(kDevice, FourCC("AErl"), 1, kOutp, out3);
  server->setCustomArray(kDevice, FourCC("AErM"), {0, 1}, kOutp, out3);
  server->setNames(kDevice, FourCC("AErN"), {{0, "+4dBu"}, {1, "-10dBV"}}, kOutp, out3);
  start();
  ASSERT_EQ(manager->audioDeviceList.size(), 1u);
  EXPECT_EQ(manager->micPreChannelCount[0], 8);
  EXPECT_EQ(manager->inputChannelCount[0], 9);  // and the mixer's master
  EXPECT_EQ(manager->headphoneChannelCount[0], 2);
  EXPECT_EQ(manager->speakerCount[0], 2);
  EXPECT_EQ(manager->headphoneSelection[0], 8);
  EXPECT_EQ(manager->speakerSelection[0], 10);
  ASSERT_EQ(manager->micPreChannels.size(), 1u);
  EXPECT_EQ(manager->micPreChannels[0].size(), 8u);
  // The ring took the focus for Main (10); the remote reads it back.
  EXPECT_EQ(focusWrites(), (std::vector<UInt32>{10}));
  EXPECT_EQ(manager->channelSelection[0], 10);

  // "HP2" (9) keeps "HP" as the selected headphone; "HP" (8) selects it.
  manager->headphoneSelection[0] = 8;
  focus(9);
  EXPECT_EQ(manager->channelSelection[0], 9);
  EXPECT_EQ(manager->headphoneSelection[0], 8);
  focus(8);
  EXPECT_EQ(manager->channelSelection[0], 8);
  focus(3);
  EXPECT_EQ(manager->analogInputSelection[0], 3);
  // No focus: the remote acts on Main.
  focus(0xFFFFFFFF);
  EXPECT_EQ(manager->channelSelection[0], 0xFFFFFFFFll);
  EXPECT_EQ(manager->speakerSelection[0], 10);
}

TEST_F(FocusTest, TwoUnitsDecodeTheSharedFocusAndUnitZeroOnHP2WritesHPsNumber) {
  units({{.mics = 8, .hp2 = true}, {.mics = 4}});
  start();
  ASSERT_EQ(manager->audioDeviceList.size(), 2u);
  EXPECT_EQ(manager->micPreChannelCount[1], 4);
  EXPECT_EQ(manager->headphoneChannelCount[0], 2);
  EXPECT_EQ(manager->headphoneChannelCount[1], 1);

  focus(10);
  EXPECT_EQ(manager->activeDevice, 1);
  EXPECT_EQ(manager->channelSelection[1], 2);
  EXPECT_EQ(manager->analogInputSelection[1], 2);
  focus(12);
  EXPECT_EQ(manager->activeDevice, 1);
  EXPECT_EQ(manager->channelSelection[1], 4);
  EXPECT_EQ(manager->headphoneSelection[1], 4);
  focus(14);
  EXPECT_EQ(manager->activeDevice, 0);
  EXPECT_EQ(manager->channelSelection[0], 8);
  focus(15);
  EXPECT_EQ(manager->activeDevice, 0);
  EXPECT_EQ(manager->channelSelection[0], 10);
  const auto before = manager->channelSelection;
  focus(13);
  EXPECT_EQ(manager->activeDevice, 0);
  EXPECT_EQ(manager->channelSelection, before);

  // Unit 0 on "HP2" writes the number of its "HP".
  const int hpNumber = manager->audioDeviceList[0]->hp1Monitor()->getFocusNumber();
  EXPECT_EQ(hpNumber, 13);
  focus(0);
  manager->activeDevice = 0;
  manager->channelSelection[0] = manager->headphoneSelection[0] = 9;
  manager->updateControlFocus();
  EXPECT_EQ(focusWrites().back(), static_cast<UInt32>(hpNumber));

  // The headphone key from an input: "HP" of unit 0, then "HP2" (the
  // shared focus stays on "HP").
  focus(0);
  const auto writes = focusWrites().size();
  click(sim::RemoteKey::NextHeadphone);
  EXPECT_EQ(manager->channelSelection[0], 8);
  click(sim::RemoteKey::NextHeadphone);
  EXPECT_EQ(manager->channelSelection[0], 9);
  EXPECT_EQ(focusWrites().size(), writes + 1);
  EXPECT_EQ(focusWrites().back(), static_cast<UInt32>(hpNumber));
}

TEST_F(FocusTest, UnitsLeavingResetWhatTheyHeldAndNothingStepsToThem) {
  units({{.mics = 2}, {.mics = 3}});
  start();
  focus(3);  // unit 1, its second input
  EXPECT_EQ(manager->activeDevice, 1);

  server->setCustomArray(kDevice, FourCC("APOw"), {kUnit0});
  unitsChanged();
  ASSERT_EQ(manager->audioDeviceList.size(), 1u);
  EXPECT_EQ(manager->activeDevice, 0);
  EXPECT_EQ(manager->micPreChannels.size(), 1u);
  EXPECT_EQ(manager->channelSelection[0], 0);
  EXPECT_EQ(manager->micPreChannelCount[1], 0);
  EXPECT_EQ(manager->headphoneChannelCount[1], 0);
  EXPECT_EQ(manager->channelSelection[1], 0);
  // The input key walks the remaining unit only.
  for (int press = 0; press < 5; ++press) {
    click(sim::RemoteKey::NextInput);
    EXPECT_EQ(manager->activeDevice, 0) << press;
  }
  EXPECT_TRUE(leds().wellFormed());

  server->setCustomArray(kDevice, FourCC("APOw"), {});
  unitsChanged();
  EXPECT_TRUE(manager->audioDeviceList.empty());
  EXPECT_EQ(lastReport(), RemoteControlManager::noDeviceReport());
  // A focus moved elsewhere while no unit is listed is passed over.
  focus(1);
  EXPECT_EQ(manager->channelSelection[0], 0);
}

TEST_F(FocusTest, AUnitPulledOutOfTheChainIsNeitherShownNorDrivenUntilItIsBack) {
  units({{.mics = 2}, {.mics = 3}});
  const auto offline = [&](UInt32 unitID, bool away) { changed(FourCC("Afln"), away ? 1 : 0, kGlob, UnitByte(unitID)); };
  server->setCustomValue<UInt32>(kDevice, FourCC("Afln"), 0, kGlob, UnitByte(kUnit0));
  server->setCustomValue<UInt32>(kDevice, FourCC("Afln"), 0, kGlob, UnitByte(kUnit1));
  start();
  ASSERT_EQ(manager->audioDeviceList.size(), 2u);
  focus(3);  // unit 1, its second input
  EXPECT_EQ(manager->activeDevice, 1);

  // Unit 1 pulled out: the plug-in keeps it listed, offline.
  offline(kUnit1, true);
  ASSERT_EQ(manager->audioDeviceList.size(), 1u) << "the remote drops the unit that is away";
  EXPECT_EQ(manager->audioDeviceList[0]->subDeviceIndex(), 0);
  EXPECT_EQ(manager->activeDevice, 0);
  EXPECT_EQ(manager->micPreChannelCount[1], 0);
  for (int press = 0; press < 4; ++press) {
    click(sim::RemoteKey::NextInput);
    EXPECT_EQ(manager->activeDevice, 0) << "the input key stays on the unit there, press " << press;
  }
  EXPECT_TRUE(leds().wellFormed());

  // Unit 0 pulled as well: nothing to show.
  offline(kUnit0, true);
  EXPECT_TRUE(manager->audioDeviceList.empty());
  EXPECT_EQ(lastReport(), RemoteControlManager::noDeviceReport());

  // Unit 1 back first: it is the one the remote shows, with its own inputs.
  offline(kUnit1, false);
  ASSERT_EQ(manager->audioDeviceList.size(), 1u);
  EXPECT_EQ(manager->audioDeviceList[0]->subDeviceIndex(), 1);
  EXPECT_EQ(manager->micPreChannelCount[0], 3);
  EXPECT_NE(lastReport(), RemoteControlManager::noDeviceReport());
  // The shared focus still numbers unit 0's controls (its inputs 0 and 1,
  // unit 1's 2 to 4): the remote writes and reads unit 1's own numbers.
  const int second = manager->micPreChannels[0][1]->getFocusNumber();
  ASSERT_EQ(second, 3);
  focus(static_cast<UInt32>(second));
  EXPECT_EQ(manager->analogInputSelection[0], 1);
  EXPECT_EQ(manager->channelSelection[0], 1);
  click(sim::RemoteKey::NextInput);
  ASSERT_FALSE(focusWrites().empty());
  EXPECT_EQ(focusWrites().back(), 4u) << "unit 1's third input, never an input of the unit away";
  focus(0);  // an input of the unit away: the remote's focus stays
  EXPECT_EQ(manager->analogInputSelection[0], 2);

  // Both back: both shown again, in chain order.
  offline(kUnit0, false);
  ASSERT_EQ(manager->audioDeviceList.size(), 2u);
  EXPECT_EQ(manager->micPreChannelCount[0], 2);
  EXPECT_EQ(manager->micPreChannelCount[1], 3);
}

TEST_F(FocusTest, AnInputTheFocusRingNeverNumberedWritesNoFocus) {
  units({{.mics = 2}});
  start();
  // A second unit arrives after the ring was built: its inputs have no number.
  scriptUnit(kUnit1, {.mics = 2});
  server->setCustomArray(kDevice, FourCC("APOw"), {kUnit0, kUnit1});
  unitsChanged();
  ASSERT_EQ(manager->audioDeviceList.size(), 2u);
  ASSERT_EQ(manager->micPreChannels[1][0]->getFocusNumber(), -1);
  const auto writes = focusWrites().size();
  manager->activeDevice = 1;
  manager->channelSelection[1] = manager->analogInputSelection[1] = 0;
  manager->updateControlFocus();
  EXPECT_EQ(focusWrites().size(), writes);
  // The input key reaches it all the same.
  for (int press = 0; press < 3; ++press) click(sim::RemoteKey::NextInput);
  EXPECT_EQ(manager->activeDevice, 1);
  EXPECT_EQ(focusWrites().size(), writes + 2);  // unit 0's two inputs only
}

TEST_F(FocusTest, AThirdUnitIsNeitherInitialisedNorWatched) {
  units({{.mics = 1}, {.mics = 1}, {.mics = 1}});
  start();
  ASSERT_EQ(manager->audioDeviceList.size(), 2u);
  for (const auto& r : manager->registrations) EXPECT_LT(r.unit, 2) << r.row;
  EXPECT_EQ(manager->micPreChannels.size(), 2u);
}

TEST_F(FocusTest, ASecondReportOfTheSameUnitsAddsOneMoreCallbackAndChangesNothingElse) {
  units({{.mics = 2}});
  start();
  auto unit = manager->audioDeviceList[0];
  const auto count = [&] {
    const auto& table = unit->speakerSet()->changeListeners();
    auto it = table.find("hidRemoteManager");
    return it == table.end() ? 0u : static_cast<unsigned>(it->second.size());
  };
  EXPECT_EQ(count(), 1u);
  manager->devicesAdded({}, manager->audioDeviceList);
  EXPECT_EQ(count(), 2u);
  EXPECT_EQ(manager->micPreChannels.size(), 1u);
}

}  // namespace
}  // namespace remotetest
