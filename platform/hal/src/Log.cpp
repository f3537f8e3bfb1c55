#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include "Internal.h"

namespace hal {

namespace {

// The sink is called without the lock, so that a sink that blocks (or logs
// itself) holds up no other thread's log line; the lock only hands the
// sink out and counts its callers.
struct SinkState {
  std::mutex mutex;
  std::condition_variable idle;
  std::shared_ptr<const LogSink> sink;
  int calls = 0;  // lines being handed to a sink
};

SinkState& LogSinkState() {
  static auto* state = new SinkState;
  return *state;
}

thread_local int inSink = 0;  // this thread is inside a sink

}  // namespace

void SetLogSink(LogSink sink) {
  SinkState& s = LogSinkState();
  std::unique_lock lock(s.mutex);
  s.sink = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  // The old sink may go with its owner once this returns: its callers
  // finish first (a sink that changes the sink does not wait for itself).
  if (inSink == 0) s.idle.wait(lock, [&] { return s.calls == 0; });
}

void Log(const std::string& line) {
  SinkState& s = LogSinkState();
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lock(s.mutex);
    sink = s.sink;
    if (sink) ++s.calls;
  }
  if (!sink) {
    std::fprintf(stderr, "hal: %s\n", line.c_str());
    return;
  }
  struct Call {
    SinkState& s;
    Call(SinkState& state) : s(state) { ++inSink; }
    ~Call() {
      --inSink;
      std::lock_guard lock(s.mutex);
      if (--s.calls == 0) s.idle.notify_all();
    }
  } call(s);
  (*sink)("hal: " + line);
}

}  // namespace hal
