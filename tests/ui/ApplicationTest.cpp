// The application object's delegate calls: activation from Qt's state,
// reopen, files handed over, and terminate.
#include <QGuiApplication>

#include "ViewFixtures.h"

using namespace ws::test;

namespace {

class Delegate : public NSObject, public NSApplicationDelegate {
 public:
  std::vector<std::string> log;
  NSApplicationTerminateReply reply = NSTerminateNow;
  void applicationWillBecomeActive() override { log.push_back("willBecomeActive"); }
  void applicationWillResignActive() override { log.push_back("willResignActive"); }
  bool applicationShouldHandleReopen(NSApplication*, bool visible) override {
    log.push_back(std::string("reopen ") + (visible ? "1" : "0"));
    return true;
  }
  bool applicationOpenFile(NSApplication*, const std::string& path) override {
    log.push_back("open " + path);
    return true;
  }
  NSApplicationTerminateReply applicationShouldTerminate(NSApplication*) override {
    log.push_back("shouldTerminate");
    return reply;
  }
  void applicationWillTerminate() override { log.push_back("willTerminate"); }
};

class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override { NSApp->setDelegate(delegate.get()); }
  void TearDown() override {
    NSApp->setDelegate(nullptr);
    SetFollowsQtActivation(false);
    NSApp->activateIgnoringOtherApps(true);
    CloseAllWindows();
  }
  std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
};

}  // namespace

TEST_F(ApplicationTest, QtsApplicationStateTurningActiveTellsTheDelegate) {
  SetFollowsQtActivation(true);
  Q_EMIT qApp->applicationStateChanged(Qt::ApplicationInactive);
  EXPECT_FALSE(NSApp->isActive());
  Q_EMIT qApp->applicationStateChanged(Qt::ApplicationActive);
  EXPECT_TRUE(NSApp->isActive());
  EXPECT_EQ(delegate->log, (std::vector<std::string>{"willResignActive", "willBecomeActive"}));
  SetFollowsQtActivation(false);
  Q_EMIT qApp->applicationStateChanged(Qt::ApplicationInactive);
  EXPECT_TRUE(NSApp->isActive());  // headless: the layer's own model decides
}

TEST_F(ApplicationTest, AReopenTellsWhetherAWindowIsOnScreenAndFilesGoToOpenFile) {
  NSApp->reopen();
  auto window = HostWindow(nullptr, NSSize(100, 100));
  NSApp->reopen();
  window->miniaturize(nullptr);
  NSApp->reopen();
  NSApp->openFile("/home/user/My Mix.kesto");
  EXPECT_EQ(delegate->log,
            (std::vector<std::string>{"reopen 0", "reopen 1", "reopen 0", "open /home/user/My Mix.kesto"}));
}

TEST_F(ApplicationTest, TerminateAsksTheDelegateFirst) {
  delegate->reply = NSTerminateCancel;
  EXPECT_TRUE(NSApp->sendAction("terminate:", nullptr, nullptr));
  delegate->reply = NSTerminateLater;
  NSApp->terminate(nullptr);
  NSApp->replyToApplicationShouldTerminate(false);
  EXPECT_EQ(delegate->log, (std::vector<std::string>{"shouldTerminate", "shouldTerminate"}));
  NSApp->replyToApplicationShouldTerminate(true);
  delegate->reply = NSTerminateNow;
  NSApp->terminate(nullptr);
  EXPECT_EQ(delegate->log, (std::vector<std::string>{"shouldTerminate", "shouldTerminate", "willTerminate",
                                                     "shouldTerminate", "willTerminate"}));
}
