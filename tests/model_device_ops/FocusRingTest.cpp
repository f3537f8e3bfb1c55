// The control focus ring: which controls are in it and in what order, the
// default focus, and moves of the focus in both directions.

#include "AudioChannel.h"
#include "DeviceOpsSupport.h"

namespace {

class FocusRingTest : public DeviceOpsTest {
 protected:
  // One unit: eight microphone inputs, "HP" and "HP2" present.
  std::shared_ptr<AudioSubDevice> oneUnit() {
    for (UInt32 e = 1; e <= 8; ++e) micInput(kUnitA, e);
    monitor(kUnitA, 1);
    monitor(kUnitA, 2);
    monitor(kUnitA, 3);
    return attach(kUnitA);
  }
  // Switches an input's type on the front panel.
  void switchType(UInt32 unitID, UInt32 element, UInt32 type) {
    server->setCustomValue<UInt32>(kDevice, FourCC("AErl"), type, kInpt, UnitByte(unitID) | element);
    notice(FourCC("AErl"), kInpt, UnitByte(unitID) | element);
  }
};

TEST_F(FocusRingTest, OneUnitRingAndDefaultFocus) {
  storeFocus(0xFFFFFFFF);
  auto unit = oneUnit();
  const auto ring = device->focusChannels();
  ASSERT_EQ(ring.size(), 11u);
  const auto& inputs = unit->inputChannels();
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(ring[i], inputs[i]) << i;
    EXPECT_EQ(ring[i]->getFocusNumber(), static_cast<int>(i));
  }
  EXPECT_EQ(ring[8], unit->hp1Monitor());
  EXPECT_EQ(ring[9], unit->hp2Monitor());
  EXPECT_EQ(ring[10], unit->mainOut());
  EXPECT_EQ(ring[10]->getFocusNumber(), 10);

  // No focus chosen yet: the main output takes it, once.
  EXPECT_EQ(focusWrites(), (std::vector<UInt32>{10}));
  EXPECT_EQ(device->controlFocus(), 10);
  EXPECT_TRUE(unit->mainOut()->inFocus());

  // The ring is built once; a unit hands on to its device.
  EXPECT_EQ(device->focusChannels(), ring);
  EXPECT_EQ(unit->focusChannels(), ring);
  EXPECT_EQ(unit->controlFocus(), 10);
  EXPECT_EQ(focusWrites().size(), 1u);
}

TEST_F(FocusRingTest, AFocusBeyondTheRingGoesToTheMainOutputAndOneInItStays) {
  // What a system of two units left: A's "Main" was 20; now one unit is left.
  struct Case {
    UInt32 stored;
    UInt32 after;
    std::size_t writes;
  } cases[] = {{20, 10, 1}, {11, 10, 1}, {10, 10, 0}, {3, 3, 0}, {0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    freshServer();
    auto selectors = ModelCustomSelectors();
    selectors.push_back(FourCC("AEMf"));
    server->setCustomSelectors(kDevice, selectors);
    device = AudioDevice::create(kDevice);
    storeFocus(c.stored);
    auto unit = oneUnit();
    ASSERT_EQ(device->focusChannels().size(), 11u);
    EXPECT_EQ(device->controlFocus(), static_cast<std::int64_t>(c.after));
    EXPECT_EQ(focusWrites().size(), c.writes);
    if (c.after == 10) {
      EXPECT_TRUE(unit->mainOut()->inFocus());
    }
  }
}

TEST_F(FocusRingTest, MovesWrapAroundTheEnds) {
  storeFocus(0xFFFFFFFF);
  oneUnit();
  device->focusChannels();
  server->clearCounts();

  device->setControlFocus(11, +1);  // right arrow from 10
  EXPECT_EQ(device->controlFocus(), 0);
  device->setControlFocus(-1, -1);  // left arrow from 0
  EXPECT_EQ(device->controlFocus(), 10);
  device->setControlFocus(std::optional<std::int64_t>(4));  // a direct pick
  EXPECT_EQ(device->controlFocus(), 4);
  EXPECT_EQ(focusWrites(), (std::vector<UInt32>{0, 10, 4}));

  // A request for the current focus, or for nothing, writes nothing.
  device->setControlFocus(4, 0);
  device->setControlFocus(std::nullopt);
  EXPECT_EQ(focusWrites().size(), 3u);
}

TEST_F(FocusRingTest, TwoUnitsNumberHeadphonesLastUnitFirst) {
  storeFocus(0xFFFFFFFF);
  micInput(kUnitA, 1);
  micInput(kUnitA, 2);
  monitor(kUnitA, 1);
  monitor(kUnitA, 2);
  monitor(kUnitA, 3);
  micInput(kUnitB, 1);
  micInput(kUnitB, 2);
  micInput(kUnitB, 3);
  monitor(kUnitB, 1);
  monitor(kUnitB, 2);  // B has no "HP2"
  auto a = attach(kUnitA);
  auto b = attach(kUnitB);

  const auto ring = device->focusChannels();
  const std::vector<std::shared_ptr<Focusable>> expected = {
      a->inputChannels()[0], a->inputChannels()[1], b->inputChannels()[0], b->inputChannels()[1], b->inputChannels()[2],
      b->hp1Monitor(),       a->hp1Monitor(),       a->hp2Monitor(),       a->mainOut()};
  ASSERT_EQ(ring, expected);
  for (std::size_t i = 0; i < ring.size(); ++i) EXPECT_EQ(ring[i]->getFocusNumber(), static_cast<int>(i));
  EXPECT_EQ(device->controlFocus(), 8) << "A's main output";

  // "HP2" of B had no level when the ring was built: it never joins.
  monitor(kUnitB, 3);
  b->hp2Monitor()->_Level()->updateFromHardware();
  EXPECT_EQ(device->focusChannels().size(), 9u);
}

TEST_F(FocusRingTest, OnlyMicrophoneInputsJoinAndLineIsSkipped) {
  storeFocus(2);
  micInput(kUnitA, 1);
  lineInput(kUnitA, 2);  // an analog input without a preamplifier: never in the ring
  micInput(kUnitA, 3);
  micInput(kUnitA, 4);
  monitor(kUnitA, 1);
  auto unit = attach(kUnitA);
  const auto ring = device->focusChannels();
  ASSERT_EQ(ring.size(), 4u);  // inputs 1, 3, 4 and "Main"; no headphones with a level
  EXPECT_EQ(ring[1], unit->inputChannels()[2]);
  EXPECT_TRUE(focusWrites().empty()) << "a focus already chosen stays";

  // Input 3 (position 1) switched to line: skipped in both directions.
  switchType(kUnitA, 3, kInputTypeLine);
  device->setControlFocus(1, -1);
  EXPECT_EQ(device->controlFocus(), 0);
  device->setControlFocus(1, +1);
  EXPECT_EQ(device->controlFocus(), 2);
  // A direct pick of a line input moves up to the next one that can take it.
  device->setControlFocus(1, 0);
  EXPECT_EQ(device->controlFocus(), 2);
  // Back to microphone, it takes the focus again.
  switchType(kUnitA, 3, kInputTypeMic);
  device->setControlFocus(1, 0);
  EXPECT_EQ(device->controlFocus(), 1);
  device->setControlFocus(3, 0);
  EXPECT_EQ(device->controlFocus(), 3);
}

TEST_F(FocusRingTest, TheWalkStepsByTheWholeDirection) {
  // Ring: line input (0), microphone inputs (1, 2, 3), "Main" (4).
  storeFocus(4);
  micInput(kUnitA, 1, kInputTypeLine);
  for (UInt32 e = 2; e <= 4; ++e) micInput(kUnitA, e);
  monitor(kUnitA, 1);
  attach(kUnitA);
  ASSERT_EQ(device->focusChannels().size(), 5u);

  // From position 0, which cannot take the focus, a step of two lands on
  // 2 and one of minus three on 2 (0 - 3 wraps to 2) rather than on the
  // next neighbour.
  device->setControlFocus(0, 2);
  EXPECT_EQ(device->controlFocus(), 2);
  storeFocus(4);
  notice(FourCC("AEDs"), kGlob, 9);
  device->setControlFocus(0, -3);
  EXPECT_EQ(device->controlFocus(), 2);
  EXPECT_EQ(focusWrites(), (std::vector<UInt32>{2, 2}));
}

TEST_F(FocusRingTest, PickOfTheLastEntryWrapsToTheStart) {
  storeFocus(1);
  micInput(kUnitA, 1);
  micInput(kUnitA, 2);
  monitor(kUnitA, 1, std::nullopt);  // "Main" without a known mute cannot take the focus
  attach(kUnitA);
  ASSERT_EQ(device->focusChannels().size(), 3u);
  device->setControlFocus(2, 0);
  EXPECT_EQ(focusWrites(), (std::vector<UInt32>{0}));
}

TEST_F(FocusRingTest, WalkEndsWhenNothingCanTakeTheFocus) {
  // Every input is line and no output's mute is known: nothing is focusable.
  struct Case {
    const char* what;
    UInt32 stored;
    std::int64_t index;
    std::int64_t direction;
  };
  const Case cases[] = {
      {"focus on the last entry, move down", 3, 2, -1},
      {"focus on the last entry, move up", 3, 4, +1},
      {"no focus chosen, move up", 0xFFFFFFFF, 0, +1},
      {"no focus chosen, move down", 0xFFFFFFFF, -1, -1},
      {"focus beyond the ring", 40, 7, 0},
      {"far index below the ring", 40, -1000000007, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    storeFocus(0);
    for (UInt32 e = 1; e <= 3; ++e) micInput(kUnitA, e, kInputTypeLine);
    monitor(kUnitA, 1, std::nullopt);
    attach(kUnitA);
    ASSERT_EQ(device->focusChannels().size(), 4u);
    // The plug-in then holds the value of the case (another client, or a
    // reset of the plug-in's settings).
    storeFocus(c.stored);
    notice(FourCC("AEDs"), kGlob, 9);
    ASSERT_EQ(device->controlFocus(), c.stored);
    server->clearCounts();
    device->setControlFocus(c.index, c.direction);
    EXPECT_TRUE(focusWrites().empty());
    EXPECT_EQ(device->controlFocus(), c.stored);
  }
}

TEST_F(FocusRingTest, DeviceWithoutUnitsHasAnEmptyRing) {
  storeFocus(0xFFFFFFFF);
  EXPECT_TRUE(device->focusChannels().empty());
  device->setControlFocus(3, +1);
  device->setControlFocus(-2, -1);
  device->setControlFocus(std::optional<std::int64_t>(0));
  EXPECT_TRUE(focusWrites().empty());
  EXPECT_EQ(device->controlFocus(), 0xFFFFFFFF);
}

TEST_F(FocusRingTest, RefusedWriteKeepsTheFocus) {
  storeFocus(5);
  oneUnit();
  device->focusChannels();
  server->property(kDevice, FourCC("AEDs"), kGlob, 9).refuseWrite = kAudioHardwareIllegalOperationError;
  device->setControlFocus(6, +1);
  EXPECT_EQ(device->controlFocus(), 5);
}

TEST_F(FocusRingTest, UnitWithoutItsDeviceHasNoRing) {
  auto unit = AudioSubDevice::create(kUnitA, device, 0);
  device.reset();
  EXPECT_TRUE(unit->focusChannels().empty());
  EXPECT_FALSE(unit->controlFocus().has_value());
  unit->setControlFocus(1, +1);
}

}  // namespace
