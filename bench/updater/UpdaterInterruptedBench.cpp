// InterruptedUpdateCalls: how long the calls of marivane-firmware-updater
// and marivane-helper to the audio server take while an update is cut
// short, on the real clock. The server hosts one unit whose firmware is
// older than the catalogue's; the helper offers the update and starts the
// updater (offscreen, through a wrapper that opens its test port); Update
// is pressed and the unit pulled out at one of three moments:
//   0  early, while the first phase is still starting (1.5 s after Update);
//   1  in the first phase, once its progress moved;
//   2  after a resume: pulled early, plugged back, and pulled again once
//      the resumed update's progress moved.
// Plugged back 3 s after its last pull, the unit is watched for 8 s more.
// Both programs log every call (MARIVANE_CALL_LOG); a call counts as held
// after a pull by the time from the pull to its answer.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSummary.h"
#include "ServerProcess.h"
#include "updater/UpdaterPort.h"

namespace {

// Plays each situation several times with fresh processes and turns the programs' call logs into
// figures on how long calls were held. RunOnce sets up the server, helper and updater, drives them
// over their test ports and fills a Run with the logged calls and the times of each pull and plug.
// InterruptedUpdateCalls sets the calls against those times, prints the details and stores an
// Outcome per situation. main reports the stored outcomes after the benchmarks end. Times are
// compared as microseconds, so the log and NowMicros must share one clock.
constexpr int kRuns = 3;
constexpr char kUnit[] = "psoc=2.1.4,resource=3.1.0,fpga=1.3.0,slot1=1,slot2=3,v7=0.0.0,v9=0.0.0";
// Indexed by the benchmark's argument, so the order must match the situations RunOnce tells apart
// and the DenseRange at the registration.
const char* const kSituations[] = {"pulled early in the first phase", "pulled during the first phase",
                                   "pulled after a resume"};

std::uint64_t NowMicros() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  // Whole microseconds: 12 s and 345,678,900 ns become 12,345,678.
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(t.tv_nsec) / 1000u;
}

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The helper's test port: a request line, then answer lines up to "ok" or
// an "error" line.
class HelperPort {
 public:
  explicit HelperPort(const std::string& path) : port_(path, 600) {}
  bool connected() const { return port_.connected(); }
  // Success returns the lines before "ok", which may be none; failure returns a single line
  // starting with "error". For a request that has nothing to list, an empty result therefore means
  // it was accepted.
  std::vector<std::string> ask(const std::string& request) {
    std::vector<std::string> lines;
    if (!port_.send(request)) return {"error"};
    while (auto line = port_.answer(30'000)) {
      if (*line == "ok") return lines;
      if (line->rfind("error", 0) == 0) return {*line};
      lines.push_back(*line);
    }
    return {"error"};
  }

 private:
  updatertest::UpdaterPort port_;
};

int Simctl(const std::string& socket, const std::vector<std::string>& args) {
  std::vector<std::string> argv{SIMCTL_EXECUTABLE, "--socket", socket};
  argv.insert(argv.end(), args.begin(), args.end());
  return servertest::RunToEnd(argv, nullptr);
}

// start and micros are both microseconds, so start + micros is the moment of the answer.
struct Call {
  int pid = 0;
  bool mainThread = false;
  std::string selector;
  std::uint64_t start = 0, micros = 0;
};

// The fields are separated by white space in the order read below; tid, type and status are read
// only to get past them. A line that lacks a field or has a malformed number is dropped, and a
// file that can't be opened gives an empty list.
std::vector<Call> ReadCalls(const std::string& path) {
  std::vector<Call> calls;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Call c;
    long tid = 0;
    unsigned type = 0;
    int status = 0;
    std::string thread;
    if (fields >> c.pid >> tid >> thread >> type >> c.selector >> status >> c.start >> c.micros) {
      c.mainThread = thread == "main";
      calls.push_back(c);
    }
  }
  return calls;
}

// pulls[i] and plugs[i] belong together, and after a successful RunOnce both have the same length.
// from and to bound the time whose calls are counted.
struct Run {
  std::vector<Call> calls;
  std::vector<std::uint64_t> pulls, plugs;
  std::uint64_t from = 0, to = 0;
  int updaterPid = 0;
  std::vector<double> toStoppedMs;
};

// One run of a situation; an error's text, or nothing.
std::optional<std::string> RunOnce(int situation, Run* run) {
  const std::string dir = servertest::MakeTempDir("updater-interrupted-bench-");
  for (const char* sub : {"/config", "/home", "/state", "/units", "/bin", "/helper", "/helper/runtime",
                          "/helper/config", "/hid"})
    std::filesystem::create_directories(dir + sub);
  ::chmod((dir + "/helper/runtime").c_str(), 0700);
  // Declared ahead of the server and helper objects, so it is destroyed after them and the
  // directory outlives both on every return path. The error_code matters here, as an exception
  // leaving a destructor would end the process.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};
  const std::string socket = dir + "/server.sock";
  const std::string calls = dir + "/calls.log";
  servertest::ServerProcess server;
  if (!server.start(SERVER_EXECUTABLE, {"--socket", socket, "--plugins", PLUGIN_DIR, "--state-dir", dir + "/state",
                                        "--unit", std::string(kUnit) + ",state=" + dir + "/units"}))
    return "the server did not start";
  // The helper starts the updater by the name beside its own.
  std::filesystem::create_symlink(HELPER_EXECUTABLE, dir + "/bin/marivane-helper");
  const std::string port = dir + "/updater.port";
  const std::string wrapper = dir + "/bin/marivane-firmware-updater";
  // exec keeps the shell's process ID, so the number written by echo $$ is the updater's own. It
  // later picks the updater's calls out of the shared log and serves to kill it. The temporary
  // stream closes at the end of the statement, so the script is complete before anything can run
  // it.
  std::ofstream(wrapper) << "#!/bin/sh\nMARIVANE_MAIN_BUNDLE='" << UPDATER_BUNDLE
                         << "'\nexport MARIVANE_MAIN_BUNDLE\necho $$ > '" << dir << "/updater.pid'\nexec '"
                         << UPDATER_EXECUTABLE << "' --test-port '" << port << "' \"$@\" 2>>'" << dir
                         << "/updater.log'\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  servertest::ServerProcess helper;
  if (!helper.launch({dir + "/bin/marivane-helper", "--test-port", dir + "/helper.port", "--test-launch"},
                     {"QT_QPA_PLATFORM=offscreen", "MARIVANE_MAIN_BUNDLE=" HELPER_BUNDLE,
                      "MARIVANE_AUDIO_SERVER_SOCKET=" + socket, "MARIVANE_HID_BUS_DIR=" + dir + "/hid",
                      "MARIVANE_CALL_LOG=" + calls, "XDG_RUNTIME_DIR=" + dir + "/helper/runtime",
                      "XDG_CONFIG_HOME=" + dir + "/helper/config", "HOME=" + dir + "/home",
                      "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir + "/no-bus"},
                     false))
    return "the helper did not start";
  HelperPort helperPort(dir + "/helper.port");
  if (!helperPort.connected()) return "the helper's port did not open";
  bool offered = false;
  // Up to 600 tries with 100 ms between them, about a minute plus the time of the answers.
  for (int i = 0; i < 600 && !offered; ++i) {
    for (const auto& line : helperPort.ask("windows"))
      offered = offered || line.rfind("Firmware Mismatch\tvisible", 0) == 0;
    if (!offered) Pause(100);
  }
  if (!offered) return "the helper offered no update";
  if (!helperPort.ask("press\tFirmware Mismatch\tUpdate").empty()) return "the helper's Update was not pressed";
  updatertest::UpdaterPort updater(port, 600);
  if (!updater.connected()) return "the updater's port did not open";
  // Keeps the page's name alone by cutting at the first space; without a space the whole answer
  // stays.
  auto page = [&] {
    const std::string answer = updater.ask("page");
    return answer.substr(0, answer.find(' '));
  };
  // The 10 is the length of the text searched for, up to and including its opening quote:
  // progress="12.5%" gives 12.5%. An answer without the field gives an empty string.
  auto progress = [&] {
    const std::string texts = updater.ask("texts");
    const auto at = texts.find("progress=\"");
    return at == std::string::npos ? std::string() : texts.substr(at + 10, texts.find('"', at + 10) - at - 10);
  };
  // Polls 20 times a second and checks once more after the last pause, so a change during that
  // pause still counts. The time done() itself takes comes on top of the limit.
  auto until = [&](const std::function<bool()>& done, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (done()) return true;
      Pause(50);
    }
    return done();
  };
  if (!until([&] { return page() == "ConnectThunderboltView"; }, 60) || updater.ask("press OK") != "ok" ||
      !until([&] { return page() == "MainUpdaterView"; }, 60))
    return "the updater did not reach its main page";
  // Read only now, because the wrapper has surely written the file once the updater answers on its
  // port.
  std::ifstream(dir + "/updater.pid") >> run->updaterPid;
  // Pulls the unit out and waits for the page to say so; then plugs it
  // back in after three seconds away and waits for the progress again.
  auto pull = [&]() -> std::optional<std::string> {
    // Taken before the command runs, so a call that the unplugging itself holds up is measured
    // from the start of the pull. It is recorded only if the command succeeds.
    const std::uint64_t at = NowMicros();
    if (Simctl(socket, {"unplug", "0"}) != 0) return "the unit could not be pulled";
    run->pulls.push_back(at);
    if (!until([&] { return page() == "UpdateStoppedView"; }, 30)) return "the stop was not told";
    run->toStoppedMs.push_back(static_cast<double>(NowMicros() - at) / 1000.0);
    Pause(3000);
    // Stamped before the plug command, so the time away ends when the plugging is asked for, not
    // when the unit is ready again.
    run->plugs.push_back(NowMicros());
    if (Simctl(socket, {"plug", "0"}) != 0) return "the unit could not be plugged in";
    if (!until([&] { return page() == "MainUpdaterView"; }, 60)) return "the progress did not show again";
    return std::nullopt;
  };
  run->from = NowMicros();
  if (updater.ask("press Update") != "ok") return "Update was not pressed";
  // Situations 0 and 2 share the early pull after 1.5 s; only situation 1 waits for progress other
  // than 0.0% first.
  if (situation == 1) {
    if (!until([&] { const auto p = progress(); return !p.empty() && p != "0.0%"; }, 120))
      return "the progress never moved";
  } else {
    Pause(1500);
  }
  if (auto error = pull()) return error;
  if (situation == 2) {
    // pull() has returned with the main page showing, so this is the progress the resumed update
    // starts from. The page is tested again in each poll, so that text from another page isn't
    // taken for movement.
    const std::string resumedAt = progress();
    if (!until([&] { return page() == "MainUpdaterView" && progress() != resumedAt; }, 180))
      return "the resumed update's progress never moved";
    if (auto error = pull()) return error;
  }
  Pause(8000);
  // Taken before the programs are killed, so calls that start during the shutdown fall outside the
  // window.
  run->to = NowMicros();
  // The test for zero matters: kill with process ID 0 would signal this benchmark's whole process
  // group.
  if (const auto pid = run->updaterPid) ::kill(pid, SIGKILL);
  helper.kill(SIGKILL);
  server.kill(SIGKILL);
  // Must happen before the return, when the cleanup deletes the directory with the log in it.
  run->calls = ReadCalls(calls);
  return std::nullopt;
}

// Takes microseconds and writes milliseconds with one decimal: 1234 becomes "1.2".
std::string Ms(double micros) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", micros / 1000.0);
  return text;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count averages the middle two:
// 1, 3, 5, 9 gives 4. An empty list gives 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Outcome {
  std::size_t calls = 0, overASecond = 0, heldAfterAPull = 0;
  double windowLongestMs = 0;
};
// Ordered by situation, so main reports in that order; a situation that was skipped has no entry.
std::map<int, Outcome> gOutcomes;

void InterruptedUpdateCalls(benchmark::State& state) {
  const int situation = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<double> durations, stopped;
    Outcome outcome;
    // "program thread selector" -> how many, the longest (ms).
    std::map<std::string, std::pair<int, double>> presentOver;
    double longestAfterPull = 0;
    for (int r = 0; r < kRuns; ++r) {
      Run run;
      if (auto error = RunOnce(situation, &run)) {
        state.SkipWithError(error->c_str());
        return;
      }
      stopped.insert(stopped.end(), run.toStoppedMs.begin(), run.toStoppedMs.end());
      for (const Call& c : run.calls) {
        const std::uint64_t end = c.start + c.micros;
        // A call that overlaps the window only in part is kept, and counts with its full duration.
        if (end < run.from || c.start > run.to) continue;
        durations.push_back(static_cast<double>(c.micros));
        // The log is shared, so a call with another process ID is put down to the helper.
        const bool updater = c.pid == run.updaterPid;
        if (updater && c.mainThread)
          outcome.windowLongestMs = std::max(outcome.windowLongestMs, static_cast<double>(c.micros) / 1000.0);
        // The longest the call went on after a pull while the unit was away.
        std::uint64_t afterPull = 0;
        // Takes the overlap of the call with each time away and keeps the longest, not the sum.
        // With a pull at 10 s and the plug at 13.5 s, a call from 9 s to 12 s scores 2 s. The
        // condition also keeps the unsigned subtraction from wrapping below zero.
        for (std::size_t i = 0; i < run.pulls.size(); ++i) {
          const std::uint64_t pulled = run.pulls[i], plugged = run.plugs[i];
          if (c.start < plugged && end > pulled) afterPull = std::max(afterPull, std::min(end, plugged) -
                                                                                      std::max(c.start, pulled));
        }
        longestAfterPull = std::max(longestAfterPull, static_cast<double>(afterPull));
        if (afterPull > 1'000'000) ++outcome.heldAfterAPull;
        if (c.micros > 1'000'000) {
          ++outcome.overASecond;
          // Singles out long calls that the unit's absence doesn't account for: one of 3 s with
          // just 0.4 s of it after a pull is listed here.
          if (afterPull <= 1'000'000) {
            // A new key starts at zero for both values, and the references change the map's own
            // entry.
            auto& [count, longest] = presentOver[std::string(updater ? "updater " : "helper ") +
                                                 (c.mainThread ? "main thread " : "other thread ") + c.selector];
            ++count;
            longest = std::max(longest, static_cast<double>(c.micros) / 1000.0);
          }
        }
      }
    }
    outcome.calls = durations.size();
    // The smallest and largest values below are read from the ends, so the sort has to come first.
    std::sort(durations.begin(), durations.end());
    std::printf("%s, %d runs: %zu calls, min/median/max %s/%s/%s ms; over 1 s: %zu (held over 1 s after a pull: %zu;"
                " longest after a pull %s ms); the window thread's longest %.1f ms; pull to stopped page "
                "min/median/max %.0f/%.0f/%.0f ms\n",
                kSituations[situation], kRuns, durations.size(), Ms(durations.empty() ? 0 : durations.front()).c_str(),
                Ms(Median(durations)).c_str(), Ms(durations.empty() ? 0 : durations.back()).c_str(),
                outcome.overASecond, outcome.heldAfterAPull, Ms(longestAfterPull).c_str(), outcome.windowLongestMs,
                stopped.empty() ? 0 : *std::min_element(stopped.begin(), stopped.end()), Median(stopped),
                stopped.empty() ? 0 : *std::max_element(stopped.begin(), stopped.end()));
    for (const auto& [what, seen] : presentOver)
      std::printf("  over 1 s with the unit there: %s x%d, the longest %.0f ms\n", what.c_str(), seen.first,
                  seen.second);
    std::fflush(stdout);
    state.counters["calls"] = static_cast<double>(outcome.calls);
    state.counters["median_ms"] = Median(durations) / 1000.0;
    state.counters["max_ms"] = durations.empty() ? 0 : durations.back() / 1000.0;
    state.counters["over_1s"] = static_cast<double>(outcome.overASecond);
    state.counters["held_after_pull"] = static_cast<double>(outcome.heldAfterAPull);
    // Reached only when all runs of the situation succeeded, so no partial outcome is reported.
    gOutcomes[situation] = outcome;
  }
}
// One iteration per situation, as each already holds kRuns complete runs.
BENCHMARK(InterruptedUpdateCalls)->DenseRange(0, 2)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchsummary::RunBenchmarks(argc, argv);
  for (const auto& [situation, outcome] : gOutcomes) {
    const std::string name = std::string("interrupted update, ") + kSituations[situation];
    benchsummary::Report({name + ": calls held over 1 s after the pull", static_cast<double>(outcome.heldAfterAPull),
                          "", 0, true, 0});
    benchsummary::Report({name + ": the updater window thread's longest call", outcome.windowLongestMs, " ms", 1000});
    benchsummary::Inform(name + ": calls over 1 s in all", static_cast<double>(outcome.overASecond), "", 0);
  }
  benchmark::Shutdown();
  return 0;
}
