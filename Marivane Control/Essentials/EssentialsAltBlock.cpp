/*
 * Shows the speaker-set mask as three toggle buttons and turns clicks on them into new masks. The
 * device properties hold the state: a change in them calls hardwareSync, which sets the buttons
 * first and their visibility second, while a click writes the mask and then reads it back into the
 * buttons. The main output mode decides how much is visible, and the buttons follow the mask only
 * in modes 2 and 3.
 */
#include "EssentialsAltBlock.h"

#include "AudioDevice.h"
#include "ShellServices.h"
#include "SpeakerSetRule.h"
#include "UIConstants.h"

namespace {
// The number n picks the pair of pictures, for example "spSetON2" and "spSet2". The y position
// comes from the caller, since the three buttons share one column.
std::shared_ptr<CustomImageButton> SpeakerSetButton(CGFloat y, int n) {
  auto button = std::make_shared<CustomImageButton>(
      NSRect(AltDimensions::rightMargin, y, AltDimensions::buttonWidth, AltDimensions::buttonHeight),
      NSColor::rgb255(62, 62, 66), "spSetON" + std::to_string(n), "spSet" + std::to_string(n));
  button->radius = 2;
  button->canToggle = true;
  button->canHover = true;
  button->font = HNFont9;
  button->textColor = NSColor::rgb255(166, 168, 171);
  button->textColorToggled = NSColor::rgb255(34, 31, 31);
  button->textOffsetY = 2;
  button->buttonColorHover = NSColor::rgb255(82, 82, 85);
  button->buttonColorOn = NSColor::rgb255(166, 168, 171);
  return button;
}

// A missing property and a property without a current value both come out as nullopt, so callers
// need a single test.
std::optional<UInt32> ModeOf(const std::shared_ptr<CoreAudioTripletProperty>& mode) {
  return mode ? mode->currentID() : std::nullopt;
}
}  // namespace

EssentialsAltBlock::EssentialsAltBlock(std::shared_ptr<CoreAudioSpeakerSetProperty> speakerSet,
                                       std::shared_ptr<CoreAudioTripletProperty> withMainOutMode)
    : mainButton(SpeakerSetButton(AltDimensions::topMargin, 1)),
      alt1Button(SpeakerSetButton(AltDimensions::topMargin + AltDimensions::buttonHeight + AltDimensions::buttonMargin, 2)),
      alt2Button(SpeakerSetButton((AltDimensions::buttonHeight + AltDimensions::buttonMargin) * 2 + AltDimensions::topMargin, 3)),
      speakerSetMask(std::move(speakerSet)),
      mainOutMode(std::move(withMainOutMode)) {
  descriptor = "essentialsAltBlock";
  setFrameSize(NSSize(ui::eBlockWidth, ui::eBlockHeight));
  channelLabel = essentials::TitleField(NSRect(0, -2, frame().size.width, 16), "Speaker Sets", false);
  addSubview(channelLabel);
  for (CustomImageButton* button : {mainButton.get(), alt1Button.get(), alt2Button.get()}) {
    button->listeners.emplace_back(this);
    addSubview(retainObject(button));
  }
  hardwareSync();

  // The properties can outlive this block, so the callback holds it weakly and does nothing once
  // it is gone.
  ws::WeakRef<EssentialsAltBlock> weakSelf(this);
  auto sync = [weakSelf] {
    if (EssentialsAltBlock* block = weakSelf.get()) block->hardwareSync();
  };
  if (speakerSetMask) speakerSetMask->addChangeNotificationForName(kEssentialsListenerKey, sync);
  if (mainOutMode) mainOutMode->addChangeNotificationForName(kEssentialsListenerKey, sync);
  const auto devices = essentials::Devices();
  // The speaker set and aux source of each device trigger a sync, but the output mode only for the
  // first device.
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto& device = devices[i];
    if (!device) continue;
    if (auto set = device->speakerSet()) set->addChangeNotificationForName(kEssentialsListenerKey, sync);
    if (auto aux = device->auxOutSource()) aux->addChangeNotificationForName(kEssentialsListenerKey, sync);
    if (i == 0)
      if (auto mode = device->mainOutMode()) mode->addChangeNotificationForName(kEssentialsListenerKey, sync);
  }
}

void EssentialsAltBlock::hardwareSync() {
  updateSpeakerSetButtons();
  updateMainOutMode();
  setNeedsDisplay(true);
}

void EssentialsAltBlock::updateMainOutMode() {
  const std::optional<UInt32> mode = ModeOf(mainOutMode);
  // While the mode is unknown, the visibility stays as it was. Mode 2 shows two buttons, mode 3
  // shows three, and another mode hides the whole block.
  if (mode) {
    const bool shown = *mode == 2 || *mode == 3;
    mainButton->setHidden(!shown);
    alt1Button->setHidden(!shown);
    alt2Button->setHidden(*mode != 3);
    setHidden(!shown);
  }
  if (NSView* parent = superview()) parent->layout();
}

void EssentialsAltBlock::updateSpeakerSetButtons() {
  const std::optional<UInt32> mode = ModeOf(mainOutMode);
  if (!mode || (*mode != 2 && *mode != 3)) return;
  const std::optional<SpeakerSet> set = speakerSetMask ? speakerSetMask->value() : std::nullopt;
  if (!set) return;
  const UInt32 mask = RawValue(*set);
  if (mask < 1 || mask > 7) return;
  // Each button stands for one bit, so a mask of 5 (1 + 4) lights the main and alt 2 buttons and
  // leaves alt 1 off.
  const std::pair<CustomButton*, UInt32> bits[] = {{mainButton.get(), 1}, {alt1Button.get(), 2}, {alt2Button.get(), 4}};
  for (const auto& [button, bit] : bits) {
    // Listeners are held off while the state is set, so showing the mask is not taken for a click
    // and written back.
    button->preventNotification = true;
    button->toggleState = (mask & bit) != 0;
    button->setNeedsDisplay(true);
    button->preventNotification = false;
  }
}

void EssentialsAltBlock::buttonClicked(CustomButton* sender) {
  UInt32 bit = 0;
  if (sender == mainButton.get())
    bit = 1;
  else if (sender == alt1Button.get())
    bit = 2;
  else if (sender == alt2Button.get())
    bit = 4;
  else
    return;
  if (speakerSetMask) {
    const bool command = sender->lastEvent && (sender->lastEvent->modifierFlags() & NSEventModifierFlagCommand);
    if (!command) {
      speakerSetMask->setValue(SpeakerSetFromRaw(bit));
    } else {
      // Without a current mask in 1-7 there is nothing to toggle: nothing
      // is written and the buttons return to what they showed.
      const std::optional<SpeakerSet> current = speakerSetMask->value();
      // With sets 1 and 2 active (mask 3), a Command-click on alt 1 gives 3 ^ 2 = 1. With only the
      // main set active, a Command-click on it gives 0, so nothing is written and one set stays
      // on.
      if (auto result = SpeakerSetsAfterCommandClick(current ? std::optional<UInt32>(RawValue(*current)) : std::nullopt, bit))
        speakerSetMask->setValue(SpeakerSetFromRaw(*result));
    }
  }
  // The click has already flipped the sender, so the buttons are set again from the mask. This
  // also turns off the others after a plain click and relights a sole active set that was clicked.
  updateSpeakerSetButtons();
  // Without a mask to show, the buttons go back to their state before the
  // click.
  const std::optional<SpeakerSet> set = speakerSetMask ? speakerSetMask->value() : std::nullopt;
  const UInt32 raw = set ? RawValue(*set) : 0;
  if (raw < 1 || raw > 7) sender->setWithoutNotification(!sender->toggleState);
}

void EssentialsAltBlock::drawRect(const NSRect& dirtyRect) { drawBlockBackground(dirtyRect); }
