// Test support: a headless application on the manual clock, draining,
// synthetic input, grabs and drawing records.
#define MARIVANE_UI_TESTING_NO_GTEST
#include "ui/Testing.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QTimer>
#include <QFontInfo>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "../QtBridge.h"
#include "dispatch/Clock.h"
#include "dispatch/RunLoop.h"

namespace ws::test {

namespace {
// Runs the user interface without a display or real time and lets a test drive and inspect it.
// SetUpHeadless comes first: it installs the manual clock, the application, the modal script and
// one screen. A test then sends synthetic events through NSApp, moves time with Advance, and looks
// at the result as pixels or as drawing records. Drain ties these together by running queued work
// and layout until they settle. The modal script is shared by the whole process, so answers and
// records stay until ScriptModals replaces them.
struct ModalScript {
  std::vector<ModalAnswer> answers;
  // Index of the next answer to give; it does not pass answers.size(), so UnusedModalAnswers
  // cannot wrap below zero.
  std::size_t next = 0;
  std::vector<ModalRecord> shown;
  std::function<void(const ModalRecord&)> unscripted;
};
ModalScript& Script() {
  static auto* script = new ModalScript();
  return *script;
}
// Gives the scripted answers in order and notes each modal first, answered or not. With two
// answers and three modals, the third goes to the unscripted handler, or to stderr without one,
// and is cancelled; shown then holds three records.
ModalAnswer AnswerModal(const ModalRecord& record) {
  ModalScript& s = Script();
  s.shown.push_back(record);
  if (s.next < s.answers.size()) return s.answers[s.next++];
  if (s.unscripted)
    s.unscripted(record);
  else
    std::fprintf(stderr, "ui: an unscripted %s was cancelled: \"%s\"\n", record.kind.c_str(), record.message.c_str());
  return ModalAnswer::Cancel();
}
}  // namespace

// Starts a new script: answers, position and records are replaced, while the unscripted handler
// stays as it was.
void ScriptModals(std::vector<ModalAnswer> answers) {
  ModalScript& s = Script();
  s.answers = std::move(answers);
  s.next = 0;
  s.shown.clear();
}

// A reference to the live list: later modals add to it and ScriptModals empties it, so copy it to
// keep it.
const std::vector<ModalRecord>& ShownModals() { return Script().shown; }

std::size_t UnusedModalAnswers() { return Script().answers.size() - Script().next; }

void SetUnscriptedModalHandler(std::function<void(const ModalRecord&)> handler) {
  Script().unscripted = std::move(handler);
}

// Passing false installs an empty interceptor, which takes the script out of the way; its answers
// and position are kept.
void AnswerModalsByScript(bool byScript) { ws::SetModalInterceptor(byScript ? AnswerModal : ws::ModalInterceptor()); }

void SetUpHeadless() {
  static bool done = false;
  if (done) return;
  done = true;
  // Qt reads this variable when its application object is built, so it is set before
  // sharedApplication. A platform chosen from outside is kept.
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  dispatch::UseManualClock();
  NSApplication::sharedApplication();
  ws::SetModalInterceptor(AnswerModal);
  SetScreens({NSRect(0, 0, 1440, 900)});
  Drain();
}

void UseMainBundleUnlessSet(const std::string& path) {
  const char* current = std::getenv("MARIVANE_MAIN_BUNDLE");
  // An empty value counts as unset here.
  if (!current || !*current) ::setenv("MARIVANE_MAIN_BUNDLE", path.c_str(), 1);
}

void SetScreens(const std::vector<NSRect>& frames, const std::vector<NSRect>& visibleFrames) {
  ws::SetScreenOverride(frames, visibleFrames);
}

// Repeats until a round in which neither the main loop nor the layout pass did anything. Qt's own
// events do not count as work, so they are delivered once more after the other two, before the
// round is judged. The limit of 1000 rounds stops work that keeps queueing itself from hanging the
// test.
void Drain() {
  for (int i = 0; i < 1000; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    bool did = dispatch::RunMainLoopOnce() > 0;
    // The call stands on the left so that layout runs even when the main loop already did
    // something.
    did = ws::RunLayoutPass() || did;
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (!did) break;
  }
}

// Returns after the first batch of events, which may be well before maxMs and need not be the
// awaited work, so a caller checks its condition again.
void WaitForMainThreadWork(int maxMs) {
  if (!QAbstractEventDispatcher::instance()) {  // no event loop on this thread
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    return;
  }
  // Work queued on the main loop from another thread reaches Qt's queue
  // (the main loop's wake hook posts to it), which wakes the wait; the
  // timer bounds it.
  QTimer bound;
  bound.setSingleShot(true);
  bound.start(maxMs);
  QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void WakeMainThread() {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  // wakeUp may be called from another thread, which is how a worker ends the wait in
  // WaitForMainThreadWork.
  if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(app->thread())) dispatcher->wakeUp();
}

// Moves the clock from timer to timer instead of in one jump, so each handler sees its own due
// time. With timers due at 0.3 s and 0.7 s, Advance(1.0) steps 0.3, 0.4 and then the remaining
// 0.3, draining after each step. Timers set by a handler are included if they fall due by the
// target.
void Advance(double seconds) {
  std::uint64_t now = dispatch::HostTimeNanos();
  // Fixed before the first Drain, from the time at entry.
  std::uint64_t target = now + static_cast<std::uint64_t>(std::llround(seconds * 1e9));
  Drain();
  for (int guard = 0; guard < 1000000; ++guard) {
    std::uint64_t next = dispatch::MainLoopNextTimerHostTime();
    now = dispatch::HostTimeNanos();
    // ~0 means that no timer is waiting. A timer already due needs a Drain and no clock step, so
    // it is handled apart.
    if (next == ~0ull || next > target || next <= now) {
      if (next != ~0ull && next <= now) {
        Drain();
        // Leaves the loop if draining did not clear the due timer; the code below still takes the
        // clock to the target.
        if (dispatch::MainLoopNextTimerHostTime() <= now) break;  // a timer that will not move on
        continue;
      }
      break;
    }
    dispatch::AdvanceClock(next - now);
    Drain();
  }
  now = dispatch::HostTimeNanos();
  if (target > now) dispatch::AdvanceClock(target - now);
  Drain();
}

QImage Grab(NSView* view) {
  if (!view) return {};
  Drain();
  return WidgetOf(view)->grab().toImage();
}

QImage GrabWindow(NSWindow* window) {
  if (!window) return {};
  Drain();
  return WidgetOf(window)->grab().toImage();
}

// Runs a layout pass but no Drain, so queued blocks and timers do not fire as they do in Grab.
DrawRecording Record(NSView* view, bool subviews) {
  DrawRecording out;
  if (!view) return out;
  ws::RunLayoutPass();
  ws::RecordView(view, out, subviews);
  return out;
}

// Matches by view pointer and keeps the drawing order, so the result can be passed on to
// OpsOfKind.
DrawRecording OpsOf(const DrawRecording& ops, const NSView* view) {
  DrawRecording out;
  for (const auto& op : ops)
    if (op.view == view) out.push_back(op);
  return out;
}

DrawRecording OpsOfKind(const DrawRecording& ops, DrawOp::Kind kind) {
  DrawRecording out;
  for (const auto& op : ops)
    if (op.kind == kind) out.push_back(op);
  return out;
}

namespace {
class FlippedView : public NSView {
 public:
  using NSView::NSView;
  bool isFlipped() const override { return true; }
};
}  // namespace

std::shared_ptr<NSWindow> HostWindow(const std::shared_ptr<NSView>& view, NSSize contentSize, bool flippedContent) {
  auto window = std::make_shared<NSWindow>(NSRect(100, 100, contentSize.width, contentSize.height),
                                           NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                                               NSWindowStyleMaskResizable);
  // Installed before the view is added; replacing the content view later would leave the view in
  // the old one.
  if (flippedContent) window->setContentView(std::make_shared<FlippedView>(NSRect(0, 0, contentSize.width, contentSize.height)));
  if (view) window->contentView()->addSubview(view);
  window->makeKeyAndOrderFront(nullptr);
  Drain();
  return window;
}

void CloseAllWindows() {
  auto windows = ws::AllWindows();
  {
    // Every window stays alive until all are ordered out: ordering one out
    // can release others of the list (a panel its owner drops).
    std::vector<std::shared_ptr<NSWindow>> keep;
    keep.reserve(windows.size());
    for (NSWindow* w : windows) keep.push_back(retainObject(w));
    for (NSWindow* w : windows)
      if (w->isVisible()) w->orderOut(nullptr);
  }
  ws::SetKeyWindow(nullptr);
  ws::SetMainWindow(nullptr);
  Drain();
}

// A null target view means window coordinates, which mouse events carry.
NSPoint WindowPoint(const NSView* view, NSPoint pointInView) { return view->convertPointToView(pointInView, nullptr); }

NSPoint Center(const NSView* view) {
  NSRect b = view->bounds();
  return NSPoint(b.midX(), b.midY());
}

std::shared_ptr<NSEvent> MouseEvent(NSEventType type, NSWindow* window, NSPoint location, NSEventModifierFlags flags,
                                    NSInteger clickCount) {
  return NSEvent::mouseEventWithType(type, location, flags, ws::EventTimeNow(), window, clickCount);
}

namespace {
// The view supplies just the window and the coordinates; the event goes through NSApp, not
// straight to the view. Nothing is drained afterwards, so a test calls Drain or Advance to see
// deferred effects.
void SendMouse(NSEventType type, const NSView* view, NSPoint p, NSEventModifierFlags flags, NSInteger clicks,
               CGFloat dx = 0, CGFloat dy = 0) {
  auto e = MouseEvent(type, view->window(), WindowPoint(view, p), flags, clicks);
  e->setDelta(dx, dy);
  NSApp->sendEvent(e.get());
}
}  // namespace

void MouseDown(const NSView* view, NSPoint p, NSEventModifierFlags flags, NSInteger clicks) {
  SendMouse(NSEventTypeLeftMouseDown, view, p, flags, clicks);
}

void MouseUp(const NSView* view, NSPoint p, NSEventModifierFlags flags, NSInteger clicks) {
  SendMouse(NSEventTypeLeftMouseUp, view, p, flags, clicks);
}

void MouseDragged(const NSView* view, NSPoint p, CGFloat dx, CGFloat dy, NSEventModifierFlags flags) {
  SendMouse(NSEventTypeLeftMouseDragged, view, p, flags, 1, dx, dy);
}

// Sends one press and release that both carry the click count; clicks = 2 does not send a first
// single click before it.
void ClickAt(const NSView* view, NSPoint p, NSEventModifierFlags flags, NSInteger clicks) {
  MouseDown(view, p, flags, clicks);
  MouseUp(view, p, flags, clicks);
}

void Click(const NSView* view, NSEventModifierFlags flags, NSInteger clicks) { ClickAt(view, Center(view), flags, clicks); }

void RightClick(const NSView* view, NSEventModifierFlags flags) {
  SendMouse(NSEventTypeRightMouseDown, view, Center(view), flags, 1);
  SendMouse(NSEventTypeRightMouseUp, view, Center(view), flags, 1);
}

// Takes window coordinates, unlike the other mouse helpers, which take a point in a view.
void MouseMoved(NSWindow* window, NSPoint location, NSEventModifierFlags flags) {
  auto e = MouseEvent(NSEventTypeMouseMoved, window, location, flags, 0);
  NSApp->sendEvent(e.get());
}

std::shared_ptr<NSEvent> KeyEvent(NSEventType type, unsigned short keyCode, const std::string& characters,
                                  NSEventModifierFlags flags, bool isARepeat, NSWindow* window) {
  // The same text serves as the characters without modifiers; flags do not change it.
  std::string ignoring = characters;
  return NSEvent::keyEventWithType(type, NSZeroPoint, flags, ws::EventTimeNow(), window, characters, ignoring,
                                   isARepeat, keyCode);
}

void KeyDown(unsigned short keyCode, const std::string& characters, NSEventModifierFlags flags, bool isARepeat) {
  auto e = KeyEvent(NSEventTypeKeyDown, keyCode, characters, flags, isARepeat);
  NSApp->sendEvent(e.get());
}

void KeyUp(unsigned short keyCode, const std::string& characters, NSEventModifierFlags flags) {
  auto e = KeyEvent(NSEventTypeKeyUp, keyCode, characters, flags);
  NSApp->sendEvent(e.get());
}

void SetMouseLocation(NSPoint p) { ws::SetMouseLocation(p); }

int Beeps() { return ws::BeepCount(); }

std::string ResolvedFamily(const NSFont& font) { return ws::ResolvedFamily(font.data().font); }

// Maps a point in view coordinates to a pixel of a grab, whose rows run downwards from the top.
// For an unflipped view 100 high at ratio 2, the point (5, 10) gives x = 10 and y = 90 * 2 = 180,
// less the small offset: row 179. A flipped view gives row 20. A point outside the image returns
// an invalid colour.
QColor PixelAt(const QImage& grab, const NSView* view, NSPoint p) {
  NSRect b = view->bounds();
  double x = p.x - b.origin.x;
  double y = view->isFlipped() ? p.y - b.origin.y : b.size.height - (p.y - b.origin.y);
  int ix = static_cast<int>(std::floor(x * grab.devicePixelRatio()));
  int iy = static_cast<int>(std::floor(y * grab.devicePixelRatio()));
  // In an unflipped view a point on a pixel edge belongs to the pixel above it. Without the
  // offset, y = 0 in that example would give row 200, one past the last row.
  if (!view->isFlipped()) iy = static_cast<int>(std::floor(y * grab.devicePixelRatio() - 1e-9));
  if (ix < 0 || iy < 0 || ix >= grab.width() || iy >= grab.height()) return {};
  return grab.pixelColor(ix, iy);
}

// Compares with the top left pixel, so an image of one single colour, or a null one, is not
// varied.
bool IsVaried(const QImage& image) {
  if (image.isNull()) return false;
  QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixel(x, y) != first) return true;
  return false;
}

// Allows one step of 255 per colour component and about one in alpha: 0.5 * 255 = 127.5 matches
// both 127 and 128.
bool SameColor(const NSColor& c, int r, int g, int b, double alpha) {
  auto near = [](double v, double want) { return std::fabs(v - want) <= 1.0; };
  return near(c.redComponent() * 255, r) && near(c.greenComponent() * 255, g) && near(c.blueComponent() * 255, b) &&
         std::fabs(c.alphaComponent() - alpha) <= 0.004;
}

void SetFollowsQtActivation(bool follow) { ws::SetFollowsQtActivation(follow); }

QWidget* WidgetOf(const NSView* view) { return view ? view->widget() : nullptr; }
QWidget* WidgetOf(const NSWindow* window) { return window ? window->widget() : nullptr; }

}  // namespace ws::test
