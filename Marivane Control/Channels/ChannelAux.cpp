/*
 * Shows and edits one mix's fader, pan and mute for a channel strip, or for the master strip. The
 * constructor builds the views, picks the mix's look and registers closures on the channel's
 * general properties, then populate adds the mix's own. Each closure ends in hardwareSync, which
 * reads everything again and sets the controls. User input runs the other way: buttonClicked and
 * sliderChanged write into the properties. Both directions look the properties up through
 * mixerIndex at the time of use, so a missing channel or entry arrives as null and is skipped.
 */
#include "ChannelAux.h"

#include "AudioDevice.h"
#include "ChannelBlockView.h"
#include "InputGainControl.h"
#include "MainMixer.h"
#include "UIConstants.h"

namespace {
constexpr char kListenerKey[] = "PravenaControl";
const NSColor kFXRed = NSColor::rgb255(237, 28, 36);

// The caption and track colour of a mix; an unknown one keeps both.
bool MixLook(int mixerIndex, std::string* caption, NSColor* colour) {
  // Index 0 and anything above 3 return false and leave both outputs untouched, so the caller has
  // to fill in its defaults beforehand.
  switch (mixerIndex) {
    case 1:
      *caption = "Mixer 2";
      *colour = NSColor::rgb255(57, 181, 74);
      return true;
    case 2:
      *caption = "Mixer 3";
      *colour = NSColor::rgb255(247, 148, 30);
      return true;
    case 3:
      *caption = "Mixer 4";
      *colour = NSColor::rgb255(160, 45, 160);
      return true;
    default:
      return false;
  }
}
}  // namespace

ChannelAux::ChannelAux(const std::shared_ptr<AudioInputChannel>& _channel, int _mixerIndex)
    : CustomNSView(NSZeroRect),
      muteButton(std::make_shared<TripleCustomButton>(NSRect(10, 73, 24, 22), "M", NSColor::rgb255(0, 206, 195))),
      channel(_channel),
      nameLabel(std::make_shared<NSTextField>(NSZeroRect)),
      mixerIndex(_mixerIndex) {
  // Set before any layout, because sizes, images, help keys and the choice of views below all
  // depend on it. A null channel is laid out as an ordinary strip.
  master_ = channel && channel->hardwareType == HardwareChannelType::isMaster;
  const CGFloat W = master_ ? ui::masterChannelStripWidth : ui::channelStripWidth;
  setFrameSize(NSSize(W, componentHeight));
  setFrameOrigin(NSPoint(100, 100));
  setWantsLayer(true);
  descriptor = "channelAuxBlock";
  // The closures below are held by sliders and properties, not by this block, so each one asks the
  // weak reference for the block first and does nothing once it is gone.
  ws::WeakRef<ChannelAux> weak(this);

  background = std::make_shared<NSImageView>(master_ ? NSRect(27, 25, 77, 70) : NSRect(10, 7, 54, 88));
  background->setImage(NSImage::imageNamed(master_ ? "input-aux-master-mixer-background" : "aux-background"));
  background->setImageAlignment(NSImageAlignTopLeft);
  addSubview(background);

  // Mute.
  if (master_) muteButton->setFrameOrigin(NSPoint(50, 73));
  muteButton->listeners.push_back(this);
  mixerblocks::StyleMuteButton(*muteButton);
  addSubview(muteButton);
  helpRegions.push_back({master_ ? "MixerMasterMuteButton" : "ChannelMuteButton", muteButton->frame(), false});

  // Fader.
  faderSlider = std::make_shared<FaderSlider>(NSRect(43, 26, 16, 71), "fader-cap-aux", 49, this);
  mixerblocks::FitCap(*faderSlider);
  faderSlider->backgroundRect = NSRect(7, 11, 2, 48);
  faderSlider->backgroundColor = kFXRed;
  if (master_) faderSlider->setFrameOrigin(NSPoint(83, 26));
  faderSlider->optionClickAction = [weak] {
    ChannelAux* block = weak.get();
    if (!block) return;
    if (auto level = block->fader()) level->setValue(0.0);
  };
  // Resets the faders of this whole mix through the device that owns the channel, and only if this
  // strip has a fader in the mix itself.
  faderSlider->optionCommandClickAction = [weak] {
    ChannelAux* block = weak.get();
    if (!block || !block->fader()) return;
    if (auto device = channelblocks::OwningDevice(block->channel.get())) device->defaultAllFaders(block->mixerIndex);
  };
  addSubview(faderSlider);
  helpRegions.push_back({master_ ? "MixerMasterFader" : "ChannelFader", faderSlider->frame(), false});

  // Pan.
  panSlider = std::make_shared<PanSlider>(NSRect(10, 8, 55, 16), "pan-cap-aux", 49, this);
  mixerblocks::FitCap(*panSlider);
  panSlider->backgroundRect = NSRect(1, 8, 2, 2);
  panSlider->backgroundColor = kFXRed;
  panSlider->optionClickAction = [weak] {
    ChannelAux* block = weak.get();
    if (!block) return;
    if (auto position = block->pan()) position->setValue(0.0);
  };
  panSlider->optionCommandClickAction = [weak] {
    ChannelAux* block = weak.get();
    if (!block || !block->pan()) return;
    if (auto device = channelblocks::OwningDevice(block->channel.get())) device->defaultAllPans(block->mixerIndex);
  };
  // The master has a pan slider object too, but it never becomes a subview. It must still exist,
  // since setAuxType, hardwareSync and the colour lines below use it without a null check.
  if (!master_) {
    addSubview(panSlider);
    helpRegions.push_back({"ChannelPanControl", panSlider->frame(), false});
  }

  // The master strip's meter and caption.
  if (master_) {
    // Stays null on every strip but the master's, so code using the meter has to test it.
    meter = std::make_shared<Meter>(MeterType::stereo);
    meter->setFrameOrigin(NSPoint(13, 23));
    meter->setHeights(70);
    meter->bottomHeight = 52;
    meter->descriptor = "MeterBlock";
    addSubview(meter);
    helpRegions.push_back({"MixerMasterMeter", meter->frame(), false});
    auto caption = std::make_shared<CustomTextView>(NSRect(0, 6, W, 14));
    caption->setEditable(false);
    caption->setSelectable(false);
    caption->setTextColor(NSColor::rgb255(166, 178, 171));
    caption->setStringValue("Mixer 1");
    caption->setFont(HNFont10);
    // Takes the place of the empty label made in the initialiser list. On other strips that label
    // stays outside the view tree, which lets the caption be set below without asking for the
    // strip's kind.
    nameLabel = caption;
    addSubview(nameLabel);
  }

  std::string caption;
  NSColor colour = kFXRed;
  // For mixerIndex 1 this gives "Mixer 2" and green. For 0 it returns false, so the master keeps
  // "Mixer 1" and the tracks stay red.
  if (MixLook(mixerIndex, &caption, &colour)) nameLabel->setStringValue(caption);
  panSlider->backgroundColor = colour;
  faderSlider->backgroundColor = colour;

  // What else of the channel refreshes the block.
  if (channel && channelblocks::OwningDevice(channel.get())) {
    // One closure serves all these properties: whichever changes, the whole block is read again,
    // so no property needs an update path of its own.
    auto resync = [weak] {
      if (ChannelAux* block = weak.get()) block->hardwareSync();
    };
    if (auto gain = channel->gain()) gain->addChangeNotificationForName(kListenerKey, resync);
    for (PropertyChangeNotificationProtocol* property :
         std::vector<PropertyChangeNotificationProtocol*>{channel->phantomPower().get(), channel->phaseInvert().get(),
                                                          channel->softLimit().get(), channel->group().get(),
                                                          channel->inputType().get(), channel->topLabel().get()})
      if (property) property->addChangeNotificationForName(kListenerKey, resync);
  }

  // Comes last because it ends in hardwareSync, which touches the sliders, the mute button and the
  // help regions made above.
  populate();
}

std::shared_ptr<SliderPropertyProtocol> ChannelAux::fader() {
  return channel ? mixerblocks::Entry(channel->faders(), mixerIndex) : nullptr;
}

std::shared_ptr<SliderPropertyProtocol> ChannelAux::pan() {
  return channel ? mixerblocks::Entry(channel->pans(), mixerIndex) : nullptr;
}

std::shared_ptr<mixerMutePropertyProtocol> ChannelAux::mute() {
  return channel ? mixerblocks::Entry(channel->mutes(), mixerIndex) : nullptr;
}

// Overrides the look chosen from mixerIndex, so it has to be called after construction. The mix
// itself does not change: the controls keep writing to the entry at mixerIndex.
void ChannelAux::setAuxType() {
  nameLabel->setStringValue("FX Send");
  panSlider->backgroundColor = kFXRed;
  faderSlider->backgroundColor = kFXRed;
  setNeedsDisplay(true);
}

void ChannelAux::populate() {
  if (channel) {
    ws::WeakRef<ChannelAux> weak(this);
    auto resync = [weak] {
      if (ChannelAux* block = weak.get()) block->hardwareSync();
    };
    for (PropertyChangeNotificationProtocol* property : std::vector<PropertyChangeNotificationProtocol*>{
             fader().get(), pan().get(), mute().get(), channel->solo().get()})
      if (property) property->addChangeNotificationForName(kListenerKey, resync);
  }
  // Runs without a channel as well; the accessors then return null and the controls are given no
  // value.
  hardwareSync();
}

void ChannelAux::hardwareSync() {
  mixerblocks::ShowMute(*muteButton, mute());
  auto position = pan();
  // A missing property and a property without a value both arrive here as nullopt, so the two
  // cases look the same to the user.
  mixerblocks::ShowPosition(*panSlider, position ? position->normalizedValue() : std::nullopt);
  auto level = fader();
  mixerblocks::ShowPosition(*faderSlider, level ? level->normalizedValue() : std::nullopt);
  auto stereo = channel ? channel->stereo() : nullptr;
  // A link state that is not known counts as not linked.
  const bool linked = stereo && stereo->value().value_or(false);
  mixerblocks::ShowCap(*faderSlider, linked || master_ ? "input-fader-cap-stereo-aux" : "fader-cap-aux");
  // The regions copy the visibility the Show calls have just set, so these lines must stay after
  // them.
  setHelpRegionHidden(master_ ? "MixerMasterMuteButton" : "ChannelMuteButton", muteButton->isHidden());
  setHelpRegionHidden(master_ ? "MixerMasterFader" : "ChannelFader", faderSlider->isHidden());
  if (!master_) setHelpRegionHidden("ChannelPanControl", panSlider->isHidden());
}

void ChannelAux::buttonClicked(CustomButton* sender) {
  if (sender != muteButton.get() || !channel) return;
  auto own = mute();
  // With no known mute value there is nothing to switch, so the click is dropped before the
  // Command case too.
  if (!own || !own->value()) return;
  const muteState state = sender->toggleState ? muteState::on : muteState::off;
  // Command sends the new state to this mix's mutes through the device. The strip's own mute is
  // written afterwards in either case, so it also works when no owning device is found.
  if (mixerblocks::CommandHeld(*sender))
    if (auto device = channelblocks::OwningDevice(channel.get())) device->muteAll(state, mixerIndex);
  own->setValue(state);
}

void ChannelAux::sliderChanged(CustomSlider* sender) {
  if (!sender || !channel) return;
  const bool isPan = sender == panSlider.get();
  if (!isPan && sender != faderSlider.get()) return;
  auto wrapper = isPan ? pan() : fader();
  if (!wrapper || !wrapper->value()) return;
  // The slider's position goes in as a normalised value. The tooltip then reads the property back,
  // so it shows the value in the property's own units instead of the position.
  wrapper->setNormalizedValue(sender->value);
  mixerblocks::ShowTooltip(wrapper->value(), *sender);
}

void ChannelAux::drawRect(const NSRect& dirtyRect) {
  NSColor::rgb255(37, 37, 40).setFill();
  NSRectFill(dirtyRect);
}
