// IO procs of this process on a device of a server in another process.

#include "RemoteIOClient.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>

#include "SampleConvert.h"
#include "hal/RemoteIORegion.h"

namespace hal {

namespace {

// The device whose IO thread this is (null elsewhere).
thread_local RemoteIOClient::Device* tIODevice = nullptr;

// The struct already holds one AudioBuffer, so three buffers need the struct plus two more, and
// zero buffers still get the whole struct. The list lives inside storage: the pointer is good
// until storage is assigned again.
AudioBufferList* MakeList(std::vector<unsigned char>& storage, std::size_t n) {
  storage.assign(sizeof(AudioBufferList) + (n > 1 ? n - 1 : 0) * sizeof(AudioBuffer), 0);
  auto* list = reinterpret_cast<AudioBufferList*>(storage.data());
  list->mNumberBuffers = static_cast<UInt32>(n);
  return list;
}

}  // namespace

// One attachment to a device: the mapped region, the procs registered on it and the thread that
// runs them. The map and any control call in progress share ownership, so a call may still use the
// device after drop() has taken it out of the map.
struct RemoteIOClient::Device {
  // The atomic flag makes a Proc immovable, so the vector holds pointers to procs rather than the
  // procs themselves.
  struct Proc {
    AudioDeviceIOProcID id = nullptr;
    AudioDeviceIOProc proc = nullptr;
    void* clientData = nullptr;
    std::atomic<bool> started{false};
  };

  Device(AudioObjectID deviceID, std::uint64_t connection) : id(deviceID), epoch(connection) {}
  ~Device() {
    // The thread reads and writes the region, so it ends before the mapping goes.
    stopThread();
    if (region) ::munmap(region, remote::kRegionSize);
  }

  const AudioObjectID id;
  // The connection the attachment was made on; attached() compares it with the live one.
  const std::uint64_t epoch;
  // The IO thread sleeps on the region's wake word alone: a control call
  // that needs the thread's attention wakes it there as the server does.
  remote::Region* region = nullptr;

  // Control calls only (under the client's mutex).
  int nullStarts = 0;
  // What the server was last told, which lets sync() send a message only on a change.
  bool serverStarted = false;
  // Entries change only while the IO thread is parked (or from nowhere
  // else); their started flags change at any time.
  std::vector<std::unique_ptr<Proc>> procs;  // creation order

  // The handshake with the IO thread: a control call parks it between
  // cycles, so that it never runs procs under a lock of this library.
  std::mutex waitMutex;
  std::condition_variable cv;
  // Raised by park() and lowered by unpark(); the IO thread stays parked until it is back at zero.
  int pauseDepth = 0;
  bool parked = false;
  bool quit = false;
  std::thread thread;

  // The IO thread's own.
  std::uint32_t generation = 1;  // odd: no layout seen yet
  // Zero also marks a layout that was refused, so no cycle runs on it.
  std::uint32_t frames = 0;
  std::vector<std::uint32_t> inChannels, outChannels;
  std::size_t inFloats = 0, outFloats = 0;
  // One proc's output before it is added to the mix.
  std::vector<float> scratch;
  std::vector<unsigned char> inStorage, outStorage;
  AudioBufferList* inList = nullptr;
  AudioBufferList* outList = nullptr;
  std::uint64_t lastCycle = 0;

  // A start without a proc counts as much as a started proc: either one keeps the server's side
  // running.
  bool wanted() const {
    if (nullStarts > 0) return true;
    return std::any_of(procs.begin(), procs.end(), [](const auto& p) { return p->started.load(); });
  }
  // Runs either under the client's mutex or on the IO thread inside a proc. The list cannot change
  // in the second case, because a change waits for that thread to park.
  Proc* find(AudioDeviceIOProcID procID) {
    for (auto& p : procs)
      if (p->id == procID) return p.get();
    return nullptr;
  }
  void kick() { remote::Wake(region->header.wake); }
  // Returns once the IO thread is between cycles and will stay there until unpark(). It must not
  // be called on the IO thread, which would wait for itself.
  void park() {
    std::unique_lock lock(waitMutex);
    // Raised before the kick, so that the woken thread finds the request when it takes the lock.
    ++pauseDepth;
    kick();
    cv.wait(lock, [&] { return parked || quit || !thread.joinable(); });
  }
  void unpark() {
    std::lock_guard lock(waitMutex);
    if (pauseDepth > 0) --pauseDepth;
    cv.notify_all();
  }

  void startThread() {
    thread = std::thread([this] { threadMain(); });
  }
  // Does nothing when no thread was started, which also covers a device whose region was never
  // mapped. The thread can be asleep in either of two places, so both are woken: the condition
  // variable while parked, the wake word otherwise.
  void stopThread() {
    {
      std::lock_guard lock(waitMutex);
      if (!thread.joinable()) return;
      quit = true;
      cv.notify_all();
    }
    kick();
    // A thread cannot join itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }

  bool readLayout();
  void runCycle(std::uint64_t k);
  void threadMain();
};

// The layout as the server wrote it, checked before anything is sized by it.
bool RemoteIOClient::Device::readLayout() {
  const remote::Header& h = region->header;
  // The server's writes are bracketed by the generation: odd while it writes, even when done. The
  // fields are copied first and used only if the same even number is read again afterwards;
  // otherwise the copy may mix two layouts.
  const std::uint32_t g = h.generation.load(std::memory_order_acquire);
  if (g & 1) return false;  // being rewritten
  // A layout refused once stays refused until the generation moves on.
  if (g == generation) return frames != 0;
  const std::uint32_t f = h.frames, ni = h.inputStreams, no = h.outputStreams;
  // The count is clamped so that the copy stays inside the header's array even when the count is
  // out of range; such a layout is refused below.
  std::vector<std::uint32_t> in(h.inputChannels, h.inputChannels + std::min(ni, remote::kMaxStreams));
  std::vector<std::uint32_t> out(h.outputChannels, h.outputChannels + std::min(no, remote::kMaxStreams));
  if (h.generation.load(std::memory_order_acquire) != g) return false;
  generation = g;
  frames = 0;
  // Sums are 64 bits wide, so large channel counts cannot wrap round to a total that passes the
  // check.
  std::uint64_t inTotal = 0, outTotal = 0;
  for (auto c : in) inTotal += c;
  for (auto c : out) outTotal += c;
  if (f == 0 || f > remote::kMaxFrames || ni > remote::kMaxStreams || no > remote::kMaxStreams ||
      inTotal > remote::kMaxChannels || outTotal > remote::kMaxChannels)
    return false;
  frames = f;
  inChannels = std::move(in);
  outChannels = std::move(out);
  // Streams of 2 and 1 channels at 512 frames make 3 * 512 = 1536 floats.
  inFloats = inTotal * f;
  outFloats = outTotal * f;
  scratch.assign(outFloats, 0.0f);
  inList = MakeList(inStorage, inChannels.size());
  outList = MakeList(outStorage, outChannels.size());
  return true;
}

// Gives each started proc the same input and a silent output buffer of its own, then adds that
// output to the slot's. Buffers lie one after another: with output streams of 2 and 1 channels at
// 512 frames, the second starts at float 1024.
void RemoteIOClient::Device::runCycle(std::uint64_t k) {
  // Cycles alternate between two slots: cycle 7 uses slot 1, cycle 8 slot 0.
  remote::Slot& slot = region->slots[k & 1];
  // The slot may already hold another cycle, or one of a different size than the buffers were laid
  // out for; it is then left unanswered.
  if (slot.cycle.load(std::memory_order_acquire) != k || slot.frames != frames) return;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < inChannels.size(); ++i) {
    inList->mBuffers[i].mNumberChannels = inChannels[i];
    inList->mBuffers[i].mDataByteSize = inChannels[i] * frames * static_cast<UInt32>(sizeof(float));
    inList->mBuffers[i].mData = slot.input + offset;
    offset += static_cast<std::size_t>(inChannels[i]) * frames;
  }
  std::memset(slot.output, 0, outFloats * sizeof(float));
  // Procs get pointers to these copies, not to memory the server shares.
  const AudioTimeStamp now = slot.now, inputTime = slot.inputTime, outputTime = slot.outputTime;
  for (auto& p : procs) {
    if (!p->started.load(std::memory_order_acquire)) continue;
    std::fill(scratch.begin(), scratch.end(), 0.0f);
    offset = 0;
    for (std::size_t i = 0; i < outChannels.size(); ++i) {
      outList->mBuffers[i].mNumberChannels = outChannels[i];
      outList->mBuffers[i].mDataByteSize = outChannels[i] * frames * static_cast<UInt32>(sizeof(float));
      outList->mBuffers[i].mData = scratch.data() + offset;
      offset += static_cast<std::size_t>(outChannels[i]) * frames;
    }
    p->proc(id, &now, inList, &inputTime, outList, &outputTime, p->clientData);
    sampleconv::AddInto(slot.output, scratch.data(), outFloats);
  }
  // Release order makes the mixed samples visible before the cycle number that announces them.
  slot.answered.store(k, std::memory_order_release);
}

void RemoteIOClient::Device::threadMain() {
  tIODevice = this;
  pthread_setname_np(pthread_self(), "hal-remote-io");
  for (;;) {
    // The wake word is read before anything it wakes the thread for: a
    // park, the end or a cycle that comes after this moves it, and the
    // wait below then returns at once.
    const std::uint32_t seen = region->header.wake.load(std::memory_order_acquire);
    {
      std::unique_lock lock(waitMutex);
      if (pauseDepth > 0 && !quit) {
        // Tells park() that no proc is running; the lock is let go while this thread waits, so the
        // control call can go on.
        parked = true;
        cv.notify_all();
        cv.wait(lock, [&] { return pauseDepth == 0 || quit; });
        parked = false;
      }
      if (quit) break;
    }
    const std::uint64_t k = region->header.newestCycle.load(std::memory_order_acquire);
    // Zero means no cycle yet. Only the newest cycle is taken: if the number moves from 5 to 8
    // while procs run, 6 and 7 are skipped.
    if (k == 0 || k == lastCycle) {
      remote::WaitForWake(region->header.wake, seen);
      continue;
    }
    // Noted before the layout is read, so a cycle with an unusable layout is passed over rather
    // than tried again in a loop.
    lastCycle = k;
    if (!readLayout()) continue;
    runCycle(k);
  }
  std::lock_guard lock(waitMutex);
  parked = false;
  cv.notify_all();
  tIODevice = nullptr;
}

// ---------------------------------------------------------------------------

RemoteIOClient::RemoteIOClient(Request request, Epoch epoch) : request_(std::move(request)), epoch_(std::move(epoch)) {
  queue_ = dispatch_queue_create("hal.remote-io", DISPATCH_QUEUE_SERIAL);
}

RemoteIOClient::~RemoteIOClient() {
  // Waits for the stops already queued from inside procs, whose blocks use this object.
  dispatch_sync(queue_, [] {});
  dispatch_release(queue_);
  std::map<AudioObjectID, std::shared_ptr<Device>> devices;
  {
    std::lock_guard lock(mutex_);
    devices.swap(devices_);
  }
  devices.clear();
}

// The caller holds the client's mutex, as for the other private methods that touch the device map.
std::shared_ptr<RemoteIOClient::Device> RemoteIOClient::attached(AudioObjectID device) {
  auto it = devices_.find(device);
  if (it == devices_.end()) return nullptr;
  if (it->second->epoch != epoch_()) {
    // The server went away with the client's procs: start afresh.
    drop(device);
    return nullptr;
  }
  return it->second;
}

void RemoteIOClient::drop(AudioObjectID device) {
  auto it = devices_.find(device);
  if (it == devices_.end()) return;
  auto d = std::move(it->second);
  devices_.erase(it);
  d->stopThread();
}

// Asked only when this client holds no attachment to the device, so there is nothing to detach and
// the status alone matters. It lets callers tell an unknown device from an unknown proc.
OSStatus RemoteIOClient::probe(AudioObjectID device) {
  int memfd = -1;
  std::uint32_t size = 0;
  return request_(wire::MessageType::DetachIO, device, &memfd, &size);
}

OSStatus RemoteIOClient::attach(AudioObjectID device, std::shared_ptr<Device>* out) {
  if ((*out = attached(device))) return kAudioHardwareNoError;
  // Read before the request: if the connection is replaced meanwhile, the device keeps the older
  // number and the next attached() drops it, instead of taking it for one made on the new
  // connection.
  const std::uint64_t epoch = epoch_();
  int memfd = -1;
  std::uint32_t size = 0;
  OSStatus status = request_(wire::MessageType::AttachIO, device, &memfd, &size);
  if (status != kAudioHardwareNoError) return status;
  auto d = std::make_shared<Device>(device, epoch);
  struct stat st{};
  void* map = MAP_FAILED;
  // The file's real size is checked too, since touching mapped pages past its end would raise
  // SIGBUS.
  if (size == remote::kRegionSize && ::fstat(memfd, &st) == 0 &&
      static_cast<std::uint64_t>(st.st_size) >= remote::kRegionSize)
    map = ::mmap(nullptr, remote::kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
  ::close(memfd);
  int none = -1;
  if (map == MAP_FAILED) {
    // The server has already attached this client, so it is told to undo that.
    request_(wire::MessageType::DetachIO, device, &none, &size);
    return kAudioHardwareUnspecifiedError;
  }
  // Handed over before the header is checked, so that the Device's destructor unmaps it on the
  // failure below.
  d->region = static_cast<remote::Region*>(map);
  if (d->region->header.magic != remote::kRegionMagic || d->region->header.version != remote::kRegionVersion) {
    request_(wire::MessageType::DetachIO, device, &none, &size);
    return kAudioHardwareUnspecifiedError;
  }
  // Last, because the thread reads the region at once.
  d->startThread();
  devices_[device] = d;
  *out = d;
  return kAudioHardwareNoError;
}

OSStatus RemoteIOClient::sync(Device& d) {
  const bool wanted = d.wanted();
  if (wanted == d.serverStarted) return kAudioHardwareNoError;
  int memfd = -1;
  std::uint32_t size = 0;
  OSStatus status = request_(wanted ? wire::MessageType::StartIO : wire::MessageType::StopIO, d.id, &memfd, &size);
  // A failed start is not recorded, so the next sync() asks again; a stop is recorded whatever the
  // answer.
  if (status == kAudioHardwareNoError || !wanted) d.serverStarted = wanted;
  return status;
}

void RemoteIOClient::detachIfIdle(AudioObjectID device) {
  auto it = devices_.find(device);
  if (it == devices_.end()) return;
  Device& d = *it->second;
  // Procs count here even when stopped: only destroying them, or ending a start without a proc,
  // can leave a device idle.
  if (!d.procs.empty() || d.nullStarts > 0) return;
  int memfd = -1;
  std::uint32_t size = 0;
  request_(wire::MessageType::DetachIO, device, &memfd, &size);
  drop(device);
}

OSStatus RemoteIOClient::create(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                AudioDeviceIOProcID* outProcID) {
  if (outProcID) *outProcID = nullptr;
  if (!proc || !outProcID) return kAudioHardwareIllegalOperationError;
  if (tIODevice && tIODevice->id == device) return kAudioHardwareIllegalOperationError;  // not from its own proc
  std::lock_guard lock(mutex_);
  std::shared_ptr<Device> d;
  OSStatus status = attach(device, &d);
  if (status != kAudioHardwareNoError) return status;
  auto p = std::make_unique<Device::Proc>();
  // Numbers start at 1, so an ID is not null, and one counter serves all devices.
  p->id = reinterpret_cast<AudioDeviceIOProcID>(nextProcID_.fetch_add(1));
  p->proc = proc;
  p->clientData = clientData;
  *outProcID = p->id;
  // Adding to the vector may move its storage while a cycle walks it, so the thread is parked
  // around the change.
  d->park();
  d->procs.push_back(std::move(p));
  d->unpark();
  return kAudioHardwareNoError;
}

OSStatus RemoteIOClient::destroy(AudioObjectID device, AudioDeviceIOProcID procID) {
  if (tIODevice && tIODevice->id == device) return kAudioHardwareIllegalOperationError;
  std::lock_guard lock(mutex_);
  auto d = attached(device);
  if (!d) {
    OSStatus status = probe(device);
    return status != kAudioHardwareNoError ? status : kAudioHardwareIllegalOperationError;
  }
  auto it = std::find_if(d->procs.begin(), d->procs.end(), [&](auto& p) { return p->id == procID; });
  if (it == d->procs.end()) return kAudioHardwareIllegalOperationError;
  d->park();
  d->procs.erase(it);  // after the park the proc never runs again
  d->unpark();
  // The proc may have been the last one started.
  sync(*d);
  detachIfIdle(device);
  return kAudioHardwareNoError;
}

OSStatus RemoteIOClient::start(AudioObjectID device, AudioDeviceIOProcID procID) {
  if (tIODevice && tIODevice->id == device) {
    // From a proc of this device: the flag changes at once, the server
    // hears of it from the queue.
    Device* d = tIODevice;
    Device::Proc* p = procID ? d->find(procID) : nullptr;
    if (!p) return kAudioHardwareIllegalOperationError;
    p->started = true;
    return kAudioHardwareNoError;
  }
  std::lock_guard lock(mutex_);
  std::shared_ptr<Device> d;
  if (!procID) {
    OSStatus status = attach(device, &d);
    if (status != kAudioHardwareNoError) return status;
    // Counted first because sync() reads the count through wanted(); taken back if the server
    // refuses.
    ++d->nullStarts;
    status = sync(*d);
    if (status != kAudioHardwareNoError) {
      --d->nullStarts;
      detachIfIdle(device);
    }
    return status;
  }
  d = attached(device);
  if (!d) {
    OSStatus status = probe(device);
    return status != kAudioHardwareNoError ? status : kAudioHardwareIllegalOperationError;
  }
  Device::Proc* p = d->find(procID);
  if (!p) return kAudioHardwareIllegalOperationError;
  // Both must hold: a started proc whose server side is not running still goes on to sync().
  if (p->started && d->serverStarted) return kAudioHardwareNoError;
  p->started = true;
  OSStatus status = sync(*d);
  if (status != kAudioHardwareNoError) p->started = false;
  return status;
}

OSStatus RemoteIOClient::stop(AudioObjectID device, AudioDeviceIOProcID procID) {
  if (tIODevice && tIODevice->id == device) {
    Device* d = tIODevice;
    Device::Proc* p = procID ? d->find(procID) : nullptr;
    if (!p) return kAudioHardwareIllegalOperationError;
    p->started = false;
    // The server stops the participant once no proc is left started.
    const AudioObjectID id = d->id;
    // This thread must not take the mutex: a control call may hold it while waiting in park() for
    // this very thread. The block looks the device up again by ID, since it may be gone by then,
    // and sync() sends nothing if a proc has been started again.
    dispatch_async(queue_, [this, id] {
      std::lock_guard lock(mutex_);
      if (auto live = attached(id)) sync(*live);
    });
    return kAudioHardwareNoError;
  }
  std::lock_guard lock(mutex_);
  auto d = attached(device);
  if (!d) {
    OSStatus status = probe(device);
    if (status != kAudioHardwareNoError) return status;
    // Without a proc ID there is nothing to be unknown, so a device the server knows answers no
    // error.
    return procID ? kAudioHardwareIllegalOperationError : kAudioHardwareNoError;
  }
  if (procID) {
    Device::Proc* p = d->find(procID);
    if (!p) return kAudioHardwareIllegalOperationError;
    p->started = false;
  } else if (d->nullStarts > 0) {
    --d->nullStarts;
  }
  sync(*d);
  // With a proc ID the proc is still registered, so the device cannot be idle.
  if (!procID) detachIfIdle(device);
  return kAudioHardwareNoError;
}

std::uint64_t RemoteIOClient::lateCycles(AudioObjectID device) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device);
  if (it == devices_.end()) return 0;
  // A plain count that orders no other data, hence the relaxed read.
  return it->second->region->header.lateCycles.load(std::memory_order_relaxed);
}

}  // namespace hal
