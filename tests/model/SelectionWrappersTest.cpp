/*
 * Tests the wrappers that offer a choice from a list or a set: sample rate, meter hold mode and
 * speaker set. Each test scripts the device's properties, creates the wrapper, and checks how
 * stored values map to indexes, labels or enum values and back to writes. Later changes to the
 * script become visible through a notice and a pump. Stored values that match no choice must give
 * an absent value.
 */
#include <limits>

#include "CoreAudioSelectionProperties.h"
#include "ModelTestSupport.h"

namespace {

class SelectionWrappersTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    server->setCustomSelectors(kDevice, {FourCC("AEs6"), FourCC("AEDs")});
    owner = std::make_shared<AudioObject>(kDevice);
  }
  // Lays the ranges end to end as raw bytes, 16 for each pair of Float64 bounds, so two ranges
  // make 32 bytes. It reports nothing; a wrapper that already exists needs a notice afterwards.
  void setRanges(const std::vector<AudioValueRange>& ranges) {
    const UInt8* p = reinterpret_cast<const UInt8*>(ranges.data());
    server->setBytes(kDevice, FourCC("nsr#"), std::vector<UInt8>(p, p + ranges.size() * sizeof(AudioValueRange)));
  }
  // The element matters for the speaker set, whose value is stored under element 3 and not the
  // default 0.
  void notice(UInt32 sel, UInt32 element = 0) {
    server->notify(kDevice, sel, kGlob, element);
    PumpMainLoop();
  }
  std::shared_ptr<AudioObject> owner;
};

TEST_F(SelectionWrappersTest, RateLabels) {
  struct Case {
    Float64 rate;
    const char* label;
  };
  // Labels count whole hundreds of hertz and leave out a zero tenth: 44100 holds 441, giving 44.1,
  // while 22050 holds 220, giving 22.
  for (const Case& c : {Case{44100, "44.1kHz"}, Case{48000, "48kHz"}, Case{88200, "88.2kHz"},
                        Case{176400, "176.4kHz"}, Case{192000, "192kHz"}, Case{22050, "22kHz"},
                        // Beyond any integer: the rule still holds, on the whole hundreds.
                        Case{1e21, "1000000000000000000kHz"}})
    EXPECT_EQ(CoreAudioSampleRateProperty::RateLabel(c.rate), c.label);
  // A range bound from the server that is no number still gets a label.
  EXPECT_FALSE(CoreAudioSampleRateProperty::RateLabel(std::numeric_limits<Float64>::quiet_NaN()).empty());
  EXPECT_FALSE(CoreAudioSampleRateProperty::RateLabel(std::numeric_limits<Float64>::infinity()).empty());
}

TEST_F(SelectionWrappersTest, SampleRateChoices) {
  setRanges({{44100, 44100}, {48000, 48000}});
  server->setRaw<Float64>(kDevice, FourCC("nsrt"), 48000);
  auto rate = CoreAudioSampleRateProperty::create(owner);
  EXPECT_EQ(rate->selectedIndex(), 1);
  EXPECT_EQ(rate->selections(), (std::vector<std::string>{"44.1kHz", "48kHz"}));
  EXPECT_EQ(rate->currentSampleRate(), 48000);
  int calls = 0;
  rate->addChangeNotificationForName("PravenaControl", [&] { ++calls; });

  rate->setSelectedIndex(0);
  auto writes = server->writesOf(FourCC("nsrt"));
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(FromBytes<Float64>(writes[0].bytes), 44100.0);
  EXPECT_EQ(calls, 0);
  // Two rates give indexes 0 and 1, so 2 is out of range and the write count stays at one.
  rate->setSelectedIndex(2);
  EXPECT_EQ(server->writesOf(FourCC("nsrt")).size(), 1u);

  // A change of the available rates alone is not announced.
  setRanges({{8000, 192000}});
  notice(FourCC("nsr#"));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(rate->selections(), std::vector<std::string>{"192kHz"});
  EXPECT_EQ(rate->selectedIndex(), 0);
  rate->setSelectedIndex(0);
  EXPECT_EQ(FromBytes<Float64>(server->writesOf(FourCC("nsrt")).back().bytes), 8000.0);

  server->setRaw<Float64>(kDevice, FourCC("nsrt"), 96000);
  notice(FourCC("nsrt"));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(rate->currentSampleRate(), 96000);
}

TEST_F(SelectionWrappersTest, RateWithoutAWholeNumberOfHertz) {
  setRanges({{44100, 44100}});
  server->setRaw<Float64>(kDevice, FourCC("nsrt"), 44100.9);
  auto rate = CoreAudioSampleRateProperty::create(owner);
  EXPECT_EQ(rate->currentSampleRate(), 44100) << "the fraction is dropped";
  // NaN and infinity have no integer form; 1e12 is finite and whole but still too large to be
  // accepted. All three must clear the rate and the index together.
  for (Float64 odd : {std::numeric_limits<Float64>::quiet_NaN(), std::numeric_limits<Float64>::infinity(), 1e12}) {
    SCOPED_TRACE(odd);
    server->setRaw<Float64>(kDevice, FourCC("nsrt"), odd);
    notice(FourCC("nsrt"));
    EXPECT_FALSE(rate->currentSampleRate().has_value());
    EXPECT_FALSE(rate->selectedIndex().has_value());
  }
}

TEST_F(SelectionWrappersTest, HoldModes) {
  // The property has not been scripted yet, so the wrapper starts without a mode and has no labels
  // to offer.
  auto hold = CoreAudioHoldProperty::create(owner, FourCC("AEs6"));
  EXPECT_FALSE(hold->selections().has_value());
  hold->setSelectedIndex(1);
  EXPECT_TRUE(server->writesOf(FourCC("AEs6")).empty()) << "nothing is written before a mode is known";

  server->setCustomValue<UInt32>(kDevice, FourCC("AEs6"), 5);
  int calls = 0;
  hold->addChangeNotificationForName("default", [&] { ++calls; });
  notice(FourCC("AEs6"));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(hold->mode(), meterMode::infinite);
  // The index is the stored mode number, not a place in the label list: it is 5 while there are
  // three labels.
  EXPECT_EQ(hold->selectedIndex(), 5);
  EXPECT_EQ(hold->selections(), (std::vector<std::string>{"Off", "2 seconds", "Infinite"}));
  hold->setSelectedIndex(1);
  EXPECT_EQ(FromBytes<UInt32>(EnvelopeBytes(server->writesOf(FourCC("AEs6")).back().cf.get())), 1u);
  EXPECT_EQ(hold->mode(), meterMode::twoSeconds);
}

TEST_F(SelectionWrappersTest, SpeakerSets) {
  server->setCustomValue<UInt32>(kDevice, FourCC("AEDs"), 3, kGlob, 3);
  auto sets = CoreAudioSpeakerSetProperty::create(owner);
  EXPECT_EQ(sets->value(), SpeakerSet::mainAlt1);
  sets->setValue(SpeakerSet::mainAlt1);
  EXPECT_TRUE(server->writesOf(FourCC("AEDs")).empty());
  sets->setValue(SpeakerSet::all);
  auto writes = server->writesOf(FourCC("AEDs"));
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].address.mElement, 3u);
  EXPECT_EQ(FromBytes<UInt32>(EnvelopeBytes(writes[0].cf.get())), 7u);
  // 0 and 8 lie just outside the values from 1 to 7, and each must empty the wrapper, not keep the
  // previous set.
  for (UInt32 raw : {0u, 8u}) {
    server->setCustomValue<UInt32>(kDevice, FourCC("AEDs"), raw, kGlob, 3);
    notice(FourCC("AEDs"), 3);
    EXPECT_FALSE(sets->value().has_value());
  }
}

}  // namespace
