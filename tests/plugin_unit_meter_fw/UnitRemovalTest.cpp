// A unit that goes while the main loop hands it a packet from its unit:
// the deletion waits until the packet has been taken, the unit stays whole
// (active, its mixers and channels there) for the rest of the packet, and
// nothing reaches the unit afterwards.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ZelnarTBTCommand.h"

#include "UnitFixture.h"

using namespace unittest;

namespace {

// Holds the main loop inside the unit's handling of a power-switch report
// (its offline notice) until released, and then looks at the unit it is
// handing the packet to, as the rest of the packet's handling uses it;
// every wait is bounded in real time.
class HoldingDelegate : public NullDelegate {
 public:
  struct Seen {
    bool active = false;
    bool mixers = false;
    std::size_t inputs = 0;
  };
  void watch(Kesto2TAudioDevice* unit) { unit_ = unit; }
  void DeviceIsOfflineNotification(AudioObjectID) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++notices_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return released_; });
    if (unit_ != nullptr && notices_ == 1) {
      afterRelease_.active = unit_->isActive();
      afterRelease_.mixers = unit_->mixers() != nullptr;
      afterRelease_.inputs = unit_->inputChannels().size();
    }
  }
  Seen afterRelease() {
    std::lock_guard<std::mutex> lock(mutex_);
    return afterRelease_;
  }
  bool waitForNotice() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return notices_ > 0; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int notices() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notices_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int notices_ = 0;
  bool released_ = false;
  Kesto2TAudioDevice* unit_ = nullptr;
  Seen afterRelease_;
};

TEST(UnitRemoval, AUnitRemovedWhileTheMainLoopHandsItAPacketGoesOnlyOnceThePacketWasTaken) {
  sim::UnitConfig config;
  config.unitUID = 0xE1;
  config.deviceUID = "LEAVING-E1";
  config.moduleTypes = {1, 1};
  HoldingDelegate delegate;
  LiveUnit live(config, &delegate);
  ASSERT_TRUE(live.bringUp());
  live.unit().setHidden(false);
  const std::size_t inputs = live.unit().inputChannels().size();
  ASSERT_GT(inputs, 0u);
  ASSERT_NE(live.unit().mixers(), nullptr);
  delegate.watch(&live.unit());

  // The unit's power switch goes off: its report reaches the unit on the
  // main loop, which is held in the offline notice, halfway through it.
  live.sim().setPowerSwitch(false);
  ASSERT_TRUE(delegate.waitForNotice());

  std::atomic<bool> removed{false};
  std::thread remover([&] {
    live.remove();
    removed = true;
  });
  // The removal goes as far as it goes while the packet is held: it ends,
  // or it waits for the packet (the clock moves as it needs; the real-time
  // bound is only for a removal that does neither).
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!removed && ZelnarTBTCommand::EndsWaitingForADelivery() == 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool goneFirst = removed;
  EXPECT_TRUE(goneFirst || ZelnarTBTCommand::EndsWaitingForADelivery() > 0)
      << "the removal neither ended nor waited for the packet";
  delegate.release();
  remover.join();
  EXPECT_FALSE(goneFirst) << "the unit went while the main loop was still handing it a packet";
  // What the packet's handling found of the unit once it went on: the
  // removal had waited before it took anything of the unit apart.
  const HoldingDelegate::Seen seen = delegate.afterRelease();
  EXPECT_TRUE(seen.active) << "the unit was deactivated under the packet";
  EXPECT_TRUE(seen.mixers) << "the unit's mixers went under the packet";
  EXPECT_EQ(seen.inputs, inputs) << "the unit's channels went under the packet";

  // A report sent after the unit went reaches nothing.
  live.sim().setPowerSwitch(true);
  live.sim().setPowerSwitch(false);
  dispatch::WaitUntilQuiet();
  EXPECT_EQ(delegate.notices(), 1);
}

}  // namespace
