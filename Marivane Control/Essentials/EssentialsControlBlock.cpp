/*
 * Drives three buttons that act on the system as a whole: source and talkback go to the first
 * unit, muting goes to each unit in the list. Clicks arrive in buttonClicked and are written to
 * the device properties. Changes to the talkback and source properties come back through the
 * callbacks that populate registers, which run hardwareSync to refresh the buttons. The
 * constructor only builds the views, so the block follows no device until populate has run. The
 * device list is fetched again on each call and is not stored.
 */
#include "EssentialsControlBlock.h"

#include "AudioDevice.h"
#include "MonitorControl.h"
#include "ShellServices.h"
#include "UIConstants.h"

namespace {
const NSColor kDarkButton = NSColor::rgb255(62, 62, 66);

// Gives null as soon as one link is absent (device, main output or its switch), so callers need to
// test only the returned pointer.
std::shared_ptr<CoreAudioBoolProperty> UseAltSourceOf(const std::shared_ptr<AudioDevice>& device) {
  auto main = device ? device->mainOut() : nullptr;
  return main ? main->useAltSource() : nullptr;
}
}  // namespace

EssentialsControlBlock::EssentialsControlBlock()
    : sourceButton(std::make_shared<CustomButton>(NSRect(10, 24, 94, 30), "Source 1", NSColor::rgb255(166, 168, 171))),
      talkbackButton(std::make_shared<CustomImageMouseDownButton>(NSRect(10, 57, 94, 30), kDarkButton,
                                                                  "icon-talkback-on", "icon-talkback-off-hover")),
      muteOuputButton(std::make_shared<CustomImageButton>(NSRect(10, 90, 94, 30), kDarkButton,
                                                          "icon-muteall-off-hover", "icon-muteall-off-hover")) {
  descriptor = "essentialsControlBlock";
  setFrameSize(NSSize(ui::eBlockWidth, ui::eBlockHeight));

  sourceButton->radius = 2;
  sourceButton->setToolTip("Source");
  sourceButton->listeners.emplace_back(this);
  sourceButton->canToggle = true;
  sourceButton->font = NSFont::fontWithName("Helvetica Neue Bold", 10);
  sourceButton->canHover = true;
  sourceButton->buttonColorHover = NSColor::rgb255(82, 82, 85);
  sourceButton->textColorToggled = NSColor::rgb255(34, 31, 31);
  sourceButton->textOffsetY = 7;
  addSubview(sourceButton);
  addHelpRegion("EssSourceToggleButton", *sourceButton);

  talkbackButton->setCustomButtonOnColor(NSColor::colorWithCalibratedRed(242 / 255.0, 112 / 255.0, 33 / 255.0, 1));
  talkbackButton->setToolTip("Talkback");
  talkbackButton->radius = 2;
  talkbackButton->listeners.emplace_back(this);
  talkbackButton->canToggle = true;
  addSubview(talkbackButton);
  addHelpRegion("TalkbackButton", *talkbackButton);

  muteOuputButton->setCustomButtonOnColor(NSColor::colorWithCalibratedRed(0, 206 / 255.0, 195 / 255.0, 1));
  muteOuputButton->setToolTip("Mute All");
  muteOuputButton->radius = 2;
  muteOuputButton->listeners.emplace_back(this);
  muteOuputButton->canToggle = true;
  addSubview(muteOuputButton);
  addHelpRegion("MuteAllButton", *muteOuputButton);
}

void EssentialsControlBlock::populate() {
  const auto devices = essentials::Devices();
  if (devices.empty() || !devices.front()) return;
  if (ShellServices* shell = controls::Shell()) shell->updateMuteAllButton();
  // The callbacks hold the block weakly: a notification that arrives after the block is gone gets
  // null and does nothing.
  ws::WeakRef<EssentialsControlBlock> weakSelf(this);
  auto sync = [weakSelf] {
    if (EssentialsControlBlock* block = weakSelf.get()) block->hardwareSync();
  };
  if (auto talkback = devices.front()->talkBackOn()) talkback->addChangeNotificationForName(kEssentialsListenerKey, sync);
  if (auto useAlt = UseAltSourceOf(devices.front())) useAlt->addChangeNotificationForName(kEssentialsListenerKey, sync);
  // Shows the present state at once, without waiting for a first change.
  hardwareSync();
}

void EssentialsControlBlock::hardwareSync() {
  const auto devices = essentials::Devices();
  if (devices.empty() || !devices.front()) return;
  const auto& first = devices.front();
  if (auto talkback = first->talkBackOn())
    if (const std::optional<bool> on = talkback->value()) {
      // Set silently, so that a state read from the device does not come back through
      // buttonClicked as a new write. Without a value the button keeps its last state.
      talkbackButton->setWithoutNotification(*on);
      setNeedsDisplay(true);
    }
  auto useAlt = UseAltSourceOf(first);
  const std::optional<bool> alt = useAlt ? useAlt->value() : std::nullopt;
  // Without a value there is no switch to offer, so the button is hidden; a later sync that finds
  // a value shows it again below.
  if (!alt) {
    sourceButton->setHidden(true);
    return;
  }
  sourceButton->setButtonText(*alt ? "Source 2" : "Source 1");
  sourceButton->setWithoutNotification(*alt);
  sourceButton->setHidden(false);
}

void EssentialsControlBlock::buttonClicked(CustomButton* sender) {
  // Keeps the block alive until the handler returns, even if a call below leads to its release.
  auto keep = retainObject(this);
  const auto devices = essentials::Devices();
  if (sender == muteOuputButton.get()) {
    // Sends true whatever the button showed before, then lights the button to match.
    for (const auto& device : devices)
      if (device) device->setMasterMute(true);
    muteOuputButton->setWithoutNotification(true);
  } else if (sender == sourceButton.get()) {
    if (devices.empty()) return;
    // The new value is the opposite of the property's, not the button's own state: with Source 1
    // active it reads false and writes true.
    if (auto useAlt = UseAltSourceOf(devices.front()))
      if (const std::optional<bool> alt = useAlt->value()) useAlt->setValue(!*alt);
  } else if (sender == talkbackButton.get()) {
    // Runs for the press and for the release. The one result goes to the device and the toolbar's
    // twin button alike, so both show the same talkback state.
    const bool talk = talkbackButton->holdOrLatch();
    talkbackButton->setNeedsDisplay(true);
    if (!devices.empty() && devices.front())
      if (auto talkback = devices.front()->talkBackOn()) talkback->setValue(talk);
    if (ShellServices* shell = controls::Shell())
      if (CustomButton* twin = shell->toolbarTalkbackButton()) {
        twin->toggleState = talk;
        twin->canToggle = true;
        twin->setNeedsDisplay(true);
      }
  }
}

void EssentialsControlBlock::layout() {
  const CGFloat width = frame().size.width - 20;
  // The casts give the list a single element type, which the braces need. A block 100 points wide
  // gets buttons of 80.
  for (CustomButton* button : {sourceButton.get(), static_cast<CustomButton*>(talkbackButton.get()),
                               static_cast<CustomButton*>(muteOuputButton.get())})
    button->setFrameSize(NSSize(width, button->frame().size.height));
  EssentialsBlock::layout();
}

void EssentialsControlBlock::drawRect(const NSRect& dirtyRect) { drawBlockBackground(dirtyRect); }
