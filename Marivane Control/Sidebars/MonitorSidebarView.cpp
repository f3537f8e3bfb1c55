/*
 * Builds the monitor column: main output, speaker-set buttons and headphones, stacked with a
 * header and a meter block. Property callbacks hold weak references to their view and lead to
 * hardwareSync or a narrower update, which reads the model and shows it. Clicks and knob moves
 * take the opposite path, through buttonClicked and sliderChanged into the model's setters.
 * MonitorOutputBlock holds what the main and headphone blocks share, and their constructors must
 * create menu, knob and toggles before the first sync, which uses them unchecked. The sidebar's
 * layout skips hidden blocks, so a change of visibility needs a new layout.
 */
#include "MonitorSidebarView.h"

#include <algorithm>
#include <cmath>

#include "AppGlobals.h"
#include "SpeakerSetRule.h"
#include "AudioDevice.h"
#include "CoreAudioSelectionProperties.h"
#include "CoreAudioTripletProperty.h"
#include "MainWindowView.h"
#include "MonitorControl.h"
#include "UIConstants.h"
#include "ViewController.h"
#include "ViewLook.h"

namespace monitorsection {

// Turns a range of levels into a span of attenuations by negating and swapping its ends: -96 to 0
// becomes lo 0 and hi 96. A missing or unusable range gives the default span, which keeps a zero
// or non-finite width read from the model out of the division in KnobPosition.
AttenuationSpan SpanOf(const std::optional<AudioValueRange>& range) {
  if (!range) return {};
  const double width = range->mMaximum - range->mMinimum;
  // Comparisons with NaN are false, so a NaN width would get past the <= 0 test; finiteness has to
  // be tested separately.
  if (!std::isfinite(width) || width <= 0 || !std::isfinite(range->mMinimum) || !std::isfinite(range->mMaximum))
    return {};
  return {-range->mMaximum, -range->mMinimum};
}

// Full knob means least attenuation. With lo 0 and hi 96, an attenuation of 24 gives 1 - 24 / 96 =
// 0.75. Nothing is clamped: 120 on the same span gives -0.25.
double KnobPosition(UInt32 attenuation, const AttenuationSpan& span) {
  return 1.0 - (static_cast<double>(attenuation) - span.lo) / (span.hi - span.lo);
}

// The inverse of KnobPosition except for the sign: it returns a level, not an attenuation. On the
// span 0 to 96, knob 0.75 gives -(96 * 0.25 + 0) = -24. Both must use the same span, or a knob
// would jump when its own write is read back.
double LevelForKnob(double knob, const AttenuationSpan& span) {
  return -((span.hi - span.lo) * (1.0 - knob) + span.lo);
}

// Zero is a case of its own so that it does not read "-0"; 12 becomes "-12".
std::string LevelText(UInt32 attenuation) {
  return attenuation == 0 ? std::string("0") : "-" + std::to_string(attenuation);
}

// Anything unknown counts as offline: an index past the end, an empty device slot, a missing flag
// or a flag without a value. Only a flag that reads false makes the unit online.
bool UnitOffline(std::size_t deviceIndex) {
  if (deviceIndex >= audioDevices.size() || !audioDevices[deviceIndex]) return true;
  auto flag = audioDevices[deviceIndex]->offline();
  if (!flag) return true;
  const std::optional<bool> value = flag->value();
  return !value || *value;
}

}  // namespace monitorsection

using namespace monitorsection;

namespace {

const NSColor kBlockBackground = NSColor::rgb255(26, 26, 28);

// A toggle's state from the model, with no report; hidden without a value.
void ShowFlag(CustomButton& button, std::optional<bool> on) {
  if (!on) {
    button.setHidden(true);
    return;
  }
  // The state comes from the model, so reporting it to the listeners would send it back there as
  // if the user had clicked.
  button.preventNotification = true;
  button.toggleState = *on;
  button.setNeedsDisplay(true);
  button.preventNotification = false;
  button.setHidden(false);
}

// The look the monitor section's toggles share.
void StyleToggle(CustomButton& button) {
  button.radius = 2;
  button.canToggle = true;
  button.font = HNFont9;
  button.textColor = NSColor::rgb255(166, 168, 171);
  button.textColorToggled = NSColor::rgb255(34, 31, 31);
  button.textOffsetY = 2;
  button.canHover = true;
  button.buttonColorHover = NSColor::rgb255(82, 82, 85);
}

void DrawLabel(const std::string& text, const NSRect& rect, NSTextAlignment alignment) {
  NSStringAttributes attributes;
  attributes.font = HNFont10;
  attributes.foregroundColor = NSColor::whiteColor();
  attributes.paragraphStyle.alignment = alignment;
  NSString::drawInRect(text, rect, attributes);
}

// Draws the image at its own size with the fraction cut off, with its origin at the given point; a
// null image draws nothing.
void DrawIcon(const std::shared_ptr<NSImage>& image, NSPoint at) {
  if (!image) return;
  const NSSize size = image->size();
  const NSRect rect(at.x, at.y, std::trunc(size.width), std::trunc(size.height));
  image->drawInRect(rect, NSZeroRect, NSCompositingOperationSourceOver, 1, true);
}

}  // namespace

// --- MonitorOutputBlock -----------------------------------------------------------

MonitorOutputBlock::MonitorOutputBlock(std::shared_ptr<MonitorControl> control, int unitIndex, NSSize size,
                                       NSPoint origin)
    : CustomNSView(NSZeroRect), monitor(std::move(control)), deviceIndex(unitIndex) {
  // An empty image stands in until the subclass constructor loads its own icon.
  iconImage = std::make_shared<NSImage>(NSSize(0, 0));
  setFrameSize(size);
  setFrameOrigin(origin);
  setWantsLayer(true);
}

// Only creates the three buttons, at height y in the block. addToggles makes them work and must
// come later, because it uses all three pointers.
void MonitorOutputBlock::makeToggles(CGFloat y) {
  const NSRect row[3] = {NSRect(ui::monitorSidebarButton1X, y, ui::monitorSidebarButtonWidth, 22),
                         NSRect(ui::monitorSidebarButton2X, y, ui::monitorSidebarButtonWidth, 22),
                         NSRect(ui::monitorSidebarButton3X, y, ui::monitorSidebarButtonWidth, 22)};
  muteButton = std::make_shared<CustomButton>(row[0], "M", NSColor::rgb255(0, 206, 195));
  dimButton = std::make_shared<CustomButton>(row[1], "D", NSColor::rgb255(255, 130, 46));
  sumButton = std::make_shared<CustomButton>(row[2], "\xCE\xA3", NSColor::rgb255(166, 168, 171));
}

// Connects the buttons from makeToggles to this block and adds them as subviews. Called once per
// block; a second call would enter the block as listener twice.
void MonitorOutputBlock::addToggles() {
  const std::pair<CustomButton*, const char*> toggles[] = {
      {muteButton.get(), "Mute"}, {dimButton.get(), "Dim"}, {sumButton.get(), "Sum To Mono"}};
  for (const auto& [button, tip] : toggles) {
    button->listeners.push_back(this);
    button->setToolTip(tip);
    StyleToggle(*button);
    addSubview(retainObject(button));
  }
  // StyleToggle sets the common font, so the sum button's own font has to be set after the loop.
  sumButton->font = NSFont::fontWithName("Helvetica Neue", 9.5);
}

void MonitorOutputBlock::makeSourceMenu(const NSRect& frame) {
  inputSelectButton = std::make_shared<CustomMenuButton>(frame, "Playback 1-2", NSColor::blackColor(),
                                                         NSColor::whiteColor());
}

// Fills the menu from the monitor's source property. The constructors pass true to hand over a
// refresh callback; the refresh itself passes false, so rebuilding the menu does not register
// another callback each time the source changes.
void MonitorOutputBlock::populateSourceMenu(bool registerClosure) {
  if (!monitor) return;
  std::function<void()> refresh;
  if (registerClosure) {
    ws::WeakRef<MonitorOutputBlock> weak(this);
    // The callback can outlive the block, so it holds a weak reference and does nothing once the
    // block is gone. After the rebuild, hardwareSync sets the selected entry again.
    refresh = [weak] {
      if (MonitorOutputBlock* self = weak.get()) {
        self->populateSourceMenu(false);
        self->hardwareSync();
      }
    };
  }
  inputSelectButton->populate(monitor->source(), std::move(refresh));
}

// Subscribes the block to its model. Level, mute, dim, sum and focus changes all run the full
// hardwareSync, which is virtual and so reaches the subclass's version; the offline flag only runs
// updateOffline.
void MonitorOutputBlock::registerOutputClosures() {
  ws::WeakRef<MonitorOutputBlock> weak(this);
  auto sync = [weak] {
    if (MonitorOutputBlock* self = weak.get()) self->hardwareSync();
  };
  if (monitor) {
    monitor->addChangeNotificationForLevel(kUIListenerKey, sync);
    monitor->addChangeNotificationMute(kUIListenerKey, sync);
    monitor->addChangeNotificationDim(kUIListenerKey, sync);
    monitor->addChangeNotificationSumToMono(kUIListenerKey, sync);
  }
  // The focus property is taken from the first device whatever unit the block belongs to, so a
  // block of the second unit listens there too.
  if (!audioDevices.empty() && audioDevices.front())
    if (auto focus = audioDevices.front()->_controlFocus()) focus->addChangeNotificationForName(kUIListenerKey, sync);
  // The sign is tested before the cast, since a negative index would turn into a huge unsigned
  // one.
  if (deviceIndex >= 0 && static_cast<std::size_t>(deviceIndex) < audioDevices.size() && audioDevices[deviceIndex])
    if (auto offline = audioDevices[deviceIndex]->offline())
      offline->addChangeNotificationForName(kUIListenerKey, [weak] {
        if (MonitorOutputBlock* self = weak.get()) self->updateOffline();
      });
}

// A block with a negative index belongs to no unit and is shown as offline.
void MonitorOutputBlock::updateOffline() {
  setOffline(deviceIndex < 0 || UnitOffline(static_cast<std::size_t>(deviceIndex)));
  setNeedsLayout(true);
}

// Without a monitor the three values are empty, and ShowFlag hides all three buttons.
void MonitorOutputBlock::syncSwitches() {
  ShowFlag(*muteButton, monitor ? monitor->mute() : std::nullopt);
  ShowFlag(*dimButton, monitor ? monitor->dim() : std::nullopt);
  ShowFlag(*sumButton, monitor ? monitor->sumToMono() : std::nullopt);
}

// Shows the level on the knob and returns whether there was one; MonitorMain picks its icon by the
// result. Without a level the knob is hidden and keeps its last position.
bool MonitorOutputBlock::syncLevel() {
  const std::optional<UInt32> level = monitor && monitor->_Level() ? monitor->_Level()->value() : std::nullopt;
  if (!level) {
    gainKnob->setHidden(true);
    return false;
  }
  // Reaching this line means the level was read, so monitor is not null here. The range is read
  // anew on each sync, and sliderChanged does the same, so both directions of the conversion
  // follow a changed range.
  const AttenuationSpan span = SpanOf(monitor->_Range() ? monitor->_Range()->value() : std::nullopt);
  gainKnob->setUIValue(KnobPosition(*level, span));
  gainKnob->setStringValue(LevelText(*level));
  gainKnob->setHidden(false);
  return true;
}

// Redraws the knob only when the focus really changed, as this runs with every sync, including
// those for level changes.
void MonitorOutputBlock::syncFocus() {
  const bool focused = monitor && monitor->inFocus();
  if (gainKnob->selected != focused) {
    gainKnob->selected = focused;
    gainKnob->setNeedsDisplay(true);
  }
}

// Selects the entry of the given source property, or hides the menu when the property is null or
// has no selection. The source is a parameter because the main output can show either of two.
void MonitorOutputBlock::syncSourceMenu(const std::shared_ptr<CoreAudioNestedProperty>& source) {
  const std::optional<int> index = source ? source->selectedIndex() : std::nullopt;
  if (!index) {
    inputSelectButton->setHidden(true);
    return;
  }
  // Set without notification, so that showing the model's choice is not taken for a pick and
  // written back.
  inputSelectButton->customMenuWindow()->menuView->setWithoutNotificationNested(*index);
  inputSelectButton->setHidden(false);
}

int MonitorOutputBlock::chosenSourceIndex() {
  CustomMenuView* view = inputSelectButton->menuView();
  // A menu without sub-menus numbers its entries by position: its flat
  // index keeps the last synchronised entry, and a pick read from it would
  // write the old source again.
  return static_cast<int>(view->hasSubMenu ? view->flatIndex : view->selectedIndex());
}

// By the time this is called the button has already flipped, so toggleState is the new value to
// write. Senders other than the three toggles are ignored here; the subclasses handle their menu
// and source buttons first.
void MonitorOutputBlock::buttonClicked(CustomButton* sender) {
  if (!monitor) return;
  if (sender == muteButton.get()) {
    monitor->setMute(sender->toggleState);
    // The mute-all button depends on the single mutes, so it is brought up to date after each mute
    // click.
    if (viewController) viewController->updateMuteAllButton();
  } else if (sender == dimButton.get()) {
    monitor->setDim(sender->toggleState);
  } else if (sender == sumButton.get()) {
    monitor->setSumToMono(sender->toggleState);
  }
}

// Turns the knob position into a level with the span that syncLevel uses for display: on a range
// of -96 to 0, a knob at half way writes -48.
void MonitorOutputBlock::sliderChanged(CustomSlider* slider) {
  if (!monitor || !slider) return;
  const AttenuationSpan span = SpanOf(monitor->_Range() ? monitor->_Range()->value() : std::nullopt);
  monitor->setValue(LevelForKnob(slider->value, span));
}

// --- MonitorHeadphone ---------------------------------------------------------------

MonitorHeadphone::MonitorHeadphone(std::shared_ptr<MonitorControl> control, EOutputDisplaySetup displayConfiguration,
                                   int unitIndex)
    : MonitorOutputBlock(std::move(control), unitIndex, NSSize(ui::monitorSidebarWidth, 120), NSPoint(100, 100)) {
  // The order matters: the toggles, menu and knob must all exist before registerOutputClosures and
  // the first hardwareSync, since the sync functions use the pointers without a check.
  makeToggles(92);
  makeSourceMenu(NSRect(8, 6, 132, 16));
  iconImage = NSImage::imageNamed("output-icon-headphones");
  populateSourceMenu(true);
  inputSelectButton->listeners.push_back(this);
  addSubview(inputSelectButton);
  gainKnob = std::make_shared<CustomSlider>(NSRect(46, 29, 56, 57), "input-gain-knob", 57, this);
  gainKnob->setFrameOrigin(NSPoint(46, 29));
  addSubview(gainKnob);
  addToggles();
  registerOutputClosures();
  configureDisplay(displayConfiguration);
  hardwareSync();
  updateOffline();
}

// Hides the controls only for a block whose typeText is exactly "HP2", in a configuration other
// than the speaker sets. drawRect reads the same flag and then leaves out icon and labels.
void MonitorHeadphone::configureDisplay(EOutputDisplaySetup configuration) {
  hideForConfiguration =
      typeText == "HP2" && configuration != EOutputDisplaySetup::eOutputDisplaySetup_Mvn2SpeakerSets;
  for (NSView* control : std::initializer_list<NSView*>{inputSelectButton.get(), gainKnob.get(), muteButton.get(),
                                                        dimButton.get(), sumButton.get()})
    control->setHidden(hideForConfiguration);
  setNeedsDisplay(true);
}

// The result of syncLevel is not needed here, because the headphone icon stays the same with or
// without a level.
void MonitorHeadphone::hardwareSync() {
  syncSwitches();
  syncLevel();
  syncFocus();
  syncSourceMenu(monitor ? monitor->source() : nullptr);
}

// Adds one help region per control, its key made of prefix and name, such as "HP1MuteButton". Any
// name other than "HP1" gets the "HP2" prefix. The frames are copied at the time of the call, so
// the controls must already be in place.
void MonitorHeadphone::defineHelpRegions(const std::string& name) {
  const std::string prefix = name == "HP1" ? "HP1" : "HP2";
  const std::pair<NSView*, const char*> regions[] = {{inputSelectButton.get(), "SourceDropdown"},
                                                     {gainKnob.get(), "OutputLevel"},
                                                     {muteButton.get(), "MuteButton"},
                                                     {dimButton.get(), "DimButton"},
                                                     {sumButton.get(), "SumToMonoButton"}};
  for (const auto& [control, key] : regions) helpRegions.push_back({prefix + key, control->frame(), false});
}

// A menu pick goes straight to the monitor's source property; everything else, and any click
// without a monitor, goes to the base class, which ignores it when there is no monitor.
void MonitorHeadphone::buttonClicked(CustomButton* sender) {
  if (monitor && sender == inputSelectButton.get()) {
    if (auto source = monitor->source()) source->setSelectedIndex(chosenSourceIndex());
    return;
  }
  MonitorOutputBlock::buttonClicked(sender);
}

void MonitorHeadphone::drawRect(const NSRect& dirtyRect) {
  kBlockBackground.setFill();
  NSRectFill(dirtyRect);
  // The background is painted before this return, so a hidden configuration leaves a plain block
  // and no old drawing.
  if (hideForConfiguration) return;
  DrawIcon(iconImage, NSPoint(110, 50));
  const bool multiUnit = audioDevices.size() >= 2;
  DrawLabel(typeText, NSRect(17, multiUnit ? 53 : 49, 20, 20), NSTextAlignmentLeft);
  // With two or more units the block also shows a letter, "A" for index 0 and "B" for any other;
  // the label above it moves from y 49 to 53 to make room.
  if (multiUnit) DrawLabel(deviceIndex == 0 ? "A" : "B", NSRect(17, 43, 18, 20), NSTextAlignmentCenter);
}

// --- MonitorMain ---------------------------------------------------------------------

MonitorMain::MonitorMain(std::shared_ptr<MonitorControlWithAltSource> control, EOutputDisplaySetup, int unitIndex,
                         std::shared_ptr<CoreAudioTripletProperty> withMainOutMode)
    : MonitorOutputBlock(control, unitIndex, NSSize(ui::monitorSidebarWidth, 138), NSPoint(100, 50)),
      mainMonitor(std::move(control)),
      mainOutMode(std::move(withMainOutMode)) {
  // The base class is initialised before the members, so it receives its copy of the control
  // before the move empties the parameter. monitor and mainMonitor then point to the same object,
  // the second with access to the alternate source.
  makeToggles(110);
  makeSourceMenu(NSRect(8, 9, 88, 16));
  sourceButton = std::make_shared<CustomButton>(NSRect(100, 6, 40, 22), "Source");
  iconImage = NSImage::imageNamed("output-icon-speaker");

  populateSourceMenu(true);
  inputSelectButton->listeners.push_back(this);
  addSubview(inputSelectButton);
  helpRegions.push_back({"MainSourceDropdown", inputSelectButton->frame(), false});

  gainKnob = std::make_shared<CustomSlider>(NSRect(39, 31, 71, 71), "output-volume-knob-main", 71, this);
  addSubview(gainKnob);
  helpRegions.push_back({"MainOutputLevel", gainKnob->frame(), false});

  addToggles();
  helpRegions.push_back({"MainMuteButton", muteButton->frame(), false});
  helpRegions.push_back({"MainDimButton", dimButton->frame(), false});
  helpRegions.push_back({"MainSumToMonoButton", sumButton->frame(), false});

  StyleToggle(*sourceButton);
  sourceButton->buttonColorOn = NSColor::rgb255(166, 168, 171);
  sourceButton->listeners.push_back(this);
  addSubview(sourceButton);
  helpRegions.push_back({"SourceToggleButton", sourceButton->frame(), false});

  ws::WeakRef<MonitorMain> weak(this);
  auto sync = [weak] {
    if (MonitorMain* self = weak.get()) self->hardwareSync();
  };
  registerOutputClosures();
  if (mainMonitor) {
    // A change of the alternate source rebuilds the menu before the sync, whereas the flag that
    // switches between the sources only needs the sync.
    if (auto alt = mainMonitor->altSource())
      alt->addChangeNotificationForName(kUIListenerKey, [weak] {
        if (MonitorMain* self = weak.get()) {
          self->populateSourceMenu(false);
          self->hardwareSync();
        }
      });
    if (auto useAlt = mainMonitor->useAltSource()) useAlt->addChangeNotificationForName(kUIListenerKey, sync);
  }
  if (mainOutMode) mainOutMode->addChangeNotificationForName(kUIListenerKey, sync);

  for (NSView* control : std::initializer_list<NSView*>{gainKnob.get(), muteButton.get(), dimButton.get(),
                                                        sumButton.get()})
    control->setHidden(hideForConfiguration);
  hardwareSync();
  updateOffline();
}

// Reads the whole block from the model. The flag for the alternate source decides which of the two
// source properties the menu shows; if it cannot be read, both the menu and the source button are
// hidden, since it is unknown which one is in use.
void MonitorMain::hardwareSync() {
  syncSwitches();
  // Without a readable level the speaker icon gives way to the line icon, matching the hidden
  // knob.
  iconImage = NSImage::imageNamed(syncLevel() ? "output-icon-speaker" : "altSectionLineIcon");
  syncFocus();
  auto useAlt = mainMonitor ? mainMonitor->useAltSource() : nullptr;
  const std::optional<bool> alternate = useAlt ? useAlt->value() : std::nullopt;
  if (!alternate) {
    sourceButton->setHidden(true);
    inputSelectButton->setHidden(true);
  } else {
    ShowFlag(*sourceButton, *alternate);
    sourceButton->setButtonText(*alternate ? "Src 2" : "Src 1");
    syncSourceMenu(*alternate ? mainMonitor->altSource() : mainMonitor->source());
  }
  // The icon is painted by drawRect and not by a subview, so a changed icon needs a redraw of the
  // block.
  setNeedsDisplay(true);
}

// Handles the menu and the source button itself and passes the toggles to the base class. Without
// a readable alternate flag both clicks are dropped, as there is no telling which source they
// concern.
void MonitorMain::buttonClicked(CustomButton* sender) {
  if (sender == inputSelectButton.get() || sender == sourceButton.get()) {
    auto useAlt = mainMonitor ? mainMonitor->useAltSource() : nullptr;
    const std::optional<bool> alternate = useAlt ? useAlt->value() : std::nullopt;
    if (!alternate) return;
    if (sender == sourceButton.get()) {
      // Writes the opposite of the value just read from the model, not the button's toggleState,
      // so the result does not depend on how the button stands.
      useAlt->setValue(!*alternate);
    } else if (auto source = *alternate ? mainMonitor->altSource() : mainMonitor->source()) {
      source->setSelectedIndex(chosenSourceIndex());
    }
    return;
  }
  MonitorOutputBlock::buttonClicked(sender);
}

void MonitorMain::drawRect(const NSRect& dirtyRect) {
  kBlockBackground.setFill();
  NSRectFill(dirtyRect);
  DrawIcon(iconImage, NSPoint(115, 58));
  DrawLabel("Main", NSRect(14, 58, 25, 20), NSTextAlignmentLeft);
}

// --- MonitorAlt -----------------------------------------------------------------------

namespace {
// Identifiers of the main-out modes in which the speaker-set block is shown; in any other known
// mode it is hidden.
constexpr UInt32 kModeTwoSets = 2;
constexpr UInt32 kModeThreeSets = 3;
}  // namespace

MonitorAlt::MonitorAlt(std::shared_ptr<CoreAudioTripletProperty> _source, EOutputDisplaySetup, int unitIndex,
                       std::shared_ptr<CoreAudioSpeakerSetProperty> speakerSet,
                       std::shared_ptr<CoreAudioTripletProperty> withMainOutMode)
    : CustomNSView(NSZeroRect),
      deviceIndex(unitIndex),
      source(std::move(_source)),
      speakerSetMask(std::move(speakerSet)),
      mainOutMode(std::move(withMainOutMode)) {
  const NSColor off = NSColor::rgb255(62, 62, 66);
  mainButton = std::make_shared<CustomImageButton>(
      NSRect(ui::monitorSidebarButton1X, 6, ui::monitorSidebarButtonWidth, 22), off, "spSetON1", "spSet1");
  alt1Button = std::make_shared<CustomImageButton>(
      NSRect(ui::monitorSidebarButton2X, 6, ui::monitorSidebarButtonWidth, 22), off, "spSetON2", "spSet2");
  alt2Button = std::make_shared<CustomImageButton>(
      NSRect(ui::monitorSidebarButton3X, 6, ui::monitorSidebarButtonWidth, 22), off, "spSetON3", "spSet3");
  setFrameSize(NSSize(ui::monitorSidebarWidth, 34));
  setFrameOrigin(NSPoint(100, 100));
  setWantsLayer(true);
  iconImage = NSImage::imageNamed("altSectionLineIcon");
  for (CustomImageButton* button : {mainButton.get(), alt1Button.get(), alt2Button.get()}) {
    button->listeners.push_back(this);
    button->buttonColorOff = off;
    button->buttonColorOn = NSColor::rgb255(166, 168, 171);
    StyleToggle(*button);
    addSubview(retainObject(button));
  }
  // The block has no superview yet, so this first update sets visibility without laying out the
  // sidebar.
  updateMainOutMode();
  updateSpeakerSetButtons();

  ws::WeakRef<MonitorAlt> weak(this);
  if (speakerSetMask)
    speakerSetMask->addChangeNotificationForName(kUIListenerKey, [weak] {
      if (MonitorAlt* self = weak.get()) self->updateSpeakerSetButtons();
    });
  if (mainOutMode)
    mainOutMode->addChangeNotificationForName(kUIListenerKey, [weak] {
      if (MonitorAlt* self = weak.get()) self->updateMainOutMode();
    });
  if (deviceIndex >= 0 && static_cast<std::size_t>(deviceIndex) < audioDevices.size() && audioDevices[deviceIndex])
    if (auto offline = audioDevices[deviceIndex]->offline())
      offline->addChangeNotificationForName(kUIListenerKey, [weak] {
        if (MonitorAlt* self = weak.get()) self->updateOffline();
      });
  updateOffline();
}

void MonitorAlt::updateOffline() {
  setOffline(deviceIndex < 0 || UnitOffline(static_cast<std::size_t>(deviceIndex)));
  setNeedsLayout(true);
}

// Shows two or three buttons according to the mode and hides the whole block in other modes. An
// unreadable mode leaves everything as it was.
void MonitorAlt::updateMainOutMode() {
  const std::optional<UInt32> mode = mainOutMode ? mainOutMode->currentID() : std::nullopt;
  if (mode) {
    if (*mode == kModeTwoSets || *mode == kModeThreeSets) {
      mainButton->setHidden(false);
      alt1Button->setHidden(false);
      alt2Button->setHidden(*mode == kModeTwoSets);
      setHidden(false);
      updateSpeakerSetButtons();
    } else {
      for (CustomImageButton* button : {mainButton.get(), alt1Button.get(), alt2Button.get()})
        button->setHidden(true);
      setHidden(true);
    }
  }
  // The sidebar skips hidden blocks when stacking, so it must lay out again for the others to
  // close the gap or make room.
  if (NSView* section = superview()) section->layout();
}

// Shows the mask on the buttons: bit 1 is the main set, 2 the first alternate and 4 the second. A
// mask of 5 lights main and alt 2 and leaves alt 1 off. Without a mode that has speaker sets, or
// with a mask outside 1 to 7, the buttons keep their state.
void MonitorAlt::updateSpeakerSetButtons() {
  const std::optional<UInt32> mode = mainOutMode ? mainOutMode->currentID() : std::nullopt;
  if (!mode || (*mode != kModeTwoSets && *mode != kModeThreeSets)) return;
  auto inner = speakerSetMask ? speakerSetMask->speakerSetSelections() : nullptr;
  const std::optional<UInt32> sets = inner ? inner->value() : std::nullopt;
  if (!sets || *sets < 1 || *sets > 7) return;
  const std::pair<CustomImageButton*, UInt32> buttons[] = {
      {mainButton.get(), 1}, {alt1Button.get(), 2}, {alt2Button.get(), 4}};
  for (const auto& [button, bit] : buttons) {
    // Notifications are held back while the state is set; otherwise the change would arrive in
    // buttonClicked and write the mask again.
    button->preventNotification = true;
    button->toggleState = (*sets & bit) != 0;
    button->setNeedsDisplay(true);
    button->preventNotification = false;
  }
}

void MonitorAlt::hardwareSync() {
  updateMainOutMode();
  updateSpeakerSetButtons();
  setNeedsDisplay(true);
}

// An empty result means that there is nothing to write; buttonClicked then leaves the mask alone.
std::optional<UInt32> MonitorAlt::CommandClickResult(std::optional<UInt32> current, UInt32 bit) {
  return SpeakerSetsAfterCommandClick(current, bit);
}

// A plain click selects the clicked set alone: with mask 5, a click on alt 1 writes 2. A
// command-click combines the clicked bit with the current mask by the rule in CommandClickResult.
void MonitorAlt::buttonClicked(CustomButton* sender) {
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
    // The event can be null, which counts as a plain click.
    const bool command = sender->lastEvent && (sender->lastEvent->modifierFlags() & NSEventModifierFlagCommand);
    if (!command) {
      speakerSetMask->setValue(SpeakerSetFromRaw(bit));
    } else {
      auto inner = speakerSetMask->speakerSetSelections();
      const std::optional<UInt32> current = inner ? inner->value() : std::nullopt;
      if (auto result = CommandClickResult(current, bit)) {
        speakerSetMask->setValue(SpeakerSetFromRaw(*result));
      } else if (!current || *current < 1 || *current > 7) {
        // No set is known to add to or take from: the clicked button
        // returns to the state it had before the click.
        sender->preventNotification = true;
        sender->toggleState = !sender->toggleState;
        sender->setNeedsDisplay(true);
        sender->preventNotification = false;
      }
    }
  }
  // The click has already flipped the button, so the buttons are read back from the mask. Clicking
  // the only selected set, for instance, turns its button off, and this lights it again if the
  // mask still holds the bit.
  updateSpeakerSetButtons();
}

void MonitorAlt::drawRect(const NSRect& dirtyRect) {
  kBlockBackground.setFill();
  NSRectFill(dirtyRect);
}

// --- MonitorHeader ---------------------------------------------------------------------

MonitorHeader::MonitorHeader() : CustomNSView(NSZeroRect) {}

// Creates the three labels from the frame size and isMultiUnit, so both must be set before the
// call. Call it once: a second call would append three more labels while the indexes below still
// meant the first three.
void MonitorHeader::finishInitialization() {
  PaintLayer(*this, NSColor::blackColor());
  const CGFloat w = frame().size.width;
  const CGFloat h = frame().size.height;
  for (int c = 0; c < 3; ++c) {
    // Each label is a third of the width, shifted left by 5: at a width of 150 they start at -5,
    // 45 and 95.
    auto label = std::make_shared<NSText>(NSRect(c * w / 3 - 5, h / 2 - 6, w / 3, 10));
    label->setBackgroundColor(NSColor::blackColor());
    label->setSelectable(false);
    label->setEditable(false);
    label->setTextColor(NSColor::whiteColor());
    label->setAlignment(NSTextAlignmentCenter);
    label->setFont(NSFont::fontWithName("Helvetica Neue", textSize));
    label->setString(isMultiUnit ? "A HP" : "HP");
    addSubview(label);
    channelLabels.push_back(label);
  }
  channelLabels[1]->setString("B HP");
  channelLabels[2]->setString("Main");
  // The labels keep their frames whatever their texts need.
  for (int c = 0; c < 3; ++c) channelLabels[c]->setFrame(NSRect(c * w / 3 - 5, h / 2 - 6, w / 3, 10));
  channelLabels[0]->setHidden(false);
  channelLabels[2]->setHidden(false);
  // The middle label names the second unit's headphones and is shown only when there is more than
  // one unit.
  channelLabels[1]->setHidden(!isMultiUnit);
}

// --- MonitorSidebar ----------------------------------------------------------------------

MonitorSidebar::MonitorSidebar(const std::vector<std::shared_ptr<AudioDevice>>& devices) : CustomNSView(NSZeroRect) {
  descriptor = "monitorSidebar";
  setFrameSize(NSSize(ui::monitorSidebarWidth, ui::setElsewhere));
  setFrameOrigin(NSPoint(0, 0));
  PaintLayer(*this, NSColor::blackColor());
  const std::size_t n = devices.size();
  const auto setup = EOutputDisplaySetup::eOutputDisplaySetup_Mvn2MainSpeakers;

  monitorHeader = std::make_shared<MonitorHeader>();
  monitorHeader->_displayConfiguration = setup;
  // These values must precede finishInitialization, which reads them just once.
  monitorHeader->isMultiUnit = n > 1;
  monitorHeader->setFrameSize(NSSize(ui::monitorSidebarWidth, 0));
  monitorHeader->finishInitialization();

  monitorMeterBlock = std::make_shared<MonitorMeterBlock>(setup, n > 1);
  monitorMeterBlock->layoutType = MeterLayoutType::input;

  // The main output and the speaker sets come from the first unit alone. With no units, or an
  // empty first slot, the blocks are still built, with null properties that their sync functions
  // accept.
  const std::shared_ptr<AudioDevice> unitA = n > 0 ? devices.front() : nullptr;
  monitorAlt = std::make_shared<MonitorAlt>(unitA ? unitA->auxOutSource() : nullptr, setup, 0,
                                            unitA ? unitA->speakerSet() : nullptr,
                                            unitA ? unitA->mainOutMode() : nullptr);
  monitorMain = std::make_shared<MonitorMain>(unitA ? unitA->mainOut() : nullptr, setup, 0,
                                              unitA ? unitA->mainOutMode() : nullptr);
  addSubview(monitorHeader);
  addSubview(monitorMeterBlock);
  addSubview(monitorAlt);
  addSubview(monitorMain);

  ws::WeakRef<MonitorSidebar> weak(this);
  // At most two units get a headphone block; further devices are ignored here. An empty slot still
  // gets one, so that the block index matches the device index.
  for (std::size_t i = 0; i < 2 && i < n; ++i) {
    const std::shared_ptr<AudioDevice>& unit = devices[i];
    // The unit's headphones, also when the list of its monitor outputs was
    // built without them: their unread values hide the block's controls.
    auto headphone = std::make_shared<MonitorHeadphone>(unit ? unit->hp1Monitor() : nullptr, setup,
                                                        static_cast<int>(i));
    monitorHeadphones.push_back(headphone);
    addSubview(headphone);
    headphone->deviceIndex = static_cast<int>(i);
    headphone->typeText = " HP ";
    headphone->defineHelpRegions(" HP ");
    if (unit)
      if (auto offline = unit->offline())
        offline->addChangeNotificationForName(kUIListenerKey, [weak] {
          if (MonitorSidebar* self = weak.get()) self->layout();
        });
  }
  // This order is both the stacking order in layout, starting at y 0, and the numbering that
  // hideChannelBlock uses: 0 main, 1 speaker sets, then the headphones.
  blocks = {monitorMain, monitorAlt};
  for (const auto& headphone : monitorHeadphones) blocks.push_back(headphone);
}

void MonitorSidebar::layout() {
  // The sidebar's own height serves until the mixer view exists; after that it follows the mixer.
  CGFloat H = frame().size.height;
  if (viewController && viewController->mainWindowView && viewController->mainWindowView->cV &&
      viewController->mainWindowView->cV->mixerView && viewController->mainWindowView->cV->mixerView->cV)
    H = viewController->mainWindowView->cV->mixerView->cV->frame().size.height;
  // Stacks the visible blocks with one point after each. With heights 138, 34 and 120 they start
  // at 0, 139 and 174, and y ends at 295; if the speaker sets are hidden, the headphones start at
  // 139 instead.
  CGFloat y = 0;
  for (const auto& block : blocks) {
    if (!block || block->isHidden()) continue;
    block->layout();
    block->setFrameOrigin(NSPoint(0, y));
    y += block->frame().size.height + 1;
  }
  const CGFloat headerHeight = monitorHeader->frame().size.height;
  monitorHeader->setFrameOrigin(NSPoint(0, H - headerHeight));
  // A page lower than the stacked blocks leaves the meters no room.
  monitorMeterBlock->setFrameSize(NSSize(ui::monitorSidebarWidth, std::max<CGFloat>(0, H - headerHeight - y)));
  monitorMeterBlock->layout();
  // The origin is worked out from the height the meter block has after its own layout, so its
  // upper edge meets the header even if that layout changed the height.
  monitorMeterBlock->setFrameOrigin(NSPoint(0, H - headerHeight - monitorMeterBlock->frame().size.height));
  setFrameSize(NSSize(ui::monitorSidebarWidth, H));
  CustomNSView::layout();
}

// The button's index is a position in blocks, and its toggle being on means that the block is
// shown. A null button or an index out of range is ignored. The layout afterwards closes the gap
// or makes room.
void MonitorSidebar::hideChannelBlock(CustomButton* button) {
  if (!button || button->index < 0 || static_cast<std::size_t>(button->index) >= blocks.size()) return;
  blocks[static_cast<std::size_t>(button->index)]->setHidden(!button->toggleState);
  layout();
}

void MonitorSidebar::drawRect(const NSRect& dirtyRect) {
  NSColor::blackColor().setFill();
  NSRectFill(dirtyRect);
}
