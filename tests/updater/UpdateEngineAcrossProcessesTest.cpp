// The update engine across processes: marivane-audio-server on its test
// clock as a child process hosting one simulated unit, the engine in this
// process with the updater's shipped bundle, driving the unit through the
// plug-in. The application's side replugs the unit with marivane-simctl.
//
// The two clocks move together: a driver thread moves the server's clock a
// step through a connection of its own (the server answers once it settled)
// and then this process's by the same step. An engine call blocked in the
// server (an acknowledge wait, say) thus still sees the server's time move,
// and each of the engine's waits spans at least as much server time as it
// counts on its own clock.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/ManualClockMainLoop.h"
#include "CoreAudioUpdateDevicesManager.h"
#include "EngineFixtures.h"
#include "MarivaneIO2FirmwareUpdateController.h"
#include "MarivaneIOZeVAThunderboltAudioSubDevice.h"
#include "../support/TestClockServer.h"
#include "Simctl.h"
#include "UpdaterNames.h"
#include "dispatch/Clock.h"
#include "dispatch/dispatch.h"
#include "hal/SocketTransport.h"

namespace {

using namespace fwupdater;
using namespace updatertest;
using V = _ZelnarVersionInfo;
constexpr std::uint64_t kSec = 1000 * kMs;

const auto* const kMainLoop = ::testing::AddGlobalTestEnvironment(new mainloop::ManualClockMainLoop);

// Waits in real time (bounded) for a condition that other threads make true.
bool RealTimeUntil(const std::function<bool()>& done, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; ++waited) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// Waits until the main queue ran every block posted to it before.
void AfterEarlierMainQueueBlocks() {
  dispatch_sync(dispatch_get_main_queue(), [] {});
}

// The unit as the engine sees it, with a record of what went through it.
// Versions are read through the unit; `afterPacket` runs once a data packet
// went (the test pulls the unit out there).
//
// The engine posts its progress to the main queue, and the post reads the
// part's progress when it runs: the bar shows the latest value. The
// engine's sleeps cost no real time here, so its thread can run far ahead
// of the main queue, and posts that run together show one value. Each
// packet and each part's stop therefore go to the unit only once the main
// queue ran what was posted before: every post then shows the progress of
// its own packet, and is counted in the phase it belongs to, however the
// threads get real time.
class Tap : public UpdateDeviceProtocol {
 public:
  explicit Tap(UpdateDevicePtr unit) : unit_(std::move(unit)) {}
  updateTransportType transportType() override { return unit_->transportType(); }
  bool setUpdatesBegin() override { return unit_->setUpdatesBegin(); }
  bool setUpdatesEnd() override { return unit_->setUpdatesEnd(); }
  bool sendUpdateStart(I index) override { return unit_->sendUpdateStart(index); }
  bool sendUpdateStop(I index) override {
    AfterEarlierMainQueueBlocks();
    return unit_->sendUpdateStop(index);
  }
  bool sendUpdatePacket(T type, S subType, const Bytes& data) override {
    AfterEarlierMainQueueBlocks();
    const bool ok = unit_->sendUpdatePacket(type, subType, data);
    {
      std::lock_guard lock(mutex_);
      ++packets_[{type, subType}];
    }
    if (afterPacket) afterPacket(type, subType);
    return ok;
  }
  ZelnarProgressStatus getFirmwareStatus(I index) override { return unit_->getFirmwareStatus(index); }
  std::optional<V> getVersionInfoFromHardware(I index) override { return unit_->getVersionInfoFromHardware(index); }
  bool automaticPowerDownIfCapable() override { return unit_->automaticPowerDownIfCapable(); }
  bool isOnline() override { return unit_->isOnline(); }
  bool deleteDevice() override { return unit_->deleteDevice(); }
  bool setEnablePopup(bool enable) override { return unit_->setEnablePopup(enable); }

  int packets(T type, S subType) const {
    std::lock_guard lock(mutex_);
    auto it = packets_.find({type, subType});
    return it == packets_.end() ? 0 : it->second;
  }
  const UpdateDevicePtr& unit() const { return unit_; }
  std::function<void(T, S)> afterPacket;

 private:
  UpdateDevicePtr unit_;
  mutable std::mutex mutex_;
  std::map<FirmwarePart, int> packets_;
};

// The application's side: records progress by phase and the parts each
// phase sent, and carries out the replug.
class Delegate : public UpdaterAppDelegate {
 public:
  void permitAppNappOrSleep(bool) override {}
  void setUpdatePercentage(float percent) override {
    std::lock_guard lock(mutex);
    progress[phase ? phase() : 0].push_back(percent);
  }
  void endFirmwareUpdate() override { ++ends; }
  void performUserAction(requiredUserAction action) override {
    if (onAction) onAction(action);
  }

  std::function<int()> phase;
  std::function<void(requiredUserAction)> onAction;
  std::mutex mutex;
  std::map<int, std::vector<float>> progress;
  std::atomic<int> ends{0};
};

constexpr char kUnit[] = "psoc=0.0.0,resource=3.1.0,fpga=1.3.0,slot1=1,slot2=3,v7=0.0.0,v9=0.0.0";

class UpdateEngineAcrossProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUpdateSwitchesForTesting(false, false);
    ASSERT_TRUE(server_.start(SERVER_EXECUTABLE, E2E_PLUGIN_DIR, {kUnit}, "engine-e2e-")) << server_.log();
    dir_ = server_.dir();
    socket_ = server_.socket();
    clock_ = std::make_unique<hal::SocketTransport>(socket_);
    ASSERT_TRUE(RealTimeUntil([&] { return clock_->isConnected(); }, 20000)) << server_.log();
    transport_ = hal::InstallSocketTransport(socket_);
    ASSERT_TRUE(RealTimeUntil([&] { return transport_->isConnected(); }, 20000)) << server_.log();
    driver_ = std::thread([this] { drive(); });
    dispatch_sync(dispatch_get_main_queue(), [&] { manager_ = CoreAudioUpdateDevicesManager::create(kUpdaterUnitModelUID); });
    // The manager lists the unit once it read it through the server, which
    // takes real time however fast the driver moves the clock meanwhile: a
    // budget of clock would run out first on a busy machine.
    ASSERT_TRUE(RealTimeUntil([&] { return driverFailed_ || unitCount() == 1; }, 120000)) << server_.log();
    ASSERT_FALSE(driverFailed_) << server_.log();

    const auto bundle = enginetest::OpenBundle(MARIVANE_UPDATER_BUNDLE);
    ASSERT_TRUE(bundle);
    engine_ = MarivaneIO2FirmwareUpdateController::create(bundle.get());
    delegate_ = std::make_shared<Delegate>();
    delegate_->phase = [e = std::weak_ptr(engine_)] {
      auto engine = e.lock();
      return engine ? engine->updatePhaseCount() : 0;
    };
    delegate_->onAction = [this](requiredUserAction action) { replug(action); };
    engine_->setAppDelegate(delegate_);
  }

  void TearDown() override {
    stop_ = true;
    if (driver_.joinable()) driver_.join();
    engine_.reset();
    dispatch_sync(dispatch_get_main_queue(), [&] { manager_.reset(); });
    hal::SetClientTransport(nullptr);
    transport_.reset();
    clock_.reset();
    server_.process().kill(SIGKILL);
    server_.stop();
  }

  // Both clocks, a step at a time, until the test stops them.
  void drive() {
    dispatch::SetSleepsMoveTheClock(true);
    while (!stop_) {
      if (clock_->advanceServerClock(kStep, 10 * kMs) != 0) {
        driverFailed_ = true;
        return;
      }
      dispatch::SleepFor(kStep);
      serverTime_ += kStep;
    }
  }
  // Waits while the driver moves the clocks on by at most `budget`.
  bool clockUntil(const std::function<bool()>& done, std::uint64_t budget) {
    const std::uint64_t end = serverTime_.load() + budget;
    while (!done()) {
      if (serverTime_.load() >= end || driverFailed_) return done();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  std::size_t unitCount() {
    std::size_t count = 0;
    dispatch_sync(dispatch_get_main_queue(), [&] { count = manager_->devices().size(); });
    return count;
  }
  UpdateDevicePtr firstUnit() {
    UpdateDevicePtr unit;
    dispatch_sync(dispatch_get_main_queue(), [&] {
      auto units = manager_->devices();
      if (!units.empty()) unit = units[0];
    });
    return unit;
  }
  // As the wizard does: the unit's versions read, then handed to the engine.
  std::shared_ptr<Tap> handToEngine(UpdateDevicePtr unit) {
    auto tap = std::make_shared<Tap>(std::move(unit));
    tap->updateHardwareVersionsAndTypes();
    {
      std::lock_guard lock(tapsMutex_);
      taps_.push_back(tap);
    }
    if (onNewTap) onNewTap(*tap);
    engine_->setDevice(tap);
    return tap;
  }

  // The user's replug: out, gone from the list, in, back in the list, and
  // the engine told; each wait gives up after 600 s of clock.
  void replug(requiredUserAction action) {
    EXPECT_EQ(action, requiredUserAction::replugThunderbolt);
    {
      std::lock_guard lock(tapsMutex_);
      phaseParts_.push_back(engine_->versionsUpdated());
    }
    // The clock is read before each look at the list: the look itself
    // waits for the main queue while the driver moves the clock on.
    const auto step = [&](const std::function<bool()>& done) {
      const std::uint64_t start = dispatch::HostTimeNanos();
      for (;;) {
        const std::uint64_t waited = dispatch::HostTimeNanos() - start;
        const bool isDone = done();
        if (isDone || waited >= 600 * kSec) {
          lastWait_ = waited;
          return isDone;
        }
        dispatch::SleepFor(250 * kMs);
      }
    };
    EXPECT_EQ(RunSimctl(socket_, {"unplug", "0"}), 0);
    if (!step([&] { return unitCount() == 0; })) return;
    if (neverBack_) {
      step([&] { return unitCount() == 1; });
      return;
    }
    EXPECT_EQ(RunSimctl(socket_, {"plug", "0"}), 0);
    // As the wizard does, the unit is handed over once the plug-in has read
    // its versions again (the main FPGA never reports 0.0.0 here).
    const auto versionsRead = [&] {
      if (unitCount() != 1 || !firstUnit()->isOnline()) return false;
      const auto fpga = versionThroughOtherClient(I::MainFPGA);
      return fpga && !(*fpga == V{0, 0, 0});
    };
    if (!step(versionsRead)) return;
    handToEngine(firstUnit());
  }

  // Starts the update on the main thread and waits for its end (and a
  // little more clock, in which no second end may come).
  void runUpdate(std::uint64_t budget = 8000 * kSec) {
    handToEngine(firstUnit());
    ASSERT_FALSE(engine_->isUpToDate());
    dispatch_sync(dispatch_get_main_queue(), [&] { engine_->startFirmwareUpdate(); });
    ASSERT_TRUE(clockUntil([&] { return delegate_->ends > 0; }, budget)) << server_.log();
    clockUntil([] { return false; }, 5 * kSec);
    EXPECT_EQ(delegate_->ends, 1);
  }

  // A version of the unit read through another client than the engine's.
  std::optional<V> versionThroughOtherClient(I index) {
    auto unit = std::dynamic_pointer_cast<MarivaneIOZeVAThunderboltAudioSubDevice>(firstUnit());
    if (!unit) return std::nullopt;
    const AudioObjectPropertyAddress address = unit->localAddress(
        {kZelnarCustomProperty_VersionInfo, kAudioObjectPropertyScopeGlobal, static_cast<UInt32>(rawValue(index) + 1)});
    const Bytes bytes = readThroughOtherClient(unit->localAudioObjectID(), address);
    if (bytes.size() < 3) return std::nullopt;
    return V{bytes[0], bytes[1], bytes[2]};
  }
  // The plug-in's own check, in the unit's version information.
  std::optional<int> pluginsMatch() {
    auto unit = std::dynamic_pointer_cast<MarivaneIOZeVAThunderboltAudioSubDevice>(firstUnit());
    if (!unit) return std::nullopt;
    const Bytes xml = readThroughOtherClient(
        unit->localAudioObjectID(),
        unit->localAddress({kZelnarCustomProperty_VersionInfo, kAudioObjectPropertyScopeGlobal, 0}));
    cf::CFPtr<CFDataRef> data(CFDataCreate(nullptr, xml.data(), static_cast<CFIndex>(xml.size())));
    cf::CFPtr<CFPropertyListRef> list(CFPropertyListCreateWithData(nullptr, data.get(), 0, nullptr, nullptr));
    if (!list || CFGetTypeID(list.get()) != CFArrayGetTypeID()) return std::nullopt;
    auto top = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(list.get()), 0));
    auto children = static_cast<CFArrayRef>(CFDictionaryGetValue(top, CFSTR("Children")));
    if (!children || CFArrayGetCount(children) < 4) return std::nullopt;
    auto firmware = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(children, 3));
    auto match = static_cast<CFNumberRef>(CFDictionaryGetValue(firmware, CFSTR("firmwareMatchesInstalledSoftwareKesto2T")));
    SInt32 value = -1;
    if (!match || !CFNumberGetValue(match, kCFNumberSInt32Type, &value)) return std::nullopt;
    return value;
  }
  Bytes readThroughOtherClient(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    CFTypeRef reply = nullptr;
    UInt32 size = sizeof reply;
    if (clock_->getPropertyData(object, address, 0, nullptr, &size, &reply) != 0 || size != sizeof reply) return {};
    cf::CFPtr<CFTypeRef> owned(reply);
    if (!reply || CFGetTypeID(reply) != CFDictionaryGetTypeID()) return {};
    auto data = static_cast<CFDataRef>(CFDictionaryGetValue(static_cast<CFDictionaryRef>(reply), CFSTR("PropertyData")));
    if (!data || CFGetTypeID(data) != CFDataGetTypeID()) return {};
    return Bytes(CFDataGetBytePtr(data), CFDataGetBytePtr(data) + CFDataGetLength(data));
  }

  std::vector<std::vector<FirmwarePart>> phaseParts() {
    std::lock_guard lock(tapsMutex_);
    return phaseParts_;
  }
  int packetsOf(T type, S subType) {
    std::lock_guard lock(tapsMutex_);
    int sum = 0;
    for (const auto& tap : taps_) sum += tap->packets(type, subType);
    return sum;
  }

  static constexpr std::uint64_t kStep = 50 * kMs;
  std::string dir_, socket_;
  servertest::TestClockServer server_;
  std::unique_ptr<hal::SocketTransport> clock_;
  std::shared_ptr<hal::SocketTransport> transport_;
  std::thread driver_;
  std::atomic<bool> stop_{false}, driverFailed_{false}, neverBack_{false};
  std::atomic<std::uint64_t> serverTime_{0}, lastWait_{0};
  std::shared_ptr<CoreAudioUpdateDevicesManager> manager_;
  std::shared_ptr<MarivaneIO2FirmwareUpdateController> engine_;
  std::shared_ptr<Delegate> delegate_;
  std::function<void(Tap&)> onNewTap;
  std::mutex tapsMutex_;
  std::vector<std::shared_ptr<Tap>> taps_;
  std::vector<std::vector<FirmwarePart>> phaseParts_;
};

const std::vector<FirmwarePart> kStreamed = {
    {T::Main, S::Resource}, {T::Primary, S::FPGA}, {T::Secondary, S::FPGA}, {T::Main, S::FPGA}};
using enginetest::kCatalogueParts;

TEST_F(UpdateEngineAcrossProcesses, TheMicrocontrollerFirstThenTheStreamedPartsUntilTheUnitMatches) {
  runUpdate();
  EXPECT_EQ(engine_->lastOutcome(), UpdateOutcome::upToDate);
  EXPECT_EQ(engine_->updatePhaseCount(), 2);
  const std::vector<FirmwarePart> psocAlone = {{T::Main, S::PSoC}};
  EXPECT_EQ(phaseParts(), (std::vector<std::vector<FirmwarePart>>{psocAlone, kStreamed}))
      << "a replug after each phase";

  enginetest::ExpectCatalogueVersions(*engine_, [&](I index) { return versionThroughOtherClient(index); });
  EXPECT_EQ(pluginsMatch(), 1);

  std::lock_guard lock(delegate_->mutex);
  for (int phase : {1, 2}) {
    SCOPED_TRACE(phase);
    const auto& values = delegate_->progress[phase];
    ASSERT_GE(values.size(), 2u);
    EXPECT_GT(values.back(), values.front()) << "progress rose: " << ::testing::PrintToString(values);
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << "and never fell: " << ::testing::PrintToString(values);
  }
  EXPECT_NEAR(delegate_->progress[2].back(), 95.0f, 0.01f);
}

TEST_F(UpdateEngineAcrossProcesses, APacketLostOnceSendsThePartAgainInTheNextPhase) {
  ASSERT_EQ(RunSimctl(socket_, {"fail", "0", "packets", "1"}), 0);
  runUpdate();
  EXPECT_EQ(engine_->lastOutcome(), UpdateOutcome::upToDate);
  const auto phases = phaseParts();
  ASSERT_EQ(phases.size(), 3u);
  EXPECT_EQ(phases[1].front(), (FirmwarePart{T::Main, S::Resource})) << "the first streamed part lost its packet";
  EXPECT_EQ(std::count(phases[2].begin(), phases[2].end(), FirmwarePart{T::Main, S::Resource}), 1)
      << "and comes again";
  EXPECT_EQ(pluginsMatch(), 1);
}

TEST_F(UpdateEngineAcrossProcesses, EveryPacketLostUsesThePhaseBudgetAndChangesNoStreamedPart) {
  std::map<I, V> before;
  for (const auto& [part, index] : kCatalogueParts) before[index] = versionThroughOtherClient(index).value_or(V{});
  ASSERT_EQ(RunSimctl(socket_, {"fail", "0", "packets", "-1"}), 0);
  runUpdate(20000 * kSec);
  EXPECT_EQ(engine_->lastOutcome(), UpdateOutcome::phaseBudgetUsed);
  EXPECT_EQ(phaseParts().size(), std::size_t{MarivaneIO2FirmwareUpdateController::kMaximumUpdatePhases})
      << "ten phases, a replug after each";
  EXPECT_EQ(engine_->updatePhaseCount(), MarivaneIO2FirmwareUpdateController::kMaximumUpdatePhases + 1)
      << "the eleventh planning ends the update";
  EXPECT_FALSE(engine_->isUpToDate());
  for (const auto& [part, index] : kCatalogueParts) {
    if (index == I::MainPSoC) continue;  // it goes through the bootloader, not in packets
    SCOPED_TRACE(FirmwareIndexName(index));
    const auto now = versionThroughOtherClient(index);
    ASSERT_TRUE(now);
    EXPECT_TRUE(*now == before[index]);
  }
  EXPECT_EQ(pluginsMatch(), 0);
  ASSERT_EQ(RunSimctl(socket_, {"fail", "0", "packets", "0"}), 0);
}

TEST_F(UpdateEngineAcrossProcesses, AUnitPulledOutDuringTheMainFPGAAndNeverBackEndsTheUpdate) {
  std::atomic<int> packetsAfterUnplug{0};
  std::atomic<bool> pulled{false};
  onNewTap = [&](Tap& tap) {
    tap.afterPacket = [&](T type, S subType) {
      if (pulled) {
        ++packetsAfterUnplug;
      } else if (type == T::Main && subType == S::FPGA) {
        neverBack_ = true;
        pulled = true;
        EXPECT_EQ(RunSimctl(socket_, {"unplug", "0"}), 0);
      }
    };
  };
  runUpdate();
  EXPECT_TRUE(pulled);
  EXPECT_EQ(packetsAfterUnplug, 0);
  EXPECT_GE(lastWait_.load(), 600 * kSec) << "the wait for the unit gave up after 600 s of clock";
  // The driver keeps moving the clock while a look at the list waits for
  // the main queue, so the give-up lands a little past 600 s; well short of
  // the update's budget says the wait gave up rather than ran on.
  EXPECT_LT(lastWait_.load(), 660 * kSec);
  EXPECT_EQ(engine_->lastOutcome(), UpdateOutcome::upToDate) << "a unit that reports no part counts as up to date";
  EXPECT_TRUE(engine_->isUpToDate());
  EXPECT_EQ(packetsOf(T::Main, S::FPGA), 1);
  EXPECT_EQ(phaseParts().size(), 2u);
}

// marivane-simctl's fail command refuses what it cannot carry out.
TEST_F(UpdateEngineAcrossProcesses, SimctlFailRefusesAnUnknownUnitAndABadCount) {
  std::string output;
  EXPECT_EQ(RunSimctl(socket_, {"fail", "7", "packets", "1"}, &output), 1);
  EXPECT_NE(output.find("no simulated unit 7"), std::string::npos) << output;
  for (const char* count : {"-2", "x", "+1", "", "2147483648"}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(RunSimctl(socket_, {"fail", "0", "packets", count}), 1);
  }
  EXPECT_EQ(RunSimctl(socket_, {"fail", "0", "bytes", "1"}), 1);
  EXPECT_EQ(RunSimctl(socket_, {"fail", "0", "packets"}), 1);
  EXPECT_EQ(RunSimctl(socket_, {"fail", "0", "packets", "3"}), 0);
  EXPECT_EQ(RunSimctl(socket_, {"fail", "0", "packets", "0"}), 0);
}

}  // namespace
