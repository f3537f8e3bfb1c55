// Costs of handing work to a serial queue, and of moving the manual clock.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "dispatch/dispatch.h"

namespace {

// One dispatch_async onto a serial queue and back to the caller.
void BM_AsyncRoundTrip(benchmark::State& state) {
  dispatch_queue_t queue = dispatch_queue_create("bench.async", nullptr);
  dispatch_semaphore_t done = dispatch_semaphore_create(0);
  for (auto _ : state) {
    dispatch_async(queue, [done] { dispatch_semaphore_signal(done); });
    dispatch_semaphore_wait(done, DISPATCH_TIME_FOREVER);
  }
  dispatch_release(done);
  dispatch_release(queue);
}
BENCHMARK(BM_AsyncRoundTrip);

void BM_SyncRoundTrip(benchmark::State& state) {
  dispatch_queue_t queue = dispatch_queue_create("bench.sync", nullptr);
  int counter = 0;
  for (auto _ : state) dispatch_sync(queue, [&counter] { ++counter; });
  benchmark::DoNotOptimize(counter);
  dispatch_release(queue);
}
BENCHMARK(BM_SyncRoundTrip);

// Many blocks queued at once, then drained.
void BM_AsyncBurst(benchmark::State& state) {
  dispatch_queue_t queue = dispatch_queue_create("bench.burst", nullptr);
  std::atomic<long> counter{0};
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) dispatch_async(queue, [&counter] { counter.fetch_add(1, std::memory_order_relaxed); });
    dispatch_sync(queue, [] {});
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  dispatch_release(queue);
}
BENCHMARK(BM_AsyncBurst);

// One second of manual time in 10 ms steps while a thread sleeps 20 ms at
// a time: what a test pays per simulated second.
void BM_AdvanceOneSecondWithSleeper(benchmark::State& state) {
  dispatch::UseManualClock();
  std::atomic<bool> stop{false};
  std::thread sleeper([&] {
    while (!stop.load()) dispatch::SleepFor(20 * NSEC_PER_MSEC);
  });
  while (dispatch::ClockWaiterCount() == 0) std::this_thread::yield();
  for (auto _ : state) dispatch::AdvanceClock(NSEC_PER_SEC, 10 * NSEC_PER_MSEC);
  stop = true;
  dispatch::AdvanceClock(NSEC_PER_SEC);
  sleeper.join();
}
BENCHMARK(BM_AdvanceOneSecondWithSleeper)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
