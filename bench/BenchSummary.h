#pragma once
// The figures `make bench` lists in its closing table. A benchmark prints
// each figure it promises with its target and verdict, and, when the
// environment names a summary file (MARIVANE_BENCH_SUMMARY, set by
// scripts/bench), appends it there as one tab-separated line:
// name, value, target, "meets" or "misses".

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace benchsummary {

struct Figure {
  std::string name;
  double value = 0;
  std::string unit;  // printed after the value and the target: "x memcpy", " ms"
  double target = 0;
  bool atMost = true;  // the target is an upper bound (else a lower one)
  int decimals = 2;

  bool meets() const { return atMost ? value <= target : value >= target; }
  std::string format(double v) const {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f%s", decimals, v, unit.c_str());
    return text;
  }
};

inline void Print(const Figure& f) {
  std::printf("%s: %s (target %s %s): %s\n", f.name.c_str(), f.format(f.value).c_str(), f.atMost ? "<=" : ">=",
              f.format(f.target).c_str(), f.meets() ? "meets" : "misses");
  std::fflush(stdout);
}

inline void Append(const Figure& f) {
  const char* path = std::getenv("MARIVANE_BENCH_SUMMARY");
  if (!path || !*path) return;
  if (FILE* file = std::fopen(path, "a")) {
    std::fprintf(file, "%s\t%s\t%s %s\t%s\n", f.name.c_str(), f.format(f.value).c_str(), f.atMost ? "<=" : ">=",
                 f.format(f.target).c_str(), f.meets() ? "meets" : "misses");
    std::fclose(file);
  }
}

// Prints the figure and appends it to the summary file.
inline void Report(const Figure& f) {
  Print(f);
  Append(f);
}

// A figure shown beside the promised ones, with no target of its own (the
// worst case of a distribution whose median and 90th percentile have one).
inline void Inform(const std::string& name, double value, const std::string& unit, int decimals = 2) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f%s", decimals, value, unit.c_str());
  std::printf("%s: %s (no target)\n", name.c_str(), text);
  std::fflush(stdout);
  const char* path = std::getenv("MARIVANE_BENCH_SUMMARY");
  if (!path || !*path) return;
  if (FILE* file = std::fopen(path, "a")) {
    std::fprintf(file, "%s\t%s\t-\tshown\n", name.c_str(), text);
    std::fclose(file);
  }
}

// Console output for a reporter of our own: tabular, in colour only on a
// terminal that shows it.
inline benchmark::ConsoleReporter::OutputOptions ConsoleOptions() {
  const char* term = std::getenv("TERM");
  const bool colour = ::isatty(STDOUT_FILENO) && term && *term && std::strcmp(term, "dumb") != 0;
  return colour ? benchmark::ConsoleReporter::OO_ColorTabular : benchmark::ConsoleReporter::OO_Tabular;
}

// The ratio of the time of `a` to that of `b` from rounds that take turns
// between the two (each round runs each `iterations` times), so both see
// the same machine: the median of the rounds' ratios, with the lowest and
// the highest.
struct Ratio {
  double median = 0, low = 0, high = 0;
};
template <class A, class B>
Ratio InterleavedRatio(A&& a, B&& b, int rounds, int iterations) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < iterations; ++i) a(i);
    auto t1 = Clock::now();
    for (int i = 0; i < iterations; ++i) b(i);
    auto t2 = Clock::now();
    ratios.push_back(std::chrono::duration<double>(t1 - t0).count() / std::chrono::duration<double>(t2 - t1).count());
  }
  std::sort(ratios.begin(), ratios.end());
  return {ratios[ratios.size() / 2], ratios.front(), ratios.back()};
}

// Runs the benchmarks the command line selects, printing to the console
// (colour only on a terminal), then a blank line before the figures.
inline void RunBenchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter reporter(ConsoleOptions());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
}

// The processor time of another process at nanosecond resolution: the
// kernel's run time of each of its threads (/proc/PID/task/TID/schedstat),
// summed over the threads, with their context switches. Clock ticks
// (/proc/PID/stat) would round a quiet process's share up to a tick.
// Call poll() now and then while a measurement runs: a thread that ends
// takes only the time since the last poll along.
class ProcessCpu {
 public:
  struct Thread {
    std::string name;
    std::uint64_t runNanos = 0;  // within the measurement
    std::uint64_t switches = 0;
  };

  // skipThread: a thread of the process left out (the measuring thread,
  // when the process measures itself).
  explicit ProcessCpu(pid_t pid, pid_t skipThread = 0) : pid_(pid), skip_(std::to_string(skipThread)) { read(&last_); }

  // Takes in what every thread ran since the last poll.
  void poll() {
    std::map<std::string, Sample> now;
    read(&now);
    for (const auto& [tid, sample] : now) {
      auto was = last_.find(tid);
      const Sample before = was == last_.end() ? Sample{} : was->second;
      Thread& t = threads_[tid];
      t.name = sample.name;
      t.runNanos += sample.run >= before.run ? sample.run - before.run : 0;
      t.switches += sample.switches >= before.switches ? sample.switches - before.switches : 0;
    }
    for (const auto& [tid, sample] : last_) ended_ += now.count(tid) == 0;
    last_ = std::move(now);
  }

  std::uint64_t runNanos() const {
    std::uint64_t sum = 0;
    for (const auto& [tid, t] : threads_) sum += t.runNanos;
    return sum;
  }
  std::uint64_t switches() const {
    std::uint64_t sum = 0;
    for (const auto& [tid, t] : threads_) sum += t.switches;
    return sum;
  }
  int endedThreads() const { return ended_; }
  // By thread id, the threads that ran during the measurement.
  const std::map<std::string, Thread>& threads() const { return threads_; }

 private:
  struct Sample {
    std::string name;
    std::uint64_t run = 0, switches = 0;
  };
  void read(std::map<std::string, Sample>* out) const {
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return;
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.' || skip_ == entry->d_name) continue;
      const std::string task = tasks + "/" + entry->d_name;
      Sample s;
      std::ifstream sched(task + "/schedstat");
      if (!(sched >> s.run)) continue;
      std::ifstream comm(task + "/comm");
      std::getline(comm, s.name);
      std::ifstream status(task + "/status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
          s.switches += std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
      }
      (*out)[entry->d_name] = s;
    }
    ::closedir(dir);
  }

  pid_t pid_;
  std::string skip_;
  std::map<std::string, Sample> last_;
  std::map<std::string, Thread> threads_;
  int ended_ = 0;
};

// Min, median and max of a few runs' figures.
struct Spread {
  double min = 0, median = 0, max = 0;
};
inline Spread SpreadOf(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2], values.back()};
}

}  // namespace benchsummary
