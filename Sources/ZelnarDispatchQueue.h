#pragma once
// The coalescing notification queue. Every property-change notice that the
// plug-in sends to the audio server passes through here: a notice that is
// still waiting swallows its twins, all waiting notices of one object go to
// the host in one call, and the worker pauses 20 ms after each delivery
// pass. Notices for the plug-in object itself (ID 1) go out at once on the
// caller's thread.

#include <cstdint>
#include <vector>

#include "dispatch/Locks.h"
#include "dispatch/dispatch.h"
#include "hal/AudioServerPlugIn.h"

class ZelnarDispatchQueue {
 public:
  // The pause after each delivery pass.
  static constexpr std::uint64_t kPauseAfterPassNanos = 20'000'000ull;

  // Class operations on the process-wide instance (created on first use,
  // never destroyed).
  static void SendNotifications(AudioServerPlugInHostRef host, AudioObjectID objectID,
                                const AudioObjectPropertyAddress* addresses, UInt32 count);
  static void SuspendSendingNotifications();
  static void ResumeSendingNotifications();

  explicit ZelnarDispatchQueue(const char* label);
  ~ZelnarDispatchQueue();
  ZelnarDispatchQueue(const ZelnarDispatchQueue&) = delete;
  ZelnarDispatchQueue& operator=(const ZelnarDispatchQueue&) = delete;

  void sendNotification(AudioServerPlugInHostRef host, AudioObjectID objectID,
                        const AudioObjectPropertyAddress& address);
  void suspendSendingNotifications();
  void resumeSendingNotifications();

  // The process-wide instance.
  static ZelnarDispatchQueue& Shared();

 private:
  struct Notice {
    AudioServerPlugInHostRef host;
    AudioObjectID objectID;
    AudioObjectPropertyAddress address;
  };

  void processQueue();

  bool running_ = true;
  bool suspended_ = false;
  bool workerDone_ = false;
  std::vector<Notice> pending_;
  dispatch_queue_t queue_ = nullptr;
  dispatch::Mutex mutex_;
  dispatch::ConditionVariable condition_;
  dispatch::ConditionVariable workerEnded_;
  dispatch::ConditionVariable stopped_;
};
