#pragma once
// Sleep and wake of the computer, from the login manager on the system
// bus: before the computer sleeps the workspace's notification centre gets
// NSWorkspaceWillSleepNotification, after it woke
// NSWorkspaceDidWakeNotification, both on the main thread. While awake the
// watcher holds a delay inhibitor, so the system waits for the will-sleep
// observers (the remote's LEDs go dark) before it sleeps; the inhibitor is
// let go once they ran and taken again after the wake.
//
// Without a system bus (or a login manager) the watcher logs one line and
// posts nothing. Main thread only; needs the application's Qt event loop.

#include <memory>

class NSNotificationCenter;

class SleepWatcher {
 public:
  // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard
  // one) and asks for the first inhibitor.
  static std::unique_ptr<SleepWatcher> start(std::shared_ptr<NSNotificationCenter> center);
  ~SleepWatcher();
  SleepWatcher(const SleepWatcher&) = delete;
  SleepWatcher& operator=(const SleepWatcher&) = delete;

  bool isConnected() const;
  // An inhibitor is held now.
  bool holdsInhibitor() const;

  class Impl;

 private:
  SleepWatcher();
  std::unique_ptr<Impl> impl_;
};
