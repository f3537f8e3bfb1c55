// The meter bar (geometry, colours, the update threshold), the channel and
// monitor meter blocks (sizes, mono and stereo, icons) and the Essentials
// grouping, on channels of the model's fake audio server.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include <QCoreApplication>
#include <QEvent>
#include <QImage>
#include <QObject>

#include "AudioChannelMeterData.h"
#include "DeviceTestSupport.h"
#include "EssentialsMeterLayout.h"
#include "Meter.h"
#include "MeterBlock.h"
#include "MonitorMeterBlock.h"
#include "ShellServices.h"
#include "../support/HeadlessEnvironment.h"
#include "ui/Testing.h"

// The file's own helpers, apart from those of the other files built with it.
namespace meter_views_test {
namespace {

// What the blocks ask of the shell: a device list and the aux count.
class FakeShell : public ShellServices {
 public:
  // Tests assign this list to decide which units the shell knows. A unit can exist on the fake
  // server, and be held by the test, without being in it.
  std::vector<std::shared_ptr<AudioDevice>> devices;
  int aux = 0;
  // Returns a copy, so a caller sees a later change of the list only by asking again.
  std::vector<std::shared_ptr<AudioDevice>> audioDevices() override { return devices; }
  int visibleAuxBlockCount() override { return aux; }
};

// Differs from a plain device only in its answer about the mic preamp. The inherited constructor
// lets a test build it straight from a device id.
class MicPreDevice : public AudioDevice {
 public:
  using AudioDevice::AudioDevice;
  bool micPreInstalled() override { return true; }
};

// Keeps the rectangles in drawing order, which the tests rely on when they pick one by index.
// Parts that share a colour come back together, such as peaks and lit lamps.
std::vector<NSRect> FillsIn(const ws::DrawRecording& ops, int r, int g, int b) {
  std::vector<NSRect> out;
  for (const auto& op : ws::test::OpsOfKind(ops, ws::DrawOp::Kind::FillRect))
    if (ws::test::SameColor(op.color, r, g, b)) out.push_back(op.rect);
  return out;
}

// Compares with a small tolerance because the positions are computed in floating point, as in 70 -
// 65 * 0.31.
void ExpectRect(const NSRect& r, CGFloat x, CGFloat y, CGFloat w, CGFloat h) {
  EXPECT_NEAR(r.origin.x, x, 1e-9);
  EXPECT_NEAR(r.origin.y, y, 1e-9);
  EXPECT_NEAR(r.size.width, w, 1e-9);
  EXPECT_NEAR(r.size.height, h, 1e-9);
}

// Meter data at the position of a raw meter word.
AudioChannelMeterData Reading(UInt16 word) {
  // The data start out new for each word, so no peak or over from an earlier word is held in them.
  AudioChannelMeterData data;
  data.applyMeterWord(word);
  return data;
}

TEST(MeterTest, SizesAndTheTopColourFollowTheHeight) {
  Meter stereo(MeterType::stereo);
  // A stereo meter is two bars of 6 with a gap of 1 between them; a mono meter is a single bar of
  // 6.
  EXPECT_EQ(stereo.frame().size.width, 13);
  EXPECT_EQ(stereo.frame().size.height, 70);
  EXPECT_EQ(stereo.descriptor, "MeterBlock");
  stereo.setHeights(148);
  // The expected value equals 148 * 26 / 33, so the lower part grows with the height given to
  // setHeights().
  EXPECT_NEAR(stereo.bottomHeight, 116.60606, 1e-4);
  EXPECT_EQ(stereo.frame().size.height, 148);
  // A height that is negative or not finite gives the first row of MeterSizes. It does not keep
  // the 148 set before.
  for (CGFloat bad : {-1.0, double(NAN), double(INFINITY)}) {
    stereo.setHeights(bad);
    EXPECT_EQ(stereo.frame().size.height, MeterSizes[0].height);
  }
  Meter mono(MeterType::mono);
  EXPECT_EQ(mono.frame().size.width, 6);
}

TEST(MeterTest, BarsPeaksAndLampsAreDrawnFromTheFields) {
  Meter meter(MeterType::stereo);
  meter.valueL = 1;
  meter.peakL = 0.8;
  meter.peakR = 0.31;
  meter.overR = true;
  auto ops = ws::test::Record(&meter, false);
  auto level = FillsIn(ops, 0, 229, 223);
  ASSERT_GE(level.size(), 1u);
  // The bar does not use the whole 70 points: the lamp is 4 high, one point stays free, and the
  // bar runs from 5 to 70. A value of 1 therefore fills 65 points.
  ExpectRect(level[0], 0, 5, 6, 65);
  auto top = FillsIn(ops, 31, 255, 252);
  ASSERT_EQ(top.size(), 1u);
  // The top colour covers the upper fifth of the bar, 65 * 0.2 = 13 points.
  ExpectRect(top[0], 0, 5, 6, 13);
  auto peak = FillsIn(ops, 255, 111, 0);
  ASSERT_EQ(peak.size(), 3u);  // left peak, right peak, right lamp
  // A peak is placed from the bottom up: 70 - 65 * 0.8 = 18. It is drawn 2 points high.
  ExpectRect(peak[0], 0, 18, 6, 2);
  // 70 - 65 * 0.31 = 49.85.
  EXPECT_NEAR(peak[1].origin.y, 49.85, 1e-9);  // the right peak is not truncated
  ExpectRect(peak[2], 7, 0, 6, 4);
  // The unlit left lamp shows the background.
  auto background = FillsIn(ops, 82, 82, 86);
  ASSERT_EQ(background.size(), 4u);
  ExpectRect(background[0], 0, 0, 6, 4);

  meter.valueL = 0.5;
  ops = ws::test::Record(&meter, false);
  level = FillsIn(ops, 0, 229, 223);
  // Half of the 65 points is 32.5, so the bar starts at 70 - 32.5 = 37.5. That is below the upper
  // fifth, and the top colour is not used.
  ExpectRect(level[0], 0, 37.5, 6, 32.5);
  EXPECT_TRUE(FillsIn(ops, 31, 255, 252).empty());

  // A mono meter draws nothing right of its bar, whatever its right fields.
  Meter mono(MeterType::mono);
  // The right fields are all set to values that would show in a stereo meter, so a stray right
  // bar, peak or lamp would be found at x 7 or beyond.
  mono.valueR = 1;
  mono.peakR = 1;
  mono.overR = true;
  for (const auto& op : ws::test::OpsOfKind(ws::test::Record(&mono, false), ws::DrawOp::Kind::FillRect))
    EXPECT_LT(op.rect.origin.x, 7);
}

TEST(MeterTest, UpdateTakesThePositionsAndSkipsMovesOfATenThousandth) {
  // The meter data give positions: full scale, the floor, -20 dBFS.
  EXPECT_DOUBLE_EQ(Reading(16383).level(), 1.0);
  // The word 16 is not zero but is about 60 dB below full scale, and it already gives position 0.
  EXPECT_DOUBLE_EQ(Reading(16).level(), 0.0);
  // A tenth of full scale is -20 dB. The word is rounded from 1638.3 to 1638, hence the tolerance.
  EXPECT_NEAR(Reading(static_cast<UInt16>(std::lround(16383 * 0.1))).level(), 10.0 / 22, 0.001);

  Meter meter(MeterType::stereo);
  // The top bit of the word carries the over, next to a level at full scale.
  const AudioChannelMeterData full = Reading(16383 | 0x8000);
  meter.update(full);
  EXPECT_EQ(meter.valueL, 1.0);
  EXPECT_EQ(meter.peakL, 1.0);
  EXPECT_TRUE(meter.overL);
  EXPECT_EQ(meter.valueR, 0.0);  // no right channel: the right side stays

  ws::test::Record(&meter, false);  // drawn: no longer dirty
  // The stored value is put exactly one ten-thousandth below the new one, which update() still
  // treats as no move. The 0.99989 further down differs by 0.00011 and is replaced by 1.
  meter.valueL = 0.9999;
  // The dirty mark is cleared by hand so that a mark seen afterwards can only come from update().
  meter.setNeedsDisplay(false);
  meter.update(full);
  EXPECT_EQ(meter.valueL, 0.9999);
  EXPECT_FALSE(meter.needsDisplay());
  meter.valueL = 0.99989;
  meter.update(full);
  EXPECT_EQ(meter.valueL, 1.0);
  EXPECT_TRUE(meter.needsDisplay());

  const AudioChannelMeterData silent = Reading(0);
  // The second argument feeds the right side. Left falls silent while right goes to full scale,
  // which shows that the sides are updated independently.
  meter.update(silent, &full);
  EXPECT_FALSE(meter.overL);  // an over that goes out is stored at once
  EXPECT_TRUE(meter.overR);
  EXPECT_EQ(meter.valueR, 1.0);
}

// Adds the fake shell to the fake audio server of the base fixture. Blocks and meters ask the
// shell for the devices, so a test fills shell.devices before the step that depends on them.
class MeterBlockTest : public DeviceModelTest {
 protected:
  void SetUp() override {
    DeviceModelTest::SetUp();
    controls::SetShellServices(&shell);
  }
  void TearDown() override {
    // The shell is registered by raw pointer and dies with the fixture, so it is unregistered
    // before anything is torn down.
    controls::SetShellServices(nullptr);
    DeviceModelTest::TearDown();
  }
  FakeShell shell;
};

TEST_F(MeterBlockTest, TheMeterTakesTheTallestRowThatFitsStrictly) {
  MeterBlock block(nullptr, true);
  // A row needs more than 16 points above its own height. 94 + 16 = 110, so 110 still gives 70 and
  // 111 gives 94; 248 + 16 = 264, so the tallest row starts at 265. Negative and NaN heights take
  // the smallest row, and a huge one takes the tallest.
  for (auto [h, row] : std::vector<std::pair<CGFloat, CGFloat>>{
           {110, 70}, {111, 94}, {264, 226}, {265, 248}, {-5, 70}, {NAN, 70}, {1e9, 248}}) {
    block.setMeterHeight(h);
    EXPECT_EQ(block.meter->frame().size.height, row) << h;
    // The next line reads the image's name, so a missing image has to end the test here.
    ASSERT_TRUE(block.meterMarksImage) << h;
    EXPECT_EQ(block.meterMarksImage->name(), "meter marks " + std::to_string(static_cast<int>(row))) << h;
  }
}

TEST_F(MeterBlockTest, ThePageDecidesTheBlockHeight) {
  struct Case {
    MeterLayoutType type;
    bool micPre;
    int aux;
    CGFloat height;
  };
  // With three aux blocks a mic preamp takes 14 points from the input page (181 to 167) and from
  // the output page (182 to 168). On the mixer page without aux blocks it adds 28 instead (210 to
  // 238). Several combinations end at 90, among them an input page with no aux block and an output
  // page with five.
  const Case cases[] = {
      {MeterLayoutType::mixer, false, 0, 210}, {MeterLayoutType::mixer, true, 0, 238},
      {MeterLayoutType::mixer, false, 1, 109}, {MeterLayoutType::mixer, true, 2, 90},
      {MeterLayoutType::input, true, 3, 167},  {MeterLayoutType::input, false, 3, 181},
      {MeterLayoutType::output, false, 3, 182}, {MeterLayoutType::output, true, 3, 168},
      {MeterLayoutType::input, false, 0, 90},  {MeterLayoutType::output, false, 5, 90},
  };
  for (const Case& c : cases) {
    // The mic preamp and the aux count are read through the shell, so both are in place before
    // resizeToMixer() runs.
    shell.devices = {c.micPre ? std::make_shared<MicPreDevice>(kDevice) : AudioDevice::create(kDevice)};
    shell.aux = c.aux;
    MeterBlock block(nullptr, true);
    block.layoutType = c.type;
    block.resizeToMixer();
    EXPECT_EQ(block.frame().size.height, c.height) << static_cast<int>(c.type) << c.micPre << c.aux;
  }
  // No layoutType is given to this block, and resizeToMixer() then leaves the height it already
  // has.
  MeterBlock unplaced(nullptr, true);
  unplaced.setFrameSize(NSSize(74, 123));
  unplaced.resizeToMixer();
  EXPECT_EQ(unplaced.frame().size.height, 123);
}

TEST_F(MeterBlockTest, BlocksFollowTheirChannelsLinkTypeAndSpeakerUse) {
  // The last argument is the kind: 1 makes analog channels, 0 digital ones. Inputs 0 and 1 are
  // therefore analog and 2 and 3 digital in the checks below. The channels are described before
  // the device is created from them.
  probeRun(kInpt, 1, 2, 1);
  probeRun(kInpt, 3, 4, 0);
  probeRun(kOutp, 1, 2, 1);
  auto device = AudioDevice::create(kDevice);
  const auto& inputs = device->inputChannels();
  ASSERT_GE(inputs.size(), 4u);

  // Mixer page: the link decides.
  MeterBlock mixer(inputs[0], false);
  EXPECT_EQ(mixer.type, MeterType::mono);
  EXPECT_EQ(mixer.meter->frame().origin.x, 35);
  EXPECT_EQ(mixer.meter->frame().origin.y, 8);
  EXPECT_TRUE(ws::test::SameColor(mixer.backgroundColor(), 37, 37, 40));
  server->setCustomValue<UInt32>(kDevice, FourCC("AEMc"), 1, kGlob, inputs[0]->element);
  // Setting the value changes only the server. The notice is what tells the device, and the block
  // that already exists changes its type in response.
  notice(FourCC("AEMc"), kGlob, inputs[0]->element);
  EXPECT_EQ(mixer.type, MeterType::stereo);
  EXPECT_EQ(mixer.meter->frame().origin.x, 30);
  EXPECT_EQ(mixer.meter->frame().size.width, 13);
  // An input without a selectable type draws its marks and no icon.
  auto images = ws::test::OpsOfKind(ws::test::Record(&mixer, false), ws::DrawOp::Kind::Image);
  ASSERT_EQ(images.size(), 1u);
  // The marks start one point to the right of the bar: 30 + 13 + 1 = 44 for stereo, and 35 + 6 + 1
  // = 42 once the block is mono again.
  EXPECT_EQ(images[0].rect.origin.x, 44);
  EXPECT_EQ(images[0].rect.origin.y, 8);
  server->setCustomValue<UInt32>(kDevice, FourCC("AEMc"), 0, kGlob, inputs[0]->element);
  notice(FourCC("AEMc"), kGlob, inputs[0]->element);
  EXPECT_EQ(mixer.type, MeterType::mono);
  images = ws::test::OpsOfKind(ws::test::Record(&mixer, false), ws::DrawOp::Kind::Image);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].rect.origin.x, 42);

  // I/O page: digital always stereo, analog mono, the link unread.
  MeterBlock digital(inputs[2], true);
  EXPECT_EQ(digital.type, MeterType::stereo);
  MeterBlock analog(inputs[1], true);
  EXPECT_EQ(analog.type, MeterType::mono);

  // Output: speaker icon while the main output feeds speakers.
  const auto& outputs = device->outputChannels();
  ASSERT_FALSE(outputs.empty());
  // The value is set before the block is built, and no notice is sent, so the block has to find
  // its icon while it is constructed.
  server->setCustomValue<UInt32>(kDevice, FourCC("AEog"), 1, kGlob, 1);  // one pair of speakers
  OutputMeterBlock output(outputs[0], std::nullopt);
  EXPECT_TRUE(ws::test::SameColor(output.backgroundColor(), 26, 26, 29));
  ASSERT_TRUE(outputs[0]->isActiveSpeakerChannel());
  ASSERT_TRUE(output.micImage);
  EXPECT_EQ(output.micImage->name(), "output-icon-speaker");
  images = ws::test::OpsOfKind(ws::test::Record(&output, false), ws::DrawOp::Kind::Image);
  // The marks are drawn first and the icon second, so the icon is images[1].
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[1].rect.origin.x, 8);  // the icon of a mono block
  EXPECT_EQ(images[1].rect.origin.y, 17);
  // Leaving the speakers: the line icon.
  server->setCustomValue<UInt32>(kDevice, FourCC("AEog"), 0, kGlob, 1);
  notice(FourCC("AEog"), kGlob, 1);
  EXPECT_EQ(outputs[0]->isActiveSpeakerChannel(), false);
  EXPECT_EQ(output.micImage->name(), "input-icon-line");
  EXPECT_EQ(output.helpRegions.size(), 1u);
  EXPECT_EQ(output.helpRegions[0].helpReferenceKey, "OutputLevelMeter");
}

// Paint events Qt delivers, per widget.
class MeterPaintCounter final : public QObject {
 public:
  // Reading a widget that was never painted adds an entry of 0, so the checks can use the index
  // operator for widgets expected to stay untouched.
  std::map<QObject*, int> paints;
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints[object];
    // False lets the event go on to its widget; the filter counts and does not swallow.
    return false;
  }
};

// A block's meter paints the block's background itself where the block
// shows between its parts: the block looks the same to the pixel as with
// a see-through meter, and a repaint of the meter (twenty a second while
// sound moves it) paints neither the block nor the strip under it. A bare
// meter stays see-through.
TEST_F(MeterBlockTest, ABlocksMeterCoversTheBlockSoItsRepaintsPaintOnlyTheMeter) {
  probeRun(kInpt, 1, 2, 1);
  probeRun(kInpt, 3, 4, 0);
  probeRun(kOutp, 1, 2, 1);
  auto device = AudioDevice::create(kDevice);
  ASSERT_GE(device->inputChannels().size(), 4u);
  ASSERT_FALSE(device->outputChannels().empty());
  // Without a backdrop colour a meter does not claim to cover what lies under it.
  EXPECT_FALSE(Meter(MeterType::mono).isOpaque());

  struct Case {
    const char* name;
    std::shared_ptr<MeterBlock> block;
    MeterType type;
  };
  const Case cases[] = {
      {"analog input", std::make_shared<MeterBlock>(device->inputChannels()[1], true), MeterType::mono},
      {"digital input", std::make_shared<MeterBlock>(device->inputChannels()[2], true), MeterType::stereo},
      {"output", std::make_shared<OutputMeterBlock>(device->outputChannels()[0], std::nullopt), MeterType::mono},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeterBlock& block = *c.block;
    ASSERT_EQ(block.type, c.type);
    block.setMeterHeight(160);
    // Both sides get the same values, so one setup serves the mono and the stereo blocks. They are
    // written before the window is shown and are part of its first picture.
    block.meter->valueL = block.meter->valueR = 0.5;
    block.meter->peakL = block.meter->peakR = 0.7;
    block.meter->overR = true;
    ASSERT_TRUE(block.meter->isOpaque());
    auto window = ws::test::HostWindow(c.block, NSSize(200, 300), true);
    // Taken before the filter is installed, so the paints of the grab itself are not counted.
    const QImage covered = ws::test::Grab(&block);

    MeterPaintCounter counter;
    // Installed on the application, the filter sees the events of the block and the window's
    // content view as well as those of the meter.
    QCoreApplication::instance()->installEventFilter(&counter);
    block.meter->setValueL(0.6);
    // The repaint is only queued by setValueL(). It has to be delivered while the filter is still
    // installed.
    ws::test::Drain();
    // The counter lives only for this pass of the loop, so it must not stay installed.
    QCoreApplication::instance()->removeEventFilter(&counter);
    EXPECT_EQ(counter.paints[ws::test::WidgetOf(block.meter.get())], 1);
    EXPECT_EQ(counter.paints[ws::test::WidgetOf(&block)], 0);
    EXPECT_EQ(counter.paints[ws::test::WidgetOf(window->contentView())], 0);

    // The level goes back to what it was in the first picture; otherwise the two grabs would
    // differ in the bar.
    block.meter->setValueL(0.5);
    // Kept so that the block gets its own colour back after the see-through picture.
    const std::optional<NSColor> backdrop = block.meter->backdropColor();
    block.meter->setBackdropColor(std::nullopt);
    EXPECT_FALSE(block.meter->isOpaque());
    const QImage seeThrough = ws::test::Grab(&block);
    ASSERT_EQ(covered.size(), seeThrough.size());
    EXPECT_TRUE(covered == seeThrough);
    block.meter->setBackdropColor(backdrop);
    window->orderOut(nullptr);
  }
}

TEST_F(MeterBlockTest, TheMonitorBlockPlacesItsColumnsByHeightAndCoversOfflineUnits) {
  auto unitA = AudioDevice::create(kDevice);
  shell.devices = {unitA};
  MonitorMeterBlock block(EOutputDisplaySetup::eOutputDisplaySetup_Mvn2MainSpeakers, false);
  EXPECT_TRUE(block.meters[1]->isHidden());
  // The limit lies between 132 and 133: one point more moves the meters down from 13 to 36 and
  // makes room for the icons at 7.
  for (auto [height, y, icons] : std::vector<std::tuple<CGFloat, CGFloat, std::size_t>>{{132, 13, 0}, {133, 36, 2}}) {
    block.setFrameSize(NSSize(148, height));
    block.layout();
    auto ops = ws::test::Record(&block, false);
    auto images = ws::test::OpsOfKind(ops, ws::DrawOp::Kind::Image);
    EXPECT_EQ(images.size(), 2 + icons) << height;  // marks of columns 0 and 2, icons when tall
    EXPECT_EQ(block.meters[0]->frame().origin.y, y) << height;
    // The third column starts at two thirds of the width and the meter stands 10 points inside it:
    // 98.67 + 10 = 108.67.
    EXPECT_EQ(block.meters[2]->frame().origin.x, 148.0 * 2 / 3 + 10);
    // The marks are images too, so the icons are picked out by the start of their name.
    for (const auto& op : images)
      if (op.imageName.rfind("output-icon", 0) == 0) { EXPECT_EQ(op.rect.origin.y, 7); }
  }
  // Unit A offline covers columns 0 and 2; unit B column 1.
  server->setCustomValue<UInt32>(kDevice, FourCC("Afln"), 1);
  notice(FourCC("Afln"));
  // Unit B has no offline value set, so its column stays uncovered while the two of unit A are
  // covered.
  auto unitB = AudioDevice::create(kDevice + 1);
  shell.devices = {unitA, unitB};
  block.layout();
  EXPECT_FALSE(block.offlineOverlays[0]->isHidden());
  EXPECT_TRUE(block.offlineOverlays[1]->isHidden());
  EXPECT_FALSE(block.offlineOverlays[2]->isHidden());
  EXPECT_EQ(block.offlineOverlays[2]->frame().origin.x, 148.0 * 2 / 3);
}

// The Essentials meters of a unit's inputs.
class EssentialsLayoutTest : public DeviceModelTest {};

TEST_F(EssentialsLayoutTest, InputsGroupByKindAndPairsShareAMeter) {
  struct Slot {
    // Input, block and meter all count from 0, and the meter starts again at 0 in each block.
    int input, block, meter, right;  // right -1: none
  };
  struct Case {
    const char* what;
    int analog, digital;
    UInt32 moduleType;  // of the digital inputs; 0 unread
    std::size_t groups;
    std::vector<Slot> meterSlots;
  };
  // Analog inputs have a meter each, eight to a block, so input 15 is meter 7 of block 1. Digital
  // inputs share a meter in pairs: with 16 analog inputs before it, input 22 is in pair (22 - 16)
  // / 2 = 3. An optical block takes five pairs, so input 18 of the second case, in pair 5, opens
  // block 2. Other digital blocks take four, as input 8 of the third case shows.
  const Case cases[] = {
      {"16 analog, 8 digital", 16, 8, 1, 3,
       {{0, 0, 0, -1}, {8, 1, 0, -1}, {15, 1, 7, -1}, {16, 2, 0, 17}, {18, 2, 1, 19}, {22, 2, 3, 23}}},
      {"8 analog, 12 optical: pair 5 opens a block", 8, 12, 7, 3,
       {{8, 1, 0, 9}, {16, 1, 4, 17}, {18, 2, 0, 19}}},
      {"an unread module type counts as digital", 0, 10, 0, 2, {{0, 0, 0, 1}, {8, 1, 0, 9}}},
      {"an odd count: the last pair is alone", 2, 3, 1, 2, {{4, 1, 1, -1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case describes its own channels, so those of the case before must be gone.
    freshServer();
    if (c.analog) probeRun(kInpt, 1, static_cast<UInt32>(c.analog), 1);
    if (c.digital) probeRun(kInpt, static_cast<UInt32>(c.analog + 1), static_cast<UInt32>(c.analog + c.digital), 0);
    // Elements count from 1 and the digital ones follow the analog ones. A module type of 0 skips
    // the loop, which leaves the property unread.
    for (int e = c.analog + 1; e <= c.analog + c.digital && c.moduleType; ++e)
      server->setCustomValue<UInt32>(kDevice, FourCC("Amtp"), c.moduleType, kInpt, static_cast<UInt32>(e));
    auto device = AudioDevice::create(kDevice);
    const EssentialsMeterLayout layout = essentialsMeterLayout(*device);
    EXPECT_FALSE(layout.micPreUnit);
    EXPECT_EQ(layout.groups.size(), c.groups);
    // There is one entry for each input channel, the master included, and an entry may be empty.
    ASSERT_EQ(layout.meterSlots.size(), device->inputChannels().size());
    for (const Slot& s : c.meterSlots) {
      const auto& slot = layout.meterSlots[static_cast<std::size_t>(s.input)];
      ASSERT_TRUE(slot) << s.input;
      EXPECT_EQ(slot->block, s.block) << s.input;
      EXPECT_EQ(slot->meter, s.meter) << s.input;
      // A missing right input is turned into the -1 that the table uses for none.
      EXPECT_EQ(slot->rightInput.value_or(-1), s.right) << s.input;
    }
    // Odd members of a pair and the master have no meter of their own.
    for (int k = c.analog + 1; k < c.analog + c.digital; k += 2) EXPECT_FALSE(layout.meterSlots[static_cast<std::size_t>(k)]);
    EXPECT_FALSE(layout.meterSlots.back());
  }
}

TEST_F(EssentialsLayoutTest, GroupsCarryTheirRangesAndAStrayInputJoinsTheLastGroup) {
  // Analog 1, digital, analog 2: the second analog input joins the digital
  // group with the next meter.
  probe(kInpt, 1, 1);
  probe(kInpt, 2, 0);
  probe(kInpt, 3, 1);
  auto device = AudioDevice::create(kDevice);
  const auto& inputs = device->inputChannels();
  const EssentialsMeterLayout layout = essentialsMeterLayout(*device);
  ASSERT_EQ(layout.groups.size(), 2u);
  EXPECT_EQ(layout.groups[0].kind, MeterBlockType::isAnalog);
  EXPECT_EQ(layout.groups[1].kind, MeterBlockType::isDigital);
  EXPECT_EQ(layout.groups[1].first, 1);
  EXPECT_EQ(layout.groups[1].last, 2);  // the stray analog input's count
  std::size_t stray = 0;
  // The stray input is found by its element and kind, so the check does not depend on its place in
  // the list.
  for (std::size_t k = 0; k < inputs.size(); ++k)
    if (inputs[k]->element == 3 && inputs[k]->hardwareType == HardwareChannelType::isAnalog) stray = k;
  ASSERT_TRUE(layout.meterSlots[stray]);
  EXPECT_EQ(layout.meterSlots[stray]->block, 1);
  // The digital input already has meter 0 of this block.
  EXPECT_EQ(layout.meterSlots[stray]->meter, 1);
}

}  // namespace

namespace {

using MeterClickTest = MeterBlockTest;

TEST_F(MeterClickTest, AClickWritesTheClearAndDropsPeaksOnlyWhenTheClearWasRead) {
  // The two passes differ only in whether the server has a value for the clear. Without one there
  // is no held value to negate, so the click writes nothing and the peaks stay.
  for (const bool read : {false, true}) {
    SCOPED_TRACE(read);
    freshServer();
    probeRun(kInpt, 1, 2, 1);
    if (read) server->setCustomValue<UInt32>(kDevice, FourCC("AEpc"), 0);
    auto device = AudioDevice::create(kDevice);
    shell.devices = {device};
    const auto& meter = device->inputChannels()[0]->_metering;
    ASSERT_TRUE(meter);
    meter->applyMeterWord(16383 | 0x8000);
    // A low word after the full one lowers the level but keeps the peak and the over. That gives
    // the click something to clear, and the test can tell a dropped peak from an unchanged one.
    meter->applyMeterWord(1000);
    const double peak = meter->rawPeak();
    ASSERT_GT(peak, meter->rawLevel());

    // This meter is not tied to a channel. The click reaches the channel's data through the
    // devices of the shell.
    Meter view(MeterType::mono);
    view.mouseDown(nullptr);
    // The main loop is run before the writes and the meters are looked at, so work that the click
    // left for it is done.
    PumpMainLoop();
    if (!read) {
      EXPECT_TRUE(server->writesOf(FourCC("AEpc")).empty());
      EXPECT_EQ(meter->rawPeak(), peak);
      EXPECT_TRUE(meter->over());
    } else {
      EXPECT_EQ(lastWrittenUInt32(FourCC("AEpc")), 1u);  // the negation of the held false
      // The peak falls to the present level and not to zero.
      EXPECT_EQ(meter->rawPeak(), meter->rawLevel());
      EXPECT_FALSE(meter->over());
    }
  }
}

TEST_F(MeterClickTest, AClickWithoutDevicesWritesNothingAndKeepsEveryMeter) {
  probeRun(kInpt, 1, 2, 1);
  server->setCustomValue<UInt32>(kDevice, FourCC("AEpc"), 0);
  auto device = AudioDevice::create(kDevice);
  // The clear was read as false, so the click would have a value to negate. Only the empty device
  // list is left as the reason why nothing is written.
  ASSERT_EQ(device->clearPeakOverMeters()->value(), false);
  const auto& meter = device->inputChannels()[0]->_metering;
  meter->applyMeterWord(16383 | 0x8000);
  meter->applyMeterWord(1000);
  const double peak = meter->rawPeak();
  shell.devices = {};  // the unit is known but no longer in the list

  Meter view(MeterType::mono);
  // The view's own fields are set too, to show that the click leaves the displayed values alone as
  // well as the channel's data.
  view.valueL = 0.5;
  view.peakL = 0.75;
  view.overL = true;
  view.mouseDown(nullptr);
  PumpMainLoop();
  EXPECT_TRUE(server->writesOf(FourCC("AEpc")).empty());
  EXPECT_EQ(meter->rawPeak(), peak);
  EXPECT_TRUE(meter->over());
  EXPECT_EQ(view.valueL, 0.5);
  EXPECT_EQ(view.peakL, 0.75);
  EXPECT_TRUE(view.overL);
}

TEST_F(MeterClickTest, ARefusedClearStillClearsTheDisplayedMeters) {
  probeRun(kInpt, 1, 2, 1);
  server->setCustomValue<UInt32>(kDevice, FourCC("AEpc"), 0);
  // The property can be read but refuses writes, so the clear is known and the click does attempt
  // it.
  server->property(kDevice, FourCC("AEpc")).refuseWrite = kAudioHardwareIllegalOperationError;
  auto device = AudioDevice::create(kDevice);
  shell.devices = {device};
  const auto& meter = device->inputChannels()[0]->_metering;
  meter->applyMeterWord(16383 | 0x8000);
  Meter view(MeterType::mono);
  view.mouseDown(nullptr);
  PumpMainLoop();
  EXPECT_EQ(device->clearPeakOverMeters()->value(), false);  // the wrapper keeps its value
  // The displayed over goes out although the write failed, so clearing the meters does not wait
  // for the device to accept it.
  EXPECT_FALSE(meter->over());
}

}  // namespace
}  // namespace meter_views_test
