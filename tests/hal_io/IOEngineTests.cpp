// The audio server's IO engine, driven through the client API against a
// test plug-in whose zero time stamps follow the manual clock.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>

#include "IOEngine.h"
#include "IOTestControl.h"
#include "dispatch/Clock.h"
#include "dispatch/dispatch.h"
#include "hal/AudioHardware.h"
#include "hal/AudioServer.h"
#include "hal/RemoteIORegion.h"

// --- Allocation counting ----------------------------------------------------
// Every allocation of this process goes through these; the ones made on a
// thread while its counting flag is set are counted.

#include "../support/CountedAllocations.h"

namespace {
using counted_allocations::counting;
std::atomic<bool> gArmed{false};
std::atomic<long> gMarkedCycles{0};
}  // namespace

namespace haliotest {
namespace {

// Real time a stalled proc or plug-in call takes, asleep: longer than a
// whole advance of the tests takes on a busy machine.
constexpr int kStallMs = 300;

// What one IO proc saw and plays.
struct ProcRecord {
  AudioObjectID device = 0;
  std::atomic<int> calls{0};
  std::atomic<double> now{0}, inputTime{0}, outputTime{0};
  std::atomic<double> firstNow{0};  // the time of its first call
  UInt32 inputChannels = 0, outputChannels = 0, frames = 0;
  float input[kMaxRing * kMaxChannels] = {};
  float constant = -1;  // >= 0: plays this on every sample instead of the signal
  int stopAtCall = 0;   // stops itself on this call
  int stallAtCall = 0;  // takes kStallMs of real time, asleep, on this call
  AudioDeviceIOProcID self = nullptr;
};

// The played signal: exact in Float32 and in 32-bit integers.
float Signal(double sampleTime, UInt32 channel) {
  const auto s = static_cast<long long>(sampleTime);
  return static_cast<float>(((s % 1000 + 1000) % 1000) + 1 + 1000 * channel) / 4096.0f;
}

SInt32 ToInt(float x) { return static_cast<SInt32>(static_cast<double>(x) * 2147483648.0); }

OSStatus RecordingProc(AudioObjectID device, const AudioTimeStamp* now, const AudioBufferList* in,
                       const AudioTimeStamp* inTime, AudioBufferList* out, const AudioTimeStamp* outTime,
                       void* data) {
  auto* r = static_cast<ProcRecord*>(data);
  const int call = ++r->calls;
  r->device = device;
  if (call == 1) r->firstNow = now->mSampleTime;
  r->now = now->mSampleTime;
  r->inputTime = inTime->mSampleTime;
  r->outputTime = outTime->mSampleTime;
  if (in->mNumberBuffers == 1) {
    r->inputChannels = in->mBuffers[0].mNumberChannels;
    r->frames = in->mBuffers[0].mDataByteSize / 4 / std::max<UInt32>(1, r->inputChannels);
    std::memcpy(r->input, in->mBuffers[0].mData, std::min<std::size_t>(in->mBuffers[0].mDataByteSize, sizeof r->input));
  }
  if (out->mNumberBuffers == 1) {
    const UInt32 ch = r->outputChannels = out->mBuffers[0].mNumberChannels;
    auto* samples = static_cast<float*>(out->mBuffers[0].mData);
    const UInt32 frames = out->mBuffers[0].mDataByteSize / 4 / std::max<UInt32>(1, ch);
    for (UInt32 i = 0; i < frames; ++i)
      for (UInt32 c = 0; c < ch; ++c)
        samples[i * ch + c] = r->constant >= 0 ? r->constant : Signal(outTime->mSampleTime + i, c);
  }
  if (call == r->stallAtCall) std::this_thread::sleep_for(std::chrono::milliseconds(kStallMs));
  if (call == r->stopAtCall) AudioDeviceStop(device, r->self);
  return 0;
}

void MarkCycle(bool begin) {
  if (begin && gArmed.load()) gMarkedCycles.fetch_add(1);
  counting = begin && gArmed.load();
}

std::string MakeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "hal-io-test-XXXXXX").string();
  char* dir = ::mkdtemp(pattern.data());
  return dir ? std::string(dir) : std::string();
}

Control* LoadedControl() {
  void* handle = ::dlopen(HAL_IO_TEST_EXECUTABLE, RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return nullptr;
  auto fn = reinterpret_cast<Control* (*)()>(::dlsym(handle, "HalIOTestPlugIn_Control"));
  ::dlclose(handle);
  return fn ? fn() : nullptr;
}

template <typename F>
bool WaitFor(F condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// A client in another process, played by a thread of this one: it maps the
// region a participant answers with and serves each cycle it is woken for.
class RemoteClient {
 public:
  enum class Mode {
    Answer,    // plays `value` on every sample and answers the cycle
    Silent,    // answers nothing
    Scribble,  // writes non-numbers and a nonsense layout, and answers
    WrongCycle,  // plays `value` but answers another cycle than it got
    OddCycles,   // answers the odd cycles as Answer does, never the even ones
  };

  RemoteClient(int memfd, UInt32 size) {
    if (size == hal::remote::kRegionSize) {
      void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
      if (map != MAP_FAILED) region_ = static_cast<hal::remote::Region*>(map);
    }
    ::close(memfd);
    if (region_) thread_ = std::thread([this] { run(); });
  }
  ~RemoteClient() {
    quit_ = true;
    if (region_) hal::remote::Wake(region_->header.wake);
    if (thread_.joinable()) thread_.join();
    if (region_) ::munmap(region_, hal::remote::kRegionSize);
  }

  hal::remote::Region* region() const { return region_; }
  std::atomic<Mode> mode{Mode::Answer};
  std::atomic<float> value{0.25f};
  std::atomic<int> cycles{0};
  // The newest cycle it has dealt with in its mode of the moment.
  std::atomic<std::uint64_t> served{~std::uint64_t{0}};
  std::mutex mutex;
  AudioTimeStamp now{}, outputTime{};

 private:
  void run() {
    std::uint64_t last = 0;
    while (!quit_) {
      const std::uint32_t seen = region_->header.wake.load(std::memory_order_acquire);
      if (quit_) break;
      const std::uint64_t k = region_->header.newestCycle.load(std::memory_order_acquire);
      if (k == last) {
        hal::remote::WaitForWake(region_->header.wake, seen);
        continue;
      }
      last = k;
      hal::remote::Slot& slot = region_->slots[k & 1];
      // The layout as the server last wrote it (a scribbler's writes leave
      // the generation as it was).
      if (const std::uint32_t g = region_->header.generation.load(); g != generation_) {
        generation_ = g;
        UInt32 channels = 0;
        for (UInt32 i = 0; i < region_->header.outputStreams; ++i) channels += region_->header.outputChannels[i];
        n_ = static_cast<std::size_t>(channels) * region_->header.frames;
      }
      const std::size_t n = n_;
      {
        std::lock_guard lock(mutex);
        now = slot.now;
        outputTime = slot.outputTime;
      }
      ++cycles;
      switch (mode.load()) {
        case Mode::Silent:
          served.store(k);
          continue;
        case Mode::OddCycles:
          if (k % 2 == 0) {
            served.store(k);
            continue;
          }
          for (std::size_t i = 0; i < n; ++i) slot.output[i] = value;
          slot.answered.store(k, std::memory_order_release);
          break;
        case Mode::Answer:
        case Mode::WrongCycle:
          for (std::size_t i = 0; i < n; ++i) slot.output[i] = value;
          slot.answered.store(mode == Mode::Answer ? k : k + 2, std::memory_order_release);
          break;
        case Mode::Scribble:
          for (std::size_t i = 0; i < n; ++i) slot.output[i] = i % 2 ? NAN : INFINITY;
          region_->header.frames = 1u << 30;
          region_->header.outputStreams = 1000;
          region_->header.outputChannels[0] = 1u << 30;
          slot.frames = 0;
          slot.answered.store(k, std::memory_order_release);
          break;
      }
      served.store(k);
    }
  }

  std::size_t n_ = 0;
  std::uint32_t generation_ = 0;
  hal::remote::Region* region_ = nullptr;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

class IOEngineTest : public ::testing::Test {
 protected:
  // The plug-in module stays loaded from test to test: its record starts
  // afresh before each server loads it.
  static void Reset(Control* c) {
    c->ring = 1024;
    c->frames = 256;
    c->inputChannels = 2;
    c->outputChannels = 2;
    c->safetyIn = c->safetyOut = c->latencyIn = c->latencyOut = 0;
    c->listed = true;
    c->floatSamples = false;
    c->failZeroTimeStamp = false;
    c->seed = 1;
    c->startIOCalls = c->stopIOCalls = c->ioClients = 0;
    c->cycles = 0;
    c->performed = 0;
    c->cyclesInsidePerform = 0;
    c->orderBroken = false;
    c->zeroCalls = 0;
    c->stallNextZeroTimeStampMs = 0;
    c->cycleMark = nullptr;
    c->changeFramesTo = 0;
    c->gateOpen = true;
    for (UInt32 p = 0; p < kMaxRing; ++p)
      for (UInt32 ch = 0; ch < 2; ++ch) c->inputRing[p * 2 + ch] = static_cast<SInt32>((p * 2 + ch + 1) * 65536);
    std::memset(c->outputRing, 0, sizeof c->outputRing);
  }

  void SetUp() override {
    dispatch::UseManualClock();
    if (Control* loaded = LoadedControl()) Reset(loaded);
    stateDir = MakeTempDir();
    ASSERT_FALSE(stateDir.empty());
    server = std::make_shared<hal::AudioServer>(hal::AudioServer::Options{stateDir});
    const bool first = LoadedControl() == nullptr;
    ASSERT_TRUE(server->loadPlugIn(HAL_IO_TEST_BUNDLE));
    ASSERT_TRUE(dispatch::WaitUntilQuiet());
    c = LoadedControl();
    ASSERT_NE(c, nullptr);
    if (first) Reset(c);
    hal::SetClientBundleIdentifier("com.marivane.test.IOClient");
    transport = hal::InstallInProcessTransport(server);
  }

  void TearDown() override {
    hal::SetClientTransport(nullptr);
    transport.reset();
    server.reset();
    dispatch::WaitUntilQuiet();
    std::error_code ec;
    std::filesystem::remove_all(stateDir, ec);
  }

  std::uint64_t bufferNanos() const {
    return static_cast<std::uint64_t>(std::ceil(c->frames * 1e9 / c->rate));
  }
  // After a start: the IO thread has anchored its time line and waits for
  // its first cycle on the process clock.
  bool waitForIOThread() {
    return WaitFor([&] { return c->zeroCalls.load() > 0 && dispatch::ClockWaiterCount() > 0; }) &&
           dispatch::WaitUntilQuiet();
  }
  void runCycles(int n) {
    for (int i = 0; i < n; ++i) dispatch::AdvanceClock(bufferNanos(), bufferNanos());
  }
  // A second connection (a client in another process) with a participant
  // on the device, served by a RemoteClient.
  std::unique_ptr<RemoteClient> attachRemote(std::shared_ptr<hal::ServerConnection>* connection) {
    *connection = server->connect(0, "com.marivane.test.Remote");
    int memfd = -1;
    UInt32 size = 0;
    EXPECT_EQ((*connection)->attachIO(kDevice, &memfd, &size), 0);
    if (memfd < 0) return nullptr;
    return std::make_unique<RemoteClient>(memfd, size);
  }
  // A second connection that attaches and maps its region itself, as a
  // hostile client would; the test unmaps it (null when it could not).
  hal::remote::Region* mapRegion(std::shared_ptr<hal::ServerConnection>* connection) {
    *connection = server->connect(0, "com.marivane.test.Hostile");
    int memfd = -1;
    UInt32 size = 0;
    EXPECT_EQ((*connection)->attachIO(kDevice, &memfd, &size), 0);
    if (memfd < 0) return nullptr;
    void* map = ::mmap(nullptr, hal::remote::kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    ::close(memfd);
    return map == MAP_FAILED ? nullptr : static_cast<hal::remote::Region*>(map);
  }
  SInt32 lastOutputSample(UInt32 channel) const {
    const long long p = static_cast<long long>(c->lastOutputTime.load()) % c->ring.load();
    return c->outputRing[p * 2 + channel];
  }
  AudioDeviceIOProcID startProc(ProcRecord& record) {
    AudioDeviceIOProcID id = nullptr;
    EXPECT_EQ(AudioDeviceCreateIOProcID(kDevice, RecordingProc, &record, &id), 0);
    record.self = id;
    EXPECT_EQ(AudioDeviceStart(kDevice, id), 0);
    return id;
  }

  std::string stateDir;
  std::shared_ptr<hal::AudioServer> server;
  std::shared_ptr<hal::InProcessTransport> transport;
  Control* c = nullptr;
};

TEST_F(IOEngineTest, PlayedSamplesReachTheOutputRingAndTheInputRingReachesTheClient) {
  c->safetyIn = 7;
  c->safetyOut = 9;
  c->latencyIn = 11;
  c->latencyOut = 13;
  auto record = std::make_unique<ProcRecord>();
  startProc(*record);
  ASSERT_TRUE(waitForIOThread());
  EXPECT_EQ(c->startIOCalls.load(), 1);
  EXPECT_EQ(c->cycles.load(), 0);

  // Six cycles of 256 frames go round the 1024-frame ring one and a half
  // times; the first input times lie before the ring's start.
  runCycles(6);
  ASSERT_EQ(c->cycles.load(), 6);
  EXPECT_FALSE(c->orderBroken.load());
  EXPECT_EQ(record->calls.load(), 6);
  EXPECT_EQ(record->device, kDevice);

  // The cycle at sample time N: the plug-in reads at N - 256 - 7 and writes
  // at N + 256 + 9; the proc's times carry the latencies as well.
  const double n = 6 * 256;
  EXPECT_EQ(c->lastNow.load(), n);
  EXPECT_EQ(c->lastInputTime.load(), n - 256 - 7);
  EXPECT_EQ(c->lastOutputTime.load(), n + 256 + 9);
  EXPECT_EQ(record->now.load(), n);
  EXPECT_EQ(record->inputTime.load(), n - 256 - 7 - 11);
  EXPECT_EQ(record->outputTime.load(), n + 256 + 9 + 13);
  EXPECT_EQ(c->lastFrames.load(), 256u);

  ASSERT_EQ(record->frames, 256u);
  ASSERT_EQ(record->inputChannels, 2u);
  const auto ring = static_cast<long long>(c->ring.load());
  for (UInt32 i = 0; i < 256; ++i) {
    const long long p = (static_cast<long long>(c->lastInputTime.load()) + i) % ring;
    for (UInt32 ch = 0; ch < 2; ++ch)
      ASSERT_EQ(record->input[i * 2 + ch], static_cast<float>((p * 2 + ch + 1) * 65536 / 2147483648.0))
          << "frame " << i << " channel " << ch;
  }
  for (UInt32 i = 0; i < 256; ++i) {
    const double ringTime = c->lastOutputTime.load() + i;
    const long long p = static_cast<long long>(ringTime) % ring;
    for (UInt32 ch = 0; ch < 2; ++ch)
      ASSERT_EQ(c->outputRing[p * 2 + ch], ToInt(Signal(ringTime + 13, ch))) << "frame " << i << " channel " << ch;
  }

  // The device's current time follows the cycles.
  AudioTimeStamp now{};
  ASSERT_EQ(AudioDeviceGetCurrentTime(kDevice, &now), 0);
  EXPECT_NEAR(now.mSampleTime, n, 1.0);
}

TEST_F(IOEngineTest, Float32StreamsPassThroughUnchanged) {
  c->floatSamples = true;
  for (UInt32 p = 0; p < kMaxRing * 2; ++p) {
    const float x = -0.5f + static_cast<float>(p) / 16384.0f;
    std::memcpy(&c->inputRing[p], &x, 4);
  }
  auto record = std::make_unique<ProcRecord>();
  startProc(*record);
  ASSERT_TRUE(waitForIOThread());
  runCycles(3);
  ASSERT_EQ(c->cycles.load(), 3);
  const auto ring = static_cast<long long>(c->ring.load());
  for (UInt32 i = 0; i < 256; ++i) {
    const long long p = (static_cast<long long>(c->lastInputTime.load()) + i + ring) % ring;
    for (UInt32 ch = 0; ch < 2; ++ch) {
      float expected;
      std::memcpy(&expected, &c->inputRing[p * 2 + ch], 4);
      ASSERT_EQ(record->input[i * 2 + ch], expected) << i;
      const double ringTime = c->lastOutputTime.load() + i;
      float played;
      std::memcpy(&played, &c->outputRing[(static_cast<long long>(ringTime) % ring) * 2 + ch], 4);
      ASSERT_EQ(played, Signal(ringTime, ch)) << i;
    }
  }
}

TEST_F(IOEngineTest, CyclesGoOnAfterANewTimeLineAndAfterFailedTimeStamps) {
  auto record = std::make_unique<ProcRecord>();
  startProc(*record);
  ASSERT_TRUE(waitForIOThread());
  runCycles(2);
  ASSERT_EQ(c->cycles.load(), 2);

  // A new seed: the engine takes up the device's time line afresh.
  c->seed = 2;
  runCycles(3);
  EXPECT_GE(c->cycles.load(), 4);

  // No time stamps for a while: no cycles, and no busy waiting either.
  c->failZeroTimeStamp = true;
  const int before = c->cycles.load();
  const int zeroCallsBefore = c->zeroCalls.load();
  runCycles(4);
  EXPECT_EQ(c->cycles.load(), before);
  EXPECT_LE(c->zeroCalls.load() - zeroCallsBefore, 6);
  c->failZeroTimeStamp = false;
  runCycles(4);
  EXPECT_GE(c->cycles.load(), before + 2);
  EXPECT_FALSE(c->orderBroken.load());
  // The device's time goes on along the ring's time line.
  EXPECT_NEAR(record->now.load(), c->lastNow.load(), 0.0);
  EXPECT_NEAR(c->lastNow.load(), 13 * 256.0, 256.0);  // thirteen buffers of time have passed
}

TEST_F(IOEngineTest, TheOutputOfSeveralProcsIsMixed) {
  auto a = std::make_unique<ProcRecord>();
  auto b = std::make_unique<ProcRecord>();
  a->constant = 0.25f;
  b->constant = 0.5f;
  startProc(*a);
  startProc(*b);
  ASSERT_TRUE(waitForIOThread());
  runCycles(2);
  ASSERT_EQ(c->cycles.load(), 2);
  EXPECT_EQ(a->calls.load(), 2);
  EXPECT_EQ(b->calls.load(), 2);
  const long long p = static_cast<long long>(c->lastOutputTime.load()) % c->ring.load();
  EXPECT_EQ(c->outputRing[p * 2], ToInt(0.75f));
  EXPECT_EQ(c->outputRing[p * 2 + 1], ToInt(0.75f));
  // Both procs read the same input.
  EXPECT_EQ(std::memcmp(a->input, b->input, 256 * 2 * sizeof(float)), 0);
}

// A start from a queue while the test moves the clock: the advance waits
// for the new IO thread to take its time line, however late that thread
// runs, and then every buffer of the advance is a cycle the IO thread
// runs on time: its procs are given one buffer after the other, none
// skipped.
TEST_F(IOEngineTest, AnAdvanceDuringAStartWaitsForTheNewIOThread) {
  auto record = std::make_unique<ProcRecord>();
  AudioDeviceIOProcID id = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(kDevice, RecordingProc, record.get(), &id), 0);
  record->self = id;
  c->stallNextZeroTimeStampMs = 50;
  dispatch_queue_t starter = dispatch_queue_create("test.starter", DISPATCH_QUEUE_SERIAL);
  std::atomic<OSStatus> started{-1};
  dispatch_async(starter, [&] { started = AudioDeviceStart(kDevice, id); });
  runCycles(20);
  dispatch_sync(starter, [] {});
  EXPECT_EQ(started.load(), 0);
  // The time line may be taken a fraction of a buffer before a cycle is due.
  EXPECT_GE(record->calls.load(), 19);
  EXPECT_LE(record->calls.load(), 20);
  EXPECT_EQ(record->now.load() - record->firstNow.load(), (record->calls.load() - 1) * 256.0) << "buffers skipped";
  EXPECT_EQ(c->cycles.load(), record->calls.load());
  EXPECT_EQ(AudioDeviceStop(kDevice, id), 0);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(kDevice, id), 0);
  dispatch_release(starter);
}

// The IO thread held up in the middle of a cycle, asleep in the kernel as
// on a busy machine: the clock's steps wait for the cycle to end, however
// long it takes in real time, and the cycles go on one buffer after the
// other, none skipped.
TEST_F(IOEngineTest, AnAdvanceWaitsForACycleHeldUpInTheKernel) {
  const struct {
    const char* where;
    bool inProc;  // else in the plug-in's zero time stamp
  } cases[] = {{"in an IO proc", true}, {"in the plug-in", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.where);
    c->zeroCalls = 0;
    auto record = std::make_unique<ProcRecord>();
    AudioDeviceIOProcID id = startProc(*record);
    ASSERT_TRUE(waitForIOThread());
    runCycles(2);
    ASSERT_EQ(record->calls.load(), 2);
    if (k.inProc) {
      record->stallAtCall = 3;
    } else {
      c->stallNextZeroTimeStampMs = kStallMs;
    }
    runCycles(20);
    EXPECT_EQ(record->calls.load(), 22);
    EXPECT_EQ(record->now.load() - record->firstNow.load(), 21 * 256.0) << "buffers skipped";
    EXPECT_EQ(AudioDeviceStop(kDevice, id), 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(kDevice, id), 0);
  }
}

TEST_F(IOEngineTest, IORunsUntilTheLastStartIsStopped) {
  auto a = std::make_unique<ProcRecord>();
  auto b = std::make_unique<ProcRecord>();
  AudioDeviceIOProcID ida = startProc(*a);
  ASSERT_TRUE(waitForIOThread());
  AudioDeviceIOProcID idb = startProc(*b);
  EXPECT_EQ(AudioDeviceStart(kDevice, ida), 0);  // already started: nothing more
  EXPECT_EQ(c->startIOCalls.load(), 1);
  runCycles(2);
  EXPECT_EQ(a->calls.load(), 2);
  EXPECT_EQ(b->calls.load(), 2);

  // A proc added while IO runs joins the cycles where they are.
  auto late = std::make_unique<ProcRecord>();
  AudioDeviceIOProcID idLate = startProc(*late);
  runCycles(1);
  EXPECT_EQ(late->calls.load(), 1);
  EXPECT_EQ(late->now.load(), a->now.load());
  EXPECT_EQ(a->now.load(), 3 * 256.0);
  EXPECT_EQ(AudioDeviceStop(kDevice, idLate), 0);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(kDevice, idLate), 0);
  runCycles(1);
  EXPECT_EQ(a->now.load(), 4 * 256.0);
  EXPECT_EQ(a->calls.load(), 4);

  EXPECT_EQ(AudioDeviceStop(kDevice, ida), 0);
  runCycles(2);
  EXPECT_EQ(c->stopIOCalls.load(), 0);
  EXPECT_EQ(a->calls.load(), 4);  // a stopped proc is not called
  EXPECT_EQ(b->calls.load(), 6);

  EXPECT_EQ(AudioDeviceStop(kDevice, idb), 0);
  EXPECT_EQ(c->stopIOCalls.load(), 1);
  EXPECT_EQ(c->ioClients.load(), 0);
  runCycles(2);
  EXPECT_EQ(c->cycles.load(), 6);

  // Starts without a proc count the same way.
  const int cyclesBefore = c->cycles.load();
  c->zeroCalls = 0;
  EXPECT_EQ(AudioDeviceStart(kDevice, nullptr), 0);
  EXPECT_EQ(AudioDeviceStart(kDevice, nullptr), 0);
  ASSERT_TRUE(waitForIOThread());
  EXPECT_EQ(c->startIOCalls.load(), 2);
  EXPECT_EQ(AudioDeviceStop(kDevice, nullptr), 0);
  runCycles(1);
  EXPECT_EQ(c->cycles.load(), cyclesBefore + 1);
  EXPECT_EQ(c->stopIOCalls.load(), 1);
  EXPECT_EQ(AudioDeviceStop(kDevice, nullptr), 0);
  EXPECT_EQ(c->stopIOCalls.load(), 2);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(kDevice, ida), 0);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(kDevice, idb), 0);
}

TEST_F(IOEngineTest, AConfigurationChangePausesTheIOThreadAndRereadsTheDevice) {
  auto record = std::make_unique<ProcRecord>();
  startProc(*record);
  std::shared_ptr<hal::ServerConnection> connection;
  auto remote = attachRemote(&connection);
  ASSERT_NE(remote, nullptr);
  ASSERT_EQ(connection->startRemoteIO(kDevice), 0);
  const std::uint32_t generation = remote->region()->header.generation.load();
  ASSERT_TRUE(waitForIOThread());
  runCycles(2);
  ASSERT_EQ(c->cycles.load(), 2);

  {
    std::lock_guard lock(c->gateMutex);
    c->gateOpen = false;
  }
  c->changeFramesTo = 128;
  const AudioObjectPropertyAddress gate{kGateConfiguration, kAudioObjectPropertyScopeGlobal, 0};
  UInt32 one = 1;
  ASSERT_EQ(AudioObjectSetPropertyData(kDevice, &gate, 0, nullptr, sizeof one, &one), 0);
  ASSERT_TRUE(WaitFor([&] { return c->insidePerform.load(); }));
  ASSERT_TRUE(dispatch::WaitUntilQuiet());
  runCycles(4);  // the change is still being performed: no cycle runs
  EXPECT_EQ(c->cycles.load(), 2);
  {
    std::lock_guard lock(c->gateMutex);
    c->gateOpen = true;
    c->gateCondition.notifyAll();
  }
  ASSERT_TRUE(dispatch::WaitUntilQuiet());
  EXPECT_EQ(c->performed.load(), 1);
  EXPECT_EQ(c->cyclesInsidePerform.load(), 0);

  // IO goes on with the buffer size the device has now.
  runCycles(2);
  EXPECT_GT(c->cycles.load(), 2);
  EXPECT_EQ(c->lastFrames.load(), 128u);
  EXPECT_EQ(record->frames, 128u);
  EXPECT_FALSE(c->orderBroken.load());
  EXPECT_EQ(c->startIOCalls.load(), 1);
  EXPECT_EQ(c->stopIOCalls.load(), 0);
  // The client's region took the new layout while the thread was parked.
  EXPECT_EQ(remote->region()->header.frames, 128u);
  EXPECT_EQ(remote->region()->header.generation.load(), generation + 2);
  {
    std::lock_guard lock(remote->mutex);
    EXPECT_EQ(remote->outputTime.mSampleTime - remote->now.mSampleTime, 2 * 128);
  }
  EXPECT_EQ(connection->remoteLateCycles(kDevice), 0u);
}

TEST_F(IOEngineTest, ADeviceThatLeavesTheDeviceListStops) {
  auto record = std::make_unique<ProcRecord>();
  startProc(*record);
  ASSERT_TRUE(waitForIOThread());
  runCycles(1);
  c->listed = false;
  const AudioObjectPropertyAddress devices{kAudioPlugInPropertyDeviceList, kAudioObjectPropertyScopeGlobal, 0};
  ASSERT_EQ(c->host->PropertiesChanged(c->host, kAudioObjectPlugInObject, 1, &devices), 0);
  ASSERT_TRUE(dispatch::WaitUntilQuiet());
  EXPECT_EQ(c->stopIOCalls.load(), 1);
  const int cycles = c->cycles.load();
  runCycles(2);
  EXPECT_EQ(c->cycles.load(), cycles);
}

TEST_F(IOEngineTest, AProcMayStopItself) {
  auto record = std::make_unique<ProcRecord>();
  record->stopAtCall = 3;
  startProc(*record);
  ASSERT_TRUE(waitForIOThread());
  runCycles(5);
  ASSERT_TRUE(dispatch::WaitUntilQuiet());
  EXPECT_EQ(record->calls.load(), 3);
  EXPECT_EQ(c->cycles.load(), 3);
  EXPECT_EQ(c->stopIOCalls.load(), 1);
}

TEST_F(IOEngineTest, TheIOThreadAllocatesNothingDuringCycles) {
  auto a = std::make_unique<ProcRecord>();
  auto b = std::make_unique<ProcRecord>();
  startProc(*a);
  startProc(*b);
  // A client in another process, answering on time and then late.
  std::shared_ptr<hal::ServerConnection> connection;
  auto remote = attachRemote(&connection);
  ASSERT_NE(remote, nullptr);
  ASSERT_EQ(connection->startRemoteIO(kDevice), 0);
  ASSERT_TRUE(waitForIOThread());
  c->cycleMark = MarkCycle;
  runCycles(3);  // warm-up
  counted_allocations::count = 0;
  gMarkedCycles = 0;
  gArmed = true;
  runCycles(20);  // across several ring revolutions and new zero time stamps
  remote->mode = RemoteClient::Mode::WrongCycle;
  runCycles(3);
  EXPECT_GT(connection->remoteLateCycles(kDevice), 0u);
  gArmed = false;
  runCycles(1);
  c->cycleMark = nullptr;
  EXPECT_EQ(gMarkedCycles.load(), 23);
  EXPECT_EQ(counted_allocations::count.load(), 0);
  EXPECT_GT(remote->cycles.load(), 20);
}

TEST_F(IOEngineTest, BadCallsAnswerErrorsAndClosingTheClientStopsItsIO) {
  AudioDeviceIOProcID id = nullptr;
  auto record = std::make_unique<ProcRecord>();
  EXPECT_EQ(AudioDeviceCreateIOProcID(kDevice, nullptr, nullptr, &id), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(AudioDeviceCreateIOProcID(kDevice, RecordingProc, record.get(), nullptr),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(AudioDeviceCreateIOProcID(0x55, RecordingProc, record.get(), &id), kAudioHardwareBadDeviceError);
  EXPECT_EQ(AudioDeviceCreateIOProcID(kInputStream, RecordingProc, record.get(), &id), kAudioHardwareBadDeviceError);
  EXPECT_EQ(AudioDeviceStart(kDevice, reinterpret_cast<AudioDeviceIOProcID>(0x1234)),
            kAudioHardwareIllegalOperationError);
  ASSERT_EQ(AudioDeviceCreateIOProcID(kDevice, RecordingProc, record.get(), &id), 0);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(kDevice, id), 0);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(kDevice, id), kAudioHardwareIllegalOperationError);

  // Another client cannot stop this client's proc.
  startProc(*record);
  ASSERT_TRUE(waitForIOThread());
  auto other = server->connect(0, "com.marivane.test.Other");
  EXPECT_EQ(other->stopIO(kDevice, record->self), kAudioHardwareIllegalOperationError);
  other.reset();
  EXPECT_EQ(c->stopIOCalls.load(), 0);

  hal::SetClientTransport(nullptr);
  transport.reset();  // closes the connection
  EXPECT_EQ(c->stopIOCalls.load(), 1);
  EXPECT_EQ(AudioDeviceStart(kDevice, nullptr), kAudioHardwareNotRunningError);
}

TEST_F(IOEngineTest, ARemoteParticipantPlaysOneBufferLaterAndCountsTheCyclesItMisses) {
  c->safetyOut = 9;
  c->latencyOut = 13;
  std::shared_ptr<hal::ServerConnection> connection;
  auto remote = attachRemote(&connection);
  ASSERT_NE(remote, nullptr);
  const hal::remote::Header& header = remote->region()->header;
  EXPECT_EQ(header.frames, 256u);
  ASSERT_EQ(header.outputStreams, 1u);
  EXPECT_EQ(header.outputChannels[0], 2u);
  EXPECT_EQ(connection->startRemoteIO(kDevice), 0);
  EXPECT_EQ(connection->startRemoteIO(kDevice), 0);
  ASSERT_TRUE(waitForIOThread());
  EXPECT_EQ(c->startIOCalls.load(), 1);

  // The first cycle plays nothing of the client; every later one plays
  // what the client answered for the cycle before.
  runCycles(1);
  EXPECT_EQ(lastOutputSample(0), 0);
  runCycles(3);
  EXPECT_EQ(lastOutputSample(0), ToInt(0.25f));
  EXPECT_EQ(lastOutputSample(1), ToInt(0.25f));
  {
    std::lock_guard lock(remote->mutex);
    EXPECT_EQ(remote->outputTime.mSampleTime - remote->now.mSampleTime, 2 * 256 + 9 + 13);
  }
  EXPECT_EQ(connection->remoteLateCycles(kDevice), 0u);

  // A client that stops answering: silence and late cycles, and the clock's
  // steps stop waiting for it after a bounded time.
  remote->mode = RemoteClient::Mode::Silent;
  runCycles(4);
  EXPECT_EQ(lastOutputSample(0), 0);
  EXPECT_EQ(connection->remoteLateCycles(kDevice), 3u);
  EXPECT_EQ(header.lateCycles.load(), 3u);
  // It comes back once it has let the newest cycle pass unanswered.
  ASSERT_TRUE(WaitFor([&] { return remote->served.load() == header.newestCycle.load(); }));
  remote->mode = RemoteClient::Mode::Answer;
  remote->value = 0.5f;
  runCycles(1);
  // Not awaited until it answers again: the test lets it answer before the
  // next cycle, as a client that keeps up would.
  auto answeredNewest = [&] {
    const std::uint64_t k = header.newestCycle.load(std::memory_order_acquire);
    return remote->region()->slots[k & 1].answered.load(std::memory_order_acquire) == k;
  };
  ASSERT_TRUE(WaitFor(answeredNewest));
  runCycles(2);
  EXPECT_EQ(lastOutputSample(0), ToInt(0.5f));
  EXPECT_EQ(connection->remoteLateCycles(kDevice), 4u) << "the cycle it missed while it came back";

  // Stopping the participant stops the device; closing the connection
  // drops the participant.
  EXPECT_EQ(connection->stopRemoteIO(kDevice), 0);
  EXPECT_EQ(c->stopIOCalls.load(), 1);
  EXPECT_EQ(connection->startRemoteIO(kDevice), 0);
  connection->close();
  EXPECT_EQ(c->stopIOCalls.load(), 2);
  EXPECT_EQ(connection->startRemoteIO(kDevice), kAudioHardwareNotRunningError);
}

// On the test clock a client that misses a cycle is late for it and the
// advance goes on without it: one that keeps missing every other cycle
// costs each advance one bounded wait at most, however many cycles it
// misses there.
TEST_F(IOEngineTest, AClientThatMissesEveryOtherCycleHoldsEachAdvanceUpOnceAtMost) {
  std::shared_ptr<hal::ServerConnection> connection;
  auto remote = attachRemote(&connection);
  ASSERT_NE(remote, nullptr);
  remote->mode = RemoteClient::Mode::OddCycles;
  // A client process that keeps up: each step of the clock lasts until it
  // has dealt with the newest cycle, answered or let pass.
  const hal::remote::Header& header = remote->region()->header;
  const std::uint64_t keepsUp = dispatch::AddQuietCondition([&] {
    const std::uint64_t k = header.newestCycle.load(std::memory_order_acquire);
    return k == 0 || remote->served.load() == k;
  });
  std::mutex mutex;
  std::vector<std::string> lines;
  hal::SetLogSink([&](const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  });
  ASSERT_EQ(connection->startRemoteIO(kDevice), 0);
  ASSERT_TRUE(waitForIOThread());
  dispatch::AdvanceClock(8 * bufferNanos(), bufferNanos());  // cycles 1-8: it misses 2, 4, 6 and 8
  dispatch::AdvanceClock(4 * bufferNanos(), bufferNanos());  // cycles 9-12: 10 and 12
  dispatch::RemoveQuietCondition(keepsUp);
  EXPECT_EQ(connection->remoteLateCycles(kDevice), 5u) << "every missed cycle that was followed, and no other";
  ASSERT_EQ(connection->stopRemoteIO(kDevice), 0);
  hal::SetLogSink(nullptr);
  int waitsGivenUp = -1;
  for (const auto& line : lines)
    std::sscanf(line.c_str(), "hal: device %*u: the test clock went on %d times without", &waitsGivenUp);
  EXPECT_GE(waitsGivenUp, 1);
  EXPECT_LE(waitsGivenUp, 2) << "one bounded wait per advance at most";
}

TEST_F(IOEngineTest, AClientThatScribblesOnItsRegionSpoilsOnlyItsOwnAudio) {
  auto record = std::make_unique<ProcRecord>();
  record->constant = 0.125f;
  startProc(*record);
  std::shared_ptr<hal::ServerConnection> connection;
  auto remote = attachRemote(&connection);
  ASSERT_NE(remote, nullptr);
  remote->mode = RemoteClient::Mode::Scribble;
  ASSERT_EQ(connection->startRemoteIO(kDevice), 0);
  ASSERT_TRUE(waitForIOThread());
  runCycles(4);
  // Non-numbers are dropped and the nonsense layout is never read.
  EXPECT_EQ(lastOutputSample(0), ToInt(0.125f));
  EXPECT_EQ(lastOutputSample(1), ToInt(0.125f));
  EXPECT_EQ(record->calls.load(), 4);

  // An answer for another cycle than the one given counts as none.
  remote->mode = RemoteClient::Mode::WrongCycle;
  remote->value = 0.5f;
  runCycles(3);
  EXPECT_EQ(lastOutputSample(0), ToInt(0.125f));
  EXPECT_GE(connection->remoteLateCycles(kDevice), 2u);
}

// A client in another process holds its region and nothing else of the
// server's: whatever it does to the wake word there (any value, any number
// of threads asleep on it), the IO thread neither waits for it nor stops
// serving the other clients.
TEST_F(IOEngineTest, WhateverAClientDoesToItsWakeWordTheIOThreadGoesOn) {
  auto record = std::make_unique<ProcRecord>();
  record->constant = 0.125f;
  startProc(*record);
  std::shared_ptr<hal::ServerConnection> honest;
  auto remote = attachRemote(&honest);
  ASSERT_NE(remote, nullptr);

  std::shared_ptr<hal::ServerConnection> hostile;
  hal::remote::Region* region = mapRegion(&hostile);
  ASSERT_NE(region, nullptr);
  std::atomic<std::uint32_t>& word = region->header.wake;
  word.store(0xffffffffu);  // the server's next wake wraps it round
  std::atomic<bool> stop{false};
  std::atomic<int> wakes{0}, ended{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      while (!stop) {
        hal::remote::WaitForWake(word, word.load());
        ++wakes;
      }
      ++ended;
    });
  // It answers each cycle as soon as it sees it, so that the clock's steps
  // have nothing to wait for.
  threads.emplace_back([&] {
    std::uint64_t last = 0;
    while (!stop) {
      const std::uint64_t k = region->header.newestCycle.load(std::memory_order_acquire);
      if (k != last) region->slots[k & 1].answered.store(k, std::memory_order_release);
      last = k;
      std::this_thread::yield();
    }
    ++ended;
  });

  ASSERT_EQ(honest->startRemoteIO(kDevice), 0);
  ASSERT_EQ(hostile->startRemoteIO(kDevice), 0);
  ASSERT_TRUE(waitForIOThread());
  runCycles(6);
  EXPECT_EQ(record->calls.load(), 6);
  EXPECT_EQ(region->header.newestCycle.load(), 6u);
  EXPECT_EQ(lastOutputSample(0), ToInt(0.125f + 0.25f)) << "the other client still plays";
  EXPECT_EQ(honest->remoteLateCycles(kDevice), 0u);
  EXPECT_GT(wakes.load(), 0);

  stop = true;
  while (ended.load() < static_cast<int>(threads.size())) hal::remote::Wake(word);
  for (auto& t : threads) t.join();
  hostile->close();
  ::munmap(region, hal::remote::kRegionSize);
}

// The layout in a client's region is the client's to write too, also
// while the server rewrites it after a configuration change: the server
// takes no count or bound from there, and what it writes is a race of no
// thread of its own.
TEST_F(IOEngineTest, AClientRewritingItsLayoutWhileTheServerWritesItMovesNoBoundOfTheServers) {
  auto record = std::make_unique<ProcRecord>();
  record->constant = 0.125f;
  startProc(*record);
  std::shared_ptr<hal::ServerConnection> hostile;
  hal::remote::Region* region = mapRegion(&hostile);
  ASSERT_NE(region, nullptr);
  hal::remote::Header& header = region->header;
  auto put = [](std::uint32_t& field, std::uint32_t value) {
    std::atomic_ref<std::uint32_t>(field).store(value, std::memory_order_relaxed);
  };
  // Counts far past the header's arrays, all the time, and every cycle
  // answered so that the clock's steps never wait for this client.
  std::atomic<bool> stop{false};
  std::thread scribbler([&] {
    while (!stop) {
      put(header.inputStreams, 0xffffffffu);
      put(header.outputStreams, 0xffffffffu);
      put(header.frames, 1u << 30);
      const std::uint64_t k = header.newestCycle.load(std::memory_order_acquire);
      region->slots[k & 1].answered.store(k, std::memory_order_release);
    }
  });
  ASSERT_EQ(hostile->startRemoteIO(kDevice), 0);
  ASSERT_TRUE(waitForIOThread());
  const std::uint32_t generation = header.generation.load();
  constexpr int kChanges = 12;
  for (int i = 0; i < kChanges; ++i) {
    c->changeFramesTo = i % 2 ? 256 : 128;
    const AudioObjectPropertyAddress gate{kGateConfiguration, kAudioObjectPropertyScopeGlobal, 0};
    UInt32 one = 1;
    ASSERT_EQ(AudioObjectSetPropertyData(kDevice, &gate, 0, nullptr, sizeof one, &one), 0);
    ASSERT_TRUE(dispatch::WaitUntilQuiet());
    runCycles(1);
  }
  stop = true;
  scribbler.join();
  EXPECT_EQ(c->performed.load(), kChanges);
  EXPECT_EQ(header.generation.load(), generation + 2 * kChanges) << "every change rewrote the layout";
  EXPECT_EQ(lastOutputSample(0), ToInt(0.125f)) << "the other client still plays";
  EXPECT_EQ(c->frames.load(), 256u);

  // Written once more with nobody scribbling: the layout is the device's.
  c->changeFramesTo = 128;
  const AudioObjectPropertyAddress gate{kGateConfiguration, kAudioObjectPropertyScopeGlobal, 0};
  UInt32 one = 1;
  ASSERT_EQ(AudioObjectSetPropertyData(kDevice, &gate, 0, nullptr, sizeof one, &one), 0);
  ASSERT_TRUE(dispatch::WaitUntilQuiet());
  EXPECT_EQ(header.frames, 128u);
  EXPECT_EQ(header.inputStreams, 1u);
  EXPECT_EQ(header.outputStreams, 1u);
  EXPECT_EQ(header.inputChannels[0], 2u);
  EXPECT_EQ(header.outputChannels[0], 2u);
  hostile->close();
  ::munmap(region, hal::remote::kRegionSize);
}

TEST_F(IOEngineTest, AttachmentsAreBoundedAndNeedADevice) {
  std::shared_ptr<hal::ServerConnection> connection = server->connect(0, "com.marivane.test.Remote");
  int memfd = -1;
  UInt32 size = 0;
  EXPECT_EQ(connection->attachIO(0x55, &memfd, &size), kAudioHardwareBadDeviceError);
  EXPECT_EQ(connection->attachIO(kInputStream, &memfd, &size), kAudioHardwareBadDeviceError);
  EXPECT_EQ(connection->attachIO(kDevice, nullptr, &size), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(memfd, -1);
  EXPECT_EQ(connection->startRemoteIO(kDevice), kAudioHardwareIllegalOperationError) << "not attached";
  EXPECT_EQ(connection->detachIO(kDevice), 0);

  // An engine whose every device ID resolves to a plug-in without streams:
  // sixteen devices attach, the seventeenth does not until one detaches.
  static AudioServerPlugInDriverInterface table{};
  table.HasProperty = [](AudioServerPlugInDriverRef, AudioObjectID, pid_t, const AudioObjectPropertyAddress*)
      -> Boolean { return false; };
  static AudioServerPlugInDriverInterface* tablePointer = &table;
  hal::IOEngine engine(
      [](AudioObjectID, hal::IOEngine::Driver* out) {
        out->ref = &tablePointer;
        return true;
      },
      {});
  auto attach = [&](AudioObjectID device) {
    hal::IOEngine::Attachment a;
    OSStatus status = engine.attachRemote(7, device, &a);
    if (a.memfd >= 0) ::close(a.memfd);
    return status;
  };
  for (AudioObjectID d = 100; d < 100 + hal::remote::kMaxAttachments; ++d) ASSERT_EQ(attach(d), 0) << d;
  EXPECT_EQ(attach(100), 0) << "the same device again";
  EXPECT_EQ(attach(200), kAudioHardwareIllegalOperationError);
  hal::IOEngine::Attachment other;
  EXPECT_EQ(engine.attachRemote(8, 200, &other), 0) << "another client has its own bound";
  ::close(other.memfd);
  EXPECT_EQ(engine.detachRemote(7, 100), 0);
  EXPECT_EQ(attach(200), 0);
}

}  // namespace
}  // namespace haliotest
