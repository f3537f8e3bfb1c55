#pragma once
// The application object. NSApplication::sharedApplication() makes it (and
// Qt's application) once; NSApp points to it. run() runs Qt's event loop,
// which also drives the process's main run loop (main-queue blocks,
// run-loop timers, NSTimers) on the process clock.
//
// sendEvent: local monitors first, then the event's window (key events: the
// key window); a key-down with Command goes to the views' key equivalents
// and the main menu before it is typed.
// sendAction: to the target, or (target null) along the key window's
// responders, the key window and its delegate, the main window's
// responders if it is another one, NSApp and NSApp's delegate.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/NSEvent.h"
#include "ui/NSResponder.h"

class NSWindow;
class NSMenu;

enum NSApplicationTerminateReply : NSUInteger {
  NSTerminateCancel = 0,
  NSTerminateNow = 1,
  NSTerminateLater = 2,
};

class NSApplication;

// What the application tells its delegate. Every method has a default.
class NSApplicationDelegate {
 public:
  virtual ~NSApplicationDelegate() = default;
  virtual void applicationWillFinishLaunching() {}
  virtual void applicationDidFinishLaunching() {}
  virtual bool applicationOpenFile(NSApplication* app, const std::string& filename) { return false; }
  virtual NSApplicationTerminateReply applicationShouldTerminate(NSApplication* app) { return NSTerminateNow; }
  virtual void applicationWillTerminate() {}
  virtual bool applicationShouldHandleReopen(NSApplication* app, bool hasVisibleWindows) { return true; }
  virtual void applicationWillBecomeActive() {}
  virtual void applicationDidBecomeActive() {}
  virtual void applicationWillResignActive() {}
  virtual void applicationDidResignActive() {}
  virtual bool applicationShouldTerminateAfterLastWindowClosed(NSApplication* app) { return false; }
};

class NSApplication : public NSResponder {
 public:
  // Makes the application (and Qt's) on first call; the same object after.
  static NSApplication* sharedApplication();

  NSApplicationDelegate* delegate() const { return delegate_.get(); }
  void setDelegate(NSApplicationDelegate* delegate) { delegate_.reset(delegate); }

  // Runs the event loop until stop() or terminate.
  virtual void run();
  void stop(NSObject* sender = nullptr);
  bool isRunning() const { return running_; }
  // Asks the delegate (applicationShouldTerminate), tells it
  // (applicationWillTerminate) and leaves the event loop.
  virtual void terminate(NSObject* sender = nullptr);
  // Replies to a NSTerminateLater answer.
  void replyToApplicationShouldTerminate(bool shouldTerminate);

  virtual void sendEvent(NSEvent* event);
  void sendEvent(const std::shared_ptr<NSEvent>& event) { sendEvent(event.get()); }
  NSEvent* currentEvent() const { return currentEvent_.get(); }
  bool sendAction(const SEL& action, NSObject* target, NSObject* sender);
  // Who would receive the action (see sendAction); null when nobody.
  NSObject* targetForAction(const SEL& action, NSObject* target = nullptr, NSObject* sender = nullptr) const;

  // Windows: every window alive, and the visible ones front to back.
  std::vector<NSWindow*> windows() const;
  std::vector<NSWindow*> orderedWindows() const;
  NSWindow* keyWindow() const;
  NSWindow* mainWindow() const;
  NSWindow* windowWithWindowNumber(NSInteger number) const;
  void arrangeInFront(NSObject* sender = nullptr);
  void miniaturizeAll(NSObject* sender = nullptr);
  // "hide:" minimises every window shown; "unhideAllApplications:" brings
  // every one of them back (and any other minimised window), as does the
  // application's activation and a later start (reopen) while it is
  // hidden. A window closed meanwhile stays closed.
  void hide(NSObject* sender = nullptr);
  void unhideAllApplications(NSObject* sender = nullptr);
  bool isHidden() const { return hidden_; }

  // Activation.
  bool isActive() const { return active_; }
  void activateIgnoringOtherApps(bool flag);
  void deactivate();

  NSMenu* mainMenu() const { return mainMenu_.get(); }
  // Shown as a menu bar above the content of the main window (the window
  // that was main when the menu was set, or the next one to become main),
  // following every change of the menu; items are enabled as
  // NSMenu::isItemEnabledNow says, checked when their state is not off,
  // and show their key equivalents.
  virtual void setMainMenu(const std::shared_ptr<NSMenu>& menu);
  NSMenu* windowsMenu() const { return windowsMenu_.get(); }
  void setWindowsMenu(const std::shared_ptr<NSMenu>& menu) { windowsMenu_ = menu; }
  // Offers a key-down to the main menu's key equivalents.
  virtual bool performMenuKeyEquivalent(NSEvent* event);

  // The layer's side: called by Qt's application state.
  void qtActivationChanged(bool active);
  // The layer's side: another start of the application, without files,
  // asks this one to come forward: activates and asks the delegate
  // (applicationShouldHandleReopen with whether a window is on screen).
  void reopen();
  // The layer's side: a file handed over by another start.
  void openFile(const std::string& path);

 protected:
  NSApplication();

 private:
  friend class NSWindow;
  friend int NSApplicationMain(int argc, const char* argv[]);
  ws::WeakRef<NSApplicationDelegate> delegate_;
  std::shared_ptr<NSEvent> currentEvent_;
  std::shared_ptr<NSMenu> mainMenu_;
  std::shared_ptr<NSMenu> windowsMenu_;
  bool running_ = false;
  bool active_ = true;
  bool hidden_ = false;
};

extern NSApplication* NSApp;

// Runs the application (the shared application with its delegate, set
// before): opens the main bundle and presents its identifier to the audio
// server; runs as the one instance of that identifier (a later start hands
// its files, or a reopen, to this one and exits); delivers the command
// line's files (every argument, made absolute) through
// applicationOpenFile, then applicationDidFinishLaunching; runs the event
// loop. SIGINT, SIGTERM and SIGHUP run applicationWillTerminate on the main
// thread and end the process with status 0 (see
// ws::SetTerminationSignalHandler). Does not return: the process ends
// with status 0 when the application terminates.
int NSApplicationMain(int argc, const char* argv[]);

namespace ws {
// The files NSApplicationMain opens from its arguments: every non-empty one
// after argv[0], made absolute against the working folder and normalised
// (an argument that cannot be made absolute stays as given).
std::vector<std::string> FilesFromArguments(int argc, const char* const argv[]);
// Replaces what the termination signals do on the main thread (the signal
// number is passed); null restores the default.
void SetTerminationSignalHandler(std::function<void(int signal)> handler);
// The default: applicationWillTerminate, the user defaults written, the
// process ended with status 0.
void TerminateForSignal(int signal);
}  // namespace ws
