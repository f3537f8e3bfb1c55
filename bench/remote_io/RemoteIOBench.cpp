// What an IO client in another process costs, through the client library
// as an application uses it (AudioDeviceCreateIOProcID and AudioDeviceStart
// over the socket transport), on the real clock, beside the same proc in
// the server's own process. The device is the IO test plug-in's (2 x 2
// channels of 32-bit samples, 256 frames at 48 kHz: 187.5 cycles a second);
// the proc copies its input to its output.
//
//  - remote: an audio server process with the plug-in, this process its
//    client; the processor time of both processes (every thread, from the
//    kernel's per-thread run times) per cycle;
//  - in process: the server and the plug-in in this process, the proc
//    called on the server's IO thread; this process's time per cycle
//    (the measuring thread left out);
//  - wake-up: the processor time another process spends on one wake-up by
//    an eventfd write at the same period (what the client's IO thread needs
//    each cycle beyond the work).
//
// It prints "remote IO ratio: X" = remote / (in process + wake-up), target
// <= 1: a remote client costs no more than the proc in process and the one
// wake-up of its own IO thread per cycle. Each figure is the median of
// three windows.

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "BenchSummary.h"
#include "ServerProcess.h"
#include "hal/AudioHardware.h"
#include "hal/AudioServer.h"
#include "hal/SocketTransport.h"

namespace {

constexpr AudioObjectID kDevice = 2;  // the IO test plug-in's device
constexpr double kWindowSeconds = 3.0;
constexpr int kWindows = 3;

std::atomic<unsigned long long> gCalls{0};

OSStatus CopyProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                  AudioBufferList* out, const AudioTimeStamp*, void*) {
  for (UInt32 b = 0; b < out->mNumberBuffers && b < in->mNumberBuffers; ++b)
    std::memcpy(out->mBuffers[b].mData, in->mBuffers[b].mData,
                std::min(out->mBuffers[b].mDataByteSize, in->mBuffers[b].mDataByteSize));
  gCalls.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

std::uint64_t MonotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// The processor time of the processes per proc call, in microseconds:
// the median of kWindows windows.
double MicrosPerCycle(const std::vector<pid_t>& pids) {
  std::vector<double> perCycle;
  for (int w = 0; w < kWindows; ++w) {
    std::vector<benchsummary::ProcessCpu> cpus;
    // This thread only measures: it is left out.
    for (pid_t pid : pids) cpus.emplace_back(pid, pid == ::getpid() ? ::gettid() : 0);
    const unsigned long long calls0 = gCalls.load();
    const std::uint64_t t0 = MonotonicNanos();
    while (MonotonicNanos() - t0 < static_cast<std::uint64_t>(kWindowSeconds * 1e9)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      for (auto& cpu : cpus) cpu.poll();
    }
    for (auto& cpu : cpus) cpu.poll();
    const double cycles = static_cast<double>(gCalls.load() - calls0);
    std::uint64_t run = 0;
    for (auto& cpu : cpus) run += cpu.runNanos();
    if (cycles > 0) perCycle.push_back(static_cast<double>(run) / 1e3 / cycles);
  }
  return benchsummary::SpreadOf(perCycle).median;
}

// Starts the copy proc on the device through whatever transport is
// installed; false when it does not run.
bool StartProc(AudioDeviceIOProcID* proc) {
  if (AudioDeviceCreateIOProcID(kDevice, CopyProc, nullptr, proc) != 0 || AudioDeviceStart(kDevice, *proc) != 0)
    return false;
  const unsigned long long calls = gCalls.load();
  for (int i = 0; i < 400 && gCalls.load() < calls + 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return gCalls.load() >= calls + 10;
}

void StopProc(AudioDeviceIOProcID proc) {
  AudioDeviceStop(kDevice, proc);
  AudioDeviceDestroyIOProcID(kDevice, proc);
}

// The processor time of a process that blocks on an eventfd, per write,
// with writes at the period given.
double WakeMicros(double periodSeconds) {
  const int fd = ::eventfd(0, EFD_CLOEXEC);
  const pid_t child = ::fork();
  if (child == 0) {
    for (;;) {
      std::uint64_t v;
      if (::read(fd, &v, sizeof v) != sizeof v) ::_exit(0);
    }
  }
  std::vector<double> perWake;
  const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(periodSeconds * 1e9));
  for (int w = 0; w < kWindows; ++w) {
    benchsummary::ProcessCpu cpu(child);
    int writes = 0;
    auto next = std::chrono::steady_clock::now();
    const auto end = next + std::chrono::duration<double>(kWindowSeconds);
    while (next < end) {
      next += period;
      std::this_thread::sleep_until(next);
      const std::uint64_t one = 1;
      if (::write(fd, &one, sizeof one) == sizeof one) ++writes;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cpu.poll();
    if (writes) perWake.push_back(static_cast<double>(cpu.runNanos()) / 1e3 / writes);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(fd);
  return benchsummary::SpreadOf(perWake).median;
}

}  // namespace

int main() {
  const std::string dir = servertest::MakeTempDir("mas-remote-io-");
  hal::SetClientBundleIdentifier("com.marivane.bench.RemoteIO");

  // Remote: the server in its own process, this process its client.
  double remoteUs = 0;
  {
    servertest::ServerProcess server;
    if (!server.start(SERVER_EXECUTABLE, {"--socket", dir + "/s.sock", "--plugins", HAL_IO_TEST_PLUGIN_DIR,
                                          "--state-dir", dir + "/remote-state"})) {
      std::fprintf(stderr, "the server did not start\n");
      return 1;
    }
    auto transport = hal::InstallSocketTransport(dir + "/s.sock");
    for (int i = 0; i < 2000 && !transport->isConnected(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    AudioDeviceIOProcID proc = nullptr;
    if (!StartProc(&proc)) {
      std::fprintf(stderr, "the remote proc does not run\n%s", server.log().c_str());
      return 1;
    }
    remoteUs = MicrosPerCycle({server.pid(), ::getpid()});
    std::printf("remote: %.1f us per cycle (server and client; late cycles %llu)\n", remoteUs,
                static_cast<unsigned long long>(transport->lateCycles(kDevice)));
    StopProc(proc);
    hal::SetClientTransport(nullptr);
  }

  // In process: the same plug-in and proc in this process.
  double localUs = 0;
  {
    auto server = std::make_shared<hal::AudioServer>(hal::AudioServer::Options{dir + "/local-state"});
    if (!server->loadPlugIn(HAL_IO_TEST_BUNDLE)) {
      std::fprintf(stderr, "cannot load the IO test plug-in\n");
      return 1;
    }
    hal::InstallInProcessTransport(server);
    AudioDeviceIOProcID proc = nullptr;
    if (!StartProc(&proc)) {
      std::fprintf(stderr, "the in-process proc does not run\n");
      return 1;
    }
    localUs = MicrosPerCycle({::getpid()});
    std::printf("in process: %.1f us per cycle\n", localUs);
    StopProc(proc);
    hal::SetClientTransport(nullptr);
  }

  const double wakeUs = WakeMicros(256.0 / 48000.0);
  std::printf("a wake-up of another process: %.1f us\n", wakeUs);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  const double ratio = localUs + wakeUs > 0 ? remoteUs / (localUs + wakeUs) : 0;
  std::printf("remote IO ratio: %.3f\n", ratio);
  char name[200];
  std::snprintf(name, sizeof name,
                "Remote IO client via the client library, CPU per cycle / (in process + one wake-up) (%.0f / (%.0f + %.0f) us)",
                remoteUs, localUs, wakeUs);
  benchsummary::Report({name, ratio, "", 1.0});
  return 0;
}
