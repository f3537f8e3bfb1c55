// The I/O page in the running application (in process, on the manual
// clock): unit A (microphone preamplifiers on inputs 1-8, AES on 9-16) and
// unit B (line inputs with trims, optical on 9-16). The columns and rows
// stand where they should, every control writes through the model to the
// unit and shows the unit's value whoever changed it, an offline unit is
// covered.
#include <cmath>
#include <optional>

#include "ChannelSidebar.h"
#include "CustomMenuView.h"
#include "HoverHelpContentManager.h"
#include "IOMainView.h"
#include "InputGainControl.h"
#include "MixerMainView.h"
#include "ShellEnvironment.h"
#include "SelectionNames.h"
#include "StereoString.h"

// The file's own helpers, apart from those of the other files built with it.
namespace shelltest::iopage_test {
namespace {

const std::string kUnitA = "slot1=1,slot2=5";
const std::string kUnitB = "slot1=2,slot2=0";

// Device properties of the unit's command packets.
constexpr std::uint8_t kSoftLimit = 4, kPhantomPower = 5, kInputGroup = 7, kAnalogOutputTrim = 14, kMainOutMode = 15,
                       kOutputPairRouting = 21;
constexpr NSEventModifierFlags kOption = 0x80000, kCommand = 0x100000;

std::vector<sim::Packet> Sent(const sim::SimulatedUnit& unit, std::uint8_t property) {
  std::vector<sim::Packet> out;
  for (const auto& p : unit.receivedPackets())
    if (p.property() == property) out.push_back(p);
  return out;
}

// The user picks entry `index` of the button's menu, the release holding
// `flags`.
void Choose(CustomMenuButton& button, NSInteger index, NSEventModifierFlags flags = 0) {
  button.lastEvent = ws::test::MouseEvent(NSEventTypeLeftMouseUp, nullptr, NSPoint(0, 0), flags);
  button.menuView()->setSelectedIndex(index);
}

bool RectIs(const NSRect& r, CGFloat x, CGFloat y, CGFloat w, CGFloat h) {
  return r.origin.x == x && r.origin.y == y && r.size.width == w && r.size.height == h;
}

#define EXPECT_RECT(r, X, Y, W, H)                                                                        \
  EXPECT_TRUE(RectIs((r), X, Y, W, H)) << #r << " is (" << (r).origin.x << ", " << (r).origin.y << ", " \
                                       << (r).size.width << ", " << (r).size.height << ")"

class IOPageTest : public ShellTest {
 protected:
  IODeviceView& row(std::size_t p) { return *content().ioView->cV->ioDeviceViews.at(p); }
  IOChannelStripView& column(std::size_t p, std::size_t k) { return *row(p).channelStrips.at(k); }
  ChannelInputBlock& input(std::size_t p, std::size_t k) { return *column(p, k).channelInputBlock; }
  ChannelOutputBlock& output(std::size_t p, std::size_t k) { return *column(p, k).channelOutputBlock; }
  std::shared_ptr<AudioInputChannel> inputChannel(std::size_t p, std::size_t k) { return column(p, k).channel; }
  sim::SimulatedUnit& unit(std::size_t p) { return *kApp->units.at(p); }
  // The I/O page on screen, laid out twice (the routing row follows the
  // columns' height one pass later).
  void showIOPage() {
    // Tall enough for the output blocks.
    vc().primaryWindow->setFrame(NSRect(0, 0, 1440, 900));
    vc().primarySelectIOView();
    ws::test::Drain();
    // Every mixer view on: the tallest meters.
    setMixerViews(true);
  }
  void relayout() {
    for (int pass = 0; pass < 2; ++pass) {
      content().ioView->cV->layout();
      content().channelSidebar->ioSidebar->layout();
    }
  }
  // Inputs of unit p set to the microphone (their gain, 48V and group
  // then have values) or to line ("+4dBu": the trim).
  bool setInputType(std::size_t p, std::vector<std::size_t> columns, const std::string& name) {
    for (std::size_t k : columns) {
      auto type = inputChannel(p, k)->inputType();
      type->setSelectedIndex(IndexOfName(type, name));
    }
    const bool mic = name == "Mic";
    return SettleUntil([&] {
      for (std::size_t k : columns) {
        auto channel = inputChannel(p, k);
        if (mic ? !channel->gain()->value() || !channel->phantomPower()->value()
                : !channel->trim() || !channel->trim()->value())
          return false;
      }
      return true;
    });
  }
  void setMixerViews(bool on) {
    for (const auto& aux : content().mixerView->cV->mixerDeviceViews.at(0)->channelStrips.at(0)->channelAux)
      aux->setHidden(!on);
    relayout();
  }
};

TEST_F(IOPageTest, ColumnsStackTheirBlocksAndRowsPairInputsWithOutputs) {
  ASSERT_TRUE(PlugUnits({kUnitA}));
  showIOPage();
  setMixerViews(true);
  IOChannelStripView& s = column(0, 0);
  EXPECT_RECT(s.channelHeader->frame(), 1, 0, 74, 20);
  EXPECT_RECT(s.inputMeter->frame(), 1, 20, 74, 218);
  EXPECT_EQ(s.inputMeter->meter->frame().size.height, 182);
  EXPECT_RECT(s.channelInputBlock->frame(), 1, 239, 74, 178);
  EXPECT_EQ(s.separatorYPos, 417);
  EXPECT_RECT(s.outputHeader->frame(), 1, 419, 74, 20);
  EXPECT_RECT(s.outputMeter->frame(), 1, 440, 74, 218);
  EXPECT_RECT(s.channelOutputBlock->frame(), 1, 659, 74, 109);
  EXPECT_EQ(s.frame().size.width, 74);
  EXPECT_EQ(s.frame().size.height, 769);
  EXPECT_EQ(s.blocks.size(), 6u);
  EXPECT_FALSE(s.offline());
  const auto ops = ws::test::Record(&s, false);
  bool backdrop = false, separator = false;
  for (const auto& op : ws::test::OpsOfKind(ops, ws::DrawOp::Kind::FillRect)) {
    backdrop = backdrop || (RectIs(op.rect, 0, 0, 74, 20) && ws::test::SameColor(op.color, 37, 37, 40));
    separator = separator || (RectIs(op.rect, 0, 417, 74, 1) && ws::test::SameColor(op.color, 122, 122, 134));
  }
  EXPECT_TRUE(backdrop);
  EXPECT_TRUE(separator);

  // The row: analog columns side by side, digital pairs as one column.
  IODeviceView& r = row(0);
  ASSERT_EQ(r.channelStrips.size(), 16u);
  for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(column(0, k).frame().origin.x, 74.0 * k) << k;
  for (std::size_t k = 8; k < 16; k += 2) {
    EXPECT_FALSE(column(0, k).isHidden());
    EXPECT_EQ(column(0, k).frame().origin.x, 592 + 74.0 * (k - 8) / 2) << k;
    EXPECT_TRUE(column(0, k + 1).isHidden()) << k + 1;
  }
  EXPECT_EQ(r.frame().size.width, 888);
  ASSERT_EQ(r.outputRoutingBlocks.size(), 8u);
  const CGFloat expectedX[] = {0, 148, 296, 444, 592, 666, 740, 814};
  for (std::size_t i = 0; i < 8; ++i) {
    const NSRect f = r.outputRoutingBlocks[i]->frame();
    EXPECT_EQ(f.origin.x, expectedX[i]) << i;
    EXPECT_EQ(f.origin.y, 769) << i;
    EXPECT_EQ(f.size.width, i < 4 ? 148 : 74) << i;
  }
  EXPECT_EQ(r.frame().size.height, 769 + 39);
  // The master and the playback inputs get no column; the columns take the
  // outputs at their positions.
  for (std::size_t k = 0; k < 16; ++k) {
    EXPECT_EQ(column(0, k).outputChannel, audioDevices[0]->outputChannels().at(k)) << k;
    EXPECT_EQ(column(0, k).channelIndex, static_cast<int>(k));
    EXPECT_NE(column(0, k).channel->hardwareType, HardwareChannelType::isMaster);
  }
  // The name fields ring k -> k + 1, the last to the first.
  for (std::size_t k = 0; k < 16; ++k)
    EXPECT_EQ(column(0, k).channelHeader->channelLabel->nextKeyView(),
              column(0, (k + 1) % 16).channelHeader->channelLabel.get())
        << k;
  // A second populate leaves only the new set in the row.
  r.populate(audioDevices[0]);
  std::size_t strips = 0, blocks = 0;
  for (const auto& view : r.subviews()) {
    strips += dynamic_cast<IOChannelStripView*>(view.get()) ? 1 : 0;
    blocks += dynamic_cast<ChannelOutputRoutingBlock*>(view.get()) ? 1 : 0;
  }
  EXPECT_EQ(strips, 16u);
  EXPECT_EQ(blocks, 8u);
  relayout();

  // Every mixer view off: smaller meters.
  setMixerViews(false);
  EXPECT_EQ(column(0, 0).inputMeter->frame().size.height, 90);
  EXPECT_EQ(column(0, 0).outputMeter->frame().size.height, 90);
  EXPECT_EQ(column(0, 0).frame().size.height, 513);
  setMixerViews(true);
}

TEST_F(IOPageTest, TheRowLabelsFollowTheFirstColumn) {
  IoSidebar& labels = *content().channelSidebar->ioSidebar;
  // Before any unit: the starting places and the divider at half height.
  const struct {
    NSText* label;
    CGFloat start, placed;
  } rows[] = {
      {labels.inputsLabel.get(), 60, 129},        {labels.analogLevelLabel.get(), 120, 244},
      {labels.timeGainLabel.get(), 120, 284},     {labels.digitalRefLabel.get(), 161, 329},
      {labels.outputsLabel.get(), 321, 549},      {labels.analogLevelLabel_2.get(), 371, 664},
      {labels.digitalRefLabel_2.get(), 421, 751}, {labels.sourceLabel.get(), 421, 776},
  };
  labels.layout();
  for (const auto& r : rows) EXPECT_EQ(r.label->frame().origin.y, r.start) << r.label->string();
  EXPECT_EQ(labels.digitalRefLabel->string(), "Digital Ref/Input Settings");
  labels.setFrameSize(NSSize(74, 600));
  labels.setHidden(false);
  bool halfway = false;
  std::string fills;
  for (const auto& op : ws::test::OpsOfKind(ws::test::Record(&labels, false), ws::DrawOp::Kind::FillRect)) {
    halfway = halfway || RectIs(op.rect, 7, 300, 60, 1);
    fills += " (" + std::to_string(op.rect.origin.x) + "," + std::to_string(op.rect.origin.y) + "," +
             std::to_string(op.rect.size.width) + "," + std::to_string(op.rect.size.height) + ")";
  }
  EXPECT_TRUE(halfway) << fills;
  labels.setHidden(true);

  ASSERT_TRUE(PlugUnits({kUnitA}));
  showIOPage();
  setMixerViews(true);
  for (const auto& r : rows) EXPECT_EQ(r.label->frame().origin.y, r.placed) << r.label->string();
  EXPECT_EQ(labels.inOutDividerYPos, 417);
  bool divider = false;
  for (const auto& op : ws::test::OpsOfKind(ws::test::Record(&labels, false), ws::DrawOp::Kind::FillRect))
    divider = divider || RectIs(op.rect, 7, 417, 60, 1);
  EXPECT_TRUE(divider);
}

TEST_F(IOPageTest, TheInputBlockShowsWhatEachInputHas) {
  ASSERT_TRUE(PlugUnits({kUnitA, kUnitB}));
  showIOPage();
  ASSERT_TRUE(setInputType(0, {0, 1}, "Mic"));
  ASSERT_TRUE(SettleUntil([&] { return inputChannel(0, 0)->group()->value().has_value(); }));
  ChannelInputBlock& mic = input(0, 0);
  EXPECT_RECT(mic.frame(), 1, 239, 74, 178);
  EXPECT_RECT(mic.phantomPowerButton->frame(), 10, 90, 24, 22);
  EXPECT_RECT(mic.groupButton->frame(), 40, 90, 24, 22);
  EXPECT_RECT(mic.softLimitButton->frame(), 10, 118, 24, 22);
  EXPECT_RECT(mic.phaseInvertButton->frame(), 40, 118, 24, 22);
  EXPECT_RECT(mic.highPassButton->frame(), 10, 146, 24, 22);
  EXPECT_RECT(mic.insertButton->frame(), 40, 146, 24, 22);
  for (CustomButton* b : {mic.phantomPowerButton.get(), mic.groupButton.get(), mic.softLimitButton.get(),
                          mic.phaseInvertButton.get(), mic.highPassButton.get()})
    EXPECT_FALSE(b->isHidden()) << b->buttonText();
  EXPECT_TRUE(mic.insertButton->isHidden());  // no insert card
  EXPECT_FALSE(mic.inputSelectButton->isHidden());
  auto channel = inputChannel(0, 0);
  // Microphone: the gain on the gain knob.
  channel->gain()->setValue(32);
  ASSERT_TRUE(SettleUntil([&] { return mic.gainKnob->stringValue() == "32"; }));
  EXPECT_EQ(mic.gainKnob->capImage, NSImage::imageNamed("input-gain-knob"));
  EXPECT_FALSE(mic.gainKnob->isHidden());
  // Black under the input-type menu of an analog input.
  bool black = false;
  for (const auto& op : ws::test::OpsOfKind(ws::test::Record(&mic, false), ws::DrawOp::Kind::FillRect))
    black = black || (RectIs(op.rect, 8, 5, 58, 16) && ws::test::SameColor(op.color, 0, 0, 0));
  EXPECT_TRUE(black);

  // Line: the trim, with the picture and decimals of its range.
  const int lineIndex = IndexOfName(channel->inputType(), "+4dBu");
  ASSERT_GE(lineIndex, 0);
  Choose(*mic.inputSelectButton, lineIndex);
  ASSERT_TRUE(SettleUntil([&] { return channel->trim() && channel->trim()->value().has_value(); }));
  channel->trim()->setValue(-1.5);
  ASSERT_TRUE(SettleUntil([&] { return mic.gainKnob->stringValue() == "-1.5"; }));
  const auto range = channel->trimRange()->value();
  ASSERT_TRUE(range);
  EXPECT_LT(range->mMinimum, 0);
  EXPECT_EQ(mic.gainKnob->capImage, NSImage::imageNamed("calibrationDial"));
  EXPECT_EQ(mic.label->stringValue(), "-1.5");
  EXPECT_EQ(mic.inputSelectButton->buttonText(), "+4dBu");
  // The microphone's switches go with the microphone.
  EXPECT_TRUE(mic.phantomPowerButton->isHidden());

  // A's AES input: no control at all; its help regions hidden but the
  // input-type region.
  ChannelInputBlock& aes = input(0, 8);
  for (const auto& view : aes.subviews())
    if (view != aes.offlineOverlay) { EXPECT_TRUE(view->isHidden()); }
  EXPECT_TRUE(aes.opticalInFormatButton->isHidden());
  for (const auto& region : aes.helpRegions)
    EXPECT_EQ(region.isHidden, region.helpReferenceKey != "InputAnalogLevel") << region.helpReferenceKey;

  // B's optical input: the caption and the format menu.
  ChannelInputBlock& optical = input(1, 8);
  EXPECT_EQ(optical.frame().size.height, 178);  // unit A has preamplifiers
  ASSERT_EQ(optical.opticalInFormatLabel->superview(), &optical);
  EXPECT_EQ(optical.opticalInFormatLabel->string(), "IO Module 1 Optical Format");
  EXPECT_RECT(optical.opticalInFormatLabel->frame(), 0, 26, 74, 12);
  EXPECT_FALSE(optical.opticalInFormatButton->isHidden());
  auto format = inputChannel(1, 8)->opticalIsSPDIF();
  ASSERT_TRUE(format->value());
  EXPECT_EQ(optical.opticalInFormatButton->buttonText(), *format->value() ? "S/PDIF" : "ADAT/SMUX");
  // A choice writes the format; the unit's channels may change with it,
  // so the page is looked at afresh.
  const bool spdif = !*format->value();
  Choose(*optical.opticalInFormatButton, spdif ? 0 : 1);
  ASSERT_TRUE(SettleUntil([&] {
    auto now = audioDevices.size() == 2 ? audioDevices[1]->inputChannels().at(8)->opticalIsSPDIF() : nullptr;
    return now && now->value() == spdif && row(1).channelStrips.size() > 8 &&
           input(1, 8).opticalInFormatButton->buttonText() == (spdif ? "S/PDIF" : "ADAT/SMUX");
  }));
  // B's line inputs: the trim, soft limit and polarity, no preamplifier switches.
  ChannelInputBlock& line = input(1, 0);
  EXPECT_FALSE(line.gainKnob->isHidden());
  EXPECT_FALSE(line.softLimitButton->isHidden());
  EXPECT_FALSE(line.phaseInvertButton->isHidden());
  EXPECT_TRUE(line.phantomPowerButton->isHidden());
  EXPECT_TRUE(line.groupButton->isHidden());
}

TEST_F(IOPageTest, InputSwitchesAndTheKnobWriteToTheUnit) {
  ASSERT_TRUE(PlugUnits({kUnitA}));
  showIOPage();
  ASSERT_TRUE(setInputType(0, {0, 1, 2, 3}, "Mic"));
  ChannelInputBlock& first = input(0, 0);
  auto channel = inputChannel(0, 0);
  auto phantom = channel->phantomPower();
  ASSERT_TRUE(phantom->value());
  if (*phantom->value()) {
    phantom->setValue(false);
    ASSERT_TRUE(SettleUntil([&] { return !first.phantomPowerButton->toggleState; }));
  }
  unit(0).clearRecords();
  ws::test::Click(first.phantomPowerButton.get());
  ASSERT_TRUE(SettleUntil([&] { return !Sent(unit(0), kPhantomPower).empty() && phantom->value() == true; }));
  EXPECT_TRUE(first.phantomPowerButton->toggleState);
  EXPECT_EQ(inputChannel(0, 1)->phantomPower()->value(), false);
  for (const auto& p : Sent(unit(0), kPhantomPower)) EXPECT_EQ(p.data().back(), 1);

  // Group on element 3 (the third input): group 2, off 0.
  ChannelInputBlock& third = input(0, 2);
  auto group = inputChannel(0, 2)->group();
  ASSERT_TRUE(SettleUntil([&] { return group->value().has_value(); }));
  auto groupID = std::dynamic_pointer_cast<CoreAudioGroupProperty>(group)->groupID();
  if (*group->value()) {
    group->setValue(false);
    ASSERT_TRUE(SettleUntil([&] { return !third.groupButton->toggleState; }));
  }
  ws::test::Click(third.groupButton.get());
  ASSERT_TRUE(SettleUntil([&] { return groupID->value() == 2u; }));
  ws::test::Click(third.groupButton.get());
  ASSERT_TRUE(SettleUntil([&] { return groupID->value() == 0u; }));
  EXPECT_FALSE(Sent(unit(0), kInputGroup).empty());

  // Soft limit: ID 5 on, 0 off.
  auto softLimit = inputChannel(0, 1)->softLimit();
  ChannelInputBlock& second = input(0, 1);
  const bool wasOn = second.softLimitButton->toggleState;
  ws::test::Click(second.softLimitButton.get());
  ASSERT_TRUE(SettleUntil([&] { return softLimit->currentID() == (wasOn ? 0u : 5u); }));
  ws::test::Click(second.softLimitButton.get());
  ASSERT_TRUE(SettleUntil([&] { return softLimit->currentID() == (wasOn ? 5u : 0u); }));
  EXPECT_FALSE(Sent(unit(0), kSoftLimit).empty());

  // The gain knob in microphone mode: a drag to the top writes the range's
  // top; typed values are clamped and whole; nonsense writes nothing.
  ASSERT_FALSE(first.gainKnob->isHidden());
  const double top = channel->gain()->maxValue();
  ws::test::MouseDown(first.gainKnob.get(), NSPoint(28, 28));
  ws::test::MouseDragged(first.gainKnob.get(), NSPoint(28, 28), 0, -400);
  ws::test::MouseUp(first.gainKnob.get(), NSPoint(28, 28));
  ASSERT_TRUE(SettleUntil([&] { return channel->gain()->value() == top; }));
  const struct {
    const char* typed;
    std::optional<double> written;
  } typed[] = {{"30.9", 30}, {"99", top}, {"inf", std::nullopt}, {"abc", std::nullopt}, {"-999", std::nullopt}};
  for (const auto& t : typed) {
    channel->gain()->setValue(10);
    ASSERT_TRUE(SettleUntil([&] { return first.gainKnob->stringValue() == "10"; }));
    first.label->setEditable(true);
    first.label->setStringValue(t.typed);
    first.labelAction();
    Settle(200);
    EXPECT_EQ(channel->gain()->value(), t.written.value_or(10)) << t.typed;
    EXPECT_FALSE(first.label->isEditable());
  }

  // Option-click on a microphone input: nothing; on a line input: trim 0 dB;
  // Option+Command: every input trim 0 dB.
  ws::test::Click(first.gainKnob.get(), kOption);
  Settle(200);
  EXPECT_FALSE(channel->trim() && channel->trim()->value());
  ASSERT_TRUE(setInputType(0, {0, 1}, "+4dBu"));
  for (std::size_t k : {0u, 1u}) inputChannel(0, k)->trim()->setValue(1.5);
  ASSERT_TRUE(SettleUntil([&] { return first.gainKnob->stringValue() == "1.5"; }));
  ws::test::Click(first.gainKnob.get(), kOption);
  ASSERT_TRUE(SettleUntil([&] { return inputChannel(0, 0)->trim()->value() == 0.0; }));
  EXPECT_EQ(inputChannel(0, 1)->trim()->value(), 1.5);
  inputChannel(0, 0)->trim()->setValue(1.5);
  ws::test::Click(first.label.get(), kOption | kCommand);
  ASSERT_TRUE(SettleUntil([&] {
    return inputChannel(0, 0)->trim()->value() == 0.0 && inputChannel(0, 1)->trim()->value() == 0.0;
  }));
}

TEST_F(IOPageTest, MenuChoicesWithCommandSetEveryInputThatOffersThem) {
  ASSERT_TRUE(PlugUnits({kUnitA}));
  showIOPage();
  auto channel = inputChannel(0, 0);
  const int instrument = IndexOfName(channel->inputType(), "Instrument");
  ASSERT_GE(instrument, 0);
  // On a linked pair the choice reads "Inst." until the next refresh.
  channel->stereo()->setValue(true);
  ASSERT_TRUE(SettleUntil([&] { return channel->stereo()->value() == true; }));
  Choose(*input(0, 0).inputSelectButton, instrument);
  EXPECT_EQ(input(0, 0).inputSelectButton->drawnCaption(), "Inst.");
  ASSERT_TRUE(SettleUntil([&] { return channel->inputType()->selectedIndex() == instrument; }));
  channel->stereo()->setValue(false);
  EXPECT_NE(inputChannel(0, 3)->inputType()->selectedIndex(), instrument);
  // With Command: every input offering the ID (inputs 5-8 offer no
  // instrument).
  const auto instrumentID = channel->inputType()->currentID();
  Choose(*input(0, 1).inputSelectButton, instrument, kCommand);
  ASSERT_TRUE(SettleUntil([&] {
    for (std::size_t k = 0; k < 4; ++k)
      if (inputChannel(0, k)->inputType()->currentID() != instrumentID) return false;
    return true;
  }));
  Settle(200);
  for (std::size_t k = 4; k < 8; ++k) EXPECT_NE(inputChannel(0, k)->inputType()->currentID(), instrumentID) << k;
  const int line = IndexOfName(channel->inputType(), "-10dBV");
  Choose(*input(0, 2).inputSelectButton, line, kCommand);
  ASSERT_TRUE(SettleUntil([&] {
    for (std::size_t k = 0; k < 8; ++k)
      if (inputChannel(0, k)->inputType()->selectedIndex() != line) return false;
    return true;
  }));
}

TEST_F(IOPageTest, TheOutputBlockShowsTheTrimInTenthsAndActsOnAllOutputs) {
  ASSERT_TRUE(PlugUnits({kUnitA}));
  showIOPage();
  ChannelOutputBlock& block = output(0, 0);
  EXPECT_RECT(block.frame(), 1, 659, 74, 109);
  EXPECT_RECT(block.outputTypeButton->frame(), 8, 5, 58, 16);
  EXPECT_RECT(block.digitalReferenceButton->frame(), 8, 90, 58, 16);
  EXPECT_RECT(block.gainKnob->frame(), 9, 26, 56, 57);
  EXPECT_RECT(block.label->frame(), 19, 47, 36, 15);
  bool fill = false;
  for (const auto& op : ws::test::OpsOfKind(ws::test::Record(&block, false), ws::DrawOp::Kind::FillRect))
    fill = fill || ws::test::SameColor(op.color, 26, 26, 29);
  EXPECT_TRUE(fill);
  auto outputs = audioDevices[0]->outputChannels();
  auto trim = outputs[0]->trim();
  ASSERT_TRUE(trim && trim->value());
  EXPECT_FALSE(block.gainKnob->isHidden());
  const struct {
    double dB;
    const char* text;
  } shown[] = {{-1.25, "-1.3"}, {-0.04, "0.0"}, {-0.05, "-0.1"}, {1.34, "1.3"}};
  for (const auto& s : shown) {
    trim->setValue(s.dB);
    ASSERT_TRUE(SettleUntil([&] { return block.gainKnob->stringValue() == s.text; }))
        << s.dB << " shows " << block.gainKnob->stringValue() << ", the trim reads " << trim->value().value_or(-99)
        << " in " << trim->range().mMinimum << " ... " << trim->range().mMaximum;
  }
  // A digital output: nothing shows, the three regions stay.
  ChannelOutputBlock& digital = output(0, 8);
  EXPECT_TRUE(digital.gainKnob->isHidden());
  EXPECT_TRUE(digital.outputTypeButton->isHidden());
  EXPECT_TRUE(digital.digitalReferenceButton->isHidden());
  EXPECT_EQ(digital.helpRegions.size(), 3u);

  // Command choice: every output offering the ID.
  auto type = outputs[0]->outputType();
  const auto names = type->selections();
  ASSERT_TRUE(names && names->size() >= 2);
  const int other = type->selectedIndex() == 0 ? 1 : 0;
  Choose(*block.outputTypeButton, other, kCommand);
  ASSERT_TRUE(SettleUntil([&] {
    for (std::size_t k = 0; k < 8; ++k)
      if (outputs[k]->outputType()->selectedIndex() != other) return false;
    return true;
  }));
  // Option+Command: every output trim 0 dB, input trims untouched.
  auto inputTrim = inputChannel(0, 0)->trim();
  for (std::size_t k = 0; k < 8; ++k) outputs[k]->trim()->setValue(-1.5);
  ASSERT_TRUE(SettleUntil([&] { return block.gainKnob->stringValue() == "-1.5"; }));
  const auto inputTrimBefore = inputTrim ? inputTrim->value() : std::nullopt;
  unit(0).clearRecords();
  // (The knob's Option+Command action; the output row may lie below the
  // window's visible part.)
  block.gainKnob->optionCommandClickAction();
  ASSERT_TRUE(SettleUntil([&] {
    for (std::size_t k = 0; k < 8; ++k)
      if (outputs[k]->trim()->value() != 0.0) return false;
    return true;
  })) << [&] {
    std::string values;
    for (std::size_t k = 0; k < 8; ++k) values += " " + std::to_string(outputs[k]->trim()->value().value_or(-99));
    return values;
  }();
  EXPECT_FALSE(Sent(unit(0), kAnalogOutputTrim).empty());
  if (inputTrim) { EXPECT_EQ(inputTrim->value(), inputTrimBefore); }
  // Typed: -999 writes nothing, a number its value.
  block.label->setStringValue("-999");
  block.labelAction();
  Settle(200);
  EXPECT_EQ(trim->value(), 0.0);
  block.label->setStringValue("0.5");
  block.labelAction();
  ASSERT_TRUE(SettleUntil([&] { return trim->value() == 0.5; }));
}

TEST_F(IOPageTest, RoutingBlocksPickTheSourceOfTheirPair) {
  ASSERT_TRUE(PlugUnits({kUnitA}));
  showIOPage();
  IODeviceView& r = row(0);
  ChannelOutputRoutingBlock& first = *r.outputRoutingBlocks[0];
  auto source = first.channel->source();
  ASSERT_TRUE(source && source->selectedIndex());
  EXPECT_FALSE(first.outputRoutingButton->isHidden());
  EXPECT_EQ(source->element(), 16u | 0u) << "outputs 1-2 route on element 16";
  EXPECT_EQ(r.outputRoutingBlocks[3]->channel->sourceElement(), 19u);
  // A pair-wide block keeps an 8-point margin each side; a single-width one
  // 4, so that its caption is not cut.
  bool single = false;
  for (const auto& block : r.outputRoutingBlocks) {
    const NSRect button = block->outputRoutingButton->frame();
    const CGFloat inset = block->frame().size.width == 74 ? 4 : 8;
    EXPECT_TRUE(RectIs(button, inset, 4, block->frame().size.width - 2 * inset, 16)) << block->channelIndex;
    single = single || block->frame().size.width == 74;
  }
  EXPECT_TRUE(single) << "the unit has digital outputs";
  // A pick writes the flat index's source ID to the unit.
  const auto ids = source->IDs();
  ASSERT_TRUE(ids && ids->size() >= 3);
  const int pick = *source->selectedIndex() == 2 ? 1 : 2;
  unit(0).clearRecords();
  first.outputRoutingButton->menuView()->flatIndex = pick;
  first.buttonClicked(first.outputRoutingButton.get());
  ASSERT_TRUE(SettleUntil([&] { return source->selectedIndex() == pick; }));
  EXPECT_FALSE(Sent(unit(0), kOutputPairRouting).empty());
  EXPECT_EQ(first.outputRoutingButton->menuView()->flatIndex, pick);

  // The main output mode takes pairs 3-4 (mode 2) or 3-6 (mode 3); set on
  // the unit's front panel (an application's write waits for the unit on
  // the clock this thread moves).
  auto mode = audioDevices[0]->mainOutMode();
  auto select = [&](std::uint8_t id) {
    unit(0).sendFrontPanelChange(kMainOutMode, 0, 0, {id});
    return SettleUntil([&] { return mode->currentID() == id; });
  };
  auto hidden = [&](std::size_t i) { return r.outputRoutingBlocks[i]->outputRoutingButton->isHidden(); };
  ASSERT_TRUE(select(2));
  ASSERT_TRUE(SettleUntil([&] { return hidden(1); }));
  EXPECT_FALSE(hidden(0));
  EXPECT_FALSE(hidden(2));
  ASSERT_TRUE(select(3));
  ASSERT_TRUE(SettleUntil([&] { return hidden(2); }));
  EXPECT_TRUE(hidden(1));
  EXPECT_FALSE(hidden(3));
  ASSERT_TRUE(select(1));
  ASSERT_TRUE(SettleUntil([&] { return !hidden(1) && !hidden(2); }));

  // The fill: black, then the block less its left point.
  bool black = false, grey = false;
  for (const auto& op : ws::test::OpsOfKind(ws::test::Record(&first, false), ws::DrawOp::Kind::FillRect)) {
    black = black || ws::test::SameColor(op.color, 0, 0, 0);
    grey = grey || (RectIs(op.rect, 1, 0, 147, 27) && ws::test::SameColor(op.color, 26, 26, 29));
  }
  EXPECT_TRUE(black);
  EXPECT_TRUE(grey);
}

TEST_F(IOPageTest, NameBarsShowPairNamesAndRenameChannels) {
  ASSERT_TRUE(PlugUnits({kUnitA}));
  showIOPage();
  auto aes = inputChannel(0, 8), aesRight = inputChannel(0, 9);
  ASSERT_TRUE(aes->topLabel()->value() && aesRight->topLabel()->value());
  EXPECT_EQ(column(0, 8).channelHeader->channelLabel->stringValue(),
            stereoString(aes->topLabel()->value(), aesRight->topLabel()->value()));
  auto analog = inputChannel(0, 0);
  EXPECT_EQ(column(0, 0).channelHeader->channelLabel->stringValue(), *analog->topLabel()->value());
  EXPECT_EQ(column(0, 0).channelHeader->helpRegions.at(0).helpReferenceKey, "InputLabel");

  // Renaming the left bar of a linked pair names both; the right bar only
  // its own channel.
  auto right = inputChannel(0, 1);
  analog->stereo()->setValue(true);
  ASSERT_TRUE(SettleUntil([&] { return analog->stereo()->value() == true; }));
  ChannelHeader& left = *column(0, 0).channelHeader;
  left.channelLabel->setStringValue("Drums");
  left.channelLabelAction();
  ASSERT_TRUE(SettleUntil([&] { return analog->topLabel()->value() == "Drums" && right->topLabel()->value() == "Drums"; }));
  column(0, 1).channelHeader->channelLabel->setStringValue("Snare");
  column(0, 1).channelHeader->channelLabelAction();
  ASSERT_TRUE(SettleUntil([&] { return right->topLabel()->value() == "Snare"; }));
  EXPECT_EQ(analog->topLabel()->value(), "Drums");
  analog->stereo()->setValue(false);
  // An empty commit writes an empty name (the unit then answers its
  // default name, which the bar shows).
  left.channelLabel->setStringValue("");
  left.channelLabelAction();
  ASSERT_TRUE(SettleUntil([&] {
    return analog->topLabel()->value() != "Drums" &&
           left.channelLabel->stringValue() == analog->topLabel()->value().value_or("?");
  })) << *analog->topLabel()->value();

  // The master's bar on the mixer page: 114 wide, not editable, no region.
  const auto& mixerStrips = content().mixerView->cV->mixerDeviceViews.at(0)->channelStrips;
  ChannelHeader& master = *mixerStrips.back()->channelHeader;
  ASSERT_EQ(master.channel->hardwareType, HardwareChannelType::isMaster);
  EXPECT_EQ(master.frame().size.width, 114);
  EXPECT_FALSE(master.channelLabel->isEditable());
  EXPECT_TRUE(master.helpRegions.empty());
  // The mixer page's headers follow the mixer's link.
  EXPECT_FALSE(mixerStrips.at(8)->channelHeader->ignoreMixerStereo);
}

TEST_F(IOPageTest, AnOfflineUnitIsCoveredAndTheFocusRingsItsKnob) {
  ASSERT_TRUE(PlugUnits({kUnitA, kUnitB}));
  showIOPage();
  ASSERT_TRUE(SettleUntil([&] { return !column(1, 0).offline(); }));
  unit(1).unplug();
  ASSERT_TRUE(SettleUntil([&] { return column(1, 0).offline(); }));
  for (const auto& strip : row(1).channelStrips) EXPECT_TRUE(strip->offline());
  for (const auto& block : row(1).outputRoutingBlocks) EXPECT_TRUE(block->offline());
  for (const auto& strip : row(0).channelStrips) EXPECT_FALSE(strip->offline());
  for (const auto& block : row(0).outputRoutingBlocks) EXPECT_FALSE(block->offline());
  relayout();
  IOChannelStripView& covered = column(1, 0);
  EXPECT_FALSE(covered.offlineOverlay->isHidden());
  EXPECT_RECT(covered.offlineOverlay->frame(), 0, 0, covered.frame().size.width, covered.frame().size.height);

  // The focus ring follows the control focus.
  auto second = inputChannel(0, 1);
  ASSERT_TRUE(setInputType(0, {0, 1}, "Mic"));
  audioDevices[0]->focusChannels();
  ASSERT_TRUE(second->focusNumber);
  auto focus = audioDevices[0]->_controlFocus();
  focus->setValue(static_cast<UInt32>(*second->focusNumber));
  ASSERT_TRUE(SettleUntil([&] { return input(0, 1).gainKnob->selected; }));
  EXPECT_FALSE(input(0, 0).gainKnob->selected);
  focus->setValue(static_cast<UInt32>(*inputChannel(0, 0)->focusNumber));
  ASSERT_TRUE(SettleUntil([&] { return !input(0, 1).gainKnob->selected && input(0, 0).gainKnob->selected; }));
}

// A unit leaves while an output's Source menu and one of its sub-menus
// show: both close and the button shows closed, so nothing is left to pick
// from for the unit that is gone; the menu of a unit that stays stays.
TEST_F(IOPageTest, ASourceMenuAndItsSubMenuCloseWhenTheirUnitLeaves) {
  struct Case {
    const char* what;
    std::vector<std::string> units;
    std::size_t menuOf;
    std::optional<std::size_t> leaving;  // none: every unit
    bool closes;
  };
  const Case cases[] = {
      {"the only unit leaves", {kUnitA}, 0, std::nullopt, true},
      {"B leaves, A stays", {kUnitA, kUnitB}, 1, 1, true},
      {"B leaves, A's menu", {kUnitA, kUnitB}, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(PlugUnits(c.units));
    showIOPage();
    ASSERT_TRUE(SettleUntil([&] { return !column(c.units.size() - 1, 0).offline(); }));
    CustomMenuButton& source = *row(c.menuOf).outputRoutingBlocks[0]->outputRoutingButton;
    ws::test::Advance(1);
    source.openMenuWindow();
    auto menu = source.customMenuWindow();
    ASSERT_TRUE(menu && menu->isVisible());
    CustomMenuView& items = *menu->menuView;
    ASSERT_FALSE(items.childWindows.empty());
    auto sub = items.childWindows.front();
    NSInteger line = 0;
    while (items.calculateIndexBetweenLines(line) != sub->index) ASSERT_LT(++line, 64);
    const NSPoint onCategory(items.bounds().size.width / 2, items.spacing * static_cast<double>(line) + 10);
    ws::test::MouseMoved(menu.get(), ws::test::WindowPoint(&items, onCategory));
    ASSERT_TRUE(sub->isVisible());
    ASSERT_TRUE(source.toggleState);

    if (c.leaving) {
      unit(*c.leaving).unplug();
      ASSERT_TRUE(SettleUntil([&] { return column(*c.leaving, 0).offline(); }));
      relayout();
    } else {
      ASSERT_TRUE(UnplugAll());
    }
    ws::test::Drain();
    EXPECT_EQ(sub->isVisible(), !c.closes) << "the sub-menu";
    EXPECT_EQ(menu->isVisible(), !c.closes) << "the menu";
    EXPECT_EQ(source.toggleState, !c.closes);
    menu->close();
    if (!kApp->units.empty()) ASSERT_TRUE(UnplugAll());
  }
}

TEST_F(IOPageTest, HoverHelpFindsTheBlocksRegions) {
  ASSERT_TRUE(PlugUnits({kUnitA}));
  showIOPage();
  ASSERT_TRUE(setInputType(0, {0}, "Mic"));
  const HoverHelpScene scene = vc().hoverHelpScene();
  ASSERT_EQ(scene.ioDeviceViews.size(), 1u);
  ASSERT_EQ(scene.ioDeviceViews[0].channelStrips.size(), 16u);
  EXPECT_EQ(scene.ioDeviceViews[0].channelStrips[0].blocks.size(), 6u);
  EXPECT_EQ(scene.ioDeviceViews[0].outputRoutingBlocks.size(), 8u);
  auto keyOver = [](const CustomNSView* block, const NSView* control) {
    const NSRect r = controls::ScreenRectOf(*control);
    return HoverHelpContentManager::helpKeyInView(
        block, NSPoint(r.origin.x + r.size.width / 2, r.origin.y + r.size.height / 2));
  };
  EXPECT_EQ(keyOver(&input(0, 0), input(0, 0).phantomPowerButton.get()), "PhantomPowerButton");
  EXPECT_EQ(keyOver(column(0, 0).inputMeter.get(), column(0, 0).inputMeter.get()), "InputLevelMeter");
  // A's AES input has no 48V: its place tells nothing of its own.
  EXPECT_EQ(keyOver(&input(0, 8), input(0, 8).phantomPowerButton.get()), "");
  EXPECT_EQ(keyOver(row(0).outputRoutingBlocks[0].get(), row(0).outputRoutingBlocks[0]->outputRoutingButton.get()),
            "HardwareOutputSource");
}

}  // namespace
}  // namespace shelltest::iopage_test

#undef EXPECT_RECT
