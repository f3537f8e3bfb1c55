// Decoding the remote's input reports: the encoder with its acceleration,
// the keys (first match only), momentary talkback and reports of any length.

#include "RemoteTestSupport.h"

namespace remotetest {
namespace {

class DecodingTest : public RemoteTest {
 protected:
  // The gain of the first input of unit 0 the manager wrote last.
  std::vector<UInt32> gains() { return written(FourCC("AEmg"), kInpt, UnitByte(kUnit0) | 1); }
  std::vector<UInt32> talkback() { return written(FourCC("AEDs"), kGlob, 6); }
  // The encoder focused on input 1 (the focus value the control
  // application shows is 0).
  void focusOnInput1() {
    changed(FourCC("AEDs"), 0, kGlob, 9);
    ASSERT_EQ(manager->channelSelection[0], 0);
  }
};

TEST_F(DecodingTest, WithoutAUnitNothingIsDecodedAndNothingSent) {
  start();
  EXPECT_EQ(lastReport(), RemoteControlManager::noDeviceReport());
  const auto sent = remote.outputReportCount();
  turn(1);
  send(Held({1}));
  send({});
  EXPECT_EQ(remote.outputReportCount(), sent);
  EXPECT_TRUE(server->writes().empty());
}

TEST_F(DecodingTest, DetentsWithin100MsMoveTheFocusedGainTwice) {
  units({{}});
  start();
  focusOnInput1();
  turn(1);  // at 0 ms
  dispatch::AdvanceClock(50 * kMs);
  PumpMainLoop();
  turn(1);  // at 50 ms: within 100 ms of the last
  dispatch::AdvanceClock(150 * kMs);
  PumpMainLoop();
  turn(1);  // at 200 ms: the timer of the last detent has fired
  EXPECT_EQ(gains(), (std::vector<UInt32>{31, 33, 34}));
  EXPECT_EQ(manager->encoderAmount, 2.0);

  // Down by the same rule; any other non-zero value is up by 1.
  dispatch::AdvanceClock(200 * kMs);
  PumpMainLoop();
  turn(-1);
  send({0xFE});
  EXPECT_EQ(gains(), (std::vector<UInt32>{31, 33, 34, 33, 34}));
}

TEST_F(DecodingTest, AnEncoderReportActsOnNoKeyAndOfTwoKeysOnlyTheFirstRuns) {
  units({{}});
  start();
  focusOnInput1();
  const auto focusWrites = written(FourCC("AEDs"), kGlob, 9).size();
  std::vector<UInt8> turnAndKey(64);
  turnAndKey[0] = 0x01;
  turnAndKey[9] = 1;  // next input
  send(turnAndKey);
  EXPECT_EQ(gains(), (std::vector<UInt32>{31}));
  EXPECT_EQ(written(FourCC("AEDs"), kGlob, 9).size(), focusWrites) << "the next-input key acted";

  manager->programmableButtons[1] = 3;  // byte 2: "Mute Speakers"
  manager->programmableButtons[4] = 4;  // byte 5: "Mute Headphones"
  send(Held({2, 5}));
  EXPECT_EQ(written(FourCC("AEm1"), kGlob, UnitByte(kUnit0) | 1), (std::vector<UInt32>{1}));
  EXPECT_TRUE(written(FourCC("AEm1"), kGlob, UnitByte(kUnit0) | 2).empty());
}

TEST_F(DecodingTest, MomentaryTalkbackHoldsWhileItsButtonIsDown) {
  units({{}});
  start();
  manager->programmableButtons[0] = 17;  // button 1
  manager->programmableButtons[1] = 0;   // button 2: "None"
  send(Held({1}));
  EXPECT_EQ(talkback(), (std::vector<UInt32>{1}));
  EXPECT_TRUE(manager->talkbackOn);
  EXPECT_EQ(manager->momentaryTalkbackButton, 0);
  // Let go while another key is down: that key runs, talkback stays on.
  send(Held({2}));
  EXPECT_EQ(talkback().size(), 1u);
  EXPECT_EQ(manager->momentaryTalkbackButton, 0);
  // No key down: talkback off, the button forgotten.
  send(Held({}));
  EXPECT_EQ(talkback(), (std::vector<UInt32>{1, 0}));
  EXPECT_FALSE(manager->talkbackOn);
  EXPECT_FALSE(manager->momentaryTalkbackButton);

  // Two controls with momentary talkback held at once: the higher one is kept.
  manager->programmableButtons[3] = 17;  // button 4
  send(Held({1, 4}));
  EXPECT_EQ(manager->momentaryTalkbackButton, 3);
  send(Held({}));
  EXPECT_FALSE(manager->momentaryTalkbackButton);
  EXPECT_EQ(talkback().back(), 0u);
}

TEST_F(DecodingTest, ReportsOfAnyLengthReadMissingBytesAsZero) {
  units({{}});
  start();
  focusOnInput1();
  for (const auto& report : std::vector<std::vector<UInt8>>{{}, {0}, {0, 0, 0}}) send(report);
  EXPECT_TRUE(gains().empty());
  send({0x01});  // one byte: a detent
  EXPECT_EQ(gains().size(), 1u);
  // Every report sent back is 64 bytes with nothing outside the LEDs.
  for (const auto& r : remote.outputReports()) EXPECT_TRUE(r.leds.wellFormed()) << r.leds.describe();
}

TEST_F(DecodingTest, TheEncoderMovesTheSelectedHeadphoneOrElseMain) {
  units({{.hp2 = true}});
  start();
  auto unit = manager->audioDeviceList[0];
  // Focus 8 is "HP": the selected headphone.
  changed(FourCC("AEDs"), 8, kGlob, 9);
  turn(1);
  EXPECT_EQ(written(FourCC("AEl3"), kGlob, UnitByte(kUnit0) | 2), (std::vector<UInt32>{9}));
  // Focus 9 ("HP2" in the ring) keeps "HP" as the selected headphone, so
  // the encoder moves Main.
  changed(FourCC("AEDs"), 9, kGlob, 9);
  dispatch::AdvanceClock(200 * kMs);
  PumpMainLoop();
  turn(-1);
  EXPECT_EQ(written(FourCC("AEl3"), kGlob, UnitByte(kUnit0) | 1), (std::vector<UInt32>{11}));
  EXPECT_TRUE(written(FourCC("AEl3"), kGlob, UnitByte(kUnit0) | 3).empty());
}

TEST_F(DecodingTest, TheManagerWantsTheInterfaceUnitsOnly) {
  start();
  EXPECT_EQ(manager->interestModelUIDs(), (std::vector<std::string>{"ZelnarThunderboltDevice:MarivaneIO2"}));
}

}  // namespace
}  // namespace remotetest
