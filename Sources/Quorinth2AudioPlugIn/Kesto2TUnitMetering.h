#pragma once
// The meter task's state of one unit: the meter description, the record
// queue of every client process that reads meters, the pool of free
// records, and the flags and queue of the task that fills them from the
// unit's mapped meter region.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "dispatch/dispatch.h"
#include "tolvierSharedUtilities.h"

struct Kesto2TMeteringState {
  // Meter words in the region: a sequence byte at 0, the words from byte 4.
  static constexpr UInt32 kWordCount = 218;
  static constexpr UInt32 kWordsOffset = 4;
  static constexpr std::uint64_t kPollNanos = 10'000'000ull;
  // Records kept in the pool per client queue.
  static constexpr size_t kPoolRecordsPerQueue = 6;
  // A client never holds more records than this; older ones are merged.
  static constexpr size_t kMaxQueuedRecords = 2;

  Kesto2TMeteringState();
  ~Kesto2TMeteringState();
  Kesto2TMeteringState(const Kesto2TMeteringState&) = delete;
  Kesto2TMeteringState& operator=(const Kesto2TMeteringState&) = delete;

  // Deletes every queued and pooled record (queues stay, empty).
  void dropRecordsLocked();
  // Deletes pooled records beyond six per client queue, oldest first.
  void trimPoolLocked();
  void returnToPoolLocked(_ZelnarMeterData* record);

  // Guards the description, the queues and the pool.
  mutable std::mutex mutex;
  // Group counts (0 until the description is set) and, per output channel
  // in list order, the meter word it reads.
  UInt64 counts = 0;
  std::vector<UInt32> outputWords;
  std::map<pid_t, std::deque<_ZelnarMeterData*>> queues;
  std::deque<_ZelnarMeterData*> pool;  // oldest first
  // The task rests while no client has a queue; a client that comes then
  // wakes it.
  bool resting = false;

  dispatch_queue_t queue = nullptr;  // "Metering"
  dispatch_group_t running = nullptr;  // the task while it runs
  dispatch_semaphore_t wake = nullptr;  // ends a rest or cuts a poll pause short when stopping
  std::atomic<bool> run{false};
  std::atomic<bool> busy{false};
  UInt8 lastSequence = 0;
};
