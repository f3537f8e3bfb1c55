// The Essentials blocks on the model's fake audio server, which answers any
// value the tests script: gain and level ranges (negative, absent, empty,
// inverted), the optical titles by sample rate, speaker-set combinations,
// properties without a value, refused writes and a released block that is
// still notified.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "DeviceTestSupport.h"
#include "EssentialsAltBlock.h"
#include "EssentialsBlockView.h"
#include "EssentialsMeterBlock.h"
#include "EssentialsMonitorBlock.h"
#include "InputGainControl.h"
#include "MonitorControl.h"
#include "ShellServices.h"
#include "../support/HeadlessEnvironment.h"
#include "ui/Testing.h"

// The file's own helpers, apart from those of the other files built with it.
namespace essentials_model_test {
namespace {

// Scripts property values on a fake audio server, builds a block directly on the resulting device,
// and checks what the block shows and what it writes. The table-driven tests call freshServer(),
// set the values of the case, create the device, list it in shell.devices and only then build the
// block, because the expectations follow right after construction. An absent optional in a case
// means that the property is never set, so the block sees no value. The blocks reach the fixture's
// FakeShell through controls::SetShellServices, and the length of its device list decides whether
// titles carry a unit letter.
class FakeShell : public ShellServices {
 public:
  std::vector<std::shared_ptr<AudioDevice>> devices;
  int muteAllUpdates = 0;
  std::vector<std::shared_ptr<AudioDevice>> audioDevices() override { return devices; }
  void updateMuteAllButton() override { ++muteAllUpdates; }
};

// Every selector a block reads.
const char* const kBlockSelectors[] = {"AEmg", "AEgr", "AEph", "AEre", "AEsl", "AEgp", "APen", "AEhf", "AEir",
                                       "AEtr", "AEtv", "AErl", "AEMc", "AEDs", "AEof", "AEl3", "AEor", "AEm1",
                                       "AEm4", "AEm5", "AErO", "AErI", "AERN", "AEog", "nsrt"};

// Installs the shell for the time of one test. Tests fill shell.devices themselves; it starts
// empty.
class EssentialsModelTest : public DeviceModelTest {
 protected:
  void SetUp() override {
    DeviceModelTest::SetUp();
    controls::SetShellServices(&shell);
  }
  void TearDown() override {
    // The global pointer is cleared while shell is still alive, and before the base class tears
    // down. Left set, it would point into a destroyed fixture once this test object is gone.
    controls::SetShellServices(nullptr);
    DeviceModelTest::TearDown();
  }
  // Sums the server's read counts over kBlockSelectors since the last clearCounts(). A block that
  // starts to read a further selector needs it added to that table, or its reads go uncounted
  // here.
  int blockReads() const {
    int n = 0;
    for (const char* sel : kBlockSelectors) n += server->reads(Code(sel));
    return n;
  }
  FakeShell shell;
};

// The knob position is (level - minimum) / (maximum - minimum). For -10 to 50 and level 20 that is
// 30 / 60 = 0.5; without a range, 16 of 0 to 64 gives 0.25. An empty or inverted range gives 0.
TEST_F(EssentialsModelTest, TheGainKnobFollowsItsRangeAndNeverDividesByZero) {
  struct Case {
    const char* what;
    std::optional<AudioValueRange> range;
    UInt32 level;
    double knob;
    const char* graphic;
  };
  // The negative minimum is the one case with a different knob graphic, so the graphic depends on
  // the range and not on the level.
  const Case cases[] = {
      {"0 to 60", AudioValueRange{0, 60}, 30, 0.5, "input-gain-knob"},
      {"a negative minimum", AudioValueRange{-10, 50}, 20, 0.5, "calibrationDial"},
      {"no range: 0 to 64", std::nullopt, 16, 0.25, "input-gain-knob"},
      {"an empty range", AudioValueRange{30, 30}, 30, 0, "input-gain-knob"},
      {"an inverted range", AudioValueRange{60, 0}, 30, 0, "input-gain-knob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server for each case: the case without a range sets none, and would otherwise find the
    // range of the case before it.
    freshServer();
    probe(kInpt, 1, 1);
    server->setCustomValue<UInt32>(kDevice, Code("AEmg"), c.level, kInpt, 1);
    if (c.range) server->setCustomValue<AudioValueRange>(kDevice, Code("AEgr"), *c.range, kInpt, 1);
    auto device = AudioDevice::create(kDevice);
    shell.devices = {device};
    EssentialsChannelBlock block(device->inputChannels().at(0), 0);
    EXPECT_DOUBLE_EQ(block.gainKnob->uiValue, c.knob);
    // The empty range 30 to 30 at level 30 would be 0 / 0 if it were divided, which is not a
    // number.
    EXPECT_TRUE(std::isfinite(block.gainKnob->uiValue));
    EXPECT_EQ(block.gainKnob->capImage, NSImage::imageNamed(c.graphic));
    // The read-out shows the raw level, not the knob's fraction.
    EXPECT_EQ(block.gainLabel->stringValue(), std::to_string(c.level));
    EXPECT_FALSE(block.gainKnob->isHidden());
    // Properties without a value hide their controls.
    for (const CustomButton* b : {block.phantomPowerButton.get(), block.softLimitButton.get(), block.groupButton.get(),
                                  block.phaseInvertButton.get(), block.hiPassButton.get(), block.insertButton.get(),
                                  static_cast<CustomButton*>(block.inputSelectButton.get())})
      EXPECT_TRUE(b->isHidden());
    // Once the wrappers exist a sync asks the server nothing.
    server->clearCounts();
    // The counts were cleared just before, so the two expectations below cover this sync alone and
    // not the reads made while the block was built.
    block.hardwareSync();
    EXPECT_EQ(blockReads(), 0);
    EXPECT_TRUE(server->writes().empty());
    // The knob writes by the formula (no range: 0 to 64), clamped.
    if (!c.range) {
      // Setting value and calling sliderChanged() by hand takes the place of a drag: 0.75 * 64 + 0
      // = 48.
      block.gainKnob->value = 0.75;
      block.sliderChanged(block.gainKnob.get());
      EXPECT_EQ(lastWrittenUInt32(Code("AEmg")), 48u);
    }
  }
}

TEST_F(EssentialsModelTest, ARefusedWriteLeavesTheButtonShowingTheUnitAtTheNextSync) {
  probe(kInpt, 1, 1);
  server->setCustomValue<UInt32>(kDevice, Code("AEph"), 0, kInpt, 1);
  // The server still records a refused write, which is why one write is expected below although
  // the value stays 0.
  server->property(kDevice, Code("AEph"), kInpt, 1).refuseWrite = kAudioHardwareIllegalOperationError;
  auto device = AudioDevice::create(kDevice);
  shell.devices = {device};
  auto block = std::make_shared<EssentialsChannelBlock>(device->inputChannels().at(0), 0);
  auto window = ws::test::HostWindow(block, NSSize(120, 140), true);
  ASSERT_FALSE(block->phantomPowerButton->isHidden());
  ws::test::Click(block->phantomPowerButton.get());
  EXPECT_EQ(server->writesOf(Code("AEph")).size(), 1u);
  EXPECT_EQ(device->inputChannels()[0]->phantomPower()->value(), false);
  // The sync takes the state from the model, whose value is still false, so whatever the click did
  // to the button is overruled.
  block->hardwareSync();
  EXPECT_FALSE(block->phantomPowerButton->toggleState);

  // A released block still notified does nothing.
  window.reset();
  // The window was dropped first and the local pointer goes now, both before the notice is sent,
  // so that the notice arrives after the block's release. No expectation follows: the test passes
  // if delivering it on the main loop does no harm.
  block.reset();
  server->notify(kDevice, Code("AEph"), kInpt, 1);
  PumpMainLoop();
}

// With the flag set the title is S/PDIF at both rates tried. With the flag clear the rate picks
// it: ADAT below 48001, SMUX from there to below 96001, N/A above that, without a rate, or for a
// rate that is not finite.
TEST_F(EssentialsModelTest, OpticalTitlesFollowTheFlagAndTheSampleRate) {
  struct Case {
    std::optional<bool> spdif;
    std::optional<double> rate;
    const char* title;
  };
  // The fractional rates pin the limits: 48000.9 still counts as 48000 and 96000.5 as 96000.
  // Without the flag no format is chosen, and the title falls back to the channel range, 0-0 here
  // because no range was set.
  const Case cases[] = {
      {false, 44100, "AES-ADAT"},  {false, 48000, "AES-ADAT"}, {false, 48000.9, "AES-ADAT"},
      {false, 48001, "AES-SMUX"},  {false, 96000, "AES-SMUX"}, {false, 96000.5, "AES-SMUX"},
      {false, 96001, "AES-N/A"},   {false, 192000, "AES-N/A"}, {false, std::nullopt, "AES-N/A"},
      {true, 48000, "AES-S/PDIF"}, {true, 192000, "AES-S/PDIF"}, {std::nullopt, 48000, "A 0-0"},
      {false, -std::numeric_limits<double>::infinity(), "AES-N/A"},
      {false, std::numeric_limits<double>::quiet_NaN(), "AES-N/A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title + std::string(" ") + std::to_string(c.rate.value_or(0)));
    freshServer();
    probeRun(kInpt, 1, 2, 0);
    // Both inputs get the same values, since both are added to the one block below and the title
    // is checked after the second.
    for (UInt32 e = 1; e <= 2; ++e) {
      server->setCustomValue<UInt32>(kDevice, Code("Amtp"), 7, kInpt, e);
      if (c.spdif) server->setCustomValue<UInt32>(kDevice, Code("AEof"), *c.spdif ? 1 : 0, kInpt, e);
    }
    if (c.rate) server->setRaw<Float64>(kDevice, kAudioDevicePropertyNominalSampleRate, *c.rate);
    auto device = AudioDevice::create(kDevice);
    shell.devices = {device};
    // Ends the test when the input has no opticalType(), as the titles would then be checked on
    // the wrong kind of input. It also holds for the case without a flag.
    ASSERT_TRUE(device->inputChannels().at(0)->opticalType());
    EssentialsMeterBlock block(MeterBlockType::isOptical, 0);
    // setBlockLabel() is not called here: the block has to find its title from the channels it is
    // given.
    block.addChannel(device->inputChannels()[0], MeterType::stereo);
    block.addChannel(device->inputChannels()[1], MeterType::stereo);
    EXPECT_EQ(block.channelLabel->stringValue(), c.title);
  }
}

// Meters stand in a row whose start and step depend on the group: analog from 5 in steps of 12
// (the eighth at 5 + 7 * 12 = 89), digital from 5 in steps of 25, optical from 4 in steps of 20.
TEST_F(EssentialsModelTest, MeterGroupsTitleTheirRangeAndRowTheirMeters) {
  struct Case {
    MeterBlockType type;
    MeterType meter;
    int count;
    std::vector<CGFloat> xs;
    CGFloat width;
  };
  const Case cases[] = {
      {MeterBlockType::isAnalog, MeterType::mono, 8, {5, 17, 29, 41, 53, 65, 77, 89}, 6},
      {MeterBlockType::isDigital, MeterType::stereo, 4, {5, 30, 55, 80}, 13},
      {MeterBlockType::isOptical, MeterType::stereo, 5, {4, 24, 44, 64, 84}, 13},
  };
  probeRun(kInpt, 1, 8, 1);
  for (UInt32 e = 1; e <= 8; ++e) server->setCustomValue<UInt32>(kDevice, Code("AEof"), 0, kInpt, e);
  auto device = AudioDevice::create(kDevice);
  // Made from the same device id, since it serves only to make shell.devices two entries long.
  auto second = AudioDevice::create(kDevice);
  for (const Case& c : cases) {
    // Back to one unit, because the end of the previous pass left two in the list.
    shell.devices = {device};
    EssentialsMeterBlock block(c.type, 0);
    for (int i = 0; i < c.count; ++i) block.addChannel(device->inputChannels().at(static_cast<std::size_t>(i)), c.meter);
    // An ASSERT, since the loop below indexes meters up to c.count.
    ASSERT_EQ(block.meters.size(), static_cast<std::size_t>(c.count));
    for (int i = 0; i < c.count; ++i) {
      const NSRect f = block.meters[static_cast<std::size_t>(i)]->frame();
      EXPECT_EQ(f.origin.x, c.xs[static_cast<std::size_t>(i)]);
      EXPECT_EQ(f.origin.y, 22);
      EXPECT_EQ(f.size.width, c.width);
      EXPECT_EQ(f.size.height, 100);
      EXPECT_DOUBLE_EQ(block.meters[static_cast<std::size_t>(i)]->bottomHeight, 100.0 * 26 / 33);
    }
    block.startChannelIndx = 9;
    block.endChannelIndx = 16;
    // The letter is passed with one unit too but must not show; it appears once two units are
    // listed. The optical title names the format and leaves out the 9-16 range.
    block.setBlockLabel("B", c.type, OpticalPortFormat::SMUX);
    const std::string kind = c.type == MeterBlockType::isAnalog ? "Analog 9-16"
                             : c.type == MeterBlockType::isDigital ? "Digital 9-16" : "AES-SMUX";
    EXPECT_EQ(block.channelLabel->stringValue(), kind);
    shell.devices = {device, second};
    block.setBlockLabel("B", c.type, OpticalPortFormat::SMUX);
    EXPECT_EQ(block.channelLabel->stringValue(), "B " + kind);
  }

  // A rename refreshes the title.
  shell.devices = {device};
  EssentialsMeterBlock block(MeterBlockType::isAnalog, 0);
  block.addChannel(device->inputChannels()[0], MeterType::mono);
  block.startChannelIndx = 1;
  block.endChannelIndx = 8;
  // The stale text makes the refresh visible: the title shows the range and not the input's name,
  // so a rename gives the same words as before.
  block.channelLabel->setStringValue("stale");
  server->setCustomString(kDevice, Code("APen"), "Kick", kInpt, 1);
  notice(Code("APen"), kInpt, 1);
  EXPECT_EQ(block.channelLabel->stringValue(), "Analog 1-8");
}

// The server stores the attenuation as a positive number and the block shows its negative. The
// knob is (-level - minimum) / (maximum - minimum): for -64 to 0 and level 32, 32 / 64 = 0.5.
// Empty and inverted ranges give 0.
TEST_F(EssentialsModelTest, TheMonitorKnobShowsTheAttenuationAndSurvivesOddRanges) {
  struct Case {
    std::optional<AudioValueRange> range;
    UInt32 level;
    double knob;
    const char* text;
  };
  // The level of 4000000000 does not fit a signed 32-bit number, so its negative needs a wider
  // type. It also shows that uiValue is not clamped: the expected position is -62499999. Level 0
  // must read "0", without a sign.
  const Case cases[] = {
      {AudioValueRange{-64, 0}, 32, 0.5, "-32"},
      {AudioValueRange{-64, 0}, 0, 1.0, "0"},
      {std::nullopt, 16, 0.75, "-16"},
      {AudioValueRange{0, 0}, 0, 0, "0"},
      {AudioValueRange{0, -64}, 32, 0, "-32"},
      {AudioValueRange{-64, 0}, 4000000000u, 1 - (4000000000.0 + 0) / 64, "-4000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    freshServer();
    server->setCustomValue<UInt32>(kDevice, Code("AEl3"), c.level, kGlob, 1);
    if (c.range) server->setCustomValue<AudioValueRange>(kDevice, Code("AEor"), *c.range, kGlob, 1);
    auto device = AudioDevice::create(kDevice);
    shell.devices = {device};
    auto monitor = MonitorControl::create(device, 1, 1, "HP", MonitorControlType::Headphones, 0);
    EssentialsMonitorBlock block(monitor, 0);
    EXPECT_DOUBLE_EQ(block.gainKnob->uiValue, c.knob);
    EXPECT_EQ(block.gainKnob->stringValue(), c.text);
    EXPECT_EQ(block.micImage, NSImage::imageNamed("output-icon-headphones"));
    // No mute, dim, sum or source value: hidden, with their help regions.
    for (const CustomButton* b : {block.muteButton.get(), block.dimButton.get(), block.sumButton.get(),
                                  static_cast<CustomButton*>(block.inputSelectButton.get())})
      EXPECT_TRUE(b->isHidden());
    // Only the level has a value in these cases, so its help region is the only one expected to be
    // visible.
    for (const auto& region : block.helpRegions)
      EXPECT_EQ(region.isHidden, region.helpReferenceKey != "HP(B)OutputLevel") << region.helpReferenceKey;
    server->clearCounts();
    block.hardwareSync();
    EXPECT_EQ(blockReads(), 0);
  }
}

// Each set is one bit of the mask: 1, 2 and 4 for sets 1 to 3. A plain click writes the button's
// bit alone, so 5 becomes 2; Command flips that bit, so 3 becomes 7 with set 3 and 2 with set 1.
TEST_F(EssentialsModelTest, SpeakerSetClicksWriteTheSetOrToggleOneWithCommand) {
  struct Case {
    const char* what;
    std::optional<UInt32> mask;
    int button;  // 0 main, 1 alt 1, 2 alt 2
    bool command;
    std::optional<UInt32> written;
  };
  // The cases without a write are those where the result would be empty (1 with its only bit
  // flipped), equal to the present mask, or based on an absent mask, 0, or 9, which has a bit
  // outside the three sets.
  const Case cases[] = {
      {"plain click on set 2 from 5", 5, 1, false, 2},
      {"Command on set 3 from 3", 3, 2, true, 7},
      {"Command on set 1 from 3", 3, 0, true, 2},
      {"Command on the only set", 1, 0, true, std::nullopt},
      {"plain click on the active set", 2, 1, false, std::nullopt},
      {"Command without a mask", std::nullopt, 1, true, std::nullopt},
      {"Command with mask 0", 0, 1, true, std::nullopt},
      {"Command with mask 9", 9, 1, true, std::nullopt},
      {"plain click without a mask", std::nullopt, 1, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshServer();
    server->setCustomValue<UInt32>(kDevice, Code("AEog"), 3, kGlob, 1);
    if (c.mask) server->setCustomValue<UInt32>(kDevice, Code("AEDs"), *c.mask, kGlob, 3);
    auto device = AudioDevice::create(kDevice);
    shell.devices = {device};
    auto block = std::make_shared<EssentialsAltBlock>(device->speakerSet(), device->mainOutMode());
    auto window = ws::test::HostWindow(block, NSSize(120, 140), true);
    CustomImageButton* buttons[] = {block->mainButton.get(), block->alt1Button.get(), block->alt2Button.get()};
    bool before[3];
    // The states are kept because a click that writes nothing must leave all three buttons as they
    // were.
    for (int i = 0; i < 3; ++i) before[i] = buttons[i]->toggleState;
    if (c.mask == 5u) {
      EXPECT_TRUE(before[0]);
      EXPECT_FALSE(before[1]);
      EXPECT_TRUE(before[2]);
    }
    ws::test::Click(buttons[c.button], c.command ? NSEventModifierFlagCommand : 0);
    const auto writes = server->writesOf(Code("AEDs"));
    if (c.written) {
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(lastWrittenUInt32(Code("AEDs")), c.written);
    } else {
      EXPECT_TRUE(writes.empty());
      for (int i = 0; i < 3; ++i) EXPECT_EQ(buttons[i]->toggleState, before[i]) << i;
    }
  }
}

TEST_F(EssentialsModelTest, TheSpeakerSetBlockShowsTwoOrThreeSetsOrHides) {
  const struct {
    std::optional<UInt32> mode;
    bool block, third;
  } cases[] = {{2, true, false}, {3, true, true}, {0, false, false}, {1, false, false}, {4, false, false},
               {7, false, false}, {99, false, false}, {std::nullopt, true, true}};
  for (const auto& c : cases) {
    // 1000 stands for the absent mode in the trace; no case uses it as a mode.
    SCOPED_TRACE(c.mode.value_or(1000));
    freshServer();
    if (c.mode) server->setCustomValue<UInt32>(kDevice, Code("AEog"), *c.mode, kGlob, 1);
    server->setCustomValue<UInt32>(kDevice, Code("AEDs"), 4, kGlob, 3);
    auto device = AudioDevice::create(kDevice);
    shell.devices = {device};
    EssentialsAltBlock block(device->speakerSet(), device->mainOutMode());
    // Mode 2 shows two sets, mode 3 all three, and the other listed modes hide the block. Without
    // a mode value the block stays visible with all three buttons.
    EXPECT_EQ(!block.isHidden(), c.block);
    if (c.block) {
      EXPECT_EQ(!block.alt2Button->isHidden(), c.third);
    }
    // Mode 2, mask 4: the hidden third set is on.
    if (c.mode == 2u) {
      // Hiding a button does not clear its state, so the lit set is still right when the button is
      // shown again.
      EXPECT_TRUE(block.alt2Button->toggleState);
    }
  }
}

}  // namespace
}  // namespace essentials_model_test
