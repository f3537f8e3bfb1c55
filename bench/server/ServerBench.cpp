// The audio server across processes.
//
// CustomPropertyGet: one get of a custom property-list value from a
// server process, beside a raw Unix-socket round trip of the same bytes
// (request and reply frames of the same sizes) to an echo process, timed
// in the same run; the ratio is the counter "ratio" (target <= 2). A get
// of a plain 4-byte value is timed beside them (u32_get_us).
//
// NotificationFanOut: one property change reported by the plug-in, heard
// by three client processes (server_test_client); the time from the plug-in's PropertiesChanged
// to each client's listener block, changes 25 ms apart (the real plug-in's
// notification queue pauses 20 ms between batches). Counters: median,
// 90th percentile and worst in microseconds (target: median <= 1 ms).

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

  double getNanos = 0, rawNanos = 0, plainNanos = 0;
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
    UInt32 counter = 0;
    size = sizeof counter;
    transport->getPropertyData(kPlugIn, kCounter, 0, nullptr, &size, &counter);
    std::uint64_t t4 = MonotonicNanos();
    plainNanos += static_cast<double>(t4 - t3);
    getNanos += static_cast<double>(t1 - t0);
    rawNanos += static_cast<double>(t3 - t2);
  }
  ::close(pair[0]);
  ::waitpid(echo, nullptr, 0);
  auto n = static_cast<double>(state.iterations());
  state.counters["get_us"] = getNanos / n / 1000.0;
  state.counters["raw_us"] = rawNanos / n / 1000.0;
  state.counters["u32_get_us"] = plainNanos / n / 1000.0;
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
  // Three listening client processes; each prints the monotonic time at
  // which its block ran.
  constexpr int kClients = 3;
  FILE* results[kClients];
  int stdins[kClients];
  pid_t children[kClients];
  for (int i = 0; i < kClients; ++i) {
    int in[2], out[2];
    ::pipe2(in, O_CLOEXEC);
    ::pipe2(out, O_CLOEXEC);
    children[i] = ::fork();
    if (children[i] == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(TEST_CLIENT, TEST_CLIENT, server.socketPath.c_str(), "listen", "0x7F000001", "bcnt", nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdins[i] = in[1];
    results[i] = ::fdopen(out[0], "r");
  }
  bool ready = true;
  for (int i = 0; i < kClients; ++i) {
    char line[64];
    ready = ready && std::fgets(line, sizeof line, results[i]) && std::string(line) == "ready\n";
  }
  if (!ready) {
    state.SkipWithError("the listening clients did not start");
    for (int i = 0; i < kClients; ++i) {
      ::close(stdins[i]);
      ::waitpid(children[i], nullptr, 0);
      std::fclose(results[i]);
    }
    return;
  }
  auto transport = std::make_shared<hal::SocketTransport>(server.socketPath);
  std::vector<double> latencies;
  UInt32 counter = 0;
  for (auto _ : state) {
    ++counter;
    transport->setPropertyData(kPlugIn, kCounter, 0, nullptr, sizeof counter, &counter);
    std::uint64_t heard[kClients];
    for (int i = 0; i < kClients; ++i) {
      char line[64];
      heard[i] = std::fgets(line, sizeof line, results[i]) ? std::strtoull(line, nullptr, 10) : 0;
    }
    state.PauseTiming();
    std::uint64_t notified = 0;
    UInt32 size = sizeof notified;
    transport->getPropertyData(kPlugIn, kNotified, 0, nullptr, &size, &notified);
    for (auto t : heard) latencies.push_back((static_cast<double>(t) - static_cast<double>(notified)) / 1000.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    state.ResumeTiming();
  }
  for (int i = 0; i < kClients; ++i) {
    ::close(stdins[i]);
    ::waitpid(children[i], nullptr, 0);
    std::fclose(results[i]);
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["median_us"] = latencies[latencies.size() / 2];
    state.counters["p90_us"] = latencies[latencies.size() * 9 / 10];
    state.counters["worst_us"] = latencies.back();
  }
}
BENCHMARK(NotificationFanOut)->Unit(benchmark::kMicrosecond)->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
