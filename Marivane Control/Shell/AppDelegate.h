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
  bool validateMenuItem(NSMenuItem*) { return true; }

 private:
  void storeWindowLayout();
};
