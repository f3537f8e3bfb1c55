// The application's life through NSApplicationMain, in real processes: the
// files of the command line and of later starts, reopen, terminate and
// the termination signals.
#include <signal.h>

#include "ServicesTestSupport.h"

namespace {

using uitest::Child;
using uitest::PrivateFoldersTest;

constexpr char kApp[] = UI_LIFECYCLE_APP;
constexpr char kID[] = "com.marivane.test.Lifecycle";

class ApplicationMainTest : public PrivateFoldersTest {
 protected:
  void SetUp() override {
    PrivateFoldersTest::SetUp();
    bundle_ = root_ + "/Lifecycle.app";
    uitest::WriteFile(bundle_ + "/Contents/Info.plist",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                      "<plist version=\"1.0\"><dict>\n"
                      "<key>CFBundleIdentifier</key><string>" +
                          std::string(kID) +
                          "</string>\n"
                          "<key>CFBundleExecutable</key><string>ui-lifecycle-app</string>\n"
                          "</dict></plist>\n");
    work_ = root_ + "/work";
    uitest::fs::create_directories(work_);
  }
  bool start(Child& child, std::vector<std::string> args = {}) {
    args.insert(args.begin(), kApp);
    return child.start(args, work_, {{"MARIVANE_MAIN_BUNDLE", bundle_}, {"QT_QPA_PLATFORM", "offscreen"}});
  }
  // Starts the first instance and waits until it has launched.
  void startFirst(Child& first, std::vector<std::string> args = {}) {
    ASSERT_TRUE(start(first, std::move(args)));
    ASSERT_TRUE(first.waitForOutput("didFinish\n")) << first.output() << first.errors();
  }
  void send(Child& child, const std::string& line, const std::string& answer) {
    ASSERT_TRUE(child.send(line + "\n"));
    ASSERT_TRUE(child.waitForOutput(answer)) << child.output() << child.errors();
  }
  std::string alreadyRunning(const Child& first) {
    return "ui-lifecycle-app: already running (pid " + std::to_string(first.pid()) + ")\n";
  }
  std::string bundle_, work_;
};

// The single instance's road (see SingleInstanceTests.cpp), end to end
// through NSApplicationMain and the delegate.
class OpenFileAcrossProcessesThroughApplicationMain : public ApplicationMainTest {};

}  // namespace

TEST_F(ApplicationMainTest, CommandLineFilesArriveAsAbsolutePathsBeforeLaunchFinishes) {
  Child app;
  startFirst(app, {"first.kesto", "sub/../second.kesto", "/abs/third.kesto"});
  EXPECT_EQ(app.output(), "willFinish\nopen " + work_ + "/first.kesto\nopen " + work_ + "/second.kesto\n" +
                              "open /abs/third.kesto\nclient " + kID + "\ndidFinish\n");
  app.kill(SIGTERM);
  EXPECT_EQ(app.wait(), 0);
}

TEST_F(OpenFileAcrossProcessesThroughApplicationMain, ASecondStartHandsItsFileToTheFirstsOpenFile) {
  Child first;
  startFirst(first);
  Child second;
  ASSERT_TRUE(start(second, {"live.kesto"}));
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(second.errors(), alreadyRunning(first));
  EXPECT_EQ(second.output(), "");  // no window, no delegate call in the second
  ASSERT_TRUE(first.waitForOutput("open " + work_ + "/live.kesto\n")) << first.output();
  EXPECT_EQ(first.output().find("reopen"), std::string::npos);
}

TEST_F(OpenFileAcrossProcessesThroughApplicationMain, ASecondStartWithoutFilesReopensTheFirst) {
  Child first;
  startFirst(first);
  Child second;
  ASSERT_TRUE(start(second));
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(second.errors(), alreadyRunning(first));
  ASSERT_TRUE(first.waitForOutput("reopen 0\n")) << first.output();
  send(first, "show", "shown\n");
  Child third;
  ASSERT_TRUE(start(third));
  EXPECT_EQ(third.wait(), 0);
  EXPECT_TRUE(first.waitForOutput("reopen 1\n")) << first.output();
}

TEST_F(ApplicationMainTest, TerminateAsksTheDelegateThenEndsTheProcess) {
  Child app;
  startFirst(app);
  send(app, "refuse", "refusing\n");
  send(app, "terminate", "still running\n");
  EXPECT_EQ(app.output().find("willTerminate"), std::string::npos);
  send(app, "terminate", "willTerminate\n");
  EXPECT_EQ(app.wait(), 0);
  // Terminating does not come back: the process ends.
  EXPECT_EQ(app.output(), "willFinish\nclient " + std::string(kID) +
                              "\ndidFinish\nrefusing\nshouldTerminate\nstill running\nshouldTerminate\nwillTerminate\n");
  // The instance let go of its lock: a new start is the first again.
  Child next;
  startFirst(next);
  next.kill(SIGTERM);
  EXPECT_EQ(next.wait(), 0);
}

TEST_F(ApplicationMainTest, TerminationSignalsRunWillTerminateAndEndWithStatusZero) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    Child app;
    startFirst(app);
    app.kill(signal);
    EXPECT_EQ(app.wait(), 0) << signal;
    EXPECT_NE(app.output().find("willTerminate\n"), std::string::npos) << signal;
    EXPECT_EQ(app.output().find("shouldTerminate"), std::string::npos) << signal;
  }
}

// The process ends without exit(), so in a build with AddressSanitizer the
// leak check runs at the end itself: a leak is reported and ends the
// process with status 1, by terminate and by each termination signal. The
// reports go to this test's own folder (the sanitizer runs collect
// everything else), with the project's suppressions.
TEST_F(ApplicationMainTest, ALeakIsReportedAtEveryEndWithStatusOne) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the leak check runs only in a build with AddressSanitizer";
#else
  const std::string reports = work_ + "/reports";
  uitest::fs::create_directories(reports);
  struct End {
    const char* how;
    int signal;  // 0: terminate through the application
  } const ends[] = {{"terminate", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
  for (const bool leak : {false, true}) {
    for (const End& end : ends) {
      SCOPED_TRACE(testing::Message() << end.how << (leak ? " after a leak" : " without a leak"));
      const std::string log = reports + "/" + end.how + (leak ? "-leak" : "-clean");
      Child app;
      ASSERT_TRUE(app.start({kApp}, work_,
                            {{"MARIVANE_MAIN_BUNDLE", bundle_},
                             {"QT_QPA_PLATFORM", "offscreen"},
                             {"ASAN_OPTIONS", "detect_leaks=1:log_path=" + log},
                             {"LSAN_OPTIONS", "suppressions=" MARIVANE_LSAN_SUPPRESSIONS ":print_suppressions=0"}}));
      ASSERT_TRUE(app.waitForOutput("didFinish\n")) << app.output() << app.errors();
      if (leak) send(app, "leak", "leaked\n");
      if (end.signal == 0) {
        ASSERT_TRUE(app.send("terminate\n"));
      } else {
        app.kill(end.signal);
      }
      EXPECT_EQ(app.wait(), leak ? 1 : 0);
      std::string report;
      for (const auto& entry : uitest::fs::directory_iterator(reports)) {
        if (entry.path().string().rfind(log, 0) == 0) report += uitest::ReadFile(entry.path().string());
      }
      if (leak) {
        EXPECT_NE(report.find("LeakSanitizer"), std::string::npos) << "no leak report";
        EXPECT_NE(report.find("Direct leak of"), std::string::npos) << report;
      } else {
        EXPECT_EQ(report, "") << "a report without a leak";
      }
    }
  }
#endif
}
