// Events: the NSEvent object, application-wide pointer and modifier state,
// and the translation of Qt input into NSEvents.
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyleHints>
#include <QWheelEvent>

#include <cmath>

#include "QtBridge.h"
#include "dispatch/Clock.h"

namespace ws {
namespace {
// Turns Qt mouse, wheel and key input into NSEvents for NSApp, and holds the pointer and modifier
// state that NSEvent's static queries return. The Deliver functions accept the Qt event, build an
// NSEvent through the factories further down and send it. Click counts and deltas come from
// g_pointer, which DeliverMouse updates with each event it translates, so events must come in the
// order they happened. The other state changes through the Set functions, and DeliverMouse sets
// the pressed buttons before it sends, so handlers see current values.
bool g_haveMouseLocation = false;
NSPoint g_mouseLocation;
NSEventModifierFlags g_modifierFlags = 0;
NSUInteger g_pressedButtons = 0;

// Click counting and drag deltas of Qt input.
struct PointerState {
  // Far enough back that the first press cannot continue an earlier click; the button of -1 rules
  // it out as well.
  NSTimeInterval lastPressTime = -1e9;
  NSPoint lastPressScreen;
  int lastPressButton = -1;
  NSInteger clickCount = 0;
  // One count for each button index: left, right, all others. Starting at 1 gives a release whose
  // press was not seen a count of one click.
  NSInteger downClickCount[3] = {1, 1, 1};
  // False until a first mouse event has come, which therefore gets no delta from a made-up origin.
  bool haveLast = false;
  NSPoint lastScreen;
} g_pointer;
}  // namespace

// Seconds on the host clock: 2,500,000,000 nanoseconds become 2.5.
NSTimeInterval EventTimeNow() { return static_cast<double>(dispatch::HostTimeNanos()) / 1e9; }

void SetMouseLocation(NSPoint p) {
  g_mouseLocation = p;
  g_haveMouseLocation = true;
}
void SetCurrentModifierFlags(NSEventModifierFlags flags) {
  // Drops bits outside the device-independent mask, so callers can compare the flags with the
  // public constants.
  g_modifierFlags = flags & NSEventModifierFlagDeviceIndependentFlagsMask;
}
void SetPressedMouseButtons(NSUInteger buttons) { g_pressedButtons = buttons; }

// Qt's Control becomes Command and its Meta becomes Control. ModifierOfKey and the field editor's
// QtModifiers hold the same mapping and must change with it. Qt has no Caps Lock modifier, so that
// flag does not appear here.
NSEventModifierFlags FlagsFromQt(Qt::KeyboardModifiers m) {
  NSEventModifierFlags f = 0;
  if (m & Qt::ControlModifier) f |= NSEventModifierFlagCommand;
  if (m & Qt::AltModifier) f |= NSEventModifierFlagOption;
  if (m & Qt::MetaModifier) f |= NSEventModifierFlagControl;
  if (m & Qt::ShiftModifier) f |= NSEventModifierFlagShift;
  return f;
}

namespace {

// All buttons other than left and right share index 2, which keeps the index inside
// downClickCount. A move has no button and also yields 2; DeliverMouse then picks the index from
// the held buttons.
int ButtonIndex(Qt::MouseButton b) {
  switch (b) {
    case Qt::LeftButton: return 0;
    case Qt::RightButton: return 1;
    default: return 2;
  }
}

// One bit for each index of ButtonIndex: left and middle held together give 1 + 4 = 5.
NSUInteger ButtonsMask(Qt::MouseButtons buttons) {
  NSUInteger m = 0;
  if (buttons & Qt::LeftButton) m |= 1;
  if (buttons & Qt::RightButton) m |= 2;
  if (buttons & ~(Qt::LeftButton | Qt::RightButton)) m |= 4;
  return m;
}

NSPoint WindowLocation(const QPointF& posInSource, QWidget* source, NSWindow* window) {
  QWidget* top = window->widget();
  // mapTo needs the top widget to be an ancestor of the source, so the top widget itself is
  // handled apart.
  QPointF p = source == top ? posInSource : source->mapTo(top, posInSource);
  // Qt counts y down from the widget's top, NSEvent up from the window's bottom. With a frame 400
  // high, content starting at 30 and p.y at 50, the result is 400 - (50 - 30) = 380.
  return NSPoint(p.x(), window->frame().size.height - (p.y() - window->contentTopInWidget()));
}

}  // namespace

void DeliverMouse(QMouseEvent* qe, QWidget* source, NSWindow* window) {
  // Accepted before the early return, so Qt does not offer the event to parent widgets and deliver
  // it twice.
  qe->accept();
  if (!window || !NSApp) return;
  NSPoint location = WindowLocation(qe->position(), source, window);
  // Screen coordinates remain comparable when the window moves between two events or the next one
  // goes to another window.
  NSPoint screen = window->convertPointToScreen(location);
  NSTimeInterval now = EventTimeNow();
  NSEventType type;
  int button = ButtonIndex(qe->button());
  switch (qe->type()) {
    case QEvent::MouseButtonPress:
    // Qt reports the second press of a pair as a double click. Both kinds count as presses here,
    // so the count can go on to three and beyond.
    case QEvent::MouseButtonDblClick: {
      double dx = screen.x - g_pointer.lastPressScreen.x;
      double dy = screen.y - g_pointer.lastPressScreen.y;
      // A click continues the series with the same button, in time, and within 4 units of the
      // previous press. An offset of (3, 2) is about 3.6 away and continues it; (3, 3) is about
      // 4.2 away and starts again at 1.
      bool sameClick = button == g_pointer.lastPressButton &&
                       now - g_pointer.lastPressTime <= NSEvent::doubleClickInterval() &&
                       std::hypot(dx, dy) <= 4.0;
      g_pointer.clickCount = sameClick ? g_pointer.clickCount + 1 : 1;
      g_pointer.lastPressTime = now;
      g_pointer.lastPressScreen = screen;
      g_pointer.lastPressButton = button;
      // Remembered by button, so its drag and release report the count of their own press even if
      // another button went down in between.
      g_pointer.downClickCount[button] = g_pointer.clickCount;
      type = button == 0 ? NSEventTypeLeftMouseDown : button == 1 ? NSEventTypeRightMouseDown : NSEventTypeOtherMouseDown;
      break;
    }
    case QEvent::MouseButtonRelease:
      type = button == 0 ? NSEventTypeLeftMouseUp : button == 1 ? NSEventTypeRightMouseUp : NSEventTypeOtherMouseUp;
      break;
    default: {
      // A move names no button, so the held ones decide: left before right, right before the
      // others. With none held it is a plain move.
      Qt::MouseButtons held = qe->buttons();
      if (held & Qt::LeftButton) {
        type = NSEventTypeLeftMouseDragged;
        button = 0;
      } else if (held & Qt::RightButton) {
        type = NSEventTypeRightMouseDragged;
        button = 1;
      } else if (held) {
        type = NSEventTypeOtherMouseDragged;
        button = 2;
      } else {
        type = NSEventTypeMouseMoved;
        button = -1;
      }
      break;
    }
  }
  NSInteger clicks = 0;
  // A plain move has no click count; drags and releases take the count of their press.
  if (type != NSEventTypeMouseMoved) clicks = g_pointer.downClickCount[button < 0 ? 0 : button];
  auto event = NSEvent::mouseEventWithType(type, location, FlagsFromQt(qe->modifiers()), now, window, clicks);
  event->setButtonNumber(button < 0 ? 0 : button);
  // Screen y grows upwards while the delta is positive downwards, hence the sign: going from y 100
  // to 90 gives a deltaY of 10.
  if (g_pointer.haveLast) event->setDelta(screen.x - g_pointer.lastScreen.x, -(screen.y - g_pointer.lastScreen.y));
  g_pointer.haveLast = true;
  g_pointer.lastScreen = screen;
  // Set before sending, so a handler that asks pressedMouseButtons() sees the state after this
  // event. For a release Qt has already taken the button out.
  SetPressedMouseButtons(ButtonsMask(qe->buttons()));
  NSApp->sendEvent(event.get());
}

void DeliverWheel(QWheelEvent* qe, QWidget* source, NSWindow* window) {
  qe->accept();
  if (!window || !NSApp) return;
  NSPoint location = WindowLocation(qe->position(), source, window);
  auto event = NSEvent::mouseEventWithType(NSEventTypeScrollWheel, location, FlagsFromQt(qe->modifiers()),
                                           EventTimeNow(), window, 0);
  QPoint pixels = qe->pixelDelta();
  QPoint angle = qe->angleDelta();
  // Qt reports 120 units for one notch of a common wheel, so 240 is 2 notches; finer wheels give
  // fractions.
  double notchesX = angle.x() / 120.0;
  double notchesY = angle.y() / 120.0;
  event->setDelta(notchesX, notchesY);
  // Pixel deltas, where the device has them, are passed on as precise. Otherwise each notch counts
  // as 30 units, so 2 notches scroll by 60 and are marked as not precise.
  if (!pixels.isNull())
    event->setScrollingDelta(pixels.x(), pixels.y(), true);
  else
    event->setScrollingDelta(notchesX * 30.0, notchesY * 30.0, false);
  NSApp->sendEvent(event.get());
}

namespace {

bool IsModifierKey(int key) {
  return key == Qt::Key_Control || key == Qt::Key_Alt || key == Qt::Key_Meta || key == Qt::Key_Shift ||
         key == Qt::Key_CapsLock || key == Qt::Key_AltGr || key == Qt::Key_Super_L || key == Qt::Key_Super_R;
}

NSEventModifierFlags ModifierOfKey(int key) {
  switch (key) {
    case Qt::Key_Control: return NSEventModifierFlagCommand;
    case Qt::Key_Alt: return NSEventModifierFlagOption;
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R: return NSEventModifierFlagControl;
    case Qt::Key_Shift: return NSEventModifierFlagShift;
    case Qt::Key_CapsLock: return NSEventModifierFlagCapsLock;
    // AltGr ends here: it counts as a modifier key but has no flag, so its event leaves the flags
    // as they were.
    default: return 0;
  }
}

// Characters of keys that type none of their own.
std::string SpecialCharacters(int key) {
  switch (key) {
    case Qt::Key_Return: return "\r";
    // Keypad Enter has a character of its own, which lets receivers tell it from Return.
    case Qt::Key_Enter: return "\x03";
    case Qt::Key_Escape: return "\x1b";
    case Qt::Key_Tab: return "\t";
    case Qt::Key_Backtab: return "\x19";
    case Qt::Key_Backspace: return "\x7f";
    case Qt::Key_Delete: return Utf8(NSDeleteFunctionKey);
    case Qt::Key_Insert: return Utf8(NSInsertFunctionKey);
    case Qt::Key_Home: return Utf8(NSHomeFunctionKey);
    case Qt::Key_End: return Utf8(NSEndFunctionKey);
    case Qt::Key_PageUp: return Utf8(NSPageUpFunctionKey);
    case Qt::Key_PageDown: return Utf8(NSPageDownFunctionKey);
    case Qt::Key_Up: return Utf8(NSUpArrowFunctionKey);
    case Qt::Key_Down: return Utf8(NSDownArrowFunctionKey);
    case Qt::Key_Left: return Utf8(NSLeftArrowFunctionKey);
    case Qt::Key_Right: return Utf8(NSRightArrowFunctionKey);
    default:
      // Relies on the F-key constants being consecutive in both sets: F3 is two past F1 in each.
      if (key >= Qt::Key_F1 && key <= Qt::Key_F35) return Utf8(NSF1FunctionKey + (key - Qt::Key_F1));
      return {};
  }
}

}  // namespace

// Returns null for an event that should not be delivered, so callers must test the result. The
// window may be null; the location is then zero.
std::shared_ptr<NSEvent> KeyEventFromQt(QKeyEvent* qe, NSWindow* window) {
  bool press = qe->type() == QEvent::KeyPress;
  // X11 reports a held key as release/press pairs: the releases are not
  // real, the presses are repeats.
  if (!press && qe->isAutoRepeat()) return nullptr;
  int key = qe->key();
  unsigned short keyCode = kVK_Unmapped;
  if (qe->nativeScanCode() != 0) keyCode = KeyCodeFromX11(qe->nativeScanCode());
  // The hardware code comes first, and the Qt key fills in when there is none or it maps to
  // nothing.
  if (keyCode == kVK_Unmapped) keyCode = KeyCodeFromQtKey(key);
  NSEventModifierFlags flags = FlagsFromQt(qe->modifiers());
  NSPoint location = window ? window->mouseLocationOutsideOfEventStream() : NSZeroPoint;

  if (IsModifierKey(key)) {
    NSEventModifierFlags own = ModifierOfKey(key);
    // The key's own flag is set on press and cleared on release, whatever Qt's modifiers say of
    // it, so the flags give the state after the event.
    flags = press ? (flags | own) : (flags & ~own);
    return NSEvent::keyEventWithType(NSEventTypeFlagsChanged, location, flags, EventTimeNow(), window, "", "", false,
                                     keyCode);
  }
  std::string characters = SpecialCharacters(key);
  std::string ignoring = characters;
  if (characters.empty()) {
    characters = qe->text().toStdString();
    // Qt names letter keys by their capitals, with or without Shift. Pressing A alone thus gives
    // key 0x41, and the lower-case "a" is restored here; with Shift it stays "A". Keys outside
    // printable ASCII fall back to the typed text.
    if (key >= 0x20 && key <= 0x7e) {
      char c = static_cast<char>(key);
      if (c >= 'A' && c <= 'Z' && !(flags & NSEventModifierFlagShift)) c = static_cast<char>(c - 'A' + 'a');
      ignoring = std::string(1, c);
    } else {
      ignoring = characters;
    }
  }
  return NSEvent::keyEventWithType(press ? NSEventTypeKeyDown : NSEventTypeKeyUp, location, flags, EventTimeNow(),
                                   window, characters, ignoring, press && qe->isAutoRepeat(), keyCode);
}

void DeliverKey(QKeyEvent* qe, NSWindow* window) {
  qe->accept();
  if (!NSApp) return;
  auto event = KeyEventFromQt(qe, window);
  if (!event) return;
  NSApp->sendEvent(event.get());
}

}  // namespace ws

// ---------------------------------------------------------------------------

std::shared_ptr<NSEvent> NSEvent::make(NSEventType type, NSPoint location, NSEventModifierFlags flags,
                                       NSTimeInterval timestamp, NSWindow* window) {
  auto e = std::make_shared<NSEvent>();
  e->type_ = type;
  e->location_ = location;
  e->flags_ = flags;
  e->timestamp_ = timestamp;
  e->window_.reset(window);
  return e;
}

// Copies field by field, so a new member of NSEvent has to be added here too or copies lose it.
std::shared_ptr<NSEvent> NSEvent::copy() const {
  auto e = make(type_, location_, flags_, timestamp_, window_.get());
  e->clickCount_ = clickCount_;
  e->buttonNumber_ = buttonNumber_;
  e->deltaX_ = deltaX_;
  e->deltaY_ = deltaY_;
  e->scrollingDeltaX_ = scrollingDeltaX_;
  e->scrollingDeltaY_ = scrollingDeltaY_;
  e->precise_ = precise_;
  e->phase_ = phase_;
  e->pressure_ = pressure_;
  e->keyCode_ = keyCode_;
  e->characters_ = characters_;
  e->charactersIgnoringModifiers_ = charactersIgnoringModifiers_;
  e->isARepeat_ = isARepeat_;
  e->trackingArea_ = trackingArea_;
  return e;
}

std::shared_ptr<NSEvent> NSEvent::mouseEventWithType(NSEventType type, NSPoint location, NSEventModifierFlags flags,
                                                     NSTimeInterval timestamp, NSWindow* window, NSInteger clickCount,
                                                     float pressure) {
  auto e = make(type, location, flags, timestamp, window);
  e->clickCount_ = clickCount;
  e->pressure_ = pressure;
  // The button number follows from the type for right and other buttons; the remaining types keep
  // the member's default. DeliverMouse sets its own number afterwards.
  if (type == NSEventTypeRightMouseDown || type == NSEventTypeRightMouseUp || type == NSEventTypeRightMouseDragged)
    e->buttonNumber_ = 1;
  else if (type == NSEventTypeOtherMouseDown || type == NSEventTypeOtherMouseUp ||
           type == NSEventTypeOtherMouseDragged)
    e->buttonNumber_ = 2;
  return e;
}

std::shared_ptr<NSEvent> NSEvent::keyEventWithType(NSEventType type, NSPoint location, NSEventModifierFlags flags,
                                                   NSTimeInterval timestamp, NSWindow* window,
                                                   const std::string& characters,
                                                   const std::string& charactersIgnoringModifiers, bool isARepeat,
                                                   unsigned short keyCode) {
  auto e = make(type, location, flags, timestamp, window);
  e->characters_ = characters;
  e->charactersIgnoringModifiers_ = charactersIgnoringModifiers;
  e->isARepeat_ = isARepeat;
  e->keyCode_ = keyCode;
  return e;
}

std::shared_ptr<NSEvent> NSEvent::enterExitEventWithType(NSEventType type, NSPoint location,
                                                         NSEventModifierFlags flags, NSTimeInterval timestamp,
                                                         NSWindow* window, NSTrackingArea* trackingArea) {
  // Built as a mouse event with no clicks, then given its tracking area.
  auto e = mouseEventWithType(type, location, flags, timestamp, window, 0);
  e->setTrackingArea(trackingArea);
  return e;
}

NSWindow* NSEvent::window() const { return window_.get(); }

NSInteger NSEvent::windowNumber() const {
  NSWindow* w = window_.get();
  // Zero stands for an event without a window.
  return w ? w->windowNumber() : 0;
}

void NSEvent::setWindow(NSWindow* window) { window_.reset(window); }

void NSEvent::setTrackingArea(NSTrackingArea* area) { trackingArea_ = retainObject(area); }

NSPoint NSEvent::mouseLocation() {
  // Once a location has been recorded it wins over the live cursor, so the answer matches the
  // events delivered rather than where the pointer has moved since.
  if (ws::g_haveMouseLocation) return ws::g_mouseLocation;
  if (!QGuiApplication::instance()) return NSZeroPoint;
  QPoint p = QCursor::pos();
  // Qt counts y down from the top of the primary screen: at a height of 1080, a Qt y of 80 becomes
  // 1000.
  return NSPoint(p.x(), ws::PrimaryScreenHeight() - p.y());
}

NSEventModifierFlags NSEvent::currentModifierFlags() { return ws::g_modifierFlags; }

NSUInteger NSEvent::pressedMouseButtons() { return ws::g_pressedButtons; }

NSTimeInterval NSEvent::doubleClickInterval() {
  // Read once and kept, so a later change of the desktop setting has no effect in this process.
  // The style hints need a Qt application, which is ensured first; 400 ms become 0.4.
  static const NSTimeInterval interval = [] {
    ws::EnsureQtApplication();
    return QGuiApplication::styleHints()->mouseDoubleClickInterval() / 1000.0;
  }();
  return interval;
}
