/*
 * Runs the input column of the I/O page: level and reference menus, gain or trim knob with its
 * text field, six switches and the optical format menu. The constructor builds all controls and
 * registers closures that lead to hardwareSync, which reads the channel again and hides what has
 * no value. User actions arrive in buttonClicked, sliderChanged, labelAction and resetTrim and are
 * written to the channel's properties. The knob serves two properties: gain when its level is
 * known, otherwise trim. unitGone_ guards the code that reads or writes the channel's properties,
 * so it must be settled before the first such access.
 */
#include "ChannelInputBlock.h"

#include "AudioDevice.h"
#include "ChannelBlockView.h"
#include "InputGainControl.h"
#include "UIConstants.h"

namespace {
constexpr char kChannelInputBlockListenerKey[] = "PravenaControl";
// Used when the gain reports no range. hardwareSync and sliderChanged must fall back to the same
// bounds, or the knob would write a different value from the one it shows.
constexpr double kGainRangeLow = 0, kGainRangeHigh = 64;

// Places a switch in a grid of two columns and three rows. Each step is one button size plus the
// spacing, so column 0, row 0 sits exactly at the margins.
std::shared_ptr<CustomButton> ToggleButton(int column, int row, const std::string& text, const NSColor& on) {
  const CGFloat x = ui::inputBlockButtonLeftMargin + column * (ui::inputBlockButtonWidth + ui::inputBlockButtonSpacing);
  const CGFloat y = ui::inputBlockButtonTopMargin + row * (ui::inputBlockButtonHeight + ui::inputBlockButtonSpacing);
  return std::make_shared<CustomButton>(NSRect(x, y, ui::inputBlockButtonWidth, ui::inputBlockButtonHeight), text, on);
}

// Without an index the whole menu disappears; with one it comes back, so a later sync can undo the
// hiding.
void ShowSelection(CustomMenuButton& button, std::optional<int> index) {
  if (!index) {
    button.setHidden(true);
    return;
  }
  CustomMenuView* view = button.menuView();
  // Raised only around the change of selection, so that showing the channel's value is not
  // reported as a choice by the user and written back.
  view->preventNotification = true;
  view->setSelectedIndex(*index);
  view->preventNotification = false;
  button.setNeedsDisplay(true);
  button.setHidden(false);
}

// A switch whose value is unknown is hidden, not shown as off. The new state is set with
// notifications held back, as in ShowSelection.
void SetToggle(CustomButton& button, const std::optional<bool>& value) {
  if (!value) {
    button.setHidden(true);
    return;
  }
  button.preventNotification = true;
  button.toggleState = *value;
  button.setNeedsDisplay(true);
  button.preventNotification = false;
  button.setHidden(false);
}

// Folds a missing property and a property without a value into one nullopt, which SetToggle turns
// into a hidden switch.
std::optional<bool> ValueOf(const std::shared_ptr<BoolPropertyProtocol>& property) {
  return property ? property->value() : std::nullopt;
}
}  // namespace

ChannelInputBlock::ChannelInputBlock(const std::shared_ptr<AudioInputChannel>& _channel, int _channelIndex)
    : CustomNSView(NSZeroRect),
      inputSelectButton(std::make_shared<CustomMenuButton>(NSRect(8, 5, 58, 16), "Setting", NSColor::blackColor(),
                                                           NSColor::whiteColor())),
      digitalReferenceButton(std::make_shared<CustomMenuButton>(NSRect(8, 90, 58, 16), "Setting",
                                                                NSColor::blackColor(), NSColor::whiteColor())),
      phantomPowerButton(ToggleButton(0, 0, "48V", NSColor::rgb255(255, 130, 46))),
      groupButton(ToggleButton(1, 0, "G", NSColor::rgb255(0, 206, 195))),
      softLimitButton(ToggleButton(0, 1, "SL", NSColor::rgb255(166, 168, 171))),
      phaseInvertButton(ToggleButton(1, 1, "\u00F8", NSColor::rgb255(166, 168, 171))),
      highPassButton(ToggleButton(0, 2, "\u29A7", NSColor::rgb255(166, 168, 171))),
      insertButton(ToggleButton(1, 2, "IN", NSColor::rgb255(166, 168, 171))),
      opticalInFormatLabel(std::make_shared<NSText>(NSZeroRect)),
      opticalInFormatButton(std::make_shared<CustomMenuButton>(NSRect(8, 50, 58, 16), "S/PDIF",
                                                               NSColor::blackColor(), NSColor::whiteColor())),
      channel(_channel),
      channelIndex(_channelIndex) {
  const bool master = channel && channel->hardwareType == HardwareChannelType::isMaster;
  // The height comes from the first device in the list, not from this channel's own, so columns
  // built from the same list come out equally high.
  const auto first = channelblocks::FirstDevice();
  setFrameSize(NSSize(master ? ui::masterChannelStripWidth : ui::channelStripWidth,
                      first && first->micPreInstalled() ? ui::inputBlockHeightWithPre : ui::inputBlockHeight));
  setFrameOrigin(NSPoint(100, 100));
  setWantsLayer(true);
  descriptor = "channelInputBlock";

  // Settled here and not recomputed in this file. False implies that channel is not null, which is
  // why the methods below test this flag and then use channel directly.
  unitGone_ = !channel || !channelblocks::OwningDevice(channel.get());
  ws::WeakRef<ChannelInputBlock> weak(this);
  // Shared by the input-type menu and the optical format property; registerChanges makes its own
  // copy for the rest.
  auto resync = [weak] {
    if (ChannelInputBlock* block = weak.get()) block->hardwareSync();
  };

  // Input-type menu.
  if (!unitGone_) inputSelectButton->populate(channel->inputType(), resync);
  inputSelectButton->listeners.push_back(this);
  addSubview(inputSelectButton);
  addHelpRegion("InputAnalogLevel", *inputSelectButton);

  // Digital reference menu (filled by hardwareSync).
  digitalReferenceButton->listeners.push_back(this);
  addSubview(digitalReferenceButton);
  addHelpRegion("InputDigitalRef", *digitalReferenceButton);

  // Knob and its value field.
  gainKnob = std::make_shared<CustomSlider>(NSRect(80, 450, 56, 57), "calibrationDial", 57, this);
  // Must come before the frame is read below, because the value label is positioned from it.
  gainKnob->setFrameOrigin(NSPoint(9, 26));
  // Both Option actions have to be set before KnobValueLabel runs, since it copies them into the
  // label.
  gainKnob->optionClickAction = [weak] {
    if (ChannelInputBlock* block = weak.get()) block->resetTrim(false);
  };
  gainKnob->optionCommandClickAction = [weak] {
    if (ChannelInputBlock* block = weak.get()) block->resetTrim(true);
  };
  const NSRect knob = gainKnob->frame();
  label = channelblocks::KnobValueLabel(knob, *gainKnob, channelIndex);
  label->triggeredDoubleClick = false;
  registerAction("labelAction", [this](NSObject*) { labelAction(); });
  label->setTarget(this);
  label->setAction("labelAction");
  // Connects the label to the knob; hardwareSync afterwards hands the value text to the knob and
  // not to the label.
  gainKnob->setLabel(label.get());
  addSubview(gainKnob);
  addSubview(label);
  addHelpRegion("InputTrimGainControl", *gainKnob);

  // The six switches.
  struct Style {
    std::shared_ptr<CustomButton> button;
    const char* tooltip;
    const char* helpKey;
  };
  // All six share one style; the loop then adjusts the two whose caption is a symbol. The help key
  // must match the one hardwareSync later uses to hide the region.
  for (const Style& s : {Style{phantomPowerButton, "48V Phantom Power", "PhantomPowerButton"},
                         Style{phaseInvertButton, "Invert Polarity", "PolarityInvertButton"},
                         Style{softLimitButton, "Soft Limit", "SoftLimitButton"},
                         Style{groupButton, "Group", "GroupButton"},
                         Style{highPassButton, "High Pass Filter", "HighPassButton"},
                         Style{insertButton, "Select Insert", "EngageInsertButton"}}) {
    CustomButton& b = *s.button;
    b.listeners.push_back(this);
    b.setToolTip(s.tooltip);
    b.radius = 2;
    b.canToggle = true;
    b.font = HNFont9;
    b.textColor = NSColor::rgb255(166, 168, 171);
    b.textColorToggled = NSColor::rgb255(34, 31, 31);
    b.textOffsetY = 2;
    b.canHover = true;
    b.buttonColorHover = NSColor::rgb255(82, 82, 85);
    // The symbol captions need their own font and sit 4 points away from the text captions, at
    // offset -2 instead of 2.
    if (&b == phaseInvertButton.get()) {
      b.textOffsetY = -2;
      b.font = HNFont13;
    } else if (&b == highPassButton.get()) {
      b.font = HPFilterFont;
      b.textOffsetY = -2;
    }
    addSubview(s.button);
    addHelpRegion(s.helpKey, b);
  }

  // A starting state only: the hardwareSync at the end of the constructor decides again from the
  // values which of these controls are shown.
  if (!channel || channel->hardwareType != HardwareChannelType::isAnalog) {
    for (NSView* view : {static_cast<NSView*>(inputSelectButton.get()), static_cast<NSView*>(gainKnob.get()),
                         static_cast<NSView*>(phantomPowerButton.get()), static_cast<NSView*>(phaseInvertButton.get()),
                         static_cast<NSView*>(softLimitButton.get()), static_cast<NSView*>(groupButton.get()),
                         static_cast<NSView*>(label.get())})
      view->setHidden(true);
  }
  setNeedsDisplay(true);

  registerChanges();

  // Optical format caption and menu.
  UInt32 module = 0;
  // Stays 0 when the channel has no unit or reports no module, so the caption then names module 1.
  if (!unitGone_)
    if (auto index = channel->moduleIndex())
      if (auto value = index->value()) module = *value;
  opticalInFormatLabel->setVerticallyResizable(false);
  // The index counts from 0 and the caption from 1, so index 1 reads "IO Module 2". Widening
  // before the addition keeps the largest 32-bit index from wrapping to 0.
  opticalInFormatLabel->setString("IO Module " + std::to_string(static_cast<unsigned long long>(module) + 1) +
                                  " Optical Format");
  opticalInFormatLabel->setDrawsBackground(false);
  opticalInFormatLabel->setEditable(false);
  opticalInFormatLabel->setSelectable(false);
  opticalInFormatLabel->setTextColor(NSColor::rgb255(123, 123, 136));
  opticalInFormatLabel->setAlignment(NSTextAlignmentCenter);
  opticalInFormatLabel->setFont(HNFont9);
  // Placed relative to the menu: with the menu at y 50 the caption starts at 26.
  opticalInFormatLabel->setFrameOrigin(NSPoint(0, opticalInFormatButton->frame().origin.y - 24));
  opticalInFormatLabel->setFrameSize(NSSize(frame().size.width, 12));
  CustomMenuView* optical = opticalInFormatButton->menuView();
  // The order of the two entries is a contract: hardwareSync shows S/PDIF as index 0 and ADAT/SMUX
  // as 1, and menuChosen writes true for index 0. Adding or swapping entries means changing both.
  optical->clearMenuItems();
  optical->lines.clear();
  optical->flatIndex = 0;
  optical->addMenuItem("S/PDIF");
  optical->addMenuItem("ADAT/SMUX");
  optical->resizeMenu();
  addHelpRegion("OpticalFormatMenu", *opticalInFormatButton);
  // Decided once, at construction. The caption, the menu, its listener and the change closure are
  // attached only if the format has a value now.
  const auto format = unitGone_ ? nullptr : channel->opticalIsSPDIF();
  if (!format || !format->value()) {
    opticalInFormatButton->setHidden(true);
  } else {
    opticalInFormatButton->setHidden(false);
    addSubview(opticalInFormatLabel);
    addSubview(opticalInFormatButton);
    opticalInFormatButton->listeners.push_back(this);
    format->addChangeNotificationForName(kChannelInputBlockListenerKey, resync);
  }
  // Needs every control and help region in place, so it stays last.
  hardwareSync();
}

// Playback and master columns get no regions. The region copies the control's frame as it is now,
// so a control has to be in its final place before this call.
void ChannelInputBlock::addHelpRegion(const std::string& key, const NSView& control) {
  if (channel && (channel->hardwareType == HardwareChannelType::isPlayBack ||
                  channel->hardwareType == HardwareChannelType::isMaster))
    return;
  helpRegions.push_back({key, control.frame(), false});
}

// Each closure reads the whole block again, so it does not matter which property changed or in
// what order several changes arrive.
void ChannelInputBlock::registerChanges() {
  if (unitGone_) return;
  ws::WeakRef<ChannelInputBlock> weak(this);
  auto resync = [weak] {
    if (ChannelInputBlock* block = weak.get()) block->hardwareSync();
  };
  if (auto gain = channel->gain()) gain->addChangeNotificationForName(kChannelInputBlockListenerKey, resync);
  std::vector<PropertyChangeNotificationProtocol*> properties = {
      channel->digitalRefLevel().get(), channel->phantomPower().get(), channel->phaseInvert().get(),
      channel->softLimit().get(),       channel->group().get(),        channel->topLabel().get(),
      channel->highPassFilter().get(),  channel->insertEnable().get(), channel->trim().get()};
  // Properties a channel lacks are null in the list and are passed over.
  for (PropertyChangeNotificationProtocol* property : properties)
    if (property) property->addChangeNotificationForName(kChannelInputBlockListenerKey, resync);
  if (auto first = channelblocks::FirstDevice())
    if (auto focus = first->_controlFocus()) focus->addChangeNotificationForName(kChannelInputBlockListenerKey, resync);
}

// True once the gain has a known level. sliderChanged and labelAction ask this first, and only
// when it is false do they turn to trim.
bool ChannelInputBlock::gainMode() {
  if (unitGone_) return false;
  auto gain = channel->gain();
  auto level = gain ? gain->_Level() : nullptr;
  return level && level->value().has_value();
}

// Brings every control in line with the channel and can be repeated at will, since it writes
// nothing to the properties itself. The selections and switches are set with notifications held
// back.
void ChannelInputBlock::hardwareSync() {
  if (unitGone_) {
    // With no unit behind the column the controls go and only the offline overlay keeps its
    // visibility. The sole help region left is the one for the input level.
    for (const auto& view : subviews())
      if (view != offlineOverlay) view->setHidden(true);
    for (auto& region : helpRegions) region.isHidden = region.helpReferenceKey != "InputAnalogLevel";
    return;
  }
  bool knobShown = false;
  // Gain mode.
  auto gain = channel->gain();
  auto level = gain ? gain->_Level() : nullptr;
  if (level && level->value()) {
    const double L = *level->value();
    auto rangeWrapper = gain->_Range();
    const std::optional<AudioValueRange> range = rangeWrapper ? rangeWrapper->value() : std::nullopt;
    const double lo = range ? range->mMinimum : kGainRangeLow, hi = range ? range->mMaximum : kGainRangeHigh;
    // A range that reaches below zero gets the calibration dial, one starting at 0 the gain knob.
    // A level of 16 in 0 ... 64 puts the knob at 0.25.
    gainKnob->setSliderGraphic(lo < 0 ? "calibrationDial" : "input-gain-knob", 57);
    gainKnob->setUIValue(channelblocks::KnobPosition(L, lo, hi));
    gainKnob->setStringValue(std::to_string(static_cast<unsigned long long>(L)));
    knobShown = true;
  }
  // Trim mode.
  auto trim = channel->trim();
  const std::optional<Float64> T = trim ? trim->value() : std::nullopt;
  if (T) {
    const AudioValueRange own = trim->range();
    auto trimRange = channel->trimRange();
    const std::optional<AudioValueRange> range = trimRange ? trimRange->value() : std::nullopt;
    // A trim with no reported range is treated like one that goes below zero. That choice sets the
    // dial's picture and lets the field show one decimal; otherwise it shows whole numbers.
    const bool calibration = !range || range->mMinimum < 0;
    label->myNumberFormatter()->setMaximumFractionDigits(calibration ? 1 : 0);
    gainKnob->setSliderGraphic(calibration ? "calibrationDial" : "input-gain-knob", 57);
    // The position is taken from the trim's own range, while the range property above only picks
    // the look. With -12 ... 12, a trim of -3 gives position 0.375 and the text "-3.0".
    gainKnob->setUIValue(channelblocks::KnobPosition(*T, own.mMinimum, own.mMaximum));
    gainKnob->setStringValue(channelblocks::TenthsText(*T));
    knobShown = true;
  }
  // The knob and its field stay hidden unless at least one of the two modes found a value.
  gainKnob->setHidden(!knobShown);
  label->setHidden(!knobShown);

  // Switches.
  SetToggle(*phantomPowerButton, ValueOf(channel->phantomPower()));
  SetToggle(*phaseInvertButton, ValueOf(channel->phaseInvert()));
  SetToggle(*softLimitButton, channel->softLimitEnable());
  SetToggle(*groupButton, ValueOf(channel->group()));
  SetToggle(*highPassButton, ValueOf(channel->highPassFilter()));
  SetToggle(*insertButton, ValueOf(channel->insertEnable()));

  // Menus.
  auto inputType = channel->inputType();
  ShowSelection(*inputSelectButton, inputType ? inputType->selectedIndex() : std::nullopt);
  auto reference = channel->digitalRefLevel();
  // The entries are filled in again on every sync, and before the selection is set, so that the
  // index refers to the current list.
  if (reference) digitalReferenceButton->populate(*reference);
  ShowSelection(*digitalReferenceButton, reference ? reference->selectedIndex() : std::nullopt);
  if (auto format = channel->opticalIsSPDIF())
    if (auto value = format->value()) {
      CustomMenuView* view = opticalInFormatButton->menuView();
      view->preventNotification = true;
      // True means S/PDIF, the first entry added by the constructor.
      view->setSelectedIndex(*value ? 0 : 1);
      view->preventNotification = false;
      opticalInFormatButton->setNeedsDisplay(true);
    }

  // Focus ring on the knob.
  bool focused = false;
  // A channel without a focus number never gets the ring, and neither does one whose device is
  // gone or reports no focus.
  if (channel->focusNumber) {
    if (auto device = channelblocks::OwningDevice(channel.get())) {
      const std::optional<std::int64_t> focus = device->controlFocus();
      focused = focus && *focus == *channel->focusNumber;
    }
  }
  // Redraws only when the ring appears or goes, as this runs on every change of any watched
  // property.
  if (focused != gainKnob->selected) {
    gainKnob->selected = focused;
    gainKnob->setNeedsDisplay(true);
  }

  // Help regions follow their controls.
  setHelpRegionHidden("InputDigitalRef", digitalReferenceButton->isHidden());
  setHelpRegionHidden("InputTrimGainControl", gainKnob->isHidden());
  setHelpRegionHidden("PhantomPowerButton", phantomPowerButton->isHidden());
  setHelpRegionHidden("GroupButton", groupButton->isHidden());
  setHelpRegionHidden("SoftLimitButton", softLimitButton->isHidden());
  setHelpRegionHidden("PolarityInvertButton", phaseInvertButton->isHidden());
  setHelpRegionHidden("EngageInsertButton", insertButton->isHidden());
  setHelpRegionHidden("HighPassButton", highPassButton->isHidden());
  setHelpRegionHidden("OpticalFormatMenu", opticalInFormatButton->isHidden());
}

void ChannelInputBlock::drawRect(const NSRect& dirtyRect) {
  NSColor::rgb255(37, 37, 40).setFill();
  NSRectFill(dirtyRect);
  // A black field exactly under the input-type menu's frame. It is painted for analog channels
  // even while the menu itself is hidden, so the two rectangles have to change together.
  if (channel && channel->hardwareType == HardwareChannelType::isAnalog) {
    NSColor::blackColor().setFill();
    NSRectFill(NSRect(8, 5, 58, 16));
  }
}

// --- What the user does ---

void ChannelInputBlock::buttonClicked(CustomButton* sender) {
  // After this test channel may be used without a further check, here and in menuChosen.
  if (!sender || unitGone_) return;
  // The button already carries the state the user wants, so it is written as it is and not
  // inverted.
  const bool on = sender->toggleState;
  if (sender == phantomPowerButton.get()) {
    if (auto p = channel->phantomPower()) p->setValue(on);
  } else if (sender == phaseInvertButton.get()) {
    if (auto p = channel->phaseInvert()) p->setValue(on);
  } else if (sender == softLimitButton.get()) {
    channel->setSoftLimitEnable(on);
  } else if (sender == groupButton.get()) {
    auto group = channel->group();
    // Unlike most of the other switches, this one writes only if the group value is known.
    if (group && group->value()) group->setValue(on);
  } else if (sender == highPassButton.get()) {
    if (auto p = channel->highPassFilter()) p->setValue(on);
  } else if (sender == insertButton.get()) {
    if (auto p = channel->insertEnable()) p->setValue(on);
  } else {
    // What is not a switch should be one of the three menus. A sender that matches none of them is
    // passed on as null, which menuChosen ignores.
    menuChosen(static_cast<CustomMenuButton*>(sender) == inputSelectButton.get() ||
                       static_cast<CustomMenuButton*>(sender) == digitalReferenceButton.get() ||
                       static_cast<CustomMenuButton*>(sender) == opticalInFormatButton.get()
                   ? static_cast<CustomMenuButton*>(sender)
                   : nullptr);
  }
}

void ChannelInputBlock::menuChosen(CustomMenuButton* button) {
  if (!button) return;
  CustomMenuView* view = button->menuView();
  const auto device = channelblocks::OwningDevice(channel.get());
  if (button == opticalInFormatButton.get()) {
    // Index 0 is S/PDIF, so it is written as true; the Command variant below does not apply to
    // this menu.
    if (auto format = channel->opticalIsSPDIF()) format->setValue(view->selectedIndex() == 0);
    return;
  }
  const bool input = button == inputSelectButton.get();
  auto wrapper = input ? channel->inputType() : channel->digitalRefLevel();
  if (!wrapper) return;
  // Shortens only the text shown on a linked pair; what is written below is the selected index,
  // which this does not change.
  if (input && view->selectedText == "Instrument") {
    auto stereo = channel->stereo();
    if (stereo && stereo->value().value_or(false)) {
      view->selectedText = "Inst.";
      button->setNeedsDisplay(true);
    }
  }
  // Written before currentID is read, so that the ID passed to the whole device is that of the new
  // choice.
  wrapper->setSelectedIndex(static_cast<int>(view->selectedIndex()));
  // Without Command, or without a device to spread it to, the choice stays with this channel.
  if (!channelblocks::CommandHeld(*button) || !device) return;
  const std::optional<UInt32> chosen = wrapper->currentID();
  if (!chosen) return;
  if (input)
    device->setAllInAnalogReferences(*chosen);
  else
    device->setAllInDigitalReferences(*chosen);
}

void ChannelInputBlock::sliderChanged(CustomSlider* sender) {
  if (sender != gainKnob.get() || unitGone_) return;
  // The knob's position, to be turned into a value by whichever property is in charge.
  const double v = sender->value;
  if (gainMode()) {
    auto gain = channel->gain();
    auto rangeWrapper = gain->_Range();
    const std::optional<AudioValueRange> range = rangeWrapper ? rangeWrapper->value() : std::nullopt;
    const double lo = range ? range->mMinimum : kGainRangeLow, hi = range ? range->mMaximum : kGainRangeHigh;
    // The inverse of KnobPosition with the same bounds: position 0.5 in 0 ... 64 writes 32. Trim,
    // by contrast, takes the position as it is and does the scaling itself.
    gain->setValue(v * (hi - lo) + lo);
  } else if (auto trim = channel->trim(); trim && trim->value()) {
    trim->setNormalizedValue(v);
  }
}

void ChannelInputBlock::labelAction() {
  const std::optional<double> number = label->myNumberFormatter()->numberFromString(label->stringValue());
  // Text that is no number, and the number -999, change nothing; the editing still ends below.
  if (number && *number != -999 && !unitGone_) {
    if (gainMode()) {
      // A typed number is taken as the value itself, not as a position, and is handed on without
      // being limited to the range here.
      channel->gain()->setValue(*number);
    } else if (auto trim = channel->trim(); trim && trim->value()) {
      trim->setValue(*number);
    }
  }
  // Runs on every path, so that a rejected entry does not leave the field open or holding the
  // keys.
  channelblocks::EndEditing(*label, *this);
}

// Resets trim only: without a known trim value it does nothing, even for all inputs. If the device
// cannot be found, the reset for all inputs falls back to this channel's trim.
void ChannelInputBlock::resetTrim(bool everyInput) {
  if (unitGone_) return;
  auto trim = channel->trim();
  if (!trim || !trim->value()) return;
  if (!everyInput) {
    trim->setValue(0.0);
    return;
  }
  if (auto device = channelblocks::OwningDevice(channel.get()))
    device->defaultAllInputTrims();
  else
    trim->setValue(0.0);
}
