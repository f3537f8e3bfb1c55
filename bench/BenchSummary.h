#pragma once
// The figures `make bench` lists in its closing table. A benchmark prints
// each figure it promises with its target and verdict, and, when the
// environment names a summary file (MARIVANE_BENCH_SUMMARY, set by
// scripts/bench), appends it there as one tab-separated line:
// name, value, target, "meets" or "misses".

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

}  // namespace benchsummary
