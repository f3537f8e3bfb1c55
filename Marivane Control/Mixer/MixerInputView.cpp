/*
 * Builds the panel's headings and, under them, a scrolling grid of toggles that write the inputs'
 * visibility flags. MixerInputView::populate replaces the scroll area, has the new grid populate
 * itself, then lays out the headings; the grid creates its toggles and leaves placing them to
 * hardwareSync. After that data runs both ways: a click goes through buttonClicked into the flags,
 * and a changed flag, name or link returns through a grouped notice to hardwareSync. Both check
 * inStepWithDevices first, so after a change of the device list populate must run again before the
 * grid reacts.
 */
#include "MixerInputView.h"

#include <algorithm>

#include "AppGlobals.h"
#include "AudioChannel.h"
#include "AudioDevice.h"
#include "CoreAudioProperty.h"
#include "EssentialsWindow.h"
#include "MainWindowView.h"
#include "MixerMainView.h"
#include "StereoString.h"
#include "UIConstants.h"
#include "ViewController.h"

namespace {

constexpr CGFloat kColumnPitch = 110;
constexpr CGFloat kFirstColumnX = 20;
const NSColor kHeadingColor = NSColor::rgb255(188, 190, 192);

// Grids are numbered from here on, once each.
int NextGroupId() {
  static int next = 0x4D490000;
  return next++;
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

std::shared_ptr<NSText> PlainText(const NSRect& frame) {
  auto text = std::make_shared<NSText>(frame);
  text->setVerticallyResizable(false);
  text->setDrawsBackground(false);
  text->setEditable(false);
  text->setSelectable(false);
  text->setFrameSize(frame.size);
  return text;
}

// These words choose the toggle's column in hardwareSync, which searches for the same strings; a
// toggle with an empty one is never placed.
const char* DescriptorOf(HardwareChannelType type) {
  switch (type) {
    case HardwareChannelType::isAnalog: return "analog";
    case HardwareChannelType::isDigital: return "optical";
    case HardwareChannelType::isPlayBack: return "playback";
    default: return "";
  }
}

bool IsKind(const AudioInputChannel& channel, HardwareChannelType type) { return channel.hardwareType == type; }

bool HasKind(AudioDevice& unit, HardwareChannelType type) {
  const auto& channels = unit.inputChannels();
  return std::any_of(channels.begin(), channels.end(), [type](const auto& c) { return c && IsKind(*c, type); });
}

// A unit's playback inputs, by element.
std::vector<std::shared_ptr<AudioInputChannel>> PlaybackInputs(AudioDevice& unit) {
  std::vector<std::shared_ptr<AudioInputChannel>> list;
  for (const auto& c : unit.inputChannels())
    if (c && IsKind(*c, HardwareChannelType::isPlayBack)) list.push_back(c);
  // Sorting by element makes a position comparable between units, which buttonClicked relies on to
  // pair playback inputs.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->element < b->element; });
  return list;
}

// A missing flag and a flag without a value both count as off.
bool FlagOn(const std::shared_ptr<CoreAudioBoolProperty>& flag) { return flag && flag->value().value_or(false); }

void SetVisible(const std::shared_ptr<AudioInputChannel>& channel, bool on) {
  if (auto flag = channel ? channel->enabled() : nullptr) flag->setValue(on);
}

std::optional<std::string> NameOf(const std::shared_ptr<AudioInputChannel>& channel) {
  auto name = channel ? channel->topLabel() : nullptr;
  return name ? name->value() : std::nullopt;
}

}  // namespace

// --- InputButtonContentView ---------------------------------------------------------

InputButtonContentView::InputButtonContentView(const NSRect& initialFrame)
    : NSView(initialFrame), groupId_(NextGroupId()) {
  setFrameSize(NSSize(350, ui::channelViewHeight));
  setFrameOrigin(NSPoint(100, 100));
  setWantsLayer(true);
  layer()->setBackgroundColor(NSColor::colorWithCalibratedRed(0, 0, 0, 0));
  layer()->setCornerRadius(0);
  layer()->setBorderWidth(0);
}

void InputButtonContentView::populate() {
  // Grows the lists before the clearing loop and shrinks them after it, so the toggles of units
  // that have gone are taken out of the view as well.
  while (buttons.size() < audioDevices.size()) {
    buttons.emplace_back();
    buttonLabels.emplace_back();
  }
  for (std::size_t u = 0; u < buttons.size(); ++u) {
    for (const auto& b : buttons[u]) b->removeFromSuperview();
    for (const auto& l : buttonLabels[u]) l->removeFromSuperview();
    buttons[u].clear();
    buttonLabels[u].clear();
  }
  buttons.resize(audioDevices.size());
  buttonLabels.resize(audioDevices.size());
  // Must be recorded before the hardwareSync at the end, which does nothing while units_ and the
  // device list differ.
  units_.assign(audioDevices.begin(), audioDevices.end());

  // The notices may outlive this grid, as MixerInputView::populate replaces it; the weak reference
  // turns a late one into a no-op.
  ws::WeakRef<InputButtonContentView> weak(this);
  auto resync = [weak] {
    if (InputButtonContentView* grid = weak.get()) grid->hardwareSync();
  };
  for (const auto& unit : audioDevices) {
    for (const auto& channel : unit->inputChannels()) {
      if (!channel) continue;
      if (auto w = channel->stereo()) w->addChangeNotificationForName("PravenaControl", CoreAudioProperty::groupedNotification(groupId_, resync));
      if (auto w = channel->topLabel()) w->addChangeNotificationForName("PravenaControl", CoreAudioProperty::groupedNotification(groupId_, resync));
      if (auto w = channel->enabled()) w->addChangeNotificationForName("PravenaControl", CoreAudioProperty::groupedNotification(groupId_, resync));
    }
  }

  for (std::size_t u = 0; u < audioDevices.size(); ++u) {
    const auto& channels = audioDevices[u]->inputChannels();
    for (std::size_t i = 0; i < channels.size(); ++i) {
      const auto& channel = channels[i];
      // hardwareSync pairs toggle i with channel i by position, so a channel skipped here has to
      // come after those that get a toggle.
      if (!channel || IsKind(*channel, HardwareChannelType::isMaster)) continue;
      const std::optional<std::string> name = NameOf(channel);
      auto button = std::make_shared<SquareCircleButton>(NSRect(0, 0, 16, 16), NSColor::rgb255(49, 49, 53),
                                                         NSColor::rgb255(242, 101, 34));
      if (name) button->setButtonText(*name);
      button->font = NSFont::fontWithName("Helvetica", 13);
      button->textColorToggled = NSColor::rgb255(37, 37, 40);
      // The channel's place within its own unit, not within the whole grid; buttonClicked finds
      // the unit separately.
      button->index = static_cast<NSInteger>(i);
      button->canToggle = true;
      // Provisional, like the frame at 0, 0: hardwareSync sets the state from the flag and the
      // position from the column.
      button->toggleState = true;
      button->listeners.emplace_back(this);
      button->descriptor = DescriptorOf(channel->hardwareType);
      addSubview(button);
      buttons[u].push_back(button);

      auto label = PlainText(NSRect(20, 30, 80, 16));
      label->setTextColor(NSColor::rgb255(166, 168, 171));
      if (name) label->setString(*name);
      label->setAlignment(NSTextAlignmentLeft);
      label->setFont(NSFont::fontWithName("Helvetica Neue", 9));
      addSubview(label);
      buttonLabels[u].push_back(label);
    }
  }
  hardwareSync();
}

// Order counts as well as membership: the same two units swapped are out of step. A unit that has
// been destroyed locks to null and so no longer matches.
bool InputButtonContentView::inStepWithDevices() const {
  if (units_.size() != audioDevices.size() || buttons.size() != audioDevices.size() ||
      buttonLabels.size() != audioDevices.size())
    return false;
  for (std::size_t u = 0; u < units_.size(); ++u)
    if (units_[u].lock() != audioDevices[u]) return false;
  return true;
}

void InputButtonContentView::hardwareSync() {
  if (audioDevices.empty()) return;
  // A unit came or went since the grid was built: the next populate
  // rebuilds it.
  if (!inStepWithDevices()) return;
  auto keep = retainObject(this);
  // Takes everything out first; show puts back just what belongs on the grid, so the right input
  // of a newly linked pair disappears and returns when the link is undone.
  for (std::size_t u = 0; u < buttons.size(); ++u) {
    for (const auto& b : buttons[u]) b->removeFromSuperview();
    for (const auto& l : buttonLabels[u]) l->removeFromSuperview();
  }

  CGFloat maxY = 0;
  // Shows toggle i of unit u in the column at x, on the next row of its
  // column's counter (a linked pair's right input takes no row).
  auto show = [&](std::size_t u, std::size_t i, CGFloat x, CGFloat& rowCounter) {
    AudioDevice& unit = *audioDevices[u];
    const auto& channels = unit.inputChannels();
    if (i >= channels.size() || i >= buttonLabels[u].size() || !channels[i]) return;
    const auto& channel = channels[i];
    SquareCircleButton& button = *buttons[u][i];
    NSText& label = *buttonLabels[u][i];
    const bool stereo = FlagOn(channel->stereo());
    // Set before the early return below, so that a linked pair's right toggle is up to date even
    // while it is not shown.
    button.toggleState = FlagOn(channel->enabled());
    button.setNeedsDisplay(true);
    // Pairs are channels 0 and 1, 2 and 3 and so on, so an odd place is the right input; the left
    // one stands for both.
    if (i % 2 == 1 && stereo) return;
    if (const std::optional<std::string> name = NameOf(channel)) {
      if (!stereo) {
        label.setString(*name);
      } else {
        auto partner = std::dynamic_pointer_cast<AudioInputChannel>(unit.siblingChannel(channel));
        label.setString(stereoString(name, partner ? NameOf(partner) : std::nullopt));
      }
    }
    const NSSize size = button.frame().size;
    // With 16-high toggles the counter runs 4, 24, 44, which puts the rows at y = 14, 34, 54.
    const CGFloat y = rowCounter + 10;
    rowCounter += size.height + 4;
    button.setFrameOrigin(NSPoint(x, y));
    label.setFrameOrigin(NSPoint(x + size.width + 4, y));
    addSubview(buttons[u][i]);
    addSubview(buttonLabels[u][i]);
    maxY = std::max(maxY, y);
  };

  CGFloat x = kFirstColumnX;
  for (std::size_t u = 0; u < audioDevices.size(); ++u) {
    AudioDevice& unit = *audioDevices[u];
    // Each kind under its own heading, with its own row counter: a new
    // column at every change of kind would put toggles under another
    // kind's heading and push the playback column out of the panel.
    const bool analog = HasKind(unit, HardwareChannelType::isAnalog);
    const bool digital = HasKind(unit, HardwareChannelType::isDigital);
    // A kind the unit lacks takes no column. One unit with both kinds has analog at 20 and digital
    // at 130, leaving x at 240 for playback. MixerInputView::populate steps its headings by the
    // same tests in the same order; change both together or the headings leave their columns.
    const CGFloat analogX = x;
    if (analog) x += kColumnPitch;
    const CGFloat digitalX = x;
    if (digital) x += kColumnPitch;
    CGFloat analogY = 4, digitalY = 4;
    for (std::size_t i = 0; i < buttons[u].size(); ++i) {
      const std::string& kind = buttons[u][i]->descriptor;
      // Playback toggles wait for the last column, whose x is known once all units have been
      // passed.
      if (kind.empty() || Contains(kind, "playback")) continue;
      if (Contains(kind, "analog") && analog)
        show(u, i, analogX, analogY);
      else if (Contains(kind, "optical") && digital)
        show(u, i, digitalX, digitalY);
    }
  }
  // Takes the first unit's toggles alone; buttonClicked carries their state to the other units.
  // front() exists because an empty device list returned at the top.
  CGFloat playbackY = 4;
  for (std::size_t i = 0; i < buttons.front().size(); ++i)
    if (Contains(buttons.front()[i]->descriptor, "playback")) show(0, i, x, playbackY);
  // maxY is the top of the lowest row, so 25 covers its 16-high toggle and leaves 9 points below.
  setFrameSize(NSSize(x + kColumnPitch, maxY + 25));
}

void InputButtonContentView::buttonClicked(CustomButton* sender) {
  auto keep = retainObject(this);
  // The unit found below is used as an index into the device list, which is valid only while both
  // match.
  if (!sender || !inStepWithDevices()) return;
  std::size_t u = 0;
  // Searches by pointer, since index repeats from unit to unit.
  for (; u < buttons.size(); ++u)
    if (std::any_of(buttons[u].begin(), buttons[u].end(), [sender](const auto& b) { return b.get() == sender; }))
      break;
  if (u == buttons.size()) return;
  // The writes' notices may change the device list; work on this one.
  const auto units = audioDevices;
  AudioDevice& unit = *units[u];
  const auto& channels = unit.inputChannels();
  if (sender->index < 0 || static_cast<std::size_t>(sender->index) >= channels.size()) return;
  const auto channel = channels[static_cast<std::size_t>(sender->index)];
  if (!channel) return;
  // Copied once for all the writes below, because hardwareSync overwrites the toggle's state from
  // the flag.
  const bool on = sender->toggleState;
  SetVisible(channel, on);

  const bool playbackOfA = u == 0 && IsKind(*channel, HardwareChannelType::isPlayBack);
  if (playbackOfA) {
    // The input at the same place among the other units' playback inputs.
    const auto own = PlaybackInputs(unit);
    // Matches by position, not by element number: if unit A's playback elements are 8, 10 and 12,
    // a click on 10 gives p = 1 and sets the second playback input of each other unit. Units with
    // fewer playback inputs are passed over.
    const auto at = std::find_if(own.begin(), own.end(), [&](const auto& c) { return c->element == channel->element; });
    const auto p = static_cast<std::size_t>(at - own.begin());
    for (std::size_t v = 1; v < units.size() && at != own.end(); ++v) {
      const auto theirs = PlaybackInputs(*units[v]);
      if (p < theirs.size()) SetVisible(theirs[p], on);
    }
  }

  // Command extends the click to the whole kind: analog and digital within the clicked unit,
  // playback of unit A across all units.
  const bool command = sender->lastEvent && (sender->lastEvent->modifierFlags() & NSEventModifierFlagCommand) != 0;
  if (command) {
    const HardwareChannelType type = channel->hardwareType;
    if (type == HardwareChannelType::isAnalog || type == HardwareChannelType::isDigital) {
      for (const auto& c : channels)
        if (c && IsKind(*c, type)) SetVisible(c, on);
    } else if (playbackOfA) {
      for (const auto& each : units)
        for (const auto& c : PlaybackInputs(*each)) SetVisible(c, on);
    }
    // Shows the other toggles' new states at once instead of after the delay of the grouped
    // notice.
    hardwareSync();
  }

  if (viewController && viewController->mainWindowView && viewController->cV()->mixerView)
    viewController->cV()->mixerView->layout();
  if (viewController && viewController->essentialsWindow && viewController->essentialsWindow->essentialsView)
    viewController->essentialsWindow->essentialsView->layout();
}

// --- InputButtonScrollView ----------------------------------------------------------

InputButtonScrollView::InputButtonScrollView(const NSRect& initialFrame)
    : NSScrollView(initialFrame), inputButtonContentView(std::make_shared<InputButtonContentView>()) {
  // Replaces the size of the frame passed in. The 27 points taken off the height are the heading
  // strip, below which MixerInputView::populate places this view.
  setFrameSize(NSSize(570, ui::channelViewHeight - 27));
  setFrameOrigin(NSPoint(100, 100));
  setWantsLayer(true);
  layer()->setBackgroundColor(NSColor::rgb255(26, 26, 28, 0));
  layer()->setCornerRadius(0);
  layer()->setBorderWidth(0);
  setBackgroundColor(NSColor::clearColor());
  setDrawsBackground(false);
  setHasVerticalScroller(true);
  setHasHorizontalScroller(false);
  setDocumentView(inputButtonContentView);
  setScrollerKnobStyle(NSScrollerKnobStyleLight);
  setVerticalScroller(std::make_shared<CustomScroller>());
  setScrollerStyle(NSScrollerStyleLegacy);
}

void InputButtonScrollView::scrollWheel(NSEvent* event) {
  if (viewController) viewController->closeOpenPopup();
  NSScrollView::scrollWheel(event);
}

// --- MixerInputView -----------------------------------------------------------------

MixerInputView::MixerInputView(const NSRect& initialFrame)
    : CustomNSView(initialFrame), inputButtonScrollView(std::make_shared<InputButtonScrollView>()) {
  descriptor = "mixerInputView";
}

void MixerInputView::populate() {
  auto keep = retainObject(this);
  inputButtonScrollView->removeFromSuperview();
  // A fresh grid also gets a new group id, so its notices are not grouped with those of the one it
  // replaces.
  inputButtonScrollView = std::make_shared<InputButtonScrollView>();
  inputButtonScrollView->inputButtonContentView->populate();
  inputButtonScrollView->setFrameOrigin(NSPoint(0, 27));
  addSubview(inputButtonScrollView);
  setFrameOrigin(NSPoint(0, 0));

  setWantsLayer(true);
  layer()->setBackgroundColor(NSColor::rgb255(26, 26, 28, 0.9));
  layer()->setBorderColor(NSColor::rgb255(123, 123, 136, 0.9));
  layer()->setBorderWidth(1);
  layer()->setCornerRadius(4);

  for (const auto& heading : headlabels) heading->removeFromSuperview();
  headlabels.clear();
  // The regions of earlier headings would answer first for a place where
  // a heading no longer is.
  helpRegions.clear();
  // Fits between the headings, which end at y = 24, and the scroll area, which starts at 27.
  lineYPos = 26;

  CGFloat x = kFirstColumnX;
  // The left margin of 20 plus the playback column's 110; each further heading adds 110, so one
  // unit with both kinds gives 350, the width hardwareSync computes for the grid.
  CGFloat width = 130;
  auto addHeading = [&](const std::string& text, const char* helpKey) {
    auto heading = PlainText(NSRect(x, 8, 90, 16));
    heading->setTextColor(kHeadingColor);
    heading->setFont(NSFont::fontWithName("Helvetica Neue Bold", 12));
    heading->setAlignment(NSTextAlignmentCenter);
    heading->setString(text);
    addSubview(heading);
    headlabels.push_back(heading);
    // Covers the full panel height, so the toggles under a heading share its help.
    helpRegions.push_back({helpKey, NSRect(x, 0, 90, ui::channelViewHeight)});
  };
  const bool prefixed = audioDevices.size() >= 2;
  for (std::size_t u = 0; u < audioDevices.size(); ++u) {
    const std::string prefix = !prefixed ? "" : u == 0 ? "A " : "B ";
    if (HasKind(*audioDevices[u], HardwareChannelType::isAnalog)) {
      addHeading(prefix + "Analog In", "Enable/DisableAnalogChannels");
      x += kColumnPitch;
      width += kColumnPitch;
    }
    if (HasKind(*audioDevices[u], HardwareChannelType::isDigital)) {
      addHeading(prefix + "Digital In", "Enable/DisableDigitalChannels");
      x += kColumnPitch;
      width += kColumnPitch;
    }
  }
  addHeading("Playback", "Enable/DisablePlaybackChannels");

  setFrameSize(NSSize(width, ui::channelViewHeight));
  if (NSWindow* w = window()) w->setContentSize(NSSize(width, ui::channelViewHeight));
  setNeedsDisplay(true);
}

void MixerInputView::drawRect(const NSRect&) {
  kHeadingColor.setFill();
  // Heading k stands at 20 + 110 * k, as populate moves one pitch per heading; the rules follow
  // from the count alone.
  for (std::size_t k = 0; k < headlabels.size(); ++k)
    NSRectFill(NSRect(kFirstColumnX + kColumnPitch * static_cast<CGFloat>(k), lineYPos, 90, 1));
}
