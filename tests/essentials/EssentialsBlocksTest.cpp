// The blocks of the Essentials window on simulated units of the in-process
// audio server (manual clock): the block base, the channel block of a
// microphone input, the meter groups, the monitor blocks, unit A's speaker
// sets and the control block, each following its unit and writing only
// what the user does.
#include <cmath>

#include "AudioChannel.h"
#include "CommandsFixture.h"
#include "CustomMenuView.h"
#include "EssentialsAltBlock.h"
#include "EssentialsBlockView.h"
#include "EssentialsControlBlock.h"
#include "EssentialsMeterBlock.h"
#include "EssentialsMonitorBlock.h"
#include "EssentialsStatusBlock.h"
#include "EssentialsWindow.h"
#include "HoverHelpContentManager.h"
#include "InputGainControl.h"
#include "MonitorControl.h"
#include "WhileTheClockRuns.h"

namespace commandstest {
namespace {

// Runs the blocks against simulated units that PlugUnits() plugs in from these configuration
// strings, and compares what a block shows with what the server holds. A click or knob move goes
// from the block through the model to the server, and the change notice brings the result back to
// the block; shelltest::Settle() gives that round trip time before the checks. Transport() records
// reads and writes and can make them fail. The tests clear its record before counting, and switch
// a failure off again as soon as the step that needs it is done.
const std::string kMicPreUnit = "slot1=1,slot2=5";
const std::string kOpticalUnit = "slot1=7,slot2=0";
const std::string kAnalogUnit = "slot1=1,slot2=1";

// Compares exactly, side by side, so that a failure tells which of the four numbers is off. The
// origin is in the coordinates of the superview.
void ExpectFrame(const NSView& view, CGFloat x, CGFloat y, CGFloat w, CGFloat h) {
  const NSRect f = view.frame();
  EXPECT_EQ(f.origin.x, x);
  EXPECT_EQ(f.origin.y, y);
  EXPECT_EQ(f.size.width, w);
  EXPECT_EQ(f.size.height, h);
}

// Returns the keys in the order of the regions, hidden ones included. Callers compare whole lists
// or take the front, so the order in which a block adds its regions matters.
std::vector<std::string> HelpKeys(const CustomNSView& view) {
  std::vector<std::string> keys;
  for (const auto& region : view.helpRegions) keys.push_back(region.helpReferenceKey);
  return keys;
}

bool RegionHidden(const CustomNSView& view, const std::string& key) {
  for (const auto& region : view.helpRegions)
    if (region.helpReferenceKey == key) return region.isHidden;
  // A missing key is reported as a failure of its own; the false returned after it only lets the
  // test go on.
  ADD_FAILURE() << "no region " << key;
  return false;
}

// A block that counts its layout passes.
class CountingBlock : public EssentialsBlock {
 public:
  int layouts = 0;
  // Calls the base after counting, so the block is laid out as usual and frames can still be
  // checked.
  void layout() override {
    ++layouts;
    EssentialsBlock::layout();
  }
};

// A press (down only, or down and up) with the modifiers on a button, as
// the window would deliver it.
void Press(CustomButton& button, NSEventModifierFlags flags) {
  // The point is in the button's own coordinates. Press and release are separate so that a test
  // can look at the state while the button is held.
  ws::test::MouseDown(&button, NSPoint(5, 5), flags);
}
void Release(CustomButton& button, NSEventModifierFlags flags = 0) { ws::test::MouseUp(&button, NSPoint(5, 5), flags); }

using essentialstest::WhileTheClockRuns;

// Makes the input a microphone input (which has a gain and phantom power).
void MakeMic(AudioInputChannel& channel) {
  auto type = channel.inputType();
  // A type without a list becomes an empty one, so the search ends at end() and the ASSERT below
  // reports it. The copy also keeps the iterators valid.
  auto names = type->selections().value_or(std::vector<std::string>{});
  const auto mic = std::find(names.begin(), names.end(), "Mic");
  ASSERT_NE(mic, names.end());
  // The index is the position of "Mic" in the unit's own list, so the helper does not depend on a
  // fixed number.
  type->setSelectedIndex(static_cast<int>(mic - names.begin()));
  shelltest::Settle(300);
  // The gain must have a value by now, since a channel block hides its knob without one. An ASSERT
  // here returns from this helper only; the calling test goes on after it.
  ASSERT_TRUE(channel.gain()->_Level()->value());
}

// An end-of-editing notice of the field with that movement.
void EndEditing(NSTextFieldDelegate& delegate, NSTextField& field, long movement) {
  // AppKit passes the key that ended the editing as a number under "NSTextMovement" in the
  // notice's user info. The number type has to match the C long it is read from.
  cf::CFPtr<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberLongType, &movement));
  const void* keys[] = {CFSTR("NSTextMovement")};
  const void* values[] = {number.get()};
  cf::CFPtr<CFDictionaryRef> info(
      CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  // Calls the delegate directly, without a real editing session. The dictionary is owned by this
  // function and lives until the call has returned.
  delegate.controlTextDidEndEditing(NSNotification(NSControlTextDidEndEditingNotification, &field, info.get()));
}

class EssentialsBlocksTest : public CommandsTest {
 protected:
  void TearDown() override {
    // The windows of the hosted blocks are released before the base fixture tears down what the
    // blocks work on.
    hosts.clear();
    CommandsTest::TearDown();
  }
  // Keeps the block in a window of its own (clicks need one).
  template <typename Block>
  Block& host(std::shared_ptr<Block> block) {
    hosts.push_back(ws::test::HostWindow(block, NSSize(200, 200), true));
    // Keeping the pointer here makes the returned reference good for the rest of the test, even if
    // the caller passed a temporary.
    blocks.push_back(block);
    ws::test::Drain();
    return *block;
  }
  std::vector<std::shared_ptr<NSWindow>> hosts;
  std::vector<std::shared_ptr<NSView>> blocks;
};

// Checks the size rule, 100 by 128 with 15 added to the width for wide and 15 to the height for
// vertical, and then which parts of a block drag the window.
TEST_F(EssentialsBlocksTest, ABlockStartsEmptyTakesFourSizesAndDragsItsWindowFromItsBackground) {
  CountingBlock block;
  EXPECT_EQ(block.frame().size.width, 0);
  EXPECT_EQ(block.frame().size.height, 0);
  EXPECT_FALSE(block.meter);
  EXPECT_FALSE(block.isSecondDevice);
  EXPECT_FALSE(block.isSpeakerSetBlock);
  EXPECT_TRUE(block.isFlipped());
  const struct {
    bool wide, vertical;
    CGFloat w, h;
  } cases[] = {{false, false, 100, 128}, {true, false, 115, 128}, {false, true, 100, 143}, {true, true, 115, 143}};
  for (const auto& c : cases) {
    // Every case differs in size from the one before, and the first from the empty frame, so one
    // layout pass is expected each time.
    const int before = block.layouts;
    block.setDimensions(c.wide, c.vertical);
    EXPECT_EQ(block.frame().size.width, c.w);
    EXPECT_EQ(block.frame().size.height, c.h);
    EXPECT_EQ(block.layouts, before + 1);
  }

  // The background moves the window; a control on it does not.
  auto control = std::make_shared<EssentialsControlBlock>();
  EssentialsControlBlock& shown = host(control);
  shown.window()->setMovableByWindowBackground(true);
  // Presses, moves by 30 and 20 and releases, then tells whether the window's origin has changed.
  // The points are those of the view that receives the press.
  auto dragFrom = [&](NSView* view, NSPoint at) {
    const NSPoint before = shown.window()->frame().origin;
    const NSPoint to(at.x + 30, at.y + 20);
    ws::test::MouseDown(view, at);
    ws::test::MouseDragged(view, to, 30, 20);
    ws::test::MouseUp(view, to);
    const NSPoint after = shown.window()->frame().origin;
    return after.x != before.x || after.y != before.y;
  };
  EXPECT_TRUE(dragFrom(&shown, NSPoint(50, 8)));
  // The press on the button must stay with the button, or using a control would carry the window
  // away.
  EXPECT_FALSE(dragFrom(shown.muteOuputButton.get(), NSPoint(5, 5)));
}

TEST_F(EssentialsBlocksTest, AStatusBlockNamesItsUnitAndDrawsItsIconScaledShiftedAndDimmed) {
  // Checked before populate() first: the block has a default name and icon of its own, which the
  // unit's replace afterwards.
  auto& block = host(std::make_shared<EssentialsStatusBlock>());
  ExpectFrame(block, 0, 0, 100, 108);
  ExpectFrame(*block.deviceLabel, 0, 5, 100, 16);
  EXPECT_EQ(block.deviceLabel->string(), "Pravena20");
  EXPECT_EQ(block.iconImage, NSImage::imageNamed("pravena-10-icon"));
  ExpectFrame(*block.alignmentButton, 31, 50, 38, 38);
  EXPECT_EQ(block.alignmentButton->toolTip(), "Change Window Orientation");
  EXPECT_TRUE(block.alignmentButton->toggleState);
  EXPECT_EQ(HelpKeys(block), (std::vector<std::string>{"EssOrientationButton"}));

  ASSERT_TRUE(shelltest::PlugUnits({kMicPreUnit}));
  block.populate(First());
  EXPECT_EQ(block.deviceLabel->string(), "Marivane I/O");
  ASSERT_EQ(block.iconImage, NSImage::imageNamed("marivane-icon"));
  const NSSize icon = block.iconImage->size();
  // Records one drawing of the block and returns its image operation. If none was drawn, the size
  // check reports it and an empty operation is returned, since front() on an empty list is
  // undefined.
  auto drawn = [&] {
    const auto ops = ws::test::OpsOfKind(ws::test::Record(&block, false), ws::DrawOp::Kind::Image);
    EXPECT_EQ(ops.size(), 1u);
    return ops.empty() ? ws::DrawOp{} : ops.front();
  };
  // The icon is drawn at 100/130 of its size. A block 15 wider moves it by half of that, from 14
  // to 14 + 7.5 = 21.5, so it stays centred.
  const struct {
    CGFloat width, alpha, x;
  } cases[] = {{100, 1.0, 14}, {100, 0.25, 14}, {115, 1.0, 21.5}};
  for (const auto& c : cases) {
    block.setFrameSize(NSSize(c.width, 108));
    block.setAlphaForImage(c.alpha);
    const ws::DrawOp op = drawn();
    EXPECT_EQ(op.rect, NSRect(c.x, 29, icon.width * 100 / 130, icon.height * 100 / 130)) << c.width;
    EXPECT_EQ(op.fraction, c.alpha) << c.width;
  }
  bool background = false;
  // The background is looked for among all filled rectangles, so the test does not depend on the
  // order of drawing.
  for (const auto& op : ws::test::OpsOfKind(ws::test::Record(&block, false), ws::DrawOp::Kind::FillRect))
    background = background || ws::test::SameColor(op.color, 26, 26, 28);
  EXPECT_TRUE(background);
  // A second unit's block has no orientation button.
  EssentialsStatusBlock second;
  // The flag is set before populate(), which is expected to act on it. The same unit is used for
  // both blocks, so the flag alone makes the difference.
  second.isSecondDevice = true;
  second.populate(First());
  EXPECT_FALSE(second.alignmentButton->superview());
  EXPECT_EQ(block.alignmentButton->superview(), &block);
}

TEST_F(EssentialsBlocksTest, AChannelBlockShowsItsInputInTheLayoutTables) {
  ASSERT_TRUE(shelltest::PlugUnits({kMicPreUnit}));
  auto channel = First()->inputChannels().at(0);
  // Without this step the input may have no gain or phantom power, and the controls measured below
  // would be hidden.
  MakeMic(*channel);
  auto& block = host(std::make_shared<EssentialsChannelBlock>(channel, 0));
  shelltest::Settle(200);
  ExpectFrame(block, 0, 0, 100, 128);
  ExpectFrame(*block.channelLabel, 0, -2, 83, 16);
  EXPECT_EQ(block.channelLabel->font()->fontName(), "Helvetica Neue");
  EXPECT_EQ(block.channelLabel->font()->pointSize(), 10);
  EXPECT_TRUE(ws::test::SameColor(block.channelLabel->textColor(), 255, 255, 255));
  ExpectFrame(*block.inputSelectButton, 8, 23, 58, 16);
  ExpectFrame(*block.gainKnob, 9, 44, 56, 57);
  ExpectFrame(*block.gainLabel, 0, 65, 74, 14);
  ASSERT_TRUE(block.meter);
  ExpectFrame(*block.meter, 80, 49, 6, 50);
  // Listed from left to right as they stand in the row: the buttons are 10 wide in steps of 14,
  // the first at 11 and the last at 11 + 5 * 14 = 81.
  const CustomButton* toggles[] = {block.phantomPowerButton.get(), block.softLimitButton.get(), block.groupButton.get(),
                                   block.phaseInvertButton.get(), block.hiPassButton.get(), block.insertButton.get()};
  for (int k = 0; k < 6; ++k) ExpectFrame(*toggles[k], 11 + 14 * k, 109, 10, 10);
  EXPECT_TRUE(ws::test::SameColor(block.phantomPowerButton->buttonColorOn, 255, 130, 46));
  EXPECT_TRUE(ws::test::SameColor(block.softLimitButton->buttonColorOn, 166, 168, 171));
  EXPECT_TRUE(ws::test::SameColor(block.groupButton->buttonColorOn, 0, 206, 195));
  for (const CustomButton* b : {toggles[3], toggles[4], toggles[5]})
    EXPECT_TRUE(ws::test::SameColor(b->buttonColorOn, 166, 168, 171));
  EXPECT_EQ(block.phantomPowerButton->toolTip(), "48V Phantom Power");
  // The order is that of the help regions, not of the button row: polarity comes second here but
  // fourth in the row.
  EXPECT_EQ(HelpKeys(block), (std::vector<std::string>{"EssChannelTopLabel", "EssChannelLevelMeter",
                                                       "EssAnalogLevelPopup", "EssInputGainControl",
                                                       "EssPhantomPowerButton", "EssPolarityInvertButton",
                                                       "EssSoftLimitButton", "EssGroupButton", "EssHighPassButton",
                                                       "EssEngageInsertButton"}));

  EXPECT_TRUE(block.isLeft);
  for (const std::optional<std::string>& text : {std::optional<std::string>("Kick"), std::optional<std::string>()}) {
    // A present text is shown as it is, and an absent one empties the label instead of leaving the
    // old words.
    EssentialsBlock::checkLabel(text, *block.channelLabel);
    EXPECT_EQ(block.channelLabel->stringValue(), text.value_or(""));
  }
  // checkLabel() was called on the block's own label and left it empty; the sync fills it from the
  // input again.
  block.hardwareSync();

  // The background: the block's colour under an 18-point black strip.
  const auto ops = ws::test::Record(&block, false);
  bool background = false, strip = false;
  for (const auto& op : ws::test::OpsOfKind(ops, ws::DrawOp::Kind::FillRect)) {
    background = background || ws::test::SameColor(op.color, 37, 37, 40);
    strip = strip || (ws::test::SameColor(op.color, 0, 0, 0) && op.rect.size.height == 18 && op.rect.size.width == 100);
  }
  EXPECT_TRUE(background);
  EXPECT_TRUE(strip);

  // A gain level without a value hides the knob, the read-out and its help.
  Transport().failReads(kZelnarCustomProperty_InputGain, true);
  ReportChange(*channel->gain()->_Level());
  Transport().failReads(kZelnarCustomProperty_InputGain, false);
  EXPECT_TRUE(block.gainKnob->isHidden());
  EXPECT_TRUE(block.gainLabel->isHidden());
  EXPECT_TRUE(RegionHidden(block, "EssInputGainControl"));
  ReportChange(*channel->gain()->_Level());
  EXPECT_FALSE(block.gainKnob->isHidden());
  EXPECT_FALSE(RegionHidden(block, "EssInputGainControl"));
}

TEST_F(EssentialsBlocksTest, AChannelBlockFollowsItsInputAndWritesOnlyWhatTheUserDoes) {
  ASSERT_TRUE(shelltest::PlugUnits({kMicPreUnit}));
  auto channel = First()->inputChannels().at(0);
  MakeMic(*channel);
  auto gain = channel->gain();
  auto& block = host(std::make_shared<EssentialsChannelBlock>(channel, 0));
  shelltest::Settle(200);
  const AudioValueRange range = gain->_Range()->value().value();
  // The range is a divisor in the formula below, so an empty one must stop the test here.
  ASSERT_GT(range.mMaximum, range.mMinimum);
  gain->setValue(30);
  shelltest::Settle(200);
  // uiValue is what the block shows, while value, set further down, is what the user moves. The
  // expected position comes from the unit's own range instead of fixed numbers.
  EXPECT_DOUBLE_EQ(block.gainKnob->uiValue, (30 - range.mMinimum) / (range.mMaximum - range.mMinimum));
  EXPECT_EQ(block.gainLabel->stringValue(), "30");
  ASSERT_TRUE(block.gainKnob->capImage);

  // A sync reads only the caches.
  const int reads = Transport().reads();
  // The read count is compared before and after the sync, and the write record is emptied, so
  // earlier traffic does not count.
  Transport().clearWrites();
  block.hardwareSync();
  EXPECT_EQ(Transport().reads(), reads);
  EXPECT_TRUE(Transport().writes(kZelnarCustomProperty_InputGain).empty());

  // The knob writes by its formula.
  block.gainKnob->value = 0.75;
  block.sliderChanged(block.gainKnob.get());
  shelltest::Settle(200);
  // Reads the level from the server and not from the model's cache. The fraction is cut off, not
  // rounded: with a range of 0 to 65, 0.75 gives 48.75 and 48 is written.
  EXPECT_EQ(ReadFromServer(*gain->_Level()),
            static_cast<UInt32>(std::trunc(0.75 * (range.mMaximum - range.mMinimum) + range.mMinimum)));

  // Phantom power: the click writes, the closure lights the button.
  auto phantom = std::dynamic_pointer_cast<CoreAudioProperty>(channel->phantomPower());
  ASSERT_TRUE(phantom);
  ASSERT_FALSE(block.phantomPowerButton->isHidden());
  ws::test::Click(block.phantomPowerButton.get());
  shelltest::Settle(200);
  EXPECT_EQ(ReadFromServer(*phantom), 1u);
  EXPECT_TRUE(block.phantomPowerButton->toggleState);
  // Refused: the button goes dark again at the next sync.
  Transport().refuseWrites(kZelnarCustomProperty_PhantomPower, true);
  // Phantom power is on at this point, so the click asks for off. The refused write leaves the
  // server at 1, and the sync must show the button lit again.
  ws::test::Click(block.phantomPowerButton.get());
  Transport().refuseWrites(kZelnarCustomProperty_PhantomPower, false);
  EXPECT_EQ(ReadFromServer(*phantom), 1u);
  block.hardwareSync();
  EXPECT_TRUE(block.phantomPowerButton->toggleState);
  // Changed through the model this time, not by a click: the button has to follow changes it did
  // not cause.
  channel->phantomPower()->setValue(false);
  shelltest::Settle(200);
  EXPECT_FALSE(block.phantomPowerButton->toggleState);

  // The knob lights exactly while the hardware knob's focus is the input's.
  ASSERT_TRUE(channel->focusNumber);
  First()->setControlFocus(*channel->focusNumber);
  shelltest::Settle(200);
  EXPECT_TRUE(block.gainKnob->selected);
  // Any other focus number must put the knob out, so the next number is enough to test it.
  First()->setControlFocus(*channel->focusNumber + 1);
  shelltest::Settle(200);
  EXPECT_FALSE(block.gainKnob->selected);
}

TEST_F(EssentialsBlocksTest, TypedGainsNamesAndInputTypesAreWrittenOnceOrNotAtAll) {
  ASSERT_TRUE(shelltest::PlugUnits({kMicPreUnit}));
  EssentialsView& view = *vc().essentialsWindow->essentialsView;
  auto channel = First()->inputChannels().at(0);
  MakeMic(*channel);
  auto gain = channel->gain();
  auto block = std::make_shared<EssentialsChannelBlock>(channel, 0);
  // The block goes into the window's real view and not into a window of its own, because the end
  // of editing must hand the keyboard focus back to that view.
  view.addSubview(block);
  vc().essentialsWindow->makeKeyAndOrderFront(nullptr);
  shelltest::Settle(200);
  // A known start that differs from the 12 and 15 typed below, so that each of them is a real
  // change.
  gain->setValue(20);
  shelltest::Settle(200);

  const UInt32 sel = kZelnarCustomProperty_InputGain;
  auto gainWrites = [&] { return Transport().writes(sel).size(); };
  Transport().clearWrites();
  block->gainLabel->setStringValue("12.5");
  // Return causes two calls, the end of editing and the field's action, and together they may
  // write once. The typed 12.5 is cut to 12.
  EndEditing(*block, *block->gainLabel, NSTextMovementReturn);  // the action follows
  block->gainLabelAction();
  shelltest::Settle(200);
  EXPECT_EQ(gainWrites(), 1u);
  EXPECT_EQ(gain->_Level()->value(), 12u);
  EXPECT_EQ(vc().essentialsWindow->firstResponder(), &view);

  Transport().clearWrites();
  block->gainLabel->setStringValue("15");
  // Leaving with Tab has to write too. When the field then sends its action as well, the same
  // number must not be written a second time.
  EndEditing(*block, *block->gainLabel, NSTextMovementTab);
  block->gainLabelAction();  // a field that sends its action when editing ends
  shelltest::Settle(200);
  EXPECT_EQ(gainWrites(), 1u);
  EXPECT_EQ(gain->_Level()->value(), 15u);

  Transport().clearWrites();
  // None of these may be taken as a number in range: "12 dB" is not read as 12, nor 0x1A as 26,
  // and 1e39 is beyond the range of a float. Each text goes through both the action and the end of
  // editing, and the level stays at 15.
  for (const char* text : {"-999", "", "-", "12 dB", "inf", "nan", "0x1A", "1e39"}) {
    block->gainLabel->setStringValue(text);
    block->gainLabelAction();
    EndEditing(*block, *block->gainLabel, NSTextMovementOther);
  }
  shelltest::Settle(200);
  EXPECT_EQ(gainWrites(), 0u);
  EXPECT_EQ(gain->_Level()->value(), 15u);

  // A name, ended with Return: one write to the input at channelIndex.
  for (const std::string& name : std::vector<std::string>{"Vox", std::string(300, 'x'), "Ünïcødé 名前"}) {
    // A long name and one outside ASCII must come back unchanged, so the text may be neither cut
    // nor converted with losses on the way.
    block->channelLabel->setStringValue(name);
    EndEditing(*block, *block->channelLabel, NSTextMovementReturn);
    block->channelLabelAction();
    shelltest::Settle(200);
    EXPECT_EQ(channel->topLabel()->value().value_or("?"), name);
  }
  // A block whose index lies outside the list writes no name.
  auto stray = std::make_shared<EssentialsChannelBlock>(channel, 1000);
  stray->channelLabel->setStringValue("Nowhere");
  stray->channelLabelAction();
  shelltest::Settle(200);
  EXPECT_EQ(channel->topLabel()->value().value_or("?"), "Ünïcødé 名前");

  // "Instrument" on a stereo-linked input shows "Inst." until the next sync.
  auto names = channel->inputType()->selections().value();
  const auto at = std::find(names.begin(), names.end(), "Instrument");
  ASSERT_NE(at, names.end());
  // The short title is expected on a linked input, so the link is made before the pick and undone
  // after it.
  channel->stereo()->setValue(true);
  shelltest::Settle(200);
  block->inputSelectButton->menuView()->setSelectedIndex(at - names.begin());
  // Checked before Settle(), since the short text lasts only until the next sync. It affects the
  // title alone: the input's type still becomes isInstrument.
  EXPECT_EQ(block->inputSelectButton->menuView()->selectedText, "Inst.");
  shelltest::Settle(200);
  EXPECT_EQ(channel->analogInputType(), AnalogInputType::isInstrument);
  channel->stereo()->setValue(false);
  shelltest::Settle(200);

  // A pick after a Command-click sets every analog input of the unit.
  const auto line = std::find(names.begin(), names.end(), "-10dBV");
  ASSERT_NE(line, names.end());
  // The pick itself carries no modifier keys; the block finds them in the button's lastEvent.
  // Storing an event with Command there takes the place of the click that opened the menu.
  block->inputSelectButton->lastEvent = ws::test::MouseEvent(NSEventTypeLeftMouseUp, vc().essentialsWindow.get(),
                                                             NSPoint(10, 10), NSEventModifierFlagCommand);
  block->inputSelectButton->menuView()->setSelectedIndex(line - names.begin());
  shelltest::Settle(300);
  for (const auto& input : First()->inputChannels()) {
    // Inputs of another kind, and analog ones without a type value, are passed over: the pick does
    // not concern them.
    if (input->hardwareType == HardwareChannelType::isAnalog && input->analogInputType()) {
      EXPECT_EQ(input->analogInputType(), AnalogInputType::isLine) << input->element;
    }
  }
  // The block was added to the window's own view and not through host(), so the fixture's clean-up
  // does not take it out.
  block->removeFromSuperview();
}

TEST_F(EssentialsBlocksTest, MonitorBlocksSetSourceLevelMuteDimAndSum) {
  ASSERT_TRUE(shelltest::PlugUnits({kMicPreUnit}));
  auto main = First()->mainOut();
  auto hp = First()->hp1Monitor();
  ASSERT_TRUE(main && hp);
  auto& mainBlock = host(std::make_shared<EssentialsMonitorBlock>(main, 0));
  auto& hpBlock = host(std::make_shared<EssentialsMonitorBlock>(hp, 1));
  shelltest::Settle(200);
  EXPECT_EQ(hpBlock.channelLabel->stringValue(), "HP");
  EXPECT_EQ(mainBlock.channelLabel->stringValue(), "Main");
  // With one unit the title carries no letter, yet the headphone keys read HP(B). With two units
  // the letter in the key follows the unit.
  EXPECT_EQ(HelpKeys(hpBlock), (std::vector<std::string>{"HP(B)SourceDropdown", "HP(B)OutputLevel", "HP(B)MuteButton",
                                                         "HP(B)DimButton", "HP(B)SumToMonoButton"}));
  EXPECT_EQ(HelpKeys(mainBlock).front(), "MainSourceDropdown");
  ASSERT_TRUE(mainBlock.meter);
  ExpectFrame(*mainBlock.meter, 76, 49, 13, 70);
  ExpectFrame(*mainBlock.inputSelectButton, 2, 23, 70, 16);
  ExpectFrame(*mainBlock.channelLabel, 2, -2, 70, 16);
  ExpectFrame(*mainBlock.muteButton, 18, 109, 10, 10);
  ExpectFrame(*mainBlock.dimButton, 32, 109, 10, 10);
  ExpectFrame(*mainBlock.sumButton, 46, 109, 10, 10);
  EXPECT_TRUE(ws::test::SameColor(mainBlock.muteButton->buttonColorOn, 0, 206, 195));
  EXPECT_TRUE(ws::test::SameColor(mainBlock.dimButton->buttonColorOn, 255, 130, 46));
  EXPECT_TRUE(ws::test::SameColor(mainBlock.sumButton->buttonColorOn, 166, 168, 171));

  // The level: range (-64, 0), attenuation 32.
  const AudioValueRange range = main->_Range()->value().value_or(AudioValueRange{-64, 0});
  // The model takes the level as a negative number while the server stores the attenuation as a
  // positive one.
  main->setValue(-32);
  shelltest::Settle(200);
  EXPECT_DOUBLE_EQ(mainBlock.gainKnob->uiValue, (-32 - range.mMinimum) / (range.mMaximum - range.mMinimum));
  EXPECT_EQ(mainBlock.gainKnob->stringValue(), "-32");
  mainBlock.gainKnob->value = 0.75;
  mainBlock.sliderChanged(mainBlock.gainKnob.get());
  shelltest::Settle(200);
  // The way back from knob to server: with -64 to 0, 0.75 stands for -64 + 48 = -16, and 16 is
  // stored.
  EXPECT_EQ(ReadFromServer(*main->_Level()),
            static_cast<UInt32>(-(range.mMinimum + 0.75 * (range.mMaximum - range.mMinimum))));

  // Without a level the knob hides and Main shows the line icon.
  Transport().failReads(FourCC("AEl3"), true);
  // The report makes the model read the level again while reads fail, so it loses its value. The
  // second report, after reads work again, must bring back knob, help region and speaker icon.
  ReportChange(*main->_Level());
  Transport().failReads(FourCC("AEl3"), false);
  EXPECT_TRUE(mainBlock.gainKnob->isHidden());
  EXPECT_EQ(mainBlock.micImage, NSImage::imageNamed("altSectionLineIcon"));
  EXPECT_TRUE(RegionHidden(mainBlock, "MainOutputLevel"));
  ReportChange(*main->_Level());
  EXPECT_FALSE(mainBlock.gainKnob->isHidden());
  EXPECT_EQ(mainBlock.micImage, NSImage::imageNamed("output-icon-speaker"));

  // The source: the alternate one while the switch is on.
  const UInt32 source = kZelnarCustomProperty_OutputSourceID;
  // Returns the element the server is really addressed with. Both sources share one selector, so
  // only the element tells their writes apart.
  auto elementOf = [&](const CoreAudioProperty& p) {
    return p.owner()->audioObjectPropertyAddress(p.selector(), p.scope(), p.element()).mElement;
  };
  // The second pass also leaves the switch off for the steps that follow.
  for (const bool alt : {true, false}) {
    main->useAltSource()->setValue(alt);
    shelltest::Settle(200);
    EXPECT_FALSE(mainBlock.inputSelectButton->isHidden());
    Transport().clearWrites();
    auto target = alt ? main->altSource() : main->source();
    const int current = target->selectedIndex().value_or(0);
    // Picks an index other than the present one, so that the write is a real change. An unknown
    // index counts as 0, and 1 is picked then.
    mainBlock.inputSelectButton->menuView()->flatIndex = current == 0 ? 1 : 0;
    mainBlock.buttonClicked(mainBlock.inputSelectButton.get());
    // One write to the chosen source and one under the selector in total: the other source must
    // not be touched.
    EXPECT_EQ(Transport().writes(source, elementOf(*target)).size(), 1u) << alt;
    EXPECT_EQ(Transport().writes(source).size(), 1u) << alt;
    EXPECT_EQ(elementOf(*target) & 0xff, alt ? 5u : 1u);
  }
  Transport().failReads(kMiscSettings, true);
  ReportChange(*main->useAltSource());
  Transport().failReads(kMiscSettings, false);
  EXPECT_TRUE(mainBlock.inputSelectButton->isHidden());
  Transport().clearWrites();
  // With the switch unreadable the block cannot tell which source is meant, so a click must write
  // to neither.
  mainBlock.buttonClicked(mainBlock.inputSelectButton.get());
  EXPECT_TRUE(Transport().writes(source).empty());
  ReportChange(*main->useAltSource());

  // Mute updates both Mute All buttons; dim and sum do not.
  // Every other output muted, Main not: its mute click lights both Mute
  // All buttons.
  for (const auto& m : First()->monitorControls()) m->setMute(m != std::static_pointer_cast<MonitorControl>(main));
  shelltest::Settle(200);
  auto& essentialsMute = *vc().essentialsWindow->essentialsView->controlsBlock->muteOuputButton;
  EXPECT_FALSE(vc().muteOuputButton->toggleState);
  ASSERT_FALSE(mainBlock.muteButton->isHidden());
  // The button must be off first, so that the click mutes Main and does not unmute it.
  ASSERT_FALSE(mainBlock.muteButton->toggleState);
  ws::test::Click(mainBlock.muteButton.get());
  shelltest::Settle(200);
  EXPECT_TRUE(main->mute().value_or(false));
  EXPECT_TRUE(vc().muteOuputButton->toggleState);
  EXPECT_TRUE(essentialsMute.toggleState);
  // Dim and sum leave them alone.
  vc().muteOuputButton->setWithoutNotification(false);
  essentialsMute.setWithoutNotification(false);
  ws::test::Click(mainBlock.dimButton.get());
  ws::test::Click(mainBlock.sumButton.get());
  shelltest::Settle(200);
  EXPECT_TRUE(main->dim().value_or(false));
  EXPECT_TRUE(main->sumToMono().value_or(false));
  EXPECT_TRUE(mainBlock.dimButton->toggleState);
  EXPECT_FALSE(vc().muteOuputButton->toggleState);
  EXPECT_FALSE(essentialsMute.toggleState);
  for (const auto& m : {std::static_pointer_cast<MonitorControl>(main), hp}) {
    m->setMute(false);
    m->setDim(false);
    m->setSumToMono(false);
  }
  shelltest::Settle(200);
}

TEST_F(EssentialsBlocksTest, SpeakerSetsFollowTheModeAndTheMaskAndCommandTogglesOne) {
  ASSERT_TRUE(shelltest::PlugUnits({kMicPreUnit}));
  auto mode = First()->mainOutMode();
  auto sets = First()->speakerSet();
  ASSERT_TRUE(mode && sets);
  // The parent counts its layout passes, because hiding or showing the block must make its parent
  // arrange its views again.
  auto parent = std::make_shared<CountingBlock>();
  parent->setFrameSize(NSSize(200, 200));
  auto block = std::make_shared<EssentialsAltBlock>(sets, mode);
  parent->addSubview(block);
  host(parent);
  ExpectFrame(*block->channelLabel, 0, -2, 100, 16);
  EXPECT_EQ(block->channelLabel->stringValue(), "Speaker Sets");
  ExpectFrame(*block->mainButton, 30, 38, 40, 22);
  ExpectFrame(*block->alt1Button, 30, 67, 40, 22);
  ExpectFrame(*block->alt2Button, 30, 96, 40, 22);
  EXPECT_TRUE(block->helpRegions.empty());

  auto setMode = [&](UInt32 id) {
    // A mode change completes only while the server's clock moves, and the clock is manual here.
    // The ASSERT below makes sure that the mode was reached before anything is checked against it.
    WhileTheClockRuns([&] { mode->currentIDWrapper()->setValue(id); });
    shelltest::Settle(300);
    ASSERT_EQ(mode->currentID(), id);
  };
  setMode(2);
  EXPECT_FALSE(block->isHidden());
  EXPECT_TRUE(block->alt2Button->isHidden());
  EXPECT_FALSE(block->alt1Button->isHidden());
  setMode(3);
  EXPECT_FALSE(block->alt2Button->isHidden());
  // Every other mode of the unit's list (this unit offers six, 0-5: a
  // mode it does not have is refused).
  for (UInt32 other : {0u, 1u, 4u, 5u}) {
    // The count is taken anew for each mode: the parent must be laid out again even when the block
    // was already hidden, as from mode 0 to 1.
    const int layouts = parent->layouts;
    setMode(other);
    EXPECT_TRUE(block->isHidden()) << other;
    EXPECT_GT(parent->layouts, layouts) << other;
  }
  setMode(3);
  EXPECT_FALSE(block->isHidden());

  // The block writes what the click asks and shows what the unit holds.
  auto setMask = [&](UInt32 mask) {
    // Sets the mask through the model and confirms it on the server, so that the clicks start from
    // a known state.
    sets->setValue(SpeakerSetFromRaw(mask));
    shelltest::Settle(200);
    ASSERT_EQ(ReadFromServer(*sets), mask);
  };
  // The selector also serves other settings, such as the source switch, so writes are filtered by
  // the element of the speaker sets.
  const UInt32 element3 = First()->audioObjectPropertyAddress(kMiscSettings, FourCC("glob"), 3).mElement;
  auto written = [&] { return Transport().writes(kMiscSettings, element3); };
  setMask(4);
  EXPECT_FALSE(block->mainButton->toggleState);
  EXPECT_FALSE(block->alt1Button->toggleState);
  EXPECT_TRUE(block->alt2Button->toggleState);
  Transport().clearWrites();
  ws::test::Click(block->alt1Button.get());
  shelltest::Settle(200);
  // A plain click replaces the mask: from 4, a click on set 2 writes 2 and not 6.
  EXPECT_EQ(written(), (std::vector<UInt32>{2}));
  EXPECT_EQ(ReadFromServer(*sets), 2u);
  EXPECT_TRUE(block->alt1Button->toggleState);
  EXPECT_FALSE(block->alt2Button->toggleState);
  // Command adds set 3 to set 2: the unit plays both.
  Transport().clearWrites();
  ws::test::Click(block->alt2Button.get(), NSEventModifierFlagCommand);
  shelltest::Settle(200);
  // Command flips the button's bit in the present mask: 2 with 4 added is 6.
  EXPECT_EQ(written(), (std::vector<UInt32>{6}));
  EXPECT_EQ(ReadFromServer(*sets), 6u);
  EXPECT_TRUE(block->alt2Button->toggleState);
  EXPECT_TRUE(block->alt1Button->toggleState);
  EXPECT_FALSE(block->mainButton->toggleState);
  // Command on the only active set writes nothing; it stays on.
  setMask(1);
  Transport().clearWrites();
  // Flipping the only bit of mask 1 would give 0, which means no speakers at all, so nothing may
  // be written.
  ws::test::Click(block->mainButton.get(), NSEventModifierFlagCommand);
  shelltest::Settle(200);
  EXPECT_TRUE(written().empty());
  EXPECT_TRUE(block->mainButton->toggleState);
  // A plain click on the active set writes nothing either.
  ws::test::Click(block->mainButton.get());
  shelltest::Settle(200);
  EXPECT_TRUE(written().empty());
  EXPECT_TRUE(block->mainButton->toggleState);

  // A mask the unit does not answer: a click, plain or with Command,
  // writes nothing and the buttons stay as they were (not lit as if the
  // set had been chosen).
  Transport().failReads(kMiscSettings, true);
  // The report with failing reads takes the mask value away from the model. The record of writes
  // has stayed empty since it was last cleared, so written() shows what these clicks alone would
  // add.
  ReportChange(*sets);
  Transport().failReads(kMiscSettings, false);
  const bool before = block->alt1Button->toggleState;
  for (NSEventModifierFlags flags : {NSEventModifierFlagCommand, NSEventModifierFlags{0}}) {
    ws::test::Click(block->alt1Button.get(), flags);
    EXPECT_TRUE(written().empty()) << flags;
    EXPECT_EQ(block->alt1Button->toggleState, before) << flags;
  }
  // Brings the mask back before setMask(), and the last mode hides the block again.
  ReportChange(*sets);
  setMask(1);
  setMode(0);
  block->removeFromSuperview();
}

TEST_F(EssentialsBlocksTest, TheControlBlockSwitchesTheSourceTalksBackAndMutesAll) {
  // Without a unit Mute All mutes nothing and still lights; the next
  // population's mute summary sets it from the outputs again.
  auto& block = *vc().essentialsWindow->essentialsView->controlsBlock;
  // This part needs an empty list of units, so it has to run before PlugUnits().
  ASSERT_TRUE(audioDevices.empty());
  vc().essentialsWindow->essentialsView->populate();
  vc().essentialsWindow->makeKeyAndOrderFront(nullptr);
  ws::test::Drain();
  ASSERT_TRUE(block.window() && block.window()->frame().size.width > 0);
  // Counts the clicks that reach the button, so the lit state below is known to come from a
  // delivered click and not from an earlier state.
  struct : CustomButtonListener {
    int clicks = 0;
    void buttonClicked(CustomButton*) override { ++clicks; }
  } listener;
  block.muteOuputButton->listeners.emplace_back(&listener);
  ws::test::Click(block.muteOuputButton.get());
  // The listener is a local object and the button lives on in the window, so it has to be taken
  // out of the list before it goes out of scope.
  std::erase(block.muteOuputButton->listeners, &listener);
  ASSERT_EQ(listener.clicks, 1);
  EXPECT_TRUE(block.muteOuputButton->toggleState);

  ASSERT_TRUE(shelltest::PlugUnits({kMicPreUnit}));
  vc().essentialsWindow->makeKeyAndOrderFront(nullptr);
  vc().essentialsWindow->essentialsView->layout();
  ws::test::Drain();
  // One unit: the block is 115 wide, its buttons 20 narrower.
  ExpectFrame(*block.sourceButton, 10, 24, 95, 30);
  ExpectFrame(*block.talkbackButton, 10, 57, 95, 30);
  ExpectFrame(*block.muteOuputButton, 10, 90, 95, 30);
  EXPECT_EQ(HelpKeys(block), (std::vector<std::string>{"EssSourceToggleButton", "TalkbackButton", "MuteAllButton"}));

  // Talkback: held, then latched with Command.
  auto talkback = First()->talkBackOn();
  // Without Command, talkback lasts as long as the button is down. The main window's button is
  // checked along with it, since both show the same state.
  Press(*block.talkbackButton, 0);
  shelltest::Settle(100);
  EXPECT_EQ(ReadFromServer(*talkback), 1u);
  EXPECT_TRUE(vc().talkbackButton->toggleState);
  Release(*block.talkbackButton);
  shelltest::Settle(100);
  EXPECT_EQ(ReadFromServer(*talkback), 0u);
  EXPECT_FALSE(vc().talkbackButton->toggleState);
  // With Command the release does not end talkback; a second press with Command does.
  Press(*block.talkbackButton, NSEventModifierFlagCommand);
  Release(*block.talkbackButton, NSEventModifierFlagCommand);
  shelltest::Settle(100);
  EXPECT_EQ(ReadFromServer(*talkback), 1u);
  EXPECT_TRUE(block.talkbackButton->toggleState);
  EXPECT_TRUE(vc().talkbackButton->toggleState);
  Press(*block.talkbackButton, NSEventModifierFlagCommand);
  Release(*block.talkbackButton, NSEventModifierFlagCommand);
  shelltest::Settle(100);
  EXPECT_EQ(ReadFromServer(*talkback), 0u);
  EXPECT_FALSE(vc().talkbackButton->toggleState);
  // The T key lights it.
  SetTalkbackFromKey(true, false);
  shelltest::Settle(100);
  EXPECT_TRUE(block.talkbackButton->toggleState);
  SetTalkbackFromKey(false, false);
  shelltest::Settle(100);
  EXPECT_FALSE(block.talkbackButton->toggleState);

  // The source switch of unit A's main output.
  auto useAlt = First()->mainOut()->useAltSource();
  // The switch is set to a known side first, so that the click is certain to write 1.
  useAlt->setValue(false);
  shelltest::Settle(200);
  EXPECT_FALSE(block.sourceButton->isHidden());
  EXPECT_EQ(block.sourceButton->buttonText(), "Source 1");
  EXPECT_FALSE(block.sourceButton->toggleState);
  Transport().clearWrites();
  ws::test::Click(block.sourceButton.get());
  shelltest::Settle(200);
  // Filtering by element 7 leaves out other settings under the same selector, and comparing the
  // whole list also proves that there was one write.
  EXPECT_EQ(Transport().writes(kMiscSettings, First()->audioObjectPropertyAddress(kMiscSettings, FourCC("glob"), 7).mElement),
            (std::vector<UInt32>{1}));
  EXPECT_EQ(block.sourceButton->buttonText(), "Source 2");
  EXPECT_TRUE(block.sourceButton->toggleState);
  Transport().failReads(kMiscSettings, true);
  ReportChange(*useAlt);
  Transport().failReads(kMiscSettings, false);
  EXPECT_TRUE(block.sourceButton->isHidden());
  // Reads work again, so this report shows the button again and the switch goes back to the first
  // source.
  ReportChange(*useAlt);
  useAlt->setValue(false);
  shelltest::Settle(200);

  // Mute All mutes every output and stays lit.
  ws::test::Click(block.muteOuputButton.get());
  shelltest::Settle(200);
  for (const auto& m : First()->monitorControls()) EXPECT_TRUE(m->mute().value_or(false)) << m->name();
  EXPECT_TRUE(block.muteOuputButton->toggleState);
  ws::test::Click(block.muteOuputButton.get());
  EXPECT_TRUE(block.muteOuputButton->toggleState);
  for (const auto& m : First()->monitorControls()) m->setMute(false);
  shelltest::Settle(200);
}

TEST_F(EssentialsBlocksTest, EveryHelpKeyOfTheBlocksIsInTheHelpDocument) {
  ASSERT_TRUE(shelltest::PlugUnits({kMicPreUnit}));
  std::vector<std::shared_ptr<CustomNSView>> all = {
      std::make_shared<EssentialsChannelBlock>(First()->inputChannels().at(0), 0),
      std::make_shared<EssentialsMonitorBlock>(First()->mainOut(), 0),
      std::make_shared<EssentialsMonitorBlock>(First()->hp1Monitor(), 1), std::make_shared<EssentialsControlBlock>()};
  // Listed by hand because, with the single unit plugged in here, the headphone block uses the
  // HP(B) keys; HP(A) appears with two units.
  std::vector<std::string> keys = {"HP(A)SourceDropdown", "HP(A)OutputLevel", "HP(A)MuteButton", "HP(A)DimButton",
                                   "HP(A)SumToMonoButton"};
  for (const auto& view : all)
    for (const auto& key : HelpKeys(*view)) keys.push_back(key);
  auto help = std::make_shared<HoverHelpContentManager>();
  help->getHelpInfoFromXML(
      NSURL::fileURLWithPath(std::string(MARIVANE_TEST_MAIN_BUNDLE) + "/Contents/Resources/HoverHelpDoc.xml"));
  // An unreadable document would otherwise show up as one failure for each key.
  ASSERT_FALSE(help->helpInfoArray.empty());
  for (const auto& key : keys) {
    bool found = false;
    for (const auto& info : help->helpInfoArray) found = found || info.UITag == key;
    EXPECT_TRUE(found) << key;
  }
}

TEST_F(EssentialsBlocksTest, TheWindowGroupsAnOpticalUnitsInputsUnderTheirFormat) {
  ASSERT_TRUE(shelltest::PlugUnits({kOpticalUnit}));
  EssentialsView& view = *vc().essentialsWindow->essentialsView;
  std::vector<std::string> titles;
  for (const auto& block : view.meterBlocksA) titles.push_back(block->channelLabel->stringValue());
  ASSERT_FALSE(titles.empty());
  // rfind() with position 0 tests whether the text begins with these words. The last input number
  // is left open.
  EXPECT_EQ(titles.front().rfind("Analog 1-", 0), 0u);
  // Set by the first optical group found. Without it the test would pass if the unit had none, as
  // the loop would then check nothing.
  bool optical = false;
  for (const auto& block : view.meterBlocksA) {
    if (block->meterBlockType != MeterBlockType::isOptical) continue;
    optical = true;
    const std::string title = block->channelLabel->stringValue();
    EXPECT_EQ(title.rfind("AES-", 0), 0u) << title;
    EXPECT_NE(title, "AES-N/A");
  }
  EXPECT_TRUE(optical);
}

// With two units last: the plug-in then waits for both before it shows
// one again.
TEST_F(EssentialsBlocksTest, WithTwoUnitsTitlesCarryTheUnitAndMuteAllMutesBoth) {
  // The first configuration becomes unit A and the second unit B; the titles and keys below depend
  // on this order.
  ASSERT_TRUE(shelltest::PlugUnits({kMicPreUnit, kAnalogUnit}));
  EssentialsView& view = *vc().essentialsWindow->essentialsView;
  ASSERT_FALSE(view.meterBlocksB.empty());
  for (const auto& block : view.meterBlocksB) EXPECT_EQ(block->channelLabel->stringValue().rfind("B ", 0), 0u);
  EXPECT_EQ(view.meterBlocksB.front()->channelLabel->stringValue(), "B Analog 1-8");

  auto& a = host(std::make_shared<EssentialsMonitorBlock>(audioDevices[0]->hp1Monitor(), 0));
  auto& b = host(std::make_shared<EssentialsMonitorBlock>(audioDevices[1]->hp1Monitor(), 0));
  auto& main = host(std::make_shared<EssentialsMonitorBlock>(audioDevices[0]->mainOut(), 1));
  EXPECT_EQ(a.channelLabel->stringValue(), "A HP");
  EXPECT_EQ(b.channelLabel->stringValue(), "B HP");
  // Main keeps its plain title and key even with two units, while the headphone blocks take the
  // letter of their unit.
  EXPECT_EQ(main.channelLabel->stringValue(), "Main");
  EXPECT_EQ(HelpKeys(a).front(), "HP(A)SourceDropdown");
  EXPECT_EQ(HelpKeys(b).front(), "HP(B)SourceDropdown");
  EXPECT_EQ(HelpKeys(main).front(), "MainSourceDropdown");

  // The outputs of both units start unmuted, so that the mutes found below come from the click.
  for (const auto& device : audioDevices)
    for (const auto& m : device->monitorControls()) m->setMute(false);
  shelltest::Settle(200);
  auto& block = *view.controlsBlock;
  ws::test::Click(block.muteOuputButton.get());
  shelltest::Settle(300);
  for (const auto& device : audioDevices)
    for (const auto& m : device->monitorControls()) {
      if (!m->mute()) continue;  // an output the unit does not have
      // Reads the servers' values for both units: the one button must reach the second unit as
      // well, not just the cached state of the first.
      EXPECT_EQ(ReadFromServer(*m->_Mute()), 1u) << m->name();
    }
  EXPECT_TRUE(block.muteOuputButton->toggleState);
  EXPECT_TRUE(vc().muteOuputButton->toggleState);
  // The separate headphone blocks were not clicked. They must light from the change that their own
  // unit reports.
  EXPECT_TRUE(a.muteButton->toggleState);
  EXPECT_TRUE(b.muteButton->toggleState);
  for (const auto& device : audioDevices)
    for (const auto& m : device->monitorControls()) m->setMute(false);
  shelltest::Settle(200);
}

}  // namespace
}  // namespace commandstest
