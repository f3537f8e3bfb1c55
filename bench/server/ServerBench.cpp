// The audio server across processes.
//
// CustomPropertyGet: one get of a custom property-list value from a
// server process, beside a raw Unix-socket round trip of the same bytes
// (request and reply frames of the same sizes) to an echo process, timed
// in the same run; the ratio is the counter "ratio" (target <= 2).
//
// NotificationFanOut: one property change reported by the plug-in, heard
// by three client processes; the time from the plug-in's PropertiesChanged
// to each client's listener block, changes 25 ms apart (the real plug-in's
// notification queue pauses 20 ms between batches). Counters: median and
// worst in microseconds (target: median <= 1 ms).

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "ServerProcess.h"
#include "dispatch/dispatch.h"
#include "hal/AudioHardware.h"
#include "hal/SocketTransport.h"
#include "hal/WireProtocol.h"

namespace {

constexpr AudioObjectID kPlugIn = 0x7F000001;
constexpr AudioObjectPropertyAddress kEnvelope{FourCC("benv"), kAudioObjectPropertyScopeGlobal, 0};
constexpr AudioObjectPropertyAddress kCounter{FourCC("bcnt"), kAudioObjectPropertyScopeGlobal, 0};
constexpr AudioObjectPropertyAddress kNotified{FourCC("btim"), kAudioObjectPropertyScopeGlobal, 0};

std::uint64_t MonotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

bool ReadAll(int fd, void* out, std::size_t size) {
  auto* p = static_cast<char*>(out);
  while (size) {
    ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

struct Server {
  std::string dir = servertest::MakeTempDir("mas-bench-");
  std::string socketPath = dir + "/s.sock";
  servertest::ServerProcess process;
  bool start() {
    return process.start(SERVER_EXECUTABLE,
                         {"--socket", socketPath, "--plugins", BENCH_PLUGIN_DIR, "--state-dir", dir + "/state"});
  }
  ~Server() {
    process.kill(SIGKILL);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void CustomPropertyGet(benchmark::State& state) {
  Server server;
  if (!server.start()) {
    state.SkipWithError("the server did not start");
    return;
  }
  auto transport = std::make_shared<hal::SocketTransport>(server.socketPath);
  if (!transport->isConnected()) {
    state.SkipWithError("no connection");
    return;
  }
  // The sizes of the frames a get sends and receives.
  CFTypeRef value = nullptr;
  UInt32 size = sizeof value;
  if (transport->getPropertyData(kPlugIn, kEnvelope, 0, nullptr, &size, &value) != 0 || !value) {
    state.SkipWithError("the custom property does not answer");
    return;
  }
  hal::wire::Value wireValue;
  hal::wire::SerialiseReference(value, &wireValue);
  CFRelease(value);
  hal::wire::Writer request, reply;
  request.u32(kPlugIn).address(kEnvelope).value({}).u32(8).u8(0);
  reply.u32(0).value(wireValue);
  const std::size_t requestSize = hal::wire::kHeaderSize + request.body().size();
  const std::size_t replySize = hal::wire::kHeaderSize + reply.body().size();

  // The echo process: reads a request's worth, answers a reply's worth.
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  pid_t echo = ::fork();
  if (echo == 0) {
    ::close(pair[0]);
    std::vector<char> in(requestSize), out(replySize, 'x');
    while (ReadAll(pair[1], in.data(), in.size()) && WriteAll(pair[1], out.data(), out.size())) {
    }
    ::_exit(0);
  }
  ::close(pair[1]);
  std::vector<char> out(requestSize, 'y'), in(replySize);

  double getNanos = 0, rawNanos = 0;
  for (auto _ : state) {
    std::uint64_t t0 = MonotonicNanos();
    size = sizeof value;
    transport->getPropertyData(kPlugIn, kEnvelope, 0, nullptr, &size, &value);
    std::uint64_t t1 = MonotonicNanos();
    CFRelease(value);
    std::uint64_t t2 = MonotonicNanos();
    WriteAll(pair[0], out.data(), out.size());
    ReadAll(pair[0], in.data(), in.size());
    std::uint64_t t3 = MonotonicNanos();
    getNanos += static_cast<double>(t1 - t0);
    rawNanos += static_cast<double>(t3 - t2);
  }
  ::close(pair[0]);
  ::waitpid(echo, nullptr, 0);
  auto n = static_cast<double>(state.iterations());
  state.counters["get_us"] = getNanos / n / 1000.0;
  state.counters["raw_us"] = rawNanos / n / 1000.0;
  state.counters["ratio"] = rawNanos > 0 ? getNanos / rawNanos : 0;
  state.counters["payload_B"] = static_cast<double>(replySize);
}
BENCHMARK(CustomPropertyGet)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void NotificationFanOut(benchmark::State& state) {
  Server server;
  if (!server.start()) {
    state.SkipWithError("the server did not start");
    return;
  }
  // Three listening client processes, each writing the monotonic time its
  // block ran to its pipe. They start before this process uses any queue.
  constexpr int kClients = 3;
  int results[kClients];
  pid_t children[kClients];
  int stopPipe[2];
  ::pipe2(stopPipe, O_CLOEXEC);
  for (int i = 0; i < kClients; ++i) {
    int p[2];
    ::pipe2(p, O_CLOEXEC);
    children[i] = ::fork();
    if (children[i] == 0) {
      ::close(p[0]);
      ::close(stopPipe[1]);
      int out = p[1];
      auto* transport = new hal::SocketTransport(server.socketPath);
      hal::SetClientTransport(std::shared_ptr<hal::SocketTransport>(transport, [](hal::SocketTransport*) {}));
      dispatch_queue_t queue = dispatch_queue_create("bench.listener", DISPATCH_QUEUE_SERIAL);
      AudioObjectAddPropertyListenerBlock(kPlugIn, &kCounter, queue,
                                          AudioObjectPropertyListenerBlock([out](UInt32, const AudioObjectPropertyAddress*) {
                                            std::uint64_t now = MonotonicNanos();
                                            WriteAll(out, &now, sizeof now);
                                          }));
      // Ready once the registration has reached the server.
      UInt32 v = 0;
      UInt32 size = sizeof v;
      transport->getPropertyData(kPlugIn, kCounter, 0, nullptr, &size, &v);
      std::uint64_t ready = 0;
      WriteAll(out, &ready, sizeof ready);
      char c;
      [[maybe_unused]] auto r = ::read(stopPipe[0], &c, 1);  // until the parent ends
      ::_exit(0);
    }
    ::close(p[1]);
    results[i] = p[0];
  }
  ::close(stopPipe[0]);
  for (int i = 0; i < kClients; ++i) {
    std::uint64_t ready;
    ReadAll(results[i], &ready, sizeof ready);
  }
  auto transport = std::make_shared<hal::SocketTransport>(server.socketPath);
  std::vector<double> latencies;
  UInt32 counter = 0;
  for (auto _ : state) {
    ++counter;
    transport->setPropertyData(kPlugIn, kCounter, 0, nullptr, sizeof counter, &counter);
    std::uint64_t heard[kClients];
    for (int i = 0; i < kClients; ++i) ReadAll(results[i], &heard[i], sizeof heard[i]);
    state.PauseTiming();
    std::uint64_t notified = 0;
    UInt32 size = sizeof notified;
    transport->getPropertyData(kPlugIn, kNotified, 0, nullptr, &size, &notified);
    for (auto t : heard) latencies.push_back(static_cast<double>(t - notified) / 1000.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    state.ResumeTiming();
  }
  ::close(stopPipe[1]);
  for (int i = 0; i < kClients; ++i) {
    ::waitpid(children[i], nullptr, 0);
    ::close(results[i]);
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["median_us"] = latencies[latencies.size() / 2];
    state.counters["worst_us"] = latencies.back();
  }
}
BENCHMARK(NotificationFanOut)->Unit(benchmark::kMicrosecond)->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
