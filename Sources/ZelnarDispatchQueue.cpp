#include "ZelnarDispatchQueue.h"

#include <mutex>

namespace {
constexpr const char* kNotificationQueueLabel = "com.zelnar.driver.MarivaneIO2T.notifications";

bool SameNotice(AudioObjectID objectID, const AudioObjectPropertyAddress& a, AudioObjectID otherID,
                const AudioObjectPropertyAddress& b) {
  return objectID == otherID && a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}
}  // namespace

ZelnarDispatchQueue& ZelnarDispatchQueue::Shared() {
  // Created once, safely against concurrent first calls, and never
  // destroyed: its worker may still be delivering at process exit.
  static ZelnarDispatchQueue* instance = new ZelnarDispatchQueue(kNotificationQueueLabel);
  return *instance;
}

void ZelnarDispatchQueue::SendNotifications(AudioServerPlugInHostRef host, AudioObjectID objectID,
                                            const AudioObjectPropertyAddress* addresses, UInt32 count) {
  ZelnarDispatchQueue& queue = Shared();
  if (addresses == nullptr || count == 0) return;
  if (objectID == kAudioObjectPlugInObject) {
    // The plug-in object's notices overtake everything queued.
    if (host != nullptr && host->PropertiesChanged != nullptr) host->PropertiesChanged(host, objectID, count, addresses);
    return;
  }
  for (UInt32 i = 0; i < count; ++i) queue.sendNotification(host, objectID, addresses[i]);
}

void ZelnarDispatchQueue::SuspendSendingNotifications() { Shared().suspendSendingNotifications(); }

void ZelnarDispatchQueue::ResumeSendingNotifications() { Shared().resumeSendingNotifications(); }

ZelnarDispatchQueue::ZelnarDispatchQueue(const char* label) {
  queue_ = dispatch_queue_create(label, DISPATCH_QUEUE_SERIAL);
  dispatch_async(queue_, [this] { processQueue(); });
}

ZelnarDispatchQueue::~ZelnarDispatchQueue() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    running_ = false;
    condition_.notifyAll();
    stopped_.notifyAll();
    // The worker delivers what is pending and ends; wait for it before the
    // synchronisation objects go away.
    while (!workerDone_) workerEnded_.wait(lock);
  }
  if (queue_ != nullptr) dispatch_release(queue_);
}

void ZelnarDispatchQueue::sendNotification(AudioServerPlugInHostRef host, AudioObjectID objectID,
                                           const AudioObjectPropertyAddress& address) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (const Notice& n : pending_) {
    if (SameNotice(n.objectID, n.address, objectID, address)) return;
  }
  const bool wasEmpty = pending_.empty();
  pending_.push_back(Notice{host, objectID, address});
  if (wasEmpty) condition_.notifyAll();
}

void ZelnarDispatchQueue::suspendSendingNotifications() {
  std::unique_lock<std::mutex> lock(mutex_);
  suspended_ = true;
}

void ZelnarDispatchQueue::resumeSendingNotifications() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!suspended_) return;
  suspended_ = false;
  if (running_ && !pending_.empty()) condition_.notifyAll();
}

void ZelnarDispatchQueue::processQueue() {
  bool pauseAfterPass = true;
  std::vector<AudioObjectPropertyAddress> addresses;
  while (true) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!running_ && pending_.empty()) break;
      bool deliver = true;
      while (pending_.empty() || suspended_) {
        if (running_) {
          pauseAfterPass = !suspended_;
          condition_.wait(lock);
          continue;
        }
        // Stopping: what is pending is delivered even while suspended.
        if (pending_.empty()) deliver = false;
        break;
      }
      while (deliver && !pending_.empty()) {
        const AudioServerPlugInHostRef host = pending_.front().host;
        const AudioObjectID objectID = pending_.front().objectID;
        addresses.clear();
        std::vector<Notice> rest;
        rest.reserve(pending_.size());
        for (const Notice& n : pending_) {
          if (n.objectID == objectID) {
            addresses.push_back(n.address);
          } else {
            rest.push_back(n);
          }
        }
        pending_.swap(rest);
        // The host is called with the mutex held: producers wait for a
        // running delivery. The host never calls back into the plug-in
        // from inside PropertiesChanged, so this cannot deadlock.
        if (host != nullptr && host->PropertiesChanged != nullptr) {
          host->PropertiesChanged(host, objectID, static_cast<UInt32>(addresses.size()), addresses.data());
        }
      }
      if (!running_ && pending_.empty()) break;
    }
    if (pauseAfterPass) {
      // The pause ends early only when the queue stops; the mutex is free
      // while it lasts.
      std::unique_lock<std::mutex> lock(mutex_);
      const std::uint64_t deadline = dispatch::HostTimeNanos() + kPauseAfterPassNanos;
      while (running_) {
        const std::uint64_t now = dispatch::HostTimeNanos();
        if (now >= deadline) break;
        stopped_.waitFor(lock, deadline - now);
      }
    }
  }
  std::unique_lock<std::mutex> lock(mutex_);
  workerDone_ = true;
  workerEnded_.notifyAll();
}
