// The cost of an IO cycle for a client in another process. Three loops,
// run in interleaved rounds:
//  - remote: one cycle step (512 frames, 2 x 2 channels) of a device whose
//    only participant is a forked process that copies its input to its
//    output; each step waits until the client answered its cycle;
//  - in process: the same step with a proc in this process doing the copy;
//  - ping-pong: one eventfd round trip between two processes.
// It prints "remote IO ratio: X" = remote / (2 x in process + ping-pong),
// target <= 1: a remote client costs no more than twice the work in
// process and the one wake-up it needs each way.

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "BenchSummary.h"
#include "IOEngine.h"
#include "hal/RemoteIORegion.h"

namespace {

constexpr AudioObjectID kDevice = 2;
constexpr AudioObjectID kInputStream = 3;
constexpr AudioObjectID kOutputStream = 4;
constexpr UInt32 kFrames = 512;
constexpr UInt32 kChannels = 2;

// A device of two Float32 streams of two channels whose plug-in does
// nothing but answer.
AudioStreamBasicDescription Format() {
  AudioStreamBasicDescription f{};
  f.mSampleRate = 48000;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  f.mBytesPerPacket = f.mBytesPerFrame = 4 * kChannels;
  f.mFramesPerPacket = 1;
  f.mChannelsPerFrame = kChannels;
  f.mBitsPerChannel = 32;
  return f;
}

Boolean Has(AudioServerPlugInDriverRef, AudioObjectID object, pid_t, const AudioObjectPropertyAddress* a) {
  if (object == kDevice)
    return a->mSelector == kAudioDevicePropertyStreams || a->mSelector == kAudioDevicePropertyBufferFrameSize ||
           a->mSelector == kAudioDevicePropertyNominalSampleRate;
  return (object == kInputStream || object == kOutputStream) && a->mSelector == kAudioStreamPropertyVirtualFormat;
}

OSStatus Get(AudioServerPlugInDriverRef, AudioObjectID object, pid_t, const AudioObjectPropertyAddress* a, UInt32,
             const void*, UInt32 size, UInt32* outSize, void* out) {
  auto answer = [&](const void* value, UInt32 n) {
    if (size < n) return kAudioHardwareBadPropertySizeError;
    std::memcpy(out, value, n);
    *outSize = n;
    return kAudioHardwareNoError;
  };
  if (object == kDevice && a->mSelector == kAudioDevicePropertyStreams) {
    const AudioObjectID stream = a->mScope == kAudioObjectPropertyScopeInput ? kInputStream : kOutputStream;
    return answer(&stream, sizeof stream);
  }
  if (object == kDevice && a->mSelector == kAudioDevicePropertyBufferFrameSize) return answer(&kFrames, 4);
  if (object == kDevice && a->mSelector == kAudioDevicePropertyNominalSampleRate) {
    const Float64 rate = 48000;
    return answer(&rate, sizeof rate);
  }
  const AudioStreamBasicDescription f = Format();
  return answer(&f, sizeof f);
}

OSStatus StartStop(AudioServerPlugInDriverRef, AudioObjectID, UInt32) { return 0; }
OSStatus ZeroTimeStamp(AudioServerPlugInDriverRef, AudioObjectID, UInt32, Float64* sample, UInt64* host,
                       UInt64* seed) {
  *sample = 0;
  *host = 1;
  *seed = 1;
  return 0;
}
OSStatus WillDo(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32 op, Boolean* will, Boolean* inPlace) {
  *will = op == kAudioServerPlugInIOOperationReadInput || op == kAudioServerPlugInIOOperationWriteMix;
  *inPlace = true;
  return 0;
}
OSStatus DoIO(AudioServerPlugInDriverRef, AudioObjectID, AudioObjectID, UInt32, UInt32, UInt32,
              const AudioServerPlugInIOCycleInfo*, void*, void*) {
  return 0;
}

AudioServerPlugInDriverInterface MakeTable() {
  AudioServerPlugInDriverInterface t{};
  t.HasProperty = Has;
  t.GetPropertyData = Get;
  t.StartIO = StartStop;
  t.StopIO = StartStop;
  t.GetZeroTimeStamp = ZeroTimeStamp;
  t.WillDoIOOperation = WillDo;
  t.DoIOOperation = DoIO;
  return t;
}
AudioServerPlugInDriverInterface gTable = MakeTable();
AudioServerPlugInDriverInterface* gTablePointer = &gTable;

std::unique_ptr<hal::IOEngine> MakeEngine() {
  return std::make_unique<hal::IOEngine>(
      [](AudioObjectID device, hal::IOEngine::Driver* out) {
        out->ref = &gTablePointer;
        return device == kDevice;
      },
      hal::IOEngine::Settings{});
}

OSStatus CopyProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                  AudioBufferList* out, const AudioTimeStamp*, void*) {
  std::memcpy(out->mBuffers[0].mData, in->mBuffers[0].mData, out->mBuffers[0].mDataByteSize);
  return 0;
}

// The forked client: copies each cycle's input to its output and answers.
// Only system calls and atomics after the fork.
[[noreturn]] void ServeCycles(hal::remote::Region* region, int eventfd, int done) {
  std::uint64_t last = 0;
  for (;;) {
    // As a client's IO thread does: wait, then take the count.
    pollfd p{eventfd, POLLIN, 0};
    ::poll(&p, 1, -1);
    std::uint64_t count;
    if (::read(eventfd, &count, sizeof count) != sizeof count) continue;
    const std::uint64_t k = region->header.newestCycle.load(std::memory_order_acquire);
    if (k == last) continue;
    last = k;
    hal::remote::Slot& slot = region->slots[k & 1];
    std::memcpy(slot.output, slot.input, static_cast<std::size_t>(slot.frames) * kChannels * sizeof(float));
    slot.answered.store(k, std::memory_order_release);
    // Tells the benchmark, which waits without taking a processor from it.
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(done, &one, sizeof one);
  }
}

}  // namespace

int main() {
  // In process: one proc copying input to output.
  auto local = MakeEngine();
  AudioDeviceIOProcID proc = nullptr;
  if (local->createIOProcID(1, kDevice, CopyProc, nullptr, &proc) != 0 || local->start(1, kDevice, proc) != 0) {
    std::fprintf(stderr, "cannot start the in-process device\n");
    return 1;
  }
  local->configurationChange(kDevice, true);  // the IO thread parks; the bench runs the cycles

  // Remote: a forked client on a region of its own.
  auto remote = MakeEngine();
  hal::IOEngine::Attachment a;
  if (remote->attachRemote(2, kDevice, &a) != 0) {
    std::fprintf(stderr, "cannot attach\n");
    return 1;
  }
  auto* region = static_cast<hal::remote::Region*>(
      ::mmap(nullptr, hal::remote::kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, a.memfd, 0));
  const int done = ::eventfd(0, EFD_CLOEXEC);
  const pid_t client = ::fork();
  if (client == 0) ServeCycles(region, a.eventfd, done);
  ::close(a.memfd);
  ::close(a.eventfd);
  if (remote->startRemote(2, kDevice) != 0) return 1;
  remote->configurationChange(kDevice, true);

  // Ping-pong: two eventfds, a child that answers each ping.
  const int ping = ::eventfd(0, EFD_CLOEXEC), pong = ::eventfd(0, EFD_CLOEXEC);
  const pid_t echo = ::fork();
  if (echo == 0) {
    for (;;) {
      std::uint64_t v;
      if (::read(ping, &v, sizeof v) == sizeof v) [[maybe_unused]] auto n = ::write(pong, &v, sizeof v);
    }
  }

  auto remoteStep = [&](int) {
    remote->runCycleNow(kDevice);
    const std::uint64_t k = region->header.newestCycle.load(std::memory_order_acquire);
    const hal::remote::Slot& slot = region->slots[k & 1];
    std::uint64_t answers = 0;
    while (slot.answered.load(std::memory_order_acquire) != k) {
      [[maybe_unused]] ssize_t n = ::read(done, &answers, sizeof answers);
    }
  };
  auto localStep = [&](int) { local->runCycleNow(kDevice); };
  auto pingPong = [&](int) {
    std::uint64_t v = 1;
    [[maybe_unused]] auto w = ::write(ping, &v, sizeof v);
    [[maybe_unused]] auto r = ::read(pong, &v, sizeof v);
  };
  auto baseline = [&](int i) {
    localStep(i);
    localStep(i);
    pingPong(i);
  };
  // Warm-up, then interleaved rounds.
  for (int i = 0; i < 2000; ++i) {
    remoteStep(i);
    baseline(i);
  }
  // Each loop's own time per iteration, for the record.
  auto perIteration = [](auto&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 5000; ++i) f(i);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / 5000;
  };
  const double remoteUs = perIteration(remoteStep), localUs = perIteration(localStep),
               pingUs = perIteration(pingPong);
  std::printf("remote step %.2f us, in-process step %.2f us, ping-pong %.2f us\n", remoteUs, localUs, pingUs);
  const benchsummary::Ratio ratio = benchsummary::InterleavedRatio(remoteStep, baseline, 41, 500);
  std::printf("remote IO ratio: %.3f (rounds: low %.3f, high %.3f; late cycles %llu)\n", ratio.median, ratio.low,
              ratio.high, static_cast<unsigned long long>(remote->lateCycles(2, kDevice)));
  benchsummary::Report({"remote IO ratio (512 frames, 2x2 ch, remote / (2 x in process + ping-pong))", ratio.median,
                        "", 1.0});

  ::kill(client, SIGKILL);
  ::kill(echo, SIGKILL);
  ::waitpid(client, nullptr, 0);
  ::waitpid(echo, nullptr, 0);
  ::munmap(region, hal::remote::kRegionSize);
  remote->configurationChange(kDevice, false);
  local->configurationChange(kDevice, false);
  return 0;
}
