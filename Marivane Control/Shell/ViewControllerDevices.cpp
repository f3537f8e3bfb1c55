// The main window controller's device views: filling the views when units
// arrive, releasing its registrations when they leave, the two faces of
// the main window, and the Talkback and Mute All buttons.
#include <optional>

#include "AppGlobals.h"
#include "AudioDevice.h"
#include "ChannelSidebar.h"
#include "CustomMenuWindow.h"
#include "MainMenu.h"
#include "MixerLabelView.h"
#include "MonitorControl.h"
#include "SnapshotManager.h"
#include "UIConstants.h"
#include "ViewController.h"

void ViewController::populate() {
  if (audioDevices.empty() || !audioDevices.front()) return;
  const std::shared_ptr<AudioDevice> first = audioDevices.front();
  // The focus ring is built now, as the keys need it.
  (void)first->focusChannels();

  std::optional<UInt32> autoLaunch;
  if (auto property = first->autoLaunch()) autoLaunch = property->value();
  setSubMenuItemState("Marivane Control", "Preferences...", "Auto Launch", autoLaunch.value_or(0) != 0 ? 1 : 0);

  ws::WeakRef<ViewController> weakSelf(this);
  for (const auto& device : audioDevices) {
    if (!device) continue;
    if (auto clear = device->clearPeakOverMeters()) {
      std::weak_ptr<AudioDevice> weakDevice = device;
      clear->addChangeNotificationForName(kUIListenerKey, [weakDevice] {
        auto d = weakDevice.lock();
        if (!d) return;
        d->clearMetersUI();
        if (!viewController) return;
        viewController->cV()->mixerView->layout();
        viewController->essentialsWindow->essentialsView->layout();
      });
    }
    for (const auto& monitor : {std::static_pointer_cast<MonitorControl>(device->hp1Monitor()),
                                std::static_pointer_cast<MonitorControl>(device->hp2Monitor()),
                                std::static_pointer_cast<MonitorControl>(device->mainOut())}) {
      if (!monitor) continue;
      monitor->addChangeNotificationMute(kUIListenerKey, [weakSelf] {
        if (ViewController* controller = weakSelf.get()) controller->updateMuteAllButton();
      });
    }
  }
  if (auto talkback = first->talkBackOn()) {
    talkback->addChangeNotificationForName(kUIListenerKey, [weakSelf] {
      if (ViewController* controller = weakSelf.get()) controller->hardwareSync();
    });
  }
  // Talkback may be on already (latched before the units left and came
  // back): the button shows what plays from the start.
  hardwareSync();
  updateMuteAllButton();

  cV()->populate();
  essentialsWindow->essentialsView->populate();
  aboutWindow->aboutView->populate();
  snapshotsWindow->snapshotsMainView->populate();
  remoteWindow->remoteView->populate();

  const CGFloat height = ui::minimumWindowHeight + (first->micPreInstalled() ? ui::mixerMeterMicPreDiff : 0);
  const CGFloat width = audioDevices.size() < 2 ? ui::minimumWindowWidthSingle : ui::minimumWindowWidthMulti;
  if (NSWindow* window = view()->window()) {
    // The limit holds for the user's resizes. The frame recalled from what
    // was just saved is the same frame, grown to the limit where it is
    // smaller (its top edge in place): a unit with a preamplifier needs the
    // taller window from the start. The frame the user gave is kept for
    // the no-device view and the stored layout.
    const NSRect given = userPrimaryFrame();
    window->setMinSize(NSSize(width, height));
    window->saveFrameUsingName(kPrimaryFrameAutosaveName);
    window->setFrameUsingName(kPrimaryFrameAutosaveName);
    notePrimaryFrameGiven(given);
  }
}

void ViewController::depopulate(const std::vector<std::shared_ptr<AudioDevice>>& devices) {
  for (const auto& device : devices) {
    if (!device) continue;
    if (auto clear = device->clearPeakOverMeters()) clear->removeChangeNotificationsForName(kUIListenerKey);
    for (const auto& monitor : {std::static_pointer_cast<MonitorControl>(device->hp1Monitor()),
                                std::static_pointer_cast<MonitorControl>(device->hp2Monitor()),
                                std::static_pointer_cast<MonitorControl>(device->mainOut())})
      if (monitor) monitor->removeChangeNotificationsForName(kUIListenerKey);
    if (auto talkback = device->talkBackOn()) talkback->removeChangeNotificationsForName(kUIListenerKey);
  }
}

void ViewController::hardwareSync() {
  if (audioDevices.empty() || !audioDevices.front()) return;
  auto talkback = audioDevices.front()->talkBackOn();
  if (!talkback) return;
  if (const std::optional<bool> on = talkback->value()) SetSilently(talkbackButton.get(), *on);
}

void ViewController::updateMuteAllButton() {
  bool allMuted = true;
  for (const auto& device : audioDevices) {
    if (!device) continue;
    for (const auto& monitor : {std::static_pointer_cast<MonitorControl>(device->hp1Monitor()),
                                std::static_pointer_cast<MonitorControl>(device->hp2Monitor()),
                                std::static_pointer_cast<MonitorControl>(device->mainOut())}) {
      if (!monitor || !monitor->_Mute()) continue;
      if (const std::optional<UInt32> mute = monitor->_Mute()->value()) allMuted = allMuted && *mute != 0;
    }
  }
  if (audioDevices.empty()) return;
  SetSilently(muteOuputButton.get(), allMuted);
  SetSilently(essentialsWindow->essentialsView->controlsBlock->muteOuputButton.get(), allMuted);
}

void ViewController::showDeviceView() {
  noHardwareView->setHidden(true);
  mainWindowView->setHidden(false);
  if (NSWindow* window = mainWindowView->window()) {
    window->setInitialFirstResponder(cV());
    window->makeFirstResponder(cV());
  }
  for (CustomImageButton* button : toolbarButtons()) button->disableMouseEvents = false;
  setMenuItemEnabled("View", "System Settings", true);
  setMenuItemEnabled("View", "Device Settings", true);
  displaySystemSidebarView(!cV()->systemSidebar->isHidden());
  displayDeviceSettingsView(!cV()->mixerSettingsView->isHidden());
  // The no-device view switched both page buttons off: the page on show
  // has its button lit again, whether or not a layout is recalled.
  const bool mixerPage = primaryIsShowingMixer();
  SetSilently(mixerViewButton.get(), mixerPage);
  SetSilently(ioViewButton.get(), !mixerPage);
  ::setMenuItemState("View", "Mixer View", mixerPage ? 1 : 0);
  ::setMenuItemState("View", "I/O View", mixerPage ? 0 : 1);
  layout();
  if (!openedLaunchSnapshot) snapshotWasOpenDialog();
  openedLaunchSnapshot = false;
  scheduleScreenshot("devices");
}

void ViewController::closeUnitPopUps() {
  // A menu with a sub-menu open keeps itself open through one loss of key
  // status, and the Channel View window stays while the pointer is on its
  // button: neither waits for the keys to move.
  CustomMenuWindow::closeAllMenus();
  if (MainWindowContentView* content = cV()) content->channelSidebar->mixerSidebar->closeMixerInputWindow();
}

void ViewController::showNoDeviceView() {
  closeUnitPopUps();
  snapshotManager->sessionName.reset();
  mainWindowTitle->setString("Marivane Control");
  noHardwareView->setHidden(false);
  mainWindowView->setHidden(true);
  if (NSWindow* window = noHardwareView->window()) {
    window->setInitialFirstResponder(noHardwareView.get());
    window->makeFirstResponder(noHardwareView.get());
  }
  // The no-device view has room for the frame the user gave the window,
  // which the device views' minimum size grew.
  if (primaryFrameGrown_ && primaryWindow->frame() == primaryFrameGrown_->second) {
    const NSRect given = primaryFrameGrown_->first;
    primaryFrameGrown_.reset();
    primaryWindow->setFrame(given);
  }
  primaryWindow->orderFront(nullptr);
  primaryWindow->makeKeyAndOrderFront(nullptr);
  ::setMenuItemState("Window", "Primary", 1);
  snapshotManager->checkDirtyGUISnapshot();
  displayEssentialsWindow(false);
  displayHoverHelpWindow(false);
  displayRemoteWindow(false);
  for (CustomImageButton* button : toolbarButtons()) button->disableMouseEvents = true;
  for (CustomImageButton* button : {deviceSettingsButton.get(), systemSidebarButton.get(), muteOuputButton.get(),
                                    static_cast<CustomImageButton*>(talkbackButton.get()), mixerViewButton.get(),
                                    ioViewButton.get()})
    SetSilently(button, false);
  ::setMenuItemState("View", "System Settings", 0);
  ::setMenuItemState("View", "Device Settings", 0);
  setMenuItemEnabled("View", "System Settings", false);
  setMenuItemEnabled("View", "Device Settings", false);
  layout();
  scheduleScreenshot("no-device");
}
