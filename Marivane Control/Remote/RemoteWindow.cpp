/*
 * Shows and edits which function each control of the hardware remote performs. populate fills the
 * menus from the first device's list of function names and subscribes to its assignments;
 * hardwareSync then selects the assigned names, on each layout and on each change notice. A pick
 * travels the other way: buttonClicked turns the chosen title back into a function id and writes
 * it to the assignment. The index in buttons ties a menu to its assignment in both directions.
 * RemoteWindow wraps the view in a borderless-looking floating panel and resets the menu and
 * toolbar state when it closes.
 */
#include "RemoteWindow.h"

#include <algorithm>
#include <string>

#include "AppGlobals.h"
#include "AudioDevice.h"
#include "MainMenu.h"
#include "MonitorControl.h"
#include "ShellServices.h"
#include "UIConstants.h"
#include "ViewController.h"
#include "ViewLook.h"

// Holds each id from 0 to 38 exactly once, so that every function can be picked. Position 13, for
// example, shows function 36, and function 14 stands at position 17.
const std::array<int, RemoteView::kFunctionCount> RemoteView::kMenuOrder = {
    0,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 36, 37, 38, 35, 14, 15, 16,
    17, 18, 32, 19, 21, 22, 20, 33, 34, 23, 24, 25, 26, 27, 28, 29, 30, 1,  31};
// These are menu positions, not function ids: the 17 puts a line after function 14, which stands
// there.
const std::array<int, 8> RemoteView::kMenuLines = {0, 5, 8, 11, 17, 20, 28, 37};

namespace {
constexpr char kRemoteListenerKey[] = "hidRemoteManager";
const NSColor kLabelText(0.9, 0.9, 0.9, 1);
constexpr CGFloat kColumns[4] = {20, 90, 160, 230};

std::shared_ptr<CustomMenuButton> MenuButton(const NSRect& frame, const std::string& caption) {
  return std::make_shared<CustomMenuButton>(frame, caption, NSColor::blackColor(), NSColor::whiteColor());
}
}  // namespace

RemoteView::RemoteView(const NSRect& given) : CustomNSView(given) {
  for (auto* label : {&label_A, &label_B, &label_C, &label_D, &label_1, &label_2, &label_3, &label_4,
                      &controlKnobLabel})
    *label = MakeCaption(NSZeroRect, "", kLabelText, HNFont9);
  button_1 = MenuButton(NSRect(kColumns[0], 50, 60, 30), "Button 1");
  button_2 = MenuButton(NSRect(kColumns[1], 50, 60, 30), "Button 2");
  button_3 = MenuButton(NSRect(kColumns[2], 50, 60, 30), "Button 3");
  button_4 = MenuButton(NSRect(kColumns[3], 50, 60, 30), "Button 4");
  button_A = MenuButton(NSRect(kColumns[0], 110, 60, 30), "Button A");
  button_B = MenuButton(NSRect(kColumns[1], 110, 60, 30), "Button B");
  button_C = MenuButton(NSRect(kColumns[2], 110, 60, 30), "Button C");
  button_D = MenuButton(NSRect(kColumns[3], 110, 60, 30), "Button D");
  controlKnobButton = MenuButton(NSRect(125, 174, 60, 30), "Mute All");
  closeButton = controls::MakeCloseButton(this);

  // Set before the title is made, since the title takes its size from the frame.
  setFrame(NSRect(0, 0, ui::remoteWindowWidth, ui::remoteWindowHeight));
  descriptor = "remoteView";
  setWantsLayer(true);
  layer()->setBackgroundColor(NSColor(0.05, 0.05, 0.05, 0.9));
  layer()->setCornerRadius(4);
  layer()->setBorderWidth(0);

  remoteWindowTitle = MakeCaption(NSRect(0, 6, frame().size.width, frame().size.height),
                                  "Remote Control Assignments", kLabelText,
                                  NSFont::fontWithName("Helvetica Neue Bold", 12));
  // The title's frame is as large as the panel, so it goes in first; the controls added later lie
  // over it and receive the clicks.
  addSubview(remoteWindowTitle);

  const std::pair<std::shared_ptr<NSTextField>*, NSRect> placed[] = {
      {&label_A, NSRect(kColumns[0], 98, 60, 20)}, {&label_B, NSRect(kColumns[1], 98, 60, 20)},
      {&label_C, NSRect(kColumns[2], 98, 60, 20)}, {&label_D, NSRect(kColumns[3], 98, 60, 20)},
      {&label_1, NSRect(kColumns[0], 38, 60, 20)}, {&label_2, NSRect(kColumns[1], 38, 60, 20)},
      {&label_3, NSRect(kColumns[2], 38, 60, 20)}, {&label_4, NSRect(kColumns[3], 38, 60, 20)},
      {&controlKnobLabel, NSRect(122, 160, 65, 20)}};
  // Entry i names the label in placed[i], so the two lists must keep the same order and length.
  const char* texts[] = {"A", "B", "C", "D", "1", "2", "3", "4", "Control Knob"};
  for (std::size_t i = 0; i < std::size(placed); ++i) {
    NSTextField& label = **placed[i].first;
    label.setFrame(placed[i].second);
    label.setStringValue(texts[i]);
    labels.push_back(*placed[i].first);
    addSubview(*placed[i].first);
  }

  // This order is the assignment index used by hardwareSync and buttonClicked: 0 to 3 for buttons
  // 1 to 4, 4 to 7 for A to D, 8 for the knob. The labels above run in another order, letters
  // first.
  buttons = {button_1, button_2, button_3, button_4, button_A, button_B, button_C, button_D, controlKnobButton};
  for (const auto& button : buttons) {
    button->buttonColorOff = NSColor::rgb255(49, 49, 53);
    button->textColor = NSColor::rgb255(166, 168, 171);
    button->radius = 10;
    button->textFullButtonSize = true;
    button->remoteButtonStyling = true;
    CustomMenuView* menu = button->menuView();
    menu->setFrameSize(NSSize(250, 300));
    menu->spacing = 16;
    menu->retainSelection = true;
    button->listeners.emplace_back(this);
    addSubview(button);
  }

  helpRegions.push_back({"HardwareControlAssignment", NSRect(0, 0, ui::remoteWindowWidth, ui::remoteWindowHeight)});
  addSubview(closeButton);
}

void RemoteView::populateCustomButton(CustomMenuButton& button) {
  CustomMenuView* menu = button.customMenuWindow()->menuView.get();
  // Clearing comes before the checks, so an early return leaves an empty menu and not one from an
  // earlier device.
  menu->clearMenuItems();
  if (audioDevices.empty() || !audioDevices.front()) return;
  auto functions = audioDevices.front()->remoteButtonFunction();
  if (!functions) return;
  // The arrangement addresses names by position up to 38: a shorter list
  // leaves the menu empty, as an unread one does.
  auto names = functions->selections();
  if (!names || names->size() < static_cast<std::size_t>(kFunctionCount)) return;
  for (std::size_t position = 0; position < kMenuOrder.size(); ++position) {
    // The menu position is translated to a function id before the name is looked up: position 13
    // adds names[36].
    menu->addMenuItem((*names)[static_cast<std::size_t>(kMenuOrder[position])]);
    if (std::find(kMenuLines.begin(), kMenuLines.end(), static_cast<int>(position)) != kMenuLines.end())
      menu->addLine();
  }
}

void RemoteView::populate() {
  if (audioDevices.empty() || !audioDevices.front()) return;
  // Selects nothing itself. The items have to exist before hardwareSync can select one by title,
  // which the next layout or change notice does.
  for (const auto& button : buttons) populateCustomButton(*button);
  // The closures stay with the device's assignments, so they must not keep the view alive or use
  // it once it is gone.
  ws::WeakRef<RemoteView> weakSelf(this);
  for (const auto& assignment : audioDevices.front()->remoteButtonAssignment()) {
    if (!assignment) continue;
    assignment->addChangeNotificationForName(kRemoteListenerKey, [weakSelf] {
      if (RemoteView* self = weakSelf.get()) self->hardwareSync();
    });
  }
}

void RemoteView::hardwareSync() {
  if (audioDevices.empty() || !audioDevices.front()) return;
  AudioDevice& device = *audioDevices.front();
  const auto assignments = device.remoteButtonAssignment();
  auto functions = device.remoteButtonFunction();
  for (std::size_t k = 0; k < buttons.size() && k < assignments.size(); ++k) {
    const std::optional<UInt32> value = assignments[k] ? assignments[k]->value() : std::nullopt;
    // An assignment not yet read leaves the button showing what it showed before.
    if (!value) continue;
    auto names = functions ? functions->selections() : std::nullopt;
    // An id beyond the list has no name to show and is skipped, which also keeps the lookup below
    // within bounds.
    if (!names || *value >= names->size()) continue;
    // Selects by title because a function's id differs from its menu position: a value of 36
    // selects names[36], found at position 13.
    buttons[k]->menuView()->selectItemWithTitle((*names)[*value]);
    buttons[k]->setNeedsDisplay(true);
  }
}

void RemoteView::buttonClicked(CustomButton* sender) {
  // Closing the window or writing to the device can run other code, so the view is held until the
  // handler returns.
  auto keep = retainObject(this);
  if (sender == closeButton.get()) {
    if (viewController) {
      viewController->remoteWindow->close();
      SetSilently(viewController->remoteButton.get(), false);
    }
    ::setMenuItemState("Window", "Remote", 0);
    if (ShellServices* shell = controls::Shell()) shell->checkDirtyGUISnapshot();
    return;
  }
  auto it = std::find_if(buttons.begin(), buttons.end(), [&](const auto& b) { return b.get() == sender; });
  if (it == buttons.end() || audioDevices.empty() || !audioDevices.front()) return;
  const auto k = static_cast<std::size_t>(it - buttons.begin());
  AudioDevice& device = *audioDevices.front();
  auto functions = device.remoteButtonFunction();
  auto names = functions ? functions->selections() : std::nullopt;
  if (!names) return;
  CustomMenuView* menu = (*it)->menuView();
  const NSInteger chosen = menu->selectedIndex();
  // The index is checked on both sides, since a menu without a selection must not be read.
  const std::string title = chosen >= 0 && chosen < static_cast<NSInteger>(menu->menuItems.size())
                                ? menu->menuItems[static_cast<std::size_t>(chosen)]->title
                                : std::string();
  // Goes back from title to id, the reverse of the kMenuOrder step: the item at position 13 is
  // found at names[36] and 36 is stored. If two functions shared a name, the first would be taken.
  auto found = std::find(names->begin(), names->end(), title);
  if (found == names->end()) return;
  const auto position = static_cast<UInt32>(found - names->begin());
  const auto assignments = device.remoteButtonAssignment();
  if (k >= assignments.size() || !assignments[k]) return;
  // Stored before the reference level is looked at, so the assignment holds even when there is no
  // level to store.
  assignments[k]->setValue(position);
  if (position != kReferenceLevelFunction) return;
  // The reference level is the Main output's level as read; with none
  // read yet there is nothing to store.
  auto main = device.mainOut();
  auto level = main && main->_Level() ? main->_Level()->value() : std::nullopt;
  if (!level) return;
  if (auto reference = device.remoteReferenceLevel()) reference->setValue(*level);
}

void RemoteView::layout() {
  CustomNSView::layout();
  // Reads the assignments again on each pass, so the captions follow the device without a copy
  // kept here.
  hardwareSync();
}

void RemoteView::keyDown(NSEvent* event) {
  // This view takes the keyboard focus, so it hands keys on to the shell; without a shell they are
  // dropped.
  if (ShellServices* shell = controls::Shell()) shell->keyDown(event);
}

void RemoteView::keyUp(NSEvent* event) {
  if (ShellServices* shell = controls::Shell()) shell->keyUp(event);
}

// ---------------------------------------------------------------------------

RemoteWindow::RemoteWindow(const NSRect& contentRect, NSWindowStyleMask style, NSBackingStoreType backing, bool defer)
    : NSPanel(contentRect, style, backing, defer), remoteView(std::make_shared<RemoteView>(NSZeroRect)) {
  setTitle("Remote Window");
  // Together with the clear background this lets the desktop show through around the view's
  // rounded corners and through its slightly transparent fill.
  setOpaque(false);
  center();
  setMovableByWindowBackground(true);
  setBackgroundColor(NSColor(0, 0, 0, 0));
  // The view brings its own close button, so the standard three are hidden.
  for (NSWindowButton b : {NSWindowMiniaturizeButton, NSWindowZoomButton, NSWindowCloseButton})
    if (NSButton* button = standardWindowButton(b)) button->setHidden(true);
  // Closing just hides the panel; the shared pointers to it stay valid and it can be shown again.
  setReleasedWhenClosed(false);
  setDelegate(this);
  contentView()->addSubview(remoteView);
  setTitleVisibility(NSWindowTitleHidden);
  setTitlebarAppearsTransparent(true);
  // Extends the content under the transparent title bar, so that the view fills the whole panel.
  setStyleMask(styleMask() | NSWindowStyleMaskFullSizeContentView);
  setBackgroundColor(NSColor(0, 0, 0, 0));
  setMovableByWindowBackground(true);
  setFloatingPanel(true);
}

void RemoteWindow::windowWillClose(NSWindow*) {
  ::setMenuItemState("Window", "Remote", 0);
  if (viewController) SetSilently(viewController->remoteButton.get(), false);
}
