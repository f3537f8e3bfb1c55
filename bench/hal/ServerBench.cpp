// What a client pays for a property get through the in-process server, and
// how long a change notice takes from the plug-in to a listener block.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>

#include "TestPlugInControl.h"
#include "dispatch/dispatch.h"
#include "hal/AudioHardware.h"
#include "hal/AudioServer.h"

namespace {

// Puts a server with the test plug-in behind the client API for the length of one benchmark. The
// transport is installed last, so client calls meet a server whose plug-in load has already been
// attempted.
struct Fixture {
  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "hal-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable string; the resulting
    // path is then copied into stateDir.
    stateDir = ::mkdtemp(pattern.data());
    server = std::make_shared<hal::AudioServer>(hal::AudioServer::Options{stateDir});
    server->loadPlugIn(HAL_TEST_BUNDLE);
    transport = hal::InstallInProcessTransport(server);
    // RTLD_NOLOAD yields a handle only if the library is already in the process, so control comes
    // from the copy that loadPlugIn brought in. Otherwise the handle is null and control stays
    // null, which users must check.
    void* handle = ::dlopen(HAL_TEST_BUNDLE "/Contents/Linux/HalTestPlugIn", RTLD_NOW | RTLD_NOLOAD);
    auto fn = handle ? reinterpret_cast<haltest::Control* (*)()>(::dlsym(handle, "HalTestPlugIn_Control")) : nullptr;
    control = fn ? fn() : nullptr;
  }
  ~Fixture() {
    // Teardown runs from the client inwards: the client lets go of the transport before this
    // object drops its own references, and the state directory goes last.
    hal::SetClientTransport(nullptr);
    transport.reset();
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(stateDir, ec);
  }
  std::string stateDir;
  std::shared_ptr<hal::AudioServer> server;
  std::shared_ptr<hal::InProcessTransport> transport;
  haltest::Control* control = nullptr;
};

void BM_GetPropertyData(benchmark::State& state) {
  Fixture f;
  AudioObjectPropertyAddress a{haltest::kNotifyInsideSet, kAudioObjectPropertyScopeGlobal, 0};
  for (auto _ : state) {
    // The size goes in as the buffer's capacity and comes back as the bytes written, so it is set
    // afresh for each call.
    UInt32 value = 0, size = sizeof value;
    OSStatus s = AudioObjectGetPropertyData(haltest::kDevice, &a, 0, nullptr, &size, &value);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_GetPropertyData);

// From the plug-in's PropertiesChanged to the listener block on its queue.
void BM_ChangeNoticeToListener(benchmark::State& state) {
  Fixture f;
  // Checked before the queue and semaphore exist, so the early return has nothing to release.
  if (!f.control) {
    state.SkipWithError("test plug-in not loaded");
    return;
  }
  dispatch_queue_t queue = dispatch_queue_create("bench.client", DISPATCH_QUEUE_SERIAL);
  dispatch_semaphore_t done = dispatch_semaphore_create(0);
  AudioObjectPropertyAddress a{haltest::kNotifyInsideSet, kAudioObjectPropertyScopeGlobal, 0};
  AudioObjectPropertyListenerBlock block = [done](UInt32, const AudioObjectPropertyAddress*) {
    dispatch_semaphore_signal(done);
  };
  AudioObjectAddPropertyListenerBlock(haltest::kDevice, &a, queue, block);
  auto host = f.control->host;
  for (auto _ : state) {
    // Waiting for the block before sending the next notice keeps one in flight at a time, so an
    // iteration measures a full delivery and not a growing backlog.
    host->PropertiesChanged(host, haltest::kDevice, 1, &a);
    dispatch_semaphore_wait(done, DISPATCH_TIME_FOREVER);
  }
  // Removal names the same address, queue and block as the registration. It comes before the
  // releases because the block signals the semaphore.
  AudioObjectRemovePropertyListenerBlock(haltest::kDevice, &a, queue, block);
  dispatch_release(done);
  dispatch_release(queue);
}
BENCHMARK(BM_ChangeNoticeToListener);

}  // namespace

BENCHMARK_MAIN();
