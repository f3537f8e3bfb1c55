// marivane-firmware-updater as a process: one instance per user (a second
// start says so and ends with 0), and an idle updater ends with 0 on
// SIGTERM.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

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

// One line out, one line back.
class Port {
 public:
  explicit Port(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    for (int i = 0; i < 200; ++i) {
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::close(fd_);
    fd_ = -1;
  }
  ~Port() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  std::string ask(const std::string& command) {
    const std::string line = command + "\n";
    if (::write(fd_, line.data(), line.size()) < 0) return "write failed";
    std::string answer;
    char c = 0;
    while (::read(fd_, &c, 1) == 1 && c != '\n') answer += c;
    return answer;
  }

 private:
  int fd_ = -1;
};

TEST(UpdaterProcess, TheTestPortDrivesTheWizardOnTheTestClock) {
  const std::string runtime = servertest::MakeTempDir("updater-port-");
  ASSERT_FALSE(runtime.empty());
  const std::vector<std::string> env{"XDG_RUNTIME_DIR=" + runtime, "QT_QPA_PLATFORM=offscreen",
                                     "MARIVANE_AUDIO_SERVER_SOCKET=" + runtime + "/no-server.socket"};
  const std::string path = runtime + "/port";
  servertest::ServerProcess updater;
  ASSERT_TRUE(updater.launch({UPDATER_EXECUTABLE, "--test-port", path, "--test-clock"}, env, false));
  Port port(path);
  ASSERT_TRUE(port.connected()) << updater.log();
  // The window's first page comes once the application has launched.
  std::string page;
  for (int i = 0; i < 200 && page.rfind("ConnectThunderboltView", 0) != 0; ++i) {
    page = port.ask("page");
    if (page.rfind("ConnectThunderboltView", 0) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(page, "ConnectThunderboltView askToConnectThunderboltViewType askToConnectThunderboltViewType");
  EXPECT_EQ(port.ask("press OK"), "ok");
  EXPECT_EQ(port.ask("page"), "ScanningForUnitView scanningForUnitsViewType askToConnectThunderboltViewType");
  EXPECT_EQ(port.ask("advance 5400"), "ok");
  EXPECT_EQ(port.ask("page").rfind("ScanningForUnitView", 0), 0u);
  EXPECT_EQ(port.ask("advance 100"), "ok");
  EXPECT_EQ(port.ask("page").rfind("ConnectThunderboltView", 0), 0u);
  EXPECT_EQ(port.ask("press Nothing"), "error no button Nothing");
  EXPECT_EQ(port.ask("bogus"), "error unknown command");
  EXPECT_EQ(port.ask("advance -3"), "error bad time");
  EXPECT_EQ(port.ask("inhibitor"), "none");
  EXPECT_EQ(port.ask("reboots"), "0");
  EXPECT_EQ(port.ask("quit"), "terminating");
  const int status = updater.kill(0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << updater.log();
  std::error_code ignored;
  std::filesystem::remove_all(runtime, ignored);
}

}  // namespace
