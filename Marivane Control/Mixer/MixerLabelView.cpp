/*
 * Builds, fills and arranges the mixer page's label column from the mixer count of the first audio
 * unit. The constructor makes the fixed controls, and populate replaces the per-mixer ones, binds
 * them to the device's pre-fader flags and ends in layout. The view buttons' toggle states and
 * yOffset are the shared state: layout stacks the shown aux rows from them, and drawRect walks the
 * same states to put its separator lines on the row edges. Clicks arrive in buttonClicked, which
 * tells the kinds of button apart by pointer, passes the change on to the strips or the device
 * flags, and then lays the column out again.
 */
#include "MixerLabelView.h"

#include <algorithm>

#include "AppGlobals.h"
#include "AudioDevice.h"
#include "CoreAudioMixPreFaderBool.h"
#include "MainWindowView.h"
#include "MixerInputView.h"
#include "MixerInputWindow.h"
#include "MixerMainView.h"
#include "MonitorSidebarView.h"
#include "SnapshotManager.h"
#include "UIConstants.h"
#include "ViewController.h"

namespace {

const NSColor kLabelColor = NSColor::rgb255(123, 123, 136);
const NSColor kToggleOff = NSColor::rgb255(49, 49, 53);

// A plain row label as wide as the column is now, 12 high, centred.
std::shared_ptr<NSText> MixerLabelViewRowLabel(const std::string& text, CGFloat width) {
  auto label = std::make_shared<NSText>(NSRect(0, 0, width, 12));
  label->setVerticallyResizable(false);
  label->setEditable(false);
  label->setSelectable(false);
  label->setDrawsBackground(false);
  label->setTextColor(kLabelColor);
  label->setAlignment(NSTextAlignmentCenter);
  label->setFont(HNFont9);
  label->setFrameSize(NSSize(width, 12));
  label->setString(text);
  return label;
}

// A view button's on-colour: the colour of its mix's track.
NSColor MixColor(int mixer) {
  switch (mixer) {
    case 1: return NSColor::rgb255(57, 181, 74);
    case 2: return NSColor::rgb255(247, 148, 30);
    case 3: return NSColor::rgb255(160, 45, 160);
    case 4: return NSColor::rgb255(237, 28, 36);
    default: return NSColor::rgb255(0, 206, 195);
  }
}

// Matches on the caption text, so these strings must stay equal to what populate's rowText builds.
// A row with another caption, such as "Mixer 5", has no key of its own.
std::string PreHelpKey(const std::string& rowLabel) {
  if (rowLabel == "Mixer 2") return "Mixer2PreButton";
  if (rowLabel == "Mixer 3") return "Mixer3PreButton";
  if (rowLabel == "Mixer 4") return "Mixer4PreButton";
  if (rowLabel == "FX Send") return "FXSendPreButton";
  return "";
}

// Null until both the view controller and its main window view exist, so callers test the result
// before they use it.
MainWindowContentView* Content() {
  if (!viewController || !viewController->mainWindowView) return nullptr;
  return viewController->mainWindowView->cV.get();
}

// The mixer page's content view, when the main window has one.
MixerMainContentView* MixerPage() {
  MainWindowContentView* content = Content();
  return content && content->mixerView ? content->mixerView->cV.get() : nullptr;
}

// Zero without a device, which makes the loops over mixers 1 to n - 1 run not at all.
int MixersOfFirstUnit() { return audioDevices.empty() ? 0 : audioDevices.front()->numberOfMixers(); }

template <typename T>
void RemoveAll(std::vector<std::shared_ptr<T>>& views) {
  for (const auto& view : views) view->removeFromSuperview();
  views.clear();
}

}  // namespace

MixerSidebar::MixerSidebar(const NSRect& initialFrame) : CustomNSView(initialFrame) {
  hideMixerInputButton = std::make_shared<CustomButton>(NSRect(10, 36, 60, 16), "Channel View",
                                                        NSColor::rgb255(123, 123, 137));
  mixerInputWindow = std::make_shared<MixerInputWindow>(
      NSRect(0, 0, ui::setElsewhere, ui::channelViewHeight),
      NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskMiniaturizable, NSBackingStoreBuffered,
      false);
  // A plain back pointer. The window is shared and may outlive the sidebar, so the destructor has
  // to clear it.
  mixerInputWindow->sidebar = this;
  mixerInputController = std::make_shared<NSWindowController>();
  descriptor = "mixerSidebar";

  // Must come before the width is read below: the row labels take their width from this frame, not
  // from the one passed in.
  setFrameSize(NSSize(ui::channelStripWidth, 300));
  setFrameOrigin(NSPoint(0, 0));
  setWantsLayer(true);

  const CGFloat width = frame().size.width;
  constexpr CGFloat h = ui::headerHeight;
  meterLabel = MixerLabelViewRowLabel("Meter", width);
  analogLevelLabel = MixerLabelViewRowLabel("Analog Level", width);
  gainLabel = MixerLabelViewRowLabel("Gain", width);
  inputSettingsLabel = MixerLabelViewRowLabel("Input Settings", width);
  meterLabel->setFrameOrigin(NSPoint(0, h + 40));
  analogLevelLabel->setFrameOrigin(NSPoint(0, h + 100));
  gainLabel->setFrameOrigin(NSPoint(0, h + 141));
  inputSettingsLabel->setFrameOrigin(NSPoint(0, h + 201));
  panLabel = MixerLabelViewRowLabel("Mixer 1", width);
  fadeLabel = MixerLabelViewRowLabel("Fader", width);
  muteSoloLabel = MixerLabelViewRowLabel("Mute | Solo", width);
  monoStereoLabel = MixerLabelViewRowLabel("Mono | Stereo", width);
  for (const auto& label : {panLabel, fadeLabel, muteSoloLabel, monoStereoLabel}) addSubview(label);

  CustomButton& channelView = *hideMixerInputButton;
  channelView.textOffsetY = 2;
  channelView.radius = 2;
  channelView.font = NSFont::fontWithName("Helvetica", 9);
  channelView.buttonColorOff = NSColor::rgb255(49, 49, 53);
  channelView.textColor = NSColor::rgb255(166, 168, 171);
  channelView.canToggle = true;
  channelView.listeners.emplace_back(this);
  addSubview(hideMixerInputButton);

  mixerInputController->setWindow(mixerInputWindow);
}

MixerSidebar::~MixerSidebar() {
  // Others may still hold the window; without this its pointer to the sidebar would dangle.
  if (mixerInputWindow) mixerInputWindow->sidebar = nullptr;
}

void MixerSidebar::populate() {
  RemoveAll(preButtons);
  RemoveAll(mixerLabels);
  RemoveAll(mixerButtons);
  RemoveAll(preLabels);
  RemoveAll(mixerButtonLabels);

  const int n = MixersOfFirstUnit();
  const CGFloat width = frame().size.width;
  // The last mixer is the effects send whatever the count. With n = 5, m = 1 to 4 give "Mixer 2",
  // "Mixer 3", "Mixer 4" and "FX Send"; with n = 2 the single row is "FX Send".
  auto rowText = [n](int m) { return m == n - 1 ? std::string("FX Send") : "Mixer " + std::to_string(m + 1); };
  if (n >= 2) {
    for (int m = 1; m < n; ++m) {
      // Entry m - 1 of each vector belongs to mixer m, an offset that layout, hardwareSync and
      // buttonClicked rely on. These three controls are not added to the view here; layout does
      // that when their row is first shown.
      mixerLabels.push_back(MixerLabelViewRowLabel(rowText(m), width));
      preLabels.push_back(MixerLabelViewRowLabel("Pre", width));
      auto pre = std::make_shared<SquareCircleButton>(NSRect(0, 0, 16, 16), kToggleOff, NSColor::rgb255(0, 209, 195));
      pre->listeners.emplace_back(this);
      preButtons.push_back(pre);
    }
    for (int m = 1; m < n; ++m) {
      auto caption = MixerLabelViewRowLabel(rowText(m), width);
      caption->setAlignment(NSTextAlignmentLeft);
      addSubview(caption);
      mixerButtonLabels.push_back(caption);
      auto button =
          std::make_shared<SquareCircleButton>(NSRect(0, 0, 16, 16), kToggleOff, NSColor::rgb255(0, 206, 195));
      // The caption beside it says the same; the button draws no text.
      button->setButtonText(rowText(m));
      addSubview(button);
      button->toggleState = true;
      button->listeners.emplace_back(this);
      button->index = m;
      // Replaces the on-colour given to the constructor above, so that the button matches its mix.
      button->buttonColorOn = MixColor(m);
      mixerButtons.push_back(button);
    }
  }

  if (!audioDevices.empty()) {
    // Every closure only synchronises, so each flag gets one.
    boundFlags_.erase(std::remove_if(boundFlags_.begin(), boundFlags_.end(), [](const auto& w) { return w.expired(); }),
                      boundFlags_.end());
    // The closure is stored with the flag, which can outlive this view; the weak reference turns a
    // late notice into a no-op.
    ws::WeakRef<MixerSidebar> weak(this);
    for (const auto& flag : audioDevices.front()->mixerPreFaders()) {
      if (!flag) continue;
      const bool bound = std::any_of(boundFlags_.begin(), boundFlags_.end(),
                                     [&](const auto& w) { return w.lock() == flag; });
      if (bound) continue;
      boundFlags_.push_back(flag);
      flag->addChangeNotificationForName("PravenaControl", [weak] {
        if (MixerSidebar* sidebar = weak.get()) sidebar->hardwareSync();
      });
    }
  }

  hardwareSync();
  mixerInputWindow->mixerInputView->populate();
  // Comes last because it needs the vectors filled above: the new buttons all sit at the origin
  // until they are placed here.
  layout();
}

void MixerSidebar::hardwareSync() {
  if (audioDevices.empty()) return;
  const auto& flags = audioDevices.front()->mixerPreFaders();
  // Starts at 1 because flag 0 belongs to the main mix, which has no Pre toggle. Flag m therefore
  // drives preButtons[m - 1].
  for (std::size_t m = 1; m < flags.size(); ++m) {
    // A Pre toggle the last populate did not build has nothing to show.
    if (m - 1 >= preButtons.size()) break;
    SquareCircleButton& pre = *preButtons[m - 1];
    // A missing flag and a flag without a value are handled alike.
    const std::optional<bool> value = flags[m] ? flags[m]->value() : std::nullopt;
    if (!value)
      pre.setHidden(true);
    else
      pre.toggleState = *value;
  }
}

void MixerSidebar::layout() {
  CustomNSView::layout();
  // The regions are appended afresh on each pass; without the clear, old ones would pile up at
  // outdated positions.
  helpRegions.clear();
  hideMixerInputButton->setFrameOrigin(NSPoint(5, ui::headerHeight + 36));
  helpRegions.push_back({"ChannelViewButton", hideMixerInputButton->frame()});

  // Takes the height of the first strip's second block so that the rows line up with the strips.
  // While the page or its strips are not built, yOffset keeps its last value, 90 at first.
  if (MixerMainContentView* page = MixerPage()) {
    const auto& rows = page->mixerDeviceViews;
    if (!rows.empty() && rows.front() && !rows.front()->channelStrips.empty()) {
      const auto& blocks = rows.front()->channelStrips.front()->blocks;
      if (blocks.size() > 1 && blocks[1]) yOffset = blocks[1]->frame().size.height;
    }
  }

  CGFloat y = ui::headerHeight + yOffset;
  if (audioDevices.empty()) return;
  const int n = MixersOfFirstUnit();
  const CGFloat width = frame().size.width;
  // Runs from the last mixer down so that "FX Send" comes out on top. With yOffset 90 and two
  // mixes shown, their rows start 90 and 191 below the header, and the main-mix row starts at 292.
  for (int m = n - 1; m >= 1; --m) {
    const auto k = static_cast<std::size_t>(m - 1);
    // The vectors have the size of the last populate, while n is read from the device now; the two
    // can differ.
    if (k >= mixerButtons.size() || k >= mixerLabels.size() || k >= preButtons.size() || k >= preLabels.size())
      continue;
    NSText& label = *mixerLabels[k];
    SquareCircleButton& pre = *preButtons[k];
    NSText& preLabel = *preLabels[k];
    if (mixerButtons[k]->toggleState) {
      label.setFrameOrigin(NSPoint(0, y + 11));
      label.setHidden(false);
      label.setNeedsDisplay(true);
      if (!label.superview()) addSubview(mixerLabels[k]);
      // The caption's frame reaches under the toggle: the toggle goes on
      // top so that it takes the clicks.
      if (!preLabel.superview()) addSubview(preLabels[k]);
      if (!pre.superview()) addSubview(preButtons[k]);
      pre.setFrameOrigin(NSPoint(6, y + 42));
      pre.setHidden(false);
      preLabel.setHidden(false);
      preLabel.setNeedsDisplay(true);
      preLabel.setFrameOrigin(NSPoint(-3, y + 44));
      const NSRect p = pre.frame();
      // Starts at the toggle but runs nearly the column's width, so that it also covers the "Pre"
      // caption.
      helpRegions.push_back({PreHelpKey(label.string()), NSRect(p.origin.x, p.origin.y, width - 5, p.size.height)});
      // Advances for shown rows alone, so a hidden mix leaves no gap.
      y += auxBlockHeight;
    } else {
      label.setHidden(true);
      pre.setHidden(true);
      preLabel.setHidden(true);
    }
  }

  panLabel->setFrameOrigin(NSPoint(0, y + 11));
  const std::size_t count = mixerButtons.size();
  for (std::size_t k = count; k-- > 0;) {
    // Stacks the buttons with the highest mixer on top, 20 apart. With four of them, k = 3 lands
    // at y + 76 and k = 0 at y + 136, which the 80 high help region below spans.
    const CGFloat y2 = y + 76 + 20 * static_cast<CGFloat>(count - 1 - k);
    mixerButtons[k]->setFrameOrigin(NSPoint(6, y2));
    if (k < mixerButtonLabels.size()) mixerButtonLabels[k]->setFrameOrigin(NSPoint(20, y2 + 2));
  }
  helpRegions.push_back({"MixerViewButtons", NSRect(6, y + 76, width - 5, 20 * static_cast<CGFloat>(count))});
  fadeLabel->setFrameOrigin(NSPoint(0, y + 192));
  muteSoloLabel->setFrameOrigin(NSPoint(0, y + 218));
  monoStereoLabel->setFrameOrigin(NSPoint(0, y + 242));
  // The separators drawn by drawRect depend on the toggles and on yOffset, so a new arrangement
  // needs a repaint.
  setNeedsDisplay(true);
}

void MixerSidebar::drawRect(const NSRect& dirtyRect) {
  NSColor::rgb255(26, 26, 28).setFill();
  NSRectFill(dirtyRect);
  NSColor::blackColor().setFill();
  NSRectFill(NSRect(0, 0, frame().size.width, ui::headerHeight));
  NSColor::rgb255(31, 31, 31).setFill();
  CGFloat y = ui::headerHeight + yOffset;
  NSRectFill(NSRect(7, y, 60, 1));
  if (audioDevices.empty()) return;
  const int n = MixersOfFirstUnit();
  // Counts upwards where layout counts down. The lines still fall on the row edges, because all
  // aux rows have the same height and just the number shown matters.
  for (int m = 1; m < n; ++m) {
    const auto k = static_cast<std::size_t>(m - 1);
    if (k < mixerButtons.size() && mixerButtons[k]->toggleState) {
      y += auxBlockHeight;
      NSRectFill(NSRect(7, y, 60, 1));
    }
  }
}

void MixerSidebar::openmMixerInputWindow() {
  MixerInputWindow& window = *mixerInputWindow;
  // Decides by the window's visibility, not by the button's toggle state.
  if (window.isVisible()) {
    window.orderOut(nullptr);
    return;
  }
  const NSRect r = controls::ScreenRectOf(*hideMixerInputButton);
  // Screen coordinates grow upwards and the origin is the window's lower left corner. With the
  // button's lower edge at 700 and a window 300 high, the origin is 398 and the top edge 698, 2
  // below the button.
  window.setFrameOrigin(NSPoint(r.minX(), r.minY() - window.frame().size.height - 2));
  window.makeKeyAndOrderFront(nullptr);
  InputButtonScrollView& scroll = *window.mixerInputView->inputButtonScrollView;
  scroll.contentView()->scrollToPoint(scroll.inputButtonContentView->frame().origin);
}

void MixerSidebar::closeMixerInputWindow() {
  mixerInputWindow->orderOut(nullptr);
  // A notified change would reach buttonClicked, which would find the window hidden and open it
  // again.
  hideMixerInputButton->setWithoutNotification(false);
}

void MixerSidebar::buttonClicked(CustomButton* b) {
  // Keeps the sidebar alive through the layouts and change notices started below.
  auto keep = retainObject(this);
  if (!b) return;
  if (b == hideMixerInputButton.get()) openmMixerInputWindow();

  const auto view = std::find_if(mixerButtons.begin(), mixerButtons.end(), [b](const auto& x) { return x.get() == b; });
  if (view != mixerButtons.end()) {
    if (MainWindowContentView* content = Content()) {
      // The strips' blocks change first, since the layouts that follow measure and place what is
      // then visible.
      content->mixerView->cV->hideChannelBlock(b);
      content->mixerView->layout();
      if (content->monitorSidebar) content->monitorSidebar->layout();
    }
    if (viewController) viewController->layout();
  }

  const auto pre = std::find_if(preButtons.begin(), preButtons.end(), [b](const auto& x) { return x.get() == b; });
  if (pre != preButtons.end()) {
    const auto mixer = static_cast<std::size_t>(pre - preButtons.begin()) + 1;
    // Read once before the writes: a write can trigger hardwareSync, which assigns this toggle
    // again while the loop is still running.
    const bool on = b->toggleState;
    // The list may change under the writes' notices.
    const auto units = audioDevices;
    for (const auto& unit : units) {
      const auto& flags = unit->mixerPreFaders();
      // Units can differ in mixer count; one without this flag is passed over.
      if (mixer < flags.size() && flags[mixer]) flags[mixer]->setValue(on);
    }
  }

  if (snapshotManager) snapshotManager->checkDirtyGUISnapshot();
  layout();
}
