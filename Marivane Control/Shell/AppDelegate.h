#pragma once
// The control application's delegate: start-up (main window controller,
// main menu, devices manager, the no-device view), units arriving and
// leaving, snapshot files handed over by the desktop, quit, reopen and
// activation. Its state is in the globals of AppGlobals.h.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreAudioDevicesManager.h"
#include "ui/WindowSystem.h"

class AppDelegate : public NSObject, public NSApplicationDelegate, public devicesChangedListener {
 public:
  AppDelegate() = default;

  // --- Application -------------------------------------------------------
  void applicationDidFinishLaunching() override;
  bool applicationOpenFile(NSApplication* app, const std::string& filename) override;
  NSApplicationTerminateReply applicationShouldTerminate(NSApplication* app) override;
  void applicationWillTerminate() override;
  bool applicationShouldHandleReopen(NSApplication* app, bool hasVisibleWindows) override;
  void applicationWillBecomeActive() override;

  // The private open-file notification's handler: its object is the path.
  void openSnapshotDoubleClick(const NSNotification& notification);

  // --- Devices manager ---------------------------------------------------
  void devicesAdded(const std::vector<std::shared_ptr<AudioDevice>>& devices,
                    const std::vector<std::shared_ptr<AudioDevice>>& currentDeviceList) override;
  void devicesRemoved(const std::vector<std::shared_ptr<AudioDevice>>& devices,
                      const std::vector<std::shared_ptr<AudioDevice>>& currentDeviceList) override;
  std::optional<std::vector<std::string>> interestModelUIDs() const override;

  // Every item the delegate receives stays enabled.
  bool validateMenuItem(NSMenuItem*) override { return true; }

  // --- Menu actions (MenuActions.cpp) ---------------------------------------
  // Each takes the sending menu item (null: the item is looked up by its
  // title). Those that need a device do nothing while there is none.
  void toggleAbout(NSObject* sender);
  void toggleAutoLaunch(NSObject* sender);
  void toggleEssentialsOnTop(NSObject* sender);
  void toggleSystemSettings(NSObject* sender);
  void toggleDeviceSettings(NSObject* sender);
  void primaryShowMixerView(NSObject* sender);
  void primaryShowIOView(NSObject* sender);
  void toggleEssentials(NSObject* sender);
  void togglePrimary(NSObject* sender);
  void toggleHelp(NSObject* sender);
  void toggleRemote(NSObject* sender);
  void openHoverHelp(NSObject* sender);
  void openOnlineHelp(NSObject* sender);
  void launchFirmwareUpdater(NSObject* sender);

 private:
  void storeWindowLayout();
  // Makes the menu actions above answerable by their selectors.
  void registerMenuActions();
};
