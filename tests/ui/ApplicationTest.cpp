// The application object's delegate calls: activation from Qt's state,
// reopen, files handed over, and terminate.
#include <QGuiApplication>

#include <functional>

#include "ViewFixtures.h"

using namespace ws::test;

namespace {

// These tests drive the shared NSApp and check what it tells its delegate. The delegate appends a
// line to its log for each call it receives, so a test compares the whole log to check both which
// calls came and their order. The fixture installs a new delegate for each test and puts the
// shared application's state back afterwards, as NSApp outlives the tests. The last test looks
// mostly at the windows themselves, through a hide and three ways of coming back.
class Delegate : public NSObject, public NSApplicationDelegate {
 public:
  std::vector<std::string> log;
  // The answer applicationShouldTerminate gives; a test sets it before it calls terminate.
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
  // The delegate is detached before the application is activated and the windows are closed, so
  // none of this cleanup reaches its log.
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
  // With following switched off, the same signal that deactivated the application above has no
  // effect and adds nothing to the log.
  Q_EMIT qApp->applicationStateChanged(Qt::ApplicationInactive);
  EXPECT_TRUE(NSApp->isActive());  // headless: the layer's own model decides
}

TEST_F(ApplicationTest, AReopenTellsWhetherAWindowIsOnScreenAndFilesGoToOpenFile) {
  NSApp->reopen();
  auto window = HostWindow(nullptr, NSSize(100, 100));
  NSApp->reopen();
  window->miniaturize(nullptr);
  // A window minimised by itself counts as off screen, so the delegate hears "reopen 0", although
  // the window is back by the time the call returns.
  NSApp->reopen();
  // The window minimised on its own comes back too, key.
  EXPECT_FALSE(window->isMiniaturized());
  EXPECT_TRUE(window->isKeyWindow());
  NSApp->openFile("/home/user/My Mix.kesto");
  EXPECT_EQ(delegate->log,
            (std::vector<std::string>{"reopen 0", "reopen 1", "reopen 0", "open /home/user/My Mix.kesto"}));
}

TEST_F(ApplicationTest, TerminateAsksTheDelegateFirst) {
  delegate->reply = NSTerminateCancel;
  EXPECT_TRUE(NSApp->sendAction("terminate:", nullptr, nullptr));
  delegate->reply = NSTerminateLater;
  NSApp->terminate(nullptr);
  // A refusal ends the pending request without a log entry; the later reply of true is what yields
  // the first "willTerminate". The test goes on running after it, so terminating here does not end
  // the process.
  NSApp->replyToApplicationShouldTerminate(false);
  EXPECT_EQ(delegate->log, (std::vector<std::string>{"shouldTerminate", "shouldTerminate"}));
  NSApp->replyToApplicationShouldTerminate(true);
  delegate->reply = NSTerminateNow;
  NSApp->terminate(nullptr);
  EXPECT_EQ(delegate->log, (std::vector<std::string>{"shouldTerminate", "shouldTerminate", "willTerminate",
                                                     "shouldTerminate", "willTerminate"}));
}

// Hiding minimises every window shown; the application comes back whole,
// whichever way it is unhidden. A window closed while hidden and shown
// again shows as it is (not minimised).
TEST_F(ApplicationTest, EveryWindowAHideMinimisedComesBack) {
  auto main = std::make_shared<NSWindow>(NSRect(100, 100, 300, 200),
                                         NSWindowStyleMaskTitled | NSWindowStyleMaskMiniaturizable);
  // Neither this window nor the panel has the miniaturizable style, yet hiding must minimise them
  // too.
  auto second = std::make_shared<NSWindow>(NSRect(500, 100, 200, 100), NSWindowStyleMaskTitled);
  auto panel = std::make_shared<NSPanel>(NSRect(300, 300, 100, 100), NSWindowStyleMaskTitled);
  panel->setFloatingPanel(true);
  main->makeKeyAndOrderFront();
  second->orderFront();
  panel->orderFront();
  const std::vector<NSWindow*> all = {main.get(), second.get(), panel.get()};
  auto shown = [](NSWindow* w) {
    return w->isVisible() && !w->isMiniaturized() && WidgetOf(w)->isVisible() && !WidgetOf(w)->isMinimized();
  };
  // An ASSERT that fails in here returns from the lambda only, so the test body carries on after
  // it.
  auto hide = [&] {
    ASSERT_TRUE(NSApp->sendAction("hide:", nullptr, nullptr));
    Drain();
    for (NSWindow* w : all) ASSERT_TRUE(w->isMiniaturized());
  };
  struct Case {
    const char* how;
    std::function<void()> unhide;
  };
  const Case cases[] = {
      {"a later start", [] { NSApp->reopen(); }},
      {"activation", [] {
         NSApp->deactivate();
         NSApp->activateIgnoringOtherApps(true);
       }},
      {"Show All", [] { NSApp->sendAction("unhideAllApplications:", nullptr, nullptr); }},
  };
  // Each round starts from windows the round before brought back, so one failed unhide can also
  // upset the rounds after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    hide();
    c.unhide();
    Drain();
    for (NSWindow* w : all) EXPECT_TRUE(shown(w)) << w->frame().origin.x;
  }
  // The later start found the windows back on screen.
  ASSERT_FALSE(delegate->log.empty());
  // Unlike a window minimised by itself, windows minimised by a hide are restored before the
  // delegate is asked, hence 1 and not 0.
  EXPECT_EQ(delegate->log.front(), "reopen 1");

  hide();
  panel->close();
  panel->makeKeyAndOrderFront();
  Drain();
  EXPECT_TRUE(shown(panel.get()));
  EXPECT_TRUE(panel->isKeyWindow());
}
