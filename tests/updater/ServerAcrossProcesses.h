#pragma once
// The audio server on its test clock as a child process hosting one
// simulated unit, reached from this process (on its manual clock) by two
// connections: the installed transport, through which the updater's code
// calls, and a second one that moves the server's clock, so that a call
// held in the server never holds the clock's socket.

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <string>

#include "../support/TestClockServer.h"
#include "CoreAudioUpdateDevicesManager.h"
#include "UpdaterNames.h"
#include "dispatch/Clock.h"
#include "dispatch/RunLoop.h"
#include "hal/SocketTransport.h"

namespace updatertest {

class ServerAcrossProcesses : public ::testing::Test {
 protected:
  // Starts the server with the unit (as --unit describes it) in a folder
  // named from `prefix`, and connects to it twice.
  void startServer(const std::string& unit, const char* prefix) {
    dispatch::UseManualClock();
    ASSERT_TRUE(server_.start(SERVER_EXECUTABLE, E2E_PLUGIN_DIR, {unit}, prefix)) << server_.log();
    transport_ = hal::InstallSocketTransport(server_.socket());
    ASSERT_TRUE(dispatch::RunMainLoopUntil([&] { return transport_->isConnected(); }, 20000)) << server_.log();
    clock_ = std::make_unique<hal::SocketTransport>(server_.socket());
    ASSERT_TRUE(dispatch::RunMainLoopUntil([&] { return clock_->isConnected(); }, 20000)) << server_.log();
  }
  void TearDown() override {
    manager_.reset();
    hal::SetClientTransport(nullptr);
    transport_.reset();
    clock_.reset();
    server_.process().kill(SIGKILL);
    server_.stop();
  }

  // Moves the server's clock on through the second connection.
  void advance(std::uint64_t ms) { ASSERT_EQ(clock_->advanceServerClock(ms * kMs), 0) << server_.log(); }
  // Moves the server's clock 20 ms at a time, letting this process settle
  // after each, until `done`, at most `steps` times.
  bool until(const std::function<bool()>& done, int steps = 500) {
    for (int i = 0; i < steps; ++i) {
      if (done()) return true;
      advance(20);
      dispatch::WaitUntilQuiet();
    }
    return done();
  }

  servertest::TestClockServer server_;
  std::shared_ptr<hal::SocketTransport> transport_;
  std::unique_ptr<hal::SocketTransport> clock_;
  std::shared_ptr<fwupdater::CoreAudioUpdateDevicesManager> manager_;
};

}  // namespace updatertest
