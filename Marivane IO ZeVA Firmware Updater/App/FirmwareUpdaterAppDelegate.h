#pragma once
// The firmware updater's application delegate: the wizard's navigation,
// the scans for the unit, the version display, the update run and quitting.
// Main thread, except where noted: scans run on the operation queue (the
// global concurrent queue), performUserAction on the engine's update queue.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MarivaneIO2FirmwareUpdateController.h"
#include "UpdateDeviceProtocol.h"
#include "UpdaterViewControllers.h"
#include "dispatch/Locks.h"
#include "ui/NSApplication.h"
#include "ui/NSObject.h"
#include "ui/NSWindow.h"

namespace fwupdater {

// The generation of the scans: a scan runs while the generation it started
// in is current. Moving it on stops every scan and wakes those waiting for
// their next poll, so a stopped scan ends at once and frees its thread
// (on a clock that is not moving, it would wait for ever).
class ScanGeneration {
 public:
  std::uint64_t load() const { return value_.load(); }
  void advance();
  // Waits `nanoseconds` on the process clock unless the generation moves
  // on from `mine` first: answers false when it did (the scan stopped).
  bool waitUnlessStopped(std::uint64_t mine, std::uint64_t nanoseconds);

 private:
  std::atomic<std::uint64_t> value_{0};
  std::mutex mutex_;
  dispatch::ConditionVariable changed_;
};

enum class updaterViewType {
  askToConnectThunderboltViewType,
  askToConnectHDViewType,
  scanningForUnitsViewType,
  scanningForUnitsLongTimeoutViewType,
  mainUpdaterViewType,
  askToDisconnectThunderboltViewType,
  askToPowerUpViewType,
  noTBTDriverInstalledViewType,
  badTBTDriverInstalledViewType,
  askToReconnectThunderboltViewType,
  askToDisconnect2ndUnitViewType,
  confirmDeleteOfflineUnitViewType,
  updateStoppedViewType,
};
const char* updaterViewTypeName(updaterViewType type);

struct ModelConfiguration {
  bool hasThunderbolt = true;
  MarivaneIOZeVAOptionCardType option = MarivaneIOZeVAOptionCardType::none;
};

// Where the driver check looks; read from the updater's Info.plist.
struct DriverCheckSettings {
  // Run to tell whether the driver is installed (exit 0: installed). Empty:
  // the driver's bundle opening is the test.
  std::vector<std::string> command;
  // The directory holding ZelnarMarivaneIO2T.kext; empty: the plug-in's
  // (MARIVANE_EXTENSIONS_DIR, else the XDG data directory).
  std::string extensionsDirectory;
};
// The settings from an Info.plist dictionary: "MarivaneDriverCheckCommand"
// (array of strings), "MarivaneExtensionsDirectory" (string); a missing or
// mistyped key keeps its default.
DriverCheckSettings DriverCheckSettingsFromInfo(CFDictionaryRef info);
// The default extensions directory (as the plug-in finds it).
std::string DefaultExtensionsDirectory();

// Keeps the computer awake while held. A keeper that could not take its
// lock still answers a token: quitting stays refused while it is held.
class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  virtual std::shared_ptr<void> begin(const std::string& reason) = 0;
};
// A logind inhibitor ("sleep:idle", block) on the system bus.
std::shared_ptr<KeepAwake> MakeLogindKeepAwake();

class AppDelegate : public NSObject,
                    public NSApplicationDelegate,
                    public NSWindowDelegate,
                    public UpdaterAppDelegate {
 public:
  // The Thunderbolt units' model.
  static constexpr const char* kUnitModelUID = "ZelnarThunderboltDevice:MarivaneIO2";
  static constexpr std::uint64_t kPollNanos = 100'000'000ull;
  static constexpr int kTicksPerTimeoutStep = 10;
  // An abort's pause: every running loop (one check per poll) has stopped
  // before the abort's caller goes on.
  static constexpr std::uint64_t kAbortPauseNanos = 250'000'000ull;

  AppDelegate();
  ~AppDelegate() override;

  // What the delegate makes and uses; tests and the screenshot tool
  // replace them before the first view change.
  struct Services {
    std::function<std::shared_ptr<UpdateDevicesManagerProtocol>()> makeCoreAudioManager;
    std::function<std::shared_ptr<UpdateDevicesManagerProtocol>()> makeHDManager;
    std::shared_ptr<MarivaneIO2FirmwareUpdateController> engine;
    DriverCheckSettings driver;
    std::shared_ptr<KeepAwake> keepAwake;
    // Restarts the computer: false when the restart could not be started.
    std::function<bool()> restart;
  };
  Services& services() { return services_; }

  // The window (held weakly) and the page on it.
  ws::WeakRef<NSWindow> window;
  std::shared_ptr<NSViewController> currentViewController;

  // Pages, made on first read.
  std::shared_ptr<InitialOptionSelectViewController> initialOptionSelectViewController();
  std::shared_ptr<ConnectThunderboltViewController> connectThunderboltViewController();
  std::shared_ptr<ReconnectThunderboltViewController> reconnectThunberboltViewController();
  std::shared_ptr<BadThunderboltDriverViewController> badThunderboltDriverViewController();
  std::shared_ptr<NoThunderboltDriverViewController> noThunderboltDriverViewController();
  std::shared_ptr<DisconnectThunderboltViewController> disconnectThunderboltViewController();
  std::shared_ptr<ConnectHDViewController> connectHDViewController();
  std::shared_ptr<ScanningForUnitViewController> scanningForUnitViewController();
  std::shared_ptr<AskToPowerUpViewController> askToPowerUpViewController();
  std::shared_ptr<MainUpdaterViewController> mainUpdateViewController();
  std::shared_ptr<Disconnect2ndUnitViewController> disconnect2ndUnitViewController();
  std::shared_ptr<ConfirmDeleteOfflineUnitViewController> confirmDeleteOfflineUnitViewController();
  std::shared_ptr<UpdateStoppedViewController> updateStoppedViewController();

  ModelConfiguration modelConfiguration;
  std::optional<std::string> modelTypeToUpdate;
  std::shared_ptr<UpdateDevicesManagerProtocol> deviceManager;
  std::shared_ptr<UpdateDevicesManagerProtocol> coreAudioDevicesManager;
  std::shared_ptr<UpdateDevicesManagerProtocol> hdDevicesManager;
  updateTransportType expectedTransportType = updateTransportType::Thunderbolt;
  updaterViewType previousViewType = updaterViewType::askToConnectThunderboltViewType;
  updaterViewType currentViewType = updaterViewType::askToConnectThunderboltViewType;
  updaterViewType viewAfterScanSuccess = updaterViewType::mainUpdaterViewType;
  updaterViewType viewAfterScanFailure = updaterViewType::mainUpdaterViewType;
  bool inUpdatePhases = false;
  bool updateCompletedViewActive = false;
  bool didPerformFirmwareUpdate = false;
  // A restart was asked for and could not be done: the quit button quits.
  bool restartFailed_ = false;
  std::shared_ptr<void> updateActivity;

  // NSApplicationDelegate.
  void applicationDidFinishLaunching() override;
  void applicationWillTerminate() override {}
  // Another start of the updater brings the window forward.
  bool applicationShouldHandleReopen(NSApplication* app, bool hasVisibleWindows) override;
  NSApplicationTerminateReply applicationShouldTerminate(NSApplication* app) override;
  // The close button asks to quit; the window itself stays.
  bool windowShouldClose(NSWindow* sender) override;

  // Navigation.
  void goToView(updaterViewType type);
  std::shared_ptr<NSViewController> viewController(updaterViewType type);
  void viewToNextOrPrevious(bool next);
  void goToStartViewForMode();
  bool thunderboltDriverIsInstalled();
  bool thunderboltDriverIsGoodVersion();

  // Versions and status.
  void updateDisplayedVersionInfo();
  bool validateUserChoiceVersusDetected();
  void updateUIForUnitUpdateStatus();

  // Scans.
  bool doAbortScanningForUnit() const { return abortFlag_->load(); }
  // Stops every scan and wait at once; `then` (the caller's next step)
  // runs on the main queue once the pause has passed on the process clock.
  // While a pause runs the wizard's buttons take no step.
  void abortScanningForUnit(std::function<void()> then = {});
  bool abortPauseRunning() const { return abortPauses_ > 0; }
  void waitForOfflineUnit();
  void endWaitForOfflineUnit(int found);
  void startScanningForUnit(int timeout, bool lookForUnitIsConnected);
  void endScanningForUnit(int numberOfUnits, bool lookForUnitIsConnected);
  // Starts looking for the unit on every poll while the update runs
  // (startFirmwareUpdate does).
  void startUpdateWatch();
  bool reScanCycleInProgress() const { return rescan_->load(); }
  void setReScanCycleInProgress(bool on) { rescan_->store(on); }
  // Update queue.
  void performUserAction(requiredUserAction action) override;
  void waitForRescanToComplete();
  // Waits until `unit` is listed online again and answers it (another
  // unit listed meanwhile is not it); null once the update's watch ended.
  UpdateDevicePtr waitForUnitBack(const UpdateDevicePtr& unit) override;

  // The update run.
  void startFirmwareUpdate();
  void endFirmwareUpdate() override;
  void permitAppNappOrSleep(bool permit) override;
  void setUpdatePercentage(float percent) override;
  void quitOrRestartPressed();

  // Scans running now (tests).
  int runningScans() const { return running_->load(); }

 private:
  template <class T>
  std::shared_ptr<T> page(std::shared_ptr<T>& member);
  std::vector<UpdateDevicePtr> units() const;
  std::shared_ptr<MarivaneIO2FirmwareUpdateController> engine();
  void deleteOfflineUnit();
  // Ends every running scan and wait: they post nothing after this.
  void stopScans();
  // The engine is to work on the unit shown; while an update runs, only
  // when it is the update's own unit (a new object of it after a replug):
  // another unit listed meanwhile never takes its place.
  void letTheEngineWorkOn(const UpdateDevicePtr& unit);

  Services services_;
  std::shared_ptr<InitialOptionSelectViewController> initialOptionSelect_;
  std::shared_ptr<ConnectThunderboltViewController> connectThunderbolt_;
  std::shared_ptr<ReconnectThunderboltViewController> reconnectThunderbolt_;
  std::shared_ptr<BadThunderboltDriverViewController> badDriver_;
  std::shared_ptr<NoThunderboltDriverViewController> noDriver_;
  std::shared_ptr<DisconnectThunderboltViewController> disconnectThunderbolt_;
  std::shared_ptr<ConnectHDViewController> connectHD_;
  std::shared_ptr<ScanningForUnitViewController> scanning_;
  std::shared_ptr<AskToPowerUpViewController> powerUp_;
  std::shared_ptr<MainUpdaterViewController> main_;
  std::shared_ptr<Disconnect2ndUnitViewController> disconnect2nd_;
  std::shared_ptr<ConfirmDeleteOfflineUnitViewController> confirmDelete_;
  std::shared_ptr<UpdateStoppedViewController> updateStopped_;
  // While an update runs outside a user action, the unit is looked for on
  // every poll; once it is gone the page says at once that the update
  // stopped. A newer update's watch ends an older one.
  // The unit is looked for off the main thread (the looks ask the audio
  // server, which may be busy with the update's own calls); the watch on
  // the main thread reads what the last look found and never waits.
  void watchUnitDuringUpdate(std::uint64_t watch);
  void lookForUnitDuringUpdate();
  // Ends the looks of the running update's watch.
  void stopUpdateLooks();
  // The page as it stands, without what entering it does: nothing read.
  void showPageAsItStands(updaterViewType type);
  std::uint64_t updateWatch_ = 0;
  bool updateStopShown_ = false;
  bool unitSeenOnline_ = false;
  // What the last look found: -1 nothing yet, 0 no unit there, 1 the unit
  // there (hidden for its update, or listed online), 2 only other units
  // listed online.
  std::shared_ptr<std::atomic<int>> unitThere_ = std::make_shared<std::atomic<int>>(-1);
  // Moved on when the update's looks end (the update ended, or a new one began).
  std::shared_ptr<ScanGeneration> updateLooks_ = std::make_shared<ScanGeneration>();
  // The manager the update's unit came from, for the update queue's wait.
  mutable std::mutex lookManagerMutex_;
  std::shared_ptr<UpdateDevicesManagerProtocol> lookManager_;

  // Shared with the loops, which may outlive the delegate.
  std::shared_ptr<std::atomic<bool>> abortFlag_ = std::make_shared<std::atomic<bool>>(false);
  // Moved on by every abort: a loop started before it posts nothing.
  std::shared_ptr<ScanGeneration> generation_ = std::make_shared<ScanGeneration>();
  std::shared_ptr<std::atomic<bool>> rescan_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
  int abortPauses_ = 0;  // main thread only
};

// The application's delegate when it is the updater's; null otherwise.
AppDelegate* CurrentAppDelegate();

// The window: content 900 x 480, titled, closable, not resizable, its
// close button a quit request. The delegate becomes the application's.
std::shared_ptr<NSWindow> MakeUpdaterWindow(const std::shared_ptr<AppDelegate>& delegate);

}  // namespace fwupdater
