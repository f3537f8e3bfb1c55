// Sleep and wake from the login manager: a private message bus (its own
// dbus-daemon) with a stand-in login manager object in this process.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "../support/PrivateSystemBus.h"

#include "SleepWatcher.h"
#include "ui/NSNotificationCenter.h"
#include "ui/NSWorkspace.h"
#include "ui/Testing.h"

namespace {

using privatebus::FakeLogin1;

// Takes a SleepWatcher through one sleep and wake cycle against a fake login manager on a private
// bus. The fake and the observer are in place before the watcher starts, because it asks for its
// inhibitor and posts to the center from then on. Signals the test sends over the bus come back as
// notifications, which until() waits for.
class SleepWatcherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("sleep-bus-" + std::to_string(::getpid()));
    bus_ = std::make_unique<privatebus::PrivateSystemBus>(dir_);
    address_ = bus_->address();
  }
  static void TearDownTestSuite() {
    bus_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Pumps Qt and the main loop (the bus is real I/O) until `done`; bounded.
  static bool until(const std::function<bool()>& done) {
    // The sleeps add up to about five seconds; after the last one the condition is checked once
    // more without another drain.
    for (int i = 0; i < 1000; ++i) {
      ws::test::Drain();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }

  static inline std::filesystem::path dir_;
  static inline std::unique_ptr<privatebus::PrivateSystemBus> bus_;
  static inline std::string address_;
};

TEST_F(SleepWatcherTest, WillSleepOnTheMainThreadWithTheInhibitorHeldThenReleasedAndTakenAgainAfterWake) {
  auto login = QDBusConnection::connectToBus(QString::fromStdString(address_), QStringLiteral("fake-login1"));
  ASSERT_TRUE(login.isConnected()) << login.lastError().message().toStdString();
  FakeLogin1 fake;
  ASSERT_TRUE(login.registerService(QStringLiteral("org.freedesktop.login1")));
  ASSERT_TRUE(login.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), &fake));

  auto center = std::make_shared<NSNotificationCenter>();
  const auto mainThread = std::this_thread::get_id();
  int willSleep = 0, didWake = 0;
  bool heldDuringWillSleep = false, onMainThread = true;
  // The handler reads this by reference and would find null until start() returns, so no sleep
  // signal may be sent earlier.
  std::unique_ptr<SleepWatcher> watcher;
  center->addObserver(
      this,
      [&](const NSNotification& n) {
        onMainThread = onMainThread && std::this_thread::get_id() == mainThread;
        if (n.name() == NSWorkspaceWillSleepNotification) {
          ++willSleep;
          // Sampled inside the handler because the inhibitor is let go soon afterwards; the
          // watcher's view and the fake's must both say held.
          heldDuringWillSleep = watcher->holdsInhibitor() && !fake.released(0);
        } else if (n.name() == NSWorkspaceDidWakeNotification) {
          ++didWake;
        }
      },
      "", nullptr);
  watcher = SleepWatcher::start(center);
  ASSERT_TRUE(watcher->isConnected());
  ASSERT_TRUE(until([&] { return watcher->holdsInhibitor(); }));
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].at(0), "sleep");
  // A delay inhibitor only postpones sleep for a limited time, where a block one would forbid it.
  EXPECT_EQ(fake.requests()[0].at(3), "delay");

  auto signal = [&](bool sleeping) {
    QDBusMessage m = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                QStringLiteral("org.freedesktop.login1.Manager"),
                                                QStringLiteral("PrepareForSleep"));
    m << sleeping;
    return login.send(m);
  };
  ASSERT_TRUE(signal(true));
  ASSERT_TRUE(until([&] { return willSleep == 1; }));
  EXPECT_TRUE(heldDuringWillSleep);
  // The release reaches the fake over the bus, so it has to be waited for.
  EXPECT_TRUE(until([&] { return fake.released(0); }));
  EXPECT_FALSE(watcher->holdsInhibitor());
  EXPECT_EQ(didWake, 0);

  ASSERT_TRUE(signal(false));
  ASSERT_TRUE(until([&] { return didWake == 1; }));
  // Waking brings a second request, so index 1 is the new inhibitor while index 0 stays released.
  EXPECT_TRUE(until([&] { return watcher->holdsInhibitor() && fake.requests().size() == 2; }));
  EXPECT_FALSE(fake.released(1));
  EXPECT_EQ(willSleep, 1);
  EXPECT_TRUE(onMainThread);

  watcher.reset();
  EXPECT_TRUE(until([&] { return fake.released(1); }));
  center->removeObserver(this);
  // The fake is destroyed before the connection, being declared later, so it is unregistered while
  // it still exists.
  login.unregisterObject(QStringLiteral("/org/freedesktop/login1"));
}

}  // namespace
