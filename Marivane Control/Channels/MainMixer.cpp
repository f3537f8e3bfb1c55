/*
 * Builds the main-mix block of one strip and moves values both ways between its controls and the
 * channel's properties. A user's change arrives in buttonClicked, sliderChanged or one of the
 * label actions, which write to a property. When a property reports a change, a closure registered
 * by populate runs hardwareSync, which reads the model back into the controls. hardwareSync sets
 * the buttons through their setters without notification, so a refresh does not come back as a
 * click. Controls that do not apply to the strip still exist but are not added as subviews, so the
 * refresh can address them on both kinds of strip.
 */
#include "MainMixer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "AudioDevice.h"
#include "ChannelBlockView.h"
#include "ShellServices.h"
#include "StereoString.h"
#include "UIConstants.h"

namespace {
constexpr char kMainMixerListenerKey[] = "PravenaControl";
// Bit 20, the mask AppKit uses for the Command key; CommandHeld tests it on the button's stored
// event.
constexpr NSEventModifierFlags kMainMixerCommand = 0x100000;
const NSColor kBlockFill = NSColor::rgb255(37, 37, 40);
const NSColor kMainTrack = NSColor::rgb255(0, 206, 195);
const NSColor kReadoutText = NSColor::rgb255(188, 189, 191);
const NSColor kCaptionText = NSColor::rgb255(166, 178, 171);
// Limits for a typed level only: 12 is written as 6 and -80 as -60. Slider moves go through the
// normalized value and do not pass this clamp.
constexpr double kLowestLevel = -60, kHighestLevel = 6;

std::shared_ptr<CustomTextView> Caption(const NSRect& frame, const std::string& text) {
  auto caption = std::make_shared<CustomTextView>(frame);
  caption->setEditable(false);
  caption->setSelectable(false);
  caption->setTextColor(kCaptionText);
  caption->setFont(HNFont10);
  caption->setStringValue(text);
  return caption;
}

// The block's background image over the block's own fill: the pixels the
// block and the image give together, from the image view alone. It covers
// its rectangle, so a change of the fader or the read-out above it repaints
// the image and leaves the block under it alone.
class MainMixerBlockBackground final : public NSImageView {
 public:
  using NSImageView::NSImageView;
  bool isOpaque() const override { return true; }
  void drawRect(const NSRect& dirtyRect) override {
    // The fill has to come first: after the image it would paint over it. It also covers the
    // pixels the image leaves clear, which the isOpaque answer above depends on.
    kBlockFill.setFill();
    NSRectFill(dirtyRect);
    NSImageView::drawRect(dirtyRect);
  }
};

std::shared_ptr<NSImageView> Background(const std::string& image, const NSRect& frame) {
  auto view = std::make_shared<MainMixerBlockBackground>(frame);
  view->setImage(NSImage::imageNamed(image));
  view->setImageAlignment(NSImageAlignTopLeft);
  return view;
}
}  // namespace

// --- What the mixer blocks share ---

namespace mixerblocks {

// styleMute gives the button an on colour other than the solo orange. TripleCustomButton tells the
// two kinds apart by that colour, so this call also decides that a click is a plain on/off switch.
void StyleMuteButton(TripleCustomButton& button) {
  button.setToolTip("Mute");
  button.canToggle = true;
  button.canHover = true;
  button.textOffsetY = 2;
  button.font = HNFont9;
  button.styleMute();
}

void ShowPosition(CustomSlider& slider, const std::optional<double>& position) {
  if (!position) {
    slider.setHidden(true);
    return;
  }
  // The position is set before the slider is revealed, so it does not reappear at the place it had
  // when it was hidden.
  slider.setUIValue(*position);
  slider.setHidden(false);
}

void ShowMute(TripleCustomButton& button, const std::shared_ptr<mixerMutePropertyProtocol>& mute) {
  // A missing property and a property without a value both end up as nullopt here and hide the
  // button in the same way.
  const std::optional<muteState> state = mute ? mute->value() : std::nullopt;
  if (!state) {
    button.setHidden(true);
    return;
  }
  // The state's number becomes the button's index. On a mute button only index 1 lights it; a
  // higher index leaves it unlit with its label in the on colour.
  button.setIndexWithoutNotification(static_cast<NSInteger>(*state));
  button.setHidden(false);
}

bool CommandHeld(const CustomButton& button) {
  // A button with no stored event counts as not held; the test also guards the dereference after
  // it.
  return button.lastEvent && (button.lastEvent->modifierFlags() & kMainMixerCommand) != 0;
}

void FitCap(FaderSlider& fader) {
  const CGFloat w = fader.frame().size.width;
  // The cap fills the fader's width and keeps the image's proportions: on a 22 wide fader a 44 x
  // 60 image gives a 22 x 30 rectangle. Without an image, or with one of zero width, the cap is a
  // square, which also avoids dividing by zero.
  const NSSize cap = fader.capImage ? fader.capImage->size() : NSSize(w, w);
  fader.faderRect = NSRect(0, 0, w, cap.width > 0 ? cap.height * w / cap.width : w);
}

void FitCap(PanSlider& pan) {
  // As for the fader, but with the height fixed: on a 16 high pan a 40 x 32 image gives a 20 x 16
  // rectangle.
  const CGFloat h = pan.frame().size.height;
  const NSSize cap = pan.capImage ? pan.capImage->size() : NSSize(h, h);
  pan.faderRect = NSRect(0, 0, cap.height > 0 ? cap.width * h / cap.height : h, h);
}

void ShowCap(FaderSlider& fader, const std::string& name) {
  std::shared_ptr<NSImage> cap = NSImage::imageNamed(name);
  // This compares image objects, not names, so the shortcut works when imageNamed returns the same
  // object for a repeated name. hardwareSync calls this on each refresh, and the test spares a
  // repaint when the cap stays.
  if (cap == fader.capImage) return;
  fader.setSliderGraphic(name, 49);
  fader.setNeedsDisplay(true);
}

void ShowTooltip(const std::optional<double>& value, NSView& view) {
  if (!value) return;
  // Without a shell there is nowhere to show the bubble, and the call does nothing.
  if (ShellServices* shell = controls::Shell()) shell->showTooltip(*value, &view, 1);
}

}  // namespace mixerblocks

// --- MixerCover ---

void MixerCover::drawRect(const NSRect& dirtyRect) {
  // The same colour as the block's own fill, so a covered block looks like an empty one.
  kBlockFill.setFill();
  NSRectFill(dirtyRect);
}

// --- MainMixer ---

MainMixer::MainMixer(const std::shared_ptr<AudioInputChannel>& _channel, int index)
    : CustomNSView(NSZeroRect),
      channelIndex(index),
      muteButton(std::make_shared<TripleCustomButton>(NSRect(10, 210, 24, 22), "M", NSColor::rgb255(0, 206, 195))),
      soloButton(std::make_shared<TripleCustomButton>(NSRect(40, 210, 24, 22), "S", NSColor::rgb255(255, 130, 46))),
      monoStereoButton(std::make_shared<CustomImageButton>(NSRect(10, 238, 54, 14), NSColor::rgb255(62, 62, 66),
                                                           "input-aux-mixer-stereo-rings",
                                                           "input-aux-mixer-mono-ring")),
      masterLabel(std::make_shared<CustomTextView>(NSZeroRect)),
      channel(_channel),
      mixerCover(std::make_shared<MixerCover>()) {
  // Settled before anything else, because the width, the positions, the help keys and the choice
  // of subviews below depend on it. A null channel is treated as an ordinary strip, not as the
  // master.
  master_ = channel && channel->hardwareType == HardwareChannelType::isMaster;
  const CGFloat W = master_ ? ui::masterChannelStripWidth : ui::channelStripWidth;
  setFrameSize(NSSize(W, ui::mixer0Height));
  // A provisional place; the strip's layout sets the origin when it stacks its blocks.
  setFrameOrigin(NSPoint(100, 100));
  setWantsLayer(true);
  descriptor = "MainMixerBlock";
  // The sliders keep the closures made below and are shared objects that could outlive the block.
  // Each closure therefore asks the weak reference first and does nothing once the block is gone.
  ws::WeakRef<MainMixer> weak(this);

  background = master_ ? Background("input-master-mixer-background", NSRect(8, 31, 98, 244))
                       : Background("input-main-mixer-background", NSRect(8, 7, 58, 268));
  addSubview(background);

  // Mute.
  if (master_) muteButton->setFrameOrigin(NSPoint(50, 210));
  addSubview(muteButton);
  muteButton->listeners.push_back(this);
  mixerblocks::StyleMuteButton(*muteButton);
  // The frame is read after the master's button has moved to x = 50, so the help region lies where
  // the button is.
  helpRegions.push_back({master_ ? "MixerMasterMuteButton" : "ChannelMuteButton", muteButton->frame(), false});

  // Solo.
  soloButton->listeners.push_back(this);
  soloButton->setToolTip("Solo");
  soloButton->canToggle = true;
  soloButton->canHover = true;
  soloButton->textOffsetY = 2;
  soloButton->font = HNFont9;
  soloButton->styleSolo();
  // On the master the button is set up but stays out of the view tree. It must still exist, since
  // hardwareSync sets its state without asking which kind of strip this is.
  if (!master_) {
    addSubview(soloButton);
    helpRegions.push_back({"Mix1SoloButton", soloButton->frame(), false});
  }

  // Stereo link.
  CustomImageButton& link = *monoStereoButton;
  link.listeners.push_back(this);
  link.setToolTip("Mono/Stereo");
  link.buttonColorOff = NSColor::rgb255(62, 62, 66);
  link.buttonColorOn = NSColor::rgb255(62, 62, 66);
  link.textColor = NSColor::rgb255(166, 168, 171);
  link.textColorToggled = NSColor::rgb255(34, 31, 31);
  link.buttonColorHover = NSColor::rgb255(82, 82, 85);
  link.textOffsetY = 2;
  link.canHover = true;
  link.canToggle = true;
  link.fakeToggle = true;
  link.radius = 3;
  link.font = HNFont9;
  if (!master_) {
    addSubview(monoStereoButton);
    helpRegions.push_back({"MonoStereoChannelButton", link.frame(), false});
  }

  // Fader.
  faderSlider = std::make_shared<FaderSlider>(NSRect(26, 45, 22, 165), "input-fader-cap-main", 49, this);
  mixerblocks::FitCap(*faderSlider);
  faderSlider->backgroundRect = NSRect(10, 15, 2, 134);
  faderSlider->backgroundColor = kMainTrack;
  faderSlider->optionClickAction = [weak] {
    MainMixer* block = weak.get();
    if (!block) return;
    // Writes 0 dB to the property and leaves the slider alone; the slider follows when the change
    // notification runs hardwareSync.
    if (auto level = block->fader()) level->setValue(0.0);
  };
  faderSlider->optionCommandClickAction = [weak] {
    MainMixer* block = weak.get();
    // The reset of the whole device is offered only where this channel has a main fader itself.
    if (!block || !block->fader()) return;
    if (auto device = channelblocks::OwningDevice(block->channel.get())) device->defaultAllFaders(0);
  };
  addSubview(faderSlider);
  helpRegions.push_back({master_ ? "MixerMasterFader" : "ChannelFader", faderSlider->frame(), false});

  // Level read-out, ending where the fader begins: the cap at the top of
  // its travel (+6) never covers it.
  faderLabel = std::make_shared<CustomTextView_Gain>(NSRect(0, 30, W, 15), nullptr);
  faderLabel->setControlSize(NSControlSizeSmall);
  faderLabel->myNumberFormatter()->setNumberStyle(NSNumberFormatterDecimalStyle);
  faderLabel->myNumberFormatter()->setMaximumFractionDigits(1);
  faderLabel->setFormatter(faderLabel->myNumberFormatter());
  faderLabel->dcEditable = true;
  faderLabel->setEditable(true);
  faderLabel->setSelectable(true);
  faderLabel->setDrawsBackground(false);
  faderLabel->setTextColor(kReadoutText);
  faderLabel->setFont(HNFont11);
  // The name given here and the one passed to setAction must be the same string, or the read-out's
  // action does not find its handler.
  registerAction("faderLabelAction", [this](NSObject*) { faderLabelAction(); });
  faderLabel->setTarget(this);
  faderLabel->setAction("faderLabelAction");
  addSubview(faderLabel);
  if (master_) {
    faderSlider->setFrameOrigin(NSPoint(66, 45));
    // The region was recorded with the fader's earlier frame, so it has to be set again after the
    // move to x = 66.
    for (auto& region : helpRegions)
      if (region.helpReferenceKey == "MixerMasterFader") region.helpRegion = faderSlider->frame();
    // The fader is 22 wide, so the read-out is 34 wide and runs from 60 to 94. That leaves 6
    // points on either side of the fader, which runs from 66 to 88.
    faderLabel->setFrame(NSRect(60, 30, faderSlider->frame().size.width + 12, 15));
  }

  // Name.
  nameLabel = std::make_shared<CustomTextView>(NSRect(0, 260, W, 15));
  nameLabel->setControlSize(NSControlSizeSmall);
  nameLabel->setTextColor(kReadoutText);
  nameLabel->setFont(HNMFont10);
  if (master_) {
    // The master's text is fixed, so no action is registered for it; nameLabelAction also checks
    // for the master.
    nameLabel->setEditable(false);
    nameLabel->setSelectable(false);
    nameLabel->setStringValue("Master");
  } else {
    nameLabel->setEditable(true);
    nameLabel->setSelectable(true);
    registerAction("nameLabelAction", [this](NSObject*) { nameLabelAction(); });
    nameLabel->setTarget(this);
    nameLabel->setAction("nameLabelAction");
  }
  addSubview(nameLabel);
  if (!master_) helpRegions.push_back({"ChannelAuxLabel", nameLabel->frame(), false});

  // Pan.
  panSlider = std::make_shared<PanSlider>(NSRect(10, 8, 55, 16), "pan-cap-aux", 49, this);
  mixerblocks::FitCap(*panSlider);
  panSlider->backgroundRect = NSRect(1, 8, 2, 2);
  panSlider->backgroundColor = kMainTrack;
  panSlider->optionClickAction = [weak] {
    MainMixer* block = weak.get();
    if (!block) return;
    if (auto position = block->pan()) position->setValue(0.0);
  };
  panSlider->optionCommandClickAction = [weak] {
    MainMixer* block = weak.get();
    if (!block || !block->pan()) return;
    if (auto device = channelblocks::OwningDevice(block->channel.get())) device->defaultAllPans(0);
  };
  if (!master_) {
    addSubview(panSlider);
    helpRegions.push_back({"ChannelPanControl", panSlider->frame(), false});
  }

  // The master's bus meter and its top caption, which then carries the
  // master's name.
  if (master_) {
    meter = std::make_shared<Meter>(MeterType::stereo);
    meter->setFrameOrigin(NSPoint(13, 31));
    meter->setHeights(171);
    meter->descriptor = "MeterBlock";
    addSubview(meter);
    helpRegions.push_back({"MixerMasterMeter", meter->frame(), false});
    // The order matters: the label reading "Master" is handed to masterLabel first, then nameLabel
    // is pointed at the new caption. From here on hardwareSync writes the strip's name into the
    // caption and leaves "Master" as it is. The text "Mixer 1" lasts only until populate runs
    // below.
    masterLabel = nameLabel;
    nameLabel = Caption(NSRect(0, 6, W, 14), "Mixer 1");
    addSubview(nameLabel);
  }

  // Must come after the controls are made, because hardwareSync dereferences the sliders and
  // labels without checking them. The cover is not yet a subview at this point, so the restacking
  // at the end of hardwareSync is skipped.
  populate();

  mixerCover->setFrame(NSRect(0, 0, W, ui::mixer0Height));
  // Added last so that it lies above the controls and receives the clicks meant for them while it
  // is shown.
  addSubview(mixerCover);
  mixerCover->setHidden(true);
}

std::shared_ptr<SliderPropertyProtocol> MainMixer::fader() {
  // Entry 0 of each list belongs to the main mix; the strip's ChannelAux blocks are made for the
  // indexes from 1 up. An empty list gives null, just as a missing channel does.
  return channel ? mixerblocks::Entry(channel->faders(), 0) : nullptr;
}

std::shared_ptr<SliderPropertyProtocol> MainMixer::pan() {
  return channel ? mixerblocks::Entry(channel->pans(), 0) : nullptr;
}

std::shared_ptr<mixerMutePropertyProtocol> MainMixer::mute() {
  return channel ? mixerblocks::Entry(channel->mutes(), 0) : nullptr;
}

std::shared_ptr<AudioInputChannel> MainMixer::partner() {
  const auto device = channelblocks::OwningDevice(channel.get());
  if (!device) return nullptr;
  auto other = std::dynamic_pointer_cast<AudioInputChannel>(device->siblingChannel(channel));
  // A device that answers with the channel itself counts as having no partner. A sibling that is
  // not an input channel has already become null in the cast.
  return other != channel ? other : nullptr;
}

void MainMixer::populate() {
  if (!channel) {
    hardwareSync();
    return;
  }
  // The properties hold these closures and belong to the channel, not to the block, so the
  // closures must not keep or assume a living block.
  ws::WeakRef<MainMixer> weak(this);
  auto resync = [weak] {
    if (MainMixer* block = weak.get()) block->hardwareSync();
  };
  // The list holds raw pointers taken from temporary shared pointers. It relies on the channel to
  // keep the properties alive, and it is not used beyond this function.
  std::vector<PropertyChangeNotificationProtocol*> bound = {fader().get(), pan().get(), mute().get(),
                                                            channel->solo().get(), channel->bottomLabel().get()};
  // A linked strip shows both names, so a new name on the partner has to refresh this block as
  // well.
  if (auto other = partner()) bound.push_back(other->bottomLabel().get());
  for (PropertyChangeNotificationProtocol* property : bound)
    if (property) property->addChangeNotificationForName(kMainMixerListenerKey, resync);
  if (auto stereo = channel->stereo()) {
    // A change of the link goes to the page layout rather than to resync, since it concerns more
    // than this one block.
    stereo->addChangeNotificationForName(kMainMixerListenerKey, [weak] {
      if (MainMixer* block = weak.get()) block->updateLayout();
    });
  }
  hardwareSync();
}

std::string MainMixer::stripName() {
  auto own = channel ? channel->bottomLabel() : nullptr;
  const std::optional<std::string> ownName = own ? own->value() : std::nullopt;
  auto stereo = channel && !master_ ? channel->stereo() : nullptr;
  // A link whose state is unknown counts as not linked, and the strip then shows its own name
  // alone.
  const bool linked = stereo && stereo->value().value_or(false);
  if (!linked) return ownName.value_or("");
  auto other = partner();
  auto otherLabel = other ? other->bottomLabel() : nullptr;
  const std::optional<std::string> otherName = otherLabel ? otherLabel->value() : std::nullopt;
  // With only one of the two names known, a linked strip shows nothing rather than half a pair.
  if (!ownName || !otherName) return "";
  // The odd element's name goes first, so both strips of a pair show the same text. With element 3
  // named Kick and its partner Snare, the call is stereoString("Kick", "Snare"); seen from element
  // 4 the arguments are swapped and give the same call.
  return channel->element % 2 == 1 ? stereoString(ownName, otherName) : stereoString(otherName, ownName);
}

void MainMixer::hardwareSync() {
  // Mute, solo, link.
  mixerblocks::ShowMute(*muteButton, mute());
  auto solo = channel ? channel->solo() : nullptr;
  const std::optional<soloState> soloValue = solo ? solo->value() : std::nullopt;
  if (soloValue) {
    // The state's number is used as the index: odd values light the button, and 2 and 3 carry
    // solo-safe.
    soloButton->setIndexWithoutNotification(static_cast<NSInteger>(*soloValue));
    soloButton->setHidden(false);
  } else {
    soloButton->setHidden(true);
  }
  // The link: -1 unknown, 0 off, 1 on.
  auto stereo = channel ? channel->stereo() : nullptr;
  const std::optional<bool> linkValue = stereo ? stereo->value() : std::nullopt;
  const int link = linkValue.has_value() ? (linkValue.value() ? 1 : 0) : -1;
  if (link >= 0) {
    monoStereoButton->setWithoutNotification(link == 1);
    monoStereoButton->setHidden(false);
  } else {
    monoStereoButton->setHidden(true);
  }

  // Pan, fader, read-out.
  auto position = pan();
  // The sliders take the normalized value, while the read-out below takes the plain value in dB.
  mixerblocks::ShowPosition(*panSlider, position ? position->normalizedValue() : std::nullopt);
  auto level = fader();
  mixerblocks::ShowPosition(*faderSlider, level ? level->normalizedValue() : std::nullopt);
  if (const std::optional<double> dB = level ? level->value() : std::nullopt) {
    double shown = *dB;
    // Rounds to one decimal: -12.34 becomes -123.4, then -123, and is shown as -12.3.
    if (std::isfinite(shown) && shown != 0) shown = std::round(shown * 10) / 10;
    // Infinities and NaN bypass the number formatter and are set as text: a closed fader reads as
    // minus infinity, and NaN leaves the read-out empty.
    if (std::isfinite(shown))
      faderLabel->setDoubleValue(shown);
    else
      faderLabel->setStringValue(std::isnan(shown) ? "" : (shown < 0 ? "-\u221E" : "\u221E"));
  }

  checkLabel(stripName(), *nameLabel);

  // An unknown link (-1) gets the mono cap; the master has the stereo cap whatever its link says.
  const bool stereoCap = link == 1 || master_;
  mixerblocks::ShowCap(*faderSlider, stereoCap ? "input-fader-cap-stereo-main" : "input-fader-cap-main");

  // Help regions follow their controls.
  setHelpRegionHidden(master_ ? "MixerMasterMuteButton" : "ChannelMuteButton", muteButton->isHidden());
  setHelpRegionHidden(master_ ? "MixerMasterFader" : "ChannelFader", faderSlider->isHidden());
  // These three regions are registered on channel strips only, under the same keys.
  if (!master_) {
    setHelpRegionHidden("Mix1SoloButton", soloButton->isHidden());
    setHelpRegionHidden("MonoStereoChannelButton", monoStereoButton->isHidden());
    setHelpRegionHidden("ChannelPanControl", panSlider->isHidden());
  }

  // The cover stays on top (under the offline cover only); moving a view
  // costs, so only when something lies above it.
  if (mixerCover->superview() == this) {
    const auto& views = subviews();
    // The superview test above means the cover is in the list, so at + 1 is at most the end and
    // the search stays in range.
    const auto at = std::find(views.begin(), views.end(), mixerCover);
    const bool covered = std::any_of(at + 1, views.end(), [this](const auto& v) { return v != offlineOverlay; });
    if (covered) {
      // The cover's visibility is put back after the move. The mixerCover member keeps the view
      // alive while it has no superview.
      const bool hidden = mixerCover->isHidden();
      mixerCover->removeFromSuperview();
      addSubview(mixerCover);
      mixerCover->setHidden(hidden);
    }
  }
}

void MainMixer::checkLabel(const std::optional<std::string>& text, NSTextField& label) {
  label.setStringValue(text.value_or(""));
}

// The button has already changed its own state by the time this runs, so toggleState and
// selectedIndex hold what the user asked for, not what the model has.
void MainMixer::buttonClicked(CustomButton* sender) {
  if (!sender || !channel) return;
  const auto device = channelblocks::OwningDevice(channel.get());
  const bool command = mixerblocks::CommandHeld(*sender);
  if (sender == muteButton.get()) {
    auto own = mute();
    // This asks whether the property has a value at all, not whether mute is on; without a value
    // nothing is written.
    if (!own || !own->value()) return;
    const muteState state = sender->toggleState ? muteState::on : muteState::off;
    // The other channels are set first and this one after, through its own property. If no device
    // is found, a Command click still sets this channel.
    if (command && device) device->muteAll(state, 0);
    own->setValue(state);
  } else if (sender == soloButton.get()) {
    auto solo = channel->solo();
    if (!solo || !solo->value()) return;
    // The index holds the solo bit and the solo-safe bit together, so 3 means both. The clamp
    // keeps the cast within 0 to 3.
    const soloState state = static_cast<soloState>(std::clamp<NSInteger>(sender->selectedIndex, 0, 3));
    if (command && device) device->soloAll(state);
    solo->setValue(state);
  } else if (sender == monoStereoButton.get()) {
    if (auto stereo = channel->stereo(); stereo && stereo->value()) stereo->setValue(sender->toggleState);
  }
}

void MainMixer::sliderChanged(CustomSlider* sender) {
  if (!sender || !channel) return;
  if (sender == panSlider.get()) {
    auto position = pan();
    if (!position || !position->value()) return;
    // The slider works in normalized units. The value is read back after the write, so the bubble
    // shows the property's own units and any change the property made to it.
    position->setNormalizedValue(sender->value);
    mixerblocks::ShowTooltip(position->value(), *sender);
  } else if (sender == faderSlider.get()) {
    auto level = fader();
    if (!level || !level->value()) return;
    level->setNormalizedValue(sender->value);
    if (const std::optional<double> dB = level->value()) {
      // A fader at the bottom can be minus infinity, which snprintf would print as letters; the
      // sign is written directly instead.
      if (*dB > -INFINITY) {
        char text[64];
        std::snprintf(text, sizeof text, "%.1f", *dB);
        sender->setStringValue(text);
      } else {
        sender->setStringValue("-\u221E");
      }
    }
  }
}

void MainMixer::faderLabelAction() {
  const std::optional<double> typed = faderLabel->myNumberFormatter()->numberFromString(faderLabel->stringValue());
  // Text that is not a number gives nullopt and is dropped, as is -999. The refresh below then
  // puts the model's level back in place of what was typed.
  if (typed && *typed != -999) {
    if (auto level = fader(); level && level->value()) level->setValue(std::clamp(*typed, kLowestLevel, kHighestLevel));
  }
  hardwareSync();
  if (NSWindow* w = window()) {
    ShellServices* shell = controls::Shell();
    // Takes the keyboard focus away from the read-out once the entry is finished, whether or not
    // the value was accepted.
    w->makeFirstResponder(shell ? shell->mainContentView() : nullptr);
  }
}

void MainMixer::nameLabelAction() {
  if (channel && !master_) {
    // Copied before the writes, because a property's change notification can run hardwareSync,
    // which sets this label while the partner's name is still to be written.
    const std::string text = nameLabel->stringValue();
    if (auto name = channel->bottomLabel()) name->setValue(text);
    auto stereo = channel->stereo();
    const bool linked = stereo && stereo->value().value_or(false);
    // Only the strip with the even channelIndex writes to both channels; from the odd one the text
    // goes to its own channel alone.
    if (linked && channelIndex % 2 == 0)
      if (auto other = partner())
        if (auto name = other->bottomLabel()) name->setValue(text);
    // A refused name shows the unit's again.
    hardwareSync();
  }
  if (NSWindow* w = window()) {
    ShellServices* shell = controls::Shell();
    w->makeFirstResponder(shell ? shell->mainContentView() : nullptr);
  }
}

void MainMixer::updateLayout() {
  if (ShellServices* shell = controls::Shell()) shell->layoutMixerPage();
}

void MainMixer::drawRect(const NSRect& dirtyRect) {
  // Filling the whole requested rectangle is what makes the isOpaque answer in the class true.
  kBlockFill.setFill();
  NSRectFill(dirtyRect);
}
