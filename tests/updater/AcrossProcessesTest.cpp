// The updater across processes: the audio server as a child process on the
// test clock hosting one simulated unit, and in this process the Core Audio
// update devices manager. An image goes into the unit as the update engine
// sends it, on a thread of its own (its pauses move this process's manual
// clock), while a second connection moves the server's clock: a blocked
// call holds the first connection's socket.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CoreAudioUpdateDevicesManager.h"
#include "ServerAcrossProcesses.h"
#include "UpdaterNames.h"
#include "dispatch/Clock.h"
#include "dispatch/RunLoop.h"
#include "hal/SocketTransport.h"

namespace {

using namespace fwupdater;
using namespace updatertest;

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class UpdaterAcrossProcesses : public ServerAcrossProcesses {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startServer("slot1=1,slot2=5,fpga=1.0.0", "updater-e2e-"));
    dir_ = server_.dir();
    socket_ = server_.socket();
    advance(10'000);  // matching waits two seconds; the unit then starts up
  }

  std::string dir_, socket_;
};

TEST_F(UpdaterAcrossProcesses, TheUnitsVersionsAreReadAndAnFPGAImageGoesInAsTheEngineSendsIt) {
  manager_ = CoreAudioUpdateDevicesManager::create(kUpdaterUnitModelUID);
  ASSERT_TRUE(until([&] { return manager_->devices().size() == 1; })) << server_.log();
  const UpdateDevicePtr unit = manager_->devices()[0];
  ASSERT_TRUE(unit->isOnline());

  unit->updateHardwareVersionsAndTypes();
  const VersionTable vers = unit->vers();
  ASSERT_TRUE(vers.count(I::MainFPGA) && vers.at(I::MainFPGA));
  EXPECT_EQ(*vers.at(I::MainFPGA), (_ZelnarVersionInfo{1, 0, 0}));
  ASSERT_TRUE(vers.count(I::PrimaryModuleType) && vers.at(I::PrimaryModuleType));
  EXPECT_EQ(vers.at(I::PrimaryModuleType)->build, 1);
  ASSERT_TRUE(vers.count(I::SecondaryModuleType) && vers.at(I::SecondaryModuleType));
  EXPECT_EQ(vers.at(I::SecondaryModuleType)->build, 5);
  for (I option : {I::OptionPSoC, I::OptionFPGA, I::OptionHardware, I::OptionCardType})
    EXPECT_EQ(vers.count(option), 0u) << "no option card, no option entries: " << FirmwareIndexName(option);

  // The engine's order: begin, start, in progress, 256-byte packets each
  // with the pause, stop, done, end.
  const Bytes image = ReadFile(SOURCE_DIR "/Sources/bundle/Resources/Kesto2T_FPGA.bin");
  ASSERT_GT(image.size(), 256u);
  std::atomic<bool> done{false};
  std::vector<std::string> faults;
  ZelnarProgressStatus inProgress = eZelnarProgressStatus_Idle, final = eZelnarProgressStatus_Idle;
  // The server's clock moves by the test's steps and by the pauses its
  // own request threads take; what counts is where it stands at the end
  // against where it stood before the engine began.
  std::uint64_t startNanos = 0, endNanos = 0;
  ASSERT_EQ(clock_->advanceServerClock(0, 10 * kMs, &startNanos), 0) << server_.log();
  std::thread engine([&] {
    dispatch::SetSleepsMoveTheClock(true);
    if (!unit->setUpdatesBegin()) faults.push_back("begin");
    if (!unit->sendUpdateStart(I::MainFPGA)) faults.push_back("start");
    inProgress = unit->getFirmwareStatus(I::MainFPGA);
    for (std::size_t at = 0; at < image.size(); at += 256) {
      const Bytes packet(image.begin() + at, image.begin() + std::min(image.size(), at + 256));
      if (!unit->sendUpdatePacket(T::Main, S::FPGA, packet)) faults.push_back("packet");
      dispatch::SleepFor(CORE_AUDIO_WRITE_DATA_SLEEP_INTERVAL_IN_US * 1000ull);
    }
    if (!unit->sendUpdateStop(I::MainFPGA)) faults.push_back("stop");
    for (int i = 0; i < 2000; ++i) {
      final = unit->getFirmwareStatus(I::MainFPGA);
      if (final != eZelnarProgressStatus_InProgress) break;
      dispatch::SleepFor(CORE_AUDIO_WRITE_DATA_SLEEP_INTERVAL_IN_US * 1000ull);
    }
    if (!unit->setUpdatesEnd()) faults.push_back("end");
    done = true;
  });
  for (int i = 0; i < 3000 && !done; ++i)
    ASSERT_EQ(clock_->advanceServerClock(10 * kMs, 10 * kMs, &endNanos), 0) << server_.log();
  engine.join();
  ASSERT_EQ(clock_->advanceServerClock(0, 10 * kMs, &endNanos), 0) << server_.log();
  const std::uint64_t serverTime = (endNanos - startNanos) / kMs;
  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_EQ(inProgress, eZelnarProgressStatus_InProgress);
  EXPECT_EQ(final, eZelnarProgressStatus_Done);
  // 416 bytes are seven 64-byte unit packets, each followed by the plug-in's
  // pause of 100 ms on the server's clock.
  EXPECT_GE(serverTime, 600u);

  // The unit restarts with the new image and reports its version.
  EXPECT_TRUE(until([&] {
    const auto version = unit->getVersionInfoFromHardware(I::MainFPGA);
    return version && *version == _ZelnarVersionInfo{1, 4, 0};
  })) << server_.log();
}

}  // namespace
