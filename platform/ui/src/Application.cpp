// The application object, Qt's application and the main-loop driver.
#include <QApplication>
#include <QGuiApplication>
#include <QStyleFactory>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <atomic>
#include <cmath>
#include <cstdlib>

#include "Desktop.h"
#include "QtBridge.h"
#include "ui/NSUserDefaults.h"
#include "dispatch/RunLoop.h"

NSApplication* NSApp = nullptr;

namespace ws {
namespace {

// Lets Qt's event loop run the dispatch main loop: a wake from any thread
// posts one pump to the main thread; on the system clock a Qt timer stands
// in for the main loop's next timer (on the manual clock the clock's own
// advance wakes the loop).
class MainLoopDriver {
 public:
  MainLoopDriver() {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] { pump(); });
  }
  void wake() {
    if (pending_.exchange(true)) return;
    QMetaObject::invokeMethod(&timer_, [this] { pump(); }, Qt::QueuedConnection);
  }
  void pump() {
    pending_ = false;
    dispatch::RunMainLoopOnce();
    RunLayoutPass();
    arm();
  }
  void arm() {
    if (dispatch::IsManualClock()) {
      timer_.stop();
      return;
    }
    std::uint64_t next = dispatch::MainLoopNextTimerHostTime();
    if (next == ~0ull) {
      timer_.stop();
      return;
    }
    // Already set for that deadline: starting it again would only register
    // it with Qt anew.
    if (timer_.isActive() && next == armedFor_) return;
    armedFor_ = next;
    std::uint64_t now = dispatch::HostTimeNanos();
    std::uint64_t waitNs = next > now ? next - now : 0;
    int ms = static_cast<int>(std::min<std::uint64_t>((waitNs + 999'999) / 1'000'000, 24ull * 3600 * 1000));
    timer_.start(ms);
  }

 private:
  std::atomic<bool> pending_{false};
  QTimer timer_;
  // The main loop's timer deadline (host time) the timer was last set for.
  std::uint64_t armedFor_ = ~0ull;
};

MainLoopDriver* g_driver = nullptr;
bool g_followActivation = true;
// The application was asked to come forward (its launch, a second start,
// an explicit activation) and the desktop has not made it active yet.
bool g_activationAsked = false;
int g_beeps = 0;

struct Monitor : NSObject {
  NSEventMask mask = 0;
  NSEvent::MonitorHandler handler;
};
std::vector<std::shared_ptr<Monitor>>& Monitors() {
  static std::vector<std::shared_ptr<Monitor>> monitors;
  return monitors;
}

}  // namespace

namespace {
std::string ExecutableName() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "marivane";
  const std::string path(buffer, static_cast<std::size_t>(n));
  const std::size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? std::string("marivane") : name;
}
}  // namespace

bool IsHeadlessPlatform() {
  QString name = QGuiApplication::platformName();
  return name == "offscreen" || name == "minimal" || name == "minimalegl";
}

bool FollowsQtActivation() { return g_followActivation; }
void SetFollowsQtActivation(bool follow) { g_followActivation = follow; }

bool MayComeForward() {
  return g_activationAsked || QGuiApplication::applicationState() == Qt::ApplicationActive;
}
void AskForActivation() { g_activationAsked = true; }

void EnsureQtApplication() {
  if (QApplication::instance()) {
    if (!g_driver) {
      g_driver = new MainLoopDriver();
      dispatch::SetMainLoopWakeHook([] { g_driver->wake(); });
    }
    return;
  }
  // The executable's own name: the window system takes it as the instance
  // part of every window's class, so that a taskbar tells the programs
  // apart (the class part is the application's name, set before the first
  // window shows).
  static std::string executable = ExecutableName();
  static int argc = 1;
  static char* argv[] = {executable.data(), nullptr};
  // Never destroyed: views and windows may outlive main's scope.
  new QApplication(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  if (QStyle* fusion = QStyleFactory::create("Fusion")) QApplication::setStyle(fusion);
  g_followActivation = !IsHeadlessPlatform();
  g_driver = new MainLoopDriver();
  dispatch::SetMainLoopWakeHook([] { g_driver->wake(); });
  QObject::connect(qApp, &QGuiApplication::applicationStateChanged, [](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) g_activationAsked = false;
    if (NSApp) NSApp->qtActivationChanged(state == Qt::ApplicationActive);
  });
  g_driver->wake();
}

std::shared_ptr<NSEvent> RunLocalMonitors(const std::shared_ptr<NSEvent>& event) {
  auto monitors = Monitors();  // a copy: handlers may add or remove monitors
  std::shared_ptr<NSEvent> current = event;
  for (const auto& monitor : monitors) {
    if (!current) break;
    if (!(monitor->mask & NSEventMaskFromType(current->type()))) continue;
    // Skip monitors removed by an earlier handler.
    auto& live = Monitors();
    if (std::find(live.begin(), live.end(), monitor) == live.end()) continue;
    current = monitor->handler(current);
  }
  return current;
}

int BeepCount() { return g_beeps; }

}  // namespace ws

void NSBeep() {
  ++ws::g_beeps;
  if (QApplication::instance()) QApplication::beep();
}

std::shared_ptr<NSObject> NSEvent::addLocalMonitorForEventsMatchingMask(NSEventMask mask, MonitorHandler handler) {
  auto monitor = std::make_shared<ws::Monitor>();
  monitor->mask = mask;
  monitor->handler = std::move(handler);
  ws::Monitors().push_back(monitor);
  return monitor;
}

void NSEvent::removeMonitor(const std::shared_ptr<NSObject>& monitor) {
  auto& list = ws::Monitors();
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const std::shared_ptr<ws::Monitor>& m) { return m.get() == monitor.get(); }),
             list.end());
}

// ---------------------------------------------------------------------------

NSApplication* NSApplication::sharedApplication() {
  if (!NSApp) {
    ws::EnsureQtApplication();
    static std::shared_ptr<NSApplication> app(new NSApplication());
    NSApp = app.get();
  }
  return NSApp;
}

NSApplication::NSApplication() {
  registerAction("terminate:", [this](NSObject* sender) { terminate(sender); });
  registerAction("arrangeInFront:", [this](NSObject* sender) { arrangeInFront(sender); });
  registerAction("miniaturizeAll:", [this](NSObject* sender) { miniaturizeAll(sender); });
  registerAction("stop:", [this](NSObject* sender) { stop(sender); });
  // Hiding the application minimises its windows; there are no other
  // applications to hide.
  registerAction("hide:", [this](NSObject* sender) { hide(sender); });
  registerAction("unhide:", [this](NSObject* sender) { unhideAllApplications(sender); });
  registerAction("unhideAllApplications:", [this](NSObject* sender) { unhideAllApplications(sender); });
  registerAction("hideOtherApplications:", [](NSObject*) {});
}

namespace {
// The windows a hide minimised, front to back.
std::vector<ws::WeakRef<NSWindow>> g_minimisedByHide;
}  // namespace

void NSApplication::hide(NSObject*) {
  if (!hidden_) g_minimisedByHide.clear();
  for (NSWindow* w : orderedWindows()) {
    if (w->isMiniaturized()) continue;
    g_minimisedByHide.emplace_back(w);
    w->miniaturize(nullptr);
  }
  hidden_ = true;
}

void NSApplication::unhideAllApplications(NSObject*) {
  hidden_ = false;
  std::vector<std::shared_ptr<NSWindow>> back;
  for (auto& w : g_minimisedByHide)
    if (auto strong = retainObject(w.get())) back.push_back(strong);
  g_minimisedByHide.clear();
  for (NSWindow* w : orderedWindows())
    if (auto strong = retainObject(w); strong && std::find(back.begin(), back.end(), strong) == back.end())
      back.push_back(strong);
  // Back to front, so that the window in front at the hide is in front
  // again. A window ordered out while hidden comes back unminimised when
  // it is ordered front.
  for (auto it = back.rbegin(); it != back.rend(); ++it)
    if ((*it)->isMiniaturized()) (*it)->deminiaturize(nullptr);
}

void NSApplication::run() {
  ws::EnsureQtApplication();
  running_ = true;
  ws::RunLayoutPass();
  QApplication::exec();
  running_ = false;
}

void NSApplication::stop(NSObject*) {
  if (running_) QCoreApplication::exit(0);
}

void NSApplication::terminate(NSObject* sender) {
  NSApplicationTerminateReply reply = NSTerminateNow;
  if (auto* d = delegate()) reply = d->applicationShouldTerminate(this);
  if (reply != NSTerminateNow) return;
  replyToApplicationShouldTerminate(true);
}

void NSApplication::replyToApplicationShouldTerminate(bool shouldTerminate) {
  if (!shouldTerminate) return;
  if (auto* d = delegate()) d->applicationWillTerminate();
  // Under NSApplicationMain terminating does not come back.
  if (ws::RunsInApplicationMain()) ws::EndApplicationProcess();
  NSUserDefaults::standardUserDefaults()->synchronize();
  if (running_) QCoreApplication::exit(0);
}

void NSApplication::sendEvent(NSEvent* event) {
  if (!event) return;
  auto shared = retainObject(event);
  // An event that nobody owns (made on the stack) is dispatched as a copy.
  if (!shared) shared = event->copy();
  auto keep = currentEvent_;
  currentEvent_ = shared;
  ws::SetCurrentModifierFlags(shared->modifierFlags());
  NSEventType type = shared->type();
  bool isKey = type == NSEventTypeKeyDown || type == NSEventTypeKeyUp || type == NSEventTypeFlagsChanged;
  if (!isKey && type != NSEventTypeMouseEntered && type != NSEventTypeMouseExited) {
    if (NSWindow* w = shared->window()) ws::SetMouseLocation(w->convertPointToScreen(shared->locationInWindow()));
    ws::NotePointerWindow(shared->window(), shared.get());
  }

  std::shared_ptr<NSEvent> e = ws::RunLocalMonitors(shared);
  if (!e) return;
  currentEvent_ = e;

  if (e->type() == NSEventTypeKeyDown || e->type() == NSEventTypeKeyUp || e->type() == NSEventTypeFlagsChanged) {
    NSWindow* window = e->window() ? e->window() : keyWindow();
    if (e->type() == NSEventTypeKeyDown && (e->modifierFlags() & NSEventModifierFlagCommand)) {
      if (window && window->performKeyEquivalent(e.get())) return;
      if (performMenuKeyEquivalent(e.get())) return;
    }
    if (!window) {
      if (e->type() == NSEventTypeKeyDown) NSBeep();
      return;
    }
    auto keepWindow = retainObject(window);
    window->sendEvent(e.get());
    return;
  }
  if (NSWindow* window = e->window()) {
    auto keepWindow = retainObject(window);
    window->sendEvent(e.get());
  }
  // Over another window of the application the pointer still moves for the
  // key window's first responder (a menu follows rows outside its view).
  NSWindow* key = keyWindow();
  if (e->type() == NSEventTypeMouseMoved && key && key != e->window() && key->acceptsMouseMovedEvents()) {
    auto moved = e->copy();
    NSPoint screen = e->window() ? e->window()->convertPointToScreen(e->locationInWindow()) : NSEvent::mouseLocation();
    moved->setLocationInWindow(key->convertPointFromScreen(screen));
    moved->setWindow(key);
    auto keepKey = retainObject(key);
    key->firstResponder()->mouseMoved(moved.get());
  }
}

bool NSApplication::performMenuKeyEquivalent(NSEvent* event) {
  if (!mainMenu_) return false;
  auto keep = mainMenu_;
  return keep->performKeyEquivalent(event);
}

void NSApplication::setMainMenu(const std::shared_ptr<NSMenu>& menu) {
  mainMenu_ = menu;
  ws::MenuBarMenuChanged(menu.get());
}

NSObject* NSApplication::targetForAction(const SEL& action, NSObject* target, NSObject*) const {
  if (action.empty()) return nullptr;
  if (target) return target->respondsToSelector(action) ? target : nullptr;
  auto answers = [&](NSObject* o) { return o && o->respondsToSelector(action); };
  auto walk = [&](NSWindow* window) -> NSObject* {
    if (!window) return nullptr;
    int guard = 0;
    bool sawWindow = false;
    for (NSResponder* r = window->firstResponder(); r && guard < 10000; r = r->nextResponder(), ++guard) {
      if (r == window) sawWindow = true;
      if (answers(r)) return r;
    }
    if (!sawWindow && answers(window)) return window;
    if (auto* d = dynamic_cast<NSObject*>(window->delegate()); answers(d)) return d;
    return nullptr;
  };
  NSWindow* key = keyWindow();
  if (NSObject* found = walk(key)) return found;
  NSWindow* main = mainWindow();
  if (main != key)
    if (NSObject* found = walk(main)) return found;
  auto* self = const_cast<NSApplication*>(this);
  if (answers(self)) return self;
  if (auto* d = dynamic_cast<NSObject*>(delegate()); answers(d)) return d;
  return nullptr;
}

bool NSApplication::sendAction(const SEL& action, NSObject* target, NSObject* sender) {
  NSObject* receiver = targetForAction(action, target, sender);
  if (!receiver) return false;
  auto keep = retainObject(receiver);
  return receiver->performSelector(action, sender);
}

std::vector<NSWindow*> NSApplication::windows() const { return ws::AllWindows(); }

std::vector<NSWindow*> NSApplication::orderedWindows() const {
  std::vector<NSWindow*> visible;
  for (NSWindow* w : ws::AllWindows())
    if (w->isVisible()) visible.push_back(w);
  std::stable_sort(visible.begin(), visible.end(), [](NSWindow* a, NSWindow* b) {
    if (a->level() != b->level()) return a->level() > b->level();
    return a->orderStamp_ > b->orderStamp_;
  });
  return visible;
}

NSWindow* NSApplication::keyWindow() const { return ws::KeyWindow(); }
NSWindow* NSApplication::mainWindow() const { return ws::MainWindow(); }

NSWindow* NSApplication::windowWithWindowNumber(NSInteger number) const {
  for (NSWindow* w : ws::AllWindows())
    if (w->windowNumber() == number) return w;
  return nullptr;
}

void NSApplication::arrangeInFront(NSObject*) {
  auto ordered = orderedWindows();
  for (auto it = ordered.rbegin(); it != ordered.rend(); ++it) (*it)->orderFront(nullptr);
}

void NSApplication::miniaturizeAll(NSObject*) {
  for (NSWindow* w : orderedWindows()) w->miniaturize(nullptr);
}

namespace {
ws::WeakRef<NSWindow> g_keyBeforeDeactivation;
std::vector<ws::WeakRef<NSWindow>> g_hiddenOnDeactivate;
}  // namespace

void NSApplication::activateIgnoringOtherApps(bool) {
  // A hidden application comes back whole when it is activated.
  const bool unhidden = hidden_;
  if (hidden_) unhideAllApplications(nullptr);
  if (ws::FollowsQtActivation() && QGuiApplication::applicationState() != Qt::ApplicationActive) {
    // Asked for by the application itself: its key window (else its front
    // window) comes forward with the keyboard on the desktop too.
    ws::AskForActivation();
    // The window key when the application last lost the focus comes
    // first.
    NSWindow* front = keyWindow();
    if (!front || !front->isVisible()) front = g_keyBeforeDeactivation.get();
    if (!front || !front->isVisible() || front->isMiniaturized())
      for (NSWindow* w : orderedWindows())
        if (w->canBecomeKeyWindow() && !w->isMiniaturized()) {
          front = w;
          break;
        }
    if (front && front->isVisible()) ws::RequestDesktopActivation(front);
  }
  if (active_) return;
  if (auto* d = delegate()) d->applicationWillBecomeActive();
  active_ = true;
  for (auto& w : g_hiddenOnDeactivate)
    if (NSWindow* window = w.get()) window->orderFront(nullptr);
  g_hiddenOnDeactivate.clear();
  // Activated by the desktop, the window it gave the keyboard to becomes
  // key: the user chose it there (a click, a raise). Asking the desktop for
  // the window key before the deactivation instead would take the keyboard
  // from the user's window once the window manager answers, however late.
  // Asked for by the application, that window comes back.
  NSWindow* chosen = ws::FollowsQtActivation() && QGuiApplication::applicationState() == Qt::ApplicationActive
                         ? ws::WindowWithQtFocus()
                         : nullptr;
  if (chosen && chosen->isVisible() && !chosen->isPopUp() && chosen->canBecomeKeyWindow()) {
    ws::MakeKeyFromDesktop(chosen);
    // The windows a hide had minimised are shown again after it: the
    // window manager hands each the keyboard as it maps it. The window
    // the user chose asks for it back, after them.
    if (unhidden) ws::RequestDesktopActivation(chosen);
  } else if (NSWindow* w = g_keyBeforeDeactivation.get(); w && w->isVisible())
    w->makeKeyWindow();
  g_keyBeforeDeactivation.reset();
  if (auto* d = delegate()) d->applicationDidBecomeActive();
}

void NSApplication::deactivate() {
  if (!active_) return;
  if (auto* d = delegate()) d->applicationWillResignActive();
  active_ = false;
  if (NSWindow* key = keyWindow()) {
    g_keyBeforeDeactivation.reset(key);
    ws::SetKeyWindow(nullptr);
    key->resignKeyWindow();
  }
  for (NSWindow* w : orderedWindows()) {
    if (w->hidesOnDeactivate()) {
      g_hiddenOnDeactivate.emplace_back(w);
      w->orderOut(nullptr);
    }
  }
  if (auto* d = delegate()) d->applicationDidResignActive();
}

void NSApplication::qtActivationChanged(bool active) {
  if (!ws::FollowsQtActivation()) return;
  if (!active) {
    deactivate();
    return;
  }
  // Hidden, the application comes back when the desktop shows one of its
  // windows again and gives it the keyboard (the user restored it). Qt
  // may report an activation from focus events it reads late: the
  // keyboard was on a window the hide has minimised since (the window
  // manager may not have got that far yet), or has left for another
  // program's window. That is no reason to come back; the application
  // stays hidden, and Qt reports the focus going away next.
  if (hidden_) {
    bool restored = false;
    for (NSWindow* w : orderedWindows()) restored = restored || !w->isMiniaturized();
    if (!restored || !ws::desktop::FocusIsOnOwnWindow()) return;
  }
  activateIgnoringOtherApps(true);
}
