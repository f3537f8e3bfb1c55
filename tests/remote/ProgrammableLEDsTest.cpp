// The programmable buttons' LEDs and the listeners that keep the display in
// step with changes made anywhere.

#include "RemoteTestSupport.h"

namespace remotetest {
namespace {

class ProgrammableLEDsTest : public RemoteTest {
 protected:
  std::array<UInt8, 8> buttons() { return leds().programmable; }
  static std::size_t Callbacks(const CoreAudioProperty::ChangeListenerTable& table) {
    auto it = table.find("hidRemoteManager");
    return it == table.end() ? 0 : it->second.size();
  }
};

TEST_F(ProgrammableLEDsTest, SpeakerSetLEDsFollowTheFirstUnitsSet) {
  units({{.mics = 1}});
  speakerMode(kUnit0, 3, 1);
  for (UInt32 k = 0; k < 4; ++k) assign(k, std::array<UInt32, 4>{13, 36, 37, 38}[k]);
  start();
  struct Case {
    UInt32 set;
    std::array<UInt8, 4> lit;  // "Toggle Speaker Sets", "Select Speaker Set 1" to "3"
  };
  const Case cases[] = {
      {1, {0, kOn, 0, 0}}, {3, {kOn, 0, 0, 0}}, {4, {kOn, 0, 0, kOn}}, {2, {kOn, 0, kOn, 0}},
      {0, {0, 0, 0, 0}},   {8, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    changed(FourCC("AEDs"), c.set, kGlob, UnitByte(kUnit0) | 3);
    const auto lit = buttons();
    EXPECT_EQ((std::array<UInt8, 4>{lit[0], lit[1], lit[2], lit[3]}), c.lit) << c.set;
  }
}

TEST_F(ProgrammableLEDsTest, AssignmentsFocusAndTalkbackChangedElsewhereReachTheLEDs) {
  units({{.mics = 4}});
  start();
  EXPECT_EQ(manager->programmableButtons, (std::array<std::int64_t, 9>{15, 7, 13, 35, 31, 10, 14, 17, 5}));
  // Button 4 gets "Select Input 3" in the control application.
  changed(FourCC("AErb"), 25, kGlob, 3);
  EXPECT_EQ(manager->programmableButtons[3], 25);
  EXPECT_EQ(buttons()[3], 0);
  changed(FourCC("AEDs"), 2, kGlob, 9);  // the focus moves to input 3
  EXPECT_EQ(buttons()[3], kOn);
  changed(FourCC("AEDs"), 4, kGlob, 9);  // to "HP": no input LED
  EXPECT_EQ(buttons()[3], 0);
  // An assignment the plug-in stops answering keeps its entry.
  server->remove(kDevice, FourCC("AErb"), kGlob, 3);
  server->notify(kDevice, FourCC("AErb"), kGlob, 3);
  PumpMainLoop();
  EXPECT_EQ(manager->programmableButtons[3], 25);
  // Talkback switched elsewhere: the record follows, button D lights.
  changed(FourCC("AEDs"), 1, kGlob, 6);
  EXPECT_TRUE(manager->talkbackOn);
  EXPECT_EQ(buttons()[7], kOn);
  // A talkback the plug-in stops answering keeps the record, unlit.
  server->remove(kDevice, FourCC("AEDs"), kGlob, 6);
  server->notify(kDevice, FourCC("AEDs"), kGlob, 6);
  PumpMainLoop();
  EXPECT_TRUE(manager->talkbackOn);
  EXPECT_EQ(buttons()[7], 0);
}

TEST_F(ProgrammableLEDsTest, FocusedInputFlagsReferenceLevelAndAllOutputs) {
  units({{.mics = 2}, {.mics = 1}});
  for (UInt32 k = 0; k < 8; ++k) assign(k, std::array<UInt32, 8>{19, 20, 21, 22, 14, 5, 1, 0}[k]);
  start();
  changed(FourCC("AEDs"), 1, kGlob, 9);  // unit 0's input 2
  const UInt32 el = UnitByte(kUnit0) | 2;
  changed(FourCC("AEph"), 1, kInpt, el);
  changed(FourCC("AEre"), 1, kInpt, el);
  changed(FourCC("AEgp"), 1, kInpt, el);
  changed(FourCC("AEsl"), 5, kInpt, el);
  EXPECT_EQ(buttons(), (std::array<UInt8, 8>{kOn, kOn, kOn, kOn, 0, 0, 0, 0}));

  // Main at the reference level (attenuation 20).
  changed(FourCC("AEl3"), 20, kGlob, UnitByte(kUnit0) | 1);
  EXPECT_EQ(buttons()[4], kOn);
  changed(FourCC("AEl3"), 21, kGlob, UnitByte(kUnit0) | 1);
  EXPECT_EQ(buttons()[4], 0);

  // "Mute All Outputs": lit only while every readable mute of both units is on.
  for (UInt32 id : {kUnit0, kUnit1})
    for (UInt32 output : {1u, 2u}) changed(FourCC("AEm1"), 1, kGlob, UnitByte(id) | output);
  EXPECT_EQ(buttons()[5], kOn);
  changed(FourCC("AEm1"), 0, kGlob, UnitByte(kUnit1) | 2);
  EXPECT_EQ(buttons()[5], 0);

  // The second unit active: "Toggle Device" lit, the flags show its input.
  run(1);
  manager->programmableButtons[0] = 19;
  manager->updateProgrammableLEDsStatus();
  EXPECT_EQ(manager->programmableLEDs[6], true);
  EXPECT_EQ(manager->programmableLEDs[0], false);  // unit 1's input: phantom off
}

TEST_F(ProgrammableLEDsTest, OneUnitWithEightInputsAndOneHeadphoneIsWatched7Plus40Plus15Times) {
  units({{.mics = 8}});
  start();
  std::vector<int> rows;
  for (const auto& r : manager->registrations) rows.push_back(r.row);
  std::vector<int> expected = {1, 2, 3, 4, 8, 9, 10};
  for (int input = 0; input < 8; ++input)
    for (int row = 11; row <= 15; ++row) expected.push_back(row);
  expected.push_back(16);
  for (int k = 0; k < 9; ++k) expected.push_back(17);
  for (int row = 18; row <= 22; ++row) expected.push_back(row);
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(rows.size(), 7u + 40u + 15u);

  // The callbacks are where the rows say.
  auto unit = manager->audioDeviceList[0];
  EXPECT_EQ(Callbacks(unit->speakerSet()->changeListeners()), 1u);
  EXPECT_EQ(Callbacks(unit->hp1Monitor()->_changeListenersMute), 1u);
  EXPECT_EQ(Callbacks(unit->hp2Monitor()->_changeListenersMute), 0u);
  EXPECT_EQ(Callbacks(unit->mainOut()->_changeListeners), 1u);
  EXPECT_EQ(Callbacks(unit->_controlFocus()->changeListeners()), 1u);
  EXPECT_EQ(Callbacks(unit->talkBackOn()->inner()->changeListeners()), 1u);
  for (const auto& assignment : unit->remoteButtonAssignment())
    EXPECT_EQ(Callbacks(assignment->changeListeners()), 1u);
  auto input = manager->micPreChannels[0][7];
  EXPECT_EQ(Callbacks(input->inputType()->changeListeners()), 1u);
  EXPECT_EQ(Callbacks(input->softLimit()->changeListeners()), 1u);
}

TEST_F(ProgrammableLEDsTest, WithoutAUnitTheLEDsKeepTheirState) {
  units({{.mics = 1}});
  assign(0, 16);
  start();
  changed(FourCC("AEDs"), 1, kGlob, 6);
  EXPECT_TRUE(manager->programmableLEDs[0]);
  server->setCustomArray(kDevice, FourCC("APOw"), {});
  server->notify(kDevice, FourCC("APOw"));
  server->notify(1, FourCC("ownd"));
  PumpMainLoop();
  ASSERT_TRUE(manager->audioDeviceList.empty());
  manager->updateProgrammableLEDsStatus();
  EXPECT_TRUE(manager->programmableLEDs[0]);
}

}  // namespace
}  // namespace remotetest
