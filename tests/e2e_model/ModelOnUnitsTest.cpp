// The device model of an application against the plug-in bundle,
// loaded by the in-process audio server, with simulated units that arrive
// and leave on the manual clock. The main loop runs on a thread of its own,
// as in an application: the model's notices arrive there.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AudioChannel.h"
#include "AudioDevice.h"
#include "CoreAudioDevicesManager.h"
#include "InputGainControl.h"
#include "MainLoopThread.h"
#include "MonitorControl.h"
#include "dispatch/Clock.h"
#include "dispatch/dispatch.h"
#include "hal/AudioServer.h"
#include "simulator/SimulatedUnit.h"

namespace {

constexpr std::uint64_t kMs = 1'000'000ull;
const auto* const kMainLoop = ::testing::AddGlobalTestEnvironment(new MainLoopThread);

// What the devices manager told one listener, in order.
class Recorder : public devicesChangedListener {
 public:
  struct Call {
    bool added;
    std::vector<UInt32> devices;
    std::vector<UInt32> current;
  };
  void devicesAdded(const std::vector<std::shared_ptr<AudioDevice>>& devices,
                    const std::vector<std::shared_ptr<AudioDevice>>& current) override {
    record(true, devices, current);
  }
  void devicesRemoved(const std::vector<std::shared_ptr<AudioDevice>>& devices,
                      const std::vector<std::shared_ptr<AudioDevice>>& current) override {
    record(false, devices, current);
  }
  std::optional<std::vector<std::string>> interestModelUIDs() const override { return std::nullopt; }

  std::vector<Call> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }
  // The objects of the last added call (the model's own objects).
  std::vector<std::shared_ptr<AudioDevice>> lastAdded() {
    std::lock_guard lock(mutex_);
    return lastAdded_;
  }

 private:
  void record(bool added, const std::vector<std::shared_ptr<AudioDevice>>& devices,
              const std::vector<std::shared_ptr<AudioDevice>>& current) {
    std::lock_guard lock(mutex_);
    Call call{added, {}, {}};
    for (const auto& d : devices) call.devices.push_back(d->storedObjectID());
    for (const auto& d : current) call.current.push_back(d->storedObjectID());
    calls_.push_back(std::move(call));
    if (added) lastAdded_ = devices;
  }
  std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<std::shared_ptr<AudioDevice>> lastAdded_;
};

// The in-process transport, with a way to hand the client library a change
// notice that the server never sent (one that changes nothing).
class TappedTransport : public hal::ClientTransport {
 public:
  explicit TappedTransport(std::shared_ptr<hal::InProcessTransport> inner) : inner_(std::move(inner)) {}
  Boolean hasProperty(AudioObjectID o, const AudioObjectPropertyAddress& a) override { return inner_->hasProperty(o, a); }
  OSStatus isPropertySettable(AudioObjectID o, const AudioObjectPropertyAddress& a, Boolean* out) override {
    return inner_->isPropertySettable(o, a, out);
  }
  OSStatus getPropertyDataSize(AudioObjectID o, const AudioObjectPropertyAddress& a, UInt32 qs, const void* q,
                               UInt32* out) override {
    return inner_->getPropertyDataSize(o, a, qs, q, out);
  }
  OSStatus getPropertyData(AudioObjectID o, const AudioObjectPropertyAddress& a, UInt32 qs, const void* q,
                           UInt32* io, void* out) override {
    return inner_->getPropertyData(o, a, qs, q, io, out);
  }
  OSStatus setPropertyData(AudioObjectID o, const AudioObjectPropertyAddress& a, UInt32 qs, const void* q,
                           UInt32 size, const void* data) override {
    return inner_->setPropertyData(o, a, qs, q, size, data);
  }
  OSStatus getCurrentTime(AudioObjectID d, AudioTimeStamp* out) override { return inner_->getCurrentTime(d, out); }
  void setChangeSink(ChangeSink sink) override {
    {
      std::lock_guard lock(mutex_);
      sink_ = sink;
    }
    inner_->setChangeSink(std::move(sink));
  }
  void startListening(AudioObjectID o, const AudioObjectPropertyAddress& a) override { inner_->startListening(o, a); }
  void stopListening(AudioObjectID o, const AudioObjectPropertyAddress& a) override { inner_->stopListening(o, a); }

  void announce(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    ChangeSink sink;
    {
      std::lock_guard lock(mutex_);
      sink = sink_;
    }
    if (sink) sink(object, 1, &address);
  }

 private:
  std::shared_ptr<hal::InProcessTransport> inner_;
  std::mutex mutex_;
  ChangeSink sink_;
};

sim::UnitConfig Config(std::uint64_t uid, int position) {
  sim::UnitConfig config;
  config.deviceUID = "UNIT-" + std::to_string(uid);
  config.moduleTypes = {1, 5};
  config.unitUID = uid;
  config.socketID = 1;
  config.chainPosition = position;
  return config;
}

class ModelOnUnits : public ::testing::Test {
 protected:
  void SetUp() override {
    stateDir = std::filesystem::temp_directory_path() / ("e2e-model-" + std::to_string(::getpid()));
    std::filesystem::remove_all(stateDir);
    std::filesystem::create_directories(stateDir);
    setenv("MARIVANE_STATE_DIR", stateDir.c_str(), 1);
    hal::AudioServer::Options options;
    options.stateDirectory = stateDir.string();
    server = std::make_shared<hal::AudioServer>(options);
    ASSERT_TRUE(server->loadPlugIn(E2E_PLUGIN_BUNDLE_DIR));
    hal::SetClientBundleIdentifier("com.marivane.MarivaneControl");
    auto inner = hal::InstallInProcessTransport(server);
    hal::SetClientTransport(nullptr);
    transport = std::make_shared<TappedTransport>(inner);
    hal::SetClientTransport(transport);
  }
  void TearDown() override {
    // The model's objects go on the main loop, where they were made.
    onMain([&] { manager.reset(); });
    run(100);
    hal::SetClientTransport(nullptr);
    units.clear();
    run(3000);
    server.reset();
    std::filesystem::remove_all(stateDir);
  }
  void run(std::uint64_t ms) { dispatch::AdvanceClock(ms * kMs, 10 * kMs); }

  // Runs `work` on the main loop, where an application uses the model.
  void onMain(std::function<void()> work) {
    dispatch_sync(dispatch_get_main_queue(), [&] { work(); });
  }

  sim::SimulatedUnit* plug(std::uint64_t uid, int position) {
    units.push_back(std::make_unique<sim::SimulatedUnit>(Config(uid, position)));
    units.back()->plug();
    return units.back().get();
  }
  void startManager() {
    onMain([&] {
      manager = CoreAudioDevicesManager::create(std::vector<std::shared_ptr<devicesChangedListener>>{recorder});
    });
    run(100);
  }
  // The system device of the model and its units, read on the main loop.
  std::shared_ptr<AudioDevice> systemDevice() {
    std::shared_ptr<AudioDevice> found;
    onMain([&] {
      for (const auto& [id, device] : manager->devices())
        if (!device->subDeviceIndex()) found = device;
    });
    return found;
  }
  std::vector<std::shared_ptr<AudioSubDevice>> unitsOf(const std::shared_ptr<AudioDevice>& device) {
    std::vector<std::shared_ptr<AudioSubDevice>> list;
    onMain([&] { list = device->subDevices; });
    return list;
  }

  std::filesystem::path stateDir;
  std::shared_ptr<hal::AudioServer> server;
  std::shared_ptr<TappedTransport> transport;
  std::vector<std::unique_ptr<sim::SimulatedUnit>> units;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<CoreAudioDevicesManager> manager;
};

TEST_F(ModelOnUnits, StartUpWithoutAnInterfaceGivesOneEmptyAddedAndAQuietNoticeCallsNobody) {
  startManager();
  auto calls = recorder->take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].added);
  EXPECT_TRUE(calls[0].devices.empty());
  EXPECT_TRUE(calls[0].current.empty());

  // The system's owned objects announced with nothing changed: nobody hears.
  const AudioObjectPropertyAddress owned{kAudioObjectPropertyOwnedObjects, kAudioObjectPropertyScopeGlobal,
                                         kAudioObjectPropertyElementMain};
  transport->announce(kAudioObjectSystemObject, owned);
  run(100);
  EXPECT_TRUE(recorder->take().empty());
}

}  // namespace
