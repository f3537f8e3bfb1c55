// What the programmable controls and the navigation keys do: output,
// speaker-set and device actions, input, meter and talkback actions, the
// control application's launch, and the three navigation keys.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "RemoteTestSupport.h"

namespace remotetest {
namespace {

class ActionsTest : public RemoteTest {
 protected:
  void focus(UInt32 value) { changed(FourCC("AEDs"), value, kGlob, 9); }
  std::vector<UInt32> speakerSets(UInt32 unitID = kUnit0) { return written(FourCC("AEDs"), kGlob, UnitByte(unitID) | 3); }
  std::vector<UInt32> mutes(UInt32 unitID, UInt32 output) { return written(FourCC("AEm1"), kGlob, UnitByte(unitID) | output); }
};

TEST_F(ActionsTest, SpeakerSetsStepAndSelectByTheMainOutputMode) {
  units({{.mics = 1}});
  speakerMode(kUnit0, 3, 1);
  start();
  for (int press = 0; press < 3; ++press) run(13);
  EXPECT_EQ(speakerSets(), (std::vector<UInt32>{2, 4, 1}));

  changed(FourCC("AEog"), 2, kGlob, UnitByte(kUnit0) | 1);
  server->clearCounts();
  for (int press = 0; press < 2; ++press) run(13);
  EXPECT_EQ(speakerSets(), (std::vector<UInt32>{2, 1}));
  run(38);  // "Select Speaker Set 3" in mode 2
  EXPECT_TRUE(flashed());
  run(37);
  run(37);  // already selected: nothing more written
  EXPECT_EQ(speakerSets(), (std::vector<UInt32>{2, 1, 2}));

  // Two sets at once: the step does nothing, and flashes nothing.
  changed(FourCC("AEDs"), 3, kGlob, UnitByte(kUnit0) | 3);
  server->clearCounts();
  run(13);
  EXPECT_FALSE(flashed());
  EXPECT_TRUE(speakerSets().empty());

  // No speaker set answered (mode "Speaker"): every speaker-set action flashes.
  server->remove(kDevice, FourCC("AEDs"), kGlob, UnitByte(kUnit0) | 3);
  changed(FourCC("AEog"), 1, kGlob, UnitByte(kUnit0) | 1);
  server->notify(kDevice, FourCC("AEDs"), kGlob, UnitByte(kUnit0) | 3);
  PumpMainLoop();
  for (UInt32 id : {13u, 36u, 37u, 38u}) {
    run(id);
    EXPECT_TRUE(flashed()) << id;
  }
  EXPECT_TRUE(speakerSets().empty());
}

TEST_F(ActionsTest, ReferenceLevelMainSourceAndTheFirstUnitWhicheverIsActive) {
  units({{.mics = 1}, {.mics = 1}});
  start();
  manager->activeDevice = 1;
  run(14);
  EXPECT_EQ(written(FourCC("AEl3"), kGlob, UnitByte(kUnit0) | 1), (std::vector<UInt32>{20}));
  EXPECT_TRUE(written(FourCC("AEl3"), kGlob, UnitByte(kUnit1) | 1).empty());
  run(35);
  EXPECT_EQ(written(FourCC("AEDs"), kGlob, UnitByte(kUnit0) | 7), (std::vector<UInt32>{1}));
  run(3);
  EXPECT_EQ(mutes(kUnit0, 1), (std::vector<UInt32>{1}));
  EXPECT_TRUE(mutes(kUnit1, 1).empty());
}

TEST_F(ActionsTest, InputActionsWithTheFocusOnAnOutputFlashAndWriteNothing) {
  units({{.mics = 8}});
  start();
  focus(9);  // Main
  const auto writes = server->writes().size();
  for (UInt32 id : {18u, 19u, 20u, 21u, 22u, 32u, 33u, 34u}) {
    run(id);
    EXPECT_TRUE(flashed()) << id;
  }
  EXPECT_EQ(server->writes().size(), writes);
}

TEST_F(ActionsTest, InputActionsOnTheFocusedInput) {
  units({{.mics = 2}});
  start();
  focus(1);  // input 2
  const UInt32 el = UnitByte(kUnit0) | 2;
  struct Case {
    UInt32 id;
    const char* selector;
    UInt32 written;
  };
  const Case cases[] = {
      {19, "AEph", 1}, {20, "AEre", 1}, {21, "AEgp", 1}, {22, "AEsl", 5}, {33, "AEhf", 1}, {34, "AEir", 1},
      {19, "AEph", 0}, {22, "AEsl", 0},
  };
  for (const auto& c : cases) {
    run(c.id);
    EXPECT_EQ(written(Code(c.selector), kInpt, el).back(), c.written) << c.id;
  }
  // The analog level steps through the list and wraps: Mic, Instrument, +4dBu.
  run(18);
  run(18);
  EXPECT_EQ(written(FourCC("AErl"), kInpt, el), (std::vector<UInt32>{4, 0}));
  // Phantom power on a line input, and a digital reference level the input
  // does not answer: the flash.
  run(19);
  EXPECT_TRUE(flashed());
  run(32);
  EXPECT_TRUE(flashed());
  EXPECT_TRUE(written(FourCC("AEdr"), kInpt, el).empty());
}

TEST_F(ActionsTest, TheInputKeyWalksTheInputsOfBothUnits) {
  units({{.mics = 8}, {.mics = 8}});
  start();
  for (int press = 0; press < 8; ++press) click(sim::RemoteKey::NextInput);
  EXPECT_EQ(manager->activeDevice, 0);
  EXPECT_EQ(manager->channelSelection[0], 7);
  click(sim::RemoteKey::NextInput);
  EXPECT_EQ(manager->activeDevice, 1);
  EXPECT_EQ(manager->channelSelection[1], 0);
  EXPECT_EQ(written(FourCC("AEDs"), kGlob, 9).back(), 8u);
  for (int press = 0; press < 8; ++press) click(sim::RemoteKey::NextInput);
  EXPECT_EQ(manager->activeDevice, 0);
  EXPECT_EQ(written(FourCC("AEDs"), kGlob, 9).back(), 0u);

  // After "Select Input 3" the key returns to the input it chose last.
  click(sim::RemoteKey::NextInput);  // input 2 of unit 0
  run(25);
  EXPECT_EQ(manager->channelSelection[0], 2);
  click(sim::RemoteKey::NextInput);
  EXPECT_EQ(manager->channelSelection[0], 1);
  run(30);  // "Select Input 8"
  EXPECT_EQ(manager->channelSelection[0], 7);
}

TEST_F(ActionsTest, SelectingAnInputTheUnitLacksFlashesAndAnInputItHasLeavesTheKeysChoice) {
  units({{.mics = 4}});
  start();
  click(sim::RemoteKey::NextInput);
  click(sim::RemoteKey::NextInput);
  const auto keysChoice = manager->analogInputButtonSelection;
  const auto focusBefore = manager->channelSelection;
  const auto focusWrites = written(FourCC("AEDs"), kGlob, 9).size();
  run(27);  // "Select Input 5" on a unit of four
  EXPECT_TRUE(flashed());
  EXPECT_EQ(manager->channelSelection, focusBefore);
  EXPECT_EQ(written(FourCC("AEDs"), kGlob, 9).size(), focusWrites);
  run(26);  // "Select Input 4"
  EXPECT_EQ(manager->channelSelection[0], 3);
  EXPECT_EQ(manager->analogInputSelection[0], 3);
  EXPECT_EQ(manager->analogInputButtonSelection, keysChoice);
  EXPECT_EQ(written(FourCC("AEDs"), kGlob, 9).back(), 3u);
}

TEST_F(ActionsTest, TheHeadphoneAndSpeakerKeys) {
  units({{.mics = 2, .hp2 = true}});
  start();
  std::vector<std::int64_t> visits;
  for (int press = 0; press < 3; ++press) {
    click(sim::RemoteKey::NextHeadphone);
    visits.push_back(manager->channelSelection[0]);
  }
  EXPECT_EQ(visits, (std::vector<std::int64_t>{2, 3, 2}));
  click(sim::RemoteKey::SelectSpeaker);
  EXPECT_EQ(manager->channelSelection[0], 4);
  EXPECT_EQ(written(FourCC("AEDs"), kGlob, 9).back(), 4u);
}

TEST_F(ActionsTest, TheHeadphoneKeyOfAUnitWithoutHeadphonesChangesNothing) {
  units({{.mics = 2, .hp1 = false}});
  start();
  EXPECT_EQ(manager->headphoneChannelCount[0], 0);
  const auto before = manager->channelSelection;
  const auto writes = server->writes().size();
  click(sim::RemoteKey::NextHeadphone);
  EXPECT_EQ(manager->activeDevice, 0);
  EXPECT_EQ(manager->channelSelection, before);
  EXPECT_EQ(server->writes().size(), writes);
  EXPECT_TRUE(leds().wellFormed());
}

TEST_F(ActionsTest, TheSpeakerKeyTakesUnitZeroAndFlashesWithoutItsMute) {
  units({{.mics = 1}, {.mics = 1, .mainMute = std::nullopt}});
  start();
  focus(1);  // unit 1's input
  ASSERT_EQ(manager->activeDevice, 1);
  click(sim::RemoteKey::SelectSpeaker);
  EXPECT_EQ(manager->activeDevice, 0);
  EXPECT_EQ(manager->channelSelection[0], 2);
  changed(FourCC("AEm1"), 0, kGlob, UnitByte(kUnit0) | 1);
  server->remove(kDevice, FourCC("AEm1"), kGlob, UnitByte(kUnit0) | 1);
  server->notify(kDevice, FourCC("AEm1"), kGlob, UnitByte(kUnit0) | 1);
  PumpMainLoop();
  click(sim::RemoteKey::SelectSpeaker);
  EXPECT_TRUE(flashed());
}

TEST_F(ActionsTest, ToggleDeviceWithOneUnitFlashes) {
  units({{.mics = 1}});
  start();
  run(1);
  EXPECT_TRUE(flashed());
  EXPECT_EQ(manager->activeDevice, 0);
}

TEST_F(ActionsTest, ToggleDeviceTakesTheUnitsInTurn) {
  units({{.mics = 3}, {.mics = 1}});
  start();
  std::vector<std::int64_t> active;
  for (int press = 0; press < 3; ++press) {
    run(1);
    active.push_back(manager->activeDevice);
  }
  EXPECT_EQ(active, (std::vector<std::int64_t>{1, 0, 1}));
  EXPECT_EQ(leds().inputs[1], 0);  // unit 1 has one input
}

TEST_F(ActionsTest, MuteDimAndMonoOfSpeakersHeadphonesAndEverything) {
  units({{.mics = 1, .hp2 = true}, {.mics = 1}});
  start();
  // Headphones: all readable ones on, so all off; HP2 of unit 1 (one
  // headphone) is never written.
  for (UInt32 id : {kUnit0, kUnit1}) changed(FourCC("AEm1"), 1, kGlob, UnitByte(id) | 2);
  changed(FourCC("AEm1"), 1, kGlob, UnitByte(kUnit0) | 3);
  run(4);
  EXPECT_EQ(mutes(kUnit0, 2), (std::vector<UInt32>{0}));
  EXPECT_EQ(mutes(kUnit0, 3), (std::vector<UInt32>{0}));
  EXPECT_EQ(mutes(kUnit1, 2), (std::vector<UInt32>{0}));
  EXPECT_TRUE(mutes(kUnit1, 3).empty());
  // One off: all on, Main of every unit with them.
  run(5);
  EXPECT_EQ(mutes(kUnit0, 1), (std::vector<UInt32>{1}));
  EXPECT_EQ(mutes(kUnit1, 1), (std::vector<UInt32>{1}));
  // The mute panic only mutes: a second press writes nothing.
  server->clearCounts();
  run(2);
  run(2);
  EXPECT_TRUE(server->writesOf(FourCC("AEm1")).empty());
  // The speakers muted: the toggle moves the mute to the headphones.
  run(6);
  EXPECT_EQ(mutes(kUnit0, 1), (std::vector<UInt32>{0}));
  run(6);
  EXPECT_EQ(mutes(kUnit0, 1), (std::vector<UInt32>{0, 1}));
  EXPECT_EQ(mutes(kUnit0, 2), (std::vector<UInt32>{0}));
  // Dim and mono of the speakers are single toggles of unit 0's Main.
  run(7);
  run(10);
  EXPECT_EQ(written(FourCC("AEm4"), kGlob, UnitByte(kUnit0) | 1), (std::vector<UInt32>{1}));
  EXPECT_EQ(written(FourCC("AEm5"), kGlob, UnitByte(kUnit0) | 1), (std::vector<UInt32>{1}));
}

TEST_F(ActionsTest, WithoutMainSwitchesTheSpeakerTogglesFlashAndTheGroupsDecideByTheHeadphones) {
  units({{.mics = 1, .mainMute = std::nullopt}});
  start();
  for (UInt32 id : {3u, 7u, 10u}) {
    run(id);
    EXPECT_TRUE(flashed()) << id;
  }
  run(6);  // acts as "Mute Headphones"
  EXPECT_EQ(mutes(kUnit0, 2), (std::vector<UInt32>{1}));
}

TEST_F(ActionsTest, ClearMetersTalkbackAndTheControlApplication) {
  units({{.mics = 1}, {.mics = 1}});
  start();
  run(15);
  // The shared clear property, once for each unit.
  EXPECT_EQ(written(FourCC("AEpc"), kGlob, 0), (std::vector<UInt32>{1, 0}));

  // Talkback switched on elsewhere: one press switches it off.
  changed(FourCC("AEDs"), 1, kGlob, 6);
  EXPECT_TRUE(manager->talkbackOn);
  run(16);
  EXPECT_EQ(written(FourCC("AEDs"), kGlob, 6), (std::vector<UInt32>{0}));

  // The control application, started by its bundle identifier.
  const auto dir = std::filesystem::temp_directory_path() / ("remote-launch-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto program = dir / "marivane-control";
  std::ofstream(program) << "#!/bin/sh\n";
  ::chmod(program.c_str(), 0755);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.string() + ":" + path).c_str(), 1);
  run(31);
  ::setenv("PATH", path.c_str(), 1);
  const auto launches = ws::test::RecordedLaunches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].program, program.string());
  EXPECT_FALSE(flashed());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace remotetest
