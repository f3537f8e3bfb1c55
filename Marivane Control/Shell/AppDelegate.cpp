#include "AppDelegate.h"

#include <cstdio>
#include <sstream>

#include "AppGlobals.h"
#include "AudioDevice.h"
#include "AudioDeviceMetering.h"
#include "MainMenu.h"
#include "MeterProcessing.h"
#include "SnapshotManager.h"
#include "ViewController.h"
#include "ZelnarSharedConstants.h"
#include "hal/ClientTransport.h"
#include "hal/SocketTransport.h"

std::shared_ptr<AppDelegate> delegate;
std::shared_ptr<ViewController> viewController;
std::vector<std::shared_ptr<AudioDevice>> audioDevices;
std::shared_ptr<SnapshotManager> snapshotManager = std::make_shared<SnapshotManager>();
std::shared_ptr<CoreAudioDevicesManager> devicesManager;
bool GLOBALlaunchedFromSnapshotFile = false;
NSURL GLOBALlaunchSnapshotURL = NSURL::fileURLWithPath("");

namespace {

std::string Describe(const std::shared_ptr<AudioDevice>& device) {
  std::ostringstream text;
  text << "<AudioDevice " << device->storedObjectID() << ">";
  return text.str();
}

void DebugLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

void AppDelegate::applicationDidFinishLaunching() {
  viewController = std::make_shared<ViewController>();
  ws::WeakRef<AppDelegate> weakSelf(this);
  NSNotificationCenter::defaultCenter()->addObserver(
      this,
      [weakSelf](const NSNotification& notification) {
        if (AppDelegate* self = weakSelf.get()) self->openSnapshotDoubleClick(notification);
      },
      kOpenSnapshotFileNotification, nullptr);
  // The View items read the main window's page: the view is loaded first.
  viewController->loadViewIfNeeded();
  registerMenuActions();
  BuildMainMenu();

  // No server is no error: the transport connects when one starts, and the
  // devices manager hears the devices arrive.
  if (!hal::CurrentClientTransport()) hal::InstallSocketTransport();
  CoreAudioDevicesManager::metersEnabled = true;
  std::vector<std::shared_ptr<devicesChangedListener>> listeners;
  if (auto self = retainObject(this)) listeners.push_back(self);
  devicesManager = CoreAudioDevicesManager::create(listeners);

  viewController->recallWindowPositionsFromPersistentStorage();
  viewController->showNoDeviceView();
}

void AppDelegate::devicesAdded(const std::vector<std::shared_ptr<AudioDevice>>& devices,
                               const std::vector<std::shared_ptr<AudioDevice>>& currentDeviceList) {
  for (const auto& device : devices) {
    if (!device) continue;
    if (auto unit = std::dynamic_pointer_cast<AudioSubDevice>(device)) {
      auto parent = unit->parent.lock();
      if (!parent) return;
      DebugLine("devicesAdded: AudioSubDevice " + Describe(unit) + " parent= " + Describe(parent));
    } else {
      DebugLine("devicesAdded: Not AudioSubDevice " + Describe(device) + "????");
    }
  }
  if (currentDeviceList.empty() || !viewController) return;
  audioDevices = currentDeviceList;
  viewController->populate();
  bool openedWaitingFile = false;
  if (GLOBALlaunchedFromSnapshotFile) {
    GLOBALlaunchedFromSnapshotFile = false;
    snapshotManager->loadSnapshotFromFile(GLOBALlaunchSnapshotURL);
    openedWaitingFile = snapshotManager->isInSnapshotMode() && snapshotManager->currentSnapshotPath &&
                        *snapshotManager->currentSnapshotPath == GLOBALlaunchSnapshotURL;
  }
  // A file that was not opened (it cannot be read, does not fit the units,
  // or is the file of the snapshot last open, which opening again leaves
  // alone) lets the stored layout come back as at any other arrival: else
  // the windows would stay as the fresh views left them, and the next
  // store would keep them so.
  if (!openedWaitingFile) viewController->recallWindowsOnScreenFromPersistentStorage();
  viewController->openedLaunchSnapshot = openedWaitingFile;
  viewController->showDeviceView();
  for (std::size_t k = 0; k < currentDeviceList.size(); ++k) {
    const auto& device = currentDeviceList[k];
    if (!device) continue;
    if (auto unit = std::dynamic_pointer_cast<AudioSubDevice>(device)) {
      // A unit without a metering object has no meters to refresh.
      if (unit->meteringControl) unit->meteringControl->setEnabled(true);
    }
    device->uiMeterRefreshBlock = installMeterProcessing(device, static_cast<int>(k));
  }
}

void AppDelegate::devicesRemoved(const std::vector<std::shared_ptr<AudioDevice>>& devices,
                                 const std::vector<std::shared_ptr<AudioDevice>>& currentDeviceList) {
  for (const auto& device : devices) {
    if (!device) continue;
    if (auto unit = std::dynamic_pointer_cast<AudioSubDevice>(device)) {
      if (auto parent = unit->parent.lock())
        DebugLine("devicesRemoved: AudioSubDevice " + Describe(unit) + " parent= " + Describe(parent));
    } else {
      DebugLine("devicesRemoved: Not AudioSubDevice " + Describe(device) + "????");
    }
  }
  if (!audioDevices.empty()) storeWindowLayout();
  if (viewController) {
    viewController->showNoDeviceView();
    viewController->depopulate(devices);
  }
  audioDevices = currentDeviceList;
}

std::optional<std::vector<std::string>> AppDelegate::interestModelUIDs() const {
  return std::vector<std::string>{kZelnarModelUID_MarivaneIO2};
}

bool AppDelegate::applicationOpenFile(NSApplication*, const std::string& filename) {
  // With units there the file opens now; without, it waits for their
  // arrival. A file that waited for nothing would take the place of the
  // stored layout and of the reload question at the units' next arrival.
  const bool waitsForUnits = audioDevices.empty();
  NSNotificationCenter::defaultCenter()->postNotificationName(kOpenSnapshotFileNotification, &filename);
  GLOBALlaunchedFromSnapshotFile = waitsForUnits;
  GLOBALlaunchSnapshotURL = NSURL::fileURLWithPath(filename);
  return true;
}

void AppDelegate::openSnapshotDoubleClick(const NSNotification& notification) {
  // The application posts the path (a std::string) as the object.
  const auto* path = static_cast<const std::string*>(notification.object());
  if (!path || path->empty()) return;
  snapshotManager->loadSnapshotFromFile(NSURL::fileURLWithPath(*path));
}

NSApplicationTerminateReply AppDelegate::applicationShouldTerminate(NSApplication*) {
  return snapshotManager->offerSaveSnapshot() ? NSTerminateCancel : NSTerminateNow;
}

void AppDelegate::applicationWillTerminate() {
  if (!audioDevices.empty())
    storeWindowLayout();
  else
    // The frame the user gave the window while no unit was there.
    snapshotManager->saveMainWindowFrame();
}

bool AppDelegate::applicationShouldHandleReopen(NSApplication*, bool hasVisibleWindows) {
  if (!hasVisibleWindows && viewController) {
    viewController->primaryWindow->orderFront(nullptr);
    viewController->primaryWindow->makeKeyAndOrderFront(nullptr);
    setMenuItemState("Window", "Primary", 1);
    snapshotManager->checkDirtyGUISnapshot();
  }
  return true;
}

void AppDelegate::applicationWillBecomeActive() {
  for (const auto& device : audioDevices)
    if (device) device->clearMeterFlag = true;
}

void AppDelegate::storeWindowLayout() { snapshotManager->saveCurrentGUIState(); }
