#include <cstdio>
#include <mutex>

#include "Internal.h"

namespace hal {

namespace {
std::mutex& LogMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
LogSink& Sink() {
  static LogSink* sink = new LogSink;
  return *sink;
}
}  // namespace

void SetLogSink(LogSink sink) {
  std::lock_guard lock(LogMutex());
  Sink() = std::move(sink);
}

void Log(const std::string& line) {
  std::lock_guard lock(LogMutex());
  if (Sink()) {
    Sink()("hal: " + line);
  } else {
    std::fprintf(stderr, "hal: %s\n", line.c_str());
  }
}

}  // namespace hal
