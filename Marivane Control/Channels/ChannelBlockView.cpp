/*
 * Runs the name bars above input and output channels and supplies the helpers the channel blocks
 * share. A header lays out its label, registers for changes of the properties its title depends
 * on, and ends in hardwareSync, which writes either one name or a combined pair name. Because a
 * pair title needs both names, the sibling channel's label is watched too. Renaming goes back
 * through channelLabelAction into the name properties. The helpers find a channel's device, turn
 * values into knob positions and text, and end the editing of a field.
 */
#include "ChannelBlockView.h"

#include <cmath>
#include <cstdio>

#include "AudioDevice.h"
#include "CustomButton.h"
#include "CustomSlider.h"
#include "ShellServices.h"
#include "StereoString.h"
#include "UIConstants.h"

namespace {
constexpr char kChannelBlockViewListenerKey[] = "PravenaControl";
constexpr NSEventModifierFlags kCommand = 0x100000;

// A template, so that both header classes share it; all it needs of Header is hardwareSync. The
// closure holds the header weakly, because the property may call it after the header has gone.
template <class Header>
void RegisterResync(Header* header, PropertyChangeNotificationProtocol* property) {
  if (!property) return;
  ws::WeakRef<Header> weak(header);
  property->addChangeNotificationForName(kChannelBlockViewListenerKey, [weak] {
    if (Header* h = weak.get()) h->hardwareSync();
  });
}

std::optional<std::string> NameOf(const std::shared_ptr<CoreAudioStringProperty>& name) {
  return name ? name->value() : std::nullopt;
}
}  // namespace

namespace channelblocks {

// Null for a null channel, for an owner that no longer exists and for an owner that is not an
// AudioDevice. The result keeps the device alive while the caller holds it.
std::shared_ptr<AudioDevice> OwningDevice(const AudioChannel* channel) {
  return channel ? std::dynamic_pointer_cast<AudioDevice>(channel->_owner.lock()) : nullptr;
}

bool UnitIsOffline(const AudioChannel* channel) {
  const auto device = OwningDevice(channel);
  if (!device) return true;
  const auto flag = device->offline();
  const std::optional<bool> value = flag ? flag->value() : std::nullopt;
  // An unknown state counts as offline, as does a missing flag or device above; only a known false
  // gives online.
  return !value.has_value() || *value;
}

std::shared_ptr<AudioDevice> FirstDevice() {
  ShellServices* shell = controls::Shell();
  if (!shell) return nullptr;
  const auto devices = shell->audioDevices();
  return devices.empty() ? nullptr : devices.front();
}

// Linear and not clamped: 16 in 0 ... 64 gives 0.25, -3 in -12 ... 12 gives 0.375, and 80 in 0 ...
// 64 gives 1.25.
double KnobPosition(double value, double lo, double hi) {
  const double span = hi - lo;
  // The span is infinite or no number as soon as either bound is, so testing it covers both
  // bounds. A zero span would divide by zero.
  if (!std::isfinite(value) || !std::isfinite(span) || span == 0) return 0;
  const double n = (value - lo) / span;
  // Finite inputs can still overflow in the subtraction or the division, for instance with a very
  // narrow range.
  return std::isfinite(n) ? n : 0;
}

// Rounds before printing, because printf works on the binary value and may take an exact half to
// the even digit: 0.25 becomes 2.5, then 3, and prints as "0.3". Likewise -12.34 becomes -123
// tenths and prints as "-12.3".
std::string TenthsText(double value) {
  if (!std::isfinite(value)) return value != value ? "nan" : (value > 0 ? "inf" : "-inf");
  const double tenths = std::round(value * 10);
  // Beyond what ten times can hold the value has no tenths anyway.
  double rounded = std::isfinite(tenths) ? tenths / 10 : value;
  // -0.04 rounds to minus zero, which compares equal to 0 and would print as "-0.0"; the
  // assignment drops the sign.
  if (rounded == 0) rounded = 0;  // no negative zero
  // The first call only measures, since a large value needs many digits: 1e300 takes 303
  // characters. The length leaves out the terminator, so the second call is given one more, which
  // lands on the string's own closing null.
  const int length = std::snprintf(nullptr, 0, "%.1f", rounded);
  std::string text(static_cast<std::size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, "%.1f", rounded);
  return text;
}

bool CommandHeld(const CustomButton& button) {
  // A button that has had no event yet counts as Command not held.
  return button.lastEvent && (button.lastEvent->modifierFlags() & kCommand) != 0;
}

// Editing is switched off even when the view is in no window; only the hand-over of the keys needs
// one. Without a shell the window is given a null responder.
void EndEditing(NSTextField& field, NSView& owner) {
  field.setEditable(false);
  NSWindow* window = owner.window();
  if (!window) return;
  ShellServices* shell = controls::Shell();
  NSView* content = shell ? shell->mainContentView() : nullptr;
  window->makeFirstResponder(content);
}

// Placed from the knob's frame: a knob at x 9, 56 wide, gives a label at x 19, 36 wide. Only the
// top edge, 47, is fixed.
std::shared_ptr<CustomTextView_Gain> KnobValueLabel(const NSRect& knob, CustomSlider& slider, NSInteger channelIndex) {
  auto label = std::make_shared<CustomTextView_Gain>(NSRect(knob.origin.x + 10, 47, knob.size.width - 20, 15), &slider);
  label->dcEditable = true;
  label->isEssentials = false;
  label->currentIndex = channelIndex;
  label->setControlSize(NSControlSizeSmall);
  label->myNumberFormatter()->setNumberStyle(NSNumberFormatterDecimalStyle);
  label->myNumberFormatter()->setMaximumFractionDigits(1);
  label->setFormatter(label->myNumberFormatter());
  label->setEditable(false);
  label->setDrawsBackground(false);
  label->setTextColor(NSColor::whiteColor());
  label->setFont(HNFont11);
  label->setAlignment(NSTextAlignmentCenter);
  // Copied from the slider now, so the caller must set the slider's Option actions before calling
  // this.
  label->optionClickAction = slider.optionClickAction;
  label->optionCommandClickAction = slider.optionCommandClickAction;
  return label;
}

}  // namespace channelblocks

// --- ChannelHeader ---

ChannelHeader::ChannelHeader() : CustomNSView(NSZeroRect) {
  // Neither registers for changes nor syncs, so the label keeps its "INPUT" until setHeaderText
  // replaces it.
  setFrameSize(NSSize(10, componentHeight));
  finishInitialization();
}

ChannelHeader::ChannelHeader(const std::shared_ptr<AudioInputChannel>& _channel, int index, bool _ignoreMixerStereo)
    : CustomNSView(NSZeroRect), ignoreMixerStereo(_ignoreMixerStereo), channel(_channel) {
  const bool master = channel && channel->hardwareType == HardwareChannelType::isMaster;
  setFrameSize(NSSize(master ? ui::masterChannelStripWidth : ui::channelStripWidth, componentHeight));
  channelIndex = index;
  // The frame must have its size by now, because the label is laid out from it; registerChanges
  // and hardwareSync in turn need the label and the channel.
  finishInitialization();
  registerChanges();
  if (master) {
    channelLabel->setEditable(false);
    channelLabel->setSelectable(false);
  } else {
    helpRegions.push_back({"ChannelTopLabel", NSRect(0, 0, frame().size.width, frame().size.height), false});
  }
  channelLabel->setControlSize(NSControlSizeSmall);
  hardwareSync();
}

void ChannelHeader::finishInitialization() {
  setWantsLayer(true);
  layer()->setBackgroundColor(NSColor::blackColor());
  layer()->setCornerRadius(0);
  descriptor = "channelHeaderBlock";
  const NSSize size = frame().size;
  // With the default height 20 and text size 12 the label starts at y 4 and is 16 high. It reaches
  // 3 points past the bar on both sides.
  channelLabel = std::make_shared<CustomTextView>(
      NSRect(-3, size.height / 2 - textSize / 2, size.width + 6, textSize + 4));
  channelLabel->setEditable(true);
  channelLabel->setSelectable(true);
  registerAction("channelLabelAction", [this](NSObject*) { channelLabelAction(); });
  channelLabel->setTarget(this);
  channelLabel->setAction("channelLabelAction");
  channelLabel->setTextColor(NSColor::whiteColor());
  channelLabel->setStringValue("INPUT");
  channelLabel->setFont(HNFont10);
  addSubview(channelLabel);
}

void ChannelHeader::registerChanges() {
  if (!channel) return;
  RegisterResync(this, channel->stereo().get());
  RegisterResync(this, channel->inputType().get());
  RegisterResync(this, channel->topLabel().get());
  if (auto device = channelblocks::OwningDevice(channel.get())) {
    // The pair title contains the sibling's name, so a rename over there must refresh this bar. A
    // sibling equal to the channel itself is left out, as its label is already registered above.
    if (auto partner = std::dynamic_pointer_cast<AudioInputChannel>(device->siblingChannel(channel)))
      if (partner != channel) RegisterResync(this, partner->topLabel().get());
  }
}

void ChannelHeader::hardwareSync() {
  if (!channel) return;
  const HardwareChannelType type = channel->hardwareType;
  if (type == HardwareChannelType::isMaster) channelLabel->setSelectable(false);
  bool pairName = false;
  // The two pages decide differently what a pair is: here the channel's kind settles it, in the
  // mixer the stereo link, with an unknown link read as single.
  if (ignoreMixerStereo) {
    pairName = type == HardwareChannelType::isDigital || type == HardwareChannelType::isPlayBack;
  } else if (type != HardwareChannelType::isMaster) {
    const auto stereo = channel->stereo();
    const std::optional<bool> linked = stereo ? stereo->value() : std::nullopt;
    pairName = linked.value_or(false);
  }
  if (ignoreMixerStereo && type == HardwareChannelType::isBlank) channelLabel->setHidden(true);
  const std::optional<std::string> own = NameOf(channel->topLabel());
  if (!pairName) {
    channelLabel->setStringValue(own.value_or(""));
    return;
  }
  // In a pair, a missing own name or sibling leaves the label as it stands, whereas a single
  // channel without a name is shown empty.
  if (!own) return;
  const auto device = channelblocks::OwningDevice(channel.get());
  const auto partner =
      device ? std::dynamic_pointer_cast<AudioInputChannel>(device->siblingChannel(channel)) : nullptr;
  if (!partner) return;
  channelLabel->setStringValue(stereoString(own, NameOf(partner->topLabel())));
}

void ChannelHeader::channelLabelAction() {
  if (channel) {
    const std::string text = channelLabel->stringValue();
    if (auto name = channel->topLabel()) name->setValue(text);
    const auto stereo = channel->stereo();
    const bool linked = stereo && stereo->value().value_or(false);
    // Only the header with the even index passes the name on. In a linked pair 4 and 5, editing at
    // 4 renames both channels, while editing at 5 renames that one alone.
    if (linked && channelIndex % 2 == 0) {
      if (auto device = channelblocks::OwningDevice(channel.get())) {
        auto partner = std::dynamic_pointer_cast<AudioInputChannel>(device->siblingChannel(channel));
        if (partner && partner != channel)
          if (auto name = partner->topLabel()) name->setValue(text);
      }
    }
  }
  // Done without a channel too, so that pressing Return always takes the keys out of the label.
  if (NSWindow* w = window()) {
    ShellServices* shell = controls::Shell();
    w->makeFirstResponder(shell ? shell->mainContentView() : nullptr);
  }
}

// Also moves the label: with height 20 and text size 12 it goes from x -3, y 4 to the bar's top
// left corner, at the bar's exact width. A later hardwareSync on a header with a channel may
// replace the text.
void ChannelHeader::setHeaderText(const std::string& text) {
  channelLabel->setStringValue(text);
  channelLabel->setFrameSize(NSSize(frame().size.width, textSize + 4));
  channelLabel->setFrameOrigin(NSPoint(0, frame().size.height / 2 - textSize / 2 - 4));
}

// Clears first, so that the bar ends up with one region. A header without a channel and the
// master's are left unchanged.
void ChannelHeader::setIsHelpRegionIOLabel(bool io) {
  if (!channel || channel->hardwareType == HardwareChannelType::isMaster) return;
  helpRegions.clear();
  helpRegions.push_back(
      {io ? "InputLabel" : "ChannelTopLabel", NSRect(0, 0, frame().size.width, frame().size.height), false});
}

// --- OutputChannelHeader ---

OutputChannelHeader::OutputChannelHeader(const std::shared_ptr<AudioOutputChannel>& _channel, int index)
    : CustomNSView(NSZeroRect), channel(_channel) {
  const bool master = channel && channel->hardwareType == HardwareChannelType::isMaster;
  setFrameSize(NSSize(master ? ui::masterChannelStripWidth : ui::channelStripWidth, componentHeight));
  channelIndex = index;
  finishInitialization();
  if (channel) {
    RegisterResync(this, channel->outputType().get());
    RegisterResync(this, channel->label().get());
    const HardwareChannelType type = channel->hardwareType;
    // The same two kinds for which hardwareSync builds a pair title; the two conditions must stay
    // in step, or a sibling's rename would not show here.
    if (type == HardwareChannelType::isDigital || type == HardwareChannelType::isPlayBack) {
      if (auto device = channelblocks::OwningDevice(channel.get()))
        if (auto partner = std::dynamic_pointer_cast<AudioOutputChannel>(device->siblingChannel(channel)))
          if (partner != channel) RegisterResync(this, partner->label().get());
    }
  }
  channelLabel->setControlSize(NSControlSizeSmall);
  if (!master) helpRegions.push_back({"OutputLabel", NSRect(0, 0, frame().size.width, frame().size.height), false});
  hardwareSync();
}

// Reads the frame's size, so the constructor sets that first. No action is attached, since output
// names are not edited here; "INPUT" stands until a sync writes a name.
void OutputChannelHeader::finishInitialization() {
  setWantsLayer(true);
  layer()->setBackgroundColor(NSColor::blackColor());
  layer()->setCornerRadius(0);
  descriptor = "channelHeaderBlock";
  const NSSize size = frame().size;
  channelLabel = std::make_shared<CustomTextView>(
      NSRect(-3, size.height / 2 - textSize / 2, size.width + 6, textSize + 4));
  channelLabel->setEditable(false);
  channelLabel->setSelectable(false);
  channelLabel->setTextColor(NSColor::whiteColor());
  channelLabel->setStringValue("INPUT");
  channelLabel->setFont(HNFont10);
  addSubview(channelLabel);
}

void OutputChannelHeader::hardwareSync() {
  if (!channel) return;
  const HardwareChannelType type = channel->hardwareType;
  if (type == HardwareChannelType::isMaster) channelLabel->setSelectable(false);
  const std::optional<std::string> own = NameOf(channel->label());
  // Outputs have no stereo link to ask here, so the channel's kind alone decides between one name
  // and a pair.
  if (type != HardwareChannelType::isDigital && type != HardwareChannelType::isPlayBack) {
    channelLabel->setStringValue(own.value_or(""));
    return;
  }
  if (!own) return;
  const auto device = channelblocks::OwningDevice(channel.get());
  const auto partner =
      device ? std::dynamic_pointer_cast<AudioOutputChannel>(device->siblingChannel(channel)) : nullptr;
  if (!partner) return;
  channelLabel->setStringValue(stereoString(own, NameOf(partner->label())));
}
