// One operation per window, sidebar and page: it switches the target and
// brings its toolbar button, menu items and the snapshot's dirty state in
// step.
#include "AppGlobals.h"
#include "HoverHelpContentManager.h"
#include "HoverHelpView.h"
#include "MainMenu.h"
#include "SnapshotManager.h"
#include "ViewController.h"

// The snapshot check comes last in both cases, after the window and its menu item have switched,
// so it meets the finished state and not a half-made one.
void ViewController::displayPrimaryWindow(bool show) {
  if (show) {
    primaryWindow->orderFront(nullptr);
    primaryWindow->makeKeyAndOrderFront(nullptr);
    ::setMenuItemState("Window", "Primary", 1);
  } else {
    primaryWindow->close();
    ::setMenuItemState("Window", "Primary", 0);
  }
  snapshotManager->checkDirtyGUISnapshot();
}

// This window has no toolbar button to bring along and makes no snapshot check, so opening or
// closing it leaves the dirty state alone.
void ViewController::displayAboutWindow(bool show) {
  if (show)
    aboutWindow->makeKeyAndOrderFront(nullptr);
  else
    aboutWindow->close();
  ::setMenuItemState("Marivane Control", "About Marivane Control", show ? 1 : 0);
}

void ViewController::displayEssentialsWindow(bool show) {
  if (show) {
    essentialsWindow->makeKeyAndOrderFront(nullptr);
    SetSilently(essentialsButton.get(), true);
    ::setMenuItemState("Window", "Essentials", 1);
  } else {
    essentialsWindow->close();
    SetSilently(essentialsButton.get(), false);
  }
  // While the no-hardware view is showing, the snapshot's dirty state is not checked for this
  // window.
  if (noHardwareView->isHidden()) snapshotManager->checkDirtyGUISnapshot();
}

void ViewController::displayRemoteWindow(bool show) {
  if (show) {
    // The remote view syncs before its window comes to the front, so that it does not first appear
    // with older values.
    remoteWindow->remoteView->hardwareSync();
    remoteWindow->makeKeyAndOrderFront(nullptr);
  } else {
    remoteWindow->close();
  }
  SetSilently(remoteButton.get(), show);
  ::setMenuItemState("Window", "Remote", show ? 1 : 0);
  snapshotManager->checkDirtyGUISnapshot();
}

void ViewController::displayHoverHelpWindow(bool show) {
  // Either the help view or its manager may be missing. The window then still opens and closes,
  // only without watching the pointer.
  HoverHelpContentManager* manager =
      hoverHelpWindow->hoverHelpView ? hoverHelpWindow->hoverHelpView->helpContentManager.get() : nullptr;
  if (show) {
    hoverHelpWindow->makeKeyAndOrderFront(nullptr);
    SetSilently(helpWindowButton.get(), true);
    // Visibility can only be tested after the window was ordered front; tested earlier, a first
    // opening would never start the monitoring.
    if (hoverHelpWindow->isVisible() && manager) manager->beginMonitoringHoverLocation();
  } else {
    // Monitoring has to end before close(): a closed window is no longer visible, so the test
    // would fail and the monitoring would go on. Hiding a window that is already closed skips this
    // step.
    if (hoverHelpWindow->isVisible() && manager) manager->endMonitoringHoverLocation();
    SetSilently(helpWindowButton.get(), false);
    hoverHelpWindow->close();
  }
  ::setMenuItemState("Window", "Hover Help", show ? 1 : 0);
  ::setMenuItemState("Help", "Hover Help", show ? 1 : 0);
  snapshotManager->checkDirtyGUISnapshot();
}

namespace {
// After a sidebar switch: the content reflows, the menu item and the
// toolbar button follow the sidebar.
void SidebarSwitched(MainWindowContentView* content, NSView* sidebar, CustomButton* button, const char* item) {
  content->layout();
  // Read back from the sidebar instead of passed in, so callers must set its hidden flag before
  // they call this.
  const bool shown = !sidebar->isHidden();
  ::setMenuItemState("View", item, shown ? 1 : 0);
  SetSilently(button, shown);
  snapshotManager->checkDirtyGUISnapshot();
}
}  // namespace

void ViewController::resizeSystemSidebarView() {
  // Flips whatever state the sidebar is in, so two calls cancel out; the display variant below
  // takes the wanted state and can be repeated without effect.
  cV()->systemSidebar->setHidden(!cV()->systemSidebar->isHidden());
  SidebarSwitched(cV(), cV()->systemSidebar.get(), systemSidebarButton.get(), "System Settings");
}

void ViewController::displaySystemSidebarView(bool show) {
  cV()->systemSidebar->setHidden(!show);
  SidebarSwitched(cV(), cV()->systemSidebar.get(), systemSidebarButton.get(), "System Settings");
}

void ViewController::openDeviceSettingsView() {
  cV()->mixerSettingsView->setHidden(!cV()->mixerSettingsView->isHidden());
  SidebarSwitched(cV(), cV()->mixerSettingsView.get(), deviceSettingsButton.get(), "Device Settings");
}

void ViewController::displayDeviceSettingsView(bool show) {
  cV()->mixerSettingsView->setHidden(!show);
  SidebarSwitched(cV(), cV()->mixerSettingsView.get(), deviceSettingsButton.get(), "Device Settings");
}

// The two pages exclude each other, so both menu items and both buttons are written each time, not
// just the pair of the chosen page.
void ViewController::primarySelectMixerView() {
  cV()->showMixerView();
  ::setMenuItemState("View", "Mixer View", 1);
  ::setMenuItemState("View", "I/O View", 0);
  SetSilently(mixerViewButton.get(), true);
  SetSilently(ioViewButton.get(), false);
}

void ViewController::primarySelectIOView() {
  cV()->showIOView();
  ::setMenuItemState("View", "Mixer View", 0);
  ::setMenuItemState("View", "I/O View", 1);
  SetSilently(mixerViewButton.get(), false);
  SetSilently(ioViewButton.get(), true);
}

// No page state is stored: the hidden flag of the I/O view is the answer, so code that switches
// pages must keep that flag right.
bool ViewController::primaryIsShowingMixer() const { return mainWindowView->cV->ioView->isHidden(); }
