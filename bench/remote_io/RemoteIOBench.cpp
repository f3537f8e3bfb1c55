// What an IO client in another process costs, through the client library
// as an application uses it (AudioDeviceCreateIOProcID and AudioDeviceStart
// over the socket transport), on the real clock, beside the same proc in
// the server's own process. The device is the IO test plug-in's (2 x 2
// channels of 32-bit samples, 256 frames at 48 kHz: 187.5 cycles a second);
// the proc copies its input to its output.
//
//  - remote: an audio server process with the plug-in, this process its
//    client; the processor time of both processes (every thread, from the
//    kernel's per-thread run times) per IO cycle of the device;
//  - in process: the server and the plug-in in this process, the proc
//    called on the server's IO thread; this process's time per IO cycle
//    (the measuring thread left out);
//  - wake-up: what one wake-up of another process costs at the same
//    period, on both sides: the run time of a process that sleeps on a
//    wake word in shared memory, as a remote client's IO thread does, per
//    wake, and the waker's own processor time inside the wake (on a
//    virtual machine the waker pays for the interrupt that wakes the other
//    processor; a remote client's server pays it once per cycle).
//
// The server's IO thread runs at real-time priority where the system
// allows it, so both baselines run as it does: the in-process engine with
// real-time IO, and the wake-up's writer at the same priority. A real-time
// waker does not draw the woken thread onto its own processor as a
// normal-priority one does, so its wake-up crosses processors and costs
// several times as much on a virtual machine; measured from a
// normal-priority writer it would charge that difference to the remote
// client. Whether the writer got real-time priority is printed.
//
// A cycle is one of the device's, counted from the sample times the proc
// is called with, so that a cycle the client missed still counts: the
// server ran it. The calls the proc missed are printed beside.
//
// It prints "remote IO ratio: X" = remote / (in process + wake-up), target
// <= 1: a remote client costs no more than the proc in process and the one
// wake-up of its own IO thread per cycle. The bench runs three rounds of
// one window of each, one after the other, so that a change of the
// machine's load moves all three figures of a round alike; the ratio is
// the median of the rounds' ratios. The threads' run time and wake-ups per
// cycle in each round and the processor time the virtual machine's
// host took from this machine in each round (steal) are printed for the
// record.

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include <memory>
#include <new>
#include <thread>

#include "BenchSummary.h"
#include "ServerProcess.h"
#include "hal/AudioHardware.h"
#include "hal/AudioServer.h"
#include "hal/RemoteIORegion.h"
#include "hal/SocketTransport.h"

namespace {

constexpr AudioObjectID kDevice = 2;  // the IO test plug-in's device
constexpr double kWindowSeconds = 3.0;
constexpr int kWindows = 3;

constexpr double kFrames = 256;

std::atomic<unsigned long long> gCalls{0};
std::atomic<double> gLastSample{0};  // the device's sample time of the last call

OSStatus CopyProc(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList* in, const AudioTimeStamp*,
                  AudioBufferList* out, const AudioTimeStamp*, void*) {
  for (UInt32 b = 0; b < out->mNumberBuffers && b < in->mNumberBuffers; ++b)
    std::memcpy(out->mBuffers[b].mData, in->mBuffers[b].mData,
                std::min(out->mBuffers[b].mDataByteSize, in->mBuffers[b].mDataByteSize));
  gLastSample.store(now->mSampleTime, std::memory_order_relaxed);
  gCalls.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

std::uint64_t MonotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// The processor time the machine's host took from it (steal), in clock
// ticks of every processor together.
std::uint64_t StealTicks() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  std::uint64_t v[8] = {};
  stat >> cpu;
  for (auto& x : v) stat >> x;
  return v[7];
}

// One window: the processor time of the processes per IO cycle of the
// device, in microseconds, and the proc's calls per cycle (below 1: it
// missed cycles); the threads' run time and wake-ups per cycle are printed
// when `threads` is set.
struct Window {
  double usPerCycle = 0, callsPerCycle = 0;
};
Window MeasureWindow(const std::vector<pid_t>& pids, bool threads) {
  std::vector<benchsummary::ProcessCpu> cpus;
  // This thread only measures: it is left out.
  for (pid_t pid : pids) cpus.emplace_back(pid, pid == ::getpid() ? ::gettid() : 0);
  const unsigned long long calls0 = gCalls.load();
  const double sample0 = gLastSample.load();
  const std::uint64_t t0 = MonotonicNanos();
  while (MonotonicNanos() - t0 < static_cast<std::uint64_t>(kWindowSeconds * 1e9)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (auto& cpu : cpus) cpu.poll();
  }
  for (auto& cpu : cpus) cpu.poll();
  const double cycles = (gLastSample.load() - sample0) / kFrames;
  Window w;
  if (cycles <= 0) return w;
  std::uint64_t run = 0;
  for (auto& cpu : cpus) run += cpu.runNanos();
  w.usPerCycle = static_cast<double>(run) / 1e3 / cycles;
  w.callsPerCycle = static_cast<double>(gCalls.load() - calls0) / cycles;
  if (threads) {
    for (const auto& cpu : cpus)
      for (const auto& [tid, t] : cpu.threads()) {
        if (t.switches == 0) continue;
        std::printf("    %-8s %-16s %8.1f us %6.2f wake-ups per cycle\n", tid.c_str(), t.name.c_str(),
                    static_cast<double>(t.runNanos) / 1e3 / cycles, static_cast<double>(t.switches) / cycles);
      }
  }
  return w;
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

std::uint64_t ThreadCpuNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// One wake-up of another process at the period given, per wake: the run
// time of a process that sleeps on a shared wake word, and the waker's
// processor time inside its wakes, the writer at the priority the server gives its
// IO thread.
struct Wake {
  double wokenUs = 0, writerUs = 0;
  bool realTime = false;  // the writer ran at the server IO thread's priority
  double total() const { return wokenUs + writerUs; }
};
Wake WakeWindow(double periodSeconds) {
  void* shared = ::mmap(nullptr, sizeof(std::atomic<std::uint32_t>), PROT_READ | PROT_WRITE,
                         MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return {};
  auto* word = new (shared) std::atomic<std::uint32_t>(0);
  const pid_t child = ::fork();
  if (child == 0) {
    for (;;) hal::remote::WaitForWake(*word, word->load(std::memory_order_acquire));
  }
  Wake wake;
  // The writer wakes the other process as the server's IO thread does.
  sched_param saved{};
  int savedPolicy = SCHED_OTHER;
  pthread_getschedparam(pthread_self(), &savedPolicy, &saved);
  sched_param param{};
  param.sched_priority = std::max(sched_get_priority_min(SCHED_FIFO), sched_get_priority_max(SCHED_FIFO) - 10);
  wake.realTime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(periodSeconds * 1e9));
  {
    benchsummary::ProcessCpu cpu(child);
    int writes = 0;
    std::uint64_t inWrites = 0;
    auto next = std::chrono::steady_clock::now();
    const auto end = next + std::chrono::duration<double>(kWindowSeconds);
    while (next < end) {
      next += period;
      std::this_thread::sleep_until(next);
      const std::uint64_t c0 = ThreadCpuNanos();
      hal::remote::Wake(*word);
      ++writes;
      inWrites += ThreadCpuNanos() - c0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cpu.poll();
    if (writes) {
      wake.wokenUs = static_cast<double>(cpu.runNanos()) / 1e3 / writes;
      wake.writerUs = static_cast<double>(inWrites) / 1e3 / writes;
    }
  }
  if (wake.realTime) pthread_setschedparam(pthread_self(), savedPolicy, &saved);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::munmap(shared, sizeof(std::atomic<std::uint32_t>));
  return wake;
}

}  // namespace

int main() {
  const std::string dir = servertest::MakeTempDir("mas-remote-io-");
  hal::SetClientBundleIdentifier("com.marivane.bench.RemoteIO");

  servertest::ServerProcess server;
  if (!server.start(SERVER_EXECUTABLE, {"--socket", dir + "/s.sock", "--plugins", HAL_IO_TEST_PLUGIN_DIR,
                                        "--state-dir", dir + "/remote-state"})) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  // In process, IO runs as in the server: on a real-time thread where the
  // system allows it.
  hal::AudioServer::Options localOptions{dir + "/local-state"};
  localOptions.realTimeIO = true;
  auto local = std::make_shared<hal::AudioServer>(localOptions);
  if (!local->loadPlugIn(HAL_IO_TEST_BUNDLE)) {
    std::fprintf(stderr, "cannot load the IO test plug-in\n");
    return 1;
  }

  // Rounds of one window each: the remote client, the same proc in
  // process, a bare wake-up. The machine's load moves the three together,
  // so each round gives its own ratio.
  std::vector<double> remote, inProcess, wakes, ratios;
  for (int round = 0; round < kWindows; ++round) {
    const std::uint64_t steal0 = StealTicks();
    const std::uint64_t t0 = MonotonicNanos();
    // Remote: the server in its own process, this process its client.
    auto transport = hal::InstallSocketTransport(dir + "/s.sock");
    for (int i = 0; i < 2000 && !transport->isConnected(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    AudioDeviceIOProcID proc = nullptr;
    if (!StartProc(&proc)) {
      std::fprintf(stderr, "the remote proc does not run\n%s", server.log().c_str());
      return 1;
    }
    // Every round's threads: a round far from the others shows which
    // thread took the time.
    std::printf("  remote, the threads of the server and this process:\n");
    const Window r = MeasureWindow({server.pid(), ::getpid()}, true);
    const unsigned long long late = transport->lateCycles(kDevice);
    StopProc(proc);
    hal::SetClientTransport(nullptr);
    transport.reset();

    // In process: the same plug-in and proc in this process.
    hal::InstallInProcessTransport(local);
    if (!StartProc(&proc)) {
      std::fprintf(stderr, "the in-process proc does not run\n");
      return 1;
    }
    std::printf("  in process, the threads of this process:\n");
    const Window l = MeasureWindow({::getpid()}, true);
    StopProc(proc);
    hal::SetClientTransport(nullptr);

    const Wake wake = WakeWindow(kFrames / 48000.0);
    const double seconds = static_cast<double>(MonotonicNanos() - t0) / 1e9;
    const double steal = static_cast<double>(StealTicks() - steal0) / static_cast<double>(::sysconf(_SC_CLK_TCK)) /
                         seconds * 100.0;
    const double ratio = l.usPerCycle + wake.total() > 0 ? r.usPerCycle / (l.usPerCycle + wake.total()) : 0;
    std::printf("round %d: remote %.1f us per cycle (%.3f calls per cycle, %llu late), in process %.1f us, "
                "a wake-up of another process %.1f us (the woken %.1f, the writer %.1f at %s priority); ratio %.3f; "
                "steal %.2f %% of a processor\n",
                round + 1, r.usPerCycle, r.callsPerCycle, late, l.usPerCycle, wake.total(), wake.wokenUs,
                wake.writerUs, wake.realTime ? "real-time" : "normal", ratio, steal);
    std::fflush(stdout);
    remote.push_back(r.usPerCycle);
    inProcess.push_back(l.usPerCycle);
    wakes.push_back(wake.total());
    ratios.push_back(ratio);
  }
  local.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  const auto rs = benchsummary::SpreadOf(remote), ls = benchsummary::SpreadOf(inProcess),
             ws = benchsummary::SpreadOf(wakes), ratio = benchsummary::SpreadOf(ratios);
  std::printf("remote: %.1f / %.1f / %.1f us per cycle (server and client; min/median/max of %d rounds)\n", rs.min,
              rs.median, rs.max, kWindows);
  std::printf("in process: %.1f / %.1f / %.1f us per cycle\n", ls.min, ls.median, ls.max);
  std::printf("a wake-up of another process: %.1f / %.1f / %.1f us\n", ws.min, ws.median, ws.max);
  std::printf("remote IO ratio: %.3f (rounds %.3f / %.3f / %.3f)\n", ratio.median, ratio.min, ratio.median,
              ratio.max);
  char name[200];
  std::snprintf(name, sizeof name,
                "Remote IO client via the client library, CPU per cycle / (in process + one wake-up) (%.0f / (%.0f + %.0f) us)",
                rs.median, ls.median, ws.median);
  benchsummary::Report({name, ratio.median, "", 1.0});
  return 0;
}
