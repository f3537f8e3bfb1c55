/*
 * Checks the path from a binary meter record on the fake server to the levels, peaks and over
 * flags that a unit shows. A timer tick reads the record, applyMeterRecord deals its 16-bit words
 * out to the unit's meters in a fixed order, each meter applies its decay and hold rules, and the
 * unit's refresh block runs last. Some tests drive the whole path through the timer, others call
 * applyMeterRecord or a single meter directly. Time comes from a manual clock. The timer needs the
 * shared metersEnabled flag set and the main loop pumped before it exists, and another pump after
 * disabling before it is gone.
 */
#include <cmath>
#include <limits>

#include "CoreAudioDevicesManager.h"
#include "MixerTestDoubles.h"

namespace {

// The largest level a word can carry: 0x3FFF, its low 14 bits. It sits at position 1.0 on the
// scale.
constexpr double kFull = 16383.0;

// A meter record: the two input counts, the output-section count, the
// mixer-section count, then the words.
std::vector<UInt8> Record(UInt16 inputs1, UInt16 inputs2, UInt16 outputSection, UInt16 mixerSection,
                          const std::vector<UInt16>& words) {
  // The two byte lengths follow from the words, but the four counts are the caller's, so a test
  // can claim more words than it supplies. Fifteen words give 30 bytes and a total of 44.
  const UInt16 wordBytes = static_cast<UInt16>(2 * words.size());
  // Seven 16-bit fields make the 14-byte header; they are copied in the machine's own byte order.
  std::vector<UInt16> header = {inputs1, inputs2, outputSection, mixerSection, static_cast<UInt16>(14 + wordBytes),
                                wordBytes, 0};
  std::vector<UInt8> bytes(14 + wordBytes);
  std::memcpy(bytes.data(), header.data(), 14);
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!words.empty()) std::memcpy(bytes.data() + 14, words.data(), wordBytes);
  return bytes;
}

// One input, the standard groups, no outputs: I = 1, U = 4, ten mixer words.
std::vector<UInt8> OneInputRecord(UInt16 inputWord, UInt16 otherWords = 0) {
  // Word 0 is the input, words 1 to 4 the main and headphone pairs, and words 5 to 14 the five
  // mixer pairs.
  std::vector<UInt16> words(1 + 4 + 10, otherWords);
  words[0] = inputWord;
  return Record(1, 0, 4, 10, words);
}

class MeteringTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    server->setCustomSelectors(kDevice, {kMeterData});
    unit = std::make_shared<TestUnit>();
    // The meter takes the unit as the source of its hold modes, so a test changes the behaviour by
    // setting peakHold and overHold on the unit.
    unit->inputMeters.emplace_back(HardwareChannelType::isAnalog, std::make_shared<AudioChannelMeterData>(unit));
    unit->makeGroups();
    unit->uiMeterRefreshBlock = [this] { ++redraws; };
  }
  // A live timer keeps its metering alive by itself, so it is disabled and the loop pumped before
  // the fixture goes away; otherwise a later tick could call the redraw counter of a dead test.
  // The shared flag is reset because TimerLifecycle starts by expecting no timer.
  void TearDown() override {
    if (metering) metering->setEnabled(false);
    PumpMainLoop();
    CoreAudioDevicesManager::metersEnabled = false;
    ModelTest::TearDown();
  }

  // A running metering, as the application shell leaves it.
  void startMetering() {
    // Must come before create and the pump, as a metering made while the flag is false gets no
    // timer.
    CoreAudioDevicesManager::metersEnabled = true;
    metering = AudioDeviceMetering::create(unit);
    PumpMainLoop();
    ASSERT_TRUE(metering->hasTimer());
    metering->setEnabled(true);
  }
  // The record stays on the server until it is replaced, so each later tick reads it again.
  void serve(const std::vector<UInt8>& record) {
    cf::CFPtr<CFDataRef> data(CFDataCreate(nullptr, record.data(), static_cast<CFIndex>(record.size())));
    server->setEnvelope(kDevice, kMeterData, data.get(), kGlob, kUnitByte);
  }
  // Whole timer periods, each its own step so none is cut short.
  void ticks(int n) {
    // One step is one timer period of 0.05 s, so 20 ticks make a second.
    for (int i = 0; i < n; ++i) AdvanceAndPump(0.05);
  }
  AudioChannelMeterData& input() { return *unit->inputMeters[0].second; }

  std::shared_ptr<TestUnit> unit;
  std::shared_ptr<AudioDeviceMetering> metering;
  int redraws = 0;
};

TEST(MeterScaleTest, PositionsOnTheScale) {
  // Rows run from the loudest down: the bottom of each row is the top of the next, and the last
  // one ends at position 0.
  const auto& table = AudioDeviceMetering::scaleInfoArray();
  ASSERT_EQ(table.size(), 26u);
  for (std::size_t i = 0; i + 1 < table.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(table[i].bottomAbs, table[i + 1].topAbs, 1e-9) << "rows meet";
    EXPECT_NEAR(table[i].bottomScale, table[i + 1].topScale, 1e-12);
  }
  EXPECT_EQ(table.back().bottomScale, 0.0);

  struct Case {
    double raw;
    double position;
  };
  // The positions follow decibels below full scale: 8210.95 is 6 dB down at 9/11, 4115.22 is 12 dB
  // down at 7/11, 2062.50 is 18 dB down at 1/2, and 16.383 is 60 dB down at 0. Values outside the
  // range are clamped, and NaN gives 0.
  const Case cases[] = {
      {kFull, 1.0},
      {20000, 1.0},
      {8210.9504485156, 0.8181818181818181},
      {4115.223540742145, 0.6363636363636364},
      {2062.4975021423843, 0.5},
      {1000, 0.35856275426607875},
      {16.383, 0.0},
      {0, 0.0},
      {-5, 0.0},
      {std::numeric_limits<double>::quiet_NaN(), 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_NEAR(AudioDeviceMetering::position(c.raw), c.position, 1e-12);
  }
  // A tighter check than the loop's 1e-12: only the last few bits may differ.
  EXPECT_DOUBLE_EQ(AudioDeviceMetering::position(1000), 0.35856275426607875);
}

TEST_F(MeteringTest, TimerReadsTheRecordAndLevelsFallTwentyDecibelsPerSecond) {
  startMetering();
  serve(OneInputRecord(0x3FFF));
  ticks(1);
  EXPECT_EQ(input().rawLevel(), kFull);
  EXPECT_EQ(input().level(), 1.0);
  EXPECT_EQ(redraws, 1);

  serve(OneInputRecord(0));
  // Twenty ticks are one second, so the level falls 20 dB, a factor of ten: 16383 becomes 1638.3.
  // The zero word does not pull the level down at once; it only lets it decay by 1 dB per tick.
  ticks(20);
  EXPECT_NEAR(input().rawLevel(), 1638.3, 1e-6);
  EXPECT_NEAR(input().level(), 0.45454545454545453, 1e-9);
  EXPECT_EQ(input().rawPeak(), kFull) << "an infinite hold keeps the peak";
  // One redraw and one read per tick: 1 + 20.
  EXPECT_EQ(redraws, 21);
  EXPECT_EQ(server->dataReads(kMeterData), 21);
}

TEST_F(MeteringTest, FailedReadsNeitherDecayNorRedraw) {
  startMetering();
  serve(OneInputRecord(0x3FFF));
  ticks(1);
  ASSERT_EQ(redraws, 1);
  unit->clearMeterFlag = true;

  // The plug-in holds no record for this client.
  server->property(kDevice, kMeterData, kGlob, kUnitByte).failRead = FourCC("what");
  ticks(5);
  // A reply without bytes, and records too short for their header or counts.
  server->property(kDevice, kMeterData, kGlob, kUnitByte).failRead = 0;
  cf::CFPtr<CFStringRef> text(CFStringCreateWithCString(nullptr, "meters", kCFStringEncodingUTF8));
  // The property holds a string where the reader needs a data object.
  server->setEnvelope(kDevice, kMeterData, text.get(), kGlob, kUnitByte);
  ticks(1);
  // One byte short of the 14-byte header.
  serve(std::vector<UInt8>(13, 0));
  ticks(1);
  // The counts ask for 1 + 6 = 7 words before the mixers, but only 6 follow.
  serve(Record(1, 0, 6, 10, std::vector<UInt16>(6, 0)));
  ticks(1);

  // Eight failed ticks have passed, yet the level has not even decayed.
  EXPECT_EQ(input().rawLevel(), kFull);
  EXPECT_EQ(redraws, 1);
  EXPECT_TRUE(unit->clearMeterFlag) << "the clear waits for a record that is read";
}

TEST_F(MeteringTest, WordsReachTheirMeters) {
  // Inputs [A, blank, B, C] with I = 2: A and B get words, C none.
  unit->inputMeters.clear();
  for (auto type : {HardwareChannelType::isAnalog, HardwareChannelType::isBlank, HardwareChannelType::isAnalog,
                    HardwareChannelType::isDigital})
    unit->inputMeters.emplace_back(type, std::make_shared<AudioChannelMeterData>(unit));
  unit->outputMeters = unit->makeMeters(1);

  // By position: inputs 100 and 200, main pair 300 and 301, headphone pair 400 and 401, outputs
  // 500 and 501. The mixer pairs are appended below.
  std::vector<UInt16> words = {100, 200, 300, 301, 400, 401, 500, 501};
  for (UInt16 m = 0; m < 5; ++m) {
    words.push_back(static_cast<UInt16>(600 + 10 * m));
    words.push_back(static_cast<UInt16>(601 + 10 * m));
  }
  auto record = Record(1, 1, 6, 10, words);
  // Called directly, without a timer or clock. The meters start at 0, so every word above that
  // shows up unchanged.
  ASSERT_TRUE(AudioDeviceMetering::applyMeterRecord(record.data(), record.size(), *unit));

  EXPECT_EQ(unit->inputMeters[0].second->rawLevel(), 100);
  EXPECT_EQ(unit->inputMeters[1].second->rawLevel(), 0) << "blank";
  // A blank channel uses up no word, so B takes the second input word and not the third.
  EXPECT_EQ(unit->inputMeters[2].second->rawLevel(), 200);
  EXPECT_EQ(unit->inputMeters[3].second->rawLevel(), 0) << "beyond the input words";
  EXPECT_EQ((*unit->mainOut)[0]->rawLevel(), 300);
  EXPECT_EQ((*unit->mainOut)[1]->rawLevel(), 301);
  EXPECT_EQ((*unit->hp1)[0]->rawLevel(), 400);
  EXPECT_EQ((*unit->hp1)[1]->rawLevel(), 401);
  EXPECT_EQ(unit->outputMeters[0]->rawLevel(), 500) << "output 1 has no channel: its word is skipped";
  for (int m = 0; m < 5; ++m) {
    SCOPED_TRACE(m);
    EXPECT_EQ((*unit->mixerMeters)[m][0]->rawLevel(), 600 + 10 * m);
    EXPECT_EQ((*unit->mixerMeters)[m][1]->rawLevel(), 601 + 10 * m);
  }

  // U = 4: no output words, the mixers follow the headphone pair.
  words = {7, 1, 2, 3, 4};
  for (UInt16 w = 0; w < 10; ++w) words.push_back(static_cast<UInt16>(1000 + w));
  record = Record(1, 0, 4, 10, words);
  // New output meters, since the old one still shows 500 and would hide whether a word was
  // applied.
  unit->outputMeters = unit->makeMeters(1);
  ASSERT_TRUE(AudioDeviceMetering::applyMeterRecord(record.data(), record.size(), *unit));
  EXPECT_EQ(unit->outputMeters[0]->rawLevel(), 0);
  EXPECT_EQ((*unit->mixerMeters)[0][0]->rawLevel(), 1000);
  EXPECT_EQ((*unit->mixerMeters)[4][1]->rawLevel(), 1009);
}

TEST_F(MeteringTest, MixerWordsFollowTheOutputSectionWhateverTheMixerCountSays) {
  // The mixer pairs lie after the output section, one pair per mixer of the
  // unit; the header's mixer-section count does not move or bound them.
  for (UInt16 mixerCount : {UInt16{0}, UInt16{5}, UInt16{10}, UInt16{0xFFFF}}) {
    SCOPED_TRACE(mixerCount);
    std::vector<UInt16> words = {7, 1, 2, 3, 4};
    for (UInt16 w = 0; w < 10; ++w) words.push_back(static_cast<UInt16>(1000 + w));
    // New group meters for each count, so values left from the previous round cannot satisfy the
    // checks.
    unit->makeGroups();
    auto record = Record(1, 0, 4, mixerCount, words);
    ASSERT_TRUE(AudioDeviceMetering::applyMeterRecord(record.data(), record.size(), *unit));
    EXPECT_EQ(input().rawLevel(), 7);
    for (int m = 0; m < 5; ++m) {
      SCOPED_TRACE(m);
      // Mixer m takes words 2m and 2m + 1 of its section; mixer 4 gets 1008 and 1009.
      EXPECT_EQ((*unit->mixerMeters)[m][0]->rawLevel(), 1000 + 2 * m);
      EXPECT_EQ((*unit->mixerMeters)[m][1]->rawLevel(), 1001 + 2 * m);
    }
  }
}

TEST_F(MeteringTest, ShortSectionsAndGroupsReadOnlyWhatIsThere) {
  // An output section of 3 words, four mixer words for five mixers, a
  // one-meter headphone group and no main group.
  unit->mainOut.reset();
  (*unit->hp1).pop_back();
  // The missing main group still takes up its two words, 20 and 21, so the headphone meter gets
  // 22. The mixer words start right after the three-word section and run out after mixer 1.
  std::vector<UInt16> words = {10, 20, 21, 22, 30, 31, 32, 33};
  auto record = Record(1, 0, 3, 4, words);
  ASSERT_TRUE(AudioDeviceMetering::applyMeterRecord(record.data(), record.size(), *unit));
  EXPECT_EQ(input().rawLevel(), 10);
  EXPECT_EQ((*unit->hp1)[0]->rawLevel(), 22) << "the last word of the output section";
  EXPECT_EQ((*unit->mixerMeters)[0][0]->rawLevel(), 30);
  EXPECT_EQ((*unit->mixerMeters)[0][1]->rawLevel(), 31);
  EXPECT_EQ((*unit->mixerMeters)[1][0]->rawLevel(), 32);
  EXPECT_EQ((*unit->mixerMeters)[1][1]->rawLevel(), 33);
  EXPECT_EQ((*unit->mixerMeters)[2][0]->rawLevel(), 0);

  // Fewer mixer pairs than mixers, and counts beyond the bytes.
  unit->mixerMeters->resize(2);
  // Ten mixer words for two mixers: the surplus is ignored and the record still counts as read.
  record = Record(1, 0, 4, 10, std::vector<UInt16>(15, 50));
  EXPECT_TRUE(AudioDeviceMetering::applyMeterRecord(record.data(), record.size(), *unit));
  // The two input counts alone add up to 131070 words, more than 16 bits can hold, against three
  // words present.
  record = Record(0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, {1, 2, 3});
  EXPECT_FALSE(AudioDeviceMetering::applyMeterRecord(record.data(), record.size(), *unit));
  EXPECT_FALSE(AudioDeviceMetering::applyMeterRecord(record.data(), 0, *unit));
  EXPECT_FALSE(AudioDeviceMetering::applyMeterRecord(nullptr, 100, *unit));
  // The value of the last accepted record: the rejected ones left the meter untouched.
  EXPECT_EQ(input().rawLevel(), 50);
}

TEST_F(MeteringTest, ClearFlagHonoursInfiniteHolds) {
  startMetering();
  serve(OneInputRecord(0x8000 | 0x3FFF, 0x8000 | 2000));
  ticks(1);
  // Lower words without the over bit: from here on the peak and the over flag are there only
  // because they are held.
  serve(OneInputRecord(1000, 1000));
  ticks(1);

  unit->clearMeterFlag = true;
  ticks(1);
  // The tick that performs the clear also resets the flag. It leaves the levels at 0 although the
  // record still says 1000, and it redraws like any other tick, hence three redraws.
  EXPECT_FALSE(unit->clearMeterFlag);
  EXPECT_EQ(redraws, 3);
  // One meter each from the inputs, the main pair and the mixers, to show that the clear reaches
  // every kind of group.
  for (auto* meter : {&input(), (*unit->mainOut)[1].get(), (*unit->mixerMeters)[4][0].get()}) {
    EXPECT_EQ(meter->rawLevel(), 0);
    EXPECT_GT(meter->rawPeak(), 1999) << "infinite peaks survive a clear";
    EXPECT_TRUE(meter->over());
  }
  // Called on the meter itself, the clear ignores the hold mode and empties infinite holds too.
  input().clearOversAndPeaks();
  EXPECT_EQ(input().rawPeak(), 0);
  EXPECT_FALSE(input().over());

  // With two-second holds a clear empties everything.
  unit->peakHold = unit->overHold = meterMode::twoSeconds;
  // Sets level, peak and over again, so the clear has something to remove.
  serve(OneInputRecord(0x8000 | 0x3FFF, 0x8000 | 2000));
  ticks(1);
  unit->clearMeterFlag = true;
  ticks(1);
  for (auto* meter : {&input(), (*unit->hp1)[0].get()}) {
    EXPECT_EQ(meter->rawLevel(), 0);
    EXPECT_EQ(meter->rawPeak(), 0);
    EXPECT_FALSE(meter->over());
  }
  // An unknown hold mode counts as not infinite.
  unit->peakHold = unit->overHold = std::nullopt;
  // While words arrive, an unknown mode holds like an infinite one; only for a clear does it count
  // as finite.
  serve(OneInputRecord(0x8000 | 0x3FFF));
  ticks(1);
  unit->clearMeterFlag = true;
  ticks(1);
  EXPECT_EQ(input().rawPeak(), 0);
  EXPECT_FALSE(input().over());
}

// Ballistics of one meter, one refresh per 0.05 s of the manual clock.
class MeterBallisticsTest : public ModelTest {
 protected:
  // Stands in for the unit as the source of the hold modes. Both start out absent, which is the
  // unknown mode.
  struct Modes : meterModeProtocol {
    std::optional<meterMode> peak, over;
    std::optional<meterMode> peakMode() override { return peak; }
    std::optional<meterMode> overMode() override { return over; }
  };
  // The clock moves before the word is applied, so the word counts as arriving at the end of its
  // 50 ms period.
  void tick(AudioChannelMeterData& meter, UInt16 word) {
    dispatch::AdvanceClock(50'000'000);
    meter.applyMeterWord(word);
  }
  std::shared_ptr<Modes> modesOwner = std::make_shared<Modes>();
  // Bound to the object above, so it has to be declared after modesOwner: members are initialised
  // in the order of declaration.
  Modes& modes = *modesOwner;
};

// Bit 15 is the over flag and the low 14 bits are the level. Bit 14 belongs to neither, so 0x4000
// reads as silence. The second case uses a new meter because the first may still hold its over
// flag.
TEST_F(MeterBallisticsTest, WordBits) {
  AudioChannelMeterData meter(modesOwner);
  meter.applyMeterWord(0x8000);
  EXPECT_TRUE(meter.over());
  EXPECT_EQ(meter.rawLevel(), 0);
  AudioChannelMeterData other(modesOwner);
  other.applyMeterWord(0x4000);
  EXPECT_FALSE(other.over());
  EXPECT_EQ(other.rawLevel(), 0);
}

TEST_F(MeterBallisticsTest, TwoSecondPeakHoldsThenFalls) {
  modes.peak = meterMode::twoSeconds;
  AudioChannelMeterData meter(modesOwner);
  tick(meter, 8000);
  // Forty periods of 0.05 s are exactly 2.0 s, and the peak must still stand at that moment.
  for (int i = 1; i <= 40; ++i) {  // up to and including 2.0 s after the capture
    tick(meter, 0);
    ASSERT_EQ(meter.rawPeak(), 8000) << "tick " << i;
  }
  tick(meter, 0);
  // At 2.05 s the peak falls by a single step, about 8000 to 7130. The time spent holding is not
  // made up for.
  EXPECT_NEAR(meter.rawPeak(), 8000 * meterDecayGainPerUpdate(), 1e-9);
  tick(meter, 0);
  EXPECT_NEAR(meter.rawPeak(), 8000 * std::pow(meterDecayGainPerUpdate(), 2), 1e-9);
  // A higher level re-captures and restarts the hold.
  tick(meter, 9000);
  EXPECT_EQ(meter.rawPeak(), 9000);
  for (int i = 0; i < 40; ++i) tick(meter, 0);
  EXPECT_EQ(meter.rawPeak(), 9000);
}

TEST_F(MeterBallisticsTest, PeakOffFollowsTheLevelAndUnknownModesHold) {
  modes.peak = meterMode::off;
  AudioChannelMeterData meter(modesOwner);
  for (UInt16 word : {5000, 0, 0, 7000, 0}) {
    tick(meter, word);
    // With the hold off, the peak decays along with the level instead of dropping to the new word.
    EXPECT_EQ(meter.rawPeak(), meter.rawLevel());
  }

  modes.peak = std::nullopt;
  modes.over = std::nullopt;
  AudioChannelMeterData unknown(modesOwner);
  tick(unknown, 0x8000 | 6000);
  // Five seconds, well past a two-second hold, so a mode treated as two seconds would show here.
  for (int i = 0; i < 100; ++i) tick(unknown, 0);
  EXPECT_EQ(unknown.rawPeak(), 6000);
  EXPECT_TRUE(unknown.over());
  EXPECT_LT(unknown.rawLevel(), 6000) << "levels still fall";
  tick(unknown, 6500);
  EXPECT_EQ(unknown.rawPeak(), 6500) << "captures still work";
}

TEST_F(MeterBallisticsTest, OverHoldModes) {
  modes.over = meterMode::off;
  AudioChannelMeterData meter(modesOwner);
  tick(meter, 0x8000);
  EXPECT_TRUE(meter.over());
  tick(meter, 0);
  EXPECT_FALSE(meter.over());

  // The same meter is used with a new mode, so the mode must be looked up as words arrive and not
  // once at construction.
  modes.over = meterMode::twoSeconds;
  tick(meter, 0x8000);
  for (int i = 0; i < 40; ++i) {
    tick(meter, 0);
    ASSERT_TRUE(meter.over()) << "tick " << i;
  }
  // The 41st word, at 2.05 s, is the first one past the hold.
  tick(meter, 0);
  EXPECT_FALSE(meter.over());

  modes.over = meterMode::infinite;
  tick(meter, 0x8000);
  for (int i = 0; i < 100; ++i) tick(meter, 0);
  EXPECT_TRUE(meter.over());
  // The infinite hold ends here by an explicit clear, not by time.
  meter.clearOversAndPeaks();
  EXPECT_FALSE(meter.over());
}

TEST_F(MeteringTest, TimerLifecycle) {
  // Meters not enabled in the devices manager: no timer, ever.
  auto quiet = AudioDeviceMetering::create(unit);
  // The timer is made on the main loop and not inside create, so the check means something only
  // after a pump.
  PumpMainLoop();
  EXPECT_FALSE(quiet->hasTimer());

  startMetering();
  serve(OneInputRecord(0x3FFF));
  // Disabling invalidates the timer for good. Enabling the same metering later brings nothing
  // back, so a new one has to be created.
  metering->setEnabled(false);
  PumpMainLoop();
  EXPECT_FALSE(metering->hasTimer());
  metering->setEnabled(true);
  ticks(3);
  EXPECT_FALSE(metering->hasTimer()) << "an invalidated timer is not made again";
  EXPECT_EQ(redraws, 0);

  // The timer alone keeps a metering alive until it is invalidated.
  auto held = AudioDeviceMetering::create(unit);
  PumpMainLoop();
  std::weak_ptr<AudioDeviceMetering> weak = held;
  held->setEnabled(true);
  held.reset();
  // Asserted, because the lock below is dereferenced without a test.
  ASSERT_FALSE(weak.expired());
  ticks(1);
  EXPECT_EQ(redraws, 1);
  // The temporary from lock keeps the metering alive during the call; the pump afterwards lets go
  // of the timer and with it the last reference.
  weak.lock()->setEnabled(false);
  PumpMainLoop();
  EXPECT_TRUE(weak.expired());

  // A unit that dropped its metering, or is gone, moves nothing.
  metering = AudioDeviceMetering::create(unit);
  metering->setEnabled(true);
  metering->dropDevice();
  // Calls the refresh directly, so the result does not depend on a timer.
  metering->refreshMeters();
  auto other = std::make_shared<TestUnit>();
  auto orphan = AudioDeviceMetering::create(other);
  orphan->setEnabled(true);
  // Destroys the unit while its metering lives on; the refresh must cope with a unit that is gone.
  other.reset();
  orphan->refreshMeters();
  PumpMainLoop();
  // Still the one redraw from the held metering's tick.
  EXPECT_EQ(redraws, 1);
  // TearDown disables only the fixture's own metering, so this one is stopped here; TearDown's
  // pump then finishes the job.
  orphan->setEnabled(false);
}

}  // namespace
