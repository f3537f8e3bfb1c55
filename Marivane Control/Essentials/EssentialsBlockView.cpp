/*
 * Supplies the base and helpers of the Essentials blocks, and the block that shows and edits one
 * input channel. The channel's properties are the source of truth: the constructor builds the
 * controls and registers one callback with the properties, and each change runs hardwareSync,
 * which refreshes the whole block. In the other direction, buttonClicked, sliderChanged and the
 * two label actions write user input to the properties. Code that shows a hardware value in a
 * button or menu suppresses its notification, so that a refresh does not come back as user input.
 */
#include "EssentialsBlockView.h"

#include <cmath>
#include <cstdint>

#include "AudioChannel.h"
#include "AudioDevice.h"
#include "InputGainControl.h"
#include "ShellServices.h"
#include "UIConstants.h"
#include "cf/CoreFoundation.h"

namespace {
const NSColor kBlockBackground = NSColor::rgb255(37, 37, 40);
const NSColor kToggleText = NSColor::rgb255(166, 168, 171);
const NSColor kToggleTextOn = NSColor::rgb255(34, 31, 31);
}  // namespace

// --- The block base ---

EssentialsBlock::EssentialsBlock() : CustomNSView(NSZeroRect) {}

// Adds room for a scroll bar to the block's 100 x 128 on the sides asked for: with both flags the
// block becomes 115 x 143.
void EssentialsBlock::setDimensions(bool wide, bool vertical) {
  const CGFloat width = ui::eBlockWidth + (wide ? ui::essentialsScrollWidth : 0);
  const CGFloat height = ui::eBlockHeight + (vertical ? ui::essentialsScrollWidth : 0);
  setFrameSize(NSSize(width, height));
  layout();
}

void EssentialsBlock::drawBlockBackground(const NSRect& dirtyRect) const {
  // The order matters: the grey fill covers the dirty area first, then the black title band, 18
  // points high, goes over it.
  kBlockBackground.setFill();
  NSRectFill(dirtyRect);
  NSColor::blackColor().setFill();
  NSRectFill(NSRect(0, 0, frame().size.width, 18));
}

// The region gets the control's frame as it stands at this call, so position and size the control
// first.
void EssentialsBlock::addHelpRegion(const std::string& key, const NSView& control) {
  helpRegions.push_back(HoverHelpRegion{key, control.frame(), false});
}

void EssentialsBlock::checkLabel(const std::optional<std::string>& value, NSTextField& label) {
  label.setStringValue(value.value_or(""));
}

// No value means the hardware lacks the feature or has not reported it, and the button is hidden
// with its old state. Otherwise the state is set silently, because a notification would reach
// buttonClicked and write the value back.
void EssentialsBlock::check(std::optional<bool> value, CustomButton& button) {
  if (!value) {
    button.setHidden(true);
    return;
  }
  button.setWithoutNotification(*value);
  button.setHidden(false);
}

namespace essentials {

// The button is given no listener here. The caller has to add one, or clicks change only the
// picture on screen.
std::shared_ptr<CustomButton> SmallToggle(NSPoint origin, const NSColor& onColor, const std::string& tooltip) {
  auto button = std::make_shared<CustomButton>(NSRect(origin.x, origin.y, smallButtonSize, smallButtonSize), "", onColor);
  button->setToolTip(tooltip);
  button->radius = 0;
  button->canToggle = true;
  button->textColor = kToggleText;
  button->textColorToggled = kToggleTextOn;
  return button;
}

std::shared_ptr<CustomTextView> TitleField(const NSRect& frame, const std::string& text, bool editable) {
  auto field = std::make_shared<CustomTextView>(frame);
  field->setEditable(editable);
  field->setSelectable(editable);
  field->setTextColor(NSColor::whiteColor());
  field->setFont(HNFont10);
  field->setStringValue(text);
  return field;
}

// Without a shell the list is empty, so callers can loop over it with no check of their own.
// Single entries can still be null.
std::vector<std::shared_ptr<AudioDevice>> Devices() {
  ShellServices* shell = controls::Shell();
  return shell ? shell->audioDevices() : std::vector<std::shared_ptr<AudioDevice>>{};
}

std::shared_ptr<AudioDevice> FirstDevice() {
  auto devices = Devices();
  return devices.empty() ? nullptr : devices.front();
}

// Cuts the fraction off towards zero, so 12.9 gives "12" and -3.7 gives "-3". NaN and the
// infinities give "0".
std::string WholeNumberText(double value) {
  if (!std::isfinite(value)) return "0";
  // Casting a double outside the 64-bit range is undefined, so the value is first limited to a
  // range that fits.
  const double clamped = std::fmax(-9.0e15, std::fmin(9.0e15, value));
  return std::to_string(static_cast<std::int64_t>(clamped));
}

}  // namespace essentials

// --- The channel block ---

namespace {
constexpr int kKnobFrame = 57;

// The button x of small toggle k of a channel block.
CGFloat ToggleX(int k) { return 11 + (smallButtonSize + 4) * k; }

// Null when the owner is gone or is not an AudioDevice, so each caller tests the result before
// use.
std::shared_ptr<AudioDevice> OwnerDevice(const AudioInputChannel& channel) {
  return std::dynamic_pointer_cast<AudioDevice>(channel._owner.lock());
}

// How an edit ended, from an end-of-editing notice (-1 when it says not).
long TextMovement(const NSNotification& notification) {
  CFDictionaryRef info = notification.userInfo();
  // Two kinds of missing data are kept apart. Without any user info the result is -1, which makes
  // controlTextDidEndEditing ignore the notice; with info but no readable number it is 0, which
  // still applies the edit.
  if (!info) return -1;
  auto number = static_cast<CFNumberRef>(CFDictionaryGetValue(info, CFSTR("NSTextMovement")));
  long movement = 0;
  if (!number || CFGetTypeID(number) != CFNumberGetTypeID() || !CFNumberGetValue(number, kCFNumberLongType, &movement))
    return 0;
  return movement;
}
}  // namespace

// Channels are paired by index, so an even index is the left one. The controls are all built even
// when the channel is null; they then have no properties behind them.
EssentialsChannelBlock::EssentialsChannelBlock(std::shared_ptr<AudioInputChannel> _channel, int index)
    : channel(std::move(_channel)), channelIndex(index), isLeft(index % 2 == 0) {
  descriptor = "essentialsChannelBlock";
  inputSelectButton = std::make_shared<CustomMenuButton>(NSRect(8, 23, 58, 16), "Setting", NSColor::blackColor(),
                                                         NSColor::colorWithCalibratedRed(1, 1, 1, 1));
  // The six toggles stand in one row, ToggleX spacing them 4 points apart from x = 11.
  phantomPowerButton = essentials::SmallToggle(NSPoint(ToggleX(0), 109), NSColor::rgb255(255, 130, 46), "48V Phantom Power");
  softLimitButton = essentials::SmallToggle(NSPoint(ToggleX(1), 109), kToggleText, "Soft Limit");
  groupButton = essentials::SmallToggle(NSPoint(ToggleX(2), 109), NSColor::rgb255(0, 206, 195), "Group");
  phaseInvertButton = essentials::SmallToggle(NSPoint(ToggleX(3), 109), kToggleText, "Invert Polarity");
  hiPassButton = essentials::SmallToggle(NSPoint(ToggleX(4), 109), kToggleText, "Hi Pass");
  insertButton = essentials::SmallToggle(NSPoint(ToggleX(5), 109), kToggleText, "Insert");
  setFrameSize(NSSize(ui::eBlockWidth, ui::eBlockHeight));

  channelLabel = essentials::TitleField(NSRect(0, -2, inputSelectButton->frame().size.width + 25, 16), "INPUT", true);
  channelLabel->setTarget(this);
  channelLabel->setAction("channelLabelAction:");
  registerAction("channelLabelAction:", [this](NSObject*) { channelLabelAction(); });
  channelLabel->setDelegate(this);
  addSubview(channelLabel);
  addHelpRegion("EssChannelTopLabel", *channelLabel);

  micImage = NSImage::imageNamed("input-icon-mic");

  meter = std::make_shared<Meter>(MeterType::mono);
  meter->setFrameOrigin(NSPoint(80, 49));
  meter->setHeights(50);
  meter->setNeedsDisplay(true);
  addSubview(meter);
  addHelpRegion("EssChannelLevelMeter", *meter);
  const bool master = channel && channel->hardwareType == HardwareChannelType::isMaster;
  // A master channel keeps its meter object, so the pointer stays valid, but the meter is taken
  // out of the view again.
  if (master) meter->removeFromSuperview();

  // Properties may call back after the block is gone, so the callback holds it weakly. The same
  // callback serves every registration below.
  ws::WeakRef<EssentialsChannelBlock> weakSelf(this);
  auto sync = [weakSelf] {
    if (EssentialsChannelBlock* block = weakSelf.get()) block->hardwareSync();
  };
  if (channel) inputSelectButton->populate(channel->inputType(), sync);
  inputSelectButton->listeners.emplace_back(this);
  addSubview(inputSelectButton);
  addHelpRegion("EssAnalogLevelPopup", *inputSelectButton);

  // The knob reports to this block through sliderChanged. It has to exist before the read-out,
  // which is built with a pointer to it, and setLabel then ties the read-out to the knob.
  gainKnob = std::make_shared<CustomSlider>(NSRect(9, 44, 56, kKnobFrame), "input-gain-knob", kKnobFrame, this);
  gainKnob->setFrameOrigin(NSPoint(9, 44));
  addSubview(gainKnob);

  gainLabel = std::make_shared<CustomTextView_Gain>(NSRect(0, 65, 74, 14), gainKnob.get());
  gainLabel->setDrawsBackground(false);
  gainLabel->setBackgroundColor(NSColor::clearColor());
  gainLabel->setTextColor(NSColor::whiteColor());
  gainLabel->setFont(HNFont11);
  gainLabel->setAlignment(NSTextAlignmentCenter);
  gainLabel->setTarget(this);
  gainLabel->setAction("gainLabelAction:");
  registerAction("gainLabelAction:", [this](NSObject*) { gainLabelAction(); });
  gainLabel->setDelegate(this);
  gainLabel->isEssentials = true;
  gainLabel->currentIndex = channelIndex;
  gainKnob->setLabel(gainLabel.get());
  addSubview(gainLabel);
  addHelpRegion("EssInputGainControl", *gainKnob);

  const std::pair<CustomButton*, const char*> toggles[] = {
      {phantomPowerButton.get(), "EssPhantomPowerButton"}, {phaseInvertButton.get(), "EssPolarityInvertButton"},
      {softLimitButton.get(), "EssSoftLimitButton"},       {groupButton.get(), "EssGroupButton"},
      {hiPassButton.get(), "EssHighPassButton"},           {insertButton.get(), "EssEngageInsertButton"}};
  for (const auto& [button, key] : toggles) {
    button->listeners.emplace_back(this);
    addSubview(retainObject(button));
    addHelpRegion(key, *button);
  }

  // A channel may lack some of these properties, so each is tested before the callback is
  // registered with it.
  if (channel) {
    if (auto gain = channel->gain()) gain->addChangeNotificationForName(kEssentialsListenerKey, sync);
    for (const auto& flag : {channel->phantomPower(), channel->phaseInvert()})
      if (flag) flag->addChangeNotificationForName(kEssentialsListenerKey, sync);
    if (auto softLimit = channel->softLimit()) softLimit->addChangeNotificationForName(kEssentialsListenerKey, sync);
    if (auto group = channel->group()) group->addChangeNotificationForName(kEssentialsListenerKey, sync);
    if (auto name = channel->topLabel()) name->addChangeNotificationForName(kEssentialsListenerKey, sync);
    for (const auto& flag : {channel->highPassFilter(), channel->insertEnable()})
      if (flag) flag->addChangeNotificationForName(kEssentialsListenerKey, sync);
    if (auto trim = channel->trim()) trim->addChangeNotificationForName(kEssentialsListenerKey, sync);
  }
  if (auto first = essentials::FirstDevice())
    if (auto focus = first->_controlFocus()) focus->addChangeNotificationForName(kEssentialsListenerKey, sync);

  // This comes last because the sync touches every control made above.
  hardwareSync();
}

// Re-reads everything instead of asking what changed, so it can be called at any time and as often
// as needed. Without a channel the controls keep what they were built with.
void EssentialsChannelBlock::hardwareSync() {
  if (!channel) return;
  // 1. The input-type icon.
  const std::optional<AnalogInputType> type = channel->analogInputType();
  if (!type)
    micImage.reset();
  else if (*type == AnalogInputType::isMic)
    micImage = NSImage::imageNamed("input-icon-mic");
  else if (*type == AnalogInputType::isLine)
    micImage = NSImage::imageNamed("input-icon-line");
  else
    micImage = NSImage::imageNamed("input-icon-instrument");
  setNeedsDisplay(true);

  // 2. The gain: knob and read-out, hidden without a level.
  auto gain = channel->gain();
  auto levelWrapper = gain ? gain->_Level() : nullptr;
  const std::optional<UInt32> level = levelWrapper ? levelWrapper->value() : std::nullopt;
  if (level) {
    auto rangeWrapper = gain->_Range();
    const std::optional<AudioValueRange> range = rangeWrapper ? rangeWrapper->value() : std::nullopt;
    // Without a reported range, 0 to 64 is assumed, so a level of 16 puts the knob at 16 / 64 =
    // 0.25. sliderChanged must use the same fallback, or the knob would jump after a drag.
    const double min = range ? range->mMinimum : 0;
    const double max = range ? range->mMaximum : 64;
    // The picture depends on the sign of the minimum: a range that goes below zero gets the
    // calibration dial.
    gainKnob->setSliderGraphic(min >= 0 ? "input-gain-knob" : "calibrationDial", kKnobFrame);
    // A range whose maximum is not above its minimum puts the knob at 0.
    gainKnob->setUIValue(max > min ? (static_cast<double>(*level) - min) / (max - min) : 0);
    gainKnob->setHidden(false);
    gainLabel->setHidden(false);
    gainKnob->setStringValue(essentials::WholeNumberText(*level));
  } else {
    gainKnob->setHidden(true);
    gainLabel->setHidden(true);
  }

  // 3. The toggles.
  auto flag = [](const std::shared_ptr<BoolPropertyProtocol>& p) { return p ? p->value() : std::nullopt; };
  check(flag(channel->phantomPower()), *phantomPowerButton);
  check(flag(channel->phaseInvert()), *phaseInvertButton);
  check(channel->softLimitEnable(), *softLimitButton);
  check(flag(channel->group()), *groupButton);
  check(flag(channel->highPassFilter()), *hiPassButton);
  check(flag(channel->insertEnable()), *insertButton);

  // 4. The input type.
  auto inputType = channel->inputType();
  const std::optional<int> selected = inputType ? inputType->selectedIndex() : std::nullopt;
  if (!selected) {
    inputSelectButton->setHidden(true);
  } else {
    CustomMenuView* view = inputSelectButton->menuView();
    // Selecting an entry would otherwise notify as if the user had picked it, and buttonClicked
    // would write the index back to the hardware.
    view->preventNotification = true;
    view->setSelectedIndex(*selected);
    view->preventNotification = false;
    inputSelectButton->setHidden(false);
  }

  // 5. The highlight of the hardware knob's focus.
  bool focused = false;
  // The knob is marked only when the owner device's focus equals this channel's focus number. A
  // missing number, owner or focus leaves it unmarked.
  if (channel->focusNumber)
    if (auto owner = OwnerDevice(*channel))
      if (auto focus = owner->controlFocus()) focused = *focus == *channel->focusNumber;
  // Redraws the knob only when the focus really moved, since this runs on every property change.
  if (focused != gainKnob->selected) {
    gainKnob->selected = focused;
    gainKnob->setNeedsDisplay(true);
  }

  // 6. The name.
  auto name = channel->topLabel();
  const std::optional<std::string> text = name ? name->value() : std::nullopt;
  channelLabel->setStringValue(text.value_or(""));

  // 7. Help regions follow their controls.
  const std::pair<const char*, const NSView*> regions[] = {
      {"EssInputGainControl", gainKnob.get()},         {"EssPhantomPowerButton", phantomPowerButton.get()},
      {"EssGroupButton", groupButton.get()},           {"EssSoftLimitButton", softLimitButton.get()},
      {"EssPolarityInvertButton", phaseInvertButton.get()}, {"EssEngageInsertButton", insertButton.get()},
      {"EssHighPassButton", hiPassButton.get()}};
  // Runs after all the visibility changes above, so no help is offered for a control that is
  // hidden.
  for (const auto& [key, view] : regions) setHelpRegionHidden(key, view->isHidden());
}

// By the time this is called, a toggle already holds its new state, so that state is written as it
// is. The property's change callback then brings the rest of the block up to date.
void EssentialsChannelBlock::buttonClicked(CustomButton* sender) {
  if (!channel || !sender) return;
  auto write = [sender](const std::shared_ptr<BoolPropertyProtocol>& p) {
    if (p) p->setValue(sender->toggleState);
  };
  if (sender == phantomPowerButton.get()) {
    write(channel->phantomPower());
  } else if (sender == phaseInvertButton.get()) {
    write(channel->phaseInvert());
  } else if (sender == softLimitButton.get()) {
    channel->setSoftLimitEnable(sender->toggleState);
  } else if (sender == groupButton.get()) {
    write(channel->group());
  } else if (sender == hiPassButton.get()) {
    write(channel->highPassFilter());
  } else if (sender == insertButton.get()) {
    write(channel->insertEnable());
  } else if (sender == inputSelectButton.get()) {
    CustomMenuView* view = inputSelectButton->menuView();
    // On a stereo channel the button shows a shorter text. Only the text changes, so the index
    // written below is still that of the picked entry.
    if (view->selectedText == "Instrument") {
      auto stereo = channel->stereo();
      if (stereo && stereo->value().value_or(false)) {
        view->selectedText = "Inst.";
        inputSelectButton->setNeedsDisplay(true);
      }
    }
    auto inputType = channel->inputType();
    if (!inputType) return;
    // The pick is written before currentID is read below, because a Command-pick passes that id on
    // to the owner device for all its analog inputs.
    inputType->setSelectedIndex(static_cast<int>(view->selectedIndex()));
    // A pick for which the button recorded no click counts as one without
    // Command.
    const bool command =
        inputSelectButton->lastEvent && (inputSelectButton->lastEvent->modifierFlags() & NSEventModifierFlagCommand);
    if (!command) return;
    if (auto id = inputType->currentID())
      if (auto owner = OwnerDevice(*channel)) owner->setAllInAnalogReferences(*id);
  }
}

void EssentialsChannelBlock::sliderChanged(CustomSlider* sender) {
  if (!channel || sender != gainKnob.get()) return;
  auto gain = channel->gain();
  auto levelWrapper = gain ? gain->_Level() : nullptr;
  // A gain level takes precedence, and the trim is used only when there is no level to set.
  if (levelWrapper && levelWrapper->value()) {
    auto rangeWrapper = gain->_Range();
    const std::optional<AudioValueRange> range = rangeWrapper ? rangeWrapper->value() : std::nullopt;
    const double min = range ? range->mMinimum : 0;
    const double max = range ? range->mMaximum : 64;
    // Reverses the mapping in hardwareSync: with the range 0 to 64, a knob at 0.25 gives 0.25 * 64
    // + 0 = 16.
    gain->setValue(sender->value * (max - min) + min);
    return;
  }
  // The trim takes the knob's position directly, without a range worked out here.
  if (auto trim = channel->trim(); trim && trim->value()) trim->setNormalizedValue(sender->value);
}

void EssentialsChannelBlock::gainLabelAction() {
  // Keeps the block alive until endEditing has run, even if a write below causes it to be
  // released.
  auto keep = retainObject(this);
  // Only a whole, finite decimal number is a gain.
  const std::optional<double> typed = gainLabel->myNumberFormatter()->numberFromString(gainLabel->stringValue());
  // An entry of -999 counts as no number. Whatever was typed, editing still ends below.
  if (typed && *typed != -999 && channel) {
    auto gain = channel->gain();
    auto levelWrapper = gain ? gain->_Level() : nullptr;
    if (levelWrapper && levelWrapper->value()) {
      // The typed number is already in gain units, so it is passed on without the range mapping a
      // knob position needs.
      gain->setValue(*typed);
    } else if (auto trim = channel->trim(); trim && trim->value()) {
      trim->setValue(*typed);
    }
  }
  endEditing();
}

void EssentialsChannelBlock::channelLabelAction() {
  // Setting the name can set off change callbacks, so the block is held until the end here too.
  auto keep = retainObject(this);
  if (channel) {
    // The channel at channelIndex of its owner's list; nothing when the
    // owner is gone or the index lies outside the list.
    if (auto owner = OwnerDevice(*channel)) {
      const auto& inputs = owner->inputChannels();
      if (channelIndex >= 0 && static_cast<std::size_t>(channelIndex) < inputs.size() && inputs[channelIndex])
        if (auto name = inputs[channelIndex]->topLabel()) name->setValue(channelLabel->stringValue());
    }
  }
  endEditing();
}

void EssentialsChannelBlock::controlTextDidEndEditing(const NSNotification& notification) {
  if (!notification.object()) return;
  const long movement = TextMovement(notification);
  // Return is left out because the field then sends its own action, and the value would be applied
  // twice. Leaving the field in another way, such as with Tab, is applied here.
  if (movement < 0 || movement == NSTextMovementReturn) return;
  if (notification.object() == static_cast<const NSTextField*>(gainLabel.get()))
    gainLabelAction();
  else if (notification.object() == static_cast<const NSTextField*>(channelLabel.get()))
    channelLabelAction();
}

void EssentialsChannelBlock::endEditing() {
  // A block that is no longer in a window leaves the focus alone.
  if (!window()) return;
  if (ShellServices* shell = controls::Shell()) shell->focusEssentialsView();
}

void EssentialsChannelBlock::drawRect(const NSRect& dirtyRect) {
  drawBlockBackground(dirtyRect);
  // A master channel shows no input icon, only the background.
  if (channel && channel->hardwareType == HardwareChannelType::isMaster) return;
  if (!micImage) return;
  const NSSize s = micImage->size();
  // The empty source rectangle means the whole picture. Its size is rounded down to whole points,
  // and the last argument keeps it upright in a flipped view.
  micImage->drawInRect(NSRect(73, 22, std::floor(s.width), std::floor(s.height)), NSZeroRect,
                       NSCompositingOperationSourceOver, 1.0, true);
}
