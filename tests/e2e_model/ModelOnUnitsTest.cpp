// The device model of an application against the plug-in bundle,
// loaded by the in-process audio server, with simulated units that arrive
// and leave on the manual clock. The main loop runs on a thread of its own,
// as in an application: the model's notices arrive there.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../support/InProcessServer.h"
#include "../support/ProcessDirectory.h"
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
// notice that the server never sent (one that changes nothing), and a way to
// keep the server from changing the system's object list again before the
// application has read the list a notice announced.
class TappedTransport : public hal::ClientTransport {
 public:
  explicit TappedTransport(std::shared_ptr<hal::InProcessTransport> inner) : inner_(std::move(inner)) {}

  // While set, a notice of the system's owned objects holds the server's
  // notice queue until the main loop has run the listener blocks the notice
  // queued there: the server refreshes its list on that queue, so the model
  // reads the list the notice was about, however late the main loop gets to
  // it.
  void holdListNoticesForTheMainLoop(bool hold) { *hold_ = hold; }
  // Keeps the main loop busy until the server sends its next notice of the
  // system's owned objects (or until releaseMainLoop): what the plug-in
  // queues on the main loop meanwhile runs after the listener blocks of
  // that notice have been queued, so the server has read the list the
  // notice is about before the main loop can change it again.
  void holdMainLoopUntilTheNextListNotice() {
    dispatch_semaphore_t release = dispatch_semaphore_create(0);
    {
      std::lock_guard lock(mainLoop_->mutex);
      mainLoop_->release = release;
    }
    dispatch_async(dispatch_get_main_queue(), [release] {
      dispatch_semaphore_wait(release, DISPATCH_TIME_FOREVER);
      dispatch_release(release);
    });
  }
  // Lets a held main loop go; true when a list notice had let it go.
  bool releaseMainLoop() { return !mainLoop_->letGo(); }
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
    ChangeSink held;
    if (sink) {
      held = [sink, hold = hold_, mainLoop = mainLoop_](AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses) {
        sink(object, count, addresses);
        const bool listChanged =
            object == kAudioObjectSystemObject && std::any_of(addresses, addresses + count, [](const auto& a) {
              return a.mSelector == kAudioObjectPropertyOwnedObjects;
            });
        if (listChanged) mainLoop->letGo();
        if (listChanged && *hold) dispatch_sync(dispatch_get_main_queue(), [] {});
      };
    }
    inner_->setChangeSink(std::move(held));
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
  // The main loop's hold: the semaphore its block waits on, while held.
  struct MainLoopHold {
    std::mutex mutex;
    dispatch_semaphore_t release = nullptr;
    // Lets the main loop go; true when it was held.
    bool letGo() {
      dispatch_semaphore_t held = nullptr;
      {
        std::lock_guard lock(mutex);
        held = std::exchange(release, nullptr);
      }
      if (!held) return false;
      dispatch_semaphore_signal(held);
      return true;
    }
  };

  std::shared_ptr<hal::InProcessTransport> inner_;
  std::mutex mutex_;
  std::shared_ptr<MainLoopHold> mainLoop_ = std::make_shared<MainLoopHold>();
  ChangeSink sink_;
  std::shared_ptr<std::atomic<bool>> hold_ = std::make_shared<std::atomic<bool>>(false);
};

sim::UnitConfig Config(std::uint64_t uid, int position) {
  sim::UnitConfig config;
  config.deviceUID = "UNIT-" + std::to_string(uid);
  config.moduleTypes = {1, 5};  // microphone preamplifiers in front of the first eight inputs
  config.unitUID = uid;
  config.socketID = 1;
  config.chainPosition = position;
  return config;
}

// The first analog input of the unit that offers "Mic", switched to it
// (phantom power exists only there).
std::shared_ptr<AudioInputChannel> MicInput(const std::shared_ptr<AudioDevice>& unit) {
  for (const auto& channel : unit->inputChannels()) {
    if (channel->hardwareType != HardwareChannelType::isAnalog) continue;
    const auto names = channel->inputType()->selections();
    if (!names) continue;
    const auto mic = std::find(names->begin(), names->end(), "Mic");
    if (mic == names->end()) continue;
    channel->inputType()->setSelectedIndex(static_cast<int>(mic - names->begin()));
    return channel;
  }
  return nullptr;
}

class ModelOnUnits : public ::testing::Test {
 protected:
  void SetUp() override {
    stateDir = testsupport::FreshProcessDirectory("e2e-model");
    setenv("MARIVANE_STATE_DIR", stateDir.c_str(), 1);
    const plugin_server::InProcessServer started =
        plugin_server::StartInProcessServer(stateDir.string(), E2E_PLUGIN_BUNDLE_DIR);
    server = started.server;
    ASSERT_TRUE(started.loaded);
    hal::SetClientTransport(nullptr);
    transport = std::make_shared<TappedTransport>(started.transport);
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

TEST_F(ModelOnUnits, AUnitLeavingTheChainRemovesEveryUnitAtOnceAndAddsTheRestAfter) {
  plug(0xA1, 0);
  plug(0xB2, 1);
  run(10000);
  startManager();
  auto calls = recorder->take();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0].added);
  ASSERT_EQ(calls[0].devices.size(), 3u) << "the system device and its two units";
  auto device = systemDevice();
  ASSERT_NE(device, nullptr);
  auto before = unitsOf(device);
  ASSERT_EQ(before.size(), 2u);
  const UInt32 a = before[0]->storedObjectID();
  const UInt32 b = before[1]->storedObjectID();

  // A leaves and stays as an offline placeholder: the list is unchanged,
  // nobody hears.
  units[0]->unplug();
  run(5000);
  EXPECT_TRUE(recorder->take().empty());
  EXPECT_EQ(unitsOf(device), before);

  // Deleting the offline unit makes the list [B]. The plug-in rebuilds the
  // system for it, so the system device leaves the owned objects and comes
  // back: both units go at once in the scan that misses them, and B comes
  // back as a new unit object from the main queue afterwards.
  // The plug-in reports the hidden system only once the rebuild is over, at
  // the moment B's new unit shows it again on the main loop. The main loop
  // waits for the server's notice of the hidden system, so the server reads
  // the list before B's unit can show the system again; the model reads the
  // list when its listener runs there, so the server holds its next list
  // change until then.
  const UInt32 deviceID = device->storedObjectID();
  transport->holdListNoticesForTheMainLoop(true);
  onMain([&] {
    before[0]->deleteOfflineDevice();
    transport->holdMainLoopUntilTheNextListNotice();
  });
  run(5000);
  EXPECT_TRUE(transport->releaseMainLoop()) << "the server never told the model of the hidden system";
  run(100);
  transport->holdListNoticesForTheMainLoop(false);
  calls = recorder->take();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].added);
  EXPECT_EQ(calls[0].devices, (std::vector<UInt32>{a, b, deviceID}));
  EXPECT_TRUE(calls[0].current.empty());
  EXPECT_TRUE(calls[1].added);
  auto fresh = systemDevice();
  ASSERT_NE(fresh, nullptr);
  auto after = unitsOf(fresh);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(calls[1].devices, (std::vector<UInt32>{after[0]->storedObjectID(), fresh->storedObjectID()}));
  EXPECT_NE(after[0], before[1]) << "B' is a new unit object";
  EXPECT_EQ(after[0]->subDeviceIndex(), std::optional<int>(0));
  std::optional<std::string> uid;
  onMain([&] { uid = after[0]->deviceUID()->value(); });
  EXPECT_EQ(uid, std::optional<std::string>("UNIT-178")) << "B' is unit B";
}

TEST_F(ModelOnUnits, UnitsAddressTheSystemDeviceAndProbeTheirChannels) {
  plug(0xA1, 0);
  plug(0xB2, 1);
  run(10000);
  startManager();
  auto device = systemDevice();
  ASSERT_NE(device, nullptr);
  auto list = unitsOf(device);
  ASSERT_EQ(list.size(), 2u);
  onMain([&] {
    for (const auto& unit : list) {
      // A unit's number is the top byte of its object ID; everything it
      // addresses lives on the system device under that number.
      const UInt32 number = unit->storedObjectID() >> 24;
      EXPECT_NE(number, 0u);
      EXPECT_EQ(unit->audioObjectID(), device->storedObjectID());
      auto input3 = unit->audioObjectPropertyAddress(FourCC("AEph"), kAudioObjectPropertyScopeInput, 3);
      EXPECT_EQ(input3.mScope, kAudioObjectPropertyScopeInput);
      EXPECT_EQ(input3.mElement, (number << 24) | 3u);
      EXPECT_EQ(unit->numberOfMixers(), 5);

      // Channel lists as the plug-in answers them: analog inputs from
      // element 1, blank pads up to the analog outputs, the rest, the
      // mixer's master last.
      const auto& outputs = unit->outputChannels();
      const auto& inputs = unit->inputChannels();
      ASSERT_FALSE(outputs.empty());
      ASSERT_GE(inputs.size(), 2u);
      std::size_t analogOutputs = 0;
      for (std::size_t i = 0; i < outputs.size(); ++i) {
        EXPECT_EQ(outputs[i]->element, i + 1);
        if (outputs[i]->hardwareType == HardwareChannelType::isAnalog) ++analogOutputs;
      }
      EXPECT_EQ(inputs.back()->element, 0x2000u);
      EXPECT_EQ(inputs.back()->hardwareType, HardwareChannelType::isMaster);
      std::size_t analogInputs = 0;
      while (analogInputs < inputs.size() && inputs[analogInputs]->hardwareType == HardwareChannelType::isAnalog) {
        EXPECT_EQ(inputs[analogInputs]->element, analogInputs + 1);
        ++analogInputs;
      }
      EXPECT_GT(analogInputs, 0u);
      std::size_t pads = 0;
      while (analogInputs + pads < inputs.size() &&
             inputs[analogInputs + pads]->hardwareType == HardwareChannelType::isBlank) {
        EXPECT_EQ(inputs[analogInputs + pads]->element, 0u);
        ++pads;
      }
      EXPECT_EQ(analogInputs + pads, std::max(analogInputs, analogOutputs));
      // After the pads, the second phase carries on from the element that
      // ended the analog run.
      UInt32 next = static_cast<UInt32>(analogInputs) + 1;
      for (std::size_t i = analogInputs + pads; i + 1 < inputs.size(); ++i) EXPECT_EQ(inputs[i]->element, next++);
    }
    // Both units hand the device's sample-rate wrapper on.
    EXPECT_EQ(list[0]->sampleRate(), list[1]->sampleRate());
    EXPECT_EQ(list[0]->sampleRate(), device->sampleRate());
  });
}

// The device properties of the unit's packets.
constexpr std::uint8_t kInputPhantomPower = 5;
constexpr std::uint8_t kOutputAttenuation = 17;

TEST_F(ModelOnUnits, ChannelWritesReachTheUnitAndComeBackToTheWrappers) {
  sim::SimulatedUnit* first = plug(0xA1, 0);
  run(10000);
  startManager();
  auto device = systemDevice();
  ASSERT_NE(device, nullptr);
  auto list = unitsOf(device);
  ASSERT_EQ(list.size(), 1u);
  std::shared_ptr<AudioInputChannel> input;
  onMain([&] {
    EXPECT_EQ(device->numberOfMixers(), 5);
    input = MicInput(list[0]);
  });
  run(500);
  onMain([&] {
    if (input && !input->phantomPower()->value()) input = nullptr;
  });
  ASSERT_NE(input, nullptr) << "an analog input with phantom power";

  // Phantom power: one packet for that input, and the wrapper's closures run.
  std::atomic<int> closures{0};
  onMain([&] {
    input->phantomPower()->addChangeNotificationForName("test", [&closures] { ++closures; });
  });
  first->clearRecords();
  onMain([&] { input->phantomPower()->setValue(true); });
  run(500);
  std::vector<sim::Packet> phantom;
  for (const sim::Packet& packet : first->receivedPackets())
    if (packet.property() == kInputPhantomPower) phantom.push_back(packet);
  ASSERT_EQ(phantom.size(), 1u);
  EXPECT_EQ(phantom[0].index1(), input->element - 1);
  EXPECT_EQ(phantom[0].data(), std::vector<std::uint8_t>{1});
  EXPECT_GE(closures.load(), 1);
  std::optional<bool> value;
  onMain([&] { value = input->phantomPower()->value(); });
  EXPECT_EQ(value, std::optional<bool>(true));

  // Gain: whole steps, clamped into the range the plug-in gives a
  // microphone input (0 to 85).
  for (const auto& [wanted, raw] : std::vector<std::pair<Float64, Float64>>{{20.7, 20.0}, {90.0, 85.0}}) {
    std::optional<Float64> gain;
    onMain([&, wanted = wanted] { input->gain()->setValue(wanted); });
    run(100);
    onMain([&] { gain = input->gain()->value(); });
    EXPECT_EQ(gain, std::optional<Float64>(raw)) << wanted;
  }

  // Main monitor, in the range the plug-in gives: -12.9 dB is 12 steps of
  // attenuation, too much attenuation clamps to the largest, a position is
  // taken along the range; each write reaches the unit as its raw value.
  Float64 largest = 0, smallest = -1;
  onMain([&] {
    largest = list[0]->mainOut()->maxValue();
    smallest = list[0]->mainOut()->minValue();
  });
  ASSERT_GT(largest, smallest);
  const auto along = static_cast<std::uint8_t>(largest - 0.25 * (largest - smallest));
  struct Case {
    const char* what;
    std::function<void(MonitorControl&)> write;
    std::uint8_t raw;
  };
  const Case cases[] = {
      {"-12.9 dB", [](MonitorControl& m) { m.setValue(-12.9); }, 12},
      {"-200 dB", [](MonitorControl& m) { m.setValue(-200.0); }, static_cast<std::uint8_t>(largest)},
      {"position 0.25", [](MonitorControl& m) { m.setNormalizedValue(0.25); }, along},
  };
  for (const Case& c : cases) {
    first->clearRecords();
    std::optional<Float64> level;
    onMain([&] { c.write(*list[0]->mainOut()); });
    run(500);
    onMain([&] { level = list[0]->mainOut()->value(); });
    EXPECT_EQ(level, std::optional<Float64>(-static_cast<Float64>(c.raw))) << c.what;
    std::vector<std::vector<std::uint8_t>> sent;
    for (const sim::Packet& packet : first->receivedPackets())
      if (packet.property() == kOutputAttenuation) sent.push_back(packet.data());
    EXPECT_EQ(sent, std::vector<std::vector<std::uint8_t>>{{c.raw}}) << c.what;
  }
}

}  // namespace

// Phantom power as a client may write it, in any order with the input's
// type: after every step the unit keeps what the plug-in answers (and a
// write the plug-in refuses reaches the unit not at all).
TEST_F(ModelOnUnits, PhantomPowerTheUnitKeepsIsWhatThePlugInAnswersInEveryOrderOfWrites) {
  sim::SimulatedUnit* unit = plug(0xA1, 0);
  run(10000);
  startManager();
  auto device = systemDevice();
  ASSERT_NE(device, nullptr);
  auto list = unitsOf(device);
  ASSERT_EQ(list.size(), 1u);
  constexpr UInt32 kElement = 2;  // the second analog input, on a microphone preamplifier
  const std::shared_ptr<AudioSubDevice> object = list[0];
  auto write = [&](AudioObjectPropertySelector selector, UInt32 value) {
    OSStatus status = 0;
    onMain([&] { status = object->setValue<UInt32>(value, selector, kElement, kAudioObjectPropertyScopeInput); });
    run(300);
    return status;
  };
  auto plugInPhantom = [&] {
    std::optional<UInt32> value;
    onMain([&] { value = object->getValue<UInt32>(FourCC("AEph"), kElement, kAudioObjectPropertyScopeInput); });
    return value;
  };
  auto unitPhantom = [&]() -> UInt32 {  // a unit that was never told keeps phantom power off
    const auto kept = unit->setting(kInputPhantomPower, kElement - 1);
    return kept && !kept->empty() ? (*kept)[0] : 0;
  };
  constexpr UInt32 kMic = 3, kLine = 0;
  constexpr OSStatus kNope = static_cast<OSStatus>(FourCC("nope"));
  struct Step {
    const char* what;
    UInt32 type;              // the input's type before the write
    UInt32 value;             // phantom power written
    OSStatus status;          // the write's answer
  };
  const Step steps[] = {
      {"on, not a microphone", kLine, 1, kNope},
      {"off, on a microphone", kMic, 0, 0},
      {"on, on a microphone", kMic, 1, 0},
      {"off, not a microphone", kLine, 0, kNope},
      {"on again, on a microphone", kMic, 1, 0},
      {"off, on a microphone", kMic, 0, 0},
      {"on, not a microphone", kLine, 1, kNope},
      {"off, back on a microphone", kMic, 0, 0},
      {"on, back on a microphone", kMic, 1, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_EQ(write(FourCC("AErl"), step.type), 0);
    EXPECT_EQ(write(FourCC("AEph"), step.value), step.status);
    ASSERT_EQ(write(FourCC("AErl"), kMic), 0);
    const std::optional<UInt32> answered = plugInPhantom();
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(*answered, unitPhantom());
  }
}
