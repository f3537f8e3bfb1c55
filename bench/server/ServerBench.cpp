// The audio server across processes.
//
// CustomPropertyGet/0 and /1: one get of a custom property-list value from
// a server process, by a client that listens to nothing (/0) and by one
// that listens to a property (/1, as every application does: its notices
// then come on a socket of their own, which the transport's reader thread
// waits on while each caller reads its own reply), beside a plain ping-pong
// of the same bytes (request and reply frames of the same sizes) between
// this process and an echo process over a Unix socket. The two run in
// alternating rounds, each round a run of gets or of round trips on their
// own; each side's figure is the median of its rounds. Counters: get_us,
// pingpong_us, ratio (targets <= 1.2 for /0, <= 1.3 for /1), and
// u32_get_us, a get of a plain 4-byte value. The server, this process and
// the echo process share one core while they run: a wake-up across cores
// costs tens of microseconds on a virtual or busy machine, and how many of
// them a run pays depends on where the scheduler happens to put the
// threads; on one core both sides pay for what they do themselves.
//
// NotificationFanOut: one property change reported by the plug-in, heard
// by three client processes (server_test_client), each with a listener
// block on a queue of its own; changes 25 ms apart (the real plug-in's
// notification queue pauses 20 ms between batches), after one change
// that is not timed (each client starts its listener queue's thread for
// it). A change's fan-out is the time from the plug-in's PropertiesChanged
// until the listener block of every client ran: the latest of the three.
// Counters: median, 90th percentile and worst of that in microseconds
// (targets: median <= 0.3 ms, 90th percentile <= 1 ms; the worst is shown),
// and the median of each client's own time (each_median_us). /0: each
// client listens to that one property; /2000: besides to 2000 others of
// the same object, as an application listens to many (shown, no target).
//
// Both figures go to `make bench`'s closing table (BenchSummary.h).

#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "BenchSummary.h"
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

double gGetRatio[2] = {0, 0};  // listens to nothing, to a property
double gFanOutMedianUs = -1, gFanOutP90Us = -1, gFanOutWorstUs = -1, gFanOutEachMedianUs = -1,
       gFanOutManyMedianUs = -1;

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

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

// Keeps this thread (and the processes it starts) on the core it runs on.
struct OneCore {
  cpu_set_t before{};
  bool pinned = false;
  OneCore() {
    if (::sched_getaffinity(0, sizeof before, &before) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    pinned = ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OneCore() {
    if (pinned) ::sched_setaffinity(0, sizeof before, &before);
  }
};

void CustomPropertyGet(benchmark::State& state) {
  OneCore core;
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
  const bool listens = state.range(0) != 0;
  // A property that does not change while the gets run.
  if (listens) transport->startListening(kPlugIn, kNotified);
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
  // Its buffers are made before the fork: the child only reads and writes.
  std::vector<char> echoIn(requestSize), echoOut(replySize, 'x');
  pid_t echo = ::fork();
  if (echo == 0) {
    ::close(pair[0]);
    while (ReadAll(pair[1], echoIn.data(), echoIn.size()) && WriteAll(pair[1], echoOut.data(), echoOut.size())) {
    }
    ::_exit(0);
  }
  ::close(pair[1]);
  std::vector<char> out(requestSize, 'y'), in(replySize);

  // Rounds of kRun operations of one kind at a time; the kinds take
  // turns, so that a machine that gets busier or quieter moves both.
  constexpr int kRun = 200;
  std::vector<double> gets, pings, plains;
  auto round = [&](auto operation) {
    const std::uint64_t t0 = MonotonicNanos();
    for (int i = 0; i < kRun; ++i) operation();
    return static_cast<double>(MonotonicNanos() - t0) / kRun / 1000.0;
  };
  for (auto _ : state) {
    gets.push_back(round([&] {
      size = sizeof value;
      transport->getPropertyData(kPlugIn, kEnvelope, 0, nullptr, &size, &value);
      CFRelease(value);
    }));
    pings.push_back(round([&] {
      WriteAll(pair[0], out.data(), out.size());
      ReadAll(pair[0], in.data(), in.size());
    }));
    plains.push_back(round([&] {
      UInt32 counter = 0;
      size = sizeof counter;
      transport->getPropertyData(kPlugIn, kCounter, 0, nullptr, &size, &counter);
    }));
  }
  ::close(pair[0]);
  ::waitpid(echo, nullptr, 0);
  const double get = Median(gets), ping = Median(pings);
  state.counters["get_us"] = get;
  state.counters["pingpong_us"] = ping;
  state.counters["u32_get_us"] = Median(plains);
  state.counters["ratio"] = ping > 0 ? get / ping : 0;
  state.counters["payload_B"] = static_cast<double>(replySize);
  gGetRatio[listens ? 1 : 0] = ping > 0 ? get / ping : 0;
}
BENCHMARK(CustomPropertyGet)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(25);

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
  const std::string others = std::to_string(state.range(0));
  for (int i = 0; i < kClients; ++i) {
    int in[2], out[2];
    ::pipe2(in, O_CLOEXEC);
    ::pipe2(out, O_CLOEXEC);
    children[i] = ::fork();
    if (children[i] == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(TEST_CLIENT, TEST_CLIENT, server.socketPath.c_str(), "listen", "0x7F000001", "bcnt", others.c_str(),
              nullptr);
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
  UInt32 counter = 0;
  // One change and the time each client heard it (0: it did not).
  auto change = [&](std::uint64_t* heard) {
    ++counter;
    transport->setPropertyData(kPlugIn, kCounter, 0, nullptr, sizeof counter, &counter);
    for (int i = 0; i < kClients; ++i) {
      char line[64];
      heard[i] = std::fgets(line, sizeof line, results[i]) ? std::strtoull(line, nullptr, 10) : 0;
    }
  };
  std::uint64_t heard[kClients];
  change(heard);
  std::this_thread::sleep_for(std::chrono::milliseconds(25));
  std::vector<double> everyListener, each;
  bool allHeard = true;
  for (auto _ : state) {
    change(heard);
    state.PauseTiming();
    std::uint64_t notified = 0;
    UInt32 size = sizeof notified;
    transport->getPropertyData(kPlugIn, kNotified, 0, nullptr, &size, &notified);
    double latest = 0;
    for (auto t : heard) {
      allHeard = allHeard && t != 0;
      const double us = (static_cast<double>(t) - static_cast<double>(notified)) / 1000.0;
      each.push_back(us);
      latest = std::max(latest, us);
    }
    everyListener.push_back(latest);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    state.ResumeTiming();
  }
  for (int i = 0; i < kClients; ++i) {
    ::close(stdins[i]);
    ::waitpid(children[i], nullptr, 0);
    std::fclose(results[i]);
  }
  if (!allHeard) {
    state.SkipWithError("a client did not hear a change");
    return;
  }
  std::sort(everyListener.begin(), everyListener.end());
  if (state.range(0) != 0) {
    if (!everyListener.empty()) gFanOutManyMedianUs = everyListener[everyListener.size() / 2];
    state.counters["median_us"] = gFanOutManyMedianUs;
    state.counters["each_median_us"] = Median(each);
    return;
  }
  if (!everyListener.empty()) {
    gFanOutMedianUs = everyListener[everyListener.size() / 2];
    gFanOutP90Us = everyListener[everyListener.size() * 9 / 10];
    gFanOutWorstUs = everyListener.back();
    gFanOutEachMedianUs = Median(each);
    state.counters["median_us"] = gFanOutMedianUs;
    state.counters["p90_us"] = gFanOutP90Us;
    state.counters["worst_us"] = gFanOutWorstUs;
    state.counters["each_median_us"] = gFanOutEachMedianUs;
  }
}
BENCHMARK(NotificationFanOut)->Arg(0)->Arg(2000)->Unit(benchmark::kMicrosecond)->Iterations(100);

}  // namespace

int main(int argc, char** argv) {
  benchsummary::RunBenchmarks(argc, argv);
  if (gGetRatio[0] > 0)
    benchsummary::Report({"Property get / two-process ping-pong, client listening to nothing", gGetRatio[0], "x",
                          1.2});
  if (gGetRatio[1] > 0)
    benchsummary::Report({"Property get / two-process ping-pong, client listening to a property", gGetRatio[1],
                          "x", 1.3});
  if (gFanOutMedianUs >= 0) {
    benchsummary::Report({"Change fan-out to three client processes, until every listener ran, median",
                          gFanOutMedianUs / 1000.0, " ms", 0.3, true, 3});
    benchsummary::Report({"Change fan-out to three client processes, until every listener ran, 90th percentile",
                          gFanOutP90Us / 1000.0, " ms", 1.0, true, 3});
    benchsummary::Inform("Change fan-out to three client processes, until every listener ran, worst",
                         gFanOutWorstUs / 1000.0, " ms", 3);
    benchsummary::Inform("Change fan-out to three client processes, each listener on its own, median",
                         gFanOutEachMedianUs / 1000.0, " ms", 3);
  }
  if (gFanOutManyMedianUs >= 0)
    benchsummary::Inform(
        "Change fan-out to three client processes listening to 2000 other properties each, until every listener "
        "ran, median",
        gFanOutManyMedianUs / 1000.0, " ms", 3);
  benchmark::Shutdown();
  return 0;
}
