// marivane-firmware-updater as a process: one instance per user (a second
// start says so and ends with 0), and an idle updater ends with 0 on
// SIGTERM.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../support/HostilePortClients.h"
#include "ServerProcess.h"
#include "UpdaterChild.h"
#include "ui/SingleInstance.h"

namespace {

using updatertest::UpdaterChild;

constexpr char kBundleIdentifier[] = "com.marivane.MarivaneIOZeVAFirmwareUpdater";

TEST(UpdaterProcess, ASecondStartHandsOverAndAnIdleUpdaterEndsOnSIGTERM) {
  // A runtime folder whose instance socket path is longer than a socket
  // address holds keeps the one instance all the same.
  const std::size_t kAddressRoom = sizeof(sockaddr_un{}.sun_path);
  for (const std::size_t runtimeLength : {std::size_t{0}, kAddressRoom}) {
    SCOPED_TRACE("runtime folder of at least " + std::to_string(runtimeLength) + " characters");
    UpdaterChild first("updater-process-", runtimeLength);
    ASSERT_TRUE(first.ready());
    ::setenv("XDG_RUNTIME_DIR", first.runtime().c_str(), 1);
    if (runtimeLength > 0) {
      ASSERT_GE(ws::InstanceSocketPath(kBundleIdentifier).size(), kAddressRoom);
    }
    ASSERT_TRUE(first.launch());
    // Real time, bounded: until the first start holds the instance lock.
    bool primary = false;
    for (int i = 0; i < 200 && !primary; ++i) {
      primary = ws::RunningInstancePid(kBundleIdentifier) == first.process().pid();
      if (!primary) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(primary) << first.log();

    servertest::ServerProcess second;
    ASSERT_TRUE(second.launch({UPDATER_EXECUTABLE}, first.environment(), false));
    ASSERT_TRUE(second.waitForLog("already running", 20000)) << second.log();
    const int secondStatus = second.kill(0);
    EXPECT_TRUE(WIFEXITED(secondStatus) && WEXITSTATUS(secondStatus) == 0);

    const int firstStatus = first.process().kill(SIGTERM);
    EXPECT_TRUE(WIFEXITED(firstStatus) && WEXITSTATUS(firstStatus) == 0) << first.log();
    EXPECT_EQ(first.log().find("single-instance guard"), std::string::npos) << first.log();
  }
}

TEST(UpdaterProcess, TheTestPortDrivesTheWizardOnTheTestClock) {
  UpdaterChild updater("updater-port-");
  const std::string path = updater.portPath();
  // The window's first page comes once the application has launched.
  const std::string page = updater.startOnTestPort();
  ASSERT_FALSE(page.empty()) << updater.log();
  updatertest::UpdaterPort& port = updater.port();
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
  // The port is this user's alone; another user's process gets no answer.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  if (::geteuid() == 0) {
    // Made before the fork: the child makes only async-signal-safe calls.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      childenv::EndWithParent(parent);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(0);
      // Connected after all: the port may answer only with an error, or close.
      static const char kAsk[] = "page\n";
      if (::send(fd, kAsk, sizeof kAsk - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kAsk - 1)) ::_exit(0);
      char line[64] = {};
      std::size_t got = 0;
      bool answered = false;  // a whole line, or one longer than the buffer
      while (!answered) {
        const ssize_t n = ::recv(fd, line + got, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answered = line[got] == '\n' || ++got == sizeof line - 1;
      }
      ::_exit(answered && std::strncmp(line, "error", 5) != 0 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(port.ask("quit"), "terminating");
  const int status = updater.process().kill(0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << updater.log();
}

// "quit" answers "terminating" and the process then ends: the answer is
// never lost to the end of the process. Several starts, since the end of
// the process raced the answer only now and then; each start is a test of
// its own, so that they run side by side and none waits for the others.
class UpdaterQuit : public ::testing::TestWithParam<int> {};

TEST_P(UpdaterQuit, EveryQuitIsAnsweredBeforeTheProcessEnds) {
  UpdaterChild updater("updater-quit-");
  ASSERT_FALSE(updater.startOnTestPort().empty()) << updater.log();
  EXPECT_EQ(updater.port().ask("quit"), "terminating");
  const int status = updater.process().kill(0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << updater.log();
}

INSTANTIATE_TEST_SUITE_P(Starts, UpdaterQuit, ::testing::Range(0, 8));

// Careless and hostile test-port clients neither end, stall nor swell the
// updater: one that leaves before its answer, one that never reads its
// answers, one whose line has no end, times past ten minutes.
TEST(UpdaterProcess, TheTestPortOutlivesCarelessAndHostileClients) {
  UpdaterChild updater("updater-hostile-");
  const std::string path = updater.portPath();
  ASSERT_FALSE(updater.startOnTestPort().empty()) << updater.log();
  updatertest::UpdaterPort& port = updater.port();
  using porttest::kPatienceMs;

  // Gone before the answer: the answer's write fails, the process stays.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(porttest::SendAndLeave(path, "texts\n"));
  EXPECT_EQ(porttest::AskWithin(path, "reboots", kPatienceMs), "0");

  porttest::ExpectADeafClientIsDroppedWhileOthersAreAnswered(path, "texts", 12000, "reboots", "0");
  ASSERT_FALSE(HasFatalFailure());
  porttest::ExpectALineWithoutEndClosesItsConnection(path);
  ASSERT_FALSE(HasFatalFailure());

  // The clock moves by at most ten minutes; anything else is a bad time,
  // answered with the clock unmoved.
  const std::pair<const char*, const char*> times[] = {
      {"advance 99999999999999999999", "error bad time"}, {"advance 86400000", "error bad time"},
      {"advance 600001", "error bad time"},               {"advance 600000", "ok"},
      {"advance 1e3", "error bad time"},                  {"advance 0x10", "error bad time"},
      {"advance 12.5", "ok"},                             {"advance 0", "ok"},
  };
  for (const auto& [request, answer] : times) {
    SCOPED_TRACE(request);
    EXPECT_EQ(porttest::AskWithin(path, request, kPatienceMs), answer);
  }
  EXPECT_EQ(port.ask("page").rfind("ConnectThunderboltView", 0), 0u) << "the first client is still served";
  int ended = 0;
  ASSERT_EQ(::waitpid(updater.process().pid(), &ended, WNOHANG), 0) << "ended with status " << ended << "\n" << updater.log();
  EXPECT_EQ(port.ask("quit"), "terminating");
  const int status = updater.process().kill(0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << updater.log();
}

// A file that is not a socket at the port's path is kept and the updater
// does not start.
TEST(UpdaterProcess, AFileAtTheTestPortPathIsKeptAndTheUpdaterDoesNotStart) {
  UpdaterChild updater("updater-portfile-");
  ASSERT_TRUE(updater.ready());
  const std::string path = updater.runtime() + "/notes.txt";
  { std::ofstream(path) << "keep me\n"; }
  ASSERT_TRUE(updater.launchOnTestPort(path));
  ASSERT_TRUE(updater.process().waitForLog("cannot open the test port", 20000)) << updater.log();
  const int status = updater.process().kill(0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << updater.log();
  EXPECT_NE(updater.log().find("is not a socket"), std::string::npos) << updater.log();
  std::ifstream kept(path);
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "keep me");
}

}  // namespace
