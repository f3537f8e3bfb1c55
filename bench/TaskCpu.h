#pragma once
// CPU time of a process at nanosecond resolution, from the scheduler's own
// accounting rather than clock ticks: the process CPU clock (the run time
// of all its threads, ended ones included), and per thread the run time
// and the number of times it was put on a processor
// (/proc/PID/task/TID/schedstat), to see which thread wakes up.

#include <dirent.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>

namespace taskcpu {

// The process's CPU time in seconds (0 when it cannot be read).
inline double ProcessSeconds(pid_t pid) {
  clockid_t clock{};
  if (pid == 0 || pid == ::getpid()) {
    clock = CLOCK_PROCESS_CPUTIME_ID;
  } else if (::clock_getcpuclockid(pid, &clock) != 0) {
    return 0;
  }
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct ThreadUsage {
  std::string name;
  std::uint64_t runNanos = 0;
  std::uint64_t slices = 0;  // times the thread was put on a processor
};

// Every thread of the process, by thread ID.
inline std::map<std::string, ThreadUsage> Threads(pid_t pid) {
  std::map<std::string, ThreadUsage> threads;
  const std::string tasks = "/proc/" + std::to_string(pid == 0 ? ::getpid() : pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return threads;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + entry->d_name;
    ThreadUsage usage;
    std::ifstream sched(task + "/schedstat");
    std::uint64_t waited = 0;
    sched >> usage.runNanos >> waited >> usage.slices;
    std::ifstream comm(task + "/comm");
    std::getline(comm, usage.name);
    threads[entry->d_name] = usage;
  }
  ::closedir(dir);
  return threads;
}

// What each thread used between two readings, printed one line a thread
// (threads that did not run are left out) to see where the time goes.
inline void PrintThreadDelta(const char* title, const std::map<std::string, ThreadUsage>& before,
                             const std::map<std::string, ThreadUsage>& after, double wallSeconds) {
  std::printf("%s, per thread over %.1f s:\n", title, wallSeconds);
  for (const auto& [tid, now] : after) {
    ThreadUsage then;
    if (auto it = before.find(tid); it != before.end()) then = it->second;
    const std::uint64_t run = now.runNanos - then.runNanos;
    const std::uint64_t slices = now.slices - then.slices;
    if (slices == 0) continue;
    std::printf("  %-16s %8.3f ms  %7.1f wake-ups/s\n", now.name.c_str(), static_cast<double>(run) / 1e6,
                static_cast<double>(slices) / wallSeconds);
  }
  std::fflush(stdout);
}

}  // namespace taskcpu
