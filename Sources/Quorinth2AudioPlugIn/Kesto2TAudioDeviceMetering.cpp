// The unit's meter task: it watches the meter region the kernel driver maps
// from the unit and, for every client process that reads meters, appends a
// meter record to that client's queue. A client that reads late never holds
// more than two records: the older one is merged into the newer, so it sees
// the highest levels and every over since its last read.

#include <endian.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Kesto2TAudioDevice.h"
#include "dispatch/Clock.h"

namespace {

constexpr UInt16 kLevelMask = 0x3FFF;
constexpr UInt16 kOverFlag = 0x8000;

// Level: the larger of both; over: either. Bit 14 is not carried.
void MergeMeterRecord(const _ZelnarMeterData* older, _ZelnarMeterData* newer) {
  const UInt32 values = newer->mPayloadSize / 2;
  if (older->mPayloadSize != newer->mPayloadSize) return;
  const auto* a = reinterpret_cast<const UInt16*>(reinterpret_cast<const UInt8*>(older) + kZelnarMeterDataHeaderSize);
  UInt16* b = ZelnarMeterDataBuffer(newer);
  for (UInt32 i = 0; i < values; ++i) {
    const UInt16 level = std::max<UInt16>(a[i] & kLevelMask, b[i] & kLevelMask);
    b[i] = static_cast<UInt16>(level | ((a[i] | b[i]) & kOverFlag));
  }
}

UInt32 GroupCount(UInt64 counts, int group) { return static_cast<UInt32>((counts >> (16 * group)) & 0xFFFF); }

// The region changes under the task: the unit writes it from its own side
// while the task reads, so every access is atomic. The unit changes the
// sequence byte once it has written new values; the words are read after
// an acquire load of the byte.
UInt8 LoadSequence(const volatile UInt8* region) {
  return std::atomic_ref<UInt8>(*const_cast<UInt8*>(region)).load(std::memory_order_acquire);
}

void CopyMeterWords(const volatile UInt8* region, UInt16* words) {
  auto* base = reinterpret_cast<UInt16*>(const_cast<UInt8*>(region) + Kesto2TMeteringState::kWordsOffset);
  for (UInt32 i = 0; i < Kesto2TMeteringState::kWordCount; ++i)
    words[i] = le16toh(std::atomic_ref<UInt16>(base[i]).load(std::memory_order_acquire));
}

}  // namespace

// ---------------------------------------------------------------------------
// State

Kesto2TMeteringState::Kesto2TMeteringState()
    : queue(dispatch_queue_create("Metering", DISPATCH_QUEUE_SERIAL)),
      running(dispatch_group_create()),
      wake(dispatch_semaphore_create(0)) {}

Kesto2TMeteringState::~Kesto2TMeteringState() {
  run = false;
  dispatch_semaphore_signal(wake);
  dispatch_group_wait(running, DISPATCH_TIME_FOREVER);
  dispatch_release(queue);
  dispatch_release(running);
  dispatch_release(wake);
  std::lock_guard<std::mutex> lock(mutex);
  dropRecordsLocked();
  queues.clear();
}

void Kesto2TMeteringState::dropRecordsLocked() {
  for (auto& [pid, records] : queues) {
    for (_ZelnarMeterData* r : records) DeleteZelnarMeterData(r);
    records.clear();
  }
  for (_ZelnarMeterData* r : pool) DeleteZelnarMeterData(r);
  pool.clear();
}

void Kesto2TMeteringState::trimPoolLocked() {
  const size_t limit = kPoolRecordsPerQueue * queues.size();
  while (pool.size() > limit) {
    DeleteZelnarMeterData(pool.front());
    pool.pop_front();
  }
}

void Kesto2TMeteringState::returnToPoolLocked(_ZelnarMeterData* record) {
  pool.push_back(record);
  trimPoolLocked();
}

// ---------------------------------------------------------------------------
// Description and clients

void Kesto2TAudioDevice::SetupMeterDescription() {
  StateLock state(this);
  const UInt64 inputs = inputChannels_.size();
  const UInt64 outputs = outputChannels_.size();
  std::vector<UInt32> words;
  words.reserve(outputChannels_.size());
  for (const auto& c : outputChannels_) {
    const UInt32 word = 16 * c->moduleSlot() + static_cast<UInt32>(std::max(0, static_cast<int>(c->moduleChannel())));
    words.push_back(std::min(word, Kesto2TMeteringState::kWordCount - 1));
  }
  std::lock_guard<std::mutex> lock(metering_.mutex);
  const UInt64 counts = (inputs & 0xFFFF) | (UInt64{8} << 16) | (((outputs + 4) & 0xFFFF) << 32) | (UInt64{10} << 48);
  if (counts != metering_.counts) {
    // Records of the old layout are never handed out or merged again.
    metering_.dropRecordsLocked();
    metering_.counts = counts;
  }
  metering_.outputWords = std::move(words);
}

OSStatus Kesto2TAudioDevice::addDeviceClient(const AudioServerPlugInClientInfo* clientInfo) {
  if (clientInfo == nullptr) return 0;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(metering_.mutex);
    // A task resting while nobody read meters goes back to watching the unit.
    wake = metering_.resting && metering_.queues.empty();
    metering_.queues.try_emplace(clientInfo->mProcessID);
  }
  if (wake) dispatch_semaphore_signal(metering_.wake);
  return 0;
}

OSStatus Kesto2TAudioDevice::removeDeviceClient(const AudioServerPlugInClientInfo* clientInfo) {
  if (clientInfo != nullptr) deleteMeteringQueues(clientInfo->mProcessID);
  return 0;
}

void Kesto2TAudioDevice::deleteMeteringQueues(pid_t pid) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(metering_.mutex);
    const bool had = !metering_.queues.empty();
    for (auto it = metering_.queues.begin(); it != metering_.queues.end();) {
      if (pid != 0 && it->first != pid) {
        ++it;
        continue;
      }
      for (_ZelnarMeterData* r : it->second) DeleteZelnarMeterData(r);
      it = metering_.queues.erase(it);
    }
    metering_.trimPoolLocked();
    // The last client gone: a task waiting for the unit's meters to change
    // (they stand still while the unit is silent) goes to rest at once.
    wake = had && metering_.queues.empty() && !metering_.resting;
  }
  if (wake) dispatch_semaphore_signal(metering_.wake);
}

void Kesto2TAudioDevice::MarkMeterDataConsumed(_ZelnarMeterData* record) {
  if (record != nullptr) record->mConsumed |= kZelnarMeterDataConsumed;
}

void Kesto2TAudioDevice::DrainMeterPool() {
  std::lock_guard<std::mutex> lock(metering_.mutex);
  for (_ZelnarMeterData* r : metering_.pool) DeleteZelnarMeterData(r);
  metering_.pool.clear();
}

OSStatus Kesto2TAudioDevice::copyMeterDataForClient(pid_t pid, CFPropertyListRef* outEnvelope) {
  if (outEnvelope == nullptr) return kAudioHardwareIllegalOperationError;
  std::lock_guard<std::mutex> lock(metering_.mutex);
  auto it = metering_.queues.find(pid);
  if (it == metering_.queues.end() || it->second.empty()) return kAudioHardwareUnspecifiedError;
  _ZelnarMeterData* record = it->second.front();
  CFPropertyListRef envelope = nullptr;
  if (!writeDataToCFPropertyList(&envelope, record, record->mTotalSize)) return kAudioHardwareUnspecifiedError;
  MarkMeterDataConsumed(record);
  *outEnvelope = envelope;
  return 0;
}

size_t Kesto2TAudioDevice::meterRecordCount(pid_t pid) const {
  std::lock_guard<std::mutex> lock(metering_.mutex);
  auto it = metering_.queues.find(pid);
  return it == metering_.queues.end() ? 0 : it->second.size();
}

// ---------------------------------------------------------------------------
// The task

bool Kesto2TAudioDevice::hasMeterClients() const {
  std::lock_guard<std::mutex> lock(metering_.mutex);
  return !metering_.queues.empty();
}

bool Kesto2TAudioDevice::restUntilMeterClient() {
  {
    std::lock_guard<std::mutex> lock(metering_.mutex);
    if (!metering_.queues.empty()) return true;
    metering_.resting = true;
  }
  while (metering_.run && !hasMeterClients()) dispatch_semaphore_wait(metering_.wake, DISPATCH_TIME_FOREVER);
  {
    std::lock_guard<std::mutex> lock(metering_.mutex);
    metering_.resting = false;
  }
  return metering_.run;
}

bool Kesto2TAudioDevice::isMeterTaskRunning() const { return metering_.run || metering_.busy; }

bool Kesto2TAudioDevice::_startMeterUpdate(bool start) {
  if (!start) {
    metering_.run = false;
    dispatch_semaphore_signal(metering_.wake);
    // Never from the task itself: it would wait for its own end.
    if (!dispatch_queue_is_current(metering_.queue)) dispatch_group_wait(metering_.running, DISPATCH_TIME_FOREVER);
    return true;
  }
  if (!configurationBuilt_) return false;
  if (metering_.run.exchange(true)) return true;
  dispatch_group_async(metering_.running, metering_.queue, [this] {
    metering_.busy = true;
    _updateMeters();
    metering_.busy = false;
  });
  return true;
}

void Kesto2TAudioDevice::_updateMeters() {
  UInt16 words[Kesto2TMeteringState::kWordCount];
  // The task looks on a fixed 10 ms grid from its start. A wake that cuts
  // a pause short (a stop, a client ending a rest) never moves the grid, so
  // the looks keep their distance from the unit's writes.
  constexpr std::uint64_t kPoll = Kesto2TMeteringState::kPollNanos;
  std::uint64_t nextLook = dispatch::HostTimeNanos() + kPoll;
  while (metering_.run) {
    const auto* region = reinterpret_cast<const volatile UInt8*>(regions_[kMemoryTypeMeters]);
    const mach_vm_size_t size = regionSizes_[kMemoryTypeMeters];
    if (region == nullptr ||
        size < Kesto2TMeteringState::kWordsOffset + sizeof(UInt16) * Kesto2TMeteringState::kWordCount) {
      metering_.run = false;
      break;
    }
    // While no client reads meters there is nothing to build: the task rests
    // until a client comes or it is stopped, instead of waking every poll.
    // The settle countdown counts the records built for clients only, so it
    // waits for them.
    if (!restUntilMeterClient()) return;
    // Wait until the unit changed the sequence byte (any new value is an
    // update), then take the new values. The meters of a silent unit stand
    // still: the last client leaving meanwhile sends the task back to rest
    // rather than on looking every poll for a change nobody would read.
    UInt8 sequence = LoadSequence(region);
    bool clientsLeft = false;
    while (sequence == metering_.lastSequence) {
      const std::uint64_t now = dispatch::HostTimeNanos();
      if (nextLook <= now) nextLook += ((now - nextLook) / kPoll + 1) * kPoll;
      dispatch_semaphore_wait(metering_.wake, dispatch_time(DISPATCH_TIME_NOW, static_cast<std::int64_t>(nextLook - now)));
      if (!metering_.run) return;
      if (!hasMeterClients()) {
        clientsLeft = true;
        break;
      }
      sequence = LoadSequence(region);
    }
    if (clientsLeft) continue;
    metering_.lastSequence = sequence;
    CopyMeterWords(region, words);

    std::lock_guard<std::mutex> lock(metering_.mutex);
    if (metering_.counts == 0) continue;
    for (auto& [pid, records] : metering_.queues) {
      while (!records.empty() && (records.front()->mConsumed & kZelnarMeterDataConsumed) != 0) {
        metering_.returnToPoolLocked(records.front());
        records.pop_front();
      }
      _ZelnarMeterData* record = nullptr;
      if (!metering_.pool.empty()) {
        record = metering_.pool.back();
        metering_.pool.pop_back();
      } else {
        record = CreateZelnarMeterData(metering_.counts);
        if (record == nullptr) continue;
      }
      record->mConsumed = 0;
      // Each record built takes one step of the settle countdown.
      if (gateMetering()) {
        fillMeterRecord(record, words);
      } else {
        std::memset(ZelnarMeterDataBuffer(record), 0, record->mPayloadSize);
      }
      records.push_back(record);
      while (records.size() > Kesto2TMeteringState::kMaxQueuedRecords) {
        _ZelnarMeterData* oldest = records.front();
        records.pop_front();
        MergeMeterRecord(oldest, records.front());
        metering_.returnToPoolLocked(oldest);
      }
    }
  }
}

void Kesto2TAudioDevice::fillMeterRecord(_ZelnarMeterData* record, const UInt16* words) {
  UInt16* out = ZelnarMeterDataBuffer(record);
  std::memset(out, 0, record->mPayloadSize);
  const UInt64 counts = metering_.counts;
  const UInt32 inputs = GroupCount(counts, 0);
  const UInt32 group2 = GroupCount(counts, 2);
  auto word = [words](UInt32 n) -> UInt16 { return n < Kesto2TMeteringState::kWordCount ? words[n] : 0; };

  // Group 0: the inputs.
  for (UInt32 i = 0; i < inputs; ++i) out[i] = word(96 + i);
  // Group 1.
  UInt16* g1 = out + inputs;
  for (UInt32 i = 0; i < 8; ++i) g1[i] = word(192 + i);
  // Group 2: the main monitor pair, the last pair, then the outputs.
  UInt16* g2 = g1 + 8;
  const UInt32 mode = getMainOutMode();
  UInt32 mainWord = 0;
  bool mainKnown = true;
  if (mode == 2 || mode == 3) {
    const UInt32 set = getActiveSpeakerSet();
    if (set & 1) {
      mainWord = 0;
    } else if (set & 2) {
      mainWord = 2;
    } else if (set & 4) {
      mainWord = 4;
    } else {
      mainKnown = false;
    }
  } else if (mode > 7) {
    mainKnown = false;
  }
  // Without a known pair the main entries stay zero: a pooled record must
  // not hand an earlier reading on.
  if (mainKnown) {
    g2[0] = word(mainWord);
    g2[1] = word(mainWord + 1);
  }
  g2[2] = word(216);
  g2[3] = word(217);
  for (UInt32 i = 0; i + 4 < group2 && i < metering_.outputWords.size(); ++i) g2[4 + i] = word(metering_.outputWords[i]);
  // Group 3.
  UInt16* g3 = g2 + group2;
  for (UInt32 i = 0; i < 10; ++i) g3[i] = word(200 + i);
}
