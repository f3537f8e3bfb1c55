// marivane-helper as a process without an audio server: its start with
// three hidden windows, one instance per user, termination by signal, the
// test port's answers to bad requests and a start without a system bus.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ZelnarSharedConstants.h"
#include "support/HelperProcess.h"
#include "support/HostilePortClients.h"
#include "../support/ProcessDirectory.h"

using helpertest::HelperProcess;

namespace {

class HelperProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::FreshProcessDirectory("helper-process");
    env_ = {{"MARIVANE_AUDIO_SERVER_SOCKET", (dir_ / "no-server.sock").string()},
            {"MARIVANE_HID_BUS_DIR", (dir_ / "hid").string()}};
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool start(HelperProcess& helper) { return helper.start(HELPER_EXECUTABLE, HELPER_BUNDLE, dir_.string(), env_); }

  std::filesystem::path dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(HelperProcessTest, StartsWithThreeHiddenDialogsRunsOnceAndEndsCleanlyOnSignal) {
  HelperProcess helper;
  ASSERT_TRUE(start(helper)) << helper.child().errors();
  const std::map<std::string, std::string> expected{{"Default Input/Ouput Device", "hidden"},
                                                    {"Firmware Mismatch", "hidden"},
                                                    {"Master Device Not Connected", "hidden"}};
  EXPECT_EQ(helper.windows(), expected);
  EXPECT_TRUE(helper.ok("advance\t3000"));
  EXPECT_EQ(helper.windows(), expected);
  EXPECT_TRUE(helper.launches().empty());

  // A second start in the same session says so and ends with 0.
  uitest::Child second;
  ASSERT_TRUE(second.start({HELPER_EXECUTABLE}, {}, helper.environment()));
  EXPECT_EQ(second.wait(), 0);
  EXPECT_NE(second.errors().find("marivane-helper: already running (pid " + std::to_string(helper.child().pid()) +
                                 ")"),
            std::string::npos)
      << second.errors();
  EXPECT_EQ(helper.windows(), expected);

  // SIGTERM: the application terminates (the test port closes with it) and
  // the process ends with 0.
  helper.child().kill(SIGTERM);
  EXPECT_EQ(helper.child().wait(), 0) << helper.child().errors();
  EXPECT_FALSE(std::filesystem::exists(helper.portPath()));
  // Without a system bus one line says so.
  const std::string errors = helper.child().errors();
  const auto first = errors.find("no system bus");
  EXPECT_NE(first, std::string::npos) << errors;
  EXPECT_EQ(errors.find("no system bus", first + 1), std::string::npos) << errors;

  // SIGINT and SIGHUP end it the same way.
  for (int signal : {SIGINT, SIGHUP}) {
    HelperProcess again;
    ASSERT_TRUE(start(again)) << again.child().errors();
    again.child().kill(signal);
    EXPECT_EQ(again.child().wait(), 0) << signal;
  }
}

TEST_F(HelperProcessTest, TheTestPortAnswersBadRequestsWithAnErrorAndKeepsTheConnection) {
  HelperProcess helper;
  ASSERT_TRUE(start(helper)) << helper.child().errors();
  const std::pair<const char*, const char*> requests[] = {
      {"", "error unknown command"},
      {"reboot", "error unknown command"},
      {"press\tNo Such Window\tYes", "error no window"},
      {"press\tFirmware Mismatch\tMaybe", "error no button"},
      {"press\tFirmware Mismatch\tDo not show this message again", "error the button"},
      {"press\tFirmware Mismatch", "error wrong arguments"},
      {"grab\tNo Such Window\tx.png", "error no window"},
      {"post\tnap", "error post sleep or wake"},
      {"advance\t-5", "error not a time"},
      {"advance\t600001", "error not a time"},
      {"advance\tsoon", "error not a time"},
      {"windows\textra", "error wrong arguments"},
  };
  for (const auto& [request, answer] : requests) {
    SCOPED_TRACE(request);
    auto lines = helper.ask(request);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(answer, 0), 0u) << lines[0];
  }
  EXPECT_EQ(helper.windows().size(), 3u);  // the connection still serves
  EXPECT_TRUE(helper.ok("post\tsleep"));
  EXPECT_TRUE(helper.ok("post\twake"));

  // Without --test-clock the clock is not the test's to move.
  helper.child().kill(SIGTERM);
  ASSERT_EQ(helper.child().wait(), 0);
  HelperProcess realClock;
  ASSERT_TRUE(realClock.start(HELPER_EXECUTABLE, HELPER_BUNDLE, dir_.string(), env_, false));
  auto lines = realClock.ask("advance\t10");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("error the clock is not manual", 0), 0u) << lines[0];
}

// Careless and hostile test-port clients neither end, stall nor swell the
// helper: one that leaves before its answer, one that never reads its
// answers (the main thread used to wait for it), one whose line has no end.
TEST_F(HelperProcessTest, TheTestPortOutlivesCarelessAndHostileClients) {
  HelperProcess helper;
  ASSERT_TRUE(start(helper)) << helper.child().errors();
  const std::string path = helper.portPath();
  using porttest::kPatienceMs;

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(porttest::SendAndLeave(path, "windows\n"));
  EXPECT_EQ(helper.windows().size(), 3u);

  // Fewer requests than one longest line (64 KiB), many more answers than
  // may wait.
  porttest::ExpectADeafClientIsDroppedWhileOthersAreAnswered(path, "windows", 7000, "launches", "ok");
  ASSERT_FALSE(HasFatalFailure());
  porttest::ExpectALineWithoutEndClosesItsConnection(path);
  ASSERT_FALSE(HasFatalFailure());

  const std::pair<const char*, const char*> times[] = {
      {"advance\t99999999999999999999", "error not a time"}, {"advance\t86400001", "error not a time"},
      {"advance\t1e3", "error not a time"},                  {"advance\tinf", "error not a time"},
      {"advance\t12.5", "ok"},                               {"advance\t0", "ok"},
  };
  for (const auto& [request, answer] : times) {
    SCOPED_TRACE(request);
    EXPECT_EQ(porttest::AskWithin(path, request, kPatienceMs).rfind(answer, 0), 0u);
  }
  EXPECT_EQ(helper.windows().size(), 3u) << "the first client is still served";
  helper.child().kill(SIGTERM);
  EXPECT_EQ(helper.child().wait(), 0) << helper.child().errors();
}

// A file that is not a socket at the port's path is kept and the helper
// does not start.
TEST_F(HelperProcessTest, AFileAtTheTestPortPathIsKeptAndTheHelperDoesNotStart) {
  HelperProcess helper;
  const auto path = dir_ / "helper.port";
  { std::ofstream(path) << "keep me\n"; }
  ASSERT_TRUE(helper.launch(HELPER_EXECUTABLE, HELPER_BUNDLE, dir_.string(), env_));
  ASSERT_EQ(helper.portPath(), path.string());
  EXPECT_EQ(helper.child().wait(), 2);
  EXPECT_NE(helper.child().errors().find("is not a socket"), std::string::npos) << helper.child().errors();
  std::ifstream kept(path);
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "keep me");
}

// Another user reaches nothing: the socket is the helper's user's alone.
TEST_F(HelperProcessTest, TheTestPortRefusesOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  HelperProcess helper;
  ASSERT_TRUE(start(helper)) << helper.child().errors();
  struct stat st {};
  ASSERT_EQ(::stat(helper.portPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Made before the fork: the child makes only async-signal-safe calls.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, helper.portPath().c_str(), sizeof address.sun_path - 1);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    childenv::EndWithParent(parent);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(0);
    // Connected after all: the helper must answer with a refusal and close.
    char buffer[64] = {};
    ssize_t n = ::recv(fd, buffer, sizeof buffer - 1, 0);
    static const char kRefused[] = "error refused";
    ::_exit(n > 0 && std::strncmp(buffer, kRefused, sizeof kRefused - 1) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(helper.windows().size(), 3u);
}

TEST_F(HelperProcessTest, ItsOwnOptionsAreCheckedBeforeAnythingStarts) {
  const std::vector<std::vector<std::string>> bad{{"--test-port"}, {"--test-clock"}, {"--test-launch"}, {"--frobnicate"}};
  for (const auto& args : bad) {
    uitest::Child child;
    std::vector<std::string> argv{HELPER_EXECUTABLE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> env = env_;
    env["XDG_RUNTIME_DIR"] = (dir_ / "runtime").string();
    ASSERT_TRUE(child.start(argv, {}, env));
    EXPECT_EQ(child.wait(), 2) << args[0];
    EXPECT_NE(child.errors().find("usage"), std::string::npos) << child.errors();
  }
}

TEST_F(HelperProcessTest, WithoutItsIconTheHelperStillRunsAndSaysWhatIsMissing) {
  const auto bundle = dir_ / "Damaged.app";
  std::filesystem::create_directories(bundle / "Contents");
  std::filesystem::copy_file(std::string(HELPER_BUNDLE) + "/Contents/Info.plist", bundle / "Contents/Info.plist");
  HelperProcess helper;
  ASSERT_TRUE(helper.start(HELPER_EXECUTABLE, bundle.string(), dir_.string(), env_)) << helper.child().errors();
  EXPECT_EQ(helper.windows().size(), 3u);
  helper.child().kill(SIGTERM);
  EXPECT_EQ(helper.child().wait(), 0);
  EXPECT_NE(helper.child().errors().find("\"icon_app_128x128@2x\" is missing"), std::string::npos)
      << helper.child().errors();
}

// Started at log-in from the desktop's autostart folder (the entry as an
// install under /opt/marivane makes it from its template); presents the
// helper's bundle identifier.
TEST(HelperInstallation, TheAutostartEntryValidatesAndTheBundleNamesTheHelper) {
  std::string text = uitest::ReadFile(std::string(HELPER_SOURCE_DIR) + "/linux/marivane-helper.desktop.in");
  const std::string placeholder = "@MARIVANE_INSTALL_PREFIX@";
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder))
    text.replace(at, placeholder.size(), "/opt/marivane");
  const std::string root = uitest::MakeTempDir();
  const std::string entry = root + "/marivane-helper.desktop";
  uitest::WriteFile(entry, text);
  std::string output;
  EXPECT_EQ(uitest::Run({"/usr/bin/desktop-file-validate", entry}, &output), 0) << output;
  EXPECT_EQ(output, "");
  std::filesystem::remove_all(root);
  EXPECT_NE(text.find("\nExec=/opt/marivane/bin/marivane-helper\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nNoDisplay=true\n"), std::string::npos) << text;
  const std::string info = uitest::ReadFile(std::string(HELPER_BUNDLE) + "/Contents/Info.plist");
  EXPECT_NE(info.find("<string>" + std::string(kZelnarHelperBundleID) + "</string>"), std::string::npos) << info;
  EXPECT_TRUE(std::filesystem::exists(std::string(HELPER_BUNDLE) + "/Contents/Resources/icon_app_128x128@2x.png"));
}

}  // namespace
