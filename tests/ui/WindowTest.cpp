// Windows: screen placement on Qt, the strip under a title bar left to the
// window manager, frameless rules, order by level and
// recency, key and main status, closing, the responder chain of actions.
#include <unistd.h>

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>

#include <climits>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "ViewFixtures.h"

using namespace ws::test;

class WindowTest : public ::testing::Test {
 protected:
  void TearDown() override {
    CloseAllWindows();
    SetScreens({NSRect(0, 0, 1440, 900)});
  }
  std::shared_ptr<NSWindow> make(NSRect frame, NSWindowStyleMask style = NSWindowStyleMaskTitled) {
    return std::make_shared<NSWindow>(frame, style);
  }
};

TEST_F(WindowTest, TheFrameIsTheContentRectangleFromTheScreensBottomLeft) {
  auto w = make(NSRect(100, 200, 400, 300));
  w->orderFront();
  Drain();
  EXPECT_EQ(WidgetOf(w)->geometry(), QRect(100, 900 - 200 - 300, 400, 300));
  EXPECT_EQ(w->contentView()->frame(), NSRect(0, 0, 400, 300));
  w->setFrame(NSRect(0, 0, 200, 100));
  EXPECT_EQ(WidgetOf(w)->geometry(), QRect(0, 800, 200, 100));
  EXPECT_EQ(w->contentView()->frame().size, NSSize(200, 100));
  EXPECT_EQ(w->convertPointToScreen(NSPoint(10, 10)), NSPoint(10, 10));
  // Room above the content (a menu bar) grows the Qt window, not the frame.
  w->setTopInset(20);
  EXPECT_EQ(WidgetOf(w)->geometry(), QRect(0, 780, 200, 120));
  EXPECT_EQ(WidgetOf(w->contentView())->geometry(), QRect(0, 20, 200, 100));
  EXPECT_EQ(w->frame(), NSRect(0, 0, 200, 100));
}

// A content view reaching under the title bar leaves a strip there for
// it: the window manager's title bar stands above the window instead, so
// the window shows its content from below the strip, and its frame, its
// views and every point in them stay as they are.
TEST_F(WindowTest, AFullSizeContentWindowLeavesItsTitlebarStripToTheWindowManager) {
  constexpr NSWindowStyleMask kFullSize = NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                                          NSWindowStyleMaskResizable | NSWindowStyleMaskFullSizeContentView;
  auto w = make(NSRect(100, 200, 400, 300), kFullSize);
  auto content = std::make_shared<FillView>(NSRect(0, 0, 400, 300), NSColor::blueColor(), NSRect(0, 0, 400, 300));
  auto strip = std::make_shared<FillView>(NSRect(0, 280, 400, 20), NSColor::redColor(), NSRect(0, 0, 400, 20));
  auto probe = std::make_shared<EventProbe>(NSRect(0, 0, 400, 300));
  content->addSubview(strip);
  content->addSubview(probe);
  w->setContentView(content);
  w->setMinSize(NSSize(100, 120));
  w->setMaxSize(NSSize(1000, 700));
  w->setTitlebarStripHeight(20);
  w->orderFront();
  Drain();
  QWidget* widget = WidgetOf(w);
  EXPECT_EQ(widget->geometry(), QRect(100, 900 - 200 - 300 + 20, 400, 280));
  EXPECT_EQ(widget->minimumHeight(), 100);
  EXPECT_EQ(widget->maximumHeight(), 680);
  EXPECT_EQ(w->frame(), NSRect(100, 200, 400, 300));
  EXPECT_EQ(w->contentView()->frame(), NSRect(0, 0, 400, 300));
  EXPECT_EQ(WidgetOf(w->contentView())->geometry(), QRect(0, -20, 400, 300));
  const QImage shown = GrabWindow(w.get());
  EXPECT_EQ(shown.size(), QSize(400, 280));
  EXPECT_EQ(shown.pixelColor(10, 0), QColor(Qt::blue)) << "the strip is not shown";

  // Qt's top left is the content 20 points below its top.
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(widget, &press);
  ASSERT_EQ(probe->seen.size(), 1u);
  EXPECT_EQ(probe->seen[0].location, NSPoint(5, 275));

  // The window manager's resize: the frame keeps the strip.
  widget->setGeometry(QRect(100, 420, 500, 380));
  EXPECT_EQ(w->frame(), NSRect(100, 100, 500, 400));
  EXPECT_EQ(w->contentView()->frame().size, NSSize(500, 400));

  // No strip to leave out: no full-size content, frameless, a pop-up, or
  // none declared.
  struct Case {
    const char* what;
    std::function<void(NSWindow&)> change;
  };
  const Case cases[] = {
      {"no full-size content", [&](NSWindow& x) { x.setStyleMask(kFullSize & ~NSWindowStyleMaskFullSizeContentView); }},
      {"frameless",
       [](NSWindow& x) {
         x.setTitleVisibility(NSWindowTitleHidden);
         for (NSWindowButton b : {NSWindowCloseButton, NSWindowMiniaturizeButton, NSWindowZoomButton})
           x.standardWindowButton(b)->setHidden(true);
       }},
      {"pop-up", [](NSWindow& x) { x.setPopUp(true); }},
      {"no strip", [](NSWindow& x) { x.setTitlebarStripHeight(0); }},
  };
  for (const Case& c : cases) {
    auto other = make(NSRect(0, 0, 200, 100), kFullSize);
    other->setTitlebarStripHeight(20);
    c.change(*other);
    EXPECT_EQ(WidgetOf(other)->geometry(), QRect(0, 800, 200, 100)) << c.what;
  }
  // A strip that is not a number: none.
  w->setTitlebarStripHeight(std::nan(""));
  EXPECT_EQ(widget->height(), 400);
}

TEST_F(WindowTest, AWindowsPictureCanBeWrittenToAFile) {
  auto w = make(NSRect(0, 0, 40, 30), NSWindowStyleMaskBorderless);
  w->setBackgroundColor(NSColor::redColor());
  w->orderFront();
  std::string path = ::testing::TempDir() + "/window.png";
  ASSERT_TRUE(ws::WriteWindowImage(w.get(), path));
  QImage image(QString::fromStdString(path));
  EXPECT_EQ(image.size(), QSize(40, 30));
  EXPECT_EQ(image.pixelColor(20, 15), QColor(Qt::red));
  EXPECT_FALSE(ws::WriteWindowImage(w.get(), "/nonexistent-dir/window.png"));
}

TEST_F(WindowTest, FramelessWhenUntitledOrWhenTitleAndAllButtonsAreHidden) {
  auto untitled = make(NSRect(0, 0, 50, 50), NSWindowStyleMaskBorderless);
  EXPECT_TRUE(untitled->isFrameless());
  EXPECT_TRUE(WidgetOf(untitled)->windowFlags() & Qt::FramelessWindowHint);
  auto titled = make(NSRect(0, 0, 50, 50), NSWindowStyleMaskTitled | NSWindowStyleMaskClosable);
  EXPECT_FALSE(WidgetOf(titled)->windowFlags() & Qt::FramelessWindowHint);
  titled->setTitleVisibility(NSWindowTitleHidden);
  titled->standardWindowButton(NSWindowCloseButton)->setHidden(true);
  titled->standardWindowButton(NSWindowMiniaturizeButton)->setHidden(true);
  EXPECT_FALSE(titled->isFrameless());
  titled->standardWindowButton(NSWindowZoomButton)->setHidden(true);
  EXPECT_TRUE(titled->isFrameless());
  EXPECT_TRUE(WidgetOf(titled)->windowFlags() & Qt::FramelessWindowHint);
}

TEST_F(WindowTest, OrderFollowsLevelThenRecencyAndKeyStatusMoves) {
  auto a = make(NSRect(0, 0, 50, 50));
  auto b = make(NSRect(0, 0, 50, 50));
  auto panel = std::make_shared<NSPanel>(NSRect(0, 0, 50, 50), NSWindowStyleMaskTitled);
  panel->setFloatingPanel(true);
  EXPECT_EQ(panel->level(), 3);
  panel->orderFront();
  a->makeKeyAndOrderFront();
  b->makeKeyAndOrderFront();
  EXPECT_EQ(NSApp->orderedWindows(), (std::vector<NSWindow*>{panel.get(), b.get(), a.get()}));
  EXPECT_TRUE(b->isKeyWindow());
  EXPECT_FALSE(a->isKeyWindow());
  EXPECT_EQ(NSApp->mainWindow(), b.get());
  a->orderFront();
  EXPECT_EQ(NSApp->orderedWindows(), (std::vector<NSWindow*>{panel.get(), a.get(), b.get()}));
  EXPECT_TRUE(b->isKeyWindow());  // ordering front does not take the key
  b->orderOut();
  EXPECT_FALSE(b->isVisible());
  // The window in front that can become main takes over, not the panel in
  // front of it.
  EXPECT_EQ(NSApp->keyWindow(), a.get());
  EXPECT_EQ(NSApp->mainWindow(), a.get());
  a->orderOut();
  EXPECT_EQ(NSApp->keyWindow(), panel.get());  // the frontmost that can be key takes over
  EXPECT_EQ(NSApp->mainWindow(), nullptr);     // a panel never becomes main
}

// A pop-up menu closed (Escape, a choice, hidden) gives key status back to
// the window that was key when it opened, whatever lies in front: a
// floating panel takes it only when the menu opened from the panel.
TEST_F(WindowTest, APopUpGivesKeyStatusBackToTheWindowThatWasKeyBeforeIt) {
  auto main = make(NSRect(0, 0, 300, 200));
  auto other = make(NSRect(400, 0, 300, 200));
  auto panel = std::make_shared<NSPanel>(NSRect(0, 300, 100, 100), NSWindowStyleMaskTitled);
  panel->setFloatingPanel(true);
  auto menu = std::make_shared<NSPanel>(NSRect(50, 50, 80, 60), NSWindowStyleMaskTitled);
  menu->setLevel(NSFloatingWindowLevel);
  menu->setPopUp(true);
  auto sub = std::make_shared<NSPanel>(NSRect(130, 50, 80, 60), NSWindowStyleMaskTitled);
  sub->setLevel(NSFloatingWindowLevel);
  sub->setPopUp(true);
  other->makeKeyAndOrderFront();
  main->makeKeyAndOrderFront();
  panel->makeKeyAndOrderFront();
  struct Case {
    const char* name;
    std::shared_ptr<NSWindow> opener;
    bool subMenu;       // a sub-menu beside it took key status too
    bool openerCloses;  // the window it opened from closed meanwhile
    std::function<void()> close;
    NSWindow* expected;
  };
  const std::vector<Case> cases = {
      {"closed", main, false, false, [&] { menu->close(); }, main.get()},
      {"ordered out", main, false, false, [&] { menu->orderOut(); }, main.get()},
      {"from the other window", other, false, false, [&] { menu->close(); }, other.get()},
      {"from the panel", panel, false, false, [&] { menu->close(); }, panel.get()},
      {"with a sub-menu", main, true, false, [&] { sub->close(); menu->close(); }, main.get()},
      {"its sub-menu closed", main, true, false, [&] { sub->close(); }, menu.get()},
      {"its window gone", other, false, true, [&] { menu->close(); }, main.get()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.opener->makeKeyAndOrderFront();
    panel->orderFront();  // floats in front of every window
    menu->makeKeyAndOrderFront();
    if (c.subMenu) {
      sub->orderFront();
      sub->makeKeyWindow();
    }
    ASSERT_TRUE((c.subMenu ? sub : menu)->isKeyWindow());
    if (c.openerCloses) c.opener->orderOut();
    c.close();
    EXPECT_EQ(NSApp->keyWindow(), c.expected);
    menu->close();
    EXPECT_EQ(NSApp->keyWindow(), c.expected == menu.get() ? c.opener.get() : c.expected);
    if (c.openerCloses) other->orderFront();
  }
}

// A delegate that lets its window go once it resigned key (or main): the
// window that takes over, and the one that went, leave nothing behind
// that touches it.
TEST_F(WindowTest, AWindowLetGoByItsDelegateAsItResignsIsNotTouchedAfterwards) {
  class LettingGo : public NSObject, public NSWindowDelegate {
   public:
    std::shared_ptr<NSWindow> held;
    void windowDidResignKey(NSWindow*) override { held.reset(); }
    void windowDidResignMain(NSWindow*) override { held.reset(); }
  };
  int resigned = 0;
  const int token = ws::AddWindowObserver([&](NSWindow*, ws::WindowEvent event) {
    if (event == ws::WindowEvent::DidResignKey || event == ws::WindowEvent::DidResignMain) ++resigned;
  });
  for (bool key : {true, false}) {
    SCOPED_TRACE(key ? "key" : "main");
    auto delegate = std::make_shared<LettingGo>();
    delegate->held = make(NSRect(0, 0, 100, 100));
    ws::WeakRef<NSWindow> weak(delegate->held.get());
    delegate->held->setDelegate(delegate.get());
    key ? delegate->held->makeKeyWindow() : delegate->held->makeMainWindow();
    auto other = make(NSRect(200, 0, 100, 100));
    resigned = 0;
    key ? other->makeKeyWindow() : other->makeMainWindow();
    EXPECT_FALSE(weak.get());
    EXPECT_GE(resigned, 1) << "observers hear it resign before it goes";
    EXPECT_TRUE(key ? other->isKeyWindow() : other->isMainWindow());
  }
  ws::RemoveWindowObserver(token);
}

TEST_F(WindowTest, QtActivationFeedsTheKeyWindowWhenFollowed) {
  auto a = make(NSRect(0, 0, 50, 50));
  auto b = make(NSRect(300, 0, 50, 50));
  a->makeKeyAndOrderFront();
  b->orderFront();
  SetFollowsQtActivation(true);
  QApplication::setActiveWindow(WidgetOf(b));
  Drain();
  EXPECT_TRUE(b->isKeyWindow());
  SetFollowsQtActivation(false);
}

class MiniaturizeDelegate : public NSObject, public NSWindowDelegate {
 public:
  std::vector<std::string> log;
  void windowDidMiniaturize(NSWindow*) override { log.push_back("minimised"); }
  void windowDidDeminiaturize(NSWindow*) override { log.push_back("restored"); }
};

// Made key and ordered front, a minimised window comes back and is key,
// whether the application minimised it or the window manager did (the
// window follows the window manager's minimising and restoring).
TEST_F(WindowTest, AMinimisedWindowMadeKeyAndOrderedFrontComesBack) {
  struct Case {
    const char* who;
    std::function<void(NSWindow&)> minimise;
  };
  const Case cases[] = {
      {"the application", [](NSWindow& w) { w.miniaturize(nullptr); }},
      {"the window manager", [](NSWindow& w) { WidgetOf(&w)->showMinimized(); }},
  };
  for (const Case& c : cases) {
    for (bool wasKey : {true, false}) {
      SCOPED_TRACE(std::string(c.who) + (wasKey ? ", key" : ", not key"));
      auto delegate = std::make_shared<MiniaturizeDelegate>();
      auto w = make(NSRect(100, 100, 300, 200), NSWindowStyleMaskTitled | NSWindowStyleMaskMiniaturizable);
      auto other = make(NSRect(500, 100, 300, 200));
      w->setDelegate(delegate.get());
      w->makeKeyAndOrderFront();
      other->orderFront();
      if (!wasKey) other->makeKeyWindow();
      c.minimise(*w);
      Drain();
      EXPECT_TRUE(w->isMiniaturized());
      EXPECT_TRUE(w->isVisible());
      w->makeKeyAndOrderFront();
      Drain();
      EXPECT_FALSE(w->isMiniaturized());
      EXPECT_FALSE(WidgetOf(w)->isMinimized());
      EXPECT_TRUE(WidgetOf(w)->isVisible());
      EXPECT_TRUE(w->isKeyWindow());
      EXPECT_EQ(delegate->log, (std::vector<std::string>{"minimised", "restored"}));
      // Restored by the window manager, the window is no longer minimised
      // either, and ordering it front leaves it as it is.
      c.minimise(*w);
      Drain();
      WidgetOf(w)->showNormal();
      Drain();
      EXPECT_FALSE(w->isMiniaturized());
      w->orderFront();
      EXPECT_EQ(delegate->log, (std::vector<std::string>{"minimised", "restored", "minimised", "restored"}));
      w->setDelegate(nullptr);
      w->orderOut();
      other->orderOut();
    }
  }
}

class CloseDelegate : public NSObject, public NSWindowDelegate {
 public:
  bool allow = false;
  int willClose = 0;
  bool windowShouldClose(NSWindow*) override { return allow; }
  void windowWillClose(NSWindow*) override { ++willClose; }
};

TEST_F(WindowTest, PerformCloseAsksTheDelegateAndTheWindowManagersCloseDoesTheSame) {
  auto delegate = std::make_shared<CloseDelegate>();
  std::weak_ptr<NSWindow> weak;
  {
    auto w = make(NSRect(0, 0, 50, 50), NSWindowStyleMaskTitled | NSWindowStyleMaskClosable);
    weak = w;
    w->setDelegate(delegate.get());
    w->makeKeyAndOrderFront();
  }
  ASSERT_FALSE(weak.expired());  // a visible window is kept
  WidgetOf(weak.lock())->close();  // the title bar's close button
  Drain();
  EXPECT_TRUE(weak.lock()->isVisible());
  delegate->allow = true;
  weak.lock()->performClose();
  EXPECT_EQ(delegate->willClose, 1);
  EXPECT_TRUE(weak.expired());  // ordered out and no longer held
}

TEST_F(WindowTest, ScreensAreBottomLeftWithTheKeyWindowsScreenAsMain) {
  SetScreens({NSRect(0, 0, 1024, 640), NSRect(1024, 0, 800, 600)});
  ASSERT_EQ(NSScreen::screens().size(), 2u);
  EXPECT_EQ(NSScreen::mainScreen()->frame(), NSRect(0, 0, 1024, 640));
  auto w = make(NSRect(1100, 100, 200, 200));
  w->makeKeyAndOrderFront();
  EXPECT_EQ(NSScreen::mainScreen()->frame(), NSRect(1024, 0, 800, 600));
  EXPECT_EQ(WidgetOf(w)->geometry().top(), 640 - 100 - 200);  // from the primary screen's top
  w->center();
  EXPECT_EQ(w->frame().origin.x, 1324);
}

class ActionTarget : public NSView {
 public:
  explicit ActionTarget(std::string name, std::vector<std::string>& log) : NSView(NSRect(0, 0, 10, 10)), name_(name) {
    registerAction("doIt:", [this, &log](NSObject*) { log.push_back(name_); });
  }
  bool acceptsFirstResponder() override { return true; }

 private:
  std::string name_;
};

class AppDelegate : public NSObject, public NSApplicationDelegate {};

TEST_F(WindowTest, SendActionWalksRespondersWindowDelegateAppAndAppDelegate) {
  std::vector<std::string> log;
  auto w = make(NSRect(0, 0, 100, 100));
  auto outer = std::make_shared<ActionTarget>("outer", log);
  auto inner = std::make_shared<NSView>(NSRect(0, 0, 5, 5));
  w->contentView()->addSubview(outer);
  outer->addSubview(inner);
  w->makeKeyAndOrderFront();
  auto first = std::make_shared<EventProbe>(NSRect(0, 0, 1, 1));
  first->acceptsFirst = true;
  inner->addSubview(first);
  w->makeFirstResponder(first.get());
  EXPECT_TRUE(NSApp->sendAction("doIt:", nullptr, nullptr));
  EXPECT_EQ(log, std::vector<std::string>{"outer"});

  outer->unregisterAction("doIt:");
  auto windowDelegate = std::make_shared<CloseDelegate>();
  windowDelegate->registerAction("doIt:", [&](NSObject*) { log.push_back("window delegate"); });
  w->setDelegate(windowDelegate.get());
  EXPECT_TRUE(NSApp->sendAction("doIt:", nullptr, nullptr));
  EXPECT_EQ(log.back(), "window delegate");

  w->setDelegate(nullptr);
  auto appDelegate = std::make_shared<AppDelegate>();
  appDelegate->registerAction("doIt:", [&](NSObject*) { log.push_back("app delegate"); });
  NSApp->setDelegate(appDelegate.get());
  EXPECT_TRUE(NSApp->sendAction("doIt:", nullptr, nullptr));
  EXPECT_EQ(log.back(), "app delegate");
  NSApp->registerAction("doIt:", [&](NSObject*) { log.push_back("app"); });
  EXPECT_TRUE(NSApp->sendAction("doIt:", nullptr, nullptr));
  EXPECT_EQ(log.back(), "app");
  NSApp->unregisterAction("doIt:");
  NSApp->setDelegate(nullptr);
  EXPECT_FALSE(NSApp->sendAction("doIt:", nullptr, nullptr));
  EXPECT_FALSE(NSApp->sendAction("doIt:", outer.get(), nullptr));  // a target that does not answer
}

TEST_F(WindowTest, FirstResponderChangesAreObservedAndRefusalsKeepTheWindow) {
  auto w = make(NSRect(0, 0, 100, 100));
  auto view = std::make_shared<EventProbe>(NSRect(0, 0, 10, 10));
  w->contentView()->addSubview(view);
  std::vector<NSResponder*> changes;
  int token = ws::AddFirstResponderObserver([&](NSWindow*, NSResponder*, NSResponder* now) { changes.push_back(now); });
  EXPECT_FALSE(w->makeFirstResponder(view.get()));  // it refuses
  EXPECT_EQ(w->firstResponder(), w.get());
  view->acceptsFirst = true;
  EXPECT_TRUE(w->makeFirstResponder(view.get()));
  EXPECT_EQ(w->firstResponder(), view.get());
  view->removeFromSuperview();  // leaving the window gives the status back
  EXPECT_EQ(w->firstResponder(), w.get());
  ws::RemoveFirstResponderObserver(token);
  EXPECT_EQ(changes, (std::vector<NSResponder*>{w.get(), view.get(), w.get()}));
}

// What the window manager (and a taskbar) shows: the window's own title,
// or the application's name (the main bundle's) where the title is hidden
// or empty; the title follows every later change of either.
// The window system's class of every window (what a taskbar tells programs
// apart by): the executable's name and, once a window shows, the
// application's name; a title set for the taskbar wins over the rest.
TEST_F(WindowTest, WindowsCarryTheProgramsAndTheApplicationsNamesAndATaskbarTitle) {
  auto w = make(NSRect(0, 0, 80, 60), NSWindowStyleMaskTitled);
  w->setTitleVisibility(NSWindowTitleHidden);
  w->orderFront(nullptr);
  char path[PATH_MAX] = {};
  ASSERT_GT(::readlink("/proc/self/exe", path, sizeof path - 1), 0);
  const std::string executable(path);
  ASSERT_FALSE(QCoreApplication::arguments().isEmpty());
  EXPECT_EQ(QCoreApplication::arguments().front().toStdString(), executable.substr(executable.rfind('/') + 1));
  EXPECT_EQ(QCoreApplication::applicationName().toStdString(), "UI Tests");

  EXPECT_EQ(WidgetOf(w)->windowTitle().toStdString(), "UI Tests");
  w->setMiniwindowTitle("Live recording at the big festival");
  EXPECT_EQ(WidgetOf(w)->windowTitle().toStdString(), "Live recording at the big festival");
  w->setTitle("Inserts");
  w->setTitleVisibility(NSWindowTitleVisible);
  EXPECT_EQ(WidgetOf(w)->windowTitle().toStdString(), "Live recording at the big festival");
  w->setMiniwindowTitle("");
  EXPECT_EQ(WidgetOf(w)->windowTitle().toStdString(), "Inserts");
}

TEST_F(WindowTest, TheWindowManagerGetsTheTitleOrTheApplicationsName) {
  auto w = make(NSRect(0, 0, 80, 60), NSWindowStyleMaskTitled | NSWindowStyleMaskClosable);
  auto shown = [&] { return WidgetOf(w)->windowTitle().toStdString(); };
  EXPECT_EQ(shown(), "UI Tests");  // no title yet
  w->setTitle("Inserts");
  EXPECT_EQ(shown(), "Inserts");
  w->setTitleVisibility(NSWindowTitleHidden);
  EXPECT_EQ(shown(), "UI Tests");
  EXPECT_EQ(w->title(), "Inserts");  // the window keeps its own title
  w->setTitleVisibility(NSWindowTitleVisible);
  EXPECT_EQ(shown(), "Inserts");
  w->setTitle("");
  EXPECT_EQ(shown(), "UI Tests");
  auto borderless = make(NSRect(0, 0, 20, 20), NSWindowStyleMaskBorderless);
  EXPECT_EQ(WidgetOf(borderless)->windowTitle().toStdString(), "UI Tests");
}
