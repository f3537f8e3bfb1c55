// A small application for the desktop tests: it launches as the control
// application does (its first window ordered front, then made key and
// ordered front), says its window's X id, and then takes commands, one a
// line, on its standard input:
//   front   the first window ordered front and made key again
//   new     a second window made key and ordered front
//   hide    the first window ordered out
//   show    the first window ordered front and made key (shown anew)
//   level   the first window kept above others and back (new hints)
//   kind    the first window made a floating panel and back
//   panel   a floating panel (no title bar, as the hover-help panel is)
//           made key and ordered front
//   zoom    the first window, with the application's menu bar, zoomed
//   activate  the application asks to be activated
//   strip   the first window's content reaches under a title bar strip of
//           its own, which the window manager's title bar replaces (as the
//           Essentials window's does)
//   tall    the first window made as tall as the screen
//   talloff the same while the first window is ordered out, then shown
//   ontop   the first window, ordered out, shown again kept above other
//           windows (as the Essentials window is, kept on top)
//   offtop  the first window back at the normal level
//   popup   a pop-up window (a pop-up button's menu) shown, as the window
//           system shows one over the window in front
//   menu    a pop-up button's menu made key and ordered front, as the
//           control application opens one; Escape closes it
//   closenew  the second window closed
//   apphide the application hidden (Hide in its menu)
//   mini    the first window minimised by the application (Window >
//           Minimize in its menu)
//   clearpanel  a floating panel as the Hover Help and Remote panels are
//           (no title bar, a clear background, one size) made key and
//           ordered front
//   reopen  a later start hands over with no file
//   open    a file handed over by a later start: the first window comes
//           front and is made key, as the control application recalls a
//           snapshot's windows
//   state   prints "state active" or "state inactive": whether the
//           application has the desktop's focus
//   focus   prints "focus first", "focus second", "focus panel" or "focus
//           none": which of its windows has the focus by the window system
//           events the application has read so far
//   order   prints "order first" or "order second": which of its first
//           and second windows the application takes for the one in front
//   at      prints "at first", "at second" or "at none": which of its
//           windows the layer finds in front at the middle of where the
//           first and the second window overlap
// After each command it prints "done" once the X server has every request
// it made. Keys that reach a key window print "key <characters>".
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QWidget>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "ui/NSApplication.h"
#include "ui/NSMenu.h"
#include "ui/NSScreen.h"
#include "ui/NSView.h"
#include "ui/NSWindow.h"
#define MARIVANE_UI_TESTING_NO_GTEST
#include "ui/Testing.h"

namespace {

class KeyView : public NSView {
 public:
  explicit KeyView(std::string name) : NSView(NSRect(0, 0, 300, 200)), name_(std::move(name)) {}
  bool acceptsFirstResponder() override { return true; }
  void keyDown(NSEvent* event) override {
    std::printf("key %s %s\n", name_.c_str(), event->characters().c_str());
    std::fflush(stdout);
  }

 private:
  std::string name_;
};

// A pop-up button's menu: a floating pop-up panel that takes key status
// while it shows; Escape closes it.
class MenuPanel : public NSPanel {
 public:
  MenuPanel() : NSPanel(NSRect(160, 260, 120, 80), NSWindowStyleMaskFullSizeContentView, NSBackingStoreBuffered, true) {
    setLevel(NSFloatingWindowLevel);
    setPopUp(true);
  }
  bool canBecomeKeyWindow() const override { return true; }
  void cancelOperation(NSObject*) override { close(); }
};

std::shared_ptr<NSWindow> MakeWindow(const std::string& name, NSRect frame) {
  auto window = std::make_shared<NSWindow>(
      frame, NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskResizable);
  window->setTitle(name);
  auto view = std::make_shared<KeyView>(name);
  window->setContentView(view);
  window->setInitialFirstResponder(view.get());
  window->makeFirstResponder(view.get());
  return window;
}

unsigned long XId(const std::shared_ptr<NSWindow>& window) {
  return static_cast<unsigned long>(ws::test::WidgetOf(window)->winId());
}

// Every request made so far has reached the X server.
void SyncWithServer() {
  if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
    xcb_connection_t* c = x11->connection();
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
}

class Delegate : public NSObject, public NSApplicationDelegate {
 public:
  explicit Delegate(std::string name) : name_(std::move(name)) {}
  void applicationDidFinishLaunching() override {
    window = MakeWindow(name_, NSRect(100, 200, 400, 300));
    window->orderFront(nullptr);
    window->makeKeyAndOrderFront(nullptr);
    std::printf("window %lu\n", XId(window));
    std::fflush(stdout);
    notifier = std::make_unique<QSocketNotifier>(0, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] { command(); });
  }

  bool applicationOpenFile(NSApplication*, const std::string&) override {
    window->orderFront(nullptr);
    window->makeKeyAndOrderFront(nullptr);
    return true;
  }

  void command() {
    std::string line;
    if (!std::getline(std::cin, line)) {
      NSApp->terminate(nullptr);
      return;
    }
    if (line == "state") {
      std::printf("state %s\n",
                  QGuiApplication::applicationState() == Qt::ApplicationActive ? "active" : "inactive");
    } else if (line == "front") {
      window->orderFront(nullptr);
      window->makeKeyAndOrderFront(nullptr);
    } else if (line == "new") {
      second = MakeWindow(name_ + "-2", NSRect(150, 250, 300, 200));
      second->makeKeyAndOrderFront(nullptr);
      std::printf("window %lu\n", XId(second));
    } else if (line == "hide") {
      window->orderOut(nullptr);
    } else if (line == "show") {
      window->orderFront(nullptr);
      window->makeKeyAndOrderFront(nullptr);
    } else if (line == "level" || line == "kind") {
      // Kept above others and back; a floating panel's kind of window and
      // back (a new kind of window may be a new X window).
      window->setLevel(line == "level" ? NSWindowLevel(1) : NSFloatingWindowLevel);
      window->setLevel(NSNormalWindowLevel);
      std::printf("window %lu\n", XId(window));
    } else if (line == "panel") {
      panel = std::make_shared<NSPanel>(NSRect(200, 300, 200, 120),
                                        NSWindowStyleMaskTitled | NSWindowStyleMaskClosable);
      panel->setTitleVisibility(NSWindowTitleHidden);
      for (NSWindowButton b : {NSWindowMiniaturizeButton, NSWindowZoomButton, NSWindowCloseButton})
        panel->standardWindowButton(b)->setHidden(true);
      panel->setFloatingPanel(true);
      panel->makeKeyAndOrderFront(nullptr);
      std::printf("window %lu\n", XId(panel));
    } else if (line == "clearpanel") {
      panel = std::make_shared<NSPanel>(NSRect(220, 320, 220, 140),
                                        NSWindowStyleMaskTitled | NSWindowStyleMaskClosable);
      panel->setOpaque(false);
      panel->setBackgroundColor(NSColor::colorWithCalibratedWhite(0, 0));
      for (NSWindowButton b : {NSWindowMiniaturizeButton, NSWindowZoomButton, NSWindowCloseButton})
        panel->standardWindowButton(b)->setHidden(true);
      auto view = std::make_shared<KeyView>(name_ + "-panel");
      panel->contentView()->addSubview(view);
      panel->setInitialFirstResponder(view.get());
      panel->setTitleVisibility(NSWindowTitleHidden);
      panel->setTitlebarAppearsTransparent(true);
      panel->setStyleMask(panel->styleMask() | NSWindowStyleMaskFullSizeContentView);
      panel->setFloatingPanel(true);
      panel->setMinSize(panel->frame().size);
      panel->setMaxSize(panel->frame().size);
      panel->makeKeyAndOrderFront(nullptr);
      std::printf("window %lu\n", XId(panel));
    } else if (line == "mini") {
      window->miniaturize(nullptr);
    } else if (line == "zoom") {
      auto menu = std::make_shared<NSMenu>("Main");
      auto file = menu->addItemWithTitle("File", "", "");
      file->setSubmenu(std::make_shared<NSMenu>("File"));
      file->submenu()->addItemWithTitle("Close", "performClose:", "w");
      NSApp->setMainMenu(menu);
      window->zoom(nullptr);
    } else if (line == "activate") {
      NSApp->activateIgnoringOtherApps(true);
    } else if (line == "strip") {
      window->setTitleVisibility(NSWindowTitleHidden);
      window->setTitlebarAppearsTransparent(true);
      window->setStyleMask(window->styleMask() | NSWindowStyleMaskFullSizeContentView);
      window->setTitlebarStripHeight(20);
    } else if (line == "tall") {
      // As tall as the whole screen, its top at the screen's top, and no
      // lower (as the vertical Essentials window with many blocks).
      const NSRect screen = NSScreen::mainScreen()->frame();
      window->setMinSize(NSSize(100, screen.size.height));
      window->setFrame(NSRect(window->frame().origin.x, 0, window->frame().size.width, screen.size.height));
    } else if (line == "talloff") {
      // Made as tall as the screen while ordered out, then shown again.
      window->orderOut(nullptr);
      const NSRect screen = NSScreen::mainScreen()->frame();
      window->setMinSize(NSSize(100, screen.size.height));
      window->setFrame(NSRect(window->frame().origin.x, 0, window->frame().size.width, screen.size.height));
      window->makeKeyAndOrderFront(nullptr);
      std::printf("window %lu\n", XId(window));
    } else if (line == "ontop") {
      window->orderOut(nullptr);
      window->makeKeyAndOrderFront(nullptr);
      window->setLevel(4);
    } else if (line == "offtop") {
      window->setLevel(NSNormalWindowLevel);
    } else if (line == "popup") {
      popup = std::make_shared<NSWindow>(NSRect(120, 220, 80, 60), NSWindowStyleMaskBorderless);
      popup->setPopUp(true);
      popup->orderFront(nullptr);
    } else if (line == "menu") {
      menu = std::make_shared<MenuPanel>();
      menu->makeKeyAndOrderFront(nullptr);
      std::printf("window %lu\n", XId(menu));
    } else if (line == "closenew" && second) {
      second->close();
    } else if (line == "apphide") {
      NSApp->hide(nullptr);
    } else if (line == "reopen") {
      NSApp->reopen();
    } else if (line == "open") {
      NSApp->openFile("/nowhere/handed-over");
    } else if (line == "focus") {
      QWindow* focus = QGuiApplication::focusWindow();
      auto is = [focus](const std::shared_ptr<NSWindow>& w) {
        return focus && w && ws::test::WidgetOf(w)->windowHandle() == focus;
      };
      std::printf("focus %s\n", is(window) ? "first" : is(second) ? "second" : is(panel) ? "panel" : "none");
    } else if (line == "order" && second) {
      const char* front = "none";
      for (NSWindow* w : NSApp->orderedWindows())
        if (w == window.get() || w == second.get()) {
          front = w == window.get() ? "first" : "second";
          break;
        }
      std::printf("order %s\n", front);
    } else if (line == "at" && second) {
      const NSRect both = window->frame().intersection(second->frame());
      const NSInteger front = NSWindow::windowNumberAtPoint(NSPoint(both.midX(), both.midY()));
      std::printf("at %s\n", front == window->windowNumber()   ? "first"
                              : front == second->windowNumber() ? "second"
                                                                : "none");
    }
    SyncWithServer();
    std::printf("done\n");
    std::fflush(stdout);
  }

  std::shared_ptr<NSWindow> window, second, popup;
  std::shared_ptr<NSPanel> panel, menu;
  std::unique_ptr<QSocketNotifier> notifier;

 private:
  std::string name_;
};

}  // namespace

int main(int argc, const char* argv[]) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  NSApplication* app = NSApplication::sharedApplication();
  auto delegate = std::make_shared<Delegate>(argc > 1 ? argv[1] : "child");
  app->setDelegate(delegate.get());
  return NSApplicationMain(1, argv);
}
