// The application delegate's menu actions: the About, Preferences, View,
// Window and Help items. They act on the main window controller and, for
// the auto-launch setting, on the first device.
#include <optional>

#include "AppDelegate.h"
#include "AppGlobals.h"
#include "AudioDevice.h"
#include "MainMenu.h"
#include "SnapshotManager.h"
#include "SnapshotPanels.h"
#include "ViewController.h"
#include "ZelnarSharedConstants.h"

namespace {

// These must equal the titles BuildMainMenu gives, letter for letter; otherwise the lookups return
// null and the state setters change nothing.
constexpr char kAppMenu[] = "Marivane Control";
constexpr char kPreferences[] = "Preferences...";

// The sending item, or the item of that title when the action came without
// one.
NSMenuItem* SenderOr(NSObject* sender, const std::string& menu, const std::string& item) {
  // The cast gives null both for a null sender and for a sender that is not a menu item, and
  // either case falls back to the title.
  if (auto* menuItem = dynamic_cast<NSMenuItem*>(sender)) return menuItem;
  return FindMenuItem(menu, item);
}

// An item of the "Preferences..." submenu.
NSMenuItem* PreferenceItem(NSObject* sender, const std::string& item) {
  if (auto* menuItem = dynamic_cast<NSMenuItem*>(sender)) return menuItem;
  // FindMenuItem sees only the items directly in a top-level menu, so the holder is found first
  // and its submenu is searched after that.
  NSMenuItem* holder = FindMenuItem(kAppMenu, kPreferences);
  return holder && holder->submenu() ? holder->submenu()->itemWithTitle(item) : nullptr;
}

// A missing item reads as off, so a toggle that finds no item asks for on.
bool IsOn(const NSMenuItem* item) { return item && item->state() == NSControlStateValueOn; }

// Also true when the first entry is null or the main window controller is missing. Handlers that
// return on it can therefore use viewController and audioDevices.front() without further checks.
bool NoDevice() { return audioDevices.empty() || !audioDevices.front() || !viewController; }

}  // namespace

void AppDelegate::registerMenuActions() {
  // Each selector must match the string its item carries in BuildMainMenu. Standard ones such as
  // "hide:" and "terminate:" are not in this table.
  const std::pair<const char*, void (AppDelegate::*)(NSObject*)> actions[] = {
      {"toggleAbout:", &AppDelegate::toggleAbout},
      {"toggleAutoLaunch:", &AppDelegate::toggleAutoLaunch},
      {"toggleEssentialsOnTop:", &AppDelegate::toggleEssentialsOnTop},
      {"toggleSystemSettings:", &AppDelegate::toggleSystemSettings},
      {"toggleDeviceSettings:", &AppDelegate::toggleDeviceSettings},
      {"primaryShowMixerView:", &AppDelegate::primaryShowMixerView},
      {"primaryShowIOView:", &AppDelegate::primaryShowIOView},
      {"toggleEssentials:", &AppDelegate::toggleEssentials},
      {"togglePrimary:", &AppDelegate::togglePrimary},
      {"toggleHelp:", &AppDelegate::toggleHelp},
      {"toggleRemote:", &AppDelegate::toggleRemote},
      {"openHoverHelp:", &AppDelegate::openHoverHelp},
      {"openOnlineHelp:", &AppDelegate::openOnlineHelp},
      {"launchFirmwareUpdater:", &AppDelegate::launchFirmwareUpdater},
  };
  // The closures hold the delegate as a plain pointer and must not run after it is gone. The
  // method pointer is copied into each closure, so the local table may end with this function.
  for (const auto& [selector, method] : actions)
    registerAction(selector, [this, method = method](NSObject* sender) { (this->*method)(sender); });
  // The File menu's "openSnapshot:", "saveSnapshot:" and "saveSnapshotAs:" are absent from the
  // table above; the snapshot side gets the delegate here.
  RegisterSnapshotMenuActions(*this);
}

// --- Windows ------------------------------------------------------------------

void AppDelegate::toggleAbout(NSObject* sender) {
  // About needs the controller but no device, hence not NoDevice().
  if (!viewController) return;
  const bool show = !IsOn(SenderOr(sender, kAppMenu, "About Marivane Control"));
  if (show)
    viewController->aboutWindow->makeKeyAndOrderFront(nullptr);
  else
    viewController->aboutWindow->close();
  // The mark is written by title rather than on the sender, so it also follows when the action
  // came without an item. The next call reads it to choose between showing and closing.
  setMenuItemState(kAppMenu, "About Marivane Control", show ? 1 : 0);
}

void AppDelegate::toggleEssentials(NSObject*) {
  if (NoDevice()) return;
  // It only shows the window (and brings it to the front).
  viewController->displayEssentialsWindow(true);
}

void AppDelegate::togglePrimary(NSObject*) {
  // The main window can be brought up with no unit present, so only the controller is required.
  if (!viewController) return;
  viewController->displayPrimaryWindow(true);
}

void AppDelegate::toggleHelp(NSObject* sender) {
  if (NoDevice()) return;
  // "Hover Help" stands in both the Window and the Help menu. This handler reads the Window item
  // and openHoverHelp the Help item, so the two marks must agree for both to toggle the same way.
  // Neither handler writes a mark itself.
  viewController->displayHoverHelpWindow(!IsOn(SenderOr(sender, "Window", "Hover Help")));
}

void AppDelegate::openHoverHelp(NSObject* sender) {
  if (NoDevice()) return;
  viewController->displayHoverHelpWindow(!IsOn(SenderOr(sender, "Help", "Hover Help")));
}

void AppDelegate::toggleRemote(NSObject*) {
  if (NoDevice()) return;
  viewController->displayRemoteWindow(true);
}

// --- Main window sidebars and pages ----------------------------------------------

void AppDelegate::toggleSystemSettings(NSObject*) {
  if (NoDevice()) return;
  // No wanted state is passed and the item's mark is not read, unlike in the Hover Help actions.
  viewController->resizeSystemSidebarView();
}

void AppDelegate::toggleDeviceSettings(NSObject*) {
  if (NoDevice()) return;
  viewController->openDeviceSettingsView();
}

void AppDelegate::primaryShowMixerView(NSObject*) {
  if (NoDevice()) return;
  viewController->primarySelectMixerView();
}

void AppDelegate::primaryShowIOView(NSObject*) {
  if (NoDevice()) return;
  viewController->primarySelectIOView();
}

// --- Preferences -------------------------------------------------------------------

void AppDelegate::toggleEssentialsOnTop(NSObject* sender) {
  if (NoDevice()) return;
  // The mark is the current setting: a checked item passes false, an unchecked or missing one
  // true.
  viewController->setEssentialsOnTop(!IsOn(PreferenceItem(sender, "Keep Essentials Window On Top")));
}

void AppDelegate::toggleAutoLaunch(NSObject* sender) {
  if (NoDevice()) return;
  const UInt32 wanted = IsOn(PreferenceItem(sender, "Auto Launch")) ? 0 : 1;
  // Stays empty when the device offers no auto-launch property; value_or(0) below then shows the
  // item as off.
  std::optional<UInt32> now;
  if (auto property = audioDevices.front()->autoLaunch()) {
    property->setValue(wanted);
    // Read back after the write, not assumed. From an unchecked item wanted is 1; if the device
    // still reports 0, the item stays unchecked.
    now = property->value();
  }
  // The item shows what the device holds: a refused write leaves it as it
  // was.
  setSubMenuItemState(kAppMenu, kPreferences, "Auto Launch", now.value_or(0) != 0 ? 1 : 0);
}

// --- Outside the application -------------------------------------------------------

void AppDelegate::openOnlineHelp(NSObject*) {
  // Needs neither a device nor a window. If the address does not parse, nothing is opened.
  if (auto url = NSURL::URLWithString(kMarivaneSupportURL)) NSWorkspace::sharedWorkspace()->openURL(*url);
}

// Works without a device as well. The asynchronous option lets the call return without waiting for
// the updater to finish starting.
void AppDelegate::launchFirmwareUpdater(NSObject*) {
  // An updater that is not installed is not reported.
  (void)NSWorkspace::sharedWorkspace()->launchAppWithBundleIdentifier(kZelnarFirmwareUpdaterBundleID,
                                                                      NSWorkspaceLaunchAsync, nullptr, nullptr);
}
