// The main road across processes: the audio server runs as a child process
// on a private socket and the test clock, with the plug-in bundle and two
// simulated units; this process is an application, with the device model
// over the socket transport and its main loop pumped by the test.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AudioChannel.h"
#include "AudioDevice.h"
#include "CoreAudioDevicesManager.h"
#include "CoreAudioProperty.h"
#include "MonitorControl.h"
#include "ServerProcess.h"
#include "../support/TestClockServer.h"
#include "cf/CoreFoundation.h"
#include "dispatch/RunLoop.h"
#include "dispatch/dispatch.h"
#include "hal/AudioHardware.h"
#include "hal/SocketTransport.h"

namespace {

using servertest::ServerProcess;

constexpr std::uint64_t kSecond = 1'000'000'000ull;
// The device property of the unit's phantom-power packets.
constexpr std::uint8_t kInputPhantomPower = 5;

// Keeps what the devices manager says.
class Watcher : public devicesChangedListener {
 public:
  void devicesAdded(const std::vector<std::shared_ptr<AudioDevice>>& devices,
                    const std::vector<std::shared_ptr<AudioDevice>>& current) override {
    ++added;
    this->current = current;
  }
  void devicesRemoved(const std::vector<std::shared_ptr<AudioDevice>>&,
                      const std::vector<std::shared_ptr<AudioDevice>>& current) override {
    ++removed;
    this->current = current;
  }
  std::optional<std::vector<std::string>> interestModelUIDs() const override {
    return std::nullopt;
  }
  std::shared_ptr<AudioDevice> systemDevice() const {
    for (const auto& device : current)
      if (!device->subDeviceIndex()) return device;
    return nullptr;
  }
  int added = 0;
  int removed = 0;
  std::vector<std::shared_ptr<AudioDevice>> current;
};

class AcrossProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two units of one chain; each keeps its settings in a state file, so
    // they outlive the server.
    ASSERT_TRUE(server_.start(SERVER_EXECUTABLE, E2E_PLUGIN_DIR,
                              {"slot1=1,slot2=5,uid=161,chain=0", "slot1=1,slot2=5,uid=178,chain=1"}, "e2e-server-"))
        << server_.log();
    ::setenv("MARIVANE_EXTENSIONS_DIR", (server_.dir() + "/extensions").c_str(), 1);
    hal::SetClientBundleIdentifier("com.marivane.MarivaneControl");
    transport_ = hal::InstallSocketTransport(server_.socket());
    ASSERT_TRUE(WaitFor([&] { return transport_->isConnected(); })) << server_.log();
    // Matching waits two seconds; the units then start up.
    advance(10);
  }
  void TearDown() override {
    managers_.clear();
    hal::SetClientTransport(nullptr);
    transport_.reset();
    server_.process().kill(SIGKILL);
    server_.stop();
  }

  // Kills the server: the client hears the system device go, without
  // waiting on the dead server.
  void killServer(const Watcher& watcher) {
    const int removedBefore = watcher.removed;
    server_.process().kill(SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return !transport_->isConnected() && watcher.removed > removedBefore; }));
    EXPECT_EQ(watcher.systemDevice(), nullptr);
  }
  // Starts the server again: the client finds the system device again.
  void restartServer(const Watcher& watcher) {
    const int addedBefore = watcher.added;
    ASSERT_TRUE(server_.restart()) << server_.log();
    ASSERT_TRUE(WaitFor([&] { return transport_->isConnected(); })) << server_.log();
    advance(10);
    ASSERT_TRUE(WaitFor([&] { return watcher.added > addedBefore && watcher.systemDevice() != nullptr; }))
        << server_.log();
  }
  // Waits, in steps of the server's clock, for what the server sends this
  // process (see servertest::WaitWithServerClock).
  bool WaitFor(const std::function<bool()>& done) { return servertest::WaitWithServerClock(*transport_, done); }
  // A devices manager of this process's model with a watcher of its lists
  // (both kept for the test); the main loop has run what it read, and the
  // system device is in its list (the server may publish it a moment after
  // its clock has moved past the units' start-up, on a loaded machine).
  std::shared_ptr<Watcher> watch() {
    auto watcher = std::make_shared<Watcher>();
    managers_.push_back(
        CoreAudioDevicesManager::create(std::vector<std::shared_ptr<devicesChangedListener>>{watcher}));
    pump();
    WaitFor([&] {
      pump();
      return watcher->systemDevice() != nullptr;
    });
    return watcher;
  }
  // Moves the server's clock on and lets this process's main loop run what
  // arrived.
  void advance(std::uint64_t seconds) {
    ASSERT_EQ(transport_->advanceServerClock(seconds * kSecond), 0) << server_.log();
    pump();
  }
  void pump() {
    for (int quiet = 0; quiet < 3;) quiet = dispatch::RunMainLoopOnce() > 0 ? 0 : quiet + 1;
  }
  std::uint32_t phantomPackets(std::uint32_t unit, std::uint8_t index) {
    std::uint32_t count = 99;
    EXPECT_EQ(transport_->simulatedUnitPacketCount(unit, kInputPhantomPower, index, 0, &count), 0);
    return count;
  }
  std::vector<std::uint8_t> unitSetting(std::uint32_t unit, std::uint8_t property, std::uint8_t index) {
    std::vector<std::uint8_t> data;
    if (transport_->simulatedUnitSetting(unit, property, index, 0, &data) != 0) return {0xEE};
    return data;
  }
  // The first analog input of the unit at `position` that offers "Mic",
  // switched to it when `select` (phantom power exists only there).
  static std::shared_ptr<AudioInputChannel> micInput(const std::shared_ptr<AudioDevice>& device, std::size_t position,
                                                     bool select) {
    if (!device || device->subDevices.size() <= position) return nullptr;
    for (const auto& channel : device->subDevices[position]->inputChannels()) {
      if (channel->hardwareType != HardwareChannelType::isAnalog) continue;
      const auto names = channel->inputType()->selections();
      if (!names) continue;
      const auto mic = std::find(names->begin(), names->end(), "Mic");
      if (mic == names->end()) continue;
      if (select) channel->inputType()->setSelectedIndex(static_cast<int>(mic - names->begin()));
      return channel;
    }
    return nullptr;
  }

  // The server's notices after a change: its clock moves on a tenth of a
  // second at a time and this process's main loop runs, until `heard`.
  // The number of clock requests this transport made for it, or -1 when
  // it was not heard.
  int deliverNotices(const std::function<bool()>& heard) {
    for (int requests = 1; requests <= 50; ++requests) {
      if (transport_->advanceServerClock(kSecond / 10) != 0) return -1;
      if (dispatch::RunMainLoopUntil(heard, 200)) return requests;
    }
    return -1;
  }

  std::vector<std::shared_ptr<CoreAudioDevicesManager>> managers_;
  servertest::TestClockServer server_;
  std::shared_ptr<hal::SocketTransport> transport_;
};

TEST_F(AcrossProcesses, ClientListsTheUnitsLosesThemWithTheServerAndFindsThemAgain) {
  auto watcher = watch();
  auto device = watcher->systemDevice();
  ASSERT_NE(device, nullptr) << server_.log();
  ASSERT_EQ(device->subDevices.size(), 2u);
  std::vector<std::optional<std::string>> uids;
  for (const auto& unit : device->subDevices) uids.push_back(unit->deviceUID()->value());
  EXPECT_NE(uids[0], uids[1]);
  EXPECT_TRUE(uids[0].has_value());
  // The raw lists agree with the model.
  const AudioObjectPropertyAddress devices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  AudioObjectID ids[4] = {};
  UInt32 size = sizeof ids;
  ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &devices, 0, nullptr, &size, ids), 0);
  ASSERT_EQ(size, sizeof(AudioObjectID));
  EXPECT_EQ(ids[0], device->storedObjectID());

  // The server dies: the client hears the device and its units go, without
  // waiting on the dead server.
  ASSERT_NO_FATAL_FAILURE(killServer(*watcher));
  EXPECT_TRUE(watcher->current.empty());
  UInt32 value = 0;
  size = sizeof value;
  const AudioObjectPropertyAddress units{FourCC("APOw"), kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  EXPECT_EQ(AudioObjectGetPropertyData(device->storedObjectID(), &units, 0, nullptr, &size, &value),
            kAudioHardwareNotRunningError)
      << "a dead server answers nothing";

  // It comes back with the same units in the same order.
  ASSERT_NO_FATAL_FAILURE(restartServer(*watcher));
  auto again = watcher->systemDevice();
  ASSERT_EQ(again->subDevices.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(again->subDevices[i]->deviceUID()->value(), uids[i]);
}

TEST_F(AcrossProcesses, PhantomPowerReachesTheUnitEveryClientAndComesBackFromTheFrontPanel) {
  // Two clients of the model in this process, each with its own wrappers,
  // and one in another process.
  auto watcherA = watch();
  auto watcherB = watch();
  auto deviceA = watcherA->systemDevice();
  auto deviceB = watcherB->systemDevice();
  ASSERT_NE(deviceA, nullptr) << server_.log();
  ASSERT_NE(deviceB, nullptr);
  ASSERT_EQ(deviceA->subDevices.size(), 2u) << "the system device and its two units";
  auto inputA = micInput(deviceA, 1, true);
  auto inputB = micInput(deviceB, 1, false);
  ASSERT_NE(inputA, nullptr) << "a microphone input on the second unit";
  ASSERT_NE(inputB, nullptr);
  advance(1);
  ASSERT_TRUE(inputA->phantomPower()->value().has_value());
  ASSERT_TRUE(WaitFor([&] { return inputB->phantomPower()->value().has_value(); }));
  ASSERT_EQ(inputA->element, inputB->element);
  const auto index = static_cast<std::uint8_t>(inputA->element - 1);
  const bool before = *inputA->phantomPower()->value();

  // A second application process with its own model and wrapper.
  ServerProcess client;
  ASSERT_TRUE(client.start(MODEL_CLIENT, {server_.socket(), "1", std::to_string(inputA->element)})) << client.log();
  EXPECT_NE(client.log().find("listening on phantom power: " + std::to_string(before)), std::string::npos)
      << client.log();

  int closuresA = 0, closuresB = 0;
  inputA->phantomPower()->addChangeNotificationForName("view", [&] { ++closuresA; });
  inputB->phantomPower()->addChangeNotificationForName("view", [&] { ++closuresB; });

  // The client's write: one packet for that channel on that unit only.
  inputA->phantomPower()->setValue(!before);
  advance(1);
  EXPECT_EQ(phantomPackets(1, index), 1u);
  EXPECT_EQ(phantomPackets(0, index), 0u);
  EXPECT_EQ(unitSetting(1, kInputPhantomPower, index), std::vector<std::uint8_t>{static_cast<std::uint8_t>(!before)});
  // Every client re-reads and runs its closures.
  EXPECT_TRUE(WaitFor([&] { return closuresA >= 1 && closuresB >= 1; }));
  EXPECT_EQ(inputB->phantomPower()->value(), std::optional<bool>(!before));
  EXPECT_TRUE(client.waitForLog("phantom power changed: " + std::to_string(!before))) << client.log();

  // The front panel switches it back: the clients hear it, and nothing is
  // sent back to the unit.
  closuresA = closuresB = 0;
  ASSERT_EQ(transport_->simulatedUnitFrontPanelChange(1, kInputPhantomPower, index, 0,
                                                     {static_cast<std::uint8_t>(before)}),
            0);
  advance(1);
  EXPECT_TRUE(WaitFor([&] { return closuresA >= 1 && closuresB >= 1; }));
  EXPECT_EQ(inputA->phantomPower()->value(), std::optional<bool>(before));
  EXPECT_EQ(inputB->phantomPower()->value(), std::optional<bool>(before));
  EXPECT_TRUE(client.waitForLog("phantom power changed: " + std::to_string(before))) << client.log();
  EXPECT_EQ(phantomPackets(1, index), 1u) << "a front-panel change is not sent back";
}

TEST_F(AcrossProcesses, TheDeviceGoesWithTheServerAndComesBackWithItsSettings) {
  auto watcher = watch();
  auto device = watcher->systemDevice();
  ASSERT_NE(device, nullptr) << server_.log();
  ASSERT_EQ(device->subDevices.size(), 2u);
  auto input = micInput(device, 0, true);
  ASSERT_NE(input, nullptr);
  advance(1);
  ASSERT_TRUE(input->phantomPower()->value().has_value());
  const auto index = static_cast<std::uint8_t>(input->element - 1);
  const UInt32 element = input->element;
  const bool wanted = !*input->phantomPower()->value();

  // A listener block of this process on the unit's phantom-power address.
  std::atomic<int> notices{0};
  dispatch_queue_t queue = dispatch_queue_create("e2e.listener", DISPATCH_QUEUE_SERIAL);
  const AudioObjectPropertyAddress address = device->subDevices[0]->audioObjectPropertyAddress(
      FourCC("AEph"), kAudioObjectPropertyScopeInput, element);
  AudioObjectPropertyListenerBlock block = [&](UInt32, const AudioObjectPropertyAddress*) { ++notices; };
  ASSERT_EQ(AudioObjectAddPropertyListenerBlock(device->storedObjectID(), &address, queue, block), 0);

  input->phantomPower()->setValue(wanted);
  advance(1);
  EXPECT_EQ(unitSetting(0, kInputPhantomPower, index), std::vector<std::uint8_t>{static_cast<std::uint8_t>(wanted)});
  EXPECT_TRUE(WaitFor([&] { return notices.load() >= 1; }));
  // A label lives in the plug-in's stored settings, which it writes five
  // seconds after the last change.
  input->topLabel()->setValue(std::string("Kick"));
  advance(1);
  advance(6);
  ASSERT_EQ(input->topLabel()->value(), std::optional<std::string>("Kick"));

  // The server dies: the client hears the device go, at once.
  ASSERT_NO_FATAL_FAILURE(killServer(*watcher));
  CFTypeRef envelope = nullptr;
  UInt32 size = sizeof envelope;
  EXPECT_EQ(AudioObjectGetPropertyData(device->storedObjectID(), &address, 0, nullptr, &size, &envelope),
            kAudioHardwareNotRunningError)
      << "a dead server answers nothing";

  // It comes back: the device returns with the unit's setting as the unit
  // kept it and the plug-in's stored settings recalled.
  ASSERT_NO_FATAL_FAILURE(restartServer(*watcher));
  auto again = watcher->systemDevice();
  ASSERT_EQ(again->subDevices.size(), 2u);
  EXPECT_EQ(unitSetting(0, kInputPhantomPower, index), std::vector<std::uint8_t>{static_cast<std::uint8_t>(wanted)});
  std::shared_ptr<AudioInputChannel> same;
  for (const auto& channel : again->subDevices[0]->inputChannels())
    if (channel->element == element) same = channel;
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(same->phantomPower()->value(), std::optional<bool>(wanted));
  EXPECT_EQ(same->topLabel()->value(), std::optional<std::string>("Kick")) << "recalled from the stored settings";

  AudioObjectRemovePropertyListenerBlock(device->storedObjectID(), &address, queue, block);
  dispatch_sync(queue, [] {});
  dispatch_release(queue);
}

// The nominal sample rate a client sets is the device's again after the
// server restarts: the server keeps it by the device's UID and sets it when
// the device appears.
TEST_F(AcrossProcesses, TheSampleRateASetChoseComesBackWithTheDeviceAfterARestart) {
  auto watcher = watch();
  auto device = watcher->systemDevice();
  ASSERT_NE(device, nullptr) << server_.log();
  const AudioObjectPropertyAddress rateAddress{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                               kAudioObjectPropertyElementMain};
  auto rateOf = [&](AudioObjectID id) {
    Float64 rate = 0;
    UInt32 size = sizeof rate;
    return AudioObjectGetPropertyData(id, &rateAddress, 0, nullptr, &size, &rate) == 0 ? rate : -1.0;
  };
  const Float64 first = rateOf(device->storedObjectID());
  ASSERT_GT(first, 0) << server_.log();
  const Float64 wanted = first == 96000 ? 48000 : 96000;
  ASSERT_EQ(AudioObjectSetPropertyData(device->storedObjectID(), &rateAddress, 0, nullptr, sizeof wanted, &wanted), 0);
  advance(1);
  ASSERT_TRUE(WaitFor([&] { return rateOf(device->storedObjectID()) == wanted; })) << server_.log();

  ASSERT_NO_FATAL_FAILURE(killServer(*watcher));
  ASSERT_NO_FATAL_FAILURE(restartServer(*watcher));
  auto again = watcher->systemDevice();
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(WaitFor([&] { return rateOf(again->storedObjectID()) == wanted; })) << "the rate after the restart: " << rateOf(again->storedObjectID()) << "\n" << server_.log();
}

// Ctrl-C or SIGTERM right after a change: the plug-in stores it at once
// (its write-behind would have waited five seconds), the server leaves its
// clock where it was, and the change is there after a restart.
TEST_F(AcrossProcesses, AStopRightAfterAChangeKeepsItWithoutWaitingForTheStore) {
  auto watcher = watch();
  auto device = watcher->systemDevice();
  ASSERT_NE(device, nullptr) << server_.log();
  const std::optional<UInt32> before = device->autoLaunch()->value();
  ASSERT_TRUE(before.has_value());
  const UInt32 wanted = *before == 0 ? 1 : 0;
  device->autoLaunch()->setValue(wanted);
  pump();
  std::uint64_t now = 0;
  ASSERT_EQ(transport_->advanceServerClock(0, 10'000'000ull, &now), 0);

  const int removedBefore = watcher->removed;
  const int status = server_.process().kill(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << server_.log();
  EXPECT_EQ(server_.log().find("did not answer"), std::string::npos) << server_.log();
  ASSERT_TRUE(WaitFor([&] { return !transport_->isConnected() && watcher->removed > removedBefore; }));
  // The store ran at the server's time of the change: its clock (wall time
  // 1.7e9 s at host time 1 s on the test clock) did not move to let a
  // countdown run out.
  std::string stored;
  for (const auto& entry : std::filesystem::directory_iterator(server_.dir() + "/state")) {
    if (entry.path().extension() != ".plist") continue;
    cf::CFPtr<CFPropertyListRef> plist(cf::CreatePropertyListFromFile(entry.path().string()));
    if (!plist || CFGetTypeID(plist.get()) != CFDictionaryGetTypeID()) continue;
    if (auto time = CFDictionaryGetValue(static_cast<CFDictionaryRef>(plist.get()), CFSTR("Store Time")))
      stored = cf::ToStdString(static_cast<CFStringRef>(time));
  }
  const std::time_t wall = static_cast<std::time_t>(1'700'000'000ull + (now - kSecond) / kSecond);
  std::tm local{};
  localtime_r(&wall, &local);
  char expected[80] = {};
  std::strftime(expected, sizeof expected, "%Y-%m-%d %X", &local);
  EXPECT_EQ(stored, expected);

  ASSERT_NO_FATAL_FAILURE(restartServer(*watcher));
  EXPECT_EQ(watcher->systemDevice()->autoLaunch()->value(), std::optional<UInt32>(wanted));
}

// The object and address a model wrapper stands for, as a client sends them.
struct WrappedProperty {
  AudioObjectID object = 0;
  AudioObjectPropertyAddress address{};
};
WrappedProperty AddressOfWrapper(const std::shared_ptr<SliderPropertyProtocol>& slider) {
  auto wrapper = std::dynamic_pointer_cast<CoreAudioProperty>(slider);
  auto owner = wrapper ? wrapper->owner() : nullptr;
  if (!owner) return {};
  return {owner->audioObjectID(), owner->audioObjectPropertyAddress(wrapper->selector(), wrapper->scope(),
                                                                    wrapper->element())};
}

// A model envelope around a Float64, as another client writes one.
cf::CFPtr<CFDictionaryRef> Float64Envelope(Float64 value) {
  cf::CFPtr<CFDataRef> data(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(&value), sizeof value));
  return cf::CFPtr<CFDictionaryRef>(ModelEnvelope::CreateEnvelope(data.get()));
}

// What the user's gestures cost on the wire: a drag event of a mixer fader
// and a turn of the monitor section's main knob each write the level (the
// wrapper asks whether it is settable, then sets), and on the server's
// notice the wrapper reads it back. Once the transport has heard that the
// property is settable, the question, the set and the read-back together
// are one request to the server.
TEST_F(AcrossProcesses, AFaderDragEventAndAMonitorKnobTurnCostOneRoundTripEach) {
  auto watcher = watch();
  auto device = watcher->systemDevice();
  ASSERT_NE(device, nullptr) << server_.log();
  auto unit = device->subDevices.at(0);
  ASSERT_FALSE(unit->inputChannels().empty());
  auto fader = unit->inputChannels()[0]->faders().at(0);
  ASSERT_FALSE(unit->monitorControls().empty());
  auto monitor = unit->monitorControls()[0];
  ASSERT_TRUE(fader->value().has_value());
  ASSERT_TRUE(monitor->value().has_value());
  // The model keeps its wrappers beyond this test: the closures own what
  // they count.
  auto faderHeardCount = std::make_shared<int>(0), knobHeardCount = std::make_shared<int>(0);
  fader->addChangeNotificationForName("view", [faderHeardCount] { ++*faderHeardCount; });
  monitor->addChangeNotificationForLevel("view", [knobHeardCount] { ++*knobHeardCount; });
  const int& faderHeard = *faderHeardCount;
  const int& knobHeard = *knobHeardCount;

  // One gesture event and the notice that follows it; its round trips,
  // the clock's own request aside.
  auto roundTripsOf = [&](const std::function<void()>& event, const int& heard) -> std::uint64_t {
    const int before = heard;
    const std::uint64_t start = transport_->roundTrips();
    event();
    const int clock = deliverNotices([&] { return heard > before; });
    EXPECT_GT(clock, 0) << server_.log();
    return transport_->roundTrips() - start - static_cast<std::uint64_t>(clock);
  };
  const double positions[] = {0.50, 0.55, 0.60, 0.65};
  const Float64 levels[] = {-20, -21, -22, -23};
  std::vector<std::uint64_t> drag, knob;
  for (double position : positions)
    drag.push_back(roundTripsOf([&] { fader->setNormalizedValue(position); }, faderHeard));
  for (Float64 level : levels) knob.push_back(roundTripsOf([&] { monitor->setValue(level); }, knobHeard));

  // The first event of each asks whether the level is settable.
  EXPECT_LE(drag[0], 2u);
  EXPECT_LE(knob[0], 2u);
  for (std::size_t i = 1; i < drag.size(); ++i) {
    EXPECT_EQ(drag[i], 1u) << "drag event " << i;
    EXPECT_EQ(knob[i], 1u) << "knob turn " << i;
  }
  // And the values went where they should: the level in the unit's 0.1 dB
  // step nearest the fader's position, as the plug-in holds it.
  EXPECT_NEAR(*fader->normalizedValue(), positions[3], 1e-3);
  ASSERT_TRUE(fader->value().has_value());
  EXPECT_DOUBLE_EQ(*fader->value() * 10, std::round(*fader->value() * 10)) << *fader->value();
  EXPECT_EQ(monitor->value(), std::optional<Float64>(levels[3]));
}

// A change another client makes reaches this client's wrappers through the
// server's notice (which carries the value, so reading it back asks the
// server nothing); a set the plug-in refuses leaves the wrapper and a read
// at the device's value, not at what was sent or what came before.
TEST_F(AcrossProcesses, AnotherClientsChangeReachesTheWrappersAndARefusedSetReadsTheDevicesValue) {
  auto watcher = watch();
  auto device = watcher->systemDevice();
  ASSERT_NE(device, nullptr) << server_.log();
  auto input = device->subDevices.at(0)->inputChannels().at(0);
  auto pan = input->pans().at(0);
  auto fader = input->faders().at(0);
  ASSERT_TRUE(pan->value().has_value());
  ASSERT_TRUE(fader->value().has_value());
  const WrappedProperty panAddress = AddressOfWrapper(pan);
  const WrappedProperty faderAddress = AddressOfWrapper(fader);
  ASSERT_NE(panAddress.object, 0u);
  // The model keeps its wrappers beyond this test: the closures own what
  // they count.
  auto panHeardCount = std::make_shared<int>(0), faderHeardCount = std::make_shared<int>(0);
  pan->addChangeNotificationForName("view", [panHeardCount] { ++*panHeardCount; });
  fader->addChangeNotificationForName("view", [faderHeardCount] { ++*faderHeardCount; });
  const int& panHeard = *panHeardCount;
  const int& faderHeard = *faderHeardCount;

  // Another client: a connection of its own.
  hal::SocketTransport other(server_.socket());
  ASSERT_TRUE(WaitFor([&] { return other.isConnected(); }));
  auto write = [&](const WrappedProperty& where, Float64 value) {
    auto envelope = Float64Envelope(value);
    CFDictionaryRef ref = envelope.get();
    return other.setPropertyData(where.object, where.address, 0, nullptr, sizeof ref, &ref);
  };
  const Float64 otherPan = *pan->value() == 10 ? 20 : 10;
  const Float64 otherLevel = *fader->value() == -12 ? -14 : -12;
  for (int round = 0; round < 2; ++round) {
    // Twice: once when this client has read nothing from a notice yet, once
    // when it holds the value of the first.
    const Float64 panValue = otherPan + round, levelValue = otherLevel - round;
    const int panBefore = panHeard, faderBefore = faderHeard;
    ASSERT_EQ(write(panAddress, panValue), 0);
    ASSERT_EQ(write(faderAddress, levelValue), 0);
    const std::uint64_t start = transport_->roundTrips();
    const int clock = deliverNotices([&] { return panHeard > panBefore && faderHeard > faderBefore; });
    ASSERT_GT(clock, 0) << server_.log();
    EXPECT_EQ(pan->value(), std::optional<Float64>(panValue)) << "round " << round;
    EXPECT_EQ(fader->value(), std::optional<Float64>(levelValue)) << "round " << round;
    EXPECT_EQ(transport_->roundTrips() - start, static_cast<std::uint64_t>(clock))
        << "the values came with the notices";
  }

  // This client's pan far outside the range: refused, and nothing changes.
  const Float64 devicePan = *pan->value();
  const int panBefore = panHeard;
  pan->setValue(1000.0);
  EXPECT_EQ(pan->value(), std::optional<Float64>(devicePan));
  auto panOwner = std::dynamic_pointer_cast<CoreAudioProperty>(pan)->owner();
  ASSERT_NE(panOwner, nullptr);
  std::optional<Float64> read =
      panOwner->getValue<Float64>(panAddress.address.mSelector, panAddress.address.mElement, panAddress.address.mScope);
  EXPECT_EQ(read, std::optional<Float64>(devicePan)) << "a read after the refused set";
  // No notice comes for it; the wrapper's own re-read finds the same.
  ASSERT_EQ(transport_->advanceServerClock(kSecond), 0);
  pump();
  EXPECT_EQ(panHeard, panBefore);
  EXPECT_EQ(pan->value(), std::optional<Float64>(devicePan));

  // The other client's next change still arrives after the refusal.
  ASSERT_EQ(write(panAddress, devicePan + 5), 0);
  ASSERT_GT(deliverNotices([&] { return panHeard > panBefore; }), 0) << server_.log();
  EXPECT_EQ(pan->value(), std::optional<Float64>(devicePan + 5));
}

// The Float64 in a model envelope a client reads, or nothing.
std::optional<Float64> ReadFloat64Envelope(hal::SocketTransport& client, const WrappedProperty& where) {
  CFTypeRef reply = nullptr;
  UInt32 size = sizeof reply;
  if (client.getPropertyData(where.object, where.address, 0, nullptr, &size, &reply) != 0 || size != sizeof reply)
    return std::nullopt;
  cf::CFPtr<CFTypeRef> owned(reply);
  if (!reply || CFGetTypeID(reply) != CFDictionaryGetTypeID()) return std::nullopt;
  auto data = static_cast<CFDataRef>(CFDictionaryGetValue(static_cast<CFDictionaryRef>(reply), CFSTR("PropertyData")));
  Float64 value = 0;
  if (!data || CFGetTypeID(data) != CFDataGetTypeID() || CFDataGetLength(data) != sizeof value) return std::nullopt;
  std::memcpy(&value, CFDataGetBytePtr(data), sizeof value);
  return value;
}

// A client keeps what it knows of a value without asking only while it
// hears the value's changes: a property it does not listen to (or no
// longer listens to) may change without a word to it, as a device's own
// status does or a device that goes away, so its gets ask the server.
TEST_F(AcrossProcesses, AValueThisClientDoesNotListenToIsReadFromTheServerAfterItsOwnSet) {
  auto watcher = watch();
  auto device = watcher->systemDevice();
  ASSERT_NE(device, nullptr) << server_.log();
  auto pan = device->subDevices.at(0)->inputChannels().at(0)->pans().at(0);
  ASSERT_TRUE(pan->value().has_value());
  const WrappedProperty where = AddressOfWrapper(pan);
  ASSERT_NE(where.object, 0u);

  // The client under test listens to the system's objects, not to the pan.
  hal::SocketTransport mine(server_.socket());
  ASSERT_TRUE(WaitFor([&] { return mine.isConnected(); }));
  std::atomic<int> panNotices{0};
  mine.setChangeSink([&](AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses) {
    for (UInt32 i = 0; i < count; ++i)
      if (object == where.object && addresses[i].mSelector == where.address.mSelector &&
          addresses[i].mElement == where.address.mElement)
        ++panNotices;
  });
  const AudioObjectPropertyAddress owned{kAudioObjectPropertyOwnedObjects, kAudioObjectPropertyScopeGlobal,
                                         kAudioObjectPropertyElementMain};
  mine.startListening(kAudioObjectSystemObject, owned);
  auto write = [&](hal::SocketTransport& client, Float64 value) {
    auto envelope = Float64Envelope(value);
    CFDictionaryRef ref = envelope.get();
    return client.setPropertyData(where.object, where.address, 0, nullptr, sizeof ref, &ref);
  };
  const Float64 start = *pan->value();
  // Its own set, then another client's, of which it hears nothing.
  ASSERT_EQ(write(mine, start == 10 ? 20 : 10), 0);
  ASSERT_EQ(write(*transport_, start == 30 ? 40 : 30), 0);
  EXPECT_EQ(ReadFloat64Envelope(mine, where), std::optional<Float64>(start == 30 ? 40 : 30))
      << "a value it does not listen to";

  // Listening to the pan: the notice of the other client's change brings
  // the value; once it stops listening, that value stands no more.
  // The notices of the writes so far go out first (the server answers a
  // clock step once it settled), so the next notice this client hears can
  // only be that of the next write, not a late one carrying a value before it.
  ASSERT_EQ(transport_->advanceServerClock(kSecond / 10), 0);
  mine.startListening(where.object, where.address);
  // The start goes without an answer, and the server reads each client's
  // messages in a thread of its own: a call through the same connection
  // returns once the server took the start in, before the other client writes.
  ASSERT_EQ(mine.advanceServerClock(0), 0);
  panNotices = 0;
  ASSERT_EQ(write(*transport_, 15), 0);
  for (int step = 0; step < 50 && panNotices == 0; ++step) {
    ASSERT_EQ(transport_->advanceServerClock(kSecond / 10), 0);
    // The notice reaches the client's reader thread in its own time.
    for (int ms = 0; ms < 200 && panNotices == 0; ++ms) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(panNotices, 0) << server_.log();
  EXPECT_EQ(ReadFloat64Envelope(mine, where), std::optional<Float64>(15));
  mine.stopListening(where.object, where.address);
  ASSERT_EQ(write(*transport_, 25), 0);
  EXPECT_EQ(ReadFloat64Envelope(mine, where), std::optional<Float64>(25)) << "after it stopped listening";
  mine.stopListening(kAudioObjectSystemObject, owned);
}

TEST_F(AcrossProcesses, TheTestClockMakesAUnitReportAFrontPanelChange) {
  // The unit keeps what it reports; the host sent it nothing for it.
  ASSERT_EQ(transport_->simulatedUnitFrontPanelChange(1, kInputPhantomPower, 2, 0, {1}), 0);
  advance(1);
  EXPECT_EQ(unitSetting(1, kInputPhantomPower, 2), std::vector<std::uint8_t>{1});
  EXPECT_EQ(phantomPackets(1, 2), 0u);
  EXPECT_EQ(transport_->simulatedUnitFrontPanelChange(2, kInputPhantomPower, 2, 0, {1}), kAudioHardwareBadObjectError);
  EXPECT_EQ(transport_->simulatedUnitFrontPanelChange(0, kInputPhantomPower, 2, 0, std::vector<std::uint8_t>(108)),
            kAudioHardwareIllegalOperationError);
  std::uint32_t count = 0;
  EXPECT_EQ(transport_->simulatedUnitPacketCount(2, kInputPhantomPower, 0, 0, &count), kAudioHardwareBadObjectError);
}

}  // namespace
