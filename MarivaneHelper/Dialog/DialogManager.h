#pragma once
// Decides, each time the interface's units change, which of the helper's
// three notification dialogs to show: the firmware mismatch (offers the
// firmware updater), the default input and output device (offers to make
// the interface the system's default) and the offline master unit (offers
// the control application); at the end of that chain it starts the control
// application when the interface's auto-launch setting is on.
//
// Everything runs on the main thread. Button actions and timer targets
// reach the manager by operation name; delays are one-shot timers on the
// main run loop that are neither kept nor cancelled: each target checks
// its condition again when it fires.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AudioDevice.h"
#include "CoreAudioDevicesManager.h"
#include "DialogView.h"
#include "ui/NSObject.h"
#include "ui/NSTimer.h"

class AudioSystemObject;

class DialogManager : public NSObject, public devicesChangedListener {
 public:
  using DeviceList = std::vector<std::shared_ptr<AudioDevice>>;

  // The messages and delays.
  static constexpr const char* kFirmwareText =
      "Marivane I/O Thunderbolt Firmware does not match installed software. Please run Firmware Updater.";
  static constexpr const char* kNoMasterText =
      "The previously selected Master device is disconnected or turned off. Connect and turn on the Master "
      "device, or delete it from the configuration in Marivane Control.";
  static constexpr double kDefaultIODelay = 1.1;
  static constexpr double kNoMasterDelay = 5.0;

  // The only way to make one: configures the three dialogs of the view
  // controller and makes the manager's own devices manager, whose first
  // report arrives later on the main queue.
  static std::shared_ptr<DialogManager> create(std::shared_ptr<ViewController> viewController);
  explicit DialogManager(std::shared_ptr<ViewController> viewController);
  ~DialogManager() override;

  // --- the devices manager's listener --------------------------------------
  void devicesAdded(const DeviceList& devices, const DeviceList& currentDeviceList) override;
  void devicesRemoved(const DeviceList& devices, const DeviceList& currentDeviceList) override;
  std::optional<std::vector<std::string>> interestModelUIDs() const override;

  // --- the chain ---------------------------------------------------------------
  void closeAllDialogs();
  bool isPopupEnabled();
  bool isMasterOffline();
  void doFirmwareDialog();
  void doIsDefaultInputOutputDialog();
  void doNoMasterDialog(bool autoLaunch);
  void doAutoLaunch();
  // Timer targets.
  void displayDefaultIODialog();
  void throwNoMasterDialog();
  std::optional<std::string> fwuBundleIDIfMisMatched(const std::shared_ptr<AudioDevice>& unit);
  bool isDefaultInputOutputDevice(const std::shared_ptr<AudioDevice>& device);

  // --- button actions ------------------------------------------------------------
  void setDefaultDevice();
  void noDefaultDevice();
  void saveDoNotAsk();
  void launchFirmwareUpdater();
  void noFirmware();
  void resetConfiguration();
  void noMaster();
  // Starts the control application (nothing in the helper calls it).
  void launchMarivaneControl();

  // --- state -------------------------------------------------------------------
  std::shared_ptr<CoreAudioDevicesManager> devicesManager;
  DeviceList deviceList;
  std::shared_ptr<ViewController> viewController;
  std::optional<std::string> fwuBundleID;
  const std::string defaultDontAskAgainKey = "Default I/O Don't ask again";
  std::shared_ptr<NSTimer> defaultIOTimer;  // never set

 private:
  void configureDialogs();
  void registerActions();
  // The audio server's system object in the devices manager's table, or
  // null when it is missing or of another kind.
  std::shared_ptr<AudioSystemObject> systemObject() const;
  void schedule(double seconds, const SEL& target);
  static void Show(const std::shared_ptr<DialogWindow>& window);
  static void Launch(const std::string& bundleIdentifier);
};
