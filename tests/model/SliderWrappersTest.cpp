/*
 * Tests the slider wrappers, which turn a stored level into a position from 0 to 1 and a position
 * back into a level. Two laws are covered: the mixer fader's uneven decibel scale and the plain
 * linear law between two bounds. Tests script a Float64 under a custom selector, create the
 * wrapper so that it reads the value, and then look at the position or at the last envelope
 * written. A slider with no value yet ignores writes, and one whose new level equals the cached
 * level sends nothing.
 */
#include <cmath>
#include <limits>

#include "CoreAudioRangedProperty.h"
#include "ModelTestSupport.h"

namespace {

constexpr UInt32 kLevel = FourCC("AEMl");
constexpr UInt32 kPan = FourCC("AEMp");
constexpr UInt32 kTrim = FourCC("AEtr");
constexpr UInt32 kMixerElement = 0x00020001;  // mixer 2, channel 1

class SliderWrappersTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    server->setCustomSelectors(kDevice, {kLevel, kPan, kTrim});
    owner = std::make_shared<AudioObject>(kDevice);
  }
  Float64 lastWritten(UInt32 sel) {
    auto writes = server->writesOf(sel);
    // NaN compares equal to nothing, so a missing write fails the caller's check; 0 would not do,
    // as it is a real level.
    if (writes.empty()) return std::nan("");
    return FromBytes<Float64>(EnvelopeBytes(writes.back().cf.get()));
  }
  std::shared_ptr<AudioObject> owner;
};

// Runs both laws through one table, then checks that the fader's two conversions undo each other
// and cope with values that are not finite.
TEST_F(SliderWrappersTest, FaderAndRangedLaws) {
  const Float64 inf = std::numeric_limits<Float64>::infinity();
  struct Case {
    const char* what;
    UInt32 sel;
    bool fader;
    Float64 cached;     // value on the server before the step
    bool writePosition; // write a position (else read the position)
    Float64 input;      // position written
    Float64 expected;   // position read, or value written
  };
  // Fader positions are in 134ths. From 0 dB at 95 to +6 dB at 134 each decibel takes 6.5 steps on
  // average, but from -60 to -59 dB only half a step. The pan law is linear: 0.5 gives -64 + 0.5 *
  // 128 = 0. It does not clamp, so 1.5 gives 128, whereas the fader holds 1.2 at +6. Write cases
  // start from a cached level other than the expected one, since an equal level would not be sent.
  const Case cases[] = {
      {"+6 dB reads 1.0", kLevel, true, 6, false, 0, 1.0},
      {"+7 dB reads 1.0", kLevel, true, 7, false, 0, 1.0},
      {"0 dB reads 95/134", kLevel, true, 0, false, 0, 95.0 / 134},
      {"-10 dB reads 54/134", kLevel, true, -10, false, 0, 54.0 / 134},
      {"-59 dB reads 0.5/134", kLevel, true, -59, false, 0, 0.5 / 134},
      {"-60 dB reads 0", kLevel, true, -60, false, 0, 0.0},
      {"-90 dB reads 0", kLevel, true, -90, false, 0, 0.0},
      {"position 1.0 writes +6", kLevel, true, -20, true, 1.0, 6},
      {"position 1.2 writes +6", kLevel, true, -20, true, 1.2, 6},
      {"position 0.5 writes -6.285714", kLevel, true, -20, true, 0.5, -6.285714285714286},
      {"position 0.25 writes -18.75", kLevel, true, -20, true, 0.25, -18.75},
      {"position 95/134 writes 0", kLevel, true, -20, true, 95.0 / 134, 0},
      {"position 0 writes -60", kLevel, true, -20, true, 0.0, -60},
      {"position -1 writes -60", kLevel, true, -20, true, -1.0, -60},
      {"pan position 0.5 writes 0", kPan, false, 10, true, 0.5, 0},
      {"pan position 1.5 writes 128", kPan, false, 10, true, 1.5, 128},
      {"pan -64 reads 0", kPan, false, -64, false, 0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Scripted before the wrapper is made, because no notice follows and the wrapper has only its
    // first read to go by.
    server->setCustomValue<Float64>(kDevice, c.sel, c.cached, kGlob, kMixerElement);
    server->clearCounts();
    // Held through the common slider interface so that both laws go through the same steps below.
    std::shared_ptr<SliderPropertyProtocol> slider;
    if (c.fader)
      slider = CoreAudioMixerFaderProperty::create(owner, c.sel, kMixerElement);
    else
      slider = CoreAudioRangedFloat64Property::create(owner, c.sel, kMixerElement, std::nullopt, {-64, 64});
    if (c.writePosition) {
      slider->setNormalizedValue(c.input);
      EXPECT_NEAR(lastWritten(c.sel), c.expected, 1e-6);
      EXPECT_EQ(server->writesOf(c.sel).back().address.mElement, kMixerElement);
    } else {
      ASSERT_TRUE(slider->normalizedValue().has_value());
      EXPECT_NEAR(*slider->normalizedValue(), c.expected, 1e-9);
    }
  }
  // The two directions are inverse between the ends.
  for (Float64 p = 0.01; p < 1.0; p += 0.07)
    EXPECT_NEAR(CoreAudioMixerFaderProperty::PositionForLevel(CoreAudioMixerFaderProperty::LevelForPosition(p)), p,
                1e-12);
  EXPECT_EQ(CoreAudioMixerFaderProperty::PositionForLevel(-inf), 0.0);
  // A level or position that is not a number falls to the bottom of the scale, so a bad value
  // cannot turn into a loud one.
  EXPECT_EQ(CoreAudioMixerFaderProperty::PositionForLevel(std::nan("")), 0.0);
  EXPECT_EQ(CoreAudioMixerFaderProperty::LevelForPosition(std::nan("")), -60.0);
}

TEST_F(SliderWrappersTest, FaderValueIsMinusInfinityAtTheBottom) {
  server->setCustomValue<Float64>(kDevice, kLevel, -60.0, kGlob, kMixerElement);
  auto fader = CoreAudioMixerFaderProperty::create(owner, kLevel, kMixerElement);
  // The bottom of the scale, -60 dB, is shown to callers as silence.
  EXPECT_EQ(fader->value(), -std::numeric_limits<Float64>::infinity());
  // Position 0 becomes -60, which is compared with the stored -60 and not with the minus infinity
  // that value() returns; otherwise this would be sent.
  fader->setNormalizedValue(0.0);
  EXPECT_TRUE(server->writesOf(kLevel).empty()) << "-60 dB is already cached";
  fader->setValue(-3.0);
  EXPECT_EQ(lastWritten(kLevel), -3.0);
}

TEST_F(SliderWrappersTest, EmptyRangeHasNoFinitePosition) {
  // A trim made before its range was known keeps the range 0 to 0.
  server->setCustomValue<Float64>(kDevice, kTrim, 3.0);
  // With both bounds 0, the position is (3 - 0) / (0 - 0), which is infinite, so code that draws a
  // slider has to expect positions that are not finite.
  auto trim = CoreAudioRangedFloat64Property::create(owner, kTrim, std::nullopt, std::nullopt, {0, 0});
  ASSERT_TRUE(trim->normalizedValue().has_value());
  EXPECT_TRUE(std::isinf(*trim->normalizedValue())) << "3 / 0";
  // 0 + 0.7 * 0 is 0, which differs from the cached 3 and is therefore written.
  trim->setNormalizedValue(0.7);
  EXPECT_EQ(lastWritten(kTrim), 0.0) << "every position of an empty range is its bound";
  server->setCustomValue<Float64>(kDevice, kTrim, 0.0);
  server->notify(kDevice, kTrim);
  PumpMainLoop();
  ASSERT_TRUE(trim->normalizedValue().has_value());
  EXPECT_TRUE(std::isnan(*trim->normalizedValue())) << "0 / 0";
}

TEST_F(SliderWrappersTest, SlidersFollowTheHardwareAndWaitForAValue) {
  auto fader = CoreAudioMixerFaderProperty::create(owner, kLevel, kMixerElement);
  EXPECT_FALSE(fader->normalizedValue().has_value());
  // Neither a position nor a level may be sent before the hardware's own value is known.
  fader->setNormalizedValue(0.5);
  fader->setValue(0.0);
  EXPECT_TRUE(server->writesOf(kLevel).empty());

  int calls = 0;
  fader->addChangeNotificationForName("PravenaControl", [&] { ++calls; });
  server->setCustomValue<Float64>(kDevice, kLevel, -10.0, kGlob, kMixerElement);
  // The notice names the mixer element, matching where the value was stored; it both fills the
  // empty wrapper and runs the closure.
  server->notify(kDevice, kLevel, kGlob, kMixerElement);
  PumpMainLoop();
  EXPECT_EQ(calls, 1);
  EXPECT_NEAR(*fader->normalizedValue(), 54.0 / 134, 1e-12);

  // Released wrappers stop forwarding.
  std::weak_ptr<CoreAudioMixerFaderProperty> weak = fader;
  fader.reset();
  // The test held the only lasting owner: a registration that kept a strong reference would keep
  // the wrapper alive and fail here.
  EXPECT_TRUE(weak.expired());
  server->notify(kDevice, kLevel, kGlob, kMixerElement);
  PumpMainLoop();
  EXPECT_EQ(calls, 1);
}

}  // namespace
