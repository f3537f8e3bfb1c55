#pragma once
// Test support for the window system (and for the tools that draw
// screenshots): a headless Qt application on the manual clock, draining the
// event and main loops, advancing the clock, synthetic input through
// NSApp->sendEvent, window grabs and drawing records.
//
// Including this header in a GoogleTest program registers an environment
// that sets all of that up before the first test (define
// MARIVANE_UI_TESTING_NO_GTEST to leave GoogleTest out). The main bundle
// is the one MARIVANE_MAIN_BUNDLE names; CTest sets it per test program.
// A test program built with MARIVANE_TEST_MAIN_BUNDLE (a path) uses that
// bundle unless MARIVANE_MAIN_BUNDLE names another.
// This header, unlike the rest of ui/, includes Qt.

#include <QColor>
#include <QImage>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/DrawRecording.h"
#include "ui/Modal.h"
#include "ui/WindowSystem.h"

namespace ws::test {

// Offscreen Qt (unless QT_QPA_PLATFORM says otherwise), the manual clock,
// NSApp, and one 1440 x 900 screen. Idempotent.
void SetUpHeadless();
// Names the main bundle (MARIVANE_MAIN_BUNDLE) unless it is already set;
// call before anything asks for the main bundle.
void UseMainBundleUnlessSet(const std::string& path);

// Screens in global coordinates (bottom-left origin, y up); the first is
// the primary screen. Visible frames default to the frames.
void SetScreens(const std::vector<NSRect>& frames, const std::vector<NSRect>& visibleFrames = {});

// Handles everything that is due now: Qt's events, main-queue blocks and
// run-loop timers, pending layout, painting. Returns when nothing is left.
void Drain();
// Blocks the main thread until something is due for it (a Qt event, work
// queued on the main loop from any thread, a WakeMainThread call) or until
// `maxMs` of real time passed. Handles what came as the event loop would;
// Drain then handles the rest.
void WaitForMainThreadWork(int maxMs);
// Ends a WaitForMainThreadWork now; callable from any thread.
void WakeMainThread();
// Moves the process clock forward by `seconds`, stopping at every main-loop
// timer on the way (so repeating timers fire each period), and drains.
void Advance(double seconds);

// The view (and its subviews) as drawn, after a layout pass.
QImage Grab(NSView* view);
// The whole window (what lies above the content included).
QImage GrabWindow(NSWindow* window);
// The drawing of the view (and its visible subviews), each operation in its
// own view's coordinates, after a layout pass.
DrawRecording Record(NSView* view, bool subviews = true);
// The operations of one view, or of one kind.
DrawRecording OpsOf(const DrawRecording& ops, const NSView* view);
DrawRecording OpsOfKind(const DrawRecording& ops, DrawOp::Kind kind);

// --- Windows --------------------------------------------------------------
// A key, visible window whose content view is flipped or not and holds the
// view at its current frame.
std::shared_ptr<NSWindow> HostWindow(const std::shared_ptr<NSView>& view, NSSize contentSize,
                                     bool flippedContent = false);
// Orders out every window and forgets the key and main windows.
void CloseAllWindows();

// --- Synthetic input (through NSApp->sendEvent) ----------------------------
// The window location of a point in a view's coordinates.
NSPoint WindowPoint(const NSView* view, NSPoint pointInView);
NSPoint Center(const NSView* view);
std::shared_ptr<NSEvent> MouseEvent(NSEventType type, NSWindow* window, NSPoint locationInWindow,
                                    NSEventModifierFlags flags = 0, NSInteger clickCount = 1);
void MouseDown(const NSView* view, NSPoint pointInView, NSEventModifierFlags flags = 0, NSInteger clickCount = 1);
void MouseUp(const NSView* view, NSPoint pointInView, NSEventModifierFlags flags = 0, NSInteger clickCount = 1);
// A drag event at the point, with the pointer's movement (deltaY > 0: down).
void MouseDragged(const NSView* view, NSPoint pointInView, CGFloat deltaX, CGFloat deltaY,
                  NSEventModifierFlags flags = 0);
void Click(const NSView* view, NSEventModifierFlags flags = 0, NSInteger clickCount = 1);
void ClickAt(const NSView* view, NSPoint pointInView, NSEventModifierFlags flags = 0, NSInteger clickCount = 1);
void RightClick(const NSView* view, NSEventModifierFlags flags = 0);
void MouseMoved(NSWindow* window, NSPoint locationInWindow, NSEventModifierFlags flags = 0);
std::shared_ptr<NSEvent> KeyEvent(NSEventType type, unsigned short keyCode, const std::string& characters,
                                  NSEventModifierFlags flags = 0, bool isARepeat = false, NSWindow* window = nullptr);
void KeyDown(unsigned short keyCode, const std::string& characters, NSEventModifierFlags flags = 0,
             bool isARepeat = false);
void KeyUp(unsigned short keyCode, const std::string& characters, NSEventModifierFlags flags = 0);
// The pointer's screen position as NSEvent::mouseLocation reports it.
void SetMouseLocation(NSPoint screenPoint);

// --- Looking at results ------------------------------------------------------
int Beeps();
// The family Qt draws a font with.
std::string ResolvedFamily(const NSFont& font);
// The colour at a point given in a view's coordinates of a grab of that view.
QColor PixelAt(const QImage& grab, const NSView* view, NSPoint pointInView);
// More than one colour in the image.
bool IsVaried(const QImage& image);
// Components 0-255 as the layout tables give them, within a tolerance of one step.
bool SameColor(const NSColor& color, int r, int g, int b, double alpha = 1.0);

// The Qt widgets behind a view and a window (to feed them real Qt events or
// look at their placement).
QWidget* WidgetOf(const NSView* view);
QWidget* WidgetOf(const NSWindow* window);
template <class T>
QWidget* WidgetOf(const std::shared_ptr<T>& object) {
  return WidgetOf(object.get());
}

// Lets Qt's window activation change the key window (as on a desktop).
void SetFollowsQtActivation(bool follow);

// --- Modals -----------------------------------------------------------------
// Under SetUpHeadless no alert or panel is shown: each is answered by the
// script. ScriptModals replaces the script with these answers, taken in
// order (an alert by button title, a panel OK with paths or cancelled),
// and forgets what earlier modals showed. A modal with no answer left is
// cancelled and reported to the unscripted-modal handler (in a GoogleTest
// program: a test failure).
void ScriptModals(std::vector<ws::ModalAnswer> answers);
// What every modal since the last ScriptModals showed, in order.
const std::vector<ws::ModalRecord>& ShownModals();
// Answers not used yet.
std::size_t UnusedModalAnswers();
void SetUnscriptedModalHandler(std::function<void(const ws::ModalRecord&)> handler);
// Off: modals show their real (Qt) dialogs again, for tests that drive
// those; on (the default after SetUpHeadless): the script answers.
void AnswerModalsByScript(bool byScript);

}  // namespace ws::test

#ifndef MARIVANE_UI_TESTING_NO_GTEST
#include <gtest/gtest.h>

namespace ws::test {
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
#ifdef MARIVANE_TEST_MAIN_BUNDLE
    UseMainBundleUnlessSet(MARIVANE_TEST_MAIN_BUNDLE);
#endif
    SetUpHeadless();
    SetUnscriptedModalHandler([](const ws::ModalRecord& modal) {
      ADD_FAILURE() << "an unscripted " << modal.kind << " was shown: \"" << modal.message << "\"";
    });
  }
};
inline ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment());
}  // namespace ws::test
#endif
