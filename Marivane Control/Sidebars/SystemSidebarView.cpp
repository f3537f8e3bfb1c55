/*
 * Draws the system column and keeps its menu rows in step with the first audio device. populate()
 * binds the menus and registers change closures; these run the two sync methods, which read the
 * selected index from the row's wrapper and hand it to showRow(). A pick travels the other way:
 * buttonClicked() writes it to the wrapper, then shows what the wrapper reports. The row number
 * ties the look table, the label and button arrays and rowProperty() together, so their order must
 * match the Row enum.
 */
#include "SystemSidebarView.h"

#include "AppGlobals.h"
#include "AudioDevice.h"
#include "UIConstants.h"
#include "ViewLook.h"

namespace {

struct RowLook {
  const char* caption;
  CGFloat y;  // below the header
  const char* placeholder;
  const char* helpKey;
};

// Indexed by Row. y is the top of the button, and the caption takes the 12 points above it: for
// Clock Source the caption runs from 75 - 12 = 63 to 75 and the button from 75 to 91, measured
// below the header.
constexpr RowLook kRows[SystemSidebar::kRowCount] = {
    {"Clock Source", 75, "Internal", "ClockSourceMenu"},
    {"Sample Rate", 113, "44.1 kHz", "SampleRateMenu"},
    {"Peak Hold", 163, "2 Seconds", "PeakHoldMenu"},
    {"Over Hold", 199, "2 Seconds", "OverHoldMenu"},
    {"Talkback Source", 249, "Pravena 20", "TalkbackSourceMenu"},
    {"Talkback Destination", 287, "Playback 1-2", "TalkbackDestinationMenu"},
    {"Keyboard Volume", 337, "Main out", "KeyboardVolumeMenu"},
};

constexpr CGFloat kRowX = 11;
constexpr CGFloat kRowWidth = 108;
constexpr CGFloat kSystemSidebarViewRowHeight = 16;
constexpr CGFloat kCaptionHeight = 12;
// Shared by the outline in drawRect() and the help region, so both stay the same size. It ends 52
// points below the header, 11 above the first caption.
const NSRect kStatusBox(11, ui::headerHeight + 6, 108, 46);
const NSColor kSystemSidebarViewBackground = NSColor::rgb255(26, 26, 28);
const NSColor kSystemSidebarViewOutline = NSColor::rgb255(62, 62, 62);
// Compared with the status line's whole text in drawRect(); other wording, even in letter case,
// counts as not ready.
constexpr char kReady[] = "Ready";

bool IsHoldRow(int r) { return r == SystemSidebar::PeakHold || r == SystemSidebar::OverHold; }

}  // namespace

// Does not check r, unlike rowLabel() and rowButton(): the caller must pass 0 to kRowCount - 1.
CGFloat SystemSidebar::rowButtonY(int r) { return ui::headerHeight + kRows[r].y; }

SystemSidebar::SystemSidebar(const NSRect& frame) : CustomNSView(frame) {
  header = std::make_shared<ChannelHeader>();
  statusLabel = MakeCaption(NSZeroRect, "", NSColor::colorWithCalibratedRed(0.5, 0.5, 0.5, 1), HNFont10);
  // Addresses of the members, in Row order, so that one loop can create the controls in place.
  std::shared_ptr<NSTextField>* labels[kRowCount] = {&clockSourceLabel,     &sampleRateLabel,
                                                     &peakHoldLabel,        &overHoldLabel,
                                                     &talkbackSourceLabel,  &talkbackDestinationLabel,
                                                     &keyboardVolumeLabel};
  std::shared_ptr<CustomMenuButton>* buttons[kRowCount] = {
      &clockSourceButton,    &sampleRateButton,          &peakHoldButton,      &overHoldButton,
      &talkbackSourceButton, &talkbackDestinationButton, &keyboardVolumeButton};
  // Creates the controls before the second loop, which reaches them through rowButton() and
  // rowLabel() and dereferences the result without a null check.
  for (int r = 0; r < kRowCount; ++r) {
    *labels[r] = MakeCaption(NSZeroRect, "", NSColor::rgb255(123, 123, 136), HNFont9);
    *buttons[r] = std::make_shared<CustomMenuButton>(NSRect(kRowX, rowButtonY(r), kRowWidth, kSystemSidebarViewRowHeight),
                                                     kRows[r].placeholder, NSColor::rgb255(49, 49, 53));
  }

  setFrameSize(NSSize(kWidth, 100));
  setFrameOrigin(NSPoint(100, 100));
  setWantsLayer(true);

  header->setFrameSize(NSSize(kWidth, ui::headerHeight));
  header->setFrameOrigin(NSPoint(0, 0));
  header->channelLabel->setStringValue("System");
  header->channelLabel->setFrameSize(NSSize(kWidth, header->textSize + 4));
  header->channelLabel->setFrameOrigin(NSPoint(0, ui::headerHeight / 2 - header->textSize / 2 - 4));
  header->channelLabel->setSelectable(false);
  header->channelLabel->setEditable(false);
  header->channelLabel->setFont(HNFont10);
  addSubview(header);

  statusLabel->setFrame(NSRect(0, ui::headerHeight + 26, kWidth, 12));
  // Stands until hardwareSync() reads a status text. As it differs from "Ready", the lamp is red
  // until then.
  statusLabel->setStringValue("No System");
  addSubview(statusLabel);

  for (int r = 0; r < kRowCount; ++r) {
    CustomMenuButton& button = *rowButton(r);
    addSubview(*buttons[r]);
    button.buttonColorOff = NSColor::rgb255(49, 49, 53);
    button.textColor = NSColor::rgb255(166, 168, 171);
    button.strokeColor = NSColor::rgb255(82, 82, 86);
    button.radius = 10;
    // Routes the menu's picks to buttonClicked(), which tells the rows apart by the sender's
    // address.
    button.listeners.emplace_back(this);
    NSTextField& label = *rowLabel(r);
    label.setFrame(NSRect(0, rowButtonY(r) - kCaptionHeight, kWidth, kCaptionHeight));
    label.setStringValue(kRows[r].caption);
    addSubview(*labels[r]);
    // One region covers caption and button together: for Clock Source it starts at 63 below the
    // header and is 12 + 16 = 28 high.
    helpRegions.push_back(
        {kRows[r].helpKey, NSRect(kRowX, rowButtonY(r) - kCaptionHeight, kRowWidth, kSystemSidebarViewRowHeight + kCaptionHeight)});
  }
}

// The pointer stays owned by the member; a row number out of range gives null.
NSTextField* SystemSidebar::rowLabel(int r) const {
  const std::shared_ptr<NSTextField>* labels[kRowCount] = {&clockSourceLabel,     &sampleRateLabel,
                                                           &peakHoldLabel,        &overHoldLabel,
                                                           &talkbackSourceLabel,  &talkbackDestinationLabel,
                                                           &keyboardVolumeLabel};
  return r >= 0 && r < kRowCount ? labels[r]->get() : nullptr;
}

CustomMenuButton* SystemSidebar::rowButton(int r) const {
  const std::shared_ptr<CustomMenuButton>* buttons[kRowCount] = {
      &clockSourceButton,    &sampleRateButton,          &peakHoldButton,      &overHoldButton,
      &talkbackSourceButton, &talkbackDestinationButton, &keyboardVolumeButton};
  return r >= 0 && r < kRowCount ? buttons[r]->get() : nullptr;
}

// The one place that maps a row to a device setting. Binding, synchronising and writing all go
// through it, so a new row needs its case here as well as its entries in the table and arrays.
std::shared_ptr<TripletPropertyProtocol> SystemSidebar::rowProperty(AudioDevice& device, int r) {
  switch (r) {
    case ClockSource: return device.clockSource();
    case SampleRate: return device.sampleRate();
    case PeakHold: return device.peakHoldMode();
    case OverHold: return device.overHoldMode();
    case TalkbackSource: return device.talkBackSource();
    case TalkbackDestination: return device.talkBackDestination();
    case KeyboardVolume: return device.keyboardVolumeControls();
    default: return nullptr;
  }
}

void SystemSidebar::populate() {
  if (audioDevices.empty() || !audioDevices.front()) {
    clockHardwareSync();
    hardwareSync();
    return;
  }
  AudioDevice& device = *audioDevices.front();
  // The closures are handed to device objects, so they hold the sidebar weakly and do nothing once
  // it is gone.
  ws::WeakRef<SystemSidebar> weakSelf(this);
  auto sync = [weakSelf] {
    if (SystemSidebar* self = weakSelf.get()) self->hardwareSync();
  };
  if (auto master = device.masterDevice()) master->addChangeNotificationForName(kUIListenerKey, sync);
  // The clock row needs its own closure because hardwareSync() leaves that row out. The clock is
  // synchronised first, then the rest.
  clockSourceButton->populate(rowProperty(device, ClockSource), [weakSelf] {
    if (SystemSidebar* self = weakSelf.get()) {
      self->clockHardwareSync();
      self->hardwareSync();
    }
  });
  for (int r : {SampleRate, PeakHold, OverHold, KeyboardVolume}) rowButton(r)->populate(rowProperty(device, r), sync);
  if (auto status = device.systemStatusText()) status->addChangeNotificationForName(kUIListenerKey, sync);
  for (int r : {TalkbackSource, TalkbackDestination}) rowButton(r)->populate(rowProperty(device, r), sync);
  // Shows the present values now, without waiting for a first change notice.
  clockHardwareSync();
  hardwareSync();
}

// Index 3 shows the Sample Rate row with its fourth item selected, but hides the Peak Hold row; a
// negative index hides either one.
void SystemSidebar::showRow(int r, std::optional<int> index) {
  // A hold value the menu has no item for (above 2) hides its row as no
  // value does.
  if (index && (*index < 0 || (IsHoldRow(r) && *index > 2))) index.reset();
  CustomMenuButton* button = rowButton(r);
  if (index) {
    CustomMenuView* menu = button->menuView();
    // The selection comes from the model, not the user. Without the flag it could be reported as a
    // pick and written back to the device.
    menu->preventNotification = true;
    menu->setSelectedIndex(*index);
    menu->preventNotification = false;
  }
  button->setHidden(!index);
  rowLabel(r)->setHidden(!index);
}

void SystemSidebar::clockHardwareSync() {
  if (audioDevices.empty() || !audioDevices.front()) return;
  auto clock = rowProperty(*audioDevices.front(), ClockSource);
  // The menu is refilled before showRow() selects, because the index counts into the list as it is
  // now.
  clockSourceButton->populate(clock);
  showRow(ClockSource, clock ? clock->selectedIndex() : std::nullopt);
}

void SystemSidebar::hardwareSync() {
  if (audioDevices.empty() || !audioDevices.front()) return;
  AudioDevice& device = *audioDevices.front();
  // These menus keep the items populate() gave them; only the selection is refreshed.
  for (int r : {SampleRate, PeakHold, OverHold, KeyboardVolume}) {
    auto property = rowProperty(device, r);
    showRow(r, property ? property->selectedIndex() : std::nullopt);
  }
  // The talkback menus are refilled on each synchronisation, before the selection is set, so that
  // the index meets the current list.
  for (int r : {TalkbackDestination, TalkbackSource}) {
    auto property = rowProperty(device, r);
    rowButton(r)->populate(property);
    showRow(r, property ? property->selectedIndex() : std::nullopt);
  }
  // Without a status object or a readable text the line keeps what it last showed.
  if (auto status = device.systemStatusText())
    if (auto text = status->value()) statusLabel->setStringValue(*text);
  // drawRect() picks the lamp's colour from the status text, so a changed text needs a redraw of
  // the view itself.
  setNeedsDisplay(true);
}

// Finds the row whose button sent the click and handles that row alone; a sender that is none of
// the row buttons is ignored.
void SystemSidebar::buttonClicked(CustomButton* sender) {
  if (audioDevices.empty() || !audioDevices.front()) return;
  for (int r : {ClockSource, SampleRate, PeakHold, OverHold, KeyboardVolume, TalkbackSource, TalkbackDestination}) {
    CustomMenuButton* button = rowButton(r);
    if (sender != button) continue;
    const NSInteger chosen = button->menuView()->selectedIndex();
    // A negative index means the menu has no selection, so there is nothing to write.
    if (chosen < 0) return;
    // The wrappers write only a value that differs from the current one;
    // a hold wrapper that holds no value yet writes nothing.
    auto property = rowProperty(*audioDevices.front(), r);
    // The device is looked up at the time of the click, so it may lack a setting the row was
    // filled from earlier.
    if (!property) return;
    property->setSelectedIndex(static_cast<int>(chosen));
    // A write the plug-in refused changes nothing and sends no notice: the
    // row shows again the value in force, not the pick.
    showRow(r, property->selectedIndex());
    return;
  }
}

void SystemSidebar::drawRect(const NSRect& dirtyRect) {
  kSystemSidebarViewBackground.setFill();
  NSRectFill(dirtyRect);
  kSystemSidebarViewOutline.setStroke();
  NSBezierPath::bezierPathWithRoundedRect(kStatusBox, 2, 2)->stroke();
  // Drawing happens many times, so the flag keeps the region from being appended again with each
  // redraw.
  if (!statusRegionAdded_) {
    helpRegions.push_back({"SystemStatusDisplay", kStatusBox});
    statusRegionAdded_ = true;
  }
  // Green for "Ready" alone; an error text and the initial "No System" both give red.
  if (statusLabel->stringValue() == kReady)
    NSColor::rgb255(57, 181, 74).setFill();
  else
    NSColor::rgb255(237, 28, 36).setFill();
  // An 8-point lamp centred across the column: 61 + 4 = 65, half of the width of 130.
  NSBezierPath::bezierPathWithOvalInRect(NSRect(61, ui::headerHeight + 12, 8, 8))->fill();
  kSystemSidebarViewOutline.setFill();
  // Lines that divide the rows into groups, each 12 points below a group's last button. After
  // Sample Rate the line is at 113 + 16 + 12 = 141, and the next caption starts at 163 - 12 = 151.
  for (int r : {SampleRate, OverHold, TalkbackDestination})
    NSRectFill(NSRect(kRowX, rowButtonY(r) + kSystemSidebarViewRowHeight + 12, kRowWidth, 1));
}
