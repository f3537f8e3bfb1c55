// Launches by bundle identifier, the desktop's opener and the running
// applications.
#include <poll.h>
#include <sys/stat.h>

#include "ServicesTestSupport.h"
#include "ZelnarSharedConstants.h"
#include "ui/NSWorkspace.h"
#include "ui/SingleInstance.h"

namespace {

using uitest::Child;
using uitest::PrivateFoldersTest;

// Checks how bundle identifiers and URLs become started programs and how running applications are
// found. The fixture switches launch recording on, so a launch is noted as a path with its
// arguments and the tests compare that list; the detached start switches recording off and reads
// from a real script. Searches run against stub scripts in a private folder, with PATH set for the
// test. Tests that need a second running application start the helper program as a child and wait
// for its "ready" before they ask the workspace anything.
constexpr char kWorkspaceApp[] = UI_SERVICES_APP;

class Workspace : public PrivateFoldersTest {
 protected:
  void SetUp() override {
    PrivateFoldersTest::SetUp();
    ws::test::ClearRecordedLaunches();
    // Recording is a switch shared by the whole program, so the list is emptied before it goes on
    // and TearDown switches it off again.
    ws::test::RecordLaunches(true);
  }
  void TearDown() override {
    ws::test::RecordLaunches(false);
    ws::test::ClearRecordedLaunches();
    PrivateFoldersTest::TearDown();
  }
  // An executable script.
  std::string stub(const std::string& path, const std::string& body = "exit 0\n") {
    // Mode 0755 lets the script be run by its path; with the default body it ends at once with
    // status 0.
    uitest::WriteFile(path, "#!/bin/sh\n" + body, uitest::fs::perms(0755));
    return path;
  }
};

TEST_F(Workspace, TheTableNamesTheProgramOfEachApplication) {
  struct Case {
    const char* bundleID;
    const char* program;
  };
  const std::vector<Case> cases{
      {kZelnarControlAppBundleID, "marivane-control"},
      {kZelnarHelperBundleID, "marivane-helper"},
      {kZelnarFirmwareUpdaterBundleID, "marivane-firmware-updater"},
  };
  // Programs in the current folder are never taken from an empty or a
  // relative PATH entry.
  std::string bin = root_ + "/bin";
  // The current folder belongs to the whole process, so it is kept here and put back at the end of
  // the test.
  std::string previous = uitest::fs::current_path().string();
  uitest::fs::current_path(root_);
  for (const auto& c : cases) {
    stub(root_ + "/" + c.program);
    stub(root_ + "/relative/" + c.program);
  }
  // This PATH has three entries: "relative", an empty one, and bin. The first two would lead to
  // the decoys just written in relative/ and in the current folder.
  env_.set("PATH", "relative::" + bin);
  auto workspace = NSWorkspace::sharedWorkspace();
  for (const auto& c : cases) {
    ws::test::ClearRecordedLaunches();
    // Only the decoys exist at this point, so the launch must fail and record nothing. The same
    // call succeeds once the stub lies in bin, so an earlier miss must not be remembered.
    EXPECT_FALSE(workspace->launchAppWithBundleIdentifier(c.bundleID, NSWorkspaceLaunchAsync)) << "not installed";
    EXPECT_TRUE(ws::test::RecordedLaunches().empty());
    stub(bin + "/" + c.program);
    EXPECT_TRUE(workspace->launchAppWithBundleIdentifier(c.bundleID, NSWorkspaceLaunchAsync));
    EXPECT_EQ(ws::test::RecordedLaunches(),
              (std::vector<ws::test::RecordedLaunch>{{bin + "/" + c.program, {}}}));
  }
  ws::test::ClearRecordedLaunches();
  // The last of these is a program name from the table, which does not count as a bundle
  // identifier.
  for (const char* unknown : {"com.marivane.Unknown", "", "marivane-control"}) {
    EXPECT_FALSE(workspace->launchAppWithBundleIdentifier(unknown)) << unknown;
  }
  EXPECT_TRUE(ws::test::RecordedLaunches().empty());
  uitest::fs::current_path(previous);
}

TEST_F(Workspace, AProgramBesideTheLinkThatStartedUsComesBeforePath) {
  std::string links = root_ + "/build/bin";
  uitest::fs::create_directories(links);
  // The program is started through this link, so "beside" means the links folder and not the
  // folder that holds the real binary.
  uitest::fs::create_symlink(kWorkspaceApp, links + "/ui-services-app");
  stub(links + "/marivane-helper");
  stub(root_ + "/path/marivane-helper");
  stub(root_ + "/path/marivane-control");
  std::map<std::string, std::string> env{{"PATH", root_ + "/path:/usr/bin:/bin"}};

  std::string output;
  // The helper lies both beside the link and in PATH, and the one beside the link wins. The
  // control program lies only in PATH, so the next run falls back to it.
  ASSERT_EQ(uitest::Run({links + "/ui-services-app", "launch", kZelnarHelperBundleID}, &output, env), 0);
  EXPECT_EQ(output, "launched 1\n" + links + "/marivane-helper\n");
  ASSERT_EQ(uitest::Run({links + "/ui-services-app", "launch", kZelnarControlAppBundleID}, &output, env), 0);
  EXPECT_EQ(output, "launched 1\n" + root_ + "/path/marivane-control\n");
}

TEST_F(Workspace, ALaunchStartsTheProgramDetachedByItsPathWithoutAShell) {
  ws::test::RecordLaunches(false);
  // A shell would split this folder name at the space and the semicolon and run the $(false) part;
  // the name arrives whole only if no shell reads it.
  std::string bin = root_ + "/my bin;$(false)";
  std::string fifo = root_ + "/started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  stub(bin + "/marivane-firmware-updater", "echo \"$0|$#\" > \"$UI_TEST_FIFO\"\n");
  env_.set("PATH", bin);
  env_.set("UI_TEST_FIFO", fifo);
  // O_NONBLOCK lets the open return before there is a writer. Opening the reading end before the
  // launch also means the script's redirection does not block waiting for a reader.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  EXPECT_TRUE(NSWorkspace::sharedWorkspace()->launchAppWithBundleIdentifier(kZelnarFirmwareUpdaterBundleID,
                                                                            NSWorkspaceLaunchAsync));
  // Nothing of the start is left to this process to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // ECHILD means there is no child at all; a child still running would have made waitpid return 0.
  EXPECT_EQ(errno, ECHILD);

  std::string line;
  pollfd fd{reader, POLLIN, 0};
  // Ends at the newline, at end of file, or when 30 seconds pass without anything to read, so a
  // start that failed cannot hang the test.
  while (line.find('\n') == std::string::npos && ::poll(&fd, 1, 30000) > 0) {
    char buffer[256];
    ssize_t n = ::read(reader, buffer, sizeof buffer);
    if (n > 0) line.append(buffer, static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  ::close(reader);
  // The script writes its own path and its argument count, hence the 0.
  EXPECT_EQ(line, bin + "/marivane-firmware-updater|0\n");
}

TEST_F(Workspace, ARunningApplicationGetsAReopenInsteadOfASecondStart) {
  stub(root_ + "/bin/marivane-helper");
  env_.set("PATH", root_ + "/bin");
  Child helper;
  ASSERT_TRUE(helper.start({kWorkspaceApp, "instance", kZelnarHelperBundleID}));
  ASSERT_TRUE(helper.waitForOutput("ready"));

  EXPECT_TRUE(NSWorkspace::sharedWorkspace()->launchAppWithBundleIdentifier(kZelnarHelperBundleID));
  EXPECT_TRUE(helper.waitForOutput("reopen\n")) << helper.output();
  // Recording is still on from SetUp, so a second start would show up here.
  EXPECT_TRUE(ws::test::RecordedLaunches().empty());
}

TEST_F(Workspace, RunningApplicationsAreThoseHoldingTheirLock) {
  auto workspace = NSWorkspace::sharedWorkspace();
  EXPECT_TRUE(workspace->runningApplications().empty());
  auto listed = [&] {
    std::vector<std::pair<std::string, pid_t>> list;
    for (const auto& app : workspace->runningApplications())
      list.emplace_back(app->bundleIdentifier(), app->processIdentifier());
    return list;
  };
  Child updater;
  ASSERT_TRUE(updater.start({kWorkspaceApp, "instance", kZelnarFirmwareUpdaterBundleID}));
  ASSERT_TRUE(updater.waitForOutput("ready"));
  {
    // This instance lives in the test process, hence getpid() in the expected list; the end of the
    // block destroys it and its entry must go.
    ws::SingleInstance control(kZelnarControlAppBundleID);
    ASSERT_EQ(control.start({}, nullptr), ws::SingleInstance::Result::Primary);
    EXPECT_EQ(listed(), (std::vector<std::pair<std::string, pid_t>>{{kZelnarControlAppBundleID, ::getpid()},
                                                                     {kZelnarFirmwareUpdaterBundleID, updater.pid()}}));
  }
  EXPECT_EQ(listed(), (std::vector<std::pair<std::string, pid_t>>{{kZelnarFirmwareUpdaterBundleID, updater.pid()}}));
  EXPECT_EQ(updater.wait(), 0);
  // The lock file outlives the process that held it, so the list has to go by the held lock and
  // not by the file.
  EXPECT_TRUE(uitest::fs::exists(ws::InstanceLockPath(kZelnarFirmwareUpdaterBundleID)));
  EXPECT_TRUE(listed().empty());
}

TEST_F(Workspace, AnAddressGoesToTheDesktopsOpenerAsOneArgument) {
  std::string opener = stub(root_ + "/bin/xdg-open");
  env_.set("PATH", root_ + "/bin");
  auto workspace = NSWorkspace::sharedWorkspace();
  // The characters &, $( and ; mean something to a shell; the recorded argument must equal the
  // address unchanged.
  auto web = NSURL::URLWithString("https://marivane.example/support?a=1&b=$(x);c");
  ASSERT_TRUE(web);
  EXPECT_TRUE(workspace->openURL(*web));
  EXPECT_TRUE(workspace->openURL(NSURL::fileURLWithPath("/tmp/My Snapshots/a.kesto")));
  // An empty URL is refused and leaves no record, so the list below holds two launches, not three.
  EXPECT_FALSE(workspace->openURL(NSURL()));
  EXPECT_EQ(ws::test::RecordedLaunches(),
            (std::vector<ws::test::RecordedLaunch>{{opener, {"https://marivane.example/support?a=1&b=$(x);c"}},
                                                   {opener, {"file:///tmp/My%20Snapshots/a.kesto"}}}));
  EXPECT_EQ(workspace->notificationCenter(), NSWorkspace::sharedWorkspace()->notificationCenter());
}

}  // namespace
