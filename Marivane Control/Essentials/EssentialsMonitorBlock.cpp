/*
 * Ties one monitor output to a knob, a source menu, three toggles and a stereo meter. User actions
 * enter through buttonClicked and sliderChanged, which write to the monitor. Property changes
 * enter through the callbacks registered in the constructor, and these run hardwareSync, which
 * reads the cached values back into the controls. levelRange and activeSource serve both
 * directions, so reading and writing use the same scale and the same source. A block without a
 * monitor is still built, but its handlers and hardwareSync return at once.
 */
#include "EssentialsMonitorBlock.h"

#include <cmath>
#include <cstdint>

#include "AudioDevice.h"
#include "MonitorControl.h"
#include "ShellServices.h"
#include "UIConstants.h"

namespace {
constexpr int kEssentialsMonitorBlockKnobFrame = 57;

// The title of a monitor: a headphone output of a unit in a system of
// several units carries its unit's letter ("A HP", "B HP", "C HP").
std::string TitleOf(const MonitorControl& monitor) {
  if (monitor.type != MonitorControlType::Headphones) return monitor.name();
  // The letter needs an owner that is an AudioSubDevice in a multi-unit system with an index of 0
  // or more; otherwise the plain name is used. Index 1 turns "HP" into "B HP".
  auto unit = std::dynamic_pointer_cast<AudioSubDevice>(monitor._owner.lock());
  if (!unit || !unit->isMultiUnitSystem()) return monitor.name();
  const std::optional<int> index = unit->subDeviceIndex();
  if (!index || *index < 0) return monitor.name();
  return ui::UnitLetter(*index) + " " + monitor.name();
}

// Nonzero counts as true. A missing property or value stays empty instead of becoming false, so
// check hides the toggle rather than showing it as off.
std::optional<bool> Flag(const std::shared_ptr<CoreAudioValueProperty<UInt32>>& wrapper) {
  if (!wrapper) return std::nullopt;
  const std::optional<UInt32> value = wrapper->value();
  if (!value) return std::nullopt;
  return *value != 0;
}
}  // namespace

EssentialsMonitorBlock::EssentialsMonitorBlock(std::shared_ptr<MonitorControl> _monitor, int index)
    : monitor(std::move(_monitor)), channelIndex(index) {
  descriptor = "essentialsMonitorBlock";
  const int s = smallButtonSize;
  inputSelectButton = std::make_shared<CustomMenuButton>(NSRect(2, 23, 70, 16), "Setting", NSColor::blackColor(),
                                                         NSColor::colorWithCalibratedRed(1, 1, 1, 1));
  // With a side of 10 and a gap of 4, the three toggles start at x = 18, 32 and 46.
  muteButton = essentials::SmallToggle(NSPoint(18, 109), NSColor::rgb255(0, 206, 195), "Mute");
  dimButton = essentials::SmallToggle(NSPoint(18 + s + 4, 109), NSColor::rgb255(255, 130, 46), "Dim");
  sumButton = essentials::SmallToggle(NSPoint((s + 4) * 2 + 18, 109), NSColor::rgb255(166, 168, 171), "Sum To Mono");
  setFrameSize(NSSize(ui::eBlockWidth, ui::eBlockHeight));

  const NSRect popup = inputSelectButton->frame();
  channelLabel = essentials::TitleField(NSRect(popup.origin.x, -2, popup.size.width, 16),
                                        monitor ? TitleOf(*monitor) : "", false);
  addSubview(channelLabel);

  const bool headphones = monitor && monitor->type == MonitorControlType::Headphones;
  micImage = NSImage::imageNamed(headphones ? "output-icon-headphones" : "output-icon-speaker");

  meter = std::make_shared<Meter>(MeterType::stereo);
  meter->setFrameOrigin(NSPoint(76, 49));
  addSubview(meter);

  // The callbacks keep only a weak reference, so they neither keep the block alive nor touch it
  // once it is gone.
  ws::WeakRef<EssentialsMonitorBlock> weakSelf(this);
  auto sync = [weakSelf] {
    if (EssentialsMonitorBlock* block = weakSelf.get()) block->hardwareSync();
  };
  if (monitor) {
    auto source = monitor->source();
    // The callback asks the monitor for its source again instead of reusing the one captured here,
    // then syncs so that the selection matches the refilled menu.
    inputSelectButton->populate(source, [weakSelf] {
      EssentialsMonitorBlock* block = weakSelf.get();
      if (!block || !block->monitor) return;
      block->inputSelectButton->populate(block->monitor->source());
      block->hardwareSync();
    });
  }
  inputSelectButton->customMenuWindow()->menuView->enableSelectedTextFormatting = true;
  inputSelectButton->menuView()->setFrameSize(NSSize(88, inputSelectButton->frame().size.height));
  inputSelectButton->listeners.emplace_back(this);
  addSubview(inputSelectButton);

  gainKnob = std::make_shared<CustomSlider>(NSRect(9, 44, 56, kEssentialsMonitorBlockKnobFrame), "input-gain-knob", kEssentialsMonitorBlockKnobFrame, this);
  gainKnob->setFrameOrigin(NSPoint(9, 44));
  addSubview(gainKnob);

  for (CustomButton* button : {muteButton.get(), dimButton.get(), sumButton.get()}) {
    button->listeners.emplace_back(this);
    addSubview(retainObject(button));
  }

  if (monitor) {
    monitor->addChangeNotificationForLevel(kEssentialsListenerKey, sync);
    monitor->addChangeNotificationMute(kEssentialsListenerKey, sync);
    monitor->addChangeNotificationDim(kEssentialsListenerKey, sync);
    monitor->addChangeNotificationSumToMono(kEssentialsListenerKey, sync);
  }
  if (auto first = essentials::FirstDevice())
    if (auto focus = first->_controlFocus()) focus->addChangeNotificationForName(kEssentialsListenerKey, sync);
  // Only a monitor with an alternative source has this switch. When it flips, activeSource
  // changes, so the menu's selection must be read again.
  if (auto main = std::dynamic_pointer_cast<MonitorControlWithAltSource>(monitor))
    if (auto useAlt = main->useAltSource()) useAlt->addChangeNotificationForName(kEssentialsListenerKey, sync);

  // The region keys are fixed here, from the monitor type and the title. hardwareSync rebuilds the
  // same prefix to hide or show them, so the two rules must change together.
  defineHelpRegions(monitor ? monitor->type : MonitorControlType::Main,
                    channelLabel->stringValue() == "A HP" ? 0 : 1);
  // Must come last: it dereferences the label, the knob, the menu and the toggles, and it hides
  // help regions that have to be defined first.
  hardwareSync();
}

void EssentialsMonitorBlock::defineHelpRegions(MonitorControlType type, int monitorIndex) {
  const std::string prefix =
      type == MonitorControlType::Main ? "Main" : (monitorIndex == 0 ? "HP(A)" : "HP(B)");
  addHelpRegion(prefix + "SourceDropdown", *inputSelectButton);
  addHelpRegion(prefix + "OutputLevel", *gainKnob);
  addHelpRegion(prefix + "MuteButton", *muteButton);
  addHelpRegion(prefix + "DimButton", *dimButton);
  addHelpRegion(prefix + "SumToMonoButton", *sumButton);
}

std::pair<double, double> EssentialsMonitorBlock::levelRange() {
  auto wrapper = monitor ? monitor->_Range() : nullptr;
  const std::optional<AudioValueRange> range = wrapper ? wrapper->value() : std::nullopt;
  // Without a reported range the knob works over -64 to 0.
  if (!range) return {-64, 0};
  return {range->mMinimum, range->mMaximum};
}

// Picks the source that the menu stands for at this moment. hardwareSync reads its selected index
// and buttonClicked writes it, so a choice goes to the source being shown.
std::shared_ptr<CoreAudioNestedProperty> EssentialsMonitorBlock::activeSource() {
  if (!monitor) return nullptr;
  if (auto main = std::dynamic_pointer_cast<MonitorControlWithAltSource>(monitor)) {
    auto useAlt = main->useAltSource();
    const std::optional<bool> alt = useAlt ? useAlt->value() : std::nullopt;
    // With the switch state unknown neither source is guessed; the null result makes hardwareSync
    // hide the menu and buttonClicked write nothing.
    if (!alt) return nullptr;
    return *alt ? main->altSource() : main->source();
  }
  return monitor->source();
}

void EssentialsMonitorBlock::hardwareSync() {
  if (!monitor) return;
  // 1. Mute, dim and sum to mono.
  check(Flag(monitor->_Mute()), *muteButton);
  check(Flag(monitor->_Dim()), *dimButton);
  check(Flag(monitor->_Sum()), *sumButton);

  // 2. The level.
  const bool main = monitor->type == MonitorControlType::Main;
  auto levelWrapper = monitor->_Level();
  const std::optional<UInt32> level = levelWrapper ? levelWrapper->value() : std::nullopt;
  // Without a level there is nothing to turn, so the knob is hidden. A main monitor also swaps its
  // icon, and gets the speaker back below when a level returns; headphones keep theirs.
  if (!level) {
    gainKnob->setHidden(true);
    if (main) micImage = NSImage::imageNamed("altSectionLineIcon");
  } else {
    // The level is stored as a positive attenuation, so its sign is reversed for the knob and the
    // text. Over -64 to 0, a level of 16 gives 1 - 16 / 64 = 0.75 and the text "-16"; a level of 0
    // gives 1.
    const auto [minimum, maximum] = levelRange();
    const double L = static_cast<double>(*level);
    // A range whose maximum is not above its minimum puts the knob at 0.
    gainKnob->setUIValue(maximum > minimum ? 1 - (L + maximum) / (maximum - minimum) : 0);
    // Signed 64-bit, so a large attenuation never wraps positive.
    gainKnob->setStringValue(std::to_string(-static_cast<std::int64_t>(*level)));
    gainKnob->setHidden(false);
    if (main) micImage = NSImage::imageNamed("output-icon-speaker");
  }
  setHelpRegionHidden(std::string(main ? "Main" : (channelLabel->stringValue() == "A HP" ? "HP(A)" : "HP(B)")) +
                          "OutputLevel",
                      gainKnob->isHidden());

  // 3. The highlight of the hardware knob's focus.
  bool focused = false;
  // The knob counts as focused only if the monitor has a focus number, its owner is an AudioDevice
  // and that device reports the same number. If a link is missing, the highlight goes off.
  if (monitor->focusNumber)
    if (auto owner = std::dynamic_pointer_cast<AudioDevice>(monitor->_owner.lock()))
      if (auto focus = owner->controlFocus()) focused = *focus == *monitor->focusNumber;
  // Redraws the knob only when the highlight really changes, as this method runs for each reported
  // change.
  if (focused != gainKnob->selected) {
    gainKnob->selected = focused;
    gainKnob->setNeedsDisplay(true);
  }

  // 4. The source.
  auto source = activeSource();
  const std::optional<int> selected = source ? source->selectedIndex() : std::nullopt;
  if (!selected) {
    inputSelectButton->setHidden(true);
  } else {
    // Selects the entry silently, so that a sync does not come back through buttonClicked as a new
    // choice.
    inputSelectButton->menuView()->setWithoutNotificationNested(*selected);
    inputSelectButton->setHidden(false);
  }

  // A hidden control hides its help region too.
  const std::string prefix = main ? "Main" : (channelLabel->stringValue() == "A HP" ? "HP(A)" : "HP(B)");
  // These keys must equal those built in defineHelpRegions, and this step must follow the ones
  // above, since it copies the hidden state they have just set.
  setHelpRegionHidden(prefix + "SourceDropdown", inputSelectButton->isHidden());
  setHelpRegionHidden(prefix + "MuteButton", muteButton->isHidden());
  setHelpRegionHidden(prefix + "DimButton", dimButton->isHidden());
  setHelpRegionHidden(prefix + "SumToMonoButton", sumButton->isHidden());

  setNeedsDisplay(true);
}

void EssentialsMonitorBlock::buttonClicked(CustomButton* sender) {
  if (!monitor || !sender) return;
  // A toggle's state is taken as already switched when the click is reported, so it is written as
  // it stands. Muting one monitor can alter the overall state, hence the refresh of the Mute All
  // button.
  if (sender == muteButton.get()) {
    monitor->setMute(sender->toggleState);
    if (ShellServices* shell = controls::Shell()) shell->updateMuteAllButton();
  } else if (sender == dimButton.get()) {
    monitor->setDim(sender->toggleState);
  } else if (sender == sumButton.get()) {
    monitor->setSumToMono(sender->toggleState);
  } else if (sender == inputSelectButton.get()) {
    // The menu reports its choice as a click too; flatIndex becomes the selected index of the
    // active source.
    if (auto source = activeSource())
      source->setSelectedIndex(static_cast<int>(inputSelectButton->menuView()->flatIndex));
  }
}

void EssentialsMonitorBlock::sliderChanged(CustomSlider* sender) {
  // The knob exists from construction on, so a null sender fails this comparison as well and is
  // not dereferenced.
  if (!monitor || sender != gainKnob.get()) return;
  const auto [minimum, maximum] = levelRange();
  const double p = sender->value;
  // Reverses the formula in hardwareSync, but passes a signed level: over -64 to 0, a knob at 0.75
  // gives -(64 * 0.25 - 0) = -16, and a knob at 0 gives -64.
  monitor->setValue(-((maximum - minimum) * (1 - p) - maximum));
}

void EssentialsMonitorBlock::drawRect(const NSRect& dirtyRect) {
  drawBlockBackground(dirtyRect);
  // imageNamed may find no image; the background is then drawn alone.
  if (!micImage) return;
  const bool headphones = monitor && monitor->type == MonitorControlType::Headphones;
  const NSSize s = micImage->size();
  micImage->drawInRect(NSRect(headphones ? 75 : 76, 22, std::floor(s.width), std::floor(s.height)), NSZeroRect,
                       NSCompositingOperationSourceOver, 1.0, true);
}
