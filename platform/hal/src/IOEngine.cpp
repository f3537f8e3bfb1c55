// The IO engine: one IO thread per running device, driven by the plug-in's
// zero time stamps on the process clock.

#include "IOEngine.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "Internal.h"
#include "SampleConvert.h"
#include "dispatch/Clock.h"
#include "dispatch/Locks.h"
#include "hal/RemoteIORegion.h"

namespace hal {

namespace {

constexpr UInt32 kMinBufferFrameSize = 16;
constexpr UInt32 kMaxBufferFrameSize = 8192;
constexpr UInt32 kEngineMaxStreams = 64;
constexpr UInt32 kMaxChannelsPerStream = 1024;
constexpr double kDefaultSampleRate = 48000.0;

// Sample formats the engine converts from and to the clients' Float32.
enum class SampleKind { Float32, SInt32, Unsupported };

SampleKind KindOf(const AudioStreamBasicDescription& f) {
  if (f.mFormatID != kAudioFormatLinearPCM) return SampleKind::Unsupported;
  if (f.mFormatFlags & (kAudioFormatFlagIsNonInterleaved | kAudioFormatFlagIsBigEndian))
    return SampleKind::Unsupported;
  const UInt32 ch = f.mChannelsPerFrame;
  if (f.mFormatFlags & kAudioFormatFlagIsFloat)
    return f.mBitsPerChannel == 32 && f.mBytesPerFrame == 4 * ch ? SampleKind::Float32 : SampleKind::Unsupported;
  if (f.mFormatFlags & kAudioFormatFlagIsSignedInteger) {
    if (f.mBitsPerChannel == 32 && f.mBytesPerFrame == 4 * ch) return SampleKind::SInt32;
  }
  return SampleKind::Unsupported;
}

// An AudioBufferList with room for n buffers, in caller-owned storage.
AudioBufferList* MakeBufferList(std::vector<unsigned char>& storage, std::size_t n) {
  storage.assign(sizeof(AudioBufferList) + (n > 1 ? n - 1 : 0) * sizeof(AudioBuffer), 0);
  auto* list = reinterpret_cast<AudioBufferList*>(storage.data());
  list->mNumberBuffers = static_cast<UInt32>(n);
  return list;
}

thread_local IOEngine::Device* tIODevice = nullptr;

}  // namespace

// ---------------------------------------------------------------------------
// One device.

struct ProcEntry {
  AudioDeviceIOProcID id = nullptr;
  UInt32 clientID = 0;
  AudioDeviceIOProc proc = nullptr;
  void* clientData = nullptr;
  std::atomic<bool> started{false};
  std::vector<float> output;                     // every output stream, one after the other
  std::vector<unsigned char> outputListStorage;  // the AudioBufferList over it
  AudioBufferList* outputList = nullptr;
};

struct StreamIO {
  AudioStreamID id = 0;
  AudioStreamBasicDescription format{};
  SampleKind kind = SampleKind::Unsupported;
  UInt32 channels = 0;
  std::vector<unsigned char> ioBuffer;  // the plug-in's side, in the stream's format
  std::size_t floatOffset = 0;          // the clients' side, in the direction's Float32 storage
};

// A client in another process on one device.
struct IOEngine::Remote {
  Remote(UInt32 client, AudioObjectID dev) : clientID(client), device(dev) {}
  ~Remote() {
    if (region) ::munmap(region, remote::kRegionSize);
    if (memfd >= 0) ::close(memfd);
  }
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

  const UInt32 clientID;
  const AudioObjectID device;
  remote::Region* region = nullptr;
  int memfd = -1;
  std::atomic<bool> started{false};
  // The IO thread's own: the last cycle published to the client (0: none
  // since the layout was written).
  UInt64 published = 0;
  // Seen by other threads.
  std::atomic<UInt64> newest{0};  // as published, 0 while the device's IO does not run
  std::atomic<UInt64> late{0};
  // The quiet condition's own (under the engine's quiet mutex).
  UInt64 owedCycle = 0;
  std::uint64_t owedSinceNanos = 0;
  bool missed = false;  // not waited for until it answers again
  bool missedOnce = false;
  std::uint64_t missedInAdvance = 0;  // the clock's advance of its last miss (when missedOnce)
  // Cycles the clock's steps went on without (any thread).
  std::atomic<UInt64> notAwaited{0};

  // Creates the region; false when the system refuses.
  bool create() {
    memfd = ::memfd_create("marivane-io", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memfd < 0 || ::ftruncate(memfd, static_cast<off_t>(remote::kRegionSize)) != 0 ||
        ::fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
      return false;
    void* map = ::mmap(nullptr, remote::kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    if (map == MAP_FAILED) return false;
    region = static_cast<remote::Region*>(map);  // zero-filled: every atomic starts at 0
    region->header.magic = remote::kRegionMagic;
    region->header.version = remote::kRegionVersion;
    return true;
  }
};

struct IOEngine::Device {
  Device(AudioObjectID deviceID, Driver d, Settings s) : id(deviceID), driver(std::move(d)), settings(s) {}

  const AudioObjectID id;
  const Driver driver;
  const Settings settings;
  const AudioServerPlugInDriverInterface& table() const { return **driver.ref; }

  // --- Guarded by control (never taken on the IO thread) ------------------
  std::mutex control;
  std::vector<std::unique_ptr<ProcEntry>> procs;  // changed only while the IO thread is parked or absent
  std::vector<std::shared_ptr<Remote>> remotes;   // likewise
  std::map<UInt32, int> nullStarts;
  bool running = false;
  bool configPaused = false;
  bool configured = false;
  UInt32 ioClientID = 0;
  std::thread thread;

  // --- The configuration: written while the IO thread is parked or absent -
  UInt32 frames = 512;
  double nominalRate = kDefaultSampleRate;
  UInt32 ring = 0;
  UInt32 safetyIn = 0, safetyOut = 0, latencyIn = 0, latencyOut = 0;
  bool willRead = false, willWrite = false;
  std::vector<StreamIO> inputs, outputs;
  std::vector<float> inputFloats, mixFloats;
  bool remoteFits = true;  // the streams fit a region
  UInt32 inputChannelTotal = 0, outputChannelTotal = 0;
  std::vector<unsigned char> inputListStorage;
  AudioBufferList* inputList = nullptr;

  // --- The handshake with the IO thread ------------------------------------
  dispatch::Mutex waitMutex;
  dispatch::ConditionVariable cv;
  bool quit = false;
  int pauseDepth = 0;
  bool parked = false;
  bool selfStop = false;  // an IO proc stopped the last start: run no more cycles
  bool reanchor = false;  // after the park: the device's time line may have changed
  bool begun = false;     // the IO thread has taken its first time line (or parked, or ended)
  bool idle = true;       // the IO thread waits (for its next cycle, a change or its end) or has ended
  // On the manual clock, while the IO thread runs: the clock's quiet
  // condition that holds each step until the thread waits again.
  std::uint64_t busyCondition = 0;

  // --- The IO thread's own -------------------------------------------------
  double zeroSample = 0;
  UInt64 zeroHost = 0;
  UInt64 seed = 0;
  double hostPerFrame = 1e9 / kDefaultSampleRate;
  double nextCycleSample = 0;
  UInt64 cycleCounter = 0;

  // --- Published time line (a sequence lock) and counters ------------------
  std::atomic<UInt32> publishSeq{0};
  std::atomic<double> pubZeroSample{0};
  std::atomic<UInt64> pubZeroHost{0};
  std::atomic<double> pubHostPerFrame{0};
  std::atomic<double> pubNominalRate{kDefaultSampleRate};
  std::atomic<bool> pubValid{false};
  // The buffer frame size the server keeps for a plug-in that has none
  // (0: the plug-in's or the engine's default).
  std::atomic<UInt32> keptFrames{0};
  std::atomic<UInt64> cycles{0}, overloads{0}, errors{0};
  std::atomic<int> nullStartTotal{0};

  // Control side.
  OSStatus getProperty(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                       UInt32 size, void* out, UInt32* outSize = nullptr);
  template <typename T>
  T read(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope, T fallback);
  std::vector<AudioStreamID> streams(AudioObjectPropertyScope scope);
  void configure();
  void buildProcBuffers(ProcEntry& p);
  void writeLayout(Remote& r);
  bool anythingStarted() const;
  Remote* remoteOf(UInt32 clientID) const {
    for (auto& r : remotes)
      if (r->clientID == clientID) return r.get();
    return nullptr;
  }
  OSStatus startIO(UInt32 clientID);
  void stopIO();
  void park();
  void unpark(bool newTimeLine = false);
  bool ioThreadIdle();

  // IO thread.
  void threadMain();
  bool anchor();
  bool runCycle();
  void serveRemote(Remote& r, const AudioTimeStamp& now, const AudioTimeStamp& inputTime,
                   const AudioTimeStamp& outputTime);
  void publish();
  AudioTimeStamp stamp(double sample) const;
};

OSStatus IOEngine::Device::getProperty(AudioObjectID object, AudioObjectPropertySelector selector,
                                       AudioObjectPropertyScope scope, UInt32 size, void* out, UInt32* outSize) {
  AudioObjectPropertyAddress a{selector, scope, kAudioObjectPropertyElementMain};
  const pid_t self = ::getpid();
  if (!table().HasProperty || !table().HasProperty(driver.ref, object, self, &a)) return kAudioHardwareUnknownPropertyError;
  UInt32 got = 0;
  OSStatus status = table().GetPropertyData(driver.ref, object, self, &a, 0, nullptr, size, &got, out);
  if (status == kAudioHardwareNoError && outSize) *outSize = std::min(got, size);
  return status;
}

template <typename T>
T IOEngine::Device::read(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                         T fallback) {
  T value{};
  UInt32 got = 0;
  if (getProperty(object, selector, scope, sizeof value, &value, &got) != kAudioHardwareNoError || got != sizeof value)
    return fallback;
  return value;
}

std::vector<AudioStreamID> IOEngine::Device::streams(AudioObjectPropertyScope scope) {
  std::vector<AudioStreamID> ids(kEngineMaxStreams);
  UInt32 got = 0;
  if (getProperty(id, kAudioDevicePropertyStreams, scope, static_cast<UInt32>(ids.size() * sizeof(AudioStreamID)),
                  ids.data(), &got) != kAudioHardwareNoError)
    return {};
  ids.resize(got / sizeof(AudioStreamID));
  return ids;
}

void IOEngine::Device::configure() {
  nominalRate = read<Float64>(id, kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                              kDefaultSampleRate);
  if (!(nominalRate >= 1000.0 && nominalRate <= 1e6)) nominalRate = kDefaultSampleRate;
  ring = read<UInt32>(id, kAudioDevicePropertyZeroTimeStampPeriod, kAudioObjectPropertyScopeGlobal, 0);
  frames = keptFrames.load() ? keptFrames.load()
                             : read<UInt32>(id, kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal,
                                            settings.bufferFrameSize);
  frames = std::clamp(frames, kMinBufferFrameSize, kMaxBufferFrameSize);
  // A cycle never asks for more than one revolution of the device's ring.
  if (ring >= kMinBufferFrameSize) frames = std::min(frames, ring);
  safetyIn = read<UInt32>(id, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeInput, 0);
  safetyOut = read<UInt32>(id, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeOutput, 0);
  latencyIn = read<UInt32>(id, kAudioDevicePropertyLatency, kAudioObjectPropertyScopeInput, 0);
  latencyOut = read<UInt32>(id, kAudioDevicePropertyLatency, kAudioObjectPropertyScopeOutput, 0);

  auto build = [&](AudioObjectPropertyScope scope, std::vector<StreamIO>& list, std::vector<float>& floats) {
    list.clear();
    std::size_t floatsNeeded = 0;
    for (AudioStreamID sid : streams(scope)) {
      StreamIO s;
      s.id = sid;
      UInt32 got = 0;
      if (getProperty(sid, kAudioStreamPropertyVirtualFormat, kAudioObjectPropertyScopeGlobal, sizeof s.format,
                      &s.format, &got) != kAudioHardwareNoError ||
          got != sizeof s.format || s.format.mChannelsPerFrame == 0 ||
          s.format.mChannelsPerFrame > kMaxChannelsPerStream || s.format.mBytesPerFrame == 0 ||
          s.format.mBytesPerFrame > 16 * s.format.mChannelsPerFrame)
        continue;  // a stream the engine cannot size a buffer for is left out of the cycle
      s.channels = s.format.mChannelsPerFrame;
      s.kind = KindOf(s.format);
      s.ioBuffer.assign(static_cast<std::size_t>(s.format.mBytesPerFrame) * frames, 0);
      s.floatOffset = floatsNeeded;
      floatsNeeded += static_cast<std::size_t>(s.channels) * frames;
      list.push_back(std::move(s));
    }
    floats.assign(floatsNeeded, 0.0f);
  };
  build(kAudioObjectPropertyScopeInput, inputs, inputFloats);
  build(kAudioObjectPropertyScopeOutput, outputs, mixFloats);
  inputList = MakeBufferList(inputListStorage, inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    inputList->mBuffers[i].mNumberChannels = inputs[i].channels;
    inputList->mBuffers[i].mDataByteSize = static_cast<UInt32>(inputs[i].channels * frames * sizeof(float));
    inputList->mBuffers[i].mData = inputFloats.data() + inputs[i].floatOffset;
  }

  auto willDo = [&](UInt32 op) {
    Boolean will = false, inPlace = false;
    if (!table().WillDoIOOperation ||
        table().WillDoIOOperation(driver.ref, id, ioClientID, op, &will, &inPlace) != kAudioHardwareNoError)
      return false;
    return will != 0;
  };
  willRead = !inputs.empty() && willDo(kAudioServerPlugInIOOperationReadInput) && table().DoIOOperation;
  willWrite = !outputs.empty() && willDo(kAudioServerPlugInIOOperationWriteMix) && table().DoIOOperation;
  for (auto& p : procs) buildProcBuffers(*p);
  inputChannelTotal = outputChannelTotal = 0;
  for (auto& st : inputs) inputChannelTotal += st.channels;
  for (auto& st : outputs) outputChannelTotal += st.channels;
  remoteFits = inputs.size() <= remote::kMaxStreams && outputs.size() <= remote::kMaxStreams &&
               inputChannelTotal <= remote::kMaxChannels && outputChannelTotal <= remote::kMaxChannels;
  for (auto& r : remotes) writeLayout(*r);
  configured = true;
}

// The client may write anywhere in its region at any time, its header
// included: the layout goes there as single stores (atomic, so that a
// client writing at the same moment is no race of this process), and
// every count and bound comes from the engine's own lists, never from
// what the header holds.
void IOEngine::Device::writeLayout(Remote& r) {
  remote::Header& h = r.region->header;
  auto put = [](std::uint32_t& field, std::uint32_t value) {
    std::atomic_ref<std::uint32_t>(field).store(value, std::memory_order_relaxed);
  };
  auto count = [this](const std::vector<StreamIO>& streams) {
    return remoteFits ? static_cast<std::uint32_t>(std::min<std::size_t>(streams.size(), remote::kMaxStreams)) : 0u;
  };
  const std::uint32_t inputCount = count(inputs), outputCount = count(outputs);
  h.generation.fetch_add(1, std::memory_order_acq_rel);
  put(h.frames, remoteFits ? frames : 0);
  put(h.inputStreams, inputCount);
  put(h.outputStreams, outputCount);
  for (std::uint32_t i = 0; i < inputCount; ++i) put(h.inputChannels[i], inputs[i].channels);
  for (std::uint32_t i = 0; i < outputCount; ++i) put(h.outputChannels[i], outputs[i].channels);
  h.generation.fetch_add(1, std::memory_order_release);
  r.published = 0;  // nothing the client answered before counts under the new layout
}

void IOEngine::Device::buildProcBuffers(ProcEntry& p) {
  p.output.assign(mixFloats.size(), 0.0f);
  p.outputList = MakeBufferList(p.outputListStorage, outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    p.outputList->mBuffers[i].mNumberChannels = outputs[i].channels;
    p.outputList->mBuffers[i].mDataByteSize = static_cast<UInt32>(outputs[i].channels * frames * sizeof(float));
    p.outputList->mBuffers[i].mData = p.output.data() + outputs[i].floatOffset;
  }
}

bool IOEngine::Device::anythingStarted() const {
  if (nullStartTotal.load() > 0) return true;
  for (auto& r : remotes)
    if (r->started.load()) return true;
  for (auto& p : procs)
    if (p->started.load()) return true;
  return false;
}

OSStatus IOEngine::Device::startIO(UInt32 clientID) {
  if (running) return kAudioHardwareNoError;
  ioClientID = clientID;
  configure();
  if (!table().StartIO || !table().GetZeroTimeStamp) return kAudioHardwareUnsupportedOperationError;
  OSStatus status = table().StartIO(driver.ref, id, clientID);
  if (status != kAudioHardwareNoError) {
    Log("device " + std::to_string(id) + " refused to start IO: " + FourCCString(static_cast<FourCharCode>(status)));
    return status;
  }
  {
    std::lock_guard lock(waitMutex);
    quit = false;
    selfStop = false;
    reanchor = false;
    parked = false;
    begun = false;
    pauseDepth = configPaused ? 1 : 0;
  }
  running = true;
  // On the manual clock a step is not over while the IO thread runs: from
  // its start (the cycles' time line starts now, not whenever the new
  // thread first runs) to each wait, and from each wake-up to the next
  // wait. The clock cannot see this for itself: a thread it has not yet
  // seen wait is invisible to it, a cycle begun without a wait of the
  // clock (one already due) is not one it woke, and a thread held up in
  // the kernel (on a lock, by a slow machine) looks as quiet as one that
  // waits for something outside. The clock moved on without the thread
  // would make it fall behind, skip buffers and play nothing for them.
  {
    std::lock_guard lock(waitMutex);
    idle = false;
  }
  if (dispatch::IsManualClock() && busyCondition == 0)
    busyCondition = dispatch::AddQuietCondition([this] { return ioThreadIdle(); });
  thread = std::thread([this] { threadMain(); });
  {
    std::unique_lock lock(waitMutex);
    while (!begun) cv.wait(lock);
  }
  return kAudioHardwareNoError;
}

void IOEngine::Device::stopIO() {
  if (!running) return;
  {
    std::lock_guard lock(waitMutex);
    quit = true;
    cv.notifyAll();
  }
  if (thread.joinable()) thread.join();
  if (busyCondition != 0) {
    dispatch::RemoveQuietCondition(busyCondition);
    busyCondition = 0;
  }
  running = false;
  pubValid.store(false);
  for (auto& r : remotes) r->newest.store(0, std::memory_order_release);  // nothing owed any more
  if (table().StopIO) table().StopIO(driver.ref, id, ioClientID);
  for (auto& r : remotes)
    if (UInt64 n = r->notAwaited.exchange(0))
      Log("device " + std::to_string(id) + ": the test clock went on " + std::to_string(n) +
          " times without the answer of client " + std::to_string(r->clientID));
  if (UInt64 n = errors.exchange(0))
    Log("device " + std::to_string(id) + ": " + std::to_string(n) + " IO cycles failed to read the zero time stamp");
  if (UInt64 n = overloads.exchange(0))
    Log("device " + std::to_string(id) + ": the IO thread fell behind " + std::to_string(n) + " times");
}

void IOEngine::Device::park() {
  if (!running) return;
  std::unique_lock lock(waitMutex);
  ++pauseDepth;
  cv.notifyAll();
  while (!parked) cv.wait(lock);
}

// Called by the clock's quiet test with a lock of the clock held: waits
// for nothing. The IO thread holds waitMutex from the moment it says it is
// idle until its wait has begun (the wait lets go of the mutex), so a
// thread seen idle here is one the clock sees waiting.
bool IOEngine::Device::ioThreadIdle() {
  std::unique_lock lock(waitMutex, std::try_to_lock);
  return lock.owns_lock() && idle;
}

void IOEngine::Device::unpark(bool newTimeLine) {
  if (!running) return;
  std::lock_guard lock(waitMutex);
  if (newTimeLine) reanchor = true;
  if (pauseDepth > 0) --pauseDepth;
  cv.notifyAll();
}

// ---------------------------------------------------------------------------
// The IO thread.

void IOEngine::Device::threadMain() {
  tIODevice = this;
  pthread_setname_np(pthread_self(), "hal-io");
  if (settings.realTime) {
    sched_param param{};
    const int lo = sched_get_priority_min(SCHED_FIFO), hi = sched_get_priority_max(SCHED_FIFO);
    param.sched_priority = std::max(lo, hi - 10);
    if (int err = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param))
      Log("the IO thread of device " + std::to_string(id) + " runs at normal priority: " + std::strerror(err));
  }
  std::unique_lock lock(waitMutex);
  bool needAnchor = true;
  std::uint64_t retryAt = 0;
  auto begin = [this] {
    if (begun) return;
    begun = true;
    cv.notifyAll();
  };
  // Every wait of the thread: idle from here until it wakes up (waitMutex
  // held on both sides).
  auto wait = [&](std::uint64_t nanoseconds) {
    idle = true;
    if (nanoseconds == 0) {
      cv.wait(lock);
    } else {
      cv.waitFor(lock, nanoseconds);
    }
    idle = false;
  };
  while (!quit) {
    if (pauseDepth > 0) {
      begin();
      parked = true;
      cv.notifyAll();
      while (pauseDepth > 0 && !quit) wait(0);
      parked = false;
      // A change of the procs keeps the cycles' schedule; a configuration
      // change starts it afresh.
      needAnchor = needAnchor || reanchor;
      reanchor = false;
      continue;
    }
    if (selfStop) {
      begin();
      wait(0);
      continue;
    }
    // Every wait below starts from the flags just looked at, with the
    // lock held since: a pause or stop asked for meanwhile is never missed.
    if (needAnchor) {
      const std::uint64_t now = dispatch::HostTimeNanos();
      if (now < retryAt) {
        wait(retryAt - now);
        continue;
      }
      lock.unlock();
      const bool ok = anchor();
      lock.lock();
      begin();
      if (ok) {
        needAnchor = false;
      } else {
        // No time line yet: try again after one buffer's time.
        retryAt = dispatch::HostTimeNanos() + static_cast<std::uint64_t>(frames * 1e9 / nominalRate);
      }
      continue;
    }
    const double dueHost = static_cast<double>(zeroHost) + (nextCycleSample - zeroSample) * hostPerFrame;
    const auto due = static_cast<std::uint64_t>(std::max(0.0, std::ceil(dueHost)));
    const std::uint64_t now = dispatch::HostTimeNanos();
    if (now < due) {
      wait(due - now);
      continue;
    }
    lock.unlock();
    needAnchor = !runCycle();
    lock.lock();
  }
  parked = false;
  begin();
  idle = true;
  tIODevice = nullptr;
}

bool IOEngine::Device::anchor() {
  Float64 sample = 0;
  UInt64 host = 0, newSeed = 0;
  if (table().GetZeroTimeStamp(driver.ref, id, ioClientID, &sample, &host, &newSeed) != kAudioHardwareNoError ||
      !std::isfinite(sample)) {
    errors.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  zeroSample = sample;
  zeroHost = host;
  seed = newSeed;
  hostPerFrame = 1e9 / nominalRate;
  const double nowSample =
      zeroSample + (static_cast<double>(dispatch::HostTimeNanos()) - static_cast<double>(zeroHost)) / hostPerFrame;
  nextCycleSample = std::floor(nowSample) + frames;
  publish();
  return true;
}

void IOEngine::Device::publish() {
  publishSeq.fetch_add(1, std::memory_order_acq_rel);
  pubZeroSample.store(zeroSample, std::memory_order_relaxed);
  pubZeroHost.store(zeroHost, std::memory_order_relaxed);
  pubHostPerFrame.store(hostPerFrame, std::memory_order_relaxed);
  pubNominalRate.store(nominalRate, std::memory_order_relaxed);
  pubValid.store(true, std::memory_order_relaxed);
  publishSeq.fetch_add(1, std::memory_order_acq_rel);
}

AudioTimeStamp IOEngine::Device::stamp(double sample) const {
  AudioTimeStamp t{};
  t.mSampleTime = sample;
  const double host = static_cast<double>(zeroHost) + (sample - zeroSample) * hostPerFrame;
  t.mHostTime = host > 0 ? static_cast<UInt64>(std::llround(host)) : 0;
  t.mRateScalar = hostPerFrame * nominalRate / 1e9;
  t.mFlags = kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid;
  return t;
}

bool IOEngine::Device::runCycle() {
  const auto& t = table();
  Float64 sample = 0;
  UInt64 host = 0, newSeed = 0;
  if (t.GetZeroTimeStamp(driver.ref, id, ioClientID, &sample, &host, &newSeed) != kAudioHardwareNoError ||
      !std::isfinite(sample)) {
    errors.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (newSeed != seed) return false;  // the device's time line was reset
  if (sample != zeroSample) {
    if (sample > zeroSample && host > zeroHost) {
      const double measured = static_cast<double>(host - zeroHost) / (sample - zeroSample);
      const double nominal = 1e9 / nominalRate;
      if (measured > nominal * 0.9 && measured < nominal * 1.1) hostPerFrame = measured;
    }
    zeroSample = sample;
    zeroHost = host;
    publish();
  }
  const double nowSample =
      zeroSample + (static_cast<double>(dispatch::HostTimeNanos()) - static_cast<double>(zeroHost)) / hostPerFrame;
  if (nowSample > nextCycleSample + frames) {
    // More than a buffer late: skip what was missed.
    overloads.fetch_add(1, std::memory_order_relaxed);
    nextCycleSample = std::floor(nowSample);
  }
  const double now = nextCycleSample;

  AudioServerPlugInIOCycleInfo info{};
  info.mIOCycleCounter = ++cycleCounter;
  info.mNominalIOBufferFrameSize = frames;
  info.mInputTime = stamp(now - frames - safetyIn);
  info.mOutputTime = stamp(now + frames + safetyOut);
  info.mMainHostTime = stamp(now);
  info.mDeviceHostTime = info.mMainHostTime;

  // One operation of the plug-in over every stream of one direction.
  auto perform = [&](UInt32 operation, std::vector<StreamIO>& streams) {
    if (t.BeginIOOperation) t.BeginIOOperation(driver.ref, id, ioClientID, operation, frames, &info);
    for (auto& s : streams)
      t.DoIOOperation(driver.ref, id, s.id, ioClientID, operation, frames, &info, s.ioBuffer.data(), nullptr);
    if (t.EndIOOperation) t.EndIOOperation(driver.ref, id, ioClientID, operation, frames, &info);
  };

  // Input: the plug-in fills each stream's buffer, the clients read Float32.
  if (willRead) perform(kAudioServerPlugInIOOperationReadInput, inputs);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto& s = inputs[i];
    float* dst = inputFloats.data() + s.floatOffset;
    const std::size_t n = static_cast<std::size_t>(s.channels) * frames;
    inputList->mBuffers[i].mDataByteSize = static_cast<UInt32>(n * sizeof(float));
    if (!willRead || s.kind == SampleKind::Unsupported) {
      std::memset(dst, 0, n * sizeof(float));
    } else if (s.kind == SampleKind::Float32) {
      std::memcpy(dst, s.ioBuffer.data(), n * sizeof(float));
    } else {
      sampleconv::IntToFloat(reinterpret_cast<const SInt32*>(s.ioBuffer.data()), dst, n);
    }
  }

  // The procs, and the mix of their output.
  const AudioTimeStamp nowStamp = info.mMainHostTime;
  const AudioTimeStamp procInputTime = stamp(now - frames - safetyIn - latencyIn);
  const AudioTimeStamp procOutputTime = stamp(now + frames + safetyOut + latencyOut);
  std::fill(mixFloats.begin(), mixFloats.end(), 0.0f);
  for (auto& p : procs) {
    if (!p->started.load(std::memory_order_acquire)) continue;
    std::fill(p->output.begin(), p->output.end(), 0.0f);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      AudioBuffer& b = p->outputList->mBuffers[i];
      b.mNumberChannels = outputs[i].channels;
      b.mDataByteSize = static_cast<UInt32>(outputs[i].channels * frames * sizeof(float));
      b.mData = p->output.data() + outputs[i].floatOffset;
    }
    p->proc(id, &nowStamp, inputList, &procInputTime, p->outputList, &procOutputTime, p->clientData);
    sampleconv::AddInto(mixFloats.data(), p->output.data(), mixFloats.size());
  }

  // Clients in other processes: their output of the previous cycle joins
  // the mix; this cycle's input goes out to them.
  if (!remotes.empty()) {
    const AudioTimeStamp nextOutputTime = stamp(now + 2.0 * frames + safetyOut + latencyOut);
    for (auto& r : remotes)
      if (r->started.load(std::memory_order_acquire)) serveRemote(*r, nowStamp, procInputTime, nextOutputTime);
  }

  // Output: Float32 mix into each stream's format, then the plug-in writes it.
  for (auto& s : outputs) {
    const float* src = mixFloats.data() + s.floatOffset;
    const std::size_t n = static_cast<std::size_t>(s.channels) * frames;
    if (s.kind == SampleKind::Float32) {
      std::memcpy(s.ioBuffer.data(), src, n * sizeof(float));
    } else if (s.kind == SampleKind::SInt32) {
      sampleconv::FloatToInt(src, reinterpret_cast<SInt32*>(s.ioBuffer.data()), n);
    } else {
      std::memset(s.ioBuffer.data(), 0, s.ioBuffer.size());
    }
  }
  if (willWrite) perform(kAudioServerPlugInIOOperationWriteMix, outputs);

  nextCycleSample += frames;
  cycles.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// No allocation, lock or wait: atomics, copies and one wake of the client.
void IOEngine::Device::serveRemote(Remote& r, const AudioTimeStamp& now, const AudioTimeStamp& inputTime,
                                   const AudioTimeStamp& outputTime) {
  if (!remoteFits) return;
  remote::Region& region = *r.region;
  const UInt64 k = cycleCounter;
  if (r.published != 0 && r.published + 1 == k) {
    const remote::Slot& previous = region.slots[(k - 1) & 1];
    if (previous.answered.load(std::memory_order_acquire) == k - 1) {
      // Offsets are the engine's own; a sample that is no number is dropped
      // so that it cannot spoil the other clients' mix.
      sampleconv::AddFiniteInto(mixFloats.data(), previous.output, mixFloats.size());
    } else {
      const UInt64 late = r.late.fetch_add(1, std::memory_order_relaxed) + 1;
      region.header.lateCycles.store(late, std::memory_order_relaxed);
    }
  }
  remote::Slot& slot = region.slots[k & 1];
  // An answer left in the slot (or written there ahead of time) never
  // counts for this cycle.
  slot.answered.store(0, std::memory_order_relaxed);
  slot.frames = frames;
  slot.now = now;
  slot.inputTime = inputTime;
  slot.outputTime = outputTime;
  if (!inputFloats.empty()) std::memcpy(slot.input, inputFloats.data(), inputFloats.size() * sizeof(float));
  slot.cycle.store(k, std::memory_order_release);
  region.header.newestCycle.store(k, std::memory_order_release);
  r.published = k;
  r.newest.store(k, std::memory_order_release);
  remote::Wake(region.header.wake);
}

// ---------------------------------------------------------------------------
// The engine.

IOEngine::IOEngine(Resolver resolver, Settings settings) : resolver_(std::move(resolver)), settings_(settings) {
  queue_ = dispatch_queue_create("hal.io", DISPATCH_QUEUE_SERIAL);
  // On the manual clock a step is not over while a client in another
  // process still owes the newest cycle; production never waits for one.
  if (dispatch::IsManualClock()) quietCondition_ = dispatch::AddQuietCondition([this] { return remotesQuiet(); });
}

IOEngine::~IOEngine() {
  if (quietCondition_) dispatch::RemoveQuietCondition(quietCondition_);
  shutdown();
  if (!dispatch_queue_is_current(queue_)) dispatch_sync(queue_, [] {});
  dispatch_release(queue_);
}

std::shared_ptr<IOEngine::Device> IOEngine::find(AudioObjectID device, bool create) {
  {
    std::lock_guard lock(mutex_);
    if (shutDown_) return nullptr;
    auto it = devices_.find(device);
    if (it != devices_.end()) return it->second;
    if (!create) return nullptr;
  }
  Driver driver;
  if (!resolver_ || !resolver_(device, &driver) || !driver.ref || !*driver.ref) return nullptr;
  std::lock_guard lock(mutex_);
  if (shutDown_) return nullptr;
  auto [it, added] = devices_.emplace(device, nullptr);
  if (added) it->second = std::make_shared<Device>(device, std::move(driver), settings_);
  return it->second;
}

std::vector<std::shared_ptr<IOEngine::Device>> IOEngine::all() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Device>> out;
  for (auto& [id, d] : devices_) out.push_back(d);
  return out;
}

OSStatus IOEngine::createIOProcID(UInt32 clientID, AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                  AudioDeviceIOProcID* outProcID) {
  if (!proc || !outProcID) return kAudioHardwareIllegalOperationError;
  auto d = find(device, true);
  if (!d) return kAudioHardwareBadDeviceError;
  if (tIODevice == d.get()) return kAudioHardwareIllegalOperationError;  // not from its own IO proc
  auto entry = std::make_unique<ProcEntry>();
  entry->id = reinterpret_cast<AudioDeviceIOProcID>(nextProcID_.fetch_add(1));
  entry->clientID = clientID;
  entry->proc = proc;
  entry->clientData = clientData;
  std::lock_guard lock(d->control);
  d->park();
  if (d->configured) d->buildProcBuffers(*entry);
  *outProcID = entry->id;
  d->procs.push_back(std::move(entry));
  d->unpark();
  return kAudioHardwareNoError;
}

OSStatus IOEngine::destroyIOProcID(UInt32 clientID, AudioObjectID device, AudioDeviceIOProcID procID) {
  auto d = find(device, true);
  if (!d) return kAudioHardwareBadDeviceError;
  if (tIODevice == d.get()) return kAudioHardwareIllegalOperationError;
  std::lock_guard lock(d->control);
  auto it = std::find_if(d->procs.begin(), d->procs.end(),
                         [&](auto& p) { return p->id == procID && p->clientID == clientID; });
  if (it == d->procs.end()) return kAudioHardwareIllegalOperationError;
  d->park();
  d->procs.erase(it);
  d->unpark();
  if (!d->anythingStarted()) d->stopIO();
  return kAudioHardwareNoError;
}

OSStatus IOEngine::start(UInt32 clientID, AudioObjectID device, AudioDeviceIOProcID procID) {
  auto d = find(device, true);
  if (!d) return kAudioHardwareBadDeviceError;
  auto findProc = [&]() -> ProcEntry* {
    for (auto& p : d->procs)
      if (p->id == procID && p->clientID == clientID) return p.get();
    return nullptr;
  };
  if (tIODevice == d.get()) {
    // From one of the device's own IO procs: the device runs already.
    ProcEntry* p = procID ? findProc() : nullptr;
    if (!p) return kAudioHardwareIllegalOperationError;
    p->started.store(true);
    return kAudioHardwareNoError;
  }
  std::lock_guard lock(d->control);
  ProcEntry* p = nullptr;
  if (procID) {
    p = findProc();
    if (!p) return kAudioHardwareIllegalOperationError;
    if (p->started.load() && d->running) return kAudioHardwareNoError;
    p->started.store(true);
  } else {
    ++d->nullStarts[clientID];
    d->nullStartTotal.fetch_add(1);
  }
  if (!d->running) {
    OSStatus status = d->startIO(clientID);
    if (status != kAudioHardwareNoError) {
      if (p) {
        p->started.store(false);
      } else {
        --d->nullStarts[clientID];
        d->nullStartTotal.fetch_sub(1);
      }
      return status;
    }
  }
  return kAudioHardwareNoError;
}

OSStatus IOEngine::stop(UInt32 clientID, AudioObjectID device, AudioDeviceIOProcID procID) {
  auto d = find(device, true);
  if (!d) return kAudioHardwareBadDeviceError;
  if (tIODevice == d.get()) {
    ProcEntry* p = nullptr;
    for (auto& e : d->procs)
      if (e->id == procID && e->clientID == clientID) p = e.get();
    if (!p) return kAudioHardwareIllegalOperationError;
    p->started.store(false);
    if (!d->anythingStarted()) {
      // The thread cannot end itself: it runs no more cycles and the engine's
      // queue stops the device.
      {
        std::lock_guard lock(d->waitMutex);
        d->selfStop = true;
      }
      dispatch_async(queue_, [d] {
        std::lock_guard lock(d->control);
        if (!d->anythingStarted()) {
          d->stopIO();
        } else {
          std::lock_guard waitLock(d->waitMutex);
          d->selfStop = false;
          d->cv.notifyAll();
        }
      });
    }
    return kAudioHardwareNoError;
  }
  std::lock_guard lock(d->control);
  if (procID) {
    auto it = std::find_if(d->procs.begin(), d->procs.end(),
                           [&](auto& p) { return p->id == procID && p->clientID == clientID; });
    if (it == d->procs.end()) return kAudioHardwareIllegalOperationError;
    (*it)->started.store(false);
  } else {
    auto it = d->nullStarts.find(clientID);
    if (it != d->nullStarts.end() && it->second > 0) {
      --it->second;
      d->nullStartTotal.fetch_sub(1);
    }
  }
  if (!d->anythingStarted()) d->stopIO();
  return kAudioHardwareNoError;
}

void IOEngine::clientClosed(UInt32 clientID) {
  for (auto& d : all()) {
    std::lock_guard lock(d->control);
    bool mine = false;
    for (auto& p : d->procs) mine = mine || p->clientID == clientID;
    for (auto& r : d->remotes) mine = mine || r->clientID == clientID;
    if (mine) {
      d->park();
      std::erase_if(d->procs, [&](auto& p) { return p->clientID == clientID; });
      std::erase_if(d->remotes, [&](auto& r) { return r->clientID == clientID; });
      d->unpark();
    }
    if (auto it = d->nullStarts.find(clientID); it != d->nullStarts.end()) {
      d->nullStartTotal.fetch_sub(it->second);
      d->nullStarts.erase(it);
    }
    if (!d->anythingStarted()) d->stopIO();
  }
  std::lock_guard quiet(quietMutex_);
  std::erase_if(quietRemotes_, [&](auto& r) { return r->clientID == clientID; });
}

namespace {

std::uint64_t RealNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// How long, in real time, a step waits for a client that owes a cycle.
// One that missed a cycle is late for it (as in real time) and is not
// waited for again until it answers, nor in the rest of that advance of
// the clock: a client that keeps missing cycles costs one such wait per
// advance at most.
constexpr std::uint64_t kOwedCycleWaitNanos = 2'000'000'000ull;

}  // namespace

bool IOEngine::remotesQuiet() {
  std::lock_guard lock(quietMutex_);
  const std::uint64_t advance = dispatch::ClockAdvanceCount();
  for (auto& r : quietRemotes_) {
    const UInt64 k = r->newest.load(std::memory_order_acquire);
    if (k == 0 || !r->started.load(std::memory_order_acquire)) continue;
    if (r->region->slots[k & 1].answered.load(std::memory_order_acquire) == k) {
      r->missed = false;
      continue;
    }
    if (r->missed || (r->missedOnce && r->missedInAdvance == advance)) continue;
    const std::uint64_t now = RealNanos();
    if (r->owedCycle != k) {
      r->owedCycle = k;
      r->owedSinceNanos = now;
    }
    if (now - r->owedSinceNanos > kOwedCycleWaitNanos) {
      r->missed = r->missedOnce = true;
      r->missedInAdvance = advance;
      r->notAwaited.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    return false;
  }
  return true;
}

OSStatus IOEngine::attachRemote(UInt32 clientID, AudioObjectID device, Attachment* out) {
  if (!out) return kAudioHardwareIllegalOperationError;
  auto d = find(device, true);
  if (!d) return kAudioHardwareBadDeviceError;
  if (tIODevice == d.get()) return kAudioHardwareIllegalOperationError;
  std::shared_ptr<Remote> r;
  {
    std::lock_guard lock(d->control);
    for (auto& e : d->remotes)
      if (e->clientID == clientID) r = e;
  }
  if (!r) {
    std::size_t held = 0;
    for (auto& other : all()) {
      std::lock_guard lock(other->control);
      for (auto& e : other->remotes) held += e->clientID == clientID;
    }
    if (held >= remote::kMaxAttachments) return kAudioHardwareIllegalOperationError;
    r = std::make_shared<Remote>(clientID, device);
    if (!r->create()) {
      Log("cannot make the shared IO region for device " + std::to_string(device) + ": " + std::strerror(errno));
      return kAudioHardwareUnspecifiedError;
    }
    std::lock_guard lock(d->control);
    if (!d->configured && !d->running) d->configure();
    if (!d->remoteFits) return kAudioHardwareIllegalOperationError;
    d->park();
    d->writeLayout(*r);
    d->remotes.push_back(r);
    d->unpark();
    if (quietCondition_) {
      std::lock_guard quiet(quietMutex_);
      quietRemotes_.push_back(r);
    }
  }
  out->memfd = ::fcntl(r->memfd, F_DUPFD_CLOEXEC, 0);
  out->size = static_cast<UInt32>(remote::kRegionSize);
  if (out->memfd < 0) return kAudioHardwareUnspecifiedError;
  return kAudioHardwareNoError;
}

OSStatus IOEngine::startRemote(UInt32 clientID, AudioObjectID device) {
  auto d = find(device, true);
  if (!d) return kAudioHardwareBadDeviceError;
  std::lock_guard lock(d->control);
  Remote* r = d->remoteOf(clientID);
  if (!r) return kAudioHardwareIllegalOperationError;
  if (r->started.load() && d->running) return kAudioHardwareNoError;
  r->started.store(true);
  if (!d->running) {
    OSStatus status = d->startIO(clientID);
    if (status != kAudioHardwareNoError) {
      r->started.store(false);
      return status;
    }
  }
  return kAudioHardwareNoError;
}

OSStatus IOEngine::stopRemote(UInt32 clientID, AudioObjectID device) {
  auto d = find(device, true);
  if (!d) return kAudioHardwareBadDeviceError;
  std::lock_guard lock(d->control);
  Remote* r = d->remoteOf(clientID);
  if (!r) return kAudioHardwareIllegalOperationError;
  r->started.store(false);
  if (!d->anythingStarted()) d->stopIO();
  return kAudioHardwareNoError;
}

OSStatus IOEngine::detachRemote(UInt32 clientID, AudioObjectID device) {
  auto d = find(device, true);
  if (!d) return kAudioHardwareBadDeviceError;
  std::vector<std::shared_ptr<Remote>> gone;  // unmapped outside the locks
  {
    std::lock_guard lock(d->control);
    // The IO thread walks the list: it is reordered only while that thread
    // is parked.
    if (std::none_of(d->remotes.begin(), d->remotes.end(), [&](auto& e) { return e->clientID == clientID; }))
      return kAudioHardwareNoError;
    d->park();
    auto it = std::stable_partition(d->remotes.begin(), d->remotes.end(),
                                    [&](auto& e) { return e->clientID != clientID; });
    gone.assign(it, d->remotes.end());
    d->remotes.erase(it, d->remotes.end());
    d->unpark();
    if (!d->anythingStarted()) d->stopIO();
  }
  std::lock_guard quiet(quietMutex_);
  for (auto& r : gone) std::erase(quietRemotes_, r);
  return kAudioHardwareNoError;
}

UInt64 IOEngine::lateCycles(UInt32 clientID, AudioObjectID device) {
  auto d = find(device, false);
  if (!d) return 0;
  std::lock_guard lock(d->control);
  const Remote* r = d->remoteOf(clientID);
  return r ? r->late.load() : 0;
}

bool IOEngine::runCycleNow(AudioObjectID device) {
  auto d = find(device, false);
  if (!d) return false;
  std::lock_guard lock(d->control);
  if (!d->running || !d->configPaused) return false;
  // The parked thread's time line is this thread's to use until it goes on.
  return d->runCycle() || (d->anchor() && d->runCycle());
}

void IOEngine::configurationChange(AudioObjectID device, bool starting) {
  auto d = find(device, false);
  if (!d) return;
  std::lock_guard lock(d->control);
  if (starting) {
    if (d->configPaused) return;
    d->configPaused = true;
    d->park();
  } else {
    if (!d->configPaused) return;
    d->configPaused = false;
    if (d->running) {
      d->configure();  // the thread is parked: formats, rate and sizes may have changed
      d->unpark(true);
    } else {
      d->configured = false;
    }
  }
}

void IOEngine::devicesChanged(const std::vector<AudioObjectID>& devices) {
  for (auto& d : all()) {
    if (std::find(devices.begin(), devices.end(), d->id) != devices.end()) continue;
    std::lock_guard lock(d->control);
    if (!d->running) continue;
    Log("device " + std::to_string(d->id) + " is gone; its IO stops");
    d->stopIO();
    for (auto& p : d->procs) p->started.store(false);
    for (auto& r : d->remotes) r->started.store(false);
    d->nullStarts.clear();
    d->nullStartTotal.store(0);
  }
}

void IOEngine::shutdown() {
  {
    std::lock_guard lock(mutex_);
    shutDown_ = true;
  }
  for (auto& d : all()) {
    std::lock_guard lock(d->control);
    d->stopIO();
    d->procs.clear();
    d->remotes.clear();
  }
  std::lock_guard quiet(quietMutex_);
  quietRemotes_.clear();
}

bool IOEngine::isRunning(AudioObjectID device) {
  auto d = find(device, false);
  if (!d) return false;
  std::lock_guard lock(d->control);
  return d->running;
}

bool IOEngine::currentTime(AudioObjectID device, AudioTimeStamp* outTime) {
  auto d = find(device, false);
  if (!d || !outTime) return false;
  double zs, hpf, rate;
  UInt64 zh;
  for (;;) {
    const UInt32 before = d->publishSeq.load(std::memory_order_acquire);
    if (before & 1) {
      std::this_thread::yield();
      continue;
    }
    if (!d->pubValid.load(std::memory_order_relaxed)) return false;
    zs = d->pubZeroSample.load(std::memory_order_relaxed);
    zh = d->pubZeroHost.load(std::memory_order_relaxed);
    hpf = d->pubHostPerFrame.load(std::memory_order_relaxed);
    rate = d->pubNominalRate.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (d->publishSeq.load(std::memory_order_relaxed) == before) break;
  }
  const UInt64 now = dispatch::HostTimeNanos();
  *outTime = AudioTimeStamp{};
  outTime->mSampleTime = std::floor(zs + (static_cast<double>(now) - static_cast<double>(zh)) / hpf);
  outTime->mHostTime = now;
  // Host time per frame as measured over nominal: above 1 for a device
  // whose clock runs slow.
  outTime->mRateScalar = hpf * rate / 1e9;
  outTime->mFlags = kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid;
  return true;
}

UInt32 IOEngine::keptBufferFrameSize(AudioObjectID device) {
  auto d = find(device, true);
  if (!d) return settings_.bufferFrameSize;
  const UInt32 kept = d->keptFrames.load();
  return kept ? kept : settings_.bufferFrameSize;
}

void IOEngine::keepBufferFrameSize(AudioObjectID device, UInt32 frames) {
  auto d = find(device, true);
  if (!d) return;
  std::lock_guard lock(d->control);
  d->keptFrames.store(frames);
  // Running IO takes the new size at once, while its thread is parked.
  if (d->running && !d->configPaused) {
    d->park();
    d->configure();
    d->unpark(true);
  }
}

}  // namespace hal
