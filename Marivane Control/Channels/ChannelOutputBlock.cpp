/*
 * Carries three values of an output channel, the analog level, the digital reference and the trim,
 * between the channel's property wrappers and the controls. The constructor hands the wrappers one
 * callback that runs hardwareSync, which reads the values again and shows or hides the controls to
 * match. In the other direction, buttonClicked, sliderChanged, labelAction and resetTrim write to
 * the wrappers and leave the display to that callback. The owning device is looked up anew when
 * needed, since it can go away while the block exists.
 */
#include "ChannelOutputBlock.h"

#include "AudioDevice.h"
#include "ChannelBlockView.h"
#include "UIConstants.h"

namespace {
constexpr char kChannelOutputBlockListenerKey[] = "PravenaControl";

// A null wrapper and a wrapper without a selection both hide the button. The flag is raised only
// around the selection change, so that showing the unit's value is not taken for a user's choice
// and written back through buttonClicked.
void ChannelOutputBlockShowSelection(CustomMenuButton& button, const std::shared_ptr<CoreAudioTripletProperty>& wrapper) {
  const std::optional<int> index = wrapper ? wrapper->selectedIndex() : std::nullopt;
  if (!index) {
    button.setHidden(true);
    return;
  }
  CustomMenuView* view = button.menuView();
  view->preventNotification = true;
  view->setSelectedIndex(*index);
  view->preventNotification = false;
  button.setNeedsDisplay(true);
  button.setHidden(false);
}
}  // namespace

ChannelOutputBlock::ChannelOutputBlock(const std::shared_ptr<AudioOutputChannel>& _channel, int _channelIndex)
    : CustomNSView(NSZeroRect),
      outputTypeButton(std::make_shared<CustomMenuButton>(NSRect(8, 5, 58, 16), "Setting", NSColor::blackColor(),
                                                          NSColor::whiteColor())),
      digitalReferenceButton(std::make_shared<CustomMenuButton>(
          NSRect(8, ui::inputBlockButtonTopMargin, 58, 16), "Setting", NSColor::blackColor(), NSColor::whiteColor())),
      channel(_channel),
      channelIndex(_channelIndex) {
  const bool master = channel && channel->hardwareType == HardwareChannelType::isMaster;
  setFrameSize(NSSize(master ? ui::masterChannelStripWidth : ui::channelStripWidth, ui::outputBlockHeight));
  setFrameOrigin(NSPoint(100, 100));
  setWantsLayer(true);
  descriptor = "channelOutputBlock";

  // The callbacks can be called after the block is destroyed, so they hold a weak reference and do
  // nothing once it is empty.
  ws::WeakRef<ChannelOutputBlock> weak(this);
  auto resync = [weak] {
    if (ChannelOutputBlock* block = weak.get()) block->hardwareSync();
  };
  // Without an owning device the menus stay unpopulated and no trim callback is registered, but
  // the controls are still created, because hardwareSync uses them without null checks.
  const bool alive = channel && channelblocks::OwningDevice(channel.get());

  if (alive) outputTypeButton->populate(channel->outputType(), resync);
  outputTypeButton->listeners.push_back(this);
  if (helpRegionsWanted()) helpRegions.push_back({"OutputAnalogLevel", outputTypeButton->frame(), false});
  addSubview(outputTypeButton);

  if (alive) digitalReferenceButton->populate(channel->digitalRefLevel(), resync);
  digitalReferenceButton->listeners.push_back(this);
  if (helpRegionsWanted()) helpRegions.push_back({"OutputDigitalRef", digitalReferenceButton->frame(), false});
  addSubview(digitalReferenceButton);

  gainKnob = std::make_shared<CustomSlider>(NSRect(80, 450, 56, 57), "calibrationDial", 57, this);
  // The origin must be final before the frame is read below: the value field and the help region
  // are both placed from it. The knob ends up at (9, 26), not at the (80, 450) it was created
  // with.
  gainKnob->setFrameOrigin(NSPoint(9, 26));
  gainKnob->optionClickAction = [weak] {
    if (ChannelOutputBlock* block = weak.get()) block->resetTrim(false);
  };
  gainKnob->optionCommandClickAction = [weak] {
    if (ChannelOutputBlock* block = weak.get()) block->resetTrim(true);
  };
  addSubview(gainKnob);

  const NSRect knob = gainKnob->frame();
  label = channelblocks::KnobValueLabel(knob, *gainKnob, channelIndex);
  registerAction("labelAction", [this](NSObject*) { labelAction(); });
  label->setTarget(this);
  label->setAction("labelAction");
  gainKnob->setLabel(label.get());
  addSubview(label);

  // The two menus received their callback through populate; the trim has no menu and needs its own
  // registration.
  if (alive)
    if (auto trim = channel->trim()) trim->addChangeNotificationForName(kChannelOutputBlockListenerKey, resync);
  if (helpRegionsWanted()) helpRegions.push_back({"OutputTrimControl", gainKnob->frame(), false});
  hardwareSync();
}

// A block without a channel also gets help regions; only playback and master channels go without.
bool ChannelOutputBlock::helpRegionsWanted() const {
  return !channel || (channel->hardwareType != HardwareChannelType::isPlayBack &&
                      channel->hardwareType != HardwareChannelType::isMaster);
}

// With the device gone, trim and both menu wrappers are passed on as null, so the knob, its field
// and both menus end up hidden. The knob and text keep their last values while hidden, as they are
// set only when a trim value exists.
void ChannelOutputBlock::hardwareSync() {
  const bool alive = channel && channelblocks::OwningDevice(channel.get());
  auto trim = alive ? channel->trim() : nullptr;
  const std::optional<Float64> v = trim ? trim->value() : std::nullopt;
  if (v) {
    const AudioValueRange range = trim->range();
    gainKnob->setUIValue(channelblocks::KnobPosition(*v, range.mMinimum, range.mMaximum));
    gainKnob->setStringValue(channelblocks::TenthsText(*v));
  }
  gainKnob->setHidden(!v);
  label->setHidden(!v);
  ChannelOutputBlockShowSelection(*digitalReferenceButton, alive ? channel->digitalRefLevel() : nullptr);
  ChannelOutputBlockShowSelection(*outputTypeButton, alive ? channel->outputType() : nullptr);
}

void ChannelOutputBlock::drawRect(const NSRect& dirtyRect) {
  NSColor::rgb255(26, 26, 29).setFill();
  NSRectFill(dirtyRect);
}

// The choice is written to this channel first. With Command held, the ID now current in the
// wrapper is then sent to the whole device, whose setters take that ID and not the menu index. If
// the device or the ID is missing, only this channel has been written.
void ChannelOutputBlock::buttonClicked(CustomButton* sender) {
  const bool analog = sender == outputTypeButton.get();
  if (!channel || (!analog && sender != digitalReferenceButton.get())) return;
  auto* button = static_cast<CustomMenuButton*>(sender);
  auto wrapper = analog ? channel->outputType() : channel->digitalRefLevel();
  if (!wrapper) return;
  wrapper->setSelectedIndex(static_cast<int>(button->menuView()->selectedIndex()));
  if (!channelblocks::CommandHeld(*button)) return;
  const auto device = channelblocks::OwningDevice(channel.get());
  const std::optional<UInt32> chosen = wrapper->currentID();
  if (!device || !chosen) return;
  if (analog)
    device->setAllOutAnalogReferences(*chosen);
  else
    device->setAllOutDigitalReferences(*chosen);
}

void ChannelOutputBlock::sliderChanged(CustomSlider* sender) {
  if (sender != gainKnob.get() || !channel) return;
  auto trim = channel->trim();
  // The knob's value goes out as a normalized position, not as a trim value. A trim without a
  // value is left alone, matching hardwareSync, which hides the knob in that state.
  if (trim && trim->value()) trim->setNormalizedValue(sender->value);
}

// Text that does not parse, and the number -999, write nothing. Editing ends in either case, also
// when the channel or its trim is missing.
void ChannelOutputBlock::labelAction() {
  const std::optional<double> number = label->myNumberFormatter()->numberFromString(label->stringValue());
  if (number && *number != -999 && channel)
    if (auto trim = channel->trim()) trim->setValue(*number);
  channelblocks::EndEditing(*label, *this);
}

// The device is looked up only for a reset of every output. If that lookup fails, the reset falls
// back to this channel's trim, which is set to 0.0. A channel whose own trim has no value stops
// both kinds of reset.
void ChannelOutputBlock::resetTrim(bool everyOutput) {
  if (!channel) return;
  auto trim = channel->trim();
  if (!trim || !trim->value()) return;
  const auto device = everyOutput ? channelblocks::OwningDevice(channel.get()) : nullptr;
  if (device)
    device->defaultAllOutputTrims();
  else
    trim->setValue(0.0);
}
