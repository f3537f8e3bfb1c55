#pragma once
// What the audio system keeps to write its settings behind the changes: the
// countdown that each change restarts, the locks around it and around a
// complete store, and the flags of the one-second storage task.

#include <atomic>
#include <mutex>

#include "cf/CoreFoundation.h"
#include "dispatch/dispatch.h"

struct Quorinth2StorageControls {
  // Ticks of the storage task without a change before everything is written.
  static constexpr SInt32 kCountdownTicks = 5;
  static constexpr std::uint64_t kTickNanos = 1'000'000'000ull;

  std::mutex countdownLock;
  SInt32 countdown = 0;
  std::atomic<bool> run{false};
  std::atomic<bool> running{false};
  // The task sleeps without a deadline while nothing is pending; the change
  // that sets the countdown then wakes it.
  bool sleeping = false;
  // The host could not read the stored settings when the system started:
  // the system took none, and takes them once the host can (the task asks
  // at each tick, and every store asks first).
  std::atomic<bool> settingsUnread{false};
  // A client set the Auto Launch flag since the start: the stored settings
  // taken late leave it as set.
  std::atomic<bool> autoLaunchSet{false};
  // The stored settings taken late list a chain of units that a start with
  // them would have placed otherwise: until the units are placed again as
  // stored, no store writes the unit list (it would drop the stored units
  // that are not there).
  std::atomic<bool> unitsOwed{false};
  // Wakes the task's wait when the task is stopped or a change comes to a
  // sleeping task, and tells the stopper that the task has left its loop.
  dispatch_semaphore_t wake = dispatch_semaphore_create(0);
  dispatch_semaphore_t ended = dispatch_semaphore_create(0);

  Quorinth2StorageControls() = default;
  Quorinth2StorageControls(const Quorinth2StorageControls&) = delete;
  Quorinth2StorageControls& operator=(const Quorinth2StorageControls&) = delete;
  ~Quorinth2StorageControls() {
    dispatch_release(wake);
    dispatch_release(ended);
  }
};

// The "Device UID" of a stored unit dictionary, null when it has none.
inline CFStringRef StoredUID(CFTypeRef entry) {
  if (entry == nullptr || CFGetTypeID(entry) != CFDictionaryGetTypeID()) return nullptr;
  CFTypeRef uid = CFDictionaryGetValue(static_cast<CFDictionaryRef>(entry), CFSTR("Device UID"));
  return uid != nullptr && CFGetTypeID(uid) == CFStringGetTypeID() ? static_cast<CFStringRef>(uid) : nullptr;
}
