/*
 * Builds the column of unit panels and keeps each panel in step with its unit. The sidebar's
 * populate() makes one panel per entry of the global device list and binds it, which hangs a sync
 * closure on the unit's properties. From then on a reported change runs hardwareSync(), which
 * re-reads the unit, shows or hides rows, places them from the top down and rebuilds the help
 * regions. A menu choice is written to the unit's property, and the panel follows when that
 * property reports back. The sidebar's layout() stacks the panels by the heights they measure for
 * themselves.
 */
#include "DeviceSettingsView.h"

#include <algorithm>

#include "AppGlobals.h"
#include "AudioDevice.h"
#include "SnapshotManager.h"
#include "UIConstants.h"
#include "ViewController.h"
#include "ViewLook.h"
#include "ZelnarModelTypes.h"
#include "ZelnarSharedConstants.h"

namespace {
const NSColor kBackground = NSColor::rgb255(26, 26, 28);
const NSColor kFaceOff = NSColor::rgb255(49, 49, 53);
const NSColor kText = NSColor::rgb255(166, 168, 171);
const NSColor kOutline = NSColor::rgb255(82, 82, 86);
const NSColor kDeviceSettingsViewLabelText = NSColor::rgb255(123, 123, 136);
// From one button's top to the next. With a 16 high button and a 12 high label above the next one,
// 10 stay free between rows: 38 - 16 - 12.
constexpr CGFloat kRowStep = 38;
constexpr CGFloat kLabelHeight = 12;
// Also the full size the identify button returns to once its unit is online again.
const NSRect kButtonFrame(0, 0, 108, 16);

struct RowInfo {
  const char* label;
  const char* placeholder;
  const char* helpKey;
};
// Indexed by Row, so the entries must keep the enum's order, which differs from the order on the
// panel: index 2 is Replaces34, yet it is shown fourth.
constexpr RowInfo kRowInfo[DeviceSettingsView::kRowCount] = {
    {"Main Output Format", "Speaker", "MainOutputFormatMenu"},
    {"S/PDIF Coax 1-2 Replaces", "Analog 1-2", "SPDIF12ReplacesMenu"},
    {"S/PDIF Coax 3-4 Replaces", "Analog 1-2", "SPDIF34ReplacesMenu"},
    {"S/PDIF Coax 1-2 Mirrors", "Analog 1-2", "SPDIF12MirrorsMenu"},
    {"S/PDIF Coax 3-4 Mirrors", "Analog 1-2", "SPDIF34MirrorsMenu"},
};
// Top to bottom on the panel.
constexpr DeviceSettingsView::Row kDisplayOrder[] = {DeviceSettingsView::MainOutputFormat,
                                                     DeviceSettingsView::Replaces12, DeviceSettingsView::Mirrors12,
                                                     DeviceSettingsView::Replaces34, DeviceSettingsView::Mirrors34};

// A unit without a known model and a model without its own icon both get the general icon.
const char* IconName(std::optional<ZelnarModel> model) {
  if (!model) return "marivane-icon";
  switch (*model) {
    case ZelnarModel::Pravena10: return "pravena-10-icon";
    case ZelnarModel::Pravena20: return "pravena-20-icon";
    case ZelnarModel::Pravena30: return "pravena-30-icon";
    default: return "marivane-icon";
  }
}
}  // namespace

// Builds all controls once and leaves their places to hardwareSync(). The frame passed in does not
// last: the width becomes kWidth and the height stays 0 until layout() measures the controls.
DeviceSettingsView::DeviceSettingsView(const NSRect& frame) : CustomNSView(frame) {
  header = std::make_shared<ChannelHeader>();
  systemIDButton = std::make_shared<CustomButton>(kButtonFrame, "Marivane I/O", NSColor::blackColor());
  // Pointers to the members let one loop fill them. The order is that of Row, the same as in
  // rowButton() and rowLabel(); a change must be made in all of them.
  std::shared_ptr<NSTextField>* labels[kRowCount] = {&mainOutputFormatLabel, &spdifCoaxReplaces1Label,
                                                     &spdifCoaxReplaces2Label, &spdifCoaxMirrors1Label,
                                                     &spdifCoaxMirrors2Label};
  std::shared_ptr<CustomMenuButton>* buttons[kRowCount] = {&mainOutputFormatButton, &spdifCoaxReplaces1,
                                                           &spdifCoaxReplaces2, &spdifCoaxMirrors1,
                                                           &spdifCoaxMirrors2};
  for (int r = 0; r < kRowCount; ++r) {
    *labels[r] = MakeCaption(NSZeroRect, "", kDeviceSettingsViewLabelText, HNFont9);
    *buttons[r] = std::make_shared<CustomMenuButton>(kButtonFrame, kRowInfo[r].placeholder, NSColor::blackColor(),
                                                     NSColor::whiteColor());
  }
  insertsButton = std::make_shared<CustomButton>(kButtonFrame, "Insert Labels", NSColor::rgb255(123, 123, 137));
  trashDeviceButton = std::make_shared<CustomImageButton>(NSRect(0, 0, 22, 22), NSColor::clearColor(),
                                                          "delete icon button", "delete icon button");
  setFrameSize(NSSize(kWidth, 0));
  setFrameOrigin(NSPoint(100, 100));
  setWantsLayer(true);
  descriptor = "deviceSettingsView";

  // The window is handed this panel as its owner and asks it for the insert button when it loses
  // key status.
  insertsWindow = std::make_shared<InsertsWindow>(
      NSZeroRect, NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskMiniaturizable,
      NSBackingStoreBuffered, false, this);
  // A window shares one field editor among its text fields, so setting the caret colour here
  // covers every name field on the dark background.
  if (auto* editor = dynamic_cast<NSTextView*>(insertsWindow->fieldEditor(true, nullptr)))
    editor->setInsertionPointColor(NSColor::whiteColor());

  header->setFrameSize(NSSize(kWidth, ui::headerHeight));
  header->setFrameOrigin(NSPoint(0, 0));
  header->channelLabel->setStringValue("Device");
  header->channelLabel->setFrameSize(NSSize(kWidth, header->textSize + 4));
  header->channelLabel->setFrameOrigin(NSPoint(0, ui::headerHeight * 0.5 - header->textSize * 0.5 - 4));
  header->channelLabel->setSelectable(false);
  header->channelLabel->setEditable(false);
  header->channelLabel->setFont(HNFont10);
  addSubview(header);

  // Stands in until the first sync picks the icon by the unit's model.
  iconImage = NSImage::imageNamed("pravena-10-icon");

  systemIDButton->setCustomFont(HNFont10);
  systemIDButton->buttonColorOff = kFaceOff;
  systemIDButton->textColor = kText;
  systemIDButton->radius = 2;
  systemIDButton->listeners.emplace_back(this);
  addSubview(systemIDButton);

  for (int r = 0; r < kRowCount; ++r) addButtonAndLabel(**buttons[r], **labels[r], kRowInfo[r].label);

  addSubview(insertsButton);
  insertsButton->textOffsetY = 2;
  insertsButton->radius = 2;
  insertsButton->setCustomFont(NSFont::fontWithName("Helvetica", 9));
  insertsButton->textColorToggled = NSColor::rgb255(37, 37, 40);
  insertsButton->buttonColorOff = kFaceOff;
  insertsButton->textColor = kText;
  insertsButton->canToggle = true;
  insertsButton->listeners.emplace_back(this);

  trashDeviceButton->listeners.emplace_back(this);
  trashDeviceButton->buttonHoverImage = NSImage::imageNamed("delete icon button hover");
  trashDeviceButton->radius = 2;
  // Stays hidden until a sync finds the unit offline.
  trashDeviceButton->setHidden(true);
  addSubview(trashDeviceButton);
}

CustomMenuButton* DeviceSettingsView::rowButton(int r) const {
  const std::shared_ptr<CustomMenuButton>* buttons[kRowCount] = {&mainOutputFormatButton, &spdifCoaxReplaces1,
                                                                 &spdifCoaxReplaces2, &spdifCoaxMirrors1,
                                                                 &spdifCoaxMirrors2};
  return r >= 0 && r < kRowCount ? buttons[r]->get() : nullptr;
}

NSTextField* DeviceSettingsView::rowLabel(int r) const {
  const std::shared_ptr<NSTextField>* labels[kRowCount] = {&mainOutputFormatLabel, &spdifCoaxReplaces1Label,
                                                           &spdifCoaxReplaces2Label, &spdifCoaxMirrors1Label,
                                                           &spdifCoaxMirrors2Label};
  return r >= 0 && r < kRowCount ? labels[r]->get() : nullptr;
}

// Null without a unit or for an unknown row; a unit may also lack the property itself. Callers
// take null as "no such setting" and hide the row or ignore the click.
std::shared_ptr<CoreAudioTripletProperty> DeviceSettingsView::rowProperty(int r) const {
  if (!device) return nullptr;
  switch (r) {
    case MainOutputFormat: return device->mainOutMode();
    case Replaces12: return device->spdifReplaceModule1();
    case Replaces34: return device->spdifReplaceModule2();
    case Mirrors12: return device->spdifMirrorsModule1();
    case Mirrors34: return device->spdifMirrorsModule2();
    default: return nullptr;
  }
}

void DeviceSettingsView::addButtonAndLabel(CustomMenuButton& button, NSTextField& label, const std::string& text) {
  // The panel's members already own the button and the label; retainObject turns the plain
  // reference back into the shared pointer that addSubview takes.
  addSubview(retainObject(&button));
  button.buttonColorOff = kFaceOff;
  button.textColor = kText;
  button.strokeColor = kOutline;
  button.radius = 10;
  button.listeners.emplace_back(this);
  // Only a provisional place: a new button sits at y 0, which puts the label at -12.
  // positionLabelButton() sets the real one.
  label.setFrameOrigin(NSPoint(0, button.frame().origin.y - kLabelHeight));
  label.setFrameSize(NSSize(frame().size.width, kLabelHeight));
  label.setStringValue(text);
  addSubview(retainObject(&label));
}

void DeviceSettingsView::populate(const std::shared_ptr<AudioDevice>& unit) {
  // Stored before the null test, so passing null unbinds the panel: later syncs clear the help
  // regions and stop there.
  device = unit;
  if (!unit) return;
  // The closure is kept by the unit's properties and can outlive this panel when the sidebar is
  // rebuilt. The weak reference turns a late notification into a no-op.
  ws::WeakRef<DeviceSettingsView> weakSelf(this);
  auto sync = [weakSelf] {
    if (DeviceSettingsView* self = weakSelf.get()) self->hardwareSync();
  };
  for (int r : {MainOutputFormat, Mirrors12, Mirrors34, Replaces12, Replaces34})
    rowButton(r)->populate(std::static_pointer_cast<TripletPropertyProtocol>(rowProperty(r)), sync);
  // These flags have no menu row but still affect the panel or its buttons; a unit may lack some
  // of them, so null ones are skipped.
  for (const auto& flag : {unit->identify(), unit->analogToOpticalOut(), unit->offline()})
    if (flag) flag->addChangeNotificationForName(kUIListenerKey, sync);
  insertsWindow->mixerInputView->populate(unit);
  hardwareSync();
}

void DeviceSettingsView::hwSync(std::optional<int> index, CustomMenuButton& button, NSView* label) {
  if (index && *index >= 0) {
    // Set without notification, so that a value read from the unit does not pass for a user's
    // choice and get written back.
    button.menuView()->setWithoutNotification(*index);
    button.setHidden(false);
    if (label) label->setHidden(false);
  } else {
    // No index, or a negative one, means the unit does not offer this setting now. The hidden row
    // then takes no space in hardwareSync().
    button.setHidden(true);
    if (label) label->setHidden(true);
  }
}

// y is the top of the button; the label hangs above it. Callers settle the button's hidden state
// first, because it decides whether a help region is added.
void DeviceSettingsView::positionLabelButton(DeviceState state, NSTextField* label, CustomButton& button, CGFloat x,
                                             CGFloat y, const std::string& helpKey) {
  const bool offlineNow = state == DeviceState::Offline;
  if (label) label->setTextColor(kDeviceSettingsViewLabelText);
  button.buttonColorOff = kFaceOff;
  button.textColor = kText;
  if (auto* menu = dynamic_cast<CustomMenuButton*>(&button)) menu->strokeColor = kOutline;
  button.setFrameOrigin(NSPoint(x, y));
  if (label) label->setFrameOrigin(NSPoint(0, y - kLabelHeight));
  button.setOffline(offlineNow);
  if (label) label->setAlphaValue(offlineNow ? 0.25 : 1.0);
  if (button.isHidden()) return;
  const NSRect f = button.frame();
  const CGFloat above = label ? label->frame().size.height : 0;
  // The region covers label and button together. For a button at y 100 it starts at 88 and is 28
  // high, 12 for the label and 16 for the button.
  helpRegions.push_back({helpKey, NSRect(f.origin.x, f.origin.y - above, f.size.width, f.size.height + above)});
}

void DeviceSettingsView::hardwareSync() {
  // Every sync adds its regions anew, so the old ones go first or they would pile up with outdated
  // frames. Without a unit the list stays empty.
  helpRegions.clear();
  if (!device) return;
  // The layout calls at the end reach into the view controller and the sidebar; this reference
  // holds the panel until the sync is done, should they let go of it.
  auto keep = retainObject(this);
  iconImage = NSImage::imageNamed(IconName(device->zelnarModel()));

  // A unit without an index counts as the first one.
  const int index = device->subDeviceIndex().value_or(0);
  std::string caption = "Marivane I/O";
  // The numbered caption needs a sub-device whose parent is still alive and has several units;
  // otherwise the general name stays.
  if (auto* unit = dynamic_cast<AudioSubDevice*>(device.get()))
    if (auto parent = unit->parent.lock(); parent && parent->isMultiUnitSystem())
      caption = ui::UnitCaption(index);
  systemIDButton->setButtonText(caption);
  systemIDButton->setNeedsDisplay(true);

  // Must run before the placing loop below, which reads each button's hidden state to decide on
  // the row's space.
  for (int r : {MainOutputFormat, Replaces12, Replaces34, Mirrors12, Mirrors34}) {
    auto property = rowProperty(r);
    hwSync(property ? property->selectedIndex() : std::nullopt, *rowButton(r), rowLabel(r));
  }
  // Shown over inserts the unit serves, not by its name alone: a name that
  // ends with the preamplifier's code can come with no insert to label.
  insertsButton->setHidden(!InsertsView::InsertChannelOf(*device));

  auto offlineFlag = device->offline();
  // A missing flag or a flag without a value counts as online.
  const std::optional<bool> isOffline = offlineFlag ? offlineFlag->value() : std::nullopt;
  deviceStatus = isOffline.value_or(false) ? DeviceState::Offline : DeviceState::Online;
  if (index > 0) header->setHidden(true);
  systemIDButton->setOffline(deviceStatus == DeviceState::Offline);

  // Panels after the first carry no header, so their icon starts just 6 under the margin.
  imageYPos = ui::deviceSidebarVerticalMargin + (index > 0 ? 6 : ui::headerHeight);
  CGFloat y = imageYPos + 26;
  if (deviceStatus == DeviceState::Offline) {
    // Beside the identify button, at the right end of its usual place: the
    // button gives up that much of its width meanwhile, so that the trash
    // covers neither the unit's name nor its box.
    const CGFloat trashWidth = trashDeviceButton->frame().size.width;
    // With a 22 wide trash button the identify button shrinks from 108 to 84 and ends at x 95. The
    // trash starts at 97 and ends at 119, where the full button would end.
    systemIDButton->setFrameSize(NSSize(kButtonFrame.size.width - trashWidth - 2, kButtonFrame.size.height));
    // The trash is 22 high against 16, so starting 3 higher centres it on the identify button.
    trashDeviceButton->setFrameOrigin(NSPoint(11 + kButtonFrame.size.width - trashWidth, y - 3));
    trashDeviceButton->setHidden(false);
    helpRegions.push_back({"TrashDeviceButton", trashDeviceButton->frame()});
  } else {
    // Undoes the narrowing of an earlier offline sync.
    systemIDButton->setFrameSize(kButtonFrame.size);
    trashDeviceButton->setHidden(true);
  }
  systemIDButton->setFrameOrigin(NSPoint(11, y));
  y += kRowStep;
  for (Row r : kDisplayOrder) {
    positionLabelButton(deviceStatus, rowLabel(r), *rowButton(r), 11, y, kRowInfo[r].helpKey);
    // A hidden row gives up its place and the next one moves up: with three of five rows visible,
    // the insert button lands 3 * 38 = 114 below the first row.
    if (!rowButton(r)->isHidden()) y += kRowStep;
  }
  // An offline unit's label panel is closed along with its button. The button comes back online
  // through positionLabelButton() below, which sets the offline look either way.
  if (deviceStatus == DeviceState::Offline) {
    insertsButton->setOffline(true);
    insertsWindow->close();
  }
  positionLabelButton(deviceStatus, nullptr, *insertsButton, 11, y, "InsertLabels");
  // Runs after all controls are placed, since a panel's height is measured from them.
  if (viewController) viewController->layout();
  helpRegions.push_back({"DeviceIDButton", systemIDButton->frame()});
  setNeedsDisplay(true);
  // The panel's height may have changed, so the sidebar has to stack its panels again.
  if (NSView* owner = superview()) owner->layout();
}

void DeviceSettingsView::layout() {
  CustomNSView::layout();
  CGFloat bottom = 0;
  std::vector<NSView*> controls = {systemIDButton.get(), insertsButton.get(), trashDeviceButton.get()};
  for (int r = 0; r < kRowCount; ++r) controls.push_back(rowButton(r));
  // Hidden controls keep their old frames and would stretch the panel, so they do not count.
  // Labels need no check, as each sits above its button.
  for (NSView* control : controls)
    if (!control->isHidden()) bottom = std::max(bottom, control->frame().maxY());
  setFrameSize(NSSize(kWidth, bottom + ui::deviceSidebarVerticalMargin));
}

void DeviceSettingsView::drawRect(const NSRect& dirtyRect) {
  kBackground.setFill();
  NSRectFill(dirtyRect);
  if (!iconImage) return;
  const NSSize size = iconImage->size();
  // Drawn at the image's own size and dimmed to the same 0.25 as the row labels while the unit is
  // offline.
  iconImage->drawInRect(NSRect(19, imageYPos, size.width, size.height), NSZeroRect, NSCompositingOperationSourceOver,
                        deviceStatus == DeviceState::Offline ? 0.25 : 1.0, true);
}

void DeviceSettingsView::buttonClicked(CustomButton* sender) {
  // Removing a unit or switching the main view can drop this panel in mid-click; the reference
  // keeps the members used below valid.
  auto keep = retainObject(this);
  for (int r = 0; r < kRowCount; ++r) {
    if (sender != rowButton(r)) continue;
    const NSInteger chosen = rowButton(r)->menuView()->selectedIndex();
    // A negative index means nothing is chosen and is not written. The choice goes to the property
    // alone; the other rows follow with the next sync.
    if (auto property = rowProperty(r); property && chosen >= 0) property->setSelectedIndex(static_cast<int>(chosen));
    return;
  }
  if (sender == systemIDButton.get()) {
    if (device)
      if (auto flag = device->identify()) flag->setValue(true);
  } else if (sender == insertsButton.get()) {
    openInsertsWindow();
  } else if (sender == trashDeviceButton.get()) {
    // The GUI state is saved first, while the device view is still up; after the next line it
    // would describe the no-device view.
    if (snapshotManager) snapshotManager->saveCurrentGUIState();
    if (viewController) viewController->showNoDeviceView();
    bool removing = false;
    if (deviceStatus == DeviceState::Offline && device) {
      device->deleteOfflineDevice();
      auto flag = device->offline();
      auto inner = flag ? flag->inner() : nullptr;
      // The removal counts as under way only if the offline property's raw value now reads as the
      // guard value. A missing flag or inner property counts as not removed.
      removing = inner && inner->value() == static_cast<UInt32>(kZelnarUnitRemovalGuardValue);
    }
    // The removal travels back as a change of the device list. A write
    // that was refused or not made leaves the units as they were: the
    // device view comes back over them.
    if (!removing && viewController && !audioDevices.empty()) viewController->showDeviceView();
  }
}

void DeviceSettingsView::openInsertsWindow() {
  auto keep = retainObject(this);
  // The same button opens and closes the panel, so a click while it is visible only closes it.
  if (insertsWindow->isVisible()) {
    insertsWindow->close();
    return;
  }
  insertsWindow->mixerInputView->layout();
  // Screen coordinates grow upwards and a window's origin is its lower left corner. With the
  // button's lower edge at 500 and a 200 high window the origin is 298, so its top lies 2 under
  // the button.
  const NSRect opener = controls::ScreenRectOf(*insertsButton);
  insertsWindow->setFrameOrigin(
      NSPoint(opener.minX(), opener.minY() - insertsWindow->frame().size.height - 2));
  insertsWindow->makeKeyAndOrderFront(nullptr);
  // With the window itself as first responder, no name field starts out in editing.
  insertsWindow->makeFirstResponder(insertsWindow.get());
}

// ---------------------------------------------------------------------------

DeviceSideBar::DeviceSideBar() : CustomNSView(NSZeroRect) {
  setWantsLayer(true);
  layer()->setBackgroundColor(NSColor::blackColor());
  layer()->setCornerRadius(0);
  layer()->setBorderWidth(0);
  descriptor = "deviceSideBar";
}

void DeviceSideBar::populate() {
  for (const auto& view : deviceSettingsViews) {
    // An open insert-label panel leaves the screen with its dropped unit view.
    view->insertsWindow->close();
    view->removeFromSuperview();
  }
  deviceSettingsViews.clear();
  for (const auto& device : audioDevices) {
    auto view = std::make_shared<DeviceSettingsView>(NSZeroRect);
    // Bound before it is added: the sync inside finds no superview yet and so does not lay out
    // this sidebar for a panel it does not hold.
    view->populate(device);
    deviceSettingsViews.push_back(view);
    addSubview(view);
  }
}

void DeviceSideBar::layout() {
  CGFloat width = 0;
  CGFloat y = 0;
  for (const auto& view : deviceSettingsViews) {
    view->setFrameOrigin(NSPoint(0, y));
    // Sets the panel's height, so it must come before the height is added to y. Panels 200 and 150
    // high put the third one at 350.
    view->layout();
    y += view->frame().size.height;
    width = view->frame().size.width;
  }
  CGFloat height = y;
  if (viewController && viewController->mainWindowView)
    height = std::max(frame().size.height, viewController->cV()->mixerView->cV->frame().size.height);
  setFrameSize(NSSize(width, height));
  CustomNSView::layout();
}

void DeviceSideBar::hardwareSync() {
  // Each bound panel ends its sync by laying out this sidebar, so the stacking runs once per
  // panel.
  for (const auto& view : deviceSettingsViews) view->hardwareSync();
}

void DeviceSideBar::drawRect(const NSRect& dirtyRect) {
  kBackground.setFill();
  NSRectFill(dirtyRect);
}
