// marivane-firmware-updater as a process: one instance per user (a second
// start says so and ends with 0), and an idle updater ends with 0 on
// SIGTERM.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "ServerProcess.h"
#include "ui/SingleInstance.h"

namespace {

constexpr char kBundleIdentifier[] = "com.marivane.MarivaneIOZeVAFirmwareUpdater";

TEST(UpdaterProcess, ASecondStartHandsOverAndAnIdleUpdaterEndsOnSIGTERM) {
  const std::string runtime = servertest::MakeTempDir("updater-process-");
  ASSERT_FALSE(runtime.empty());
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  const std::vector<std::string> env{"XDG_RUNTIME_DIR=" + runtime, "QT_QPA_PLATFORM=offscreen",
                                     "MARIVANE_AUDIO_SERVER_SOCKET=" + runtime + "/no-server.socket"};
  servertest::ServerProcess first;
  ASSERT_TRUE(first.launch({UPDATER_EXECUTABLE}, env, false));
  // Real time, bounded: until the first start holds the instance lock.
  bool primary = false;
  for (int i = 0; i < 200 && !primary; ++i) {
    primary = ws::RunningInstancePid(kBundleIdentifier) == first.pid();
    if (!primary) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(primary) << first.log();

  servertest::ServerProcess second;
  ASSERT_TRUE(second.launch({UPDATER_EXECUTABLE}, env, false));
  ASSERT_TRUE(second.waitForLog("already running", 20000)) << second.log();
  const int secondStatus = second.kill(0);
  EXPECT_TRUE(WIFEXITED(secondStatus) && WEXITSTATUS(secondStatus) == 0);

  const int firstStatus = first.kill(SIGTERM);
  EXPECT_TRUE(WIFEXITED(firstStatus) && WEXITSTATUS(firstStatus) == 0) << first.log();
  std::error_code ignored;
  std::filesystem::remove_all(runtime, ignored);
}

}  // namespace
