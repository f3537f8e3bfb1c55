// Units plugged in and out again and again while clients keep asking: the
// audio server runs as a child process on its test clock with two simulated
// units and the simulated microphone; clients of its socket (child
// processes of marivane-soak-client) set and get the system's rate, the
// default devices, Auto Launch and the units' settings, listen to every
// property, write settings and play and record; the test pulls a random unit
// out and plugs it in again, round after round, in bursts with rests
// between, starting a fresh client every ten rounds. The server's clock
// moves on a thread of its own all along, in small steps during a burst, by
// seconds at once in a rest.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ServerProcess.h"
#include "../support/TestClockServer.h"
#include "hal/SocketTransport.h"

namespace {

using servertest::ServerProcess;

constexpr std::uint64_t kMs = 1'000'000ull;
constexpr std::uint64_t kSecond = 1000 * kMs;

// Two units of one chain, as the server had them.
const std::vector<std::string> kUnits = {"slot1=1,slot2=5", "slot1=3,slot2=0,chain=1"};
// The rounds of the long churn, and the most server time between two
// rounds (a round takes that long on the real clock: the requests of a
// loaded machine and what the server does meanwhile).
constexpr int kRounds = 150;
constexpr std::uint64_t kRoundSpacingMs = 400;

// What a fresh client found: its device list and the units of its devices.
struct Listing {
  int devices = -1;
  int units = -1;
  int offline = -1;
};

// Moves the server's clock on from a thread of its own until stopped: by
// `step` at a time, `pause` of real time apart (none: as fast as the server
// gets quiet). The host time the server last answered is kept.
class ClockThread {
 public:
  explicit ClockThread(const std::string& socket) : transport_(socket) {
    thread_ = std::thread([this] { run(); });
  }
  ~ClockThread() { stop(); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void pace(std::uint64_t step, std::chrono::microseconds pause) {
    std::lock_guard<std::mutex> lock(mutex_);
    step_ = step;
    pause_ = pause;
  }
  std::uint64_t hostTime() const { return hostTime_.load(); }
  // Waits (generous real-time patience) until the server's clock has moved
  // by `nanoseconds` from now.
  bool waitForClock(std::uint64_t nanoseconds) {
    const auto patience = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (hostTime() == 0) {
      if (std::chrono::steady_clock::now() > patience || stopping_ || serverGone_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::uint64_t from = hostTime();
    while (hostTime() < from + nanoseconds) {
      if (std::chrono::steady_clock::now() > patience || stopping_ || serverGone_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  void run() {
    while (!stopping_) {
      std::uint64_t step;
      std::chrono::microseconds pause;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        step = step_;
        pause = pause_;
      }
      std::uint64_t now = 0;
      if (transport_.advanceServerClock(step, 10 * kMs, &now) == 0) {
        hostTime_ = now;
      } else {
        if (!transport_.isConnected()) serverGone_ = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  }

  hal::SocketTransport transport_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> serverGone_{false};
  std::atomic<std::uint64_t> hostTime_{0};
  std::mutex mutex_;
  std::uint64_t step_ = 10 * kMs;
  std::chrono::microseconds pause_{1000};
};

class HotPlugChurn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start(SERVER_EXECUTABLE, E2E_PLUGIN_DIR, kUnits, "hotplug-", {"--microphone"}))
        << logTail();
    transport_ = std::make_unique<hal::SocketTransport>(server_.socket());
    clock_ = std::make_unique<ClockThread>(server_.socket());
  }
  void TearDown() override {
    for (auto& client : clients_) client->kill(SIGTERM);
    clients_.clear();
    if (clock_) clock_->stop();
    transport_.reset();
    server_.stop();
  }

  // The load of the issue: three clients setting and getting, one
  // listening to every property, two writing settings, one playing and
  // recording.
  void startLoad() {
    const std::string socket = server_.socket();
    for (const char* seed : {"11", "12", "13"}) launch({SOAK_CLIENT, "busy", socket, seed});
    launch({SOAK_CLIENT, "listen", socket});
    for (int k = 0; k < 2; ++k)
      launch({SOAK_CLIENT, "props", socket, std::to_string(k), "2", std::to_string(21 + k),
              server_.dir() + "/written" + std::to_string(k)});
    launch({SOAK_CLIENT, "audio", socket});
  }
  void launch(std::vector<std::string> argv) {
    clients_.push_back(std::make_unique<ServerProcess>());
    ASSERT_TRUE(clients_.back()->launch(std::move(argv), {}, false));
  }

  bool serverEnded() { return server_.process().waitForEnd(0); }
  // The end of the server's log, for a failure's message.
  std::string logTail() {
    const std::string log = server_.log();
    return log.size() > 6000 ? "...\n" + log.substr(log.size() - 6000) : log;
  }

  // A fresh client: it connects, reads the device list and the units, and
  // ends. Nothing when it did not end well.
  std::optional<Listing> freshClient() {
    std::string output;
    if (servertest::RunToEnd({SOAK_CLIENT, "devices", server_.socket()}, &output, 120000) != 0) return std::nullopt;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      Listing found;
      long long ms = 0;
      if (std::sscanf(line.c_str(), "devices %lld: %d units %d offline %d", &ms, &found.devices, &found.units,
                      &found.offline) == 4)
        return found;
    }
    return std::nullopt;
  }

  // Pulls a random unit out and plugs it in again, `rounds` times, a random
  // time below `spacingMs` of the server's clock apart (none: back to
  // back), in bursts of `burst` rounds with `rest` of the server's clock
  // after each; a fresh client every ten rounds. False (with the reason in
  // *why) as soon as the server has ended, a plug request failed or a
  // fresh client found no server.
  bool churn(int rounds, std::uint64_t spacingMs, int burst, std::uint64_t rest, std::string* why) {
    std::mt19937 random(74);
    for (int round = 1; round <= rounds; ++round) {
      const std::uint32_t unit = random() % kUnits.size();
      if (transport_->simulatedUnitSetPlugged(unit, false) != 0 || transport_->simulatedUnitSetPlugged(unit, true) != 0) {
        *why = "a plug request failed in round " + std::to_string(round);
        return false;
      }
      // The next round comes a random moment of the units' start-up later.
      if (spacingMs > 0 && !clock_->waitForClock((random() % spacingMs) * kMs)) {
        *why = (serverEnded() ? "the server ended after round " : "the server's clock did not move after round ") +
               std::to_string(round);
        return false;
      }
      if (round % 10 == 0 && !freshClient()) {
        *why = "a fresh client found no server in round " + std::to_string(round);
        return false;
      }
      if (serverEnded()) {
        *why = "the server ended in round " + std::to_string(round);
        return false;
      }
      if (round % burst == 0 && round < rounds) {
        clock_->pace(100 * kMs, std::chrono::microseconds(0));
        const bool rested = clock_->waitForClock(rest);
        burstPace();
        if (!rested) {
          *why = (serverEnded() ? "the server ended in the rest after round "
                                : "the server's clock did not move in the rest after round ") +
                 std::to_string(round);
          return false;
        }
      }
    }
    return true;
  }
  // During a burst the server's clock moves in steps of 10 ms, as fast as
  // the server gets quiet: the units' timed steps (probes, configuration,
  // activation) overlap the rounds.
  void burstPace() { clock_->pace(10 * kMs, std::chrono::microseconds(0)); }

  // Every unit is plugged in: a fresh client lists them all, none offline,
  // within ten seconds of the server's clock. The clock moves a second at a
  // time, a fresh client looking after each.
  ::testing::AssertionResult everyUnitListedWithinTenSeconds() {
    clock_->stop();
    Listing last;
    for (int second = 0; second <= 10; ++second) {
      if (second > 0 && transport_->advanceServerClock(kSecond) != 0)
        return ::testing::AssertionFailure() << "the server's clock did not move";
      const std::optional<Listing> listing = freshClient();
      if (!listing) return ::testing::AssertionFailure() << "a fresh client found no server";
      last = *listing;
      if (last.units == static_cast<int>(kUnits.size()) && last.offline == 0) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "ten seconds after the last round a fresh client lists " << last.units
                                         << " unit(s), " << last.offline << " offline, on " << last.devices
                                         << " device(s)";
  }

  servertest::TestClockServer server_;
  std::unique_ptr<hal::SocketTransport> transport_;
  std::unique_ptr<ClockThread> clock_;
  std::vector<std::unique_ptr<ServerProcess>> clients_;
};

// The churn: bursts of fifty rounds, three seconds' rest between,
// with the units and the clients up first; long enough that a unit's new
// object has overtaken the end of its old one's service many times (the
// old object, still in the plug-in's tables, was deleted under the removal
// on the plug-in's queue).
TEST_F(HotPlugChurn, TheServerOutlastsUnitsPluggedInAndOutUnderLoadAndListsThemAfterwards) {
  startLoad();
  clock_->pace(100 * kMs, std::chrono::microseconds(0));
  ASSERT_TRUE(clock_->waitForClock(10 * kSecond)) << logTail();
  ASSERT_TRUE(freshClient().has_value()) << logTail();
  burstPace();
  std::string why;
  EXPECT_TRUE(churn(kRounds, kRoundSpacingMs, 50, 3 * kSecond, &why)) << why << "\n" << logTail();
  ASSERT_FALSE(serverEnded()) << logTail();
  EXPECT_TRUE(everyUnitListedWithinTenSeconds()) << logTail();
}

// The churn begins two seconds (of the server's clock) after the server
// listens, while the units are still coming up and the clients ask already,
// its rounds back to back: once it ends, both units are listed within ten
// seconds.
TEST_F(HotPlugChurn, UnitsPluggedInAndOutWhileTheyComeUpAreListedOnceTheyStay) {
  startLoad();
  ASSERT_TRUE(clock_->waitForClock(2 * kSecond)) << logTail();
  std::string why;
  EXPECT_TRUE(churn(30, 0, 30, 0, &why)) << why << "\n" << logTail();
  ASSERT_FALSE(serverEnded()) << logTail();
  EXPECT_TRUE(everyUnitListedWithinTenSeconds()) << logTail();
}

// The server stopped (SIGTERM) at a random moment of a churn: units being
// probed, built, activated or removed, a client asking meanwhile, the
// server's clock moving on all along. Every stop ends the server with exit
// status 0 and its last words logged; in a sanitizer build the process's
// reports fail the run besides. Repeatable: the moments come from a seed.
TEST(HotPlugStop, TheServerStopsCleanlyAtAnyMomentOfAChurn) {
  std::mt19937 random(79);
  constexpr int kStops = 6;
  for (int stop = 1; stop <= kStops; ++stop) {
    const int rounds = static_cast<int>(random() % 6);
    const std::uint64_t afterMs = random() % 4000;
    std::ostringstream what;
    what << "stop " << stop << ": " << rounds << " round(s), then " << afterMs << " ms of the server's clock";
    SCOPED_TRACE(what.str());
    servertest::TestClockServer server;
    ASSERT_TRUE(server.start(SERVER_EXECUTABLE, E2E_PLUGIN_DIR, kUnits, "hotplug-stop-", {"--microphone"}))
        << server.log();
    ServerProcess busy;
    ASSERT_TRUE(busy.launch({SOAK_CLIENT, "busy", server.socket(), std::to_string(stop)}, {}, false));
    hal::SocketTransport transport(server.socket());
    ClockThread clock(server.socket());
    // The units come up while the first rounds begin.
    ASSERT_TRUE(clock.waitForClock((random() % 3000) * kMs));
    for (int round = 0; round < rounds; ++round) {
      const std::uint32_t unit = random() % kUnits.size();
      ASSERT_EQ(transport.simulatedUnitSetPlugged(unit, false), 0);
      ASSERT_EQ(transport.simulatedUnitSetPlugged(unit, true), 0);
      ASSERT_TRUE(clock.waitForClock((random() % 400) * kMs));
    }
    ASSERT_TRUE(clock.waitForClock(afterMs * kMs));
    ASSERT_EQ(::kill(server.process().pid(), SIGTERM), 0);
    const bool ended = server.process().waitForEnd(120000);
    const int status = server.process().kill(ended ? 0 : SIGKILL);
    clock.stop();
    busy.kill(SIGTERM);
    const std::string log = server.log();
    const std::string tail = log.size() > 4000 ? "...\n" + log.substr(log.size() - 4000) : log;
    EXPECT_TRUE(ended) << "the server did not end within two minutes of its SIGTERM\n" << tail;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n" << tail;
    EXPECT_NE(log.find("stopped"), std::string::npos) << tail;
    for (const char* report : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error"})
      EXPECT_EQ(log.find(report), std::string::npos) << tail;
  }
}

}  // namespace
