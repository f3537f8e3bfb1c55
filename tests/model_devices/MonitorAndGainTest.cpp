// Monitor outputs (level as attenuation, position, switches, listeners) and
// the input gain control (clamping into its range, listeners).

#include <cmath>
#include <limits>

#include "DeviceTestSupport.h"
#include "InputGainControl.h"
#include "MonitorControl.h"

namespace {

constexpr UInt32 kMainElement = 1;

// A case of a write table: the range the server gives, what is written and
// the raw value that reaches the server.
struct WriteCase {
  const char* what;
  // Without a range the property is not scripted, and the control falls back to a span of 64
  // steps.
  std::optional<AudioValueRange> range;
  std::optional<Float64> value;
  std::optional<Float64> position;  // written instead of the value
  std::optional<UInt32> raw;        // absent: nothing is written
};

// A case's write: its position when it gives one, else its value.
template <typename Control>
void Write(Control& control, const WriteCase& c) {
  // A case with neither field ends in the else branch and passes an absent value on. That is
  // intended, as the tables test this input too.
  if (c.position)
    control.setNormalizedValue(c.position);
  else
    control.setValue(c.value);
}

// The server stores a level as a positive attenuation, while the control shows it as a value at or
// below zero. The tests script the raw number, act on the control and compare the raw number that
// comes back, so both directions of the sign change are covered.
class MonitorTest : public DeviceModelTest {
 protected:
  // Properties are scripted before the device is created, because wrappers read once when they are
  // made. An absent argument leaves its property unset, which is how the tests get a control with
  // an unknown level or range.
  std::shared_ptr<MonitorControlWithAltSource> mainOut(std::optional<UInt32> level,
                                                       std::optional<AudioValueRange> range) {
    if (level) server->setCustomValue<UInt32>(kDevice, FourCC("AEl3"), *level, kGlob, kMainElement);
    if (range) server->setCustomValue<AudioValueRange>(kDevice, FourCC("AEor"), *range, kGlob, kMainElement);
    device = AudioDevice::create(kDevice);
    return device->mainOut();
  }
  // Kept as a member so that the device lives on after mainOut() returns, and so that a test can
  // reach its other monitors.
  std::shared_ptr<AudioDevice> device;
};

// The raw number is the negated value, clamped and cut to a whole number: -10.7 becomes 10, not
// 11. Position 0.25 in -60...0 is -60 + 0.25 * 60 = -45, so 45 is written. A value above 0 would
// give a negative attenuation and ends at 0, while -1e11 exceeds 32 bits and ends at the largest
// UInt32.
TEST_F(MonitorTest, ValueWritesTheAttenuationClampedToTheRange) {
  // NaN compares false with everything, so clamping alone may let it through, and converting it to
  // an integer is undefined in C++. It must be dropped before either step.
  const Float64 nan = std::numeric_limits<Float64>::quiet_NaN();
  const WriteCase cases[] = {
      {"no range, -70", std::nullopt, -70.0, std::nullopt, 64},
      {"no range, 5", std::nullopt, 5.0, std::nullopt, 0},
      {"no range, -12.9", std::nullopt, -12.9, std::nullopt, 12},
      {"range -60...0, -10.7", AudioValueRange{-60, 0}, -10.7, std::nullopt, 10},
      {"range -60...0, -80", AudioValueRange{-60, 0}, -80.0, std::nullopt, 60},
      {"range -60...0, position 0.25", AudioValueRange{-60, 0}, std::nullopt, 0.25, 45},
      {"range -60...0, position 1", AudioValueRange{-60, 0}, std::nullopt, 1.0, 0},
      {"equal to the current level", std::nullopt, -30.0, std::nullopt, std::nullopt},
      {"NaN", std::nullopt, nan, std::nullopt, std::nullopt},
      {"absent", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"range reaching above 0, value 5", AudioValueRange{-60, 10}, 5.0, std::nullopt, 0},
      {"range beyond the unsigned span", AudioValueRange{-1e12, 0}, -1e11, std::nullopt, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without a new server, writes from earlier cases would still be counted and the check for
    // exactly one write would fail.
    freshServer();
    // The start level of 30 reads as -30, which is why the case that sets -30 expects no write.
    auto control = mainOut(30, c.range);
    Write(*control, c);
    if (c.raw) {
      ASSERT_EQ(server->writesOf(FourCC("AEl3")).size(), 1u);
      EXPECT_EQ(lastWrittenUInt32(FourCC("AEl3")), *c.raw);
      EXPECT_EQ(server->writesOf(FourCC("AEl3"))[0].address.mElement, kMainElement);
    } else {
      EXPECT_TRUE(server->writesOf(FourCC("AEl3")).empty());
    }
  }
}

TEST_F(MonitorTest, ReadsAndPositions) {
  auto control = mainOut(30, AudioValueRange{-60, 0});
  EXPECT_EQ(control->value(), -30.0);
  // The position is the distance from the lower end divided by the width: (-30 + 60) / 60 = 0.5.
  EXPECT_EQ(control->normalizedValue(), 0.5);
  // Both limits are given as attenuation, so the ends swap: the range's minimum of -60 becomes the
  // maximum of 60.
  EXPECT_EQ(control->maxValue(), 60.0);
  // Negating 0 gives -0.0, which compares equal to 0.0, so either sign passes here.
  EXPECT_EQ(control->minValue(), -0.0);

  freshServer();
  auto unread = mainOut(std::nullopt, std::nullopt);
  EXPECT_FALSE(unread->value().has_value());
  EXPECT_FALSE(unread->normalizedValue().has_value());
  // With no range known the limits are 0 and 64, the same span that clamps a write of -70 to 64.
  EXPECT_EQ(unread->maxValue(), 64.0);
  EXPECT_EQ(unread->minValue(), 0.0);

  // An empty range has no position (no division by zero).
  freshServer();
  auto empty = mainOut(10, AudioValueRange{-20, -20});
  EXPECT_FALSE(empty->normalizedValue().has_value());
}

TEST_F(MonitorTest, IncrementMovesTheAttenuation) {
  struct Case {
    int steps;
    std::optional<UInt32> raw;
  };
  // Steps are subtracted from the attenuation, so positive steps make the output louder. From 20,
  // 3 steps give 17, -100 steps give 120 and clamp to 64, and 25 steps give -5 and clamp to 0.
  for (const Case& c : {Case{3, 17}, Case{-100, 64}, Case{25, 0}}) {
    SCOPED_TRACE(c.steps);
    freshServer();
    auto control = mainOut(20, AudioValueRange{-64, 0});
    control->increment(c.steps);
    EXPECT_EQ(lastWrittenUInt32(FourCC("AEl3")), c.raw);
  }
  freshServer();
  auto unread = mainOut(std::nullopt, std::nullopt);
  // With no known level there is nothing to step from, so the call must not invent a start value
  // and write it.
  unread->increment(3);
  EXPECT_TRUE(server->writesOf(FourCC("AEl3")).empty());
}

TEST_F(MonitorTest, ListenersRunPerKindFromTheMainQueue) {
  // The switch starts at a known 0, so the later report of 1 is a real change.
  server->setCustomValue<UInt32>(kDevice, FourCC("AEm4"), 0, kGlob, kMainElement);
  auto control = mainOut(20, AudioValueRange{-64, 0});
  int level = 0, dim = 0, mute = 0;
  auto countLevel = [&] { ++level; };
  control->addChangeNotificationForLevel("PravenaControl", countLevel);
  // The second registration under the same name is added to the first and does not replace it.
  control->addChangeNotificationForLevel("PravenaControl", countLevel);
  control->addChangeNotificationDim("PravenaControl", [&] { ++dim; });
  control->addChangeNotificationMute("PravenaControl", [&] { ++mute; });

  // A change of the range alone runs the level listeners.
  server->setCustomValue<AudioValueRange>(kDevice, FourCC("AEor"), AudioValueRange{-60, 0}, kGlob, kMainElement);
  // The new value is scripted before the report goes out, because the control reads the property
  // again when it is told of a change.
  notice(FourCC("AEor"), kGlob, kMainElement);
  EXPECT_EQ(level, 2) << "a callback registered twice runs twice";
  EXPECT_EQ(dim, 0);
  EXPECT_EQ(control->maxValue(), 60.0);

  server->setCustomValue<UInt32>(kDevice, FourCC("AEm4"), 1, kGlob, kMainElement);
  notice(FourCC("AEm4"), kGlob, kMainElement);
  EXPECT_EQ(dim, 1);
  EXPECT_EQ(level, 2);
  EXPECT_EQ(mute, 0);
  EXPECT_EQ(control->dim(), true);

  // Never inline: the relay queues its calls.
  control->updateLevel();
  EXPECT_EQ(level, 2);
  PumpMainLoop();
  // Both registrations run once more, so the count goes from 2 to 4.
  EXPECT_EQ(level, 4);

  // Removal goes by name and takes out both registrations, so the next update leaves the count at
  // 4.
  control->removeChangeNotificationsForName("PravenaControl");
  control->updateLevel();
  PumpMainLoop();
  EXPECT_EQ(level, 4);
}

TEST_F(MonitorTest, SwitchesWriteOneOrZero) {
  server->setCustomValue<UInt32>(kDevice, FourCC("AEm1"), 1, kGlob, kMainElement);
  server->setCustomValue<UInt32>(kDevice, FourCC("AEm5"), 0, kGlob, kMainElement);
  auto control = mainOut(20, std::nullopt);
  EXPECT_EQ(control->mute(), true);
  // The dim property was not scripted. An unread switch answers absent, which callers must keep
  // apart from false.
  EXPECT_FALSE(control->dim().has_value());
  EXPECT_TRUE(control->focusable()) << "the mute value is known";
  // An absent state is ignored and not written as 0, so an unknown input cannot unmute the output.
  control->setMute(std::nullopt);
  EXPECT_TRUE(server->writesOf(FourCC("AEm1")).empty());
  control->setMute(false);
  EXPECT_EQ(lastWrittenUInt32(FourCC("AEm1")), 0u);
  control->setSumToMono(true);
  EXPECT_EQ(lastWrittenUInt32(FourCC("AEm5")), 1u);
  EXPECT_FALSE(device->hp1Monitor()->focusable()) << "HP's mute cannot be read";
}

TEST_F(MonitorTest, SourcesAndAlternateSwitchAddresses) {
  auto control = mainOut(20, std::nullopt);
  auto source = control->source();
  EXPECT_EQ(source->selector(), FourCC("AErO"));
  EXPECT_EQ(source->element(), 1u);
  EXPECT_EQ(source->scope(), kOutp);
  // The alternate source uses the same setting kind as the main one but its own element, 5 in
  // place of 1.
  EXPECT_EQ(control->altSource()->element(), 5u);
  auto useAlt = control->useAltSource();
  EXPECT_EQ(useAlt->selector(), FourCC("AEDs"));
  EXPECT_EQ(useAlt->element(), 7u);
  // The switch between the two sources is in the global scope, although the sources themselves are
  // in the output scope.
  EXPECT_EQ(useAlt->scope(), kGlob);
  EXPECT_EQ(control->useAltSource(), useAlt);
}

TEST_F(MonitorTest, InFocusComparesTheOwnersFocus) {
  server->setCustomValue<UInt32>(kDevice, FourCC("AEDs"), 10, kGlob, 9);
  auto control = mainOut(20, std::nullopt);
  // The device's focus is already 10 here, but a control without a number must not match any
  // focus.
  EXPECT_FALSE(control->inFocus()) << "not numbered yet";
  control->setFocusNumber(10);
  EXPECT_TRUE(control->inFocus());
  control->setFocusNumber(2);
  EXPECT_FALSE(control->inFocus());
}

// ---------------------------------------------------------------------------
// Input gain.

class GainTest : public DeviceModelTest {
 protected:
  // Follows the same order as the monitor helper, with values first and device second, but
  // addresses channel 1 in the input scope. The channel is kept in a member because the control is
  // reached through it.
  std::shared_ptr<InputGainControl> gain(std::optional<UInt32> level, std::optional<AudioValueRange> range) {
    if (level) server->setCustomValue<UInt32>(kDevice, FourCC("AEmg"), *level, kInpt, 1);
    if (range) server->setCustomValue<AudioValueRange>(kDevice, FourCC("AEgr"), *range, kInpt, 1);
    device = AudioDevice::create(kDevice);
    input = AudioInputChannel::create(device, 1);
    return input->gain();
  }
  std::shared_ptr<AudioDevice> device;
  std::shared_ptr<AudioInputChannel> input;
};

// Gain is not negated, so values are only clamped and cut: 20.7 gives 20, and position 0.5 in
// 0...65 is 32.5 and gives 32. An absent value is written as 0 here, unlike on a monitor output,
// where it writes nothing. -5 lies inside -10...85 but still ends at 0, since the raw number is
// unsigned.
TEST_F(GainTest, ValueIsClampedToTheRange) {
  const Float64 nan = std::numeric_limits<Float64>::quiet_NaN();
  const AudioValueRange mic{0, 85};
  const WriteCase cases[] = {
      {"90 in 0...85", mic, 90.0, std::nullopt, 85},
      {"-3 in 0...85", mic, -3.0, std::nullopt, 0},
      {"20.7 in 0...85", mic, 20.7, std::nullopt, 20},
      {"absent in 0...85", mic, std::nullopt, std::nullopt, 0},
      {"70 without range", std::nullopt, 70.0, std::nullopt, 64},
      {"the cached level", mic, 50.0, std::nullopt, std::nullopt},
      {"NaN", mic, nan, std::nullopt, std::nullopt},
      {"position 0.5 in 0...65", AudioValueRange{0, 65}, std::nullopt, 0.5, 32},
      {"a range below 0 writes 0, not a wrapped number", AudioValueRange{-10, 85}, -5.0, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    freshServer();
    // The cached level is 50, so writing 50 again is the case that sends nothing.
    auto control = gain(50, c.range);
    Write(*control, c);
    if (c.raw) {
      ASSERT_EQ(server->writesOf(FourCC("AEmg")).size(), 1u);
      EXPECT_EQ(lastWrittenUInt32(FourCC("AEmg")), *c.raw);
    } else {
      EXPECT_TRUE(server->writesOf(FourCC("AEmg")).empty());
    }
  }
}

TEST_F(GainTest, ReadsAndEmptyRange) {
  auto control = gain(40, AudioValueRange{0, 80});
  EXPECT_EQ(control->value(), 40.0);
  EXPECT_EQ(control->normalizedValue(), 0.5);

  freshServer();
  auto unread = gain(std::nullopt, std::nullopt);
  EXPECT_FALSE(unread->value().has_value());
  EXPECT_EQ(unread->minValue(), 0.0);
  EXPECT_EQ(unread->maxValue(), 64.0);

  freshServer();
  auto empty = gain(20, AudioValueRange{20, 20});
  EXPECT_FALSE(empty->normalizedValue().has_value()) << "no division by zero";
}

TEST_F(GainTest, EveryListenerRunsInItsOwnBlockForLevelAndRangeChanges) {
  auto control = gain(40, AudioValueRange{0, 85});
  int a = 0, b = 0;
  // Two callbacks share one name and a third has its own, so a run of all listeners adds 2 to a
  // and 1 to b.
  control->addChangeNotificationForName("PravenaControl", [&] { ++a; });
  control->addChangeNotificationForName("PravenaControl", [&] { ++a; });
  control->addChangeNotificationForName("hidRemoteManager", [&] { ++b; });

  server->setCustomValue<AudioValueRange>(kDevice, FourCC("AEgr"), AudioValueRange{0, 65}, kInpt, 1);
  server->notify(kDevice, FourCC("AEgr"), kInpt, 1);
  PumpMainLoop();
  EXPECT_EQ(a, 2) << "a change of the range alone";
  EXPECT_EQ(b, 1);
  EXPECT_EQ(control->maxValue(), 65.0);

  // The function receives the listener list itself and only queues the calls. The sum stays at 3
  // until the loop is pumped, then reaches 6.
  InputGainControl::updateForListeners(control->_changeListeners);
  EXPECT_EQ(a + b, 3) << "queued, not run inline";
  PumpMainLoop();
  EXPECT_EQ(a + b, 6);

  // A refused write keeps the level and runs nobody.
  server->property(kDevice, FourCC("AEmg"), kInpt, 1).refuseWrite = kAudioHardwareIllegalOperationError;
  // 10 is inside the range and differs from 40, so the control does try to write it. After the
  // refusal neither the cached level nor the listeners may change.
  control->setValue(10.0);
  PumpMainLoop();
  EXPECT_EQ(control->value(), 40.0);
  EXPECT_EQ(a + b, 6);
}

}  // namespace
