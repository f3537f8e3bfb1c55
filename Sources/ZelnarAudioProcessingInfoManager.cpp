/*
 * Passes processing-info lists from preparing threads to the IO thread and gets the replaced ones
 * freed elsewhere. An update publishes a filled record in the direction's pending slot; the next
 * IO call takes it, makes it current and pushes the former one onto the retired chain. A later
 * update or the destructor empties that chain, so freeing stays off the IO thread.
 */
#include "ZelnarAudioProcessingInfoManager.h"

namespace {
std::atomic<long> sLiveLists{0};
}

ZelnarAudioProcessingInfoManager::Record::Record() { sLiveLists.fetch_add(1, std::memory_order_relaxed); }
ZelnarAudioProcessingInfoManager::Record::~Record() { sLiveLists.fetch_sub(1, std::memory_order_relaxed); }

long ZelnarAudioProcessingInfoManager::liveListCount() { return sLiveLists.load(); }

ZelnarAudioProcessingInfoManager::ZelnarAudioProcessingInfoManager(UInt32 unused) : unused_(unused) {
  queue_ = dispatch_queue_create("com.zelnar.audio.ProcessingInfoManager", DISPATCH_QUEUE_SERIAL);
}

ZelnarAudioProcessingInfoManager::~ZelnarAudioProcessingInfoManager() {
  // Lists already handed to the queue are freed there first.
  if (!dispatch_queue_is_current(queue_)) dispatch_sync(queue_, [] {});
  // With the queue drained and IO stopped, nobody else holds these records, so they are deleted
  // directly.
  for (Direction* d : {&input_, &output_}) {
    delete d->pending.exchange(nullptr);
    delete d->current;
    d->current = nullptr;
    Record* r = d->retired.exchange(nullptr);
    while (r) {
      Record* next = r->nextRetired;
      delete r;
      r = next;
    }
  }
  dispatch_release(queue_);
}

void ZelnarAudioProcessingInfoManager::freeLater(Record* record) {
  if (!record) return;
  dispatch_async(queue_, [record] { delete record; });
}

void ZelnarAudioProcessingInfoManager::drainRetired(Direction& d) {
  Record* r = d.retired.exchange(nullptr, std::memory_order_acquire);
  while (r) {
    // The link is read before the hand-over, because the queue may delete r at once.
    Record* next = r->nextRetired;
    freeLater(r);
    r = next;
  }
}

void ZelnarAudioProcessingInfoManager::updateAudioProcessingInfoList(
    bool input, const std::vector<AudioStreamProcessingInfo>& entries) {
  std::lock_guard lock(mutex_);
  if (entries.empty()) return;
  auto* record = new Record;
  record->count = static_cast<UInt32>(entries.size());
  record->list.reset(new AudioStreamProcessingInfo[entries.size()]);
  for (std::size_t i = 0; i < entries.size(); ++i) record->list[i] = entries[i];
  Direction& d = direction(input);
  // What comes back out of the slot was never taken by the IO thread, and
  // now it cannot be.
  freeLater(d.pending.exchange(record, std::memory_order_acq_rel));
  // Retired records are collected only here and in the destructor, so one retired after the last
  // update waits until then.
  drainRetired(d);
}

UInt32 ZelnarAudioProcessingInfoManager::getCurrentAudioProcessingInfo(bool input,
                                                                        const AudioStreamProcessingInfo** outList,
                                                                        UInt32* outCount) {
  Direction& d = direction(input);
  // A plain load spares the usual cycle, with nothing pending, the costlier exchange.
  if (d.pending.load(std::memory_order_relaxed)) {
    if (Record* taken = d.pending.exchange(nullptr, std::memory_order_acq_rel)) {
      if (Record* old = d.current) {
        old->nextRetired = d.retired.load(std::memory_order_relaxed);
        // On failure the exchange reloads nextRetired with the present head, so the loop body
        // stays empty. Once pushed, the old list may be freed, so a caller must be done with the
        // previous answer before calling again.
        while (!d.retired.compare_exchange_weak(old->nextRetired, old, std::memory_order_release,
                                                std::memory_order_relaxed)) {
        }
      }
      d.current = taken;
    }
  }
  const Record* current = d.current;
  const UInt32 count = current ? current->count : 0;
  if (outList) *outList = current ? current->list.get() : nullptr;
  if (outCount) *outCount = count;
  return count;
}

// The caller's array needs at least two values: sample time first, host time second.
void ZelnarAudioProcessingInfoManager::updateTimeStamp(const UInt64* record) {
  if (!record) return;
  lastSampleTime_.store(record[0], std::memory_order_relaxed);
  lastHostTime_.store(record[1], std::memory_order_relaxed);
}

void ZelnarAudioProcessingInfoManager::getLastTimeStamp(UInt64* outSampleTime, UInt64* outHostTime) const {
  if (outSampleTime) *outSampleTime = lastSampleTime_.load(std::memory_order_relaxed);
  if (outHostTime) *outHostTime = lastHostTime_.load(std::memory_order_relaxed);
}
